"""Faults around the tunnel: a WebSocket that drops under load, a cloud that
goes silent, provisioning services that are down for a while, local services
that reset their connections, the largest and the most fragmented messages a
peer can send, and many start/stop cycles of one client."""

import hashlib
import os
import re
import socket
import struct
import time

import pytest

from conftest import memory_bounds_apply
from cloud_peer import Response, data_msg, make_token, open_msg
from services import TcpService, pattern

WS_PATH = "/device-ws"
TOKEN_ROUTE = "/v1/token"
ENDPOINT_ROUTE = "/api/ws-endpoint"
SERIAL = "accc8e0a1b2c"
MAC = "ac:cc:8e:0a:1b:2c"
DEBUG = {"SPDLOG_LEVEL": "debug"}
KIB = 1024
MIB = 1024 * 1024


# --- helpers --------------------------------------------------------------

def sha(data):
    return hashlib.sha256(data).hexdigest()


def start_agent(harness, peer, forwards, env=None):
    """A client handed its token that provisions from the peer, so that every
    reconnection goes through the proxy API again."""
    token = make_token()
    peer.serve_provisioning(token)
    args = ["--port", peer.port, "--token", token]
    for spec in forwards:
        args += ["--forward", spec]
    return harness(*args, env=env)


def close_count(session, client_id):
    """Close messages the agent sent about client_id on this session."""
    return sum(1 for m in list(session.messages)
               if m.tunnel and m.tunnel.cmd == "C" and m.tunnel.client_id == client_id)


def round_trip(session, client_id, payload, timeout=15):
    """Opens client_id on forward 0 (an echo service), checks the echo byte
    for byte and closes it from the cloud."""
    client = session.client(client_id)
    client.open(0)
    client.send(payload)
    got = client.wait_bytes(len(payload), timeout=timeout)
    assert sha(got) == sha(payload), f"client {client_id} echo differs"
    client.close()
    return client


def tunnel_ids(session):
    """Client ids named by the agent's tunnel messages on this session."""
    return {m.tunnel.client_id for m in list(session.messages) if m.tunnel}


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# States of a server-side socket the peer has not finished with.
_BUSY_TCP_STATES = {"01", "03", "08"}   # ESTABLISHED, SYN_RECV, CLOSE_WAIT


def peer_sockets_busy(port):
    """Connections to `port` the peer still holds open, from the kernel's
    tables (accepted or not yet accepted)."""
    busy = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port and fields[3] in _BUSY_TCP_STATES:
                busy += 1
    return busy


def poll_until(fn, timeout, what, interval=0.02):
    """Polls fn() (state no one notifies about, such as the kernel's
    tables) until it is truthy, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def wait_peer_quiet(peer, timeout=10):
    """Until the peer has seen every connection made to it so far through to
    its end, so that nothing a stopped client sent can still turn up as a new
    session. Both views count: a client that closes with bytes unread resets
    the connection, and the kernel forgets it while the peer may still have
    its last bytes (an upgrade request, say) to handle."""
    poll_until(lambda: peer_sockets_busy(peer.port) == 0
               and peer.open_connections == 0, timeout,
               "the peer's connections to end")


class ResetServer(TcpService):
    """Sends `send_size` deterministic bytes, reads until `reset_after`
    bytes have arrived, then resets the connection (SO_LINGER 0 close)."""

    def __init__(self, send_size=0, reset_after=0, seed=0, **kwargs):
        super().__init__(**kwargs)
        self.data = pattern(send_size, seed)
        self.reset_after = reset_after

    def handle(self, sock, stats):
        if self.data:
            self._send(sock, stats, self.data)
        while stats.bytes_in < self.reset_after:
            if not self._recv(sock, stats):
                break
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
        sock.close()


@pytest.fixture
def reset_services():
    started = []

    def make(**kwargs):
        service = ResetServer(**kwargs).start()
        started.append(service)
        return service

    yield make
    for service in started:
        service.stop()


# --- the WebSocket dropped under load ---------------------------------------

DROPS = 4
SMALL_CLIENTS = range(1, 11)      # finish before each drop
LARGE_CLIENTS = range(11, 21)     # under way at each drop
SMALL_SIZE = 32 * KIB
LARGE_SIZE = 2 * MIB


def test_dropped_websocket_completes_or_ends_every_connection(peer, harness, services):
    """Each round opens 20 echo clients, lets ten finish, and drops the TCP
    connection under the other ten. Every client either carried its bytes
    unchanged or ended: its local connection is closed and what came back is
    a prefix of what was sent. The same client ids are used again in every
    round, so a local connection left over from an earlier WebSocket would
    take a later round's data and fail its checksum."""
    echo = services.echo()
    h = start_agent(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}"])
    session = peer.wait_session()
    session.hello()
    accepted = 0
    interrupted = 0
    for drop in range(DROPS):
        payloads = {}
        for client_id in [*SMALL_CLIENTS, *LARGE_CLIENTS]:
            size = SMALL_SIZE if client_id in SMALL_CLIENTS else LARGE_SIZE
            payloads[client_id] = pattern(size, seed=drop * 100 + client_id)
            client = session.client(client_id)
            client.open(0)
            client.send(payloads[client_id])
        for client_id in SMALL_CLIENTS:
            client = session.client(client_id)
            got = client.wait_bytes(SMALL_SIZE, timeout=30)
            assert sha(got) == sha(payloads[client_id]), (drop, client_id)
            client.close()
        for client_id in LARGE_CLIENTS:
            session.client(client_id).wait_bytes(64 * KIB, timeout=30)
        accepted += len(payloads)
        echo.wait_connections(accepted)

        session.drop()
        session.wait_closed()
        # None is left open and silent: the agent ends every local
        # connection of the lost WebSocket.
        echo.wait_for(lambda: len(echo.conns) == accepted
                      and all(c.closed and c.eof for c in echo.conns),
                      timeout=15, what="every local connection ended")
        for client_id in LARGE_CLIENTS:
            client = session.client(client_id)
            data, sent = client.data, payloads[client_id]
            if len(data) < len(sent):
                interrupted += 1
                assert sent.startswith(data), (drop, client_id)
            else:
                assert sha(data) == sha(sent), (drop, client_id)
        # The tunnel comes back, with the hello first.
        session = peer.wait_session(timeout=30)
        session.hello()

    assert interrupted, "no transfer was under way at any drop"
    round_trip(session, 1, pattern(256 * KIB, seed=999))
    echo.wait_for(lambda: len(echo.conns) == accepted + 1
                  and echo.conns[-1].closed, what="the fresh client's end")
    # Nothing about the earlier rounds' clients reached the last WebSocket.
    assert tunnel_ids(session) == {1}
    assert not h.exited()


# --- a silent cloud ----------------------------------------------------------

def test_silent_cloud_is_pinged_then_hung_up_and_the_agent_reconnects(peer, harness, services):
    """A cloud that stops answering, pings included: the agent pings it once
    the WebSocket has been idle a while, hangs up when no valid traffic has
    come for longer, ends the local connections of that WebSocket, and
    connects again."""
    echo = services.echo()
    h = start_agent(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}"])
    session = peer.wait_session()
    session.auto_pong = False
    session.hello()
    held = session.client(1)
    held.open(0)
    held.send(b"before the silence")
    held.wait_bytes(18)
    echo.wait_connections(1)

    # From here on the peer sends nothing at all.
    silent_since = time.monotonic()
    session.wait_for(lambda: session.pings, timeout=50, what="a ping from the agent")
    pinged_after = time.monotonic() - silent_since
    assert not session.closed.is_set(), "hung up without waiting after its ping"
    session.wait_closed(timeout=50)
    hung_up_after = time.monotonic() - silent_since
    h.wait_line(r"_websocket_callback: closed")
    echo.wait_for(lambda: echo.conns[0].closed and echo.conns[0].eof,
                  what="the held local connection ended")
    assert session.pongs == []

    second = peer.wait_session(timeout=20)
    second.hello()
    round_trip(second, 1, b"after the silence")
    print(f"ping after {pinged_after:.1f}s, hang-up after {hung_up_after:.1f}s,"
          f" {len(session.pings)} ping(s), close code {session.close_code}")


# --- a TLS failure says what failed -----------------------------------------

class PlainHttpServer(TcpService):
    """A web server without TLS: whatever arrives is answered with a plain
    HTTP error."""

    def handle(self, sock, stats):
        if self._recv(sock, stats):
            self._send(sock, stats, b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")


def test_tls_failure_is_logged_in_words_and_retried(harness, services):
    """A WebSocket endpoint that does not speak TLS: the failure is logged
    with the TLS library's text, not an error number, and the agent tries
    again."""
    plain = PlainHttpServer()
    services._add(plain)
    echo = services.echo()
    h = harness("--port", plain.port, "--ws-endpoint", "localhost", WS_PATH,
                "--token", make_token(), "--forward", f"echo:tcp:127.0.0.1:{echo.port}")
    first = h.wait_line(r"warning _websocket_callback: .*wrong version number")
    assert not re.search(r"error:[0-9A-F]{8}|reason\(\d+\)", first.string), first.string
    plain.wait_connections(2, timeout=20)


# --- provisioning services down for a while ----------------------------------

# Each service is down for its first three requests, about six seconds on the
# retry schedule: it refuses with 503 (status 503) or hangs up after the
# request (status None).
TOKEN_OUTAGE = [503, None, 503]
ENDPOINT_OUTAGE = [None, 503, None]
RETRY_DELAYS = [1.0, 2.0, 3.0]


def outage(statuses):
    return [Response(drop=True) if status is None else Response(status, "down\n")
            for status in statuses]


def test_provisioning_outage_is_retried_until_the_services_return(peer, harness, services):
    """The token service, then the proxy API, refuse or hang up for a while:
    the client keeps asking on its retry schedule, then provisions, connects
    and carries data, without ending its run."""
    echo = services.echo()
    token = make_token(extra={"sig": "outage"})
    peer.serve_provisioning(token)
    peer.script_http(TOKEN_ROUTE, outage(TOKEN_OUTAGE),
                     default=Response.json({"access_token": token}))
    peer.script_http(ENDPOINT_ROUTE, outage(ENDPOINT_OUTAGE),
                     default=Response.json({"domain": "localhost", "path": WS_PATH}))
    # An empty token: the run begins at the token service.
    h = harness("--port", peer.port, "--api-host", "localhost", "--serial", SERIAL,
                "--mac", MAC, "--token", "", "--forward",
                f"echo:tcp:127.0.0.1:{echo.port}", env=DEBUG)
    session = peer.wait_session(timeout=40)
    session.hello()
    round_trip(session, 1, pattern(64 * KIB, seed=5))

    plain = [r for r in peer.requests if not r.is_upgrade]
    fetches = [r for r in plain if r.route == TOKEN_ROUTE]
    endpoints = [r for r in plain if r.route == ENDPOINT_ROUTE]
    assert [r.status for r in fetches] == TOKEN_OUTAGE + [200]
    assert [r.status for r in endpoints] == ENDPOINT_OUTAGE + [200]
    # Each service is asked again on the retry schedule, never sooner, and
    # the endpoint is asked for only once a token is held.
    for requests in (fetches, endpoints):
        gaps = [b.time - a.time for a, b in zip(requests, requests[1:])]
        assert all(gap >= delay for gap, delay in zip(gaps, RETRY_DELAYS)), gaps
    assert fetches[-1].time < endpoints[0].time
    assert endpoints[-1].time < session.request.time
    assert {r.get("Authorization") for r in fetches} == {MAC.upper()}
    assert {r.get("Authorization") for r in endpoints} == {token}
    assert session.request.get("Authorization") == token
    assert h.count(r"^HARNESS force_exit") == 0


# --- local services that reset their connections -----------------------------

# (send_size, reset_after, cloud_sends): what the service sends before its
# reset, how many bytes it reads first, and what the cloud sends it.
RESET_CASES = {
    "while-receiving": (0, 64 * KIB, MIB),
    "while-sending": (512 * KIB, 0, 0),
    "both-ways": (256 * KIB, 32 * KIB, MIB),
}
RESET_CLIENTS_EACH = 3
ECHO_CLIENTS = 5


def test_reset_by_the_local_service_gives_one_close_and_spares_the_others(
        peer, harness, services, reset_services):
    """Local services that reset their connections part way, while bytes
    flow either way: the cloud learns of each such client exactly once, gets
    a prefix of what the service sent, and the echo clients beside them
    carry every byte."""
    echo = services.echo()
    resetters = {name: reset_services(send_size=send, reset_after=after, seed=i)
                 for i, (name, (send, after, _)) in enumerate(RESET_CASES.items())}
    forwards = [f"echo:tcp:127.0.0.1:{echo.port}"]
    forwards += [f"{name}:tcp:127.0.0.1:{svc.port}" for name, svc in resetters.items()]
    start_agent(harness, peer, forwards)
    session = peer.wait_session()
    session.hello()

    echo_payloads = {}
    for client_id in range(1, ECHO_CLIENTS + 1):
        echo_payloads[client_id] = pattern(MIB, seed=client_id)
        client = session.client(client_id)
        client.open(0)
        client.send(echo_payloads[client_id])
    reset_clients = {}
    client_id = 100
    for index, name in enumerate(RESET_CASES, start=1):
        cloud_sends = RESET_CASES[name][2]
        for _ in range(RESET_CLIENTS_EACH):
            client_id += 1
            reset_clients[client_id] = name
            client = session.client(client_id)
            client.open(index)
            if cloud_sends:
                client.send(pattern(cloud_sends, seed=client_id))

    for client_id, name in reset_clients.items():
        session.client(client_id).wait_closed(timeout=30)
    for client_id, payload in echo_payloads.items():
        got = session.client(client_id).wait_bytes(len(payload), timeout=60)
        assert sha(got) == sha(payload), client_id
    # A round trip after everything else, so that a late second close would
    # have arrived.
    round_trip(session, 999, b"marker")
    for client_id, name in reset_clients.items():
        assert close_count(session, client_id) == 1, (name, client_id)
        sent = resetters[name].data
        assert sent.startswith(session.client(client_id).data), (name, client_id)
    for client_id in echo_payloads:
        assert close_count(session, client_id) == 0
    for name, svc in resetters.items():
        svc.wait_for(lambda: len(svc.conns) == RESET_CLIENTS_EACH
                     and all(c.closed for c in svc.conns), what=f"{name} connections")
    assert not session.closed.is_set() and len(peer.sessions) == 1


# --- the largest and the most fragmented messages ----------------------------

# (payload size, fragments): one 8 MiB message in a single frame, and messages
# cut into 1000 fragments, down to two bytes each (the message's own header
# then spans two fragments), and to fewer bytes than fragments, so that about
# half the fragments are empty, the first one among them.
LARGE_MESSAGE_CASES = [
    pytest.param(8 * MIB, 1, id="8MiB-one-frame"),
    pytest.param(8 * MIB, 1000, id="8MiB-1000-fragments"),
    pytest.param(2000 - 3, 1000, id="2kB-1000-fragments-of-2-bytes"),
    pytest.param(500, 1000, id="500B-1000-fragments-first-empty"),
]


DATA_REQUEST_RE = re.compile(r"Data forwarding request \(client_id=5, len=(\d+)\)")


@pytest.mark.parametrize("size, fragments", LARGE_MESSAGE_CASES)
def test_largest_and_most_fragmented_messages_arrive_once(peer, harness, services,
                                                          size, fragments):
    """A data message of any size, in any number of fragments, reaches the
    local service once, whole and unchanged."""
    sink = services.sink()
    h = start_agent(harness, peer, [f"sink:tcp:127.0.0.1:{sink.port}"], env=DEBUG)
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(5, 0))
    sink.wait_connections(1)
    payload = pattern(size, seed=size + fragments)
    session.send_binary(data_msg(5, payload), fragments=fragments)
    session.send_binary(data_msg(5, b"|end"))
    expected = payload + b"|end"

    # The marker is handled after the message: once it has been, everything
    # handed to the local connection is known from the log.
    h.wait_line(r"Data forwarding request \(client_id=5, len=7\)", timeout=60)
    handed = [int(m.group(1)) - 3 for m in map(DATA_REQUEST_RE.search,
                                                (line.text for line in h.lines)) if m]
    sink.wait_for(lambda: sink.conns[0].bytes_in >= sum(handed), timeout=60,
                  what="every byte handed over at the sink")
    # Handed on as it came, in pieces of one to 4,096 bytes, the marker last.
    assert sum(handed[:-1]) == size and handed[-1] == 4
    assert all(1 <= n <= 4096 for n in handed)
    conn = sink.conns[0]
    assert conn.bytes_in == len(expected)
    assert conn.digest_in == sha(expected)
    assert not session.closed.is_set()
    assert close_count(session, 5) == 0


# --- many start/stop cycles --------------------------------------------------

CYCLES = 100
BASELINE_CYCLE = 10
# What a cycle does between start and stop, in turn: stop at once (the
# WebSocket may or may not be reached), stop once the hello has come, stop
# with a local connection open.
CYCLE_KINDS = ("at-once", "after-hello", "with-a-connection")
FD_ALLOWANCE = 2
RSS_ALLOWANCE_KIB = 1024


def test_start_stop_cycles_keep_descriptors_and_memory_flat(peer, harness, services):
    """One client object stopped and started 100 times against a live peer:
    after the first few cycles, its process holds no more descriptors and
    hardly more memory, however far each cycle got."""
    echo = services.echo()
    h = harness("--port", peer.port, "--ws-endpoint", "localhost", WS_PATH,
                "--token", make_token(), "--forward", f"echo:tcp:127.0.0.1:{echo.port}")
    pid = h.proc.pid
    h.wait_line(r"^HARNESS started rc=0")
    baseline = None
    for cycle in range(CYCLES):
        # The peer was quiet before this start: the next session is this
        # cycle's.
        index = len(peer.sessions)
        if cycle:
            h.start()
            assert h.lines[h.last_index].text == "HARNESS started rc=0"
        kind = CYCLE_KINDS[cycle % len(CYCLE_KINDS)]
        if kind != "at-once":
            # This cycle's session is the one that says hello.
            session = peer.wait_for(
                lambda: next((s for s in peer.sessions[index:]
                              if not s.closed.is_set()
                              and any(m.kind == "text" for m in s.messages)), None),
                what="this cycle's hello")
            session.hello()
            if kind == "with-a-connection":
                client = session.client(cycle)
                client.open(0)
                client.send(b"cycle %d" % cycle)
                client.wait_bytes(len(b"cycle %d" % cycle))
        assert h.stop() == (1, 0)
        wait_peer_quiet(peer)
        if cycle + 1 == BASELINE_CYCLE:
            baseline = fd_count(pid), rss_kib(pid)
    final = fd_count(pid), rss_kib(pid)
    reached = len(peer.sessions)
    print(f"after {BASELINE_CYCLE} cycles: {baseline[0]} fds, {baseline[1]} KiB;"
          f" after {CYCLES}: {final[0]} fds, {final[1]} KiB; {reached} sessions")
    # Every connection the cycles opened has been ended by the agent.
    echo.wait_for(lambda: all(c.closed for c in echo.conns), what="local connections ended")
    assert len(echo.conns) == CYCLES // len(CYCLE_KINDS)
    assert reached >= 2 * CYCLES // len(CYCLE_KINDS)
    assert final[0] <= baseline[0] + FD_ALLOWANCE, (baseline, final)
    # A sanitizer keeps freed memory in quarantine, an emulator adds its own:
    # RSS says nothing there.
    if memory_bounds_apply():
        assert final[1] <= baseline[1] + RSS_ALLOWANCE_KIB, (baseline, final)
