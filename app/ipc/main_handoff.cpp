/*
 * Passes a function from a worker to the main loop through a small shared record whose state both
 * sides change under its mutex. The state goes from queued to running to done, or from queued to
 * abandoned, so whichever side first moves it on from queued decides whether the function runs.
 */
#include "app/ipc/main_handoff.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ipc {

namespace {

struct Handoff {
    enum State { queued, running, done, abandoned };
    std::mutex m;
    std::condition_variable cv;
    State state = queued;
};

}  // namespace

bool run_on_main_unless(platform::MainLoop &loop, std::function<void()> fn,
                        const std::function<bool()> &abandon, int64_t slice_ms) {
    if (loop.is_main_thread()) {
        if (abandon && abandon()) return false;
        fn();
        return true;
    }
    // Shared ownership keeps the record valid for a task that the loop reaches after the waiter
    // has returned.
    auto h = std::make_shared<Handoff>();
    const bool posted = loop.post([h, fn = std::move(fn)] {
        {
            std::lock_guard<std::mutex> g(h->m);
            if (h->state == Handoff::abandoned) return;
            h->state = Handoff::running;
        }
        fn();
        std::lock_guard<std::mutex> g(h->m);
        h->state = Handoff::done;
        h->cv.notify_all();
    });
    if (!posted) return false;
    const auto slice = std::chrono::milliseconds(slice_ms > 0 ? slice_ms : 1);
    std::unique_lock<std::mutex> lk(h->m);
    for (;;) {
        if (h->state == Handoff::done) return true;
        if (h->state == Handoff::queued && (loop.stopped() || (abandon && abandon()))) {
            h->state = Handoff::abandoned;
            return false;
        }
        // Nothing signals cv when abandon() turns true, so the wait must end by itself after each
        // slice.
        h->cv.wait_for(lk, slice);
    }
}

}  // namespace ipc
