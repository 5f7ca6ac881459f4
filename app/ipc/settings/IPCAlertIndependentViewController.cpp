/*
 * Loads the alarm state with a get, titles the button by it and installs the tap handler from the
 * same answer. A tap sends a set whose answer goes to btnInfoDone; success starts the next load,
 * and setInfoDone then retitles the button. l_enable carries the state from one answer to the next
 * tap.
 */
#include "app/ipc/settings/IPCAlertIndependentViewController.h"

#include "app/ipc/settings/core/AlarmSettings.h"

namespace ipc {

using namespace platform::ui;

IPCAlertIndependentViewController::IPCAlertIndependentViewController(SettingsApp &app,
                                                                     std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCAlertIndependentViewController") {}

void IPCAlertIndependentViewController::set_up_table(TableView &table) {
    // Reset so that a rebuilt table starts from off and not from the state of an earlier load.
    l_enable = 0;
    SettingsPage::set_up_table(table);
}

void IPCAlertIndependentViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_alert_action_get(sn, std::move(h)) : -1; },
            replyTo(&IPCAlertIndependentViewController::setInfoDone));
}

void IPCAlertIndependentViewController::setInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    auto *btn = root().find<ButtonElement>("alertbtn");
    if (!resultPasses(msg)) {
        loadFailed("alertbtn");
        return;
    }
    // A reply without a readable state keeps the earlier value, which is 0 on a first load, so the
    // button then offers to turn the alarms on.
    if (std::optional<int64_t> e = readAlertEnable(msg.get())) l_enable = *e;
    if (btn) {
        btn->set_caption(ui().qtext(l_enable ? "mcs_alert_off" : "mcs_alert_on"));
        std::weak_ptr<ViewController> weak = weak_from_this();
        btn->on_selected = [weak](Element &) {
            auto me = std::dynamic_pointer_cast<IPCAlertIndependentViewController>(weak.lock());
            if (!me) return;
            // Read at the tap, not when the handler is installed; two taps before an answer
            // therefore send the same value.
            const std::string members = alertSwitchMembers(me->l_enable);
            me->request(
                [&](MsgHandler h) {
                    return me->utils ? me->utils->ccm_alert_action_set(me->sn, members, std::move(h)) : -1;
                },
                me->replyTo(&IPCAlertIndependentViewController::btnInfoDone));
        };
    }
    hide_loading();
    reload();
}

void IPCAlertIndependentViewController::btnInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (resultPasses(msg)) {
        setSuccess();
        // l_enable is not touched here: the read-back decides it, so a failed set keeps both the
        // state and the title.
        sendLoad();
    } else {
        setFail();
    }
}

}  // namespace ipc
