#include "mencrypt/nid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace {

std::string encode(const nid_info &n, int64_t room = 256, int64_t *rc = nullptr) {
    std::string buf(static_cast<size_t>(room), 'x');
    const int64_t r = nid_encode(&n, room, buf.data());
    if (rc) *rc = r;
    return r < 0 ? "" : buf.substr(0, static_cast<size_t>(r));
}

len_str ls(const std::string &s) {
    return len_str_slice(s.data(), s.size());
}

// An independent reading of the token: back to bytes (alphabet '_' '.' without pads).
std::string py_bytes_hex(const std::string &token) {
    return test_support::python_line(
        "import base64\n"
        "t='" +
        token +
        "'.replace('_','+').replace('.','/')\n"
        "t+='='*(-len(t)%4)\n"
        "print(base64.b64decode(t).hex())\n");
}

TEST(NidEncode, CounterAndLinkIdLayout) {
    const std::string key = "session-key-0123";
    nid_info n{};
    n.flag = NID_COUNTER | NID_LINK_ID | NID_KEY;
    n.counter = 1;
    n.link_id = 0x1234;
    n.key = ls(key);
    const std::string token = encode(n);
    ASSERT_EQ(token.size(), 30u);
    EXPECT_EQ(token.find_first_of("+/=-"), std::string::npos);
    const std::string hex = py_bytes_hex(token);
    ASSERT_EQ(hex.size(), 44u);  // 22 bytes
    EXPECT_EQ(hex.substr(0, 2), "30");
    EXPECT_EQ(hex.substr(34), "4101621234");
    // The seal: MD5 over the carried parts and the key part (length byte, key).
    auto seal =
        test_support::python("import hashlib\nprint(hashlib.md5(bytes.fromhex('4101621234') + bytes([" +
                             std::to_string(key.size()) + "]) + b'" + key + "').hexdigest())");
    ASSERT_EQ(seal.size(), 1u);
    EXPECT_EQ(hex.substr(2, 32), seal[0]);

    // Another key: the seal changes, nothing else does.
    const std::string key2 = "session-key-0124";
    n.key = ls(key2);
    const std::string hex2 = py_bytes_hex(encode(n));
    EXPECT_EQ(hex2.substr(0, 2), hex.substr(0, 2));
    EXPECT_EQ(hex2.substr(34), hex.substr(34));
    EXPECT_NE(hex2.substr(2, 32), hex.substr(2, 32));
}

// A python re-implementation of the token over a table of flag combinations.
TEST(NidEncode, MatchesPythonReimplementation) {
    struct tcase {
        uint64_t flag, counter, value, link;
        std::string key, data, text, extra;
        uint64_t extra_on;
    };
    const std::vector<tcase> cases = {
        {0x26, 1, 0, 0x1234, "k", "", "", "", 0},
        {0x2E, 0x1FFFFFFFF, 0x80000000, 0x0102030405060708, "0123456789abcdef", "", "", "", 0},
        {0x02, 0x100000000, 0, 0, "", "", "", "", 0},  // low 32 bits 0: tag 0x40, no bytes
        {0x0E, 0, 0, 0, "", "", "", "", 0},            // zero numbers are left out
        {0x12, 7, 0, 0, "", "carried bytes", "", "", 0},
        {0x12, 7, 0, 0, "", std::string(95, 'z'), "", "", 0},
        {0xA2, 7, 0, 0, "kk", "", "a text", "", 0},
        {0xC2, 7, 0, 0, "", "", "ignored text", "extra bytes", 1},  // 0x40 wins over 0x80
        {0xC2, 7, 0, 0, "", "", "used text", "unused extra", 0},    // word 0: the text is used
        {0x82, 7, 0, 0, "", "", "", "", 0},                         // empty text: nothing
        {0x20, 0, 0, 0, "", "", "", "", 0},                         // empty key: a zero length byte
    };
    std::string script =
        "import base64, hashlib\n"
        "def compact(tag, v):\n"
        "    b = v.to_bytes(8, 'big').lstrip(b'\\0')\n"
        "    return bytes([tag + len(b)]) + b\n"
        "def enc(flag, counter, value, link, key, data, text, extra, extra_on):\n"
        "    c = b''\n"
        "    if flag & 2 and counter: c += compact(0x40, counter & 0xffffffff)\n"
        "    if flag & 4 and link: c += compact(0x60, link)\n"
        "    if flag & 8 and value: c += compact(0x80, value & 0xffffffff)\n"
        "    if flag & 0x10 and data: c += bytes([0xa0 + len(data)]) + data\n"
        "    s = b''\n"
        "    if flag & 0x20: s += bytes([len(key)]) + key\n"
        "    if flag & 0x40 and extra_on: s += bytes([len(extra)]) + extra\n"
        "    elif flag & 0x80 and text: s += bytes([16]) + hashlib.md5(text).digest()\n"
        "    raw = b'0' + hashlib.md5(c + s).digest() + c\n"
        "    t = base64.b64encode(raw).decode().rstrip('=')\n"
        "    return t.replace('+', '_').replace('/', '.')\n";
    std::vector<std::string> got;
    for (const tcase &c : cases) {
        nid_info n{c.flag,     c.counter,  c.value,     c.link,    ls(c.key),
                   ls(c.data), ls(c.text), ls(c.extra), c.extra_on};
        got.push_back(encode(n));
        script += "print(enc(" + std::to_string(c.flag) + "," + std::to_string(c.counter) + "," +
                  std::to_string(c.value) + "," + std::to_string(c.link) + ",b'" + c.key + "',b'" + c.data +
                  "',b'" + c.text + "',b'" + c.extra + "'," + std::to_string(c.extra_on) + "))\n";
    }
    const auto want = test_support::python(script);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], want[i]) << "case " << i;
    // The counter with low 32 bits 0 carries the bare tag 0x40.
    EXPECT_EQ(py_bytes_hex(got[2]).substr(34), "40");
}

TEST(NidEncode, FailuresAndRoom) {
    nid_info n{};
    n.flag = NID_COUNTER | NID_LINK_ID;
    n.counter = 1;
    n.link_id = 0x1234;
    int64_t rc = 0;
    // 30 characters: 30 bytes of room leave no NUL but succeed; 29 fail in the encoder.
    EXPECT_EQ(encode(n, 30, &rc).size(), 30u);
    EXPECT_EQ(rc, 30);
    char buf[40];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(nid_encode(&n, 31, buf), 30);
    EXPECT_EQ(buf[30], '\0');

    test_support::log_capture log;
    EXPECT_EQ(nid_encode(&n, 29, buf), -1);
    EXPECT_EQ(log.count("failed when base64_encode_korvel()."), 1u);
    nid_info zero{};
    EXPECT_EQ(nid_encode(&zero, 64, buf), -1);
    EXPECT_EQ(nid_encode(nullptr, 64, buf), -1);
    EXPECT_EQ(nid_encode(&n, 0, buf), -1);
    EXPECT_EQ(nid_encode(&n, 64, nullptr), -1);
    const std::string big(96, 'b');
    nid_info d{};
    d.flag = NID_DATA;
    d.data = ls(big);
    EXPECT_EQ(nid_encode(&d, 256, buf), -1);  // the tag 0xA0 + 96 would not fit a byte
    const std::string huge(256, 'k');
    nid_info k{};
    k.flag = NID_KEY;
    k.key = ls(huge);
    EXPECT_EQ(nid_encode(&k, 256, buf), -1);       // nor would its length byte
    EXPECT_EQ(log.count("err: nid_encode("), 7u);  // six refusals and the encoder failure
    EXPECT_EQ(log.count("err: nid_encode(nid[(nil){flag[0x00000000]}], buf_size[64]"), 1u);
}

}  // namespace
