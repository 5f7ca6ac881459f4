/*
 * Turns a payload into a JSON tree, provided that its blocks open under the given public key.
 * signed_record_decode drives the steps: signed_record__data_decode finds the cipher text,
 * signed_record__rsa_decrypt recovers and joins the plain pieces, and json_decode parses them. The
 * cipher text may be a view into the caller's payload or a heap copy; the driver frees that copy
 * and the plain buffer on every path. A failing helper logs the cause and the driver logs the
 * failed step, so one bad payload can give two lines.
 */
#include "msigned_record/signed_record.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "mcore/basex.h"
#include "mcore/json.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.msigned_record.signed_record")

namespace {

enum class payload_form { hex, base_n };

// len counts the characters of text without its NUL and serves both for the comparison and for
// skipping the prefix, so the two must be changed together. alphabet is read only for base_n.
struct payload_prefix {
    const char *text;
    size_t len;
    payload_form form;
    uint32_t alphabet;
};

// No prefix is the beginning of another, so the order of the entries does not matter.
constexpr payload_prefix kPrefixes[] = {
    {"data:application/octet-stream;hex,", 34, payload_form::hex, 0},
    {"data:application/octet-stream;base64,", 37, payload_form::base_n, BASEX_ALPHABET_BASE64},
    {"data:application/octet-stream;korvel64,", 39, payload_form::base_n, BASEX_ALPHABET_BASE64_DOT},
    {"data:application/octet-stream;korvel32,", 39, payload_form::base_n, BASEX_ALPHABET_BASE32},
};

// RAII for the OpenSSL objects of one decode.
struct pkey_guard {
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    // Both free functions accept null, so any early return may leave either member unset.
    ~pkey_guard() {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
};

}  // namespace

// The cipher text of a payload: the payload itself (*owned null) or a decoded copy in *owned
// (freed by the caller). Result: the cipher length, or -1.
static int64_t signed_record__data_decode(int64_t data_len, const void *data, uint8_t **owned,
                                          const uint8_t **cipher) {
    *owned = nullptr;
    const auto *text = static_cast<const char *>(data);
    for (const payload_prefix &p : kPrefixes) {
        // The length test must come first: the payload need not end in NUL, and strncasecmp could
        // otherwise read past it.
        if (static_cast<uint64_t>(data_len) < p.len || strncasecmp(text, p.text, p.len) != 0) continue;
        // The decoded bytes are fewer than the characters they come from, so data_len is ample
        // room; the extra byte takes the NUL stored after decoding.
        auto *buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(data_len) + 1));
        if (!buf) {
            MLOG_T(
                1,
                "err: signed_record__data_decode(data_len[%ld], data[%p]) failed when malloc(%ld). %s:%d\n",
                static_cast<long>(data_len), data, static_cast<long>(data_len + 1), MLOG_AT);
            return -1;
        }
        const char *rest = text + p.len;
        const int64_t rest_len = data_len - static_cast<int64_t>(p.len);
        const int64_t n = p.form == payload_form::hex
                              ? pack_hex2bin(buf, data_len, rest, rest_len)
                              : basex_decode(rest, rest_len, buf, data_len, p.alphabet);
        // Zero counts as failure, so a prefix with nothing behind it is an error. Once a prefix
        // has matched, a bad body is not retried as raw cipher text.
        if (n <= 0) {
            std::free(buf);
            MLOG_T(1,
                   "err: signed_record__data_decode(data_len[%ld], data[%p]) failed when decode payload "
                   "[%.*s]. %s:%d\n",
                   static_cast<long>(data_len), data, static_cast<int>(p.len), text, MLOG_AT);
            return -1;
        }
        buf[n] = 0;
        *owned = buf;
        *cipher = buf;
        return n;
    }
    *cipher = static_cast<const uint8_t *>(data);
    // No copy is made here: *cipher points into the caller's payload, which must outlive the
    // decryption.
    return data_len;
}

// Decrypts the cipher text block by block with the public key into out (out_size bytes).
// Result: the plain length, or -1.
static int64_t signed_record__rsa_decrypt(int64_t pubk_len, const char *pubk, int64_t in_len,
                                          const uint8_t *in, int64_t out_size, uint8_t *out) {
    pkey_guard g;
    // The key is the PKCS#1 form ("RSA PUBLIC KEY"), as PEM_read_bio_RSAPublicKey reads it.
    char *name = nullptr, *header = nullptr;
    unsigned char *der = nullptr;
    long der_len = 0;
    // The BIO reads pubk in place. The cast to int holds because signed_record_decode refuses
    // lengths above 0x7fffffff.
    BIO *bio = BIO_new_mem_buf(pubk, static_cast<int>(pubk_len));
    const bool read = bio && PEM_read_bio(bio, &name, &header, &der, &der_len) == 1;
    BIO_free(bio);
    // The label decides, not just readable PEM: a "PUBLIC KEY" (SPKI) or private key block parses
    // above but leaves g.pkey null and ends as an unreadable key.
    if (read && std::strcmp(name, PEM_STRING_RSA_PUBLIC) == 0) {
        // d2i_PublicKey advances the pointer it is given, so it gets a copy; der must keep the
        // start of the allocation for OPENSSL_free.
        const unsigned char *p = der;
        g.pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!g.pkey) {
        MLOG_T(
            1,
            "err: signed_record__rsa_decrypt(pubk_len[%ld], pubk[%p], in_len[%ld]) failed when read public "
            "key. %s:%d\n",
            static_cast<long>(pubk_len), static_cast<const void *>(pubk), static_cast<long>(in_len), MLOG_AT);
        return -1;
    }
    // The size in bytes comes from the key itself, 64 for 512 bits and 128 for 1024, and sets the
    // step through the cipher text.
    const int64_t block = EVP_PKEY_get_size(g.pkey);
    g.ctx = EVP_PKEY_CTX_new(g.pkey, nullptr);
    // Verify-recover is the public key operation that returns the padded content instead of a yes
    // or no. No digest is set on the context, so the bytes come back as they were signed, without
    // a digest header.
    if (block <= 0 || !g.ctx || EVP_PKEY_verify_recover_init(g.ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(g.ctx, RSA_PKCS1_PADDING) != 1) {
        MLOG_T(1,
               "err: signed_record__rsa_decrypt(pubk_len[%ld], pubk[%p], in_len[%ld]) failed when set up rsa "
               "context. %s:%d\n",
               static_cast<long>(pubk_len), static_cast<const void *>(pubk), static_cast<long>(in_len),
               MLOG_AT);
        return -1;
    }
    int64_t total = 0;
    for (int64_t at = 0; at < in_len; at += block) {
        // A short tail is still passed on and then refused, since an RSA signature is as long as
        // the key: 200 bytes under a 1024-bit key split into 128 and 72, and the second block
        // fails the whole call.
        const int64_t n = in_len - at < block ? in_len - at : block;
        // Room for a whole block is asked for, although the padding makes the recovered part at
        // least 11 bytes shorter.
        if (out_size - total < block) {
            MLOG_T(1,
                   "err: signed_record__rsa_decrypt(pubk_len[%ld], pubk[%p], in_len[%ld]) failed when out of "
                   "room at block[%ld]. %s:%d\n",
                   static_cast<long>(pubk_len), static_cast<const void *>(pubk), static_cast<long>(in_len),
                   static_cast<long>(at / block), MLOG_AT);
            return -1;
        }
        // got goes in as the room left and comes back as the recovered length.
        size_t got = static_cast<size_t>(out_size - total);
        if (EVP_PKEY_verify_recover(g.ctx, out + total, &got, in + at, static_cast<size_t>(n)) != 1) {
            MLOG_T(
                1,
                "err: signed_record__rsa_decrypt(pubk_len[%ld], pubk[%p], in_len[%ld]) failed when decrypt "
                "block[%ld]. %s:%d\n",
                static_cast<long>(pubk_len), static_cast<const void *>(pubk), static_cast<long>(in_len),
                static_cast<long>(at / block), MLOG_AT);
            return -1;
        }
        // Advancing by the recovered length joins the pieces without gaps: blocks that yield 64
        // and 40 bytes give 104, not 256.
        total += static_cast<int64_t>(got);
    }
    return total;
}

json_object *signed_record_decode(int64_t key_bits, int64_t pubk_len, const char *pubk, int64_t data_len,
                                  const void *data) {
    // The cap on data_len keeps the later data_len + 1 and data_len + 1024 from overflowing.
    // key_bits is tested for zero and otherwise only logged.
    if (!key_bits || pubk_len <= 0 || pubk_len > 0x7fffffff || !pubk || data_len <= 0 || !data ||
        data_len > INT64_MAX / 2) {
        MLOG_T(1,
               "err: signed_record_decode(key_bits[%ld], pubk_len[%ld], pubk[%p], data_len[%ld], data[%p]) "
               "failed "
               "with invalid param. %s:%d\n",
               static_cast<long>(key_bits), static_cast<long>(pubk_len), static_cast<const void *>(pubk),
               static_cast<long>(data_len), data, MLOG_AT);
        return nullptr;
    }
    uint8_t *owned = nullptr;
    const uint8_t *cipher = nullptr;
    const int64_t cipher_len = signed_record__data_decode(data_len, data, &owned, &cipher);
    if (cipher_len <= 0) {
        MLOG_T(1,
               "err: signed_record_decode(key_bits[%ld], pubk_len[%ld], pubk[%p], data_len[%ld], data[%p]) "
               "failed "
               "when decode payload. %s:%d\n",
               static_cast<long>(key_bits), static_cast<long>(pubk_len), static_cast<const void *>(pubk),
               static_cast<long>(data_len), data, MLOG_AT);
        return nullptr;
    }
    // Blocks shrink when opened, so data_len alone would hold the plain text. The extra 1024 lets
    // the whole-block room check pass for a short last block too, for keys up to 8192 bits, so the
    // failure is then reported as a decrypt error.
    const int64_t out_size = data_len + 1024;
    auto *out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(out_size)));
    json_object *record = nullptr;
    int64_t plain_len = -1;
    if (!out) {
        MLOG_T(1,
               "err: signed_record_decode(key_bits[%ld], pubk_len[%ld], pubk[%p], data_len[%ld], data[%p]) "
               "failed "
               "when malloc(%ld). %s:%d\n",
               static_cast<long>(key_bits), static_cast<long>(pubk_len), static_cast<const void *>(pubk),
               static_cast<long>(data_len), data, static_cast<long>(out_size), MLOG_AT);
    } else {
        plain_len = signed_record__rsa_decrypt(pubk_len, pubk, cipher_len, cipher, out_size, out);
        // Blocks that open but carry no bytes give 0 and are treated as a failure, so json_decode
        // never gets an empty text.
        if (plain_len > 0) {
            // The plain text has no NUL behind it, so its length must go along. A text the parser
            // refuses leaves record null with no log line from here.
            record = json_decode(static_cast<uint64_t>(plain_len), reinterpret_cast<const char *>(out));
        } else {
            MLOG_T(
                1,
                "err: signed_record_decode(key_bits[%ld], pubk_len[%ld], pubk[%p], data_len[%ld], data[%p]) "
                "failed when rsa decrypt. %s:%d\n",
                static_cast<long>(key_bits), static_cast<long>(pubk_len), static_cast<const void *>(pubk),
                static_cast<long>(data_len), data, MLOG_AT);
        }
        std::free(out);
    }
    // cipher may point into owned, so this has to wait until the decryption is done. For a raw
    // payload owned is null and the call does nothing.
    std::free(owned);
    return record;
}

int64_t signed_record_destroy(json_object *record) {
    return json_destroy(record);
}
