// The sizes the local connections' queues are built on.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

namespace Pontra {

// Rings hold 1024 slots, one of which always stays empty.
constexpr uint32_t message_ring_slots = 1024;

// What the library reads from a connection per readable event (its default
// per-thread buffer less the headroom); a shorter read left nothing behind.
constexpr size_t library_read_size = 4096 - LWS_PRE;

}  // namespace Pontra
