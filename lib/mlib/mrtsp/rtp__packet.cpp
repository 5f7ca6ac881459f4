/*
 * Turns samples of length-prefixed H.264 NAL units into RTP packets and back, finds UDP port pairs
 * and reads Transport headers. Sending goes through walk_sample, which cuts the sample and hands
 * the pieces to a callback: rtp_encode_each builds them in one reused buffer,
 * rtp_encode_create_packet walks twice, first to size and then to fill. Receiving keeps its state
 * in an rtp_packet: rtp_decode_append collects fragments in `work` and, when it returns 0, points
 * `buffer` into that same space. A caller therefore reads the units before the next append, which
 * clears `buffer` and may overwrite or move the bytes.
 */
#include "mrtsp/rtp__packet.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtsp.rtp__packet")

namespace {

// The first three bytes are widened to uint32_t before the shift; as plain int, a top byte of 0x80
// or more would be shifted into the sign bit.
inline uint32_t rd32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Keeps the low 32 bits of a 64-bit value, so time stamps counted in 64 bits wrap modulo 2^32 on
// the wire. The four bytes at p must be writable.
inline void wr32(uint8_t *p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Values of the low five bits of the first payload byte. 28 is both written by walk_sample and
// recognised by rtp_decode_append; 24 is used in receiving alone.
constexpr uint8_t k_fu_a = 28;
constexpr uint8_t k_stap_a = 24;

// Where the last NAL unit of a sample that is sent begins: units follow one another while more
// than 4 bytes remain and each length fits; `len` when there is none.
uint64_t last_unit_at(const uint8_t *sample, uint64_t len) {
    // `len` can stand for "none" because the loop visits positions below len, so it equals no real
    // unit's position.
    uint64_t last = len;
    // Exactly 4 bytes left means a zero-length unit at the end, which is not visited. Units of 10
    // and 0 bytes make len 18; after the first, pos is 14 and 4 bytes remain, so the result stays
    // 0.
    for (uint64_t pos = 0; len - pos > 4;) {
        const uint64_t nal_len = rd32(sample + pos);
        // nal_len is held in 64 bits, so adding 4 cannot wrap even for a length of 0xFFFFFFFF. The
        // check also keeps pos from passing len, which the unsigned len - pos relies on.
        if (nal_len + 4 > len - pos) break;
        last = pos;
        pos += 4 + nal_len;
    }
    return last;
}

// Walks the packets of a sample: emit(fu, fu_len, body, body_len, marker) for each, where `fu` is
// the FU indicator and header (fu_len 2) or nothing (fu_len 0). The sample is one access unit:
// the marker goes on the last packet of its last NAL unit only. Result: packets emitted, or the
// first non-zero result of emit (negative).
template <class Emit>
int64_t walk_sample(const uint8_t *sample, uint64_t len, uint64_t mtu, Emit &&emit) {
    int64_t counts = 0;
    uint64_t pos = 0;
    // The marker must be known while a packet is being emitted, so the last unit is looked up
    // first. last_unit_at stops under the same two conditions as the loop below; change one and
    // the other must follow, or the marker is lost or misplaced.
    const uint64_t last_at = last_unit_at(sample, len);
    while (len - pos > 4) {
        const uint64_t nal_len = rd32(sample + pos);
        if (nal_len + 4 > len - pos) {
            MLOG_T(1, "err: rtp_encode_create_packet(len[%ld]) meet invalid nal[%ld at %ld]. %s:%d\n",
                   static_cast<long>(len), static_cast<long>(nal_len), static_cast<long>(pos), MLOG_AT);
            break;
        }
        const uint8_t *nal = sample + pos + 4;
        const bool last_unit = pos == last_at;
        // 12 is the fixed RTP header. With an MTU of 1012, a 1000-byte unit goes whole and a
        // 1001-byte unit is fragmented. A zero-length unit with more data behind it becomes a
        // packet of the header alone.
        if (nal_len + 12 <= mtu) {
            if (int r = emit(nullptr, 0, nal, nal_len, last_unit)) return r;
            ++counts;
        } else {
            // 14 is the RTP header plus the two FU bytes. encode_args_ok demands mtu > 14, so frag
            // is at least 1 and the loop advances. A unit that gets here has more than frag + 1
            // bytes after its header byte, so it yields two or more fragments and no fragment
            // carries both the start and the end bit.
            const uint64_t frag = mtu - 14;
            uint8_t fu[2];
            // Keeps the top three bits of the unit's header byte and puts 28 in place of its type:
            // 0x65 gives 0x7C.
            fu[0] = static_cast<uint8_t>((nal[0] & 0xE0) | k_fu_a);
            // Skips the unit's header byte: its upper bits travel in fu[0] and its type in fu[1],
            // and the receiver joins them again.
            uint64_t off = 1;
            while (off < nal_len) {
                // A 3000-byte unit at MTU 1012 has 2999 bytes after its header and frag is 998,
                // giving pieces of 998, 998, 998 and 5 bytes.
                const uint64_t n = nal_len - off < frag ? nal_len - off : frag;
                const bool last = off + n == nal_len;
                // 0x80 marks the first fragment and 0x40 the last. For a unit header of 0x65 the
                // sequence is 0x85, then 0x05 for the middle ones, then 0x45.
                fu[1] = static_cast<uint8_t>((off == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F));
                if (int r = emit(fu, 2, nal + off, n, last && last_unit)) return r;
                ++counts;
                off += n;
            }
        }
        pos += 4 + nal_len;
    }
    return counts;
}

// `fn` names the public function in the log line. A sample of exactly 4 bytes passes, yet the walk
// finds nothing in it to send, so the result is a count of 0 or a record with no packets.
bool encode_args_ok(const char *fn, const uint8_t *sample, uint64_t len, uint64_t mtu) {
    if (sample && len >= 4 && mtu > 14) return true;
    MLOG_T(1, "err: %s(sample[%p], len[%ld], mtu[%ld]) failed with invalid param. %s:%d\n", fn,
           static_cast<const void *>(sample), static_cast<long>(len), static_cast<long>(mtu), MLOG_AT);
    return false;
}

// Room for `need` bytes of work space; false when memory is short.
bool work_reserve(rtp_packet *p, uint64_t need) {
    if (need <= p->work_cap) return true;
    // Capacity starts at 2048 and doubles, so a unit arriving in many fragments causes few
    // reallocations; a need of 5000 gives 8192.
    uint64_t cap = p->work_cap ? p->work_cap : 2048;
    while (cap < need) cap *= 2;
    // realloc keeps the fragments gathered so far but may move them. No pointer into the old block
    // is left behind, because rtp_decode_append clears `buffer` before it gets here.
    auto *w = static_cast<uint8_t *>(realloc(p->work, cap));
    // On failure the old block is untouched and still belongs to p->work.
    if (!w) return false;
    p->work = w;
    p->work_cap = cap;
    return true;
}

// Forgets the unit in progress but keeps the work space, the sequence state and `buffer`. That is
// why it can also be called right after a finished unit has been handed out.
void drop_unit(rtp_packet *p) {
    p->in_unit = 0;
    p->work_len = 0;
    p->subs = 0;
}

}  // namespace

// buf must have room for 12 bytes. Wider arguments are cut to their field: a seq of 0x10FFFF is
// written as FF FF, and a non-zero marker of whatever value sets the one bit.
int rtp_encode_header(uint8_t *buf, uint64_t payload_type, uint64_t time_stamp, uint64_t ssrc,
                      uint64_t marker, uint64_t seq) {
    buf[0] = 0x80;
    buf[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
    buf[2] = static_cast<uint8_t>(seq >> 8);
    buf[3] = static_cast<uint8_t>(seq);
    wr32(buf + 4, time_stamp);
    wr32(buf + 8, ssrc);
    return 0;
}

// `info` is written after the last check, so a refused packet leaves it as it was.
int rtp_read_header(const uint8_t *d, uint64_t len, rtp_header_info *info) {
    if (!d || !info || len < 12 || (d[0] >> 6) != 2) return -1;
    // The low four bits count CSRC entries of 4 bytes: two entries move the offset from 12 to 20.
    uint64_t off = 12 + 4 * uint64_t{d[0] & 0x0Fu};
    if (d[0] & 0x10) {
        // The extension's own 4 bytes must lie inside the packet before its length field is read.
        if (off + 4 > len) return -1;
        // The length field counts 32-bit words and leaves out the extension's first 4 bytes. One
        // word after two CSRC entries moves the offset from 20 to 28.
        off += 4 + 4 * uint64_t{rd16(d + off + 2)};
    }
    // Must come before the padding step, where len - off would wrap if off were larger.
    if (off > len) return -1;
    uint64_t end = len;
    if (d[0] & 0x20) {
        const uint8_t pad = d[len - 1];
        // The last byte counts all the padding including itself, so 0 is invalid. Padding may fill
        // the whole payload; payload_len is then 0, a case rtp_decode_append handles on its own.
        if (pad == 0 || pad > len - off) return -1;
        end -= pad;
    }
    info->marker = d[1] >> 7;
    info->payload_type = d[1] & 0x7Fu;
    info->seq = rd16(d + 2);
    info->time_stamp = rd32(d + 4);
    info->ssrc = rd32(d + 8);
    info->payload_offset = off;
    info->payload_len = end - off;
    return 0;
}

int64_t rtp_encode_each(uint64_t seq, uint64_t time_stamp, uint64_t payload_type, uint64_t ssrc, uint64_t mtu,
                        const uint8_t *sample, uint64_t sample_len, rtp_packet_fn fn, void *ctx) {
    if (!fn || !encode_args_ok("rtp_encode_each", sample, sample_len, mtu)) return -1;
    // No packet is longer than mtu, so this array serves for an MTU up to 1500 and the heap is
    // used above that.
    uint8_t stack[1500];
    uint8_t *buf = stack;
    if (mtu > sizeof stack) {
        buf = static_cast<uint8_t *>(malloc(mtu));
        if (!buf) {
            MLOG_T(1, "err: rtp_encode_each(mtu[%ld]) failed when malloc. %s:%d\n", static_cast<long>(mtu),
                   MLOG_AT);
            return -1;
        }
    }
    uint64_t n = seq;
    const int64_t r = walk_sample(
        sample, sample_len, mtu,
        [&](const uint8_t *fu, uint64_t fu_len, const uint8_t *body, uint64_t body_len, bool marker) -> int {
            // The same buffer is filled again for the next packet, so `fn` has to send or copy the
            // bytes before it returns.
            rtp_encode_header(buf, payload_type, time_stamp, ssrc, marker, n & 0xFFFF);
            ++n;
            if (fu_len) memcpy(buf + 12, fu, fu_len);
            if (body_len) memcpy(buf + 12 + fu_len, body, body_len);
            return fn(ctx, buf, 12 + fu_len + body_len);
        });
    // Reached also when `fn` stopped the walk, since walk_sample returns its result here.
    if (buf != stack) free(buf);
    return r;
}

rtp_packet *rtp_encode_create_packet(uint64_t seq, uint64_t time_stamp, uint64_t payload_type, uint64_t ssrc,
                                     uint64_t mtu, const uint8_t *sample, uint64_t sample_len) {
    if (!encode_args_ok("rtp_encode_create_packet", sample, sample_len, mtu)) return nullptr;
    // One allocation: the nodes of every packet, then their bytes.
    uint64_t counts = 0, bytes = 0;
    // First pass: adds up packets and bytes without copying. The second pass gets the same
    // arguments and so meets the same pieces, which makes the block exactly full.
    walk_sample(sample, sample_len, mtu,
                [&](const uint8_t *, uint64_t fu_len, const uint8_t *, uint64_t body_len, bool) {
                    ++counts;
                    bytes += 12 + fu_len + body_len;
                    return 0;
                });
    auto *p = static_cast<rtp_packet *>(calloc(1, sizeof(rtp_packet)));
    // With no packets the block stays null on purpose: malloc(0) may itself return null, which
    // could not be told from a failure.
    uint8_t *block =
        counts ? static_cast<uint8_t *>(malloc(counts * sizeof(rtp_sub_packet) + bytes)) : nullptr;
    if (!p || (counts && !block)) {
        MLOG_T(1, "err: rtp_encode_create_packet(len[%ld]) failed when malloc. %s:%d\n",
               static_cast<long>(sample_len), MLOG_AT);
        free(p);
        free(block);
        return nullptr;
    }
    p->block = block;
    // The nodes come first because malloc's alignment suits them; the packet bytes behind them
    // need none.
    auto *nodes = reinterpret_cast<rtp_sub_packet *>(block);
    uint8_t *at = block + counts * sizeof(rtp_sub_packet);
    uint64_t i = 0;
    walk_sample(sample, sample_len, mtu,
                [&](const uint8_t *fu, uint64_t fu_len, const uint8_t *body, uint64_t body_len, bool marker) {
                    rtp_sub_packet *s = &nodes[i];
                    s->data = at;
                    s->len = 12 + fu_len + body_len;
                    rtp_encode_header(at, payload_type, time_stamp, ssrc, marker, (seq + i) & 0xFFFF);
                    if (fu_len) memcpy(at + 12, fu, fu_len);
                    if (body_len) memcpy(at + 12 + fu_len, body, body_len);
                    // The nodes form a ring. With 3 packets, node 2 is followed by node 0, and
                    // node 0 is preceded by (0 + 3 - 1) % 3 = 2. counts is added before 1 is taken
                    // off so that the unsigned index cannot wrap.
                    s->next = &nodes[(i + 1) % counts];
                    s->prev = &nodes[(i + counts - 1) % counts];
                    at += s->len;
                    ++i;
                    return 0;
                });
    // A ring has no null at its end, so a reader has to count `subs` steps from `first`.
    p->subs = counts;
    p->first = counts ? nodes : nullptr;
    return p;
}

int rtp_destroy_packet(rtp_packet *packet) {
    if (!packet) {
        MLOG_T(1, "err: rtp_destroy_packet() failed with invalid param. %s:%d\n", MLOG_AT);
        return 0;
    }
    // An encoded record has a block and a receive record has work space; calloc left the other
    // pointer null, and free ignores null. Nodes and packet bytes go with the block.
    free(packet->block);
    free(packet->work);
    free(packet);
    return 0;
}

rtp_packet *rtp_decode_create_packet() {
    // Zeroed memory is the starting state: have_seq 0 means the first packet continues nothing,
    // and work space is allocated on first need.
    auto *p = static_cast<rtp_packet *>(calloc(1, sizeof(rtp_packet)));
    if (!p) MLOG(1, "err: rtp_decode_create_packet() failed because memory not enough. %s:%d\n", MLOG_AT);
    return p;
}

int rtp_decode_delete(rtp_packet *packet) {
    if (!packet) {
        MLOG(1, "err: rtp_decode_delete() delete nothing because not elements to be deleted. %s:%d\n",
             MLOG_AT);
        return -2;
    }
    packet->buffer = nullptr;
    packet->buffer_len = 0;
    packet->units = 0;
    // Fragments already gathered are discarded too, so a call in the middle of a unit loses that
    // unit. The work space and the last sequence number are kept.
    drop_unit(packet);
    return 0;
}

int rtp_decode_append(rtp_packet *p, const uint8_t *data, uint64_t len, uint64_t errind) {
    if (!p || !data || len < 12) {
        MLOG_T(1, "err: rtp_decode_append(packet[%p], data[%p], len[%ld]) failed with invalid param. %s:%d\n",
               static_cast<void *>(p), static_cast<const void *>(data), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // Units handed out by the last call are the caller's until then.
    p->buffer = nullptr;
    p->buffer_len = 0;
    p->units = 0;
    rtp_header_info h;
    // Returns before p->seq is updated, so an unreadable packet leaves a gap: after 10 and a bad
    // 11, packet 12 does not follow and the unit in progress is dropped.
    if (rtp_read_header(data, len, &h) != 0) {
        MLOG_T(2, "[%s] warn: rtp_decode_append(len[%ld]) drops a packet shorter than its headers. %s:%d\n",
               mtime_to_str(0), static_cast<long>(len), MLOG_AT);
        return 1;
    }
    // Compared before p->seq is overwritten. The cast makes the successor of 65535 equal 0 rather
    // than 65536.
    const bool follows = p->have_seq && h.seq == static_cast<uint16_t>(p->seq + 1);
    p->have_seq = 1;
    p->seq = h.seq;
    if (h.payload_len == 0) {
        // Its place in the sequence held nothing the unit can take: the unit has a hole.
        if (p->in_unit)
            MLOG_T(2, "[%s] warn: rtp_decode_append(seq[%u]) meet error, ignore [%ld] packs. %s:%d\n",
                   mtime_to_str(0), unsigned{h.seq}, static_cast<long>(p->subs), MLOG_AT);
        drop_unit(p);
        return 1;
    }
    const uint8_t *pl = data + h.payload_offset;
    // The damaged packet's number is already recorded, so the next packet counts as following it.
    // It is drop_unit, by clearing in_unit, that keeps later fragments from being joined across
    // the damage.
    if (errind) {
        MLOG_T(1, "err: rtp_decode_append(seq[%u]) packet error. %s:%d\n", unsigned{h.seq}, MLOG_AT);
        drop_unit(p);
        return 1;
    }
    const uint8_t type = pl[0] & 0x1F;
    // Types 1 to 23 are whole NAL units: the payload is the unit, header byte included, and just
    // needs its length in front.
    if (type >= 1 && type <= 23) {
        drop_unit(p);
        if (h.payload_len > rtp_max_unit_size) return 1;
        if (!work_reserve(p, h.payload_len + 4)) return -3;
        wr32(p->work, h.payload_len);
        memcpy(p->work + 4, pl, h.payload_len);
        p->buffer = p->work;
        p->buffer_len = h.payload_len + 4;
        p->units = 1;
    } else if (type == k_stap_a) {
        drop_unit(p);
        // Each unit: 2-byte size, then the unit; a size running past the end ends the list.
        uint64_t out = 0, units = 0;
        // Reserved once for the worst case. A 2-byte size becomes a 4-byte one, and a unit takes
        // at least 3 payload bytes, so the output stays below twice the payload. Units of 3 and 2
        // bytes in a 10-byte payload give 13 bytes out of the 28 reserved.
        if (!work_reserve(p, h.payload_len * 2 + 8)) return -3;
        // Starts at 1 to skip the STAP-A header byte.
        for (uint64_t at = 1; at + 2 <= h.payload_len;) {
            const uint64_t n = rd16(pl + at);
            if (n == 0 || at + 2 + n > h.payload_len) break;
            wr32(p->work + out, n);
            memcpy(p->work + out + 4, pl + at + 2, n);
            out += 4 + n;
            ++units;
            at += 2 + n;
        }
        if (units == 0) {
            MLOG_T(2, "[%s] warn: rtp_decode_append(seq[%u]) drops an empty STAP-A. %s:%d\n", mtime_to_str(0),
                   unsigned{h.seq}, MLOG_AT);
            return 1;
        }
        p->buffer = p->work;
        p->buffer_len = out;
        p->units = units;
    } else if (type == k_fu_a) {
        if (h.payload_len < 2) {
            drop_unit(p);
            return 1;
        }
        const uint8_t fu = pl[1];
        const bool start = fu & 0x80, end = fu & 0x40;
        // A start needs no link to the packet before it, which lets the receiver recover after
        // loss or begin in the middle of a stream.
        if (start) {
            drop_unit(p);
            if (end) {
                MLOG_T(2,
                       "[%s] warn: rtp_decode_append(seq[%u]) ending pack arrived, but have any ready data "
                       "now. %s:%d\n",
                       mtime_to_str(0), unsigned{h.seq}, MLOG_AT);
                return 1;
            }
            // Payload plus 3 is the 4-byte length, the rebuilt header byte and the payload without
            // its two FU bytes.
            if (!work_reserve(p, h.payload_len + 3)) return -2;
            // Joins the header byte split by the sender: 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
            // The mask 0x60 leaves the top bit clear. work[0..3] stays unset until the end
            // fragment fixes the length.
            p->work[4] = static_cast<uint8_t>((pl[0] & 0x60) | (fu & 0x1F));
            memcpy(p->work + 5, pl + 2, h.payload_len - 2);
            p->work_len = 5 + h.payload_len - 2;
            p->in_unit = 1;
            p->unit_ts = h.time_stamp;
            p->subs = 1;
            return 1;
        }
        // A fragment is joined to a started unit when it is next in sequence and has the same time
        // stamp; otherwise the bytes would have a hole or mix two units.
        if (!p->in_unit || !follows || h.time_stamp != p->unit_ts) {
            if (p->in_unit)
                MLOG_T(2, "[%s] warn: rtp_decode_append(seq[%u]) meet error, ignore [%ld] packs. %s:%d\n",
                       mtime_to_str(0), unsigned{h.seq}, static_cast<long>(p->subs), MLOG_AT);
            else
                MLOG_T(
                    3,
                    "[%s] tag: rtp_decode_append(seq[%u]) meet middle data but missing first pack. %s:%d\n",
                    mtime_to_str(0), unsigned{h.seq}, MLOG_AT);
            drop_unit(p);
            return 1;
        }
        const uint64_t n = h.payload_len - 2;
        // work_len includes the 4 length bytes, so they are taken off before comparing. The check
        // runs before the reservation, which bounds the memory one channel can take.
        if (p->work_len - 4 + n > rtp_max_unit_size) {
            MLOG_T(2, "[%s] warn: rtp_decode_append(seq[%u]) drops a unit above %ld bytes. %s:%d\n",
                   mtime_to_str(0), unsigned{h.seq}, static_cast<long>(rtp_max_unit_size), MLOG_AT);
            drop_unit(p);
            return 1;
        }
        if (!work_reserve(p, p->work_len + n)) return -2;
        memcpy(p->work + p->work_len, pl + 2, n);
        p->work_len += n;
        ++p->subs;
        if (!end) return 1;
        // The length is known only now, so it goes into the four bytes left open at the start.
        wr32(p->work, p->work_len - 4);
        p->buffer = p->work;
        p->buffer_len = p->work_len;
        p->units = 1;
        // buffer_len was copied above, so resetting work_len here does not shorten the unit handed
        // out.
        drop_unit(p);
    } else {
        MLOG_T(3, "[%s] tag: rtp_decode_append(seq[%u]) drops a packet of NAL type [%u]. %s:%d\n",
               mtime_to_str(0), unsigned{h.seq}, unsigned{type}, MLOG_AT);
        drop_unit(p);
        return 1;
    }
    // Reached by the three branches that completed something; the others have returned.
    p->time_stamp = h.time_stamp;
    p->ssrc = h.ssrc;
    return 0;
}

int rtsp_rtp_get_port_pair(rtp_port_range *range, rtp_udp_port *rtp, rtp_udp_port *rtcp) {
    if (!range || !rtp || !rtcp) return -1;
    rtcp->fd = -1;
    rtp->fd = -1;
    const uint32_t *ip = range->bind_ip ? &range->bind_ip : nullptr;
    // Each pass is a half-open range, so udp_max itself is not used. With a range of 8 ports and
    // the cursor at its seventh, the first pass tries that last pair and the second goes from
    // udp_min up to the cursor.
    const uint64_t passes[2][2] = {{range->next, range->udp_max}, {range->udp_min, range->next}};
    for (const auto &pass : passes) {
        // Both ports must fit below the pass's end and within 65535. Steps of two keep the parity
        // of the starting value, so RTP ports are even as long as udp_min and next are.
        for (uint64_t p = pass[0]; p + 1 < pass[1] && p + 1 <= 65535; p += 2) {
            // A taken port is no failure here: the walk takes the next pair.
            const int64_t a = netx_open(netx_sock_dgram, ip, static_cast<int64_t>(p), netx_open_quiet_in_use);
            if (a < 0) continue;
            const int64_t b =
                netx_open(netx_sock_dgram, ip, static_cast<int64_t>(p + 1), netx_open_quiet_in_use);
            if (b < 0) {
                // The RTP half is of no use without its neighbour, and its socket would leak if
                // left open.
                close(static_cast<int>(a));
                continue;
            }
            int rcv = 1048576;
            // Asks for a 1 MiB receive buffer on the RTP socket. The result is not checked: the
            // pair is used even if the system grants less.
            setsockopt(static_cast<int>(a), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
            // This may reach udp_max; the first pass is then empty and the next search starts
            // again from udp_min.
            range->next = p + 2;
            rtp->fd = a;
            rtp->port = p;
            rtcp->fd = b;
            rtcp->port = p + 1;
            return 0;
        }
    }
    MLOG_T(1, "err: rtsp_rtp_get_port_pair(range[%ld-%ld]) failed with no free pair. %s:%d\n",
           static_cast<long>(range->udp_min), static_cast<long>(range->udp_max), MLOG_AT);
    return -1;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Narrows the range [s, e) in place without copying; a range of blanks alone ends up empty.
void trim(const char *&s, const char *&e) {
    while (s < e && is_blank(*s)) ++s;
    while (e > s && is_blank(e[-1])) --e;
}

bool eq(const char *s, const char *e, const char *word) {
    const size_t n = strlen(word);
    // Lengths are compared first, so a mere prefix does not match and strncasecmp does not read
    // beyond e. Case is ignored.
    return static_cast<size_t>(e - s) == n && strncasecmp(s, word, n) == 0;
}

// "%d-%d": two decimal numbers joined by "-" (what follows them is ignored).
bool read_pair(const char *s, const char *e, int64_t out[2]) {
    int64_t v[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        if (k == 1) {
            if (s >= e || *s != '-') return false;
            ++s;
        }
        // At most ten digits are taken, so the value cannot overflow int64_t. An eleventh digit in
        // the first number stands where "-" is expected and fails the pair.
        const char *d = s;
        while (s < e && *s >= '0' && *s <= '9' && s - d < 10) v[k] = v[k] * 10 + (*s++ - '0');
        if (s == d) return false;
    }
    // Written only after both numbers have been read, so a failure leaves `out` unchanged.
    out[0] = v[0];
    out[1] = v[1];
    return true;
}

}  // namespace

int rtp_parse_transport(const len_str *value, rtp_transport *out) {
    if (!out) return -1;
    out->tcp = 0;
    if (!value || (value->len && !value->data)) return -1;
    const char *p = value->data, *end = p + value->len;
    while (p < end) {
        const char *s = p;
        while (p < end && *p != ';' && *p != ',') ++p;
        const char *e = p;
        // A comma ends the first specification. It is noted before p steps past it, and the loop
        // stops once this last parameter has been handled.
        const bool last_spec = p < end && *p == ',';
        if (p < end) ++p;
        trim(s, e);
        const char *eqs = static_cast<const char *>(memchr(s, '=', static_cast<size_t>(e - s)));
        // Without "=" the whole piece is the key and the value is empty.
        const char *ks = s, *ke = eqs ? eqs : e, *vs = eqs ? eqs + 1 : e, *ve = e;
        trim(ks, ke);
        trim(vs, ve);
        // Pieces without a value are compared with the transport names. "client_port=" also lands
        // there, matches none and is ignored.
        if (vs < ve) {
            if (eq(ks, ke, "client_port")) {
                // Fields read from earlier parameters stay filled on this return, so the record is
                // meaningful only after a 0.
                if (!read_pair(vs, ve, out->client_port)) return -1;
                out->has_client_port = 1;
            } else if (eq(ks, ke, "server_port")) {
                if (!read_pair(vs, ve, out->server_port)) return -1;
                out->has_server_port = 1;
            } else if (eq(ks, ke, "interleaved")) {
                if (!read_pair(vs, ve, out->interleaved)) return -1;
                out->has_interleaved = 1;
            } else if (eq(ks, ke, "ssrc")) {
                uint64_t v = 0;
                int digits = 0;
                // Reads up to eight hexadecimal digits and stops at the first other character:
                // "123456789" gives 0x12345678, while "xyz" has no digit and fails.
                for (const char *c = vs; c < ve && digits < 8; ++c, ++digits) {
                    const char x = *c;
                    const int d = x >= '0' && x <= '9'   ? x - '0'
                                  : x >= 'a' && x <= 'f' ? x - 'a' + 10
                                  : x >= 'A' && x <= 'F' ? x - 'A' + 10
                                                         : -1;
                    if (d < 0) break;
                    v = v * 16 + static_cast<uint64_t>(d);
                }
                if (digits == 0) return -1;
                out->ssrc = v;
                out->has_ssrc = 1;
            }
        } else if (eq(ks, ke, "RTP/AVP") || eq(ks, ke, "RTP/AVP/UDP")) {
            out->tcp = 0;
        } else if (eq(ks, ke, "RTP/AVP/TCP")) {
            out->tcp = 1;
        }
        if (last_spec) break;
    }
    return 0;
}
