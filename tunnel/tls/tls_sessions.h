// TLS sessions kept from one connection to the next, so that reconnecting
// resumes rather than repeating the full handshake: no certificate chain to
// check on the camera's CPU, no signature for the cloud to make, which
// matters most when the relay restarts and every camera comes back at once.
//
// What is offered: the session (a TLS 1.3 ticket, or a TLS 1.2 session) from
// the last handshake with the same host name, port and certificate-check
// flags, and only one whose handshake checked the server's certificate. The
// key exchange stays fresh: the client offers PSK with (EC)DHE only, and
// never sends early data. A server that refuses the session makes it a full
// handshake, as without a store.
//
// Sessions live in memory only, in one store for the process (a run's TLS
// context is made and freed per run; the store outlives them), and are never
// written anywhere or logged. The store takes a lock on every call: in the
// agent every caller is the service thread, the lock only makes that
// assumption cost nothing when it stops holding.
//
// Both kinds of TLS connection share it through their context: the
// WebSocket's own stream (tls_stream.h) and the event-loop library's HTTPS
// client for provisioning. A session is offered as the handshake starts
// (before the ClientHello is built) and kept when the library hands one
// over, each from the context's callbacks; see tls_sessions_attach().
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Pontra {

// What a session is kept under. flags are the connection's LCCSCF_* flags;
// only those that change how the server's certificate is checked take part.
struct tls_session_key {
    std::string host;
    int port = 0;
    int flags = 0;
};

class tls_session_store {
public:
    // The most hosts kept; the agent talks to three. Beyond it the entry
    // kept longest goes.
    static constexpr size_t max_hosts = 8;

    tls_session_store() = default;
    ~tls_session_store() { clear(); }
    tls_session_store(const tls_session_store &) = delete;
    tls_session_store &operator=(const tls_session_store &) = delete;

    // Keeps a copy of session for key, in place of any kept before. The
    // caller keeps its own reference. A session that cannot be resumed, or
    // whose host name is not the key's, is not kept. Returns whether it was.
    bool keep(const tls_session_key &key, SSL_SESSION *session);
    // The session kept for key, removed from the store: each is offered once
    // (a ticket is meant for one use; the handshake that uses it brings the
    // next). The caller owns the reference; null when none is kept.
    SSL_SESSION *take(const tls_session_key &key);
    // Forgets every session.
    void clear();
    size_t size() const;

private:
    struct entry {
        tls_session_key key;
        SSL_SESSION *session;
    };

    mutable std::mutex lock_;
    std::vector<entry> entries_;  // oldest first
};

// The process's store.
tls_session_store &tls_sessions();

// Makes the client connections of ctx offer and keep sessions in store, under
// their server name (SNI), port and flags: every connection of a context
// goes to port with the same flags (the run's settings). Connections without
// a server name (an address literal) neither offer nor keep one. Each
// handshake's end is counted as resumed or full (network_tally) and said at
// debug level with the host. ctx must have no info callback of its own, and
// its connections none either. Returns 0, or -1 when ctx cannot take it.
int tls_sessions_attach(SSL_CTX *ctx, tls_session_store &store, int port, int flags);

}  // namespace Pontra
