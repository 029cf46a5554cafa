"""The tunnel WebSocket against the scripted cloud peer: handshake, hello,
reassembly, ordered writes, 403 on the upgrade, and reconnection."""

import hashlib
import re
import json
import time

from services import pattern
from cloud_peer import (OP_BINARY, OP_CONT, close_msg, data_msg, make_token,
                        open_msg, parse_msg)

WS_PATH = "/device-ws"


def start_at_websocket(harness, peer, token, forwards=(), debug=True):
    """A client that begins its run at the WebSocket of the peer."""
    args = ["--port", peer.port, "--ws-endpoint", "localhost", WS_PATH]
    for spec in forwards:
        args += ["--forward", spec]
    if token is not None:
        args += ["--token", token]
    env = {"SPDLOG_LEVEL": "debug"} if debug else None
    return harness(*args, env=env)


def expected_hello(forwards):
    items = []
    for name, proto, host, port in forwards:
        items.append({"name": name, "protocol": proto, "host": host, "port": port})
    return json.dumps({"websocket_buffer_size": 4096, "agent_version": "0.1.2",
                       "forwards": items}, separators=(",", ":")).encode()


def test_handshake_carries_subprotocol_and_token_and_hello_comes_first(peer, harness, services):
    echo = services.echo()
    token = make_token()
    start_at_websocket(harness, peer, token,
                       [f"cam:http:127.0.0.1:{echo.port}", "rtsp:tcp:127.0.0.1:554"])
    session = peer.wait_session()
    request = session.request
    assert request.path == WS_PATH
    assert request.get("Sec-WebSocket-Protocol") == "ra-proxy"
    assert session.subprotocol == "ra-proxy"
    assert request.get("Authorization") == token
    assert request.get("Host").split(":")[0] == "localhost"

    first = session.wait_message()
    assert first.kind == "text"
    assert first.data == expected_hello([("cam", "http", "127.0.0.1", echo.port),
                                         ("rtsp", "tcp", "127.0.0.1", 554)])


def test_empty_token_still_sends_an_empty_authorization_header(peer, harness):
    start_at_websocket(harness, peer, token=None)
    session = peer.wait_session()
    values = session.request.get_all("Authorization")
    assert values == [""]
    assert session.hello() == {"websocket_buffer_size": 4096, "agent_version": "0.1.2",
                               "forwards": []}


def test_fragmented_message_is_handled_once(peer, harness, services):
    sink = services.sink()
    h = start_at_websocket(harness, peer, make_token(), [f"sink:tcp:127.0.0.1:{sink.port}"])
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(5, 0))
    sink.wait_connections(1)

    # One data message in three fragments: its bytes go on once each, in
    # order, as the fragments arrive.
    session.send_binary(data_msg(5, b"one-two-three"), fragments=3)
    # Ignored: a text message that looks like data, and an empty piece.
    session.send_text(data_msg(5, b"text!"))
    session.send_binary(b"")
    session.send_binary(data_msg(5, b"|end"))

    expected = b"one-two-three|end"
    sink.wait_for(lambda: sink.conns[0].bytes_in >= len(expected), what="payload at the sink")
    session.flush()
    h.wait_line(r"Data forwarding request \(client_id=5, len=7\)")
    conn = sink.conns[0]
    assert conn.bytes_in == len(expected)
    assert conn.digest_in == hashlib.sha256(expected).hexdigest()
    # Each piece is logged as a data message of its size would be.
    pieces = [int(m.group(1)) - 3 for line in h.lines
              for m in [re.search(r"Data forwarding request \(client_id=5, len=(\d+)\)", line.text)] if m]
    assert sum(pieces) == len(expected) and len(pieces) == 4, pieces


def test_held_fragments_never_reach_a_later_message(peer, harness, services):
    """A new first fragment while a message is unfinished breaks the framing
    rules: the WebSocket closes. A data message's bytes go on as they arrive,
    so what came before the broken frame has reached its client; nothing
    after it does, and nothing of a message cut short by the end of a
    connection leaks into the next connection's messages."""
    sink = services.sink()
    token = make_token()
    peer.serve_provisioning(token)
    h = harness("--port", peer.port, "--token", token,
                "--forward", f"sink:tcp:127.0.0.1:{sink.port}", env={"SPDLOG_LEVEL": "debug"})
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(5, 0))
    sink.wait_connections(1)
    session.send_frames([(OP_BINARY, data_msg(5, b"LOST"), False),
                         (OP_BINARY, data_msg(5, b"kept-"), False),
                         (OP_CONT, b"tail", True)])
    h.wait_line(r"_websocket_callback: closed")
    sink.wait_for(lambda: sink.conns[0].eof, what="local connection killed")

    second = peer.wait_session(timeout=15)
    second.hello()
    # This time a fragment is held when the connection drops.
    second.send_binary(open_msg(6, 0))
    sink.wait_connections(2)
    second.send_frames([(OP_BINARY, data_msg(6, b"STALE"), False)])
    second.flush()
    h.wait_line(r"websocket RCV \(len=8\)")
    second.drop()

    third = peer.wait_session(timeout=15)
    third.hello()
    third.send_binary(open_msg(7, 0))
    sink.wait_connections(3)
    third.send_binary(data_msg(7, b"fresh"), fragments=2)
    sink.wait_for(lambda: sink.conns[2].bytes_in >= 5, what="payload of the third connection")
    assert [c.bytes_in for c in sink.conns] == [len(b"LOST"), len(b"STALE"), 5]
    assert sink.conns[0].digest_in == hashlib.sha256(b"LOST").hexdigest()
    assert sink.conns[2].digest_in == hashlib.sha256(b"fresh").hexdigest()


def test_queued_messages_go_out_in_order_once_each(peer, harness, services):
    size = 3 * 1024 * 1024
    source = services.source(size, seed=7)
    h = start_at_websocket(harness, peer, make_token(), [f"src:tcp:127.0.0.1:{source.port}"])
    session = peer.wait_session()
    session.hello()
    client = session.client(9)
    client.open(0)
    client.wait_closed(timeout=30)
    assert len(client.data) == size
    assert client.sha256() == hashlib.sha256(pattern(size, seed=7)).hexdigest()

    # Every message the agent wrote reached the peer exactly once: one
    # tunnel message per WebSocket message, as many as the agent sent.
    binary = [m for m in session.messages if m.kind == "binary"]
    assert all(parse_msg(m.data)[0] in ("D", "C") for m in binary)
    h.wait_line(r"websocket SND \(len=3\):")  # the close message
    assert h.count(r"websocket SND \(len=\d+\):") == len(binary)
    assert sum(1 for m in binary if parse_msg(m.data)[0] == "C") == 1


def test_upgrade_refused_with_403_raises_both_flags_and_schedules_nothing(peer, harness):
    token = make_token()
    peer.serve_provisioning(token)
    peer.upgrade_policy = 403
    h = harness("--port", peer.port, "--token", token)
    h.wait_line(r"Got HTTP 403 response from websocket endpoint")
    h.wait_line(r"Access token is invalid\.")
    h.wait_line(r"^HARNESS force_exit restart=1")
    endpoint_requests = len([r for r in peer.requests if r.path == "/api/ws-endpoint"])
    assert endpoint_requests == 1
    time.sleep(2.5)  # longer than the first retry delay would be
    assert len([r for r in peer.requests if r.path == "/api/ws-endpoint"]) == 1
    assert len([r for r in peer.requests if r.is_upgrade]) == 1
    # A run begun from a supplied token never asks for another run.
    assert h.stop() == (1, 0)


def test_close_and_connection_error_reschedule_the_endpoint_on_the_shared_count(peer, harness):
    token = make_token()
    peer.serve_provisioning(token)
    upgrades = []

    def policy(request):
        # Alternate: accept and close at once, or refuse the upgrade (a
        # connection error on the agent's side).
        upgrades.append(request)
        return None if len(upgrades) % 2 else 500

    peer.upgrade_policy = policy
    h = harness("--port", peer.port, "--token", token)
    for _ in range(4):
        session = peer.wait_session(timeout=20)
        session.hello()
        session.close()
    peer.wait_for(lambda: len([r for r in peer.requests if r.path == "/api/ws-endpoint"]) >= 7,
                  timeout=40, what="seven endpoint requests")
    times = [r.time for r in peer.requests if r.path == "/api/ws-endpoint"][:7]
    gaps = [b - a for a, b in zip(times, times[1:])]
    expected = [1.0, 2.0, 3.0, 4.0, 5.0, 5.0]
    for gap, delay in zip(gaps, expected):
        # The delay plus up to 20 % jitter, plus the connect and close.
        assert delay <= gap <= delay * 1.2 + 0.5, (gaps, expected)
    assert h.count(r"_websocket_callback: closed") >= 3


def test_teardown_kills_local_connections_without_close_messages(peer, harness, services):
    echo = services.echo()
    h = start_at_websocket(harness, peer, make_token(), [f"echo:tcp:127.0.0.1:{echo.port}"])
    session = peer.wait_session()
    session.hello()
    for client_id in (1, 2, 3):
        client = session.client(client_id)
        client.open(0)
        client.send(b"ping %d" % client_id)
        client.wait_bytes(6)
    echo.wait_connections(3)

    session.drop()
    # Every local connection is closed by the agent...
    echo.wait_for(lambda: all(c.eof for c in echo.conns), timeout=10,
                  what="local connections closed")
    h.wait_line(r"_websocket_callback: closed")
    # ...and nothing about them reaches the cloud, not even on the next
    # WebSocket, whose first queued message is not skipped.
    assert not any(m.kind == "binary" and parse_msg(m.data)[0] == "C" for m in session.messages)
    peer.serve_provisioning(make_token())
    second = peer.wait_session(timeout=15)
    second.hello()
    client = second.client(4)
    client.open(0)
    client.send(b"after reconnect")
    assert client.wait_bytes(15) == b"after reconnect"
    client.close()
    time.sleep(0.3)
    assert [parse_msg(m.data)[1] for m in second.messages
            if m.kind == "binary" and parse_msg(m.data)[0] == "C"] == []


def test_empty_final_fragment_completes_the_held_message(peer, harness, services):
    sink = services.sink()
    h = start_at_websocket(harness, peer, make_token(), [f"sink:tcp:127.0.0.1:{sink.port}"])
    session = peer.wait_session()
    session.hello()
    session.send_binary(open_msg(8, 0))
    sink.wait_connections(1)
    session.send_frames([(OP_BINARY, data_msg(8, b"held "), False),
                         (OP_CONT, b"bytes", False),
                         (OP_CONT, b"", True)])
    # An empty message on its own changes nothing.
    session.send_frames([(OP_BINARY, b"", True)])
    session.send_binary(data_msg(8, b"|next"))
    expected = b"held bytes|next"
    sink.wait_for(lambda: sink.conns[0].bytes_in >= len(expected), what="payload at the sink")
    session.flush()
    h.wait_line(r"Data forwarding request \(client_id=8, len=8\)")
    assert sink.conns[0].digest_in == hashlib.sha256(expected).hexdigest()
    # The held message's two pieces, then the next message.
    assert h.count(r"Data forwarding request") == 3
