// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104). The block function uses the processor's
// SHA instructions when it has them and the portable rounds otherwise.
#include <atomic>
#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/digest_internal.h"
#include "mcore/printf_ex.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Computes SHA-256 digests incrementally, and keyed HMACs on top of them. sha256_update feeds
// whole 64-byte blocks to sha256__transform straight from the caller's memory and keeps the
// remainder, at most 63 bytes, in the context. sha256_final pads that remainder, writes the digest
// and resets the context for the next message. sha256__transform picks a block function on each
// call; both produce the same state, so a message may switch between them midway. The acceleration
// switch is shared by all contexts.
PRINTF_EX_MODULE("lib.mlib.mcore.sha256")

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay within 1..31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The callers pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void sha256__transform_portable(uint32_t st[8], const uint8_t *data, uint64_t blocks) {
    while (blocks--) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = be_get32(data + 4 * i);
        // Each new word depends on four earlier ones, so the schedule must be filled in ascending
        // order: w[16] comes from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 64; ++i) {
            // t1 and t2 are taken from the old working variables before the shift below, which
            // runs from h back to a so that each value is copied before it is overwritten. e needs
            // the old d, hence its place before d = c.
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's result to the state it started from chains the blocks, so they must
        // be processed in message order.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        data += 64;
    }
}

#if defined(__x86_64__)
// Enables these instruction sets for the marked function alone, so the rest of the file still runs
// on processors without them. Such a function may be called only after sha256__has_shani()
// returned true.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds; for groups 4..15 the message words are first extended from the previous four
// groups, which rotate through w0..w3.
#define SHA_ROUNDS4(g, cur, m1, m2, m3)                                                                     \
    do {                                                                                                    \
        if ((g) >= 4) {                                                                                     \
            cur = _mm_sha256msg1_epu32(cur, m3);                                                            \
            cur = _mm_add_epi32(cur, _mm_alignr_epi8(m1, m2, 4));                                           \
            cur = _mm_sha256msg2_epu32(cur, m1);                                                            \
        }                                                                                                   \
        __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kK + 4 * (g)))); \
        st1 = _mm_sha256rnds2_epu32(st1, st0, msg);                                                         \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                                 \
        st0 = _mm_sha256rnds2_epu32(st0, st1, msg);                                                         \
    } while (0)

// Keeps the state in the a b e f / c d g h arrangement that the SHA round instruction expects,
// converting once on entry and once on exit rather than for each block.
SHA_TARGET void sha256__transform_shani(uint32_t st[8], const uint8_t *data, uint64_t blocks) {
    // Reverses the bytes inside each 32-bit lane, since message words are big-endian and the
    // processor is little-endian.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st));      // a b c d
    __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st + 4));  // e f g h
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    st1 = _mm_shuffle_epi32(st1, 0x1B);
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);  // a b e f (high to low)
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);       // c d g h
    while (blocks--) {
        // The rounds overwrite both halves of the state, and the sums after group 15 still need
        // the values from before the block.
        const __m128i save0 = st0, save1 = st1;
#define SHA_LOAD(i) \
    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * (i))), bswap)
        __m128i w0 = SHA_LOAD(0), w1 = SHA_LOAD(1), w2 = SHA_LOAD(2), w3 = SHA_LOAD(3);
#undef SHA_LOAD
        // The arguments after the group number are the register to renew, then the groups one, two
        // and three back. In group 4, w0 still holds words 0..3 and becomes words 16..19 from w3
        // (12..15), w2 (8..11) and w1 (4..7). The register order therefore repeats every four
        // groups, and changing it would mix up the schedule.
        SHA_ROUNDS4(0, w0, w3, w2, w1);
        SHA_ROUNDS4(1, w1, w0, w3, w2);
        SHA_ROUNDS4(2, w2, w1, w0, w3);
        SHA_ROUNDS4(3, w3, w2, w1, w0);
        SHA_ROUNDS4(4, w0, w3, w2, w1);
        SHA_ROUNDS4(5, w1, w0, w3, w2);
        SHA_ROUNDS4(6, w2, w1, w0, w3);
        SHA_ROUNDS4(7, w3, w2, w1, w0);
        SHA_ROUNDS4(8, w0, w3, w2, w1);
        SHA_ROUNDS4(9, w1, w0, w3, w2);
        SHA_ROUNDS4(10, w2, w1, w0, w3);
        SHA_ROUNDS4(11, w3, w2, w1, w0);
        SHA_ROUNDS4(12, w0, w3, w2, w1);
        SHA_ROUNDS4(13, w1, w0, w3, w2);
        SHA_ROUNDS4(14, w2, w1, w0, w3);
        SHA_ROUNDS4(15, w3, w2, w1, w0);
        st0 = _mm_add_epi32(st0, save0);
        st1 = _mm_add_epi32(st1, save1);
        data += 64;
    }
    // Undoes the entry shuffle, so that st again holds a..h in order and the portable rounds can
    // continue from it.
    tmp = _mm_shuffle_epi32(st0, 0x1B);
    st1 = _mm_shuffle_epi32(st1, 0xB1);
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);
    st1 = _mm_alignr_epi8(st1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), st0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st + 4), st1);
}

// The processor is queried once, on the first call; the static's initialization is thread-safe,
// and later calls just read the result.
bool sha256__has_shani() {
    static const bool has = [] {
        unsigned a, b, c, d;
        // Bit 29 of EBX in CPUID leaf 7, subleaf 0 reports the SHA extensions. The two SSE levels
        // are checked separately because the transform also uses their shuffle, align and blend
        // instructions.
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29))) return false;
        return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    }();
    return has;
}
#endif

std::atomic<bool> g_accel{true};

// Leaves old bytes in buf: with buf_len at 0 they are overwritten before they are hashed.
void sha256__reset(sha256_ctx *ctx) {
    std::memcpy(ctx->state, kInit, sizeof kInit);
    ctx->blocks[0] = ctx->blocks[1] = 0;
    ctx->buf_len = 0;
}

// Joins the two 32-bit halves, low half first, so that a carry gets through: 0xffffffff in
// blocks[0] plus 1 gives 0 there and 1 in blocks[1].
void sha256__count(sha256_ctx *ctx, uint64_t n) {
    uint64_t b = (uint64_t(ctx->blocks[1]) << 32 | ctx->blocks[0]) + n;
    ctx->blocks[0] = uint32_t(b);
    ctx->blocks[1] = uint32_t(b >> 32);
}

}  // namespace

// Returns the previous setting, so a caller can put it back afterwards.
bool sha256__accel_set(bool on) {
    return g_accel.exchange(on);
}

void sha256__transform(uint32_t state[8], const uint8_t *data, uint64_t blocks) {
#if defined(__x86_64__)
    // A relaxed load is enough because the flag guards no other data, and a late view of it
    // changes only the speed.
    if (g_accel.load(std::memory_order_relaxed) && sha256__has_shani()) {
        sha256__transform_shani(state, data, blocks);
        return;
    }
#endif
    sha256__transform_portable(state, data, blocks);
}

int64_t sha256_init(sha256_ctx *ctx) {
    if (!ctx) return -1;
    sha256__reset(ctx);
    return 0;
}

// Accepts a message in pieces of whatever size, but an empty piece is an error, not a no-op. With
// 60 bytes buffered and 200 more arriving, 4 complete the buffered block, 192 are hashed in place
// as three blocks, and the last 4 are buffered.
int64_t sha256_update(sha256_ctx *ctx, uint64_t len, const void *data) {
    if (!ctx || !len || !data || ctx->buf_len >= 64) {
        MLOG(1, "err: sha256_update(ctx[%p], len[%ld], data[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(ctx), static_cast<long>(len), data, MLOG_AT);
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    if (ctx->buf_len) {
        uint64_t take = 64 - ctx->buf_len < len ? 64 - ctx->buf_len : len;
        std::memcpy(ctx->buf + ctx->buf_len, p, take);
        ctx->buf_len += static_cast<uint32_t>(take);
        p += take;
        len -= take;
        // The input ran out before the block was full, so there is nothing to hash yet.
        if (ctx->buf_len < 64) return 0;
        sha256__transform(ctx->state, ctx->buf, 1);
        sha256__count(ctx, 1);
        ctx->buf_len = 0;
    }
    if (len >= 64) {
        sha256__transform(ctx->state, p, len / 64);
        sha256__count(ctx, len / 64);
        p += len & ~uint64_t(63);
        len &= 63;
    }
    if (len) {
        std::memcpy(ctx->buf, p, len);
        ctx->buf_len = static_cast<uint32_t>(len);
    }
    return 0;
}

// Writes the first len bytes of the digest, so 32 gives the full value and less truncates it. A
// rejected call leaves the context as it was, while a successful one resets it, even with len 0.
int64_t sha256_final(sha256_ctx *ctx, uint64_t len, uint8_t *digest) {
    if (!ctx || !digest || len > 32 || ctx->buf_len >= 64) {
        MLOG(1, "err: sha256_final(ctx[%p], len[%ld], digest[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(ctx), static_cast<long>(len), static_cast<void *>(digest), MLOG_AT);
        return -1;
    }
    // The length field counts message bits only, and the padding blocks below bypass
    // sha256__count. For a 3-byte message it is (0 * 64 + 3) * 8 = 24.
    uint64_t bits = ((uint64_t(ctx->blocks[1]) << 32 | ctx->blocks[0]) * 64 + ctx->buf_len) * 8;
    uint32_t used = ctx->buf_len;
    ctx->buf[used++] = 0x80;
    // The last 8 bytes of the final block belong to the length. With 55 bytes buffered the marker
    // ends exactly at 56 and one block is enough; with 56 it ends at 57, so this block is
    // zero-filled and hashed and the length goes into another one.
    if (used > 56) {
        std::memset(ctx->buf + used, 0, 64 - used);
        sha256__transform(ctx->state, ctx->buf, 1);
        used = 0;
    }
    std::memset(ctx->buf + used, 0, 56 - used);
    be_put64(ctx->buf + 56, bits);
    sha256__transform(ctx->state, ctx->buf, 1);
    uint8_t full[32];
    for (int i = 0; i < 8; ++i) be_put32(full + 4 * i, ctx->state[i]);
    std::memcpy(digest, full, len);
    sha256__reset(ctx);
    return 0;
}

// digest must have room for 32 bytes. A null key is accepted only with length 0, and empty data is
// refused, as sha256_update would refuse it. The data is read completely before digest is written.
int64_t sha256_hmac(uint64_t key_len, const void *key, uint64_t data_len, const void *data, uint8_t *digest) {
    if ((!key && key_len) || !data_len || !data || !digest) {
        MLOG(1,
             "err: sha256_hmac(key_len[%ld], key[%p], data_len[%ld], data[%p], disgest[%p]) failed with "
             "invalid param. %s:%d\r\n",
             static_cast<long>(key_len), key, static_cast<long>(data_len), data, static_cast<void *>(digest),
             MLOG_AT);
        return -1;
    }
    uint8_t k[64] = {};
    sha256_ctx ctx;
    // A key longer than one block is replaced by its 32-byte hash, while one of exactly 64 bytes
    // is used as it is. The bytes of k past the key or hash stay zero.
    if (key_len > 64) {
        sha256_update(&ctx, key_len, key);
        sha256_final(&ctx, 32, k);
    } else if (key_len) {
        std::memcpy(k, key, key_len);
    }
    uint8_t pad[64], inner[32];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    sha256_update(&ctx, 64, pad);
    sha256_update(&ctx, data_len, data);
    sha256_final(&ctx, 32, inner);
    // sha256_final has reset the context, so the outer hash starts afresh here. It covers this
    // second pad and the inner digest, not the data again.
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    sha256_update(&ctx, 64, pad);
    sha256_update(&ctx, 32, inner);
    sha256_final(&ctx, 32, digest);
    return 0;
}
