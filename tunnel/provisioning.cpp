// Provisioning: the access-token request to the token service and the
// endpoint request to the proxy API. Both are one request machine (a timer
// that starts an HTTP GET, the retries, the collected answer and what to arm
// next, below); each has a protocol callback of its own that says what its
// statuses and its answer mean. Answers are acted on only when their
// connection closes.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/logger.h"
#include "tunnel/answer_status.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"
#include "tunnel/text.h"

namespace Pontra {

namespace {

constexpr size_t read_buffer_size = 1024;

// Fills path with the template, its first "%s" replaced by serial.
void build_token_path(char *path, size_t size, const char *tmpl, const char *serial)
{
    const char *mark = strstr(tmpl, "%s");
    if (!mark) {
        snprintf(path, size, "%s", tmpl);
        return;
    }
    snprintf(path, size, "%.*s%s%s", static_cast<int>(mark - tmpl), tmpl, serial, mark + 2);
}

int add_authorization(struct lws *wsi, const char *value, void *in, size_t len)
{
    auto **p = static_cast<unsigned char **>(in);
    unsigned char *end = *p + len;
    return lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                        reinterpret_cast<const unsigned char *>(value),
                                        static_cast<int>(strlen(value)), p, end)
               ? -1
               : 0;
}

int read_answer_body(struct lws *wsi)
{
    char buffer[LWS_PRE + read_buffer_size];
    char *px = buffer + LWS_PRE;
    int lenx = static_cast<int>(read_buffer_size);
    return lws_http_client_read(wsi, &px, &lenx) < 0 ? -1 : 0;
}

// The wait an answer's Retry-After header asks for, in milliseconds; 0 when
// there is none or it cannot be read. A date is taken against the answer's
// own Date when it has one, so that a camera whose clock is wrong does not
// wait for an hour.
uint32_t retry_after_ms(struct lws *wsi)
{
    char value[64];
    if (lws_hdr_copy(wsi, value, sizeof(value), WSI_TOKEN_HTTP_RETRY_AFTER) <= 0)
        return 0;
    char date[64];
    int64_t now = 0;
    if (lws_hdr_copy(wsi, date, sizeof(date), WSI_TOKEN_HTTP_DATE) <= 0 ||
        !parse_http_date(date, &now))
        now = static_cast<int64_t>(time(nullptr));
    return retry_after_wait_ms(value, now);
}

// The token service's answer may hold a token: only its length is logged.
std::string masked_answer(const char *answer)
{
    return fmt::format("<{} bytes hidden>", strlen(answer));
}

// Which cipher the server chose, for the debug log (plain HTTP has none).
void log_negotiated_suite(struct lws *wsi, const char *where)
{
    if (const SSL *ssl = lws_get_ssl(wsi))
        logger->debug("{}: TLS {}", where, negotiated_suite(ssl));
}

}  // namespace

// --- The request machine ---------------------------------------------------

void Proxy::_request_setup(provisioning_request &r, const char *protocol, const char *host,
                           const char *connect_name, const char *callback_name, connect_attempt *next)
{
    memset(&r.attempt, 0, sizeof(r.attempt));
    r.protocol = protocol;
    r.host = host;
    r.connect_name = connect_name;
    r.callback_name = callback_name;
    r.next = next;
    r.path[0] = '\0';
    r.status = 0;
    memset(r.response, 0, sizeof(r.response));
    r.outcome_decided = false;
    r.retry_after_ms = 0;
}

// A new attempt, its path made by the caller: the status and body of an
// earlier answer must never be taken for this connection's.
void Proxy::_request_begin(provisioning_request &r)
{
    r.status = 0;
    r.outcome_decided = false;
    r.retry_after_ms = 0;
    if (proxy_connect.applies_to(r.host)) {
        // The request starts once the proxy has opened the tunnel.
        _relay_begin(r);
        return;
    }
    _request_open(r, nullptr);
}

// Starts the request to its host, over the local socket at via when the
// outbound proxy carries it.
void Proxy::_request_open(provisioning_request &r, const char *via)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = via ? via : r.host;
    info.port = settings.conn_port;
    info.ssl_connection = settings.ssl_conn;
    info.path = r.path;
    info.host = r.host;
    info.origin = r.host;
    info.protocol = r.protocol;
    info.method = "GET";
    info.userdata = &r.attempt;
    info.pwsi = &r.attempt.wsi;
    info.retry_and_idle_policy = &r.retry;

    // A failure the library reported from inside the call has been retried
    // by the callback already.
    if (lws_client_connect_via_info(&info) || r.outcome_decided || outcome.over())
        return;
    if (!r.attempt.timer.arm_retry(context, &r.retry, &r.attempt.retry_count))
        outcome.exhausted(r.connect_name);
}

// The retry step: the library's back-off for the request's policy, with the
// server's Retry-After taken into account (the longer of the two waits
// counts). Nothing is armed once the client is ending.
void Proxy::_request_retry(provisioning_request &r)
{
    r.outcome_decided = true;
    if (outcome.over())
        return;
    char conceal = 0;
    uint32_t delay = lws_retry_get_delay_ms(context, &r.retry, &r.attempt.retry_count, &conceal);
    if (!conceal) {
        outcome.exhausted(r.callback_name);
        return;
    }
    if (r.retry_after_ms > delay) {
        delay = r.retry_after_ms;
        logger->info("The answer asks for a later retry: next attempt in {} s{}", delay / 1000,
                     delay == retry_after_max_ms ? " (the longest wait honoured)" : "");
    }
    health_events.retry(delay);
    r.attempt.timer.arm(context, static_cast<lws_usec_t>(delay) * LWS_US_PER_MS);
}

// The answer's head has come: its status is kept and the body collected
// afresh.
void Proxy::_request_answer_head(provisioning_request &r, struct lws *wsi)
{
    r.status = static_cast<int32_t>(lws_http_client_http_response(wsi));
    static_assert(sizeof(r.response) == answer_buffer_size, "collect_answer_piece's bound");
    memset(r.response, 0, sizeof(r.response));
}

// What the answer's status means for the request: a refusal (a 4xx but 408
// and 429) ends the client (afresh: it is started again) without a retry,
// 200 lets the body be collected, anything else is retried, not sooner than
// the answer's Retry-After asks.
void Proxy::_request_status(provisioning_request &r, struct lws *wsi, bool afresh)
{
    if (is_refusal_status(r.status)) {
        r.outcome_decided = true;
        outcome.refused(afresh);
    } else if (r.status != 200) {
        r.retry_after_ms = retry_after_ms(wsi);
        _request_retry(r);
    }
}

// At the close of the connection: true when a 200 answer waits to be read
// (and is from now on acted on). A connection that ended before its
// answer's head arrived (the server hung up after the request) has failed
// and is retried here; one already acted on is let be.
bool Proxy::_request_answer_ready(provisioning_request &r, void *user)
{
    if (!user || r.outcome_decided)
        return false;
    if (r.status != 200) {
        _request_retry(r);
        return false;
    }
    r.outcome_decided = true;
    return true;
}

// The answer has been read: a good one arms the next step for the next turn
// of the loop, an unusable one (already logged) is retried.
void Proxy::_request_answered(provisioning_request &r, bool good)
{
    if (good)
        r.next->timer.arm(context, 1);
    else
        _request_retry(r);
}

// The events both requests treat alike: the body read and collected (of a
// 200 answer only), a connection that failed retried.
int Proxy::_request_event(provisioning_request &r, struct lws *wsi, enum lws_callback_reasons reason, void *user,
                          void *in, size_t len)
{
    switch (reason) {
    /* the answer's body */
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_answer_body(wsi);

    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        if (r.status == 200)
            collect_answer_piece(r.response, in, len);
        return 0;

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (user && !r.outcome_decided)
            _request_retry(r);
        return 0;

    default:
        return 0;
    }
}

// --- Access-token request -------------------------------------------------

void Proxy::_qel_token_api_connect(lws_sorted_usec_list_t *)
{
    static_assert(sizeof(settings.api_path) + sizeof(settings.device_sn) <= sizeof(provisioning_request::path), "the path fits");
    build_token_path(token_request.path, sizeof(token_request.path), settings.api_path, settings.device_sn);
    logger->debug("Requesting auth token from {}:{}", settings.api_host, settings.conn_port);
    health_events.phase(tunnel_phase::token, settings.api_host);
    _request_begin(token_request);
}

// The token service's answer: true when it held the token, now stored.
bool Proxy::_token_answer_read()
{
    const char *problem = "Unable to parse JSON response: {}";
    switch (parse_token_answer(token_request.response, settings.token, sizeof(settings.token))) {
    case answer_result::ok:
        // The answer holds the token: wipe it now that it is stored.
        explicit_bzero(token_request.response, sizeof(token_request.response));
        logger->info("Successfully received auth token");
        return true;
    case answer_result::not_json:
        break;
    case answer_result::missing_first:
    case answer_result::missing_second:
        problem = "Unable to find access_token in JSON response: {}";
        break;
    }
    logger->error(fmt::runtime(problem), masked_answer(token_request.response));
    return false;
}

int Proxy::_qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                   void *in, size_t len)
{
    provisioning_request &r = token_request;

    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return add_authorization(wsi, settings.api_password, in, len);

    /* the answer's head: every 4xx calls for a new token */
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        log_negotiated_suite(wsi, "_qel_token_api_callback");
        _request_answer_head(r, wsi);
        logger->info("Got HTTP {} response from auth token service", r.status);
        health_events.http_status(r.status);
        if (r.status == 401)
            logger->error("Access token not found on provisioning server");
        _request_status(r, wsi, true);
        return 0;

    /* the end of the answer */
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        if (_request_answer_ready(r, user))
            _request_answered(r, _token_answer_read());
        return 0;

    default:
        return _request_event(r, wsi, reason, user, in, len);
    }
}

// --- Endpoint request -----------------------------------------------------

void Proxy::_token_too_long_for_head(const char *where)
{
    logger->error("{}: access token too long for the request head: {}", where,
                  fmt::format("<{} characters hidden>", strlen(settings.token)));
    outcome.refused(true);
}

void Proxy::_proxy_api_connect(lws_sorted_usec_list_t *)
{
    size_t decoded_len = 0;
    token_result decoded =
        decode_access_token(settings.token, proxy_api_host, sizeof(proxy_api_host), &decoded_len);
    // The token is a credential: the messages below only ever show the length
    // of its decoded text.
    const char *unreadable = nullptr;
    switch (decoded) {
    case token_result::ok:
        break;
    case token_result::not_json:
        unreadable = "Invalid access token construction, unable to parse access token JSON: {}";
        break;
    case token_result::no_camid:
        unreadable = "Unable to find camid in access token: {}";
        break;
    case token_result::no_cmngrid:
        unreadable = "Unable to find cmngrid in access token: {}";
        break;
    case token_result::no_proxy_host:
        unreadable = "Unable to find proxy address in access token: {}";
        break;
    case token_result::proxy_host_too_long:
        unreadable = "Proxy address in access token is too long: {}";
        break;
    }
    if (unreadable) {
        logger->error(fmt::runtime(unreadable), fmt::format("<{} bytes hidden>", decoded_len));
        outcome.refused(true);
        return;
    }

    static_assert(sizeof(settings.proxy_api_path) <= sizeof(provisioning_request::path), "the path fits");
    copy_setting(proxy_api_request.path, settings.proxy_api_path);
    health_events.phase(tunnel_phase::endpoint, proxy_api_host);
    logger->info("Requesting websocket endpoint from {}:{}", proxy_api_host, settings.conn_port);
    _request_begin(proxy_api_request);
}

// The proxy API's answer: true when it named the endpoint, now stored (its
// domain is stored even when the path is missing).
bool Proxy::_endpoint_answer_read()
{
    const char *problem = "Unable to parse JSON response: {}";
    switch (parse_endpoint_answer(proxy_api_request.response, ws_host, sizeof(ws_host), ws_path,
                                  sizeof(ws_path))) {
    case answer_result::ok:
        logger->debug("proxy_ws_host: {}", ws_host);
        logger->debug("ws_path: {}", ws_path);
        logger->info("Successfully received ws endpoint\n");
        return true;
    case answer_result::not_json:
        break;
    case answer_result::missing_first:
        problem = "Unable to find domain in JSON response: {}";
        break;
    case answer_result::missing_second:
        problem = "Unable to find path in JSON response: {}";
        break;
    }
    logger->error(fmt::runtime(problem), proxy_api_request.response);
    return false;
}

int Proxy::_proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                               void *in, size_t len)
{
    provisioning_request &r = proxy_api_request;

    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        if (add_authorization(wsi, settings.token, in, len)) {
            // Retrying would send the same head again: a token that cannot
            // be sent is as unusable as one that cannot be read.
            _token_too_long_for_head("_proxy_api_callback");
            r.outcome_decided = true;
            return -1;
        }
        return 0;

    /* the answer's head: only a refused token calls for a new one, any
       other 4xx ends the agent */
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        log_negotiated_suite(wsi, "_proxy_api_callback");
        _request_answer_head(r, wsi);
        logger->info("Got HTTP {} response from proxy api websocket endpoint", r.status);
        health_events.http_status(r.status);
        if (r.status == 403)
            logger->error("Access token is invalid.");
        _request_status(r, wsi, r.status == 403);
        return 0;

    /* the end of the answer */
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        if (_request_answer_ready(r, user))
            _request_answered(r, _endpoint_answer_read());
        return 0;

    default:
        return _request_event(r, wsi, reason, user, in, len);
    }
}

}  // namespace Pontra
