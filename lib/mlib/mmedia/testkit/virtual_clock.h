// A virtual clock for the media graph: time moves only when the test moves it, and the graph's
// queue threads sleep and wait on it. Moving the time wakes every thread whose deadline has come,
// in deadline order, and returns once every queue thread is blocked again (in a wait or sleep
// whose deadline lies ahead): what the threads did at each moment is done when advance returns,
// so a test of the flow rules gives the same result on every run.
//
//   testkit::virtual_clock clock;      // installed until it goes (create the module after it)
//   write a sample ...; clock.settle();   // the queue thread took it
//   clock.advance(800);                // every sleep and wait due within 800 ms ran
//
// The clock counts the queue threads the graph starts; a test that writes from other threads
// as well should use the system clock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mmedia/media_clock.h"

namespace testkit {

class virtual_clock final : public media_clock {
  public:
    // Installs itself (starting at `start_ms`); the destructor waits (bounded) for the queue
    // threads that started on it to end and installs the system clock again.
    explicit virtual_clock(uint64_t start_ms = 1000000000);
    ~virtual_clock() override;
    virtual_clock(const virtual_clock &) = delete;
    virtual_clock &operator=(const virtual_clock &) = delete;

    // Moves the time forward by `ms`, stopping at every deadline of a blocked thread on the way.
    // False when the threads did not settle within a few seconds of real time.
    bool advance(uint64_t ms);
    // Waits until every queue thread is blocked on the clock with nothing to wake it (bounded).
    bool settle();
    uint64_t now() const;
    // Queue threads started and not yet ended.
    int64_t threads() const;

    uint64_t tick_ms() override;
    int64_t wait(mevent_obj *ev, uint64_t ms) override;
    int64_t set(mevent_obj *ev) override;
    uint64_t sleep_token() override;
    void sleep(uint64_t ms, uint64_t token) override;
    void wake_sleepers() override;
    void poll(uint64_t ms) override;
    void thread_begin() override;
    void thread_end() override;

  private:
    struct waiter {
        uint64_t deadline;
        mevent_obj *ev;  // null for a sleep
        uint64_t token;
    };
    bool ready(const waiter &w) const;
    bool quiet() const;
    bool settle_locked(std::unique_lock<std::mutex> &lk);
    void block(std::unique_lock<std::mutex> &lk, waiter &w);

    mutable std::mutex m_;
    std::condition_variable cv_;
    uint64_t now_;
    uint64_t generation_ = 0;
    int64_t running_ = 0;
    std::vector<waiter *> blocked_;
};

}  // namespace testkit
