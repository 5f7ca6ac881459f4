// DeviceSettingsViewController: the host of a camera's settings, the third tab of the camera tabs
// (and presented full screen by the live screen). It holds the menu of the application's camera
// in a navigation; on a tablet a split view shows the menu beside the camera's device info. It
// closes itself when the camera was deleted ("DeletedDevice").
//
// Threads: the main thread.
#pragma once
#include <memory>

#include "app/ipc/settings/SettingsApp.h"
#include "platform/ui/controllers.h"

namespace ipc {

class IPCConfigViewController;

// Posted (no object) after a camera was deleted and taken out of the device list.
inline constexpr const char *kDeletedDeviceNotification = "DeletedDevice";

class DeviceSettingsViewController : public platform::ui::ViewController {
  public:
    explicit DeviceSettingsViewController(SettingsApp &app);
    ~DeviceSettingsViewController() override;

    void view_did_load() override;
    void begin_appearance(bool appearing, bool animated) override;
    void end_appearance(bool appearing, bool animated) override;

    // The camera was deleted: the host goes (animated).
    void deletedDevice();

    // The menu page, and the navigation or split view the host shows.
    IPCConfigViewController *menu() const { return menu_.get(); }
    platform::ui::ViewController *content() const { return child_.get(); }

  private:
    SettingsApp &app_;
    std::shared_ptr<IPCConfigViewController> menu_;
    std::shared_ptr<platform::ui::ViewController> child_;
};

}  // namespace ipc
