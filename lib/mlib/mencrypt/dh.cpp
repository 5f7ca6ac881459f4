/*
 * Runs one side of a Diffie-Hellman exchange on decimal texts, with OpenSSL big numbers doing the
 * arithmetic. dh_create copies the prime and root and draws the secret; the public key and the
 * shared key are computed on request into buffers sized by the prime. Both go through mod_exp,
 * which parses the texts, raises the base and writes the result back as digits. While a len_str
 * serves as output, its len holds the room on entry and the text length after success, so a buffer
 * left by a failure must be dropped before it can pass for a key. The key records handed out stay
 * inside the context and go with dh_destroy.
 */
#include "mencrypt/dh.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mencrypt.dh")

namespace {

// Texts in log lines are cut to 64 characters and marked with "..." when longer.
struct shown {
    const void *ptr;
    long len;
    // Serves as both width and precision of %*.*s, so printf reads at most this many characters
    // and the text needs no NUL behind it.
    int width;
    const char *text;
    const char *more;
};

// A null record or null data gives width 0 and an empty text, so a log line can be built from the
// very arguments that were refused. The result points into the record, which must outlive the log
// call. A text of 100 characters yields len 100, width 64 and the dots.
shown show(const len_str *s) {
    if (!s) return {nullptr, 0, 0, "", ""};
    const long len = static_cast<long>(s->len);
    const int n = s->data ? static_cast<int>(s->len > 64 ? 64 : s->len) : 0;
    return {s, len, n, s->data ? s->data : "", s->len > 64 ? "..." : ""};
}

long len_of(const len_str *s) {
    return s ? static_cast<long>(s->len) : 0;
}

// Frees a text that may hold key material after overwriting it.
void wipe(len_str *s) {
    // Must come before the clear, while data and len still describe the bytes. A record without
    // data skips the overwrite, which lets dh_destroy run on a half-built context.
    if (s->data) OPENSSL_cleanse(s->data, s->len);
    len_str_clear(s);
}

// BN_dec2bn would accept a leading minus sign and stop quietly at the first other character, so
// "-5" and "12a" are turned away beforehand. Null and empty texts are refused too.
bool all_digits(const len_str *s) {
    if (!s || !s->data || !s->len) return false;
    for (uint64_t i = 0; i < s->len; ++i)
        if (s->data[i] < '0' || s->data[i] > '9') return false;
    return true;
}

// Parses the whole text as an unsigned decimal number; a partial parse is a failure.
bool parse_dec(const len_str *s, BIGNUM **bn) {
    // BN_dec2bn reports its count as an int, which sets the length limit. *bn must start out null;
    // the number is then allocated by BN_dec2bn and freed by the caller, whatever the outcome.
    if (!all_digits(s) || s->len > 0x7fffffff) return false;
    std::string text(s->data, s->len);  // BN_dec2bn wants a NUL-terminated text
    const int n = BN_dec2bn(bn, text.c_str());
    // The copy may hold the secret exponent, and std::string does not clear its memory when it is
    // released.
    OPENSSL_cleanse(text.data(), text.size());
    return n == static_cast<int>(s->len);
}

// Uniform values below `range` (at most 250) from the system's cryptographic generator, by
// rejecting the bytes of the incomplete last stretch. false when the generator fails.
class csprng_digits {
  public:
    ~csprng_digits() { OPENSSL_cleanse(pool_, sizeof pool_); }
    bool next(unsigned range, unsigned *out) {
        // Largest multiple of range within 256: 250 for range 10, 255 for range 5. Each remainder
        // then comes from equally many byte values; without the cut, digits 0 to 5 would turn up
        // slightly more often than 6 to 9.
        const unsigned limit = 256 - 256 % range;
        for (int tries = 0; tries < 1024; ++tries) {
            if (pos_ == sizeof pool_) {
                if (RAND_bytes(pool_, sizeof pool_) != 1) return false;
                pos_ = 0;
            }
            // A rejected byte is consumed as well, so the next try looks at a fresh one.
            const unsigned b = pool_[pos_++];
            if (b < limit) {
                *out = b % range;
                return true;
            }
        }
        return false;  // not reached with a working generator
    }

  private:
    unsigned char pool_[64];
    // Starts at the end, so the first call to next fills the pool before reading from it.
    size_t pos_ = sizeof pool_;
};

// Writes `len` random decimal digits and a NUL into `out_str`, whose text length is the room
// (a length above the room or below 5 becomes room - 1). A secret of value 0 or 1 would make
// the public key trivial; such a draw is repeated.
int64_t dh_generate_rand_bnum(const len_str *in_limit, int64_t len, len_str *out_str) {
    // in_limit appears only in the log lines; the room comes from out_str alone. Length 0 is
    // refused, while other short or negative lengths are mapped to the room minus one.
    if (!out_str || len == 0) {
        MLOG_T(
            1,
            "err: dh_generate_rand_bnum(in_limit[%p{%ld}], len[%ld], out_str[%p{%ld}]) failed with invalid "
            "param. generate big num length should be more than 10. %s:%d\n",
            in_limit, len_of(in_limit), static_cast<long>(len), out_str, len_of(out_str), MLOG_AT);
        return -1;
    }
    const int64_t room = static_cast<int64_t>(out_str->len);
    if (len > room || len < 5) len = room - 1;
    // A room of 0 or 1 leaves no digit to draw once one is taken off.
    if (len < 1 || !out_str->data) {
        MLOG_T(1,
               "err: dh_generate_rand_bnum(in_limit[%p{%ld}], len[%ld], out_str[%p{%ld}]) failed when build "
               "str(%ld). %s:%d\n",
               in_limit, len_of(in_limit), static_cast<long>(len), out_str, len_of(out_str),
               static_cast<long>(len), MLOG_AT);
        return -1;
    }
    csprng_digits rng;
    for (int attempt = 0; attempt < 64; ++attempt) {
        bool trivial = true;
        for (int64_t i = 0; i < len; ++i) {
            unsigned d;
            if (!rng.next(10, &d)) {
                MLOG_T(
                    1,
                    "err: dh_generate_rand_bnum(in_limit[%p{%ld}], len[%ld], out_str[%p{%ld}]) failed when "
                    "build str(%ld). %s:%d\n",
                    in_limit, len_of(in_limit), static_cast<long>(len), out_str, len_of(out_str),
                    static_cast<long>(len), MLOG_AT);
                return -1;
            }
            out_str->data[i] = static_cast<char>('0' + d);
            // A draw is trivial when all digits before the last are 0 and the last is 0 or 1: 0001
            // keeps the flag, 0010 and 0002 clear it. Leading zeros are otherwise allowed, so the
            // value may have fewer digits than the text.
            if (i + 1 < len ? d != 0 : d > 1) trivial = false;
        }
        if (!trivial) break;
    }
    out_str->data[len] = 0;
    // From here on len is the length of the text and no longer the room.
    out_str->len = static_cast<uint64_t>(len);
    return 0;
}

// Results of mod_exp.
enum : int64_t {
    mod_exp_failed = -1,   // a text that does not parse, or a failed computation
    mod_exp_no_room = -2,  // the result does not fit (*need: its length)
};

// base^exp mod prime into `out`, whose text length is the room: 0 or mod_exp_*.
int64_t mod_exp(const len_str *base, const len_str *exp, const len_str *prime, len_str *out, int64_t *need) {
    // Stays at failure until the whole chain below has succeeded, so every path shares one
    // cleanup. *need is written only once a result exists.
    int64_t rc = mod_exp_failed;
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *b = nullptr, *e = nullptr, *p = nullptr, *r = BN_new();
    char *dec = nullptr;
    if (ctx && r && parse_dec(base, &b) && parse_dec(exp, &e) && parse_dec(prime, &p)) {
        // Makes BN_mod_exp take its constant-time path, so that its timing does not follow the
        // bits of the secret exponent. It has to be set before the call.
        BN_set_flags(e, BN_FLG_CONSTTIME);
        if (BN_mod_exp(r, b, e, p, ctx) == 1 && (dec = BN_bn2dec(r))) {
            const size_t n = std::strlen(dec);
            *need = static_cast<int64_t>(n);
            // The NUL goes behind up to out->len digits, so the buffer needs one byte more than
            // its len says: for prime 10007 the room is 5, the result can be 10006, and the NUL is
            // the sixth byte.
            if (n <= out->len && out->data) {
                std::memcpy(out->data, dec, n + 1);
                out->len = n;
                rc = 0;
            } else {
                rc = mod_exp_no_room;
            }
            OPENSSL_clear_free(dec, n + 1);
        }
    }
    // The BN free functions accept null, so numbers that were never parsed need no test. The
    // exponent and the result are also overwritten, as they may be the secret and the shared key.
    BN_free(b);
    BN_clear_free(e);
    BN_free(p);
    BN_clear_free(r);
    BN_CTX_free(ctx);
    return rc;
}

// Computes root^secret mod prime: root 5, secret 6 and prime 23 give 8. Only lack of room is
// logged at this level, with the size needed; other failures are left to the caller's log line.
int64_t dh_generate_pub_key(const len_str *in_prime, const len_str *in_root, const len_str *in_secret_key,
                            len_str *out_pub_key) {
    int64_t need = 0;
    const int64_t rc = mod_exp(in_root, in_secret_key, in_prime, out_pub_key, &need);
    if (rc == mod_exp_no_room)
        MLOG_T(1,
               "err: dh_generate_pub_key(in_prime[%p{%ld}], in_root[%p{%ld}], in_secret_key[%p{%ld}], "
               "out_pub_key[%p{%ld}]) error because not enough memory. need size [%ld]. %s:%d\n",
               in_prime, len_of(in_prime), in_root, len_of(in_root), in_secret_key, len_of(in_secret_key),
               out_pub_key, len_of(out_pub_key), static_cast<long>(need), MLOG_AT);
    return rc;
}

// The same computation with the peer's public key as base; in_root is only logged. With prime 23,
// peer key 19 and secret 6 the result is 2, which the peer also gets from key 8 and its secret 15.
int64_t dh_generate_share_key(const len_str *in_prime, const len_str *in_root, const len_str *in_secret_key_a,
                              const len_str *in_pub_key_b, len_str *out_share_key) {
    int64_t need = 0;
    const int64_t rc = mod_exp(in_pub_key_b, in_secret_key_a, in_prime, out_share_key, &need);
    if (rc == mod_exp_no_room)
        MLOG_T(1,
               "err: dh_generate_share_key(in_prime[%p{%ld}], in_root[%p{%ld}], in_secret_key_a[%p{%ld}], "
               "in_pub_key_b[%p{%ld}], out_share_key[%p{%ld}]) failed because not enough memory. need size "
               "[%ld]. %s:%d\n",
               in_prime, len_of(in_prime), in_root, len_of(in_root), in_secret_key_a, len_of(in_secret_key_a),
               in_pub_key_b, len_of(in_pub_key_b), out_share_key, len_of(out_share_key),
               static_cast<long>(need), MLOG_AT);
    return rc;
}

// 1 < key < prime - 1: the values 0, 1 and prime - 1 (and anything outside the group) give a
// shared key that an eavesdropper knows without the secret.
bool remote_key_ok(const len_str *prime, const len_str *key) {
    BIGNUM *p = nullptr, *k = nullptr;
    bool ok = false;
    // p has been lowered to prime - 1 by now, so the second comparison excludes that value too.
    // For prime 10007 the accepted keys are 2 to 10005.
    if (parse_dec(prime, &p) && parse_dec(key, &k) && BN_sub_word(p, 1) == 1)
        ok = BN_cmp(k, BN_value_one()) > 0 && BN_cmp(k, p) < 0;
    BN_free(p);
    BN_free(k);
    return ok;
}

bool present(const len_str &s) {
    return s.data && s.len;
}

}  // namespace

dh_mod *dh_create(const len_str *prime, const len_str *root) {
    // Only presence and length are tested. The digits are first parsed when a key is computed, and
    // whether the number is prime is not examined.
    if (!prime || !prime->data || prime->len < 5 || !root || !root->data || !root->len) {
        const shown p = show(prime), r = show(root);
        MLOG_T(1,
               "err: dh_create(prime[%p{%ld[%*.*s%s]}], root[%p{%ld[%*.*s%s]}]) failed with invalid param. "
               "%s:%d\n",
               p.ptr, p.len, p.width, p.width, p.text, p.more, r.ptr, r.len, r.width, r.width, r.text, r.more,
               MLOG_AT);
        return nullptr;
    }
    // Zeroed memory leaves all five records without data, so dh_destroy can clean up whichever
    // copies were made before a failure. The secret gets no text yet, just room for as many
    // characters as the prime has.
    auto *mod = static_cast<dh_mod *>(std::calloc(1, sizeof(dh_mod)));
    if (!mod || len_str_dup(&mod->prime, prime->len, prime->data) ||
        len_str_dup(&mod->root, root->len, root->data) || len_str_dup(&mod->secret, prime->len, nullptr)) {
        const shown p = show(prime), r = show(root);
        MLOG_T(
            1,
            "err: dh_create(prime[%p{%ld[%*.*s%s]}], root[%p{%ld[%*.*s%s]}]) failed when build mod. %s:%d\n",
            p.ptr, p.len, p.width, p.width, p.text, p.more, r.ptr, r.len, r.width, r.width, r.text, r.more,
            MLOG_AT);
        dh_destroy(mod);
        return nullptr;
    }
    // Length rule: prime length - 1 - (0..4), drawn like the digits.
    csprng_digits rng;
    unsigned cut = 0;
    const bool drawn = rng.next(5, &cut);
    // A 300-digit prime gives 299 down to 295 digits. A 7-digit prime gives 6 down to 2, of which
    // 4, 3 and 2 are then raised to 6.
    int64_t len = static_cast<int64_t>(prime->len) - 1 - static_cast<int64_t>(cut);
    // A 5-digit prime can give 0 here, which the digit generator would refuse: every length
    // below 5 means "the room minus one".
    if (len < 5) len = static_cast<int64_t>(prime->len) - 1;
    if (!drawn || dh_generate_rand_bnum(&mod->prime, len, &mod->secret) != 0) {
        const shown p = show(prime), r = show(root);
        MLOG_T(1,
               "err: dh_create(prime[%p{%ld[%*.*s%s]}], root[%p{%ld[%*.*s%s]}]) failed when generate secret "
               "key. %s:%d\n",
               p.ptr, p.len, p.width, p.width, p.text, p.more, r.ptr, r.len, r.width, r.width, r.text, r.more,
               MLOG_AT);
        dh_destroy(mod);
        return nullptr;
    }
    return mod;
}

int64_t dh_destroy(dh_mod *mod) {
    if (!mod) {
        MLOG_T(1, "err: dh_destroy(mod[%p]) failed with invalid param. %s:%d\n", static_cast<void *>(mod),
               MLOG_AT);
        return -1;
    }
    wipe(&mod->prime);
    wipe(&mod->root);
    wipe(&mod->secret);
    wipe(&mod->pub_key);
    wipe(&mod->share_key);
    std::free(mod);
    return 0;
}

len_str *dh_get_public_key(dh_mod *mod) {
    if (!mod || !present(mod->prime) || !present(mod->root) || !present(mod->secret)) {
        MLOG_T(1, "err: dh_get_public_key(mod[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(mod), MLOG_AT);
        return nullptr;
    }
    // Nothing in these functions alters the secret after dh_create, so a computed public key stays
    // valid for the life of the context.
    if (present(mod->pub_key)) return &mod->pub_key;
    // The result is smaller than the prime and so has no more digits; the prime's length is room
    // enough.
    if (len_str_dup(&mod->pub_key, mod->prime.len, nullptr)) {
        MLOG_T(1, "err: dh_get_public_key(mod[%p]) failed when prepare prime buf. %s:%d\n",
               static_cast<void *>(mod), MLOG_AT);
        return nullptr;
    }
    if (dh_generate_pub_key(&mod->prime, &mod->root, &mod->secret, &mod->pub_key) != 0) {
        // The buffer's len still holds the room, so if it stayed, the next call would take it for
        // a finished key.
        len_str_clear(&mod->pub_key);
        MLOG_T(1, "err: dh_get_public_key(mod[%p]) failed when generate secret key and public key. %s:%d\n",
               static_cast<void *>(mod), MLOG_AT);
        return nullptr;
    }
    return &mod->pub_key;
}

len_str *dh_get_share_key(dh_mod *mod, const len_str *remote_key) {
    // remote_key_ok comes last because it needs both texts to be there. A refusal returns before
    // the wipe below, so the shared key of an earlier call remains.
    if (!mod || !present(mod->prime) || !present(mod->root) || !present(mod->secret) || !remote_key ||
        !remote_key->data || !remote_key->len || !remote_key_ok(&mod->prime, remote_key)) {
        const shown k = show(remote_key);
        MLOG_T(
            1,
            "err: dh_get_share_key(mod[%p], remote_key[%p{%ld[%*.*s%s]}]) failed with invalid param. %s:%d\n",
            static_cast<void *>(mod), k.ptr, k.len, k.width, k.width, k.text, k.more, MLOG_AT);
        return nullptr;
    }
    // The record is reused: a pointer returned by an earlier call shows the new key from now on,
    // so callers who need the old one must have copied it.
    wipe(&mod->share_key);
    if (len_str_dup(&mod->share_key, mod->prime.len, nullptr)) {
        const shown k = show(remote_key);
        MLOG_T(
            1,
            "err: dh_get_share_key(mod[%p], remote_key[%p{%ld[%*.*s%s]}]) failed when prepare sharekey buf. "
            "%s:%d\n",
            static_cast<void *>(mod), k.ptr, k.len, k.width, k.width, k.text, k.more, MLOG_AT);
        return nullptr;
    }
    if (dh_generate_share_key(&mod->prime, &mod->root, &mod->secret, remote_key, &mod->share_key) != 0) {
        wipe(&mod->share_key);
        const shown k = show(remote_key);
        MLOG_T(1,
               "err: dh_get_share_key(mod[%p], remote_key[%p{%ld[%*.*s%s]}]) faile when generate share key. "
               "%s:%d\n",
               static_cast<void *>(mod), k.ptr, k.len, k.width, k.width, k.text, k.more, MLOG_AT);
        return nullptr;
    }
    return &mod->share_key;
}
