// Type-length-value items of the peer tunnel's control messages: one type byte, a 4-byte
// big-endian length, the value (integers of 1, 2 or 4 bytes big-endian).
#pragma once
#include <cstdint>

struct tlv_info {
    uint64_t type;
    uint64_t len;
    const uint8_t *value;  // points into the parsed data
    uint64_t int_value;    // the value as a big-endian integer when len is 1, 2 or 4, else 0
};

// Reads the item at the start of `data`. 0, or -1 for missing arguments, fewer than 5 bytes,
// or a value that does not fit in `data_len`.
int64_t tlv_parse(const void *data, uint64_t data_len, tlv_info *info);

struct tlv_build_info {
    uint64_t head_len;   // bytes of `head` in use: 5 to 9
    uint8_t head[9];     // type, big-endian length, and an inline integer when there is one
    uint64_t value_len;  // bytes to send from `value` after the head (0: none)
    const void *value;
};

// Flag bit: the value is an integer of 1, 2 or 4 bytes in host byte order.
inline constexpr uint64_t TLV_FLAG_INT = 1;

// Prepares an item: the sender writes `head`, then `value_len` bytes of `value` (never copied).
// Called by the tunnels' senders in other modules, hence public despite its name.
// 0, or -1 for a missing info, a missing value with a non-zero length, or a length that the
// 4-byte field cannot carry.
int64_t tlv__build(uint64_t type, uint64_t len, const void *value, uint64_t flag, tlv_build_info *info);
