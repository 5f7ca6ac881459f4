#include "app/ipc/MJsonMsgAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "tools/cloud_stub/cloud_stub.h"

using namespace ipc;
using cloud_stub::Reply;
using cloud_stub::Request;
using cloud_stub::Responder;

namespace {

// Makes a copy of the bytes, so the result stays usable after the reply whose tree the len_str
// points into has been released.
std::string view(const len_str &s) {
    return std::string(len_str_view(s));
}

// Lines the logger writes while the capture lives.
using LogCapture = test_support::log_capture;

// A platform of test doubles (manual main loop on this thread, real threads and libcurl), the
// stand-in service on loopback and an agent.
struct AgentTest : ::testing::Test {
    // Declared before the agent, which is built from a reference to it: members are destroyed in
    // reverse order, so the platform outlasts the agent even when a test ends early.
    std::unique_ptr<platform::TestPlatform> p = platform::TestPlatform::create();
    cloud_stub::Server stub;
    std::unique_ptr<MJsonMsgAgent> agent;

    void SetUp() override {
        // A fatal failure here leaves the agent null; the test body is then skipped, but TearDown
        // still runs and copes with the null pointer.
        ASSERT_EQ(stub.start(), 0);
        agent = std::make_unique<MJsonMsgAgent>(*p);
    }
    void TearDown() override {
        // Workers may wait on the main loop: keep pumping until every one has ended.
        EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
        agent.reset();
        stub.stop();
    }
    // Runs main-loop work on the calling thread until done() holds or the time is up. Reply
    // handlers execute inside this call. The 20 s default is longer than the agent's own 10 s
    // request time-out, so a request that merely times out still ends within one wait.
    bool pump_until(const std::function<bool()> &done, int64_t ms = 20000) {
        return p->manual_loop().run_until(done, ms);
    }
    std::string srv() const { return stub.url("/ccm"); }
    // Makes the service acknowledge one request type with the given data. The text is captured by
    // value because the responder lives on in the service after this call. The default data has an
    // empty ret, which getMsgResult reports as an empty text.
    void ack_type(const std::string &type, const std::string &data = "{ret:\"\"}") {
        stub.on(type, [data](const Request &r) { return cloud_stub::ack(r, data); });
    }
    // Connections to it are refused while the test runs.
    test_support::held_loopback_port refused;
};

}  // namespace

// ---- URL building ------------------------------------------------------------------------

TEST_F(AgentTest, RebootUrlIsByteForByteTheRequestForm) {
    // A camera reboot from a signed-in client with a running queue.
    Text url = agent->buildURL("http://127.0.0.1:8800/ccm", std::nullopt, 0, "Q7-x.y_z~", 42, "ccm_reboot",
                               "{sess:{nid:\"Ab-c_d=/+\",sn:\"SN.01 \xc3\xa9\"}}");
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(url.has_value());
    // An object is announced with =1 as a marker, not a member count: sess has two members and
    // still gives dsess=1. Nested names are joined with an underscore. Data values have even - and
    // _ escaped (%2d, %5f) while the dot stays, and the two bytes of the accented letter are
    // escaped one by one. The queue id, by contrast, goes in exactly as given.
    EXPECT_EQ(*url,
              "http://127.0.0.1:8800/ccm/ccm_reboot.js?hqid=Q7-x.y_z~&hfrom_handle=42&d=1&dsess=1&"
              "dsess_nid=Ab%2dc%5fd%3d%2f%2b&dsess_sn=SN.01%20%c3%a9");

    // Rows for the optional parts: a slash at the end of the service address is not doubled, an
    // empty receiver counts as absent, and a present one becomes a path step before the type. No
    // data, empty data and {} all add nothing, which leaves the URL ending in &. An array writes
    // its element count in a field of its own before the element.
    struct {
        Text srv, to;
        int64_t to_handle;
        Text dataJson;
        const char *want;
    } cases[] = {
        {"http://h/", std::nullopt, 0, std::nullopt, "http://h/t.js?hfrom_handle=3&"},
        {"http://h", "", 0, "", "http://h/t.js?hfrom_handle=3&"},
        {"http://h", "peer", 9, "{}", "http://h/peer/t.js?hfrom_handle=3&hto_handle=9&"},
        {std::nullopt, std::nullopt, 0, "{a:[x]}", "/t.js?hfrom_handle=3&d=1&da__x_countz_=1&da=x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(agent->buildURL(c.srv, c.to, c.to_handle, std::nullopt, 3, "t", c.dataJson), Text(c.want))
            << c.want;
    }
}

TEST_F(AgentTest, QueueIdGoesIntoTheUrlOnlyWhenItIsAPlainToken) {
    struct {
        Text qid;
        bool kept;
    } cases[] = {
        {"qid-01.A_b~", true},
        {std::nullopt, false},
        {"", false},
        {"a&hto_handle=9", false},
        {"a b", false},
        {"../x", false},
        {"q?x", false},
        {"\xc3\xa9", false},
        {std::string("q\0x", 3), false},
    };
    // Seven of the nine rows hold an id that is present but refused. The empty id is one of them;
    // the absent one is not reported, and the first row is accepted.
    LogCapture cap;
    for (const auto &c : cases) {
        Text url = agent->buildURL("http://h", std::nullopt, 0, c.qid, 1, "t", "{a:1}");
        ASSERT_TRUE(url.has_value());
        if (c.kept) {
            EXPECT_EQ(*url, "http://h/t.js?hqid=" + *c.qid + "&hfrom_handle=1&d=1&da=1");
        } else {
            // Refusing the id does not fail the request: the URL is the one that an absent id
            // gives. Had the row with an ampersand been copied in, it would have added an
            // hto_handle parameter of its own. The size is printed because one id holds a NUL.
            EXPECT_EQ(*url, "http://h/t.js?hfrom_handle=1&d=1&da=1") << url->size();
        }
    }
    // Every present but unusable id was reported.
    EXPECT_EQ(cap.count("queue id not usable"), 7u);
}

TEST_F(AgentTest, UrlFailuresGiveNothing) {
    LogCapture cap;
    // A request needs a type, since it names the .js resource; an absent and an empty one are
    // refused alike.
    EXPECT_EQ(agent->buildURL("http://h", std::nullopt, 0, std::nullopt, 1, std::nullopt, "{}"),
              std::nullopt);
    EXPECT_EQ(agent->buildURL("http://h", std::nullopt, 0, std::nullopt, 1, "", "{}"), std::nullopt);
    EXPECT_EQ(agent->buildURL("http://h", std::nullopt, 0, std::nullopt, 1, "t", "{a:"), std::nullopt);
    EXPECT_EQ(cap.count("failed when json_decode()"), 1u);
    // A lone 0xff byte is not valid UTF-8, so the finished text cannot be turned into a string
    // although the data was fine.
    EXPECT_EQ(agent->buildURL("http://h\xff", std::nullopt, 0, std::nullopt, 1, "t", "{}"), std::nullopt);
    EXPECT_EQ(cap.count("failed when stringWithUTF8String()"), 1u);

    // The URL with its NUL must fit in 4096 bytes: 4095 characters pass, 4096 do not.
    auto srv_for = [](size_t url_len) { return "http://h/" + std::string(url_len - 9 - 6, 's'); };
    Text fits = agent->buildURL(srv_for(4095), std::nullopt, 0, std::nullopt, 0, "t", std::nullopt);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), 4095u);
    EXPECT_EQ(fits->substr(fits->size() - 7), "s/t.js?");
    cap.clear();
    EXPECT_EQ(agent->buildURL(srv_for(4096), std::nullopt, 0, std::nullopt, 0, "t", std::nullopt),
              std::nullopt);
    EXPECT_EQ(cap.count("failed when pack_file_json_export_as_http_url()"), 1u);
    // The same with the data: well inside passes, past the end does not (escapes count three).
    EXPECT_TRUE(agent
                    ->buildURL("http://h", std::nullopt, 0, std::nullopt, 0, "t",
                               "{v:\"" + std::string(1300, '-') + "\"}")
                    .has_value());
    EXPECT_EQ(agent->buildURL("http://h", std::nullopt, 0, std::nullopt, 0, "t",
                              "{v:\"" + std::string(1400, '-') + "\"}"),
              std::nullopt);
    // Plain letters are not escaped, so here the raw length alone is too much.
    EXPECT_EQ(agent->buildURL("http://h", std::nullopt, 0, std::nullopt, 0, "t",
                              "{v:" + std::string(4100, 'a') + "}"),
              std::nullopt);
}

// ---- reply parsing -------------------------------------------------------------------------

TEST_F(AgentTest, RepliesAreReadFromTheSpanBetweenTheOuterBraces) {
    using namespace std::string_literals;
    // The rows cover three stages. The span runs from the first { to the last }, so }{ has none.
    // The span must then decode, yet text after the first complete object is ignored, as the junk
    // row shows. Last, fields are converted: "0x10" reads as 16, 4.9 is cut to 4, words, arrays
    // and objects give 0, and a type that is empty or not a string counts as absent.
    struct {
        Text body;
        bool tree;
        Text type;
        int64_t from, from_handle, to, to_handle;
    } cases[] = {
        {std::nullopt, false, std::nullopt, 0, 0, 0, 0},
        {"", false, std::nullopt, 0, 0, 0, 0},
        {"cb({type:\"t_ack\",from:12,from_handle:\"0x10\",to:-3,to_handle:4.9,data:{ret:\"\"}})\n", true,
         "t_ack", 12, 16, -3, 4},
        {"{type:\"\",from:\"abc\",to:[1],to_handle:{}}", true, std::nullopt, 0, 0, 0, 0},
        {"{type:[\"x\"]}", true, std::nullopt, 0, 0, 0, 0},
        {"  junk {type:x} trailing } more", true, "x", 0, 0, 0, 0},
        {"{type:\"a\",\0from:\0 7}"s, true, "a", 7, 0, 0, 0},
        {"\0{\0type\0:\0\"b\"\0}\0"s, true, "b", 0, 0, 0, 0},
        {"no braces at all", false, std::nullopt, 0, 0, 0, 0},
        {"}{", false, std::nullopt, 0, 0, 0, 0},
        {"{type:\"a\"", false, std::nullopt, 0, 0, 0, 0},
        {"{type:\"a\",]]}", false, std::nullopt, 0, 0, 0, 0},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(i++);
        MJsonMsgPtr msg = agent->dataToMsg(c.body);
        // The message itself exists even for an absent body; a failed parse shows only in json()
        // being null, so callers test that.
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->json() != nullptr, c.tree);
        EXPECT_EQ(msg->type(), c.type);
        EXPECT_EQ(msg->from(), c.from);
        EXPECT_EQ(msg->from_handle(), c.from_handle);
        EXPECT_EQ(msg->to(), c.to);
        EXPECT_EQ(msg->to_handle(), c.to_handle);
        if (!c.tree) {
            EXPECT_EQ(msg->data(), nullptr);
        }
    }
    MJsonMsgPtr msg = agent->dataToMsg("{data:{k:\"v\"}}");
    len_str v{0, nullptr};
    ASSERT_EQ(json_get_string(json_get_child(msg->data(), nullptr, 1, "k"), &v), 0);
    EXPECT_EQ(view(v), "v");
}

TEST_F(AgentTest, NulBytesAreBlankedOnlyAfterAFailedFirstRead) {
    using namespace std::string_literals;
    LogCapture cap;
    // The first read stops at a NUL and is logged once. Then each NUL is replaced by a space, with
    // one line per byte, hence 2 here, and the text is read again. As that second read succeeds,
    // "still failed" does not appear.
    MJsonMsgPtr msg = agent->dataToMsg("{type:\"a\",\0\0data:{s:\"x y\"}}"s);
    ASSERT_NE(msg->json(), nullptr);
    EXPECT_EQ(cap.count("-----invalid-data---"), 1u);
    EXPECT_EQ(cap.count("meet zero char, change it as SPACE."), 2u);
    EXPECT_EQ(cap.count("still failed"), 0u);
    // A NUL inside a string stops the reader too; blanked, it becomes part of the text.
    cap.clear();
    msg = agent->dataToMsg("{data:{s:\"x\0y\"}}"s);
    ASSERT_NE(msg->json(), nullptr);
    len_str s{0, nullptr};
    json_get_string(json_get_child(msg->data(), nullptr, 1, "s"), &s);
    EXPECT_EQ(view(s), "x y");
    EXPECT_EQ(cap.count("meet zero char"), 1u);
    // A text that cannot be fixed is reported twice and has no tree.
    msg = agent->dataToMsg("{a:]\0}"s);
    EXPECT_EQ(msg->json(), nullptr);
    EXPECT_EQ(cap.count("still failed"), 1u);
}

TEST_F(AgentTest, ResultTextRule) {
    // A plain value under data.ret gives its own text, whether string, number or boolean. For an
    // object the first non-empty string among sub, reason and code wins, in that order, and
    // members that are objects or arrays are passed over. An array gives nothing, and neither does
    // a ret at the top level outside data.
    struct {
        const char *body;
        const char *want;
    } cases[] = {
        {"{data:{ret:\"abc\"}}", "abc"},
        {"{data:{ret:5}}", "5"},
        {"{data:{ret:true}}", "true"},
        {"{data:{ret:{sub:\"\",reason:\"\",code:\"e1\"}}}", "e1"},
        {"{data:{ret:{sub:\"accounts.sid.invalid\",reason:\"r\",code:\"c\"}}}", "accounts.sid.invalid"},
        {"{data:{ret:{reason:\"permission.denied\",code:\"c\"}}}", "permission.denied"},
        {"{data:{ret:{sub:{x:1},reason:[2],code:\"c2\"}}}", "c2"},
        {"{data:{ret:{sub:\"\"}}}", ""},
        {"{data:{ret:{}}}", ""},
        {"{data:{ret:[\"a\"]}}", ""},
        {"{data:{ret:\"\"}}", ""},
        {"{data:{result:\"x\"}}", ""},
        {"{type:\"t\",ret:\"top\"}", ""},
        {"not json", ""},
    };
    for (const auto &c : cases) {
        MJsonMsgPtr msg = agent->dataToMsg(std::string(c.body));
        // Starts with a leftover value so that the rows expecting nothing prove the output is
        // overwritten, not just left alone.
        len_str r{99, const_cast<char *>("stale")};
        MJsonMsgAgent::getMsgResult(msg, &r);
        EXPECT_EQ(view(r), c.want) << c.body;
    }
    len_str r{5, const_cast<char *>("stale")};
    MJsonMsgAgent::getMsgResult(nullptr, &r);
    EXPECT_EQ(r.len, 0u);
    // The text points into the reply's tree.
    MJsonMsgPtr msg = agent->dataToMsg(std::string("{data:{ret:\"abc\"}}"));
    MJsonMsgAgent::getMsgResult(msg, &r);
    // The same address means that no copy was made, so r may be used only while msg keeps its
    // tree.
    EXPECT_EQ(r.data, json_get_child(msg->data(), nullptr, 3, "ret")->value.data);
}

TEST(MJsonMsg, TranslatedDataIsOwnedByTheReply) {
    auto decode = [](const char *text) { return json_decode(std::strlen(text), text); };
    json_object *root = decode("{type:t,data:{old:1}}");
    ASSERT_NE(root, nullptr);
    auto msg = MJsonMsg::initWithJson(root);
    // This node is a child of root, as the parent check below shows, so it goes with the reply's
    // own tree and has no owner of its own.
    json_object *old = msg->data();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->parent, root);
    // Freed with the reply (ASan would report a leak), and freed when replaced.
    msg->adoptData(decode("{new:1}"));
    msg->adoptData(decode("{new2:1}"));
    EXPECT_NE(json_get_child(msg->data(), nullptr, 4, "new2"), nullptr);
    // old already belongs to the tree under root, so it goes back through setData. adoptData is
    // for a separate tree that the reply must free itself.
    msg->setData(old);
    EXPECT_EQ(msg->data(), old);
    msg->setType(std::nullopt);
    EXPECT_EQ(msg->type(), std::nullopt);
}

// ---- over HTTP -----------------------------------------------------------------------------

TEST_F(AgentTest, RequestTravelsAsOneGetAndTheReplyComesBack) {
    // The acknowledgement is wrapped as a call to cb, so the body does not start with a brace and
    // the parser has to find the span first.
    ack_type("ccm_reboot");
    stub.set_wrap("ccm_reboot", "cb");
    MJsonMsgPtr msg =
        agent->send(srv(), std::nullopt, 0, "Q1", 5, "ccm_reboot", "{sess:{nid:\"N-1\",sn:\"S 1\"}}");
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(msg->json(), nullptr);
    EXPECT_EQ(msg->type(), Text("ccm_reboot_ack"));
    // The service addresses its answer to the handle the request came from, here 5.
    EXPECT_EQ(msg->to_handle(), 5);
    len_str r;
    MJsonMsgAgent::getMsgResult(msg, &r);
    EXPECT_EQ(r.len, 0u);
    auto log = stub.requests("ccm_reboot");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].prefix, "/ccm");
    // The stub sorts the query by its first letter: hqid is read as route("qid") and dsess_nid as
    // get("sess_nid"). Values arrive unescaped, so %2d is a dash again.
    EXPECT_EQ(log[0].route("qid"), "Q1");
    EXPECT_EQ(log[0].route("from_handle"), "5");
    EXPECT_EQ(log[0].get("sess_nid"), "N-1");
    EXPECT_EQ(log[0].get("sess_sn"), "S 1");
}

TEST_F(AgentTest, ShapedBodiesOverHttp) {
    struct {
        const char *type;
        std::function<void()> shape;
        bool tree;
    } cases[] = {
        {"wrapped", [&] { stub.set_wrap("wrapped", "jsonp_cb"); }, true},
        {"nul_tokens", [&] { stub.set_nul_between_tokens("nul_tokens"); }, true},
        {"nul_edges",
         [&] {
             cloud_stub::Controls c;
             c.wrap = "cb";
             // The wrapped body begins with cb({, which is four characters long, so 4 is the first
             // place after the brace. 1000 lies beyond the end of this short body.
             c.nul_at = {0, 4, 1000};  // before the name, just inside the brace, appended
             stub.set_controls("nul_edges", c);
         },
         true},
        {"no_close",
         [&] {
             // The last brace closes data, so a span is found, but the outer object stays open and
             // decoding fails.
             stub.set_reply("no_close", Reply{200, "{type:\"x\",data:{ret:\"\"}", "text/plain"});
         },
         false},
        {"html",
         [&] {
             stub.set_reply("html", Reply{502, "<html>bad gateway</html>", "text/html"});
         },
         false},
        {"empty",
         [&] {
             stub.set_reply("empty", Reply{200, "", ""});
         },
         false},
    };
    for (const auto &c : cases) {
        ack_type(c.type);
        c.shape();
        MJsonMsgPtr msg = agent->send(srv(), std::nullopt, 0, std::nullopt, 1, c.type, "{}");
        ASSERT_NE(msg, nullptr) << c.type;
        EXPECT_EQ(msg->json() != nullptr, c.tree) << c.type;
        if (c.tree) {
            EXPECT_EQ(msg->type(), Text(std::string(c.type) + "_ack")) << c.type;
        }
    }
    // One request per row: an unreadable or empty reply does not make the agent send again.
    EXPECT_EQ(stub.request_count(), std::size(cases));
    // A status other than 200 does not keep the body from the caller.
    MJsonMsgPtr msg = agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "unknown_type", "{}");
    ASSERT_NE(msg->json(), nullptr);
    // The stub puts its error text under result, which getMsgResult does not look at, so the test
    // takes it from the tree directly.
    json_object *result = json_get_child(msg->data(), nullptr, 6, "result");
    len_str t;
    ASSERT_EQ(json_get_string(result, &t), 0);
    EXPECT_EQ(view(t), "stub.type.unknown");
}

TEST_F(AgentTest, RefusedConnectionAndTimeOutTakeTheFailurePath) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm/t.js?";
    // The two calls report the same failure differently: downloadURL gives an absent text, while
    // sendURL still returns a message, one without tree, data or type.
    EXPECT_EQ(agent->downloadURL(dead, 2), std::nullopt);
    MJsonMsgPtr msg = agent->sendURL(dead);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->json(), nullptr);
    EXPECT_EQ(msg->data(), nullptr);
    EXPECT_EQ(msg->type(), std::nullopt);
    EXPECT_EQ(agent->sendURL(std::nullopt)->json(), nullptr);

    // The service holds the request: the caller's time-out (1 s here, not the default 10 s)
    // ends the wait.
    stub.set_hold("slow");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent->downloadURL(stub.url("/ccm/slow.js?"), 1), std::nullopt);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(stub.requests("slow").size(), 1u);
    // The lower bound leaves 100 ms of slack for timer rounding. The upper one stays under the 10
    // s default, so a call that ignored its time-out argument would be caught.
    EXPECT_GE(took.count(), 900);
    EXPECT_LT(took.count(), 9000);
    // The count of running transfers must drop back after failures too, or the activity indicator
    // would stay up.
    EXPECT_EQ(agent->downloadTaskCounts(), 0);
}

TEST_F(AgentTest, SynchronousRequestFailuresSendNothing) {
    ack_type("t");
    LogCapture cap;
    // An absent type or service address is a caller error and gives a null pointer. Later
    // failures, such as data that does not decode or a URL that is too long, give a message
    // without tree, so callers of send have to check for both.
    EXPECT_EQ(agent->send(srv(), std::nullopt, 0, std::nullopt, 1, std::nullopt, "{}"), nullptr);
    EXPECT_EQ(agent->send(std::nullopt, std::nullopt, 0, std::nullopt, 1, "t", "{}"), nullptr);
    EXPECT_EQ(cap.count("failed with invalid param."), 2u);
    MJsonMsgPtr msg = agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{a:");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->json(), nullptr);
    msg = agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{v:\"" + std::string(4096, 'x') + "\"}");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->json(), nullptr);
    // Only this one reaches the service.
    ASSERT_NE(agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{sentinel:1}")->json(), nullptr);
    // These calls are synchronous, so a request sent by one of the failed calls would already
    // stand in this log next to the sentinel.
    auto log = stub.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].get("sentinel"), "1");
}

// ---- asynchronous requests -----------------------------------------------------------------

TEST_F(AgentTest, AsynchronousReplyRunsOnTheMainLoopWhileItsWorkerWaits) {
    ack_type("ccm_reboot", "{ret:{sub:\"\",reason:\"\",code:\"e1\"}}");
    const auto main_id = std::this_thread::get_id();
    std::weak_ptr<MJsonMsg> dropped;
    MJsonMsgPtr kept;
    int delivered = 0;
    auto handler = [&](bool keep) {
        // keep is captured by value because the parameter is gone by the time the main loop runs
        // the handler; the rest are locals of the test and can be referenced.
        return [&, keep](const MJsonMsgPtr &msg) {
            ++delivered;
            EXPECT_EQ(std::this_thread::get_id(), main_id);
            // The worker is still there, waiting for this handler to return.
            EXPECT_EQ(p->system_threads().live_detached(), 1u);
            len_str r;
            MJsonMsgAgent::getMsgResult(msg, &r);
            EXPECT_EQ(view(r), "e1");
            if (keep)
                kept = msg;
            else
                dropped = msg;
        };
    };
    for (bool keep : {false, true}) {
        ASSERT_EQ(agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, agent->allocFromHandle(),
                                  "ccm_reboot", "{sess:{nid:\"N\",sn:\"S\"}}", handler(keep)),
                  0);
        // Waiting for the worker to end before the next round keeps one worker alive at a time,
        // which the count of 1 inside the handler depends on.
        ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    }
    EXPECT_EQ(delivered, 2);
    // The worker let go of its reply when the handler returned; a handler that kept it holds
    // the whole tree.
    EXPECT_TRUE(dropped.expired());
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->json(), nullptr);
    // With the worker gone the test is the sole owner, so the tree lives exactly as long as kept
    // does.
    EXPECT_EQ(kept.use_count(), 1);
    // Handles count up from 1 and each round takes one, so the kept reply of the second round is
    // addressed to 2.
    EXPECT_EQ(kept->to_handle(), 2);
}

TEST_F(AgentTest, AsynchronousRequestWithoutHandlerStillSends) {
    ack_type("ccm_reboot");
    ASSERT_EQ(agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, 1, "ccm_reboot", "{}", nullptr), 0);
    // The main loop is not pumped during this wait, so the request has to leave the worker without
    // help from the main thread.
    EXPECT_TRUE(stub.wait_for_requests(1, 10000));
    EXPECT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
}

TEST_F(AgentTest, AsynchronousFailuresBeforeSending) {
    ack_type("t");
    int delivered = 0;
    MJsonMsgPtr got;
    auto handler = [&](const MJsonMsgPtr &msg) {
        ++delivered;
        got = msg;
    };
    EXPECT_EQ(agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, 1, std::nullopt, "{}", handler), -1);
    EXPECT_EQ(agent->sendAsyn(std::nullopt, std::nullopt, 0, std::nullopt, 1, "t", "{}", handler), -1);
    // A refused call returns -1 before a worker is started, and its handler is not called. A
    // result of 0 only says that the work was accepted; what goes wrong after that reaches the
    // handler.
    EXPECT_EQ(p->system_threads().live_detached(), 0u);
    // Data too long for the URL: nothing goes out, the handler gets a reply without tree.
    ASSERT_EQ(agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, 1, "t",
                              "{v:\"" + std::string(5000, 'x') + "\"}", handler),
              0);
    // The delivery alone is not enough to wait for: the worker is still waiting for the handler to
    // return when the count goes up.
    ASSERT_TRUE(pump_until([&] { return delivered == 1 && p->system_threads().live_detached() == 0; }));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->json(), nullptr);
    EXPECT_EQ(got->type(), std::nullopt);
    ASSERT_NE(agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{sentinel:1}")->json(), nullptr);
    EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(AgentTest, BackgroundDownloadHandsTheTaskBackWithItsTags) {
    // The explicit length of 9 keeps the NUL and what follows it. The bytes are not valid UTF-8
    // either, so the test also shows that downloaded data is passed on raw.
    const std::string bytes("\x89PNG\r\n\0\x01\xff", 9);
    stub.set_reply("ccm_pic_get", Reply{200, bytes, "image/png"});
    std::vector<std::shared_ptr<MDownloadTask>> done;
    auto on_data = [&](const std::shared_ptr<MDownloadTask> &task) {
        EXPECT_TRUE(p->main_loop().is_main_thread());
        done.push_back(task);
    };
    const std::string dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm/ccm_pic_get.js?";
    ASSERT_EQ(
        agent->downloadAysnURL(stub.url("/ccm/ccm_pic_get.js?d=1"), 5, on_data, {std::any(7)}, "cell", 42),
        0);
    // The second download starts only after the first was delivered, which fixes the order of the
    // entries in done.
    ASSERT_TRUE(pump_until([&] { return done.size() == 1; }));
    ASSERT_EQ(agent->downloadAysnURL(dead, 0, on_data, {}, std::nullopt, -1), 0);
    ASSERT_TRUE(pump_until([&] { return done.size() == 2; }));
    EXPECT_EQ(done[0]->data, Text(bytes));
    ASSERT_EQ(done[0]->aryRef.size(), 1u);
    EXPECT_EQ(std::any_cast<int>(done[0]->aryRef[0]), 7);
    EXPECT_EQ(done[0]->sRef, Text("cell"));
    EXPECT_EQ(done[0]->lRef, 42);
    EXPECT_EQ(done[0]->timeout, 5);
    // A failed download still calls the handler: the data is absent, but the tags come back, so
    // the caller can tell which request it was.
    EXPECT_EQ(done[1]->data, std::nullopt);
    EXPECT_EQ(done[1]->sRef, std::nullopt);
    EXPECT_EQ(done[1]->lRef, -1);
}

// ---- network-activity indicator ------------------------------------------------------------

TEST_F(AgentTest, OverlappingTransfersShowTheIndicatorOnceAndHideItAfterTheLast) {
    // Requests held by the service until the test answers them by name.
    struct Parked {
        // Guards by_name, which the service fills from its own handler while the test thread looks
        // names up.
        std::mutex m;
        std::map<std::string, Responder> by_name;
    };
    // Shared with the responder below because the service keeps that closure until TearDown, when
    // the locals of this test are already gone.
    auto parked = std::make_shared<Parked>();
    stub.on_async("hold", [parked](const Request &r, Responder res) {
        std::lock_guard<std::mutex> g(parked->m);
        parked->by_name[r.get("name").value_or("")] = std::move(res);
    });
    auto answer = [&](const std::string &name) {
        std::lock_guard<std::mutex> g(parked->m);
        auto it = parked->by_name.find(name);
        // Gives false for a name that has not arrived, so a test that answers too early fails
        // instead of hanging.
        return it != parked->by_name.end() && it->second.answer(Reply{200, "{type:hold_ack}", "text/plain"});
    };
    for (const char *name : {"a", "b"}) {
        ASSERT_EQ(agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, 1, "hold",
                                  std::string("{name:") + name + "}", nullptr),
                  0);
    }
    // Both requests must be parked at the service before the count is checked; only then are two
    // transfers sure to overlap.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> g(parked->m);
        return parked->by_name.size() == 2;
    }));
    auto &ui = p->headless_ui();
    // The transfers run on workers, so the show has to pass through the main loop and needs
    // pumping to appear.
    ASSERT_TRUE(pump_until([&] { return ui.activity_visible(); }));
    EXPECT_EQ(agent->downloadTaskCounts(), 2);

    ASSERT_TRUE(answer("a"));
    ASSERT_TRUE(pump_until([&] { return agent->downloadTaskCounts() == 1; }));
    // This moves the loop's own clock by ten times the hide delay, so a hide wrongly scheduled by
    // the end of the first transfer would have taken effect.
    p->manual_loop().advance(1000);
    EXPECT_TRUE(ui.activity_visible());  // b still runs

    ASSERT_TRUE(answer("b"));
    ASSERT_TRUE(pump_until([&] { return p->system_threads().live_detached() == 0; }));
    EXPECT_EQ(agent->downloadTaskCounts(), 0);
    // One millisecond short of the delay the indicator is still up, and the next one hides it.
    // This relies on the loop's clock standing still while pump_until waits.
    p->manual_loop().advance(MJsonMsgAgent::kActivityHideDelayMs - 1);
    EXPECT_TRUE(ui.activity_visible());
    p->manual_loop().advance(1);
    EXPECT_FALSE(ui.activity_visible());
    EXPECT_EQ(ui.activity_shows(), 1);

    // A transfer that starts within the 0.1 s keeps the indicator up without a second show;
    // on the main thread the show is immediate.
    ack_type("t");
    ASSERT_NE(agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{}")->json(), nullptr);
    EXPECT_TRUE(ui.activity_visible());
    EXPECT_EQ(ui.activity_shows(), 2);
    // Taking the end of the first transfer as 0, its hide is due at 100. The second ends at 50, so
    // its own is due at 150. The hide at 100 finds that another transfer ran since and does
    // nothing; the one at 150 takes the indicator down.
    p->manual_loop().advance(50);
    ASSERT_NE(agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", "{}")->json(), nullptr);
    p->manual_loop().advance(50);  // the first transfer's hide: another one ran since
    EXPECT_TRUE(ui.activity_visible());
    p->manual_loop().advance(50);
    EXPECT_FALSE(ui.activity_visible());
    EXPECT_EQ(ui.activity_shows(), 2);
}

// ---- logging -------------------------------------------------------------------------------

// URLs, request data and replies hold node ids and password proofs: below the debug level
// none of them is written, while the failures themselves still are.
TEST_F(AgentTest, SecretsAreLoggedOnlyAtTheDebugLevel) {
    const std::string secret = "NIDSECRET0123";
    const std::string pad(40, 'p');
    // The data text breaks far behind the node id.
    const std::string bad_data = "{sess:{pad:\"" + pad + "\",nid:\"" + secret + "\",more:\"" + pad + "\",]]]";
    // Has an outer pair of braces, so the parser finds a span and fails in the decoder, the path
    // that reports the text.
    const std::string bad_reply =
        "{type:\"t\",data:{pad:\"" + pad + "\",nid:\"" + secret + "\",x:\"" + pad + "\",]]}";
    stub.set_reply("t", Reply{200, bad_reply, "text/plain"});
    const std::string good_data = "{sess:{nid:\"" + secret + "\"}}";
    const std::string dead = "http://127.0.0.1:" + std::to_string(refused.port()) + "/ccm";

    // Five failing calls, each on a different path: data that does not decode, no service address,
    // an unreadable reply, a refused connection and no type. The second and the last give the two
    // "invalid param" lines counted below.
    auto exercise = [&] {
        agent->buildURL(srv(), std::nullopt, 0, std::nullopt, 1, "t", bad_data);
        agent->send(std::nullopt, std::nullopt, 0, std::nullopt, 1, "t", good_data);
        agent->send(srv(), std::nullopt, 0, std::nullopt, 1, "t", good_data);  // unparsable reply
        agent->send(dead, std::nullopt, 0, std::nullopt, 1, "t", good_data);   // refused
        agent->sendAsyn(srv(), std::nullopt, 0, std::nullopt, 1, std::nullopt, good_data, nullptr);
    };
    agent->dataToMsg(std::nullopt);  // the module is registered from its first line on
    printf_ex_level_set("app.ipc.tavua.MJsonMsgAgent", 2);
    {
        LogCapture cap;
        exercise();
        EXPECT_EQ(cap.count(secret), 0u);
        EXPECT_EQ(cap.count("failed when json_decode()"), 1u);
        EXPECT_EQ(cap.count("-----invalid-data---"), 1u);
        EXPECT_EQ(cap.count("still failed"), 1u);
        EXPECT_EQ(cap.count("failed with invalid param."), 2u);
    }
    printf_ex_level_set("app.ipc.tavua.MJsonMsgAgent", 5);
    {
        LogCapture cap;
        exercise();
        // The counterpart of the zero above: the same calls do reach log lines that carry the node
        // id, so it was the level that kept it out.
        EXPECT_GE(cap.count(secret), 4u);
        EXPECT_GE(cap.count("debug: sendURL("), 3u);
    }
    // The level is held per module, not per agent, so it would otherwise stay at debug for tests
    // run later in this process.
    printf_ex_level_set("app.ipc.tavua.MJsonMsgAgent", 2);
}

// ---- threads -------------------------------------------------------------------------------

TEST(MJsonMsgAgentConcurrency, TwentyConcurrentRequestsEachGetTheirOwnReply) {
    auto p = platform::TestPlatform::create();
    cloud_stub::Server stub;
    ASSERT_EQ(stub.start(), 0);
    stub.on("ccm_info_get",
            [](const Request &r) { return cloud_stub::ack(r, "{who:\"" + *r.get("who") + "\"}"); });
    stub.set_delay("ccm_info_get", 20);  // so that the transfers overlap
    auto agent = std::make_unique<MJsonMsgAgent>(*p);

    constexpr int kThreads = 20;
    std::map<int64_t, std::string> replies;  // main thread only
    std::vector<std::thread> callers;
    std::atomic<int> started{0};
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop moves on while the thread runs. The handle is
        // drawn on this thread, so the test also covers concurrent calls of allocFromHandle.
        callers.emplace_back([&, i] {
            int64_t handle = agent->allocFromHandle();
            int64_t rc =
                agent->sendAsyn(stub.url("/ccm"), std::nullopt, 0, "qid-1", handle, "ccm_info_get",
                                "{who:w" + std::to_string(i) + "}", [&, handle](const MJsonMsgPtr &msg) {
                                    len_str who{0, nullptr};
                                    json_get_string(json_get_child(msg->data(), nullptr, 3, "who"), &who);
                                    EXPECT_EQ(msg->to_handle(), handle);
                                    replies[handle] = view(who);
                                });
            EXPECT_EQ(rc, 0);
            ++started;
        });
    }
    // The callers are joined only after this pumping, since the handlers run on this thread. Both
    // conditions are needed: replies fills from the handlers, while started shows that the callers
    // are past sendAsyn.
    ASSERT_TRUE(p->manual_loop().run_until(
        [&] { return started == kThreads && replies.size() == size_t(kThreads); }, 30000));
    for (auto &t : callers) t.join();
    // A worker outlives its handler for a moment, so the last ones may still be running after the
    // twentieth reply.
    ASSERT_TRUE(p->manual_loop().run_until([&] { return p->system_threads().live_detached() == 0; }, 20000));

    // Handles 1 .. 20, each once; each reply reached the handler of its own request.
    std::set<int64_t> handles;
    std::set<std::string> whos;
    for (auto &[h, who] : replies) {
        handles.insert(h);
        whos.insert(who);
    }
    // Twenty different values with a lowest of 1 and a highest of 20 can only be 1 to 20, without
    // gap or repeat.
    EXPECT_EQ(handles.size(), size_t(kThreads));
    EXPECT_EQ(*handles.begin(), 1);
    EXPECT_EQ(*handles.rbegin(), kThreads);
    EXPECT_EQ(whos.size(), size_t(kThreads));
    EXPECT_EQ(stub.requests("ccm_info_get").size(), size_t(kThreads));
    // Compares with what the service saw: the name sent under a handle must be the one stored
    // under it. Two swapped replies would pass the size checks above but not this one.
    for (const auto &r : stub.requests("ccm_info_get")) {
        EXPECT_EQ(replies.at(std::stoll(*r.route("from_handle"))), *r.get("who"));
    }
    EXPECT_EQ(agent->downloadTaskCounts(), 0);
    p->manual_loop().advance(MJsonMsgAgent::kActivityHideDelayMs);
    EXPECT_FALSE(p->headless_ui().activity_visible());
    EXPECT_GE(p->headless_ui().activity_shows(), 1);
}

TEST(MJsonMsgAgentConcurrency, WorkersEndWhenTheMainLoopHasStoppedOrTheAgentIsGone) {
    auto p = platform::TestPlatform::create();
    cloud_stub::Server stub;
    ASSERT_EQ(stub.start(), 0);
    stub.on("t", [](const Request &r) { return cloud_stub::ack(r); });
    // Holds the answers back for 200 ms so that the agent is destroyed while both requests are
    // still running.
    stub.set_delay("t", 200);
    std::atomic<int> delivered{0};
    {
        MJsonMsgAgent agent(*p);
        // The handlers refer to the counter, which is declared outside the block and so outlives
        // the agent.
        ASSERT_EQ(agent.sendAsyn(stub.url(), std::nullopt, 0, std::nullopt, 1, "t", "{}",
                                 [&](const MJsonMsgPtr &) { ++delivered; }),
                  0);
        ASSERT_EQ(agent.downloadAysnURL(
                      stub.url("/t.js?"), 5, [&](const std::shared_ptr<MDownloadTask> &) { ++delivered; }, {},
                      std::nullopt, 0),
                  0);
    }  // the agent goes while its requests run
    // Both requests have reached the service although the agent may be gone by then, so the
    // workers cannot depend on the agent object.
    ASSERT_TRUE(stub.wait_for_requests(2, 10000));
    p->main_loop().stop();
    // Nothing pumps and the loop is stopped: the workers are not left hanging.
    EXPECT_TRUE(p->system_threads().wait_detached(20000));
    // The replies are dropped: with the main loop stopped, the handlers are not run on the worker
    // threads instead.
    EXPECT_EQ(delivered.load(), 0);
}
