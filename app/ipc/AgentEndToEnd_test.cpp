// The agent with its screens against the stand-in service, whole flows: real HTTP on loopback, real
// workers, the manual clock for the agent's timers. The screens are recording delegates that note
// each call and its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/agent_testing.h"
#include "mcore/printf_ex.h"

using namespace ipc;
using namespace ipc::testing;

namespace {

// Keeps each screen that make_screen hands out, so that TearDown can check the threads of them
// all. A screen taken from screen() directly is not in the list and skips that check.
struct AgentEndToEndConcurrency : AgentFixture {
    // Every screen of a test, to check their threads at the end.
    std::vector<ScreenPtr> screens;

    // The set names the callbacks the screen implements. Tests narrow it where a screen should
    // take part in a few callbacks only, such as LoginDone for the sign-in.
    ScreenPtr make_screen(std::set<TAVUCallback> impl = RecordingScreen::all()) {
        screens.push_back(screen(std::move(impl)));
        return screens.back();
    }
    // The thread check comes before the fixture's own tear-down, so it covers the calls recorded
    // during the test body, while the fixture is still whole.
    void TearDown() override {
        for (auto &s : screens) EXPECT_TRUE(s->allOnMain());
        AgentFixture::TearDown();
    }
    // Registers the list screen and waits for the queue, the subscription and the list.
    void register_list(const ScreenPtr &list, const char *type = "ccm_msg") {
        // The count is taken before registering, because the wait below is for one more list than
        // before. A screen that already has lists therefore cannot satisfy it early.
        const int lists = list->deviceLists;
        agent->TAVU_RegMMQ(type, std::nullopt, std::nullopt, list);
        ASSERT_TRUE(pump_until([&] { return list->deviceLists > lists && !qid().empty(); }));
    }
    // Waits until the service holds a request on the agent's current queue. The id is read afresh
    // on each poll, so the wait follows a queue that is replaced meanwhile. Tests call it before a
    // push that is expected to count 1.
    bool wait_held() {
        return pump_until([&] {
            auto q = svc->queues().queue(qid());
            return q && q->held;
        });
    }
};

// Builds a message whose date and thumbnail token follow from its id, so larger ids are also
// newer. For example, message(4, "record", 4000) has type "record", date 1400000004, token "th4"
// and a length of 4000 ms; a code other than "record" gives type "alarm".
cloud_stub::StoredMessage message(int64_t id, const std::string &code = "motion", int64_t length = 0) {
    cloud_stub::StoredMessage m;
    m.msg_id = id;
    m.code = code;
    m.type = code == "record" ? "record" : "alarm";
    m.date = 1400000000 + id;
    m.img_thumb_token = "th" + std::to_string(id);
    m.video_length = length;
    return m;
}

// Atomic because the counted line may be logged on a worker thread while the test thread polls the
// number.
std::atomic<int> g_failed_creates{0};
// Recognises a failed queue creation by the wording of its log line, so a change to that text must
// be made here too. The line is searched by its given length, without relying on a terminating
// zero.
void count_create_failures(void *, const char *line, size_t len) {
    static const char kNeedle[] = "failed when mmq-create";
    if (std::string_view(line, len).find(kNeedle) != std::string_view::npos) g_failed_creates.fetch_add(1);
}

}  // namespace

// Follows one session through the screens in the order a user would open them. The steps build on
// each other: the pushed message 5 is counted again on the message page, and the camera picture
// set here comes back in the snapshot.
TEST_F(AgentEndToEndConcurrency, WholeFlowFromSignInToSignOut) {
    auto one = *svc->camera("1camone");
    one.picture = jpeg_of(0, 180, 0, 12, 10);
    svc->add_camera(one);
    svc->add_message("1camone", message(3));
    svc->add_message("1camone", message(4, "record", 4000));
    // Only the recording, message 4, gets a picture, under the token that message() derives from
    // its id; the recording screen's refreshImage is expected for that id.
    svc->set_picture("th4", jpeg_of(200, 0, 0));

    // Sign-in, then the list screen: queue, subscription, device list.
    make_agent();
    ScreenPtr login = make_screen({TAVUCallback::LoginDone});
    sign_in(login);
    ScreenPtr list =
        make_screen({TAVUCallback::MMQInfo, TAVUCallback::DeviceList, TAVUCallback::refreshSrceen});
    register_list(list);
    EXPECT_EQ(agent->devList().counts(), 2);
    ASSERT_EQ(svc->subscriptions().size(), 1u);
    EXPECT_EQ(svc->subscriptions()[0].qid, qid());

    // A pushed alarm and a device-state push.
    ASSERT_TRUE(wait_held());
    EXPECT_EQ(svc->push_message("1camone", message(5)), 1u);
    ASSERT_TRUE(pump_until([&] { return list->infos.size() == 1; }));
    EXPECT_EQ(list->infos[0]->msg_id, 5);
    // The push also moves the device's highest message id, here past the stored 3 and 4.
    EXPECT_EQ(agent->devList().getDevice("1camone")->maxMsgID(), 5);
    // Waited for again because the first push has used up the request that was held; the agent has
    // to come back to the queue before the next one.
    ASSERT_TRUE(wait_held());
    // Camera state travels the same way as alarms: it reaches the screen through MMQInfo as an
    // item of type "device", and the device list takes over the new status.
    EXPECT_EQ(svc->push_device_state("1camtwo", "online"), 1u);
    ASSERT_TRUE(pump_until([&] { return list->infos.size() == 2; }));
    EXPECT_EQ(list->infos[1]->type, "device");
    EXPECT_EQ(agent->devList().getDevice("1camtwo")->status(), Text("online"));

    // The live screen: play, a recording kept alive once, stopped.
    ScreenPtr live = make_screen();
    agent->TAVU_Play("1camone", "p1", 15, "rtdp", live);
    ASSERT_TRUE(wait_call(live, "PlayDone"));
    EXPECT_EQ(live->last("PlayDone").text, Text("rtdp://stub/1camone/p1"));
    // The same call starts and stops a recording, depending on whether one is running. This one
    // starts it and sends the first ccm_record_task_set.
    agent->TAVU_Record("1camone", live);
    ASSERT_TRUE(wait_call(live, "RecordDone"));
    ASSERT_TRUE(agent->isRecording());
    EXPECT_TRUE(svc->recording("1camone"));
    // One keep period on the manual clock produces one more request: the start was the first, so
    // the two periods bring the count to 2 and then 3. Each request is awaited before the clock
    // moves again.
    p->manual_loop().advance(TAVUAgent::kKeepRecordMs);
    ASSERT_TRUE(pump_until([&] { return sent("ccm_record_task_set") == 2; }));
    p->manual_loop().advance(TAVUAgent::kKeepRecordMs);
    ASSERT_TRUE(pump_until([&] { return sent("ccm_record_task_set") == 3; }));
    EXPECT_TRUE(svc->recording("1camone")) << "kept past the first 60 s";
    agent->TAVU_Record("1camone", live);
    // Waits for the second RecordDone, since the one from the start is still in the screen's
    // record and would end a plain wait at once.
    ASSERT_TRUE(wait_call(live, "RecordDone", 2));
    EXPECT_FALSE(agent->isRecording());
    EXPECT_FALSE(svc->recording("1camone"));
    EXPECT_EQ(stub->requests("ccm_record_task_set").back().get("task_keep"), Text("-1"));

    // The message screen, the recording screen with its thumbnail, a snapshot.
    ScreenPtr messages = make_screen();
    agent->TAVU_GetInfoList("1camone", TAVUAgent::kNewestPage, messages);
    ASSERT_TRUE(wait_call(messages, "GetInfoListDone"));
    // The two stored messages and the pushed one make three, newest first, so 5 leads.
    ASSERT_EQ(messages->last("GetInfoListDone").list.size(), 3u);
    EXPECT_EQ(messages->last("GetInfoListDone").list[0]->msg_id, 5);
    ScreenPtr records = make_screen();
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, records);
    ASSERT_TRUE(wait_call(records, "GetRecordListDone"));
    ASSERT_EQ(records->last("GetRecordListDone").list.size(), 1u);
    // The thumbnail arrives after the list, in a callback of its own that names the message it
    // belongs to.
    ASSERT_TRUE(wait_call(records, "refreshImage"));
    EXPECT_EQ(records->last("refreshImage").msgId, std::optional<int64_t>(4));
    agent->TAVU_Snapshot("1camone", live);
    ASSERT_TRUE(wait_call(live, "SnapshotDone"));
    ASSERT_TRUE(live->last("SnapshotDone").img);
    // The width 12 is the one given to jpeg_of for this camera, which shows that its own picture
    // came back.
    EXPECT_EQ(live->last("SnapshotDone").img->width, 12);

    // The last screen leaves: the queue goes and the session closes.
    const std::string q = qid();
    // The list screen is the only one registered, so its leaving takes down both queue and
    // session. The queue id was copied beforehand to compare it with the mmq_destroy request.
    agent->TAVU_UnregMMQ("ccm_msg", std::nullopt, std::nullopt, list);
    ASSERT_TRUE(
        pump_until([&] { return sent("mmq_destroy") == 1 && sent("cacs_logout_req") == 1 && idle(); }));
    EXPECT_EQ(stub->requests("mmq_destroy")[0].get("qid"), Text(q));
    EXPECT_EQ(svc->session_count(), 0u);
    // The stand-in accepted every request, node ids included.
    for (auto &v : svc->verdicts()) EXPECT_EQ(v.result, "") << v.type << ": " << v.detail;
    EXPECT_EQ(sent("cacs_login_req"), 1u) << "no silent sign-in was needed";
}

// The session is dropped on the service's side only, so the agent finds out when its next request
// is refused. It must then sign in again, resend that request and replace its queue, with the
// screen seeing just a successful answer.
TEST_F(AgentEndToEndConcurrency, SessionInvalidatedMidFlowSignsInSilentlyAndRebuildsTheQueue) {
    sign_in();
    ScreenPtr list = make_screen({TAVUCallback::MMQInfo, TAVUCallback::DeviceList});
    register_list(list);
    const std::string first = qid();
    ASSERT_TRUE(wait_held());
    ASSERT_EQ(svc->invalidate_session(0, kUser), 1u);

    ScreenPtr live = make_screen();
    agent->TAVU_Play("1camone", "p1", 15, "rtdp", live);
    ASSERT_TRUE(wait_call(live, "PlayDone"));
    EXPECT_TRUE(live->last("PlayDone").ok) << "answered after the resend";
    // One play was refused and one resent; the two sign-ins are the original and the silent one.
    EXPECT_EQ(sent("ccm_play"), 2u);
    EXPECT_EQ(sent("cacs_login_req"), 2u);
    auto plays = svc->verdicts("ccm_play");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[0].result, "accounts.sid.invalid");
    EXPECT_EQ(plays[1].result, "");

    // "againmmq": a new queue, subscribed under the new session; the old one is destroyed.
    ASSERT_TRUE(
        pump_until([&] { return !qid().empty() && qid() != first && svc->subscriptions().size() == 2; }));
    ASSERT_TRUE(pump_until([&] { return sent("mmq_destroy") >= 1; }));
    EXPECT_EQ(stub->requests("mmq_destroy")[0].get("qid"), Text(first));
    EXPECT_EQ(svc->subscriptions()[1].qid, qid());

    // Later pushes come on the new queue.
    ASSERT_TRUE(wait_held());
    EXPECT_EQ(svc->push_message("1camtwo", message(9)), 1u);
    ASSERT_TRUE(pump_until([&] { return list->infos.size() == 1; }));
    EXPECT_EQ(list->infos[0]->sn, "1camtwo");
    EXPECT_EQ(list->infos[0]->msg_id, 9);
    // The service no longer knows the first queue, so the push above can only have come through
    // the new one.
    EXPECT_EQ(svc->queues().queue(first), std::nullopt);
}

TEST_F(AgentEndToEndConcurrency, ServiceStoppedFailsTheWaitingScreensAndTheQueueReturnsWithIt) {
    sign_in();
    ScreenPtr list = make_screen({TAVUCallback::MMQInfo, TAVUCallback::DeviceList});
    register_list(list);
    // Remembered so that the list arriving after the restart can be told from those already
    // received.
    const int lists = list->deviceLists;
    stop_service();

    // Every waiting screen gets its failure.
    ScreenPtr s = make_screen();
    agent->TAVU_Play("1camone", "p1", 15, "rtdp", s);
    agent->TAVU_Record("1camone", s);
    agent->TAVU_Snapshot("1camone", s);
    agent->TAVU_GetInfoList("1camone", TAVUAgent::kNewestPage, s);
    agent->TAVU_GetRecordList("1camone", TAVUAgent::kNewestPage, s);
    agent->TAVU_GetVideoSource("1camone", s);
    ScreenPtr other = make_screen();
    agent->TAVU_AddDevice("1camnew", "pw", other);
    agent->TAVU_DelDevice("1camtwo", other);
    agent->TAVU_ChangePassword(kPassword, "x12345", 0, other);
    agent->TAVU_Replay("1camone", "v1", "rtdp", other);
    // Pairs each screen with the answer it waits for. The loop below demands a count of exactly
    // one, so a missing failure and a repeated one both fail the test.
    const std::vector<std::pair<ScreenPtr, const char *>> waits = {
        {s, "PlayDone"},          {s, "RecordDone"},        {s, "SnapshotDone"},
        {s, "GetInfoListDone"},   {s, "GetRecordListDone"}, {s, "GetVideoSourceDone"},
        {other, "AddDeviceDone"}, {other, "DelDeviceDone"}, {other, "ChangePasswordDone"},
        {other, "ReplayDone"}};
    ASSERT_TRUE(pump_until([&] {
        for (auto &[who, name] : waits)
            if (who->count(name) != 1) return false;
        return agent->snapshotsRunning() == 0;
    }));
    for (auto &[who, name] : waits) EXPECT_FALSE(who->last(name).ok) << name;
    EXPECT_EQ(s->last("PlayDone").text, Text(""));
    EXPECT_EQ(other->last("AddDeviceDone").text, Text("mcs_add_device_failed"));
    EXPECT_EQ(other->last("ChangePasswordDone").text, Text("mcs_change_password_failed"));
    // The two lists report failure differently: the message list has bound set and the recording
    // list does not.
    EXPECT_TRUE(s->last("GetInfoListDone").bound);
    EXPECT_FALSE(s->last("GetRecordListDone").bound);

    // The app goes to the background and comes back meanwhile: the queue cannot be made, and the
    // watchdog tries again on every tick from the eleventh on.
    g_failed_creates = 0;
    printf_ex_capture_set(count_create_failures, nullptr);
    p->notifications().post(platform::kAppWillResignActive);
    p->notifications().post(platform::kAppDidBecomeActive);
    // Coming back to the foreground makes the first attempt. Waiting for the queue thread to end
    // as well keeps that attempt from overlapping the ticks that follow.
    ASSERT_TRUE(
        pump_until([&] { return g_failed_creates.load() == 1 && agent->utils()->mmqThreads() == 0; }));
    for (int tick = 1; tick <= 10; ++tick) p->manual_loop().advance(TAVUAgent::kWatchdogMs);
    // Gives an attempt started too early real time to show up before the count is checked.
    settle(100);
    EXPECT_EQ(g_failed_creates.load(), 1) << "nothing before the eleventh tick";
    for (int tick = 11; tick <= 13; ++tick) {
        p->manual_loop().advance(TAVUAgent::kWatchdogMs);
        ASSERT_TRUE(pump_until([&] {
            // The foreground attempt counts as 1 and each tick from the eleventh adds one: tick 11
            // gives 2, tick 12 gives 3, tick 13 gives 4.
            return g_failed_creates.load() == tick - 9 && agent->utils()->mmqThreads() == 0;
        })) << "tick "
            << tick;
    }
    printf_ex_capture_set(nullptr, nullptr);
    EXPECT_FALSE(agent->utils()->activeQid());

    // The service is back on its address: the next tick makes the queue, the list returns.
    start_service(port);
    // A single tick is enough, because the quiet first ten ticks are already behind.
    p->manual_loop().advance(TAVUAgent::kWatchdogMs);
    ASSERT_TRUE(pump_until([&] { return !qid().empty() && list->deviceLists > lists; }, 30000));
    EXPECT_EQ(agent->devList().counts(), 2);
    // The count covers the restarted service only, so the sign-in at the start of the test is not
    // in it.
    EXPECT_EQ(sent("cacs_login_req"), 1u) << "the session came back by a silent sign-in";
    // Pushes reach the queue that the new session subscribed.
    ASSERT_TRUE(pump_until([&] {
        // A queue id alone is not enough here: the latest subscription must name this queue, the
        // queue must belong to the user, and a request must be held on it.
        auto subs = svc->subscriptions();
        auto q = svc->queues().queue(qid());
        return !subs.empty() && subs.back().qid == qid() && q && q->owner == kUser && q->held;
    }));
    EXPECT_EQ(svc->push_message("1camone", message(11)), 1u);
    ASSERT_TRUE(pump_until([&] { return !list->infos.empty(); }));

    // The agent goes: no thread is left.
    const auto t0 = std::chrono::steady_clock::now();
    agent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3))
        << "the queue thread ended in time";
    // Detached threads cannot be joined, so their number is polled until it reaches zero.
    EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }, 3000));
}

// The old mode is set before the sign-in, after which srvSpv() is false and the agent uses the
// older request names. The screens' calls and answers stay the same as with a current server.
TEST_F(AgentEndToEndConcurrency, OlderServerSeesOlderNamesAndTheScreensStillGetTheirAnswers) {
    ASSERT_TRUE(svc->set_old_server(true));
    for (int64_t id = 1; id <= 3; ++id) svc->add_message("1camone", message(id));
    sign_in();
    EXPECT_FALSE(agent->utils()->srvSpv());
    ScreenPtr list = make_screen({TAVUCallback::MMQInfo, TAVUCallback::DeviceList});
    // The older server knows the message type as "ccm_message", so the list registers under that
    // name instead of the default.
    register_list(list, "ccm_message");
    EXPECT_EQ(agent->devList().counts(), 2);
    EXPECT_EQ(agent->devList().getDevice("1camone")->nick, Text("nick-1camone"));
    EXPECT_EQ(sent("CcmSubscribeRequest"), 1u);
    EXPECT_EQ(sent("CcmGetSubDevicesRequest"), 1u);

    ScreenPtr live = make_screen();
    agent->TAVU_Play("1camone", "p1", 15, "rtdp", live);
    ASSERT_TRUE(wait_call(live, "PlayDone"));
    EXPECT_TRUE(live->last("PlayDone").ok);
    EXPECT_EQ(live->last("PlayDone").text, Text("rtdp://stub/1camone/p1"));
    ASSERT_EQ(sent("GetStreamUriRequest"), 1u);
    EXPECT_EQ(sent("ccm_play"), 0u);
    // The transport is still passed on, but in the older request's own field.
    EXPECT_EQ(stub->requests("GetStreamUriRequest")[0].get("Setup_Trans_Proto"), Text("rtdp"));

    ScreenPtr messages = make_screen();
    agent->TAVU_GetInfoList("1camone", TAVUAgent::kNewestPage, messages);
    ASSERT_TRUE(wait_call(messages, "GetInfoListDone"));
    const Call page = messages->last("GetInfoListDone");
    EXPECT_TRUE(page.ok);
    ASSERT_EQ(page.list.size(), 3u);
    EXPECT_EQ(page.list[0]->msg_id, 3);
    EXPECT_EQ(page.list[0]->img, "th3");
    EXPECT_TRUE(page.bound);
    EXPECT_EQ(sent("ccm_message_search"), 1u);

    // Pushes come under the older key.
    ASSERT_TRUE(wait_held());
    EXPECT_EQ(svc->push_message("1camtwo", message(7)), 1u);
    ASSERT_TRUE(pump_until([&] { return list->infos.size() == 1; }));
    EXPECT_EQ(list->infos[0]->msg_id, 7);
    for (auto &v : svc->verdicts()) EXPECT_EQ(v.result, "") << v.type << ": " << v.detail;
}
