// Internals of the engine shared by its source files and its tests: the engine lock E with its
// condition, and the engine's allocator with the test seam that fails a chosen allocation.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// The engine lock E

// One process-wide lock over every engine, every chl and the module record. Constant-initialised:
// usable by whichever thread comes first. Lock order: a channel lock, then E, then the global
// media lock G; E is never held while the engine calls into the graph (its snapshot aside) or
// into the app.
extern std::mutex mec_global_mutex;

// Take / release E (reported to the media lock checker).
void mec__lock(const char *file, int line);
void mec__unlock(const char *file, int line);
// Whether the calling thread holds E (always false when the lock checker is compiled out).
bool mec__locked_here();

// Waits on `cv` with E held on entry and on return (E is released while waiting).
void mec__wait(std::condition_variable &cv, const char *file, int line);
// The same for at most `ms` milliseconds; false when the time ran out.
bool mec__wait_for(std::condition_variable &cv, int64_t ms, const char *file, int line);

// E for a scope.
class mec__lock_guard {
  public:
    mec__lock_guard(const char *file, int line) : file_(file), line_(line) { mec__lock(file, line); }
    ~mec__lock_guard() { mec__unlock(file_, line_); }
    mec__lock_guard(const mec__lock_guard &) = delete;
    mec__lock_guard &operator=(const mec__lock_guard &) = delete;

  private:
    const char *file_;
    int line_;
};

// E released for a scope (a call out of the engine) and taken again at its end.
class mec__unlock_guard {
  public:
    mec__unlock_guard(const char *file, int line) : file_(file), line_(line) { mec__unlock(file, line); }
    ~mec__unlock_guard() { mec__lock(file_, line_); }
    mec__unlock_guard(const mec__unlock_guard &) = delete;
    mec__unlock_guard &operator=(const mec__unlock_guard &) = delete;

  private:
    const char *file_;
    int line_;
};

// ---------------------------------------------------------------------------------------------
// Callbacks into the app

struct mec_obj;

// The engine's callbacks that the calling thread is running now (they enclose the caller: it was
// called back into the engine from inside them). An engine being destroyed waits for the other
// threads' callbacks only.
uint64_t mec__own_callbacks(const mec_obj *engine);

// Holds on an engine for work that releases E while it uses the engine (E held for each call).
// A destroyed engine whose last hold goes is freed.
void mec__engine_hold(mec_obj *engine);
void mec__engine_release(mec_obj *engine);
// One use of a graph object (channel, stream), taken and dropped under the global media lock G;
// the last release of a dead object frees it.
void mec__graph_hold(void *obj);
void mec__graph_release(void *obj);
// Around an app callback (E held): the thread's holds are parked meanwhile, and the callback is
// counted as the thread's own.
void mec__callback_enter(mec_obj *engine);
void mec__callback_leave(mec_obj *engine);
// The canvas busy count of an engine, raised around the pack callbacks (inside
// mec__callback_enter / leave), and the part of it the calling thread raised: a thread inside
// such a callback never waits for its own.
void mec__canvas_busy_enter(mec_obj *engine);
void mec__canvas_busy_leave(mec_obj *engine);
uint64_t mec__own_canvas_busy(const mec_obj *engine);
// The holds of other threads that are not parked in a callback (E held).
uint64_t mec__engine_busy_elsewhere(const mec_obj *engine);
// Notified (under E) whenever a callback of any engine has returned or a hold has gone.
std::condition_variable &mec__callbacks_cv();

// ---------------------------------------------------------------------------------------------
// Allocation

// Zeroed memory of the engine, released with mec__free. Every allocation of the engine's own
// records goes through here so that tests can make any one of them fail.
void *mec__alloc(size_t size);
void mec__free(void *p);
// Test seam: the `nth` allocation from now on (1 = the next one) fails, once; 0 disarms. With
// `this_thread_only` only the calling thread's allocations count.
void mec__alloc_fail_nth(uint64_t nth, bool this_thread_only);
// True while an armed failure has not happened yet.
bool mec__alloc_fail_armed();
