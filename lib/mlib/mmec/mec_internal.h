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
