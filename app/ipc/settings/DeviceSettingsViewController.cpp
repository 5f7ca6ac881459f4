/*
 * Builds the settings host when its view loads: a menu page in a navigation, which on a tablet
 * becomes the left side of a split view with the device info on the right. Whichever of the two
 * results is kept as the child, fills the host's view and is passed the host's appearance calls.
 * From then on the host listens for the deleted-camera notification and answers it by dismissing
 * the outermost controller that contains it.
 */
#include "app/ipc/settings/DeviceSettingsViewController.h"

#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/IPCInfoViewController.h"
#include "app/ipc/settings/SettingsForms.h"

namespace ipc {

using namespace platform::ui;

DeviceSettingsViewController::DeviceSettingsViewController(SettingsApp &app)
    : ViewController(app.ui(), "DeviceSettingsViewController"), app_(app) {
    set_title(ui().qtext("mcs_settings"));
    tab_bar_item().title = ui().qtext("mcs_settings");
    tab_bar_item().selected_image = ui().image_named("tab_settings_selected.png");
}

DeviceSettingsViewController::~DeviceSettingsViewController() {
    // The registration is keyed by this object's address, so it must not outlive the object.
    ui().platform().notifications().remove_observer(this);
}

void DeviceSettingsViewController::view_did_load() {
    ViewController::view_did_load();
    if (TabBarController *tabs = tab_bar_controller()) set_alpha(tabs->tab_bar(), 1.0);
    MDevicePtr dev = app_.agent() ? app_.agent()->devList().getDevice(app_.curr_snDev) : nullptr;
    menu_ = std::make_shared<IPCConfigViewController>(app_, TAVU_BuildConfigRoot(app_));
    menu_->listViewController = app_.settingsListScreen();
    auto nav = std::make_shared<NavigationController>(ui(), menu_);
    if (ui().is_tablet()) {
        auto split = std::make_shared<SplitViewController>(ui());
        // Stands in when there is no agent or the camera is not in its list, so the info form can
        // still be built.
        MDevice none;
        auto info =
            std::make_shared<IPCInfoViewController>(app_, TAVU_BuildInfoRoot(ui(), dev ? *dev : none));
        split->set_view_controllers({nav, std::make_shared<NavigationController>(ui(), info)});
        child_ = split;
    } else {
        child_ = nav;
    }
    add_child(child_);
    View *v = view();
    View *cv = child_->view();
    cv->setParent(v);
    set_frame(cv, v->rect());
    set_autoresizing(cv, flexible_width | flexible_height);
    cv->show();
    // A strong pointer in the observer would let the registration keep the host alive, and the
    // destructor that removes it would not run.
    std::weak_ptr<ViewController> weak = weak_from_this();
    ui().platform().notifications().add_observer(
        this, kDeletedDeviceNotification, [weak](const platform::Notification &) {
            if (auto me = std::dynamic_pointer_cast<DeviceSettingsViewController>(weak.lock()))
                me->deletedDevice();
        });
}

void DeviceSettingsViewController::begin_appearance(bool appearing, bool animated) {
    ViewController::begin_appearance(appearing, animated);
    // The child exists only after view_did_load, hence the test.
    if (child_) child_->begin_appearance(appearing, animated);
}

void DeviceSettingsViewController::end_appearance(bool appearing, bool animated) {
    ViewController::end_appearance(appearing, animated);
    if (child_) child_->end_appearance(appearing, animated);
}

void DeviceSettingsViewController::deletedDevice() {
    // Unregistered first, so a further notification during the animated dismissal does not start
    // another one.
    ui().platform().notifications().remove_observer(this);
    // The host is a tab of the camera tabs or presented on its own: what was presented goes.
    ViewController *outer = this;
    while (outer->parent()) outer = outer->parent();
    outer->dismiss(true);
}

}  // namespace ipc
