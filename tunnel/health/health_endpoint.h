// The readiness and metrics endpoint: a small HTTP server on a listening
// vhost of its own, on the loop that carries the tunnel, so that whatever
// answers it is that loop.
//
// Two layers. The answer to a request head is a plain function of the
// method, the path and the agent's state (health_route_of, health_answer_for),
// with no socket. health_endpoint drives it over libwebsockets: it listens,
// makes the answer when a request comes and writes it from the writable
// callback.
//
// Threads: everything here runs on the service thread.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tunnel/core/metrics_address.h"
#include "tunnel/health/agent_state.h"

namespace Pontra {

// A request's method, as far as the endpoint tells them apart.
enum class health_method : uint8_t { get, head, other };

// What a request asks for.
enum class health_route : uint8_t { ready, metrics, not_found };

// GET or HEAD of exactly "/ready" or "/metrics"; any other method or path,
// or no path, is not found.
health_route health_route_of(health_method method, const char *path);

// An answer before it is written: its status, content type and body (HEAD
// sends the headers of this body, the body itself not).
struct health_answer {
    unsigned int status;
    const char *type;  // a static string
    std::string body;
};

// The answer for route, from the agent's state at now_ms (the wall clock):
// /ready is 200 while the tunnel is up and 503 otherwise, /metrics is 200,
// anything else 404.
health_answer health_answer_for(health_route route, const agent_state &state, int64_t now_ms);

class health_endpoint {
public:
    // snapshot: the agent's state, taken when a request comes. callback:
    // the protocol callback of the endpoint's vhost, which calls event.
    health_endpoint(std::function<agent_state()> snapshot, lws_callback_function *callback);

    // Listens on address in context's loop for the run. When it cannot,
    // the log says so and the run goes on without the endpoint.
    void listen(struct lws_context *context, const metrics_address &address);
    // The context, and its vhosts with it, are gone.
    void stop();

    // The events of the endpoint's connections.
    int event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

private:
    struct session;

    int request_came(struct lws *wsi, session *s, const char *path);
    int writable(struct lws *wsi, session *s);

    std::function<agent_state()> snapshot_;
    struct lws_protocols protocols_[2];
    struct lws_vhost *vhost_ = nullptr;
};

}  // namespace Pontra
