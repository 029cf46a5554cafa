// What the network did and what it cost, counted by the parts that see it
// (the resolver, TLS, the network's changes) and read by the agent's health.
#pragma once

#include <cstdint>

namespace Pontra {

// What the network did and what it cost, counted from the process's start
// (a new run does not reset them): the kernel's routing announcements, the
// checks of the WebSocket they caused and the waits they cut short, TLS
// handshakes by kind, and connections made to an address kept from before
// because the name no longer resolved.
struct network_counts {
    uint64_t events = 0;                // changes announced by the kernel, after the debounce
    uint64_t checks = 0;                // established WebSockets checked because of one
    uint64_t reconnects_shortened = 0;  // connections started at once rather than after a wait
    uint64_t tls_resumed = 0;           // handshakes that resumed an earlier session
    uint64_t tls_full = 0;              // full handshakes
    uint64_t last_good_uses = 0;        // connections to a kept address while the name failed
};

// The process-wide tally behind network_counts. Any thread may count (the
// resolver's does); relaxed atomics, read together only for a report.
namespace network_tally {
enum field : uint8_t { events, checks, reconnects_shortened, tls_resumed, tls_full, last_good_uses };
void count(field f);
network_counts read();
}  // namespace network_tally

}  // namespace Pontra
