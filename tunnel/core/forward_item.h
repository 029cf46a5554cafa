// The local services the agent may reach, as the settings give them and the
// hello announces them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pontra {

// One local service the agent may reach. The list ends at the first item
// whose protocol is 0; at most 10 of the 11 items are ever used.
struct forward_item {
    char name[51];
    char host[256];
    int32_t protocol;  // 1 http, 2 https, 3 tcp; 0 ends the list
    uint16_t port;
};

enum forward_protocol : int32_t {
    FORWARD_NONE = 0,
    FORWARD_HTTP = 1,
    FORWARD_HTTPS = 2,
    FORWARD_TCP = 3,
};

constexpr size_t forward_list_size = 11;
constexpr size_t forward_list_max_used = 10;

}  // namespace Pontra
