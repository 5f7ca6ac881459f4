// The alarm input page against the stand-in: the wiring shown by exact mode, the modes echoed,
// the levels cut toward zero, a failed load, and the captions evened by their bytes.
#include "app/ipc/settings/IPCAlarmViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using platform::ui::ButtonElement;
using platform::ui::LabelElement;
using platform::ui::SliderElement;

// Opens the page on a demo camera and reads its form by key; tests that need special stored values
// add a camera of their own.
struct IPCAlarmViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    std::shared_ptr<IPCAlarmViewController> open() {
        // Waits for loading to end, whether it succeeded or failed, so callers see the form in its
        // final state.
        auto page = openPage<IPCAlarmViewController>(TAVU_BuildAlarmRoot(*ui), front);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    SliderElement *slider(IPCAlarmViewController &p, const char *key) {
        return p.root().find<SliderElement>(key);
    }
    // Dereferences the element without a check, so the key must belong to a label in the form.
    std::string label(IPCAlarmViewController &p, const char *key) {
        return p.root().find<LabelElement>(key)->value.toStdString();
    }
    void tapApply(IPCAlarmViewController &p) {
        // The count is taken before the tap, so an earlier set cannot satisfy the wait below.
        const size_t before = sent("ccm_alert_dev_set").size();
        p.tap(*p.root().find<ButtonElement>("btn"));
        EXPECT_FALSE(p.loading()) << "no indicator while the set runs";
        // Waiting for the toast as well means that the answer has been handled, not just the
        // request sent. This works only if no toast is showing when the helper is called.
        ASSERT_TRUE(
            pumpUntil([&] { return sent("ccm_alert_dev_set").size() > before && !toasts().empty(); }));
    }
};

// The two modes differ in the case of one letter: \"Open\" reads as normally open, while \"open\"
// matches nothing and falls to normally closed.
TEST_F(IPCAlarmViewControllerTest, ModesEchoedLevelsCutAndASetSurvivesAReopen) {
    addCamera("1alarm", cloud_stub::kDemoFirmware).settings["alert"] =
        "{io_in_mode:\"Open\",io_out_mode:\"open\",motion_level:\"50\",motion_level_night:\"20\"}";
    signIn();
    auto page = openPage<IPCAlarmViewController>(TAVU_BuildAlarmRoot(*ui), "1alarm");
    ASSERT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(label(*page, "input"), text("mcs_normally_open"));
    EXPECT_EQ(label(*page, "output"), text("mcs_normally_close")) << "the comparison is exact";
    EXPECT_EQ(slider(*page, "sensitivity")->value, 50);
    EXPECT_EQ(slider(*page, "night_sensitivity")->value, 20);
    // A fraction that tells cutting from rounding: 37 is sent, where rounding would send 38.
    slider(*page, "sensitivity")->set_value(37.9);
    tapApply(*page);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    const cloud_stub::Request set = sent("ccm_alert_dev_set").back();
    EXPECT_EQ(set.get("conf_io_in_mode"), std::optional<std::string>("Open"));
    EXPECT_EQ(set.get("conf_io_out_mode"), std::optional<std::string>("open"));
    EXPECT_EQ(set.get("conf_motion_level"), std::optional<std::string>("37"));
    EXPECT_EQ(set.get("conf_motion_level_night"), std::optional<std::string>("20"));
    // A second page loads from the service again, so the 37 it shows was stored and is not left
    // over from the first form.
    page = openPage<IPCAlarmViewController>(TAVU_BuildAlarmRoot(*ui), "1alarm");
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(slider(*page, "sensitivity")->value, 37);
    EXPECT_EQ(label(*page, "output"), text("mcs_normally_close"));
}

// Modes with quotes and backslashes reach the camera as they were read; a level beyond the
// slider's range shows at its end.
TEST_F(IPCAlarmViewControllerTest, ModesAreSentBackByteForByte) {
    // After the C++ and the JSON escapes are undone, the input mode is the five characters N,
    // quote, C, backslash less one: four in all. The output mode is empty.
    addCamera("1alarm", cloud_stub::kDemoFirmware).settings["alert"] =
        "{io_in_mode:\"N\\\"C\\\\\",io_out_mode:\"\",motion_level:\"250\",motion_level_night:\"x\"}";
    signIn();
    auto page = openPage<IPCAlarmViewController>(TAVU_BuildAlarmRoot(*ui), "1alarm");
    ASSERT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(slider(*page, "sensitivity")->value, 100);
    // The night level \"x\" is not a number and shows as 0.
    EXPECT_EQ(slider(*page, "night_sensitivity")->value, 0);
    tapApply(*page);
    EXPECT_EQ(svc->camera("1alarm")->setting("alert", "io_in_mode"), "N\"C\\");
    EXPECT_EQ(svc->camera("1alarm")->setting("alert", "io_out_mode"), "");
    // The slider's level is sent, not the one read: 250 was limited to 100 on loading, and
    // applying stores 100.
    EXPECT_EQ(svc->camera("1alarm")->setting("alert", "motion_level"), "100");
}

TEST_F(IPCAlarmViewControllerTest, AFailedLoadKeepsTheBuildersFormAndDisablesApply) {
    signIn();
    // Set up after signing in and before the page opens, so that it meets the page's own load.
    svc->fail_next("ccm_alert_dev_get", 1, "ccm.dev.offline");
    auto page = open();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->root().find<ButtonElement>("btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    // The failed reply is not applied to the form, so the label and the slider keep the values
    // they were built with.
    EXPECT_EQ(label(*page, "input"), "");
    EXPECT_EQ(slider(*page, "sensitivity")->value, 0);
    // A tap on the disabled button must send nothing, since no modes were read that could be sent
    // back.
    page->tap(*page->root().find<ButtonElement>("btn"));
    EXPECT_TRUE(sent("ccm_alert_dev_set").empty());
}

// "Daytime" has two bytes more than "Night": the night caption gets two blanks twice, once under
// Arabic.
TEST_F(IPCAlarmViewControllerTest, TheNightCaptionIsPaddedToTheDaytimeOne) {
    // Builds a new form on each call, so the change of language below takes effect in the next
    // caption.
    auto caption = [&](const char *key) {
        return TAVU_BuildAlarmRoot(*ui)->find<SliderElement>(key)->caption().toStdString();
    };
    ASSERT_EQ(text("mcs_daytime"), "Daytime");
    ASSERT_EQ(text("mcs_night"), "Night");
    EXPECT_EQ(caption("sensitivity"), "Daytime");
    // Seven bytes against five make a difference of two; added twice, that is four blanks after
    // the word.
    EXPECT_EQ(caption("night_sensitivity"), "Night    ");
    p->fixed_system().set_preferred_languages({"ar"});
    EXPECT_EQ(caption("night_sensitivity"), "Night  ");
}

}  // namespace
}  // namespace ipc::testing
