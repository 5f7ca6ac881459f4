#include "mrtmp/rtmp_internal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcore/net_ex.h"
#include "mcore/test_support.h"

using test_support::to_hex;

namespace {

std::string from_hex(const std::string &h) {
    std::string t;
    for (char ch : h)
        if (ch != ' ') t.push_back(ch);
    return test_support::from_hex(t);
}

// A connection over one end of a local socket pair, registered with a poll; the test holds
// the other end as the peer.
struct conn_fixture {
    std::unique_ptr<rtmp_conn> conn{new rtmp_conn};
    int peer = -1;
    int64_t poll = -1;
    std::vector<std::string> cmds;                    // first value of every command seen
    std::vector<std::pair<uint64_t, uint64_t>> data;  // (type, timestamp) of media seen
    int cmd_result = 0;

    explicit conn_fixture(bool is_server = false) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        peer = sv[1];
        poll = netx_create(8);
        netx_event ev{netx_ev_read | netx_ev_except, 77};
        EXPECT_EQ(netx_ctl(poll, netx_op_add, sv[0], &ev), 0);
        EXPECT_EQ(rtmp__ctl_conn_init(conn.get(), sv[0], poll, 77, is_server), 0);
        conn->user = this;
        conn->on_cmd = [](rtmp_conn *c, amf_node *cmd) {
            auto *f = static_cast<conn_fixture *>(c->user);
            amf_node *name = nullptr;
            const char *text = nullptr;
            if (amf__get_kchild(cmd, 1, &name) == 0 && amf__get_str(name, &text) >= 0)
                f->cmds.emplace_back(text);
            else
                f->cmds.emplace_back("?");
            return f->cmd_result;
        };
        conn->on_data = [](rtmp_conn *c, rtmp_msg *m) {
            static_cast<conn_fixture *>(c->user)->data.emplace_back(m->type, m->timestamp);
            return 0;
        };
    }
    ~conn_fixture() {
        rtmp__ctl_conn_release(conn.get());
        netx_ctl(poll, netx_op_del, conn->fd, nullptr);
        netx_destroy(poll);
        close(static_cast<int>(conn->fd));
        if (peer >= 0) close(peer);
    }
    int on(uint64_t type, const std::string &payload, uint64_t ts = 0) {
        std::string p = payload;
        rtmp_msg m{type, p.size(), ts, 0, 3, reinterpret_cast<uint8_t *>(p.data())};
        return rtmp__ctl_on_msg(conn.get(), &m);
    }
    // The messages this side queued, decoded by a fresh reader.
    std::vector<std::pair<uint64_t, std::string>> queued_msgs() {
        std::string wire;
        if (bnode *n = conn->chunk.out_head) {
            do {
                wire.append(reinterpret_cast<char *>(n->data), n->size);
                n = n->next;
            } while (n != conn->chunk.out_head);
        }
        std::unique_ptr<rtmp_chunk> r(new rtmp_chunk);
        rtmp__chunk_init(r.get());
        memcpy(r->recv_buf, wire.data(), wire.size());
        r->avail = wire.size();
        std::vector<std::pair<uint64_t, std::string>> out;
        rtmp_msg *m = nullptr;
        while (rtmp__chunk_get_msg(r.get(), &m) == 0 && m)
            out.emplace_back(m->type, to_hex(m->payload, m->len));
        rtmp__chunk_free(r.get());
        return out;
    }
};

using msgs = std::vector<std::pair<uint64_t, std::string>>;

std::string amf_cmd(const std::string &name) {
    std::string s = "\x02";
    s.push_back(0);
    s.push_back(static_cast<char>(name.size()));
    return s + name + from_hex("003ff0000000000000") + "\x05";
}

}  // namespace

TEST(RtmpCtl, DispatchByType) {
    conn_fixture f;
    struct row {
        uint64_t type;
        std::string payload;
        int result;
    } rows[] = {
        {2, "", 0},
        {3, from_hex("00000010"), 0},
        {16, "xx", 0},
        {19, "yy", 0},
        {0, "", -1},
        {7, "", -1},
        {10, "", -1},
        {14, "", -1},
        {21, "", -1},
        {23, "", -1},
        {255, "", -1},
        {1, from_hex("000010"), -1},      // Set Chunk Size of 3 bytes
        {1, from_hex("0000100000"), -1},  // of 5 bytes
        {1, from_hex("00000000"), -1},    // of 0: no chunk could carry a payload byte
        {1, from_hex("80000000"), -1},    // reserved top bit
        {5, from_hex("0000"), -1},
        {6, from_hex("00001000"), -1},
        {4, from_hex("0000000000"), -1},      // user control shorter than 6 bytes
        {4, from_hex("00030000000100"), -1},  // event 3 without its buffer length
        {4, from_hex("0000000000010000"), -1},
        {18, from_hex("07"), -1},  // data that does not decode
        {15, "", -1},              // AMF3 data without its format byte
        {15, from_hex("00") + amf_cmd("onMetaData"), 0},
        {18, amf_cmd("onMetaData"), 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(f.on(r.type, r.payload), r.result) << "type " << r.type << " " << to_hex(r.payload);
    EXPECT_TRUE(f.cmds.empty());  // data messages never reach the command dispatcher
}

TEST(RtmpCtl, ProtocolControlUpdatesState) {
    conn_fixture f;
    ASSERT_EQ(f.on(1, from_hex("00001000")), 0);
    EXPECT_EQ(f.conn->chunk.read_chunk_size, 4096u);
    EXPECT_EQ(f.conn->chunk.write_chunk_size, 128u);
    f.conn->chunk.since_ack = 999;
    ASSERT_EQ(f.on(5, from_hex("002625a0")), 0);
    EXPECT_EQ(f.conn->chunk.window_size, 2500000u);
    EXPECT_EQ(f.conn->chunk.since_ack, 0u);
    // Set Peer Bandwidth is answered with a Window Acknowledgement Size of the same window.
    ASSERT_EQ(f.on(6, from_hex("0004000002")), 0);
    EXPECT_EQ(f.queued_msgs(), (msgs{{5, "00040000"}}));
    EXPECT_EQ(f.conn->chunk.window_size, 0x40000u);
    EXPECT_TRUE(f.conn->writing);
}

TEST(RtmpCtl, UserControlEvents) {
    conn_fixture f;
    for (const char *ignored : {"000000000001", "000200000001", "0003000000010000012c", "000400000001",
                                "000600000007", "000900000001"})
        EXPECT_EQ(f.on(4, from_hex(ignored)), 0) << ignored;
    EXPECT_TRUE(f.queued_msgs().empty());             // a ping answer gets no answer
    EXPECT_EQ(f.on(4, from_hex("000100000001")), 1);  // stream EOF ends the connection
    ASSERT_EQ(f.on(4, from_hex("000500000007")), 0);
    EXPECT_EQ(f.queued_msgs(), (msgs{{4, "000600000007"}}));
}

TEST(RtmpCtl, CommandsReachTheDispatcher) {
    conn_fixture f;
    ASSERT_EQ(f.on(20, amf_cmd("connect")), 0);
    ASSERT_EQ(f.on(17, std::string(1, '\0') + amf_cmd("play")), 0);
    EXPECT_EQ(f.cmds, (std::vector<std::string>{"connect", "play"}));
    EXPECT_EQ(f.on(20, from_hex("0200ff41")), -1);  // does not decode
    EXPECT_EQ(f.on(17, ""), -1);
    f.cmd_result = 1;
    EXPECT_EQ(f.on(20, amf_cmd("deleteStream")), 1);
    EXPECT_EQ(f.cmds.size(), 3u);
}

// Media reaches on_data only for a playing client or a publishing server.
TEST(RtmpCtl, MediaGatedByRoleAndState) {
    struct row {
        bool server;
        uint64_t state;
        bool delivered;
    } rows[] = {{false, 9, true}, {false, 12, false}, {false, 8, false},
                {true, 12, true}, {true, 9, false},   {true, 0, false}};
    for (auto &r : rows) {
        conn_fixture f(r.server);
        f.conn->state = r.state;
        EXPECT_EQ(f.on(9, "v", 10), 0);
        EXPECT_EQ(f.on(8, "a", 20), 0);
        EXPECT_EQ(f.on(8, "", 30), 0);  // empty audio is ignored
        EXPECT_EQ(f.data.size(), r.delivered ? 2u : 0u) << r.server << " " << r.state;
    }
}

TEST(RtmpCtl, AggregateSubMessages) {
    auto sub = [](uint8_t type, const std::string &body, uint32_t ts) {
        std::string h(11, '\0');
        h[0] = static_cast<char>(type);
        h[1] = 0;
        h[2] = static_cast<char>(body.size() >> 8);
        h[3] = static_cast<char>(body.size());
        h[4] = static_cast<char>(ts >> 16);
        h[5] = static_cast<char>(ts >> 8);
        h[6] = static_cast<char>(ts);
        h[10] = 1;
        return h + body + std::string(4, '\x7f');
    };
    conn_fixture f;
    f.conn->state = 9;
    std::string agg = sub(9, "key", 1000) + sub(8, "aac", 1040) + sub(9, "p", 1080);
    ASSERT_EQ(f.on(22, agg, 5000), 0);
    EXPECT_EQ(f.data, (std::vector<std::pair<uint64_t, uint64_t>>{{9, 5000}, {8, 5040}, {9, 5080}}));
    EXPECT_EQ(f.on(22, ""), 0);
    // Lengths that do not add up must not be read past the payload.
    std::string cut = agg.substr(0, agg.size() - 2);
    f.data.clear();
    EXPECT_EQ(f.on(22, cut, 0), -1);
    EXPECT_EQ(f.on(22, agg + "\x09", 0), -1);
    // A nested aggregate is refused rather than recursed into.
    EXPECT_EQ(f.on(22, sub(22, sub(9, "x", 0), 0), 0), -1);
    // A sub-message that ends the connection ends the aggregate with an error.
    EXPECT_EQ(f.on(22, sub(4, from_hex("000100000001"), 0) + sub(9, "y", 0), 0), -1);
    EXPECT_EQ(f.on(22, sub(21, "z", 0), 0), -1);
}

// With a window of 2,500,000 and 2,600,000 bytes since the last acknowledgement one
// Acknowledgement leaves and 100,000 remain counted.
TEST(RtmpCtl, AcknowledgementRule) {
    conn_fixture f;
    EXPECT_EQ(rtmp__ctl_check_ack(f.conn.get()), 0);  // no window: nothing
    ASSERT_EQ(rtmp__ctl_build_win_ack_size(f.conn.get(), 2500000), 0);
    f.conn->chunk.since_ack = 2600000;
    f.conn->chunk.total_received = 0x1234567890ull;
    ASSERT_EQ(rtmp__ctl_check_ack(f.conn.get()), 0);
    EXPECT_EQ(f.conn->chunk.since_ack, 100000u);
    ASSERT_EQ(rtmp__ctl_check_ack(f.conn.get()), 0);
    EXPECT_EQ(f.queued_msgs(), (msgs{{5, "002625a0"}, {3, "34567890"}}));
}

TEST(RtmpCtl, BuildersUseTheirChunkStreams) {
    conn_fixture f;
    rtmp_user_ctrl uc{rtmp_uc_set_buffer_length, 1, 3000};
    ASSERT_EQ(rtmp__ctl_build_usr_ctl(f.conn.get(), &uc), 0);
    ASSERT_EQ(rtmp__ctl_build_audio_data(f.conn.get(), reinterpret_cast<const uint8_t *>("au"), 2, 33), 0);
    ASSERT_EQ(rtmp__ctl_build_video_data(f.conn.get(), reinterpret_cast<const uint8_t *>("vid"), 3, 66), 0);
    amf_node *root = amf0__buf2tree(reinterpret_cast<const uint8_t *>(amf_cmd("_result").data()), 20);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(rtmp__ctl_build_cmd(f.conn.get(), root, 3, 7), 0);
    ASSERT_EQ(rtmp__ctl_build_data(f.conn.get(), root, 5), 0);
    amf__free(root);
    rtmp_peer_bw bw{2500000, 2};
    ASSERT_EQ(rtmp__ctl_build_set_peer_bw(f.conn.get(), &bw), 0);
    ASSERT_EQ(rtmp__ctl_build_set_chunk_size(f.conn.get(), 4096), 0);
    EXPECT_EQ(f.conn->chunk.write_chunk_size, 4096u);
    EXPECT_EQ(rtmp__ctl_build_set_chunk_size(f.conn.get(), 0), -1);
    // Headers: chunk stream id, timestamp, type, stream id, as the peer reads them.
    std::vector<std::string> headers;
    bnode *n = f.conn->chunk.out_head;
    do {
        if (n->size >= 12) headers.push_back(to_hex(n->data, 12));
        n = n->next;
    } while (n != f.conn->chunk.out_head);
    EXPECT_EQ(headers, (std::vector<std::string>{
                           "0200000000000a0400000000",  // user control
                           "100000210000020801000000",  // audio
                           "040000420000030901000000",  // video
                           "030000000000141407000000",  // command
                           "050000000000141201000000",  // data
                           "020000000000050600000000",  // set peer bandwidth
                           "020000000000040100000000",  // set chunk size
                       }));
    auto m = f.queued_msgs();
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].second, "00030000000100000bb8");
    EXPECT_EQ(m[5].second, "002625a002");
    EXPECT_EQ(m[6].second, "00001000");
}

// Messages go out through the socket; the peer's bytes come in and are decoded.
TEST(RtmpCtl, SendAndReceiveOverSocket) {
    conn_fixture a, b;
    // Join a's socket with b's peer end by relaying bytes through the test.
    std::string big(70000, 'q');
    ASSERT_EQ(rtmp__ctl_build_video_data(a.conn.get(), reinterpret_cast<const uint8_t *>(big.data()),
                                         big.size(), 1),
              0);
    ASSERT_EQ(rtmp__ctl_build_audio_data(a.conn.get(), reinterpret_cast<const uint8_t *>("zz"), 2, 2), 0);
    EXPECT_TRUE(a.conn->writing);
    std::string relayed;
    char buf[65536];
    for (int turn = 0; turn < 1000 && (a.conn->chunk.out_head || relayed.size() < a.conn->chunk.queued);
         ++turn) {
        ASSERT_EQ(rtmp__ctl_send(a.conn.get()), 0);
        ssize_t r;
        while ((r = read(a.peer, buf, sizeof buf)) > 0) relayed.append(buf, static_cast<size_t>(r));
    }
    EXPECT_FALSE(a.conn->writing);
    EXPECT_EQ(a.conn->chunk.sent, a.conn->chunk.queued);
    EXPECT_EQ(relayed.size(), a.conn->chunk.queued);

    b.conn->state = 9;
    size_t off = 0;
    std::vector<uint64_t> lens;
    for (int turn = 0; turn < 1000 && lens.size() < 2; ++turn) {
        if (off < relayed.size()) {
            ssize_t w = write(b.peer, relayed.data() + off, relayed.size() - off);
            if (w > 0) off += static_cast<size_t>(w);
        }
        ASSERT_EQ(rtmp__ctl_recv(b.conn.get()), 0);
        rtmp_msg *m = nullptr;
        while (rtmp__chunk_get_msg(&b.conn->chunk, &m) == 0 && m) lens.push_back(m->len);
    }
    EXPECT_EQ(lens, (std::vector<uint64_t>{70000, 2}));
    EXPECT_EQ(b.conn->chunk.total_received, relayed.size());
    EXPECT_EQ(b.conn->chunk.since_ack, relayed.size());

    // The peer closing is an orderly end.
    close(b.peer);
    b.peer = -1;
    EXPECT_EQ(rtmp__ctl_recv(b.conn.get()), 1);
}

// A peer that hung up ends the connection as an orderly close on the sending side as on the
// receiving one: the broken pipe of a peer that closed is no failure and logs nothing.
TEST(RtmpCtl, PeerHangUpIsAClose) {
    conn_fixture f;
    const std::string frame(1000, 'v');
    auto queue = [&](uint64_t ts) {
        return rtmp__ctl_build_video_data(f.conn.get(), reinterpret_cast<const uint8_t *>(frame.data()),
                                          frame.size(), ts);
    };
    ASSERT_EQ(queue(1), 0);
    ASSERT_EQ(rtmp__ctl_send(f.conn.get()), 0);
    close(f.peer);
    f.peer = -1;
    test_support::log_capture cap;
    int result = 0;
    for (int i = 0; i < 4 && result == 0; ++i) {
        ASSERT_EQ(queue(2 + static_cast<uint64_t>(i)), 0);
        result = rtmp__ctl_send(f.conn.get());
    }
    cap.stop();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(cap.size(), 0u) << cap.all();
}

// A chunk larger than the receive buffer arrives piece by piece and completes; a Set Chunk
// Size of 0 or with bit 31 set is refused.
TEST(RtmpCtl, ChunkLargerThanReceiveBuffer) {
    conn_fixture f;
    EXPECT_EQ(f.on(1, from_hex("00000000")), -1);
    EXPECT_EQ(f.on(1, from_hex("80000000")), -1);
    ASSERT_EQ(f.on(1, from_hex("000186a0")), 0);  // 100,000
    EXPECT_EQ(f.conn->chunk.read_chunk_size, 100000u);
    std::string body(100000, 'x');
    std::string wire = from_hex("04000000 0186a0 09 01000000") + body;
    size_t off = 0;
    int r = 0;
    rtmp_msg *m = nullptr;
    for (int turn = 0; turn < 1000 && r == 0 && !m; ++turn) {
        if (off < wire.size()) {
            ssize_t w = write(f.peer, wire.data() + off, wire.size() - off);
            if (w > 0) off += static_cast<size_t>(w);
        }
        r = rtmp__ctl_recv(f.conn.get());
        ASSERT_EQ(rtmp__chunk_get_msg(&f.conn->chunk, &m), 0);
    }
    EXPECT_EQ(r, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m->payload), m->len), body);
}
