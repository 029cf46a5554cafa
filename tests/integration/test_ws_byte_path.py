"""The tunnel WebSocket's own byte path, end to end: the connection over
plain TCP, the upgrade request as the server reads it, upgrade answers the
agent must refuse (served by a small TLS server of this file), control frames
from the cloud, and frames that break the framing rules."""

import base64
import hashlib
import re
import select
import socket
import ssl
import struct
import threading
import time

import pytest

from cloud_peer import (OP_BINARY, OP_CONT, OP_PING, CloudPeer, data_msg,
                        make_token, open_msg)
from services import TcpService, pattern

WS_PATH = "/device-ws"
ENDPOINT_ROUTE = "/api/ws-endpoint"
SUBPROTOCOL = "ra-proxy"
ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEBUG = {"SPDLOG_LEVEL": "debug"}
KIB = 1024
MIB = 1024 * 1024

ESTABLISHED_RE = r"_websocket_callback: established"
CLOSED_RE = r"_websocket_callback: closed"
FORCE_EXIT_RE = r"^HARNESS force_exit"


# --- helpers --------------------------------------------------------------

def sha(data):
    return hashlib.sha256(data).hexdigest()


def start_at_websocket(harness, port, token, host="localhost", forwards=(), ssl_flag=None):
    """A client that begins its run at the WebSocket on host:port. When that
    WebSocket ends, the client asks the proxy API (the token's host, the same
    port) for the endpoint again."""
    args = ["--port", port, "--ws-endpoint", host, WS_PATH, "--token", token]
    if ssl_flag is not None:
        args += ["--ssl", ssl_flag]
    for spec in forwards:
        args += ["--forward", spec]
    return harness(*args, env=DEBUG)


def data_requests(h, client_id):
    """How many data messages the agent handed to client_id's local
    connection, from its debug log."""
    return h.count(rf"Data forwarding request \(client_id={client_id}, len=\d+\)")


def data_lengths(h, client_id):
    """The length of each data message (or piece of one, with its 3-byte
    head) the agent handed to client_id's local connection, from its debug
    log."""
    pattern_ = re.compile(rf"Data forwarding request \(client_id={client_id}, len=(\d+)\)")
    return [int(m.group(1)) for line in h.lines for m in [pattern_.search(line.text)] if m]


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + ACCEPT_GUID).digest()).decode()


def decoded_key(value):
    """The bytes a Sec-WebSocket-Key stands for; strict Base64 only."""
    return base64.b64decode(value.encode(), validate=True)


@pytest.fixture
def plain_peer():
    """The cloud peer on plain TCP: no certificate, no TLS."""
    cloud = CloudPeer().start()
    yield cloud
    cloud.stop()
    assert not cloud.errors, "cloud peer scripting failed:\n" + "\n".join(cloud.errors)


@pytest.fixture
def narrow_peer(pki):
    """A cloud peer whose sockets have small receive buffers, so that the
    agent's sends back up soon after a session stops reading."""
    cloud = CloudPeer(pki.server_cert, pki.server_key, rcvbuf=64 * KIB).start()
    yield cloud
    cloud.stop()
    assert not cloud.errors, "cloud peer scripting failed:\n" + "\n".join(cloud.errors)


def wait_still(read_count, quiet, timeout=20.0, what="the transfer"):
    """Until read_count() has not changed for `quiet` seconds: every buffer
    on the way is full. Returns the count then."""
    deadline = time.monotonic() + timeout
    last, moved = read_count(), time.monotonic()
    while time.monotonic() - moved < quiet:
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} never stood still within {timeout}s")
        time.sleep(0.05)
        count = read_count()
        if count != last:
            last, moved = count, time.monotonic()
    return last


# --- 1. the whole path without TLS ------------------------------------------

# (size of each data message the cloud sends): one below the agent's
# announced buffer, and one larger than the agent's input buffer, which then
# arrives in pieces.
PLAIN_ECHO_CASES = [
    pytest.param(4000, id="4000-byte-messages"),
    pytest.param(80 * KIB, id="80KiB-messages"),
]


@pytest.mark.parametrize("chunk", PLAIN_ECHO_CASES)
def test_without_tls_hello_open_and_one_mib_echo_are_byte_exact(
        plain_peer, harness, services, chunk):
    echo = services.echo()
    token = make_token()
    h = start_at_websocket(harness, plain_peer.port, token, ssl_flag=0,
                           forwards=[f"echo:tcp:127.0.0.1:{echo.port}"])
    session = plain_peer.wait_session()
    # Without TLS the default port is 80: any other is named.
    assert session.request.get("Host") == f"localhost:{plain_peer.port}"
    assert session.hello() == {
        "websocket_buffer_size": 4096, "agent_version": "0.1.2",
        "forwards": [{"name": "echo", "protocol": "tcp", "host": "127.0.0.1",
                      "port": echo.port}]}

    payload = pattern(MIB, seed=chunk)
    client = session.client(3)
    client.open(0)
    client.send(payload, chunk=chunk)
    got = client.wait_bytes(len(payload), timeout=30)
    conn = echo.wait_connections(1)[0]
    echo.wait_for(lambda: conn.bytes_out >= len(payload), what="the echo's answer")
    # Cloud to service, service to cloud: the same bytes, once.
    assert conn.bytes_in == len(payload) and conn.digest_in == sha(payload)
    assert conn.digest_out == sha(payload)
    assert len(got) == len(payload) and sha(got) == sha(payload)
    assert session.protocol_error is None
    assert h.count(r"_websocket_callback: established") == 1


# --- 2. the upgrade request as the server reads it ---------------------------

# (endpoint host, the server name the TLS server must see): a name is sent
# for a host name, none for an address (the test certificate covers both).
SNI_CASES = [
    pytest.param("localhost", "localhost", id="host-name"),
    pytest.param("127.0.0.1", None, id="ip-address"),
]


@pytest.mark.parametrize("host, expected_sni", SNI_CASES)
def test_upgrade_request_names_host_token_and_subprotocol_with_a_fresh_key(
        pki, peer, harness, host, expected_sni):
    assert host in pki.names
    token = make_token()
    peer.serve_provisioning(token, ws_host=host)
    start_at_websocket(harness, peer.port, token, host=host)

    sessions = [peer.wait_session()]
    sessions[0].hello()
    sessions[0].drop()
    sessions.append(peer.wait_session(timeout=15))
    sessions[1].hello()

    keys = []
    for session in sessions:
        request = session.request
        assert (request.method, request.path, request.version) == ("GET", WS_PATH, "HTTP/1.1")
        assert request.get_all("Host") == [f"{host}:{peer.port}"]
        assert request.get_all("Origin") == [host]
        assert request.get_all("Authorization") == [token]
        assert request.get_all("Sec-WebSocket-Protocol") == [SUBPROTOCOL]
        assert request.get_all("Sec-WebSocket-Version") == ["13"]
        assert request.get("Upgrade").lower() == "websocket"
        assert "upgrade" in request.get("Connection").lower()
        (key,) = request.get_all("Sec-WebSocket-Key")
        assert len(decoded_key(key)) == 16
        keys.append(key)
        assert request.sni == expected_sni
    # The second connection went through the proxy API again: a new run of
    # the handshake, with a key of its own.
    assert len([r for r in peer.requests if r.route == ENDPOINT_ROUTE]) == 1
    assert keys[0] != keys[1]


# --- 3. upgrade answers the agent must refuse --------------------------------

class ScriptedConn:
    """What one connection to the scripted server carried."""

    def __init__(self, index):
        self.index = index
        self.head = b""
        self.method = self.path = None
        self.headers = []
        self.received = b""      # bytes after the request head
        self.answered_at = None
        self.ended_at = None     # the agent closed or reset the connection

    def get(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def is_upgrade(self):
        return (self.get("Upgrade") or "").lower() == "websocket"


class ScriptedTlsServer:
    """A TLS server on a loopback port for answers the cloud peer cannot
    give. Every upgrade request is answered with answer(key) and the
    connection is then read until the agent ends it; an endpoint request gets
    the endpoint of the same server. Each blocking step waits at most `step`
    seconds at a time, and the server ends itself after `lifetime`."""

    step = 0.1

    def __init__(self, pki, answer, lifetime=60.0):
        self.answer = answer
        self.conns = []
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._threads = []
        self._socks = []
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(pki.server_cert, pki.server_key)
        # The client's cipher order rules, as on most servers.
        self._ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE
        self._ctx.set_alpn_protocols(["http/1.1"])
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def start(self):
        self._spawn(self._accept_loop)
        return self

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True,
                                  name="scripted-tls")
        self._threads.append(thread)
        thread.start()

    def _alive(self):
        return not self._stopping.is_set() and time.monotonic() < self._deadline

    def _accept_loop(self):
        while self._alive():
            try:
                ready, _, _ = select.select([self.listener], [], [], self.step)
                if ready:
                    sock, _ = self.listener.accept()
            except OSError:
                return
            if not ready:
                continue
            with self._cond:
                conn = ScriptedConn(len(self.conns))
                self.conns.append(conn)
                self._socks.append(sock)
                self._cond.notify_all()
            self._spawn(self._serve, sock, conn)

    def _retrying(self, fn):
        """fn() again after each timeout while the server is alive."""
        while self._alive():
            try:
                return fn()
            except (socket.timeout, ssl.SSLWantReadError):
                continue
        raise OSError("scripted server stopped")

    def _serve(self, sock, conn):
        tls = sock
        try:
            sock.settimeout(self.step)
            tls = self._ctx.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False)
            with self._cond:
                self._socks.append(tls)
            self._retrying(tls.do_handshake)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 64 * KIB:
                piece = self._retrying(lambda: tls.recv(4096))
                if not piece:
                    return
                data += piece
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            with self._cond:
                conn.head = head
                conn.method, conn.path = lines[0].split(" ")[:2]
                conn.headers = [(name.strip(), value.strip()) for name, _, value
                                in (line.partition(":") for line in lines[1:])]
                conn.received = rest
                self._cond.notify_all()
            if not conn.is_upgrade:
                # The endpoint, and the end of the connection: the agent's
                # HTTP client waits for the server to close.
                body = ('{"domain":"localhost","path":"%s"}' % WS_PATH).encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                            % (len(body), body))
                return
            tls.sendall(self.answer(conn.get("Sec-WebSocket-Key") or ""))
            with self._cond:
                conn.answered_at = time.monotonic()
                self._cond.notify_all()
            while True:
                piece = self._retrying(lambda: tls.recv(65536))
                if not piece:
                    break
                with self._cond:
                    conn.received += piece
                    self._cond.notify_all()
        except OSError:
            pass        # a reset, an abrupt end of TLS, or the server's stop
        finally:
            tls.close()
            with self._cond:
                if conn.ended_at is None and self._alive():
                    conn.ended_at = time.monotonic()
                self._cond.notify_all()

    # The same deadline wait as the local services, under this server's lock.
    wait_for = TcpService.wait_for

    def wait_ended(self, index, timeout=10.0):
        return self.wait_for(lambda: len(self.conns) > index and self.conns[index].ended_at
                             and self.conns[index], timeout, f"end of connection {index}")

    def stop(self, timeout=5.0):
        self._stopping.set()
        with self._cond:
            socks = [self.listener] + self._socks
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass
            try:
                sock.close()
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout)


@pytest.fixture
def scripted_server(pki):
    """scripted_server(answer) starts a ScriptedTlsServer with the test
    certificate."""
    started = []

    def make(answer):
        server = ScriptedTlsServer(pki, answer).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


def answer_head(status="101 Switching Protocols", accept="", protocol=SUBPROTOCOL,
                extra=()):
    """An answer head; accept "" means the right value for the key (filled
    in by the caller), None leaves a header out."""
    lines = [f"HTTP/1.1 {status}"]
    if status.startswith("101"):
        lines += ["Upgrade: websocket", "Connection: Upgrade"]
    if accept is not None:
        lines.append(f"Sec-WebSocket-Accept: {accept}")
    if protocol is not None:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def right_101(key, **kwargs):
    return answer_head(accept=accept_for(key), **kwargs)


def masked_frame(opcode, payload, key=b"\x1f\x2e\x3d\x4c"):
    """A masked frame, as only a client may send."""
    assert len(payload) <= 125
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + body


def endless_head(key):
    """A 101 status line and 12 KiB of headers with no blank line after them."""
    filler = b"".join(b"X-Filler-%04d: %s\r\n" % (i, b"f" * 100) for i in range(120))
    return b"HTTP/1.1 101 Switching Protocols\r\n" + filler


def client_frames(data):
    """(opcode, payload) of each whole masked client frame in data."""
    frames = []
    pos = 0
    while len(data) - pos >= 2:
        opcode, len7 = data[pos] & 0x0F, data[pos + 1] & 0x7F
        assert data[pos + 1] & 0x80, "client frame without a mask"
        at = pos + 2
        if len7 == 126:
            (length,) = struct.unpack_from(">H", data, at)
            at += 2
        elif len7 == 127:
            (length,) = struct.unpack_from(">Q", data, at)
            at += 8
        else:
            length = len7
        if len(data) < at + 4 + length:
            break
        key = data[at:at + 4]
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[at + 4:at + 4 + length]))
        frames.append((opcode, payload))
        pos = at + 4 + length
    return frames


# A well-formed key that is not the agent's.
OTHER_KEY = "dGhlIHNhbXBsZSBub25jZQ=="

# (answer to the key, the agent's stated reason on stderr, whether the
# upgrade itself was sound): each answer is wrong in the one way its case
# names. A sound 101 followed at once by a masked frame does establish the
# WebSocket; the frame then ends it.
BAD_ANSWERS = [
    pytest.param(lambda key: answer_head(accept=accept_for(OTHER_KEY)),
                 r"upgrade answer with a wrong Sec-WebSocket-Accept", False, id="wrong-accept"),
    pytest.param(lambda key: answer_head(accept=None),
                 r"upgrade answer with a wrong Sec-WebSocket-Accept", False, id="no-accept"),
    pytest.param(lambda key: right_101(key, protocol="ra-proxy-2"),
                 r"upgrade answer without the ra-proxy subprotocol", False,
                 id="other-subprotocol"),
    pytest.param(lambda key: right_101(key, protocol=None),
                 r"upgrade answer without the ra-proxy subprotocol", False, id="no-subprotocol"),
    pytest.param(lambda key: answer_head("500 Internal Server Error", accept=None, protocol=None,
                                         extra=["Content-Length: 0"]),
                 r"upgrade refused", False, id="status-500"),
    pytest.param(endless_head, r"upgrade answer head too long", False, id="endless-head"),
    pytest.param(lambda key: pattern(300, seed=4),
                 r"malformed upgrade answer", False, id="garbage"),
    pytest.param(lambda key: right_101(key) + masked_frame(OP_BINARY, data_msg(1, b"masked")),
                 r"WebSocket protocol error: masked frame from the server", True,
                 id="101-then-masked-frame"),
]


@pytest.mark.parametrize("answer, reason, sound_upgrade", BAD_ANSWERS)
def test_bad_upgrade_answer_is_refused_and_the_agent_tries_again(
        harness, scripted_server, answer, reason, sound_upgrade):
    server = scripted_server(answer)
    token = make_token()
    h = start_at_websocket(harness, server.port, token)

    # The agent gives up on the answer well before its 20 s handshake timeout.
    first = server.wait_ended(0, timeout=8)
    assert first.is_upgrade and first.path == WS_PATH
    h.wait_line(r"warning _websocket_callback: " + reason)
    first_reason = h.last_index
    # Then it asks the proxy API for the endpoint again and opens a new
    # WebSocket there, with a key of its own.
    again = server.wait_ended(1, timeout=10)
    assert (again.method, again.path) == ("GET", ENDPOINT_ROUTE)
    assert again.get("Authorization") == token
    retry = server.wait_ended(2, timeout=10)
    assert retry.is_upgrade and retry.path == WS_PATH
    assert retry.get("Sec-WebSocket-Key") != first.get("Sec-WebSocket-Key")
    h.wait_line(r"warning _websocket_callback: " + reason, after=first_reason + 1)

    # The stop report comes after every line logged before it.
    h.stop()
    assert h.count(FORCE_EXIT_RE) == 0
    for conn in (first, retry):
        frames = client_frames(conn.received)
        if sound_upgrade:
            # The hello went out on the established WebSocket; the masked
            # frame was answered with a protocol-error close.
            assert [op for op, _ in frames] == [0x1, 0x8]
            assert frames[1][1][:2] == struct.pack(">H", 1002)
        else:
            # Nothing at all was sent on a refused upgrade.
            assert conn.received == b""
    assert h.count(ESTABLISHED_RE) == (2 if sound_upgrade else 0)
    assert h.count(CLOSED_RE) == (2 if sound_upgrade else 0)


# --- 4. control frames from the cloud ----------------------------------------

# Ping payloads: none, some text, and the longest a control frame may carry.
PING_PAYLOADS = [
    pytest.param(b"", id="empty"),
    pytest.param(b"cloud-ping-17", id="text"),
    pytest.param(pattern(125, seed=125), id="125-bytes"),
]


@pytest.mark.parametrize("payload", PING_PAYLOADS)
def test_ping_is_answered_by_a_pong_with_the_same_payload(peer, harness, services, payload):
    echo = services.echo()
    token = make_token()
    h = start_at_websocket(harness, peer.port, token,
                           forwards=[f"echo:tcp:127.0.0.1:{echo.port}"])
    session = peer.wait_session()
    session.hello()
    session.send_ping(payload)
    session.wait_for(lambda: session.pongs, what="the agent's pong")
    assert session.pongs == [payload]
    # The stream goes on as before.
    data = pattern(10 * KIB, seed=3)
    client = session.client(2)
    client.open(0)
    client.send(data)
    assert sha(client.wait_bytes(len(data))) == sha(data)
    assert not session.closed.is_set()
    assert h.count(CLOSED_RE) == 0


# Frame layouts of one data message: "data" is the next fragment of the
# message (the payload is split evenly over them), "ping" a ping with its own
# payload between them.
FRAGMENT_LAYOUTS = [
    pytest.param(["data", "ping", "data"], id="ping-between-two-fragments"),
    pytest.param(["data", "ping", "data", "ping", "data"], id="pings-between-three-fragments"),
    pytest.param(["data", "data", "ping", "data"], id="ping-before-the-last-fragment"),
]


@pytest.mark.parametrize("layout", FRAGMENT_LAYOUTS)
def test_ping_between_fragments_leaves_the_message_whole(peer, harness, services, layout):
    sink = services.sink()
    h = start_at_websocket(harness, peer.port, make_token(),
                           forwards=[f"sink:tcp:127.0.0.1:{sink.port}"])
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(5, 0))
    sink.wait_connections(1)

    message = data_msg(5, pattern(40 * KIB, seed=len(layout)))
    pieces = layout.count("data")
    cuts = [len(message) * i // pieces for i in range(pieces + 1)]
    frames, pings, sent = [], [], 0
    for kind in layout:
        if kind == "ping":
            pings.append(b"between-%d" % len(pings))
            frames.append((OP_PING, pings[-1], True))
        else:
            frames.append((OP_BINARY if sent == 0 else OP_CONT,
                           message[cuts[sent]:cuts[sent + 1]], sent == pieces - 1))
            sent += 1
    session.send_frames(frames)
    session.send_binary(data_msg(5, b"|end"))

    expected = message[3:] + b"|end"
    h.wait_line(r"Data forwarding request \(client_id=5, len=7\)")
    sink.wait_for(lambda: sink.conns[0].bytes_in >= len(expected), what="payload at the sink")
    assert sink.conns[0].bytes_in == len(expected)
    assert sink.conns[0].digest_in == sha(expected)
    # Handed on as it came, in pieces of at most one block each.
    lengths = data_lengths(h, 5)
    assert sum(n - 3 for n in lengths) == len(expected)
    assert max(lengths) <= 4096 + 3
    # A ping that comes before the previous one was answered may be answered
    # alone: the pongs echo pings in order, the last ping among them.
    session.wait_for(lambda: pings[-1] in session.pongs, what="a pong for the last ping")
    pongs = list(session.pongs)
    assert pongs[-1] == pings[-1]
    assert pongs == [p for p in pings if p in pongs] and len(set(pongs)) == len(pongs)
    assert not session.closed.is_set()


CLOSE_CODES = [
    pytest.param(1000, id="normal-closure"),
    pytest.param(1001, id="going-away"),
]


@pytest.mark.parametrize("code", CLOSE_CODES)
def test_close_from_the_cloud_is_answered_with_its_code_and_the_agent_reconnects(
        peer, harness, code):
    token = make_token()
    peer.serve_provisioning(token)
    h = start_at_websocket(harness, peer.port, token)
    session = peer.wait_session()
    session.hello()
    session.close(code)
    session.wait_closed()
    # The code comes from the agent's own close frame: without one the peer
    # would record 1006.
    assert session.close_code == code
    assert ("CLOSE", True, 2) in session.frames
    h.wait_line(CLOSED_RE)
    second = peer.wait_session(timeout=15)
    assert second.hello()["agent_version"] == "0.1.2"
    assert h.count(FORCE_EXIT_RE) == 0


def test_close_from_the_cloud_is_answered_while_the_agent_is_backed_up(
        narrow_peer, harness, services):
    size = 32 * MIB
    source = services.source(size, seed=9)
    token = make_token()
    narrow_peer.serve_provisioning(token)
    h = start_at_websocket(harness, narrow_peer.port, token,
                           forwards=[f"src:tcp:127.0.0.1:{source.port}"])
    session = narrow_peer.wait_session()
    session.hello()
    session.pause_reading()
    session.client(9).open(0)
    # The cloud does not read: the agent's writes back up, its queue fills,
    # and it stops reading the service.
    reads = wait_still(lambda: h.count(r"New data from client connection \(client_id=9,"),
                       quiet=1.0, what="the agent's reads of the service")
    assert 0 < reads and h.count(r"client 9 flow rx (blocked|waits for its turns)$") >= 1
    # The cloud closes and reads on, as a closing endpoint does: the agent
    # finishes the frame under way, answers, and only then hangs up.
    session.close(1000)
    session.resume_reading()
    h.wait_line(CLOSED_RE, timeout=15)
    session.wait_closed(timeout=15)
    # Less than the whole stream came: the agent was stopped mid-way.
    assert len(session.client(9).data) < size
    assert session.close_code == 1000


# --- 5. frames that break the framing rules ----------------------------------

# (first header byte, the agent's stated reason): a binary frame with one
# reserved bit set, and frames with a reserved data and a reserved control
# opcode. Each carries a well-formed data message for the open connection.
BAD_FRAMES = [
    pytest.param(0x80 | 0x40 | OP_BINARY, "reserved bit set", id="rsv1"),
    pytest.param(0x80 | 0x20 | OP_BINARY, "reserved bit set", id="rsv2"),
    pytest.param(0x80 | 0x10 | OP_BINARY, "reserved bit set", id="rsv3"),
    pytest.param(0x80 | 0x3, "unknown opcode", id="opcode-3"),
    pytest.param(0x80 | 0xB, "unknown opcode", id="opcode-11"),
]


@pytest.mark.parametrize("first_byte, reason", BAD_FRAMES)
def test_frame_breaking_the_rules_ends_the_connection_and_reaches_no_service(
        peer, harness, services, first_byte, reason):
    sink = services.sink()
    token = make_token()
    peer.serve_provisioning(token)
    h = start_at_websocket(harness, peer.port, token,
                           forwards=[f"sink:tcp:127.0.0.1:{sink.port}"])
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(6, 0))
    session.send_binary(data_msg(6, b"before"))
    sink.wait_for(lambda: sink.conns and sink.conns[0].bytes_in >= 6, what="the first bytes")

    bad = data_msg(6, b"MUST-NOT-ARRIVE")
    session.send_raw(bytes([first_byte, len(bad)]) + bad)
    h.wait_line(r"warning _websocket_callback: WebSocket protocol error: " + reason)
    h.wait_line(CLOSED_RE)
    session.wait_closed()
    assert session.close_code == 1002
    # The local connection ended with the WebSocket, holding only what came
    # before the bad frame.
    sink.wait_for(lambda: sink.conns[0].eof, what="the local connection's end")
    assert sink.conns[0].bytes_in == 6
    assert sink.conns[0].digest_in == sha(b"before")
    assert data_requests(h, 6) == 1

    second = peer.wait_session(timeout=15)
    second.hello()
    assert h.count(FORCE_EXIT_RE) == 0
