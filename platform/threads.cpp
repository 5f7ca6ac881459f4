/*
 * Runs background work in two ways: queues whose few workers take operations in order, and
 * detached threads that are only counted. Adding an operation may start a worker, which gives each
 * operation a fresh token and runs it without the queue's lock. Cancelling drops what waits and
 * sets the tokens of what runs; an operation has to watch its token to end early. The lock order
 * is queue first, then token, so a token subscriber must not call back into the queue that runs
 * it.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <system_error>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.threads")

namespace platform {

namespace {

// An exception leaving a thread's function would end the process. Stopping it here also lets the
// callers reach their bookkeeping after the work, which wait_idle and wait_detached depend on.
template <typename F>
void run_guarded(const char *where, const std::string &name, F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        MLOG_T(1, "err: %s[%s] work threw [%s]. %s:%d\n", where, name.c_str(), e.what(), MLOG_AT);
    } catch (...) {
        MLOG_T(1, "err: %s[%s] work threw. %s:%d\n", where, name.c_str(), MLOG_AT);
    }
}

}  // namespace

void set_current_thread_name(const std::string &name) {
    // Linux thread names hold 16 bytes with the terminator, and a longer one is refused, not cut.
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

void CancelToken::cancel() {
    std::lock_guard<std::mutex> g(m_);
    if (cancelled_.exchange(true)) return;
    for (auto &[id, fn] : subs_) fn();
}

uint64_t CancelToken::subscribe(std::function<void()> fn) const {
    // One lock covers the test and the insertion, so a cancel() on another thread either finds fn
    // in subs_ or has already set the flag.
    std::lock_guard<std::mutex> g(m_);
    if (cancelled_.load()) {
        fn();
        return 0;
    }
    uint64_t id = next_++;
    subs_.emplace(id, std::move(fn));
    return id;
}

void CancelToken::unsubscribe(uint64_t id) const {
    // Declared before the guard, so it is destroyed after the unlock: what the callback captured
    // may use the token in its destructor.
    std::function<void()> dead;
    std::lock_guard<std::mutex> g(m_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    dead = std::move(it->second);
    subs_.erase(it);
}

OperationQueue::OperationQueue(std::string name, size_t max_concurrent)
    : name_(std::move(name)), width_(std::max<size_t>(max_concurrent, 1)) {}

OperationQueue::~OperationQueue() {
    std::deque<Operation> dropped;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(m_);
        closing_ = true;
        dropped.swap(pending_);
        for (auto &t : running_tokens_) t->cancel();
        workers.swap(workers_);
    }
    work_cv_.notify_all();
    for (auto &t : workers) t.join();
}

void OperationQueue::add(Operation op) {
    if (!op) return;
    std::lock_guard<std::mutex> g(m_);
    if (closing_) return;
    pending_.push_back(std::move(op));
    // A woken worker counts as idle until it gets the lock, so idle_ is compared with the backlog,
    // not with zero. With one idle worker and two pending operations, 1 < 2 starts a second thread
    // if the width allows.
    if (idle_ < pending_.size() && workers_.size() < width_) {
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::system_error &e) {
            MLOG_T(1, "err: OperationQueue[%s]::add() failed when starting a thread [%s]. %s:%d\n",
                   name_.c_str(), e.what(), MLOG_AT);
        }
    }
    work_cv_.notify_one();
}

void OperationQueue::add_task(Task task) {
    if (!task) return;
    add([t = std::move(task)](const CancelToken &) { t(); });
}

void OperationQueue::cancel_all() {
    std::deque<Operation> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(m_);
    dropped.swap(pending_);
    for (auto &t : running_tokens_) t->cancel();
    if (!dropped.empty())
        MLOG_T(4, "info: OperationQueue[%s]::cancel_all() dropped %zu operations. %s:%d\n", name_.c_str(),
               dropped.size(), MLOG_AT);
    // Dropping the backlog can leave the queue idle with no worker about to report it.
    idle_cv_.notify_all();
}

size_t OperationQueue::queued() const {
    std::lock_guard<std::mutex> g(m_);
    return pending_.size();
}

size_t OperationQueue::running() const {
    std::lock_guard<std::mutex> g(m_);
    return running_tokens_.size();
}

// An operation that calls this on its own queue waits for itself, until the time-out.
bool OperationQueue::wait_idle(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    return idle_cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                             [&] { return pending_.empty() && running_tokens_.empty(); });
}

void OperationQueue::worker() {
    set_current_thread_name(name_);
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        ++idle_;
        work_cv_.wait(lk, [&] { return closing_ || !pending_.empty(); });
        --idle_;
        if (closing_) return;
        Operation op = std::move(pending_.front());
        pending_.pop_front();
        auto token = std::make_shared<CancelToken>();
        running_tokens_.push_back(token);
        lk.unlock();
        run_guarded("OperationQueue", name_, [&] { op(*token); });
        // Destroys the captures without the lock and before the operation stops counting as
        // running, so they are gone when wait_idle succeeds.
        op = nullptr;
        lk.lock();
        running_tokens_.erase(std::find(running_tokens_.begin(), running_tokens_.end(), token));
        if (pending_.empty() && running_tokens_.empty()) idle_cv_.notify_all();
    }
}

SystemThreads::SystemThreads(size_t global_width)
    : live_(std::make_shared<Live>()), global_width_(std::max<size_t>(global_width, 1)) {}

// Doesn't wait for detached threads; each holds its own reference to Live. The global queue, if it
// was made, is cancelled and joined.
SystemThreads::~SystemThreads() = default;

bool SystemThreads::detach(std::string name, Task task) {
    if (!task) return false;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(live_->m);
        // Counted before the thread exists, so a wait_detached() right after detach() can't miss
        // it.
        ++live_->count;
        serial = live_->started++;
        live_->live[serial] = true;
    }
    try {
        std::thread([live = live_, name, serial, task = std::move(task)]() mutable {
            set_current_thread_name(name);
            run_guarded("thread", name, task);
            task = nullptr;
            std::lock_guard<std::mutex> g(live->m);
            live->live.erase(serial);
            if (--live->count == 0) live->cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        MLOG_T(1, "err: SystemThreads::detach(name[%s]) failed when starting a thread [%s]. %s:%d\n",
               name.c_str(), e.what(), MLOG_AT);
        std::lock_guard<std::mutex> g(live_->m);
        live_->live.erase(serial);
        if (--live_->count == 0) live_->cv.notify_all();
        return false;
    }
    return true;
}

std::unique_ptr<OperationQueue> SystemThreads::make_queue(std::string name, size_t max_concurrent) {
    return std::make_unique<OperationQueue>(std::move(name), max_concurrent);
}

OperationQueue &SystemThreads::global_queue() {
    std::call_once(global_once_,
                   [&] { global_ = std::make_unique<OperationQueue>("global", global_width_); });
    return *global_;
}

size_t SystemThreads::live_detached() const {
    std::lock_guard<std::mutex> g(live_->m);
    return live_->count;
}

uint64_t SystemThreads::detached_started() const {
    std::lock_guard<std::mutex> g(live_->m);
    return live_->started;
}

size_t SystemThreads::live_detached_since(uint64_t started) const {
    std::lock_guard<std::mutex> g(live_->m);
    // Serials start at 0. If one thread was started before the mark, the mark is 1 and
    // lower_bound(1) skips serial 0.
    return static_cast<size_t>(std::distance(live_->live.lower_bound(started), live_->live.end()));
}

bool SystemThreads::wait_detached(int64_t timeout_ms) const {
    std::unique_lock<std::mutex> lk(live_->m);
    return live_->cv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                              [&] { return live_->count == 0; });
}

}  // namespace platform
