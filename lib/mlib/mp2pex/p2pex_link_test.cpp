/*
 * Tests links between instances on a virtual network, from opening to the end of their tunnel. Two
 * adapters feed the shared tunnel_link_test templates: `p2pex_side_proto` for the sides that
 * record what their links report, and `p2pex_link_traits` for the two typed suites instantiated at
 * the end. The tests written out here look at p2pex's own frames, tunnel tags, rate shares and
 * queue order. Internal functions and fields are reached inside `locked`; the public link
 * functions and `info_of` stay outside it, because they take the same non-recursive module lock
 * themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "mcore/byte_order.h"
#include "mp2pex/p2pex_test_support.h"
#include "mtunnel/tunnel_link_concurrency_suite.h"
#include "mtunnel/tunnel_link_side.h"
#include "mtunnel/tunnel_link_suite.h"

using namespace p2pex_test;

namespace {

using tunnel_link_test::g_seq;

// Silences the tunnel's and the links' log lines for a while.
struct quiet_log {
    // The level belongs to the whole module, not to one instance, and the destructor sets it to 2
    // whatever it was before. Keep these scopes short and not nested: the end of an inner one
    // would bring the lines back for the outer one.
    quiet_log() { printf_ex_level_set("lib.mlib.mp2pex", 0); }
    ~quiet_log() { printf_ex_level_set("lib.mlib.mp2pex", 2); }
};

// One instance whose tunnels carry links, and what its links report.
struct side;
struct p2pex_side_proto {
    using notify = p2pex_link_notify;
    using accept_param = p2pex_link_accept_param;
    using node = p2pex_test::node;
    // A template because `side` is only declared at this point, and its base class takes this
    // struct as an argument; `&S::on_data` is looked up when the call is instantiated. The
    // description comes by value, so filling in the link and callbacks leaves the caller's copy
    // alone. `user` must be the side itself, since the static callbacks find their object through
    // it.
    template <class S>
    static int64_t accept(S *s, mtunnel_link_cb *l, p2pex_link_accept_param a) {
        a.link = l;
        a.on_data = &S::on_data;
        a.on_notify = &S::on_notify;
        a.user = s;
        return p2pex_link_accept(&a);
    }
    static void make_urgent(p2pex_link_accept_param &a) {
        if (!a.option) a.option = p2pex_link_urgent;
    }
    using create_param = p2pex_link_param;
    static constexpr auto create_link = p2pex_link_create;
    using info_rec = p2pex_link_info;
    static constexpr auto get_info = p2pex_link_get_info;
    using who = tunnel_link_test::fields<&create_param::inst, &create_param::manager, &create_param::option,
                                         &create_param::user>;
    using limits = tunnel_link_test::fields<&create_param::min_bps, &create_param::max_bps,
                                            &create_param::reject_bytes, &create_param::overload_bytes,
                                            &create_param::overload_removed_bytes, &create_param::reject_ms,
                                            &create_param::overload_ms, &create_param::overload_removed_ms>;
    // The empty id is enough.
    static void by_address(create_param &) {}
    static constexpr int32_t connected = p2pex_link_connected;
    static p2pex_link_manage_cb *manager_of(p2pex_link_cb *l) {
        return tunnel_link_test::info_of<p2pex_link_info, p2pex_link_get_info>(l).manager;
    }
};
struct side : tunnel_link_test::link_side<p2pex_side_proto, side> {};

// Instances on the virtual network, each with its tunnels left to the link manager.
struct link_net : tunnel_link_test::link_net_of<side, vnet> {
    using link_net_of::link_net_of;
    // The lambda adjusts the parameters of the instance being made. A null `on_tunnel_create`
    // leaves the instance its default, which gives each tunnel a link manager; without one no link
    // could be opened. The side's address is handed over as `link_create_ref`, so the side has to
    // stay where it is as long as the instance lives.
    side &make(const std::string &id, bool listen = true) {
        side &s = add(id);
        s.n = &v.make(id, listen, 0, 0, [&s](p2pex_param &p) {
            p.on_tunnel_create = nullptr;
            p.on_link_create = &side::on_link_create;
            p.link_create_ref = &s;
        });
        return s;
    }
    uint16_t port(side &s) { return fixed_port(s.n->inst); }
};

using opener = tunnel_link_test::link_opener<p2pex_side_proto, side>;

constexpr auto info_of = opener::info;
constexpr auto state_of = opener::state;

// `head` goes out before `text`, as the two buffers of one message, so the peer sees a single
// payload and the result is the sum of both lengths: "m1" without a head gives 2.
int64_t send_text(p2pex_link_cb *l, const std::string &text, const std::string &head = "") {
    return p2pex_link_send(l, head.data(), head.size(), text.data(), text.size());
}

using tunnel_link_test::pattern;
using tunnel_link_test::words;

using linked_pair = opener::linked_pair_of<link_net>;

// ---- Opening, accepting, data, destroying -----------------------------------------------------

// ---- Order of data around the connection --------------------------------------------------------

// ---- Endings -------------------------------------------------------------------------------------

TEST(P2pexLink, LastLinkReleasedBeforeItsTunnel) {
    linked_pair p;
    ASSERT_NE(p.lb, nullptr);
    const uint16_t pb = p.net.port(p.b);
    // Read while the link is alive: once it is destroyed, its handle gives no information any
    // more. The release carries the receiver's id, so bob's id is the one to look for.
    const uint32_t bob_id = info_of(p.la).peer_id;
    // Drops the frames of the connection set-up, so that the positions counted below cover the
    // ending only.
    p.net.v.net.clear_frames();
    ASSERT_EQ(p2pex_link_destroy(p.la), 0);
    ASSERT_TRUE(p.net.until([&] { return tunnel_count(p.b.n->inst) == 0; }));
    // What bob received: the link's release (a data message 0, 3, bob's id), then the tunnel's.
    int64_t link_release = -1, tunnel_release = -1, i = 0;
    // Notes the position of the first frame of each kind; the `< 0` tests keep later repeats from
    // moving it. The link message starts at byte 12 of the plain text, so its three words sit at
    // 12, 16 and 20 and need at least 24 bytes.
    for (auto &f : p.net.v.net.frames(p2pex_dir_recv, pb)) {
        if (f.type == p2pex_msg_data && f.plain.size() >= 24 && le_get32(f.plain.data() + 12) == 0 &&
            le_get32(f.plain.data() + 16) == 3 && le_get32(f.plain.data() + 20) == bob_id && link_release < 0)
            link_release = i;
        if (f.type == p2pex_msg_release && tunnel_release < 0) tunnel_release = i;
        ++i;
    }
    // Needed besides the comparison below: with no link release found, `link_release` would stay
    // -1 and any tunnel release would pass as later.
    EXPECT_GE(link_release, 0);
    EXPECT_GT(tunnel_release, link_release);
    // Both the link's release and the tunnel's end could close bob's link; he must hear of it
    // once.
    EXPECT_EQ(p.b.notes_of(p.lb, p2pex_link_closed).size(), 1u);
}

// The sends succeed although no tunnel ever comes up, because a waiting link keeps its data. When
// the tunnel gives up, each waiting link must get its own closed notification.
TEST(P2pexLink, TunnelGivenUpDuringEstablishmentClosesItsWaitingLinks) {
    link_net net;
    side &a = net.make("alice", false);
    quiet_log q;
    std::vector<p2pex_link_cb *> links;
    for (int i = 0; i < 2; ++i) {
        p2pex_link_param p = opener::to_peer(a, "nobody", 9);  // nothing answers there
        links.push_back(p2pex_link_create(&p));
        ASSERT_NE(links.back(), nullptr);
        EXPECT_EQ(send_text(links.back(), "queued"), 6);
    }
    ASSERT_TRUE(net.until([&] { return a.notes_of(nullptr, p2pex_link_closed).size() == 2; }, 15000, 50));
    // A total of two could also be one link told twice, so each link is checked by itself.
    for (p2pex_link_cb *l : links) EXPECT_EQ(a.notes_of(l, p2pex_link_closed).size(), 1u);
    net.v.run(100);
    EXPECT_EQ(tunnel_count(a.n->inst), 0u);
}

// ---- Thresholds ---------------------------------------------------------------------------------

// ---- Bandwidth split ----------------------------------------------------------------------------

// A link's share as written: single precision, the whole part, capped at the maximum.
uint32_t share_of(int64_t spare, uint32_t min, uint32_t max, uint64_t sum_min, uint64_t sum_max) {
    // Covers a bandwidth equal to the sum of the minima as well as one below it: 400 - 428 = -28
    // gives each link its minimum. Past this point `sum_max` must exceed `sum_min`, or the
    // division below has no meaning.
    if (spare < 1) return min;
    const float part = float(spare) * (float(max - min) / float(sum_max - sum_min));
    return uint32_t(std::min<double>(double(min) + std::floor(double(part)), max));
}

TEST(P2pexLink, BandwidthSplitBetweenManagedLinks) {
    link_net net;
    side &a = net.make("alice", false);
    quiet_log q;
    // On one tunnel: two ranges, one with min = max, one without a range.
    const std::vector<mtunnel_link_cb *> links = tunnel_link_test::ranged_links(
        opener::open_in_range, a, {{64, 1024}, {64, 512}, {300, 300}, {0, 800}});
    ASSERT_EQ(links.size(), 4u);
    p2pex_link_manage_cb *m = links[0]->manager;
    p2pex_tunnel_cb *t = info_of(links[0]).tunnel;
    // The link with the range 0 to 800 adds nothing to the demand, so the sum is 428.
    EXPECT_EQ(locked([&] { return t->demand_kbps; }), 64u + 64 + 300) << "the minima, nothing measured";
    auto bandwidth = [&](uint64_t kbps, uint64_t unlimited) {
        tunnel_link_test::tell_bandwidth(module_lock(), m, kbps, unlimited);
    };
    // Only links with a minimum above 0 count, so the 800 of the last link is missing from
    // `sum_max`. The 300 to 300 link is in both sums and cancels out of the difference: 1836 - 428
    // = 1408 is the room shared by the first two links.
    const uint64_t sum_min = 64 + 64 + 300, sum_max = 1024 + 512 + 300;
    size_t told = 0;
    // At 2000 the spare 1572 would give 64 + 1071 and 64 + 500, capped to 1024 and 512. At 1200
    // the spare 772 gives 64 + 526 = 590 and 64 + 245 = 309. The repeated 1200 changes nothing and
    // must not notify, while the last one follows 400 and so does.
    for (uint64_t kbps : {2000, 1200, 1200, 400, 1200}) {
        SCOPED_TRACE(kbps);
        bandwidth(kbps, 0);
        // Both sides are made signed first; 400 - 428 in unsigned arithmetic would wrap to a huge
        // spare.
        const int64_t spare = int64_t(kbps) - int64_t(sum_min);
        const uint32_t want0 = share_of(spare, 64, 1024, sum_min, sum_max);
        const uint32_t want1 = share_of(spare, 64, 512, sum_min, sum_max);
        EXPECT_EQ(info_of(links[0]).assigned_kbps, want0);
        EXPECT_EQ(info_of(links[1]).assigned_kbps, want1);
        auto n0 = a.notes_of(links[0], p2pex_link_rate);
        ASSERT_FALSE(n0.empty());
        EXPECT_EQ(n0.back().value, want0);
        // Counts the rate notifications of all links so far, as the base for the check after the
        // unlimited step.
        told = a.notes_of(nullptr, p2pex_link_rate).size();
    }
    // 2000: both capped; 1200 once (the same result asks nothing); 400: the minima; 1200 again.
    EXPECT_EQ(a.notes_of(links[0], p2pex_link_rate).size(), 4u);
    EXPECT_EQ(a.notes_of(links[1], p2pex_link_rate).size(), 4u);
    // Checks `share_of` itself against a number worked out by hand: 772 x 960 / 1408 = 526.4, of
    // which the whole part counts.
    EXPECT_EQ(share_of(1200 - 428, 64, 1024, sum_min, sum_max), 64u + 526);
    // Unlimited: every managed link gets its maximum.
    bandwidth(300, 1);
    // The 300 passed along is below the sum of the minima, so only the unlimited flag can explain
    // these maxima.
    EXPECT_EQ(info_of(links[0]).assigned_kbps, 1024u);
    EXPECT_EQ(info_of(links[1]).assigned_kbps, 512u);
    // Exactly two more: the first link goes from 590 to 1024 and the second from 309 to 512, and
    // the other two stay silent.
    EXPECT_EQ(a.notes_of(nullptr, p2pex_link_rate).size(), told + 2);
    // Links without a range (min 0) or with min == max are never told.
    EXPECT_TRUE(a.notes_of(links[2], p2pex_link_rate).empty());
    EXPECT_TRUE(a.notes_of(links[3], p2pex_link_rate).empty());
    // A link leaving the set splits again (notification on the destroying thread).
    bandwidth(1200, 0);
    ASSERT_EQ(p2pex_link_destroy(links[1]), 0);
    // Without the second link the sums are 64 + 300 = 364 and 1024 + 300 = 1324. The first link
    // now has the whole room of 960 to itself, so it gets all of the spare 836: 64 + 836 = 900.
    const uint32_t alone = share_of(1200 - 364, 64, 1024, 364, 1324);
    EXPECT_EQ(info_of(links[0]).assigned_kbps, alone);
    EXPECT_EQ(a.notes_of(links[0], p2pex_link_rate).back().value, alone);
    EXPECT_EQ(locked([&] { return t->demand_kbps; }), 64u + 300);
}

// A link without a rate range has no minimum to add to the demand, so what it really sends has to
// be measured and counted instead.
TEST(P2pexLink, UnmanagedSendRateEntersTheDemand) {
    linked_pair p;
    p.net.v.run(100);
    // 20 messages of 5000 bytes over 2 s on a link without a rate range: 50 bytes/ms.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send_text(p.la, pattern(5000, uint64_t(i))), 5000);
        p.net.v.run(100, 5);
    }
    p.net.v.run(1000, 5);
    ASSERT_EQ(send_text(p.la, "x"), 1);
    p2pex_tunnel_cb *t = info_of(p.la).tunnel;
    const uint64_t demand = locked([&] { return t->demand_kbps; });
    // 100000 bytes over about 3 s, as bytes per ms x 125 / 16.
    EXPECT_GE(demand, 30u * 125 / 16);
    // The factor 125 / 16 turns bytes per ms into kbit/s with 1024-bit kbits: 1000 x 8 / 1024 =
    // 7.8125. Spread over 3 s, 100000 bytes are about 33 bytes per ms, or 257 kbit/s. The bounds
    // of 234 and 390 leave room for how the measuring window falls.
    EXPECT_LE(demand, 50u * 125 / 16);
}

// ---- Malformed messages -------------------------------------------------------------------------

// Under the lock a description with a link id (the peer-side road) keeps the id when no link of the
// manager has it, and makes nothing when one has; the lookup finds the link by its id.
TEST(P2pexLinkFaults, AGivenLinkIdIsTakenOnlyWhenFree) {
    linked_pair p;
    ASSERT_NE(p.lb, nullptr);
    quiet_log q;
    p2pex_link_manage_cb *m = info_of(p.lb).manager;
    const uint32_t taken = info_of(p.lb).own_id;
    const uint32_t fresh = 0x80000042u;
    mtunnel_link_param d{};
    d.manager = m;
    d.link_id = taken;
    // The internal functions expect the module lock to be held, hence `locked`; `info_of` in the
    // checks below takes it itself and must stay outside.
    EXPECT_EQ(locked([&] { return p2pex_link__create(&d); }), nullptr);
    d.link_id = fresh;
    p2pex_link_cb *made = locked([&] { return p2pex_link__create(&d); });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(info_of(made).own_id, fresh);
    // The two ids of a link differ in the top bit only: 0x80000042 on this side is 0x42 on the
    // peer's.
    EXPECT_EQ(info_of(made).peer_id, fresh ^ 0x80000000u);
    mtunnel_link_get_param g{};
    g.manager = m;
    g.link_id = fresh;
    EXPECT_EQ(locked([&] { return p2pex_link__get(&g); }), made);
    g.link_id = taken;
    EXPECT_EQ(locked([&] { return p2pex_link__get(&g); }), p.lb);
    EXPECT_EQ(p2pex_link_destroy(made), 0);
}

// A send the tunnel refuses is not counted: the link's quota does not leak.
TEST(P2pexLinkFaults, ARefusedSendCountsNothing) {
    link_net net;
    side &a = net.make("alice");
    side &b = net.make("bob");
    p2pex_link_param p = opener::to_peer(a, "bob", net.port(b));
    p.reject_bytes = 3000;
    p.overload_bytes = 2000;
    p.overload_removed_bytes = 1000;
    p2pex_link_cb *la = p2pex_link_create(&p);
    // Waits for the connection, since an unconnected link would keep the data itself and the
    // tunnel would never be asked.
    ASSERT_TRUE(net.until([&] { return !a.notes_of(la, p2pex_link_connected).empty(); }));
    p2pex_tunnel_cb *t = info_of(la).tunnel;
    ASSERT_EQ(send_text(la, "first"), 5);
    net.v.run(50);
    const p2pex_link_info before = info_of(la);
    const auto slots = [&] {
        return locked([&] { return std::vector<uint64_t>(la->slots, la->slots + 5); });
    };
    const std::vector<uint64_t> slots_before = slots();
    {
        quiet_log q;
        // If refused sends were counted, two of them would already make 5000 bytes, past the
        // reject threshold of 3000, and the send after the loop would fail.
        for (int i = 0; i < 5; ++i) {
            // The tunnel refuses every message while it looks unusable.
            locked([&] { std::memcpy(t->tag, p2pex_tag_tunnel_inactive, 8); });
            const int64_t r = send_text(la, pattern(2500, 9));
            // The tag is put back right after each send, before the network runs again, so the
            // tunnel looks unusable to that send alone.
            locked([&] { std::memcpy(t->tag, p2pex_tag_tunnel, 8); });
            EXPECT_EQ(r, -1);
        }
    }
    const p2pex_link_info after = info_of(la);
    EXPECT_EQ(after.size_in_queue, before.size_in_queue);
    EXPECT_EQ(after.unacked, before.unacked);
    EXPECT_EQ(after.sent_messages, before.sent_messages);
    EXPECT_EQ(slots(), slots_before);
    // Notification 13 stands for the link's own reject threshold; a refusal by the tunnel shows
    // only in the result -1.
    EXPECT_TRUE(a.notes_of(la, p2pex_link_send_refused).empty());
    EXPECT_EQ(send_text(la, pattern(2500, 9)), 2500);
    ASSERT_TRUE(net.until([&] { return b.data_of(b.invited()[0].link).size() == 2; }));
}

// Queued data refused at the reject threshold when the link connects waits, in order, for
// acknowledgements; nothing sent meanwhile overtakes it.
TEST(P2pexLinkFaults, QueueRefusedAtTheThresholdResumesInOrder) {
    link_net net;
    side &a = net.make("alice");
    side &b = net.make("bob");
    // The delay leaves a gap between the connection and the first acknowledgements, in which the
    // half-drained queue can be seen.
    net.v.net.set_delay(20, 20);
    p2pex_link_param p = opener::to_peer(a, "bob", net.port(b), p2pex_link_normal);
    p.reject_bytes = 3000;
    p.overload_bytes = 2500;
    p.overload_removed_bytes = 500;
    p2pex_link_cb *la = p2pex_link_create(&p);
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(pattern(1000, uint64_t(i)));
        ASSERT_EQ(send_text(la, sent.back()), 1000);
    }
    ASSERT_TRUE(net.until([&] { return state_of(la) == 4; }, 3000, 1));
    const p2pex_link_info at_connect = info_of(la);
    // The threshold is tested before each message: 0, 1000 and 2000 pass, and 3000 stops the
    // fourth. Three of the ten messages are out and seven wait. The sum is exactly 3000, so the
    // 4-byte data headers are not counted.
    EXPECT_EQ(at_connect.size_in_queue, 3000u);
    EXPECT_EQ(at_connect.queued, 7u);
    EXPECT_TRUE(a.notes_of(la, p2pex_link_connected).empty()) << "its queued data is not out yet";
    {
        quiet_log q;
        // This text is not added to `sent`, so the comparison at the end also shows that it never
        // reached bob.
        EXPECT_EQ(send_text(la, "refused"), -1) << "at the threshold, behind the queue";
    }
    ASSERT_TRUE(net.until([&] { return info_of(la).queued == 0; }, 3000, 1));
    EXPECT_EQ(a.notes_of(la, p2pex_link_connected).size(), 1u) << "once the queue is out";
    // An empty queue is not enough for a new send: the bytes just handed over still count until
    // they are acknowledged, and at 3000 the link refuses.
    ASSERT_TRUE(net.until([&] { return info_of(la).size_in_queue < 3000; }, 3000, 1));
    sent.push_back("after the queue");
    EXPECT_EQ(send_text(la, sent.back()), int64_t(sent.back().size()));
    ASSERT_TRUE(net.until([&] { return b.data_of(b.invited()[0].link).size() == sent.size(); }));
    EXPECT_EQ(b.data_of(b.invited()[0].link), sent);
    EXPECT_TRUE(net.until([&] { return !a.notes_of(la, p2pex_link_overload_removed).empty(); }));
}

// A send made while the queue is being handed over (here from the data callback that the
// handing over runs, on a tunnel to the instance itself) goes behind the queue.
TEST(P2pexLinkFaults, ASendDuringTheDrainGoesBehindTheQueue) {
    link_net net;
    side &a = net.make("alice", false);
    // The offer is left open so that the test accepts it by hand, after the five messages are
    // queued and the data callback is in place.
    a.accept = false;
    p2pex_link_param p{};
    p.inst = a.n->inst;
    p.remote_p2pid = len_str_of("alice");
    p.proxy_addr = len_str_of("127.0.0.1");
    p.proxy_port = 9;
    p.on_notify = &side::on_notify;
    p.user = &a;
    p2pex_link_cb *opener = p2pex_link_create(&p);
    ASSERT_NE(opener, nullptr);
    ASSERT_EQ(a.invited().size(), 1u);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(send_text(opener, "m" + std::to_string(i)), 2);
    std::vector<std::string> got;
    bool answered = false;
    a.on_message = [&](p2pex_link_cb *, const uint8_t *d, uint64_t n) {
        got.emplace_back(reinterpret_cast<const char *>(d), n);
        // Answers once only; the answer comes back to this same callback and would otherwise set
        // off another one without end. The send reports its full 23 bytes although the message
        // still has to wait behind m2 to m5.
        if (!answered) {
            answered = true;
            EXPECT_EQ(send_text(opener, "sent from m1's callback"), 23);
        }
    };
    p2pex_link_accept_param acc{};
    acc.link = a.invited()[0].link;
    acc.on_data = &side::on_data;
    acc.user = &a;
    ASSERT_EQ(p2pex_link_accept(&acc), 0);
    const std::vector<std::string> want = {"m1", "m2", "m3", "m4", "m5", "sent from m1's callback"};
    // Checked without running the network: on a tunnel to the instance itself the data callback
    // runs on the sending thread, so the whole queue has been delivered when the accept returns.
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.notes_of(opener, p2pex_link_connected).size(), 1u);
}

// ---- Threads ------------------------------------------------------------------------------------

struct p2pex_link_traits : opener {
    using net = link_net;
    static constexpr int32_t connected = p2pex_link_connected, closed = p2pex_link_closed,
                             overload = p2pex_link_overload, overload_removed = p2pex_link_overload_removed;
    static constexpr auto send = p2pex_link_send;
    static constexpr auto destroy_link = p2pex_link_destroy;
    static constexpr auto create =
        tunnel_link_test::live_instance<p2pex_param, &p2pex_param::ports, p2pex_create, node, side>;
    static void wait(p2pex_cb *inst) { p2pex_wait(inst); }
    static constexpr auto destroy = tunnel_link_test::live_instance_end<p2pex_destroy, side>;
    static uint16_t port_of(side &s) { return fixed_port(s.n->inst); }
    static uint64_t own_id(p2pex_link_cb *l) { return info_of(l).own_id; }
    static uint64_t tunnels(side &s) { return tunnel_count(s.n->inst); }
    using quiet = quiet_log;
    static constexpr uint64_t msg_max = p2pex_msg_max;
    static uint64_t peer_id(p2pex_link_cb *l) { return info_of(l).peer_id; }
    // Hands bytes straight to the tunnel as a user message, past the link layer, so a test can
    // write the link header itself. The tunnel is fetched first because `info_of` takes the lock
    // that `locked` then holds.
    static int64_t send_raw(p2pex_link_cb *l, const uint8_t *m, uint64_t n) {
        p2pex_tunnel_cb *t = info_of(l).tunnel;
        return locked([&] { return p2pex_tunnel__send_user_data(t, m, n, nullptr, 0, nullptr, 0, 0, true); });
    }
    static std::mutex &lock() { return module_lock(); }
    static std::vector<uint64_t> ranges(p2pex_link_cb *l) {
        const p2pex_link_info i = info_of(l);
        return {i.max_kbps, i.reject, i.overload, i.overload_removed};
    }
    using pair = linked_pair;
    static constexpr int32_t send_refused = p2pex_link_send_refused;
    static mtunnel_tunnel_cb *tunnel_of(p2pex_link_cb *l) { return info_of(l).tunnel; }
    static uint64_t unlimited_disabled(p2pex_link_cb *l) {
        p2pex_tunnel_cb *t = info_of(l).tunnel;
        return locked([&] { return t->bw.unlimited_disabled; });
    }
    static uint64_t unacked(p2pex_link_cb *l) { return info_of(l).unacked; }
    static void end_instance(net &n, side &s) { n.v.destroy(*s.n); }
    using accept_param = p2pex_link_accept_param;
    static constexpr auto accept_link = p2pex_link_accept;
    static void offer(accept_param &a, p2pex_link_cb *l) { a.link = l; }
    using get_param = p2pex_link_get_param;
    static constexpr auto get_link = p2pex_link_get;
    static void look_up(get_param &g, p2pex_cb *inst, const char *peer) {
        g.inst = inst;
        g.remote_p2pid = len_str_of(peer);
    }
    static constexpr auto get_status = p2pex_link_get_status;
    static constexpr const char *status_head = "valid_bandwidth = ", *status_valid = "valid_bandwidth = ";
    static std::string tunnel_status(p2pex_link_cb *l) { return status_of(info_of(l).tunnel); }
    // Cut to the buffer, its last byte left for the terminator.
    static uint64_t status_cut(uint64_t size) { return size - 1; }
    static std::vector<std::pair<const char *, std::vector<uint8_t>>> malformed(uint32_t) {
        // The first word is not 0, so the message is read as data for link 0x1234, with 0x55 as
        // its payload, and not as a control message.
        return {{"data for an unknown id", words({0x1234, 0x55})}};
    }
    static std::string held(pair &) { return ""; }  // the records above are all there is
    static void look_in(get_param &g, p2pex_link_manage_cb *m) { g.manager = m; }
};

}  // namespace

namespace tunnel_link_test {
// Has to stand in the namespace that defines the suites. The prefix becomes part of the generated
// suite names, so `P2pexLink` here does not clash with the tests of that name above.
INSTANTIATE_TYPED_TEST_SUITE_P(P2pexLinkConcurrency, TunnelLinkConcurrency, p2pex_link_traits);
INSTANTIATE_TYPED_TEST_SUITE_P(P2pexLink, TunnelLink, p2pex_link_traits);
}  // namespace tunnel_link_test
