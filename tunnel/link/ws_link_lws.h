// The tunnel WebSocket's link over libwebsockets: the protocol callback's
// events handed to the link, and what the link does to its connection done
// on the connection's socket and the event loop. The TCP connection is
// dialed off the loop (dialer.h) and its socket adopted by the loop as a
// raw connection of the "qel-websocket" protocol.
//
// Owner: the client, beside its link; the connection is the link's
// attempt().wsi, the event loop the client's context (null between runs).
#pragma once

#include <libwebsockets.h>

#include "tunnel/link/ws_link.h"
#include "tunnel/outbound/dialer.h"

namespace Pontra {

class ws_link_lws : public link_io {
public:
    ws_link_lws(struct lws_context *const &context, ws_link &link) : context_(context), link_(link) {}

    // The "qel-websocket" protocol's callback: -1 closes the connection.
    int event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);

    bool connect(connect_attempt &attempt, const char *address, int port) override;
    bool cancel_connect() override;
    long send_some(const uint8_t *data, size_t len) override;
    long recv(uint8_t *buf, size_t cap) override;
    void want_writable() override;
    void timeout(enum pending_timeout reason, int secs) override;
    void kill() override;
    socket_drain drain() override;
    void set_unsent_limit(uint32_t bytes) override;
    void arm(client_timer &timer, lws_usec_t us) override { timer.arm(context_, us); }
    bool arm_retry(client_timer &timer, const lws_retry_bo_t &retry, uint16_t *count) override
    {
        return timer.arm_retry(context_, &retry, count);
    }

private:
    // The loop was woken: a dial that is over hands its socket to the loop
    // (vhost: where the connection lives) or its failure to the link.
    int dialed(struct lws_vhost *vhost);
    int fd() const { return static_cast<int>(lws_get_socket_fd(link_.handle())); }

    struct lws_context *const &context_;
    ws_link &link_;
    dialer dial_;
};

}  // namespace Pontra
