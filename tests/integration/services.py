"""Real local TCP services for tunnel tests, on 127.0.0.1 ephemeral ports.

Each service runs in daemon threads, ends itself after `lifetime` seconds,
and stop() closes the listener and every connection it accepted.
"""

import hashlib
import random
import select
import socket
import threading
import time
from dataclasses import dataclass, field

DEFAULT_LIFETIME = 300.0
DEFAULT_TIMEOUT = 10.0


def pattern(size, seed=0):
    """Deterministic test bytes, the same for the same size and seed."""
    return random.Random(seed).randbytes(size)


_reserved = []


def unused_port():
    """A loopback port on which connects are refused.  The port stays bound
    (not listening) for the life of the process so that nothing else, not
    even a connect's own ephemeral port, can take it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    _reserved.append(sock)
    return sock.getsockname()[1]


@dataclass
class ConnStats:
    """What one accepted connection carried."""
    bytes_in: int = 0
    bytes_out: int = 0
    sha256_in: object = field(default_factory=hashlib.sha256)
    sha256_out: object = field(default_factory=hashlib.sha256)
    eof: bool = False       # the client finished sending (or reset)
    closed: bool = False    # the service is done with the connection

    @property
    def digest_in(self):
        return self.sha256_in.hexdigest()

    @property
    def digest_out(self):
        return self.sha256_out.hexdigest()


class TcpService:
    """Accept loop plus one thread per connection running handle(sock, st)."""

    backlog = 64

    def __init__(self, lifetime=DEFAULT_LIFETIME, listener=None):
        self.lifetime = lifetime
        self.conns = []
        self._cond = threading.Condition()
        self._socks = []
        self._threads = []
        self._stopping = threading.Event()
        # A caller may hand over a bound socket (a fixed port, another
        # network namespace); it is listened on at start().
        self.listener = listener
        if listener is None:
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = ("127.0.0.1", self.port)

    def start(self):
        self._deadline = time.monotonic() + self.lifetime
        self.listener.listen(self.backlog)
        self._spawn(self._accept_loop)
        return self

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True,
                                  name=type(self).__name__)
        self._threads.append(thread)
        thread.start()

    def _alive(self):
        return (not self._stopping.is_set()
                and time.monotonic() < self._deadline)

    def _accept_loop(self):
        poller = select.poll()
        poller.register(self.listener, select.POLLIN)
        while self._alive():
            try:
                if not poller.poll(100):
                    continue
                sock, _ = self.listener.accept()
            except OSError:
                break
            stats = ConnStats()
            with self._cond:
                self._socks.append(sock)
                self.conns.append(stats)
                self._cond.notify_all()
            self._spawn(self._serve, sock, stats)
        self.stop(join=False)

    def _serve(self, sock, stats):
        try:
            self.handle(sock, stats)
        except OSError:
            stats.eof = True
        finally:
            with self._cond:
                stats.closed = True
                self._cond.notify_all()
            try:
                sock.close()
            except OSError:
                pass

    def handle(self, sock, stats):
        raise NotImplementedError

    # helpers for handlers

    def _recv(self, sock, stats, size=65536):
        """One read, bounded by the service's life; b"" at EOF or stop."""
        # poll, not select: a test with a thousand connections has
        # descriptors beyond select's limit.
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        while self._alive():
            if poller.poll(100):
                data = sock.recv(size)
                with self._cond:
                    if data:
                        stats.bytes_in += len(data)
                        stats.sha256_in.update(data)
                    else:
                        stats.eof = True
                    self._cond.notify_all()
                return data
        return b""

    def _send(self, sock, stats, data):
        sock.sendall(data)
        with self._cond:
            stats.bytes_out += len(data)
            stats.sha256_out.update(data)
            self._cond.notify_all()

    # waiting

    def wait_for(self, fn, timeout=DEFAULT_TIMEOUT, what="condition"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = fn()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{type(self).__name__}: timed out after {timeout}s"
                        f" waiting for {what}")
                self._cond.wait(remaining)

    def wait_connections(self, n=1, timeout=DEFAULT_TIMEOUT):
        self.wait_for(lambda: len(self.conns) >= n, timeout,
                      f"{n} connections")
        return self.conns[:n]

    def wait_done(self, index=0, timeout=DEFAULT_TIMEOUT):
        """Stats of connection `index` once the service is done with it."""
        return self.wait_for(
            lambda: len(self.conns) > index and self.conns[index].closed
            and self.conns[index], timeout, f"end of connection {index}")

    def stop(self, join=True, timeout=5.0):
        self._stopping.set()
        with self._cond:
            socks = [self.listener] + self._socks
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        if join:
            for thread in self._threads:
                if thread is not threading.current_thread():
                    thread.join(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class EchoServer(TcpService):
    """Sends back everything it reads; closes after the client's EOF."""

    def handle(self, sock, stats):
        while True:
            data = self._recv(sock, stats)
            if not data:
                return
            self._send(sock, stats, data)


class SinkServer(TcpService):
    """Reads everything until EOF; stats give byte count and sha256."""

    def handle(self, sock, stats):
        while self._recv(sock, stats):
            pass


class SourceServer(TcpService):
    """On accept sends `size` deterministic bytes, then closes."""

    def __init__(self, size, seed=0, **kwargs):
        super().__init__(**kwargs)
        self.data = pattern(size, seed)
        self.sha256 = hashlib.sha256(self.data).hexdigest()

    def handle(self, sock, stats):
        self._send(sock, stats, self.data)
        sock.shutdown(socket.SHUT_WR)
        # Wait for the peer's close so an early RST cannot cut the tail.
        while self._recv(sock, stats):
            pass


class SlowReaderServer(TcpService):
    """Reads `read_size` bytes every `interval` seconds, or nothing while
    paused; a small receive buffer makes senders back up early."""

    def __init__(self, read_size=1024, interval=0.01, rcvbuf=4096,
                 **kwargs):
        super().__init__(**kwargs)
        self.read_size = read_size
        self.interval = interval
        self.running = threading.Event()
        self.running.set()
        if rcvbuf:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                     rcvbuf)

    def pause(self):
        self.running.clear()

    def resume(self):
        self.running.set()

    def handle(self, sock, stats):
        while self._alive():
            if not self.running.wait(0.1):
                continue
            if not self._recv(sock, stats, self.read_size):
                return
            self._stopping.wait(self.interval)


class HangingServer(TcpService):
    """A listener whose accept queue is full, so a further connect stays in
    SYN-SENT (its SYNs are dropped) until the connecting side gives up."""

    backlog = 0

    def start(self):
        self._deadline = time.monotonic() + self.lifetime
        self.listener.listen(self.backlog)
        self.fillers = []
        # Linux admits backlog+1 connections; fill until one hangs.
        for _ in range(8):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(self.address)
            self.fillers.append(sock)
            if not self._connects(sock, 0.5):
                break
        else:
            raise RuntimeError("could not fill the accept queue")
        self._socks.extend(self.fillers)
        return self

    @staticmethod
    def _connects(sock, timeout):
        _, writable, _ = select.select([], [sock], [], timeout)
        return bool(writable)

    def verify(self, timeout=0.5):
        """True when a fresh connect does not complete within `timeout`."""
        with socket.socket() as probe:
            probe.setblocking(False)
            probe.connect_ex(self.address)
            return not self._connects(probe, timeout)


class ScriptedHttpProxy(TcpService):
    """An HTTP proxy that answers CONNECT as the test scripts it.

    `behaviour(target)` names what to do for a CONNECT to "host:port":
    "relay" opens the tunnel to `upstream` (made by `connect_upstream`, e.g.
    inside a network namespace) and relays both ways; "close-mid-answer",
    "garbage", "long-head" or an HTTP status code (an int) misbehave.
    `targets` lists every CONNECT target in the order they came.
    """

    LONG_HEAD = b"HTTP/1.1 200 Connection established\r\n" + \
        b"".join(b"X-Padding-%04d: %s\r\n" % (i, b"p" * 40) for i in range(200))

    def __init__(self, behaviour, connect_upstream=None, **kwargs):
        super().__init__(**kwargs)
        self.behaviour = behaviour
        self.connect_upstream = connect_upstream
        self.targets = []
        self.heads = []

    def handle(self, sock, stats):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 16384:
            data = self._recv(sock, stats)
            if not data:
                return
            head += data
        head, _, rest = head.partition(b"\r\n\r\n")
        words = head.split(b"\r\n")[0].split()
        target = words[1].decode() if len(words) == 3 and words[0] == b"CONNECT" else "?"
        with self._cond:
            self.targets.append(target)
            self.heads.append(head.decode("latin-1"))
            self._cond.notify_all()
        what = self.behaviour(target)
        if what == "relay":
            self._relay(sock, stats, target, rest)
        elif what == "close-mid-answer":
            self._send(sock, stats, b"HTTP/1.1 200 Conn")
        elif what == "garbage":
            self._send(sock, stats, b"SSH-2.0-OpenSSH_9.2p1\r\n")
        elif what == "long-head":
            # Never ends its head; the agent hangs up once past its bound.
            self._send(sock, stats, self.LONG_HEAD)
            while self._recv(sock, stats):
                pass
        else:
            self._send(sock, stats, b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % what)
            while self._recv(sock, stats):
                pass

    def _relay(self, sock, stats, target, rest):
        upstream = self.connect_upstream(target)
        try:
            self._send(sock, stats, b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            ends = {sock: upstream, upstream: sock}
            while self._alive() and ends:
                ready, _, _ = select.select(list(ends), [], [], 0.1)
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    ends[end].sendall(data)
        finally:
            upstream.close()

    def wait_targets(self, n, timeout=DEFAULT_TIMEOUT, target=None):
        """The CONNECT targets once n of them (or n to `target`) came."""
        def count():
            return sum(1 for t in self.targets if target in (None, t))
        self.wait_for(lambda: count() >= n, timeout, f"{n} CONNECTs to {target or 'any'}")
        return list(self.targets)


class ServicePool:
    """Starts services and stops them all at once (a test's cleanup)."""

    def __init__(self):
        self.started = []

    def _add(self, service):
        self.started.append(service)
        return service.start()

    def echo(self, **kwargs):
        return self._add(EchoServer(**kwargs))

    def sink(self, **kwargs):
        return self._add(SinkServer(**kwargs))

    def source(self, size, seed=0, **kwargs):
        return self._add(SourceServer(size, seed, **kwargs))

    def slow_reader(self, **kwargs):
        return self._add(SlowReaderServer(**kwargs))

    def hanging(self, **kwargs):
        return self._add(HangingServer(**kwargs))

    def unused_port(self):
        return unused_port()

    def stop_all(self):
        for service in reversed(self.started):
            service.stop()
        self.started.clear()
