/*
 * Tests the messages tab from outside, through the screens, the recorded requests and simulated
 * taps and drags. The first test checks how the two pages take turns and when each asks the
 * service for data. The second follows one user through messages, a push, the photo viewer, a
 * replay and back, with a running CameraPeer as the stream's source. Its steps build on each
 * other: ids, list sizes and the cursor from one stage are expected again in later ones.
 */
#include "app/ipc/screens/IPCPageViewController.h"

#include <ctime>
#include <gtest/gtest.h>

#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/live_testing.h"
#include "app/ipc/screens/messages_testing.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

struct MessagesTab : MessagesFixture {};

// Follows the number of requests as the pages change: the record grid asks once, when first shown,
// and keeps its list afterwards, while the message list asks again on its return.
TEST_F(MessagesTab, OpensOnTheMessageListAndSwitchesBySegmentOnly) {
    openMessages("Front door", "mcs_playback");
    IPCPageViewController *tab = page();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->title(), ui->qtext("mcs_messages"));
    EXPECT_EQ(tab->segmentedControl()->count(), 2);
    EXPECT_EQ(tab->segmentedControl()->title(0), ui->qtext("mcs_snapshot"));
    EXPECT_EQ(tab->segmentedControl()->title(1), ui->qtext("mcs_record_2"));
    EXPECT_EQ(tab->segmentedControl()->selected_index(), 0);
    EXPECT_EQ(tab->pageViewController()->current_index(), 0u);
    EXPECT_EQ(tab->viewControllers().size(), 2u);
    EXPECT_EQ(tab->viewControllers()[0]->class_name(), "IPCAlarmTableViewController");
    EXPECT_EQ(tab->viewControllers()[1]->class_name(), "IPCRecordViewController");
    EXPECT_FALSE(tab->recordGrid()->is_view_loaded()) << "the record grid waits until it is shown";
    EXPECT_EQ(recordAsks(), 0u);
    EXPECT_EQ(tab->backButton()->size(), QSize(100, 25));
    // No swipe turns the page.
    EXPECT_TRUE(tab->pageViewController()->view()->gestures().empty());

    tab->choseCategory(1);
    // Visibility alone is not enough here, since the list arrives later than the page. Waiting for
    // both makes the request count below meaningful.
    ASSERT_TRUE(settleUntil(
        [&] { return tab->recordGrid()->is_visible() && !tab->recordGrid()->recordArr().empty(); }));
    EXPECT_FALSE(tab->alarmList()->active());
    EXPECT_EQ(recordAsks(), 1u);
    tab->choseCategory(0);
    ASSERT_TRUE(settleUntil([&] { return tab->alarmList()->active() && asks().size() == 3; }));
    EXPECT_EQ(asks()[2].start, "2147483647");
    EXPECT_EQ(recordAsks(), 1u) << "the grid keeps its list";
    tab->choseCategory(1);
    // Gives a wrongly repeated record request time to show up before the count is checked again.
    advance(300);
    EXPECT_EQ(recordAsks(), 1u);
    EXPECT_EQ(tab->recordGrid()->recordArr().size(), 30u);

    // Back without a calling app only closes the tabs.
    tap(tab->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));
    EXPECT_TRUE(doubles.urls->opened.empty());
}

// The whole road with the camera program behind the demo: sign in, the messages by the long
// press, a page, a push, the viewer with a save, the records page, a replay to its end, back to
// the grid that pages on from its cursor, leaving. A picture of each state.
struct MessagesJourney : MessagesFixture {
    CameraPeer cam;
    void SetUp() override {
        MessagesFixture::SetUp();
        au_backend_set("null");
        // The camera has to run before the demo service is installed, because the service is given
        // its address.
        ASSERT_TRUE(cam.start());
        cloud_stub::install_demo(*svc, cam.address());
    }
    // Takes things down in the reverse order of SetUp(): the screens go first, while the camera
    // they may be connected to still runs.
    void TearDown() override {
        MessagesFixture::TearDown();
        cam.stop();
    }
};

TEST_F(MessagesJourney, MessagesPushViewerRecordsReplayAndBack) {
    openMessages();
    IPCPageViewController *tab = page();
    ASSERT_TRUE(visibleThumbnailsShown());
    EXPECT_EQ(cell("Front door")->alarmCounts(), alarms()->unread_num());
    shot("journey_1_messages");

    dragPastLimit(1);
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr().size() == 60; }));
    shot("journey_2_second_page");

    push("Front door", cloud_stub::demo_message("demo01", 81));
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr()[0]->msg_id == 81; }, 5000));
    // Scrolls to the top after the drag to the second page, so that the pushed message at index 0
    // has a visible cell to check and tap.
    alarms()->tableView()->set_content_offset(QPointF(0, 0));
    ASSERT_TRUE(visibleThumbnailsShown());
    EXPECT_TRUE(demoColoured(thumb(0)->image(), 81, false));
    shot("journey_3_pushed");

    tap(thumb(0));
    ASSERT_TRUE(settleUntil([&] {
        return alarms()->photoView() && alarms()->photoView()->scrollView()->photo()->image().width() == 640;
    }));
    EXPECT_TRUE(demoColoured(alarms()->photoView()->scrollView()->photo()->image(), 81, true));
    advance(1000);
    shot("journey_4_viewer");
    alarms()->sharePhotoView();
    alarms()->shareSheet()->press(0);
    advance(100);
    EXPECT_EQ(doubles.album->saved().size(), 1u);
    alarms()->closePhotoView();
    advance(1000);
    EXPECT_FALSE(alarms()->tableView()->isHidden());
    EXPECT_TRUE(tab->navigationBar()->isVisible());

    // The camera kept a short recording last: its replay, as long as the grid lists it, ends soon.
    cloud_stub::StoredMessage kept;
    // The fields set here come back later: id 90 must head the grid, the token must reach the
    // replay request and the stream address, and the length must appear there as length_ms=2000.
    kept.msg_id = 90;
    kept.date = int64_t(std::time(nullptr));
    kept.type = kept.code = "record";
    kept.video_token = "rec_90";
    kept.video_length = 2000;
    kept.img_thumb_token = "demo01_t90";
    // Added before the record page is opened for the first time, so the grid's first request
    // already includes it.
    svc->add_message("demo01", kept);
    platform::ui::SegmentedControl *s = tab->segmentedControl();
    // A real mouse click on the segment, so the path runs through on_changed and choseCategory()
    // instead of calling the latter directly.
    QTest::mouseClick(s, Qt::LeftButton, {}, s->segment_rect(1).center());
    flush();
    IPCRecordViewController *grid = tab->recordGrid();
    // onUpdata() == 0 means that no list request is under way; without that, the pull-up further
    // down would be ignored.
    ASSERT_TRUE(settleUntil([&] { return grid->recordArr().size() == 30 && grid->onUpdata() == 0; }));
    EXPECT_FALSE(alarms()->active());
    grid->gridView()->layoutIfNeeded();
    ASSERT_TRUE(settleUntil([&] {
        auto *c = dynamic_cast<TessaroDefaultCell *>(grid->gridView()->cells().at(0));
        return c && demoColoured(c->backgroundView()->image(), grid->recordArr()[0]->msg_id, false);
    }));
    shot("journey_5_records");

    const AlarmInfoPtr rec = grid->recordArr()[0];
    EXPECT_EQ(rec->msg_id, 90);
    // The cursor is noted before the replay, to prove afterwards that leaving and returning did
    // not move it.
    const int64_t cursor = grid->recordStart();
    tap(grid->gridView()->cells().at(0));
    advance(400);  // the grid reports a single tap after 0.3 s
    ASSERT_TRUE(settleUntil([&] { return dynamic_cast<IPCViewController *>(top()) != nullptr; }, 10000));
    const auto replays = stub->requests("ccm_replay");
    ASSERT_EQ(replays.size(), 1u);
    // The loop looks at the values only, so the test does not depend on the names of the request's
    // fields.
    bool tokenSent = false, rtdpSent = false;
    for (auto &[k, v] : replays[0].data) {
        tokenSent |= v == rec->token;
        rtdpSent |= v == "rtdp";
    }
    EXPECT_TRUE(tokenSent && rtdpSent) << replays[0].target;
    EXPECT_EQ(rec->token, "rec_" + std::to_string(rec->msg_id));
    auto *live = dynamic_cast<IPCViewController *>(top());
    EXPECT_EQ(live->is_replay(), 1);
    EXPECT_EQ(live->standSpeedBytes, 163840);
    // prepare_for_segue() sets this on the app besides filling the live screen, so both sides are
    // checked.
    EXPECT_EQ(app->is_replay, 1);
    EXPECT_EQ(live->url, "rtdp://" + cam.address() + "/replay/" + rec->token + "?length_ms=2000");
    const std::string channel = cam.wait("\"channel\"", 10000);
    EXPECT_NE(channel.find("\"role\":\"replay\""), std::string::npos) << channel;
    EXPECT_NE(channel.find("/replay/" + rec->token), std::string::npos) << channel;
    ASSERT_TRUE(settleUntil([&] { return live->speedLabel()->text() == ui->qtext("mcs_the_end"); }, 20000));
    shot("journey_6_replay_end");

    tap(live->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == tabs() && grid->is_visible(); }));
    EXPECT_EQ(grid->recordArr().size(), 30u);
    EXPECT_EQ(grid->recordStart(), cursor);
    grid->gridView()->layoutIfNeeded();
    platform::ui::ScrollView *sv = grid->gridView()->scrollView();
    sv->begin_drag();
    // Computes a drag that ends 120 beyond the last row. With content 1000 high in a view of 400
    // and an offset of 0, it is 0 - (1000 - 400 + 120) = -720; the negative sign moves the content
    // up.
    sv->drag_by(QPointF(0, sv->content_offset().y() - (sv->content_size().height() - sv->height() + 120)));
    flush();
    sv->end_drag();
    // The history's 35 and the short one.
    ASSERT_TRUE(settleUntil([&] { return grid->recordArr().size() == 36 && grid->onUpdata() == 0; }));
    // The last request must start at the noted cursor: the grid went on from its last listed
    // recording and did not begin anew.
    EXPECT_EQ(asks().back().start, std::to_string(cursor));
    shot("journey_7_records_again");

    tap(tab->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));
    EXPECT_EQ(cell("Front door")->alarmCounts(), 0);
    shot("journey_8_left");
}

}  // namespace
