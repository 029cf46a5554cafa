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
#include "tunnel/health_hooks.h"
#include "tunnel/kill_connection.h"
#include "tunnel/connect_step.h"
#include "tunnel/run_outcome.h"
#include "tunnel/local_connections.h"
#include "tunnel/outbound_proxy.h"
#include "tunnel/provisioning.h"
#include "tunnel/queued_message.h"
#include "tunnel/service_notify.h"
#include "tunnel/cipher_order.h"
#include "tunnel/forward_item.h"
#include "tunnel/tls_stream.h"
#include "tunnel/unsent_mark.h"
#include "tunnel/ws_frame.h"

namespace Pontra {



// The allocator settings the client is measured with: freed memory kept for
// the next swing of the queues, and one heap for every thread, so that what
// a finished transfer freed can be given back. A program calls this first
// thing in main, before it starts any thread; Proxy::start calls it too.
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
    void request_state_log();
    // For the entry's thread while it waits between runs (no service thread):
    // the service manager hears when the next run starts, and its watchdog
    // is fed as the service thread would.
    void between_runs(uint32_t next_run_in_ms);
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
    uint32_t retry_ms_table[5];
    lws_retry_bo_t ws_retry;
    run_outcome outcome;
    std::thread service_thread;
    struct lws_context *context;
    struct lws_context_creation_info context_info;
    connect_attempt ws_attempt;

private:
    void _wait_for_exit();
    void _end_failed_run();
    // Runs a timer's body; a std::bad_alloc from it is logged as where's
    // allocation failure and ends the run, and never reaches the event
    // loop's C frames.
    template <typename Body> void _guarded_timer(const char *where, Body &&body)
    {
        try {
            body();
        } catch (const std::bad_alloc &) {
            _timer_out_of_memory(where);
        }
    }
    void _timer_out_of_memory(const char *where);

    // Provisioning's events, handed to provisioner.
    void _qel_token_api_connect(lws_sorted_usec_list_t *sul);
    int _qel_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                void *in, size_t len);
    void _proxy_api_connect(lws_sorted_usec_list_t *sul);
    int _proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len);
    int _proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len);

    // The tunnel WebSocket (websocket.cpp)
    void _websocket_connect(lws_sorted_usec_list_t *sul);
    int _websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                            size_t len);
    int _websocket_tcp_connected(struct lws *wsi);
    int _websocket_proxy_answer(struct lws *wsi);
    int _websocket_tls_begin(struct lws *wsi);
    int _websocket_rx(struct lws *wsi, const void *in, size_t len);
    int _websocket_pump(struct lws *wsi);
    int _websocket_upgrade_answer(struct lws *wsi);
    int _websocket_frames(struct lws *wsi);
    int _websocket_established(struct lws *wsi);
    int _websocket_writable(struct lws *wsi);
    void _websocket_look_at_socket(int fd);
    int _websocket_fail(struct lws *wsi, const char *why);
    void _websocket_teardown();
    static void websocket_idle(lws_sorted_usec_list_t *sul);
    void _websocket_idle();
    static void websocket_heap_check(lws_sorted_usec_list_t *sul);
    void _give_back_heap_when_quiet();
    static void websocket_drain(lws_sorted_usec_list_t *sul);

    // Local connections (local_conn.cpp: the event loop's side; their rules
    // are in local_connections)
    int _proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                               size_t len);
    struct local_io_lws : local_io {
        Proxy *owner = nullptr;
        struct lws *connect(proxy_conn *conn, const forward_item &target) override;
        void want_writable(struct lws *wsi) override;
        void pause_reading(struct lws *wsi, bool pause) override;
        void kill(struct lws *wsi, bool at_once) override;
        void deadline(struct lws *wsi, int secs) override;
        ssize_t write(struct lws *wsi, const struct iovec *iov, size_t count) override;
        ssize_t read(struct lws *wsi, uint8_t *buf, size_t cap) override;
        void pause_websocket(bool pause) override;
        void websocket_writable() override;
    };
    local_io_lws locals_io;
    local_connections locals{locals_io};
    // The WebSocket's session: frames, the send queue, control frames.
    ws_session ws{locals};

    // Set while the WebSocket's connect call is in progress, so that a
    // failure the library reports from inside the call is handled once.
    bool ws_connecting = false;
    bool ws_connect_failed = false;
    // The WebSocket's own byte path: TLS, the upgrade and the frames are
    // ours; the event loop only carries the plain TCP connection.
    enum class ws_phase : uint8_t { idle, connecting, proxy_answer, tls_handshake, upgrading, established };
    ws_phase ws_state = ws_phase::idle;
    SSL_CTX *ws_tls_context = nullptr;
    // The cipher lists this run's order gives (both the library's
    // connections and ours).
    cipher_lists tls_ciphers;
    tls_stream ws_tls;
    // How much the kernel may hold unsent, and when the socket was last
    // looked at for it.
    unsent_mark ws_unsent;
    lws_usec_t ws_unsent_looked_at = 0;
    // The socket refused bytes for want of room since that look, and when
    // it last did.
    bool ws_unsent_refused = false;
    lws_usec_t ws_refused_at = 0;
    char ws_key[25] = "";
    // Plaintext received and not yet consumed: [ws_in_pos, ws_in_len).
    byte_buffer ws_in;
    size_t ws_in_pos = 0;
    size_t ws_in_len = 0;
    // Idle policy: a ping after a quiet while, a hang-up after a longer one.
    lws_usec_t ws_last_valid = 0;
    bool ws_ping_sent = false;
    // Payload bytes carried either way when the heap timer last ran, and
    // whether the allocator may hold a transfer's freed memory since the
    // last time it was given back.
    client_timer ws_heap_timer{};
    uint64_t ws_carried_at_check = 0;
    bool ws_heap_to_give_back = false;
    client_timer ws_idle_timer{};
    // Frames held back by flow control are taken up again from this timer.
    client_timer ws_drain_timer{};
    // The outbound proxy's CONNECT, for the WebSocket and the relay alike.
    connect_step proxy_connect{settings};
    // The tunnel WebSocket's connection goes to the proxy (CONNECT first).
    bool ws_via_proxy = false;
    // The agent's health (health.cpp): its state, kept by the hooks below on
    // the service thread; the service manager's notifications; the periodic
    // status line; the readiness and metrics endpoint.
    // The hooks the run's parts call.
    struct health_events_of : health_hooks {
        Proxy *owner = nullptr;
        void phase(tunnel_phase phase, const char *host) override { owner->_health_phase(phase, host); }
        void http_status(int32_t status) override { owner->_health_http_status(status); }
        void retry(uint32_t delay_ms) override { owner->_health_retry(delay_ms); }
        void websocket_up() override { owner->_health_websocket_up(); }
        void websocket_failure(const char *why) override { owner->_health_websocket_failure(why); }
        void websocket_down(bool was_up) override { owner->_health_websocket_down(was_up); }
    };
    health_events_of health_events;
    void _health_begin();
    void _health_end();
    void _health_phase(tunnel_phase phase, const char *host);
    void _health_http_status(int32_t status);
    void _health_retry(uint32_t delay_ms);
    void _health_websocket_up();
    void _health_websocket_failure(const char *why);
    void _health_websocket_down(bool was_up);
    void _health_changed();
    agent_state _health_snapshot() const;
    int _health_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
    static void health_watchdog(lws_sorted_usec_list_t *sul);
    static void health_status_refresh(lws_sorted_usec_list_t *sul);
    static void health_status_line(lws_sorted_usec_list_t *sul);
    agent_state health{};
    agent_state health_at_last_line{};
    service_notify notifier;
    bool ready_sent = false;
    std::string status_sent;
    client_timer watchdog_timer{};
    client_timer status_refresh_timer{};
    client_timer status_line_timer{};
    struct lws_vhost *metrics_vhost = nullptr;
    std::atomic<int32_t> state_log_requested{0};
    int64_t between_runs_fed_ms = 0;

protected:
    // Provisioning: the token and the endpoint, and where they lead. After
    // the parts it is given, which are made first.
    provisioning provisioner{settings, outcome, proxy_connect, health_events, ws_attempt.timer};
    // Where the WebSocket connects (websocket.cpp): provisioner's endpoint.
    const char *const ws_host = provisioner.endpoint().host;
    const char *const ws_path = provisioner.endpoint().path;
};

}  // namespace Pontra
