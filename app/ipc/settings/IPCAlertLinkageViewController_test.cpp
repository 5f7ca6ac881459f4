// The alarm action page against the stand-in: one action at a time with its names, sources and
// rows shown by its switches, the pre-record rule, what a set sends (escaped texts, the sources as
// written back, none for an action without), the read-back, a reply without actions and a failed
// load.
#include "app/ipc/settings/IPCAlertLinkageViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

const char *const kActions =
    "{enable:1,actions:[{token:\"motion_alert\",enable:\"1\",io_out_enable:\"0\",snapshot_enable:\"1\","
    "snapshot_interval:\"5\",record_enable:\"1\",pre_record_time:\"3\",srcs:[{devs:[\"cam1\",\"cam2\"]},{"
    "devs:["
    "\"cam3\"]}]},{token:\"io_alert\",enable:\"0\",io_out_enable:\"1\",snapshot_enable:\"0\",snapshot_"
    "interval:"
    "\"10\",record_enable:\"1\",pre_record_time:\"2\",srcs:[{devs:[\"in0\"]}]},{token:\"pir_alert\",enable:"
    "\"1\","
    "io_out_enable:\"0\",snapshot_enable:\"0\",snapshot_interval:\"5\",record_enable:\"0\",pre_record_time:"
    "\"0\"}]}";

struct IPCAlertLinkageViewControllerTest : SettingsFixture {
    std::shared_ptr<IPCAlertLinkageViewController> page;
    // The page holds the agent: it goes before the app and the platform do.
    void TearDown() override {
        page.reset();
        SettingsFixture::TearDown();
    }

    void open(const std::string &actions, int64_t alertIndependent = 1) {
        addCamera("1link", cloud_stub::kDemoFirmware).settings["alert_action"] = actions;
        signIn();
        app->agent()->setAlertIndependent(alertIndependent);
        page = openPage<IPCAlertLinkageViewController>(TAVU_BuildAlertLinkageRoot(*app), "1link");
        ASSERT_TRUE(page && loaded());
    }
    bool loaded() {
        return pumpUntil([&] { return !page->loading(); });
    }
    template <class T = Element>
    T *el(const char *key) {
        return page->root().find<T>(key);
    }
    bool on(const char *key) { return el<BooleanElement>(key)->value; }
    // What the page shows of the current action: the sections and rows that are up.
    std::string shown() {
        std::string s;
        for (const char *key : {"s22", "s3", "s4"}) s += page->root().section_by_key(key)->hidden ? "-" : "+";
        s += el("el_record_interval")->hidden ? " -interval" : " +interval";
        return s;
    }
    // A tap on the segment of the action at `index` (from 0), as the control hands it on.
    void choose(size_t index) {
        auto *cell = page->cell_for(*el("el_name"));
        ASSERT_NE(cell, nullptr);
        auto *control = dynamic_cast<SegmentedControl *>(view_with_tag(cell, kSegmentedControlTag));
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(size_t(control->count()), page->actions().size() + 2);
        control->on_changed(int(index + 1));
        flush();
    }
    // Types the pre-record length and taps apply. The sources row (which no set reads) is marked
    // first, so that the refill by the read-back can be told apart.
    void apply(const QString &preRecord) {
        el<EntryElement>("el_record_interval")->text = preRecord;
        el<LabelElement>("el_sources")->value = kUnread;
        page->tap(*el("btn"));
    }
    // The apply went out and its read-back came and filled the form.
    bool appliedAndReadBack(size_t sets, size_t gets) {
        return pumpUntil([&] {
            return sent("ccm_alert_action_set").size() == sets &&
                   sent("ccm_alert_action_get").size() == gets && !page->loading() &&
                   el<LabelElement>("el_sources")->value != kUnread;
        });
    }
    static inline const QString kUnread = QStringLiteral("(not read back)");
};

TEST_F(IPCAlertLinkageViewControllerTest, ActionsShowOneAtATimeWithTheirRows) {
    open(kActions);
    auto *name = el<SegmentedElement>("el_name");
    EXPECT_EQ(name->items, (std::vector<QString>{ui->qtext("mcs_motion_alert"), ui->qtext("mcs_i_o_alarm"),
                                                 QString("pir_alert")}));
    EXPECT_EQ(name->selected_index, 1);
    EXPECT_TRUE(name->enabled);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(el<LabelElement>("el_sources")->value, "cam1 , cam2 | cam3");
    EXPECT_TRUE(on("el_status"));
    EXPECT_FALSE(on("el_output"));
    EXPECT_TRUE(on("el_snap_status"));
    EXPECT_TRUE(on("el_record_status"));
    EXPECT_EQ(el<EntryElement>("el_record_interval")->text, "3");
    EXPECT_EQ(shown(), "+++ +interval");
    // An action that is off hides its output, snapshot and recording; back again they show.
    choose(1);
    EXPECT_FALSE(on("el_status"));
    EXPECT_EQ(el<LabelElement>("el_sources")->value, "in0");
    EXPECT_EQ(shown(), "--- -interval");
    EXPECT_EQ(page->cell_for(*el("el_output")), nullptr) << "its row is gone from the table";
    choose(0);
    EXPECT_EQ(shown(), "+++ +interval");
    EXPECT_NE(page->cell_for(*el("el_record_interval")), nullptr);
    // Recording off: no pre-record length; the switch brings it back.
    choose(2);
    EXPECT_EQ(el<LabelElement>("el_sources")->value, "");
    EXPECT_EQ(shown(), "+++ -interval");
    page->tap(*el("el_record_status"));
    EXPECT_EQ(shown(), "+++ +interval");
    page->tap(*el("el_status"));
    EXPECT_EQ(shown(), "--- -interval");
    EXPECT_TRUE(sent("ccm_alert_action_set").empty());
}

// While recording is on the length must be one digit 0 to 6; the set carries the chosen action
// with its sources; after the read-back the first action shows what the camera now has.
TEST_F(IPCAlertLinkageViewControllerTest, PreRecordRuleAndTheSetOfTheChosenAction) {
    open(kActions);
    for (const char *bad : {"7", "10", ""}) {
        apply(bad);
        EXPECT_FALSE(page->loading()) << bad;
        EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_prerecord_interval_range_hint")}) << bad;
        advance(3000);
    }
    EXPECT_TRUE(sent("ccm_alert_action_set").empty());
    page->tap(*el("el_snap_status"));
    apply("6");
    EXPECT_TRUE(page->loading());
    ASSERT_TRUE(appliedAndReadBack(1, 2));
    const cloud_stub::Request set = sent("ccm_alert_action_set").front();
    const std::map<std::string, std::string> want = {{"actions_token", "motion_alert"},
                                                     {"actions_name", "motion_alert"},
                                                     {"actions_enable", "1"},
                                                     {"actions_io_out_enable", "0"},
                                                     {"actions_snapshot_enable", "0"},
                                                     {"actions_record_enable", "1"},
                                                     {"actions_snapshot_interval", "5"},
                                                     {"actions_pre_record_time", "6"},
                                                     {"actions_srcs__x_countz_", "2"},
                                                     {"actions_srcs_devs__x_countz_", "2"},
                                                     {"actions_srcs_devs", "cam1"},
                                                     {"actions_srcs_devs_1", "cam2"},
                                                     {"actions_srcs_1_devs", "cam3"}};
    for (const auto &[k, v] : want) EXPECT_EQ(set.get(k), std::optional<std::string>(v)) << k;
    EXPECT_EQ(set.get("enable"), std::nullopt);
    EXPECT_EQ(toasts().front(), text("mcs_set_successfully"));
    EXPECT_FALSE(on("el_snap_status")) << "the changed action as the camera has it now";
    EXPECT_EQ(el<EntryElement>("el_record_interval")->text, "6");
    EXPECT_EQ(el<SegmentedElement>("el_name")->selected_index, 1);
}

// An action without sources goes without "srcs"; with recording off any length is sent as typed,
// a quote arriving escaped (the camera gets the quote itself).
TEST_F(IPCAlertLinkageViewControllerTest, AnActionWithoutSourcesAndATypedQuote) {
    open(kActions);
    choose(2);
    apply("\"");
    ASSERT_TRUE(appliedAndReadBack(1, 2));
    const cloud_stub::Request set = sent("ccm_alert_action_set").front();
    EXPECT_EQ(set.get("actions_token"), std::optional<std::string>("pir_alert"));
    EXPECT_EQ(set.get("actions_pre_record_time"), std::optional<std::string>("\""));
    EXPECT_EQ(set.get("actions_srcs__x_countz_"), std::nullopt);
    const std::string doc = svc->camera("1link")->setting("alert_action", "actions").value_or("");
    EXPECT_NE(
        doc.find("{token:\"pir_alert\",name:\"pir_alert\",enable:\"1\",io_out_enable:\"0\",snapshot_enable:"
                 "\"0\",snapshot_interval:\"5\",record_enable:\"0\",pre_record_time:\"\\\"\"}"),
        std::string::npos)
        << doc;
}

// Nothing to choose: the chooser is empty and disabled, so is the apply; the alarm button (no page
// of its own) still switches the alarms.
TEST_F(IPCAlertLinkageViewControllerTest, WithoutActionsOnlyTheAlarmButtonWorks) {
    open("{enable:0}", 0);
    auto *name = el<SegmentedElement>("el_name");
    EXPECT_TRUE(name->items.empty());
    EXPECT_FALSE(name->enabled);
    EXPECT_FALSE(el("btn")->enabled);
    EXPECT_TRUE(toasts().empty());
    auto *alarm = el<ButtonElement>("alertbtn");
    ASSERT_NE(alarm, nullptr);
    EXPECT_EQ(alarm->caption().toStdString(), text("mcs_alert_on"));
    page->tap(*el("btn"));
    EXPECT_TRUE(sent("ccm_alert_action_set").empty());
    page->tap(*alarm);
    // No loading indicator for the switch: the read-back retitles the button.
    ASSERT_TRUE(pumpUntil([&] { return alarm->caption().toStdString() == text("mcs_alert_off"); }));
    ASSERT_EQ(sent("ccm_alert_action_set").size(), 1u);
    EXPECT_EQ(sent("ccm_alert_action_set").front().get("enable"), std::optional<std::string>("1"));
    EXPECT_EQ(sent("ccm_alert_action_get").size(), 2u);
    EXPECT_EQ(page->l_enable, 1);
}

TEST_F(IPCAlertLinkageViewControllerTest, AFailedLoadDisablesTheChooserAndBothButtons) {
    addCamera("1link", cloud_stub::kDemoFirmware);
    signIn();
    app->agent()->setAlertIndependent(0);
    svc->fail_next("ccm_alert_action_get", 1, "ccm.dev.offline");
    page = openPage<IPCAlertLinkageViewController>(TAVU_BuildAlertLinkageRoot(*app), "1link");
    ASSERT_TRUE(page && loaded());
    for (const char *key : {"el_name", "btn", "alertbtn"}) EXPECT_FALSE(el(key)->enabled) << key;
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
}

}  // namespace
}  // namespace ipc::testing
