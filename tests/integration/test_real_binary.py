"""The agent programs as built, unmodified, each in a private network and
mount namespace: the camera agent takes its identity from the host name,
trusts only the system CA bundle, serves its two fixed forwards and runs its
restart loop until a stop signal; the command-line agent does the same with
the forwards and settings it is given.

What a program sees as /etc/hostname, /etc/hosts, the system CA bundle and
/dev/log belongs to the test (see netns.py); the cloud peer listens on port
443 and the camera's services on 80 and 554 inside the namespace.
"""

import hashlib
import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import threading

import pytest

import netns
from cloud_peer import CloudPeer, Response, make_token
from pki import make_server_cert
from services import EchoServer, pattern
from test_cipher_order import cpu_has_aes

BUILD_DIR = os.environ.get(
    "PONTRA_BUILD_DIR",
    os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                 "build"))
WAIT = 20.0          # bound for anything that involves a retry or a cycle


def built_token_host():
    """The token-service host compiled into the programs."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            for line in f:
                match = re.match(r"QEL_API_HOST:\w+=(.*)$", line.rstrip("\n"))
                if match:
                    return match.group(1)
    except FileNotFoundError:
        pass
    return "token.pontra.cloud"


TOKEN_HOST = built_token_host()
API_HOST = "proxy-api.pontra.test"       # the token's "pontra"
WS_DOMAIN = "tunnel.pontra.test"         # the proxy API's "domain"
CLI_TOKEN_HOST = "provisioning.cli.test"  # given to the CLI by QEL_API_HOST
HOSTS = (TOKEN_HOST, API_HOST, WS_DOMAIN, CLI_TOKEN_HOST)
WS_PATH = "/device-ws"
TOKEN = make_token(pontra=API_HOST, camid=41, cmngrid=7)

CAMERA_HELLO = (
    '{"websocket_buffer_size":4096,"agent_version":"0.1.2","forwards":['
    '{"name":"axisHTTP","protocol":"http","host":"127.0.0.1","port":80},'
    '{"name":"axisRTSP","protocol":"tcp","host":"127.0.0.1","port":554}]}')

CAMERA_HOSTNAME = "axis-accc8e0a1b2c\n"
CAMERA_SERIAL = "ACCC8E0A1B2C"
CAMERA_MAC = "AC:CC:8E:0A:1B:2C"


def cycle_lines(serial, mac):
    return ["Setting parameters.", "Starting Pontra Client.",
            f"Serial Number: {serial}", f"MAC Address: {mac}"]


def program(name):
    path = os.path.join(BUILD_DIR, name)
    if not os.access(path, os.X_OK):
        message = f"{path} not built (set PONTRA_BUILD_DIR)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return path


def sha(data):
    return hashlib.sha256(data).hexdigest()


def mac_text(serial):
    return ":".join(serial[i:i + 2] for i in range(0, len(serial), 2))


# --- fixtures and helpers -------------------------------------------------

@pytest.fixture(scope="module")
def device_cert(pki):
    """A certificate of the test CA for every host name the agents use."""
    return make_server_cert(pki, HOSTS)


@pytest.fixture
def sandbox(pki):
    reason = netns.available()
    if reason:
        pytest.skip(f"network namespaces unavailable: {reason}")
    box = netns.Sandbox(HOSTS, pki.ca_bundle)
    yield box
    box.close()


def start_peer(box, cert):
    """The cloud peer on port 443 of the sandbox; its scripting errors fail
    the test at cleanup."""
    peer = CloudPeer(cert.cert, cert.key, sock=box.listener(443)).start()

    def stop():
        peer.stop()
        assert not peer.errors, "cloud peer scripting failed:\n" + \
            "\n".join(peer.errors)
    box.add_cleanup(stop)
    return peer


def provision(peer, token_answers=(), endpoint_answers=()):
    """Token service and proxy API: the scripted answers first, then the
    token and the tunnel endpoint."""
    peer.script_http("/v1/token", list(token_answers),
                     default=Response.json({"access_token": TOKEN}))
    peer.script_http("/api/ws-endpoint", list(endpoint_answers),
                     default=Response.json({"domain": WS_DOMAIN,
                                            "path": WS_PATH}))
    peer.ws_path = WS_PATH


class PageServer:
    """A real HTTP server on a socket of the sandbox, answering every GET
    with `body`."""

    def __init__(self, sock, body):
        self.body = body
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                self.wfile.write(outer.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(
            sock.getsockname(), Handler, bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        self.server.server_activate()
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
            daemon=True, name="page-server")
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def page_server(box, port, body):
    server = PageServer(box.listener(port), body)
    box.add_cleanup(server.stop)
    return server


def echo_server(box, port):
    server = EchoServer(listener=box.listener(port)).start()
    box.add_cleanup(server.stop)
    return server


def fetch_through_tunnel(session, client_id, forward, path):
    """An HTTP/1.0 GET carried by the tunnel; (status line, body)."""
    client = session.client(client_id)
    client.open(forward)
    client.send(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
    client.wait_closed(timeout=WAIT)     # HTTP/1.0: the server closes
    head, _, body = client.data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def echo_through_tunnel(session, client_id, forward, size, seed, timeout=WAIT):
    client = session.client(client_id)
    client.open(forward)
    payload = pattern(size, seed)
    client.send(payload)
    got = client.wait_bytes(size, timeout=timeout)
    client.close()
    return sha(got) == sha(payload)


def stop_with_sigterm(agent):
    """SIGTERM, then the exit status."""
    agent.signal(signal.SIGTERM)
    return agent.wait_exit(timeout=WAIT)


def token_requests(peer):
    return [r for r in peer.requests if r.route == "/v1/token"]


def endpoint_requests(peer):
    return [r for r in peer.requests if r.route == "/api/ws-endpoint"]


def assert_secret_kept(box, agent):
    for where, text in (("stdout", agent.stdout), ("stderr", agent.stderr),
                        ("syslog", "\n".join(box.syslog.texts()))):
        assert TOKEN not in text, f"the access token reached {where}"


# --- the camera agent -----------------------------------------------------

def test_camera_agent_serves_both_camera_forwards_until_sigterm(
        sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    page = page_server(sandbox, 80, pattern(300_000, seed=7))
    rtsp = echo_server(sandbox, 554)

    agent = sandbox.start(program("pontra-agent"))

    token_request = peer.wait_request("/v1/token", timeout=WAIT)
    assert token_request.path == f"/v1/token?serial_id={CAMERA_SERIAL}"
    assert token_request.get_all("Authorization") == [CAMERA_MAC]
    assert token_request.sni == TOKEN_HOST
    endpoint_request = peer.wait_request("/api/ws-endpoint", timeout=WAIT)
    assert endpoint_request.sni == API_HOST
    assert endpoint_request.get("Authorization") == TOKEN

    session = peer.wait_session(timeout=WAIT)
    assert session.request.sni == WS_DOMAIN
    assert session.request.path == WS_PATH
    assert session.request.get("Authorization") == TOKEN
    assert session.subprotocol == "ra-proxy"
    first = session.wait_message()
    assert (first.kind, first.data) == ("text", CAMERA_HELLO.encode())

    status, body = fetch_through_tunnel(session, 1, 0, "/snapshot.jpg")
    assert status == "HTTP/1.0 200 OK"
    assert sha(body) == sha(page.body)
    assert page.paths == ["/snapshot.jpg"]
    assert echo_through_tunnel(session, 2, 1, 256 * 1024, seed=8)
    assert len(rtsp.wait_connections(1)) == 1

    lines = sandbox.syslog.lines()
    assert {(l.ident, l.pid, l.priority) for l in lines} == \
        {("pontra-agent", agent.pid, 14)}       # LOG_USER | LOG_INFO
    assert [l.text for l in lines] == \
        ["Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC)]

    code = stop_with_sigterm(agent)
    assert code == 0, agent.describe()
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC),
        "Stopped Pontra Client.", "End Application"]
    assert agent.stdout.count("SIGTERM received") == 1
    session.wait_closed(timeout=WAIT)
    assert len(token_requests(peer)) == 1
    assert_secret_kept(sandbox, agent)


RESTARTS = [
    pytest.param([Response(401, "unknown device\n")], [], id="token-401"),
    pytest.param([], [Response(403, "token revoked\n")], id="endpoint-403"),
]


@pytest.mark.parametrize("token_answers, endpoint_answers", RESTARTS)
def test_rejected_provisioning_runs_a_fresh_cycle(
        sandbox, device_cert, token_answers, endpoint_answers):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, token_answers, endpoint_answers)

    agent = sandbox.start(program("pontra-agent"))
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][0]["name"] == "axisHTTP"

    # The second cycle fetched a token again even when the first had one.
    tokens = token_requests(peer)
    expected = [401, 200] if token_answers else [200, 200]
    assert [r.status for r in tokens] == expected
    assert {r.path for r in tokens} == {f"/v1/token?serial_id={CAMERA_SERIAL}"}
    expected = [403, 200] if endpoint_answers else [200]
    assert [r.status for r in endpoint_requests(peer)] == expected
    cycle = cycle_lines(CAMERA_SERIAL, CAMERA_MAC)
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle,
        "Stopped Pontra Client.", "Rebooting Pontra Client...", *cycle]

    code = stop_with_sigterm(agent)
    assert code == 0, agent.describe()
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle,
        "Stopped Pontra Client.", "Rebooting Pontra Client...", *cycle,
        "Stopped Pontra Client.", "End Application"]
    assert agent.stdout.count("SIGTERM received") == 1


def test_run_ended_without_restart_ends_the_agent(sandbox, device_cert):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer, endpoint_answers=[Response(404, "no such device\n")])

    agent = sandbox.start(program("pontra-agent"))
    code = agent.wait_exit(timeout=WAIT)
    assert code == 0, agent.describe()
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC),
        "Stopped Pontra Client.", "End Application"]
    assert [r.status for r in token_requests(peer)] == [200]
    assert [r.status for r in endpoint_requests(peer)] == [404]
    assert peer.sessions == []
    assert "SIGTERM received" not in agent.stdout


# --- a cloud that sheds load or keeps refusing -------------------------------

# Provisioning requests of one run or of consecutive runs follow each other
# by the wait the agent chose plus a connection and a TLS handshake.
SLACK = 0.6
REFUSED_AGAIN = "provisioning refused again; next attempt in"


def gaps(requests):
    return [b.time - a.time for a, b in zip(requests, requests[1:])]


def assert_refusal_gaps(measured, nominal):
    """Each fresh start after the n-th refusal in a row comes the nominal
    wait after the refused one, less up to 20 % of jitter."""
    for gap, wait in zip(measured, nominal):
        assert wait * 0.8 - 0.1 <= gap <= wait + SLACK, \
            f"gaps {[round(g, 2) for g in measured]}, nominal {nominal}"


def wait_occurrences(agent, text, n, timeout):
    """The output once it holds `text` n times; the n-th match."""
    return agent.wait_output(r"(?s)(?:.*?" + re.escape(text) + r" (\d+) s){%d}" % n,
                             timeout=timeout)


def keep_reading_syslog(box):
    """Reads the sandbox's system log as it comes: its socket queues only ten
    lines, and a program with more to say would wait for the reader."""
    done = threading.Event()

    def run():
        while not done.wait(0.05):
            box.syslog.lines()
    reader = threading.Thread(target=run, daemon=True, name="syslog-reader")
    reader.start()

    def stop():
        done.set()
        reader.join(5)
    box.add_cleanup(stop)


@pytest.fixture
def second_sandbox(pki):
    """A sandbox beside `sandbox`, for a scenario that runs at the same time."""
    reason = netns.available()
    if reason:
        pytest.skip(f"network namespaces unavailable: {reason}")
    box = netns.Sandbox(HOSTS, pki.ca_bundle)
    yield box
    box.close()


def test_busy_token_service_and_proxy_api_are_asked_again_when_they_say(
        sandbox, device_cert):
    """429 with Retry-After: 5 is no refusal: the same run asks again five
    seconds later, first the token service and then the proxy API."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    busy = Response(429, "slow down\n", headers=[("Retry-After", "5")])
    provision(peer, [busy], [busy])

    agent = sandbox.start(program("pontra-agent"))
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][0]["name"] == "axisHTTP"

    for requests in (token_requests(peer), endpoint_requests(peer)):
        assert [r.status for r in requests] == [429, 200]
        (gap,) = gaps(requests)
        assert 5.0 <= gap <= 5.0 + SLACK, gap
    assert endpoint_requests(peer)[0].time > token_requests(peer)[1].time
    assert agent.stdout.count("The answer asks for a later retry: next attempt in 5 s") == 2
    # Each service's refusal is said once, with the wait it asked for.
    for service in ("token service", "proxy API"):
        assert re.search(rf"\bwarning\s+Attempt failed: {service} \S+:443, HTTP status: 429 Too Many Requests; "
                         r"next attempt in 5 s$", agent.stdout, re.M), agent.describe()
    # One run: no fresh start.
    cycle = cycle_lines(CAMERA_SERIAL, CAMERA_MAC)
    assert sandbox.syslog.texts() == ["Start Application", *cycle]
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert REFUSED_AGAIN not in agent.stdout


def test_refusals_in_a_row_space_out_fresh_starts(sandbox, second_sandbox,
                                                  device_cert):
    """Two agents side by side. The first is refused four times: its fresh
    starts come about 1, 2, 4 and 8 s apart, then its tunnel comes up, and a
    later refusal is followed within a second again. The second is refused
    without end and stopped with SIGTERM while it waits out its fourth
    refusal: it ends at once."""
    boxes = {"seq": sandbox, "stop": second_sandbox}
    peers, agents = {}, {}
    for name, box in boxes.items():
        box.set_hostname(CAMERA_HOSTNAME)
        keep_reading_syslog(box)
        peers[name] = start_peer(box, device_cert)
        refusals = 4 if name == "seq" else 20
        provision(peers[name], [Response(401, "unknown device\n")] * refusals)
        agents[name] = box.start(program("pontra-agent"))
    cycle = cycle_lines(CAMERA_SERIAL, CAMERA_MAC)

    # SIGTERM during the wait after the fourth refusal (8 s from that run's
    # start, about 7 s of them still to come).
    agent, peer = agents["stop"], peers["stop"]
    left = wait_occurrences(agent, REFUSED_AGAIN, 3, timeout=WAIT)
    assert 5 <= int(left.group(1)) <= 7, agent.describe()
    assert [r.status for r in token_requests(peer)] == [401] * 4
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit(timeout=1.0) == 0, agent.describe()
    assert len(token_requests(peer)) == 4
    assert agent.stdout.count("SIGTERM received") == 1
    assert second_sandbox.syslog.texts() == [
        "Start Application",
        *(cycle + ["Stopped Pontra Client.", "Rebooting Pontra Client..."]) * 4,
        "End Application"]

    # The sequence 1, 2, 4, 8, then the tunnel.
    agent, peer = agents["seq"], peers["seq"]
    session = peer.wait_session(timeout=WAIT + 10)
    tokens = token_requests(peer)
    assert [r.status for r in tokens] == [401] * 4 + [200]
    assert_refusal_gaps(gaps(tokens), [1, 2, 4, 8])
    assert agent.stdout.count(REFUSED_AGAIN) == 3

    # Once a tunnel has come up, a refusal counts as the first again: the
    # WebSocket closes, the proxy API refuses the token, and the next token
    # request follows within about a second (not the 16 s a fifth refusal
    # in a row would wait).
    peer.script_http("/api/ws-endpoint", [Response(403, "token revoked\n")],
                     default=Response.json({"domain": WS_DOMAIN,
                                            "path": WS_PATH}))
    session.hello()
    session.close()
    peer.wait_session(timeout=WAIT)
    refused = [r for r in endpoint_requests(peer) if r.status == 403]
    assert len(refused) == 1
    (after,) = token_requests(peer)[5:]
    assert 0 < after.time - refused[0].time <= 1.0 + SLACK
    assert agent.stdout.count(REFUSED_AGAIN) == 3
    assert stop_with_sigterm(agent) == 0, agent.describe()
    texts = sandbox.syslog.texts()
    assert texts.count("Starting Pontra Client.") == 6
    assert texts.count("Rebooting Pontra Client...") == 5


# --- identity from the host name -------------------------------------------

ACCEPTED_HOSTNAMES = [
    pytest.param("door-cam-2-accc8e0a1b2c\nlater-line-ffffffffffff\n",
                 CAMERA_SERIAL, id="last-hyphen-of-first-line"),
    pytest.param("cam-abc", "ABC", id="odd-length-no-newline"),
    pytest.param("axis-" + "b" * 85 + "\n", "B" * 85, id="85-characters"),
]


@pytest.mark.parametrize("hostname, serial", ACCEPTED_HOSTNAMES)
def test_identity_from_host_name(sandbox, device_cert, hostname, serial):
    sandbox.set_hostname(hostname)
    peer = start_peer(sandbox, device_cert)
    provision(peer)

    agent = sandbox.start(program("pontra-agent"))
    request = peer.wait_request("/v1/token", timeout=WAIT)
    mac = mac_text(serial)
    assert request.path == f"/v1/token?serial_id={serial}"
    assert request.get_all("Authorization") == [mac]
    assert len(mac) <= 127
    peer.wait_session(timeout=WAIT)
    code = stop_with_sigterm(agent)
    assert code == 0, agent.describe()
    assert sandbox.syslog.texts()[1:5] == cycle_lines(serial, mac)


REFUSED_HOSTNAMES = [
    pytest.param("axisaccc8e0a1b2c\n", "Hyphen not found in hostname.",
                 id="no-hyphen"),
    pytest.param("", "Hyphen not found in hostname.", id="empty-file"),
    pytest.param("axis\nx-accc8e0a1b2c\n", "Hyphen not found in hostname.",
                 id="hyphen-only-on-second-line"),
    pytest.param("axis-" + "c" * 86 + "\n",
                 "Serial number in hostname is too long: 86 characters,"
                 " at most 85", id="86-characters"),
]


@pytest.mark.parametrize("hostname, message", REFUSED_HOSTNAMES)
def test_unusable_host_name_stops_the_agent_before_any_request(
        sandbox, device_cert, hostname, message):
    sandbox.set_hostname(hostname)
    peer = start_peer(sandbox, device_cert)
    provision(peer)

    agent = sandbox.start(program("pontra-agent"))
    code = agent.wait_exit(timeout=WAIT)
    assert code == 255, agent.describe()
    assert agent.stderr == "Failed to set parameters.\n"
    assert re.search(r"\berror\s+" + re.escape(message) + "$", agent.stdout,
                     re.M), agent.describe()
    assert sandbox.syslog.texts() == ["Start Application"]
    assert peer.connections == 0


# --- trust ----------------------------------------------------------------

def openssl_verifies(cert, *trust_args):
    proc = subprocess.run(["openssl", "verify", *trust_args, cert],
                          capture_output=True, text=True, timeout=30)
    return proc.returncode == 0


def ca_directory(path, ca_cert):
    """An OpenSSL CA directory holding ca_cert under its hashed name."""
    os.makedirs(path)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                             ca_cert], capture_output=True, text=True,
                            check=True, timeout=30).stdout.strip()
    with open(ca_cert) as src, open(os.path.join(path, f"{digest}.0"),
                                    "w") as dst:
        dst.write(src.read())


TRUST_CASES = [
    pytest.param(("elsewhere.test",), False, False,
                 id="certificate-for-another-host"),
    pytest.param(HOSTS, True, False, id="unknown-ca"),
    pytest.param(HOSTS, True, True, id="ca-beside-the-start-directory"),
]


@pytest.mark.parametrize("names, other_ca, beside_start", TRUST_CASES)
def test_untrusted_certificate_gets_no_request(
        sandbox, pki, names, other_ca, beside_start):
    cert = make_server_cert(pki, names, other_ca=other_ca)
    issuer = os.path.join(pki.dir, "other-ca" if other_ca else "ca",
                          "ca.pem")
    # The certificate itself is sound: only the name, or who trusts its
    # issuer, is wrong.
    assert openssl_verifies(cert.cert, "-CAfile", issuer)
    cwd = None
    if beside_start:
        # The TLS library also loads a CA directory at "../share" from the
        # working directory; the agent must not trust what lies there.
        start = os.path.join(sandbox.dir, "start")
        ca_directory(os.path.join(start, "share"), issuer)
        cwd = os.path.join(start, "work")
        os.makedirs(cwd)
        assert openssl_verifies(cert.cert, "-CApath",
                                os.path.join(start, "share"))
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, cert)
    provision(peer)

    agent = sandbox.start(program("pontra-agent"), cwd=cwd)
    # A second connection means the first was given up: had the certificate
    # been accepted, its token request would have been recorded first.
    peer.wait_for(lambda: peer.connections >= 2, timeout=WAIT,
                  what="a second connection attempt")
    assert peer.requests == []
    assert agent.running()
    code = stop_with_sigterm(agent)
    assert code == 0, agent.describe()
    assert peer.requests == []


# --- the command-line agent -----------------------------------------------

CLI_IDENTITIES = [
    pytest.param(CAMERA_HOSTNAME, [], {}, CAMERA_SERIAL, CAMERA_MAC,
                 id="from-host-name"),
    pytest.param("camera\n", ["--serial", "lab-unit-7"],
                 {"QEL_API_PASSWORD": "aa:bb:cc:dd:ee:ff"},
                 "LAB-UNIT-7", "AA:BB:CC:DD:EE:FF",
                 id="serial-option-and-password"),
    pytest.param(CAMERA_HOSTNAME, [], {"DEVICE_SERIAL": "00408c1a2b3c"},
                 "00408C1A2B3C", "00:40:8C:1A:2B:3C",
                 id="mac-from-given-serial"),
]


@pytest.mark.parametrize("hostname, args, env, serial, mac", CLI_IDENTITIES)
def test_cli_agent_carries_a_request_to_its_forward(
        sandbox, device_cert, hostname, args, env, serial, mac):
    sandbox.set_hostname(hostname)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    page = page_server(sandbox, 8080, pattern(50_000, seed=11))

    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", "web:http:127.0.0.1:8080", *args],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST, **env})
    request = peer.wait_request("/v1/token", timeout=WAIT)
    assert request.sni == CLI_TOKEN_HOST
    assert request.path == f"/v1/token?serial_id={serial}"
    assert request.get_all("Authorization") == [mac]

    session = peer.wait_session(timeout=WAIT)
    assert json.loads(session.wait_message().data) == {
        "websocket_buffer_size": 4096, "agent_version": "0.1.2",
        "forwards": [{"name": "web", "protocol": "http",
                      "host": "127.0.0.1", "port": 8080}]}
    status, body = fetch_through_tunnel(session, 5, 0, "/index.html")
    assert status == "HTTP/1.0 200 OK"
    assert sha(body) == sha(page.body)

    code = stop_with_sigterm(agent)
    assert code == 0, agent.describe()
    lines = sandbox.syslog.lines()
    assert {l.ident for l in lines} == {"pontra-agent-cli"}
    # A password the user gave is a secret of theirs, never logged.
    shown = "(given in QEL_API_PASSWORD, not shown)" if "QEL_API_PASSWORD" in env else mac
    assert [l.text for l in lines] == [
        "Start Application", *cycle_lines(serial, shown),
        "Stopped Pontra Client.", "End Application"]
    assert_secret_kept(sandbox, agent)


FORMAT_HINT = "-f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n"
BAD_OPTIONS = [
    pytest.param(["-f", "bad"], "forward argument format1: " + FORMAT_HINT,
                 id="forward-without-fields"),
    pytest.param([], "Need at least one forward specified. Format: "
                 + FORMAT_HINT, id="no-forward"),
    pytest.param(["--debug"], "Need at least one forward specified. Format: "
                 + FORMAT_HINT, id="options-but-no-forward"),
    pytest.param(["-f", "web:ftp:127.0.0.1:80"],
                 "forward proto must be one of: http, https, tcp\n",
                 id="unknown-protocol"),
    pytest.param(["-f", "web:http:127.0.0.1:65536"],
                 "forward port is invalid\n", id="port-wraps-to-zero"),
    pytest.param(["-f", "web:http:127.0.0.1:80", "--token"],
                 "auth token format: -t token (e.g. -t BASE64_ENCODED_TOKEN)\n",
                 id="token-without-value"),
    pytest.param(["-f", "a:tcp:127.0.0.1:1", "-f", "a:tcp:127.0.0.1:2"],
                 "forward item name must be unique\n", id="repeated-name"),
]


@pytest.mark.parametrize("args, message", BAD_OPTIONS)
def test_cli_agent_refuses_bad_options_and_starts_nothing(
        sandbox, device_cert, args, message):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)

    agent = sandbox.start(program("pontra-agent-cli"), args,
                          env={"QEL_API_HOST": CLI_TOKEN_HOST})
    code = agent.wait_exit(timeout=WAIT)
    assert code > 0, agent.describe()
    assert agent.stderr == message
    assert sandbox.syslog.texts() == []
    assert peer.connections == 0


def test_cli_help_lists_every_option_and_variable(sandbox):
    agent = sandbox.start(program("pontra-agent-cli"), ["-f", "bad", "--help"])
    assert agent.wait_exit(timeout=WAIT) == 0
    text = agent.stdout
    for word in ("-f, --forward", "-t, --token", "--serial", "--debug",
                 "--http", "--insecure", "--help", "--version", "QEL_API_HOST",
                 "QEL_API_PATH", "QEL_API_PASSWORD", "PROXY_API_PATH",
                 "AUTH_TOKEN", "DEVICE_SERIAL", "SPDLOG_LEVEL", "--proxy",
                 "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                 "/etc/hostname"):
        assert re.search(r"(^|\s)" + re.escape(word) + r"\b", text, re.M), \
            f"--help does not mention {word}:\n{text}"
    assert agent.stderr == ""
    assert sandbox.syslog.texts() == []


def test_cli_agent_handed_a_token_ends_when_it_is_rejected(sandbox, device_cert):
    """A token given on the command line is used as it is (no token request),
    PROXY_API_PATH and --debug take effect, and a 403 on the WebSocket
    upgrade ends the agent after one cycle instead of provisioning afresh."""
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    peer.script_http("/custom/endpoint", [], default=Response.json(
        {"domain": WS_DOMAIN, "path": WS_PATH}))
    peer.upgrade_policy = 403

    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", "web:http:127.0.0.1:8080", "--debug", "-t", TOKEN],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST,
                               "PROXY_API_PATH": "/custom/endpoint"})
    code = agent.wait_exit(timeout=WAIT)
    assert code == 0, agent.describe()
    assert token_requests(peer) == []
    (request,) = [r for r in peer.requests if r.route == "/custom/endpoint"]
    assert request.get_all("Authorization") == [TOKEN]
    (upgrade,) = [r for r in peer.requests if r.is_upgrade]
    assert upgrade.status == 403
    assert "--debug argument: adding more log verbosity" in agent.stdout
    assert re.search(r"\]  debug  proxy_ws_host: " + re.escape(WS_DOMAIN), agent.stdout)
    assert "Access token is invalid." in agent.stdout
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC),
        "Stopped Pontra Client.", "End Application"]
    assert_secret_kept(sandbox, agent)


# The event loop's context, as the library allocates it on this machine.
CONTEXT_ALLOCATION = 6544


@pytest.mark.skipif(bool(os.environ.get("PONTRA_SANITIZE") or os.environ.get("PONTRA_HARNESS_WRAPPER")),
                    reason="allocation failures are injected into the native, unsanitized build only")
def test_cli_agent_whose_event_loop_cannot_be_made_tries_again(sandbox, device_cert):
    """A run that cannot create its event loop ends with an error line and
    the restart loop starts the next one a second later, even with a token
    handed in (which a rejection would not retry): the tunnel comes up."""
    shim = os.path.join(BUILD_DIR, "tests", "fail_alloc.so")
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    page = page_server(sandbox, 8080, pattern(20_000, seed=12))
    agent = sandbox.start(program("pontra-agent-cli"),
                          ["-f", "web:http:127.0.0.1:8080", "-t", TOKEN],
                          env={"QEL_API_HOST": CLI_TOKEN_HOST, "LD_PRELOAD": shim,
                               "PONTRA_FAIL_ALLOC": str(CONTEXT_ALLOCATION),
                               "PONTRA_FAIL_ALLOC_IN": "pontra-agent-cli"})
    session = peer.wait_session(timeout=WAIT)
    status, body = fetch_through_tunnel(session, 5, 0, "/index.html")
    assert status == "HTTP/1.0 200 OK" and sha(body) == sha(page.body)
    # Read what the two cycles logged: the socket queues only a few lines.
    sandbox.syslog.texts()
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert f"fail_alloc: failed realloc({CONTEXT_ALLOCATION})" in agent.stderr \
        or f"fail_alloc: failed malloc({CONTEXT_ALLOCATION})" in agent.stderr, agent.describe()
    assert agent.stdout.count("start: unable to create the event loop's context") == 1
    cycle = cycle_lines(CAMERA_SERIAL, CAMERA_MAC)
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle, "Stopped Pontra Client.", "Rebooting Pontra Client...",
        *cycle, "Stopped Pontra Client.", "End Application"]


# --- the cipher order setting ------------------------------------------------

# (PONTRA_CIPHER_ORDER, the TLS 1.3 suite a peer taking the client's order
# picks); None: by this CPU.
ENVIRONMENT_ORDERS = [
    pytest.param("chacha20", "TLS_CHACHA20_POLY1305_SHA256", id="chacha20"),
    pytest.param("aes", "TLS_AES_128_GCM_SHA256", id="aes"),
    pytest.param("", None, id="auto"),
]


@pytest.mark.parametrize("setting, suite", ENVIRONMENT_ORDERS)
@pytest.mark.parametrize("name", ["pontra-agent", "pontra-agent-cli"])
def test_cipher_order_from_the_environment_rules_all_three_connections(
        sandbox, device_cert, name, setting, suite):
    if suite is None:
        suite = "TLS_AES_128_GCM_SHA256" if cpu_has_aes() else "TLS_CHACHA20_POLY1305_SHA256"
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    env = {"PONTRA_CIPHER_ORDER": setting}
    args = []
    if name == "pontra-agent-cli":
        env["QEL_API_HOST"] = TOKEN_HOST
        args = ["-f", "cam:http:127.0.0.1:80"]
    agent = sandbox.start(program(name), args, env=env)
    session = peer.wait_session(timeout=WAIT)
    session.wait_message(timeout=WAIT)
    suites = [(r.route, r.tls_version, r.cipher) for r in peer.requests]
    assert suites == [(route, "TLSv1.3", suite)
                      for route in ("/v1/token", "/api/ws-endpoint", WS_PATH)]
    assert stop_with_sigterm(agent) == 0, agent.describe()


@pytest.mark.parametrize("name", ["pontra-agent", "pontra-agent-cli"])
def test_an_unknown_cipher_order_is_refused_at_start(sandbox, device_cert, name):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    args = ["-f", "cam:http:127.0.0.1:80"] if name == "pontra-agent-cli" else []
    agent = sandbox.start(program(name), args, env={"PONTRA_CIPHER_ORDER": "AES-first"})
    assert agent.wait_exit(timeout=WAIT) != 0
    assert "unusable PONTRA_CIPHER_ORDER: expected auto, chacha20 or aes" in agent.stderr
    assert peer.requests == []


# --- --version ----------------------------------------------------------------

def debian_upstream_version(package):
    """The upstream part of an installed Debian package's version."""
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True, check=True).stdout
    return re.match(r"(?:\d+:)?(\d+(?:\.\d+)*)", version).group(1)


def offered_ciphers(cpu_aes):
    """The two lines of cipher names a client of the system's OpenSSL
    offers, by OpenSSL's own command, reordered as the agent does:
    ChaCha20-Poly1305 first where the CPU has no AES instructions, then (or
    else first) the 128-bit AES-GCM suites with an ECDHE key exchange; the
    rest in OpenSSL's order."""
    names = subprocess.run(["openssl", "ciphers", "-s"], capture_output=True, text=True,
                           check=True).stdout.split()[0].split(":")

    def rank(name):
        if not (name.startswith("TLS_") or re.match(r"ECDHE-(ECDSA|RSA)-", name)):
            return 2
        if not cpu_aes and "CHACHA20" in name:
            return 0
        return 1 if ("AES_128_GCM" in name or "AES128-GCM" in name) else 2

    lines = []
    for suites in ([n for n in names if n.startswith("TLS_")],
                   [n for n in names if not n.startswith("TLS_")]):
        lines.append(" ".join(sorted(suites, key=rank)))
    return [f"  TLS 1.3: {lines[0]}", f"  TLS 1.2: {lines[1]}"]


def expected_version_report(name):
    cpu_aes = cpu_has_aes()
    first = "AES-128-GCM" if cpu_aes else "ChaCha20-Poly1305"
    return [
        f"{name} 0.1.2",
        f"libwebsockets {debian_upstream_version('libwebsockets-dev')}",
        ssl.OPENSSL_VERSION,
        f"spdlog {debian_upstream_version('libspdlog-dev')}",
        f"cJSON {debian_upstream_version('libcjson-dev')}",
        f"TLS cipher order (auto): {first} first, this CPU {'has' if cpu_aes else 'has no'}"
        " AES instructions",
        *offered_ciphers(cpu_aes),
    ]


# Settings that would stop or start a run do nothing here: --version reads
# none of them.
VERSION_CALLS = [
    pytest.param("pontra-agent", ["--version"], id="camera-agent"),
    pytest.param("pontra-agent", ["start", "--version", "--help"], id="camera-agent-among-others"),
    pytest.param("pontra-agent-cli", ["--version"], id="cli-agent-without-forward"),
    pytest.param("pontra-agent-cli", ["-f", "bad", "--version", "--help"], id="cli-agent-first-wins"),
]


@pytest.mark.parametrize("name, args", VERSION_CALLS)
def test_version_names_the_agent_its_libraries_and_cipher_order_and_starts_nothing(
        sandbox, device_cert, name, args):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = sandbox.start(program(name), args, env={
        "QEL_API_HOST": CLI_TOKEN_HOST, "AUTH_TOKEN": TOKEN,
        "PONTRA_CIPHER_ORDER": "not-a-setting", "https_proxy": "ftp://nowhere"})
    assert agent.wait_exit(timeout=WAIT) == 0, agent.describe()
    assert agent.stdout.splitlines() == expected_version_report(name)
    assert agent.stderr == ""
    assert sandbox.syslog.texts() == []
    assert peer.connections == 0
    assert_secret_kept(sandbox, agent)


@pytest.mark.parametrize("args", [["--help"], ["-v", "anything"]], ids=["help", "other-words"])
def test_camera_agent_passes_over_any_other_argument(sandbox, device_cert, args):
    sandbox.set_hostname(CAMERA_HOSTNAME)
    peer = start_peer(sandbox, device_cert)
    provision(peer)
    agent = sandbox.start(program("pontra-agent"), args)
    session = peer.wait_session(timeout=WAIT)
    assert session.hello()["forwards"][0]["name"] == "axisHTTP"
    assert stop_with_sigterm(agent) == 0, agent.describe()
    assert sandbox.syslog.texts() == [
        "Start Application", *cycle_lines(CAMERA_SERIAL, CAMERA_MAC),
        "Stopped Pontra Client.", "End Application"]
