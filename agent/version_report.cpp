#include "agent/version_report.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <libwebsockets.h>
#include <spdlog/version.h>

#include "tunnel/core/version.h"
#include "tunnel/tls/cipher_order.h"
#include "tunnel/tls/tls_stream.h"

namespace {

// Debian's build leaves the hash after the version's hyphen empty.
std::string without_trailing_hyphen(const char *version)
{
    std::string text = version;
    while (!text.empty() && text.back() == '-')
        text.pop_back();
    return text;
}

// The shared library may have been upgraded under a built program: then the
// one loaded is named as well.
void write_libwebsockets_line(FILE *out)
{
    const std::string built = without_trailing_hyphen(LWS_LIBRARY_VERSION);
    const std::string loaded = without_trailing_hyphen(lws_get_library_version());
    if (loaded == built)
        fprintf(out, "libwebsockets %s\n", built.c_str());
    else
        fprintf(out, "libwebsockets %s (loaded: %s)\n", built.c_str(), loaded.c_str());
}

// The names a client context of the agent offers in its ClientHello, in
// order: its configuration (the system's OpenSSL configuration, TLS 1.2 at
// least, the cipher lists) decides, not the library's full table.
bool write_offered_ciphers(bool chacha20_first, FILE *out)
{
    Pontra::cipher_lists lists;
    if (Pontra::client_cipher_lists(chacha20_first, &lists) != 0)
        return false;
    SSL_CTX *ctx = Pontra::tls_client_context(lists);
    if (!ctx)
        return false;
    SSL *ssl = SSL_new(ctx);
    STACK_OF(SSL_CIPHER) *offered = ssl ? SSL_get1_supported_ciphers(ssl) : nullptr;
    const bool listed = offered != nullptr;
    if (listed) {
        std::string tls13, tls12;
        for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
            const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(offered, i);
            // Suites of older versions are offered for TLS 1.2 as well.
            std::string &list = strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0 ? tls13 : tls12;
            list += ' ';
            list += SSL_CIPHER_get_name(cipher);
        }
        fprintf(out, "  TLS 1.3:%s\n  TLS 1.2:%s\n", tls13.c_str(), tls12.c_str());
        sk_SSL_CIPHER_free(offered);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return listed;
}

}  // namespace

void write_version_report(const char *program_name, FILE *out)
{
    fprintf(out, "%s %s\n", program_name, Pontra::agent_version);
    write_libwebsockets_line(out);
    fprintf(out, "%s\n", OpenSSL_version(OPENSSL_VERSION));
    fprintf(out, "spdlog %d.%d.%d\n", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
    fprintf(out, "cJSON %s\n", cJSON_Version());

    const bool cpu_aes = Pontra::cpu_has_aes_instructions();
    const bool chacha20_first = Pontra::chacha20_goes_first(Pontra::cipher_order::automatic, cpu_aes);
    fprintf(out, "TLS cipher order (auto): %s first, this CPU %s AES instructions\n",
            chacha20_first ? "ChaCha20-Poly1305" : "AES-128-GCM", cpu_aes ? "has" : "has no");
    if (!write_offered_ciphers(chacha20_first, out))
        fputs("  (the TLS library's cipher list could not be read)\n", out);
}
