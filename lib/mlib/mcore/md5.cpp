// MD5 (RFC 1321), rounds written out so that the compiler keeps the state in registers.
// Each step adds the message word and the constant before the previous step's result is
// needed, and the second round's function is written as the sum of two disjoint terms
// ((x & z) + (y & ~z)), which the processor can start before z is known.
#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/digest_internal.h"

namespace {

// c must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined. The steps
// below use 4 to 23.
inline uint32_t md5__rotl(uint32_t x, int c) {
    return (x << c) | (x >> (32 - c));
}

}  // namespace

// Takes y where x has a 1 bit and z where it has a 0, with no NOT: for x = 1 it reduces to z ^ y ^
// z = y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expects a block's words in a local array w. Only the first argument is written; sums wrap modulo
// 2^32, as MD5 requires.
#define MD5_STEP(f, a, b, c, d, k, t, s) (a) = (b) + md5__rotl((a) + (w[k] + (t)) + f((b), (c), (d)), (s))
// A bit of d selects b when 1 and c when 0, so the two terms never share a set bit and adding them
// carries nothing.
#define MD5_STEP_G(a, b, c, d, k, t, s) \
    (a) = (b) + md5__rotl((a) + (w[k] + (t)) + ((c) & ~(d)) + ((b) & (d)), (s))

// Folds blocks * 64 bytes into state; a count of 0 leaves it unchanged.
void md5__transform(uint32_t state[4], const uint8_t *data, uint64_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    while (blocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = le_get32(data + 4 * i);
        // Kept for the addition that closes the block.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Rotating the argument order replaces moving values between variables; after four steps
        // the roles are back where they began. This round takes the words in order.
        MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22);

        // Word index is (5i + 1) mod 16: 1, 6, 11, 0 and so on.
        MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

        // Word index is (3i + 5) mod 16: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

        // Word index is 7i mod 16: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

        // Without adding the block's starting state, the steps could be run backwards from the
        // result.
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        data += 64;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// The block buffer needs no clearing, since a total of 0 marks it as empty.
void md5__init(md5__ctx *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->total = 0;
}

// Between calls, block holds the last total & 63 bytes not yet hashed. With 60 buffered and 10
// arriving, 4 complete the block and 6 go to its start; total becomes 70, and 70 & 63 = 6.
void md5__update(md5__ctx *ctx, const void *data, uint64_t len) {
    if (!data || !len) return;
    const auto *p = static_cast<const uint8_t *>(data);
    // Must be read before total grows, or the offset would count the new bytes.
    uint64_t used = ctx->total & 63;
    ctx->total += len;
    if (used) {
        uint64_t take = 64 - used < len ? 64 - used : len;
        std::memcpy(ctx->block + used, p, take);
        p += take;
        len -= take;
        if (used + take < 64) return;
        md5__transform(ctx->state, ctx->block, 1);
    }
    if (len >= 64) {
        // Whole blocks are hashed straight from the caller's memory, without passing through the
        // buffer.
        md5__transform(ctx->state, p, len / 64);
        p += len & ~uint64_t(63);
        len &= 63;
    }
    // Any earlier partial block has been hashed by now, so the tail starts at offset 0.
    if (len) std::memcpy(ctx->block, p, len);
}

// Padding overwrites the buffer and the state moves on, so the context needs md5__init before
// another message.
void md5__final(md5__ctx *ctx, uint8_t out[16]) {
    uint64_t bits = ctx->total * 8;
    uint64_t used = ctx->total & 63;
    // There is room for this byte, as used is at most 63 beforehand.
    ctx->block[used++] = 0x80;
    // The last 8 bytes are for the length. With 55 buffered bytes used is now 56 and one block
    // suffices; with 56 it is 57, so a second block is needed.
    if (used > 56) {
        std::memset(ctx->block + used, 0, 64 - used);
        md5__transform(ctx->state, ctx->block, 1);
        used = 0;
    }
    std::memset(ctx->block + used, 0, 56 - used);
    le_put64(ctx->block + 56, bits);
    md5__transform(ctx->state, ctx->block, 1);
    for (int i = 0; i < 4; ++i) le_put32(out + 4 * i, ctx->state[i]);
}

// Null data gives the digest of the empty message, whatever len says, because the update ignores
// it.
void md5_digest(const void *data, uint32_t len, uint8_t out[16]) {
    if (!out) return;
    md5__ctx ctx;
    md5__init(&ctx);
    md5__update(&ctx, data, len);
    md5__final(&ctx, out);
}
