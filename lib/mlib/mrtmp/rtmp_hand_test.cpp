/*
 * Checks the handshake functions against a Python model, so that an error shared by the builder
 * and the verifier cannot cancel itself out. Each oracle call runs oracle_lib followed by a few
 * lines of script; packets travel in both directions as hex text, and the answers are compared as
 * printed lines. Some cases let the model make the peer's packet 1, others let it judge what the
 * library built. Log captures tell apart paths that return the same 0, and the last case joins the
 * library's client and server without the model.
 */
#include "mrtmp/rtmp_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcore/test_support.h"

using test_support::from_hex;
using test_support::to_hex;

namespace {

// An independent model of the digest handshake: keys, offsets and the two digests.
const char *oracle_lib = R"(
import hmac, hashlib, random, struct, sys
tail = bytes.fromhex('f0eec24a8068bee82e00d0d1029e7e576eec5d2d29806fab93b8e636cfeb31ae')
CK = b'Genuine Adobe Flash Player 001' + tail
SK = b'Genuine Adobe Flash Media Server 001' + tail
def h(k, m): return hmac.new(k, m, hashlib.sha256).digest()
def off(p, base): return base + sum(p[base:base + 4]) % 728 + 4
def digest_ok(p, base, key):
    o = off(p, base)
    return h(key, p[:o] + p[o + 32:]) == p[o:o + 32]
def make_p1(version, base, key, seed, fill=None):
    rnd = random.Random(seed)
    p = bytearray(struct.pack('>II', 1234, version) + bytes(rnd.getrandbits(8) for _ in range(1528)))
    if fill is not None: p[base:base + 4] = bytes([fill] * 4)
    o = off(p, base)
    p[o:o + 32] = h(key, bytes(p[:o] + p[o + 32:]))
    return bytes(p), o
def p2_ok(p2, peer_p1, peer_base, own_key):
    o = off(peer_p1, peer_base)
    return h(h(own_key, peer_p1[o:o + 32]), p2[:1504]) == p2[1504:]
)";

// oracle_lib ends with a newline, so body starts at the left margin as top-level Python.
std::vector<std::string> oracle(const std::string &body) {
    return test_support::python(std::string(oracle_lib) + body);
}

// Owns one handshake for the length of a scope. It must not be copied, since both copies would
// free the same p.
struct hs_ptr {
    rtmp_handshake *p = rtmp__handshake_create();
    ~hs_ptr() { rtmp__handshake_destroy(p); }
};

// The length is passed explicitly because packets contain zero bytes, which would end a C string
// early.
std::string bytes_of(const uint8_t *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}
// The pointer is valid only while s lives unchanged, so callers pass named strings and not
// temporaries.
const uint8_t *u8(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

}  // namespace

TEST(RtmpHandshake, ClientC1CarriesVerifiableDigest) {
    hs_ptr hs;
    ASSERT_NE(hs.p, nullptr);
    uint8_t c0 = 0, c1[rtmp_handshake_packet_size];
    ASSERT_EQ(rtmp__handshake_build_C0C1(hs.p, &c0, c1), 0);
    EXPECT_EQ(c0, 3);
    // Bytes 4 to 7 hold the version in big-endian order, hence the same digits as the constant.
    EXPECT_EQ(to_hex(c1 + 4, 4), "80000102");
    // The time field is cut to 31 bits, so the top bit of its first byte is clear.
    EXPECT_EQ(c1[0] & 0x80, 0);
    // CK[:30] is the role text without the shared tail, the part that signs C1. The model prints
    // the verdict and its own offset on one line, so the comparison below also proves that
    // digest_offset was stored correctly.
    auto out = oracle("c1 = bytes.fromhex('" + to_hex(c1, sizeof c1) +
                      "')\nprint(digest_ok(c1, 8, CK[:30]), off(c1, 8))\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "True " + std::to_string(hs.p->client.digest_offset));
}

// C2 answers a verified S1 with the derived digest and echoes one that does not verify.
TEST(RtmpHandshake, ClientC2DigestOrEcho) {
    // The second packet is the first with two bits flipped, one of them in the digest. Neither
    // flip touches bytes 8 to 11, so the computed offset stays the same and it is the HMAC
    // comparison that fails.
    auto in = oracle(
        "s1, _ = make_p1(0x03050101, 8, SK[:36], 7)\nprint(s1.hex())\n"
        "bad = bytearray(s1); bad[100] ^= 1; bad[off(s1, 8) + 3] ^= 1\nprint(bytes(bad).hex())\n");
    ASSERT_EQ(in.size(), 2u);
    for (int valid = 1; valid >= 0; --valid) {
        hs_ptr hs;
        uint8_t c0, c1[rtmp_handshake_packet_size], c2[rtmp_handshake_packet_size];
        // The client half supplies the scheme for checking S1, so C0C1 is built first as in a real
        // exchange, though its bytes are not used here.
        ASSERT_EQ(rtmp__handshake_build_C0C1(hs.p, &c0, c1), 0);
        // The leading 3 is S0; with another value the update would return -1 before looking at S1.
        std::string s0s1 = std::string(1, '\3') + from_hex(in[valid ? 0 : 1]);
        test_support::log_capture cap;
        ASSERT_EQ(rtmp__handshake_update_S0S1(hs.p, u8(s0s1)), 0);
        cap.stop();
        // The update returns 0 for both packets, so the warning and digest_offset are what show
        // which path was taken.
        EXPECT_EQ(cap.count("meeting unkonwn handshakes"), valid ? 0u : 1u);
        EXPECT_EQ(hs.p->server.version, 0x03050101u);
        // 1234 is the time that make_p1 packs into each packet.
        EXPECT_EQ(hs.p->server.time, 1234u);
        ASSERT_EQ(rtmp__handshake_build_C2(hs.p, c2), 0);
        if (valid) {
            EXPECT_NE(hs.p->server.digest_offset, 0u);
            // p2_ok gets the whole CK, tail included, because packet 2 is signed with all 62
            // bytes.
            auto chk = oracle("s1 = bytes.fromhex('" + in[0] + "')\nc2 = bytes.fromhex('" +
                              to_hex(c2, sizeof c2) + "')\nprint(p2_ok(c2, s1, 8, CK))\n");
            EXPECT_EQ(chk, std::vector<std::string>{"True"});
        } else {
            EXPECT_EQ(hs.p->server.digest_offset, 0u);
            // substr(1) drops S0, leaving the S1 that C2 has to repeat byte for byte.
            EXPECT_EQ(bytes_of(c2, sizeof c2), s0s1.substr(1));
        }
    }
}

// The server picks the scheme from the client's version, verifies C1 with it and answers with
// S1 signed under the same scheme and S2 derived from C1's digest.
TEST(RtmpHandshake, ServerSchemeByClientVersion) {
    // listed tells whether the version has its own case in the switch; the others go through the
    // fallback rule and log a warning. Of those, 0x80000401 has third byte 4 and gets 772,
    // 0x80000209 has third byte 2 and gets 8, 0xC8010101 starts with 200, above 128, and gets 772,
    // and 0x01020304 starts with 1 and gets 8.
    struct row {
        uint32_t version;
        uint64_t base;
        bool listed;
    } rows[] = {
        {0x09007C02u, 8, true},    {0x09009702u, 8, true},    {0x0A000C02u, 8, true},
        {0x80000102u, 8, true},    {0x0A002002u, 772, true},  {0x80000302u, 772, true},
        {0x80000702u, 772, true},  {0x80000401u, 772, false}, {0x80000209u, 8, false},
        {0xC8010101u, 772, false}, {0x01020304u, 8, false},
    };
    // One script makes all the C1 packets, so Python starts once and not once per row. The version
    // doubles as the random seed, which keeps the packets the same from run to run.
    std::string script = "for v, b in [";
    for (auto &r : rows) script += "(" + std::to_string(r.version) + "," + std::to_string(r.base) + "),";
    script += "]:\n    p, o = make_p1(v, b, CK[:30], v)\n    print(p.hex(), o)\n";
    auto c1s = oracle(script);
    ASSERT_EQ(c1s.size(), std::size(rows));
    std::string check;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto &r = rows[i];
        // Each line is the packet in hex, a space and the digest offset.
        auto parts = test_support::split(c1s[i], ' ');
        std::string c0c1 = std::string(1, '\3') + from_hex(parts[0]);
        hs_ptr hs;
        test_support::log_capture cap;
        ASSERT_EQ(rtmp__handshake_update_C0C1(hs.p, u8(c0c1)), 0);
        cap.stop();
        EXPECT_EQ(cap.count("meet unkonw client-ver"), r.listed ? 0u : 1u) << std::hex << r.version;
        // No row may fail verification, the unlisted ones included: the model signed each C1 under
        // the base expected for it, so a wrong choice of scheme would show up here.
        EXPECT_EQ(cap.count("meeting unkonwn handshakes"), 0u) << std::hex << r.version;
        EXPECT_EQ(hs.p->client.digest_offset, std::stoull(parts[1])) << std::hex << r.version;
        EXPECT_EQ(hs.p->server.base, r.base);
        uint64_t modulus = 0, base = 0;
        // The capture has stopped by now, so the second warning for an unlisted version does not
        // disturb the counts above.
        rtmp__handshake_get_digest_info_by_client_ver(r.version, &modulus, &base);
        EXPECT_EQ(modulus, 728u);
        EXPECT_EQ(base, r.base);

        uint8_t s0, s1[rtmp_handshake_packet_size], s2[rtmp_handshake_packet_size];
        ASSERT_EQ(rtmp__handshake_build_S0S1(hs.p, &s0, s1), 0);
        ASSERT_EQ(rtmp__handshake_build_S2(hs.p, s2), 0);
        EXPECT_EQ(s0, 3);
        EXPECT_EQ(to_hex(s1 + 4, 4), "03050101");
        // S1 is checked under the row's base with SK[:36], and S2 against the digest inside C1
        // with the whole SK.
        check += "c1 = bytes.fromhex('" + parts[0] + "')\ns1 = bytes.fromhex('" + to_hex(s1, sizeof s1) +
                 "')\ns2 = bytes.fromhex('" + to_hex(s2, sizeof s2) + "')\nprint(digest_ok(s1, " +
                 std::to_string(r.base) + ", SK[:36]), p2_ok(s2, c1, " + std::to_string(r.base) + ", SK))\n";
    }
    // One oracle run checks every S1 and S2.
    auto chk = oracle(check);
    // Comparing whole vectors also catches a script that stopped early and printed too few lines.
    EXPECT_EQ(chk, std::vector<std::string>(std::size(rows), "True True"));
}

// A simple-handshake client (version 0, no digest) gets its C1 echoed as S2, and S1 still
// carries a base-8 digest.
TEST(RtmpHandshake, SimpleClientIsEchoed) {
    std::string c1(rtmp_handshake_packet_size, '\0');
    // Filling starts at byte 8, so time and version stay 0. Bytes 8 to 11 become 57, 64, 71 and
    // 78, which sum to 270, so the library looks for a digest at 8 + 270 + 4 = 282 and finds only
    // the pattern.
    for (size_t i = 8; i < c1.size(); ++i) c1[i] = static_cast<char>(i * 7 + 1);
    std::string c0c1 = std::string(1, '\3') + c1;
    hs_ptr hs;
    test_support::log_capture cap;
    ASSERT_EQ(rtmp__handshake_update_C0C1(hs.p, u8(c0c1)), 0);
    cap.stop();
    // Two separate warnings are expected, one for the unlisted version and one for the digest that
    // did not match, each exactly once.
    EXPECT_EQ(
        cap.count("warn: rtmp__handshake_get_digest_info_by_client_ver() meet unkonw client-ver[0x00000000] "
                  "modules[728] offset[8]."),
        1u);
    EXPECT_EQ(cap.count("warn: rtmp__handshake_update_C0C1(handshakes["), 1u);
    EXPECT_EQ(hs.p->client.digest_offset, 0u);
    uint8_t s0, s1[rtmp_handshake_packet_size], s2[rtmp_handshake_packet_size];
    ASSERT_EQ(rtmp__handshake_build_S0S1(hs.p, &s0, s1), 0);
    ASSERT_EQ(rtmp__handshake_build_S2(hs.p, s2), 0);
    // S2 is built after S1 here, which shows that building S1 leaves the stored C1 untouched.
    EXPECT_EQ(bytes_of(s2, sizeof s2), c1);
    auto chk =
        oracle("s1 = bytes.fromhex('" + to_hex(s1, sizeof s1) + "')\nprint(digest_ok(s1, 8, SK[:36]))\n");
    EXPECT_EQ(chk, std::vector<std::string>{"True"});
}

TEST(RtmpHandshake, DigestOffsetWithHighBytes) {
    uint8_t p[rtmp_handshake_packet_size] = {};
    // The bytes sum to 4 * 255 = 1020, and 1020 % 728 + 4 = 296. Reading them as signed chars
    // would give a sum of -4, and an 8-bit sum would wrap. The 0xFF bytes left at 8 do not affect
    // the second round, which reads only bytes 772 to 775.
    for (uint64_t base : {8u, 772u}) {
        memset(p + base, 0xFF, 4);
        EXPECT_EQ(rtmp__handshake_digest_offset(p, base, 728), base + 296);
    }
    // A C1 whose scheme bytes are 0xFF verifies with its digest at base + 296.
    auto c1 = oracle("p, o = make_p1(0x0A002002, 772, CK[:30], 3, 0xff)\nprint(p.hex(), o)\n");
    ASSERT_EQ(c1.size(), 1u);
    auto parts = test_support::split(c1[0], ' ');
    // 772 + 296 = 1068. Testing the model's own answer first makes sure that the packet really has
    // the intended layout before the library sees it.
    EXPECT_EQ(parts[1], "1068");
    hs_ptr hs;
    std::string c0c1 = std::string(1, '\3') + from_hex(parts[0]);
    ASSERT_EQ(rtmp__handshake_update_C0C1(hs.p, u8(c0c1)), 0);
    EXPECT_EQ(hs.p->client.digest_offset, 1068u);
}

TEST(RtmpHandshake, BadVersionByteAndArguments) {
    hs_ptr hs;
    // The packet has its full length, so only the first byte is wrong in the loop below.
    std::string pkt(1 + rtmp_handshake_packet_size, '\0');
    for (char c0 : {'\6', '\0', '\4'}) {
        pkt[0] = c0;
        EXPECT_EQ(rtmp__handshake_update_C0C1(hs.p, u8(pkt)), -1);
        EXPECT_EQ(rtmp__handshake_update_S0S1(hs.p, u8(pkt)), -1);
    }
    uint8_t b0, b[rtmp_handshake_packet_size];
    EXPECT_EQ(rtmp__handshake_update_C0C1(nullptr, u8(pkt)), -1);
    EXPECT_EQ(rtmp__handshake_update_S0S1(hs.p, nullptr), -1);
    EXPECT_EQ(rtmp__handshake_build_C0C1(hs.p, nullptr, b), -1);
    EXPECT_EQ(rtmp__handshake_build_S0S1(nullptr, &b0, b), -1);
    EXPECT_EQ(rtmp__handshake_build_C2(hs.p, nullptr), -1);
    EXPECT_EQ(rtmp__handshake_build_S2(nullptr, b), -1);
    // Destroying null is allowed, which the destructor of hs_ptr relies on when create fails.
    EXPECT_EQ(rtmp__handshake_destroy(nullptr), 0);
}

// Both ends of this library complete the digest handshake with each other.
TEST(RtmpHandshake, OwnClientAndServerAgree) {
    hs_ptr cli, srv;
    // The buffers are laid out as the bytes follow each other in the stream, so the update
    // functions can be given the start of each buffer directly.
    uint8_t c0c1[1 + rtmp_handshake_packet_size], s0s1s2[1 + 2 * rtmp_handshake_packet_size],
        c2[rtmp_handshake_packet_size];
    ASSERT_EQ(rtmp__handshake_build_C0C1(cli.p, c0c1, c0c1 + 1), 0);
    ASSERT_EQ(rtmp__handshake_update_C0C1(srv.p, c0c1), 0);
    EXPECT_NE(srv.p->client.digest_offset, 0u);
    ASSERT_EQ(rtmp__handshake_build_S0S1(srv.p, s0s1s2, s0s1s2 + 1), 0);
    // S2 begins after S0 and S1, at 1 + 1536 = 1537.
    ASSERT_EQ(rtmp__handshake_build_S2(srv.p, s0s1s2 + 1 + rtmp_handshake_packet_size), 0);
    // Reads only the first 1537 bytes; the S2 behind them is ignored.
    ASSERT_EQ(rtmp__handshake_update_S0S1(cli.p, s0s1s2), 0);
    EXPECT_NE(cli.p->server.digest_offset, 0u);
    ASSERT_EQ(rtmp__handshake_build_C2(cli.p, c2), 0);
    // S2 is not C1 and C2 is not S1: both ends took the digest path.
    EXPECT_NE(bytes_of(s0s1s2 + 1 + rtmp_handshake_packet_size, rtmp_handshake_packet_size),
              bytes_of(c0c1 + 1, rtmp_handshake_packet_size));
    EXPECT_NE(bytes_of(c2, sizeof c2), bytes_of(s0s1s2 + 1, rtmp_handshake_packet_size));
}
