// The TLS session store and its hooks on a client context.
#include "tunnel/tls/tls_sessions.h"

#include <libwebsockets.h>
#include <openssl/x509.h>
#include <strings.h>

#include <mutex>
#include <new>

#include "logging/logger.h"
#include "tunnel/core/network_tally.h"

namespace Pontra {

namespace {

// The connection flags that decide how the server's certificate is checked:
// a session made under one set is never offered under another.
constexpr int verify_flags = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED |
                             LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK | LCCSCF_ALLOW_EXPIRED |
                             LCCSCF_ALLOW_INSECURE;

bool same_key(const tls_session_key &a, const tls_session_key &b)
{
    return a.port == b.port && (a.flags & verify_flags) == (b.flags & verify_flags) &&
           strcasecmp(a.host.c_str(), b.host.c_str()) == 0;
}

// What a context's connections are keyed by, hung on the context and freed
// with it.
struct attachment {
    tls_session_store *store;
    int port;
    int flags;
};

int ctx_index = -1;
std::once_flag ctx_index_once;

void free_attachment(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<attachment *>(ptr);
}

const attachment *attachment_of(const SSL *ssl)
{
    if (ctx_index < 0)
        return nullptr;
    return static_cast<const attachment *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_index));
}

// The key of a connection: its server name as sent. Null host when it sends
// none.
bool key_of(const SSL *ssl, tls_session_key *key, const attachment **found)
{
    const attachment *at = attachment_of(ssl);
    const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!at || !host || !*host)
        return false;
    key->host = host;
    key->port = at->port;
    key->flags = at->flags;
    *found = at;
    return true;
}

// Only a handshake that checked the server's certificate and found it good
// makes a session worth offering again: a resumed handshake checks nothing.
bool verified(const SSL *ssl)
{
    return (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && SSL_get_verify_result(ssl) == X509_V_OK;
}

void keep_from(const SSL *ssl, SSL_SESSION *session)
{
    tls_session_key key;
    const attachment *at = nullptr;
    if (!verified(ssl) || !key_of(ssl, &key, &at))
        return;
    try {
        at->store->keep(key, session);
    } catch (const std::bad_alloc &) {
        // Without the copy the next handshake is a full one, nothing worse.
    }
}

// The library hands over each session as it is made: at a TLS 1.2
// handshake's end, or as each TLS 1.3 ticket arrives after it. A copy is
// kept; the connection keeps its own (0: the reference was not taken).
int on_new_session(SSL *ssl, SSL_SESSION *session)
{
    keep_from(ssl, session);
    return 0;
}

void offer(SSL *ssl)
{
    tls_session_key key;
    const attachment *at = nullptr;
    if (SSL_get_session(ssl) || !key_of(ssl, &key, &at))
        return;
    SSL_SESSION *session = nullptr;
    try {
        session = at->store->take(key);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (!session)
        return;
    const char *made_for = SSL_SESSION_get0_hostname(session);
    if (made_for && strcasecmp(made_for, key.host.c_str()) == 0)
        SSL_set_session(ssl, session);  // takes a reference of its own
    SSL_SESSION_free(session);
}

void handshake_done(const SSL *ssl)
{
    const bool resumed = SSL_session_reused(ssl);
    network_tally::count(resumed ? network_tally::tls_resumed : network_tally::tls_full);
    const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    logger->debug("TLS handshake with {}: {}", host ? host : "an address", resumed ? "resumed" : "full");
    // A resumed TLS 1.2 session brings no new one: the session used goes
    // back for the next connection. TLS 1.3 brings new tickets instead.
    if (resumed && SSL_version(ssl) < TLS1_3_VERSION)
        keep_from(ssl, SSL_get_session(ssl));
}

// The context's info callback. The handshake's start comes before the
// ClientHello is built, the one moment a session can still be set; the
// library passes the connection as const, but it is the connection being
// set up.
void on_tls_info(const SSL *ssl, int where, int)
{
    if (where & SSL_CB_HANDSHAKE_START)
        offer(const_cast<SSL *>(ssl));
    if (where & SSL_CB_HANDSHAKE_DONE)
        handshake_done(ssl);
}

}  // namespace

bool tls_session_store::keep(const tls_session_key &key, SSL_SESSION *session)
{
    if (!session || !SSL_SESSION_is_resumable(session) || key.host.empty())
        return false;
    // The name the session was made with must be the key's: a session never
    // crosses hosts.
    const char *made_for = SSL_SESSION_get0_hostname(session);
    if (made_for && strcasecmp(made_for, key.host.c_str()) != 0)
        return false;
    // A copy of our own: the connection's session changes as it goes on,
    // and a connection dropped without a close marks its session spent. The
    // client's library records no name in it; the copy carries the key's,
    // which offer() checks again against the connection it goes to.
    SSL_SESSION *copy = SSL_SESSION_dup(session);
    if (!copy)
        return false;
    if (!made_for && SSL_SESSION_set1_hostname(copy, key.host.c_str()) != 1) {
        SSL_SESSION_free(copy);
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (entry &e : entries_) {
        if (same_key(e.key, key)) {
            SSL_SESSION_free(e.session);
            e.session = copy;
            return true;
        }
    }
    if (entries_.size() >= max_hosts) {
        SSL_SESSION_free(entries_.front().session);
        entries_.erase(entries_.begin());
    }
    try {
        entries_.push_back({key, copy});
    } catch (const std::bad_alloc &) {
        SSL_SESSION_free(copy);
        throw;
    }
    return true;
}

SSL_SESSION *tls_session_store::take(const tls_session_key &key)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_key(it->key, key)) {
            SSL_SESSION *session = it->session;
            entries_.erase(it);
            return session;
        }
    }
    return nullptr;
}

void tls_session_store::clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    for (entry &e : entries_)
        SSL_SESSION_free(e.session);
    entries_.clear();
}

size_t tls_session_store::size() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

tls_session_store &tls_sessions()
{
    // Never destroyed: a run's last connection may still hand over a
    // session while the process ends.
    static auto *store = new tls_session_store;
    return *store;
}

int tls_sessions_attach(SSL_CTX *ctx, tls_session_store &store, int port, int flags)
{
    std::call_once(ctx_index_once, [] {
        ctx_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_attachment);
    });
    if (!ctx || ctx_index < 0)
        return -1;
    auto *at = new (std::nothrow) attachment{&store, port, flags};
    if (!at || SSL_CTX_set_ex_data(ctx, ctx_index, at) != 1) {
        delete at;
        return -1;
    }
    // Sessions are handed to us and kept nowhere else: the context's own
    // cache would key them by nothing a client can use.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    SSL_CTX_set_info_callback(ctx, on_tls_info);
    // A resumed handshake still agrees a fresh key: PSK with (EC)DHE only.
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
    return 0;
}

}  // namespace Pontra
