/*
 * Checks the toast's text, size, place, fade and lifetime by moving time on with advance() and
 * reading the widgets. Fixture tests use a fresh 320 x 480 screen as the container; the tablet
 * test makes its own. Toasts start without a parent and are handed over with showIn(), after which
 * a dismissal, their own timer or the end of the screen frees them.
 */
#include "app/ipc/widgets/xToastView.h"

#include <gtest/gtest.h>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using ipc::xToastView;
using platform::ui::testing::BedOptions;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

BedOptions texts(bool tablet = false) {
    BedOptions o;
    o.tablet = tablet;
    o.strings = {{"mcs_set_successfully", "Set successfully"}, {"mcs_failed_to_set_the", "Failed to set"}};
    return o;
}

// The screen is declared after the bed and so destroyed before it, along with toasts still inside,
// while the Ui and the loop they use still exist.
struct Toasts : ::testing::Test {
    UiTestBed bed{texts()};
    View screen{QRect(0, 0, 320, 480), nullptr};
    Toasts() {
        screen.set_background(QColor(40, 60, 90));
        screen.show();
    }
    // Toasts alive in the screen now.
    int shown() {
        // Also carries out deferred deletes, so a test may check its QPointers right after calling
        // shown().
        bed.flush();
        int n = 0;
        for (QWidget *w : screen.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (dynamic_cast<xToastView *>(w)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(Toasts, DefaultTextsAndPicturesByKind) {
    auto *ok = xToastView::successToast(bed.ui());
    auto *fail = xToastView::failToast(bed.ui());
    auto *alert = xToastView::alertToast(bed.ui());
    auto *own = xToastView::successToast(bed.ui(), QStringLiteral("Saved"));
    EXPECT_EQ(ok->label()->text(), "Set successfully");
    EXPECT_EQ(fail->label()->text(), "Failed to set");
    EXPECT_EQ(alert->label()->text(), "");
    EXPECT_EQ(own->label()->text(), "Saved");
    EXPECT_FALSE(alert->imageView()->image().isNull());
    EXPECT_EQ(alert->imageView()->image(), bed.ui().image_named("no.png"));
    for (auto *t : {ok, fail, alert, own}) t->showIn(&screen);
    // Past the longest lifetime, 1.5 s, so all four toasts have dismissed themselves.
    bed.advance(2000);
}

TEST_F(Toasts, BoxGeometryOnAPhone) {
    struct Case {
        QString text;
        int min_w, max_w;
        bool taller;  // more than two lines: the box grows to hold them
    };
    const Case cases[] = {
        {"Hi", 100, 100, false},
        {"A somewhat longer result text", 101, 220, false},
        // wrapped: as wide as its widest line, never wider than 220
        {"A text so long that it cannot fit on one line of the box and wraps inside the label", 180, 220,
         true},
    };
    // The expected 120 is 75 for the picture part plus 45 for the text, and 192 is 0.4 x 480.
    for (const Case &c : cases) {
        auto *t = xToastView::alertToast(bed.ui(), c.text);
        t->showIn(&screen);
        QRect f = t->geometry();
        EXPECT_GE(f.width(), c.min_w) << c.text.toStdString();
        EXPECT_LE(f.width(), c.max_w) << c.text.toStdString();
        if (c.taller)
            EXPECT_GT(f.height(), 120) << c.text.toStdString();
        else
            EXPECT_EQ(f.height(), 120) << c.text.toStdString();
        // QRect::center() falls half a pixel short for even widths: x 110 and width 100 give (110
        // + 209) / 2 = 159, so 1 is added to reach 160.
        EXPECT_EQ(f.center().x() + (f.width() % 2 ? 0 : 1), 160) << "centre x";
        EXPECT_NEAR(f.y() + f.height() / 2.0, 192, 0.5) << "centre y";
        EXPECT_EQ(t->imageView()->geometry(), QRect((f.width() - 60) / 2, 15, 60, 60));
        // Under the picture down to the box's bottom, high enough for all of its lines.
        EXPECT_EQ(t->label()->geometry(), QRect(0, 75, f.width(), f.height() - 75));
        EXPECT_GE(t->label()->height(), t->label()->heightForWidth(f.width())) << c.text.toStdString();
        EXPECT_EQ(t->label()->wordWrap(), true);
        // The last toast is left in place for the screenshot.
        if (&c != &cases[std::size(cases) - 1]) t->dismissToast();
    }
    bed.advance(300);  // past the fade-in
    save_screenshot(&screen, "toast_phone_alerts");
}

TEST_F(Toasts, FadesInAndGoesAfterItsLifetime) {
    auto *ok = xToastView::successToast(bed.ui(), QStringLiteral("Done"));
    auto *fail = xToastView::failToast(bed.ui());
    ok->showIn(&screen);
    fail->showIn(&screen);
    EXPECT_DOUBLE_EQ(alpha(ok), 0.0);
    bed.advance(300);
    EXPECT_NEAR(alpha(ok), 0.9, 0.01);
    save_screenshot(&screen, "toast_success_and_fail");
    // 300 + 690 = 990 ms, just short of the success toast's 1000. The next steps reach 1010, 1490
    // and 1510 ms, on either side of both lifetimes.
    bed.advance(690);
    EXPECT_EQ(shown(), 2);
    bed.advance(20);  // 1.0 s after creation
    EXPECT_EQ(shown(), 1);
    bed.advance(480);
    EXPECT_EQ(shown(), 1);
    bed.advance(20);  // 1.5 s
    EXPECT_EQ(shown(), 0);
}

TEST_F(Toasts, ProgressStaysUntilDismissedAndItsTimerStops) {
    auto *p = xToastView::progressToast(bed.ui(), QStringLiteral("Upgrading"));
    p->showIn(&screen);
    QPointer<ipc::xProgressView> ring = p->progressView();
    bed.advance(100);
    // 100 ms hold 10 steps of the 10 ms timer.
    EXPECT_NEAR(ring->increase(), 10 * 0.07f, 0.001);
    int w = p->width();
    EXPECT_GE(w, 100);
    EXPECT_EQ(ring->geometry(), QRect((w - 60) / 2, 15, 60, 60));
    bed.advance(10000);
    save_screenshot(&screen, "toast_progress");
    EXPECT_EQ(shown(), 1);
    size_t timers_before = bed.loop().timer_count();
    p->dismissToast();
    // The toast is deleted later, so the ring may still exist here, but its timer must already
    // have stopped. The timer count therefore has to fall before shown() flushes.
    EXPECT_FALSE(ring && ring->timerRunning());
    EXPECT_LT(bed.loop().timer_count(), timers_before);
    EXPECT_EQ(shown(), 0);
    EXPECT_TRUE(ring.isNull());
    p = nullptr;
    bed.advance(1000);  // nothing fires into the freed toast
}

TEST_F(Toasts, DownloadArrowRunsThroughTheCloudAndStartsAgain) {
    auto *d = xToastView::downloadToast(bed.ui(), QStringLiteral("Loading"));
    d->showIn(&screen);
    ipc::xDownloadView *v = d->downloadView();
    EXPECT_EQ(v->timerIntervalMs(), 20);
    // The title is narrow enough for the minimum width of 100, so x is (100 - 80) / 2 = 10.
    EXPECT_EQ(v->geometry(), QRect(10, 15, 80, 70));
    EXPECT_EQ(v->arrowView()->geometry(), QRect(30, 10, 20, 60));
    EXPECT_EQ(v->cloudView()->geometry(), QRect(0, 5, 80, 55));
    bed.advance(20 * 50);
    EXPECT_DOUBLE_EQ(v->arrowMove(), 50);
    save_screenshot(&screen, "toast_download");
    bed.advance(20 * 40);  // 90 = 1.5 x 60: back to the top
    EXPECT_DOUBLE_EQ(v->arrowMove(), 0);
    // The reset to 0 happens inside the 90th step, after its drawing, so the next step gives 1.
    bed.advance(20);
    EXPECT_DOUBLE_EQ(v->arrowMove(), 1);
    d->dismissToast();
    EXPECT_EQ(shown(), 0);
}

TEST_F(Toasts, AToastWhoseScreenWentIsFreedNotShown) {
    auto *t = xToastView::progressToast(bed.ui(), QStringLiteral("x"));
    QPointer<xToastView> p(t);
    t->showIn(nullptr);
    // showIn() has dismissed the toast by now; the flush carries out its deleteLater().
    bed.flush();
    EXPECT_TRUE(p.isNull());
    // A timed toast inside a screen that closes goes with it, and its dismissal never runs.
    auto *screen2 = new View(QRect(0, 0, 320, 480), nullptr);
    QPointer<xToastView> q(xToastView::failToast(bed.ui()));
    q->showIn(screen2);
    delete screen2;
    EXPECT_TRUE(q.isNull());
    // Runs past the 1.5 s lifetime: a timer that outlived the toast would fire into freed memory
    // here.
    bed.advance(2000);
}

TEST(ToastsTablet, EverySizeDoublesButTheCornerRadius) {
    UiTestBed bed{texts(true)};
    View screen(QRect(0, 0, 768, 1024), nullptr);
    screen.set_background(QColor(40, 60, 90));
    screen.show();
    auto *t = xToastView::successToast(bed.ui(), QStringLiteral("OK"));
    t->showIn(&screen);
    EXPECT_DOUBLE_EQ(t->ipad(), 2.0);
    // The minimum width 100 x 2, and (75 + 45) x 2 for the height.
    EXPECT_EQ(t->geometry().size(), QSize(200, 240));
    EXPECT_NEAR(t->geometry().y() + t->geometry().height() / 2.0, 1024 * 0.4, 0.5);
    EXPECT_EQ(t->imageView()->geometry(), QRect(40, 30, 120, 120));
    EXPECT_EQ(t->label()->font().pixelSize(), 36);
    EXPECT_DOUBLE_EQ(t->corner_radius(), 10);
    auto *d = xToastView::downloadToast(bed.ui(), QStringLiteral("Loading"));
    d->showIn(&screen);
    EXPECT_EQ(d->downloadView()->timerIntervalMs(), 10);
    // The cloud's top margin is a fixed 5 and is not doubled either.
    EXPECT_EQ(d->downloadView()->cloudView()->geometry().y(), 5);
    EXPECT_EQ(d->downloadView()->arrowView()->geometry(), QRect(60, 20, 40, 120));
    // Sixty letters without a break cannot wrap and measure wider than the box, so the width stops
    // at 220 x 2 = 440.
    auto *wide = xToastView::failToast(bed.ui(), QString(60, QChar('W')));
    wide->showIn(&screen);
    EXPECT_EQ(wide->geometry().width(), 440);
    bed.advance(400);
    save_screenshot(&screen, "toast_tablet");
    // A download toast has no lifetime and is dismissed by hand; the image toasts go by their
    // timers within the 2000 ms.
    d->dismissToast();
    bed.advance(2000);
}
