// One codec for the Base64 and Base32 families (node-id tokens, PEM keys, SDP parameter sets,
// serial numbers).
#pragma once
#include <cstdint>

// Flag word: bits 0-1 select the alphabet, the others modify encoding.
inline constexpr uint32_t BASEX_ALPHABET_BASE64 = 0;      // RFC 4648 Base64, pad "="
inline constexpr uint32_t BASEX_ALPHABET_BASE64_DOT = 1;  // "_" and "." for 62 and 63, pad "-"
inline constexpr uint32_t BASEX_ALPHABET_BASE32 = 2;      // "a".."z", "1".."6", pad "0"; upper-case form
inline constexpr uint32_t BASEX_ALPHABET_MASK = 0x3;      // value 3 is no alphabet: every call fails
inline constexpr uint32_t BASEX_FLAG_PAD = 0x4;           // append pad characters when encoding
inline constexpr uint32_t BASEX_FLAG_UPPER = 0x8;         // encode with the upper-case form, if any
inline constexpr uint32_t BASEX_FLAG_CRLF = 0x20;         // line breaks are CR LF instead of LF

// Encodes `data_len` bytes. With `line_len` > 0 a break follows every `line_len` characters
// that carry only data bits (the last, partly filled character and the pads never trigger
// one). The buffer must hold all characters, breaks and pads; a NUL follows when it has room.
// Result: characters written (NUL not counted), or -1 (nothing written).
int64_t basex_encode(const void *data, int64_t data_len, char *buf, int64_t buf_size, int64_t line_len,
                     uint32_t flag);

// Decodes up to the first pad character, skipping every byte outside the alphabet (both cases
// for Base32); leftover bits at the end are dropped. The buffer must hold at least
// ceil(data_len * bits per character / 8) bytes; a NUL follows when it has room.
// Result: bytes written (NUL not counted), or -1.
int64_t basex_decode(const char *data, int64_t data_len, void *buf, int64_t buf_size, uint32_t flag);
