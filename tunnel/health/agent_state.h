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
#include "tunnel/core/network_tally.h"
#include "tunnel/local/local_counters.h"

namespace Pontra {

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
    uint64_t websocket_connects = 0;     // WebSockets established
    uint64_t websocket_drops = 0;        // established WebSockets that ended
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

}  // namespace Pontra
