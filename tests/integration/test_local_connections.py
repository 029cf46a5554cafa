"""Client connections carried end to end: the cloud peer opens clients
through the tunnel to real local TCP services; bytes are checked by checksum."""

import hashlib
import os
import select
import socket
import threading
import time

import pytest

from cloud_peer import close_msg, data_msg, make_token, open_msg, parse_msg
from services import pattern

WS_PATH = "/device-ws"


def start_tunnel(harness, peer, forwards, debug=False):
    args = ["--port", peer.port, "--ws-endpoint", "localhost", WS_PATH, "--token", make_token()]
    for spec in forwards:
        args += ["--forward", spec]
    h = harness(*args, env={"SPDLOG_LEVEL": "debug"} if debug else None)
    session = peer.wait_session()
    session.hello()
    return h, session


def reader_held(client_id=None):
    """A local reader held back for the cloud: at info level when everything
    waiting toward the cloud reached its bound or the cloud has taken nothing
    from its queue for a second, at debug level when only its own queue is
    full and it waits for its turns (needs debug=True)."""
    who = r"\d+" if client_id is None else str(client_id)
    return rf"client {who} flow rx (blocked|waits for its turns)$"


def reader_resumed(client_id=None):
    who = r"\d+" if client_id is None else str(client_id)
    return rf"client {who} flow rx (unblocked|goes on)$"


def close_messages(session, client_id=None):
    out = []
    for m in list(session.messages):
        msg = parse_msg(m.data) if m.kind == "binary" else None
        if msg and msg[0] == "C" and (client_id is None or msg[1] == client_id):
            out.append(msg)
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


class DelayedListener:
    """A listener whose accept queue is full, so the agent's connect hangs in
    SYN-SENT until release() makes room (the kernel completes it at the next
    SYN retransmission) or close() refuses it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(sock)
            _, w, _ = select.select([], [sock], [], 0.3)
            if not w:
                break
        self.filler_ports = {s.getsockname()[1] for s in self.fillers}

    def release(self, timeout=15):
        """Accepts until the agent's connection arrives; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.listener], [], [], 0.2)
            if not r:
                continue
            conn, addr = self.listener.accept()
            if addr[1] in self.filler_ports:
                conn.close()
                continue
            return conn
        raise AssertionError("the agent's connection never completed")

    def close(self):
        self.listener.close()
        for s in self.fillers:
            s.close()


def read_all(sock, n, timeout=15):
    sock.settimeout(timeout)
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return bytes(buf)


def test_many_clients_carry_megabytes_both_ways(peer, harness, services):
    echo = services.echo()
    _, session = start_tunnel(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}"])
    size = 2 * 1024 * 1024
    clients = []
    for client_id in range(1, 9):
        payload = pattern(size, seed=client_id)
        client = session.client(0x0100 + client_id)
        client.open(0)
        client.send(payload)
        clients.append((client, payload))
    for client, payload in clients:
        got = client.wait_bytes(size, timeout=60)
        assert len(got) == size and sha(got) == sha(payload), client.client_id
    echo.wait_connections(8)
    assert sorted(c.bytes_in for c in echo.conns) == [size] * 8
    assert all(c.digest_in == c.digest_out for c in echo.conns)


def test_inbound_and_outbound_streams_to_both_forwards(peer, harness, services):
    size = 4 * 1024 * 1024
    sink = services.sink()
    source = services.source(size, seed=3)
    _, session = start_tunnel(harness, peer, [f"in:tcp:127.0.0.1:{sink.port}",
                                              f"out:http:127.0.0.1:{source.port}"])
    inbound = session.client(1)
    inbound.open(0)
    payload = pattern(size, seed=4)
    inbound.send(payload)
    outbound = session.client(2)
    outbound.open(1)

    outbound.wait_closed(timeout=60)   # the source closes after sending
    assert sha(outbound.data) == sha(pattern(size, seed=3))
    sink.wait_for(lambda: sink.conns and sink.conns[0].bytes_in >= size, timeout=60,
                  what="inbound bytes at the sink")
    assert sink.conns[0].digest_in == sha(payload)


def test_invalid_forward_index_is_logged_and_ignored(peer, harness, services):
    echo = services.echo()
    h, session = start_tunnel(harness, peer, [f"a:tcp:127.0.0.1:{echo.port}",
                                              f"b:tcp:127.0.0.1:{echo.port}"])
    for index in (2, 9, 10, 255):
        session.send_binary(open_msg(40 + index % 10, index))
    for index in (2, 9, 10, 255):
        h.wait_line(rf"error  Received invalid forward_index={index}$")
    # The WebSocket is still up and the forwards still work.
    client = session.client(77)
    client.open(1)
    client.send(b"still here")
    assert client.wait_bytes(10) == b"still here"
    assert echo.wait_connections(1) and len(echo.conns) == 1
    assert not session.closed.is_set()
    assert close_messages(session) == []


def test_same_client_id_twice_reaches_the_older_connection(peer, harness, services):
    older, newer = services.sink(), services.sink()
    _, session = start_tunnel(harness, peer, [f"old:tcp:127.0.0.1:{older.port}",
                                              f"new:tcp:127.0.0.1:{newer.port}"])
    session.send_binary(open_msg(5, 0))
    older.wait_connections(1)
    session.send_binary(open_msg(5, 1))
    newer.wait_connections(1)
    session.send_binary(data_msg(5, b"for the older one"))
    older.wait_for(lambda: older.conns[0].bytes_in == 17, what="data at the older target")
    session.send_binary(close_msg(5))
    older.wait_for(lambda: older.conns[0].eof, what="older connection closed")
    session.send_binary(data_msg(5, b"now the newer"))
    newer.wait_for(lambda: newer.conns[0].bytes_in == 13, what="data at the newer target")
    assert not newer.conns[0].eof
    assert close_messages(session, 5) == []


def test_data_for_a_connecting_client_is_written_in_order_after_connect(peer, harness):
    target = DelayedListener()
    try:
        _, session = start_tunnel(harness, peer, [f"slow:tcp:127.0.0.1:{target.port}"])
        session.send_binary(open_msg(3, 0))
        pieces = [pattern(1000, seed=i) for i in range(50)]
        for piece in pieces:
            session.send_binary(data_msg(3, piece))
        session.flush()
        conn = target.release()
        expected = b"".join(pieces)
        assert sha(read_all(conn, len(expected))) == sha(expected)
        conn.close()
        session.client(3).wait_closed()
        assert len(close_messages(session, 3)) == 1
    finally:
        target.close()


def test_refused_target_gives_one_warning_and_one_close(peer, harness, services):
    port = services.unused_port()
    h, session = start_tunnel(harness, peer, [f"gone:tcp:127.0.0.1:{port}"])
    session.send_binary(open_msg(11, 0))
    session.client(11).wait_closed()
    session.send_binary(open_msg(12, 0))   # a marker: all about 11 is done
    session.client(12).wait_closed()
    assert len(close_messages(session, 11)) == 1
    # Log lines are written by the logger's own thread: wait for the one
    # about 12 before counting those about 11.
    warning = r"warning _proxy_client_callback: onward raw connection failed \(client_id={}\)"
    h.wait_line(warning.format(12))
    assert h.count(warning.format(11)) == 1


def test_close_from_cloud_sends_none_back_and_local_close_sends_one(peer, harness, services):
    echo = services.echo()
    source = services.source(1000, seed=1)
    _, session = start_tunnel(harness, peer, [f"echo:tcp:127.0.0.1:{echo.port}",
                                              f"src:tcp:127.0.0.1:{source.port}"])
    by_cloud = session.client(21)
    by_cloud.open(0)
    by_cloud.send(b"x")
    by_cloud.wait_bytes(1)
    by_cloud.close()
    echo.wait_for(lambda: echo.conns[0].eof, what="closed by the cloud's request")

    by_local = session.client(22)
    by_local.open(1)            # the source closes after 1000 bytes
    by_local.wait_closed()
    assert len(by_local.data) == 1000
    # Round trip through a third client, so that anything late has arrived.
    marker = session.client(23)
    marker.open(0)
    marker.send(b"m")
    marker.wait_bytes(1)
    assert close_messages(session, 21) == []
    assert len(close_messages(session, 22)) == 1
