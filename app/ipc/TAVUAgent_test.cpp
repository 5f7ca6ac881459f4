/*
 * Runs the agent against a stub cloud service and checks both the requests it sends and the state
 * it keeps. The fixture signs in one user with two cameras, and recording screens register with
 * the agent; a test then pushes queue messages, posts app notifications or advances the clock.
 * Results from workers reach the agent through the main loop, so a test has to pump that loop
 * until a condition holds before it asserts. A few tests need no service and check the rules for
 * server versions, push environments and file names.
 */
#include "app/ipc/TAVUAgent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "mcore/json.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/service.h"

using namespace ipc;
using cloud_stub::QueueMessage;

namespace {

const char *const kUser = "alice@example.com";
const char *const kPassword = "secret1";

// A screen that notes each call, the thread it came on, and what it got.
struct Screen : TAVUAgentDelegate {
    // The set stands for the callbacks a screen implements. An empty set gives a screen that is
    // registered and yet hears nothing.
    explicit Screen(platform::MainLoop &l,
                    std::set<TAVUCallback> impl = {TAVUCallback::MMQInfo, TAVUCallback::DeviceList,
                                                   TAVUCallback::refreshSrceen})
        : loop(l), implements(std::move(impl)) {}
    platform::MainLoop &loop;
    std::set<TAVUCallback> implements;
    std::vector<std::string> calls;
    std::vector<AlarmInfoPtr> infos;
    std::vector<int32_t> listCounts;
    std::vector<std::string> refreshed;
    bool allOnMain = true;
    // Runs inside the agent's delivery, after the item has been noted, so a test can change
    // registrations half way through a push.
    std::function<void()> onInfo;

    bool respondsTo(TAVUCallback c) const override { return implements.count(c) > 0; }
    void note(const char *what) {
        // Latches: one call off the main thread leaves this false for the rest of the test.
        allOnMain = allOnMain && loop.is_main_thread();
        calls.push_back(what);
    }
    void TAVU_MMQInfo(const AlarmInfoPtr &info) override {
        note("MMQInfo");
        infos.push_back(info);
        if (onInfo) onInfo();
    }
    void TAVU_DeviceList(MDeviceList &list) override {
        note("DeviceList");
        listCounts.push_back(list.counts());
    }
    void refreshSrceen(const std::string &sn) override {
        note("refreshSrceen");
        refreshed.push_back(sn);
    }
};

// A small JPEG made by our encoder.
std::string small_jpeg() {
    platform::Image img;
    img.width = 8;
    img.height = 6;
    // Four bytes per pixel, 8 * 6 * 4 = 192 in all. If encoding fails the function returns an
    // empty string, which the caller has to check.
    img.rgba.assign(size_t(8 * 6 * 4), 200);
    return platform::encode_jpeg(img, 0.9).value_or("");
}

std::string device_item(const std::string &sn, int64_t msg_id, const std::string &status,
                        const std::string &nick, const std::string &version = "") {
    // Keys go unquoted, as in the other messages here. The doubled backslash puts an escaped line
    // break into the JSON, so "s.wifs" arrives as "net" plus a newline and shows whether the agent
    // trims it.
    return "{sn:\"" + sn + "\",type:\"device\",code:\"info\",msg_id:" + std::to_string(msg_id) +
           ",p:[{n:\"status\",v:\"" + status + "\"},{n:\"nick\",v:\"" + nick +
           "\"},{n:\"firmware_version\",v:\"" + version +
           "\"},{n:\"s.wifs\",v:\"net\\n\"},{n:\"s.wifq\",v:\"77\"}]}";
}

// Hands text straight to a handler without a request. Text that does not decode still gives a
// message object, so a null message has to be passed separately.
MJsonMsgPtr reply(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

// The agent signed in at the stand-in service (real HTTP on loopback, real workers), the manual
// clock for its timers.
struct TAVUAgentTest : ::testing::Test {
    // Declared first and therefore destroyed last, since the agent and its timers work on this
    // platform.
    std::unique_ptr<platform::TestPlatform> p;
    cloud_stub::Server stub;
    std::unique_ptr<cloud_stub::Service> svc;
    std::shared_ptr<TAVUAgent> agent;
    // Held as a member so that the port stays taken for the whole test and nothing else can start
    // answering on it.
    test_support::held_loopback_port refused;
    std::string dead;  // a URL whose connections are refused
    // What the service reports at sign-in. It lies above the last version without a queue, so
    // tests get a queue unless they change it before sign_in().
    std::string version = "13.05.01.00.00";

    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual platform::TestConfig config() { return {}; }

    void SetUp() override {
        p = platform::TestPlatform::create(config());
        ASSERT_EQ(stub.start(), 0);
        svc = std::make_unique<cloud_stub::Service>(stub);
        ASSERT_TRUE(svc->ready());
        svc->add_account(kUser, kPassword);
        for (const char *sn : {"1camone", "1camtwo"}) {
            cloud_stub::Camera cam;
            cam.sn = sn;
            cam.owner = kUser;
            cam.stat = "offline";  // no thumbnails unless a test wants them
            cam.nick = std::string("nick-") + sn;
            svc->add_camera(cam);
        }
        dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm";
        // Stored before any agent exists; it comes back as the apns_token of the subscription.
        p->defaults().set_string("token", "tok123");
    }

    // The order matters. The agent goes first, then its detached threads finish while the server
    // still answers, and only then do the service and the server stop. Stopping the server earlier
    // would leave workers talking to a closed port.
    void TearDown() override {
        agent.reset();
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        svc.reset();
        stub.stop();
    }

    SessionOptions options() {
        SessionOptions o;
        // Short steps, so that a failed pick is retried within milliseconds and does not stretch
        // the tests.
        o.mmq.backoff_step_ms = 20;
        o.mmq.backoff_steps = 5;
        return o;
    }

    void make_agent() {
        SessionConstants c;
        // These three values come from the running service, so both ends calculate with the same
        // numbers.
        c.prime = svc->prime();
        c.generator = svc->root();
        c.gateway_value = svc->gateway_public_value();
        // The one gateway that answers. The other list and the probes point at the refused port,
        // so the agent also has to cope with dead addresses.
        c.list_a = {stub.url("/gw")};
        c.list_b = {dead};
        c.probes = {dead};
        c.fallback = stub.url("/fallback");
        c.signup_account = "signup@example.com";
        agent = TAVUAgent::create(*p, c, options());
    }

    // A failed ASSERT in here ends this helper alone, not the calling test. An agent made earlier
    // is kept, which lets a test save its configuration before signing in.
    void sign_in() {
        // Set before the login, because the agent learns the server version while signing in.
        cloud_stub::DeviceFacts f;
        f.version = version;
        svc->set_device(f);
        if (!agent) make_agent();
        bool done = false;
        ASSERT_EQ(agent->utils()->tavuLogin(std::nullopt, kUser, TAVUMsgAgent::passwordDigest(kPassword),
                                            [&](const MJsonMsgPtr &m) {
                                                // A null message also ends the wait, so a failed
                                                // login shows up at once in the session id check
                                                // below instead of running into the time limit.
                                                if (!m || m->type() == Text("cacs_login_ack")) done = true;
                                            }),
                  0);
        // Waiting for the detached threads too keeps late sign-in requests out of the counts a
        // test makes afterwards.
        ASSERT_TRUE(pump_until([&] { return done && p->system_threads().live_detached() == 0; }));
        ASSERT_NE(agent->utils()->sid(), 0);
    }

    // Returns false when the time runs out first. With a condition that is always false it simply
    // keeps the loop running for that long, which is how the tests show that nothing further
    // happens.
    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }
    std::shared_ptr<Screen> screen(std::set<TAVUCallback> impl = {TAVUCallback::MMQInfo,
                                                                  TAVUCallback::DeviceList,
                                                                  TAVUCallback::refreshSrceen}) {
        return std::make_shared<Screen>(p->main_loop(), std::move(impl));
    }
    size_t sent(const std::string &type) const { return stub.requests(type).size(); }
    std::vector<std::string> types_sent() const {
        std::vector<std::string> out;
        // Picks repeat in the background for as long as a queue lives, so their number depends on
        // timing and would spoil exact comparisons.
        for (auto &r : stub.requests())
            if (r.type != "mmq_pick") out.push_back(r.type);
        return out;
    }
    // Registers the screen under "ccm_msg" and waits for the queue, the subscription and the list.
    void register_and_wait(const std::shared_ptr<Screen> &s, const Text &field = std::nullopt,
                           const Text &value = std::nullopt) {
        // Counted before registering, so a screen used a second time waits for a new list and not
        // for one it already has. This helper suits only registrations that fetch the list; a
        // second screen on a running queue would wait in vain.
        const size_t lists = s->listCounts.size();
        agent->TAVU_RegMMQ("ccm_msg", field, value, s);
        ASSERT_TRUE(pump_until([&] { return s->listCounts.size() > lists; }));
        ASSERT_TRUE(agent->utils()->activeQid());
    }
    // Empty while there is no queue. Tests that wait for a replacement check for that too, or the
    // gap between two queues would pass for a new one.
    std::string qid() const { return agent->utils()->activeQid().value_or(""); }
    // Pumps the main loop (the queue thread may wait for it) until a pick of the queue is held.
    bool wait_held() {
        return pump_until([&] {
            // The id is read afresh in each round, because a rebuild may change it during the
            // wait, and the queue may not exist yet.
            auto q = svc->queues().queue(qid());
            return q && q->held;
        });
    }
    std::string file_text() { return platform::read_file(agent->devListFilePath()).value_or(""); }
};

}  // namespace

// ---- the queue, the subscription and the list ---------------------------------------------------

TEST_F(TAVUAgentTest, FirstRegistrationCreatesTheQueueSubscribesAndFetchesTheList) {
    make_agent();
    TavuiConf conf;
    // Saved before the subscription is made; ring 3 is what turns into "msg3.mp3" below.
    conf.ring = 3;
    ASSERT_EQ(agent->utils()->utils().TAVU_SaveConf(conf), 0);
    sign_in();
    EXPECT_TRUE(agent->getDevicesListing()) << "true after set-up";
    auto a = screen(), b = screen();
    // Forgets the sign-in traffic, so the comparison below can name the whole sequence.
    stub.clear_requests();
    register_and_wait(a);
    // The order is part of the check: the subscription carries the queue id, which exists only
    // after the create reply.
    EXPECT_EQ(types_sent(), (std::vector<std::string>{"mmq_create", "ccm_subscribe", "ccm_devs_get"}));
    EXPECT_FALSE(agent->getDevicesListing());
    EXPECT_EQ(a->listCounts, std::vector<int32_t>{2});
    EXPECT_EQ(agent->devList().counts(), 2);
    EXPECT_TRUE(a->allOnMain);

    auto subs = svc->subscriptions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].user, kUser);
    EXPECT_EQ(subs[0].qid, qid());
    EXPECT_EQ(subs[0].sn, "");
    EXPECT_EQ(subs[0].apns_type, p->system().app().id);
    EXPECT_EQ(subs[0].apns_token, "tok123");
    EXPECT_EQ(subs[0].apns_token_prev, "");
    EXPECT_EQ(subs[0].apns_snd, "msg3.mp3");
    EXPECT_EQ(subs[0].apns_mode, "production");
    // The subscription carried the queue id: the queue is the user's now.
    EXPECT_EQ(svc->queues().queue(qid())->owner, kUser);
    // The watchdog runs, push notifications were asked for (server type "MS", sound on).
    EXPECT_NE(agent->onMMQing(), 0u);
    EXPECT_EQ(p->headless_ui().push_kinds(),
              unsigned(platform::push_badge | platform::push_sound | platform::push_alert));

    // A second screen while the queue runs: nothing is created, the list is not empty.
    stub.clear_requests();
    // Same type and no filter, so it shares the key of the first screen: two registered screens,
    // but one callback on the queue that serves both.
    agent->TAVU_RegMMQ("ccm_msg", std::nullopt, std::nullopt, b);
    pump_until([] { return false; }, 200);
    EXPECT_TRUE(types_sent().empty());
    EXPECT_EQ(agent->regTasks().size(), 2u);
    EXPECT_EQ(agent->utils()->mmqCallbacks("ccm_msg").size(), 1u) << "one callback per key";
    // It leaves; the queue stays for the first.
    agent->TAVU_UnregMMQ("ccm_msg", std::nullopt, std::nullopt, b);
    EXPECT_TRUE(agent->utils()->activeQid());
    EXPECT_EQ(agent->utils()->mmqCallbacks("ccm_msg").size(), 1u);
    // Unregistering returns before any request could arrive, so the loop is given time for a wrong
    // sign-out or destroy to show up.
    pump_until([] { return false; }, 200);
    EXPECT_EQ(sent("cacs_logout_req"), 0u);
    EXPECT_EQ(sent("mmq_destroy"), 0u);
}

TEST_F(TAVUAgentTest, PushRegistrationLeavesTheSoundOutWhenAlarmSoundIsOff) {
    make_agent();
    TavuiConf conf;
    // Has to show in two places: the kinds asked of the system lose the sound, and the
    // subscription names "msg0.mp3".
    conf.dis_audio = 1;
    ASSERT_EQ(agent->utils()->utils().TAVU_SaveConf(conf), 0);
    sign_in();
    register_and_wait(screen());
    EXPECT_EQ(p->headless_ui().push_kinds(), unsigned(platform::push_badge | platform::push_alert));
    EXPECT_EQ(svc->subscriptions().at(0).apns_snd, "msg0.mp3");
}

TEST_F(TAVUAgentTest, ServerWithoutQueueGetsTheListOnlyWhenItIsEmpty) {
    // Exactly the last version without a queue, the edge of the comparison.
    version = "13.03.28.00.00";
    sign_in();
    EXPECT_FALSE(agent->isQueueServer());
    auto a = screen(), b = screen();
    stub.clear_requests();
    agent->TAVU_RegMMQ("ccm_message", std::nullopt, std::nullopt, a);
    ASSERT_TRUE(pump_until([&] { return !a->listCounts.empty(); }));
    EXPECT_EQ(types_sent(), std::vector<std::string>{"ccm_devs_get"});
    // Without a queue there is nothing to watch over, so no watchdog timer is started.
    EXPECT_EQ(agent->onMMQing(), 0u);
    agent->TAVU_RegMMQ("ccm_message", std::nullopt, std::nullopt, b);
    pump_until([] { return false; }, 200);
    EXPECT_EQ(sent("ccm_devs_get"), 1u) << "the list is not empty";
    EXPECT_EQ(sent("mmq_create"), 0u);
    // The last screen leaves: the list is saved, no queue to close, no sign-out.
    agent->TAVU_UnregMMQ("ccm_message", std::nullopt, std::nullopt, a);
    agent->TAVU_UnregMMQ("ccm_message", std::nullopt, std::nullopt, b);
    EXPECT_EQ(agent->devList().counts(), 0);
    // The list in memory is already empty here, so finding a camera in the file shows that saving
    // came before clearing.
    EXPECT_NE(file_text().find("1camtwo"), std::string::npos);
    pump_until([] { return false; }, 200);
    EXPECT_EQ(sent("cacs_logout_req"), 0u);
}

TEST(TAVUAgentVersion, QueueServersAreThoseAboveTheLastVersionWithoutQueue) {
    // The rows fit a comparison as text, not as numbers: "2" counts as above "13.03.28.00.00"
    // because '2' sorts after '1', and a trailing space makes the equal version longer and thus
    // greater. An empty or missing version has no queue.
    struct {
        Text v;
        bool queue;
    } cases[] = {{"13.03.28.00.01", true},
                 {"13.03.28.00.00", false},
                 {"13.03.27.99.99", false},
                 {"2", true},
                 {"", false},
                 {std::nullopt, false},
                 {"13.03.28.00.00 ", true}};
    for (auto &c : cases) EXPECT_EQ(TAVUAgent::isQueueServerVersion(c.v), c.queue) << c.v.value_or("none");
}

TEST(TAVUAgentApnsMode, ProfileKindsChooseTheEnvironment) {
    // Kinds 1, 2 and 4 give the development environment. The rest, including the out-of-range 5
    // and -1, fall to production.
    struct {
        int64_t mode;
        const char *want;
    } cases[] = {{1, "development"}, {2, "development"}, {4, "development"}, {3, "production"},
                 {0, "production"},  {5, "production"},  {-1, "production"}};
    for (auto &c : cases) {
        platform::TestConfig cfg;
        cfg.release_mode = c.mode;
        auto p = platform::TestPlatform::create(cfg);
        EXPECT_EQ(TAVU_GetApnsMode(*p), c.want) << c.mode;
    }
    platform::NoProvisioningProfile none;
    EXPECT_EQ(none.release_mode(), platform::release_store);
}

// ---- pushes -----------------------------------------------------------------------------------------

TEST_F(TAVUAgentTest, DeviceStatePushUpdatesTheCameraOnceAndEveryScreenHearsEachItem) {
    sign_in();
    auto a = screen(), b = screen(), quiet = screen({});
    register_and_wait(a);
    agent->TAVU_RegMMQ("ccm_msg", std::nullopt, std::nullopt, b);
    // A third screen with a filter that also matches: a second callback of the agent.
    agent->TAVU_RegMMQ("ccm_msg", "kind", "alarm", quiet);
    ASSERT_EQ(agent->utils()->mmqCallbacks("ccm_msg").size(), 2u);
    MDevicePtr one = agent->devList().getDevice("1camone");
    MDevicePtr two = agent->devList().getDevice("1camtwo");
    ASSERT_TRUE(one && two);
    // Takes away the camera's own nick, so that an empty nick in the push leaves nothing but the
    // serial number to fall back on.
    one->nick = std::nullopt;
    // Above the 40 that the push will carry for this camera, so a plain assignment would show as a
    // drop.
    one->setMaxMsgID(45);
    ASSERT_TRUE(wait_held());
    // An unlisted camera first, then a device state with an empty nick, then a lower message id.
    const std::string items = "{kind:\"alarm\",items:[" + device_item("9nothere", 50, "online", "x") + "," +
                              device_item("1camone", 40, "online", "", "2.0.1") + "," +
                              "{sn:\"1camtwo\",type:\"alarm\",code:\"motion\",msg_id:60}]}";
    ASSERT_TRUE(svc->queues().push(qid(), QueueMessage{"ccm_msg", items}));
    // Three items are pushed but two are expected, because the one for the unlisted camera is
    // dropped before it reaches a screen.
    ASSERT_TRUE(pump_until([&] { return a->infos.size() >= 2 && b->infos.size() >= 2; }));
    // Both callbacks receive this push. The extra time lets a second delivery of the same item
    // arrive, which the exact counts below would catch.
    pump_until([] { return false; }, 150);
    // Each screen heard each listed item once; the one that does not implement it nothing.
    ASSERT_EQ(a->infos.size(), 2u);
    ASSERT_EQ(b->infos.size(), 2u);
    EXPECT_TRUE(quiet->calls.empty());
    EXPECT_EQ(a->infos[0]->sn, "1camone");
    EXPECT_EQ(a->infos[1]->sn, "1camtwo");
    EXPECT_TRUE(a->allOnMain && b->allOnMain);

    EXPECT_EQ(one->status(), Text("online"));
    EXPECT_EQ(one->nick, Text("1camone")) << "no nick anywhere: the serial number";
    EXPECT_EQ(one->firmwareVersion, Text("2.0.1"));
    EXPECT_EQ(one->wifs, Text("net"));
    EXPECT_EQ(one->wifq, Text("77"));
    EXPECT_EQ(one->maxMsgID(), 45) << "only raised";
    EXPECT_EQ(two->maxMsgID(), 60);
    EXPECT_FALSE(agent->devList().getDevice("9nothere"));
    // One device item, one save, although three screens and two callbacks saw the push.
    EXPECT_EQ(agent->pushSaves(), 1);
    EXPECT_NE(file_text().find("\"1camone\""), std::string::npos);
    EXPECT_NE(file_text().find("2.0.1"), std::string::npos);

    // A nick in the push replaces the camera's; an empty one keeps a camera's own nick.
    one->nick = "mine";
    ASSERT_TRUE(wait_held());
    // The message id is 0 and the status empty in both items, so the nick is all that can change
    // besides the Wi-Fi values and the version.
    ASSERT_TRUE(svc->queues().push(
        qid(), QueueMessage{"ccm_msg", "{items:[" + device_item("1camone", 0, "", "") + "," +
                                           device_item("1camtwo", 0, "", "Door") + "]}"}));
    ASSERT_TRUE(pump_until([&] { return a->infos.size() >= 4; }));
    EXPECT_EQ(one->nick, Text("mine"));
    EXPECT_EQ(two->nick, Text("Door"));
    EXPECT_EQ(one->status(), Text("online")) << "an empty status changes nothing";
    // One save from the first push plus one for each of the two device items here: 1 + 2 = 3.
    EXPECT_EQ(agent->pushSaves(), 3);
}

TEST_F(TAVUAgentTest, ScreenLeavingInItsCallbackStopsNothingHalfWay) {
    sign_in();
    auto a = screen(), b = screen();
    register_and_wait(a);
    agent->TAVU_RegMMQ("ccm_msg", std::nullopt, std::nullopt, b);
    // The first screen leaves while it hears the first item: the second still hears it.
    a->onInfo = [&] {
        a->onInfo = nullptr;
        agent->TAVU_UnregMMQ("ccm_msg", std::nullopt, std::nullopt, a);
    };
    ASSERT_TRUE(wait_held());
    // Both items travel in one message, so the screen leaves in the middle of a single delivery
    // pass.
    ASSERT_TRUE(svc->queues().push(
        qid(), QueueMessage{"ccm_msg", "{items:[{sn:\"1camone\",msg_id:1},{sn:\"1camtwo\",msg_id:2}]}"}));
    ASSERT_TRUE(pump_until([&] { return b->infos.size() >= 2; }));
    // Having left during the first item, it must not hear the second, although the same pass is
    // still running.
    EXPECT_EQ(a->infos.size(), 1u);
    EXPECT_EQ(agent->regTasks().size(), 1u);
    EXPECT_TRUE(agent->utils()->activeQid()) << "the other screen keeps the queue";
}

// ---- the device list ---------------------------------------------------------------------------------

TEST_F(TAVUAgentTest, DeviceListReplyRebuildsTheListOrLeavesItAndAlwaysTellsTheScreens) {
    make_agent();
    auto s = screen();
    agent->addRegTask(s);
    // Raised by hand, so that finding it lowered afterwards is the doing of the reply handler.
    agent->setGetDevicesListing(true);
    // A list: the second element has no nick and no firmware version.
    agent->onccm_devs_getRet(reply(
        "{type:\"ccm_devs_get_ack\",data:{ret:{code:\"\"},devs:[{sn:\"a1\",stat:\"offline\",nick:\"Hall\","
        "img_ver:\"1.0\"},{sn:\"b2\",stat:\"offline\"},{sn:\"\",stat:\"online\"},{sn:\"c3\"},7]}}"));
    // Five elements, two cameras: the one with an empty serial number, the one without "stat" and
    // the bare number 7 are skipped without spoiling the rest.
    ASSERT_EQ(agent->devList().counts(), 2);
    EXPECT_EQ(agent->devList().getDevice("a1")->nick, Text("Hall"));
    // In a list reply a missing nick becomes a single space, while a missing firmware version
    // becomes an empty text.
    EXPECT_EQ(agent->devList().getDevice("b2")->nick, Text(" "));
    EXPECT_EQ(agent->devList().getDevice("b2")->firmwareVersion, Text(""));
    EXPECT_FALSE(agent->getDevicesListing());
    EXPECT_EQ(s->listCounts, std::vector<int32_t>{2});

    // Replies that must not touch the list: an error code, no elements, no "devs", no "ret", a
    // "ret" that is not an object, and text that is not JSON. Clearing the list before checking
    // these would lose both cameras.
    const char *leave[] = {
        "{type:\"ccm_devs_get_ack\",data:{ret:{code:\"accounts.sid.invalid\"},devs:[{sn:\"z\",stat:"
        "\"online\"}]}}",
        "{type:\"ccm_devs_get_ack\",data:{ret:{code:\"\"},devs:[]}}",
        "{type:\"ccm_devs_get_ack\",data:{ret:{code:\"\"}}}",
        "{type:\"ccm_devs_get_ack\",data:{devs:[{sn:\"z\",stat:\"online\"}]}}",
        "{type:\"ccm_devs_get_ack\",data:{ret:\"\",devs:[{sn:\"z\",stat:\"online\"}]}}",
        "not json",
    };
    for (const char *text : leave) {
        // Raised again for each text, since the previous reply lowered it.
        agent->setGetDevicesListing(true);
        agent->onccm_devs_getRet(reply(text));
        EXPECT_EQ(agent->devList().counts(), 2) << text;
        EXPECT_FALSE(agent->getDevicesListing()) << text;
    }
    agent->onccm_devs_getRet(nullptr);
    // Screens hear of every reply, usable or not: one for the good list, six for the texts above
    // and one for the null message, 8 in all.
    EXPECT_EQ(s->listCounts.size(), 2u + std::size(leave));
}

TEST_F(TAVUAgentTest, FillingFromAnAddKeepsWhatTheObjectLacksAndReadsTheParameters) {
    make_agent();
    // The first preferred language decides which maker text is read; zh-Hant leads to "s.mfc_tw".
    p->defaults().set_strings(platform::kDefaultsLanguagesKey, {"zh-Hant", "en"});
    auto dev = std::make_shared<MDevice>();
    dev->serialNumber = "a1";
    dev->nick = "saved";
    dev->firmwareVersion = "0.9";
    agent->devList().addDevice(dev);
    json_object *obj = nullptr;
    const std::string text =
        "{sn:\"a1\",stat:\"offline\",p:[{n:\"s.mfc\",v:\"Maker\"},{n:\"s.mfc_tw\",v:\"MakerTW\"},{n:\"s."
        "model\","
        "v:\"M1\"},{n:\"s.wifs\",v:\"home\\n\"},{n:\"s.wifq\",v:\"50\\n\\n\"}]}";
    obj = json_decode(text.size(), text.data());
    agent->fillDevice(obj, TAVUAgent::FillVariant::add);
    // Filling copies what it needs and leaves the object to its caller, so it is freed here,
    // before the camera is examined.
    json_destroy(obj);
    // Neither field is in the object, so the saved values stay. A list reply would have put a
    // space in place of the nick.
    EXPECT_EQ(dev->nick, Text("saved"));
    EXPECT_EQ(dev->firmwareVersion, Text("0.9"));
    EXPECT_EQ(dev->status(), Text("offline"));
    EXPECT_EQ(dev->mfc, Text("MakerTW"));
    EXPECT_EQ(dev->model, Text("M1"));
    EXPECT_EQ(dev->wifs, Text("home"));
    // A single trailing newline is cut: "50\n\n" keeps one, while "home\n" loses its only one.
    EXPECT_EQ(dev->wifq, Text("50\n"));
    // Another language without its own maker text falls back to "s.mfc"; a new camera is added.
    p->defaults().set_strings(platform::kDefaultsLanguagesKey, {"de-DE"});
    const std::string text2 =
        "{sn:\"n2\",stat:\"offline\",nick:\"New\",img_ver:\"3\",p:[{n:\"s.mfc\",v:\"Maker\"}]}";
    obj = json_decode(text2.size(), text2.data());
    agent->fillDevice(obj, TAVUAgent::FillVariant::add);
    json_destroy(obj);
    MDevicePtr n2 = agent->devList().getDevice("n2");
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2->mfc, Text("Maker"));
    EXPECT_EQ(n2->nick, Text("New"));
    EXPECT_EQ(n2->firmwareVersion, Text("3"));
}

// ---- thumbnails and logos ------------------------------------------------------------------------------

TEST_F(TAVUAgentTest, ListThumbnailsAreShownStoredAndAnnouncedOnTheMainThread) {
    make_agent();
    const std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());
    // Atomic because the handler counts on a server thread while the test thread pumps the loop.
    std::atomic<int> logos{0};
    stub.on("ccm_pic_get", [jpeg](const cloud_stub::Request &) { return cloud_stub::Reply{200, jpeg, ""}; });
    stub.on("logo", [&](const cloud_stub::Request &) {
        ++logos;
        return cloud_stub::Reply{200, small_jpeg(), ""};
    });
    // The third serial number would climb out of the photo folder if it were used as a file name
    // unchecked.
    for (const char *sn : {"1camone", "1camtwo", "../x"}) {
        cloud_stub::Camera cam;
        cam.sn = sn;
        cam.owner = kUser;
        // The capital letter is deliberate: it has to count as online just like "online", or no
        // thumbnail would be requested.
        cam.stat = "Online";
        cam.logo = stub.url("/res/logo.js");
        svc->add_camera(cam);
    }
    sign_in();
    auto s = screen(), other = screen({TAVUCallback::DeviceList});
    register_and_wait(s);
    agent->addRegTask(other);
    // Waits for the queued and running tasks and the logo set as well as the announcements,
    // because the files and the stored logo are read straight afterwards.
    ASSERT_TRUE(pump_until([&] {
        return s->refreshed.size() >= 3 && agent->operation().running() == 0 &&
               agent->operation().queued() == 0 && agent->logosLoading().empty();
    }));
    EXPECT_TRUE(s->allOnMain);
    // It is registered but does not implement refreshSrceen, so the announcements pass it by.
    EXPECT_TRUE(other->refreshed.empty());
    std::set<std::string> refreshed(s->refreshed.begin(), s->refreshed.end());
    EXPECT_EQ(refreshed, (std::set<std::string>{"1camone", "1camtwo", "../x"}));
    // The camera with the unusable file name still shows its picture in memory; only the file is
    // left out.
    for (const char *sn : {"1camone", "1camtwo", "../x"}) {
        MDevicePtr d = agent->devList().getDevice(sn);
        ASSERT_TRUE(d) << sn;
        ASSERT_TRUE(d->img) << sn;
        EXPECT_EQ(d->img->width, 8);
    }
    // The request: a fresh node id, the serial number, the thumbnail token.
    auto pics = stub.requests("ccm_pic_get");
    ASSERT_EQ(pics.size(), 3u);
    for (auto &r : pics) {
        EXPECT_EQ(r.get("token"), Text("p2_xxxxxxxxxx"));
        EXPECT_TRUE(r.get("sess_nid") && !r.get("sess_nid")->empty());
    }
    // The files: a JPEG per safe serial number, nothing for "../x" (inside or outside the folder).
    const std::string folder = platform::path_join(p->paths().documents(), "photosIniOS");
    for (const char *sn : {"1camone", "1camtwo"}) {
        const std::string path = platform::path_join(folder, std::string(sn) + ".jpg");
        int rc = 0;
        // An outside program reads the files, so the check does not lean on the encoder and
        // decoder that the agent uses itself. Its error output is merged in to explain a failure.
        std::string out = test_support::run(
            "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "' 2>&1",
            &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "mjpeg,8,6\n") << sn;
    }
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u);
    // Where "photosIniOS/../x.jpg" would have ended up.
    EXPECT_FALSE(std::filesystem::exists(platform::path_join(p->paths().documents(), "x.jpg")));
    // The logo, shared by all three cameras, came once and is kept under its address.
    EXPECT_EQ(logos.load(), 1);
    // The address itself is the key, which is how cameras with the same logo come to share one
    // download.
    auto bytes = p->defaults().get_bytes(stub.url("/res/logo.js"));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(platform::decode_image(bytes->data(), bytes->size()));
    // A second list: the logo is not fetched again.
    agent->TAVU_ReloadDeviceListWithRef(s);
    ASSERT_TRUE(pump_until([&] {
        return s->listCounts.size() >= 2 && agent->operation().running() == 0 &&
               agent->operation().queued() == 0;
    }));
    // Time for a wrongly repeated logo request to reach the server before the count is compared.
    pump_until([] { return false; }, 100);
    EXPECT_EQ(logos.load(), 1);
}

TEST(TAVUAgentPaths, OnlyPlainNamesBecomeFileNames) {
    // One or two dots name folders and are refused, while three dots are an ordinary name. The
    // limit is 64 characters. The last row needs its explicit length of 3, or the string would end
    // at the zero byte and pass as "a".
    struct {
        std::string name;
        bool ok;
    } cases[] = {{"1camone", true},
                 {"a.b_c-D9", true},
                 {".", false},
                 {"..", false},
                 {"...", true},
                 {"", false},
                 {"../x", false},
                 {"a/b", false},
                 {"a b", false},
                 {"a\\b", false},
                 {std::string(64, 'a'), true},
                 {std::string(65, 'a'), false},
                 {"caf\xc3\xa9", false},
                 {std::string("a\0b", 3), false}};
    for (auto &c : cases) EXPECT_EQ(isSafePathComponent(c.name), c.ok) << c.name;
}

// ---- rebuilds, the watchdog, app state ----------------------------------------------------------------

TEST_F(TAVUAgentTest, WatchdogRebuildsAfterElevenTicksWithoutQueueIdThenEveryTick) {
    sign_in();
    // The service hands out no queue id for now.
    stub.set_reply("mmq_create", cloud_stub::Reply{200, "{type:\"mmq_create_ack\",data:{result:\"\"}}"});
    auto s = screen();
    agent->TAVU_RegMMQ("ccm_msg", std::nullopt, std::nullopt, s);
    // The thread must be gone as well, so that each later create request can be put down to a
    // tick.
    ASSERT_TRUE(pump_until([&] { return sent("mmq_create") == 1 && agent->utils()->mmqThreads() == 0; }));
    ASSERT_NE(agent->onMMQing(), 0u);
    for (int tick = 1; tick <= 10; ++tick) {
        // Moves the manual clock by one period, which fires one tick. No real time passes.
        p->manual_loop().advance(TAVUAgent::kWatchdogMs);
        EXPECT_EQ(agent->timerCounts(), tick);
    }
    pump_until([] { return false; }, 100);
    EXPECT_EQ(sent("mmq_create"), 1u) << "nothing before the eleventh tick";
    p->manual_loop().advance(TAVUAgent::kWatchdogMs);  // 55 s
    ASSERT_TRUE(pump_until([&] { return sent("mmq_create") == 2 && agent->utils()->mmqThreads() == 0; }));
    // The count is 12 now and still past the limit, so this tick rebuilds at once instead of
    // waiting for another eleven.
    p->manual_loop().advance(TAVUAgent::kWatchdogMs);
    ASSERT_TRUE(pump_until([&] { return sent("mmq_create") == 3 && agent->utils()->mmqThreads() == 0; }));
    // Queue ids again: the next rebuild gets one, and a tick with an id resets the count.
    stub.clear_controls("mmq_create");
    p->manual_loop().advance(TAVUAgent::kWatchdogMs);
    ASSERT_TRUE(pump_until([&] { return agent->utils()->activeQid().has_value(); }));
    // The thirteenth tick started this rebuild. The id arrived after it had been counted, so the
    // count stands until the next tick sees the id.
    EXPECT_EQ(agent->timerCounts(), 13);
    p->manual_loop().advance(TAVUAgent::kWatchdogMs);
    EXPECT_EQ(agent->timerCounts(), 0);
    // The first creation plus the rebuilds at ticks 11, 12 and 13. The tick that found an id added
    // none.
    EXPECT_EQ(sent("mmq_create"), 4u);
}

TEST_F(TAVUAgentTest, InvalidQueueIdFromThePickRebuildsTheQueue) {
    sign_in();
    auto s = screen();
    register_and_wait(s);
    // Kept for later, because the agent forgets the old id during the rebuild.
    const std::string old = qid();
    ASSERT_TRUE(wait_held());
    ASSERT_TRUE(svc->queues().invalidate(old));
    // An empty id is ruled out first, since there is a moment between the two queues when the
    // agent has none.
    ASSERT_TRUE(pump_until([&] { return !qid().empty() && qid() != old; }));
    ASSERT_TRUE(pump_until([&] { return sent("mmq_destroy") == 1; }));
    // The invalid queue is still closed on the service, by its old id and once.
    EXPECT_EQ(stub.requests("mmq_destroy")[0].get("qid"), Text(old));
    // The new queue subscribes again and refreshes the list.
    ASSERT_TRUE(pump_until([&] { return sent("ccm_subscribe") == 2 && s->listCounts.size() == 2; }));
}

using TAVUAgentConcurrency = TAVUAgentTest;

TEST_F(TAVUAgentConcurrency, AppStateAndAgainmmqFromAWorkerRebuildOnTheMainThread) {
    sign_in();
    auto s = screen();
    register_and_wait(s);
    const std::string first = qid();

    // Going to the background: no watchdog, no queue.
    p->notifications().post(platform::kAppWillResignActive);
    // Checked without pumping: the timer and the id are gone by the time the post returns, and the
    // destroy request follows from a worker.
    EXPECT_EQ(agent->onMMQing(), 0u);
    EXPECT_FALSE(agent->utils()->activeQid());
    ASSERT_TRUE(pump_until([&] { return sent("mmq_destroy") == 1 && agent->utils()->mmqThreads() == 0; }));

    // Back: the badge is cleared, the queue and the watchdog return.
    p->headless_ui().clear_events();
    // Clearing the events just before leaves only the badge changes made by this return to the
    // foreground.
    p->notifications().post(platform::kAppDidBecomeActive);
    std::vector<int64_t> badges;
    for (auto &e : p->headless_ui().events())
        if (e.kind == platform::HeadlessUi::Event::badge) badges.push_back(e.value);
    // The badge is set to 1 and then to 0, in that order.
    EXPECT_EQ(badges, (std::vector<int64_t>{1, 0}));
    EXPECT_NE(agent->onMMQing(), 0u);
    ASSERT_TRUE(pump_until([&] { return !qid().empty() && qid() != first; }));
    const std::string second = qid();

    // "againmmq" from a request thread: nothing happens on that thread; the main loop rebuilds.
    std::thread worker([&] { p->notifications().post("againmmq"); });
    // The main loop has not been pumped since the post, so a changed id at this point could only
    // have been made on the worker.
    worker.join();
    EXPECT_EQ(qid(), second) << "not rebuilt on the worker";
    ASSERT_TRUE(pump_until([&] { return !qid().empty() && qid() != second; }));
    EXPECT_TRUE(pump_until([&] { return sent("mmq_destroy") == 2; }));
    // The second destroy request, as the first one closed the queue when the app went to the
    // background.
    EXPECT_EQ(stub.requests("mmq_destroy").at(1).get("qid"), Text(second));
}

// ---- the last screen -------------------------------------------------------------------------------------

TEST_F(TAVUAgentTest, LastScreenLeavingSavesTheListClosesTheQueueAndSignsOut) {
    sign_in();
    auto a = screen(), b = screen();
    register_and_wait(a);
    // A filter makes this a separate key, so the queue holds two callbacks and both must go.
    // Leaving takes the same field and value as registering.
    agent->TAVU_RegMMQ("ccm_msg", "sn", "1camone", b);
    // Noted now, because the agent has dropped the id by the time the destroy request is examined.
    const std::string q = qid();
    agent->TAVU_UnregMMQ("ccm_msg", "sn", "1camone", b);
    agent->TAVU_UnregMMQ("ccm_msg", std::nullopt, std::nullopt, a);
    // Everything local is torn down before the last unregistration returns. The two requests go
    // out afterwards, so they alone need the loop.
    EXPECT_TRUE(agent->regTasks().empty());
    EXPECT_EQ(agent->devList().counts(), 0);
    EXPECT_EQ(agent->onMMQing(), 0u);
    EXPECT_FALSE(agent->utils()->activeQid());
    EXPECT_TRUE(agent->utils()->mmqCallbacks("ccm_msg").empty());
    const std::string text = file_text();
    EXPECT_NE(text.find("\"1camone\""), std::string::npos);
    EXPECT_NE(text.find("\"1camtwo\""), std::string::npos);
    ASSERT_TRUE(pump_until([&] { return sent("mmq_destroy") == 1 && sent("cacs_logout_req") == 1; }));
    EXPECT_EQ(stub.requests("mmq_destroy")[0].get("qid"), Text(q));
    EXPECT_EQ(svc->session_count(), 0u);
    // Observers are gone: app state changes nothing now.
    p->notifications().post(platform::kAppDidBecomeActive);
    EXPECT_EQ(agent->onMMQing(), 0u);
    pump_until([] { return false; }, 200);
    // Still the creation from the start: the return to the foreground started no new queue.
    EXPECT_EQ(sent("mmq_create"), 1u);

    // The next registration starts anew.
    sign_in();
    register_and_wait(a);
    EXPECT_EQ(sent("mmq_create"), 2u);
    EXPECT_NE(qid(), q);
}

TEST_F(TAVUAgentTest, LastScreenLeavingWhileTheQueueIsBeingCreatedStillTearsDown) {
    sign_in();
    // Leaves the create request unanswered, which keeps the agent in the state between having a
    // queue task and having an id.
    stub.set_hold("mmq_create");
    auto s = screen();
    agent->TAVU_RegMMQ("ccm_msg", std::nullopt, std::nullopt, s);
    // Once the server has seen the request, the task is certain to be waiting for its reply.
    ASSERT_TRUE(pump_until([&] { return sent("mmq_create") == 1; }));
    ASSERT_TRUE(agent->utils()->mmqTask());
    EXPECT_FALSE(agent->utils()->activeQid());
    agent->TAVU_UnregMMQ("ccm_msg", std::nullopt, std::nullopt, s);
    EXPECT_FALSE(agent->utils()->mmqTask());
    EXPECT_EQ(agent->onMMQing(), 0u);
    // The hold is not lifted here, so the queue thread has to end without a normal reply, and the
    // sign-out must follow all the same.
    ASSERT_TRUE(
        pump_until([&] { return agent->utils()->mmqThreads() == 0 && sent("cacs_logout_req") == 1; }));
    EXPECT_EQ(sent("mmq_destroy"), 0u) << "no queue id to destroy";
    // The rebuild notification finds no observer now; the create count below stays at the one that
    // was held.
    p->notifications().post("againmmq");
    pump_until([] { return false; }, 200);
    EXPECT_EQ(sent("mmq_create"), 1u);
}
