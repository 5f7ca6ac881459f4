// The system page: the upgrade check, a run against the stand-in's upgrade (polls on the loop's
// clock, the progress toast, the elements disabled, the reboot offer), runs that end on missing
// replies, restore and reboot, cancels, and leaving in the middle of a run.
#include "app/ipc/settings/IPCSysViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCSysViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    void setUpgrade(const std::string &path, const std::string &value) {
        auto cam = svc->camera(front);
        ASSERT_TRUE(cam && cam->set_setting("upgrade", path, value)) << path;
        svc->add_camera(*cam);
    }
    std::shared_ptr<IPCSysViewController> open() {
        auto page = openPage<IPCSysViewController>(TAVU_BuildSysRoot(*app), front);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    Element *el(IPCSysViewController &page, const char *key) { return page.root().element_by_key(key); }
    std::vector<bool> enabled(IPCSysViewController &page) {
        std::vector<bool> out;
        for (const char *k : {"reset_boo", "reset", "restart", "up"}) out.push_back(el(page, k)->enabled);
        return out;
    }
    size_t polls() const { return sent("ccm_upgrade_get").size(); }
    // Moves the loop's clock in steps of `step` ms until the next poll goes out; the clock time
    // that took.
    int64_t nextPoll(int64_t step = 500) {
        const size_t n = polls();
        int64_t moved = 0;
        while (polls() == n && moved < 10000) {
            if (step < 100) {
                advance(step);
            } else {
                // Long steps move the loop's clock alone (no animation frames): the ring of the
                // progress toast would otherwise draw a hundred times a second.
                p->manual_loop().advance(step);
                flush();
            }
            moved += step;
            pumpUntil([&] { return polls() > n; }, step < 100 ? 5 : 30);
        }
        return moved;
    }
    // Confirms the upgrade and waits for the command and the first poll.
    void startRun(IPCSysViewController &page) {
        page.tap(*el(page, "up"));
        ASSERT_TRUE(page.alert() && page.alert()->visible());
        EXPECT_EQ(page.alert()->tag(), IPCSysViewController::kUpgradeTag);
        const size_t before = polls();
        page.alert()->press(1);
        ASSERT_TRUE(pumpUntil([&] { return polls() > before; }));
    }
};

TEST_F(IPCSysViewControllerTest, ARunPollsASecondApartAndEndsWithTheRebootOffer) {
    signIn();
    setUpgrade("step_ms", "0");  // a stage a poll
    const std::string firmware = svc->camera(front)->img_ver;
    auto page = open();
    auto *up = el(*page, "up");
    EXPECT_EQ(up->caption().toStdString(), text("mcs_upgrade_to_ver") + " : 13.10.02.00.00");
    EXPECT_TRUE(up->enabled);
    EXPECT_EQ(page->root().section_by_key("s1")->footer.toStdString(),
              text("mcs_software_version") + " : " + firmware);
    EXPECT_EQ(sent("ccm_upgrade_get").back().get("check"), "1");
    EXPECT_EQ(enabled(*page), (std::vector<bool>{true, true, true, true}));

    startRun(*page);
    EXPECT_EQ(sent("ccm_upgrade").back().get("img_src"), "download");
    EXPECT_EQ(sent("ccm_upgrade_get").back().get("CheckVersion"), "1");
    ASSERT_TRUE(pumpUntil([&] { return page->progress() != nullptr; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_upgrading")});
    EXPECT_EQ(enabled(*page), (std::vector<bool>{false, false, false, false}));
    // write, erase, finish: each poll a second after the one before.
    for (int i = 0; i < 2; ++i) {
        const int64_t gap = nextPoll(10);
        EXPECT_GE(gap, IPCSysViewController::kPollMs);
        EXPECT_LT(gap, 2 * IPCSysViewController::kPollMs);
    }
    // Finished: the toast goes, the elements come back, 0.5 s later the reboot offer.
    ASSERT_TRUE(pumpUntil([&] { return page->progress() == nullptr; }));
    EXPECT_EQ(enabled(*page), (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kUpgradeTag) << "no offer before 0.5 s";
    advance(IPCSysViewController::kAfterMs);
    ASSERT_TRUE(page->alert() && page->alert()->visible());
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kRebootTag);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_upgrade_finish"));
    EXPECT_EQ(page->alert()->button_title(1).toStdString(), text("mcs_reset_now"));
    EXPECT_EQ(svc->camera(front)->img_ver, "13.10.02.00.00");
    advance(IPCSysViewController::kPollMs * 3);
    EXPECT_EQ(polls(), 4u) << "no poll after the end";

    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_reboot").size() == 1 && !page->loading(); }));
    advance(IPCSysViewController::kAfterMs);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_restarting"));

    // The camera has the offered firmware now.
    page = open();
    EXPECT_EQ(el(*page, "up")->caption().toStdString(), text("mcs_already_latest_version"));
    EXPECT_FALSE(el(*page, "up")->enabled);
}

// Seven polls without data end a run quietly; six, then "download", then six more keep it going.
// A second run counts afresh.
TEST_F(IPCSysViewControllerTest, MissingRepliesEndARunQuietlyAndProgressCountsAfresh) {
    signIn();
    auto page = open();
    const cloud_stub::Reply noData{200, "{type:\"ccm_upgrade_get_ack\"}"};
    const cloud_stub::Reply download{
        200, "{type:\"ccm_upgrade_get_ack\",data:{ret:{code:\"\"},stat:\"download\"}}"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        setUpgrade("stat", "free");  // the camera takes the command each time
        stub->set_reply("ccm_upgrade_get", noData);
        startRun(*page);
        for (int i = 1; i < 6; ++i) nextPoll();  // six without data
        stub->set_reply("ccm_upgrade_get", download);
        nextPoll();
        stub->set_reply("ccm_upgrade_get", noData);
        for (int i = 0; i < 6; ++i) nextPoll();  // six more
        EXPECT_NE(page->progress(), nullptr) << "still polling";
        EXPECT_EQ(page->running(), 1);
        nextPoll();  // the seventh in a row ends it
        ASSERT_TRUE(pumpUntil([&] { return page->running() == 0; }));
        flush();
        EXPECT_EQ(page->progress(), nullptr);
        EXPECT_EQ(enabled(*page), (std::vector<bool>{true, true, true, true}));
        advance(1000);
        EXPECT_TRUE(toasts().empty());
        EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kUpgradeTag) << "no message";
    }
    stub->clear_controls("ccm_upgrade_get");
}

TEST_F(IPCSysViewControllerTest, RestoreRebootsWithoutAskingAndCancelsDoNothing) {
    signIn();
    auto page = open();
    // Cancel on each prompt: nothing is sent.
    page->tap(*el(*page, "reset"));
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kResetTag);
    page->alert()->press(0);
    page->tap(*el(*page, "restart"));
    advance(IPCSysViewController::kAfterMs - 10);
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kResetTag)
        << "the prompt comes 0.5 s after the tap";
    advance(10);
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kRebootTag);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_do_you_want_restart"));
    page->alert()->press(0);
    flush();
    EXPECT_TRUE(sent("ccm_restore").empty());
    EXPECT_TRUE(sent("ccm_reboot").empty());
    EXPECT_FALSE(page->loading());

    // Restore with the network kept: backup "1", then the reboot without a question.
    auto cam = svc->camera(front);
    ASSERT_TRUE(cam->set_setting("osd", "text", "X1"));
    svc->add_camera(*cam);
    EXPECT_TRUE(page->root().find<BooleanElement>("reset_boo")->value);
    page->tap(*el(*page, "reset"));
    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_reboot").size() == 1; }));
    EXPECT_EQ(sent("ccm_restore").back().get("backup"), "1");
    EXPECT_EQ(svc->camera(front)->setting("osd", "text"), "");
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    advance(IPCSysViewController::kAfterMs);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_restarting"));
    page->alert()->press(0);

    // Switch off: backup "0"; a refused reboot shows the failure toast 0.5 s later.
    page->tap(*page->root().find<BooleanElement>("reset_boo"));
    svc->fail_next("ccm_reboot", 1, "ccm.dev.busy");
    page->tap(*el(*page, "reset"));
    page->alert()->press(1);
    ASSERT_TRUE(pumpUntil([&] { return sent("ccm_reboot").size() == 2 && !page->loading(); }));
    EXPECT_EQ(sent("ccm_restore").back().get("backup"), "0");
    advance(IPCSysViewController::kAfterMs);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
}

// Leaving the page in the middle of a run: the worker ends at its next poll without touching the
// screen, and no thread is left.
TEST_F(IPCSysViewControllerTest, LeavingMidRunEndsTheWorkerAtItsNextPoll) {
    signIn();
    setUpgrade("step_ms", "600000");  // stays at "download"
    const uint64_t threads = p->system_threads().detached_started();
    auto page = open();
    startRun(*page);
    ASSERT_TRUE(pumpUntil([&] { return page->progress() != nullptr; }));
    nextPoll();
    EXPECT_EQ(page->running(), 1);
    leavePage();
    EXPECT_EQ(page->active(), 0);
    const size_t n = polls();
    advance(IPCSysViewController::kPollMs * 3);
    ASSERT_TRUE(pumpUntil([&] { return page->running() == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_LE(polls(), n + 1);
    EXPECT_NE(page->progress(), nullptr) << "the screen is left as it was";
    EXPECT_EQ(enabled(*page), (std::vector<bool>{false, false, false, false}));
}

// The check reply's other stats and failures.
TEST_F(IPCSysViewControllerTest, CheckRepliesDecideWhatUpDoes) {
    signIn();
    auto page = open();
    auto reply = [&](const std::string &data) {
        const std::string t = "{type:\"ccm_upgrade_get_ack\",data:" + data + "}";
        page->onccm_upgrade_getDone(std::make_shared<MJsonMsg>(json_decode(t.size(), t.data())));
    };
    reply("{ret:{code:\"\"}}");
    EXPECT_FALSE(el(*page, "up")->enabled);
    EXPECT_EQ(el(*page, "up")->caption().toStdString(), text("mcs_already_latest_version"));
    reply("{ret:{code:\"\"},cur_ver:\"1\",valid_ver:\"2\",stat:\"download\"}");
    page->tap(*el(*page, "up"));
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kRebootTag);
    EXPECT_EQ(page->alert()->title().toStdString(), text("mcs_update_failed"));
    page->alert()->press(0);
    reply("{ret:{code:\"\"},cur_ver:\"1\",valid_ver:\"2\"}");
    page->tap(*el(*page, "up"));
    EXPECT_EQ(page->alert()->tag(), IPCSysViewController::kUpgradeTag) << "no stat counts as free";
    page->alert()->press(0);
    reply("{ret:{code:\"x\"},cur_ver:\"1\",valid_ver:\"2\"}");
    EXPECT_FALSE(el(*page, "up")->enabled);
    EXPECT_EQ(el(*page, "up")->caption().toStdString(), text("mcs_access_server_failed"));
    flush();
    EXPECT_TRUE(sent("ccm_upgrade").empty());
}

// The launch switches hide their buttons.
TEST_F(IPCSysViewControllerTest, LaunchSwitchesHideTheirButtons) {
    signIn();
    app->disable.disableSettingsUpgrate = true;
    app->disable.disableSettingsReboot = true;
    auto root = TAVU_BuildSysRoot(*app);
    EXPECT_TRUE(root->element_by_key("up")->hidden);
    EXPECT_TRUE(root->element_by_key("restart")->hidden);
    EXPECT_FALSE(root->element_by_key("reset")->hidden);
    app->disable.disableSettingsReset = true;
    EXPECT_TRUE(TAVU_BuildSysRoot(*app)->element_by_key("reset")->hidden);
}

}  // namespace
}  // namespace ipc::testing
