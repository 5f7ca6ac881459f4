#include "tools/cloud_stub/cloud_stub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "mcore/http.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "platform/url_loader.h"

using namespace cloud_stub;
using platform::CurlUrlLoader;
using platform::UrlError;
using platform::UrlRequest;
using platform::UrlResponse;
using Map = std::map<std::string, std::string>;

namespace {

// Whole milliseconds on the steady clock, rounded down: 299.9 ms reads as 299. A check for at
// least 300 therefore passes only after the full time.
int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// A value as the client's URL writer escapes it: letters, digits and "." stay.
std::string esc(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for "%", two digits and the terminating NUL. As c is unsigned, "%02x" cannot
            // give more than two digits: the byte 0xc3 becomes "%c3".
            char b[4];
            std::snprintf(b, sizeof b, "%%%02x", c);
            out += b;
        }
    }
    return out;
}

// Blocks until the reply, the time-out or a cancel from another thread. The token is shared so
// that the test can keep it and cancel while this call is still waiting.
UrlResponse fetch(CurlUrlLoader &loader, const std::string &url, int64_t timeout_ms = 10000,
                  std::shared_ptr<platform::CancelToken> cancel = nullptr) {
    UrlRequest r;
    r.url = url;
    r.timeout_ms = timeout_ms;
    r.cancel = std::move(cancel);
    return loader.get(r);
}

// A raw loopback client for what a well-behaved HTTP client never sends. Reads until the
// server closes (or 5 s pass).
std::string raw_exchange(uint16_t port, std::string_view send_bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "<connect failed>";
    }
    size_t off = 0;
    while (off < send_bytes.size()) {
        // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error;
        // without it SIGPIPE would end the whole test process.
        ssize_t n = send(fd, send_bytes.data() + off, send_bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading everything
        off += size_t(n);
    }
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (ms_since(start) < 5000) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so that the 5 s limit of the loop is looked at again even
        // when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero is the server's orderly close, a negative value an error such as a reset. Both end
        // the reading and keep what came before, so a refusal sent early is still returned.
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(fd);
    return got;
}

// Polls a condition for up to `ms` real milliseconds.
template <class F>
bool wait_until(F f, int64_t ms) {
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0. It may be called many times, so it must be cheap, and it has to take its own
    // lock for shared data.
    auto start = std::chrono::steady_clock::now();
    while (!f()) {
        if (ms_since(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int status_of(const std::string &response) {
    // "HTTP/1.1 " is nine characters and a status has three digits, so a usable reply has at least
    // 12 characters. Anything shorter, the empty text of a closed connection included, gives -1.
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return -1;
    return std::atoi(response.c_str() + 9);
}

// The text of a member path ("data", "ret") of a reply, or nullopt.
std::optional<std::string> member(const std::string &body, std::initializer_list<const char *> path) {
    // Walks down one name at a time; a step that finds nothing makes n null, and it stays null for
    // the rest of the path. The text is copied into a std::string because the tree is freed on
    // return. Numbers come back as their text, which the checks of "to_handle" use.
    json_ptr root(json_decode(body.size(), body.data()));
    json_object *n = root.get();
    for (const char *p : path) n = n ? json_get_child(n, nullptr, std::strlen(p), p) : nullptr;
    std::optional<std::string> out;
    len_str v{};
    if (n && json_get_string(n, &v) == 0) out = std::string(len_str_view(v));
    return out;
}

// Swallows the log output of tests that provoke errors on purpose. The destructor clears the
// capture instead of bringing back an earlier one, so two of these must not be nested: the end of
// the inner one would end the outer one's silence too.
class Quiet {
  public:
    Quiet() {
        printf_ex_capture_set([](void *, const char *, size_t) {}, nullptr);
    }
    ~Quiet() { printf_ex_capture_set(nullptr, nullptr); }
};

// A started server and one loader.
class StubTest : public ::testing::Test {
  protected:
    // The default options ask for port 0, so each test gets a free port of its own. A failed
    // ASSERT here keeps the test body from running against a server that is not there.
    void SetUp() override { ASSERT_EQ(server.start(), 0); }
    // Lives longer than the locals of a test body. Handlers that capture such locals by reference
    // must therefore have no request left to serve when the body ends.
    Server server;
    CurlUrlLoader loader;
};

}  // namespace

// ---- decoding --------------------------------------------------------------------------

TEST(CloudStubDecode, QueriesBecomeFlatKeys) {
    // The maps are compared whole, so a key too many fails as well as a missing one. The keys stay
    // flat: "dparam_1_value" loses only its first letter and becomes "param_1_value", and no
    // nested object is built from it.
    struct Case {
        const char *query;
        Map routing, data;
    };
    const Case cases[] = {
        // A session request with a running queue.
        {"hqid=Q&hfrom_handle=7&d=1&dsess=1&dsess_nid=N%2fx&dsess_sn=S",
         {{"qid", "Q"}, {"from_handle", "7"}},
         {{"sess", "1"}, {"sess_nid", "N/x"}, {"sess_sn", "S"}}},
        // Nested objects and arrays as the URL writer flattens them.
        {"d=1&duser=a%20b&dlist__x_countz_=2&dlist=1&dlist_1=2&dsess=1&dsess_nid=x",
         {},
         {{"user", "a b"},
          {"list__x_countz_", "2"},
          {"list", "1"},
          {"list_1", "2"},
          {"sess", "1"},
          {"sess_nid", "x"}}},
        {"hfrom_handle=-3&hto_handle=9&d=1&dstart_time=2014%2d01%2d02&dparam__x_countz_=2&dparam=1&dparam_"
         "name=a"
         "&dparam_1=1&dparam_1_value=v%5fw",
         {{"from_handle", "-3"}, {"to_handle", "9"}},
         {{"start_time", "2014-01-02"},
          {"param__x_countz_", "2"},
          {"param", "1"},
          {"param_name", "a"},
          {"param_1", "1"},
          {"param_1_value", "v_w"}}},
        // One leading "?" is the query's own.
        {"?hqid=1&d=1&dk=%3f", {{"qid", "1"}}, {{"k", "?"}}},
        // UTF-8, "+" and an escaped NUL.
        {"dname=%c3%a9+x&dz=a%00b", {}, {{"name", "\xc3\xa9 x"}, {"z", std::string("a\0b", 3)}}},
        // Not the protocol's: one-letter names, other first letters, empty names; a value-less pair.
        {"x=1&h=2&d=3&&=4&dflag&Dcase=1", {}, {{"flag", ""}}},
        // A key given twice keeps its first value.
        {"dk=1&dk=2&hqid=a&hqid=b", {{"qid", "a"}}, {{"k", "1"}}},
        {"", {}, {}},
        {"?", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        FlatQuery q;
        ASSERT_EQ(decode_query(c.query, &q), decode_ok);
        EXPECT_EQ(q.routing, c.routing);
        EXPECT_EQ(q.data, c.data);
    }
}

TEST(CloudStubDecode, RefusesWhatTheBoundsOrTheEscapesForbid) {
    Quiet quiet;
    std::string many;
    // Runs to max_query_pairs inclusive and so makes 1025 pairs, one too many. They come to about
    // 8 KB, well below max_query_bytes, so it is the bound on pairs that refuses them and not the
    // one on length.
    for (size_t i = 0; i <= max_query_pairs; ++i) many += "dk" + std::to_string(i) + "=1&";
    std::string at_limit;
    // Exactly 1024 pairs, which must pass. The "&" at the end leaves an empty piece behind it that
    // must not count as another pair.
    for (size_t i = 0; i < max_query_pairs; ++i) at_limit += "dk" + std::to_string(i) + "=1&";
    // The bound applies to the name without its leading "d": 1025 times "k" is refused, while 1024
    // times "k" passes although the name as written has 1025 bytes.
    const std::string long_key = "d" + std::string(max_key_bytes + 1, 'k') + "=1";
    const std::string key_at_limit = "d" + std::string(max_key_bytes, 'k') + "=1";
    // With "dk=" in front the query has 16387 bytes, three over the bound.
    const std::string too_long = "dk=" + std::string(max_query_bytes, 'v');
    struct Case {
        std::string query;
        int64_t rc;
    };
    const Case cases[] = {
        {"dk=%4", decode_bad_escape},    {"dk=%zz", decode_bad_escape}, {"dk=1&dj=%", decode_bad_escape},
        {"d%g1=1", decode_bad_escape},   {many, decode_too_many_pairs}, {at_limit, decode_ok},
        {long_key, decode_key_too_long}, {key_at_limit, decode_ok},     {too_long, decode_too_long},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        FlatQuery q;
        // An entry left from earlier use shows that a failed decode empties the output, and does
        // not merely leave it untouched.
        q.data["stale"] = "x";
        EXPECT_EQ(decode_query(c.query, &q), c.rc);
        if (c.rc != decode_ok) {
            EXPECT_TRUE(q.data.empty());
            EXPECT_TRUE(q.routing.empty());
        }
    }
}

namespace {

// Runs a raw request text through the core parser and the stand-in's checks.
int route(const std::string &text, Request *out) {
    // Hands over the whole text in one append, which must return 0, the parser's sign of a
    // complete message. Requests passed here thus have to fit the parser's first buffer, which the
    // check on room watches over.
    http_msg_ptr m(http_msg_create(nullptr, nullptr));
    uint64_t room = 0;
    char *p = http_msg_buf_prepare(m.get(), &room);
    EXPECT_GE(room, text.size());
    std::memcpy(p, text.data(), text.size());
    EXPECT_EQ(http_msg_append(m.get(), text.size()), 0);
    return request_from_msg(m.get(), out);
}

}  // namespace

TEST(CloudStubDecode, RequestsAreCheckedAndSplitIntoTypeAndPrefix) {
    Quiet quiet;
    // Status 0 means accepted. The last "/" before the query splits prefix and type, so an
    // absolute target keeps its host in the prefix. A path that does not end in ".js" gives 404,
    // while one that does but has a bad type, such as "a.b" or an empty one, gives 400.
    struct Case {
        std::string method, target;
        int status;
        std::string type, prefix;
        Map routing, data;
    };
    const Case cases[] = {
        {"GET", "/ccm_reboot.js?d=1&dsess=1", 0, "ccm_reboot", "", {}, {{"sess", "1"}}},
        {"GET",
         "/srv/a/cacs_login_req.js?hfrom_handle=2",
         0,
         "cacs_login_req",
         "/srv/a",
         {{"from_handle", "2"}},
         {}},
        // A raw queue id may hold "/" or "?": the query starts at the first "?".
        {"GET", "/x/mmq_pick.js?hqid=a/b?c&dk=1", 0, "mmq_pick", "/x", {{"qid", "a/b?c"}}, {{"k", "1"}}},
        {"GET", "CcmGetDeviceRequest.js", 0, "CcmGetDeviceRequest", "", {}, {}},
        {"GET", "http://127.0.0.1:9/p/ccm-x.js?", 0, "ccm-x", "http://127.0.0.1:9/p", {}, {}},
        {"POST", "/ccm_reboot.js?d=1", 405, "", "", {}, {}},
        {"get", "/ccm_reboot.js", 405, "", "", {}, {}},
        {"GET", "/ccm_reboot.json?d=1", 404, "", "", {}, {}},
        {"GET", "/ccm_reboot.js.bak", 404, "", "", {}, {}},
        {"GET", "/", 404, "", "", {}, {}},
        {"GET", "/.js?d=1", 400, "", "", {}, {}},
        {"GET", "/a%20b.js", 400, "", "", {}, {}},
        {"GET", "/a.b.js", 400, "", "", {}, {}},
        {"GET", "/" + std::string(max_type_bytes + 1, 't') + ".js", 400, "", "", {}, {}},
        {"GET",
         "/" + std::string(max_type_bytes, 't') + ".js",
         0,
         std::string(max_type_bytes, 't'),
         "",
         {},
         {}},
        {"GET", "/ccm_reboot.js?dk=%x1", 400, "", "", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Request r;
        ASSERT_EQ(route(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", &r), c.status);
        // A refused request has no defined fields to compare; the status is the whole result.
        if (c.status) continue;
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.prefix, c.prefix);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.routing, c.routing);
        EXPECT_EQ(r.data, c.data);
    }
}

// ---- replies ---------------------------------------------------------------------------

TEST(CloudStubReply, AckNamesTheTypeAndAnswersTheHandle) {
    // Only a "_req" at the very end is dropped, and only when something stands before it: "_req"
    // alone keeps its text and becomes "_req_ack". "a_req_x" has it in the middle and just gains
    // the ending.
    const std::pair<const char *, const char *> types[] = {
        {"cacs_login_req", "cacs_login_ack"},
        {"mmq_pick", "mmq_pick_ack"},
        {"ccm_reboot", "ccm_reboot_ack"},
        {"_req", "_req_ack"},
        {"req", "req_ack"},
        {"a_req_x", "a_req_x_ack"},
    };
    for (auto &t : types) EXPECT_EQ(ack_type(t.first), t.second) << t.first;

    Request req;
    req.type = "ccm_reboot";
    req.routing["from_handle"] = "12";
    // The data mixes a bare key, blanks, single quotes and words behind the object. The reply must
    // hold the compact form with double quotes and without those words, and the handle as a
    // number.
    Reply r = ack(req, "{ret:\"\", sn : 'S1'} trailing words");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{type:\"ccm_reboot_ack\",to_handle:12,data:{ret:\"\",sn:\"S1\"}}");

    req.routing["from_handle"] = "12x";  // not a number: no handle in the answer
    EXPECT_EQ(ack(req, "{}").body, "{type:\"ccm_reboot_ack\",data:{}}");
    req.routing.clear();
    EXPECT_EQ(ack(req).body, "{type:\"ccm_reboot_ack\",data:{}}");
}

TEST(CloudStubReply, AckOfDataThatIsNoObjectIsAVisibleFault) {
    Quiet quiet;
    Request req;
    req.type = "ccm_x";
    // An empty text, an array, a string, an unfinished object and a number. The last two kinds of
    // fault differ, one being unreadable and the other readable but no object, yet both must give
    // the same 500.
    for (const char *bad : {"", "[1,2]", "\"text\"", "{a:", "5"}) {
        SCOPED_TRACE(bad);
        Reply r = ack(req, bad);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(member(r.body, {"data", "result"}), "stub.reply.invalid");
    }
}

TEST(CloudStubReply, ShapingWrapsAndPlacesNulBytes) {
    // Puts "{", ":" and "," inside a double-quoted and a single-quoted string, so the expected
    // text shows that NUL bytes go only after those characters outside strings. "[" gets none.
    const std::string body = "{type:\"a,b:{c\",data:{ret:'x,y',n:[1,2]}}";
    Controls c;
    EXPECT_EQ(shape_body(c, body), body);

    c.nul_between_tokens = true;
    std::string shaped = shape_body(c, body);
    // Built with a count, since a literal "\0" converted to a string would end at its first byte
    // and add nothing.
    const std::string z(1, '\0');
    EXPECT_EQ(shaped, "{" + z + "type:" + z + "\"a,b:{c\"," + z + "data:" + z + "{" + z + "ret:" + z +
                          "'x,y'," + z + "n:" + z + "[1," + z + "2]}}");
    // What the client does with it: NULs to blanks, then the text reads as before.
    std::replace(shaped.begin(), shaped.end(), '\0', ' ');
    EXPECT_EQ(member(shaped, {"data", "ret"}), "x,y");
    EXPECT_EQ(member(shaped, {"type"}), "a,b:{c");

    Controls w;
    w.wrap = "cb";
    EXPECT_EQ(shape_body(w, "{a:1}"), "cb({a:1})\n");
    // Offsets count in the wrapped body before any insertion, and their order does not matter.
    // "cb({a:1})\n" has 10 bytes: 0 lands before "c", 3 given twice puts two NULs before "{", and
    // 100 lies behind the end and appends one.
    w.nul_at = {0, 3, 100, 3};
    EXPECT_EQ(shape_body(w, "{a:1}"), z + "cb(" + z + z + "{a:1})\n" + z);
}

// ---- the server over HTTP --------------------------------------------------------------

TEST_F(StubTest, RoutesByTypeAndLogsWhatCame) {
    server.on("ccm_reboot", [](const Request &r) { return ack(r, "{ret:\"\"}"); });
    server.on("cacs_login_req", [](const Request &r) {
        Reply rep = ack(r, "{result:\"accounts.pass.invalid\"}");
        rep.status = 403;  // the client reads the body whatever the status
        return rep;
    });
    // Holds "/", "+" and "=", which have a meaning in a URL. Sent unescaped, the "+" would be
    // decoded as a blank, so the log comparison below proves the round trip.
    const std::string nid = "a/b+c=d";
    UrlResponse a = fetch(
        loader, server.url("/ccm/ccm_reboot.js?hqid=Q7&hfrom_handle=3&d=1&dsess=1&dsess_nid=" + esc(nid) +
                           "&dsess_sn=S1"));
    ASSERT_TRUE(a.ok()) << a.error_text;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{type:\"ccm_reboot_ack\",to_handle:3,data:{ret:\"\"}}");

    UrlResponse b =
        fetch(loader, server.url("/cacs_login_req.js?hfrom_handle=4&d=1&duser=" + esc("me@x.org")));
    ASSERT_TRUE(b.ok()) << b.error_text;
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(member(b.body, {"data", "result"}), "accounts.pass.invalid");

    UrlResponse c = fetch(loader, server.url("/ccm_nothing_here.js?d=1&dk=1"));
    ASSERT_TRUE(c.ok()) << c.error_text;
    // A type without a handler still gets a well-formed reply from the fallback, named after the
    // type asked for, and it still counts as routed.
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(member(c.body, {"type"}), "ccm_nothing_here_ack");
    EXPECT_EQ(member(c.body, {"data", "result"}), "stub.type.unknown");

    std::vector<Request> log = server.requests();
    // Stops the test here if an entry is missing, because the lines below index the log directly.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[0].type, "ccm_reboot");
    EXPECT_EQ(log[0].prefix, "/ccm");
    EXPECT_EQ(log[0].routing, (Map{{"qid", "Q7"}, {"from_handle", "3"}}));
    // "dsess=1" is kept as "sess", while the root's "d=1" is a name of one letter and is skipped.
    EXPECT_EQ(log[0].data, (Map{{"sess", "1"}, {"sess_nid", nid}, {"sess_sn", "S1"}}));
    EXPECT_EQ(log[0].get("sess_nid"), nid);
    EXPECT_EQ(log[0].get("nope"), std::nullopt);
    EXPECT_EQ(log[1].type, "cacs_login_req");
    EXPECT_EQ(log[1].get("user"), "me@x.org");
    EXPECT_EQ(log[2].seq, 3u);
    EXPECT_EQ(server.requests("cacs_login_req").size(), 1u);
    // The unknown type was answered with 404 but not refused before routing, so it does not count
    // as a bad request.
    EXPECT_EQ(server.bad_request_count(), 0u);

    server.clear_requests();
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_TRUE(fetch(loader, server.url("/ccm_reboot.js")).ok());
    EXPECT_EQ(server.requests().at(0).seq, 4u);  // numbering goes on
}

TEST_F(StubTest, ControlsShapeTheAnswerOfTheirType) {
    server.on("ccm_a", [](const Request &r) { return ack(r, "{ret:\"handler\"}"); });
    server.on("ccm_b", [](const Request &r) { return ack(r, "{ret:\"other\"}"); });
    const std::string handler_body = "{type:\"ccm_a_ack\",data:{ret:\"handler\"}}";
    const std::string other_body = "{type:\"ccm_b_ack\",data:{ret:\"other\"}}";
    const std::string z(1, '\0');
    // Each case asks two types in turn. The reply of ccm_b shows whether controls set for ccm_a
    // leaked to it, or whether controls for all types reached it.
    struct Case {
        const char *name;
        std::function<void(Server &)> set;
        std::string body, other;  // of ccm_a, and of ccm_b asked right after
    };
    const Case cases[] = {
        {"none", [](Server &) {}, handler_body, other_body},
        {"reply",
         [](Server &s) {
             // A fixed reply goes out as it stands, without the type and data envelope that ack()
             // puts around a handler's data.
             s.set_reply("ccm_a", Reply{200, "{ret:\"fixed\"}", "text/plain"});
         },
         "{ret:\"fixed\"}", other_body},
        {"wrap", [](Server &s) { s.set_wrap("ccm_a", "cb"); }, "cb(" + handler_body + ")\n", other_body},
        {"nul", [](Server &s) { s.set_nul_between_tokens("ccm_a"); },
         "{" + z + "type:" + z + "\"ccm_a_ack\"," + z + "data:" + z + "{" + z + "ret:" + z + "\"handler\"}}",
         other_body},
        {"reply wrapped",
         [](Server &s) {
             s.set_reply("ccm_a", Reply{200, "{ret:5}", "text/plain"});
             s.set_wrap("ccm_a", "jsonp1");
         },
         "jsonp1({ret:5})\n", other_body},
        {"defaults for every type",
         [](Server &s) {
             // Controls under the empty type serve the types that have none of their own, so both
             // replies get wrapped.
             Controls c;
             c.wrap = "all";
             s.set_controls("", c);
         },
         "all(" + handler_body + ")\n", "all(" + other_body + ")\n"},
        {"own controls win over the defaults",
         [](Server &s) {
             Controls c;
             c.wrap = "all";
             s.set_controls("", c);
             // The two sets are not combined: ccm_a gets "mine(...)" alone and not a wrap inside a
             // wrap, while ccm_b still falls back to the controls for all types.
             s.set_wrap("ccm_a", "mine");
         },
         "mine(" + handler_body + ")\n", "all(" + other_body + ")\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so what the previous case set has to go first.
        server.clear_all_controls();
        c.set(server);
        UrlResponse r = fetch(loader, server.url("/ccm_a.js"));
        ASSERT_TRUE(r.ok()) << r.error_text;
        EXPECT_EQ(r.body, c.body);
        UrlResponse o = fetch(loader, server.url("/ccm_b.js"));
        ASSERT_TRUE(o.ok()) << o.error_text;
        EXPECT_EQ(o.body, c.other);
    }
}

TEST_F(StubTest, ControlsWithUsesServeThatManyRequests) {
    server.on("ccm_a", [](const Request &r) { return ack(r, "{ret:\"\"}"); });
    Controls c;
    c.reply = Reply{200, "{ret:\"accounts.sid.invalid\"}", "text/plain"};
    // Requests one and two use up the fixed reply; three and four must reach the handler again,
    // whose "ret" is empty.
    c.uses = 2;
    server.set_controls("ccm_a", c);
    std::vector<std::string> rets;
    for (int i = 0; i < 4; ++i) {
        UrlResponse r = fetch(loader, server.url("/ccm_a.js"));
        ASSERT_TRUE(r.ok());
        // The fixed reply has "ret" at its root and the handler's has it under "data", so both
        // places are tried. "?" would show a reply with neither.
        rets.push_back(member(r.body, {"ret"}).value_or(member(r.body, {"data", "ret"}).value_or("?")));
    }
    EXPECT_EQ(rets, (std::vector<std::string>{"accounts.sid.invalid", "accounts.sid.invalid", "", ""}));

    Controls none;
    none.uses = 0;  // serves nothing: the same as clearing
    // Set first to prove that set_controls replaces the whole record: if the drop outlived it, the
    // fetch below would fail.
    server.set_drop("ccm_a");
    server.set_controls("ccm_a", none);
    EXPECT_TRUE(fetch(loader, server.url("/ccm_a.js")).ok());
}

TEST_F(StubTest, DroppedConnectionGivesTheClientNoReplyButIsLogged) {
    server.set_drop("ccm_a");
    UrlResponse r = fetch(loader, server.url("/ccm_a.js?d=1&dk=v"));
    EXPECT_FALSE(r.ok());
    // No status line ever came, so the loader has no status to report.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
    // The request is logged when it is routed, before its controls act, so even one that is never
    // answered can be inspected.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].get("k"), "v");
    // The server closes on its own thread and may count the connection out a little after the
    // client has seen the end, hence a wait instead of a direct comparison.
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5000));

    // With a delay, the connection goes when the delay is over.
    server.set_delay("ccm_a", 300);
    auto start = std::chrono::steady_clock::now();
    UrlResponse late = fetch(loader, server.url("/ccm_a.js"));
    // The drop set at the top still applies, since set_delay changes just that one member of the
    // controls.
    EXPECT_FALSE(late.ok());
    EXPECT_TRUE(late.body.empty());
    EXPECT_GE(ms_since(start), 300);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(StubTest, DelayedAnswerWaitsWithoutHoldingUpOthers) {
    server.on("ccm_slow", [](const Request &r) { return ack(r, "{ret:\"slow\"}"); });
    server.on("ccm_fast", [](const Request &r) { return ack(r, "{ret:\"fast\"}"); });
    server.set_delay("ccm_slow", 1500);
    auto start = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [&] {
        CurlUrlLoader l;
        return fetch(l, server.url("/ccm_slow.js"));
    });
    // The log entry is made on arrival and not when the answer leaves, so from here on the slow
    // request is known to be waiting in the server.
    ASSERT_TRUE(server.wait_for_requests(1, 5000));
    // One thread serves all connections. Were the delay slept through on it, this reply could come
    // only after the slow one, and the check of the slow future below would find it ready.
    UrlResponse fast = fetch(loader, server.url("/ccm_fast.js"));
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(member(fast.body, {"data", "ret"}), "fast");
    // The slow one is still waiting for its time.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    UrlResponse s = slow.get();
    ASSERT_TRUE(s.ok()) << s.error_text;
    EXPECT_EQ(member(s.body, {"data", "ret"}), "slow");
    // The clock was started before the slow client, so the time measured covers the whole delay.
    EXPECT_GE(ms_since(start), 1500);
}

TEST_F(StubTest, HeldRequestEndsWhenTheClientGivesUp) {
    server.set_hold("mmq_pick");
    // Cancelled by the client.
    auto token = std::make_shared<platform::CancelToken>();
    auto held = std::async(std::launch::async, [&] {
        CurlUrlLoader l;
        return fetch(l, server.url("/mmq_pick.js?d=1&dqid=q"), 10000, token);
    });
    ASSERT_TRUE(server.wait_for_requests(1, 5000));
    // 200 ms without a result show that the request is really held; the client's own limit of 10 s
    // is still far away.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(server.open_connections(), 1u);
    // Cancelling makes the client close its connection. The server has no answer to send at that
    // point, so it must notice the close itself and let the connection go.
    token->cancel();
    UrlResponse r = held.get();
    EXPECT_EQ(r.error, UrlError::cancelled);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5000));

    // Timed out by the client.
    UrlResponse t = fetch(loader, server.url("/mmq_pick.js"), 300);
    EXPECT_EQ(t.error, UrlError::timeout);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5000));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(CloudStubServer, StoppingClosesHeldRequests) {
    Server server;
    ASSERT_EQ(server.start(), 0);
    // Set under the empty type, so any request without controls of its own is held.
    server.set_hold("");  // every type
    std::promise<UrlResponse> done;
    std::thread client([&] {
        CurlUrlLoader l;
        done.set_value(fetch(l, server.url("/mmq_pick.js"), 20000));
    });
    ASSERT_TRUE(server.wait_for_requests(1, 5000));
    auto f = done.get_future();
    // Makes sure that the client is still waiting when stop() is called; otherwise the test would
    // prove nothing about held connections.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Returns only after the serving thread has ended, so the count of open connections can be
    // compared directly further down.
    server.stop();
    // Answered by the closed connection long before the client's own 20 s.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(f.get().ok());
    client.join();
    EXPECT_EQ(server.open_connections(), 0u);
    EXPECT_EQ(server.start(), -1);  // no second life
}

TEST_F(StubTest, AsynchronousHandlerAnswersOnceFromAnyThread) {
    std::mutex m;
    std::vector<std::pair<Request, Responder>> parked;
    // The handler only stores the request and its Responder and returns, which leaves the serving
    // thread free. The mutex is needed because the handler runs on that thread while the test
    // reads the vector on its own.
    server.on_async("mmq_pick", [&](const Request &r, Responder res) {
        std::lock_guard<std::mutex> g(m);
        parked.emplace_back(r, res);
    });
    auto pick = std::async(std::launch::async, [&] {
        CurlUrlLoader l;
        return fetch(l, server.url("/mmq_pick.js?d=1&dqid=q1"));
    });
    auto parked_count = [&] {
        std::lock_guard<std::mutex> g(m);
        return parked.size();
    };
    ASSERT_TRUE(wait_until([&] { return parked_count() == 1; }, 5000));
    Responder res;
    Request first;
    {
        // Copies both out under the lock, so that the answer can be given later without holding
        // the mutex the handler needs.
        std::lock_guard<std::mutex> g(m);
        first = parked[0].first;
        res = parked[0].second;
    }
    EXPECT_EQ(first.get("qid"), "q1");
    EXPECT_TRUE(res.waiting());
    std::thread other([&] { EXPECT_TRUE(res.answer(ack(first, "{qid:\"q1\",msg:1}"))); });
    other.join();
    // The first answer settled the request; a later one is reported as false and changes nothing
    // the client receives.
    EXPECT_FALSE(res.answer(Reply{}));  // once
    EXPECT_FALSE(res.waiting());
    UrlResponse r = pick.get();
    ASSERT_TRUE(r.ok()) << r.error_text;
    EXPECT_EQ(member(r.body, {"data", "qid"}), "q1");

    // A client that goes away leaves nobody to answer.
    auto token = std::make_shared<platform::CancelToken>();
    auto gone = std::async(std::launch::async, [&] {
        CurlUrlLoader l;
        return fetch(l, server.url("/mmq_pick.js"), 10000, token);
    });
    ASSERT_TRUE(wait_until([&] { return parked_count() == 2; }, 5000));
    {
        std::lock_guard<std::mutex> g(m);
        res = parked[1].second;
    }
    token->cancel();
    gone.get();
    // The Responder stops waiting only once the server has noticed the closed connection, so this
    // wait must come before the two checks.
    ASSERT_TRUE(server.wait_for_open_connections_at_most(0, 5000));
    EXPECT_FALSE(res.waiting());
    EXPECT_FALSE(res.answer(Reply{}));
    // A default-made Responder belongs to no server and must refuse in the same way instead of
    // failing.
    EXPECT_FALSE(Responder().answer(Reply{}));
}

// A held type's requests are logged and wait until the test releases them; the handler the type
// had answers then (on the releasing thread), and the type gets that handler back at the end.
TEST_F(StubTest, HeldRequestsWaitForTheirReleaseAndReachTheFormerHandler) {
    // Atomic because the handler runs on the test's thread during a release and on the serving
    // thread once the hold is over.
    std::atomic<int> handled{0};
    server.on("ccm_a", [&](const Request &r) {
        ++handled;
        return ack(r, "{ret:\"" + r.get("n").value_or("") + "\"}");
    });
    // An optional lets the test end the hold halfway through with reset(), which runs the
    // destructor while the server is still in use.
    std::optional<HeldRequests> hold;
    hold.emplace(server, "ccm_a");
    auto ask = [&](const std::string &n) {
        return std::async(std::launch::async, [this, n] {
            CurlUrlLoader l;
            return fetch(l, server.url("/ccm_a.js?d=1&dn=" + n));
        });
    };
    auto one = ask("1");
    auto two = ask("2");
    // The two clients may arrive in either order. Each carries its own "n" that the handler
    // echoes, so the replies are matched by content and not by position.
    ASSERT_TRUE(hold->wait_held(2, 5000));
    EXPECT_EQ(server.requests("ccm_a").size(), 2u) << "logged as they came";
    EXPECT_EQ(one.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(hold->release(), 2u);
    // No wait is needed: release() runs the handler on this thread, so both calls are done when it
    // returns.
    EXPECT_EQ(handled.load(), 2);
    const UrlResponse a = one.get(), b = two.get();
    ASSERT_TRUE(a.ok() && b.ok()) << a.error_text << b.error_text;
    EXPECT_EQ(member(a.body, {"data", "ret"}), "1");
    EXPECT_EQ(member(b.body, {"data", "ret"}), "2");
    EXPECT_EQ(hold->release(), 0u);

    // One still held when the hold ends is answered then; later ones go straight through.
    auto three = ask("3");
    ASSERT_TRUE(hold->wait_held(1, 5000));
    // The destructor hands request 3 to the handler and puts that handler back for the type, so
    // request 4 needs no release.
    hold.reset();
    EXPECT_EQ(member(three.get().body, {"data", "ret"}), "3");
    EXPECT_EQ(member(ask("4").get().body, {"data", "ret"}), "4");
    EXPECT_EQ(handled.load(), 4);
}

TEST_F(StubTest, DelayAndShapingApplyToLateAnswersToo) {
    Responder parked;
    std::mutex m;
    server.on_async("mmq_pick", [&](const Request &, Responder r) {
        std::lock_guard<std::mutex> g(m);
        // Replaces the default Responder, whose waiting() is false; this is what the polling below
        // looks for.
        parked = r;
    });
    server.set_wrap("mmq_pick", "cb");
    server.set_delay("mmq_pick", 300);
    auto start = std::chrono::steady_clock::now();
    auto pick = std::async(std::launch::async, [&] {
        CurlUrlLoader l;
        return fetch(l, server.url("/mmq_pick.js"));
    });
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(m);
            return parked.waiting();
        },
        5000));
    {
        std::lock_guard<std::mutex> g(m);
        // Returns true at once, although the reply may leave only when the delay is over. The wrap
        // is likewise applied by the server and not by whoever answers.
        EXPECT_TRUE(parked.answer(Reply{200, "{type:\"mmq_pick_ack\"}", "text/plain"}));
    }
    UrlResponse r = pick.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.body, "cb({type:\"mmq_pick_ack\"})\n");
    // The delay counts from the arrival of the request and not from the answer: one given after 50
    // ms still leaves no earlier than 300 ms.
    EXPECT_GE(ms_since(start), 300);
}

TEST_F(StubTest, HandlerThatThrowsAnswersStatus500) {
    Quiet quiet;
    // The exception is thrown on the serving thread, where it would end the process if the server
    // let it through.
    server.on("ccm_a", [](const Request &) -> Reply { throw std::runtime_error("broken"); });
    UrlResponse r = fetch(loader, server.url("/ccm_a.js"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, 500);
    // Here "result" is at the root of the reply, unlike the fault reply of ack(), which has it
    // under "data".
    EXPECT_EQ(member(r.body, {"result"}), "stub.handler.failed");
    // The server goes on.
    server.on("ccm_a", [](const Request &q) { return ack(q); });
    EXPECT_EQ(fetch(loader, server.url("/ccm_a.js")).status, 200);
}

TEST_F(StubTest, LongRepliesAndNulBytesArriveWhole) {
    // Large enough that the server cannot count on the socket taking it in one write, so the
    // sending has to go on from where it stopped.
    std::string big = "{ret:\"\",blob:\"" + std::string(300000, 'x') + "\"}";
    server.on("ccm_big", [&](const Request &) { return Reply{200, big, "text/plain"}; });
    Controls c;
    // Offsets refer to the body before insertion. The first NUL goes before byte 1, the second
    // before the closing "}"; the first one shifts the second by one, so it arrives at index
    // big.size() and not at big.size() - 1.
    c.nul_at = {1, big.size() - 1};
    server.set_controls("ccm_big", c);
    UrlResponse r = fetch(loader, server.url("/ccm_big.js"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.body.size(), big.size() + 2);
    EXPECT_EQ(r.body[1], '\0');
    EXPECT_EQ(r.body[big.size()], '\0');
    // Behind the first NUL everything is shifted by one, so byte 2 of the reply is byte 1 of the
    // original.
    EXPECT_EQ(r.body.substr(2, 10), big.substr(1, 10));
}

TEST(CloudStubServer, RefusesMalformedAndOversizedRequests) {
    Quiet quiet;
    Options o;
    // Lets the two unfinished cases end after 300 ms, well before raw_exchange gives up at 5 s and
    // would return the same empty text for a connection that is still open.
    o.request_timeout_ms = 300;
    Server server(o);
    ASSERT_EQ(server.start(), 0);
    server.on("ccm_a", [](const Request &r) { return ack(r); });
    // The expected status tells which check refuses: 431 for the header, 413 for the size, 400 for
    // bad framing or escapes, 405 and 404 for method and path.
    struct Case {
        const char *name;
        std::string bytes;
        int status;  // -1: closed without an answer
    };
    // Eleven cases, of which ten must raise the count of bad requests. The chunked body has three
    // pieces of 32768 bytes: no length is announced, and the first two alone already fill the 64
    // KiB allowed for the whole request, so the refusal has to come while it is arriving.
    const Case cases[] = {
        {"fine", "GET /ccm_a.js?d=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"header over 4 KiB", "GET /ccm_a.js?d=1&dk=" + std::string(5000, 'v') + " HTTP/1.1\r\n\r\n", 431},
        {"body too large", "GET /ccm_a.js HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413},
        {"body that grows past the bound",
         "GET /ccm_a.js HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("8000\r\n") +
             std::string(0x8000, 'b') + "\r\n8000\r\n" + std::string(0x8000, 'b') + "\r\n8000\r\n" +
             std::string(0x8000, 'b') + "\r\n",
         413},
        {"bad content length", "GET /ccm_a.js HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"bad transfer coding", "GET /ccm_a.js HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"not a GET", "DELETE /ccm_a.js HTTP/1.1\r\n\r\n", 405},
        {"not a type", "GET /index.html HTTP/1.1\r\n\r\n", 404},
        {"bad escape", "GET /ccm_a.js?dk=%zz HTTP/1.1\r\n\r\n", 400},
        {"never finished", "GET /ccm_a.js HTTP/1.1\r\nHost: x\r\n", -1},
        {"nothing at all", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = raw_exchange(server.port(), c.bytes);
        if (c.status < 0) {
            // A connection that timed out is closed without a status, since no complete request
            // was there to answer.
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(status_of(got), c.status) << got.substr(0, 80);
            EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
        }
    }
    // Every case but the first, the silent connections (timed out) included.
    EXPECT_EQ(server.bad_request_count(), std::size(cases) - 1);
    EXPECT_EQ(server.request_count(), 1u);  // only the fine one was routed
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5000));
}

TEST(CloudStubServer, ConnectionsBeyondTheLimitAreClosed) {
    Quiet quiet;
    Options o;
    // Both places will be taken by requests whose heads are complete. Such connections are not
    // pushed out for a newcomer, so the third has to be closed at once.
    o.max_connections = 2;
    Server server(o);
    ASSERT_EQ(server.start(), 0);
    server.set_hold("mmq_pick");
    std::vector<std::future<UrlResponse>> held;
    std::vector<std::shared_ptr<platform::CancelToken>> tokens;
    for (int i = 0; i < 2; ++i) {
        tokens.push_back(std::make_shared<platform::CancelToken>());
        // The token is captured by value: the next push_back may move the vector's elements, and a
        // reference to the last one would then dangle.
        held.push_back(std::async(std::launch::async, [&server, t = tokens.back()] {
            CurlUrlLoader l;
            return fetch(l, server.url("/mmq_pick.js"), 10000, t);
        }));
    }
    // Both requests must be routed first; a connection still sending its head could be displaced
    // by the raw client below.
    ASSERT_TRUE(server.wait_for_requests(2, 5000));
    EXPECT_EQ(raw_exchange(server.port(), "GET /ccm_a.js HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(server.request_count(), 2u);
    for (auto &t : tokens) t->cancel();
    for (auto &h : held) EXPECT_EQ(h.get().error, UrlError::cancelled);
    // The places become free only when the server has seen both clients leave, so fetching earlier
    // might still meet the limit.
    ASSERT_TRUE(server.wait_for_open_connections_at_most(0, 5000));
    CurlUrlLoader loader;
    EXPECT_EQ(fetch(loader, server.url("/ccm_a.js")).status, 404);  // served again
    // Connections refused over the limit are counted too: two held, one closed at once and one
    // served at the end.
    EXPECT_EQ(server.accepted_connections(), 4u);
}

namespace {

// A loopback connection that sends `bytes` (maybe nothing) and then stays silent; -1 on failure.
int silent_client(uint16_t port, std::string_view bytes = {}) {
    // The caller owns the returned descriptor and must close it. All bytes have to go out in a
    // single send, which suits the short heads used here; a partial send counts as a failure.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection (end of stream, nothing answered).
bool closed_by_server(int fd) {
    // A time-out of 0 makes this a snapshot that never blocks, so callers poll it with wait_until.
    // Only a recv of 0 counts: an answer byte gives 1 and a reset gives -1, and both read as
    // false.
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

TEST(CloudStubServer, ConnectionsWithoutAWholeHeadAreClosedInTime) {
    Quiet quiet;
    Options o;
    // The two limits lie far apart, so that the tests below fall clearly between them: connections
    // without a full head go after 200 ms, the one with a full head only after 1500 ms.
    o.head_timeout_ms = 200;
    o.request_timeout_ms = 1500;
    Server server(o);
    ASSERT_EQ(server.start(), 0);
    const int idle = silent_client(server.port());
    const int half_head = silent_client(server.port(), "GET /ccm_a.js HTTP/1.1\r\nHost: x\r\n");
    // A whole head with the body still coming has the request time-out.
    const int half_body =
        silent_client(server.port(), "GET /ccm_a.js HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    ASSERT_GE(idle, 0);
    ASSERT_GE(half_head, 0);
    ASSERT_GE(half_body, 0);
    // Waits for the idle and the half-head connection to go and leaves the half-body one, whose
    // announced 10 bytes have only 2 sent.
    EXPECT_TRUE(server.wait_for_open_connections_at_most(1, 1000));
    EXPECT_TRUE(wait_until([&] { return closed_by_server(idle) && closed_by_server(half_head); }, 1000));
    // Must be looked at before 1500 ms have passed since the connect, while the request time-out
    // has not yet reached this connection.
    EXPECT_FALSE(closed_by_server(half_body));
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 3000));
    EXPECT_TRUE(wait_until([&] { return closed_by_server(half_body); }, 1000));
    // A connection closed by either time-out counts as a bad request, the one that never sent a
    // byte included.
    EXPECT_EQ(server.bad_request_count(), 3u);
    EXPECT_EQ(server.request_count(), 0u);
    for (int fd : {idle, half_head, half_body}) close(fd);
}

TEST(CloudStubServer, IdleConnectionsDoNotShutOthersOut) {
    Quiet quiet;
    // 600 clients here and up to 512 connections in the server: more descriptors than the
    // usual soft limit of 1024.
    rlimit lim{};
    // Both ends of each connection live in this process, so 600 clients and 512 server connections
    // need 1112 descriptors beside those already open.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_cur < 2048) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &lim);
        // Reads the limit again, because the call before may have failed or been capped by the
        // hard limit; the skip below has to judge by what is really in force.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 1300) GTEST_SKIP() << "needs 1300 descriptors, the hard limit is " << lim.rlim_max;
    Server server;
    ASSERT_EQ(server.start(), 0);
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        int fd = silent_client(server.port());
        ASSERT_GE(fd, 0) << "client " << i;
        idle.push_back(fd);
    }
    ASSERT_TRUE(wait_until([&] { return server.accepted_connections() >= 600; }, 10000));
    // The last 88 of the 600 each took the place of the oldest silent connection. The default head
    // time-out of 5 s also closes idle ones, so this has to be read soon after they were opened.
    EXPECT_EQ(server.open_connections(), 512u);
    CurlUrlLoader loader;
    auto start = std::chrono::steady_clock::now();
    // Arrives at a full server and is let in at the cost of one more silent connection. Its own
    // head is complete right away, so it does not become the next to go.
    UrlResponse r = fetch(loader, server.url("/ccm_a.js"), 6000);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.status, 404);  // the fallback's answer
    EXPECT_LT(ms_since(start), 6000);
    EXPECT_EQ(server.request_count(), 1u);
    for (int fd : idle) close(fd);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5000));
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(CloudStubServer, PortInUseFailsToStart) {
    Quiet quiet;
    Server first;
    ASSERT_EQ(first.start(), 0);
    Options o;
    // Takes the port the first server really got, since its own options only said 0.
    o.port = first.port();
    Server second(o);
    EXPECT_EQ(second.start(), -2);
    Options fixed;
    // Default options again: after the failure a server with port 0 must still find a port,
    // different from the first one's.
    Server third(fixed);
    EXPECT_EQ(third.start(), 0);
    EXPECT_NE(third.port(), 0);
    EXPECT_NE(third.port(), first.port());
    EXPECT_EQ(third.url("/x.js"), "http://127.0.0.1:" + std::to_string(third.port()) + "/x.js");
}

TEST(CloudStubServer, LogKeepsTheNewestWhenFull) {
    Options o;
    // Five requests against room for three: t1 and t2 are dropped, and the rest keep the numbers
    // they were given, so the oldest entry has seq 3.
    o.max_log = 3;
    Server server(o);
    ASSERT_EQ(server.start(), 0);
    CurlUrlLoader loader;
    // Each fetch ends before the next begins, which fixes the order of the log. The types have no
    // handler, but the fallback's requests are logged all the same.
    for (int i = 1; i <= 5; ++i) fetch(loader, server.url("/t" + std::to_string(i) + ".js"));
    std::vector<Request> log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].type, "t3");
    EXPECT_EQ(log[0].seq, 3u);
    EXPECT_EQ(log[2].type, "t5");
}

// ---- concurrency -----------------------------------------------------------------------

TEST(CloudStubConcurrency, AnswersTwoHundredRequestsFromTwentyThreads) {
    Server server;
    ASSERT_EQ(server.start(), 0);
    // Echoes the caller's own marks, so that a reply that went to the wrong client shows.
    server.on("ccm_echo", [](const Request &r) {
        return ack(r, "{ret:\"\",who:\"" + r.get("who").value_or("?") + "\",n:\"" + r.get("n").value_or("?") +
                          "\"}");
    });
    constexpr int threads = 20, each = 10;
    CurlUrlLoader loader;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Gives every request its own handle from 1 to 200: thread 3 with i 4 has 3 * 10 +
                // 4 + 1 = 35. The log check below works the same number out from "who" and "n".
                const int handle = t * each + i + 1;
                UrlResponse r =
                    fetch(loader, server.url("/ccm/ccm_echo.js?hfrom_handle=" + std::to_string(handle) +
                                             "&d=1&dwho=t" + std::to_string(t) + "&dn=" + std::to_string(i)));
                bool ok = r.ok() && r.status == 200 &&
                          member(r.body, {"data", "who"}) == "t" + std::to_string(t) &&
                          member(r.body, {"data", "n"}) == std::to_string(i) &&
                          member(r.body, {"to_handle"}) == std::to_string(handle);
                if (ok) good.fetch_add(1);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), threads * each);

    std::vector<Request> log = server.requests();
    ASSERT_EQ(log.size(), size_t(threads * each));
    // Sets fold duplicates, so a request logged twice or a number given twice would leave them
    // smaller than 200.
    std::set<std::string> seen;
    std::set<uint64_t> seqs;
    for (const Request &r : log) {
        EXPECT_EQ(r.type, "ccm_echo");
        EXPECT_EQ(r.prefix, "/ccm");
        const std::string who = r.get("who").value_or(""), n = r.get("n").value_or("");
        // The + 1 steps over the "t" in front of the thread's number.
        const int t = std::atoi(who.c_str() + 1), i = std::atoi(n.c_str());
        EXPECT_EQ(r.route("from_handle"), std::to_string(t * each + i + 1));
        seen.insert(who + "/" + n);
        seqs.insert(r.seq);
    }
    EXPECT_EQ(seen.size(), size_t(threads * each));
    EXPECT_EQ(seqs.size(), size_t(threads * each));
    // With 200 different numbers, a smallest of 1 and a largest of 200 leave no room for a gap.
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), uint64_t(threads * each));
    EXPECT_EQ(server.bad_request_count(), 0u);
}

TEST(CloudStubConcurrency, ControlsChangeWhileRequestsRun) {
    Server server;
    ASSERT_EQ(server.start(), 0);
    server.on("ccm_a", [](const Request &r) { return ack(r, "{ret:\"a\"}"); });
    // Registered before the clients start: the flipper only replaces it.
    server.on("ccm_b", [](const Request &r) { return ack(r, "{ret:\"b\"}"); });
    std::atomic<bool> stop{false};
    // Flips the controls of the type while clients keep asking.
    std::thread flipper([&] {
        // The upper bound ends the thread even if stop is never set: 100000 rounds of at least 200
        // microseconds are about 20 s.
        for (int i = 0; !stop.load() && i < 100000; ++i) {
            switch (i % 4) {
                case 0:
                    server.set_wrap("ccm_a", "cb");
                    break;
                case 1:
                    // Of the rounds that come here (1, 5, 9, 13), it is on for 1 and 9 and off for
                    // 5 and 13, so both directions of the switch get used.
                    server.set_nul_between_tokens("ccm_a", i % 8 == 1);
                    break;
                case 2:
                    // Rounds 2, 6 and 10 give 2, 0 and 1 ms, so answers with and without a delay
                    // mix.
                    server.set_delay("ccm_a", i % 3);
                    break;
                default:
                    server.clear_controls("ccm_a");
                    break;
            }
            server.on("ccm_b",
                      [i](const Request &r) { return ack(r, "{ret:\"b" + std::to_string(i) + "\"}"); });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    CurlUrlLoader loader;
    std::atomic<int> good{0};
    constexpr int threads = 8, each = 15;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Neighbouring requests of a thread alternate between the type whose controls
                // change and the type whose handler is replaced.
                const bool a = (t + i) % 2 == 0;
                UrlResponse r = fetch(loader, server.url(a ? "/ccm_a.js" : "/ccm_b.js"));
                std::string body = r.body;
                // The client cannot know which controls its reply met, so it undoes them all: NULs
                // become blanks, and the cut from the first "{" to the last "}" removes a possible
                // "cb(" and ")\n".
                std::replace(body.begin(), body.end(), '\0', ' ');
                size_t open = body.find('{'), close = body.rfind('}');
                std::string ret =
                    open == std::string::npos || close == std::string::npos
                        ? ""
                        : member(body.substr(open, close - open + 1), {"data", "ret"}).value_or("");
                // ccm_b may answer "b" from the first handler or "b17" from a later one, so only
                // the first letter is fixed.
                if (r.ok() && (a ? ret == "a" : ret.rfind("b", 0) == 0)) good.fetch_add(1);
                (void)server.requests();  // readers of the log alongside
            }
        });
    }
    for (auto &t : ts) t.join();
    // Set after the clients have finished, so the controls keep changing for as long as requests
    // run; the join then has to come before the server goes.
    stop = true;
    flipper.join();
    EXPECT_EQ(good.load(), threads * each);
    EXPECT_EQ(server.request_count(), size_t(threads * each));
}

TEST(CloudStubConcurrency, ManyHeldRequestsAnsweredFromManyThreads) {
    Server server;
    ASSERT_EQ(server.start(), 0);
    std::mutex m;
    std::vector<std::pair<std::string, Responder>> parked;
    server.on_async("mmq_pick", [&](const Request &r, Responder res) {
        std::lock_guard<std::mutex> g(m);
        // Keeps the client's id beside its Responder, since the order of arrival among 30 clients
        // is not known.
        parked.emplace_back(r.get("qid").value_or(""), res);
    });
    constexpr int clients = 30;
    std::vector<std::future<UrlResponse>> picks;
    CurlUrlLoader loader;
    for (int i = 0; i < clients; ++i)
        picks.push_back(std::async(std::launch::async, [&, i] {
            return fetch(loader, server.url("/mmq_pick.js?d=1&dqid=q" + std::to_string(i)));
        }));
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(m);
            return parked.size() == size_t(clients);
        },
        10000));
    std::vector<std::thread> answerers;
    for (int a = 0; a < 3; ++a)
        answerers.emplace_back([&, a] {
            // Held for the whole loop, so the three threads take turns. What is tested is that
            // answers may come from threads other than the serving one.
            std::lock_guard<std::mutex> g(m);
            // Each thread takes every third entry: thread 0 answers 0, 3, 6 and so on up to 27,
            // thread 1 starts at 1. No request is answered twice and none is left out.
            for (size_t i = a; i < parked.size(); i += 3)
                parked[i].second.answer(
                    Reply{200, "{type:\"mmq_pick_ack\",qid:\"" + parked[i].first + "\"}", ""});
        });
    for (auto &t : answerers) t.join();
    for (int i = 0; i < clients; ++i) {
        UrlResponse r = picks[i].get();
        ASSERT_TRUE(r.ok()) << r.error_text;
        // Future i belongs to client i whatever its place in the parked list was, so a reply sent
        // to the wrong connection would show here.
        EXPECT_EQ(member(r.body, {"qid"}), "q" + std::to_string(i));
    }
}
