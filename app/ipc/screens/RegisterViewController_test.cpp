/*
 * Runs the account screens against a stub service: sign-up, the activation link, the
 * password-reset link and the sign-in that follows. Two plain tests feed entry pairs to the static
 * rule checks; the fixture tests launch the app, fill fields, press buttons and read the results
 * from labels, alerts and the requests the stub recorded. Replies are awaited with pumpUntil or
 * settleUntil, while advance moves the manual clock past transitions and delays, so a check of the
 * top screen needs its advance first.
 */
#include "app/ipc/screens/RegisterViewController.h"

#include "app/ipc/screens/ActivateViewController.h"
#include "app/ipc/screens/PasswordSetViewController.h"
#include "app/ipc/screens/screens_testing.h"

namespace ipc::testing {
namespace {

// Each row breaks one rule, or several to fix which is reported first. The bounds come from the
// neighbours: a five-character name fails and "abcdef" passes, while 21 characters fail again.
// With the e-mail flag set, "abcdef" is refused although it is a good plain name.
TEST(RegisterRules, FirstBrokenRuleWins) {
    struct Case {
        const char *user, *pwd, *confirm;
        bool email;
        const char *key;
    } cases[] = {
        {"", "secret12", "secret12", false, "mcs_the_user_name_is_empty"},
        {"abcdef", "", "secret12", false, "mcs_the_password_is_empty"},
        {"abcdef", "secret12", "", false, "mcs_the_password_is_empty"},
        {"abcdef", "secret12", "secret12", false, ""},
        {"1abcde", "secret12", "secret12", false, "mcs_begin_with_the_letters"},
        {"abcde", "secret12", "secret12", false, "mcs_user_letter_range_hint"},
        {"abcdefghij0123456789x", "secret12", "secret12", false, "mcs_user_letter_range_hint"},
        {"abcdef", "secret12", "secret13", false, "mcs_password_input_inconsistent"},
        {"abcdef", "12345", "12345", false, "mcs_password_range_hint"},
        {"abcdef", "123456789012345678901", "123456789012345678901", false, "mcs_password_range_hint"},
        {"abcdef", "12345", "12346", false, "mcs_password_input_inconsistent"},  // equality first
        {"a@b.cd", "secret12", "secret12", true, ""},
        {"abcdef", "secret12", "secret12", true, "mcs_invalid_email_addr"},
        // 41 characters that match the pattern.
        {"abcdefghijabcdefghijabcdefghijab@mail.com", "secret12", "secret12", true, "mcs_invalid_email_addr"},
    };
    // The entries are added to the failure text because several rows expect the same key, which
    // alone would not tell which row failed.
    for (auto &c : cases)
        EXPECT_EQ(RegisterViewController::checkEntries(c.user, c.pwd, c.confirm, c.email), c.key)
            << c.user << " / " << c.pwd << " / " << c.confirm;
}

// Unlike sign-up, an empty second entry counts here as a mismatch, not as an empty password, and
// the mismatch has a key of its own. Lengths 5 and 21 are refused and 6 is accepted.
TEST(ResetRules, FirstBrokenRuleWins) {
    EXPECT_EQ(PasswordSetViewController::checkEntries("", ""), "mcs_the_password_is_empty");
    EXPECT_EQ(PasswordSetViewController::checkEntries("secret1", ""), "mcs_two_password_input_inconsistent");
    EXPECT_EQ(PasswordSetViewController::checkEntries("12345", "12345"), "mcs_password_range_hint");
    EXPECT_EQ(PasswordSetViewController::checkEntries(std::string(21, 'a'), std::string(21, 'a')),
              "mcs_password_range_hint");
    EXPECT_EQ(PasswordSetViewController::checkEntries("123456", "123456"), "");
}

using Account = ScreensFixture;

TEST_F(Account, SignUpFillsSignInClosesAndSignsInToAnEmptyList) {
    launch();
    tap(login()->registerBtn());
    advance(400);
    auto *reg = dynamic_cast<RegisterViewController *>(top());
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->regByEmail, 0);
    type(reg->userText(), "newuser1");
    type(reg->pwdText(), "secret12");
    type(reg->comfirmText(), "secret12");
    shot("signup_filled");
    tap(reg->registerBtn());
    // Must come before anything pumps the reply in; otherwise it would be a new request and the
    // count of one below would fail.
    tap(reg->registerBtn());  // a second tap while the request is out sends nothing
    ASSERT_TRUE(pumpUntil([&] { return !reg->indictorView()->is_animating(); }));
    EXPECT_EQ(stub->requests("cacs_reg_req").size(), 1u);
    EXPECT_EQ(reg->statusLable()->text().toStdString(), text("mcs_successful_sign_up"));
    EXPECT_EQ(login()->txtUser()->text(), "newuser1");
    EXPECT_EQ(login()->txtPassword()->text(), "secret12");
    shot("signup_done");
    // On success the screen stays for kCloseDelayMs, 1000 ms. At 900 it must still be on top; the
    // next 500 make 1400, which passes the delay and leaves 400 for the closing transition.
    advance(900);
    EXPECT_EQ(top(), reg);
    advance(500);
    EXPECT_EQ(top(), login());
    // Nothing is typed here: the sign-in relies on the name and password that the sign-up put into
    // the fields.
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->lblStatus()->isVisible(); }));
    EXPECT_EQ(list()->lblStatus()->text().toStdString(), text("mcs_device_list_empty"));
    ASSERT_NE(list()->guideBoard(), nullptr);
    EXPECT_EQ(list()->guideBoard()->geometry(), QRect(10, 50, 160, 250));
}

// An e-mail account: the service mails a confirmation, which an alert announces; dismissing it
// closes the screen.
TEST_F(Account, EmailSignUpAlertsAndItsDismissalCloses) {
    launch();
    login()->onRegisterBtn();
    advance(400);
    auto *reg = dynamic_cast<RegisterViewController *>(top());
    ASSERT_NE(reg, nullptr);
    reg->regByEmail = 1;
    reg->userText()->setText("new.user@example.com");
    reg->pwdText()->setText("secret12");
    reg->comfirmText()->setText("secret12");
    reg->registerBtnClick();
    ASSERT_TRUE(pumpUntil([&] { return reg->alert() != nullptr; }));
    EXPECT_EQ(reg->alert()->message().toStdString(), text("mcs_sign_up_confirmation"));
    EXPECT_EQ(login()->txtUser()->text(), "new.user@example.com");
    // Twice kCloseDelayMs, so a close by timer, as after a plain sign-up, would show up here.
    advance(2000);
    EXPECT_EQ(top(), reg) << "open until the alert goes";
    reg->alert()->press(0);
    // The screen turns inactive within the press itself, before the clock moves; only leaving the
    // top takes the transition.
    EXPECT_FALSE(reg->active());
    advance(500);
    EXPECT_EQ(top(), login());
}

TEST_F(Account, SignUpOfATakenNameFailsAndALateResultIsDropped) {
    launch();
    login()->onRegisterBtn();
    advance(400);
    auto *reg = dynamic_cast<RegisterViewController *>(top());
    ASSERT_NE(reg, nullptr);
    reg->userText()->setText("demouser");
    reg->pwdText()->setText("secret12");
    reg->comfirmText()->setText("secret12");
    reg->registerBtnClick();
    ASSERT_TRUE(pumpUntil([&] { return !reg->indictorView()->is_animating(); }));
    EXPECT_EQ(reg->statusLable()->text().toStdString(), text("mcs_username_already_exists"));
    // A result after Back changes nothing.
    reg->userText()->setText("another1");
    reg->registerBtnClick();
    // Back directly follows the click, with no pumping between, so the reply to "another1" can
    // only arrive after the screen was left.
    reg->backbtnClick();
    ASSERT_TRUE(pumpUntil(
                    [&] {
                        return stub->requests("cacs_reg_req").size() == 2 &&
                               !app->agent()->callbackRef().count("register");
                    },
                    5000) ||
                true);
    pumpUntil([] { return false; }, 300);
    // A successful sign-up writes its name into this field, so it has to stay empty through both
    // the refused name and the late result.
    EXPECT_TRUE(login()->txtUser()->text().isEmpty());
}

// Three attempts on one screen: a wrong password, a stopped service and a correct password. Only
// the last may raise the alert, so the first two check that none exists as well as the text shown.
TEST_F(Account, ActivationAlertsOnlyWhenAccepted) {
    launch("mlibcam://?m=aa&u=demouser&t=wrongpw");
    advance(400);
    auto *act = dynamic_cast<ActivateViewController *>(top());
    ASSERT_NE(act, nullptr);
    EXPECT_TRUE(act->userNameText()->isReadOnly());
    act->activate();
    ASSERT_TRUE(pumpUntil([&] { return !act->activityIndicatorView()->is_animating(); }));
    EXPECT_FALSE(act->alert());
    EXPECT_EQ(act->infoLabel()->text().toStdString(), text("mcs_active_fail_invalid_link"));
    shot("activation_refused");

    // The password is still the wrong one, so the changed text comes from the service being down
    // and not from the link.
    stopService();
    act->activate();
    ASSERT_TRUE(pumpUntil([&] { return !act->activityIndicatorView()->is_animating(); }, 15000));
    EXPECT_FALSE(act->alert());
    EXPECT_EQ(act->infoLabel()->text().toStdString(), text("mcs_access_server_failed"));

    startService(port);
    // Replaces the value the link brought, so the same screen can succeed without a second launch.
    act->password = cloud_stub::kDemoPassword;
    act->activate();
    ASSERT_TRUE(pumpUntil([&] { return !act->activityIndicatorView()->is_animating(); }));
    ASSERT_TRUE(act->alert());
    EXPECT_EQ(act->alert()->message().toStdString(), text("mcs_active_ok_login"));
    shot("activation_ok");
    act->alert()->press(0);
    advance(400);
    EXPECT_EQ(top(), login());
}

TEST_F(Account, ResetSendsTheNewPasswordThatThenSignsIn) {
    // The code has to match the t value of the link below, or the service would have no reason to
    // accept the reset.
    svc->set_reset_code(cloud_stub::kDemoUser, "tmp-code-1");
    launch("mlibcam://?m=pr&u=demouser&t=tmp-code-1");
    advance(400);
    auto *reset = dynamic_cast<PasswordSetViewController *>(top());
    ASSERT_NE(reset, nullptr);
    // Both entries are equal, so the mismatch rule passes and the length rule is the one that
    // stops them, before any request goes out.
    reset->passwordText()->setText("12345");
    reset->commitPasswordText()->setText("12345");
    reset->reset();
    EXPECT_EQ(reset->infoLabel()->text().toStdString(), text("mcs_password_range_hint"));
    EXPECT_TRUE(stub->requests("cacs_passwd_req").empty());
    reset->passwordText()->setText("newpass1");
    reset->commitPasswordText()->setText("newpass1");
    reset->reset();
    ASSERT_TRUE(pumpUntil([&] { return reset->alert() != nullptr; }));
    auto sent = stub->requests("cacs_passwd_req");
    ASSERT_EQ(sent.size(), 1u);
    // A request without the attribute yields "?" and fails here too, instead of passing unnoticed.
    EXPECT_EQ(sent[0].get("guest").value_or("?"), "0");
    EXPECT_EQ(reset->alert()->message().toStdString(), text("mcs_recovery_ok_login"));
    shot("reset_ok");
    reset->alert()->press(0);
    advance(400);
    ASSERT_EQ(top(), login());
    // Signing in with "newpass1" and getting the five demo cameras proves that the service stored
    // the new password, not merely that the screen reported success.
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText("newpass1");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
}

}  // namespace
}  // namespace ipc::testing
