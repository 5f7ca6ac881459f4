/*
 * Exercises a tunnel's message delivery from end to end: splitting into fragments,
 * acknowledgement, resending, windows, pacing, notifications and the refusal of bad input. Except
 * in the test that starts its own schedule thread, instances live on a virtual network whose clock
 * moves only when a test runs it, so times can be compared to the millisecond. A test typically
 * sends through alice, lets a rule drop or copy datagrams on the way, runs the clock until a
 * condition holds, and then reads bob's messages, alice's notes and the recorded frames. Tunnel
 * internals are read or set inside `locked`. The concurrency tests add real threads, where order
 * is checked from the message contents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mcore/test_support.h"
#include "mp2pex/p2pex_test_support.h"

using namespace p2pex_test;

// Allocation failures on demand: the n-th `new (std::nothrow)` from the moment `g_fail_at` is set
// to n (0: the next one) returns null. Off at -1.
static std::atomic<int64_t> g_fail_at{-1};
// Set to 2, the counter lets two allocations pass (2 to 1, 1 to 0) and fails the third, which
// takes it to -1 and so switches itself off. The load in front keeps the counter from sinking
// further while it is off.
static bool injected_failure() {
    return g_fail_at.load() >= 0 && g_fail_at.fetch_sub(1) == 0;
}
// Replaces the global nothrow form for the whole test program. Standard containers allocate
// through the throwing form, so the strings and vectors of the tests neither fail nor use up the
// count.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (injected_failure()) return nullptr;
    try {
        // Goes through the throwing form so that the usual operator delete matches. The catch is
        // needed because an exception leaving a noexcept function would end the program.
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
// Shares the counter with the single-object form, so both kinds of allocation are numbered in one
// sequence.
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (injected_failure()) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Silences the tunnel's log lines for a while.
struct quiet_log {
    int64_t saved;
    quiet_log() {
        printf_ex_on(*p2pex_proto_rtdp()->log, 1);
        saved = p2pex_proto_rtdp()->log->level.load();
        printf_ex_level_set("lib.mlib.mp2pex", 0);
    }
    ~quiet_log() { printf_ex_level_set("lib.mlib.mp2pex", saved); }
};

// `size` bytes that depend on `seed`.
std::string pattern(uint64_t size, uint64_t seed) {
    // The bytes come from a xorshift generator, so the same size and seed give the same string
    // again and a test can rebuild what it expects instead of keeping it.
    std::string s(size, '\0');
    // The + 1 gives seed 0 the state 1; from state 0 xorshift would produce nothing but zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x >> 24);
    }
    return s;
}

// Two connected instances on the virtual network: alice opened a tunnel by address to bob.
struct pair_net {
    // Members are initialised in this order, and it matters: both instances need the network, and
    // opening the tunnel needs alice's instance and bob's port. `tb` and `pa` can only be filled
    // in the constructor body, once the connection stands.
    vnet v;
    node &b;
    node &a;
    uint16_t pb;
    p2pex_tunnel_cb *ta;
    p2pex_tunnel_cb *tb = nullptr;
    uint16_t pa = 0;
    explicit pair_net(uint64_t seed = 1, uint64_t a_uniform = 0, const std::string &host = "127.0.0.1")
        : v(seed),
          b(v.make("bob", true)),
          a(v.make("alice", false, 0, a_uniform)),
          pb(fixed_port(b.inst)),
          ta(open_tunnel(a.inst, pb, "", host)) {
        // EXPECT rather than ASSERT, because the fatal form returns from the function and gtest
        // does not allow that in a constructor.
        EXPECT_NE(ta, nullptr);
        EXPECT_TRUE(v.run_until([&] { return a.notes(1).size() == 1 && b.notes(1).size() == 1; }, 1000));
        tb = tunnel_of(b.inst, "alice");
        // The rules and frame queries recognise alice's datagrams by this port. It stays 0 if the
        // tunnel has no socket.
        pa = locked([&] { return ta->socket ? ta->socket->local_port : uint16_t(0); });
        // Drops the frames of the connection set-up from the record, so that a test finds only its
        // own.
        v.net.clear_frames();
    }
};

// A data frame as recorded by the network (unscrambled).
struct data_frame {
    uint64_t now;
    // `seq` numbers the frame and is new on each transmission; `frag` numbers the fragment and
    // stays the same when it is sent again. Bit 15 of `frag` marks the urgent lane, the rest
    // counts from 0 to 9999.
    uint16_t seq, frag, plen;
    // Byte 1 of the frame: 0x80 marks the first fragment of a message and 0x40 the last, so 0xC0
    // is a message in a single fragment.
    uint8_t flags;
};
// Reads the fields at their places in the frame: an 8-byte head, then the fragment number at
// offset 8 and the payload length at 10, both little endian.
std::vector<data_frame> data_frames(mtunnel_impair &net, uint64_t dir, uint16_t port) {
    std::vector<data_frame> out;
    for (auto &f : net.frames(dir, port, p2pex_msg_data))
        out.push_back(
            {f.now, f.seq, le_get16(f.plain.data() + 8), le_get16(f.plain.data() + 10), f.plain[1]});
    return out;
}

// ---- Fragments, numbers and lanes ---------------------------------------------------------------

TEST(P2pexDelivery, MessagesArriveWholeAndInOrderOnBothLanes) {
    pair_net p;
    // Chosen around the 1270 bytes a fragment can carry: 1 and 1270 fit in one, 1271 needs two,
    // 65536 needs 52 and 1048576 needs 826, far more than a window of 50.
    const std::vector<uint64_t> sizes = {1, 1270, 1271, 65536, 1048576};
    std::vector<std::string> sent[2];
    for (int lane : {0, 1})
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Seeds 0 to 4 on the normal lane and 100 to 104 on the urgent one, since the
            // receiving side below can tell the lane from the contents only.
            sent[lane].push_back(pattern(sizes[i], lane * 100 + i));
            EXPECT_EQ(send_message(p.ta, sent[lane].back(), lane == 1, i), int64_t(sizes[i]));
        }
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 2 * sizes.size(); }, 60000));
    // Each lane keeps its order.
    std::vector<std::string> got[2];
    for (auto &m : p.b.messages()) {
        EXPECT_EQ(m.tunnel, p.tb);
        // A delivered message does not say which lane it took, so it is looked up among those sent
        // as urgent.
        const int lane = std::find(sent[1].begin(), sent[1].end(), m.data) != sent[1].end() ? 1 : 0;
        got[lane].push_back(m.data);
    }
    // Compared inside EXPECT_TRUE, so a mismatch reports just the failure and does not print
    // megabytes of binary data.
    EXPECT_TRUE(got[0] == sent[0]);
    EXPECT_TRUE(got[1] == sent[1]);

    // First transmissions: numbers from 2 (0x8002), one fragment for 1 and 1270 bytes, two for 1271.
    for (int lane : {0, 1}) {
        std::vector<data_frame> firsts;
        // An insert succeeds only for a number not met before, which filters out resent fragments.
        // This holds because a lane sends 882 fragments here, fewer than the 10000 numbers, so
        // none is used twice.
        std::set<uint16_t> seen;
        for (auto &d : data_frames(p.v.net, p2pex_dir_send, p.pa))
            if (bool(d.frag & 0x8000) == (lane == 1) && seen.insert(d.frag).second) firsts.push_back(d);
        ASSERT_GE(firsts.size(), 4u);
        const uint16_t base = lane ? 0x8000 : 0;
        EXPECT_EQ(firsts[0].frag, base + 2);
        // Flags and payload of the first four fragments: the messages of 1 and 1270 bytes are
        // first and last at once, while 1271 splits into 1270 bytes marked first and 1 byte marked
        // last.
        const std::vector<std::pair<uint8_t, uint16_t>> want = {
            {0xC0, 1}, {0xC0, 1270}, {0x80, 1270}, {0x40, 1}};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(firsts[i].flags & 0xC0, want[i].first) << lane << " " << i;
            EXPECT_EQ(firsts[i].plen, want[i].second) << lane << " " << i;
            EXPECT_EQ(firsts[i].frag, base + 2 + i);
        }
        size_t frags = 0;
        // Adding 1269 rounds the division up: 1271 gives 2540 / 1270 = 2. The five sizes make 1 +
        // 1 + 2 + 52 + 826 = 882.
        for (uint64_t s : sizes) frags += (s + 1269) / 1270;
        EXPECT_EQ(firsts.size(), frags);
    }
}

// The datagram unscrambled.
std::vector<uint8_t> plain_of(const p2pex_datagram &d) {
    // Decodes a copy, because a rule looks at the datagram while it is still on its way and must
    // not change its bytes.
    std::vector<uint8_t> c(d.data, d.data + d.len);
    // Bits 4 to 6 of byte 0 hold the version, which tells a scrambled frame from a plain one; the
    // low four bits hold the message type the rules test. Anything shorter than the 8-byte head is
    // returned as it is.
    if (c.size() >= 8 && ((c[0] >> 4) & 7) == p2pex_version_scrambled)
        p2pex_frame__base_confusion_decode(c.data(), int64_t(c.size()));
    return c;
}

// Sends 30 fragments on each lane across the step from 9999 to 0, and checks both the numbers used
// and that the messages still come out whole.
TEST(P2pexDelivery, FragmentNumbersWrapOnBothLanes) {
    pair_net p;
    // Both ends placed just before the end of the number space.
    locked([&] {
        for (bool urgent : {false, true}) {
            // The lane bit is kept out of the counting: 9990 fits in the low 15 bits, so the
            // urgent lane stands at 0x8000 | 9990 and wraps to 0x8000, not to 0.
            const uint16_t at = uint16_t((urgent ? 0x8000 : 0) | 9990);
            p2pex_lane_send &s = urgent ? p.ta->send_urgent : p.ta->send_normal;
            // Both sender counters and bob's cumulative number have to move together. Otherwise
            // alice's next fragment, 9991, would not be the one bob expects next, and nothing
            // could be delivered.
            s.last_assigned = s.acked_through = at;
            (urgent ? p.tb->recv_urgent : p.tb->recv_normal).cumulative = at;
        }
        return 0;
    });
    const std::string m[2] = {pattern(30 * 1270, 1), pattern(30 * 1270 - 5, 2)};
    for (int lane : {0, 1}) ASSERT_GT(send_message(p.ta, m[lane], lane == 1), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 2; }, 5000));
    // A set, because the lanes are independent and either message may be completed first.
    std::set<std::string> got;
    for (auto &x : p.b.messages()) got.insert(x.data);
    EXPECT_EQ(got, (std::set<std::string>{m[0], m[1]}));
    for (int lane : {0, 1}) {
        // Distinct numbers in the order of their first transmission. Starting at 9991, index 8 is
        // 9999, index 9 is 0 and index 29 is 20.
        std::vector<uint16_t> order;
        for (auto &d : data_frames(p.v.net, p2pex_dir_send, p.pa))
            if (bool(d.frag & 0x8000) == (lane == 1) &&
                std::find(order.begin(), order.end(), d.frag) == order.end())
                order.push_back(d.frag);
        ASSERT_EQ(order.size(), 30u);
        const uint16_t bit = lane ? 0x8000 : 0;
        EXPECT_EQ(order[8], bit | 9999);
        EXPECT_EQ(order[9], bit | 0);
        EXPECT_EQ(order[29], bit | 20);
    }
}

// Shows that the lanes have separate ordering: while all normal fragments are lost, three urgent
// messages, each of several fragments, must still be delivered.
TEST(P2pexDelivery, StalledNormalLaneDoesNotHoldUpTheUrgentOne) {
    pair_net p;
    std::atomic<bool> stall{true};
    const uint16_t pa = p.pa;
    // The rule answers -1 for every datagram it is not concerned with. It drops only alice's data
    // frames without the lane bit, so urgent data and acks in both directions still get through.
    p.v.net.set_rule([&](p2pex_datagram &d) -> int64_t {
        if (d.dir != p2pex_dir_send || p2pex_addr_port(d.local) != pa || !stall) return -1;
        const std::vector<uint8_t> f = plain_of(d);
        if ((f[0] & 0x0F) == p2pex_msg_data && !(le_get16(f.data() + 8) & 0x8000)) return p2pex_filter_drop;
        return -1;
    });
    const std::string normal = pattern(65536, 7);
    ASSERT_GT(send_message(p.ta, normal, false), 0);
    std::vector<std::string> urgent;
    for (int i = 0; i < 3; ++i) {
        urgent.push_back(pattern(3000 + i, 20 + i));
        ASSERT_GT(send_message(p.ta, urgent.back(), true), 0);
    }
    // The resends of the normal lane within these 3 seconds are dropped as well, so the three
    // messages checked next can only be urgent ones.
    p.v.run(3000);
    auto got = p.b.messages();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].data, urgent[i]);
    stall = false;
    // Nothing is sent again by the test: the normal message has to complete from what alice still
    // holds unacknowledged.
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 4; }, 10000));
    EXPECT_EQ(p.b.messages().back().data, normal);
}

// ---- Loss, duplicates, windows -------------------------------------------------------------------

std::vector<uint8_t> frame_of(uint8_t type, uint8_t byte1, uint16_t seq, const std::vector<uint8_t> &body);

// The first transmission of one fragment of alice's is lost.
struct lose_once {
    // `frag` is compared with its lane bit, so 12 means the normal lane's fragment 12 only.
    uint16_t pa, frag;
    // Once set, the rule lets everything pass, the second transmission of the same fragment
    // included.
    bool done = false;
    // Virtual time at which the lost transmission left, the reference for the delays the tests
    // measure.
    uint64_t at = 0;
    int64_t operator()(p2pex_datagram &d) {
        if (done || d.dir != p2pex_dir_send || p2pex_addr_port(d.local) != pa) return -1;
        const std::vector<uint8_t> f = plain_of(d);
        if ((f[0] & 0x0F) != p2pex_msg_data || le_get16(f.data() + 8) != frag) return -1;
        done = true;
        at = d.now;
        return p2pex_filter_drop;
    }
};

TEST(P2pexDelivery, LostFragmentMidStreamComesBackWithinARoundTrip) {
    pair_net p;
    p.v.net.set_delay(20, 20);
    // Fragments 2 to 13; 12 is lost, so that only the gap can make bob answer the last one at once.
    auto lose = std::make_shared<lose_once>(lose_once{p.pa, 12});
    // The rule holds the functor through a shared pointer, so the `done` and `at` that the test
    // reads later are the ones the rule has set, even if the rule itself is copied.
    p.v.net.set_rule([lose](p2pex_datagram &d) { return (*lose)(d); });
    const std::string m = pattern(12 * 1270, 3);
    ASSERT_GT(send_message(p.ta, m), 0);
    // The clock moves in steps of 2 ms here, so the times compared below are no finer than that.
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 1; }, 5000, 2));
    EXPECT_EQ(p.b.messages()[0].data, m);
    ASSERT_TRUE(lose->done);
    const uint64_t would_arrive = lose->at + 20;
    // Bob's first ack after the gap goes out as the frame behind the gap arrives.
    uint64_t gap_seen = 0, first_ack = 0, back = 0;
    // Seen from bob's side: the first arrival of 13 is the moment he can notice the gap, and the
    // first arrival of 12 is already the resent one.
    for (auto &d : data_frames(p.v.net, p2pex_dir_recv, p.pb))
        if (d.frag == 13 && !gap_seen)
            gap_seen = d.now;
        else if (d.frag == 12 && !back)
            back = d.now;
    for (auto &f : p.v.net.frames(p2pex_dir_send, p.pb, p2pex_msg_ack))
        if (f.now >= gap_seen) {
            first_ack = f.now;
            break;
        }
    ASSERT_NE(gap_seen, 0u);
    // Equality in virtual time means the ack left in the same instant; one that waited for more
    // receipts or for a timer would be later.
    EXPECT_EQ(first_ack, gap_seen);
    ASSERT_NE(back, 0u);
    EXPECT_GE(back, would_arrive);
    // With 12 and 13 both sent at T, 13 arrives at T + 20, bob's ack reaches alice at T + 40 and
    // the resent 12 arrives at T + 60. That is 40 ms after T + 20, when the lost one was due.
    EXPECT_LE(back - would_arrive, 40u + 4) << "one round trip is 40 ms";
}

// The normal cumulative number of an ack frame as recorded by the network.
uint16_t normal_cumulative(const mtunnel_impair::frame_record &f) {
    // A frame that is too short or does not parse yields p2pex_seq_none, which is 10000 and so
    // equals no real fragment number. The size is checked first because the subtraction is
    // unsigned and would wrap. Byte 1 is passed along since it gives the length of the urgent
    // bitmap.
    p2pex_ack_view v{};
    if (f.plain.size() < p2pex_frame_head ||
        p2pex_frame__parse_ack(f.plain[1], f.plain.data() + p2pex_frame_head,
                               f.plain.size() - p2pex_frame_head, &v) != 0)
        return p2pex_seq_none;
    return v.normal.cumulative;
}

// Behind a hole the sender's window may be full: nothing more arrives until the hole is
// acknowledged, so the fragment that fills it is acknowledged as it arrives, with everything
// behind it (not after five more receipts or the 90 ms timer).
TEST(P2pexDelivery, AFragmentThatFillsAHoleIsAcknowledgedAtOnce) {
    // The first fragment, one in the middle and the last but one. Fragment 13 is left out because
    // nothing follows it, so its loss leaves no hole.
    for (const uint16_t lost : {uint16_t(2), uint16_t(7), uint16_t(12)}) {
        SCOPED_TRACE(lost);
        pair_net p;
        p.v.net.set_delay(20, 20);
        auto lose = std::make_shared<lose_once>(lose_once{p.pa, lost});
        p.v.net.set_rule([lose](p2pex_datagram &d) { return (*lose)(d); });
        const std::string m = pattern(12 * 1270, 5);  // fragments 2 to 13
        ASSERT_GT(send_message(p.ta, m), 0);
        ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 1; }, 5000, 1));
        EXPECT_EQ(p.b.messages()[0].data, m);
        uint64_t back = 0;
        // Arrivals later than the loss can only be the resent fragment, the one that closes the
        // hole.
        for (auto &d : data_frames(p.v.net, p2pex_dir_recv, p.pb))
            if (d.frag == lost && d.now > lose->at) back = d.now;
        ASSERT_NE(back, 0u);
        bool acked = false;
        // The ack must leave in the very instant of that arrival and name 13, not just the lost
        // number: this shows that the fragments waiting behind the hole were taken in together
        // with it.
        for (auto &f : p.v.net.frames(p2pex_dir_send, p.pb, p2pex_msg_ack))
            if (f.now == back && normal_cumulative(f) == 13) acked = true;
        EXPECT_TRUE(acked) << "no ack of fragment 13 as the hole at " << lost << " closed";
    }
}

TEST(P2pexDelivery, LostLastFragmentComesBackByTheTimeOut) {
    pair_net p;
    p.v.net.set_delay(20, 20);
    // Traffic for a while, so that the tunnel has measured its smallest delay (one round trip:
    // five fragments are acknowledged at once).
    for (int i = 0; i < 15; ++i) {
        ASSERT_GT(send_message(p.ta, pattern(5 * 1270, 40 + i)), 0);
        p.v.run(100, 5);
    }
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 15; }, 1000, 5));
    // 3000 bytes make fragments of 1270, 1270 and 460, so the last one gets the number
    // last_assigned + 3. After 75 fragments counted from 2 that is 76 + 3 = 79, well before the
    // wrap.
    const auto [rto, min_delay, next] = locked([&] {
        return std::make_tuple(p.ta->bw.rto, p.ta->bw.min_delay,
                               uint16_t(p.ta->send_normal.last_assigned + 3));
    });
    EXPECT_GE(min_delay, 40u);
    EXPECT_LE(min_delay, 40u + 2 * 5) << "steps of 5 ms";
    // With a measured delay between 40 and 50 ms the time-out is between 2010 and 2020 ms.
    EXPECT_EQ(rto, min_delay + 1970);
    auto lose = std::make_shared<lose_once>(lose_once{p.pa, next});  // the last of 3 fragments
    p.v.net.set_rule([lose](p2pex_datagram &d) { return (*lose)(d); });
    const std::string m = pattern(3000, 4);
    ASSERT_GT(send_message(p.ta, m), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 16; }, 5000, 5));
    EXPECT_EQ(p.b.messages().back().data, m);
    uint64_t again = 0;
    // The first later transmission of that number on alice's side is the resend by time-out; no
    // fragment behind the lost one could have shown bob a gap.
    for (auto &d : data_frames(p.v.net, p2pex_dir_send, p.pa))
        if (d.frag == next && d.now > lose->at) {
            again = d.now;
            break;
        }
    // The resend may not come before the time-out. The bound after it adds one period of the
    // transmit timer and one 5 ms step of the clock.
    EXPECT_GE(again - lose->at, rto);
    EXPECT_LE(again - lose->at, rto + 100 + 5) << "the transmit timer runs every 100 ms";
    // Three outstanding fragments do not fill the window, so the recovery has to happen without
    // asking bob for an ack.
    EXPECT_TRUE(p.v.net.frames(p2pex_dir_send, p.pa, p2pex_msg_ack_req).empty());
}

TEST(P2pexDelivery, DuplicatesAreDeliveredOnceAndResentOnesAcknowledgedAtOnce) {
    pair_net p;
    const uint16_t pa = p.pa, pb = p.pb;
    // Zero switches the muting off, as no clock value is below it; the second part of the test
    // sets it.
    uint64_t mute_until = 0;
    bool copied = false;
    p.v.net.set_rule([&](p2pex_datagram &d) -> int64_t {
        if (d.dir != p2pex_dir_send) return -1;
        const std::vector<uint8_t> f = plain_of(d);
        // The first data frame arrives twice, byte for byte.
        if (p2pex_addr_port(d.local) == pa && (f[0] & 0x0F) == p2pex_msg_data && !copied) {
            copied = true;
            // One copy in addition to the datagram itself, so bob receives two.
            d.copies = 1;
            return p2pex_filter_pass;
        }
        // Bob's acks are lost for a while: alice sends her fragment again after the time-out.
        if (p2pex_addr_port(d.local) == pb && d.now < mute_until) return p2pex_filter_drop;
        return -1;
    });
    // The counter may have moved during the connection set-up, so the test compares with its value
    // at this point.
    const uint64_t ordered_out = locked([&] { return p.tb->not_in_order; });
    ASSERT_GT(send_message(p.ta, "first", false, 1), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.a.notes(p2pex_notify_acked).size() == 1; }, 1000));
    EXPECT_EQ(locked([&] { return p.tb->not_in_order; }), ordered_out + 1);  // the copy was dropped

    // 1500 ms is shorter than the time-out of about 2 seconds. The acks for the first transmission
    // are lost, but the answer to the resent one gets through.
    mute_until = p.v.clock.now + 1500;
    p.v.net.clear_frames();
    ASSERT_GT(send_message(p.ta, "second", false, 2), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.a.notes(p2pex_notify_acked).size() == 2; }, 5000));
    const auto resent = data_frames(p.v.net, p2pex_dir_recv, p.pb);
    ASSERT_EQ(resent.size(), 2u);
    // The same fragment in a new frame. Its fresh message number passes the check on the order of
    // frames, so only the fragment number shows that bob already has it.
    EXPECT_EQ(resent[0].frag, resent[1].frag);
    EXPECT_NE(resent[0].seq, resent[1].seq);
    // The repeated fragment has to be answered in the instant it arrives, or alice would go on
    // resending what bob already holds.
    bool acked_at_once = false;
    for (auto &f : p.v.net.frames(p2pex_dir_send, p.pb, p2pex_msg_ack))
        acked_at_once |= f.now == resent[1].now;
    EXPECT_TRUE(acked_at_once);
    auto got = p.b.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "first");
    EXPECT_EQ(got[1].data, "second");

    // A fragment that waits in its slot behind a gap arrives again: an ack goes out at once.
    const uint16_t c = locked([&] { return p.tb->recv_normal.cumulative; });
    const p2pex_addr from_a = p2pex_addr_make(0x7F000001, pa);
    auto acks = [&] { return p.v.net.frames(p2pex_dir_send, pb, p2pex_msg_ack).size(); };
    // Builds a data frame by hand with p2pex_seq_none as its message number, so the numbering of
    // alice's own frames is not disturbed.
    auto part = [&](uint16_t frag, uint8_t flags, const std::string &text) {
        std::vector<uint8_t> body(4 + text.size());
        le_put16(body.data(), frag);
        le_put16(body.data() + 2, uint16_t(text.size()));
        std::memcpy(body.data() + 4, text.data(), text.size());
        return frame_of(p2pex_msg_data, flags, p2pex_seq_none, body);
    };
    const size_t before = acks();
    // Fragment c + 2 comes while c + 1 is missing: it is put aside and no ack goes out yet. The
    // same frame a second time is what must trigger one.
    feed(p.b.inst, from_a, part(uint16_t(c + 2), 0x40, "rd"));
    EXPECT_EQ(acks(), before);
    feed(p.b.inst, from_a, part(uint16_t(c + 2), 0x40, "rd"));
    EXPECT_EQ(acks(), before + 1);
    // Flag 0x80 starts the message with "thi" and the waiting 0x40 fragment ends it with "rd", so
    // filling the gap delivers "third".
    feed(p.b.inst, from_a, part(uint16_t(c + 1), 0x80, "thi"));
    got = p.b.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, "third");
}

TEST(P2pexDelivery, NeverMoreThanFiftyFragmentsInFlightPerLane) {
    pair_net p;
    // A round trip of 100 ms keeps fragments unacknowledged long enough for the windows to fill.
    p.v.net.set_delay(50, 50);
    p.v.net.record(false);
    for (bool urgent : {false, true}) ASSERT_GT(send_message(p.ta, pattern(1 << 20, urgent), urgent), 0);
    uint64_t most[2] = {0, 0};
    // At most 5000 steps of 5 ms, 25 seconds of virtual time, so a stuck transfer fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && p.b.messages().size() < 2; ++i) {
        p.v.run(5, 5);
        locked([&] {
            for (bool urgent : {false, true}) {
                const p2pex_lane_send &l = urgent ? p.ta->send_urgent : p.ta->send_normal;
                // Distance on the circle of 10000 numbers, without the lane bit. With 3 assigned
                // last and 9998 acknowledged it is (3 + 10000 - 9998) % 10000 = 5.
                const uint64_t ahead =
                    ((l.last_assigned & 0x7FFF) + 10000 - (l.acked_through & 0x7FFF)) % 10000;
                EXPECT_LE(l.inflight.count, 50u);
                EXPECT_LE(ahead, 50u);
                EXPECT_LE((urgent ? p.tb->recv_urgent : p.tb->recv_normal).span, 50u);
                // Keeps the highest fill seen, because the limit must also be reached: a sender
                // that stopped at 10 would pass the checks above but not the final ones.
                most[urgent] = std::max<uint64_t>(most[urgent], l.inflight.count);
            }
            return 0;
        });
    }
    EXPECT_EQ(p.b.messages().size(), 2u);
    EXPECT_EQ(most[0], 50u);
    EXPECT_EQ(most[1], 50u);
    // The estimator learns that the window, not the pacing, held the sender.
    EXPECT_GT(locked([&] { return p.ta->window_holds; }), 0u);
    EXPECT_EQ(locked([&] { return p.ta->paced_holds; }), 0u);
}

TEST(P2pexDelivery, FullWindowAndSilenceAskOnceForAnAck) {
    pair_net p;
    const uint16_t pa = p.pa, pb = p.pb;
    // Until alice's first ack request, everything bob sends is dropped. The rule sets the flag
    // before it looks at bob's side, so his answer to that request already passes.
    bool asked = false;
    p.v.net.set_rule([&](p2pex_datagram &d) -> int64_t {
        if (d.dir != p2pex_dir_send) return -1;
        if (p2pex_addr_port(d.local) == pa && (plain_of(d)[0] & 0x0F) == p2pex_msg_ack_req) asked = true;
        return p2pex_addr_port(d.local) == pb && !asked ? int64_t(p2pex_filter_drop) : -1;
    });
    // 158 fragments, more than three windows, so alice has to stop after 50 while bob's acks are
    // lost.
    ASSERT_GT(send_message(p.ta, pattern(200000, 5)), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 1; }, 5000));
    const auto reqs = p.v.net.frames(p2pex_dir_send, pa, p2pex_msg_ack_req);
    ASSERT_EQ(reqs.size(), 1u);
    uint64_t last_data = 0;
    // Ends up as the time of the last data frame sent no later than the request, from which the
    // silence is measured.
    for (auto &d : data_frames(p.v.net, p2pex_dir_send, pa))
        if (d.now <= reqs[0].now) last_data = d.now;
    // The request needs 150 ms without traffic and is sent from a timer that runs every 100 ms,
    // hence a range and not one value.
    EXPECT_GE(reqs[0].now - last_data, 150u);
    EXPECT_LT(reqs[0].now - last_data, 150u + 100 + 10);
}

// ---- Impaired paths ------------------------------------------------------------------------------

// Messages that carry their lane, their index and the CRC-32 of their payload in a head of 12
// bytes (the first part), and a checker for them.
struct checked_stream {
    std::mutex m;
    // The index expected next on each lane; it doubles as the number of messages accepted there.
    uint32_t next[2] = {0, 0};
    uint64_t bad = 0, bytes = 0;
    // Three little-endian 32-bit words: lane, index, CRC. The CRC covers the payload only, not the
    // head.
    static std::string head(int lane, uint32_t index, const std::string &payload) {
        std::string h(12, '\0');
        auto *p = reinterpret_cast<uint8_t *>(h.data());
        le_put32(p, uint32_t(lane));
        le_put32(p + 4, index);
        le_put32(p + 8, crc32_update(0, payload.data(), int64_t(payload.size())));
        return h;
    }
    void check(const uint8_t *data, uint64_t len) {
        std::lock_guard<std::mutex> g(m);
        if (len < 12) {
            ++bad;
            return;
        }
        const uint32_t lane = le_get32(data), index = le_get32(data + 4), crc = le_get32(data + 8);
        // The lane is tested first because it then indexes `next`. A bad message does not advance
        // the index, so after a lost or repeated message the mismatch shows in `bad` and not just
        // in a final count.
        if (lane > 1 || index != next[lane] || crc32_update(0, data + 12, int64_t(len - 12)) != crc) {
            ++bad;
            return;
        }
        ++next[lane];
        bytes += len - 12;
    }
    uint32_t delivered(int lane) {
        std::lock_guard<std::mutex> g(m);
        return next[lane];
    }
};

// Sizes from 1 byte to 64 KiB, spread evenly over their powers of two.
uint64_t random_size(std::mt19937_64 &rng) {
    // Picks the power of two first, then a size in its upper half: 0 gives just 1, 4 gives 9 to
    // 16, 16 gives 32769 to 65536. The | 1 keeps the lower bound from being 0 when `bits` is 0.
    const int bits = std::uniform_int_distribution<int>(0, 16)(rng);
    return std::uniform_int_distribution<uint64_t>(uint64_t(1) << bits >> 1 | 1, uint64_t(1) << bits)(rng);
}

// The parameter is the loss of the network in percent.
class P2pexImpaired : public ::testing::TestWithParam<double> {};

TEST_P(P2pexImpaired, TwoThousandMessagesPerLaneArriveOnceInOrder) {
    quiet_log quiet;
    // Gives each loss rate its own network seed, 5007 and 20007 for the values used, so every run
    // of a case repeats the same course of events.
    pair_net p(uint64_t(GetParam() * 1000) + 7);
    checked_stream rx;
    p.b.on_message = [&](p2pex_tunnel_cb *, const uint8_t *d, uint64_t n) { rx.check(d, n); };
    // Thousands of messages would fill the record with frames this test does not look at.
    p.v.net.record(false);
    p.v.net.set_loss(GetParam());
    p.v.net.set_delay(20, 80);
    p.v.net.set_jitter_in_order(true);
    p.v.net.set_reorder(2, 30);
    p.v.net.set_duplicate(1);
    std::mt19937_64 rng(11);
    const uint32_t count = 2000;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        for (int lane : {0, 1}) {
            // The first two messages of each lane take the smallest and the largest size, so both
            // are covered whatever the generator yields.
            const uint64_t size = i == 0 ? 1 : i == 1 ? 65536 : random_size(rng);
            // i * 2 + lane is different for each of the 4000 messages, so a payload on the wrong
            // lane or in the wrong place does not match by chance of a shared seed.
            const std::string payload = pattern(size, i * 2 + uint64_t(lane));
            total += size;
            ASSERT_EQ(send_message(p.ta, payload, lane == 1, i, checked_stream::head(lane, i, payload)),
                      int64_t(size + 12));
        }
    const uint64_t start = p.v.clock.now;
    ASSERT_TRUE(p.v.run_until(
        [&] {
            // Waits for the acknowledgements as well as the deliveries, since a lost ack can keep
            // a message pending at alice long after bob has it.
            return rx.delivered(0) == count && rx.delivered(1) == count &&
                   p.a.notes(p2pex_notify_acked).size() == 2u * count;
        },
        600000, 5))
        << rx.delivered(0) << " " << rx.delivered(1);
    std::printf("%.0f %% loss: %.1f MiB in %.1f s of the virtual clock\n", GetParam(),
                double(total) / 1048576, double(p.v.clock.now - start) / 1000);
    EXPECT_EQ(rx.bad, 0u);
    EXPECT_EQ(rx.bytes, total);
    // Nothing more arrives: no late duplicate is delivered again.
    p.v.run(3000, 5);
    EXPECT_EQ(rx.delivered(0), count);
    EXPECT_EQ(rx.bad, 0u);
    const auto st = p.v.net.stats();
    // Guards the test itself: without any loss or duplication the checks above would say nothing
    // about an impaired path.
    EXPECT_GT(st.dropped, 0u);
    EXPECT_GT(st.duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, P2pexImpaired, ::testing::Values(5.0, 20.0));

// ---- Notifications -------------------------------------------------------------------------------

TEST(P2pexDelivery, AcknowledgedOncePerMessageAfterItsLastFragment) {
    pair_net p;
    p.v.net.set_delay(10, 10);
    const std::vector<uint64_t> sizes = {1, 1271, 5000, 70000};
    // The clock stands still while the four messages are handed over, so this is the time of
    // acceptance for all of them.
    const uint64_t accepted = p.v.clock.now;
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_GT(send_message(p.ta, pattern(sizes[i], i), i % 2 == 1, 100 + i), 0);
    ASSERT_TRUE(p.v.run_until([&] { return p.a.notes(p2pex_notify_acked).size() == sizes.size(); }, 5000, 2));
    // Three more seconds give a second notification for the same message the chance to appear
    // before they are counted.
    p.v.run(3000);
    const auto notes = p.a.notes(p2pex_notify_acked);
    ASSERT_EQ(notes.size(), sizes.size());
    const auto got = p.b.messages();
    std::set<uint64_t> refs;
    for (auto &e : notes) {
        ASSERT_GE(e.note.ref, 100u);
        // The reference, 100 to 103, leads back to the index of the message; the two checks around
        // it keep the subtraction and the index in range.
        const size_t i = size_t(e.note.ref - 100);
        ASSERT_LT(i, sizes.size());
        // The insert fails if a reference is notified twice.
        EXPECT_TRUE(refs.insert(e.note.ref).second);
        EXPECT_EQ(e.note.size, sizes[i]);
        EXPECT_EQ(e.note.delay, e.at - accepted);
        EXPECT_EQ(e.tunnel, p.ta);
        // The acknowledgement of its last fragment needs the way back.
        for (auto &m : got)
            if (m.data == pattern(sizes[i], i)) {
                // Bob has the whole message at m.at, and his ack then needs 10 ms to travel back.
                EXPECT_GE(e.at, m.at + 10);
            }
    }
}

TEST(P2pexDelivery, LoopbackNotifiesThenDeliversAndSendsNothing) {
    vnet v;
    node &a = v.make("alice");
    std::vector<size_t> notes_seen;
    a.on_message = [&](p2pex_tunnel_cb *, const uint8_t *d, uint64_t n) {
        // Notes how many acknowledgements alice had at the moment of delivery. The single entry 1
        // checked below means the notification came first.
        notes_seen.push_back(a.notes(p2pex_notify_acked).size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), n), "head" + pattern(3000, 1));
    };
    p2pex_tunnel_cb *t = locked([&] {
        p2pex_tunnel_param tp{};
        tp.inst = a.inst;
        // The remote id is the instance's own, which makes this a loopback tunnel. The address and
        // port only fill the parameters: the test requires that no frame goes out at all.
        tp.remote_p2pid = len_str_of("alice");
        tp.proxy_addr = len_str_of("127.0.0.1");
        tp.proxy_port = 9;
        p2pex_tunnel_cb *t = p2pex_tunnel__create(&tp);
        p2pex_tunnel__connect(t);
        return t;
    });
    v.net.clear_frames();
    EXPECT_EQ(send_message(t, pattern(3000, 1), true, 9, "head"), 3004);
    // The clock has not run since the send, so the delivery must have happened inside the send
    // call itself. 3004 counts the 4 bytes of "head" too.
    ASSERT_EQ(notes_seen, std::vector<size_t>{1});
    const auto n = a.notes(p2pex_notify_acked);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].note.ref, 9u);
    EXPECT_EQ(n[0].note.size, 3004u);
    EXPECT_EQ(n[0].note.delay, 0u);
    v.run(1000);
    EXPECT_TRUE(v.net.frames().empty());
    EXPECT_EQ(notes_seen.size(), 1u);
}

TEST(P2pexDelivery, MessagesPendingAtTeardownEndWithoutNotification) {
    // Both ways to end a tunnel: deactivating it alone and destroying the whole instance.
    for (bool whole_instance : {false, true}) {
        pair_net p;
        // With every datagram lost nothing can be acknowledged, so all three messages are still
        // pending when the end comes.
        p.v.net.set_rule([](p2pex_datagram &) -> int64_t { return p2pex_filter_drop; });
        for (int i = 0; i < 3; ++i) ASSERT_GT(send_message(p.ta, pattern(5000, i), i == 1, i), 0);
        p.v.run(500);
        EXPECT_EQ(locked([&] { return p.ta->send_normal.messages.count + p.ta->send_urgent.messages.count; }),
                  3u);
        if (whole_instance)
            p.v.destroy(p.a);
        else
            locked([&] { return p2pex_tunnel__inactive(p.ta, 0); });
        p.v.run(100);
        // Asked only when the instance still exists. The notes checked afterwards belong to the
        // node, which outlives its instance.
        if (!whole_instance) {
            EXPECT_EQ(tunnel_count(p.a.inst), 0u);
        }
        EXPECT_TRUE(p.a.notes(p2pex_notify_acked).empty());
        EXPECT_TRUE(p.b.messages().empty());
    }
}

// ---- Malformed frames ----------------------------------------------------------------------------

// What a malformed frame must leave as it was.
struct tunnel_state {
    std::string status;
    uint16_t latest;
    uint64_t not_in_order, frags, receipts;
    std::vector<uint64_t> lanes;
    bool operator==(const tunnel_state &o) const {
        return status == o.status && latest == o.latest && not_in_order == o.not_in_order &&
               frags == o.frags && receipts == o.receipts && lanes == o.lanes;
    }
};
tunnel_state state_of(p2pex_tunnel_cb *t) {
    tunnel_state s;
    s.status = status_of(t);
    locked([&] {
        s.latest = t->recv_latest;
        s.not_in_order = t->not_in_order;
        s.frags = t->frags.size();
        s.receipts = t->receipts;
        // Values are compared by position, so the sequence is fixed: four per receiving lane, then
        // five per sending lane, urgent before normal.
        for (const p2pex_lane_recv *l : {&t->recv_urgent, &t->recv_normal})
            s.lanes.insert(s.lanes.end(), {l->cumulative, l->span, l->start, l->ready.count});
        for (const p2pex_lane_send *l : {&t->send_urgent, &t->send_normal})
            s.lanes.insert(s.lanes.end(), {l->last_assigned, l->acked_through, l->inflight.count,
                                           l->queued.count, l->messages.count});
        return 0;
    });
    return s;
}

// A plain frame: header (type, byte 1, message number) and body.
std::vector<uint8_t> frame_of(uint8_t type, uint8_t byte1, uint16_t seq, const std::vector<uint8_t> &body) {
    // Byte 1 and the body are put in place before the seal, which is then applied to the complete
    // frame. An empty body is skipped because its data pointer may be null.
    std::vector<uint8_t> f(8 + body.size(), 0);
    f[1] = byte1;
    if (!body.empty()) std::memcpy(f.data() + 8, body.data(), body.size());
    p2pex_frame__seal(p2pex_proto_rtdp(), f.data(), f.size(), type, seq, false);
    return f;
}
// The length written in the frame and the bytes really present are separate arguments, so that a
// test can make them disagree.
std::vector<uint8_t> data_body(uint16_t frag, uint16_t plen, size_t present) {
    std::vector<uint8_t> b(4 + present, 0x5A);
    le_put16(b.data(), frag);
    le_put16(b.data() + 2, plen);
    return b;
}
// Only the bitmap's bytes are set here. Its stated length travels in byte 1 of the head, so a
// caller can claim more than the body holds.
std::vector<uint8_t> ack_body(uint16_t urgent, uint16_t normal, size_t bitmap_bytes) {
    std::vector<uint8_t> b(4 + bitmap_bytes, 0xFF);
    le_put16(b.data(), urgent);
    le_put16(b.data() + 2, normal);
    return b;
}

TEST(P2pexDelivery, MalformedDataAndAckFramesChangeNothing) {
    pair_net p;
    // Alice has 20 fragments in flight that bob never sees.
    p.v.net.set_rule([](p2pex_datagram &) -> int64_t { return p2pex_filter_drop; });
    ASSERT_GT(send_message(p.ta, pattern(20 * 1270, 1)), 0);
    p.v.run(50);
    const uint16_t last = locked([&] { return p.ta->send_normal.last_assigned; });
    // Numbers start at 2, so 20 fragments end at 21; the ack cases below are built around this
    // value.
    ASSERT_EQ(last, 21);
    const p2pex_addr from_a = p2pex_addr_make(0x7F000001, p.pa), from_b = p2pex_addr_make(0x7F000001, p.pb);
    struct bad_case {
        const char *name;
        // True where the frame itself parses and only the number in it is refused. Such a frame
        // takes its place in the order of frames, while a malformed one must not even do that.
        bool well_formed;
        bool to_alice;
        uint8_t type, byte1;
        std::vector<uint8_t> body;
    };
    // Eight malformed data frames, six malformed acks and three well-formed acks with impossible
    // numbers: 26 and 0x8003 were never sent, and 9990 lies behind. The log counts at the end
    // match this split, so a new case means adjusting them.
    const std::vector<bad_case> cases = {
        {"data under 12 bytes", false, false, p2pex_msg_data, 0xC0, {0x02, 0x00}},
        {"payload length 0", false, false, p2pex_msg_data, 0xC0, data_body(2, 0, 8)},
        {"payload past the end", false, false, p2pex_msg_data, 0xC0, data_body(2, 100, 50)},
        {"payload over 1270", false, false, p2pex_msg_data, 0xC0, data_body(2, 1271, 1271)},
        {"normal number 10000", false, false, p2pex_msg_data, 0xC0, data_body(10000, 10, 10)},
        {"urgent number 10000", false, false, p2pex_msg_data, 0xC0, data_body(0x8000 | 10000, 10, 10)},
        {"number 0x7FFF", false, false, p2pex_msg_data, 0xC0, data_body(0x7FFF, 10, 10)},
        {"number 0xFFFF", false, false, p2pex_msg_data, 0xC0, data_body(0xFFFF, 10, 10)},
        {"ack block under 4 bytes", false, true, p2pex_msg_ack, 0, {0x01, 0x80, 0x15}},
        {"urgent bitmap of 8 bytes", false, true, p2pex_msg_ack, 8, ack_body(0x8001, 21, 8)},
        {"urgent bitmap past the block", false, true, p2pex_msg_ack, 5, ack_body(0x8001, 21, 2)},
        {"urgent cumulative without bit 15", false, true, p2pex_msg_ack, 0, ack_body(0x0001, 21, 0)},
        {"urgent cumulative 10000", false, true, p2pex_msg_ack, 0, ack_body(0x8000 | 10000, 21, 0)},
        {"normal cumulative 10000", false, true, p2pex_msg_ack, 0, ack_body(0x8001, 10000, 0)},
        {"normal cumulative beyond anything sent", true, true, p2pex_msg_ack, 0, ack_body(0x8001, 26, 0)},
        {"urgent cumulative beyond anything sent", true, true, p2pex_msg_ack, 0, ack_body(0x8003, 21, 0)},
        {"normal cumulative behind", true, true, p2pex_msg_ack, 0, ack_body(0x8001, 9990, 0)},
    };
    test_support::log_capture log;  // also keeps the lines off the output
    for (const auto &c : cases) {
        node &to = c.to_alice ? p.a : p.b;
        p2pex_tunnel_cb *t = c.to_alice ? p.ta : p.tb;
        const tunnel_state before = state_of(t);
        // Takes the number due next, so that no case is dropped just for its place in the order.
        // With nothing received yet `latest` is 10000 and the result is 0; after 9999 it is 0
        // again.
        const uint16_t seq = uint16_t((before.latest >= 10000 ? 0 : before.latest + 1) % 10000);
        feed(to.inst, c.to_alice ? from_b : from_a, frame_of(c.type, c.byte1, seq, c.body));
        const tunnel_state after = state_of(t);
        if (c.well_formed) {
            // A real frame in the order of frames, but its ack is refused: nothing acknowledged.
            EXPECT_EQ(after.lanes, before.lanes) << c.name;
            EXPECT_EQ(after.status, before.status) << c.name;
            EXPECT_EQ(after.latest, seq) << c.name;
        } else {
            EXPECT_TRUE(after == before) << c.name;
        }
    }
    EXPECT_TRUE(p.a.notes(p2pex_notify_acked).empty());
    EXPECT_TRUE(p.b.messages().empty());
    EXPECT_EQ(log.count("malformed data msg, ingore"), 8u);
    EXPECT_EQ(log.count("malformed ack msg, ingore"), 6u);
    EXPECT_EQ(log.count("send_frag_seq_finish"), 3u);
    // A well-formed ack of what was sent still works.
    feed(p.a.inst, from_b, frame_of(p2pex_msg_ack, 0, 0, ack_body(0x8001, 21, 0)));
    // The ack of fragment 21 completes all 20 fragments, which belong to one message and therefore
    // give one notification.
    EXPECT_EQ(p.a.notes(p2pex_notify_acked).size(), 1u);
}

// ---- Estimate and status -------------------------------------------------------------------------

TEST(P2pexStatus, FreshTunnelAndTheTextCutToTheBuffer) {
    pair_net p;
    const std::string fresh =
        "valid_bandwidth = 0kbps\nenque_bandwidth = 0kbps\ndeque_bandwidth = 0kbps\nuniform_send_speed = "
        "3906kbps\naverage_delay = 0ms\nmax_delay = 0ms\nmin_delay = 0ms\nlose_rate = 0%\ninc_fast_counts = "
        "0\ninc_slow_counts = 0\ndec_fast_counts = 0\naverage_dec_slow_counts = 0\nsingle_dec_slow_counts = "
        "0\nnotify_counts = 0\nurgent_send_speed = 0kbps\nurgent_recv_speed = 0kbps\nnormal_send_speed = "
        "0kbps\nnormal_recv_speed = 0kbps";
    EXPECT_EQ(status_of(p.ta), fresh);
    EXPECT_EQ(status_of(p.tb), fresh);
    locked([&] {
        // On the way in `size` is the room in the buffer, on the way out the length of the text
        // without its terminator: 21 bytes hold 20 characters.
        char buf[21];
        uint64_t size = sizeof buf;
        EXPECT_EQ(p2pex_tunnel__get_status(p.ta, buf, &size), 0);
        EXPECT_EQ(size, 20u);
        EXPECT_EQ(std::string(buf), fresh.substr(0, 20));
        EXPECT_EQ(p2pex_tunnel__get_status(nullptr, buf, &size), -1);
        EXPECT_EQ(p2pex_tunnel__get_status(p.ta, nullptr, &size), -1);
        EXPECT_EQ(p2pex_tunnel__disable_ulimited_bandwidth(nullptr), -1);
        return 0;
    });
    // Traffic shows in the lanes' speeds, on the side that sends and on the side that receives.
    for (int i = 0; i < 20; ++i) {
        // Only the normal lane carries traffic, so the urgent speed has to stay at 0 while the
        // normal one must not.
        ASSERT_GT(send_message(p.ta, pattern(50000, i), false), 0);
        p.v.run(100);
    }
    const std::string a = status_of(p.ta), b = status_of(p.tb);
    EXPECT_EQ(a.find("normal_send_speed = 0kbps"), std::string::npos) << a;
    EXPECT_NE(a.find("urgent_send_speed = 0kbps"), std::string::npos) << a;
    EXPECT_EQ(b.find("normal_recv_speed = 0kbps"), std::string::npos) << b;
    // After this the same handle is used again on purpose: both calls have to answer -1 for a
    // tunnel that is no longer active.
    locked([&] { return p2pex_tunnel__inactive(p.ta, 0); });
    locked([&] {
        char buf[2048];
        uint64_t size = sizeof buf;
        EXPECT_EQ(p2pex_tunnel__get_status(p.ta, buf, &size), -1);
        EXPECT_EQ(p2pex_tunnel__disable_ulimited_bandwidth(p.ta), -1);
        return 0;
    });
}

// Keeps `backlog` messages of 64 KiB unacknowledged on a tunnel.
struct backlog {
    p2pex_tunnel_cb *t;
    node &n;
    // Counts the messages sent and also seeds the next one.
    size_t sent = 0;
    // Takes the acknowledged messages from the notes of the whole node, so the node may send on no
    // other tunnel meanwhile. The clock does not run inside the loop; each send brings it one
    // closer to its end.
    void top_up(size_t keep) {
        while (sent - n.notes(p2pex_notify_acked).size() < keep)
            ASSERT_GT(send_message(t, pattern(65536, sent++)), 0);
    }
};

TEST(P2pexStatus, LanTunnelSendsUnpacedAndReportsUnlimitedUntilDisabled) {
    for (bool disable : {false, true}) {
        pair_net p(1, /*send_uniform*/ 1);
        p.v.net.record(false);
        ASSERT_EQ(locked([&] { return p.ta->unlimited_bandwidth; }), 1u);
        // Disabling changes what is reported, not how fast alice sends: the speed expected below
        // is the same in both rounds.
        if (disable) {
            ASSERT_EQ(locked([&] { return p2pex_tunnel__disable_ulimited_bandwidth(p.ta); }), 0);
        }
        backlog bl{p.ta, p.a};
        const uint64_t start = p.v.clock.now;
        uint64_t first_second = 0;
        while (p.a.notes(p2pex_notify_bandwidth).empty() && p.v.clock.now - start < 8000) {
            bl.top_up(8);
            p.v.run(10);
            // Steps of 10 ms hit 1000 exactly. If the bandwidth note came earlier the loop would
            // end before this, the value would stay 0 and the check after it would fail.
            if (p.v.clock.now - start == 1000) first_second = bl.n.notes(p2pex_notify_acked).size() * 65536;
        }
        // Paced at the first rate (500 bytes/ms, after one second's allowance) this would be 1 MB.
        EXPECT_GT(first_second, 3000000u) << disable;
        const auto bw = p.a.notes(p2pex_notify_bandwidth);
        ASSERT_FALSE(bw.empty()) << disable;
        EXPECT_EQ(bw[0].note.unlimited, disable ? 0u : 1u);
        EXPECT_GT(bw[0].note.kbps, 0u);
        EXPECT_EQ(bw[0].note.kbps, locked([&] { return p2pex_bw_kbps(p.ta->bw.valid); }));
    }
}

TEST(P2pexStatus, PublicTunnelSendsAtItsPacingRate) {
    vnet v;
    node &b = v.make("bob", true);
    node &a = v.make("alice", false, 0, /*send_uniform*/ 1);
    const uint16_t pb = fixed_port(b.inst);
    const uint32_t pub = 0xC6336407;  // 198.51.100.7
    // Gives bob's loopback address a public counterpart, so alice can reach him at an address
    // outside the local network; the flag checked below is then 0.
    v.net.alias(p2pex_addr_make(0x7F000001, pb), p2pex_addr_make(pub, pb));
    v.net.record(false);
    p2pex_tunnel_cb *ta = open_tunnel(a.inst, pb, "", "198.51.100.7");
    ASSERT_TRUE(v.run_until([&] { return a.notes(p2pex_notify_connected).size() == 1; }, 1000));
    ASSERT_EQ(locked([&] { return ta->unlimited_bandwidth; }), 0u);
    const uint16_t pa = locked([&] { return ta->socket->local_port; });
    const uint64_t start = v.clock.now;
    std::map<uint64_t, uint64_t> sent;   // user bytes sent in each second
    std::map<uint64_t, double> allowed;  // the pacing rate over that second
    v.net.set_rule([&](p2pex_datagram &d) -> int64_t {
        if (d.dir == p2pex_dir_send && p2pex_addr_port(d.local) == pa) {
            const std::vector<uint8_t> f = plain_of(d);
            // Subtracting 1 puts the times 1 to 1000 ms after the start into second 0 and 1001 to
            // 2000 into second 1, the same split as for the allowance below.
            if ((f[0] & 0x0F) == p2pex_msg_data) sent[(d.now - start - 1) / 1000] += le_get16(f.data() + 10);
        }
        return -1;
    });
    backlog bl{ta, a};
    for (uint64_t ms = 0; ms < 12000; ms += 5) {
        // Two messages of 64 KiB keep data waiting at all times, so that the pacing and not a lack
        // of data decides the speed.
        bl.top_up(2);
        v.run(5, 5);
        // The rate is in bytes per millisecond, so a step of 5 ms adds five times its current
        // value; the rate may change during the second.
        allowed[(v.clock.now - start - 1) / 1000] += double(locked([&] { return ta->bw.rate; })) * 5;
    }
    // Second 0 is left out because a new tunnel may first use up a saved allowance on top of its
    // rate.
    for (uint64_t s = 1; s < 12; ++s) {
        EXPECT_NEAR(double(sent[s]), allowed[s], allowed[s] * 0.1) << "second " << s;
        std::printf("second %2llu: %8llu bytes, pacing %8.0f\n", (unsigned long long)s,
                    (unsigned long long)sent[s], allowed[s]);
    }
}

// ---- Mended faults -------------------------------------------------------------------------------

uint64_t nothing_queued(p2pex_tunnel_cb *t) {
    // The sum of all records held for sending on both lanes, so 0 is the result that means nothing
    // is queued.
    return locked([&] {
        uint64_t n = t->frags.size();
        for (const p2pex_lane_send *l : {&t->send_urgent, &t->send_normal})
            n += l->messages.count + l->queued.count + l->inflight.count;
        return n;
    });
}

// Adds up the estimator's column of enqueued bytes, to show that a refused message was not counted
// there either.
uint64_t enqueued_column(p2pex_tunnel_cb *t) {
    return locked([&] {
        uint64_t n = 0;
        for (uint64_t v : t->bw.col[p2pex_bw_col_enqueued]) n += v;
        return n;
    });
}

TEST(P2pexDeliveryFaults, AMessageIsQueuedWholeOrNotAtAll) {
    pair_net p;
    test_support::log_capture log;
    const std::string m = pattern(5 * 1270, 9);
    int failures = 0;
    int64_t accepted = -1;
    // Each round fails one allocation later than the one before. Rounds 0 to 5 hit the message
    // record and its five fragments; in round 6 the six allocations bring the counter just to 0
    // and the send succeeds.
    for (int64_t k = 0; k < 20 && accepted < 0; ++k) {
        const uint64_t enq = enqueued_column(p.ta);
        g_fail_at = k;
        const int64_t r = send_message(p.ta, m, false, uint64_t(k));
        // Switched off at once, since a count left over would strike some later allocation.
        g_fail_at = -1;
        if (r >= 0) {
            EXPECT_EQ(r, int64_t(m.size()));
            accepted = k;
            break;
        }
        ++failures;
        // Whatever was allocated before the failure has to be taken back, fragments and message
        // record alike.
        EXPECT_EQ(nothing_queued(p.ta), 0u) << k;
        EXPECT_EQ(enqueued_column(p.ta), enq) << k;
    }
    EXPECT_EQ(failures, 6) << "the message record and its five fragments";
    EXPECT_EQ(log.count("fail when malloc"), 6u);
    ASSERT_TRUE(p.v.run_until([&] { return p.a.notes(p2pex_notify_acked).size() == 1; }, 2000));
    p.v.run(500);
    const auto got = p.b.messages();
    ASSERT_EQ(got.size(), 1u);
    // Only the accepted attempt arrives, and its reference is the one notified: the six refused
    // ones left nothing behind that could be sent later.
    EXPECT_EQ(got[0].data, m);
    EXPECT_EQ(p.a.notes(p2pex_notify_acked)[0].note.ref, uint64_t(accepted));
}

TEST(P2pexDeliveryFaults, SendersRefuseMessagesOver16MiB) {
    pair_net p;
    test_support::log_capture log;
    std::string big = pattern(16 * 1024 * 1024 + 1, 3);
    EXPECT_EQ(send_message(p.ta, big), -1);
    EXPECT_EQ(send_message(p.ta, ""), -1);
    locked([&] {
        // Three parts below the limit each, over it together; a part without its bytes.
        EXPECT_EQ(p2pex_tunnel__send_user_data(p.ta, big.data(), 8 << 20, big.data(), 8 << 20, big.data(), 1,
                                               0, false),
                  -1);
        // A length without a pointer has to be refused before any byte is read.
        EXPECT_EQ(p2pex_tunnel__send_user_data(p.ta, nullptr, 10, nullptr, 0, nullptr, 0, 0, false), -1);
        return 0;
    });
    EXPECT_EQ(nothing_queued(p.ta), 0u);
    EXPECT_EQ(enqueued_column(p.ta), 0u);
    // Brings the message to exactly 16 MiB, which is still allowed. Its 13211 fragments also take
    // the lane once around its 10000 numbers.
    big.pop_back();
    EXPECT_EQ(send_message(p.ta, big, true), int64_t(big.size()));
    p.v.net.record(false);
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 1; }, 60000));
    EXPECT_TRUE(p.b.messages()[0].data == big);
}

TEST(P2pexDeliveryFaults, ReceiverDropsAReassemblyPast16MiB) {
    pair_net p;
    // Bob's answers go nowhere: alice never sends these fragments.
    const uint16_t pb = p.pb;
    p.v.net.set_rule([pb](p2pex_datagram &d) -> int64_t {
        return d.dir == p2pex_dir_send && p2pex_addr_port(d.local) == pb ? int64_t(p2pex_filter_drop) : -1;
    });
    test_support::log_capture log;
    // Unnumbered frames (10000) leave the order of alice's own frames alone.
    uint16_t frag = locked([&] { return p.tb->recv_normal.cumulative; });
    const p2pex_addr from_a = p2pex_addr_make(0x7F000001, p.pa);
    // 16777216 / 1270 is 13210 whole fragments, 516 bytes short of the limit. Fragment 13211 goes
    // past it and drops the message; 13212 then finds no beginning to belong to, which gives the
    // two log lines counted below.
    const uint64_t frames = 16 * 1024 * 1024 / 1270 + 2;  // one past the limit, and one more
    std::vector<uint8_t> payload(1270, 0x33);
    for (uint64_t i = 0; i < frames; ++i) {
        frag = uint16_t((frag + 1) % 10000);
        std::vector<uint8_t> body(4 + payload.size());
        le_put16(body.data(), frag);
        le_put16(body.data() + 2, 1270);
        std::memcpy(body.data() + 4, payload.data(), payload.size());
        // Only the first frame carries 0x80 and none carries 0x40, so the message grows without
        // ever being complete.
        feed(p.b.inst, from_a, frame_of(p2pex_msg_data, i == 0 ? 0x80 : 0, p2pex_seq_none, body));
    }
    EXPECT_EQ(log.count("message over"), 1u);
    EXPECT_EQ(log.count("first msg is not head"), 1u);
    EXPECT_EQ(locked([&] { return p.tb->recv_normal.ready.count; }), 0u);
    // The buffers of the dropped message have to be back in the pool; the two frames at the end
    // are left out of the count.
    EXPECT_GE(locked([&] { return p.b.inst->recv_pool.count; }), frames - 2);
    EXPECT_TRUE(p.b.messages().empty());
    // The tunnel goes on.
    ASSERT_GT(send_message(p.ta, "after", true), 0);
    // The message takes the urgent lane because the hand-made frames moved bob's normal numbers
    // on, while alice's own did not follow.
    ASSERT_TRUE(p.v.run_until([&] { return p.b.messages().size() == 1; }, 1000));
    EXPECT_EQ(p.b.messages()[0].data, "after");
}

// ---- Threads -------------------------------------------------------------------------------------

// A loopback tunnel of an instance (its own peer id), connected at once.
p2pex_tunnel_cb *loopback_tunnel(p2pex_cb *inst, const std::string &own_id) {
    // Creation and connection happen under one hold of the lock, so no other thread sees the
    // tunnel half set up. Returns null if the creation fails.
    return locked([&] {
        p2pex_tunnel_param tp{};
        tp.inst = inst;
        tp.remote_p2pid = len_str_slice(own_id.data(), own_id.size());
        tp.proxy_addr = len_str_of("127.0.0.1");
        tp.proxy_port = 9;
        p2pex_tunnel_cb *t = p2pex_tunnel__create(&tp);
        if (t) p2pex_tunnel__connect(t);
        return t;
    });
}

// A message whose bytes all follow from its first 8 (sender and index).
std::string self_checking(uint32_t sender, uint32_t index, uint64_t size) {
    std::string m = pattern(size, (uint64_t(sender) << 32) | index);
    // Makes room for the two words of the head, so a size below 8 still gives 8 bytes.
    m.resize(std::max<uint64_t>(size, 8));
    le_put32(reinterpret_cast<uint8_t *>(m.data()), sender);
    le_put32(reinterpret_cast<uint8_t *>(m.data()) + 4, index);
    return m;
}
// Rebuilds the whole message from its head and length and compares it, so no list of sent messages
// has to be shared between threads. Less than 8 bytes has no head and counts as damaged.
bool intact(const uint8_t *d, uint64_t n) {
    if (n < 8) return false;
    const std::string want = self_checking(le_get32(d), le_get32(d + 4), n);
    return std::memcmp(want.data(), d, n) == 0;
}

TEST(P2pexDeliveryConcurrency, TwoSendersWhileTheScheduleThreadReceives) {
    p2pex_seams seams{};
    // Both instances run on the loopback address in real time, with neither a virtual network nor
    // its clock.
    seams.local_ip = 0x7F000001;
    int64_t port = 0;
    struct rx_t {
        std::mutex m;
        std::map<uint32_t, uint32_t> next;  // per sender and lane
        uint64_t count = 0, bad = 0;
    } rx;
    p2pex_param pb{};
    pb.p2pid = len_str_of("bob");
    pb.proxy_local = 1;
    pb.ports = &port;
    pb.port_counts = 1;
    pb.wait_time = 1;
    pb.seams = &seams;
    // The callbacks are plain function pointers and their lambdas capture nothing, so the shared
    // state reaches them through this reference.
    pb.tunnel_create_ref = &rx;
    pb.on_tunnel_create = [](void *ref, p2pex_tunnel_cb *t) {
        p2pex_tunnel_set_callbacks(
            t,
            [](void *user, const void *data, uint64_t len) {
                auto *r = static_cast<rx_t *>(user);
                const auto *d = static_cast<const uint8_t *>(data);
                std::lock_guard<std::mutex> g(r->m);
                ++r->count;
                // A damaged message stops the condition before the increment, so it does not
                // advance the index expected on its stream.
                if (!intact(d, len) || le_get32(d + 4) != r->next[le_get32(d)]++) ++r->bad;
            },
            nullptr, ref, 0);
    };
    p2pex_cb *b = p2pex_create(&pb);
    ASSERT_NE(b, nullptr);
    std::atomic<uint64_t> acked{0};
    p2pex_param pa{};
    pa.p2pid = len_str_of("alice");
    pa.wait_time = 1;
    pa.seams = &seams;
    pa.tunnel_create_ref = &acked;
    pa.on_tunnel_create = [](void *ref, p2pex_tunnel_cb *t) {
        p2pex_tunnel_set_callbacks(
            t, nullptr,
            [](void *user, const p2pex_tunnel_notify *n) {
                if (n->type == p2pex_notify_acked) ++*static_cast<std::atomic<uint64_t> *>(user);
            },
            ref, 0);
    };
    p2pex_cb *a = p2pex_create(&pa);
    ASSERT_NE(a, nullptr);
    std::atomic<bool> stop{false};
    // One thread drives both instances in turn. Its own limit of 60 seconds is longer than the
    // waits below, so it stays alive as long as they need it.
    std::thread sched([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop && std::chrono::steady_clock::now() < end) {
            p2pex_wait(a);
            p2pex_wait(b);
        }
    });
    p2pex_tunnel_cb *t = open_tunnel(a, fixed_port(b));
    ASSERT_NE(t, nullptr);
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = locked([&] { return t->connect_state == p2pex_state_connected; });
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    const uint32_t per_sender = 150;
    std::vector<std::thread> senders;
    for (uint32_t k = 0; k < 2; ++k)
        senders.emplace_back([&, k] {
            std::mt19937_64 rng(k);
            for (uint32_t i = 0; i < per_sender; ++i) {
                // Sender k uses both lanes; its stream per lane is numbered on its own.
                const bool urgent = i % 2 == 1;
                // Gives four streams, 0 to 3, each counted from 0. Sender 1 at i = 5 sends
                // urgently on stream 3 with index 2. Order is promised per lane only, so one count
                // per sender would report false errors.
                const std::string m = self_checking(k * 2 + urgent, i / 2, 8 + rng() % 6000);
                EXPECT_EQ(send_message(t, m, urgent, i), int64_t(m.size()));
            }
        });
    for (auto &th : senders) th.join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (std::chrono::steady_clock::now() < end && acked.load() < 2 * per_sender)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The schedule thread has to be finished before the instances are destroyed, because it is
    // still waiting on them.
    stop = true;
    sched.join();
    EXPECT_EQ(acked.load(), 2u * per_sender);
    {
        std::lock_guard<std::mutex> g(rx.m);
        EXPECT_EQ(rx.count, 2u * per_sender);
        EXPECT_EQ(rx.bad, 0u);
    }
    EXPECT_EQ(p2pex_destroy(a), 0);
    EXPECT_EQ(p2pex_destroy(b), 0);
}

TEST(P2pexDeliveryConcurrency, LoopbackDeliveriesOfTwoThreadsStayIntact) {
    vnet v;
    node &a = v.make("alice");
    // Atomic because a loopback message is delivered inside the send call, so both sender threads
    // run the callback at the same time.
    std::atomic<uint64_t> good{0}, bad{0};
    a.on_message = [&](p2pex_tunnel_cb *, const uint8_t *d, uint64_t n) {
        // Read, let the other thread run, read again: the buffer is this delivery's own.
        const bool first = intact(d, n);
        std::this_thread::yield();
        (first && intact(d, n) ? good : bad)++;
    };
    p2pex_tunnel_cb *t = loopback_tunnel(a.inst, "alice");
    ASSERT_NE(t, nullptr);
    std::vector<std::thread> senders;
    for (uint32_t k = 0; k < 2; ++k)
        senders.emplace_back([&, k] {
            for (uint32_t i = 0; i < 200; ++i) {
                // Sizes jump between 1000 and 70999, so the two threads keep delivering messages
                // of different lengths side by side.
                const std::string m = self_checking(k, i, 1000 + (i * 7919) % 70000);
                EXPECT_EQ(send_message(t, m, i % 2 == 0, i), int64_t(m.size()));
            }
        });
    for (auto &th : senders) th.join();
    EXPECT_EQ(good.load(), 400u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(a.notes(p2pex_notify_acked).size(), 400u);
}

TEST(P2pexDeliveryConcurrency, AReassembledMessageIsNotOverwrittenWhileItIsRead) {
    pair_net p;
    // A second tunnel on bob's own instance, so that both deliveries pass through the same
    // instance.
    p2pex_tunnel_cb *loop = loopback_tunnel(p.b.inst, "bob");
    ASSERT_NE(loop, nullptr);
    const std::string big = self_checking(1, 1, 200000), other = self_checking(2, 2, 150000);
    bool checked = false, intact_after = false;
    p.b.on_message = [&](p2pex_tunnel_cb *t, const uint8_t *d, uint64_t n) {
        // The loopback delivery calls this same function; without the return it would start
        // another thread from within itself, and so on.
        if (t != p.tb) return;
        // While alice's message is read, another thread delivers one on bob's loopback tunnel.
        std::thread([&] { EXPECT_EQ(send_message(loop, other), int64_t(other.size())); }).join();
        // Reached only after the other message has been delivered completely. This also needs the
        // callback to run without holding a lock that the other thread's send takes, or the join
        // would never return.
        checked = true;
        intact_after = n == big.size() && std::memcmp(d, big.data(), n) == 0;
    };
    ASSERT_GT(send_message(p.ta, big), 0);
    ASSERT_TRUE(p.v.run_until([&] { return checked; }, 5000));
    EXPECT_TRUE(intact_after);
}

}  // namespace
