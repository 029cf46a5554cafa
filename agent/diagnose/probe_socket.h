// One blocking connection of --diagnose: name resolution, a TCP connection,
// TLS, and reads and writes that never wait past a deadline. No event loop:
// the diagnosis runs one step at a time and says how long each took.
//
// What is a run's here and what is not: TLS is the tunnel's own tls_stream
// on a context the diagnosis makes with the run's tls_client_context, under
// the run's LCCSCF_* flags, so the trust store, the certificate checks, the
// host-name check and SNI are those a run applies. Name resolution and the
// TCP connect are the probe's own: one blocking getaddrinfo, the addresses
// tried in turn, where a run races IPv6 and IPv4 off its event loop
// (tunnel/outbound/dialer.h) and sets TCP_USER_TIMEOUT. The WebSocket on top of a
// probe is the run's link (ws_driver.h).
//
// Owner: the diagnosis, one probe_socket per connection; the destructor
// closes it. ("Link" in this program is the run's WebSocket link alone.)
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/tls/tls_stream.h"

using probe_clock = std::chrono::steady_clock;

// Milliseconds from start until now.
double ms_since(probe_clock::time_point start);

struct probe_address {
    sockaddr_storage address;
    socklen_t length;
    std::string text;  // "127.0.0.1", "::1"
};

struct resolution {
    int error = 0;  // 0, or the resolver's EAI_* code
    bool timed_out = false;
    std::string error_text;  // in words, when it failed
    std::vector<probe_address> addresses;
};

// Resolves host for TCP on port, waiting at most timeout_ms. The resolver
// may go on working after a timeout on a thread of its own; its answer is
// then dropped.
resolution resolve_host(const char *host, int port, int timeout_ms);

enum class connect_result { open, refused, timed_out, failed };

class probe_socket {
public:
    probe_socket() = default;
    ~probe_socket() { close(); }
    probe_socket(const probe_socket &) = delete;
    probe_socket &operator=(const probe_socket &) = delete;

    // Connects to the addresses in turn until one takes the connection,
    // all of them within timeout_ms. *which receives the address connected
    // to (or the last one tried), *error the reason in words.
    connect_result connect_tcp(const std::vector<probe_address> &addresses, int timeout_ms,
                               std::string *which, std::string *error);

    // Begins the byte stream: with ctx, TLS to host under the connection's
    // LCCSCF_* flags (the checks tls_stream makes for a run too); without,
    // the bare bytes. Any bytes read before are dropped. Returns 0, or -1
    // with *error.
    int begin_stream(SSL_CTX *ctx, const char *host, int flags, std::string *error);

    // Runs the TLS handshake within timeout_ms. Returns 0, or -1 with *error
    // (the certificate's verification result is then in verify_result()).
    int handshake(int timeout_ms, std::string *error);

    // Writes all len bytes within the deadline. Returns 0 or -1 with *error.
    int write_all(const uint8_t *data, size_t len, probe_clock::time_point deadline, std::string *error);

    // Reads what plaintext comes, appending to in, up to max bytes in all.
    // Returns the count read (> 0), 0 when the peer ended the stream, -1 on
    // an error or once the deadline has passed (*error says which).
    long read_more(std::vector<uint8_t> *in, size_t max, probe_clock::time_point deadline,
                   std::string *error);

    // The TLS session after begin_stream with a context, else null.
    const SSL *session() const { return stream_.session(); }
    long verify_result() const;

    void close();
    // Hands the connected socket to the caller, who closes it; this probe
    // is closed from then on. Any stream begun on it is let go of unsent.
    int release();

private:
    // Waits until the socket is readable (or writable, with for_write)
    // or the deadline passes: 1, 0 at the deadline, -1 on an error.
    int wait(bool for_write, probe_clock::time_point deadline);
    // Moves what the stream has to send to the socket: 0 or -1.
    int flush(probe_clock::time_point deadline, std::string *error);
    // Reads from the socket into the stream: 1, 0 at the end of the stream,
    // -1 on an error or at the deadline.
    int fill(probe_clock::time_point deadline, std::string *error);

    int fd_ = -1;
    bool ended_ = false;
    Pontra::tls_stream stream_;
};

// The certificate the server showed, in words, for the TLS step's line and
// its figures; empty fields when there was none.
struct certificate_facts {
    std::string subject;     // its common name, or the whole subject
    std::string names;       // its DNS and IP subject alternative names
    std::string not_before;  // "2026-12-17 10:00:00 UTC"
    std::string not_after;
    long days_left = 0;  // until not_after, from the system clock
    bool present = false;
};
certificate_facts certificate_facts_of(X509 *cert);

// Keeps the server certificate of each handshake on a context, even one that
// the checks refuse (the TLS library keeps none then), with what the checks
// said of it, the suite agreed and when, for the TLS step's line; whoever
// drives the handshake (the tunnel's tls_stream, or the library's HTTPS
// client of a provisioning request) uses the context as it is. The checks
// themselves are left exactly as they are. Outlives the context's
// connections; one connection at a time.
class certificate_keeper {
public:
    certificate_keeper() = default;
    ~certificate_keeper() { forget(); }
    certificate_keeper(const certificate_keeper &) = delete;
    certificate_keeper &operator=(const certificate_keeper &) = delete;

    void attach(SSL_CTX *ctx);
    void forget();
    X509 *certificate() const { return leaf_; }
    // Of the latest check: its result (X509_V_OK when it passed), the
    // suite by then agreed, and when it ended.
    long verify_result() const { return verify_; }
    const std::string &suite() const { return suite_; }
    probe_clock::time_point checked_at() const { return checked_at_; }

private:
    static int keep_and_verify(X509_STORE_CTX *store, void *keeper);
    X509 *leaf_ = nullptr;
    long verify_ = 0;
    std::string suite_;
    probe_clock::time_point checked_at_{};
};
