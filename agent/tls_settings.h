// The TLS settings users may give both programs through the environment.
#pragma once

#include <string>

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

// The variables that name the trusted certificates in place of the system's
// store, read by the TLS library at each connection: one PEM file, and
// directories of hashed certificates separated by colons.
constexpr const char cert_file_variable[] = "SSL_CERT_FILE";
constexpr const char cert_dir_variable[] = "SSL_CERT_DIR";

// Checks both variables before the program leaves the directory it was
// started from (it works from "/"): a relative path is made absolute
// against that directory, in the environment, where the TLS library reads
// it. A file that is missing, unreadable, not a file or holds no PEM
// certificate, an empty SSL_CERT_FILE, and a directory that is missing or
// cannot be searched are refused: every connection would fail on trust
// otherwise, each time for the same reason. Returns 0, or -1 after one line
// on stderr naming the variable, the path and what is wrong with it.
int settle_trust_paths();

// Where the trusted certificates come from when a variable names them, in
// words for advice ("SSL_CERT_FILE /etc/agent/ca.pem"); empty when neither
// is set and the system's store is used.
std::string trust_paths_text();
