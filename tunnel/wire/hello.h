// The hello the agent sends first on every WebSocket: the forwards it
// offers, the largest data payload it sends and its version, as compact JSON.
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/core/forward_item.h"

namespace Pontra {

// The hello text announcing the forwards, compact JSON. Returns a string to be
// released with cJSON_free, or null when it cannot be printed.
char *build_hello_text(const std::vector<forward_item> &forwards);

const char *forward_protocol_name(int32_t protocol);

}  // namespace Pontra
