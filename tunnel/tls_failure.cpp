// The alerts of each connection, noted for tls_failure_words.
#include "tunnel/tls_failure.h"

#include <openssl/x509.h>

#include <cstdint>
#include <mutex>

namespace Pontra
{

namespace
{

int alert_index = -1;
std::once_flag alert_index_once;

// The latest alert as its type and description bytes, and whether we
// sent it; 0: none. Kept in the connection's own ex data, so no
// connection's note outlives it.
constexpr uintptr_t alert_noted = 1u << 16;
constexpr uintptr_t alert_written = 1u << 17;

void note_alert(const SSL *ssl, int where, int ret)
{
    if (!(where & SSL_CB_ALERT) || alert_index < 0)
        return;
    // A close_notify is the ordinary end of a connection, not a failure.
    if ((ret & 0xff) == SSL3_AD_CLOSE_NOTIFY)
        return;
    uintptr_t value = alert_noted | static_cast<uintptr_t>(ret & 0xffff);
    if (where & SSL_CB_WRITE)
        value |= alert_written;
    SSL_set_ex_data(const_cast<SSL *>(ssl), alert_index, reinterpret_cast<void *>(value));
}

} // namespace

void tls_failure_watch(SSL_CTX *ctx)
{
    std::call_once(alert_index_once,
                   [] { alert_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    SSL_CTX_set_info_callback(ctx, note_alert);
}

std::string tls_failure_words(const SSL *ssl)
{
    if (!ssl)
        return {};
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return X509_verify_cert_error_string(verify);
    if (alert_index < 0)
        return {};
    const auto value = reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, alert_index));
    if (!(value & alert_noted))
        return {};
    std::string words = SSL_alert_desc_string_long(static_cast<int>(value & 0xffff));
    words += (value & alert_written) ? " (alert sent)" : " (alert received)";
    return words;
}

} // namespace Pontra
