#include "app/ipc/screens/IPCListViewController.h"

#include <algorithm>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/screens/live_testing.h"
#include "app/ipc/screens/screens_testing.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/IPCNetworkViewController.h"

namespace ipc::testing {
namespace {

namespace fs = std::filesystem;
using platform::ui::NavigationController;
using platform::ui::RecordingSounds;
using platform::ui::SplitViewController;

struct List : ScreensFixture {
    // The live screen a tap opens makes its engine; the online cameras stream from a port that
    // never answers.
    SilentPort silent;
    void SetUp() override {
        ScreensFixture::SetUp();
        au_backend_set("null");
        cloud_stub::install_demo(*svc, silent.address());
    }
    IPCGridViewCell *cell(const char *nick) {
        return list() ? list()->getCellByDevID(cloud_stub::demo_sn(nick)) : nullptr;
    }
    size_t sounds() const {
        size_t n = 0;
        for (auto &e : doubles.sounds->events())
            n += e.kind == RecordingSounds::Event::played && e.id != platform::ui::SoundService::kVibrate;
        return n;
    }
    size_t vibrations() const {
        size_t n = 0;
        for (auto &e : doubles.sounds->events())
            n += e.kind == RecordingSounds::Event::played && e.id == platform::ui::SoundService::kVibrate;
        return n;
    }
    // Pushes an alarm of "Front door" and waits for its badge.
    void alarm(int64_t id, const QString &badge) {
        cloud_stub::StoredMessage m;
        m.msg_id = id;
        ASSERT_EQ(svc->push_message(cloud_stub::demo_sn("Front door"), m), 1u);
        ASSERT_TRUE(pumpUntil([&] { return cell("Front door")->alarm()->text() == badge; }))
            << badge.toStdString();
    }
    void signInWithAlarms() {
        launch();
        signInDemo();
        for (int64_t id = 1; id <= 3; ++id) alarm(id, QString::number(id));
    }

    // ---- the long-press bar, driven as a user drives it
    // Presses a camera's cell, holds it 1 s on the manual clock, lets go, waits past the
    // moment a tap's report would come.
    void hold(const std::string &nick) {
        IPCGridViewCell *c = cell(nick.c_str());
        ASSERT_NE(c, nullptr) << nick;
        QTest::mousePress(c, Qt::LeftButton, {}, c->rect().center());
        advance(1000);
        QTest::mouseRelease(c, Qt::LeftButton, {}, c->rect().center());
        advance(400);
    }
    // The drawn bar's titles, in their order.
    std::vector<std::string> barTitles() {
        std::vector<std::string> t;
        for (int i = 0; list() && list()->editMenu().button(i); ++i)
            t.push_back(list()->editMenu().button(i)->title().toStdString());
        return t;
    }
    // Taps the drawn bar's item with that title.
    void item(const std::string &key) {
        const std::vector<std::string> t = barTitles();
        const auto at = std::find(t.begin(), t.end(), text(key.c_str()));
        ASSERT_NE(at, t.end()) << key;
        tap(list()->editMenu().button(int(at - t.begin())));
        advance(500);
    }
    // What is on screen: "list", or the scene's class (the selected tab's for the camera tabs).
    std::string scene() {
        if (list() && top() == list()) return "list";
        if (auto *tabs = dynamic_cast<platform::ui::TabBarController *>(top()))
            return tabs->selected() ? tabs->selected()->class_name() : "tabs";
        return top() ? top()->class_name() : "none";
    }
    // Back to the list from a scene the list opened.
    void back() {
        if (top() != list()) top()->dismiss(true);
        advance(500);
    }
    // The cameras whose deletion the stand-in was asked for.
    std::vector<std::string> deleted() const {
        std::vector<std::string> nicks;
        for (auto &r : stub->requests("ccm_dev_del")) {
            std::string sn = r.data.count("sn") ? r.data.at("sn") : "?";
            for (auto &c : cloud_stub::demo_cameras())
                if (c.sn == sn) sn = c.nick;
            nicks.push_back(sn);
        }
        return nicks;
    }
    // Runs one step of a user's road: "hold <nick>", "tap <nick>", "item <key>", "tap title"
    // (a tap elsewhere: the screen's title), "back", "confirm" or "cancel" (the delete alert).
    void step(const std::string &s) {
        const std::string arg = s.substr(s.find(' ') + 1);
        if (s.starts_with("hold ")) {
            hold(arg);
        } else if (s == "tap title") {
            QWidget *bar = list()->viewBar();
            QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
            advance(500);
        } else if (s.starts_with("tap ")) {
            ASSERT_NE(cell(arg.c_str()), nullptr) << arg;
            tap(cell(arg.c_str()));
            advance(500);
        } else if (s.starts_with("item ")) {
            item(arg);
        } else if (s == "back") {
            back();
        } else if (s == "confirm" || s == "cancel") {
            ASSERT_TRUE(list()->deleteAlert()) << s;
            tap(list()->deleteAlert()->button(s == "confirm" ? 1 : 0));
            settleUntil([&] { return !list()->deleteAlert() && list()->curDevID().empty(); }, 5000);
        } else {
            FAIL() << "unknown step " << s;
        }
    }
};

TEST_F(List, GridCellsStripsDotsAndBadge) {
    signInWithAlarms();
    ASSERT_TRUE(pumpUntil([&] {
        for (const char *n : {"Front door", "Garden", "Hallway"}) {
            auto d = app->agent()->devList().getDevice(cloud_stub::demo_sn(n));
            if (!d || !d->img) return false;
        }
        return true;
    }));
    flush();
    struct Want {
        const char *nick;
        QRect frame;
        const char *dot;
    } want[] = {{"Front door", {4, 4, 154, 86}, "status_green.png"},
                {"Garden", {162, 4, 154, 86}, "status_green.png"},
                {"Hallway", {4, 94, 154, 86}, "status_green.png"},
                {"Garage", {162, 94, 154, 86}, "status_red.png"},
                {"Office", {4, 184, 154, 86}, "status_yellow.png"}};
    ASSERT_EQ(list()->gridView()->width(), 320);
    for (const Want &w : want) {
        IPCGridViewCell *c = cell(w.nick);
        ASSERT_NE(c, nullptr) << w.nick;
        EXPECT_EQ(c->geometry(), w.frame) << w.nick;
        EXPECT_EQ(c->textLabelBackgroundView()->geometry(), QRect(0, 62, 154, 24)) << w.nick;
        EXPECT_EQ(c->textLabel()->text().toStdString(), w.nick);
        EXPECT_EQ(c->statusImageName(), w.dot) << w.nick;
        if (std::string(w.nick) != "Front door") {
            EXPECT_FALSE(c->alarm()->isVisible()) << w.nick;
        }
    }
    IPCGridViewCell *front = cell("Front door");
    EXPECT_TRUE(front->alarm()->isVisible());
    EXPECT_EQ(front->alarm()->geometry(), QRect(138, 0, 16, 16));
    front->setAlarmCounts(10);
    EXPECT_EQ(front->alarm()->geometry(), QRect(132, 0, 22, 16));
    front->setAlarmCounts(3);
    // An online camera's thumbnail is its picture, not the placeholder.
    QImage thumb = cell("Garden")->backgroundView()->image();
    ASSERT_FALSE(thumb.isNull());
    EXPECT_GT(qGreen(thumb.pixel(thumb.width() / 2, 5)), qRed(thumb.pixel(thumb.width() / 2, 5)));
    shot("list_demo");
}

TEST_F(List, AlarmsSoundAtMostOnceASecondAndStateChangesColourTheDot) {
    signInWithAlarms();
    doubles.sounds->clear();
    advance(1000);
    alarm(4, "4");
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(vibrations(), 1u);
    bool msg0 = false;
    for (auto &e : doubles.sounds->events()) msg0 |= e.path.size() >= 8 && e.path.ends_with("/msg0.mp3");
    EXPECT_TRUE(msg0);
    advance(500);
    alarm(5, "5");
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(vibrations(), 1u);
    advance(500);
    alarm(6, "6");
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(vibrations(), 2u);
    // Sound off: vibration only.
    app->utils()->utils().TAVU_UpdateConf([](TavuiConf &c) { c.dis_audio = 1; });
    advance(1000);
    alarm(7, "7");
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(vibrations(), 3u);

    const std::string hall = cloud_stub::demo_sn("Hallway");
    ASSERT_EQ(svc->push_device_state(hall, "offline"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return cell("Hallway")->statusImageName() == "status_red.png"; }));
    ASSERT_EQ(svc->push_device_state(hall, "online"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return cell("Hallway")->statusImageName() == "status_green.png"; }));
}

TEST_F(List, LeavingShowsSignInAndSignsOut) {
    signInWithAlarms();
    EXPECT_EQ(list()->btnExit()->title().toStdString(), text("mcs_exit"));
    tap(list()->btnExit());
    // Both go out on workers of their own, in either order.
    ASSERT_TRUE(settleUntil([&] {
        return list() == nullptr && !stub->requests("cacs_logout_req").empty() &&
               !stub->requests("mmq_destroy").empty();
    }));
    EXPECT_EQ(top(), app->window()->root());
    doubles.sounds->clear();
    cloud_stub::StoredMessage m;
    m.msg_id = 9;
    svc->push_message(cloud_stub::demo_sn("Front door"), m);
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(sounds() + vibrations(), 0u);
    shot("list_left");
}

TEST_F(List, TapsByState) {
    signInWithAlarms();
    tap(cell("Garage"));
    advance(400);
    EXPECT_EQ(top(), list());
    tap(cell("Garden"));
    advance(200);
    EXPECT_EQ(top(), list());  // the selection is reported 0.3 s after the release
    advance(500);
    ASSERT_NE(top(), list());
    auto *tabs = dynamic_cast<DeviceTabBarController *>(top());
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->selected()->class_name(), "IPCViewController");
    EXPECT_EQ(app->curr_snDev, cloud_stub::demo_sn("Garden"));
    shot("list_live");
    tap(dynamic_cast<IPCViewController *>(tabs->selected())->backButton());
    advance(500);
    EXPECT_EQ(top(), list());
    tap(cell("Office"));
    advance(800);
    EXPECT_EQ(top()->class_name(), "IPCAddDevicesViewController");
}

TEST_F(List, DeleteRemovesTheCacheOnlyAfterAConfirmedSuccess) {
    // A camera whose serial number is no path component: its deletion touches no file.
    cloud_stub::Camera odd;
    odd.sn = "../x";
    odd.owner = cloud_stub::kDemoUser;
    odd.stat = "offline";
    svc->add_camera(odd);
    launch();
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 6; }));
    const std::string home = p->paths().home();
    const std::string garage = cloud_stub::demo_sn("Garage");
    fs::create_directories(home + "/tmp/" + garage);
    std::ofstream(home + "/tmp/" + garage + "/a.jpg") << "x";
    fs::create_directories(home + "/x");

    list()->setCurDevID(garage);
    list()->menuDelete();
    ASSERT_TRUE(list()->deleteAlert());
    EXPECT_TRUE(fs::exists(home + "/tmp/" + garage));  // the confirmation is up: nothing removed
    list()->deleteAlert()->press(0);                   // cancel
    flush();
    EXPECT_TRUE(fs::exists(home + "/tmp/" + garage));
    EXPECT_EQ(list()->gridView()->cells().size(), 6u);

    list()->setCurDevID(garage);
    list()->menuDelete();
    list()->deleteAlert()->press(1);
    ASSERT_TRUE(settleUntil([&] { return list()->gridView()->cells().size() == 5; }));
    EXPECT_FALSE(fs::exists(home + "/tmp/" + garage));
    EXPECT_EQ(list()->getCellByDevID(garage), nullptr);

    list()->setCurDevID("../x");
    list()->menuDelete();
    list()->deleteAlert()->press(1);
    ASSERT_TRUE(settleUntil([&] { return list()->gridView()->cells().size() == 4; }));
    EXPECT_TRUE(fs::exists(home + "/x"));
}

// A camera deleted on its settings page leaves the grid as the deletion succeeds, with no reload of
// the list; a deletion the service refuses leaves the cell.
TEST_F(List, ACameraDeletedOnItsSettingsPageLeavesTheGrid) {
    launch();
    signInDemo();
    struct Case {
        const char *nick;
        bool refused;
        size_t cells;
    } cases[] = {{"Garage", true, 5}, {"Garage", false, 4}};
    for (const Case &c : cases) {
        if (c.refused) svc->fail_next("ccm_dev_del", 1, "accounts.user.invalid");
        const size_t lists = stub->requests("ccm_devs_get").size();
        const size_t dels = stub->requests("ccm_dev_del").size();
        list()->setCurDevID(cloud_stub::demo_sn(c.nick));
        list()->menuSettings();
        ASSERT_TRUE(settleUntil([&] { return dynamic_cast<DeviceTabBarController *>(top()) != nullptr; }));
        auto *host = dynamic_cast<DeviceSettingsViewController *>(
            dynamic_cast<DeviceTabBarController *>(top())->selected());
        ASSERT_TRUE(host && host->menu()) << c.nick;
        IPCConfigViewController *menu = host->menu();
        for (auto &s : menu->root().sections())
            for (auto &e : s->elements())
                if (e->caption() == ui->qtext("mcs_delete_camera")) menu->tap(*e);
        auto *del = dynamic_cast<platform::ui::FormViewController *>(menu->navigation_controller()->top());
        ASSERT_TRUE(del && del != menu) << c.nick;
        advance(500);
        del->tap(*del->root().element_by_key("delete"));
        ASSERT_TRUE(pumpUntil([&] { return stub->requests("ccm_dev_del").size() == dels + 1; })) << c.nick;
        if (c.refused) {
            ASSERT_TRUE(settleUntil([&] { return !del->loading(); })) << c.nick;
            top()->dismiss(false);
        }
        ASSERT_TRUE(settleUntil([&] { return top() == list(); })) << c.nick;
        advance(500);
        EXPECT_EQ(list()->gridView()->cells().size(), c.cells) << c.nick;
        EXPECT_EQ(list()->getCellByDevID(cloud_stub::demo_sn(c.nick)) == nullptr, !c.refused) << c.nick;
        EXPECT_EQ(stub->requests("ccm_devs_get").size(), lists) << c.nick << ": the list was reloaded";
    }
}

TEST_F(List, EmptyAccountShowsTheHintAndBubble) {
    svc->add_account("newuser1", "secret12");
    launch();
    login()->txtUser()->setText("newuser1");
    login()->txtPassword()->setText("secret12");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->lblStatus()->isVisible(); }));
    EXPECT_EQ(list()->lblStatus()->text().toStdString(), text("mcs_device_list_empty"));
    ASSERT_NE(list()->guideBoard(), nullptr);
    EXPECT_EQ(list()->guideBoard()->geometry(), QRect(10, 50, 160, 250));
    shot("list_empty");
}

// In a sign-in by camera id, a camera that refuses the stored password ends the session (sign-out,
// no more alarms) and hands its id to the sign-in screen.
TEST_F(List, InvalidAuthInACameraIdSignInLeavesAndFillsTheSignInFields) {
    const std::string id = "1camfront1";
    svc->add_account(id, "secret77");
    cloud_stub::Camera cam;
    cam.sn = id;
    cam.owner = id;
    cam.password = "secret77";
    svc->add_camera(cam);
    cloud_stub::Camera refused;
    refused.sn = "1camrefuse";
    refused.owner = id;
    refused.stat = "InvalidAuth";
    svc->add_camera(refused);
    p->defaults().set_bool(id, true);  // no Wi-Fi reminder for this camera
    launch();
    login()->txtUser()->setText(QString::fromStdString(id));
    login()->txtPassword()->setText("secret77");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 2; }));
    EXPECT_TRUE(list()->isLoginByDevID);
    IPCGridViewCell *c = list()->getCellByDevID("1camrefuse");
    ASSERT_NE(c, nullptr);
    tap(c);
    ASSERT_TRUE(settleUntil([&] {
        return list() == nullptr && !stub->requests("cacs_logout_req").empty() &&
               !stub->requests("mmq_destroy").empty();
    }));
    EXPECT_EQ(login()->txtUser()->text().toStdString(), "1camrefuse");
    EXPECT_TRUE(login()->txtPassword()->text().isEmpty());
    EXPECT_TRUE(app->agent()->regTasks().empty());
}

// The demo's own pushes: alarms 81 to 83 of "Front door" (after its history of 80) once the list
// was answered, with pictures.
TEST_F(List, DemoPushesTheFirstAlarmsAfterTheList) {
    auto pushes = std::make_unique<cloud_stub::DemoPushes>(*stub, *svc, 0, 0);
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(pushes->last_alarm(), cloud_stub::kDemoHistory);  // no list asked for yet
    launch();
    signInDemo();
    ASSERT_TRUE(pumpUntil([&] { return cell("Front door")->alarm()->text() == "83"; }));
    EXPECT_EQ(pushes->last_alarm(), 83);
    const auto kept = svc->messages(cloud_stub::demo_sn("Front door"));
    ASSERT_EQ(kept.size(), 83u);
    EXPECT_EQ(kept.back().msg_id, 83);
    EXPECT_EQ(kept.back().img_thumb_token, "demo01_t83");
    EXPECT_EQ(kept.back().img_token, "demo01_p83");
    EXPECT_FALSE(cell("Garden")->alarm()->isVisible());
    pushes.reset();
}

TEST_F(List, MenuRowsFollowTheProfileAndPickingStoresIt) {
    signInWithAlarms();
    auto rows = list()->settingOptions();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[2], "\xE2\x88\x9A " + text("mcs_normal_640x360"));
    EXPECT_EQ(rows[0], "   " + text("mcs_small_160x90"));
    list()->onVideoSizeBtn();
    ASSERT_TRUE(list()->curVideoSizePopView());
    ASSERT_EQ(list()->curVideoSizePopView()->row_count(), 7);
    for (int i = 0; i < 7; ++i) {
        QWidget *row = list()->curVideoSizePopView()->row(i);
        QLabel *l = row->findChild<QLabel *>();
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->isVisible()) << i;
        EXPECT_GE(row->height(), 34) << i;
    }
    shot("list_menu");
    list()->curVideoSizePopView()->pick(0);
    flush();
    EXPECT_EQ(app->utils()->utils().TAVU_LoadConf()->profile_id, 1u);
    EXPECT_EQ(list()->settingOptions()[0], "\xE2\x88\x9A " + text("mcs_small_160x90"));
    advance(600);
}

// The long-press bar through the UI layer: press and hold on the manual clock, release, taps
// elsewhere, Back, a second camera. Holding opens no scene; an item acts on the camera whose
// bar is drawn; no road deletes a camera the user did not pick.
TEST_F(List, LongPressBarActsOnTheCameraItShowsAndItsReleaseIsNoTap) {
    signInWithAlarms();
    const std::string liveTab = "IPCViewController", settingsTab = "DeviceSettingsViewController";
    struct Case {
        const char *what;
        std::vector<std::string> steps;
        std::string scene;                 // what is on screen at the end
        const char *camera;                // the camera the scene opened for (none: the list)
        bool bar;                          // the bar is drawn at the end
        std::vector<std::string> deleted;  // cameras the stand-in was asked to delete
    } cases[] = {
        {"hold and let go", {"hold Front door"}, "list", nullptr, true, {}},
        {"an item of the bar",
         {"hold Front door", "item mcs_settings"},
         settingsTab,
         "Front door",
         false,
         {}},
        {"a tap elsewhere hides the bar", {"hold Garden", "tap title"}, "list", nullptr, false, {}},
        {"a tap on another camera", {"hold Front door", "tap Garden"}, liveTab, "Garden", false, {}},
        {"back from the scene", {"hold Garden", "item mcs_play", "back"}, "list", nullptr, false, {}},
        // The road that once asked to delete the wrong camera: the first item of the second
        // bar is that camera's Settings.
        {"a second camera's bar",
         {"hold Front door", "item mcs_play", "back", "hold Garage", "item mcs_settings"},
         settingsTab,
         "Garage",
         false,
         {}},
        {"a second hold replaces the bar",
         {"hold Front door", "hold Garage", "item mcs_settings"},
         settingsTab,
         "Garage",
         false,
         {}},
        {"delete, then cancel", {"hold Hallway", "item mcs_delete", "cancel"}, "list", nullptr, false, {}},
        {"delete the second camera held",
         {"hold Front door", "hold Garage", "item mcs_delete", "confirm"},
         "list",
         nullptr,
         false,
         {"Garage"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(scene(), "list");
        stub->clear_requests();
        app->curr_snDev.clear();
        for (const std::string &s : c.steps) {
            ASSERT_NO_FATAL_FAILURE(step(s)) << s;
            if (s.starts_with("hold ")) {
                // The bar of the camera held, and nothing opened.
                EXPECT_EQ(scene(), "list") << s;
                EXPECT_TRUE(list()->editMenu().visible()) << s;
                EXPECT_EQ(barTitles().size(), list()->menuTitlesFor(cloud_stub::demo_sn(s.substr(5))).size());
                EXPECT_EQ(list()->curDevID(), cloud_stub::demo_sn(s.substr(5)));
            }
        }
        EXPECT_EQ(scene(), c.scene);
        if (c.camera) {
            EXPECT_EQ(app->curr_snDev, cloud_stub::demo_sn(c.camera));
        }
        EXPECT_EQ(deleted(), c.deleted);
        if (c.scene != "list") {
            back();
            ASSERT_EQ(scene(), "list");
        }
        EXPECT_EQ(list()->editMenu().visible(), c.bar);
        if (list()->editMenu().visible()) {
            shot("list_long_press_bar");
            step("tap title");
        }
        EXPECT_FALSE(list()->editMenu().visible());
    }
    EXPECT_EQ(list()->getCellByDevID(cloud_stub::demo_sn("Garage")), nullptr);
    EXPECT_NE(list()->getCellByDevID(cloud_stub::demo_sn("Hallway")), nullptr);
}

// A press on the top bar held 0.5 s shows the debug fields, the next hides them; the frame rate
// comes from them or the device; their texts go to the camera tabs with a tap.
TEST_F(List, DebugFieldsFollowTheBarsLongPressGiveTheFrameRateAndReachTheTabs) {
    launch();
    signInDemo();
    QLineEdit *fps = list()->txtFps(), *protocol = list()->txtProtocol();
    EXPECT_TRUE(fps->isHidden());
    EXPECT_TRUE(protocol->isHidden());
    auto press = [&](int64_t ms) {
        QTest::mousePress(list()->viewBar(), Qt::LeftButton, {}, QPoint(30, 22));
        advance(ms);
        QTest::mouseRelease(list()->viewBar(), Qt::LeftButton, {}, QPoint(30, 22));
        flush();
    };
    press(300);
    EXPECT_TRUE(fps->isHidden()) << "too short";
    press(600);
    EXPECT_TRUE(fps->isVisible());
    EXPECT_TRUE(protocol->isVisible());
    shot("list_debug_fields");
    press(600);
    EXPECT_TRUE(fps->isHidden());
    EXPECT_TRUE(protocol->isHidden());

    // The frame rate for the live screen: the field's number, else the device's budget for
    // 1280 x 720, kept per key while it is not 0.
    auto machine = [&](const char *m) {
        platform::SystemFacts f = p->fixed_system().facts();
        f.machine = m;
        p->fixed_system().set_facts(f);
    };
    machine("iPhone3,1");  // 120: 12 frames of 1280 x 720
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {{"12", 12},  {"24", 24}, {"30", 0}, {"7fps", 7},
                 {"fps", 12}, {"", 12},   {"0", 12}, {"-5", 12}};
    for (const Case &c : cases) {
        list()->txtFps()->setText(c.text);
        EXPECT_EQ(list()->getFPSValue(640, 360), c.want) << c.text;
    }
    list()->txtFps()->clear();
    machine("iPhone1,1");  // 40: 4 frames
    EXPECT_EQ(list()->getFPSValue(640, 360), 12) << "kept for the same key";
    EXPECT_EQ(list()->getFPSValue(320, 180), 4);
    machine("iPhone4,1");  // 250: 25 frames, beyond the range
    EXPECT_EQ(list()->getFPSValue(160, 90), 0);
    machine("iPhone3,1");
    EXPECT_EQ(list()->getFPSValue(160, 90), 0) << "25 is kept: it is not 0";
    press(600);
    fps->setText("12");
    protocol->setText("udp");
    tap(cell("Front door"));
    advance(500);
    ASSERT_NE(dynamic_cast<DeviceTabBarController *>(top()), nullptr);
    EXPECT_EQ(app->fps, "12");
    EXPECT_EQ(app->rtdp, "udp");
}

// A camera's settings open in a window of their own on the camera's network page alone, with
// "mcs_done"; "mcs_done" closes the window from within its own touch and the list's window is key
// again.
TEST_F(List, CameraSettingsOpenInAnExtraWindowThatRestoreCloses) {
    launch();
    signInDemo();
    const std::string garden = cloud_stub::demo_sn("Garden");
    list()->beginConfig2(garden);
    flush();
    EXPECT_EQ(app->curr_snDev, garden);
    platform::ui::Window *w = list()->extraWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ui->key_window(), w);
    EXPECT_TRUE(w->isVisible());
    auto *nav = dynamic_cast<NavigationController *>(w->root());
    ASSERT_NE(nav, nullptr);
    auto *page = dynamic_cast<IPCNetworkViewController *>(nav->top());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isAlone);
    EXPECT_EQ(page->sn, garden);
    EXPECT_TRUE(page->is_visible());
    ASSERT_TRUE(settleUntil([&] { return !page->loading(); }));
    EXPECT_FALSE(page->arr().ifs.empty()) << "the page loaded the camera's interfaces";
    EXPECT_FALSE(platform::ui::testing::save_screenshot(w, "list_camera_settings_window").empty());

    // A second one takes the place of the first.
    list()->beginConfig2(cloud_stub::demo_sn("Front door"));
    flush();
    EXPECT_NE(list()->extraWindow(), nullptr);
    EXPECT_EQ(ui->key_window(), list()->extraWindow());
    EXPECT_EQ(app->curr_snDev, cloud_stub::demo_sn("Front door"));
    advance(20);

    nav = dynamic_cast<NavigationController *>(list()->extraWindow()->root());
    ASSERT_NE(nav, nullptr);
    platform::ui::Button *done = nav->bar()->left_button();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->title().toStdString(), text("mcs_done"));
    tap(done);
    EXPECT_EQ(list()->extraWindow(), nullptr);
    EXPECT_EQ(ui->key_window(), app->window());
    advance(20);
    EXPECT_EQ(top(), list());
    list()->RestoreRootView();  // nothing open: nothing happens
    EXPECT_EQ(ui->key_window(), app->window());
}

struct TabletList : List {
    void configure(platform::TestConfig &c) override {
        platform::SystemFacts f = platform::FixedSystemInfo().facts();
        f.device_model = "iPad";
        c.facts = f;
    }
};

TEST_F(TabletList, CameraSettingsShowTheMenuBesideTheNetworkPage) {
    launch();
    signInDemo();
    ASSERT_TRUE(ui->is_tablet());
    list()->beginConfig2(cloud_stub::demo_sn("Hallway"));
    flush();
    ASSERT_NE(list()->extraWindow(), nullptr);
    auto *split = dynamic_cast<SplitViewController *>(list()->extraWindow()->root());
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->view_controllers().size(), 2u);
    std::vector<std::string> pages;
    for (auto &part : split->view_controllers()) {
        auto *nav = dynamic_cast<NavigationController *>(part.get());
        ASSERT_NE(nav, nullptr);
        pages.push_back(nav->top()->class_name());
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"IPCConfigViewController", "IPCNetworkViewController"}));
    auto *detail = dynamic_cast<NavigationController *>(split->view_controllers()[1].get());
    auto *network = dynamic_cast<IPCNetworkViewController *>(detail->top());
    ASSERT_NE(network, nullptr);
    EXPECT_FALSE(network->isAlone) << "the detail page is no alone page";
    EXPECT_FALSE(
        platform::ui::testing::save_screenshot(list()->extraWindow(), "list_camera_settings_tablet").empty());
    list()->RestoreRootView();
    EXPECT_EQ(ui->key_window(), app->window());
}

// The long-press items by firmware: the demo cameras' firmware offers all five; older cameras
// declared beside them offer fewer.
TEST_F(List, LongPressItemsFollowTheFirmware) {
    for (auto [sn, firmware] : {std::pair{"demo11", "13.03.22.17.01"}, std::pair{"demo12", "13.03.22.17.00"},
                                std::pair{"demo13", ""}}) {
        cloud_stub::Camera c;
        c.sn = sn;
        c.owner = cloud_stub::kDemoUser;
        c.img_ver = firmware;
        svc->add_camera(c);
    }
    launch();
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 8; }));
    const std::vector<std::string> all = {"mcs_play", "mcs_messages", "mcs_playback", "mcs_settings",
                                          "mcs_delete"},
                                   some = {"mcs_play", "mcs_settings", "mcs_delete"};
    struct Case {
        std::string sn;
        std::vector<std::string> want;
    } cases[] = {{cloud_stub::demo_sn("Front door"), all},
                 {cloud_stub::demo_sn("Garden"), all},
                 {cloud_stub::demo_sn("Garage"), {"mcs_settings", "mcs_delete"}},  // offline
                 {"demo11", all},
                 {"demo12", some},
                 {"demo13", some}};
    for (const Case &c : cases) EXPECT_EQ(list()->menuTitlesFor(c.sn), c.want) << c.sn;
}

}  // namespace
}  // namespace ipc::testing
