// The four password pages: the camera's admin and guest passwords (rows of the device menu) and the
// account's password and guest password (rows of the app settings).
#include "app/ipc/settings/IPCPasswordViewController.h"

#include "app/ipc/settings/IPCGuestPasswordViewController.h"
#include "app/ipc/settings/IPCSettingsGuestPasswordViewController.h"
#include "app/ipc/settings/IPCSettingsPasswordViewController.h"
#include "app/ipc/settings/IPCSettingsViewController.h"
#include "app/ipc/settings/settings_testing.h"
#include "tools/cloud_stub/protocol.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

// Shared by the fixtures of all the password pages: it fills a form by entry keys and waits for
// the page's requests to finish.
struct PasswordPages : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    // Types into the form's entries (a key given none is left untouched) and taps apply.
    void fill(SettingsPage &page, std::vector<std::pair<const char *, std::optional<std::string>>> entries) {
        // A key with nullopt is skipped, so its entry keeps whatever it held: empty on a fresh
        // page, the earlier text on a page that was filled before.
        for (auto &[key, value] : entries)
            if (value) page.root().find<EntryElement>(key)->text = QString::fromStdString(*value);
        page.tap(*page.root().element_by_key("btn"));
    }
    bool done(SettingsPage &page) {
        // False means that the page was still loading when the pumping gave up, so callers assert
        // on it before they look at toasts or requests.
        return pumpUntil([&] { return !page.loading(); });
    }
};

struct IPCPasswordViewControllerTest : PasswordPages {};

// Three rounds on one page: an accepted change, a wrong old password, and a change whose binding
// is refused. Each round depends on the password the one before it left on the camera.
TEST_F(IPCPasswordViewControllerTest, TheNewPasswordTakesAndTheCameraIsBoundAgainWithIt) {
    signIn();
    auto page =
        openPage<IPCPasswordViewController>(TAVU_BuildPasswordRoot(*ui, "IPCPasswordViewController"), front);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->loading()) << "nothing loads on opening";
    for (const char *k : {"cur", "new", "new2"}) EXPECT_TRUE(page->root().find<EntryElement>(k)->secure) << k;
    fill(*page, {{"cur", "camera1"}, {"new", "newpass1"}, {"new2", "newpass1"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    EXPECT_EQ(svc->camera_digest(front), cloud_stub::password_digest("newpass1"));
    const auto binds = svc->verdicts("ccm_dev_add");
    // One binding request with an empty result code: the camera was bound again exactly once, and
    // the binding was accepted.
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].result, "");
    EXPECT_FALSE(page->ns_newpwd);

    // A wrong old password; then a refused binding says what happened.
    advance(2000);
    // "camera1" was right in the first round, but the camera has had "newpass1" since then, so the
    // same entry is now the wrong old password.
    fill(*page, {{"cur", "camera1"}, {"new", "other123"}, {"new2", "other123"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_invalid_password")});
    // The clock moves on between rounds, and each round then expects a list of exactly one toast,
    // its own.
    advance(2000);
    // Only the next binding request is made to fail; the password change before it still goes
    // through.
    svc->fail_next("ccm_dev_add", 1, "subdev.exceed.user");
    fill(*page, {{"cur", "newpass1"}, {"new", "other123"}, {"new2", "other123"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_password_changed_rebind_failed")});
    // The refused binding does not undo the change: the camera keeps "other123".
    EXPECT_EQ(svc->camera_digest(front), cloud_stub::password_digest("other123"));
}

TEST_F(IPCPasswordViewControllerTest, RulesAreCheckedBeforeAnythingIsSent) {
    signIn();
    auto page =
        openPage<IPCPasswordViewController>(TAVU_BuildPasswordRoot(*ui, "IPCPasswordViewController"), front);
    ASSERT_TRUE(page);
    struct Case {
        std::optional<std::string> cur, fresh, confirm;
        const char *hint;
    };
    // One case for each hint, with the lengths just outside the range of 6 to 20: 21 characters
    // are one too many and "abcde" is one too few. In the first case the old password is never
    // typed.
    const Case cases[] = {
        {std::nullopt, std::string("newpass1"), std::string("newpass1"), "mcs_the_password_is_empty"},
        {std::string("camera1"), std::string("newpass1"), std::string("newpass2"),
         "mcs_two_password_input_inconsistent"},
        {std::string("camera1"), std::string(21, 'a'), std::string(21, 'a'), "mcs_password_range_hint"},
        {std::string("camera1"), std::string("abcde"), std::string("abcde"), "mcs_password_range_hint"},
    };
    for (const Case &c : cases) {
        // A new page for each case, because fill() leaves skipped entries alone and text from an
        // earlier case would otherwise remain in the form.
        page = openPage<IPCPasswordViewController>(TAVU_BuildPasswordRoot(*ui, "IPCPasswordViewController"),
                                                   front);
        fill(*page, {{"cur", c.cur}, {"new", c.fresh}, {"new2", c.confirm}});
        EXPECT_EQ(toasts(), std::vector<std::string>{text(c.hint)});
        EXPECT_FALSE(page->loading());
    }
    // Checked once after the loop, this covers all the cases: none of them reached the camera.
    EXPECT_TRUE(sent("ccm_pwd_set").empty());
}

// Signed in by camera id there is no binding: the session's cached digest becomes the new
// password's, so that a silent sign-in after a lost session uses it.
TEST_F(IPCPasswordViewControllerTest, ByCameraIdTheCachedDigestTakesTheNewPassword) {
    signIn();
    // Setting the directly connected camera is what turns the account sign-in into one by camera
    // id; the next line makes sure of it before the page opens.
    app->directConnectedDevID = front;
    ASSERT_TRUE(app->isLoginByID());
    auto page =
        openPage<IPCPasswordViewController>(TAVU_BuildPasswordRoot(*ui, "IPCPasswordViewController"), front);
    fill(*page, {{"cur", "camera1"}, {"new", "newpass1"}, {"new2", "newpass1"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    EXPECT_TRUE(sent("ccm_dev_add").empty());
    // The account takes that password too, the session is lost: the next request signs in again
    // silently with the cached digest, and is answered.
    svc->add_account(cloud_stub::kDemoUser, "newpass1");
    // Counted before the session is dropped, so that a higher count later can only come from a
    // sign-in the page caused by itself.
    const size_t logins = sent("cacs_login_req").size();
    ASSERT_GT(svc->invalidate_session(0, cloud_stub::kDemoUser), 0u);
    MDevicePtr dev = app->agent()->devList().getDevice(front);
    // The nickname page serves only as a request to send: its load meets the lost session and has
    // to sign in again before it is answered.
    auto nick = openPage<SettingsPage>(TAVU_BuildNicknameRoot(*ui, *dev), front);
    ASSERT_TRUE(done(*nick));
    EXPECT_GT(sent("cacs_login_req").size(), logins);
    EXPECT_TRUE(nick->root().element_by_key("btn")->enabled) << "answered after the silent sign-in";
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(passwordMD5OfUtf8("pässwort").size(), 16u);
    // For plain ASCII the byte and character counts agree (3 and 3 for "abc"), and so do both
    // digests. "pässwört" has 8 characters but 10 bytes, and there they must differ.
    EXPECT_EQ(passwordMD5OfUtf8("abc"), TAVUMsgAgent::passwordDigest("abc"));
    EXPECT_NE(passwordMD5OfUtf8("pässwört"), TAVUMsgAgent::passwordDigest("pässwört"))
        << "all the UTF-8 bytes, not a character count of them";
}

struct IPCGuestPasswordViewControllerTest : PasswordPages {};

// Covers the guest form of the camera: two refused entries, an accepted password of five
// characters, and its removal by leaving both entries empty.
TEST_F(IPCGuestPasswordViewControllerTest, FiveCharactersOnTheCameraAndOneSidedRefused) {
    signIn();
    auto open = [&] {
        return openPage<IPCGuestPasswordViewController>(
            TAVU_BuildGuestPasswordRoot(*ui, "IPCGuestPasswordViewController"), front);
    };
    auto page = open();
    // The confirmation stays untouched and therefore empty, which counts as a mismatch with
    // "guest" and not as a missing entry.
    fill(*page, {{"pwd", "camera1"}, {"guestPwd", "guest"}, {"confirmPwd", std::nullopt}});
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_two_password_input_inconsistent")});
    page = open();
    fill(*page,
         {{"pwd", "camera1"}, {"guestPwd", std::string(21, 'g')}, {"confirmPwd", std::string(21, 'g')}});
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_password_range_hint")});
    EXPECT_TRUE(sent("ccm_pwd_set").empty());
    page = open();
    fill(*page, {{"pwd", "camera1"}, {"guestPwd", "guest"}, {"confirmPwd", "guest"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    // The second argument selects the guest's digest; without it camera_digest() gives the
    // admin's, as in the tests above.
    EXPECT_EQ(svc->camera_digest(front, true), cloud_stub::password_digest("guest"));
    ASSERT_EQ(sent("ccm_pwd_set").size(), 1u);
    EXPECT_EQ(sent("ccm_pwd_set")[0].get("user_guest"), std::optional<std::string>("1"));
    // Both entries empty: no guest password.
    advance(2000);
    page = open();
    fill(*page, {{"pwd", "guest"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    // An empty "user_pwd" is what removes the guest password: afterwards the camera has no guest
    // digest at all, not the digest of an empty text.
    EXPECT_EQ(sent("ccm_pwd_set").back().get("user_pwd"), std::optional<std::string>(""));
    EXPECT_EQ(svc->camera_digest(front, true), std::nullopt);
}

struct IPCSettingsPasswordViewControllerTest : PasswordPages {
    std::shared_ptr<IPCSettingsViewController> settings;
    // The app settings in the list's window, then the row of `pageClass`.
    SettingsPage *openFromSettings(const char *pageClass) {
        list()->onSettingsView();
        flush();
        auto *nav = dynamic_cast<NavigationController *>(list()->extraWindow()->root());
        EXPECT_NE(nav, nullptr);
        auto *page = nav ? dynamic_cast<IPCSettingsViewController *>(nav->top()) : nullptr;
        EXPECT_NE(page, nullptr);
        if (!page) return nullptr;
        // The row is found by the controller class it opens, not by its position or text. If no
        // row matches, nothing is tapped, and the caller's cast to the expected page type yields
        // null.
        for (const auto &s : page->root().sections())
            for (const auto &e : s->elements())
                if (auto *r = dynamic_cast<RootElement *>(e.get()); r && r->controller_name == pageClass)
                    page->tap(*r);
        // Lets the transition to the tapped row's page finish before the top of the navigation
        // stack is read.
        advance(600);
        return dynamic_cast<SettingsPage *>(nav->top());
    }
};

// Follows an account password change through to a new sign-in, which proves that the account
// really took the password.
TEST_F(IPCSettingsPasswordViewControllerTest, ANewAccountPasswordReturnsToSignInWhereItThenSignsIn) {
    signIn();
    auto *page = dynamic_cast<IPCSettingsPasswordViewController *>(
        openFromSettings("IPCSettingsPasswordViewController"));
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page->listView.lock(), nullptr);
    fill(*page, {{"cur", cloud_stub::kDemoPassword}, {"new", "fresh123"}, {"new2", "fresh123"}});
    ASSERT_TRUE(done(*page));
    EXPECT_EQ(sent("cacs_passwd_req").size(), 1u);
    EXPECT_EQ(toastTexts(list()->extraWindow()), std::vector<std::string>{text("mcs_set_successfully")});
    // The settings window is still open 1500 ms after the success, and 700 ms later, at 2200 ms in
    // all, the sign-in page is back. The return is delayed so that the toast can be read.
    advance(1500);
    EXPECT_NE(list()->extraWindow(), nullptr);
    advance(700);
    // Back at sign-in, the password field emptied.
    EXPECT_EQ(top(), login());
    EXPECT_TRUE(login()->txtPassword()->text().isEmpty());
    EXPECT_EQ(login()->txtPassword()->placeholderText(), ui->qtext("mcs_input_password"));
    login()->txtPassword()->setText("fresh123");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 5; }));
}

// The account's guest password needs at least six characters, unlike the camera's: "guest" is
// refused here and "guest1" passes. The second half checks a denied change of the account
// password.
TEST_F(IPCSettingsPasswordViewControllerTest, ADenialAlertsAndAGuestOfFiveIsRefusedOnTheAccount) {
    signIn();
    auto *guest = openFromSettings("IPCSettingsGuestPasswordViewController");
    ASSERT_NE(dynamic_cast<IPCSettingsGuestPasswordViewController *>(guest), nullptr);
    fill(*guest, {{"pwd", cloud_stub::kDemoPassword}, {"guestPwd", "guest"}, {"confirmPwd", "guest"}});
    EXPECT_EQ(toastTexts(list()->extraWindow()), std::vector<std::string>{text("mcs_password_range_hint")});
    EXPECT_TRUE(sent("cacs_passwd_req").empty());
    // Same page as before, so the account password typed in the first attempt is still in "pwd"
    // and only the two guest entries are replaced.
    fill(*guest, {{"guestPwd", "guest1"}, {"confirmPwd", "guest1"}});
    ASSERT_TRUE(done(*guest));
    EXPECT_EQ(sent("cacs_passwd_req").size(), 1u);
    EXPECT_EQ(svc->account(cloud_stub::kDemoUser)->guest_digest, cloud_stub::password_digest("guest1"));
    // Back to the camera list first, because openFromSettings() starts from there for the second
    // page.
    list()->RestoreRootView();
    advance(100);

    svc->deny("cacs_passwd_req");
    auto *page = dynamic_cast<IPCSettingsPasswordViewController *>(
        openFromSettings("IPCSettingsPasswordViewController"));
    ASSERT_NE(page, nullptr);
    fill(*page, {{"cur", cloud_stub::kDemoPassword}, {"new", "fresh123"}, {"new2", "fresh123"}});
    ASSERT_TRUE(done(*page));
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->title(), ui->qtext("mcs_permission_denied"));
    EXPECT_EQ(page->alert()->button_title(0), ui->qtext("mcs_i_know"));
    page->alert()->press(0);
    // Time passes after the alert is closed to show that a denial, unlike a success, does not lead
    // back to sign-in.
    advance(2000);
    EXPECT_NE(list()->extraWindow(), nullptr) << "no return to sign-in";
}

}  // namespace
}  // namespace ipc::testing
