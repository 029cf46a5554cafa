// The WebSocket frame layer of the tunnel (RFC 6455), as plain functions over
// bytes: no sockets, no TLS, no event loop, so it can be tested and fuzzed
// alone.
//
// Receiving works on whole blocks: the reader looks at the bytes received so
// far and hands each payload on as a span of that block; it never copies a
// payload and keeps no bytes of its own. Sending writes a frame header into
// the headroom in front of a message and masks the payload word by word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pontra {

enum ws_opcode : uint8_t {
    ws_op_continuation = 0x0,
    ws_op_text = 0x1,
    ws_op_binary = 0x2,
    ws_op_close = 0x8,
    ws_op_ping = 0x9,
    ws_op_pong = 0xa,
};

// Longest frame header: 2 bytes, 8 bytes of extended length, 4 of mask key.
constexpr size_t ws_max_header_len = 14;
constexpr size_t ws_max_control_payload = 125;

enum class ws_event_kind {
    need_more,       // the next frame's header, or a frame delivered whole, is not all here
    piece,           // a piece of a data message's payload
    ping,            // a whole ping frame; payload in data/len
    pong,            // a whole pong frame
    close,           // a whole close frame; payload (status code and reason) in data/len
    protocol_error,  // the stream is broken; error names why
};

struct ws_event {
    ws_event_kind kind;
    // piece: the message's opcode (ws_op_text or ws_op_binary), whether this
    // piece starts the message and whether it ends it. An empty frame gives
    // an empty piece, so an empty final fragment still ends its message.
    uint8_t message_opcode;
    bool first;
    bool final;
    const uint8_t *data;  // points into the block given to ws_reader_next
    size_t len;
    const char *error;  // protocol_error: a short static text
};

// The reader's state between blocks. Zero-initialise it (or call
// ws_reader_reset) before the first block of a connection.
struct ws_reader {
    // A frame of at most this many bytes (header and payload) is delivered as
    // one piece: while it is incomplete the reader asks for more. A longer
    // frame is delivered in pieces as its bytes arrive, the first together
    // with its header once a payload byte is here (a header alone is left
    // unconsumed). Must be at least ws_max_header_len +
    // ws_max_control_payload; 0 means "every frame whole".
    size_t whole_frame_limit;
    // A frame delivered in pieces gives pieces of at most this many bytes
    // (0: as many as are here), so that a consumer can stop between them.
    size_t max_piece;
    // Payload bytes still to come of a frame being delivered in pieces.
    uint64_t payload_left;
    bool in_frame;     // a frame's header was consumed, its payload not all
    bool frame_final;  // that frame's FIN bit
    // A data message has begun and its final frame has not been seen.
    bool in_message;
    uint8_t message_opcode;
};

void ws_reader_reset(ws_reader *reader, size_t whole_frame_limit);

// Looks at the next event in the len bytes at data (the bytes not yet
// consumed). Sets *consumed to the number of bytes it used; need_more always
// consumes 0, and the caller comes back with the same bytes and more after
// them. Frames from a server are checked: a masked frame, a reserved bit, an
// unknown opcode, a fragmented or over-long control frame, a continuation
// with no message begun, a new data frame while a message is unfinished, or
// a 64-bit length with its top bit set, is a protocol_error; the reader is
// then of no further use until reset.
ws_event ws_reader_next(ws_reader *reader, const uint8_t *data, size_t len, size_t *consumed);

// Length of the header of a masked client frame with an n-byte payload.
size_t ws_client_header_len(uint64_t n);

// Writes the header of a masked client frame (FIN set when fin) carrying an
// n-byte payload, with mask_key as its key, at out (ws_client_header_len(n)
// bytes); returns that length.
size_t ws_write_client_header(uint8_t *out, uint8_t opcode, bool fin, uint64_t n, const uint8_t mask_key[4]);

// Writes a whole masked control frame (ping, pong, close) carrying len
// payload bytes (at most ws_max_control_payload) at out, which has room for
// ws_max_header_len + len bytes; returns its length.
size_t ws_write_client_control(uint8_t *out, uint8_t opcode, const uint8_t *payload, size_t len,
                               const uint8_t mask_key[4]);
// A masked close frame with code as its status, or with no payload when code
// is 0; out has room for ws_max_header_len + 2 bytes.
size_t ws_write_client_close(uint8_t *out, uint16_t code, const uint8_t mask_key[4]);

// Copies n bytes from src to dst, XORed with the mask key, as if src began
// at byte `offset` of the payload (so a payload may be masked in several
// calls). dst and src may be the same; otherwise they must not overlap.
// Works word by word.
void ws_mask_copy(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t mask_key[4], uint64_t offset);

// Status code of a close payload (0 when it carries none), and whether the
// payload is a valid one to receive (empty, or a code of 1000-1003,
// 1007-1011 or 3000-4999 followed by UTF-8 text).
uint16_t ws_close_code(const uint8_t *payload, size_t len);
bool ws_close_payload_valid(const uint8_t *payload, size_t len);

}  // namespace Pontra
