// IPCPasswordViewController: the camera's admin password (TAVU_BuildPasswordRoot). The rules are
// checked on the tap (all three entries typed into, the confirmation equal, 6 to 20 characters);
// "ccm_pwd_set" changes the password, and the camera is then bound to the account again with the
// new one ("ccm_dev_add"), or, in a sign-in by camera id, the session's cached password digest is
// replaced by the MD5 of the new password's UTF-8 bytes. Success shows only when the binding
// passed too; a refused binding says that the password changed but the binding failed.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCPasswordViewController : public SettingsPage {
  public:
    IPCPasswordViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    // The new password while its requests run (`ns_newpwd`).
    std::optional<std::string> ns_newpwd;

    void set_up_table(platform::ui::TableView &table) override;
    void apply();
    void btnInfo(const MJsonMsgPtr &msg);
    void onAddSubDeviceRsp(const MJsonMsgPtr &msg);

  protected:
    bool loadsOnOpen() const override { return false; }
};

// The MD5 of all of a text's UTF-8 bytes.
PasswordMD5 passwordMD5OfUtf8(const std::string &utf8);

}  // namespace ipc
