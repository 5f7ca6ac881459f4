/*
 * Drives the records page of the messages screen with simulated clicks and drags, then checks both
 * the grid's contents and the page requests the demo cloud received. Every fixture test starts
 * with openRecords(), which waits until the first page has loaded. pullUp() then asks for more,
 * and settleUntil() waits for the result before it is examined. The check of cells per row stands
 * apart: it needs no screen and calls a static function with a table of cases.
 */
#include "app/ipc/screens/IPCRecordViewController.h"

#include <gtest/gtest.h>

#include "app/ipc/screens/messages_testing.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

struct RecordGrid : MessagesFixture {
    // Opens the messages tab and turns to the records page with the segmented control.
    void openRecords(const std::string &nick = "Front door") {
        openMessages(nick);
        platform::ui::SegmentedControl *s = page()->segmentedControl();
        QTest::mouseClick(s, Qt::LeftButton, {}, s->segment_rect(1).center());
        flush();
        // Waiting for onUpdata() to fall back to 0 lets the tests read a finished page.
        // ASSERT_TRUE needs a function that returns void, hence no result from this helper.
        ASSERT_TRUE(
            settleUntil([&] { return records() && records()->is_visible() && records()->onUpdata() == 0; }));
    }
    std::vector<PageAsk> recordPages(const std::string &sn = "demo01") const {
        std::vector<PageAsk> out;
        for (auto &a : asks(sn))
            if (a.filter == "record") out.push_back(a);
        return out;
    }
    // A pull-up past the last row, as the user drags.
    void pullUp() {
        Tessaro *g = records()->gridView();
        g->layoutIfNeeded();
        platform::ui::ScrollView *sv = g->scrollView();
        sv->begin_drag();
        // With content 900 high in a view of 400 this is 500 + 120 = 620, which is 120 past the
        // last row. Content shorter than the view gives 0 + 120, so an empty page is pulled as
        // well.
        const double beyond = std::max(0, sv->content_size().height() - sv->height()) + 120;
        sv->drag_by(QPointF(0, sv->content_offset().y() - beyond));
        flush();
        sv->end_drag();
        advance(500);
    }
    // Until every cell shows its recording's demo thumbnail.
    bool thumbnailsShown(int64_t ms = 20000) {
        return settleUntil(
            [&] {
                records()->gridView()->layoutIfNeeded();
                const auto &cells = records()->gridView()->cells();
                // The sizes are compared first because the loop uses a cell's index to look up its
                // recording.
                if (cells.size() != records()->recordArr().size()) return false;
                for (size_t i = 0; i < cells.size(); ++i) {
                    auto *c = dynamic_cast<TessaroDefaultCell *>(cells[i]);
                    // The picture is matched against the msg_id at the same index, so a thumbnail
                    // that landed in another recording's cell fails here.
                    if (!c ||
                        !demoColoured(c->backgroundView()->image(), records()->recordArr()[i]->msg_id, false))
                        return false;
                }
                return true;
            },
            ms);
    }
};

TEST_F(RecordGrid, FirstPageOnlyWhenShownThenPagesToTheEnd) {
    openRecords();
    const auto pages = recordPages();
    ASSERT_EQ(pages.size(), 1u);
    // The first request starts from the largest signed 32-bit value. The count of -30 brings 30
    // records, newest id first.
    EXPECT_EQ(pages[0].start, "2147483647");
    EXPECT_EQ(pages[0].counts, "-30");
    IPCRecordViewController *r = records();
    ASSERT_EQ(r->recordArr().size(), 30u);
    Tessaro *g = r->gridView();
    EXPECT_EQ(g->lineCounts(), 2u);
    EXPECT_EQ(g->cellMargin(), 4u);
    EXPECT_FLOAT_EQ(g->aspectRatio(), 1.7777778f);
    g->layoutIfNeeded();
    ASSERT_EQ(g->cells().size(), 30u);
    EXPECT_NEAR(double(g->cellWidth()) / double(g->cellHeight()), 16.0 / 9.0, 0.05);
    // Starting from INT64_MAX lets the first id pass. From then on each id must be strictly below
    // the one before it, so a duplicate fails too.
    int64_t last = INT64_MAX;
    for (size_t i = 0; i < 30; ++i) {
        const AlarmInfoPtr &e = r->recordArr()[i];
        EXPECT_LT(e->msg_id, last);
        last = e->msg_id;
        EXPECT_EQ(cloud_stub::demo_message("demo01", e->msg_id).code, "record");
        auto *c = dynamic_cast<TessaroDefaultCell *>(g->cells()[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(platform::ui::tag(c), e->msg_id);
        EXPECT_EQ(c->textLabel()->text().toStdString(), e->ns_length + "     " + e->ns_data);
    }
    EXPECT_EQ(r->recordStart(), r->recordArr().back()->msg_id);
    // The placeholder gives way to each thumbnail.
    ASSERT_TRUE(thumbnailsShown());
    shot("records_first_page");

    pullUp();
    // The second request asks for 20 and gets 5, so 30 + 5 = 35 and the grid counts as complete.
    ASSERT_TRUE(settleUntil([&] { return r->recordArr().size() == 35 && r->onUpdata() == 0; }));
    ASSERT_EQ(recordPages().size(), 2u);
    EXPECT_EQ(recordPages()[1].start, std::to_string(r->recordArr()[29]->msg_id));
    EXPECT_EQ(recordPages()[1].counts, "-20");
    EXPECT_EQ(g->updateDone(), 1) << "the last page ends the loading";
    EXPECT_EQ(g->footerLabel()->text(), ui->qtext("mcs_load_end"));
    // Two more pulls after the end must leave the number of requests at 2.
    pullUp();
    pullUp();
    EXPECT_EQ(recordPages().size(), 2u);
    ASSERT_TRUE(thumbnailsShown());
}

TEST_F(RecordGrid, CameraWithoutRecordingsSaysSoAndAsksNoMore) {
    openRecords("Garden");
    EXPECT_EQ(recordPages("demo02").size(), 1u);
    EXPECT_TRUE(records()->recordArr().empty());
    EXPECT_EQ(records()->onBound(), 1);
    EXPECT_TRUE(records()->deviceListLable()->isVisible());
    EXPECT_EQ(records()->deviceListLable()->text(), ui->qtext("mcs_record_list_is_empty"));
    // The refresh handler is called directly and then a real drag is made; neither may add a
    // request to the first one.
    records()->downReflesh(*records()->gridView(), 0);
    pullUp();
    EXPECT_EQ(recordPages("demo02").size(), 1u);
    shot("records_empty");
}

// Landscape adds one cell to the row, and so does a tablet: 2 and 3 on a phone, 3 and 4 on a
// tablet. Upside down counts as portrait.
TEST(RecordGridLayout, CellsPerRowByIdiomAndOrientation) {
    using O = platform::ui::Orientation;
    struct Case {
        bool tablet;
        O o;
        uint64_t want;
    } cases[] = {{false, O::portrait, 2},
                 {false, O::landscape_left, 3},
                 {false, O::landscape_right, 3},
                 {true, O::portrait, 3},
                 {true, O::landscape_left, 4},
                 {true, O::landscape_right, 4},
                 {false, O::portrait_upside_down, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(IPCRecordViewController::cellsPerRow(c.tablet, c.o), c.want) << int(c.o);
}

// Ids above 2^32: the second page starts at the 30th id in full, every thumbnail finds its cell.
TEST_F(RecordGrid, IdsAboveThirtyTwoBits) {
    // The camera with the large ids is installed before the login, so that the list loaded
    // afterwards includes it.
    const std::string sn = cloud_stub::install_demo_big_ids(*svc);
    launch();
    ASSERT_NE(login(), nullptr);
    login()->txtUser()->setText(cloud_stub::kDemoUser);
    login()->txtPassword()->setText(cloud_stub::kDemoPassword);
    tap(login()->btnLogin());
    ASSERT_TRUE(settleUntil([&] { return list() && list()->gridView()->cells().size() == 6; }));
    openRecords("Attic");
    IPCRecordViewController *r = records();
    ASSERT_EQ(r->recordArr().size(), 30u);
    const int64_t thirtieth = r->recordArr()[29]->msg_id;
    EXPECT_GT(thirtieth, cloud_stub::kDemoBigIdBase);
    // A start cut to 32 bits would differ from the thirtieth id here, and the second page would
    // begin at the wrong record.
    EXPECT_EQ(r->recordStart(), thirtieth);
    ASSERT_TRUE(thumbnailsShown());
    pullUp();
    ASSERT_TRUE(settleUntil([&] { return r->recordArr().size() == 40 && r->onUpdata() == 0; }));
    ASSERT_EQ(recordPages(sn).size(), 2u);
    EXPECT_EQ(recordPages(sn)[1].start, std::to_string(thirtieth));
    ASSERT_TRUE(thumbnailsShown());
}

}  // namespace
