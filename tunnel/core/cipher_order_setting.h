// The setting of which cipher the agent's TLS connections offer first
// (tls/cipher_order.h reads it and applies it).
#pragma once

#include <cstdint>

namespace Pontra {

enum class cipher_order : uint8_t {
    automatic,       // by the CPU: ChaCha20-Poly1305 first without AES instructions,
                     // else AES-128-GCM
    chacha20_first,  // ChaCha20-Poly1305 first whatever the CPU
    aes_first,       // AES-128-GCM first, then AES-256-GCM, whatever the CPU
};

}  // namespace Pontra
