"""SIGHUP asks both agent programs, as built, to try now: a pause between
attempts ends at once (a wait the cloud asked for, the restart loop's pause
after refusals), and with the tunnel up the WebSocket is checked with a
ping, kept when the cloud answers and given up when it stays silent. The
signal never ends a program; SIGTERM still ends it with status 0.

Each program runs in its own network and mount namespace (netns.py) with
the cloud peer on port 443, as in test_real_binary.py.
"""

import signal
import time

import pytest

from cloud_peer import Response
from services import pattern
from test_real_binary import (  # noqa: F401  (fixtures)
    CAMERA_HOSTNAME, CLI_TOKEN_HOST, REFUSED_AGAIN, WAIT, device_cert, echo_server,
    echo_through_tunnel, endpoint_requests, keep_reading_syslog, program, provision,
    sandbox, start_peer, stop_with_sigterm, token_requests, wait_occurrences)

ECHO_PORT = 7000

# (program, arguments, environment, the echo forward's index and port)
PROGRAMS = [
    pytest.param("pontra-agent", [], {}, 1, 554, id="camera-agent"),
    pytest.param("pontra-agent-cli", ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}"],
                 {"QEL_API_HOST": CLI_TOKEN_HOST}, 0, ECHO_PORT, id="cli-agent"),
]

# How soon after SIGHUP the next attempt must reach the peer: the main
# thread looks at the signal's flag at least once a second, and a request
# takes a connection and a handshake.
PROMPT = 2.5


def start_agent(box, cert, name, args, env, token_answers=()):
    box.set_hostname(CAMERA_HOSTNAME)
    keep_reading_syslog(box)
    peer = start_peer(box, cert)
    provision(peer, token_answers)
    agent = box.start(program(name), args, env=env)
    return peer, agent


def hang_up(agent):
    """SIGHUP, and the time it was sent."""
    sent = time.monotonic()
    agent.signal(signal.SIGHUP)
    return sent


def echo_left_open(session, client_id, forward, size, seed):
    """An echo whose connection stays open: once its bytes are back the
    agent has read every frame the cloud sent, so nothing of the cloud's is
    still on its way to be taken for an answer to a later ping."""
    client = session.client(client_id)
    client.open(forward)
    payload = pattern(size, seed)
    client.send(payload)
    return client.wait_bytes(size, timeout=WAIT) == payload


def assert_runs_then_stops(agent):
    assert agent.running(), agent.describe()
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert agent.stdout.count("SIGTERM received") == 1


@pytest.mark.parametrize("name, args, env, forward, port", PROGRAMS)
def test_sighup_ends_a_wait_the_cloud_asked_for(sandbox, device_cert, name, args, env,
                                               forward, port):
    """The token service answers 429 with Retry-After: 600; SIGHUP starts the
    next token request at once, and the tunnel comes up in the same run."""
    busy = Response(429, "slow down\n", headers=[("Retry-After", "600")])
    peer, agent = start_agent(sandbox, device_cert, name, args, env, [busy])
    agent.wait_output(r"next attempt in 600 s", timeout=WAIT)
    assert [r.status for r in token_requests(peer)] == [429]

    sent = hang_up(agent)
    second = peer.wait_request("/v1/token", timeout=WAIT, start=1)
    assert second.time - sent < PROMPT, second.time - sent
    agent.wait_output(r"SIGHUP: trying now: making the provisioning request at once")
    session = peer.wait_session(timeout=WAIT)
    assert [r.status for r in token_requests(peer)] == [429, 200]
    assert [r.status for r in endpoint_requests(peer)] == [200]
    assert session.hello()["forwards"][forward]["port"] == port
    assert_runs_then_stops(agent)


@pytest.mark.parametrize("name, args, env, forward, port", PROGRAMS)
def test_sighup_ends_the_pause_after_refusals_one_run_per_signal(
        sandbox, device_cert, name, args, env, forward, port):
    """Refused without end: after the fourth refusal the next run would wait
    about 8 s; SIGHUP starts it at once, and the fifth refusal is waited out
    again (one run per signal)."""
    refused = Response(401, "unknown device\n")
    peer, agent = start_agent(sandbox, device_cert, name, args, env, [refused] * 50)
    left = wait_occurrences(agent, REFUSED_AGAIN, 3, timeout=WAIT)
    assert 5 <= int(left.group(1)) <= 8, agent.describe()
    assert len(token_requests(peer)) == 4

    sent = hang_up(agent)
    fifth = peer.wait_request("/v1/token", timeout=WAIT, start=4)
    assert fifth.time - sent < PROMPT, fifth.time - sent
    agent.wait_output(r"SIGHUP: trying now: the next run starts at once")
    # The fifth refusal's pause (about 16 s) stands without a new signal.
    wait_occurrences(agent, REFUSED_AGAIN, 4, timeout=WAIT)
    with pytest.raises(AssertionError):
        peer.wait_request("/v1/token", timeout=5.0, start=5)
    assert_runs_then_stops(agent)


@pytest.mark.parametrize("name, args, env, forward, port", PROGRAMS)
def test_sighup_checks_the_tunnel_keeps_it_when_answered_gives_it_up_when_silent(
        sandbox, device_cert, name, args, env, forward, port):
    echo_server(sandbox, port)
    peer, agent = start_agent(sandbox, device_cert, name, args, env)
    session = peer.wait_session(timeout=WAIT)
    session.hello()
    assert echo_left_open(session, 1, forward, 20_000, seed=3)

    # Answered: the ping's pong keeps the same WebSocket, which still carries
    # traffic after the check's deadline has passed.
    hang_up(agent)
    session.wait_for(lambda: session.pings, what="a ping")
    agent.wait_output(r"SIGHUP: trying now: checking the WebSocket")
    assert not session.closed.wait(3.0 + 1.5), agent.describe()
    assert echo_left_open(session, 2, forward, 20_000, seed=4)
    assert len(peer.sessions) == 1

    # Silent: no pong and nothing else; the WebSocket is given up after the
    # check's three seconds and a new one opens.
    session.auto_pong = False
    pings = len(session.pings)
    sent = hang_up(agent)
    session.wait_for(lambda: len(session.pings) > pings, what="a second ping")
    assert session.closed.wait(WAIT), agent.describe()
    given_up = time.monotonic() - sent
    assert 2.5 <= given_up <= 6.0, given_up
    fresh = peer.wait_session(timeout=WAIT)
    fresh.hello()
    assert echo_through_tunnel(fresh, 3, forward, 20_000, seed=5)
    assert_runs_then_stops(agent)
