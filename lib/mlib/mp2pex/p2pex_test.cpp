/*
 * Exercises an instance and its tunnels through the library's public calls and its internal
 * double-underscore functions: creation, reception, connecting, keep-alive, ending, queued sends,
 * destruction and threads. Most tests build a vnet, whose virtual clock moves only as run or
 * run_until steps the nodes, then compare the frames the network recorded and the notes each node
 * collected. Tunnel and instance fields are shared state under the module lock, so tests read and
 * change them inside locked, while p2pex_create, p2pex_wait and p2pex_destroy are called outside
 * it. Handles die with their tunnel, so values needed later are copied first. A few tests use real
 * sockets or threads instead, where the subject is the operating system or a race.
 */
#include "mp2pex/p2pex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "mcore/test_support.h"
#include "mp2pex/p2pex_test_support.h"

using namespace p2pex_test;

namespace {

p2pex_addr loop_addr(uint16_t port) {
    return p2pex_addr_make(0x7F000001, port);
}

// Binding with port 0 lets the kernel pick a free port, and getsockname reads the choice back. The
// socket is closed before returning because the caller wants to bind the port itself.
uint16_t free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor that lists the
// directory is in the count too, so the result is meaningful only when compared with another call.
size_t open_fds() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// The type of a datagram as the filter sees it (scrambled or not).
uint8_t type_of(const p2pex_datagram &d) {
    // The short frames in these tests are 8 bytes long, so anything below that has no type to
    // report and gives 0.
    if (d.len < 8) return 0;
    // Decoding works in place, so it is done on a copy: the datagram itself must go on through the
    // network unchanged.
    std::vector<uint8_t> c(d.data, d.data + d.len);
    // The version is in bits 4 to 6 of the first byte and the type in the low four. For example
    // 0x42 has version 4, which a scrambled release carries, and 0x12 is the same release in plain
    // form with version 1.
    if (((c[0] >> 4) & 7) == p2pex_version_scrambled)
        p2pex_frame__base_confusion_decode(c.data(), int64_t(c.size()));
    return c[0] & 0x0F;
}

// Takes the module lock for the read, so it must not be called from inside locked. A tunnel
// without a socket, such as a loopback one, gives 0.
uint16_t socket_port(p2pex_tunnel_cb *t) {
    return locked([&] { return t->socket ? t->socket->local_port : uint16_t(0); });
}

// Silences the tunnel's log lines for a while (the module registered first, so that the level
// set here is the one that stays).
struct quiet_log {
    int64_t saved;
    quiet_log() {
        printf_ex_on(*p2pex_proto_rtdp()->log, 1);
        // Read after the registering line above and before the level is changed. Saving it after
        // the change would store 0 and leave the module silent for the tests that follow.
        saved = p2pex_proto_rtdp()->log->level.load();
        printf_ex_level_set("lib.mlib.mp2pex", 0);
    }
    ~quiet_log() { printf_ex_level_set("lib.mlib.mp2pex", saved); }
};

// Two connected instances: alice (plain) opened a tunnel by address to bob (listening).
struct pair_net {
    // The order of these members matters, since C++ initialises in declaration order: the network
    // makes both nodes, bob must listen before his port can be read into pb, and ta needs both
    // alice's instance and that port.
    vnet v;
    node &b;
    node &a;
    uint16_t pb;
    p2pex_tunnel_cb *ta;
    p2pex_tunnel_cb *tb = nullptr;
    uint16_t pa = 0;
    explicit pair_net(uint64_t a_direct = 0)
        : b(v.make("bob", true)),
          a(v.make("alice", false, a_direct)),
          pb(fixed_port(b.inst)),
          ta(open_tunnel(a.inst, pb)) {
        EXPECT_NE(ta, nullptr);
        // Bob has no tunnel until alice's connect reaches him, so tb can be looked up only after
        // both sides have reported. The wait is at most 1000 ms of virtual time.
        EXPECT_TRUE(v.run_until([&] { return a.notes(1).size() == 1 && b.notes(1).size() == 1; }, 1000));
        tb = tunnel_of(b.inst, "alice");
        pa = socket_port(ta);
    }
};

// ---- Instance ----------------------------------------------------------------------------

TEST(P2pexInstance, CreateRefusesBadDescriptions) {
    test_support::log_capture log;
    EXPECT_EQ(p2pex_create(nullptr), nullptr);
    p2pex_param p{};
    EXPECT_EQ(p2pex_create(&p), nullptr);  // no p2pid
    std::string long_id(257, 'x');
    p.p2pid = len_str_slice(long_id.data(), long_id.size());
    EXPECT_EQ(p2pex_create(&p), nullptr);  // longer than a connect message can carry
    // The count covers the three refusals so far: no description at all, an empty id and an id of
    // 257 characters.
    EXPECT_EQ(log.count("invalid param"), 3u);
    p.p2pid = len_str_of("a");
    // The id is valid from here on, so this refusal can only come from the ports: two are
    // announced while the ports pointer is still null.
    p.proxy_local = 1;
    p.port_counts = 2;
    EXPECT_EQ(p2pex_create(&p), nullptr);
    EXPECT_EQ(log.count("cb->proxy_port is NULL"), 1u);
}

TEST(P2pexInstance, PlainInstanceAndHandlesAfterDestroy) {
    p2pex_param p{};
    p.p2pid = len_str_of("plain");
    p2pex_cb *inst = p2pex_create(&p);
    ASSERT_NE(inst, nullptr);
    locked([&] {
        EXPECT_TRUE(inst->sockets.empty());  // sockets come with the first tunnel
        // The description left wait_time at 0, and the instance replaces that with 10.
        EXPECT_EQ(inst->wait_time, 10u);
        return 0;
    });
    EXPECT_EQ(p2pex_wait(inst), 0);
    EXPECT_EQ(p2pex_destroy(inst), 0);
    // Freed before p2pex_destroy returned; the handle is now unknown and safe to pass.
    EXPECT_FALSE(locked([&] { return p2pex__alive(p2pex_proto_rtdp(), inst); }));
    test_support::log_capture log;
    // A dead handle gives different results: p2pex_wait returns 1, which an owner's loop takes as
    // the end, and p2pex_destroy returns -1. The two calls together log the failed check once.
    EXPECT_EQ(p2pex_wait(inst), 1);
    EXPECT_EQ(p2pex_destroy(inst), -1);
    EXPECT_EQ(log.count("fail when p2pex_cb_check_valid"), 1u);
}

TEST(P2pexInstance, ProxyBindsEveryPortOrNothing) {
    const uint16_t p1 = free_udp_port(), p2 = free_udp_port();
    // The first port is already released when the second is asked for, so the kernel could hand
    // out the same number twice. The test needs two different ports.
    ASSERT_NE(p1, p2);
    int64_t ports[2] = {p1, p2};
    p2pex_param p{};
    p.p2pid = len_str_of("proxy");
    p.proxy_local = 1;
    p.ports = ports;
    p.port_counts = 2;
    // Tries a bind to the port on every local address, because sin_addr stays zero. That conflicts
    // with a socket held on any one address, so false means that somebody still has the port.
    auto bindable = [](uint16_t port) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    };
    p2pex_cb *inst = p2pex_create(&p);
    ASSERT_NE(inst, nullptr);
    EXPECT_FALSE(bindable(p1));
    EXPECT_FALSE(bindable(p2));
    EXPECT_EQ(p2pex_destroy(inst), 0);
    EXPECT_TRUE(bindable(p1));
    EXPECT_TRUE(bindable(p2));

    // The second port is taken: creation fails and leaves nothing open.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p2);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Counted with the holder socket already open, so it is in both counts. Equal counts then show
    // that the failed creation closed the socket it had opened for the first port.
    const size_t fds = open_fds();
    test_support::log_capture log;
    EXPECT_EQ(p2pex_create(&p), nullptr);
    EXPECT_EQ(log.count("failed when p2pex_socket__create."), 1u);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(bindable(p1));
    close(holder);
}

// ---- Receive path ------------------------------------------------------------------------

TEST(P2pexRecv, BadDatagramsAmongGoodOnesInOneStep) {
    p2pex_seams seams{};
    seams.local_ip = 0x7F000001;
    // Port 0 leaves the choice of the listening port to the system; fixed_port reads the result
    // after creation.
    int64_t port = 0;
    p2pex_param p{};
    p.p2pid = len_str_of("listener");
    p.proxy_local = 1;
    p.ports = &port;
    p.port_counts = 1;
    p.seams = &seams;
    p2pex_cb *inst = p2pex_create(&p);
    ASSERT_NE(inst, nullptr);
    const uint16_t listen = fixed_port(inst);

    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listen);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const std::vector<uint8_t> &d) {
        ASSERT_EQ(sendto(raw, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(d.size()));
    };
    std::vector<uint8_t> bad_version = short_frame(p2pex_msg_keepalive);
    // The first byte 0x23 carries version 2, since (0x23 >> 4) & 7 is 2, and that is the number
    // the log line must name.
    bad_version[0] = 0x23;
    std::vector<uint8_t> bad_sum = short_frame(p2pex_msg_keepalive, p2pex_seq_none, true);
    // The bit is flipped after the frame was sealed and scrambled, so nothing recomputes the check
    // over the changed byte.
    bad_sum[5] ^= 0x10;
    std::vector<uint8_t> no_marker = short_frame(p2pex_msg_keepalive);
    // A plain short frame ends in a fixed pair of bytes, seen as 706d in the answer compared
    // below. Clearing the last one spoils that ending while the version and type remain valid.
    no_marker[7] = 0;
    std::vector<uint8_t> too_long(1401, 0);
    too_long[0] = 0x13;
    std::vector<uint8_t> overrun = connect_frame("peer", "", 9);
    // The length field of the sender id is at offset 12, little-endian. It now claims 100 bytes
    // where the frame holds the four of "peer". The frame is sealed again afterwards, because
    // otherwise the frame check would refuse it before the connect parser saw the length.
    le_put32(overrun.data() + 12, 100);  // sender id runs past the end
    p2pex_frame__seal(p2pex_proto_rtdp(), overrun.data(), overrun.size(), p2pex_msg_connect, p2pex_seq_none,
                      false);

    test_support::log_capture log;
    send(short_frame(p2pex_msg_keepalive));  // answered: plain release
    send({});
    send({0x13});
    send(std::vector<uint8_t>(7, 0x13));
    send(bad_version);
    send(bad_sum);
    send(no_marker);
    send(too_long);
    send(overrun);
    send(short_frame(p2pex_msg_ack_req, p2pex_seq_none, true));  // answered: scrambled release
    // A release gets no answer because the answer would be a release as well, and two instances
    // without a tunnel could then go on answering each other.
    send(short_frame(p2pex_msg_release));                        // no answer
    send(short_frame(p2pex_msg_keepalive, 5, true));             // answered: scrambled release
    // One step reads all twelve waiting datagrams: a refused one must not stop the reading, or the
    // valid frames queued after it would stay unanswered.
    EXPECT_EQ(p2pex_wait(inst), 0);

    std::vector<std::vector<uint8_t>> answers;
    // Waits up to 200 ms at a time for the three expected answers, then another 20 ms for a
    // fourth. A fourth would mean that a refused datagram or the release was answered, and the
    // size check below would fail.
    for (int i = 0; i < 20 && answers.size() < 4; ++i) {
        pollfd pf{raw, POLLIN, 0};
        if (poll(&pf, 1, answers.size() < 3 ? 200 : 20) <= 0) {
            if (answers.size() >= 3) break;
            continue;
        }
        uint8_t buf[2000];
        ssize_t r = recv(raw, buf, sizeof buf, 0);
        if (r >= 0) answers.emplace_back(buf, buf + r);
    }
    ASSERT_EQ(answers.size(), 3u);
    // The answers are checked in the order of sending. A plain frame is answered with a plain
    // release, a scrambled frame with a scrambled one.
    EXPECT_EQ(test_support::to_hex(answers[0].data(), answers[0].size()), "120000001027706d");
    for (int i : {1, 2}) {
        ASSERT_EQ(answers[i].size(), 8u);
        EXPECT_EQ(answers[i][0], 0x42);
        p2pex_open_info oi;
        EXPECT_EQ(p2pex_frame__open(p2pex_proto_rtdp(), answers[i].data(), 8, &oi), p2pex_open_ok);
        // Opening works in place: the same byte that read 0x42 before the call reads 0x12 after
        // it, the plain version with the type unchanged.
        EXPECT_EQ(answers[i][0], 0x12);
    }
    // The one-byte and the seven-byte datagrams are both counted here. The empty one and the one
    // of 1401 bytes have log lines of their own.
    EXPECT_EQ(log.count("invalid len"), 2u);
    EXPECT_EQ(log.count("empty datagram"), 1u);
    EXPECT_EQ(log.count("truncated datagram len:1401"), 1u);
    EXPECT_EQ(log.count("unknown version:2, ingore"), 1u);
    EXPECT_EQ(log.count("check fail, ingore"), 1u);
    EXPECT_EQ(log.count("unknown packet, ingore"), 1u);
    EXPECT_EQ(log.count("malformed connect msg (p2pid past the end)"), 1u);
    // Even the malformed connect leaves no tunnel behind: its lengths are checked before anything
    // is created.
    EXPECT_EQ(tunnel_count(inst), 0u);
    close(raw);
    EXPECT_EQ(p2pex_destroy(inst), 0);
}

// ---- Establishment by address --------------------------------------------------------------

TEST(P2pexTunnel, ConnectByAddress) {
    // Known only by address, or by address with the peer's id (which then travels as the target).
    for (const std::string known_id : {"", "bob"}) {
        SCOPED_TRACE("remote id '" + known_id + "'");
        vnet v;
        node &b = v.make("bob", true);
        node &a = v.make("alice");
        const uint16_t pb = fixed_port(b.inst);
        EXPECT_TRUE(locked([&] { return a.inst->sockets.empty(); }));
        p2pex_tunnel_cb *ta = open_tunnel(a.inst, pb, known_id);
        ASSERT_NE(ta, nullptr);
        // A tunnel opened by address alone cannot be found by id until the connect-back brings the
        // peer's id. With the id given, it is found at once.
        EXPECT_EQ(tunnel_of(a.inst, "bob"), known_id.empty() ? nullptr : ta);
        v.run(500);

        ASSERT_EQ(a.notes(p2pex_notify_connected).size(), 1u);
        ASSERT_EQ(b.notes(p2pex_notify_connected).size(), 1u);
        EXPECT_EQ(a.notes(p2pex_notify_connected)[0].tunnel, ta);
        // The responder keys its tunnel by the initiator's id; the initiator learned the responder's.
        p2pex_tunnel_cb *tb = tunnel_of(b.inst, "alice");
        EXPECT_EQ(tb, b.notes(p2pex_notify_connected)[0].tunnel);
        EXPECT_EQ(tunnel_of(a.inst, "bob"), ta);
        const uint16_t pa = socket_port(ta);
        locked([&] {
            EXPECT_EQ(ta->connect_state, p2pex_state_connected);
            EXPECT_EQ(tb->connect_state, p2pex_state_connected);
            EXPECT_EQ(ta->remote_addr_ind, loop_addr(pb));
            EXPECT_EQ(tb->remote_addr_ind, loop_addr(pa));
            // Each side keeps the other's own stamp. That pairing is how a later connect is
            // recognised as a repeat of this attempt or as a new one.
            EXPECT_EQ(ta->peer_stamp, tb->own_stamp);
            EXPECT_EQ(tb->peer_stamp, ta->own_stamp);
            EXPECT_EQ(ta->scramble, 1u);
            EXPECT_EQ(tb->scramble, 1u);
            return 0;
        });

        // The initiator's connect is unnumbered and plain (it knows nothing of the peer yet); the
        // responder's connect-back is its first connected frame: number 9001, scrambled.
        auto sent_a = v.net.frames(p2pex_dir_send, pa);
        auto sent_b = v.net.frames(p2pex_dir_send, pb);
        ASSERT_FALSE(sent_a.empty());
        ASSERT_FALSE(sent_b.empty());
        EXPECT_EQ(sent_a[0].type, p2pex_msg_connect);
        EXPECT_EQ(sent_a[0].seq, p2pex_seq_none);
        EXPECT_FALSE(sent_a[0].scrambled);
        EXPECT_EQ(sent_b[0].type, p2pex_msg_connect);
        EXPECT_EQ(sent_b[0].seq, 9001);
        EXPECT_TRUE(sent_b[0].scrambled);
        // Half a second is shorter than the 2 s resend interval and the 10 s keep-alive period, so
        // a second frame here would be an unneeded repeat, not a timer doing its work.
        EXPECT_EQ(sent_a.size(), 1u);  // nothing more within half a second
        EXPECT_EQ(sent_b.size(), 1u);
    }
}

TEST(P2pexTunnel, TunnelToOwnIdIsLoopback) {
    vnet v;
    node &a = v.make("alice");
    v.net.clear_frames();
    std::string proxy = "127.0.0.1";
    p2pex_tunnel_cb *t = locked([&] {
        p2pex_tunnel_param p{};
        p.inst = a.inst;
        p.remote_p2pid = len_str_of("alice");
        p.proxy_addr = len_str_slice(proxy.data(), proxy.size());
        // Nothing is ever sent to this proxy. The target id equals the instance's own, so the
        // connect call completes the tunnel by itself.
        p.proxy_port = 9;
        p2pex_tunnel_cb *t = p2pex_tunnel__create(&p);
        EXPECT_EQ(p2pex_tunnel__connect(t), 0);
        return t;
    });
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(a.notes(p2pex_notify_connected).size(), 1u);  // at once, from the connect call
    locked([&] {
        EXPECT_EQ(t->loopback, 1u);
        EXPECT_EQ(t->unlimited_bandwidth, 1u);
        EXPECT_EQ(t->connect_state, p2pex_state_connected);
        // A loopback tunnel has no keep-alive or release timer and opens no socket, so nothing but
        // an explicit call ends it.
        EXPECT_EQ(a.inst->timers->first, nullptr);
        EXPECT_TRUE(a.inst->sockets.empty());
        return 0;
    });
    // 40 s is longer than three keep-alive periods and than the 32 s of silence that end an
    // ordinary tunnel.
    v.run(40000);
    EXPECT_TRUE(v.net.frames().empty());
    EXPECT_TRUE(a.notes(p2pex_notify_inactive).empty());
    // Ending it sends no release either.
    locked([&] { return p2pex_tunnel__inactive(t, 0); });
    EXPECT_TRUE(v.net.frames().empty());
    EXPECT_EQ(a.notes(p2pex_notify_inactive).size(), 1u);
}

TEST(P2pexTunnel, ConnectFromOwnIdIsRefused) {
    vnet v;
    node &b = v.make("bob", true);
    v.net.clear_frames();
    test_support::log_capture log;
    // Bob's own id comes in as the sender. The connect is refused with -1 before a tunnel exists,
    // and the peer gets no answer either.
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("bob", "", 5)), -1);
    EXPECT_EQ(log.count("receive connect from self, not support"), 1u);
    EXPECT_EQ(tunnel_count(b.inst), 0u);
    EXPECT_TRUE(v.net.frames().empty());
    // Addressed to somebody else at an instance that relays nothing: dropped, nothing made.
    locked([&] { return b.inst->proxy_local = 0; });
    // Dropping a connect meant for another id counts as handled, so the result is 0 here and not
    // -1 as for the refusal above.
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("carol", "dave", 5)), 0);
    EXPECT_EQ(log.count("to_p2pid is not me and me does not enable proxy, ingore"), 1u);
    EXPECT_EQ(tunnel_count(b.inst), 0u);
}

TEST(P2pexTunnel, RestartedPeerEndsTheOldTunnel) {
    vnet v;
    // Releases never arrive, so the old tunnel is ended by the new incarnation stamp alone.
    v.net.set_rule([](p2pex_datagram &d) {
        // The verdict -1 leaves a datagram alone, while p2pex_filter_drop discards it. The type is
        // taken through type_of because releases on a connected tunnel may be scrambled.
        return type_of(d) == p2pex_msg_release ? int64_t(p2pex_filter_drop) : int64_t(-1);
    });
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    const uint16_t pb = fixed_port(b.inst);
    ASSERT_NE(open_tunnel(a.inst, pb), nullptr);
    ASSERT_TRUE(v.run_until([&] { return b.notes(p2pex_notify_connected).size() == 1; }, 1000));
    p2pex_tunnel_cb *old = tunnel_of(b.inst, "alice");
    // Alice's release is lost to the rule, and the second that follows is far below the 32 s
    // silence limit, so bob still holds the old tunnel when the second alice connects.
    v.destroy(a);
    v.run(1000);

    node &a2 = v.make("alice");
    ASSERT_NE(open_tunnel(a2.inst, pb), nullptr);
    ASSERT_TRUE(v.run_until([&] { return a2.notes(p2pex_notify_connected).size() == 1; }, 1000));
    v.run(100);
    auto ended = b.notes(p2pex_notify_inactive);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].tunnel, old);
    EXPECT_EQ(ended[0].note.reason, 0u);
    auto connected = b.notes(p2pex_notify_connected);
    // Bob sees two connections and one end. The new connect both ends the old tunnel and makes its
    // successor under the same id, so the lookup by id must give the new one.
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_NE(connected[1].tunnel, old);
    EXPECT_EQ(tunnel_of(b.inst, "alice"), connected[1].tunnel);
    EXPECT_EQ(tunnel_count(b.inst), 1u);
}

// Once a tunnel has ended here, a connect that still carries the stamp of the peer's tunnel it
// was paired with (the peer's answer through a slow proxy, a punch sent before the peer heard of
// the end) makes no tunnel: a link opened now would take that tunnel and lose it with the peer's
// next attempt. The peer's new attempts connect, and after a release period the stamp is forgotten.
TEST(P2pexTunnel, ConnectsOfAnEndedPeerTunnelMakeNoTunnel) {
    vnet v;
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    ASSERT_NE(open_tunnel(a.inst, fixed_port(b.inst)), nullptr);
    ASSERT_TRUE(v.run_until([&] { return b.notes(p2pex_notify_connected).size() == 1; }, 1000));
    p2pex_tunnel_cb *bt = tunnel_of(b.inst, "alice");
    ASSERT_NE(bt, nullptr);
    // Copied now because the tunnel is freed a few steps after it ends, and bt must not be read
    // then.
    const uint32_t old_stamp = locked([&] { return bt->peer_stamp; });
    ASSERT_NE(old_stamp, 0u);
    locked([&] { return p2pex_tunnel__inactive(bt, 0); });
    ASSERT_TRUE(v.run_until([&] { return tunnel_count(a.inst) == 0 && tunnel_count(b.inst) == 0; }, 1000));
    v.destroy(a);  // nothing of alice's answers any more: only the fed frames reach bob

    test_support::log_capture log;
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", old_stamp)), 0);
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", old_stamp, 1)), 0);
    EXPECT_EQ(tunnel_count(b.inst), 0u);
    EXPECT_EQ(log.count("that has ended here"), 2u);
    // The same stamp from another peer, and a new one from this peer, are attempts.
    EXPECT_EQ(feed(b.inst, loop_addr(40001), connect_frame("carol", "", old_stamp)), 0);
    // Ended stamps are remembered together with the peer's id, so the same number from carol is a
    // first attempt like any other.
    EXPECT_NE(tunnel_of(b.inst, "carol"), nullptr);
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", old_stamp + 1)), 0);
    EXPECT_NE(tunnel_of(b.inst, "alice"), nullptr);
    // A release period on, the old stamp no longer names an ended tunnel.
    p2pex_tunnel_cb *again = tunnel_of(b.inst, "alice");
    // The second tunnel is ended so that a tunnel found under "alice" at the end of the test can
    // only have been made by the connect with the old stamp.
    locked([&] { return p2pex_tunnel__inactive(again, 0); });
    // 33 s is just over the release period of 32 s. A shorter run would still find the old stamp
    // remembered and the connect below refused.
    v.run(33000);
    ASSERT_EQ(tunnel_of(b.inst, "alice"), nullptr);
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", old_stamp)), 0);
    EXPECT_NE(tunnel_of(b.inst, "alice"), nullptr);
    // The count is still 2: the last connect was not refused.
    EXPECT_EQ(log.count("that has ended here"), 2u);
}

TEST(P2pexTunnel, SilentAddressIsGivenUpAfterFourResends) {
    vnet v;
    v.net.set_rule([](p2pex_datagram &d) {
        // Every datagram to port 9 is dropped, so alice gets neither an answer nor an error and
        // only her own timer can end the attempt.
        return p2pex_addr_port(d.peer) == 9 ? int64_t(p2pex_filter_drop) : int64_t(-1);
    });
    node &a = v.make("alice");
    const uint64_t t0 = v.clock.now;
    p2pex_tunnel_cb *t = open_tunnel(a.inst, 9);
    ASSERT_NE(t, nullptr);
    const uint16_t pa = socket_port(t);
    v.run(12000);
    std::vector<uint64_t> at;
    for (auto &f : v.net.frames(p2pex_dir_send, pa, p2pex_msg_connect)) at.push_back(f.now - t0);
    // The first connect and four resends go out 2 s apart. The fifth time-out, at 10000 ms, sends
    // nothing more and ends the tunnel.
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 2000, 4000, 6000, 8000}));
    auto ended = a.notes(p2pex_notify_inactive);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].at - t0, 10000u);
    EXPECT_EQ(ended[0].note.reason, 0u);
    EXPECT_EQ(tunnel_count(a.inst), 0u);
    // The last tunnel takes the socket and the address entry with it, as the instance listens on
    // no port of its own.
    EXPECT_TRUE(locked([&] { return a.inst->sockets.empty() && a.inst->addrs.empty(); }));
}

// ---- Keep-alive, release, teardown -----------------------------------------------------------

TEST(P2pexKeepalive, OnePerTenSecondsAndReArmedByOtherFrames) {
    pair_net n;
    auto keepalives = [&] { return n.v.net.frames(p2pex_dir_send, n.pa, p2pex_msg_keepalive); };
    n.v.run(55000);
    auto k = keepalives();
    // Five periods of 10 s fit into 55 s; the sixth keep-alive would be due 5 s later.
    ASSERT_EQ(k.size(), 5u);
    for (size_t i = 1; i < k.size(); ++i) EXPECT_EQ(k[i].now - k[i - 1].now, 10000u) << i;

    // A frame sent 4 s before the timer: the timer re-arms for 6 s, the next keep-alive comes
    // 10 s after that frame.
    const uint64_t last = k.back().now;
    // Guards the unsigned subtraction in the next line, which would wrap to a huge run time if the
    // clock had already passed that moment.
    ASSERT_LT(n.v.clock.now, last + 6000);
    n.v.run(last + 6000 - n.v.clock.now);
    const uint64_t sent_at = n.v.clock.now;
    EXPECT_EQ(locked([&] { return p2pex_tunnel__send_msg_ack(n.ta); }), 0);
    n.v.run(12000);
    k = keepalives();
    ASSERT_EQ(k.size(), 6u);
    // If the last keep-alive was at 50 s, the ack goes out at 56 s. The timer fires at 60 s, finds
    // that frame 4 s old and waits 6 s more, so the next keep-alive is sent at 66 s.
    EXPECT_EQ(k.back().now, sent_at + 10000);
    EXPECT_TRUE(n.a.notes(p2pex_notify_inactive).empty());
    EXPECT_TRUE(n.b.notes(p2pex_notify_inactive).empty());
}

TEST(P2pexKeepalive, SilenceEndsTheTunnelAfter32Seconds) {
    for (bool one_keepalive : {false, true}) {
        SCOPED_TRACE(one_keepalive ? "one keep-alive gets through" : "all silent");
        pair_net n;
        const uint64_t t0 = n.v.clock.now;
        const uint16_t pb = n.pb;
        // The flag is shared through a pointer because the rule captures by value: every copy of
        // the rule then sees that the one keep-alive has been let through.
        auto let_one = std::make_shared<bool>(one_keepalive);
        n.v.net.set_rule([let_one, pb, t0](p2pex_datagram &d) -> int64_t {
            // Only what bob sends is held back. Alice's frames still reach him, so sending alone
            // does not keep her tunnel alive; she has to hear something.
            if (p2pex_addr_port(d.local) != pb) return -1;
            if (*let_one && type_of(d) == p2pex_msg_keepalive && d.now > t0 + 15000) {
                *let_one = false;
                return -1;
            }
            return p2pex_filter_drop;
        });
        // The limit leaves room for the longer case. Bob's first keep-alive after 15 s comes at
        // about 20 s and starts the 32 s again, so the end is near 52 s.
        ASSERT_TRUE(n.v.run_until([&] { return !n.a.notes(p2pex_notify_inactive).empty(); }, 80000));
        auto got = n.v.net.frames(p2pex_dir_recv, n.pa);
        ASSERT_FALSE(got.empty());
        const uint64_t last_heard = got.back().now;
        if (one_keepalive) {
            EXPECT_GT(last_heard, t0 + 15000);
        }
        auto ended = n.a.notes(p2pex_notify_inactive);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].note.reason, 0u);
        EXPECT_GE(ended[0].at, last_heard + 32000);
        // The end may come up to 10 ms late, since timers are looked at only when the instance is
        // stepped.
        EXPECT_LE(ended[0].at, last_heard + 32010);
        auto releases = n.v.net.frames(p2pex_dir_send, n.pa, p2pex_msg_release);
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0].now, ended[0].at);
    }
}

TEST(P2pexKeepalive, EndingOnceAndWhoIsTold) {
    struct {
        // Reason 0 is reported whatever direct_call says. Reason 1, an end from the own side, is
        // reported only to a tunnel with direct_call set, so only the pair {1, 0} expects no note.
        uint64_t reason, direct_call;
        size_t notes;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.reason << ", direct call " << c.direct_call);
        pair_net n(c.direct_call);
        locked([&] {
            p2pex_tunnel__inactive(n.ta, c.reason);
            // The second call must find the tunnel already ending and do nothing, which the single
            // release and the count of notes below confirm.
            p2pex_tunnel__inactive(n.ta, c.reason);
            return 0;
        });
        EXPECT_EQ(n.v.net.frames(p2pex_dir_send, n.pa, p2pex_msg_release).size(), 1u);
        auto ended = n.a.notes(p2pex_notify_inactive);
        ASSERT_EQ(ended.size(), c.notes);
        if (c.notes) {
            EXPECT_EQ(ended[0].note.reason, c.reason);
        }
        // The peer hears the release and ends its side (reason 0).
        n.v.run(50);
        ASSERT_EQ(n.b.notes(p2pex_notify_inactive).size(), 1u);
        // The reason given at alice's end does not travel: bob sees reason 0 in each of the cases.
        EXPECT_EQ(n.b.notes(p2pex_notify_inactive)[0].note.reason, 0u);
        EXPECT_EQ(tunnel_count(n.a.inst), 0u);
        EXPECT_EQ(tunnel_count(n.b.inst), 0u);
    }
}

TEST(P2pexKeepalive, DestroyEndsTunnelsWithReasonOne) {
    pair_net n(1);  // alice's tunnels are told directly, also of a local end
    n.v.destroy(n.a);
    // The notes belong to the node, not to the instance, so they can still be read after the
    // instance is gone.
    auto ended = n.a.notes(p2pex_notify_inactive);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].note.reason, 1u);
    n.v.run(50);
    ASSERT_EQ(n.b.notes(p2pex_notify_inactive).size(), 1u);  // the release arrived
}

TEST(P2pexKeepalive, InstanceFreedUnderAReferencedTunnelReportsItsSocket) {
    pair_net n;
    locked([&] { return ++n.ta->refs; });  // as a holder that never lets go would
    // Kept for the check at the end of the test, which only asks whether the handle is still known
    // and does not read through it.
    p2pex_cb *inst = n.a.inst;
    test_support::log_capture log;
    n.v.destroy(n.a);  // freed with the instance, not postponed for ever
    EXPECT_EQ(log.count("socket leak"), 1u);
    EXPECT_FALSE(locked([&] { return p2pex__alive(p2pex_proto_rtdp(), inst); }));
}

// ---- Send queue ------------------------------------------------------------------------------

TEST(P2pexSendQueue, WouldBlockQueuesAndDrainsInOrder) {
    pair_net n;
    n.v.net.block_sends(true);
    std::vector<uint16_t> numbers;
    locked([&] {
        // A send that would block counts as success: the frame goes into the socket's queue with
        // its number already assigned, which is why the queue must be drained in order.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p2pex_tunnel__send_msg_keepalive(n.ta), 0);
        EXPECT_EQ(n.ta->socket->send_queue.size(), 3u);
        // Write readiness is asked for only while something is queued. A UDP socket is nearly
        // always writable, so leaving the flag set would wake every step for nothing; once the
        // queue is empty the flag goes away again.
        EXPECT_EQ(n.ta->socket->poll_flags, netx_ev_read | netx_ev_write | netx_ev_except);
        return 0;
    });
    n.v.run(30);  // writable, but every attempt would still block
    EXPECT_EQ(locked([&] { return n.ta->socket->send_queue.size(); }), 3u);
    n.v.net.clear_frames();
    n.v.net.block_sends(false);
    n.v.run(20);
    locked([&] {
        EXPECT_TRUE(n.ta->socket->send_queue.empty());
        EXPECT_EQ(n.ta->socket->poll_flags, netx_ev_read | netx_ev_except);
        // The receiver counts frames that arrive behind a newer number. Zero shows that the
        // drained frames kept their order.
        EXPECT_EQ(n.tb->not_in_order, 0u);
        return 0;
    });
    auto got = n.v.net.frames(p2pex_dir_recv, n.pb, p2pex_msg_keepalive);
    ASSERT_EQ(got.size(), 3u);
    // The cast keeps the sum in 16 bits, the width of the number; without it the addition is done
    // in int and 65535 + 1 would not be 0.
    EXPECT_EQ(got[1].seq, uint16_t(got[0].seq + 1));
    EXPECT_EQ(got[2].seq, uint16_t(got[1].seq + 1));
}

// ---- Destruction and references ------------------------------------------------------------

TEST(P2pexDestroy, FromACallbackFreesAtTheEndOfThatStep) {
    vnet v;
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    p2pex_tunnel_cb *ta = open_tunnel(a.inst, fixed_port(b.inst));
    ASSERT_NE(ta, nullptr);
    struct probe {
        p2pex_cb *inst;
        // 99 is a value neither call is expected to return, so a callback that never got this far
        // shows up in the checks.
        int64_t destroy_result = 99;
        int64_t wait_result = 99;
        int calls = 0;
    } pr{a.inst};
    locked([&] {
        ta->user = &pr;
        // The lambda captures nothing so that it converts to a plain function pointer. Its state
        // travels through user, which is set just before.
        ta->on_notify = [](void *user, const p2pex_tunnel_notify *note) {
            auto *p = static_cast<probe *>(user);
            if (note->type != p2pex_notify_connected) return;
            ++p->calls;
            // The instance is in the middle of a step here, so the call can only mark it as ending
            // and return 0. The memory is released when that step finishes, after the callback has
            // returned.
            p->destroy_result = p2pex_destroy(p->inst);
            p->wait_result = p2pex_wait(p->inst);  // ending: no step, nested or not
        };
        return 0;
    });
    p2pex_cb *inst = a.inst;
    // The steps are made by hand because alice's handle stops being valid inside the loop. The
    // limit of 100 rounds of 10 ms is one second of virtual time.
    for (int i = 0; i < 100 && pr.calls == 0; ++i) {
        v.clock.now += 10;
        p2pex_wait(b.inst);
        p2pex_wait(inst);
    }
    // The instance is already gone, so the node must forget the handle before the network is torn
    // down at the end of the test.
    a.inst = nullptr;
    ASSERT_EQ(pr.calls, 1);
    EXPECT_EQ(pr.destroy_result, 0);
    EXPECT_EQ(pr.wait_result, 1);
    EXPECT_EQ(p2pex_wait(inst), 1);
    EXPECT_FALSE(locked([&] { return p2pex__alive(p2pex_proto_rtdp(), inst); }));
}

TEST(P2pexConcurrency, TunnelIsFreedOnlyAfterItsCallbackReturns) {
    p2pex_seams seams{};
    seams.no_wait = 1;
    p2pex_param prm{};
    prm.p2pid = len_str_of("alice");
    prm.seams = &seams;
    p2pex_cb *inst = p2pex_create(&prm);
    ASSERT_NE(inst, nullptr);
    // The two promises fix the order of the threads: entered tells the main thread that the
    // callback is running, and release lets the callback return.
    std::promise<void> entered, release;
    struct ctx {
        std::promise<void> *entered;
        std::shared_future<void> go;
    } c{&entered, release.get_future().share()};
    // Another thread makes a loopback tunnel whose connected notification blocks in the callback.
    p2pex_tunnel_cb *t = nullptr;
    std::thread user([&] {
        // This thread holds the module lock when it calls connect, yet the main thread takes the
        // same lock below while the callback is still blocked. The test therefore also depends on
        // the lock being given up around a callback.
        std::lock_guard<std::mutex> g(module_lock());
        p2pex_tunnel_param p{};
        p.inst = inst;
        p.remote_p2pid = len_str_of("alice");
        p.proxy_addr = len_str_of("127.0.0.1");
        p.proxy_port = 9;
        p.user = &c;
        p.on_notify = [](void *user, const p2pex_tunnel_notify *note) {
            if (note->type != p2pex_notify_connected) return;
            auto *cc = static_cast<ctx *>(user);
            cc->entered->set_value();
            cc->go.wait();
        };
        t = p2pex_tunnel__create(&p);
        p2pex_tunnel__connect(t);
    });
    entered.get_future().wait();
    test_support::log_capture log;
    locked([&] {
        p2pex_proto_rtdp()->module->postponed_destroys = 0;  // the first postponement is logged
        // The one reference is held by the running callback. Ending the tunnel now must not free
        // it, because the other thread still returns through it.
        EXPECT_EQ(t->refs, 1);
        return p2pex_tunnel__inactive(t, 0);
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p2pex_wait(inst), 0);
    // Still referenced by the running callback: kept on the destroy list.
    locked([&] {
        EXPECT_TRUE(p2pex__tag_is(t->tag, p2pex_tag_tunnel_inactive));
        EXPECT_EQ(inst->all_tunnels.count, 1u);
        return 0;
    });
    EXPECT_GE(log.count("tunnel have refer:1"), 1u);
    release.set_value();
    // Only after the join has the callback returned and dropped its reference, so the next step
    // can free the tunnel for certain.
    user.join();
    EXPECT_EQ(p2pex_wait(inst), 0);
    EXPECT_EQ(tunnel_count(inst), 0u);
    EXPECT_EQ(p2pex_destroy(inst), 0);
}

// ---- Mended faults ---------------------------------------------------------------------------

TEST(P2pexFaults, EveryAddressLeavesTheTableWithItsTunnel) {
    vnet v;
    node &a = v.make("alice");
    p2pex_tunnel_cb *t = open_tunnel(a.inst, 9);
    ASSERT_NE(t, nullptr);
    test_support::log_capture log;
    locked([&] {
        // A tunnel has two slots for registered addresses. Port 9 took the first when it was
        // opened, 10 takes the second, and 11 finds none left but still enters the address table.
        for (uint16_t port : {10, 11}) {
            const p2pex_addr extra = loop_addr(port);
            EXPECT_EQ(p2pex_tunnel__add_remote_addr(t, &extra), 0);
        }
        return 0;
    });
    EXPECT_EQ(log.count("Logic error"), 1u);  // a third address is not registered, but entered
    locked([&] {
        EXPECT_EQ(a.inst->addrs.size(), 3u);
        EXPECT_EQ(t->registered[0], loop_addr(9));
        EXPECT_EQ(t->registered[1], loop_addr(10));
        p2pex_tunnel__inactive(t, 0);
        // All three entries must go at once when the tunnel ends. One left behind would lead a
        // later frame from that address to a freed tunnel.
        EXPECT_TRUE(a.inst->addrs.empty());
        return 0;
    });
    // A frame from the third address now meets no tunnel: it is answered with a release.
    v.net.clear_frames();
    EXPECT_EQ(feed(a.inst, loop_addr(11), short_frame(p2pex_msg_keepalive)), 0);
    auto sent = v.net.frames(p2pex_dir_send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, p2pex_msg_release);
}

TEST(P2pexFaults, TunnelCountIsBounded) {
    vnet v;
    v.net.set_rule([](p2pex_datagram &) { return p2pex_filter_drop; });
    node &b = v.make("bob", true);
    {
        // The inner scope ends the silence before the capture below is set up; otherwise the line
        // about too many tunnels would not be logged.
        quiet_log quiet;
        // Each connect has an id and an address of its own, ports 20000 to 21023, so every one
        // makes a new tunnel. The refused one comes from port 30000, outside that range.
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ(feed(b.inst, loop_addr(uint16_t(20000 + i)),
                           connect_frame("peer" + std::to_string(i), "", 7)),
                      0);
    }
    EXPECT_EQ(tunnel_count(b.inst), 1024u);
    test_support::log_capture log;
    EXPECT_EQ(feed(b.inst, loop_addr(30000), connect_frame("one-too-many", "", 7)), -1);
    EXPECT_EQ(log.count("too many tunnels(1024)"), 1u);
    EXPECT_EQ(tunnel_of(b.inst, "one-too-many"), nullptr);
    EXPECT_EQ(tunnel_count(b.inst), 1024u);
}

TEST(P2pexFaults, FailedConnectBackStillConnects) {
    vnet v;
    node &b = v.make("bob", true);
    v.net.fail_sends(true);
    test_support::log_capture log;
    // The -1 reports the failed send, not a refused connect: the tunnel stays and both its timers
    // run.
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", 7)), -1);
    EXPECT_EQ(log.count("fail when p2pex_tunnel__send_msg_connect"), 1u);
    p2pex_tunnel_cb *t = tunnel_of(b.inst, "alice");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(b.notes(p2pex_notify_connected).size(), 1u);
    EXPECT_TRUE(locked(
        [&] { return t->connect_state == p2pex_state_connected && t->timer_keepalive && t->timer_release; }));
    // When the peer repeats its connect, the connect-back goes out.
    v.net.fail_sends(false);
    v.net.clear_frames();
    // The repeat carries the same stamp 7, so it belongs to the existing tunnel and is simply
    // answered again. A new stamp would end the tunnel and start another.
    EXPECT_EQ(feed(b.inst, loop_addr(40000), connect_frame("alice", "", 7)), 0);
    auto sent = v.net.frames(p2pex_dir_send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, p2pex_msg_connect);
}

TEST(P2pexTunnel, ConnectKindsChooseTheirDestinations) {
    vnet v;
    v.net.set_rule([](p2pex_datagram &) { return p2pex_filter_drop; });
    node &a = v.make("alice");
    p2pex_tunnel_cb *t = open_tunnel(a.inst, 7000);
    ASSERT_NE(t, nullptr);
    locked([&] {
        // Each address field gets a port or address of its own, so the recorded destinations tell
        // which field a kind has used.
        t->proxy_addr_in = loop_addr(7100);
        t->remote_addr_private = p2pex_addr_make(0xC0A80005, 7200);
        // The highest port makes the guesses wrap in 16 bits: 65535 + 1 is 0 and is left out,
        // 65535 + 2 is 1, so kind 2 sends two datagrams here instead of three.
        t->remote_addr_public = p2pex_addr_make(0xC6120005, 65535);
        t->scan = 4321;
        return 0;
    });
    struct {
        int64_t kind;
        std::vector<p2pex_addr> to;
    } cases[] = {
        {1, {loop_addr(7100)}},
        // the public port and two above it, never port 0
        {2, {p2pex_addr_make(0xC6120005, 65535), p2pex_addr_make(0xC6120005, 1)}},
        {3, {p2pex_addr_make(0xC0A80005, 7200)}},
        {4, {loop_addr(7000)}},
        {5, {p2pex_addr_make(0xC6120005, 4321)}},
    };
    for (const auto &c : cases) {
        v.net.clear_frames();
        EXPECT_EQ(locked([&] { return p2pex_tunnel__send_msg_connect(t, 0, c.kind); }), 0) << c.kind;
        std::vector<p2pex_addr> to;
        for (auto &f : v.net.frames(p2pex_dir_send)) to.push_back(f.peer);
        EXPECT_EQ(to.size(), c.to.size()) << c.kind;
        // The size check above does not stop the test, so the loop is limited to the shorter list
        // and cannot read past either end.
        for (size_t i = 0; i < std::min(to.size(), c.to.size()); ++i)
            EXPECT_EQ(p2pex__addr_key(to[i]), p2pex__addr_key(c.to[i])) << c.kind;
    }
    test_support::log_capture log;
    // Kinds run from 1 to 5; the next number is refused and logged.
    EXPECT_EQ(locked([&] { return p2pex_tunnel__send_msg_connect(t, 0, 6); }), -1);
    EXPECT_EQ(log.count("invalid connect type"), 1u);
}

// ---- Rebinding through the filter ------------------------------------------------------------

TEST(P2pexTunnel, RebindingEndsBothSidesAndANewTunnelConnects) {
    pair_net n;
    const uint64_t at = n.v.clock.now + 3000;
    // Flipping one bit gives a port that is certain to differ from the present one and, as only
    // bit 14 changes, stays within 16 bits.
    n.v.net.rebind(loop_addr(n.pa), uint16_t(n.pa ^ 0x4000), at);
    // Alice's next keep-alive arrives from the new port: bob knows no tunnel there and answers
    // with a release, which reaches alice through the mapping.
    ASSERT_TRUE(n.v.run_until([&] { return !n.a.notes(p2pex_notify_inactive).empty(); }, 15000));
    EXPECT_EQ(n.a.notes(p2pex_notify_inactive)[0].note.reason, 0u);
    // Alice's next keep-alive is due at most 10 s after the change, and the remaining 100 ms allow
    // for the way there and back.
    EXPECT_LE(n.a.notes(p2pex_notify_inactive)[0].at, at + 10100);
    EXPECT_TRUE(n.b.notes(p2pex_notify_inactive).empty());
    // Bob keeps sending to the old mapping, hears nothing and ends by his 32 s timer.
    ASSERT_TRUE(n.v.run_until([&] { return !n.b.notes(p2pex_notify_inactive).empty(); }, 40000));
    EXPECT_EQ(n.b.notes(p2pex_notify_inactive)[0].note.reason, 0u);
    n.v.run(20);
    EXPECT_EQ(tunnel_count(n.a.inst), 0u);
    EXPECT_EQ(tunnel_count(n.b.inst), 0u);
    locked([&] {
        EXPECT_TRUE(n.a.inst->sockets.empty());
        EXPECT_TRUE(n.a.inst->addrs.empty());
        EXPECT_TRUE(n.b.inst->addrs.empty());
        // Bob's listening socket belongs to the instance and not to the tunnel, so it outlives the
        // tunnel and can accept the new connect below.
        EXPECT_EQ(n.b.inst->sockets.size(), 1u);  // the listening port only
        return 0;
    });
    p2pex_tunnel_cb *again = open_tunnel(n.a.inst, n.pb);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(p2pex_notify_connected).size() == 2; }, 1000));
    EXPECT_EQ(n.b.notes(p2pex_notify_connected).size(), 2u);
}

// ---- The test network ------------------------------------------------------------------------

struct shaped_run {
    std::vector<std::pair<uint16_t, int64_t>> sent;  // number and verdict of each keep-alive
    std::vector<std::pair<uint16_t, uint64_t>> got;  // number and arrival delay
    uint64_t not_in_order = 0;
};

// Runs the same traffic through an impaired network and returns what was sent and received. Time
// is virtual and the chances come from the seed, so two runs with one seed can be compared value
// by value.
shaped_run shaped(uint64_t seed) {
    shaped_run out;
    vnet v(seed);
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    const uint16_t pb = fixed_port(b.inst);
    p2pex_tunnel_cb *ta = open_tunnel(a.inst, pb);
    EXPECT_TRUE(v.run_until([&] { return a.notes(p2pex_notify_connected).size() == 1; }, 1000));
    const uint16_t pa = socket_port(ta);
    p2pex_tunnel_cb *tb = tunnel_of(b.inst, "alice");
    // The impairments are switched on only after the connection stands, so that loss cannot hit
    // the opening and the records hold nothing but the keep-alives.
    v.net.clear_frames();
    v.net.set_loss(20);
    v.net.set_delay(20, 80);
    v.net.set_reorder(10, 30);
    v.net.set_duplicate(5);
    for (int i = 0; i < 500; ++i) {
        locked([&] { return p2pex_tunnel__send_msg_keepalive(ta); });
        v.run(10);
    }
    // Lets the last datagrams arrive: the longest delay checked by the test is 120 ms, well below
    // these 300.
    v.run(300);
    std::map<uint16_t, uint64_t> sent_at;
    for (auto &f : v.net.frames(p2pex_dir_send, pa, p2pex_msg_keepalive)) {
        out.sent.emplace_back(f.seq, f.verdict);
        // A duplicate arrives with the number of its original, so both arrivals are measured from
        // the same sending time.
        sent_at[f.seq] = f.now;
    }
    for (auto &f : v.net.frames(p2pex_dir_recv, pb, p2pex_msg_keepalive))
        out.got.emplace_back(f.seq, f.now - sent_at[f.seq]);
    out.not_in_order = locked([&] { return tb->not_in_order; });
    return out;
}

TEST(P2pexImpair, SeededImpairmentsRepeatAndShapeTraffic) {
    const shaped_run r = shaped(42);
    // Exactly the 500 sent by hand: they follow each other every 10 ms and keep putting off the
    // timer's own keep-alive.
    ASSERT_EQ(r.sent.size(), 500u);
    size_t dropped = 0;
    for (auto &s : r.sent) dropped += s.second == p2pex_filter_drop;
    // The expected loss is 100 with a standard deviation of about 9, the root of 500 x 0.2 x 0.8,
    // so the limits lie more than four deviations away on either side.
    EXPECT_GT(dropped, 60u);  // 20 % of 500, well inside the binomial spread
    EXPECT_LT(dropped, 140u);
    std::set<uint16_t> distinct;
    size_t inversions = 0;
    for (size_t i = 0; i < r.got.size(); ++i) {
        distinct.insert(r.got[i].first);
        EXPECT_GE(r.got[i].second, 20u);
        // At most 80 ms of delay, 30 ms more for a reordered datagram and 10 ms for the stepping
        // of the clock.
        EXPECT_LE(r.got[i].second, 80u + 30u + 10u);
        // The difference is taken in 16 bits. If 100 arrives after 103 it is 65533 and counts as
        // an inversion, while a gap of 3 or a duplicate with 0 does not. The first entry has no
        // predecessor.
        if (i && uint16_t(r.got[i].first - r.got[i - 1].first) > 5000) ++inversions;
    }
    EXPECT_EQ(distinct.size(), 500 - dropped);  // everything not lost arrives
    EXPECT_GT(r.got.size(), distinct.size());   // some twice
    EXPECT_GT(inversions, 0u);                  // some overtaken
    EXPECT_GT(r.not_in_order, 0u);              // late and repeated numbers are dropped by the receiver

    // The same seed gives the same network, another seed another one.
    const shaped_run again = shaped(42);
    EXPECT_EQ(again.sent, r.sent);
    EXPECT_EQ(again.got, r.got);
    EXPECT_NE(shaped(43).sent, r.sent);
}

TEST(P2pexImpair, PublicAliasOverLoopback) {
    vnet v;
    node &b = v.make("bob", true);
    node &a = v.make("alice");
    p2pex_tunnel_cb *ta = open_tunnel(a.inst, fixed_port(b.inst));
    ASSERT_NE(ta, nullptr);
    const uint16_t pa = socket_port(ta);
    const p2pex_addr seen = p2pex_addr_make(0xC6120002, pa);  // 198.18.0.2
    // The alias needs alice's port, which exists only once the tunnel is open. It is set before
    // the first step, so bob knows her by the public address from the first datagram on.
    v.net.alias(loop_addr(pa), seen);
    ASSERT_TRUE(v.run_until([&] { return a.notes(p2pex_notify_connected).size() == 1; }, 1000));
    p2pex_tunnel_cb *tb = tunnel_of(b.inst, "alice");
    ASSERT_NE(tb, nullptr);
    locked([&] {
        EXPECT_EQ(tb->remote_addr_ind, seen);
        EXPECT_EQ(tb->unlimited_bandwidth, 0u);  // a public address
        EXPECT_EQ(ta->unlimited_bandwidth, 1u);  // bob is on loopback
        return 0;
    });
    v.run(25000);  // keep-alives both ways through the mapping
    EXPECT_TRUE(a.notes(p2pex_notify_inactive).empty());
    EXPECT_TRUE(b.notes(p2pex_notify_inactive).empty());
    // Bob addresses his keep-alives to the public address, so this shows that the mapping is also
    // used on the way back.
    EXPECT_FALSE(v.net.frames(p2pex_dir_send, fixed_port(b.inst), p2pex_msg_keepalive).empty());
}

// ---- Concurrency -----------------------------------------------------------------------------

TEST(P2pexConcurrency, OwnThreadInstancesComeAndGoWhileDatagramsArrive) {
    quiet_log quiet;
    // All instances below bind this one port in turn. Each creation succeeds only if the
    // destruction before it has really closed the socket, and the sender can keep a single target.
    const uint16_t port = free_udp_port();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::vector<uint8_t>> mix = {short_frame(p2pex_msg_keepalive),
                                                 short_frame(p2pex_msg_ack_req, p2pex_seq_none, true),
                                                 {0x13, 0x00, 0x01},
                                                 short_frame(p2pex_msg_release),
                                                 short_frame(p2pex_msg_data, 17)};
        for (uint64_t i = 0; !stop.load() && i < 5000000; ++i) {
            // Of every six datagrams five come from the mix and the sixth is a connect. For
            // example 16 % 6 is 4 and picks the data frame, while 11 % 6 is 5 and makes a connect
            // from peer11 with stamp 11.
            std::vector<uint8_t> d = i % 6 == 5
                                         ? connect_frame("peer" + std::to_string(i % 50), "", uint32_t(i))
                                         : mix[i % 6 % mix.size()];
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sent.fetch_add(1);
            if (i % 64 == 0) std::this_thread::yield();
        }
        close(s);
    });
    p2pex_seams seams{};
    seams.local_ip = 0x7F000001;
    for (int i = 0; i < 200; ++i) {
        int64_t p = port;
        p2pex_param prm{};
        std::string id = "owner" + std::to_string(i);
        prm.p2pid = len_str_slice(id.data(), id.size());
        prm.proxy_local = 1;
        prm.ports = &p;
        prm.port_counts = 1;
        prm.own_thread = 1;
        prm.wait_time = 1;
        prm.seams = &seams;
        p2pex_cb *inst = p2pex_create(&prm);
        ASSERT_NE(inst, nullptr) << i;
        // The pause runs from 500 to 1400 microseconds, so that destruction meets the instance's
        // own thread at different points of its step.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (i % 10)));
        ASSERT_EQ(p2pex_destroy(inst), 0) << i;
        // The own thread must be finished with the instance by the time p2pex_destroy returns; a
        // handle still known here would mean that it was freed later or not at all.
        ASSERT_FALSE(locked([&] { return p2pex__alive(p2pex_proto_rtdp(), inst); })) << i;
        EXPECT_EQ(p2pex_wait(inst), 1);
    }
    // Set before the join, since the sender otherwise runs on until its limit of five million
    // datagrams.
    stop = true;
    sender.join();
    EXPECT_GT(sent.load(), 200u);
}

TEST(P2pexConcurrency, DestroyFromAnotherThreadWhileTheOwnerSteps) {
    quiet_log quiet;
    for (int round = 0; round < 50; ++round) {
        int64_t port = 0;
        p2pex_param prm{};
        prm.p2pid = len_str_of("stepped");
        prm.proxy_local = 1;
        prm.ports = &port;
        prm.port_counts = 1;
        prm.wait_time = 2;
        p2pex_cb *inst = p2pex_create(&prm);
        ASSERT_NE(inst, nullptr);
        std::atomic<int> steps{0};
        std::thread owner([&] {
            // The owner's loop ends by itself: p2pex_wait returns something other than 0 once the
            // instance is ending or gone. The upper limit only keeps a failure from looping for
            // ever.
            for (int i = 0; i < 100000 && p2pex_wait(inst) == 0; ++i) steps.fetch_add(1);
        });
        while (steps.load() < 3) std::this_thread::yield();
        // At least three steps have been made by now, so the destruction comes from outside while
        // the owner is inside its loop, possibly in the middle of a step.
        EXPECT_EQ(p2pex_destroy(inst), 0);
        owner.join();
        EXPECT_EQ(p2pex_wait(inst), 1);
        EXPECT_FALSE(locked([&] { return p2pex__alive(p2pex_proto_rtdp(), inst); }));
    }
}

}  // namespace
