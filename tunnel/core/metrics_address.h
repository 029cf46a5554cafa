// The address setting of the readiness and metrics endpoint, and its reader.
#pragma once

#include <cstdint>

namespace Pontra {

// Where the readiness and metrics endpoint listens.
struct metrics_address {
    char host[64];  // an IPv4 address, or an IPv6 address without brackets
    uint16_t port;
};

// Reads "[ADDRESS:]PORT": ADDRESS an IPv4 address, or an IPv6 address in
// brackets ("[::1]:9100", stored as "::1"), 127.0.0.1 when only a port is
// given; PORT 1 to 65535. Returns null when it is good, else what is wrong
// with it.
const char *parse_metrics_address(const char *text, metrics_address *out);

}  // namespace Pontra
