#include "platform/ui/view.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWindow>

#include "platform/ui/animation.h"
#include "platform/ui/testing_ui.h"

using namespace platform;
using namespace platform::ui;
using platform::ui::testing::UiTestBed;

namespace {

struct Views : ::testing::Test {
    UiTestBed bed;
};

// A view that records its touches.
class Pad final : public View {
  public:
    using View::View;
    std::vector<std::string> seen;

  protected:
    void touches_began(const Touch &t) override { seen.push_back("began" + std::to_string(t.tap_count)); }
    void touches_ended(const Touch &t) override { seen.push_back("ended" + std::to_string(t.tap_count)); }
};

}  // namespace

TEST_F(Views, AutoresizingSharesTheChangeAmongFlexibleParts) {
    struct Case {
        unsigned mask;
        QRect before;
        QRect after;  // parent 100x100 -> 200x150
    };
    const Case cases[] = {
        {autoresize_none, {10, 10, 20, 20}, {10, 10, 20, 20}},
        {flexible_width | flexible_height, {10, 10, 80, 80}, {10, 10, 180, 130}},
        {flexible_left_margin, {10, 10, 20, 20}, {110, 10, 20, 20}},
        {flexible_top_margin | flexible_bottom_margin, {0, 40, 20, 20}, {0, 65, 20, 20}},
        // margins 10 and 70 of a 20-wide child share 100 points as 10:70
        {flexible_left_margin | flexible_right_margin, {10, 0, 20, 20}, {23, 0, 20, 20}},
        // all three parts flexible and all proportional
        {flexible_left_margin | flexible_width | flexible_right_margin, {25, 0, 50, 10}, {50, 0, 100, 10}},
    };
    for (const Case &c : cases) {
        View parent(QRect(0, 0, 100, 100), nullptr);
        auto *child = new View(c.before, &parent);
        set_autoresizing(child, c.mask);
        set_frame(&parent, QRect(0, 0, 200, 150));
        EXPECT_EQ(child->geometry(), c.after) << "mask " << c.mask;
    }
}

TEST_F(Views, TagsAlphaAndTransformAreKept) {
    View root(QRect(0, 0, 50, 50), nullptr);
    auto *a = new View(QRect(0, 0, 10, 10), &root);
    auto *b = new QLabel(a);
    set_tag(b, 4321);
    EXPECT_EQ(view_with_tag(&root, 4321), b);
    EXPECT_EQ(view_with_tag(&root, 7), nullptr);
    EXPECT_DOUBLE_EQ(alpha(a), 1.0);
    set_alpha(a, 0.25);
    EXPECT_DOUBLE_EQ(alpha(a), 0.25);
    set_alpha(a, 1.0);
    EXPECT_EQ(a->graphicsEffect(), nullptr);
}

TEST_F(Views, TapCountsFollowTheDoubleClick) {
    Pad pad(QRect(0, 0, 100, 100), nullptr);
    pad.show();
    bed.tap(&pad);
    bed.double_tap(&pad);
    EXPECT_EQ(pad.seen,
              (std::vector<std::string>{"began1", "ended1", "began1", "ended1", "began2", "ended2"}));
}

// A click on a view with no handler of its own reaches the nearest view up the chain that has
// one, at the point mapped into it, with every phase of the touch; a view with a gesture or its
// own touch handling keeps what lands on it; a view that takes no touches lets them through.
TEST_F(Views, TouchesGoUpToTheViewThatHandlesThem) {
    struct Case {
        const char *what;
        bool inner_gesture;  // the plain inner view has an enabled tap gesture
        bool gesture_off;    // ... which is disabled
        bool inner_off;      // the inner view takes no touches at all
        bool pad_gets;       // the pad (its grandparent) hears the touch
        int inner_taps;      // taps the inner view's gesture recognised
    };
    const Case cases[] = {
        {"plain views between", false, false, false, true, 0},
        {"a tap gesture on the inner view", true, false, false, false, 1},
        {"a disabled tap gesture", true, true, false, true, 0},
        {"an inner view that takes no touches", false, false, true, true, 0},
    };
    for (const Case &c : cases) {
        Pad pad(QRect(0, 0, 200, 200), nullptr);
        auto *middle = new View(QRect(20, 20, 150, 150), &pad);
        auto *inner = new View(QRect(10, 10, 100, 100), middle);
        auto *text = make_label(inner, QRect(0, 0, 100, 30), "label", 14);
        int taps = 0;
        if (c.inner_gesture) {
            Gesture *g = inner->add_gesture(std::make_unique<TapGesture>(1, [&](TapGesture &) { ++taps; }));
            g->set_enabled(!c.gesture_off);
        }
        if (c.inner_off) inner->set_user_interaction_enabled(false);
        pad.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad));
        // Through the window's hit-testing: on the label (which takes no mouse) and on the inner
        // view beside it.
        for (QPoint at : {QPoint(50, 15), QPoint(50, 70)}) {
            QTest::mouseClick(pad.windowHandle(), Qt::LeftButton, {}, inner->mapTo(&pad, at));
            bed.flush();
            bed.advance(1000);  // no double tap
        }
        const std::vector<std::string> both = {"began1", "ended1", "began1", "ended1"};
        EXPECT_EQ(pad.seen, c.pad_gets ? both : std::vector<std::string>{}) << c.what;
        EXPECT_EQ(taps, c.inner_taps * 2) << c.what;
        EXPECT_TRUE(text->isVisible()) << c.what;
    }
}

// Hit-testing skips what cannot be seen or takes no touches: a view of alpha below 0.01 with all
// it holds, a view whose interaction is off, a hidden one; a click there reaches what lies below.
TEST_F(Views, TouchesFindOnlyViewsThatCanBeSeenAndTakeThem) {
    struct Case {
        const char *what;
        double alpha;
        bool interaction, hidden;
        bool cover_gets;
    };
    const Case cases[] = {
        {"shown", 1.0, true, false, true},
        {"faint but seen", 0.05, true, false, true},
        {"alpha 0", 0.0, true, false, false},
        {"alpha just under 0.01", 0.009, true, false, false},
        {"interaction off", 1.0, false, false, false},
        {"hidden", 1.0, true, true, false},
    };
    for (const Case &c : cases) {
        Pad below(QRect(0, 0, 100, 100), nullptr);
        auto *cover = new View(QRect(0, 0, 100, 100), &below);
        auto *inside = new Pad(QRect(20, 20, 60, 60), cover);
        cover->set_user_interaction_enabled(c.interaction);
        cover->setHidden(c.hidden);
        set_alpha(cover, c.alpha);
        below.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
        QTest::mouseClick(below.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
        bed.flush();
        EXPECT_EQ(inside->seen.size(), c.cover_gets ? 2u : 0u) << c.what;
        EXPECT_EQ(below.seen.size(), c.cover_gets ? 0u : 2u) << c.what;
        // Back to opaque: the cover takes touches again unless its interaction is off.
        set_alpha(cover, 1.0);
        if (c.alpha < 0.01 && c.interaction && !c.hidden) {
            QTest::mouseClick(below.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
            bed.flush();
            EXPECT_EQ(inside->seen.size(), 2u) << c.what << ", opaque again";
        }
    }
    // A widget that takes no mouse of its own keeps that through a fade.
    QWidget plain;
    plain.setAttribute(Qt::WA_TransparentForMouseEvents);
    set_alpha(&plain, 0);
    set_alpha(&plain, 1);
    EXPECT_TRUE(plain.testAttribute(Qt::WA_TransparentForMouseEvents));
}

// A press on a child passes on, and the move and the release (which the window sends to the child
// under the press) reach the same handler.
TEST_F(Views, ReleaseFollowsThePressUpTheChain) {
    Pad pad(QRect(0, 0, 120, 120), nullptr);
    auto *content = new View(QRect(0, 0, 120, 120), &pad);
    auto *deeper = new View(QRect(10, 10, 50, 50), content);
    pad.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad));
    QWindow *w = pad.windowHandle();
    ASSERT_NE(w, nullptr);
    const QPoint at = deeper->mapTo(&pad, QPoint(25, 25));
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    QTest::mouseMove(w, at + QPoint(2, 1));
    QTest::mouseRelease(w, Qt::LeftButton, {}, at + QPoint(2, 1));
    bed.flush();
    EXPECT_EQ(pad.seen, (std::vector<std::string>{"began1", "ended1"}));
}

// Views added to a view that is shown are shown (as views added to a shown view are on the
// phone), unless their owner hid them; those added to a hidden view show with it.
TEST_F(Views, ViewsAddedToAShownViewAreShown) {
    View root(QRect(0, 0, 100, 100), nullptr);
    root.show();
    bed.flush();
    auto *added = new View(QRect(0, 0, 10, 10), &root);
    auto *label = make_label(&root, QRect(0, 20, 50, 20), "text", 12);
    auto *hidden = new View(QRect(0, 50, 10, 10), &root);
    hidden->hide();
    auto *board = new View(QRect(0, 0, 100, 100), &root);
    board->hide();
    auto *onBoard = new View(QRect(0, 0, 10, 10), board);
    auto *moved = new QLabel("moved");
    moved->setParent(&root);
    bed.flush();
    EXPECT_TRUE(added->isVisible());
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(moved->isVisible());
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_FALSE(onBoard->isVisible());
    board->show();
    bed.flush();
    EXPECT_TRUE(onBoard->isVisible());
    // One added and hidden before the next turn of the loop stays hidden.
    auto *late = new View(QRect(0, 0, 10, 10), &root);
    late->hide();
    bed.flush();
    EXPECT_FALSE(late->isVisible());
}

TEST_F(Views, LongPressBeginsAfterHalfASecondOnTheManualClock) {
    View v(QRect(0, 0, 100, 100), nullptr);
    v.show();
    std::vector<Gesture::State> states;
    v.add_gesture(std::make_unique<LongPressGesture>(
        bed.loop(), [&](LongPressGesture &g) { states.push_back(g.state()); }));
    bed.press(&v, QPoint(50, 50));
    bed.advance(499);
    EXPECT_TRUE(states.empty());
    bed.advance(1);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], Gesture::began);
    bed.release(&v, QPoint(50, 50));
    EXPECT_EQ(states.back(), Gesture::ended);

    // A touch that lifts early never begins.
    states.clear();
    bed.press(&v, QPoint(50, 50));
    bed.advance(300);
    bed.release(&v, QPoint(50, 50));
    bed.advance(1000);
    EXPECT_TRUE(states.empty());
}

TEST_F(Views, AnimationsRunOnTheManualClock) {
    View v(QRect(0, 0, 10, 10), nullptr);
    bool done = false;
    animate_alpha(&v, 0.0, 300, [&] { done = true; });
    bed.advance(150);
    EXPECT_NEAR(alpha(&v), 0.5, 0.05);
    EXPECT_FALSE(done);
    bed.advance(160);
    EXPECT_TRUE(done);
    EXPECT_DOUBLE_EQ(alpha(&v), 0.0);
}

TEST_F(Views, PicturesConvertBothWaysAndBadBuffersShowNothing) {
    QImage q(3, 2, QImage::Format_RGBA8888);
    q.fill(QColor(10, 20, 30, 255));
    q.setPixelColor(2, 1, QColor(200, 100, 50, 128));
    platform::ImagePtr p = from_qimage(q);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 3);
    EXPECT_EQ(p->rgba.size(), 24u);
    EXPECT_EQ(to_qimage(*p), q);
    platform::Image bad = *p;
    bad.rgba.pop_back();
    EXPECT_TRUE(to_qimage(bad).isNull());
}
