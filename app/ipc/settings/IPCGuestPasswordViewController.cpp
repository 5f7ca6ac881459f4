/*
 * Checks the entered passwords on the page first and sends the camera a request only when they
 * pass. set_up_table has to run before apply, because it stores the camera's sn and the request
 * helper that apply uses. The button leads to apply, and the camera's answer comes back in
 * btnInfo, which picks the toast.
 */
#include "app/ipc/settings/IPCGuestPasswordViewController.h"

#include "app/ipc/settings/core/SettingsRules.h"

namespace ipc {

using namespace platform::ui;

IPCGuestPasswordViewController::IPCGuestPasswordViewController(SettingsApp &app,
                                                               std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCGuestPasswordViewController") {}

void IPCGuestPasswordViewController::set_up_table(TableView &table) {
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    sn = app().curr_snDev;
    utils = app().utils();
    if (auto *btn = root().find<ButtonElement>("btn")) {
        btn->enabled = true;
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCGuestPasswordViewController>(weak.lock())) me->apply();
        };
    }
    reload();
}

void IPCGuestPasswordViewController::apply() {
    // Has to come before the request goes out: btnInfo drops a reply that finds active() at zero.
    setActive(1);
    const auto admin = entryText("pwd"), guest = entryText("guestPwd"), confirm = entryText("confirmPwd");
    const PasswordRule rule = checkGuestForm(admin, guest, confirm, kMinLength);
    if (rule != PasswordRule::ok) {
        hintResult(ui().qtext(passwordRuleKey(rule)));
        return;
    }
    show_loading();
    // An absent entry is sent as an empty string, so it counts the same as an entry left empty.
    const Text fresh = guest.value_or("");
    request([this, admin, fresh](
                MsgHandler h) { return utils ? utils->ccm_pwd_set(sn, admin, fresh, 1, std::move(h)) : -1; },
            replyTo(&IPCGuestPasswordViewController::btnInfo));
}

void IPCGuestPasswordViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    hide_loading();
    const PasswordSetReading r = readPasswordSet(msg.get());
    // A denied permission ends here with the overlay already hidden and without a toast from this
    // method.
    if (r.permissionDenied) return;
    if (!r.ok)
        setFail(ui().qtext(r.invalidPassword ? "mcs_invalid_password" : "mcs_failed_to_set_the"));
    else
        setSuccess();
}

}  // namespace ipc
