// IPCSettingsGuestPasswordViewController: the account's guest password, a row of the app settings
// (TAVU_BuildGuestPasswordRoot): the account password, then the guest password twice, through
// TAVUAgent ("cacs_passwd_req" with guest 1). An empty guest password is allowed; otherwise 6 to
// 20 characters. The page stays where it is after a success.
//
// Threads: the main thread.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsPage.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class IPCSettingsGuestPasswordViewController : public SettingsPage, public TAVUAgentDelegate {
  public:
    static constexpr size_t kMinLength = 6;
    IPCSettingsGuestPasswordViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    void apply();
    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::ChangePasswordDone; }
    void TAVU_ChangePasswordDone(bool ok, const Text &result) override;
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    bool loadsOnOpen() const override { return false; }

  private:
    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
