#include "tunnel/wire/ws_session.h"

#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/core/attempt_report.h"
#include "tunnel/core/library_log.h"
#include "tunnel/wire/message.h"

namespace Pontra {

static_assert(message_headroom >= ws_max_header_len, "a frame header fits in a message's headroom");

int ws_session::begin(ws_send_source &source)
{
    end();
    source_ = &source;
    // Frames up to one block (with the longest header) are taken whole; a
    // longer one is handed on a block at a time as its bytes arrive.
    ws_reader_reset(&reader_, ws_block_size + ws_max_header_len);
    reader_.max_piece = ws_block_size;
    return 0;
}

void ws_session::end()
{
    source_ = nullptr;
    free(text_);
    text_ = nullptr;
    text_len_ = 0;
    free(gathered_);
    gathered_ = nullptr;
    gathered_len_ = 0;
    kind_ = rx_kind::none;
    head_len_ = 0;
    out_done_ = 0;
    out_text_ = false;
    pong_due_ = ping_due_ = false;
    closing_ = close_due_ = false;
    close_code_ = 0;
    peer_close_.clear();
    reader_ = ws_reader{};
}

// --- Receiving ------------------------------------------------------------

ws_receive_status ws_session::receive(const uint8_t *data, size_t len, size_t *consumed, bool *valid)
{
    size_t pos = 0;
    ws_receive_status status = ws_receive_status::need_more;
    for (;;) {
        if (closing_) {
            status = ws_receive_status::closing;
            break;
        }
        // Held frames wait where they are until the local side has caught up.
        if (handler_.receive_paused()) {
            status = ws_receive_status::paused;
            break;
        }
        size_t used = 0;
        ws_event ev = ws_reader_next(&reader_, data + pos, len - pos, &used);
        pos += used;

        switch (ev.kind) {
        case ws_event_kind::need_more:
            *consumed = pos;
            return ws_receive_status::need_more;
        case ws_event_kind::piece:
            *valid = true;
            if (piece(ev) == ws_receive_status::failed) {
                *consumed = pos;
                return ws_receive_status::failed;
            }
            break;
        case ws_event_kind::ping:
            *valid = true;
            memcpy(pong_payload_, ev.data, ev.len);
            pong_len_ = ev.len;
            pong_due_ = true;
            break;
        case ws_event_kind::pong:
            *valid = true;
            logger->debug("RECEIVE_PONG");
            break;
        case ws_event_kind::close:
            peer_close_ = close_words(ev.data, ev.len);
            // Answered with the same code once what is already under way has
            // gone out.
            close_with(ws_close_payload_valid(ev.data, ev.len) ? ws_close_code(ev.data, ev.len)
                                                               : ws_close_protocol_error);
            break;
        case ws_event_kind::protocol_error:
            library_log_warn("%s: WebSocket protocol error: %s\n", "_websocket_callback", ev.error);
            close_with(ws_close_protocol_error);
            break;
        }
    }
    *consumed = pos;
    return status;
}

ws_receive_status ws_session::close_with(uint16_t code)
{
    closing_ = close_due_ = true;
    close_code_ = code;
    free(gathered_);
    gathered_ = nullptr;
    gathered_len_ = 0;
    kind_ = rx_kind::none;
    return ws_receive_status::closing;
}

// One piece of a message, a span of the received plaintext.
ws_receive_status ws_session::piece(const ws_event &ev)
{
    logger->debug("websocket RCV (len={}):", ev.len);
    if (ev.first) {
        free(gathered_);
        gathered_ = nullptr;
        gathered_len_ = 0;
        head_len_ = 0;
        kind_ = ev.message_opcode == ws_op_binary ? rx_kind::undecided : rx_kind::ignore;
    }
    const uint8_t *p = ev.data;
    size_t n = ev.len;

    // The first three bytes of a binary message say what it is and whose.
    if (kind_ == rx_kind::undecided) {
        while (n && head_len_ < sizeof(head_)) {
            head_[head_len_++] = *p++;
            n--;
        }
        if (head_len_ && head_[0] != cmd_data) {
            kind_ = rx_kind::gather;
            ws_receive_status status = gather(head_, head_len_);
            if (status != ws_receive_status::need_more)
                return status;
        } else if (head_len_ == sizeof(head_)) {
            kind_ = rx_kind::data;
            client_id_ = message_client_id(head_);
        }
    }

    if (kind_ == rx_kind::data) {
        while (n) {
            size_t c = n < ws_block_size ? n : ws_block_size;
            if (handler_.data_piece(client_id_, p, c))
                return ws_receive_status::failed;
            p += c;
            n -= c;
        }
    } else if (kind_ == rx_kind::gather || kind_ == rx_kind::ignore) {
        ws_receive_status status = gather(p, n);
        if (status != ws_receive_status::need_more)
            return status;
    }
    return ev.final ? message_done() : ws_receive_status::need_more;
}

// Keeps n more bytes of a message that is not data (a text message is only
// counted: it is never handled), up to the cap.
ws_receive_status ws_session::gather(const uint8_t *p, size_t n)
{
    if (gathered_len_ + n > ws_gather_cap) {
        library_log_warn("%s: a message of more than %zu bytes that is not data\n", "_websocket_callback",
                         ws_gather_cap);
        return close_with(ws_close_too_big);
    }
    if (kind_ == rx_kind::gather && n) {
        auto *grown = static_cast<uint8_t *>(realloc(gathered_, gathered_len_ + n));
        if (!grown) {
            logger->error("{}: no memory for a fragmented message", "_websocket_callback");
            return ws_receive_status::failed;
        }
        memcpy(grown + gathered_len_, p, n);
        gathered_ = grown;
    }
    gathered_len_ += n;
    return ws_receive_status::need_more;
}

ws_receive_status ws_session::message_done()
{
    const uint8_t *msg = kind_ == rx_kind::undecided ? head_ : gathered_;
    size_t len = kind_ == rx_kind::undecided ? head_len_ : gathered_len_;
    ws_receive_status status = ws_receive_status::need_more;
    if (kind_ == rx_kind::undecided || kind_ == rx_kind::gather) {
        switch (classify_message(msg, len, true)) {
        case message_kind::open:
            if (handler_.open_request(msg, len))
                status = ws_receive_status::failed;
            break;
        case message_kind::close:
            handler_.close_request(msg, len);
            break;
        default:
            break;
        }
    }
    free(gathered_);
    gathered_ = nullptr;
    gathered_len_ = 0;
    head_len_ = 0;
    kind_ = rx_kind::none;
    return status;
}

// --- Sending --------------------------------------------------------------

int ws_session::send_text_first(uint8_t *block, size_t len)
{
    free(text_);
    text_ = block;
    text_len_ = len;
    return 0;
}

int ws_session::mask_key(uint8_t key[4])
{
    if (key_pool_used_ + 4 > sizeof(key_pool_)) {
        if (random_.fill(key_pool_, sizeof(key_pool_))) {
            logger->error("{}: no random bytes for a mask key", "_websocket_callback");
            return -1;
        }
        key_pool_used_ = 0;
    }
    memcpy(key, key_pool_ + key_pool_used_, 4);
    key_pool_used_ += 4;
    return 0;
}

bool ws_session::has_output() const
{
    return text_ || out_done_ || pong_due_ || ping_due_ || close_due_ ||
           (source_ && !closing_ && source_->next_message());
}

// fill()'s phases below are inline: they run for every message sent, and the
// compiler folds them back into fill() only when told.

// The due pong, then the due ping, each whole, after the *n bytes already
// at out. False when one of them cannot go yet (no room within cap, or no
// mask key): then nothing may go ahead of it.
inline bool ws_session::fill_controls(uint8_t *out, size_t cap, size_t *n)
{
    for (int control = 0; control < 2; control++) {
        bool &due = control ? ping_due_ : pong_due_;
        if (!due)
            continue;
        const size_t len = control ? 0 : pong_len_;
        if (cap - *n < ws_max_header_len + len)
            return false;
        uint8_t key[4];
        if (mask_key(key))
            return false;
        *n += ws_write_client_control(out + *n, control ? ws_op_ping : ws_op_pong, pong_payload_, len, key);
        due = false;
    }
    return true;
}

// Begins the frame of the next message (the hello when text): its header
// and mask key. False when none may begin: a close is due and this is not
// the hello, or no mask key can be had.
inline bool ws_session::start_frame(bool text, const uint8_t *payload, size_t len)
{
    // Once a close is due only the hello may still go ahead of it: it is the
    // first thing said on every connection.
    if (closing_ && !text)
        return false;
    if (!text) {
        logger->debug("websocket SND (len={}):", len);
        library_log_hexdump_debug(payload, len);
    }
    if (mask_key(out_key_))
        return false;
    out_header_len_ =
        ws_write_client_header(out_header_, text ? ws_op_text : ws_op_binary, true, len, out_key_);
    out_text_ = text;
    return true;
}

// As much of the frame under way as fits in cap bytes at out: the rest of
// its header, then its len-byte payload masked. Returns the bytes written.
inline size_t ws_session::copy_frame(uint8_t *out, size_t cap, const uint8_t *payload, size_t len)
{
    size_t n = 0;
    if (out_done_ < out_header_len_) {
        n = out_header_len_ - out_done_;
        if (n > cap)
            n = cap;
        memcpy(out, out_header_ + out_done_, n);
        out_done_ += n;
        if (out_done_ < out_header_len_)
            return n;
    }
    const size_t offset = out_done_ - out_header_len_;
    size_t c = len - offset;
    if (c > cap - n)
        c = cap - n;
    ws_mask_copy(out + n, payload + offset, c, out_key_, offset);
    out_done_ += c;
    return n + c;
}

// Every byte of the frame under way is in the stream: its message is done
// with, and the next may begin.
inline void ws_session::frame_produced(bool text)
{
    out_done_ = 0;
    if (text) {
        free(text_);
        text_ = nullptr;
        text_len_ = 0;
    } else {
        source_->message_sent();
    }
}

// The hello, then the queued messages in order, each as one frame, up to
// cap bytes at out; a frame cut short by cap goes on at the next call.
inline size_t ws_session::fill_messages(uint8_t *out, size_t cap)
{
    size_t n = 0;
    while (n < cap) {
        const bool text = out_done_ ? out_text_ : text_ != nullptr;
        const queued_message *msg = nullptr;
        if (!text && (!source_ || !(msg = source_->next_message())))
            break;
        const uint8_t *payload = text ? text_ + message_headroom : msg->buf + message_headroom;
        const size_t len = text ? text_len_ : msg->len;
        if (!out_done_ && !start_frame(text, payload, len))
            break;
        n += copy_frame(out + n, cap - n, payload, len);
        if (out_done_ < out_header_len_ + len)
            break;
        frame_produced(text);
    }
    return n;
}

// The close frame, whole within cap bytes at out; 0 when it does not fit yet
// or no mask key can be had.
inline size_t ws_session::fill_close(uint8_t *out, size_t cap)
{
    if (cap < ws_max_header_len + 2)
        return 0;
    uint8_t key[4];
    if (mask_key(key))
        return 0;
    close_due_ = false;
    return ws_write_client_close(out, close_code_, key);
}

// Due control frames at a frame boundary, then the hello and the queued
// messages in order, each as one frame; after a close is due no message
// starts, the one under way is finished, then the close.
size_t ws_session::fill(uint8_t *out, size_t cap)
{
    size_t n = 0;
    if (!out_done_ && !fill_controls(out, cap, &n))
        return n;
    n += fill_messages(out + n, cap - n);
    if (close_due_ && !out_done_)
        n += fill_close(out + n, cap - n);
    return n;
}

}  // namespace Pontra
