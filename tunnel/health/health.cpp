// The agent's health, seen from outside: the state kept by the hooks of
// provisioning and the WebSocket, the service manager's notifications
// (READY=1 once the first WebSocket is up, STATUS= on every change,
// WATCHDOG=1 from a timer on the service thread), a status line in the log
// every ten minutes while the tunnel is up, the whole state on request, and
// the readiness and metrics endpoint (health_endpoint.cpp) fed from that
// state.
#include <cstdio>
#include <ctime>
#include <string>

#include "logging/logger.h"
#include "tunnel/health/health.h"

namespace Pontra {

namespace {

// How often the service manager's status text is looked at again, for the
// changes no hook reports (connections, a countdown).
constexpr int status_refresh_interval_s = 5;
int64_t wall_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The reporters' clock: one that a change of the wall clock does not move.
int64_t steady_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Half the watchdog's interval, as systemd advises; never so short that the
// loop would do nothing else.
lws_usec_t watchdog_period(uint64_t watchdog_usec)
{
    const uint64_t half = watchdog_usec / 2;
    return static_cast<lws_usec_t>(half < 1000 ? 1000 : half);
}

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

agent_health::agent_health(const client_settings &settings, const local_connections &locals,
                           std::function<lws_usec_t()> last_valid, lws_callback_function *endpoint_callback)
    : settings_(settings), locals_(locals), last_valid_(std::move(last_valid)),
      endpoint_([this] { return snapshot(); }, endpoint_callback)
{
}

void agent_health::bind_timers(Proxy *client, sul_cb_t watchdog, sul_cb_t status_refresh,
                               sul_cb_t status_line)
{
    watchdog_timer_.bind(client, watchdog);
    status_refresh_timer_.bind(client, status_refresh);
    status_line_timer_.bind(client, status_line);
}

void agent_health::request_state_log(struct lws_context *context)
{
    state_log_requested_ = 1;
    // The service thread hears it as a wake-up of its loop.
    if (context)
        lws_cancel_service(context);
}

void agent_health::between_runs(uint32_t next_run_in_ms)
{
    if (!notifier_.enabled())
        return;
    const int64_t now = wall_ms();
    std::string text = state_status_text(snapshot(), now) +
                       fmt::format("; starting again in {} s", (next_run_in_ms + 999) / 1000);
    if (text != status_sent_ && notifier_.send(("STATUS=" + text).c_str()) == 0)
        status_sent_ = text;
    const int64_t half_ms = static_cast<int64_t>(watchdog_period(notifier_.watchdog_usec()) / 1000);
    if (notifier_.watchdog_usec() && now - between_runs_fed_ms_ >= half_ms) {
        notifier_.send("WATCHDOG=1");
        between_runs_fed_ms_ = now;
    }
}

// --- A run begins and ends ------------------------------------------------

void agent_health::begin(struct lws_context *context)
{
    context_ = context;
    notifier_.from_environment();

    // Counters go on from run to run; what a run is doing starts afresh.
    state_.phase = tunnel_phase::starting;
    state_.host[0] = '\0';
    state_.last_status = 0;
    state_.retry_at_ms = 0;
    state_.websocket_failure[0] = '\0';
    at_last_line_ = snapshot();
    changed();

    if (notifier_.watchdog_usec()) {
        notifier_.send("WATCHDOG=1");
        watchdog_timer_.arm(context, watchdog_period(notifier_.watchdog_usec()));
    }
    if (notifier_.enabled())
        status_refresh_timer_.arm(context, status_refresh_interval_s * LWS_US_PER_SEC);
    status_line_timer_.arm(context,
                           static_cast<lws_usec_t>(settings_.status_line_interval_s) * LWS_US_PER_SEC);

    if (settings_.metrics_set)
        endpoint_.listen(context, settings_.metrics);
}

// The context and its vhosts are gone.
void agent_health::end()
{
    endpoint_.stop();
}

// --- Hooks ------------------------------------------------------------------

void agent_health::phase(tunnel_phase phase, const char *host)
{
    state_.phase = phase;
    copy_text(state_.host, sizeof(state_.host), host);
    state_.last_status = 0;
    state_.retry_at_ms = 0;
    state_.websocket_failure[0] = '\0';
    changed();
}

void agent_health::http_status(int32_t status)
{
    state_.last_status = status;
    if (status != 200)
        state_.provisioning_failures++;
    changed();
}

void agent_health::retry(uint32_t delay_ms)
{
    // An answer other than 200 was counted when it came; a connection that
    // failed, or a 200 that could not be used, is counted here.
    if (state_.last_status == 0 || state_.last_status == 200)
        state_.provisioning_failures++;
    state_.retry_at_ms = wall_ms() + delay_ms;
    changed();
}

void agent_health::websocket_up()
{
    const int64_t now = wall_ms() / 1000;
    state_.phase = tunnel_phase::up;
    state_.up_since = now;
    state_.last_valid = now;
    state_.down_since = 0;
    state_.websocket_connects++;
    state_.websocket_failure[0] = '\0';
    if (!ready_sent_ && notifier_.enabled()) {
        std::string text = "READY=1\nSTATUS=" + state_status_text(snapshot(), wall_ms());
        if (notifier_.send(text.c_str()) == 0) {
            ready_sent_ = true;
            status_sent_ = text.substr(text.find("STATUS=") + 7);
        }
    }
    changed();
}

void agent_health::websocket_failure(const char *why)
{
    copy_text(state_.websocket_failure, sizeof(state_.websocket_failure), why);
}

void agent_health::websocket_down(bool was_up)
{
    if (!was_up) {
        changed();
        return;
    }
    state_.last_valid = snapshot().last_valid;
    state_.phase = tunnel_phase::connecting;
    state_.up_since = 0;
    state_.down_since = wall_ms() / 1000;
    state_.websocket_drops++;
    state_.websocket_failure[0] = '\0';
    changed();
}

void agent_health::attempt_failed(attempt_service service, const attempt_failure &failure,
                                  const attempt_next &next)
{
    const auto sv = static_cast<size_t>(service);
    state_.attempt_failures[sv][static_cast<size_t>(failure.stage)]++;
    copy_text(state_.last_error, sizeof(state_.last_error), failure_words(service, failure).c_str());
    state_.last_error_at = wall_ms() / 1000;
    const report_line line = reporters_[sv].failed(failure, next, steady_ms());
    if (line.level == report_level::warning)
        logger->warn("{}", line.text);
    changed();
}

void agent_health::attempt_succeeded(attempt_service service, const char *host, int port)
{
    const report_line line = reporters_[static_cast<size_t>(service)].succeeded(host, port, steady_ms());
    if (line.level == report_level::info)
        logger->info("{}", line.text);
}

// Tells the service manager the status text when it has changed.
void agent_health::changed()
{
    if (!notifier_.enabled())
        return;
    std::string text = state_status_text(snapshot(), wall_ms());
    if (text == status_sent_)
        return;
    if (notifier_.send(("STATUS=" + text).c_str()) == 0)
        status_sent_ = text;
}

agent_state agent_health::snapshot() const
{
    agent_state state = state_;
    state.locals = locals_.counters();
    state.network = network_tally::read();
    const lws_usec_t last_valid = last_valid_();
    if (state_.phase == tunnel_phase::up && last_valid) {
        const lws_usec_t quiet = lws_now_usecs() - last_valid;
        state.last_valid = wall_ms() / 1000 - static_cast<int64_t>(quiet / LWS_US_PER_SEC);
    }
    return state;
}

// --- Timers -------------------------------------------------------------------

// Each rearms itself first: an allocation failure in its body (which ends
// the run) must not leave it unarmed for the rest of the run.
void agent_health::watchdog_fired()
{
    watchdog_timer_.arm(context_, watchdog_period(notifier_.watchdog_usec()));
    notifier_.send("WATCHDOG=1");
}

void agent_health::status_refresh_fired()
{
    status_refresh_timer_.arm(context_, status_refresh_interval_s * LWS_US_PER_SEC);
    changed();
}

void agent_health::status_line_fired()
{
    status_line_timer_.arm(context_,
                           static_cast<lws_usec_t>(settings_.status_line_interval_s) * LWS_US_PER_SEC);
    if (state_.phase == tunnel_phase::up) {
        agent_state now = snapshot();
        logger->info("{}", state_status_line(now, at_last_line_, wall_ms()));
        at_last_line_ = now;
    }
}

// --- The endpoint's events, and the loop's wake-ups ---------------------------

int agent_health::endpoint_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                 size_t len)
{
    /* the loop was woken: perhaps for the state's log line */
    if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        if (state_log_requested_.exchange(0))
            logger->info("{}", state_log_text(snapshot(), wall_ms()));
        return 0;
    }
    return endpoint_.event(wsi, reason, user, in, len);
}

}  // namespace Pontra
