// Which cipher the agent's TLS connections offer first.
//
// A camera spends most of the tunnel's CPU in the cipher. Where the CPU has
// AES instructions AES-128-GCM goes first: AES-256 takes 14 rounds to
// AES-128's 10, up to about a fifth more cipher work per byte (GHASH costs
// the same for both) for a margin a camera's tunnel does not need, and TLS
// 1.3 makes TLS_AES_128_GCM_SHA256 the one suite every implementation has.
// Without AES instructions AES-GCM runs in software at about three times the
// cost of ChaCha20-Poly1305, so ChaCha20-Poly1305 goes first, then
// AES-128-GCM for servers without it. Servers that follow the client's order
// (most do, unless told to prefer their own) then pick the first they share;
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

// Whether an OpenSSL cipher name is a 128-bit AES-GCM suite the agent puts
// ahead of the 256-bit ones: TLS 1.3's TLS_AES_128_GCM_SHA256, and in TLS
// 1.2 those with a certificate-signed ECDHE key exchange only (one without
// ECDHE gives up forward secrecy and stays where the library put it).
bool is_aes128_gcm_suite(const std::string &name);

// OpenSSL cipher names in preference order, reordered for chacha20_first:
// with it, ChaCha20-Poly1305 suites first (TLS 1.3's, and TLS 1.2's with a
// certificate-signed ECDHE key exchange), then the 128-bit AES-GCM ones;
// without it, the 128-bit AES-GCM ones first. The others keep their order
// after them. Joined with ':'.
std::string preferred_to_front(const std::vector<std::string> &names, bool chacha20_first);

// The first name of a ':'-joined list; empty for an empty one.
std::string first_cipher(const std::string &joined);

// What to hand OpenSSL: the TLS 1.2 cipher list and the TLS 1.3 suites.
// Empty texts leave the library's own order.
struct cipher_lists {
    std::string tls12;
    std::string tls13;
};

// The lists for a client context: exactly the ciphers that a new client
// context of this system offers (its configuration applied), each list
// reordered by preferred_to_front. Returns 0, or -1 (both lists empty) when
// no context could be made to read them from.
int client_cipher_lists(bool chacha20_first, cipher_lists *lists);

// The lists for order on a CPU with or without AES instructions: the one
// place where the setting and the CPU decide. Returns as above.
int cipher_lists_for(cipher_order order, bool cpu_has_aes, cipher_lists *lists);

// The lists a run's TLS connections use for order on this CPU.
int run_cipher_lists(cipher_order order, cipher_lists *lists);

// Sets the non-empty lists on ctx. Returns 0 or -1.
int apply_cipher_lists(SSL_CTX *ctx, const cipher_lists &lists);

// "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256" for the log; "none" without a
// session.
std::string negotiated_suite(const SSL *ssl);

}  // namespace Pontra
