/*
 * Reads a device's nickname into an entry field and sends the edited text back. The load's reply
 * fills the field and gives the button its action, which sends the text; that reply ends in
 * success, failure or, when denied, just a dropped overlay.
 */
#include "app/ipc/settings/IPCNicknameViewController.h"

namespace ipc {

using namespace platform::ui;

IPCNicknameViewController::IPCNicknameViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCNicknameViewController") {}

void IPCNicknameViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_dev_info_get(sn, std::move(h)) : -1; },
            replyTo(&IPCNicknameViewController::setInfoDone));
}

void IPCNicknameViewController::setInfoDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    auto *btn = root().find<ButtonElement>("btn");
    const NicknameReading r = readNickname(msg.get());
    if (!r.ok) {
        loadFailed("btn");
        return;
    }
    if (auto *nick = root().find<EntryElement>("nick")) nick->text = QString::fromStdString(r.nick);
    if (btn) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        // The page's own form holds this closure, so a strong pointer would keep the page alive
        // through itself.
        btn->on_selected = [weak](Element &) {
            if (auto me = std::dynamic_pointer_cast<IPCNicknameViewController>(weak.lock())) me->apply();
        };
    }
    reload();
    hide_loading();
}

void IPCNicknameViewController::apply() {
    auto *nick = root().find<EntryElement>("nick");
    // Sent as typed, with no check here: an empty field sends an empty name.
    const std::string text = nick ? nick->text.toStdString() : std::string();
    show_loading();
    request([this, text](MsgHandler h) { return utils ? utils->ccm_nick_set(text, sn, std::move(h)) : -1; },
            replyTo(&IPCNicknameViewController::btnInfo));
}

void IPCNicknameViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    if (!msg) {
        setFail();
        return;
    }
    // Tested before the result code, so a denied set never reaches setFail().
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (codePasses(msg, false))
        setSuccess();
    else
        setFail();
}

}  // namespace ipc
