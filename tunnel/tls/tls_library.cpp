// The per-library loaders are the only way to load a chosen part of the
// error texts; OpenSSL 3.0 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tunnel/tls/tls_library.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace Pontra {

void tls_library_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Whoever initialises the library next (the event-loop library
        // does, with its defaults) finds this done and loads no texts.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
        ERR_load_ERR_strings();  // library names, system errors
        ERR_load_SSL_strings();
        ERR_load_X509_strings();
        ERR_load_X509V3_strings();
        ERR_load_ASN1_strings();
        ERR_load_PEM_strings();
    });
}

}  // namespace Pontra
