// The TLS session store: what it keeps and under which key, and real
// handshakes (the WebSocket's own TLS stream against an OpenSSL server over
// memory, with a certificate of a CA made here) that resume what an earlier
// one left, for TLS 1.2 and 1.3, and never across hosts.
#include <gtest/gtest.h>

#include <libwebsockets.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "tls_test_pki.h"
#include "tunnel/health/agent_state.h"
#include "tunnel/tls/tls_sessions.h"
#include "tunnel/tls/tls_stream.h"

using namespace Pontra;
using namespace tls_test;

namespace {

constexpr int strict = LCCSCF_USE_SSL;
const char *const host_names[] = {"a.cloud.test", "b.cloud.test", "localhost"};

// --- A CA and a server certificate for the host names --------------------

struct test_pki {
    EVP_PKEY *ca_key = new_key();
    X509 *ca = new_cert("session test CA", ca_key, nullptr, ca_key, nullptr);
    EVP_PKEY *key = new_key();
    X509 *cert = new_cert("cloud", key, ca, ca_key, "DNS:a.cloud.test,DNS:b.cloud.test,DNS:localhost");
    ~test_pki()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
};

const test_pki &pki()
{
    static test_pki made;
    return made;
}

// --- Both ends ----------------------------------------------------------

// A server that issues tickets (TLS 1.3) or keeps sessions (TLS 1.2) as
// OpenSSL does by default; the same context across connections, as a
// server that can resume must keep.
SSL_CTX *server_context(int max_version)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, pki().cert);
    SSL_CTX_use_PrivateKey(ctx, pki().key);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

// The agent's own client context, trusting the CA made here, its sessions
// in store.
SSL_CTX *client_context(tls_session_store &store, int port, int flags)
{
    SSL_CTX *ctx = tls_client_context(cipher_lists{});
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki().ca);
    EXPECT_EQ(tls_sessions_attach(ctx, store, port, flags), 0);
    return ctx;
}

class bio_sink : public stream_sink {
public:
    explicit bio_sink(BIO *bio) : bio_(bio) {}
    long send_some(const uint8_t *data, size_t len) override
    {
        int n = BIO_write(bio_, data, static_cast<int>(len));
        return n > 0 ? n : 0;
    }

private:
    BIO *bio_;
};

struct handshake_result {
    bool done = false;
    bool client_resumed = false;
    bool server_resumed = false;
};

// One connection: the TLS stream to host against a server of server_ctx,
// driven until the handshake is over and a first record from the server
// (behind which TLS 1.3 tickets come) is read.
handshake_result connect_once(SSL_CTX *client_ctx, SSL_CTX *server_ctx, const char *host, int flags,
                              bool may_fail = false)
{
    handshake_result result;
    SSL *server = SSL_new(server_ctx);
    BIO *inner = nullptr, *net = nullptr;
    BIO_new_bio_pair(&inner, 0, &net, 0);
    SSL_set_bio(server, inner, inner);
    SSL_set_accept_state(server);
    tls_stream client;
    bio_sink sink(net);
    EXPECT_EQ(client.begin(client_ctx, host, flags), 0);

    bool client_done = false, server_done = false, greeted = false, read = false;
    for (int round = 0; round < 100 && !read; ++round) {
        if (!client_done) {
            int step = client.handshake();
            if (step < 0) {
                if (!may_fail)
                    ADD_FAILURE() << host << ": " << client.last_error();
                break;
            }
            client_done = step == 1;
        }
        client.flush(sink);
        if (!server_done)
            server_done = SSL_do_handshake(server) == 1;
        if (server_done && !greeted)
            greeted = SSL_write(server, "hello", 5) == 5;
        uint8_t buf[16384];
        for (int n; (n = BIO_read(net, buf, sizeof(buf))) > 0;)
            client.feed(buf, static_cast<size_t>(n));
        if (client_done) {
            uint8_t got[8];
            read = client.read(got, sizeof(got)) == 5;
        }
    }
    result.done = read;
    result.client_resumed = client.session() && SSL_session_reused(client.session());
    result.server_resumed = SSL_session_reused(server);
    client.end();
    SSL_free(server);
    BIO_free(net);
    return result;
}

struct version_case {
    const char *name;
    int max_version;
};
const version_case versions[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};

// --- Real handshakes ----------------------------------------------------

TEST(TlsSessions, TheNextHandshakeToTheSameHostResumes)
{
    for (const version_case &v : versions) {
        tls_session_store store;
        SSL_CTX *server_ctx = server_context(v.max_version);
        SSL_CTX *client_ctx = client_context(store, 443, strict);
        const network_counts before = network_tally::read();

        handshake_result first = connect_once(client_ctx, server_ctx, "a.cloud.test", strict);
        EXPECT_TRUE(first.done) << v.name;
        EXPECT_FALSE(first.client_resumed || first.server_resumed) << v.name;
        EXPECT_EQ(store.size(), 1u) << v.name;
        // Twice more: each resumption leaves what the next one needs.
        for (int again = 0; again < 2; ++again) {
            handshake_result next = connect_once(client_ctx, server_ctx, "a.cloud.test", strict);
            EXPECT_TRUE(next.done && next.client_resumed && next.server_resumed) << v.name << " #" << again;
        }
        const network_counts after = network_tally::read();
        EXPECT_EQ(after.tls_full - before.tls_full, 1u) << v.name;
        EXPECT_EQ(after.tls_resumed - before.tls_resumed, 2u) << v.name;
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
    }
}

TEST(TlsSessions, SessionsOutliveTheContextThatMadeThem)
{
    // A run's context is freed at the run's end; the next run's resumes.
    for (const version_case &v : versions) {
        tls_session_store store;
        SSL_CTX *server_ctx = server_context(v.max_version);
        SSL_CTX *run1 = client_context(store, 443, strict);
        EXPECT_TRUE(connect_once(run1, server_ctx, "a.cloud.test", strict).done);
        SSL_CTX_free(run1);
        SSL_CTX *run2 = client_context(store, 443, strict);
        handshake_result next = connect_once(run2, server_ctx, "a.cloud.test", strict);
        EXPECT_TRUE(next.done && next.server_resumed) << v.name;
        SSL_CTX_free(run2);
        SSL_CTX_free(server_ctx);
    }
}

TEST(TlsSessions, NeverOfferedToAnotherHostPortOrChecks)
{
    // (what the second connection differs in, its host, port, flags)
    struct differ_case {
        const char *what;
        const char *host;
        int port;
        int flags;
    };
    const differ_case cases[] = {
        {"host name", "b.cloud.test", 443, strict},
        {"port", "a.cloud.test", 8443, strict},
        {"loosened checks", "a.cloud.test", 443, strict | LCCSCF_ALLOW_SELFSIGNED},
        {"no host name check", "a.cloud.test", 443, strict | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK},
    };
    for (const version_case &v : versions) {
        for (const differ_case &c : cases) {
            tls_session_store store;
            SSL_CTX *server_ctx = server_context(v.max_version);
            SSL_CTX *first_ctx = client_context(store, 443, strict);
            ASSERT_TRUE(connect_once(first_ctx, server_ctx, "a.cloud.test", strict).done);
            SSL_CTX *other_ctx = client_context(store, c.port, c.flags);
            handshake_result other = connect_once(other_ctx, server_ctx, c.host, c.flags);
            EXPECT_TRUE(other.done) << v.name << ", " << c.what;
            EXPECT_FALSE(other.client_resumed || other.server_resumed) << v.name << ", " << c.what;
            // What a.cloud.test:443 left is still there for it.
            handshake_result back = connect_once(first_ctx, server_ctx, "a.cloud.test", strict);
            EXPECT_TRUE(back.done && back.server_resumed) << v.name << ", " << c.what;
            SSL_CTX_free(other_ctx);
            SSL_CTX_free(first_ctx);
            SSL_CTX_free(server_ctx);
        }
    }
}

TEST(TlsSessions, ARefusedSessionCostsOneFullHandshake)
{
    // A server that forgot everything (a restarted relay with new ticket
    // keys) cannot resume: the handshake is a full one, and it leaves a
    // session that the next one resumes.
    for (const version_case &v : versions) {
        tls_session_store store;
        SSL_CTX *client_ctx = client_context(store, 443, strict);
        SSL_CTX *before_restart = server_context(v.max_version);
        ASSERT_TRUE(connect_once(client_ctx, before_restart, "a.cloud.test", strict).done);
        SSL_CTX *after_restart = server_context(v.max_version);
        handshake_result refused = connect_once(client_ctx, after_restart, "a.cloud.test", strict);
        EXPECT_TRUE(refused.done) << v.name;
        EXPECT_FALSE(refused.client_resumed || refused.server_resumed) << v.name;
        handshake_result next = connect_once(client_ctx, after_restart, "a.cloud.test", strict);
        EXPECT_TRUE(next.done && next.server_resumed) << v.name;
        SSL_CTX_free(after_restart);
        SSL_CTX_free(before_restart);
        SSL_CTX_free(client_ctx);
    }
}

TEST(TlsSessions, AFailedHandshakeLeavesNothingToOffer)
{
    // A certificate that does not name the host fails the check: nothing is
    // kept, and what was taken for the attempt is not put back.
    tls_session_store store;
    SSL_CTX *server_ctx = server_context(TLS1_3_VERSION);
    SSL_CTX *client_ctx = client_context(store, 443, strict);
    SSL_SESSION *good = nullptr;
    ASSERT_TRUE(connect_once(client_ctx, server_ctx, "a.cloud.test", strict).done);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(connect_once(client_ctx, server_ctx, "c.cloud.test", strict, true).done);
    EXPECT_EQ(store.size(), 1u);  // a.cloud.test's, untouched
    good = store.take({"a.cloud.test", 443, strict});
    EXPECT_NE(good, nullptr);
    EXPECT_EQ(store.take({"c.cloud.test", 443, strict}), nullptr);
    SSL_SESSION_free(good);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
}

TEST(TlsSessions, TheKeyExchangeStaysFresh)
{
    // Even a context set to allow PSK without (EC)DHE loses that setting.
    tls_session_store store;
    SSL_CTX *ctx = tls_client_context(cipher_lists{});
    SSL_CTX_set_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
    ASSERT_EQ(tls_sessions_attach(ctx, store, 443, strict), 0);
    EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_ALLOW_NO_DHE_KEX, 0u);
    SSL_CTX_free(ctx);
}

// --- The store's keys ---------------------------------------------------

// A session as a handshake to host leaves it (TLS 1.3: the last ticket).
SSL_SESSION *session_for(const char *host)
{
    tls_session_store made;
    SSL_CTX *server_ctx = server_context(TLS1_3_VERSION);
    SSL_CTX *client_ctx = client_context(made, 443, strict);
    EXPECT_TRUE(connect_once(client_ctx, server_ctx, host, strict).done);
    SSL_SESSION *session = made.take({host, 443, strict});
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    return session;
}

TEST(TlsSessions, StoreKeepsOnePerKeyTheNewestAndTakesItOnce)
{
    tls_session_store store;
    SSL_SESSION *older = session_for("a.cloud.test");
    SSL_SESSION *newer = session_for("a.cloud.test");
    ASSERT_TRUE(older && newer);
    EXPECT_TRUE(store.keep({"a.cloud.test", 443, strict}, older));
    EXPECT_TRUE(store.keep({"A.Cloud.Test", 443, strict}, newer));  // names are case-blind
    EXPECT_EQ(store.size(), 1u);
    SSL_SESSION *taken = store.take({"a.cloud.test", 443, strict});
    ASSERT_NE(taken, nullptr);
    // A copy of the newer one: the same ticket, another object.
    EXPECT_NE(taken, newer);
    const unsigned char *taken_ticket = nullptr, *newer_ticket = nullptr;
    size_t taken_len = 0, newer_len = 0;
    SSL_SESSION_get0_ticket(taken, &taken_ticket, &taken_len);
    SSL_SESSION_get0_ticket(newer, &newer_ticket, &newer_len);
    ASSERT_GT(taken_len, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(taken_ticket), taken_len),
              std::string(reinterpret_cast<const char *>(newer_ticket), newer_len));
    EXPECT_EQ(store.take({"a.cloud.test", 443, strict}), nullptr);  // once
    SSL_SESSION_free(taken);
    SSL_SESSION_free(older);
    SSL_SESSION_free(newer);
}

TEST(TlsSessions, StoreRefusesWhatMustNotBeOffered)
{
    SSL_SESSION *made = session_for("a.cloud.test");
    SSL_SESSION *made_for_b = session_for("b.cloud.test");
    ASSERT_TRUE(made && made_for_b);
    SSL_SESSION *blank = SSL_SESSION_new();
    // (key, session, kept)
    struct keep_case {
        const char *what;
        tls_session_key key;
        SSL_SESSION *session;
        bool kept;
    };
    const keep_case cases[] = {
        {"made for the host", {"a.cloud.test", 443, strict}, made, true},
        {"made for another host", {"a.cloud.test", 443, strict}, made_for_b, false},
        {"kept under another host", {"b.cloud.test", 443, strict}, made, false},
        {"no host", {"", 443, strict}, made, false},
        {"nothing to resume with", {"a.cloud.test", 443, strict}, blank, false},
        {"no session", {"a.cloud.test", 443, strict}, nullptr, false},
    };
    for (const keep_case &c : cases) {
        tls_session_store one;
        EXPECT_EQ(one.keep(c.key, c.session), c.kept) << c.what;
        EXPECT_EQ(one.size(), c.kept ? 1u : 0u) << c.what;
    }
    SSL_SESSION_free(blank);
    SSL_SESSION_free(made_for_b);
    SSL_SESSION_free(made);
}

TEST(TlsSessions, StoreHoldsABoundedNumberOfHostsDroppingTheOldest)
{
    tls_session_store store;
    SSL_SESSION *made = session_for("localhost");
    ASSERT_NE(made, nullptr);
    // A session without a recorded name may go under any key; the store's
    // own bound is what is tested here.
    SSL_SESSION_set1_hostname(made, nullptr);
    for (int port = 1; port <= static_cast<int>(tls_session_store::max_hosts) + 2; ++port)
        ASSERT_TRUE(store.keep({"localhost", port, strict}, made));
    EXPECT_EQ(store.size(), tls_session_store::max_hosts);
    for (int port : {1, 2})
        EXPECT_EQ(store.take({"localhost", port, strict}), nullptr) << port;
    SSL_SESSION *last = store.take({"localhost", static_cast<int>(tls_session_store::max_hosts) + 2, strict});
    EXPECT_NE(last, nullptr);
    SSL_SESSION_free(last);
    SSL_SESSION_free(made);
}

}  // namespace
