// utp's delivery codecs on arbitrary bytes: the ack block and the data message must stay inside
// their input, count only the first 64 bits of a bitmap, and what the ack builder writes from a
// parsed block must parse back to the same points, bits and ticks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mutp/utp_internal.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void ack_round_trip(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size: a read past it is caught.
    std::vector<uint8_t> b(data, data + size);
    utp_ack_view v;
    if (utp_frame__parse_ack(b.data(), b.size(), &v, nullptr) != 0) return;
    check(v.tick_counts <= utp_ack_ticks_max);
    const uint64_t bitmaps = (uint64_t(v.urgent_len) + v.normal_len + 3) & ~uint64_t(3);
    check(utp_ack_head + bitmaps + 4 * uint64_t(v.tick_counts) <= size);
    uint64_t masks[2] = {0, 0}, bits[2] = {0, 0};
    for (uint64_t i = 0; i < 200; ++i) {
        const bool u = utp_frame__ack_bit(v.urgent_bits, v.urgent_len, i);
        const bool n = utp_frame__ack_bit(v.normal_bits, v.normal_len, i);
        check(i < 64 || (!u && !n));
        if (u) masks[0] |= uint64_t(1) << i;
        if (n) masks[1] |= uint64_t(1) << i;
    }
    bits[0] = std::min<uint64_t>(64, 8 * uint64_t(v.urgent_len));
    bits[1] = std::min<uint64_t>(64, 8 * uint64_t(v.normal_len));
    uint32_t recent[utp_ack_ticks_max] = {};
    for (uint64_t j = 0; j < v.tick_counts; ++j) recent[v.tick_counts - 1 - j] = le_get32(v.ticks + 4 * j);
    utp_ack_in in{};
    in.urgent_point = v.urgent_point;
    in.normal_point = v.normal_point;
    in.urgent_bits = bits[0];
    in.normal_bits = bits[1];
    in.urgent_mask = masks[0];
    in.normal_mask = masks[1];
    in.ticks_wanted = v.tick_counts;
    in.recent = recent;
    uint8_t out[mtunnel_frame_max];
    uint64_t used = 0;
    const int64_t len = utp_frame__build_ack(out, int64_t(sizeof out - mtunnel_frame_head), in, &used);
    check(len >= int64_t(utp_ack_head) && used == v.tick_counts);
    utp_ack_view back;
    check(utp_frame__parse_ack(out, uint64_t(len), &back, nullptr) == 0);
    check(back.urgent_point == v.urgent_point && back.normal_point == v.normal_point);
    check(back.tick_counts == v.tick_counts);
    for (uint64_t i = 0; i < 64; ++i) {
        check(utp_frame__ack_bit(back.urgent_bits, back.urgent_len, i) == bool(masks[0] >> i & 1));
        check(utp_frame__ack_bit(back.normal_bits, back.normal_len, i) == bool(masks[1] >> i & 1));
    }
    for (uint64_t j = 0; j < v.tick_counts; ++j)
        check(le_get32(back.ticks + 4 * j) == le_get32(v.ticks + 4 * j));
    // Any room: the block fits it or is refused.
    const int64_t room = int64_t(size % mtunnel_frame_max);
    const int64_t small = utp_frame__build_ack(out, room, in, &used);
    check(room <= 7 ? small == -1 : (small >= int64_t(utp_ack_head) && small <= room));
}

void data_view(const uint8_t *data, size_t size) {
    std::vector<uint8_t> f(data, data + size);
    utp_data_view dv;
    if (utp_frame__parse_data(f.data(), f.size(), &dv, nullptr) != 0) return;
    check(dv.frag_len >= 1 && utp_data_head + uint64_t(dv.frag_len) <= size);
    check((dv.frag_seq & utp_seq_none) == 0);
    check(dv.ack_off % 4 == 0 && dv.ack_off >= utp_data_head + dv.frag_len);
    check(dv.ack_len == 0 || dv.ack_off + dv.ack_len == size);
    if (dv.ack_len) {
        utp_ack_view v;
        if (utp_frame__parse_ack(f.data() + dv.ack_off, dv.ack_len, &v, nullptr) == 0)
            check(v.ticks + 4 * uint64_t(v.tick_counts) <= f.data() + size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    ack_round_trip(data, size);
    data_view(data, size);
    return 0;
}
