// digest internals: the MD5 and SHA-256 steps behind the public digests, for md5.cpp,
// sha256.cpp and their tests only.
#pragma once
#include <cstdint>

#include "mcore/digest.h"

// Running MD5 state behind md5_digest.
struct md5__ctx {
    uint32_t state[4];
    uint64_t total;  // bytes passed so far
    uint8_t block[64];
};
void md5__init(md5__ctx *ctx);
void md5__update(md5__ctx *ctx, const void *data, uint64_t len);
void md5__final(md5__ctx *ctx, uint8_t out[16]);
// One 64-byte block into the state; `blocks` consecutive blocks.
void md5__transform(uint32_t state[4], const uint8_t *data, uint64_t blocks);

// `blocks` consecutive 64-byte blocks into the eight state words.
void sha256__transform(uint32_t state[8], const uint8_t *data, uint64_t blocks);
