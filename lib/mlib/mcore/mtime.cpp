/*
 * Reads the wall clock and the monotonic clock and turns them into ticks, local calendar times and
 * time strings. The ticks, the zone offset and the string for "now" take their time from
 * mtime_now(), so an installed source drives them together. The tick functions remember their last
 * value in atomics, while the C library's zone calls run under one mutex.
 */
#include "mcore/mtime.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "mcore/hot.h"

namespace {

std::atomic<mtime_source_fn> g_source{nullptr};
std::atomic<mtime_steady_fn> g_steady_source{nullptr};
// 0 means that no tick has been given out yet, and clamp_tick() then has nothing to hold against.
std::atomic<uint64_t> g_last_ms{0};
std::atomic<uint64_t> g_last_us{0};
// Zone part of the last mtime_to_str(0): sign character in bits 16..23, minutes in 0..15.
std::atomic<uint32_t> g_zone{uint32_t('+') << 16};
std::mutex g_tz_lock;  // guards the C library's zone state (tzset, localtime_r, mktime)
std::atomic<bool> g_tz_loaded{false};

// The acquire load pairs with the release store, so once the zone is loaded callers skip the mutex
// here. The second check under the lock keeps two racing threads from both calling tzset().
void load_tz() {
    if (g_tz_loaded.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(g_tz_lock);
    if (!g_tz_loaded.load(std::memory_order_relaxed)) {
        tzset();
        g_tz_loaded.store(true, std::memory_order_release);
    }
}

// Holds a backward step below `hold` so the tick stands still until the clock catches up.
uint64_t clamp_tick(std::atomic<uint64_t> &last, uint64_t now, uint64_t hold) {
    uint64_t prev = last.load(std::memory_order_relaxed);
    // With last 5000 and hold 2000, a now of 4000 returns 5000, while 3000 is exactly 2000 behind
    // and is passed through. A failed exchange reloads prev, so the choice is made again against
    // the value another thread has stored.
    for (;;) {
        uint64_t ret = (prev != 0 && now < prev && prev - now < hold) ? prev : now;
        if (last.compare_exchange_weak(prev, ret, std::memory_order_relaxed)) return ret;
    }
}

inline void put2(char *p, unsigned v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
}

}  // namespace

void mtime_now(int64_t *sec, int64_t *usec) {
    if (mtime_source_fn fn = g_source.load(std::memory_order_relaxed)) {
        fn(sec, usec);
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = ts.tv_sec;
    *usec = ts.tv_nsec / 1000;
}

void mtime_source_set(mtime_source_fn fn) {
    g_source.store(fn);
    g_last_ms.store(0);
    g_last_us.store(0);
}

namespace {

// Nanoseconds of the monotonic clock moved to the wall clock's epoch by their distance at the
// first reading, kept for good.
int64_t steady_ns() {
    const auto mono = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    // A function-local static is initialised once even when threads race to it, so all readings
    // share the same offset.
    static const int64_t offset = [&] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec - mono();
    }();
    return mono() + offset;
}

}  // namespace

uint64_t mtime_steady_ms() {
    if (mtime_steady_fn fn = g_steady_source.load(std::memory_order_relaxed)) return fn();
    if (g_source.load(std::memory_order_relaxed)) return mtime_tick_ms();
    return uint64_t(steady_ns() / 1000000);
}

uint64_t mtime_steady_us() {
    if (mtime_steady_fn fn = g_steady_source.load(std::memory_order_relaxed)) return fn() * 1000;
    if (g_source.load(std::memory_order_relaxed)) return mtime_tick_us();
    return uint64_t(steady_ns() / 1000);
}

void mtime_steady_source_set(mtime_steady_fn fn) {
    g_steady_source.store(fn);
}

int64_t mtime_timezone(void *refresh) {
    int64_t sec, usec;
    mtime_now(&sec, &usec);
    time_t t = time_t(sec);
    tm local{};
    {
        std::lock_guard<std::mutex> g(g_tz_lock);
        if (refresh || !g_tz_loaded.load(std::memory_order_relaxed)) {
            tzset();
            g_tz_loaded.store(true, std::memory_order_release);
        }
        if (!localtime_r(&t, &local)) return 0;
    }
    // tm_gmtoff counts seconds east of UTC, so the sign is turned: one hour east, 3600, becomes
    // -3600.
    return -int64_t(local.tm_gmtoff);
}

bool mtime_localtime(int64_t sec, struct tm *out) {
    if (!out) return false;
    load_tz();
    time_t t = time_t(sec);
    std::lock_guard<std::mutex> g(g_tz_lock);
    return localtime_r(&t, out) != nullptr;
}

int64_t mtime_mktime(struct tm *local) {
    if (!local) return MTIME_INVALID;
    load_tz();
    std::lock_guard<std::mutex> g(g_tz_lock);
    time_t t = mktime(local);
    return t == time_t(-1) ? MTIME_INVALID : int64_t(t);
}

MLIB_HOT uint64_t mtime_tick_ms() {
    int64_t sec, usec;
    mtime_now(&sec, &usec);
    // 1048 / 2^20 is slightly less than 1 / 1000, so the result can read one low: 5000 us gives 4
    // ms. At 999999 us it gives 999, so the fraction never carries into the next second.
    uint64_t v = uint64_t(sec) * 1000 + ((uint64_t(usec) * 1048) >> 20);
    return clamp_tick(g_last_ms, v, 2000);
}

uint64_t mtime_tick_us() {
    int64_t sec, usec;
    mtime_now(&sec, &usec);
    uint64_t v = uint64_t(sec) * 1000000 + uint64_t(usec);
    return clamp_tick(g_last_us, v, 2000000);
}

const char *mtime_to_str(uint64_t sec) {
    // Each thread has its own four buffers, so a string stays valid while its caller formats
    // a line, whatever other threads do.
    thread_local char bufs[4][32];
    thread_local unsigned next = 0;
    thread_local int last = -1;
    thread_local uint64_t last_sec = 0, last_ms = 0;

    load_tz();
    uint64_t ms = 0;
    if (sec == 0) {
        int64_t s, us;
        mtime_now(&s, &us);
        sec = uint64_t(s);
        ms = uint64_t(us) / 1000;
        int64_t west = mtime_timezone(nullptr);
        // An offset of less than a minute east rounds to zero minutes and takes the minus sign, as
        // UTC does. One hour east, west = -3600, gives '+' and 60 minutes.
        char sign = west < -59 ? '+' : '-';
        uint64_t minutes = uint64_t(west < 0 ? -west : west) / 60;
        g_zone.store((uint32_t(uint8_t(sign)) << 16) | uint32_t(minutes & 0xFFFF), std::memory_order_relaxed);
    }
    // Compared after ms is known, so repeated calls within one millisecond return the same buffer
    // and use up no turn.
    if (last >= 0 && sec == last_sec && ms == last_ms) return bufs[last];

    time_t t = time_t(sec);
    tm u{};
    gmtime_r(&t, &u);
    // Loaded once, so that the sign and the minutes come from the same store even if another
    // thread refreshes the zone meanwhile.
    uint32_t zone = g_zone.load(std::memory_order_relaxed);
    unsigned zmin = zone & 0xFFFF;

    char *p = bufs[next];
    unsigned year = unsigned(u.tm_year + 1900);
    put2(p, year / 100);
    put2(p + 2, year % 100);
    p[4] = '-';
    put2(p + 5, unsigned(u.tm_mon + 1));
    p[7] = '-';
    put2(p + 8, unsigned(u.tm_mday));
    p[10] = ' ';
    put2(p + 11, unsigned(u.tm_hour));
    p[13] = ':';
    put2(p + 14, unsigned(u.tm_min));
    p[16] = ':';
    put2(p + 17, unsigned(u.tm_sec));
    p[19] = '.';
    p[20] = char('0' + ms / 100 % 10);
    put2(p + 21, unsigned(ms % 100));
    p[23] = char(zone >> 16);
    put2(p + 24, zmin / 60);
    p[26] = ':';
    put2(p + 27, zmin % 60);
    p[29] = 0;

    last = int(next);
    last_sec = sec;
    last_ms = ms;
    next = (next + 1) & 3;
    return p;
}
