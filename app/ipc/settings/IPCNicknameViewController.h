// IPCNicknameViewController: renames the camera (TAVU_BuildNicknameRoot). It reads the current
// nickname from the camera ("ccm_dev_info_get", the code test with "ret" required) and sends the
// entry's text as typed ("ccm_nick_set", escaped by the request builder); a set reply without "ret"
// counts as success. The device list's nickname is not changed here.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCNicknameViewController : public SettingsPage {
  public:
    IPCNicknameViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void setInfoDone(const MJsonMsgPtr &msg);
    // The apply tap: the entry's text to the camera.
    void apply();
    void btnInfo(const MJsonMsgPtr &msg);

  protected:
    void sendLoad() override;
};

}  // namespace ipc
