// IPCSettingsPasswordViewController: the account's password, a row of the app settings
// (TAVU_BuildPasswordRoot). The rules as on the camera's admin page; the change goes through
// TAVUAgent ("cacs_passwd_req"). After a success the app returns to the sign-in screen 1.6 s later
// through the device list: its extra window closes, the sign-in screen's password field is emptied
// and the list leaves the session. A refusal for want of permission shows an alert.
//
// Threads: the main thread.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsPage.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class IPCSettingsPasswordViewController : public SettingsPage, public TAVUAgentDelegate {
  public:
    static constexpr int64_t kBackToSignInMs = 1600;
    IPCSettingsPasswordViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    // The device list, set by the page that opens this one.
    std::weak_ptr<SettingsListScreen> listView;

    void set_up_table(platform::ui::TableView &table) override;
    void apply();
    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::ChangePasswordDone; }
    void TAVU_ChangePasswordDone(bool ok, const Text &result) override;
    // Back to the sign-in screen (the 1.6 s step).
    void backToSignIn();
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    bool loadsOnOpen() const override { return false; }

  private:
    std::shared_ptr<platform::ui::AlertView> alert_;
};

// The permission alert of the account pages: "mcs_permission_denied" with "mcs_i_know".
std::shared_ptr<platform::ui::AlertView> showPermissionDeniedAlert(platform::ui::Ui &ui);

}  // namespace ipc
