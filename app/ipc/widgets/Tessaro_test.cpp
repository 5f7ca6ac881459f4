/*
 * Runs the grid in a simulated window and checks its cell frames, the reuse of cells, tap timing
 * and both kinds of pull. One object serves as data source and delegate: it counts the cells it
 * makes and writes each report into a list of short strings such as "tap1" or "down0", which the
 * tests compare. Draws and timers run when the test bed is flushed or its time advanced, so a
 * change to the grid has to be followed by one of these before its cells are checked.
 */
#include "app/ipc/widgets/Tessaro.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using namespace ipc;
using platform::ui::testing::BedOptions;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

BedOptions texts() {
    BedOptions o;
    o.strings = {{"mcs_loading", "Loading"},
                 {"mcs_load_end", "No more"},
                 {"mcs_down_refresh", "Pull down"},
                 {"mcs_release_then_loading_data_hint", "Release"},
                 {"mcs_pull_refresh_hint", "Pull up"}};
    return o;
}

// A data source and delegate that counts what the grid asks and reports.
struct Owner : TessaroDataSource, TessaroDelegate {
    Ui &ui;
    int64_t n = 0;
    // Grows with each cell made, which lets a test tell reuse from a rebuild: reused cells leave
    // it unchanged.
    int made = 0;
    // What the delegate claims to answer; both start false, so a test turns on the pull it is
    // about.
    bool up = false, down = false;
    std::vector<std::string> events;
    explicit Owner(Ui &u) : ui(u) {}
    int64_t numberOfCellsInGridView(Tessaro &) override { return n; }
    TessaroCell *cellAtIndex(Tessaro &, int64_t i) override {
        ++made;
        // The size is a placeholder; the grid sets the real frame when it takes the cell.
        auto *c = new TessaroDefaultCell(ui, QRect(0, 0, 10, 10));
        c->textLabel()->setText(QStringLiteral("Camera %1").arg(i + 1));
        c->backgroundView()->set_background(QColor::fromHsv(int(i * 47 % 360), 120, 200));
        return c;
    }
    void didSelectCell(Tessaro &, TessaroCell &, int64_t i) override {
        events.push_back("tap" + std::to_string(i));
    }
    void didDoubleTapCell(Tessaro &, TessaroCell &, int64_t i) override {
        events.push_back("double" + std::to_string(i));
    }
    void didLongPressCell(Tessaro &, TessaroCell &, int64_t i) override {
        events.push_back("long" + std::to_string(i));
    }
    void upReflesh(Tessaro &, int64_t i) override { events.push_back("up" + std::to_string(i)); }
    void downReflesh(Tessaro &, int64_t i) override { events.push_back("down" + std::to_string(i)); }
    bool answersUpReflesh() const override { return up; }
    bool answersDownReflesh() const override { return down; }
};

// A mouse event at (5, 5) of the widget with that time stamp.
void mouse(QWidget *w, QEvent::Type type, ulong ms) {
    // Qt's held buttons leave out the one just released, so a release carries none.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, held, Qt::NoModifier);
    // The time stamp decides whether two presses are close enough to pair up, so the caller
    // chooses it.
    e.setTimestamp(ms);
    QApplication::sendEvent(w, &e);
}

struct Grid : ::testing::Test {
    UiTestBed bed{texts()};
    Owner owner{bed.ui()};
    // Owns the grid as its child. It is declared after owner and so destroyed first, which keeps
    // the source and delegate alive as long as the grid.
    View screen{QRect(0, 0, 320, 480), nullptr};
    Tessaro *grid = nullptr;
    Grid() {
        screen.set_background(Qt::black);
        grid = new Tessaro(bed.ui(), QRect(0, 0, 320, 480), &screen);
        grid->setDelegate(&owner);
        screen.show();
    }
    void show(int64_t n, float aspect = 16.0f / 9.0f) {
        owner.n = n;
        grid->setAspectRatio(aspect);
        grid->setDataSource(&owner);
        grid->reloadData();
        // Runs the draw that the calls above have asked for.
        bed.flush();
    }
    // A finger drag on the grid's scroll area: to offset y, then let go.
    void pull_to(double y) {
        ScrollView *s = grid->scrollView();
        s->begin_drag();
        // The distance is measured from the present offset, so calls can follow one another: from
        // -50 to -80 the finger moves 30 further down. The finger stays down until let_go, which
        // leaves time to check the hints.
        s->drag_by(QPointF(0, s->content_offset().y() - y));
        bed.flush();
    }
    void let_go() {
        grid->scrollView()->end_drag();
        bed.flush();
    }
};

}  // namespace

TEST_F(Grid, CellLayoutForNoneOneAFullPageAndMany) {
    struct Case {
        int64_t n;
        int content_height;
    };
    // The height is the number of lines, rounded up, times 86 + 4: 101 cells take 51 lines. The
    // counts rise, so each round adds to the cells of the one before.
    const Case cases[] = {{0, 0}, {1, 90}, {5, 3 * 90}, {10, 5 * 90}, {101, 51 * 90}};
    for (const Case &c : cases) {
        show(c.n);
        EXPECT_EQ(grid->cellWidth(), 154);
        EXPECT_EQ(grid->cellHeight(), 86);
        EXPECT_EQ(grid->cols(), 2u);
        // Stops the test on a wrong count, because the loop below indexes the cells.
        ASSERT_EQ(int64_t(grid->cells().size()), c.n);
        EXPECT_EQ(grid->scrollView()->content_size(), QSize(320, c.content_height)) << c.n;
        // The second column begins at 4 + 154 + 4 = 162, the second line at 4 + 86 + 4 = 94.
        const QRect expected[] = {
            {4, 4, 154, 86}, {162, 4, 154, 86}, {4, 94, 154, 86}, {162, 94, 154, 86}, {4, 184, 154, 86}};
        for (int64_t i = 0; i < std::min<int64_t>(c.n, 5); ++i) {
            EXPECT_EQ(grid->cells()[size_t(i)]->geometry(), expected[i]) << c.n << " cell " << i;
            EXPECT_EQ(grid->cells()[size_t(i)]->index(), i);
        }
        if (c.n == 5) save_screenshot(&screen, "grid_five_cells");
    }
    // The scroll view leaves the status bar's 20 points on a phone system of version 7.
    EXPECT_EQ(grid->scrollView()->height(), 460);
}

TEST_F(Grid, CellsAreReusedAsTheCountGrowsAndRebuiltWhenItFalls) {
    show(3);
    EXPECT_EQ(owner.made, 3);
    TessaroCell *first = grid->cells()[0];
    owner.n = 5;
    grid->reloadData();
    bed.flush();
    EXPECT_EQ(owner.made, 5);  // only the two new ones
    EXPECT_EQ(grid->cells()[0], first);
    grid->reloadData();
    bed.flush();
    EXPECT_EQ(owner.made, 5);  // same count: frames only
    owner.n = 4;
    grid->reloadData();
    bed.flush();
    EXPECT_EQ(owner.made, 9);  // fewer: every cell made again
    grid->resetGridView();
    bed.flush();
    // The count is still 4, but after a reset there are no cells to reuse: 9 + 4 = 13.
    EXPECT_EQ(owner.made, 13);
}

TEST_F(Grid, DegenerateMetricsDrawNothing) {
    show(4);
    // In turn: no cells in a line, a ratio of zero, a negative ratio, margins that take 3 * 400 of
    // the 320 points, and 501 margins of 4, which take 2004.
    for (auto [lines, aspect, margin] : {std::tuple<uint64_t, float, uint64_t>{0, 1.0f, 4},
                                         {2, 0.0f, 4},
                                         {2, -1.0f, 4},
                                         {2, 1.0f, 400},
                                         {500, 1.0f, 4}}) {
        // Drops the cells of the earlier draw, which would stay when the new metrics draw nothing
        // and make the check fail.
        grid->resetGridView();
        grid->setLineCounts(lines);
        grid->setAspectRatio(aspect);
        grid->setCellMargin(margin);
        bed.flush();
        EXPECT_TRUE(grid->cells().empty()) << lines << " " << aspect << " " << margin;
    }
}

TEST_F(Grid, SingleTapAfterThreeTenthsDoubleTapAloneLongPressAtHalfASecond) {
    show(2);
    TessaroCell *cell = grid->cells()[1];
    bed.tap(cell);
    // Just short of the 300 ms a single tap waits; the 10 that follow complete them.
    bed.advance(290);
    EXPECT_TRUE(owner.events.empty());
    bed.advance(10);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"tap1"}));
    owner.events.clear();
    bed.double_tap(cell);
    // Long enough for a leftover single tap to show up beside the double one.
    bed.advance(1000);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"double1"}));
    owner.events.clear();
    bed.press(cell, QPoint(5, 5));
    bed.advance(500);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"long1"}));
    // The release of a long press is no tap, and the next tap, however soon, is a first one.
    // (Events of our own: Qt's test library spaces its clicks so that none pairs up.)
    const ulong up = ulong(QTest::lastMouseTimestamp) + 1000;
    mouse(cell, QEvent::MouseButtonRelease, up);
    bed.advance(400);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"long1"}));
    // Only 100 ms after the release, close enough to pair with the long press if that had not
    // ended the tap sequence.
    mouse(cell, QEvent::MouseButtonPress, up + 100);
    mouse(cell, QEvent::MouseButtonRelease, up + 150);
    // Moves the test library's clock past the events sent by hand, so that its later ones do not
    // carry earlier times.
    QTest::lastMouseTimestamp = int(up) + 1000;
    bed.advance(400);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"long1", "tap1"}));
    // A press held for less than the long press is a tap.
    owner.events.clear();
    bed.advance(1000);
    bed.press(cell, QPoint(5, 5));
    // 50 ms short of a long press.
    bed.advance(450);
    bed.release(cell, QPoint(5, 5));
    bed.advance(400);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"tap1"}));
    // A tap whose cell is gone before its report reports nothing.
    owner.events.clear();
    bed.tap(grid->cells()[0]);
    // Deletes the tapped cell while its report is still waiting, so the guarded pointer in the
    // report is null when the time comes.
    grid->resetGridView();
    bed.advance(400);
    EXPECT_TRUE(owner.events.empty());
}

TEST_F(Grid, PullDownStatesAndRefresh) {
    owner.up = true;
    show(4);
    pull_to(-50);
    EXPECT_TRUE(grid->refreshView()->isVisible());
    EXPECT_EQ(grid->refreshView()->state(), 2);
    EXPECT_EQ(grid->refreshView()->label()->text(), "Pull down");
    // The "pulled" hint ends at -69 and the release hint begins below -70, so -50 and -80 lie
    // clearly on either side.
    pull_to(-80);
    EXPECT_EQ(grid->refreshView()->state(), 4);
    // Past the threshold the header says what letting go does.
    EXPECT_EQ(grid->refreshView()->label()->text(), "Release");
    EXPECT_EQ(grid->headerFrame(), QRect(0, -80, 320, 80));
    save_screenshot(&screen, "grid_pulled_down");
    let_go();
    EXPECT_EQ(owner.events, (std::vector<std::string>{"up0"}));
    EXPECT_EQ(grid->refreshView()->state(), 1);
    EXPECT_TRUE(grid->loading());
    // A loading grid stays at -40 instead of springing back to 0.
    bed.advance(1000);
    EXPECT_EQ(grid->scrollView()->content_offset(), QPointF(0, -40));
    grid->endRefresh();
    // The refresh ends with its 300 ms animation, not with the call, so offset, loading mark and
    // spinner are checked after it.
    bed.advance(300);
    EXPECT_EQ(grid->scrollView()->content_offset(), QPointF(0, 0));
    EXPECT_FALSE(grid->loading());
    EXPECT_FALSE(grid->refreshView()->indicator()->is_animating());
    // Letting go at -60 sends nothing and springs back.
    owner.events.clear();
    pull_to(-60);
    let_go();
    bed.advance(400);
    EXPECT_TRUE(owner.events.empty());
    EXPECT_EQ(grid->scrollView()->content_offset(), QPointF(0, 0));
}

TEST_F(Grid, PagingUntilUpdateDone) {
    owner.down = true;
    show(20);  // 10 lines of 90: taller than the grid
    // 900 of content less the 460 of the scroll view gives 440.
    double bottom = grid->scrollView()->content_size().height() - grid->scrollView()->height();
    // The visible bottom edge comes to 975, past both bounds: 970 for the release hint and 974 for
    // the request on letting go.
    pull_to(bottom + 75);
    EXPECT_EQ(grid->footerLabel()->text(), "Release");
    let_go();
    EXPECT_EQ(owner.events, (std::vector<std::string>{"down0"}));
    EXPECT_TRUE(grid->footerIndicator()->is_animating());
    EXPECT_EQ(grid->footerLabel()->text(), "Loading");
    save_screenshot(&screen, "grid_loading_page");
    owner.events.clear();
    grid->endRefresh();  // asks once more
    EXPECT_EQ(owner.events, (std::vector<std::string>{"down0"}));
    EXPECT_FALSE(grid->footerIndicator()->is_animating());
    owner.events.clear();
    grid->setUpdateDone(1);
    EXPECT_EQ(grid->footerLabel()->text(), "No more");
    // Lets the table settle after the first pull, so that the second is a pull of its own.
    bed.advance(500);
    pull_to(bottom + 75);
    let_go();
    // The same pull that asked for a page before sends nothing once the end is set.
    EXPECT_TRUE(owner.events.empty());
    EXPECT_EQ(grid->footerLabel()->text(), "No more");
}
