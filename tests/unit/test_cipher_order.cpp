// The cipher order of the TLS connections: which goes first for each setting
// and CPU, the setting's words, and the lists handed to OpenSSL.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/tls/cipher_order.h"

using namespace Pontra;

namespace {

// cpu_has_aes is passed in, not detected, so each combination can be tried on whatever machine
// runs the test.
struct order_case {
    cipher_order order;
    bool cpu_has_aes;
    bool chacha20_first;
};

// Covers the three settings with both kinds of CPU. The CPU decides only under automatic, where
// ChaCha20 leads if AES instructions are missing; the other two settings override it.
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

// In rows with ok false, order is the value the variable had before the call.
struct word_case {
    const char *text;
    bool ok;
    cipher_order order;
};

// An empty word counts as automatic, but a null pointer is refused. Words must match exactly:
// capitals, a leading space and longer or shorter forms are all turned down.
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
        // Only accepted words are turned back into a name. The check also keeps the null row away
        // from *c.text below. The empty word comes back as "auto".
        if (c.ok) {
            EXPECT_STREQ(cipher_order_name(order), *c.text ? c.text : "auto");
        }
    }
}

struct front_case {
    std::vector<std::string> names;
    bool chacha20_first;
    const char *joined;
};

const front_case front_cases[] = {
    {{}, true, ""},
    {{}, false, ""},
    {{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
     true,
     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
    {{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
     false,
     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"},
    {{"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
      "ECDHE-ECDSA-AES128-GCM-SHA256", "AES128-SHA"},
     true,
     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
     "ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA"},
    {{"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-ECDSA-AES128-GCM-SHA256", "AES128-SHA"},
     false,
     "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
     "ECDHE-ECDSA-CHACHA20-POLY1305:AES128-SHA"},
    // Without ECDHE a 128-bit GCM suite has no forward secrecy: it stays put.
    {{"AES256-GCM-SHA384", "AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-SHA256"},
     false,
     "AES256-GCM-SHA384:AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256"},
    {{"AES128-SHA", "AES256-SHA"}, true, "AES128-SHA:AES256-SHA"},
    // Pre-shared-key suites are never offered without a key: left alone.
    {{"AES128-SHA", "ECDHE-PSK-CHACHA20-POLY1305", "PSK-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
     true,
     "ECDHE-RSA-CHACHA20-POLY1305:AES128-SHA:ECDHE-PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256"},
    {{"TLS_CHACHA20_POLY1305_SHA256"}, false, "TLS_CHACHA20_POLY1305_SHA256"},
};

TEST(CipherOrder, PreferredSuitesMoveToTheFrontOthersKeepTheirOrder)
{
    for (const front_case &c : front_cases) {
        EXPECT_EQ(preferred_to_front(c.names, c.chacha20_first), c.joined)
            << c.joined << " chacha20_first " << c.chacha20_first;
    }
}

struct first_case {
    const char *joined;
    const char *first;
};

const first_case first_cases[] = {
    {"", ""},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"},
};

TEST(CipherOrder, FirstCipherOfAList)
{
    for (const first_case &c : first_cases) {
        EXPECT_EQ(first_cipher(c.joined), c.first) << c.joined;
    }
}

// Undoes the colon-joined form. An empty string gives an empty list, not one empty name.
std::vector<std::string> split(const std::string &joined)
{
    std::vector<std::string> names;
    std::stringstream in(joined);
    for (std::string name; std::getline(in, name, ':');)
        names.push_back(name);
    return names;
}

// The stack belongs to the context, so it is not freed here. The names are copied into strings and
// stay valid after the context is freed.
std::vector<std::string> context_ciphers(SSL_CTX *ctx)
{
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string> &moved)
{
    for (const std::string &name : moved)
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

const std::vector<std::string> chacha20_then_aes128_tls13 = {
    "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"};
const std::vector<std::string> aes128_then_aes256_tls13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                           "TLS_CHACHA20_POLY1305_SHA256"};
const std::vector<std::string> chacha20_then_aes128_tls12 = {
    "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-RSA-AES128-GCM-SHA256"};
const std::vector<std::string> aes128_first_tls12 = {"ECDHE-ECDSA-AES128-GCM-SHA256",
                                                     "ECDHE-RSA-AES128-GCM-SHA256"};

struct lists_case {
    cipher_order order;
    bool cpu_has_aes;
    const std::vector<std::string> &tls13;
    // The names at the front of the TLS 1.2 list; the library's order
    // follows with them taken out.
    const std::vector<std::string> &tls12_front;
};

const lists_case lists_cases[] = {
    {cipher_order::automatic, false, chacha20_then_aes128_tls13, chacha20_then_aes128_tls12},
    {cipher_order::automatic, true, aes128_then_aes256_tls13, aes128_first_tls12},
    {cipher_order::chacha20_first, false, chacha20_then_aes128_tls13, chacha20_then_aes128_tls12},
    {cipher_order::chacha20_first, true, chacha20_then_aes128_tls13, chacha20_then_aes128_tls12},
    {cipher_order::aes_first, false, aes128_then_aes256_tls13, aes128_first_tls12},
    {cipher_order::aes_first, true, aes128_then_aes256_tls13, aes128_first_tls12},
};

// Every setting on a CPU with and without AES instructions: a context with
// the lists offers exactly what a default one offers, in the order of the
// table, the rest of the library's order kept behind the names moved.
TEST(CipherOrder, ListsBySettingAndCpu)
{
    SSL_CTX *plain = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(plain, nullptr);
    std::vector<std::string> default_tls12, default_tls13;
    for (const std::string &name : context_ciphers(plain))
        (name.rfind("TLS_", 0) == 0 ? default_tls13 : default_tls12).push_back(name);
    SSL_CTX_free(plain);
    ASSERT_FALSE(default_tls12.empty());
    ASSERT_EQ(default_tls13.size(), 3u);

    for (const lists_case &c : lists_cases) {
        const std::string label =
            std::string(cipher_order_name(c.order)) + (c.cpu_has_aes ? " with AES" : " without AES");
        cipher_lists lists;
        ASSERT_EQ(cipher_lists_for(c.order, c.cpu_has_aes, &lists), 0) << label;
        EXPECT_EQ(split(lists.tls13), c.tls13) << label;
        std::vector<std::string> tls12 = c.tls12_front;
        const std::vector<std::string> rest = without(default_tls12, c.tls12_front);
        tls12.insert(tls12.end(), rest.begin(), rest.end());
        EXPECT_EQ(split(lists.tls12), tls12) << label;

        SSL_CTX *ordered = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ordered, nullptr);
        ASSERT_EQ(apply_cipher_lists(ordered, lists), 0) << label;
        std::vector<std::string> expected = c.tls13;
        expected.insert(expected.end(), tls12.begin(), tls12.end());
        EXPECT_EQ(context_ciphers(ordered), expected) << label;
        SSL_CTX_free(ordered);
    }
}

TEST(CipherOrder, NoSessionNoSuite)
{
    // A null session must give a printable word and not be read through.
    EXPECT_EQ(negotiated_suite(nullptr), "none");
}

}  // namespace
