/*
 * Runs tasks and timers on one thread while other threads feed it. Work enters the queue or the
 * timer map under m_, wake() then signals the condition variable and the host's hook, and pump()
 * takes work out and runs it. Tasks, ticks and the hook run with no loop lock held, so they may
 * call back into the loop. An armed timer has one entry in order_, which is gone while its tick
 * runs. stop() is final: it refuses new work and releases workers still queued. ManualMainLoop
 * drives the same steps with a clock moved by hand.
 */
#include "platform/main_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.main_loop")

namespace platform {

namespace {

// A task or tick that throws must not take the main thread down with it.
template <typename F>
void run_guarded(const char *what, F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        MLOG_T(1, "err: RunLoop %s threw [%s]. %s:%d\n", what, e.what(), MLOG_AT);
    } catch (...) {
        MLOG_T(1, "err: RunLoop %s threw. %s:%d\n", what, MLOG_AT);
    }
}

}  // namespace

void RunLoop::Waiter::finish(int s) {
    {
        std::lock_guard<std::mutex> g(m);
        state = s;
    }
    cv.notify_all();
}

struct RunLoop::CallerGuard {
    std::atomic<int> &n;
    explicit CallerGuard(std::atomic<int> &c) : n(c) { n.fetch_add(1); }
    ~CallerGuard() { n.fetch_sub(1); }
};

RunLoop::RunLoop(Clock &clock) : clock_(clock), main_id_(std::this_thread::get_id()) {}

RunLoop::~RunLoop() {
    // Has to come before the wait below: it turns new work away and releases the workers whose
    // tasks are still queued.
    stop();
    // A worker that queued a task may still be on its way out of post_and_wait.
    while (callers_.load() > 0) std::this_thread::yield();
}

void RunLoop::bind_current_thread() {
    main_id_.store(std::this_thread::get_id());
}

bool RunLoop::is_main_thread() const {
    return main_id_.load() == std::this_thread::get_id();
}

bool RunLoop::stopped() const {
    return stopped_.load();
}

void RunLoop::set_wakeup(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(hook_m_);
    hook_ = std::move(hook);
}

// The hook is copied under its lock and called outside it, so it may call set_wakeup() itself. A
// copy taken just before set_wakeup() replaces the hook can still run afterwards, so what the hook
// captures has to outlive such a call.
void RunLoop::wake() {
    cv_.notify_all();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(hook_m_);
        hook = hook_;
    }
    if (hook) run_guarded("wake-up hook", hook);
}

bool RunLoop::post(Task task) {
    if (!task) return false;
    CallerGuard guard(callers_);
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopped_flag_) {
            MLOG_T(4, "info: RunLoop::post() dropped a task: the loop has stopped. %s:%d\n", MLOG_AT);
            return false;
        }
        queue_.push_back(Item{std::move(task), nullptr});
    }
    wake();
    return true;
}

WaitResult RunLoop::post_and_wait(Task task) {
    if (stopped_.load()) return WaitResult::not_run;
    if (!task) return WaitResult::ran;
    // Queueing here would make the main thread wait for itself. Running inline also means the task
    // overtakes those already queued.
    if (is_main_thread()) {
        run_guarded("task", task);
        return WaitResult::ran;
    }
    // Shared between the worker and the queue item because either may finish last: the worker can
    // see the new state and leave while finish() is still about to notify, and the item's
    // reference keeps the condition variable alive until then.
    auto waiter = std::make_shared<Waiter>();
    {
        CallerGuard guard(callers_);
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopped_flag_) return WaitResult::not_run;
            queue_.push_back(Item{std::move(task), waiter});
        }
        wake();
    }
    // From here on only the waiter is touched: the loop may go meanwhile.
    std::unique_lock<std::mutex> lk(waiter->m);
    waiter->cv.wait(lk, [&] { return waiter->state != 0; });
    return waiter->state == 1 ? WaitResult::ran : WaitResult::not_run;
}

TimerId RunLoop::post_after(int64_t delay_ms, Task task) {
    if (!task) return 0;
    // An interval of 0 marks a one-shot timer, and the wrapper discards the id that a tick is
    // given.
    return add(std::max<int64_t>(delay_ms, 0), 0, [t = std::move(task)](TimerId) { t(); });
}

TimerId RunLoop::add_timer(int64_t interval_ms, TimerTick tick) {
    if (!tick) return 0;
    // At least 1, because 0 would mean one-shot to fire(), which also divides by the interval.
    int64_t interval = std::max<int64_t>(interval_ms, 1);
    return add(interval, interval, std::move(tick));
}

TimerId RunLoop::add(int64_t delay, int64_t interval, TimerTick tick) {
    CallerGuard guard(callers_);
    TimerId id = next_id_.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopped_flag_) {
            MLOG_T(4, "info: RunLoop::add_timer() refused: the loop has stopped. %s:%d\n", MLOG_AT);
            return 0;
        }
        Timer t;
        t.due = clock_.monotonic_ms() + delay;
        t.interval = interval;
        t.tick = std::move(tick);
        // Both containers change under one lock. Ids grow with each call, so timers with the same
        // due time sort by creation.
        order_.insert({t.due, id});
        timers_.emplace(id, std::move(t));
    }
    wake();
    return id;
}

bool RunLoop::cancel_timer(TimerId id) {
    CallerGuard guard(callers_);
    TimerTick dead;  // destroyed after the lock is released: its captures may call back in
    std::lock_guard<std::mutex> g(m_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    // A timer whose tick is running has no entry in order_. Erasing it from timers_ is enough,
    // since fire() looks the id up again before re-arming. The running tick is a local in fire(),
    // so cancelling from inside it does not destroy it.
    if (!it->second.firing) order_.erase({it->second.due, id});
    dead = std::move(it->second.tick);
    timers_.erase(it);
    return true;
}

// Takes the queue and timers out under the lock but destroys them after it is released, since the
// destructors of captured objects may call the loop. The task being run was already popped, so its
// waiter still gets ran even when that task is what called stop().
void RunLoop::stop() {
    CallerGuard guard(callers_);
    std::deque<Item> dropped;
    std::map<TimerId, Timer> dead;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopped_flag_) return;
        stopped_flag_ = true;
        // Mirrors stopped_flag_ for readers that do not hold m_, such as stopped() and the loop
        // condition in run().
        stopped_.store(true);
        dropped.swap(queue_);
        dead.swap(timers_);
        order_.clear();
    }
    for (Item &item : dropped) {
        // The captures go before the worker is released, as in run_item(), because they may refer
        // to its stack.
        item.task = nullptr;
        if (item.waiter) item.waiter->finish(2);
    }
    dead.clear();
    wake();
}

size_t RunLoop::pending_tasks() const {
    std::lock_guard<std::mutex> g(m_);
    return queue_.size();
}

size_t RunLoop::timer_count() const {
    std::lock_guard<std::mutex> g(m_);
    return timers_.size();
}

void RunLoop::run_item(Item &item) {
    // Exceptions end here, so a task that throws still releases its worker, and that worker is
    // told ran.
    run_guarded("task", item.task);
    // The task's captures go before the worker is released: they may borrow from it.
    item.task = nullptr;
    if (item.waiter) item.waiter->finish(1);
}

size_t RunLoop::run_queued_tasks() {
    size_t n;
    {
        std::lock_guard<std::mutex> g(m_);
        // Fixing the count up front keeps a task that posts itself again from holding the pass
        // forever.
        n = queue_.size();
    }
    size_t ran = 0;
    for (; ran < n; ++ran) {
        Item item;
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopped_flag_ || queue_.empty()) break;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        run_item(item);
    }
    return ran;
}

// Takes the timer out of order_ and its tick out of the map under the lock, runs the tick
// unlocked, then re-arms a repeating timer if it still exists. The checks are repeated because an
// earlier tick may have cancelled this timer, or a nested pump() may have fired it and moved it
// past the limit.
bool RunLoop::fire(TimerId id, int64_t limit) {
    TimerTick tick;
    int64_t due, interval;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = timers_.find(id);
        if (stopped_flag_ || it == timers_.end()) return false;
        Timer &t = it->second;
        if (t.firing || t.due > limit) return false;
        order_.erase({t.due, id});
        due = t.due;
        interval = t.interval;
        tick = std::move(t.tick);
        if (interval == 0)
            timers_.erase(it);
        else
            t.firing = true;
    }
    run_guarded("timer", [&] { tick(id); });
    if (interval == 0) return true;

    std::lock_guard<std::mutex> g(m_);
    auto it = timers_.find(id);
    if (stopped_flag_ || it == timers_.end()) return true;  // cancelled meanwhile
    Timer &t = it->second;
    int64_t next = due + interval;
    int64_t now = clock_.monotonic_ms();
    // Skips missed intervals but keeps the phase. Due 1100 with interval 100 and now 1350: next
    // starts at 1200, (150 / 100 + 1) * 100 adds 200, and the timer is set for 1400. A next equal
    // to now is skipped as well.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    t.due = next;
    t.firing = false;
    t.tick = std::move(tick);
    order_.insert({next, id});
    return true;
}

size_t RunLoop::fire_due_timers(int64_t now) {
    // Ids are collected first because ticks change order_. A timer added by a tick, even with
    // delay 0, waits for the next pass.
    std::vector<TimerId> due;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto &[when, id] : order_) {
            if (when > now) break;
            due.push_back(id);
        }
    }
    size_t fired = 0;
    for (TimerId id : due)
        if (fire(id, now)) ++fired;
    return fired;
}

std::optional<int64_t> RunLoop::earliest_due() const {
    std::lock_guard<std::mutex> g(m_);
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
}

bool RunLoop::fire_earliest_due_by(int64_t limit) {
    TimerId id;
    {
        std::lock_guard<std::mutex> g(m_);
        if (order_.empty() || order_.begin()->first > limit) return false;
        id = order_.begin()->second;
    }
    return fire(id, limit);
}

std::optional<int64_t> RunLoop::next_timer_delay_ms() const {
    std::optional<int64_t> due = earliest_due();
    if (!due) return std::nullopt;
    return std::max<int64_t>(0, *due - clock_.monotonic_ms());
}

size_t RunLoop::pump() {
    size_t n = run_queued_tasks();
    n += fire_due_timers(clock_.monotonic_ms());
    return n;
}

void RunLoop::wait_for_work(int64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    // The predicate ignores timers, so adding one does not end this wait early.
    cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                 [&] { return !queue_.empty() || stopped_flag_; });
}

void RunLoop::run() {
    bind_current_thread();
    while (!stopped_.load()) {
        pump();
        // Held from these checks until the wait begins, so work added after pump() cannot slip in
        // unnoticed. Every continue releases it, which pump() needs because it locks m_ itself.
        std::unique_lock<std::mutex> lk(m_);
        if (stopped_flag_) break;
        if (!queue_.empty()) continue;
        if (order_.empty()) {
            cv_.wait(lk);
            continue;
        }
        int64_t delay = order_.begin()->first - clock_.monotonic_ms();
        if (delay > 0) cv_.wait_for(lk, std::chrono::milliseconds(delay));
    }
}

ManualMainLoop::ManualMainLoop(ManualClock &clock) : RunLoop(clock), manual_(clock) {}

// Steps from one due time to the next. From 1000 with a 100 ms timer, advance(250) ticks at 1100
// and 1200 and leaves the clock at 1250. Timers that a tick adds within the target fire in the
// same call.
void ManualMainLoop::advance(int64_t ms) {
    if (ms < 0) {
        MLOG_T(2, "warn: ManualMainLoop::advance(ms[%ld]) ignored a backward step. %s:%d\n", long(ms),
               MLOG_AT);
        return;
    }
    int64_t target = manual_.monotonic_ms() + ms;
    run_queued_tasks();
    for (;;) {
        std::optional<int64_t> due = earliest_due();
        if (!due || *due > target || stopped()) break;
        int64_t now = manual_.monotonic_ms();
        // An overdue timer fires at the current reading, since the clock does not go back to its
        // due time.
        if (*due > now) manual_.advance(*due - now);
        fire_earliest_due_by(*due);
        run_queued_tasks();
    }
    // Read again, because a tick or task may have moved the clock itself.
    int64_t now = manual_.monotonic_ms();
    if (target > now) manual_.advance(target - now);
    run_queued_tasks();
}

bool ManualMainLoop::run_until(const std::function<bool()> &done, int64_t real_timeout_ms) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + milliseconds(std::max<int64_t>(real_timeout_ms, 0));
    for (;;) {
        pump();
        if (done()) return true;
        auto now = steady_clock::now();
        if (now >= deadline) return false;
        int64_t left = duration_cast<milliseconds>(deadline - now).count();
        // Adding 1 avoids a zero wait when under a millisecond is left. The 10 ms cap is needed
        // because done() can become true, or a timer fall due, without waking this wait.
        wait_for_work(std::min<int64_t>(left + 1, 10));
    }
}

}  // namespace platform
