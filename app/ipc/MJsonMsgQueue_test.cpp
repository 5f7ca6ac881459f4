#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc/MJsonMsgAgent.h"
#include "mcore/json.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/queues.h"

using namespace ipc;
using cloud_stub::QueueMessage;

namespace {

// Tells a null message from one without a type, so that a failed comparison shows which it was.
std::string typeOf(const MJsonMsgPtr &m) {
    return !m ? "nil" : m->type() ? *m->type() : "<no type>";
}

// The transport with its queue against the stand-in's queues on loopback; the test thread is the
// main thread (manual main loop), the queue thread is real.
struct QueueTest : ::testing::Test {
    std::unique_ptr<platform::TestPlatform> p = platform::TestPlatform::create();
    cloud_stub::Server stub;
    std::unique_ptr<cloud_stub::MessageQueues> mq;
    std::unique_ptr<MJsonMsgAgent> agent;
    std::vector<MJsonMsgPtr> owner;  // what the task's owner heard

    // The timing limits in the tests rest on these values: 10 steps of 100 ms make 1 s, so a gap
    // under 800 ms means no back-off and one of at least 950 ms means a full one. Change them
    // together.
    virtual MMQOptions options() {
        MMQOptions o;
        o.backoff_step_ms = 100;
        o.backoff_steps = 10;  // 1 s
        return o;
    }

    void SetUp() override {
        ASSERT_EQ(stub.start(), 0);
        mq = std::make_unique<cloud_stub::MessageQueues>(stub);
        agent = std::make_unique<MJsonMsgAgent>(*p, options());
        // Makes "ccm_msg" the list that pushes go to; a test that wants "ccm_message" sets it to
        // false.
        p->defaults().set_bool("srvSpv", true);
    }
    void TearDown() override {
        agent->destroyMMQ();
        EXPECT_TRUE(pump_until([&] { return agent->mmqThreads() == 0; }));
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        agent.reset();
        mq.reset();
        stub.stop();
    }
    // Returns as soon as done() holds, or false after ms. The limit is generous because it costs
    // time only when a test fails.
    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }
    std::string srv() const { return stub.url("/mmq"); }
    MsgHandler ownerHandler() {
        // Also checks at every call that the owner is called on the main thread.
        return [this](const MJsonMsgPtr &m) {
            EXPECT_TRUE(p->main_loop().is_main_thread());
            owner.push_back(m);
        };
    }
    // Creates the queue and waits for its id and its first held pick.
    std::string start(int64_t pickTimeout = 0, int64_t callbackAllMsg = 0) {
        EXPECT_EQ(agent->createMMQ(srv(), 0, pickTimeout, callbackAllMsg, ownerHandler()), 0);
        EXPECT_TRUE(pump_until([&] { return agent->activeQid().has_value(); }));
        std::string qid = agent->activeQid().value_or("");
        EXPECT_TRUE(held(qid));
        return qid;
    }
    size_t picks() const { return stub.requests("mmq_pick").size(); }
    // Pumps the main loop (the queue thread may wait for it) until a pick of the queue is held.
    bool held(const std::string &qid) {
        return pump_until([&] {
            auto q = mq->queue(qid);
            return q && q->held;
        });
    }
    // Milliseconds between the arrivals of pick n and n+1 (1-based), after waiting for them.
    int64_t pickGap(size_t n) {
        EXPECT_TRUE(pump_until([&] { return picks() >= n + 1; }));
        auto r = stub.requests("mmq_pick");
        if (r.size() < n + 1) return -1;
        return int64_t(r[n].received_ms) - int64_t(r[n - 1].received_ms);
    }
};

// Records the order in which callbacks ran.
struct Calls {
    std::vector<std::string> names;
    MsgHandler record(const std::string &name) {
        return [this, name](const MJsonMsgPtr &) { names.push_back(name); };
    }
};

// Only the addresses matter: they serve as distinct ref values for registrations.
int tag_a, tag_b, tag_c;

}  // namespace

TEST_F(QueueTest, CreateSendsTheQueueTimeOutAndRefusesASecondTask) {
    EXPECT_EQ(agent->createMMQ(std::nullopt, 0, 0, 0, ownerHandler()), -1);
    EXPECT_EQ(agent->createMMQ("", 0, 0, 0, ownerHandler()), -1);
    const std::string qid = start();
    EXPECT_EQ(agent->mmqSrv(), Text(srv()));
    MMQTaskPtr task = agent->mmqTask();
    ASSERT_TRUE(task);
    // The refusal must leave the first task in place, hence the comparison of task pointers after
    // it.
    EXPECT_EQ(agent->createMMQ(srv(), 0, 0, 0, ownerHandler()), -2);
    EXPECT_EQ(agent->mmqTask(), task) << "the running task goes on";

    auto create = stub.requests("mmq_create");
    ASSERT_EQ(create.size(), 1u);
    // start() passed 0 for both times, so the defaults must show in the URLs: 60000 for the create
    // and 300000 for the pick.
    EXPECT_EQ(create[0].get("timeout"), Text("60000"));
    EXPECT_FALSE(create[0].route("qid"));
    auto pick = stub.requests("mmq_pick").at(0);
    EXPECT_EQ(pick.get("timeout"), Text("300000"));
    EXPECT_EQ(pick.get("qid"), Text(qid));
    // The owner heard the create reply, on the main thread.
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(typeOf(owner[0]), "mmq_create_ack");
}

TEST_F(QueueTest, CreateReplyWithoutUsableQueueIdReachesTheOwnerAndEndsTheTask) {
    // Four ways to have no usable id: absent, holding a character that has a meaning in URLs,
    // empty, and an object instead of a text. Each round can create again only because the
    // previous task was forgotten at its end; otherwise createMMQ would return -2.
    for (const char *data : {"{result:\"\"}", "{qid:\"a&b\",result:\"\"}", "{qid:\"\",result:\"\"}",
                             "{qid:{x:1},result:\"\"}"}) {
        owner.clear();
        stub.on("mmq_create", [data](const cloud_stub::Request &r) { return cloud_stub::ack(r, data); });
        ASSERT_EQ(agent->createMMQ(srv(), 0, 0, 0, ownerHandler()), 0);
        ASSERT_TRUE(pump_until([&] { return agent->mmqThreads() == 0; })) << data;
        EXPECT_EQ(owner.size(), 1u) << data;
        EXPECT_FALSE(agent->activeQid()) << data;
        EXPECT_FALSE(agent->mmqTask()) << data;
        EXPECT_FALSE(agent->mmqSrv()) << data;
    }
    // Without an id no pick may go out in any of the rounds.
    EXPECT_EQ(picks(), 0u);
}

TEST_F(QueueTest, PushGoesToThePushKeyNewestFirstWithExactFiltersAndTheNextPickFollowsAtOnce) {
    // Of the eight registrations three match {sn:"cam1",items:[...]}: the two without a filter and
    // the exact "cam1". "cam" and "cam1 " differ from the whole value, and an array has no text to
    // compare. An empty field switches the filter off, so "all-new" matches although its value is
    // "cam2".
    Calls calls;
    ASSERT_EQ(agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_a, "all:", calls.record("all-old")),
              0);
    ASSERT_EQ(agent->regMMQ("ccm_msg", "sn", "cam1", &tag_b, "one:", calls.record("cam1")), 0);
    ASSERT_EQ(agent->regMMQ("ccm_msg", "sn", "cam", &tag_b, "one:", calls.record("cam-prefix")), 0);
    ASSERT_EQ(agent->regMMQ("ccm_msg", "sn", "cam1 ", &tag_b, "one:", calls.record("cam1-blank")), 0);
    ASSERT_EQ(agent->regMMQ("ccm_msg", "items", "x", &tag_b, "one:", calls.record("object-member")), 0);
    ASSERT_EQ(agent->regMMQ("ccm_msg", "", "cam2", &tag_c, "all:", calls.record("all-new")), 0);
    ASSERT_EQ(agent->regMMQ("ccm_message", std::nullopt, std::nullopt, &tag_c, "x:", calls.record("old-key")),
              0);
    ASSERT_EQ(agent->regMMQ(std::nullopt, std::nullopt, std::nullopt, &tag_c, "x:", calls.record("default")),
              0);

    const std::string qid = start();
    // The message's own type does not choose the list.
    ASSERT_TRUE(mq->push(qid, QueueMessage{"any_type", "{sn:\"cam1\",items:[{a:1}]}"}));
    ASSERT_TRUE(pump_until([&] { return !calls.names.empty(); }));
    // One dispatch runs as a single step on the main thread, so the list is complete as soon as it
    // isn't empty. The order is the reverse of the registrations.
    EXPECT_EQ(calls.names, (std::vector<std::string>{"all-new", "cam1", "all-old"}));
    EXPECT_TRUE(owner.size() == 1u) << "a push is not the owner's without callbackAllMsg";
    // The next pick follows at once, well inside the 1-s back-off.
    const int64_t gap = pickGap(1);
    EXPECT_LT(gap, 800);

    // With srvSpv false the list is "ccm_message".
    p->defaults().set_bool("srvSpv", false);
    calls.names.clear();
    // Waiting for a held pick means that the queue thread is done with the first push before the
    // second is sent.
    ASSERT_TRUE(held(qid));
    ASSERT_TRUE(mq->push(qid, QueueMessage{"ccm_msg", "{sn:\"cam1\"}"}));
    ASSERT_TRUE(pump_until([&] { return !calls.names.empty(); }));
    EXPECT_EQ(calls.names, (std::vector<std::string>{"old-key"}));
}

// In each case ownerTold follows the failure reading and backoff the pacing, and the two vary
// separately: {} is a failure without a back-off, "0" a back-off without a failure. callbackAllMsg
// is 0, so the owner hears failures only.
TEST_F(QueueTest, AcknowledgementsDecideWhoHearsAndWhenTheNextPickGoes) {
    struct {
        const char *data;
        bool ownerTold;
        bool backoff;
    } cases[] = {
        {"{result:\"err.mmq.qid.invalid\"}", true, true},
        {"{result:\"\"}", false, false},
        {"{}", true, false},
        {"{result:\"0\"}", false, true},
        {"{result:\"busy\"}", true, true},
    };
    Calls calls;
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_a, "all:", calls.record("cb"));
    start();
    for (const auto &c : cases) {
        owner.clear();
        // If before is 1, pick 1 is the held one. The push ends it, pick 2 gets the prepared
        // acknowledgement, and pick 3 comes at once or after the back-off. So the test waits for
        // before + 2 picks and measures the gap between 2 and 3 with pickGap(before + 1).
        const size_t before = picks();
        // The held pick is let go by a newer one; the next pick gets the acknowledgement.
        cloud_stub::Controls ctl;
        ctl.reply = cloud_stub::Reply{200, std::string("{type:\"mmq_pick_ack\",data:") + c.data + "}"};
        ctl.uses = 1;
        stub.set_controls("mmq_pick", ctl);
        mq->push(agent->activeQid().value_or(""), QueueMessage{"ccm_msg", "{n:1}"});
        ASSERT_TRUE(pump_until([&] { return picks() >= before + 2; })) << c.data;
        const int64_t gap = pickGap(before + 1);
        // Pick before + 2 leaves only after the main-thread step for the acknowledgement, so the
        // owner has already heard it if it ever will.
        EXPECT_EQ(owner.size(), c.ownerTold ? 1u : 0u) << c.data;
        if (c.ownerTold && !owner.empty()) {
            EXPECT_EQ(typeOf(owner[0]), "mmq_pick_ack");
        }
        if (c.backoff)
            EXPECT_GE(gap, 950) << c.data;
        else
            EXPECT_LT(gap, 800) << c.data;
        ASSERT_TRUE(held(agent->activeQid().value_or("")));
    }
    EXPECT_EQ(calls.names.size(), std::size(cases)) << "one push per round reached the callback";
}

// With callbackAllMsg set the owner hears the push as well as the registered callback, and also an
// acknowledgement that is no failure.
TEST_F(QueueTest, OwnerWithCallbackAllMsgHearsPushesAndGoodAcknowledgements) {
    Calls calls;
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_a, "all:", calls.record("cb"));
    const std::string qid = start(/*pickTimeout*/ 200, /*callbackAllMsg*/ 1);
    ASSERT_TRUE(mq->push(qid, QueueMessage{"ccm_msg", "{n:1}"}));
    // The pick's time-out passes at the stand-in: an empty acknowledgement, also for the owner.
    ASSERT_TRUE(pump_until([&] { return owner.size() >= 3; }));
    EXPECT_EQ(typeOf(owner[0]), "mmq_create_ack");
    EXPECT_EQ(typeOf(owner[1]), "ccm_msg");
    EXPECT_EQ(typeOf(owner[2]), "mmq_pick_ack");
    EXPECT_EQ(calls.names.size(), 1u);
    EXPECT_EQ(stub.requests("mmq_pick").at(0).get("timeout"), Text("200"));
}

TEST_F(QueueTest, InvalidatedQueueIsReportedAndBackedOffUntilTheOwnerDestroysIt) {
    const std::string qid = start();
    const size_t before = picks();
    ASSERT_TRUE(mq->invalidate(qid));
    // The held pick ends with a failing acknowledgement. The owner's second message is therefore
    // the failure, after the create reply.
    ASSERT_TRUE(pump_until([&] { return owner.size() >= 2; }));
    EXPECT_EQ(typeOf(owner[1]), "mmq_pick_ack");
    // The owner destroys within the back-off: no further pick, the thread ends.
    agent->destroyMMQ();
    // destroyMMQ must wake the back-off sleep. The unchanged number of picks shows that the thread
    // went from that sleep to its end without another request.
    ASSERT_TRUE(pump_until([&] { return agent->mmqThreads() == 0; }, 3000));
    EXPECT_EQ(picks(), before);
}

// The queue thread against the main thread: also run under the thread sanitizer.
using MMQConcurrency = QueueTest;

TEST_F(MMQConcurrency, DestroyDuringAHeldPickEndsTheThreadAndANewQueueGetsNothingOfTheOld) {
    Calls calls;
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_a, "all:", calls.record("cb"));
    const std::string old = start();
    // The old pick's answer is on its way but late.
    mq->set_answer_delay(400);
    ASSERT_TRUE(mq->push(old, QueueMessage{"ccm_msg", "{from:\"old\"}"}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agent->destroyMMQ(), 0);
    EXPECT_FALSE(agent->activeQid());
    EXPECT_FALSE(agent->mmqTask());
    EXPECT_EQ(agent->destroyMMQ(), 0) << "nothing left to destroy";
    ASSERT_TRUE(pump_until([&] { return agent->mmqThreads() == 0; }, 3000));
    // The pick could wait for minutes, so an end within 3 s shows that the transfer was cancelled
    // and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // destroyMMQ was called twice, but only the first call had a task to name to the service.
    ASSERT_TRUE(pump_until([&] { return stub.requests("mmq_destroy").size() == 1; }));
    auto destroy = stub.requests("mmq_destroy").at(0);
    EXPECT_EQ(destroy.get("qid"), Text(old));
    EXPECT_EQ(destroy.route("qid"), Text(old));

    // A queue made at once gets nothing of the old pick.
    mq->set_answer_delay(0);
    owner.clear();
    const std::string fresh = start();
    EXPECT_NE(fresh, old);
    // 800 ms is twice the delay of the old answer, so a message leaking into the new queue would
    // have arrived by then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, 1000);
    EXPECT_TRUE(calls.names.empty());
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(typeOf(owner[0]), "mmq_create_ack");
    EXPECT_EQ(agent->activeQid(), Text(fresh));
}

TEST_F(QueueTest, InstantAcknowledgementsDoNotMakeTheThreadSpin) {
    // Each pick gets an empty acknowledgement immediately, which asks for the next pick at once.
    // Only the least interval between starts then slows the thread down.
    mq->set_pick_mode(cloud_stub::PickMode::ack_empty);
    ASSERT_EQ(agent->createMMQ(srv(), 0, 0, 0, ownerHandler()), 0);
    ASSERT_TRUE(pump_until([&] { return picks() >= 1; }));
    const size_t first = picks();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, 2000);
    const size_t n = picks() - first;
    // At 100 ms apart about 10 picks fit into 1000 ms, and 12 leaves room at the edges. The lower
    // limit shows that the thread goes on picking.
    EXPECT_LE(n, 12u);
    EXPECT_GE(n, 3u);
    // The starts are at least 100 ms apart. Arrivals at the stand-in jitter with the connections
    // (one pick slowed on a loaded machine arrives close to the next), so only their mean is
    // checked; a thread that spins shows in the count above and in the mean.
    auto r = stub.requests("mmq_pick");
    ASSERT_GE(r.size(), 3u);
    // n arrivals have n - 1 gaps between them: 11 picks over 1000 ms give a mean of 1000 / 10 =
    // 100 ms.
    EXPECT_GE((r.back().received_ms - r.front().received_ms) / (r.size() - 1), 90u);
}

// The dispatch works on the snapshot first, mid, late. "first" removes itself and "late" and adds
// "added"; "late" is skipped through its removed flag, and "added" isn't in the snapshot, so only
// "first" and "mid" run.
TEST_F(MMQConcurrency, CallbacksRemovedDuringADispatchAreNotCalledAfterTheirRemoval) {
    std::vector<std::string> seen;
    // Registered first, so called last.
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_a,
                  "late:", [&](const MJsonMsgPtr &) { seen.push_back("late"); });
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_b,
                  "mid:", [&](const MJsonMsgPtr &) { seen.push_back("mid"); });
    agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_c, "first:", [&](const MJsonMsgPtr &) {
        seen.push_back("first");
        // The screen goes in its callback and takes another with it.
        EXPECT_EQ(agent->unregMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_c, "first:"), 0);
        // Empty texts name the same registration as the absent ones used when it was added.
        EXPECT_EQ(agent->unregMMQ("ccm_msg", "", "", &tag_a, "late:"), 0);
        agent->regMMQ("ccm_msg", std::nullopt, std::nullopt, &tag_c,
                      "added:", [&](const MJsonMsgPtr &) { seen.push_back("added"); });
    });
    const std::string qid = start();
    ASSERT_TRUE(mq->push(qid, QueueMessage{"ccm_msg", "{}"}));
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
    // The second pick starts only after the dispatch has returned, so nothing can be added to seen
    // from this message any more.
    ASSERT_TRUE(pump_until([&] { return picks() >= 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "mid"}));
    // What remains is "added", in front as the newest, and "mid".
    ASSERT_EQ(agent->mmqCallbacks("ccm_msg").size(), 2u);
    EXPECT_EQ(agent->mmqCallbacks("ccm_msg")[0]->selector, "added:");
}

TEST_F(QueueTest, RegistrationsCheckTheirArgumentsAndUnregisterTheFirstMatch) {
    MsgHandler h = [](const MJsonMsgPtr &) {};
    EXPECT_EQ(agent->regMMQ("t", std::nullopt, std::nullopt, nullptr, "s:", h), -1);
    EXPECT_EQ(agent->regMMQ("t", std::nullopt, std::nullopt, &tag_a, "", h), -1);
    EXPECT_EQ(agent->regMMQ("t", std::nullopt, std::nullopt, &tag_a, "s:", nullptr), -1);
    EXPECT_EQ(agent->unregMMQ("t", std::nullopt, std::nullopt, nullptr, "s:"), -1);
    EXPECT_EQ(agent->unregMMQ("t", std::nullopt, std::nullopt, &tag_a, ""), -1);

    // Equal registrations are kept side by side. Newest first, the list is now tag_b, tag_a,
    // tag_a.
    agent->regMMQ("t", "f", "1", &tag_a, "s:", h);
    agent->regMMQ("t", "f", "1", &tag_a, "s:", h);
    agent->regMMQ("t", "f", "1", &tag_b, "s:", h);
    agent->regMMQ("", std::nullopt, std::nullopt, &tag_a, "s:", h);
    EXPECT_EQ(agent->mmqCallbacks("t").size(), 3u);
    EXPECT_EQ(agent->mmqCallbacks("").size(), 1u);
    EXPECT_EQ(agent->mmqCallbacks("")[0]->type, "");
    // Not matching: other value, other selector, nil field against "f".
    EXPECT_EQ(agent->unregMMQ("t", "f", "2", &tag_a, "s:"), 0);
    EXPECT_EQ(agent->unregMMQ("t", "f", "1", &tag_a, "x:"), 0);
    EXPECT_EQ(agent->unregMMQ("t", std::nullopt, "1", &tag_a, "s:"), 0);
    EXPECT_EQ(agent->mmqCallbacks("t").size(), 3u);
    EXPECT_EQ(agent->unregMMQ("t", "f", "1", &tag_a, "s:"), 0);
    auto left = agent->mmqCallbacks("t");
    // Only one of the two equal tag_a entries went; tag_b in front didn't match and stays.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->ref, &tag_b);
    EXPECT_EQ(left[1]->ref, &tag_a);
    agent->unregMMQ("t", "f", "1", &tag_a, "s:");
    agent->unregMMQ("t", "f", "1", &tag_b, "s:");
    EXPECT_TRUE(agent->mmqCallbacks("t").empty());
    agent->unregMMQ(std::nullopt, std::nullopt, std::nullopt, &tag_a, "s:");
    EXPECT_TRUE(agent->mmqCallbacks("").empty());
}

TEST(MMQPickReply, ReadingDecidesFailureAndPacing) {
    // Columns: the reply, how it is classed, whether it is a failure, and whether the next pick
    // follows at once. A reply without a type or without data is classed as none, just like text
    // that isn't JSON, and is backed off.
    struct {
        const char *text;  // nullptr: no reply
        MMQPickReading::Kind kind;
        bool failure;
        bool atOnce;
    } cases[] = {
        {nullptr, MMQPickReading::none, true, false},
        {"not json", MMQPickReading::none, true, false},
        {"{type:\"mmq_pick_ack\"}", MMQPickReading::none, true, false},
        {"{data:{result:\"\"}}", MMQPickReading::none, true, false},
        {"{type:\"mmq_pick_ack\",data:{result:\"\"}}", MMQPickReading::ack, false, true},
        {"{type:\"mmq_pick_ack\",data:{}}", MMQPickReading::ack, true, true},
        {"{type:\"mmq_pick_ack\",data:{result:{a:1}}}", MMQPickReading::ack, true, true},
        {"{type:\"mmq_pick_ack\",data:{result:\"0\"}}", MMQPickReading::ack, false, false},
        {"{type:\"mmq_pick_ack\",data:{result:0}}", MMQPickReading::ack, false, false},
        {"{type:\"mmq_pick_ack\",data:{result:\"err.mmq.qid.invalid\"}}", MMQPickReading::ack, true, false},
        // Another letter case is a pushed message, but paced like an acknowledgement.
        {"{type:\"MMQ_PICK_ACK\",data:{result:\"x\"}}", MMQPickReading::push, false, false},
        {"{type:\"ccm_msg\",data:{result:\"x\",items:[]}}", MMQPickReading::push, false, true},
    };
    for (const auto &c : cases) {
        MJsonMsgPtr msg;
        if (c.text) {
            json_object *tree = json_decode(std::strlen(c.text), c.text);
            msg = std::make_shared<MJsonMsg>(tree);
        }
        MMQPickReading r = MJsonMsgAgent::readPickReply(msg.get());
        const char *name = c.text ? c.text : "nil";
        EXPECT_EQ(r.kind, c.kind) << name;
        EXPECT_EQ(r.failure, c.failure) << name;
        EXPECT_EQ(r.pickAtOnce, c.atOnce) << name;
    }
}

TEST(MMQPickReply, FilterComparesTheWholeValueText) {
    const char *text = "{sn:\"cam1\",n:7,o:{sn:\"cam1\"},a:[1],e:\"\"}";
    json_object *data = json_decode(std::strlen(text), text);
    struct {
        // Expected 0 is a match and -1 a mismatch. The first two rows match because an empty field
        // or value switches the filter off. Numbers compare by their text, while the object o and
        // the array a have none and never match.
        const char *field, *value;
        int64_t want;
    } cases[] = {
        {"", "x", 0},       {"sn", "", 0},        {"sn", "cam1", 0},    {"sn", "cam", -1},
        {"sn", "CAM1", -1}, {"n", "7", 0},        {"o", "x", -1},       {"a", "1", -1},
        {"e", "x", -1},     {"missing", "x", -1}, {"sn", "cam1\n", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MJsonMsgAgent::checkField(c.field, c.value, data), c.want) << c.field << "=" << c.value;
    // With a filter set, a message without data is a mismatch, not a match by default.
    EXPECT_EQ(MJsonMsgAgent::checkField("sn", "cam1", nullptr), -1);
    // The tree is used here without a message object around it, so the test frees it itself.
    json_destroy(data);
}

// Here the agent is destroyed while a pick is held, without a destroyMMQ before it and without
// pumping the loop. The destructor has to stop the task, and the queue thread must give up its
// hand-overs, since the main thread is blocked in reset(). The owner's handler is null, which
// createMMQ accepts.
TEST(MMQAgentEnd, DestroyingTheAgentEndsItsQueueThreadAndTellsTheService) {
    auto p = platform::TestPlatform::create();
    cloud_stub::Server stub;
    ASSERT_EQ(stub.start(), 0);
    cloud_stub::MessageQueues mq(stub);
    auto agent = std::make_unique<MJsonMsgAgent>(*p);
    ASSERT_EQ(agent->createMMQ(stub.url("/mmq"), 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(p->manual_loop().run_until([&] { return agent->activeQid().has_value(); }, 10000));
    const std::string qid = *agent->activeQid();
    ASSERT_TRUE(p->manual_loop().run_until(
        [&] {
            auto q = mq.queue(qid);
            return q && q->held;
        },
        10000));
    agent.reset();  // waits for the queue thread
    ASSERT_TRUE(p->manual_loop().run_until([&] { return p->system_threads().live_detached() == 0; }, 10000));
    // Three requests are expected: the create, the held pick and the mmq_destroy sent by the
    // destructor. The last is sent asynchronously, so the test has to wait for it.
    ASSERT_TRUE(stub.wait_for_requests(3, 5000));
    EXPECT_EQ(stub.requests("mmq_destroy").size(), 1u);
    EXPECT_FALSE(mq.queue(qid)) << "the service dropped the queue";
}
