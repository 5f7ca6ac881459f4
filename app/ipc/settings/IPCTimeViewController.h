// IPCTimeViewController: the camera's date and time, its automatic synchronisation with a time
// server and its zone (TAVU_BuildTimeRoot). One of the synchronous pages: the load ("ccm_ntp_get",
// "ccm_date_get") and the apply ("ccm_date_set", "ccm_ntp_set") each run on a worker of the step
// runner (TimeSettings.h); every form change and toast is made on the main thread; a page left
// while a step runs changes no form. A successful apply loads again without the indicator.
//
// The pickers hold the camera's wall-clock numbers without a zone (TAVU_WallClock): they go back
// unchanged whatever the phone's zone, also a time that the phone's zone skips. A camera zone that
// is not in the list selects no row and goes back as the camera sent it; the automatic switch
// greys the pickers (their date and time are still sent).
//
// Threads: the main thread; the steps on their workers, which hold the page until they end.
#pragma once
#include <memory>
#include <string>

#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/TimeSettings.h"

namespace ipc {

class IPCTimeViewController : public SettingsPage {
  public:
    IPCTimeViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    // Starts the load step on a worker.
    void onSetInfo();
    // The load's ten texts on the main thread: the form filled, the apply armed.
    void setInfoDone(const TimeReading &values);
    // The apply tap: the two set texts to the apply step.
    void apply();
    // The wall-clock date and time of the camera's texts (month, day, hour, minute, second, year
    // as whole numbers); invalid when they make no date.
    static QDateTime cameraDate(const TimeReading &values);
    int64_t runningSteps() const { return runner_ ? runner_->running() : 0; }

  protected:
    void sendLoad() override { onSetInfo(); }

  private:
    SettingsRunner &runner();
    void enablePickers();
    std::unique_ptr<SettingsRunner> runner_;
    // The camera's zone text as loaded: sent back while no row is chosen.
    std::string cameraZone_;
};

}  // namespace ipc
