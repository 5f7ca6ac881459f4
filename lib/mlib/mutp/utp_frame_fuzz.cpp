// The utp datagram codecs on arbitrary bytes: the header check, the scrambler and the connect
// message must stay inside their input, the scrambler must invert, and what the connect builder
// writes must parse back to what it was given.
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

void connect_round_trip(const uint8_t *data, size_t size) {
    std::vector<uint8_t> f(data, data + size);
    mtunnel_connect_info ci;
    if (utp_frame__parse_connect(f.data(), f.size(), &ci, nullptr) != 0) return;
    check(ci.from_len <= mtunnel_p2pid_max && ci.to_len <= mtunnel_p2pid_max &&
          ci.first_frag < utp_seq_modulus);
    check(mtunnel_connect_fixed + uint64_t(ci.from_len) + (ci.to_len ? 1 + uint64_t(ci.to_len) : 0) <= size);
    uint8_t out[mtunnel_frame_max];
    const int64_t len = utp_frame__build_connect(out, sizeof out, &ci);
    check(ci.from_len > 0 &&
          len == int64_t(mtunnel_connect_fixed + ci.from_len + 1 + (ci.to_len ? ci.to_len + 1 : 0)));
    mtunnel_connect_info back;
    check(utp_frame__parse_connect(out, uint64_t(len), &back, nullptr) == 0);
    check(back.forward_count == ci.forward_count && back.request_new_port == ci.request_new_port);
    check(back.first_frag == ci.first_frag && back.connected == ci.connected && back.stamp == ci.stamp);
    check(back.private_addr == ci.private_addr && back.public_addr == ci.public_addr);
    check(back.from_len == ci.from_len && std::memcmp(back.from, ci.from, ci.from_len) == 0);
    check(back.to_len == ci.to_len && (!ci.to_len || std::memcmp(back.to, ci.to, ci.to_len) == 0));

    // A proxy's relay raises the count and, from the originator only, fills the public address.
    const mtunnel_addr src = mtunnel_addr_make(0xC6120002, 40000);
    check(utp_frame__relay_connect(f.data(), f.size(), &src) == uint8_t(ci.forward_count + 1));
    mtunnel_connect_info relayed;
    check(utp_frame__parse_connect(f.data(), f.size(), &relayed, nullptr) == 0);
    check(relayed.public_addr == (ci.forward_count == 0 ? src : ci.public_addr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const mtunnel_proto *P = utp_proto();
    const size_t n = size < mtunnel_frame_max ? size : mtunnel_frame_max;

    // Scrambling inverts, keeps the type and byte 1 and sets the version.
    std::vector<uint8_t> f(data, data + n);
    if (n >= mtunnel_frame_head) {
        std::vector<uint8_t> plain = f;
        plain[0] = uint8_t((plain[0] & 0x0F) | (utp_version_plain << 4));
        std::vector<uint8_t> s = plain;
        check(utp_frame_base_confusion_encode(s.data(), int64_t(s.size())) == 0);
        check((s[0] >> 4) == utp_version_scrambled && (s[0] & 0x0F) == (plain[0] & 0x0F) && s[1] == plain[1]);
        check(utp_frame__base_confusion_decode(s.data(), int64_t(s.size())) == 0);
        check(s == plain);
        // A sealed datagram opens again.
        std::vector<uint8_t> sealed = plain;
        check(mtunnel_frame__seal(P, sealed.data(), sealed.size(), plain[0] & 0x0F,
                                  le_get16(plain.data() + 4), (plain[1] & 1) != 0) == 0);
        mtunnel_open_info oi;
        check(mtunnel_frame__open(P, sealed.data(), sealed.size(), &oi) == mtunnel_open_ok);
    } else {
        check(utp_frame_base_confusion_encode(f.data(), int64_t(n)) == -1);
    }

    // Opening arbitrary bytes stays inside them; what opens has a matching checksum.
    std::vector<uint8_t> o(data, data + n);
    mtunnel_open_info oi;
    if (mtunnel_frame__open(P, o.data(), o.size(), &oi) == mtunnel_open_ok)
        check(mtunnel_frame__checksum(o.data(), o.size()) == le_get16(o.data() + 6));

    connect_round_trip(data, n);
    return 0;
}
