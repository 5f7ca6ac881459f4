#include "mp2pex/p2pex_bw.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

constexpr uint64_t t0 = 1000000;

// Runs the estimator at `now` with nothing pending.
p2pex_bw_result calc(p2pex_bw &bw, uint64_t now) {
    return p2pex_bw_calc(&bw, now, p2pex_bw_input{});
}

struct thresholds {
    int64_t t1, t2, t3, t4;
    uint64_t rto;
    bool operator==(const thresholds &o) const {
        return t1 == o.t1 && t2 == o.t2 && t3 == o.t3 && t4 == o.t4 && rto == o.rto;
    }
};
thresholds of(const p2pex_bw &bw) {
    return {bw.t1, bw.t2, bw.t3, bw.t4, bw.rto};
}

TEST(P2pexBw, ThresholdsAndTimeOutFollowTheSmallestDelay) {
    p2pex_bw fresh;
    EXPECT_TRUE(of(fresh) == (thresholds{130, 250, 500, 1000, 2000})) << "a new tunnel's";
    EXPECT_EQ(fresh.rate, 500u);
    EXPECT_EQ(p2pex_bw_kbps(fresh.rate), 3906u);
    struct row {
        std::vector<uint64_t> delays;
        thresholds want;
    };
    const std::vector<row> rows = {
        {{30, 45, 80}, {130, 250, 500, 1000, 2000}},
        {{0, 0}, {100, 220, 470, 970, 1970}},  // a delay of 0 is no measurement
        {{}, {100, 220, 470, 970, 1970}},
        {{250, 200}, {300, 420, 670, 1170, 2170}},
    };
    for (const auto &r : rows) {
        p2pex_bw bw;
        calc(bw, t0);
        for (uint64_t d : r.delays) p2pex_bw_acked(&bw, t0 + 100, 1000, d, true);
        calc(bw, t0 + 1000);
        EXPECT_EQ(bw.periods, 1u);
        EXPECT_TRUE(of(bw) == r.want)
            << bw.t1 << " " << bw.t2 << " " << bw.t3 << " " << bw.t4 << " " << bw.rto;
    }
}

TEST(P2pexBw, SmallestDelayOfTheLastTenPeriods) {
    p2pex_bw bw;
    calc(bw, t0);
    // Periods 1 to 4 see the smallest delays 0 (nothing), 40, 0, 35.
    const uint64_t per_period[] = {0, 40, 0, 35};
    for (int k = 0; k < 4; ++k) {
        if (per_period[k]) {
            p2pex_bw_acked(&bw, t0 + k * 1000 + 200, 100, per_period[k] + 7, true);
            p2pex_bw_acked(&bw, t0 + k * 1000 + 500, 100, per_period[k], true);
        }
        calc(bw, t0 + (k + 1) * 1000);
    }
    EXPECT_EQ(bw.min_delay, 35u);
    EXPECT_EQ(bw.t1, 135);
    // Ten periods later both have left the ring.
    std::vector<uint64_t> seen;
    for (int k = 4; k < 14; ++k) {
        calc(bw, t0 + (k + 1) * 1000);
        seen.push_back(bw.min_delay);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{35, 35, 35, 35, 35, 35, 35, 35, 35, 0}));
}

TEST(P2pexBw, OldUnacknowledgedMessageHalvesAtOnceAndPauses) {
    p2pex_bw bw;
    calc(bw, t0);
    calc(bw, t0 + 1000);  // min delay 0: T4 = 970
    ASSERT_EQ(bw.t4, 970);
    bw.valid = 200;  // as published before
    bw.notify_counts = 1;
    const uint64_t now = t0 + 1500;
    p2pex_bw_input in;
    in.pending_normal = true;
    in.oldest_normal = now - 969;
    EXPECT_FALSE(p2pex_bw_calc(&bw, now, in).published);
    EXPECT_EQ(bw.dec_fast_counts, 0u);
    in.oldest_urgent = now - 1000;
    in.pending_urgent = true;
    const p2pex_bw_result r = p2pex_bw_calc(&bw, now, in);
    EXPECT_TRUE(r.published);
    EXPECT_EQ(bw.valid, 100u);
    EXPECT_EQ(bw.dec_fast_counts, 1u);
    EXPECT_DOUBLE_EQ(bw.fast, 0.1);
    EXPECT_DOUBLE_EQ(bw.slow, 0.05);
    EXPECT_EQ(bw.monitor_start, now + 3000);
    EXPECT_EQ(bw.notify_counts, 2u);
    // Paused: nothing is fed, nothing estimated.
    p2pex_bw_enqueued(&bw, now + 100, 5000);
    p2pex_bw_sent(&bw, now + 100, true);
    p2pex_bw_acked(&bw, now + 100, 5000, 10, true);
    for (const auto &c : bw.col)
        for (uint64_t v : c) EXPECT_EQ(v, 0u);
    EXPECT_FALSE(p2pex_bw_calc(&bw, now + 2999, in).published);
    EXPECT_EQ(bw.dec_fast_counts, 1u);
    EXPECT_FALSE(p2pex_bw_measuring(&bw, now + 2999));
    EXPECT_TRUE(p2pex_bw_measuring(&bw, now + 3000));
    EXPECT_TRUE(p2pex_bw_calc(&bw, now + 3000, in).published);
    EXPECT_EQ(bw.valid, 50u);
    // The factors never drop below 0.01.
    for (int i = 0; i < 10; ++i) {
        bw.monitor_start = bw.count_start = now;  // no pause
        p2pex_bw_calc(&bw, now + 4000 + i, in);
    }
    EXPECT_DOUBLE_EQ(bw.fast, 0.01);
    EXPECT_DOUBLE_EQ(bw.slow, 0.01);
}

// A steady feed: every 100 ms `n` complete messages of `bytes` each with the delays the function
// gives; the estimator runs after each. Result: the time and counters of the first publication.
struct first_publication {
    uint64_t at = 0;
    p2pex_bw bw;
};
first_publication steady(const std::function<uint64_t(int)> &delay_of, uint64_t bytes, int n,
                         uint64_t until = t0 + 8000) {
    first_publication out;
    p2pex_bw &bw = out.bw;
    calc(bw, t0);
    for (uint64_t now = t0 + 100; now <= until; now += 100) {
        for (int i = 0; i < n; ++i) p2pex_bw_acked(&bw, now, bytes, delay_of(i), true);
        if (calc(bw, now).published) {
            out.at = now;
            return out;
        }
    }
    return out;
}

TEST(P2pexBw, OnlyDecreasesBeforeThreeSecondsAndNoIncreaseBeforeFive) {
    // Short delays: the first change is an increase, at 5 s.
    first_publication up = steady([](int) { return 20; }, 1000, 10);
    EXPECT_EQ(up.at, t0 + 5000);
    EXPECT_EQ(up.bw.inc_fast_counts, 1u);
    EXPECT_EQ(up.bw.monitor_start, up.at);  // no pause after an increase
    // Average delay far above the smallest: a slow decrease, at 3 s and not before.
    first_publication avg = steady([](int i) { return i == 0 ? 10 : 300; }, 1000, 10);
    EXPECT_EQ(avg.at, t0 + 3000);
    EXPECT_EQ(avg.bw.average_dec_slow_counts, 1u);
    EXPECT_EQ(avg.bw.monitor_start, avg.at + 2000);
    // A single delay past T3: a slow decrease at the first evaluation.
    first_publication one = steady([](int i) { return i == 3 ? 600 : 10; }, 1000, 10);
    EXPECT_EQ(one.at, t0 + 1000);
    EXPECT_EQ(one.bw.single_dec_slow_counts, 1u);
    EXPECT_EQ(one.bw.valid, uint64_t(double(one.bw.deque) * 0.9));
    EXPECT_EQ(one.bw.monitor_start, one.at + 2000);
}

TEST(P2pexBw, IncreaseCandidates) {
    struct row {
        const char *name;
        uint64_t per_second;  // acknowledged bytes
        uint64_t late;        // one late message's delay each second (0: none)
        double fast;          // fast factor at the start
        uint64_t want;        // the first published estimate
    };
    const std::vector<row> rows = {
        {"fast factor 0.2", 100000, 0, 0.2, 120},
        {"slow factor 0.1 (largest delay between T1 and T2)", 100000, 150, 0.2, 110},
        {"factor 0.01 grows by 4 at least", 10000, 0, 0.01, 14},
    };
    for (const auto &r : rows) {
        p2pex_bw bw;
        bw.fast = r.fast;
        calc(bw, t0);
        for (int k = 0; k < 5; ++k) {
            const uint64_t now = t0 + k * 1000 + 500;
            for (int i = 0; i < 10; ++i)
                p2pex_bw_acked(&bw, now, r.per_second / 10, i == 9 && r.late ? r.late : 10, true);
            EXPECT_FALSE(calc(bw, now).published) << r.name;
            EXPECT_EQ(calc(bw, t0 + (k + 1) * 1000).published, k == 4) << r.name << " " << k;
        }
        EXPECT_EQ(bw.deque, r.per_second / 1000) << r.name;
        EXPECT_EQ(bw.valid, r.want) << r.name;
        EXPECT_EQ(bw.notify_counts, 1u) << r.name;
    }
}

TEST(P2pexBw, PacingRateFollowsThePeak) {
    p2pex_bw bw;
    calc(bw, t0);
    p2pex_bw_acked(&bw, t0 + 500, 1000000, 5, true);
    calc(bw, t0 + 1000);
    EXPECT_EQ(bw.deque, 1000u);
    EXPECT_EQ(bw.rate, 1300u);
    EXPECT_EQ(bw.window_bytes, 1300u * 1000);
    EXPECT_EQ(bw.window_start, t0);
    // Upward only for nine more periods; then it follows the peak down as well.
    std::vector<uint64_t> rates;
    for (int k = 2; k <= 30; ++k) {
        calc(bw, t0 + k * 1000);
        rates.push_back(bw.rate);
    }
    for (int k = 0; k < 8; ++k) EXPECT_EQ(rates[size_t(k)], 1300u) << k;
    EXPECT_LT(rates.back(), 1300u);
    EXPECT_EQ(rates.back(), std::max<uint64_t>(15, uint64_t(double(bw.valid) * 1.3)));
}

// One period of a sender with data waiting: `bytes` acknowledged at delay `delay`, and the sender
// held `paced` milliseconds by the pacing and `full` by a full window; then the evaluation.
struct held_sender {
    p2pex_bw bw;
    p2pex_bw_input in;
    uint64_t now = t0;
    held_sender() { p2pex_bw_calc(&bw, now, in); }
    p2pex_bw_result period(uint64_t bytes, uint64_t paced, uint64_t full, uint64_t delay = 10) {
        p2pex_bw_acked(&bw, now + 500, bytes, delay, true);
        in.paced_holds += paced;
        in.window_holds += full;
        now += 1000;
        return p2pex_bw_calc(&bw, now, in);
    }
};

TEST(P2pexBw, PacingDoublesUntilTheWindowFillsThenStaysBelowWhatThePathDelivered) {
    // A window filled by what the pacing's credit let out at once (7500 bytes/ms delivered at the
    // rate of 500) says nothing about the path.
    held_sender burst;
    burst.period(7500000, 50, 300);
    EXPECT_EQ(burst.bw.ceiling, 0u);
    held_sender s;
    // The first period: 1000 bytes/ms delivered, held by the pacing for 600 ms: doubled by the
    // ramp to 1000, then the rule's 1300.
    s.period(1000000, 600, 0);
    EXPECT_EQ(s.bw.rate, 1300u);
    std::vector<uint64_t> rates;
    for (int k = 0; k < 3; ++k) {
        s.period(s.bw.rate * 1000, 600, 0);  // the path carries what is paced
        rates.push_back(s.bw.rate);
    }
    EXPECT_EQ(rates, (std::vector<uint64_t>{2600, 5200, 10400})) << "doubling while the path keeps up";
    // The path filled: it delivered 8000 bytes/ms in that period, a full window held the sender,
    // and 10 of 100 fragments went out again (the pacing counts them, the deque does not).
    for (int i = 0; i < 90; ++i) p2pex_bw_sent(&s.bw, s.now + 400, false);
    for (int i = 0; i < 10; ++i) {
        p2pex_bw_sent(&s.bw, s.now + 400, true);
        p2pex_bw_sent(&s.bw, s.now + 400, false);
    }
    s.period(8000000, 30, 700);
    EXPECT_EQ(s.bw.ceiling, 8444u) << "8000 x 100 / 90 x 0.95";
    EXPECT_EQ(s.bw.rate, 8444u) << "below what the period put through, so that the path's queue drains";
    // Held by the pacing again: up a twentieth per period, no longer doubled.
    s.period(8444000, 600, 0);
    EXPECT_EQ(s.bw.rate, 8866u);
    s.period(8866000, 600, 0);
    EXPECT_EQ(s.bw.rate, 9309u);
    // A hole pinned the window for most of a period: the best deque of the last three periods
    // (8655, of periods 6 and 7) stands in for the little that period delivered.
    s.period(2000000, 0, 700);
    EXPECT_EQ(s.bw.ceiling, 8222u);
    EXPECT_EQ(s.bw.rate, 8222u);
    // A period that held nothing (the sender ran out of data) keeps the ceiling; the rule's
    // 1.3 x peak is more.
    s.period(500000, 0, 0);
    EXPECT_EQ(s.bw.ceiling, 8222u);
    EXPECT_EQ(s.bw.rate, 8222u);
    // Holds counted before are not counted again: an idle period after them changes nothing.
    s.period(0, 0, 0);
    EXPECT_EQ(s.bw.ceiling, 8222u);
    EXPECT_EQ(s.bw.rate, 8222u);
}

TEST(P2pexBw, BurstsThatWaitOnThePacingRaiseItOnlyToEightTimesThePeak) {
    // A live stream of 100 bytes/ms whose key frames wait a moment. Its estimate grows by the
    // rule (120 after 5 s, the peak from then on): the rule's 1.3 x peak.
    held_sender brief;
    for (int k = 0; k < 20; ++k) brief.period(100000, 5, 0);
    EXPECT_EQ(brief.bw.valid, 120u);
    EXPECT_EQ(brief.bw.rate, 156u);
    EXPECT_EQ(brief.bw.ceiling, 0u);
    // Its key frames wait 150 ms of each second: raised, to eight times the peak and no further.
    held_sender s;
    for (int k = 0; k < 200; ++k) s.period(100000, 150, 0);
    EXPECT_EQ(s.bw.valid, 120u);
    EXPECT_EQ(s.bw.rate, 960u);
    // After the path once filled, the ceiling's rise stops there too.
    s.period(100000, 0, 400);
    EXPECT_EQ(s.bw.ceiling, 95u);
    for (int k = 0; k < 200; ++k) s.period(100000, 150, 0);
    EXPECT_EQ(s.bw.ceiling, 960u);
    EXPECT_EQ(s.bw.rate, 960u) << "the ceiling, as long as the bursts wait on the pacing";
    s.period(100000, 0, 0);
    EXPECT_EQ(s.bw.rate, 156u) << "the rule's 1.3 x peak once nothing waits";
}

TEST(P2pexBw, WithDataWaitingTheEstimateIsWhatThePathCarried) {
    struct row {
        const char *name;
        uint64_t paced, full;  // milliseconds held per period
        uint64_t delay;        // of the period's large message
        uint64_t valid;        // published before
        uint64_t want;         // the estimate published after 5 s (0: none)
    };
    // 2000 bytes/ms delivered, smallest delay 10.
    const std::vector<row> rows = {
        {"nothing waited: the rule's raise", 0, 0, 10, 1500, 2400},
        {"nothing waited: never below the estimate", 0, 0, 10, 2600, 0},
        {"bursts waited 150 ms a second: the rule's raise", 150, 0, 10, 1500, 2400},
        {"a full window held the sender", 0, 700, 10, 2600, 2000},
        {"the pacing held the sender", 600, 0, 10, 1500, 2000},
        {"held by both", 400, 200, 10, 2600, 2000},
        {"a full window, average delay between T1 and T2", 0, 700, 300, 2600, 2000},
        {"nothing waited, average delay between T1 and T2", 0, 0, 300, 1500, 0},
    };
    for (const auto &r : rows) {
        held_sender s;
        s.bw.valid = r.valid;
        s.bw.notify_counts = 1;
        bool published = false;
        for (int k = 0; k < 5; ++k) {
            // One message acked at once keeps the smallest delay at 10.
            p2pex_bw_acked(&s.bw, s.now + 100, 1, 10, true);
            published = s.period(2000000, r.paced, r.full, r.delay).published;
        }
        EXPECT_EQ(published, r.want != 0) << r.name;
        EXPECT_EQ(s.bw.valid, r.want ? r.want : r.valid) << r.name;
    }
}
}  // namespace
