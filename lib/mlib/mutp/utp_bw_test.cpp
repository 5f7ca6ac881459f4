// The bandwidth estimator of utp tunnels: synthetic feeds, and tunnels through the test
// network's bottleneck on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>

#include "mcore/test_support.h"
#include "mutp/utp_test_support.h"

namespace {

using namespace utp_test;

constexpr uint64_t kStep = 1000000;

struct estimator {
    bw_cb *bw;
    explicit estimator(uint64_t start = 5000000) {
        bw = utp_bw__create(nullptr, kStep, 120, 5, 10, start);
        EXPECT_NE(bw, nullptr);
        EXPECT_EQ(utp_bw__ready(bw, start), 0);
    }
    ~estimator() { utp_bw__destroy(bw); }
};

// One datagram of a synthetic feed: sent at `t`, arriving `delay` µs later (on the peer's clock,
// which runs 123456 µs behind), reported 2 ms after its arrival.
struct sample {
    uint64_t seq, size, user, t, delay;
    bool arrives = true;
};
void feed(bw_cb *bw, const std::vector<sample> &v) {
    for (auto &s : v) utp_bw__push_send(bw, s.seq, s.size, s.user, s.t);
    for (auto &s : v)
        if (s.arrives) utp_bw__push_arrive(bw, s.seq, s.t + s.delay + 2000, s.t + s.delay - 123456);
}
// Datagrams alternating between two sizes, whose delays follow a bottleneck of `rate` bytes per
// µs (plus a base of 10 ms): the slope the estimator measures. They are sent far enough apart
// not to queue behind each other (each arrives after the one before).
std::vector<sample> slope_feed(uint64_t first_seq, uint64_t start, float rate, uint64_t count = 10,
                               uint64_t small = 100, uint64_t large = 1100) {
    std::vector<sample> v;
    const uint64_t spacing = 1000 + uint64_t(1.5 * double(large) / rate);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t size = i % 2 ? large : small;
        v.push_back(
            {first_seq + i, size, size - 60, start + i * spacing, 10000 + uint64_t(double(size) / rate)});
    }
    return v;
}

TEST(UtpBw, LevelsRoundAtTheirMidpoints) {
    struct {
        float slope, level;
    } cases[] = {
        {0.05f, 0.065536f},     {0.04f, 0.032768f},    {0.049152f, 0.065536f},     {0.049f, 0.032768f},
        {0.065536f, 0.065536f}, {200.0f, 134.217728f}, {134.217728f, 134.217728f}, {73.7f, 134.217728f},
        {73.6f, 13.1072f},      {0.001f, 0.008192f},   {0.0f, 0.008192f},          {0.012f, 0.008192f},
        {0.013f, 0.016384f},
    };
    for (auto &c : cases) EXPECT_EQ(utp_bw__level_of(c.slope), c.level) << c.slope;
}

TEST(UtpBw, FirstArrivalSetsTheClockOffsetAndUnusableArrivalsAreRefused) {
    estimator e;
    bw_cb *bw = e.bw;
    utp_bw__push_send(bw, 100, 500, 400, 5001000);
    utp_bw__push_send(bw, 101, 600, 500, 5002000);
    test_support::log_capture log;
    EXPECT_EQ(utp_bw__push_arrive(bw, 100, 5300000, 0), 0);  // none: skipped silently
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(utp_bw__record(bw, 100).arrive, 0u);
    ASSERT_EQ(utp_bw__push_arrive(bw, 100, 5300000, 777), 0);
    // Its arrival maps to one second after the moment its ack was handled.
    EXPECT_EQ(utp_bw__record(bw, 100).arrive, 6300000u);
    EXPECT_EQ(bw->current->delay_by_size[500], 6300000u - 5001000u);
    EXPECT_EQ(bw->current->smallest_delay, 6300000u - 5001000u);
    EXPECT_EQ(bw->current->bytes_arrived, 500u);
    // The offset stays: a later arrival 100 µs after on the peer's clock.
    ASSERT_EQ(utp_bw__push_arrive(bw, 101, 5400000, 877), 0);
    EXPECT_EQ(utp_bw__record(bw, 101).arrive, 6300100u);
    EXPECT_EQ(utp_bw__push_arrive(bw, 100, 5400000, 999), -1);
    EXPECT_EQ(log.count("msg->time_arrive = 6300000"), 1u);
    // Overwritten by the datagram 4096 sequences later, or never sent.
    utp_bw__push_send(bw, 102 + 4096, 500, 0, 5003000);
    EXPECT_EQ(utp_bw__push_arrive(bw, 102, 5400000, 999), -1);
    EXPECT_EQ(log.count("msg->seq = 4198"), 1u);
    EXPECT_EQ(utp_bw__push_arrive(bw, 3000, 5400000, 999), -1);
    EXPECT_EQ(log.count("msg->seq = 0"), 1u);
    EXPECT_EQ(bw->current->bytes_arrived, 1100u);
}

TEST(UtpBw, PhysicalRateFromTheSlopeOfTheSmallestDelays) {
    struct {
        float rate;      // the feed's bottleneck, bytes per µs
        float physical;  // what the step finds
        uint64_t small = 100;
    } cases[] = {
        {0.05f, 0.065536f},    {0.04f, 0.032768f},      {0.262144f, 0.262144f}, {1.048576f, 1.048576f},
        {500.0f, 134.217728f}, {0.262144f, 0.0f, 1000},  // the smallest delay at 1000 bytes: no slope
    };
    for (auto &c : cases) {
        estimator e;
        feed(e.bw, slope_feed(1, 5000000, c.rate, 10, c.small, 1400));
        ASSERT_EQ(utp_bw__step(e.bw), 0);
        EXPECT_FLOAT_EQ(e.bw->physical.rate, c.physical) << c.rate;
        if (c.physical == 0) {
            EXPECT_FLOAT_EQ(e.bw->valid.rate, 0.065536f);
        }
    }
}

TEST(UtpBw, TooFewDatagramsGiveNoPhysicalRate) {
    estimator e;
    bw_cb *bw = e.bw;
    feed(bw, slope_feed(1, 5000000, 0.262144f, 10));
    utp_bw__step(bw);
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.262144f);
    // The window needs 5 datagrams sent for each of its earlier steps.
    feed(bw, slope_feed(11, 6000000, 0.262144f, 4));
    utp_bw__step(bw);
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.262144f);  // 14 >= 5 x 1
    utp_bw__step(bw);                               // an empty step: 14 >= 5 x 2
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.262144f);
    utp_bw__step(bw);  // 14 < 5 x 3
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.0f);
    EXPECT_FLOAT_EQ(bw->valid.rate, 0.065536f);
}

TEST(UtpBw, ThePhysicalWindowsDelaysLeaveWithTheirSteps) {
    // A window of three steps. Step k runs from 5 s + k s; each closes explicitly.
    bw_cb *bw = utp_bw__create(nullptr, kStep, 3, 5, 10, 5000000);
    ASSERT_NE(bw, nullptr);
    ASSERT_EQ(utp_bw__ready(bw, 5000000), 0);
    uint64_t seq = 1;
    auto sends_only = [&](uint64_t k) {  // 20 datagrams whose arrival is never reported
        for (int i = 0; i < 20; ++i) utp_bw__push_send(bw, seq++, 1000, 900, 5000000 + k * kStep + 1000 + i);
    };
    struct {
        const char *what;
        float physical;
    } steps[] = {
        {"a slope at 2048 kbps", 0.262144f},
        {"quiet", 0.262144f},
        {"quiet", 0.262144f},
        {"quiet: the slope's step left the window", 0.0f},
        {"quiet", 0.0f},
        {"quiet", 0.0f},
        {"small datagrams only, where the slope's step once was", 0.0f},
        {"a slope at 4096 kbps", 0.524288f},
    };
    for (uint64_t k = 0; k < std::size(steps); ++k) {
        const uint64_t start = 5000000 + k * kStep + 1000;
        if (k == 0) feed(bw, slope_feed(seq, start, 0.262144f, 10, 100, 1400));
        if (k == 6) feed(bw, slope_feed(seq, start, 0.262144f, 10, 100, 100));
        if (k == 7) feed(bw, slope_feed(seq, start, 0.524288f, 10, 100, 1400));
        if (k == 0 || k >= 6) seq += 10;
        sends_only(k);
        ASSERT_EQ(utp_bw__step(bw), 0);
        EXPECT_FLOAT_EQ(bw->physical.rate, steps[k].physical) << k << ": " << steps[k].what;
    }
    utp_bw__destroy(bw);
}

TEST(UtpBw, ValidRateFromArrivalsLossAndGaps) {
    // No loss and no gap: bytes arrived / (bytes sent / physical rate), scaled to user bytes.
    {
        estimator e;
        feed(e.bw, slope_feed(1, 5000000, 0.262144f, 10));
        utp_bw__step(e.bw);
        const bw_counts &a = e.bw->valid.aggregate;
        ASSERT_EQ(a.bytes_sent, a.bytes_arrived);
        EXPECT_FLOAT_EQ(a.loss, 0);
        const float want = float(a.bytes_arrived) / (float(a.bytes_sent) / 0.262144f + float(a.gap_sum)) *
                           float(a.user_sent) / float(a.bytes_sent);
        EXPECT_FLOAT_EQ(e.bw->valid.rate, want);
        // Pacing: the valid rate back in wire bytes, with room, capped by the physical rate.
        EXPECT_FLOAT_EQ(e.bw->pacing, 0.262144f);
    }
    // Loss of 0.3 or more: bytes arrived over the window's length.
    {
        estimator e;
        std::vector<sample> v = slope_feed(1, 5000000, 0.262144f, 20);
        for (size_t i = 10; i < 18; ++i) v[i].arrives = false;  // 8 of 20 lost
        feed(e.bw, v);
        utp_bw__step(e.bw);
        const bw_counts &a = e.bw->valid.aggregate;
        EXPECT_GE(a.loss, 0.3f);
        EXPECT_EQ(a.window_length, kStep);
        EXPECT_FLOAT_EQ(e.bw->valid.rate,
                        float(a.bytes_arrived) / float(kStep) * float(a.user_sent) / float(a.bytes_sent));
    }
}

TEST(UtpBw, ALevelChangeEmptiesTheValidWindow) {
    estimator e;
    bw_cb *bw = e.bw;
    // Three steps at 2048 kbps, closed by the sends of the next (the catch-up of the pushes).
    for (uint64_t s = 0; s < 3; ++s) feed(bw, slope_feed(1 + s * 10, 5000000 + s * kStep + 1000, 0.262144f));
    feed(bw, slope_feed(31, 5000000 + 3 * kStep + 1000, 0.262144f));
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.262144f);
    EXPECT_EQ(bw->valid.pushed, 3u);
    EXPECT_EQ(bw->physical.pushed, 3u);
    // The fourth step saw a steeper slope (4096 kbps): the valid window starts again from it, and
    // the physical window holds it twice.
    feed(bw, slope_feed(41, 5000000 + 3 * kStep + 500000, 0.524288f, 10, 100, 1400));
    utp_bw__push_send(bw, 51, 100, 40, 5000000 + 4 * kStep + 1000);
    EXPECT_FLOAT_EQ(bw->physical.rate, 0.524288f);
    EXPECT_EQ(bw->physical.pushed, 5u);
    EXPECT_EQ(bw->valid.pushed, 1u);
    EXPECT_EQ(bw->valid.aggregate.window_length, kStep);
    EXPECT_EQ(bw->valid.aggregate.sent, 20u);  // the fourth step alone
    EXPECT_EQ(bw->current->sent, 1u);          // and the fifth began
    EXPECT_EQ(bw->step_start, (5000000 + 4 * kStep) & utp_bw_tick_mask);
}

TEST(UtpBw, PacingStaysFiniteWithoutUserBytesAndKeepsToTheFloor) {
    estimator e;
    bw_cb *bw = e.bw;
    utp_bw__step(bw);  // nothing at all in the window
    EXPECT_FLOAT_EQ(bw->pacing, 0.065536f);
    feed(bw, slope_feed(1, 5000000 + kStep + 1000, 0.262144f));
    utp_bw__step(bw);
    const float paced = bw->pacing;
    EXPECT_GT(paced, 0.065536f);
    // Acks only (no user bytes), over the whole valid window.
    for (uint64_t s = 0; s < 5; ++s) {
        std::vector<sample> v = slope_feed(11 + s * 10, 5000000 + (2 + s) * kStep + 1000, 0.262144f);
        for (auto &x : v) x.user = 0;
        feed(bw, v);
        utp_bw__step(bw);
    }
    EXPECT_TRUE(std::isfinite(bw->pacing));
    EXPECT_FLOAT_EQ(bw->pacing, paced);
    // The link layer's floor lifts it; the smallest level stays the least.
    static float floor_rate = 2.0f;
    bw->floor = [](void *) { return floor_rate; };
    utp_bw__step(bw);
    EXPECT_FLOAT_EQ(bw->pacing, 2.0f);  // above the physical rate: the floor decides
    floor_rate = 0.0f;
    bw->floor = nullptr;
    estimator quiet;
    for (int i = 0; i < 3; ++i) utp_bw__step(quiet.bw);
    EXPECT_FLOAT_EQ(quiet.bw->pacing, 0.065536f);
}

// `count` datagrams of 1400 bytes (1300 of them user bytes) spread over the first 0.9 s of step
// `k` (each size alike: no slope), the first `arriving` of them arriving 5 ms (plus `queued` µs)
// after they were sent, reported 2 ms later. Closes the step. The next free sequence.
uint64_t flat_step(bw_cb *bw, uint64_t seq, uint64_t k, uint64_t count, uint64_t arriving,
                   uint64_t queued = 0) {
    std::vector<sample> v;
    for (uint64_t i = 0; i < count; ++i)
        v.push_back({seq + i, 1400, 1300, 5000000 + k * kStep + 1000 + i * 900000 / count, 5000 + queued,
                     i < arriving});
    feed(bw, v);
    utp_bw__step(bw);
    return seq + count;
}

TEST(UtpBw, WithoutASlopeTheValidRateIsWhatThePathDelivered) {
    struct step_feed {
        uint64_t count, arriving, queued = 0;
    };
    // Steps of 2000 datagrams: one, one with a queue on the path, `quiet` small ones, one more.
    auto after_queue = [](uint64_t quiet) {
        std::vector<step_feed> v = {{2000, 2000}, {2000, 2000, 15000}};
        for (uint64_t i = 0; i < quiet; ++i) v.push_back({100, 100});
        v.push_back({2000, 2000});
        return v;
    };
    // The pacing: the valid rate back in wire bytes with the room it has with a slope; or, once
    // the path was full, from the receive rate (1400 bytes every 450 µs in the steps of 2000): a
    // little below it while a queue stands, at it after a step that lost a quarter, 1.1^k times it
    // in the k-th step after (at most the room).
    enum pacing_kind { with_room, drain, hold, probe };
    struct {
        const char *name;
        std::vector<step_feed> steps;
        float delivered;  // wire bytes per µs: the window's best step; 0 for the start rate
        pacing_kind pacing = with_room;
        int after = 0;  // steps since the path was full
    } cases[] = {
        {"a steady 2.8 MB/s", {{2000, 2000}, {2000, 2000}, {2000, 2000}}, 2.8f},
        {"the best step of the window", {{200, 200}, {2000, 2000}, {500, 500}}, 2.8f},
        {"what arrived, not what was sent", {{2000, 1000}, {2000, 1000}}, 1.4f, hold},
        {"a quarter lost", {{2000, 2000}, {2000, 1500}}, 2.8f, hold},
        {"less than a quarter", {{2000, 2000}, {2000, 1501}}, 2.8f},
        {"a small rate above the start", {{100, 100}, {100, 100}}, 0.14f},
        {"below the start: the start rate", {{30, 30}, {30, 30}}, 0},
        {"too few datagrams for the window", {{4, 4}, {4, 4}, {4, 4}}, 0},
        // The delays of a step 10 ms above the least on average: a queue stood.
        {"a queue stood", {{2000, 2000}, {2000, 2000, 10000}}, 2.8f, drain},
        {"a queue of less", {{2000, 2000}, {2000, 2000, 9999}}, 2.8f},
        {"the step after", after_queue(0), 2.8f, probe, 1},
        {"three steps after", after_queue(2), 2.8f, probe, 3},
        {"nine steps after", after_queue(8), 2.8f, probe, 9},
        {"ten steps after: as before", after_queue(9), 2.8f},
    };
    const float received = 1400.0f / 450.0f;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        estimator e;
        bw_cb *bw = e.bw;
        uint64_t seq = 1, k = 0;
        for (auto &st : c.steps) seq = flat_step(bw, seq, k++, st.count, st.arriving, st.queued);
        EXPECT_FLOAT_EQ(bw->physical.rate, 0);
        const bw_counts &a = bw->valid.aggregate;
        const float user = float(a.user_sent) / float(a.bytes_sent);
        const float want = c.delivered > 0 ? c.delivered * user : 0.065536f;
        EXPECT_NEAR(bw->valid.rate, want, want * 1e-5f);
        const float probe = std::min(1.4285714f, std::pow(1.1f, float(c.after)));
        const float pacing = c.pacing == with_room ? want / user * 1.4285714f
                             : c.pacing == drain   ? received * 0.97f
                             : c.pacing == hold    ? received
                                                   : received * probe;
        EXPECT_NEAR(bw->pacing, pacing, pacing * 1e-4f);
        // The notice carries the valid rate (in kbps).
        EXPECT_EQ(utp__kbps(bw->valid.rate), utp__kbps(want));
    }
}

// A bottleneck that lets datagrams of every size through alike (a token bucket holding tokens)
// still shows the hosts' own cost per byte: the large ones take a microsecond more. That reads as
// the top level, which bounds nothing, and the rates go as they do without a slope: the same feed
// with its delays flat and tilted so gives the same valid rate, pacing and ramps.
TEST(UtpBw, ATopLevelSlopeRatesAsNoSlope) {
    struct step_feed {
        uint64_t count, arriving, queued = 0;
    };
    struct {
        const char *name;
        std::vector<step_feed> steps;
    } cases[] = {
        {"steady", {{2000, 2000}, {2000, 2000}, {2000, 2000}}},
        {"a queue stood", {{2000, 2000}, {2000, 2000, 10000}}},
        {"a quarter lost", {{2000, 2000}, {2000, 1500}}},
        {"the steps after a queue", {{2000, 2000}, {2000, 2000, 15000}, {2000, 2000}, {2000, 2000}}},
        {"calm for ten steps", std::vector<step_feed>(11, step_feed{200, 200})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        estimator flat, tilted;
        // Datagrams of 1400 and 800 bytes in turn, 5 ms (plus the queue) on the way; tilted, the
        // large ones a microsecond longer.
        auto run = [&](bw_cb *bw, uint64_t extra) {
            uint64_t seq = 1, k = 0;
            for (const step_feed &st : c.steps) {
                std::vector<sample> v;
                for (uint64_t i = 0; i < st.count; ++i) {
                    const uint64_t size = i % 2 ? 800 : 1400;
                    v.push_back({seq + i, size, size - 100,
                                 5000000 + k * kStep + 1000 + i * 900000 / st.count,
                                 5000 + st.queued + (size == 1400 ? extra : 0), i < st.arriving});
                }
                feed(bw, v);
                utp_bw__step(bw);
                seq += st.count;
                ++k;
            }
            // A span of 100 ms in which the pacing alone held the sender, 20 datagrams reported.
            const uint64_t t0 = 5000000 + k * kStep + 100000;
            utp_bw__ramp(bw, t0, 1000, 1000);
            std::vector<sample> v;
            for (uint64_t i = 0; i < 20; ++i) {
                const uint64_t size = i % 2 ? 800 : 1400;
                v.push_back(
                    {seq + i, size, size - 100, t0 + 1000 + i * 3000, 5000 + (size == 1400 ? extra : 0)});
            }
            feed(bw, v);
            utp_bw__ramp(bw, t0 + 100000, 1040, 1000);
        };
        run(flat.bw, 0);
        run(tilted.bw, 1);
        EXPECT_FLOAT_EQ(flat.bw->physical.rate, 0);
        EXPECT_FLOAT_EQ(tilted.bw->physical.rate, utp_bw_rate_top);  // what the status shows
        EXPECT_FLOAT_EQ(tilted.bw->valid.rate, flat.bw->valid.rate);
        EXPECT_FLOAT_EQ(tilted.bw->pacing, flat.bw->pacing);
        EXPECT_EQ(tilted.bw->ramps, flat.bw->ramps);
    }
}

// The ramp looks every 100 ms at most: while the pacing alone held the sender, it raises the rate
// up to four times, and never beyond four times what the path delivered (in a step, or in the span
// that ended).
TEST(UtpBw, TheRampRaisesThePacingWhileThePacingAloneHoldsTheSender) {
    // After a step that delivered 0.14 bytes per µs (the peer received 1400 bytes every 9 ms).
    const float received = 1400.0f / 9000.0f, span_rx = 1400.0f / 3000.0f;
    struct {
        const char *name;
        uint64_t span_us, paced, full;
        bool slope = false;       // a physical rate is known
        float before = 0.1f;      // the pacing rate when the span ends (0: what the step left)
        float after = 0;          // 0: unchanged
        bool raised = false;      // by the ramp
        uint64_t reported = 20;   // datagrams of 1400 bytes reported in the span
        uint64_t queued = 0;      // µs above the least delay of the datagrams reported in the span
        uint64_t queued_of = 20;  // how many of them
    } cases[] = {
        {"held by the pacing for 40 % of the span", 100000, 40, 0, false, 0.1f, 0.4f, true},
        {"for a tenth", 100000, 10, 0, false, 0.1f, 0.4f, true},
        {"for less than a tenth", 100000, 9, 0},
        {"the window held it too", 100000, 40, 10},
        {"the window hardly did", 100000, 40, 9, false, 0.1f, 0.4f, true},
        {"a span too short", 99999, 99, 0},
        {"a longer span", 250000, 100, 0, false, 0.1f, 0.4f, true},
        // The step's 0.14, or the span's 20 x 1400 bytes in 100 ms (0.28).
        {"up to four times what was delivered", 100000, 40, 0, false, 0.3f, 4 * 0.28f, true},
        {"nothing beyond it", 100000, 40, 0, false, 4 * 0.28f},
        {"the step's when the span delivered less", 100000, 40, 0, false, 0.2f, 4 * 0.14f, true, 5},
        {"a slope decides alone", 100000, 40, 0, true, 0},
        // A queue stood meanwhile: a little below what the peer received, at once (over the span,
        // 1400 bytes every 3 ms, when that was more than in a quarter before).
        {"a queue stood", 100000, 40, 0, false, 1.0f, span_rx * 0.97f, false, 20, 10000},
        {"a smaller one", 100000, 40, 0, false, 0.1f, 0.4f, true, 20, 9999},
        // The first 13 of them queued 16 ms: 19 x 1400 bytes between the first arrival (16 ms in)
        // and the last (57 ms in).
        {"10.4 ms on average", 100000, 40, 0, false, 1.0f, 19 * 1400.0f / 41000 * 0.97f, false, 20, 16000,
         13},
        {"9.6 ms on average", 100000, 40, 0, false, 0.1f, 0.4f, true, 20, 16000, 12},
        {"a queue, the pacing below it already", 100000, 40, 0, false, 0.1f, 0, false, 20, 15000},
        {"a queue, the pacing not holding", 100000, 0, 0, false, 1.0f, span_rx * 0.97f, false, 20, 15000},
        {"a queue, one report in the span", 100000, 40, 0, false, 1.0f, received * 0.97f, false, 1, 15000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        estimator e;
        bw_cb *bw = e.bw;
        // One step that delivered 0.14 bytes per µs, with or without a slope.
        if (c.slope)
            feed(bw, slope_feed(1, 5000000, 0.262144f, 40));
        else
            flat_step(bw, 1, 0, 100, 100);
        if (c.slope) utp_bw__step(bw);
        ASSERT_EQ(bw->physical.rate > 0, c.slope);
        if (c.before > 0) bw->pacing = c.before;
        const float before = bw->pacing;
        const uint64_t t0 = 5000000 + kStep + 100000;
        utp_bw__ramp(bw, t0, 1000, 1000);  // the first look starts a span
        // What the peer reported meanwhile, queued or not (reported by 81 ms).
        std::vector<sample> v;
        for (uint64_t i = 0; i < c.reported; ++i)
            v.push_back({500 + i, 1400, 1300, t0 + 1000 + i * 3000, 5000 + (i < c.queued_of ? c.queued : 0)});
        feed(bw, v);
        utp_bw__ramp(bw, t0 + c.span_us, 1000 + c.paced, 1000 + c.full);
        EXPECT_FLOAT_EQ(bw->pacing, c.after > 0 ? c.after : before);
        EXPECT_EQ(bw->ramps, c.raised ? 1u : 0u);
    }
}

// The step's close keeps a rate the ramp reached while the path kept up, and takes it back when
// the path was full.
TEST(UtpBw, AStepKeepsTheRampsRateUnlessThePathWasFull) {
    for (bool lossy : {false, true}) {
        SCOPED_TRACE(lossy);
        estimator e;
        bw_cb *bw = e.bw;
        uint64_t seq = flat_step(bw, 1, 0, 100, 100);  // 0.14 bytes per µs: pacing 0.2
        const uint64_t t0 = 5000000 + kStep;
        utp_bw__ramp(bw, t0 + 1000, 0, 0);
        // 100 datagrams in the next half second (the last quarter of them lost, or none).
        std::vector<sample> v;
        for (uint64_t i = 0; i < 100; ++i)
            v.push_back({seq + i, 1400, 1300, t0 + 2000 + i * 5000, 5000, !lossy || i < 75});
        feed(bw, v);
        utp_bw__ramp(bw, t0 + 251000, 250, 0);
        ASSERT_EQ(bw->ramps, 1u);
        ASSERT_FLOAT_EQ(bw->pacing, 0.8f);
        utp_bw__step(bw);
        // The path lost a quarter: what the peer received (1400 bytes every 5 ms).
        EXPECT_FLOAT_EQ(bw->pacing, lossy ? 0.28f : 0.8f);
    }
}

TEST(UtpBw, ARaiseLetsOutNoBurstForTheTimeBeforeIt) {
    estimator e;
    bw_cb *bw = e.bw;
    flat_step(bw, 1, 0, 100, 100);
    bw->pacing = 0.1f;
    const uint64_t t0 = 5000000 + kStep;  // the second step's start
    ASSERT_EQ(bw->step_start, t0);
    // 50 datagrams of 1400 bytes in the first 700 ms: the budget is 70000 bytes.
    for (uint64_t i = 0; i < 50; ++i) utp_bw__push_send(bw, 200 + i, 1400, 1300, t0 + i * 14000);
    EXPECT_FALSE(utp_bw__over_budget(bw, t0 + 700000));
    EXPECT_TRUE(utp_bw__over_budget(bw, t0 + 690000));
    utp_bw__ramp(bw, t0 + 400000, 0, 0);
    utp_bw__ramp(bw, t0 + 700000, 300, 0);
    ASSERT_FLOAT_EQ(bw->pacing, 0.4f);
    // At four times the rate over the whole step the budget would let 210000 bytes out at once; it
    // counts from the raise: one datagram, then the time it takes at the new rate (3.5 ms).
    EXPECT_FALSE(utp_bw__over_budget(bw, t0 + 700001));
    EXPECT_EQ(utp_bw__pace_wait_us(bw, t0 + 700001), 0u);
    utp_bw__push_send(bw, 250, 1400, 1300, t0 + 700001);
    EXPECT_TRUE(utp_bw__over_budget(bw, t0 + 700002));
    EXPECT_TRUE(utp_bw__over_budget(bw, t0 + 703499));
    EXPECT_FALSE(utp_bw__over_budget(bw, t0 + 703500));
    // The wait the pacing asks for ends where the budget lets the sender out.
    EXPECT_EQ(utp_bw__pace_wait_us(bw, t0 + 700002), 3498u);
    EXPECT_EQ(utp_bw__pace_wait_us(bw, t0 + 703499), 1u);
    EXPECT_EQ(utp_bw__pace_wait_us(bw, t0 + 703500), 0u);
    // The next step counts from its start again.
    utp_bw__push_send(bw, 251, 1400, 1300, t0 + kStep + 1);
    EXPECT_EQ(bw->pace_start, bw->step_start);
    EXPECT_EQ(bw->pace_bytes, 0u);
}

// Random steps of every kind (no arrival, a few sizes, about as many sizes as a step lists, most
// sizes, sizes beyond the by-size range, arrivals on the send's tick) through a physical window:
// after each step its merged delays by size, its smallest delay, the second point of its slope
// and its rate equal a plain merge of the window's steps, each kept as a full array.
TEST(UtpBw, TheMergedWindowEqualsAFullMergeOfItsSteps) {
    struct full_step {
        std::vector<uint64_t> by_size = std::vector<uint64_t>(utp_bw_sizes, 0);
        uint64_t smallest = 0, size_at_smallest = 0, sent = 0;
        uint64_t named = 0;    // sizes that got a first delay
        bool cleared = false;  // a delay of 0 cleared a size's entry
    };
    for (const uint64_t window : {3u, 120u}) {
        SCOPED_TRACE(window);
        test_support::log_capture log;
        std::mt19937 rng{uint32_t(window)};
        const uint64_t t0 = 5000000;
        const std::unique_ptr<bw_cb, int64_t (*)(bw_cb *)> held_bw(
            utp_bw__create(nullptr, kStep, window, 5, 10, t0), utp_bw__destroy);
        bw_cb *bw = held_bw.get();
        ASSERT_NE(bw, nullptr);
        ASSERT_EQ(utp_bw__ready(bw, t0), 0);
        std::vector<full_step> ring(window);
        uint64_t seq = 0, kept_by_size = 0, kept_listed = 0, merged_listed = 0, merged_by_range = 0;
        // Sizes from 60 to 1599 (those of 1500 on have no entry by size), shuffled; the steps with
        // few sizes take theirs from the first 200 (so the window's union of them fits its list).
        // The steps of about as many sizes as a step lists take consecutive slices of the sizes
        // that have an entry by size, so that neighbours share none.
        std::vector<uint64_t> all_sizes(1540), by_size_sizes(utp_bw_sizes - 60);
        std::iota(all_sizes.begin(), all_sizes.end(), 60);
        std::iota(by_size_sizes.begin(), by_size_sizes.end(), 60);
        std::shuffle(all_sizes.begin(), all_sizes.end(), rng);
        std::shuffle(by_size_sizes.begin(), by_size_sizes.end(), rng);
        const std::vector<uint64_t> pool(all_sizes.begin(), all_sizes.begin() + 200);
        uint64_t slice = 0;
        // The short window first sees three steps of 128, 125 to 128 and 0 to 3 sizes in turn: its
        // union runs from 253 to 259 sizes, about as many as the aggregate lists. The long window
        // sees the steps that go by size (arrivals on the send's tick, many sizes) only for a
        // while: its merge goes by the range then, and by its list again once they left.
        const uint64_t rounds = window == 3 ? 200 : 400;
        for (uint64_t k = 0; k < rounds; ++k) {
            const uint64_t start = t0 + k * kStep;
            full_step cur;
            const bool scripted = window == 3 && k < 48;
            const bool by_size_phase = k >= 100 && k < 160;
            const uint64_t kind = scripted        ? 6
                                  : window == 3   ? rng() % 8
                                  : by_size_phase ? 5 + rng() % 3
                                                  : rng() % 5;
            uint64_t distinct = 0;
            std::vector<uint64_t> sizes = pool;
            switch (kind) {
                case 0:
                    break;  // nothing arrives
                case 1:
                case 2:
                    distinct = 1 + rng() % 8;
                    break;
                case 3:
                case 4:  // with 4, the delays lie on a line: the slope's points tie
                    distinct = 2 + rng() % 40;
                    break;
                case 5:  // arrivals on the send's tick among them
                    distinct = 1 + rng() % 8;
                    break;
                case 6: {  // about as many as a step lists
                    const uint64_t r = k / 3;
                    distinct = !scripted    ? utp_bw_sizes_listed - 2 + rng() % 5
                               : k % 3 == 0 ? 128
                               : k % 3 == 1 ? 125 + r % 4
                                            : r / 4 % 4;
                    sizes.clear();
                    for (uint64_t i = 0; i < distinct; ++i)
                        sizes.push_back(by_size_sizes[(slice + i) % by_size_sizes.size()]);
                    slice += distinct;
                    break;
                }
                default:
                    distinct = 200 + rng() % 1300;
                    sizes = all_sizes;
                    break;
            }
            if (kind != 6) std::shuffle(sizes.begin(), sizes.end(), rng);
            const uint64_t count =
                kind == 0 || distinct == 0 ? rng() % 30 : distinct + rng() % (2 * distinct + 1);
            std::vector<std::pair<uint64_t, uint64_t>> sent;  // sequence, delay wanted
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t z = distinct == 0 ? 100 : sizes[i < distinct ? i : rng() % distinct];
                const uint64_t q = seq++ % 16384;
                const uint64_t wanted = kind == 4                     ? 100 + 4 * z
                                        : kind == 5 && rng() % 4 == 0 ? 0
                                                                      : 1000 + rng() % 60000;
                utp_bw__push_send(bw, q, z, z - 50, start + 1000 + i);
                ++cur.sent;
                if (distinct) sent.push_back({q, wanted});
            }
            std::shuffle(sent.begin(), sent.end(), rng);
            for (auto [q, wanted] : sent) {
                const bw_msg &r = utp_bw__record(bw, q);
                // The peer's tick that maps to the wanted arrival (the first arrival sets the offset).
                const uint64_t peer = bw->clock_offset < 0
                                          ? 777
                                          : (r.send + wanted - uint64_t(bw->clock_offset)) & utp_bw_tick_mask;
                if (peer == 0) continue;  // reads as no arrival
                // Recorded even when refused after (a gap longer than the physical rate allows).
                utp_bw__push_arrive(bw, q, start + 900000, peer);
                ASSERT_NE(r.arrive, 0u);
                const uint64_t d = (r.arrive - r.send) & utp_bw_tick_mask, z = r.size;
                if (z < utp_bw_sizes) {
                    uint64_t &e = cur.by_size[z];
                    if (e == 0 && d) ++cur.named;
                    if (e && !d) cur.cleared = true;
                    if (e == 0 || e > d) e = d;
                }
                if (d && (cur.smallest == 0 || d < cur.smallest ||
                          (d == cur.smallest && z > cur.size_at_smallest))) {
                    cur.smallest = d;
                    cur.size_at_smallest = z;
                }
            }
            // The step closes (twice when its level differs from the one before).
            uint64_t before = 0;
            do {
                before = bw->physical.pushed;
                ASSERT_EQ(utp_bw__step(bw), 0);
                ring[before % window] = cur;
                const bw_kept &kept = bw->physical.kept[before % window];
                if (cur.smallest) {
                    EXPECT_EQ(kept.by_size, cur.cleared || cur.named > utp_bw_sizes_listed) << k;
                    ++(kept.by_size ? kept_by_size : kept_listed);
                }
            } while (bw->repeating);
            const bool by_range = bw->physical.aggregate_listed > utp_bw_aggregate_listed;
            ++(by_range ? merged_by_range : merged_listed);

            // The plain merge of the window's steps.
            full_step all;
            const uint64_t held = std::min(bw->physical.pushed, window);
            for (uint64_t i = 0; i < held; ++i) {
                const full_step &s = ring[i];
                all.sent += s.sent;
                for (uint64_t z = 0; z < utp_bw_sizes; ++z)
                    if (s.by_size[z] && (all.by_size[z] == 0 || s.by_size[z] < all.by_size[z]))
                        all.by_size[z] = s.by_size[z];
                if (s.smallest &&
                    (all.smallest == 0 || s.smallest < all.smallest ||
                     (s.smallest == all.smallest && s.size_at_smallest > all.size_at_smallest))) {
                    all.smallest = s.smallest;
                    all.size_at_smallest = s.size_at_smallest;
                }
            }
            const uint64_t *merged = bw->physical.aggregate_delays;
            for (uint64_t z = 0; z < utp_bw_sizes; ++z)
                ASSERT_EQ(merged[z], all.by_size[z]) << "step " << k << ", size " << z;
            const bw_counts &a = bw->physical.aggregate;
            ASSERT_EQ(a.smallest_delay, all.smallest) << k;
            ASSERT_EQ(a.size_at_smallest, all.size_at_smallest) << k;
            ASSERT_EQ(a.sent, all.sent) << k;
            // The slope's second point: the size 500 or more above the smallest delay's that gives
            // the most bytes per µs of extra delay (the smaller size on a tie).
            const uint64_t s1 = all.size_at_smallest, d1 = all.smallest;
            uint64_t second = 0;
            for (uint64_t z = s1 + 500; z < utp_bw_sizes; ++z) {
                if (all.by_size[z] == 0) continue;
                const int64_t rise = int64_t(all.by_size[z]) - int64_t(d1), run = int64_t(z - s1);
                const int64_t best_rise = second ? int64_t(all.by_size[second]) - int64_t(d1) : 0;
                if (second == 0 || run * best_rise > rise * int64_t(second - s1)) second = z;
            }
            ASSERT_EQ(a.second_size, second) << k;
            ASSERT_EQ(a.second_delay, second ? all.by_size[second] : 0) << k;
            const int64_t rise = second ? int64_t(all.by_size[second]) - int64_t(d1) : 0;
            // Five datagrams for each step pushed before (the window's length once it is full).
            const uint64_t before_count = std::min(bw->physical.pushed - 1, window);
            const float rate = second && rise >= 1 && all.sent >= 5 * before_count
                                   ? utp_bw__level_of(float(second - s1) / float(rise))
                                   : 0.0f;
            ASSERT_EQ(bw->physical.rate, rate) << k;
        }
        // Both ways of keeping a step, and of merging the window, were taken.
        EXPECT_GT(kept_listed, 10u);
        EXPECT_GT(kept_by_size, 10u);
        EXPECT_GT(merged_listed, 10u);
        EXPECT_GT(merged_by_range, 10u);
    }
}

TEST(UtpBw, DumpLinesStopAtTheLimit) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / random_id("utp-dump");
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bw.txt").string();
    utp_bw__dump_reset();
    {
        estimator e, f;
        for (bw_cb *bw : {e.bw, f.bw}) {
            bw->dump = 1;
            bw->dump_path = path;
            bw->dump_lines = 5;
        }
        utp_bw__push_send(e.bw, 7, 300, 200, 5001000);
        utp_bw__push_arrive(e.bw, 7, 5002000, 4242);
        utp_bw__push_send(f.bw, 8, 400, 300, 5001500);
        utp_bw__push_send(e.bw, 9, 500, 400, 5003000);
        utp_bw__push_send(f.bw, 10, 600, 500, 5004000);  // the fifth line
        utp_bw__push_send(e.bw, 11, 700, 600, 5005000);  // none: the file is closed
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(),
              "1,   7,   300,    5001000\r2,   7,   4242, 0\r1,   8,   400,    5001500\r1,   9,   500,    "
              "5003000\r1,   10,   600,    5004000\r");
    utp_bw__dump_reset();
    std::filesystem::remove_all(dir);
}

// ---- Through the test network ------------------------------------------------------------------

// A fresh estimator paces at 0.065536 bytes per µs; without a slope (nothing shapes this path)
// the ramp raises that 100 ms after the pacing first held the sender (up to four times what the
// path delivered meanwhile), and the budget counts from the raise on.
TEST(UtpBwPacing, AFreshEstimatorPacesAt512KbpsUntilTheRampRaisesIt) {
    peers n(true, true);
    ASSERT_NE(n.tb, nullptr);
    EXPECT_EQ(locked([&] { return n.ta->unlimited_bandwidth; }), 0u);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(n.send(n.ta, pattern(1244, uint32_t(i))), 1244);
    const uint64_t start = locked([&] { return n.ta->bw->step_start; });
    struct at_time {
        uint64_t elapsed = 0, sent = 0, ramps = 0, pace_start = 0, pace_bytes = 0;
        float pacing = 0;
    } at_80, at_180;
    n.v.run_events_until(n.v.clock.us() + 500000, 1000, [&] {
        locked([&] {
            const bw_cb *bw = n.ta->bw;
            const uint64_t elapsed = (utp__tick_us(n.a.inst) - bw->step_start) & utp_tick_mask;
            for (auto [mark, rec] : {std::make_pair(uint64_t(80000), &at_80), {180000, &at_180}})
                if (!rec->elapsed && elapsed >= mark && bw->step_start == start)
                    *rec = at_time{elapsed,        bw->current->bytes_sent, bw->ramps,
                                   bw->pace_start, bw->pace_bytes,          bw->pacing};
            return 0;
        });
    });
    ASSERT_EQ(at_80.elapsed, 80000u);
    ASSERT_EQ(at_180.elapsed, 180000u);
    // Each datagram counts its length + 50: at most the budget plus the one that crossed it.
    EXPECT_EQ(at_80.ramps, 0u);
    EXPECT_FLOAT_EQ(at_80.pacing, 0.065536f);
    EXPECT_LE(at_80.sent, 5243u + 1450);
    EXPECT_GE(at_80.sent, 5243u - 1450);
    // The first hold came within a few milliseconds of the start: the raise 100 ms after it.
    EXPECT_EQ(at_180.ramps, 1u);
    EXPECT_GT(at_180.pacing, 0.065536f);
    EXPECT_LE(at_180.pacing, 4 * 0.065536f);
    const uint64_t raised_at = (at_180.pace_start - start) & utp_tick_mask;
    EXPECT_GE(raised_at, 100000u);
    EXPECT_LE(raised_at, 110000u);
    EXPECT_LE(double(at_180.pace_bytes), double(raised_at) * 0.065536 + 1450);
    const double budget = double(at_180.pace_bytes) + double(180000 - raised_at) * at_180.pacing;
    EXPECT_LE(double(at_180.sent), budget + 1450);
    EXPECT_GE(double(at_180.sent), budget - 1450);
}

// Alice sends messages of mixed sizes (1 byte to 4 KB) to bob, paced, through a bottleneck of
// `rate` bytes per second with 64 KiB of queue on her side, 10 ms each way, for `seconds` of the
// virtual clock. With `bucket` a token bucket shapes her side instead (4000 bytes of burst, 100 ms
// of queue), as tc's tbf shapes a line.
struct path_run {
    std::string status;  // alice's tunnel at the end
    float physical = 0, valid = 0, pacing = 0;
    uint64_t ramps = 0;
    double goodput = 0;        // user bytes per µs bob received over the last 5 s
    double first_seconds = 0;  // the same over the first 3 s
    std::vector<event> notices;
};
path_run through_bottleneck(double rate, uint64_t seconds, uint64_t seed = 1, bool bucket = false) {
    path_run out;
    peers n(true, true, seed);
    if (!n.tb) return out;
    const uint16_t pa = n.pa;
    const auto alice = [pa](const mtunnel_addr &l) { return mtunnel_addr_port(l) == pa; };
    if (bucket)
        n.v.net.set_token_bucket(alice, rate, 4000, uint64_t(rate / 10));
    else
        n.v.net.set_bottleneck(alice, rate, 64 * 1024);
    n.v.net.set_delay(10, 10);
    n.v.net.record(false);
    uint64_t received = 0, received_at_mark = 0;
    n.b.data_fn = [&](tunnel_cb *, const uint8_t *, uint64_t len) { received += len; };
    n.a.keep_delivered = false;
    std::mt19937 rng{uint32_t(seed)};
    uint64_t queued = 0, received_at_3 = 0;
    const uint64_t t0 = n.v.clock.us(), end = t0 + seconds * 1000000, mark = end - 5000000;
    bool marked = false, at_3 = false;
    // A shaped line of 20 Mbit/s with 20 ms of round trip holds about 50 KB in flight.
    const uint64_t backlog = bucket ? 256 * 1024 : 64 * 1024;
    n.v.run_events_until(end, 1000, [&] {
        const uint64_t acked = n.a.delivered_so_far().second;
        while (queued - acked < backlog) {
            const std::vector<uint8_t> m = pattern(1 + rng() % 4000, rng());
            n.send(n.ta, m, false);
            queued += m.size();
        }
        if (!marked && n.v.clock.us() >= mark) {
            marked = true;
            received_at_mark = received;
        }
        if (!at_3 && n.v.clock.us() >= t0 + 3000000) {
            at_3 = true;
            received_at_3 = received;
        }
    });
    locked([&] {
        out.physical = n.ta->bw->physical.rate;
        out.valid = n.ta->bw->valid.rate;
        out.pacing = n.ta->bw->pacing;
        out.ramps = n.ta->bw->ramps;
        return 0;
    });
    out.goodput = double(received - received_at_mark) / 5e6;
    out.first_seconds = double(received_at_3) / 3e6;
    out.status = status_of(n.ta);
    out.notices = n.a.notes(utp_notice_bandwidth);
    return out;
}

void expect_notices_paced(const std::vector<event> &notices) {
    for (size_t i = 1; i < notices.size(); ++i) {
        EXPECT_GE(notices[i].at - notices[i - 1].at, 999u) << i;
        const double prev = double(notices[i - 1].note.kbps), now = double(notices[i].note.kbps);
        EXPECT_GE(std::fabs(now - prev), 10.0) << i;
        EXPECT_GE(std::fabs(now - prev), 0.1 * prev) << i;
    }
}

TEST(UtpBwPath, PhysicalLevelAndValidRateThroughA2048KbpsBottleneck) {
    const path_run r = through_bottleneck(262144, 15);
    EXPECT_FLOAT_EQ(r.physical, 0.262144f);
    // The status text shows the estimator: the level, and a pacing rate the level caps.
    EXPECT_NE(r.status.find("bw_ph = 2048kbps"), std::string::npos) << r.status;
    EXPECT_NE(r.status.find("bw_valid = " + std::to_string(utp__kbps(r.valid)) + "kbps"), std::string::npos)
        << r.status;
    const size_t at = r.status.find("max_send_speed = ");
    ASSERT_NE(at, std::string::npos);
    const long pacing = std::strtol(r.status.c_str() + at + 17, nullptr, 10);
    EXPECT_GT(pacing, 0);
    EXPECT_LE(pacing, 2048);
    EXPECT_NEAR(r.valid, r.goodput, 0.25 * r.goodput) << r.goodput;
    EXPECT_GE(r.notices.size(), 1u);
    expect_notices_paced(r.notices);
}

TEST(UtpBwPath, PhysicalLevelAndValidRateThroughAn8192KbpsBottleneck) {
    const path_run r = through_bottleneck(1048576, 15);
    EXPECT_FLOAT_EQ(r.physical, 1.048576f);
    EXPECT_NEAR(r.valid, r.goodput, 0.25 * r.goodput) << r.goodput;
    expect_notices_paced(r.notices);
}

// A token bucket lets datagrams of every size through alike: no slope. The pacing follows what
// the path delivered, and the ramp brings it there within the first seconds.
TEST(UtpBwPath, ThroughATokenBucketThePacingFollowsWhatThePathDelivered) {
    for (double rate : {2.5e6, 0.5e6}) {  // 20 and 4 Mbit/s
        SCOPED_TRACE(rate);
        const path_run r = through_bottleneck(rate, 7, 4, true);
        EXPECT_FLOAT_EQ(r.physical, 0);
        EXPECT_GE(r.ramps, 1u);
        const double path = rate / 1e6;  // bytes per µs on the wire
        EXPECT_GE(r.goodput, 0.8 * path) << r.status;
        EXPECT_GE(r.first_seconds, 0.5 * path) << r.status;
        // The estimate is what got through; the pacing leaves room above it.
        EXPECT_NEAR(r.valid, r.goodput, 0.25 * r.goodput) << r.status;
        EXPECT_GT(r.pacing, r.goodput) << r.status;
        // The links heard of it: the last notice is near the path's rate.
        ASSERT_GE(r.notices.size(), 1u);
        EXPECT_GE(double(r.notices.back().note.kbps), 0.75 * path * 7812.5);
    }
}

TEST(UtpBwPath, BetweenTwoLevelsTheNearerOneByItsMidpoint) {
    EXPECT_FLOAT_EQ(through_bottleneck(262144 * 1.4, 15, 2).physical, 0.262144f);
    EXPECT_FLOAT_EQ(through_bottleneck(262144 * 1.6, 15, 3).physical, 0.524288f);
}

}  // namespace
