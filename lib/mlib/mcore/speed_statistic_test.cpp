/*
 * Exercises the statistic through its public functions and reads the record's fields directly to
 * check them. The early tests cover argument checks and the layout of the single allocation, and
 * the middle ones follow small windows by hand, step by step. The last two cover long silences,
 * first by comparing the shortcut with closing steps singly and then with extreme tick jumps.
 * Pushing at a later tick is what closes a step, so expectations about a step follow the push
 * after it.
 */
#include "mcore/speed_statistic.h"
#include "mcore/speed_statistic_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

// Owns one statistic and frees it when the test ends, including when an ASSERT returns early. The
// null check keeps a failed create from adding a destroy error to the log. One record belongs in
// one StatPtr, since each destructor frees what it holds.
struct StatPtr {
    speed_statistic *p;
    explicit StatPtr(speed_statistic *s) : p(s) {}
    ~StatPtr() {
        if (p) speed_statistic_destroy(p);
    }
    speed_statistic *operator->() const { return p; }
};

// Every field and every history entry of two statistics of the same shape.
void expect_same(const speed_statistic *a, const speed_statistic *b, const std::string &where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(a->step_counts, b->step_counts);
    EXPECT_EQ(a->step_bytes, b->step_bytes);
    EXPECT_EQ(a->step_max, b->step_max);
    EXPECT_EQ(a->last_ref, b->last_ref);
    EXPECT_EQ(a->start_tick, b->start_tick);
    EXPECT_EQ(a->step_start, b->step_start);
    // An ASSERT because the loop below uses a's level count to index b's levels as well.
    ASSERT_EQ(a->level_counts, b->level_counts);
    if (!a->base) return;
    // Index 0 stands for the base level and n for extra level n - 1, so one loop covers both
    // kinds.
    for (uint64_t n = 0; n <= a->level_counts; ++n) {
        const speed_statistic_level &x = n == 0 ? *a->base : a->levels[n - 1];
        const speed_statistic_level &y = n == 0 ? *b->base : b->levels[n - 1];
        SCOPED_TRACE("level " + std::to_string(n));
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.fill, y.fill);
        EXPECT_EQ(x.since, y.since);
        EXPECT_EQ(x.win_counts, y.win_counts);
        EXPECT_EQ(x.win_bytes, y.win_bytes);
        EXPECT_EQ(x.win_rate, y.win_rate);
        EXPECT_EQ(x.win_max, y.win_max);
        EXPECT_EQ(x.win_ref, y.win_ref);
        // Compares the whole ring, including slots not written yet, which are zero in both. Only x
        // is tested for null columns, so both statistics must have been created with the same
        // flag.
        for (uint64_t i = 0; i < x.his_counts; ++i) {
            if (x.counts) {
                EXPECT_EQ(x.counts[i], y.counts[i]) << "entry " << i;
            }
            if (x.bytes) {
                EXPECT_EQ(x.bytes[i], y.bytes[i]) << "entry " << i;
            }
            if (x.rates) {
                EXPECT_EQ(x.rates[i], y.rates[i]) << "entry " << i;
            }
            if (x.maxs) {
                EXPECT_EQ(x.maxs[i], y.maxs[i]) << "entry " << i;
            }
            if (x.refs) {
                EXPECT_EQ(x.refs[i], y.refs[i]) << "entry " << i;
            }
        }
    }
}

// Turns the shortcut off for the lifetime of the object. The switch is global and not part of a
// statistic, so each push made in that scope is affected. The destructor sets it to true, its
// initial value, rather than restoring what was there before.
struct FastForwardOff {
    FastForwardOff() { speed_statistic__fast_forward(false); }
    ~FastForwardOff() { speed_statistic__fast_forward(true); }
};

}  // namespace

// Each case breaks one rule and must return null with exactly one log line. The expected texts are
// prefixes that stop before the source position, so moving code in the implementation doesn't
// break them.
TEST(SpeedStatistic, CreateRejectsOutOfRangeArguments) {
    const uint64_t one[] = {3}, zero[] = {0}, big[] = {4097}, second_bad[] = {5, 0};
    // Flag 23 is 0x17: counts, bytes, rates and refs. A flag of 1 << 32 is nonzero as a 64-bit
    // number but has no bit in the low half, which is the part that create checks and logs, so it
    // is refused as 0. In second_bad the first entry is valid, which shows that the check goes on
    // past it.
    struct Case {
        uint64_t step_tick, flag, his_counts, level_counts;
        const uint64_t *steps;
        const char *log;
    } cases[] = {
        {0, 23, 10, 1, one,
         "err: speed_statistic_create(step_tick[0], flag[0x00000017], his_counts[10], steps[1])"},
        {4097, 23, 10, 1, one, "err: speed_statistic_create(step_tick[4097], flag[0x00000017]"},
        {1000, 0, 10, 1, one, "err: speed_statistic_create(step_tick[1000], flag[0x00000000]"},
        {1000, uint64_t(1) << 32, 10, 1, one,
         "err: speed_statistic_create(step_tick[1000], flag[0x00000000]"},
        {1000, 23, 10, 1, nullptr, "err: speed_statistic_create(step_tick[1000], flag[0x00000017]"},
        {1000, 23, 0, 1, one, "err: speed_statistic_create(step_tick[1000], flag[0x00000017], his_counts[0]"},
        {1000, 23, 10, 1, zero, "err: speed_statistic_create() failed at steps[0] == [0] range:<1-4096>. "},
        {1000, 23, 10, 1, big, "err: speed_statistic_create() failed at steps[0] == [4097] range:<1-4096>. "},
        {1000, 23, 10, 2, second_bad,
         "err: speed_statistic_create() failed at steps[1] == [0] range:<1-4096>. "},
    };
    for (auto &c : cases) {
        test_support::log_capture cap;
        speed_statistic *st =
            speed_statistic_create(c.step_tick, c.flag, c.his_counts, c.level_counts, c.steps);
        cap.stop();
        EXPECT_EQ(st, nullptr) << c.log;
        if (st) speed_statistic_destroy(st);
        ASSERT_EQ(cap.lines.size(), 1u) << c.log;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(cap.lines[0].rfind(c.log, 0), 0u) << cap.lines[0];
        EXPECT_TRUE(cap.lines[0].ends_with("\r\n")) << cap.lines[0];
    }
    // The edges of the ranges are accepted.
    const uint64_t edges[] = {1, 4096};
    // Both ends of the step range in one statistic with the shortest tick, then the longest tick
    // with a history of one entry. The second call passes a level count of 1, so it reads just the
    // first edge.
    StatPtr a(speed_statistic_create(1, 23, 10, 2, edges));
    StatPtr b(speed_statistic_create(4096, 4, 1, 1, edges));
    EXPECT_NE(a.p, nullptr);
    EXPECT_NE(b.p, nullptr);
}

// Checks which columns exist for several flags, and that the rings lie behind the level records
// without sharing memory.
TEST(SpeedStatistic, LevelsHoldTheColumnsOfTheFlag) {
    const uint64_t steps[] = {3, 60, 5};
    struct Case {
        uint64_t flag;
        // Flag 4 asks for rates alone and still gets bytes. Flag 11 is 1 + 2 + 8, so it has maxima
        // but neither rates nor refs.
        bool counts, bytes, rates, maxs, refs;
    } cases[] = {
        {23, true, true, true, false, true},  {11, true, true, false, true, false},
        {4, false, true, true, false, false}, {2, false, true, false, false, false},
        {31, true, true, true, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        StatPtr st(speed_statistic_create(1000, c.flag, 10, 3, steps));
        ASSERT_NE(st.p, nullptr);
        EXPECT_EQ(st->step_tick, 1000u);
        EXPECT_EQ(st->factor, 8192u);
        EXPECT_EQ(st->level_counts, 3u);
        ASSERT_NE(st->base, nullptr);
        EXPECT_EQ(st->levels, st->base + 1);
        EXPECT_EQ(st->base->steps, 1u);
        EXPECT_EQ(st->base->his_counts, 60u) << "the base ring keeps as many steps as the longest level";
        EXPECT_EQ(st->base->factor, 8192u);
        std::vector<std::pair<const char *, const char *>> rings;  // [begin, end) of every ring
        for (uint64_t n = 0; n <= 3; ++n) {
            const speed_statistic_level &l = n == 0 ? *st->base : st->levels[n - 1];
            if (n) {
                EXPECT_EQ(l.steps, steps[n - 1]);
                EXPECT_EQ(l.his_counts, 10u);
                // Integer division rounds down: 3 steps give 2730, 60 give 136 and 5 give 1638.
                EXPECT_EQ(l.factor, 8192000u / (steps[n - 1] * 1000));
            }
            EXPECT_EQ(l.counts != nullptr, c.counts);
            EXPECT_EQ(l.bytes != nullptr, c.bytes);
            EXPECT_EQ(l.rates != nullptr, c.rates);
            EXPECT_EQ(l.maxs != nullptr, c.maxs);
            EXPECT_EQ(l.refs != nullptr, c.refs);
            for (const void *p : {static_cast<const void *>(l.counts), static_cast<const void *>(l.bytes),
                                  static_cast<const void *>(l.rates), static_cast<const void *>(l.maxs),
                                  static_cast<const void *>(l.refs)}) {
                if (!p) continue;
                auto *b = static_cast<const char *>(p);
                EXPECT_GE(b, reinterpret_cast<const char *>(st->levels + 3))
                    << "rings follow the level records";
                // An entry takes 8 bytes in every column, the signed maxima included.
                rings.emplace_back(b, b + 8 * l.his_counts);
            }
        }
        // After sorting by start address, comparing neighbours is enough to show that no two rings
        // overlap.
        std::sort(rings.begin(), rings.end());
        for (size_t i = 1; i < rings.size(); ++i)
            EXPECT_LE(rings[i - 1].second, rings[i].first) << "rings overlap";
    }
}

// Follows one window from its first step, through its first entry, into a silence.
TEST(SpeedStatistic, WindowOfThreeStepsWritesItsFirstEntryAtTheThirdClose) {
    const uint64_t steps[] = {3};
    StatPtr st(speed_statistic_create(1000, 23, 10, 1, steps));
    ASSERT_NE(st.p, nullptr);
    speed_statistic_level &lv = st->levels[0];
    // Each push closes the step before it, so three pushes close just two steps and the third is
    // still open.
    for (uint64_t tick : {0, 1000, 2000}) {
        ASSERT_EQ(speed_statistic_push(st.p, tick, 100, 7), 0);
        EXPECT_EQ(lv.index, 0u) << "no entry before the third step closes";
    }
    EXPECT_EQ(lv.win_bytes, 200u);
    ASSERT_EQ(speed_statistic_push(st.p, 3000, 100, 7), 0);
    EXPECT_EQ(lv.win_bytes, 300u);
    EXPECT_EQ(lv.win_counts, 3u);
    // 300 * 2730 = 819000, and shifting by 13 gives 99 rather than 100, because the factor was
    // rounded down.
    EXPECT_EQ(lv.win_rate, (300u * 2730u) >> 13);  // 8,192,000 / 3,000 = 2,730: about 100 bytes a second
    EXPECT_EQ(lv.index, 1u);
    EXPECT_EQ(lv.bytes[0], 300u);
    EXPECT_EQ(lv.counts[0], 3u);
    EXPECT_EQ(lv.rates[0], lv.win_rate);
    EXPECT_EQ(st->base->win_rate, 100u) << "the base level's rate field holds the last step's bytes";
    // Slot 2 is the third closed step. Its rate is 100 * 8192 >> 13, which equals the bytes
    // because a step is one second.
    EXPECT_EQ(st->base->rates[2], 100u);
    EXPECT_EQ(st->step_bytes, 100u);
    EXPECT_EQ(st->step_start, 3000u);

    // Seven more steps close at 10,000, six of them empty: two more entries, the window empty.
    ASSERT_EQ(speed_statistic_push(st.p, 10000, 0, 7), 0);
    EXPECT_EQ(lv.index, 3u);
    EXPECT_EQ(lv.bytes[1], 100u);  // steps 3..5: only step 3 had bytes
    EXPECT_EQ(lv.counts[1], 1u);
    EXPECT_EQ(lv.bytes[2], 0u);
    EXPECT_EQ(lv.since, 1u);
    EXPECT_EQ(lv.win_bytes, 0u);
    EXPECT_EQ(st->base->win_bytes, 0u);
    EXPECT_EQ(st->step_start, 10000u);
    EXPECT_EQ(st->step_counts, 1u) << "a push of size 0 still counts";
}

// Tick 0 must not be mistaken for a statistic that hasn't started, so two pushes are made at that
// tick.
TEST(SpeedStatistic, TickZeroIsARealStart) {
    const uint64_t steps[] = {2};
    StatPtr st(speed_statistic_create(1000, 23, 10, 1, steps));
    ASSERT_NE(st.p, nullptr);
    ASSERT_EQ(speed_statistic_push(st.p, 0, 100, 5), 0);
    EXPECT_EQ(st->started, 1u);
    EXPECT_EQ(st->last_ref, 0u) << "the first push sets no last ref";
    // The first ref goes into the windows alone, which is why last_ref is still 0 above.
    EXPECT_EQ(st->levels[0].win_ref, 5u);
    ASSERT_EQ(speed_statistic_push(st.p, 0, 50, 9), 0);
    EXPECT_EQ(st->start_tick, 0u);
    EXPECT_EQ(st->step_counts, 2u);
    EXPECT_EQ(st->step_bytes, 150u);
    EXPECT_EQ(st->step_max, 100);
    EXPECT_EQ(st->last_ref, 9u) << "a second push at tick 0 is not a first push again";
    ASSERT_EQ(speed_statistic_push(st.p, 1000, 10, 11), 0);
    EXPECT_EQ(st->base->win_bytes, 150u);
    // The closed step carries the ref of its own last push, 9, and not the 11 of the push that
    // closed it.
    EXPECT_EQ(st->base->refs[0], 9u);
}

// Flag 11 holds the maxima. The sizes fall off after a large first step, so the window's maximum
// has to drop when that step leaves.
TEST(SpeedStatistic, WindowMaxIsRecomputedWhenTheLargestStepLeaves) {
    const uint64_t steps[] = {3};
    StatPtr st(speed_statistic_create(1000, 11, 10, 1, steps));
    ASSERT_NE(st.p, nullptr);
    // Step maxima 500, 100, 200, 50, 10, 0, 0.
    const uint64_t sizes[] = {500, 100, 200, 50, 10, 0, 0};
    // Entry i is the maximum once step i has closed. After step 3 the window is 100, 200, 50, so
    // 500 has left and 200 remains; after step 5 it is 50, 10, 0.
    const int64_t want_after_close[] = {500, 500, 500, 200, 200, 50, 10};
    for (uint64_t i = 0; i < 7; ++i) {
        ASSERT_EQ(speed_statistic_push(st.p, i * 1000, sizes[i], 0), 0);
        // A second, smaller push in the same step must leave the step's maximum alone while adding
        // to its count.
        ASSERT_EQ(speed_statistic_push(st.p, i * 1000 + 500, sizes[i] / 2, 0), 0);
        if (i) {
            EXPECT_EQ(st->levels[0].win_max, want_after_close[i - 1]) << "after closing step " << i - 1;
        }
    }
    EXPECT_EQ(st->levels[0].maxs[0], 500);  // steps 0..2
    EXPECT_EQ(st->levels[0].maxs[1], 50);   // steps 3..5
    // Three steps of two pushes each.
    EXPECT_EQ(st->levels[0].counts[1], 6u);
}

TEST(SpeedStatistic, WindowRefFollowsTheOldestStep) {
    const uint64_t steps[] = {2};
    StatPtr st(speed_statistic_create(1000, 23, 10, 1, steps));
    ASSERT_NE(st.p, nullptr);
    // Push 0 seeds ref 10, which stays until the window of two steps is full. Push 3 closes step 2
    // and drops step 0, so the oldest step is then step 1 with ref 11, and from there the ref
    // moves by one with each push.
    const uint64_t want[] = {10, 10, 10, 11, 12, 13};
    for (uint64_t i = 0; i < 6; ++i) {
        ASSERT_EQ(speed_statistic_push(st.p, i * 1000, 1, 10 + i), 0);
        EXPECT_EQ(st->levels[0].win_ref, want[i]) << "push " << i;
    }
    EXPECT_EQ(st->levels[0].refs[0], 10u);  // entry of steps 0..1
    // This entry is written when push 4 closes step 3, at the moment the window starts with step
    // 2.
    EXPECT_EQ(st->levels[0].refs[1], 12u);  // entry of steps 2..3
}

// With no levels, a zero flag, a zero history and null steps are all accepted, because create
// checks them only when levels are asked for.
TEST(SpeedStatistic, WithoutLevelsOnlyTheCurrentStepIsKept) {
    StatPtr st(speed_statistic_create(100, 0, 0, 0, nullptr));
    ASSERT_NE(st.p, nullptr);
    EXPECT_EQ(st->base, nullptr);
    EXPECT_EQ(st->levels, nullptr);
    EXPECT_EQ(st->factor, 81920u);
    speed_statistic_push(st.p, 5, 10, 1);
    // Steps run from the first tick, so the first one covers 5 to 104 and this push still belongs
    // to it.
    speed_statistic_push(st.p, 104, 20, 2);
    EXPECT_EQ(st->step_bytes, 30u);
    speed_statistic_push(st.p, 1000000, 7, 3);
    EXPECT_EQ(st->step_bytes, 7u);
    EXPECT_EQ(st->step_counts, 1u);
    // (1000000 - 5) / 100 gives 9999 whole steps, and 5 + 999900 = 999905. The start stays on the
    // grid set by the first push.
    EXPECT_EQ(st->step_start, 999905u);
    EXPECT_EQ(st->last_ref, 3u);
}

// The whole message is compared, so an added line end or source position would fail here. The text
// for a null pointer is the one glibc prints.
TEST(SpeedStatistic, NullIsRejectedWithoutALineEnd) {
    test_support::log_capture cap;
    EXPECT_EQ(speed_statistic_destroy(nullptr), -1);
    EXPECT_EQ(speed_statistic_push(nullptr, 5, 6, 7), -1);
    cap.stop();
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0], "err: speed_statistic_destroy(stat[(nil)]) failed with invalid param.");
    EXPECT_EQ(cap.lines[1],
              "err: speed_statistic_push(stat[(nil)], tick[5], size[6], ref[7]) failed with invalid param.");
}

// Drives two equal statistics with the same pushes, one with the shortcut and one without, and
// compares their complete state after each push.
TEST(SpeedStatistic, FastForwardGivesTheSameResultAsClosingStepByStep) {
    struct Shape {
        uint64_t step_tick, flag, his_counts;
        std::vector<uint64_t> steps;
    } shapes[] = {
        {1000, 23, 10, {3, 5, 10, 15, 30, 60}},
        {1000, 11, 10, {4}},
        {100, 4, 3, {1}},
        {7, 31, 5, {1, 2, 7}},
        {1000, 23, 1, {6, 2}},
    };
    // A fixed seed makes a failing sequence repeatable.
    std::mt19937_64 rng(20240611);
    for (auto &sh : shapes) {
        SCOPED_TRACE("flag " + std::to_string(sh.flag) + " levels " + std::to_string(sh.steps.size()));
        uint64_t longest = *std::max_element(sh.steps.begin(), sh.steps.end());
        StatPtr fast(
            speed_statistic_create(sh.step_tick, sh.flag, sh.his_counts, sh.steps.size(), sh.steps.data()));
        StatPtr slow(
            speed_statistic_create(sh.step_tick, sh.flag, sh.his_counts, sh.steps.size(), sh.steps.data()));
        ASSERT_NE(fast.p, nullptr);
        ASSERT_NE(slow.p, nullptr);
        uint64_t tick = 123;
        for (int i = 0; i < 400; ++i) {
            // Mostly pushes within a few steps of each other, now and then a silence long enough
            // to wrap every ring several times.
            uint64_t gap_steps = rng() % 8 == 0 ? rng() % (3 * longest * (sh.his_counts + 2)) : rng() % 3;
            tick += gap_steps * sh.step_tick + rng() % sh.step_tick;
            uint64_t size = rng() % 4 == 0 ? 0 : rng() % 5000;
            uint64_t ref = rng() % 100000;
            ASSERT_EQ(speed_statistic_push(fast.p, tick, size, ref), 0);
            {
                // The guard lives only for the slow push, so the shortcut is on again before the
                // next fast one.
                FastForwardOff off;
                ASSERT_EQ(speed_statistic_push(slow.p, tick, size, ref), 0);
            }
            expect_same(fast.p, slow.p, "push " + std::to_string(i) + " gap " + std::to_string(gap_steps));
            // A failed ASSERT inside expect_same leaves only that helper. Stopping here keeps the
            // first difference from being buried under those that follow from it.
            if (HasFailure()) return;
        }
    }
}

TEST(SpeedStatistic, HugeJumpsOfTheTickEmptyTheWindowsAtOnce) {
    const uint64_t steps[] = {3, 5, 10, 15, 30, 60};
    StatPtr st(speed_statistic_create(1000, 23, 10, 6, steps));
    ASSERT_NE(st.p, nullptr);
    // Four pushes of 1000 bytes in each step for 100 seconds. 99 steps close, enough to fill even
    // the window of 60, so the zeros expected below replace real data.
    for (uint64_t t = 0; t < 100000; t += 250) speed_statistic_push(st.p, t, 1000, 1);
    // Forward by about 30 years of milliseconds, then back behind the step start: both read as
    // a silence of very many steps (the second wraps around the tick range), and neither may
    // take longer than a few passes over the rings.
    uint64_t ref = 1;
    for (uint64_t tick : {uint64_t(1) << 40, uint64_t(12345)}) {
        // The first jump expects ref 1 in the windows while pushing 2, and the second expects 2
        // while pushing 3.
        uint64_t closing_ref = ref++;  // the empty steps carry the ref of the push before
        ASSERT_EQ(speed_statistic_push(st.p, tick, 0, ref), 0);
        // The subtraction is unsigned, so this also holds after the backward jump, where
        // step_start has wrapped round to just behind the small tick.
        EXPECT_LT(tick - st->step_start, 1000u);
        for (uint64_t n = 0; n < 6; ++n) {
            const speed_statistic_level &l = st->levels[n];
            EXPECT_EQ(l.win_bytes, 0u);
            EXPECT_EQ(l.win_rate, 0u);
            EXPECT_EQ(l.win_ref, closing_ref);
            EXPECT_EQ(l.fill, l.steps);
            // Even the level of 60 steps gets more than ten new entries from such a silence, so
            // its whole history is overwritten with zeros.
            for (uint64_t i = 0; i < l.his_counts; ++i) EXPECT_EQ(l.bytes[i], 0u) << n << " " << i;
        }
        EXPECT_EQ(st->base->win_bytes, 0u);
    }
}
