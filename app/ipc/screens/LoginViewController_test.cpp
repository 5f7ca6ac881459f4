/*
 * Drives the sign-in screen through the shared fixture against a stub cloud service and checks
 * what the user sees, what is stored and which requests go out. Most cases launch the app, fill in
 * or tap controls, then pump events until a state is reached instead of sleeping for a fixed time.
 * Success is judged by the camera list opening, refusal by the status line, and silence by the
 * stub's request count. Tests that loop over several cases either bring the screen back to its
 * start or close the app between rounds, because the fixture is shared by the rounds of one test.
 */
#include "app/ipc/screens/LoginViewController.h"

#include <QTest>
#include <algorithm>
#include <filesystem>

#include "app/ipc/screens/screens_testing.h"

namespace ipc::testing {
namespace {

using Login = ScreensFixture;

// The order of the types in the log, each first occurrence.
std::vector<std::string> firsts(const std::vector<std::string> &all, const std::vector<std::string> &wanted) {
    // Pairs each wanted type with the index of its first occurrence, so that sorting the pairs
    // sorts by time. With all = {b, a, b} and wanted = {a, b}, the pairs are (1, a) and (0, b),
    // and the result is {b, a}.
    std::vector<std::pair<size_t, std::string>> at;
    for (auto &w : wanted) {
        auto it = std::find(all.begin(), all.end(), w);
        // A type that never occurs is left out, which makes the result shorter than the wanted
        // list, so comparing the two fails for a missing request as well as for a wrong order.
        if (it != all.end()) at.emplace_back(size_t(it - all.begin()), w);
    }
    std::sort(at.begin(), at.end());
    std::vector<std::string> out;
    for (auto &a : at) out.push_back(a.second);
    return out;
}

// Pins the look of the first screen: title, size, the remember switch starting on, and a layout in
// which nothing is cut off or covered.
TEST_F(Login, WindowAndFirstScreen) {
    launch();
    ASSERT_NE(login(), nullptr);
    EXPECT_EQ(app->window()->windowTitle().toStdString(), "mlib cam");
    EXPECT_EQ(app->window()->size(), QSize(320, 480));
    EXPECT_TRUE(login()->swtRememberPassword()->is_on());
    EXPECT_EQ(login()->btnLogin()->title().toStdString(), text("mcs_sign_in"));
    // Controls lie inside the window and do not overlap.
    std::vector<QWidget *> controls = {login()->imgLogo(),
                                       login()->viewUserLine(),
                                       login()->viewPasswordLine(),
                                       login()->swtRememberPassword(),
                                       login()->lblRememberPassword(),
                                       login()->btnLogin(),
                                       login()->registerBtn(),
                                       login()->btnQRCode(),
                                       login()->lblStatus()};
    const QRect win(QPoint(0, 0), app->window()->size());
    // The inner loop starts at i + 1, so each pair is compared once and no control is compared
    // with itself; nine controls give 36 pairs. geometry() is relative to the parent widget, so
    // the check supposes that the controls share a parent placed at the window's origin.
    for (size_t i = 0; i < controls.size(); ++i) {
        EXPECT_TRUE(win.contains(controls[i]->geometry())) << i;
        for (size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry())) << i << " " << j;
    }
    // The title is measured in the bold-flagged system font of size 18, so a longer translation or
    // a narrower button fails here before it gets clipped on screen. The measurement means
    // something only while this font matches the one the button draws with.
    QFontMetrics fm(platform::ui::system_font(18, true));
    EXPECT_LT(fm.horizontalAdvance(login()->btnLogin()->title()), login()->btnLogin()->width());
    shot("login_start");
}

// The QR button opens the scanner where a camera opens; elsewhere an alert says that there is
// none, rather than a button that does nothing.
TEST_F(Login, QrButtonOpensTheScannerOrSaysThereIsNoCamera) {
    launch();
    struct Case {
        int64_t capture;
        bool scanner;
    } cases[] = {{platform::capture_no_device, false},
                 {platform::capture_failed, false},
                 {platform::capture_ok, true}};
    // The three cases share one launched app, so each round has to close what it opened. The check
    // that the sign-in screen is on top again at the end of a round is what makes the next tap
    // valid.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capture);
        // The capture result has to be set before the tap, because the tap is what makes the
        // screen try the camera.
        p->fixed_capture().set_result(c.capture);
        tap(login()->btnQRCode());
        advance(500);
        auto *scanner = dynamic_cast<platform::ui::QrScannerViewController *>(top());
        EXPECT_EQ(scanner != nullptr, c.scanner);
        // The pointer may be null before any alert was made, and visible() tells an alert on
        // screen from one that is merely still held, so both are needed in a loop that raises an
        // alert more than once.
        const bool alert = login()->alert() && login()->alert()->visible();
        EXPECT_EQ(alert, !c.scanner);
        if (alert) {
            EXPECT_EQ(login()->alert()->title().toStdString(), text("mcs_no_camera_found"));
            shot("login_no_camera");
            tap(login()->alert()->button(0));
        }
        if (scanner) scanner->cancel();
        advance(500);
        EXPECT_EQ(top(), login());
    }
}

// Covers the whole successful path with real key input: the sign-in state right after the tap, the
// order of requests, the five cameras with their names in order, and the stored credentials.
TEST_F(Login, TypedAndTappedSignsInInOrderAndListsFiveCameras) {
    launch();
    type(login()->txtUser(), cloud_stub::kDemoUser);
    type(login()->txtPassword(), cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    EXPECT_TRUE(login()->isLoginning());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
    // Listed in the order in which each type must first appear. Since firsts() looks at first
    // occurrences, repeats and other request types in between do not disturb the check.
    const std::vector<std::string> order = {"ctavugw_get_req", "CcmGetDeviceRequest", "cacs_dh_req",
                                            "cacs_login_req",  "mmq_create",          "ccm_subscribe",
                                            "ccm_devs_get"};
    EXPECT_EQ(firsts(types(), order), order);
    std::vector<std::string> nicks;
    // The cells are held by a base type, so each is cast to reach its label. The comparison covers
    // the order of the names as well as the names themselves.
    for (auto *c : list()->gridView()->cells())
        nicks.push_back(dynamic_cast<IPCGridViewCell *>(c)->textLabel()->text().toStdString());
    EXPECT_EQ(nicks, (std::vector<std::string>{"Front door", "Garden", "Hallway", "Garage", "Office"}));
    // The digest is remembered (the switch starts on).
    auto conf = app->utils()->utils().TAVU_LoadConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->user, "demouser");
    // An MD5 digest is 16 raw bytes; a hexadecimal form would be 32 characters long and fail here.
    EXPECT_EQ(conf->password_md5.size(), 16u);
}

// Return in the user field must only move the focus, while Return in the password field must start
// the sign-in without a tap on the button.
TEST_F(Login, EnterMovesToThePasswordThenSignsIn) {
    launch();
    login()->txtUser()->setFocus();
    type(login()->txtUser(), cloud_stub::kDemoUser);
    QTest::keyClick(login()->txtUser(), Qt::Key_Return);
    flush();
    EXPECT_TRUE(login()->txtPassword()->hasFocus() || QApplication::focusWidget() == login()->txtPassword());
    type(login()->txtPassword(), cloud_stub::kDemoPassword);
    QTest::keyClick(login()->txtPassword(), Qt::Key_Return);
    flush();
    EXPECT_TRUE(login()->isLoginning());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
}

// Both refusals run in one launched app. setText() replaces the whole text, so the second case
// needs no clearing of the first one's user name.
TEST_F(Login, RefusedSignInsShowTheirTextInRedAndForgetThePassword) {
    struct Case {
        const char *user, *password, *key;
    } cases[] = {{"demouser", "wrong-one", "mcs_invalid_password"},
                 {"nobody1", "whatever", "mcs_invalid_user"}};
    launch();
    for (const Case &c : cases) {
        login()->txtUser()->setText(c.user);
        login()->txtPassword()->setText(c.password);
        tap(login()->btnLogin());
        // The end of the sign-in state is the signal that the refusal has been handled, so the
        // status text and the emptied field are read only after it.
        ASSERT_TRUE(pumpUntil([&] { return !login()->isLoginning(); })) << c.key;
        EXPECT_TRUE(login()->lblStatus()->isVisible()) << c.key;
        EXPECT_EQ(login()->lblStatus()->text().toStdString(), text(c.key));
        EXPECT_TRUE(login()->lblStatus()->styleSheet().contains("#e63935")) << c.key;
        EXPECT_TRUE(login()->txtPassword()->text().isEmpty()) << c.key;
        EXPECT_EQ(login()->txtPassword()->placeholderText().toStdString(), text("mcs_input_password"));
        // The configuration must still load after a refusal, but with neither the digest nor a
        // plain password in it; otherwise a refused password could be used again at the next
        // launch.
        auto conf = app->utils()->utils().TAVU_LoadConf();
        ASSERT_TRUE(conf);
        EXPECT_TRUE(conf->password_md5.empty()) << c.key;
        EXPECT_TRUE(conf->password.empty()) << c.key;
        EXPECT_EQ(list(), nullptr);
        shot(std::string("login_") + c.key);
    }
}

// Shows that an unreachable service ends the attempt in bounded time and that the same running app
// can sign in once the service is back.
TEST_F(Login, StoppedServiceFailsWithinFiveSecondsAndARestartSignsIn) {
    launch();
    stopService();
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    // The limit of 5000 is the point of the test: an attempt that hangs longer fails here,
    // whatever text it would show later.
    ASSERT_TRUE(pumpUntil([&] { return !login()->isLoginning(); }, 5000));
    EXPECT_EQ(login()->lblStatus()->text().toStdString(), text("mcs_access_server_failed"));
    EXPECT_TRUE(login()->lblStatus()->isVisible());
    shot("login_service_stopped");
    // The service comes back on the same port, so the app, which is not launched again, can reach
    // it as before.
    startService(port);
    // Only the password is entered again; the user name is still in its field from the failed
    // attempt.
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
}

// With both fields empty the password message comes first; once a password is there, the missing
// user name is reported. Both are decided locally, which the request count of 0 at the end proves.
TEST_F(Login, EmptyFieldsAskForInputWithoutARequest) {
    launch();
    tap(login()->btnLogin());
    EXPECT_EQ(login()->lblStatus()->text().toStdString(), text("mcs_please_input_password"));
    login()->txtPassword()->setText("x1234567");
    tap(login()->btnLogin());
    EXPECT_EQ(login()->lblStatus()->text().toStdString(), text("mcs_please_input_username"));
    EXPECT_FALSE(login()->isLoginning());
    EXPECT_EQ(stub->request_count(), 0u);
}

// The switch starts on, so a single tap turns it off. The sign-in itself must still succeed, with
// only the digest missing from the stored configuration.
TEST_F(Login, RememberSwitchOffStoresNoDigest) {
    launch();
    tap(login()->swtRememberPassword());
    EXPECT_FALSE(login()->swtRememberPassword()->is_on());
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() != nullptr; }));
    auto conf = app->utils()->utils().TAVU_LoadConf();
    ASSERT_TRUE(conf);
    EXPECT_TRUE(conf->password_md5.empty());
}

// One launch of the automatic sign-in test: `server` goes into the stored configuration, `url` is
// passed to launch(), and `signsIn` is the expected outcome. `name` labels failures.
struct AutoLoginCase {
    const char *name;
    std::string server;
    std::optional<std::string> url;
    bool signsIn;
};

// The same valid credentials are stored in every round, so only the stored server or the launch
// URL can account for a different outcome.
TEST_F(Login, AutoSignInOnlyFromStoredCredentialsWithoutServerOrLaunchUrl) {
    const AutoLoginCase cases[] = {
        {"stored", "", std::nullopt, true},
        {"server", "127.0.0.1:1", std::nullopt, false},
        {"url", "", std::string("mlibcam://?m=aa&u=demouser&t=abc"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TavuiConf conf;
        conf.user = cloud_stub::kDemoUser;
        const PasswordMD5 md5 = TAVUMsgAgent::passwordDigest(cloud_stub::kDemoPassword);
        // The length is given explicitly because the digest is binary: a zero byte inside it would
        // otherwise end the string early.
        conf.password_md5.assign(reinterpret_cast<const char *>(md5.data()), 16);
        conf.server = c.server;
        // The "stored" round sends requests, so the log is emptied for each round; without this
        // the later checks for 0 requests would count those.
        stub->clear_requests();
        {
            // The configuration must be on disk before launch(), as the decision to sign in is
            // made from it. The helper lives only in this block and is gone before the app starts.
            TAVUUtils u(*p);
            ASSERT_EQ(u.TAVU_SaveConf(conf), 0);
        }
        launch(c.url);
        EXPECT_EQ(login()->autoLoginScheduled(), c.signsIn);
        // Together the two steps bracket the start delay: after 20 no sign-in may be running,
        // after 20 + 10 = 30 it must be, if one is expected at all.
        advance(20);
        EXPECT_FALSE(login()->isLoginning());
        advance(10);
        EXPECT_EQ(login()->isLoginning(), c.signsIn);
        if (c.signsIn) {
            ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
        } else {
            // The condition is never true, so this pumps events for the full 100 and gives an
            // unwanted request time to show up before the count is read.
            pumpUntil([] { return false; }, 100);
            EXPECT_EQ(stub->request_count(), 0u);
        }
        closeApp();
    }
}

// Three presses in a row show the row. Then two presses, an attempt and one more press must leave
// it shown: the attempt sets the count back, so the last press counts as 1. Without the reset it
// would be 2 + 1 = 3 and the row would be hidden again.
TEST_F(Login, ThirdLongPressOnTheLogoTogglesTheServerRow) {
    launch();
    EXPECT_FALSE(login()->viewServerLine()->isVisible());
    for (int i = 0; i < 3; ++i) login()->onLongPress();
    EXPECT_TRUE(login()->viewServerLine()->isVisible());
    for (int i = 0; i < 2; ++i) login()->onLongPress();
    login()->onLogin();  // an attempt resets the count
    login()->onLongPress();
    EXPECT_TRUE(login()->viewServerLine()->isVisible());
}

// A user name that begins with a digit is a camera id: after the sign-in the screen checks the
// camera's password and Wi-Fi before the list opens.
TEST_F(Login, CameraIdChecksPasswordThenWifi) {
    struct Case {
        const char *password;
        bool wifiFails;
        const char *expect;  // "guide2", "wifi" (the query was sent and failed), "list"
    } cases[] = {{"ab5cd", false, "guide2"}, {"abc6de", true, "wifi"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        // The leading digit is what makes this user name a camera id, for example "1camab5cd". The
        // same id serves as account, serial number and owner, so the signed-in account finds its
        // own camera.
        const std::string id = std::string("1cam") + c.password;
        svc->add_account(id, c.password);
        cloud_stub::Camera cam;
        cam.sn = id;
        cam.owner = id;
        cam.password = c.password;
        svc->add_camera(cam);
        // The failing reply is set before launch so that it is in place when the query comes.
        // Status 500 lets the test tell a query that was sent and failed from one that was never
        // sent.
        if (c.wifiFails) stub->set_reply("ccm_net_get", cloud_stub::Reply{500, "no"});
        launch();
        login()->txtUser()->setText(QString::fromStdString(id));
        login()->txtPassword()->setText(c.password);
        tap(login()->btnLogin());
        // The password "ab5cd" must lead to the password guide with no Wi-Fi query sent, which
        // proves that the password check comes first and stops the sequence. "abc6de" passes that
        // check, so its round goes on to the Wi-Fi query.
        if (std::string(c.expect) == "guide2") {
            ASSERT_TRUE(settleUntil([&] { return top()->class_name() == "IPCPasswordGuideViewController"; }));
            EXPECT_TRUE(login()->isChangePwd());
            EXPECT_TRUE(stub->requests("ccm_net_get").empty());
        } else {
            ASSERT_TRUE(settleUntil([&] { return !stub->requests("ccm_net_get").empty(); }, 8000))
                << ::testing::PrintToString(types()) << " " << top()->class_name() << " "
                << login()->lblStatus()->text().toStdString();
            // The query being logged does not mean that its reply has been handled, so the status
            // text gets a wait of its own.
            ASSERT_TRUE(settleUntil([&] {
                return login()->lblStatus()->text().toStdString() == text("mcs_access_server_failed");
            }));
            EXPECT_TRUE(login()->lblStatus()->isVisible());
            EXPECT_EQ(list(), nullptr);
            shot("login_camera_id_wifi_failed");
        }
        closeApp();
        stub->clear_all_controls();
    }
}

// The pattern must cover the entire text: a valid address followed by a space and a letter is
// refused, although a plain search would find the address in it.
TEST_F(Login, EmailPatternMatchesWholeText) {
    EXPECT_TRUE(matchesWhole("a.b@example.com", LoginViewController::kEmailPattern));
    EXPECT_FALSE(matchesWhole("a.b@example.com x", LoginViewController::kEmailPattern));
    EXPECT_FALSE(matchesWhole("demouser", LoginViewController::kEmailPattern));
}

}  // namespace
}  // namespace ipc::testing
