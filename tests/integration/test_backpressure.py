"""Local services that write while they read, behind a tunnel whose writes
to them back up.

An echo or a server answering early to a large upload stops reading while
its own write blocks; the agent must keep reading from it while part of a
payload still waits to be written, or neither side moves again.  Each test
checks every byte both ways by checksum, and a transfer that stops moving
fails with the CPU the agent used meanwhile: a stalled agent must sleep, not
spin.
"""

import hashlib
import os
import random
import socket
import time

import pytest

from cloud_peer import CloudPeer, data_msg
from services import TcpService, pattern
from test_local_connections import reader_held, start_tunnel

KIB = 1024
MIB = 1024 * 1024

# Emulated and sanitized agents run several times slower: they get longer
# deadlines and a looser CPU bound, still far below a core kept busy.
SLOW_AGENT = bool(os.environ.get("PONTRA_HARNESS_WRAPPER") or os.environ.get("PONTRA_SANITIZE"))
# No byte moving for this long is a stall.
STALL_AFTER = 8.0 if SLOW_AGENT else 2.0
# CPU of the agent's busiest thread is measured over this window of a stall.
CPU_WINDOW = 2.0
CPU_LIMIT = 0.6 if SLOW_AGENT else 0.2
TRANSFER_TIMEOUT = 240.0 if SLOW_AGENT else 60.0

# Socket buffers of the local services: small, so that their writes block
# soon after the agent stops reading them.
SERVICE_BUFFER = 8 * KIB


def sha(data):
    return hashlib.sha256(data).hexdigest()


def large_messages(data, seed, smallest=20 * KIB, largest=70 * KIB):
    """`data` cut into pieces of varied sizes, each to be one data message."""
    rng = random.Random(seed)
    pieces, offset = [], 0
    while offset < len(data):
        size = rng.randint(smallest, largest)
        pieces.append(data[offset:offset + size])
        offset += size
    return pieces


def send_in_large_messages(session, client_id, data, seed):
    for piece in large_messages(data, seed):
        session.send_binary(data_msg(client_id, piece))


# --- CPU of the agent -----------------------------------------------------

def thread_cpu_seconds(pid):
    """{tid: utime + stime in seconds} for every thread of process `pid`."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue        # a thread that just ended
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / ticks
    return out


def busiest_thread_cpu(pid, window=CPU_WINDOW):
    """(tid, seconds) of the thread of `pid` that used the most CPU over the
    next `window` seconds of wall time.  The harness's service thread is the
    one that would spin; measuring every thread needs no guess which it is."""
    before = thread_cpu_seconds(pid)
    time.sleep(window)      # the measurement itself, not a synchronisation
    after = thread_cpu_seconds(pid)
    used = {tid: after[tid] - before.get(tid, 0.0) for tid in after}
    tid = max(used, key=used.get)
    return tid, used[tid]


# --- waiting on a transfer ------------------------------------------------

class Transfer:
    """Byte counts of one tunnelled connection seen from both ends: the local
    service's connection stats and what the cloud's client received."""

    def __init__(self, h, service, client):
        self.h = h
        self.service = service
        self.client = client

    @property
    def stats(self):
        return self.service.conns[0]

    def counts(self):
        stats = self.stats
        return (stats.bytes_in, stats.bytes_out, len(self.client.data))

    def describe(self, counts=None):
        into, out, cloud = counts or self.counts()
        return (f"service read {into} and wrote {out} bytes,"
                f" the cloud received {cloud} bytes")

    def wait(self, done, what, timeout=TRANSFER_TIMEOUT):
        """Waits until done(counts); fails as soon as no byte moved for
        STALL_AFTER seconds, with the CPU the agent used in the stall."""
        deadline = time.monotonic() + timeout
        last, moved = self.counts(), time.monotonic()
        while not done(last):
            now = time.monotonic()
            if now > deadline:
                pytest.fail(f"{what}: still moving but not done within"
                            f" {timeout}s; {self.describe(last)}")
            if now - moved >= STALL_AFTER:
                tid, cpu = busiest_thread_cpu(self.h.proc.pid)
                if self.counts() == last:
                    pytest.fail(
                        f"{what}: stalled, no byte moved for"
                        f" {STALL_AFTER + CPU_WINDOW:.0f}s ({self.describe(last)});"
                        f" meanwhile the agent's thread {tid} used {cpu:.2f}s"
                        f" of CPU in {CPU_WINDOW:.0f}s")
            time.sleep(0.05)
            counts = self.counts()
            if counts != last:
                last, moved = counts, time.monotonic()
        return last

    def wait_still(self, quiet, timeout=TRANSFER_TIMEOUT):
        """Waits until no byte moved for `quiet` seconds (every pipe full);
        returns the counts then."""
        deadline = time.monotonic() + timeout
        last, moved = self.counts(), time.monotonic()
        while time.monotonic() - moved < quiet:
            if time.monotonic() > deadline:
                pytest.fail(f"bytes never stopped moving within {timeout}s;"
                            f" {self.describe(last)}")
            time.sleep(0.05)
            counts = self.counts()
            if counts != last:
                last, moved = counts, time.monotonic()
        return last


# --- local services that write while they read ---------------------------

class SmallBufferService(TcpService):
    """A service whose connections have SERVICE_BUFFER-sized socket buffers.
    They are set on the listener, before listen(), so that every accepted
    socket has them from its handshake on: the window it offers is agreed
    small from the start instead of shrinking under data already in flight."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            self.listener.setsockopt(socket.SOL_SOCKET, option, SERVICE_BUFFER)
        self.buffer_sizes = []

    def handle(self, sock, stats):
        largest = max(sock.getsockopt(socket.SOL_SOCKET, option)
                      for option in (socket.SO_RCVBUF, socket.SO_SNDBUF))
        with self._cond:
            self.buffer_sizes.append(largest)
            self._cond.notify_all()
        self.serve(sock, stats)

    def check_small_buffers(self):
        self.wait_for(lambda: self.buffer_sizes, what="an accepted connection")
        # The kernel doubles what was asked for; more means it was not taken.
        assert max(self.buffer_sizes) <= 2 * SERVICE_BUFFER, self.buffer_sizes


class BlockingEcho(SmallBufferService):
    """Writes back what it reads with a blocking write, in one loop: while
    its write blocks it reads nothing."""

    def serve(self, sock, stats):
        while True:
            data = self._recv(sock, stats)
            if not data:
                return
            self._send(sock, stats, data)


class EarlyAnswer(SmallBufferService):
    """A single-threaded server that answers a large upload before the
    upload is over: after the first bytes it alternates a blocking write of
    one answer chunk and one read of the upload, then writes or reads what is
    left, then ends its answer.  Once its write blocks it reads nothing."""

    def __init__(self, upload_size, answer, chunk=16 * KIB, **kwargs):
        super().__init__(**kwargs)
        self.upload_size = upload_size
        self.answer = answer
        self.chunk = chunk

    def serve(self, sock, stats):
        if not self._recv(sock, stats, self.chunk):
            return
        sent = 0
        while sent < len(self.answer) or stats.bytes_in < self.upload_size:
            if sent < len(self.answer):
                piece = self.answer[sent:sent + self.chunk]
                self._send(sock, stats, piece)
                sent += len(piece)
            if stats.bytes_in < self.upload_size:
                if not self._recv(sock, stats, self.chunk):
                    return
        sock.shutdown(socket.SHUT_WR)
        # Wait for the agent's close so that an early reset cannot cut the tail.
        while self._recv(sock, stats):
            pass


@pytest.fixture
def local_services():
    """local_services(service) starts it; every one is stopped at the end."""
    started = []

    def start(service):
        started.append(service)
        return service.start()

    yield start
    for service in reversed(started):
        service.stop()


@pytest.fixture
def narrow_peer(pki):
    """A cloud peer whose sockets have small receive buffers, so that the
    agent's sends back up within a few MiB once a session stops reading."""
    cloud = CloudPeer(pki.server_cert, pki.server_key, rcvbuf=64 * KIB).start()
    yield cloud
    cloud.stop()
    assert not cloud.errors, "cloud peer scripting failed:\n" + "\n".join(cloud.errors)


# --- tests ------------------------------------------------------------------

def open_through_tunnel(harness, peer, service, name, client_id, debug=False):
    """A tunnel whose one forward is `service`, and a client of the cloud
    connected through it to that service, whose small buffers are checked."""
    h, session = start_tunnel(harness, peer, [f"{name}:tcp:127.0.0.1:{service.port}"], debug=debug)
    client = session.client(client_id)
    client.open(0)
    service.wait_connections(1)
    transfer = Transfer(h, service, client)
    service.check_small_buffers()
    return h, session, client, transfer


def test_echo_with_small_buffers_returns_every_byte_of_large_messages(narrow_peer, harness, local_services):
    """The cloud holds off reading until the agent has paused its reader of
    the echo: the echo's writes block, it stops reading, and the agent is
    left with payloads, and parts of payloads, it cannot write.  Once the
    cloud reads, the agent reads the echo again and everything comes back."""
    # Several times what the echo has returned when the agent pauses its
    # reader (6 to 12 MiB here, more when the agent reads in larger pieces).
    # The kernel may grow the agent's receive buffer for the echo's answers
    # as far as net.ipv4.tcp_rmem allows (32 MiB on some machines): the cloud
    # sends more until something is held back.
    chunk = 32 * MIB
    echo = local_services(BlockingEcho())
    h, session, client, transfer = open_through_tunnel(harness, narrow_peer, echo, "echo",
                                                       1, debug=True)

    session.pause_reading()
    sent = b""
    for extra in range(4):
        piece = pattern(chunk, seed=31 + extra)
        send_in_large_messages(session, 1, piece, seed=32 + extra)
        sent += piece
        if not extra:
            transfer.wait(lambda c: h.count(reader_held(1)),
                          "echo while the cloud does not read, until the agent pauses its reader")
        # The cloud's later messages still reach the echo until its writes
        # block; then nothing moves, and part of the data waits inside the agent.
        still = transfer.wait_still(quiet=STALL_AFTER / 2)
        if still[0] < len(sent):
            break
    assert still[0] < len(sent), "the echo read everything: nothing was held back"
    session.resume_reading()
    transfer.wait(lambda c: c[2] >= len(sent), "echo once the cloud reads again")

    assert transfer.stats.digest_in == sha(sent)
    assert transfer.stats.digest_out == sha(sent)
    assert sha(client.data) == sha(sent)


def test_server_answering_early_to_a_large_upload_gets_all_of_it(peer, harness, local_services):
    upload = pattern(6 * MIB, seed=41)
    answer = pattern(4 * MIB, seed=42)
    server = local_services(EarlyAnswer(len(upload), answer))
    h, session, client, transfer = open_through_tunnel(harness, peer, server, "up",
                                                       2)

    send_in_large_messages(session, 2, upload, seed=43)
    transfer.wait(lambda c: c[0] >= len(upload) and c[2] >= len(answer),
                  "upload with an early answer")
    client.wait_closed(timeout=STALL_AFTER)

    assert transfer.stats.digest_in == sha(upload)
    assert sha(client.data) == sha(answer)


def test_agent_sleeps_while_the_cloud_stops_reading(narrow_peer, harness, local_services):
    """The cloud stops reading while it uploads and the server keeps
    answering: the agent pauses its reader, the server's writes block, and
    the agent's writes to it back up.  Everything must stand still with the
    agent asleep, and move again once the cloud reads."""
    # More than the agent and the sockets between hold once the cloud stops
    # reading (about 8 to 13 MiB of answer here), so that both directions
    # are held back, not just delayed.
    upload = pattern(32 * MIB, seed=51)
    answer = pattern(32 * MIB, seed=52)
    server = local_services(EarlyAnswer(len(upload), answer))
    h, session, client, transfer = open_through_tunnel(harness, narrow_peer, server, "up",
                                                       3, debug=True)

    session.pause_reading()
    send_in_large_messages(session, 3, upload, seed=53)
    still = transfer.wait_still(quiet=STALL_AFTER / 2)
    tid, cpu = busiest_thread_cpu(h.proc.pid)
    assert transfer.counts() == still, "bytes moved while the cloud did not read"
    assert cpu < CPU_LIMIT, (
        f"the agent's thread {tid} used {cpu:.2f}s of CPU in {CPU_WINDOW:.0f}s"
        f" while nothing could move ({transfer.describe(still)})")
    assert still[0] < len(upload) and still[1] < len(answer), \
        "the pipes never filled: nothing was held back"
    h.wait_line(reader_held(3))

    session.resume_reading()
    transfer.wait(lambda c: c[0] >= len(upload) and c[2] >= len(answer),
                  "upload with an early answer once the cloud reads again")
    client.wait_closed(timeout=STALL_AFTER)

    assert transfer.stats.digest_in == sha(upload)
    assert sha(client.data) == sha(answer)
