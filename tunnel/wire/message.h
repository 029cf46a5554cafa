// The tunnel message format and the provisioning answers, as plain functions
// over bytes: no sockets, no event loop, so they can be tested and fuzzed alone.
//
// Tunnel messages: byte 0 is a command letter, bytes 1-2 the client id in
// little-endian order; an open adds one forward-index byte, a data message its
// payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libwebsockets.h>

#include "tunnel/core/forward_item.h"
#include "tunnel/wire/queued_message.h"

namespace Pontra {

// Every queued message sits behind 16 bytes of headroom in its block: the
// room lws_write needs in front of a buffer (LWS_PRE). No queued message
// goes through lws_write any more and nothing is written there (the
// WebSocket session frames messages into records of its own, local
// connections send payloads from where they stand); the layout is kept as
// every queue, builder and test knows it.
constexpr size_t message_headroom = LWS_PRE;
static_assert(LWS_PRE == 16, "queued messages assume 16 bytes of headroom");

// What the library reads from a connection per readable event (its default
// per-thread buffer less the headroom); a shorter read left nothing behind.
constexpr size_t library_read_size = 4096 - LWS_PRE;

constexpr uint8_t cmd_open = 'O';
constexpr uint8_t cmd_close = 'C';
constexpr uint8_t cmd_data = 'D';
constexpr size_t open_message_len = 4;
constexpr size_t close_message_len = 3;
constexpr size_t message_header_len = 3;

// Rings hold 1024 slots, one of which always stays empty.
constexpr uint32_t message_ring_slots = 1024;

constexpr int websocket_buffer_size = 4096;
constexpr const char *agent_version = "0.1.2";

enum class message_kind { ignored, open, close, data };

// Classifies one complete received message by its first byte and total length.
// Text messages and empty ones are always ignored.
message_kind classify_message(const uint8_t *msg, size_t len, bool binary);

inline uint16_t message_client_id(const uint8_t *msg)
{
    return static_cast<uint16_t>(msg[1] | (msg[2] << 8));
}

// An index names a forward only if it is at most 9 and that one item has a
// non-zero protocol; items before it are not looked at.
bool forward_index_valid(const std::vector<forward_item> &forwards, unsigned index);

// A message ring's destroyer: frees the block of the queued_message at
// element and clears it.
void destroy_queued_message(void *element);

// The block a close message sits in: headroom, then the message.
using close_message_block = uint8_t[message_headroom + close_message_len];

// Writes client_id's close message into block, behind the headroom. The block
// is the caller's: a queue holds one of its own, so that a connection's close
// never waits for memory.
void build_close_message(close_message_block &block, uint16_t client_id);

// Each builder allocates one block (headroom + message) into *out and returns
// 0, or returns -1 with *out untouched when no memory can be had. The caller
// (or the ring it inserts into) owns the block.
int build_data_message(queued_message *out, uint16_t client_id, const void *payload, size_t n);
// n payload bytes of a data message, as they go to the local connection.
int build_local_piece(queued_message *out, const uint8_t *payload, size_t n);

// The hello text announcing the forwards, compact JSON. Returns a string to be
// released with cJSON_free, or null when it cannot be printed.
char *build_hello_text(const std::vector<forward_item> &forwards);

const char *forward_protocol_name(int32_t protocol);

// --- Provisioning answers -------------------------------------------------

enum class answer_result {
    ok,
    not_json,
    missing_first,   // access_token, or domain
    missing_second,  // path (domain already stored)
};

// An answer body is gathered into a buffer of answer_buffer_size bytes,
// cleared when the answer's head arrives; two NULs always follow its text.
constexpr size_t answer_buffer_size = 10240;
constexpr size_t answer_text_max = answer_buffer_size - 2;

// Appends one piece of an answer body unless the text would grow past
// answer_text_max; a piece that does not fit is dropped whole and later
// pieces are tried alone.
void collect_answer_piece(char *answer, const void *in, size_t len);

// Token-service answer: copies "access_token" into token (cut to cap - 1).
answer_result parse_token_answer(const char *body, char *token, size_t cap);

// Proxy-API answer: copies "domain" into host before looking at "path", so an
// answer without "path" still replaces host.
answer_result parse_endpoint_answer(const char *body, char *host, size_t host_cap, char *path,
                                    size_t path_cap);

enum class token_result {
    ok,
    not_json,
    no_camid,
    no_cmngrid,
    no_proxy_host,
    proxy_host_too_long,
};

constexpr size_t token_decode_buffer_size = 10240;

// Decodes an access token (Base64, standard or URL-safe alphabet, padding
// optional) and takes the proxy API's host from it. *decoded_len receives the
// length of the decoded text: the only thing about it that may be logged.
token_result decode_access_token(const char *token, char *proxy_host, size_t proxy_host_cap,
                                 size_t *decoded_len);

}  // namespace Pontra
