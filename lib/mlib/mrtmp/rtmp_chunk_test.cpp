#include "mrtmp/rtmp_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mrtmp/rtmp_test_support.h"

using test_support::to_hex;

namespace {

// Hex with blanks between fields.
std::string from_hex(const std::string &h) {
    std::string t;
    for (char ch : h)
        if (ch != ' ') t.push_back(ch);
    return test_support::from_hex(t);
}

// A chunk state on the heap (it holds the 64 KiB receive buffer).
struct chunk_fixture {
    std::unique_ptr<rtmp_chunk> c{new rtmp_chunk};
    chunk_fixture() { rtmp__chunk_init(c.get()); }
    ~chunk_fixture() { rtmp__chunk_free(c.get()); }
    // Bytes as if received.
    void feed(const std::string &b) {
        ASSERT_LE(c->read_pos + c->avail + b.size(), rtmp_recv_buf_size);
        memcpy(c->recv_buf + c->read_pos + c->avail, b.data(), b.size());
        c->avail += b.size();
    }
    // Everything queued, in order.
    std::string queued_bytes() const {
        std::string out;
        if (!c->out_head) return out;
        bnode *n = c->out_head;
        do {
            out.append(reinterpret_cast<char *>(n->data), n->size);
            n = n->next;
        } while (n != c->out_head);
        return out;
    }
    std::vector<uint64_t> record_sizes() const {
        std::vector<uint64_t> out;
        if (!c->out_head) return out;
        bnode *n = c->out_head;
        do {
            out.push_back(n->size);
            n = n->next;
        } while (n != c->out_head);
        return out;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 5);
    return s;
}

rtmp_msg make_msg(uint64_t type, std::string &payload, uint64_t ts, uint64_t sid, uint64_t csid) {
    return rtmp_msg{type, payload.size(), ts, sid, csid, reinterpret_cast<uint8_t *>(payload.data())};
}

}  // namespace

// A 300-byte message with chunk size 128 leaves as 12 + 128, 1 + 128 and 1 + 44 bytes.
TEST(RtmpChunk, EncodesMessageLikeIndependentWriter) {
    chunk_fixture f;
    std::string payload = pattern(300);
    rtmp_msg m = make_msg(9, payload, 0x345678, 0x01020304, 4);
    ASSERT_EQ(rtmp__chunk_append_msg(f.c.get(), &m), 0);
    EXPECT_EQ(f.c->queued, 314u);
    auto want = test_support::python_line(
        "import struct\n"
        "p = bytes((i * 13 + 5) & 255 for i in range(300))\n"
        "h = bytes([4]) + (0x345678).to_bytes(3, 'big') + (300).to_bytes(3, 'big') + bytes([9])"
        " + struct.pack('<I', 0x01020304)\n"
        "out = h + p[:128] + bytes([0xc4]) + p[128:256] + bytes([0xc4]) + p[256:]\n"
        "print(out.hex())\n");
    EXPECT_EQ(to_hex(f.queued_bytes()), want);

    // An empty payload is one 12-byte header.
    std::string none;
    rtmp_msg e = make_msg(20, none, 0, 0, 3);
    ASSERT_EQ(rtmp__chunk_append_msg(f.c.get(), &e), 0);
    EXPECT_EQ(f.c->queued, 326u);
    EXPECT_EQ(f.record_sizes().back(), 12u);
}

TEST(RtmpChunk, EncodeRefusesWhatTheHeaderCannotCarry) {
    chunk_fixture f;
    std::string payload = pattern(10);
    struct row {
        const char *what;
        uint64_t csid, len;
    } rows[] = {{"chunk stream id 65600", 65600, 10},
                {"chunk stream id 1 (two-byte form)", 1, 10},
                {"chunk stream id 0", 0, 10},
                {"length over 24 bits", 5, rtmp_wire_max_msg_len + 1}};
    for (auto &r : rows) {
        rtmp_msg m = make_msg(9, payload, 0, 1, r.csid);
        m.len = r.len;
        EXPECT_EQ(rtmp__chunk_append_msg(f.c.get(), &m), -1) << r.what;
    }
    rtmp_msg nul{9, 5, 0, 1, 4, nullptr};
    EXPECT_EQ(rtmp__chunk_append_msg(f.c.get(), &nul), -1);
    f.c->write_chunk_size = 0;  // would never make progress
    rtmp_msg m = make_msg(9, payload, 0, 1, 4);
    EXPECT_EQ(rtmp__chunk_append_msg(f.c.get(), &m), -1);
    EXPECT_EQ(f.c->out_counts, 0u);
    EXPECT_EQ(f.c->queued, 0u);
}

// From 0xFFFFFF on, the time stamp travels in the extended field, repeated by every format 3
// chunk of the message; the reader takes it back exactly.
TEST(RtmpChunk, ExtendedTimestampWrittenAndRead) {
    for (uint64_t ts : {uint64_t{0xFFFFFE}, uint64_t{0xFFFFFF}, uint64_t{0x1000000}, uint64_t{0x12345678},
                        uint64_t{0xFFFFFFFF}}) {
        chunk_fixture f;
        std::string payload = pattern(300);
        rtmp_msg m = make_msg(9, payload, ts, 1, 4);
        ASSERT_EQ(rtmp__chunk_append_msg(f.c.get(), &m), 0);
        auto want = test_support::python_line(
            "import struct\n"
            "ts = " +
            std::to_string(ts) +
            "\n"
            "p = bytes((i * 13 + 5) & 255 for i in range(300))\n"
            "ext = ts >= 0xffffff\n"
            "x = struct.pack('>I', ts) if ext else b''\n"
            "h = bytes([4]) + min(ts, 0xffffff).to_bytes(3, 'big') + (300).to_bytes(3, 'big') + bytes([9])"
            " + struct.pack('<I', 1) + x\n"
            "out = h + p[:128] + bytes([0xc4]) + x + p[128:256] + bytes([0xc4]) + x + p[256:]\n"
            "print(out.hex())\n");
        const std::string bytes = f.queued_bytes();
        EXPECT_EQ(to_hex(bytes), want) << ts;
        EXPECT_EQ(f.c->queued, bytes.size());
        chunk_fixture g;
        g.feed(bytes);
        rtmp_msg *got = nullptr;
        ASSERT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->timestamp, ts);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got->payload), got->len), payload);
        EXPECT_EQ(g.c->avail, 0u);
    }
}

// Time stamps that cross 0xFFFFFF through format 1 and format 3 deltas, as a peer whose clock
// starts just below the limit sends them: each message keeps its own time.
TEST(RtmpChunk, ExtendedDeltasAcrossTheLimit) {
    chunk_fixture f;
    // fmt 0 at 0xFFFFF0; fmt 1 with an extended delta of 0x20; fmt 3 repeating that delta
    // (with the 4-byte field) starts the next message; a fmt 3 continuation chunk of the same
    // message also carries the field.
    f.c->read_chunk_size = 2;
    f.feed(
        from_hex("05 fffff0 000002 09 01000000 aaaa"
                 "45 ffffff 000003 09 00000020 bbbb"
                 "c5 00000020 bb"
                 "c5 00000020 cccc"
                 "c5 00000020 cc"));
    std::vector<uint64_t> ts;
    std::vector<std::string> bodies;
    rtmp_msg *got = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        ts.push_back(got->timestamp);
        bodies.push_back(to_hex(got->payload, got->len));
    }
    EXPECT_EQ(ts, (std::vector<uint64_t>{0xFFFFF0, 0x1000010, 0x1000030}));
    EXPECT_EQ(bodies, (std::vector<std::string>{"aaaa", "bbbbbb", "cccccc"}));
    EXPECT_EQ(f.c->avail, 0u);
}

// Chunk stream ids from 64 on use the two- and three-byte basic headers, both ways.
TEST(RtmpChunk, LongChunkStreamIds) {
    struct row {
        uint64_t csid;
        const char *basic;  // the first chunk's basic header
        const char *cont;   // a continuation chunk's basic header
    } rows[] = {{63, "3f", "ff"},
                {64, "0000", "c000"},
                {319, "00ff", "c0ff"},
                {320, "010001", "c10001"},
                {65599, "01ffff", "c1ffff"}};
    for (auto &r : rows) {
        chunk_fixture f;
        std::string payload = pattern(130);
        rtmp_msg m = make_msg(20, payload, 5, 0, r.csid);
        ASSERT_EQ(rtmp__chunk_append_msg(f.c.get(), &m), 0) << r.csid;
        const std::string bytes = f.queued_bytes();
        const size_t bh = strlen(r.basic) / 2;
        EXPECT_EQ(to_hex(bytes.substr(0, bh)), r.basic);
        EXPECT_EQ(to_hex(bytes.substr(bh + 11 + 128, bh)), r.cont);
        chunk_fixture g;
        g.feed(bytes);
        rtmp_msg *got = nullptr;
        ASSERT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->chunk_id, r.csid);
        EXPECT_EQ(got->len, 130u);
    }
}

// A peer's length word is checked before anything is allocated; a peer may not open chunk
// streams without end.
TEST(RtmpChunk, PeerLimits) {
    rtmp_msg *got = nullptr;
    {
        chunk_fixture f;
        f.c->max_msg_len = 1000;
        f.feed(from_hex("05 000000 0003e8 09 01000000"));  // exactly the limit: taken
        EXPECT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        EXPECT_EQ(got, nullptr);
        chunk_fixture g;
        g.c->max_msg_len = 1000;
        g.feed(from_hex("06 000000 0003e9 09 01000000"));  // one byte more: refused
        EXPECT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), -1);
        EXPECT_EQ(g.c->streams[6], nullptr);
    }
    {  // Under the limit the payload buffer follows the bytes that came, not the announced length.
        chunk_fixture f;
        f.feed(from_hex("05 000000 7fffff 09 01000000") + std::string(100, 'x'));
        EXPECT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        EXPECT_EQ(got, nullptr);
        ASSERT_NE(f.c->streams[5], nullptr);
        EXPECT_LE(f.c->streams[5]->capacity, 4096u);
        EXPECT_EQ(f.c->streams[5]->received, 100u);
    }
    {
        chunk_fixture f;  // the default limit is 8 MiB; the wire allows 16 MiB
        f.feed(from_hex("05 000000 ffffff 09 01000000"));
        EXPECT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), -1);
    }
    {
        chunk_fixture f;
        std::string wire;
        for (uint64_t id = 2; id < 2 + rtmp_max_chunk_streams + 1; ++id) {
            std::string payload = "x";
            rtmp_msg m = make_msg(9, payload, 0, 1, id);
            chunk_fixture enc;
            ASSERT_EQ(rtmp__chunk_append_msg(enc.c.get(), &m), 0);
            wire += enc.queued_bytes();
        }
        f.feed(wire);
        int r = 0;
        uint64_t messages = 0;
        while ((r = rtmp__chunk_get_msg(f.c.get(), &got)) == 0 && got) ++messages;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(messages, rtmp_max_chunk_streams);
    }
}

TEST(RtmpChunk, RoundTripOfSeveralMessages) {
    chunk_fixture out, in;
    out.c->write_chunk_size = 100;
    in.c->read_chunk_size = 100;
    std::string a = pattern(250), b = pattern(7), v = pattern(1000);
    rtmp_msg ma = make_msg(20, a, 0, 0, 3), mb = make_msg(8, b, 40, 1, 16), mv = make_msg(9, v, 80, 1, 4);
    ASSERT_EQ(rtmp__chunk_append_msg(out.c.get(), &ma), 0);
    ASSERT_EQ(rtmp__chunk_append_msg(out.c.get(), &mb), 0);
    ASSERT_EQ(rtmp__chunk_append_msg(out.c.get(), &mv), 0);
    std::string wire = out.queued_bytes();
    EXPECT_EQ(wire.size(), out.c->queued);
    in.feed(wire);
    for (rtmp_msg *want : {&ma, &mb, &mv}) {
        rtmp_msg *got = nullptr;
        ASSERT_EQ(rtmp__chunk_get_msg(in.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->type, want->type);
        EXPECT_EQ(got->timestamp, want->timestamp);
        EXPECT_EQ(got->stream_id, want->stream_id);
        EXPECT_EQ(got->chunk_id, want->chunk_id);
        ASSERT_EQ(got->len, want->len);
        EXPECT_EQ(memcmp(got->payload, want->payload, got->len), 0);
    }
    rtmp_msg *none = reinterpret_cast<rtmp_msg *>(1);
    EXPECT_EQ(rtmp__chunk_get_msg(in.c.get(), &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(in.c->read_pos, 0u);
}

// An incomplete header consumes nothing; payload bytes are taken as they come.
TEST(RtmpChunk, IncompleteChunkCompletesLater) {
    chunk_fixture f;
    std::string payload = pattern(50);
    // format 0, csid 5, ts 7, len 50, type 9, stream 1
    std::string hdr = from_hex("05000007000032090100000000");
    hdr.pop_back();  // 12-byte header
    std::string all = hdr + payload;
    rtmp_msg *got = nullptr;
    for (size_t cut : {size_t{1}, size_t{3}, size_t{11}, size_t{12}, size_t{61}}) {
        chunk_fixture g;
        g.feed(all.substr(0, cut));
        ASSERT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), 0) << cut;
        EXPECT_EQ(got, nullptr) << cut;
        EXPECT_EQ(g.c->avail, cut < 12 ? cut : 0) << cut;
        g.feed(all.substr(cut));
        ASSERT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), 0) << cut;
        ASSERT_NE(got, nullptr) << cut;
        EXPECT_EQ(got->timestamp, 7u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got->payload), got->len), payload);
    }
}

// Header forms as a peer may send them.
TEST(RtmpChunk, HeaderFormsAndTimestamps) {
    rtmp_msg *got = nullptr;
    {  // Formats 2 and 3 (no length, no type) cannot open a chunk stream, extended field or not.
        chunk_fixture f;
        f.feed(from_hex("870000280000"));
        EXPECT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), -1);
        chunk_fixture g;
        g.feed(from_hex("87ffffff00000001"));
        EXPECT_EQ(rtmp__chunk_get_msg(g.c.get(), &got), -1);
        chunk_fixture h;
        h.feed(from_hex("c7"));
        EXPECT_EQ(rtmp__chunk_get_msg(h.c.get(), &got), -1);
    }
    {  // Format 1 with delta 40, then a format 3 chunk starting the next message: +40 again.
        chunk_fixture f;
        f.feed(
            from_hex("060000640000020801000000aaaa"
                     "46 000028 000002 08 bbbb"
                     "c6 cccc"));
        std::vector<uint64_t> ts;
        std::vector<std::string> bodies;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
            ASSERT_NE(got, nullptr);
            ts.push_back(got->timestamp);
            bodies.push_back(to_hex(got->payload, got->len));
            EXPECT_EQ(got->stream_id, 1u);
        }
        EXPECT_EQ(ts, (std::vector<uint64_t>{100, 140, 180}));
        EXPECT_EQ(bodies, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
    }
    {  // Extended timestamp in format 0: the 4-byte field is the time stamp.
        chunk_fixture f;
        f.feed(from_hex("05ffffff000001090100000012345678ee"));
        ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->timestamp, 0x12345678u);
        EXPECT_EQ(to_hex(got->payload, got->len), "ee");
    }
    {  // A format 0 header mid-message drops the partial message of that chunk stream.
        chunk_fixture f;
        f.c->read_chunk_size = 2;
        f.feed(
            from_hex("0500000000000409010000001111"
                     "05 000010 000002 09 01000000 2222"));
        ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(to_hex(got->payload, got->len), "2222");
        EXPECT_EQ(got->timestamp, 16u);
    }
}

// After the peer's Set Chunk Size of 4096 a 4096-byte message comes in one chunk.
TEST(RtmpChunk, LargerReadChunkSize) {
    chunk_fixture f;
    f.c->read_chunk_size = 4096;
    std::string body = pattern(4096);
    f.feed(from_hex("040000000010000901000000") + body);
    rtmp_msg *got = nullptr;
    ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->len, 4096u);
    EXPECT_EQ(f.c->avail, 0u);
}

// A chunk larger than the whole receive buffer is taken piece by piece as it arrives.
TEST(RtmpChunk, ChunkLargerThanReceiveBuffer) {
    chunk_fixture f;
    f.c->read_chunk_size = 200000;
    std::string body = pattern(150000);
    std::string wire = from_hex("05 000000 0249f0 09 01000000") + body;
    rtmp_msg *got = nullptr;
    for (size_t off = 0; off < wire.size(); off += 30000) {
        f.feed(wire.substr(off, 30000));
        ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
        if (off + 30000 < wire.size()) {
            EXPECT_EQ(got, nullptr);
        }
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->payload), got->len), body);
}

// Once the read position passes half the buffer the unread bytes move to the front.
TEST(RtmpChunk, CompactionKeepsUnreadBytes) {
    chunk_fixture f;
    f.c->read_chunk_size = 40000;
    std::string big = pattern(40000);
    std::string first = from_hex("05000000009c400901000000") + big;
    std::string second = from_hex("050000000000030901000000") + std::string("xyz");
    f.feed(first + second.substr(0, 5));
    rtmp_msg *got = nullptr;
    ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->len, 40000u);
    EXPECT_EQ(f.c->read_pos, 0u);
    EXPECT_EQ(f.c->avail, 5u);
    f.feed(second.substr(5));
    ASSERT_EQ(rtmp__chunk_get_msg(f.c.get(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->payload), 3), "xyz");
}

// A message handed over as a head and a rest leaves as the same bytes as when handed over whole,
// wherever the split falls against the chunk boundaries (the head within the first chunk, at
// its end, across it), with the time stamp in the extended field or not.
TEST(RtmpChunk, MessageInTwoPartsEncodesAsTheWhole) {
    struct split_case {
        uint64_t chunk_size, len, head_len, ts;
    };
    const split_case cases[] = {
        {128, 300, 0, 40},          {128, 300, 5, 40},   {128, 300, 127, 40},
        {128, 300, 128, 40},        {128, 300, 129, 40}, {128, 300, 300, 40},
        {4096, 9000, 5, 0x1000000}, {4096, 4096, 2, 7},  {128, 1, 1, 0},
    };
    for (const split_case &k : cases) {
        SCOPED_TRACE("chunk " + std::to_string(k.chunk_size) + " len " + std::to_string(k.len) + " head " +
                     std::to_string(k.head_len));
        std::string whole = pattern(k.len);
        chunk_fixture a, b;
        a.c->write_chunk_size = b.c->write_chunk_size = k.chunk_size;
        rtmp_msg m = make_msg(9, whole, k.ts, 1, 6);
        ASSERT_EQ(rtmp__chunk_append_msg(a.c.get(), &m), 0);
        std::string head = whole.substr(0, k.head_len), rest = whole.substr(k.head_len);
        rtmp_msg parts = make_msg(9, rest, k.ts, 1, 6);
        parts.len = k.len;
        ASSERT_EQ(rtmp__chunk_append_parts(b.c.get(), &parts, reinterpret_cast<const uint8_t *>(head.data()),
                                           head.size()),
                  0);
        EXPECT_EQ(to_hex(b.queued_bytes()), to_hex(a.queued_bytes()));
        EXPECT_EQ(b.c->queued, a.c->queued);
    }
    // A head longer than the message is refused with nothing queued.
    chunk_fixture f;
    std::string rest = "x";
    rtmp_msg m = make_msg(9, rest, 0, 1, 6);
    const uint8_t head[4] = {1, 2, 3, 4};
    EXPECT_EQ(rtmp__chunk_append_parts(f.c.get(), &m, head, sizeof head), -1);
    EXPECT_EQ(f.c->out_head, nullptr);
}

// One message queued for several connections: each gets its own first header (its own time
// stamp) and the same bytes after it, held once; each connection's bytes are those a record of its
// own would hold. Another message of the same length but other bytes, a different chunk size and
// an extended time stamp each get bodies (or records) of their own.
TEST(RtmpChunk, ConnectionsSendingOneMessageShareItsChunks) {
    rtmp_shared_body *cache = nullptr;
    auto queue = [&](chunk_fixture &f, std::string &rest, const std::string &head, uint64_t ts) {
        rtmp_msg m = make_msg(9, rest, ts, 1, 6);
        m.len = head.size() + rest.size();
        return rtmp__chunk_append_shared(f.c.get(), &m, reinterpret_cast<const uint8_t *>(head.data()),
                                         head.size(), &cache);
    };
    auto whole = [](std::string body, uint64_t ts, uint64_t chunk_size) {
        chunk_fixture w;
        w.c->write_chunk_size = chunk_size;
        rtmp_msg m = make_msg(9, body, ts, 1, 6);
        EXPECT_EQ(rtmp__chunk_append_msg(w.c.get(), &m), 0);
        return w.queued_bytes();
    };
    auto wire = [](chunk_fixture &f) { return test_support::to_hex(rtmp_test::queued_wire(*f.c)); };
    std::string rest = pattern(9000);
    const std::string head = {char(0x17), 1, 0, 0, 0};
    chunk_fixture a, b, c, d;
    for (chunk_fixture *f : {&a, &b, &c, &d}) f->c->write_chunk_size = 4096;
    c.c->write_chunk_size = 128;
    ASSERT_EQ(queue(a, rest, head, 40), 0);
    ASSERT_EQ(queue(b, rest, head, 1040), 0);
    ASSERT_NE(a.c->out_head->body, nullptr);
    EXPECT_EQ(a.c->out_head->body, b.c->out_head->body);
    EXPECT_EQ(a.c->out_head->body->refs.load(), 3u);  // the cache's and the two records'
    EXPECT_EQ(wire(a), to_hex(whole(head + rest, 40, 4096)));
    EXPECT_EQ(wire(b), to_hex(whole(head + rest, 1040, 4096)));
    EXPECT_EQ(a.c->queued, whole(head + rest, 40, 4096).size());
    // The chunk size is part of the cut.
    ASSERT_EQ(queue(c, rest, head, 40), 0);
    EXPECT_NE(c.c->out_head->body, a.c->out_head->body);
    EXPECT_EQ(wire(c), to_hex(whole(head + rest, 40, 128)));
    // Same length, other bytes: a body of its own, the first ones untouched.
    std::string other = rest;
    other[5000] ^= 1;
    ASSERT_EQ(queue(d, other, head, 80), 0);
    EXPECT_NE(d.c->out_head->body, a.c->out_head->body);
    EXPECT_EQ(wire(d), to_hex(whole(head + other, 80, 4096)));
    EXPECT_EQ(wire(a), to_hex(whole(head + rest, 40, 4096)));
    // An extended time stamp repeats in every chunk: a record of its own.
    chunk_fixture e;
    e.c->write_chunk_size = 4096;
    ASSERT_EQ(queue(e, rest, head, 0x1000000), 0);
    EXPECT_EQ(e.c->out_head->body, nullptr);
    EXPECT_EQ(wire(e), to_hex(whole(head + rest, 0x1000000, 4096)));
    rtmp__shared_body_release(cache);
}

// A sender that keys the bytes after the head (a sample's write serial) has them known by key,
// place and head: another head, another place or another key each make a body of their own, and
// every connection's wire stays that of a record of its own. Header records that were sent are
// kept for the next ones, a few of them, and freed with the connection.
TEST(RtmpChunk, KeyedMessagesAreKnownByKeyPlaceAndHead) {
    rtmp_shared_body *cache = nullptr;
    std::string rest = pattern(6000), copy = rest;
    auto queue = [&](chunk_fixture &f, const std::string &r, const std::string &head, uint64_t key) {
        rtmp_msg m = make_msg(9, const_cast<std::string &>(r), 40, 1, 6);
        m.len = head.size() + r.size();
        return rtmp__chunk_append_shared(f.c.get(), &m, reinterpret_cast<const uint8_t *>(head.data()),
                                         head.size(), &cache, key);
    };
    auto whole = [](const std::string &body) {
        chunk_fixture w;
        w.c->write_chunk_size = 4096;
        std::string b = body;
        rtmp_msg m = make_msg(9, b, 40, 1, 6);
        EXPECT_EQ(rtmp__chunk_append_msg(w.c.get(), &m), 0);
        return to_hex(w.queued_bytes());
    };
    auto wire = [](chunk_fixture &f) { return to_hex(rtmp_test::queued_wire(*f.c)); };
    const std::string key_head = {char(0x17), 1, 0, 0, 0}, other_head = {char(0x17), 1, 0, 0, 40};
    struct step {
        const char *what;
        const std::string *rest;
        const std::string *head;
        uint64_t key;
        bool shares_previous;
    };
    const step steps[] = {
        {"first", &rest, &key_head, 7, false},
        {"same key, place and head", &rest, &key_head, 7, true},
        {"another head (its own composition time)", &rest, &other_head, 7, false},
        {"the same bytes elsewhere", &copy, &other_head, 7, true},       // compared: equal
        {"another key at the same place", &rest, &other_head, 8, true},  // compared: equal
        {"unkeyed", &rest, &other_head, 0, true},
    };
    std::vector<std::unique_ptr<chunk_fixture>> conns;
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        rtmp_shared_body *before = cache;
        conns.push_back(std::make_unique<chunk_fixture>());
        chunk_fixture &f = *conns.back();
        f.c->write_chunk_size = 4096;
        ASSERT_EQ(queue(f, *s.rest, *s.head, s.key), 0);
        ASSERT_NE(f.c->out_head->body, nullptr);
        EXPECT_EQ(f.c->out_head->body == before, s.shares_previous);
        EXPECT_EQ(wire(f), whole(*s.head + *s.rest));
    }

    // Sent header records wait for the next messages, at most 8 of them.
    chunk_fixture f;
    f.c->write_chunk_size = 4096;
    for (int i = 0; i < 12; ++i) ASSERT_EQ(queue(f, rest, key_head, 9), 0);
    EXPECT_EQ(f.c->spare_counts, 0u);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(rtmp__chunk_pop_front(f.c.get()), 0);
    EXPECT_EQ(f.c->spare_counts, 8u);
    bnode *kept = f.c->spare;
    ASSERT_EQ(queue(f, rest, key_head, 9), 0);
    EXPECT_EQ(f.c->out_head, kept);
    EXPECT_EQ(f.c->spare_counts, 7u);
    EXPECT_EQ(wire(f), whole(key_head + rest));
    rtmp__shared_body_release(cache);
}
