/*
 * Checks the hexadecimal and the raw entry points of the DES encryption against fixed values and
 * against the openssl command. openssl_des() works out the key on its own from the pass phrase, so
 * a wrong key, IV, chaining or padding shows up as a difference. The hexadecimal tests encrypt on
 * both sides and compare. The raw test decrypts with openssl instead, which makes the padding
 * prefix visible. The parameter tests count log lines as well as result codes, so each refusal
 * must log exactly once.
 */
#include "mencrypt/mdes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mcore/test_support.h"

namespace {

// The log test below depends on this being 12 characters long and on its text occurring nowhere
// else in a message.
const std::string kPass = "sharedkey123";

// An empty result stands for a failure, with the code in *rc. On success the text is cut to the
// length the call reported, so the filler 'x' cannot hide a wrong length.
std::string enc_hex(const std::string &in, const std::string &pass, int room = 4096, int *rc = nullptr) {
    std::string out(static_cast<size_t>(room), 'x');
    int len = room;
    const int r = mdes_enc_hex(in.data(), static_cast<int>(in.size()), pass.data(),
                               static_cast<int>(pass.size()), out.data(), &len);
    if (rc) *rc = r;
    if (r != 0) return "";
    return out.substr(0, static_cast<size_t>(len));
}

// DES-CBC with the key MD5(pass)[0..8) and a zero IV, by the openssl command (legacy provider).
std::string openssl_des(const std::string &data, const std::string &pass, bool decrypt) {
    test_support::temp_dir d;
    test_support::write_file(d.file("pass"), pass);
    test_support::write_file(d.file("in"), data);
    int rc = 0;
    // od dumps just the first 8 digest bytes and tr removes its blanks and line ends, which leaves
    // the 16 hexadecimal digits that -K needs.
    const std::string key = test_support::run(
        "openssl md5 -binary '" + d.file("pass") + "' | od -An -tx1 -N8 | tr -d ' \\n'", &rc);
    EXPECT_EQ(key.size(), 16u);
    // With -nopad openssl neither adds nor strips padding, so the data must already be a multiple
    // of 8 bytes and a decryption returns the prefix too.
    test_support::run(std::string("openssl enc -des-cbc -nopad ") + (decrypt ? "-d " : "") + "-K " + key +
                          " -iv 0000000000000000 -provider legacy -provider default -in '" + d.file("in") +
                          "' -out '" + d.file("out") + "' 2>&1",
                      &rc);
    EXPECT_EQ(rc, 0) << "openssl enc failed";
    return test_support::read_file(d.file("out"));
}

TEST(MdesEncHex, KnownVectorAndOpensslOracle) {
    EXPECT_EQ(enc_hex("0123456789abcdef", kPass), "e63c84df3b0eb415c58bdc963b95e06e");
    // Lengths around the block size: the last block is completed with zero bytes.
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 17u, 100u, 1023u}) {
        std::string in;
        // 37 is odd, so the values repeat only after 256 bytes; the long inputs therefore contain
        // zero bytes and bytes above 0x7F.
        for (size_t i = 0; i < n; ++i) in.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
        const std::string hex = enc_hex(in, "pass phrase " + std::to_string(n));
        // Rounds up to whole blocks: 9 gives 16, while 8 stays 8 and gets no extra block.
        const size_t padded = (n + 7) / 8 * 8;
        ASSERT_EQ(hex.size(), 2 * padded) << n;
        std::string zero_filled = in + std::string(padded - n, '\0');
        const std::string want = openssl_des(zero_filled, "pass phrase " + std::to_string(n), false);
        EXPECT_EQ(hex, test_support::to_hex(want.data(), want.size())) << n;
    }
}

TEST(MdesEncHex, RoomAndParameters) {
    const std::string in17(17, 'a');
    int rc = 0;
    // 17 bytes need 48 characters; a NUL follows only when there is room for it.
    std::string out(48, 'x');
    int len = 48;
    ASSERT_EQ(mdes_enc_hex(in17.data(), 17, "k", 1, out.data(), &len), 0);
    EXPECT_EQ(len, 48);
    EXPECT_EQ(out.find('x'), std::string::npos);
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    len = 49;
    ASSERT_EQ(mdes_enc_hex(in17.data(), 17, "k", 1, buf, &len), 0);
    EXPECT_EQ(buf[48], '\0');
    EXPECT_EQ(buf[49], 'x');

    test_support::log_capture log;
    // One character short of the 48 needed; the refused call must leave len as it was.
    len = 47;
    EXPECT_EQ(mdes_enc_hex(in17.data(), 17, "k", 1, buf, &len), -1);
    EXPECT_EQ(len, 47);
    EXPECT_EQ(enc_hex(std::string(1024, 'a'), kPass, 4096, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(enc_hex(std::string(1023, 'a'), kPass, 4096, &rc).empty());
    // The refusals above left 47 in len. 64 is ample for these short inputs, so only the parameter
    // under test can be the reason to refuse.
    len = 64;
    EXPECT_EQ(mdes_enc_hex(nullptr, 5, "k", 1, buf, &len), -1);
    EXPECT_EQ(mdes_enc_hex("abc", 0, "k", 1, buf, &len), -1);
    EXPECT_EQ(mdes_enc_hex("abc", 3, nullptr, 1, buf, &len), -1);
    EXPECT_EQ(mdes_enc_hex("abc", 3, "k", 0, buf, &len), -1);
    EXPECT_EQ(mdes_enc_hex("abc", 3, "k", 1, nullptr, &len), -1);
    EXPECT_EQ(mdes_enc_hex("abc", 3, "k", 1, buf, nullptr), -1);
    // The short room, the 1024-byte input and the six calls just above make eight; the 1023-byte
    // call succeeds and adds none.
    EXPECT_EQ(log.count("err: mdes_enc_hex( in:"), 8u);
    EXPECT_EQ(log.count(") fail for invalid param"), 8u);
    // The plain text and the pass phrase are secrets: never in a log line.
    EXPECT_EQ(log.count("sharedkey123"), 0u);
    EXPECT_EQ(log.count("in:(hidden), in_len:1024, pass:(hidden), pass_len:12,"), 1u);
}

TEST(MdesEnc, PaddingPrefixAndOpensslDecrypt) {
    struct {
        size_t len;
        size_t padded;
    } cases[] = {{16, 24}, {7, 8}, {8, 16}, {1, 8}, {15, 16}, {1023, 1024}};
    for (auto &c : cases) {
        std::string data;
        for (size_t i = 0; i < c.len; ++i) data.push_back(static_cast<char>('A' + i % 26));
        std::string buf(c.padded, '\0');
        ASSERT_EQ(mdes_enc(data.data(), static_cast<int64_t>(c.len), kPass.data(),
                           static_cast<int64_t>(kPass.size()), buf.data(), static_cast<int64_t>(buf.size())),
                  static_cast<int64_t>(c.padded))
            << c.len;
        const std::string plain = openssl_des(buf, kPass, true);
        // 7 bytes give a prefix of the single byte 1, without any 0xFF; 16 bytes are already whole
        // blocks and still get 8, that is the byte 8 and seven 0xFF.
        const size_t pad = c.padded - c.len;
        std::string want(1, static_cast<char>(pad));
        want += std::string(pad - 1, '\xFF') + data;
        EXPECT_EQ(test_support::to_hex(plain.data(), plain.size()),
                  test_support::to_hex(want.data(), want.size()))
            << c.len;
    }
}

TEST(MdesEnc, Parameters) {
    test_support::log_capture log;
    char buf[2048];
    const std::string d16(16, 'd');
    EXPECT_EQ(mdes_enc(d16.data(), 16, "k", 1, buf, 23), -1);  // needs 24
    EXPECT_EQ(mdes_enc(d16.data(), 16, "k", 1, buf, 24), 24);
    EXPECT_EQ(mdes_enc(nullptr, 16, "k", 1, buf, 24), -1);
    EXPECT_EQ(mdes_enc(d16.data(), 0, "k", 1, buf, 24), -1);
    // The buffer would hold the result, so it is the data length that is refused.
    EXPECT_EQ(mdes_enc(d16.data(), 1024, "k", 1, buf, sizeof buf), -1);
    EXPECT_EQ(mdes_enc(d16.data(), 16, "", 0, buf, 24), -1);
    EXPECT_EQ(mdes_enc(d16.data(), 16, nullptr, 1, buf, 24), -1);
    EXPECT_EQ(mdes_enc(d16.data(), 16, "k", 1, nullptr, 24), -1);
    EXPECT_EQ(log.count("err: mdes_enc(data["), 7u);
    EXPECT_EQ(log.count("buf_size[23]) failed with invalid param"), 1u);
}

}  // namespace
