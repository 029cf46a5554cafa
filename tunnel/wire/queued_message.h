// A tunnel message on its way: a heap block with message_headroom bytes in
// front of len bytes of message. Whoever holds it (a ring, a queue) owns the
// block and frees it with free().
#pragma once

#include <cstdint>

namespace Pontra {

struct queued_message {
    uint8_t *buf;
    uint32_t len;
};

}  // namespace Pontra
