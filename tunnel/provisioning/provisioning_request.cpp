// The request machine both provisioning requests follow: a timer that
// starts an HTTP GET (directly, or through the outbound proxy's relay), the
// answer's head judged, its body collected, and at the close either the next
// step armed or the request retried, refused or given up as judge_retry
// says. Answers are acted on only when their connection closes.
#include "tunnel/provisioning/provisioning_request.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include <openssl/ssl.h>

#include "logging/logger.h"
#include "tunnel/core/library_log.h"
#include "tunnel/core/text.h"
#include "tunnel/provisioning/answer_body.h"
#include "tunnel/provisioning/answer_status.h"
#include "tunnel/tls/cipher_order.h"
#include "tunnel/tls/tls_failure.h"

namespace Pontra {

namespace {

constexpr size_t read_buffer_size = 1024;

int read_answer_body(struct lws *wsi)
{
    char buffer[LWS_PRE + read_buffer_size];
    char *px = buffer + LWS_PRE;
    int lenx = static_cast<int>(read_buffer_size);
    return lws_http_client_read(wsi, &px, &lenx) < 0 ? -1 : 0;
}

// The wait an answer's Retry-After header asks for, in milliseconds; 0 when
// there is none or it cannot be read (answer_retry_after_ms).
uint32_t retry_after_ms(struct lws *wsi)
{
    char value[64];
    if (lws_hdr_copy(wsi, value, sizeof(value), WSI_TOKEN_HTTP_RETRY_AFTER) <= 0)
        return 0;
    char date[64];
    const bool dated = lws_hdr_copy(wsi, date, sizeof(date), WSI_TOKEN_HTTP_DATE) > 0;
    return answer_retry_after_ms(value, dated ? date : nullptr, static_cast<int64_t>(time(nullptr)));
}

// Which cipher the server chose, for the debug log (plain HTTP has none).
void log_negotiated_suite(struct lws *wsi, const char *where)
{
    if (const SSL *ssl = lws_get_ssl(wsi))
        logger->debug("{}: TLS {}", where, negotiated_suite(ssl));
}

}  // namespace

provisioning_request::provisioning_request(const provisioning_parts &parts, const request_role &role,
                                           const char *host, client_timer &next)
    : parts_(parts), role_(role), host_(host), next_(next), relay_(parts.settings, parts.proxy_connect, *this)
{
    static_assert(sizeof(response_) == answer_buffer_size, "collect_answer_piece's bound");
}

void provisioning_request::begin_run(struct lws_context *context, Proxy *client, sul_cb_t connect)
{
    context_ = context;
    // A timer left in a destroyed context's lists must not be unlinked later.
    attempt_.wsi = nullptr;
    attempt_.retry_count = 0;
    attempt_.timer.bind(client, connect);
    relay_.end();
    pause_ = tunnel_pause::none;
}

void provisioning_request::end_run()
{
    relay_.end();
    attempt_.wsi = nullptr;
    context_ = nullptr;
}

void provisioning_request::wipe_answer()
{
    explicit_bzero(response_, sizeof(response_));
}

// --- An attempt ---------------------------------------------------------------

void provisioning_request::begin(const char *path)
{
    copy_setting(path_, path);
    pause_ = tunnel_pause::none;
    status_ = 0;
    outcome_decided_ = false;
    failure_noted_ = false;
    // The request starts once the relay holds a connection toward the host
    // (through the proxy's tunnel when one applies).
    if (handed_fd_ >= 0) {
        const int fd = handed_fd_;
        handed_fd_ = -1;
        relay_.begin_over(context_, host_, fd);
        return;
    }
    relay_.begin(context_, host_, parts_.settings.conn_port, parts_.proxy_connect.applies_to(host_));
}

// Starts the request over the relay's local socket at via, with the host's
// name as the Host, the TLS server name and the name its certificate must
// hold.
void provisioning_request::open(const char *via)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context_;
    info.address = via;
    info.port = parts_.settings.conn_port;
    info.ssl_connection = parts_.settings.ssl_conn;
    info.path = path_;
    info.host = host_;
    info.origin = host_;
    info.protocol = role_.protocol;
    info.method = "GET";
    info.userdata = &attempt_;
    info.pwsi = &attempt_.wsi;
    info.retry_and_idle_policy = &parts_.retry;
    library_log_peer_set(host_, parts_.settings.conn_port);

    // A failure the library reported from inside the call has been retried
    // by the callback already.
    if (lws_client_connect_via_info(&info) || outcome_decided_ || parts_.outcome.over())
        return;
    outcome_decided_ = true;
    note(attempt_stage::connect, "the request could not be started");
    if (single_) {
        settle_single(no_answer, 0);
        return;
    }
    uint32_t delay_ms = 0;
    const bool armed = arm_retry(&delay_ms);
    report(no_answer, armed ? attempt_next{next_kind::retry, delay_ms} : attempt_next{next_kind::none, 0});
    if (!armed)
        parts_.outcome.exhausted(role_.connect_name);
}

// --- Its answer ---------------------------------------------------------------

int provisioning_request::event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                size_t len)
{
    switch (reason) {
    /* connecting: the relay's dial may be over */
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        relay_.dial_done(lws_get_vhost(wsi));
        return 0;

    /* the answer's head */
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        answer_head(wsi);
        return 0;

    /* the answer's body */
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_answer_body(wsi);

    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        if (status_ == 200)
            collect_answer_piece(response_, in, len);
        return 0;

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        library_log_peer_clear();
        if (user && !outcome_decided_) {
            note_connection_error(wsi, static_cast<const char *>(in), len);
            act_on(no_answer, 0);
        }
        return 0;

    default:
        return 0;
    }
}

// The head has come: its status is kept, logged and told, and the body
// collected afresh. A 200 answer is judged by its body at the close; any
// other is judged now, with what its Retry-After asks.
void provisioning_request::answer_head(struct lws *wsi)
{
    log_negotiated_suite(wsi, role_.callback_name);
    status_ = static_cast<int32_t>(lws_http_client_http_response(wsi));
    memset(response_, 0, sizeof(response_));
    logger->info("Got HTTP {} response from {}", status_, role_.answerer);
    parts_.health.http_status(status_);
    if (status_ != 200)
        note(attempt_stage::http, status_words(status_));
    if (status_ == role_.credential_refused)
        logger->error("{}", role_.credential_refused_line);
    if (status_ != 200)
        act_on(status_, retry_after_ms(wsi));
}

bool provisioning_request::answer_ready(void *user)
{
    if (!user || outcome_decided_)
        return false;
    if (status_ != 200) {
        act_on(no_answer, 0);
        return false;
    }
    outcome_decided_ = true;
    return true;
}

void provisioning_request::answered(bool good)
{
    if (good && single_) {
        single_->good = true;
        single_->status = 200;
        single_->settled = true;
        return;
    }
    if (good) {
        next_.arm(context_, 1);
        return;
    }
    note(attempt_stage::http, "200 OK, but the answer could not be read");
    act_on(200, 0);
}

// What becomes of a connection whose answer did not lead on. The policy's
// next wait is drawn only while the run goes on: once it is ending nothing
// more is armed, though a refusal is still the cloud's word on the run.
void provisioning_request::act_on(int32_t answer_status, uint32_t retry_after)
{
    outcome_decided_ = true;
    if (single_) {
        settle_single(answer_status, retry_after);
        return;
    }
    const bool going_on = !parts_.outcome.over();
    char conceal = 0;
    uint32_t backoff = 0;
    if (going_on)
        backoff = lws_retry_get_delay_ms(context_, &parts_.retry, &attempt_.retry_count, &conceal);
    const retry_verdict verdict =
        judge_retry(answer_status, retry_after, backoff, conceal != 0, role_.token_request);
    if (verdict.step == retry_step::refuse) {
        parts_.outcome.refused(verdict.afresh);
        if (going_on)
            report(answer_status, parts_.outcome.provisions_afresh()
                                      ? attempt_next{next_kind::afresh, parts_.outcome.afresh_in_ms()}
                                      : attempt_next{next_kind::none, 0});
        return;
    }
    if (!going_on)
        return;
    if (verdict.step == retry_step::exhausted) {
        report(answer_status, {next_kind::none, 0});
        parts_.outcome.exhausted(role_.callback_name);
        return;
    }
    report(answer_status, {next_kind::retry, verdict.delay_ms});
    if (verdict.asked_by_answer)
        logger->info("The answer asks for a later retry: next attempt in {} s{}", verdict.delay_ms / 1000,
                     verdict.delay_ms == retry_after_max_ms ? " (the longest wait honoured)" : "");
    parts_.health.retry(verdict.delay_ms);
    // Whatever the cloud said of when to come back stands, even a wait
    // shorter than the back-off's.
    pause_ = verdict.asked_by_answer || retry_after ? tunnel_pause::asked_by_cloud : tunnel_pause::backoff;
    attempt_.timer.arm(context_, static_cast<lws_usec_t>(verdict.delay_ms) * LWS_US_PER_MS);
}

void provisioning_request::hand_socket(int fd)
{
    if (handed_fd_ >= 0 && handed_fd_ != fd)
        close(handed_fd_);
    handed_fd_ = fd;
}

void provisioning_request::settled()
{
    outcome_decided_ = true;
    if (single_ && !single_->settled) {
        note(attempt_stage::http, "the request could not be sent");
        single_->next = {retry_step::refuse, 0, true, false};
        single_->failure = failure_;
        single_->settled = true;
    }
}

// A single attempt's end: judged as a run judges its first attempt (the
// policy's first wait on offer), and handed back without acting on it.
void provisioning_request::settle_single(int32_t answer_status, uint32_t retry_after)
{
    uint16_t first = 0;
    char conceal = 0;
    const uint32_t backoff = lws_retry_get_delay_ms(context_, &parts_.retry, &first, &conceal);
    single_->next = judge_retry(answer_status, retry_after, backoff, conceal != 0, role_.token_request);
    single_->status = answer_status;
    single_->retry_after_ms = retry_after;
    if (!failure_noted_)
        note(attempt_stage::http, answer_status == no_answer ? "connection closed before the answer"
                                                             : status_words(answer_status));
    failure_.host = host_;
    failure_.port = parts_.settings.conn_port;
    single_->failure = failure_;
    single_->settled = true;
}

// --- Why it failed -----------------------------------------------------------

void provisioning_request::note(attempt_stage stage, const std::string &cause)
{
    if (failure_noted_)
        return;
    failure_noted_ = true;
    failure_.stage = stage;
    failure_.cause = cause;
}

// The HTTPS client gave up on the connection before its answer. Its TCP
// connection is the relay's local one, so what fails here is the TLS
// handshake (the certificate check's words when it was that), or the far
// end went away.
void provisioning_request::note_connection_error(struct lws *wsi, const char *in, size_t len)
{
    if (failure_noted_)
        return;
    const SSL *ssl = wsi ? lws_get_ssl(wsi) : nullptr;
    if (ssl) {
        note(attempt_stage::tls,
             handshake_failure_words(ssl, relay_.host_ended(), "the connection ended during the handshake"));
        return;
    }
    // Without TLS the library's own words say it.
    std::string words = in && len ? std::string(in, strnlen(in, len)) : std::string();
    while (!words.empty() && (words.back() == '\n' || words.back() == ' '))
        words.pop_back();
    note(attempt_stage::http, words.empty() ? "connection closed before the answer" : words);
}

// The attempt's failure line (and the health's count and last error), with
// what the run does next. A failure seen nowhere else is put in words from
// the status it left.
void provisioning_request::report(int32_t answer_status, const attempt_next &next)
{
    if (!failure_noted_) {
        if (answer_status == no_answer)
            note(attempt_stage::http, "connection closed before the answer");
        else
            note(attempt_stage::http, status_words(answer_status));
    }
    failure_.host = host_;
    failure_.port = parts_.settings.conn_port;
    parts_.health.attempt_failed(role_.service, failure_, next);
}

bool provisioning_request::cut_backoff()
{
    if (pause_ != tunnel_pause::backoff || !context_)
        return false;
    arm_now();
    return true;
}

bool provisioning_request::cut_wait()
{
    if (pause_ == tunnel_pause::none || !context_)
        return false;
    arm_now();
    return true;
}

}  // namespace Pontra
