/*
 * Checks dev_id_from_sn against a separate decoder run in Python, then checks its refusals by
 * return code and by the number of matching log lines. from_sn passes the string's own size, so
 * the tests control the length exactly.
 */
#include "mdev_id/dev_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace {

int64_t from_sn(const std::string &sn, void *buf, int64_t size) {
    return dev_id_from_sn(static_cast<int64_t>(sn.size()), sn.data(), size, buf);
}

// Reference decoding of the 32-character alphabet "a".."z", "1".."6" (either case), one line
// of hexadecimal per text.
std::vector<std::string> py_id_hex(const std::vector<std::string> &texts) {
    // Each character gives its 5-bit position, high bit first, and bits that do not fill a last
    // byte are dropped. All texts go into one script, so the answers come back in the order of
    // texts.
    std::string script =
        "a = 'abcdefghijklmnopqrstuvwxyz123456'\n"
        "def dec(s):\n"
        "    bits = ''.join(format(a.index(c), '05b') for c in s.lower())\n"
        "    n = len(bits) // 8\n"
        "    return int(bits[:n*8], 2).to_bytes(n, 'big').hex()\n";
    for (auto &t : texts) script += "print(dec('" + t + "'))\n";
    return test_support::python(script);
}

TEST(DevIdFromSn, DecodesTheIdAfterTheLeadingOne) {
    const std::vector<std::string> bodies = {"abcdefgh", "zz6543a1", "q1w2e3r4t5y6u3i4", "ABCDEFGH"};
    const auto want = py_id_hex(bodies);
    // want is indexed below, so a short answer from Python has to stop the test here.
    ASSERT_EQ(want.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string &body = bodies[i];
        unsigned char buf[32];
        // With this fill, a zero at buf[n] can only have been written by the decoder.
        std::memset(buf, 0xAA, sizeof buf);
        const int64_t n = from_sn("1" + body, buf, sizeof buf);
        // 8 characters give 5 bytes and 16 give 10.
        ASSERT_EQ(n, static_cast<int64_t>(body.size() * 5 / 8)) << body;
        EXPECT_EQ(test_support::to_hex(buf, static_cast<size_t>(n)), want[i]) << body;
        EXPECT_EQ(buf[n], 0) << body;  // NUL when there is room
    }
    unsigned char a[8], b[8];
    ASSERT_EQ(from_sn("1abcdefgh", a, 5), 5);  // exactly the room: no NUL needed
    ASSERT_EQ(from_sn("1ABCDEFGH", b, 5), 5);
    EXPECT_EQ(std::memcmp(a, b, 5), 0);
    // The pad character '0' ends the id.
    unsigned char c[16];
    ASSERT_EQ(from_sn("1abcdefgh0zzzzzzzz", c, sizeof c), 5);
    EXPECT_EQ(std::memcmp(a, c, 5), 0);
}

TEST(DevIdFromSn, InvalidSerialNumbers) {
    unsigned char buf[16];
    test_support::log_capture log;
    EXPECT_EQ(from_sn("2abcdefgh", buf, sizeof buf), -2);
    EXPECT_EQ(from_sn("aabcdefgh", buf, sizeof buf), -2);
    EXPECT_EQ(log.count("invalid device serial no."), 2u);
    // The 26 characters after the '1' hold 130 bits, so 16 bytes would be needed where 4 are
    // offered.
    EXPECT_EQ(from_sn("1abcdefghijklmnopqrstuvwxyz", buf, 4), -2);  // id longer than the room
    EXPECT_EQ(log.count("failed when korvel32A_encode()."), 1u);
    EXPECT_EQ(from_sn("1a", buf, sizeof buf), -1);
    EXPECT_EQ(from_sn("", buf, sizeof buf), -1);
    EXPECT_EQ(dev_id_from_sn(9, nullptr, sizeof buf, buf), -1);
    EXPECT_EQ(from_sn("1abcdefgh", buf, 0), -1);
    EXPECT_EQ(from_sn("1abcdefgh", nullptr, 8), -1);
    // The log covers the whole test: two wrong first characters, one id that is too long and five
    // bad parameters.
    EXPECT_EQ(log.count("err: dev_id_from_sn("), 8u);
    EXPECT_EQ(log.count("buf[(nil)]) failed with invalid param."), 1u);
    // A serial number without a NUL is shown bounded by its length.
    const char raw[3] = {'1', 'b', 'X'};
    // The 'X' lies past the stated length of 2, so it must not appear in the log.
    EXPECT_EQ(dev_id_from_sn(2, raw, sizeof buf, buf), -1);
    EXPECT_EQ(log.count("sn_len[2], sn[1b], buf_size[16]"), 1u);
}

}  // namespace
