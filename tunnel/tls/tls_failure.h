// Why a TLS handshake toward the cloud failed, in OpenSSL's words, for the
// attempt's failure line: the certificate check's error when the check
// failed ("certificate has expired"), and the alert that ended the
// handshake ("handshake failure"), received or sent. The libraries' own
// error queues are read and cleared by whoever drove the handshake (the
// library's HTTPS client empties it before its callback hears of the
// failure), so alerts are noted as they pass, on the connection itself.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace Pontra {

// Every connection made from ctx notes the alerts it sends and receives
// (the context's protocol message callback).
void tls_failure_watch(SSL_CTX *ctx);

struct tls_failure {
    std::string verify;       // the certificate check's error; empty when it passed or did not run
    std::string alert;        // the latest alert but close_notify, "protocol version"; empty: none
    bool alert_sent = false;  // we sent it (the peer's answer was wrong, or it ended too soon)
};
tls_failure tls_failure_of(const SSL *ssl);

// The words for a failed handshake, most telling first: the certificate
// check, an alert the peer sent, then (ended) the peer's end of the
// connection, an alert we sent, else fallback. OpenSSL answers an end in
// the middle of a record with a "decode error" alert of its own, so an end
// the caller saw goes before an alert we sent.
std::string handshake_failure_words(const SSL *ssl, bool ended, const char *fallback);

}  // namespace Pontra
