// Checker of the media locks a thread holds (debug and test builds; a Release build compiles it
// out and media_lock_check_enabled() answers false).
//
// There is one legal order: at most one channel lock, then the engine lock, then the global media
// lock. A thread that takes a lock out of that order, a second channel lock, or a lock it already
// holds would hang (the locks are not recursive) or risk a deadlock with another thread; the
// checker stops the process at once instead, with a message naming both locks and where they were
// taken. Releasing a lock the thread does not hold stops it as well.
//
// Every owner of a media lock reports to it: the graph for the global and channel locks, the
// engine for its own lock. Tests read what a thread holds to assert, for example, that a handler
// ran under its own channel lock only.
#pragma once
#include <cstdint>

enum media_lock_rank : int64_t {
    media_lock_rank_channel = 1,
    media_lock_rank_engine = 2,
    media_lock_rank_global = 3,
};

struct media_lock_held {
    int64_t rank;
    const void *lock;  // a channel's media_lock handle, the engine lock, the global lock
    const char *file;  // where it was taken
    int line;
};

bool media_lock_check_enabled();
// Called right before the thread blocks on `lock`; stops the process when the order is broken.
void media_lock_check_take(int64_t rank, const void *lock, const char *file, int line);
// Called when the thread lets `lock` go; stops the process when it does not hold it.
void media_lock_check_drop(int64_t rank, const void *lock, const char *file, int line);
// The locks the calling thread holds, oldest first: up to `max` entries into `out`. Result: the
// number held (0 when the checker is compiled out).
int64_t media_lock_check_held(media_lock_held *out, int64_t max);
// Whether the calling thread holds `lock` of that rank (null lock: any lock of the rank).
bool media_lock_check_holds(int64_t rank, const void *lock);
