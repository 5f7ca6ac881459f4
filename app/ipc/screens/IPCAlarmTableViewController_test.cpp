/*
 * Drives the message list of one camera through the whole app against a stubbed cloud service. The
 * fixture's helpers open the page, push messages, drag the table and pump the event loop until a
 * condition holds. Nearly each check on a result that arrives later therefore follows a wait, and
 * the waits are as much a part of a test as its checks. The expectations rest on the demo history
 * of camera demo01, whose ids run from 80 down to 1, so a row's id, its title and the colour of
 * its picture can be computed instead of being listed.
 */
#include "app/ipc/screens/IPCAlarmTableViewController.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/ipc/screens/messages_testing.h"

using namespace ipc;
using namespace ipc::testing;
namespace fs = std::filesystem;

namespace {

struct MessageList : MessagesFixture {};

// The demo's history as the list expects it: ids from 80 down.
int64_t idOfRow(int r) {
    // Row 0 holds id 80 and row 39 holds id 41. This is true only of a freshly loaded first page,
    // since a pushed message shifts the rows down by one.
    return 80 - r;
}

TEST_F(MessageList, FirstPageNewestFirstWithHeaderTitlesColoursAndLayout) {
    launch();
    signInDemo();
    // Ten messages unread: the first ten rows are white.
    (*app->agent()).devList().getDevice("demo01")->setReadedMsgID(70);
    // The read mark has to be set before the page opens, because the count and the colours checked
    // below come from that first load: 80 - 70 = 10 unread.
    openMessages();
    EXPECT_EQ(page()->segmentedControl()->selected_index(), 0);
    const auto a = asks();
    ASSERT_EQ(a.size(), 1u);
    // The first page starts from the largest 32-bit signed number, which lies above the demo ids,
    // so the page begins at the newest message. A negative count asks for messages older than the
    // start.
    EXPECT_EQ(a[0].start, "2147483647");
    EXPECT_EQ(a[0].counts, "-40");
    EXPECT_EQ(a[0].filter, "");
    EXPECT_EQ(recordAsks(), 0u) << "the record page was not shown";
    IPCAlarmTableViewController *l = alarms();
    ASSERT_EQ(l->alarmArr().size(), 40u);
    ASSERT_EQ(l->tableView()->row_count(0), 40);
    for (int r = 0; r < 40; ++r) EXPECT_EQ(l->alarmArr()[size_t(r)]->msg_id, idOfRow(r));
    // After a page, msg_id is the oldest listed id (80 - 39 = 41) and maxId the newest. The first
    // is where the next page continues.
    EXPECT_EQ(l->msg_id(), 41);
    EXPECT_EQ(l->maxId(), 80);
    EXPECT_EQ(l->unread_num(), 10);
    EXPECT_EQ(
        l->section_title(),
        QString("%1           %2 %3").arg(ui->qtext("mcs_message_list"), ui->qtext("mcs_new_about")).arg(10));
    EXPECT_EQ(cell("Front door")->alarmCounts(), l->unread_num());
    ASSERT_NE(l->headerLabel(), nullptr);
    EXPECT_EQ(l->headerLabel()->text(), l->section_title());

    EXPECT_EQ(row(0)->height(), 48);
    // The views of slot 0 are checked, so the tags 6, 4 and 2 passed to rowLabel are the title,
    // date and number constants with nothing added.
    EXPECT_EQ(thumb(0)->geometry(), QRect(0, 1, 80, 45));
    EXPECT_EQ(rowLabel(0, 6)->geometry(), QRect(90, 0, 220, 24));
    EXPECT_EQ(rowLabel(0, 4)->geometry(), QRect(180, 28, 150, 21));
    EXPECT_EQ(rowLabel(0, 2)->geometry(), QRect(90, 28, 40, 21));
    // The expected title is built from the stored message: a recording shows its type and its
    // length in brackets, any other message its type followed by the text of its code. Rows 0 to 9
    // hold ids 80 to 71, which lie above the read mark 70 and so are white.
    for (int r = 0; r < 40; ++r) {
        const cloud_stub::StoredMessage m = cloud_stub::demo_message("demo01", idOfRow(r));
        const std::string type = ui->text(app->utils()->utils().TAVU_GetMsgText("msg.", m.type));
        std::string want;
        if (m.code == "record") {
            const AlarmInfoPtr &info = l->alarmArr()[size_t(r)];
            want = type + " " + text("mcs_duration") + "[" + info->ns_length + "]";
            EXPECT_EQ(info->ns_length, alarm_length_text(m.video_length));
        } else {
            want = type + " " + ui->text(app->utils()->utils().TAVU_GetMsgText("msg.", m.code));
        }
        EXPECT_EQ(rowLabel(r, 6)->text().toStdString(), want) << r;
        EXPECT_EQ(rowLabel(r, 2)->text().toStdString(), std::to_string(m.msg_id) + ".");
        EXPECT_EQ(rowLabel(r, 6)->palette().color(QPalette::WindowText),
                  r < 10 ? QColor(Qt::white) : QColor(Qt::gray))
            << r;
    }
    // Two neighbouring rows must differ, so that a table which fills each row with the same title
    // cannot pass.
    EXPECT_NE(rowLabel(0, 6)->text(), rowLabel(1, 6)->text());
    ASSERT_TRUE(visibleThumbnailsShown());
    shot("messages_first_page");
}

// The service answers thumbnails only when the test lets it: never more than two are asked at
// once, each visible row shows its own picture and the files land in the camera's folder.
TEST_F(MessageList, ThumbnailsTwoAtATimeShownAndCached) {
    // The stub's handler and the polling loop below both use the waiting list, so each takes this
    // lock first.
    std::mutex m;
    std::vector<std::pair<std::string, cloud_stub::Responder>> waiting;
    size_t maxAtOnce = 0, asked = 0;
    stub->on_async("ccm_pic_get", [&](const cloud_stub::Request &req, cloud_stub::Responder r) {
        const std::string token = req.get("token").value_or("");
        // A prefix test: tokens that do not begin with demo01_t are answered at once and stay out
        // of the counts, which are meant for this list's thumbnails alone.
        if (token.rfind("demo01_t", 0) != 0) {
            r.answer(cloud_stub::Reply{});  // the device list's thumbnails: none
            return;
        }
        std::lock_guard<std::mutex> g(m);
        waiting.emplace_back(token, r);
        // An entry stays in the list from the request until its answer is due, so the size of the
        // list is the number of downloads in flight.
        maxAtOnce = std::max(maxAtOnce, waiting.size());
        ++asked;
    });
    launch();
    signInDemo();
    openMessages();
    // Answers one at a time, oldest first, until nothing more is asked.
    size_t answered = 0;
    ASSERT_TRUE(settleUntil([&] {
        std::unique_lock<std::mutex> g(m);
        // Before the first thumbnail is asked, the loader is idle too. Requiring at least one
        // answer keeps the wait from ending at that moment.
        if (waiting.empty())
            return answered > 0 && alarms()->operation()->queued() == 0 &&
                   alarms()->operation()->running() == 0;
        auto [token, r] = waiting.front();
        waiting.erase(waiting.begin());
        // The lock is released before answering, because an answer lets the loader send its next
        // request, and the handler of that request takes the same lock.
        g.unlock();
        cloud_stub::Reply reply;
        reply.content_type = "image/jpeg";
        reply.body = cloud_stub::demo_picture("demo01", token);
        r.answer(reply);
        ++answered;
        return false;
    }));
    // Equality checks both sides: three at once would break the limit, and one at a time would
    // mean that the second worker is never used.
    EXPECT_EQ(maxAtOnce, 2u);
    // Each of the 40 rows with a thumbnail token asked once (every seventh alarm has none).
    size_t withThumbs = 0;
    for (auto &msg : alarms()->alarmArr()) withThumbs += !msg->img.empty();
    EXPECT_EQ(asked, withThumbs);
    for (int r : visibleRows()) {
        const AlarmInfoPtr &msg = alarms()->alarmArr()[size_t(r)];
        if (msg->img.empty()) {
            EXPECT_TRUE(thumb(r)->image().isNull()) << r;
            continue;
        }
        EXPECT_TRUE(demoColoured(thumb(r)->image(), msg->msg_id, false)) << r;
        EXPECT_TRUE(fs::exists(home() + "/tmp/demo01/" + msg->img + ".jpg")) << r;
    }
    EXPECT_GE(visibleRows().size(), 5u);
}

// The 80 messages arrive as 40, 20 and 20, so three requests in all. A drag that stops exactly at
// the limit asks for nothing; one step beyond it does.
TEST_F(MessageList, DragsPageFromTheLastIdUntilTheEnd) {
    openMessages();
    dragPastLimit(0);  // exactly at the limit
    EXPECT_EQ(asks().size(), 1u);
    dragPastLimit(1);
    ASSERT_EQ(asks().size(), 2u);
    // The start id itself is not sent again: from 41 the next 20 messages are 40 to 21, which
    // leaves msg_id at 21 for the third request.
    EXPECT_EQ(asks()[1].start, "41");
    EXPECT_EQ(asks()[1].counts, "-20");
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr().size() == 60; }));
    EXPECT_EQ(alarms()->tableView()->row_count(0), 60);
    EXPECT_EQ(alarms()->msg_id(), 21);
    dragPastLimit(1);
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr().size() == 80; }));
    EXPECT_EQ(asks().back().start, "21");
    EXPECT_EQ(alarms()->tableView()->footerView()->currentState(), 4);
    EXPECT_EQ(alarms()->tableView()->footerView()->stateLabel()->text(), ui->qtext("mcs_load_end"));
    dragPastLimit(1);
    dragPastLimit(40);
    EXPECT_EQ(asks().size(), 3u) << "nothing after the last page";
    EXPECT_EQ(alarms()->alarmArr().back()->msg_id, 1);
}

TEST_F(MessageList, PushesOfTheCameraOnlyAndARepeatedIdUpdatesItsRow) {
    openMessages();
    const int32_t unread = alarms()->unread_num();
    cloud_stub::StoredMessage next = cloud_stub::demo_message("demo01", 81);
    push("Front door", next);
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr().size() == 41; }, 5000));
    EXPECT_EQ(alarms()->alarmArr()[0]->msg_id, 81);
    EXPECT_EQ(rowLabel(0, 2)->text(), "81.");
    EXPECT_EQ(alarms()->unread_num(), unread + 1);
    EXPECT_TRUE(alarms()->section_title().endsWith(QString::number(unread + 1)));

    // Another camera's alarm, an id 0 and a listed id change no row count.
    push("Garden", cloud_stub::demo_message("demo02", 99));
    // An id of 0 is not a listable message, so this push must add no row and must not raise the
    // unread count.
    cloud_stub::StoredMessage zero = cloud_stub::demo_message("demo01", 82);
    zero.msg_id = 0;
    push("Front door", zero);
    cloud_stub::StoredMessage again = cloud_stub::demo_message("demo01", 79);
    again.img_thumb_token = "demo01_t5";  // another picture for the listed message 79
    push("Front door", again);
    // Message 79 has moved to index 2, behind 81 and 80. This push was sent last, so its effect is
    // the sign that the checks on the two earlier ones can follow.
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr()[2]->img == "demo01_t5"; }, 5000));
    ASSERT_TRUE(visibleThumbnailsShown());
    EXPECT_EQ(alarms()->alarmArr().size(), 41u);
    EXPECT_EQ(alarms()->unread_num(), unread + 1);
    // The other camera's id 99 must not raise the highest id of this list.
    EXPECT_EQ(alarms()->maxId(), 81);
    EXPECT_TRUE(demoColoured(thumb(2)->image(), 5, false)) << "row of 79 shows its new picture";
    shot("messages_after_pushes");
}

TEST_F(MessageList, ViewerShowsTheFullPictureSavesAndReportsAlbumErrors) {
    openMessages();
    ASSERT_TRUE(visibleThumbnailsShown());
    // A row without thumbnail token cannot be tapped.
    int bare = -1;
    for (int r = 0; r < 40 && bare < 0; ++r)
        if (alarms()->alarmArr()[size_t(r)]->img.empty()) bare = r;
    ASSERT_GE(bare, 0);
    // The picture view of a row without a token carries no message and takes no touches. Calling
    // the tap handler directly with no message must open no viewer either.
    EXPECT_EQ(thumb(bare)->selfinfo(), nullptr);
    EXPECT_FALSE(thumb(bare)->user_interaction_enabled());
    alarms()->imageTap(nullptr, thumb(bare));
    EXPECT_EQ(alarms()->photoView(), nullptr);

    int r = 0;
    while (alarms()->alarmArr()[size_t(r)]->bigimg.empty()) ++r;
    const AlarmInfoPtr m = alarms()->alarmArr()[size_t(r)];
    tap(thumb(r));
    ASSERT_NE(alarms()->photoView(), nullptr);
    EXPECT_TRUE(alarms()->tableView()->isHidden());
    EXPECT_TRUE(tabs()->tab_bar_hidden());
    EXPECT_FALSE(page()->navigationBar()->isVisible());
    const std::string file = home() + "/tmp/demo01/" + m->bigimg + ".jpg";
    // The picture, the cached file and the spinner may each be ready at a different time. Waiting
    // for all three keeps the file from being read below before it is there.
    ASSERT_TRUE(settleUntil([&] {
        return alarms()->photoView()->scrollView()->photo()->image().width() == 640 && fs::exists(file) &&
               !alarms()->photoView()->scrollView()->indicatorView()->is_animating();
    }));
    EXPECT_TRUE(demoColoured(alarms()->photoView()->scrollView()->photo()->image(), m->msg_id, true));
    EXPECT_TRUE(demoColoured(platform::ui::to_qimage(*platform::load_image_file(file)), m->msg_id, true));
    shot("messages_viewer");

    alarms()->sharePhotoView();
    ASSERT_TRUE(alarms()->shareSheet());
    alarms()->shareSheet()->press(0);
    advance(100);
    ASSERT_EQ(doubles.album->saved().size(), 1u);
    EXPECT_EQ(doubles.album->saved()[0].width(), 640);
    // The album now answers busy, so the same save button has to lead to an alert with the busy
    // text.
    doubles.album->set_result(platform::ui::kAlbumBusy);
    alarms()->sharePhotoView();
    alarms()->shareSheet()->press(0);
    advance(100);
    ASSERT_TRUE(alarms()->albumAlert());
    EXPECT_EQ(alarms()->albumAlert()->title(), ui->qtext("mcs_save_failed"));
    EXPECT_EQ(alarms()->albumAlert()->message(), ui->qtext("mcs_busy_when_write"));
    alarms()->albumAlert()->dismiss(0);

    // Leaving with the viewer open keeps the badge.
    const int32_t badge = cell("Front door")->alarmCounts();
    // A badge of 0 would make the comparison after leaving pass without showing anything.
    ASSERT_GT(badge, 0);
    tap(page()->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));
    EXPECT_EQ(cell("Front door")->alarmCounts(), badge);
}

TEST_F(MessageList, BackMarksEverythingReadAndOpensTheCallingApp) {
    launch();
    app->urlMethod = "pv";
    app->fromTarget = "caller://back";
    signInDemo();
    openMessages();
    ASSERT_GT(cell("Front door")->alarmCounts(), 0);
    tap(page()->backButton());
    ASSERT_TRUE(settleUntil([&] { return top() == list(); }));
    EXPECT_EQ(cell("Front door")->alarmCounts(), 0);
    // The list is read back from its file into a fresh object, which shows that the read mark was
    // stored and not merely changed in memory.
    MDeviceList stored;
    stored.loadLocalDeviceInfo((*app->agent()).devListFilePath());
    ASSERT_TRUE(stored.localInfoDict() && stored.localInfoDict()->count("demo01"));
    const MDeviceInfo &d = *stored.localInfoDict()->at("demo01");
    // The read mark has caught up with the highest id of the first page, 80, which leaves nothing
    // unread.
    EXPECT_EQ(d.maxMsgID, 80);
    EXPECT_EQ(d.readedMsgID, 80);
    EXPECT_EQ(doubles.urls->opened, std::vector<std::string>{"caller://back"});
}

TEST_F(MessageList, ShownAgainAfterATabSwitchRegistersAndReloads) {
    openMessages();
    IPCPageViewController *tab = page();
    // Hides the fixture's helper of the same name and holds on to the page found before the
    // switch, so the same list is examined while hidden and after its return.
    auto alarms = [tab] { return tab->alarmList(); };
    auto isRegistered = [&] {
        // The list has several base classes, so its address is first converted to that of its
        // delegate part, the one the agent registers.
        for (auto &s : (*app->agent()).regTasks())
            if (s.get() == static_cast<TAVUAgentDelegate *>(alarms())) return true;
        return false;
    };
    ASSERT_TRUE(isRegistered());
    tabs()->select(2);
    advance(300);
    EXPECT_FALSE(alarms()->active());
    EXPECT_FALSE(isRegistered());
    push("Front door", cloud_stub::demo_message("demo01", 81));  // while hidden: ignored
    // The condition is never true, so the loop runs for its full time and gives the ignored push
    // every chance to show up.
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(alarms()->alarmArr().size(), 40u);
    tabs()->select(1);
    // The row count is 40 before the reload as well, so the second request is what tells that the
    // list was loaded again.
    ASSERT_TRUE(settleUntil(
        [&] { return asks().size() == 2 && alarms()->alarmArr().size() == 40 && isRegistered(); }));
    EXPECT_EQ(asks()[1].start, "2147483647");
    EXPECT_TRUE(alarms()->active());
    EXPECT_EQ(alarms()->alarmArr()[0]->msg_id, 81) << "the reloaded page replaced the list";
    push("Front door", cloud_stub::demo_message("demo01", 82));
    ASSERT_TRUE(settleUntil([&] { return alarms()->alarmArr()[0]->msg_id == 82; }, 5000));
    EXPECT_EQ(alarms()->alarmArr().size(), 41u);
}

// A token that cannot name a file: its picture is shown and nothing is written outside the
// camera's folder.
TEST_F(MessageList, UnsafeTokenIsShownButNeverAFile) {
    // Id 90 is above the demo history, which puts this message in row 0.
    cloud_stub::StoredMessage bad = cloud_stub::demo_message("demo01", 90);
    bad.img_thumb_token = "../x";
    bad.img_token = "../y";
    svc->add_message("demo01", bad);
    // The odd token delivers the picture of thumbnail 3, hence the colour expected below is that
    // of 3 and not of 90.
    svc->set_picture("../x", cloud_stub::demo_picture("demo01", "demo01_t3"));
    openMessages();
    ASSERT_EQ(alarms()->alarmArr()[0]->img, "../x");
    ASSERT_TRUE(visibleThumbnailsShown());
    EXPECT_TRUE(demoColoured(thumb(0)->image(), 3, false));
    // The loader must be idle before the folders are walked, or files still to be written would be
    // missed.
    ASSERT_TRUE(settleUntil(
        [&] { return alarms()->operation()->queued() == 0 && alarms()->operation()->running() == 0; }));
    size_t cached = 0;
    for (auto &e : fs::recursive_directory_iterator(p->sandbox())) {
        if (e.path().extension() != ".jpg") continue;
        // A picture is stored as its token plus .jpg, so ../x would end up as x.jpg one folder
        // above the camera's. The names are checked across the whole sandbox, the folder only for
        // pictures below tmp.
        EXPECT_NE(e.path().filename(), "x.jpg") << e.path();
        EXPECT_NE(e.path().filename(), "y.jpg") << e.path();
        if (e.path().string().rfind(home() + "/tmp/", 0) != 0) continue;
        EXPECT_EQ(e.path().parent_path().string(), home() + "/tmp/demo01") << e.path();
        ++cached;
    }
    // Without this the test would also pass if no picture were cached at all.
    EXPECT_GT(cached, 10u) << "the other thumbnails are cached";
}

}  // namespace
