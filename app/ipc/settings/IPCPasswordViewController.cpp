/*
 * Runs one password change from the tap to its final message. The tap calls apply(), which checks
 * the form and sends the change; btnInfo() reads the reply and either finishes there or, in an
 * account sign-in, sends a second request whose reply goes to onAddSubDeviceRsp(). ns_newpwd
 * carries the new password across these steps, so it is set before the first request goes out.
 * Both reply handlers return at once when the page is no longer active.
 */
#include "app/ipc/settings/IPCPasswordViewController.h"

#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/digest.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCPasswordViewController")

namespace ipc {

using namespace platform::ui;

// size() counts bytes, not characters: "pässwort" has 8 characters, but 9 bytes go into the
// digest.
PasswordMD5 passwordMD5OfUtf8(const std::string &utf8) {
    PasswordMD5 out{};
    md5_digest(utf8.data(), uint32_t(utf8.size()), out.data());
    return out;
}

IPCPasswordViewController::IPCPasswordViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCPasswordViewController") {}

void IPCPasswordViewController::set_up_table(TableView &table) {
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    takeSession();
    for (const char *k : {"cur", "new", "new2"})
        if (auto *e = root().find<EntryElement>(k)) e->secure = true;
    if (auto *btn = root().find<ButtonElement>("btn")) {
        btn->enabled = true;
        // The button belongs to the form that this page holds, so a strong pointer in its callback
        // would tie the two into a cycle and keep the page alive.
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCPasswordViewController>(weak.lock())) me->apply();
        };
    }
    reload();
}

void IPCPasswordViewController::apply() {
    setActive(1);
    const auto cur = entryText("cur"), fresh = entryText("new"), confirm = entryText("new2");
    const PasswordRule rule = checkPasswordForm(cur, fresh, confirm);
    if (rule != PasswordRule::ok) {
        hintResult(ui().qtext(passwordRuleKey(rule)));
        return;
    }
    show_loading();
    ns_newpwd = fresh;
    request([this, cur, fresh](
                MsgHandler h) { return utils ? utils->ccm_pwd_set(sn, cur, fresh, 0, std::move(h)) : -1; },
            replyTo(&IPCPasswordViewController::btnInfo));
}

void IPCPasswordViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const PasswordSetReading r = readPasswordSet(msg.get());
    if (r.permissionDenied) {
        hide_loading();
        return;
    }
    if (!r.ok) {
        ns_newpwd.reset();
        setFail(r.invalidPassword ? std::optional(ui().qtext("mcs_invalid_password")) : std::nullopt);
        return;
    }
    // In an account sign-in the success message has to wait for the binding's reply, so the
    // loading state stays on and ns_newpwd is kept.
    if (!app().isLoginByID()) {
        const Text pwd = ns_newpwd;
        request([this, pwd](MsgHandler h) { return utils ? utils->ccm_dev_add(sn, pwd, std::move(h)) : -1; },
                replyTo(&IPCPasswordViewController::onAddSubDeviceRsp));
        return;
    }
    hide_loading();
    if (utils) utils->updateCachedPasswordMD5(passwordMD5OfUtf8(ns_newpwd.value_or("")));
    setSuccess();
    ns_newpwd.reset();
}

void IPCPasswordViewController::onAddSubDeviceRsp(const MJsonMsgPtr &msg) {
    if (!active()) return;
    hide_loading();
    if (codePasses(msg, true)) {
        setSuccess();
    } else {
        MLOG_T(2,
               "warn: onAddSubDeviceRsp() sn[%s] binding again with the new password refused (code[%s]). "
               "%s:%d\n",
               sn.c_str(), replyCode(msg.get()).c_str(), MLOG_AT);
        // The camera took the new password one request earlier, so a plain failure message would
        // wrongly suggest that the old one still works.
        setFail(ui().qtext("mcs_password_changed_rebind_failed"));
    }
    ns_newpwd.reset();
}

}  // namespace ipc
