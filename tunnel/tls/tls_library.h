// Process-wide set-up of the TLS library, made once before any TLS context.
#pragma once

namespace Pontra {

// Initialises the TLS library with the texts of the errors a TLS client
// meets: handshakes, certificate checks, reading trust and key files, and
// the system's own errors. The library would otherwise load the texts of
// every error it knows, about a quarter of a MiB that an agent keeps for its
// whole life and hardly ever reads; errors from elsewhere are logged by
// number.
// Idempotent; safe from any thread.
void tls_library_init();

}  // namespace Pontra
