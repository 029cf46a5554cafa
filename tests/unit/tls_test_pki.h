// Keys and certificates made in memory for the unit tests' real handshakes:
// a CA, and server certificates it signs for chosen names and times.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace tls_test {

inline EVP_PKEY *new_key()
{
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

inline void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (self-signed, a CA, without one),
// valid from an hour ago for a day, or for [not_before_s, not_after_s]
// seconds from now when those are given.
inline X509 *new_cert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, const char *san,
                      long not_before_s = -3600, long not_after_s = 86400)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
    if (issuer)
        add_ext(cert, issuer, NID_subject_alt_name, san);
    else
        add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

}  // namespace tls_test
