/*
 * Byte-level codecs that build and read the tunnel's data, ack and connect layouts in buffers the
 * caller owns. Parsers check lengths before they read and hand back views that point into the
 * frame, so that buffer must outlive the view and stay unchanged. Builders fill the body and some
 * header bytes; sealing comes after them, because it may scramble in place everything behind byte
 * 0. On receipt the order is reversed: a scrambled frame must be decoded before a parser sees it.
 * The ack block has no length field of its own, so parse_data finds it as whatever follows the
 * payload and parse_ack takes that span.
 */
#include "mp2pex/p2pex_frame.h"

#include <arpa/inet.h>

#include <algorithm>

#include "mcore/byte_order.h"
#include "mcore/tlv.h"
#include "mp2pex/p2pex_internal.h"

// The scrambler: byte 0 keeps its type nibble and gets the version; the rest of the frame runs
// through an exclusive-or chain, 32-bit words first, then the tail bytes. The chain value starts
// from the type and fixed constants and moves on with every scrambled word or byte, so that the
// decoder, which sees the scrambled bytes, can follow it.
namespace {

// Both ends must use the same four constants, since no key or seed travels in the frame.
constexpr uint32_t kSeed = 0x5A17C3E9u;
constexpr uint32_t kTypeMul = 0x2F6B91D3u;
constexpr uint32_t kMul = 0x8E0D4B27u;
constexpr uint32_t kAdd = 0x6D70A1C5u;

inline uint32_t chain_next(uint32_t s, uint32_t c) {
    uint32_t x = s ^ c;
    x = (x << 11) | (x >> 21);
    return x * kMul + kAdd;
}

int confusion(uint8_t *f, int64_t len, bool encode) {
    if (!f || len < 8) {
        P2PEX_LOG(p2pex_proto_rtdp(), 1,
                  "err: p2pex_frame_base_confusion_%s(buf[%p], size[%ld]) invalid param. %s:%d\n",
                  encode ? "encode" : "decode", static_cast<void *>(f), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // The type nibble stays readable and feeds the starting chain value, so the decoder can
    // compute the same start from byte 0 alone.
    const uint8_t type = f[0] & 0x0F;
    f[0] = uint8_t(type | ((encode ? p2pex_version_scrambled : p2pex_version_plain) << 4));
    uint32_t s = kSeed ^ (type * kTypeMul);
    int64_t i = 1;
    // Words start at the unaligned offset 1. With len 12 they cover bytes 1-4 and 5-8, and bytes
    // 9-11 go through the tail loop.
    for (; i + 4 <= len; i += 4) {
        uint32_t in = le_get32(f + i);
        uint32_t out = in ^ s;
        le_put32(f + i, out);
        // The chain advances on the scrambled word in both directions: that is the output when
        // encoding and the input when decoding. Feeding it the plain word on either side would
        // lose step after the first word.
        s = chain_next(s, encode ? out : in);
    }
    for (; i < len; ++i) {
        uint8_t in = f[i];
        uint8_t out = uint8_t(in ^ (s & 0xFF));
        f[i] = out;
        s = chain_next(s, encode ? out : in);
    }
    return 0;
}

}  // namespace

int p2pex_frame__base_confusion_encode(uint8_t *f, int64_t len) {
    return confusion(f, len, true);
}

int p2pex_frame__base_confusion_decode(uint8_t *f, int64_t len) {
    return confusion(f, len, false);
}

int p2pex_frame__parse_data(const uint8_t *f, uint64_t len, p2pex_data_view *v) {
    if (!f || len < 12) return -1;
    const uint16_t frag = le_get16(f + 8);
    const uint16_t plen = le_get16(f + 10);
    if ((frag & 0x7FFF) >= p2pex_seq_modulus) return -1;
    // The sum is taken in 64 bits and checked here, so the subtraction for ack_len below cannot
    // wrap. With len 20 and plen 5 the ack block starts at 17 and has 3 bytes, which parse_ack
    // then refuses as too short.
    if (plen < 1 || plen > p2pex_payload_max || 12 + uint64_t(plen) > len) return -1;
    v->frag = frag;
    v->payload_len = plen;
    v->payload = f + 12;
    v->ack_off = 12 + uint64_t(plen);
    v->ack_len = len - v->ack_off;
    v->first = (f[1] & 0x80) != 0;
    v->last = (f[1] & 0x40) != 0;
    return 0;
}

namespace {

// Writes the bitmap of one lane: at most `max_bits` bits. Result: bytes written.
uint64_t put_bitmap(uint8_t *out, const p2pex_ack_lane_in &lane, uint64_t max_bits) {
    // A span of 10 with enough room gives 2 bytes; slot 9 lands in out[1] as 0x40.
    const uint64_t bits = std::min<uint64_t>({max_bits, lane.span, p2pex_lane_span});
    const uint64_t bytes = (bits + 7) / 8;
    std::memset(out, 0, bytes);
    for (uint64_t i = 0; i < bits; ++i)
        if (lane.occupied & (uint64_t(1) << i)) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return bytes;
}

}  // namespace

int64_t p2pex_frame__build_ack(uint8_t *hdr, uint8_t *out, int64_t room, uint16_t latest,
                               const p2pex_ack_lane_in &urgent, const p2pex_ack_lane_in &normal) {
    // Room for exactly 4 bytes is enough: both cumulative numbers go out with empty bitmaps.
    if (room <= 3) return -1;
    le_put16(hdr + 2, latest);
    le_put16(out, urgent.cumulative);
    le_put16(out + 2, normal.cumulative);
    const uint64_t free_bytes = uint64_t(room) - 4;
    // The urgent lane takes space first and the normal lane gets the rest. With room 10, an urgent
    // span of 50 is cut to 48 bits and fills all 6 free bytes, leaving no normal bitmap.
    const uint64_t ub = put_bitmap(out + 4, urgent, free_bytes * 8);
    // At most 50 bits means at most 7 bytes, so the count cannot spill into the two fragment
    // flags.
    hdr[1] = uint8_t((hdr[1] & 0xC0) | ub);
    const uint64_t nb = put_bitmap(out + 4 + ub, normal, (free_bytes - ub) * 8);
    return int64_t(4 + ub + nb);
}

int p2pex_frame__parse_ack(uint8_t hdr_byte1, const uint8_t *block, uint64_t len, p2pex_ack_view *v) {
    if (!block || len < 4) return -1;
    const uint64_t U = hdr_byte1 & 0x3F;
    if (U > p2pex_ack_bitmap_max || 4 + U > len) return -1;
    const uint16_t uc = le_get16(block), nc = le_get16(block + 2);
    if (!(uc & p2pex_frag_urgent) || (uc & 0x7FFF) >= p2pex_seq_modulus) return -1;
    if (nc >= p2pex_seq_modulus) return -1;
    // Seven bytes hold 56 bits, so the count is capped at 50 and the last six are ignored.
    v->urgent = {uc, uint16_t(std::min<uint64_t>(U * 8, p2pex_lane_span)), block + 4};
    const uint64_t nbytes = len - 4 - U;
    v->normal = {nc, uint16_t(std::min<uint64_t>(nbytes * 8, p2pex_lane_span)), block + 4 + U};
    return 0;
}

int64_t p2pex_frame__build_connect(uint8_t *f, uint64_t room, const p2pex_connect_info *ci) {
    if (!f || !ci || ci->from_len > p2pex_p2pid_max || ci->to_len > p2pex_p2pid_max) return -1;
    tlv_build_info tlv;
    const uint8_t one = 1;
    // Only the item's head is copied into the message, so an item that needs a separate value is
    // refused.
    if (tlv__build(1, 1, &one, TLV_FLAG_INT, &tlv) != 0 || tlv.value_len) return -1;
    // The sender's id has its zero byte even when empty, while an absent target takes no bytes.
    // Lengths 5 and 0 give 6; lengths 5 and 3 give 10.
    const uint64_t ids = uint64_t(ci->from_len) + 1 + (ci->to_len ? uint64_t(ci->to_len) + 1 : 0);
    const uint64_t total = p2pex_connect_fixed + ids + tlv.head_len;
    // Checked before the first write, so a refused message leaves the buffer as it was.
    if (total > room) return -1;
    f[1] = f[2] = f[3] = 0;
    std::memset(f + 8, 0, p2pex_connect_fixed - 8);
    f[8] = ci->forward_count;
    f[9] = ci->request_new_port;
    le_put16(f + 10, ci->first_frag);
    le_put32(f + 12, ci->from_len);
    le_put32(f + 16, ci->to_len);
    std::memcpy(f + 20, ci->private_addr.b, p2pex_addr_size);
    std::memcpy(f + 36, ci->public_addr.b, p2pex_addr_size);
    le_put32(f + 52, ci->connected);
    le_put32(f + 56, ci->stamp);
    uint8_t *p = f + p2pex_connect_fixed;
    if (ci->from_len) std::memcpy(p, ci->from, ci->from_len);
    p += ci->from_len;
    *p++ = 0;
    if (ci->to_len) {
        std::memcpy(p, ci->to, ci->to_len);
        p += ci->to_len;
        *p++ = 0;
    }
    std::memcpy(p, tlv.head, tlv.head_len);
    return int64_t(total);
}

int p2pex_frame__parse_connect(const uint8_t *f, uint64_t len, p2pex_connect_info *ci, const char **why) {
    const char *dummy;
    if (!why) why = &dummy;
    *ci = p2pex_connect_info{};
    if (!f || len < p2pex_connect_fixed) {
        *why = "shorter than its fixed part";
        return -1;
    }
    ci->forward_count = f[8];
    ci->request_new_port = f[9];
    ci->first_frag = le_get16(f + 10);
    if (ci->first_frag >= p2pex_seq_modulus) {
        *why = "first fragment number out of range";
        return -1;
    }
    const uint32_t from_len = le_get32(f + 12), to_len = le_get32(f + 16);
    if (from_len > p2pex_p2pid_max || to_len > p2pex_p2pid_max) {
        *why = "p2pid length above 256";
        return -1;
    }
    // Both lengths are already capped, and this must match the builder's sum, because the items
    // start right after the ids.
    const uint64_t ids = uint64_t(from_len) + 1 + (to_len ? uint64_t(to_len) + 1 : 0);
    if (p2pex_connect_fixed + ids > len) {
        *why = "p2pid past the end";
        return -1;
    }
    const uint8_t *p = f + p2pex_connect_fixed;
    // The zero bytes let the returned pointers be read as C strings.
    if (p[from_len] != 0 || (to_len && p[from_len + 1 + to_len] != 0)) {
        *why = "p2pid without separator";
        return -1;
    }
    ci->from = reinterpret_cast<const char *>(p);
    ci->from_len = from_len;
    ci->to = to_len ? reinterpret_cast<const char *>(p + from_len + 1) : nullptr;
    ci->to_len = to_len;
    std::memcpy(ci->private_addr.b, f + 20, p2pex_addr_size);
    std::memcpy(ci->public_addr.b, f + 36, p2pex_addr_size);
    ci->connected = le_get32(f + 52);
    ci->stamp = le_get32(f + 56);
    uint64_t pos = p2pex_connect_fixed + ids;
    while (pos < len) {
        tlv_info item;
        if (tlv_parse(f + pos, len - pos, &item) != 0) {
            // A malformed item does not reject the message: the flag is set, items read before it
            // keep their effect and the result is still 0.
            ci->tlv_failed = true;
            break;
        }
        // Other types are skipped, and if type 1 repeats the last one wins.
        if (item.type == 1) ci->scramble = item.int_value;
        pos += 5 + item.len;
    }
    return 0;
}

int p2pex_frame__relay_connect(uint8_t *f, uint64_t len, const p2pex_addr *from) {
    if (!f || !from || len < p2pex_connect_fixed) return -1;
    // Only the first relay sees the sender's own source address; a later one would overwrite it
    // with the previous relay's.
    if (f[8] == 0) std::memcpy(f + 36, from->b, p2pex_addr_size);
    f[8] = uint8_t(f[8] + 1);
    return f[8];
}
