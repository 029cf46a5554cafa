"""Security properties of the tunnel client against the scripted peer: with
the default TLS flags every certificate check is made before anything is
sent; the access token never reaches the output; the MAC credential goes to
the token service only."""

import base64
import hashlib

import pytest

from cloud_peer import CloudPeer, make_token
from pki import make_server_cert
from services import pattern

WS_PATH = "/device-ws"
TOKEN_ROUTE = "/v1/token"
ENDPOINT_ROUTE = "/api/ws-endpoint"
SERIAL = "b8a44f0c9d1e"
MAC = "ac:cc:8e:0a:1b:2c"
# A member of the test token that only the token itself holds.
SECRET_MARK = "sig-Zq81-kept-from-every-log"


# --- certificates the client must refuse -----------------------------------

# (names, expired, other_ca, the alert the client sends). Each certificate is
# sound but for the one thing its case names.
BAD_CERTIFICATES = [
    pytest.param(("elsewhere.test",), False, False, "BAD_CERTIFICATE",
                 id="another-host-name"),
    pytest.param(("localhost", "127.0.0.1"), True, False, "CERTIFICATE_EXPIRED",
                 id="expired"),
    pytest.param(("localhost", "127.0.0.1"), False, True, "UNKNOWN_CA",
                 id="unknown-ca"),
]

# Where a run begins, so that each of the three connections meets the
# certificate first: the token service, the proxy API, the WebSocket.
ENTRY_POINTS = {
    "token-service": ["--api-host", "localhost", "--serial", SERIAL, "--mac", MAC,
                      "--token", ""],
    "proxy-api": ["--token", make_token()],
    "websocket": ["--ws-endpoint", "localhost", WS_PATH, "--token", make_token()],
}


@pytest.fixture
def bad_peer():
    """bad_peer(cert_pair) starts a peer serving that certificate."""
    started = []

    def make(pair):
        cloud = CloudPeer(pair.cert, pair.key).start()
        started.append(cloud)
        return cloud

    yield make
    for cloud in started:
        cloud.stop()


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("names, expired, other_ca, alert", BAD_CERTIFICATES)
def test_bad_certificate_is_refused_before_anything_is_sent(
        pki, harness, bad_peer, names, expired, other_ca, alert, entry):
    pair = make_server_cert(pki, names, expired=expired, other_ca=other_ca)
    peer = bad_peer(pair)
    peer.serve_provisioning(make_token())
    h = harness("--port", peer.port, "--ssl", "1", *ENTRY_POINTS[entry])
    # The refused handshake is retried: two of them show the client went on
    # trying and sent nothing on either.
    peer.wait_for(lambda: len(peer.tls_errors) >= 2, timeout=15,
                  what="two refused handshakes")
    assert peer.requests == []
    assert peer.sessions == []
    # The client ended each handshake itself, for the certificate's fault.
    for _, error in peer.tls_errors:
        assert f"ALERT_{alert}" in error
    assert not h.exited()
    assert h.count(r"^HARNESS force_exit") == 0


# --- the access token and the MAC credential --------------------------------

def secret_token():
    return make_token(extra={"sig": SECRET_MARK})


def decoded_text(token):
    padded = token + "=" * (-len(token) % 4)
    return base64.b64decode(padded, altchars=b"-_").decode()


def full_run(harness, peer, services, env=None):
    """Everything a client does with its credentials: it fetches the token,
    asks for the endpoint, sends its hello, carries data both ways, loses its
    WebSocket and goes through the proxy API and the WebSocket again.
    Returns the closed harness (all its output read) and the token."""
    token = secret_token()
    peer.serve_provisioning(token)
    echo = services.echo()
    h = harness("--port", peer.port, "--api-host", "localhost", "--serial", SERIAL,
                "--mac", MAC, "--token", "", "--forward",
                f"echo:tcp:127.0.0.1:{echo.port}", env=env)
    for round_number in range(2):
        session = peer.wait_session(timeout=20)
        session.hello()
        payload = pattern(200 * 1024, seed=round_number)
        client = session.client(7)
        client.open(0)
        client.send(payload)
        got = client.wait_bytes(len(payload), timeout=30)
        assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()
        client.close()
        if round_number == 0:
            session.drop()
            session.wait_closed()
    endpoints = [r for r in peer.requests if r.route == ENDPOINT_ROUTE]
    assert len(endpoints) == 2 and len(peer.sessions) == 2
    h.close()
    return h, token


def secret_texts(token):
    """The token, pieces of it long enough to be recognised, its decoded
    text and a member only it holds."""
    return [token, token[:24], token[len(token) // 2:][:24], token[-24:],
            decoded_text(token), SECRET_MARK]


@pytest.mark.parametrize("level", ["trace", None], ids=["trace", "default-level"])
def test_token_never_reaches_the_output(peer, harness, services, level):
    env = {"SPDLOG_LEVEL": level} if level else None
    h, token = full_run(harness, peer, services, env)
    if level == "trace":
        # The run was logged in detail: the check below looked at something.
        assert h.count(r" debug  websocket RCV") > 0
    for text in secret_texts(token):
        leaked = h.find(text)
        assert not leaked, f"secret text reached the output: {leaked[:3]}"


def test_mac_credential_goes_to_the_token_service_only(peer, harness, services):
    h, token = full_run(harness, peer, services)
    requests = peer.requests
    fetches = [r for r in requests if r.route == TOKEN_ROUTE and not r.is_upgrade]
    others = [r for r in requests if r not in fetches]
    assert len(fetches) == 1
    assert fetches[0].get_all("Authorization") == [MAC.upper()]
    assert {r.route for r in others} == {ENDPOINT_ROUTE, WS_PATH}
    forms = {MAC, MAC.upper(), MAC.replace(":", ""), MAC.upper().replace(":", "")}
    for request in others:
        raw = (request.raw + request.body).decode("latin-1")
        for form in forms:
            assert form not in raw, (request.path, form)
        assert request.get_all("Authorization") == [token]
