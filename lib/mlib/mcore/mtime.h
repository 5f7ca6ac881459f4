// Wall-clock and monotonic-ish time of the core library, with a seam for tests.
#pragma once
#include <cstdint>
#include <ctime>

// The current wall-clock time as seconds and microseconds since the epoch.
typedef void (*mtime_source_fn)(int64_t *sec, int64_t *usec);

// Time string: UTC calendar time to the millisecond and the local zone offset,
// "YYYY-MM-DD hh:mm:ss.mmm+hh:mm" (29 characters). `sec` 0 means now and refreshes the zone
// part; any other value is formatted with ".000" and the zone part of the last call with 0.
// The result stays valid on the calling thread until four further calls with other times.
const char *mtime_to_str(uint64_t sec);
// Milliseconds / microseconds since the epoch; a backward step of the clock under 2 s is held
// (the last value is returned again), a larger one is passed through.
uint64_t mtime_tick_ms();
uint64_t mtime_tick_us();
// Seconds west of UTC of the local zone; the zone setting is reloaded on the first call and on
// every call with a non-null argument.
int64_t mtime_timezone(void *refresh);

// Local calendar time of `sec` (false on failure) and its inverse (-1 on failure). The C library's
// time-zone state is reloaded by mtime_timezone; every conversion goes through these two so that a
// reload never races a conversion on another thread.
bool mtime_localtime(int64_t sec, struct tm *out);
int64_t mtime_mktime(struct tm *local);
// The failure result of mtime_mktime (like mktime's, it is also the second before 1970).
constexpr int64_t MTIME_INVALID = -1;

// Current wall-clock time through the seam (what every time function of the library reads).
void mtime_now(int64_t *sec, int64_t *usec);
// Replaces the wall clock for tests (null restores the system clock) and forgets the last
// tick values so that the new source starts clean.
void mtime_source_set(mtime_source_fn fn);

// Milliseconds on a clock that no setting of the wall clock moves: the system's monotonic clock,
// lined up with the wall clock at its first reading. For spans that end up in media (a source's
// pause) and for the graph's waits: a wall clock stepped by its time service, or caught up after
// the machine was suspended, would put the step into them. With a steady source installed it
// reads that; else, with a wall-clock source installed, it reads mtime_tick_ms, so that a test's
// clock drives both.
uint64_t mtime_steady_ms();
// The same clock in microseconds (the installed steady source's milliseconds x 1000).
uint64_t mtime_steady_us();
typedef uint64_t (*mtime_steady_fn)();
// Replaces the steady clock for tests (null restores the default).
void mtime_steady_source_set(mtime_steady_fn fn);
