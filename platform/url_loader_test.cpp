/*
 * Runs CurlUrlLoader against a loopback HTTP server and checks what get() returns for plain,
 * streamed, held, dropped, oversized and redirected replies. In each test a handler builds the
 * server's reply from the request, and the test compares the error kind, status and body that come
 * back. Since get() blocks, tests that must act during a transfer do so from the chunk handler or
 * run get() on a second thread. The last two tests cover many threads on one loader and a request
 * made inside another one's chunk handler.
 */
#include "platform/url_loader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "mcore/test_support.h"
#include "platform/system_info.h"
#include "platform/testing_http_server.h"
#include "mcore/loopback_port.h"

using namespace platform;
using platform::testing::LoopbackHttpServer;
using platform::testing::Reply;
using platform::testing::SeenRequest;

namespace {

// Leaves the token, the chunk handler and the body limit at their defaults; a test that needs them
// sets them on the returned request.
UrlRequest request(std::string url, int64_t timeout_ms = 10000) {
    UrlRequest r;
    r.url = std::move(url);
    r.timeout_ms = timeout_ms;
    return r;
}

}  // namespace

TEST(UrlLoader, ReturnsTheBodyWhateverTheStatus) {
    struct Case {
        int status;
        std::string body;
    };
    // The empty bodies matter as well: on_body() may then never run, and the result must still be
    // ok with the right status.
    const Case cases[] = {{200, "{ret:\"\"}"}, {404, "not here"}, {500, "{err:1}"}, {403, ""}, {200, ""}};
    // Shared with the handler by reference. get() returns before the loop moves i on, so each
    // request is answered from the case under test.
    size_t i = 0;
    LoopbackHttpServer server([&](const SeenRequest &) {
        Reply r;
        r.status = cases[i].status;
        r.body = cases[i].body;
        return r;
    });
    ASSERT_TRUE(server.listening());
    CurlUrlLoader loader;
    for (; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].status);
        UrlResponse resp = loader.get(request(server.url("/x.js")));
        EXPECT_TRUE(resp.ok()) << resp.error_text;
        EXPECT_EQ(resp.status, cases[i].status);
        EXPECT_EQ(resp.body, cases[i].body);
    }
}

TEST(UrlLoader, SendsAPlainGetWithNoHeaderOfItsOwn) {
    LoopbackHttpServer server([](const SeenRequest &) { return Reply{}; });
    CurlUrlLoader loader;
    // The query holds an escaped slash, %2f, which must reach the server as written, neither
    // decoded nor changed in case.
    const std::string target = "/ccm/ccm_reboot.js?hqid=Q1&hfrom_handle=7&d=1&dsess_nid=a%2fb";
    UrlResponse resp = loader.get(request(server.url(target)));
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, target);
    // Host and Accept are what libcurl sends by itself with a plain GET; it adds no User-Agent
    // unless one is set.
    for (const auto &[name, value] : seen[0].headers)
        EXPECT_TRUE(name == "host" || name == "accept") << "unexpected header " << name << ": " << value;
}

TEST(UrlLoader, StreamedChunksArriveAsTheyComeAndJoinToTheBody) {
    const std::vector<std::string> chunks = {"cb({type:\"mmq_pick_ack\",", "data:{", "qid:\"abc\"", "}",
                                             "})\n"};
    // Opened by the chunk handler below and watched by the server's reply, so both sides hold the
    // same flag.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    LoopbackHttpServer server([&](const SeenRequest &) {
        Reply r;
        r.mode = Reply::chunked;
        r.chunks = chunks;
        r.chunk_gap_ms = 5;
        r.last_chunk_gate = gate;
        return r;
    });
    CurlUrlLoader loader;
    std::vector<std::string> pieces;
    UrlRequest req = request(server.url("/mmq_pick.js"));
    req.on_chunk = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        // The server holds its last chunk until a piece has reached us: a loader that only
        // hands over the body at the end would keep it waiting.
        gate->store(true);
        return true;
    };
    UrlResponse resp = loader.get(req);
    ASSERT_TRUE(resp.ok()) << resp.error_text;
    std::string joined, expected;
    for (auto &p : pieces) joined += p;
    for (auto &c : chunks) expected += c;
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(resp.body, expected);
    // The last chunk leaves the server only after a piece was delivered, so it cannot be part of
    // the first piece. Even if the earlier chunks arrive merged, there are two.
    EXPECT_GE(pieces.size(), 2u);
    EXPECT_EQ(server.gate_timeouts(), 0u);
}

TEST(UrlLoader, CancelTokenAbortsAHeldRequestLongBeforeItsTimeout) {
    LoopbackHttpServer server([](const SeenRequest &) {
        Reply r;
        r.mode = Reply::hold;
        return r;
    });
    CurlUrlLoader loader;
    UrlRequest req = request(server.url("/mmq_pick.js?dqid=q"), 60000);
    req.cancel = std::make_shared<CancelToken>();
    UrlResponse resp;
    // get() blocks, so it runs on its own thread. resp belongs to that thread until join();
    // reading it earlier would be a data race.
    std::thread t([&] { resp = loader.get(req); });
    // Once the server has seen the request, the cancel hits a transfer in flight. Without this
    // wait it could come before get() starts and only test the early check of the token.
    ASSERT_TRUE(server.wait_requests(1, 10000));
    auto cancelled_at = std::chrono::steady_clock::now();
    req.cancel->cancel();
    t.join();
    int64_t took = test_support::ms_since(cancelled_at);
    EXPECT_EQ(resp.error, UrlError::cancelled);
    EXPECT_FALSE(resp.ok());
    // The loader wakes on the cancel itself; the 200 ms target is measured by
    // bench/url_loader_bench. Here: far from the 60 s time-out, so the cancel did it.
    EXPECT_LT(took, 5000);
    RecordProperty("cancel_to_return_ms", std::to_string(took));
}

TEST(UrlLoader, CancelledTokenSendsNothing) {
    LoopbackHttpServer server([](const SeenRequest &) { return Reply{}; });
    CurlUrlLoader loader;
    UrlRequest req = request(server.url("/x.js"));
    req.cancel = std::make_shared<CancelToken>();
    req.cancel->cancel();
    UrlResponse resp = loader.get(req);
    EXPECT_EQ(resp.error, UrlError::cancelled);
    // Leaves time for a connection made by mistake to reach the server's count before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.connections(), 0u);
}

TEST(UrlLoader, FailuresAreReportedByKind) {
    LoopbackHttpServer server([](const SeenRequest &req) {
        Reply r;
        if (req.target == "/hold") r.mode = Reply::hold;
        if (req.target == "/drop") r.mode = Reply::close_without_answer;
        if (req.target == "/big") r.body.assign(20000, 'x');
        return r;
    });
    CurlUrlLoader loader;
    struct Case {
        const char *what;
        UrlRequest req;
        UrlError want;
    };
    UrlRequest big = request(server.url("/big"));
    // on_body() tests the limit before it appends, so the 20000 byte reply fails at the piece that
    // would take the body past 1000.
    big.max_body_bytes = 1000;
    const test_support::held_loopback_port refused;
    // The empty URL is caught by get() itself. "::::" and the file: URL get as far as libcurl,
    // whose error code map_code() turns into bad_url.
    std::vector<Case> cases = {
        {"time-out", request(server.url("/hold"), 300), UrlError::timeout},
        {"refused", request("http://127.0.0.1:" + std::to_string(refused.port()) + "/x.js"),
         UrlError::connect},
        {"closed without answer", request(server.url("/drop")), UrlError::transport},
        {"body too large", big, UrlError::too_large},
        {"empty URL", request(""), UrlError::bad_url},
        {"not a URL", request("::::"), UrlError::bad_url},
        {"other scheme", request("file:///etc/hostname"), UrlError::bad_url},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UrlResponse resp = loader.get(c.req);
        EXPECT_EQ(resp.error, c.want) << url_error_name(resp.error) << " " << resp.error_text;
        EXPECT_FALSE(resp.ok());
        // Pieces that fitted under the limit stay in the body, so what is left depends on how
        // libcurl cut the data. In the other cases no body byte arrives.
        if (c.want != UrlError::too_large) {
            EXPECT_EQ(resp.body, "");
        }
    }
    server.release_held();
}

// Every hop of a redirect chain is checked before its host is resolved: a hop to a reserved
// ".invalid" name fails as a first URL does, and no lookup of it starts; other schemes and
// chains longer than 5 hops are refused too.
TEST(UrlLoader, RedirectsAreCheckedAtEveryHop) {
    std::string base;  // "http://localhost:<port>": a name that resolves on the machine
    LoopbackHttpServer server([&](const SeenRequest &req) {
        Reply r;
        const std::string &t = req.target;
        if (t.rfind("/hop/", 0) == 0) {
            // "/hop/N/final": N more redirects through localhost, then to `final`.
            const size_t slash = t.find('/', 5);
            const int n = std::stoi(t.substr(5, slash - 5));
            const std::string rest = t.substr(slash + 1);
            r.status = 302;
            r.location = n > 0 ? base + "/hop/" + std::to_string(n - 1) + "/" + rest : rest;
            return r;
        }
        if (t.rfind("/to/", 0) == 0) {
            r.status = t.back() == '1' ? 301 : 307;
            r.location = t.substr(4, t.size() - 5);
            return r;
        }
        r.body = "landed at " + t;
        return r;
    });
    ASSERT_TRUE(server.listening());
    const std::string port = std::to_string(server.port());
    // Set only now because the port is known once the server exists. The handler reads base by
    // reference, so this must come before the first request.
    base = "http://localhost:" + port;
    std::mutex m;
    std::vector<std::string> lookups;
    CurlUrlLoader loader([&](const std::string &host) {
        std::lock_guard<std::mutex> g(m);
        lookups.push_back(host);
    });
    struct Case {
        const char *what;
        std::string url;
        UrlError want;
        std::string body;
    };
    // The limit is 5 redirects: "/hop/4/" makes exactly five and lands, "/hop/5/" needs a sixth
    // and fails with a code that map_code() leaves as transport. The name gw.example.INVALID.
    // checks that upper case and a trailing dot do not hide a reserved name.
    const Case cases[] = {
        {"two hops to a page", server.url("/hop/1/" + base + "/page"), UrlError::none, "landed at /page"},
        {"to a reserved name", server.url("/to/http://cam.invalid:" + port + "/x1"), UrlError::connect, ""},
        {"through localhost to a reserved name", server.url("/hop/2/http://gw.example.INVALID./y"),
         UrlError::connect, ""},
        {"to another scheme", server.url("/to/ftp://127.0.0.1:" + port + "/f7"), UrlError::bad_url, ""},
        {"five hops", server.url("/hop/4/" + base + "/five"), UrlError::none, "landed at /five"},
        {"six hops", server.url("/hop/5/" + base + "/six"), UrlError::transport, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UrlResponse resp = loader.get(request(c.url));
        EXPECT_EQ(resp.error, c.want) << url_error_name(resp.error) << " " << resp.error_text;
        EXPECT_EQ(resp.body, c.body);
        // connect also stands for an ordinary failed lookup, so the text is what shows that the
        // loader's own check refused the name.
        if (c.want == UrlError::connect) {
            EXPECT_NE(resp.error_text.find("reserved name"), std::string::npos) << resp.error_text;
        }
    }
    // The seam sees the names libcurl resolves (each once: it keeps what it resolved): localhost
    // was, no reserved name was.
    std::lock_guard<std::mutex> g(m);
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), "localhost"), lookups.end());
    for (const std::string &host : lookups)
        EXPECT_FALSE(is_reserved_invalid_name(host)) << "looked up " << host;
}

TEST(UrlLoader, ChunkHandlerCanStopTheTransfer) {
    LoopbackHttpServer server([](const SeenRequest &) {
        Reply r;
        r.mode = Reply::chunked;
        r.chunks = {"first", "second", "third"};
        r.chunk_gap_ms = 20;
        return r;
    });
    CurlUrlLoader loader;
    UrlRequest req = request(server.url("/x"));
    int calls = 0;
    req.on_chunk = [&](std::string_view) {
        ++calls;
        // on_body() then returns 0, which libcurl takes as a write error and ends the transfer.
        // The stopped_by_handler flag makes get() report cancelled instead of transport.
        return false;
    };
    UrlResponse resp = loader.get(req);
    EXPECT_EQ(resp.error, UrlError::cancelled);
    EXPECT_EQ(calls, 1);
    // The piece is appended before the handler sees it, so the refused piece is still in the body.
    EXPECT_EQ(resp.body, "first");
}

TEST(UrlLoaderConcurrency, TwentyThreadsShareOneLoader) {
    LoopbackHttpServer server([](const SeenRequest &req) {
        Reply r;
        r.body = "echo " + req.target;
        return r;
    });
    // One object serves all the threads: the curl handles are made per call or kept per thread,
    // and the loader's only member is the observer.
    CurlUrlLoader loader;
    constexpr int kThreads = 20, kEach = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::string target = "/r.js?t=" + std::to_string(t) + "&k=" + std::to_string(k);
                // Twenty transfers at once under the thread checker on a busy machine: a reply
                // may take seconds; a transfer that never completes still fails.
                UrlResponse resp = loader.get(request(server.url(target), 60000));
                if (resp.ok() && resp.status == 200 && resp.body == "echo " + target) {
                    good.fetch_add(1);
                } else {
                    ADD_FAILURE() << target << ": " << url_error_name(resp.error) << " " << resp.error_text;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Each of the 20 threads asks for 5 targets of its own, so 100 different ones must have
    // arrived. A repeated request cannot make up for a lost one, since the set drops duplicates.
    std::set<std::string> targets;
    for (auto &r : server.requests()) targets.insert(r.target);
    EXPECT_EQ(targets.size(), size_t(kThreads * kEach));
}

TEST(UrlLoader, ARequestMayBeMadeFromInsideAnotherOnesChunkHandler) {
    LoopbackHttpServer server([](const SeenRequest &req) {
        Reply r;
        if (req.target == "/outer") {
            r.mode = Reply::chunked;
            r.chunks = {"one", "two"};
        } else {
            r.body = "inner";
        }
        return r;
    });
    CurlUrlLoader loader;
    std::vector<std::string> inner;
    UrlRequest outer = request(server.url("/outer"));
    outer.on_chunk = [&](std::string_view) {
        // Runs while the outer get() is still inside curl_multi_perform() on this same thread.
        inner.push_back(loader.get(request(server.url("/inner"))).body);
        return true;
    };
    UrlResponse resp = loader.get(outer);
    EXPECT_TRUE(resp.ok()) << resp.error_text;
    EXPECT_EQ(resp.body, "onetwo");
    // The handler runs once for each piece, so the number of inner replies follows how the body
    // was cut. One at least is needed, or the loop below would check nothing.
    ASSERT_FALSE(inner.empty());
    for (auto &b : inner) EXPECT_EQ(b, "inner");
    // And the thread's own handle still works afterwards.
    EXPECT_EQ(loader.get(request(server.url("/inner"))).body, "inner");
}
