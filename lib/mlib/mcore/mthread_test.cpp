/*
 * Checks mthread_create() on a working and on a refused call. The started thread inspects itself,
 * leaves its findings in a probe shared with the test and signals an event; the null routine must
 * give 0 and exactly one log line.
 */
#include "mcore/mthread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "mcore/mevent.h"
#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

struct ThreadProbe {
    mevent_obj *done = mevent_create(nullptr, nullptr);
    std::atomic<uint64_t> self{0};
    // -1 stays here when the thread's attributes cannot be read, so the comparison with
    // PTHREAD_CREATE_DETACHED then fails.
    std::atomic<int> detach_state{-1};
    ~ThreadProbe() { mevent_destroy(done); }
};

void *probe_routine(void *data) {
    auto *p = static_cast<ThreadProbe *>(data);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int state = -1;
        pthread_attr_getdetachstate(&attr, &state);
        p->detach_state = state;
        pthread_attr_destroy(&attr);
    }
    // Stored before the event is set, because the test reads the fields as soon as its wait
    // returns.
    p->self = uint64_t(pthread_self());
    mevent_set(p->done);  // last touch of the probe: the test may free it now
    return nullptr;
}

}  // namespace

TEST(MthreadConcurrency, RunsRoutineOnADetachedThread) {
    ThreadProbe probe;
    int64_t id = mthread_create(probe_routine, &probe);
    ASSERT_NE(id, 0);
    ASSERT_EQ(mevent_wait(probe.done, 5000), 0);
    EXPECT_EQ(probe.self.load(), uint64_t(id)) << "the result is the new thread's identifier";
    EXPECT_EQ(probe.detach_state.load(), PTHREAD_CREATE_DETACHED);
}

TEST(Mthread, NullRoutineIsRejectedAndLogged) {
    test_support::log_capture cap;
    int tag = 0;
    EXPECT_EQ(mthread_create(nullptr, &tag), 0);
    cap.stop();
    ASSERT_EQ(cap.lines.size(), 1u);
    // The prefix expects a null pointer printed as (nil), the way glibc's %p writes it.
    EXPECT_EQ(cap.lines[0].rfind("err:mthread_create(routine[(nil)], data[0x", 0), 0u) << cap.lines[0];
    EXPECT_NE(cap.lines[0].find("]) failed with invalid param. mthread.cpp:"), std::string::npos)
        << cap.lines[0];
}
