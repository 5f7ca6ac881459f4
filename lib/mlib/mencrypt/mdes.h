// mdes: single DES in CBC mode under a key taken from the MD5 digest of a pass phrase (its
// first 8 bytes, parity not adjusted) with an all-zero IV. The sign-in encrypts the password
// digest this way, with the shared key text of the key exchange as pass phrase.
#pragma once
#include <cstdint>

// Encrypts 1 to 1023 bytes, the last block completed with zero bytes, and writes the cipher
// text as lower-case hexadecimal: 2 * S characters for S = in_len rounded up to a multiple of
// 8, plus a NUL when *out_len has room for it. *out_len: the room of out on entry, the text
// length on return. 0, or -1 for bad parameters (too little room included) or no memory.
int mdes_enc_hex(const char *in, int in_len, const char *pass, int pass_len, char *out, int *out_len);

// Encrypts 1 to 1023 bytes after a padding prefix: the padding length P (1 to 8), then P - 1
// bytes 0xFF, then the data, S = data_len + P bytes in all, a multiple of 8. Result: S, -1 for
// bad parameters (buf_size below S included), -2 when memory runs out.
int64_t mdes_enc(const void *data, int64_t data_len, const char *pass, int64_t pass_len, void *buf,
                 int64_t buf_size);
