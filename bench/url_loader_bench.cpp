// How fast the URL loader lets go of a request that the server holds once its cancel token
// is set (the target is well under 200 ms), and what one small GET costs, beside plain
// libcurl doing the same: a blocking easy transfer that checks an abort flag in its
// progress callback, and a plain easy GET.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing_http_server.h"
#include "platform/url_loader.h"

using namespace platform;
using platform::testing::LoopbackHttpServer;
using platform::testing::Reply;
using platform::testing::SeenRequest;

namespace {

// rfind with position 0 can match only at the start of the target, so "/hold" is held open while
// "/mmq_pick.js?dqid=q" gets the short body at once. The cancel benchmarks use the first branch,
// the small GETs the second.
Reply hold_or_answer(const SeenRequest &req) {
    Reply r;
    if (req.target.rfind("/hold", 0) == 0)
        r.mode = Reply::hold;
    else
        r.body = "{type:\"mmq_pick_ack\",data:{result:\"\"}}";
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Times from the cancel to the end of the thread running the blocking get. The thread captures req
// by reference, so it must be joined before req goes out of scope.
void BM_CancelHeldRequest_UrlLoader(benchmark::State &state) {
    LoopbackHttpServer server(hold_or_answer);
    CurlUrlLoader loader;
    size_t seen = 0;
    for (auto _ : state) {
        UrlRequest req;
        req.url = server.url("/hold");
        req.timeout_ms = 60000;
        // A new token for each iteration, as the previous one has already been cancelled.
        req.cancel = std::make_shared<CancelToken>();
        std::thread t([&] { benchmark::DoNotOptimize(loader.get(req)); });
        // Waits for the request to reach the server, so that the cancel hits one in flight. The
        // server outlives the iterations, so the awaited count grows: 1, 2, 3.
        server.wait_requests(++seen, 10000);
        auto start = std::chrono::steady_clock::now();
        req.cancel->cancel();
        t.join();
        state.SetIterationTime(seconds_since(start));
    }
}
// Manual time counts only what SetIterationTime reports, which leaves out starting the thread and
// waiting for the server.
BENCHMARK(BM_CancelHeldRequest_UrlLoader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Atomic because the benchmark thread sets it while the transfer thread reads it.
struct AbortFlag {
    std::atomic<bool> stop{false};
};

// A non-zero return makes libcurl abort the transfer. The flag is noticed only at the next
// callback, which on an idle transfer comes about once a second.
int on_progress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<AbortFlag *>(p)->stop.load() ? 1 : 0;
}

// Must return the full size: any other count makes libcurl fail the transfer.
size_t discard(char *, size_t size, size_t nmemb, void *) {
    return size * nmemb;
}

void BM_CancelHeldRequest_CurlProgressAbort(benchmark::State &state) {
    LoopbackHttpServer server(hold_or_answer);
    // Done before the first transfer thread starts, so that curl_easy_init need not do the global
    // set-up there.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    size_t seen = 0;
    std::string url = server.url("/hold");
    for (auto _ : state) {
        AbortFlag flag;
        std::thread t([&] {
            CURL *e = curl_easy_init();
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
            // Progress reporting is off by default; without this on_progress would never run and
            // the flag would go unseen.
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, &flag);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
            benchmark::DoNotOptimize(curl_easy_perform(e));
            curl_easy_cleanup(e);
        });
        server.wait_requests(++seen, 10000);
        auto start = std::chrono::steady_clock::now();
        flag.stop = true;
        t.join();
        state.SetIterationTime(seconds_since(start));
    }
}
BENCHMARK(BM_CancelHeldRequest_CurlProgressAbort)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One loader and one request serve all iterations, unlike the libcurl variant below.
void BM_SmallGet_UrlLoader(benchmark::State &state) {
    LoopbackHttpServer server(hold_or_answer);
    CurlUrlLoader loader;
    UrlRequest req;
    req.url = server.url("/mmq_pick.js?dqid=q");
    for (auto _ : state) {
        UrlResponse r = loader.get(req);
        if (!r.ok()) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SmallGet_UrlLoader)->Unit(benchmark::kMicrosecond);

void BM_SmallGet_CurlEasy(benchmark::State &state) {
    LoopbackHttpServer server(hold_or_answer);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string url = server.url("/mmq_pick.js?dqid=q");
    for (auto _ : state) {
        // A new handle each time, cleaned up below, so each GET also pays for set-up and a new
        // connection.
        CURL *e = curl_easy_init();
        std::string body;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs.
        curl_easy_setopt(
            e, CURLOPT_WRITEFUNCTION, +[](char *p, size_t s, size_t n, void *u) {
                static_cast<std::string *>(u)->append(p, s * n);
                return s * n;
            });
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("request failed");
        curl_easy_cleanup(e);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_SmallGet_CurlEasy)->Unit(benchmark::kMicrosecond);

}  // namespace
