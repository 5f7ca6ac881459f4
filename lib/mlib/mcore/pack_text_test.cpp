/*
 * Runs the number, address, date and hexadecimal conversions of pack_text on literal texts and
 * compares return codes, output and log messages. The number and address tables copy each text
 * into a heap block without a NUL, so the end pointer is the only bound the converter gets.
 * Outputs are mostly filled with a marker value first, which shows whether a call wrote them,
 * cleared them or left them alone. Tests that expect a message create a log capture before the
 * call and then count the wording in it.
 */
#include "mcore/pack_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "mcore/test_support.h"

namespace {

// The text in a heap block of exactly its length (no NUL), so reading past its end is caught.
struct exact_text {
    std::unique_ptr<char[]> p;
    size_t n;
    // An empty text still gets a one-byte block, but n stays 0, so b() equals e() and the
    // converter sees an empty range rather than a null pointer.
    explicit exact_text(const std::string &s) : p(new char[s.size() ? s.size() : 1]), n(s.size()) {
        std::memcpy(p.get(), s.data(), s.size());
    }
    const char *b() const { return p.get(); }
    const char *e() const { return p.get() + n; }
};

}  // namespace

// The wrapping rows follow from arithmetic modulo 2^64: 18446744073709551617 is 2^64 + 1 and
// leaves 1, 9223372036854775808 is 2^63 and becomes INT64_MIN as a signed value, and seventeen
// hexadecimal digits shift the leading 1 out, leaving sixteen F digits, which is -1.
TEST(PackText, Str2LongTable) {
    struct {
        std::string text;
        int64_t rc, value;
    } cases[] = {
        {"123", 0, 123},
        {"-42", 0, -42},
        {"+7", 0, 7},
        {"0x1F", 0, 31},
        {"0XfF", 0, 255},
        {"-0x10", 0, -16},
        {"3.99", 0, 3},
        {"12.x", 0, 12},  // the fraction is dropped unread
        {"", 0, 0},
        {"0", 0, 0},
        {"12a", -1, 0},
        {"0x", -1, 0},  // too short for hexadecimal: read as decimal
        {"0xG1", -1, 0},
        {" 1", -1, 0},
        // Wrapping in 64 bits, without signed overflow.
        {"18446744073709551617", 0, 1},
        {"-9223372036854775808", 0, INT64_MIN},
        {"9223372036854775808", 0, INT64_MIN},
        {"0x1FFFFFFFFFFFFFFFF", 0, -1},
    };
    for (const auto &c : cases) {
        exact_text t(c.text);
        // Starts at 77 so that the failing rows prove the output is reset to 0, not merely left as
        // it was.
        int64_t v = 77;
        EXPECT_EQ(pack_str2long(t.b(), t.e(), &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // Only up to `end`.
    const char *s = "12345";
    int64_t v = 0;
    EXPECT_EQ(pack_str2long(s, s + 2, &v), 0);
    EXPECT_EQ(v, 12);
}

TEST(PackText, Str2LongMessageStaysInsideTheText) {
    test_support::log_capture cap;
    exact_text t("9z");  // no NUL behind it: the message must not read on
    int64_t v = 5;
    EXPECT_EQ(pack_str2long(t.b(), t.e(), &v), -1);
    exact_text h("0x9z");
    EXPECT_EQ(pack_str2long(h.b(), h.e(), &v), -1);
    // "%10s" pads on the left to ten characters, hence eight spaces before "9z" and six before
    // "0x9z". The message quotes the whole text, sign and prefix included, not just the character
    // that failed.
    EXPECT_EQ(cap.count("err: convert dec string to number meet invalid number string[        9z]."), 1u);
    EXPECT_EQ(cap.count("err: convert hex string to number meet invalid number string[      0x9z]."), 1u);
}

// Where a text breaks off decides the message. "1.2.3" ends before a fourth dot and has too few
// parts, while "1.2.3." has the dot and then an empty fourth part, which is reported as an invalid
// number. The empty text fails the same way on its first part.
TEST(PackText, Str2Ip) {
    struct {
        std::string text;
        int64_t rc;
        uint8_t ip[4];
        const char *log;
    } cases[] = {
        {"1.2.3.4", 0, {1, 2, 3, 4}, nullptr},
        {"255.255.255.255", 0, {255, 255, 255, 255}, nullptr},
        {"0x7f.0.0.1", 0, {127, 0, 0, 1}, nullptr},
        {"1.2.3", -1, {}, "too few part"},
        {"1.2.3.4.5", -1, {}, "too many part["},
        // A part outside 0..255 or an empty part makes the address invalid, rather than another
        // valid address (1.2.3.300 is not 1.2.3.44).
        {"1.2.3.300", -1, {}, "meet invalid number string["},
        {"1.2.3.-1", -1, {}, "meet invalid number string["},
        {"1..3.4", -1, {}, "meet invalid number string["},
        {"1.2.3.", -1, {}, "meet invalid number string["},
        {"1.2.x.4", -1, {}, "meet invalid number string["},
        {"", -1, {}, "meet invalid number string["},
    };
    for (const auto &c : cases) {
        test_support::log_capture cap;
        exact_text t(c.text);
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(pack_str2ip(t.b(), t.e(), out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(std::memcmp(out, c.ip, 4), 0) << c.text;
        } else {
            const uint8_t untouched[4] = {9, 9, 9, 9};
            EXPECT_EQ(std::memcmp(out, untouched, 4), 0) << c.text;
            // The prefix matters: for "1.2.x.4" pack_str2long logs its own message first, and that
            // also contains "meet invalid number string[". Only the words before it tell the
            // address message from the number message.
            EXPECT_EQ(cap.count(std::string("err: ") +
                                (std::strstr(c.log, "part") ? "invalid ip string, " : "convert str to ip ") +
                                c.log),
                      1u)
                << c.text << "\n"
                << cap.all();
        }
    }
}

// Two of the accepted texts go beyond six plain parts. A single trailing space is consumed as the
// delimiter of the seconds, leaving nothing over, and "." is no delimiter, so "03.250" reaches
// pack_str2long whole and loses its fraction there.
TEST(PackText, Str2Date) {
    const char *same[] = {"2015-03-07 08:05:03", "2015-3-7T8:5:3", "2015-3-7 8:5:3", "2015-03-07 08:05:03 ",
                          "2015-03-07 08:05:03.250"};
    for (const char *s : same) {
        pack_date d;
        // With every byte set beforehand, the check on d.zero shows that the conversion writes
        // that byte too.
        std::memset(&d, 0xFF, sizeof d);
        ASSERT_EQ(pack_str2date(s, s + std::strlen(s), &d), 0) << s;
        EXPECT_EQ(d.year, 2015);
        EXPECT_EQ(d.month, 3);
        EXPECT_EQ(d.day, 7);
        EXPECT_EQ(d.hour, 8);
        EXPECT_EQ(d.minute, 5);
        EXPECT_EQ(d.second, 3);
        EXPECT_EQ(d.zero, 0);
    }
    struct {
        const char *text, *log;
    } bad[] = {
        {"2015-03-07", "err: invalid date[2015-03-07] string, too few part."},
        {"2015-03-07 08:05:", "too few part."},
        {"2015-03-07 08:05:03 x", "err: invalid date string, too many part[x]."},
        {"2015-0a-07 08:05:03", "err: convert str to date meet invalid number string[0a]."},
    };
    for (const auto &c : bad) {
        test_support::log_capture cap;
        pack_date d{};
        // A marker for the untouched output: the parts are gathered locally and stored only once
        // all six have been read.
        d.year = 1;
        EXPECT_EQ(pack_str2date(c.text, c.text + std::strlen(c.text), &d), -1) << c.text;
        EXPECT_EQ(d.year, 1);
        EXPECT_EQ(cap.count(c.log), 1u) << c.text << "\n" << cap.all();
    }
}

TEST(PackText, Int2Str) {
    for (int32_t v : {0, 7, -1, 1234, -98765, INT32_MAX, INT32_MIN}) {
        char buf[16];
        // Without the fill, a missing NUL could go unnoticed. The longest case, INT32_MIN, takes
        // 11 characters and the NUL.
        std::memset(buf, 'x', sizeof buf);
        const std::string want = std::to_string(v);
        EXPECT_EQ(pack_int2str(buf, v), static_cast<int64_t>(want.size()));
        EXPECT_STREQ(buf, want.c_str());
    }
}

TEST(PackText, Hex2Bin) {
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(pack_hex2bin(buf, 8, "abc", 3), 1);  // the lone "c" is ignored
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(pack_hex2bin(buf, 8, "0A0bFf", 6), 3);
    // Compares four bytes by length, so the NUL after the three converted bytes is checked as
    // well.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), std::string("\x0a\x0b\xff\0", 4));
    EXPECT_EQ(pack_hex2bin(buf, 8, "abzz", 4), -1);  // two characters left unconverted
    // One leftover character is tolerated even when it is not a hexadecimal digit; only two or
    // more make the call fail.
    EXPECT_EQ(pack_hex2bin(buf, 8, "abz", 3), 1);
    EXPECT_EQ(pack_hex2bin(buf, 2, "aabbcc", 6), -1);  // does not fit
    EXPECT_EQ(pack_hex2bin(buf, 8, "", 0), 0);
    // The call before left 0xAA here, so the 0 comes from the NUL written for an empty text.
    EXPECT_EQ(buf[0], 0);
}

TEST(PackText, Hex2BinFillsAFieldWithoutWritingPastIt) {
    // A peer's 256-digit parameter into a 128-byte field: 128 bytes and no NUL behind them.
    std::string hex;
    for (int i = 0; i < 128; ++i) hex += "5a";
    std::unique_ptr<unsigned char[]> field(new unsigned char[129]);
    // The byte just behind the field acts as a guard: it must still hold 0xC3 after the call.
    field[128] = 0xC3;
    EXPECT_EQ(pack_hex2bin(field.get(), 128, hex.data(), static_cast<int64_t>(hex.size())), 128);
    EXPECT_EQ(field[127], 0x5A);
    EXPECT_EQ(field[128], 0xC3);
    // With an exactly sized heap block the sanitizer would see a stray NUL as well.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[128]);
    EXPECT_EQ(pack_hex2bin(exact.get(), 128, hex.data(), static_cast<int64_t>(hex.size())), 128);
}

TEST(PackText, Bin2Hex) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pack_bin2hex(buf, 8, "\x01\xab", 0), 0);
    EXPECT_EQ(buf[0], 'x');  // length 0 writes nothing
    EXPECT_EQ(pack_bin2hex(buf, 8, "\x01\xab", 2), 4);
    EXPECT_STREQ(buf, "01ab");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(pack_bin2hex(buf, 4, "\x01\xab", 2), 4);  // exact: no NUL
    EXPECT_EQ(buf[4], 'x');
    // Three bytes hold only one whole pair of digits (3 / 2 is 1), fewer than the two needed, so
    // the call is refused before anything is written.
    EXPECT_EQ(pack_bin2hex(buf, 3, "\x01\xab", 2), -1);
}
