// utp's delivery datagrams as pure functions over byte spans: the data message and the ack block
// with its bitmaps and arrival ticks. The parsers answer "malformed" instead of reading past
// their input.
#include <algorithm>
#include <cstring>

#include "mcore/byte_order.h"
#include "mutp/utp_internal.h"

namespace {

// Rounds up to a multiple of 4: 13 becomes 16, 16 stays 16.
uint64_t pad4(uint64_t n) {
    return (n + 3) & ~uint64_t(3);
}

}  // namespace

// On failure after the head check, `v` keeps the fields already read but its payload pointer stays
// null, so use the view only when 0 is returned.
int utp_frame__parse_data(const uint8_t *f, uint64_t len, utp_data_view *v, const char **why) {
    const char *dummy;
    if (!why) why = &dummy;
    *v = utp_data_view{};
    // Must precede the frag_len check, whose unsigned `len - utp_data_head` would wrap on a
    // shorter datagram.
    if (!f || len < utp_data_head) {
        *why = "data msg shorter than its head";
        return -1;
    }
    v->flags = f[1];
    v->frag_seq = le_get16(f + 8);
    v->frag_len = le_get16(f + 10);
    // Every payload byte lies within the datagram: nothing stale behind it is taken for data.
    if (v->frag_len == 0 || v->frag_len > len - utp_data_head) {
        *why = "frag_len out of the datagram";
        return -1;
    }
    // Tests bit 14 alone; the urgent bit passes, so 0x8001 is accepted and 0x4001 refused.
    if (v->frag_seq & utp_seq_none) {
        *why = "frag_seq out of range";
        return -1;
    }
    v->payload = f + utp_data_head;
    // With frag_len 5 the payload ends at 17 and the ack block starts at 20. A datagram ending at
    // 17 puts ack_off past its end, hence the guard on ack_len.
    v->ack_off = pad4(utp_data_head + v->frag_len);
    v->ack_len = len > v->ack_off ? len - v->ack_off : 0;
    return 0;
}

int utp_frame__parse_ack(const uint8_t *block, uint64_t len, utp_ack_view *v, const char **why) {
    const char *dummy;
    if (!why) why = &dummy;
    *v = utp_ack_view{};
    if (!block || len < utp_ack_head) {
        *why = "ack block shorter than its head";
        return -1;
    }
    v->urgent_point = le_get16(block);
    v->normal_point = le_get16(block + 2);
    v->urgent_len = block[4];
    v->normal_len = block[5];
    v->tick_counts = block[6];
    if (v->tick_counts > utp_ack_ticks_max) {
        *why = "msg_ack->tick_counts above 64";
        return -1;
    }
    // The bitmaps are padded together, not singly: lengths 1 and 2 take 4 bytes, so the ticks
    // start at offset 12.
    const uint64_t bitmaps = pad4(uint64_t(v->urgent_len) + v->normal_len);
    if (utp_ack_head + bitmaps + 4 * uint64_t(v->tick_counts) > len) {
        *why = "ack block past the end";
        return -1;
    }
    v->urgent_bits = block + utp_ack_head;
    v->normal_bits = v->urgent_bits + v->urgent_len;
    v->ticks = block + utp_ack_head + bitmaps;
    return 0;
}

bool utp_frame__ack_bit(const uint8_t *bits, uint8_t bytes, uint64_t i) {
    // Both bounds come before the read, so bits past the bitmap count as clear.
    if (i >= utp_ack_bits_max || i >= 8 * uint64_t(bytes)) return false;
    return (bits[i / 8] & (0x80 >> (i % 8))) != 0;
}

int64_t utp_frame__build_ack(uint8_t *block, int64_t room, const utp_ack_in &in, uint64_t *ticks_used) {
    if (ticks_used) *ticks_used = 0;
    if (room <= 7) return -1;
    const uint64_t avail = uint64_t(room) - utp_ack_head;
    // Room 21 leaves 13 bytes, of which bitmaps may use 12, so rounding them up never passes
    // `avail`.
    const uint64_t for_bitmaps = avail & ~uint64_t(3);  // their padding must fit too
    le_put16(block, in.urgent_point);
    le_put16(block + 2, in.normal_point);
    uint8_t *bits = block + utp_ack_head;
    uint64_t lens[2];
    const uint64_t want[2] = {in.urgent_bits, in.normal_bits};
    const uint64_t mask[2] = {in.urgent_mask, in.normal_mask};
    uint64_t used = 0;
    for (int q = 0; q < 2; ++q) {
        // The urgent bitmap takes room first. The cap of 64 also keeps the shift of the 64-bit
        // mask defined.
        uint64_t n = std::min<uint64_t>({want[q], utp_ack_bits_max, 8 * (for_bitmaps - used)});
        lens[q] = (n + 7) / 8;
        std::memset(bits, 0, lens[q]);
        // Mask bit 0 lands in 0x80 of the first byte, the order utp_frame__ack_bit reads: mask 5
        // gives 0xA0.
        for (uint64_t i = 0; i < n; ++i)
            if (mask[q] >> i & 1) bits[i / 8] = uint8_t(bits[i / 8] | (0x80 >> (i % 8)));
        bits += lens[q];
        used += lens[q];
    }
    block[4] = uint8_t(lens[0]);
    block[5] = uint8_t(lens[1]);
    const uint64_t b = pad4(used);
    std::memset(bits, 0, b - used);  // the padding
    const uint64_t fit = avail >= b ? (avail - b) / 4 : 0;
    // Ticks get only the space the bitmaps leave; when cut short, the latest ones are kept.
    const uint64_t t = in.recent ? std::min<uint64_t>({in.ticks_wanted, utp_ack_ticks_max, fit}) : 0;
    block[6] = uint8_t(t);
    block[7] = 0;
    uint8_t *ticks = block + utp_ack_head + b;
    // Tick j belongs to message sequence latest - t + 1 + j: the oldest first.
    for (uint64_t j = 0; j < t; ++j) le_put32(ticks + 4 * j, in.recent[t - 1 - j]);
    if (ticks_used) *ticks_used = t;
    return int64_t(utp_ack_head + b + 4 * t);
}
