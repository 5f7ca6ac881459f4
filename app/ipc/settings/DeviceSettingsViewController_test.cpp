// The way into a camera's settings (long press, "mcs_settings"), the host as the third camera tab,
// the menu with its rows, row opening on a phone and a tablet, leaving, and deleting the camera.
#include "app/ipc/settings/DeviceSettingsViewController.h"

#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/IPCDelDeviceViewController.h"
#include "app/ipc/settings/IPCInfoViewController.h"
#include "app/ipc/settings/IPCNicknameViewController.h"
#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

// Shared steps: one way from the camera list into the settings, and two ways to look at the menu,
// by what its cells show and by the page a row opens.
struct DeviceSettingsViewControllerTest : SettingsFixture {
    // Opens the camera's settings as a user does: a long press on its cell, then "mcs_settings".
    DeviceSettingsViewController *openSettings(const char *nick) {
        IPCGridViewCell *cell = list()->getCellByDevID(cloud_stub::demo_sn(nick));
        EXPECT_NE(cell, nullptr) << nick;
        if (!cell) return nullptr;
        list()->didLongPressCell(*list()->gridView(), *cell, 0);
        const auto &items = list()->editMenu().items();
        // The entry is found by its title because pick takes an index. If no title matches,
        // nothing is picked and the check for the camera tabs below fails.
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].title == ui->qtext("mcs_settings")) list()->editMenu().pick(int(i));
        // Moves time past the opening, so that top() is the new screen and no longer the list.
        advance(600);
        auto *tabs = dynamic_cast<DeviceTabBarController *>(top());
        EXPECT_NE(tabs, nullptr);
        // The cast is made on the selected tab, so a result that is not null also shows that the
        // camera tabs opened on the settings.
        return tabs ? dynamic_cast<DeviceSettingsViewController *>(tabs->selected()) : nullptr;
    }
    // The titles of the menu's rows as the table shows them.
    std::vector<std::string> rowTitles(IPCConfigViewController *menu) {
        // Reads the text from the table's cells rather than from the form's elements, so a row
        // that the form holds but the table does not show would be noticed.
        std::vector<std::string> out;
        TableView *t = menu->table();
        for (int s = 0; s < t->section_count(); ++s)
            for (int r = 0; r < t->row_count(s); ++r)
                out.push_back(t->cell_at({s, r})->text_label()->text().toStdString());
        return out;
    }
    // Finds a row by the page class it opens, which does not depend on the language. It searches
    // the first section only and casts without a check, so the elements there must be
    // RootElements. Callers dereference the result directly, so the class asked for must be in the
    // menu.
    Element *row(IPCConfigViewController *menu, const char *pageClass) {
        for (const auto &e : menu->root().sections().front()->elements())
            if (static_cast<RootElement *>(e.get())->controller_name == pageClass) return e.get();
        return nullptr;
    }
};

// An online camera gets all fourteen rows, in this order; an offline one keeps just the first and
// the last of them, about and delete.
TEST_F(DeviceSettingsViewControllerTest, TheMenuOfAnOnlineAndAnOfflineCamera) {
    signIn();
    auto *host = openSettings("Front door");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->tab_bar_item().title, ui->qtext("mcs_settings"));
    auto *menu = host->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->is_visible());
    EXPECT_EQ(rowTitles(menu), (std::vector<std::string>{
                                   text("mcs_about"), text("mcs_nickname"), text("mcs_admin_password"),
                                   text("mcs_guest_password"), text("mcs_network"), "OSD", text("mcs_sdcord"),
                                   text("mcs_alarm_device"), text("mcs_alarm_action"), text("mcs_date_time"),
                                   text("mcs_scheduled_recording"), text("mcs_system"), text("mcs_others"),
                                   text("mcs_delete_camera")}));
    // The system row shows no badge: nothing sets a camera's update flag.
    TableCell *sys = menu->cell_for(*row(menu, "IPCSysViewController"));
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(sys->badge_text().isEmpty());
    // The text alone would miss a badge drawn without text, so the cell is rendered and its
    // clearly red pixels are counted.
    const QImage img = sys->grab().toImage();
    int red = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // The comparison adds 1 or 0: a pixel of (200, 50, 50) counts, while (200, 100, 50)
            // does not, because its green is not below 90.
            red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    EXPECT_EQ(red, 0);
    shot("settings_menu_front_door");
    // Back closes the camera tabs.
    menu->backToMain();
    advance(600);
    EXPECT_EQ(top(), list());
    // This test sets neither urlMethod nor fromTarget, and going back opens no address; the next
    // test covers the other case.
    EXPECT_TRUE(doubles.urls->opened.empty());

    host = openSettings("Garage");  // offline
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(rowTitles(host->menu()),
              (std::vector<std::string>{text("mcs_about"), text("mcs_delete_camera")}));
}

TEST_F(DeviceSettingsViewControllerTest, LaunchSwitchesHideRowsAndPvReturnsToTheCaller) {
    signIn();
    // The switches and the caller are set before the settings open, because the host builds the
    // menu's form when its view loads.
    app->disable.disableSettingsPassword = true;
    app->disable.disableSettingsNetwork = true;
    app->urlMethod = "pv";
    app->fromTarget = "caller://";
    auto *host = openSettings("Hallway");
    ASSERT_NE(host, nullptr);
    const auto titles = rowTitles(host->menu());
    for (const char *gone : {"mcs_admin_password", "mcs_guest_password", "mcs_network"})
        EXPECT_EQ(std::count(titles.begin(), titles.end(), text(gone)), 0) << gone;
    // Of the fourteen rows of an online camera the password switch takes two and the network
    // switch one, which leaves eleven.
    EXPECT_EQ(titles.size(), 11u);
    Button *back = host->menu()->backButton();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->title(), ui->qtext("mcs_back"));
    tap(back);
    advance(600);
    EXPECT_EQ(top(), list());
    // Comparing the whole list shows that the caller's address was opened exactly once and nothing
    // else was.
    EXPECT_EQ(doubles.urls->opened, std::vector<std::string>{"caller://"});
}

// Covers both outcomes of a tap on a phone: a page class of its own, and a row whose class may not
// be registered.
TEST_F(DeviceSettingsViewControllerTest, RowsOpenTheirPagesOrThePlainPage) {
    signIn();
    auto *host = openSettings("Front door");
    ASSERT_NE(host, nullptr);
    IPCConfigViewController *menu = host->menu();
    menu->tap(*row(menu, "IPCNicknameViewController"));
    advance(600);
    auto *nav = menu->navigation_controller();
    ASSERT_NE(nav, nullptr);
    auto *nick = dynamic_cast<IPCNicknameViewController *>(nav->top());
    ASSERT_NE(nick, nullptr);
    // The page loads on opening, so the test waits for the answer before it leaves the page.
    ASSERT_TRUE(pumpUntil([&] { return !nick->loading(); }));
    EXPECT_EQ(nick->sn, cloud_stub::demo_sn("Front door"));
    // Popped without animation and flushed, so that the menu is on top again before the next row
    // is tapped.
    nav->pop(false);
    flush();
    // A page that is not built here opens the package's page on its form.
    menu->tap(*row(menu, "IPCOSDViewController"));
    advance(600);
    ASSERT_NE(nav->top(), menu);
    // The expected class is worked out from the registry: the page's own class when it is
    // registered, the general form page otherwise. The test therefore holds in both cases.
    EXPECT_EQ(nav->top()->class_name(),
              ui->form_classes().has("IPCOSDViewController") ? "IPCOSDViewController" : "FormViewController");
}

// Runs the same steps with system facts that name a tablet model, which makes the host choose the
// split view instead of the plain navigation.
struct TabletDeviceSettings : DeviceSettingsViewControllerTest {
    void configure(platform::TestConfig &c) override {
        platform::SystemFacts f = platform::FixedSystemInfo().facts();
        f.device_model = "iPad";
        c.facts = f;
    }
};

TEST_F(TabletDeviceSettings, MenuAndDeviceInfoSideBySideAndRowsReplaceTheRightSide) {
    signIn();
    auto *host = openSettings("Front door");
    ASSERT_NE(host, nullptr);
    auto *split = dynamic_cast<SplitViewController *>(host->content());
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->view_controllers().size(), 2u);
    auto *right = dynamic_cast<NavigationController *>(split->view_controllers()[1].get());
    ASSERT_NE(right, nullptr);
    auto *info = dynamic_cast<IPCInfoViewController *>(right->top());
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->is_visible());
    // The model label is filled from the loaded reply, so reading it before loading ends would
    // find the builder's value.
    ASSERT_TRUE(pumpUntil([&] { return !info->loading(); }));
    EXPECT_EQ(info->root().find<LabelElement>("model")->value, cloud_stub::kDemoModel);
    EXPECT_TRUE(host->menu()->is_visible());
    shot("settings_host_tablet");
    // A menu row takes the right side; the menu stays on the left.
    IPCConfigViewController *menu = host->menu();
    menu->tap(*row(menu, "IPCNicknameViewController"));
    flush();
    // Still two sides: the tapped page has taken the place of the device info and was not added as
    // a third.
    ASSERT_EQ(split->view_controllers().size(), 2u);
    auto *left = dynamic_cast<NavigationController *>(split->view_controllers()[0].get());
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->top(), menu);
    // The right side is fetched again, because the tap may have replaced the navigation that the
    // earlier pointer refers to.
    auto *nav = dynamic_cast<NavigationController *>(split->view_controllers()[1].get());
    ASSERT_NE(nav, nullptr);
    EXPECT_NE(dynamic_cast<IPCNicknameViewController *>(nav->top()), nullptr);
}

// Goes through a refused deletion and then a successful one on the same page, checking each time
// the owner at the service and the agent's list.
TEST_F(DeviceSettingsViewControllerTest, DeletingUnbindsDropsTheCameraAndClosesTheHost) {
    signIn();
    const std::string hallway = cloud_stub::demo_sn("Hallway");
    auto *host = openSettings("Hallway");
    ASSERT_NE(host, nullptr);
    IPCConfigViewController *menu = host->menu();
    menu->tap(*row(menu, "IPCDelDeviceViewController"));
    advance(600);
    auto *del = dynamic_cast<IPCDelDeviceViewController *>(menu->navigation_controller()->top());
    ASSERT_NE(del, nullptr);
    EXPECT_FALSE(del->loading()) << "nothing loads on opening";
    // A refusal: the failure toast, the camera stays.
    svc->fail_next("ccm_dev_del", 1, "ccm.dev.busy");
    // Only this first attempt is refused; the second one below goes through without further setup.
    del->tap(*del->root().element_by_key("delete"));
    ASSERT_TRUE(pumpUntil([&] { return !del->loading(); }));
    EXPECT_EQ(toastTexts(app->window()), std::vector<std::string>{text("mcs_failed_to_set_the")});
    EXPECT_NE(app->agent()->devList().getDevice(hallway), nullptr);
    EXPECT_EQ(svc->camera(hallway)->owner, cloud_stub::kDemoUser);
    advance(2000);
    // Tried again (the page keeps its camera after a failure): unbound at the stand-in, out of the
    // agent's list, the host closes.
    del->tap(*del->root().element_by_key("delete"));
    EXPECT_TRUE(del->loading());
    ASSERT_TRUE(pumpUntil([&] { return !del->loading(); }));
    // The camera itself still exists at the service. Unbinding clears its owner, which was the
    // demo user after the refusal above.
    EXPECT_TRUE(svc->camera(hallway)->owner.empty());
    EXPECT_EQ(app->agent()->devList().getDevice(hallway), nullptr);
    // The host is dismissed with an animation, so time has to pass before the list is on top
    // again.
    advance(600);
    EXPECT_EQ(top(), list());
}

// A deletion answered after the camera left the list still ends: the overlay goes, the success
// toast shows and the host closes (it used to wait under its overlay for good).
TEST_F(DeviceSettingsViewControllerTest, ADeletionAnsweredAfterTheCameraLeftTheListStillEnds) {
    signIn();
    const std::string garden = cloud_stub::demo_sn("Garden");
    auto *host = openSettings("Garden");
    ASSERT_NE(host, nullptr);
    IPCConfigViewController *menu = host->menu();
    menu->tap(*row(menu, "IPCDelDeviceViewController"));
    advance(600);
    auto *del = dynamic_cast<IPCDelDeviceViewController *>(menu->navigation_controller()->top());
    ASSERT_NE(del, nullptr);
    int closed = 0;
    // The test registers its own observer beside the host's, to count how often the deletion is
    // announced.
    ui->platform().notifications().add_observer(this, kDeletedDeviceNotification,
                                                [&](const platform::Notification &) { ++closed; });
    // Holds the deletion's answer back, which opens a gap in which the device list can change.
    cloud_stub::HeldRequests held(*stub, "ccm_dev_del");
    del->tap(*del->root().element_by_key("delete"));
    // Waiting for the request to arrive makes the order certain: the deletion starts while the
    // camera is still listed, and the camera goes before the answer comes.
    ASSERT_TRUE(held.wait_held(1, 10000));
    app->agent()->devList().delDevice(garden);  // gone meanwhile (a list refresh, another screen)
    EXPECT_EQ(held.release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return !del->loading(); }));
    // Announced exactly once, although the camera was no longer in the list when the answer
    // arrived.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(del->lastToast() ? del->lastToast()->label()->text().toStdString() : "",
              text("mcs_set_successfully"));
    advance(600);
    EXPECT_EQ(top(), list());
    // The observer holds a reference to the local counter, so it has to be removed before the test
    // returns.
    ui->platform().notifications().remove_observer(this);
}

}  // namespace
}  // namespace ipc::testing
