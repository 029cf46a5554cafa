// The kernel's routing socket on the event loop: links, addresses and routes
// of both families heard as they change (net_events.h says which messages
// count), a burst taken as one event after the debounce, and the event
// handed to what it does in the WebSocket's phase (act_on_network_event).
//
// Owner: the client, one listener for its life, with a run's context between
// begin() and end(). The socket is opened at each run's start and adopted
// into the loop on the "qel-network" protocol; from then on the library
// closes it (with the context at the latest). Where it cannot be had the run
// goes on without it, as before: the idle ping and hang-up still find a dead
// path. All on the service thread.
#pragma once

#include <libwebsockets.h>

#include <cstdint>

#include "tunnel/core/client_timer.h"
#include "tunnel/link/ws_link.h"
#include "tunnel/network/net_events.h"
#include "tunnel/provisioning/provisioning.h"

namespace Pontra {

// Who hears one event, after the debounce.
class network_event_sink {
public:
    virtual ~network_event_sink() = default;
    virtual void network_changed() = 0;
};

class route_listener {
public:
    explicit route_listener(network_event_sink &sink) : sink_(sink) {}
    route_listener(const route_listener &) = delete;
    route_listener &operator=(const route_listener &) = delete;

    // A run begins on context: the debounce timer is tied to the client's
    // callback (settle), the socket opened and adopted. A socket that cannot
    // be had is logged (a warning the first time in the process).
    void begin(struct lws_context *context, Proxy *client, sul_cb_t on_settle);
    // The run's context is gone, and the socket with it.
    void end();
    bool listening() const { return wsi_ != nullptr; }

    // The "qel-network" protocol's callback: -1 closes the socket.
    int event(struct lws *wsi, enum lws_callback_reasons reason);
    // The debounce timer's body.
    void settle();

private:
    // A datagram of the routing socket is at most a page or two; a dump's
    // are larger, and a short buffer would cut them.
    static constexpr size_t datagram_max = 32 * 1024;
    // Datagrams read per readable event: a storm of changes cannot hold the
    // loop, and what stays is read at the next turn.
    static constexpr int reads_per_event = 64;

    int open_socket();
    bool ask_dump(uint16_t type);
    int read_messages();
    void changed(int count);

    network_event_sink &sink_;
    struct lws_context *context_ = nullptr;
    struct lws *wsi_ = nullptr;
    int fd_ = -1;
    uint32_t port_ = 0;
    uint32_t seq_ = 0;
    // The state dumps still to ask for once the one under way is done.
    bool addresses_to_ask_ = false;
    route_filter filter_;
    change_debounce debounce_;
    client_timer settle_timer_{};
    uint8_t buffer_[datagram_max];
};

// What one event does to the tunnel, in the WebSocket's phase and the
// provisioning requests' pause, and its count on the metrics page.
void act_on_network_event(ws_link &link, provisioning &provisioner);

}  // namespace Pontra
