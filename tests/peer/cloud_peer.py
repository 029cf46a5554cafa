"""Scriptable cloud side for tunnel tests.

One listening port serves the token service, the proxy API and the
"ra-proxy" WebSocket, over TLS or plain TCP, the way the agent expects them
all behind `conn_port`.  HTTP request heads are read here so every request
can be recorded and routed; the WebSocket handshake and framing are left to
the sans-I/O ServerConnection of python3-websockets, an implementation
independent of the agent's.

Everything runs on one asyncio loop in a daemon thread.  Public methods may
be called from any other thread; waits take a timeout and raise
AssertionError when it passes.
"""

import asyncio
import base64
import collections
import concurrent.futures
import ctypes
import hashlib
import http
import json
import socket
import ssl
import struct
import threading
import time
import traceback
import types
from dataclasses import dataclass
from typing import Optional
from urllib.parse import parse_qsl, urlsplit

from websockets.connection import OPEN, SEND_EOF
from websockets.frames import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG,
                               OP_TEXT, Frame, Opcode)
from websockets.server import ServerConnection

SUBPROTOCOL = "ra-proxy"
DEFAULT_TIMEOUT = 10.0
MAX_HEAD = 64 * 1024

# --- tunnel messages ------------------------------------------------------

TunnelMsg = collections.namedtuple("TunnelMsg", "cmd client_id fwd payload")


def open_msg(client_id, fwd):
    return b"O" + struct.pack("<HB", client_id, fwd)


def close_msg(client_id):
    return b"C" + struct.pack("<H", client_id)


def data_msg(client_id, payload):
    return b"D" + struct.pack("<H", client_id) + bytes(payload)


def parse_msg(data):
    """Classify a binary message the way the agent does; None for anything
    the agent would discard."""
    data = bytes(data)
    if len(data) < 3:
        return None
    cmd = chr(data[0])
    (client_id,) = struct.unpack_from("<H", data, 1)
    if cmd == "O" and len(data) == 4:
        return TunnelMsg("O", client_id, data[3], b"")
    if cmd == "C" and len(data) == 3:
        return TunnelMsg("C", client_id, None, b"")
    if cmd == "D" and len(data) > 3:
        return TunnelMsg("D", client_id, None, data[3:])
    return None


class Message(collections.namedtuple("Message", "kind data")):
    """A whole WebSocket message: kind is "text" or "binary"."""
    __slots__ = ()

    @property
    def tunnel(self):
        return parse_msg(self.data) if self.kind == "binary" else None

    def json(self):
        return json.loads(self.data)


def tunnel_match(cmd=None, client_id=None):
    """Predicate for wait helpers: a binary tunnel message of that kind."""
    def match(msg):
        t = msg.tunnel
        return (t is not None and (cmd is None or t.cmd == cmd)
                and (client_id is None or t.client_id == client_id))
    return match


def make_token(pontra="localhost", camid=1, cmngrid=2, urlsafe=False,
               padding=True, extra=None):
    """Access token text: Base64 of the JSON the agent decodes.  Members
    given as None are left out."""
    obj = {k: v for k, v in (("camid", camid), ("cmngrid", cmngrid),
                             ("pontra", pontra)) if v is not None}
    obj.update(extra or {})
    raw = json.dumps(obj, separators=(",", ":")).encode()
    text = (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(raw)
    text = text.decode()
    return text if padding else text.rstrip("=")


# --- HTTP -----------------------------------------------------------------

@dataclass
class Request:
    """One request head as received (plain HTTP or WebSocket upgrade)."""
    index: int
    conn_index: int
    method: str
    path: str
    version: str
    headers: list          # [(name, value)] in order, names as sent
    raw: bytes
    sni: Optional[str]
    time: float            # time.monotonic() when the head was complete
    cipher: Optional[str] = None   # the TLS suite negotiated, e.g.
                                   # "TLS_CHACHA20_POLY1305_SHA256"
    tls_version: Optional[str] = None
    session_reused: Optional[bool] = None  # the TLS handshake resumed a
                                           # session (server side's view)
    body: bytes = b""
    status: Optional[int] = None   # what the peer answered, once it has

    def get(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def get_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def is_upgrade(self):
        return "websocket" in (self.get("Upgrade") or "").lower()

    @property
    def route(self):
        return urlsplit(self.path).path

    @property
    def query(self):
        return dict(parse_qsl(urlsplit(self.path).query,
                              keep_blank_values=True))


@dataclass
class Response:
    """A scripted HTTP answer.

    chunks: body pieces written separately, chunk_delay seconds apart, as a
    Content-Length body or (chunked=True) as chunked transfer-coding.
    Content-Length/Transfer-Encoding are added unless `headers` has them.
    delay: wait before answering; drop: abort the connection instead of
    answering; raw: send exactly these bytes instead of a formatted answer;
    keep_open: keep the connection for further requests instead of closing.
    """
    status: int = 200
    body: object = b""
    headers: Optional[list] = None
    chunks: Optional[list] = None
    chunk_delay: float = 0.0
    chunked: bool = False
    delay: float = 0.0
    drop: bool = False
    keep_open: bool = False
    raw: Optional[bytes] = None
    reason: Optional[str] = None

    @classmethod
    def json(cls, obj, status=200, headers=None, **kwargs):
        return cls(status, json.dumps(obj),
                   headers=[("Content-Type", "application/json")]
                   + list(headers or []), **kwargs)

    def pieces(self):
        if self.chunks is not None:
            return [_to_bytes(c) for c in self.chunks]
        return [_to_bytes(self.body)]

    def head(self):
        reason = self.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Unknown"
        headers = list(self.headers or [])
        names = {k.lower() for k, _ in headers}
        if self.chunked:
            if "transfer-encoding" not in names:
                headers.append(("Transfer-Encoding", "chunked"))
        elif "content-length" not in names:
            size = sum(len(p) for p in self.pieces())
            headers.append(("Content-Length", str(size)))
        if not self.keep_open and "connection" not in names:
            headers.append(("Connection", "close"))
        lines = [f"HTTP/1.1 {self.status} {reason}"]
        lines += [f"{k}: {v}" for k, v in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def _to_bytes(data):
    return data.encode() if isinstance(data, str) else bytes(data)


def _parse_head(head):
    """(method, target, version, headers) or None if malformed."""
    lines = head[:-4].split(b"\r\n")
    parts = lines[0].decode("latin-1").split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not name or name != name.strip():
            return None
        headers.append((name.decode("latin-1"),
                        value.strip(b" \t").decode("latin-1")))
    return parts[0], parts[1], parts[2], headers


class _ScriptedHandler:
    def __init__(self, responses, default):
        self.responses = collections.deque(responses)
        self.default = default

    def __call__(self, request):
        if self.responses:
            return self.responses.popleft()
        return self.default if self.default is not None else Response(404)


# --- WebSocket ------------------------------------------------------------

class _WsProtocol(ServerConnection):
    """ServerConnection whose automatic pong can be switched off."""
    auto_pong = True

    def recv_frame(self, frame):
        if frame.opcode is OP_PING and not self.auto_pong:
            self.events.append(frame)
            return
        super().recv_frame(frame)


class TunnelClient:
    """The cloud end of one tunnelled client connection (one client_id)."""

    def __init__(self, session, client_id):
        self.session = session
        self.client_id = client_id
        self._data = bytearray()
        self.data_messages = 0
        self.closed = False       # the agent sent 'C' for this id
        # When the close came, and how many bytes had come before it.
        self.closed_at = None
        self.bytes_at_close = None

    @property
    def data(self):
        with self.session._cond:
            return bytes(self._data)

    def sha256(self):
        with self.session._cond:
            return hashlib.sha256(self._data).hexdigest()

    def wait_bytes(self, n, timeout=DEFAULT_TIMEOUT):
        (data,) = self.session.wait_for(
            lambda: (bytes(self._data),) if len(self._data) >= n else None,
            timeout, f"{n} bytes for client {self.client_id}")
        return data

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        self.session.wait_for(lambda: self.closed, timeout,
                              f"close of client {self.client_id}")

    def open(self, fwd):
        self.session.send_binary(open_msg(self.client_id, fwd))

    def close(self):
        self.session.send_binary(close_msg(self.client_id))

    def send(self, data, chunk=4000):
        """Queue `data` as data messages of at most `chunk` payload bytes."""
        data = bytes(data)
        msgs = [data_msg(self.client_id, data[i:i + chunk])
                for i in range(0, len(data), chunk)]
        self.session._submit(
            ("frames", [(OP_BINARY, m, True) for m in msgs], False))


class WsSession:
    """One accepted tunnel WebSocket.

    Sends are queued in order and written by one task that respects the
    transport's flow control; flush() waits until they reached the
    transport.  `messages` holds whole messages in arrival order; with
    keep_messages False, data messages only feed the per-client streams.
    """

    def __init__(self, peer, conn, ws, request):
        self.peer = peer
        self.request = request
        self.index = None
        self._conn = conn
        self._ws = ws
        self._cond = peer._cond
        self.messages = []
        self.frames = []          # (opcode name, fin, payload length)
        self.pings = []
        self.pongs = []
        self.errors = []
        self.keep_messages = True
        # With coalesce, the frames of one send call go out in one write, so
        # that TLS packs several frames into each record, as buffered servers do.
        self.coalesce = False
        self.payload_bytes_received = 0
        self.wire_bytes_received = 0
        # Frames handed to the transport with its buffer drained below the
        # high-water mark: how far the agent let this side's sends go.
        self.frames_written = 0
        self.close_code = None
        self.close_reason = None
        self.closed = threading.Event()
        self._clients = {}
        self._partial = None
        self._cursor = 0
        self._ops = asyncio.Queue()
        self._writer = asyncio.get_running_loop().create_task(
            self._write_loop())

    @property
    def subprotocol(self):
        return self._ws.subprotocol

    @property
    def client_address(self):
        """The agent's end of this WebSocket's TCP connection, (host, port)
        as the peer saw it accept."""
        return self._conn.client_address

    @property
    def protocol_error(self):
        """What the library found wrong in the agent's frames, if anything."""
        exc = self._ws.parser_exc
        return None if exc is None else repr(exc)

    @property
    def auto_pong(self):
        return self._ws.auto_pong

    @auto_pong.setter
    def auto_pong(self, value):
        self._ws.auto_pong = bool(value)

    # waiting

    def wait_for(self, fn, timeout=DEFAULT_TIMEOUT, what="condition"):
        return self.peer.wait_for(fn, timeout, what)

    def wait_message(self, predicate=None, timeout=DEFAULT_TIMEOUT, start=0):
        """First message from index `start` on that matches."""
        def find():
            for msg in self.messages[start:]:
                if predicate is None or predicate(msg):
                    return msg
            return None
        return self.wait_for(find, timeout, "a matching message")

    def next_message(self, predicate=None, timeout=DEFAULT_TIMEOUT):
        """First matching message after the previous next_message() result;
        messages skipped over are not looked at again."""
        def find():
            for i in range(self._cursor, len(self.messages)):
                msg = self.messages[i]
                if predicate is None or predicate(msg):
                    self._cursor = i + 1
                    return msg
            return None
        return self.wait_for(find, timeout, "the next matching message")

    def hello(self, timeout=DEFAULT_TIMEOUT):
        return self.wait_message(lambda m: m.kind == "text", timeout).json()

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        if not self.closed.wait(timeout):
            raise AssertionError(f"session not closed within {timeout}s")

    def client(self, client_id):
        with self._cond:
            if client_id not in self._clients:
                self._clients[client_id] = TunnelClient(self, client_id)
            return self._clients[client_id]

    # sending (queued in order)

    def send_binary(self, data, fragments=1):
        self._submit(("frames", _fragment(OP_BINARY, data, fragments), False))

    def send_text(self, data, fragments=1):
        self._submit(("frames", _fragment(OP_TEXT, data, fragments), False))

    def send_frames(self, frames):
        """Raw frames [(opcode, data, fin)], sent even when they break the
        fragmentation rules (control frames must still be short and final)."""
        self._submit(("frames", [(Opcode(op), _to_bytes(d), fin)
                                 for op, d, fin in frames], True))

    def send_ping(self, data=b""):
        self._submit(("frames", [(OP_PING, _to_bytes(data), True)], True))

    def send_raw(self, data):
        self._submit(("raw", bytes(data)))

    def close(self, code=1000, reason=""):
        self._submit(("close", code, reason))

    def drop(self):
        """Abort the TCP connection without a close frame; anything queued
        before is handed to the transport first but may be lost."""
        self._submit(("drop",))

    def flush(self, timeout=DEFAULT_TIMEOUT):
        done = threading.Event()
        self._submit(("flush", done))
        if not done.wait(timeout):
            raise AssertionError(f"sends not flushed within {timeout}s")

    def pause_reading(self):
        self.peer._call(lambda: self._conn.transport.pause_reading())

    def resume_reading(self):
        self.peer._call(lambda: self._conn.transport.resume_reading())

    # loop side

    def _submit(self, op):
        self.peer._loop.call_soon_threadsafe(self._enqueue, op)

    def _enqueue(self, op):
        if not self.closed.is_set():
            self._ops.put_nowait(op)
        elif op[0] == "flush":
            op[1].set()         # nothing will be sent any more

    async def _write_loop(self):
        while True:
            op = await self._ops.get()
            try:
                if op[0] == "flush":
                    op[1].set()
                elif op[0] == "frames" and self.coalesce:
                    for opcode, data, fin in op[1]:
                        self._send_frame(opcode, data, fin, raw=op[2])
                    pending = [d for d in self._ws.data_to_send() if d != SEND_EOF]
                    self._conn.transport.write(b"".join(pending))
                    await self._conn.drain()
                    self.frames_written += len(op[1])
                elif op[0] == "frames":
                    for opcode, data, fin in op[1]:
                        self._send_frame(opcode, data, fin, raw=op[2])
                        self._conn.flush_ws()
                        await self._conn.drain()
                        self.frames_written += 1
                elif op[0] == "close":
                    self._ws.send_close(op[1], op[2])
                    self._conn.flush_ws()
                elif op[0] == "raw":
                    self._conn.transport.write(op[1])
                elif op[0] == "drop":
                    self._conn.transport.abort()
            except ConnectionError:
                pass        # connection_lost ends this task
            except Exception as exc:
                with self._cond:
                    self.errors.append(f"{op[0]}: {exc!r}")

    def _send_frame(self, opcode, data, fin, raw):
        ws = self._ws
        if raw:
            ws.send_frame(Frame(opcode, data, fin))
        elif opcode == OP_CONT:
            ws.send_continuation(data, fin)
        elif opcode == OP_TEXT:
            ws.send_text(data, fin)
        else:
            ws.send_binary(data, fin)

    def _receive(self, data):
        self.wire_bytes_received += len(data)
        try:
            self._ws.receive_data(data)
        except EOFError:
            return      # data after the closing handshake is dropped
        self._handle_events(self._ws.events_received())
        self._conn.flush_ws()

    def _handle_events(self, events):
        with self._cond:
            for frame in events:
                self.frames.append((frame.opcode.name, frame.fin,
                                    len(frame.data)))
                if frame.opcode in (OP_TEXT, OP_BINARY):
                    kind = "text" if frame.opcode is OP_TEXT else "binary"
                    self._partial = (kind, bytearray(frame.data))
                elif frame.opcode is OP_CONT and self._partial:
                    self._partial[1].extend(frame.data)
                elif frame.opcode is OP_PING:
                    self.pings.append(frame.data)
                elif frame.opcode is OP_PONG:
                    self.pongs.append(frame.data)
                elif frame.opcode is OP_CLOSE:
                    rcvd = self._ws.close_rcvd
                    self.close_code = rcvd.code if rcvd else None
                    self.close_reason = rcvd.reason if rcvd else None
                if frame.opcode in (OP_TEXT, OP_BINARY, OP_CONT):
                    self.payload_bytes_received += len(frame.data)
                    if frame.fin and self._partial:
                        self._message(Message(self._partial[0],
                                              bytes(self._partial[1])))
                        self._partial = None
            self._cond.notify_all()

    def _message(self, msg):
        t = msg.tunnel
        if t is not None and t.cmd in "DC":
            client = self.client(t.client_id)
            if t.cmd == "D":
                client._data += t.payload
                client.data_messages += 1
            elif not client.closed:
                client.closed = True
                client.closed_at = time.monotonic()
                client.bytes_at_close = len(client._data)
        if self.keep_messages or t is None or t.cmd != "D":
            self.messages.append(msg)

    def _lost(self):
        self._writer.cancel()
        while not self._ops.empty():
            op = self._ops.get_nowait()
            if op[0] == "flush":
                op[1].set()
        with self._cond:
            if self.close_code is None:
                self.close_code = self._ws.close_code or 1006
            self.closed.set()
            self._cond.notify_all()


def _fragment(opcode, data, fragments):
    """Split `data` evenly over `fragments` frames (some may be empty)."""
    data = _to_bytes(data)
    n = max(1, fragments)
    parts = [data[i * len(data) // n:(i + 1) * len(data) // n]
             for i in range(n)]
    frames = [(opcode, parts[0], n == 1)]
    frames += [(OP_CONT, p, i == n - 1) for i, p in enumerate(parts[1:], 1)]
    return frames


# --- connections ----------------------------------------------------------

class _Connection(asyncio.Protocol):
    """One accepted TCP connection: HTTP requests, then maybe a WebSocket."""

    def __init__(self, peer):
        self.peer = peer
        self.raw_transport = None   # TCP, under TLS when the peer has a cert
        self.transport = None       # what requests are read from
        self.buffer = bytearray()
        self.sni = None
        self.cipher = None
        self.tls_version = None
        self.session_reused = None
        self.session = None
        self.client_address = None
        self.busy = False
        self.closed = False
        self._writable = asyncio.Event()
        self._writable.set()

    def connection_made(self, transport):
        self.raw_transport = transport
        self.client_address = transport.get_extra_info("peername")[:2]
        self.peer._protocols.add(self)
        with self.peer._cond:
            self.index = self.peer._connections
            self.peer._connections += 1
            self.peer._cond.notify_all()
        if self.peer._ssl is None:
            self.transport = transport
        else:
            transport.pause_reading()
            self.peer._spawn(self._start_tls(transport))

    async def _start_tls(self, raw):
        loop = asyncio.get_running_loop()
        try:
            tls = await loop.start_tls(raw, self, self.peer._ssl,
                                       server_side=True,
                                       ssl_handshake_timeout=DEFAULT_TIMEOUT)
        except Exception as exc:
            with self.peer._cond:
                self.peer.tls_errors.append((self.index, repr(exc)))
                self.peer._cond.notify_all()
            self.connection_lost(exc)
            return
        if tls is None:
            # The client hung up before its hello: nothing to handshake.
            self.connection_lost(None)
            return
        ssl_object = tls.get_extra_info("ssl_object")
        self.sni = getattr(ssl_object, "peer_sni", None)
        self.cipher, self.tls_version, _ = ssl_object.cipher()
        self.session_reused = ssl_object.session_reused
        self.transport = tls
        self._process()

    def data_received(self, data):
        if self.session is not None:
            self.session._receive(data)
            return
        self.buffer += data
        if self.transport is not None:
            self._process()

    def eof_received(self):
        if self.session is not None:
            try:
                self.session._ws.receive_eof()
            except EOFError:
                pass
            self.flush_ws()
        return False

    def connection_lost(self, exc):
        if self.closed:
            return
        self.closed = True
        self._writable.set()
        self.peer._protocols.discard(self)
        if self.session is not None:
            self.session._lost()

    def pause_writing(self):
        self._writable.clear()

    def resume_writing(self):
        self._writable.set()

    async def drain(self):
        await self._writable.wait()
        if self.closed:
            raise ConnectionResetError("connection lost")

    def flush_ws(self):
        for data in self.session._ws.data_to_send():
            if data == SEND_EOF:
                self.transport.close()
            else:
                self.transport.write(data)

    # HTTP requests

    def _process(self):
        while not self.busy and not self.closed and self.session is None:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self._answer_now(None, Response(431))
                return
            head = bytes(self.buffer[:end + 4])
            parsed = _parse_head(head)
            method, path, version, headers = parsed or ("", "", "", [])
            length = 0
            for k, v in headers:
                if k.lower() == "content-length" and v.isdigit():
                    length = int(v)
            if len(self.buffer) < end + 4 + length:
                return
            body = bytes(self.buffer[end + 4:end + 4 + length])
            del self.buffer[:end + 4 + length]
            request = self.peer._record(
                conn_index=self.index, method=method, path=path,
                version=version, headers=headers, raw=head, body=body,
                sni=self.sni, cipher=self.cipher, tls_version=self.tls_version,
                session_reused=self.session_reused)
            if parsed is None:
                self._answer_now(request, Response(400, "malformed head\n"))
            elif request.is_upgrade:
                self._upgrade(request)
            else:
                self._answer_now(request, self.peer._route(request))

    def _answer_now(self, request, response):
        self.busy = True
        self.peer._spawn(self._answer(request, response))

    async def _answer(self, request, response):
        try:
            if request is not None:
                request.status = None if response.drop else response.status
            if response.delay:
                await asyncio.sleep(response.delay)
            if self.closed:
                return
            if response.drop:
                self.transport.abort()
                return
            if response.raw is not None:
                self.transport.write(response.raw)
                self.transport.close()
                return
            self.transport.write(response.head())
            for i, piece in enumerate(response.pieces()):
                if i and response.chunk_delay:
                    await asyncio.sleep(response.chunk_delay)
                if response.chunked:
                    if not piece:
                        continue     # an empty chunk would end the body
                    piece = b"%x\r\n%s\r\n" % (len(piece), piece)
                self.transport.write(piece)
                await self.drain()
            if response.chunked:
                self.transport.write(b"0\r\n\r\n")
            if not response.keep_open:
                self.transport.close()
                return
        except ConnectionError:
            return
        self.busy = False
        self._process()

    # WebSocket upgrade

    def _upgrade(self, request):
        peer = self.peer
        policy = peer.upgrade_policy
        verdict = peer._run_script(policy, request) if callable(policy) \
            else policy
        if verdict is None and peer.ws_path is not None \
                and request.route != peer.ws_path:
            verdict = 404
        if isinstance(verdict, Response):
            self._answer_now(request, verdict)
            return
        ws = _WsProtocol(subprotocols=peer.subprotocols, max_size=None)
        ws.auto_pong = peer.auto_pong
        try:
            # The head is fed again so the library does its own parsing.
            ws.receive_data(request.raw + bytes(self.buffer))
            self.buffer.clear()
            events = ws.events_received()
            ws_request = events[0]
        except Exception as exc:
            self._answer_now(request, Response(400, f"{exc}\n"))
            return
        if verdict is None:
            response = ws.accept(ws_request)
            if (response.status_code == 101 and peer.subprotocols
                    and ws.subprotocol is None):
                verdict = 400
        if verdict is not None:
            try:
                status = http.HTTPStatus(verdict)
            except ValueError:
                status = types.SimpleNamespace(value=verdict, phrase="Unknown")
            response = ws.reject(status, "rejected by test peer\n")
        request.status = response.status_code
        ws.send_response(response)
        if ws.state is not OPEN:
            for data in ws.data_to_send():
                if data == SEND_EOF:
                    self.transport.close()
                else:
                    self.transport.write(data)
            return
        self.session = WsSession(peer, self, ws, request)
        self.flush_ws()
        peer._add_session(self.session)
        self.session._handle_events(events[1:])
        self.flush_ws()

    def abort(self):
        (self.transport or self.raw_transport).abort()


# --- the peer -------------------------------------------------------------

class CloudPeer:
    """The cloud end of the agent's three connections, on one port.

    rcvbuf: socket receive buffer of accepted connections; a small one makes
    the agent's sends back up soon after a session pauses reading.
    upgrade_policy: None accepts WebSocket upgrades; an int status rejects
    them through the library, a Response is served as plain HTTP instead;
    a callable(request) returns one of these.
    ws_path: when set, upgrades to another path get 404.
    sock: a bound socket to serve on instead of one made from host and port
    (e.g. one made inside another network namespace).
    max_tls: the newest TLS version served (an ssl.TLSVersion), e.g. TLS 1.2
    to see the agent's TLS 1.2 cipher order.
    suites: the OpenSSL cipher names served, TLS 1.3 suites and TLS 1.2
    ciphers alike (e.g. only the AES-256-GCM ones), in the server's order;
    None serves OpenSSL's defaults.
    num_tickets: TLS 1.3 session tickets issued per handshake (OpenSSL's 2
    by default; 0 issues none). One server TLS context serves every
    connection, so a ticket issued on one resumes on the next until
    renew_tls() replaces the context, as a restarted server would.

    Like most servers, the peer takes the first cipher of the client's list
    that it supports: the client's order rules.
    """

    def __init__(self, certfile=None, keyfile=None, host="127.0.0.1", port=0,
                 rcvbuf=None, sock=None, max_tls=None, num_tickets=None, suites=None):
        self.host = host
        self.port = port
        self.rcvbuf = rcvbuf
        self._sock = sock
        self._tls_settings = (certfile, keyfile, max_tls, num_tickets, suites)
        self._ssl = None
        if certfile:
            self._ssl = self._server_context()
        self.upgrade_policy = None
        self.ws_path = None
        self.subprotocols = [SUBPROTOCOL]
        self.auto_pong = True
        self.tls_errors = []      # (connection index, error text)
        self.errors = []          # failures inside the peer's own scripting
        self._cond = threading.Condition()
        self._requests = []
        self._sessions = []
        self._session_cursor = 0
        self._handlers = {}
        self._connections = 0
        self._protocols = set()
        self._tasks = set()
        self._loop = None
        self._thread = None
        self._server = None

    def _server_context(self):
        certfile, keyfile, max_tls, num_tickets, suites = self._tls_settings
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE
        if suites is not None:
            _serve_only(ctx, suites)
        if max_tls is not None:
            ctx.maximum_version = max_tls
        if num_tickets is not None:
            ctx.num_tickets = num_tickets
        ctx.set_alpn_protocols(["http/1.1"])
        ctx.sni_callback = _remember_sni
        return ctx

    def renew_tls(self):
        """Connections from here on get a new server TLS context: new
        ticket keys and an empty session cache, so no earlier session
        resumes."""
        if self._ssl is not None:
            self._ssl = self._server_context()

    # lifecycle

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            self._loop = loop
            try:
                self._server = loop.run_until_complete(loop.create_server(
                    lambda: _Connection(self), sock=self._listen_socket()))
                self.port = self._server.sockets[0].getsockname()[1]
            except Exception as exc:
                failure.append(exc)
                ready.set()
                loop.close()
                return
            ready.set()
            loop.run_forever()
            loop.close()

        self._thread = threading.Thread(target=run, name="cloud-peer",
                                        daemon=True)
        self._thread.start()
        if not ready.wait(DEFAULT_TIMEOUT):
            raise RuntimeError("cloud peer did not start")
        if failure:
            self._thread.join(DEFAULT_TIMEOUT)
            self._thread = None
            raise failure[0]
        return self

    def _listen_socket(self):
        if self._sock is not None:
            return self._sock
        family = socket.getaddrinfo(self.host, self.port,
                                    type=socket.SOCK_STREAM)[0][0]
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            # Set before listen() so accepted sockets inherit it and the
            # kernel does not grow it.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.bind((self.host, self.port))
        return sock

    def stop(self, timeout=5.0):
        if self._thread is None:
            return
        fut = asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop)
        try:
            fut.result(timeout)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout)
        self._thread = None

    async def _shutdown(self):
        self._server.close()
        for proto in list(self._protocols):
            proto.abort()
        for _ in range(100):        # let connection_lost callbacks run
            if not self._protocols:
                break
            await asyncio.sleep(0.01)
        tasks = [t for t in asyncio.all_tasks()
                 if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=1.0)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # scripting

    def set_http_handler(self, path_prefix, handler):
        """handler(request) returns a Response (or an int status); the
        longest matching prefix wins."""
        with self._cond:
            self._handlers[path_prefix] = handler

    def script_http(self, path_prefix, responses, default=None):
        """Answer with `responses` in order, then with `default` (404 when
        None)."""
        self.set_http_handler(path_prefix,
                              _ScriptedHandler(responses, default))

    def serve_provisioning(self, token, ws_host="localhost",
                           ws_path="/device-ws", require_auth=True):
        """Default token service and proxy API answers.  With require_auth
        the proxy API answers 403 unless Authorization is the token."""
        self.set_http_handler("/v1/token", lambda r: Response.json(
            {"access_token": token}))

        def endpoint(request):
            if require_auth and request.get("Authorization") != token:
                return Response(403, "bad token\n")
            return Response.json({"domain": ws_host, "path": ws_path})
        self.set_http_handler("/api/ws-endpoint", endpoint)
        self.ws_path = ws_path

    # observation

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    @property
    def sessions(self):
        with self._cond:
            return list(self._sessions)

    @property
    def connections(self):
        """Number of TCP connections accepted so far."""
        with self._cond:
            return self._connections

    @property
    def open_connections(self):
        """Accepted connections whose end this peer has not yet handled."""
        return self._call(lambda: len(self._protocols))

    def wait_for(self, fn, timeout=DEFAULT_TIMEOUT, what="condition"):
        """Wait until fn() (called under the peer's lock) is truthy and
        return its value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = fn()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"timed out after {timeout}s waiting for {what}")
                self._cond.wait(remaining)

    def wait_request(self, predicate=None, timeout=DEFAULT_TIMEOUT, start=0):
        """First request from index `start` matching `predicate`: a
        callable(request), or a string the path must start with."""
        if isinstance(predicate, str):
            prefix = predicate
            predicate = lambda r: r.path.startswith(prefix)

        def find():
            for request in self._requests[start:]:
                if predicate is None or predicate(request):
                    return request
            return None
        return self.wait_for(find, timeout, f"request matching {predicate}")

    def wait_session(self, timeout=DEFAULT_TIMEOUT):
        """The next session not yet returned, in order of acceptance."""
        def find():
            if self._session_cursor < len(self._sessions):
                self._session_cursor += 1
                return self._sessions[self._session_cursor - 1]
            return None
        return self.wait_for(find, timeout, "a new WebSocket session")

    # loop side

    def _call(self, fn, timeout=DEFAULT_TIMEOUT):
        """Run fn on the loop thread and return its result."""
        if threading.current_thread() is self._thread:
            return fn()
        fut = concurrent.futures.Future()

        def run():
            try:
                fut.set_result(fn())
            except Exception as exc:
                fut.set_exception(exc)
        self._loop.call_soon_threadsafe(run)
        return fut.result(timeout)

    def _spawn(self, coro):
        # The loop keeps only weak references to tasks.
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _record(self, **fields):
        with self._cond:
            request = Request(index=len(self._requests),
                              time=time.monotonic(), **fields)
            self._requests.append(request)
            self._cond.notify_all()
            return request

    def _add_session(self, session):
        with self._cond:
            session.index = len(self._sessions)
            self._sessions.append(session)
            self._cond.notify_all()

    def _route(self, request):
        with self._cond:
            prefixes = [p for p in self._handlers
                        if request.path.startswith(p)]
            handler = (self._handlers[max(prefixes, key=len)]
                       if prefixes else None)
        if handler is None:
            return Response(404, "no handler\n")
        response = self._run_script(handler, request)
        if isinstance(response, int):
            response = Response(response)
        return response if response is not None else Response(404)

    def _run_script(self, fn, request):
        """A test's handler or policy; its failure is answered with 500 and
        reported by `errors`."""
        try:
            return fn(request)
        except Exception:
            with self._cond:
                self.errors.append(traceback.format_exc())
            return Response(500, "test script failed\n")


def _serve_only(ctx, suites):
    """Limits ctx to the cipher names in suites. Python's ssl sets only the
    TLS 1.2 list; the TLS 1.3 suites go straight to the context's SSL_CTX
    (the first field after the object header in CPython's SSLContext),
    through the libssl the ssl module itself uses. The context's own list is
    read back, so a layout that differs fails here, loudly."""
    tls13 = [name for name in suites if name.startswith("TLS_")]
    tls12 = [name for name in suites if not name.startswith("TLS_")]
    if tls12:
        ctx.set_ciphers(":".join(tls12))
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if tls13:
        libssl = ctypes.CDLL("libssl.so.3")
        libssl.SSL_CTX_set_ciphersuites.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        ssl_ctx = ctypes.c_void_p.from_address(id(ctx) + object.__basicsize__).value
        if libssl.SSL_CTX_set_ciphersuites(ssl_ctx, ":".join(tls13).encode()) != 1:
            raise ValueError(f"TLS 1.3 suites refused: {tls13}")
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    served = [c["name"] for c in ctx.get_ciphers()]
    if served != tls13 + tls12:
        raise ValueError(f"the peer would serve {served}, not {suites}")


def _remember_sni(ssl_object, server_name, context):
    ssl_object.peer_sni = server_name
