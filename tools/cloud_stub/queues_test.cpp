/*
 * Drives the message queues end to end: a real server on loopback, the queues installed on it, and
 * HTTP GETs sent by a curl loader. The test body plays the controlling side by calling the queues
 * object directly, while picks that must stay held run on their own threads through futures. The
 * usual order is to start a pick, wait until the queue reports it held, act on the queue, then
 * read the answer from the future. Without that wait, the action could run before the pick arrives
 * and another path would be tested. The last test needs no server and checks the reply text alone.
 */
#include "tools/cloud_stub/queues.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <future>

#include "mcore/json.h"
#include "platform/url_loader.h"

using namespace cloud_stub;

namespace {

// One client request of the queue protocol over loopback, as the client's URL form writes it.
struct QueuesTest : ::testing::Test {
    Server server;
    // Keeps a reference to the server, so it is declared after it: members are destroyed in
    // reverse order, and the server must outlive the queues.
    std::unique_ptr<MessageQueues> mq;
    platform::CurlUrlLoader loader;
    int64_t handle = 0;

    // The queues are installed only once the server has started; a failed start ends the test
    // here, with mq still null.
    void SetUp() override {
        ASSERT_EQ(server.start(), 0);
        mq = std::make_unique<MessageQueues>(server);
    }
    // The queues go first because their destructor still uses the server to remove the handlers.
    // Picks that are still held end with the stop that follows.
    void TearDown() override {
        mq.reset();
        server.stop();
    }
    std::string get(const std::string &type, const std::string &query) {
        platform::UrlRequest r;
        // Every request takes a fresh handle, starting at 1. The leading h marks a routing value
        // and the leading d a data value, so hfrom_handle is read as from_handle and dqid as qid.
        r.url = server.url("/mmq/" + type + ".js?hfrom_handle=" + std::to_string(++handle) + "&d=1&" + query);
        // Far below the default pick time-out of 300000 ms, so a pick that is wrongly left held
        // fails the test after 10 s instead of blocking it for five minutes.
        r.timeout_ms = 10000;
        return loader.get(r).body;
    }
    std::string create() {
        std::string body = get("mmq_create", "dtimeout=60000");
        return member(body, "data.qid");
    }
    std::string pick(const std::string &qid, int64_t timeout_ms = 300000) {
        return get("mmq_pick", "dtimeout=" + std::to_string(timeout_ms) + "&dqid=" + qid);
    }
    std::future<std::string> pick_async(const std::string &qid, int64_t timeout_ms = 300000) {
        // The queue id is captured by value because the thread may outlive the caller's string. A
        // future from std::async joins in its destructor, so a test that ends early still waits
        // for its pick.
        return std::async(std::launch::async, [this, qid, timeout_ms] { return pick(qid, timeout_ms); });
    }
    // A member of a reply by dotted path; "<none>" when absent.
    static std::string member(const std::string &body, const std::string &path) {
        json_object *root = json_decode(body.size(), body.data());
        json_object *o = root;
        size_t start = 0;
        // Goes down one name per round: "data.qid" looks up "data" in the root, then "qid" in
        // that. A missing step makes o null and ends the walk, as does a body that does not parse.
        while (o) {
            size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            o = json_get_child(o, nullptr, part.size(), part.data());
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        std::string out = "<none>";
        len_str v{0, nullptr};
        if (o && o->type != JSON_OBJECT && o->type != JSON_ARRAY && json_get_string(o, &v) == 0)
            out.assign(v.data ? v.data : "", v.len);
        json_destroy(root);
        return out;
    }
};

using ms = std::chrono::milliseconds;

}  // namespace

// Server thread, the queues' own thread and the test's clients: also under the thread sanitizer.
using QueuesConcurrency = QueuesTest;

TEST_F(QueuesConcurrency, PicksAreHeldUntilAMessageOrTheirTimeOut) {
    const std::string q1 = create(), q2 = create();
    ASSERT_FALSE(q1.empty());
    EXPECT_NE(q1, q2);
    for (char c : q1) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << q1;
    EXPECT_EQ(mq->created(), 2u);

    // Held until the push; the message goes out as pushed, answering the pick's handle.
    auto held = pick_async(q1);
    ASSERT_TRUE(mq->wait_held(q1, 5000));
    // Shows that the pick is really held: 100 ms later there is still no answer.
    EXPECT_EQ(held.wait_for(ms(100)), std::future_status::timeout);
    ASSERT_TRUE(mq->push(q1, QueueMessage{"ccm_msg", "{items:[{sn:\"c1\",msg_id:3}]}"}));
    const std::string body = held.get();
    EXPECT_EQ(member(body, "type"), "ccm_msg");
    // No other request has been sent since the pick, so the counter still holds the pick's own
    // handle.
    EXPECT_EQ(member(body, "to_handle"), std::to_string(handle));
    EXPECT_NE(body.find("items:[{sn:\"c1\",msg_id:3}]"), std::string::npos) << body;

    // A message pushed while nobody picks waits for the next pick.
    ASSERT_TRUE(mq->push(q2, QueueMessage{"alarm", "{n:1}"}));
    EXPECT_EQ(mq->queue(q2)->waiting, 1u);
    EXPECT_EQ(member(pick(q2), "type"), "alarm");
    // The messages for q1 and q2; acknowledgements are not counted.
    EXPECT_EQ(mq->delivered(), 2u);

    // The pick's own time-out: an empty acknowledgement.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string empty = pick(q2, 150);
    // Asks for slightly less than the 150 ms time-out, leaving room for the server and the test
    // measuring on different clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(140));
    EXPECT_EQ(member(empty, "type"), "mmq_pick_ack");
    EXPECT_EQ(member(empty, "data.result"), "");

    // A second pick lets the first go.
    auto first = pick_async(q2);
    ASSERT_TRUE(mq->wait_held(q2, 5000));
    auto second = pick_async(q2);
    // The first pick can only be released by the second one's arrival, so after this get the push
    // below is meant for the second.
    EXPECT_EQ(member(first.get(), "data.result"), "");
    ASSERT_TRUE(mq->push(q2, QueueMessage{"late", "{}"}));
    EXPECT_EQ(member(second.get(), "type"), "late");
}

TEST_F(QueuesTest, UnknownInvalidatedAndDestroyedQueuesAnswerInvalid) {
    EXPECT_EQ(member(pick("nosuch"), "data.result"), "err.mmq.qid.invalid");
    const std::string q = create();
    auto held = pick_async(q);
    ASSERT_TRUE(mq->wait_held(q, 5000));
    ASSERT_TRUE(mq->invalidate(q));
    EXPECT_EQ(member(held.get(), "data.result"), "err.mmq.qid.invalid");
    EXPECT_EQ(member(pick(q), "data.result"), "err.mmq.qid.invalid");
    EXPECT_FALSE(mq->push(q, QueueMessage{}));
    EXPECT_FALSE(mq->queue(q)->valid);

    const std::string d = create();
    auto waiting = pick_async(d);
    ASSERT_TRUE(mq->wait_held(d, 5000));
    const std::string gone = get("mmq_destroy", "dqid=" + d);
    EXPECT_EQ(member(gone, "type"), "mmq_destroy_ack");
    EXPECT_EQ(member(gone, "data.result"), "");
    EXPECT_EQ(member(waiting.get(), "data.result"), "err.mmq.qid.invalid");
    // Destroying removes the queue from inspection, while the invalidated queue above can still be
    // looked up.
    EXPECT_FALSE(mq->queue(d));
    EXPECT_EQ(member(get("mmq_destroy", "dqid=" + d), "data.result"), "err.mmq.qid.invalid");
}

TEST_F(QueuesTest, QueuesBelongToTheirFirstClaimerAndUserPushesReachOnlyTheirs) {
    const std::string a = create(), b = create(), c = create();
    mq->claim(a, "alice");
    mq->claim(a, "bob");  // too late
    mq->claim(b, "bob");
    // Claiming an unknown id must not create a queue: otherwise the push to alice below would
    // count 2 instead of 1.
    mq->claim("nosuch", "alice");
    EXPECT_EQ(mq->queue(a)->owner, "alice");
    EXPECT_EQ(mq->queue(b)->owner, "bob");
    EXPECT_EQ(mq->queue(c)->owner, "");
    auto held = pick_async(a);
    ASSERT_TRUE(mq->wait_held(a, 5000));
    EXPECT_EQ(mq->push_to_user("alice", QueueMessage{"ccm_msg", "{to:\"alice\"}"}), 1u);
    EXPECT_EQ(member(held.get(), "data.to"), "alice");
    EXPECT_EQ(mq->queue(b)->waiting, 0u);
    EXPECT_EQ(mq->queue(c)->waiting, 0u);
    EXPECT_EQ(mq->push_to_user("nobody", QueueMessage{}), 0u);
}

TEST_F(QueuesTest, PickModesAndTheAnswerDelay) {
    const std::string q = create();
    struct {
        PickMode mode;
        const char *result;
    } cases[] = {
        {PickMode::ack_empty, ""}, {PickMode::ack_without_result, "<none>"}, {PickMode::ack_zero, "0"}};
    // The loop ends with ack_zero set, and the checks after it rely on that: the waiting message
    // wins over this mode, and the delayed pick then answers "0".
    for (auto &c : cases) {
        mq->set_pick_mode(c.mode);
        const std::string body = pick(q);
        EXPECT_EQ(member(body, "type"), "mmq_pick_ack");
        EXPECT_EQ(member(body, "data.result"), c.result);
    }
    // A waiting message still comes first.
    ASSERT_TRUE(mq->push(q, QueueMessage{"ccm_msg", "{}"}));
    EXPECT_EQ(member(pick(q), "type"), "ccm_msg");

    mq->set_answer_delay(200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(member(pick(q), "data.result"), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(190));
}

TEST(QueueReply, MessagesOfAnyTypeAnswerTheRequestHandle) {
    Request req;
    req.type = "mmq_pick";
    req.routing["from_handle"] = "42";
    Reply r = message_reply(req, "ccm_msg", "{items:[{a:\"x\\\"y\"}]}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{type:\"ccm_msg\",to_handle:42,data:{items:[{a:\"x\\\"y\"}]}}");
    // An array is valid JSON but not an object, so it is refused as data.
    Reply bad = message_reply(req, "ccm_msg", "[1]");
    EXPECT_EQ(bad.status, 500);
}
