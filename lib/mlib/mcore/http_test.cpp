/*
 * Drives the HTTP/RTSP message parser through its C interface and checks the parsed fields, the
 * body and the result codes. Most tests create a message, feed it text cut into pieces, then read
 * its slices and its content; an append gives 1 while more bytes are wanted, 0 once the message is
 * complete and a negative code when it is refused. Bytes behind a complete message stay with it
 * until a new message is created with it as predecessor, so that message must still be alive then.
 * Many tests repeat the same text in different piece sizes, because the outcome must not depend on
 * where the input was cut.
 */
#include "mcore/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mcore/http_test_support.h"
#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

using test_support::body;
using test_support::feed;
using test_support::Msg;

// The returned handle owns the message, while prev is only borrowed. Passing a complete message as
// prev hands its surplus bytes to the new one, which may parse them during creation.
Msg make(http_msg *prev = nullptr) {
    return Msg(http_msg_create(prev, nullptr));
}

// Feeds in pieces of random size (1 .. max_piece).
int64_t feed_random(http_msg *m, const std::string &data, std::mt19937 &rng, size_t max_piece) {
    // Empty data never enters the loop and so reports 1, more wanted.
    int64_t r = 1;
    size_t off = 0;
    // A result of 0 does not stop the loop: bytes behind a complete message are still fed.
    while (off < data.size() && r >= 0) {
        size_t n = std::uniform_int_distribution<size_t>(1, max_piece)(rng);
        r = feed(m, data.substr(off, n));
        // The drawn n may reach past the end; substr cuts the piece and this line cuts the step
        // alike. With 10 bytes, off 8 and n 5, two bytes are fed and off becomes 10.
        off += std::min(n, data.size() - off);
    }
    return r;
}

// Null data must not reach the string constructor, so an unset slice and an empty one both compare
// equal to "".
std::string s(const len_str &l) {
    return l.data ? std::string(l.data, l.len) : std::string();
}

// The marker text keeps a missing field apart from one whose value is empty.
std::string hv(http_msg *m, uint64_t id) {
    const len_str *v = http_msg_header(m, id);
    return v ? s(*v) : "<none>";
}

}  // namespace

TEST(HttpMsg, RtspResponseWithoutLengthCompletesAtItsHeader) {
    const std::string text = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    for (size_t piece : {text.size(), size_t{1}}) {
        Msg m = make();
        EXPECT_EQ(0, feed(m.get(), text, piece)) << "piece " << piece;
        EXPECT_EQ(1u, m->complete);
        EXPECT_EQ(1u, m->header_done);
        EXPECT_EQ(1u, m->is_response);
        // In a response ext_len carries the numeric status; in a request the same field is the
        // length of the target's extension, see TargetSplit.
        EXPECT_EQ(200u, m->ext_len);
        EXPECT_EQ("RTSP/1.0", s(m->method));
        // A response reuses the request slices: url holds the reason and path the status digits.
        EXPECT_EQ("OK", s(m->url));
        EXPECT_EQ("200", s(m->path));
        EXPECT_EQ("RTSP/1.0 200 OK", s(m->start_line));
        // One field on the wire gives a count of 2, because entry 0 is taken and named fields
        // start at index 1.
        EXPECT_EQ(2u, m->field_counts);
        EXPECT_EQ(1u, m->header_index[ehmht_cseq]);
        // Pins the number of the id, so that inserting an id ahead of it shows here.
        EXPECT_EQ(55u, static_cast<uint64_t>(ehmht_cseq));
        EXPECT_EQ("3", hv(m.get(), ehmht_cseq));
        // Completing at the empty line does not turn the length into 0: the unknown marker stays,
        // unlike in a request without a length.
        EXPECT_EQ(http_msg_unknown_length, m->content_length);
        EXPECT_EQ(text.size(), m->content_start.count);  // header length
        EXPECT_EQ(m->content_start.count, m->content_end.count);
        EXPECT_EQ("", body(m.get()));
    }
}

// Without a length an HTTP response has no end the parser could see, so each append keeps
// returning 1, whereas an RTSP response completes at its empty line.
TEST(HttpMsg, HttpResponseWithoutLengthGrowsUntilTheCallerStops) {
    Msg m = make();
    EXPECT_EQ(1, feed(m.get(), "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nab"));
    EXPECT_EQ(0u, m->complete);
    EXPECT_EQ("ab", body(m.get()));  // the unknown length gives what came so far
    EXPECT_EQ(1, feed(m.get(), "cd"));
    EXPECT_EQ("abcd", body(m.get()));
}

TEST(HttpMsg, RequestWithoutLengthIsCompleteAtTheEmptyLine) {
    Msg m = make();
    EXPECT_EQ(1, feed(m.get(), "OPTIONS rtsp://10.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n"));
    // The line end behind the last field is not the end of the header; that takes the empty line.
    EXPECT_EQ(0u, m->complete);
    EXPECT_EQ(0, feed(m.get(), "\r\n"));
    EXPECT_EQ(1u, m->complete);
    EXPECT_EQ(0u, m->content_length);
    EXPECT_EQ(0u, m->is_response);
    EXPECT_EQ("OPTIONS", s(m->method));
    EXPECT_EQ("rtsp://10.0.0.1/live", s(m->url));
    EXPECT_EQ("RTSP/1.0", s(m->version));
    EXPECT_EQ("", body(m.get()));
    // More bytes do not change a complete message; they wait for the next one.
    EXPECT_EQ(0, feed(m.get(), "GET"));
    Msg next = make(m.get());
    ASSERT_TRUE(next);
    // The three carried bytes and these join to "GET / HTTP/1.1", so a start line may be split
    // across two messages' input.
    EXPECT_EQ(0, feed(next.get(), " / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ("GET", s(next->method));
}

TEST(HttpMsg, BodyInPiecesAndTheBytesBehindItStartTheNextMessage) {
    Msg m = make();
    EXPECT_EQ(1, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    EXPECT_EQ(10u, m->content_length);
    EXPECT_EQ(1, feed(m.get(), "012"));
    EXPECT_EQ(1, feed(m.get(), "345"));
    EXPECT_EQ(1, feed(m.get(), "678"));
    // With a known length the content is withheld until it is whole: 9 of 10 bytes are here and
    // the call gives -2, not a partial body.
    EXPECT_EQ("<-2>", body(m.get()));
    // One byte completes the body; the other four belong to the next message and must not show in
    // content_end.
    EXPECT_EQ(0, feed(m.get(), "9RTSP"));
    EXPECT_EQ("0123456789", body(m.get()));
    EXPECT_EQ(m->content_start.count + 10, m->content_end.count);

    Msg next = make(m.get());
    ASSERT_TRUE(next);
    // The carried "RTSP" already counts as received in the new message, though it is too little to
    // finish a header.
    EXPECT_EQ(4u, next->recv_pos.count);
    EXPECT_EQ(0u, next->header_done);
    EXPECT_EQ(0, feed(next.get(), "/1.0 404 Not Found\r\nCSeq: 9\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(404u, next->ext_len);
    EXPECT_EQ("Not Found", s(next->url));
    EXPECT_EQ("ok", body(next.get()));
}

TEST(HttpMsg, CarriedBytesHoldingAWholeMessageAreParsedAtOnce) {
    Msg m = make();
    EXPECT_EQ(
        0,
        feed(
            m.get(),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nabcX"));
    Msg next = make(m.get());
    ASSERT_TRUE(next);
    // Nothing was appended to this message: creating it from its predecessor parsed the carried
    // bytes to the end.
    EXPECT_EQ(1u, next->complete);
    EXPECT_EQ("2", hv(next.get(), ehmht_cseq));
    EXPECT_EQ("abc", body(next.get()));
    Msg third = make(next.get());
    EXPECT_EQ(1u, third->recv_pos.count);
    EXPECT_EQ(0u, third->complete);
}

// The coding name is written with a capital here and in lower case elsewhere, so its match must
// ignore case. The small piece sizes cut size lines and line ends at different places.
TEST(HttpMsg, ChunkedBodyDecodesInPlace) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    const std::string chunks = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    for (size_t piece : {size_t{1000}, size_t{1}, size_t{2}, size_t{7}}) {
        Msg m = make();
        EXPECT_EQ(0, feed(m.get(), head + chunks + "NEXT", piece)) << piece;
        EXPECT_EQ(1u, m->complete);
        EXPECT_EQ("Wikipedia", body(m.get()));
        // After decoding, content_length is the sum of the chunk sizes, 4 + 5, without the framing
        // bytes.
        EXPECT_EQ(9u, m->content_length);
        Msg next = make(m.get());
        EXPECT_EQ(4u, next->recv_pos.count);
    }
    // Chunk extensions, upper-case digits and a trailer field (ignored with a warning).
    Msg m = make();
    // The size A is hexadecimal for 10, and what follows the semicolon is skipped.
    EXPECT_EQ(0, feed(m.get(), head + "A;x=1\r\n0123456789\r\n0\r\nExpires: never\r\n\r\n"));
    EXPECT_EQ("0123456789", body(m.get()));
    // A line end alone also ends the body.
    Msg lf = make();
    EXPECT_EQ(0, feed(lf.get(), head + "3\nabc\n0\n\n"));
    EXPECT_EQ("abc", body(lf.get()));
}

TEST(HttpMsg, LargeBodiesSpanTheBufferChain) {
    // A fixed seed lets a failing run be repeated with the same library.
    std::mt19937 rng(7);
    std::string payload(300000, '\0');
    for (char &c : payload) c = static_cast<char>('a' + rng() % 26);
    // Plain, fed in random pieces.
    Msg plain = make();
    EXPECT_EQ(0, feed_random(plain.get(),
                             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                                 "\r\n\r\n" + payload,
                             rng, 5000));
    EXPECT_EQ(payload, body(plain.get()));
    // Chunked in chunks of random size, fed in random pieces.
    std::string enc = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t off = 0; off < payload.size();) {
        size_t n =
            std::min<size_t>(std::uniform_int_distribution<size_t>(1, 9000)(rng), payload.size() - off);
        char hex[32];
        // Chunk sizes go out in hexadecimal: a chunk of 255 bytes starts with "ff".
        std::snprintf(hex, sizeof(hex), "%zx\r\n", n);
        enc += hex + payload.substr(off, n) + "\r\n";
        off += n;
    }
    enc += "0\r\n\r\n";
    Msg chunked = make();
    EXPECT_EQ(0, feed_random(chunked.get(), enc, rng, 3000));
    EXPECT_EQ(payload, body(chunked.get()));
    // Shows that the body really reached the sixth buffer, so decoding had to cross several buffer
    // ends.
    EXPECT_GT(chunked->bufs[5].size, 0u);
}

// Two cases are chosen to look harmless if the arithmetic wraps at 64 bits: 18446744073709551626
// is 2^64 + 10 and would become 10, and hexadecimal 10000000000000003 is 2^64 + 3 and would match
// the three bytes "abc". The largest accepted length is 4294967294, which returns 1 because its
// body is still to come.
TEST(HttpMsg, LengthsThatOverflowOrReachTheMarkerAreRefused) {
    struct Case {
        std::string text;
        int64_t want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967294\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551626\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFE\r\n", 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", -3},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000003\r\nabc\r\n", -3},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", -3},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", -5},
    };
    for (const Case &c : cases) {
        for (size_t piece : {size_t{4096}, size_t{1}}) {
            Msg m = make();
            EXPECT_EQ(c.want, feed(m.get(), c.text, piece)) << c.text << " piece " << piece;
            // A failed message stays failed.
            if (c.want < 0) {
                // These bytes would be a valid last chunk, yet they must not revive the message.
                // The buffer must also still offer room after the failure, or feed would return
                // -100 instead.
                EXPECT_EQ(c.want, feed(m.get(), "0\r\n\r\n"));
            }
        }
    }
}

TEST(HttpMsg, HeaderMustFitTheFirstBuffer) {
    std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n";
    for (size_t piece : {size_t{100000}, size_t{100}}) {
        Msg m = make();
        EXPECT_EQ(-4, feed(m.get(), big, piece));
        // The line never ended within the limit, so a parser that waited for its line feed would
        // have taken in more than one piece beyond 4096.
        EXPECT_LE(m->recv_pos.count, 4096u + 100u);  // refused at once, not after the line ends
    }
    // Many short lines past 4096 bytes.
    std::string many = "GET / HTTP/1.1\r\n";
    // Each line is 104 or 105 bytes long, so fifty of them come to over 5000 bytes while no single
    // line is large.
    for (int i = 0; i < 50; ++i)
        many += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    for (size_t piece : {size_t{100000}, size_t{100}}) {
        Msg m = make();
        EXPECT_EQ(-4, feed(m.get(), many + "\r\n", piece));  // 51 fields would fit, 4096 bytes do not
    }
    // A header that ends exactly at the end of the first buffer is fine.
    std::string exact = "GET / HTTP/1.1\r\nX: ";
    // The 4 leaves room for the two line ends: 19 bytes so far, 4073 of filler and 4 more make
    // 4096.
    exact += std::string(4096 - exact.size() - 4, 'e') + "\r\n\r\n";
    ASSERT_EQ(4096u, exact.size());
    Msg m3 = make();
    EXPECT_EQ(0, feed(m3.get(), exact));
}

TEST(HttpMsg, FieldsAreSlicedTrimmedAndIndexed) {
    Msg m = make();
    EXPECT_EQ(0, feed(m.get(),
                      "  POST /a HTTP/1.1  \r\n"
                      "content-length:3\r\n"
                      "X-SessionCookie:   abc  \r\n"
                      "Accept-Language: en\r\n"
                      "no colon here\r\n"
                      ": empty name\r\n"
                      "Empty-Value:   \r\n"
                      "Method: m1\r\n"
                      "METHOD: m2\r\n"
                      "Params: p\r\n"
                      "Session: 1234;\r\n  timeout=60\r\n"
                      "\r\nxyz"));
    EXPECT_EQ("POST /a HTTP/1.1", s(m->start_line));
    EXPECT_EQ("POST", s(m->method));
    // Entry 0 is counted, so the ten field lines add seven entries. Lines without a colon or
    // without a name do not fail the message.
    EXPECT_EQ(8u, m->field_counts);
    EXPECT_EQ("3", hv(m.get(), ehmht_content_length));
    EXPECT_EQ("abc", hv(m.get(), ehmht_x_sessioncookie));
    EXPECT_EQ("<none>", hv(m.get(), ehmht_accept_lanuage));  // the names as spelled decide
    EXPECT_EQ("m2", hv(m.get(), ehmht_method));              // the last field of a name wins
    EXPECT_EQ("p", hv(m.get(), ehmht_params));
    // A folded value stays one slice of the received bytes, inner line end and blanks included;
    // trimming touches just its two ends.
    EXPECT_EQ("1234;\r\n  timeout=60", hv(m.get(), ehmht_session));
    EXPECT_EQ("Accept-Language", s(m->fields[3].name));
    EXPECT_EQ("", s(m->fields[0].name));
    EXPECT_EQ("xyz", body(m.get()));
    // A continuation line decides only when the byte after the line feed is there.
    Msg w = make();
    EXPECT_EQ(1, feed(w.get(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
    // The count covers entry 0 alone: CSeq is not stored yet, since a following blank would
    // continue its value.
    EXPECT_EQ(1u, w->field_counts);
    EXPECT_EQ(0, feed(w.get(), "\r\n"));
    EXPECT_EQ("1", hv(w.get(), ehmht_cseq));
}

// The limit includes entry 0, which leaves 63 named fields. One more gives -3, not the -4 of a
// header that is too large.
TEST(HttpMsg, SixtyFourFieldsAtMost) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 63; ++i) h += "F" + std::to_string(i) + ": v\r\n";
    Msg ok = make();
    EXPECT_EQ(0, feed(ok.get(), h + "\r\n"));
    EXPECT_EQ(64u, ok->field_counts);
    Msg over = make();
    EXPECT_EQ(-3, feed(over.get(), h + "F63: v\r\n\r\n"));
}

TEST(HttpMsg, StartLines) {
    struct Case {
        const char *line;
        int64_t want;
    } cases[] = {
        {"RTSP/1.0 200 OK", 0},
        {"HTTP/1.1 600 Odd", 0},
        {"http/1.1 100 Continue", 0},
        {"RTSP/1.0 200", -3},        // no reason
        {"RTSP/1.0 200 ", -3},       // trimmed to no reason
        {"HTTP/1.1 99 Low", -3},     // status below 100
        {"HTTP/1.1 601 High", -3},   // above 600
        {"HTTP/1.1 2000 Long", -3},  // not three digits
        {"HTTP/1.1 2x0 Bad", -3},
        {"HTTP/x 200 OK", -3},  // no digit behind the slash: a request with a bad version
        {"GET /", -3},          // five characters
        {"G / HTTP/1.1", -3},   // one-letter method
        {"GET / HTTP/1", -3},   // version too short
        {"GET / FTP/1.0", -3},
        {"GET / http/1.0", 0},
        {"SETUP rtsp://h/s/trackID=1 RTSP/1.0", 0},
    };
    for (const Case &c : cases) {
        Msg m = make();
        // The zero length lets valid HTTP responses complete with 0; without it they would stay at
        // 1 and look like unfinished input.
        int64_t r = feed(m.get(), std::string(c.line) + "\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(c.want, r) << c.line;
    }
}

// Log lines quote what the peer sent; its control bytes must not reach a terminal or split a
// line, so they are written as \xNN.
TEST(HttpMsg, PeerBytesInLogLinesAreEscaped) {
    struct Case {
        std::string text;
        std::string quoted;  // what the log line must show
    } cases[] = {
        {"GET / HTTP\x1b[2J\x07\r\n\r\n", "invalid http-version[HTTP\\x1b[2J\\x07]"},
        {std::string("\x07 / HTTP/1.1\r\n\r\n"), "invalid method[\\x07]"},
        {"\x1b]0\x07\r\n\r\n", "invalid header-first-line[\\x1b]0\\x07]"},
        {"HTTP/1.1 2\x1b"
         "0 X\r\n\r\n",
         "invalid status[2\\x1b"
         "0]"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\x1b[0m\r\n\r\n", "invalid content-length[1\\x1b[0m]"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gz\x7fip\r\n\r\n", "unknown transfer-encoding[gz\\x7fip]"},
        {std::string("GET / HTTP/1.1\r\nContent-Length: 2\0\x0b\r\n\r\n", 40), "content-length[2\\x00\\x0b]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quoted);
        test_support::log_capture cap;
        Msg m = make();
        // Just the sign is checked, as the cases fail for different reasons and the log text is
        // what matters here.
        EXPECT_LT(feed(m.get(), c.text), 0);
        cap.stop();
        EXPECT_EQ(cap.count(c.quoted), 1u) << cap.all();
        for (const std::string &line : cap.lines) {
            // Only the line end at the back is cut off, so a CR or LF inside the line still counts
            // as an unescaped control byte below.
            std::string body = line.substr(0, line.find_last_not_of("\r\n") + 1);
            EXPECT_EQ(
                std::count_if(body.begin(), body.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }),
                0)
                << body;
        }
    }
}

// An extension is looked for in the last segment only, so "/a.b/c" has none. Parameters start at
// "?" or at a last segment beginning with "-", and a slash right before "?" is dropped. In
// "/f.txt/?a=1" this leaves path "/f", extension ".txt" and parameters "?a=1". When a "-" segment
// has an extension, as in the ".js" case, the path keeps that segment and the parameters end
// before the dot.
TEST(HttpMsg, TargetSplit) {
    struct Case {
        const char *target, *path, *ext, *params;
    } cases[] = {
        {"/ccm/x.js?hqid=1&d=2", "/ccm/x", ".js", "?hqid=1&d=2"},
        {"/a/b/type/-hqid-1-d-1", "/a/b/type", "", "-hqid-1-d-1"},
        {"/a/b/type/-hqid-1-d-1.js", "/a/b/type/-hqid-1-d-1", ".js", "-hqid-1-d-1"},
        {"/index.html", "/index", ".html", ""},
        {"/dir/?a=1", "/dir", "", "?a=1"},
        {"/f.txt/?a=1", "/f", ".txt", "?a=1"},
        {"/a.b/c", "/a.b/c", "", ""},
        {"/a/b?x=1.5", "/a/b", "", "?x=1.5"},
        {"\\win\\f.cgi?q", "\\win\\f", ".cgi", "?q"},
        {"rtsp://10.1.2.3:554/live/ch0", "rtsp://10.1.2.3:554/live/ch0", "", ""},
        {"*", "*", "", ""},
    };
    for (const Case &c : cases) {
        Msg m = make();
        ASSERT_EQ(0, feed(m.get(), std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n")) << c.target;
        EXPECT_EQ(c.target, s(m->url));
        EXPECT_EQ(c.path, s(m->path)) << c.target;
        // The extension is a bare pointer with a length and may be null, so it cannot go through
        // the slice helper.
        EXPECT_EQ(c.ext, m->ext ? std::string(m->ext, m->ext_len) : std::string()) << c.target;
        EXPECT_EQ(std::strlen(c.ext), m->ext_len) << c.target;
        EXPECT_EQ(c.params, s(m->params)) << c.target;
    }
}

TEST(HttpMsg, BadArguments) {
    EXPECT_EQ(-1, http_msg_destroy(nullptr));
    EXPECT_EQ(-1, http_msg_append(nullptr, 1));
    uint64_t n = 0;
    EXPECT_EQ(nullptr, http_msg_buf_prepare(nullptr, &n));
    Msg m = make();
    EXPECT_EQ(nullptr, http_msg_buf_prepare(m.get(), nullptr));
    EXPECT_EQ(-1, http_msg_append(m.get(), 4097));  // beyond the first buffer
    char *p = http_msg_buf_prepare(m.get(), &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(4096u, n);
    EXPECT_EQ(-1, http_msg_append(m.get(), n + 1));
    EXPECT_EQ(-1, http_msg_get_content(nullptr, 4, p));
    EXPECT_EQ(-1, http_msg_get_content(m.get(), 4, nullptr));
    EXPECT_EQ(-2, http_msg_get_content(m.get(), 4, p));  // no header yet
    // A short buffer gets what fits and no NUL.
    EXPECT_EQ(0, feed(m.get(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"));
    // The dashes make a stray NUL visible: the fourth byte must still be "-" after a copy of
    // three.
    char small[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(3, http_msg_get_content(m.get(), 3, small));
    EXPECT_EQ(std::string("abc-"), std::string(small, 4));
    char roomy[8];
    // Here 8 bytes hold the 6 of content, so a NUL is added behind them, on which the string
    // comparison relies; the result does not count it.
    EXPECT_EQ(6, http_msg_get_content(m.get(), sizeof(roomy), roomy));
    EXPECT_STREQ("abcdef", roomy);
    // A zeroed struct on the stack did not come from http_msg_create, so destroying it must be
    // refused rather than free it.
    http_msg bogus{};
    EXPECT_EQ(-1, http_msg_destroy(&bogus));
}

TEST(HttpMsg, RefillingTheSameMessageAcrossManyBuffers) {
    // The receive chain grows by doubling; a prepared area is never smaller than 1 byte and
    // the positions stay consistent across buffer ends.
    Msg m = make();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n";
    ASSERT_EQ(1, feed(m.get(), head));
    uint64_t total = 0;
    int64_t r = 1;
    while (total < 70000 && r == 1) {
        uint64_t room;
        char *p = http_msg_buf_prepare(m.get(), &room);
        ASSERT_NE(nullptr, p);
        // Room of 0 would leave total and r unchanged and the loop would never end.
        ASSERT_GE(room, 1u);
        // Capped at what the body still lacks, so no surplus byte follows and the last append is
        // the one that returns 0.
        uint64_t n = std::min<uint64_t>(room, 70000 - total);
        std::memset(p, 'z', n);
        r = http_msg_append(m.get(), n);
        total += n;
    }
    EXPECT_EQ(0, r);
    EXPECT_EQ(std::string(70000, 'z'), body(m.get()));
    // Doubling from 4096, the first four buffers hold 61440 bytes; the 42 bytes of header and
    // 70000 of body therefore end in the fifth, index 4.
    EXPECT_EQ(4u, m->recv_pos.index);
}
