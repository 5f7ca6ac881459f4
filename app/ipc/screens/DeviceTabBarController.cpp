#include "app/ipc/screens/DeviceTabBarController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"

namespace ipc {

using namespace platform::ui;

DeviceTabBarController::DeviceTabBarController(Ui &ui, AppDelegate &app) : TabBarController(ui), app_(app) {}

void DeviceTabBarController::view_did_load() {
    TabBarController::view_did_load();
    // The live and message tabs are not built yet: placeholders under their class names and tab
    // titles. The third tab is the camera's settings.
    std::vector<std::shared_ptr<ViewController>> tabs;
    for (auto [cls, title] :
         {std::pair{"IPCViewController", "mcs_play"}, std::pair{"IPCPageViewController", "mcs_messages"}}) {
        auto tab = std::make_shared<PlaceholderViewController>(ui(), cls);
        tab->set_title(ui().qtext(title));
        tab->tab_bar_item().title = ui().qtext(title);
        tabs.push_back(tab);
    }
    tabs.push_back(std::make_shared<DeviceSettingsViewController>(app_));
    set_view_controllers(std::move(tabs));
    if (app_.disable.disableAll) set_tab_bar_hidden(true);
    if (app_.disable.disableSettings) remove_tabs_of_class("DeviceSettingsViewController");
    if (app_.disable.disableHistory) remove_tabs_of_class("IPCPageViewController");
}

}  // namespace ipc
