/*
 * Exercises the run loop first on one thread with a manual clock, then with real threads. The
 * ManualLoop tests decide when time moves: advance() fires timers at their exact due times, while
 * moving the clock alone and then pumping imitates a late host. The Clock tests cover the two time
 * sources. The concurrency tests hand work from workers to the main thread, stop the loop under
 * waiting workers, and run it both on its own thread and inside a host event loop.
 */
#include "platform/main_loop.h"

#include "mcore/mtime.h"
#include "mcore/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// The loop keeps a reference to the clock, so the clock is declared first and destroyed last.
// Starting at 1000 rather than 0 keeps absolute times distinct from elapsed ones.
struct ManualLoop : ::testing::Test {
    ManualClock clock{1000};
    ManualMainLoop loop{clock};
};

}  // namespace

TEST_F(ManualLoop, TasksRunInOrderOnlyWhenPumped) {
    std::string seen;
    ASSERT_TRUE(loop.post([&] { seen += 'a'; }));
    ASSERT_TRUE(loop.post([&] { seen += 'b'; }));
    EXPECT_EQ(seen, "");
    EXPECT_EQ(loop.pump(), 2u);
    EXPECT_EQ(seen, "ab");
    EXPECT_EQ(loop.pump(), 0u);
}

TEST_F(ManualLoop, TaskPostedDuringAPassWaitsForTheNext) {
    int runs = 0;
    // A std::function, so that the body can name itself. The copy still queued at the end refers
    // to locals that are gone by the time the fixture drops it, which is fine because dropping it
    // does not call it.
    std::function<void()> again = [&] {
        ++runs;
        loop.post(again);
    };
    loop.post(again);
    EXPECT_EQ(loop.pump(), 1u);
    EXPECT_EQ(loop.pump(), 1u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(loop.pending_tasks(), 1u);
}

TEST_F(ManualLoop, PostAndWaitOnTheMainThreadRunsInline) {
    std::string seen;
    loop.post([&] { seen += "queued"; });
    EXPECT_EQ(loop.post_and_wait([&] { seen += "inline;"; }), WaitResult::ran);
    // It ran at once, ahead of the task already queued, and queued nothing itself.
    EXPECT_EQ(seen, "inline;");
    EXPECT_EQ(loop.pending_tasks(), 1u);
    loop.pump();
    EXPECT_EQ(seen, "inline;queued");
}

TEST_F(ManualLoop, AfterStopNothingRunsAndNothingIsQueued) {
    int ran = 0;
    loop.post([&] { ++ran; });
    loop.add_timer(10, [&](TimerId) { ++ran; });
    loop.stop();
    EXPECT_TRUE(loop.stopped());
    EXPECT_FALSE(loop.post([&] { ++ran; }));
    // stopped() is checked before the inline path, so even the main thread gets not_run here.
    EXPECT_EQ(loop.post_and_wait([&] { ++ran; }), WaitResult::not_run);
    EXPECT_EQ(loop.post_after(0, [&] { ++ran; }), 0u);
    EXPECT_EQ(loop.add_timer(5, [&](TimerId) { ++ran; }), 0u);
    loop.advance(1000);
    loop.pump();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(loop.pending_tasks(), 0u);
    EXPECT_EQ(loop.timer_count(), 0u);
    loop.stop();  // a second stop is harmless
}

TEST_F(ManualLoop, RepeatingTimerFiresExactlyOncePerInterval) {
    struct Case {
        int64_t interval;
        int n;
    };
    for (Case c : {Case{1, 1}, Case{1, 40}, Case{100, 5}, Case{250, 12}, Case{5000, 3}}) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + " n " + std::to_string(c.n));
        // A fresh clock and loop for each case, so the expected times always count from 777.
        ManualClock clk(777);
        ManualMainLoop l(clk);
        std::vector<int64_t> at;
        TimerId id = l.add_timer(c.interval, [&](TimerId) { at.push_back(clk.monotonic_ms()); });
        ASSERT_NE(id, 0u);
        // One millisecond short of the last tick. With interval 250 and 12 ticks this advances
        // 2999 and sees 11; the next millisecond brings the twelfth, at 777 + 3000. The case of
        // one tick at interval 1 also covers advance(0).
        l.advance(c.interval * c.n - 1);
        EXPECT_EQ(at.size(), size_t(c.n - 1));
        l.advance(1);
        ASSERT_EQ(at.size(), size_t(c.n));
        // Each tick sees the clock at its own due time: no drift, no bunching.
        for (int k = 0; k < c.n; ++k) EXPECT_EQ(at[size_t(k)], 777 + c.interval * (k + 1));
        EXPECT_EQ(clk.monotonic_ms(), 777 + c.interval * c.n);
    }
}

TEST_F(ManualLoop, TimerCancelledInsideItsOwnTickStopsAtOnce) {
    int ticks = 0;
    bool cancel_result = false;
    TimerId id = loop.add_timer(100, [&](TimerId self) {
        if (++ticks == 3) cancel_result = loop.cancel_timer(self);
    });
    // Leaves room for 100 ticks, so a count of 3 can only come from the cancel.
    loop.advance(10000);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(cancel_result);
    EXPECT_EQ(loop.timer_count(), 0u);
    // The entry went with the first cancel, so its id is now unknown.
    EXPECT_FALSE(loop.cancel_timer(id));
}

TEST_F(ManualLoop, TimersFireByDueTimeThenByCreation) {
    std::string order;
    loop.post_after(300, [&] { order += 'A'; });
    TimerId b = loop.add_timer(100, [&](TimerId) { order += 'B'; });
    loop.post_after(100, [&] { order += 'C'; });
    loop.post_after(200, [&] { order += 'D'; });
    loop.advance(300);
    // At 100 B precedes C and at 200 B precedes D, each by creation. At 300 A comes before B
    // because A was created first, although B has ticked twice already.
    EXPECT_EQ(order, "BCBDAB");
    loop.cancel_timer(b);
}

TEST_F(ManualLoop, TickThatCancelsAnotherDueAtTheSameTimeStopsIt) {
    std::string order;
    TimerId second = 0;
    loop.post_after(50, [&] {
        // second is captured by reference and gets its id below, before the clock moves. Both
        // timers are due at 1050 and the lower id fires first, so the cancel comes just in time.
        order += '1';
        EXPECT_TRUE(loop.cancel_timer(second));
    });
    second = loop.post_after(50, [&] { order += '2'; });
    loop.advance(100);
    EXPECT_EQ(order, "1");
}

TEST_F(ManualLoop, OneShotTimersRunOnceAtTheirTime) {
    int a = 0, b = 0, c = 0;
    TimerId ta = loop.post_after(100, [&] { ++a; });
    TimerId tb = loop.post_after(-5, [&] { ++b; });  // negative: due now
    TimerId tc = loop.post_after(100, [&] { ++c; });
    EXPECT_TRUE(loop.cancel_timer(tc));
    // The clock has not moved, so only the timer with the negative delay is due.
    loop.pump();
    EXPECT_EQ(b, 1);
    loop.advance(99);
    EXPECT_EQ(a, 0);
    loop.advance(1);
    loop.advance(1000);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(loop.cancel_timer(ta));  // fired already
    EXPECT_FALSE(loop.cancel_timer(tb));
}

TEST_F(ManualLoop, TasksPostedByATickRunBeforeTheNextTick) {
    std::string order;
    TimerId t = loop.add_timer(10, [&](TimerId) {
        order += 't';
        loop.post([&] { order += 'p'; });
    });
    // Ticks fall at 10, 20 and 30, and advance() drains the queue after each, so every p lands
    // right behind its t.
    loop.advance(30);
    EXPECT_EQ(order, "tptptp");
    loop.cancel_timer(t);
}

TEST_F(ManualLoop, TimerAddedInsideATickCountsFromThatTick) {
    std::vector<int64_t> at;
    // The outer tick runs with the clock at 1100, its own due time, and not at the target of 2000.
    // That puts the inner timer at 1150, still inside the same advance().
    loop.post_after(100, [&] { loop.post_after(50, [&] { at.push_back(clock.monotonic_ms()); }); });
    loop.advance(1000);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0], 1000 + 150);
}

TEST_F(ManualLoop, NextTimerDelayTellsAHostLoopWhenToPump) {
    EXPECT_FALSE(loop.next_timer_delay_ms().has_value());
    TimerId t = loop.post_after(250, [] {});
    EXPECT_EQ(loop.next_timer_delay_ms(), 250);
    clock.advance(300);  // the clock alone, as a host loop that came late
    EXPECT_EQ(loop.next_timer_delay_ms(), 0);
    EXPECT_EQ(loop.pump(), 1u);
    EXPECT_FALSE(loop.next_timer_delay_ms().has_value());
    EXPECT_FALSE(loop.cancel_timer(t));
}

TEST_F(ManualLoop, OverdueRepeatingTimerFiresOnceAndKeepsItsPhase) {
    std::vector<int64_t> at;
    TimerId t = loop.add_timer(100, [&](TimerId) { at.push_back(clock.monotonic_ms()); });
    clock.advance(350);  // three intervals missed while nobody pumped
    // The timer was due at 1100 and the clock reads 1350. One tick stands for all the missed ones.
    EXPECT_EQ(loop.pump(), 1u);
    EXPECT_EQ(loop.next_timer_delay_ms(), 50);  // next at 400 from the start, not 450
    loop.cancel_timer(t);
    EXPECT_EQ(at.size(), 1u);
}

TEST_F(ManualLoop, ThrowingTaskOrTickDoesNotStopTheLoop) {
    int after = 0;
    // One exception derives from std::exception and the other is a plain int, so both handlers of
    // the guard are used. Reaching 2 takes the task queued behind the first throw and the timer
    // due after the second.
    loop.post([] { throw std::runtime_error("boom"); });
    loop.post([&] { ++after; });
    loop.post_after(10, [] { throw 42; });
    loop.post_after(20, [&] { ++after; });
    loop.advance(20);
    EXPECT_EQ(after, 2);
    EXPECT_FALSE(loop.stopped());
}

TEST_F(ManualLoop, StopInsideATaskDropsTheRestOfThePass) {
    std::string seen;
    loop.post([&] { seen += 'a'; });
    loop.post([&] {
        seen += 'b';
        // stop() empties the queue while the pass is under way. The pass checks the flag again
        // before taking the next item, so the third task is dropped although it was queued when
        // pump() began.
        loop.stop();
    });
    loop.post([&] { seen += 'c'; });
    loop.pump();
    EXPECT_EQ(seen, "ab");
}

TEST(Clock, ManualClockMovesBothReadingsTogether) {
    ManualClock c(500, WallTime{1000, 999500});
    // Adding 2000 microseconds to 999500 carries into the seconds: 1000 s becomes 1001 s and 1500
    // us remain. In milliseconds that is 1001001, with the last 500 us cut off.
    c.advance(2);
    EXPECT_EQ(c.monotonic_ms(), 502);
    EXPECT_EQ(c.wall().sec, 1001);
    EXPECT_EQ(c.wall().usec, 1500);
    EXPECT_EQ(c.wall_ms(), 1001001);
    c.advance(-10);  // ignored
    EXPECT_EQ(c.monotonic_ms(), 502);
    // Setting the wall time is a jump of that reading alone, so the monotonic one stays at 502.
    c.set_wall(WallTime{7, 0});
    EXPECT_EQ(c.wall_ms(), 7000);
    EXPECT_EQ(c.monotonic_ms(), 502);
}

TEST(Clock, SystemClockWallFollowsTheCoreTimeSource) {
    SystemClock c;
    mtime_source_set([](int64_t *sec, int64_t *usec) {
        *sec = 1234;
        *usec = 5678;
    });
    WallTime w = c.wall();
    // Unset right after the one reading, before any check, so the fixed time does not linger for
    // later code.
    mtime_source_set(nullptr);
    EXPECT_EQ(w.sec, 1234);
    EXPECT_EQ(w.usec, 5678);
    int64_t a = c.monotonic_ms(), b = c.monotonic_ms();
    EXPECT_LE(a, b);
}

// Real threads against the main loop; these run under ThreadSanitizer too.

TEST(MainLoopConcurrency, WorkerPostAndWaitRunsOnTheMainThreadAndBlocksUntilDone) {
    ManualClock clock;
    ManualMainLoop loop(clock);
    std::thread::id ran_on;
    int value = 0;  // main-thread state: only tasks touch it
    // The starting values here and below differ from the expected ones, so a worker that never got
    // its answer fails the checks.
    WaitResult result = WaitResult::not_run;
    int seen_by_worker = -1;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = loop.post_and_wait([&] {
            ran_on = std::this_thread::get_id();
            value = 42;
        });
        // A plain int is enough: the loop finishes the waiter under its mutex after the task has
        // written, and the worker takes that mutex before it returns.
        seen_by_worker = value;  // the task has finished before post_and_wait returned
        done = true;
    });
    EXPECT_TRUE(loop.run_until([&] { return done.load(); }, 10000));
    // Joining also makes the worker's writes to result and seen_by_worker visible to this thread.
    worker.join();
    EXPECT_EQ(result, WaitResult::ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(seen_by_worker, 42);
}

TEST(MainLoopConcurrency, StopReleasesEveryWaitingWorker) {
    ManualClock clock;
    ManualMainLoop loop(clock);
    constexpr int kWorkers = 8;
    std::atomic<int> not_run{0}, ran{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] {
            // The task and the returned result both count into ran, so a single task that slipped
            // through would show up there.
            WaitResult r = loop.post_and_wait([&] { ran.fetch_add(1); });
            (r == WaitResult::not_run ? not_run : ran).fetch_add(1);
        });
    // Nobody pumps: wait until all tasks are queued, then stop.
    test_support::eventually([&] { return loop.pending_tasks() >= kWorkers; });
    ASSERT_EQ(loop.pending_tasks(), size_t(kWorkers));
    loop.stop();
    for (auto &w : workers) w.join();
    EXPECT_EQ(not_run.load(), kWorkers);
    EXPECT_EQ(ran.load(), 0);

    // Starts as the wrong answer so that the call has to overwrite it. After a stop there is
    // nobody left to run a task, so a worker that queued one would wait forever.
    WaitResult late = WaitResult::ran;
    std::thread([&] { late = loop.post_and_wait([] {}); }).join();
    EXPECT_EQ(late, WaitResult::not_run);
}

TEST(MainLoopConcurrency, ManyWorkersHandOverToOneMainThread) {
    ManualClock clock;
    ManualMainLoop loop(clock);
    constexpr int kWorkers = 20, kEach = 50;
    int counter = 0;  // touched by main-thread tasks only: a race would show under TSan
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k) {
                // Odd rounds wait and even ones only post. The last round, 49, is odd, and the
                // queue runs in order, so by the time a worker counts itself finished its earlier
                // posts have run too.
                if (k % 2)
                    loop.post_and_wait([&] { ++counter; });
                else
                    loop.post([&] { ++counter; });
            }
            (void)i;
            finished.fetch_add(1);
        });
    bool ok = loop.run_until([&] { return finished.load() == kWorkers && loop.pending_tasks() == 0; }, 30000);
    for (auto &w : workers) w.join();
    loop.pump();
    EXPECT_TRUE(ok);
    // 20 workers with 50 rounds each give 1000 increments, none lost and none doubled.
    EXPECT_EQ(counter, kWorkers * kEach);
}

TEST(MainLoopConcurrency, RunLoopOnItsOwnThread) {
    SystemClock clock;
    RunLoop loop(clock);
    std::thread main([&] { loop.run(); });
    // Wait until run() has bound its thread.
    std::thread::id main_id;
    // The constructor made this test thread the main thread, so until run() rebinds it
    // post_and_wait() runs the task inline and records this thread's id. Hence the retry until the
    // id is that of the loop's thread.
    test_support::eventually([&] {
        return loop.post_and_wait([&] { main_id = std::this_thread::get_id(); }) == WaitResult::ran &&
               main_id == main.get_id();
    });
    if (main_id != main.get_id()) {
        // FAIL() returns from the test, and destroying a std::thread that is still joinable ends
        // the process, so the loop is stopped and joined first.
        loop.stop();
        main.join();
        FAIL() << "run() never bound its thread";
    }
    EXPECT_FALSE(loop.is_main_thread());

    // A repeating timer cancelled from its own third tick, and a one-shot timer.
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    bool one_shot = false;
    loop.add_timer(2, [&](TimerId self) {
        // The tick calls the loop while holding m. That cannot deadlock, because the loop runs
        // ticks without holding its own lock.
        std::lock_guard<std::mutex> g(m);
        if (++ticks == 3) loop.cancel_timer(self);
        cv.notify_all();
    });
    loop.post_after(5, [&] {
        std::lock_guard<std::mutex> g(m);
        one_shot = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(m);
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ticks == 3 && one_shot; }));
    }
    // Any further tick would have been queued by now; one more round trip flushes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.post_and_wait([] {});
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(ticks, 3);
    }
    // The repeating timer went with its cancel and the one-shot was removed as it fired.
    EXPECT_EQ(loop.timer_count(), 0u);

    // A task stops the loop: run() returns, and later waits do not hang.
    loop.post([&] { loop.stop(); });
    main.join();
    EXPECT_EQ(loop.post_and_wait([] {}), WaitResult::not_run);
}

TEST(MainLoopConcurrency, DrivenFromAHostEventLoopThroughTheWakeupHook) {
    SystemClock clock;
    RunLoop loop(clock);
    // The host loop: sleeps until woken or until the next timer, then pumps.
    std::mutex m;
    std::condition_variable cv;
    bool woken = false, quit = false;
    loop.set_wakeup([&] {
        // Setting the flag under m means a wake-up that arrives just before the host starts to
        // wait is still seen by its predicate.
        std::lock_guard<std::mutex> g(m);
        woken = true;
        cv.notify_all();
    });
    std::atomic<int> pumps{0};
    std::atomic<bool> bound{false};
    std::thread host([&] {
        // Bound before the flag is raised. Otherwise post_and_wait() below could still take the
        // test thread for the main thread and run inline.
        loop.bind_current_thread();
        bound = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Asked anew on each round, since a pump may re-arm timers and a new timer may be due
            // sooner. Adding one fires the hook, which cuts a longer sleep short.
            std::optional<int64_t> delay = loop.next_timer_delay_ms();
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait_for(lk, std::chrono::milliseconds(delay ? *delay : 100),
                            [&] { return woken || quit; });
                if (quit || std::chrono::steady_clock::now() > until) return;
                // Cleared before pumping and not after, so work that arrives during the pump sets
                // it again and the next wait returns at once.
                woken = false;
            }
            // Runs without m: a task that posts would call the hook on this same thread, and the
            // hook locks m.
            loop.pump();
            pumps.fetch_add(1);
        }
    });
    auto bind_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bound && std::chrono::steady_clock::now() < bind_until) std::this_thread::yield();
    EXPECT_FALSE(loop.is_main_thread());
    std::thread::id ran_on;
    EXPECT_EQ(loop.post_and_wait([&] { ran_on = std::this_thread::get_id(); }), WaitResult::ran);
    EXPECT_EQ(ran_on, host.get_id());

    std::atomic<bool> fired{false};
    loop.post_after(15, [&] { fired = true; });
    test_support::eventually([&] { return fired.load(); });
    EXPECT_TRUE(fired.load());
    {
        std::lock_guard<std::mutex> g(m);
        quit = true;
        cv.notify_all();
    }
    host.join();
    // Has to happen before the test ends. The mutex, condition variable and flag are declared
    // after the loop and so are destroyed before it, while the loop's destructor still calls
    // stop(), which would run the hook on them.
    loop.set_wakeup(nullptr);
    EXPECT_GE(pumps.load(), 2);
}
