/*
 * Runs a sign-in without any input: loading the view starts the login, a successful login requests
 * the device list, and the first list opens the camera tabs. The agent reports back through the
 * delegate callbacks, for which the screen passes itself as a shared pointer. The credentials and
 * the chosen camera come from fields of the AppDelegate, which must be filled in before the view
 * loads.
 */
#include "app/ipc/screens/OtherViewController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/services.h"

namespace ipc {

using namespace platform::ui;

OtherViewController::OtherViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "OtherViewController"), app_(app) {}

// Works only while a shared_ptr owns the controller, so it must not be called from the
// constructor.
std::shared_ptr<OtherViewController> OtherViewController::self() {
    return std::static_pointer_cast<OtherViewController>(shared_from_this());
}

View *OtherViewController::load_view() {
    auto *v = new View(QRect(QPoint(0, 0), ui().screen_size()), nullptr);
    v->set_background(QColor(30, 42, 56));
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, v);
    const QSize s = ui().screen_size();
    // Centres the 37-pixel square by stepping back about half its size: on a 320-wide screen it
    // starts at 160 - 18 = 142. The flexible margins keep it centred when the view is resized.
    indicator_->setGeometry(s.width() / 2 - 18, s.height() / 2 - 18, 37, 37);
    set_autoresizing(indicator_, flexible_left_margin | flexible_right_margin | flexible_top_margin |
                                     flexible_bottom_margin);
    return v;
}

void OtherViewController::view_did_load() {
    // An unset method also differs from "pv", so in that case no login is started either.
    if (app_.urlMethod != std::optional<std::string>("pv")) return;
    md5_ = TAVUMsgAgent::passwordDigest(app_.password);
    if (app_.keepLogin) {
        // Starts from the stored configuration so that its other fields survive the save; with
        // none stored, a default one is used. The server is cleared, which matches the login below
        // being made without one.
        TavuiConf conf = app_.utils()->utils().TAVU_LoadConf().value_or(TavuiConf{});
        conf.user = app_.user;
        conf.password_md5.assign(reinterpret_cast<const char *>(md5_.data()), md5_.size());
        conf.server.clear();
        app_.utils()->utils().TAVU_SaveConf(conf);
    }
    app_.agent()->TAVU_Login(std::nullopt, app_.user, md5_, self());
}

void OtherViewController::view_did_appear(bool) {
    if (indicator_) indicator_->start_animating();
}

void OtherViewController::view_will_disappear(bool) {
    if (indicator_) indicator_->stop_animating();
}

void OtherViewController::TAVU_LoginDone(bool ok, const Text &result) {
    if (ok) {
        app_.agent()->TAVU_ReloadDeviceListWithRef(self());
        return;
    }
    if (indicator_) indicator_->stop_animating();
    // The message is filled in only when the agent supplied a result; otherwise the alert shows
    // just its button.
    auto alert = AlertView::create(ui(), QString(), result ? ui().qtext("mcs_login_faided") : QString(),
                                   nullptr, ui().qtext("mcs_ok"));
    std::weak_ptr<OtherViewController> weak = self();
    // The callback may run after the screen is gone. Locking the weak pointer first keeps the
    // object alive during the call, so the members reached through `this` remain valid.
    alert->on_click = [weak, this](int) {
        auto me = weak.lock();
        if (!me || !app_.fromTarget) return;
        ui().services().urls->open(*app_.fromTarget);
    };
    alert->show();
}

void OtherViewController::TAVU_DeviceList(MDeviceList &) {
    // The agent may send the list more than once (a refresh, a rebuilt queue): the tabs open once.
    if (tabsPresented_ > 0) return;
    // Set before the tabs are made, so they find the handed-over camera as the current one.
    app_.curr_snDev = app_.serialNumber;
    app_.is_replay = 0;
    auto tabs = app_.mainStoryboard().instantiate("DeviceTabBarController");
    if (!tabs) return;
    // Counted only once the tabs exist, so if making them fails, a later list can try again.
    ++tabsPresented_;
    present(tabs, true);
}

}  // namespace ipc
