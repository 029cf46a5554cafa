// The TLS settings users may give both programs through the environment.
#pragma once

#include "tunnel/proxy.h"

// The variable that forces the cipher order: "auto" (or unset or empty), by
// the CPU; "chacha20", ChaCha20-Poly1305 first; "aes", AES-GCM first.
constexpr const char cipher_order_variable[] = "PONTRA_CIPHER_ORDER";

// Reads the cipher order from the environment into *order. Returns 0, or -1
// after one line on stderr naming the variable when its value is not one of
// the words above.
int read_cipher_order(Pontra::cipher_order *order);

// Hands the client the cipher order that read_cipher_order reads. Returns 0
// or -1 as it does.
int configure_cipher_order(Pontra::Proxy &client);
