// The floor of a TLS 1.3 byte path: OpenSSL's AEAD alone on 16 KiB records,
// the least any program that carries these bytes through TLS must execute.
// Per record: one copy of the 16 KiB into the record buffer, the nonce set,
// 5 bytes of additional data (the record header), the record encrypted (or
// decrypted) in place, one tag out (or checked). No sockets, no framing.
//
//   aead_floor SUITE seal|open BYTES
//
// SUITE is chacha20-poly1305, aes-128-gcm or aes-256-gcm. Built for armhf and
// run under qemu-arm with the insn_count plugin (bench/arm_bench.py --floor) at
// two sizes; the difference of the counts cancels the start-up (the loader,
// OpenSSL's initialisation). Prints one line: suite, operation, records.
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RECORD 16384
#define TAG 16

static const EVP_CIPHER *cipher_of(const char *name)
{
    if (strcmp(name, "chacha20-poly1305") == 0)
        return EVP_chacha20_poly1305();
    if (strcmp(name, "aes-128-gcm") == 0)
        return EVP_aes_128_gcm();
    if (strcmp(name, "aes-256-gcm") == 0)
        return EVP_aes_256_gcm();
    return NULL;
}

// The per-record nonce of TLS 1.3: the static IV with the sequence number
// XORed into its last 8 bytes.
static void nonce_of(const unsigned char iv[12], uint64_t seq, unsigned char out[12])
{
    memcpy(out, iv, 12);
    for (int i = 0; i < 8; i++)
        out[11 - i] ^= (unsigned char)(seq >> (8 * i));
}

static int seal(EVP_CIPHER_CTX *ctx, const unsigned char nonce[12], const unsigned char *in,
                unsigned char *record, unsigned char tag[TAG])
{
    static const unsigned char header[5] = {0x17, 0x03, 0x03, (RECORD + TAG) >> 8, (RECORD + TAG) & 0xff};
    int len = 0;
    memcpy(record, in, RECORD);
    if (EVP_EncryptInit_ex(ctx, NULL, NULL, NULL, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, NULL, &len, header, sizeof(header)) != 1 ||
        EVP_EncryptUpdate(ctx, record, &len, record, RECORD) != 1 ||
        EVP_EncryptFinal_ex(ctx, record + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG, tag) != 1)
        return -1;
    return 0;
}

static int open_record(EVP_CIPHER_CTX *ctx, const unsigned char nonce[12], const unsigned char *in,
                       unsigned char *record, const unsigned char tag[TAG])
{
    static const unsigned char header[5] = {0x17, 0x03, 0x03, (RECORD + TAG) >> 8, (RECORD + TAG) & 0xff};
    int len = 0;
    memcpy(record, in, RECORD);
    if (EVP_DecryptInit_ex(ctx, NULL, NULL, NULL, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, NULL, &len, header, sizeof(header)) != 1 ||
        EVP_DecryptUpdate(ctx, record, &len, record, RECORD) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG, (void *)tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, record + len, &len) != 1)
        return -1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[2], "seal") != 0 && strcmp(argv[2], "open") != 0)) {
        fprintf(stderr, "usage: aead_floor chacha20-poly1305|aes-128-gcm|aes-256-gcm "
                        "seal|open BYTES\n");
        return 2;
    }
    const EVP_CIPHER *cipher = cipher_of(argv[1]);
    if (!cipher) {
        fprintf(stderr, "aead_floor: unknown suite %s\n", argv[1]);
        return 2;
    }
    int opening = strcmp(argv[2], "open") == 0;
    unsigned long long records = strtoull(argv[3], NULL, 10) / RECORD;

    unsigned char key[32], iv[12], nonce[12], tag[TAG];
    for (int i = 0; i < 32; i++)
        key[i] = (unsigned char)(i * 7 + 1);
    for (int i = 0; i < 12; i++)
        iv[i] = (unsigned char)(i * 13 + 5);
    unsigned char *source = malloc(RECORD);
    unsigned char *record = malloc(RECORD + TAG);
    unsigned char *sealed = malloc(RECORD);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!source || !record || !sealed || !ctx)
        return 1;
    for (int i = 0; i < RECORD; i++)
        source[i] = (unsigned char)(i * 31 + (i >> 8));

    int ok = opening ? EVP_DecryptInit_ex(ctx, cipher, NULL, key, iv)
                     : EVP_EncryptInit_ex(ctx, cipher, NULL, key, iv);
    if (ok != 1) {
        fprintf(stderr, "aead_floor: cipher init failed\n");
        return 1;
    }
    if (opening) {
        // One sealed record, opened over and over: a nonce of its own per
        // record would change nothing in the work, only need a tag each.
        EVP_CIPHER_CTX *sealer = EVP_CIPHER_CTX_new();
        nonce_of(iv, 0, nonce);
        if (!sealer || EVP_EncryptInit_ex(sealer, cipher, NULL, key, iv) != 1 ||
            seal(sealer, nonce, source, record, tag) != 0) {
            fprintf(stderr, "aead_floor: seal failed\n");
            return 1;
        }
        memcpy(sealed, record, RECORD);
        EVP_CIPHER_CTX_free(sealer);
    }
    for (unsigned long long seq = 0; seq < records; seq++) {
        if (opening) {
            if (open_record(ctx, nonce, sealed, record, tag) != 0) {
                fprintf(stderr, "aead_floor: record %llu failed to open\n", seq);
                return 1;
            }
        } else {
            nonce_of(iv, seq, nonce);
            if (seal(ctx, nonce, source, record, tag) != 0) {
                fprintf(stderr, "aead_floor: record %llu failed to seal\n", seq);
                return 1;
            }
        }
    }
    if (opening && memcmp(record, source, RECORD) != 0) {
        fprintf(stderr, "aead_floor: opened record differs from the original\n");
        return 1;
    }
    printf("%s %s %llu records of %d bytes\n", argv[1], argv[2], records, RECORD);
    EVP_CIPHER_CTX_free(ctx);
    free(source);
    free(record);
    free(sealed);
    return 0;
}
