/*
 * Drives the boards and a lone slider with simulated taps and drags, and moves time on by set
 * steps to check the delayed reports. The fixture's callbacks store each settings report in one
 * list and count slider movements, and the tests compare senders, values and timing with these
 * records. Both records run on through a whole test, over every board it makes.
 */
#include "app/ipc/widgets/xControlBoard.h"

#include <gtest/gtest.h>

#include <QImage>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using ipc::xControlBoard;
using ipc::xSlider;
using ipc::xWifiBoard;
using platform::ui::testing::UiTestBed;

namespace {

struct Boards : ::testing::Test {
    UiTestBed bed;
    // Declared after bed, so it is built after it and destroyed before it. The boards made on the
    // heap are its children and go with it.
    View screen{QRect(0, 0, 320, 480), nullptr};
    Boards() { screen.show(); }

    struct Sent {
        QWidget *sender;
        double values[4];
        int mode;
    };
    std::vector<Sent> sent;
    int moves = 0;
    // The callbacks are attached after construction, so only what happens from then on is
    // recorded. The default width of 300 is the base of the sizes expected below.
    xControlBoard *board(std::optional<uint32_t> profile = std::nullopt, bool hide = false, int w = 300) {
        auto *b = new xControlBoard(bed.ui(), QRect(10, 30, w, 280), &screen, profile, hide);
        b->valueChangeDone = [this](QWidget *s, double a, double c, double d, double e, int m) {
            sent.push_back({s, {a, c, d, e}, m});
        };
        b->valueChangeing = [this](QWidget *) { ++moves; };
        b->show();
        bed.flush();
        return b;
    }
    // A finger on the slider's thumb, dragged to x, lifted there.
    void slide(xSlider *s, int to_x) {
        // The drag takes an offset, hence the target less the start. Rounding the centre to whole
        // points keeps the touch well within the 24 points that start a drag.
        const QPoint from = s->thumbCenter().toPoint();
        bed.drag(s, from, QPoint(to_x - from.x(), 0));
    }
};

TEST_F(Boards, ImageBoardContentAndPlaces) {
    xControlBoard *b = board(2u);
    const int64_t tags[4] = {1, 2, 4, 8};
    const double starts[4] = {50, 65, 75, 20};
    for (int i = 0; i < 4; ++i) {
        xSlider *s = b->slider(tags[i]);
        ASSERT_NE(s, nullptr) << tags[i];
        // Checks that the tag on the widget itself and the board's own lookup lead to the same
        // slider. The labels carry no tag and are found through the slider of the same index.
        EXPECT_EQ(view_with_tag(b, tags[i]), s);
        EXPECT_EQ(s->geometry(), QRect(91, 6 + 40 * i, 300 - 99, 28)) << i;
        EXPECT_EQ(b->label(tags[i])->geometry(), QRect(8, 40 * i, 75, 40)) << i;
        EXPECT_EQ(s->value(), starts[i]);
        EXPECT_EQ(s->minimumValue(), 0);
        EXPECT_EQ(s->maximumValue(), 100);
    }
    EXPECT_EQ(view_with_tag(b, 888), b->modeControl());
    EXPECT_EQ(b->modeControl()->selected_index(), 0);
    EXPECT_EQ(b->modeControl()->geometry().y(), 166);
    EXPECT_EQ(b->modeLabel()->geometry().y(), 160);
    EXPECT_EQ(b->sizeLabel()->geometry().y(), 205);
    EXPECT_EQ(b->sizeControl()->geometry(), QRect(91, 210, 300 - 100, 30));
    EXPECT_EQ(b->sizeControl()->title_points(), 10) << "phone titles";
    EXPECT_EQ(view_with_tag(b, 999), b->resetButton());
    EXPECT_EQ(b->resetButton()->geometry(), QRect((300 - 75) / 2, 240, 75, 30));
    EXPECT_EQ(b->panel()->geometry(), QRect(0, 10, 300, 280));
    // A wider board moves its content along.
    b->resize(470, 280);
    // The resize reaches layout() through resizeEvent. The slider becomes 371 wide, and the button
    // moves to 395 / 2 = 197 in whole numbers.
    EXPECT_EQ(b->slider(1)->width(), 470 - 99);
    EXPECT_EQ(b->resetButton()->x(), (470 - 75) / 2);
    platform::ui::testing::save_screenshot(&screen, "image_board");
}

// The size control shows the stored profile minus 1, nothing for none, 0 or above 4.
TEST_F(Boards, StreamSizeFromTheStoredProfile) {
    const struct {
        std::optional<uint32_t> stored;
        int want;
    } rows[] = {{std::nullopt, -1}, {0u, -1}, {1u, 0}, {2u, 1}, {4u, 3}, {5u, -1}, {7u, -1}};
    for (const auto &r : rows) {
        // Each row needs a new board, since only the constructor reads the stored profile. For the
        // rows that want -1 it leaves both the control and definitionValue untouched.
        xControlBoard *b = board(r.stored);
        EXPECT_EQ(b->sizeControl()->selected_index(), r.want);
        EXPECT_EQ(b->definitionValue(), r.want);
        delete b;
    }
    // A choice sets definitionValue, which tells its observer; nothing is sent.
    xControlBoard *b = board(0u);
    std::vector<int32_t> seen;
    b->definitionValueChanged = [&](int32_t v) { seen.push_back(v); };
    SegmentedControl *size = b->sizeControl();
    bed.tap(size, size->segment_rect(1).center());
    EXPECT_EQ(b->definitionValue(), 1);
    EXPECT_EQ(seen, std::vector<int32_t>{1});
    EXPECT_TRUE(sent.empty());
}

// Three movements within 0.5 s send once, 0.5 s after the last; every movement is told at once.
TEST_F(Boards, SliderSendsHalfASecondAfterItsLastMovement) {
    xControlBoard *b = board();
    xSlider *s = b->slider(4);
    const int w = s->width();
    // The pauses of 200 ms are shorter than the delay of 500, so each slide cancels the report
    // that the one before had waiting.
    slide(s, w / 4);
    bed.advance(200);
    slide(s, w / 2);
    bed.advance(200);
    slide(s, w * 3 / 4);
    const int after_moves = moves;
    // A lower bound, because one slide may report several movements: those of the drag and the one
    // on lifting.
    EXPECT_GE(after_moves, 3);
    // 490 ms is just short of the delay, and the 20 that follow take it just past.
    bed.advance(490);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(b->sliderPending(4));
    bed.advance(20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, s);
    EXPECT_EQ(sent[0].values[0], 50);
    EXPECT_EQ(sent[0].values[1], 65);
    // The slider is 201 wide, so the finger lifts at 150 and the value is about 74.6. The slider
    // divides before it multiplies, unlike this line, so the last digits may differ.
    EXPECT_NEAR(sent[0].values[2], 100.0 * (w * 3 / 4) / w, 1e-9) << "where the finger lifted";
    EXPECT_EQ(sent[0].values[3], 20);
    EXPECT_EQ(sent[0].mode, 0);
    bed.advance(1000);
    EXPECT_EQ(sent.size(), 1u);
    // Two sliders keep their own delays.
    slide(b->slider(1), 10);
    bed.advance(300);
    slide(b->slider(2), 10);
    bed.advance(250);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().sender, b->slider(1));
    bed.advance(300);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().sender, b->slider(2));
}

// The mode and the reset button send at once with the mode's index.
TEST_F(Boards, ModeAndResetSendAtOnce) {
    xControlBoard *b = board();
    SegmentedControl *mode = b->modeControl();
    bed.tap(mode, mode->segment_rect(2).center());
    // No time is advanced before this check, so a report that waited for a timer would be missing
    // here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, mode);
    EXPECT_EQ(sent[0].mode, 2);
    bed.tap(b->resetButton());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].sender, b->resetButton());
    EXPECT_EQ(ipc::xControlBoard::kResetTag, tag(sent[1].sender));
}

// A lifted touch takes the slider to its place: x / width x the maximum, animated, and tells again.
TEST_F(Boards, SliderJumpsToWhereATouchEnds) {
    // On the stack although it has a parent: it is destroyed before screen and leaves its list of
    // children, so it is not deleted twice.
    xSlider s(bed.ui(), QRect(0, 0, 200, 28), &screen);
    // The maximum comes first, as 80 would be cut to the default maximum of 1.
    s.setMaximumValue(100);
    s.setValue(80);
    s.show();
    std::vector<double> told;
    s.addValueChangedAction([&](xSlider &sl) { told.push_back(sl.value()); });
    // At 80 the thumb's centre lies at 12 + 0.8 x 176 = 152.8, so a touch at 50 is too far off to
    // start a drag. Only the lifting sets the value, 50 / 200 x 100 = 25, which explains the
    // single report.
    bed.tap(&s, QPoint(50, 14));
    EXPECT_EQ(s.value(), 25);
    EXPECT_EQ(told, std::vector<double>{25});
    EXPECT_GT(s.shownValue(), 25) << "the thumb moves over an animation";
    // Longer than the animation of 200 ms, so the thumb has arrived.
    bed.advance(300);
    EXPECT_EQ(s.shownValue(), 25);
    // Beyond the right edge: 250 / 200 x 100 = 125, which is clamped.
    bed.tap(&s, QPoint(250, 14));
    EXPECT_EQ(s.value(), 100) << "kept within the maximum";
}

TEST_F(Boards, HandingOverAppHidesThePictureControls) {
    xControlBoard *b = board(3u, true);
    for (int64_t t : {1, 2, 4, 8}) {
        EXPECT_TRUE(b->slider(t)->isHidden()) << t;
        EXPECT_TRUE(b->label(t)->isHidden()) << t;
    }
    EXPECT_TRUE(b->modeControl()->isHidden());
    EXPECT_TRUE(b->modeLabel()->isHidden());
    EXPECT_FALSE(b->sizeControl()->isHidden());
    EXPECT_FALSE(b->resetButton()->isHidden());
    // The reset still sends, with the values of the hidden controls.
    bed.tap(b->resetButton());
    EXPECT_EQ(sent.size(), 1u);
}

// The pointer is drawn at allowPosition, and follows it.
TEST_F(Boards, PointerFollowsAllowPosition) {
    // Seven points below the tip the triangle reaches 3.5 points to each side, so this pixel is
    // wholly covered and has the plain colour, not one blended at an edge.
    auto tip = [](QWidget *w, int x) { return w->grab().toImage().pixelColor(x, 7); };
    xControlBoard *b = board();
    b->setAllowPosition(40);
    bed.flush();
    EXPECT_EQ(tip(b, 40), QColor(211, 211, 211));
    EXPECT_NE(tip(b, 120), QColor(211, 211, 211));
    b->setAllowPosition(120);
    bed.flush();
    EXPECT_EQ(tip(b, 120), QColor(211, 211, 211));
    xWifiBoard w(bed.ui(), QRect(0, 0, 250, 250), &screen);
    w.setAllowPosition(200);
    w.show();
    bed.flush();
    EXPECT_EQ(tip(&w, 200), QColor(211, 211, 211));
}

TEST_F(Boards, WifiBoardContent) {
    xWifiBoard w(bed.ui(), QRect(0, 0, 250, 250), &screen);
    w.show();
    EXPECT_EQ(view_with_tag(&w, 110), w.labwifi());
    EXPECT_EQ(w.labwifi()->text(), "nice");
    EXPECT_EQ(view_with_tag(&w, 999), w.settingsButton());
    int called = 0;
    // Attaching the callback after construction works because the button's action reads the member
    // at the time of the tap.
    w.wifisetting = [&] { ++called; };
    bed.tap(w.settingsButton());
    EXPECT_EQ(called, 1);
}

}  // namespace
