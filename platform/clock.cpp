/*
 * Reads the system's monotonic and calendar clocks, and implements a manual pair that moves only
 * on request. ManualClock holds its calendar time as one microsecond count, so advancing is a
 * plain addition and wall() splits the count again.
 */
#include "platform/clock.h"

#include <chrono>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.clock")

namespace platform {

int64_t SystemClock::monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

WallTime SystemClock::wall() {
    WallTime w;
    mtime_now(&w.sec, &w.usec);
    return w;
}

ManualClock::ManualClock(int64_t start_ms, WallTime wall)
    : mono_ms_(start_ms), wall_us_(wall.sec * 1000000 + wall.usec) {}

int64_t ManualClock::monotonic_ms() {
    return mono_ms_.load();
}

WallTime ManualClock::wall() {
    int64_t us = wall_us_.load();
    int64_t sec = us / 1000000, rem = us % 1000000;
    // Division truncates towards zero, so times before the epoch need a borrow: -1 us gives sec 0,
    // rem -1, which becomes sec -1, usec 999999.
    if (rem < 0) {
        rem += 1000000;
        --sec;
    }
    return WallTime{sec, rem};
}

void ManualClock::advance(int64_t ms) {
    if (ms < 0) {
        MLOG_T(2, "warn: ManualClock::advance(ms[%ld]) ignored a backward step. %s:%d\n", long(ms), MLOG_AT);
        return;
    }
    mono_ms_.fetch_add(ms);
    wall_us_.fetch_add(ms * 1000);
}

void ManualClock::set_wall(WallTime wall) {
    wall_us_.store(wall.sec * 1000000 + wall.usec);
}

}  // namespace platform
