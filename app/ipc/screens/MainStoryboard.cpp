/*
 * Builds the table from which the app's screens are made: scene names mapped to factories, and
 * named transitions between scenes. Screens refer to both by string, so a name changed here has to
 * be changed wherever it is used, and the compiler will not notice a mismatch. A factory builds
 * its controller when it is called, not when it is registered, so building the storyboard creates
 * no screen.
 */
#include "app/ipc/screens/MainStoryboard.h"

#include "app/ipc/screens/ActivateViewController.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/GuideViewController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"
#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/screens/PasswordSetViewController.h"
#include "app/ipc/screens/RegisterViewController.h"
#include "app/ipc/screens/ServerListViewController.h"
#include "app/ipc/screens/WifiGuideViewController.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"

namespace ipc {

using namespace platform::ui;

std::unique_ptr<Storyboard> makeMainStoryboard(AppDelegate &app) {
    auto sb = std::make_unique<Storyboard>(app.ui(), AppDelegate::kStoryboardName);
    // Each factory captures this plain pointer by value and keeps nothing alive, so the
    // AppDelegate has to outlive the storyboard and the controllers, which receive it by
    // reference.
    AppDelegate *a = &app;
    sb->add_scene("LoginViewController",
                  [a](Ui &ui) { return std::make_shared<LoginViewController>(ui, *a); });
    sb->add_scene("IPCListViewController",
                  [a](Ui &ui) { return std::make_shared<IPCListViewController>(ui, *a); });
    sb->add_scene("RegisterViewController",
                  [a](Ui &ui) { return std::make_shared<RegisterViewController>(ui, *a); });
    // This scene name and "passwordSetViewController" start with a small letter, unlike their
    // classes. No segue below leads to either, so they have to be opened by exactly this name.
    sb->add_scene("activateViewController",
                  [a](Ui &ui) { return std::make_shared<ActivateViewController>(ui, *a); });
    sb->add_scene("passwordSetViewController",
                  [a](Ui &ui) { return std::make_shared<PasswordSetViewController>(ui, *a); });
    // Reached in two ways: through the "VideoAndSetting" segue below, and by name from
    // OtherViewController, which instantiates it directly.
    sb->add_scene("DeviceTabBarController",
                  [a](Ui &ui) { return std::make_shared<DeviceTabBarController>(ui, *a); });
    // This controller's constructor takes only the app, so the Ui argument stays unnamed; the
    // parameter is still needed to fit the factory signature.
    sb->add_scene("DeviceSettingsViewController",
                  [a](Ui &) { return std::make_shared<DeviceSettingsViewController>(*a); });
    sb->add_scene("IPCAddDevicesViewController",
                  [a](Ui &ui) { return std::make_shared<IPCAddDevicesViewController>(ui, *a); });
    sb->add_scene("GuideViewController",
                  [a](Ui &ui) { return std::make_shared<GuideViewController>(ui, *a); });
    sb->add_scene("WifiGuideViewController",
                  [a](Ui &ui) { return std::make_shared<WifiGuideViewController>(ui, *a); });
    sb->add_scene("ServerListViewController",
                  [a](Ui &ui) { return std::make_shared<ServerListViewController>(ui, *a); });
    sb->add_scene("IPCAlarmTableViewController",
                  [a](Ui &ui) { return std::make_shared<IPCAlarmTableViewController>(ui, *a); });
    sb->add_scene("IPCRecordViewController",
                  [a](Ui &ui) { return std::make_shared<IPCRecordViewController>(ui, *a); });
    sb->add_scene("IPCViewController", [a](Ui &ui) { return std::make_shared<IPCViewController>(ui, *a); });
    sb->set_initial("LoginViewController");
    using K = Storyboard::SegueKind;
    // The arguments are source scene, segue name, destination scene and kind. A segue belongs to
    // its source, so "loginSegue" leads from the sign-in screen to the camera list.
    sb->add_segue("LoginViewController", "loginSegue", "IPCListViewController", K::modal);
    sb->add_segue("LoginViewController", "ipcRegister", "RegisterViewController", K::modal);
    sb->add_segue("LoginViewController", "ipcServerListSegue", "ServerListViewController", K::modal);
    // The two guide screens are each reachable from two places under different names: "guide2" and
    // "wifiGuide2" from the sign-in screen, "guide" and "wifiGuide" from the add-devices screen.
    sb->add_segue("LoginViewController", "guide2", "GuideViewController", K::modal);
    sb->add_segue("LoginViewController", "wifiGuide2", "WifiGuideViewController", K::modal);
    sb->add_segue("IPCListViewController", "addDevices", "IPCAddDevicesViewController", K::modal);
    sb->add_segue("IPCAddDevicesViewController", "guide", "GuideViewController", K::modal);
    sb->add_segue("IPCAddDevicesViewController", "wifiGuide", "WifiGuideViewController", K::modal);
    sb->add_segue("IPCListViewController", "VideoAndSetting", "DeviceTabBarController", K::modal);
    sb->add_segue("IPCRecordViewController", "IPCRecord", "IPCViewController", K::modal);
    return sb;
}

}  // namespace ipc
