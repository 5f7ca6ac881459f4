#include "app/ipc/screens/IPCAddDevicesViewController.h"

#include "app/ipc/screens/add_camera_testing.h"

namespace ipc::testing {
namespace {

struct AddCamera : AddCameraFixture {
    // Opens the scanner on a machine without a camera (it offers its picture picker then) and
    // scans the QR picture of `qr`.
    void scan(const std::string &name, const std::string &qr) {
        p->fixed_capture().set_result(platform::capture_no_device);
        tap(add()->qrBtn());
        ASSERT_TRUE(settleUntil([&] { return scanner() && scanner()->is_visible(); }));
        ASSERT_NE(scanner()->pick_button(), nullptr);
        EXPECT_EQ(scanner()->hint_label()->text().toStdString(), text("mcs_qrcode_scan_hint"));
        EXPECT_EQ(scanner()->cancel_button()->title().toStdString(), text("mcs_cancel"));
        EXPECT_TRUE(scanner()->scan_file(qrPicture(name, qr)));
        advance(500);
    }
    // Types the id and taps next: a probe without password; waits for the password row.
    void probeToPasswordStep(const std::string &id) {
        add()->textId()->setText(QString::fromStdString(id));
        tap(add()->btn());
        ASSERT_TRUE(waitText(add()->lab(), "mcs_state_device_online")) << shown(add()->lab());
        EXPECT_EQ(add()->flag(), 3);
        EXPECT_TRUE(add()->pwdView()->isVisible());
        EXPECT_FALSE(add()->qrBtn()->isVisible());
        EXPECT_TRUE(add()->backBtn()->isVisible());
    }
};

// "+" opens the screen in step 1; ids it should not send are refused on the spot.
TEST_F(AddCamera, StepOneRefusesBlankAndKnownIdsWithoutARequest) {
    ASSERT_NO_FATAL_FAILURE(openAdd());
    EXPECT_EQ(add()->labTitle()->text().toStdString(), text("mcs_action_add_device"));
    EXPECT_EQ(add()->flag(), 1);
    EXPECT_FALSE(add()->pwdView()->isVisible());
    EXPECT_TRUE(add()->qrBtn()->isVisible());
    EXPECT_EQ(add()->textId()->placeholderText().toStdString(), text("mcs_input_device_id"));
    shot("add_step1");
    struct Case {
        const char *id, *key;
    } cases[] = {{"", "mcs_blank_device_id"}, {"demo01", "mcs_device_existed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        add()->textId()->setText(c.id);
        tap(add()->btn());
        EXPECT_EQ(shown(add()->lab()), text(c.key));
        EXPECT_TRUE(red(add()->lab()));
    }
    flush();
    EXPECT_EQ(count("ccm_dev_add"), 0u);
    EXPECT_EQ(add()->flag(), 1);
    // Cancel leaves and the list reloads although nothing was added.
    const size_t lists = count("ccm_devs_get");
    tap(add()->backBtn());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));
    EXPECT_TRUE(waitCount("ccm_devs_get", lists + 1));
}

// QR pictures drawn by qrencode, read through the scanner's picture path: a code with an id and a
// password fills both fields and closes the scanner; one the screen cannot use leaves it open.
TEST_F(AddCamera, QrCodesFillBothFieldsOrAreRefusedWithTheScannerOpen) {
    ASSERT_NO_FATAL_FAILURE(openAdd());
    IPCAddDevicesViewController *a = add();
    struct Case {
        const char *name, *qr;
        bool taken;
    } cases[] = {
        {"id_only", "SN:demo06", false},
        {"no_ipc_id", "1JFIEG0000000\nPassword:x", false},
        {"porch", "SN:demo06\nPassword:12345", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(scan(c.name, c.qr));
        if (c.taken) {
            EXPECT_EQ(top(), a);
            EXPECT_EQ(a->textId()->text(), "demo06");
            EXPECT_EQ(a->textPwd()->text(), "12345");
            shot("add_qr_filled");
        } else {
            ASSERT_NE(scanner(), nullptr);
            EXPECT_FALSE(scanner()->finished());  // it goes on scanning
            EXPECT_EQ(shown(a->lab()), text("mcs_invalid_qrcode"));
            EXPECT_TRUE(red(a->lab()));
            EXPECT_TRUE(a->textId()->text().isEmpty());
            tap(scanner()->cancel_button());
            ASSERT_TRUE(settleUntil([&] { return top() == a; }));
        }
    }
    EXPECT_EQ(count("ccm_dev_add"), 0u);
}

// Journey: the demo account adds Porch from its QR code, replaces its weak password, joins it to
// "home" and sees six cameras.
TEST_F(AddCamera, PorchByQrThroughBothGuidesToSixCells) {
    ASSERT_NO_FATAL_FAILURE(openAdd());
    ASSERT_NO_FATAL_FAILURE(scan("porch", "SN:demo06\nPassword:12345"));
    ASSERT_EQ(top(), add());

    {
        // While the probe is out: no second request can be started.
        cloud_stub::HeldRequests held(*stub, "ccm_dev_add");
        tap(add()->btn());
        ASSERT_TRUE(held.wait_held(1, 20000));
        EXPECT_EQ(shown(add()->lab()), text("mcs_state_connect_device"));
        EXPECT_FALSE(add()->qrBtn()->isVisible());
        EXPECT_FALSE(add()->backBtn()->isVisible());
        EXPECT_EQ(held.release(), 1u);
    }
    ASSERT_TRUE(waitText(add()->lab(), "mcs_state_device_online"));
    EXPECT_TRUE(add()->pwdView()->isVisible());
    EXPECT_TRUE(green(add()->lab()));
    shot("add_porch_password");

    // The add, then the rights check, then the guide (the password has five characters).
    tap(add()->btn());
    ASSERT_TRUE(settleUntil([&] { return guide() && guide()->is_visible(); }));
    ASSERT_EQ(count("ccm_disk_ctl"), 1u);
    EXPECT_EQ(stub->requests("ccm_disk_ctl")[0].get("type"), std::optional<std::string>(""));
    EXPECT_TRUE(stub->requests("ccm_net_get").empty());
    GuideViewController *g = guide();
    EXPECT_EQ(g->tfId()->text(), "demo06");
    EXPECT_EQ(shown(g->lbStatus()), text("mcs_state_add_device_success"));
    EXPECT_EQ(g->lbTitle()->text().toStdString(), text("mcs_action_modify_password"));
    shot("guide_add");

    g->tfPwd()->setText("porch-123456");
    g->tfCPwd()->setText("porch-123456");
    const size_t adds = count("ccm_dev_add");
    tap(g->btnNext());
    ASSERT_TRUE(waitText(g->lbStatus(), "mcs_state_modify_pass_success"));
    ASSERT_EQ(count("ccm_pwd_set"), 1u);
    EXPECT_EQ(stub->requests("ccm_pwd_set")[0].get("user_guest"), std::optional<std::string>("0"));
    // The rest: no touches, and no add before its 5.0 s are over.
    EXPECT_TRUE(g->resting());
    EXPECT_TRUE(ui->ignoring_interaction());
    shot("guide_rest");
    advance(4900);
    flush();
    EXPECT_EQ(count("ccm_dev_add"), adds);
    EXPECT_TRUE(g->resting());
    advance(100);
    EXPECT_FALSE(g->resting());
    EXPECT_EQ(shown(g->lbStatus()), text("mcs_request_send"));
    ASSERT_TRUE(waitCount("ccm_dev_add", adds + 1));

    // The add with the new password, then the Wi-Fi check: Porch is on no network.
    ASSERT_TRUE(settleUntil([&] { return wifi() && wifi()->is_visible(); }));
    EXPECT_EQ(count("ccm_net_get"), 1u);
    WifiGuideViewController *w = wifi();
    EXPECT_EQ(w->tfId()->text(), "demo06");
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_state_modify_pass_success"));
    EXPECT_FALSE(w->btnCheckButton()->isVisible());
    shot("wifi_guide_add");

    tap(w->btnChooseButton());
    ASSERT_TRUE(settleUntil([&] { return w->isEnabled() && w->showList(); }));
    ASSERT_TRUE(settleUntil([&] { return !w->wifiList().empty(); }));
    EXPECT_FALSE(w->scanning());
    EXPECT_EQ(w->wifiList(), (std::vector<std::string>{"home", "Cafe", "Lab \"5G\""}));
    shot("wifi_guide_list");
    w->table()->select_row({0, 0});
    flush();
    EXPECT_FALSE(w->showList());
    EXPECT_EQ(w->tfWifiName()->text(), "home");
    w->tfWifiPwd()->setText("home-pass");
    tap(w->btnChangeButton());
    ASSERT_TRUE(waitCount("ccm_net_set", 2));
    ASSERT_TRUE(pumpUntil([&] { return w->polling(); }));
    for (int poll = 1; poll <= 3 && !w->resting(); ++poll) {
        advance(5000);
        ASSERT_TRUE(pumpUntil([&] { return w->overTime() == 5 * poll; })) << poll;
    }
    EXPECT_EQ(w->overTime(), 15);
    EXPECT_EQ(shown(w->lbStatus()), text("mcs_set_successfully"));
    ASSERT_TRUE(w->resting());
    advance(5000);
    ASSERT_TRUE(settleUntil([&] { return top() == add() && add()->helpView(); }));

    // The summary with its three lines; OK leaves and the list shows Porch.
    std::vector<std::string> texts;
    for (QLabel *l : add()->helpView()->findChildren<QLabel *>()) texts.push_back(l->text().toStdString());
    for (const char *k : {"mcs_action_add_device", "mcs_action_modify_password", "mcs_action_config_wifi"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text(k) + " : " + text("mcs_state_success")),
                  texts.end())
            << k;
    shot("add_summary");
    tap(add()->helpButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list() && list()->gridView()->cells().size() == 6; }));
    EXPECT_NE(list()->getCellByDevID("demo06"), nullptr);
    shot("list_six");
}

// Shed is not reached at first: the waiting board re-probes every 3.0 s; the third probe finds it.
// The board's cancel stops the probes and goes back to step 1.
TEST_F(AddCamera, ShedWaitsOnTheBoardUntilItAnswersAndCancelGoesBack) {
    cloud_stub::Camera far;  // never reached
    far.sn = "demo09";
    far.offline_adds = 1000;
    svc->add_camera(far);
    ASSERT_NO_FATAL_FAILURE(openAdd());
    add()->textId()->setText("demo09");
    tap(add()->btn());
    ASSERT_TRUE(pumpUntil([&] { return add()->helpView() != nullptr; }));
    {
        // Cancel while a probe is out: its answer, which comes after, changes nothing.
        cloud_stub::HeldRequests held(*stub, "ccm_dev_add");
        advance(3000);
        ASSERT_TRUE(held.wait_held(1, 20000));
        tap(add()->helpButton());
        EXPECT_EQ(held.release(), 1u);
        pumpUntil([] { return false; }, 300);  // the answer is handled meanwhile
    }
    EXPECT_EQ(add()->helpView(), nullptr);
    EXPECT_FALSE(add()->linkTimerRunning());
    EXPECT_EQ(add()->flag(), 1);
    EXPECT_TRUE(add()->textId()->isEnabled());
    EXPECT_TRUE(add()->qrBtn()->isVisible());
    EXPECT_TRUE(add()->backBtn()->isVisible());
    EXPECT_FALSE(add()->pwdView()->isVisible());
    EXPECT_TRUE(shown(add()->lab()).empty());
    advance(7000);
    pumpUntil([] { return false; }, 300);  // what would have been sent arrives meanwhile
    EXPECT_EQ(count("ccm_dev_add"), 2u);

    stub->clear_requests();
    add()->textId()->setText("demo07");
    tap(add()->btn());
    ASSERT_TRUE(pumpUntil([&] { return add()->helpView() != nullptr; }));
    EXPECT_TRUE(add()->linkTimerRunning());
    EXPECT_FALSE(add()->textId()->isEnabled());
    shot("add_waiting");
    advance(2990);
    EXPECT_EQ(count("ccm_dev_add"), 1u);
    advance(10);
    ASSERT_TRUE(waitCount("ccm_dev_add", 2));
    EXPECT_EQ(add()->flag(), 2);
    add()->btnClick();  // does nothing while waiting
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(count("ccm_dev_add"), 2u);
    EXPECT_NE(add()->helpView(), nullptr);
    advance(3000);
    ASSERT_TRUE(waitText(add()->lab(), "mcs_state_device_online"));
    EXPECT_EQ(count("ccm_dev_add"), 3u);
    EXPECT_EQ(add()->helpView(), nullptr);
    EXPECT_FALSE(add()->linkTimerRunning());
    EXPECT_TRUE(add()->pwdView()->isVisible());
    advance(6000);
    EXPECT_EQ(count("ccm_dev_add"), 3u);

    // Shed is on "home" already and its password is strong: the summary without a guide.
    add()->textPwd()->setText("shed-pass-7");
    tap(add()->btn());
    ASSERT_TRUE(settleUntil([&] { return add()->helpView() != nullptr; }));
    EXPECT_EQ(count("ccm_net_get"), 1u);
    std::vector<std::string> lines;
    for (QLabel *l : add()->helpView()->findChildren<QLabel *>())
        if (l->text().contains(" : ")) lines.push_back(l->text().toStdString());
    EXPECT_EQ(lines,
              std::vector<std::string>{text("mcs_action_add_device") + " : " + text("mcs_state_success")});
}

// A camera whose stored password no longer works: its id is fixed, no QR, a red notice; the
// camera is added again with the typed password; a wrong one shows the agent's text.
TEST_F(AddCamera, OfficeTakesItsPasswordAgain) {
    launch();
    ASSERT_NO_FATAL_FAILURE(signInDemo());
    tap(list()->getCellByDevID("demo05"));
    ASSERT_TRUE(settleUntil([&] { return add() && add()->is_visible(); }));
    EXPECT_EQ(add()->textId()->text(), "demo05");
    EXPECT_FALSE(add()->textId()->isEnabled());
    EXPECT_FALSE(add()->qrBtn()->isVisible());
    EXPECT_EQ(shown(add()->lab()), text("mcs_password_expired"));
    EXPECT_TRUE(red(add()->lab()));
    shot("add_password_expired");
    // The id is the list's own: no duplicate check.
    ASSERT_NO_FATAL_FAILURE(probeToPasswordStep("demo05"));
    tap(add()->btn());
    EXPECT_EQ(shown(add()->lab()), text("mcs_blank_password"));
    add()->textPwd()->setText("wrong1");
    tap(add()->btn());
    ASSERT_TRUE(waitText(add()->lab(), "mcs_invalid_password"));
    EXPECT_TRUE(red(add()->lab()));
    EXPECT_FALSE(add()->touchesLocked());
    add()->textPwd()->setText("camera1");
    tap(add()->btn());
    ASSERT_TRUE(settleUntil([&] { return add()->helpView() != nullptr || wifi() || guide(); }));
    EXPECT_EQ(guide(), nullptr);  // never for a password taken again
    const auto sent = stub->requests("ccm_dev_add");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].get("sn"), std::optional<std::string>("demo05"));
}

}  // namespace
}  // namespace ipc::testing
