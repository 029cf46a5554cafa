// Why a TLS handshake toward the cloud failed, in OpenSSL's words, for the
// attempt's failure line: the certificate check's error when the check
// failed ("certificate has expired"), else the alert that ended the
// handshake ("handshake failure (alert received)"). The libraries' own
// error queues are read and cleared by whoever drove the handshake (the
// library's HTTPS client empties it before its callback hears of the
// failure), so alerts are noted as they pass, on the connection itself.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace Pontra
{

// Every connection made from ctx notes the alerts it sends and receives
// (the context's info callback).
void tls_failure_watch(SSL_CTX *ctx);

// Why ssl's handshake failed; empty when nothing says (no verify error,
// no alert: the peer went away, or the failure was not TLS's).
std::string tls_failure_words(const SSL *ssl);

} // namespace Pontra
