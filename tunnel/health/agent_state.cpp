// Texts made from the agent's state: no I/O, no clock of their own (the
// caller passes the time), so that each is tested as a table of cases.
#include "tunnel/health/agent_state.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <spdlog/fmt/fmt.h>

namespace Pontra {

namespace {

constexpr int64_t seconds_per_day = 24 * 3600;

// A wall-clock time in local time: the time of day when it is within a day
// of now, else the date as well.
std::string clock_text(int64_t when, int64_t now)
{
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), now - when < seconds_per_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Whole seconds until `at_ms`, rounded up, never below 0.
int64_t seconds_until(int64_t at_ms, int64_t now_ms)
{
    return at_ms > now_ms ? (at_ms - now_ms + 999) / 1000 : 0;
}

const char *phase_name(tunnel_phase phase)
{
    switch (phase) {
    case tunnel_phase::starting:
        return "starting";
    case tunnel_phase::token:
        return "token";
    case tunnel_phase::endpoint:
        return "endpoint";
    case tunnel_phase::connecting:
        return "connecting";
    case tunnel_phase::up:
        return "up";
    }
    return "unknown";
}

uint64_t open_connections(const local_counters &c)
{
    return c.opened >= c.closed ? c.opened - c.closed : 0;
}

const char *plural(uint64_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

// "answered 503, retrying in 3 s", "not reached, retrying in 2 s", or empty
// while the step's request is under way.
std::string step_outcome(const agent_state &state, int64_t now_ms)
{
    std::string text;
    if (state.last_status)
        text = fmt::format("answered {}", state.last_status);
    if (state.retry_at_ms) {
        if (text.empty())
            text = "not reached";
        text += fmt::format(", retrying in {} s", seconds_until(state.retry_at_ms, now_ms));
    }
    return text;
}

}  // namespace

std::string state_status_text(const agent_state &state, int64_t now_ms)
{
    const int64_t now = now_ms / 1000;
    if (state.phase == tunnel_phase::up) {
        uint64_t open = open_connections(state.locals);
        return fmt::format("tunnel up since {}, {} {}", clock_text(state.up_since, now), open,
                           plural(open, "connection", "connections"));
    }

    std::string text;
    if (state.down_since)
        text = fmt::format("tunnel down since {}; ", clock_text(state.down_since, now));
    const std::string outcome = step_outcome(state, now_ms);
    switch (state.phase) {
    case tunnel_phase::starting:
        text += "starting";
        break;
    case tunnel_phase::token:
        text += outcome.empty() ? fmt::format("requesting an access token from {}", state.host)
                                : "token service " + outcome;
        break;
    case tunnel_phase::endpoint:
        text += outcome.empty() ? fmt::format("requesting the tunnel endpoint from {}", state.host)
                                : "proxy API " + outcome;
        break;
    case tunnel_phase::connecting:
        if (state.websocket_failure[0])
            text += fmt::format("tunnel to {} not established ({}), trying again", state.host,
                                state.websocket_failure);
        else
            text += fmt::format("connecting the tunnel to {}", state.host);
        break;
    case tunnel_phase::up:
        break;
    }
    return text;
}

std::string state_ready_json(const agent_state &state, int64_t now_ms)
{
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return "{}";
    cJSON_AddBoolToObject(root, "ready", state.phase == tunnel_phase::up);
    cJSON_AddStringToObject(root, "phase", phase_name(state.phase));
    cJSON_AddStringToObject(root, "status", state_status_text(state, now_ms).c_str());
    if (state.up_since)
        cJSON_AddNumberToObject(root, "up_since", static_cast<double>(state.up_since));
    else
        cJSON_AddNullToObject(root, "up_since");
    if (state.last_valid)
        cJSON_AddNumberToObject(root, "last_valid_traffic", static_cast<double>(state.last_valid));
    else
        cJSON_AddNullToObject(root, "last_valid_traffic");
    cJSON_AddNumberToObject(root, "connections", static_cast<double>(open_connections(state.locals)));
    cJSON_AddNumberToObject(root, "reconnects", static_cast<double>(state.websocket_drops));
    cJSON_AddNumberToObject(root, "last_http_status", state.last_status);
    cJSON_AddStringToObject(root, "last_error", state.last_error);
    if (state.last_error_at)
        cJSON_AddNumberToObject(root, "last_error_at", static_cast<double>(state.last_error_at));
    else
        cJSON_AddNullToObject(root, "last_error_at");
    char *printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!printed)
        return "{}";
    std::string text = printed;
    cJSON_free(printed);
    return text + "\n";
}

std::string state_metrics_text(const agent_state &state, const char *version)
{
    const local_counters &c = state.locals;
    std::string out;
    out.reserve(3072);
    auto family = [&](const char *name, const char *type, const char *help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    auto sample = [&](const char *name, uint64_t value) { out += fmt::format("{} {}\n", name, value); };

    family("pontra_agent_build_info", "gauge", "The agent's version, as a label; always 1.");
    out += fmt::format("pontra_agent_build_info{{version=\"{}\"}} 1\n", version);
    family("pontra_agent_tunnel_up", "gauge", "1 while the tunnel WebSocket is established, else 0.");
    sample("pontra_agent_tunnel_up", state.phase == tunnel_phase::up);
    family("pontra_agent_tunnel_up_since_timestamp_seconds", "gauge",
           "When the tunnel WebSocket was established (Unix time); 0 while it is down.");
    sample("pontra_agent_tunnel_up_since_timestamp_seconds", static_cast<uint64_t>(state.up_since));
    family("pontra_agent_tunnel_last_valid_traffic_timestamp_seconds", "gauge",
           "When valid traffic last came from the cloud (Unix time); 0 before any.");
    sample("pontra_agent_tunnel_last_valid_traffic_timestamp_seconds",
           static_cast<uint64_t>(state.last_valid));
    family("pontra_agent_websocket_connects_total", "counter", "Tunnel WebSockets established.");
    sample("pontra_agent_websocket_connects_total", state.websocket_connects);
    family("pontra_agent_websocket_drops_total", "counter", "Established tunnel WebSockets that ended.");
    sample("pontra_agent_websocket_drops_total", state.websocket_drops);
    family("pontra_agent_provisioning_failures_total", "counter",
           "Token and endpoint requests that failed: an answer other than 200, or no answer.");
    sample("pontra_agent_provisioning_failures_total", state.provisioning_failures);
    family("pontra_agent_local_connections", "gauge", "Local connections open now.");
    sample("pontra_agent_local_connections", open_connections(c));
    family("pontra_agent_local_connections_opened_total", "counter", "Local connections the cloud opened.");
    sample("pontra_agent_local_connections_opened_total", c.opened);
    family("pontra_agent_local_connections_refused_total", "counter",
           "Open requests refused: an unknown forward, or no memory.");
    sample("pontra_agent_local_connections_refused_total", c.refused);
    family("pontra_agent_local_connections_failed_total", "counter",
           "Local connections that could not reach their service.");
    sample("pontra_agent_local_connections_failed_total", c.failed);
    family("pontra_agent_local_connections_closed_total", "counter",
           "Local connections that ended, the failed ones included.");
    sample("pontra_agent_local_connections_closed_total", c.closed);
    family("pontra_agent_cloud_to_local_bytes_total", "counter",
           "Payload bytes from the cloud queued for local services.");
    sample("pontra_agent_cloud_to_local_bytes_total", c.bytes_to_local);
    family("pontra_agent_local_to_cloud_bytes_total", "counter",
           "Payload bytes from local services queued for the cloud.");
    sample("pontra_agent_local_to_cloud_bytes_total", c.bytes_to_cloud);
    family("pontra_agent_flow_control_pauses_total", "counter",
           "Pauses of flow control: cloud_to_local when local services were slow (the WebSocket "
           "stops receiving), local_to_cloud when the WebSocket was slow (local readers stop).");
    out += fmt::format("pontra_agent_flow_control_pauses_total{{direction=\"cloud_to_local\"}} {}\n",
                       c.websocket_pauses);
    out += fmt::format("pontra_agent_flow_control_pauses_total{{direction=\"local_to_cloud\"}} {}\n",
                       c.reader_pauses);
    family("pontra_agent_local_reader_turn_waits_total", "counter",
           "Local readers paused because their own queue toward the cloud was full, until the "
           "WebSocket's turns had taken from it: the rhythm of a busy connection on a slow uplink.");
    sample("pontra_agent_local_reader_turn_waits_total", c.reader_queue_waits);
    const network_counts &n = state.network;
    family("pontra_agent_network_events_total", "counter",
           "Changes of addresses, routes or links announced by the kernel, after the debounce.");
    sample("pontra_agent_network_events_total", n.events);
    family("pontra_agent_network_checks_total", "counter",
           "Established tunnel WebSockets checked at once because the network changed.");
    sample("pontra_agent_network_checks_total", n.checks);
    family("pontra_agent_network_reconnects_shortened_total", "counter",
           "Connections started at once after a network change instead of after a wait.");
    sample("pontra_agent_network_reconnects_shortened_total", n.reconnects_shortened);
    family("pontra_agent_tls_handshakes_total", "counter",
           "TLS handshakes toward the cloud: resumed (an earlier session offered and taken) or full.");
    out += fmt::format("pontra_agent_tls_handshakes_total{{kind=\"resumed\"}} {}\n", n.tls_resumed);
    out += fmt::format("pontra_agent_tls_handshakes_total{{kind=\"full\"}} {}\n", n.tls_full);
    family("pontra_agent_last_good_address_uses_total", "counter",
           "Connections made to the address that last worked for a host because its name did not resolve.");
    sample("pontra_agent_last_good_address_uses_total", n.last_good_uses);
    family("pontra_agent_attempt_failures_total", "counter",
           "Failed attempts to reach the cloud, by service (token, proxy_api, websocket) and the stage that "
           "failed (resolve, connect, tls, http, upgrade, closed, silent).");
    for (size_t sv = 0; sv < attempt_service_count; sv++) {
        for (size_t st = 0; st < attempt_stage_count; st++)
            if (stage_applies(static_cast<attempt_service>(sv), static_cast<attempt_stage>(st)))
                out +=
                    fmt::format("pontra_agent_attempt_failures_total{{service=\"{}\",stage=\"{}\"}} {}\n",
                                service_label(static_cast<attempt_service>(sv)),
                                stage_label(static_cast<attempt_stage>(st)), state.attempt_failures[sv][st]);
    }
    return out;
}

std::string state_log_text(const agent_state &state, int64_t now_ms)
{
    const int64_t now = now_ms / 1000;
    const local_counters &c = state.locals;
    std::string text =
        fmt::format("state: {} (phase {}", state_status_text(state, now_ms), phase_name(state.phase));
    if (state.last_status)
        text += fmt::format(", last HTTP status {}", state.last_status);
    if (state.retry_at_ms)
        text += fmt::format(", next attempt in {} s", seconds_until(state.retry_at_ms, now_ms));
    text += fmt::format("); websocket: established {} times, dropped {} times", state.websocket_connects,
                        state.websocket_drops);
    if (state.last_valid)
        text += fmt::format(", last valid traffic {} s ago",
                            now >= state.last_valid ? now - state.last_valid : 0);
    text += fmt::format("; local connections: {} open, {} opened, {} refused, {} failed, {} closed",
                        open_connections(c), c.opened, c.refused, c.failed, c.closed);
    text += fmt::format("; bytes: {} to local, {} to cloud", c.bytes_to_local, c.bytes_to_cloud);
    text += fmt::format("; flow-control pauses: {} cloud to local, {} local to cloud", c.websocket_pauses,
                        c.reader_pauses);
    text += fmt::format("; provisioning failures: {}", state.provisioning_failures);
    if (state.last_error[0] && state.last_error_at)
        text +=
            fmt::format("; last error: {} (at {})", state.last_error, clock_text(state.last_error_at, now));
    else if (state.last_error[0])
        text += fmt::format("; last error: {}", state.last_error);
    return text;
}

std::string state_status_line(const agent_state &state, const agent_state &last, int64_t now_ms)
{
    const local_counters &c = state.locals;
    const local_counters &l = last.locals;
    return fmt::format("status: {}; since the last line: {} opened, {} bytes to local, {} bytes to cloud, "
                       "{} reconnects",
                       state_status_text(state, now_ms), c.opened - l.opened,
                       c.bytes_to_local - l.bytes_to_local, c.bytes_to_cloud - l.bytes_to_cloud,
                       state.websocket_drops - last.websocket_drops);
}

}  // namespace Pontra
