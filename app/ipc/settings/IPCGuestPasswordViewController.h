// IPCGuestPasswordViewController: the camera's guest password (TAVU_BuildGuestPasswordRoot): the
// admin password, then the guest password twice ("ccm_pwd_set" with guest 1). An empty guest
// password (both entries empty) removes it; otherwise it has 5 to 20 characters.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCGuestPasswordViewController : public SettingsPage {
  public:
    static constexpr size_t kMinLength = 5;
    IPCGuestPasswordViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    void apply();
    void btnInfo(const MJsonMsgPtr &msg);

  protected:
    bool loadsOnOpen() const override { return false; }
};

}  // namespace ipc
