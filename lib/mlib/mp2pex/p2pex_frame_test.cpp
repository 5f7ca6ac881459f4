/*
 * Pins the wire format of the rtdp frame codec with exact bytes, boundary values and round trips.
 * Frames are built or sealed by the codec, or laid out by small helpers, and then opened or parsed
 * again, with single fields bent to reach the refusals. The cases cover the header with its marker
 * or checksum, the scrambler, sequence ordering, data bodies, ack blocks, connect messages and
 * address records. Expected hex strings are the format that a peer sees, so a change that breaks
 * one also breaks talking to peers built before it.
 */
#include "mp2pex/p2pex_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

const p2pex_proto *P() {
    return p2pex_proto_rtdp();
}

TEST(P2pexFrame, ReleaseFrameBytesAndChecksum) {
    uint8_t f[8] = {};
    // Sealing without a sequence number stores 10000, that is 0x2710, as 10 27 in bytes 4-5. A
    // plain frame carries the fixed marker 70 6d in bytes 6-7, where a scrambled one carries its
    // checksum.
    ASSERT_EQ(p2pex_frame__seal(P(), f, 8, p2pex_msg_release, p2pex_seq_none, false), 0);
    EXPECT_EQ(test_support::to_hex(f, 8), "120000001027706d");
    // 0x0012 ^ 0x0000 ^ 0x2710, bytes 6-7 taken as 0.
    EXPECT_EQ(p2pex_frame__checksum(f, 8), 0x2702);

    // The scrambled release carries that checksum and unscrambles to the plain header.
    uint8_t s[8] = {};
    ASSERT_EQ(p2pex_frame__seal(P(), s, 8, p2pex_msg_release, p2pex_seq_none, true), 0);
    // The high half of the first byte becomes version 4 while the message type, here 2, stays
    // readable.
    EXPECT_EQ(s[0], 0x42);
    ASSERT_EQ(p2pex_frame__base_confusion_decode(s, 8), 0);
    EXPECT_EQ(test_support::to_hex(s, 8), "1200000010270227");
}

// The sum is the XOR of little-endian 16-bit words. In the last case the first three words give
// 0x0007, bytes 8-9 add 0x2010 and the single last byte adds 0x00F0, which makes 0x20E7.
TEST(P2pexFrame, ChecksumFoldsOddByteAndSkipsBytesSixAndSeven) {
    struct {
        bytes frame;
        uint16_t sum;
    } cases[] = {
        // words 0x0201 ^ 0x0403 ^ 0x0605; bytes 6-7 never count
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB}, 0x0007},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00}, 0x0007},
        // odd length: the last byte enters the low 8 bits
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB, 0x80}, 0x0087},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB, 0x10, 0x20, 0xF0}, 0x20E7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(p2pex_frame__checksum(c.frame.data(), c.frame.size()), c.sum)
            << test_support::to_hex(c.frame.data(), c.frame.size());
}

TEST(P2pexFrame, ScrambleIsInvertedForEveryLength) {
    // The fixed seed makes each run use the same frames, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (int64_t len = 8; len <= 1400; ++len) {
        bytes plain(static_cast<size_t>(len));
        for (auto &b : plain) b = uint8_t(rng());
        const uint8_t type = uint8_t(rng() % 16);
        plain[0] = uint8_t(0x10 | type);
        bytes f = plain;
        ASSERT_EQ(p2pex_frame__base_confusion_encode(f.data(), len), 0);
        EXPECT_EQ(f[0], 0x40 | type) << len;
        // Every byte behind the first may change, none may stay readable as a whole header.
        EXPECT_NE(bytes(f.begin() + 1, f.begin() + 8), bytes(plain.begin() + 1, plain.begin() + 8)) << len;
        ASSERT_EQ(p2pex_frame__base_confusion_decode(f.data(), len), 0);
        ASSERT_EQ(f, plain) << len;
    }
    // One byte less than a header is refused in both directions, and the buffer must be left as it
    // was.
    uint8_t seven[7] = {0x13};
    EXPECT_EQ(p2pex_frame__base_confusion_encode(seven, 7), -1);
    EXPECT_EQ(p2pex_frame__base_confusion_decode(seven, 7), -1);
    EXPECT_EQ(seven[0], 0x13);
}

TEST(P2pexFrame, OpenChecksLengthVersionMarkerAndChecksum) {
    // Produces a valid 12-byte keep-alive, 8 bytes of header and 4 of body, that the cases below
    // then damage in one place each.
    auto sealed = [](bool scramble) {
        bytes f(12, 0x5A);
        p2pex_frame__seal(P(), f.data(), f.size(), p2pex_msg_keepalive, 77, scramble);
        return f;
    };
    struct {
        const char *name;
        bytes frame;
        int result;
        bool scrambled;
    } cases[] = {
        {"plain", sealed(false), p2pex_open_ok, false},
        {"scrambled", sealed(true), p2pex_open_ok, true},
        {"seven bytes", bytes(7, 0x13), p2pex_open_short, false},
        {"empty", bytes(), p2pex_open_short, false},
        {"no marker",
         [] {
             // The first byte is a valid plain header, so the zeros in bytes 6-7 are the reason
             // for the refusal.
             bytes f(12, 0);
             f[0] = 0x13;
             return f;
         }(),
         p2pex_open_no_marker, false},
        {"version 2",
         [&] {
             bytes f = sealed(false);
             f[0] = 0x23;
             return f;
         }(),
         p2pex_open_version, false},
        {"bit 7 and version 0",
         [&] {
             // The version is read from bits 4-6 only, so 0x83 counts as version 0 and not 8.
             bytes f = sealed(false);
             f[0] = 0x83;
             return f;
         }(),
         p2pex_open_version, false},
        {"scrambled, one byte flipped",
         [&] {
             // Byte 9 lies in the body, which shows that the checksum covers more than the header.
             // The frame is still reported as scrambled although it is refused.
             bytes f = sealed(true);
             f[9] ^= 0x01;
             return f;
         }(),
         p2pex_open_checksum, true},
    };
    // The loop variable is not const because opening a scrambled frame rewrites it.
    for (auto &c : cases) {
        p2pex_open_info info;
        EXPECT_EQ(p2pex_frame__open(P(), c.frame.data(), c.frame.size(), &info), c.result) << c.name;
        EXPECT_EQ(info.scrambled, c.scrambled) << c.name;
    }
    bytes f = sealed(true);
    p2pex_open_info info;
    ASSERT_EQ(p2pex_frame__open(P(), f.data(), f.size(), &info), p2pex_open_ok);
    EXPECT_EQ(f[0], 0x13);  // unscrambled in place
    EXPECT_EQ(le_get16(f.data() + 4), 77);
}

// What counts is how far the new number is ahead of the latest, modulo 10000: 1 is accepted, 2 to
// 4999 is a gap, and 0 or 5000 and more is dropped as repeated or behind. From 9000 to 3999 the
// distance is 3999 - 9000 + 10000 = 4999, still a gap. Only accept and gap move the latest number.
TEST(P2pexFrame, OrderingRule) {
    struct {
        uint16_t latest, n;
        int result;
        uint16_t latest_after;
    } cases[] = {
        {9998, 9999, p2pex_order_accept, 9999},
        {9999, 0, p2pex_order_accept, 0},
        {0, 3, p2pex_order_gap, 3},
        {3, 0, p2pex_order_drop, 3},  // 0 again: behind
        {3, 3, p2pex_order_drop, 3},  // repeated
        {100, 5100, p2pex_order_drop, 100},
        {100, 5099, p2pex_order_gap, 5099},
        {9000, 3999, p2pex_order_gap, 3999},               // 4999 ahead across the wrap
        {9000, 4000, p2pex_order_drop, 9000},              // 5000 ahead
        {p2pex_seq_none, 1234, p2pex_order_accept, 1234},  // the first one
        {500, p2pex_seq_none, p2pex_order_unnumbered, 500},
        {p2pex_seq_none, p2pex_seq_none, p2pex_order_unnumbered, p2pex_seq_none},
        {500, 10001, p2pex_order_invalid, 500},
        {500, 65535, p2pex_order_invalid, 500},
        {p2pex_seq_none, 40000, p2pex_order_invalid, p2pex_seq_none},
    };
    for (const auto &c : cases) {
        uint16_t after = 0;
        EXPECT_EQ(p2pex_frame__order(P(), c.latest, c.n, &after), c.result) << c.latest << " then " << c.n;
        EXPECT_EQ(after, c.latest_after) << c.latest << " then " << c.n;
    }
}

// Lays out a data frame by hand: fragment number at offset 8, payload length at 10, payload from
// 12. The stated length and the real size are separate so that they can disagree; the total must
// be at least 12 for the two writes to fit.
bytes data_frame(uint16_t frag, uint16_t plen, size_t total) {
    bytes f(total, 0);
    f[0] = 0x1A;
    // Bits 6 and 7 mark the first and last fragment of a message; with both set the frame is a
    // whole message.
    f[1] = 0xC0;
    le_put16(f.data() + 8, frag);
    le_put16(f.data() + 10, plen);
    return f;
}

// Refusals sit one step past each limit. A payload of 11 needs 12 + 11 = 23 bytes but gets 22,
// whereas the 1271 case has room to spare in 1300 bytes, so there the size limit itself must
// refuse. Bit 15 selects the urgent lane and the remaining bits must be below 10000, which is why
// 0x7FFF fails.
TEST(P2pexFrame, DataBodyParser) {
    struct {
        const char *name;
        bytes frame;
        int result;
        uint64_t ack_len;
    } cases[] = {
        {"payload then ack block", data_frame(2, 10, 12 + 10 + 4), 0, 4},
        {"payload to the end", data_frame(2, 10, 22), 0, 0},
        {"largest payload", data_frame(9999, 1270, 12 + 1270), 0, 0},
        {"urgent lane", data_frame(0x8000 | 9999, 1, 13), 0, 0},
        {"11 bytes", bytes(11, 0), -1, 0},
        {"empty payload", data_frame(2, 0, 16), -1, 0},
        {"payload past the end", data_frame(2, 11, 22), -1, 0},
        {"payload above 1270", data_frame(2, 1271, 1300), -1, 0},
        {"fragment 10000", data_frame(10000, 1, 13), -1, 0},
        {"urgent fragment 10000", data_frame(0x8000 | 10000, 1, 13), -1, 0},
        {"fragment 0x7FFF", data_frame(0x7FFF, 1, 13), -1, 0},
    };
    for (auto &c : cases) {
        p2pex_data_view v{};
        EXPECT_EQ(p2pex_frame__parse_data(c.frame.data(), c.frame.size(), &v), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(v.ack_len, c.ack_len) << c.name;
            // Whatever follows the payload is the ack block, so with no such bytes its offset
            // equals the frame size and its length is 0.
            EXPECT_EQ(v.ack_off + v.ack_len, c.frame.size()) << c.name;
            EXPECT_TRUE(v.first && v.last) << c.name;
        }
    }
}

TEST(P2pexFrame, AckBlockBuildAndParse) {
    uint8_t hdr[8] = {0x1B, 0xC0};
    uint8_t out[64];
    // Bit 15 is part of the urgent lane's cumulative number, and a span of 0 means nothing arrived
    // out of order.
    const p2pex_ack_lane_in none_u{0x8001, 0, 0}, none_n{1, 0, 0};
    // Room 4: two empty bitmaps.
    EXPECT_EQ(p2pex_frame__build_ack(hdr, out, 4, 321, none_u, none_n), 4);
    // The frame's own sequence of the call, 321, lands in header bytes 2-3, not in the block.
    EXPECT_EQ(le_get16(hdr + 2), 321);
    EXPECT_EQ(hdr[1], 0xC0);  // urgent byte count 0, bits 6-7 kept
    EXPECT_EQ(le_get16(out), 0x8001);
    EXPECT_EQ(le_get16(out + 2), 1);
    EXPECT_EQ(p2pex_frame__build_ack(hdr, out, 3, 321, none_u, none_n), -1);

    // Urgent: 10 bits (fragments +1 and +10 there); normal: 50 bits with bit 0 and bit 49.
    const p2pex_ack_lane_in u{0x8000 | 9998, 10, (1u << 0) | (1u << 9)};
    const p2pex_ack_lane_in n{9990, 50, (uint64_t(1) << 0) | (uint64_t(1) << 49)};
    int64_t len = p2pex_frame__build_ack(hdr, out, sizeof out, 7, u, n);
    // Two cumulative numbers take 4 bytes, 10 bits round up to 2 bytes and 50 bits to 7.
    ASSERT_EQ(len, 4 + 2 + 7);
    EXPECT_EQ(hdr[1] & 0x3F, 2);
    // Bitmaps are filled from the highest bit of each byte: bit 0 is 0x80 of the first byte, bit 9
    // is 0x40 of the second, and bit 49 is 0x40 of the seventh.
    EXPECT_EQ(test_support::to_hex(out + 4, 9),
              "8040"
              "80000000000040");
    p2pex_ack_view v;
    ASSERT_EQ(p2pex_frame__parse_ack(hdr[1], out, uint64_t(len), &v), 0);
    EXPECT_EQ(v.urgent.cumulative, 0x8000 | 9998);
    EXPECT_EQ(v.normal.cumulative, 9990);
    // The header gives the urgent bitmap's size in bytes only, so 10 bits return as 16; the normal
    // bitmap's 56 bits are cut to the window of 50.
    EXPECT_EQ(v.urgent.bits, 16);
    EXPECT_EQ(v.normal.bits, 50);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(p2pex_ack_bit(v.urgent, i), i == 0 || i == 9) << i;
    // Runs to 55 on purpose: offsets past the lane's bit count must read as clear.
    for (unsigned i = 0; i < 56; ++i) EXPECT_EQ(p2pex_ack_bit(v.normal, i), i == 0 || i == 49) << i;

    // Little room: the urgent bitmap takes what there is, the normal one gets nothing.
    EXPECT_EQ(p2pex_frame__build_ack(hdr, out, 5, 7, u, n), 5);
    EXPECT_EQ(hdr[1] & 0x3F, 1);

    // A bitmap longer than 7 bytes only counts its first 50 bits.
    uint8_t wide[4 + 20] = {};
    le_put16(wide, 0x8001);
    le_put16(wide + 2, 1);
    std::memset(wide + 4, 0xFF, 20);
    // A first argument of 0 announces no urgent bitmap, so all 20 bytes belong to the normal lane.
    ASSERT_EQ(p2pex_frame__parse_ack(0, wide, sizeof wide, &v), 0);
    EXPECT_EQ(v.normal.bits, 50);
    EXPECT_FALSE(p2pex_ack_bit(v.normal, 50));

    // The second case has 20 bytes, enough for its 8 bitmap bytes, so it is the limit of 7 that
    // refuses it. In the third, 4 + 3 = 7 bytes are announced but only 6 are there.
    struct {
        const char *name;
        uint8_t byte1;
        uint16_t uc, nc;
        size_t len;
    } bad[] = {
        {"3 bytes", 0, 0x8001, 1, 3},
        {"U of 8", 8, 0x8001, 1, 20},
        {"U past the block", 3, 0x8001, 1, 6},
        {"urgent without bit 15", 0, 0x0001, 1, 4},
        {"urgent 10000", 0, 0x8000 | 10000, 1, 4},
        {"normal 10000", 0, 0x8001, 10000, 4},
        {"normal with bit 15", 0, 0x8001, 0x8001, 4},
    };
    for (const auto &c : bad) {
        uint8_t b[24] = {};
        le_put16(b, c.uc);
        le_put16(b + 2, c.nc);
        EXPECT_EQ(p2pex_frame__parse_ack(c.byte1, b, c.len, &v), -1) << c.name;
    }
}

// The record only points at the id characters, so they are kept in static strings that outlive the
// call. The next call overwrites them, which leaves an earlier result unusable; use one record at
// a time.
p2pex_connect_info connect_info(const std::string &from, const std::string &to) {
    static std::string keep_from, keep_to;
    keep_from = from;
    keep_to = to;
    p2pex_connect_info ci{};
    ci.forward_count = 0;
    ci.request_new_port = 1;
    ci.first_frag = 1;
    ci.from = keep_from.data();
    ci.from_len = uint32_t(keep_from.size());
    ci.to = keep_to.data();
    ci.to_len = uint32_t(keep_to.size());
    ci.private_addr = p2pex_addr_make(0xC0A80102, 40000);
    ci.public_addr = p2pex_addr_make(0xC6120005, 61000);
    ci.connected = 1;
    ci.stamp = 0xA1B2C3D4;
    return ci;
}

TEST(P2pexFrame, ConnectMessageLengthsAndRoundTrip) {
    uint8_t f[p2pex_frame_max];
    p2pex_connect_info ci = connect_info("abc", "");
    // 60 fixed bytes, 3 + 1 for the sender with its separator and 6 for the TLV item; an empty
    // target adds nothing, not even a separator.
    EXPECT_EQ(p2pex_frame__build_connect(f, sizeof f, &ci), 70);
    ci = connect_info("abc", "vwxyz");
    const int64_t len = p2pex_frame__build_connect(f, sizeof f, &ci);
    ASSERT_EQ(len, 76);
    // One byte less than needed is refused instead of being written short.
    EXPECT_EQ(p2pex_frame__build_connect(f, 75, &ci), -1);
    // Fixed layout: lengths little-endian, addresses as records, ids with separators, one TLV item.
    EXPECT_EQ(le_get32(f + 12), 3u);
    EXPECT_EQ(le_get32(f + 16), 5u);
    // Inside the record the port 40000, 0x9c40, and the address are big-endian, unlike the
    // message's own fields.
    EXPECT_EQ(test_support::to_hex(f + 20, 16),
              "00029c40c0a80102"
              "0000000000000000");
    // The explicit length of 10 is needed because the literal contains zero bytes, at which the
    // string would otherwise end.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f) + 60, 10), std::string("abc\0vwxyz\0", 10));
    // A TLV item is a 4-byte little-endian type, a length byte and the value; here type 1, length
    // 1, value 1.
    EXPECT_EQ(test_support::to_hex(f + 70, 6), "010000000101");

    p2pex_connect_info back;
    const char *why = nullptr;
    ASSERT_EQ(p2pex_frame__parse_connect(f, uint64_t(len), &back, &why), 0);
    EXPECT_EQ(back.forward_count, 0);
    EXPECT_EQ(back.request_new_port, 1);
    EXPECT_EQ(back.first_frag, 1);
    EXPECT_EQ(std::string(back.from, back.from_len), "abc");
    EXPECT_EQ(std::string(back.to, back.to_len), "vwxyz");
    EXPECT_EQ(back.private_addr, ci.private_addr);
    EXPECT_EQ(back.public_addr, ci.public_addr);
    EXPECT_EQ(back.connected, 1u);
    EXPECT_EQ(back.stamp, 0xA1B2C3D4u);
    // The helper left this field at 0; the 1 comes from the item that the builder adds.
    EXPECT_EQ(back.scramble, 1u);
    EXPECT_FALSE(back.tlv_failed);
}

TEST(P2pexFrame, MalformedConnectMessagesAreRefused) {
    uint8_t good[p2pex_frame_max];
    p2pex_connect_info ci = connect_info("abc", "vwxyz");
    const size_t len = size_t(p2pex_frame__build_connect(good, sizeof good, &ci));
    // Resizes before applying the change, so a change works on the final length and must stay
    // within it.
    auto with = [&](auto change, size_t n) {
        bytes f(good, good + len);
        f.resize(n);
        change(f);
        return f;
    };
    // Each case breaks one rule of a valid 76-byte message. 59 bytes is one short of the fixed
    // part. The separators sit at 60 + 3 = 63 and 64 + 5 = 69. The length 0xFFFFFFF0 catches sums
    // done in 32 bits, where 64 + 0xFFFFFFF0 would wrap to 48 and seem to fit.
    struct {
        const char *name;
        bytes frame;
    } cases[] = {
        {"59 bytes", with([](bytes &) {}, 59)},
        {"sender id of 257", with([](bytes &f) { le_put32(f.data() + 12, 257); }, len)},
        {"sender id past the end", with([](bytes &f) { le_put32(f.data() + 12, 200); }, len)},
        {"target id past the end", with([](bytes &f) { le_put32(f.data() + 16, 0xFFFFFFF0u); }, len)},
        {"target id of 257", with([](bytes &f) { le_put32(f.data() + 16, 257); }, len)},
        {"no separator after the sender", with([](bytes &f) { f[63] = 'x'; }, len)},
        {"no separator after the target", with([](bytes &f) { f[69] = 'x'; }, len)},
        {"first fragment 10000", with([](bytes &f) { le_put16(f.data() + 10, 10000); }, len)},
    };
    for (auto &c : cases) {
        p2pex_connect_info out;
        const char *why = nullptr;
        EXPECT_EQ(p2pex_frame__parse_connect(c.frame.data(), c.frame.size(), &out, &why), -1) << c.name;
        // Each refusal must also supply a reason text to callers that pass a place for it.
        EXPECT_NE(why, nullptr) << c.name;
    }

    // A TLV item running past the end stops the scan; what was read before it stays.
    bytes cut(good, good + len - 1);
    p2pex_connect_info out;
    ASSERT_EQ(p2pex_frame__parse_connect(cut.data(), cut.size(), &out, nullptr), 0);
    EXPECT_TRUE(out.tlv_failed);
    EXPECT_EQ(out.scramble, 0u);
    // The intact first item is followed by a broken one, so the scramble flag is already set when
    // the scan stops.
    bytes more(good, good + len);
    for (uint8_t b : {0x07, 0x00, 0x00, 0x00, 0x09, 0xEE}) more.push_back(b);  // type 7, length 9, 1 byte
    ASSERT_EQ(p2pex_frame__parse_connect(more.data(), more.size(), &out, nullptr), 0);
    EXPECT_TRUE(out.tlv_failed);
    EXPECT_EQ(out.scramble, 1u);
    // Without any item the peer cannot unscramble.
    bytes bare(good, good + 70);
    ASSERT_EQ(p2pex_frame__parse_connect(bare.data(), bare.size(), &out, nullptr), 0);
    EXPECT_FALSE(out.tlv_failed);
    EXPECT_EQ(out.scramble, 0u);
}

TEST(P2pexFrame, AddressRecords) {
    // 8606 is 0x219e and appears as 21 9e, in network order, ahead of the address; the last 8
    // bytes stay zero.
    p2pex_addr a = p2pex_addr_make(0x7F000001, 8606);
    EXPECT_EQ(test_support::to_hex(a.b, 16),
              "0002219e7f000001"
              "0000000000000000");
    EXPECT_EQ(p2pex_addr_ip(a), 0x7F000001u);
    EXPECT_EQ(p2pex_addr_port(a), 8606);
    EXPECT_STREQ(p2pex_addr_ip_text(a), "127.0.0.1");
    struct {
        uint32_t ip;
        bool priv;
    } cases[] = {
        {0x0A000001, true},  {0x7F000001, true},  {0xAC100000, true},  {0xAC1FFFFF, true},
        {0xAC0F0001, false}, {0xAC200001, false}, {0xC0A80001, true},  {0xC0A90001, false},
        {0xC6120001, false}, {0x08080808, false}, {0x0B000001, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(p2pex_addr_private(p2pex_addr_make(c.ip, 1)), c.priv) << std::hex << c.ip;
}

}  // namespace
