// The module: our client and server against each other on loopback, connections destroyed
// inside callbacks, the open deadline on a manual clock, overload control and bandwidth
// detection, and the module used from several threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/test_support.h"
#include "mrtmp/rtmp_internal.h"
#include "mrtmp/rtmp_test_support.h"
#include "mcore/loopback_port.h"

namespace {

size_t open_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// What one module's callbacks saw; safe to read from the test thread.
struct recorder {
    std::mutex m;
    std::vector<std::string> reqs;
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> media;  // type, time stamp, body
    std::vector<rtmp_conn *> opened;
    bool destroy_on_open = false;
    bool destroy_on_data = false;
    int req_result = 0;

    static recorder *of(rtmp_conn *c) {
        return static_cast<recorder *>(rtmp_get_user(rtmp_conn_get_mod(c))
                                           ? rtmp_get_user(rtmp_conn_get_mod(c))
                                           : rtmp_conn_get_user(c));
    }
    static int on_req(rtmp_conn *c, rtmp_req *req) {
        auto *r = of(c);
        if (!r) return 0;
        std::string t = rtmp_test::req_text(req);
        bool destroy = false;
        {
            std::lock_guard<std::mutex> g(r->m);
            r->reqs.push_back(t);
            if (t.rfind("open", 0) == 0) {
                r->opened.push_back(c);
                rtmp_conn_set_user(c, r);
                destroy = r->destroy_on_open;
            }
        }
        if (destroy) rtmp_destroy_conn(c);
        return r->req_result;
    }
    static int on_data(rtmp_conn *c, rtmp_msg *msg) {
        auto *r = of(c);
        if (!r) return 0;
        bool destroy;
        {
            std::lock_guard<std::mutex> g(r->m);
            r->media.emplace_back(msg->type, msg->timestamp,
                                  std::string(reinterpret_cast<char *>(msg->payload), msg->len));
            destroy = r->destroy_on_data;
        }
        if (destroy) rtmp_destroy_conn(c);
        return 0;
    }
    size_t count(const std::string &prefix) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto &s : reqs) n += s.rfind(prefix, 0) == 0;
        return n;
    }
    size_t media_count() {
        std::lock_guard<std::mutex> g(m);
        return media.size();
    }
};

struct module {
    recorder rec;
    rtmp_mod *mod = nullptr;
    uint16_t port = 0;
    explicit module(bool listen, rtmp_params extra = {}) {
        rtmp_params p = extra;
        if (listen) port = static_cast<uint16_t>(p.port = test_support::free_loopback_port());
        p.on_req = recorder::on_req;
        p.on_data = recorder::on_data;
        mod = rtmp_create(&p);
        EXPECT_NE(mod, nullptr);
        rtmp_set_user(mod, &rec);
    }
    ~module() { rtmp_destroy(mod); }
    std::string url(const std::string &name = "cam") const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }
};

// Drives the modules until cond holds (bounded in passes and time).
template <typename F>
bool pump(std::initializer_list<module *> mods, F cond, int passes = 4000) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < passes && test_support::ms_since(t0) < 10000; ++i) {
        if (cond()) return true;
        for (module *m : mods) rtmp_wait(m->mod, 1);
    }
    return cond();
}

const uint8_t avc_header[] = {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1E};
const uint8_t key_frame[] = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65};
const uint8_t inter_frame[] = {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41};
const uint8_t aac_header[] = {0xAF, 0x00, 0x12, 0x10};
const uint8_t aac_frame[] = {0xAF, 0x01, 0x21, 0x00};

std::string body(const uint8_t *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

TEST(RtmpMod, PlayAndPublishBetweenOurClientAndServer) {
    module server(true), client(false);
    // Play: the client's connect, createStream and play, the server's open request.
    rtmp_conn *player = rtmp_create_conn(client.mod, rtmp_conn_client_play, server.url().c_str(), 0);
    ASSERT_NE(player, nullptr);
    rtmp_conn_set_user(player, &client.rec);
    ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.count("open play") == 1; }));
    EXPECT_EQ(server.rec.reqs[0], "open play {url:\"/live/cam\"}");
    rtmp_conn *sp = server.rec.opened[0];
    ASSERT_TRUE(pump({&server, &client}, [&] { return rtmp_conn_get_state(player) == rtmp_state_play; }));
    EXPECT_EQ(rtmp_conn_check_media(sp), 0);
    EXPECT_EQ(rtmp_conn_check_media(player), 1);  // a client that plays does not send
    EXPECT_EQ(rtmp_conn_get_mod(sp), server.mod);
    // Media, with time stamps below and beyond 24 bits.
    const uint64_t ts[] = {0, 0, 0xFFFFF0, 0x1000010, 0x1000020};
    ASSERT_EQ(rtmp_send_media(sp, 0, avc_header, sizeof avc_header, ts[0]), 0);
    ASSERT_EQ(rtmp_send_media(sp, 1, aac_header, sizeof aac_header, ts[1]), 0);
    ASSERT_EQ(rtmp_send_media(sp, 0, key_frame, sizeof key_frame, ts[2]), 0);
    ASSERT_EQ(rtmp_send_media(sp, 1, aac_frame, sizeof aac_frame, ts[3]), 0);
    ASSERT_EQ(rtmp_send_media(sp, 0, inter_frame, sizeof inter_frame, ts[4]), 0);
    ASSERT_TRUE(pump({&server, &client}, [&] { return client.rec.media_count() == 5; }));
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> want = {
        {9, ts[0], body(avc_header, sizeof avc_header)},
        {8, ts[1], body(aac_header, sizeof aac_header)},
        {9, ts[2], body(key_frame, sizeof key_frame)},
        {8, ts[3], body(aac_frame, sizeof aac_frame)},
        {9, ts[4], body(inter_frame, sizeof inter_frame)}};
    EXPECT_EQ(client.rec.media, want);
    // A ctrl request travels to the peer's user.
    json_object *p = json_decode(12, "{kbps:'500'}");
    rtmp_req req{len_str_of("ctrl"), len_str_of("kbps"), p};
    ASSERT_EQ(rtmp_send_ctrl(sp, &req), 0);
    json_destroy(p);
    ASSERT_TRUE(pump({&server, &client}, [&] { return client.rec.count("ctrl kbps") == 1; }));
    EXPECT_EQ(client.rec.reqs.back(), "ctrl kbps {kbps:\"500\"}");

    // Publish on the same server.
    rtmp_conn *pub =
        rtmp_create_conn(client.mod, rtmp_conn_client_publish_live, server.url("pub").c_str(), 0);
    ASSERT_NE(pub, nullptr);
    rtmp_conn_set_user(pub, &client.rec);
    ASSERT_TRUE(pump({&server, &client}, [&] { return rtmp_conn_check_media(pub) == 0; }));
    ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.count("open publish") == 1; }));
    EXPECT_EQ(rtmp_send_media(pub, 0, key_frame, sizeof key_frame, 40), 0);
    ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.media_count() == 1; }));
    EXPECT_EQ(std::get<1>(server.rec.media[0]), 40u);

    // The client leaves: the server's user hears "close" for both.
    EXPECT_EQ(rtmp_destroy_conn(player), 0);
    EXPECT_EQ(rtmp_destroy_conn(player), -1);  // already destroyed: nothing happens
    EXPECT_EQ(rtmp_destroy_conn(pub), 0);
    ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.count("close") == 2; }));
    EXPECT_EQ(server.mod->active_counts, 0u);
    EXPECT_EQ(client.rec.count("close"), 0u);  // the owner destroyed them: no close request
}

TEST(RtmpMod, CreateConnRefusals) {
    module m(false);
    EXPECT_EQ(rtmp_create_conn(nullptr, rtmp_conn_client_play, "rtmp://127.0.0.1/live/cam", 0), nullptr);
    EXPECT_EQ(rtmp_create_conn(m.mod, rtmp_conn_client_play, nullptr, 0), nullptr);
    EXPECT_EQ(rtmp_create_conn(m.mod, rtmp_conn_server, nullptr, 0), nullptr);
    EXPECT_EQ(rtmp_create_conn(m.mod, rtmp_conn_client_play, "rtmp://127.0.0.1/live/", 0), nullptr);
    EXPECT_EQ(rtmp_create_conn(m.mod, 9, "rtmp://127.0.0.1/live/cam", 0), nullptr);
    // Nothing half-made stays behind once a pass has run.
    rtmp_wait(m.mod, 0);
    EXPECT_EQ(m.mod->active_counts, 0u);
    EXPECT_EQ(m.mod->released_counts, 0u);
    // A refused connect ends the client connection with a close request to its user.
    const test_support::held_loopback_port closed_port;
    rtmp_conn *c =
        rtmp_create_conn(m.mod, rtmp_conn_client_play,
                         ("rtmp://127.0.0.1:" + std::to_string(closed_port.port()) + "/live/cam").c_str(), 0);
    ASSERT_NE(c, nullptr);
    rtmp_conn_set_user(c, &m.rec);
    ASSERT_TRUE(pump({&m}, [&] { return m.rec.count("close") == 1; }));
    EXPECT_EQ(rtmp_destroy(nullptr), 0);
}

// A callback that destroys its own connection: the command fails, the record is not touched
// again and is freed at the end of the pass (ASan watches).
TEST(RtmpMod, DestroyInsideCallbacks) {
    {
        module server(true), client(false);
        server.rec.destroy_on_open = true;
        rtmp_conn *c = rtmp_create_conn(client.mod, rtmp_conn_client_play, server.url().c_str(), 0);
        ASSERT_NE(c, nullptr);
        rtmp_conn_set_user(c, &client.rec);
        ASSERT_TRUE(pump({&server, &client}, [&] { return client.rec.count("close") == 1; }));
        EXPECT_EQ(server.rec.count("open play"), 1u);
        EXPECT_EQ(server.rec.count("close"), 0u);  // destroyed by its owner
        EXPECT_EQ(server.mod->active_counts, 0u);
        EXPECT_EQ(server.mod->released_counts, 0u);
    }
    {
        module server(true), client(false);
        server.rec.destroy_on_data = true;
        rtmp_conn *c = rtmp_create_conn(client.mod, rtmp_conn_client_publish_live, server.url().c_str(), 0);
        ASSERT_NE(c, nullptr);
        rtmp_conn_set_user(c, &client.rec);
        ASSERT_TRUE(pump({&server, &client}, [&] { return rtmp_conn_check_media(c) == 0; }));
        ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.count("open publish") == 1; }));
        // Two messages in one receive: the second must not reach the destroyed connection.
        ASSERT_EQ(rtmp_send_media(c, 0, key_frame, sizeof key_frame, 0), 0);
        ASSERT_EQ(rtmp_send_media(c, 0, inter_frame, sizeof inter_frame, 40), 0);
        ASSERT_TRUE(pump({&server, &client}, [&] { return client.rec.count("close") == 1; }));
        EXPECT_EQ(server.rec.media_count(), 1u);
        EXPECT_EQ(server.mod->active_counts, 0u);
    }
}

namespace {
std::atomic<int64_t> g_clock_ms{0};
void manual_clock(int64_t *sec, int64_t *usec) {
    const int64_t ms = g_clock_ms.load();
    *sec = ms / 1000;
    *usec = (ms % 1000) * 1000;
}
struct clock_guard {
    clock_guard() {
        g_clock_ms = 1'700'000'000'000;
        mtime_source_set(manual_clock);
    }
    ~clock_guard() { mtime_source_set(nullptr); }
};
}  // namespace

// A raw client on loopback: connected (blocking while it connects), then non-blocking.
int raw_client(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// C0, C1 and C2 of a client in one write: the server's handshake completes on them.
void send_handshake(int fd) {
    std::string b(1 + 2 * rtmp_handshake_packet_size, '\0');
    b[0] = 3;
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Whether the server closed the connection (what it sent before is read away).
bool closed_by_server(int fd) {
    char b[4096];
    for (;;) {
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// 1000 clients that connect and say nothing are closed once their handshake's 10 s are over;
// clients that finished their handshake but open no stream are closed 30 s after they came. No
// descriptor is left.
TEST(RtmpMod, SilentConnectionsClosedAfterTheirDeadlines) {
    ASSERT_GE(test_support::raise_fd_limit(4096), 2100u) << "needs 2100 descriptors";
    clock_guard clock;
    const size_t fds_before = open_fds();
    {
        module server(true);
        std::vector<int> silent, shaken;
        for (int i = 0; i < 1000; ++i) {
            const int fd = raw_client(server.port);
            ASSERT_GE(fd, 0) << i;
            silent.push_back(fd);
            // Accepted before the listen backlog (32) fills up.
            if (i % 16 == 15) {
                ASSERT_TRUE(pump({&server}, [&] { return server.mod->active_counts == silent.size(); }));
            }
        }
        for (int i = 0; i < 5; ++i) {
            shaken.push_back(raw_client(server.port));
            ASSERT_GE(shaken.back(), 0);
            send_handshake(shaken.back());
        }
        auto past_handshake = [&] {
            size_t n = 0;
            rtmp_conn *c = server.mod->active;
            for (uint64_t k = 0; c && k < server.mod->active_counts; ++k, c = c->next)
                n += c->state >= rtmp_state_s_hand2;
            return n;
        };
        ASSERT_TRUE(
            pump({&server}, [&] { return server.mod->active_counts == 1005 && past_handshake() == 5; }));
        g_clock_ms += 9'900;
        for (int i = 0; i < 3; ++i) rtmp_wait(server.mod, 0);
        EXPECT_EQ(server.mod->active_counts, 1005u);
        // Looked for once a second.
        g_clock_ms += 1'100;
        rtmp_wait(server.mod, 0);
        EXPECT_EQ(server.mod->active_counts, 5u);
        EXPECT_TRUE(closed_by_server(silent[0]));
        EXPECT_FALSE(closed_by_server(shaken[0]));
        g_clock_ms += 20'000;
        rtmp_wait(server.mod, 0);
        EXPECT_EQ(server.mod->active_counts, 0u);
        EXPECT_EQ(server.mod->released_counts, 0u);
        EXPECT_TRUE(closed_by_server(shaken[0]));
        for (int fd : silent) close(fd);
        for (int fd : shaken) close(fd);
    }
    EXPECT_EQ(open_fds(), fds_before);
}

// The handshake deadline is a span on the steady clock: a wall clock set an hour either way by its
// time service neither ends a handshake at once nor holds its deadline back for the hour.
TEST(RtmpMod, HandshakeDeadlineKeepsItsLengthWhenTheWallClockIsSet) {
    for (const int64_t step_ms : {int64_t{3'600'000}, int64_t{-3'600'000}}) {
        SCOPED_TRACE(step_ms);
        clock_guard clock;
        test_support::manual_steady_clock steady;
        {
            module server(true);
            const int silent = raw_client(server.port);
            ASSERT_GE(silent, 0);
            ASSERT_TRUE(pump({&server}, [&] { return server.mod->active_counts == 1; }));
            g_clock_ms += step_ms;
            steady.advance(1'100);  // past the once-a-second look
            for (int i = 0; i < 3; ++i) rtmp_wait(server.mod, 0);
            EXPECT_EQ(server.mod->active_counts, 1u);
            EXPECT_FALSE(closed_by_server(silent));
            steady.advance(9'000);  // 10.1 s since it came
            rtmp_wait(server.mod, 0);
            EXPECT_EQ(server.mod->active_counts, 0u);
            EXPECT_TRUE(closed_by_server(silent));
            close(silent);
        }
    }
}

// With the poll full, the oldest connection still in its handshake makes way for a newcomer: a
// player plays although silent connections hold every slot. Without one, the oldest past its
// handshake that has not asked to publish or play makes way. When every slot publishes or plays,
// a newcomer is closed at once and the others stay.
TEST(RtmpMod, FullPollMakesWayForANewcomer) {
    clock_guard clock;
    rtmp_params p{};
    p.max_counts = 8;  // the listener and seven connections
    module server(true, p);
    module client(false);
    std::vector<int> silent;
    for (int i = 0; i < 7; ++i) {
        silent.push_back(raw_client(server.port));
        ASSERT_GE(silent.back(), 0);
        ASSERT_TRUE(pump({&server}, [&] { return server.mod->active_counts == silent.size(); })) << i;
        g_clock_ms += 100;
    }
    std::vector<rtmp_conn *> players;
    auto play = [&] {
        players.push_back(rtmp_create_conn(client.mod, rtmp_conn_client_play, server.url().c_str(), -1));
        ASSERT_NE(players.back(), nullptr);
        ASSERT_TRUE(pump({&server, &client}, [&] { return server.rec.count("open play") == players.size(); }))
            << players.size();
    };
    play();
    EXPECT_TRUE(closed_by_server(silent[0]));  // the oldest
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closed_by_server(silent[i])) << i;
    EXPECT_EQ(server.mod->active_counts, 7u);

    // The other six finish their handshake, the youngest first, and then say nothing: the oldest
    // of them still makes way for each player that comes, whatever its age among the handshakes.
    for (size_t i = silent.size() - 1; i >= 1; --i) {
        send_handshake(silent[i]);
        g_clock_ms += 100;
        ASSERT_TRUE(pump({&server}, [&] {
            size_t n = 0;
            rtmp_conn *c = server.mod->active;
            for (uint64_t k = 0; c && k < server.mod->active_counts; ++k, c = c->next)
                n += c->state >= rtmp_state_s_hand2;
            return n == 1 + silent.size() - i;
        }));
    }
    for (size_t i = 1; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        play();
        EXPECT_TRUE(closed_by_server(silent[i]));
        for (size_t k = i + 1; k < silent.size(); ++k) EXPECT_FALSE(closed_by_server(silent[k])) << k;
        EXPECT_EQ(server.mod->active_counts, 7u);
    }

    // Seven players: nobody is left to make way.
    const int late = raw_client(server.port);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(pump({&server}, [&] { return closed_by_server(late); }));
    EXPECT_EQ(server.mod->active_counts, 7u);
    EXPECT_EQ(server.rec.count("open play"), 7u);
    EXPECT_EQ(server.rec.count("close"), 0u);
    close(late);
    for (int fd : silent) close(fd);
}

namespace {

// A server connection in the playing state over a socket pair whose peer does not read; the
// backlog is set by hand before each frame.
struct sender {
    module m;
    rtmp_conn *conn = nullptr;
    int peer = -1;
    explicit sender(rtmp_params p = {}) : m(false, p) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        conn = rtmp_create_conn(m.mod, rtmp_conn_server, nullptr, sv[0]);
        EXPECT_NE(conn, nullptr);
        conn->state = rtmp_state_play;
        conn->opened = true;
        rtmp_conn_set_user(conn, &m.rec);
    }
    ~sender() { close(peer); }
    // Sends one frame with the given backlog before it; true when it was queued.
    bool frame(bool audio, const uint8_t *d, size_t n, uint64_t backlog) {
        conn->chunk.queued = conn->chunk.sent + backlog;
        const uint64_t before = conn->chunk.queued;
        EXPECT_EQ(rtmp_send_media(conn, audio, d, n, 1000), 0);
        return conn->chunk.queued != before;
    }
    std::vector<std::string> reqs() {
        auto r = m.rec.reqs;
        m.rec.reqs.clear();
        return r;
    }
};

using strs = std::vector<std::string>;

}  // namespace

TEST(RtmpMod, OverloadDiscardRules) {
    rtmp_params p{};
    p.max_left_bytes = 524288;  // the default, given: warnings only from 589,824 on
    sender s(p);
    ASSERT_TRUE(s.frame(false, key_frame, sizeof key_frame, 0));  // the first frame starts the interval
    // Above max_left_bytes (524,288 by default) a frame is dropped and reported, every time.
    EXPECT_TRUE(s.frame(false, key_frame, sizeof key_frame, 500000));
    EXPECT_FALSE(s.frame(true, aac_frame, sizeof aac_frame, 600000));
    EXPECT_FALSE(s.frame(true, aac_frame, sizeof aac_frame, 600000));
    EXPECT_EQ(s.reqs(), (strs{"ctrl overload_discard", "ctrl overload_discard"}));
    // Audio drops frame by frame: the next one with room goes.
    EXPECT_TRUE(s.frame(true, aac_frame, sizeof aac_frame, 1000));
    // Sequence headers always go.
    EXPECT_TRUE(s.frame(false, avc_header, sizeof avc_header, 600000));
    EXPECT_TRUE(s.frame(true, aac_header, sizeof aac_header, 600000));
    EXPECT_EQ(s.reqs(), strs{});
    // A dropped video frame: video waits for the next key frame, and a key frame is asked for.
    EXPECT_FALSE(s.frame(false, inter_frame, sizeof inter_frame, 600000));
    EXPECT_EQ(s.reqs(), (strs{"ctrl idr", "ctrl overload_discard"}));
    EXPECT_FALSE(s.frame(false, inter_frame, sizeof inter_frame, 0));
    EXPECT_TRUE(s.frame(true, aac_frame, sizeof aac_frame, 0));
    EXPECT_FALSE(s.frame(false, key_frame, sizeof key_frame, 600000));  // dropped too: ask again
    EXPECT_EQ(s.reqs(), (strs{"ctrl idr", "ctrl overload_discard"}));
    EXPECT_TRUE(s.frame(false, key_frame, sizeof key_frame, 0));
    EXPECT_TRUE(s.frame(false, inter_frame, sizeof inter_frame, 0));
    EXPECT_EQ(s.reqs(), strs{});
}

TEST(RtmpMod, OverloadWarnThreshold) {
    {  // max_left_bytes not given: 65,536; reported once until the flag clears.
        sender s;
        ASSERT_TRUE(s.frame(false, key_frame, sizeof key_frame, 0));
        std::string big(1000, 'x');
        big[0] = 0x27;
        auto *b = reinterpret_cast<const uint8_t *>(big.data());
        EXPECT_TRUE(s.frame(false, b, big.size(), 64000));
        EXPECT_EQ(s.reqs(), strs{});
        EXPECT_TRUE(s.frame(false, b, big.size(), 70000));
        EXPECT_TRUE(s.frame(false, b, big.size(), 70000));
        EXPECT_EQ(s.reqs(), (strs{"ctrl overload_warn"}));
    }
    {  // given as 524,288: 589,824
        rtmp_params p{};
        p.max_left_bytes = 524288;
        sender s(p);
        ASSERT_TRUE(s.frame(false, key_frame, sizeof key_frame, 0));
        std::string big(65536, 'x');
        big[0] = 0x27;
        auto *b = reinterpret_cast<const uint8_t *>(big.data());
        EXPECT_TRUE(s.frame(false, b, 65535, 524288));
        EXPECT_EQ(s.reqs(), strs{});
        EXPECT_TRUE(s.frame(false, b, 65536, 524288));
        EXPECT_EQ(s.reqs(), (strs{"ctrl overload_warn"}));
    }
    {  // a failing callback clears the flag again and fails the send
        sender s;
        ASSERT_TRUE(s.frame(false, key_frame, sizeof key_frame, 0));
        s.m.rec.req_result = -1;
        s.conn->chunk.queued = s.conn->chunk.sent + 70000;
        EXPECT_EQ(rtmp_send_media(s.conn, 0, key_frame, sizeof key_frame, 0), -1);
        EXPECT_FALSE(s.conn->overload);
    }
}

// A frame sent from another thread than the loop's goes out at once, each one (nothing it could
// wait for is coming that a player would not see it wait for): the socket takes it, and nothing
// stays queued, no writable interest. The rest of a frame larger than the socket's buffer stays
// queued with the interest on; a frame sent meanwhile joins it, and the event loop sends both, in
// order, as the peer reads.
TEST(RtmpMod, SendMediaFlushesAtOnceAndLeavesTheRestToTheLoop) {
    clock_guard clock;
    sender s;
    ASSERT_NE(s.conn, nullptr);
    ASSERT_EQ(fcntl(static_cast<int>(s.conn->fd), F_SETFL,
                    fcntl(static_cast<int>(s.conn->fd), F_GETFL) | O_NONBLOCK),
              0);
    ASSERT_EQ(fcntl(s.peer, F_SETFL, fcntl(s.peer, F_GETFL) | O_NONBLOCK), 0);
    std::vector<uint8_t> buf(1 << 16);
    // What the peer read, all of it (later chunk headers lean on earlier ones), and since last asked.
    std::string wire;
    auto read_all = [&] {
        std::string got;
        for (ssize_t r; (r = recv(s.peer, buf.data(), buf.size(), 0)) > 0;)
            got.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(r));
        wire += got;
        return got;
    };
    ASSERT_EQ(rtmp_send_media(s.conn, 0, key_frame, sizeof key_frame, 0), 0);
    EXPECT_EQ(s.conn->chunk.out_head, nullptr);
    EXPECT_FALSE(s.conn->writing);
    EXPECT_EQ(s.conn->chunk.sent, s.conn->chunk.queued);
    EXPECT_EQ(rtmp_test::decode_wire(read_all()).size(), 1u);

    // The next ones a moment later (the clock stands still): at once too, without the loop.
    ASSERT_EQ(rtmp_send_media(s.conn, 0, inter_frame, sizeof inter_frame, 40), 0);
    EXPECT_EQ(s.conn->chunk.out_head, nullptr);
    ASSERT_EQ(rtmp_send_media(s.conn, 1, aac_frame, sizeof aac_frame, 50), 0);
    EXPECT_EQ(s.conn->chunk.out_head, nullptr);
    EXPECT_FALSE(s.conn->writing);
    EXPECT_FALSE(read_all().empty());
    const auto both = rtmp_test::decode_wire(wire);
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[1].ts, 40u);
    EXPECT_EQ(both[2].ts, 50u);

    g_clock_ms += 100;
    const uint64_t sent_before = s.conn->chunk.sent;
    // Larger than the socket takes, smaller than the backlog at which frames are discarded.
    const int small = 32768;
    ASSERT_EQ(setsockopt(static_cast<int>(s.conn->fd), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<uint8_t> big(300000, 0x5A);
    big[0] = 0x27;  // an inter frame
    big[1] = 1;
    ASSERT_EQ(rtmp_send_media(s.conn, 0, big.data(), big.size(), 80), 0);
    ASSERT_NE(s.conn->chunk.out_head, nullptr);
    EXPECT_TRUE(s.conn->writing);
    EXPECT_LT(s.conn->chunk.sent, s.conn->chunk.queued);
    // A frame meanwhile waits behind the rest.
    const uint64_t queued_records = s.conn->chunk.out_counts;
    ASSERT_EQ(rtmp_send_media(s.conn, 1, aac_frame, sizeof aac_frame, 90), 0);
    EXPECT_EQ(s.conn->chunk.out_counts, queued_records + 1);
    // The clock stands still: the loop's bandwidth check, which rebases both counters once a
    // second, does not run meanwhile.
    const uint64_t want = s.conn->chunk.queued - sent_before;
    std::string got;
    for (int i = 0; i < 5000 && (s.conn->chunk.out_head || got.size() < want); ++i) {
        got += read_all();
        rtmp_wait(s.m.mod, 1);
    }
    EXPECT_EQ(s.conn->chunk.out_head, nullptr);
    EXPECT_FALSE(s.conn->writing);
    EXPECT_EQ(got.size(), want);
    EXPECT_EQ(s.conn->chunk.sent, s.conn->chunk.queued);
    const auto all = rtmp_test::decode_wire(wire);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3].ts, 80u);
    EXPECT_EQ(all[3].body.size(), 2 * big.size());  // in hexadecimal
    EXPECT_EQ(all[4].ts, 90u);
}

namespace {

// A publisher's callback that writes what it gets to the players listed here.
std::vector<rtmp_conn *> *g_fan_players = nullptr;
int fan_out(rtmp_conn *, rtmp_msg *msg) {
    for (rtmp_conn *p : *g_fan_players)
        if (rtmp_send_media(p, msg->type == rtmp_msg_audio, msg->payload, msg->len, msg->timestamp))
            return -1;
    return 0;
}

// A server connection of the module, opened in `state`, over one end of a non-blocking socket
// pair; *peer is the other end.
rtmp_conn *socket_conn(module &m, uint64_t state, int *peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    for (int fd : sv) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *peer = sv[1];
    rtmp_conn *c = rtmp_create_conn(m.mod, rtmp_conn_server, nullptr, sv[0]);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    c->state = state;
    c->opened = true;
    return c;
}

// The bytes a publisher sends for one media message (video on chunk stream 6, audio on 4).
std::string publisher_wire(bool audio, const std::vector<uint8_t> &body, uint64_t ts) {
    std::unique_ptr<rtmp_chunk> enc(new rtmp_chunk);
    rtmp__chunk_init(enc.get());
    rtmp_msg msg{audio ? uint64_t{rtmp_msg_audio} : uint64_t{rtmp_msg_video},
                 body.size(),
                 ts,
                 1,
                 audio ? 4u : 6u,
                 const_cast<uint8_t *>(body.data())};
    EXPECT_EQ(rtmp__chunk_append_msg(enc.get(), &msg), 0);
    std::string wire = rtmp_test::queued_wire(*enc);
    rtmp__chunk_free(enc.get());
    return wire;
}

}  // namespace

// One publication to 100 players over the module's own sockets, 50 frames a second (a key frame
// a second, AAC between): each player gets every frame in order, written out together, and one
// that reads nothing for 5 s neither holds up the others (they have every frame older than the
// flush interval all along) nor loses more than the overload control drops: it goes on in order,
// from a key frame. The frames come from another thread's calls, or from a publisher's socket and
// are fanned out inside the loop's pass.
void fan_out_with_one_stalled(bool through_publisher, bool ring = true) {
    clock_guard clock;
    module m(false);
    m.mod->ring_off = !ring;
    constexpr int k_players = 100, k_frames = 400, k_stall_from = 50, k_stall_to = 300;
    struct player {
        rtmp_conn *conn = nullptr;
        int peer = -1;
        std::string wire;
    };
    std::vector<player> ps(k_players);
    for (player &p : ps) {
        ASSERT_NE(p.conn = socket_conn(m, rtmp_state_play, &p.peer), nullptr);
        rtmp_conn_set_user(p.conn, &m.rec);
    }
    std::vector<uint8_t> buf(1 << 16);
    auto read = [&](player &p) {
        for (ssize_t r; (r = recv(p.peer, buf.data(), buf.size(), 0)) > 0;)
            p.wire.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(r));
    };
    // Frame k: video (8 kB, a key frame every 50th) or AAC, its number in bytes 5-8.
    auto frame = [](int k) {
        const bool audio = k % 2 == 1;
        std::vector<uint8_t> b(audio ? 300 : 8000, uint8_t(k));
        b[0] = audio ? 0xAF : k % 50 == 0 ? 0x17 : 0x27;
        b[1] = 1;
        be_put32(b.data() + 5, static_cast<uint32_t>(k));
        return b;
    };
    auto numbers = [](const std::string &wire) {
        std::vector<int> out;
        for (const auto &d : rtmp_test::decode_wire(wire))
            if (d.type == rtmp_msg_audio || d.type == rtmp_msg_video)
                out.push_back(static_cast<int>(std::stoul(d.body.substr(10, 8), nullptr, 16)));
        return out;
    };
    // The publisher's side: its socket.
    int pub_peer = -1;
    std::vector<rtmp_conn *> conns;
    if (through_publisher) {
        rtmp_conn *pub = socket_conn(m, rtmp_state_publish, &pub_peer);
        ASSERT_NE(pub, nullptr);
        pub->on_data = fan_out;
        for (player &p : ps) conns.push_back(p.conn);
        g_fan_players = &conns;
    }
    for (int k = 0; k < k_frames; ++k) {
        auto b = frame(k);
        if (through_publisher) {
            const std::string bytes = publisher_wire(k % 2, b, k * 20u);
            ASSERT_EQ(send(pub_peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        } else {
            for (player &p : ps) ASSERT_EQ(rtmp_send_media(p.conn, k % 2, b.data(), b.size(), k * 20u), 0);
        }
        g_clock_ms += 20;
        rtmp_wait(m.mod, 0);
        const bool stalled = k >= k_stall_from && k < k_stall_to;
        for (size_t i = stalled ? 1 : 0; i < ps.size(); ++i) read(ps[i]);
        if (k == k_stall_to - 1) {
            // The end of the stall: everyone else has every frame but those of the last interval
            // (the same bytes each).
            EXPECT_GE(numbers(ps[1].wire).size(), static_cast<size_t>(k - 1));
            for (size_t i = 2; i < ps.size(); ++i) ASSERT_EQ(ps[i].wire, ps[1].wire) << i;
        }
    }
    g_clock_ms += 1000;
    ASSERT_TRUE(pump({&m}, [&] {
        bool all = true;
        for (player &p : ps) {
            read(p);
            all = all && !p.conn->chunk.out_head;
        }
        return all;
    }));
    std::vector<int> every(k_frames);
    for (int k = 0; k < k_frames; ++k) every[k] = k;
    EXPECT_EQ(numbers(ps[1].wire), every);
    for (size_t i = 2; i < ps.size(); ++i) EXPECT_EQ(ps[i].wire, ps[1].wire) << i;
    // The stalled player: in order, frames dropped only while it did not read, and from a key
    // frame on after them.
    const auto n = numbers(ps[0].wire);
    ASSERT_FALSE(n.empty());
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
    EXPECT_LT(n.size(), every.size()) << "nothing dropped for the stalled player";
    EXPECT_EQ(n.back(), k_frames - 1);
    for (size_t j = 1; j < n.size(); ++j) {
        if (n[j] == n[j - 1] + 1 || (n[j] % 2 == 1)) continue;
        EXPECT_GE(n[j - 1], k_stall_from - 1);
        EXPECT_EQ(n[j] % 50, 0) << "frame " << n[j] << " follows " << n[j - 1];
    }
    EXPECT_GT(m.rec.count("ctrl overload_warn"), 0u);
    // The players' writes of a pass went to the kernel together, or each on its own, as asked.
    EXPECT_EQ(m.mod->ring != nullptr, through_publisher && ring);
    for (player &p : ps) close(p.peer);
    g_fan_players = nullptr;
    if (pub_peer >= 0) close(pub_peer);
}

// Whether this kernel lets a process make an io_uring (a sandbox may refuse it).
bool kernel_gives_rings() {
    io_uring ring;
    if (io_uring_queue_init(4, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

TEST(RtmpMod, FanOutToAHundredPlayersWithOneStalled) {
    fan_out_with_one_stalled(false);
}

TEST(RtmpMod, PublicationFannedOutToAHundredPlayersWithOneStalled) {
    if (!kernel_gives_rings())
        GTEST_SKIP() << "the kernel refuses io_uring here: the test below covers the plain writes";
    fan_out_with_one_stalled(true);
}

TEST(RtmpMod, PublicationFannedOutToAHundredPlayersWithOneStalledWithoutTheRing) {
    fan_out_with_one_stalled(true, false);
}

// What a publisher sends is fanned out inside the loop's pass (its callback writes to the
// players): each player's frames of the pass go out together at the pass's end, with no wait for
// a flush interval (the clock stands still here), and nothing is left queued.
// One player hung up before the publisher's write: its write fails in the batch, that player
// ends at the next pass, and the others get every frame all the same.
TEST(RtmpMod, FramesFannedOutInAPassLeaveAtItsEnd) {
    clock_guard clock;
    module m(false);
    int pub_peer = -1;
    rtmp_conn *pub = socket_conn(m, rtmp_state_publish, &pub_peer);
    ASSERT_NE(pub, nullptr);
    pub->on_data = fan_out;
    std::vector<rtmp_conn *> players(3);
    std::vector<int> peers(3);
    for (size_t i = 0; i < players.size(); ++i)
        ASSERT_NE(players[i] = socket_conn(m, rtmp_state_play, &peers[i]), nullptr);
    int gone_peer = -1;
    rtmp_conn *gone = socket_conn(m, rtmp_state_play, &gone_peer);
    ASSERT_NE(gone, nullptr);
    rtmp_conn_set_user(gone, &m.rec);
    close(gone_peer);
    std::vector<rtmp_conn *> to = players;
    to.insert(to.begin() + 1, gone);
    g_fan_players = &to;
    // A key frame, an AAC frame and an inter frame in one write of the publisher.
    const std::vector<std::vector<uint8_t>> bodies = {
        {0x17, 1, 0, 0, 0, 9, 9, 9}, {0xAF, 1, 5, 5}, {0x27, 1, 0, 0, 0, 7}};
    std::string wire;
    for (size_t k = 0; k < bodies.size(); ++k) wire += publisher_wire(k == 1, bodies[k], 40 * k);
    ASSERT_EQ(send(pub_peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    for (int i = 0; i < 100 && pub->chunk.total_received < wire.size(); ++i) rtmp_wait(m.mod, 10);
    ASSERT_EQ(pub->chunk.total_received, wire.size());
    std::vector<uint8_t> buf(1 << 16);
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(players[i]->chunk.out_head, nullptr);
        EXPECT_FALSE(players[i]->writing);
        std::string got;
        for (ssize_t r; (r = recv(peers[i], buf.data(), buf.size(), 0)) > 0;)
            got.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(r));
        const auto msgs = rtmp_test::decode_wire(got);
        ASSERT_EQ(msgs.size(), bodies.size());
        for (size_t k = 0; k < bodies.size(); ++k) EXPECT_EQ(msgs[k].ts, 40 * k);
    }
    g_fan_players = nullptr;
    EXPECT_TRUE(pump(
        {&m}, [&] { return m.rec.count("close") == 1; }, 50));
    close(pub_peer);
    for (int fd : peers) close(fd);
}

// A batch of writes larger than its ring goes out over several submissions, each queue whole;
// one the socket takes only in part keeps its rest and the writable interest for the loop, which
// sends it on; one whose peer hung up is left to the loop, which ends it.
TEST(RtmpMod, BatchOfWritesLargerThanItsRing) {
    if (!kernel_gives_rings()) GTEST_SKIP() << "the kernel refuses io_uring here";
    module m(false);
    constexpr int k_players = 10, k_big = 3, k_gone = 6;
    std::vector<rtmp_conn *> conns(k_players);
    std::vector<int> peers(k_players);
    for (int i = 0; i < k_players; ++i) {
        ASSERT_NE(conns[i] = socket_conn(m, rtmp_state_play, &peers[i]), nullptr);
        rtmp_conn_set_user(conns[i], &m.rec);
    }
    close(peers[k_gone]);
    peers[k_gone] = -1;
    std::vector<uint8_t> small(500, 1), big(4 << 20, 2);
    small[0] = big[0] = 0x27;
    small[1] = big[1] = 1;
    std::vector<std::string> want(k_players);
    for (int i = 0; i < k_players; ++i) {
        const auto &b = i == k_big ? big : small;
        ASSERT_EQ(rtmp__ctl_queue_media(conns[i], false, nullptr, 0, b.data(), b.size(), 40u * i, 0), 0);
        want[i] = rtmp_test::queued_wire(conns[i]->chunk);
    }
    io_uring ring;
    ASSERT_EQ(io_uring_queue_init(4, &ring, 0), 0);
    std::vector<rtmp_send_slot> slots;
    bool ring_held = false;
    {
        std::lock_guard<std::mutex> g(m.mod->lock);
        ring_held = rtmp__ctl_flush_batch(&ring, conns.data(), conns.size(), slots);
    }
    io_uring_queue_exit(&ring);
    EXPECT_TRUE(ring_held);
    std::vector<std::string> got(k_players);
    std::vector<uint8_t> buf(1 << 16);
    auto read = [&](int i) {
        for (ssize_t r; (r = recv(peers[i], buf.data(), buf.size(), 0)) > 0;)
            got[i].append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(r));
    };
    for (int i = 0; i < k_players; ++i) {
        SCOPED_TRACE(i);
        if (i == k_big || i == k_gone) {
            EXPECT_NE(conns[i]->chunk.out_head, nullptr);
            EXPECT_TRUE(conns[i]->writing);
            continue;
        }
        read(i);
        EXPECT_EQ(got[i], want[i]);
        EXPECT_EQ(conns[i]->chunk.out_head, nullptr);
        EXPECT_FALSE(conns[i]->writing);
    }
    ASSERT_TRUE(pump({&m}, [&] {
        read(k_big);
        return got[k_big].size() == want[k_big].size() && m.rec.count("close") == 1;
    }));
    EXPECT_EQ(got[k_big], want[k_big]);
    for (int fd : peers)
        if (fd >= 0) close(fd);
}

TEST(RtmpMod, SendMediaRefusals) {
    test_support::log_capture log;
    module m(false);
    // A client that plays does not send: the frame is dropped with a warning.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    rtmp_conn *c = rtmp_create_conn(m.mod, rtmp_conn_server, nullptr, sv[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rtmp_send_media(c, 0, key_frame, sizeof key_frame, 0), 0);
    EXPECT_EQ(c->chunk.queued, 0u);
    EXPECT_TRUE(log.any_contains("RTMP server hold on a moment for play"));
    EXPECT_EQ(rtmp_send_media(c, 0, nullptr, 4, 0), -1);
    EXPECT_EQ(rtmp_send_media(c, 0, key_frame, 0, 0), -1);
    EXPECT_EQ(rtmp_send_media(nullptr, 0, key_frame, 4, 0), -1);
    rtmp_destroy_conn(c);
    EXPECT_EQ(rtmp_send_media(c, 0, key_frame, sizeof key_frame, 0), -1);  // destroyed
    close(sv[1]);
}

TEST(RtmpMod, BandwidthDetection) {
    rtmp_params p{};
    sender s(p);
    rtmp_conn *c = s.conn;
    auto sample = [&](uint64_t start, uint64_t now, uint64_t sent, uint64_t backlog) {
        c->start_tick = start;
        c->chunk.sent = sent;
        c->chunk.queued = sent + backlog;
        std::lock_guard<std::mutex> g(s.m.mod->lock);  // as inside rtmp_wait
        rtmp__conn_detect_inet(c, now);
    };
    // 5,000 bytes in 1,250 ms: 4,000 bytes/s, 31 kbit/s. Nothing within the first 999 ms.
    sample(1000, 1999, 5000, 0);
    EXPECT_EQ(c->sample_counts, 0u);
    sample(1000, 2250, 5000, 0);
    EXPECT_EQ(c->samples[0], 31u);
    EXPECT_EQ(c->start_tick, 1000u);  // the first samples keep the interval
    sample(1000, 3250, 10000, 0);     // 34
    sample(1000, 4250, 15000, 0);     // 36
    EXPECT_EQ(s.reqs(), strs{});
    // The fourth: 5 s of backlog (above 3) and 100,000 bytes (above 65,536).
    c->overload = true;
    sample(1000, 5000, 80000, 100000);  // 20,000 bytes/s -> 156 kbit/s
    EXPECT_EQ(c->samples[3], 156u);
    EXPECT_EQ(c->cur_kbps, (31u + 34 + 36 + 156 + 0) / 5);                 // the unfilled slot counts 0
    EXPECT_EQ(s.reqs(), (strs{"ctrl mbw {kbps:100,video_in_second:5}"}));  // 51 raised to the floor
    EXPECT_EQ(c->start_tick, 5000u);
    EXPECT_EQ(c->chunk.sent, 0u);
    EXPECT_EQ(c->chunk.queued, 100000u);
    // The backlog drains: "overload_remove" once.
    sample(5000, 6000, 100000, 1000);
    EXPECT_EQ(s.reqs(), (strs{"ctrl overload_remove"}));
    sample(6000, 7000, 100000, 1000);
    EXPECT_EQ(s.reqs(), strs{});
    // A peer's request of 150 caps every later report.
    c->req_kbps = 150;
    c->min_kbps = 100;
    sample(7000, 8000, 500000, 4000000);
    auto r = s.reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("ctrl mbw {kbps:150,", 0), 0u) << r[0];
}

TEST(RtmpMod, SetSpeedDefaults) {
    rtmp_params p{};
    p.min_kbps = 64;
    p.max_kbps = 1024;
    p.init_kbps = 300;
    sender s(p);
    EXPECT_EQ(rtmp_conn_set_speed(s.conn, 500, 200, 900), 0);
    EXPECT_EQ(s.conn->cur_kbps, 500u);
    EXPECT_EQ(rtmp_conn_set_speed(s.conn, 0, 0, 0), 0);
    EXPECT_EQ(s.conn->min_kbps, 64u);
    EXPECT_EQ(s.conn->max_kbps, 1024u);
    EXPECT_EQ(s.conn->cur_kbps, 300u);
    sender d;
    EXPECT_EQ(rtmp_conn_set_speed(d.conn, 0, 0, 0), 0);
    EXPECT_EQ(d.conn->min_kbps, 100u);
    EXPECT_EQ(d.conn->max_kbps, 2048u);
    EXPECT_EQ(d.conn->cur_kbps, 300u);
    EXPECT_EQ(rtmp_conn_set_speed(nullptr, 0, 0, 0), -1);
}

// rtmp_wake ends a long wait of the event loop at once, from another thread, and a wake before
// the wait ends the next one; a destroyed module refuses it.
TEST(RtmpModConcurrency, WakeEndsTheWait) {
    module server(true);
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "woken before the wait" : "woken during the wait");
        std::atomic<bool> returned{false};
        if (before) {
            EXPECT_EQ(rtmp_wake(server.mod), 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::thread loop([&] {
            rtmp_wait(server.mod, 20000);
            returned = true;
        });
        if (!before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(returned.load());
            EXPECT_EQ(rtmp_wake(server.mod), 0);
        }
        loop.join();
        EXPECT_LT(test_support::ms_since(t0), 10000);
    }
    EXPECT_EQ(rtmp_wake(nullptr), -1);
}

// The event loop on its own thread, media, control and speed from another, and the owner
// destroying a connection while the loop runs.
TEST(RtmpModConcurrency, SendersBesideTheEventLoop) {
    module server(true), client(false);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            rtmp_wait(server.mod, 1);
            rtmp_wait(client.mod, 1);
        }
    });
    rtmp_conn *player = rtmp_create_conn(client.mod, rtmp_conn_client_play, server.url().c_str(), 0);
    ASSERT_NE(player, nullptr);
    rtmp_conn_set_user(player, &client.rec);
    ASSERT_TRUE(test_support::eventually([&] { return server.rec.count("open play") == 1; }));
    rtmp_conn *sp;
    {
        std::lock_guard<std::mutex> g(server.rec.m);
        sp = server.rec.opened[0];
    }
    std::thread ctl([&] {
        for (int i = 0; i < 50; ++i) {
            rtmp_req req{len_str_of("ctrl"), len_str_of("idr"), nullptr};
            rtmp_send_ctrl(sp, &req);
            rtmp_conn_set_speed(sp, 300 + i, 0, 0);
        }
    });
    ASSERT_EQ(rtmp_send_media(sp, 0, avc_header, sizeof avc_header, 0), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(rtmp_send_media(sp, 0, i % 25 ? inter_frame : key_frame, sizeof key_frame, 40 * i), 0);
    ctl.join();
    EXPECT_TRUE(test_support::eventually([&] { return client.rec.media_count() == 201; }));
    EXPECT_TRUE(test_support::eventually([&] { return client.rec.count("ctrl idr") == 50; }));
    EXPECT_EQ(rtmp_destroy_conn(player), 0);
    EXPECT_TRUE(test_support::eventually([&] { return server.rec.count("close") == 1; }));
    stop = true;
    loop.join();
}
