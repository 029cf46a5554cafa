// Provisioning: what the two requests' answers mean. The token service's
// answer holds the access token; the token names the proxy API's host; the
// proxy API's answer names the tunnel endpoint. Every request is an attempt
// of the request machine (provisioning_request.cpp), which acts on its
// answer when the connection closes.
#include "tunnel/provisioning/provisioning.h"

#include <cstring>
#include <string>

#include "logging/logger.h"
#include "tunnel/core/library_log.h"
#include "tunnel/core/text.h"
#include "tunnel/provisioning/access_token.h"
#include "tunnel/provisioning/answer_body.h"
#include "tunnel/provisioning/token_path.h"

namespace Pontra {

namespace {

const request_role token_role = {
    "qel-authtoken",
    "_qel_token_api_connect",
    "_qel_token_api_callback",
    "auth token service",
    401,
    "Access token not found on provisioning server",
    true,
    attempt_service::token,
};
const request_role endpoint_role = {
    "qel-proxy-api",
    "_proxy_api_connect",
    "_proxy_api_callback",
    "proxy api websocket endpoint",
    403,
    "Access token is invalid.",
    false,
    attempt_service::proxy_api,
};

// What is logged of a token that cannot be read; {} is the length of its
// decoded text, the only thing about a credential the log may show.
struct token_problem {
    token_result result;
    const char *line;
};
const token_problem token_problems[] = {
    {token_result::not_json, "Invalid access token construction, unable to parse access token JSON: {}"},
    {token_result::no_camid, "Unable to find camid in access token: {}"},
    {token_result::no_cmngrid, "Unable to find cmngrid in access token: {}"},
    {token_result::no_proxy_host, "Unable to find proxy address in access token: {}"},
    {token_result::proxy_host_too_long, "Proxy address in access token is too long: {}"},
};

// The error logged for an answer that could not be read: {} is the answer,
// or what of it may be shown.
const char *answer_problem(answer_result result, const char *first_missing, const char *second_missing)
{
    if (result == answer_result::missing_first)
        return first_missing;
    if (result == answer_result::missing_second)
        return second_missing;
    return "Unable to parse JSON response: {}";
}

// The token service's answer may hold a token: only its length is logged.
std::string masked_answer(const char *answer)
{
    return fmt::format("<{} bytes hidden>", strlen(answer));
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

}  // namespace

provisioning::provisioning(client_settings &settings, run_outcome &outcome, connect_step &proxy_connect,
                           health_hooks &health, tunnel_endpoint &endpoint, client_timer &websocket_connect)
    : settings_(settings), outcome_(outcome), health_(health), endpoint_(endpoint),
      endpoint_request_({settings, outcome, proxy_connect, health, retry_}, endpoint_role, proxy_api_host_,
                        websocket_connect),
      token_request_({settings, outcome, proxy_connect, health, retry_}, token_role, settings.api_host,
                     endpoint_request_.timer())
{
}

// --- The run ----------------------------------------------------------------

void provisioning::begin(struct lws_context *context, Proxy *client, sul_cb_t token_timer,
                         sul_cb_t endpoint_timer)
{
    token_request_.begin_run(context, client, token_timer);
    endpoint_request_.begin_run(context, client, endpoint_timer);
}

void provisioning::end()
{
    token_request_.end_run();
    endpoint_request_.end_run();
}

void provisioning::first_request()
{
    if (settings_.token[0] == '\0')
        token_request_.arm_now();
    else
        endpoint_request_.arm_now();
}

attempt_next provisioning::ask_endpoint_again(const char *where)
{
    uint32_t delay_ms = 0;
    if (endpoint_request_.arm_retry(&delay_ms))
        return {next_kind::endpoint_again, delay_ms};
    outcome_.exhausted(where);
    return {next_kind::none, 0};
}

tunnel_pause provisioning::pause() const
{
    const tunnel_pause token = token_request_.pause();
    const tunnel_pause endpoint = endpoint_request_.pause();
    if (token == tunnel_pause::asked_by_cloud || endpoint == tunnel_pause::asked_by_cloud)
        return tunnel_pause::asked_by_cloud;
    if (token == tunnel_pause::backoff || endpoint == tunnel_pause::backoff)
        return tunnel_pause::backoff;
    return tunnel_pause::none;
}

bool provisioning::cut_backoff()
{
    // Only one of the two waits at a time; a cloud's wait stands.
    if (pause() != tunnel_pause::backoff)
        return false;
    return token_request_.cut_backoff() || endpoint_request_.cut_backoff();
}

bool provisioning::cut_wait()
{
    const bool token = token_request_.cut_wait();
    const bool endpoint = endpoint_request_.cut_wait();
    return token || endpoint;
}

void provisioning::use_endpoint(const char *host, const char *path)
{
    copy_setting(endpoint_.host, host);
    copy_setting(endpoint_.path, path);
}

int provisioning::relay_event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    return provisioning_relay::event(wsi, reason, in, len);
}

// The events of a request's answer: at the close the answer is read (by
// read) when one waits, anything else is the request machine's.
int provisioning::answer_event(provisioning_request &request, bool (provisioning::*read)(), struct lws *wsi,
                               enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    if (reason != LWS_CALLBACK_CLOSED_CLIENT_HTTP)
        return request.event(wsi, reason, user, in, len);
    library_log_peer_clear();
    if (request.answer_ready(user))
        request.answered((this->*read)());
    return 0;
}

// --- Access-token request -------------------------------------------------

void provisioning::token_connect()
{
    static_assert(sizeof(settings_.api_path) + sizeof(settings_.device_sn) <= provisioning_request::path_size,
                  "the path fits");
    char path[provisioning_request::path_size];
    token_request_path(path, sizeof(path), settings_.api_path, settings_.device_sn);
    logger->debug("Requesting auth token from {}:{}", settings_.api_host, settings_.conn_port);
    health_.phase(tunnel_phase::token, settings_.api_host);
    token_request_.begin(path);
}

int provisioning::token_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                              size_t len)
{
    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return add_authorization(wsi, settings_.api_password, in, len);

    /* its answer */
    default:
        return answer_event(token_request_, &provisioning::token_answer_read, wsi, reason, user, in, len);
    }
}

// The token service's answer: true when it held the token, now stored.
bool provisioning::token_answer_read()
{
    const answer_result result =
        parse_token_answer(token_request_.answer(), settings_.token, sizeof(settings_.token));
    if (result != answer_result::ok) {
        const char *missing = "Unable to find access_token in JSON response: {}";
        logger->error(fmt::runtime(answer_problem(result, missing, missing)),
                      masked_answer(token_request_.answer()));
        return false;
    }
    // The answer holds the token: wipe it now that it is stored.
    token_request_.wipe_answer();
    logger->info("Successfully received auth token");
    health_.attempt_succeeded(attempt_service::token, settings_.api_host, settings_.conn_port);
    return true;
}

// --- Endpoint request -----------------------------------------------------

// The proxy API's host, from the token: false (logged, the run refused
// afresh) when the token cannot be read.
bool provisioning::proxy_api_host_read()
{
    size_t decoded_len = 0;
    const token_result decoded =
        decode_access_token(settings_.token, proxy_api_host_, sizeof(proxy_api_host_), &decoded_len);
    for (const token_problem &problem : token_problems) {
        if (problem.result == decoded) {
            logger->error(fmt::runtime(problem.line), fmt::format("<{} bytes hidden>", decoded_len));
            outcome_.refused(true);
            return false;
        }
    }
    return true;
}

void provisioning::endpoint_connect()
{
    if (!proxy_api_host_read())
        return;
    static_assert(sizeof(settings_.proxy_api_path) <= provisioning_request::path_size, "the path fits");
    health_.phase(tunnel_phase::endpoint, proxy_api_host_);
    logger->info("Requesting websocket endpoint from {}:{}", proxy_api_host_, settings_.conn_port);
    endpoint_request_.begin(settings_.proxy_api_path);
}

int provisioning::endpoint_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                 size_t len)
{
    switch (reason) {
    /* the request goes out */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        if (!add_authorization(wsi, settings_.token, in, len))
            return 0;
        // Retrying would send the same head again: a token that cannot be
        // sent is as unusable as one that cannot be read.
        logger->error("{}: access token too long for the request head: {}", "_proxy_api_callback",
                      fmt::format("<{} characters hidden>", strlen(settings_.token)));
        outcome_.refused(true);
        endpoint_request_.settled();
        return -1;

    /* its answer */
    default:
        return answer_event(endpoint_request_, &provisioning::endpoint_answer_read, wsi, reason, user, in,
                            len);
    }
}

// The proxy API's answer: true when it named the endpoint, now stored (its
// host is stored even when the path is missing).
bool provisioning::endpoint_answer_read()
{
    const answer_result result =
        parse_endpoint_answer(endpoint_request_.answer(), endpoint_.host, sizeof(endpoint_.host),
                              endpoint_.path, sizeof(endpoint_.path));
    if (result != answer_result::ok) {
        logger->error(fmt::runtime(answer_problem(result, "Unable to find domain in JSON response: {}",
                                                  "Unable to find path in JSON response: {}")),
                      endpoint_request_.answer());
        return false;
    }
    logger->debug("proxy_ws_host: {}", endpoint_.host);
    logger->debug("ws_path: {}", endpoint_.path);
    logger->info("Successfully received ws endpoint\n");
    health_.attempt_succeeded(attempt_service::proxy_api, proxy_api_host_, settings_.conn_port);
    return true;
}

}  // namespace Pontra
