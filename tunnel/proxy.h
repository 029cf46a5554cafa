// The tunnel client: one object per process, reused for every run. It keeps
// the settings and the run's lifecycle, and hands each event of the loop to
// the part it belongs to: provisioning (provisioning.h), the WebSocket
// (ws_link.h), the local connections (local_connections.h, local_io_lws.h)
// and health (health.h).
//
// Threads: the entry's thread calls the public interface; during a run one
// service thread runs the libwebsockets event loop, and every timer and
// protocol callback runs on it without locks. Only the outcome's flags
// (run_outcome.h) and health's requests cross threads.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "tunnel/core/client_settings.h"
#include "tunnel/core/fault_probe.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/health/health.h"
#include "tunnel/link/ws_link.h"
#include "tunnel/link/ws_link_lws.h"
#include "tunnel/local/local_io_lws.h"
#include "tunnel/network/net_events_lws.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/provisioning/provisioning.h"

namespace Pontra {

// The allocator settings the client is measured with (freed memory kept for
// the queues' next swing, one heap for every thread). A program calls this
// first thing in main, before it starts any thread; Proxy::start calls it too.
void tune_allocator();

class Proxy {
public:
    Proxy();
    virtual ~Proxy();
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    virtual int get_serial_number(char *out);
    virtual int get_mac_address(char *out);
    virtual int get_camera_info();

    // host, ws_host and ws_path are accepted for the caller's convenience and
    // not stored. mac and serial are upper-cased in the caller's buffers.
    void set_parameters(char *host, char *path, char *mac, char *ws_host, char *ws_path, char *serial,
                        char *token, int port, int ssl_flags, std::vector<forward_item> *forwards);
    // The token-service host and the proxy-API path (null or empty: the
    // built-in default stays).
    void set_service_endpoints(const char *token_host, const char *proxy_path);
    // Every connection through this outbound HTTP proxy (null: none) but to
    // hosts no_proxy matches; the credential is wiped with the client.
    void set_outbound_proxy(const proxy_endpoint *endpoint, const char *no_proxy);
    // How long a client the cloud has closed may take to write what was
    // queued for it, counted from its last progress (30 s by default).
    void set_local_drain_timeout(int secs) { locals.set_drain_timeout(secs); }
    // Readiness and metrics over HTTP at this address (null: none).
    void set_metrics_address(const metrics_address *address);
    // Seconds between status lines while the tunnel is up (600 by default).
    void set_status_line_interval(int secs) { settings.status_line_interval_s = secs > 0 ? secs : 600; }
    // Which cipher the TLS connections offer first (by the CPU unless set).
    void set_cipher_order(cipher_order order) { settings.tls_cipher_order = order; }
    // How long after its start a run the cloud refuses is followed by the
    // next (the entry's wait; after_up: for a run whose tunnel came up), for
    // the refusal's failure line.
    void set_refusal_wait(uint32_t ms, uint32_t after_up_ms) { outcome.set_refusal_wait(ms, after_up_ms); }
    // Settings above apply from the next start.

    int start();
    void stop();
    int get_force_exit() const { return outcome.over(); }
    int get_restart() const { return outcome.restart(); }
    int get_established() const { return outcome.established(); }
    int get_run_failed() const { return outcome.failed(); }
    // All of the above, and what the entry does next (read after stop).
    const run_outcome &result() const { return outcome; }
    // For the entry's thread: the whole state in the log soon (during a run);
    // the service manager told and its watchdog fed (between runs).
    void request_state_log() { health.request_state_log(context); }
    void between_runs(uint32_t next_run_in_ms) { health.between_runs(next_run_in_ms); }
    // For the entry's thread: whatever the run waits for is tried at once
    // (try_now.h); cause names the asker in the log (a string literal).
    void try_now(const char *cause);

    static char *_convert_to_upper(char *text);

    // Event-loop entry points; each calls the member of the same name with a
    // leading underscore under the exception guard, which hands the event on.
    static void wait_for_exit(void *client);
    static void _destroy_message(void *element);
    static void websocket_connect(lws_sorted_usec_list_t *sul);
    static void websocket_idle(lws_sorted_usec_list_t *sul);
    static void websocket_heap_check(lws_sorted_usec_list_t *sul);
    static void websocket_drain(lws_sorted_usec_list_t *sul);
    static void qel_token_api_connect(lws_sorted_usec_list_t *sul);
    static void proxy_api_connect(lws_sorted_usec_list_t *sul);
    static void health_watchdog(lws_sorted_usec_list_t *sul);
    static void health_status_refresh(lws_sorted_usec_list_t *sul);
    static void health_status_line(lws_sorted_usec_list_t *sul);
    static void network_settle(lws_sorted_usec_list_t *sul);
    static lws_callback_function websocket_callback, proxy_client_callback, qel_token_api_callback,
        proxy_api_callback, proxy_relay_callback, health_callback, network_callback;

protected:
    // Arms the run's first request (the token's when none is held, else the
    // endpoint's), before the service thread exists; tests may begin at the
    // WebSocket with a known endpoint.
    virtual void _schedule_first_request();

    client_settings settings;
    run_outcome outcome;
    struct lws_context *context = nullptr;
    // The parts of a run, each made before those given it.
    cipher_lists tls_ciphers;
    connect_step proxy_connect{settings};
    struct websocket_side_of : websocket_side {
        Proxy *owner = nullptr;
        void pause_reading(bool pause) override;
        void wake_writer() override;
    } websocket_flow;
    local_io_lws locals_io{websocket_flow};
    local_connections locals{locals_io};
    agent_health health{settings, locals, [this] { return websocket.last_valid(); }, health_callback};
    tunnel_endpoint websocket_endpoint;
    struct websocket_down_of : endpoint_again {
        Proxy *owner = nullptr;
        attempt_next ask_again() override
        {
            return owner->provisioner.ask_endpoint_again("_websocket_callback");
        }
        attempt_next ask_again_now() override { return owner->provisioner.ask_endpoint_again_now(); }
    } websocket_down;
    ws_link_lws websocket_io{context, websocket};
    ws_link websocket{settings,       tls_ciphers,    {websocket_endpoint.host, websocket_endpoint.path},
                      outcome,        proxy_connect,  health,
                      locals,         websocket_down, websocket_io,
                      system_random()};
    provisioning provisioner{
        settings, outcome, proxy_connect, health, websocket_endpoint, websocket.attempt().timer};
    struct network_change_of : network_event_sink {
        Proxy *owner = nullptr;
        void network_changed() override { act_on_network_event(owner->websocket, owner->provisioner); }
    } network_change;
    route_listener network{network_change};

private:
    std::thread service_thread;
    std::atomic<const char *> try_now_cause_{nullptr};
    void _try_now_if_asked();
    void _wait_for_exit();
    void _end_failed_run();
    template <typename Body> void _guarded_timer(const char *where, Body &&body);
    template <void (Proxy::*member)()> static void _on_timer(const char *where, lws_sorted_usec_list_t *sul);
    template <lws_callback_function Proxy::*member>
    static int _on_event(const char *where, struct lws *wsi, enum lws_callback_reasons reason, void *user,
                         void *in, size_t len);
    void _timer_out_of_memory(const char *where);

    void _websocket_connect();
    void _websocket_idle();
    void _websocket_heap_check();
    int _websocket_drain();
    void _qel_token_api_connect();
    void _proxy_api_connect();
    void _health_watchdog();
    void _health_status_refresh();
    void _health_status_line();
    void _network_settle();
    lws_callback_function _websocket_callback, _proxy_client_callback, _qel_token_api_callback,
        _proxy_api_callback, _proxy_relay_callback, _health_callback, _network_callback;
};

}  // namespace Pontra
