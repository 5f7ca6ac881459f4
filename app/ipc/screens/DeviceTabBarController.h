// DeviceTabBarController: the camera tabs (live view, messages, settings), each titling its own
// tab; the switches of a handing-over app hide the tab bar or drop tabs.
#pragma once
#include "platform/ui/controllers.h"

namespace ipc {

class AppDelegate;

class DeviceTabBarController : public platform::ui::TabBarController {
  public:
    DeviceTabBarController(platform::ui::Ui &ui, AppDelegate &app);
    void view_did_load() override;

  private:
    AppDelegate &app_;
};

}  // namespace ipc
