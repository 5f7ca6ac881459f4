// The audio, flip and power-frequency page against the stand-in: the three resources read and
// sent back on the step runner's workers, levels cut toward zero, the frequency by its segment,
// a set answered without data, a page left mid-load, and the frequency row's look.
#include "app/ipc/settings/IPCOthersViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCOthersViewControllerTest : SettingsFixture {
    std::shared_ptr<IPCOthersViewController> page;
    // The page holds the agent: it goes before the app and the platform do.
    void TearDown() override {
        page.reset();
        SettingsFixture::TearDown();
    }

    void open(const std::string &sn) {
        page = openPage<IPCOthersViewController>(TAVU_BuildOthersRoot(*ui), sn);
        ASSERT_TRUE(page && pumpUntil([&] { return !page->loading() && page->runningSteps() == 0; }));
    }
    template <class T = Element>
    T *el(const char *key) {
        return page->root().find<T>(key);
    }
    void apply() {
        page->tap(*el("btn"));
        EXPECT_TRUE(page->loading());
        ASSERT_TRUE(pumpUntil([&] { return !page->loading() && page->runningSteps() == 0; }));
    }
    std::string last(const char *type, const char *key) { return sent(type).back().get(key).value_or("-"); }
};

TEST_F(IPCOthersViewControllerTest, LevelsAndSwitchesGoBackAsShownOrAsMoved) {
    cloud_stub::Camera &cam = addCamera("1audio", cloud_stub::kDemoFirmware);
    cam.settings["speaker"] = "{token:\"ao0\",level:75}";
    cam.settings["mic"] = "{ai0:{token:\"dev3\",level:\"40\",silent:\"0\"}}";
    cam.settings["misc"] = "{flip:1,power_freq:1}";
    signIn();
    open("1audio");
    EXPECT_EQ(el<SliderElement>("speaker")->value, 75);
    EXPECT_EQ(el<SliderElement>("micro")->value, 40);
    EXPECT_TRUE(el<BooleanElement>("boo")->value);
    EXPECT_EQ(el<SegmentedElement>("hz")->selected_index, 1);
    EXPECT_TRUE(toasts().empty());
    apply();
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
    EXPECT_EQ(last("ccm_speaker_set", "conf_level"), "75");
    EXPECT_EQ(last("ccm_speaker_set", "conf_token"), "ao0");
    EXPECT_EQ(last("ccm_mic_set", "conf_level"), "40");
    EXPECT_EQ(last("ccm_misc_set", "info_flip"), "1");
    EXPECT_EQ(last("ccm_misc_set", "info_power_freq"), "1");
    advance(3000);

    el<SliderElement>("micro")->set_value(63.8);
    el<SegmentedElement>("hz")->selected_index = 2;
    page->tap(*el("boo"));
    apply();
    EXPECT_EQ(last("ccm_mic_set", "conf_level"), "63");
    EXPECT_EQ(last("ccm_misc_set", "info_power_freq"), "0");
    EXPECT_EQ(last("ccm_misc_set", "info_flip"), "0");
    // Reopened, the page shows what the camera took: "0" selects "60hz".
    open("1audio");
    EXPECT_EQ(el<SliderElement>("micro")->value, 63);
    EXPECT_EQ(el<SegmentedElement>("hz")->selected_index, 2);
    EXPECT_FALSE(el<BooleanElement>("boo")->value);
}

// A microphone conf without a first member with "level" shows 0; a missing frequency "60hz".
TEST_F(IPCOthersViewControllerTest, MissingValuesReadAsZero) {
    cloud_stub::Camera &cam = addCamera("1audio", cloud_stub::kDemoFirmware);
    cam.settings["mic"] = "{entity:{name:\"asc3\"},ai0:{level:\"40\"}}";
    cam.settings["misc"] = "{flip:0}";
    signIn();
    open("1audio");
    EXPECT_EQ(el<SliderElement>("micro")->value, 0);
    EXPECT_EQ(el<SegmentedElement>("hz")->selected_index, 2);
}

// A speaker set answered without "data" failed: the failure toast, the third set still sent.
TEST_F(IPCOthersViewControllerTest, ASetAnsweredWithoutDataFails) {
    signIn();
    open(cloud_stub::demo_sn("Front door"));
    stub->set_reply("ccm_speaker_set", cloud_stub::Reply{200, "{type:\"ccm_speaker_set_ack\"}"});
    apply();
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
    EXPECT_EQ(sent("ccm_misc_set").size(), 1u);
    EXPECT_EQ(sent("ccm_mic_set").size(), 1u);
}

// Left while the load waits for its replies, the page is still filled (its step had started) and
// shows its toast-free form; a failed load disables the apply; no worker stays behind.
TEST_F(IPCOthersViewControllerTest, LeavingMidLoadStillFillsAndAFailedLoadDisablesApply) {
    signIn();
    const uint64_t threads = p->system_threads().detached_started();
    auto misc = std::make_unique<cloud_stub::HeldRequests>(*stub, "ccm_misc_get");
    page = openPage<IPCOthersViewController>(TAVU_BuildOthersRoot(*ui), cloud_stub::demo_sn("Front door"));
    ASSERT_TRUE(page);
    ASSERT_TRUE(misc->wait_held(1, 10000));
    leavePage();
    EXPECT_EQ(page->active(), 0);
    EXPECT_EQ(misc->release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return page->runningSteps() == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_EQ(el<SliderElement>("speaker")->value, 75);
    EXPECT_TRUE(el("btn")->on_selected) << "the apply is armed";
    misc.reset();

    svc->fail_next("ccm_speaker_get", 1, "ccm.dev.offline");
    open(cloud_stub::demo_sn("Front door"));
    EXPECT_FALSE(el("btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    EXPECT_EQ(sent("ccm_misc_get").size(), 2u) << "the three gets went out";
}

// The frequency row: two item segments between the two empty, disabled end segments, the chosen
// one filled with the tint.
TEST_F(IPCOthersViewControllerTest, TheFrequencyRowShowsTwoSegmentsBetweenEmptyEnds) {
    signIn();
    open(cloud_stub::demo_sn("Front door"));
    TableCell *cell = page->cell_for(*el("hz"));
    ASSERT_NE(cell, nullptr);
    auto *control = dynamic_cast<SegmentedControl *>(view_with_tag(cell, kSegmentedControlTag));
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(control->count(), 4);
    EXPECT_EQ(control->title(0), "");
    EXPECT_EQ(control->title(1), "50hz");
    EXPECT_EQ(control->title(2), "60hz");
    EXPECT_EQ(control->title(3), "");
    EXPECT_FALSE(control->segment_enabled(0));
    EXPECT_FALSE(control->segment_enabled(3));
    EXPECT_EQ(control->segment_rect(0).width(), 10);
    EXPECT_EQ(control->selected_index(), 1);
    page->view()->repaint();
    const QImage shot = cell->grab().toImage();
    auto colour = [&](int segment, int dy) {
        const QRect r = control->segment_rect(segment);
        return shot.pixelColor(control->mapTo(cell, QPoint(r.left() + 6, r.center().y() + dy)));
    };
    const QColor chosen = colour(1, 8), other = colour(2, 8);
    EXPECT_LT(chosen.red(), 60) << "tint";
    EXPECT_GT(chosen.blue(), 200);
    EXPECT_GT(other.red(), 200) << "white";
    EXPECT_FALSE(platform::ui::testing::save_screenshot(pageWindow.get(), "settings_others").empty());
}

}  // namespace
}  // namespace ipc::testing
