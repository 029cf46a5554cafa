// The alerts of each connection, noted for tls_failure_words.
#include "tunnel/tls/tls_failure.h"

#include <openssl/x509.h>

#include <cstdint>
#include <mutex>

namespace Pontra {

namespace {

int alert_index = -1;
std::once_flag alert_index_once;

// The latest alert as its type and description bytes, and whether we
// sent it; 0: none. Kept in the connection's own ex data, so no
// connection's note outlives it.
constexpr uintptr_t alert_noted = 1u << 16;
constexpr uintptr_t alert_written = 1u << 17;

// The protocol messages' callback (the library's HTTPS client sets an info
// callback of its own on each connection, but leaves this one alone): an
// alert is two bytes, its level and its description.
void note_alert(int write_p, int, int content_type, const void *buf, size_t len, SSL *ssl, void *)
{
    if (content_type != SSL3_RT_ALERT || len != 2 || alert_index < 0)
        return;
    const auto *alert = static_cast<const uint8_t *>(buf);
    // A close_notify is the ordinary end of a connection, not a failure.
    if (alert[1] == SSL3_AD_CLOSE_NOTIFY)
        return;
    uintptr_t value = alert_noted | static_cast<uintptr_t>(alert[0]) << 8 | alert[1];
    if (write_p)
        value |= alert_written;
    SSL_set_ex_data(ssl, alert_index, reinterpret_cast<void *>(value));
}

}  // namespace

void tls_failure_watch(SSL_CTX *ctx)
{
    std::call_once(alert_index_once,
                   [] { alert_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    SSL_CTX_set_msg_callback(ctx, note_alert);
}

tls_failure tls_failure_of(const SSL *ssl)
{
    tls_failure out;
    if (!ssl)
        return out;
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        out.verify = X509_verify_cert_error_string(verify);
    if (alert_index < 0)
        return out;
    const auto value = reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, alert_index));
    if (value & alert_noted) {
        out.alert = SSL_alert_desc_string_long(static_cast<int>(value & 0xffff));
        out.alert_sent = (value & alert_written) != 0;
    }
    return out;
}

std::string handshake_failure_words(const SSL *ssl, bool ended, const char *fallback)
{
    const tls_failure f = tls_failure_of(ssl);
    if (!f.verify.empty())
        return f.verify;
    if (!f.alert.empty() && !f.alert_sent)
        return f.alert + " (alert received)";
    if (ended)
        return "the server ended the connection during the handshake";
    if (!f.alert.empty())
        return f.alert + " (alert sent)";
    return fallback;
}

}  // namespace Pontra
