// The tunnel WebSocket's connection (ws_link.h): its phases, from the
// connect call through TLS and the upgrade to the tear-down. Its traffic
// once established is in ws_link_traffic.cpp.
#include "tunnel/link/ws_link.h"

#include <cjson/cJSON.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "logging/logger.h"
#include "tunnel/tls/tls_failure.h"
#include "tunnel/tls/tls_sessions.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_upgrade.h"

namespace Pontra {

namespace {

// Plaintext received is parsed in place from a buffer this large; a frame
// larger than one block is handed on from it in pieces.
constexpr size_t ws_in_capacity = 64 * 1024;
// The TLS handshake and the upgrade answer must come within this time.
constexpr int ws_handshake_timeout_s = 20;

// Why the handshake failed (ended: the server closed the connection). The
// TLS library's own error, read by our stream, is the fallback.
std::string handshake_words(const tls_stream &tls, bool ended)
{
    const char *error = tls.last_error();
    const char prefix[] = "TLS handshake: ";
    if (strncmp(error, prefix, sizeof(prefix) - 1) == 0)
        error += sizeof(prefix) - 1;
    return handshake_failure_words(tls.session(), ended,
                                   *error ? error : "the connection ended during the handshake");
}

// The stage a failure with no more particular words belongs to.
attempt_stage stage_of(ws_link_phase phase)
{
    switch (phase) {
    case ws_link_phase::idle:
    case ws_link_phase::connecting:
    case ws_link_phase::proxy_answer:
        return attempt_stage::connect;
    case ws_link_phase::tls_handshake:
        return attempt_stage::tls;
    case ws_link_phase::upgrading:
        return attempt_stage::upgrade;
    case ws_link_phase::established:
        break;
    }
    return attempt_stage::closed;
}

}  // namespace

ws_link::ws_link(const client_settings &settings, const cipher_lists &ciphers, ws_endpoint endpoint,
                 run_outcome &outcome, connect_step &proxy_connect, health_hooks &health,
                 local_connections &locals, endpoint_again &again, link_io &io, random_source &random)
    : settings_(settings), ciphers_(ciphers), endpoint_(endpoint), outcome_(outcome),
      proxy_connect_(proxy_connect), health_(health), locals_(locals), again_(again), io_(io),
      random_(random), session_(locals, random)
{
}

void ws_link::begin_run(Proxy *client, sul_cb_t on_connect, sul_cb_t on_idle, sul_cb_t on_heap_check,
                        sul_cb_t on_drain)
{
    // Each run counts its connection attempts from the first again.
    attempt_.wsi = nullptr;
    attempt_.retry_count = 0;
    attempt_.timer.bind(client, on_connect);
    idle_timer_.bind(client, on_idle);
    heap_timer_.bind(client, on_heap_check);
    drain_timer_.bind(client, on_drain);
    connecting_ = false;
    connect_failed_ = false;
    backoff_armed_ = false;
    again_at_once_ = false;
    check_.end();
    phase_ = ws_link_phase::idle;
}

void ws_link::end_run()
{
    session_.end();
    tls_.end();
    phase_ = ws_link_phase::idle;
    if (tls_context_) {
        SSL_CTX_free(tls_context_);
        tls_context_ = nullptr;
    }
}

SSL_CTX *ws_link::tls_context()
{
    if ((settings_.ssl_conn & LCCSCF_USE_SSL) && !tls_context_) {
        tls_context_ = tls_client_context(ciphers_);
        // Every connection of the run (provisioning and the WebSocket) goes
        // to conn_port with ssl_conn's checks; the sessions outlive the run.
        if (tls_context_ &&
            tls_sessions_attach(tls_context_, tls_sessions(), settings_.conn_port, settings_.ssl_conn))
            logger->warn("TLS sessions cannot be kept: every handshake is a full one");
    }
    return tls_context_;
}

// --- Opening: TCP, TLS, the upgrade -----------------------------------------

void ws_link::connect()
{
    // Through the outbound proxy the connection goes to the proxy, which is
    // asked for a tunnel to the endpoint first.
    via_proxy_ = proxy_connect_.applies_to(endpoint_.host);
    const char *address = via_proxy_ ? settings_.outbound_proxy.host : endpoint_.host;
    const int port = via_proxy_ ? settings_.outbound_proxy.port : settings_.conn_port;

    logger->info("Trying to connect to {}:{}{}", endpoint_.host, settings_.conn_port, endpoint_.path);
    health_.phase(tunnel_phase::connecting, endpoint_.host);

    // The library may report the failure through the callback before it
    // returns; that report has already torn down and rescheduled.
    phase_ = ws_link_phase::connecting;
    attempt_started_ = lws_now_usecs();
    backoff_armed_ = false;
    connecting_ = true;
    connect_failed_ = false;
    failure_noted_ = false;
    own_end_ = false;
    refused_here_ = false;
    bool started = io_.connect(attempt_, address, port);
    connecting_ = false;
    if (started || connect_failed_ || outcome_.over())
        return;
    phase_ = ws_link_phase::idle;

    backoff_armed_ = io_.arm_retry(attempt_.timer, retry_, &attempt_.retry_count);
    if (!backoff_armed_)
        outcome_.exhausted("_websocket_connect", true, "\n");
}

int ws_link::connected(struct lws *wsi)
{
    attempt_.wsi = wsi;
    // The kernel holds little unsent from the start; the mark follows the
    // link once frames flow (look_at_socket).
    unsent_.reset();
    unsent_looked_at_ = 0;
    unsent_refused_ = false;
    refused_at_ = 0;
    io_.set_unsent_limit(unsent_.value());
    if ((settings_.ssl_conn & LCCSCF_USE_SSL) && !io_.carries_plaintext() && !tls_context())
        return fail("no TLS context");
    in_.resize(ws_in_capacity);
    in_pos_ = in_len_ = 0;
    if (via_proxy_) {
        // The proxy's part runs on the bare stream; TLS begins once it has
        // opened the tunnel (proxy_answer).
        tls_.begin(nullptr, endpoint_.host, settings_.ssl_conn);
        std::vector<uint8_t> request;
        int failed = !proxy_connect_.write_request(endpoint_.host, request) ||
                     tls_.write(request.data(), request.size());
        explicit_bzero(request.data(), request.size());
        if (failed)
            return fail("CONNECT request not written");
        io_.timeout(PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE, ws_handshake_timeout_s);
        phase_ = ws_link_phase::proxy_answer;
        if (tls_.flush(io_) == 1)
            io_.want_writable();
        return 0;
    }
    if (tls_begin())
        return -1;
    // Without TLS the handshake step is done at once and the pump sends the
    // upgrade request straight away.
    return pump();
}

// Begins TLS to the endpoint on the connection (directly, or inside the
// proxy's tunnel), checked against the endpoint's host whichever way the
// bytes go.
int ws_link::tls_begin()
{
    const bool tls = (settings_.ssl_conn & LCCSCF_USE_SSL) && !io_.carries_plaintext();
    if (tls_.begin(tls ? tls_context_ : nullptr, endpoint_.host, settings_.ssl_conn))
        return fail(tls_.last_error());

    in_pos_ = in_len_ = 0;
    session_.end();
    ping_sent_ = false;

    // A server that takes the connection and then says nothing must not
    // hold this attempt for good.
    io_.timeout(PENDING_TIMEOUT_AWAITING_SERVER_RESPONSE, ws_handshake_timeout_s);
    phase_ = ws_link_phase::tls_handshake;
    return 0;
}

int ws_link::pump()
{
    if (phase_ == ws_link_phase::proxy_answer) {
        int result = proxy_answer();
        if (result <= 0)
            return result;
    }
    if (phase_ == ws_link_phase::tls_handshake) {
        int done = tls_.handshake();
        if (done < 0) {
            // The alert that says why goes to the server before we hang up.
            tls_.flush(io_);
            note(attempt_stage::tls, handshake_words(tls_, false));
            return fail(tls_.last_error());
        }
        if (done == 0) {
            if (tls_.flush(io_) < 0)
                return fail(tls_.last_error());
            if (tls_.pending())
                io_.want_writable();
            return 0;
        }
        if (tls_.session())
            logger->debug("{}: TLS {}", "_websocket_callback", negotiated_suite(tls_.session()));
        if (send_upgrade_request())
            return -1;
        phase_ = ws_link_phase::upgrading;
    }

    if (phase_ == ws_link_phase::upgrading) {
        int result = upgrade_answer();
        if (result <= 0) {
            if (result == 0 && tls_.flush(io_) == 1)
                io_.want_writable();
            return result;
        }
    }

    if (phase_ != ws_link_phase::established)
        return 0;
    int result = frames();
    int flushed = tls_.flush(io_);
    if (flushed < 0 && !result)
        result = fail(tls_.last_error());
    if (flushed == 1)
        io_.want_writable();
    return result;
}

// Reads the outbound proxy's answer to CONNECT: 1 once the tunnel is open and
// TLS has begun, 0 while the answer is incomplete, -1 when the connection
// must close.
int ws_link::proxy_answer()
{
    long n = tls_.read(in_.data() + in_len_, in_.size() - in_len_);
    if (n > 0)
        in_len_ += static_cast<size_t>(n);
    // The real host speaks only after our TLS hello (or, without TLS, our
    // request): nothing may follow the proxy's head yet.
    size_t head_len = 0;
    const char *why = nullptr;
    switch (proxy_connect_.judge_answer(endpoint_.host, in_.data(), in_len_, true, &head_len, &why)) {
    case connect_verdict::need_more:
        return 0;
    case connect_verdict::refused:
        note(attempt_stage::connect, proxy_connect_.cause());
        return fail(why);
    case connect_verdict::open:
        break;
    }
    in_pos_ = in_len_ = 0;
    if (tls_begin())
        return -1;
    return 1;
}

// The upgrade request, with a fresh key and the access token; the copy that
// held the token is wiped.
int ws_link::send_upgrade_request()
{
    if (ws_make_key(key_, random_))
        return fail("no random bytes for the key");
    ws_request_fields fields{};
    fields.host = endpoint_.host;
    fields.port = settings_.conn_port;
    fields.tls = settings_.ssl_conn & LCCSCF_USE_SSL;
    fields.path = endpoint_.path;
    fields.origin = endpoint_.host;
    fields.protocol = ws_subprotocol;
    fields.authorization = settings_.token;
    fields.key = key_;
    std::vector<uint8_t> head(ws_request_len(fields) + 1);
    size_t head_len = ws_write_request(reinterpret_cast<char *>(head.data()), head.size(), fields);
    int failed = !head_len || tls_.write(head.data(), head_len);
    explicit_bzero(head.data(), head.size());
    if (failed)
        return fail("upgrade request not written");
    return 0;
}

// Reads the upgrade answer: 1 once the WebSocket is established, 0 while the
// answer is incomplete, -1 when the connection must close.
int ws_link::upgrade_answer()
{
    bool ended = false;
    while (in_len_ < in_.size()) {
        long n = tls_.read(in_.data() + in_len_, in_.size() - in_len_);
        if (n <= 0) {
            // A server that answers and hangs up at once still gave its answer.
            ended = n < 0;
            break;
        }
        in_len_ += static_cast<size_t>(n);
    }

    ws_answer answer = ws_parse_answer(in_.data(), in_len_, key_, ws_subprotocol);
    if (answer.status == ws_answer_status::need_more) {
        if (!ended)
            return 0;
        note(attempt_stage::upgrade, "the connection ended before the answer");
        return fail(tls_.last_error());
    }
    if (answer.http_status)
        logger->info("Got HTTP {} response from websocket endpoint", answer.http_status);
    health_.upgrade_answered(answer);

    switch (answer.status) {
    case ws_answer_status::ok:
        break;
    case ws_answer_status::not_101:
        note(attempt_stage::upgrade, status_words(answer.http_status));
        if (answer.http_status == 403) {
            logger->error("Access token is invalid.");
            outcome_.refused(true);
            refused_here_ = true;
        }
        return fail(ws_answer_problem(answer.status, ws_answer_reader::run_log));
    default:
        return fail(ws_answer_problem(answer.status, ws_answer_reader::run_log));
    }

    // What follows the head is the first of the WebSocket stream.
    in_pos_ = answer.head_len;
    io_.timeout(NO_PENDING_TIMEOUT, 0);
    phase_ = ws_link_phase::established;
    if (established())
        return -1;
    return 1;
}

int ws_link::established()
{
    logger->info("{}: established", "_websocket_callback");
    outcome_.tunnel_up();
    health_.websocket_up();
    health_.attempt_succeeded(attempt_service::websocket, endpoint_.host, settings_.conn_port);

    locals_.attach();
    session_.begin(locals_.outgoing());

    last_valid_ = lws_now_usecs();
    carried_at_check_ = locals_.counters().bytes_to_local + locals_.counters().bytes_to_cloud;
    heap_to_give_back_ = false;
    io_.arm(heap_timer_, seconds(heap_quiet_check_s));
    io_.arm(idle_timer_, seconds(retry_.secs_since_valid_ping));

    char *text = build_hello_text(settings_.forward_items);
    if (!text) {
        // Without its hello the cloud cannot use this connection: close it and
        // let the reconnection try again.
        logger->error("{}: unable to build the hello message", "_websocket_callback");
        own_end_ = true;
        return -1;
    }
    size_t text_len = strlen(text);
    auto *block = static_cast<uint8_t *>(malloc(message_headroom + text_len));
    if (!block) {
        cJSON_free(text);
        logger->info("OOM: dropping");
        own_end_ = true;
        // Kept open without its hello, the connection would be of no use to
        // the cloud for as long as it lasted: close it and connect again.
        return -1;
    }
    memcpy(block + message_headroom, text, text_len);
    cJSON_free(text);
    // The hello goes before anything else the session sends.
    session_.send_text_first(block, text_len);
    io_.want_writable();
    // What provisioning and the handshakes used is free now: the allocator
    // keeps freed memory for the transfers to come (heap_keep_bytes), and
    // this is the moment to give back what it holds from before.
    malloc_trim(0);
    return 0;
}

// --- The end --------------------------------------------------------------

void ws_link::dial_failed(bool unresolved, const char *why)
{
    const attempt_stage stage = unresolved ? attempt_stage::resolve : attempt_stage::connect;
    if (via_proxy_)
        note(stage, fmt::format("proxy {}:{}: {}", settings_.outbound_proxy.host,
                                settings_.outbound_proxy.port, why));
    else
        note(stage, why);
}

void ws_link::connection_error()
{
    if (connecting_)
        connect_failed_ = true;
    if (!own_end_)
        note(stage_of(phase_), "connection failed");
    if (phase_ != ws_link_phase::idle)
        teardown();
}

void ws_link::closed()
{
    // A connection that never became a WebSocket failed to connect; only an
    // established one is said to close.
    if (phase_ == ws_link_phase::established)
        logger->info("{}: closed", "_websocket_callback");
    if (phase_ == ws_link_phase::proxy_answer) {
        proxy_connect_.failed(endpoint_.host,
                              in_len_ ? "closed in the middle of its answer" : "closed without an answer");
        note(attempt_stage::connect, proxy_connect_.cause());
    }
    if (!own_end_) {
        switch (phase_) {
        case ws_link_phase::tls_handshake:
            note(attempt_stage::tls, handshake_words(tls_, true));
            break;
        case ws_link_phase::upgrading:
            note(attempt_stage::upgrade, "the connection ended before the answer");
            break;
        case ws_link_phase::established:
            note(attempt_stage::closed, session_.peer_close().empty()
                                            ? "the connection ended without a close frame"
                                            : session_.peer_close());
            break;
        default:
            note(attempt_stage::connect, "the connection ended");
            break;
        }
    }
    if (phase_ != ws_link_phase::idle)
        teardown();
}

// Logs why a connection is given up, in the library's log where the library
// used to report it; the caller returns the -1 that closes it.
int ws_link::fail(const char *why)
{
    lwsl_warn("%s: %s\n", "_websocket_callback", why && *why ? why : "connection failed");
    if (phase_ != ws_link_phase::established)
        health_.websocket_failure(why && *why ? why : "connection failed");
    if (!own_end_)
        note(stage_of(phase_), why && *why ? why : "connection failed");
    return -1;
}

void ws_link::note(attempt_stage stage, const std::string &cause)
{
    if (failure_noted_)
        return;
    failure_noted_ = true;
    failure_.stage = stage;
    failure_.cause = cause;
}

// The connection's failure line, with what the run does next; nothing for
// an end of our own.
void ws_link::report(const attempt_next &next)
{
    if (!failure_noted_ || own_end_)
        return;
    failure_noted_ = false;
    failure_.host = endpoint_.host;
    failure_.port = settings_.conn_port;
    health_.attempt_failed(attempt_service::websocket, failure_, next);
}

void ws_link::teardown()
{
    health_.websocket_down(phase_ == ws_link_phase::established);
    // Every local connection is killed; with the send queue gone, no close
    // message can result.
    locals_.detach();
    session_.end();
    idle_timer_.cancel();
    drain_timer_.cancel();
    heap_timer_.cancel();
    tls_.end();
    phase_ = ws_link_phase::idle;
    in_pos_ = in_len_ = 0;
    explicit_bzero(key_, sizeof(key_));
    attempt_.wsi = nullptr;
    check_.end();
    const bool at_once = again_at_once_;
    again_at_once_ = false;
    if (outcome_.over()) {
        // The cloud's refusal ended the run; a stop is no failure.
        if (refused_here_)
            report(outcome_.provisions_afresh() ? attempt_next{next_kind::afresh, outcome_.afresh_in_ms()}
                                                : attempt_next{next_kind::none, 0});
        return;
    }
    if (at_once) {
        network_tally::count(network_tally::reconnects_shortened);
        report(again_.ask_again_now());
    } else {
        report(again_.ask_again());
    }
}

}  // namespace Pontra
