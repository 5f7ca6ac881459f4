// Clocks of the platform layer: a monotonic clock for timers and the calendar clock.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

struct WallTime {
    int64_t sec = 0;   // seconds since the epoch
    int64_t usec = 0;  // 0 .. 999999
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary origin; never goes backwards. Timers run on it.
    virtual int64_t monotonic_ms() = 0;
    // Calendar time.
    virtual WallTime wall() = 0;

    int64_t wall_ms() {
        WallTime w = wall();
        return w.sec * 1000 + w.usec / 1000;
    }
};

// The machine's clocks. The calendar time is read through the core library's seam
// (mtime_now), so a test that replaces that source sees it here too. The monotonic time
// comes from the kernel's steady clock: timers must not jump when the calendar is set.
class SystemClock final : public Clock {
  public:
    int64_t monotonic_ms() override;
    WallTime wall() override;
};

// A clock that only moves when told to; both readings advance together.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(int64_t start_ms = 0, WallTime wall = {1400000000, 0});
    int64_t monotonic_ms() override;
    WallTime wall() override;
    // Moves both clocks forward; a negative step is ignored (logged).
    void advance(int64_t ms);
    // Sets the calendar time only (the monotonic time keeps its value).
    void set_wall(WallTime wall);

  private:
    std::atomic<int64_t> mono_ms_;
    std::atomic<int64_t> wall_us_;
};

}  // namespace platform
