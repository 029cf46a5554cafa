// The tunnel WebSocket's connection: connect (through the outbound proxy
// when one applies), TLS, the upgrade with the access token, the hello, then
// frames both ways as the socket takes them; on close or failure, tear down
// and have the endpoint asked for again.
//
// The link holds the connection's phases and byte path and no socket: the
// event loop tells it what happened (connected, bytes received, writable,
// failed, closed, a timer ran) and it acts through link_io, which the client
// implements over libwebsockets (ws_link_lws.h) and the tests over a script.
// TLS (tls_stream.h), the upgrade (ws_upgrade.h) and the frames
// (ws_session.h) are driven from here on whole blocks of bytes. Reading
// never waits for a pending write, and a write never goes through the
// library's own output buffer.
//
// Owner: the client, one link reused for every connection of every run.
// The link owns its session, its TLS stream and context, its timers'
// records and the connection record; the event loop closes the connection
// (a -1 from an event, or kill()), and the link's closed() or
// connection_error() ends what it held of it.
#pragma once

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/core/byte_buffer.h"
#include "tunnel/core/client_settings.h"
#include "tunnel/core/client_timer.h"
#include "tunnel/core/net_pause.h"
#include "tunnel/core/random_source.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/link/path_check.h"
#include "tunnel/link/unsent_mark.h"
#include "tunnel/local/local_connections.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/tls/cipher_order.h"
#include "tunnel/tls/tls_stream.h"
#include "tunnel/wire/ws_session.h"

namespace Pontra {

// What the link needs of the event loop and of its connection's socket.
// Each byte call is one system call at most.
class link_io : public stream_sink {
public:
    // Starts the TCP connection to address:port for attempt (its handle
    // comes with connected()). False when it cannot be started; the failure
    // may also have been reported through connection_error() before this
    // returns, or come later.
    virtual bool connect(connect_attempt &attempt, const char *address, int port) = 0;
    // send_some (stream_sink): what TLS has to send. recv: one non-blocking
    // read, the count, 0 at the end of the stream, -1 with errno set.
    virtual long recv(uint8_t *buf, size_t cap) = 0;
    virtual void want_writable() = 0;
    // The connection ends after secs unless it is set again (reason, as the
    // library names it; NO_PENDING_TIMEOUT clears it).
    virtual void timeout(enum pending_timeout reason, int secs) = 0;
    // Ends the connection at the event loop's next turn.
    virtual void kill() = 0;
    // What the kernel says of the socket's sending, and how much it may hold
    // unsent (TCP_NOTSENT_LOWAT).
    virtual socket_drain drain() = 0;
    virtual void set_unsent_limit(uint32_t bytes) = 0;
    // The event loop's timers.
    virtual void arm(client_timer &timer, lws_usec_t us) = 0;
    // The next try on a retry policy: false once its attempts have run out.
    virtual bool arm_retry(client_timer &timer, const lws_retry_bo_t &retry, uint16_t *count) = 0;
    // A connection still being dialled (no handle yet) is given up, its
    // socket never handed over: true when one was.
    virtual bool cancel_connect() { return false; }
    // The bytes are the plaintext of a TLS stream that the other end of the
    // seam runs itself (a blocking driver with its own checks): the link
    // runs its stream bare, and still asks for the endpoint as a TLS one.
    virtual bool carries_plaintext() const { return false; }
};

// Where the link connects: the endpoint that provisioning wrote down (the
// texts may change between connections, not during one).
struct ws_endpoint {
    const char *host;
    const char *path;
};

// Who hears that the link went down while the run goes on: the endpoint is
// asked for again, and its answer starts the next connection.
class endpoint_again {
public:
    virtual ~endpoint_again() = default;
    // Each says what comes next, for the link's failure line.
    virtual attempt_next ask_again() = 0;
    // The same without the wait: the link was given up because the network
    // changed under it.
    virtual attempt_next ask_again_now() { return ask_again(); }
};

enum class ws_link_phase : uint8_t { idle, connecting, proxy_answer, tls_handshake, upgrading, established };

class ws_link {
public:
    ws_link(const client_settings &settings, const cipher_lists &ciphers, ws_endpoint endpoint,
            run_outcome &outcome, connect_step &proxy_connect, health_hooks &health,
            local_connections &locals, endpoint_again &again, link_io &io, random_source &random);
    ws_link(const ws_link &) = delete;
    ws_link &operator=(const ws_link &) = delete;

    // A run begins: the timers are tied to the client's callbacks (connect:
    // the attempt's, then the idle, heap and drain timers), the link is idle.
    void begin_run(Proxy *client, sul_cb_t on_connect, sul_cb_t on_idle, sul_cb_t on_heap_check,
                   sul_cb_t on_drain);
    // The event loop is gone: whatever is held is dropped unsent, and the TLS
    // context freed.
    void end_run();
    // The run's TLS client context, made when the settings ask for TLS (null
    // otherwise, or when it cannot be made); the event loop's own connections
    // share it. The library neither changes nor frees it.
    SSL_CTX *tls_context();

    // The connect timer: one attempt to connect.
    void connect();
    // Events of the connection, in the order it lives. Those returning int
    // give -1 when the connection must close (the callback returns it).
    int connected(struct lws *wsi);
    int received(const uint8_t *in, size_t len);
    int writable();
    void connection_error();
    void closed();
    // The dial failed (at the name when unresolved), why in the resolver's
    // or kernel's words; the connection error follows.
    void dial_failed(bool unresolved, const char *why);

    // The timers' bodies: the idle policy, giving heap back when quiet, and
    // taking up held frames once flow control lets go (-1: end the
    // connection, with kill()).
    void idle();
    void heap_check();
    int drain();
    void kill();

    // The attempt's record (its timer starts the next connection), the retry
    // policy (its pings and hang-up too), the connection's handle.
    connect_attempt &attempt() { return attempt_; }
    lws_retry_bo_t &retry_policy() { return retry_; }
    struct lws *handle() const { return attempt_.wsi; }
    client_timer &drain_timer() { return drain_timer_; }
    ws_link_phase phase() const { return phase_; }
    // When valid traffic last came (lws_now_usecs), 0 before any.
    lws_usec_t last_valid() const { return last_valid_; }
    ws_session &session() { return session_; }

    // The network changed (net_events.h says what each phase does). How long
    // the attempt under way has run, and the back-off its timer waits in.
    lws_usec_t attempt_age(lws_usec_t now) const { return now - attempt_started_; }
    tunnel_pause pause() const { return backoff_armed_ ? tunnel_pause::backoff : tunnel_pause::none; }
    // Established: a ping, and the link given up unless valid traffic comes
    // within path_check's deadline (idle() looks). True when a check began.
    // why: what asked for it, for the log ("the network changed").
    bool check_path(const char *why = "the network changed");
    // An attempt under way is abandoned; the endpoint is asked for again at
    // once. why: what came during the attempt, for the log.
    void restart_attempt(const char *why = "the network changed");
    // The back-off ends now: true when one did.
    bool cut_backoff();

private:
    // How often the link looks whether bytes still move, to give a finished
    // transfer's memory back (heap_check).
    static constexpr int heap_quiet_check_s = 10;
    static lws_usec_t seconds(int secs) { return static_cast<lws_usec_t>(secs) * LWS_US_PER_SEC; }

    int tls_begin();
    int pump();
    int proxy_answer();
    int send_upgrade_request();
    int upgrade_answer();
    int established();
    int frames();
    void look_at_socket();
    int fail(const char *why);
    int own_fault(const char *why)
    {
        own_end_ = true;
        return fail(why);
    }
    void note(attempt_stage stage, const std::string &cause);
    void report(const attempt_next &next);
    void teardown();

    const client_settings &settings_;
    const cipher_lists &ciphers_;
    ws_endpoint endpoint_;
    run_outcome &outcome_;
    connect_step &proxy_connect_;
    health_hooks &health_;
    local_connections &locals_;
    endpoint_again &again_;
    link_io &io_;
    // The upgrade's key and the session's mask keys.
    random_source &random_;

    connect_attempt attempt_{};
    lws_retry_bo_t retry_{};
    ws_session session_;
    ws_link_phase phase_ = ws_link_phase::idle;
    // Set while the connect call is in progress, so that a failure the
    // library reports from inside the call is handled once.
    bool connecting_ = false;
    bool connect_failed_ = false;
    // The connection goes to the outbound proxy (CONNECT first).
    bool via_proxy_ = false;
    SSL_CTX *tls_context_ = nullptr;
    tls_stream tls_;
    // How much the kernel may hold unsent, and when the socket was last
    // looked at for it; whether it refused bytes for want of room since that
    // look, and when it last did.
    unsent_mark unsent_;
    lws_usec_t unsent_looked_at_ = 0;
    bool unsent_refused_ = false;
    lws_usec_t refused_at_ = 0;
    char key_[25] = "";
    // Plaintext received and not yet consumed: [in_pos_, in_len_).
    byte_buffer in_;
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    // Idle policy: a ping after a quiet while, a hang-up after a longer one.
    lws_usec_t last_valid_ = 0;
    bool ping_sent_ = false;
    client_timer idle_timer_{};
    // The network changed: the check of the path (idle() looks at it), when
    // the attempt under way began, whether the attempt timer waits out a
    // back-off, and whether the endpoint is asked for again at once after
    // the tear-down.
    path_check check_;
    // What asked for the check under way (check_path's why).
    const char *check_why_ = "the network changed";
    lws_usec_t attempt_started_ = 0;
    bool backoff_armed_ = false;
    bool again_at_once_ = false;
    // Why this connection failed or ended, once seen (the first reason
    // wins); reported at the tear-down with what comes next. own_end_: we
    // ended it for a fault of our own, which is no failure of the cloud's.
    bool failure_noted_ = false;
    bool own_end_ = false;
    bool refused_here_ = false;
    attempt_failure failure_;
    // Payload bytes carried either way when the heap timer last ran, and
    // whether the allocator may hold a transfer's freed memory since the
    // last time it was given back.
    client_timer heap_timer_{};
    uint64_t carried_at_check_ = 0;
    bool heap_to_give_back_ = false;
    // Frames held back by flow control are taken up again from this timer.
    client_timer drain_timer_{};
};

}  // namespace Pontra
