"""pontra-agent-cli --diagnose, the real program in a private network and
mount namespace (netns.py) against the cloud peer on port 443 with
certificates of the throwaway test CA: one row per stage that can fail, and
one where everything works. Each row checks the line that names the failing
stage, the exit status, that the JSON form says the same, and that nothing
of the access token reaches the output.

Needs root (network namespaces, bind mounts): the sandbox fixture fails in
CI when it cannot have them.
"""

import json
import os
import re
import signal
import socket

import pytest

import netns
from cloud_peer import Response, data_msg, open_msg
from pki import make_server_cert
from services import ScriptedHttpProxy, pattern
from test_cipher_order import cpu_has_aes
from test_real_binary import (API_HOST, CAMERA_HOSTNAME, CAMERA_MAC, CLI_TOKEN_HOST, HOSTS, TOKEN,
                              WAIT, WS_DOMAIN, WS_PATH, page_server, program, provision, start_peer)

FORWARD_PORT = 8080
FORWARD = f"web:http:127.0.0.1:{FORWARD_PORT}"
NOTHING_LISTENS = 8081


def hello(port=FORWARD_PORT):
    return {"websocket_buffer_size": 4096, "agent_version": "0.1.2",
            "forwards": [{"name": "web", "protocol": "http", "host": "127.0.0.1", "port": port}]}


@pytest.fixture
def root_sandbox(pki):
    reason = netns.available()
    if reason:
        message = f"network namespaces unavailable: {reason}"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    box = netns.Sandbox(HOSTS, pki.ca_bundle)
    yield box
    box.close()


def token_material():
    """What must never be printed: the token, any run of 12 of its
    characters (so no part of its Base64 either), and what decodes from it
    but the proxy API's host."""
    pieces = {TOKEN[i:i + 12] for i in range(len(TOKEN) - 11)}
    return pieces | {"camid", "cmngrid", '"pontra"', CAMERA_MAC}


def assert_no_token_material(*texts):
    for text in texts:
        leaked = sorted(p for p in token_material() if p in text)
        assert leaked == [], f"token material printed: {leaked}\n{text}"


# Each row: certificate, token answers, endpoint answers, upgrade policy,
# extra options, extra environment, expected status, the line that must
# name the failing stage (or the one that says all passed), and what its
# advice must say.
def row(name, status, line, advice=None, cert="good", token=(), endpoint=(), upgrade=None, args=(), env=None,
        forward=FORWARD):
    return pytest.param(cert, list(token), list(endpoint), upgrade, list(args), env or {}, forward, status, line,
                        advice, id=name)


ROWS = [
    row("everything-works", 0, r"^result: every step passed \(exit status 0\)$"),
    row("token-given-skips-the-token-service", 0,
        r"^\[SKIP\] token service: request: an access token was given, \d+ bytes$", args=["-t", TOKEN]),
    row("unresolvable-name", 5, r"^\[FAIL\] token service: name resolution: nowhere\.pontra\.test does not resolve",
        env={"QEL_API_HOST": "nowhere.pontra.test"}),
    row("refused-port", 6, r"^\[FAIL\] token service: TCP connect: 127\.0\.0\.1:443: Connection refused$",
        cert=None, advice="nothing takes connections there"),
    row("untrusted-certificate", 7,
        r"^\[FAIL\] token service: TLS: certificate refused: unable to get local issuer certificate; "
        r"certificate CN=", cert="other-ca", advice="issuer is not trusted"),
    row("wrong-host-name", 7, r"^\[FAIL\] token service: TLS: certificate refused: hostname mismatch; "
        r"certificate CN=elsewhere\.test \(elsewhere\.test\)", cert="wrong-name", advice="not provisioning.cli.test"),
    row("expired-certificate", 7, r"^\[FAIL\] token service: TLS: certificate refused: certificate has expired",
        cert="expired", advice="the certificate expired on"),
    row("certificate-valid-from-tomorrow", 7,
        r"^\[FAIL\] token service: TLS: certificate refused: certificate is not yet valid",
        cert="not-yet-valid", advice="the certificate is valid from"),
    row("token-401", 8, r"^\[FAIL\] token service: HTTP: GET /v1/token\?serial_id=ACCC8E0A1B2C answered HTTP 401$",
        token=[Response(401, "unknown device\n")], advice="a normal run starts afresh"),
    row("token-503", 8, r"^\[FAIL\] token service: HTTP: GET /v1/token\?serial_id=ACCC8E0A1B2C answered HTTP 503$",
        token=[Response(503, "busy\n", headers=[("Retry-After", "30")])],
        advice="not before 30 s as its Retry-After asks"),
    row("proxy-api-404", 9, r"^\[FAIL\] proxy API: HTTP: GET /api/ws-endpoint answered HTTP 404$",
        endpoint=[Response(404, "no such device\n")], advice="a normal run ends"),
    row("upgrade-403", 10, r"^\[FAIL\] tunnel endpoint: WebSocket upgrade: GET /device-ws answered HTTP 403$",
        upgrade=403, advice="refused the access token"),
    row("forward-refused", 11, rf"^\[FAIL\] forward web: TCP connect: 127\.0\.0\.1:{NOTHING_LISTENS} refused",
        forward=f"web:http:127.0.0.1:{NOTHING_LISTENS}", advice="start the service"),
]


def certificate(pki, device_cert, kind):
    if kind == "good":
        return device_cert
    return make_server_cert(pki, ("elsewhere.test",) if kind == "wrong-name" else HOSTS,
                            other_ca=kind == "other-ca", expired=kind == "expired",
                            not_yet_valid=kind == "not-yet-valid")


def text_steps(stdout):
    """(result, target, step) of each step line."""
    marks = {"[ OK ]": "ok", "[FAIL]": "failed", "[SKIP]": "skipped"}
    return [(marks[m.group(1)], m.group(2), m.group(3))
            for m in re.finditer(r"^(\[ OK \]|\[FAIL\]|\[SKIP\]) ([^:]+): ([^:]+): ", stdout, re.M)]


@pytest.fixture(scope="module")
def device_cert(pki):
    return make_server_cert(pki, HOSTS)


@pytest.mark.parametrize("cert, token_answers, endpoint_answers, upgrade, args, env, forward, status, line, advice",
                         ROWS)
def test_diagnose_names_the_failing_stage(root_sandbox, pki, device_cert, cert, token_answers, endpoint_answers,
                                          upgrade, args, env, forward, status, line, advice):
    box = root_sandbox
    box.set_hostname(CAMERA_HOSTNAME)
    peer = None
    if cert is not None:
        peer = start_peer(box, certificate(pki, device_cert, cert))
        # Scripted twice: once for the lines, once for the JSON document.
        provision(peer, token_answers * 2, endpoint_answers * 2)
        peer.upgrade_policy = upgrade
    page = page_server(box, FORWARD_PORT, pattern(1000, seed=3))
    command = ["--diagnose", "-f", forward, *args]
    full_env = {"QEL_API_HOST": CLI_TOKEN_HOST, **env}

    agent = box.start(program("pontra-agent-cli"), command, env=full_env)
    code = agent.wait_exit(timeout=WAIT)
    assert code == status, agent.describe()
    assert re.search(line, agent.stdout, re.M), agent.describe()
    if advice:
        failed = re.search(line + r".*\n       -> (.*)$", agent.stdout, re.M)
        assert failed and advice in failed.group(1), agent.describe()
    result = "every step passed" if status == 0 else f"failed at \\w+ \\(exit status {status}\\)"
    assert re.search(rf"^result: {result}", agent.stdout, re.M), agent.describe()
    assert agent.stderr == ""
    assert_no_token_material(agent.stdout, agent.stderr)

    document_run = box.start(program("pontra-agent-cli"), [*command, "--json"], env=full_env)
    assert document_run.wait_exit(timeout=WAIT) == status, document_run.describe()
    assert document_run.stderr == ""
    assert_no_token_material(document_run.stdout)
    document = json.loads(document_run.stdout)
    assert document["exit_status"] == status
    steps = [(s["result"], s["target"], s["name"]) for s in document["steps"]]
    assert steps == text_steps(agent.stdout)
    failures = [s for s in document["steps"] if not s["ok"]]
    if status == 0:
        assert failures == [] and document["failed_stage"] is None
    else:
        assert failures[0]["stage"] == document["failed_stage"]
        assert all(s["error"] and s["advice"] for s in failures)
        assert re.search(line, "[FAIL] {target}: {name}: {error}".format(**failures[0]), re.M)

    # The tunnel was never used for a client: the forward got a TCP
    # connection from the check alone, never a request.
    assert page.paths == []
    if peer is not None and status in (0, 11):
        assert_tunnel_opened_and_closed(peer, given_token="-t" in args, port=int(forward.rsplit(":", 1)[1]))


def assert_tunnel_opened_and_closed(peer, given_token, port):
    """Two diagnoses, each: the token unless given, the endpoint, then a
    WebSocket that carried the hello alone and was closed with 1000."""
    routes = [r.route for r in peer.requests]
    one = ([] if given_token else ["/v1/token"]) + ["/api/ws-endpoint", WS_PATH]
    assert routes == one * 2
    for session in (peer.wait_session(timeout=WAIT), peer.wait_session(timeout=WAIT)):
        assert session.request.sni == WS_DOMAIN
        assert session.request.get("Authorization") == TOKEN
        session.wait_closed(timeout=WAIT)
        assert [m.json() for m in session.messages] == [hello(port)]
        assert session.close_code == 1000
    endpoint = [r for r in peer.requests if r.route == "/api/ws-endpoint"][0]
    assert endpoint.sni == API_HOST


def test_diagnose_never_carries_a_client_the_cloud_opens(root_sandbox, device_cert):
    """A cloud that asks for a client right behind its upgrade answer (before
    it has read anything more) gets none: the diagnosis reads the request,
    carries nothing to the forward and closes the tunnel."""
    box = root_sandbox
    box.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(box, device_cert)
    provision(peer)
    page = page_server(box, FORWARD_PORT, pattern(1000, seed=4))

    def accept_then_open(request):
        # Runs on the peer's loop while it accepts: the open goes out on the
        # loop's next turn, right behind the 101.
        def send_open():
            session = peer.sessions[-1]
            session.send_binary(open_msg(1, 0))
            session.send_binary(data_msg(1, b"GET /carried HTTP/1.0\r\n\r\n"))
        peer._loop.call_soon(send_open)
        return None
    peer.upgrade_policy = accept_then_open

    agent = box.start(program("pontra-agent-cli"), ["--diagnose", "-f", FORWARD],
                      env={"QEL_API_HOST": CLI_TOKEN_HOST})
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    assert re.search(r"^\[ OK \] tunnel endpoint: close: sent 1000, the cloud answered with 1000; "
                     r"1 open request not carried$", agent.stdout, re.M), agent.describe()
    (session,) = peer.sessions
    session.wait_closed(timeout=WAIT)
    assert [m.json() for m in session.messages] == [hello()]
    assert page.paths == []


PROXY_PASSWORD = "s3cret-pw"
PROXY_ROWS = [
    pytest.param("relay", 0, r"^\[ OK \] tunnel endpoint: outbound proxy: 127\.0\.0\.1:3128 \(127\.0\.0\.1\) "
                 r"reached in .*, CONNECT tunnel\.pontra\.test:443 answered 200$", id="proxy-relays"),
    pytest.param(407, 4, r"^\[FAIL\] token service: outbound proxy: the proxy 127\.0\.0\.1:3128 \(127\.0\.0\.1\): "
                 r"the proxy refused its credential \(HTTP 407\)$", id="proxy-407"),
]


@pytest.mark.parametrize("behaviour, status, line", PROXY_ROWS)
def test_diagnose_goes_through_the_outbound_proxy(root_sandbox, device_cert, behaviour, status, line):
    """With https_proxy set, each of the three connections asks the proxy
    for a tunnel first, as a run does; a refused password is its own stage,
    and the password is never shown."""
    box = root_sandbox
    box.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(box, device_cert)
    provision(peer)
    page_server(box, FORWARD_PORT, pattern(1000, seed=5))

    def upstream(target):
        with box.netns.entered():
            return socket.create_connection(("127.0.0.1", 443), WAIT)
    proxy = ScriptedHttpProxy(lambda target: behaviour, upstream, listener=box.listener(3128)).start()
    box.add_cleanup(proxy.stop)

    agent = box.start(program("pontra-agent-cli"), ["--diagnose", "-f", FORWARD],
                      env={"QEL_API_HOST": CLI_TOKEN_HOST,
                           "https_proxy": f"http://agent:{PROXY_PASSWORD}@127.0.0.1:3128"})
    assert agent.wait_exit(timeout=WAIT) == status, agent.describe()
    assert re.search(line, agent.stdout, re.M), agent.describe()
    assert "outbound proxy 127.0.0.1:3128 with a user" in agent.stdout
    assert PROXY_PASSWORD not in agent.stdout + agent.stderr
    assert_no_token_material(agent.stdout, agent.stderr)
    expected = [f"{host}:443" for host in (CLI_TOKEN_HOST, API_HOST, WS_DOMAIN)]
    assert proxy.targets == (expected if status == 0 else expected[:1])


# Token services that answer in ways the HTTP client must get right, and
# what the diagnosis and a run must both make of each: `unread` None for a
# good answer (both go on to the proxy API), else the diagnosis's words for
# an answer it got with status 200 and could not use; a run then logs the
# attempt as "200 OK, but the answer could not be read" and both try again.
TOKEN_PATH = "/v1/token?serial_id=ACCC8E0A1B2C"
TOKEN_JSON = json.dumps({"access_token": TOKEN})
HTTP_ANSWER_ROWS = [
    pytest.param(Response(200, headers=[("Content-Type", "application/json")],
                          chunks=[TOKEN_JSON[:7], TOKEN_JSON[7:40], TOKEN_JSON[40:]], chunked=True),
                 None, id="chunked-token"),
    pytest.param(Response(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n\r\n"),
                 "the answer is not JSON (0 bytes)", id="empty-chunk-size-line"),
    pytest.param(Response(raw=b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 120\r\n"
                              b"Connection: close\r\n\r\n"),
                 "the answer is not JSON (0 bytes)", id="closed-right-after-the-head"),
]


@pytest.mark.parametrize("answer, unread", HTTP_ANSWER_ROWS)
def test_diagnose_and_a_run_agree_on_the_token_answer(root_sandbox, device_cert, answer, unread):
    """The diagnosis's verdict on a token service's answer is what a run
    makes of the same answer, since both read it with the same request
    code: a good chunked token passes both; an answer cut short or with an
    empty chunk-size line is a 200 that neither can use, and both say a
    retry comes next. The empty chunk-size line once read past the answer's
    buffer: this row runs under the sanitizers too (./dev sanitize address)."""
    box = root_sandbox
    box.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(box, device_cert)
    # The first answer for the diagnosis, the second for the run's first
    # attempt; later attempts get a good token.
    provision(peer, [answer] * 2)
    page_server(box, FORWARD_PORT, pattern(1000, seed=6))
    env = {"QEL_API_HOST": CLI_TOKEN_HOST}

    document_run = box.start(program("pontra-agent-cli"), ["--diagnose", "-f", FORWARD, "--json"], env=env)
    status = document_run.wait_exit(timeout=WAIT)
    assert document_run.stderr == "", document_run.describe()
    assert_no_token_material(document_run.stdout)
    document = json.loads(document_run.stdout)
    steps = {(s["target"], s["name"]): s for s in document["steps"]}
    http = steps[("token service", "HTTP")]
    assert http["ok"] and http["figures"]["status"] == 200, http

    agent = box.start(program("pontra-agent-cli"), ["-f", FORWARD], env=env)
    if unread is None:
        assert status == 0, document_run.describe()
        assert http["figures"]["run_next"] == "none", http
        assert steps[("access token", "received")]["ok"]
        agent.wait_output(r"Successfully received auth token$", timeout=WAIT)
        agent.wait_output(r"_websocket_callback: established$", timeout=WAIT)
    else:
        assert status == 8, document_run.describe()
        assert http["figures"]["run_next"] == "retry", http
        read = steps[("token service", "answer")]
        assert not read["ok"] and read["error"] == unread and read["stage"] == "token_service", read
        assert steps[("proxy API", "all steps")]["result"] == "skipped"
        agent.wait_output(rf"Attempt failed: token service {re.escape(CLI_TOKEN_HOST)}:443, HTTP status: "
                          r"200 OK, but the answer could not be read; next attempt in \d+ s$", timeout=WAIT)
        # The retry that follows gets the good token.
        agent.wait_output(r"_websocket_callback: established$", timeout=WAIT)
    # Each asked the token service itself (the run perhaps twice).
    assert [r.route for r in peer.requests].count("/v1/token") >= 2
    agent.signal(signal.SIGTERM)
    agent.wait_exit(timeout=WAIT)
    assert_no_token_material(agent.stdout, agent.stderr)


# (PONTRA_CIPHER_ORDER, the TLS 1.3 suite a peer taking the client's order
# picks); None: by this CPU.
DIAGNOSIS_ORDERS = [
    pytest.param("aes", "TLS_AES_128_GCM_SHA256", id="aes"),
    pytest.param("", None, id="auto"),
]


@pytest.mark.parametrize("setting, suite", DIAGNOSIS_ORDERS)
def test_diagnose_offers_the_run_s_cipher_order(root_sandbox, device_cert, setting, suite):
    """The diagnosis's three TLS connections offer the run's order: each TLS
    step names the suite the peer took, and the peer saw the same."""
    if suite is None:
        suite = "TLS_AES_128_GCM_SHA256" if cpu_has_aes() else "TLS_CHACHA20_POLY1305_SHA256"
    box = root_sandbox
    box.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(box, device_cert)
    provision(peer)
    page_server(box, FORWARD_PORT, pattern(1000, seed=5))
    agent = box.start(program("pontra-agent-cli"), ["--diagnose", "--json", "-f", FORWARD],
                      env={"QEL_API_HOST": CLI_TOKEN_HOST, "PONTRA_CIPHER_ORDER": setting})
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    document = json.loads(agent.stdout)
    tls_steps = [(s["target"], s["figures"]["suite"]) for s in document["steps"] if s["name"] == "TLS"]
    assert tls_steps == [(target, f"TLSv1.3 {suite}")
                         for target in ("token service", "proxy API", "tunnel endpoint")]
    assert [(r.route, r.cipher) for r in peer.requests] == [
        (route, suite) for route in ("/v1/token", "/api/ws-endpoint", WS_PATH)]
