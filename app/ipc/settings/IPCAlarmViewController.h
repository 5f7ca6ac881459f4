// IPCAlarmViewController: the camera's alarm input page (TAVU_BuildAlarmRoot): how the alarm input
// and output are wired and the motion sensitivity by day and by night. It reads
// "ccm_alert_dev_get" (the code test, a reply without "ret" passes) and sends the two wiring modes
// back exactly as read (the request builder escapes them) with the two slider levels cut toward
// zero ("ccm_alert_dev_set"). No loading indicator while the set runs.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCAlarmViewController : public SettingsPage {
  public:
    IPCAlarmViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void onSetDone(const MJsonMsgPtr &msg);
    // The apply tap: the modes as read on load, the sliders' levels.
    void apply(const std::string &inMode, const std::string &outMode);
    void btnInfo(const MJsonMsgPtr &msg);

  protected:
    void sendLoad() override;
};

}  // namespace ipc
