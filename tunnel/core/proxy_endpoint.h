// The outbound HTTP proxy a setting names: the record the settings hold and
// the outbound proxy's functions fill and read.
#pragma once

#include <cstdint>

namespace Pontra {

// A proxy to use: where it listens, and the whole Proxy-Authorization value
// ("Basic ...") when its URL carries a user, else empty. The authorization
// is a credential: it goes into CONNECT requests and nowhere else, and its
// owner wipes it when done.
struct proxy_endpoint {
    char host[256];
    uint16_t port;
    char authorization[700];
};

}  // namespace Pontra
