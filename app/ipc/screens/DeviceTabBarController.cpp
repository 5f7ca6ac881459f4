/*
 * Builds the camera tabs when the view loads, then applies the switches held in
 * AppDelegate::disable. They are read at that moment, so they have to be set before this view
 * loads.
 */
#include "app/ipc/screens/DeviceTabBarController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/IPCPageViewController.h"
#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"

namespace ipc {

using namespace platform::ui;

DeviceTabBarController::DeviceTabBarController(Ui &ui, AppDelegate &app) : TabBarController(ui), app_(app) {}

void DeviceTabBarController::view_did_load() {
    TabBarController::view_did_load();
    // The live screen, the messages and the camera's settings.
    std::vector<std::shared_ptr<ViewController>> tabs;
    tabs.push_back(std::make_shared<IPCViewController>(ui(), app_));
    tabs.push_back(std::make_shared<IPCPageViewController>(ui(), app_));
    tabs.push_back(std::make_shared<DeviceSettingsViewController>(app_));
    set_view_controllers(std::move(tabs));
    if (app_.disable.disableAll) set_tab_bar_hidden(true);
    // Removal goes by class name and works on the tabs set above, so it must follow
    // set_view_controllers(). disableAll only hides the bar and leaves the tabs in place.
    if (app_.disable.disableSettings) remove_tabs_of_class("DeviceSettingsViewController");
    if (app_.disable.disableHistory) remove_tabs_of_class("IPCPageViewController");
}

}  // namespace ipc
