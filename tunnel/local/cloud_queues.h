// What waits to go to the cloud: one short queue per local connection, and
// the WebSocket taking messages from them in turns.
//
// A narrow uplink filled by a few busy connections must not make a light one
// wait behind everything they have read: each connection's messages wait in
// its own queue of a few messages, and the WebSocket takes from the queues
// that have some in deficit round robin, up to one block's worth of bytes
// per turn. A message from a connection that has just become readable goes
// out after at most one message of each busy connection.
//
// A queue holds up to cloud_queue_messages data messages; bytes read beyond
// that (a read the event loop had already made when the reader was paused)
// wait in the queue as they came and become messages as slots free up, so
// nothing read is ever dropped. The close message of a connection that ended
// goes after everything it queued, in its own turn.
//
// Ownership: a queue is created for a connection (create) and belongs to
// this object. The connection lets go of it with release(); from then on the
// queue lives until it has sent what it holds (its close included) and is
// freed here. clear() drops everything waiting, unsent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/wire/message.h"
#include "tunnel/wire/queued_message.h"
#include "tunnel/wire/ws_session.h"

namespace Pontra {

struct proxy_conn;

// Data messages one connection may have waiting toward the cloud: two read
// bursts of the local socket (the library's read and the extra read, 64 KiB
// each). A busy reader pauses and goes on once per 96 KiB it sends, two
// system calls that cost about 1 % of its CPU on a fast link (a queue of one
// burst, resumed at half, cost 5 %); short enough that a live stream runs no
// more than 128 KiB behind. How long a click waits does not depend on it:
// the turns take one message of each busy queue, however deep.
constexpr uint32_t cloud_queue_messages = 32;
// A paused reader goes on once its queue has drained to this many.
constexpr uint32_t cloud_queue_resume = cloud_queue_messages / 4;
// Bytes a queue may send per turn: one whole data message of the largest
// size, so that every turn sends at least one message.
constexpr int32_t cloud_turn_quantum = 4096 + 3;

struct cloud_queue {
    uint16_t client_id = 0;
    proxy_conn *conn = nullptr;  // null once released
    // Data messages, oldest at first.
    queued_message slots[cloud_queue_messages] = {};
    uint32_t first = 0;
    uint32_t count = 0;
    // Bytes read that did not fit the slots yet.
    uint8_t *overflow = nullptr;
    uint32_t overflow_len = 0;
    // The connection ended: its close message follows the data.
    bool close_due = false;
    close_message_block close_block = {};
    // The reader is paused until this queue has drained.
    bool reader_waits = false;
    // Data messages the WebSocket has taken from it, wrapping: a waiting
    // reader whose count stands still is blocked.
    uint32_t taken = 0;
    // Turns.
    bool in_turns = false;
    int32_t deficit = 0;
    cloud_queue *next_turn = nullptr;
    cloud_queue *next_drained = nullptr;
};

class cloud_queues : public ws_send_source {
public:
    cloud_queues() = default;
    ~cloud_queues() override { clear(); }
    cloud_queues(const cloud_queues &) = delete;
    cloud_queues &operator=(const cloud_queues &) = delete;

    // A queue for a new connection; null without memory.
    cloud_queue *create(uint16_t client_id, proxy_conn *conn);
    // Queues len bytes as data messages of at most one block each; what does
    // not fit the slots waits behind them. -1 without memory (nothing of
    // these bytes is queued then).
    int append(cloud_queue *q, const uint8_t *bytes, size_t len);
    // The connection is gone; with close, its close message follows what
    // waits. The queue is freed once it is empty.
    void release(cloud_queue *q, bool close);
    // Drops every message waiting (the WebSocket is gone, or the client
    // stops); released queues are freed, the others stay with their
    // connections, empty, until released.
    void clear();

    // Free data slots in a queue.
    uint32_t room(const cloud_queue *q) const { return cloud_queue_messages - q->count; }
    // Data messages waiting in every queue.
    uint32_t total() const { return total_; }
    bool empty() const { return !turns_head_; }
    // A queue whose waiting reader may go on, once each; null when none.
    cloud_queue *take_drained();

    // The WebSocket's side.
    const queued_message *next_message() override;
    void message_sent() override;

private:
    void join_turns(cloud_queue *q);
    void leave_turns();
    void refill(cloud_queue *q);
    bool has_more(const cloud_queue *q) const { return q->count || q->overflow_len || q->close_due; }
    void drop_messages(cloud_queue *q);

    cloud_queue *turns_head_ = nullptr;
    cloud_queue *turns_tail_ = nullptr;
    bool turn_begun_ = false;
    queued_message close_msg_{};
    cloud_queue *drained_ = nullptr;
    uint32_t total_ = 0;
};

}  // namespace Pontra
