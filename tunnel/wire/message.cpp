#include "tunnel/wire/message.h"

#include <cstdlib>
#include <cstring>

namespace Pontra {

message_kind classify_message(const uint8_t *msg, size_t len, bool binary)
{
    if (!binary || len == 0)
        return message_kind::ignored;
    switch (msg[0]) {
    case cmd_open:
        return len == open_message_len ? message_kind::open : message_kind::ignored;
    case cmd_close:
        return len == close_message_len ? message_kind::close : message_kind::ignored;
    case cmd_data:
        return len > message_header_len ? message_kind::data : message_kind::ignored;
    default:
        return message_kind::ignored;
    }
}

bool forward_index_valid(const std::vector<forward_item> &forwards, unsigned index)
{
    return index < forward_list_max_used && index < forwards.size() &&
           forwards[index].protocol != FORWARD_NONE;
}

size_t forwards_in_use(const std::vector<forward_item> &forwards)
{
    size_t n = 0;
    while (n < forwards.size() && n < forward_list_max_used && forwards[n].protocol != FORWARD_NONE)
        n++;
    return n;
}

static int allocate_message(queued_message *out, size_t len)
{
    auto *block = static_cast<uint8_t *>(malloc(message_headroom + len));
    if (!block)
        return -1;
    out->buf = block;
    out->len = static_cast<uint32_t>(len);
    return 0;
}

static void write_header(uint8_t *msg, uint8_t cmd, uint16_t client_id)
{
    msg[0] = cmd;
    msg[1] = static_cast<uint8_t>(client_id & 0xff);
    msg[2] = static_cast<uint8_t>(client_id >> 8);
}

void destroy_queued_message(void *element)
{
    auto *msg = static_cast<queued_message *>(element);
    free(msg->buf);
    msg->buf = nullptr;
    msg->len = 0;
}

void build_close_message(close_message_block &block, uint16_t client_id)
{
    write_header(block + message_headroom, cmd_close, client_id);
}

int build_data_message(queued_message *out, uint16_t client_id, const void *payload, size_t n)
{
    if (allocate_message(out, message_header_len + n))
        return -1;
    uint8_t *msg = out->buf + message_headroom;
    write_header(msg, cmd_data, client_id);
    memcpy(msg + message_header_len, payload, n);
    return 0;
}

int build_local_piece(queued_message *out, const uint8_t *payload, size_t n)
{
    if (allocate_message(out, n))
        return -1;
    memcpy(out->buf + message_headroom, payload, n);
    return 0;
}

}  // namespace Pontra
