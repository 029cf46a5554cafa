// The cipher order of the TLS connections: which goes first for each setting
// and CPU, the setting's words, and the lists handed to OpenSSL.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/cipher_order.h"

using namespace Pontra;

namespace {

struct order_case {
    cipher_order order;
    bool cpu_has_aes;
    bool chacha20_first;
};

const order_case order_cases[] = {
    // One case a line.
    // clang-format off
    {cipher_order::automatic, false, true},
    {cipher_order::automatic, true, false},
    {cipher_order::chacha20_first, false, true},
    {cipher_order::chacha20_first, true, true},
    {cipher_order::aes_first, false, false},
    {cipher_order::aes_first, true, false},
    // clang-format on
};

TEST(CipherOrder, FirstCipherForEachSettingAndCpu)
{
    for (const order_case &c : order_cases) {
        EXPECT_EQ(chacha20_goes_first(c.order, c.cpu_has_aes), c.chacha20_first)
            << cipher_order_name(c.order) << " with AES instructions " << c.cpu_has_aes;
    }
}

struct word_case {
    const char *text;
    bool ok;
    cipher_order order;
};

const word_case word_cases[] = {
    {"", true, cipher_order::automatic},
    {"auto", true, cipher_order::automatic},
    {"chacha20", true, cipher_order::chacha20_first},
    {"aes", true, cipher_order::aes_first},
    {"AES", false, cipher_order::aes_first},
    {"chacha", false, cipher_order::aes_first},
    {" auto", false, cipher_order::aes_first},
    {"aes-gcm", false, cipher_order::aes_first},
    {nullptr, false, cipher_order::aes_first},
};

TEST(CipherOrder, SettingWords)
{
    for (const word_case &c : word_cases) {
        // A refused word leaves the order as it was.
        cipher_order order = cipher_order::aes_first;
        EXPECT_EQ(parse_cipher_order(c.text, &order), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(order, c.order) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_STREQ(cipher_order_name(order), *c.text ? c.text : "auto");
        }
    }
}

struct front_case {
    std::vector<std::string> names;
    const char *joined;
};

const front_case front_cases[] = {
    {{}, ""},
    {{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"},
    {{"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
      "AES128-SHA"},
     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA"},
    {{"AES128-SHA", "AES256-SHA"}, "AES128-SHA:AES256-SHA"},
    {{"TLS_CHACHA20_POLY1305_SHA256"}, "TLS_CHACHA20_POLY1305_SHA256"},
};

TEST(CipherOrder, ChaCha20MovesToTheFrontOthersKeepTheirOrder)
{
    for (const front_case &c : front_cases) {
        EXPECT_EQ(chacha20_to_front(c.names), c.joined);
    }
}

std::vector<std::string> split(const std::string &joined)
{
    std::vector<std::string> names;
    std::stringstream in(joined);
    for (std::string name; std::getline(in, name, ':');)
        names.push_back(name);
    return names;
}

std::vector<std::string> context_ciphers(SSL_CTX *ctx)
{
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// With ChaCha20 first, a context offers exactly what a default one offers,
// reordered; without, the library's order is left alone.
TEST(CipherOrder, ListsReorderTheDefaultSetOnly)
{
    SSL_CTX *plain = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(plain, nullptr);
    const std::vector<std::string> defaults = context_ciphers(plain);
    SSL_CTX_free(plain);
    ASSERT_FALSE(defaults.empty());

    cipher_lists lists;
    ASSERT_EQ(client_cipher_lists(false, &lists), 0);
    EXPECT_TRUE(lists.tls12.empty());
    EXPECT_TRUE(lists.tls13.empty());

    ASSERT_EQ(client_cipher_lists(true, &lists), 0);
    const std::vector<std::string> tls13 = split(lists.tls13), tls12 = split(lists.tls12);
    ASSERT_FALSE(tls13.empty());
    ASSERT_FALSE(tls12.empty());
    EXPECT_EQ(tls13.front(), "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_NE(tls12.front().find("CHACHA20-POLY1305"), std::string::npos) << tls12.front();

    SSL_CTX *ordered = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ordered, nullptr);
    ASSERT_EQ(apply_cipher_lists(ordered, lists), 0);
    std::vector<std::string> offered = context_ciphers(ordered);
    SSL_CTX_free(ordered);
    std::vector<std::string> expected = tls13;
    expected.insert(expected.end(), tls12.begin(), tls12.end());
    EXPECT_EQ(offered, expected);

    std::vector<std::string> sorted_defaults = defaults;
    std::sort(sorted_defaults.begin(), sorted_defaults.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, sorted_defaults);
}

TEST(CipherOrder, NoSessionNoSuite)
{
    EXPECT_EQ(negotiated_suite(nullptr), "none");
}

}  // namespace
