// Single DES is only behind OpenSSL 3's deprecated low-level interface (or the legacy provider);
// the protocol fixes it.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "tools/cloud_stub/protocol.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("tools.cloud_stub.protocol")

namespace cloud_stub {

namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The same order as kStd64 except that '_' stands for 62 and '.' for 63; node ids use it.
constexpr char kDot64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

// The search covers exactly 64 characters, so the closing NUL of the alphabet never matches. -1
// marks a character outside the alphabet.
int b64_value(const char *alphabet, char c) {
    const char *p = static_cast<const char *>(std::memchr(alphabet, c, 64));
    return p && c ? int(p - alphabet) : -1;
}

// Base64 text without pads (a trailing run of `pad` characters is dropped first when pad != 0).
std::optional<std::string> b64_decode(std::string_view text, const char *alphabet, char pad) {
    if (pad)
        while (!text.empty() && text.back() == pad) text.remove_suffix(1);
    // Each character carries 6 bits, so two left over after the groups of four give one byte and
    // three give two, but a single one cannot fill a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(alphabet, c);
        if (v < 0) return std::nullopt;
        // acc is never cleared: bits already given out move up and fall off the top, and only the
        // lowest `bits` bits still count. For "TW" the values 19 and 22 make 1238; its upper 8
        // bits give 77, 'M', and 4 bits remain.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    // The unused low bits of the last character must be zero in a canonical text.
    if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
    return out;
}

// This and the next three deleters let unique_ptr own OpenSSL objects, so that early returns free
// them.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};

// Serves both directions, chosen by enc. len must be a multiple of 8, and out must have room for
// len bytes; des_decrypt refuses other sizes and des_encrypt fills the last block before calling.
void des_cbc(const unsigned char *in, unsigned char *out, size_t len, std::string_view key_text, int enc) {
    Digest d = md5(key_text);
    DES_cblock key;
    std::memcpy(key, d.data(), 8);
    DES_key_schedule ks;
    // The unchecked form skips the tests for parity and weak keys; bytes cut from an MD5 rarely
    // have the right parity.
    DES_set_key_unchecked(&key, &ks);
    // DES_ncbc_encrypt writes the last cipher block back into iv, so it has to be a fresh zero
    // block in each call.
    DES_cblock iv = {0};
    DES_ncbc_encrypt(in, out, long(len), &ks, &iv, enc);
}

// DER length octets.
std::string der_length(size_t n) {
    // A length below 128 is its own octet. Longer ones start with 0x80 plus the number of length
    // bytes, then the length in big-endian order: 130 becomes 81 82 and 300 becomes 82 01 2c.
    if (n < 0x80) return std::string(1, char(n));
    std::string bytes;
    while (n) {
        bytes.insert(bytes.begin(), char(n & 0xff));
        n >>= 8;
    }
    return std::string(1, char(0x80 | bytes.size())) + bytes;
}

std::string der_integer(std::string magnitude) {
    while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(0, 1);
    // DER integers are signed, so a magnitude with its top bit set gets a zero byte in front to
    // stay positive, and an empty one becomes a single zero byte. 17 encodes as 02 01 11, 128 as
    // 02 02 00 80.
    if (magnitude.empty() || (uint8_t(magnitude[0]) & 0x80)) magnitude.insert(magnitude.begin(), '\0');
    return std::string(1, '\x02') + der_length(magnitude.size()) + magnitude;
}

std::string bn_bytes(const BIGNUM *bn) {
    std::string out(size_t(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// Draws fresh keys until one encodes without the bytes that cannot stand in the JSON string. With
// 4 of 256 byte values barred and a 128-byte modulus, about 13 percent of the keys pass, so 200
// attempts leave ample room. A failing OpenSSL call ends the loop at once instead of using up the
// attempts.
std::string make_server_key_der() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        std::unique_ptr<BIGNUM, BnFree> e(BN_new());
        // The size of 1023 bits matters: the modulus fills 128 bytes with the top bit clear, so
        // der_integer adds no zero byte. A 1024-bit modulus would always bring a NUL into the
        // encoding, and no attempt could pass.
        if (!ctx || !e || EVP_PKEY_keygen_init(ctx.get()) <= 0 || !BN_set_word(e.get(), 17) ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1023) <= 0 ||
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
            break;
        EVP_PKEY *raw = nullptr;
        if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) break;
        std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
        BIGNUM *n = nullptr, *ex = nullptr;
        if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
            !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &ex)) {
            // EVP_PKEY_get_bn_param allocates the numbers and the caller owns them. BN_free takes
            // null, so this also holds when only one was made.
            BN_free(n);
            BN_free(ex);
            break;
        }
        std::string body = der_integer(bn_bytes(n)) + der_integer(bn_bytes(ex));
        BN_free(n);
        BN_free(ex);
        std::string der = std::string(1, '\x30') + der_length(body.size()) + body;
        // The explicit length 4 is needed because the set contains a NUL, at which a plain C
        // string would end.
        if (der.find_first_of(std::string("\"\\\0\n", 4)) == std::string::npos) return der;
    }
    MLOG_T(1, "err: server_key_der() failed when making a key. %s:%d\n", MLOG_AT);
    return std::string();
}

}  // namespace

// ---- node ids ------------------------------------------------------------------------------

int64_t nid_decode(std::string_view text, NidToken *out) {
    if (!out) return nid_bad_text;
    *out = NidToken{};
    if (text.empty() || text.size() > max_nid_text) return nid_bad_text;
    std::optional<std::string> raw = b64_decode(text, kDot64, 0);
    if (!raw) return nid_bad_text;
    const std::string &b = *raw;
    // 17 bytes are the version character and the seal. A token of just that length has no parts
    // and still reads as nid_ok.
    if (b.size() < 17 || b[0] != '0') return nid_bad_version;
    // Parts are collected here and moved to out only at the end, so a failure halfway leaves out
    // cleared.
    NidToken t;
    std::memcpy(t.seal.data(), b.data() + 1, 16);
    // Kept byte for byte, because nid_seal_matches hashes these bytes and not the decoded numbers.
    t.sealed = b.substr(17);
    size_t i = 17;
    int stage = 0;  // parts come in the order counter, link id, value, bytes; each once
    // Reads n big-endian bytes at i and moves i past them; a short rest fails without moving. With
    // n = 0 the value is 0, so tag 0x40 alone sets the counter to 0, which differs from having no
    // counter.
    auto number = [&](size_t n, uint64_t *v) {
        if (b.size() - i < n) return false;
        *v = 0;
        for (size_t k = 0; k < n; ++k) *v = (*v << 8) | uint8_t(b[i + k]);
        i += n;
        return true;
    };
    while (i < b.size()) {
        uint8_t tag = uint8_t(b[i++]);
        uint64_t v = 0;
        // A part may be left out, but once a later one is read, stage shuts out the earlier tags
        // and a repeat, which then end in nid_bad_part. The bytes 42 01 02 61 07 A1 78 read as
        // counter 258, link id 7 and the carried byte 'x'.
        if (tag >= 0x40 && tag <= 0x44 && stage < 1) {
            if (!number(tag - 0x40u, &v)) return nid_bad_part;
            t.counter = uint32_t(v);
            stage = 1;
        } else if (tag >= 0x61 && tag <= 0x68 && stage < 2) {
            if (!number(tag - 0x60u, &v)) return nid_bad_part;
            t.link_id = v;
            stage = 2;
        } else if (tag >= 0x80 && tag <= 0x84 && stage < 3) {
            if (!number(tag - 0x80u, &v)) return nid_bad_part;
            t.value = uint32_t(v);
            stage = 3;
        } else if (tag >= 0xA0 && stage < 4) {
            // The length sits in the tag itself, so at most 0xFF - 0xA0 = 95 bytes are carried. i
            // never passes b.size(), so the subtraction in the next test cannot wrap.
            size_t n = tag - 0xA0u;
            if (b.size() - i < n) return nid_bad_part;
            t.bytes = b.substr(i, n);
            i += n;
            stage = 4;
        } else {
            return nid_bad_part;
        }
    }
    *out = std::move(t);
    return nid_ok;
}

bool nid_seal_matches(const NidToken &token, std::string_view key) {
    // The key's length goes into the hash as one byte; a key of 256 bytes would wrap to 0 there.
    if (key.size() > 255) return false;
    std::string covered = token.sealed;
    covered.push_back(char(key.size()));
    covered.append(key);
    return md5(covered) == token.seal;
}

// ---- digests and DES ---------------------------------------------------------------------

Digest md5(std::string_view data) {
    Digest d{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_md5(), nullptr);
    return d;
}

size_t utf16_length(std::string_view s) {
    size_t units = 0;
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        // The high bits of the first byte give the sequence length: 110 means 2, 1110 means 3,
        // 11110 means 4. A stray continuation byte gives 0 and is counted as malformed, after
        // which reading goes on at the very next byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            ++units;
            ++i;
            continue;
        }
        // A four-byte sequence lies above U+FFFF and takes a surrogate pair in UTF-16, hence two
        // units.
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// The count is in UTF-16 units but the cut is in bytes. ASCII text is hashed whole, while "é1" has
// 3 bytes and 2 units, so just the two bytes of 'é' are hashed. Digests to be compared must all be
// made this way.
Digest password_digest(std::string_view utf8) {
    size_t n = utf16_length(utf8);
    return md5(utf8.substr(0, n < utf8.size() ? n : utf8.size()));
}

// Filler is left in the result; removing it is up to the caller, as context_document does.
std::optional<std::string> des_decrypt(std::string_view cipher, std::string_view key_text) {
    if (cipher.empty() || cipher.size() % 8) return std::nullopt;
    std::string out(cipher.size(), '\0');
    des_cbc(reinterpret_cast<const unsigned char *>(cipher.data()),
            reinterpret_cast<unsigned char *>(out.data()), cipher.size(), key_text, DES_DECRYPT);
    return out;
}

std::string des_encrypt(std::string_view plain, std::string_view key_text) {
    std::string in(plain);
    // Rounds up to whole blocks: 9 bytes become 16, and 8 stay 8. The filler is not recorded, so
    // after decryption it looks the same as zero bytes that belonged to the text.
    in.resize((in.size() + 7) / 8 * 8, '\0');
    if (in.empty()) return std::string();
    std::string out(in.size(), '\0');
    des_cbc(reinterpret_cast<const unsigned char *>(in.data()), reinterpret_cast<unsigned char *>(out.data()),
            in.size(), key_text, DES_ENCRYPT);
    return out;
}

std::optional<Digest> proof_digest(std::string_view hex, std::string_view key_text) {
    // 32 digits make 16 bytes, two DES blocks, which is what keeps the fixed 16-byte copy below
    // within the plain text. A wrong key text is not noticed here; it just yields another digest.
    if (hex.size() != 32) return std::nullopt;
    std::optional<std::string> cipher = from_hex(hex);
    if (!cipher) return std::nullopt;
    std::optional<std::string> plain = des_decrypt(*cipher, key_text);
    if (!plain) return std::nullopt;
    Digest d{};
    std::memcpy(d.data(), plain->data(), 16);
    return d;
}

std::optional<std::string> context_document(std::string_view context, std::string_view key_text) {
    constexpr std::string_view prefix = "data:application/octet-stream;base64,";
    if (context.size() <= prefix.size() || context.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::optional<std::string> cipher = base64_decode(context.substr(prefix.size()));
    if (!cipher) return std::nullopt;
    std::optional<std::string> plain = des_decrypt(*cipher, key_text);
    if (!plain) return std::nullopt;
    // des_decrypt never returns an empty string, so the first byte exists. The filler stands in
    // front of the document: 13 bytes of JSON need P = 3, that is 03 FF FF, to reach 16.
    const uint8_t pad = uint8_t((*plain)[0]);
    if (pad < 1 || pad > 8 || plain->size() < pad) return std::nullopt;
    for (size_t k = 1; k < pad; ++k)
        if (uint8_t((*plain)[k]) != 0xFF) return std::nullopt;
    return plain->substr(pad);
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes digits of either case. Empty text gives an empty string, while an odd length or a foreign
// character gives none.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto val = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = val(hex[i]), l = val(hex[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(char(h * 16 + l));
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    return b64_decode(text, kStd64, '=');
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v =
            uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kStd64[(v >> s) & 63]);
    }
    // One byte left over gives two characters and "==", two give three and "=": "M" becomes
    // "TQ==".
    if (size_t rest = bytes.size() - i) {
        uint32_t v =
            uint32_t(uint8_t(bytes[i])) << 16 | (rest > 1 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out.push_back(kStd64[(v >> 18) & 63]);
        out.push_back(kStd64[(v >> 12) & 63]);
        out.push_back(rest > 1 ? kStd64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// ---- signed records ----------------------------------------------------------------------

std::optional<std::string> sign_record(std::string_view private_pem, std::string_view plain) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_pem.data(), int(private_pem.size())));
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        MLOG_T(1, "err: sign_record() failed when reading the private key. %s:%d\n", MLOG_AT);
        return std::nullopt;
    }
    const size_t block = size_t(EVP_PKEY_get_size(key.get()));
    if (block <= 11) return std::nullopt;
    const size_t chunk = block - 11;  // PKCS#1 v1.5 padding takes 11 bytes of each block
    std::string cipher;
    // The test for off == 0 lets an empty text through once, so it still yields one block. With a
    // 128-byte key chunk is 117, and 200 bytes of text become two blocks, 256 bytes in all.
    for (size_t off = 0; off < plain.size() || off == 0; off += chunk) {
        // No digest is set on the context, so EVP_PKEY_sign pads the given bytes as they are
        // instead of treating them as a hash of a named kind.
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
            return std::nullopt;
        std::string_view part = plain.substr(off, chunk);
        std::string out(block, '\0');
        size_t out_len = out.size();
        if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &out_len,
                          reinterpret_cast<const unsigned char *>(part.data()), part.size()) <= 0) {
            MLOG_T(1, "err: sign_record() failed when signing a block. %s:%d\n", MLOG_AT);
            return std::nullopt;
        }
        out.resize(out_len);
        cipher += out;
        if (plain.empty()) break;
    }
    return "data:application/octet-stream;base64," + base64_encode(cipher);
}

const std::string &server_key_der() {
    // The static is initialised once, even with several threads calling. An empty result is kept
    // as well: a failure is not tried again in the same process.
    static const std::string der = make_server_key_der();
    return der;
}

}  // namespace cloud_stub
