/*
 * Drives AppDelegate through the shared screens fixture: first-launch flags, launch URLs, the
 * handed-over sign-in, push tokens and payloads, and the login-by-id rule. Each case calls
 * launch() first, then acts on app and looks at the shown controllers, the stored defaults or the
 * requests the service double received. Replies arrive through the event loop, so a test pumps
 * until a condition holds, and where something must not happen it pumps on for a while before it
 * counts.
 */
#include "app/ipc/screens/AppDelegate.h"

#include "app/ipc/screens/ActivateViewController.h"
#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/OtherViewController.h"
#include "app/ipc/screens/PasswordSetViewController.h"
#include "app/ipc/screens/screens_testing.h"

namespace ipc::testing {
namespace {

using StartUp = ScreensFixture;

// Covers each skipping step alone and combined: "  +007" passes blanks, sign and zeros before its
// 7, while "00" and "  " have nothing left to judge.
TEST(BoolValue, FollowsThePlatformRule) {
    const std::pair<const char *, bool> cases[] = {
        {"Yes", true}, {"yes", true}, {"T", true}, {"1", true},   {"  +007", true}, {"-0009", true},
        {"0", false},  {"no", false}, {"", false}, {"  ", false}, {"false", false}, {"00", false}};
    for (auto &[text, want] : cases) EXPECT_EQ(boolValue(text), want) << "'" << text << "'";
}

TEST_F(StartUp, FirstLaunchIsRecordedOnce) {
    launch();
    EXPECT_TRUE(p->defaults().get_bool("everLaunched"));
    EXPECT_TRUE(p->defaults().get_bool("firstLaunch"));
    // The second launch() uses the same defaults, which is what makes it a later start of one
    // installation.
    closeApp();
    launch();
    EXPECT_TRUE(p->defaults().get_bool("everLaunched"));
    EXPECT_FALSE(p->defaults().get_bool("firstLaunch"));
}

// The app is launched without a URL, so each URL meets a running app with its normal first screen.
// The upper-case case shows that parameter names match in either case; an empty t and a missing t
// are both ignored, as is an unknown method.
TEST_F(StartUp, LaunchUrlsOpenTheirScenes) {
    struct Case {
        const char *url;
        const char *cls;  // the scene shown, or nullptr: ignored
    } cases[] = {
        {"mlibcam://?m=aa&u=al%20ice&t=p%2B1+2", "ActivateViewController"},
        {"mlibcam://?m=pr&u=bob&t=tmp123", "PasswordSetViewController"},
        {"mlibcam://?M=aa&U=carl&T=xyz", "ActivateViewController"},
        {"mlibcam://?m=aa&u=dan&t=", nullptr},
        {"mlibcam://?m=aa&u=dan", nullptr},
        {"mlibcam://?m=zz&u=dan&t=x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        launch();
        app->openURL(c.url);
        advance(400);
        if (!c.cls) {
            // An ignored URL presents nothing, so the topmost controller is still the root.
            EXPECT_EQ(top(), app->window()->root());
        } else {
            ASSERT_EQ(top()->class_name(), c.cls);
            if (auto *a = dynamic_cast<ActivateViewController *>(top())) {
                EXPECT_EQ(a->userNameText()->text().toStdString(),
                          std::string(c.url).find("carl") != std::string::npos ? "carl" : "al ice");
                if (a->user == "al ice") {
                    // Only the first URL has this user. In its "p%2B1+2" the escape gives a
                    // literal plus and the bare plus gives a space.
                    EXPECT_EQ(a->password, "p+1 2");
                }
            }
            if (auto *r = dynamic_cast<PasswordSetViewController *>(top())) {
                EXPECT_EQ(r->user, "bob");
                EXPECT_EQ(r->password, "tmp123");
            }
            EXPECT_EQ(app->urlMethod.value_or(""),
                      std::string(c.url).find("pr") != std::string::npos ? "pr" : "aa");
        }
        closeApp();
    }
}

// The switches are written as "1", "Yes" and "true" on purpose: all of them go through
// boolValue().
TEST_F(StartUp, HandedOverSignInOpensTheLiveTabAlone) {
    launch(
        "mlibcam://?m=pv&u=demouser&t=demo1234&serialnumber=demo02&fromTarget=caller&disableHistory=1&"
        "disableSettings=Yes&keepLogin=true");
    auto *other = dynamic_cast<OtherViewController *>(app->window()->root());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(app->fromTarget.value_or(""), "caller://");
    EXPECT_TRUE(app->keepLogin);
    // The stand-in's camera address does not resolve here, so the live view goes back a moment
    // after it showed (on the loop's clock): the wait pumps the replies without moving the clock,
    // so that the tabs are still up when they are looked at.
    ASSERT_TRUE(pumpUntil([&] { return dynamic_cast<DeviceTabBarController *>(top()) != nullptr; }))
        << "shown: " << shownChain() << ", tabs presented " << other->tabsPresented();
    auto *tabs = dynamic_cast<DeviceTabBarController *>(top());
    // Three tabs are built, and disableHistory and disableSettings remove one each, which leaves
    // the live view.
    ASSERT_EQ(tabs->view_controllers().size(), 1u);
    EXPECT_EQ(tabs->view_controllers()[0]->class_name(), "IPCViewController");
    EXPECT_EQ(app->curr_snDev, "demo02");
    auto conf = app->utils()->utils().TAVU_LoadConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->user, "demouser");
    // An MD5 digest is 16 raw bytes; its hexadecimal text would be 32 characters.
    EXPECT_EQ(conf->password_md5.size(), 16u);
    // A later device list (a refresh) does not present the tabs again.
    app->agent()->TAVU_ReloadDeviceListWithRef(
        std::dynamic_pointer_cast<TAVUAgentDelegate>(other->shared_from_this()));
    ASSERT_TRUE(pumpUntil([&] { return !app->agent()->getDevicesListing(); }));
    // The condition never holds, so this uses up its whole time and gives a wrong second
    // presentation the chance to appear.
    settleUntil([] { return false; }, 200);
    EXPECT_EQ(other->tabsPresented(), 1);
    shot("pv_live_tab");
}

TEST_F(StartUp, RefusedHandedOverSignInAlertsThenReturnsToTheCaller) {
    launch("mlibcam://?m=pv&u=demouser&t=wrongpw&fromTarget=caller");
    // Waits for the label with the sign-in failure text, because the refusal comes as a reply from
    // the service.
    ASSERT_TRUE(pumpUntil([&] {
        return ui->key_window() && !app->window()->findChildren<QLabel *>().isEmpty() && [&] {
            for (QLabel *l : app->window()->findChildren<QLabel *>())
                if (l->text().toStdString() == text("mcs_login_faided")) return true;
            return false;
        }();
    }));
    // The caller must not be opened while the alert is still up; that happens only after the tap
    // below.
    EXPECT_TRUE(doubles.urls->opened.empty());
    shot("pv_refused");
    // The alert's only button.
    platform::ui::Button *ok = nullptr;
    for (QWidget *w : app->window()->findChildren<QWidget *>())
        if (auto *b = dynamic_cast<platform::ui::Button *>(w);
            b && b->title().toStdString() == text("mcs_ok"))
            ok = b;
    ASSERT_NE(ok, nullptr);
    tap(ok);
    advance(400);
    EXPECT_EQ(doubles.urls->opened, std::vector<std::string>{"caller://"});
}

// The order matters: the token stored before sign-in is the one later sent as the previous token.
TEST_F(StartUp, TokensAndPushes) {
    launch();
    // Before any session: stored, no subscription.
    app->didRegisterForRemoteNotifications("<0a1b2c3d 4e5f6071>");
    EXPECT_EQ(p->defaults().get_string("token").value_or(""), "0a1b2c3d4e5f6071");
    signInDemo();
    // Signing in subscribes by itself, so the count is taken only after that request has arrived.
    ASSERT_TRUE(pumpUntil([&] { return !svc->subscriptions().empty(); }));
    const size_t before = stub->requests("ccm_subscribe").size();
    app->didRegisterForRemoteNotifications("<0a1b2c3d 4e5f6071>");  // the same token: nothing sent
    app->didRegisterForRemoteNotifications("<99887766 55443322>");
    ASSERT_TRUE(pumpUntil([&] { return stub->requests("ccm_subscribe").size() == before + 1; }));
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(stub->requests("ccm_subscribe").size(), before + 1);
    auto subs = svc->subscriptions();
    EXPECT_EQ(subs.back().apns_token, "9988776655443322");
    EXPECT_EQ(subs.back().apns_token_prev, "0a1b2c3d4e5f6071");
    // No ring was chosen, so the number in the sound's name is 0.
    EXPECT_EQ(subs.back().apns_snd, "msg0.mp3");

    auto front = app->agent()->devList().getDevice("demo01");
    ASSERT_TRUE(front);
    front->setMaxMsgID(40);
    app->didReceiveRemoteNotification("{msg:{sn:\"demo01\",id:41}}");
    EXPECT_EQ(front->maxMsgID(), 41);
    front->setMaxMsgID(45);
    app->didReceiveRemoteNotification("{msg:{sn:\"demo01\",id:41}}");
    EXPECT_EQ(front->maxMsgID(), 45);
    app->didReceiveRemoteNotification("{msg:{sn:\"nosuch\",id:99}}");
    EXPECT_EQ(app->badgeNumber(), 0);
    // Three pushes with two sets each make 6; the one for the unknown camera counts as well.
    EXPECT_EQ(app->badgeSets(), 6);
}

TEST_F(StartUp, LoginByIdRule) {
    launch();
    EXPECT_FALSE(app->isLoginByID());
    // Any non-empty id is enough here; its leading digit plays no part, as that rule applies to
    // the user name.
    app->directConnectedDevID = "1cam";
    EXPECT_TRUE(app->isLoginByID());
}

}  // namespace
}  // namespace ipc::testing
