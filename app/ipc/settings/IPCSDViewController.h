// IPCSDViewController: the camera's storage card (TAVU_BuildSDRoot). One "ccm_disk_get" shows
// whether the card is enabled, its state, capacity, use and free space, and the operations its
// state allows (mount, unmount, format, repair); each operation and the enable switch are
// confirmed in an alert (by tag) and sent with "ccm_disk_ctl"; a success shows its toast 1 s after
// the reply, then the page reads the card again. While the camera formats or repairs, the page
// offers to restart it ("ccm_reboot"). A reply without a card ("empty", or no disk at all) shows
// "mcs_no_sdcard".
//
// The liveness flag drops to 0 once the page has disappeared.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class IPCSDViewController : public SettingsPage {
  public:
    static constexpr int64_t kSuccessPauseMs = 1000;
    static constexpr int64_t kRestartTag = 6666;
    IPCSDViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void view_did_disappear(bool animated) override;

    void onSetInfo(const MJsonMsgPtr &msg);
    // The confirmation alert of a prompt key (buttons "mcs_cancel", "mcs_ok"), shown with `tag`.
    std::shared_ptr<platform::ui::AlertView> buildAlertView(const QString &message, int64_t tag);
    // The restart offer (buttons "mcs_cancel", "mcs_reboot"; tag 6666).
    std::shared_ptr<platform::ui::AlertView> restartAlertView(const QString &title);
    void alertViewDidDismiss(platform::ui::AlertView &alert, int button);
    void setSDCard(const MJsonMsgPtr &msg);
    void onReboot(const MJsonMsgPtr &msg);
    void setSuccess() override;

    // The alert shown last (for tests and screenshots).
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    void sendLoad() override;
    bool clearsActiveOnDisappear() const override { return false; }

  private:
    void attachActions(bool enabledAtLoad);
    void showButtons(const std::vector<std::string> &shown);
    void setHidden(const char *key, bool hidden);
    void send(const std::string &what, bool enable);

    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
