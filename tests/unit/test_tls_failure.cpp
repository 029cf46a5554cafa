// The words a failed handshake is given: real handshakes over memory between
// a client connection of the agent's own TLS context and an OpenSSL server,
// each failing its own way.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>

#include "tls_test_pki.h"
#include "tunnel/tls/cipher_order.h"
#include "tunnel/tls/tls_failure.h"
#include "tunnel/tls/tls_stream.h"

using namespace Pontra;
using namespace tls_test;

namespace {

// Makes TLS handshakes end in chosen ways and compares the words drawn from the client's
// connection with those expected. handshake_words_of builds fresh keys, certificates and contexts
// for each call, joins both ends in one thread and asks for the words before freeing the
// connection they come from. The table's rows choose the server, the trust and the cut; a last
// test asks for words without a connection.
struct server_kind {
    bool expired;
    int max_version;  // 0: the library's
};

// Both ends driven in turns until each is done or has failed; the client
// checks the server's name and, when trusted, knows the CA. The server's
// bytes stop after the first flight when cut_after_hello.
std::string handshake_words_of(const server_kind &kind, bool trusted, bool cut_after_hello, bool ended,
                               bool *succeeded)
{
    EVP_PKEY *ca_key = new_key();
    X509 *ca = new_cert("failure test CA", ca_key, nullptr, ca_key, nullptr);
    EVP_PKEY *key = new_key();
    X509 *cert = kind.expired ? new_cert("cloud", key, ca, ca_key, "DNS:cloud.test", -7200, -60)
                              : new_cert("cloud", key, ca, ca_key, "DNS:cloud.test");

    SSL_CTX *server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx, cert);
    SSL_CTX_use_PrivateKey(server_ctx, key);
    // Minimum version 0 lifts the lower bound, and security level 0 is needed because OpenSSL 3
    // does not allow TLS 1.1 at its default level.
    if (kind.max_version) {
        SSL_CTX_set_min_proto_version(server_ctx, 0);
        SSL_CTX_set_max_proto_version(server_ctx, kind.max_version);
        SSL_CTX_set_cipher_list(server_ctx, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX *client_ctx = tls_client_context(cipher_lists{});
    if (trusted)
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), ca);

    SSL *server = SSL_new(server_ctx);
    SSL *client = SSL_new(client_ctx);
    SSL_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_set1_host(client, "cloud.test");
    BIO *server_bio = nullptr, *client_bio = nullptr;
    // Each connection takes over its half of the pair, the same BIO for reading and writing, so
    // SSL_free releases it and no BIO is freed below.
    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);

    bool client_done = false, client_failed = false;
    for (int round = 0; round < 20 && !client_done && !client_failed; round++) {
        const int c = SSL_do_handshake(client);
        client_done = c == 1;
        // A handshake still waiting for the peer also returns a value below 1, so only
        // SSL_ERROR_SSL counts as a failure.
        client_failed = c <= 0 && SSL_get_error(client, c) == SSL_ERROR_SSL;
        // The server has had no turn yet, so the client has written its hello and received
        // nothing: it is neither done nor failed.
        if (cut_after_hello)
            break;
        SSL_do_handshake(server);
    }
    *succeeded = client_done;
    // ended is only passed on as a claim about the connection; the pair itself is not closed.
    const std::string words = handshake_failure_words(client, ended, "none");

    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return words;
}

struct failure_case {
    const char *name;
    server_kind server;
    bool trusted;
    bool cut_after_hello;
    bool ended;
    bool succeeds;
    const char *words;
};

// Two rows run the same cut handshake and differ only in ended, so that flag alone decides between
// the words for a lost connection and the fallback.
const failure_case cases[] = {
    {"a good handshake says nothing", {false, 0}, true, false, false, true, "none"},
    {"a CA not trusted", {false, 0}, false, false, false, false, "unable to get local issuer certificate"},
    {"an expired certificate", {true, 0}, true, false, false, false, "certificate has expired"},
    {"a server of TLS 1.1 only",
     {false, TLS1_1_VERSION},
     true,
     false,
     false,
     false,
     "protocol version (alert received)"},
    {"the server went away after the client's hello",
     {false, 0},
     true,
     true,
     true,
     false,
     "the server ended the connection during the handshake"},
    {"no word at all", {false, 0}, true, true, false, false, "none"},
    {"the certificate check goes before the end",
     {true, 0},
     true,
     false,
     true,
     false,
     "certificate has expired"},
};

TEST(TlsFailure, EachWayAHandshakeFailsHasItsWords)
{
    for (const failure_case &c : cases) {
        bool succeeded = false;
        EXPECT_EQ(handshake_words_of(c.server, c.trusted, c.cut_after_hello, c.ended, &succeeded), c.words)
            << c.name;
        EXPECT_EQ(succeeded, c.succeeds) << c.name;
    }
}

// ended counts even with a null connection; the fallback is returned only when it is false too.
TEST(TlsFailure, NoConnectionNoWords)
{
    EXPECT_EQ(handshake_failure_words(nullptr, false, "fallback"), "fallback");
    EXPECT_EQ(handshake_failure_words(nullptr, true, "fallback"),
              "the server ended the connection during the handshake");
}

}  // namespace
