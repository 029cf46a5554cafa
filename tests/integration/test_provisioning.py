"""Provisioning against the scripted cloud peer: the access-token request to
the token service, endpoint discovery at the proxy API, their retries, and
the rule that the access token never reaches the output."""

import base64
import email.utils
import json
import re
import time

import pytest

from cloud_peer import Response, make_token

TOKEN_ROUTE = "/v1/token"
ENDPOINT_ROUTE = "/api/ws-endpoint"
WS_PATH = "/device-ws"
SERIAL = "accc8e0a1b2c"
MAC = "ac:cc:8e:0a:1b:2c"
DEBUG = {"SPDLOG_LEVEL": "debug"}

# Retry delays: the n-th retry waits the n-th entry of 1, 2, 3, 4, 5 s plus
# up to 20 %; SLACK covers the connect, TLS handshake and request of the next
# attempt.
JITTER = 1.2
SLACK = 0.6
# Longer than the first retry delay with its jitter and the next connect.
QUIET = 2.5
# A member of the default test token that must never be printed.
SECRET_MARK = "sig-7Qx9-never-printed"

FORCE_EXIT_RE = r"^HARNESS force_exit restart=(\d)"


# --- helpers --------------------------------------------------------------

def b64(text, urlsafe=False, padding=True):
    raw = text.encode() if isinstance(text, str) else bytes(text)
    encoded = (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(raw)
    encoded = encoded.decode()
    return encoded if padding else encoded.rstrip("=")


def secret_token(**kwargs):
    extra = {"sig": SECRET_MARK}
    extra.update(kwargs.pop("extra", {}))
    return make_token(extra=extra, **kwargs)


def decoded_text(token):
    """The text the agent decodes from `token` (either alphabet, padding
    optional)."""
    padded = token + "=" * (-len(token) % 4)
    raw = base64.b64decode(padded, altchars=b"-_").rstrip(b"\0")
    return raw.decode("utf-8", "replace")


def fetching_client(harness, peer, *extra):
    """A client that begins by asking the peer's token service for a token."""
    return harness("--port", peer.port, "--api-host", "localhost",
                   "--serial", SERIAL, "--mac", MAC, *extra, env=DEBUG)


def token_client(harness, peer, token, *extra):
    """A client handed its access token, so it begins at the proxy API."""
    return harness("--port", peer.port, "--api-host", "localhost",
                   "--token", token, *extra, env=DEBUG)


def routed(peer, route):
    return [r for r in peer.requests if r.route == route and not r.is_upgrade]


def upgrades(peer):
    return [r for r in peer.requests if r.is_upgrade]


def wait_requests(peer, route, n, timeout=10.0):
    """The first `n` plain requests to `route`, once that many arrived."""
    def enough():
        found = routed(peer, route)
        return found[:n] if len(found) >= n else None
    return peer.wait_for(enough, timeout, f"{n} requests to {route}")


def assert_no_more(peer, count_fn, seen, within=QUIET, what="request"):
    """Fails if count_fn() grows beyond `seen` within `within` seconds."""
    try:
        peer.wait_for(lambda: count_fn() > seen, within, what)
    except AssertionError:
        return
    raise AssertionError(f"unexpected {what} within {within}s")


def assert_logged(h, regex, expected):
    """The agent logged `regex` once if `expected`, else never.  The log is
    written by the logger's own thread, so its lines may come after the
    harness's own report of the same moment: a line is waited for, and an
    absence is only judged after a quiet spell."""
    assert h.wait_count(regex, 1 if expected else 0) == \
        (1 if expected else 0)


def assert_gap(earlier, later, delay, answer_takes=0.0):
    """The retry came `delay` after the earlier request (plus the jitter);
    answer_takes: how long the earlier answer took to arrive, which the
    back-off only counts from, so that it may stretch the gap."""
    gap = later.time - earlier.time
    assert delay <= gap <= delay * JITTER + SLACK + answer_takes, \
        f"retry after {gap:.3f}s, expected {delay}s plus up to 20 %"


def assert_secret_unlogged(h, token, *also):
    """Neither the token, nor its decoded text, nor the given values decoded
    from it appear on any output line. Call after h.close(), so that every
    line has been read."""
    texts = [token, token[:32], token[len(token) // 2:][:32], token[-32:],
             decoded_text(token), SECRET_MARK, *also]
    for text in texts:
        if text:
            leaked = h.find(text)
            assert not leaked, f"secret text reached the output: {leaked[:3]}"


def endpoint_answer(domain="localhost", path=WS_PATH, **kwargs):
    return Response.json({"domain": domain, "path": path}, **kwargs)


def serve_endpoint(peer, token=None, domain="localhost", path=WS_PATH):
    """Proxy API that answers every request with the endpoint; with `token`
    it refuses other Authorization values with 403."""
    def answer(request):
        if token is not None and request.get("Authorization") != token:
            return Response(403, "bad token\n")
        return endpoint_answer(domain, path)
    peer.set_http_handler(ENDPOINT_ROUTE, answer)


# --- the token request ----------------------------------------------------

@pytest.mark.parametrize("api_path, expected_path", [
    (None, "/v1/token?serial_id=ACCC8E0A1B2C"),
    ("/provision/%s/token?v=2", "/provision/ACCC8E0A1B2C/token?v=2"),
    ("/v1/fixed-token", "/v1/fixed-token"),
], ids=["default", "template", "no-placeholder"])
def test_token_request_names_device_and_presents_mac(peer, harness, api_path,
                                                     expected_path):
    token = secret_token()
    peer.serve_provisioning(token)
    # Every path other than the proxy API's gets the token answer.
    peer.set_http_handler("/", lambda r: Response.json({"access_token": token}))
    extra = ["--api-path", api_path] if api_path else []
    h = fetching_client(harness, peer, *extra)
    peer.wait_session()

    (request,) = [r for r in peer.requests if r.route != ENDPOINT_ROUTE
                  and not r.is_upgrade]
    assert request.method == "GET"
    assert request.path == expected_path
    assert request.get_all("Authorization") == ["AC:CC:8E:0A:1B:2C"]
    assert request.get("Host") == "localhost"
    assert request.body == b""
    # The fetched token is what the proxy API receives.
    (endpoint,) = routed(peer, ENDPOINT_ROUTE)
    assert endpoint.get_all("Authorization") == [token]
    h.close()
    assert_secret_unlogged(h, token)


@pytest.mark.parametrize("token_given", [False, True], ids=["empty", "given"])
def test_only_a_client_without_token_asks_the_token_service(peer, harness,
                                                            token_given):
    token = secret_token()
    peer.serve_provisioning(token)
    if token_given:
        h = token_client(harness, peer, token)
    else:
        h = fetching_client(harness, peer, "--token", "")
    peer.wait_session()
    routes = [r.route for r in peer.requests]
    if token_given:
        assert routes == [ENDPOINT_ROUTE, WS_PATH]
        assert h.count(r"Requesting auth token") == 0
    else:
        assert routes == [TOKEN_ROUTE, ENDPOINT_ROUTE, WS_PATH]
    h.close()
    assert_secret_unlogged(h, token)


@pytest.mark.parametrize("status, not_found_line", [(401, True), (404, False)])
def test_token_service_client_error_ends_the_run_for_a_fresh_start(
        peer, harness, status, not_found_line):
    token = secret_token()
    peer.serve_provisioning(token)
    peer.script_http(TOKEN_ROUTE, [Response(status, "no such device\n")],
                     default=Response.json({"access_token": token}))
    h = fetching_client(harness, peer)
    h.wait_line(rf"Got HTTP {status} response from auth token service")
    assert h.wait_line(FORCE_EXIT_RE).group(1) == "1"
    # Nothing is retried: no timer was armed.
    assert_no_more(peer, lambda: len(peer.requests), 1)
    assert h.stop() == (1, 1)
    assert_logged(h, r"Access token not found on provisioning server",
                  not_found_line)

    # Started afresh, the client asks for a token again.
    h.start()
    peer.wait_session()
    assert [r.route for r in peer.requests] == \
        [TOKEN_ROUTE, TOKEN_ROUTE, ENDPOINT_ROUTE, WS_PATH]


def test_unavailable_answer_is_retried_and_its_body_ignored(peer, harness):
    good = secret_token()
    stale = secret_token(extra={"sig": "stale-token"})
    serve_endpoint(peer)
    # The 503 carries a usable-looking token that must not be taken.
    peer.script_http(TOKEN_ROUTE, [
        Response.json({"access_token": stale}, status=503),
        Response.json({"access_token": good})])
    h = fetching_client(harness, peer)
    peer.wait_session()

    first, second = routed(peer, TOKEN_ROUTE)
    assert_gap(first, second, 1.0)
    (endpoint,) = routed(peer, ENDPOINT_ROUTE)
    assert endpoint.time > second.time
    assert endpoint.get("Authorization") == good
    assert h.count(r"Got HTTP 503 response from auth token service") == 1
    assert h.wait_count(r"Successfully received auth token", 1) == 1
    assert h.count(r"Unable to") == 0
    h.close()
    assert_secret_unlogged(h, good)
    assert_secret_unlogged(h, stale)


@pytest.mark.parametrize("route, status", [(TOKEN_ROUTE, 408),
                                           (ENDPOINT_ROUTE, 429)])
def test_timeout_and_too_many_requests_are_retried_in_the_run(
        peer, harness, route, status):
    """408 and 429 say nothing against the device or its token: the request
    is asked again after the first delay, and the run goes on."""
    token = secret_token()
    peer.serve_provisioning(token)
    default = (Response.json({"access_token": token}) if route == TOKEN_ROUTE
               else endpoint_answer())
    peer.script_http(route, [Response(status, "later\n")], default=default)
    h = fetching_client(harness, peer)
    peer.wait_session()
    first, second = routed(peer, route)
    assert (first.status, second.status) == (status, 200)
    assert_gap(first, second, 1.0)
    assert h.count(FORCE_EXIT_RE) == 0
    assert h.count(r"Access token") == 0
    h.close()
    assert_secret_unlogged(h, token)


@pytest.mark.parametrize("retry_after, delay", [
    ("3", 3.0),
    ("0", 1.0),
    # An HTTP date four seconds ahead, at one-second resolution.
    (lambda: email.utils.formatdate(time.time() + 4, usegmt=True), 3.0),
    # A date is read against the answer's own Date, not the local clock.
    ([("Date", "Sun, 06 Nov 1994 08:49:37 GMT"),
      ("Retry-After", "Sun, 06 Nov 1994 08:49:40 GMT")], 3.0),
], ids=["longer", "shorter", "http-date", "http-date-against-date"])
def test_retry_after_lengthens_but_never_shortens_the_delay(
        peer, harness, retry_after, delay):
    token = secret_token()
    peer.serve_provisioning(token)
    if callable(retry_after):
        retry_after = retry_after()
    headers = retry_after if isinstance(retry_after, list) \
        else [("Retry-After", retry_after)]
    peer.script_http(TOKEN_ROUTE, [
        Response(503, "busy\n", headers=headers),
        Response.json({"access_token": token})])
    fetching_client(harness, peer)
    first, second = wait_requests(peer, TOKEN_ROUTE, 2, timeout=15)
    gap = second.time - first.time
    assert delay <= gap <= delay * JITTER + SLACK, gap


@pytest.mark.parametrize("chunked", [False, True],
                         ids=["content-length", "chunked"])
def test_token_answer_in_pieces_is_joined(peer, harness, chunked):
    token = secret_token()
    serve_endpoint(peer, token)
    body = json.dumps({"access_token": token})
    # Cuts inside the token, so a lost piece could not go unnoticed.
    cuts = [0, 7, 30, len(body) - 12, len(body)]
    pieces = [body[a:b] for a, b in zip(cuts, cuts[1:])]
    peer.script_http(TOKEN_ROUTE, [Response(
        200, headers=[("Content-Type", "application/json")], chunks=pieces,
        chunk_delay=0.1, chunked=chunked)])
    h = fetching_client(harness, peer)
    peer.wait_session()
    assert len(routed(peer, TOKEN_ROUTE)) == 1
    (endpoint,) = routed(peer, ENDPOINT_ROUTE)
    assert endpoint.get("Authorization") == token
    h.close()
    assert_secret_unlogged(h, token)


def test_body_beyond_the_answer_buffer_loses_whole_pieces(peer, harness):
    """The agent reads 1,024 bytes at a time and keeps at most 10,238: of
    twelve pieces the tenth and eleventh do not fit, the last (736 bytes)
    does."""
    token = secret_token()
    peer.serve_provisioning(token)
    # Valid JSON as a whole (without an access_token, so keeping all of it
    # would give a different message); cut as above it is an unterminated
    # string.
    body = '{"pad":"' + "a" * 9990 + '","n":['
    body += "1," * ((11998 - len(body)) // 2)
    body += "1]}"
    body = body.ljust(12000)
    json.loads(body)
    pieces = [body[i:i + 1024] for i in range(0, 12000, 1024)]
    assert [len(p) for p in pieces] == [1024] * 11 + [736]
    peer.script_http(TOKEN_ROUTE, [
        Response(200, headers=[("Content-Type", "application/json")],
                 chunks=pieces, chunk_delay=0.05),
        Response.json({"access_token": token})])
    h = fetching_client(harness, peer)
    # The token service's answer may hold a token, so only its length is
    # logged: nine whole pieces and the last one were kept.
    match = h.wait_line(r"Unable to parse JSON response: (.*)$")
    assert match.group(1) == f"<{9216 + 736} bytes hidden>"
    peer.wait_session()
    first, second = routed(peer, TOKEN_ROUTE)
    # Eleven pauses of 50 ms between the pieces before the back-off begins.
    assert_gap(first, second, 1.0, answer_takes=0.05 * (len(pieces) - 1))
    assert h.count(r"Unable to find access_token") == 0


@pytest.mark.parametrize("body, error", [
    ('{"access_token": 12345}', r"Unable to find access_token in JSON "
                                r"response: <23 bytes hidden>$"),
    ('{"token_id": "x1"}', r"Unable to find access_token in JSON response"),
    ("<html>busy</html>", r"Unable to parse JSON response: <17 bytes hidden>$"),
    ("ACCEPT", None),
], ids=["number", "missing", "not-json", "capitals"])
def test_token_answer_contents(peer, harness, body, error):
    token = secret_token()
    peer.serve_provisioning(token)
    if body == "ACCEPT":
        body = json.dumps({"ACCESS_TOKEN": token})
    peer.script_http(TOKEN_ROUTE, [Response(200, body)],
                     default=Response.json({"access_token": token}))
    h = fetching_client(harness, peer)
    peer.wait_session()
    requests = routed(peer, TOKEN_ROUTE)
    if error is None:
        assert len(requests) == 1
        assert h.count(r"Unable to") == 0
    else:
        h.wait_line(error)
        first, second = requests
        assert_gap(first, second, 1.0)
    (endpoint,) = routed(peer, ENDPOINT_ROUTE)
    assert endpoint.get("Authorization") == token
    h.close()
    assert_secret_unlogged(h, token)


def test_hang_up_without_answer_is_retried_after_a_good_status(peer, harness):
    """An earlier 200 whose body was unusable must not stand in for a later
    connection that ends before its answer."""
    token = secret_token()
    peer.serve_provisioning(token)
    peer.script_http(TOKEN_ROUTE, [
        Response.json({"access_token": 5}),
        Response(drop=True),
        Response.json({"access_token": token})])
    h = fetching_client(harness, peer)
    peer.wait_session(timeout=15)
    first, second, third = routed(peer, TOKEN_ROUTE)
    assert_gap(first, second, 1.0)
    assert_gap(second, third, 2.0)
    assert h.count(r"Unable to find access_token") == 1
    assert h.count(r"Unable to") == 1
    assert h.count(r"Got HTTP \d+ response from auth token service") == 2
    h.close()
    assert_secret_unlogged(h, token)


def test_access_token_is_stored_cut_to_8191_characters(peer, harness):
    """Observed through the decoded length: 9,000 Base64 characters of
    non-JSON decode to 6,750 bytes, their first 8,191 to 6,143."""
    token = b64(b"x" * 6750)
    assert len(token) == 9000
    peer.serve_provisioning(token)
    h = fetching_client(harness, peer)
    h.wait_line(r"Successfully received auth token")
    h.wait_line(r"Invalid access token construction, unable to parse access "
                r"token JSON: <6143 bytes hidden>$")
    assert h.wait_line(FORCE_EXIT_RE).group(1) == "1"
    assert routed(peer, ENDPOINT_ROUTE) == []
    assert h.stop() == (1, 1)
    h.close()
    assert_secret_unlogged(h, token, "x" * 64)


# --- endpoint discovery ---------------------------------------------------

# With the default members, its Base64 holds "+", "/" and "=".
ALT_TOKEN_EXTRA = {"k": "???>"}


@pytest.mark.parametrize("urlsafe, padding", [
    (False, True), (False, False), (True, True), (True, False)],
    ids=["standard", "standard-unpadded", "urlsafe", "urlsafe-unpadded"])
def test_token_in_either_alphabet_reaches_the_proxy_api(peer, harness,
                                                        urlsafe, padding):
    standard = secret_token(extra=ALT_TOKEN_EXTRA)
    assert "+" in standard and "/" in standard and standard.endswith("=")
    token = secret_token(extra=ALT_TOKEN_EXTRA, urlsafe=urlsafe,
                         padding=padding)
    peer.serve_provisioning(token)
    h = token_client(harness, peer, token)
    session = peer.wait_session()
    (endpoint,) = routed(peer, ENDPOINT_ROUTE)
    # The undecoded text, exactly as held.
    assert endpoint.get_all("Authorization") == [token]
    assert endpoint.get("Host") == "localhost"
    assert session.request.get("Authorization") == token
    h.wait_line(rf"Requesting websocket endpoint from localhost:{peer.port}$")
    h.close()
    assert_secret_unlogged(h, token)


def test_member_names_in_capitals_are_accepted(peer, harness):
    token = b64(json.dumps({"CAMID": 1, "CMNGRID": 2, "PONTRA": "localhost",
                            "sig": SECRET_MARK}))
    peer.set_http_handler(ENDPOINT_ROUTE, lambda r: Response.json(
        {"DOMAIN": "localhost", "PATH": WS_PATH}))
    h = token_client(harness, peer, token)
    session = peer.wait_session()
    assert session.request.path == WS_PATH
    assert routed(peer, ENDPOINT_ROUTE)[0].get("Host") == "localhost"
    h.close()
    assert_secret_unlogged(h, token)


# Distinctive, and if it were ever connected to, a loopback address; the
# over-long form has a label longer than DNS allows, so no lookup of it can
# leave the machine.
SECRET_HOST = "127.91.47.203"
LONG_SECRET_HOST = SECRET_HOST + "-" + "s" * 250


@pytest.mark.parametrize("decoded, message", [
    ('camid=1;pontra="' + SECRET_HOST + '"',
     "Invalid access token construction, unable to parse access token JSON"),
    (json.dumps({"cmngrid": 2, "pontra": SECRET_HOST}),
     "Unable to find camid in access token"),
    (json.dumps({"camid": "17", "cmngrid": 2, "pontra": SECRET_HOST}),
     "Unable to find camid in access token"),
    (json.dumps({"camid": 1, "pontra": SECRET_HOST}),
     "Unable to find cmngrid in access token"),
    (json.dumps({"camid": 1, "cmngrid": 2, "proxy": SECRET_HOST}),
     "Unable to find proxy address in access token"),
    (json.dumps({"camid": 1, "cmngrid": 2, "pontra": 7}),
     "Unable to find proxy address in access token"),
    (json.dumps({"camid": 1, "cmngrid": 2, "pontra": LONG_SECRET_HOST}),
     "Proxy address in access token is too long"),
], ids=["not-json", "no-camid", "camid-string", "no-cmngrid", "no-pontra",
        "pontra-number", "pontra-256-plus"])
def test_unreadable_token_ends_the_run_without_a_request(peer, harness,
                                                         decoded, message):
    token = b64(decoded)
    serve_endpoint(peer)
    h = token_client(harness, peer, token)
    line = h.wait_line(rf"{re.escape(message)}: (.*)$")
    assert line.group(1) == f"<{len(decoded.encode())} bytes hidden>"
    assert h.wait_line(FORCE_EXIT_RE).group(1) == "1"
    assert_no_more(peer, lambda: peer.connections, 0, what="connection")
    assert h.count(r"Requesting websocket endpoint") == 0
    # A run begun from a supplied token never asks for another run.
    assert h.stop() == (1, 0)
    h.close()
    assert_secret_unlogged(h, token, decoded, SECRET_HOST)


@pytest.mark.parametrize("status, restart, invalid_line", [
    (403, 1, True), (404, 0, False)])
def test_proxy_api_client_error_ends_the_run(peer, harness, status, restart,
                                             invalid_line):
    token = secret_token()
    peer.serve_provisioning(token)
    peer.script_http(ENDPOINT_ROUTE, [Response(status, "refused\n")],
                     default=endpoint_answer())
    h = fetching_client(harness, peer)
    h.wait_line(rf"Got HTTP {status} response from proxy api websocket "
                r"endpoint")
    assert h.wait_line(FORCE_EXIT_RE).group(1) == str(restart)
    assert_no_more(peer, lambda: len(peer.requests), 2)
    assert upgrades(peer) == []
    assert h.stop() == (1, restart)
    assert_logged(h, r"Access token is invalid\.", invalid_line)
    h.close()
    assert_secret_unlogged(h, token)


def test_server_error_and_websocket_close_rerun_with_the_same_token(
        peer, harness):
    """A 500 is retried after the first delay; the re-run after the
    WebSocket closes waits the second, on the same count, and presents the
    same token without fetching a new one."""
    token = secret_token()
    peer.serve_provisioning(token)
    peer.script_http(ENDPOINT_ROUTE, [Response(500, "oops\n")],
                     default=endpoint_answer())
    h = fetching_client(harness, peer)
    session = peer.wait_session()
    session.hello()
    session.close()
    peer.wait_session(timeout=15)

    first, second, third = wait_requests(peer, ENDPOINT_ROUTE, 3)
    assert_gap(first, second, 1.0)
    upgrade = upgrades(peer)[0]
    assert second.time < upgrade.time < third.time
    assert third.time - upgrade.time >= 2.0
    assert first.get("Authorization") == token
    assert third.get("Authorization") == first.get("Authorization")
    assert len(routed(peer, TOKEN_ROUTE)) == 1
    assert h.count(r"Got HTTP 500 response from proxy api websocket "
                   r"endpoint") == 1
    h.close()
    assert_secret_unlogged(h, token)


@pytest.mark.parametrize("body, error", [
    ("<html>busy</html>", r"Unable to parse JSON response: <html>busy</html>$"),
    (json.dumps({"path": WS_PATH}), r"Unable to find domain in JSON response"),
    (json.dumps({"domain": 7, "path": WS_PATH}),
     r"Unable to find domain in JSON response"),
    (json.dumps({"domain": "localhost"}),
     r"Unable to find path in JSON response: \{\"domain\": \"localhost\"\}$"),
], ids=["not-json", "no-domain", "domain-number", "no-path"])
def test_unusable_endpoint_answer_is_retried(peer, harness, body, error):
    token = secret_token()
    peer.script_http(ENDPOINT_ROUTE, [Response(200, body)],
                     default=endpoint_answer())
    h = token_client(harness, peer, token)
    h.wait_line(error)
    session = peer.wait_session()
    first, second = routed(peer, ENDPOINT_ROUTE)
    assert_gap(first, second, 1.0)
    assert session.request.time > second.time
    assert len(upgrades(peer)) == 1
    # The log's writer may still hold the line when the upgrade is seen.
    h.wait_line(r"Successfully received ws endpoint")
    h.close()
    assert h.count(r"Successfully received ws endpoint") == 1
    assert_secret_unlogged(h, token)


def test_long_domain_is_cut_to_255_characters(peer, harness):
    # One label longer than DNS allows: the name fails to resolve locally,
    # no query leaves the machine.
    domain = "a" * 255 + "b" * 45
    token = secret_token()
    peer.script_http(ENDPOINT_ROUTE, [endpoint_answer(domain)])
    h = token_client(harness, peer, token)
    assert h.wait_line(r"proxy_ws_host: (\S*)$").group(1) == "a" * 255
    match = h.wait_line(r"Trying to connect to ([^:]*):(\d+)(\S*)$")
    assert match.group(1) == "a" * 255
    assert match.group(2) == str(peer.port)
    assert match.group(3) == WS_PATH
    h.close()
    assert h.find("b" * 8) == []
    assert_secret_unlogged(h, token)


def test_hang_up_is_retried_not_taken_for_the_previous_answer(peer, harness):
    """After a good endpoint answer and a WebSocket close, a proxy-API
    connection that ends before its answer is retried: the earlier answer's
    endpoint is not used again."""
    token = secret_token()
    peer.script_http(ENDPOINT_ROUTE, [
        endpoint_answer(path="/ws-one"),
        Response(drop=True),
        endpoint_answer(path="/ws-two")])
    h = token_client(harness, peer, token)
    session = peer.wait_session()
    session.hello()
    session.close()
    second_session = peer.wait_session(timeout=20)

    first, dropped, third = routed(peer, ENDPOINT_ROUTE)
    assert [r.path for r in upgrades(peer)] == ["/ws-one", "/ws-two"]
    assert second_session.request.path == "/ws-two"
    assert second_session.request.time > third.time
    # The re-run after the close took the first delay of the shared count,
    # so the hang-up's retry waits the second.
    assert third.time - dropped.time >= 2.0
    assert h.wait_count(r"Successfully received ws endpoint", 2) == 2
    assert h.count(r"Unable to") == 0
    h.close()
    assert_secret_unlogged(h, token)


def long_token(size):
    """A token of `size` characters whose first 8,191 decode to a usable
    token (the rest is "A"s, zero bytes once decoded)."""
    head = make_token()
    obj = json.loads(decoded_text(head))
    obj["sig"] = SECRET_MARK
    # Grow a member until the JSON text is a multiple of 3 bytes long and
    # as long as wanted, so its Base64 has no padding.
    target = min(size, 8188) // 4 * 3
    obj["pad"] = ""
    base = len(json.dumps(obj, separators=(",", ":")))
    obj["pad"] = "p" * (target - base)
    text = b64(json.dumps(obj, separators=(",", ":")))
    assert "=" not in text
    return text + "A" * (size - len(text))


@pytest.mark.parametrize("size", [8000, 9000])
def test_token_too_long_for_the_request_head_does_not_stall(peer, harness,
                                                            size):
    """The Authorization header cannot fit the library's 4,096-byte request
    head. The run must neither stop with nothing armed nor act on the
    previous run's endpoint answer: either it ends asking for a fresh start,
    or it keeps trying."""
    short = secret_token()
    token = long_token(size)
    assert len(token) == size
    peer.script_http(TOKEN_ROUTE, [Response.json({"access_token": short}),
                                   Response.json({"access_token": token})])
    serve_endpoint(peer)
    h = fetching_client(harness, peer)
    peer.wait_session()
    assert h.stop() == (1, 0)

    mark = h.mark()
    endpoint_seen = len(routed(peer, ENDPOINT_ROUTE))
    upgrades_seen = len(upgrades(peer))
    h.start()
    h.wait_line(r"Successfully received auth token", after=mark)
    h.wait_line(r"Requesting websocket endpoint", after=mark)
    # Either a fresh start is asked for or another attempt is made; a
    # stall fails this wait.
    h.wait_line(r"^HARNESS force_exit restart=1|Requesting websocket endpoint",
                timeout=QUIET + 5, after=h.last_index + 1)
    # No request head went out and no earlier answer was acted on.
    assert_no_more(peer, lambda: len(upgrades(peer)), upgrades_seen,
                   what="WebSocket upgrade")
    assert len(routed(peer, ENDPOINT_ROUTE)) == endpoint_seen
    h.close()
    assert_secret_unlogged(h, token)
    assert_secret_unlogged(h, short)
