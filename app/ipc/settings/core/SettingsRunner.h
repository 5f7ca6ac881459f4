// The step runner of the settings pages that send several requests in a row: a load or apply step
// runs on a worker thread of its own (platform::Threads), sends each request synchronously with
// TAVUMsgAgent::tavuSend under a fresh node id, and hands every change of the form and every toast
// to the main loop.
//
//   SettingsRunner runner(platform, utils, page->activeFlag());
//   runner.run("ipc.set.others", sn, [page](SettingsStep &step) {
//       MJsonMsgPtr mic = step.send("ccm_mic_get");
//       MJsonMsgPtr spk = step.send("ccm_speaker_get", "token:\"ao0\"");
//       if (!step.active()) return;                      // the user left meanwhile
//       step.onMain([&] { page->fill(mic, spk); });      // the worker waits for it
//   }, page);
//
// Liveness: the page's flag is an atomic shared with its steps; the main thread writes it, a step
// reads it when its requests have returned. onMainWhileActive gives a queued form change up once
// the flag is 0 (the main thread may then wait for the worker without both waiting for each
// other); onMain waits for the main thread in any case. pause() waits on the main loop's clock,
// so a manual clock drives it in tests.
//
// Ownership: a step may hold its page (`keep`); the runner lets it go on the main thread when the
// step ends, so that a page is never destroyed on a worker.
//
// Threads: run() on any thread; the body on its worker; SettingsStep belongs to that worker.
//
// Log module "app.ipc.settings.SettingsRunner".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ipc/TAVUMsgAgent.h"
#include "platform/platform.h"

namespace ipc {

using ActiveFlag = std::shared_ptr<std::atomic<int64_t>>;

class SettingsStep {
  public:
    SettingsStep(platform::Platform &p, std::shared_ptr<TAVUMsgAgent> utils, ActiveFlag active,
                 std::string sn);
    SettingsStep(const SettingsStep &) = delete;
    SettingsStep &operator=(const SettingsStep &) = delete;

    const std::string &sn() const { return sn_; }
    // The page's liveness flag is not 0.
    bool active() const { return active_ && active_->load() != 0; }

    // The request text of a camera request: "{sess:{nid:\"<nid>\",sn:\"<sn>\"}}", or with
    // `members` as the third part "{sess:{...},<members>}". The node id is a fresh one.
    std::string requestText(const std::string &members = {});
    // One request, synchronous (tavuSend). Null without a session server; a reply without tree
    // when the exchange failed.
    MJsonMsgPtr send(const std::string &type, const std::string &members = {});

    // Runs `fn` on the main thread and waits until it ran. False when the loop had stopped.
    bool onMain(std::function<void()> fn);
    // The same, but a task still waiting in the queue is given up (never runs) once the page's
    // flag is 0 or the loop stops. True when it ran.
    bool onMainWhileActive(std::function<void()> fn);
    // Queues `fn` for the main thread without waiting. False when the loop had stopped.
    bool post(std::function<void()> fn);
    // Waits `ms` on the main loop's clock. False at once when the page's flag drops to 0 or the
    // loop stops (also after a real-time guard of 60 s plus ten times `ms`, logged).
    bool pause(int64_t ms);

  private:
    platform::Platform &p_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    ActiveFlag active_;
    std::string sn_;
};

class SettingsRunner {
  public:
    SettingsRunner(platform::Platform &p, std::shared_ptr<TAVUMsgAgent> utils, ActiveFlag active);

    // Starts `body` on a new worker named `name` with a step for `sn`. `keep` is held while the
    // step runs and let go on the main thread afterwards. False (logged, nothing runs) when no
    // worker could be started or there is no session agent.
    bool run(const std::string &name, std::string sn, std::function<void(SettingsStep &)> body,
             std::shared_ptr<void> keep = nullptr);
    // Steps of this runner that have not ended.
    int64_t running() const { return running_->load(); }

  private:
    platform::Platform &p_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    ActiveFlag active_;
    std::shared_ptr<std::atomic<int64_t>> running_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace ipc
