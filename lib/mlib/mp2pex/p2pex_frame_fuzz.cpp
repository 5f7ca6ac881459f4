// The frame codec on arbitrary bytes: every parser must stay inside its input, and what the
// builders write must parse back to what they were given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mp2pex/p2pex_frame.h"

namespace {

// A failed check traps and so ends the process, which the fuzzer reports as a crash; unlike
// assert, it also works in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Input that the parser refuses ends the run quietly, since only accepted messages have something
// to compare. The bytes are copied because the relay step further down rewrites the message in
// place.
void connect_round_trip(const uint8_t *data, size_t size) {
    std::vector<uint8_t> f(data, data + size);
    p2pex_connect_info ci;
    if (p2pex_frame__parse_connect(f.data(), f.size(), &ci, nullptr) != 0) return;
    check(ci.from_len <= p2pex_p2pid_max && ci.to_len <= p2pex_p2pid_max &&
          ci.first_frag < p2pex_seq_modulus);
    uint8_t out[p2pex_frame_max];
    const int64_t len = p2pex_frame__build_connect(out, sizeof out, &ci);
    // The target's separator is written only when there is a target. Ids of 3 and 5 bytes give 60
    // + 4 + 6 + 6 = 76, the last 6 being the TLV item.
    check(len == int64_t(p2pex_connect_fixed + ci.from_len + 1 + (ci.to_len ? ci.to_len + 1 : 0) + 6));
    p2pex_connect_info back;
    check(p2pex_frame__parse_connect(out, uint64_t(len), &back, nullptr) == 0);
    check(back.forward_count == ci.forward_count && back.request_new_port == ci.request_new_port);
    check(back.first_frag == ci.first_frag && back.connected == ci.connected && back.stamp == ci.stamp);
    check(back.private_addr == ci.private_addr && back.public_addr == ci.public_addr);
    check(back.from_len == ci.from_len && std::memcmp(back.from, ci.from, ci.from_len) == 0);
    // The length test keeps memcmp from being called with the pointer of an empty target, which
    // need not be valid even for zero bytes.
    check(back.to_len == ci.to_len && (!ci.to_len || std::memcmp(back.to, ci.to, ci.to_len) == 0));
    // Compared with 1 and not with the input's flag, because the builder writes the scramble item
    // whatever the parsed message said.
    check(back.scramble == 1 && !back.tlv_failed);

    // A proxy's relay changes the forward count and, from the originator only, the public address.
    const p2pex_addr src = p2pex_addr_make(0xC6120002, 40000);
    // The count is one byte and wraps, so a message that arrives with 255 leaves with 0.
    check(p2pex_frame__relay_connect(f.data(), f.size(), &src) == uint8_t(ci.forward_count + 1));
    p2pex_connect_info relayed;
    check(p2pex_frame__parse_connect(f.data(), f.size(), &relayed, nullptr) == 0);
    check(relayed.forward_count == uint8_t(ci.forward_count + 1));
    // A count of 0 before the relay marks a message straight from its originator; at any other
    // count the address recorded earlier must survive.
    check(relayed.public_addr == (ci.forward_count == 0 ? src : ci.public_addr));
    check(relayed.private_addr == ci.private_addr && relayed.stamp == ci.stamp &&
          relayed.to_len == ci.to_len);
}

// Takes exactly 24 input bytes: 11 for each lane (number, span, bitmap), then one for the room and
// one for the old header byte.
void ack_round_trip(const uint8_t *data, size_t size) {
    if (size < 24) return;
    // Cumulative numbers stay below 10000 and spans within 0 to 50, but the occupied mask keeps
    // its stray bits above the span, which the builder must not let through.
    p2pex_ack_lane_in u{uint16_t(0x8000 | (le_get16(data) % 10000)), uint16_t(data[2] % 51),
                        le_get64(data + 3)};
    p2pex_ack_lane_in n{uint16_t(le_get16(data + 11) % 10000), uint16_t(data[13] % 51), le_get64(data + 14)};
    const int64_t room = data[22] % 24;
    uint8_t hdr[8] = {0, data[23]};
    uint8_t out[24];
    const int64_t len = p2pex_frame__build_ack(hdr, out, room, 42, u, n);
    // The two cumulative numbers alone need 4 bytes, so a smaller room has to be refused.
    if (room <= 3) {
        check(len == -1);
        return;
    }
    check(len >= 4 && len <= room);
    check((hdr[1] & 0xC0) == (data[23] & 0xC0));
    p2pex_ack_view v;
    check(p2pex_frame__parse_ack(hdr[1], out, uint64_t(len), &v) == 0);
    check(v.urgent.cumulative == u.cumulative && v.normal.cumulative == n.cumulative);
    // The parsed count can be below the span when room ran out, or above it because bitmaps are
    // whole bytes: a span of 10 can come back as 16 bits, and offsets 10 to 15 must then read as
    // clear.
    for (unsigned i = 0; i < v.urgent.bits; ++i)
        check(p2pex_ack_bit(v.urgent, i) == (i < u.span && ((u.occupied >> i) & 1)));
    for (unsigned i = 0; i < v.normal.bits; ++i)
        check(p2pex_ack_bit(v.normal, i) == (i < n.span && ((n.occupied >> i) & 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const p2pex_proto *P = p2pex_proto_rtdp();
    if (size > 2 * p2pex_frame_max) return 0;

    // A received datagram: checked (and unscrambled) in place, then its body parsed.
    std::vector<uint8_t> f(data, data + size);
    p2pex_open_info oi;
    if (p2pex_frame__open(P, f.data(), f.size(), &oi) == p2pex_open_ok) {
        // Holds for scrambled input too, as a successful open leaves the plain version in the
        // header.
        check(((f[0] >> 4) & 7) == p2pex_version_plain);
        p2pex_data_view dv;
        if (p2pex_frame__parse_data(f.data(), f.size(), &dv) == 0) {
            check(dv.ack_off + dv.ack_len == f.size() && dv.payload_len >= 1);
            p2pex_ack_view av;
            if (dv.ack_len) p2pex_frame__parse_ack(f[1], f.data() + dv.ack_off, dv.ack_len, &av);
        }
        p2pex_ack_view av;
        // Tries the same frame as a bare ack, whose block starts right behind the 8-byte header.
        if (f.size() > 8 && p2pex_frame__parse_ack(f[1], f.data() + 8, f.size() - 8, &av) == 0) {
            check(av.urgent.bits <= p2pex_lane_span && av.normal.bits <= p2pex_lane_span);
            for (unsigned i = 0; i < av.normal.bits; ++i) (void)p2pex_ack_bit(av.normal, i);
        }
    }
    connect_round_trip(data, size);
    ack_round_trip(data, size);

    // The scrambler inverts itself on any frame with a plain header.
    if (size >= 8 && size <= p2pex_frame_max) {
        std::vector<uint8_t> plain(data, data + size);
        // The version is forced to 1 because decoding always restores that value; any other would
        // not come back equal.
        plain[0] = uint8_t(0x10 | (plain[0] & 0x0F));
        std::vector<uint8_t> s = plain;
        check(p2pex_frame__base_confusion_encode(s.data(), int64_t(s.size())) == 0);
        check(s[0] == (0x40 | (plain[0] & 0x0F)));
        check(p2pex_frame__base_confusion_decode(s.data(), int64_t(s.size())) == 0);
        check(s == plain);
    }

    // Ordering: accepted numbers become the latest, others leave it.
    if (size >= 4) {
        // The latest number ranges over 0 to 10000, where 10000 means none so far, while the new
        // one may be any 16-bit value.
        const uint16_t latest = le_get16(data) % 10001, n = le_get16(data + 2);
        uint16_t after = 0;
        const int r = p2pex_frame__order(P, latest, n, &after);
        if (r == p2pex_order_accept || r == p2pex_order_gap)
            check(after == n && n < p2pex_seq_modulus);
        else
            check(after == latest);
        check(r != p2pex_order_invalid || n > p2pex_seq_none);
    }
    return 0;
}
