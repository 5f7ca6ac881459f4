#include "mcore/mtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_fake_us{0};
void fake_clock(int64_t *sec, int64_t *usec) {
    int64_t us = g_fake_us.load();
    *sec = us / 1000000;
    *usec = us % 1000000;
}

struct FakeClock : ::testing::Test {
    void SetUp() override {
        g_fake_us = int64_t(1700000000) * 1000000;
        mtime_source_set(fake_clock);
    }
    void TearDown() override { mtime_source_set(nullptr); }
};

}  // namespace

TEST_F(FakeClock, TickHoldsSmallBackStepAndPassesLargeOne) {
    uint64_t t0 = mtime_tick_ms();
    EXPECT_EQ(t0, uint64_t(1700000000) * 1000);
    g_fake_us -= 1000000;  // one second back: the tick stands still
    EXPECT_EQ(mtime_tick_ms(), t0);
    g_fake_us += 500000;  // still behind
    EXPECT_EQ(mtime_tick_ms(), t0);
    g_fake_us += 600000;  // caught up
    // 100000 us reads as (100000 * 1048) >> 20 = 99 ms: the cheap division of the tick.
    EXPECT_EQ(mtime_tick_ms(), t0 + 99);
    g_fake_us -= int64_t(3600) * 1000000;  // an hour back: passed through
    EXPECT_EQ(mtime_tick_ms(), t0 + 99 - 3600 * 1000);
}

TEST_F(FakeClock, MicrosecondTickHasItsOwnState) {
    uint64_t us0 = mtime_tick_us();
    g_fake_us -= 1999999;
    EXPECT_EQ(mtime_tick_us(), us0);
    g_fake_us -= 2;  // now 2000001 us behind: passed through
    EXPECT_EQ(mtime_tick_us(), us0 - 2000001);
}

TEST_F(FakeClock, MillisecondApproximationStaysBelow1000) {
    g_fake_us = int64_t(1700000000) * 1000000 + 999999;
    EXPECT_EQ(mtime_tick_ms() % 1000, (999999ull * 1048 >> 20));
    EXPECT_LT((999999ull * 1048 >> 20), 1000u);
}

// The steady clock: a test's steady source when installed, else a test's wall clock (the step
// back an hour shows in it), else the system's monotonic clock lined up with the wall clock.
TEST_F(FakeClock, SteadyClockReadsItsSeams) {
    EXPECT_EQ(mtime_steady_ms(), uint64_t(1700000000) * 1000);
    EXPECT_EQ(mtime_steady_us(), uint64_t(1700000000) * 1000000);
    g_fake_us -= int64_t(3600) * 1000000;
    EXPECT_EQ(mtime_steady_ms(), uint64_t(1700000000 - 3600) * 1000);
    EXPECT_EQ(mtime_steady_us(), uint64_t(1700000000 - 3600) * 1000000);
    static std::atomic<uint64_t> steady;
    steady = 42;
    mtime_steady_source_set([] { return steady.load(); });
    EXPECT_EQ(mtime_steady_ms(), 42u);
    EXPECT_EQ(mtime_steady_us(), 42000u);
    steady = 7;
    EXPECT_EQ(mtime_steady_ms(), 7u);
    mtime_steady_source_set(nullptr);
    mtime_source_set(nullptr);
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t first = mtime_steady_ms();
    EXPECT_NEAR(static_cast<double>(first), wall.tv_sec * 1000.0 + wall.tv_nsec / 1e6, 1000.0);
    // Both units read one clock: a microsecond reading between two millisecond ones lies between
    // them, and neither goes back.
    uint64_t last = first, last_us = 0;
    for (int i = 0; i < 100000; ++i) {
        const uint64_t us = mtime_steady_us();
        const uint64_t t = mtime_steady_ms();
        ASSERT_GE(t, last);
        ASSERT_GE(us, last_us);
        ASSERT_GE(us / 1000, last);
        ASSERT_LE(us / 1000, t);
        last = t;
        last_us = us;
    }
}

TEST(MtimeToStr, FixedTimeUsesUtcAndLastZone) {
    setenv("TZ", "UTC", 1);
    mtime_timezone(reinterpret_cast<void *>(1));
    mtime_to_str(0);  // refreshes the zone part: UTC writes a minus sign and zero offset
    EXPECT_STREQ(mtime_to_str(86400), "1970-01-02 00:00:00.000-00:00");

    setenv("TZ", "CET-1", 1);
    mtime_timezone(reinterpret_cast<void *>(1));
    mtime_to_str(0);
    EXPECT_STREQ(mtime_to_str(86400 + 3661), "1970-01-02 01:01:01.000+01:00");
    setenv("TZ", "EST+5", 1);
    mtime_timezone(reinterpret_cast<void *>(1));
    mtime_to_str(0);
    EXPECT_STREQ(mtime_to_str(951782400), "2000-02-29 00:00:00.000-05:00");
    unsetenv("TZ");
    mtime_timezone(reinterpret_cast<void *>(1));
}

TEST(MtimeToStr, FourRotatingBuffers) {
    const char *p[5];
    for (int i = 0; i < 5; ++i) p[i] = mtime_to_str(1000 + i);
    EXPECT_EQ(p[4], p[0]);
    std::set<const char *> distinct(p, p + 4);
    EXPECT_EQ(distinct.size(), 4u);
    // Same time again: the previous buffer unchanged.
    EXPECT_EQ(mtime_to_str(1004), p[4]);
    EXPECT_EQ(std::string(p[1]).size(), 29u);
}

TEST_F(FakeClock, NowTwiceInOneMillisecondGivesSamePointer) {
    const char *a = mtime_to_str(0);
    g_fake_us += 300;  // same millisecond
    const char *b = mtime_to_str(0);
    EXPECT_EQ(a, b);
    g_fake_us += 1000;
    EXPECT_NE(mtime_to_str(0), a);
}

TEST(MtimeConcurrency, ManyThreadsFormatAndTick) {
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([t, &bad] {
            uint64_t last = 0;
            for (int i = 0; i < 2000; ++i) {
                const char *s = mtime_to_str(uint64_t(86400 * (t + 1) + i));
                if (std::string(s).size() != 29) ++bad;
                uint64_t v = mtime_tick_ms();
                if (v < last) ++bad;
                last = v;
                mtime_to_str(0);
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(bad.load(), 0);
}
