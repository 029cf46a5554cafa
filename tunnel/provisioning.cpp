// Provisioning: the access-token request to the token service and the
// endpoint request to the proxy API. Each runs as a timer that starts an HTTP
// GET and a protocol callback that follows it; answers are acted on only when
// their connection closes.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/logger.h"
#include "tunnel/answer_status.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"

namespace Pontra {

namespace {

constexpr size_t path_buffer_size = 4096;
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

// --- Access-token request -------------------------------------------------

void Proxy::_qel_token_api_connect(lws_sorted_usec_list_t *)
{
    // The status and body of an earlier answer must never be taken for this
    // connection's.
    token_status = 0;
    token_outcome_decided = false;
    token_retry_after_ms = 0;
    _health_phase(tunnel_phase::token, api_host);
    logger->debug("Requesting auth token from {}:{}", api_host, conn_port);
    if (_via_outbound_proxy(api_host)) {
        // The request starts once the proxy has opened the tunnel.
        _relay_begin(&token_relay, &token_attempt, api_host);
        return;
    }
    _token_request_open(nullptr);
}

// Starts the token request to api_host, over the local socket at via when
// the outbound proxy carries it.
void Proxy::_token_request_open(const char *via)
{
    char path[path_buffer_size];
    build_token_path(path, sizeof(path), api_path, device_sn);

    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = via ? via : api_host;
    info.port = conn_port;
    info.ssl_connection = ssl_conn;
    info.path = path;
    info.host = api_host;
    info.origin = api_host;
    info.protocol = "qel-authtoken";
    info.method = "GET";
    info.userdata = &token_attempt;
    info.pwsi = &token_attempt.wsi;
    info.retry_and_idle_policy = &token_retry;

    // A failure the library reported from inside the call has been retried
    // by the callback already.
    if (lws_client_connect_via_info(&info) || token_outcome_decided || force_exit)
        return;
    if (lws_retry_sul_schedule(context, 0, &token_attempt.sul, &token_retry, qel_token_api_connect,
                               &token_attempt.retry_count)) {
        logger->error("{}: connection attempts exhausted", "_qel_token_api_connect");
        force_exit = 1;
    }
}

int Proxy::_schedule_retry(connect_attempt *attempt, const lws_retry_bo_t *policy, sul_cb_t cb,
                           uint32_t at_least_ms)
{
    // The library's retry scheduling, with the server's Retry-After taken
    // into account: the longer of the two waits counts.
    char conceal = 0;
    uint32_t delay = lws_retry_get_delay_ms(context, policy, &attempt->retry_count, &conceal);
    if (!conceal)
        return 1;
    if (at_least_ms > delay) {
        delay = at_least_ms;
        logger->info("The answer asks for a later retry: next attempt in {} s{}", delay / 1000,
                     delay == retry_after_max_ms ? " (the longest wait honoured)" : "");
    }
    _health_retry(delay);
    lws_sul_schedule(context, 0, &attempt->sul, cb, static_cast<lws_usec_t>(delay) * LWS_US_PER_MS);
    return 0;
}

void Proxy::_token_retry_step(struct lws *, connect_attempt *attempt)
{
    token_outcome_decided = true;
    if (force_exit)
        return;
    if (_schedule_retry(attempt, &token_retry, qel_token_api_connect, token_retry_after_ms)) {
        logger->error("{}: connection attempts exhausted", "_qel_token_api_callback");
        force_exit = 1;
    }
}

int Proxy::_qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                   void *in, size_t len)
{
    auto *attempt = static_cast<connect_attempt *>(user);

    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return add_authorization(wsi, api_password, in, len);

    /* the answer's head */
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        log_negotiated_suite(wsi, "_qel_token_api_callback");
        token_status = static_cast<int32_t>(lws_http_client_http_response(wsi));
        static_assert(sizeof(token_response) == answer_buffer_size, "collect_answer_piece's bound");
        memset(token_response, 0, sizeof(token_response));
        logger->info("Got HTTP {} response from auth token service", token_status);
        _health_http_status(token_status);
        if (is_refusal_status(token_status)) {
            if (token_status == 401)
                logger->error("Access token not found on provisioning server");
            token_outcome_decided = true;
            restart = 1;
            force_exit = 1;
        } else if (token_status != 200) {
            token_retry_after_ms = retry_after_ms(wsi);
            _token_retry_step(wsi, attempt);
        }
        return 0;

    /* the answer's body */
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_answer_body(wsi);

    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        if (token_status == 200)
            collect_answer_piece(token_response, in, len);
        return 0;

    /* the end of the answer */
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP: {
        if (!attempt || token_outcome_decided)
            return 0;
        // A connection that ends before its answer's head arrived (the server
        // hung up after the request) has failed: retry it.
        if (token_status != 200) {
            _token_retry_step(wsi, attempt);
            return 0;
        }
        token_outcome_decided = true;
        switch (parse_token_answer(token_response, token, sizeof(token))) {
        case answer_result::not_json:
            logger->error("Unable to parse JSON response: {}", masked_answer(token_response));
            _token_retry_step(wsi, attempt);
            break;
        case answer_result::missing_first:
        case answer_result::missing_second:
            logger->error("Unable to find access_token in JSON response: {}",
                          masked_answer(token_response));
            _token_retry_step(wsi, attempt);
            break;
        case answer_result::ok:
            // The answer holds the token: wipe it now that it is stored.
            explicit_bzero(token_response, sizeof(token_response));
            logger->info("Successfully received auth token");
            lws_sul_schedule(context, 0, &proxy_api_attempt.sul, proxy_api_connect, 1);
            break;
        }
        return 0;
    }

    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (attempt && !token_outcome_decided)
            _token_retry_step(wsi, attempt);
        return 0;

    default:
        return 0;
    }
}

// --- Endpoint request -----------------------------------------------------

void Proxy::_token_too_long_for_head(const char *where)
{
    logger->error("{}: access token too long for the request head: {}", where,
                  fmt::format("<{} characters hidden>", strlen(token)));
    restart = 1;
    force_exit = 1;
}

void Proxy::_proxy_api_connect(lws_sorted_usec_list_t *)
{
    size_t decoded_len = 0;
    token_result decoded =
        decode_access_token(token, proxy_api_host, sizeof(proxy_api_host), &decoded_len);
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
        restart = 1;
        force_exit = 1;
        return;
    }

    proxy_api_status = 0;
    proxy_api_outcome_decided = false;
    proxy_api_retry_after_ms = 0;
    _health_phase(tunnel_phase::endpoint, proxy_api_host);
    logger->info("Requesting websocket endpoint from {}:{}", proxy_api_host, conn_port);
    if (_via_outbound_proxy(proxy_api_host)) {
        _relay_begin(&proxy_api_relay, &proxy_api_attempt, proxy_api_host);
        return;
    }
    _proxy_api_request_open(nullptr);
}

// Starts the endpoint request to proxy_api_host, over the local socket at via
// when the outbound proxy carries it.
void Proxy::_proxy_api_request_open(const char *via)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = via ? via : proxy_api_host;
    info.port = conn_port;
    info.ssl_connection = ssl_conn;
    info.path = proxy_api_path;
    info.host = proxy_api_host;
    info.origin = proxy_api_host;
    info.protocol = "qel-proxy-api";
    info.method = "GET";
    info.userdata = &proxy_api_attempt;
    info.pwsi = &proxy_api_attempt.wsi;
    info.retry_and_idle_policy = &proxy_api_retry;

    if (lws_client_connect_via_info(&info) || proxy_api_outcome_decided || force_exit)
        return;
    if (lws_retry_sul_schedule(context, 0, &proxy_api_attempt.sul, &proxy_api_retry, proxy_api_connect,
                               &proxy_api_attempt.retry_count)) {
        logger->error("{}: connection attempts exhausted", "_proxy_api_connect");
        force_exit = 1;
    }
}

void Proxy::_proxy_api_retry_step(struct lws *, connect_attempt *attempt)
{
    proxy_api_outcome_decided = true;
    if (force_exit)
        return;
    if (_schedule_retry(attempt, &proxy_api_retry, proxy_api_connect, proxy_api_retry_after_ms)) {
        logger->error("{}: connection attempts exhausted", "_proxy_api_callback");
        force_exit = 1;
    }
}

int Proxy::_proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                               void *in, size_t len)
{
    auto *attempt = static_cast<connect_attempt *>(user);

    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        if (add_authorization(wsi, token, in, len)) {
            // Retrying would send the same head again: a token that cannot
            // be sent is as unusable as one that cannot be read.
            _token_too_long_for_head("_proxy_api_callback");
            proxy_api_outcome_decided = true;
            return -1;
        }
        return 0;

    /* the answer's head */
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        log_negotiated_suite(wsi, "_proxy_api_callback");
        proxy_api_status = static_cast<int32_t>(lws_http_client_http_response(wsi));
        static_assert(sizeof(proxy_api_response) == answer_buffer_size, "collect_answer_piece's bound");
        memset(proxy_api_response, 0, sizeof(proxy_api_response));
        logger->info("Got HTTP {} response from proxy api websocket endpoint", proxy_api_status);
        _health_http_status(proxy_api_status);
        if (is_refusal_status(proxy_api_status)) {
            if (proxy_api_status == 403) {
                logger->error("Access token is invalid.");
                restart = 1;
            }
            proxy_api_outcome_decided = true;
            force_exit = 1;
        } else if (proxy_api_status != 200) {
            proxy_api_retry_after_ms = retry_after_ms(wsi);
            _proxy_api_retry_step(wsi, attempt);
        }
        return 0;

    /* the answer's body */
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_answer_body(wsi);

    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        if (proxy_api_status == 200)
            collect_answer_piece(proxy_api_response, in, len);
        return 0;

    /* the end of the answer */
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        if (!attempt || proxy_api_outcome_decided)
            return 0;
        if (proxy_api_status != 200) {
            _proxy_api_retry_step(wsi, attempt);
            return 0;
        }
        proxy_api_outcome_decided = true;
        switch (parse_endpoint_answer(proxy_api_response, ws_host, sizeof(ws_host), ws_path,
                                      sizeof(ws_path))) {
        case answer_result::not_json:
            logger->error("Unable to parse JSON response: {}", proxy_api_response);
            _proxy_api_retry_step(wsi, attempt);
            break;
        case answer_result::missing_first:
            logger->error("Unable to find domain in JSON response: {}", proxy_api_response);
            _proxy_api_retry_step(wsi, attempt);
            break;
        case answer_result::missing_second:
            logger->error("Unable to find path in JSON response: {}", proxy_api_response);
            _proxy_api_retry_step(wsi, attempt);
            break;
        case answer_result::ok:
            logger->debug("proxy_ws_host: {}", ws_host);
            logger->debug("ws_path: {}", ws_path);
            logger->info("Successfully received ws endpoint\n");
            lws_sul_schedule(context, 0, &ws_attempt.sul, websocket_connect, 1);
            break;
        }
        return 0;

    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (attempt && !proxy_api_outcome_decided)
            _proxy_api_retry_step(wsi, attempt);
        return 0;

    default:
        return 0;
    }
}

}  // namespace Pontra
