/*
 * Tests counting events from deadline arithmetic up to threads and processes. The first tests use
 * one thread and check results, record contents and handle counts, with SuppliedRecord standing
 * for memory the caller owns. A fork then checks signalling through shared memory, and the last
 * group lets threads set, wait, attach and detach at once. Loops around mevent_wait are bounded,
 * so a lost signal fails a test instead of hanging it.
 */
#include "mcore/mevent.h"
#include "mcore/mevent_internal.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using test_support::ms_since;

// A caller-supplied record, as it would sit in memory of the caller's choosing.
struct SuppliedRecord {
    uint64_t size;
    mevent_map *map;
    // Sized for this key, so another key may be used on the same record only if it needs no more
    // bytes. calloc leaves it zeroed, hence without a tag.
    explicit SuppliedRecord(const char *key) : size(mevent_map_size(key)) {
        map = static_cast<mevent_map *>(std::calloc(1, size));
    }
    ~SuppliedRecord() { std::free(map); }
    // Checks the whole record byte by byte, to be asked after the last handle is gone.
    bool all_zero() const {
        auto *p = reinterpret_cast<const unsigned char *>(map);
        for (uint64_t i = 0; i < size; ++i)
            if (p[i]) return false;
        return true;
    }
};

}  // namespace

TEST(Mevent, SignalsAreCountedAndAnEmptyWaitTimesOut) {
    mevent_obj *ev = mevent_create(nullptr, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->here, 1u);
    EXPECT_EQ(std::memcmp(ev->map->tag, "evnt    ", 8), 0);
    EXPECT_EQ(ev->map->size, 184u);
    EXPECT_EQ(mevent_set(ev), 0);
    EXPECT_EQ(mevent_set(ev), 0);
    EXPECT_EQ(ev->map->counts, 2);
    auto t0 = Clock::now();
    EXPECT_EQ(mevent_wait(ev, 100), 0);
    EXPECT_EQ(mevent_wait(ev, 100), 0);
    EXPECT_LT(ms_since(t0), 100) << "pending signals are taken without waiting";
    auto t1 = Clock::now();
    // Both signals are used up, so this wait has to run to its deadline.
    EXPECT_EQ(mevent_wait(ev, 100), -3);
    int64_t waited = ms_since(t1);
    EXPECT_GE(waited, 100);
    // Deliberately loose, so a loaded machine does not fail the test.
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(mevent_destroy(ev), 0);
}

TEST(Mevent, DeadlineCarriesNanosecondsAndSaturates) {
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    struct Case {
        timespec now;
        uint64_t ms;
        timespec want;
    } cases[] = {
        {{5, 600000000}, 1500, {7, 100000000}},  // 0.6 s past a second + 1.5 s: 2.1 s past it
        {{5, 0}, 0, {5, 0}},
        {{5, 999999999}, 1, {6, 999999}},
        {{5, 400000000}, 600, {6, 0}},
        {{0, 0}, 86400001, {86400, 1000000}},
        {{100, 5}, UINT64_MAX, {100 + 18446744073709551, 615000005}},
        {{kMax - 1, 0}, 1000, {kMax, 0}},
        {{kMax - 1, 900000000}, 2000, {kMax, 999999999}},  // saturates instead of wrapping into the past
        {{kMax, 0}, UINT64_MAX, {kMax, 999999999}},
    };
    // The UINT64_MAX row splits 18446744073709551615 ms into 18446744073709551 s and 615 ms,
    // giving 615000005 ns with the 5 ns of `now`. From kMax - 1, adding 1000 ms lands exactly on
    // kMax and is not saturated, while 2000 ms exceeds the one second left.
    for (auto &c : cases) {
        timespec got = mevent__deadline(c.now, c.ms);
        EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
        EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
    }
}

TEST(Mevent, WaitLastsTheWholeTimeOutAcrossASecondBoundary) {
    // Whatever fraction of a second the wait starts at, it must neither fail at once (a deadline
    // with 10^9 or more nanoseconds) nor end early.
    mevent_obj *ev = mevent_create(nullptr, nullptr);
    ASSERT_NE(ev, nullptr);
    // The wait lengths lie just above zero, in between and just below a second, so the longest
    // nearly always carries nanoseconds into the seconds.
    for (uint64_t ms : {1u, 250u, 999u}) {
        auto t0 = Clock::now();
        EXPECT_EQ(mevent_wait(ev, ms), -3);
        EXPECT_GE(ms_since(t0), int64_t(ms)) << ms;
    }
    mevent_destroy(ev);
}

TEST(Mevent, RecordSizeFollowsTheKeyLength) {
    struct Case {
        const char *key;
        uint64_t size;
    } cases[] = {{nullptr, 184}, {"", 184},      {"k7", 184},      {"abc", 184},
                 {"abcd", 188},  {"cam-7", 188}, {"12345678", 192}};
    // Up to three characters the rounding hides the key: 187 becomes 184. The fourth gives 188,
    // the fifth 189 and again 188.
    for (auto &c : cases) EXPECT_EQ(mevent_map_size(c.key), c.size) << (c.key ? c.key : "(null)");
}

TEST(Mevent, SuppliedRecordIsSharedAndZeroedWithItsLastHandle) {
    SuppliedRecord rec("k7");
    mevent_obj *a = mevent_create(rec.map, "k7");
    ASSERT_NE(a, nullptr);
    // 0 because the record was supplied, so creation allocated only the handle.
    EXPECT_EQ(a->here, 0u);
    EXPECT_EQ(rec.map->size, 184u);
    EXPECT_STREQ(rec.map->key, "k7");
    ASSERT_EQ(mevent_set(a), 0);

    // Same tag, size and key: used as it is, the pending signal included.
    mevent_obj *b = mevent_create(rec.map, "k7");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->map, a->map);
    EXPECT_EQ(rec.map->use_counts, 2);
    // The signal was set through `a` and is taken through `b`: the count belongs to the record.
    // With a time-out of 0 it succeeds only because a signal is already pending.
    EXPECT_EQ(mevent_wait(b, 0), 0);
    // A null key matches any key of the same record size.
    mevent_obj *c = mevent_create(rec.map, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(rec.map->key, "k7");
    EXPECT_EQ(rec.map->use_counts, 3);

    EXPECT_EQ(mevent_destroy(a), 0);
    EXPECT_EQ(mevent_destroy(c), 0);
    // Two of three handles are gone, and the record must still be complete for `b`.
    EXPECT_EQ(rec.map->use_counts, 1);
    EXPECT_EQ(std::memcmp(rec.map->tag, "evnt    ", 8), 0);
    EXPECT_EQ(mevent_set(b), 0);
    EXPECT_EQ(mevent_wait(b, 0), 0);
    EXPECT_EQ(mevent_destroy(b), 0);
    EXPECT_TRUE(rec.all_zero())
        << "the last handle zeroes the record (and does not free memory it did not allocate)";
}

TEST(Mevent, RecordWithAnotherKeyIsInitialisedAfresh) {
    // All keys in this test have five characters, so each needs 188 bytes and fits the record
    // allocated here.
    SuppliedRecord rec("cam-1");
    mevent_obj *a = mevent_create(rec.map, "cam-1");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(mevent_set(a), 0);
    ASSERT_EQ(mevent_destroy(a), 0);
    // Zeroed record: a new handle with the key initialises it again, with no signal pending.
    mevent_obj *b = mevent_create(rec.map, "cam-2");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(rec.map->key, "cam-2");
    EXPECT_EQ(rec.map->use_counts, 1);
    // A time-out of 0 sets the deadline to the present moment, so an empty event reports the
    // time-out at once.
    EXPECT_EQ(mevent_wait(b, 0), -3);
    // Garbage in a record that does not carry the tag is overwritten, not trusted.
    mevent_destroy(b);
    std::memset(rec.map, 0x5A, rec.size);
    mevent_obj *c = mevent_create(rec.map, "cam-3");
    ASSERT_NE(c, nullptr);
    // The 0x5A bytes would otherwise read as a huge pending count; initialisation clears them
    // before the handle is counted.
    EXPECT_EQ(rec.map->counts, 0);
    EXPECT_EQ(rec.map->use_counts, 1);
    EXPECT_EQ(mevent_set(c), 0);
    EXPECT_EQ(mevent_wait(c, 0), 0);
    mevent_destroy(c);
}

TEST(Mevent, PrivateRecordLivesUntilItsLastHandleWhicheverGoesFirst) {
    // The handle that allocated the record goes first: the record must stay usable for the other
    // handle and be freed with it (AddressSanitizer reports a use after free or a leak otherwise).
    mevent_obj *owner = mevent_create(nullptr, "shared");
    ASSERT_NE(owner, nullptr);
    // Same key and size, so the record is reused and its handle count becomes 2.
    mevent_obj *other = mevent_create(owner->map, "shared");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(owner->here, 1u);
    EXPECT_EQ(other->here, 0u);
    // Frees the handle only, as the count drops from 2 to 1.
    EXPECT_EQ(mevent_destroy(owner), 0);
    EXPECT_EQ(mevent_set(other), 0);
    EXPECT_EQ(mevent_wait(other, 0), 0);
    EXPECT_EQ(other->map->use_counts, 1);
    // Now the record goes too, although `here` is 0 in this handle: the set of allocated records
    // decides.
    EXPECT_EQ(mevent_destroy(other), 0);
}

TEST(Mevent, NullHandleIsRejected) {
    test_support::log_capture cap;
    EXPECT_EQ(mevent_destroy(nullptr), -1);
    EXPECT_EQ(mevent_wait(nullptr, 10), -1);
    EXPECT_EQ(mevent_set(nullptr), -1);
    cap.stop();
    // Only mevent_destroy logs a null handle; mevent_wait and mevent_set just return their error.
    ASSERT_EQ(cap.lines.size(), 1u);
    // rfind with position 0 is a prefix test, which leaves the line number at the end of the
    // message open.
    EXPECT_EQ(cap.lines[0].rfind(
                  "err: mevent_destroy(obj[(nil){map[(nil)], key[], here[0], counts[0]}]) failed with "
                  "invalid param. mevent.cpp:",
                  0),
              0u)
        << cap.lines[0];
}

TEST(Mevent, RecordInSharedMemoryWakesAnotherProcess) {
    uint64_t size = mevent_map_size("proc");
    // MAP_SHARED keeps parent and child on the same pages after fork; private pages would be
    // copied on write and the child's signal would never arrive.
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *map = static_cast<mevent_map *>(mem);
    // Created before the fork, so the child finds a matching record and attaches instead of
    // initialising it a second time.
    mevent_obj *ev = mevent_create(map, "proc");
    ASSERT_NE(ev, nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child attaches to the initialised record and signals through it.
        mevent_obj *child = mevent_create(map, "proc");
        int rc = child && child->map == map && mevent_set(child) == 0 ? 0 : 1;
        // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent,
        // which could print test output twice.
        _exit(rc);
    }
    // Either order works: a signal sent before the parent waits stays pending.
    EXPECT_EQ(mevent_wait(ev, 10000), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(map->use_counts, 2) << "the child's handle is counted in the shared record";
    // Only this process's handle goes; the child's ended with its process.
    map->use_counts = 1;
    // With the count set to 1, this destroy is the last one and tears the record down. The mapping
    // was not allocated by mevent_create, so it is not freed there and munmap releases it.
    EXPECT_EQ(mevent_destroy(ev), 0);
    munmap(mem, size);
}

TEST(MeventConcurrency, SetFromAnotherThreadWakesTheWaiter) {
    mevent_obj *ev = mevent_create(nullptr, "wake");
    ASSERT_NE(ev, nullptr);
    // Starts at 1, which mevent_wait does not return, so an unset result cannot pass for success.
    std::atomic<int64_t> result{1};
    std::atomic<bool> waiting{false};
    auto t0 = Clock::now();
    std::thread waiter([&] {
        waiting = true;
        int64_t r;
        // A wake-up without a signal (-4) is allowed; a bounded number of retries.
        for (int i = 0; i < 100 && (r = mevent_wait(ev, 10000)) == -4;) ++i;
        result = r;
    });
    while (!waiting) std::this_thread::yield();
    // The flag is raised before mevent_wait is entered, so the pause gives the waiter time to
    // block. If it has not blocked yet, the signal is counted and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mevent_set(ev), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(ms_since(t0), 10000) << "woken by the set, not by the time-out";
    mevent_destroy(ev);
}

TEST(MeventConcurrency, ManySettersEachSignalCountsOnce) {
    constexpr int kThreads = 8, kSets = 500;
    mevent_obj *ev = mevent_create(nullptr, nullptr);
    ASSERT_NE(ev, nullptr);
    std::vector<std::thread> setters;
    for (int t = 0; t < kThreads; ++t)
        setters.emplace_back([ev] {
            for (int i = 0; i < kSets; ++i) ASSERT_EQ(mevent_set(ev), 0);
        });
    int taken = 0, timeouts = 0;
    // Needs 8 * 500 = 4000 signals and allows 16000 attempts, since a wake-up whose signal was
    // already taken returns -4 and counts for nothing.
    for (int guard = 0; taken < kThreads * kSets && guard < 4 * kThreads * kSets; ++guard) {
        int64_t r = mevent_wait(ev, 5000);
        if (r == 0) ++taken;
        // Gives up on the third time-out, after about 15 seconds without a signal, so a lost one
        // ends in a failed check below.
        if (r == -3 && ++timeouts > 2) break;
    }
    for (auto &s : setters) s.join();
    EXPECT_EQ(taken, kThreads * kSets);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(mevent_wait(ev, 20), -3) << "no signal beyond the ones set";
    mevent_destroy(ev);
}

TEST(MeventConcurrency, HandlesOnOneRecordComeAndGoWhileSignalling) {
    // Held for the whole test, it keeps the handle count at 1 or more, so no short-lived handle is
    // the last and tears down the record in use.
    mevent_obj *base = mevent_create(nullptr, "pool");
    ASSERT_NE(base, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([base] {
            for (int i = 0; i < 200; ++i) {
                mevent_obj *h = mevent_create(base->map, "pool");
                ASSERT_NE(h, nullptr);
                mevent_set(h);
                // The signal just set outlives its handle, because it is stored in the record.
                mevent_destroy(h);
            }
        });
    int taken = 0;
    // Four threads with 200 signals each make 800; the guard allows four times as many attempts.
    for (int guard = 0; taken < 800 && guard < 3200; ++guard)
        if (mevent_wait(base, 5000) == 0) ++taken;
    for (auto &t : ts) t.join();
    EXPECT_EQ(taken, 800);
    // Read after the joins, when each temporary handle has been detached; only `base` is left.
    EXPECT_EQ(base->map->use_counts, 1);
    mevent_destroy(base);
}
