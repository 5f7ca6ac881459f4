// Reliable delivery of utp tunnels: two instances on the virtual clock and the test network.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "mcore/digest.h"
#include "mcore/test_support.h"
#include "mutp/utp_test_support.h"

namespace {

using namespace utp_test;

// A data datagram as a peer builds it: header, frag_seq, frag_len, payload, padding, then the
// given ack block; numbered `seq`.
std::vector<uint8_t> data_frame(uint16_t frag_seq, uint8_t flags, const std::vector<uint8_t> &payload,
                                uint16_t seq, const std::vector<uint8_t> &ack = {},
                                uint16_t tail = utp_seq_none) {
    std::vector<uint8_t> f(utp_data_head + payload.size(), 0);
    f[1] = flags;
    le_put16(f.data() + 2, tail);
    le_put16(f.data() + 8, frag_seq);
    le_put16(f.data() + 10, uint16_t(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + utp_data_head);
    if (!ack.empty()) {
        f.resize((f.size() + 3) & ~size_t(3), 0);
        f.insert(f.end(), ack.begin(), ack.end());
    }
    mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_data, seq, false);
    return f;
}

// An ack block: points, bitmaps (bit i of `urgent_bits` / `normal_bits`: point + 1 + i) and ticks.
struct ack_spec {
    uint16_t urgent_point = 0x8001, normal_point = 1;
    std::vector<uint8_t> urgent_bits, normal_bits;
    std::vector<uint32_t> ticks;
    int tick_counts = -1;  // written instead of ticks.size() when not -1
};
std::vector<uint8_t> ack_block(const ack_spec &s) {
    std::vector<uint8_t> b(8, 0);
    le_put16(b.data(), s.urgent_point);
    le_put16(b.data() + 2, s.normal_point);
    b[4] = uint8_t(s.urgent_bits.size());
    b[5] = uint8_t(s.normal_bits.size());
    b[6] = uint8_t(s.tick_counts >= 0 ? s.tick_counts : int(s.ticks.size()));
    b.insert(b.end(), s.urgent_bits.begin(), s.urgent_bits.end());
    b.insert(b.end(), s.normal_bits.begin(), s.normal_bits.end());
    b.resize(8 + ((s.urgent_bits.size() + s.normal_bits.size() + 3) & ~size_t(3)), 0);
    for (uint32_t t : s.ticks) {
        b.resize(b.size() + 4);
        le_put32(b.data() + b.size() - 4, t);
    }
    return b;
}
std::vector<uint8_t> ack_frame(const std::vector<uint8_t> &block, uint16_t seq, uint16_t tail) {
    std::vector<uint8_t> f(8, 0);
    le_put16(f.data() + 2, tail);
    f.insert(f.end(), block.begin(), block.end());
    mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_ack, seq, false);
    return f;
}
// A bitmap of `bytes` bytes with the bits of `set`.
std::vector<uint8_t> bitmap(size_t bytes, std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<uint8_t> m(bytes, 0);
    for (auto [from, to] : ranges)
        for (int i = from; i <= to; ++i) m[size_t(i) / 8] = uint8_t(m[size_t(i) / 8] | (0x80 >> (i % 8)));
    return m;
}

// The next message sequence a tunnel accepts in order.
uint16_t next_seq(tunnel_cb *t) {
    return locked([&] { return uint16_t((t->recv_latest + 1) % utp_seq_modulus); });
}

// ---- Fragments and sequences -----------------------------------------------------------------------

TEST(UtpDelivery, MessagesAreCutIntoFragmentsOf1244Bytes) {
    peers n;
    struct {
        size_t size;
        std::vector<std::pair<uint8_t, uint16_t>> frags;  // flags, frag_len
    } cases[] = {
        {1244, {{0xC0, 1244}}},
        {1245, {{0x80, 1244}, {0x40, 1}}},
        {2488, {{0x80, 1244}, {0x40, 1244}}},
        {1, {{0xC0, 1}}},
    };
    uint16_t next_normal = 2, next_urgent = 0x8002;  // the first fragment of each queue
    uint32_t ref = 0;
    for (auto &c : cases) {
        for (bool urgent : {false, true}) {
            n.v.net.clear_frames();
            const std::vector<uint8_t> m = pattern(c.size, uint32_t(c.size));
            const size_t got = n.b.received().size();
            ASSERT_EQ(n.send(n.ta, m, urgent, ++ref), int64_t(c.size));
            ASSERT_TRUE(n.v.run_until([&] { return n.b.received().size() == got + 1; }, 1000));
            EXPECT_EQ(n.b.received().back().bytes, m) << c.size;
            const auto data = n.sent_by(n.pa, mtunnel_msg_data);
            ASSERT_EQ(data.size(), c.frags.size()) << c.size;
            for (size_t i = 0; i < data.size(); ++i) {
                utp_data_view dv;
                ASSERT_EQ(utp_frame__parse_data(data[i].plain.data(), data[i].plain.size(), &dv, nullptr), 0);
                EXPECT_EQ(dv.flags, c.frags[i].first) << c.size << " #" << i;
                EXPECT_EQ(dv.frag_len, c.frags[i].second) << c.size << " #" << i;
                uint16_t &next = urgent ? next_urgent : next_normal;
                EXPECT_EQ(dv.frag_seq, next) << c.size << " #" << i;
                ++next;
            }
            ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(utp_notice_delivered).size() == ref; }, 1000));
            EXPECT_EQ(n.a.notes(utp_notice_delivered).back().note.ref, ref);
        }
    }
}

TEST(UtpDelivery, BuffersSplitAcrossFragmentsArriveAsTheirConcatenation) {
    peers n;
    const std::vector<uint8_t> b0 = pattern(1000, 1), b1 = pattern(2000, 2), b2 = pattern(700, 3);
    const uint64_t queued_at = n.v.clock.now;
    ASSERT_EQ(locked([&] {
                  return utp_tunnel__send_user_data(n.ta, b0.data(), 1000, b1.data(), 2000, b2.data(), 700,
                                                    77, 0);
              }),
              3700);
    ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(utp_notice_delivered).size() == 1; }, 1000));
    std::vector<uint8_t> all = b0;
    all.insert(all.end(), b1.begin(), b1.end());
    all.insert(all.end(), b2.begin(), b2.end());
    ASSERT_EQ(n.b.received().size(), 1u);
    EXPECT_EQ(n.b.received()[0].bytes, all);
    const auto note = n.a.notes(utp_notice_delivered)[0];
    EXPECT_EQ(note.note.ref, 77u);
    EXPECT_EQ(note.note.size, 2700u);  // the user's buffers only
    EXPECT_EQ(note.note.delay, note.at - queued_at);
}

TEST(UtpDelivery, FragmentSequencesWrapAfter16383) {
    peers n;
    locked([&] {
        for (bool urgent : {false, true}) {
            const uint16_t bit = urgent ? utp_frag_urgent : 0;
            queue_cb &qa = urgent ? n.ta->urgent : n.ta->normal;
            queue_cb &qb = urgent ? n.tb->urgent : n.tb->normal;
            qa.last_assigned = qa.send_frag_seq_finish = uint16_t(16382 | bit);
            qb.recv_point = uint16_t(16382 | bit);
        }
        return 0;
    });
    const std::vector<uint8_t> m = pattern(3 * 1244, 9);
    ASSERT_EQ(n.send(n.ta, m, false), int64_t(m.size()));
    ASSERT_EQ(n.send(n.ta, m, true), int64_t(m.size()));
    ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(utp_notice_delivered).size() == 2; }, 1000));
    std::vector<uint16_t> seqs;
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data)) seqs.push_back(frag_seq_of(r.plain));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{16383, 0, 1, 0x8000 | 16383, 0x8000, 0x8001}));
    ASSERT_EQ(n.b.received().size(), 2u);
    EXPECT_EQ(n.b.received()[0].bytes, m);
    EXPECT_EQ(n.b.received()[1].bytes, m);
    locked([&] {
        EXPECT_EQ(n.ta->normal.send_frag_seq_finish, 1);
        EXPECT_EQ(n.ta->urgent.send_frag_seq_finish, 0x8001);
        return 0;
    });
}

// ---- Windows ---------------------------------------------------------------------------------------

TEST(UtpDelivery, NoMoreThan64InFlightNorASpanOf64) {
    peers n;
    // Nothing alice sends reaches bob: no fragment is acknowledged but by the acks fed below.
    const uint16_t pa = n.pa;
    n.v.net.set_rule([pa](mtunnel_datagram &d) -> int64_t {
        return d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pa &&
                       type_of(plain_of(d)) == mtunnel_msg_data
                   ? int64_t(mtunnel_filter_drop)
                   : -1;
    });
    for (int i = 0; i < 70; ++i) ASSERT_EQ(n.send(n.ta, pattern(1000, uint32_t(i))), 1000);
    n.v.run(50, 10);
    std::set<uint16_t> seqs;
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data)) seqs.insert(frag_seq_of(r.plain));
    EXPECT_EQ(seqs.size(), 64u);
    EXPECT_EQ(*seqs.begin(), 2);
    EXPECT_EQ(*seqs.rbegin(), 65);
    locked([&] {
        EXPECT_EQ(n.ta->normal.inflight.count, 64u);
        EXPECT_EQ(n.ta->normal.unsent.count, 6u);
        return 0;
    });
    // Fragments 3 to 65 acknowledged by the bitmap only: 2 stays in flight, and the span from the
    // point (1) to the last one sent is still 64.
    auto feed_ack = [&](uint16_t point, std::vector<uint8_t> bits) {
        ack_spec s;
        s.normal_point = point;
        s.normal_bits = std::move(bits);
        const uint16_t tail = locked([&] { return n.ta->msg_counter; });
        return feed(n.a.inst, n.b_seen(), ack_frame(ack_block(s), next_seq(n.ta), tail));
    };
    n.v.net.clear_frames();
    EXPECT_EQ(feed_ack(1, bitmap(8, {{1, 63}})), 0);
    n.v.run(20, 10);
    locked([&] {
        EXPECT_EQ(n.ta->normal.inflight.count, 1u);
        EXPECT_EQ(n.ta->normal.unsent.count, 6u);
        return 0;
    });
    seqs.clear();
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data)) seqs.insert(frag_seq_of(r.plain));
    EXPECT_EQ(seqs, (std::set<uint16_t>{2}));  // fragment 2 again (it travelled before the ack's tail)
    EXPECT_EQ(n.a.notes(utp_notice_delivered).size(), 63u);
    // The point moves to 2: one more (66) fits the span; at 65 the window opens for the rest.
    EXPECT_EQ(feed_ack(2, {}), 0);
    n.v.run(20, 10);
    locked([&] {
        EXPECT_EQ(n.ta->normal.unsent.count, 5u);
        EXPECT_EQ(n.ta->normal.inflight.count, 1u);
        EXPECT_EQ(n.ta->normal.last_assigned, 66);
        return 0;
    });
    EXPECT_EQ(n.a.notes(utp_notice_delivered).size(), 64u);
    EXPECT_EQ(feed_ack(65, {}), 0);
    n.v.run(20, 10);
    locked([&] {
        EXPECT_EQ(n.ta->normal.unsent.count, 0u);
        EXPECT_EQ(n.ta->normal.inflight.count, 6u);
        EXPECT_EQ(n.ta->normal.last_assigned, 71);
        return 0;
    });
}

TEST(UtpDelivery, ReceiveWindowHoldsFragmentsAheadAndHandsThemUpInOrder) {
    peers n;
    const mtunnel_addr from = n.a_seen();
    auto acks = [&] { return n.sent_by(n.pb, mtunnel_msg_ack).size(); };
    auto data = [&](uint16_t frag, uint8_t flags, uint32_t seed) {
        return feed(n.b.inst, from, data_frame(frag, flags, pattern(100, seed), next_seq(n.tb)));
    };
    n.v.net.clear_frames();
    // The point is 1: 65 is the last the window takes (it waits in its slot), 66 is answered with
    // an ack and nothing else.
    ASSERT_EQ(data(65, 0xC0, 65), 0);
    EXPECT_EQ(acks(), 0u);
    locked([&] {
        EXPECT_EQ(n.tb->normal.span, 64u);
        EXPECT_NE(n.tb->normal.slots[65 % 64], nullptr);
        return 0;
    });
    ASSERT_EQ(data(66, 0xC0, 66), 0);
    EXPECT_EQ(acks(), 1u);
    locked([&] {
        EXPECT_EQ(n.tb->normal.span, 64u);
        EXPECT_EQ(n.tb->normal.slots[66 % 64], nullptr);
        return 0;
    });
    // 3, 4 and 5 before 2: held; 2 completes the message of the four.
    ASSERT_EQ(data(3, 0x00, 3), 0);
    ASSERT_EQ(data(4, 0x00, 4), 0);
    ASSERT_EQ(data(5, 0x40, 5), 0);
    EXPECT_TRUE(n.b.received().empty());
    ASSERT_EQ(data(2, 0x80, 2), 0);
    ASSERT_EQ(n.b.received().size(), 1u);
    std::vector<uint8_t> whole;
    for (uint32_t s : {2, 3, 4, 5}) {
        const auto p = pattern(100, s);
        whole.insert(whole.end(), p.begin(), p.end());
    }
    EXPECT_EQ(n.b.received()[0].bytes, whole);
    locked([&] {
        EXPECT_EQ(n.tb->normal.recv_point, 5);
        EXPECT_EQ(n.tb->normal.span, 60u);  // 65 still waits, 60 ahead
        return 0;
    });
    // A repeat of a delivered fragment and of one that waits are both answered at once.
    const size_t before = acks();
    ASSERT_EQ(data(4, 0x00, 4), 0);
    ASSERT_EQ(data(65, 0xC0, 65), 0);
    EXPECT_EQ(acks(), before + 2);
    EXPECT_EQ(n.b.received().size(), 1u);
}

TEST(UtpDelivery, AckPolicyFifthFragmentAtOnceSingleOneAfter90Ms) {
    peers n;
    const mtunnel_addr from = n.a_seen();
    auto acks = [&] { return n.sent_by(n.pb, mtunnel_msg_ack).size(); };
    auto data = [&](uint16_t frag) {
        return feed(n.b.inst, from, data_frame(frag, 0xC0, pattern(10, frag), next_seq(n.tb)));
    };
    n.v.net.clear_frames();
    for (uint16_t f = 2; f <= 5; ++f) ASSERT_EQ(data(f), 0);
    EXPECT_EQ(acks(), 0u);
    ASSERT_EQ(data(6), 0);  // the fifth without an ack in between
    EXPECT_EQ(acks(), 1u);
    // One fragment in order: acknowledged by the delayed-ack timer 90 ms later.
    ASSERT_EQ(data(7), 0);
    n.v.run(89, 1);
    EXPECT_EQ(acks(), 1u);
    n.v.run(1, 1);
    EXPECT_EQ(acks(), 2u);
    // Unless a data datagram leaves first: it carries the ack block.
    ASSERT_EQ(data(8), 0);
    n.v.run(30, 1);
    ASSERT_EQ(n.send(n.tb, pattern(20, 1)), 20);
    n.v.run(200, 1);
    EXPECT_EQ(acks(), 2u);
    const auto out = n.sent_by(n.pb, mtunnel_msg_data);
    ASSERT_EQ(out.size(), 1u);
    utp_data_view dv;
    ASSERT_EQ(utp_frame__parse_data(out[0].plain.data(), out[0].plain.size(), &dv, nullptr), 0);
    utp_ack_view av;
    ASSERT_EQ(utp_frame__parse_ack(out[0].plain.data() + dv.ack_off, dv.ack_len, &av, nullptr), 0);
    EXPECT_EQ(av.normal_point, 8);
}

// ---- Ack blocks -----------------------------------------------------------------------------------

TEST(UtpAckBlock, FullDataDatagramCarriesTwoFullBitmapsAnd30Ticks) {
    uint32_t recent[64];
    for (uint32_t k = 0; k < 64; ++k) recent[k] = 1000 + k;  // recent[0] is the latest
    utp_ack_in in{};
    in.urgent_point = 0x8000 | 100;
    in.normal_point = 200;
    in.urgent_bits = in.normal_bits = 64;
    in.urgent_mask = 0x8000000000000001ull;
    in.normal_mask = ~0ull;
    in.ticks_wanted = 64;
    in.recent = recent;
    uint8_t block[1400];
    uint64_t used = 0;
    // A 1244-byte payload leaves 1400 - 1256 = 144 bytes.
    ASSERT_EQ(utp_frame__build_ack(block, 144, in, &used), 144);
    EXPECT_EQ(used, 30u);
    utp_ack_view v;
    ASSERT_EQ(utp_frame__parse_ack(block, 144, &v, nullptr), 0);
    EXPECT_EQ(v.urgent_point, 0x8000 | 100);
    EXPECT_EQ(v.normal_point, 200);
    EXPECT_EQ(v.urgent_len, 8);
    EXPECT_EQ(v.normal_len, 8);
    EXPECT_EQ(v.tick_counts, 30);
    EXPECT_TRUE(utp_frame__ack_bit(v.urgent_bits, 8, 0));
    EXPECT_FALSE(utp_frame__ack_bit(v.urgent_bits, 8, 1));
    EXPECT_TRUE(utp_frame__ack_bit(v.urgent_bits, 8, 63));
    for (uint64_t i = 0; i < 64; ++i) EXPECT_TRUE(utp_frame__ack_bit(v.normal_bits, 8, i)) << i;
    // The 30 latest, oldest first.
    for (uint64_t j = 0; j < 30; ++j) EXPECT_EQ(le_get32(v.ticks + 4 * j), 1000 + 29 - j) << j;
    // An ack has room for all: 8 + 16 + 256.
    ASSERT_EQ(utp_frame__build_ack(block, 1392, in, &used), 280);
    EXPECT_EQ(used, 64u);
    // Spans below a byte, and bitmaps that do not fill a word, are padded.
    in.urgent_bits = 3;
    in.normal_bits = 10;
    in.ticks_wanted = 1;
    ASSERT_EQ(utp_frame__build_ack(block, 144, in, &used), 8 + 4 + 4);
    EXPECT_EQ(block[4], 1);
    EXPECT_EQ(block[5], 2);
    EXPECT_EQ(utp_frame__build_ack(block, 7, in, &used), -1);
}

TEST(UtpAckBlock, MalformedBlocksAreRefused) {
    struct {
        ack_spec spec;
        int64_t cut;  // bytes taken off the end
        bool ok;
    } cases[] = {
        {{}, 0, true},
        {{0x8001, 1, {}, {}, std::vector<uint32_t>(64, 5)}, 0, true},
        {{0x8001, 1, {}, {}, std::vector<uint32_t>(65, 5)}, 0, false},    // T 65
        {{0x8001, 1, {}, {}, std::vector<uint32_t>(3, 5)}, 1, false},     // a tick short
        {{0x8001, 1, {0xFF}, {0xFF, 0xFF}, {}}, 1, false},                // the padding short
        {{0x8001, 1, std::vector<uint8_t>(200, 0xFF), {}, {}}, 0, true},  // a long bitmap: 64 bits count
        {{}, 1, false},                                                   // under 8 bytes
    };
    for (auto &c : cases) {
        std::vector<uint8_t> b = ack_block(c.spec);
        b.resize(b.size() - size_t(c.cut));
        utp_ack_view v;
        EXPECT_EQ(utp_frame__parse_ack(b.data(), b.size(), &v, nullptr) == 0, c.ok) << b.size();
        if (c.ok && !c.spec.urgent_bits.empty()) {
            EXPECT_TRUE(utp_frame__ack_bit(v.urgent_bits, v.urgent_len, 63));
            EXPECT_FALSE(utp_frame__ack_bit(v.urgent_bits, v.urgent_len, 64));
        }
    }
    // A data fragment needs 1 <= frag_len <= length - 12.
    for (auto [len, frag_len, ok] : std::vector<std::tuple<size_t, uint16_t, bool>>{{13, 1, true},
                                                                                    {12, 0, false},
                                                                                    {13, 0, false},
                                                                                    {24, 12, true},
                                                                                    {24, 13, false},
                                                                                    {11, 0, false}}) {
        std::vector<uint8_t> f(len, 0);
        if (len >= 12) le_put16(f.data() + 10, frag_len);
        utp_data_view dv;
        EXPECT_EQ(utp_frame__parse_data(f.data(), f.size(), &dv, nullptr) == 0, ok) << len << " " << frag_len;
    }
}

TEST(UtpDelivery, TickCounts65IgnoredAnd64Used) {
    peers n;
    const uint16_t pa = n.pa;
    n.v.net.set_rule([pa](mtunnel_datagram &d) -> int64_t {
        return d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pa &&
                       type_of(plain_of(d)) == mtunnel_msg_data
                   ? int64_t(mtunnel_filter_drop)
                   : -1;
    });
    ASSERT_EQ(n.send(n.ta, pattern(100, 1)), 100);
    n.v.run(20, 10);
    auto feed_ticks = [&](int count) {
        ack_spec s;
        s.normal_point = 2;  // acknowledges fragment 2
        s.ticks.assign(size_t(count), 0);
        const uint16_t tail = locked([&] { return n.ta->msg_counter; });
        return feed(n.a.inst, n.b_seen(), ack_frame(ack_block(s), next_seq(n.ta), tail));
    };
    test_support::log_capture log;
    EXPECT_EQ(feed_ticks(65), 0);
    EXPECT_EQ(log.count("tick_counts"), 1u);
    EXPECT_EQ(locked([&] { return n.ta->normal.inflight.count; }), 1u);
    EXPECT_TRUE(n.a.notes(utp_notice_delivered).empty());
    EXPECT_EQ(feed_ticks(64), 0);
    EXPECT_EQ(locked([&] { return n.ta->normal.inflight.count; }), 0u);
    EXPECT_EQ(n.a.notes(utp_notice_delivered).size(), 1u);
}

// ---- Loopback ---------------------------------------------------------------------------------------

TEST(UtpDelivery, LoopbackHandsUpAtOnceNoticeFirstAndSendsNothing) {
    vnet v;
    node &a = v.make("self");
    tunnel_cb *t = open_tunnel(a.inst, "self", 0, 9);  // a proxy that is never asked
    ASSERT_NE(t, nullptr);
    std::vector<std::string> order;
    a.data_fn = [&](tunnel_cb *, const uint8_t *d, uint64_t len) {
        std::lock_guard<std::mutex> g(a.m);
        order.push_back("data " + std::to_string(len) +
                        (a.events.back().note.type == utp_notice_delivered ? " after notice" : ""));
        EXPECT_EQ(std::vector<uint8_t>(d, d + len), pattern(5000, 5));
    };
    const uint64_t sent = v.net.stats().sent;
    const std::vector<uint8_t> body = pattern(5000, 5);
    ASSERT_EQ(locked([&] {
                  return utp_tunnel__send_user_data(t, nullptr, 0, body.data(), 5000, nullptr, 0, 9, 1);
              }),
              5000);
    EXPECT_EQ(order, (std::vector<std::string>{"data 5000 after notice"}));
    const auto notes = a.notes(utp_notice_delivered);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note.ref, 9u);
    EXPECT_EQ(notes[0].note.size, 5000u);
    EXPECT_EQ(notes[0].note.delay, 0u);
    v.run(100);
    EXPECT_EQ(v.net.stats().sent, sent);
}

// ---- Recovery ---------------------------------------------------------------------------------------

// Drops the first transmission of one fragment of alice's and notes when it left and came again.
struct drop_once {
    uint16_t frag;
    uint64_t dropped_at = 0, resent_at = 0;
    int seen = 0;
    int64_t decide(mtunnel_datagram &d, uint16_t pa) {
        if (d.dir != mtunnel_dir_send || mtunnel_addr_port(d.local) != pa) return -1;
        const std::vector<uint8_t> f = plain_of(d);
        if (type_of(f) != mtunnel_msg_data || frag_seq_of(f) != frag) return -1;
        if (seen++ == 0) {
            dropped_at = d.now;
            return mtunnel_filter_drop;
        }
        if (!resent_at) resent_at = d.now;
        return -1;
    }
};

TEST(UtpRecovery, AFragmentLostMidStreamComesBackWithinOneRoundTrip) {
    peers n;
    n.v.net.set_delay(20, 20);  // a round trip of 40 ms
    drop_once drop{10};
    const uint16_t pa = n.pa;
    n.v.net.set_rule([&drop, pa](mtunnel_datagram &d) { return drop.decide(d, pa); });
    const std::vector<uint8_t> m = pattern(30 * 1244, 30);
    ASSERT_EQ(n.send(n.ta, m), int64_t(m.size()));
    ASSERT_TRUE(n.v.run_until([&] { return n.b.received().size() == 1; }, 3000, 1));
    EXPECT_EQ(n.b.received()[0].bytes, m);
    ASSERT_GT(drop.resent_at, 0u);
    // The next datagram shows bob the hole; his ack at once names a later message sequence than
    // the lost fragment's carrier. Each hop may wait one pass of the 1 ms steps.
    EXPECT_LE(drop.resent_at - drop.dropped_at, 40u + 2);
    EXPECT_EQ(drop.seen, 2);
}

TEST(UtpRecovery, ALostLastFragmentComesBackAfterTheTimeOut) {
    peers n;
    n.v.net.set_delay(20, 20);
    drop_once drop{4};  // the last of three
    const uint16_t pa = n.pa;
    n.v.net.set_rule([&drop, pa](mtunnel_datagram &d) { return drop.decide(d, pa); });
    const std::vector<uint8_t> m = pattern(3 * 1244, 3);
    ASSERT_EQ(n.send(n.ta, m), int64_t(m.size()));
    ASSERT_TRUE(n.v.run_until([&] { return n.b.received().size() == 1; }, 5000, 5));
    EXPECT_EQ(n.b.received()[0].bytes, m);
    // Nothing later shows the loss: the 2000 ms time-out, found by the 100 ms transmit timer.
    EXPECT_GE(drop.resent_at - drop.dropped_at, 2000u);
    EXPECT_LE(drop.resent_at - drop.dropped_at, 2000u + 100 + 5);
}

// Paced sending leaves fragments unsent while everything in flight has been acknowledged: the
// time-out must still run for what is sent after that, or a lost last fragment would never come
// back.
TEST(UtpRecovery, ALostLastFragmentOfAPacedStreamComesBackAfterTheTimeOut) {
    peers n(true, true);
    n.v.net.set_delay(5, 5);
    drop_once drop{31};  // the last of 30 one-fragment messages
    const uint16_t pa = n.pa;
    n.v.net.set_rule([&drop, pa](mtunnel_datagram &d) { return drop.decide(d, pa); });
    for (int i = 0; i < 30; ++i) ASSERT_EQ(n.send(n.ta, pattern(1244, uint32_t(i))), 1244);
    bool drained = false;  // everything in flight acknowledged while some wait for the pacing
    ASSERT_TRUE(n.v.run_until(
        [&] {
            locked([&] {
                drained |= n.ta->frags.empty() && n.ta->normal.unsent.count > 0;
                return 0;
            });
            return n.b.received().size() == 30;
        },
        10000, 1));
    EXPECT_TRUE(drained);
    ASSERT_GT(drop.resent_at, 0u);
    EXPECT_GE(drop.resent_at - drop.dropped_at, 2000u);
    EXPECT_LE(drop.resent_at - drop.dropped_at, 2000u + 100 + 1);
}

// A paced sender tells its instance when it may send again, and the pass waits on its sockets no
// longer than that: at least a millisecond (the wait's granularity), not at all once it has come,
// its whole wait time when no paced tunnel waits.
TEST(UtpPacing, APassWaitsOnItsSocketsNoLongerThanThePacingHoldsTheSender) {
    peers n(true, true);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(n.send(n.ta, pattern(1244, uint32_t(i))), 1244);
    mtunnel_cb *inst = n.a.inst;
    locked([&] {
        const uint64_t now = mtunnel__clock_us(inst);
        // The sends above met the pacing of a fresh estimator: the tunnel waits on the ring with
        // the moment its budget lets it out.
        EXPECT_FALSE(inst->transmit.empty());
        EXPECT_GT(inst->transmit_due_us, now);
        EXPECT_EQ(inst->transmit_due_us - now, utp_bw__pace_wait_us(n.ta->bw, now & utp_tick_mask));
        const struct {
            int64_t due;  // from now, µs; -1 unknown
            uint64_t wait;
        } rows[] = {{2500, 3}, {200, 1}, {1000, 1}, {0, 0}, {-1, inst->wait_time}, {60000, inst->wait_time}};
        const uint64_t no_wait = inst->no_wait;  // the virtual network's passes never sleep
        inst->no_wait = 0;
        for (const auto &r : rows) {
            inst->transmit_due_us = r.due < 0 ? 0 : now + uint64_t(r.due);
            EXPECT_EQ(mtunnel__pass_wait_ms(inst, now), r.wait) << r.due;
        }
        inst->no_wait = no_wait;
        EXPECT_EQ(mtunnel__pass_wait_ms(inst, now), 0u);
        return 0;
    });
    // An instance without tunnels sleeps until its next timer, at most 100 ms; once it opens one,
    // its wait time again.
    node &solo = n.v.make("carol");
    locked([&] {
        mtunnel_cb *i = solo.inst;
        const uint64_t no_wait = i->no_wait;
        i->no_wait = 0;
        EXPECT_TRUE(i->all_tunnels.empty());
        uint64_t want = mtunnel_idle_wait_ms;
        if (const timer_ex *first = i->timers->first)
            want = std::max(i->wait_time, std::min(want, first->due > i->now ? first->due - i->now : 0));
        EXPECT_EQ(mtunnel__pass_wait_ms(i, mtunnel__clock_us(i)), want);
        EXPECT_GT(want, i->wait_time) << "a fresh instance has a timer due within its wait time";
        utp_tunnel_param p{};
        p.inst = i;
        p.remote_addr = len_str_slice("127.0.0.1", 9);
        p.remote_port = n.pb;
        EXPECT_NE(utp_tunnel__create(&p), nullptr);
        EXPECT_EQ(mtunnel__pass_wait_ms(i, mtunnel__clock_us(i)), i->wait_time);
        i->no_wait = no_wait;
        return 0;
    });
    // With the ring empty the due time means nothing.
    peers idle;
    locked([&] {
        mtunnel_cb *i = idle.a.inst;
        const uint64_t no_wait = i->no_wait;
        i->no_wait = 0;
        i->transmit_due_us = mtunnel__clock_us(i) + 2000;
        EXPECT_TRUE(i->transmit.empty());
        EXPECT_EQ(mtunnel__pass_wait_ms(i, mtunnel__clock_us(i)), i->wait_time);
        i->no_wait = no_wait;
        return 0;
    });
}

// A paced sender that hears nothing from its peer (no ack wakes its instance) keeps to its rate:
// each pass sleeps on the sockets as long as it asks for (the clock moves on by that, as on an
// idle network), and the datagrams leave in time, one or two a pass, instead of a burst each
// time the pass's whole wait ran out.
TEST(UtpPacing, APacedSenderThatHearsNothingKeepsToItsRateWithoutBursts) {
    peers n(true, true);
    const uint16_t pb = n.pb;
    n.v.net.set_rule([pb](mtunnel_datagram &d) -> int64_t {
        return d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pb ? int64_t(mtunnel_filter_drop)
                                                                             : -1;
    });
    constexpr float kRate = 1.0f;   // bytes a µs (8 Mbit/s): a datagram every 1.3 ms or so
    constexpr uint64_t kSpan = 50;  // ms: the window of 64 fragments lasts about 80
    // The first fragment makes the estimator ready; the pacing of a fresh one holds the rest.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(n.send(n.ta, pattern(1244, uint32_t(i))), 1244);
    const auto [start_us, start_bytes, step_start] = locked([&] {
        mtunnel_cb *inst = n.a.inst;
        EXPECT_FALSE(inst->transmit.empty());
        EXPECT_LT(inst->wait_time, kSpan / 4) << "a pass's whole wait would hide a burst";
        bw_cb *bw = n.ta->bw;
        const uint64_t now_us = mtunnel__clock_us(inst);
        bw->pacing = kRate;
        bw->pace_start = now_us & utp_tick_mask;
        bw->pace_bytes = bw->current->bytes_sent;
        return std::make_tuple(now_us, bw->current->bytes_sent, bw->step_start);
    });
    n.v.net.clear_frames();
    // Each pass of alice, then the clock on by the wait that pass would sleep on its sockets.
    std::map<uint64_t, int> per_pass;  // data datagrams sent at each pass's time (ms)
    uint64_t passes = 0;
    while (n.v.clock.us() < start_us + kSpan * 1000 && passes < 10 * kSpan) {
        ++passes;
        utp_wait(n.a.inst);
        utp_wait(n.b.inst);
        const uint64_t wait = locked([&] {
            mtunnel_cb *inst = n.a.inst;
            const uint64_t no_wait = inst->no_wait;
            inst->no_wait = 0;
            const uint64_t w = mtunnel__pass_wait_ms(inst, mtunnel__clock_us(inst));
            inst->no_wait = no_wait;
            return w;
        });
        n.v.clock.set_us(n.v.clock.us() + wait * 1000);
    }
    ASSERT_GE(n.v.clock.us(), start_us + kSpan * 1000) << "passes that never sleep";
    const auto [sent_bytes, same_step, unsent] = locked([&] {
        return std::make_tuple(n.ta->bw->current->bytes_sent - start_bytes,
                               n.ta->bw->step_start == step_start, n.ta->normal.unsent.count);
    });
    ASSERT_TRUE(same_step) << "the estimator's step closed: its rate is no longer the one set";
    ASSERT_GT(unsent, 0u) << "the window, not the pacing, held the sender";
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data)) ++per_pass[r.now];
    int most = 0;
    for (auto &[at, count] : per_pass) most = std::max(most, count);
    EXPECT_LE(most, 3) << "a burst of datagrams in one pass";
    // The budget over the span, give or take a datagram and the last wait's millisecond.
    const double budget = double(n.v.clock.us() - start_us) * kRate;
    EXPECT_GE(double(sent_bytes), budget - 2 * 1300 - 1000 * kRate);
    EXPECT_LE(double(sent_bytes), budget + 1300);
}

TEST(UtpRecovery, AFullWindowWithoutAcksAsksForOneAtMostEvery150Ms) {
    peers n;
    const uint16_t pb = n.pb;
    n.v.net.set_rule([pb](mtunnel_datagram &d) -> int64_t {
        return d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pb ? int64_t(mtunnel_filter_drop)
                                                                             : -1;
    });
    n.v.net.clear_frames();
    // Small messages: a window of them fits the socket buffers of the loopback path.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(n.send(n.ta, pattern(100, uint32_t(i))), 100);
    n.v.run(1500, 10);  // before the first time-out
    const auto requests = n.sent_by(n.pa, mtunnel_msg_ack_req);
    ASSERT_GE(requests.size(), 5u);
    const uint64_t first_data = n.sent_by(n.pa, mtunnel_msg_data).front().now;
    EXPECT_GE(requests[0].now - first_data, 150u);
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].now - requests[i - 1].now, 150u) << i;
    // Bob answers every request (his acks are lost); before the first he had acknowledged the data.
    size_t answers = 0;
    for (auto &r : n.sent_by(n.pb, mtunnel_msg_ack)) answers += r.now >= requests[0].now;
    EXPECT_EQ(answers, requests.size());
    EXPECT_EQ(locked([&] { return n.ta->normal.unsent.count; }), 16u);
}

TEST(UtpRecovery, ABlockedSocketKeepsOrderAndRetransmitsNothingWhileItHoldsDatagrams) {
    peers n;
    bool blocked = true;
    const uint16_t pa = n.pa;
    n.v.net.set_rule([&blocked, pa](mtunnel_datagram &d) -> int64_t {
        return blocked && d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pa
                   ? int64_t(mtunnel_filter_would_block)
                   : -1;
    });
    n.v.net.clear_frames();
    std::vector<std::vector<uint8_t>> ms;
    for (int i = 0; i < 10; ++i) {
        ms.push_back(pattern(2000, uint32_t(100 + i)));
        ASSERT_EQ(n.send(n.ta, ms.back()), 2000);
    }
    test_support::log_capture log;
    n.v.run(1000, 10);
    // An ack request from bob is answered into the queue too, and recorded with the estimator as
    // it joins it: its arrival report will match.
    ASSERT_EQ(feed(n.a.inst, n.b_seen(),
                   [&] {
                       std::vector<uint8_t> f(8, 0);
                       mtunnel_frame__seal(utp_proto(), f.data(), 8, mtunnel_msg_ack_req, next_seq(n.ta),
                                           false);
                       return f;
                   }()),
              0);
    locked([&] {
        EXPECT_EQ(n.ta->socket->send_queue.size(), 2u);  // fragment 2, then the ack
        const uint16_t ack_seq = n.ta->msg_counter;
        const bw_msg &r = utp_bw__record(n.ta->bw, ack_seq);
        EXPECT_EQ(r.seq, ack_seq);
        EXPECT_EQ(r.size, n.ta->socket->send_queue.back().bytes.size() + 50);
        return 0;
    });
    n.v.run(2500, 10);  // past the time-out of fragment 2
    EXPECT_GE(log.count("block"), 1u);
    // Only fragment 2 was offered to the socket, again and again, in the same form.
    std::set<std::vector<uint8_t>> offered;
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data)) {
        EXPECT_EQ(r.verdict, mtunnel_filter_would_block);
        EXPECT_EQ(frag_seq_of(r.plain), 2);
        offered.insert(r.plain);
    }
    EXPECT_EQ(offered.size(), 1u);
    blocked = false;
    n.v.net.clear_frames();
    ASSERT_TRUE(n.v.run_until([&] { return n.b.received().size() == ms.size(); }, 3000, 10));
    for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(n.b.received()[i].bytes, ms[i]) << i;
    std::vector<uint16_t> first_sends;
    std::set<uint16_t> seen;
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data))
        if (seen.insert(frag_seq_of(r.plain)).second) first_sends.push_back(frag_seq_of(r.plain));
    EXPECT_TRUE(std::is_sorted(first_sends.begin(), first_sends.end()));
    EXPECT_EQ(first_sends.size(), 20u);
}

// ---- Soak -------------------------------------------------------------------------------------------

// Message i of a queue: its size and bytes follow from (seed, queue, i); the first byte names the
// queue.
std::vector<uint8_t> soak_message(uint64_t seed, int queue, uint64_t i, uint64_t max_size) {
    std::mt19937_64 rng(seed * 1000003 + uint64_t(queue) * 7919 + i);
    const uint64_t size = 1 + rng() % max_size;
    std::vector<uint8_t> m(size);
    for (auto &b : m) b = uint8_t(rng());
    m[0] = uint8_t(queue);
    return m;
}

// Alice sends `count` messages of 1 byte to `max_size` bytes on each queue to bob through a path
// that loses, delays (with jitter), reorders and duplicates both ways; each arrives once, in
// order and whole (CRC-32 against the expected bytes), and each is reported delivered once.
void soak(uint64_t seed, double loss, uint64_t count, uint64_t max_size) {
    peers n(false, false, seed);
    n.v.net.set_loss(loss);
    n.v.net.set_delay(20, 80);
    n.v.net.set_jitter_in_order(true);  // the path's delay varies; only `reorder` reorders
    n.v.net.set_reorder(2, 30);
    n.v.net.set_duplicate(1);
    n.v.net.record(false);
    uint64_t next[2] = {0, 0}, bad = 0;
    n.b.data_fn = [&](tunnel_cb *, const uint8_t *d, uint64_t len) {
        const int q = len ? d[0] : -1;
        if (q != 0 && q != 1) {
            ++bad;
            return;
        }
        const std::vector<uint8_t> want = soak_message(seed, q, next[q]++, max_size);
        if (len != want.size() ||
            crc32_update(0, d, int64_t(len)) != crc32_update(0, want.data(), int64_t(len)))
            ++bad;
    };
    uint64_t queued[2] = {0, 0}, acked[2] = {0, 0};
    size_t seen = 0;  // alice's events looked at
    std::map<uint64_t, int> refs;
    const bool done = n.v.run_until(
        [&] {
            for (auto &e : n.a.events_from(seen)) {
                ++seen;
                if (e.note.type != utp_notice_delivered) continue;
                ++acked[(e.note.ref >> 32) & 1];
                ++refs[e.note.ref];
            }
            for (int q = 0; q < 2; ++q)
                while (queued[q] < count && queued[q] - acked[q] < 8) {
                    const std::vector<uint8_t> m = soak_message(seed, q, queued[q], max_size);
                    EXPECT_EQ(n.send(n.ta, m, q == 1, (uint64_t(q) << 32) | queued[q]), int64_t(m.size()));
                    ++queued[q];
                }
            return next[0] == count && next[1] == count && acked[0] + acked[1] == 2 * count;
        },
        3600 * 1000, 5);
    EXPECT_TRUE(done) << "received " << next[0] << " and " << next[1];
    EXPECT_EQ(bad, 0u);
    n.v.run(500, 5);  // duplicates still on their way change nothing
    EXPECT_EQ(next[0], count);
    EXPECT_EQ(next[1], count);
    for (auto &e : n.a.events_from(seen))
        if (e.note.type == utp_notice_delivered) ++refs[e.note.ref];
    EXPECT_EQ(refs.size(), 2 * count);
    for (auto &[ref, times] : refs) EXPECT_EQ(times, 1) << ref;
}

// Both queues kept full on a loopback path that loses nothing (the sockets are real, the clock is
// virtual: no time-out comes early), both instances stepped by one thread as a program would: each
// window leaves as one burst, which the receiving socket holds until the peer's pass reads it. 256
// messages of up to 32 KB on each queue arrive in order and whole, and nothing is sent twice.
TEST(UtpRecovery, ALosslessLoopbackTransferSendsNothingTwice) {
    peers n;
    n.v.net.record(false);
    constexpr uint64_t kCount = 256, kSize = 32 * 1024;  // per queue
    uint64_t next[2] = {0, 0}, bad = 0;
    n.b.data_fn = [&](tunnel_cb *, const uint8_t *d, uint64_t len) {
        const int q = len ? d[0] : -1;
        if (q != 0 && q != 1) {
            ++bad;
            return;
        }
        const std::vector<uint8_t> want = soak_message(7, q, next[q]++, kSize);
        if (len != want.size() || std::memcmp(d, want.data(), len) != 0) ++bad;
    };
    n.a.keep_delivered = false;
    uint64_t queued[2] = {0, 0};
    const bool done = n.v.run_until(
        [&] {
            for (int q = 0; q < 2; ++q) {
                const queue_cb &qc = q ? n.ta->urgent : n.ta->normal;
                // Three windows waiting behind the one in flight.
                while (queued[q] < kCount && locked([&] { return qc.unsent.count; }) < 3 * utp_window) {
                    const std::vector<uint8_t> m = soak_message(7, q, queued[q], kSize);
                    EXPECT_EQ(n.send(n.ta, m, q == 1), int64_t(m.size()));
                    ++queued[q];
                }
            }
            return next[0] == kCount && next[1] == kCount;
        },
        60 * 1000, 1);
    EXPECT_TRUE(done) << "received " << next[0] << " and " << next[1];
    EXPECT_EQ(bad, 0u);
    const auto [sends, again] =
        locked([&] { return std::make_pair(n.ta->total_sends, n.ta->total_retransmissions); });
    EXPECT_GT(sends, 2 * kCount * (kSize / 4) / utp_frag_max);
    EXPECT_EQ(again, 0u) << "of " << sends;
}

TEST(UtpSoak, FivePercentLoss) {
    soak(5, 5, 200, 64 * 1024);
}
TEST(UtpSoak, TwentyPercentLoss) {
    soak(20, 20, 200, 64 * 1024);
}
TEST(SlowUtpSoak, FivePercentLoss) {
    soak(5, 5, 2000, 256 * 1024);
}
TEST(SlowUtpSoak, TwentyPercentLoss) {
    soak(20, 20, 2000, 256 * 1024);
}

// ---- Malformed and stale datagrams -----------------------------------------------------------------

TEST(UtpDelivery, MalformedAndStaleAcksChangeNothing) {
    peers n;
    const uint16_t pa = n.pa;
    n.v.net.set_rule([pa](mtunnel_datagram &d) -> int64_t {
        return d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pa &&
                       type_of(plain_of(d)) == mtunnel_msg_data
                   ? int64_t(mtunnel_filter_drop)
                   : -1;
    });
    // Fragments 2 to 4 in flight on the normal queue, 0x8002 on the urgent one.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(n.send(n.ta, pattern(500, uint32_t(i))), 500);
    ASSERT_EQ(n.send(n.ta, pattern(500, 9), true), 500);
    n.v.run(20, 10);
    const std::string before = status_of(n.ta);
    auto inflight = [&] {
        return locked([&] { return n.ta->normal.inflight.count + n.ta->urgent.inflight.count; });
    };
    ASSERT_EQ(inflight(), 4u);
    auto ack_with = [&](ack_spec s, int64_t cut = 0) {
        std::vector<uint8_t> b = ack_block(s);
        b.resize(size_t(int64_t(b.size()) - cut));
        const uint16_t tail = locked([&] { return n.ta->msg_counter; });
        return ack_frame(b, next_seq(n.ta), tail);
    };
    ack_spec ahead;  // the normal point past the last fragment sent (4)
    ahead.normal_point = 5;
    ack_spec behind;  // behind what was acknowledged already (1): the whole sequence space ahead
    behind.normal_point = 0x3FFF;
    ack_spec urgent_ahead;  // the urgent point two past 0x8002, the normal one fine
    urgent_ahead.urgent_point = 0x8004;
    urgent_ahead.normal_point = 3;
    ack_spec no_queue_bit;  // an urgent point without its queue bit
    no_queue_bit.urgent_point = 0x0002;
    ack_spec overrun;  // a bitmap past the end
    overrun.normal_point = 3;
    overrun.normal_bits = std::vector<uint8_t>(8, 0xFF);
    ack_spec t65;
    t65.normal_point = 4;
    t65.ticks.assign(65, 1);
    // Each is numbered when it is fed (next in order).
    const std::vector<std::function<std::vector<uint8_t>()>> frames = {
        [&] { return ack_with(ahead); },
        [&] { return ack_with(behind); },
        [&] { return ack_with(urgent_ahead); },
        [&] { return ack_with(no_queue_bit); },
        [&] { return ack_with(overrun, 4); },
        [&] { return ack_with(t65); },
        [&] { return ack_with({}, 3); },  // a block of 5 bytes
        // Data whose fragment claims more than the datagram holds, or nothing; riding on the
        // first an ack of everything.
        [&] {
            auto f = data_frame(2, 0xC0, pattern(40, 1), next_seq(n.ta), ack_block(ahead));
            le_put16(f.data() + 10, 41 + 12);
            mtunnel_frame__seal(utp_proto(), f.data(), f.size(), mtunnel_msg_data, le_get16(f.data() + 4),
                                false);
            return f;
        },
        [&] { return data_frame(2, 0xC0, {}, next_seq(n.ta)); },
    };
    test_support::log_capture log;
    for (auto &f : frames) EXPECT_EQ(feed(n.a.inst, n.b_seen(), f()), 0);
    EXPECT_EQ(status_of(n.ta), before);
    EXPECT_EQ(inflight(), 4u);
    EXPECT_TRUE(n.a.notes(utp_notice_delivered).empty());
    EXPECT_TRUE(n.a.received().empty());
    EXPECT_EQ(log.count("send_frag_seq_finish:"), 4u);
    // A well-formed ack still works afterwards.
    ack_spec good;
    good.normal_point = 4;
    good.urgent_point = 0x8002;
    EXPECT_EQ(feed(n.a.inst, n.b_seen(), ack_with(good)), 0);
    EXPECT_EQ(inflight(), 0u);
    EXPECT_EQ(n.a.notes(utp_notice_delivered).size(), 4u);
}

// ---- Queueing limits -----------------------------------------------------------------------------

TEST(UtpDelivery, AMessageIsQueuedWholeOrNotAtAll) {
    peers n;
    const std::vector<uint8_t> small = pattern(100, 1);
    auto send_parts = [&](const void *b0, int32_t l0, const void *b1, int32_t l1, const void *b2,
                          int32_t l2) {
        return locked([&] { return utp_tunnel__send_user_data(n.ta, b0, l0, b1, l1, b2, l2, 0, 0); });
    };
    auto queued = [&] {
        return locked([&] {
            return n.ta->normal.messages.count + n.ta->normal.unsent.count + n.ta->normal.inflight.count;
        });
    };
    test_support::log_capture log;
    // Refused: empty, a negative length, a buffer missing, above 16 MiB (summed in 64 bits).
    EXPECT_EQ(send_parts(nullptr, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(send_parts(small.data(), -1, small.data(), 100, nullptr, 0), -1);
    EXPECT_EQ(send_parts(nullptr, 0, nullptr, 100, nullptr, 0), -1);
    EXPECT_EQ(send_parts(small.data(), INT32_MAX, small.data(), INT32_MAX, small.data(), INT32_MAX), -1);
    const std::vector<uint8_t> big(utp_msg_max, 7);
    EXPECT_EQ(send_parts(big.data(), int32_t(big.size()), small.data(), 1, nullptr, 0), -1);
    EXPECT_EQ(queued(), 0u);
    // Records run out: nothing of the message stays.
    locked([&] { return n.ta->fragment_pool = 10; });
    EXPECT_EQ(send_parts(nullptr, 0, big.data(), 11 * 1244, nullptr, 0), -1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(locked([&] { return n.ta->fragments_live + n.ta->messages_live; }), 0u);
    EXPECT_EQ(send_parts(nullptr, 0, big.data(), 10 * 1244, nullptr, 0), 10 * 1244);
    locked([&] { return n.ta->message_pool = 1; });
    EXPECT_EQ(send_parts(nullptr, 0, small.data(), 100, nullptr, 0), -1);
    ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(utp_notice_delivered).size() == 1; }, 1000));
    EXPECT_EQ(send_parts(nullptr, 0, small.data(), 100, nullptr, 0), 100);
    // 16 MiB exactly is taken.
    locked([&] {
        n.ta->message_pool = utp_message_pool;
        return n.ta->fragment_pool = utp_fragment_pool;
    });
    EXPECT_EQ(send_parts(big.data(), int32_t(big.size()), nullptr, 0, nullptr, 0), int64_t(utp_msg_max));
}

TEST(UtpDelivery, AReassemblyPast16MiBIsDroppedAndDeliveryGoesOn) {
    peers n;
    const mtunnel_addr from = n.a_seen();
    test_support::log_capture log;
    const std::vector<uint8_t> full = pattern(1244, 4);
    uint16_t frag = 2;
    // A first fragment, then middles without end: 13488 fragments pass 16 MiB.
    const uint64_t count = utp_msg_max / 1244 + 2;
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(feed(n.b.inst, from, data_frame(frag, i == 0 ? 0x80 : 0, full, next_seq(n.tb))), 0) << i;
        frag = uint16_t((frag + 1) % utp_seq_modulus);
    }
    EXPECT_EQ(log.count("message over"), 1u);
    EXPECT_TRUE(n.b.received().empty());
    // What was held went back; the next message is handed up.
    EXPECT_LE(locked([&] { return n.tb->normal.delivery.count; }), 1u);
    ASSERT_EQ(feed(n.b.inst, from, data_frame(frag, 0xC0, pattern(10, 1), next_seq(n.tb))), 0);
    ASSERT_EQ(n.b.received().size(), 1u);
    EXPECT_EQ(n.b.received()[0].bytes, pattern(10, 1));
}

TEST(UtpDelivery, ANewFragmentWhoseFirstSendFailsIsSentAgain) {
    peers n;
    int failures = 1;
    const uint16_t pa = n.pa;
    n.v.net.set_rule([&failures, pa](mtunnel_datagram &d) -> int64_t {
        if (d.dir == mtunnel_dir_send && mtunnel_addr_port(d.local) == pa &&
            type_of(plain_of(d)) == mtunnel_msg_data && failures > 0) {
            --failures;
            return mtunnel_filter_fail;
        }
        return -1;
    });
    test_support::log_capture log;
    const std::vector<uint8_t> m = pattern(3000, 3);
    const uint64_t t0 = n.v.clock.now;
    EXPECT_EQ(n.send(n.ta, m), 3000);  // queued: the failure is the tunnel's to mend
    EXPECT_GE(log.count("fail when sendto"), 1u);
    ASSERT_TRUE(n.v.run_until([&] { return n.b.received().size() == 1; }, 3000, 5));
    EXPECT_EQ(n.b.received()[0].bytes, m);
    EXPECT_LE(n.b.received()[0].at - t0, 100u + 10);  // by the next transmit pass, not the time-out
    std::vector<uint16_t> seqs;
    for (auto &r : n.sent_by(n.pa, mtunnel_msg_data))
        if (r.verdict != mtunnel_filter_fail) seqs.push_back(frag_seq_of(r.plain));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{2, 3, 4}));
}

TEST(UtpDelivery, TheEstimatorWindowsComeWithTheFirstDataSent) {
    peers n;
    locked([&] {
        EXPECT_FALSE(n.ta->bw->ready);
        EXPECT_FALSE(n.tb->bw->ready);
        return 0;
    });
    ASSERT_EQ(n.send(n.ta, pattern(10, 1)), 10);
    ASSERT_TRUE(n.v.run_until([&] { return n.a.notes(utp_notice_delivered).size() == 1; }, 1000));
    locked([&] {
        EXPECT_TRUE(n.ta->bw->ready);
        EXPECT_FALSE(n.tb->bw->ready);  // bob only acknowledged
        return 0;
    });
}

// ---- Threads ---------------------------------------------------------------------------------------

// A message of a sender thread: {thread, index, size, CRC-32 of the rest}, then bytes of (thread,
// index).
std::vector<uint8_t> thread_message(uint32_t thread, uint32_t index) {
    std::mt19937 rng(thread * 100000 + index);
    std::vector<uint8_t> m(16 + rng() % 6000);
    for (size_t i = 16; i < m.size(); ++i) m[i] = uint8_t(rng());
    le_put32(m.data(), thread);
    le_put32(m.data() + 4, index);
    le_put32(m.data() + 8, uint32_t(m.size()));
    le_put32(m.data() + 12, crc32_update(0, m.data() + 16, int64_t(m.size() - 16)));
    return m;
}

// Checks what arrives: whole, and in each thread's order.
struct thread_checker {
    std::mutex m;
    uint32_t next[2] = {0, 0};
    uint64_t bad = 0, total = 0;
    void check(const uint8_t *d, uint64_t len) {
        std::lock_guard<std::mutex> g(m);
        ++total;
        if (len < 16) {
            ++bad;
            return;
        }
        const uint32_t th = le_get32(d), idx = le_get32(d + 4);
        if (th > 1 || idx != next[th] || le_get32(d + 8) != len ||
            le_get32(d + 12) != crc32_update(0, d + 16, int64_t(len - 16)) ||
            thread_message(th, idx) != std::vector<uint8_t>(d, d + len)) {
            ++bad;
            return;
        }
        ++next[th];
    }
};

TEST(UtpDeliveryConcurrency, TwoThreadsSendOnOneTunnelWhileThePassReceivesAndAcknowledges) {
    utp_seams seams{};
    seams.local_ip = 0x7F000001;
    thread_checker rx;
    int64_t port = 0;
    utp_param pb{};
    pb.p2pid = len_str_of("bob");
    pb.proxy_local = 1;
    pb.proxy_port = &port;
    pb.port_counts = 1;
    pb.wait_time = 2;
    pb.own_thread = 1;
    pb.seams = &seams;
    pb.tunnel_create_ref = &rx;
    pb.on_tunnel_create = [](void *ref, tunnel_cb *t) {
        utp_tunnel_set_callbacks(
            t,
            [](void *r, const void *d, uint64_t len) {
                static_cast<thread_checker *>(r)->check(static_cast<const uint8_t *>(d), len);
            },
            nullptr, ref, 0);
    };
    std::atomic<uint64_t> delivered{0};
    utp_param pa{};
    pa.p2pid = len_str_of("alice");
    pa.wait_time = 2;
    pa.own_thread = 1;
    pa.seams = &seams;
    pa.tunnel_create_ref = &delivered;
    pa.on_tunnel_create = [](void *ref, tunnel_cb *t) {
        utp_tunnel_set_callbacks(
            t, nullptr,
            [](void *r, const utp_tunnel_notice *n) {
                if (n->type == utp_notice_delivered) ++*static_cast<std::atomic<uint64_t> *>(r);
            },
            ref, 0);
    };
    utp_cb *b = utp_create(&pb);
    ASSERT_NE(b, nullptr);
    utp_cb *a = utp_create(&pa);
    ASSERT_NE(a, nullptr);
    const uint16_t bport = fixed_port(b);
    tunnel_cb *t = open_tunnel(a, "", bport);
    ASSERT_NE(t, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (locked([&] { return t->connect_state; }) != mtunnel_state_connected &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr uint32_t kEach = 300;
    std::atomic<uint64_t> sent{0};
    auto sender = [&](uint32_t th) {
        for (uint32_t i = 0; i < kEach && std::chrono::steady_clock::now() < deadline;) {
            if (sent.load() - delivered.load() >= 32) {  // a bounded backlog
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const std::vector<uint8_t> m = thread_message(th, i);
            const int64_t r = locked([&] {
                return utp_tunnel__send_user_data(t, nullptr, 0, m.data(), int32_t(m.size()), nullptr, 0, i,
                                                  th);
            });
            ASSERT_EQ(r, int64_t(m.size()));
            ++sent;
            ++i;
        }
    };
    std::thread s0(sender, 0), s1(sender, 1);
    s0.join();
    s1.join();
    while (delivered.load() < 2 * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(delivered.load(), 2u * kEach);
    utp_destroy(a);
    utp_destroy(b);
    std::lock_guard<std::mutex> g(rx.m);
    EXPECT_EQ(rx.bad, 0u);
    EXPECT_EQ(rx.next[0], kEach);
    EXPECT_EQ(rx.next[1], kEach);
}

TEST(UtpDeliveryConcurrency, TwoThreadsSendIntoALoopbackTunnelWhoseCallbackChecksEveryByte) {
    utp_seams seams{};
    seams.local_ip = 0x7F000001;
    thread_checker rx;
    utp_param pa{};
    pa.p2pid = len_str_of("self");
    pa.wait_time = 2;
    pa.own_thread = 1;
    pa.seams = &seams;
    pa.tunnel_create_ref = &rx;
    pa.on_tunnel_create = [](void *ref, tunnel_cb *t) {
        // With the lock released: the other thread sends while this one reads its message.
        utp_tunnel_set_callbacks(
            t,
            [](void *r, const void *d, uint64_t len) {
                std::this_thread::yield();
                static_cast<thread_checker *>(r)->check(static_cast<const uint8_t *>(d), len);
            },
            nullptr, ref, 0);
    };
    utp_cb *a = utp_create(&pa);
    ASSERT_NE(a, nullptr);
    tunnel_cb *t = open_tunnel(a, "self", 0, 9);
    ASSERT_NE(t, nullptr);
    constexpr uint32_t kEach = 400;
    auto sender = [&](uint32_t th) {
        for (uint32_t i = 0; i < kEach; ++i) {
            const std::vector<uint8_t> m = thread_message(th, i);
            ASSERT_EQ(locked([&] {
                          return utp_tunnel__send_user_data(t, nullptr, 0, m.data(), int32_t(m.size()),
                                                            nullptr, 0, i, th);
                      }),
                      int64_t(m.size()));
        }
    };
    std::thread s0(sender, 0), s1(sender, 1);
    s0.join();
    s1.join();
    utp_destroy(a);
    std::lock_guard<std::mutex> g(rx.m);
    EXPECT_EQ(rx.total, 2u * kEach);
    EXPECT_EQ(rx.bad, 0u);
}

}  // namespace
