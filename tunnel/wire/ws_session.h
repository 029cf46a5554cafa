// The tunnel WebSocket's session, without sockets: plaintext bytes in,
// tunnel requests out; queued messages and control frames in, frame bytes
// out. TLS, the upgrade and the socket stay with the link (ws_link.h).
//
// Receiving: frames are read in place from the caller's block. A data
// message is not gathered: its first three bytes (command and client id)
// say where it goes, and the rest is handed on as it arrives, in pieces of
// at most one block, so that a message of any size passes through a small
// window. Every other message (open, close, text, anything unknown) is
// small by nature and gathered whole, up to a cap; a longer one closes the
// WebSocket with 1009. Reading stops between pieces while the handler says
// it is paused, and after the cloud's close.
//
// Sending: the binary messages of a send source (the tunnel's data and
// close messages, which the local connections queue and hand out in turns),
// the hello before them, and the control frames (pong, ping, close) put in
// between messages. A message is released once its last byte has been
// produced.
//
// Owner: the client, one session reused for every connection; begin() at
// establishment, end() at tear-down (which drops what it holds; the source
// keeps its own messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tunnel/core/random_source.h"
#include "tunnel/wire/queued_message.h"
#include "tunnel/wire/ws_frame.h"

namespace Pontra {

// What the session hands received requests to.
class ws_session_handler {
public:
    virtual ~ws_session_handler() = default;
    // A whole open or close message. open returns -1 when the WebSocket
    // must close (no memory).
    virtual int open_request(const uint8_t *msg, size_t len) = 0;
    virtual void close_request(const uint8_t *msg, size_t len) = 0;
    // len (1 to ws_block_size) payload bytes of a data message for client_id,
    // in order. -1 when the WebSocket must close (no memory).
    virtual int data_piece(uint16_t client_id, const uint8_t *payload, size_t len) = 0;
    // Flow control holds the WebSocket: no more is taken until it lets go.
    virtual bool receive_paused() = 0;
};

// Where the session takes the binary messages it sends from.
class ws_send_source {
public:
    virtual ~ws_send_source() = default;
    // The message whose turn it is (headroom in front, as queued), or null
    // when none waits; the same one until message_sent().
    virtual const queued_message *next_message() = 0;
    // Its last byte has been produced: it is done with, and the next one's
    // turn may begin.
    virtual void message_sent() = 0;
};

// The largest piece of a data message handed on at once: the block size the
// hello announces.
constexpr size_t ws_block_size = 4096;
// Messages other than data are gathered up to this size.
constexpr size_t ws_gather_cap = 64 * 1024;

constexpr uint16_t ws_close_protocol_error = 1002;
constexpr uint16_t ws_close_too_big = 1009;

enum class ws_receive_status {
    need_more,  // every whole event in the block was handled
    paused,     // the handler holds the WebSocket; come back when it lets go
    closing,    // a close is due (the cloud's, or ours): nothing more is read
    failed,     // the WebSocket must close now (no memory)
};

class ws_session {
public:
    // Mask keys are drawn from random, which outlives the session.
    ws_session(ws_session_handler &handler, random_source &random) : handler_(handler), random_(random) {}
    ~ws_session() { end(); }
    ws_session(const ws_session &) = delete;
    ws_session &operator=(const ws_session &) = delete;

    // A new connection, sending what source hands out: the reader starts
    // afresh. Returns 0.
    int begin(ws_send_source &source);
    // Drops everything held, unsent, and lets go of the source.
    void end();
    bool active() const { return source_ != nullptr; }

    // Handles what the len bytes at data hold; *consumed bytes were used, and
    // the caller keeps the rest and comes back with it and more. *valid is
    // set when a whole frame or a piece of one was received.
    ws_receive_status receive(const uint8_t *data, size_t len, size_t *consumed, bool *valid);

    // A text message to go before every queued one (the hello); the session
    // takes the block (malloc'd, len bytes). Returns 0 or -1.
    int send_text_first(uint8_t *block, size_t len);
    void send_ping() { ping_due_ = true; }

    // Produces up to cap bytes of frames; 0 when nothing waits (or no mask
    // key can be had, which is logged).
    size_t fill(uint8_t *out, size_t cap);
    bool has_output() const;
    // The close is due or has been produced: nothing new is sent.
    bool closing() const { return closing_; }
    // The close frame has been produced: once it is on the wire the
    // connection ends.
    bool close_sent() const { return closing_ && !close_due_; }
    uint16_t close_code() const { return close_code_; }
    // The cloud's close frame in words (close_words), once one came; empty
    // before.
    const std::string &peer_close() const { return peer_close_; }

    // What the session holds of the cloud's bytes: a message being gathered.
    size_t held_bytes() const { return kind_ == rx_kind::gather ? gathered_len_ : 0; }

private:
    enum class rx_kind : uint8_t { none, undecided, data, gather, ignore };

    ws_receive_status piece(const ws_event &ev);
    ws_receive_status gather(const uint8_t *p, size_t n);
    ws_receive_status message_done();
    ws_receive_status close_with(uint16_t code);
    int mask_key(uint8_t key[4]);
    // The phases of fill(), defined beside it.
    inline bool fill_controls(uint8_t *out, size_t cap, size_t *n);
    inline size_t fill_messages(uint8_t *out, size_t cap);
    inline bool start_frame(bool text, const uint8_t *payload, size_t len);
    inline size_t copy_frame(uint8_t *out, size_t cap, const uint8_t *payload, size_t len);
    inline void frame_produced(bool text);
    inline size_t fill_close(uint8_t *out, size_t cap);

    ws_session_handler &handler_;
    random_source &random_;
    ws_reader reader_{};

    // The message being received.
    rx_kind kind_ = rx_kind::none;
    uint8_t head_[3] = {};
    size_t head_len_ = 0;
    uint16_t client_id_ = 0;
    uint8_t *gathered_ = nullptr;
    size_t gathered_len_ = 0;

    // Sending.
    ws_send_source *source_ = nullptr;
    uint8_t *text_ = nullptr;  // the hello, headroom in front
    size_t text_len_ = 0;
    // Progress of the frame under way: bytes produced so far, its header and
    // its mask key; out_text_ tells whether it is the text message.
    size_t out_done_ = 0;
    bool out_text_ = false;
    uint8_t out_header_[ws_max_header_len] = {};
    size_t out_header_len_ = 0;
    uint8_t out_key_[4] = {};
    bool pong_due_ = false;
    uint8_t pong_payload_[ws_max_control_payload] = {};
    size_t pong_len_ = 0;
    bool ping_due_ = false;
    bool closing_ = false;
    bool close_due_ = false;
    uint16_t close_code_ = 0;
    std::string peer_close_;
    // Mask keys come from the random source a batch at a time.
    uint8_t key_pool_[1024] = {};
    size_t key_pool_used_ = sizeof(key_pool_);
};

}  // namespace Pontra
