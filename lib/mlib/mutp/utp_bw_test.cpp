// The bandwidth estimator of utp tunnels: synthetic feeds, and tunnels through the test
// network's bottleneck on the virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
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
    EXPECT_EQ(bw->records[100].arrive, 0u);
    ASSERT_EQ(utp_bw__push_arrive(bw, 100, 5300000, 777), 0);
    // Its arrival maps to one second after the moment its ack was handled.
    EXPECT_EQ(bw->records[100].arrive, 6300000u);
    EXPECT_EQ(bw->current->delay_by_size[500], 6300000u - 5001000u);
    EXPECT_EQ(bw->current->smallest_delay, 6300000u - 5001000u);
    EXPECT_EQ(bw->current->bytes_arrived, 500u);
    // The offset stays: a later arrival 100 µs after on the peer's clock.
    ASSERT_EQ(utp_bw__push_arrive(bw, 101, 5400000, 877), 0);
    EXPECT_EQ(bw->records[101].arrive, 6300100u);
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

TEST(UtpBw, ValidRateFromArrivalsLossAndGaps) {
    // No loss and no gap: bytes arrived / (bytes sent / physical rate), scaled to user bytes.
    {
        estimator e;
        feed(e.bw, slope_feed(1, 5000000, 0.262144f, 10));
        utp_bw__step(e.bw);
        const bw_step &a = e.bw->valid.aggregate;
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
        const bw_step &a = e.bw->valid.aggregate;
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

TEST(UtpBwPacing, AFreshEstimatorAllows32768CountedBytesAt500Ms) {
    peers n(true, true);
    ASSERT_NE(n.tb, nullptr);
    EXPECT_EQ(locked([&] { return n.ta->unlimited_bandwidth; }), 0u);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(n.send(n.ta, pattern(1244, uint32_t(i))), 1244);
    const uint64_t start = locked([&] { return n.ta->bw->step_start; });
    uint64_t at_500 = 0, sent_500 = 0;
    n.v.run_events_until(n.v.clock.us() + 900000, 1000, [&] {
        locked([&] {
            const uint64_t elapsed = (utp__tick_us(n.a.inst) - n.ta->bw->step_start) & utp_tick_mask;
            if (!at_500 && elapsed >= 500000 && n.ta->bw->step_start == start) {
                at_500 = elapsed;
                sent_500 = n.ta->bw->current->bytes_sent;
            }
            return 0;
        });
    });
    ASSERT_EQ(at_500, 500000u);
    // Each datagram counts its length + 50: at most the budget plus the one that crossed it.
    EXPECT_LE(sent_500, 32768u + 1450);
    EXPECT_GE(sent_500, 32768u - 1450);
}

// Alice sends messages of mixed sizes (1 byte to 4 KB) to bob, paced, through a bottleneck of
// `rate` bytes per second with 64 KiB of queue on her side, 10 ms each way, for `seconds` of the
// virtual clock.
struct path_run {
    std::string status;  // alice's tunnel at the end
    float physical = 0, valid = 0;
    double goodput = 0;  // user bytes per µs bob received over the last 5 s
    std::vector<event> notices;
};
path_run through_bottleneck(double rate, uint64_t seconds, uint64_t seed = 1) {
    path_run out;
    peers n(true, true, seed);
    if (!n.tb) return out;
    const uint16_t pa = n.pa;
    n.v.net.set_bottleneck([pa](const mtunnel_addr &l) { return mtunnel_addr_port(l) == pa; }, rate,
                           64 * 1024);
    n.v.net.set_delay(10, 10);
    n.v.net.record(false);
    uint64_t received = 0, received_at_mark = 0;
    n.b.data_fn = [&](tunnel_cb *, const uint8_t *, uint64_t len) { received += len; };
    n.a.keep_delivered = false;
    std::mt19937 rng{uint32_t(seed)};
    uint64_t queued = 0;
    const uint64_t t0 = n.v.clock.us(), end = t0 + seconds * 1000000, mark = end - 5000000;
    bool marked = false;
    n.v.run_events_until(end, 1000, [&] {
        const uint64_t acked = n.a.delivered_so_far().second;
        while (queued - acked < 64 * 1024) {
            const std::vector<uint8_t> m = pattern(1 + rng() % 4000, rng());
            n.send(n.ta, m, false);
            queued += m.size();
        }
        if (!marked && n.v.clock.us() >= mark) {
            marked = true;
            received_at_mark = received;
        }
    });
    locked([&] {
        out.physical = n.ta->bw->physical.rate;
        out.valid = n.ta->bw->valid.rate;
        return 0;
    });
    out.goodput = double(received - received_at_mark) / 5e6;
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

TEST(UtpBwPath, BetweenTwoLevelsTheNearerOneByItsMidpoint) {
    EXPECT_FLOAT_EQ(through_bottleneck(262144 * 1.4, 15, 2).physical, 0.262144f);
    EXPECT_FLOAT_EQ(through_bottleneck(262144 * 1.6, 15, 3).physical, 0.524288f);
}

}  // namespace
