/*
 * Raw HTTP bytes go into messages created with file exchange on, and the tests compare the body
 * kept in memory with the files in a temporary folder. The fixture owns the folder, make builds a
 * message for a path, and feed hands over the input in pieces of a chosen size. A feed result of 0
 * means a complete message, 1 one that still wants bytes, a negative number a failure. Where the
 * files left behind by a message matter, an inner block destroys it before the folder is read.
 */
#include "mcore/http_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mcore/http_test_support.h"
#include "mcore/test_support.h"

namespace {

using test_support::body;
using test_support::feed;
using test_support::Msg;
using test_support::read_file;

struct FileExchange : ::testing::Test {
    test_support::temp_dir tmp{"http_fx"};
    std::string dir = tmp.path;
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    // The files of the folder, hidden ones left out.
    std::vector<std::string> files() { return test_support::dir_entries(dir, false); }
    // The parameters only borrow the string, and tests pass temporaries that are gone before feed
    // runs, so the message must hold its own copy of the path.
    Msg make(const std::string &path, uint64_t flags = http_fx_enable, uint64_t *counter = nullptr) {
        http_msg_params p{flags, len_str{path.size(), const_cast<char *>(path.data())}, counter};
        return Msg(http_msg_create(nullptr, &p));
    }
};

}  // namespace

TEST_F(FileExchange, ResponseBodyGoesToTheFileAndTheBodyIsItsPath) {
    // A piece of 1000 takes the whole input at once, pieces of 1 stop the parser at every byte.
    // The second round meets the file of the first, so reading just "hello" also shows that old
    // content is replaced.
    for (size_t piece : {size_t{1000}, size_t{1}}) {
        Msg m = make(dir + "/f");
        ASSERT_TRUE(m);
        EXPECT_EQ(0, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", piece));
        EXPECT_EQ(dir + "/f", body(m.get()));
        EXPECT_EQ("hello", read_file(dir + "/f"));
        EXPECT_EQ(std::vector<std::string>{"f"}, files());  // no temporary left behind
        // The bytes behind the body are still there for the next message.
        Msg next(http_msg_create(m.get(), nullptr));
        EXPECT_EQ(5u, next->recv_pos.count);
    }
    // A chunked body larger than the first buffer, in pieces.
    std::string payload(20000, 'q');
    // The period of 23 divides neither the chunk size 3000 nor the piece size 777, so a lost or
    // swapped block shifts the letters.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
    std::string enc = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t off = 0; off < payload.size(); off += 3000) {
        size_t n = std::min<size_t>(3000, payload.size() - off);
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%zx\r\n", n);
        enc += hex + payload.substr(off, n) + "\r\n";
    }
    enc += "0\r\n\r\n";
    Msg c = make(dir + "/chunked");
    EXPECT_EQ(0, feed(c.get(), enc, 777));
    EXPECT_EQ(payload, read_file(dir + "/chunked"));
    EXPECT_EQ(dir + "/chunked", body(c.get()));
    // The buffers were reused: the body never piled up in memory.
    EXPECT_EQ(0u, c->bufs[2].size);
}

TEST_F(FileExchange, IncompleteBodyLeavesNoFile) {
    {
        Msg m = make(dir + "/partial");
        // Only 9 of the 50 announced bytes arrive, so the message is still incomplete when the
        // block destroys it.
        EXPECT_EQ(1, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly some"));
    }
    EXPECT_TRUE(files().empty());
    // Without a length, the body ends with the connection: what came is kept.
    {
        Msg m = make(dir + "/open");
        // The result stays 1 because nothing in the input marks the end; the file is read only
        // after the message is destroyed.
        EXPECT_EQ(1, feed(m.get(), "HTTP/1.0 200 OK\r\n\r\nstream"));
    }
    EXPECT_EQ("stream", read_file(dir + "/open"));
}

TEST_F(FileExchange, NamePatterns) {
    uint64_t counter = 7;
    // The counter 7 is printed through the one integer conversion, so "%03ld" gives 007 and
    // "%-4llu" gives 7 and three blanks. Refused are a string conversion, two conversions, none, a
    // lone "%" at the end, and "*", which would need a second argument.
    struct Case {
        std::string pattern;
        std::string name;  // empty: refused
    } cases[] = {
        {"/p%03ld", "/p007"}, {"/p%d.bin", "/p7.bin"}, {"/p%x-%%", "/p7-%"}, {"/q%-4lluz", "/q7   z"},
        {"/bad%s", ""},       {"/two%d%d", ""},        {"/none", ""},        {"/trail%", ""},
        {"/star%*d", ""},
    };
    for (const Case &c : cases) {
        // The folder's path is part of the pattern as well, so a percent sign in it would change
        // what these cases test.
        Msg m = make(dir + c.pattern, http_fx_enable | http_fx_pattern, &counter);
        if (c.name.empty()) {
            EXPECT_FALSE(m) << c.pattern;
            continue;
        }
        ASSERT_TRUE(m) << c.pattern;
        EXPECT_EQ(0, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        EXPECT_EQ(dir + c.name, body(m.get())) << c.pattern;
        EXPECT_EQ("ok", read_file(dir + c.name)) << c.pattern;
    }
    EXPECT_EQ(7u, counter);  // read, never advanced
}

TEST_F(FileExchange, MultipartFilePartsAreWrittenAndReplacedByTheirNames) {
    // The third line agrees with the delimiter up to "--Xy" and must still count as data, as must
    // the NUL and the doubled CR. The length comes from sizeof because a C string would end at the
    // NUL.
    static const char raw[] = "bin\0ary\r\nline two\r\n--XyNot a delimiter\r\r\n";
    const std::string data = std::string(raw, sizeof(raw) - 1) + std::string(6000, 'D');
    const std::string part1 =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"field\"\r\n"
        "\r\n"
        "value1\r\n";
    const std::string head2 =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n"
        "X-Content-file-Exchange: x\r\n"
        "\r\n";
    // The line end in front of the delimiter belongs to the delimiter: it stays in the body and is
    // not written to the file.
    const std::string tail = "\r\n--XyZ--\r\n";
    const std::string content = part1 + head2 + data + tail;
    const std::string req =
        "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
        std::to_string(content.size()) + "\r\n\r\n" + content;
    // A line of this name sent by the client keeps its length but gets "_" as its first letter.
    std::string head2_seen = head2;
    head2_seen.replace(head2_seen.find("X-Content"), 1, "_");
    for (size_t piece : {size_t{100000}, size_t{1}, size_t{7}, size_t{4095}}) {
        Msg m = make(dir + "/m");
        ASSERT_TRUE(m);
        EXPECT_EQ(0, feed(m.get(), req, piece)) << piece;
        EXPECT_EQ(part1 + head2_seen + dir + "/m" + tail, body(m.get())) << piece;
        EXPECT_EQ(data, read_file(dir + "/m")) << piece;
        EXPECT_EQ(std::vector<std::string>{"m"}, files());
        // Without this, the next round could pass on the file left by this one.
        std::remove((dir + "/m").c_str());
    }
}

TEST_F(FileExchange, TwoFilePartsGetTwoFiles) {
    uint64_t counter = 3;
    const std::string content =
        "preamble\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
        "--b--\r\n";
    const std::string req =
        "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b; charset=x\r\n"
        "Content-Length: " +
        std::to_string(content.size()) + "\r\n\r\n" + content;
    // The first file takes the path as it is; the second would collide with it and gets the
    // counter appended, hence "t" and "t3".
    Msg m = make(dir + "/t", http_fx_enable, &counter);
    EXPECT_EQ(0, feed(m.get(), req));
    EXPECT_EQ("first", read_file(dir + "/t"));
    EXPECT_EQ("second", read_file(dir + "/t3"));
    EXPECT_EQ("preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + dir +
                  "/t\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + dir + "/t3\r\n--b--\r\n",
              body(m.get()));
}

TEST_F(FileExchange, OtherRequestsStayInMemory) {
    for (const char *ct : {"multipart/form-dat", "text/plain; boundary=x", "multipart/mixed; boundary=x"}) {
        // The part has a Content-Type line, so it would go to a file if the request's own type
        // were accepted.
        const std::string content = "--x\r\nContent-Type: a/b\r\n\r\nabc\r\n--x--\r\n";
        Msg m = make(dir + "/n");
        EXPECT_EQ(0, feed(m.get(), std::string("POST / HTTP/1.1\r\nContent-Type: ") + ct +
                                       "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
                                       content));
        EXPECT_EQ(content, body(m.get())) << ct;
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(FileExchange, UnopenableFileFailsTheHeader) {
    Msg m = make(dir + "/no/such/dir/f");
    // The path is first opened at the end of the header, so the missing folder shows up in feed
    // and not in make.
    EXPECT_EQ(-6, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
}
