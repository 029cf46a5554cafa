// Connecting to a cloud host without stalling the event loop: the name is
// resolved and its addresses raced (address_race.h) on a thread of its
// own, and the loop is woken (lws_cancel_service, heard by every protocol
// as LWS_CALLBACK_EVENT_WAIT_CANCELLED) to take the connected socket or
// the failure. A name that no longer resolves is reached at the address
// that last worked for it (last_good.h), said at warning level and counted.
//
// Owner: the part that connects (the WebSocket link's loop side, each
// provisioning request, each relay), one dialer each, on the loop's
// thread. A dial is over once taken or cancelled; a thread still inside
// the resolver then finds its result discarded (its socket closed) and
// wakes nobody.
#pragma once

#include <libwebsockets.h>
#include <netinet/in.h>

#include <memory>

namespace Pontra {

// How long the data a socket sent may go unacknowledged before the kernel
// gives the connection up (TCP_USER_TIMEOUT). Under the WebSocket's idle
// policy a quiet link is pinged after 30 s and hung up on after 60 s: with
// 25 s, a ping (or any frame) the cloud never acknowledges ends the
// connection by 55 s, before the hang-up, and a stalled send can never
// hold a connection past it; 25 s still rides out a long run of lost
// packets on a poor uplink (some seven retransmissions).
constexpr unsigned cloud_user_timeout_ms = 25000;
// How long the race may take once the addresses are known.
constexpr int dial_connect_timeout_ms = 20000;

// Sets the socket options every connection toward the cloud has; a socket
// that is not TCP (the relay's local socket) is left alone.
void set_cloud_socket_options(int fd);

struct dial_result {
    int fd = -1;                          // the connected socket, or -1
    char address[INET6_ADDRSTRLEN] = "";  // its peer, numeric
    bool kept = false;                    // reached at the kept address
    bool unresolved = false;              // failed at the name, not at a connect
    char why[128] = "";                   // why it failed, in the resolver's or kernel's words
};

struct dial_job;

class dialer {
public:
    dialer() = default;
    ~dialer() { cancel(); }
    dialer(const dialer &) = delete;
    dialer &operator=(const dialer &) = delete;

    // Starts resolving and racing host:port (host is copied), waking
    // context's loop when it is over; an earlier dial is cancelled. False
    // when no thread could be started (logged).
    bool start(struct lws_context *context, const char *host, int port);
    // At the loop's wake-up: true, once, when the dial is over, with the
    // socket (now the caller's) or the failure in out. A use of the kept
    // address is logged here; a failure is the caller's to report, with
    // what its attempt does next.
    bool take(dial_result *out);
    // Whether a dial is under way (started, neither taken nor cancelled).
    bool pending() const { return job_ != nullptr; }
    // The dial is given up: its thread's result will be discarded.
    void cancel();

private:
    std::shared_ptr<dial_job> job_;
};

// context's loop is being destroyed: its dials are cancelled (their
// sockets closed) and no dial's thread wakes it after this returns (called
// before lws_context_destroy).
void dial_loop_ended(struct lws_context *context);

}  // namespace Pontra
