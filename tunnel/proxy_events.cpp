// The event loop's entry points of the client: every timer and protocol
// callback finds its client, runs under the one exception guard, and hands
// the event to the part it belongs to.
#include <new>

#include "logging/logger.h"
#include "tunnel/core/fault_probe.h"
#include "tunnel/proxy.h"

namespace Pontra {

// --- Trampolines: each finds its client and calls the member body ---------
//
// No C++ exception may cross the event loop's C frames: a container that
// cannot grow inside a callback is an allocation failure like a failed
// malloc, and ends what that callback serves (the library closes the
// connection on -1; a timer ends the run, which the entry starts afresh).

namespace {

Proxy *client_of(struct lws *wsi)
{
    return static_cast<Proxy *>(lws_context_user(lws_get_context(wsi)));
}

template <typename Body> int guarded_callback(const char *where, Body &&body)
{
    try {
        fault_probe(where);
        return body();
    } catch (const std::bad_alloc &) {
        logger->error("{}: malloc() error", where);
        return -1;
    }
}

}  // namespace

template <typename Body> void Proxy::_guarded_timer(const char *where, Body &&body)
{
    try {
        fault_probe(where);
        body();
    } catch (const std::bad_alloc &) {
        _timer_out_of_memory(where);
    }
}

void Proxy::_timer_out_of_memory(const char *where)
{
    logger->error("{}: malloc() error", where);
    _end_failed_run();
}

// Timers.

template <void (Proxy::*member)()> void Proxy::_on_timer(const char *where, lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer(where, [client] { (client->*member)(); });
}

void Proxy::websocket_connect(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_websocket_connect>("_websocket_connect", sul);
}
void Proxy::websocket_idle(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_websocket_idle>("_websocket_idle", sul);
}
void Proxy::websocket_heap_check(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_websocket_heap_check>("_websocket_heap_check", sul);
}
void Proxy::qel_token_api_connect(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_qel_token_api_connect>("_qel_token_api_connect", sul);
}
void Proxy::proxy_api_connect(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_proxy_api_connect>("_proxy_api_connect", sul);
}
void Proxy::health_watchdog(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_health_watchdog>("_health_watchdog", sul);
}
void Proxy::health_status_refresh(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_health_status_refresh>("_health_status_refresh", sul);
}
void Proxy::health_status_line(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_health_status_line>("_health_status_line", sul);
}

void Proxy::network_settle(lws_sorted_usec_list_t *sul)
{
    _on_timer<&Proxy::_network_settle>("_network_settle", sul);
}

// Held frames are taken up outside the connection's own callback: a failure
// (no memory included) ends the connection, not the run.
void Proxy::websocket_drain(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    if (guarded_callback("_websocket_drain", [client] { return client->_websocket_drain(); }))
        client->websocket.kill();
}

void Proxy::_websocket_connect()
{
    websocket.connect();
}
void Proxy::_websocket_idle()
{
    websocket.idle();
}
void Proxy::_websocket_heap_check()
{
    websocket.heap_check();
}
int Proxy::_websocket_drain()
{
    return websocket.drain();
}
void Proxy::_qel_token_api_connect()
{
    provisioner.token_connect();
}
void Proxy::_proxy_api_connect()
{
    provisioner.endpoint_connect();
}
void Proxy::_health_watchdog()
{
    health.watchdog_fired();
}
void Proxy::_health_status_refresh()
{
    health.status_refresh_fired();
}
void Proxy::_health_status_line()
{
    health.status_line_fired();
}
void Proxy::_network_settle()
{
    network.settle();
}

// Protocol callbacks.

template <lws_callback_function Proxy::*member>
int Proxy::_on_event(const char *where, struct lws *wsi, enum lws_callback_reasons reason, void *user,
                     void *in, size_t len)
{
    const int result =
        guarded_callback(where, [&] { return (client_of(wsi)->*member)(wsi, reason, user, in, len); });
    // A wake-up hands over the dials that have ended; one lost to an
    // allocation failure would leave a dial's result untaken for good, and
    // its attempt waiting with it: the loop is woken again to hand it over.
    if (result && reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        lws_cancel_service(lws_get_context(wsi));
        return 0;
    }
    return result;
}

int Proxy::websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                              size_t len)
{
    return _on_event<&Proxy::_websocket_callback>("_websocket_callback", wsi, reason, user, in, len);
}
int Proxy::proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                 size_t len)
{
    return _on_event<&Proxy::_proxy_client_callback>("_proxy_client_callback", wsi, reason, user, in, len);
}
int Proxy::qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                  size_t len)
{
    return _on_event<&Proxy::_qel_token_api_callback>("_qel_token_api_callback", wsi, reason, user, in, len);
}
int Proxy::proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                              size_t len)
{
    return _on_event<&Proxy::_proxy_api_callback>("_proxy_api_callback", wsi, reason, user, in, len);
}
int Proxy::proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                size_t len)
{
    return _on_event<&Proxy::_proxy_relay_callback>("_proxy_relay_callback", wsi, reason, user, in, len);
}
int Proxy::health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                           size_t len)
{
    return _on_event<&Proxy::_health_callback>("_health_callback", wsi, reason, user, in, len);
}

int Proxy::network_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len)
{
    return _on_event<&Proxy::_network_callback>("_network_callback", wsi, reason, user, in, len);
}

int Proxy::_websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                               size_t len)
{
    if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED)
        _try_now_if_asked();
    return websocket_io.event(wsi, reason, in, len);
}

int Proxy::_proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                  size_t len)
{
    return locals_io.event(wsi, reason, user, in, len);
}

int Proxy::_qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                   size_t len)
{
    return provisioner.token_event(wsi, reason, user, in, len);
}

int Proxy::_proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                               size_t len)
{
    return provisioner.endpoint_event(wsi, reason, user, in, len);
}

int Proxy::_proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                                 size_t len)
{
    return provisioner.relay_event(wsi, reason, in, len);
}

int Proxy::_health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len)
{
    return health.endpoint_event(wsi, reason, user, in, len);
}

int Proxy::_network_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *, size_t)
{
    return network.event(wsi, reason);
}

// --- Flow control from the local side ---------------------------------------

void Proxy::websocket_side_of::pause_reading(bool pause)
{
    struct lws *ws = owner->websocket.handle();
    if (!ws)
        return;
    // The frames still held from the same read stay unhandled until the
    // WebSocket resumes (see ws_link::frames); once it does, they wait
    // for no further bytes.
    lws_rx_flow_control(ws, pause ? 0 : 1);
    if (!pause)
        owner->websocket.drain_timer().arm(owner->context, 1);
}

void Proxy::websocket_side_of::wake_writer()
{
    if (struct lws *ws = owner->websocket.handle())
        lws_callback_on_writable(ws);
}

}  // namespace Pontra
