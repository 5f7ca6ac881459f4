/*
 * Drives a pull-up-to-load table with simulated drags and checks its footer's state, its texts and
 * the answer given when a drag ends. The fixture plays the table's owner: it moves the table,
 * forwards the drag and then asks for the end. The footer states seen are 0 for pull, 3 for
 * release, 2 for loading and 4 for the end of the list; an answer of 2 means that a load starts, 0
 * that none does.
 */
#include "app/ipc/widgets/PullToRefreshTableView.h"

#include <gtest/gtest.h>

#include "platform/ui/testing_ui.h"

using namespace platform::ui;
using namespace ipc;
using platform::ui::testing::BedOptions;
using platform::ui::testing::save_screenshot;
using platform::ui::testing::UiTestBed;

namespace {

struct Rows : TableDataSource {
    int n = 0;
    int number_of_rows(TableView &, int) override { return n; }
    TableCell *cell_for_row(TableView &, IndexPath p) override {
        auto *c = new TableCell();
        c->text_label()->setText(QStringLiteral("Message %1").arg(p.row + 1));
        return c;
    }
};

struct PullTable : ::testing::Test {
    UiTestBed bed{[] {
        BedOptions o;
        o.strings = {{"mcs_loading", "Loading"},
                     {"mcs_load_end", "No more"},
                     {"mcs_pull_refresh_hint", "Pull up"},
                     {"mcs_release_then_loading_data_hint", "Release"},
                     {"mcs_upgraded_time", "Updated"}};
        return o;
    }()};
    // Declared before the table and so destroyed after it, because the table is given a pointer to
    // this source.
    Rows rows;
    PullToRefreshTableView table{bed.ui(), QRect(0, 0, 320, 480), nullptr};
    PullTable() {
        table.set_data_source(&rows);
        table.set_background(QColor(30, 30, 30));
        table.show();
    }
    // The owner's part: a drag to `y` forwarded while dragging, then its end.
    int32_t drag_to(double y) {
        table.begin_drag();
        table.drag_by(QPointF(0, table.content_offset().y() - y));
        table.tableViewDidDragging();
        bed.flush();
        // Asked before end_drag lets the table go, while it still stands at y.
        int32_t r = table.tableViewDidEndDragging();
        table.end_drag();
        bed.flush();
        return r;
    }
};

}  // namespace

TEST_F(PullTable, FooterLooksAndStartsAsPull) {
    StateView *f = table.footerView();
    EXPECT_EQ(f->height(), 40);
    EXPECT_EQ(f->viewType(), 1);
    EXPECT_EQ(f->currentState(), 0);
    EXPECT_EQ(f->stateLabel()->text(), "Pull up");
    EXPECT_EQ(f->timeLabel()->text(), "-");
    EXPECT_EQ(f->arrowView()->geometry(), QRect(14, 4, 16, 32));
    EXPECT_EQ(f->indicatorView()->geometry(), QRect(20, 10, 20, 20));
    // A view type of 7 ends up as 1, the same as the footer's own.
    EXPECT_EQ(StateView(bed.ui(), QRect(0, 0, 100, 99), 7).viewType(), 1);
}

TEST_F(PullTable, LimitAndStatesOfAShortList) {
    rows.n = 3;
    table.reloadData(false);
    // Three rows and the footer are shorter than the table, so no overflow is added and the limit
    // is the bare 39.
    EXPECT_DOUBLE_EQ(table.dragLimit(), 39);
    EXPECT_EQ(drag_to(39), 0);  // exactly at the limit: no load
    EXPECT_EQ(table.footerView()->currentState(), 0);
    bed.advance(400);  // springs back
    // The distances below are fixed, so the drag has to start from offset 0: -45 then reaches 45,
    // past the limit of 39.
    table.begin_drag();
    table.drag_by(QPointF(0, -45));
    table.tableViewDidDragging();
    EXPECT_EQ(table.footerView()->currentState(), 3);
    EXPECT_EQ(table.footerView()->stateLabel()->text(), "Release");
    // drag_by takes the whole distance since begin_drag: -20 after -45 means offset 20, not 65.
    table.drag_by(QPointF(0, -20));  // back below the limit: the footer follows
    table.tableViewDidDragging();
    EXPECT_EQ(table.footerView()->currentState(), 0);
    table.end_drag();
    bed.advance(400);
    EXPECT_EQ(drag_to(40), 2);
    EXPECT_EQ(table.footerView()->currentState(), 2);
    EXPECT_TRUE(table.footerView()->indicatorView()->is_animating());
    save_screenshot(&table, "pull_table_loading");
    EXPECT_EQ(drag_to(80), 0);  // loading: a second end of drag asks nothing
    table.begin_drag();
    table.drag_by(QPointF(0, -100));
    table.tableViewDidDragging();  // drags change nothing while loading
    EXPECT_EQ(table.footerView()->currentState(), 2);
    table.end_drag();
}

TEST_F(PullTable, EndStopsLoadingUntilReloadedWithoutIt) {
    rows.n = 20;  // 20 x 44 + 40 footer: taller than the table
    table.reloadData(true);
    // Rows of 880 and a footer of 40 overflow the 480 by 440, which with the 39 gives 479.
    EXPECT_DOUBLE_EQ(table.dragLimit(), 20 * 44 + 40 - 480 + 39);
    EXPECT_EQ(table.footerView()->currentState(), 4);
    EXPECT_EQ(table.footerView()->stateLabel()->text(), "No more");
    EXPECT_TRUE(table.footerView()->timeLabel()->text().startsWith("Updated "));
    EXPECT_EQ(drag_to(table.dragLimit() + 10), 0);
    // Reloading with false takes the end back: the same drag, 10 past the limit, now answers 2
    // instead of 0.
    table.reloadData(false);
    EXPECT_EQ(table.footerView()->currentState(), 0);
    EXPECT_EQ(drag_to(table.dragLimit() + 10), 2);
    bed.advance(400);
    table.set_content_offset(QPointF(0, table.max_offset().y()));
    save_screenshot(&table, "pull_table_bottom");
}
