// IPCAlertIndependentViewController: the one-button page that turns the camera's alarms on or off
// (TAVU_BuildAlertIndependentRoot; the menu shows it while the agent's alertIndependent is 1).
// The button reads what a tap does ("mcs_alert_on" while the alarms are off); a tap sends the
// opposite of the state last read ({enable:1} or {enable:0}, without loading indicator) and a
// success reads the state back. The result-text test.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCAlertIndependentViewController : public SettingsPage {
  public:
    IPCAlertIndependentViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    void setInfoDone(const MJsonMsgPtr &msg);
    void btnInfoDone(const MJsonMsgPtr &msg);
    // The camera's alarm state as last read (0 off).
    int64_t l_enable = 0;

  protected:
    void sendLoad() override;
};

}  // namespace ipc
