// Provisioning: the access-token request to the token service (made only
// when the client holds no token) and the endpoint request to the proxy API,
// whose host the token names; it leads to the tunnel endpoint, where the
// WebSocket connects. Every reconnection of the WebSocket asks for the
// endpoint again.
//
// The event loop calls in with what happened (a request's timer ran, an
// event of a request's connection or of the outbound proxy's relay); both
// requests follow one request machine (provisioning_request.h), and this
// object says what their answers mean. On success it writes the token into
// the settings and the endpoint into its own record, and arms the
// WebSocket's timer; a refusal, or attempts run out, end the run (run_outcome).
//
// Owner: the client, one object for its life, with a run's context between
// begin() and end(). All on the service thread.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "tunnel/core/client_settings.h"
#include "tunnel/core/client_timer.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/core/tunnel_endpoint.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/provisioning/provisioning_request.h"

namespace Pontra {

class provisioning {
public:
    // endpoint: where the endpoint answer is written. websocket_connect: the
    // timer that starts the WebSocket, armed once the endpoint is known. The
    // parts outlive this object.
    provisioning(client_settings &settings, run_outcome &outcome, connect_step &proxy_connect,
                 health_hooks &health, tunnel_endpoint &endpoint, client_timer &websocket_connect);
    provisioning(const provisioning &) = delete;
    provisioning &operator=(const provisioning &) = delete;

    // Both requests' retry policy, set up by the client before its first run.
    lws_retry_bo_t &retry_policy() { return retry_; }

    // A run begins on context: the requests' timers are tied to the client's
    // callbacks (token_timer, endpoint_timer), no attempt counted.
    void begin(struct lws_context *context, Proxy *client, sul_cb_t token_timer, sul_cb_t endpoint_timer);
    // The run's context is gone, with every connection of the requests.
    void end();
    // Arms the run's first request: the access-token request when no token
    // is held, else the endpoint request.
    void first_request();
    // The WebSocket went down while the run goes on: the endpoint is asked
    // for again after the policy's next wait. Once its attempts have run out
    // the run ends; where names the asker in the log. Returns what comes
    // next, for the WebSocket's failure line.
    attempt_next ask_endpoint_again(const char *where);
    // The same on the loop's next turn, without the wait: the network
    // changed under the WebSocket.
    attempt_next ask_endpoint_again_now()
    {
        endpoint_request_.arm_now();
        return {next_kind::endpoint_again, 0};
    }
    // The wait the requests sit in (a cloud's wait over a back-off), and
    // the plain back-offs ended now: true when one was.
    tunnel_pause pause() const;
    bool cut_backoff();
    // Any wait ended now, a cloud's too (the operator asked): true when one was.
    bool cut_wait();

    // The two requests themselves, for a driver of single attempts
    // (provisioning_once.h).
    provisioning_request &token_request() { return token_request_; }
    provisioning_request &endpoint_request() { return endpoint_request_; }

    // Where provisioning led, for the WebSocket.
    const tunnel_endpoint &endpoint() const { return endpoint_; }
    // An endpoint known beforehand, for a run that begins at the WebSocket
    // (the tests' harness) rather than with provisioning.
    void use_endpoint(const char *host, const char *path);

    // The requests' timers' bodies: one attempt each.
    void token_connect();
    void endpoint_connect();
    // The protocol callbacks' bodies: the token request's, the endpoint
    // request's, and the outbound proxy relay's that carries either. Each
    // returns what the callback returns (-1: the connection closes).
    int token_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
    int endpoint_event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
    int relay_event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);

private:
    int answer_event(provisioning_request &request, bool (provisioning::*read)(), struct lws *wsi,
                     enum lws_callback_reasons reason, void *user, void *in, size_t len);
    bool token_answer_read();
    bool proxy_api_host_read();
    bool endpoint_answer_read();

    client_settings &settings_;
    run_outcome &outcome_;
    health_hooks &health_;
    lws_retry_bo_t retry_{};
    // The proxy API's host, from the token.
    char proxy_api_host_[256] = "";
    tunnel_endpoint &endpoint_;
    // The endpoint request first: the token request arms its timer.
    provisioning_request endpoint_request_;
    provisioning_request token_request_;
};

}  // namespace Pontra
