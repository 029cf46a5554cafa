// The address that last completed a connection to each host name, kept
// for the life of the process: when a name stops resolving (the resolver
// down, the cloud's records gone for a while), the agent can still reach a
// host it reached before. Only a failed lookup falls back on it; a name
// that resolves is used as resolved, whatever it resolves to.
//
// Process-wide and thread-safe: the dialers' threads write and read it.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace Pontra {
namespace last_good {

// The kept address, with its length (the port is the one it was reached on).
struct kept_address {
    struct sockaddr_storage address {};
    socklen_t len = 0;
};

// address completed a connection to host: it is kept, in place of any
// earlier one.
void remember(const char *host, const struct sockaddr *address, socklen_t len);
// The address kept for host, if there is one.
bool recall(const char *host, kept_address *out);
// Whether a lookup that ended with getaddrinfo's gai_error failed for want
// of an answer (no such name, no answer, the resolver unreachable): only
// then does the kept address stand in. A lookup that answered, or failed
// for want of memory or for a bad request, is taken as it is.
bool lookup_failed(int gai_error);
// Forgets every host (for the tests).
void forget_all();

}  // namespace last_good
}  // namespace Pontra
