// IPCDelDeviceViewController: deletes the application's camera from the account (TAVUAgent,
// "ccm_dev_del"). On success the camera leaves the device list, "DeletedDevice" is posted (the
// settings host closes) and the success toast shows; a refusal shows the failure toast and the
// camera stays. The page has no liveness flag: a deletion that completes after the user left
// still counts. A success that finds the camera gone from the list already counts as well. After a
// failure the page keeps its camera, so that a second tap tries again.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCDelDeviceViewController : public SettingsPage, public TAVUAgentDelegate {
  public:
    IPCDelDeviceViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    // The tap on "delete".
    void onDelete();

    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::DelDeviceDone; }
    void TAVU_DelDeviceDone(bool ok) override;

  protected:
    bool loadsOnOpen() const override { return false; }
};

}  // namespace ipc
