// The stream page (its menu row stays hidden: the tests open its form directly): the stand-in's
// two profiles, profiles with members missing, none at all, and the failure alert.
#include "app/ipc/settings/IPCStreamViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

struct IPCStreamViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    std::shared_ptr<IPCStreamViewController> open() {
        auto page = openPage<IPCStreamViewController>(TAVU_BuildStreamRoot(*ui), front);
        EXPECT_TRUE(page && pumpUntil([&] { return !page->loading(); }));
        return page;
    }
    // The nine labels in form order.
    std::vector<std::string> labels(IPCStreamViewController &page) {
        std::vector<std::string> out;
        for (const char *k : {"leixing", "fenbanlv", "zhenlv", "max", "min", "I", "bianma", "caiyang"})
            out.push_back(page.root().find<LabelElement>(k)->value.toStdString());
        return out;
    }
    void reply(IPCStreamViewController &page, const std::string &data) {
        const std::string t = "{type:\"ccm_profiles_get_ack\",data:" + data + "}";
        page.onSetInfo(std::make_shared<MJsonMsg>(json_decode(t.size(), t.data())));
    }
};

TEST_F(IPCStreamViewControllerTest, TwoProfilesAndTheChoiceOfTheSecond) {
    signIn();
    auto page = open();
    auto *chooser = page->root().find<SegmentedElement>("maliu");
    EXPECT_EQ(chooser->items, (std::vector<QString>{"Profile_1", "Profile_2"}));
    EXPECT_EQ(chooser->selected_index, 1);
    EXPECT_EQ(labels(*page),
              (std::vector<std::string>{"H264", "1280X720", "25", "2048", "512", "50", "AAC", "16"}));
    // The chooser as drawn: the two names between the empty end segments; the second picked.
    page->view()->repaint();
    auto *control =
        dynamic_cast<SegmentedControl *>(view_with_tag(page->cell_for(*chooser), kSegmentedControlTag));
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(control->count(), 4);
    control->on_changed(2);
    EXPECT_EQ(chooser->selected_index, 2);
    EXPECT_EQ(labels(*page),
              (std::vector<std::string>{"H264", "640X360", "15", "512", "128", "30", "G711", "8"}));
}

TEST_F(IPCStreamViewControllerTest, MissingMembersNoProfilesAndFailure) {
    signIn();
    auto page = open();
    // No audio: empty audio labels; no resolution: "X".
    reply(*page,
          "{ret:{code:\"\"},Profiles:[{Name:\"a\",VideoEncoderConfiguration:{Encoding:\"H265\",RateControl:{"
          "FrameRateLimit:\"10\"}}}]}");
    EXPECT_EQ(labels(*page), (std::vector<std::string>{"H265", "X", "10", "", "", "", "", ""}));
    // No profile: no items, empty labels, nothing read.
    reply(*page, "{Profiles:[]}");
    EXPECT_TRUE(page->root().find<SegmentedElement>("maliu")->items.empty());
    EXPECT_EQ(labels(*page), std::vector<std::string>(8, ""));

    // A failed load: the labels keep "Loading...", the alert closes itself after 1.5 s.
    svc->fail_next("ccm_profiles_get_ack", 1, "ccm.dev.offline");
    page = open();
    ASSERT_TRUE(page->alert() && page->alert()->visible());
    EXPECT_EQ(page->alert()->title().toStdString(), text("Access server failed."));
    EXPECT_EQ(page->alert()->button_count(), 0);
    EXPECT_EQ(page->alert()->panel()->size(), QSize(296, 64));
    EXPECT_EQ(labels(*page)[0], text("Loading..."));
    advance(1490);
    EXPECT_TRUE(page->alert()->visible());
    advance(10);
    EXPECT_FALSE(page->alert()->visible());
}

}  // namespace
}  // namespace ipc::testing
