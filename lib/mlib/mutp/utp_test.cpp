#include "mutp/utp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "mcore/mtime.h"
#include "mcore/test_support.h"
#include "mutp/utp_test_support.h"

namespace {

using namespace utp_test;

constexpr uint32_t kPublicA = 0xC6120002;  // 198.18.0.2: outside this host, confined away
constexpr uint32_t kPublicB = 0xC6120003;

size_t open_fds() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// A plain UDP socket on loopback, for talking to an instance from outside.
struct raw_socket {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    raw_socket() {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me);
        socklen_t l = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &l);
        port = ntohs(me.sin_port);
    }
    ~raw_socket() { close(fd); }
    void send(uint16_t to_port, const std::vector<uint8_t> &d) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(to_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(d.size()));
    }
    // What has arrived (an instance's pass sends before it returns, so nothing is on its way).
    std::vector<std::vector<uint8_t>> received() const {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[2048];
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, buf + r);
        return out;
    }
};

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// ---- Datagram codecs -----------------------------------------------------------------------------

TEST(UtpFrame, ReleaseBytesAndChecksumOfOddLengths) {
    const std::vector<uint8_t> release = short_frame(mtunnel_msg_release);
    EXPECT_EQ(test_support::to_hex(release.data(), release.size()), "2200000000402240");
    // Words are little-endian; a last odd byte enters the low 8 bits; bytes 6-7 count as 0.
    struct {
        std::vector<uint8_t> bytes;
        uint16_t sum;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFF}, 0x0007},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFF, 0xAB}, 0x00AC},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFF, 0xAB, 0xCD}, 0xCDAC},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFF, 0xAB, 0xCD, 0x10}, 0xCDBC},
    };
    for (auto &c : cases)
        EXPECT_EQ(mtunnel_frame__checksum(c.bytes.data(), c.bytes.size()), c.sum) << c.bytes.size();
}

TEST(UtpFrame, ScrambleInvertsForEveryLength) {
    std::mt19937_64 rng(53);
    size_t changed = 0;
    for (size_t len = 8; len <= mtunnel_frame_max; ++len) {
        std::vector<uint8_t> plain = random_bytes(rng, len);
        plain[0] = uint8_t(0x20 | (rng() & 0x0F));
        std::vector<uint8_t> f = plain;
        ASSERT_EQ(utp_frame_base_confusion_encode(f.data(), int64_t(len)), 0) << len;
        EXPECT_EQ(f[0] >> 4, 3) << len;
        EXPECT_EQ(f[0] & 0x0F, plain[0] & 0x0F) << len;
        EXPECT_EQ(f[1], plain[1]) << len;
        changed += std::memcmp(f.data() + 2, plain.data() + 2, len - 2) != 0;
        ASSERT_EQ(utp_frame__base_confusion_decode(f.data(), int64_t(len)), 0) << len;
        ASSERT_EQ(f, plain) << len;
    }
    EXPECT_EQ(changed, mtunnel_frame_max - 7);
    // A sealed scrambled header opens to the plain one, checksum and all.
    std::vector<uint8_t> h = short_frame(mtunnel_msg_keepalive, 0x1234, true);
    EXPECT_EQ(h[0], 0x33);
    mtunnel_open_info oi;
    ASSERT_EQ(mtunnel_frame__open(utp_proto(), h.data(), h.size(), &oi), mtunnel_open_ok);
    EXPECT_TRUE(oi.scrambled);
    EXPECT_EQ(h, short_frame(mtunnel_msg_keepalive, 0x1234));

    test_support::log_capture log;
    uint8_t seven[7] = {0x23};
    EXPECT_EQ(utp_frame_base_confusion_encode(seven, 7), -1);
    EXPECT_EQ(utp_frame__base_confusion_decode(seven, 7), -1);
    EXPECT_EQ(utp_frame_base_confusion_encode(nullptr, 8), -1);
    EXPECT_EQ(log.count("invalid param."), 3u);
}

TEST(UtpFrame, ConnectMessageLengthsAndRoundTrip) {
    for (const std::string to : {"", "bob12"}) {
        connect_spec c;
        c.from = "abc";
        c.to = to;
        c.stamp = 0x0ABCDEF1;
        c.connected = 1;
        c.relay = 2;
        c.request_new_port = 1;
        c.lan = mtunnel_addr_make(0xC0A80102, 4000);
        c.pub = mtunnel_addr_make(kPublicA, 5000);
        std::vector<uint8_t> f = connect_frame(c);
        EXPECT_EQ(f.size(), 60u + 4u + (to.empty() ? 0u : to.size() + 1)) << to;
        mtunnel_connect_info ci;
        const char *why = "";
        ASSERT_EQ(utp_frame__parse_connect(f.data(), f.size(), &ci, &why), 0) << why;
        EXPECT_EQ(std::string(ci.from, ci.from_len), "abc");
        EXPECT_EQ(ci.to_len ? std::string(ci.to, ci.to_len) : std::string(), to);
        EXPECT_EQ(ci.forward_count, 2);
        EXPECT_EQ(ci.request_new_port, 1);
        EXPECT_EQ(ci.first_frag, 1);
        EXPECT_EQ(ci.private_addr, c.lan);
        EXPECT_EQ(ci.public_addr, c.pub);
        EXPECT_EQ(ci.connected, 1u);
        EXPECT_EQ(ci.stamp, 0x0ABCDEF1u);
    }
    // The relay writes the public address only while the count is 0.
    connect_spec c;
    c.from = "abc";
    c.to = "bob";
    std::vector<uint8_t> f = connect_frame(c);
    const mtunnel_addr seen = mtunnel_addr_make(kPublicA, 7000), later = mtunnel_addr_make(kPublicB, 8000);
    EXPECT_EQ(utp_frame__relay_connect(f.data(), f.size(), &seen), 1);
    EXPECT_EQ(utp_frame__relay_connect(f.data(), f.size(), &later), 2);
    mtunnel_connect_info ci;
    ASSERT_EQ(utp_frame__parse_connect(f.data(), f.size(), &ci, nullptr), 0);
    EXPECT_EQ(ci.public_addr, seen);
    EXPECT_EQ(ci.forward_count, 2);
}

TEST(UtpFrame, MalformedConnectMessages) {
    connect_spec c;
    c.from = "abcd";
    c.to = "efg";
    const std::vector<uint8_t> good = connect_frame(c);  // 60 + 5 + 4 = 69 bytes
    ASSERT_EQ(good.size(), 69u);
    struct {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        const char *why;
    } cases[] = {
        {"59 bytes", [](std::vector<uint8_t> &f) { f.resize(59); }, "shorter than its fixed part"},
        {"no sender", [](std::vector<uint8_t> &f) { le_put32(f.data() + 12, 0); }, "from_p2pid is null"},
        {"from 257", [](std::vector<uint8_t> &f) { le_put32(f.data() + 12, 257); }, "p2pid length above 256"},
        {"to 257", [](std::vector<uint8_t> &f) { le_put32(f.data() + 16, 257); }, "p2pid length above 256"},
        {"from past the end", [](std::vector<uint8_t> &f) { le_put32(f.data() + 12, 10); },
         "p2pid past the end"},
        {"to past the end", [](std::vector<uint8_t> &f) { le_put32(f.data() + 16, 5); },
         "p2pid past the end"},
        {"huge lengths", [](std::vector<uint8_t> &f) { le_put32(f.data() + 12, 0xFFFFFFFF); },
         "p2pid length above 256"},
        {"first fragment", [](std::vector<uint8_t> &f) { le_put16(f.data() + 10, 0x4000); },
         "first fragment number out of range"},
    };
    for (auto &k : cases) {
        std::vector<uint8_t> f = good;
        k.change(f);
        mtunnel_connect_info ci;
        const char *why = "";
        EXPECT_EQ(utp_frame__parse_connect(f.data(), f.size(), &ci, &why), -1) << k.what;
        EXPECT_STREQ(why, k.why) << k.what;
    }
    // The terminator is never read: an id that ends the datagram is whole.
    std::vector<uint8_t> f = good;
    f.resize(68);
    mtunnel_connect_info ci;
    EXPECT_EQ(utp_frame__parse_connect(f.data(), f.size(), &ci, nullptr), 0);
}

TEST(UtpFrame, MessageNumbersFrom0x3FFE) {
    const mtunnel_proto *P = utp_proto();
    struct {
        uint16_t latest, seq;
        int order;
        uint32_t distance;
    } cases[] = {
        {0x3FFE, 0x3FFF, mtunnel_order_accept, 1},
        {0x3FFE, 0x0002, mtunnel_order_gap, 4},     // 3 holes across the wrap
        {0x3FFE, 0x0FFD, mtunnel_order_gap, 4095},  // 4094 holes
        {0x3FFE, 0x0FFE, mtunnel_order_drop, 0},    // 4096 ahead
        {0x3FFE, 0x3FFE, mtunnel_order_drop, 0},    // a repeat
        {0x3FFE, 0x3FFD, mtunnel_order_drop, 0},    // one behind
        {0x3FFE, 0x4000, mtunnel_order_unnumbered, 0},
        {0x3FFE, 0x4001, mtunnel_order_invalid, 0},
        {0x3FFE, 0xFFFF, mtunnel_order_invalid, 0},
        {0x4000, 0x1234, mtunnel_order_accept, 1},  // the first one
    };
    for (auto &c : cases) {
        uint16_t out = 0;
        uint32_t d = 99;
        EXPECT_EQ(mtunnel_frame__order(P, c.latest, c.seq, &out, &d), c.order) << std::hex << c.seq;
        EXPECT_EQ(d, c.distance) << std::hex << c.seq;
        const bool moves = c.order == mtunnel_order_accept || c.order == mtunnel_order_gap;
        EXPECT_EQ(out, moves ? c.seq : c.latest) << std::hex << c.seq;
    }
}

// ---- Instance ----------------------------------------------------------------------------------

TEST(UtpInstance, CreateRefusalsAndHandlesAfterDestroy) {
    test_support::log_capture log;
    EXPECT_EQ(utp_create(nullptr), nullptr);
    utp_param p{};
    EXPECT_EQ(utp_create(&p), nullptr);
    EXPECT_EQ(log.count("invalid param"), 2u);
    p.p2pid = len_str_of("u");
    p.proxy_local = 1;
    p.port_counts = 1;
    EXPECT_EQ(utp_create(&p), nullptr);
    EXPECT_EQ(log.count("cb->proxy_port is NULL"), 1u);

    p = utp_param{};
    p.p2pid = len_str_of("plain");
    utp_cb *inst = utp_create(&p);
    ASSERT_NE(inst, nullptr);
    locked([&] {
        EXPECT_EQ(std::memcmp(inst->tag, "p2pa    ", 8), 0);
        EXPECT_EQ(inst->wait_time, 10u);
        EXPECT_TRUE(inst->sockets.empty());
        return 0;
    });
    EXPECT_EQ(utp_wait(inst), 0);
    EXPECT_EQ(utp_destroy(inst), 0);
    EXPECT_FALSE(locked([&] { return mtunnel__alive(utp_proto(), inst); }));
    EXPECT_NE(utp_wait(inst), 0);
    EXPECT_EQ(utp_destroy(inst), -1);
    EXPECT_EQ(log.count("fail when utp_cb_check_valid"), 1u);
}

TEST(UtpInstance, FixedPortInUseCreatesNothing) {
    raw_socket holder;
    raw_socket other;
    const uint16_t free_port = other.port;
    close(other.fd);  // free again
    other.fd = -1;
    int64_t ports[2] = {free_port, holder.port};
    utp_param p{};
    p.p2pid = len_str_of("proxy");
    p.proxy_local = 1;
    p.proxy_ip = htonl(INADDR_LOOPBACK);
    p.proxy_port = ports;
    p.port_counts = 2;
    const size_t fds = open_fds();
    test_support::log_capture log;
    EXPECT_EQ(utp_create(&p), nullptr);
    EXPECT_EQ(log.count("failed when utp_socket__create."), 1u);
    EXPECT_EQ(open_fds(), fds);  // the first port's socket is closed again
    ports[1] = 0;
    utp_cb *inst = utp_create(&p);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(locked([&] { return inst->sockets.size(); }), 2u);
    EXPECT_EQ(utp_destroy(inst), 0);
    EXPECT_EQ(open_fds(), fds);
}

TEST(UtpInstance, DestroyDuringTheWaitIsCompletedByThatPass) {
    int64_t port = 0;
    utp_param p{};
    p.p2pid = len_str_of("waiter");
    p.proxy_local = 1;
    p.proxy_ip = htonl(INADDR_LOOPBACK);
    p.proxy_port = &port;
    p.port_counts = 1;
    p.wait_time = 10000;  // the pass waits until a datagram comes
    utp_cb *inst = utp_create(&p);
    ASSERT_NE(inst, nullptr);
    const uint16_t listen = fixed_port(inst);
    std::atomic<int> passes{0};
    std::thread stepper([&] {
        for (int i = 0; i < 1000 && utp_wait(inst) == 0; ++i) passes.fetch_add(1);
    });
    ASSERT_TRUE(test_support::eventually([&] { return locked([&] { return inst->in_step != 0; }); }, 5000));
    EXPECT_EQ(utp_destroy(inst), 0);
    // The waiting pass owns the instance: it is still there until that pass wakes.
    EXPECT_TRUE(locked([&] { return mtunnel__alive(utp_proto(), inst); }));
    raw_socket waker;
    waker.send(listen, short_frame(mtunnel_msg_keepalive));
    stepper.join();
    EXPECT_FALSE(locked([&] { return mtunnel__alive(utp_proto(), inst); }));
    EXPECT_EQ(passes.load(), 1);
}

// ---- Receive path ------------------------------------------------------------------------------

TEST(UtpRecv, BadDatagramsBetweenValidOnesInOnePass) {
    vnet v;
    node &b = v.make("listener", true);
    const uint16_t listen = fixed_port(b.inst);
    raw_socket stray, peer;

    std::vector<uint8_t> version1 = short_frame(mtunnel_msg_keepalive);
    version1[0] = 0x13;
    std::vector<uint8_t> version4 = short_frame(mtunnel_msg_keepalive);
    version4[0] = 0x43;
    std::vector<uint8_t> bad_sum = short_frame(mtunnel_msg_keepalive, utp_seq_none, true);
    bad_sum[5] ^= 0x10;
    std::vector<uint8_t> too_long(1401, 0);
    too_long[0] = 0x23;
    auto overrun = [](uint32_t from_len, uint32_t to_len) {
        connect_spec c;
        c.from = "overrun";
        c.to = "listener";
        std::vector<uint8_t> f = connect_frame(c);
        le_put32(f.data() + 12, from_len);
        le_put32(f.data() + 16, to_len);
        mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_connect, utp_seq_none, false);
        return f;
    };
    auto connect_of = [](const std::string &id, bool scramble) {
        connect_spec c;
        c.from = id;
        c.scramble = scramble;
        return connect_frame(c);
    };

    test_support::log_capture log;
    stray.send(listen, short_frame(mtunnel_msg_keepalive));  // answered: a plain release
    peer.send(listen, connect_of("p1", false));
    for (const std::vector<uint8_t> &bad :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0x23}, std::vector<uint8_t>(7, 0x23), version1,
          version4, bad_sum, too_long, overrun(100, 0), overrun(7, 250), overrun(0xFFFFFFF0, 0x20)})
        stray.send(listen, bad);
    peer.send(listen, connect_of("p2", true));
    stray.send(listen, short_frame(mtunnel_msg_release));                        // no answer
    stray.send(listen, short_frame(mtunnel_msg_keepalive, utp_seq_none, true));  // a scrambled release
    peer.send(listen, connect_of("p3", false));
    EXPECT_EQ(utp_wait(b.inst), 0);

    // Every valid datagram was handled in that one pass.
    EXPECT_EQ(tunnel_count(b.inst), 3u);
    for (const char *id : {"p1", "p2", "p3"}) {
        tunnel_cb *t = tunnel_of(b.inst, id);
        ASSERT_NE(t, nullptr) << id;
        EXPECT_EQ(locked([&] { return t->connect_state; }), mtunnel_state_connected) << id;
        EXPECT_EQ(locked([&] { return t->scramble; }), std::string(id) == "p2" ? 1u : 0u) << id;
    }
    const auto answers = stray.received();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(test_support::to_hex(answers[0].data(), answers[0].size()), "2200000000402240");
    ASSERT_EQ(answers[1].size(), 8u);
    EXPECT_EQ(answers[1][0], 0x32);
    std::vector<uint8_t> opened = answers[1];
    ASSERT_EQ(utp_frame__base_confusion_decode(opened.data(), 8), 0);
    EXPECT_EQ(opened, answers[0]);
    EXPECT_EQ(peer.received().size(), 3u);  // three connect-backs

    EXPECT_EQ(log.count("fail when recvfrom"), 2u);  // empty and truncated
    EXPECT_EQ(log.count("invalid len"), 2u);
    EXPECT_EQ(log.count("unknown version:1, ingore"), 1u);
    EXPECT_EQ(log.count("unknown version:4, ingore"), 1u);
    EXPECT_EQ(log.count("check fail, ingore"), 1u);
    EXPECT_EQ(log.count("p2pid past the end"), 2u);
    EXPECT_EQ(log.count("p2pid length above 256"), 1u);
}

// A connected pair on the virtual clock: alice opened a tunnel by address to bob (listening).
struct pair_net {
    vnet v;
    node &b;
    node &a;
    uint16_t pb;
    tunnel_cb *ta;
    tunnel_cb *tb = nullptr;
    uint16_t pa = 0;
    explicit pair_net(uint64_t start = 1000000)
        : v(1, start),
          b(v.make("bob", true)),
          a(v.make("alice")),
          pb(fixed_port(b.inst)),
          ta(open_tunnel(a.inst, "", pb)) {
        EXPECT_NE(ta, nullptr);
        EXPECT_TRUE(v.run_until(
            [&] {
                return a.notes(utp_notice_connected).size() == 1 && b.notes(utp_notice_connected).size() == 1;
            },
            1000));
        tb = tunnel_of(b.inst, "alice");
        pa = socket_port(ta);
    }
};

TEST(UtpRecv, MessageNumbersOfAConnectedTunnel) {
    pair_net n;
    ASSERT_NE(n.tb, nullptr);
    const mtunnel_addr from = loop_addr(n.pa);
    auto keepalive = [&](uint16_t seq) {
        return feed(n.b.inst, from, short_frame(mtunnel_msg_keepalive, seq, false));
    };
    test_support::log_capture log;
    locked([&] { return n.tb->recv_latest = 0x3FFE; });
    const uint64_t pending0 = locked([&] { return n.tb->pending_arrivals; });
    n.v.net.clear_frames();
    EXPECT_EQ(keepalive(0x0002), 0);
    locked([&] {
        EXPECT_EQ(n.tb->recv_latest, 0x0002);
        EXPECT_EQ(n.tb->holes, 3u);
        // The hole is acknowledged at once, with the ticks of the datagram and the three it skipped
        // (none for those), each reported once.
        EXPECT_EQ(n.tb->pending_arrivals, 0u);
        EXPECT_EQ(n.tb->arrival_us[0x0002 % 64], 0u);
        return 0;
    });
    const auto acks = n.v.net.frames(mtunnel_dir_send, n.pb, mtunnel_msg_ack);
    ASSERT_EQ(acks.size(), 1u);
    utp_ack_view av;
    ASSERT_EQ(utp_frame__parse_ack(acks[0].plain.data() + 8, acks[0].plain.size() - 8, &av, nullptr), 0);
    EXPECT_EQ(le_get16(acks[0].plain.data() + 2), 0x0002);
    ASSERT_EQ(av.tick_counts, std::min<uint64_t>(pending0 + 4, 64));
    for (uint64_t j = 0; j + 1 < av.tick_counts; ++j) EXPECT_EQ(le_get32(av.ticks + 4 * j), 0u) << j;
    EXPECT_NE(le_get32(av.ticks + 4 * (av.tick_counts - 1)), 0u);
    for (uint16_t seq : {uint16_t(0x0002), uint16_t(0x0001), uint16_t(0x1002)}) EXPECT_EQ(keepalive(seq), 0);
    EXPECT_EQ(locked([&] { return n.tb->not_in_order; }), 3u);
    EXPECT_EQ(keepalive(0x4001), 0);
    EXPECT_EQ(keepalive(0xFFFF), 0);
    EXPECT_EQ(log.count("invalid msg_seq"), 2u);
    EXPECT_EQ(keepalive(0x1001), 0);  // 4095 ahead of 0x0002
    locked([&] {
        EXPECT_EQ(n.tb->recv_latest, 0x1001);
        EXPECT_EQ(n.tb->holes, 3u + 4094u);
        EXPECT_EQ(n.tb->connect_state, mtunnel_state_connected);
        return 0;
    });
    // A malformed data datagram (no payload) is dropped before it moves the order.
    std::vector<uint8_t> data(40, 0);
    mtunnel_frame__seal(utp_proto(), data.data(), data.size(), mtunnel_msg_data, 0x1002, false);
    EXPECT_EQ(feed(n.b.inst, from, data), 0);
    EXPECT_EQ(log.count("frag_len out of the datagram"), 1u);
    EXPECT_EQ(locked([&] { return n.tb->recv_latest; }), 0x1001);
}

// ---- Establishment -------------------------------------------------------------------------------

TEST(UtpTunnel, ConnectByAddressStatesNumbersAndScrambling) {
    for (uint64_t scramble : {0u, 1u}) {
        SCOPED_TRACE("scramble " + std::to_string(scramble));
        vnet v;
        node &b = v.make("bob", true);
        node &a = v.make("alice");
        const uint16_t pb = fixed_port(b.inst);
        const std::string host = "127.0.0.1";
        tunnel_cb *ta = locked([&] {
            utp_tunnel_param p{};
            p.inst = a.inst;
            p.remote_addr = len_str_slice(host.data(), host.size());
            p.remote_port = pb;
            p.scramble = scramble;
            tunnel_cb *t = utp_tunnel__create(&p);
            EXPECT_EQ(t->connect_state, mtunnel_state_none);
            EXPECT_EQ(utp_tunnel__connect(t), 0);
            EXPECT_EQ(t->connect_state, mtunnel_state_direct);
            return t;
        });
        ASSERT_NE(ta, nullptr);
        v.run(500);
        ASSERT_EQ(a.notes(utp_notice_connected).size(), 1u);
        ASSERT_EQ(b.notes(utp_notice_connected).size(), 1u);
        tunnel_cb *tb = tunnel_of(b.inst, "alice");
        ASSERT_NE(tb, nullptr);
        const uint16_t pa = socket_port(ta);
        locked([&] {
            EXPECT_EQ(ta->connect_state, mtunnel_state_connected);
            EXPECT_EQ(ta->remote_p2pid, "bob");  // learned from the connect-back
            EXPECT_EQ(tb->scramble, scramble);   // the form the first connect came in
            EXPECT_EQ(ta->peer_stamp, tb->own_stamp);
            EXPECT_LE(ta->own_stamp, utp_tick_mask);
            return 0;
        });
        auto sent_a = connects(v.net, mtunnel_dir_send, pa);
        auto sent_b = connects(v.net, mtunnel_dir_send, pb);
        ASSERT_EQ(sent_a.size(), 1u);  // the connect-back is not answered
        ASSERT_EQ(sent_b.size(), 1u);
        EXPECT_EQ(sent_a[0].rec.seq, utp_seq_none);
        EXPECT_EQ(sent_a[0].ci.connected, 0u);
        EXPECT_EQ(sent_b[0].rec.seq, 9001);  // bob's first datagram once connected
        EXPECT_EQ(sent_b[0].ci.connected, 1u);
        for (auto *s : {&sent_a, &sent_b}) EXPECT_EQ((*s)[0].rec.scrambled, scramble == 1);
        // Alice's first numbered datagram is her first keep-alive.
        v.net.clear_frames();
        v.run(10000);
        auto kept = v.net.frames(mtunnel_dir_send, pa, mtunnel_msg_keepalive);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].seq, 9001);
        EXPECT_EQ(kept[0].scrambled, scramble == 1);
    }
}

TEST(UtpTunnel, TunnelToOwnIdIsLoopback) {
    vnet v;
    node &a = v.make("alice");
    tunnel_cb *t = open_tunnel(a.inst, "alice", 0, 9);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(a.notes(utp_notice_connected).size(), 1u);  // at once, from the connect call
    auto bw = a.notes(utp_notice_bandwidth);
    ASSERT_EQ(bw.size(), 1u);
    EXPECT_EQ(bw[0].note.kbps, 1048576u);
    EXPECT_EQ(bw[0].note.unlimited, 1u);
    locked([&] {
        EXPECT_EQ(t->loopback, 1u);
        EXPECT_EQ(a.inst->timers->first, nullptr);
        EXPECT_TRUE(a.inst->sockets.empty());
        return 0;
    });
    EXPECT_NE(status_of(t).find("bw_valid = 1048576kbps\nbw_notify = 1048576kbps"), std::string::npos);
    v.run(40000);
    EXPECT_TRUE(v.net.frames().empty());
    locked([&] { return utp_tunnel__inactive(t, 0); });
    EXPECT_TRUE(v.net.frames().empty());
    EXPECT_EQ(a.notes(utp_notice_inactive).size(), 1u);
}

TEST(UtpTunnel, ConnectsFromPeersKnownAndUnknown) {
    vnet v;
    v.net.confine(own_sockets(v));
    node &b = v.make("bob", true);
    const mtunnel_addr x = loop_addr(40001), y = loop_addr(40002);
    test_support::log_capture log;

    // From the own p2pid: refused, nothing made.
    connect_spec self;
    self.from = "bob";
    EXPECT_EQ(feed(b.inst, x, connect_frame(self)), -1);
    EXPECT_EQ(log.count("receive connect from self, not support"), 1u);
    EXPECT_EQ(tunnel_count(b.inst), 0u);

    // Addressed to another peer at a peer that is no proxy: ignored.
    connect_spec other;
    other.from = "carol";
    other.to = "zed";
    const uint64_t nbob = locked([&] { return b.inst->proxy_local = 0; });
    EXPECT_EQ(nbob, 0u);
    EXPECT_EQ(feed(b.inst, x, connect_frame(other)), 0);
    EXPECT_EQ(log.count("to_p2pid is not me and me does not enable proxy, ingore"), 1u);
    EXPECT_EQ(tunnel_count(b.inst), 0u);

    // Carol at x; then a new attempt stamp replaces her tunnel.
    connect_spec carol;
    carol.from = "carol";
    carol.stamp = 5;
    EXPECT_EQ(feed(b.inst, x, connect_frame(carol)), 0);
    tunnel_cb *first = tunnel_of(b.inst, "carol");
    ASSERT_NE(first, nullptr);
    carol.stamp = 6;
    EXPECT_EQ(feed(b.inst, x, connect_frame(carol)), 0);
    tunnel_cb *second = tunnel_of(b.inst, "carol");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    auto ended = b.notes(utp_notice_inactive);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].tunnel, first);
    EXPECT_EQ(ended[0].note.reason, 0u);
    EXPECT_EQ(b.notes(utp_notice_connected).size(), 2u);

    // Dave now sends from carol's address: he is not carol; his own tunnel takes the address.
    connect_spec dave;
    dave.from = "dave";
    EXPECT_EQ(feed(b.inst, x, connect_frame(dave)), 0);
    tunnel_cb *td = tunnel_of(b.inst, "dave");
    ASSERT_NE(td, nullptr);
    EXPECT_NE(td, second);
    EXPECT_EQ(log.count("repeat addr"), 1u);
    locked([&] {
        EXPECT_EQ(b.inst->addrs.at(mtunnel__addr_key(x))->tunnel, td);
        EXPECT_EQ(second->remote_p2pid, "carol");
        EXPECT_TRUE(mtunnel__tag_is(second->tag, mtunnel_tag_tunnel));
        return 0;
    });
    // A known tunnel at its own address: to_len 0 is taken by anyone.
    connect_spec erin;
    erin.from = "erin";
    EXPECT_EQ(feed(b.inst, y, connect_frame(erin)), 0);
    EXPECT_NE(tunnel_of(b.inst, "erin"), nullptr);
}

TEST(UtpTunnel, AtMost1024Tunnels) {
    vnet v;
    v.net.confine(own_sockets(v));
    node &b = v.make("bob", true);
    test_support::log_capture log;
    for (int i = 0; i < 1025; ++i) {
        connect_spec c;
        c.from = "peer" + std::to_string(i);
        feed(b.inst, loop_addr(uint16_t(20000 + i)), connect_frame(c));
    }
    EXPECT_EQ(tunnel_count(b.inst), 1024u);
    EXPECT_EQ(log.count("too many tunnels(1024)"), 1u);
}

// ---- Keep-alive and release ------------------------------------------------------------------

TEST(UtpKeepalive, IdleKeepalivesAndTheSilentEndAcrossTheTickWrap) {
    for (uint64_t start : {uint64_t(1000000), (uint64_t(1) << 28) - 5000}) {
        SCOPED_TRACE("clock from " + std::to_string(start));
        pair_net n(start);
        ASSERT_NE(n.tb, nullptr);
        const uint64_t connected = n.a.notes(utp_notice_connected)[0].at;
        // Bob falls silent towards alice.
        const uint16_t pa = n.pa;
        n.v.net.set_rule([pa](mtunnel_datagram &d) {
            return mtunnel_addr_port(d.peer) == pa ? int64_t(mtunnel_filter_drop) : int64_t(-1);
        });
        n.v.net.clear_frames();
        ASSERT_TRUE(n.v.run_until(
            [&] { return n.v.net.frames(mtunnel_dir_send, pa, mtunnel_msg_keepalive).size() == 3; }, 35000));
        EXPECT_EQ(locked([&] { return n.ta->keepalives; }), 3u);
        ASSERT_TRUE(n.v.run_until([&] { return !n.a.notes(utp_notice_inactive).empty(); }, 5000));
        const uint64_t ended = n.a.notes(utp_notice_inactive)[0].at;
        EXPECT_EQ(ended - connected, 32000u);
        std::vector<uint64_t> at;
        for (auto &f : n.v.net.frames(mtunnel_dir_send, pa, mtunnel_msg_keepalive))
            at.push_back(f.now - connected);
        EXPECT_EQ(at, (std::vector<uint64_t>{10000, 20000, 30000}));
        auto released = n.v.net.frames(mtunnel_dir_send, pa, mtunnel_msg_release);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].now, ended);
        // Bob heard alice all along; her release ends his side too.
        ASSERT_TRUE(n.v.run_until([&] { return !n.b.notes(utp_notice_inactive).empty(); }, 100));
        EXPECT_EQ(n.b.notes(utp_notice_inactive)[0].note.reason, 0u);
    }
}

namespace {
// An instance on its own thread with one fixed socket on loopback, its own proxy (`port` gets its
// port), that peers reach by address.
utp_cb *own_thread_listener(const char *p2pid, utp_seams &seams, int64_t *port) {
    utp_param p{};
    p.p2pid = len_str_of(p2pid);
    p.proxy_local = 1;
    p.proxy_ip = htonl(INADDR_LOOPBACK);
    p.proxy_port = port;
    p.port_counts = 1;
    p.own_thread = 1;
    p.seams = &seams;
    return utp_create(&p);
}
// The wall clock, set by `g_wall_step_ms`, and a steady clock that runs in real time.
std::atomic<int64_t> g_wall_step_ms{0};
void stepped_wall(int64_t *sec, int64_t *usec) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + g_wall_step_ms.load() * 1000;
    *sec = us / 1000000;
    *usec = us % 1000000;
}
uint64_t real_steady() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return 1'000'000'000 + uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
struct stepped_clocks {
    stepped_clocks() {
        g_wall_step_ms = 0;
        mtime_source_set(stepped_wall);
        mtime_steady_source_set(real_steady);
    }
    ~stepped_clocks() {
        mtime_steady_source_set(nullptr);
        mtime_source_set(nullptr);
    }
};
}  // namespace

// Instances on the default clock keep their tunnel when the wall clock is set an hour either way
// by its time service: its silence is measured on the steady clock.
TEST(UtpKeepalive, TunnelOutlivesAWallClockSetAnHourEitherWay) {
    for (const int64_t step_ms : {int64_t{3'600'000}, int64_t{-3'600'000}}) {
        SCOPED_TRACE(step_ms);
        stepped_clocks clocks;
        int64_t port = 0;
        utp_seams seams{};
        seams.local_ip = 0x7F000001;
        utp_cb *b = own_thread_listener("bob", seams, &port);
        ASSERT_NE(b, nullptr);
        utp_param ap{};
        ap.p2pid = len_str_of("alice");
        ap.own_thread = 1;
        ap.seams = &seams;
        utp_cb *a = utp_create(&ap);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(open_tunnel(a, "", fixed_port(b)), nullptr);
        auto connected = [&] {
            return locked([&] {
                tunnel_cb *t = nullptr;
                if (auto it = b->tunnels.find("alice"); it != b->tunnels.end()) t = utp__tunnel(it->second);
                return t && t->connect_state == mtunnel_state_connected;
            });
        };
        ASSERT_TRUE(test_support::eventually(connected, 10000));
        g_wall_step_ms = step_ms;
        // Dozens of passes of both instances on the stepped clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(connected());
        EXPECT_EQ(tunnel_count(a), 1u);
        EXPECT_EQ(utp_destroy(a), 0);
        EXPECT_EQ(utp_destroy(b), 0);
    }
}

// ---- Through a proxy ---------------------------------------------------------------------------

TEST(UtpProxy, RelayFillsThePublicAddressOnce) {
    vnet v;
    node &p = v.make("proxy", true);
    node &b = v.make("bob");
    node &a = v.make("alice");
    const uint16_t pp = fixed_port(p.inst);
    ASSERT_NE(open_tunnel(b.inst, "", pp), nullptr);  // bob registers at the proxy
    ASSERT_TRUE(v.run_until([&] { return b.notes(utp_notice_connected).size() == 1; }, 1000));
    tunnel_cb *ta = open_tunnel(a.inst, "bob", 0, pp);
    ASSERT_NE(ta, nullptr);
    ASSERT_TRUE(v.run_until([&] { return a.notes(utp_notice_connected).size() == 1; }, 3000));
    std::vector<seen_connect> relayed;
    for (auto &c : connects(v.net, mtunnel_dir_send, pp))
        if (c.ci.forward_count) relayed.push_back(c);
    ASSERT_GE(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].from, "alice");
    EXPECT_EQ(relayed[0].to, "bob");
    EXPECT_EQ(relayed[0].ci.forward_count, 1);
    EXPECT_EQ(relayed[0].ci.public_addr, loop_addr(socket_port(ta)));
    // A relayed message relayed again keeps its public address; at 16 relays it goes no further.
    const mtunnel_addr far = mtunnel_addr_make(kPublicA, 6000);
    connect_spec c;
    c.from = "carol";
    c.to = "bob";
    c.relay = 1;
    c.pub = far;
    v.net.clear_frames();
    EXPECT_EQ(feed(p.inst, loop_addr(40003), connect_frame(c)), 0);
    auto again = connects(v.net, mtunnel_dir_send, pp);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].ci.forward_count, 2);
    EXPECT_EQ(again[0].ci.public_addr, far);
    test_support::log_capture log;
    c.relay = 16;
    v.net.clear_frames();
    EXPECT_EQ(feed(p.inst, loop_addr(40003), connect_frame(c)), 0);
    EXPECT_TRUE(connects(v.net, mtunnel_dir_send, pp).empty());
    EXPECT_EQ(log.count("forward_count(16) reached 16, drop"), 1u);
}

TEST(UtpProxy, UnansweredAttemptsAndTheirFallBack) {
    // Only a proxy: four more sends 2 s apart, inactive at the fifth time-out. A remote address
    // and a proxy: four repeats to the address, then once through the proxy from a new socket
    // asking for a new port, then inactive.
    for (bool with_address : {false, true}) {
        SCOPED_TRACE(with_address ? "address and proxy" : "proxy only");
        vnet v;
        v.net.confine(own_sockets(v));
        node &a = v.make("alice");
        test_support::log_capture log;
        const uint64_t t0 = v.clock.now;
        tunnel_cb *t = open_tunnel(a.inst, "bob", with_address ? 9 : 0, 10);
        ASSERT_NE(t, nullptr);
        const uint16_t first = socket_port(t);
        v.run(13000);
        std::vector<std::tuple<uint64_t, uint16_t, uint16_t, uint8_t>> sent;  // (at, to, from, new port)
        for (auto &c : connects(v.net, mtunnel_dir_send))
            sent.emplace_back(c.rec.now - t0, mtunnel_addr_port(c.rec.peer), mtunnel_addr_port(c.rec.local),
                              c.ci.request_new_port);
        auto ended = a.notes(utp_notice_inactive);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].note.reason, 0u);
        if (!with_address) {
            decltype(sent) want;
            for (uint64_t at : {0, 2000, 4000, 6000, 8000}) want.emplace_back(at, 10, first, 0);
            EXPECT_EQ(sent, want);
            EXPECT_EQ(ended[0].at - t0, 10000u);
            EXPECT_EQ(log.count("connect proxy fail"), 1u);
        } else {
            ASSERT_EQ(sent.size(), 6u);
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(sent[i], std::make_tuple(uint64_t(2000 * i), uint16_t(9), first, uint8_t(0)));
            EXPECT_EQ(std::get<0>(sent[5]), 10000u);
            EXPECT_EQ(std::get<1>(sent[5]), 10);
            EXPECT_NE(std::get<2>(sent[5]), first);  // a new socket
            EXPECT_EQ(std::get<3>(sent[5]), 1);
            EXPECT_EQ(ended[0].at - t0, 12000u);
        }
        EXPECT_EQ(tunnel_count(a.inst), 0u);
        EXPECT_TRUE(locked([&] { return a.inst->sockets.empty() && a.inst->addrs.empty(); }));
    }
}

// The relayed connect of bob (private and public address differ) reaching alice, who waits in
// state 1 through the proxy at port 10.
std::vector<uint8_t> relayed_from_bob(uint16_t public_port) {
    connect_spec c;
    c.from = "bob";
    c.to = "alice";
    c.relay = 1;
    c.lan = mtunnel_addr_make(0xC0A80105, 5000);
    c.pub = mtunnel_addr_make(kPublicB, public_port);
    c.stamp = 31;
    return connect_frame(c);
}

TEST(UtpProxy, PunchesStayInThePortRangeAndAFailedOneKeepsTheSequence) {
    struct {
        uint16_t public_port;
        std::vector<uint16_t> punched;
        bool fail;
    } cases[] = {
        {7000, {7000, 7002, 7001}, false},
        {65534, {65534, 65535}, false},
        {65535, {65535}, false},
        {7000, {7000, 7002, 7001}, true},  // every punch fails; the private one still goes
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.public_port) + (k.fail ? " failing" : ""));
        vnet v;
        v.net.set_rule([&k](mtunnel_datagram &d) {
            if (mtunnel_addr_ip(d.peer) == kPublicB)
                return int64_t(k.fail ? mtunnel_filter_fail : mtunnel_filter_drop);
            return mtunnel_addr_ip(d.peer) == 0x7F000001 ? int64_t(-1) : int64_t(mtunnel_filter_drop);
        });
        node &a = v.make("alice");
        tunnel_cb *t = open_tunnel(a.inst, "bob", 0, 10);
        ASSERT_NE(t, nullptr);
        v.net.clear_frames();
        test_support::log_capture log;
        const std::vector<uint8_t> relayed = relayed_from_bob(k.public_port);
        // A failed punch is reported, and what follows it still goes.
        EXPECT_EQ(locked([&] {
                      const mtunnel_addr proxy = loop_addr(10);
                      return mtunnel__deliver(t->socket, &proxy, relayed.data(), relayed.size());
                  }),
                  k.fail ? -1 : 0);
        std::vector<uint16_t> punched;
        bool private_sent = false;
        for (auto &c : connects(v.net, mtunnel_dir_send)) {
            if (mtunnel_addr_ip(c.rec.peer) == kPublicB) punched.push_back(mtunnel_addr_port(c.rec.peer));
            private_sent |= c.rec.peer == mtunnel_addr_make(0xC0A80105, 5000);
        }
        EXPECT_EQ(punched, k.punched);
        EXPECT_TRUE(private_sent);
        locked([&] {
            EXPECT_EQ(t->connect_state, mtunnel_state_direct);
            EXPECT_NE(t->timer_connect, nullptr);
            return 0;
        });
        EXPECT_EQ(log.count("fail when sendto") > 0, k.fail);
    }
}

TEST(UtpProxy, AnInitiatorWhoseLastFallBackTimedOutEnds) {
    vnet v;
    v.net.confine(own_sockets(v));
    node &a = v.make("alice");
    tunnel_cb *t = open_tunnel(a.inst, "bob", 0, 10);
    ASSERT_NE(t, nullptr);
    test_support::log_capture log;
    const std::vector<uint8_t> relayed = relayed_from_bob(7000);
    auto answer = [&] {
        return locked([&] {
            const mtunnel_addr proxy = loop_addr(10);
            return mtunnel__deliver(t->socket, &proxy, relayed.data(), relayed.size());
        });
    };
    auto state = [&] { return locked([&] { return t->connect_state; }); };
    // Each fall-back through the proxy meets bob's answer again; the third cycle ends it.
    ASSERT_EQ(answer(), 0);
    ASSERT_EQ(state(), mtunnel_state_direct);
    v.run(10000);  // four repeats, then the first fall-back
    EXPECT_EQ(state(), mtunnel_state_via_proxy);
    ASSERT_EQ(answer(), 0);
    v.run(2000);  // the second
    EXPECT_EQ(state(), mtunnel_state_via_proxy);
    EXPECT_EQ(log.count("unexpect"), 0u);
    ASSERT_EQ(answer(), 0);
    EXPECT_EQ(state(), mtunnel_state_direct);
    ASSERT_TRUE(v.run_until([&] { return !a.notes(utp_notice_inactive).empty(); }, 2100));
    EXPECT_EQ(a.notes(utp_notice_inactive)[0].note.reason, 0u);
    EXPECT_EQ(log.count("connect fallback fail"), 1u);
}

// ---- Bandwidth notice and status ---------------------------------------------------------------

TEST(UtpTunnel, BandwidthNoticeHysteresisAndStatusText) {
    pair_net n;
    ASSERT_NE(n.tb, nullptr);
    struct {
        double valid;       // bytes per microsecond
        uint64_t notified;  // 0: no notice
    } steps[] = {
        {0.0128, 100},   // 100 kbps
        {0.013824, 0},   // 108: 8 from the last
        {0.01408, 110},  // 110: 10, and a tenth of 100
        {1.28, 10000},   // 10000
        {1.3824, 0},     // 10800: under a tenth
        {1.408, 11000},  // 11000: exactly a tenth
        {1.28, 0},       // 10000: 1000 below, under a tenth of 11000
        {1.2288, 9600},  // 9600: 1400 below
    };
    for (auto &s : steps) {
        const size_t before = n.a.notes(utp_notice_bandwidth).size();
        locked([&] {
            n.ta->bw->valid.rate = float(s.valid);  // kbps in single precision, as the estimator's
            return utp_tunnel__bw_notify(n.ta);
        });
        auto notes = n.a.notes(utp_notice_bandwidth);
        if (!s.notified) {
            EXPECT_EQ(notes.size(), before) << s.valid;
            continue;
        }
        ASSERT_EQ(notes.size(), before + 1) << s.valid;
        EXPECT_EQ(notes.back().note.kbps, s.notified);
        EXPECT_EQ(notes.back().note.unlimited, 1u);  // a loopback peer is a private address
    }
    locked([&] { return n.ta->unlimited_disabled = 1; });
    locked([&] {
        n.ta->bw->valid.rate = 0.0128f;
        return utp_tunnel__bw_notify(n.ta);
    });
    EXPECT_EQ(n.a.notes(utp_notice_bandwidth).back().note.unlimited, 0u);

    const std::string text = status_of(n.ta);
    EXPECT_EQ(
        text,
        "urgent_send_speed = 0kbps\nurgent_recv_speed = 0kbps\nnormal_send_speed = 0kbps\nnormal_recv_speed "
        "= "
        "0kbps\nbw_ph = 0kbps\nbw_valid = 100kbps\nbw_notify = 100kbps\nsend_speed = 0kbps\nmax_send_speed = "
        "512kbps\nlose = 0.000000");  // a fresh estimator's pacing rate
    locked([&] {
        char small[16];
        uint64_t len = sizeof small;
        EXPECT_EQ(utp_tunnel__get_status(n.ta, small, &len), 0);
        EXPECT_EQ(len, 0u);
        uint64_t exact = text.size();
        std::string buf(text.size(), '\0');
        EXPECT_EQ(utp_tunnel__get_status(n.ta, buf.data(), &exact), 0);
        EXPECT_EQ(exact, 0u);  // no room for the terminator
        EXPECT_EQ(utp_tunnel__get_status(nullptr, small, &len), -1);
        utp_tunnel__inactive(n.ta, 0);
        EXPECT_EQ(utp_tunnel__get_status(n.ta, small, &len), -1);
        return 0;
    });
}

// ---- Sockets -----------------------------------------------------------------------------------

bool bindable(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

TEST(UtpSocket, ASocketLetGoDuringAPassClosesAtItsEnd) {
    // Alice's attempt with an address and a proxy falls back to the proxy from a new socket at
    // 10 s: in that pass the old socket loses its last user while a datagram waits on it.
    vnet v;
    node &a = v.make("alice");
    tunnel_cb *t = open_tunnel(a.inst, "bob", 9, 10);
    ASSERT_NE(t, nullptr);
    const uint16_t old_port = socket_port(t);
    int old_bound_at_fallback = -1;
    v.net.set_rule([&](mtunnel_datagram &d) {
        // The fall-back's connect leaves from the new socket after the old one was let go.
        if (mtunnel_addr_port(d.peer) == 10 && mtunnel_addr_port(d.local) != old_port)
            old_bound_at_fallback = bindable(old_port) ? 0 : 1;
        return int64_t(mtunnel_filter_drop);
    });
    v.run(9990);
    raw_socket stray;
    stray.send(old_port, short_frame(mtunnel_msg_keepalive));
    v.run(10);
    EXPECT_NE(socket_port(t), old_port);
    EXPECT_EQ(old_bound_at_fallback, 1);  // still open within the pass
    EXPECT_TRUE(bindable(old_port));      // closed at its end
    locked([&] {
        EXPECT_EQ(a.inst->sockets.size(), 1u);
        EXPECT_TRUE(a.inst->dead_sockets.empty());
        return 0;
    });
    EXPECT_TRUE(stray.received().empty());  // a socket on its way out reads nothing
}

TEST(UtpSocket, ADatagramQueuedOnABlockedSocketKeepsItsWireForm) {
    vnet v;
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    const uint16_t pb = fixed_port(b.inst);
    const std::string host = "127.0.0.1";
    tunnel_cb *ta = locked([&] {
        utp_tunnel_param p{};
        p.inst = a.inst;
        p.remote_addr = len_str_slice(host.data(), host.size());
        p.remote_port = pb;
        p.scramble = 1;
        tunnel_cb *t = utp_tunnel__create(&p);
        utp_tunnel__connect(t);
        return t;
    });
    ASSERT_TRUE(v.run_until([&] { return a.notes(utp_notice_connected).size() == 1; }, 1000));
    v.net.block_sends(true);
    v.run(10000);  // alice's first keep-alive waits in her socket's queue
    locked([&] {
        EXPECT_EQ(ta->socket->send_queue.size(), 1u);
        if (ta->socket->send_queue.empty()) return 0;
        const std::vector<uint8_t> &q = ta->socket->send_queue.front().bytes;
        EXPECT_EQ(q[0], 0x33);
        std::vector<uint8_t> plain = q;
        utp_frame__base_confusion_decode(plain.data(), int64_t(plain.size()));
        mtunnel_open_info oi;
        EXPECT_EQ(mtunnel_frame__open(utp_proto(), plain.data(), plain.size(), &oi), mtunnel_open_ok);
        return 0;
    });
    v.net.block_sends(false);
    v.net.clear_frames();
    v.run(20);
    auto got = v.net.frames(mtunnel_dir_recv, pb, mtunnel_msg_keepalive);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].scrambled);
    EXPECT_TRUE(locked([&] { return ta->socket->send_queue.empty(); }));
}

// ---- Threads -----------------------------------------------------------------------------------

TEST(UtpInstanceConcurrency, OwnThreadInstancesComeAndGoUnderTraffic) {
    int64_t port = 0;
    utp_seams seams{};
    seams.local_ip = 0x7F000001;
    utp_cb *b = own_thread_listener("steady", seams, &port);
    ASSERT_NE(b, nullptr);
    const uint16_t pb = fixed_port(b);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        raw_socket s;
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            s.send(pb, short_frame(mtunnel_msg_keepalive));
            s.received();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int connected = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "churn" + std::to_string(i);
        utp_param ap{};
        ap.p2pid = len_str_slice(id.data(), id.size());
        ap.own_thread = 1;
        ap.wait_time = 1;
        ap.seams = &seams;
        utp_cb *a = utp_create(&ap);
        ASSERT_NE(a, nullptr);
        tunnel_cb *t = open_tunnel(a, "", pb);
        ASSERT_NE(t, nullptr);
        // The connect runs in real time beside the flood: the wait leaves room for a loaded machine
        // (a 2 s wait once ran out under ThreadSanitizer with 49 of 50 connected).
        if (i % 4 == 0)
            connected += test_support::eventually(
                [&] { return locked([&] { return t->connect_state == mtunnel_state_connected; }); }, 10000);
        ASSERT_EQ(utp_destroy(a), 0);
        EXPECT_FALSE(locked([&] { return mtunnel__alive(utp_proto(), a); }));
    }
    stop.store(true);
    noise.join();
    EXPECT_EQ(connected, 50);
    EXPECT_EQ(utp_destroy(b), 0);
}

// ---- The port scan (its own process: "utp_nat_test" is read when an instance is made) -----------

TEST(EnvCaseUtpNatTest, InitiatorScansPortsInsteadOfFallingBack) {
    const char *c = std::getenv("MLIB_ENV_CASE");
    if (!c || std::string(c) != "nat_test") GTEST_SKIP() << "runs in its own process with utp_nat_test=1";
    vnet v;
    v.net.confine(own_sockets(v));
    node &a = v.make("alice");  // reads "utp_nat_test"
    tunnel_cb *t = open_tunnel(a.inst, "bob", 0, 10);
    ASSERT_NE(t, nullptr);
    const std::vector<uint8_t> relayed = relayed_from_bob(7000);
    ASSERT_EQ(locked([&] {
                  const mtunnel_addr proxy = loop_addr(10);
                  return mtunnel__deliver(t->socket, &proxy, relayed.data(), relayed.size());
              }),
              0);
    v.run(10000);
    EXPECT_EQ(locked([&] { return t->connect_state; }), mtunnel_state_scanning);
    v.net.clear_frames();
    v.run(2000);
    uint16_t expect_port = 1;
    size_t scanned = 0;
    for (auto &s : connects(v.net, mtunnel_dir_send)) {
        ASSERT_EQ(mtunnel_addr_ip(s.rec.peer), kPublicB);
        EXPECT_EQ(mtunnel_addr_port(s.rec.peer), expect_port++);
        ++scanned;
    }
    EXPECT_EQ(scanned, 100u);
}

}  // namespace
