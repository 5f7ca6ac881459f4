// IPCStreamViewController: the camera's stream profiles, read only (TAVU_BuildStreamRoot; the
// settings menu keeps its row hidden). One "ccm_profiles_get_ack" lists the profiles; the chooser
// "maliu" shows their names and the labels the chosen profile's video and audio values. A failed
// load shows the alert "Access server failed." (296 x 64) for 1.5 s. A reply without profiles
// leaves the chooser without items and the labels empty.
//
// Threads: the main thread.
#pragma once
#include <vector>

#include "app/ipc/settings/SettingsPage.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class IPCStreamViewController : public SettingsPage {
  public:
    static constexpr int64_t kFailAlertMs = 1500;
    IPCStreamViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void onSetInfo(const MJsonMsgPtr &msg);
    void setInfoDone();
    // Shows profile `p` (from 0) in the labels; empty labels for a profile that does not exist.
    void showProfile(size_t p);
    void resFail() override;

    std::vector<std::string> arrName;
    std::vector<std::string> arrValue;
    // The failure alert while it is up.
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    void sendLoad() override;

  private:
    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
