#include "tunnel/core/network_tally.h"

#include <atomic>

namespace Pontra {

namespace network_tally {

namespace {
std::atomic<uint64_t> tally[6];
}

void count(field f)
{
    tally[f].fetch_add(1, std::memory_order_relaxed);
}

network_counts read()
{
    network_counts n;
    n.events = tally[events].load(std::memory_order_relaxed);
    n.checks = tally[checks].load(std::memory_order_relaxed);
    n.reconnects_shortened = tally[reconnects_shortened].load(std::memory_order_relaxed);
    n.tls_resumed = tally[tls_resumed].load(std::memory_order_relaxed);
    n.tls_full = tally[tls_full].load(std::memory_order_relaxed);
    n.last_good_uses = tally[last_good_uses].load(std::memory_order_relaxed);
    return n;
}

}  // namespace network_tally

}  // namespace Pontra
