// The tunnel message format, as plain functions over bytes: no sockets, no
// event loop, so it can be tested and fuzzed alone.
//
// Tunnel messages: byte 0 is a command letter, bytes 1-2 the client id in
// little-endian order; an open adds one forward-index byte, a data message its
// payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/core/forward_item.h"
#include "tunnel/wire/queued_message.h"

namespace Pontra {

// Every queued message sits behind 16 bytes of headroom in its block: the
// room the event library's write call wants in front of a buffer (LWS_PRE).
// No queued message goes through that call any more and nothing is written
// there (the WebSocket session frames messages into records of its own,
// local connections send payloads from where they stand); the layout is kept
// as every queue, builder and test knows it. The code that hands buffers to
// the library holds the headroom to LWS_PRE (local/local_io_lws.cpp), so that
// this format itself needs no library header.
constexpr size_t message_headroom = 16;

constexpr uint8_t cmd_open = 'O';
constexpr uint8_t cmd_close = 'C';
constexpr uint8_t cmd_data = 'D';
constexpr size_t open_message_len = 4;
constexpr size_t close_message_len = 3;
constexpr size_t message_header_len = 3;

// The largest payload of one data message the agent sends, which the hello
// announces (hello.h).
constexpr int websocket_buffer_size = 4096;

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

// How many forwards a run uses and announces: the items before the first
// whose protocol is 0, at most forward_list_max_used.
size_t forwards_in_use(const std::vector<forward_item> &forwards);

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

}  // namespace Pontra
