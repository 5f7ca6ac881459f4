/*
 * Tests links carried over tunnels, and the forwards and answers that peers send each other
 * through a proxy. Instances run on a virtual network with its own clock; `link_net::make` creates
 * each one with callbacks that append what they hear to a `side`. A test then calls the link
 * functions, or changes the records directly under the module lock, and compares what the sides
 * recorded. In general what one instance sends reaches another only while the network runs, so a
 * check on the peer comes after `run` or `until`. The traits at the end hand the same pieces to
 * two shared typed suites.
 */
#include "mutp/utp_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "mtunnel/tunnel_link_concurrency_suite.h"
#include "mtunnel/tunnel_link_side.h"
#include "mtunnel/tunnel_link_suite.h"
#include "mutp/utp_test_support.h"

using namespace utp_test;

namespace {

using tunnel_link_test::g_seq;
using tunnel_link_test::words;

// Silences the tunnels' and the links' log lines for a while.
struct quiet_log {
    // Level 0 holds for the lifetime of the object. The destructor sets a fixed 2 and not the
    // level found before, so of two nested objects the inner one already turns the lines on again.
    quiet_log() { printf_ex_level_set("lib.mlib.mutp", 0); }
    ~quiet_log() { printf_ex_level_set("lib.mlib.mutp", 2); }
};

// Answers to forwards, per instance (the callback has no reference: one function per side).
struct fwd_ack_rec {
    // The cookie is raw bytes and may hold zeros; compare it as a whole string of 8, never as a C
    // string.
    std::string cookie, from, result;
    // Drawn from the same counter as the records of forwards, so the two kinds can be put in
    // order.
    uint64_t seq;
};
// `answers()` indexes `g_acks` with the side's index as it stands, so a net whose answers are read
// holds at most this many sides.
constexpr int kMaxSides = 4;
std::mutex g_acks_m;
std::vector<fwd_ack_rec> g_acks[kMaxSides];

template <int K>
void on_forward_ack(const uint8_t *cookie, const char *from, uint64_t from_len, const char *result,
                    uint64_t result_len) {
    // The answers lie outside the sides, so they have a lock of their own; a side's `m` does not
    // cover them.
    std::lock_guard<std::mutex> g(g_acks_m);
    // The cookie comes without a length and is always taken as 8 bytes; the name and the result
    // come with theirs and need no terminating zero.
    g_acks[K].push_back({std::string(reinterpret_cast<const char *>(cookie), 8), std::string(from, from_len),
                         std::string(result, result_len), g_seq++});
}
// Entry K writes to `g_acks[K]`. A larger `kMaxSides` needs more entries here: the ones not listed
// would be null pointers, and `make` would hand them out as callbacks.
constexpr utp_on_forward_ack_fn kAckFns[kMaxSides] = {on_forward_ack<0>, on_forward_ack<1>, on_forward_ack<2>,
                                                      on_forward_ack<3>};

// One instance whose tunnels carry links, what its links report, and the forwards it reads.
struct side;
struct utp_side_proto {
    using notify = utp_link_notify;
    using accept_param = utp_link_accept_param;
    using node = utp_test::node;
    // A template because `side` is only declared at this point. The parameter is taken by value:
    // limits and urgency set by the caller stay, while the handle, the callbacks and their
    // reference are filled in here.
    template <class S>
    static int64_t accept(S *s, mtunnel_link_cb *l, utp_link_accept_param a) {
        a.link_cb = l;
        a.on_data = &S::on_data;
        a.on_notify = &S::on_notify;
        a.ref = s;
        return utp_link_accept(&a);
    }
    static void make_urgent(utp_link_accept_param &a) { a.urgent = 1; }
    using create_param = utp_link_create_param;
    static constexpr auto create_link = utp_link_create;
    using info_rec = utp_link_info;
    static constexpr auto get_info = utp_link_get_info;
    using who = tunnel_link_test::fields<&create_param::cb, &create_param::link_manage_cb,
                                         &create_param::urgent, &create_param::ref>;
    using limits =
        tunnel_link_test::fields<&create_param::min_kbps, &create_param::max_kbps, &create_param::size_max,
                                 &create_param::size_high, &create_param::size_low, &create_param::ratio_max,
                                 &create_param::ratio_high, &create_param::ratio_low>;
    // With the id emptied, only the address is left to say which peer is meant.
    static void by_address(create_param &p) { p.remote_p2pid = {}; }
    static constexpr int32_t connected = utp_link_notify_connected;
    static link_manage_cb *manager_of(link_cb *l) {
        return tunnel_link_test::info_of<utp_link_info, utp_link_get_info>(l).link_manage_cb;
    }
};
struct side : tunnel_link_test::link_side<utp_side_proto, side> {
    struct fwd_rec {
        std::string from, data;
        uint64_t seq;
    };
    // Set by `make` to the side's place in the net; it picks the answer callback and the list that
    // `answers()` reads, so the two must stay in step.
    int index = 0;
    std::vector<fwd_rec> forwards;
    // Called from the reader of forwards before the record.
    std::function<void()> on_forward;

    static void on_forward_data(void *ref, const char *from, uint64_t from_len, const void *d, uint64_t len) {
        auto *s = static_cast<side *>(ref);
        // The hook runs before `m` is taken: it may call this side's getters, which lock `m`
        // themselves, and it sees the state as it was before this forward was recorded.
        if (s->on_forward) s->on_forward();
        std::lock_guard<std::mutex> g(s->m);
        s->forwards.push_back(
            {std::string(from, from_len), std::string(static_cast<const char *>(d), len), g_seq++});
    }
    // Returns a copy made under the lock, so a test can go through it while callbacks add more.
    std::vector<fwd_rec> forwarded() {
        std::lock_guard<std::mutex> g(m);
        return forwards;
    }
    std::vector<fwd_ack_rec> answers() {
        // This is the lock that the answer callbacks take; they have no way to reach the side and
        // its `m`.
        std::lock_guard<std::mutex> g(g_acks_m);
        return g_acks[index];
    }
};

// Instances on the virtual network, their tunnels left to the link manager.
struct link_net : tunnel_link_test::link_net_of<side, vnet> {
    explicit link_net(uint64_t seed = 1) : link_net_of(seed) {
        // The answer lists are global and outlive a net. Emptying them here gives each test a
        // fresh count, and it also means that two nets alive at once would mix their answers.
        std::lock_guard<std::mutex> g(g_acks_m);
        for (auto &a : g_acks) a.clear();
    }
    // `listen`: a proxy with a fixed port; `reader`: takes forwards.
    side &make(const std::string &id, bool listen = true, bool reader = false) {
        side &s = add(id);
        // `add` has just appended the side, so the last place is its own.
        s.index = int(sides.size() - 1);
        // The node is held by pointer so that its address stays the same when the vector grows;
        // `s.n` keeps that address.
        v.nodes.push_back(std::make_unique<node>());
        node &n = *v.nodes.back();
        n.id = id;
        n.clock = &v.clock;
        // This local ends with the call. The port in use is read later from the instance itself,
        // by `port()`, which makes sense only for a side made with `listen`.
        int64_t port = 0;
        utp_param p{};
        p.p2pid = len_str_slice(s.id.data(), s.id.size());
        p.proxy_local = listen ? 1 : 0;
        p.proxy_port = listen ? &port : nullptr;
        p.port_counts = listen ? 1 : 0;
        p.on_link_create = &side::on_link_create;
        p.link_create_ref = &s;
        // An instance without this callback cannot take forwards: a sender that asked for an
        // answer then gets "to.no_reader", as the table in AnswersAndRelaysOfForwards expects.
        if (reader) {
            p.on_forward_data = &side::on_forward_data;
            p.forward_data_ref = &s;
        }
        p.on_forward_ack = kAckFns[s.index % kMaxSides];
        p.seams = &v.seams;
        n.inst = utp_create(&p);
        EXPECT_NE(n.inst, nullptr) << id;
        s.n = &n;
        return s;
    }
    uint16_t port(side &s) { return fixed_port(s.n->inst); }
};

using opener = tunnel_link_test::link_opener<utp_side_proto, side>;

constexpr auto info_of = opener::info;
constexpr auto state_of = opener::state;

// Goes through the link's info, so the tests call it while the link is live and keep the pointer
// to look at the tunnel after the destroy.
tunnel_cb *tunnel_of_link(link_cb *l) {
    return utp__tunnel(info_of(l).link_manage_cb->tunnel);
}
// Whether a handle still names a record (active or waiting to be freed).
bool allocated(link_cb *l) {
    return locked([&] { return mtunnel_link__handle(utp_link_proto(), l); });
}

// `head` goes out in front of `text` as one message. The result is the length of both together, or
// -1 when the send is refused.
int64_t send_text(link_cb *l, const std::string &text, const std::string &head = "") {
    return utp_link_send(l, head.data(), head.size(), text.data(), text.size());
}

using linked_pair = opener::linked_pair_of<link_net>;

// ---- Ids, states, data ----------------------------------------------------------------------------

TEST(UtpLink, TunnelToItselfUsesBothIdsOnOneManager) {
    link_net net;
    side &a = net.make("alice", false);
    utp_link_create_param p{};
    p.cb = a.n->inst;
    p.remote_p2pid = len_str_of("alice");
    p.proxy_addr = len_str_of("127.0.0.1");
    // The test has nothing listening at this port. The link connects all the same, because the
    // peer named is the instance itself.
    p.proxy_port = 9;
    p.on_data = &side::on_data;
    p.on_notify = &side::on_notify;
    p.ref = &a;
    link_cb *l = utp_link_create(&p);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(a.invited().size(), 1u) << "offered from within the create";
    link_cb *other = a.invited()[0].link;
    // Both ends sit in one manager, so their ids must differ. They share the number 1; the top bit
    // is set at the end that created the link and clear at the end that was offered it.
    EXPECT_EQ(info_of(l).link_id, 0x80000001u);
    EXPECT_EQ(info_of(other).link_id, 0x00000001u);
    EXPECT_EQ(info_of(l).link_manage_cb, info_of(other).link_manage_cb);
    EXPECT_EQ(a.notes_of(l, utp_link_notify_connected).size(), 1u);
    EXPECT_EQ(send_text(l, "to myself"), 9);
    EXPECT_EQ(send_text(other, "and back"), 8);
    // No pass has run since the two sends: on a tunnel to itself a message is delivered from
    // within the send.
    EXPECT_EQ(a.data_of(other), std::vector<std::string>{"to myself"});
    EXPECT_EQ(a.data_of(l), std::vector<std::string>{"and back"});
    ASSERT_EQ(utp_link_destroy(l), 0);
    // The release is told to the other end only; the end that called destroy hears nothing. With
    // both ends gone no link is left, which is why the tunnel is gone after the passes below.
    EXPECT_EQ(a.notes_of(other, utp_link_notify_released).size(), 1u);
    EXPECT_TRUE(a.notes_of(l, utp_link_notify_released).empty());
    net.v.run(20);
    EXPECT_EQ(tunnel_count(a.n->inst), 0u);
}

// ---- Order of data around the connection ----------------------------------------------------------

// ---- Endings ------------------------------------------------------------------------------------------

TEST(UtpLink, DestroyReleasesAndTheLastLinkEndsTunnelAndManagerInOnePass) {
    linked_pair p;
    ASSERT_NE(p.lb, nullptr);
    // Taken before the destroy, because the link's info is the way to the manager and the
    // manager's own end is checked further down.
    link_manage_cb *ma = info_of(p.la).link_manage_cb;
    ASSERT_EQ(utp_link_destroy(p.la), 0);
    // The record is still allocated but already marked as ended, so a second destroy and a late
    // send are refused with -1 instead of acting on it twice.
    EXPECT_EQ(utp_link_destroy(p.la), -1);
    EXPECT_EQ(send_text(p.la, "late"), -1);
    EXPECT_TRUE(allocated(p.la)) << "kept until the pass";
    // One pass of alice's instance: the link, then the tunnel's end, then the manager.
    ASSERT_EQ(utp_wait(p.a.n->inst), 0);
    // Only alice's instance was stepped, and once, so these four checks fail if the teardown needs
    // a second pass or some reaction from bob.
    EXPECT_FALSE(allocated(p.la));
    EXPECT_FALSE(locked([&] { return mtunnel_link__manager_handle(utp_link_proto(), ma); }));
    EXPECT_EQ(locked([&] { return p.a.n->inst->all_managers.count; }), 0u);
    EXPECT_EQ(tunnel_of(p.a.n->inst, "bob"), nullptr);
    // Bob learns of the end from a message, so the network has to run before his notice can be
    // there.
    ASSERT_TRUE(p.net.until([&] { return !p.b.notes_of(p.lb, utp_link_notify_released).empty(); }));
    EXPECT_EQ(p.b.notes_of(p.lb, utp_link_notify_released).size(), 1u);
    EXPECT_TRUE(p.a.notes_of(p.la, utp_link_notify_released).empty()) << "no notice for a local destroy";
    EXPECT_TRUE(p.net.until([&] { return tunnel_count(p.b.n->inst) == 0; }));
}

// Owners destroying sibling links from inside a callback of a walk over the links, and a link whose
// callback still runs on another thread when its pass comes.
TEST(UtpLink, CallbacksThatDestroySiblingsAndCallbacksStillRunning) {
    linked_pair p;
    ASSERT_NE(p.lb, nullptr);
    link_manage_cb *m = info_of(p.la).link_manage_cb;
    std::vector<link_cb *> ranged;
    for (int i = 0; i < 3; ++i) {
        utp_link_create_param q{};
        q.link_manage_cb = m;
        q.min_kbps = 100;
        q.max_kbps = 500;
        q.on_notify = &side::on_notify;
        q.ref = &p.a;
        ranged.push_back(utp_link_create(&q));
        ASSERT_NE(ranged.back(), nullptr);
    }
    // A null link asks for the notices of all links: the one of the pair and the three created
    // here make 4.
    ASSERT_TRUE(p.net.until([&] { return p.a.notes_of(nullptr, utp_link_notify_connected).size() == 4; }));
    // The first ranged link's bandwidth notice destroys its two siblings: they hear nothing more.
    std::vector<int64_t> destroyed;
    // The hook runs inside the manager's walk over its links, so the walk must survive losing the
    // links it has yet to visit. `destroyed.empty()` keeps a further notice from destroying them
    // again.
    p.a.on_note = [&](link_cb *l, const utp_link_notify &nt) {
        if (nt.type == utp_link_notify_bandwidth && l == ranged[0] && destroyed.empty()) {
            destroyed.push_back(utp_link_destroy(ranged[1]));
            destroyed.push_back(utp_link_destroy(ranged[2]));
        }
    };
    const size_t before1 = p.a.notes_of(ranged[1]).size(), before2 = p.a.notes_of(ranged[2]).size();
    // Counting the three ranged links alone, the minima take 300 of the 1000 and each link gets
    // 100 + 700 x 400/1200 = 333. The siblings would therefore have a notice coming too if they
    // were not destroyed first.
    tunnel_link_test::tell_bandwidth(module_lock(), m, 1000, 0);
    EXPECT_EQ(destroyed, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(p.a.notes_of(ranged[1]).size(), before1);
    EXPECT_EQ(p.a.notes_of(ranged[2]).size(), before2);
    p.a.on_note = nullptr;
    p.net.v.run(20);
    EXPECT_FALSE(allocated(ranged[1]));

    // An overload notice that blocks on a sending thread keeps its link record across passes.
    std::mutex gate_m;
    std::condition_variable gate_cv;
    bool in_callback = false, release = false;
    p.a.on_note = [&](link_cb *l, const utp_link_notify &nt) {
        // Every other notice must return at once: some are delivered by passes on the test's own
        // thread, which would otherwise wait here for a release that only it can give.
        if (nt.type != utp_link_notify_overload || l != ranged[0]) return;
        std::unique_lock<std::mutex> g(gate_m);
        in_callback = true;
        gate_cv.notify_all();
        // The wait is bounded in real time, so a failed check on the main thread cannot leave the
        // sender hanging for good.
        gate_cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    };
    locked([&] {
        ranged[0]->overload_size_high = 1;  // every send overloads
        return 0;
    });
    // The send returns the 1 byte it accepted although its link is destroyed while the notice is
    // still running.
    std::thread sender([&] { EXPECT_EQ(send_text(ranged[0], "x"), 1); });
    {
        std::unique_lock<std::mutex> g(gate_m);
        // Nothing may be destroyed before the sender is inside the callback; otherwise the send
        // could find the link gone and the case would not be tested.
        ASSERT_TRUE(gate_cv.wait_for(g, std::chrono::seconds(20), [&] { return in_callback; }));
    }
    // The tunnel's last links go meanwhile: the tunnel ends, but its record and the manager stay
    // while the callback runs.
    tunnel_cb *t = tunnel_of_link(p.la);
    ASSERT_EQ(utp_link_destroy(ranged[0]), 0);
    ASSERT_EQ(utp_link_destroy(p.la), 0);
    p.net.v.run(50);
    EXPECT_TRUE(allocated(ranged[0])) << "its callback still runs";
    EXPECT_TRUE(locked([&] { return mtunnel_link__manager_handle(utp_link_proto(), m); }));
    // Reading `t` is allowed only because its record is kept while the callback runs; after the
    // join and the next passes the pointer must not be used.
    EXPECT_EQ(locked([&] { return std::string(t->tag, 4); }), "tnli") << "ended, not freed";
    {
        std::lock_guard<std::mutex> g(gate_m);
        release = true;
    }
    gate_cv.notify_all();
    // The join comes before the passes: the records can be freed only once the callback has
    // returned. It also ends the use of the gate variables, which live on this stack.
    sender.join();
    p.net.v.run(20);
    EXPECT_FALSE(allocated(ranged[0]));
    EXPECT_FALSE(locked([&] { return mtunnel_link__manager_handle(utp_link_proto(), m); }));
    EXPECT_EQ(tunnel_count(p.a.n->inst), 0u);
}

// ---- Thresholds ------------------------------------------------------------------------------------

// ---- Bandwidth split, meter and floor -------------------------------------------------------------

TEST(UtpLink, BandwidthSplitBetweenRangedLinks) {
    link_net net;
    side &a = net.make("alice", false);
    quiet_log q;
    // On one tunnel: two ranges, one with min above max, one without a range.
    const std::vector<mtunnel_link_cb *> links = tunnel_link_test::ranged_links(
        opener::open_in_range, a, {{100, 500}, {100, 300}, {300, 200}, {0, 800}});
    // The results keep the order of the ranges given, and the checks below rely on it. All four
    // links share one manager and one tunnel.
    ASSERT_EQ(links.size(), 4u);
    link_manage_cb *m = links[0]->manager;
    tunnel_cb *t = utp__tunnel(m->tunnel);
    // The 300-200 link counts as 300-300, its maximum raised to its minimum. The link with minimum
    // 0 adds nothing.
    EXPECT_EQ(locked([&] { return t->link_floor_kbps; }), 100u + 100 + 300) << "the minima, nothing metered";
    // One kbps is 1024 bits, or 128 bytes, per second; divided by 1e6 that is bytes per
    // microsecond. 500 kbps gives 0.064.
    EXPECT_FLOAT_EQ(locked([&] { return t->bw->floor(t->bw->floor_ref); }), 500.0f * 128 / 1e6f);
    EXPECT_TRUE(a.notes_of(nullptr, utp_link_notify_bandwidth).empty()) << "nothing before the first notice";
    auto bandwidth = [&](uint64_t kbps, uint64_t unlimited) {
        tunnel_link_test::tell_bandwidth(module_lock(), m, kbps, unlimited);
    };
    // Sums with the 300-300 link: min 500, max 1100, range 600; bw_valid 600 leaves 100 spare:
    // 100 + 100 x 400/600 and 100 + 100 x 200/600.
    bandwidth(600, 0);
    // Shares are cut to whole kbps: 166.67 becomes 166, and 133.33 below becomes 133.
    EXPECT_EQ(info_of(links[0]).allot_kbps, 166u);
    EXPECT_EQ(info_of(links[1]).allot_kbps, 133u);
    EXPECT_EQ(info_of(links[2]).max_kbps, 300u);
    EXPECT_TRUE(a.notes_of(links[2], utp_link_notify_bandwidth).empty()) << "min = max: never re-shared";
    // The pair alone (sums 200 and 800, range 600): bw_valid 600 gives 366 and 233.
    ASSERT_EQ(utp_link_destroy(links[2]), 0);
    // No new figure was told: the destroy shares out the last one again. 600 - 200 leaves 400, so
    // the shares are 100 + 400 x 400/600 = 366 and 100 + 400 x 200/600 = 233.
    EXPECT_EQ(info_of(links[0]).allot_kbps, 366u) << "re-shared as the link left";
    EXPECT_EQ(info_of(links[1]).allot_kbps, 233u);
    EXPECT_EQ(locked([&] { return t->link_floor_kbps; }), 200u);
    const size_t told = a.notes_of(nullptr, utp_link_notify_bandwidth).size();
    bandwidth(600, 0);
    EXPECT_EQ(a.notes_of(nullptr, utp_link_notify_bandwidth).size(), told) << "told only on a change";
    // 150 is less than the 200 that the minima add up to. Each link still gets its minimum, never
    // a part of it.
    bandwidth(150, 0);
    EXPECT_EQ(info_of(links[0]).allot_kbps, 100u);
    EXPECT_EQ(info_of(links[1]).allot_kbps, 100u);
    // With the unlimited flag set the figure no longer matters, and each link goes to its own
    // maximum.
    bandwidth(150, 1);
    EXPECT_EQ(info_of(links[0]).allot_kbps, 500u);
    EXPECT_EQ(info_of(links[1]).allot_kbps, 300u);
    const auto n0 = a.notes_of(links[0], utp_link_notify_bandwidth);
    std::vector<int64_t> values0;
    for (auto &n : n0) values0.push_back(n.value);
    // One value for each change: the first split, the new split after the destroy, the drop to the
    // minimum and the rise to the maximum. The repeated 600 left none.
    EXPECT_EQ(values0, (std::vector<int64_t>{166, 366, 100, 500}));
    EXPECT_TRUE(a.notes_of(links[3], utp_link_notify_bandwidth).empty()) << "reserves nothing";
    EXPECT_EQ(info_of(links[3]).max_kbps, 0u);
}

TEST(UtpLink, MeterClearsFromItsCurrentSlotAndFeedsTheFloor) {
    link_net net;
    side &a = net.make("alice", false);
    quiet_log q;
    // No peer answers under this name, so the link sends no data of its own accord and the meter
    // holds just what the test writes into it.
    utp_link_create_param p = opener::to_peer(a, "nobody", 9);
    link_cb *l = utp_link_create(&p);
    ASSERT_NE(l, nullptr);
    tunnel_cb *t = tunnel_of_link(l);
    const uint64_t now = locked([&] { return a.n->inst->now; });
    // Sets up a meter that has run for 4000 ms and stands in the fourth of its five one-second
    // slots. The distinct slot values show afterwards which slots were cleared.
    locked([&] {
        l->meter_started = true;
        l->meter_start = now - 4000;
        l->meter_last = now;
        l->slot = 3;
        const uint64_t s[5] = {1000, 2000, 3000, 4000, 5000};
        std::copy(s, s + 5, l->slots);
        return 0;
    });
    utp_cb *inst = a.n->inst;
    locked([&] {
        // Moves only the instance's own time, under the lock and without a pass, so the call below
        // is the one step the meter takes.
        inst->now = now + 3500;  // the tick of the pass
        return utp_link__update_send_rate(l);
    });
    locked([&] {
        // k = 3: slots 3 (the current one) and 4 are cleared, the rate is taken over the 5000 ms
        // span (capped) from 1000 + 2000 + 3000 bytes, then the index moves to 1, which is cleared.
        EXPECT_EQ(l->slot, 1u);
        EXPECT_EQ(l->slots[0], 1000u);
        EXPECT_EQ(l->slots[1], 0u);
        EXPECT_EQ(l->slots[2], 3000u);
        EXPECT_EQ(l->slots[3], 0u);
        EXPECT_EQ(l->slots[4], 0u);
        // The span would be 4000 + 3500 = 7500 ms and is capped at 5000. In whole numbers 6000 /
        // 5000 is 1. Slot 1 counts here with its 2000 bytes and is cleared only afterwards, when
        // the index moves on from 3 to (3 + 3) mod 5 = 1.
        EXPECT_EQ(l->send_rate, (1000u + 2000 + 3000) / 5000);
        EXPECT_EQ(l->meter_last, now + 3500);
        return 0;
    });
    // A fuller meter: 250000 bytes over 5 s, 50 bytes/ms, is 390 kbps of demand: the floor.
    locked([&] {
        // All five slots are filled and the next step is a single slot. No slot is cleared before
        // the sum, so the whole 250000 bytes count; the new current slot is cleared after it.
        for (auto &s : l->slots) s = 50000;
        l->meter_last = inst->now;
        return 0;
    });
    locked([&] {
        inst->now += 1000;
        return utp_link__update_send_rate(l);
    });
    EXPECT_EQ(locked([&] { return l->send_rate; }), 50u);
    // Bytes per millisecond times 1000 / 128 is kbps, and 125 / 16 is the same factor in whole
    // numbers: 50 x 125 / 16 = 390.
    EXPECT_EQ(locked([&] { return t->link_floor_kbps; }), 50u * 125 / 16);
    EXPECT_EQ(locked([&] { return l->manager->bw_auto_detect; }), int64_t(50 * 125 / 16));
    ASSERT_EQ(utp_link_destroy(l), 0);
    EXPECT_EQ(locked([&] { return t->link_floor_kbps; }), 0u) << "its rate leaves with it";
}

TEST(UtpLink, PacingKeepsToTheFloorOfTheLinks) {
    link_net net;
    side &a = net.make("alice");
    side &b = net.make("bob");
    // Public addresses for each other (a NAT of the test network): the tunnel is paced.
    node *na = a.n, *nb = b.n;
    net.v.net.nat(kSeenA, [na](const mtunnel_addr &r) { return owns(na->inst, r); });
    net.v.net.nat(kSeenB, [nb](const mtunnel_addr &r) { return owns(nb->inst, r); });
    utp_link_create_param p = opener::to_peer(a, "bob", net.port(b));
    p.remote_addr = len_str_of("198.18.0.2");
    p.min_kbps = 4000;
    p.max_kbps = 8000;
    link_cb *la = utp_link_create(&p);
    ASSERT_TRUE(net.until([&] { return !a.notes_of(la, utp_link_notify_connected).empty(); }));
    tunnel_cb *t = tunnel_of_link(la);
    const float floor = 4000.0f * 128 / 1e6f;  // bytes per microsecond
    // The starting point must lie below the floor, or the check after the loop would hold without
    // the links having any effect.
    EXPECT_LT(locked([&] { return t->bw->pacing; }), floor) << "a fresh estimator paces below it";
    // 1000 bytes every 100 ms is about 78 kbps, far below the 4000 reserved. The traffic keeps the
    // tunnel busy without needing the floor itself.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(send_text(la, tunnel_link_test::pattern(1000, uint64_t(i))), 1000);
        net.v.run(100);
    }
    EXPECT_GE(locked([&] { return t->bw->pacing; }), floor);
    ASSERT_EQ(utp_link_destroy(la), 0);
    EXPECT_EQ(locked([&] { return t->link_floor_kbps; }), 0u);
}

// ---- Faults ---------------------------------------------------------------------------------------

// A send the tunnel refuses is not counted; acknowledgements never wrap a count and never credit a
// link that ended since.
TEST(UtpLinkFaults, RefusedHandOversAndStaleOrOversizedAcknowledgements) {
    linked_pair p(1, 3000, 2000, 1000);
    tunnel_cb *t = tunnel_of_link(p.la);
    ASSERT_EQ(send_text(p.la, "first"), 5);
    p.net.v.run(50);
    // The state before the refusals: the queue, the message count and the meter's slots must all
    // be found unchanged after them.
    const utp_link_info before = info_of(p.la);
    const auto slots = [&] {
        return locked([&] { return std::vector<uint64_t>(p.la->slots, p.la->slots + 5); });
    };
    const std::vector<uint64_t> slots_before = slots();
    {
        quiet_log q;
        for (int i = 0; i < 5; ++i) {
            // The tunnel refuses every message while it looks inactive.
            locked([&] {
                std::memcpy(t->tag, mtunnel_tag_tunnel_inactive, 8);
                return 0;
            });
            // The send is called without the lock, like any user's call, so the tag is changed and
            // put back in two locked steps around it. No pass runs in between that could act on
            // the false tag.
            const int64_t r = send_text(p.la, tunnel_link_test::pattern(2500, 9));
            locked([&] {
                std::memcpy(t->tag, mtunnel_tag_tunnel, 8);
                return 0;
            });
            EXPECT_EQ(r, -1);
        }
    }
    const utp_link_info after = info_of(p.la);
    EXPECT_EQ(after.size_in_queue, before.size_in_queue);
    EXPECT_EQ(after.counts_in_queue, before.counts_in_queue);
    EXPECT_EQ(after.sent_messages, before.sent_messages);
    EXPECT_EQ(slots(), slots_before);
    // The refusals came from the tunnel, not from the link's own size limit. Five counted messages
    // of 2500 bytes would have gone past the 3000 set for this link.
    EXPECT_TRUE(p.a.notes_of(p.la, utp_link_notify_send_rejected).empty());
    EXPECT_EQ(send_text(p.la, tunnel_link_test::pattern(2500, 9)), 2500);
    ASSERT_TRUE(p.net.until([&] { return p.b.data_of(p.lb).size() == 2; }));
    ASSERT_TRUE(p.net.until([&] { return info_of(p.la).size_in_queue == 0; }));

    // Oversized and stale acknowledgements, given to the manager as the tunnel would.
    quiet_log q;
    link_manage_cb *m = info_of(p.la).link_manage_cb;
    auto acked = [&](uint64_t ref, uint64_t size) {
        locked([&] {
            mtunnel_notify n{};
            n.type = mtunnel_notify_acked;
            n.ref = ref;
            n.size = size;
            utp_link_manage__on_tunnel_notify(m, &n);
            return 0;
        });
    };
    // An acknowledgement names its link by this number and not by its address, so one that comes
    // late cannot reach another record.
    const uint64_t serial = locked([&] { return p.la->serial; });
    ASSERT_EQ(send_text(p.la, "abc"), 3);
    // 1000 bytes are acknowledged with 3 in the queue. A plain subtraction would wrap to a huge
    // count and leave the link looking overloaded.
    acked(serial, 1000);
    EXPECT_EQ(info_of(p.la).size_in_queue, 0u) << "saturates at 0";
    EXPECT_EQ(info_of(p.la).counts_in_queue, 0u);
    acked(serial, 5);
    EXPECT_EQ(info_of(p.la).counts_in_queue, 0u) << "never below 0";
    // A second link; the first one's context names nothing once it is destroyed.
    utp_link_create_param q2{};
    q2.link_manage_cb = m;
    q2.on_notify = &side::on_notify;
    q2.ref = &p.a;
    link_cb *l2 = utp_link_create(&q2);
    ASSERT_TRUE(p.net.until([&] { return state_of(l2) == 4; }));
    // Keeps the real acknowledgement of the next message from arriving, so its 10 bytes stay in
    // the queue until the test acknowledges them itself.
    p.net.v.net.block_sends(true);
    ASSERT_EQ(send_text(l2, "0123456789"), 10);
    ASSERT_EQ(utp_link_destroy(p.la), 0);
    // The size is the same as what `l2` has queued: if the ended link's number were credited to
    // `l2`, its counts would fall to 0 and the next two checks would fail.
    acked(serial, 10);
    EXPECT_EQ(info_of(l2).size_in_queue, 10u);
    EXPECT_EQ(info_of(l2).counts_in_queue, 1u);
    // The same notice with the right number does clear the queue, which shows that the one before
    // was ignored for its number alone.
    acked(locked([&] { return l2->serial; }), 10);
    EXPECT_EQ(info_of(l2).size_in_queue, 0u);
    p.net.v.net.block_sends(false);
}

TEST(UtpLinkFaults, LengthsAddUpIn64BitsAndStopAt16MiB) {
    linked_pair p;
    quiet_log q;
    const std::string one = "x";
    // The lengths below are false: each pointer leads to one byte. The send has to refuse by the
    // lengths alone, before it reads any data.
    const uint64_t huge = uint64_t(1) << 63;
    EXPECT_EQ(utp_link_send(p.la, one.data(), huge, one.data(), huge), -1) << "2^63 + 2^63 wraps to 0";
    EXPECT_EQ(utp_link_send(p.la, one.data(), UINT64_MAX, one.data(), 1), -1);
    // Cut to 32 bits this length would be 0 and pass for an empty message.
    EXPECT_EQ(utp_link_send(p.la, one.data(), uint64_t(1) << 32, nullptr, 0), -1);
    const std::string big(16 * 1024 * 1024, 'b');
    // Neither part is over the limit by itself; the sum is, by one byte.
    EXPECT_EQ(utp_link_send(p.la, big.data(), big.size(), one.data(), 1), -1) << "over 16 MiB";
    EXPECT_EQ(info_of(p.la).size_in_queue, 0u);
    EXPECT_EQ(info_of(p.la).sent_messages, 0u);
    EXPECT_EQ(utp_link_send(p.la, big.data(), 1 << 20, one.data(), 1), (1 << 20) + 1);
    ASSERT_TRUE(p.net.until([&] { return p.b.data_of(p.lb).size() == 1; }, 10000));
    EXPECT_EQ(p.b.data_of(p.lb)[0].size(), (1u << 20) + 1);
}

// ---- Forwarding -------------------------------------------------------------------------------------

// Three instances: alice and bob reach each other only through the proxy.
struct fwd_net {
    // Must stay the first member: the three references are bound by calls on `net`, and members
    // are initialised in the order of their declaration.
    link_net net;
    side &p, &a, &b;
    link_manage_cb *ma = nullptr, *mb = nullptr;  // alice's and bob's managers of their tunnels to the proxy
    link_manage_cb *pa = nullptr;                 // the proxy's manager of its tunnel to alice
    fwd_net(bool b_reader)
        : p(net.make("proxy", true)),
          a(net.make("alice", false, false)),
          b(net.make("bob", false, b_reader)) {
        // The tunnels are opened directly and carry no links, since forwards need just a manager
        // at each end.
        tunnel_cb *ta = open_tunnel(a.n->inst, "proxy", net.port(p));
        tunnel_cb *tb = open_tunnel(b.n->inst, "proxy", net.port(p));
        EXPECT_TRUE(net.until([&] {
            return locked([&] {
                return ta->connect_state == mtunnel_state_connected &&
                       tb->connect_state == mtunnel_state_connected;
            });
        }));
        ma = locked([&] { return ta->link_manager; });
        mb = locked([&] { return tb->link_manager; });
        tunnel_cb *t = tunnel_of(p.n->inst, "alice");
        // A constructor cannot use the ASSERT macros, which return from the function, so a missing
        // tunnel gives a null here and is reported by the check below.
        pa = t ? locked([&] { return t->link_manager; }) : nullptr;
        EXPECT_TRUE(ma && mb && pa);
    }
};

// Calls the internal send under the module lock. `cookie` must hold at least 8 bytes, as its
// length is not passed on.
int64_t forward(link_manage_cb *m, const std::string &from, const std::string &to, const std::string &cookie,
                const std::string &data, uint32_t flag_ack) {
    return locked([&] {
        return utp_link__send_msg_forward(
            m, len_str_slice(from.data(), from.size()), len_str_slice(to.data(), to.size()),
            reinterpret_cast<const uint8_t *>(cookie.data()), data.data(), data.size(), flag_ack);
    });
}
// There is no flag to ask for an answer here: an answer is never answered itself.
int64_t forward_ack(link_manage_cb *m, const std::string &from, const std::string &to,
                    const std::string &cookie, const std::string &result) {
    return locked([&] {
        return utp_link__send_msg_forward_ack(
            m, len_str_slice(from.data(), from.size()), len_str_slice(to.data(), to.size()),
            reinterpret_cast<const uint8_t *>(cookie.data()), result.data(), result.size());
    });
}

TEST(UtpLinkForward, AnswersAndRelaysOfForwards) {
    struct row {
        const char *what;
        bool from_proxy;  // the proxy sends to alice (who does not relay); else alice sends through it
        const char *to;
        uint32_t flag_ack;
        bool reader;              // bob reads forwards
        const char *answer_from;  // null: no answer
        const char *result;
    };
    // The flag decides only what the target itself reports, whether it took the forward or has no
    // reader. A forward that cannot be passed on, for want of a tunnel or because the middle does
    // not relay, is answered even with the flag at 0.
    const row rows[] = {
        {"reader, answer asked", false, "bob", 1, true, "bob", ""},
        {"reader, no answer asked", false, "bob", 0, true, nullptr, nullptr},
        {"no reader, answer asked", false, "bob", 1, false, "bob", "to.no_reader"},
        {"no reader, no answer asked", false, "bob", 0, false, nullptr, nullptr},
        {"target without a tunnel at the proxy", false, "carol", 0, true, "carol", "to.offline"},
        {"a middle that does not relay", true, "bob", 0, true, "bob", "proxy.disabel_proxy"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new net for each row, so the answers and tunnels counted below belong to that row
        // alone.
        fwd_net f(r.reader);
        quiet_log q;
        // What bob's tunnel to the proxy holds unacknowledged when his reader runs: the answer
        // left first when one was asked.
        tunnel_cb *tb = tunnel_of(f.b.n->inst, "proxy");
        std::vector<uint64_t> live_at_read;
        // The hook takes the module lock, so the reader has to be called without it; otherwise
        // this would deadlock.
        f.b.on_forward = [&] { live_at_read.push_back(locked([&] { return tb->messages_live; })); };
        // The explicit 4 keeps the zero byte inside the literal. With one character of the row's
        // name and "567" it makes 8 bytes, and an answer that treated the cookie as a C string
        // would lose most of it.
        const std::string cookie = std::string("ck\0\xff", 4) + r.what[0] + "567";
        const std::string sender = r.from_proxy ? "proxy" : "alice";
        // 0 says only that the forward was handed to the first tunnel. This holds for the rows
        // that fail further on as well; their outcome comes as an answer.
        ASSERT_EQ(forward(r.from_proxy ? f.pa : f.ma, sender, r.to, cookie, "payload", r.flag_ack), 0);
        side &asker = r.from_proxy ? f.p : f.a;
        if (r.answer_from) {
            ASSERT_TRUE(f.net.until([&] { return !asker.answers().empty(); }));
        }
        // Runs on after the first answer so that a second one would show, and gives a wrong answer
        // time to arrive in the rows that expect none.
        f.net.v.run(300);
        const auto answers = asker.answers();
        if (r.answer_from) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].cookie, cookie);
            EXPECT_EQ(answers[0].from, r.answer_from);
            EXPECT_EQ(answers[0].result, r.result);
        } else {
            EXPECT_TRUE(answers.empty());
        }
        const bool delivered = r.reader && !r.from_proxy && std::string(r.to) == "bob";
        ASSERT_EQ(f.b.forwarded().size(), delivered ? 1u : 0u);
        if (delivered) {
            EXPECT_EQ(f.b.forwarded()[0].from, "alice");
            EXPECT_EQ(f.b.forwarded()[0].data, "payload");
            ASSERT_EQ(live_at_read.size(), 1u);
            // One unacknowledged message is the answer, sent before the reader was called; with no
            // answer asked there is none in flight.
            EXPECT_EQ(live_at_read[0], r.flag_ack ? 1u : 0u);
        }
        EXPECT_TRUE(f.a.forwarded().empty());
        // The two are alice's and bob's. A forward to carol must not make the proxy open a third.
        EXPECT_EQ(tunnel_count(f.p.n->inst), 2u) << "the proxy opened no tunnel";
        for (side *s : {&f.p, &f.a, &f.b})
            if (s != &asker) {
                EXPECT_TRUE(s->answers().empty()) << s->id;
            }
    }
}

TEST(UtpLinkForward, AnswersTravelBackAndAreNeverAnswered) {
    fwd_net f(true);
    quiet_log q;
    const std::string cookie = "COOKIE!!";
    // An answer for bob relayed by the proxy, the cookie unchanged.
    ASSERT_EQ(forward_ack(f.ma, "alice", "bob", cookie, "to.no_reader"), 0);
    ASSERT_TRUE(f.net.until([&] { return !f.b.answers().empty(); }));
    EXPECT_EQ(f.b.answers()[0].cookie, cookie);
    EXPECT_EQ(f.b.answers()[0].from, "alice");
    EXPECT_EQ(f.b.answers()[0].result, "to.no_reader");
    // An answer for a peer the proxy has no tunnel to, and one for another peer at a peer that does
    // not relay: dropped, answered by nobody, and no tunnel is opened for them.
    ASSERT_EQ(forward_ack(f.ma, "alice", "carol", cookie, ""), 0);
    ASSERT_EQ(forward_ack(f.pa, "proxy", "bob", cookie, "proxy.forward_fail"), 0);
    // These answers are dropped, so there is no event to wait for; a fixed time passes and the
    // counts must then be the same as before.
    f.net.v.run(500);
    EXPECT_EQ(f.b.answers().size(), 1u);
    EXPECT_TRUE(f.a.answers().empty());
    EXPECT_TRUE(f.p.answers().empty());
    EXPECT_EQ(tunnel_count(f.p.n->inst), 2u);
    EXPECT_EQ(tunnel_count(f.a.n->inst), 1u);
    // The whole way: alice to bob through the proxy, bob's answer back through it.
    ASSERT_EQ(forward(f.ma, "alice", "bob", cookie, std::string(3000, 'd'), 1), 0);
    // Alice had no answers up to here, so the first entry in her list is the one to this forward.
    ASSERT_TRUE(f.net.until([&] { return !f.a.answers().empty(); }));
    EXPECT_EQ(f.a.answers()[0].cookie, cookie);
    EXPECT_EQ(f.a.answers()[0].from, "bob");
    EXPECT_EQ(f.a.answers()[0].result, "");
    ASSERT_EQ(f.b.forwarded().size(), 1u);
    EXPECT_EQ(f.b.forwarded()[0].data, std::string(3000, 'd'));
    // Without a cookie the answer carries zeros.
    ASSERT_EQ(locked([&] {
                  const std::string from = "alice", to = "bob";
                  return utp_link__send_msg_forward(f.ma, len_str_slice(from.data(), from.size()),
                                                    len_str_slice(to.data(), to.size()), nullptr, "x", 1, 1);
              }),
              0);
    ASSERT_TRUE(f.net.until([&] { return f.a.answers().size() == 2; }));
    EXPECT_EQ(f.a.answers()[1].cookie, std::string(8, '\0'));
}

// ---- Threads ------------------------------------------------------------------------------------

struct utp_link_traits : opener {
    using net = link_net;
    static constexpr int32_t connected = utp_link_notify_connected, closed = utp_link_notify_released,
                             overload = utp_link_notify_overload,
                             overload_removed = utp_link_notify_overload_removed;
    static constexpr auto send = utp_link_send;
    static constexpr auto destroy_link = utp_link_destroy;
    static constexpr auto create =
        tunnel_link_test::live_instance<utp_param, &utp_param::proxy_port, utp_create, node, side>;
    static void wait(utp_cb *inst) { utp_wait(inst); }
    static constexpr auto destroy = tunnel_link_test::live_instance_end<utp_destroy, side>;
    static uint16_t port_of(side &s) { return fixed_port(s.n->inst); }
    static uint64_t own_id(link_cb *l) { return info_of(l).link_id; }
    static uint64_t tunnels(side &s) { return tunnel_count(s.n->inst); }
    using quiet = quiet_log;
    static constexpr uint64_t msg_max = utp_msg_max;
    static uint64_t peer_id(link_cb *l) { return info_of(l).peer_link_id; }
    // Goes past the link layer: the bytes are handed to the tunnel as they stand, so a message
    // that no link would build still reaches the peer's link manager.
    static int64_t send_raw(link_cb *l, const uint8_t *m, uint64_t n) {
        tunnel_cb *t = tunnel_of_link(l);
        return locked(
            [&] { return utp_tunnel__send_user_data(t, m, int32_t(n), nullptr, 0, nullptr, 0, 0, 1); });
    }
    static std::mutex &lock() { return module_lock(); }
    static std::vector<uint64_t> ranges(link_cb *l) {
        const utp_link_info i = info_of(l);
        return {i.max_kbps, i.overload_size_max, i.overload_size_high, i.overload_size_low};
    }
    using pair = linked_pair;
    static constexpr int32_t send_refused = utp_link_notify_send_rejected;
    static mtunnel_tunnel_cb *tunnel_of(link_cb *l) { return tunnel_of_link(l); }
    static uint64_t unlimited_disabled(link_cb *l) {
        tunnel_cb *t = tunnel_of_link(l);
        return locked([&] { return t->unlimited_disabled; });
    }
    static uint64_t unacked(link_cb *l) { return info_of(l).counts_in_queue; }
    // The pointer is set to null before the network runs again, since a step on the destroyed
    // instance would use a freed record.
    static void end_instance(net &n, side &s) {
        ASSERT_EQ(utp_destroy(s.n->inst), 0);
        s.n->inst = nullptr;  // the network forgets it
        n.v.run(20);
    }
    using accept_param = utp_link_accept_param;
    static constexpr auto accept_link = utp_link_accept;
    static void offer(accept_param &a, link_cb *l) { a.link_cb = l; }
    using get_param = utp_link_get_param;
    static constexpr auto get_link = utp_link_get;
    static void look_up(get_param &g, utp_cb *inst, const char *peer) {
        g.cb = inst;
        g.remote_p2pid = len_str_of(peer);
    }
    static constexpr auto get_status = utp_link_get_status;
    static constexpr const char *status_head = "urgent_send_speed = ", *status_valid = "bw_valid = ";
    static std::string tunnel_status(link_cb *l) { return status_of(tunnel_of_link(l)); }
    // Not given: a text that does not fit has length 0.
    static uint64_t status_cut(uint64_t) { return 0; }
    // Data carries 4 zero bytes after the id; forwards and their answers carry lengths.
    static std::vector<std::pair<const char *, std::vector<uint8_t>>> malformed(uint32_t own) {
        // The last argument of `words` is the number of bytes after the 32-bit words. A short
        // forward has 7 x 4 + 3 = 31 bytes. Lengths past the end claim 5 + 3 + 4 = 12 bytes where
        // 11 follow. The wrapping lengths add up to 2^32 + 4, which in 32 bits is exactly the 4
        // bytes present, so only a 64-bit sum finds them out.
        return {
            {"data under 8 bytes", words({own}, 0, 3)},
            {"data with bits in bytes 4-7", words({own, 1, 0x55})},
            {"data for an unknown id", words({0x1234, 0, 0x55})},
            {"forward under 32 bytes", words({0, 10, 0, 3, 1, 0, 0}, 0, 3)},
            {"forward lengths past the end", words({0, 10, 5, 3, 1, 0, 0, 4}, 0, 11)},
            {"forward lengths that wrap 32 bits", words({0, 10, 0xFFFFFFFFu, 3, 1, 0, 0, 2}, 0, 4)},
            {"forward_ack under 28 bytes", words({0, 11, 0, 3, 0, 0}, 0, 3)},
            {"forward_ack lengths past the end", words({0, 11, 5, 3, 0, 0, 4}, 0, 11)},
            {"forward_ack lengths that wrap 32 bits", words({0, 11, 3, 0xFFFFFFFFu, 0, 0, 2}, 0, 4)},
        };
    }
    // The tunnel's messages in flight and the answers to forwards.
    static std::string held(pair &p) {
        // An answer from the side of `lb` would show in the first count while it is unacknowledged
        // and in the second once it has arrived.
        tunnel_cb *t = tunnel_of_link(p.lb);
        return std::to_string(locked([&] { return t->messages_live; })) + ";" +
               std::to_string(p.a.answers().size());
    }
    static void look_in(get_param &g, link_manage_cb *m) { g.link_manage_cb = m; }
};

}  // namespace

namespace tunnel_link_test {
// The macro looks up names that the suite's registration generated in its own namespace, so it
// must be used inside `tunnel_link_test`.
INSTANTIATE_TYPED_TEST_SUITE_P(UtpLinkConcurrency, TunnelLinkConcurrency, utp_link_traits);
INSTANTIATE_TYPED_TEST_SUITE_P(UtpLink, TunnelLink, utp_link_traits);
}  // namespace tunnel_link_test
