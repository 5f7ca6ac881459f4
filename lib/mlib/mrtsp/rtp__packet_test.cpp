/*
 * Checks the RTP layer from both ends: samples are packetised and compared with worked-out sizes
 * and markers, hand-built packets are fed to the reassembler, and random units make the full round
 * trip. Small builders produce NAL units, samples, RTP packets and FU-A payloads independently of
 * the code under test, so an error shared by sender and receiver can still show. Most tests are
 * tables of named rows, with SCOPED_TRACE telling which row failed. The port test binds real UDP
 * sockets and therefore looks for a free run of ports first.
 */
#include "mrtsp/rtp__packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// A NAL unit of `len` bytes: header byte `head`, then a counting pattern.
bytes nal(uint64_t len, uint8_t head = 0x65) {
    // Bytes after the header run 10, 17, 24 and so on, repeating after 256, so a lost, doubled or
    // misplaced piece shows up in a comparison. A length of 0 gives an empty unit without a header
    // byte.
    bytes b(len);
    for (uint64_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    if (len) b[0] = head;
    return b;
}

// Length-prefixed form of several units.
bytes sample_of(const std::vector<bytes> &units) {
    bytes s;
    for (const bytes &u : units) {
        // The size goes in as 4 bytes, highest first, as the packetiser reads it. An empty unit
        // adds four zero bytes and nothing else.
        const uint32_t n = static_cast<uint32_t>(u.size());
        s.push_back(static_cast<uint8_t>(n >> 24));
        s.push_back(static_cast<uint8_t>(n >> 16));
        s.push_back(static_cast<uint8_t>(n >> 8));
        s.push_back(static_cast<uint8_t>(n));
        s.insert(s.end(), u.begin(), u.end());
    }
    return s;
}

std::vector<bytes> packets_of(rtp_packet *p) {
    std::vector<bytes> out;
    rtp_sub_packet *s = p->first;
    // Counts `subs` steps because the ring has no end mark; with no packets, the null `first` is
    // not followed. The bytes are copied, so the result outlives rtp_destroy_packet.
    for (uint64_t i = 0; i < p->subs; ++i, s = s->next) out.emplace_back(s->data, s->data + s->len);
    return out;
}

uint16_t seq_of(const bytes &p) {
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}
uint32_t ts_of(const bytes &p) {
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}
bool marker_of(const bytes &p) {
    return p[1] & 0x80;
}

// An RTP packet: fixed header, then optionally a CSRC list, an extension and padding.
bytes rtp(uint16_t seq, uint32_t ts, const bytes &payload, bool marker = false, int csrc = 0,
          int ext_words = -1, int pad = 0) {
    // ext_words of -1 means no extension, while 0 means an extension with no words behind its
    // 4-byte start. `pad` is the full padding length including the count byte. csrc must stay
    // within 15, as it is ORed into the low four bits.
    bytes p(12);
    p[0] = static_cast<uint8_t>(0x80 | csrc | (ext_words >= 0 ? 0x10 : 0) | (pad ? 0x20 : 0));
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    // A fixed SSRC of 0x12345678, which ShortAndOversizedInput expects to find in the receive
    // context.
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
    for (int i = 0; i < csrc * 4; ++i) p.push_back(static_cast<uint8_t>(0xC0 + i));
    if (ext_words >= 0) {
        // Two identifying bytes, then the length in 32-bit words. Its high byte is fixed at 0, so
        // ext_words must stay below 256.
        p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(ext_words)});
        for (int i = 0; i < ext_words * 4; ++i) p.push_back(0xEE);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    if (pad) {
        // pad - 1 filler bytes, then the count, which includes itself: a pad of 4 appends 0, 0, 0,
        // 4.
        for (int i = 1; i < pad; ++i) p.push_back(0);
        p.push_back(static_cast<uint8_t>(pad));
    }
    return p;
}

// `part` must not contain the unit's header byte, since these two bytes carry it. For 0x65 a start
// fragment begins 0x7C 0x85 and an end fragment 0x7C 0x45.
bytes fu(uint8_t nal_head, bool start, bool end, const bytes &part) {
    bytes b{static_cast<uint8_t>((nal_head & 0xE0) | 28),
            static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_head & 0x1F))};
    b.insert(b.end(), part.begin(), part.end());
    return b;
}

// What the reassembler hands out, unit by unit (length prefixes removed), for a packet sequence.
std::vector<bytes> reassemble(const std::vector<bytes> &packets) {
    std::vector<bytes> units;
    rtp_packet *d = rtp_decode_create_packet();
    EXPECT_NE(d, nullptr);
    for (const bytes &p : packets) {
        // Results other than 0 are passed over, so a row shows a dropped packet as a unit missing
        // from the output.
        if (rtp_decode_append(d, p.data(), p.size(), 0) != 0) continue;
        // One call can complete several units, as a STAP-A does, so the length prefixes are
        // followed to the end of the buffer.
        for (uint64_t pos = 0; pos + 4 <= d->buffer_len;) {
            const uint64_t n = (uint64_t{d->buffer[pos]} << 24) | (uint64_t{d->buffer[pos + 1]} << 16) |
                               (uint64_t{d->buffer[pos + 2]} << 8) | d->buffer[pos + 3];
            units.emplace_back(d->buffer + pos + 4, d->buffer + pos + 4 + n);
            pos += 4 + n;
        }
        // Called only after a completed unit. Calling it for the other packets would throw away
        // the fragments being gathered.
        rtp_decode_delete(d);
    }
    rtp_destroy_packet(d);
    return units;
}

TEST(RtpPacketiser, SizesOfTheEdgeCases) {
    // Sizes include the 12-byte RTP header, and 14 bytes of overhead in a fragment. For example,
    // 1001 bytes leave 1000 after the unit header, cut into 998 and 2, hence packets of 1012 and
    // 16; 1500 bytes leave 1499, cut into 998 and 501, hence 1012 and 515.
    struct row {
        const char *name;
        std::vector<bytes> units;
        std::vector<uint64_t> sizes;  // packet sizes
        std::string markers;          // 'M' marker set, '.' not
        int tail = 0;                 // bytes cut from the sample's end (< 0) or appended (> 0)
    };
    // A sample is one access unit: only its last packet carries the marker, whatever units and
    // fragments come before it.
    const row rows[] = {
        {"1000-byte unit fits", {nal(1000)}, {1012}, "M"},
        {"1001-byte unit fragments", {nal(1001)}, {1012, 16}, ".M"},
        {"SPS, PPS and a 3000-byte IDR",
         {nal(20, 0x67), nal(4, 0x68), nal(3000)},
         {32, 16, 1012, 1012, 1012, 19},
         ".....M"},
        {"four slices of one picture",
         {nal(500), nal(1500), nal(20), nal(900)},
         {512, 1012, 515, 32, 912},
         "....M"},
        {"a fragmented unit before a small one", {nal(2000), nal(40)}, {1012, 1012, 17, 52}, "...M"},
        {"zero-length unit before another", {bytes{}, nal(10)}, {12, 22}, ".M"},
        {"a zero-length unit last is not sent: the one before it is the last", {nal(10), bytes{}}, {22}, "M"},
        {"unit of its header only", {nal(1)}, {13}, "M"},
        {"a length past the end: the unit before it is the last", {nal(10), nal(50)}, {22}, "M", -1},
        {"three bytes left over behind the last unit", {nal(10), nal(30)}, {22, 42}, ".M", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes s = sample_of(r.units);
        // Cutting one byte makes the last length claim more than is there, so that unit is skipped
        // and the marker moves to the unit before it.
        if (r.tail < 0) s.resize(s.size() - static_cast<size_t>(-r.tail));
        // Three extra bytes are too few for a length prefix, so they must neither produce a packet
        // nor take the marker away from the last unit.
        for (int i = 0; i < r.tail; ++i) s.push_back(static_cast<uint8_t>(i + 1));
        rtp_packet *p =
            rtp_encode_create_packet(100, 90000, 96, 0xCAFEBABE, rtp_video_mtu, s.data(), s.size());
        ASSERT_NE(p, nullptr);
        const auto pk = packets_of(p);
        rtp_destroy_packet(p);
        // An ASSERT, because the loop below indexes the expected sizes and markers by packet.
        ASSERT_EQ(pk.size(), r.sizes.size());
        for (size_t i = 0; i < pk.size(); ++i) {
            EXPECT_EQ(pk[i].size(), r.sizes[i]) << i;
            EXPECT_EQ(marker_of(pk[i]), r.markers[i] == 'M') << i;
            EXPECT_EQ(seq_of(pk[i]), 100 + i);
            EXPECT_EQ(ts_of(pk[i]), 90000u);
            EXPECT_EQ(pk[i][0], 0x80);
            EXPECT_EQ(pk[i][1] & 0x7F, 96);
        }
    }
}

TEST(RtpPacketiser, FragmentsCarryTheUnitHeaderAndItsBytesInOrder) {
    // The upper bits differ from those of the usual 0x65, so a packetiser writing a constant
    // indicator would fail: 0x45 must give 0x5C.
    const bytes u = nal(3000, 0x45);  // NRI 2, type 5
    const bytes s = sample_of({u});
    rtp_packet *p = rtp_encode_create_packet(7, 1, 96, 2, rtp_video_mtu, s.data(), s.size());
    ASSERT_NE(p, nullptr);
    const auto pk = packets_of(p);
    ASSERT_EQ(pk.size(), 4u);
    bytes joined;
    for (size_t i = 0; i < pk.size(); ++i) {
        EXPECT_EQ(pk[i][12], (0x45 & 0xE0) | 28);
        // The start bit belongs to the first fragment and the end bit to the fourth, giving 0x85,
        // 0x05, 0x05 and 0x45.
        EXPECT_EQ(pk[i][13], (i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0) | 5);
        // Skips the 12-byte RTP header and the two FU bytes.
        joined.insert(joined.end(), pk[i].begin() + 14, pk[i].end());
    }
    // The unit's first byte is absent from the joined data because it travels split over the two
    // FU bytes.
    EXPECT_EQ(joined, bytes(u.begin() + 1, u.end()));
    rtp_destroy_packet(p);
}

TEST(RtpPacketiser, BadInputAndSequenceWrap) {
    // A second length running past the end: only the first unit's packets.
    bytes s = sample_of({nal(10), nal(50)});
    s.resize(s.size() - 1);
    rtp_packet *p = rtp_encode_create_packet(0, 0, 96, 0, rtp_video_mtu, s.data(), s.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->subs, 1u);
    rtp_destroy_packet(p);

    const bytes big = sample_of({nal(2500)});
    // 2499 bytes after the unit header make pieces of 998, 998 and 503. Those three packets
    // starting at 65534 take the sequence number across the 16-bit limit.
    p = rtp_encode_create_packet(65534, 0, 96, 0, rtp_video_mtu, big.data(), big.size());
    ASSERT_NE(p, nullptr);
    const auto pk = packets_of(p);
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(seq_of(pk[0]), 65534);
    EXPECT_EQ(seq_of(pk[1]), 65535);
    EXPECT_EQ(seq_of(pk[2]), 0);
    rtp_destroy_packet(p);

    // 14 is the largest refused MTU: the headers of a fragment would fill it and leave no room for
    // data.
    for (uint64_t mtu : {0u, 13u, 14u})
        EXPECT_EQ(rtp_encode_create_packet(0, 0, 96, 0, mtu, big.data(), big.size()), nullptr) << mtu;
    // Three bytes cannot hold even one length prefix.
    EXPECT_EQ(rtp_encode_create_packet(0, 0, 96, 0, rtp_video_mtu, big.data(), 3), nullptr);
    EXPECT_EQ(rtp_encode_create_packet(0, 0, 96, 0, rtp_video_mtu, nullptr, 10), nullptr);
}

TEST(RtpPacketiser, EachPacketWalkGivesTheSamePackets) {
    // Mixes a whole unit, two fragmented ones and an empty one at the end that is not sent. At MTU
    // 600 a fragment holds 586 bytes, so the count is 1 + 9 + 2 = 12 packets.
    const bytes s = sample_of({nal(30, 0x67), nal(5000), nal(999), nal(0)});
    rtp_packet *p = rtp_encode_create_packet(300, 77, 97, 9, 600, s.data(), s.size());
    ASSERT_NE(p, nullptr);
    std::vector<bytes> walked;
    const int64_t n = rtp_encode_each(
        300, 77, 97, 9, 600, s.data(), s.size(),
        [](void *ctx, const uint8_t *d, uint64_t len) {
            static_cast<std::vector<bytes> *>(ctx)->emplace_back(d, d + len);
            return 0;
        },
        &walked);
    EXPECT_EQ(n, static_cast<int64_t>(p->subs));
    EXPECT_EQ(walked, packets_of(p));
    rtp_destroy_packet(p);
}

// Random units through the packetiser and back through the reassembler come out unchanged.
TEST(RtpReassembler, RoundTripOfRandomUnits) {
    // A fixed seed gives the same units on each run of one build, so a failure can be repeated.
    std::mt19937 rng(1234);
    // The 16-bit limit is 536 packets away, close enough for the numbering to wrap within the 200
    // frames. seq itself goes on rising; the packetiser masks it.
    uint64_t seq = 65000;
    std::vector<bytes> sent, packets;
    for (int frame = 0; frame < 200; ++frame) {
        std::vector<bytes> units;
        const int k = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < k; ++i) {
            // About a quarter of the units may reach 20000 bytes and need many fragments; the rest
            // lie on both sides of the 1000-byte limit for a single packet.
            const uint64_t len = 1 + rng() % (rng() % 4 == 0 ? 20000 : 1500);
            bytes u(len);
            for (auto &b : u) b = static_cast<uint8_t>(rng());
            // Types stay within 1 to 23, since a random 24 or 28 would be read as a STAP-A or FU-A
            // packet. The top bit is cleared because the reassembler does not restore it, so a
            // fragmented unit would come back changed.
            u[0] = static_cast<uint8_t>((u[0] & 0x60) | (1 + rng() % 23));
            units.push_back(u);
        }
        const bytes s = sample_of(units);
        rtp_packet *p = rtp_encode_create_packet(seq, static_cast<uint64_t>(frame) * 3600, 96, 1,
                                                 rtp_video_mtu, s.data(), s.size());
        ASSERT_NE(p, nullptr);
        for (auto &pk : packets_of(p)) packets.push_back(pk);
        // Moves on by the number of packets made, so the receiver sees one unbroken sequence over
        // all frames.
        seq += p->subs;
        rtp_destroy_packet(p);
        sent.insert(sent.end(), units.begin(), units.end());
    }
    EXPECT_EQ(reassemble(packets), sent);
}

TEST(RtpReassembler, FragmentSequences) {
    // The two units differ in their header byte alone, which is enough to tell which of them came
    // out.
    const bytes a = nal(10, 0x65), b = nal(10, 0x41);
    // Bytes [from, to) of a unit. Fragments start at 1 because fu() carries byte 0; part(a, 1, 4)
    // is 3 bytes.
    auto part = [](const bytes &u, size_t from, size_t to) {
        return bytes(u.begin() + from, u.begin() + to);
    };
    const bytes whole_a = a;
    struct row {
        const char *name;
        std::vector<bytes> packets;
        std::vector<bytes> units;
    };
    const row rows[] = {
        {"a random first sequence number starts a unit",
         {rtp(40000, 5, fu(0x65, true, false, part(a, 1, 4))),
          rtp(40001, 5, fu(0x65, false, false, part(a, 4, 8))),
          rtp(40002, 5, fu(0x65, false, true, part(a, 8, 10)))},
         {whole_a}},
        {"sequence 0 continues 65535",
         {rtp(65535, 5, fu(0x65, true, false, part(a, 1, 4))),
          rtp(0, 5, fu(0x65, false, true, part(a, 4, 10)))},
         {whole_a}},
        {"a gap drops the unit in progress, the next start is taken",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), rtp(12, 5, fu(0x65, false, true, part(a, 4, 10))),
          rtp(13, 9, fu(0x41, true, false, part(b, 1, 5))),
          rtp(14, 9, fu(0x41, false, true, part(b, 5, 10)))},
         {b}},
        {"a start while a unit is pending starts anew",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), rtp(11, 9, fu(0x41, true, false, part(b, 1, 5))),
          rtp(12, 9, fu(0x41, false, true, part(b, 5, 10)))},
         {b}},
        {"middle and end fragments without a start are dropped",
         {rtp(10, 5, fu(0x65, false, false, part(a, 4, 8))),
          rtp(11, 5, fu(0x65, false, true, part(a, 8, 10)))},
         {}},
        {"a fragment with start and end set is dropped",
         {rtp(10, 5, fu(0x65, true, true, part(a, 1, 10)))},
         {}},
        {"a time stamp change inside a unit drops it",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))),
          rtp(11, 6, fu(0x65, false, true, part(a, 4, 10)))},
         {}},
        {"an empty packet between fragments drops the unit in progress",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), rtp(11, 5, bytes{}),
          rtp(12, 5, fu(0x65, false, true, part(a, 4, 10))), rtp(13, 9, b)},
         {b}},
        {"a packet of padding alone between fragments drops the unit in progress",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), rtp(11, 5, bytes{}, false, 0, -1, 4),
          rtp(12, 5, fu(0x65, false, false, part(a, 4, 8))), rtp(13, 5, fu(0x65, false, true, part(a, 8, 10)))},
         {}},
        {"a packet that is not RTP version 2 between fragments is a gap",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), [&] {
              bytes v1 = rtp(11, 5, part(a, 4, 8));
              // Version bits of 1 make rtp_read_header fail before sequence number 11 is recorded.
              // Packet 12 is then compared with 10 and counts as coming after a gap.
              v1[0] = 0x40;
              return v1;
          }(),
          rtp(12, 5, fu(0x65, false, true, part(a, 4, 10)))},
         {}},
        {"a single unit between fragments drops the pending one",
         {rtp(10, 5, fu(0x65, true, false, part(a, 1, 4))), rtp(11, 6, b),
          rtp(12, 5, fu(0x65, false, true, part(a, 4, 10)))},
         {b}},
        {"STAP-A is split into its units",
         {rtp(3, 1, bytes{24, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 9})},
         {bytes{0x67, 1, 2}, bytes{0x68, 9}}},
        {"STAP-A whose last size runs past the end keeps the units before",
         {rtp(3, 1, bytes{24, 0, 3, 0x67, 1, 2, 0, 9, 0x68})},
         {bytes{0x67, 1, 2}}},
        {"CSRC list, extension and padding are skipped",
         {rtp(3, 1, a, true, 3, 2, 5), rtp(4, 2, fu(0x41, true, false, part(b, 1, 5)), false, 1, -1, 3),
          rtp(5, 2, fu(0x41, false, true, part(b, 5, 10)), true, 0, 0, 0)},
         {a, b}},
        {"other aggregation and fragment kinds are dropped",
         {rtp(3, 1, bytes{25, 0, 0, 0, 2, 0x67, 1}), rtp(4, 1, bytes{29, 0x85, 0, 0, 1}),
          rtp(5, 1, bytes{0, 1})},
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // reassemble creates a new context for a row, so no sequence number or fragment carries
        // over from the row before.
        EXPECT_EQ(reassemble(r.packets), r.units);
    }
}

TEST(RtpReassembler, ShortAndOversizedInput) {
    rtp_packet *d = rtp_decode_create_packet();
    ASSERT_NE(d, nullptr);
    // One byte short of the fixed header. This is reported as an invalid parameter, -1, unlike the
    // malformed packets below, which are dropped with 1.
    const uint8_t eleven[11] = {0x80};
    EXPECT_EQ(rtp_decode_append(d, eleven, sizeof eleven, 0), -1);
    EXPECT_EQ(rtp_decode_append(nullptr, eleven, 12, 0), -1);
    // Headers longer than the packet: 15 CSRC, an extension length past the end, padding past it.
    bytes csrc = rtp(1, 1, bytes{0x65, 1, 2, 3});
    // 15 CSRC entries would put the payload at byte 72, but the packet has 16 bytes.
    csrc[0] |= 0x0F;
    bytes ext = rtp(2, 1, bytes{}, false, 0, 0);
    // Byte 15 is the low byte of the extension length: 200 words would be 800 bytes, and the
    // packet ends right there.
    ext[15] = 200;
    bytes pad = rtp(3, 1, bytes{0x65, 1});
    pad[0] |= 0x20;
    // The last byte now claims 40 bytes of padding where the payload has 2.
    pad.back() = 40;
    // An FU-A indicator with no FU header behind it.
    bytes fu_short = rtp(4, 1, bytes{28});
    for (const bytes *p : {&csrc, &ext, &pad, &fu_short}) {
        EXPECT_EQ(rtp_decode_append(d, p->data(), p->size(), 0), 1);
        EXPECT_EQ(d->buffer, nullptr);
    }
    // A damaged packet drops itself and the unit in progress.
    const bytes start = rtp(10, 1, fu(0x65, true, false, bytes(100, 1)));
    const bytes end = rtp(11, 1, fu(0x65, false, true, bytes(100, 2)));
    EXPECT_EQ(rtp_decode_append(d, start.data(), start.size(), 0), 1);
    // In sequence and with the same time stamp, this end fragment would complete the unit; the
    // final argument of 1 is what marks it damaged.
    EXPECT_EQ(rtp_decode_append(d, end.data(), end.size(), 1), 1);
    EXPECT_EQ(d->buffer, nullptr);
    // A unit growing above 4 MiB is dropped; the next one is whole.
    uint16_t seq = 100;
    // The start leaves 60001 bytes with the header byte, and a further fragment adds 60000. The
    // limit of 4194304 is passed at the 69th, when the unit would reach 4200001.
    bytes chunk(60000, 0x5A);
    bytes first = rtp(seq++, 7, fu(0x65, true, false, chunk));
    EXPECT_EQ(rtp_decode_append(d, first.data(), first.size(), 0), 1);
    bool completed = false;
    for (int i = 0; i < 80; ++i) {
        // Fragments after the drop have no unit to join, so even the end fragment at i == 79 must
        // complete nothing.
        bytes mid = rtp(seq++, 7, fu(0x65, false, i == 79, chunk));
        completed |= rtp_decode_append(d, mid.data(), mid.size(), 0) == 0;
    }
    EXPECT_FALSE(completed);
    const bytes small = rtp(seq++, 8, nal(50));
    ASSERT_EQ(rtp_decode_append(d, small.data(), small.size(), 0), 0);
    // The 50-byte unit and its 4-byte length prefix. Getting it whole shows that the dropped unit
    // left nothing behind.
    EXPECT_EQ(d->buffer_len, 54u);
    EXPECT_EQ(d->time_stamp, 8u);
    EXPECT_EQ(d->ssrc, 0x12345678u);
    EXPECT_EQ(rtp_decode_delete(d), 0);
    EXPECT_EQ(rtp_decode_delete(nullptr), -2);
    rtp_destroy_packet(d);
}

TEST(RtpHeader, ReadsPayloadBounds) {
    rtp_header_info h{};
    const bytes p = rtp(0x1234, 0xA0B0C0D0, bytes{1, 2, 3}, true, 2, 1, 4);
    ASSERT_EQ(rtp_read_header(p.data(), p.size(), &h), 0);
    EXPECT_EQ(h.seq, 0x1234);
    EXPECT_EQ(h.time_stamp, 0xA0B0C0D0u);
    EXPECT_EQ(h.marker, 1u);
    EXPECT_EQ(h.payload_type, 96u);
    // The fixed header, two CSRC entries of 4 bytes, then 4 bytes of extension start and one word.
    EXPECT_EQ(h.payload_offset, 12u + 8 + 8);
    // The packet has 35 bytes: 28 of headers, 3 of payload and 4 of padding, which must not be
    // counted.
    EXPECT_EQ(h.payload_len, 3u);
    bytes v1 = p;
    v1[0] = (v1[0] & 0x3F) | 0x40;  // version 1
    EXPECT_EQ(rtp_read_header(v1.data(), v1.size(), &h), -1);
    uint8_t hdr[12];
    rtp_encode_header(hdr, 97, 0x01020304, 0x0A0B0C0D, 5, 0x10FFFF);
    // The marker value 5 becomes the single bit 0x80, which with type 97 gives 0xE1; the sequence
    // number keeps its low 16 bits, FF FF.
    EXPECT_EQ(bytes(hdr, hdr + 12), (bytes{0x80, 0xE1, 0xFF, 0xFF, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(RtpTransport, ParsesTheFirstSpecification) {
    struct row {
        const char *text;
        int result;
        uint32_t tcp;
        int64_t client[2];
        int64_t server[2];
        int64_t inter[2];
        uint64_t ssrc;  // 0: not present
    };
    const row rows[] = {
        {"RTP/AVP;unicast;client_port=8000-8001", 0, 0, {8000, 8001}, {-1, -1}, {-1, -1}, 0},
        {"RTP/AVP/TCP;interleaved=0-1", 0, 1, {-1, -1}, {-1, -1}, {0, 1}, 0},
        {"RTP/AVP;unicast;client_port=8000", -1, 0, {-1, -1}, {-1, -1}, {-1, -1}, 0},
        {"RTP/AVP;unicast;client_port=8000-8001,RTP/AVP/TCP;interleaved=0-1",
         0,
         0,
         {8000, 8001},
         {-1, -1},
         {-1, -1},
         0},
        {" RTP/AVP/TCP ; unicast ; interleaved = 2-3 ; ssrc = 1a2b3C4d ",
         0,
         1,
         {-1, -1},
         {-1, -1},
         {2, 3},
         0x1A2B3C4D},
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=123456789;mode=\"PLAY\"",
         0,
         0,
         {5000, 5001},
         {6970, 6971},
         {-1, -1},
         0x12345678},
        {"RTP/AVP/UDP;unicast;server_port=7000-7001", 0, 0, {-1, -1}, {7000, 7001}, {-1, -1}, 0},
        {"RTP/AVP;ssrc=xyz", -1, 0, {-1, -1}, {-1, -1}, {-1, -1}, 0},
        {"", 0, 0, {-1, -1}, {-1, -1}, {-1, -1}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        rtp_transport t{};
        // -1 cannot come out of the parser, so a field still holding it was left alone because its
        // parameter was absent.
        t.client_port[0] = t.client_port[1] = t.server_port[0] = t.server_port[1] = -1;
        t.interleaved[0] = t.interleaved[1] = -1;
        // Neither 0 nor 1, so the comparison below proves that tcp is written even for an empty
        // header.
        t.tcp = 7;
        const len_str v = len_str_of(r.text);
        ASSERT_EQ(rtp_parse_transport(&v, &t), r.result);
        // After a failure the record may be partly filled, so its fields are not compared.
        if (r.result != 0) continue;
        EXPECT_EQ(t.tcp, r.tcp);
        EXPECT_EQ(t.client_port[0], r.client[0]);
        EXPECT_EQ(t.client_port[1], r.client[1]);
        EXPECT_EQ(t.server_port[0], r.server[0]);
        EXPECT_EQ(t.server_port[1], r.server[1]);
        EXPECT_EQ(t.interleaved[0], r.inter[0]);
        EXPECT_EQ(t.interleaved[1], r.inter[1]);
        EXPECT_EQ(t.has_ssrc != 0, r.ssrc != 0);
        if (r.ssrc) {
            EXPECT_EQ(t.ssrc, r.ssrc);
        }
    }
    rtp_transport t{};
    EXPECT_EQ(rtp_parse_transport(nullptr, &t), -1);
}

// Binds on all interfaces, as a port range with bind_ip 0 does. The socket is closed again at
// once, so the answer holds for the moment of asking and reserves nothing.
bool udp_free(uint64_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// An even port with the next `n` ports free at the moment of asking.
uint64_t free_run(uint64_t n) {
    // Seeding with the process id makes test processes running side by side likely to try
    // different ports.
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        // An even number from 30000 to 49998, so the pairs counted from it start on even ports.
        const uint64_t base = 30000 + 2 * (rng() % 10000);
        bool ok = true;
        for (uint64_t p = base; p < base + n && ok; ++p) ok = udp_free(p);
        if (ok) return base;
    }
    // No port run starts at 0, so the caller can test for it as failure.
    return 0;
}

TEST(RtpPortPair, RisingPairsSkipBusyOnesAndWrap) {
    const uint64_t base = free_run(10);
    ASSERT_NE(base, 0u);
    // Eight ports with an exclusive end: the possible pairs start at base, base + 2, base + 4 and
    // base + 6.
    rtp_port_range range{0, base, base + 8, base};
    rtp_udp_port a{}, b{}, c{}, d{}, e{}, f{};
    ASSERT_EQ(rtsp_rtp_get_port_pair(&range, &a, &b), 0);
    EXPECT_EQ(a.port, base);
    EXPECT_EQ(b.port, base + 1);
    // A busy RTCP port skips the whole pair.
    const int busy = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // base + 3 is the RTCP half of the second pair. Its RTP half is free and gets opened first, so
    // the search also has to give that socket up.
    at.sin_port = htons(static_cast<uint16_t>(base + 3));
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    test_support::log_capture quiet;
    ASSERT_EQ(rtsp_rtp_get_port_pair(&range, &c, &d), 0);
    EXPECT_EQ(c.port, base + 4);
    EXPECT_EQ(d.port, base + 5);
    // Ports another socket holds are passed over without a line: taking the next pair is what the
    // walk is for (another engine or program may hold the bottom of the range).
    EXPECT_EQ(quiet.size(), 0u) << quiet.all();
    quiet.stop();
    // The end of the range: the search wraps to its start, where only the busy pair is left.
    close(static_cast<int>(a.fd));
    close(static_cast<int>(b.fd));
    // The search above already left the cursor here; setting it makes the starting point plain.
    // The pair at base + 6 is the last one that fits.
    range.next = base + 6;
    ASSERT_EQ(rtsp_rtp_get_port_pair(&range, &e, &f), 0);
    EXPECT_EQ(e.port, base + 6);
    rtp_udp_port g{}, h{};
    // The cursor now stands at base + 8, the end of the range, so the first pass is empty and the
    // second finds the pair at base, closed above.
    ASSERT_EQ(rtsp_rtp_get_port_pair(&range, &g, &h), 0);
    EXPECT_EQ(g.port, base);
    rtp_udp_port i{}, j{};
    test_support::log_capture full;
    // The pairs at base, base + 4 and base + 6 are held by this test and base + 3 is still bound,
    // so both passes end without a pair.
    EXPECT_EQ(rtsp_rtp_get_port_pair(&range, &i, &j), -1);
    EXPECT_EQ(j.fd, -1);
    // A range without a free pair is the failure that is told, once.
    EXPECT_EQ(full.size(), 1u) << full.all();
    EXPECT_TRUE(full.any_contains("failed with no free pair.")) << full.all();
    full.stop();
    // a and b are missing from the list because they were closed earlier; g and h hold those two
    // ports now.
    for (int64_t fd : {c.fd, d.fd, e.fd, f.fd, g.fd, h.fd}) close(static_cast<int>(fd));
    close(busy);
}

}  // namespace
