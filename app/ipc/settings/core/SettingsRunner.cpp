/*
 * Runs the request sequences of settings pages on detached workers and brings their effects back
 * to the main loop. SettingsRunner::run builds a SettingsStep from the shared agent, the page's
 * flag and a serial number, and the worker calls the body with it. The step sends its requests on
 * that worker and uses the main loop for form changes and pauses. The flag and the running count
 * are shared pointers, so a worker can use them without touching the runner.
 */
#include "app/ipc/settings/core/SettingsRunner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/ipc/main_handoff.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.SettingsRunner")

namespace ipc {

namespace {

// A pause's timer opens it on the main thread; the worker waits for it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};

}  // namespace

SettingsStep::SettingsStep(platform::Platform &p, std::shared_ptr<TAVUMsgAgent> utils, ActiveFlag active,
                           std::string sn)
    : p_(p), utils_(std::move(utils)), active_(std::move(active)), sn_(std::move(sn)) {}

std::string SettingsStep::requestText(const std::string &members) {
    std::string text = "{sess:{nid:\"" + TAVUMsgAgent::escapeText(utils_->tavuBuildNid()) + "\",sn:\"" +
                       TAVUMsgAgent::escapeText(sn_) + "\"}";
    if (!members.empty()) text += "," + members;
    return text + "}";
}

MJsonMsgPtr SettingsStep::send(const std::string &type, const std::string &members) {
    return utils_->tavuSend(type, requestText(members));
}

bool SettingsStep::onMain(std::function<void()> fn) {
    return p_.main_loop().post_and_wait(std::move(fn)) == platform::WaitResult::ran;
}

bool SettingsStep::onMainWhileActive(std::function<void()> fn) {
    if (!active()) return false;
    // The predicate holds its own reference to the flag; a null flag counts as a page that is
    // gone, as in active().
    ActiveFlag flag = active_;
    return run_on_main_unless(p_.main_loop(), std::move(fn), [flag] { return !flag || flag->load() == 0; });
}

bool SettingsStep::post(std::function<void()> fn) {
    return p_.main_loop().post(std::move(fn));
}

bool SettingsStep::pause(int64_t ms) {
    platform::MainLoop &loop = p_.main_loop();
    auto gate = std::make_shared<Gate>();
    // The callback shares the gate, so it stays valid even if the timer fires after pause() has
    // given up.
    const platform::TimerId id = loop.post_after(ms, [gate] {
        std::lock_guard<std::mutex> g(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    });
    if (id == 0) return false;
    // For a pause of 1000 ms the guard is 60000 + 10000 ms, so 70 s of real time.
    const auto guard =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(60000 + 10 * std::max<int64_t>(ms, 0));
    std::unique_lock<std::mutex> lk(gate->m);
    while (!gate->open) {
        if (!active() || loop.stopped()) break;
        if (std::chrono::steady_clock::now() > guard) {
            MLOG_T(2,
                   "warn: pause(ms[%lld]) the main loop's clock did not get there in real time: given up. "
                   "%s:%d\n",
                   static_cast<long long>(ms), MLOG_AT);
            break;
        }
        // Only the timer signals the condition, so the wait is cut into 10 ms slices to notice a
        // dropped flag or a stopped loop.
        gate->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    const bool opened = gate->open;
    lk.unlock();
    // The lock is released before the loop is called, as the timer's callback takes the same
    // mutex.
    if (!opened) loop.cancel_timer(id);
    return opened && active();
}

SettingsRunner::SettingsRunner(platform::Platform &p, std::shared_ptr<TAVUMsgAgent> utils, ActiveFlag active)
    : p_(p), utils_(std::move(utils)), active_(std::move(active)) {}

bool SettingsRunner::run(const std::string &name, std::string sn, std::function<void(SettingsStep &)> body,
                         std::shared_ptr<void> keep) {
    if (!utils_ || !body) {
        MLOG_T(1, "err: run(name[%s], sn[%s]) failed with no session agent or no step. %s:%d\n", name.c_str(),
               sn.c_str(), MLOG_AT);
        return false;
    }
    auto step = std::make_shared<SettingsStep>(p_, utils_, active_, std::move(sn));
    // Counted before the start, or a quick worker could take the count below zero.
    running_->fetch_add(1);
    platform::Platform *p = &p_;
    const bool started = p_.threads().detach(
        name, [p, step, body = std::move(body), keep = std::move(keep), running = running_]() mutable {
            body(*step);
            // What the step held (the page among it, also inside the body) goes on the main thread.
            p->main_loop().post([b = std::move(body), k = std::move(keep)] {});
            // Counted down after the release was queued, so at 0 that task may still be waiting in
            // the loop.
            running->fetch_sub(1);
        });
    if (!started) {
        running_->fetch_sub(1);
        MLOG_T(1, "err: run(name[%s]) failed when starting a worker. %s:%d\n", name.c_str(), MLOG_AT);
    }
    return started;
}

}  // namespace ipc
