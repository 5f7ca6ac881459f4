/*
 * Checks cancel tokens, operation queues and detached threads with real threads. Where a check
 * needs an exact count, the test holds work at a known point with a token or a condition variable
 * and polls until that state is reached. The work refers to variables on the test's stack, so it
 * has to end before they do: wait_idle, wait_detached or the queue's destructor sees to that.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

#include "mcore/test_support.h"

using namespace platform;

using test_support::eventually;

TEST(CancelToken, SubscribersHearTheCancelOnce) {
    CancelToken t;
    int a = 0, b = 0, gone = 0;
    t.subscribe([&] { ++a; });
    t.subscribe([&] { ++b; });
    uint64_t g = t.subscribe([&] { ++gone; });
    t.unsubscribe(g);
    EXPECT_FALSE(t.cancelled());
    t.cancel();
    // A second cancel must not call the subscribers again, so a and b stay at 1.
    t.cancel();
    EXPECT_TRUE(t.cancelled());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(gone, 0);
    // Subscribing to a token that is already set runs the subscriber at once.
    int late = 0;
    EXPECT_EQ(t.subscribe([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1);
}

TEST(OperationQueueConcurrency, WidthIsReachedAndNeverExceeded) {
    OperationQueue q("width2", 2);
    std::atomic<int> now{0}, peak{0}, done{0};
    constexpr int kOps = 24;
    for (int i = 0; i < kOps; ++i)
        q.add([&](const CancelToken &) {
            int n = now.fetch_add(1) + 1;
            int p = peak.load();
            // Raises peak to n unless it is already as high. A failed exchange reloads p, so the
            // loop ends when another thread has stored n or more.
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            // Hold until a second operation runs beside this one (or give up after a while),
            // so a queue that ran operations one at a time would show a peak of 1.
            eventually([&] { return peak.load() >= 2 || done.load() >= kOps - 1; }, 2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now.fetch_sub(1);
            done.fetch_add(1);
        });
    // q is destroyed after the counters, as it was declared first, so the operations that use them
    // must be over by here.
    EXPECT_TRUE(q.wait_idle(30000));
    EXPECT_EQ(done.load(), kOps);
    EXPECT_EQ(peak.load(), 2);
    EXPECT_EQ(q.max_concurrent(), 2u);
}

TEST(OperationQueueConcurrency, CancelAllDropsQueuedWorkAndCancelsRunningWork) {
    OperationQueue q("cancel", 1);
    std::atomic<bool> started{false}, saw_cancel{false};
    std::atomic<int> later_ran{0};
    q.add([&](const CancelToken &token) {
        started = true;
        saw_cancel = eventually([&] { return token.cancelled(); });
    });
    for (int i = 0; i < 5; ++i) q.add_task([&] { later_ran.fetch_add(1); });
    // Once this holds, the first operation has left the queue and blocks the only worker, so
    // exactly the five later ones are pending.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_EQ(q.queued(), 5u);
    q.cancel_all();
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_TRUE(q.wait_idle(10000));
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_EQ(later_ran.load(), 0);

    // The queue keeps working after a cancel, with fresh tokens.
    std::atomic<bool> fresh_token_clear{false};
    q.add([&](const CancelToken &token) { fresh_token_clear = !token.cancelled(); });
    EXPECT_TRUE(q.wait_idle(10000));
    EXPECT_TRUE(fresh_token_clear.load());
}

TEST(OperationQueueConcurrency, DestroyingTheQueueCancelsAndWaitsForRunningWork) {
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> queued_ran{0};
    {
        OperationQueue q("teardown", 1);
        q.add([&](const CancelToken &token) {
            started = true;
            eventually([&] { return token.cancelled(); });
            finished = true;
        });
        q.add_task([&] { queued_ran.fetch_add(1); });
        // Without this wait, the destructor could drop the operation before it started, and
        // finished would stay false.
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queued_ran.load(), 0);
}

TEST(OperationQueueConcurrency, OperationsRunInTheOrderAddedOnAQueueOfWidthOne) {
    OperationQueue q("serial", 1);
    std::vector<int> order;  // one operation at a time: no lock needed, TSan checks that
    for (int i = 0; i < 50; ++i) q.add_task([&order, i] { order.push_back(i); });
    // Success also orders the pushes before the reads below: both sides go through the queue's
    // mutex.
    ASSERT_TRUE(q.wait_idle(10000));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(ThreadsConcurrency, DetachedThreadsRunNamedAndAreCounted) {
    SystemThreads threads;
    std::atomic<int> ran{0};
    std::string name_seen;
    std::mutex m;
    std::thread::id self = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(threads.detach("worker-with-a-long-name", [&] {
            char buf[32] = {0};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            {
                // The ten threads write the same string, yet still need the lock, since writes to
                // one std::string at once are a data race.
                std::lock_guard<std::mutex> g(m);
                name_seen = buf;
            }
            if (std::this_thread::get_id() == self) other_thread = false;
            ran.fetch_add(1);
        }));
    // A thread lowers the count after its task has ended, so success means every increment of ran
    // and every name write is done.
    EXPECT_TRUE(threads.wait_detached(10000));
    EXPECT_EQ(threads.live_detached(), 0u);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_TRUE(other_thread.load());
    EXPECT_EQ(name_seen, "worker-with-a-l");  // the first 15 bytes
}

// A step's threads are told apart from those started before it: an earlier thread that ends
// (or goes on) meanwhile changes nothing of the count of the step's own.
TEST(ThreadsConcurrency, LiveSinceCountsOnlyTheThreadsStartedAfterwards) {
    SystemThreads threads;
    std::mutex m;
    std::condition_variable cv;
    bool release_early = false, release_late = false;
    auto blocker = [&](bool &flag) {
        // Keeps the address of the caller's variable, so the two blockers wait on separate flags
        // while they share m and cv.
        return [&m, &cv, f = &flag] {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [f] { return *f; });
        };
    };
    ASSERT_TRUE(threads.detach("early", blocker(release_early)));
    // The early thread has serial 0 and the late one gets 1, so a mark of 1 leaves out the early
    // one and a mark of 0 counts both.
    const uint64_t step = threads.detached_started();
    EXPECT_EQ(step, 1u);
    EXPECT_EQ(threads.live_detached_since(step), 0u);
    ASSERT_TRUE(threads.detach("late", blocker(release_late)));
    EXPECT_EQ(threads.live_detached_since(step), 1u);
    EXPECT_EQ(threads.live_detached_since(0), 2u);
    {
        std::lock_guard<std::mutex> g(m);
        // Set under m, the lock the waiter tests it with, so the notify can't fall between its
        // test and its sleep.
        release_early = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return threads.live_detached() == 1; }));
    EXPECT_EQ(threads.live_detached_since(step), 1u) << "the early thread's end counted for the late";
    {
        std::lock_guard<std::mutex> g(m);
        release_late = true;
    }
    cv.notify_all();
    EXPECT_TRUE(threads.wait_detached(10000));
    EXPECT_EQ(threads.live_detached_since(step), 0u);
    EXPECT_EQ(threads.detached_started(), 2u);
}

TEST(ThreadsConcurrency, GlobalQueueIsOneSharedQueue) {
    SystemThreads threads(3);
    OperationQueue &a = threads.global_queue();
    OperationQueue &b = threads.global_queue();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.max_concurrent(), 3u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) a.add_task([&] { ran.fetch_add(1); });
    EXPECT_TRUE(a.wait_idle(10000));
    EXPECT_EQ(ran.load(), 10);
    // A width of 0 is raised to 1, as a queue with no worker would never run anything.
    auto q = threads.make_queue("zero", 0);
    EXPECT_EQ(q->max_concurrent(), 1u);
}
