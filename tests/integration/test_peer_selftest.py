"""The cloud peer and the local services checked with independent clients:
python3-websockets' own client, http.client and the ssl module, all
verifying the test CA."""

import asyncio
import base64
import concurrent.futures
import hashlib
import http.client
import json
import socket
import ssl
import threading

import pytest
import websockets

from cloud_peer import (CloudPeer, Response, close_msg, data_msg, make_token,
                        parse_msg, tunnel_match)
from pki import make_server_cert
from services import pattern, unused_port

TIMEOUT = 20.0


def run_async(coro):
    """Run `coro` on its own loop in a thread, so the test thread can drive
    the peer meanwhile; returns a concurrent Future."""
    result = concurrent.futures.Future()

    def run():
        try:
            result.set_result(asyncio.run(asyncio.wait_for(coro, TIMEOUT)))
        except BaseException as exc:
            result.set_exception(exc)
    threading.Thread(target=run, daemon=True).start()
    return result


class FrameLogProtocol(websockets.WebSocketClientProtocol):
    """Client protocol that notes each frame before it is reassembled."""

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        self.__dict__.setdefault("frame_log", []).append(
            (frame.opcode.name, frame.fin))
        return frame


def ws_connect(pki, peer, path="/device-ws", token="tok", **kwargs):
    return websockets.connect(
        f"wss://localhost:{peer.port}{path}",
        ssl=ssl.create_default_context(cafile=pki.ca_bundle),
        subprotocols=["ra-proxy"], extra_headers=[("authorization", token)],
        ping_interval=None, max_size=None, create_protocol=FrameLogProtocol,
        **kwargs)


def https(pki, peer, host="localhost"):
    return http.client.HTTPSConnection(
        host, peer.port, timeout=TIMEOUT,
        context=ssl.create_default_context(cafile=pki.ca_bundle))


def test_websocket_session_both_ways(pki, peer):
    token = make_token()
    payload = pattern(10000, seed=1)

    async def agent():
        async with ws_connect(pki, peer, token=token) as ws:
            assert ws.subprotocol == "ra-proxy"
            await ws.send('{"forwards":[]}')
            await ws.send(iter([b"D\x07\x00", b"abc", b"def"]))  # 3 frames
            received = await ws.recv()
            await ws.wait_closed()
            return received, ws.frame_log, ws.close_code

    done = run_async(agent())
    session = peer.wait_session(TIMEOUT)
    request = session.request
    assert request.is_upgrade and request.route == "/device-ws"
    assert request.get("AUTHORIZATION") == token
    assert request.sni == "localhost"
    assert request.status == 101 and session.subprotocol == "ra-proxy"

    assert session.hello() == {"forwards": []}
    msg = session.next_message(tunnel_match("D", 7), TIMEOUT)
    assert msg.tunnel.payload == b"abcdef"
    frames = session.frames[1:]
    assert len(frames) >= 3 and frames[0][:2] == ("BINARY", False)
    assert all(f[0] == "CONT" for f in frames[1:]) and frames[-1][1]

    session.send_binary(data_msg(9, payload), fragments=3)
    session.close(1000)
    received, frame_log, code = done.result(TIMEOUT)
    assert received == data_msg(9, payload)
    assert frame_log[:3] == [
        ("BINARY", False), ("CONT", False), ("CONT", True)]
    assert code == 1000
    session.wait_closed(TIMEOUT)


def test_tunnel_streams_for_many_clients(pki, peer):
    """An emulated agent echoes every data message; the per-client streams
    must get back exactly what was sent, for all clients at once."""
    clients = {cid: pattern(40000 + cid * 997, seed=cid)
               for cid in range(1, 41)}

    async def echo_agent():
        async with ws_connect(pki, peer) as ws:
            await ws.send("{}")
            opened = set()
            async for raw in ws:
                msg = parse_msg(raw)
                if msg.cmd == "O":
                    opened.add(msg.client_id)
                elif msg.cmd == "D":
                    await ws.send(data_msg(msg.client_id, msg.payload))
                elif msg.cmd == "C":
                    await ws.send(close_msg(msg.client_id))
            return opened

    done = run_async(echo_agent())
    session = peer.wait_session(TIMEOUT)
    session.hello()
    for cid, data in clients.items():
        session.client(cid).open(cid % 2)
        session.client(cid).send(data, chunk=1000)
    for cid, data in clients.items():
        got = session.client(cid).wait_bytes(len(data), TIMEOUT)
        assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()
        session.client(cid).close()
    for cid in clients:
        session.client(cid).wait_closed(TIMEOUT)
    session.close()
    assert done.result(TIMEOUT) == set(clients)
    assert not session.errors


def test_paused_reading_backs_up_the_sender():
    # Plain TCP, where the client's transport shows what it could not send.
    peer = CloudPeer(rcvbuf=65536).start()
    big = pattern(16 << 20, seed=7)
    backed_up = threading.Event()

    async def agent():
        async with websockets.connect(f"ws://127.0.0.1:{peer.port}/ws",
                                      subprotocols=["ra-proxy"],
                                      max_size=None) as ws:
            await ws.send("{}")
            await ws.recv()                     # peer has paused reading
            send = asyncio.ensure_future(ws.send(data_msg(1, big)))
            for _ in range(1000):
                if ws.transport.get_write_buffer_size() > (1 << 20):
                    backed_up.set()
                    break
                await asyncio.sleep(0.01)
            await send
            await ws.recv()                     # peer's close

    done = run_async(agent())
    session = peer.wait_session(TIMEOUT)
    session.hello()
    session.pause_reading()
    read_before = session.wire_bytes_received
    session.send_text("paused")
    assert backed_up.wait(TIMEOUT), "sender never backed up"
    assert session.wire_bytes_received == read_before
    session.resume_reading()
    assert session.client(1).wait_bytes(len(big), TIMEOUT) == big
    session.close()
    with pytest.raises(websockets.ConnectionClosedOK):
        done.result(TIMEOUT)
    peer.stop()


@pytest.mark.parametrize("auto_pong", [True, False])
def test_pings_answered_unless_auto_pong_off(pki, peer, auto_pong):
    peer.auto_pong = auto_pong

    async def agent():
        async with ws_connect(pki, peer) as ws:
            pong = await ws.ping(b"hb")
            try:
                await asyncio.wait_for(pong, 0.5 if not auto_pong else 10)
                return True
            except asyncio.TimeoutError:
                return False

    done = run_async(agent())
    session = peer.wait_session(TIMEOUT)
    session.wait_for(lambda: session.pings, TIMEOUT, "the ping")
    assert session.pings == [b"hb"]
    assert done.result(TIMEOUT) is auto_pong


@pytest.mark.parametrize("policy, path, status", [
    (403, "/device-ws", 403),
    (lambda r: 401 if r.get("authorization") == "tok" else None,
     "/device-ws", 401),
    (Response(503, headers=[("Retry-After", "3")]), "/device-ws", 503),
    (None, "/elsewhere", 404),
])
def test_upgrade_rejected(pki, peer, policy, path, status):
    peer.serve_provisioning(make_token(), ws_path="/device-ws")
    peer.upgrade_policy = policy

    async def agent():
        async with ws_connect(pki, peer, path=path):
            pass

    with pytest.raises(websockets.InvalidStatusCode) as info:
        run_async(agent()).result(TIMEOUT)
    assert info.value.status_code == status
    assert peer.wait_request(path, TIMEOUT).status == status
    assert peer.sessions == []


@pytest.mark.parametrize("chunked, framing", [
    (False, ("Content-Length", "9")),
    (True, ("Transfer-Encoding", "chunked")),
])
def test_scripted_http_in_order(pki, peer, chunked, framing):
    chunks = [b"abc", b"def", b"ghi"]
    peer.script_http("/v1/token", [
        Response(503, headers=[("Retry-After", "3")]),
        Response(200, chunks=chunks, chunk_delay=0.05, chunked=chunked),
        Response(drop=True),
    ], default=Response(404))
    answers = []
    for _ in range(4):
        conn = https(pki, peer)
        conn.request("GET", "/v1/token?serial_id=AB12",
                     headers={"Authorization": "AB:12"})
        try:
            resp = conn.getresponse()
            answers.append((resp.status, resp.getheaders(), resp.read()))
        except http.client.RemoteDisconnected:
            answers.append(None)
        conn.close()

    assert answers[0][0] == 503 and ("Retry-After", "3") in answers[0][1]
    assert answers[1][0] == 200 and answers[1][2] == b"".join(chunks)
    assert framing in answers[1][1]
    assert answers[2] is None
    assert answers[3][0] == 404
    requests = peer.requests
    assert [r.status for r in requests] == [503, 200, None, 404]
    assert all(r.query == {"serial_id": "AB12"} and
               r.get("authorization") == "AB:12" and r.sni == "localhost"
               for r in requests)


@pytest.mark.parametrize("urlsafe, padding", [
    (False, True), (True, False)])
def test_provisioning_answers(pki, peer, urlsafe, padding):
    token = make_token(pontra="api.test", extra={"x": "/?>~"},
                       urlsafe=urlsafe, padding=padding)
    decoded = base64.b64decode(token + "=" * (-len(token) % 4),
                               altchars=b"-_" if urlsafe else None)
    assert json.loads(decoded) == {"camid": 1, "cmngrid": 2,
                                   "pontra": "api.test", "x": "/?>~"}
    peer.serve_provisioning(token, ws_host="ws.test", ws_path="/p")

    def get(path, auth):
        conn = https(pki, peer)
        conn.request("GET", path, headers={"Authorization": auth})
        resp = conn.getresponse()
        return resp.status, resp.read()

    status, body = get("/v1/token?serial_id=X", "00:11")
    assert status == 200 and json.loads(body) == {"access_token": token}
    status, body = get("/api/ws-endpoint", token)
    assert status == 200 and json.loads(body) == {"domain": "ws.test",
                                                  "path": "/p"}
    assert get("/api/ws-endpoint", "wrong")[0] == 403


@pytest.mark.parametrize("kind, names, error", [
    ("valid", ("localhost",), None),
    ("expired", ("localhost",), "certificate has expired"),
    ("other_ca", ("localhost",), "unable to get local issuer certificate"),
    ("wrong_name", ("other.test",), "Hostname mismatch"),
])
def test_certificates_checked_by_client(pki, kind, names, error):
    pair = make_server_cert(pki, names, expired=kind == "expired",
                            other_ca=kind == "other_ca")
    with CloudPeer(pair.cert, pair.key) as cloud:
        ctx = ssl.create_default_context(cafile=pki.ca_bundle)
        sock = socket.create_connection(("127.0.0.1", cloud.port), TIMEOUT)
        try:
            if error is None:
                with ctx.wrap_socket(sock, server_hostname="localhost") as s:
                    s.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    assert s.recv(100).startswith(b"HTTP/1.1 404 ")
                assert cloud.wait_request("/x", TIMEOUT).sni == "localhost"
            else:
                with pytest.raises(ssl.SSLCertVerificationError) as info:
                    ctx.wrap_socket(sock, server_hostname="localhost")
                assert error in info.value.verify_message
                cloud.wait_for(lambda: cloud.tls_errors, TIMEOUT,
                               "the failed handshake")
        finally:
            sock.close()
        assert (cloud.tls_errors == []) == (error is None)


def test_local_services(services):
    echo, sink = services.echo(), services.sink()
    source = services.source(300000, seed=5)
    data = pattern(200000, seed=2)
    with socket.create_connection(echo.address, TIMEOUT) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        back = b"".join(iter(lambda: sock.recv(65536), b""))
    assert back == data
    with socket.create_connection(sink.address, TIMEOUT) as sock:
        sock.sendall(data)
    stats = sink.wait_done(0, TIMEOUT)
    assert stats.digest_in == hashlib.sha256(data).hexdigest()
    with socket.create_connection(source.address, TIMEOUT) as sock:
        got = b"".join(iter(lambda: sock.recv(65536), b""))
    assert hashlib.sha256(got).hexdigest() == source.sha256

    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", unused_port()), TIMEOUT)
    assert services.hanging().verify(timeout=0.5)
