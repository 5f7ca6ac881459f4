// nid: the node-id token that marks every request of a session. A short Base64 text (alphabet
// with '_' and '.', no pads) of: the character '0', a 16-byte MD5 seal, then tagged compact
// numbers and bytes. The seal also covers parts that the token does not carry (the session
// key), so only a holder of that key can make a token the server accepts.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// Flag bits: which parts go into the token (0x02..0x10) or only into the seal (0x20..0x80).
inline constexpr uint64_t NID_COUNTER = 0x02;
inline constexpr uint64_t NID_LINK_ID = 0x04;
inline constexpr uint64_t NID_VALUE = 0x08;
inline constexpr uint64_t NID_DATA = 0x10;   // carried bytes, fewer than 96
inline constexpr uint64_t NID_KEY = 0x20;    // sealed bytes (the session key), at most 255
inline constexpr uint64_t NID_EXTRA = 0x40;  // sealed bytes, used when extra_on is not 0
inline constexpr uint64_t NID_TEXT = 0x80;   // sealed MD5 of a text, when the 0x40 part is absent

struct nid_info {
    uint64_t flag;
    uint64_t counter;  // low 32 bits encoded
    uint64_t value;    // low 32 bits encoded
    uint64_t link_id;
    len_str key;    // NID_KEY
    len_str data;   // NID_DATA
    len_str text;   // NID_TEXT
    len_str extra;  // NID_EXTRA
    uint64_t extra_on;
};

// Writes the token text into buf (a NUL follows when there is room). Result: the text length;
// -1 for bad parameters (no flag, a part too long for its length byte) or a buffer too small
// for the text; -2 when memory runs out.
int64_t nid_encode(const nid_info *nid, int64_t buf_size, char *buf);
