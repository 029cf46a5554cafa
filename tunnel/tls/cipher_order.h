// Which cipher the agent's TLS connections offer first.
//
// On a CPU without AES instructions AES-GCM runs in software at about three
// times the cost of ChaCha20-Poly1305, and a camera spends most of the
// tunnel's CPU in the cipher. Servers that follow the client's order (most
// do, unless told to prefer their own) then pick ChaCha20-Poly1305 there;
// the server's choice still rules. The set of ciphers offered is never
// changed, only their order.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/core/cipher_order_setting.h"

namespace Pontra {

// Reads the setting's words "auto", "chacha20" and "aes" (an empty text is
// "auto"). Returns false, leaving *order alone, for anything else.
bool parse_cipher_order(const char *text, cipher_order *order);
const char *cipher_order_name(cipher_order order);

// Whether this CPU has the AES instructions the TLS library would use: on
// 32-bit ARM the ARMv8 AES extension (HWCAP2_AES), on AArch64 HWCAP_AES, on
// x86 AES-NI with carry-less multiply (for GHASH). A CPU of another kind
// counts as having them, which keeps the library's own order there.
bool cpu_has_aes_instructions();

// Whether ChaCha20-Poly1305 goes first for this setting on a CPU with or
// without AES instructions.
bool chacha20_goes_first(cipher_order order, bool cpu_has_aes);

// OpenSSL cipher names in preference order, those with ChaCha20-Poly1305
// moved to the front; the others keep their order. Joined with ':'.
std::string chacha20_to_front(const std::vector<std::string> &names);

// What to hand OpenSSL: the TLS 1.2 cipher list and the TLS 1.3 suites.
// Empty texts leave the library's own order.
struct cipher_lists {
    std::string tls12;
    std::string tls13;
};

// The lists for a client context: with chacha20_first, exactly the ciphers
// that a new client context of this system offers (its configuration
// applied), ChaCha20-Poly1305 moved first in each list; else empty. Returns
// 0, or -1 when no context could be made to read them from.
int client_cipher_lists(bool chacha20_first, cipher_lists *lists);

// The lists a run's TLS connections use for order on this CPU: the one
// place where the setting and the CPU decide. Returns as above.
int run_cipher_lists(cipher_order order, cipher_lists *lists);

// Sets the non-empty lists on ctx. Returns 0 or -1.
int apply_cipher_lists(SSL_CTX *ctx, const cipher_lists &lists);

// "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256" for the log; "none" without a
// session.
std::string negotiated_suite(const SSL *ssl);

}  // namespace Pontra
