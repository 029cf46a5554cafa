"""Reconnecting resumes TLS sessions: after the cloud drops the WebSocket, the
command-line agent as built asks the proxy API again and opens the WebSocket
again, and the cloud peer (Python's ssl, one server context across
connections) sees both handshakes resume the sessions that the first ones
left, for TLS 1.3 tickets and TLS 1.2 sessions. Each of the three hosts has a
name of its own, so each first handshake is a full one. A server that issues
no tickets, or that lost its keys (a restart), costs a full handshake and the
tunnel still comes back. The agent's metrics and debug log count the same
kinds as the peer saw.

Runs the agent in a private network and mount namespace (root)."""

import re
import ssl

import pytest

from cloud_peer import CloudPeer, Response
from test_health import echo, programs_as_built, wait_metric
from test_real_binary import (API_HOST, CAMERA_HOSTNAME, CLI_TOKEN_HOST, WAIT, WS_DOMAIN, device_cert,  # noqa: F401
                              echo_server, program, provision, sandbox)

ECHO_PORT = 7000
METRICS_PORT = 9100
ROUTES = {"/v1/token": CLI_TOKEN_HOST, "/api/ws-endpoint": API_HOST, "/device-ws": WS_DOMAIN}

# (id, newest TLS version served, tickets per handshake, server restarted
# between the drop and the reconnect, the reconnect resumes)
CASES = [
    pytest.param(None, None, False, True, id="tls1.3-tickets"),
    pytest.param(ssl.TLSVersion.TLSv1_2, None, False, True, id="tls1.2-sessions"),
    pytest.param(None, 0, False, False, id="tls1.3-no-tickets"),
    pytest.param(None, None, True, False, id="server-restarted"),
]


def start_peer(box, cert, max_tls, num_tickets):
    peer = CloudPeer(cert.cert, cert.key, sock=box.listener(443), max_tls=max_tls,
                     num_tickets=num_tickets).start()

    def stop():
        peer.stop()
        assert not peer.errors, "cloud peer scripting failed:\n" + "\n".join(peer.errors)
    box.add_cleanup(stop)
    return peer


def handshakes(requests):
    """{connection index: whether its handshake resumed} of these requests."""
    return {r.conn_index: r.session_reused for r in requests}


@programs_as_built
@pytest.mark.parametrize("max_tls, num_tickets, restarted, resumes", CASES)
def test_reconnect_resumes_the_sessions_of_the_first_handshakes(
        sandbox, device_cert, max_tls, num_tickets, restarted, resumes):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert, max_tls, num_tickets)
    provision(peer)
    echo_server(sandbox, ECHO_PORT)
    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", f"echo:tcp:127.0.0.1:{ECHO_PORT}", "--metrics", str(METRICS_PORT),
                           "--debug"],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST})
    first = peer.wait_session(timeout=WAIT)
    first.hello()
    assert echo(first, 1, 50_000, seed=5)

    # The first handshake to each host is a full one, each to its own name.
    before = list(peer.requests)
    assert {r.route: r.sni for r in before} == ROUTES
    assert set(handshakes(before).values()) == {False}, [(r.route, r.session_reused) for r in before]

    if restarted:
        peer.renew_tls()
    first.drop()
    second = peer.wait_for(lambda: len(peer.sessions) >= 2 and peer.sessions[1],
                           timeout=WAIT, what="the second session")
    second.hello()
    assert echo(second, 2, 50_000, seed=6)

    # The reconnect asks the proxy API again and opens the WebSocket again;
    # both resume, or with nothing to resume both are full.
    after = peer.requests[len(before):]
    routes = {r.route for r in after}
    assert {"/api/ws-endpoint", "/device-ws"} <= routes, routes
    assert {(r.route, r.sni, r.session_reused) for r in after} == \
        {(route, ROUTES[route], resumes) for route in routes}
    if resumes:
        assert {r.tls_version for r in after} == {"TLSv1.2" if max_tls else "TLSv1.3"}

    # The agent counts the same handshakes, and says each at debug level
    # with its host.
    seen = handshakes(peer.requests)
    resumed = sum(seen.values())
    full = len(seen) - resumed
    values = wait_metric(sandbox, 'pontra_agent_tls_handshakes_total{kind="resumed"}', resumed)
    assert values['pontra_agent_tls_handshakes_total{kind="full"}'] == full
    said = re.findall(r"TLS handshake with (\S+): (resumed|full)$", agent.stdout, re.M)
    assert sorted(said) == sorted((r.sni, "resumed" if r.session_reused else "full")
                                  for r in {r.conn_index: r for r in peer.requests}.values())


@programs_as_built
def test_the_next_run_resumes_the_token_service_and_the_proxy_api(sandbox, device_cert):
    """The proxy API refuses the token, which ends the camera agent's run; its
    restart loop starts a new run with a new TLS context, whose token and
    endpoint requests resume what the first run's left. The WebSocket, first
    opened in the second run, is a full handshake."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert, None, None)
    provision(peer, endpoint_answers=[Response(403, "token revoked\n")])
    sandbox.start(program("pontra-agent"))
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][0]["name"] == "axisHTTP"

    seen = [(r.route, r.status if r.route != "/device-ws" else None, r.session_reused)
            for r in peer.requests]
    assert seen == [("/v1/token", 200, False), ("/api/ws-endpoint", 403, False),
                    ("/v1/token", 200, True), ("/api/ws-endpoint", 200, True),
                    ("/device-ws", None, False)]
