// The readiness and metrics endpoint: the answer to a request head, and the
// libwebsockets server that carries it.
#include "tunnel/health/health_endpoint.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging/logger.h"
#include "tunnel/core/version.h"

namespace Pontra {

namespace {

// A readiness or metrics client must send its request, and may keep its
// connection idle, this long.
constexpr int health_client_timeout_s = 5;

// The texts' clock: the wall clock, as their times are shown.
int64_t wall_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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

// The parser gives a request one method token; HEAD is told apart first,
// as it is answered like GET without the body.
health_method method_of(struct lws *wsi)
{
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0)
        return health_method::head;
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0)
        return health_method::get;
    return health_method::other;
}

}  // namespace

// --- The answer to a request head -----------------------------------------

health_route health_route_of(health_method method, const char *path)
{
    if (method == health_method::other || !path)
        return health_route::not_found;
    if (strcmp(path, "/ready") == 0)
        return health_route::ready;
    if (strcmp(path, "/metrics") == 0)
        return health_route::metrics;
    return health_route::not_found;
}

health_answer health_answer_for(health_route route, const agent_state &state, int64_t now_ms)
{
    switch (route) {
    case health_route::ready:
        return {state.phase == tunnel_phase::up ? HTTP_STATUS_OK : HTTP_STATUS_SERVICE_UNAVAILABLE,
                "application/json", state_ready_json(state, now_ms)};
    case health_route::metrics:
        return {HTTP_STATUS_OK, "text/plain; version=0.0.4; charset=utf-8",
                state_metrics_text(state, agent_version)};
    case health_route::not_found:
        break;
    }
    return {HTTP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "not found\n"};
}

// --- The server -----------------------------------------------------------

// One exchange: the answer, made when the request came, written when the
// connection can take it. The session owns body; drop frees it, and every
// path out of an exchange (written, failed, closed) calls it.
struct health_endpoint::session {
    uint8_t *body;  // LWS_PRE bytes of headroom, then len bytes
    size_t len;
    unsigned int status;
    const char *type;
    bool head_only;  // HEAD: the headers GET would have, its body not sent

    void drop()
    {
        free(body);
        body = nullptr;
        len = 0;
    }
};

health_endpoint::health_endpoint(std::function<agent_state()> snapshot, lws_callback_function *callback)
    : snapshot_(std::move(snapshot)), protocols_{{"qel-health", callback, sizeof(session), 0, 0, nullptr, 0},
                                                 {nullptr, nullptr, 0, 0, 0, nullptr, 0}}
{
}

void health_endpoint::listen(struct lws_context *context, const metrics_address &address)
{
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.vhost_name = "health";
    info.port = address.port;
    info.iface = address.host;
    info.protocols = protocols_;
    // An IPv4 address is served on an IPv4 socket alone, as it always was.
    info.options = is_ipv6(address.host) ? 0 : LWS_SERVER_OPTION_DISABLE_IPV6;
    info.keepalive_timeout = health_client_timeout_s;
    info.timeout_secs = health_client_timeout_s;
    vhost_ = lws_create_vhost(context, &info);
    if (!vhost_) {
        // The tunnel matters more than its metrics: it goes on without them.
        logger->error("metrics: unable to listen on {}:{}; readiness and metrics are off in this run",
                      url_host(address.host), address.port);
        return;
    }
    logger->info("Readiness and metrics at http://{}:{}/ready and /metrics", url_host(address.host),
                 address.port);
    if (!is_loopback(address.host))
        logger->warn("metrics: {} is not a loopback address: anyone who reaches it reads the agent's state",
                     address.host);
}

void health_endpoint::stop()
{
    vhost_ = nullptr;
}

int health_endpoint::event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                           size_t len)
{
    auto *s = static_cast<session *>(user);

    switch (reason) {
    /* a request: the answer is made now, sent when the socket takes it */
    case LWS_CALLBACK_HTTP:
        return s ? request_came(wsi, s, static_cast<const char *>(in)) : -1;

    case LWS_CALLBACK_HTTP_WRITEABLE:
        return s && s->body ? writable(wsi, s) : 0;

    case LWS_CALLBACK_CLOSED_HTTP:
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
        if (s)
            s->drop();
        return 0;

    default:
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

int health_endpoint::request_came(struct lws *wsi, session *s, const char *path)
{
    s->drop();
    const health_method method = method_of(wsi);
    health_answer answer = health_answer_for(health_route_of(method, path), snapshot_(), wall_ms());
    s->head_only = method == health_method::head;
    s->status = answer.status;
    s->type = answer.type;
    s->body = static_cast<uint8_t *>(malloc(LWS_PRE + answer.body.size()));
    if (!s->body)
        return -1;
    memcpy(s->body + LWS_PRE, answer.body.data(), answer.body.size());
    s->len = answer.body.size();
    lws_callback_on_writable(wsi);
    return 0;
}

// The headers, then the body unless HEAD; the connection may then carry
// another request, or ends.
int health_endpoint::writable(struct lws *wsi, session *s)
{
    uint8_t head[LWS_PRE + 512];
    uint8_t *start = head + LWS_PRE;
    uint8_t *p = start;
    uint8_t *end = head + sizeof(head) - 1;
    if (lws_add_http_common_headers(wsi, s->status, s->type, s->len, &p, end) ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                     reinterpret_cast<const unsigned char *>("no-store"), 8, &p, end) ||
        lws_finalize_write_http_header(wsi, start, &p, end)) {
        s->drop();
        return -1;
    }
    bool whole = true;
    if (!s->head_only) {
        const int written = lws_write(wsi, s->body + LWS_PRE, s->len, LWS_WRITE_HTTP_FINAL);
        whole = written >= 0 && static_cast<size_t>(written) == s->len;
    }
    s->drop();
    if (!whole)
        return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

}  // namespace Pontra
