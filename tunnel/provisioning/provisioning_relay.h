// A provisioning connection: the socket the dialer raced to the host, or to
// the outbound proxy, which is then asked for a tunnel to the real host
// (CONNECT). The library's HTTPS client cannot be handed a connected socket,
// so it talks to the other end of a local socket whose near end is adopted
// as the client side, and the relay carries the bytes between the two: the
// request, its TLS (checked against the real host's name) and the answer
// are handled exactly as on a connection the library made itself, the
// cloud sees one connection per request, and the relay sees only
// ciphertext.
//
// Order of events: the host's (or the proxy's) addresses raced off the loop,
// the winning socket adopted; through the proxy, CONNECT written and the
// answer head read and judged (connect_step); then the local socket made
// and the HTTPS client started on it, and bytes both ways until either side
// ends, which ends the other. A failure before the HTTPS client exists is
// reported once to the request carried (relay_client), which retries on
// its own policy; after that, the HTTPS client's own events (closed,
// connection error) decide.
//
// Owner: each provisioning request holds one relay, reused for its every
// attempt. Its connections find it through their opaque user data; the
// event loop closes them (a -1 from an event, or kill_connection), and
// closed() lets go of them. begin() lets go of an earlier attempt's
// connections, end() forgets a finished run's.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/core/attempt_report.h"
#include "tunnel/core/client_settings.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/outbound/dialer.h"
#include <string>

namespace Pontra {

// The request a relay carries.
class relay_client {
public:
    virtual ~relay_client() = default;
    // The proxy has opened the tunnel: the request starts, its HTTPS client
    // connecting to the local socket at address. From here on the request's
    // own events decide its outcome.
    virtual void open_over(const char *address) = 0;
    // The relay failed before the request started, at stage for cause (in
    // the resolver's, kernel's or proxy's words): the request is retried on
    // its own policy, and says why.
    virtual void relay_failed(attempt_stage stage, const std::string &cause) = 0;
};

class provisioning_relay {
public:
    provisioning_relay(const client_settings &settings, connect_step &proxy_connect, relay_client &client);
    ~provisioning_relay() { forget(); }
    provisioning_relay(const provisioning_relay &) = delete;
    provisioning_relay &operator=(const provisioning_relay &) = delete;

    // An attempt toward target:port (the real host, which outlives the
    // attempt) begins: what is left of an earlier one is let go of, and the
    // host is dialed, or the outbound proxy when through_proxy (addresses
    // raced off the loop).
    void begin(struct lws_context *context, const char *target, int port, bool through_proxy);
    // The same over fd, a connection to target that the caller made (to the
    // host itself, or the outbound proxy's tunnel to it already open): no
    // dial, the HTTPS client starts over it at once. The relay owns fd.
    void begin_over(struct lws_context *context, const char *target, int fd);
    // The loop was woken (on vhost): once the dial is over, its socket is
    // taken as the connection toward the host, or the attempt fails.
    void dial_done(struct lws_vhost *vhost);
    // The run's event loop is gone, and with it every connection: they are
    // forgotten, the CONNECT request (and the proxy's credential) wiped.
    void end() { forget(); }
    // The host (or the proxy's tunnel to it) ended its side of this
    // attempt's connection after the HTTPS client began.
    bool host_ended() const { return host_ended_; }

    // The relay protocol's callback: the event goes to the relay that the
    // connection carries. A connection of an attempt given up earlier ends.
    static int event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);

private:
    int on_event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);
    void take(struct lws_vhost *vhost, int fd);
    int connected(struct lws *wsi);
    int received(struct lws *wsi, const uint8_t *in, size_t len);
    int answer(const uint8_t *in, size_t len);
    int open_client();
    int writable(struct lws *wsi);
    void failed(attempt_stage stage, const std::string &cause);
    void proxy_failed(const char *why);
    void closed(struct lws *wsi);
    void drop();
    void forget();

    const client_settings &settings_;
    connect_step &proxy_connect_;
    relay_client &client_;

    // Per attempt.
    const char *target_ = nullptr;  // the real host, for CONNECT
    bool through_proxy_ = false;    // to_proxy_ is the outbound proxy, not the host
    struct lws_context *context_ = nullptr;
    dialer dial_;
    struct lws *to_proxy_ = nullptr;
    struct lws *to_client_ = nullptr;
    bool tunnel_open_ = false;           // the proxy answered 2xx (at once without a proxy)
    bool decided_ = false;               // the request started, or a failure before it was reported
    bool host_ended_ = false;            // the host's side closed while the HTTPS client was on
    std::vector<uint8_t> answer_;        // the proxy's answer head so far
    std::vector<uint8_t> toward_proxy_;  // bytes waiting for each side
    std::vector<uint8_t> toward_client_;
};

}  // namespace Pontra
