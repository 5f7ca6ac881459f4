/*
 * Checks the TLV reader and builder and the URL splitter against fixed inputs with known answers.
 * The table tests fill the result record with a junk byte before each call, so a field the parser
 * forgets to set cannot pass by luck. Results that point into the input are compared by address or
 * range as well as by content. Refusals are checked twice, by return code and by the text caught
 * in a log_capture, so changing a log message can break a test here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mcore/tlv.h"
#include "mcore/url.h"

namespace {

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error. The
// string keeps its own length, so the zero bytes of a TLV length field survive.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// An absent slice has a null pointer, which becomes "" here, so the tables can write an absent
// part as an empty string.
std::string sv(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

}  // namespace

TEST(Tlv, ParseTable) {
    struct {
        std::string data;
        int64_t rc;
        uint64_t type, len, int_value;
    } cases[] = {
        {bytes({7, 0, 0, 0, 0}), 0, 7, 0, 0},
        {bytes({1, 0, 0, 0, 4, 0, 0, 1, 2}), 0, 1, 4, 258},
        {bytes({2, 0, 0, 0, 2, 0xAB, 0xCD, 0xEE}), 0, 2, 2, 0xABCD},  // trailing bytes are not the item's
        {bytes({3, 0, 0, 0, 1, 0xFE}), 0, 3, 1, 0xFE},
        {bytes({4, 0, 0, 0, 3, 1, 2, 3}), 0, 4, 3, 0},  // not an integer length
        {bytes({5, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}), 0, 5, 8, 0},
        {bytes({1, 0, 0, 0, 4, 0, 0, 1}), -1, 0, 0, 0},  // value does not fit
        // A length that wraps to 4 when added to 5 in 32 bits must still be refused.
        {bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), -1, 0, 0, 0},
        {bytes({1, 0x80, 0, 0, 0, 0}), -1, 0, 0, 0},
        {bytes({1, 0, 0, 0}), -1, 0, 0, 0},  // shorter than a head
    };
    for (const auto &c : cases) {
        tlv_info info;
        // With 0x5A in each byte, the expected int_value of 0 for lengths 0, 3 and 8 holds only if
        // tlv_parse stores the zero itself.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(tlv_parse(c.data.data(), c.data.size(), &info), c.rc)
            << test_support::to_hex(c.data.data(), c.data.size());
        // After a refusal the contents of `info` are not part of the contract, so nothing more is
        // compared.
        if (c.rc) continue;
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.len, c.len);
        EXPECT_EQ(info.int_value, c.int_value);
        // The value must start right behind the 5-byte head, in the caller's own buffer; a copy
        // would fail here.
        EXPECT_EQ(reinterpret_cast<const char *>(info.value), c.data.data() + 5);
    }
}

TEST(Tlv, ParseRefusalsAreLogged) {
    test_support::log_capture cap;
    tlv_info info;
    // Six bytes: a whole head, whose length field reads 0xFFFFFFFF = 4294967295, and one byte of
    // value. The head can be decoded, so the message can give type and length.
    const std::string wrap = bytes({9, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    EXPECT_EQ(tlv_parse(wrap.data(), wrap.size(), &info), -1);
    EXPECT_EQ(tlv_parse(nullptr, 9, &info), -1);
    EXPECT_EQ(tlv_parse(wrap.data(), wrap.size(), nullptr), -1);
    // ASSERT, not EXPECT: lines[0] is read below and must exist.
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_NE(cap.lines[0].find("failed with invalid data type[9] len[4294967295]."), std::string::npos);
    EXPECT_EQ(cap.count("failed with invalid param."), 2u);
    // These two messages end without a line break.
    EXPECT_NE(cap.lines[0].back(), '\n');
}

TEST(Tlv, BuildInlinesSmallIntegersAndRefersToTheRest) {
    tlv_build_info b;
    uint32_t v4 = 258;
    // 0x101 is cut to 0x01 in the one-byte type field. 258 is 0x00000102, so the inline integer
    // goes out as 0, 0, 1, 2 and the head grows to 5 + 4 = 9 bytes.
    ASSERT_EQ(tlv__build(0x101, 4, &v4, TLV_FLAG_INT, &b), 0);  // only the low byte of the type
    EXPECT_EQ(b.head_len, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.head), 9), bytes({1, 0, 0, 0, 4, 0, 0, 1, 2}));
    EXPECT_EQ(b.value_len, 0u);

    uint16_t v2 = 0xABCD;
    // A 2-byte integer gives a head of 5 + 2 = 7 bytes; comparing head_len bytes checks that count
    // too.
    ASSERT_EQ(tlv__build(2, 2, &v2, TLV_FLAG_INT, &b), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.head), b.head_len), bytes({2, 0, 0, 0, 2, 0xAB, 0xCD}));

    uint8_t v1 = 0x7F;
    ASSERT_EQ(tlv__build(3, 1, &v1, TLV_FLAG_INT, &b), 0);
    EXPECT_EQ(b.head_len, 6u);
    EXPECT_EQ(b.head[5], 0x7F);

    const char three[] = "xyz";
    // The flag alone does not inline a value: length 3 falls back to a plain 5-byte head and a
    // pointer to the caller's bytes, which must therefore outlive the send.
    ASSERT_EQ(tlv__build(4, 3, three, TLV_FLAG_INT, &b), 0);  // no 3-byte integers: referred to
    EXPECT_EQ(b.head_len, 5u);
    EXPECT_EQ(b.value_len, 3u);
    EXPECT_EQ(b.value, static_cast<const void *>(three));

    ASSERT_EQ(tlv__build(5, 4, &v4, 0, &b), 0);  // without the flag the bytes go as they are
    EXPECT_EQ(b.value_len, 4u);
    EXPECT_EQ(b.value, static_cast<const void *>(&v4));

    // A null value is accepted only because the length is 0; BuildRefusals has the same null with
    // length 4.
    ASSERT_EQ(tlv__build(6, 0, nullptr, 0, &b), 0);
    EXPECT_EQ(b.head_len, 5u);
    EXPECT_EQ(b.value_len, 0u);
}

TEST(Tlv, BuildThenParseRoundTrip) {
    // 300 is 0x012C, so the length needs two bytes of its field (1 and 44) and a swapped byte
    // order would show.
    const std::string value(300, 'q');
    uint32_t n = 0x01020304;
    for (int i = 0; i < 2; ++i) {
        tlv_build_info b;
        // The first pass sends an inline integer, the second a value that is referred to.
        ASSERT_EQ(i ? tlv__build(0x33, value.size(), value.data(), 0, &b)
                    : tlv__build(0x22, 4, &n, TLV_FLAG_INT, &b),
                  0);
        // Assembles the item as a sender does: the head first, then the value bytes if there are
        // any. For the inline integer value_len is 0 and the head is already the whole item.
        std::string wire(reinterpret_cast<char *>(b.head), b.head_len);
        if (b.value_len) wire.append(static_cast<const char *>(b.value), b.value_len);
        tlv_info info;
        ASSERT_EQ(tlv_parse(wire.data(), wire.size(), &info), 0);
        if (i) {
            EXPECT_EQ(info.type, 0x33u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.value), info.len), value);
        } else {
            EXPECT_EQ(info.type, 0x22u);
            EXPECT_EQ(info.int_value, 0x01020304u);
        }
    }
}

TEST(Tlv, BuildRefusals) {
    test_support::log_capture cap;
    tlv_build_info b;
    EXPECT_EQ(tlv__build(1, 4, nullptr, 0, &b), -1);
    EXPECT_EQ(tlv__build(1, 0, nullptr, 0, nullptr), -1);
    // The length field has four bytes: a longer value cannot be described.
    const char big = 0;
    // 0x100000000 is one more than four bytes can hold. `big` is a single byte, so the refusal has
    // to come from the length alone, before any of the value is read.
    EXPECT_EQ(tlv__build(1, 0x100000000ull, &big, 0, &b), -1);
    EXPECT_EQ(cap.count("err: tlv__build(type[1], len["), 3u);
}

TEST(Url, ParseTable) {
    struct want {
        const char *url;
        const char *protocol, *user, *password, *host, *port_str;
        uint64_t port;
        const char *path, *file;
    } cases[] = {
        {"rtmp://u:p@1.2.3.4:1935/a/b/f.flv#x", "rtmp", "u", "p", "1.2.3.4", "1935", 1935, "/a/b/", "f.flv"},
        {"file:///C:/d/f", "file", "", "", "", "", 0, "/C:/d/", "f"},
        {"file://C:/d/f", "file", "", "", "", "", 0, "/C:/d/", "f"},
        {"FILE://c:/x", "FILE", "", "", "", "", 0, "/c:/", "x"},
        {"http://C:/d/f", "http", "", "", "C", "", 0, "/d/", "f"},  // a drive only for files
        {"host:554/live/s", "", "", "", "host", "554", 554, "/live/", "s"},
        {"rtsp://h:12a4/x", "rtsp", "", "", "h", "12a4", 0, "/", "x"},
        {"rtsp://h:65535/", "rtsp", "", "", "h", "65535", 65535, "/", ""},
        {"rtsp://h:65536/v", "rtsp", "", "", "h", "65536", 0, "/", "v"},
        {"rtsp://h:99999999999999999999999/v", "rtsp", "", "", "h", "99999999999999999999999", 0, "/", "v"},
        {"http://user@h/", "http", "user", "", "h", "", 0, "/", ""},
        {"http://a:b:c@h@i/", "http", "a", "b:c", "h@i", "", 0, "/", ""},
        {"http://h/a\\b.txt?q=1", "http", "", "", "h", "", 0, "/a\\", "b.txt?q=1"},
        {"http://h/a#frag/b", "http", "", "", "h", "", 0, "/", "a"},
        {"http://h", "http", "", "", "h", "", 0, "", ""},
        {"rtmp:/h/x", "rtmp", "", "", "h", "", 0, "/", "x"},
        {"x", "", "", "", "x", "", 0, "", ""},
        {"://h/x", "", "", "", "", "", 0, "//h/", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        url_info u;
        std::memset(&u, 0x5A, sizeof u);
        const uint32_t n = static_cast<uint32_t>(std::strlen(c.url));
        ASSERT_EQ(url_parse(c.url, n, &u), 0);
        EXPECT_EQ(sv(u.protocol), c.protocol);
        EXPECT_EQ(sv(u.user), c.user);
        EXPECT_EQ(sv(u.password), c.password);
        EXPECT_EQ(sv(u.host), c.host);
        EXPECT_EQ(sv(u.port_str), c.port_str);
        // The number and its text are checked apart: for "65536" the port is 0 while port_str
        // still holds the digits.
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(sv(u.path), c.path);
        EXPECT_EQ(sv(u.file), c.file);
        // Slices, not copies: every present part lies inside the text; absent parts are {0, null}.
        for (const len_str *s :
             {&u.protocol, &u.rest, &u.user, &u.password, &u.host, &u.port_str, &u.path, &u.file}) {
            // A part of length 0 must also have a null pointer, so callers may test either field.
            if (s->len) {
                EXPECT_GE(s->data, c.url);
                EXPECT_LE(s->data + s->len, c.url + n);
            } else {
                EXPECT_EQ(s->data, nullptr);
            }
        }
    }
}

TEST(Url, RestAndLengthBound) {
    url_info u;
    // Only `len` bytes are the URL; what follows in memory is not looked at.
    const char text[] = "rtsp://cam:554/live/ch0 and more text";
    ASSERT_EQ(url_parse(text, 23, &u), 0);
    EXPECT_EQ(sv(u.rest), "cam:554/live/ch0");
    EXPECT_EQ(sv(u.file), "ch0");
    EXPECT_EQ(u.port, 554u);
}

TEST(Url, Refusals) {
    test_support::log_capture cap;
    url_info u;
    // One missing argument per call: the text, the length, the result record. Each must leave its
    // own log line.
    EXPECT_EQ(url_parse(nullptr, 3, &u), -1);
    EXPECT_EQ(url_parse("abc", 0, &u), -1);
    EXPECT_EQ(url_parse("abc", 3, nullptr), -1);
    EXPECT_EQ(cap.count("err: try parse url with invalid param."), 3u);
}
