// The tunnel client: one object per process, reused for every run.
//
// Threads: the entry's thread calls the public interface (set_parameters,
// start, get_force_exit, stop, get_restart); during a run one service thread
// runs the libwebsockets event loop, and every timer and protocol callback
// below runs on it without locks. Only force_exit and restart cross threads.
#pragma once

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <new>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/agent_state.h"
#include "tunnel/client_settings.h"
#include "tunnel/client_timer.h"
#include "tunnel/health.h"
#include "tunnel/connect_step.h"
#include "tunnel/run_outcome.h"
#include "tunnel/local_connections.h"
#include "tunnel/local_io_lws.h"
#include "tunnel/outbound_proxy.h"
#include "tunnel/queued_message.h"
#include "tunnel/service_notify.h"
#include "tunnel/cipher_order.h"
#include "tunnel/fault_probe.h"
#include "tunnel/forward_item.h"
#include "tunnel/ws_frame.h"
#include "tunnel/ws_link.h"
#include "tunnel/ws_link_lws.h"

namespace Pontra {



class Proxy;
struct provisioning_request;

// The allocator settings the client is measured with: freed memory kept for
// the next swing of the queues, and one heap for every thread, so that what
// a finished transfer freed can be given back. A program calls this first
// thing in main, before it starts any thread; Proxy::start calls it too.
void tune_allocator();

// A provisioning connection carried through the outbound proxy. The proxy
// side is a raw connection that asks for the tunnel (CONNECT) and then
// relays; the library's HTTPS client talks to the other end of a local
// socket whose near end is adopted as the client side, so the request, its
// TLS (checked against the real host) and the answer are handled exactly as
// on a direct connection. Owned by the client, one per provisioning
// connection; its connections find it through their opaque user data and
// end it in their close events.
struct proxy_relay {
    provisioning_request *request = nullptr;  // the provisioning connection carried
    const char *target = nullptr;             // the real host, for CONNECT
    struct lws *to_proxy = nullptr;
    struct lws *to_client = nullptr;
    bool tunnel_open = false;  // the proxy answered 2xx
    bool outcome = false;      // a failure before the HTTPS client began was acted on
    std::vector<uint8_t> answer;        // the proxy's answer head so far
    std::vector<uint8_t> toward_proxy;  // bytes waiting for each side
    std::vector<uint8_t> toward_client;
    Proxy *owner = nullptr;
};

// One provisioning request, the access-token request or the endpoint
// request: an HTTP GET on a connection of its own, retried under its policy
// until its answer has been acted on, and on success the timer it arms
// next. The two differ only in what their callbacks make of the answer
// (provisioning.cpp); everything else about the request is here. Owned by
// the client; what is set at construction stays, the rest is per attempt.
struct provisioning_request {
    connect_attempt attempt;  // its timer, connection and retry count
    lws_retry_bo_t retry;     // its retry policy
    // Fixed at construction.
    const char *protocol = nullptr;  // of the protocol table: its callback follows the connection
    const char *host = nullptr;      // address, Host and Origin (a setting of the client)
    const char *connect_name = nullptr;   // the member behind it, for the log
    const char *callback_name = nullptr;  // the member behind the protocol callback
    connect_attempt *next = nullptr;      // armed on success
    // The request path, made when an attempt begins; with the settings'
    // bounds (path template and serial, or the proxy API's path) it always
    // fits.
    char path[512];
    // The latest answer: its status (0 from the start of each attempt until
    // its head arrives) and its body as text, zeroed when a head arrives and
    // at no other time; at most 10,238 bytes of text.
    int32_t status = 0;
    char response[10240];
    // Whether this connection's outcome (success, 4xx or a retry) has been
    // acted on: each connection is acted on once.
    bool outcome_decided = false;
    // What the latest answer's Retry-After header asked for, in milliseconds.
    uint32_t retry_after_ms = 0;
    // The connection through the outbound proxy, when one carries it.
    proxy_relay relay;
};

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

    // Overrides the token-service host and the proxy-API path, which otherwise
    // keep their built-in defaults. For front ends that configure them (the
    // command-line agent, tests); null or empty leaves a value unchanged.
    void set_service_endpoints(const char *token_host, const char *proxy_path);

    // Sends every connection through this outbound HTTP proxy (null: none)
    // except those to hosts that no_proxy matches (see no_proxy_matches).
    // Kept for every later run; the credential is wiped with the client.
    void set_outbound_proxy(const proxy_endpoint *endpoint, const char *no_proxy);

    // How long a client the cloud has closed may take to write what was
    // queued for it, counted from its last progress (30 s by default).
    void set_local_drain_timeout(int secs) { locals.set_drain_timeout(secs); }

    // Serves readiness and metrics over HTTP at this address in every later
    // run (null: not at all).
    void set_metrics_address(const metrics_address *address);
    // Has the service thread log the whole state soon; for the entry's
    // thread, while a run is on.
    void request_state_log() { health.request_state_log(context); }
    // For the entry's thread while it waits between runs (no service thread):
    // the service manager hears when the next run starts, and its watchdog
    // is fed as the service thread would.
    void between_runs(uint32_t next_run_in_ms) { health.between_runs(next_run_in_ms); }
    // Seconds between status lines in the log while the tunnel is up (600
    // by default), from the next run on.
    void set_status_line_interval(int secs) { settings.status_line_interval_s = secs > 0 ? secs : 600; }
    // Which cipher the three TLS connections offer first (by the CPU unless
    // set otherwise); taken up at the next start.
    void set_cipher_order(cipher_order order) { settings.tls_cipher_order = order; }

    int start();
    void stop();
    int get_force_exit() const { return outcome.over(); }
    int get_restart() const { return outcome.restart(); }
    // Whether this run's tunnel WebSocket came up, and whether the run ended
    // for a fault of its own rather than the cloud's word: the entry spaces
    // out fresh starts after refusals by them (read after stop).
    int get_established() const { return outcome.established(); }
    int get_run_failed() const { return outcome.failed(); }
    // All of the above, and what the entry does next (read after stop).
    const run_outcome &result() const { return outcome; }

    static char *_convert_to_upper(char *text);

    // Event-loop entry points; each calls the member of the same name with a
    // leading underscore.
    static void wait_for_exit(void *client);
    static void _destroy_message(void *element);
    static void websocket_connect(lws_sorted_usec_list_t *sul);
    static void qel_token_api_connect(lws_sorted_usec_list_t *sul);
    static void proxy_api_connect(lws_sorted_usec_list_t *sul);
    static int websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                  void *in, size_t len);
    static int proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                     void *in, size_t len);
    static int qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                      void *in, size_t len);
    static int proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                  void *in, size_t len);
    static int proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                    void *in, size_t len);
    static int health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                               size_t len);

protected:
    // Arms the run's first request: the access-token request when no token
    // is held, else the endpoint request. Runs in start, before the service
    // thread exists; a subclass may begin elsewhere (tests start at the
    // WebSocket with a known endpoint).
    virtual void _schedule_first_request();

    // Everything the entry set, read by every part of a run.
    client_settings settings;
    // Where provisioning led: the proxy API's host (from the token) and the
    // tunnel endpoint (from the proxy API).
    char proxy_api_host[256];
    char ws_host[256];
    char ws_path[256];
    uint32_t retry_ms_table[5];
    run_outcome outcome;
    std::thread service_thread;
    struct lws_context *context;
    struct lws_context_creation_info context_info;
    // The tunnel WebSocket (ws_link.h): its connection, byte path and timers.
    ws_link websocket{settings, tls_ciphers, {ws_host, ws_path}, outcome, proxy_connect, health, locals,
                      websocket_down, websocket_io};
    // Provisioning: the access-token request (made only when the client
    // holds no token) and the endpoint request, which every reconnection of
    // the WebSocket runs again.
    provisioning_request token_request;
    provisioning_request proxy_api_request;

private:
    void _wait_for_exit();
    void _end_failed_run();
    // Runs a timer's body; a std::bad_alloc from it is logged as where's
    // allocation failure and ends the run, and never reaches the event
    // loop's C frames.
    template <typename Body> void _guarded_timer(const char *where, Body &&body)
    {
        try {
            fault_probe(where);
            body();
        } catch (const std::bad_alloc &) {
            _timer_out_of_memory(where);
        }
    }
    void _timer_out_of_memory(const char *where);

    // Provisioning (provisioning.cpp)
    void _qel_token_api_connect(lws_sorted_usec_list_t *sul);
    int _qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                void *in, size_t len);
    void _proxy_api_connect(lws_sorted_usec_list_t *sul);
    int _proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len);
    void _token_too_long_for_head(const char *where);
    bool _token_answer_read();
    bool _endpoint_answer_read();
    // The request machine both follow.
    void _request_setup(provisioning_request &r, const char *protocol, const char *host,
                        const char *connect_name, const char *callback_name, connect_attempt *next);
    void _request_begin(provisioning_request &r);
    void _request_open(provisioning_request &r, const char *via);
    void _request_retry(provisioning_request &r);
    void _request_answer_head(provisioning_request &r, struct lws *wsi);
    void _request_status(provisioning_request &r, struct lws *wsi, bool afresh);
    bool _request_answer_ready(provisioning_request &r, void *user);
    void _request_answered(provisioning_request &r, bool good);
    int _request_event(provisioning_request &r, struct lws *wsi, enum lws_callback_reasons reason, void *user,
                       void *in, size_t len);

    // The tunnel WebSocket: events forwarded to the link.
    void _websocket_connect(lws_sorted_usec_list_t *sul);
    int _websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len);
    static void websocket_idle(lws_sorted_usec_list_t *sul);
    void _websocket_idle();
    static void websocket_heap_check(lws_sorted_usec_list_t *sul);
    void _websocket_heap_check();
    static void websocket_drain(lws_sorted_usec_list_t *sul);
    int _websocket_drain();
    // The link went down while the run goes on: the endpoint is asked for
    // again.
    struct websocket_down_of : endpoint_again {
        Proxy *owner = nullptr;
        void ask_again() override { owner->_endpoint_again(); }
    };
    void _endpoint_again();
    websocket_down_of websocket_down;
    ws_link_lws websocket_io{context, websocket};

    // The outbound proxy (proxy_relay.cpp)
    void _relay_begin(provisioning_request &r);
    int _proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);
    int _relay_answer(proxy_relay *relay, const uint8_t *in, size_t len);
    int _relay_open_client(proxy_relay *relay);
    int _relay_writable(proxy_relay *relay, struct lws *wsi);
    void _relay_failed(proxy_relay *relay, const char *why);
    void _relay_closed(proxy_relay *relay, struct lws *wsi);
    void _relay_drop(proxy_relay *relay);

    // Local connections: the event loop's side, and their rules.
    int _proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                               size_t len);
    struct websocket_side_of : websocket_side {
        Proxy *owner = nullptr;
        void pause_reading(bool pause) override;
        void wake_writer() override;
    };
    websocket_side_of websocket_flow;
    local_io_lws locals_io{websocket_flow};
    local_connections locals{locals_io};
    // The cipher lists this run's order gives (both the library's
    // connections and ours).
    cipher_lists tls_ciphers;
    // The outbound proxy's CONNECT, for the WebSocket and the relay alike.
    connect_step proxy_connect{settings};
    // The agent's health: its state, the service manager's notifications,
    // the status line, the readiness and metrics endpoint.
    agent_health health{settings, locals, [this] { return websocket.last_valid(); }, health_callback};
    // What the run's parts tell it.
    health_hooks &health_events = health;
    int _health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
    static void health_watchdog(lws_sorted_usec_list_t *sul);
    static void health_status_refresh(lws_sorted_usec_list_t *sul);
    static void health_status_line(lws_sorted_usec_list_t *sul);
    void _health_watchdog();
    void _health_status_refresh();
    void _health_status_line();
};

}  // namespace Pontra
