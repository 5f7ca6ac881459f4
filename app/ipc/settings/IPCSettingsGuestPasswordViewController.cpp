/*
 * Changes the guest password from a form of three entries. A tap on the button runs apply(), which
 * either hints at the first rule broken or hands the passwords to the agent; the answer comes back
 * through TAVU_ChangePasswordDone().
 */
#include "app/ipc/settings/IPCSettingsGuestPasswordViewController.h"

#include "app/ipc/settings/IPCSettingsPasswordViewController.h"
#include "app/ipc/settings/core/SettingsRules.h"

namespace ipc {

using namespace platform::ui;

IPCSettingsGuestPasswordViewController::IPCSettingsGuestPasswordViewController(
    SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCSettingsGuestPasswordViewController") {}

void IPCSettingsGuestPasswordViewController::set_up_table(TableView &table) {
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    agent = app().agent();
    utils = app().utils();
    if (auto *btn = root().find<ButtonElement>("btn")) {
        btn->enabled = true;
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCSettingsGuestPasswordViewController>(weak.lock()))
                me->apply();
        };
    }
    reload();
}

void IPCSettingsGuestPasswordViewController::apply() {
    // The answer is dropped while the page is inactive, so the flag has to be up before the
    // request goes out.
    setActive(1);
    const auto admin = entryText("pwd"), guest = entryText("guestPwd"), confirm = entryText("confirmPwd");
    const PasswordRule rule = checkGuestForm(admin, guest, confirm, kMinLength);
    if (rule != PasswordRule::ok) {
        hintResult(ui().qtext(passwordRuleKey(rule)));
        return;
    }
    // Leaving before show_loading() matters: without an agent no answer would come to hide the
    // loading state.
    if (!agent) return;
    show_loading();
    // The 1 selects the guest password. An entry without text goes out as an empty string.
    agent->TAVU_ChangePassword(admin, guest.value_or(""), 1,
                               std::dynamic_pointer_cast<TAVUAgentDelegate>(shared_from_this()));
}

void IPCSettingsGuestPasswordViewController::TAVU_ChangePasswordDone(bool ok, const Text &result) {
    if (!active()) return;
    hide_loading();
    // Tested before ok, so a refusal shows the alert instead of the raw result text.
    if (result == Text("permission.denied")) {
        alert_ = showPermissionDeniedAlert(ui());
        return;
    }
    if (!ok)
        setFail(QString::fromStdString(result.value_or("")));
    else
        setSuccess();
}

}  // namespace ipc
