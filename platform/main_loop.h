// The app's main thread: one run loop that runs posted tasks and timers in order.
//
// Screens, replies and model updates all run on it. Workers hand results over with
// post_and_wait, which blocks the worker until the main thread has run the task, so what
// the task borrows from the worker lives exactly as long as the task runs.
//
// RunLoop runs either on its own (run() blocks the calling thread) or inside another
// event loop: set a wake-up hook, and whenever the hook fires make the host loop call
// pump() on the main thread (next_timer_delay_ms() tells when timers want the next pump).
// ManualMainLoop is the test double: nothing runs until the test pumps or advances its
// manual clock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace platform {

using Task = std::function<void()>;
// A timer's id; 0 is never a timer.
using TimerId = uint64_t;
// A repeating timer's tick gets its own id, so that it can cancel itself.
using TimerTick = std::function<void(TimerId)>;

enum class WaitResult {
    ran,      // the task ran to its end (on the main thread, or inline on it)
    not_run,  // the loop had stopped, or stopped before it came to the task
};

class MainLoop {
  public:
    virtual ~MainLoop() = default;
    // Queues a task for the main thread. False (task dropped) once the loop has stopped.
    virtual bool post(Task task) = 0;
    // Runs the task on the main thread and returns when it has run. On the main thread
    // itself the task runs at once, inline. Never hangs on a stopped loop: a loop that is
    // stopped, or stops while the task waits in its queue, gives not_run.
    virtual WaitResult post_and_wait(Task task) = 0;
    // Runs the task once, `delay_ms` from now (negative counts as 0). 0 once stopped.
    virtual TimerId post_after(int64_t delay_ms, Task task) = 0;
    // A timer that ticks every `interval_ms` (below 1 counts as 1), first one interval from
    // now. Late ticks are not made up: a tick that is overdue by several intervals fires
    // once. 0 once stopped.
    virtual TimerId add_timer(int64_t interval_ms, TimerTick tick) = 0;
    // Cancels a timer, also from inside its own tick (it does not fire again). False when
    // the timer is unknown, has fired its one time or was cancelled already.
    virtual bool cancel_timer(TimerId id) = 0;
    virtual bool is_main_thread() const = 0;
    // Stops the loop for good: queued tasks and timers are dropped (their waiters get
    // not_run) and run() returns. Safe from any thread and from inside a task.
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

class RunLoop : public MainLoop {
  public:
    // The constructing thread is the main thread until run() is called elsewhere.
    explicit RunLoop(Clock &clock);
    ~RunLoop() override;
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    bool post(Task task) override;
    WaitResult post_and_wait(Task task) override;
    TimerId post_after(int64_t delay_ms, Task task) override;
    TimerId add_timer(int64_t interval_ms, TimerTick tick) override;
    bool cancel_timer(TimerId id) override;
    bool is_main_thread() const override;
    void stop() override;
    bool stopped() const override;

    // Makes the calling thread the main thread and runs tasks and timers until stop().
    void run();
    // One pass without blocking, on the main thread: the tasks queued when the call began
    // (a task posted meanwhile waits for the next pass), then every timer due now. Returns
    // the number of tasks and ticks run.
    size_t pump();
    // Called, from any thread, whenever new work arrives or the loop stops: the hook of a
    // host event loop that then schedules pump() on the main thread. Null removes it.
    void set_wakeup(std::function<void()> hook);
    // Milliseconds until the earliest timer is due (0 when overdue); none without timers.
    std::optional<int64_t> next_timer_delay_ms() const;
    // Makes the calling thread the main thread.
    void bind_current_thread();
    size_t pending_tasks() const;
    size_t timer_count() const;

  protected:
    Clock &clock_;
    // Runs the tasks queued now; returns how many ran.
    size_t run_queued_tasks();
    // Fires every timer due at `now` once (in order of due time, then of creation).
    size_t fire_due_timers(int64_t now);
    // Earliest due time, if any timer exists.
    std::optional<int64_t> earliest_due() const;
    // Fires the earliest timer if it is due at or before `limit`. False when none is.
    bool fire_earliest_due_by(int64_t limit);
    // Blocks up to `ms` of real time until a task is queued or the loop stops.
    void wait_for_work(int64_t ms);

  private:
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        int state = 0;  // 0 waiting, 1 ran, 2 dropped
        void finish(int s);
    };
    struct Item {
        Task task;
        std::shared_ptr<Waiter> waiter;
    };
    struct Timer {
        int64_t due = 0;
        int64_t interval = 0;  // 0: fires once
        TimerTick tick;
        bool firing = false;
    };

    void wake();
    TimerId add(int64_t delay, int64_t interval, TimerTick tick);
    bool fire(TimerId id, int64_t now);
    void run_item(Item &item);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::map<TimerId, Timer> timers_;
    std::set<std::pair<int64_t, TimerId>> order_;  // armed timers by due time, then id
    bool stopped_flag_ = false;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> main_id_;
    std::atomic<TimerId> next_id_{1};

    std::mutex hook_m_;
    std::function<void()> hook_;
    // Threads inside post, post_and_wait (before it waits), the timer calls or stop: the
    // destructor lets them leave before the loop's memory goes.
    std::atomic<int> callers_{0};
    struct CallerGuard;
};

// The test double of the main loop over a manual clock. The test thread is the main thread.
class ManualMainLoop final : public RunLoop {
  public:
    explicit ManualMainLoop(ManualClock &clock);
    // Moves the clock forward by `ms`, stopping at each due timer on the way and firing the
    // timers in order of due time (the clock reads the due time while a tick runs); queued
    // tasks run before each tick and at the end.
    void advance(int64_t ms);
    // Pumps (without moving the clock) until `done` is true or `real_timeout_ms` of real
    // time have passed, sleeping while nothing is queued: for real worker threads that wait
    // on the main loop. True when `done` became true.
    bool run_until(const std::function<bool()> &done, int64_t real_timeout_ms);

  private:
    ManualClock &manual_;
};

}  // namespace platform
