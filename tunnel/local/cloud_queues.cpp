#include "tunnel/local/cloud_queues.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tunnel/wire/message.h"

namespace Pontra {

static_assert(cloud_turn_quantum >= websocket_buffer_size + static_cast<int32_t>(message_header_len),
              "every turn sends at least one message");

namespace {

constexpr size_t max_payload = static_cast<size_t>(websocket_buffer_size);

}  // namespace

cloud_queue *cloud_queues::create(uint16_t client_id, proxy_conn *conn)
{
    auto *q = new (std::nothrow) cloud_queue;
    if (!q)
        return nullptr;
    q->client_id = client_id;
    q->conn = conn;
    build_close_message(q->close_block, client_id);
    return q;
}

int cloud_queues::append(cloud_queue *q, const uint8_t *bytes, size_t len)
{
    // Bytes already waiting go first: these wait behind them.
    while (len && !q->overflow_len && q->count < cloud_queue_messages) {
        size_t n = len < max_payload ? len : max_payload;
        queued_message msg;
        if (build_data_message(&msg, q->client_id, bytes, n))
            return -1;
        q->slots[(q->first + q->count) % cloud_queue_messages] = msg;
        q->count++;
        total_++;
        bytes += n;
        len -= n;
    }
    if (len) {
        auto *grown = static_cast<uint8_t *>(realloc(q->overflow, q->overflow_len + len));
        if (!grown)
            return -1;
        memcpy(grown + q->overflow_len, bytes, len);
        q->overflow = grown;
        q->overflow_len += static_cast<uint32_t>(len);
    }
    if (has_more(q) && !q->in_turns)
        join_turns(q);
    return 0;
}

// Bytes that waited for slots become messages as slots free up.
void cloud_queues::refill(cloud_queue *q)
{
    size_t used = 0;
    while (used < q->overflow_len && q->count < cloud_queue_messages) {
        size_t n = q->overflow_len - used < max_payload ? q->overflow_len - used : max_payload;
        queued_message msg;
        // Without memory they wait for the next message sent.
        if (build_data_message(&msg, q->client_id, q->overflow + used, n))
            break;
        q->slots[(q->first + q->count) % cloud_queue_messages] = msg;
        q->count++;
        total_++;
        used += n;
    }
    if (!used)
        return;
    q->overflow_len -= static_cast<uint32_t>(used);
    if (q->overflow_len) {
        memmove(q->overflow, q->overflow + used, q->overflow_len);
    } else {
        free(q->overflow);
        q->overflow = nullptr;
    }
}

void cloud_queues::release(cloud_queue *q, bool close)
{
    q->conn = nullptr;
    q->reader_waits = false;
    // A queue waiting to wake its reader has no reader any more.
    for (cloud_queue **at = &drained_; *at; at = &(*at)->next_drained) {
        if (*at == q) {
            *at = q->next_drained;
            break;
        }
    }
    q->next_drained = nullptr;
    q->close_due = close;
    if (!has_more(q)) {
        delete q;
        return;
    }
    if (!q->in_turns)
        join_turns(q);
}

void cloud_queues::drop_messages(cloud_queue *q)
{
    for (uint32_t i = 0; i < q->count; i++)
        free(q->slots[(q->first + i) % cloud_queue_messages].buf);
    q->first = q->count = 0;
    free(q->overflow);
    q->overflow = nullptr;
    q->overflow_len = 0;
    q->close_due = false;
    q->in_turns = false;
    q->deficit = 0;
    q->next_turn = nullptr;
}

void cloud_queues::clear()
{
    cloud_queue *q = turns_head_;
    while (q) {
        cloud_queue *next = q->next_turn;
        drop_messages(q);
        if (!q->conn)
            delete q;
        q = next;
    }
    turns_head_ = turns_tail_ = nullptr;
    turn_begun_ = false;
    while (drained_) {
        cloud_queue *next = drained_->next_drained;
        drained_->next_drained = nullptr;
        drained_ = next;
    }
    total_ = 0;
}

cloud_queue *cloud_queues::take_drained()
{
    cloud_queue *q = drained_;
    if (q) {
        drained_ = q->next_drained;
        q->next_drained = nullptr;
    }
    return q;
}

void cloud_queues::join_turns(cloud_queue *q)
{
    q->in_turns = true;
    q->next_turn = nullptr;
    if (turns_tail_)
        turns_tail_->next_turn = q;
    else
        turns_head_ = q;
    turns_tail_ = q;
}

void cloud_queues::leave_turns()
{
    cloud_queue *q = turns_head_;
    turns_head_ = q->next_turn;
    if (!turns_head_)
        turns_tail_ = nullptr;
    q->next_turn = nullptr;
    q->in_turns = false;
    turn_begun_ = false;
}

// --- The WebSocket's side -------------------------------------------------

const queued_message *cloud_queues::next_message()
{
    cloud_queue *q = turns_head_;
    if (!q)
        return nullptr;
    if (!turn_begun_) {
        q->deficit += cloud_turn_quantum;
        turn_begun_ = true;
    }
    if (!q->count && q->overflow_len)
        refill(q);
    if (q->count)
        return &q->slots[q->first];
    if (q->close_due && !q->overflow_len) {
        close_msg_.buf = q->close_block;
        close_msg_.len = static_cast<uint32_t>(close_message_len);
        return &close_msg_;
    }
    // Bytes that cannot become a message for want of memory: the next
    // writable event tries again.
    return nullptr;
}

void cloud_queues::message_sent()
{
    cloud_queue *q = turns_head_;
    if (!q)
        return;
    uint32_t len;
    if (q->count) {
        queued_message &msg = q->slots[q->first];
        len = msg.len;
        free(msg.buf);
        msg = queued_message{};
        q->first = (q->first + 1) % cloud_queue_messages;
        q->count--;
        q->taken++;
        total_--;
        if (q->overflow_len)
            refill(q);
    } else {
        len = static_cast<uint32_t>(close_message_len);
        q->close_due = false;
    }
    q->deficit -= static_cast<int32_t>(len);

    if (q->reader_waits && q->count <= cloud_queue_resume && !q->overflow_len) {
        q->reader_waits = false;
        q->next_drained = drained_;
        drained_ = q;
    }

    if (!has_more(q)) {
        leave_turns();
        q->deficit = 0;
        if (!q->conn)
            delete q;
        return;
    }
    const uint32_t next_len = q->count ? q->slots[q->first].len : static_cast<uint32_t>(close_message_len);
    if (q->deficit < static_cast<int32_t>(next_len)) {
        // Its turn is over: the others go first.
        leave_turns();
        join_turns(q);
    }
}

}  // namespace Pontra
