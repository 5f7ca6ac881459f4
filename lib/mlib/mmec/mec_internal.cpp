// The engine lock E and the engine's allocator.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <cstdlib>

#include "mmec/mec_internal.h"

#include "mmec/mec.h"
#include "mmedia/media_internal.h"
#include "mmedia/media_lock_check.h"

// Implements the engine lock E, the per-thread accounting of engine holds and app callbacks, and
// the allocator with its failure seam. Lock operations go through the lock checker as well as the
// mutex, so the two must change together. The hold and callback counters live twice, in the engine
// and in a thread-local list. Subtracting one from the other tells a thread what the others are
// still doing. The counters are plain integers and rely on E being held, while the allocator's
// seam uses atomics and needs no lock.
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
    // Adopts the mutex the caller already locked. The release() after the wait detaches it again,
    // since otherwise the destructor would unlock E and the caller would return without it.
    std::unique_lock<std::mutex> lk(mec_global_mutex, std::adopt_lock);
    cv.wait(lk);
    lk.release();
    media_lock_check_take(media_lock_rank_engine, &mec_global_mutex, file, line);
}

bool mec__wait_for(std::condition_variable &cv, int64_t ms, const char *file, int line) {
    media_lock_check_drop(media_lock_rank_engine, &mec_global_mutex, file, line);
    std::unique_lock<std::mutex> lk(mec_global_mutex, std::adopt_lock);
    // A spurious wake-up also counts as no_timeout, so true does not prove the awaited condition
    // and callers must test it again. A negative `ms` is treated as 0.
    const bool woken =
        cv.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0)) == std::cv_status::no_timeout;
    lk.release();
    media_lock_check_take(media_lock_rank_engine, &mec_global_mutex, file, line);
    return woken;
}

// ---------------------------------------------------------------------------------------------
// Callbacks into the app

namespace {

// What the thread does in an engine now: callbacks it is inside of (innermost may be of another
// engine), holds it has, and the part of them parked while it is in a callback.
struct own_state {
    const mec_obj *engine;
    uint64_t callbacks;
    uint64_t holds;
    uint64_t parked;
    std::vector<uint64_t> parked_at;  // per callback level, what its entry parked
    uint64_t canvas;                  // canvas busy counts it raised (inside its callbacks)
};
thread_local std::vector<own_state> t_own;

std::condition_variable g_callbacks_cv;

own_state *own_find(const mec_obj *e) {
    for (own_state &s : t_own)
        if (s.engine == e) return &s;
    return nullptr;
}

// The reference points into a vector: a later own_get for another engine or an own_trim can
// invalidate it.
own_state &own_get(const mec_obj *e) {
    if (own_state *s = own_find(e)) return *s;
    t_own.push_back(own_state{e, 0, 0, 0, {}, 0});
    return t_own.back();
}

void own_trim(const mec_obj *e) {
    std::erase_if(t_own, [&](const own_state &s) { return s.engine == e && !s.callbacks && !s.holds; });
}

}  // namespace

uint64_t mec__own_callbacks(const mec_obj *engine) {
    const own_state *s = own_find(engine);
    return s ? s->callbacks : 0;
}

void mec__graph_hold(void *obj) {
    media__global_guard g(MLOG_AT);
    media___object_hold(obj);
}

void mec__graph_release(void *obj) {
    media__global_guard g(MLOG_AT);
    media___object_release(obj);
}

void mec__engine_hold(mec_obj *e) {
    ++e->holds;
    ++own_get(e).holds;
}

// E must be held. The engine may be freed here, so the caller must not touch `e` afterwards unless
// it has another hold.
void mec__engine_release(mec_obj *e) {
    if (own_state *s = own_find(e)) {
        --s->holds;
        own_trim(e);
    }
    g_callbacks_cv.notify_all();
    if (--e->holds == 0 && e->free_pending) mec__free(e);
}

void mec__callback_enter(mec_obj *e) {
    own_state &s = own_get(e);
    // Parks only what outer levels have not parked yet. With 2 holds the first callback parks 2;
    // if one more hold is taken inside it, a nested callback parks 3 - 2 = 1. Leaving pops 1, then
    // 2.
    const uint64_t p = s.holds - s.parked;
    s.parked += p;
    s.parked_at.push_back(p);
    e->parked += p;
    ++s.callbacks;
}

void mec__callback_leave(mec_obj *e) {
    own_state &s = own_get(e);
    const uint64_t p = s.parked_at.empty() ? 0 : s.parked_at.back();
    if (!s.parked_at.empty()) s.parked_at.pop_back();
    s.parked -= p;
    e->parked -= p;
    --s.callbacks;
    own_trim(e);
    g_callbacks_cv.notify_all();
}

void mec__canvas_busy_enter(mec_obj *e) {
    ++e->canvas_busy;
    ++own_get(e).canvas;
}

void mec__canvas_busy_leave(mec_obj *e) {
    --e->canvas_busy;
    if (own_state *s = own_find(e)) --s->canvas;
    g_callbacks_cv.notify_all();
}

uint64_t mec__own_canvas_busy(const mec_obj *e) {
    const own_state *s = own_find(e);
    return s ? s->canvas : 0;
}

uint64_t mec__engine_busy_elsewhere(const mec_obj *e) {
    const own_state *s = own_find(e);
    const uint64_t mine = s ? s->holds - s->parked : 0;
    // Example: thread A has 2 holds, both parked, and thread B has 1 active, so the engine shows 3
    // holds and 2 parked. A gets 3 - 2 - 0 = 1, B gets 3 - 2 - 1 = 0.
    return e->holds - e->parked - mine;
}

std::condition_variable &mec__callbacks_cv() {
    return g_callbacks_cv;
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
    // The thread test comes first, so allocations of other threads do not use up the countdown.
    // Armed with 2, the first allocation sees 2 and succeeds, the second sees 1 and fails.
    return (t == 0 || t == this_thread_key()) &&
           g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void *mec__alloc(size_t size) {
    // A zero size becomes 1 byte, so that null means failure and not an empty request.
    return alloc_fails() ? nullptr : std::calloc(1, size ? size : 1);
}

void mec__free(void *p) {
    std::free(p);
}

void mec__alloc_fail_nth(uint64_t nth, bool this_thread_only) {
    // Disarmed first, so that an old countdown is not applied to the new thread filter.
    g_fail_countdown.store(0, std::memory_order_relaxed);
    g_fail_thread.store(this_thread_only ? this_thread_key() : 0, std::memory_order_relaxed);
    g_fail_countdown.store(static_cast<int64_t>(nth), std::memory_order_relaxed);
}

bool mec__alloc_fail_armed() {
    return g_fail_countdown.load(std::memory_order_relaxed) > 0;
}
