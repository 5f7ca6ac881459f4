#include "app/ipc/screens/WifiGuideViewController.h"

#include "app/ipc/screens/add_camera_testing.h"

namespace ipc::testing {
namespace {

struct WifiGuide : AddCameraFixture {
    static constexpr const char *kCam = "demo10";

    // A camera of the demo account with a strong password, its Wi-Fi interface on, no network set.
    void addOwnCamera(const std::string &sn, const std::string &owner, const std::string &password) {
        cloud_stub::Camera c;
        c.sn = sn;
        c.owner = owner;
        c.nick = "Attic";
        c.password = password;
        for (const char *m : {"ssid", "key", "stat"}) c.set_setting("net", std::string("ra0.") + m, "");
        c.set_setting("net", "ra0.scans", "0");
        svc->add_camera(std::move(c));
    }
    // The add screen's Wi-Fi check of kCam, which opens the guide.
    void openFromAdd() {
        addOwnCamera(kCam, cloud_stub::kDemoUser, "attic-pass-1");
        ASSERT_NO_FATAL_FAILURE(openAdd(6));
        add()->textId()->setText(kCam);
        add()->checkWifiConfig();
        ASSERT_TRUE(settleUntil([&] { return wifi() && wifi()->is_visible(); }));
    }
    // Choose: the interface is switched on, the list opens and scans until it has rows.
    void chooseAndScan() {
        WifiGuideViewController *w = wifi();
        const size_t sets = count("ccm_net_set"), gets = count("ccm_net_get");
        tap(w->btnChooseButton());
        EXPECT_TRUE(w->touchesLocked());
        ASSERT_TRUE(pumpUntil([&] { return w->showList(); }));
        EXPECT_TRUE(w->isEnabled());
        ASSERT_EQ(count("ccm_net_set"), sets + 1);
        EXPECT_EQ(stub->requests("ccm_net_set").back().get("info_ifs_enabled"),
                  std::optional<std::string>("1"));
        EXPECT_TRUE(w->scanning());
        // The first query a period later; its answer is empty (the camera just switched on), so the
        // scan goes on.
        advance(990);
        EXPECT_EQ(count("ccm_net_get"), gets);
        advance(10);
        ASSERT_TRUE(waitCount("ccm_net_get", gets + 1));
        pumpUntil([] { return false; }, 100);
        EXPECT_TRUE(w->wifiList().empty());
        EXPECT_TRUE(w->scanning());
        advance(1000);
        ASSERT_TRUE(pumpUntil([&] { return !w->wifiList().empty(); }));
        EXPECT_FALSE(w->scanning());
        EXPECT_FALSE(w->touchesLocked());
        EXPECT_EQ(w->table()->row_count(0), 3);
    }
    void pick(const std::string &name) {
        WifiGuideViewController *w = wifi();
        const auto &l = w->wifiList();
        const auto it = std::find(l.begin(), l.end(), name);
        ASSERT_NE(it, l.end()) << name;
        w->table()->select_row({0, int(it - l.begin())});
        flush();
        EXPECT_FALSE(w->showList());
        EXPECT_EQ(w->tfWifiName()->text().toStdString(), name);
    }
    // Lets `answers` more polls be answered and examined (fewer when the polling ends).
    void polls(int answers) {
        WifiGuideViewController *w = wifi();
        const int32_t from = w->overTime();
        for (int poll = 1; poll <= answers && w->polling(); ++poll) {
            advance(5000);
            ASSERT_TRUE(pumpUntil([&] { return w->overTime() == from + 5 * poll; })) << poll;
        }
    }
    std::vector<std::string> summaryLines(platform::ui::View *board) {
        std::vector<std::string> lines;
        for (QLabel *l : board->findChildren<QLabel *>())
            if (l->text().contains(" : ")) lines.push_back(l->text().toStdString());
        return lines;
    }
    std::string line(const char *key, const char *value) { return text(key) + " : " + text(value); }
};

// Apply without a network says so; "Cafe" goes out with its key decoded as typed (quote and
// backslash), the camera reports the network joined on the third poll, and after the 5.0 s rest
// the add screen's summary has the add and Wi-Fi lines.
TEST_F(WifiGuide, CafeJoinsOnTheThirdPoll) {
    ASSERT_NO_FATAL_FAILURE(openFromAdd());
    WifiGuideViewController *w = wifi();
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_state_add_device_success"));
    EXPECT_EQ(w->tfWifiName()->placeholderText().toStdString(), text("mcs_not_select"));
    ASSERT_NO_FATAL_FAILURE(chooseAndScan());
    shot("wifi_guide_networks");
    // Choose again closes the list; without a network, apply sends nothing.
    tap(w->btnChooseButton());
    EXPECT_FALSE(w->showList());
    const size_t sets = count("ccm_net_set");
    tap(w->btnChangeButton());
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_not_select"));
    EXPECT_TRUE(red(w->lbStatus()));
    // Choose once more: the list opens and scans again (no touches until it has rows).
    tap(w->btnChooseButton());
    ASSERT_TRUE(w->showList());
    EXPECT_TRUE(w->scanning());
    EXPECT_TRUE(ui->ignoring_interaction());
    advance(1000);
    ASSERT_TRUE(pumpUntil([&] { return !w->scanning(); }));
    EXPECT_FALSE(ui->ignoring_interaction());
    ASSERT_NO_FATAL_FAILURE(pick("Cafe"));
    w->tfWifiPwd()->setText("pa\"ss\\word");
    tap(w->btnChangeButton());
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_request_send"));
    ASSERT_TRUE(waitCount("ccm_net_set", sets + 1));
    const cloud_stub::Request set = stub->requests("ccm_net_set").back();
    EXPECT_EQ(set.get("info_ifs_wifi_client_conf_ssid"), std::optional<std::string>("Cafe"));
    EXPECT_EQ(set.get("info_ifs_wifi_client_conf_key"), std::optional<std::string>("pa\"ss\\word"));
    ASSERT_TRUE(pumpUntil([&] { return w->polling(); }));
    ASSERT_NO_FATAL_FAILURE(polls(2));
    EXPECT_EQ(w->overTime(), 10);
    EXPECT_TRUE(w->polling());
    EXPECT_TRUE(w->touchesLocked());
    ASSERT_NO_FATAL_FAILURE(polls(1));
    ASSERT_TRUE(w->resting());
    EXPECT_EQ(w->overTime(), 15);
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_set_successfully"));
    EXPECT_TRUE(ui->ignoring_interaction());
    shot("wifi_guide_joined");
    advance(4900);
    EXPECT_EQ(top(), w);
    advance(600);
    ASSERT_TRUE(settleUntil([&] { return top() == add() && add()->helpView(); }));
    EXPECT_FALSE(ui->ignoring_interaction());
    EXPECT_EQ(summaryLines(add()->helpView()),
              (std::vector<std::string>{line("mcs_action_add_device", "mcs_state_success"),
                                        line("mcs_action_config_wifi", "mcs_state_success")}));
}

// A wrong key: the camera keeps reporting a failure; answers 1 to 12 are waited on, the 13th ends
// the polling with "mcs_access_server_failed" and the guide takes touches again. Skip then leaves
// for the summary without a Wi-Fi line.
TEST_F(WifiGuide, AWrongKeyFailsAtTheThirteenthAnswerAndSkipLeaves) {
    ASSERT_NO_FATAL_FAILURE(openFromAdd());
    WifiGuideViewController *w = wifi();
    ASSERT_NO_FATAL_FAILURE(chooseAndScan());
    ASSERT_NO_FATAL_FAILURE(pick("home"));
    w->tfWifiPwd()->setText("not-the-key");
    tap(w->btnChangeButton());
    ASSERT_TRUE(pumpUntil([&] { return w->polling(); }));
    ASSERT_NO_FATAL_FAILURE(polls(12));
    EXPECT_EQ(w->overTime(), 60);
    EXPECT_TRUE(w->polling());
    EXPECT_TRUE(green(w->lbStatus()));
    ASSERT_NO_FATAL_FAILURE(polls(1));
    EXPECT_FALSE(w->polling());
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_access_server_failed"));
    EXPECT_TRUE(red(w->lbStatus()));
    EXPECT_FALSE(w->touchesLocked());
    const size_t gets = count("ccm_net_get");
    advance(10000);
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(count("ccm_net_get"), gets);
    shot("wifi_guide_failed");

    tap(w->btnNextButton());
    ASSERT_TRUE(settleUntil([&] { return top() == add() && add()->helpView(); }));
    EXPECT_EQ(summaryLines(add()->helpView()),
              std::vector<std::string>{line("mcs_action_add_device", "mcs_state_success")});
}

// Journey: the camera's own account signs in with the weak password "1234": the password guide,
// a sign-in again with the new password, the Wi-Fi guide via "Cafe", the finish board, the list.
TEST_F(WifiGuide, CameraIdSignInThroughBothGuidesToTheList) {
    launch();
    login()->txtUser()->setText(cloud_stub::kDemoIdAccount);
    login()->txtPassword()->setText(cloud_stub::kDemoIdPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return guide() && guide()->is_visible(); }));
    GuideViewController *g = guide();
    EXPECT_EQ(shown(g->lbStatus()), text("mcs_login_sucess"));
    EXPECT_EQ(g->tfId()->text().toStdString(), cloud_stub::kDemoIdAccount);
    shot("guide_sign_in");
    const size_t logins = count("cacs_login_req");
    g->tfPwd()->setText("id-pass-2026");
    g->tfCPwd()->setText("id-pass-2026");
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_success"));
    advance(5000);
    ASSERT_TRUE(settleUntil([&] { return wifi() && wifi()->is_visible(); }));
    EXPECT_EQ(count("cacs_login_req"), logins + 1);
    EXPECT_EQ(login()->txtPassword()->text(), "id-pass-2026");
    EXPECT_EQ(count("ccm_disk_ctl"), 2u);

    WifiGuideViewController *w = wifi();
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_login_sucess"));
    EXPECT_TRUE(w->btnCheckButton()->isVisible());
    EXPECT_EQ(w->lbNotice()->text().toStdString(), text("mcs_donot_remind"));
    ASSERT_NO_FATAL_FAILURE(chooseAndScan());
    ASSERT_NO_FATAL_FAILURE(pick("Cafe"));
    w->tfWifiPwd()->setText("pa\"ss\\word");
    tap(w->btnChangeButton());
    ASSERT_TRUE(pumpUntil([&] { return w->polling(); }));
    ASSERT_NO_FATAL_FAILURE(polls(3));
    ASSERT_TRUE(w->resting());
    advance(5000);
    ASSERT_TRUE(settleUntil([&] { return top() == login() && login()->helpView(); }));
    EXPECT_EQ(summaryLines(login()->helpView()),
              (std::vector<std::string>{line("mcs_action_modify_password", "mcs_finish"),
                                        line("mcs_action_config_wifi", "mcs_finish")}));
    // The box was left unset: stored as such.
    EXPECT_TRUE(p->defaults().get(cloud_stub::kDemoIdAccount).has_value());
    EXPECT_FALSE(p->defaults().get_bool(cloud_stub::kDemoIdAccount));
    shot("login_finish_board");
    for (auto *b : login()->helpView()->findChildren<platform::ui::Button *>()) tap(b);
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 1; }));
    EXPECT_FALSE(login()->isChangePwd());
}

// The "do not remind me" box, set and skipped, is stored under the camera id; the next sign-in by
// that id skips the Wi-Fi query.
TEST_F(WifiGuide, DoNotRemindSkipsTheNextWifiQuery) {
    const std::string id = "1demo11";
    svc->add_account(id, "strong-pass-11");
    addOwnCamera(id, id, "strong-pass-11");
    launch();
    login()->txtUser()->setText(QString::fromStdString(id));
    login()->txtPassword()->setText("strong-pass-11");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return wifi() && wifi()->is_visible(); }));
    EXPECT_EQ(count("ccm_net_get"), 1u);
    tap(wifi()->btnCheckButton());
    EXPECT_TRUE(wifi()->isChecked());
    tap(wifi()->btnCheckButton());
    EXPECT_FALSE(wifi()->isChecked());
    tap(wifi()->btnCheckButton());
    shot("wifi_guide_sign_in");
    tap(wifi()->btnNextButton());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->is_visible(); }));
    EXPECT_TRUE(p->defaults().get_bool(id));

    list()->onBackBtn();
    ASSERT_TRUE(settleUntil([&] { return top() == login(); }));
    login()->txtPassword()->setText("strong-pass-11");
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->is_visible(); }));
    EXPECT_EQ(count("ccm_disk_ctl"), 2u);
    EXPECT_EQ(count("ccm_net_get"), 1u);
}

}  // namespace
}  // namespace ipc::testing
