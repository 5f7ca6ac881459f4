/*
 * Checks the agent's recording, list, snapshot and replay operations from the side of a screen.
 * Some tests sign in and run whole requests against a stub service, then compare what the screen
 * was told with what the service received. Others skip the network: they put the callback keys in
 * place by hand and feed reply texts straight to the handlers. Keep-alive time passes only when a
 * test advances the manual clock, whereas network and worker results need waiting with wait_call
 * or pump_until. A check that something did not happen is preceded by settle where a late request
 * could still arrive.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/agent_testing.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

using RecordsTest = AgentFixture;

// Returns the names of the keys currently held, which shows whether an operation let go of its
// screen or still keeps it.
std::set<std::string> keys(TAVUAgent &a) {
    std::set<std::string> out;
    for (auto &[k, v] : a.callbackRef()) out.insert(k);
    return out;
}

// The keep values sent so far, with the camera each went to.
std::vector<std::pair<std::string, std::string>> keeps(const cloud_stub::Server &s) {
    std::vector<std::pair<std::string, std::string>> out;
    // A missing field is recorded as an empty text instead of skipping the request, so the number
    // of pairs equals the number of requests sent.
    for (auto &r : s.requests("ccm_record_task_set"))
        out.emplace_back(r.get("sess_sn").value_or(""), r.get("task_keep").value_or(""));
    return out;
}

// A stored message that the service's "record" filter lets through. The length decides whether the
// agent lists it: 0 is dropped.
cloud_stub::StoredMessage recording(int64_t id, const std::string &thumb, int64_t length) {
    cloud_stub::StoredMessage m;
    m.msg_id = id;
    m.type = "record";
    m.code = "record";
    m.date = 1400000000 + id;
    m.img_thumb_token = thumb;
    m.video_token = "v" + std::to_string(id);
    m.video_length = length;
    return m;
}

// Sets no type and no length, so this message belongs to the message list and is left out of a
// recording list.
cloud_stub::StoredMessage alarm_message(int64_t id) {
    cloud_stub::StoredMessage m;
    m.msg_id = id;
    m.date = 1400000000 + id;
    m.img_thumb_token = "a" + std::to_string(id);
    return m;
}

// Gives codec, width and height as one line, such as "mjpeg,8,6" and a line break. Error output is
// merged in and marked "failed: ", so a broken or missing file shows its reason in the failed
// comparison. The ffprobe tool has to be installed.
std::string ffprobe(const std::string &path) {
    int rc = 0;
    std::string out = test_support::run(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "' 2>&1", &rc);
    return rc == 0 ? out : "failed: " + out;
}

}  // namespace

// ---- recording ----------------------------------------------------------------------------------------

TEST_F(RecordsTest, RecordingStartsKeepsAliveEveryFiftySecondsAndStopsTheStartingCamera) {
    sign_in();
    ScreenPtr s = screen();
    std::vector<bool> seen;  // isRecording as the screen reads it in its callback
    // The flag is read inside the callback, because the rule under test is that the agent changes
    // its state before it calls the screen.
    s->onRecordDone = [&] { seen.push_back(agent->isRecording()); };
    auto cam2 = *svc->camera("1camtwo");
    // cam2 is a copy, so the changed setting reaches the service only when the camera is added
    // again.
    ASSERT_TRUE(cam2.set_setting("record", "sd_ready", "0"));
    svc->add_camera(cam2);

    // A camera whose card is not ready: no keep is sent.
    agent->TAVU_Record("1camtwo", s);
    ASSERT_TRUE(wait_call(s, "RecordDone"));
    EXPECT_FALSE(s->last("RecordDone").ok);
    EXPECT_EQ(s->last("RecordDone").text, Text("mcs_sdcard_not_ready"));
    EXPECT_TRUE(keeps(*stub).empty());

    // The start sends "60000" at once; the screen reads isRecording true.
    agent->TAVU_Record("1camone", s);
    // The number is the total of RecordDone calls so far: the refused tap on 1camtwo and this
    // start.
    ASSERT_TRUE(wait_call(s, "RecordDone", 2));
    EXPECT_TRUE(s->last("RecordDone").ok);
    EXPECT_EQ(s->last("RecordDone").text, std::nullopt);
    EXPECT_EQ(seen.back(), true);
    EXPECT_EQ(agent->recordingSn(), Text("1camone"));
    EXPECT_NE(agent->keepRecord_timer(), 0u);
    EXPECT_TRUE(svc->recording("1camone"));
    using K = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(keeps(*stub), (K{{"1camone", "60000"}}));

    // A tap on the other camera (card not ready) changes nothing of the running recording.
    agent->TAVU_Record("1camtwo", s);
    ASSERT_TRUE(wait_call(s, "RecordDone", 3));
    EXPECT_EQ(s->last("RecordDone").text, Text("mcs_sdcard_not_ready"));
    EXPECT_TRUE(agent->isRecording());

    // Keep-alives every 50 s on the manual clock, to the starting camera.
    p->manual_loop().advance(49999);
    settle(100);
    EXPECT_EQ(keeps(*stub).size(), 1u);
    p->manual_loop().advance(1);
    // Waiting for idle() as well lets the answer be handled before the clock moves on, so the
    // keep-alives do not overlap.
    ASSERT_TRUE(pump_until([&] { return keeps(*stub).size() == 2 && idle(); }));
    p->manual_loop().advance(50000);
    ASSERT_TRUE(pump_until([&] { return keeps(*stub).size() == 3 && idle(); }));
    EXPECT_EQ(keeps(*stub), (K{{"1camone", "60000"}, {"1camone", "60000"}, {"1camone", "60000"}}));
    EXPECT_TRUE(svc->recording("1camone")) << "kept alive at 100 s";
    // The three calls are the refused tap, the start and the second refused tap.
    EXPECT_EQ(s->count("RecordDone"), 3u) << "a good keep-alive tells nobody";

    // The stop, tapped on the other camera whose card is ready now, goes to the starting one.
    ASSERT_TRUE(cam2.set_setting("record", "sd_ready", "1"));
    svc->add_camera(cam2);
    agent->TAVU_Record("1camtwo", s);
    ASSERT_TRUE(wait_call(s, "RecordDone", 4));
    EXPECT_TRUE(s->last("RecordDone").ok);
    EXPECT_EQ(seen.back(), false);
    EXPECT_EQ(keeps(*stub).back(), (std::pair<std::string, std::string>{"1camone", "-1"}));
    EXPECT_FALSE(svc->recording("1camone"));
    EXPECT_FALSE(svc->recording("1camtwo"));
    EXPECT_EQ(agent->keepRecord_timer(), 0u);
    EXPECT_FALSE(keys(*agent).count("record"));
    // Three more intervals; a timer left running would have sent three more keep-alives.
    p->manual_loop().advance(150000);
    settle();
    // The four are the start, two keep-alives and the stop.
    EXPECT_EQ(keeps(*stub).size(), 4u) << "no keep-alive after the stop";
    EXPECT_TRUE(s->allOnMain());
}

TEST_F(RecordsTest, FailedKeepAliveEndsTheRecordingAndReportsTrue) {
    sign_in();
    ScreenPtr s = screen();
    agent->TAVU_Record("1camone", s);
    ASSERT_TRUE(wait_call(s, "RecordDone"));
    ASSERT_TRUE(agent->isRecording());
    // Set only after the start was confirmed, so the one refusal hits the keep-alive and not the
    // start.
    svc->fail_next("ccm_record_task_set", 1, "dev.offline");
    p->manual_loop().advance(TAVUAgent::kKeepRecordMs);
    ASSERT_TRUE(wait_call(s, "RecordDone", 2));
    // True although the keep-alive failed: it announces the end of the recording, which the screen
    // recognises from isRecording() being false.
    EXPECT_TRUE(s->last("RecordDone").ok);
    EXPECT_FALSE(agent->isRecording());
    EXPECT_EQ(agent->keepRecord_timer(), 0u);
    p->manual_loop().advance(3 * TAVUAgent::kKeepRecordMs);
    settle();
    // The start and the failed keep-alive. Three further intervals added nothing, so the timer is
    // gone.
    EXPECT_EQ(keeps(*stub).size(), 2u) << "no keep-alive after the failed one";
    // The next tap starts anew.
    agent->TAVU_Record("1camone", s);
    ASSERT_TRUE(wait_call(s, "RecordDone", 3));
    EXPECT_TRUE(agent->isRecording());
    EXPECT_EQ(keeps(*stub).back().second, "60000");
}

TEST_F(RecordsTest, RecordingFailuresAndTheirKeys) {
    // No sign-in is needed, as the replies go directly to the handlers.
    make_agent();
    ScreenPtr s = screen();
    // Stands in for the setRef call of TAVU_Record; without it the handlers would find no screen
    // to report to.
    agent->callbackRef()["record"] = TAVUAgentDelegatePtr(s);
    // The status query failed: false, the key stays.
    for (const char *text :
         {"{data:{ret:{code:\"x\"}}}", "{data:{}}", "{type:\"ccm_record_task_get_ack\"}"}) {
        // The three texts are a ret with an error code, data without ret, and a message without
        // data; retSuccess refuses each of them.
        agent->getRecordStatus(reply(text));
        EXPECT_FALSE(s->last("RecordDone").ok) << text;
        EXPECT_EQ(s->last("RecordDone").text, std::nullopt) << text;
        EXPECT_TRUE(keys(*agent).count("record"));
    }
    // The empty ret counts as success, so this reply gets past the first check and fails on the
    // card value, the number 1.0 instead of the text "1".
    agent->getRecordStatus(reply("{data:{ret:{},sd_ready:1.0}}"));
    EXPECT_EQ(s->last("RecordDone").text, Text("mcs_sdcard_not_ready")) << "exactly \"1\"";
    // The start refused: false, the key goes, nothing records.
    agent->onRecord(reply("{data:{ret:{code:\"dev.busy\"}}}"), "1camone");
    EXPECT_FALSE(s->last("RecordDone").ok);
    EXPECT_FALSE(keys(*agent).count("record"));
    EXPECT_FALSE(agent->isRecording());
    EXPECT_EQ(agent->keepRecord_timer(), 0u);
}

// ---- the recording list and its thumbnails
// ------------------------------------------------------------------

TEST_F(RecordsTest, RecordingPageDropsEmptyEntriesAndLoadsThumbnailsFromCacheOrService) {
    sign_in();
    // The sizes tell the sources apart later: the cached picture is 4 wide, the one from the
    // service 8, and the placeholder 96.
    const std::string red = jpeg_of(250, 0, 0), blue = jpeg_of(0, 0, 250, 4, 2);
    // One message for each path: 100 has to be downloaded, 101 has no length and is dropped, 102
    // is found in the cache, and 103 is no recording, so the filter removes it.
    svc->add_message("1camone", recording(100, "t100", 5000));
    svc->add_message("1camone", recording(101, "t101", 0));
    svc->add_message("1camone", recording(102, "t102", 7000));
    svc->add_message("1camone", alarm_message(103));
    svc->set_picture("t100", red);
    svc->set_picture("t101", red);
    // t102 is cached already.
    const std::string folder = platform::path_join(p->paths().home(), "tmp/1camone");
    ASSERT_TRUE(platform::make_dirs(folder));
    ASSERT_TRUE(platform::write_file_atomic(folder + "/t102.jpg", blue));

    ScreenPtr s = screen();
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, s);
    ASSERT_TRUE(wait_call(s, "GetRecordListDone"));
    const Call page = s->last("GetRecordListDone");
    EXPECT_TRUE(page.ok);
    EXPECT_TRUE(page.bound) << "the page reached the oldest recording";
    // Newest first: 102, then 100.
    ASSERT_EQ(page.list.size(), 2u);
    EXPECT_EQ(page.list[0]->msg_id, 102);
    EXPECT_EQ(page.list[1]->msg_id, 100);
    ASSERT_TRUE(page.list[0]->real_img);
    EXPECT_EQ(page.list[0]->real_img->width, 4) << "from the cache file";
    ASSERT_TRUE(page.list[1]->real_img);
    EXPECT_EQ(page.list[1]->real_img->width, 96) << "the placeholder";
    auto req = stub->requests("ccm_msg_get").at(0);
    EXPECT_NE(req.target.find("dstart=2147483647"), std::string::npos) << req.target;
    // "%2d" is an encoded minus sign, so this is a count of -30: up to thirty entries back from
    // the start.
    EXPECT_NE(req.target.find("dcounts=%2d30"), std::string::npos) << req.target;
    EXPECT_EQ(req.get("filter"), Text("record"));

    // The miss is downloaded, shown through refreshImage on the main thread and stored.
    ASSERT_TRUE(pump_until([&] {
        return s->count("refreshImage") == 1 && agent->operation().running() == 0 &&
               agent->operation().queued() == 0;
    }));
    const Call refresh = s->last("refreshImage");
    EXPECT_TRUE(refresh.onMain);
    EXPECT_EQ(refresh.msgId, std::optional<int64_t>(100));
    ASSERT_TRUE(refresh.img);
    EXPECT_EQ(refresh.img->width, 8);
    auto pics = stub->requests("ccm_pic_get");
    ASSERT_EQ(pics.size(), 1u) << "the cached thumbnail is not fetched";
    EXPECT_EQ(pics[0].get("token"), Text("t100"));
    EXPECT_EQ(pics[0].get("sess_sn"), Text("1camone"));
    EXPECT_EQ(ffprobe(folder + "/t100.jpg"), "mjpeg,8,6\n");
    EXPECT_TRUE(keys(*agent).count("recordlist")) << "the thumbnails report to the list's screen";

    // A second look: both thumbnails come from the cache, nothing is fetched.
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, s);
    ASSERT_TRUE(wait_call(s, "GetRecordListDone", 2));
    // Gives a wrongly started download time to reach the stub before the requests are counted.
    settle();
    EXPECT_EQ(stub->requests("ccm_pic_get").size(), 1u);
    // Entry 100 had the 96 wide placeholder on the first look; a width of 8 shows that its stored
    // file was read.
    EXPECT_EQ(s->last("GetRecordListDone").list.at(1)->real_img->width, 8);

    // Later pages: 20 entries back from the id the screen gives.
    agent->TAVU_GetRecordList("1camone", 812, s);
    ASSERT_TRUE(wait_call(s, "GetRecordListDone", 3));
    req = stub->requests("ccm_msg_get").back();
    EXPECT_NE(req.target.find("dstart=812"), std::string::npos) << req.target;
    EXPECT_NE(req.target.find("dcounts=%2d20"), std::string::npos) << req.target;
    EXPECT_TRUE(s->allOnMain());
}

// Feeds the same reply to both list handlers. They agree on success but not on the bound: for
// failed and empty replies the recording list says false and the message list true.
TEST_F(RecordsTest, ListFailuresReportTheirBounds) {
    make_agent();
    auto dev = std::make_shared<MDevice>();
    dev->serialNumber = "c1";
    dev->setStatus("online");
    agent->devList().addDevice(dev);
    ScreenPtr s = screen();
    // The entries column counts recordings. The reply with ids 3 and 0 gives two of them, since
    // both have a length, but only one message, since id 0 is dropped there.
    struct Row {
        const char *reply;
        bool ok;
        size_t entries;
        bool recordBound, infoBound;
    } rows[] = {
        {nullptr, false, 0, false, true},
        {"{data:{ret:{code:\"accounts.sid.invalid\"}}}", false, 0, false, true},
        {"{data:{ret:{code:\"\"}}}", true, 0, false, true},
        {"{data:{ret:{code:\"\"},messages:{}}}", true, 0, false, true},
        {"{data:{messages:[],bound:1}}", true, 0, false, true},
        {"{data:{messages:[{msg_id:3,p:[{n:\"video_length\",v:\"10\"}]},{msg_id:0,p:[{n:\"video_length\",v:"
         "\"5\"}]}],"
         "bound:0}}",
         true, 2, false, false},
        {"{data:{messages:[{msg_id:3,p:[{n:\"video_length\",v:\"10\"}]}],bound:-1}}", true, 1, true, true},
        {"{data:{messages:[{msg_id:3,p:[{n:\"video_length\",v:\"10\"}]}],bound:\"1\"}}", true, 1, true, true},
    };
    for (const Row &r : rows) {
        const std::string label = r.reply ? r.reply : "(none)";
        // The keys are set anew for each row, because a page with messages removes "info".
        agent->callbackRef()["recordlist"] = TAVUAgentDelegatePtr(s);
        agent->callbackRef()["info"] = TAVUAgentDelegatePtr(s);
        agent->callbackRef()["info_sn"] = std::string("c1");
        agent->TAVU_getRecordListDone(r.reply ? reply(r.reply) : nullptr);
        agent->TAVU_getInfoListDone(r.reply ? reply(r.reply) : nullptr);
        const Call rec = s->last("GetRecordListDone"), info = s->last("GetInfoListDone");
        EXPECT_EQ(rec.ok, r.ok) << label;
        EXPECT_EQ(info.ok, r.ok) << label;
        EXPECT_EQ(rec.bound, r.recordBound) << label;
        EXPECT_EQ(info.bound, r.infoBound) << label;
        // Recordings keep entries with a length, messages those with an id.
        EXPECT_EQ(rec.list.size(), r.entries) << label;
        EXPECT_EQ(info.list.size(), r.entries == 2 ? 1u : r.entries) << label;
        EXPECT_TRUE(keys(*agent).count("recordlist")) << label;
        // A failed or empty reply leaves the "info" key in place, so the expected count is 1 for
        // rows without entries and 0 for the others.
        EXPECT_EQ(keys(*agent).count("info"), r.entries ? 0u : 1u) << label << ": the key goes with a page";
    }
    // The rows with recordings have queued thumbnail downloads; they are cancelled so that none
    // goes on past the test.
    agent->operation().cancel_all();
}

// ---- the message list
// -----------------------------------------------------------------------------------------

TEST_F(RecordsTest, MessagePageMovesTheReadMarkerIntoTheServiceRange) {
    make_agent();
    auto dev = std::make_shared<MDevice>();
    dev->serialNumber = "c1";
    dev->setStatus("online");
    agent->devList().addDevice(dev);
    ScreenPtr s = screen();
    // The rows build on one another: the device is not reset, so each one starts from the values
    // the row before it left.
    struct Row {
        const char *data;
        int64_t max, read, min, total;
    } rows[] = {
        // max_id 50 lowers a marker of 60.
        {"max_id:50,min_id:0,total:0", 50, 50, 0, 0},
        // min_id 70 raises it.
        {"max_id:0,min_id:70,total:12", 50, 70, 70, 12},
        // Zeros change nothing.
        {"max_id:\"0\",total:0", 50, 70, 70, 12},
        {"max_id:90,min_id:20", 90, 70, 20, 12},
    };
    // The start is a highest id of 80 and a read marker of 60, so the first row, with max_id 50,
    // has to lower both.
    dev->setMaxMsgID(80);
    dev->setReadedMsgID(60);
    for (const Row &r : rows) {
        agent->callbackRef()["info"] = TAVUAgentDelegatePtr(s);
        agent->callbackRef()["info_sn"] = std::string("c1");
        // The message with id 1 is needed because an empty page returns before the device's
        // counters are touched.
        agent->TAVU_getInfoListDone(
            reply(std::string("{data:{ret:{code:\"\"},messages:[{msg_id:1}],") + r.data + "}}"));
        EXPECT_EQ(dev->maxMsgID(), r.max) << r.data;
        EXPECT_EQ(dev->readedMsgID(), r.read) << r.data;
        EXPECT_EQ(dev->minMsgID(), r.min) << r.data;
        EXPECT_EQ(dev->aboutMsgIDCounts, r.total) << r.data;
    }
    // The highest id is now 90 and the marker 70, so this one device has unread messages.
    EXPECT_EQ(agent->devList().unreadDevCounts(), 1) << "the setters keep the list's count";
    // A negative highest id becomes 0 as an entry is taken.
    dev->setMaxMsgID(-5);
    // Only the screen's key is set again; "info_sn" is still there from the loop. The reply
    // carries no max_id, so the change to 0 can come only from taking entry 4.
    agent->callbackRef()["info"] = TAVUAgentDelegatePtr(s);
    agent->TAVU_getInfoListDone(reply("{data:{messages:[{msg_id:0},{msg_id:4}]}}"));
    EXPECT_EQ(dev->maxMsgID(), 0);
    EXPECT_EQ(s->last("GetInfoListDone").list.size(), 1u);
}

TEST_F(RecordsTest, MessagePagesAtTheService) {
    sign_in();
    // Together with the recording below this makes 46 messages, more than one first page of 40.
    for (int64_t id = 1; id <= 45; ++id) svc->add_message("1camone", alarm_message(id));
    svc->add_message("1camone", recording(46, "t46", 3000));
    MDevicePtr dev = agent->devList().getDevice("1camone");
    // The counters are written only to a device in the agent's list, so one is added if the
    // sign-in did not bring it.
    if (!dev) {
        dev = std::make_shared<MDevice>();
        dev->serialNumber = "1camone";
        dev->setStatus("online");
        agent->devList().addDevice(dev);
    }
    ScreenPtr s = screen();
    agent->TAVU_GetInfoList("1camone", TAVUAgent::kNewestPage, s);
    ASSERT_TRUE(wait_call(s, "GetInfoListDone"));
    Call page = s->last("GetInfoListDone");
    ASSERT_TRUE(page.ok);
    ASSERT_EQ(page.list.size(), 40u);
    // Forty entries back from 46 end at 7, which leaves 6 to 1 for the next page.
    EXPECT_EQ(page.list.front()->msg_id, 46);
    EXPECT_EQ(page.list.back()->msg_id, 7);
    EXPECT_FALSE(page.bound);
    EXPECT_EQ(page.list.front()->length, 3000);
    EXPECT_EQ(dev->maxMsgID(), 46);
    // The lowest id is that of the whole service range, not of this page, whose last entry is 7.
    EXPECT_EQ(dev->minMsgID(), 1);
    EXPECT_EQ(dev->aboutMsgIDCounts, 46);
    auto req = stub->requests("ccm_msg_get").back();
    EXPECT_NE(req.target.find("dcounts=%2d40"), std::string::npos) << req.target;
    // An empty filter: the message list takes recordings too, which is why 46 leads the page.
    EXPECT_EQ(req.get("filter"), Text(""));
    EXPECT_FALSE(keys(*agent).count("info"));

    // The start id itself is not repeated: from 7 the page holds 6 down to 1, fewer than the 20
    // asked for, and so reaches the bound.
    agent->TAVU_GetInfoList("1camone", 7, s);
    ASSERT_TRUE(wait_call(s, "GetInfoListDone", 2));
    page = s->last("GetInfoListDone");
    ASSERT_EQ(page.list.size(), 6u);
    EXPECT_EQ(page.list.front()->msg_id, 6);
    EXPECT_TRUE(page.bound) << "the oldest message";
    EXPECT_NE(stub->requests("ccm_msg_get").back().target.find("dcounts=%2d20"), std::string::npos);
}

// ---- snapshots
// ---------------------------------------------------------------------------------------------------

TEST_F(RecordsTest, SnapshotReachesTheScreenOnTheMainThread) {
    auto cam = *svc->camera("1camone");
    // A size of 16 by 12 differs from the 8 wide default, so the width shows that this very
    // picture arrived.
    cam.picture = jpeg_of(10, 200, 10, 16, 12);
    svc->add_camera(cam);
    sign_in();
    ScreenPtr s = screen();
    agent->TAVU_Snapshot("1camone", s);
    // The running count falls only after the callback and the removal of the key, so at zero both
    // can be checked.
    ASSERT_TRUE(pump_until([&] { return s->count("SnapshotDone") == 1 && agent->snapshotsRunning() == 0; }));
    const Call c = s->last("SnapshotDone");
    EXPECT_TRUE(c.onMain);
    ASSERT_TRUE(c.img);
    EXPECT_EQ(c.img->width, 16);
    EXPECT_FALSE(keys(*agent).count("snapshot"));
    auto pics = stub->requests("ccm_pic_get");
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].get("token"), Text("snap_1camone_1"));
    EXPECT_EQ(pics[0].get("sess_sn"), Text("1camone"));

    // A reply without token: no picture at once, nothing fetched, the key stays.
    stub->set_reply("ccm_snapshot",
                    cloud_stub::Reply{200, "{type:\"ccm_snapshot_ack\",data:{ret:{code:\"\"}}}"});
    agent->TAVU_Snapshot("1camone", s);
    ASSERT_TRUE(wait_call(s, "SnapshotDone", 2));
    EXPECT_FALSE(s->last("SnapshotDone").img);
    settle();
    EXPECT_EQ(stub->requests("ccm_pic_get").size(), 1u);
    // No download was started, and it is the download that removes the key.
    EXPECT_TRUE(keys(*agent).count("snapshot"));
    EXPECT_EQ(agent->snapshotsRunning(), 0);

    // A refused snapshot, and a token the service has no picture for.
    stub->set_reply(
        "ccm_snapshot",
        cloud_stub::Reply{200, "{type:\"ccm_snapshot_ack\",data:{ret:{code:\"dev.offline\"},token:\"t\"}}"});
    agent->TAVU_Snapshot("1camone", s);
    ASSERT_TRUE(wait_call(s, "SnapshotDone", 3));
    EXPECT_FALSE(s->last("SnapshotDone").img);
    stub->set_reply(
        "ccm_snapshot",
        cloud_stub::Reply{200, "{type:\"ccm_snapshot_ack\",data:{ret:{code:\"\"},token:\"nope\"}}"});
    agent->TAVU_Snapshot("1camone", s);
    ASSERT_TRUE(pump_until([&] { return s->count("SnapshotDone") == 4 && agent->snapshotsRunning() == 0; }));
    EXPECT_FALSE(s->last("SnapshotDone").img);
    // The first snapshot and the token "nope". The reply without token and the refused one sent no
    // picture request.
    EXPECT_EQ(stub->requests("ccm_pic_get").size(), 2u);
    EXPECT_TRUE(s->allOnMain());
}

// ---- replay
// ------------------------------------------------------------------------------------------------------

TEST_F(RecordsTest, ReplayGivesTheUrlOrFalse) {
    // Replay passes the camera, token and protocol on, and the stub builds its URL from them, so
    // the text below shows that all three arrived.
    sign_in();
    ScreenPtr s = screen();
    agent->TAVU_Replay("1camone", "v46", "rtdp", s);
    ASSERT_TRUE(wait_call(s, "ReplayDone"));
    EXPECT_TRUE(s->last("ReplayDone").ok);
    EXPECT_EQ(s->last("ReplayDone").text, Text("rtdp://stub/1camone/replay/v46"));
    EXPECT_TRUE(keys(*agent).count("replay"));
    // An empty URL, one that is an object instead of text, and none at all. The last has a good
    // ret, which shows that success hangs on the URL and not on the code.
    for (const char *text : {"{data:{url:\"\"}}", "{data:{url:{}}}", "{data:{ret:{code:\"\"}}}"}) {
        agent->TAVU_replay(reply(text));
        EXPECT_FALSE(s->last("ReplayDone").ok) << text;
        EXPECT_EQ(s->last("ReplayDone").text, std::nullopt) << text;
    }
    agent->TAVU_replay(nullptr);
    EXPECT_FALSE(s->last("ReplayDone").ok);
}

// ---- thumbnail tasks: cancelling, unsafe names
// ----------------------------------------------------------------------

TEST_F(RecordsTest, ListsAndReplayCancelQueuedThumbnailTasks) {
    sign_in();
    for (int64_t id = 1; id <= 6; ++id)
        svc->add_message("1camone", recording(id, "h" + std::to_string(id), 1000));
    // Held picture requests keep their tasks busy, so the split between running and queued tasks
    // stays fixed while it is checked.
    stub->set_hold("ccm_pic_get");
    ScreenPtr s = screen();
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, s);
    ASSERT_TRUE(wait_call(s, "GetRecordListDone"));
    ASSERT_TRUE(pump_until([&] { return sent("ccm_pic_get") == 2; }));
    EXPECT_EQ(agent->operation().queued(), 4u) << "two run, the rest wait";
    agent->TAVU_Replay("1camone", "v1", "rtdp", s);
    // Checked without any waiting, because the queue has to be empty by the time TAVU_Replay
    // returns.
    EXPECT_EQ(agent->operation().queued(), 0u);
    // The hold is still on, so the two running tasks can finish only by being cancelled, not by
    // getting their answer.
    ASSERT_TRUE(agent->operation().wait_idle(5000)) << "the running ones were cancelled too";
    stub->clear_controls("ccm_pic_get");
    ASSERT_TRUE(wait_call(s, "ReplayDone"));
    settle();
    // Still the first two requests: the four queued tasks never reached the service.
    EXPECT_EQ(sent("ccm_pic_get"), 2u);
    EXPECT_EQ(s->count("refreshImage"), 0u);
}

TEST_F(RecordsTest, ThumbnailTokenThatIsNoFileNameIsShownButNotCached) {
    sign_in();
    // From tmp/1camone this token would lead to x.jpg directly under the home folder, the place
    // where the test puts a file of its own.
    svc->add_message("1camone", recording(7, "../../x", 1000));
    // Seventy letters hold no separator or dot, yet this token must stay out of the cache too; the
    // file name check covers more than path characters.
    svc->add_message("1camone", recording(8, std::string(70, 'a'), 1000));
    svc->set_picture("../../x", jpeg_of(1, 2, 3));
    svc->set_picture(std::string(70, 'a'), jpeg_of(1, 2, 3));
    // A file where the token would point outside the cache: it must not be read either.
    ASSERT_TRUE(
        platform::write_file_atomic(platform::path_join(p->paths().home(), "x.jpg"), jpeg_of(9, 9, 9, 2, 2)));
    ScreenPtr s = screen();
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, s);
    ASSERT_TRUE(pump_until([&] {
        return s->count("refreshImage") == 2 && agent->operation().running() == 0 &&
               agent->operation().queued() == 0;
    }));
    // The planted file is 2 wide, so a width of 96 proves that it was not read in place of the
    // thumbnail.
    for (auto &e : s->last("GetRecordListDone").list) EXPECT_EQ(e->real_img->width, 96) << "placeholder";
    EXPECT_EQ(s->last("refreshImage").img->width, 8) << "the picture is still shown";
    // Nothing was written anywhere in the sandbox but the file the test made.
    std::vector<std::string> jpegs;
    for (auto &e : std::filesystem::recursive_directory_iterator(p->sandbox()))
        if (e.path().extension() == ".jpg") jpegs.push_back(e.path().string());
    EXPECT_EQ(jpegs, std::vector<std::string>{platform::path_join(p->paths().home(), "x.jpg")});
    // The camera's folder is missing as well, because the task gives up on the name before it
    // creates a folder.
    EXPECT_FALSE(std::filesystem::exists(platform::path_join(p->paths().home(), "tmp/1camone")));
}

// Ids above 2^32: the next page starts at the full id and each thumbnail names its whole id.
TEST_F(RecordsTest, IdsAboveThirtyTwoBitsPageAndReachTheirThumbnails) {
    sign_in();
    // 4294967296, the first value that does not fit into 32 bits. Cut to 32 bits, the ids below
    // would turn into 1, 2 and 3.
    const int64_t base = int64_t(1) << 32;
    for (int64_t i = 1; i <= 3; ++i) {
        svc->add_message("1camone", recording(base + i, "big" + std::to_string(i), 4000));
        svc->set_picture("big" + std::to_string(i), jpeg_of(10, 20, 30));
    }
    ScreenPtr s = screen();
    agent->TAVU_GetRecordList("1camone", base + 3, s);
    // Two pictures for three recordings: the page starts below base + 3 and leaves that one out.
    ASSERT_TRUE(pump_until([&] {
        return s->count("refreshImage") == 2 && agent->operation().running() == 0 &&
               agent->operation().queued() == 0;
    }));
    EXPECT_NE(stub->requests("ccm_msg_get").at(0).target.find("dstart=4294967299"), std::string::npos);
    const auto &page = s->last("GetRecordListDone").list;
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->msg_id, base + 2);
    // Two tasks can run at once, so the order of the refreshes is open; a set compares only which
    // ids came back.
    std::set<int64_t> ids;
    for (auto &c : s->calls)
        if (c.name == "refreshImage" && c.msgId) ids.insert(*c.msgId);
    EXPECT_EQ(ids, (std::set<int64_t>{base + 1, base + 2}));
}
