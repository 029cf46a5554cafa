// The flow-control marks, in one place.
//
// Cloud to local: the WebSocket stops receiving while too many payloads wait
// for local connections, and receives again once enough have been written.
// Local to cloud: a local reader pauses when the WebSocket send queue is
// nearly full, and every paused reader goes on once the queue has drained to
// half, so that no connection waits for a slot that never comes.
#pragma once

#include <cstdint>

#include "tunnel/message.h"

namespace Pontra {

constexpr int32_t local_queue_high_mark = 1010;
constexpr int32_t local_queue_low_mark = 1000;
constexpr uint32_t send_queue_resume_free = message_ring_slots / 2;

inline bool websocket_rx_should_pause(int32_t queued_to_local)
{
    return queued_to_local >= local_queue_high_mark;
}

inline bool websocket_rx_may_resume(int32_t queued_to_local)
{
    return queued_to_local <= local_queue_low_mark;
}

// With F free slots in the send queue, 1025 - F counts the messages held plus
// the one about to be queued; at most 15 free slots pause the reader. A read
// that becomes several messages counts as all of them: it pauses the reader
// when the free slots left after its last message would.
inline bool local_reader_should_pause(uint32_t free_slots, uint32_t messages = 1)
{
    if (free_slots < messages)
        return true;
    return message_ring_slots + 1 - (free_slots - (messages - 1)) >= static_cast<uint32_t>(local_queue_high_mark);
}

inline bool local_readers_may_resume(uint32_t free_slots)
{
    return free_slots >= send_queue_resume_free;
}

}  // namespace Pontra
