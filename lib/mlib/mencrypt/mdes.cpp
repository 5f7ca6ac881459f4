// The protocol fixes single DES, which OpenSSL 3 keeps only behind its deprecated low-level
// interface (or the legacy provider for EVP). This file is the one place that uses it.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "mencrypt/mdes.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstdlib>
#include <cstring>

#include "mcore/digest.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mencrypt.mdes")

namespace {

// Bounds the input of both functions. The longest input fills 1024 bytes after padding in either
// scheme, which makes 2048 hex characters.
constexpr int64_t max_len = 1023;

// The plain text and the pass phrase are secrets (a password digest and a shared key): failure
// lines show only whether they were given.
const char *hidden(const void *p) {
    return p ? "(hidden)" : "(null)";
}

// CBC over `len` bytes (a multiple of 8) with the key from MD5(pass) and a zero IV.
void des_cbc(const unsigned char *in, unsigned char *out, int64_t len, const char *pass, int64_t pass_len) {
    uint8_t digest[16];
    // The cast loses nothing: mdes_enc refuses lengths above UINT32_MAX, and mdes_enc_hex takes a
    // positive int.
    md5_digest(pass, static_cast<uint32_t>(pass_len), digest);
    DES_cblock key;
    // The key is the first 8 of the 16 digest bytes.
    std::memcpy(key, digest, sizeof key);
    DES_key_schedule ks;
    // Digest bytes rarely have the odd parity that the checked variant insists on, so that one
    // would refuse most pass phrases.
    DES_set_key_unchecked(&key, &ks);
    DES_cblock iv = {0};
    // The call writes the last cipher block back into iv. A local iv gives each call the same
    // start, so equal data and pass give equal output.
    DES_ncbc_encrypt(in, out, static_cast<long>(len), &ks, &iv, DES_ENCRYPT);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&ks, sizeof ks);
}

}  // namespace

// Fills the input up with zero bytes and writes the cipher text as hex. *out_len is the room on
// entry and the number of characters on success; a failure leaves it unchanged.
int mdes_enc_hex(const char *in, int in_len, const char *pass, int pass_len, char *out, int *out_len) {
    // Rounds up to whole blocks: 5 gives 8, 8 stays 8, 9 gives 16. Widening first keeps the
    // addition from overflowing an int.
    const int64_t padded = (static_cast<int64_t>(in_len) + 7) / 8 * 8;
    if (!in || in_len < 1 || in_len > max_len || !pass || pass_len <= 0 || !out || !out_len ||
        *out_len < 2 * padded) {
        MLOG_T(1,
               "err: mdes_enc_hex( in:%s, in_len:%d, pass:%s, pass_len:%d, out:%p, out_len:%d ) fail for "
               "invalid param %s:%d\n",
               hidden(in), in_len, hidden(pass), pass_len, static_cast<void *>(out), out_len ? *out_len : 0,
               MLOG_AT);
        return -1;
    }
    // One zeroed block holds two halves, plain text and cipher text. The zeros left behind the
    // copied input are the padding.
    auto *plain = static_cast<unsigned char *>(std::calloc(2, static_cast<size_t>(padded)));
    if (!plain) {
        MLOG_T(1,
               "err: mdes_enc_hex( in:%s, in_len:%d, pass:%s, pass_len:%d, out:%p, out_len:%d ) fail when "
               "calloc %s:%d\n",
               hidden(in), in_len, hidden(pass), pass_len, static_cast<void *>(out), *out_len, MLOG_AT);
        return -1;
    }
    unsigned char *cipher = plain + padded;
    std::memcpy(plain, in, static_cast<size_t>(in_len));
    des_cbc(plain, cipher, padded, pass, pass_len);
    const int64_t n = pack_bin2hex(out, *out_len, cipher, padded);
    // Done before the result is examined, so success and failure both clear and release the block.
    OPENSSL_cleanse(plain, static_cast<size_t>(2 * padded));
    std::free(plain);
    if (n != 2 * padded) {
        MLOG_T(1,
               "err: mdes_enc_hex( in:%s, in_len:%d, pass:%s, pass_len:%d, out:%p, out_len:%d ) fail when "
               "pack_bin2hex %s:%d\n",
               hidden(in), in_len, hidden(pass), pass_len, static_cast<void *>(out), *out_len, MLOG_AT);
        return -1;
    }
    *out_len = static_cast<int>(n);
    return 0;
}

// Writes raw cipher bytes and returns their count, -1 for bad arguments or -2 when memory runs
// out. Unlike in mdes_enc_hex, the padding stands before the data and records its own length.
int64_t mdes_enc(const void *data, int64_t data_len, const char *pass, int64_t pass_len, void *buf,
                 int64_t buf_size) {
    // Adds at least one byte, since the count needs a place: 7 gives 8, but 8 gives 16.
    const int64_t padded = (data_len + 8) / 8 * 8;
    if (!data || data_len < 1 || data_len > max_len || !pass || pass_len <= 0 || pass_len > UINT32_MAX ||
        !buf || buf_size < padded) {
        MLOG_T(
            1,
            "err: mdes_enc(data[%p], data_len[%ld], pass[%p], pass_len[%ld], buf[%p], buf_size[%ld]) failed "
            "with invalid param %s:%d\n",
            data, static_cast<long>(data_len), static_cast<const void *>(pass), static_cast<long>(pass_len),
            buf, static_cast<long>(buf_size), MLOG_AT);
        return -1;
    }
    auto *plain = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(padded)));
    if (!plain) {
        MLOG_T(
            1,
            "err: mdes_enc(data[%p], data_len[%ld], pass[%p], pass_len[%ld], buf[%p], buf_size[%ld]) failed "
            "when malloc(%ld) buf. %s:%d\n",
            data, static_cast<long>(data_len), static_cast<const void *>(pass), static_cast<long>(pass_len),
            buf, static_cast<long>(buf_size), static_cast<long>(padded), MLOG_AT);
        return -2;
    }
    const int64_t pad = padded - data_len;
    // With 5 data bytes padded is 8 and pad is 3, so the block is 03 FF FF and then the data. The
    // first byte tells how many bytes to skip; with pad 1 the memset writes nothing.
    plain[0] = static_cast<unsigned char>(pad);
    std::memset(plain + 1, 0xFF, static_cast<size_t>(pad - 1));
    std::memcpy(plain + pad, data, static_cast<size_t>(data_len));
    // The data has already been copied, so buf may be the same memory as data.
    des_cbc(plain, static_cast<unsigned char *>(buf), padded, pass, pass_len);
    OPENSSL_cleanse(plain, static_cast<size_t>(padded));
    std::free(plain);
    return padded;
}
