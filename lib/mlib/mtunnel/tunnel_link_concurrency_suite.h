// The cases of threads on the links of both tunnels, written once: a typed suite each protocol's
// link test instantiates with its traits (p2pex_link_test.cpp, utp_link_test.cpp). The traits
// give the protocol's test side (its callbacks record what its links report, `on_message` and
// `on_note` take over), its virtual network (`net`, for a link to the instance itself), and its
// calls in the link layer's terms:
//   notify, connected, closed, overload, overload_removed    its notification and their types
//   send, destroy_link                                       its link calls
//   create(side *, port *, seams *), wait(inst), destroy(side *)   a live instance for a side
//                                                              (live_instance, live_instance_end)
//   open(from, to_id, port, urgent, sibling, high, low, max)  a link to the peer (or on the
//                                                              tunnel of `sibling`) with overload
//                                                              thresholds
//   open_self(side &)                                         a link to the instance itself
//   own_id(link), size_in_queue(link), tunnels(side &)        what the link and instance hold
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel.h"

namespace tunnel_link_test {

// Bytes that follow from a seed (xorshift).
inline std::string pattern(uint64_t size, uint64_t seed) {
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x >> 24);
    }
    return s;
}

// A message whose bytes all follow from its first 12 (link, sender, index).
inline std::string self_checking(uint32_t link, uint32_t sender, uint32_t index, uint64_t size) {
    std::string m =
        pattern(std::max<uint64_t>(size, 12), (uint64_t(link) << 48) | (uint64_t(sender) << 32) | index);
    le_put32(reinterpret_cast<uint8_t *>(m.data()), link);
    le_put32(reinterpret_cast<uint8_t *>(m.data()) + 4, sender);
    le_put32(reinterpret_cast<uint8_t *>(m.data()) + 8, index);
    return m;
}
inline bool intact(const uint8_t *d, uint64_t n) {
    if (n < 12) return false;
    const std::string want = self_checking(le_get32(d), le_get32(d + 4), le_get32(d + 8), n);
    return std::memcmp(want.data(), d, n) == 0;
}

template <typename F>
bool wait_real(F cond, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A side's instance for a live pair: a proxy on one fixed port (`*port`, 0: the system picks
// it), passing every millisecond, its incoming links offered to the side. The side owns its node.
template <class Param, auto ports_member, auto create_fn, class Node, class Side>
mtunnel_cb *live_instance(Side *s, int64_t *port, mtunnel_seams *seams) {
    Param p{};
    p.p2pid = len_str_slice(s->id.data(), s->id.size());
    p.proxy_local = 1;
    p.*ports_member = port;
    p.port_counts = 1;
    p.wait_time = 1;
    p.seams = seams;
    p.on_link_create = &Side::on_link_create;
    p.link_create_ref = s;
    s->n = new Node;
    s->n->inst = create_fn(&p);
    return s->n->inst;
}
template <auto destroy_fn, class Side>
void live_instance_end(Side *s) {
    destroy_fn(s->n->inst);
    delete s->n;
}

// Two instances on loopback run by a thread of their own, with the real clock.
template <class T>
struct live_pair {
    mtunnel_seams seams{};
    int64_t port = 0;
    typename T::side a, b;
    std::atomic<bool> stop{false};
    std::thread sched;
    live_pair() {
        seams.local_ip = 0x7F000001;
        a.id = "alice";
        b.id = "bob";
        for (auto *s : {&a, &b}) EXPECT_NE(T::create(s, &port, &seams), nullptr);
        sched = std::thread([this] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);
            while (!stop && std::chrono::steady_clock::now() < end) {
                T::wait(a.n->inst);
                T::wait(b.n->inst);
            }
        });
    }
    ~live_pair() {
        stop = true;
        sched.join();
        for (auto *s : {&a, &b}) T::destroy(s);
    }
};

template <class T>
class TunnelLinkConcurrency : public ::testing::Test {};

TYPED_TEST_SUITE_P(TunnelLinkConcurrency);

TYPED_TEST_P(TunnelLinkConcurrency, FourSendersOnTwoLinksWithCallbacksThatSendAndDestroy) {
    using T = TypeParam;
    live_pair<T> lp;
    // Bob checks each sender's order per link; every 16th message is echoed from the data
    // callback; a message of index 1000 destroys the link it came on from there.
    struct rx_t {
        std::mutex m;
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> next;
        uint64_t count = 0, bad = 0, echoed = 0, markers = 0;
    } rx;
    std::atomic<mtunnel_link_cb *> doomed_at_b{nullptr};
    lp.b.on_message = [&](mtunnel_link_cb *l, const uint8_t *d, uint64_t n) {
        const uint32_t link = n >= 12 ? le_get32(d) : 0, sender = n >= 12 ? le_get32(d + 4) : 0;
        const uint32_t index = n >= 12 ? le_get32(d + 8) : 0;
        if (n == 4) {  // alice's answer to an overload
            std::lock_guard<std::mutex> g(rx.m);
            ++rx.markers;
            return;
        }
        if (index == 1000) {
            EXPECT_EQ(T::destroy_link(l), 0);
            doomed_at_b = l;
            return;
        }
        bool echo = false;
        {
            std::lock_guard<std::mutex> g(rx.m);
            ++rx.count;
            if (!intact(d, n) || rx.next[{link, sender}]++ != index) ++rx.bad;
            echo = index % 16 == 0;
        }
        if (echo && T::send(l, d, 12, nullptr, 0) == 12) {
            std::lock_guard<std::mutex> g(rx.m);
            ++rx.echoed;
        }
    };
    std::atomic<uint64_t> echoes{0}, bad_echoes{0}, reentrant_sends{0};
    lp.a.on_message = [&](mtunnel_link_cb *, const uint8_t *, uint64_t n) {
        (n == 12 ? echoes : bad_echoes)++;
    };
    // Alice's notify callback answers the first overload of each episode by sending a marker on
    // that very link (answering every one would feed itself: the marker's send is over the
    // threshold too).
    std::atomic<bool> answered[2] = {false, false};
    std::atomic<mtunnel_link_cb *> first_link{nullptr};
    lp.a.on_note = [&](mtunnel_link_cb *l, const typename T::notify &nt) {
        const int k = l == first_link.load() ? 0 : 1;
        if (nt.type == T::overload_removed) answered[k] = false;
        if (nt.type == T::overload && !answered[k].exchange(true) && T::send(l, "over", 4, nullptr, 0) == 4)
            ++reentrant_sends;
    };
    std::vector<mtunnel_link_cb *> links;
    for (uint32_t k = 0; k < 3; ++k) {
        links.push_back(T::open(lp.a, "bob", T::port_of(lp.b), k != 1, k > 0 ? links[0] : nullptr, 200000,
                                50000, 64 << 20));
        ASSERT_NE(links.back(), nullptr);
        if (k == 0) first_link = links[0];
    }
    ASSERT_TRUE(wait_real([&] { return lp.a.notes_of(nullptr, T::connected).size() == 3; }));
    const uint32_t per_sender = 200;
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> senders;
    for (uint32_t k = 0; k < 4; ++k)
        senders.emplace_back([&, k] {
            std::mt19937_64 rng(k);
            mtunnel_link_cb *l = links[k % 2];
            for (uint32_t i = 0; i < per_sender; ++i) {
                const std::string m = self_checking(k % 2, k, i, 12 + rng() % 8000);
                if (T::send(l, m.data(), m.size(), nullptr, 0) == int64_t(m.size())) ++accepted;
            }
        });
    // Meanwhile the third link is ended from bob's data callback.
    const std::string last = self_checking(2, 9, 1000, 100);
    EXPECT_EQ(T::send(links[2], last.data(), last.size(), nullptr, 0), int64_t(last.size()));
    for (auto &th : senders) th.join();
    EXPECT_EQ(accepted.load(), 4u * per_sender);
    ASSERT_TRUE(wait_real([&] {
        std::lock_guard<std::mutex> g(rx.m);
        return rx.count == 4u * per_sender && echoes.load() == rx.echoed;
    }));
    ASSERT_TRUE(wait_real([&] { return !lp.a.notes_of(links[2], T::closed).empty(); }));
    {
        std::lock_guard<std::mutex> g(rx.m);
        EXPECT_EQ(rx.bad, 0u);
        EXPECT_EQ(rx.echoed, 4u * (per_sender / 16 + 1));
    }
    EXPECT_EQ(bad_echoes.load(), 0u);
    EXPECT_TRUE(wait_real([&] {
        std::lock_guard<std::mutex> g(rx.m);
        return rx.markers == reentrant_sends.load();
    }));
    EXPECT_GT(reentrant_sends.load(), 0u) << "the overload callback sent on its link";
    EXPECT_NE(doomed_at_b.load(), nullptr);
    EXPECT_EQ(lp.a.notes_of(links[2], T::closed).size(), 1u);
    EXPECT_EQ(T::send(links[2], "x", 1, nullptr, 0), -1);
}

TYPED_TEST_P(TunnelLinkConcurrency, DestroyedFromAnotherThreadWhileDataArrives) {
    using T = TypeParam;
    live_pair<T> lp;
    struct rx_t {
        std::mutex m;
        std::map<uint32_t, uint32_t> next;
        uint64_t count = 0, bad = 0;
    } rx;
    std::atomic<bool> destroyed{false};
    std::atomic<uint64_t> after{0};
    lp.b.on_message = [&](mtunnel_link_cb *, const uint8_t *d, uint64_t n) {
        const bool late = destroyed.load();
        std::this_thread::yield();  // let the destroying thread in
        std::lock_guard<std::mutex> g(rx.m);
        ++rx.count;
        if (late) ++after;
        if (!intact(d, n) || rx.next[le_get32(d + 4)]++ != le_get32(d + 8)) ++rx.bad;
    };
    mtunnel_link_cb *la = T::open(lp.a, "bob", T::port_of(lp.b), true, nullptr, 0, 0, 0);
    ASSERT_TRUE(wait_real([&] { return !lp.a.notes_of(la, T::connected).empty(); }));
    mtunnel_link_cb *lb = lp.b.invited().at(0).link;
    std::atomic<bool> closed{false};
    std::vector<std::thread> senders;
    for (uint32_t k = 0; k < 2; ++k)
        senders.emplace_back([&, k] {
            for (uint32_t i = 0; i < 5000 && !closed; ++i) {
                const std::string m = self_checking(0, k, i, 12 + (i * 7919) % 3000);
                if (T::send(la, m.data(), m.size(), nullptr, 0) < 0) break;
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    ASSERT_TRUE(wait_real([&] {
        std::lock_guard<std::mutex> g(rx.m);
        return rx.count >= 300;
    }));
    std::thread destroyer([&] {
        EXPECT_EQ(T::destroy_link(lb), 0);
        destroyed = true;
    });
    destroyer.join();
    ASSERT_TRUE(wait_real([&] { return !lp.a.notes_of(la, T::closed).empty(); }));
    closed = true;
    for (auto &th : senders) th.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(rx.m);
    EXPECT_EQ(rx.bad, 0u) << "each message once and in order up to the destroy";
    EXPECT_LE(after.load(), 1u) << "at most the callback that was running";
    EXPECT_EQ(lp.a.notes_of(la, T::closed).size(), 1u);
}

TYPED_TEST_P(TunnelLinkConcurrency, LoopbackDataRunsOnTheSendingThreadAndStaysIntact) {
    using T = TypeParam;
    typename T::net net;
    auto &a = net.make("alice", false);
    std::mutex m;
    std::map<std::thread::id, uint32_t> senders_of;  // thread -> sender number
    std::atomic<uint64_t> good{0}, bad{0}, wrong_thread{0};
    a.on_message = [&](mtunnel_link_cb *, const uint8_t *d, uint64_t n) {
        const bool first = intact(d, n);
        std::this_thread::yield();
        (first && intact(d, n) ? good : bad)++;
        std::lock_guard<std::mutex> g(m);
        auto it = senders_of.find(std::this_thread::get_id());
        if (it == senders_of.end() || n < 12 || it->second != le_get32(d + 4)) ++wrong_thread;
    };
    // A link to the instance itself: the tunnel is connected at once and the peer is this side.
    mtunnel_link_cb *l = T::open_self(a);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(a.invited().size(), 1u) << "offered from within the create";
    EXPECT_EQ(a.notes_of(l, T::connected).size(), 1u);
    EXPECT_EQ(T::own_id(a.invited()[0].link), 0x00000001u);
    std::vector<std::thread> senders;
    for (uint32_t k = 0; k < 2; ++k)
        senders.emplace_back([&, k] {
            {
                std::lock_guard<std::mutex> g(m);
                senders_of[std::this_thread::get_id()] = k;
            }
            for (uint32_t i = 0; i < 200; ++i) {
                const std::string msg = self_checking(0, k, i, 1000 + (i * 7919) % 70000);
                EXPECT_EQ(T::send(l, msg.data(), msg.size(), nullptr, 0), int64_t(msg.size()));
            }
        });
    for (auto &th : senders) th.join();
    EXPECT_EQ(good.load(), 400u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(wrong_thread.load(), 0u);
    EXPECT_EQ(T::size_in_queue(l), 0u) << "acknowledged at once";
    // Ending one end closes the other.
    mtunnel_link_cb *other = a.invited()[0].link;
    ASSERT_EQ(T::destroy_link(l), 0);
    EXPECT_EQ(a.notes_of(other, T::closed).size(), 1u);
    net.v.run(20);
    EXPECT_EQ(T::tunnels(a), 0u);
}

REGISTER_TYPED_TEST_SUITE_P(TunnelLinkConcurrency, FourSendersOnTwoLinksWithCallbacksThatSendAndDestroy,
                            DestroyedFromAnotherThreadWhileDataArrives,
                            LoopbackDataRunsOnTheSendingThreadAndStaysIntact);

}  // namespace tunnel_link_test
