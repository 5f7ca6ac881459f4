#include "platform/ui/view.h"

#include <gtest/gtest.h>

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
