"""The command-line agent as built, against a cloud that sends far more than
the camera can hold: large data messages to services that do not read yet,
one message of 256 MiB, a thousand connections at once, and a text message
beyond what the agent gathers. The agent holds the cloud back instead of
holding its bytes, delivers every byte in order once the services read, and
carries traffic afterwards. And nothing is lost on the agent as built: a close
right behind the data, forty local connections sending while the cloud reads
late.

Runs in a network namespace (root)."""

import time

import pytest

import netns
from cloud_loads import KIB, MIB, Tunnel, default_program, one_message, sha, to_late_readers
from cloud_peer import OP_BINARY, close_msg, data_msg
from services import pattern
from conftest import memory_bounds_apply

# The agent holds about 4 MiB for local connections; what else grows while
# it works (the library, the logger, the allocator's slack) stays far below
# this, and far below what the loads send.
GROWTH_BOUND_KIB = 24 * 1024


@pytest.fixture
def tunnel(pki):
    reason = netns.available()
    if reason:
        pytest.skip(f"network namespaces unavailable: {reason}")
    program = default_program()
    t = Tunnel(pki, program)
    yield t
    t.close()


# With a thousand connections the kernel's socket buffers toward the
# services (up to 4 MiB each on loopback) take the whole gigabyte, so there
# the cloud is not held back by the agent at all, and only its own memory
# is checked.
LATE_READER_LOADS = [
    pytest.param(1, 300 * MIB, MIB, True, id="300x1MiB-messages-to-one-reader"),
    pytest.param(1000, MIB, MIB, False, id="1000-connections-x1MiB"),
]


@pytest.mark.parametrize("clients, size, per_message, held_back", LATE_READER_LOADS)
def test_readers_that_read_late_hold_the_cloud_back_and_get_every_byte(
        tunnel, clients, size, per_message, held_back):
    written, frames, growth, whole = to_late_readers(tunnel, clients, size, per_message)
    if held_back:
        # While nobody reads, the cloud gets out what the agent's budget and
        # the sockets between hold, a small part of what it has to send.
        assert written < frames // 4, f"the cloud got {written} of {frames} messages out"
    assert whole, "a stream arrived cut, mixed or out of order"
    if memory_bounds_apply():
        assert growth < GROWTH_BOUND_KIB, f"VmHWM grew by {growth} KiB"
    assert tunnel.echo_round_trip()


def test_a_256_mib_message_in_one_frame_is_streamed_whole(tunnel):
    growth, whole = one_message(tunnel, 256 * MIB)
    assert whole
    if memory_bounds_apply():
        assert growth < GROWTH_BOUND_KIB, f"VmHWM grew by {growth} KiB"
    assert tunnel.echo_round_trip()


def test_a_text_message_beyond_the_cap_closes_with_1009_and_the_agent_comes_back(tunnel):
    session = tunnel.session
    # Up to the cap a message that is not data is taken (and ignored).
    session.send_text(b"t" * (64 * KIB), fragments=4)
    assert tunnel.echo_round_trip()
    assert not session.closed.is_set()
    session.send_text(b"t" * (64 * KIB + 1), fragments=3)
    session.wait_closed(timeout=tunnel.wait)
    assert session.close_code == 1009
    tunnel.reconnected()
    assert tunnel.echo_round_trip()


# --- nothing lost, on the agent as built -------------------------------------

def test_a_close_in_the_same_record_as_the_data_reaches_a_reader_that_starts_late(tunnel):
    reader, session = tunnel.reader, tunnel.session
    reader.pause()
    (client_id,) = tunnel.client_ids(1)
    before = len(reader.conns)
    session.client(client_id).open(0)
    reader.wait_connections(before + 1, timeout=tunnel.wait)
    payload = pattern(4 * KIB, seed=client_id)
    session.coalesce = True
    session.send_frames([(OP_BINARY, data_msg(client_id, payload), True),
                         (OP_BINARY, close_msg(client_id), True)])
    time.sleep(1.0)     # the service starts reading a second later
    reader.resume()
    conn = reader.wait_for(lambda: reader.conns[before].eof and reader.conns[before],
                           timeout=tunnel.wait, what="the end of the late reader's stream")
    assert conn.bytes_in == len(payload) and conn.digest_in == sha(payload)
    assert not session.client(client_id).closed, "a close from the cloud got a close back"


def test_forty_local_connections_sending_at_once_while_the_cloud_reads_late(tunnel):
    """Forty clients each send 2 MiB to the echo service while the cloud reads
    nothing for two seconds: every byte comes back, in order, per client."""
    session = tunnel.session
    session.pause_reading()
    ids = tunnel.client_ids(40)
    expected = {}
    for client_id in ids:
        session.client(client_id).open(1)
        expected[client_id] = pattern(2 * MIB, seed=client_id)
        session.client(client_id).send(expected[client_id])
    time.sleep(2.0)
    session.resume_reading()
    for client_id in ids:
        data = session.client(client_id).wait_bytes(2 * MIB, timeout=tunnel.wait * 2)
        assert sha(data) == sha(expected[client_id]), f"client {client_id}"
        session.client(client_id).close()
    assert tunnel.echo_round_trip()
