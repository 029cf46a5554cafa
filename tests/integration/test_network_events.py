"""The network changing under the real agent: the kernel's routing messages
in the agent's sandbox reach its routing listener, and an established
WebSocket is checked with a ping rather than waited on for its idle ping.

The changes are made on a veth pair inside the sandbox's own namespace (this
kernel has no dummy links), with documentation-prefix addresses. Where the
tunnel's path (loopback) is untouched the check is answered and the same
WebSocket goes on; where the WebSocket's own connection has gone dark, the
check goes unanswered and a new WebSocket follows at once.
"""

import re
import subprocess
import time

import pytest

from cloud_peer import CloudPeer, Response
from test_health import METRICS_PORT, http_get, scrape
from test_real_binary import (CAMERA_HOSTNAME, CLI_TOKEN_HOST, WAIT, device_cert,  # noqa: F401
                              echo_server, echo_through_tunnel,
                              endpoint_requests, program,
                              provision, sandbox, start_peer, WS_DOMAIN)

ECHO_PORT = 7000
# The agent's check waits this long for an answer before it gives the
# WebSocket up; the test watches a while longer that it did not.
CHECK_DEADLINE_S = 3.0


def ip(box, *args):
    subprocess.run(["ip", "-n", box.netns.name, *args], check=True,
                   capture_output=True, timeout=10)


def network_counts(box):
    values, _, _ = scrape(box)
    return {name: values[f"pontra_agent_network_{name}_total"]
            for name in ("events", "checks", "reconnects_shortened")}


def wait_counts(box, predicate, timeout=WAIT, what="network counters"):
    deadline = time.monotonic() + timeout
    while True:
        counts = network_counts(box)
        if predicate(counts):
            return counts
        assert time.monotonic() < deadline, f"{what}: {counts}"
        time.sleep(0.05)


# Each step is one burst of routing messages that can move the path; the
# agent takes it as one event and checks its WebSocket once.
CHANGES = [
    ("an IPv4 address on another link",
     [("addr", "add", "192.0.2.10/24", "dev", "nev0")]),
    ("the link pair brought up",
     [("link", "set", "nev1", "up"), ("link", "set", "nev0", "up")]),
    ("an IPv6 address and a route on it",
     [("addr", "add", "2001:db8:1::10/64", "dev", "nev0", "nodad"),
      ("route", "add", "198.51.100.0/24", "via", "192.0.2.1", "dev", "nev0")]),
    ("the address removed again",
     [("addr", "del", "192.0.2.10/24", "dev", "nev0")]),
]


def test_changes_on_another_link_check_the_websocket_and_it_goes_on(
        sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    echo_server(sandbox, ECHO_PORT)
    agent = sandbox.start(
        program("pontra-agent-cli"),
        ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT)],
        env={"QEL_API_HOST": CLI_TOKEN_HOST, "SPDLOG_LEVEL": "debug"})
    session = peer.wait_session(timeout=WAIT)
    # The listener is on before the run's first request.
    session.hello()

    # A link pair made down is no change: nothing can take the path over it.
    ip(sandbox, "link", "add", "nev0", "type", "veth", "peer", "name", "nev1")
    before = network_counts(sandbox)
    assert before == {"events": 0, "checks": 0, "reconnects_shortened": 0}, \
        agent.describe()

    for step, (name, commands) in enumerate(CHANGES, start=1):
        pings = len(session.pings)
        for command in commands:
            ip(sandbox, *command)
        counts = wait_counts(sandbox, lambda c: c["events"] >= step,
                             what=f"the event of {name}")
        assert counts["checks"] == counts["events"], (name, counts)
        # The check's ping came long before the idle ping's 30 s, and its
        # pong (the peer answers pings) keeps the WebSocket.
        session.wait_for(lambda: len(session.pings) > pings, timeout=WAIT,
                         what=f"the check's ping after {name}")
        noticed = time.monotonic()
        while time.monotonic() - noticed < CHECK_DEADLINE_S + 1.0:
            assert len(peer.sessions) == 1, f"a new WebSocket after {name}"
            assert not session.closed.is_set(), f"the WebSocket ended after {name}"
            time.sleep(0.1)
        assert echo_through_tunnel(session, step, 0, 20_000, seed=step), name

    counts = network_counts(sandbox)
    assert counts["events"] == len(CHANGES), (counts, agent.describe())
    assert counts["checks"] == len(CHANGES)
    assert counts["reconnects_shortened"] == 0
    assert "Listening to the network's routing changes" in agent.output()
    assert "hanging up" not in agent.output() + agent.stderr, agent.describe()
    assert agent.output().count("The network changed: checking the WebSocket") == len(CHANGES)


def websocket_port(box, state="established"):
    """The agent's own port of its one connection in that state to the
    cloud's port 443."""
    out = subprocess.run(
        ["ip", "netns", "exec", box.netns.name, "ss", "-tnH", "state", state,
         "( dport = :443 )"], check=True, capture_output=True, text=True, timeout=10).stdout
    ports = {int(line.split()[-2].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip()}
    assert len(ports) == 1, out
    return ports.pop()


def drop_connection(box, port):
    """Every packet of the connection from port dropped from now on, as when
    the path under it is gone; new connections pass."""
    rules = ("table inet dark {\n chain out {\n  type filter hook output priority 0;\n"
             f"  tcp sport {port} drop\n  tcp dport {port} drop\n }}\n}}\n")
    subprocess.run(["ip", "netns", "exec", box.netns.name, "nft", "-f", "-"], input=rules,
                   check=True, capture_output=True, text=True, timeout=10)


def test_a_change_under_a_dark_websocket_brings_a_new_one_within_5_s(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    echo_server(sandbox, ECHO_PORT)
    agent = sandbox.start(
        program("pontra-agent-cli"),
        ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT)],
        env={"QEL_API_HOST": CLI_TOKEN_HOST})
    first = peer.wait_session(timeout=WAIT)
    first.hello()
    ip(sandbox, "link", "add", "nev0", "type", "veth", "peer", "name", "nev1")
    drop_connection(sandbox, websocket_port(sandbox))

    changed = time.monotonic()
    ip(sandbox, "addr", "add", "192.0.2.10/24", "dev", "nev0")
    second = peer.wait_for(lambda: len(peer.sessions) >= 2 and peer.sessions[1],
                           timeout=WAIT, what="a new WebSocket")
    second.hello()
    took = time.monotonic() - changed
    # Without the change it would wait for its idle ping (30 s) and hang-up (60 s).
    assert took < 5.0, f"the new WebSocket came {took:.1f} s after the change"
    assert echo_through_tunnel(second, 1, 0, 20_000, seed=9)
    counts = wait_counts(sandbox, lambda c: c["reconnects_shortened"] >= 1)
    assert counts == {"events": 1, "checks": 1, "reconnects_shortened": 1}, counts
    assert "the network changed and no valid traffic came for 3s, hanging up" in \
        agent.output() + agent.stderr, agent.describe()
    # The failure line says why the WebSocket was given up, and that the
    # endpoint is asked for at once.
    assert re.search(r"\bwarning\s+Attempt failed: tunnel WebSocket \S+:443, no traffic: "
                     r"no valid traffic for 3 s after a network change; new endpoint request in 0 s$",
                     agent.output(), re.M), agent.describe()


# The proxy API's answers before the endpoint; the change comes once the
# last of them is in, and the next request comes within or after `gap`.
PAUSES = [
    pytest.param([Response(503, "busy\n")] * 5, False, 3.0, 1,
                 id="plain-back-off-cut-short"),
    pytest.param([Response(503, "busy\n", headers=[("Retry-After", "6")])], True, 6.0, 0,
                 id="retry-after-stands"),
]


@pytest.mark.parametrize("answers, stands, gap, shortened", PAUSES)
def test_a_change_in_a_pause_between_attempts(sandbox, device_cert, answers, stands, gap,
                                              shortened):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, endpoint_answers=answers)
    agent = sandbox.start(
        program("pontra-agent-cli"),
        ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT)],
        env={"QEL_API_HOST": CLI_TOKEN_HOST})
    ip(sandbox, "link", "add", "nev0", "type", "veth", "peer", "name", "nev1")
    peer.wait_for(lambda: len(endpoint_requests(peer)) == len(answers)
                  and endpoint_requests(peer)[-1].status is not None,
                  timeout=4 * WAIT, what="the proxy API's refusals")
    # The change must come while the agent waits, not while it is still
    # reading the last refusal: once it has counted every refusal as a
    # failed attempt it is in the wait. A count, not the readiness line's
    # "retrying in", which a slow poll under load can miss altogether.
    refusals = 'pontra_agent_attempt_failures_total{service="proxy_api",stage="http"}'
    deadline = time.monotonic() + WAIT
    while scrape(sandbox)[0].get(refusals, 0) < len(answers):
        assert time.monotonic() < deadline, f"{refusals} below {len(answers)}"
        time.sleep(0.02)
    ip(sandbox, "addr", "add", "192.0.2.10/24", "dev", "nev0")
    peer.wait_session(timeout=WAIT)
    requests = endpoint_requests(peer)
    waited = requests[len(answers)].time - requests[len(answers) - 1].time
    if stands:
        assert waited >= gap - 0.1, f"the cloud's wait cut to {waited:.1f} s"
    else:
        # The back-off after the fifth refusal is 5 s at least: the
        # longest there is, for the most room under slow builds.
        assert waited < gap, f"the back-off not cut short: {waited:.1f} s"
    counts = wait_counts(sandbox, lambda c: c["events"] >= 1)
    assert counts == {"events": 1, "checks": 0, "reconnects_shortened": shortened}, \
        (counts, agent.describe())


TUNNEL_ADDRESS = "203.0.113.7"


def test_a_change_during_a_stuck_attempt_starts_it_again_at_once(sandbox, device_cert):
    """The WebSocket's host answers nothing (its SYNs are dropped, as on a
    path gone dark) while provisioning works; once the path is back and the
    change comes, the attempt under way is abandoned and a new one opens the
    WebSocket at once, not when the stuck one gives up."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    ip(sandbox, "addr", "add", f"{TUNNEL_ADDRESS}/32", "dev", "lo")
    with open(sandbox.hosts_file) as f:
        hosts = f.read()
    with open(sandbox.hosts_file, "w") as f:
        f.write(hosts.replace(f"127.0.0.1 {WS_DOMAIN}\n", f"{TUNNEL_ADDRESS} {WS_DOMAIN}\n"))
    peer = CloudPeer(device_cert.cert, device_cert.key,
                     sock=sandbox.listener(443, host="0.0.0.0")).start()
    sandbox.add_cleanup(peer.stop)
    provision(peer)
    drop_rules = ("table inet dark {\n chain out {\n  type filter hook output priority 0;\n"
                  f"  ip daddr {TUNNEL_ADDRESS} tcp dport 443 drop\n }}\n}}\n")
    subprocess.run(["ip", "netns", "exec", sandbox.netns.name, "nft", "-f", "-"],
                   input=drop_rules, check=True, capture_output=True, text=True, timeout=10)
    ip(sandbox, "link", "add", "nev0", "type", "veth", "peer", "name", "nev1")
    agent = sandbox.start(
        program("pontra-agent-cli"),
        ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT)],
        env={"QEL_API_HOST": CLI_TOKEN_HOST})
    agent.wait_output(rf"Trying to connect to {WS_DOMAIN}:443", timeout=WAIT)
    started = time.monotonic()
    # Stuck for longer than an attempt begun after a change would be.
    while time.monotonic() - started < 1.5:
        assert not peer.sessions
        time.sleep(0.1)

    # The path is back for new connections; the stuck attempt's own packets
    # still go nowhere, as from an address that is gone.
    stuck = websocket_port(sandbox, "syn-sent")
    subprocess.run(["ip", "netns", "exec", sandbox.netns.name, "nft", "delete", "table", "inet",
                    "dark"], check=True, capture_output=True, timeout=10)
    drop_connection(sandbox, stuck)
    changed = time.monotonic()
    ip(sandbox, "addr", "add", "192.0.2.10/24", "dev", "nev0")
    session = peer.wait_session(timeout=WAIT)
    session.hello()
    took = time.monotonic() - changed
    # The debounce's second at most, then a connection on loopback; the
    # stuck attempt alone would have waited for the library's connect
    # time-out.
    assert took < 3.0, f"the WebSocket came {took:.1f} s after the change"
    assert "the network changed during the attempt, starting again" in agent.output()
    counts = wait_counts(sandbox, lambda c: c["reconnects_shortened"] >= 1)
    assert counts == {"events": 1, "checks": 0, "reconnects_shortened": 1}, counts
    assert not peer.errors, peer.errors
