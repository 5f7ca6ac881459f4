// Tunnels opened from both ends at once, on a virtual clock: two peers behind NATs register at a
// proxy and each opens a tunnel to the other as soon as it is registered, a random 0-50 ms apart,
// or both open by address and id. One tunnel must result on each side, connected to the other's,
// no later than a tunnel opened from one end alone (+ 1 s).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mp2pex/p2pex_test_support.h"

using namespace p2pex_test;

namespace {

constexpr uint32_t kPublicA = 0xC6120002;  // 198.18.0.2
constexpr uint32_t kPublicB = 0xC6120003;  // 198.18.0.3

// Port-preserving NATs that, like a home router, drop what reaches a socket behind them from an
// address that socket has not sent to (address- and port-dependent filtering). Called with the
// module lock held, as the filter is.
struct cone_nats {
    std::map<uint16_t, std::set<uint16_t>> asked;  // socket behind a NAT -> ports it sent to
    std::vector<std::function<bool(const p2pex_addr &)>> inside;

    bool behind(const p2pex_addr &real) const {
        for (auto &f : inside)
            if (f(real)) return true;
        return false;
    }
    // The rule of the test network (destination already mapped to the socket's real address).
    int64_t decide(const p2pex_datagram &d) {
        if (behind(d.local)) asked[p2pex_addr_port(d.local)].insert(p2pex_addr_port(d.peer));
        if (behind(d.peer) && !asked[p2pex_addr_port(d.peer)].count(p2pex_addr_port(d.local)))
            return p2pex_filter_drop;
        return -1;
    }
};

// Every usable tunnel of an instance that leads to `peer` (or whose peer is not known yet).
std::vector<p2pex_tunnel_cb *> usable_to(p2pex_cb *inst, const std::string &peer) {
    return locked([&] {
        std::vector<p2pex_tunnel_cb *> out;
        for (auto *t : inst->all_tunnels.snapshot<p2pex_tunnel_cb>())
            if (mtunnel__tag_is(t->tag, mtunnel_tag_tunnel) &&
                (t->remote_p2pid == peer || t->remote_p2pid.empty()))
                out.push_back(t);
        return out;
    });
}

std::string describe(const char *name, p2pex_cb *inst) {
    return locked([&] {
        std::string s = std::string(name) + ":\n";
        for (auto *t : inst->all_tunnels.snapshot<p2pex_tunnel_cb>())
            s += "  " + std::string(t->tag, 4) + " peer '" + t->remote_p2pid + "' state " +
                 std::to_string(t->connect_state) + " role " + std::to_string(t->role) + " remote " +
                 p2pex_addr_ip_text(t->remote_addr_ind) + ":" +
                 std::to_string(p2pex_addr_port(t->remote_addr_ind)) + "\n";
        return s;
    });
}

// No tunnel of the node has ended (no half-opened tunnel was made and dropped).
bool nothing_ended(node &n) {
    return n.notes(p2pex_notify_inactive).empty();
}

std::vector<event> proxy_ended(node &n, p2pex_tunnel_cb *t) {
    std::vector<event> out;
    for (auto &e : n.notes(p2pex_notify_inactive))
        if (e.tunnel == t) out.push_back(e);
    return out;
}

bool connected_note(node &n, p2pex_tunnel_cb *t) {
    for (auto &e : n.notes(p2pex_notify_connected))
        if (e.tunnel == t) return true;
    return false;
}

// One round: A and B behind NATs, a proxy P. Each peer registers at P at its start time and opens a
// tunnel to the other (when `opens` says so) as soon as its registration is connected. Result: the
// clock time from the first open until both ends are connected (0 when that never happened) and
// what each side holds then.
struct round_result {
    uint64_t connect_ms = 0;
    bool one_each = false;  // one usable tunnel on each side, each connected to the other's
    bool messages = false;  // a message each way arrived once
    std::string why;
};

round_result run_round(uint64_t seed, uint64_t start_a, uint64_t start_b, bool a_opens, bool b_opens) {
    round_result out;
    cone_nats nats;  // before the network: the instances' teardown still sends through it
    vnet v(seed);
    const std::string pid = random_id("proxy"), aid = random_id("peer"), bid = random_id("peer");
    node &p = v.make(pid, true);
    node &a = v.make(aid);
    node &b = v.make(bid);
    const uint16_t pp = fixed_port(p.inst);
    v.net.confine(own_sockets(v));
    v.net.nat(kPublicA, [&](const p2pex_addr &r) { return owns(a.inst, r); });
    v.net.nat(kPublicB, [&](const p2pex_addr &r) { return owns(b.inst, r); });
    nats.inside = {[&](const p2pex_addr &r) { return owns(a.inst, r); },
                   [&](const p2pex_addr &r) { return owns(b.inst, r); }};
    v.net.set_rule([&](p2pex_datagram &d) { return nats.decide(d); });
    v.net.set_delay(5, 25);
    v.net.set_jitter_in_order(true);

    struct side {
        node *n;
        std::string peer;
        uint64_t start;
        bool opens;
        p2pex_tunnel_cb *reg = nullptr, *open = nullptr;
        uint64_t opened_at = 0;
    } sides[2] = {{&a, bid, start_a, a_opens}, {&b, aid, start_b, b_opens}};
    const uint64_t t0 = v.clock.now;
    uint64_t first_open = 0;
    auto done = [&] {
        for (auto &s : sides) {
            auto *t = tunnel_of(s.n->inst, s.peer);
            if (!t || !connected_note(*s.n, t)) return false;
        }
        return true;
    };
    for (uint64_t ms = 0; ms < 15000 && !done(); ++ms) {
        for (auto &s : sides) {
            if (!s.reg && ms >= s.start) s.reg = open_tunnel(s.n->inst, pp);
            if (s.reg && s.opens && !s.open && connected_note(*s.n, s.reg)) {
                s.open = open_via_proxy(s.n->inst, s.peer, pp);
                s.opened_at = v.clock.now;
                if (!first_open) first_open = v.clock.now;
            }
        }
        v.run(1, 1);
    }
    (void)t0;
    if (!done()) {
        out.why = "not connected within 15 s\n" + describe("A", a.inst) + describe("B", b.inst);
        return out;
    }
    out.connect_ms = v.clock.now - first_open;
    // Let late datagrams of the opening arrive, then look at what each side holds.
    v.run(3000, 10);
    auto ta = usable_to(a.inst, bid), tb = usable_to(b.inst, aid);
    out.one_each =
        ta.size() == 1 && tb.size() == 1 && locked([&] {
            return ta[0]->connect_state == p2pex_state_connected &&
                   tb[0]->connect_state == p2pex_state_connected &&
                   ta[0]->remote_addr_ind == p2pex_addr_make(kPublicB, tb[0]->socket->local_port) &&
                   tb[0]->remote_addr_ind == p2pex_addr_make(kPublicA, ta[0]->socket->local_port);
        });
    for (auto &s : sides)
        if (s.open && s.open != tunnel_of(s.n->inst, s.peer)) out.one_each = false;  // the user's tunnel
    if (!out.one_each) {
        out.why = describe("A", a.inst) + describe("B", b.inst);
        return out;
    }
    send_message(ta[0], "from a");
    send_message(tb[0], "from b");
    v.run(1000, 10);
    auto got = [](node &n, const std::string &text) {
        size_t k = 0;
        for (auto &m : n.messages()) k += m.data == text;
        return k;
    };
    out.messages = got(b, "from a") == 1 && got(a, "from b") == 1;
    if (!nothing_ended(a) || !nothing_ended(b)) {
        out.one_each = false;
        out.why = "a tunnel ended\n" + describe("A", a.inst) + describe("B", b.inst);
    }
    return out;
}

TEST(P2pexOpen, BothEndsThroughTheProxyAtRandomOffsetsMakeOneTunnel) {
    std::mt19937_64 rng(20240537);
    for (int round = 0; round < 100; ++round) {
        const uint64_t offset = rng() % 51;
        const bool a_first = rng() % 2;
        const uint64_t start_a = a_first ? 0 : offset, start_b = a_first ? offset : 0;
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << (a_first ? "B" : "A") << " starts "
                                        << offset << " ms later");
        const round_result alone = run_round(uint64_t(round) + 1, start_a, start_b, a_first, !a_first);
        ASSERT_GT(alone.connect_ms, 0u) << alone.why;
        const round_result both = run_round(uint64_t(round) + 1, start_a, start_b, true, true);
        ASSERT_GT(both.connect_ms, 0u) << both.why;
        EXPECT_TRUE(both.one_each) << both.why;
        EXPECT_TRUE(both.messages);
        EXPECT_LE(both.connect_ms, alone.connect_ms + 1000) << "alone " << alone.connect_ms << " ms";
        if (HasFailure()) break;
    }
}

TEST(P2pexOpen, BothEndsByAddressAndIdMakeOneTunnel) {
    // Public peers that know each other's address and id open at once (each as the link layer
    // does: create, then connect; a tunnel the peer's connect made already is joined, not
    // restarted).
    std::mt19937_64 rng(537);
    for (int round = 0; round < 100; ++round) {
        const uint64_t offset = rng() % 51;
        SCOPED_TRACE(testing::Message() << "round " << round << ", B opens " << offset << " ms later");
        vnet v(uint64_t(round) + 1);
        const std::string aid = random_id("peer"), bid = random_id("peer");
        node &a = v.make(aid, true), &b = v.make(bid, true);
        v.net.confine(own_sockets(v));
        v.net.set_delay(5, 25);
        const uint16_t pa = fixed_port(a.inst), pb = fixed_port(b.inst);
        p2pex_tunnel_cb *ta = open_tunnel(a.inst, pb, bid);
        v.run(offset, 1);
        p2pex_tunnel_cb *tb = open_tunnel(b.inst, pa, aid);
        ASSERT_TRUE(v.run_until([&] { return connected_note(a, ta) && connected_note(b, tb); }, 3000, 1))
            << describe("A", a.inst) << describe("B", b.inst);
        v.run(3000, 10);
        EXPECT_EQ(usable_to(a.inst, bid), std::vector<p2pex_tunnel_cb *>{ta}) << describe("A", a.inst);
        EXPECT_EQ(usable_to(b.inst, aid), std::vector<p2pex_tunnel_cb *>{tb}) << describe("B", b.inst);
        EXPECT_TRUE(locked([&] {
            return ta->connect_state == p2pex_state_connected && tb->connect_state == p2pex_state_connected &&
                   ta->timer_connect == nullptr && tb->timer_connect == nullptr;
        }));
        EXPECT_TRUE(nothing_ended(a) && nothing_ended(b));
        // Each user heard of the connection once (a restarted tunnel connects a second time).
        EXPECT_EQ(a.notes(p2pex_notify_connected).size(), 1u);
        EXPECT_EQ(b.notes(p2pex_notify_connected).size(), 1u);
        if (HasFailure()) break;
    }
}

// No datagram passes directly between the peers (NATs that give every destination a port of its
// own): both attempts time out together; the side with the lower id goes on falling back to the
// proxy, the other answers each fall-back on the tunnel its user opened, and both end once.
// `high_first`: the higher id opens `lead` ms before the lower, else after; datagrams take
// `dmin` to `dmax` ms each way (in order), from the random source `seed`.
struct opening {
    bool high_first;
    uint64_t lead;
    uint64_t seed = 5, dmin = 10, dmax = 10;
};
void one_side_falls_back(const opening &o) {
    vnet v(o.seed);
    const std::string pid = random_id("proxy"), low = random_id("peer-a"), high = random_id("peer-bb");
    node &p = v.make(pid, true), &a = v.make(low), &b = v.make(high);
    const uint16_t pp = fixed_port(p.inst);
    v.net.confine(own_sockets(v));
    v.net.nat(kPublicA, [&](const p2pex_addr &r) { return owns(a.inst, r); });
    v.net.nat(kPublicB, [&](const p2pex_addr &r) { return owns(b.inst, r); });
    v.net.set_rule([&](p2pex_datagram &d) -> int64_t {
        const bool ab = owns(a.inst, d.local) && owns(b.inst, d.peer);
        const bool ba = owns(b.inst, d.local) && owns(a.inst, d.peer);
        return ab || ba ? int64_t(p2pex_filter_drop) : int64_t(-1);
    });
    v.net.set_delay(o.dmin, o.dmax);
    v.net.set_jitter_in_order(true);
    p2pex_tunnel_cb *ra = open_tunnel(a.inst, pp), *rb = open_tunnel(b.inst, pp);
    ASSERT_TRUE(v.run_until([&] { return connected_note(a, ra) && connected_note(b, rb); }, 1000));
    v.net.clear_frames();
    const uint64_t t0 = v.clock.now;
    p2pex_tunnel_cb *ta = nullptr, *tb = nullptr;
    if (o.high_first) {
        tb = open_via_proxy(b.inst, low, pp);
        v.run(o.lead);
        ta = open_via_proxy(a.inst, high, pp);
    } else {
        ta = open_via_proxy(a.inst, high, pp);
        v.run(o.lead);
        tb = open_via_proxy(b.inst, low, pp);
    }
    size_t most_a = 0, most_b = 0;
    bool b_answers = false;
    for (int i = 0; i < 6000 && !(!proxy_ended(a, ta).empty() && !proxy_ended(b, tb).empty()); ++i) {
        v.run(10);
        most_a = std::max(most_a, usable_to(a.inst, high).size());
        most_b = std::max(most_b, usable_to(b.inst, low).size());
        if (tunnel_of(b.inst, low) == tb)
            b_answers |= locked([&] { return tb->role == p2pex_role_responder && tb->yielded; });
    }
    // Never a second tunnel on either side; each user's tunnel ended once, with reason 0.
    EXPECT_EQ(most_a, 1u);
    EXPECT_EQ(most_b, 1u);
    ASSERT_EQ(proxy_ended(a, ta).size(), 1u) << describe("A", a.inst);
    ASSERT_EQ(proxy_ended(b, tb).size(), 1u) << describe("B", b.inst);
    EXPECT_EQ(proxy_ended(a, ta)[0].note.reason, 0u);
    EXPECT_EQ(proxy_ended(b, tb)[0].note.reason, 0u);
    EXPECT_EQ(a.notes(p2pex_notify_inactive).size(), 1u);  // no other tunnel was made and dropped
    EXPECT_EQ(b.notes(p2pex_notify_inactive).size(), 1u);
    // Fall-backs (through the proxy, asking for a new port) come from the lower id; the higher makes
    // at most the one that crossed the lower's first one (neither knew of the other's attempt
    // before), and answers from then on.
    size_t from_low = 0, from_high = 0;
    for (auto &r : v.net.frames(p2pex_dir_send, 0, p2pex_msg_connect)) {
        p2pex_connect_info ci{};
        const char *why = "";
        if (r.plain.size() < 8 || p2pex_frame__parse_connect(r.plain.data(), r.plain.size(), &ci, &why) != 0)
            continue;
        if (ci.forward_count != 0 || !ci.request_new_port) continue;
        const std::string from(ci.from, ci.from_len);
        from_low += from == low;
        from_high += from == high;
    }
    EXPECT_EQ(from_low, 2u);
    EXPECT_LE(from_high, 1u);
    EXPECT_TRUE(b_answers);
    // The side that falls back gives up as a one-sided open does (three rounds of tries); the other
    // after its last answer's tries.
    EXPECT_LE(proxy_ended(a, ta)[0].at - t0, 20000u);
    EXPECT_LE(proxy_ended(b, tb)[0].at - t0, 30000u);
}

TEST(P2pexOpen, BothEndsWithoutADirectPathOneSideFallsBackTheOtherAnswers) {
    one_side_falls_back({false, 7});
}

// The same at other moments. The higher id 30 ms or more first: its attempt has made the lower
// id's tunnel when that side opens, whose open joins it and takes the attempt over. The lower id
// first by 15 ms with delays that vary: the higher id's first fall-back reaches the lower id just
// before that one's own, which comes on time (put off by a period, it would let the higher id fall
// back a second time and start a third attempt).
TEST(P2pexOpen, BothEndsWithoutADirectPathAtOtherMomentsOneSideFallsBack) {
    const opening cases[] = {
        {true, 7},   {true, 30},   {true, 100},           {true, 500},          {true, 1500},
        {false, 30}, {false, 500}, {false, 15, 7, 2, 30}, {true, 15, 7, 2, 30},
    };
    for (const opening &o : cases) {
        SCOPED_TRACE(testing::Message() << (o.high_first ? "higher" : "lower") << " id first by " << o.lead
                                        << " ms, seed " << o.seed);
        one_side_falls_back(o);
        if (HasFailure()) break;
    }
}

}  // namespace
