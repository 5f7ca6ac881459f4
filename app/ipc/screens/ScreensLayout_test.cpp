// Every screen, menu and alert the app builds, looked at as it is shown: controls inside the
// window, none over another, no text wider than its control.
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/screens/live_testing.h"
#include "app/ipc/screens/screens_testing.h"

namespace ipc::testing {
namespace {

using platform::ui::testing::layout_faults;

struct Layout : ScreensFixture {
    // A camera's tabs make the live screen's engine; the online cameras stream from a port that
    // never answers.
    SilentPort silent;
    void SetUp() override {
        ScreensFixture::SetUp();
        au_backend_set("null");
        cloud_stub::install_demo(*svc, silent.address());
    }
    // Checks one layer and keeps its picture.
    void laidOut(const std::string &what, QWidget *layer) {
        ASSERT_NE(layer, nullptr) << what;
        EXPECT_EQ(layout_faults(layer), std::vector<std::string>{}) << what;
        shot("layout_" + what);
    }
    void signIn(const char *user, const char *password) {
        login()->txtUser()->setText(user);
        login()->txtPassword()->setText(password);
        tap(login()->btnLogin());
        ASSERT_TRUE(settleUntil([&] { return list() && list()->is_visible() && !login()->isLoginning(); }));
    }
};

TEST_F(Layout, EveryBuiltScreenMenuAndAlert) {
    // The screens of a launch URL.
    for (auto [url, what] : {std::pair{"mlibcam://?m=aa&u=demouser&t=tok123", "activation"},
                             std::pair{"mlibcam://?m=pr&u=demouser&t=tok123", "password_reset"}}) {
        launch();
        app->openURL(url);
        advance(500);
        laidOut(what, top()->view());
        closeApp();
    }

    launch();
    laidOut("sign_in", login()->view());
    // The QR button with a camera that does not open.
    p->fixed_capture().set_result(platform::capture_failed);
    tap(login()->btnQRCode());
    ASSERT_TRUE(login()->alert() && login()->alert()->visible());
    laidOut("no_camera_alert", login()->alert()->panel());
    tap(login()->alert()->button(0));
    tap(login()->registerBtn());
    advance(500);
    ASSERT_NE(top(), login());
    laidOut("sign_up", top()->view());
    top()->dismiss(false);
    advance(500);

    // The device list and what it opens.
    ASSERT_NO_FATAL_FAILURE(signIn(cloud_stub::kDemoUser, cloud_stub::kDemoPassword));
    ASSERT_TRUE(settleUntil([&] { return list()->gridView()->cells().size() == 5; }));
    laidOut("device_list", list()->view());

    IPCGridViewCell *front = list()->getCellByDevID(cloud_stub::demo_sn("Front door"));
    QTest::mousePress(front, Qt::LeftButton, {}, front->rect().center());
    advance(1000);
    QTest::mouseRelease(front, Qt::LeftButton, {}, front->rect().center());
    ASSERT_TRUE(list()->editMenu().visible());
    laidOut("long_press_bar", list()->editMenu().bar());
    list()->editMenu().pick(int(list()->menuTitlesFor(cloud_stub::demo_sn("Front door")).size()) - 1);
    ASSERT_TRUE(list()->deleteAlert());
    laidOut("delete_alert", list()->deleteAlert()->panel());
    tap(list()->deleteAlert()->button(0));

    tap(list()->btnVideoSize());
    ASSERT_TRUE(list()->curVideoSizePopView());
    platform::ui::View *menu = list()->curVideoSizePopView()->panel();
    laidOut("screen_menu", menu);
    // The check mark of the chosen size sits inside the menu, as far in as the other rows' texts.
    auto *marked = list()->curVideoSizePopView()->row(2)->findChild<QLabel *>();
    ASSERT_NE(marked, nullptr);
    ASSERT_TRUE(marked->text().startsWith(QString::fromUtf8("\u221A")));
    EXPECT_GE(marked->mapTo(menu, QPoint(marked->contentsRect().left() + marked->indent(), 0)).x(), 8);
    // Its Settings row opens the app settings, in a window of their own.
    list()->curVideoSizePopView()->pick(5);
    advance(600);
    ASSERT_NE(list()->extraWindow(), nullptr);
    auto *nav = dynamic_cast<platform::ui::NavigationController *>(list()->extraWindow()->root());
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->top()->class_name(), "IPCSettingsViewController");
    laidOut("app_settings", nav->view());
    list()->RestoreRootView();
    advance(500);
    EXPECT_EQ(list()->extraWindow(), nullptr);

    // A camera's settings, in their window.
    list()->beginConfig2(cloud_stub::demo_sn("Garden"));
    advance(500);
    ASSERT_NE(list()->extraWindow(), nullptr);
    laidOut("camera_settings", list()->extraWindow()->root()->view());
    list()->RestoreRootView();
    advance(500);
    // The add-camera screen.
    tap(list()->addDevicesButton());
    advance(800);
    auto *add = dynamic_cast<IPCAddDevicesViewController *>(top());
    ASSERT_NE(add, nullptr);
    laidOut("add_camera", add->view());
    // Leaving reloads the list: its cells are made anew once the list came.
    const size_t lists = stub->requests("ccm_devs_get").size();
    tap(add->backBtn());
    ASSERT_TRUE(settleUntil([&] {
        return top() == list() && stub->requests("ccm_devs_get").size() > lists &&
               !app->agent()->getDevicesListing() && list()->gridView()->cells().size() == 5;
    }));
    advance(500);

    tap(list()->getCellByDevID(cloud_stub::demo_sn("Garden")));
    advance(800);
    ASSERT_NE(dynamic_cast<DeviceTabBarController *>(top()), nullptr);
    laidOut("camera_tabs", top()->view());
    closeApp();

    // An account without cameras: the hint and its bubble.
    svc->add_account("newuser1", "secret12");
    launch();
    ASSERT_NO_FATAL_FAILURE(signIn("newuser1", "secret12"));
    ASSERT_TRUE(settleUntil([&] { return list()->guideBoard() != nullptr; }));
    laidOut("empty_list", list()->view());
}

}  // namespace
}  // namespace ipc::testing
