// IPCOthersViewController: the camera's speaker and microphone levels, picture flip and power
// frequency (TAVU_BuildOthersRoot). One of the synchronous pages: its load and its apply each run
// on a worker of the step runner with the three requests of each in a row (OthersSettings.h);
// every form change and toast is made on the main thread while the worker waits. A page left while
// its load runs is still filled when the replies come; a set reply without "data" is a failure.
//
// Threads: the main thread; the steps on their workers, which hold the page until they end.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/OthersSettings.h"

namespace ipc {

class IPCOthersViewController : public SettingsPage {
  public:
    IPCOthersViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    // The load step's result on the main thread: the form filled, the apply armed.
    void setInfoDone(const OthersReading &values);
    // The apply tap: the three member texts to the set step.
    void apply();
    // Steps of this page that have not ended.
    int64_t runningSteps() const { return runner_ ? runner_->running() : 0; }

  protected:
    void sendLoad() override;

  private:
    SettingsRunner &runner();
    std::unique_ptr<SettingsRunner> runner_;
};

}  // namespace ipc
