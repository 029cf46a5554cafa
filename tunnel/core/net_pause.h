// The pause a request or the WebSocket sits in between attempts, as far as a
// change of the network may cut it short (net_events.h).
#pragma once

#include <cstdint>

namespace Pontra {

enum class tunnel_pause : uint8_t {
    none,
    backoff,         // the plain back-off after a failed connection: a change ends it
    asked_by_cloud,  // a wait the cloud asked for (Retry-After): it stands
};

}  // namespace Pontra
