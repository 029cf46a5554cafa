// TLS on the tunnel WebSocket, driven by us: OpenSSL takes its ciphertext
// straight from the stream's input buffer, which the event loop's reads
// fill, and appends its records to the stream's output buffer, each through
// a small BIO of ours; no memory BIO stands in between.
#include "tunnel/tls/tls_stream.h"
#include "tunnel/tls/tls_failure.h"

#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace Pontra {

long send_to_socket(int fd, const uint8_t *data, size_t len)
{
    for (;;) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

namespace {

// Output grows to this before it is trimmed; beyond it the glue stops
// producing until the socket has taken some.
constexpr size_t out_compact_at = 64 * 1024;
// The input buffer's usual size; it grows only when flow control holds more.
constexpr size_t in_capacity = 128 * 1024;

BIO_METHOD *out_method = nullptr;
BIO_METHOD *in_method = nullptr;
std::once_flag method_once;

int stream_index = -1;
std::once_flag stream_index_once;

long out_ctrl(BIO *, int cmd, long, void *)
{
    // OpenSSL flushes its write BIO after each flight; ours is a buffer.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int out_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

bool is_ip_literal(const char *host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// The certificate checks loosened by the connection's flags, exactly those
// that the library's own client connections allow.
int verify_callback(int preverify_ok, X509_STORE_CTX *store)
{
    if (preverify_ok)
        return 1;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int flags =
        ssl ? static_cast<int>(reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, stream_index))) : 0;
    const int err = X509_STORE_CTX_get_error(store);
    bool allowed = false;
    switch (err) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        allowed = flags & LCCSCF_ALLOW_SELFSIGNED;
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        allowed = flags & LCCSCF_ALLOW_INSECURE;
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        allowed = flags & LCCSCF_ALLOW_EXPIRED;
        break;
    default:
        break;
    }
    if (!allowed)
        return 0;
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

}  // namespace

int tls_in_read(BIO *bio, char *data, int len)
{
    auto *stream = static_cast<tls_stream *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t have = stream->in_end_ - stream->in_start_;
    if (!have) {
        BIO_set_retry_read(bio);
        return -1;
    }
    size_t n = have < static_cast<size_t>(len) ? have : static_cast<size_t>(len);
    memcpy(data, stream->in_.data() + stream->in_start_, n);
    stream->in_start_ += n;
    if (stream->in_start_ == stream->in_end_)
        stream->in_start_ = stream->in_end_ = 0;
    return static_cast<int>(n);
}

int tls_out_write(BIO *bio, const char *data, int len)
{
    auto *stream = static_cast<tls_stream *>(BIO_get_data(bio));
    if (len <= 0)
        return 0;
    // Same element type on both sides, so the insert is one memmove. No
    // exception may leave this callback through OpenSSL's frames: a buffer
    // that cannot grow fails the write, and with it the connection.
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    try {
        stream->out_.insert(stream->out_.end(), bytes, bytes + len);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return len;
}

SSL_CTX *tls_client_context(const cipher_lists &ciphers)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The system's store only; nothing relative to the working directory.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (apply_cipher_lists(ctx, ciphers)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A failed handshake's alert, for the attempt's failure line.
    tls_failure_watch(ctx);
    return ctx;
}

int tls_stream::begin(SSL_CTX *ctx, const char *host, int flags)
{
    end();
    error_[0] = '\0';
    out_.reserve(out_compact_at);
    if (!ctx)
        return 0;

    std::call_once(method_once, [] {
        out_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel output");
        if (out_method) {
            BIO_meth_set_write(out_method, tls_out_write);
            BIO_meth_set_ctrl(out_method, out_ctrl);
            BIO_meth_set_create(out_method, out_create);
        }
        in_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel input");
        if (in_method) {
            BIO_meth_set_read(in_method, tls_in_read);
            BIO_meth_set_ctrl(in_method, out_ctrl);
            BIO_meth_set_create(in_method, out_create);
        }
    });
    std::call_once(stream_index_once,
                   [] { stream_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    if (!out_method || !in_method || stream_index < 0) {
        snprintf(error_, sizeof(error_), "TLS setup failed");
        return -1;
    }

    ssl_ = SSL_new(ctx);
    BIO *in = BIO_new(in_method);
    BIO *out = BIO_new(out_method);
    if (!ssl_ || !in || !out) {
        BIO_free(in);
        BIO_free(out);
        take_ssl_errors("TLS setup");
        end();
        return -1;
    }
    BIO_set_data(in, this);
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);
    SSL_set_ex_data(ssl_, stream_index, reinterpret_cast<void *>(static_cast<intptr_t>(flags)));

    if (!(flags & LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK)) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host) && !X509_VERIFY_PARAM_set1_host(param, host, 0)) {
            take_ssl_errors("TLS host name");
            end();
            return -1;
        }
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, verify_callback);
    // Server name indication carries names, never address literals.
    if (!is_ip_literal(host))
        SSL_set_tlsext_host_name(ssl_, host);
    SSL_set_connect_state(ssl_);
    return 0;
}

void tls_stream::end()
{
    if (ssl_)
        SSL_free(ssl_);  // frees both BIOs it was given
    ssl_ = nullptr;
    done_ = false;
    out_.clear();
    out_sent_ = 0;
    in_start_ = in_end_ = 0;
}

void tls_stream::take_ssl_errors(const char *what)
{
    unsigned long e = ERR_get_error();
    if (ssl_ && SSL_get_verify_result(ssl_) != X509_V_OK)
        snprintf(error_, sizeof(error_), "%s: certificate verification failed: %s", what,
                 X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    else if (e && ERR_reason_error_string(e))
        snprintf(error_, sizeof(error_), "%s: %s", what, ERR_reason_error_string(e));
    else if (e)  // a library whose texts are not loaded: `openssl errstr` tells
        snprintf(error_, sizeof(error_), "%s: error:%08lX", what, e);
    else
        snprintf(error_, sizeof(error_), "%s failed", what);
    ERR_clear_error();
}

int tls_stream::handshake()
{
    if (!ssl_ || done_)
        return 1;
    int n = SSL_do_handshake(ssl_);
    if (n == 1) {
        done_ = true;
        return 1;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return 0;
    take_ssl_errors("TLS handshake");
    return -1;
}

uint8_t *tls_stream::space(size_t want, size_t *room)
{
    try {
        if (in_.size() < in_capacity)
            in_.resize(in_capacity);
        if (in_.size() - in_end_ < want && in_start_) {
            memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
            in_end_ -= in_start_;
            in_start_ = 0;
        }
        if (in_.size() - in_end_ < want)
            in_.resize(in_end_ + want);
    } catch (const std::bad_alloc &) {
        *room = 0;
        return nullptr;
    }
    *room = in_.size() - in_end_;
    return in_.data() + in_end_;
}

int tls_stream::feed(const uint8_t *data, size_t len)
{
    if (!len)
        return 0;
    size_t room = 0;
    uint8_t *at = space(len, &room);
    if (!at)
        return -1;
    memcpy(at, data, len);
    commit(len);
    return 0;
}

long tls_stream::read(uint8_t *buf, size_t cap)
{
    if (!cap)
        return 0;
    if (!ssl_) {
        size_t n = in_end_ - in_start_;
        if (!n)
            return 0;
        if (n > cap)
            n = cap;
        memcpy(buf, in_.data() + in_start_, n);
        in_start_ += n;
        if (in_start_ == in_end_)
            in_start_ = in_end_ = 0;
        return static_cast<long>(n);
    }
    size_t got = 0;
    int n = SSL_read_ex(ssl_, buf, cap, &got);
    if (n == 1)
        return static_cast<long>(got);
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return 0;
    if (err == SSL_ERROR_ZERO_RETURN)
        snprintf(error_, sizeof(error_), "TLS closed by the peer");
    else
        take_ssl_errors("TLS read");
    return -1;
}

int tls_stream::write(const uint8_t *buf, size_t len)
{
    if (!len)
        return 0;
    if (!ssl_) {
        try {
            out_.insert(out_.end(), buf, buf + len);
        } catch (const std::bad_alloc &) {
            snprintf(error_, sizeof(error_), "no memory for bytes to send");
            return -1;
        }
        return 0;
    }
    size_t done = 0;
    // The output BIO never refuses, so a write goes through whole.
    if (SSL_write_ex(ssl_, buf, len, &done) != 1 || done != len) {
        take_ssl_errors("TLS write");
        return -1;
    }
    return 0;
}

int tls_stream::flush(stream_sink &sink)
{
    while (out_sent_ < out_.size()) {
        long n = sink.send_some(out_.data() + out_sent_, out_.size() - out_sent_);
        if (n < 0) {
            snprintf(error_, sizeof(error_), "send: %s", strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        out_sent_ += static_cast<size_t>(n);
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
        return 0;
    }
    // Keep the rest at the front, so the buffer does not creep.
    if (out_sent_ >= out_compact_at / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(out_sent_));
        out_sent_ = 0;
    }
    return 1;
}

}  // namespace Pontra
