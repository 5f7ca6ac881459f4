// Background work: detached worker threads, operation queues of limited width, and the
// cancel token that long transfers and queued operations watch.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using Task = std::function<void()>;

// Set once, read from any thread. Subscribers hear of the cancel at once (a transfer
// waiting in poll() wakes up instead of noticing at its next time slice).
class CancelToken {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken &) = delete;
    CancelToken &operator=(const CancelToken &) = delete;

    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Calls `fn` when cancel() is called, on the cancelling thread and under the token's
    // lock (keep it short; it must not use the token). Already cancelled: `fn` runs now.
    // Returns the id for unsubscribe (0 when `fn` ran at once).
    // Listening does not change the token: a holder of a const token (an operation) may
    // subscribe too.
    uint64_t subscribe(std::function<void()> fn) const;
    // After this returns, the subscriber is not running and will not run.
    void unsubscribe(uint64_t id) const;

  private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex m_;
    mutable std::map<uint64_t, std::function<void()>> subs_;
    mutable uint64_t next_ = 1;
};

// Runs operations on at most `max_concurrent` threads of its own, in the order added.
// Threads are started as work arrives and stay until the queue is destroyed.
class OperationQueue {
  public:
    // An operation sees the token that cancel_all() sets while it runs.
    using Operation = std::function<void(const CancelToken &)>;

    OperationQueue(std::string name, size_t max_concurrent);
    // Drops what has not started, cancels and waits for what runs.
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    void add(Operation op);
    void add_task(Task task);
    // Drops every operation that has not started and cancels the tokens of those running.
    void cancel_all();
    // Waits (real time) until nothing is queued or running. False on time-out.
    bool wait_idle(int64_t timeout_ms);

    size_t max_concurrent() const { return width_; }
    size_t queued() const;
    size_t running() const;
    const std::string &name() const { return name_; }

  private:
    void worker();

    const std::string name_;
    const size_t width_;
    mutable std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    std::deque<Operation> pending_;
    std::vector<std::shared_ptr<CancelToken>> running_tokens_;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
    bool closing_ = false;
};

class Threads {
  public:
    virtual ~Threads() = default;
    // Starts `task` on a new detached thread named `name` (the first 15 bytes). False when
    // no thread could be started (logged); the task is dropped then.
    virtual bool detach(std::string name, Task task) = 0;
    // A new queue of the given width (below 1 counts as 1).
    virtual std::unique_ptr<OperationQueue> make_queue(std::string name, size_t max_concurrent) = 0;
    // The shared queue for short background jobs.
    virtual OperationQueue &global_queue() = 0;
};

class SystemThreads final : public Threads {
  public:
    explicit SystemThreads(size_t global_width = 4);
    ~SystemThreads() override;
    bool detach(std::string name, Task task) override;
    std::unique_ptr<OperationQueue> make_queue(std::string name, size_t max_concurrent) override;
    OperationQueue &global_queue() override;

    // Detached threads started here that have not ended yet.
    size_t live_detached() const;
    // How many detached threads were started here so far; with live_detached_since, a wait for
    // the threads that some step starts, whatever earlier threads do meanwhile.
    uint64_t detached_started() const;
    // Detached threads not ended yet among those started after the first `started` ones.
    size_t live_detached_since(uint64_t started) const;
    // Waits (real time) until every detached thread started here has ended. Threads do not
    // outlive their work, but nothing joins them: shut-down code and tests wait here.
    bool wait_detached(int64_t timeout_ms) const;

  private:
    struct Live {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        size_t count = 0;
        uint64_t started = 0;
        std::map<uint64_t, bool> live;  // serials of the threads not ended yet
    };
    std::shared_ptr<Live> live_;
    size_t global_width_;
    std::once_flag global_once_;
    std::unique_ptr<OperationQueue> global_;
};

// Names the calling thread (the first 15 bytes), for debuggers and crash logs.
void set_current_thread_name(const std::string &name);

}  // namespace platform
