"""No C++ exception crosses the event loop's C frames. Every entry point the
loop calls (each timer and each protocol callback) runs under one guard that
takes a std::bad_alloc down the allocation-failure path: a callback's
connection is closed (the library sees -1), a timer ends the run so that the
entry starts another. The harness's fault probe makes the guard of one name
throw on its next entry, as an allocation inside it would; had the exception
left the guard, it would have met the library's frames and ended the process.
Each case checks the probe fired, the guard's line, that the process lives,
and that the tunnel comes back and carries bytes."""

import socket

import pytest

from cloud_peer import data_msg, make_token, open_msg
from services import ScriptedHttpProxy, pattern
from test_health import NotifySocket
from test_local_connections import DelayedListener, read_all

SERIAL, MAC = "ACCC8E000001", "AC:CC:8E:00:00:01"
WAIT = 20


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def http_ready(port):
    """The status of one GET /ready on the agent's endpoint."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError(f"closed before an answer: {head!r}")
            head += chunk
        return int(head.split()[1])


def round_trip(session, client_id, services, size=4000):
    """Opens a connection through the tunnel to the echo service and checks
    that bytes come back whole."""
    payload = pattern(size, seed=client_id)
    client = session.client(client_id)
    client.open(0)
    client.send(payload)
    assert client.wait_bytes(size, timeout=WAIT) == payload
    client.close()


def start(harness, peer, services, how, probe, extra=(), env=None):
    """A client with one echo forward, beginning the way `how` says, the
    probe armed at start when given. "{metrics}" in extra becomes a free
    port."""
    echo = services.echo()
    extra = [str(free_port()) if arg == "{metrics}" else arg for arg in extra]
    token = make_token()
    peer.serve_provisioning(token)
    args = ["--port", peer.port, "--forward", f"echo:tcp:127.0.0.1:{echo.port}", *extra]
    if how == "fetch":
        args += ["--api-host", "localhost", "--serial", SERIAL, "--mac", MAC]
    elif how == "token":
        args += ["--api-host", "localhost", "--token", token]
    else:
        args += ["--token", token, "--ws-endpoint", "localhost", "/device-ws"]
    if probe:
        args += ["--throw-in", probe]
    return harness(*args, env=env or {})


def fired(h, name):
    h.wait_line(rf"^fault_probe: threw in {name}$", stream="stderr", timeout=60)
    h.wait_line(rf"error  {name}: malloc\(\) error$", timeout=WAIT)
    assert not h.exited(), "the process ended: " + h.tail()


def run_again(h, peer):
    """A timer's failure ends the run as an allocation failure does: the
    entry (here the test) stops it and starts another, whose session this
    returns."""
    h.wait_line(r"^HARNESS force_exit restart=1$", timeout=WAIT)
    h.send("stop")
    h.wait_line(r"^HARNESS stopped")
    before = len(peer.sessions)
    h.send("start")
    peer.wait_for(lambda: len(peer.sessions) > before, WAIT, "a session of the new run")
    return peer.sessions[before]


# Timers: armed at start, their first firing throws, the run ends.
# name: (how the run begins, options, environment from the notify socket)
TIMERS = {
    "_qel_token_api_connect": ("fetch", [], False),
    "_proxy_api_connect": ("token", [], False),
    "_websocket_connect": ("direct", [], False),
    "_websocket_heap_check": ("direct", [], False),   # 10 s after the tunnel is up
    "_websocket_idle": ("direct", [], False),         # 30 s after the tunnel is up
    "_health_status_line": ("direct", ["--status-interval", "1"], False),
    "_health_watchdog": ("direct", [], True),
    "_health_status_refresh": ("direct", [], True),
}


@pytest.mark.parametrize("name", sorted(TIMERS))
def test_allocation_failure_in_a_timer_ends_the_run_and_the_next_one_carries(
        name, harness, peer, services, tmp_path):
    how, extra, notified = TIMERS[name]
    env = {}
    if notified:
        notify = NotifySocket(str(tmp_path / "notify.sock"))
        env = {"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "2000000"}
    try:
        h = start(harness, peer, services, how, name, extra, env)
        fired(h, name)
        session = run_again(h, peer)
        session.hello()
        round_trip(session, 5, services)
    finally:
        if notified:
            notify.close()


# Callbacks that throw on an event of a connection the run makes by itself:
# the probe skips the library's protocol set-up entries (one per vhost).
# name: (how the run begins, entries skipped, options)
CALLBACKS_AT_START = {
    "_qel_token_api_callback": ("fetch", 1, []),
    "_proxy_api_callback": ("token", 1, []),
    "_proxy_relay_callback": ("token", 1, None),   # the proxy's options are added below
}


@pytest.mark.parametrize("name", sorted(CALLBACKS_AT_START))
def test_allocation_failure_in_a_provisioning_callback_is_retried(name, harness, peer, services):
    how, skip, extra = CALLBACKS_AT_START[name]
    if extra is None:
        proxy = services._add(ScriptedHttpProxy(
            lambda target: "relay",
            connect_upstream=lambda target: socket.create_connection(("127.0.0.1", int(peer.port)))))
        extra = ["--proxy", f"http://127.0.0.1:{proxy.port}"]
    h = start(harness, peer, services, how, f"{name}@{skip}", extra)
    fired(h, name)
    # The connection failed and is tried again on its own policy: the run
    # goes on and the tunnel comes up without a fresh start.
    session = peer.wait_session(timeout=WAIT)
    session.hello()
    round_trip(session, 5, services)
    assert h.count(r"^HARNESS force_exit") == 0


def test_allocation_failure_in_the_websocket_callback_reconnects(harness, peer, services):
    h = start(harness, peer, services, "direct", None)
    first = peer.wait_session()
    first.hello()
    round_trip(first, 1, services)
    h.send("throw _websocket_callback")
    h.wait_line(r"^HARNESS armed _websocket_callback$")
    # The next event: most likely the cloud's message, on the WebSocket's
    # connection, which then ends (the library sees -1) and the agent
    # connects again; a wake-up of the loop's own ends nothing.
    first.send_binary(b"D\x00\x01" + b"x")
    fired(h, "_websocket_callback")
    session = first
    if first.closed.wait(5):
        session = peer.wait_session(timeout=WAIT)
        session.hello()
    round_trip(session, 2, services)


def test_allocation_failure_in_a_local_connection_closes_only_it(harness, peer, services):
    h = start(harness, peer, services, "direct", None)
    session = peer.wait_session()
    session.hello()
    h.send("throw _proxy_client_callback")
    h.wait_line(r"^HARNESS armed _proxy_client_callback$")
    victim = session.client(1)
    victim.open(0)
    fired(h, "_proxy_client_callback")
    # An event the library acts on ends the connection, and the cloud hears
    # it closed; on one it does not, the connection goes on whole.
    victim.send(b"still there?")
    victim.session.wait_for(lambda: victim.closed or len(victim._data) >= 12, WAIT,
                            "the connection closed or echoing")
    if not victim.closed:
        assert bytes(victim.data) == b"still there?"
    # The WebSocket and the other connections go on.
    round_trip(session, 2, services)
    assert len(peer.sessions) == 1


def test_allocation_failure_in_the_metrics_endpoint_closes_that_request(harness, peer, services):
    h = start(harness, peer, services, "direct", None, ["--metrics", "{metrics}"])
    port = int(h.wait_line(r"Readiness and metrics at http://127\.0\.0\.1:(\d+)/ready").group(1))
    session = peer.wait_session()
    session.hello()
    assert http_ready(port) == 200
    h.send("throw _health_callback")
    h.wait_line(r"^HARNESS armed _health_callback$")
    # The request whose event throws is closed, or answered when the library
    # lets that event's answer be; requests go on until one has thrown.
    for _ in range(5):
        try:
            http_ready(port)
        except OSError:
            pass
        if h.count(r"^fault_probe: threw in _health_callback$"):
            break
    fired(h, "_health_callback")
    assert http_ready(port) == 200
    round_trip(session, 2, services)


def test_allocation_failure_in_the_drain_timer_reconnects(harness, peer):
    """The drain timer runs when flow control lets the WebSocket read again:
    payloads for a connection still connecting hold the WebSocket back until
    its service accepts."""
    listener = DelayedListener()
    token = make_token()
    peer.serve_provisioning(token)
    try:
        h = harness("--port", peer.port, "--token", token, "--ws-endpoint", "localhost",
                    "/device-ws", "--forward", f"late:tcp:127.0.0.1:{listener.port}")
        session = peer.wait_session()
        session.hello()
        h.send("throw _websocket_drain")
        h.wait_line(r"^HARNESS armed _websocket_drain$")
        session.send_binary(open_msg(1, 0))
        for i in range(1010):
            session.send_binary(data_msg(1, bytes([i % 251])))
        h.wait_line(r"info   websocket rx blocked$", timeout=60)
        conn = listener.release()
        assert read_all(conn, 1010) == bytes(i % 251 for i in range(1010))
        h.wait_line(r"info   websocket rx unblocked$", timeout=WAIT)
        fired(h, "_websocket_drain")
        session.wait_closed(timeout=WAIT)
        second = peer.wait_session(timeout=WAIT)
        second.hello()
        assert not h.exited()
        conn.close()
    finally:
        listener.close()
