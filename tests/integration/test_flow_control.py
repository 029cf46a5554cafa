"""Flow control through the tunnel: the WebSocket pauses while too many
payloads wait for local connections, local readers pause while the WebSocket
send queue is nearly full, and in both cases every byte arrives with memory
bounded."""

import hashlib
import os
import re
import time

import pytest

from conftest import memory_bounds_apply
from cloud_peer import data_msg, make_token, open_msg
from services import pattern
from test_local_connections import DelayedListener, read_all, reader_held, reader_resumed, start_tunnel

BLOCKED = r"info   websocket rx blocked$"
UNBLOCKED = r"info   websocket rx unblocked$"


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def echo_round_trip(session, client, payload, timeout):
    before = len(client.data)
    client.send(payload)
    try:
        client.wait_bytes(before + len(payload), timeout=timeout)
        return True
    except AssertionError:
        return False


def queue_payloads(session, client_id, count):
    for i in range(count):
        session.send_binary(data_msg(client_id, bytes([i % 251])))


def requests_before_block(h, client_ids, after):
    """How many data requests for client_ids the agent had handled, from line
    `after` on, when it logged that the WebSocket was blocked."""
    pattern = re.compile(r"Data forwarding request \(client_id=(\d+),")
    count = 0
    for line in h.lines[after:]:
        if re.search(BLOCKED, line.text):
            return count
        m = pattern.search(line.text)
        if m and int(m.group(1)) in client_ids:
            count += 1
    raise AssertionError("not blocked")


def test_websocket_pauses_at_1010_waiting_payloads_and_resumes_at_1000(peer, harness, services):
    echo = services.echo()
    first, second = DelayedListener(), DelayedListener()
    third, fourth = DelayedListener(), DelayedListener()
    try:
        h, session = start_tunnel(harness, peer, [
            f"echo:tcp:127.0.0.1:{echo.port}", f"a:tcp:127.0.0.1:{first.port}",
            f"b:tcp:127.0.0.1:{second.port}", f"c:tcp:127.0.0.1:{third.port}",
            f"d:tcp:127.0.0.1:{fourth.port}"], debug=True)
        marker = session.client(99)
        marker.open(0)
        assert echo_round_trip(session, marker, b"m", 10)

        # Phase 1: payloads for two connections that are still connecting.
        # The 1010th waiting payload blocks the WebSocket, not one before.
        phase1 = h.mark()
        session.send_binary(open_msg(1, 1))
        session.send_binary(open_msg(2, 2))
        queue_payloads(session, 1, 1001)
        queue_payloads(session, 2, 9)
        h.wait_line(BLOCKED, after=phase1)
        assert requests_before_block(h, {1, 2}, phase1) == 1010
        # While blocked, nothing more is read: the marker does not come back.
        assert not echo_round_trip(session, marker, b"m", 1.5)

        # b's target refuses: its 9 payloads go, 1001 still wait: no resume.
        second.close()
        h.wait_line(r"onward raw connection failed \(client_id=2\)", timeout=20)
        time.sleep(0.3)
        assert h.count(UNBLOCKED) == 0
        # a connects and drains: the WebSocket resumes, once.
        conn = first.release()
        got = read_all(conn, 1001)
        assert got == bytes(i % 251 for i in range(1001))
        h.wait_line(UNBLOCKED)
        marker.wait_bytes(2, timeout=10)   # the marker held back came through

        # Phase 2: 1000 for c and 10 for d; d's refusal leaves exactly 1000
        # waiting, which resumes.
        phase2 = h.mark()
        session.send_binary(open_msg(3, 3))
        session.send_binary(open_msg(4, 4))
        queue_payloads(session, 3, 1000)
        queue_payloads(session, 4, 10)
        h.wait_line(BLOCKED, after=phase2)
        assert requests_before_block(h, {3, 4}, phase2) == 1010
        fourth.close()
        h.wait_line(r"onward raw connection failed \(client_id=4\)", timeout=20, after=phase2)
        h.wait_line(UNBLOCKED, after=phase2)
        assert h.count(BLOCKED) == 2 and h.count(UNBLOCKED) == 2
        assert echo_round_trip(session, marker, b"m", 10)
        conn.close()
    finally:
        for listener in (first, second, third, fourth):
            listener.close()


def test_slow_local_reader_under_large_inbound_transfer(peer, harness, services):
    size = 48 * 1024 * 1024
    reader = services.slow_reader(read_size=256 * 1024, interval=0.002, rcvbuf=8192)
    h, session = start_tunnel(harness, peer, [f"slow:tcp:127.0.0.1:{reader.port}"])
    client = session.client(1)
    client.open(0)
    reader.wait_connections(1)
    reader.pause()
    payload = pattern(size, seed=11)
    client.send(payload, chunk=4000)
    h.wait_line(BLOCKED, timeout=30)
    reader.resume()
    reader.wait_for(lambda: reader.conns[0].bytes_in >= size, timeout=120,
                    what="every byte at the slow reader")
    assert reader.conns[0].digest_in == hashlib.sha256(payload).hexdigest()
    h.wait_line(UNBLOCKED)
    # About 1010 payloads of 4000 bytes are the most held for local writes.
    if memory_bounds_apply():
        assert peak_rss_kib(h.proc.pid) < 40 * 1024


def test_slow_cloud_reader_under_large_outbound_transfer(peer, harness, services):
    size = 64 * 1024 * 1024
    source = services.source(size, seed=12)
    h, session = start_tunnel(harness, peer, [f"src:tcp:127.0.0.1:{source.port}"], debug=True)
    session.pause_reading()
    client = session.client(1)
    client.open(0)
    h.wait_line(reader_held(1), timeout=30)
    session.resume_reading()
    client.wait_closed(timeout=120)
    assert hashlib.sha256(client.data).hexdigest() == hashlib.sha256(pattern(size, seed=12)).hexdigest()
    assert h.count(reader_resumed(1)) >= 1
    # At most 1023 messages of at most 4099 bytes wait in the send queue.
    if memory_bounds_apply():
        assert peak_rss_kib(h.proc.pid) < 40 * 1024


def reader_line(client_id, what):
    return rf"info   client {client_id} flow rx {what}$"


@pytest.mark.parametrize("count", [1, 4])
def test_readers_toward_a_cloud_that_stopped_reading_are_logged_blocked_then_unblocked(
        peer, harness, services, count):
    """Readers that fill only their own queues toward a cloud that has
    stopped reading wait for their turns (debug) and never reach the whole
    tunnel's bound; once the cloud has taken nothing from a queue for about
    a second that reader is blocked: one info line each, within a few
    seconds of its last pause, and the line that it reads again once the
    cloud reads; every byte arrives."""
    size = 24 * 1024 * 1024
    sources = [services.source(size, seed=60 + i) for i in range(count)]
    specs = [f"s{i}:tcp:127.0.0.1:{src.port}" for i, src in enumerate(sources)]
    h, session = start_tunnel(harness, peer, specs, debug=True)
    session.pause_reading()
    for client_id in range(1, count + 1):
        session.client(client_id).open(client_id - 1)
    for client_id in range(1, count + 1):
        h.wait_line(reader_line(client_id, "blocked"), timeout=30)
        blocked_at = h.lines[h.last_index].time
        waits = [line.time for line in h.lines[:h.last_index]
                 if re.search(rf"client {client_id} flow rx waits for its turns$", line.text)]
        assert waits, f"client {client_id} was blocked without waiting for its turns first"
        assert blocked_at - waits[-1] < 5, f"client {client_id}: {blocked_at - waits[-1]:.1f}s"
    # Once per pause: the cloud still reads nothing and no more is said.
    assert h.wait_count(r"flow rx blocked$", count + 1, timeout=3) == count
    assert h.count(r"flow rx unblocked$") == 0

    resumed = h.mark()
    session.resume_reading()
    for client_id in range(1, count + 1):
        h.wait_line(reader_line(client_id, "unblocked"), timeout=30, after=resumed)
    for client_id in range(1, count + 1):
        client = session.client(client_id)
        client.wait_closed(timeout=120)
        assert hashlib.sha256(client.data).hexdigest() == sources[client_id - 1].sha256, client_id
    assert h.count(r"flow rx blocked$") == h.count(r"flow rx unblocked$")


def test_full_send_queue_pauses_every_reader_and_every_client_ends_whole(peer, harness, services):
    """More readers than the bound on what waits toward the cloud has room
    for (each fills its own short queue): once it is nearly reached every
    reader pauses, and none is killed or loses a byte; each client completes
    byte for byte with its close behind its last byte."""
    size = 512 * 1024
    count = 80
    sources = [services.source(size, seed=100 + i) for i in range(count)]
    specs = [f"s{i}:tcp:127.0.0.1:{src.port}" for i, src in enumerate(sources[:10])]
    h, session = start_tunnel(harness, peer, specs)
    session.pause_reading()
    # Ten forwards at most: several clients share each source forward, and
    # every accepted connection gets its own copy of that source's bytes.
    for client_id in range(count):
        session.client(client_id).open(client_id % 10)
    h.wait_line(r"info   client \d+ flow rx blocked$", timeout=60)
    session.resume_reading()
    for client_id in range(count):
        client = session.client(client_id)
        client.wait_closed(timeout=120)
        assert client.data == pattern(size, seed=100 + client_id % 10), client_id
        assert client.bytes_at_close == size, client_id
    assert h.count(r"ring is full") == 0


def test_pause_with_several_frames_per_tls_record(peer, harness, services):
    """A cloud that packs several frames into each TLS record leaves frames
    buffered when the WebSocket pauses; they must wait, not spin, and every
    byte must still arrive once the local reader drains."""
    size = 24 * 1024 * 1024
    reader = services.slow_reader(read_size=256 * 1024, interval=0.002, rcvbuf=8192)
    h, session = start_tunnel(harness, peer, [f"slow:tcp:127.0.0.1:{reader.port}"])
    session.coalesce = True
    client = session.client(1)
    client.open(0)
    reader.wait_connections(1)
    reader.pause()
    payload = pattern(size, seed=21)
    # Sends of 64 messages at a time: each write is several TLS records,
    # each record several frames.
    for i in range(0, size, 64 * 4000):
        client.send(payload[i:i + 64 * 4000], chunk=4000)
    h.wait_line(BLOCKED, timeout=30)
    time.sleep(1.0)
    # While paused, the service thread waits instead of spinning.
    with open(f"/proc/{h.proc.pid}/stat") as f:
        before = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
    time.sleep(1.0)
    with open(f"/proc/{h.proc.pid}/stat") as f:
        after = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
    ticks = os.sysconf("SC_CLK_TCK")
    reader.resume()
    reader.wait_for(lambda: reader.conns[0].bytes_in >= size, timeout=120,
                    what="every byte at the slow reader")
    assert reader.conns[0].digest_in == hashlib.sha256(payload).hexdigest()
    assert (after - before) / ticks < 0.5, "the paused agent kept a core busy"
