/*
 * Changes the account's own password and then leads the user back to sign in. apply() checks the
 * three entries and passes them to the agent; TAVU_ChangePasswordDone() shows the outcome and,
 * after a success only, starts the timer that runs backToSignIn(). That last step works through
 * listView, which has to be set from outside for it to have any effect.
 */
#include "app/ipc/settings/IPCSettingsPasswordViewController.h"

#include "app/ipc/settings/core/SettingsRules.h"

namespace ipc {

using namespace platform::ui;

// The alert is already showing when it is returned; both password pages keep it in alert_, where a
// later refusal replaces it.
std::shared_ptr<AlertView> showPermissionDeniedAlert(Ui &ui) {
    auto alert =
        AlertView::create(ui, ui.qtext("mcs_permission_denied"), QString(), nullptr, ui.qtext("mcs_i_know"));
    alert->show();
    return alert;
}

IPCSettingsPasswordViewController::IPCSettingsPasswordViewController(SettingsApp &app,
                                                                     std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCSettingsPasswordViewController") {}

void IPCSettingsPasswordViewController::set_up_table(TableView &table) {
    FormViewController::set_up_table(table);
    table.set_bounces(false);
    agent = app().agent();
    utils = app().utils();
    // Marked before the reload() below, so the rows are shown from entries that are already
    // secure.
    for (const char *k : {"cur", "new", "new2"})
        if (auto *e = root().find<EntryElement>(k)) e->secure = true;
    if (auto *btn = root().find<ButtonElement>("btn")) {
        btn->enabled = true;
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCSettingsPasswordViewController>(weak.lock()))
                me->apply();
        };
    }
    reload();
}

void IPCSettingsPasswordViewController::apply() {
    setActive(1);
    const auto cur = entryText("cur"), fresh = entryText("new"), confirm = entryText("new2");
    const PasswordRule rule = checkPasswordForm(cur, fresh, confirm);
    if (rule != PasswordRule::ok) {
        hintResult(ui().qtext(passwordRuleKey(rule)));
        return;
    }
    if (!agent) return;
    show_loading();
    // The 0 selects the account password, where the guest page passes 1. The second typing is the
    // one sent, so the form check has to come first.
    agent->TAVU_ChangePassword(cur, confirm, 0,
                               std::dynamic_pointer_cast<TAVUAgentDelegate>(shared_from_this()));
}

void IPCSettingsPasswordViewController::TAVU_ChangePasswordDone(bool ok, const Text &result) {
    if (!active()) return;
    hide_loading();
    if (result == Text("permission.denied")) {
        alert_ = showPermissionDeniedAlert(ui());
        return;
    }
    if (!ok) {
        setFail(QString::fromStdString(result.value_or("")));
        return;
    }
    setSuccess();
    // Later, whether or not the user is still on the page: the page is held until then.
    auto self = std::static_pointer_cast<IPCSettingsPasswordViewController>(shared_from_this());
    ui().loop().post_after(kBackToSignInMs, [self] { self->backToSignIn(); });
}

void IPCSettingsPasswordViewController::backToSignIn() {
    // The local shared pointer keeps the list alive through all three calls, even if leaving the
    // session releases it elsewhere. If the list is already gone, nothing is done.
    std::shared_ptr<SettingsListScreen> list = listView.lock();
    if (!list) return;
    list->RestoreRootView();
    list->clearLoginPassword(ui().qtext("mcs_input_password"));
    list->onBackBtn();
}

}  // namespace ipc
