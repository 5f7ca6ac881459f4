// The engine lock E and the engine's allocator.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "mmec/mec_internal.h"
#include "mmedia/media_lock_check.h"

std::mutex mec_global_mutex;

void mec__lock(const char *file, int line) {
    media_lock_check_take(media_lock_rank_engine, &mec_global_mutex, file, line);
    mec_global_mutex.lock();
}

void mec__unlock(const char *file, int line) {
    media_lock_check_drop(media_lock_rank_engine, &mec_global_mutex, file, line);
    mec_global_mutex.unlock();
}

bool mec__locked_here() {
    return media_lock_check_holds(media_lock_rank_engine, &mec_global_mutex);
}

void mec__wait(std::condition_variable &cv, const char *file, int line) {
    media_lock_check_drop(media_lock_rank_engine, &mec_global_mutex, file, line);
    std::unique_lock<std::mutex> lk(mec_global_mutex, std::adopt_lock);
    cv.wait(lk);
    lk.release();
    media_lock_check_take(media_lock_rank_engine, &mec_global_mutex, file, line);
}

// ---------------------------------------------------------------------------------------------

namespace {

// > 0 while a failure is armed: the allocation that takes it from 1 to 0 fails.
std::atomic<int64_t> g_fail_countdown{0};
// Thread whose allocations count (0: every thread).
std::atomic<uint64_t> g_fail_thread{0};

uint64_t this_thread_key() {
    return static_cast<uint64_t>(pthread_self());
}

bool alloc_fails() {
    if (g_fail_countdown.load(std::memory_order_relaxed) <= 0) return false;
    const uint64_t t = g_fail_thread.load(std::memory_order_relaxed);
    return (t == 0 || t == this_thread_key()) &&
           g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void *mec__alloc(size_t size) {
    return alloc_fails() ? nullptr : std::calloc(1, size ? size : 1);
}

void mec__free(void *p) {
    std::free(p);
}

void mec__alloc_fail_nth(uint64_t nth, bool this_thread_only) {
    g_fail_countdown.store(0, std::memory_order_relaxed);
    g_fail_thread.store(this_thread_only ? this_thread_key() : 0, std::memory_order_relaxed);
    g_fail_countdown.store(static_cast<int64_t>(nth), std::memory_order_relaxed);
}

bool mec__alloc_fail_armed() {
    return g_fail_countdown.load(std::memory_order_relaxed) > 0;
}
