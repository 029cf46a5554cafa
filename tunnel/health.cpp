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

#include "logging/logger.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"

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
};

const struct lws_protocols health_protocols[] = {
    {"qel-health", Proxy::health_callback, sizeof(health_session), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool is_loopback(const char *host)
{
    struct in_addr addr;
    return inet_pton(AF_INET, host, &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

void drop_answer(health_session *session)
{
    free(session->body);
    session->body = nullptr;
    session->len = 0;
}

}  // namespace

void Proxy::set_metrics_address(const metrics_address *address)
{
    settings.metrics_set = address != nullptr;
    if (address)
        settings.metrics = *address;
}

void Proxy::request_state_log()
{
    state_log_requested = 1;
    // The service thread hears it as a wake-up of its loop.
    if (context)
        lws_cancel_service(context);
}

void Proxy::between_runs(uint32_t next_run_in_ms)
{
    if (!notifier.enabled())
        return;
    const int64_t now = wall_ms();
    std::string text = state_status_text(_health_snapshot(), now) +
                       fmt::format("; starting again in {} s", (next_run_in_ms + 999) / 1000);
    if (text != status_sent && notifier.send(("STATUS=" + text).c_str()) == 0)
        status_sent = text;
    const int64_t half_ms = static_cast<int64_t>(watchdog_period(notifier.watchdog_usec()) / 1000);
    if (notifier.watchdog_usec() && now - between_runs_fed_ms >= half_ms) {
        notifier.send("WATCHDOG=1");
        between_runs_fed_ms = now;
    }
}

// --- A run begins and ends ------------------------------------------------

void Proxy::_health_begin()
{
    notifier.from_environment();

    // Counters go on from run to run; what a run is doing starts afresh.
    health.phase = tunnel_phase::starting;
    health.host[0] = '\0';
    health.last_status = 0;
    health.retry_at_ms = 0;
    health.websocket_failure[0] = '\0';
    health_at_last_line = _health_snapshot();
    _health_changed();

    watchdog_timer.bind(this, health_watchdog);
    status_refresh_timer.bind(this, health_status_refresh);
    status_line_timer.bind(this, health_status_line);
    if (notifier.watchdog_usec()) {
        notifier.send("WATCHDOG=1");
        watchdog_timer.arm(context, watchdog_period(notifier.watchdog_usec()));
    }
    if (notifier.enabled())
        status_refresh_timer.arm(context, status_refresh_interval_s * LWS_US_PER_SEC);
    status_line_timer.arm(context, static_cast<lws_usec_t>(settings.status_line_interval_s) * LWS_US_PER_SEC);

    metrics_vhost = nullptr;
    if (!settings.metrics_set)
        return;
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.vhost_name = "health";
    info.port = settings.metrics.port;
    info.iface = settings.metrics.host;
    info.protocols = health_protocols;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.keepalive_timeout = health_client_timeout_s;
    info.timeout_secs = health_client_timeout_s;
    metrics_vhost = lws_create_vhost(context, &info);
    if (!metrics_vhost) {
        // The tunnel matters more than its metrics: it goes on without them.
        logger->error("metrics: unable to listen on {}:{}; readiness and metrics are off in this run",
                      settings.metrics.host, settings.metrics.port);
        return;
    }
    logger->info("Readiness and metrics at http://{}:{}/ready and /metrics", settings.metrics.host, settings.metrics.port);
    if (!is_loopback(settings.metrics.host))
        logger->warn("metrics: {} is not a loopback address: anyone who reaches it reads the agent's state",
                     settings.metrics.host);
}

// The context and its vhosts are gone.
void Proxy::_health_end()
{
    metrics_vhost = nullptr;
}

// --- Hooks ------------------------------------------------------------------

void Proxy::_health_phase(tunnel_phase phase, const char *host)
{
    health.phase = phase;
    copy_text(health.host, sizeof(health.host), host);
    health.last_status = 0;
    health.retry_at_ms = 0;
    health.websocket_failure[0] = '\0';
    _health_changed();
}

void Proxy::_health_http_status(int32_t status)
{
    health.last_status = status;
    if (status != 200)
        health.provisioning_failures++;
    _health_changed();
}

void Proxy::_health_retry(uint32_t delay_ms)
{
    // An answer other than 200 was counted when it came; a connection that
    // failed, or a 200 that could not be used, is counted here.
    if (health.last_status == 0 || health.last_status == 200)
        health.provisioning_failures++;
    health.retry_at_ms = wall_ms() + delay_ms;
    _health_changed();
}

void Proxy::_health_websocket_up()
{
    const int64_t now = wall_ms() / 1000;
    health.phase = tunnel_phase::up;
    health.up_since = now;
    health.last_valid = now;
    health.down_since = 0;
    health.websocket_connects++;
    health.websocket_failure[0] = '\0';
    if (!ready_sent && notifier.enabled()) {
        std::string text = "READY=1\nSTATUS=" + state_status_text(_health_snapshot(), wall_ms());
        if (notifier.send(text.c_str()) == 0) {
            ready_sent = true;
            status_sent = text.substr(text.find("STATUS=") + 7);
        }
    }
    _health_changed();
}

void Proxy::_health_websocket_failure(const char *why)
{
    copy_text(health.websocket_failure, sizeof(health.websocket_failure), why);
}

void Proxy::_health_websocket_down(bool was_up)
{
    if (!was_up) {
        _health_changed();
        return;
    }
    health.last_valid = _health_snapshot().last_valid;
    health.phase = tunnel_phase::connecting;
    health.up_since = 0;
    health.down_since = wall_ms() / 1000;
    health.websocket_drops++;
    health.websocket_failure[0] = '\0';
    _health_changed();
}

// Tells the service manager the status text when it has changed.
void Proxy::_health_changed()
{
    if (!notifier.enabled())
        return;
    std::string text = state_status_text(_health_snapshot(), wall_ms());
    if (text == status_sent)
        return;
    if (notifier.send(("STATUS=" + text).c_str()) == 0)
        status_sent = text;
}

agent_state Proxy::_health_snapshot() const
{
    agent_state state = health;
    state.locals = locals.counters();
    if (health.phase == tunnel_phase::up && websocket.last_valid()) {
        const lws_usec_t quiet = lws_now_usecs() - websocket.last_valid();
        state.last_valid = wall_ms() / 1000 - static_cast<int64_t>(quiet / LWS_US_PER_SEC);
    }
    qel::logger::last_warning(state.last_error, sizeof(state.last_error));
    return state;
}

// --- Timers -------------------------------------------------------------------

void Proxy::health_watchdog(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer("health_watchdog", [&] { client->notifier.send("WATCHDOG=1"); });
    client->watchdog_timer.arm(client->context, watchdog_period(client->notifier.watchdog_usec()));
}

void Proxy::health_status_refresh(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer("health_status_refresh", [&] { client->_health_changed(); });
    client->status_refresh_timer.arm(client->context, status_refresh_interval_s * LWS_US_PER_SEC);
}

void Proxy::health_status_line(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer("health_status_line", [&] {
        if (client->health.phase == tunnel_phase::up) {
            agent_state now = client->_health_snapshot();
            logger->info("{}", state_status_line(now, client->health_at_last_line, wall_ms()));
            client->health_at_last_line = now;
        }
    });
    client->status_line_timer.arm(client->context,
                                  static_cast<lws_usec_t>(client->settings.status_line_interval_s) * LWS_US_PER_SEC);
}

// --- The readiness and metrics endpoint -----------------------------------

int Proxy::_health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len)
{
    auto *session = static_cast<health_session *>(user);

    switch (reason) {
    /* the loop was woken: perhaps for the state's log line */
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (state_log_requested.exchange(0))
            logger->info("{}", state_log_text(_health_snapshot(), wall_ms()));
        return 0;

    /* a request: the answer is made now, sent when the socket takes it */
    case LWS_CALLBACK_HTTP: {
        if (!session)
            return -1;
        drop_answer(session);
        const char *path = static_cast<const char *>(in);
        const bool get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
        std::string body;
        session->type = "text/plain; charset=utf-8";
        if (get && path && strcmp(path, "/ready") == 0) {
            body = state_ready_json(_health_snapshot(), wall_ms());
            session->status =
                health.phase == tunnel_phase::up ? HTTP_STATUS_OK : HTTP_STATUS_SERVICE_UNAVAILABLE;
            session->type = "application/json";
        } else if (get && path && strcmp(path, "/metrics") == 0) {
            body = state_metrics_text(_health_snapshot(), agent_version);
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
