// The tunnel WebSocket's byte stream: TLS driven by us over a plain
// connection that the event loop carries, or the bare bytes when the
// connection is not encrypted.
//
// Ciphertext read from the socket is handed in with feed(); what TLS has to
// send collects in an output buffer of ours that flush() hands to the socket
// (a stream_sink: one non-blocking send per call), keeping whatever the
// socket does not take for the next writable event. Nothing is ever left inside the event-loop library, so
// reading the connection never waits for a pending write. Both buffers are
// ours and are read and written in place: no memory BIO copies in between.
//
// Owner: the WebSocket link (ws_link.h), one stream per connection, begun
// when the TCP connection is up and ended when it closes.
#pragma once

#include <openssl/ssl.h>

#include "tunnel/core/byte_buffer.h"
#include "tunnel/tls/cipher_order.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Pontra {

// The client context for the tunnel WebSocket: the default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR apply), TLS 1.2 at least, the ciphers in
// the order the lists give. Null on failure.
SSL_CTX *tls_client_context(const cipher_lists &ciphers);

// Where flush() sends what waits: the connection's socket.
class stream_sink {
public:
    virtual ~stream_sink() = default;
    // One non-blocking send of up to len bytes: the count taken (more than
    // 0), 0 when the socket has no room, -1 on an error with errno set.
    virtual long send_some(const uint8_t *data, size_t len) = 0;
};

// One non-blocking send on a socket, as stream_sink::send_some says.
long send_to_socket(int fd, const uint8_t *data, size_t len);

// A socket of one's own as the sink.
class socket_sink : public stream_sink {
public:
    explicit socket_sink(int fd) : fd_(fd) {}
    long send_some(const uint8_t *data, size_t len) override { return send_to_socket(fd_, data, len); }

private:
    int fd_;
};

class tls_stream {
public:
    tls_stream() = default;
    ~tls_stream() { end(); }
    tls_stream(const tls_stream &) = delete;
    tls_stream &operator=(const tls_stream &) = delete;

    // Begins a stream to host. With ctx null the bytes pass as they are.
    // flags are the connection's LCCSCF_* flags: peer verification, the host
    // name check and SNI are on unless a flag loosens them, as for the
    // library's own connections. Returns 0, or -1 when TLS cannot be set up.
    int begin(SSL_CTX *ctx, const char *host, int flags);
    // Drops the stream and anything it holds, unsent.
    void end();

    // Steps the TLS handshake: 1 when it is complete, 0 while it waits for
    // the peer, -1 when it failed (the reason is in last_error()).
    int handshake();

    // Ciphertext (or bare bytes) read from the socket: copied in by feed(),
    // or read straight into the stream's own input buffer: space() gives
    // room for at least want bytes (null when none can be had), commit()
    // takes the n bytes written there.
    int feed(const uint8_t *data, size_t len);
    uint8_t *space(size_t want, size_t *room);
    void commit(size_t n) { in_end_ += n; }

    // Plaintext received: up to cap bytes into buf. Returns the count, 0 when
    // nothing more can be had until more is fed, -1 when the stream failed or
    // the peer closed it.
    long read(uint8_t *buf, size_t cap);

    // Encrypts len bytes into the output buffer. Returns 0 or -1.
    int write(const uint8_t *buf, size_t len);

    // Bytes waiting to go to the socket.
    size_t pending() const { return out_.size() - out_sent_; }

    // Sends what waits to sink. Returns 0 when all of it went, 1 when the
    // socket is full (ask for a writable event), -1 on an error.
    int flush(stream_sink &sink);

    const char *last_error() const { return error_; }
    // The TLS session, null without TLS; for the log.
    const SSL *session() const { return ssl_; }

private:
    void take_ssl_errors(const char *what);

    SSL *ssl_ = nullptr;
    bool done_ = false;
    // What came from the socket and has not been read yet, [in_start_,
    // in_end_): TLS reads its records from here through a small BIO of ours,
    // and without TLS read() takes the bare bytes.
    byte_buffer in_;
    size_t in_start_ = 0;
    size_t in_end_ = 0;
    // What goes to the socket, from out_sent_ on.
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
    char error_[160] = "";

    friend int tls_out_write(BIO *bio, const char *data, int len);
    friend int tls_in_read(BIO *bio, char *data, int len);
};

}  // namespace Pontra
