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
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel_link.h"

namespace tunnel_link_test {

template <class T>
class TunnelLink : public ::testing::Test {};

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

REGISTER_TYPED_TEST_SUITE_P(TunnelLink, PeersOpeningAtOnceNeverShareAnId,
                            RefusedInvitationsCloseTheInvitersLink, ARefusedConnectClosesThatLinkOnly);

}  // namespace tunnel_link_test
