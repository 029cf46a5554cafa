// The flow-control marks, in one place.
//
// Cloud to local: the WebSocket stops receiving while too many payloads wait
// for local connections, and receives again once enough have been written.
// Local to cloud: each connection's reads wait in a short queue of its own,
// which the WebSocket takes from in turns (cloud_queues.h); a reader whose
// queue is full waits for its turns. Above that, the messages waiting in all
// the queues together are bounded as if they shared one ring of
// message_ring_slots: once it is nearly full every local reader pauses, and
// all of them go on once it has drained to half. A read that is already in
// hand when there is no room for it waits in its queue, behind the rest.
// Only a reader held for the whole tunnel, or one whose queue the cloud has
// stopped taking from (local_reader_blocked_ms), is logged at info level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/local/ring_sizes.h"

namespace Pontra {

constexpr int32_t local_queue_high_mark = 1010;
constexpr int32_t local_queue_low_mark = 1000;
constexpr uint32_t send_queue_resume_free = message_ring_slots / 2;

// A read takes what the library read (at most one data message) and, when
// the bound has at least local_read_extra_room free slots and the
// connection's own queue has room, up to local_read_extra bytes more from
// the socket (no more than its queue's free slots hold): at most
// local_read_messages messages in all, which the room asked for always has.
constexpr size_t local_read_extra = 60 * 1024;
constexpr uint32_t local_read_extra_room = 64;
constexpr uint32_t local_read_messages = 1 + local_read_extra / 4096;
static_assert(local_read_extra_room >= local_read_messages + 16,
              "an extra read leaves the high mark's slots free");

// The payload marks in bytes, as if every payload were a whole block: with
// the cloud's usual messages the count always comes first, and a cloud that
// sends larger ones is held back at the same memory.
constexpr size_t local_bytes_high_mark = static_cast<size_t>(local_queue_high_mark) * 4096;
constexpr size_t local_bytes_low_mark = static_cast<size_t>(local_queue_low_mark) * 4096;

inline bool websocket_rx_should_pause(int32_t queued_to_local, size_t bytes_to_local = 0)
{
    return queued_to_local >= local_queue_high_mark || bytes_to_local >= local_bytes_high_mark;
}

inline bool websocket_rx_may_resume(int32_t queued_to_local, size_t bytes_to_local = 0)
{
    return queued_to_local <= local_queue_low_mark && bytes_to_local <= local_bytes_low_mark;
}

// With F free slots in the send queue, 1025 - F counts the messages held plus
// the one about to be queued; at most 15 free slots pause the readers. A read
// that becomes several messages counts as all of them: it pauses the readers
// when the free slots left after its last message would.
inline bool local_reader_should_pause(uint32_t free_slots, uint32_t messages = 1)
{
    if (free_slots < messages)
        return true;
    return message_ring_slots + 1 - (free_slots - (messages - 1)) >=
           static_cast<uint32_t>(local_queue_high_mark);
}

inline bool local_readers_may_resume(uint32_t free_slots)
{
    return free_slots >= send_queue_resume_free;
}

// A reader that waits for its turns while the WebSocket sends has its queue
// taken from within the second. Once the cloud has taken nothing from a
// waiting reader's queue for this long, the reader is blocked, not waiting
// its turn: that is an info line, as the whole tunnel's pause is. A waiting
// reader's queue is looked at every local_reader_check_ms, and it is blocked
// when local_reader_blocked_checks looks in a row found nothing taken: said
// between 1 and 1.5 s after the last message the cloud took.
constexpr int local_reader_blocked_ms = 1000;
constexpr int local_reader_check_ms = local_reader_blocked_ms / 2;
constexpr uint8_t local_reader_blocked_checks = local_reader_blocked_ms / local_reader_check_ms;

}  // namespace Pontra
