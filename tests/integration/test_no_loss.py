"""Nothing handed over is lost: bytes the cloud sent before a close reach a
local service that reads late, bytes that many local connections send at
once reach the cloud while it reads late, each client's close comes after
its last byte, and a service that never reads cannot hold a closed client
for good.  Every byte is checked per client by checksum."""

import hashlib
import os
import time

import pytest

from cloud_peer import OP_BINARY, close_msg, data_msg, make_token, open_msg
from services import pattern
from test_local_connections import reader_held, start_tunnel

KIB = 1024
MIB = 1024 * 1024

SLOW_AGENT = bool(os.environ.get("PONTRA_HARNESS_WRAPPER") or os.environ.get("PONTRA_SANITIZE"))
WAIT = 240.0 if SLOW_AGENT else 60.0


def sha(data):
    return hashlib.sha256(data).hexdigest()


def assert_whole_then_closed(session, client_id, expected):
    client = session.client(client_id)
    client.wait_closed(timeout=WAIT)
    data = client.data
    assert len(data) == len(expected) and sha(data) == sha(expected), (
        f"client {client_id}: {len(data)} of {len(expected)} bytes")
    assert client.bytes_at_close == len(expected), (
        f"client {client_id}: its close came after {client.bytes_at_close} bytes")


# --- a close from the cloud right behind its data -----------------------------

@pytest.mark.parametrize("open_with_it", [False, True], ids=["connected", "opened-in-the-same-record"])
def test_close_in_the_same_record_as_the_data_reaches_a_late_reader(peer, harness, services, open_with_it):
    reader = services.slow_reader(read_size=64 * KIB, interval=0.01, rcvbuf=4096)
    reader.pause()
    h, session = start_tunnel(harness, peer, [f"late:tcp:127.0.0.1:{reader.port}"])
    payload = pattern(4 * KIB, seed=1)
    frames = [(OP_BINARY, data_msg(1, payload), True), (OP_BINARY, close_msg(1), True)]
    if open_with_it:
        frames.insert(0, (OP_BINARY, open_msg(1, 0), True))
    else:
        session.client(1).open(0)
        reader.wait_connections(1)
    session.coalesce = True
    session.send_frames(frames)
    # The service starts reading a second later.
    time.sleep(1.0)
    reader.resume()
    stats = reader.wait_done(0, timeout=WAIT)
    assert stats.bytes_in == len(payload) and stats.digest_in == sha(payload)
    assert stats.eof
    assert not session.client(1).closed, "a close from the cloud got a close back"


def test_close_behind_6_mib_reaches_a_slow_reader_that_starts_late(peer, harness, services):
    # About 2 MiB/s once it reads, a second after the close has arrived.
    reader = services.slow_reader(read_size=64 * KIB, interval=0.03, rcvbuf=8192)
    reader.pause()
    h, session = start_tunnel(harness, peer, [f"slow:tcp:127.0.0.1:{reader.port}"])
    client = session.client(2)
    client.open(0)
    reader.wait_connections(1)
    # More than the sockets between hold: most of it waits in the agent.
    payload = pattern(6 * MIB, seed=2)
    client.send(payload)
    client.close()
    session.flush(timeout=WAIT)
    time.sleep(1.0)
    reader.resume()
    stats = reader.wait_done(0, timeout=WAIT)
    assert stats.bytes_in == len(payload) and stats.digest_in == sha(payload)
    assert stats.eof
    assert h.count(r"unwritten after the cloud's close") == 0


def test_service_that_never_reads_ends_after_the_drain_bound_and_the_tunnel_goes_on(peer, harness, services):
    """More than the sockets between can hold waits in the agent for a service
    that never reads: once nothing has moved for the bound (2 s here, 30 s by
    default) the connection ends, and the tunnel carries the next client."""
    stuck = services.slow_reader(read_size=1, interval=1.0, rcvbuf=4096)
    stuck.pause()
    echo = services.echo()
    args = ["--drain-timeout", "2"]
    h = harness("--port", peer.port, "--ws-endpoint", "localhost", "/device-ws",
                "--token", make_token(),
                "--forward", f"stuck:tcp:127.0.0.1:{stuck.port}",
                "--forward", f"echo:tcp:127.0.0.1:{echo.port}", *args)
    session = peer.wait_session()
    session.hello()
    client = session.client(3)
    client.open(0)
    stuck.wait_connections(1)
    # More than the sockets between hold, and less than what the WebSocket
    # pauses at (about 4 MiB waiting for local connections), so that the close
    # is read behind the data.
    size = 3 * MIB + 512 * KIB
    client.send(pattern(size, seed=3), chunk=64 * KIB)
    client.close()
    h.wait_line(r"warning client 3: closed with \d+ payloads still unwritten after the cloud's close$",
                timeout=WAIT)
    # Once it reads, the service finds what had reached it and the end.
    stuck.read_size = 64 * KIB
    stuck.interval = 0.001
    stuck.resume()
    stuck.wait_for(lambda: stuck.conns[0].eof, timeout=WAIT, what="the end of the stuck connection")
    assert stuck.conns[0].bytes_in < size

    other = session.client(4)
    other.open(1)
    other.send(b"still carried")
    other.wait_bytes(len(b"still carried"), timeout=WAIT)
    assert other.data == b"still carried"
    assert h.count(r"websocket rx blocked") == h.count(r"websocket rx unblocked")


# --- many local connections sending at once ----------------------------------

def many_senders(harness, peer, services, count, size, late=2.0, debug=False):
    """count clients over ten source forwards, each sending size bytes and
    closing, while the cloud reads nothing for `late` seconds."""
    sources = [services.source(size, seed=100 + i) for i in range(10)]
    h, session = start_tunnel(harness, peer, [f"s{i}:tcp:127.0.0.1:{src.port}"
                                             for i, src in enumerate(sources)], debug=debug)
    session.pause_reading()
    for client_id in range(count):
        session.client(client_id).open(client_id % 10)
    time.sleep(late)
    session.resume_reading()
    for client_id in range(count):
        assert_whole_then_closed(session, client_id, sources[client_id % 10].data)
    assert h.count(r"ring is full") == 0
    return h, session


@pytest.mark.parametrize("count, size", [(40, 2 * MIB), (100, 256 * KIB)], ids=["40x2MiB", "100x256KiB"])
def test_many_senders_while_the_cloud_reads_late_lose_nothing(peer, harness, services, count, size):
    h, _ = many_senders(harness, peer, services, count, size, debug=True)
    assert h.count(reader_held()) >= 1, "the readers were never held back"


def test_one_sender_of_8_mib_while_the_cloud_reads_late(peer, harness, services):
    source = services.source(8 * MIB, seed=9)
    h, session = start_tunnel(harness, peer, [f"big:tcp:127.0.0.1:{source.port}"])
    session.pause_reading()
    session.client(9).open(0)
    source.wait_connections(1)
    time.sleep(2.0)
    session.resume_reading()
    assert_whole_then_closed(session, 9, source.data)


def test_light_senders_finish_before_a_heavy_one(peer, harness, services):
    """One connection with far more to send than twenty others together: the
    queue toward the cloud is shared turn by turn, so the light ones are all
    through long before the heavy one."""
    heavy = services.source(32 * MIB, seed=20)
    light = services.source(256 * KIB, seed=21)
    h, session = start_tunnel(harness, peer, [f"heavy:tcp:127.0.0.1:{heavy.port}",
                                             f"light:tcp:127.0.0.1:{light.port}"])
    session.pause_reading()
    session.client(1).open(0)
    heavy.wait_connections(1)
    for client_id in range(10, 30):
        session.client(client_id).open(1)
    light.wait_connections(20)
    time.sleep(1.0)
    session.resume_reading()
    for client_id in range(10, 30):
        assert_whole_then_closed(session, client_id, light.data)
    assert_whole_then_closed(session, 1, heavy.data)
    last_light = max(session.client(i).closed_at for i in range(10, 30))
    assert last_light < session.client(1).closed_at
