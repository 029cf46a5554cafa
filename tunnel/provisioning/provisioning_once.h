// The provisioning requests made once each, for a check that reports every
// step (the agent's --diagnose): the run's own request machine, answer
// readers and relay (provisioning.h), on an event loop of this object's own,
// each request a single attempt whose verdict is handed back rather than
// acted on. The caller makes the connection (with figures of its own) and
// hands its socket in; the HTTPS client, its TLS under the run's context and
// checks, the request head and the reading of the answer are a run's.
//
// Owner: the caller, one object for all its requests, on one thread. The
// TLS context is the caller's and outlives this object.
#pragma once

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include "tunnel/core/client_settings.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/core/tunnel_endpoint.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/provisioning/provisioning.h"

namespace Pontra {

class provisioning_once {
public:
    // settings: as a run's client holds them (copied; the copy's credentials
    // are wiped with this object). tls: the TLS client context a run would
    // make from them (null without TLS).
    provisioning_once(const client_settings &settings, SSL_CTX *tls);
    ~provisioning_once();
    provisioning_once(const provisioning_once &) = delete;
    provisioning_once &operator=(const provisioning_once &) = delete;

    // Whether the event loop could be made; without it every request fails.
    bool ready() const { return context_ != nullptr; }

    // The access-token request over fd, a connection to the token service
    // (or the outbound proxy's tunnel to it), taken over here; the wait ends
    // within timeout_ms (then settled is false). A good answer's token is in
    // token() from then on.
    attempt_verdict token_over(int fd, int timeout_ms);
    // The endpoint request to the proxy API with the token held (given with
    // use_token, or fetched), over fd as above. A good answer's endpoint is
    // in endpoint().
    attempt_verdict endpoint_over(int fd, int timeout_ms);

    void use_token(const char *token);
    const char *token() const { return settings_.token; }
    const tunnel_endpoint &endpoint() const { return endpoint_; }
    // The latest answer's body of the token or endpoint request, as the
    // run's reader saw it (a 200 answer that did not lead on); the token's
    // holds a credential and is wiped with wipe_answers.
    const char *token_answer() { return provisioner_.token_request().answer(); }
    const char *endpoint_answer() { return provisioner_.endpoint_request().answer(); }
    void wipe_answers();

private:
    struct quiet_health final : health_hooks {
        void phase(tunnel_phase, const char *) override {}
        void http_status(int32_t) override {}
        void retry(uint32_t) override {}
        void websocket_up() override {}
        void websocket_failure(const char *) override {}
        void websocket_down(bool) override {}
    };

    attempt_verdict run_one(provisioning_request &request, void (provisioning::*connect)(), int fd,
                            int timeout_ms);
    static void deadline_passed(lws_sorted_usec_list_t *sul);
    static lws_callback_function token_callback, endpoint_callback, relay_callback;
    template <int (provisioning::*event)(struct lws *, enum lws_callback_reasons, void *, void *, size_t)>
    static int guarded(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

    client_settings settings_;
    run_outcome outcome_;
    connect_step proxy_connect_{settings_};
    quiet_health health_;
    tunnel_endpoint endpoint_;
    client_timer websocket_timer_{};  // never armed: nothing follows an attempt
    provisioning provisioner_{settings_, outcome_, proxy_connect_, health_, endpoint_, websocket_timer_};
    struct lws_context *context_ = nullptr;
    // The attempt's deadline on the loop.
    struct deadline_timer {
        lws_sorted_usec_list_t sul;
        bool passed;
    } deadline_{};
};

}  // namespace Pontra
