// The TLS settings users may give both programs through the environment.
#pragma once

#include "tunnel/proxy.h"

// The variable that forces the cipher order: "auto" (or unset or empty), by
// the CPU; "chacha20", ChaCha20-Poly1305 first; "aes", AES-GCM first.
constexpr const char cipher_order_variable[] = "PONTRA_CIPHER_ORDER";

// Hands the client the cipher order from the environment. Returns 0, or -1
// after one line on stderr naming the variable when its value is not one of
// the words above.
int configure_cipher_order(Pontra::Proxy &client);
