/*
 * Drives a timer list with hand-picked ticks, so no test has to wait for real time. The fixture
 * creates the list and sets its "now" to kT; its start() wraps a name and an optional action in a
 * Tag and hands the Tag's address to the timer as callback data. sch() then runs one schedule call
 * and returns the names on_timer recorded, in firing order. Tests on a bare list count hits or use
 * a fake clock instead, and the last one checks refusals together with the lines they log.
 */
#include "mcore/timer_ex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

constexpr uint64_t kT = 1000000;  // the list's "now" most tests start from

// A list whose timers append their name to `fired`; callbacks can be given extra actions.
struct TimerList : ::testing::Test {
    timer_ex_cb *list = nullptr;
    std::vector<std::string> fired;

    struct Tag {
        TimerList *fx;
        std::string name;
        std::function<void()> action;
    };
    // The timers keep raw Tag pointers, so each Tag sits in its own allocation: a callback that
    // calls start() may grow this vector while its own Tag is in use, and the Tag must not move.
    // The vector outlives the list, which TearDown destroys first.
    std::vector<std::unique_ptr<Tag>> tags;

    static void on_timer(void *data) {
        auto *t = static_cast<Tag *>(data);
        t->fx->fired.push_back(t->name);
        if (t->action) t->action();
    }
    timer_ex *start(uint64_t interval, uint64_t mode, const std::string &name,
                    std::function<void()> action = {}) {
        tags.push_back(std::make_unique<Tag>(Tag{this, name, std::move(action)}));
        return timer_ex_start(list, interval, mode, on_timer, tags.back().get());
    }
    // Clearing first makes the result cover this call alone; `max` comes second and defaults to 0,
    // no limit.
    std::vector<std::string> sch(uint64_t now, uint64_t max = 0) {
        fired.clear();
        EXPECT_EQ(timer_ex_sch(list, max, now), 0);
        return fired;
    }
    size_t length() const {
        size_t n = 0;
        for (timer_ex *t = list->first; t; t = t->next) ++n;
        return n;
    }
    void SetUp() override {
        list = timer_ex_create();
        ASSERT_NE(list, nullptr);
        // With kT non-zero, timer_ex_start never falls back to the clock, and due times become
        // plain sums such as kT + 100.
        timer_ex_sch(list, 0, kT);  // sets the list's "now"
    }
    // A result of 0 also shows that the timers still listed kept their tags, as destroy refuses
    // the list otherwise. The list is null only if SetUp failed.
    void TearDown() override {
        if (list) {
            EXPECT_EQ(timer_ex_destroy(list), 0);
        }
    }
};

using Names = std::vector<std::string>;

void noop(void *) {}

int64_t g_fake_sec = 0;
void fake_clock(int64_t *sec, int64_t *usec) {
    *sec = g_fake_sec;
    *usec = 0;
}

}  // namespace

TEST_F(TimerList, PeriodicTimerReArmsFromTheScheduleTick) {
    timer_ex *t = start(100, timer_ex_periodic, "p");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->due, kT + 100);
    EXPECT_EQ(sch(kT + 60), Names{});
    EXPECT_EQ(sch(kT + 250), Names{"p"}) << "a missed period fires once, not twice";
    // Counted from the tick of the call: 250 + 100, not from the missed due time, which would give
    // 200.
    EXPECT_EQ(t->due, kT + 350);
    EXPECT_EQ(sch(kT + 349), Names{});
    EXPECT_EQ(sch(kT + 350), Names{"p"});
    EXPECT_EQ(length(), 1u);
}

TEST_F(TimerList, EqualDueTimesFireInStartOrderAndTheLimitHolds) {
    start(50, timer_ex_oneshot, "a");
    start(50, timer_ex_oneshot, "b");
    start(20, timer_ex_oneshot, "early");
    start(80, timer_ex_oneshot, "late");
    // "early" is due at kT + 20 and uses up the limit of 1, so "a" and "b" stay listed though both
    // are due.
    EXPECT_EQ(sch(kT + 50, 1), Names{"early"});
    EXPECT_EQ(sch(kT + 50, 1), Names{"a"});
    EXPECT_EQ(list->first->due, kT + 50) << "the second one-shot is still due";
    EXPECT_EQ(sch(kT + 50), Names{"b"});
    EXPECT_EQ(sch(kT + 100), Names{"late"});
    EXPECT_EQ(list->first, nullptr) << "fired one-shots leave the list";
}

// Equal due times go by arming order. A periodic timer is re-armed inside the schedule call,
// before the test can start the next one-shot, so it stands in front.
TEST_F(TimerList, ReArmedPeriodicGoesBehindTimersDueAtTheSameTick) {
    start(100, timer_ex_periodic, "p");
    EXPECT_EQ(sch(kT + 100), Names{"p"});  // now due at kT + 200
    start(100, timer_ex_oneshot, "o");     // due at kT + 200 too, started later
    EXPECT_EQ(sch(kT + 200), (Names{"p", "o"}));
    start(100, timer_ex_oneshot, "o2");  // due kT + 300, as is the re-armed p
    EXPECT_EQ(sch(kT + 300), (Names{"p", "o2"}));
}

TEST_F(TimerList, DueWindowIsHalfTheTickRange) {
    struct Case {
        uint64_t interval;
        uint64_t late;  // schedule tick minus the list's now
        bool fires;
    } cases[] = {
        {0, 0, true},
        {10, 9, false},  // due ahead of the schedule tick
        {10, 10, true},
        {0, uint64_t(1) << 31, true},         // overdue by exactly 2^31 ms
        {0, (uint64_t(1) << 31) + 1, false},  // one more: reads as not due
        {5, (uint64_t(1) << 31) + 5, true},
    };
    // Each case gets a new list at kT. With interval 10 and 9 ms late, now - due is -1, which
    // wraps to a huge unsigned value and reads as not due; with interval 5 and 2^31 + 5 late it is
    // exactly 2^31, the last value that fires.
    for (auto &c : cases) {
        timer_ex_cb *l = timer_ex_create();
        ASSERT_NE(l, nullptr);
        timer_ex_sch(l, 0, kT);
        int hits = 0;
        timer_ex_start(
            l, c.interval, timer_ex_oneshot, [](void *d) { ++*static_cast<int *>(d); }, &hits);
        EXPECT_EQ(timer_ex_sch(l, 0, kT + c.late), 0);
        EXPECT_EQ(hits, c.fires ? 1 : 0) << "interval " << c.interval << " late " << c.late;
        EXPECT_EQ(timer_ex_destroy(l), 0);
    }
}

TEST_F(TimerList, StartTakesTheTickWhenTheListHasNoNowYet) {
    g_fake_sec = 1700000000;
    // Must be in place before the first start, which reads the clock because a new list's "now" is
    // 0.
    mtime_source_set(fake_clock);
    timer_ex_cb *l = timer_ex_create();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->now, 0u);
    timer_ex *t = timer_ex_start(l, 250, timer_ex_oneshot, noop, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(l->now, uint64_t(1700000000) * 1000);
    EXPECT_EQ(t->due, uint64_t(1700000000) * 1000 + 250);
    g_fake_sec += 5;  // later starts count from the list's now, not from the clock
    timer_ex *u = timer_ex_start(l, 10, timer_ex_oneshot, noop, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->due, uint64_t(1700000000) * 1000 + 10);
    // Due after 10 ms against 250, so it was inserted in front of the earlier timer.
    EXPECT_EQ(l->first, u);
    // The source is shared by the whole process; the fake clock must not stay behind for other
    // tests.
    mtime_source_set(nullptr);
    EXPECT_EQ(timer_ex_destroy(l), 0);
}

TEST_F(TimerList, CallbackStopsItsOwnPeriodicTimer) {
    timer_ex *self = nullptr;
    // Starts at 1, which timer_ex_stop never returns, so a 0 later proves the callback ran.
    int64_t stop_result = 1;
    // `self` is captured by reference because start() returns the handle only after the lambda has
    // been built.
    self = start(100, timer_ex_periodic, "self", [&] {
        stop_result = timer_ex_stop(list, self);
        EXPECT_EQ(std::memcmp(self->tag, "tmex    ", 8), 0)
            << "the handle stays valid until the callback returns";
    });
    start(100, timer_ex_periodic, "other");
    EXPECT_EQ(sch(kT + 100), (Names{"self", "other"}));
    EXPECT_EQ(stop_result, 0);
    EXPECT_EQ(length(), 1u);
    EXPECT_EQ(std::string(static_cast<Tag *>(list->first->data)->name), "other");
    EXPECT_EQ(sch(kT + 200), Names{"other"});
    // The stopped handle is gone: stopping it again is refused without touching it.
    EXPECT_EQ(timer_ex_stop(list, self), -1);
}

TEST_F(TimerList, CallbackStopsItsOwnOneShotAndAnotherTimer) {
    timer_ex *self = nullptr, *victim = nullptr;
    self = start(10, timer_ex_oneshot, "self", [&] {
        EXPECT_EQ(timer_ex_stop(list, self), 0);
        EXPECT_EQ(timer_ex_stop(list, self), -1) << "stopped once already";
        // The victim is still listed, since "self" was started first at the same due time. It is
        // unlinked and freed at once, and the schedule loop, which reads the list head afresh
        // after each callback, goes on with "third".
        EXPECT_EQ(timer_ex_stop(list, victim), 0);
    });
    victim = start(10, timer_ex_oneshot, "victim");
    start(10, timer_ex_oneshot, "third");
    EXPECT_EQ(sch(kT + 10), (Names{"self", "third"}));
    EXPECT_EQ(length(), 0u);
}

TEST_F(TimerList, StopOfATimerNotInTheListFreesNothing) {
    timer_ex *fired = start(10, timer_ex_oneshot, "once");
    EXPECT_EQ(sch(kT + 10), Names{"once"});
    // The handle of a fired one-shot is dangling: it is refused without being read (an
    // AddressSanitizer build reports any read or second free).
    EXPECT_EQ(timer_ex_stop(list, fired), -1);

    timer_ex_cb *other = timer_ex_create();
    ASSERT_NE(other, nullptr);
    timer_ex_sch(other, 0, kT);
    int hits = 0;
    timer_ex *foreign = timer_ex_start(
        other, 10, timer_ex_oneshot, [](void *d) { ++*static_cast<int *>(d); }, &hits);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(timer_ex_stop(list, foreign), -1);
    // Outside a schedule call the list's `firing` is null too; a null handle must not be taken for
    // the running timer.
    EXPECT_EQ(timer_ex_stop(list, nullptr), -1);
    EXPECT_EQ(timer_ex_sch(other, 0, kT + 10), 0);
    EXPECT_EQ(hits, 1) << "a timer of another list is left alone";
    EXPECT_EQ(timer_ex_destroy(other), 0);
}

TEST_F(TimerList, StopRemovesFromAnyPosition) {
    timer_ex *a = start(10, timer_ex_periodic, "a");
    timer_ex *b = start(20, timer_ex_periodic, "b");
    timer_ex *c = start(30, timer_ex_periodic, "c");
    // Middle, then tail, then the only one left, so both kinds of link are rewritten: a timer's
    // `next` and the list's `first`.
    EXPECT_EQ(timer_ex_stop(list, b), 0);
    EXPECT_EQ(timer_ex_stop(list, c), 0);
    EXPECT_EQ(length(), 1u);
    EXPECT_EQ(list->first, a);
    EXPECT_EQ(sch(kT + 30), Names{"a"});
    EXPECT_EQ(timer_ex_stop(list, a), 0);
    EXPECT_EQ(list->first, nullptr);
}

TEST_F(TimerList, ZeroIntervalTimersFireOncePerScheduleCall) {
    start(0, timer_ex_periodic, "spin");
    start(0, timer_ex_oneshot, "starter", [&] { start(0, timer_ex_oneshot, "child"); });
    // "spin" is re-armed at kT behind "starter", and "child" lands behind "spin". The loop then
    // meets "spin", armed in this round, and returns, leaving "child" for the next call.
    EXPECT_EQ(sch(kT), (Names{"spin", "starter"}));
    EXPECT_EQ(sch(kT), (Names{"spin", "child"}));
    EXPECT_EQ(sch(kT + 1), Names{"spin"});
}

TEST_F(TimerList, CallbackCanStartTimersThatCountFromTheScheduleTick) {
    timer_ex *child = nullptr;
    start(100, timer_ex_oneshot, "parent", [&] { child = start(50, timer_ex_oneshot, "child"); });
    EXPECT_EQ(sch(kT + 130), Names{"parent"});
    ASSERT_NE(child, nullptr);
    // 130 + 50: the list's "now" is set before callbacks run, so the parent's own due time of kT +
    // 100 plays no part.
    EXPECT_EQ(child->due, kT + 180);
    EXPECT_EQ(sch(kT + 180), Names{"child"});
}

TEST(TimerEx, InvalidCallsAreRefusedAndLogged) {
    test_support::log_capture cap;
    timer_ex_cb *l = timer_ex_create();
    ASSERT_NE(l, nullptr);
    timer_ex_sch(l, 0, kT);
    EXPECT_EQ(timer_ex_start(l, 10, timer_ex_oneshot, nullptr, nullptr), nullptr);
    // 0 and 3 are the values just outside the two valid modes, 1 and 2.
    EXPECT_EQ(timer_ex_start(l, 10, 0, noop, nullptr), nullptr);
    EXPECT_EQ(timer_ex_start(l, 10, 3, noop, nullptr), nullptr);
    EXPECT_EQ(timer_ex_start(nullptr, 10, 1, noop, nullptr), nullptr);
    EXPECT_EQ(timer_ex_sch(nullptr, 0, kT), -1);
    EXPECT_EQ(timer_ex_destroy(nullptr), -1);
    // Zeroed, so it has no list tag and is refused although the pointer is not null.
    timer_ex_cb fake{};
    EXPECT_EQ(timer_ex_sch(&fake, 0, kT), -1);

    // A timer that lost its tag: scheduling and destroying refuse the list and keep it.
    timer_ex *t = timer_ex_start(l, 0, timer_ex_oneshot, noop, nullptr);
    ASSERT_NE(t, nullptr);
    std::memcpy(t->tag, "xxxx    ", 8);
    EXPECT_EQ(timer_ex_sch(l, 0, kT), -1);
    EXPECT_EQ(timer_ex_destroy(l), -1);
    EXPECT_EQ(timer_ex_stop(l, t), -1);
    EXPECT_EQ(l->first, t);
    // Without its tag back, destroy would refuse again and the list would leak.
    std::memcpy(t->tag, "tmex    ", 8);
    cap.stop();
    EXPECT_EQ(timer_ex_destroy(l), 0);

    // True when exactly `n` captured lines start with `prefix`, name the source file and end in CR
    // LF.
    auto has = [&](const std::string &prefix, size_t n) {
        size_t found = 0;
        for (auto &s : cap.lines)
            if (s.rfind(prefix, 0) == 0 && s.find(". timer_ex.cpp:") != std::string::npos &&
                s.ends_with("\r\n"))
                ++found;
        return found == n;
    };
    EXPECT_TRUE(has("err: callback is NULL.", 1));
    EXPECT_TRUE(has("err: mode error.", 2));
    // One each from start, sch and destroy with a null list; "(nil)" is how glibc prints a null
    // %p.
    EXPECT_TRUE(has("err: invalid timer_ex_cb((nil)).", 3));
    EXPECT_TRUE(has("err: invalid timer_ex_cb(0x", 1));
    EXPECT_TRUE(has("err: invalid timer_ex(0x", 3));
    // 1 + 2 + 3 + 1 + 3: the total rules out extra lines that no prefix above would match.
    EXPECT_EQ(cap.lines.size(), 10u);
}
