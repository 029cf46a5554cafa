// The agent's health, seen from outside: the state kept by the hooks that
// provisioning and the WebSocket call, the service manager's notifications
// (READY=1 once the first WebSocket is up, STATUS= on every change,
// WATCHDOG=1 from a timer on the service thread), a status line in the log
// every ten minutes while the tunnel is up, the whole state on request, and
// the readiness and metrics endpoint (health_endpoint.h) fed from that
// state.
//
// Threads: request_state_log and between_runs are for the entry's thread;
// everything else runs on the service thread.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tunnel/core/client_settings.h"
#include "tunnel/core/client_timer.h"
#include "tunnel/health/agent_state.h"
#include "tunnel/health/health_endpoint.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/health/service_notify.h"
#include "tunnel/local/local_connections.h"

namespace Pontra {

class agent_health : public health_hooks {
public:
    // last_valid: when the WebSocket last carried valid traffic (the event
    // loop's clock; 0 when unknown). endpoint_callback: the protocol
    // callback of the readiness and metrics endpoint, which calls
    // endpoint_event.
    agent_health(const client_settings &settings, const local_connections &locals,
                 std::function<lws_usec_t()> last_valid, lws_callback_function *endpoint_callback);

    // The timers' callbacks; they call the matching *_fired member.
    void bind_timers(Proxy *client, sul_cb_t watchdog, sul_cb_t status_refresh, sul_cb_t status_line);
    // A run begins on context (the endpoint listens from here on) and ends.
    void begin(struct lws_context *context);
    void end();

    // health_hooks
    void phase(tunnel_phase phase, const char *host) override;
    void http_status(int32_t status) override;
    void retry(uint32_t delay_ms) override;
    void websocket_up() override;
    void websocket_failure(const char *why) override;
    void websocket_down(bool was_up) override;
    void attempt_failed(attempt_service service, const attempt_failure &failure,
                        const attempt_next &next) override;
    void attempt_succeeded(attempt_service service, const char *host, int port) override;

    // The timers.
    void watchdog_fired();
    void status_refresh_fired();
    void status_line_fired();
    // The endpoint's events, and the loop's wake-ups.
    int endpoint_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

    // For the entry's thread: the whole state in the log soon (context: the
    // running loop, woken for it; null between runs).
    void request_state_log(struct lws_context *context);
    // For the entry's thread between runs: the service manager hears when
    // the next run starts, and its watchdog is fed.
    void between_runs(uint32_t next_run_in_ms);

    agent_state snapshot() const;

private:
    void changed();

    const client_settings &settings_;
    const local_connections &locals_;
    std::function<lws_usec_t()> last_valid_;
    health_endpoint endpoint_;
    struct lws_context *context_ = nullptr;
    agent_state state_{};
    agent_state at_last_line_{};
    // Which failure lines the log gets, per service; kept from run to run,
    // so that a cause that outlives a run is not said again at each.
    attempt_reporter reporters_[attempt_service_count] = {attempt_reporter(attempt_service::token),
                                                          attempt_reporter(attempt_service::proxy_api),
                                                          attempt_reporter(attempt_service::websocket)};
    service_notify notifier_;
    bool ready_sent_ = false;
    std::string status_sent_;
    client_timer watchdog_timer_{};
    client_timer status_refresh_timer_{};
    client_timer status_line_timer_{};
    std::atomic<int32_t> state_log_requested_{0};
    int64_t between_runs_fed_ms_ = 0;
};

}  // namespace Pontra
