// The cipher order of the agent's TLS connections, by the CPU or as set.
#include "tunnel/tls/cipher_order.h"

#include <cstring>

#if defined(__arm__) || defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Pontra {

bool parse_cipher_order(const char *text, cipher_order *order)
{
    static const struct {
        const char *word;
        cipher_order value;
    } words[] = {
        {"", cipher_order::automatic},
        {"auto", cipher_order::automatic},
        {"chacha20", cipher_order::chacha20_first},
        {"aes", cipher_order::aes_first},
    };
    if (!text)
        return false;
    for (const auto &entry : words) {
        if (strcmp(text, entry.word) == 0) {
            *order = entry.value;
            return true;
        }
    }
    return false;
}

const char *cipher_order_name(cipher_order order)
{
    switch (order) {
    case cipher_order::automatic:
        return "auto";
    case cipher_order::chacha20_first:
        return "chacha20";
    case cipher_order::aes_first:
        return "aes";
    }
    return "auto";
}

bool cpu_has_aes_instructions()
{
#if defined(__arm__)
    return getauxval(AT_HWCAP2) & HWCAP2_AES;
#elif defined(__aarch64__)
    return getauxval(AT_HWCAP) & HWCAP_AES;
#elif defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_AES) && (ecx & bit_PCLMUL);
#else
    return true;
#endif
}

bool chacha20_goes_first(cipher_order order, bool cpu_has_aes)
{
    switch (order) {
    case cipher_order::chacha20_first:
        return true;
    case cipher_order::aes_first:
        return false;
    case cipher_order::automatic:
        break;
    }
    return !cpu_has_aes;
}

namespace {

// TLS 1.2 suites with an ECDHE key exchange signed by the server's
// certificate: the ones the agent negotiates. The library's list also holds
// pre-shared-key and SRP suites, offered only with a key or password the
// agent never has; they stay where the library put them.
bool is_certificate_ecdhe(const std::string &name)
{
    return name.rfind("ECDHE-ECDSA-", 0) == 0 || name.rfind("ECDHE-RSA-", 0) == 0;
}

bool is_tls13_suite(const std::string &name)
{
    return name.rfind("TLS_", 0) == 0;
}

bool is_chacha20_suite(const std::string &name)
{
    return (is_tls13_suite(name) || is_certificate_ecdhe(name)) && name.find("CHACHA20") != std::string::npos;
}

}  // namespace

bool is_aes128_gcm_suite(const std::string &name)
{
    if (name == "TLS_AES_128_GCM_SHA256")
        return true;
    return is_certificate_ecdhe(name) && name.find("-AES128-GCM-") != std::string::npos;
}

std::string preferred_to_front(const std::vector<std::string> &names, bool chacha20_first)
{
    // Lower ranks go first; a stable pass per rank keeps the library's order
    // within each.
    auto rank = [chacha20_first](const std::string &name) {
        if (chacha20_first && is_chacha20_suite(name))
            return 0;
        return is_aes128_gcm_suite(name) ? 1 : 2;
    };
    std::string joined;
    for (int wanted = 0; wanted <= 2; ++wanted) {
        for (const std::string &name : names) {
            if (rank(name) != wanted)
                continue;
            if (!joined.empty())
                joined += ':';
            joined += name;
        }
    }
    return joined;
}

std::string first_cipher(const std::string &joined)
{
    return joined.substr(0, joined.find(':'));
}

int cipher_lists_for(cipher_order order, bool cpu_has_aes, cipher_lists *lists)
{
    return client_cipher_lists(chacha20_goes_first(order, cpu_has_aes), lists);
}

int run_cipher_lists(cipher_order order, cipher_lists *lists)
{
    return cipher_lists_for(order, cpu_has_aes_instructions(), lists);
}

int client_cipher_lists(bool chacha20_first, cipher_lists *lists)
{
    lists->tls12.clear();
    lists->tls13.clear();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return -1;
    std::vector<std::string> tls12, tls13;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
        const bool tls13_suite = strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0;
        (tls13_suite ? tls13 : tls12).emplace_back(SSL_CIPHER_get_name(cipher));
    }
    SSL_CTX_free(ctx);
    lists->tls12 = preferred_to_front(tls12, chacha20_first);
    lists->tls13 = preferred_to_front(tls13, chacha20_first);
    return 0;
}

int apply_cipher_lists(SSL_CTX *ctx, const cipher_lists &lists)
{
    if (!lists.tls12.empty() && SSL_CTX_set_cipher_list(ctx, lists.tls12.c_str()) != 1)
        return -1;
    if (!lists.tls13.empty() && SSL_CTX_set_ciphersuites(ctx, lists.tls13.c_str()) != 1)
        return -1;
    return 0;
}

std::string negotiated_suite(const SSL *ssl)
{
    const SSL_CIPHER *cipher = ssl ? SSL_get_current_cipher(ssl) : nullptr;
    if (!cipher)
        return "none";
    return std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(cipher);
}

}  // namespace Pontra
