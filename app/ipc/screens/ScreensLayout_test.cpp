// Every screen, menu and alert the app builds, looked at as it is shown: controls inside the
// window, none over another, no text wider than its control.
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/screens/add_camera_testing.h"
#include "app/ipc/screens/live_testing.h"
#include "app/ipc/screens/messages_testing.h"
#include "app/ipc/screens/media_families.h"
#include "app/ipc/screens/screens_testing.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/widgets/xToastView.h"
#include "platform/ui/form.h"

namespace ipc::testing {
namespace {

using platform::ui::testing::layout_faults;

// Lets what moves come to rest (views slide in over at most half a second of the manual clock),
// then checks one layer and keeps a picture of its window.
void expectLaidOut(ScreensFixture &f, const std::string &what, QWidget *layer) {
    ASSERT_NE(layer, nullptr) << what;
    f.advance(600);
    EXPECT_EQ(layout_faults(layer), std::vector<std::string>{}) << what;
    EXPECT_FALSE(platform::ui::testing::save_screenshot(layer->window(), "layout_" + what).empty()) << what;
}

// How many of the window's last 50 rows are black from edge to edge.
int blackRowsAtTheBottom(QWidget *window) {
    const QImage img = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int rows = 0;
    for (int y = std::max(0, img.height() - 50); y < img.height(); ++y) {
        bool black = true;
        for (int x = 0; x < img.width() && black; ++x) black = (img.pixel(x, y) & 0xffffff) == 0;
        rows += black;
    }
    return rows;
}

struct Layout : ScreensFixture {
    // A camera's tabs make the live screen's engine, with the program's media families; the
    // online cameras stream from a port that never answers.
    SilentPort silent;
    void SetUp() override {
        ScreensFixture::SetUp();
        ASSERT_EQ(installMediaFamilies(), 0);
        au_backend_set("null");
        cloud_stub::install_demo(*svc, silent.address());
    }
    // Checks one layer and keeps its picture.
    void laidOut(const std::string &what, QWidget *layer) { expectLaidOut(*this, what, layer); }
    // Walks a form page: checks it, then opens each row that opens a page of its own (a list of
    // choices, a sub-form), checks that and goes back, `depth` levels down.
    void walkForm(platform::ui::NavigationController *nav, const std::string &what, int depth = 2) {
        using namespace platform::ui;
        auto *form = dynamic_cast<FormViewController *>(nav->top());
        ASSERT_NE(form, nullptr) << what;
        ASSERT_TRUE(settleUntil([&] { return !form->loading(); })) << what;
        advance(300);
        laidOut(what, nav->view());
        if (depth == 0) return;
        std::vector<Element *> opening;
        for (const auto &section : form->root().sections())
            for (const auto &e : section->elements())
                if (e->enabled && !e->hidden &&
                    (dynamic_cast<RadioElement *>(e.get()) || dynamic_cast<RootElement *>(e.get())))
                    opening.push_back(e.get());
        for (Element *e : opening) {
            const std::string name = what + "_" + e->caption().toStdString();
            form->tap(*e);
            advance(600);
            if (nav->top() == form) continue;  // a row that acts in place
            walkForm(nav, name, depth - 1);
            nav->pop(false);
            advance(600);
            ASSERT_EQ(nav->top(), form) << name;
        }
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

    // A camera's settings, in their window, once loaded.
    list()->beginConfig2(cloud_stub::demo_sn("Garden"));
    advance(500);
    ASSERT_NE(list()->extraWindow(), nullptr);
    auto *network = dynamic_cast<platform::ui::NavigationController *>(list()->extraWindow()->root());
    ASSERT_NE(network, nullptr);
    auto *page = dynamic_cast<platform::ui::FormViewController *>(network->top());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(settleUntil([&] { return !page->loading(); }));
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

// Every page of a camera's settings and of the app's settings, and the lists and forms they open.
TEST_F(Layout, EverySettingsPage) {
    launch();
    ASSERT_NO_FATAL_FAILURE(signIn(cloud_stub::kDemoUser, cloud_stub::kDemoPassword));
    ASSERT_TRUE(settleUntil([&] { return list()->gridView()->cells().size() == 5; }));
    // The camera's settings: the third of its tabs, opened from its long-press menu.
    IPCGridViewCell *front = list()->getCellByDevID(cloud_stub::demo_sn("Front door"));
    ASSERT_NE(front, nullptr);
    list()->didLongPressCell(*list()->gridView(), *front, 0);
    const auto &items = list()->editMenu().items();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].title == ui->qtext("mcs_settings")) list()->editMenu().pick(int(i));
    advance(600);
    auto *tabs = dynamic_cast<DeviceTabBarController *>(top());
    ASSERT_NE(tabs, nullptr);
    auto *host = dynamic_cast<DeviceSettingsViewController *>(tabs->selected());
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->menu(), nullptr);
    auto *nav = host->menu()->navigation_controller();
    ASSERT_NE(nav, nullptr);
    walkForm(nav, "settings_menu");
    // A page's toasts: an input rule's, then a success.
    IPCConfigViewController *menu = host->menu();
    for (const auto &e : menu->root().sections().front()->elements())
        if (auto *r = dynamic_cast<platform::ui::RootElement *>(e.get());
            r && r->controller_name == "IPCPasswordViewController")
            menu->tap(*r);
    advance(600);
    auto *password = dynamic_cast<SettingsPage *>(nav->top());
    ASSERT_NE(password, nullptr);
    auto *apply = password->root().find<platform::ui::ButtonElement>("btn");
    ASSERT_NE(apply, nullptr);
    password->tap(*apply);  // nothing typed
    ASSERT_NE(password->lastToast(), nullptr);
    laidOut("settings_rule_toast", nav->view());
    EXPECT_NE(password->lastToast(), nullptr) << "the toast was up while the page was looked at";
    advance(3000);
    nav->pop(false);
    advance(600);
    for (const auto &e : menu->root().sections().front()->elements())
        if (auto *r = dynamic_cast<platform::ui::RootElement *>(e.get());
            r && r->controller_name == "IPCNicknameViewController")
            menu->tap(*r);
    advance(600);
    auto *nickname = dynamic_cast<SettingsPage *>(nav->top());
    ASSERT_NE(nickname, nullptr);
    ASSERT_TRUE(settleUntil([&] { return !nickname->loading(); }));
    nickname->tap(*nickname->root().find<platform::ui::ButtonElement>("btn"));
    ASSERT_TRUE(settleUntil([&] { return !nickname->loading() && nickname->lastToast(); }));
    laidOut("settings_success_toast", nav->view());
    EXPECT_NE(nickname->lastToast(), nullptr) << "the toast was up while the page was looked at";
    advance(3000);
    host->menu()->backToMain();
    advance(600);
    ASSERT_EQ(top(), list());

    tap(list()->btnVideoSize());
    ASSERT_TRUE(list()->curVideoSizePopView());
    list()->curVideoSizePopView()->pick(5);
    advance(600);
    ASSERT_NE(list()->extraWindow(), nullptr);
    nav = dynamic_cast<platform::ui::NavigationController *>(list()->extraWindow()->root());
    ASSERT_NE(nav, nullptr);
    walkForm(nav, "app_settings");
    list()->RestoreRootView();
    advance(500);
}

// The sign-in screen's other faces: the server row and its list, a refused sign-in, a camera id's
// password guide, the offline board and the finish board.
TEST_F(Layout, SignInStatesAndBoards) {
    launch();
    for (int i = 0; i < 3; ++i) login()->onLongPress();
    ASSERT_TRUE(login()->viewServerLine()->isVisible());
    laidOut("sign_in_server_row", login()->view());
    tap(login()->btnServerList());
    advance(600);
    ASSERT_EQ(top()->class_name(), "ServerListViewController");
    laidOut("server_list", top()->view());
    top()->dismiss(false);
    advance(600);
    for (int i = 0; i < 3; ++i) login()->onLongPress();

    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText("not-the-password");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return login()->lblStatus()->isVisible() && !login()->isLoginning(); }));
    laidOut("sign_in_refused", login()->view());

    // A camera id with a weak password: the password guide over the sign-in screen.
    const std::string id = "1camab5cd";
    svc->add_account(id, "ab5cd");
    cloud_stub::Camera cam;
    cam.sn = id;
    cam.owner = id;
    cam.password = "ab5cd";
    svc->add_camera(cam);
    login()->txtUser()->setText(QString::fromStdString(id));
    login()->txtPassword()->setText("ab5cd");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return top()->class_name() == "GuideViewController"; }));
    laidOut("password_guide_sign_in", top()->view());
    top()->dismiss(false);
    advance(600);
    closeApp();

    // A camera id whose camera is offline: the board that waits for it.
    launch();
    svc->fail_next("cacs_login_req", 1, "accounts.user.offline");
    login()->txtUser()->setText(QString::fromStdString(id));
    login()->txtPassword()->setText("ab5cd");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return login()->helpView() != nullptr; }));
    advance(300);
    laidOut("sign_in_offline_board", login()->view());
    login()->btnCancel();
    advance(300);
    // The board that ends the guides.
    login()->finishGuide(true, true);
    ASSERT_TRUE(settleUntil([&] { return login()->helpView() != nullptr; }));
    laidOut("sign_in_finish_board", login()->view());
}

// The add-camera screen from "+" to six cameras, as the QR of Porch leads through both guides, and
// the board that waits for a camera not reached yet.
struct LayoutAdd : AddCameraFixture {};

TEST_F(LayoutAdd, AddCameraScannerGuidesAndBoards) {
    ASSERT_NO_FATAL_FAILURE(openAdd());
    expectLaidOut(*this, "add_camera_step1", add()->view());
    tap(add()->btn());
    ASSERT_FALSE(shown(add()->lab()).empty());
    expectLaidOut(*this, "add_camera_blank_id", add()->view());
    p->fixed_capture().set_result(platform::capture_no_device);
    tap(add()->qrBtn());
    ASSERT_TRUE(settleUntil([&] { return scanner() && scanner()->is_visible(); }));
    expectLaidOut(*this, "qr_scanner", scanner()->view());
    ASSERT_TRUE(scanner()->scan_file(qrPicture("porch", "SN:demo06\nPassword:12345")));
    ASSERT_TRUE(settleUntil([&] { return top() == add(); }));
    expectLaidOut(*this, "add_camera_qr_filled", add()->view());
    tap(add()->btn());
    ASSERT_TRUE(waitText(add()->lab(), "mcs_state_device_online"));
    expectLaidOut(*this, "add_camera_password_step", add()->view());

    tap(add()->btn());
    ASSERT_TRUE(settleUntil([&] { return guide() && guide()->is_visible(); }));
    GuideViewController *g = guide();
    expectLaidOut(*this, "password_guide", g->view());
    g->tfPwd()->setText("porch-123456");
    g->tfCPwd()->setText("porch-123456");
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_success"));
    expectLaidOut(*this, "password_guide_rest", g->view());
    advance(5000);

    ASSERT_TRUE(settleUntil([&] { return wifi() && wifi()->is_visible(); }));
    WifiGuideViewController *w = wifi();
    expectLaidOut(*this, "wifi_guide", w->view());
    tap(w->btnChooseButton());
    ASSERT_TRUE(settleUntil([&] { return w->isEnabled() && w->showList() && !w->wifiList().empty(); }));
    expectLaidOut(*this, "wifi_guide_list", w->view());
    w->table()->select_row({0, 0});
    flush();
    w->tfWifiPwd()->setText("home-pass");
    tap(w->btnChangeButton());
    ASSERT_TRUE(pumpUntil([&] { return w->polling(); }));
    expectLaidOut(*this, "wifi_guide_polling", w->view());
    for (int poll = 1; poll <= 3 && !w->resting(); ++poll) {
        advance(5000);
        ASSERT_TRUE(pumpUntil([&] { return w->overTime() == 5 * poll; })) << poll;
    }
    ASSERT_TRUE(w->resting());
    expectLaidOut(*this, "wifi_guide_rest", w->view());
    advance(5000);
    ASSERT_TRUE(settleUntil([&] { return top() == add() && add()->helpView(); }));
    expectLaidOut(*this, "add_camera_summary", add()->view());
    tap(add()->helpButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list() && list()->gridView()->cells().size() == 6; }));
    expectLaidOut(*this, "device_list_six", list()->view());

    // Shed answers only its third probe: the board that waits.
    tap(list()->addDevicesButton());
    ASSERT_TRUE(settleUntil([&] { return add() && add()->is_visible(); }));
    add()->textId()->setText("demo07");
    tap(add()->btn());
    ASSERT_TRUE(pumpUntil([&] { return add()->helpView() != nullptr; }));
    advance(300);
    expectLaidOut(*this, "add_camera_waiting_board", add()->view());
    tap(add()->helpButton());
    advance(300);
}

// The live screen and what it opens: its boards, its menu, talking and recording, the snapshot
// viewer with its sheet, and a replay at its end.
struct LayoutLive : LiveFixture {};

TEST_F(LayoutLive, LiveScreenBoardsViewerAndReplay) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    advance(1000);
    expectLaidOut(*this, "live", tabs()->view());
    tap(v->imageSettingsButton());
    ASSERT_NE(v->controlBoard(), nullptr);
    ASSERT_TRUE(settleUntil([&] { return v->controlBoard()->slider(1)->value() > 0; }));
    advance(400);
    expectLaidOut(*this, "live_image_board", tabs()->view());
    v->closeControlBoard(nullptr);
    advance(600);
    tap(v->statusView());
    ASSERT_NE(v->wifiBoard(), nullptr);
    advance(400);
    expectLaidOut(*this, "live_wifi_board", tabs()->view());
    advance(5500);
    tap(v->optionButton());
    advance(1100);
    expectLaidOut(*this, "live_options", tabs()->view());
    tap(v->optionButton());
    advance(1100);

    tap(v->micButton());
    ASSERT_TRUE(settleUntil([&] { return v->chlIdAudioOut() > 0; }));
    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0 && v->blinkRunning(); }));
    expectLaidOut(*this, "live_talking_recording", tabs()->view());
    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0 && !v->blinkRunning(); }));
    tap(v->micButton());
    advance(500);

    tap(v->pictureButton());
    ASSERT_TRUE(settleUntil([&] { return v->photoView() != nullptr; }));
    advance(1000);
    expectLaidOut(*this, "snapshot_viewer", tabs()->view());
    // The viewer's black goes down to the window's bottom, where the tab bar was too.
    EXPECT_EQ(blackRowsAtTheBottom(v->photoView()->window()), 50);
    v->sharePhotoView();
    ASSERT_TRUE(v->shareSheet());
    advance(500);
    expectLaidOut(*this, "snapshot_share_sheet", tabs()->view());
    v->shareSheet()->press(0);  // saved: its toast
    expectLaidOut(*this, "snapshot_saved_toast", tabs()->view());
    bool toastUp = false;
    for (QWidget *w : tabs()->view()->findChildren<QWidget *>())
        if (auto *t = dynamic_cast<xToastView *>(w)) toastUp |= !t->dismissed();
    EXPECT_TRUE(toastUp) << "the toast was up while the screen was looked at";
    advance(2000);
    doubles.album->set_result(platform::ui::kAlbumAccessDenied);
    v->sharePhotoView();
    v->shareSheet()->press(0);
    advance(300);
    ASSERT_TRUE(v->albumAlert() && v->albumAlert()->visible());
    expectLaidOut(*this, "album_alert", v->albumAlert()->panel());
    v->albumAlert()->press(0);
    advance(300);
    v->closePhotoView();
    advance(1000);
    tap(v->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));

    // A replay, left at its end.
    app->curr_snDev = "demo01";
    app->is_replay = 1;
    auto replay = std::make_shared<IPCViewController>(*ui, *app);
    replay->url = "rtdp://" + cam.address() + "/replay/rec_1";
    replay->standSpeedBytes = live::kReplayStandSpeedBytes;
    list()->present(replay, false);
    ASSERT_TRUE(settleUntil([&] { return replay->speedLabel()->text() == ui->qtext("mcs_the_end"); }, 20000));
    expectLaidOut(*this, "replay_end", replay->view());
    replay->dismiss(false);
    advance(100);
}

// The messages tab: the message list with its pictures, the viewer of a message, the record grid,
// and a camera without any.
struct LayoutMessages : MessagesFixture {};

TEST_F(LayoutMessages, MessagesViewerRecordsAndEmptyLists) {
    openMessages();
    ASSERT_TRUE(visibleThumbnailsShown());
    expectLaidOut(*this, "messages", tabs()->view());
    // The line under a row runs beside the thumbnails, not across them.
    {
        platform::ui::TableCell *first = row(0);
        ASSERT_NE(first, nullptr);
        const QImage img = first->grab().toImage();
        const int y = img.height() - 1;
        EXPECT_GT(qGray(img.pixel(200, y)), qGray(img.pixel(40, y)) + 40)
            << "a light line under the texts, none under the thumbnail";
    }
    PullToRefreshTableView *t = alarms()->tableView();
    t->begin_drag();
    t->drag_by(QPointF(0, 70));
    flush();
    expectLaidOut(*this, "messages_pulled", tabs()->view());
    t->end_drag();
    advance(1000);
    ASSERT_TRUE(settleUntil(
        [&] { return alarms()->indicatorView()->isHidden() || !alarms()->indicatorView()->is_animating(); }));

    tap(thumb(0));
    ASSERT_TRUE(settleUntil([&] {
        return alarms()->photoView() && !alarms()->photoView()->scrollView()->photo()->image().isNull();
    }));
    advance(1000);
    expectLaidOut(*this, "message_viewer", tabs()->view());
    EXPECT_EQ(blackRowsAtTheBottom(alarms()->photoView()->window()), 50);
    alarms()->closePhotoView();
    advance(1000);

    page()->choseCategory(1);
    IPCRecordViewController *grid = records();
    ASSERT_TRUE(settleUntil(
        [&] { return grid->is_visible() && grid->recordArr().size() == 30 && grid->onUpdata() == 0; }));
    grid->gridView()->layoutIfNeeded();
    advance(500);
    expectLaidOut(*this, "records", tabs()->view());
    tap(page()->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));

    openMessages("Garden");
    ASSERT_TRUE(settleUntil(
        [&] { return alarms()->indicatorView()->isHidden() || !alarms()->indicatorView()->is_animating(); }));
    advance(500);
    expectLaidOut(*this, "messages_of_garden", tabs()->view());
    page()->choseCategory(1);
    ASSERT_TRUE(settleUntil([&] { return records()->is_visible() && records()->onUpdata() == 0; }));
    advance(500);
    expectLaidOut(*this, "records_of_garden", tabs()->view());
}

}  // namespace
}  // namespace ipc::testing
