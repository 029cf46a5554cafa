// One provisioning request, the access-token request or the endpoint
// request: an HTTP GET on a connection of its own, retried under the retry
// policy until its answer has been acted on, and on success the timer it
// arms next. The two differ in their role (below) and in what their
// callbacks make of the answer (provisioning.cpp); the request machine they
// both follow is here, and what becomes of an answer that does not lead on
// is judge_retry's word (retry_verdict.h).
//
// Owner: provisioning, one object per request for the client's life, with a
// run's context between begin_run() and end_run(). Each attempt's connection
// is the library's (the protocol's callback, the attempt as its user data);
// the request acts on each connection's outcome once. Its relay holds the
// socket toward the host (raced by the dialer, through the outbound proxy
// when one applies) and carries the connection's bytes over it.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/core/attempt_report.h"
#include "tunnel/core/client_settings.h"
#include "tunnel/core/client_timer.h"
#include "tunnel/core/net_pause.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/provisioning/provisioning_relay.h"
#include "tunnel/provisioning/retry_verdict.h"

namespace Pontra {

// What one attempt came to, for a caller that makes a single attempt and
// reports it (single_attempt): the request machine's own judgement of it,
// with nothing armed and the run's outcome left alone.
struct attempt_verdict {
    bool settled = false;         // the attempt is over and judged
    bool good = false;            // a 200 answer, read and found good
    int32_t status = no_answer;   // the answer's status (no_answer: none came)
    retry_verdict next{};         // judge_retry's word, when not good
    uint32_t retry_after_ms = 0;  // what the answer's Retry-After asked for
    attempt_failure failure;      // why not good, as a run's failure line says it
};

// What tells a request apart, fixed for its life.
struct request_role {
    const char *protocol;       // of the protocol table: its callback follows the connection
    const char *connect_name;   // the client's member behind its timer, for the log
    const char *callback_name;  // the member behind its protocol callback, for the log
    const char *answerer;       // who answers, for the log
    // The status by which the service says it refuses the credential sent,
    // and the error logged when it comes.
    int32_t credential_refused;
    const char *credential_refused_line;
    bool token_request;       // every refusal provisions afresh (judge_retry)
    attempt_service service;  // whose failures its attempts' lines name
};

// What the requests share with the rest of the run, all owned by the client.
struct provisioning_parts {
    const client_settings &settings;
    run_outcome &outcome;
    connect_step &proxy_connect;
    health_hooks &health;
    const lws_retry_bo_t &retry;  // the retry policy (its attempts are counted per request)
};

class provisioning_request final : public relay_client {
public:
    // The request path's room: with the settings' bounds (path template and
    // serial, or the proxy API's path) a path always fits.
    static constexpr size_t path_size = 512;

    // host: the address, Host and Origin (outlives the request; read at each
    // attempt). next: armed when an answer has been read and found good.
    provisioning_request(const provisioning_parts &parts, const request_role &role, const char *host,
                         client_timer &next);

    // A run begins on context: the timer is tied to the client's callback
    // for this request, no attempt counted. end_run: the context is gone.
    void begin_run(struct lws_context *context, Proxy *client, sul_cb_t connect);
    void end_run();
    // The timer that makes the request (another request's next step).
    client_timer &timer() { return attempt_.timer; }
    // The request is made on the loop's next turn.
    void arm_now()
    {
        pause_ = tunnel_pause::none;
        attempt_.timer.arm(context_, 1);
    }
    // The request is made again after the policy's next wait; false once its
    // attempts have run out.
    bool arm_retry(uint32_t *delay_ms = nullptr)
    {
        char conceal = 0;
        const uint32_t delay =
            lws_retry_get_delay_ms(context_, &parts_.retry, &attempt_.retry_count, &conceal);
        const bool armed = conceal != 0;
        if (armed)
            attempt_.timer.arm(context_, static_cast<lws_usec_t>(delay) * LWS_US_PER_MS);
        if (delay_ms)
            *delay_ms = armed ? delay : 0;
        pause_ = armed ? tunnel_pause::backoff : tunnel_pause::none;
        return armed;
    }
    // The wait its timer is armed for, until the timer runs.
    tunnel_pause pause() const { return pause_; }
    // A plain back-off ends now (the network changed): true when one did. A
    // wait the cloud asked for stands.
    bool cut_backoff();
    // Any wait, a cloud's too, ends now: true when one did.
    bool cut_wait();

    // An attempt begins (the timer's body) with its path; an earlier
    // answer's status and body are never taken for this connection's.
    void begin(const char *path);
    // The protocol callback's events both requests treat alike: the answer's
    // head judged, its body collected (a 200 answer's only), a failed
    // connection retried. The callback handles what differs (the request
    // head, the close) first.
    int event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
    // At the close of the connection: true when a 200 answer waits to be
    // read, and is from now on acted on. A connection that ended before its
    // answer's head is retried here; one already acted on is let be.
    bool answer_ready(void *user);
    // The answer has been read: a good one arms the next step for the next
    // turn of the loop, an unusable one (already logged) is retried.
    void answered(bool good);
    // The connection is given up without a retry, for a reason of the
    // caller's (already acted on).
    void settled();

    // From now on every attempt is the only one: what became of it goes to
    // *into (owned by the caller, outliving the request's attempts) instead
    // of a retry, a refusal of the run or the next step. Null: a run's
    // attempts again.
    void single_attempt(attempt_verdict *into) { single_ = into; }
    // The next attempt goes over fd, a connection to the host (or the
    // outbound proxy's tunnel to it) that the caller made, instead of a
    // dial; the relay owns fd from the attempt on. One handed and never
    // taken is closed when another (or -1) takes its place.
    void hand_socket(int fd);
    // The latest answer's body as text (empty before a 200 answer's body),
    // at most answer_text_max bytes; wipe_answer for one holding a secret.
    const char *answer() const { return response_; }
    void wipe_answer();

    // relay_client: the relay has opened the tunnel, or failed before.
    void open_over(const char *address) override { open(address); }
    void relay_failed(attempt_stage stage, const std::string &cause) override
    {
        note(stage, cause);
        act_on(no_answer, 0);
    }

private:
    void open(const char *via);
    void answer_head(struct lws *wsi);
    void act_on(int32_t answer_status, uint32_t retry_after_ms);
    void note(attempt_stage stage, const std::string &cause);
    void note_connection_error(struct lws *wsi, const char *in, size_t len);
    void report(int32_t answer_status, const attempt_next &next);
    void settle_single(int32_t answer_status, uint32_t retry_after_ms);

    const provisioning_parts parts_;
    const request_role role_;
    const char *const host_;
    client_timer &next_;
    struct lws_context *context_ = nullptr;
    connect_attempt attempt_{};  // its timer, connection and attempts counted
    char path_[path_size] = "";
    // The latest answer: its status (0 from the start of each attempt until
    // its head arrives) and its body as text, zeroed when a head arrives and
    // at no other time.
    int32_t status_ = 0;
    char response_[10240] = "";
    // Whether this connection's outcome (success, a refusal or a retry) has
    // been acted on: each connection is acted on once.
    bool outcome_decided_ = false;
    // Why this connection failed, once seen (the first reason wins: what
    // follows it is its consequence); reported when the outcome is acted on.
    bool failure_noted_ = false;
    attempt_failure failure_;
    // The connection toward the host (through the outbound proxy when one
    // applies) that the library's HTTPS client talks over.
    provisioning_relay relay_;
    tunnel_pause pause_ = tunnel_pause::none;
    attempt_verdict *single_ = nullptr;
    int handed_fd_ = -1;
};

}  // namespace Pontra
