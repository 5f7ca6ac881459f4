// Checksums and digests computed by the core library itself: CRC-32 (record signatures),
// MD5 (password digests, node-id tokens) and SHA-256 with its HMAC (RTMP handshake).
#pragma once
#include <cstdint>

// CRC-32 in the ISO-HDLC form (reflected polynomial 0xEDB88320, initial value and final XOR
// all ones) of everything passed so far: start with 0 and feed each result back in. Null data
// or a length of 0 or less returns `crc` unchanged.
uint32_t crc32_update(uint32_t crc, const void *data, int64_t len);

// MD5 of `len` bytes into 16 bytes of `out`. Cannot fail (null data counts as empty).
void md5_digest(const void *data, uint32_t len, uint8_t out[16]);

// SHA-256 state. A value-initialised or freshly finalised context starts a new message.
struct sha256_ctx {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t blocks[2] = {0, 0};  // processed 64-byte blocks, low word first
    uint8_t buf[64] = {};
    uint32_t buf_len = 0;
};

// Resets the context to the start of a message. 0, or -1 for null.
int64_t sha256_init(sha256_ctx *ctx);
// Adds `len` bytes. 0, or -1 for a null context, a length of 0 or a null buffer.
int64_t sha256_update(sha256_ctx *ctx, uint64_t len, const void *data);
// Writes the first `len` (at most 32) bytes of the digest and resets the context for the next
// message. 0, or -1 for a null context or digest or a length above 32.
int64_t sha256_final(sha256_ctx *ctx, uint64_t len, uint8_t *digest);

// HMAC-SHA256 of the data under the key into 32 bytes of `digest`. 0, or -1 for a null key
// with a non-zero length, a data length of 0, or null data or digest.
int64_t sha256_hmac(uint64_t key_len, const void *key, uint64_t data_len, const void *data, uint8_t *digest);

// Test and benchmark hooks (also called from bench/): switch the processor-specific paths (carry-less
// multiply for CRC-32, SHA instructions for SHA-256) off or back on, to check the portable code on the same
// machine. The result is the previous setting; the paths are only used when the processor has them.
bool crc32__accel_set(bool on);
bool sha256__accel_set(bool on);
