/*
 * Tests the event name table, locking and unlocking through an event, and the lock checker.
 * test_lock pairs a mutex with an event, so the lock calls can run without a real channel. The
 * ordinary tests follow the lock count and the checker's list of held locks, and leave that list
 * empty again. The death tests break one lock rule each and expect the abort message that names
 * it.
 */
#include <mutex>
#include <string>
#include <thread>

#include "mmedia/media_test_support.h"

namespace {

using media_test::mutex_free_elsewhere;

// A channel-like lock handle and an event carrying it.
struct test_lock {
    // h points to m and ev points to h, so the three must stay together at one address; the mutex
    // member already rules out copying.
    std::mutex m;
    media_lock h{&m, 0};
    media_event ev{};
    test_lock() {
        ev.type = media_event_names[media_ev_call];
        ev.lock = &h;
    }
};

// Passes no output array, so only the count comes back. It is 0 when the checker is compiled out,
// so a test may expect 0 in both builds.
int64_t held_count() {
    return media_lock_check_held(nullptr, 0);
}

TEST(MediaEvent, NameTable) {
    const char *names[] = {"create",   "destroy", "ctrl", "start",  "stop",  "link", "check", "linked",
                           "unlinked", "active",  "call", "sample", "write", "play", "pause"};
    for (int i = 0; i < media_ev_name_counts; ++i) {
        EXPECT_EQ(std::string(media_event_names[i].data, media_event_names[i].len), names[i]);
        EXPECT_TRUE(media_event_is(media_event_names[i], static_cast<media_event_name_index>(i)));
    }
    // One letter short, a different case, and a null pointer with length 0: none of these may
    // match.
    EXPECT_FALSE(media_event_is(MEDIA_LSTR("creat"), media_ev_create));
    EXPECT_FALSE(media_event_is(MEDIA_LSTR("Create"), media_ev_create));
    EXPECT_FALSE(media_event_is(len_str{0, nullptr}, media_ev_create));
}

TEST(MediaEvent, UnlockAndLockWithoutALockDoNothing) {
    media_event no_lock{};
    EXPECT_EQ(media_ctx_event_unlock(nullptr, MLOG_AT), 0);
    EXPECT_EQ(media_ctx_event_lock(nullptr, MLOG_AT), 0);
    EXPECT_EQ(media_ctx_event_unlock(&no_lock, MLOG_AT), 0);
    EXPECT_EQ(media_ctx_event_lock(&no_lock, MLOG_AT), 0);
    EXPECT_EQ(held_count(), 0);
}

TEST(MediaEvent, UnlockAndLockMoveTheLockAndItsCount) {
    test_lock t;
    ASSERT_EQ(media_ctx_event_lock(&t.ev, MLOG_AT), 0);
    EXPECT_EQ(t.h.lockcounts, 1u);
    EXPECT_FALSE(mutex_free_elsewhere(t.m));
    // Without the checker, holds() is false even though the lock is held, so it is asked only when
    // enabled.
    if (media_lock_check_enabled()) {
        EXPECT_TRUE(media_lock_check_holds(media_lock_rank_channel, &t.h));
    }
    ASSERT_EQ(media_ctx_event_unlock(&t.ev, MLOG_AT), 0);
    EXPECT_EQ(t.h.lockcounts, 0u);
    EXPECT_TRUE(mutex_free_elsewhere(t.m));
    EXPECT_EQ(held_count(), 0);
}

TEST(MediaEvent, RelockOfACountedLockIsLoggedAndGoesOn) {
    test_lock t;
    t.h.lockcounts = 3;  // a bookkeeping error: counted holders while the mutex is free
    test_support::log_capture log;
    // Fixed file and line values, so the end of the log line can be compared exactly.
    ASSERT_EQ(media_ctx_event_lock(&t.ev, "caller.cpp", 42), 0);
    EXPECT_EQ(t.h.lockcounts, 4u);
    ASSERT_EQ(log.size(), 1u);
    const std::string line = log.lines[0];
    EXPECT_NE(line.find("] err: lock["), std::string::npos) << line;
    EXPECT_NE(line.find("event[call.] thread["), std::string::npos) << line;
    EXPECT_NE(line.find("relock lockcounts[4]. caller.cpp:42\r\n"), std::string::npos) << line;
    // Brings the count back from 4 to 3 and frees the mutex, which must not be locked when t is
    // destroyed.
    media_ctx_event_unlock(&t.ev, MLOG_AT);
}

TEST(MediaLockCheck, LegalOrderIsChannelThenEngineThenGlobal) {
    if (!media_lock_check_enabled()) GTEST_SKIP() << "lock checker compiled out";
    test_lock t;
    // The checker compares only the address and rank of a lock, so a plain int can play the engine
    // lock, with no mutex behind it.
    int engine = 0;
    media_ctx_event_lock(&t.ev, MLOG_AT);
    media_lock_check_take(media_lock_rank_engine, &engine, MLOG_AT);
    media__global_lock(MLOG_AT);
    media_lock_held held[4];
    // The array has one entry more than needed; the result is the number held, in the order taken.
    ASSERT_EQ(media_lock_check_held(held, 4), 3);
    EXPECT_EQ(held[0].rank, media_lock_rank_channel);
    EXPECT_EQ(held[0].lock, &t.h);
    EXPECT_EQ(held[1].rank, media_lock_rank_engine);
    EXPECT_EQ(held[2].rank, media_lock_rank_global);
    media__global_unlock(MLOG_AT);
    media_lock_check_drop(media_lock_rank_engine, &engine, MLOG_AT);
    media_ctx_event_unlock(&t.ev, MLOG_AT);
    EXPECT_EQ(held_count(), 0);
}

// The death tests need the checker's abort, so they are skipped in builds without it. The
// threadsafe style runs the test program anew for the dying part instead of just forking it.
class MediaLockCheckDeathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!media_lock_check_enabled()) GTEST_SKIP() << "lock checker compiled out";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(MediaLockCheckDeathTest, SecondChannelLock) {
    test_lock a, b;
    // The statement runs in a child process, so the locks it takes are not held in the parent
    // afterwards.
    EXPECT_DEATH(
        {
            media_ctx_event_lock(&a.ev, MLOG_AT);
            media_ctx_event_lock(&b.ev, MLOG_AT);
        },
        "takes a second channel lock");
}

// The second call would also count as a second channel lock; the test for the same lock comes
// first and sets the message.
TEST_F(MediaLockCheckDeathTest, SameChannelLockTwice) {
    test_lock a;
    EXPECT_DEATH(
        {
            media_ctx_event_lock(&a.ev, MLOG_AT);
            media_ctx_event_lock(&a.ev, MLOG_AT);
        },
        "takes a lock it already holds");
}

// The channel rank is below the global one, so this order is refused even though no other thread
// holds either lock.
TEST_F(MediaLockCheckDeathTest, ChannelLockUnderTheGlobalLock) {
    test_lock a;
    EXPECT_DEATH(
        {
            media__global_lock(MLOG_AT);
            media_ctx_event_lock(&a.ev, MLOG_AT);
        },
        "takes a lock out of order: channel lock");
}

TEST_F(MediaLockCheckDeathTest, EngineLockUnderTheGlobalLock) {
    int engine = 0;
    EXPECT_DEATH(
        {
            media__global_lock(MLOG_AT);
            media_lock_check_take(media_lock_rank_engine, &engine, MLOG_AT);
        },
        "takes a lock out of order: engine lock");
}

// The abort comes from the check ahead of the mutex, so the child dies with a message and does not
// hang on its own lock.
TEST_F(MediaLockCheckDeathTest, GlobalLockTwice) {
    EXPECT_DEATH(
        {
            media__global_lock(MLOG_AT);
            media__global_lock(MLOG_AT);
        },
        "takes a lock it already holds: global lock");
}

// The checker's list is empty, so its search finds nothing and aborts before the mutex is
// unlocked.
TEST_F(MediaLockCheckDeathTest, ReleasingALockNotHeld) {
    test_lock a;
    EXPECT_DEATH(media_ctx_event_unlock(&a.ev, MLOG_AT), "releases a lock it does not hold: channel lock");
}

TEST_F(MediaLockCheckDeathTest, GraphCallWithAForeignEvent) {
    // A handler passing an event whose lock it does not hold: the hand-over would unlock a mutex
    // the thread does not own.
    test_lock foreign;
    EXPECT_DEATH(media_factory_create(nullptr, "x.a", testkit_factory_entry, &foreign.ev),
                 "releases a lock it does not hold: channel lock");
}

}  // namespace
