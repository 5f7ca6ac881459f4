// Opening tunnels through a proxy: registration, relay, punching, fall-backs and port scanning,
// on loopback with a virtual clock. Every test confines the network to its own sockets, so that
// punches to neighbouring ports and scans reach no other program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "mp2pex/p2pex_test_support.h"

using namespace p2pex_test;

namespace {

constexpr uint32_t kPublicA = 0xC6120002;  // 198.18.0.2
constexpr uint32_t kPublicB = 0xC6120003;  // 198.18.0.3

p2pex_addr loop_addr(uint16_t port) {
    return p2pex_addr_make(0x7F000001, port);
}

uint16_t socket_port(p2pex_tunnel_cb *t) {
    return locked([&] { return t->socket ? t->socket->local_port : uint16_t(0); });
}

// A connect message as a peer or another proxy sends it.
std::vector<uint8_t> connect_msg(const std::string &from, const std::string &to, uint8_t forward_count,
                                 const p2pex_addr &lan, const p2pex_addr &pub, uint32_t stamp = 77,
                                 uint8_t request_new_port = 0) {
    std::vector<uint8_t> f(p2pex_frame_max);
    p2pex_connect_info ci{};
    ci.forward_count = forward_count;
    ci.request_new_port = request_new_port;
    ci.first_frag = 1;
    ci.from = from.data();
    ci.from_len = uint32_t(from.size());
    ci.to = to.data();
    ci.to_len = uint32_t(to.size());
    ci.private_addr = lan;
    ci.public_addr = pub;
    ci.stamp = stamp;
    f.resize(size_t(p2pex_frame__build_connect(f.data(), f.size(), &ci)));
    p2pex_frame__seal(p2pex_proto_rtdp(), f.data(), f.size(), p2pex_msg_connect, p2pex_seq_none, false);
    return f;
}

// A recorded connect frame, parsed.
struct seen_connect {
    mtunnel_impair::frame_record rec;
    p2pex_connect_info ci;
    std::string from, to;
};
std::vector<seen_connect> connects(mtunnel_impair &net, uint64_t dir, uint16_t local_port = 0) {
    std::vector<seen_connect> out;
    for (auto &r : net.frames(dir, local_port, p2pex_msg_connect)) {
        seen_connect c{r, {}, {}, {}};
        const char *why = "";
        if (p2pex_frame__parse_connect(c.rec.plain.data(), c.rec.plain.size(), &c.ci, &why) != 0) continue;
        c.from.assign(c.ci.from, c.ci.from_len);
        c.to.assign(c.ci.to, c.ci.to_len);
        c.ci.from = c.ci.to = nullptr;  // pointed into the record
        out.push_back(std::move(c));
    }
    return out;
}

// A proxy P with two peers A and B registered at it (tunnels by address to P, kept). Either peer
// may sit behind a NAT that shows its sockets at a public address.
struct proxy_net {
    vnet v;
    const std::string pid = random_id("proxy"), aid = random_id("alice"), bid = random_id("bob");
    node &p, &a, &b;
    uint16_t pp;
    p2pex_tunnel_cb *reg_a = nullptr, *reg_b = nullptr;

    proxy_net(bool nat_a, bool nat_b)
        : p(v.make(pid, true)), a(v.make(aid)), b(v.make(bid)), pp(fixed_port(p.inst)) {
        v.net.confine(own_sockets(v));
        if (nat_a) v.net.nat(kPublicA, [this](const p2pex_addr &r) { return owns(a.inst, r); });
        if (nat_b) v.net.nat(kPublicB, [this](const p2pex_addr &r) { return owns(b.inst, r); });
        reg_a = open_tunnel(a.inst, pp);
        reg_b = open_tunnel(b.inst, pp);
        EXPECT_TRUE(v.run_until([&] { return connected(a, reg_a) && connected(b, reg_b); }, 1000));
        EXPECT_EQ(tunnel_of(a.inst, pid), reg_a);  // the proxy's id came with its connect-back
        EXPECT_NE(tunnel_of(p.inst, aid), nullptr);
        EXPECT_NE(tunnel_of(p.inst, bid), nullptr);
    }
    static bool connected(node &n, p2pex_tunnel_cb *t) {
        for (auto &e : n.notes(p2pex_notify_connected))
            if (e.tunnel == t) return true;
        return false;
    }
    static std::vector<event> ended(node &n, p2pex_tunnel_cb *t) {
        std::vector<event> out;
        for (auto &e : n.notes(p2pex_notify_inactive))
            if (!t || e.tunnel == t) out.push_back(e);
        return out;
    }
};

TEST(P2pexProxy, RelayedOpeningConnectsDirectlyAndOutlivesTheProxy) {
    proxy_net n(true, true);
    const uint16_t pa = socket_port(n.reg_a), pb = socket_port(n.reg_b);
    n.v.net.clear_frames();
    p2pex_tunnel_cb *ta = open_via_proxy(n.a.inst, n.bid, n.pp);
    ASSERT_NE(ta, nullptr);
    p2pex_tunnel_cb *tb = nullptr;
    ASSERT_TRUE(n.v.run_until(
        [&] {
            tb = tunnel_of(n.b.inst, n.aid);
            return tb && proxy_net::connected(n.a, ta) && proxy_net::connected(n.b, tb);
        },
        3000));

    // The tunnel to B shares the registration socket, so P saw it at the registered mapping.
    EXPECT_EQ(socket_port(ta), pa);
    // P relayed A's connect to B's registration with the forward count 1 and A's public address.
    bool relayed_a = false;
    for (auto &c : connects(n.v.net, p2pex_dir_send, n.pp)) {
        EXPECT_EQ(c.ci.forward_count, 1);
        if (c.from == n.aid && c.to == n.bid) {
            relayed_a = true;
            EXPECT_EQ(c.ci.public_addr, p2pex_addr_make(kPublicA, pa));
            EXPECT_EQ(c.ci.private_addr, loop_addr(pa));
            EXPECT_EQ(c.rec.peer, loop_addr(pb));
        }
    }
    EXPECT_TRUE(relayed_a);
    // Then directly: each side's current remote address is the other's public one, never P's.
    locked([&] {
        EXPECT_EQ(ta->remote_addr_ind, p2pex_addr_make(kPublicB, pb));
        EXPECT_EQ(tb->remote_addr_ind, p2pex_addr_make(kPublicA, pa));
        EXPECT_EQ(ta->role, p2pex_role_initiator);
        EXPECT_EQ(tb->role, p2pex_role_responder);
        EXPECT_EQ(ta->mode, p2pex_mode_proxy);
        EXPECT_EQ(tb->mode, p2pex_mode_proxy);
        EXPECT_EQ(tb->proxy_addr_in, loop_addr(n.pp));
        EXPECT_EQ(ta->timer_connect, nullptr);
        EXPECT_EQ(tb->timer_connect, nullptr);
        return 0;
    });

    // Without the proxy the direct tunnel lives on, on keep-alives alone.
    const uint64_t gone = n.v.clock.now;
    n.v.destroy(n.p);
    n.v.run(45000, 50);
    EXPECT_TRUE(proxy_net::ended(n.a, ta).empty());
    EXPECT_TRUE(proxy_net::ended(n.b, tb).empty());
    EXPECT_EQ(proxy_net::ended(n.a, n.reg_a).size(), 1u);  // the proxy's release ended the registrations
    EXPECT_EQ(proxy_net::ended(n.b, n.reg_b).size(), 1u);
    size_t late_keepalives = 0;
    for (auto &f : n.v.net.frames(p2pex_dir_recv, pb, p2pex_msg_keepalive))
        if (f.now > gone + 30000) ++late_keepalives;
    EXPECT_GE(late_keepalives, 1u);
    EXPECT_EQ(tunnel_of(n.a.inst, n.bid), ta);
    EXPECT_EQ(tunnel_of(n.b.inst, n.aid), tb);
}

TEST(P2pexProxy, RelayKeepsTheFirstPublicAddressAndStopsAtSixteen) {
    proxy_net n(false, false);
    const uint16_t pb = socket_port(n.reg_b);
    const p2pex_addr src = loop_addr(45001);  // another proxy or a peer, unknown to P
    const p2pex_addr earlier = p2pex_addr_make(0xC6120009, 1234);
    struct {
        uint8_t count;
        p2pex_addr pub;
        bool relayed;
        p2pex_addr want_pub;
    } cases[] = {
        {0, p2pex_addr{}, true, src},   // from the originator: P fills in the source
        {1, earlier, true, earlier},    // relayed before: the first proxy's view stays
        {15, earlier, true, earlier},   // relayed with 16
        {16, earlier, false, earlier},  // would loop between proxies: dropped
        {255, earlier, false, earlier},
    };
    uint32_t stamp = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "forward count " << int(c.count));
        n.v.net.clear_frames();
        test_support::log_capture log;
        EXPECT_EQ(feed(n.p.inst, src, connect_msg(n.aid, n.bid, c.count, src, c.pub, ++stamp)), 0);
        auto sent = connects(n.v.net, p2pex_dir_send, n.pp);
        ASSERT_EQ(sent.size(), c.relayed ? 1u : 0u);
        if (c.relayed) {
            EXPECT_EQ(sent[0].ci.forward_count, c.count + 1);
            EXPECT_EQ(sent[0].ci.public_addr, c.want_pub);
            EXPECT_EQ(sent[0].ci.stamp, stamp);
            EXPECT_EQ(sent[0].rec.peer, loop_addr(pb));
            EXPECT_TRUE(sent[0].rec.scrambled);  // on P's tunnel to B, which B's capability allows
        } else {
            EXPECT_EQ(log.count("reached 16, drop"), 1u);
        }
        EXPECT_EQ(tunnel_count(n.p.inst), 2u);  // relaying makes no tunnel at P
    }

    // A target that never registered: P logs and sends nothing.
    n.v.net.clear_frames();
    test_support::log_capture log;
    EXPECT_EQ(feed(n.p.inst, src, connect_msg(n.aid, "nobody", 0, src, p2pex_addr{})), -1);
    EXPECT_EQ(log.count("fail when p2pex_tunnel__get"), 1u);
    EXPECT_TRUE(connects(n.v.net, p2pex_dir_send).empty());

    // A relayed connect for another id at an instance that relays nothing: dropped, nothing made.
    const size_t before = tunnel_count(n.b.inst);
    EXPECT_EQ(feed(n.b.inst, loop_addr(n.pp), connect_msg(n.aid, "carol", 1, src, src)), 0);
    EXPECT_EQ(log.count("to_p2pid is not me and me does not enable proxy, ingore"), 1u);
    EXPECT_EQ(tunnel_count(n.b.inst), before);
    EXPECT_TRUE(connects(n.v.net, p2pex_dir_send).empty());
}

TEST(P2pexProxy, UnregisteredTargetIsGivenUpAfterTenSeconds) {
    proxy_net n(false, false);
    n.v.net.clear_frames();
    test_support::log_capture log;
    const uint64_t t0 = n.v.clock.now;
    p2pex_tunnel_cb *t = open_via_proxy(n.a.inst, random_id("nobody"), n.pp);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(locked([&] { return t->connect_state; }), p2pex_state_via_proxy);
    n.v.run(12000);
    std::vector<uint64_t> at;
    for (auto &c : connects(n.v.net, p2pex_dir_send, socket_port(n.reg_a))) {
        EXPECT_EQ(c.rec.peer, loop_addr(n.pp));
        EXPECT_EQ(c.ci.forward_count, 0);
        at.push_back(c.rec.now - t0);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 2000, 4000, 6000, 8000}));
    EXPECT_EQ(log.count("fail when p2pex_tunnel__get"), 5u);
    EXPECT_TRUE(connects(n.v.net, p2pex_dir_send, n.pp).empty());  // P relayed nothing
    auto ended = proxy_net::ended(n.a, t);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].at - t0, 10000u);
    EXPECT_EQ(ended[0].note.reason, 0u);
    EXPECT_EQ(log.count("connect proxy fail"), 1u);
    EXPECT_EQ(tunnel_count(n.a.inst), 1u);  // the registration only
}

TEST(P2pexProxy, BlockedDirectPathFallsBackTwiceThenBothSidesEnd) {
    proxy_net n(true, false);
    // No datagram passes directly between A's and B's sockets, whichever they are.
    n.v.net.set_rule([&n](p2pex_datagram &d) -> int64_t {
        const bool ab = owns(n.a.inst, d.local) && owns(n.b.inst, d.peer);
        const bool ba = owns(n.b.inst, d.local) && owns(n.a.inst, d.peer);
        return ab || ba ? int64_t(p2pex_filter_drop) : int64_t(-1);
    });
    const uint16_t pa = socket_port(n.reg_a);
    n.v.net.clear_frames();
    const uint64_t t0 = n.v.clock.now;
    p2pex_tunnel_cb *ta = open_via_proxy(n.a.inst, n.bid, n.pp);
    ASSERT_NE(ta, nullptr);
    const uint32_t first_stamp = locked([&] { return ta->own_stamp; });
    ASSERT_TRUE(n.v.run_until([&] { return !proxy_net::ended(n.a, ta).empty(); }, 20000));
    n.v.run(12000);

    // A fell back twice, each time from a new socket, with request_new_port and a new stamp.
    std::vector<seen_connect> fallbacks;
    for (auto &c : connects(n.v.net, p2pex_dir_send))
        if (c.from == n.aid && c.ci.request_new_port && c.ci.forward_count == 0) fallbacks.push_back(c);
    ASSERT_EQ(fallbacks.size(), 2u);
    std::set<uint32_t> stamps{first_stamp};
    std::set<uint16_t> ports{pa};
    for (auto &c : fallbacks) {
        EXPECT_EQ(c.rec.peer, loop_addr(n.pp));
        EXPECT_EQ(c.ci.public_addr, p2pex_addr{});
        stamps.insert(c.ci.stamp);
        ports.insert(p2pex_addr_port(c.rec.local));
    }
    EXPECT_EQ(stamps.size(), 3u);
    EXPECT_EQ(ports.size(), 3u);
    // P relayed them with A's new public addresses; B answered each from a new socket of its own.
    size_t relayed_new_port = 0;
    for (auto &c : connects(n.v.net, p2pex_dir_send, n.pp))
        if (c.from == n.aid && c.ci.request_new_port) {
            ++relayed_new_port;
            EXPECT_EQ(p2pex_addr_ip(c.ci.public_addr), kPublicA);
            EXPECT_NE(p2pex_addr_port(c.ci.public_addr), pa);
        }
    EXPECT_EQ(relayed_new_port, 2u);

    // A ends within 20 s, B (each incarnation of its side) within 30 s, all with notification 3.
    auto a_end = proxy_net::ended(n.a, ta);
    ASSERT_EQ(a_end.size(), 1u);
    EXPECT_EQ(a_end[0].note.reason, 0u);
    EXPECT_LE(a_end[0].at - t0, 20000u);
    std::vector<event> b_end;
    for (auto &e : proxy_net::ended(n.b, nullptr))
        if (e.tunnel != n.reg_b) b_end.push_back(e);
    ASSERT_EQ(b_end.size(), 3u);  // two ended by A's new stamps, the last by its own time-outs
    for (auto &e : b_end) {
        EXPECT_EQ(e.note.reason, 0u);
        EXPECT_LE(e.at - t0, 30000u);
    }
    EXPECT_TRUE(proxy_net::connected(n.a, n.reg_a));
    EXPECT_TRUE(n.a.notes(p2pex_notify_connected).size() == 1u);  // the registration only
    // Nothing is left in any state: the registrations and their sockets only.
    EXPECT_EQ(tunnel_of(n.a.inst, n.bid), nullptr);
    EXPECT_EQ(tunnel_of(n.b.inst, n.aid), nullptr);
    EXPECT_EQ(tunnel_count(n.a.inst), 1u);
    EXPECT_EQ(tunnel_count(n.b.inst), 1u);
    EXPECT_EQ(locked([&] { return n.a.inst->sockets.size(); }), 1u);
    EXPECT_EQ(locked([&] { return n.b.inst->sockets.size(); }), 1u);
}

TEST(P2pexProxy, PunchesWrapPastPortZeroAndAFailedPunchKeepsTheSequence) {
    for (const bool fail_public : {false, true}) {
        SCOPED_TRACE(fail_public ? "punches to the public address fail" : "all sent");
        vnet v;
        v.net.confine(own_sockets(v));
        if (fail_public)
            v.net.set_rule([](p2pex_datagram &d) {
                return p2pex_addr_ip(d.peer) == kPublicA ? int64_t(p2pex_filter_fail) : int64_t(-1);
            });
        node &b = v.make(random_id("bob"), true);
        const std::string aid = random_id("alice");
        const p2pex_addr proxy = loop_addr(45002);
        const p2pex_addr lan = p2pex_addr_make(0xC6130102, 5000);  // 198.19.1.2
        const p2pex_addr pub = p2pex_addr_make(kPublicA, 65535);
        test_support::log_capture log;
        EXPECT_EQ(feed(b.inst, proxy, connect_msg(aid, "", 1, lan, pub)), fail_public ? -1 : 0);
        p2pex_tunnel_cb *t = tunnel_of(b.inst, aid);
        ASSERT_NE(t, nullptr);
        std::vector<std::pair<p2pex_addr, int64_t>> to;
        for (auto &c : connects(v.net, p2pex_dir_send)) to.emplace_back(c.rec.peer, c.rec.verdict);
        const int64_t punch = fail_public ? p2pex_filter_fail : p2pex_filter_drop;
        const std::vector<std::pair<p2pex_addr, int64_t>> want = {
            {proxy, p2pex_filter_drop},  // kind 1 back through the proxy
            {pub, punch},                // kind 2: 65535, then 65535 + 2 = 1; never 0
            {p2pex_addr_make(kPublicA, 1), punch},
            {lan, p2pex_filter_drop},  // kind 3
        };
        EXPECT_EQ(to, want);
        locked([&] {
            EXPECT_EQ(t->connect_state, p2pex_state_direct);
            EXPECT_NE(t->timer_connect, nullptr);
            EXPECT_EQ(t->remote_addr_public, pub);
            EXPECT_EQ(t->remote_addr_private, lan);
            EXPECT_EQ(t->peer_stamp, 77u);
            return 0;
        });
        // The timer goes on: the punches are repeated after 2 s.
        v.net.clear_frames();
        v.run(2000);
        EXPECT_EQ(connects(v.net, p2pex_dir_send).size(), 3u);
    }
}

TEST(P2pexProxy, RelayedAnswerInStateOne) {
    // The initiator waits for the proxy's relay of the peer's answer; that answer brings the peer's
    // addresses and sets off the punches, led by the initiator's own connect through the proxy once
    // more (the peer may be opening towards us too and never have had it). An answer that asks for
    // a new port is the peer's fall-back of an attempt of its own: the peer's id is the lower here
    // (shorter), so the initiator gives its attempt up and answers from a new socket.
    for (const bool new_port : {false, true}) {
        SCOPED_TRACE(new_port ? "answer asks for a new port" : "plain answer");
        vnet v;
        v.net.confine(own_sockets(v));
        node &p = v.make(random_id("proxy"), true);
        node &a = v.make(random_id("alice"));
        const std::string bid = random_id("bob");
        p2pex_tunnel_cb *t = open_via_proxy(a.inst, bid, fixed_port(p.inst));
        ASSERT_NE(t, nullptr);
        const uint16_t first_port = socket_port(t);
        const p2pex_addr lan = p2pex_addr_make(0xC6130202, 6000), pub = p2pex_addr_make(kPublicB, 7000);
        v.net.clear_frames();
        test_support::log_capture log;
        // On the socket the tunnel sends from, as P's relay arrives there.
        const auto f = connect_msg(bid, "", 1, lan, pub, 55, new_port ? 1 : 0);
        const p2pex_addr from = loop_addr(fixed_port(p.inst));
        EXPECT_EQ(locked([&] { return p2pex__deliver(t->socket, &from, f.data(), f.size()); }), 0);
        std::vector<p2pex_addr> to;
        std::set<uint16_t> from_ports;
        for (auto &c : connects(v.net, p2pex_dir_send)) {
            to.push_back(c.rec.peer);
            from_ports.insert(p2pex_addr_port(c.rec.local));
        }
        EXPECT_EQ(to, (std::vector<p2pex_addr>{from, pub, p2pex_addr_make(kPublicB, 7002),
                                               p2pex_addr_make(kPublicB, 7001), lan}));
        EXPECT_EQ(from_ports.size(), 1u);
        EXPECT_EQ(from_ports.count(first_port), new_port ? 0u : 1u);
        EXPECT_EQ(log.count("unexpect request_new_port"), 0u);
        locked([&] {
            EXPECT_EQ(t->connect_state, p2pex_state_direct);
            EXPECT_EQ(t->role, new_port ? p2pex_role_responder : p2pex_role_initiator);
            EXPECT_EQ(t->peer_stamp, 55u);
            EXPECT_NE(t->timer_connect, nullptr);
            return 0;
        });
    }
}

TEST(P2pexProxy, ResponderAnswersTheInitiatorsRepeatedConnectAgain) {
    // The initiator's connect comes through the proxy once more while the responder punches: its
    // answer through the proxy was lost, and the responder's punches do not pass the initiator's NAT
    // before the initiator sends towards it. The responder answers again as the first time; a
    // repeat that asks for a new port is still refused.
    for (const bool new_port : {false, true}) {
        SCOPED_TRACE(new_port ? "repeat asks for a new port" : "plain repeat");
        vnet v;
        v.net.confine(own_sockets(v));
        node &b = v.make(random_id("bob"), true);
        const std::string aid = random_id("alice");
        const p2pex_addr proxy = loop_addr(45002);
        const p2pex_addr lan = p2pex_addr_make(0xC6130102, 5000), pub = p2pex_addr_make(kPublicA, 6000);
        ASSERT_EQ(feed(b.inst, proxy, connect_msg(aid, "", 1, lan, pub)), 0);
        p2pex_tunnel_cb *t = tunnel_of(b.inst, aid);
        ASSERT_NE(t, nullptr);
        const auto sent = [&] {
            std::vector<std::pair<p2pex_addr, std::string>> to;
            for (auto &c : connects(v.net, p2pex_dir_send)) to.emplace_back(c.rec.peer, c.to);
            return to;
        };
        const auto first = sent();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front().first, proxy);  // the answer through the proxy leads
        v.net.clear_frames();
        test_support::log_capture log;
        EXPECT_EQ(feed(b.inst, proxy, connect_msg(aid, "", 1, lan, pub, 77, new_port ? 1 : 0)),
                  new_port ? -1 : 0);
        if (new_port) {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(log.count("unexpect connect_state[2]"), 1u);
        } else {
            EXPECT_EQ(sent(), first);
            EXPECT_EQ(log.count("unexpect connect_state"), 0u);
        }
        EXPECT_EQ(tunnel_of(b.inst, aid), t);
        EXPECT_EQ(locked([&] { return t->connect_state; }), p2pex_state_direct);
    }
}

// ---- Port scanning ("nat_test" set for the whole process) ---------------------------------------

TEST(EnvCaseNatTest, InitiatorScansInBatchesFromPortOne) {
    const char *c = std::getenv("MLIB_ENV_CASE");
    if (!c || std::string(c) != "nat_test") GTEST_SKIP() << "runs in its own process with nat_test=1";
    vnet v;
    v.net.confine(own_sockets(v));
    node &p = v.make(random_id("proxy"), true);  // reads "nat_test"
    node &a = v.make(random_id("alice"));
    const std::string bid = random_id("bob");
    p2pex_tunnel_cb *t = open_via_proxy(a.inst, bid, fixed_port(p.inst));
    ASSERT_NE(t, nullptr);
    const p2pex_addr lan = p2pex_addr_make(0xC6130202, 6000), pub = p2pex_addr_make(kPublicB, 7000);
    const auto f = connect_msg(bid, "", 1, lan, pub, 55);
    const p2pex_addr from = loop_addr(fixed_port(p.inst));
    ASSERT_EQ(locked([&] { return p2pex__deliver(t->socket, &from, f.data(), f.size()); }), 0);
    const uint64_t t0 = v.clock.now;
    // Four repeats of the punches, then scanning instead of falling back to the proxy.
    v.run(10000);
    locked([&] {
        EXPECT_EQ(t->connect_state, p2pex_state_scanning);
        EXPECT_EQ(t->scan, 1u);
        return 0;
    });
    // The first kind 1 to P, after the relay kind 1 once more and kinds 2 (three datagrams) and 3,
    // and those at each repeat.
    EXPECT_EQ(v.net.frames(p2pex_dir_send, 0, p2pex_msg_connect).size(), 1u + 5u + 4 * 4u);
    v.net.clear_frames();
    v.run(4100);
    std::vector<std::pair<uint64_t, uint16_t>> batches;  // (time, ports)
    uint16_t expect_port = 1;
    for (auto &c : connects(v.net, p2pex_dir_send)) {
        ASSERT_EQ(p2pex_addr_ip(c.rec.peer), kPublicB);
        EXPECT_EQ(p2pex_addr_port(c.rec.peer), expect_port++);
        EXPECT_EQ(c.ci.request_new_port, 0);
        if (batches.empty() || batches.back().first != c.rec.now) batches.emplace_back(c.rec.now, 0);
        ++batches.back().second;
    }
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].first - t0, 12000u);
    EXPECT_EQ(batches[1].first - t0, 14000u);
    EXPECT_EQ(batches[0].second, 100);
    EXPECT_EQ(batches[1].second, 100);

    // The last batch stops at port 65535; the time-out after it gives up.
    locked([&] { return t->scan = 65500; });
    v.net.clear_frames();
    test_support::log_capture log;
    ASSERT_TRUE(v.run_until([&] { return !a.notes(p2pex_notify_inactive).empty(); }, 5000));
    auto last = connects(v.net, p2pex_dir_send);
    ASSERT_EQ(last.size(), 36u);
    EXPECT_EQ(p2pex_addr_port(last.back().rec.peer), 65535);
    EXPECT_EQ(a.notes(p2pex_notify_inactive)[0].note.reason, 0u);
    EXPECT_EQ(log.count("called connect caller fail"), 1u);
}

}  // namespace
