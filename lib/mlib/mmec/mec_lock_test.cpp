/*
 * Tests the engine lock against the media lock checker: its place in the lock order, the aborts on
 * misuse, and the hand-over of E during a wait. The checks that need the checker skip themselves
 * when it is compiled out.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mmec/mec_internal.h"
#include "mmedia/media_internal.h"
#include "mmedia/media_lock_check.h"

namespace {

// E sits between a channel lock and the global lock G in the checker's order.
TEST(MecLock, RankedBetweenChannelAndGlobalLocks) {
    if (!media_lock_check_enabled()) GTEST_SKIP() << "lock checker compiled out";
    EXPECT_FALSE(mec__locked_here());
    std::mutex m;
    media_lock channel{&m, 0};
    media__lock_take(&channel, nullptr, MLOG_AT);
    mec__lock(MLOG_AT);
    EXPECT_TRUE(mec__locked_here());
    EXPECT_TRUE(media_lock_check_holds(media_lock_rank_engine, &mec_global_mutex));
    media__global_lock(MLOG_AT);
    media_lock_held held[4];
    ASSERT_EQ(media_lock_check_held(held, 4), 3);
    EXPECT_EQ(held[1].rank, media_lock_rank_engine);
    EXPECT_EQ(held[1].lock, &mec_global_mutex);
    // G has to go before the scope below: its guard takes E again at the end, and taking E while
    // holding G is out of order.
    media__global_unlock(MLOG_AT);
    {
        mec__unlock_guard released(MLOG_AT);
        EXPECT_FALSE(mec__locked_here());
    }
    EXPECT_TRUE(mec__locked_here());
    mec__unlock(MLOG_AT);
    media__lock_give(&channel, MLOG_AT);
    EXPECT_EQ(media_lock_check_held(held, 4), 0);
}

TEST(MecLockDeathTest, OutOfOrderStops) {
    if (!media_lock_check_enabled()) GTEST_SKIP() << "lock checker compiled out";
    // The threadsafe style runs the death test in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            media__global_lock(MLOG_AT);
            mec__lock(MLOG_AT);
        },
        "takes a lock out of order: engine lock");
    EXPECT_DEATH(
        {
            mec__lock(MLOG_AT);
            mec__lock(MLOG_AT);
        },
        "takes a lock it already holds: engine lock");
    EXPECT_DEATH(mec__unlock(MLOG_AT), "releases a lock it does not hold: engine lock");
}

// A waiter on the module's condition gives E up while it waits and holds it again after.
TEST(MecLock, WaitReleasesTheLock) {
    std::condition_variable cv;
    bool woken = false;
    // E is taken before the thread starts, so `woken` cannot become true until the wait lets E go.
    // A wait that kept E would hang here.
    mec__lock(MLOG_AT);
    std::thread t([&] {
        mec__lock_guard g(MLOG_AT);
        woken = true;
        cv.notify_all();
    });
    while (!woken) mec__wait(cv, MLOG_AT);
    EXPECT_TRUE(mec__locked_here() || !media_lock_check_enabled());
    mec__unlock(MLOG_AT);
    t.join();
}

}  // namespace
