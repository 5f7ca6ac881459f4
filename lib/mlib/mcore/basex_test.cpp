#include "mcore/basex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mcore/bits.h"
#include "mcore/test_support.h"

namespace {

std::string enc(const std::string &d, uint32_t flag, int64_t line_len = 0) {
    std::string out(d.size() * 3 + 64, '\x7f');
    int64_t n = basex_encode(d.data(), static_cast<int64_t>(d.size()), out.data(),
                             static_cast<int64_t>(out.size()), line_len, flag);
    EXPECT_GE(n, 0);
    if (n < 0) return "<fail>";
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

std::string dec(const std::string &t, uint32_t flag) {
    std::string out(t.size() + 8, '\x7f');
    int64_t n = basex_decode(t.data(), static_cast<int64_t>(t.size()), out.data(),
                             static_cast<int64_t>(out.size()), flag);
    EXPECT_GE(n, 0);
    if (n < 0) return "<fail>";
    return out.substr(0, static_cast<size_t>(n));
}

}  // namespace

TEST(Basex, EncodeTable) {
    struct {
        std::string data;
        uint32_t flag;
        std::string want;
    } cases[] = {
        {"abc", 0, "YWJj"},
        {"ab", 0, "YWI"},
        {"ab", BASEX_FLAG_PAD, "YWI="},
        {"a", BASEX_FLAG_PAD, "YQ=="},
        {"", BASEX_FLAG_PAD, ""},
        // 0xFB 0xEF 0xFF gives the values 62, 62, 63, 63.
        {"\xfb\xef\xff", 0, "++//"},
        {"\xfb\xef\xff", 1, "__.."},
        {"\xfb\xef", 1 | BASEX_FLAG_PAD, "__8-"},
        // Base32: five bytes are exactly eight characters; pads complete groups of eight.
        {"hello", 2, "nbswy2dp"},
        {"hello", 2 | BASEX_FLAG_UPPER, "NBSWY2DP"},
        {"hell", 2, "nbswy2a"},
        {"hell", 2 | BASEX_FLAG_PAD, "nbswy2a0"},
        {"h", 2 | BASEX_FLAG_PAD | BASEX_FLAG_UPPER, "NA000000"},
        // The upper-case flag means nothing to an alphabet without that form.
        {"abc", BASEX_FLAG_UPPER, "YWJj"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(enc(c.data, c.flag), c.want) << "flag " << c.flag << " data " << c.data;
}

TEST(Basex, LineBreaksFollowFullCharactersOnly) {
    std::string d48(48, 'x'), d47(47, 'x');
    // 64 characters, then CR LF even at the very end.
    std::string e = enc(d48, BASEX_FLAG_CRLF, 64);
    ASSERT_EQ(e.size(), 66u);
    EXPECT_EQ(e.substr(64), "\r\n");
    // The 63rd character carries leftover bits: no break after it.
    e = enc(d47, 0, 63);
    EXPECT_EQ(e.size(), 63u);
    EXPECT_EQ(e.find('\n'), std::string::npos);
    // Pads never trigger a break either: 2 data characters + 1 leftover + 1 pad, line length 3.
    EXPECT_EQ(enc("ab", BASEX_FLAG_PAD, 2), "YW\nI=");
    EXPECT_EQ(enc("abcd", BASEX_FLAG_PAD, 3), "YWJ\njZA==");
    // Base32 with an odd line length goes through the bit-by-bit path.
    EXPECT_EQ(enc("hello", 2, 3), "nbs\nwy2\ndp");
}

TEST(Basex, EncodeMatchesPythonWithAndWithoutBreaks) {
    auto lines = test_support::python(R"(
import base64, random
r = random.Random(7)
for n in list(range(0, 70)) + [255, 256, 1000, 4099]:
    d = bytes(r.getrandbits(8) for _ in range(n))
    b32 = base64.b32encode(d).decode().translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=", "abcdefghijklmnopqrstuvwxyz1234560"))
    print(d.hex(), base64.b64encode(d).decode(), base64.b64encode(d, altchars=b"_.").decode().replace("=", "-"), b32)
)");
    ASSERT_EQ(lines.size(), 74u);
    for (const auto &l : lines) {
        auto f = test_support::split(l, ' ');
        ASSERT_EQ(f.size(), 4u);
        std::string d = test_support::from_hex(f[0]);
        EXPECT_EQ(enc(d, BASEX_FLAG_PAD), f[1]);
        EXPECT_EQ(enc(d, 1 | BASEX_FLAG_PAD), f[2]);
        EXPECT_EQ(enc(d, 2 | BASEX_FLAG_PAD), f[3]);
        std::string nopad = f[1].substr(0, f[1].find('='));
        EXPECT_EQ(enc(d, 0), nopad);
        EXPECT_EQ(dec(f[1], 0), d);
        EXPECT_EQ(dec(f[2], 1), d);
        EXPECT_EQ(dec(f[3], 2), d);
        // Decoding the upper-case Base32 form gives the same bytes.
        std::string up = f[3];
        for (auto &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(dec(up, 2), d);
        // With breaks: every line but the last is full, and taking the breaks out restores the
        // unbroken text.
        for (int64_t ll : {4, 7, 64, 76}) {
            for (uint32_t crlf : {0u, BASEX_FLAG_CRLF}) {
                std::string e = enc(d, BASEX_FLAG_PAD | crlf, ll);
                std::string brk = crlf ? "\r\n" : "\n", joined;
                size_t pos = 0, breaks = 0;
                for (size_t at; (at = e.find(brk, pos)) != std::string::npos;
                     pos = at + brk.size(), ++breaks) {
                    EXPECT_EQ(static_cast<int64_t>(at - pos), ll);
                    joined += e.substr(pos, at - pos);
                }
                joined += e.substr(pos);
                EXPECT_EQ(joined, f[1]) << "line " << ll;
                EXPECT_EQ(breaks, d.size() * 8 / 6 / static_cast<size_t>(ll));
                EXPECT_EQ(dec(e, 0), d);
            }
        }
    }
}

TEST(Basex, MatchesBasencOnRandomData) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string d;
    uint32_t x = 12345;
    for (int i = 0; i < 3001; ++i) {
        x = x * 1103515245u + 12345u;
        d.push_back(static_cast<char>(x >> 16));
    }
    test_support::write_file(dir.file("in.bin"), d);
    int rc = 0;
    std::string b64 = test_support::run("basenc --base64 -w0 '" + dir.file("in.bin") + "'", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(enc(d, BASEX_FLAG_PAD), b64);
    std::string b32 = test_support::run("basenc --base32 -w0 '" + dir.file("in.bin") + "'", &rc);
    ASSERT_EQ(rc, 0);
    std::string mapped = b32;
    for (auto &c : mapped) {
        if (c >= '2' && c <= '7')
            c = static_cast<char>(c - 1);
        else if (c == '=')
            c = '0';
    }
    EXPECT_EQ(enc(d, 2 | BASEX_FLAG_PAD | BASEX_FLAG_UPPER), mapped);
    // basenc's own line wrapping (76 columns, LF) decodes to the same bytes.
    std::string wrapped = test_support::run("basenc --base64 '" + dir.file("in.bin") + "'", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(dec(wrapped, 0), d);
}

TEST(Basex, DecodeSkipsStrangersAndStopsAtPad) {
    EXPECT_EQ(dec("YQ==", 0), "a");  // leftover 4 bits dropped
    EXPECT_EQ(dec("YW Jj\r\n", 0), "abc");
    EXPECT_EQ(dec(" Y\tW*J\nj", 0), "abc");
    EXPECT_EQ(dec("YWI=ZZZZ", 0), "ab");  // everything after the pad is ignored
    EXPECT_EQ(dec("__8-", 1), "\xfb\xef");
    EXPECT_EQ(dec("++//", 1), "");  // "+" and "/" are strangers to alphabet 1
    EXPECT_EQ(dec("NBSwy2Dp", 2), "hello");
    EXPECT_EQ(dec("nbswy2a0nbswy2dp", 2), "hell");  // "0" is Base32's pad
    EXPECT_EQ(dec("", 0), "");
}

TEST(Basex, BufferLimits) {
    // Decoding needs ceil(len * bits / 8) bytes; exactly that is enough, and then no NUL.
    char out[8];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(basex_decode("YWJj", 4, out, 2, 0), -1);
    EXPECT_EQ(basex_decode("YWJj", 4, out, 3, 0), 3);
    EXPECT_EQ(std::string(out, 4), "abcz");
    EXPECT_EQ(basex_decode("YQ==", 4, out, 3, 0), 1);
    EXPECT_EQ(out[1], '\0');
    EXPECT_EQ(basex_decode("nbswy2dp", 8, out, 4, 2), -1);  // 8 * 5 bits need 5 bytes
    // Encoding: too small a buffer is refused without writing anything.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(basex_encode("ab", 2, out, 3, 0, BASEX_FLAG_PAD), -1);
    EXPECT_EQ(std::string(out, 8), "zzzzzzzz");
    EXPECT_EQ(basex_encode("ab", 2, out, 4, 0, BASEX_FLAG_PAD), 4);  // exact fit: no NUL
    EXPECT_EQ(std::string(out, 5), "YWI=z");
    EXPECT_EQ(basex_encode("abc", 3, out, 4, 3, 0), -1);  // the break after "YWJ" needs a byte
    EXPECT_EQ(basex_encode("abc", 3, out, 5, 3, 0), 5);
}

TEST(Basex, BadCallsAreLogged) {
    test_support::log_capture cap;
    char out[16];
    EXPECT_EQ(basex_encode("a", 1, out, 16, 0, 3), -1);
    EXPECT_EQ(basex_decode("YQ", 2, out, 16, 3 | BASEX_FLAG_PAD), -1);
    EXPECT_EQ(cap.count("failed with unknown type."), 2u);
    EXPECT_EQ(basex_encode(nullptr, 1, out, 16, 0, 0), -1);
    EXPECT_EQ(basex_encode("a", 1, nullptr, 16, 0, 0), -1);
    EXPECT_EQ(basex_decode("YQ", 2, nullptr, 16, 0), -1);
    EXPECT_EQ(cap.count("failed with invalid param."), 3u);
    EXPECT_EQ(cap.count("err: basex_decode(data["), 2u);
    EXPECT_EQ(cap.count("flag[0x00000007] failed with unknown type."), 1u);
}

TEST(Bits, HighestIndex) {
    struct {
        uint64_t v;
        int64_t want;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {0xFFFFFFFFull, 31}, {0x100000000ull, 32}, {~0ull, 63}};
    for (auto c : cases) EXPECT_EQ(bits_highest_index(c.v), c.want) << c.v;
}
