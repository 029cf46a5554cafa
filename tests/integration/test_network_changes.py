"""The camera agent as built, on a network that changes under it
(nettopo.py: the device and the cloud in two namespaces joined by a wired
and a mobile link).

When the path its WebSocket took goes dark and the network changes (a new
address and route, the link down and up with a new lease, the default route
moved to the mobile link) the agent is back, with a new WebSocket that
carries traffic, within 5 s of the change, not after its minute of idle
time.  When a change leaves the path as it was (an address that comes and
goes on the other link) the agent checks its WebSocket, finds it answering
and keeps it.

Needs root, iproute2 and nftables: without them these tests fail.
"""

import time

import pytest

import nettopo
from nettopo import (RTSP_PORT, WWAN, WWAN_DEVICE, NetTopology, Traffic,
                     default_route_to_the_mobile_link, link_down_and_up_with_a_new_lease,
                     new_address_and_route, pong_came, sessions_by, start_cloud,
                     start_rtsp_echo, wait_new_session)
from test_real_binary import WAIT, device_cert, program  # noqa: F401

RECOVERY = 5.0      # back within this long after the change: the behaviour's own bound
DEAD_PROBE = 1.0    # how long a ping on the old path goes unanswered to call it dark
KEPT = 8.0          # how long a WebSocket that still answers must stay the only one


@pytest.fixture
def net(pki):
    reason = nettopo.available()
    if reason:
        pytest.fail(f"network namespaces with nftables needed: {reason}")
    topo = NetTopology(pki.ca_bundle)
    yield topo
    topo.close()


def tunnel_up(net, peer, traffic):
    """The camera agent started and its tunnel carrying bytes."""
    agent = net.box.start(program("pontra-agent"))
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][1]["port"] == RTSP_PORT
    assert traffic.echo(session, timeout=WAIT)
    return agent, session


# --- changes under a dead path ------------------------------------------------

CHANGES = [
    pytest.param(new_address_and_route, id="new-address-and-route"),
    pytest.param(link_down_and_up_with_a_new_lease, id="link-down-up-new-lease"),
    pytest.param(default_route_to_the_mobile_link, id="default-route-to-lte"),
]


@pytest.mark.parametrize("change", CHANGES)
def test_a_dead_path_is_left_for_a_new_websocket_within_5_s(net, device_cert, change):
    peer = start_cloud(net, device_cert)
    start_rtsp_echo(net)
    traffic = Traffic()
    agent, old = tunnel_up(net, peer, traffic)
    old_address = old.client_address

    change(net, old_address[1])
    changed = time.monotonic()

    # The old path is dark: a ping the cloud sends on it gets no answer.
    pongs = len(old.pongs)
    old.send_ping(b"still there?")
    assert not pong_came(old, pongs, DEAD_PROBE), "the old path still answers"

    new = wait_new_session(peer, changed, RECOVERY, f"the change ({change.__name__})")
    assert new.client_address != old_address
    assert new.hello()["forwards"][1]["port"] == RTSP_PORT
    assert traffic.echo(new), "no bytes through the new WebSocket"
    assert agent.running(), agent.describe()


# --- a change that leaves the path as it was ------------------------------------

def test_an_address_coming_and_going_on_the_other_link_keeps_the_websocket(
        net, device_cert):
    peer = start_cloud(net, device_cert)
    start_rtsp_echo(net)
    traffic = Traffic()
    agent, session = tunnel_up(net, peer, traffic)
    pings = len(session.pings)

    net.add_address(WWAN, WWAN_DEVICE)
    net.remove_address(WWAN, WWAN_DEVICE)
    changed = time.monotonic()

    # The change makes the agent check its WebSocket (the cloud answers the
    # ping), and the answer keeps it: no other WebSocket comes.
    session.wait_for(lambda: len(session.pings) > pings, RECOVERY,
                     "the agent's ping on its WebSocket after the change")
    sessions = len(peer.sessions)
    assert sessions_by(peer, changed + KEPT, more_than=sessions) == sessions, \
        f"a new WebSocket within {KEPT} s of a change that left the path as it was"
    assert not session.closed.is_set(), f"the WebSocket ended ({session.close_code})"
    assert traffic.echo(session), "no bytes through the kept WebSocket"
    assert agent.running(), agent.describe()
