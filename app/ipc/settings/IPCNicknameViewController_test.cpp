// The nickname page, and on it the page frame every settings page shares: the load and apply
// steps, the liveness flag against late replies, the failure and permission paths, the loading
// overlay and the look of a disabled row.
#include "app/ipc/settings/IPCNicknameViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using platform::ui::ButtonElement;
using platform::ui::EntryElement;

struct IPCNicknameViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");

    std::shared_ptr<IPCNicknameViewController> open() {
        MDevicePtr dev = app->agent()->devList().getDevice(front);
        EXPECT_NE(dev, nullptr);
        return dev ? openPage<IPCNicknameViewController>(TAVU_BuildNicknameRoot(*ui, *dev), front) : nullptr;
    }
    EntryElement *nick(IPCNicknameViewController &p) { return p.root().find<EntryElement>("nick"); }
    ButtonElement *btn(IPCNicknameViewController &p) { return p.root().find<ButtonElement>("btn"); }
    // Waits until the page's overlay is gone (a reply was handled).
    bool loaded(IPCNicknameViewController &p) {
        return pumpUntil([&] { return !p.loading(); });
    }
};

TEST_F(IPCNicknameViewControllerTest, NicksReachTheCameraByteForByteAndShowOnReopening) {
    signIn();
    for (const std::string name : {"Back\"door\\", "Garten-Süd"}) {
        auto page = open();
        ASSERT_TRUE(page);
        ASSERT_TRUE(loaded(*page));
        EXPECT_TRUE(toasts().empty());
        nick(*page)->text = QString::fromStdString(name);
        page->tap(*btn(*page));
        EXPECT_TRUE(page->loading());
        ASSERT_TRUE(loaded(*page));
        EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
        EXPECT_EQ(svc->camera(front)->nick, name);
        ASSERT_FALSE(sent("ccm_nick_set").empty());
        EXPECT_EQ(sent("ccm_nick_set").back().get("nick"), name);
        // The device list keeps its own nickname until it fetches the list again.
        EXPECT_EQ(app->agent()->devList().getDevice(front)->nick, Text("Front door"));
        page = open();
        ASSERT_TRUE(loaded(*page));
        EXPECT_EQ(nick(*page)->text.toStdString(), name);
    }
}

TEST_F(IPCNicknameViewControllerTest, LeavingBeforeADelayedReplyChangesNothing) {
    signIn();
    auto info = std::make_unique<cloud_stub::HeldRequests>(*stub, "ccm_dev_info_get");
    const uint64_t threads = p->system_threads().detached_started();
    auto page = open();
    ASSERT_TRUE(page);
    ASSERT_TRUE(info->wait_held(1, 10000));
    const size_t asked = sent("ccm_dev_info_get").size();
    leavePage();
    EXPECT_EQ(page->active(), 0);
    // The reply comes and finds the flag at 0: the form stays the builder's.
    EXPECT_EQ(info->release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_EQ(sent("ccm_dev_info_get").size(), asked);
    EXPECT_TRUE(page->loading());
    EXPECT_FALSE(btn(*page)->on_selected) << "no apply armed";
    EXPECT_TRUE(toasts().empty());

    // The same for the apply.
    info.reset();
    page = open();
    ASSERT_TRUE(loaded(*page));
    cloud_stub::HeldRequests apply(*stub, "ccm_nick_set");
    nick(*page)->text = "Later";
    page->tap(*btn(*page));
    ASSERT_TRUE(apply.wait_held(1, 10000));
    leavePage();
    EXPECT_EQ(apply.release(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return p->system_threads().live_detached_since(threads) == 0; }));
    EXPECT_EQ(svc->camera(front)->nick, "Later") << "the camera took it";
    EXPECT_TRUE(toasts().empty()) << "but the page that was left shows nothing";
}

TEST_F(IPCNicknameViewControllerTest, AFailedLoadDisablesApplyAndADenialShowsNoToast) {
    signIn();
    svc->fail_next("ccm_dev_info_get", 1, "ccm.dev.offline");
    auto page = open();
    ASSERT_TRUE(loaded(*page));
    EXPECT_FALSE(btn(*page)->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    EXPECT_EQ(nick(*page)->text, "Front door") << "the builder's value stays";
    // A disabled row's title is light grey, an enabled button's blue.
    page->view()->repaint();
    platform::ui::TableCell *cell = page->cell_for(*btn(*page));
    const QImage img = cell->grab().toImage();
    const QRect title(cell->text_label()->mapTo(cell, QPoint(0, 0)), cell->text_label()->size());
    int darkest = 255, blueish = 0;
    for (int y = title.top(); y <= title.bottom(); ++y)
        for (int x = title.left(); x <= title.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            darkest = std::min(darkest, c.red());
            blueish += c.blue() - c.red() > 60;
        }
    EXPECT_GE(darkest, 150);
    EXPECT_LE(darkest, 200) << "the title is drawn";
    EXPECT_EQ(blueish, 0);
    // A tap on the disabled button sends nothing.
    page->tap(*btn(*page));
    EXPECT_TRUE(sent("ccm_nick_set").empty());
    advance(2000);

    page = open();
    ASSERT_TRUE(loaded(*page));
    ASSERT_TRUE(btn(*page)->enabled);
    svc->deny("ccm_nick_set");
    page->tap(*btn(*page));
    ASSERT_TRUE(loaded(*page));
    EXPECT_TRUE(toasts().empty());
    EXPECT_FALSE(sent("ccm_nick_set").empty());
    svc->deny("ccm_nick_set", false);
    svc->fail_next("ccm_nick_set", 1, "ccm.nick.invalid");
    page->tap(*btn(*page));
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
}

// The overlay: black at 40 % over the table, so a white pixel reads 153.
TEST_F(IPCNicknameViewControllerTest, TheLoadingOverlayDimsWhiteTo153) {
    signIn();
    stub->set_hold("ccm_dev_info_get");
    auto page = open();
    ASSERT_TRUE(page && page->loading());
    auto *cell = page->cell_for(*btn(*page));
    ASSERT_NE(cell, nullptr);
    const QPoint at = cell->mapTo(pageWindow.get(), QPoint(6, cell->height() / 2));
    const QColor c = pixelAt(pageWindow.get(), at);
    for (int v : {c.red(), c.green(), c.blue()}) EXPECT_NEAR(v, 153, 3) << at.x() << "," << at.y();
    EXPECT_FALSE(
        platform::ui::testing::save_screenshot(pageWindow.get(), "settings_nickname_loading").empty());
    page->hide_loading();
    const QColor bare = pixelAt(pageWindow.get(), at);
    EXPECT_EQ(bare, QColor(Qt::white));
    stub->stop();  // lets the held request go
}

}  // namespace
}  // namespace ipc::testing
