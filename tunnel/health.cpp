// The agent's health, seen from outside: the state kept by the hooks of
// provisioning and the WebSocket, the service manager's notifications
// (READY=1 once the first WebSocket is up, STATUS= on every change,
// WATCHDOG=1 from a timer on the service thread), a status line in the log
// every ten minutes while the tunnel is up, the whole state on request, and
// the readiness and metrics endpoint: a listening vhost of its own on the
// same event loop, so that whatever answers it is the loop that carries the
// tunnel.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/logger.h"
#include "tunnel/message.h"
#include "tunnel/health.h"

namespace Pontra {

namespace {

// How often the service manager's status text is looked at again, for the
// changes no hook reports (connections, a countdown).
constexpr int status_refresh_interval_s = 5;
// A readiness or metrics client must send its request, and may keep its
// connection idle, this long.
constexpr int health_client_timeout_s = 5;

int64_t wall_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The reporters' clock: one that a change of the wall clock does not move.
int64_t steady_ms()
{
    struct timespec now {
    };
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

// One readiness or metrics exchange: the answer, built when the request
// came, written when the connection can take it.
struct health_session {
    uint8_t *body;  // LWS_PRE bytes of headroom, then len bytes
    size_t len;
    unsigned int status;
    const char *type;
    bool head_only;  // HEAD: the headers GET would have, its body not sent
};

bool is_ipv6(const char *host)
{
    return strchr(host, ':') != nullptr;
}

bool is_loopback(const char *host)
{
    struct in_addr addr;
    if (inet_pton(AF_INET, host, &addr) == 1)
        return (ntohl(addr.s_addr) >> 24) == 127;
    struct in6_addr addr6;
    if (inet_pton(AF_INET6, host, &addr6) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&addr6))
        return addr6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&addr6);
}

// The endpoint's address as a URL holds it: an IPv6 address in brackets.
std::string url_host(const char *host)
{
    return is_ipv6(host) ? fmt::format("[{}]", host) : std::string(host);
}

void drop_answer(health_session *session)
{
    free(session->body);
    session->body = nullptr;
    session->len = 0;
}

}  // namespace

agent_health::agent_health(const client_settings &settings, const local_connections &locals,
                           std::function<lws_usec_t()> last_valid, lws_callback_function *endpoint_callback)
    : settings_(settings),
      locals_(locals),
      last_valid_(std::move(last_valid)),
      protocols_{{"qel-health", endpoint_callback, sizeof(health_session), 0, 0, nullptr, 0},
                 {nullptr, nullptr, 0, 0, 0, nullptr, 0}}
{
}

void agent_health::bind_timers(Proxy *client, sul_cb_t watchdog, sul_cb_t status_refresh, sul_cb_t status_line)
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
    status_line_timer_.arm(context, static_cast<lws_usec_t>(settings_.status_line_interval_s) * LWS_US_PER_SEC);

    vhost_ = nullptr;
    if (!settings_.metrics_set)
        return;
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.vhost_name = "health";
    info.port = settings_.metrics.port;
    info.iface = settings_.metrics.host;
    info.protocols = protocols_;
    // An IPv4 address is served on an IPv4 socket alone, as it always was.
    info.options = is_ipv6(settings_.metrics.host) ? 0 : LWS_SERVER_OPTION_DISABLE_IPV6;
    info.keepalive_timeout = health_client_timeout_s;
    info.timeout_secs = health_client_timeout_s;
    vhost_ = lws_create_vhost(context, &info);
    if (!vhost_) {
        // The tunnel matters more than its metrics: it goes on without them.
        logger->error("metrics: unable to listen on {}:{}; readiness and metrics are off in this run",
                      url_host(settings_.metrics.host), settings_.metrics.port);
        return;
    }
    logger->info("Readiness and metrics at http://{}:{}/ready and /metrics", url_host(settings_.metrics.host),
                 settings_.metrics.port);
    if (!is_loopback(settings_.metrics.host))
        logger->warn("metrics: {} is not a loopback address: anyone who reaches it reads the agent's state",
                     settings_.metrics.host);
}

// The context and its vhosts are gone.
void agent_health::end()
{
    vhost_ = nullptr;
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
    status_line_timer_.arm(context_, static_cast<lws_usec_t>(settings_.status_line_interval_s) * LWS_US_PER_SEC);
    if (state_.phase == tunnel_phase::up) {
        agent_state now = snapshot();
        logger->info("{}", state_status_line(now, at_last_line_, wall_ms()));
        at_last_line_ = now;
    }
}

// --- The readiness and metrics endpoint -----------------------------------

int agent_health::endpoint_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                 size_t len)
{
    auto *session = static_cast<health_session *>(user);

    switch (reason) {
    /* the loop was woken: perhaps for the state's log line */
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (state_log_requested_.exchange(0))
            logger->info("{}", state_log_text(snapshot(), wall_ms()));
        return 0;

    /* a request: the answer is made now, sent when the socket takes it */
    case LWS_CALLBACK_HTTP: {
        if (!session)
            return -1;
        drop_answer(session);
        const char *path = static_cast<const char *>(in);
        session->head_only = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
        const bool get = session->head_only || lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
        std::string body;
        session->type = "text/plain; charset=utf-8";
        if (get && path && strcmp(path, "/ready") == 0) {
            body = state_ready_json(snapshot(), wall_ms());
            session->status =
                state_.phase == tunnel_phase::up ? HTTP_STATUS_OK : HTTP_STATUS_SERVICE_UNAVAILABLE;
            session->type = "application/json";
        } else if (get && path && strcmp(path, "/metrics") == 0) {
            body = state_metrics_text(snapshot(), agent_version);
            session->status = HTTP_STATUS_OK;
            session->type = "text/plain; version=0.0.4; charset=utf-8";
        } else {
            body = "not found\n";
            session->status = HTTP_STATUS_NOT_FOUND;
        }
        session->body = static_cast<uint8_t *>(malloc(LWS_PRE + body.size()));
        if (!session->body)
            return -1;
        memcpy(session->body + LWS_PRE, body.data(), body.size());
        session->len = body.size();
        lws_callback_on_writable(wsi);
        return 0;
    }

    case LWS_CALLBACK_HTTP_WRITEABLE: {
        if (!session || !session->body)
            return 0;
        uint8_t head[LWS_PRE + 512];
        uint8_t *start = head + LWS_PRE;
        uint8_t *p = start;
        uint8_t *end = head + sizeof(head) - 1;
        if (lws_add_http_common_headers(wsi, session->status, session->type, session->len, &p, end) ||
            lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                         reinterpret_cast<const unsigned char *>("no-store"), 8, &p, end) ||
            lws_finalize_write_http_header(wsi, start, &p, end)) {
            drop_answer(session);
            return -1;
        }
        if (session->head_only) {
            drop_answer(session);
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        }
        int written = lws_write(wsi, session->body + LWS_PRE, session->len, LWS_WRITE_HTTP_FINAL);
        const bool whole = written >= 0 && static_cast<size_t>(written) == session->len;
        drop_answer(session);
        if (!whole)
            return -1;
        // The connection may carry another request, or ends here.
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }

    case LWS_CALLBACK_CLOSED_HTTP:
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
        if (session)
            drop_answer(session);
        return 0;

    default:
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

}  // namespace Pontra
