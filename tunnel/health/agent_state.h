// The agent's health in one place: what provisioning and the WebSocket are
// doing, the local connections' counters, and the texts made from them (the
// service manager's status line, the readiness answer, the metrics page and
// the log's state lines).
//
// The state is written on the service thread only, by the client's hooks, as
// plain integers: nothing here locks, and nothing here does I/O. The texts
// never hold the access token, anything decoded from it or a proxy password:
// only host names, numbers and log lines, which never hold them either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tunnel/core/attempt_report.h"

namespace Pontra {

// Counters of the local connections, kept by local_connections. They count
// from the process's start: a new run does not reset them.
struct local_counters {
    uint64_t opened = 0;   // open requests that made a connection record
    uint64_t refused = 0;  // open requests refused (unknown forward, no memory)
    uint64_t failed = 0;   // connections that could not reach their service
    uint64_t closed = 0;   // records ended, whichever way (the failed included)
    uint64_t bytes_to_local = 0;  // payload bytes the cloud sent, queued for a service
    uint64_t bytes_to_cloud = 0;  // payload bytes a service sent, queued for the cloud
    uint64_t websocket_pauses = 0;  // receiving paused: the local side was slow
    uint64_t reader_pauses = 0;     // local readers paused: the WebSocket was slow
    // A reader paused by its own queue toward the cloud, waiting for its
    // turns: the rhythm of a busy connection on a narrow uplink.
    uint64_t reader_queue_waits = 0;
};

// What the network did and what it cost, counted from the process's start
// (a new run does not reset them): the kernel's routing announcements, the
// checks of the WebSocket they caused and the waits they cut short, TLS
// handshakes by kind, and connections made to an address kept from before
// because the name no longer resolved.
struct network_counts {
    uint64_t events = 0;              // changes announced by the kernel, after the debounce
    uint64_t checks = 0;              // established WebSockets checked because of one
    uint64_t reconnects_shortened = 0;  // connections started at once rather than after a wait
    uint64_t tls_resumed = 0;         // handshakes that resumed an earlier session
    uint64_t tls_full = 0;            // full handshakes
    uint64_t last_good_uses = 0;      // connections to a kept address while the name failed
};

// The process-wide tally behind network_counts. Any thread may count (the
// resolver's does); relaxed atomics, read together only for a report.
namespace network_tally {
enum field : uint8_t { events, checks, reconnects_shortened, tls_resumed, tls_full, last_good_uses };
void count(field f);
network_counts read();
}  // namespace network_tally

enum class tunnel_phase : uint8_t {
    starting,    // a run is beginning
    token,       // the access-token request
    endpoint,    // the endpoint request
    connecting,  // the WebSocket is being opened
    up,          // the WebSocket is established
};

constexpr size_t state_text_size = 256;

struct agent_state {
    tunnel_phase phase = tunnel_phase::starting;
    // The host the current step talks to (a host name, never a credential).
    char host[state_text_size] = "";
    // The latest HTTP status of the current provisioning step; 0: none yet.
    int32_t last_status = 0;
    // When the next attempt of the current step is due (wall clock,
    // milliseconds); 0 while an attempt is under way.
    int64_t retry_at_ms = 0;
    // Why the latest WebSocket attempt failed before it was established
    // (empty when it did not).
    char websocket_failure[state_text_size] = "";
    // Wall-clock seconds: since when the WebSocket is up (0 while down), when
    // valid traffic last came on it, when the last established one ended.
    int64_t up_since = 0;
    int64_t last_valid = 0;
    int64_t down_since = 0;
    uint64_t websocket_connects = 0;  // WebSockets established
    uint64_t websocket_drops = 0;     // established WebSockets that ended
    uint64_t provisioning_failures = 0;  // answers other than 200, failed connections
    local_counters locals;
    network_counts network;
    // The latest failed attempt's cause ("token service api.test:443, TLS:
    // certificate has expired"), and when it came (wall-clock seconds; 0:
    // none yet).
    char last_error[state_text_size] = "";
    int64_t last_error_at = 0;
    // Failed attempts by service and stage (attempt_report.h).
    uint64_t attempt_failures[attempt_service_count][attempt_stage_count] = {};
};

// The service manager's one-line status ("tunnel up since 12:03:44, 3
// connections", "token service answered 503, retrying in 3 s"). Times are
// local, as in the log; now_ms is the wall clock in milliseconds.
std::string state_status_text(const agent_state &state, int64_t now_ms);

// The readiness answer's body: a small JSON object.
std::string state_ready_json(const agent_state &state, int64_t now_ms);

// The metrics page in the Prometheus text format.
std::string state_metrics_text(const agent_state &state, const char *version);

// The whole state as one log line (SIGUSR1).
std::string state_log_text(const agent_state &state, int64_t now_ms);

// The periodic status line: totals, and what changed since `last`.
std::string state_status_line(const agent_state &state, const agent_state &last, int64_t now_ms);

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
