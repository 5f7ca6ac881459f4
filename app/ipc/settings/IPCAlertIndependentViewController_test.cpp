// The alarm switch page against the stand-in: the title says what a tap does, a tap sends the
// opposite of the state last read, and the state is read back after a success.
#include "app/ipc/settings/IPCAlertIndependentViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using platform::ui::ButtonElement;

// Opens the page on a given camera with its first load finished, and lists the enable values of
// the sets sent so far, oldest first.
struct IPCAlertIndependentViewControllerTest : SettingsFixture {
    std::shared_ptr<IPCAlertIndependentViewController> open(const std::string &sn) {
        app->agent()->setAlertIndependent(1);
        auto page = openPage<IPCAlertIndependentViewController>(TAVU_BuildAlertIndependentRoot(*ui), sn);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    ButtonElement *button(IPCAlertIndependentViewController &p) {
        return p.root().find<ButtonElement>("alertbtn");
    }
    std::vector<std::string> enables() const {
        std::vector<std::string> out;
        // A set without the member is listed as "-", so it fails the comparison instead of
        // dropping out of the list.
        for (auto &r : sent("ccm_alert_action_set")) out.push_back(r.get("enable").value_or("-"));
        return out;
    }
};

TEST_F(IPCAlertIndependentViewControllerTest, WithoutStateATapTurnsTheAlarmsOnAndTheTitleFollows) {
    // The reply has an actions list but no enable, so l_enable stays at the 0 given by
    // set_up_table.
    addCamera("1switch", cloud_stub::kDemoFirmware).settings["alert_action"] = "{actions:[]}";
    signIn();
    auto page = open("1switch");
    ASSERT_TRUE(page);
    EXPECT_EQ(button(*page)->caption().toStdString(), text("mcs_alert_on"));
    EXPECT_EQ(page->l_enable, 0);
    // Two taps before the first answer both send the same value.
    auto sets = std::make_unique<cloud_stub::HeldRequests>(*stub, "ccm_alert_action_set");
    page->tap(*button(*page));
    page->tap(*button(*page));
    EXPECT_FALSE(page->loading());
    // Both sets must be held before the release. Were the first answered earlier, its read-back
    // could make l_enable 1 and the second tap would send 0.
    ASSERT_TRUE(sets->wait_held(2, 10000));
    EXPECT_EQ(sets->release(), 2u);
    // Three gets: one from opening the page and one read-back for each of the two successful sets.
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_alert_action_get").size() >= 3; }));
    ASSERT_TRUE(pumpUntil([&] { return page->l_enable == 1; }));
    EXPECT_EQ(enables(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(svc->camera("1switch")->setting("alert_action", "enable"), "1");
    EXPECT_EQ(button(*page)->caption().toStdString(), text("mcs_alert_off"));
    EXPECT_EQ(toasts().front(), text("mcs_set_successfully"));
    // And back: the title follows what the camera reports after each set.
    sets.reset();
    // l_enable is 1 by now, so this tap sends 0, and the wait ends once the read-back has stored
    // it.
    page->tap(*button(*page));
    ASSERT_TRUE(pumpUntil([&] { return page->l_enable == 0; }));
    EXPECT_EQ(enables().back(), "0");
    EXPECT_EQ(button(*page)->caption().toStdString(), text("mcs_alert_on"));
}

// Takes the three failures in turn: a set the camera refuses, a set denied for lack of permission,
// and a load that fails on a newly opened page.
TEST_F(IPCAlertIndependentViewControllerTest, FailuresKeepTheStateOrDisableTheButton) {
    signIn();
    const std::string front = cloud_stub::demo_sn("Front door");
    auto page = open(front);
    EXPECT_EQ(page->l_enable, 1) << "the stand-in's alarms are on";
    EXPECT_EQ(button(*page)->caption().toStdString(), text("mcs_alert_off"));
    svc->fail_next("ccm_alert_action_set", 1, "ccm.busy");
    page->tap(*button(*page));
    ASSERT_TRUE(pumpUntil([&] { return !toasts().empty(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
    EXPECT_EQ(page->l_enable, 1);
    // The single get is the one from opening the page.
    EXPECT_EQ(sent("ccm_alert_action_get").size(), 1u) << "no read-back after a failure";

    svc->deny("ccm_alert_action_set");
    // Lets the first failure's toast run out, so that the empty list below shows that the denial
    // raised none.
    advance(3000);
    page->tap(*button(*page));
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_alert_action_set").size() == 2; }));
    // The condition never holds, so the full time passes. The wait above only proves that the
    // request went out; a toast raised by its answer would come later.
    settleUntil([] { return false; }, 200);
    EXPECT_TRUE(toasts().empty());

    // Queued before the page is opened, so that it hits that page's first get.
    svc->fail_next("ccm_alert_action_get", 1, "ccm.dev.offline");
    page = open(front);
    EXPECT_FALSE(button(*page)->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
}

}  // namespace
}  // namespace ipc::testing
