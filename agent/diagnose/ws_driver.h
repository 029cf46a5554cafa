// The tunnel WebSocket of --diagnose, opened by the run's own link
// (tunnel/link/ws_link.h): a blocking driver puts the link's byte seam (link_io)
// on a probe_socket that is already open (through the outbound proxy where one
// applies, TLS done with the run's checks) and steps the link through its
// upgrade request, the answer and the hello. What the link tells the run's
// health on the way (health_hooks.h) is what the diagnosis reports.
//
// What the cloud sends behind the answer's head is kept back from the link:
// no request of the cloud reaches its local connections, so nothing is ever
// carried; the close step reads it (rest()).
//
// Owner: the diagnosis, one per tunnel check, over a probe_socket it owns;
// the destructor ends the link's connection and wipes the token it was given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/diagnose/probe_socket.h"
#include "tunnel/core/client_settings.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/link/ws_link.h"
#include "tunnel/local/local_connections.h"
#include "tunnel/outbound/connect_step.h"

// What the run's link said as it went, through the health hooks.
struct ws_probe_seen : Pontra::health_hooks {
    bool answered = false;
    Pontra::ws_answer answer{Pontra::ws_answer_status::need_more, 0, 0};
    bool up = false;
    std::string failure;  // the first reason the link gave for failing

    void phase(Pontra::tunnel_phase, const char *) override {}
    void http_status(int32_t) override {}
    void retry(uint32_t) override {}
    void upgrade_answered(const Pontra::ws_answer &seen) override
    {
        answered = true;
        answer = seen;
    }
    void websocket_up() override { up = true; }
    void websocket_failure(const char *why) override
    {
        if (failure.empty())
            failure = why;
    }
    void websocket_down(bool) override {}
};

enum class ws_probe_end {
    done,      // the step ended as the link wanted: see seen()
    io_error,  // the socket failed or the deadline passed (error())
    ended,     // the server closed the connection
};

class ws_probe : Pontra::link_io, Pontra::endpoint_again {
public:
    // settings: the run's, with the token the diagnosis holds; endpoint: the
    // host and path provisioning gave. Both outlive the probe.
    ws_probe(probe_socket &conn, const Pontra::client_settings &settings, const char *token,
             Pontra::ws_endpoint endpoint);
    ~ws_probe();
    ws_probe(const ws_probe &) = delete;
    ws_probe &operator=(const ws_probe &) = delete;

    // Sends the upgrade request and reads until the answer's head is
    // complete, or the link gives up, by deadline.
    ws_probe_end upgrade(probe_clock::time_point deadline);
    // Writes what the link queued once established (the hello) by deadline.
    ws_probe_end send_queued(probe_clock::time_point deadline);

    const ws_probe_seen &seen() const { return seen_; }
    bool established() const { return link_.phase() == Pontra::ws_link_phase::established; }
    const std::string &error() const { return error_; }
    // The cloud's bytes behind the answer's head, not given to the link.
    std::vector<uint8_t> &rest() { return rest_; }

private:
    // link_io over the probe's plaintext stream: every write blocks until
    // done or the step's deadline; reads come through received() only.
    bool connect(Pontra::connect_attempt &, const char *, int) override { return true; }
    long send_some(const uint8_t *data, size_t len) override;
    long recv(uint8_t *, size_t) override;
    void want_writable() override { writable_due_ = true; }
    void timeout(enum pending_timeout, int) override {}
    void kill() override {}
    Pontra::socket_drain drain() override { return {}; }
    void set_unsent_limit(uint32_t) override {}
    void arm(Pontra::client_timer &, lws_usec_t) override {}
    bool arm_retry(Pontra::client_timer &, const lws_retry_bo_t &, uint16_t *) override { return false; }
    bool carries_plaintext() const override { return true; }
    // endpoint_again: the diagnosis asks for nothing again.
    Pontra::attempt_next ask_again() override { return {Pontra::next_kind::none, 0}; }

    // Runs the link's writable turns while it asks for them: 0 or -1.
    int write_turns();
    // The link's connection is over: its close event, once.
    void end_connection();

    probe_socket &probe_;
    // The run's settings with the diagnosis's token, the proxy's part done.
    std::unique_ptr<Pontra::client_settings> settings_;
    Pontra::cipher_lists ciphers_;  // unused: the link makes no TLS of its own
    Pontra::run_outcome outcome_;
    Pontra::connect_step proxy_connect_;
    ws_probe_seen seen_;
    // Never given a request of the cloud: nothing is carried.
    Pontra::no_local_io no_locals_;
    Pontra::local_connections locals_;
    Pontra::ws_link link_;
    probe_clock::time_point deadline_{};
    bool writable_due_ = false;
    bool write_failed_ = false;
    bool open_ = false;
    std::string error_;
    // The process log's level while the probe holds it back, else -1.
    int held_level_ = -1;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> rest_;
};
