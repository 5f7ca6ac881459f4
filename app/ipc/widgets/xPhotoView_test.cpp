/*
 * Drives the picture viewer, the thumbnail strip and the web panel on a UiTestBed. Taps and
 * advance() move gestures and animations on by exact times, so checks can sit on either side of a
 * delay. The viewer tests share one fixture, a 320 x 480 viewer whose delegate counts its calls.
 * The web panel tests wait for a page load through run_until(), with a limit of 5000 ms.
 */
#include "app/ipc/widgets/xPhotoView.h"

#include <QPainter>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <gtest/gtest.h>

#include "app/ipc/widgets/xWebAlertView.h"
#include "platform/testing_http_server.h"
#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using namespace ipc;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

QImage picture() {
    QImage img(640, 360, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(img.rect(), QColor(60, 120, 200));
    p.fillRect(QRect(200, 100, 240, 160), QColor(240, 200, 60));
    return img;
}

struct Closer : xPhotoViewDelegate {
    int closed = 0, shared = 0;
    void closePhotoView() override { ++closed; }
    void sharePhotoView() override { ++shared; }
};

// Members are destroyed in reverse order, so the viewer goes first, while the delegate it points
// to and the Ui it refers to still exist. Keep the bed at the top.
struct Photo : ::testing::Test {
    UiTestBed bed{[] {
        platform::ui::testing::BedOptions o;
        o.strings = {{"mcs_done", "Done"}};
        return o;
    }()};
    Closer closer;
    xPhotoView viewer{bed.ui(), QRect(0, 0, 320, 480)};
    Photo() {
        viewer.scrollView()->photo()->set_image(picture());
        viewer.setXdelegate(&closer);
        viewer.show();
        bed.flush();
    }
};

}  // namespace

TEST_F(Photo, FittedBoxBarAndButtons) {
    // A width of 320 gives a height of 320 x 9 / 16 = 180, and (480 - 180) / 2 = 150 leaves equal
    // space above and below.
    EXPECT_EQ(viewer.scrollView()->photo()->geometry(), QRect(0, 150, 320, 180));
    EXPECT_EQ(viewer.navigationbar()->geometry(), QRect(0, 0, 320, 44));
    EXPECT_TRUE(viewer.isNavigationBar());
    save_screenshot(&viewer, "photo_viewer");
    EXPECT_EQ(viewer.navigationbar()->left_button()->title(), "Done");
    viewer.navigationbar()->left_button()->send_action();
    viewer.navigationbar()->right_button()->send_action();
    EXPECT_EQ(closer.closed, 1);
    EXPECT_EQ(closer.shared, 1);
}

TEST_F(Photo, SingleTapTogglesTheBarWhileTouchesAreBlocked) {
    bed.tap(viewer.scrollView());
    // A single tap is held back for 300 ms in case a second one makes it a double tap; until then
    // nothing is blocked.
    bed.advance(299);
    EXPECT_FALSE(bed.ui().ignoring_interaction());
    bed.advance(1);
    EXPECT_TRUE(bed.ui().ignoring_interaction());
    bed.advance(500);
    EXPECT_FALSE(viewer.isNavigationBar());
    EXPECT_EQ(viewer.navigationbar()->y(), -64);
    EXPECT_FALSE(bed.ui().ignoring_interaction());
}

TEST_F(Photo, DoubleTapZoomsToTheTappedQuarterAndBack) {
    struct Case {
        QPoint at;
        QRectF rect;
    };
    // The rectangle is a quarter of the view each way, 320 / 4 by 480 / 4, centred on the tap and
    // then pushed back inside the view. For (315, 470) the centred corner would be (275, 410),
    // which is limited to (320 - 80, 480 - 120) = (240, 360).
    const Case cases[] = {
        {{10, 10}, {0, 0, 80, 120}}, {{315, 470}, {240, 360, 80, 120}}, {{160, 240}, {120, 180, 80, 120}}};
    for (const Case &c : cases) {
        bed.double_tap(viewer.scrollView(), c.at);
        // 400 ms also runs past the 300 ms wait of a single tap, so a tap left pending would have
        // fired before the bar is checked below.
        bed.advance(400);
        EXPECT_EQ(viewer.scrollView()->lastZoomRect(), c.rect);
        EXPECT_DOUBLE_EQ(viewer.scrollView()->zoom_scale(), 4.0);
        EXPECT_TRUE(viewer.scrollView()->isZoomed());
        EXPECT_TRUE(viewer.isNavigationBar()) << "the double tap cancelled the single tap";
        if (c.at == QPoint(160, 240)) save_screenshot(&viewer, "photo_viewer_zoomed");
        bed.double_tap(viewer.scrollView(), c.at);
        bed.advance(400);
        EXPECT_DOUBLE_EQ(viewer.scrollView()->zoom_scale(), 1.0);
        EXPECT_FALSE(viewer.scrollView()->isZoomed());
        EXPECT_EQ(viewer.scrollView()->photo()->geometry(), QRect(0, 150, 320, 180));
    }
}

TEST_F(Photo, DoubleTapWhileTheSpinnerRunsDoesNothing) {
    viewer.startIndicatorView();
    save_screenshot(&viewer, "photo_viewer_loading");
    bed.double_tap(viewer.scrollView(), QPoint(100, 100));
    bed.advance(400);
    EXPECT_DOUBLE_EQ(viewer.scrollView()->zoom_scale(), 1.0);
    EXPECT_FALSE(viewer.scrollView()->isZoomed());
    viewer.stopIndicatorView();
}

TEST_F(Photo, RotationReturnsAZoomedPictureToTheNewBox) {
    bed.double_tap(viewer.scrollView(), QPoint(100, 100));
    bed.advance(400);
    // Swaps the sides as a turn of the device does. The new box is 480 x 9 / 16 = 270 high, at y
    // (320 - 270) / 2 = 25.
    set_frame(&viewer, QRect(0, 0, 480, 320));
    viewer.reSetPhotoFrameWhenRotate();
    bed.advance(400);
    EXPECT_DOUBLE_EQ(viewer.scrollView()->zoom_scale(), 1.0);
    EXPECT_FALSE(viewer.scrollView()->isZoomed());
    EXPECT_EQ(viewer.scrollView()->photo()->geometry(), QRect(0, 25, 480, 270));
    // At scale 1 the next drawing re-fits it.
    set_frame(&viewer, QRect(0, 0, 320, 480));
    bed.flush();
    EXPECT_EQ(viewer.scrollView()->photo()->geometry(), QRect(0, 150, 320, 180));
}

TEST_F(Photo, AViewerThatGoesMidAnimationLeavesTouchesFree) {
    auto *v = new xPhotoView(bed.ui(), QRect(0, 0, 320, 480));
    // Called directly, so the block starts at once without the 300 ms wait. It is app-wide: if it
    // outlived the viewer, no other screen would take touches.
    v->singleTapView();
    EXPECT_TRUE(bed.ui().ignoring_interaction());
    delete v;
    EXPECT_FALSE(bed.ui().ignoring_interaction());
}

TEST(Gallery, StripGeometryAndFiveThumbnails) {
    UiTestBed bed;
    View area(QRect(0, 0, 350, 480), nullptr);
    area.set_background(Qt::darkGray);
    auto *g = new xGallery(bed.ui(), area.rect(), &area);
    EXPECT_EQ(g->geometry(), QRect(50, 380, 250, 50));
    std::vector<QImage> pics;
    for (int i = 0; i < 6; ++i) {
        QImage p(36, 36, QImage::Format_RGB32);
        // Six hues 60 degrees apart, so the image comparison below can tell which picture was
        // dropped.
        p.fill(QColor::fromHsv(i * 60, 200, 220));
        pics.push_back(p);
        g->addPhoto(p);
    }
    ASSERT_EQ(g->photaViewArr().size(), 5u);
    EXPECT_EQ(g->photaViewArr().front()->image(), pics[1]);  // the oldest left the list
    EXPECT_EQ(g->photaViewArr().back()->geometry(), QRect(10, 5, 36, 36));
    area.show();
    save_screenshot(&area, "gallery");
}

TEST(WebAlert, OpensToItsFrameAndShowsTheCloseButtonAfterTheLoad) {
    UiTestBed bed;
    Window window(bed.ui());
    window.make_key_and_visible();
    // The page is answered only once the test has looked at the panel before its load ended.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    platform::testing::LoopbackHttpServer server([answer](const platform::testing::SeenRequest &) {
        // Waits at most 500 x 10 ms = 5 s, so the handler also ends when a failed assertion leaves
        // the test before the flag is set.
        for (int i = 0; i < 500 && !answer->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::testing::Reply r;
        r.body = "<html><body><h1>Camera help</h1></body></html>";
        return r;
    });
    ASSERT_TRUE(server.listening());
    auto *panel = xWebAlertView::create(bed.ui(), QRect(0, 0, 320, 480), server.url("/help"));
    panel->setParent(&window);
    panel->show();
    EXPECT_FALSE(panel->built());
    bed.advance(400);
    ASSERT_TRUE(panel->built());
    // Four fifths of 320 x 480 is 256 x 384, centred at (32, 48). The button's right edge is 211 +
    // 50 = 261, so it juts out 5 past the panel's right edge and 5 above its top.
    EXPECT_EQ(panel->geometry(), QRect(32, 48, 256, 384));
    EXPECT_EQ(panel->btnFrame(), QRect(211, -5, 50, 50));
    EXPECT_FALSE(panel->btn()->isVisible());
    answer->store(true);
    ASSERT_TRUE(bed.loop().run_until([&] { return panel->btn()->isVisible(); }, 5000));
    EXPECT_TRUE(panel->webView()->text().contains("Camera help"));
    // The button over the corner is whole: nothing of it is cut away, and it lies on top.
    EXPECT_EQ(panel->btn()->visibleRegion(), QRegion(panel->btn()->rect()));
    EXPECT_EQ(platform::ui::testing::layout_faults(&window), std::vector<std::string>{});
    save_screenshot(&window, "web_alert");
    // Upside down changes nothing; landscape turns it.
    bed.ui().set_orientation(Orientation::portrait_upside_down);
    bed.advance(300);
    EXPECT_EQ(panel->geometry(), QRect(32, 48, 256, 384));
    EXPECT_EQ(panel->btnFrame(), QRect(211, -5, 50, 50));
    // The QPointer turns null once the panel is deleted, which shows that the close button frees
    // it.
    QPointer<xWebAlertView> p(panel);
    panel->btn()->send_action();
    bed.flush();
    EXPECT_TRUE(p.isNull());
}

TEST(WebAlert, AFailedLoadShowsTheErrorPageAndTheCloseButton) {
    UiTestBed bed;
    Window window(bed.ui());
    window.make_key_and_visible();
    auto *panel = xWebAlertView::create(bed.ui(), QRect(0, 0, 320, 480), "http://127.0.0.1:1/none");
    panel->setParent(&window);
    panel->show();
    bed.advance(400);
    // The button has to appear after a failed load too, or the user could not close the panel with
    // it.
    ASSERT_TRUE(bed.loop().run_until([&] { return panel->btn()->isVisible(); }, 5000));
    EXPECT_TRUE(panel->webView()->text().startsWith("An error occurred:"));
    save_screenshot(&window, "web_alert_failed");
}
