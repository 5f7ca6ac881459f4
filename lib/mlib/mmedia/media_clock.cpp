// The system clock of the graph: the core library's steady tick, real event waits and real sleeps.
#include "mmedia/media_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mcore/mevent.h"
#include "mcore/mtime.h"

namespace {

class system_clock final : public media_clock {
  public:
    uint64_t tick_ms() override { return mtime_steady_ms(); }
    int64_t wait(mevent_obj *ev, uint64_t ms) override { return mevent_wait(ev, ms); }
    int64_t set(mevent_obj *ev) override { return mevent_set(ev); }
    uint64_t sleep_token() override {
        std::lock_guard<std::mutex> g(m_);
        return generation_;
    }
    void sleep(uint64_t ms, uint64_t token) override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return generation_ != token; });
    }
    void wake_sleepers() override {
        {
            std::lock_guard<std::mutex> g(m_);
            ++generation_;
        }
        cv_.notify_all();
    }
    void poll(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};

// Never destroyed: detached queue threads may sleep on it while the process exits.
system_clock *system_instance() {
    static auto *c = new system_clock;
    return c;
}

std::atomic<media_clock *> g_clock{nullptr};

}  // namespace

media_clock *media_clock_get() {
    media_clock *c = g_clock.load(std::memory_order_acquire);
    return c ? c : system_instance();
}

void media_clock_install(media_clock *clock) {
    g_clock.store(clock, std::memory_order_release);
}
