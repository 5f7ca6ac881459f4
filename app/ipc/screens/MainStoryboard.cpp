#include "app/ipc/screens/MainStoryboard.h"

#include "app/ipc/screens/ActivateViewController.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCAlarmTableViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/IPCRecordViewController.h"
#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/screens/PasswordSetViewController.h"
#include "app/ipc/screens/RegisterViewController.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"

namespace ipc {

using namespace platform::ui;

PlaceholderViewController::PlaceholderViewController(Ui &ui, std::string className)
    : ViewController(ui, std::move(className)) {}

View *PlaceholderViewController::load_view() {
    const QSize s = ui().screen_size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(QColor(40, 44, 52));
    name_ = make_label(v, QRect(10, s.height() / 2 - 60, s.width() - 20, 30),
                       QString::fromStdString(class_name()), 16, Qt::white, Qt::AlignCenter, true);
    make_label(v, QRect(10, s.height() / 2 - 26, s.width() - 20, 24), "not built yet", 14,
               QColor(200, 200, 200));
    back_ = new Button(QRect((s.width() - 120) / 2, s.height() / 2 + 10, 120, 40), v);
    back_->set_title(ui().qtext("mcs_back"));
    back_->set_title_color(Qt::white);
    back_->set_border(1, Qt::white);
    back_->set_corner_radius(6);
    back_->set_action([this] {
        if (onBack)
            onBack();
        else
            close();
    });
    return v;
}

void PlaceholderViewController::close() {
    ViewController *top = this;
    while (top->parent()) top = top->parent();
    top->dismiss(true);
}

std::unique_ptr<Storyboard> makeMainStoryboard(AppDelegate &app) {
    auto sb = std::make_unique<Storyboard>(app.ui(), AppDelegate::kStoryboardName);
    AppDelegate *a = &app;
    sb->add_scene("LoginViewController",
                  [a](Ui &ui) { return std::make_shared<LoginViewController>(ui, *a); });
    sb->add_scene("IPCListViewController",
                  [a](Ui &ui) { return std::make_shared<IPCListViewController>(ui, *a); });
    sb->add_scene("RegisterViewController",
                  [a](Ui &ui) { return std::make_shared<RegisterViewController>(ui, *a); });
    sb->add_scene("activateViewController",
                  [a](Ui &ui) { return std::make_shared<ActivateViewController>(ui, *a); });
    sb->add_scene("passwordSetViewController",
                  [a](Ui &ui) { return std::make_shared<PasswordSetViewController>(ui, *a); });
    sb->add_scene("DeviceTabBarController",
                  [a](Ui &ui) { return std::make_shared<DeviceTabBarController>(ui, *a); });
    sb->add_scene("DeviceSettingsViewController",
                  [a](Ui &) { return std::make_shared<DeviceSettingsViewController>(*a); });
    sb->add_scene("IPCAlarmTableViewController",
                  [a](Ui &ui) { return std::make_shared<IPCAlarmTableViewController>(ui, *a); });
    sb->add_scene("IPCRecordViewController",
                  [a](Ui &ui) { return std::make_shared<IPCRecordViewController>(ui, *a); });
    sb->add_scene("IPCViewController", [a](Ui &ui) { return std::make_shared<IPCViewController>(ui, *a); });
    // Scenes not built yet.
    for (const char *id : {"addDevices", "guide2", "wifiGuide2", "ServerListViewController"})
        sb->add_scene(id, [id](Ui &ui) {
            static const std::map<std::string, std::string> classes = {
                {"addDevices", "IPCAddDeviceViewController"},
                {"guide2", "IPCPasswordGuideViewController"},
                {"wifiGuide2", "IPCWifiGuideViewController"},
                {"ServerListViewController", "ServerListViewController"}};
            return std::make_shared<PlaceholderViewController>(ui, classes.at(id));
        });
    sb->set_initial("LoginViewController");
    using K = Storyboard::SegueKind;
    sb->add_segue("LoginViewController", "loginSegue", "IPCListViewController", K::modal);
    sb->add_segue("LoginViewController", "ipcRegister", "RegisterViewController", K::modal);
    sb->add_segue("LoginViewController", "ipcServerListSegue", "ServerListViewController", K::modal);
    sb->add_segue("LoginViewController", "guide2", "guide2", K::modal);
    sb->add_segue("LoginViewController", "wifiGuide2", "wifiGuide2", K::modal);
    sb->add_segue("IPCListViewController", "addDevices", "addDevices", K::modal);
    sb->add_segue("IPCListViewController", "VideoAndSetting", "DeviceTabBarController", K::modal);
    sb->add_segue("IPCRecordViewController", "IPCRecord", "IPCViewController", K::modal);
    return sb;
}

}  // namespace ipc
