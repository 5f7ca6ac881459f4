// Cases of the links of both tunnels on the virtual network, written once: a typed suite each
// protocol's link test instantiates with the traits of its thread cases
// (tunnel_link_concurrency_suite.h) and these:
//   quiet                                       silences the protocol's log lines while it lives
//   msg_max                                     a size no connect message can carry
//   open_to(from, to_id, port, urgent, data)    a link to the peer, offering `data` (or nothing)
//   peer_id(link), state(link)                  the peer's id of a link, its state (3 connecting,
//                                               4 connected)
//   send_raw(link, msg, len)                    a user message of the link's tunnel, as it is
//   lock()                                      the protocol module's lock
//   pair                                        two sides with one connected link, alice's to bob
//   tunnel_of(link), unlimited_disabled(link)   a link's tunnel, and whether its bandwidth notices
//                                               report 0 for unlimited
//   refused(link), unacked(link)                sends refused, messages not yet acknowledged
//   send_refused                                the notification of a refused send
//   end_instance(net, side)                     destroys a side's instance; the network forgets it
//   accept(link, side)                          accepts an offered link for the side
//   open_ranged(from, min, max, size_max, size_high, size_low, ratio_max, ratio_high, ratio_low)
//                                               a link to a peer that is not there, with its rates
//                                               and thresholds (sizes in bytes, ratios in ms)
//   ranges(link)                                its maximum rate and thresholds: {max_kbps,
//                                               size_max, size_high, size_low}
//   create_param, create_link                   the description of a link to open, and the call
//   describe(param, inst, manager)              sets a description's instance and manager
//   accept_param, accept_link, offer(param, link)   an acceptance, its call, and its link
//   get_param, get_link                         a lookup, and its call
//   look_up(param, inst, peer)                  sets a lookup's instance and peer id
//   get_status, status_head, status_valid       the status call, the text's first key and the key
//                                               of its valid bandwidth
//   tunnel_status(link)                         the status text of the link's tunnel
//   status_cut(size)                            the length given for a text longer than the buffer
//   info(link)                                  the link's record (state, received_messages,
//                                               received_bytes)
//   malformed(own)                              the protocol's own malformed messages to a link
//                                               whose id is `own`, with what is wrong with them
//   open_by_address(from, port, data, given_id, id_after)
//                                               a link to whoever listens at `port`, described
//                                               with the link id `given_id`; `id_after` is the
//                                               description's id once created
//   look_in(get_param, manager)                 sets a lookup's manager
//   held(pair)                                  what else the protocol keeps that a malformed
//                                               message must not change, as text
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel_link.h"
#include "mtunnel/tunnel_link_concurrency_suite.h"

namespace tunnel_link_test {

template <class T>
class TunnelLink : public ::testing::Test {};

// The receiver's acknowledgements are dropped while `drop` is set.
struct ack_gate {
    uint16_t port;
    std::atomic<bool> drop{false};
};

// Little-endian words, `cut` bytes short or with `extra` bytes (0xAB) more.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t cut = 0, size_t extra = 0) {
    std::vector<uint8_t> out(w.size() * 4 + extra, 0xAB);
    size_t i = 0;
    for (uint32_t x : w) le_put32(out.data() + 4 * i++, x);
    out.resize(out.size() - cut);
    return out;
}

template <class T>
int64_t send_text(mtunnel_link_cb *l, const std::string &text, const std::string &head = "") {
    return T::send(l, head.data(), head.size(), text.data(), text.size());
}

TYPED_TEST_SUITE_P(TunnelLink);

TYPED_TEST_P(TunnelLink, PeersOpeningAtOnceNeverShareAnId) {
    using T = TypeParam;
    typename T::net net;
    auto &small = net.make("peer-a");
    auto &great = net.make("peer-b");  // same length, greater bytes
    std::vector<mtunnel_link_cb *> from_small, from_great;
    for (int i = 0; i < 3; ++i) {
        from_small.push_back(T::open_to(small, "peer-b", net.port(great), i % 2 == 0, nullptr));
        from_great.push_back(T::open_to(great, "peer-a", net.port(small), i % 2 == 0, nullptr));
    }
    ASSERT_TRUE(net.until([&] {
        return small.notes_of(nullptr, T::connected).size() == 3 &&
               great.notes_of(nullptr, T::connected).size() == 3;
    }));
    EXPECT_EQ(T::tunnels(small), 1u);
    EXPECT_EQ(T::tunnels(great), 1u);
    std::set<uint64_t> at_small, at_great;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(T::own_id(from_small[i]), 0x80000001u + i);
        EXPECT_EQ(T::own_id(from_great[i]), 0xC0000001u + i);
        at_small.insert(T::own_id(from_small[i]));
        at_great.insert(T::own_id(from_great[i]));
    }
    for (auto &inv : small.invited()) {
        EXPECT_EQ(T::own_id(inv.link) & 0xC0000000u, 0x40000000u);
        at_small.insert(T::own_id(inv.link));
    }
    for (auto &inv : great.invited()) {
        EXPECT_EQ(T::own_id(inv.link) & 0xC0000000u, 0u);
        at_great.insert(T::own_id(inv.link));
    }
    EXPECT_EQ(at_small.size(), 6u);
    EXPECT_EQ(at_great.size(), 6u);
    // Every link carries its own data.
    for (int i = 0; i < 3; ++i) {
        const std::string s = "s" + std::to_string(i), g = "g" + std::to_string(i);
        EXPECT_GT(T::send(from_small[i], nullptr, 0, s.data(), s.size()), 0);
        EXPECT_GT(T::send(from_great[i], nullptr, 0, g.data(), g.size()), 0);
    }
    ASSERT_TRUE(net.until([&] {
        std::lock_guard<std::mutex> g1(small.m);
        std::lock_guard<std::mutex> g2(great.m);
        return small.data.size() == 3 && great.data.size() == 3;
    }));
    for (auto &inv : great.invited()) {
        const uint64_t inviter = T::peer_id(inv.link);
        ASSERT_EQ(great.data_of(inv.link).size(), 1u);
        EXPECT_EQ(great.data_of(inv.link)[0], "s" + std::to_string(inviter - 0x80000001u));
    }
    // A link created now continues the side's numbering.
    mtunnel_link_cb *later = T::open_to(great, "peer-a", net.port(small), true, nullptr);
    EXPECT_EQ(T::own_id(later), 0xC0000004u);
    EXPECT_EQ(T::state(later), 3u) << "connect sent at once on a connected tunnel";
}

TYPED_TEST_P(TunnelLink, RefusedInvitationsCloseTheInvitersLink) {
    using T = TypeParam;
    typename T::net net;
    auto &small = net.make("peer-a");
    auto &great = net.make("peer-b");
    typename T::quiet q;
    // The smaller side's ids never carry bit 30 (the side bit): one that does is a forgery.
    mtunnel_link_cb *forged = T::open_to(small, "peer-b", net.port(great), true, nullptr);
    mtunnel_link_cb *honest = T::open_to(small, "peer-b", net.port(great), true, nullptr);
    ASSERT_NE(forged, nullptr);
    // The links are told apart by id: a link created after the forged one was freed may take its
    // address.
    const uint64_t honest_id = T::own_id(honest);
    const uint32_t forged_id = [&] {
        std::lock_guard<std::mutex> g(T::lock());
        mtunnel_link_manage_cb *m = forged->manager;
        m->links.erase(forged->own_id);
        forged->own_id |= 0x40000000u;
        forged->peer_id = forged->own_id ^ 0x80000000u;
        m->links[forged->own_id] = forged;
        return forged->own_id;
    }();
    ASSERT_TRUE(net.until([&] { return !small.notes_of_id(forged_id, T::closed).empty(); }));
    EXPECT_EQ(small.notes_of_id(forged_id, T::closed).size(), 1u);
    ASSERT_TRUE(net.until([&] { return !small.notes_of_id(honest_id, T::connected).empty(); }));
    EXPECT_EQ(great.invited().size(), 1u) << "only the honest link was offered";

    // Invitations sent raw from the smaller side: bit 31 clear, and an id that is taken.
    mtunnel_link_cb *victim = T::open_to(small, "peer-b", net.port(great), true, nullptr);
    const uint64_t victim_id = T::own_id(victim);
    ASSERT_NE(victim_id, forged_id);
    ASSERT_TRUE(net.until([&] { return !small.notes_of_id(victim_id, T::connected).empty(); }));
    for (uint32_t inviter : {0x00000005u, uint32_t(honest_id)}) {
        uint8_t m[16];
        le_put32(m, 0);
        le_put32(m + 4, 1);
        le_put32(m + 8, inviter);
        le_put32(m + 12, 0);
        ASSERT_EQ(T::send_raw(honest, m, 16), 16);
    }
    ASSERT_TRUE(net.until([&] { return !small.notes_of_id(honest_id, T::closed).empty(); }));
    net.v.run(200);
    EXPECT_EQ(great.invited().size(), 2u) << "no further offer";
    EXPECT_EQ(small.notes_of_id(honest_id, T::closed).size(), 1u);
    EXPECT_TRUE(small.notes_of_id(victim_id, T::closed).empty());
    EXPECT_EQ(T::state(victim), 4u);
}

TYPED_TEST_P(TunnelLink, ARefusedConnectClosesThatLinkOnly) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice");
    auto &b = net.make("bob");
    const std::string huge(T::msg_max, 'c');  // no connect message can carry it
    std::vector<mtunnel_link_cb *> waiting;
    {
        typename T::quiet q;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(T::open_to(a, "bob", net.port(b), true, i == 1 ? &huge : nullptr));
            ASSERT_NE(waiting.back(), nullptr);
        }
        ASSERT_TRUE(net.until([&] { return a.notes_of(nullptr, T::connected).size() == 2; }));
    }
    net.v.run(50);
    EXPECT_EQ(a.notes_of(waiting[1], T::closed).size(), 1u);
    EXPECT_EQ(a.notes_of(waiting[0], T::connected).size(), 1u);
    EXPECT_EQ(a.notes_of(waiting[2], T::connected).size(), 1u);
    EXPECT_EQ(T::own_id(waiting[2]), 0xC0000003u) << "marked although the pass met a refusal before it";
    EXPECT_EQ(b.invited().size(), 2u);
    // On a connected tunnel: the handle comes back first, the closing with the next pass; the id
    // sequence was marked too.
    typename T::quiet q;
    mtunnel_link_cb *late = T::open_to(a, "bob", net.port(b), true, &huge);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(T::own_id(late), 0xC0000004u);
    EXPECT_TRUE(a.notes_of(late, T::closed).empty());
    net.v.run(10);
    EXPECT_EQ(a.notes_of(late, T::closed).size(), 1u);
}

TYPED_TEST_P(TunnelLink, TunnelEndingClosesEachLinkOnce) {
    using T = TypeParam;
    typename T::pair p;
    std::vector<mtunnel_link_cb *> links = {p.la};
    for (int i = 0; i < 2; ++i) {
        // More links through the first one's manager, so on the same tunnel.
        links.push_back(T::open(p.a, nullptr, 0, i != 0, p.la, 0, 0, 0));
        EXPECT_EQ(links.back()->manager, p.la->manager);
        EXPECT_EQ(T::tunnel_of(links.back()), T::tunnel_of(p.la));
    }
    ASSERT_TRUE(p.net.until([&] { return p.a.notes_of(nullptr, T::connected).size() == 3; }));
    // Bob's instance goes: its links end without notification, alice's tunnel is released.
    T::end_instance(p.net, p.b);
    ASSERT_TRUE(p.net.until([&] { return p.a.notes_of(nullptr, T::closed).size() == 3; }, 60000, 50));
    p.net.v.run(500);
    for (mtunnel_link_cb *l : links) EXPECT_EQ(p.a.notes_of(l, T::closed).size(), 1u);
    EXPECT_TRUE(p.b.notes_of(nullptr, T::closed).empty());
    EXPECT_EQ(T::tunnels(p.a), 0u);
    std::lock_guard<std::mutex> g(T::lock());
    EXPECT_EQ(p.a.n->inst->all_managers.count, 0u);
}

TYPED_TEST_P(TunnelLink, OverloadNotificationsAndTheRejectThreshold) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice");
    auto &b = net.make("bob");
    auto gate = std::make_shared<ack_gate>();
    gate->port = net.port(b);
    net.v.net.set_rule([gate](mtunnel_datagram &d) -> int64_t {
        if (!gate->drop || d.dir != mtunnel_dir_send || mtunnel_addr_port(d.local) != gate->port) return -1;
        return mtunnel_filter_drop;  // bob sends only acks (and keep-alives)
    });
    mtunnel_link_cb *la = T::open(a, "bob", net.port(b), true, nullptr, 6000, 2000, 10000);
    ASSERT_TRUE(net.until([&] { return !a.notes_of(la, T::connected).empty(); }));
    EXPECT_EQ(T::unlimited_disabled(la), 0u);
    gate->drop = true;
    EXPECT_EQ(send_text<T>(la, pattern(5000, 1)), 5000);
    EXPECT_TRUE(a.notes_of(la, T::overload).empty());
    EXPECT_EQ(send_text<T>(la, pattern(4999, 2)), 4999);
    EXPECT_EQ(T::size_in_queue(la), 9999u);
    EXPECT_EQ(a.notes_of(la, T::overload).size(), 1u);
    // One byte below the reject threshold: accepted, however long.
    EXPECT_EQ(send_text<T>(la, pattern(100000, 3)), 100000);
    EXPECT_EQ(a.notes_of(la, T::overload).size(), 2u) << "at every send at or above it";
    {
        typename T::quiet q;
        EXPECT_EQ(send_text<T>(la, "x"), -1);
        EXPECT_EQ(send_text<T>(la, "y"), -1);
    }
    EXPECT_EQ(a.notes_of(la, T::send_refused).size(), 2u);
    for (auto &n : a.notes_of(la, T::send_refused)) EXPECT_EQ(n.thread, std::this_thread::get_id());
    EXPECT_EQ(T::unlimited_disabled(la), 1u);
    EXPECT_EQ(T::size_in_queue(la), 109999u);
    EXPECT_EQ(T::refused(la), 2u);
    EXPECT_EQ(T::unacked(la), 3u);
    net.v.run(300);
    EXPECT_TRUE(a.notes_of(la, T::overload_removed).empty());
    gate->drop = false;
    ASSERT_TRUE(net.until([&] { return T::size_in_queue(la) == 0; }, 20000, 10));
    EXPECT_EQ(a.notes_of(la, T::overload_removed).size(), 1u);
    EXPECT_EQ(b.data_of(b.invited()[0].link).size(), 3u);
    EXPECT_EQ(send_text<T>(la, "z"), 1);
    net.v.run(300);
    EXPECT_EQ(a.notes_of(la, T::overload_removed).size(), 1u) << "once";
}

// Until the invited side accepts, the inviter's data waits; then it arrives before anything sent
// later, in order, and the connection is notified once, to the inviter only.
TYPED_TEST_P(TunnelLink, DataSentBeforeTheAcceptArrivesFirstAndInOrder) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice");
    auto &b = net.make("bob");
    b.accept = false;
    mtunnel_link_cb *la = T::open_to(a, "bob", net.port(b), false, nullptr);
    ASSERT_EQ(T::state(la), 1u);
    EXPECT_EQ(send_text<T>(la, "m1"), 2);
    EXPECT_EQ(send_text<T>(la, ""), 0) << "an empty message waits like the others";
    EXPECT_EQ(send_text<T>(la, pattern(5000, 2), "m2"), 5002);
    ASSERT_TRUE(net.until([&] { return b.invited().size() == 1; }));
    EXPECT_EQ(T::state(la), 3u);
    EXPECT_EQ(send_text<T>(la, "m3"), 2);
    EXPECT_EQ(T::size_in_queue(la), 0u) << "pending messages count for no limit";
    mtunnel_link_cb *lb = b.invited()[0].link;
    EXPECT_EQ(T::state(lb), 2u);
    {
        typename T::quiet q;
        EXPECT_EQ(send_text<T>(lb, "too early"), -1) << "not accepted yet";
    }
    ASSERT_EQ(T::accept(lb, b), 0);
    EXPECT_EQ(send_text<T>(lb, "at once"), 7) << "the acceptor sends as soon as the accept returns";
    ASSERT_TRUE(net.until([&] { return !a.notes_of(la, T::connected).empty(); }));
    EXPECT_EQ(send_text<T>(la, "m4"), 2);
    ASSERT_TRUE(net.until([&] { return b.data_of(lb).size() == 5 && a.data_of(la).size() == 1; }));
    const std::vector<std::string> want = {"m1", "", "m2" + pattern(5000, 2), "m3", "m4"};
    EXPECT_EQ(b.data_of(lb), want);
    // The connection came before anything sent after it could arrive, and only once.
    EXPECT_EQ(a.notes_of(la, T::connected).size(), 1u);
    EXPECT_TRUE(b.notes_of(lb, T::connected).empty());
}

// The thresholds of unacknowledged bytes follow from the rates and the times given (ms at the
// maximum rate, 1000 / 700 / 200 by default), or are the sizes given; each at most 64 MiB.
TYPED_TEST_P(TunnelLink, ThresholdsFromRatesTimesAndSizes) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice", false);
    struct row {
        const char *what;
        uint64_t min, max;
        uint64_t size_max, size_high, size_low, ratio_max, ratio_high, ratio_low;
        uint64_t max_after, t1, t2, t3;
    };
    const row rows[] = {
        {"no rate", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4000000, 0x3000000, 0x1000000},
        {"min 0 forces max 0", 0, 800, 0, 0, 0, 0, 0, 0, 0, 0x4000000, 0x3000000, 0x1000000},
        {"min 0 with max 500", 0, 500, 0, 0, 0, 0, 0, 0, 0, 0x4000000, 0x3000000, 0x1000000},
        {"1024 kbit/s, default times", 64, 1024, 0, 0, 0, 0, 0, 0, 1024, 1310720, 917504, 262144},
        {"max 1000, defaults", 1, 1000, 0, 0, 0, 0, 0, 0, 1000, 1280000, 896000, 256000},
        {"max 60000: above 64 MiB", 1, 60000, 0, 0, 0, 0, 0, 0, 60000, 0x4000000, 0x3000000, 0x1000000},
        {"times given", 64, 1024, 0, 0, 0, 1000, 500, 100, 1024, 131072, 65536, 13107},
        {"three ratios", 1, 1000, 0, 4000, 0, 1000, 500, 100, 1000, 128000, 64000, 12800},
        {"bytes given", 64, 1024, 1000, 800, 100, 1000, 500, 100, 1024, 1000, 800, 100},
        {"three sizes", 1, 1000, 5000, 4000, 1000, 1, 1, 1, 1000, 5000, 4000, 1000},
        {"reject bytes only", 64, 1024, 5000, 0, 0, 0, 0, 0, 1024, 5000, 0, 0},
        {"size_max alone", 1, 1000, 100000, 0, 0, 0, 0, 0, 1000, 100000, 0, 0},
        {"max below min raised", 500, 200, 0, 0, 0, 0, 0, 0, 500, 640000, 448000, 128000},
        {"max below min raised, 300", 300, 200, 0, 0, 0, 0, 0, 0, 300, 384000, 268800, 76800},
        {"bytes above 64 MiB", 64, 1024, 0x5000000, 1, 1, 0, 0, 0, 1024, 0x4000000, 0x3000000, 0x1000000},
        {"sizes above 64 MiB", 1, 1000, 0x5000000, 1, 1, 0, 0, 0, 1000, 0x4000000, 0x3000000, 0x1000000},
    };
    typename T::quiet q;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mtunnel_link_cb *l = T::open_ranged(a, r.min, r.max, r.size_max, r.size_high, r.size_low, r.ratio_max,
                                            r.ratio_high, r.ratio_low);
        ASSERT_NE(l, nullptr);
        const std::vector<uint64_t> want = {r.max_after, r.t1, r.t2, r.t3};
        EXPECT_EQ(T::ranges(l), want);
    }
}

// Calls with no description, no handle or a handle of something else are refused; the link they
// were tried beside still works.
TYPED_TEST_P(TunnelLink, RefusedCallsAndHandles) {
    using T = TypeParam;
    typename T::pair p;
    ASSERT_NE(p.lb, nullptr);
    typename T::quiet q;
    EXPECT_EQ(T::create_link(nullptr), nullptr);
    typename T::create_param bad{};
    EXPECT_EQ(T::create_link(&bad), nullptr) << "neither manager nor instance";
    T::describe(bad, &bad, nullptr);
    EXPECT_EQ(T::create_link(&bad), nullptr) << "not an instance";
    bad = {};
    T::describe(bad, nullptr, &bad);
    EXPECT_EQ(T::create_link(&bad), nullptr) << "not a manager";
    EXPECT_EQ(T::accept_link(nullptr), -1);
    typename T::accept_param acc{};
    T::offer(acc, p.la);
    EXPECT_EQ(T::accept_link(&acc), -1) << "not offered by the peer";
    T::offer(acc, p.lb);
    EXPECT_EQ(T::accept_link(&acc), -1) << "accepted before";
    EXPECT_EQ(T::get_link(nullptr), nullptr);
    typename T::get_param g{};
    EXPECT_EQ(T::get_link(&g), nullptr) << "neither manager nor instance";
    T::look_up(g, p.a.n->inst, "nobody");
    EXPECT_EQ(T::get_link(&g), nullptr);
    auto *fake = reinterpret_cast<mtunnel_link_cb *>(&g);
    EXPECT_EQ(T::send(nullptr, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(T::send(fake, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(T::destroy_link(nullptr), -1);
    EXPECT_EQ(T::destroy_link(fake), -1);
    char buf[64];
    uint64_t size = sizeof buf;
    EXPECT_EQ(T::get_status(fake, buf, &size), -1);
    EXPECT_EQ(T::send(p.la, nullptr, 5, nullptr, 0), -1) << "a length without a buffer";
    // The link still works.
    EXPECT_EQ(send_text<T>(p.la, "still"), 5);
    ASSERT_TRUE(p.net.until([&] { return p.b.data_of(p.lb).size() == 1; }));
    char status[2048];
    size = sizeof status;
    ASSERT_EQ(T::get_status(p.la, status, &size), 0);
    const std::string text(status, size);
    EXPECT_EQ(text.rfind(T::status_head, 0), 0u) << text;
    EXPECT_NE(text.find(T::status_valid), std::string::npos) << text;
    EXPECT_EQ(text, T::tunnel_status(p.la)) << "the tunnel's status";
    // A text longer than the buffer: cut to it, or not given at all, as the protocol says.
    size = sizeof buf;
    ASSERT_EQ(T::get_status(p.la, buf, &size), 0);
    EXPECT_EQ(size, T::status_cut(sizeof buf));
    EXPECT_EQ(std::string(buf, size), text.substr(0, size));
    ASSERT_EQ(T::destroy_link(p.la), 0);
    size = sizeof status;
    EXPECT_EQ(T::get_status(p.la, status, &size), -1) << "inactive";
    EXPECT_EQ(T::destroy_link(p.la), -1);
}

// Messages of the link layer that are short, point past their end or name no link are dropped
// without a trace; the link goes on.
TYPED_TEST_P(TunnelLink, MalformedMessagesChangeNothing) {
    using T = TypeParam;
    typename T::pair p;
    ASSERT_NE(p.lb, nullptr);
    typename T::quiet q;
    mtunnel_link_manage_cb *m = p.lb->manager;
    p.net.v.run(100);
    const uint32_t own = uint32_t(T::own_id(p.lb));
    auto snapshot = [&] {
        std::string s;
        for (mtunnel_link_cb *l : {p.la, p.lb}) {
            const auto i = T::info(l);
            s += std::to_string(i.state) + "/" + std::to_string(i.received_messages) + "/" +
                 std::to_string(i.received_bytes) + ";";
        }
        {
            std::lock_guard<std::mutex> g(T::lock());
            s += std::to_string(m->links.size()) + ";";
        }
        return s + T::held(p);
    };
    const std::string before = snapshot();
    const size_t invites = p.b.invited().size(), notes = p.b.notes_of(nullptr).size();
    std::vector<std::pair<const char *, std::vector<uint8_t>>> bad = {
        {"data under 4 bytes", {0x01, 0x00, 0x00}},
        {"control under 8 bytes", words({0, 1}, 1)},
        {"connect under 16 bytes", words({0, 1, 0x80000009u})},
        {"connect data past the end", words({0, 1, 0x80000009u, 100}, 0, 10)},
        {"connect data length near 2^32", words({0, 1, 0x80000009u, 0xFFFFFFF8u}, 0, 10)},
        {"connect_ack under 16 bytes", words({0, 2, 0x00000001u})},
        {"connect_ack for an established link", words({0, 2, own, 0x80000001u})},
        {"release under 12 bytes", words({0, 3}, 0, 2)},
        {"release for an unknown id", words({0, 3, 0x00000002u})},
        {"unknown control type", words({0, 7, own})},
    };
    for (auto &row : T::malformed(own)) bad.push_back(row);
    for (const auto &entry : bad) {
        // Not a structured binding: clang 14 does not capture those in a lambda.
        const std::vector<uint8_t> &msg = entry.second;
        SCOPED_TRACE(entry.first);
        {
            std::lock_guard<std::mutex> g(T::lock());
            mtunnel_link_manage__on_tunnel_data(m, msg.data(), msg.size());
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(p.b.invited().size(), invites);
        EXPECT_EQ(p.b.notes_of(nullptr).size(), notes);
    }
    p.net.v.run(200);
    EXPECT_EQ(snapshot(), before) << "nothing was answered";
    EXPECT_TRUE(p.a.notes_of(p.la, T::closed).empty());
    // A well-formed message still gets through.
    ASSERT_EQ(send_text<T>(p.la, "fine"), 4);
    ASSERT_TRUE(p.net.until([&] { return p.b.data_of(p.lb).size() == 1; }));
}

// Ids, states, lookups and data of a link opened by address; the next links of both sides take
// the next ids; a destroyed link is refused, its peer told, and the last one ends the tunnels.
TYPED_TEST_P(TunnelLink, IdsStatesDataBothWaysAndDestroy) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice");  // the longer id: the greater
    auto &b = net.make("bob");
    const std::string hello = std::string("connect \x01\x00 data", 15);
    // By address only: until the tunnel tells who is there, it is not found by the peer id.
    uint64_t given = 0;
    mtunnel_link_cb *la = T::open_by_address(a, net.port(b), &hello, 0x80000077, given);  // ignored
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(given, 0u) << "a new id is taken";
    EXPECT_EQ(T::own_id(la), 0x80000001u);
    EXPECT_EQ(T::state(la), 1u) << "waits for its tunnel";
    typename T::get_param g{};
    T::look_up(g, a.n->inst, "bob");
    g.link_id = 0x80000001;
    {
        typename T::quiet q;
        EXPECT_EQ(T::get_link(&g), nullptr);
    }
    ASSERT_TRUE(net.until([&] { return !a.notes_of(la, T::connected).empty(); }));
    EXPECT_EQ(T::own_id(la), 0xC0000001u) << "marked before its connect left";
    g.link_id = 0xC0000001;
    EXPECT_EQ(T::get_link(&g), la);
    ASSERT_EQ(b.invited().size(), 1u);
    EXPECT_EQ(b.invited()[0].data, hello);
    EXPECT_EQ(b.invited()[0].accepted, 0);
    mtunnel_link_cb *lb = b.invited()[0].link;
    EXPECT_EQ(T::own_id(lb), 0x40000001u) << "the inviter's id with bit 31 cleared";
    EXPECT_EQ(T::peer_id(lb), 0xC0000001u);
    EXPECT_EQ(T::state(lb), 4u);
    EXPECT_EQ(T::state(la), 4u);
    EXPECT_TRUE(b.notes_of(lb, T::connected).empty()) << "the accepting side is not told";
    EXPECT_EQ(a.notes_of(la, T::connected).size(), 1u);
    // Found by the peer id and by the manager; an id of another link, or (where the lookup has
    // room for it) with bits above 32, names nothing.
    g = {};
    T::look_up(g, b.n->inst, "alice");
    g.link_id = 0x40000001;
    EXPECT_EQ(T::get_link(&g), lb);
    g = {};
    T::look_in(g, lb->manager);
    g.link_id = 0x40000001;
    EXPECT_EQ(T::get_link(&g), lb);
    {
        typename T::quiet q;
        g.link_id = 0xC0000001;
        EXPECT_EQ(T::get_link(&g), nullptr);
        if constexpr (sizeof(g.link_id) > 4) {
            g.link_id = decltype(g.link_id)(0x140000001ull);
            EXPECT_EQ(T::get_link(&g), nullptr);
        }
    }

    // The next links: 0xC0000002 on the greater side, 0x80000001 / 0x00000001 from the smaller.
    mtunnel_link_cb *la2 = T::open(a, nullptr, 0, false, la, 0, 0, 0);
    ASSERT_NE(la2, nullptr);
    EXPECT_EQ(T::own_id(la2), 0xC0000002u);
    EXPECT_EQ(T::state(la2), 3u) << "connect sent at once on a connected tunnel";
    mtunnel_link_cb *lb2 = T::open(b, nullptr, 0, false, lb, 0, 0, 0);
    ASSERT_NE(lb2, nullptr);
    EXPECT_EQ(T::own_id(lb2), 0x80000001u);
    ASSERT_TRUE(net.until([&] { return a.invited().size() == 1 && b.invited().size() == 2; }));
    EXPECT_EQ(T::own_id(a.invited()[0].link), 0x00000001u);
    EXPECT_EQ(T::own_id(b.invited()[1].link), 0x40000002u);

    // Data both ways, the two buffers as one message; a message of the header alone is empty.
    EXPECT_EQ(send_text<T>(la, "world", "hello "), 11);
    EXPECT_EQ(send_text<T>(la, ""), 0);
    EXPECT_EQ(send_text<T>(lb, pattern(100000, 1)), 100000);
    ASSERT_TRUE(net.until([&] { return b.data_of(lb).size() == 2 && a.data_of(la).size() == 1; }));
    EXPECT_EQ(b.data_of(lb)[0], "hello world");
    EXPECT_EQ(b.data_of(lb)[1], "");
    EXPECT_EQ(a.data_of(la)[0], pattern(100000, 1));
    EXPECT_EQ(T::size_in_queue(la), 0u) << "acknowledged: the payload bytes were counted";
    EXPECT_EQ(T::unacked(la), 0u);

    // The next links go; their peers are told.
    ASSERT_EQ(T::destroy_link(la2), 0);
    ASSERT_EQ(T::destroy_link(lb2), 0);
    ASSERT_TRUE(net.until([&] {
        return b.notes_of(b.invited()[1].link, T::closed).size() == 1 &&
               a.notes_of(a.invited()[0].link, T::closed).size() == 1;
    }));
    // Destroy: a second destroy in the same step changes nothing.
    EXPECT_EQ(T::destroy_link(la), 0);
    EXPECT_EQ(T::destroy_link(la), -1);
    {
        typename T::quiet q;
        EXPECT_EQ(send_text<T>(la, "late"), -1);
    }
    ASSERT_TRUE(net.until([&] { return !b.notes_of(lb, T::closed).empty(); }));
    EXPECT_EQ(b.notes_of(lb, T::closed).size(), 1u);
    EXPECT_TRUE(a.notes_of(la, T::closed).empty()) << "no notification for a local destroy";
    EXPECT_EQ(b.data_of(lb).size(), 2u) << "nothing after the destroy";
    // The last link gone, the tunnels end on both sides.
    EXPECT_TRUE(net.until([&] { return T::tunnels(a) == 0 && T::tunnels(b) == 0; }));
    typename T::quiet q;
    EXPECT_EQ(T::destroy_link(la), -1) << "freed: the handle is refused without being read";
}

// The last link gone, each side ends its tunnel and tells the other with a release. A link opened
// again at once makes a new tunnel to the same address, which the release of the peer's old one
// may reach before the peer's answer does: sent as the peer ended it, on hearing of our ending or
// on seeing the new tunnel's connect while its own still stood. The new link connects all the
// same and carries data both ways.
TYPED_TEST_P(TunnelLink, ALinkOpenedAgainAsTheLastOneWentConnects) {
    using T = TypeParam;
    struct row {
        const char *name;
        bool own_step;    // our side runs a step between the ending and the new link
        bool peer_steps;  // the peer handles what it was sent before the new link opens
        bool lost;        // our ending never reaches the peer: its tunnel stays connected
    } rows[] = {
        {"opened before the peer heard of the ending", true, false, false},
        {"opened after the peer ended its tunnel", true, true, false},
        {"opened while the peer's tunnel stands", true, true, true},
        {"opened before our own step, after the peer ended its tunnel", false, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<bool> cut{false};  // outlives the network, whose rule reads it
        typename T::pair p;
        ASSERT_NE(p.lb, nullptr);
        // A tunnel to a third peer keeps our socket open, as a camera's link to its relay does:
        // the new tunnel to the peer sends from the old one's address.
        auto &c = p.net.make("carol");
        mtunnel_link_cb *lc = T::open_to(p.a, "carol", p.net.port(c), true, nullptr);
        ASSERT_NE(lc, nullptr);
        ASSERT_TRUE(p.net.until([&] { return !p.a.notes_of(lc, T::connected).empty(); }));
        const uint16_t pb = p.net.port(p.b);
        p.net.v.net.set_rule([&cut, pb](mtunnel_datagram &d) -> int64_t {
            return cut && d.dir == mtunnel_dir_send && mtunnel_addr_port(d.peer) == pb
                       ? int64_t{mtunnel_filter_drop}
                       : -1;
        });
        cut = r.lost;
        ASSERT_EQ(T::destroy_link(p.la), 0);
        if (r.own_step) T::wait(p.a.n->inst);
        if (r.peer_steps) T::wait(p.b.n->inst);
        cut = false;
        EXPECT_EQ(T::tunnels(p.b), r.peer_steps && !r.lost ? 0u : 1u);
        // Link records are reused: what the new link reports is counted from here.
        const size_t connected = p.a.notes_of(nullptr, T::connected).size();
        mtunnel_link_cb *la = T::open_to(p.a, "bob", pb, true, nullptr);
        ASSERT_NE(la, nullptr);
        ASSERT_TRUE(p.net.until([&] { return p.a.notes_of(nullptr, T::connected).size() > connected; }));
        EXPECT_EQ(p.a.notes_of(nullptr, T::connected).back().link, la);
        ASSERT_EQ(p.b.invited().size(), 2u);
        mtunnel_link_cb *lb = p.b.invited()[1].link;
        const size_t at_a = p.a.data_of(la).size(), at_b = p.b.data_of(lb).size();
        EXPECT_EQ(send_text<T>(la, "again"), 5);
        EXPECT_EQ(send_text<T>(lb, "back"), 4);
        ASSERT_TRUE(
            p.net.until([&] { return p.b.data_of(lb).size() > at_b && p.a.data_of(la).size() > at_a; }));
        EXPECT_EQ(p.b.data_of(lb).back(), "again");
        EXPECT_EQ(p.a.data_of(la).back(), "back");
        EXPECT_EQ(p.b.notes_of(p.lb, T::closed).size(), 1u) << "the peer's old link closed once";
        EXPECT_EQ(T::tunnels(p.a), 2u);
        EXPECT_EQ(T::tunnels(p.b), 1u);
        EXPECT_TRUE(p.a.notes_of(lc, T::closed).empty());
    }
}

REGISTER_TYPED_TEST_SUITE_P(TunnelLink, ThresholdsFromRatesTimesAndSizes,
                            DataSentBeforeTheAcceptArrivesFirstAndInOrder, PeersOpeningAtOnceNeverShareAnId,
                            RefusedInvitationsCloseTheInvitersLink, ARefusedConnectClosesThatLinkOnly,
                            TunnelEndingClosesEachLinkOnce, OverloadNotificationsAndTheRejectThreshold,
                            RefusedCallsAndHandles, MalformedMessagesChangeNothing,
                            IdsStatesDataBothWaysAndDestroy, ALinkOpenedAgainAsTheLastOneWentConnects);

}  // namespace tunnel_link_test
