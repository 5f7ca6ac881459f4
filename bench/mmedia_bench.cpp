// The media graph's sample path beside GStreamer (what a user would build a pipeline with
// instead), in one process: a source writing fixed-size samples straight to a sink against
// `fakesrc ! fakesink sync=false`, and through one input-stream queue against
// `fakesrc ! queue ! fakesink sync=false` (gst-launch-1.0 reproduces the pipelines by hand, with
// num-buffers, sizetype=fixed and sizemax as below). Then figures of our own: several receivers
// (allocations per sample, payload addresses), write-to-handler latency for each thread kind,
// independent writer groups (how the global lock scales), the global lock held by a snapshot of
// a 16 x 16-channel graph, and the samples alive behind a slow receiver for each flow rule.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_internal.h"

namespace {

using steady = std::chrono::steady_clock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// A family of two classes: a source (writes from media_channel_call) and a sink whose handler
// counts, checks the payload's address and keeps latencies. The sink's "channel.data" points at
// its counters.

struct sink_stats {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> moved{0};  // payloads not at the address the writer wrote them at
    int64_t sleep_us = 0;            // a slow receiver
    bool latency = false;
    std::vector<int64_t> latencies;  // ns, when `latency` (one writer at a time)
};

int64_t on_event(media_channel *, media_event *) {
    return 0;
}

int64_t sink_write(media_channel *c, media_istream *, media_sample *s, media_event *) {
    auto *st = static_cast<sink_stats *>(c->obj.data);
    // The writer put the payload's own address and its write time at its start.
    const void *at = nullptr;
    int64_t t = 0;
    std::memcpy(&at, s->data, sizeof at);
    std::memcpy(&t, s->data + 8, sizeof t);
    if (at != s->data) st->moved.fetch_add(1, std::memory_order_relaxed);
    if (st->latency) st->latencies.push_back(now_ns() - t);
    if (st->sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(st->sleep_us));
    st->received.fetch_add(1, std::memory_order_release);
    return 0;
}

const media_channel_class_desc kClasses[] = {
    {MEDIA_LSTR("b_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:video/h264/nal"), on_event, nullptr},
    {MEDIA_LSTR("b_sink"), MEDIA_LSTR("pack:video/*"), len_str{0, nullptr}, on_event, sink_write},
};

int64_t bench_entry(media_factory *f, media_event *ev) {
    if (media_event_is(ev->type, media_ev_create))
        for (const auto &d : kClasses)
            if (!media_channel_class_create(f, &d, ev)) return -1;
    return 0;
}

media_ostream *open_fn_result = nullptr;

int64_t open_fn(media_channel *c, void *, media_event *ev) {
    media_type t{};
    t.major = MEDIA_LSTR("video");
    t.minor = MEDIA_LSTR("h264/nal");
    open_fn_result = media_ostream_create(c, &t, nullptr, ev);
    return open_fn_result ? 0 : -1;
}

// Write counts after which the slow-receiver figures read the samples alive.
constexpr uint64_t kLiveAt[] = {50, 100, 200, 400, 800, 1600, 3000};

// Samples written from inside the source's context.
struct write_job {
    media_ostream *os = nullptr;
    uint64_t n = 0;
    uint64_t size = 64;
    int64_t ts_step = 1;
    int64_t ts = 0;
    const sink_stats *throttle = nullptr;  // wait while this receiver is 256 samples behind
    uint64_t throttle_base = 0;
    std::atomic<uint64_t> *live_max = nullptr;  // samples alive, highest seen after each write
    int64_t pace_ns = 0;                        // one write every pace_ns (0: as fast as it goes)
    uint64_t key_every = 0;                     // key frame every n samples
    std::vector<uint64_t> *live_at = nullptr;   // samples alive after the writes of kLiveAt
    uint64_t failed = 0;
};

int64_t write_fn(media_channel *, void *param, media_event *ev) {
    auto *job = static_cast<write_job *>(param);
    const int64_t start = now_ns();
    for (uint64_t i = 0; i < job->n; ++i) {
        if (job->pace_ns)
            while (now_ns() < start + static_cast<int64_t>(i) * job->pace_ns) std::this_thread::yield();
        if (job->throttle)
            while (i - (job->throttle->received.load(std::memory_order_acquire) - job->throttle_base) > 256)
                std::this_thread::yield();
        media_sample *s = media_sample_create(job->os->type, job->size);
        if (!s) return -1;
        const void *at = s->data;
        const int64_t t = now_ns();
        std::memcpy(s->data, &at, sizeof at);
        std::memcpy(s->data + 8, &t, sizeof t);
        s->time_stamp = job->ts;
        job->ts += job->ts_step;
        if (job->key_every && i % job->key_every == 0) s->flags |= media_sample_flag_key;
        if (media_sample_write(job->os, s, ev) != 0) ++job->failed;
        media_sample_destroy(s);
        const uint64_t live =
            media_object_kinds[media_kind_sample].live_counts.load(std::memory_order_relaxed);
        if (job->live_max && live > job->live_max->load(std::memory_order_relaxed))
            job->live_max->store(live);
        if (job->live_at && std::find(std::begin(kLiveAt), std::end(kLiveAt), i + 1) != std::end(kLiveAt))
            job->live_at->push_back(live);
    }
    return 0;
}

// One module with the family.
struct graph {
    media_module *module = nullptr;
    media_channel_class *src_cls = nullptr;
    media_channel_class *sink_cls = nullptr;
    graph() {
        const media_module_desc d{0, nullptr, nullptr};
        module = media_module_create(&d);
        if (module && media_factory_create(module, "bench.a", bench_entry, nullptr)) {
            src_cls = media_search_channel_class(module, nullptr, 5, "b_src");
            sink_cls = media_search_channel_class(module, nullptr, 6, "b_sink");
        }
    }
    ~graph() {
        if (module) media_module_destroy(module);
    }
    bool ok() const { return src_cls && sink_cls; }
    media_channel *channel(media_channel_class *cls, const std::string &params) {
        media_params *p = media_params_create(params.size(), params.data());
        media_channel *c = p ? media_channel_create(cls, p, nullptr) : nullptr;
        if (p) media_params_destroy(p);
        return c;
    }
    media_channel *sink(const std::string &group, sink_stats *st, const std::string &extra = "") {
        char data[32];
        std::snprintf(data, sizeof data, "%llu",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(st)));
        return channel(sink_cls, "name=" + group + "\nchannel.data=" + data + "\n" + extra);
    }
    // A source of the group with its stream.
    media_ostream *source(const std::string &group, media_channel **src) {
        *src = channel(src_cls, "name=" + group);
        if (!*src || media_channel_call(*src, open_fn, nullptr, nullptr) != 0) return nullptr;
        return open_fn_result;
    }
};

bool wait_received(const sink_stats &st, uint64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = steady::now() + limit;
    while (st.received.load(std::memory_order_acquire) < n)
        if (steady::now() > end) return false;
    return true;
}

double seconds_since(steady::time_point t0) {
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// Against GStreamer

constexpr uint64_t kSamples = 200000;

// Runs a pipeline to its end; seconds, or a negative value on failure.
double gst_run(const std::string &desc) {
    static const bool inited = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)inited;
    GError *err = nullptr;
    GstElement *p = gst_parse_launch(desc.c_str(), &err);
    if (!p || err) {
        if (err) g_error_free(err);
        if (p) gst_object_unref(p);
        return -1;
    }
    GstBus *bus = gst_element_get_bus(p);
    const auto t0 = steady::now();
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstMessage *msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double secs = seconds_since(t0);
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg) gst_message_unref(msg);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(p);
    return ok ? secs : -1;
}

void BM_Gst_FakesrcFakesink(benchmark::State &state) {
    const std::string desc = "fakesrc num-buffers=" + std::to_string(kSamples) +
                             " sizetype=fixed sizemax=" + std::to_string(state.range(0)) +
                             " ! fakesink sync=false";
    for (auto _ : state) {
        const double s = gst_run(desc);
        if (s < 0) {
            state.SkipWithError("pipeline failed");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    state.SetLabel(desc);
}
BENCHMARK(BM_Gst_FakesrcFakesink)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Gst_FakesrcQueueFakesink(benchmark::State &state) {
    const std::string desc = "fakesrc num-buffers=" + std::to_string(kSamples) +
                             " sizetype=fixed sizemax=" + std::to_string(state.range(0)) +
                             " ! queue ! fakesink sync=false";
    for (auto _ : state) {
        const double s = gst_run(desc);
        if (s < 0) {
            state.SkipWithError("pipeline failed");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    state.SetLabel(desc);
}
BENCHMARK(BM_Gst_FakesrcQueueFakesink)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// t_src-like source to a sink: `extra` configures the sink ("thread=istream" for the queue).
void ours_to_sink(benchmark::State &state, const std::string &extra, bool throttle) {
    graph g;
    sink_stats st;
    media_channel *src = nullptr;
    media_ostream *os = g.ok() ? g.source("g", &src) : nullptr;
    if (!os || !g.sink("g", &st, extra)) {
        state.SkipWithError("graph set-up failed");
        return;
    }
    uint64_t failed = 0;
    for (auto _ : state) {
        write_job job;
        job.os = os;
        job.n = kSamples;
        job.size = static_cast<uint64_t>(state.range(0));
        job.throttle = throttle ? &st : nullptr;
        job.throttle_base = st.received.load();
        const uint64_t target = job.throttle_base + kSamples;
        const auto t0 = steady::now();
        media_channel_call(src, write_fn, &job, nullptr);
        if (!wait_received(st, target)) {
            state.SkipWithError("samples lost");
            return;
        }
        state.SetIterationTime(seconds_since(t0));
        failed += job.failed;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    state.counters["payload_moved"] = static_cast<double>(st.moved.load());
    state.counters["write_failed"] = static_cast<double>(failed);
}

void BM_Ours_Direct(benchmark::State &state) {
    ours_to_sink(state, "", false);
}
BENCHMARK(BM_Ours_Direct)->Arg(64)->Arg(4096)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);

// The writer waits while 256 samples are queued, as GStreamer's queue blocks its upstream.
void BM_Ours_IstreamQueue(benchmark::State &state) {
    ours_to_sink(state, "thread=istream", true);
}
BENCHMARK(BM_Ours_IstreamQueue)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Figures of our own

// 1, 2 and 4 receivers of one stream, delivered in the writer's thread.
void BM_Ours_Receivers(benchmark::State &state) {
    graph g;
    const int n = static_cast<int>(state.range(0));
    std::vector<sink_stats> st(static_cast<size_t>(n));
    media_channel *src = nullptr;
    media_ostream *os = g.ok() ? g.source("g", &src) : nullptr;
    bool ok = os != nullptr;
    for (auto &s : st) ok = ok && g.sink("g", &s);
    if (!ok) {
        state.SkipWithError("graph set-up failed");
        return;
    }
    uint64_t allocs = 0;
    for (auto _ : state) {
        write_job job;
        job.os = os;
        job.n = kSamples;
        job.size = 4096;
        const uint64_t a0 = media__alloc_counts();
        media_channel_call(src, write_fn, &job, nullptr);
        allocs += media__alloc_counts() - a0;
    }
    uint64_t moved = 0;
    uint64_t received = 0;
    for (auto &s : st) {
        moved += s.moved.load();
        received += s.received.load();
    }
    const double samples = static_cast<double>(state.iterations() * kSamples);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["allocs_per_sample"] = static_cast<double>(allocs) / samples;
    state.counters["payload_moved"] = static_cast<double>(moved);
    state.counters["deliveries_per_sample"] = static_cast<double>(received) / samples;
}
BENCHMARK(BM_Ours_Receivers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

const char *const kThreadKinds[] = {"", "thread=module", "thread=factory", "thread=channel",
                                    "thread=istream"};

// One sample at a time, the next once the previous arrived: the hand-over alone.
void BM_Ours_Latency(benchmark::State &state) {
    graph g;
    sink_stats st;
    st.latency = true;
    media_channel *src = nullptr;
    media_ostream *os = g.ok() ? g.source("g", &src) : nullptr;
    if (!os || !g.sink("g", &st, kThreadKinds[state.range(0)])) {
        state.SkipWithError("graph set-up failed");
        return;
    }
    constexpr uint64_t kOne = 5000;
    st.latencies.reserve(kOne * 4);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kOne; ++i) {
            const uint64_t before = st.received.load(std::memory_order_acquire);
            write_job job;
            job.os = os;
            job.n = 1;
            job.ts = static_cast<int64_t>(i);
            media_channel_call(src, write_fn, &job, nullptr);
            if (!wait_received(st, before + 1, std::chrono::seconds(5))) {
                state.SkipWithError("sample lost");
                return;
            }
        }
    }
    std::vector<int64_t> v = st.latencies;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return static_cast<double>(v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]) / 1000.0;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = static_cast<double>(v.back()) / 1000.0;
    state.SetLabel(*kThreadKinds[state.range(0)] ? kThreadKinds[state.range(0)] : "direct");
}
BENCHMARK(BM_Ours_Latency)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1 to 8 writer threads, each with a group of its own (source and sink, direct delivery).
void BM_Ours_WriterGroups(benchmark::State &state) {
    graph g;
    const int n = static_cast<int>(state.range(0));
    std::vector<sink_stats> st(static_cast<size_t>(n));
    std::vector<media_channel *> srcs(static_cast<size_t>(n));
    std::vector<media_ostream *> oss(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::string group = "w";
        group += std::to_string(i);
        oss[static_cast<size_t>(i)] = g.ok() ? g.source(group, &srcs[static_cast<size_t>(i)]) : nullptr;
        if (!oss[static_cast<size_t>(i)] || !g.sink(group, &st[static_cast<size_t>(i)])) {
            state.SkipWithError("graph set-up failed");
            return;
        }
    }
    constexpr uint64_t kEach = 100000;
    for (auto _ : state) {
        const auto t0 = steady::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                write_job job;
                job.os = oss[static_cast<size_t>(i)];
                job.n = kEach;
                job.size = 64;
                media_channel_call(srcs[static_cast<size_t>(i)], write_fn, &job, nullptr);
            });
        }
        for (auto &t : threads) t.join();
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEach * static_cast<uint64_t>(n)));
}
BENCHMARK(BM_Ours_WriterGroups)->DenseRange(1, 8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The snapshot walks the graph under the global lock: its duration is how long it holds it.
void BM_Ours_DumpHoldsG(benchmark::State &state) {
    graph g;
    std::vector<sink_stats> st(16 * 15);
    for (int i = 0; i < 16; ++i) {
        std::string group = "d";
        group += std::to_string(i);
        media_channel *src = nullptr;
        if (!g.ok() || !g.source(group, &src)) {
            state.SkipWithError("graph set-up failed");
            return;
        }
        for (int k = 0; k < 15; ++k) {
            if (!g.sink(group, &st[static_cast<size_t>(i * 15 + k)])) {
                state.SkipWithError("graph set-up failed");
                return;
            }
        }
    }
    std::vector<char> buf(8 << 20);
    const char *argv[] = {"--type", "all"};
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes =
            media_dump(g.module, 2, argv, buf.data(), nullptr, 0, 100000, static_cast<int64_t>(buf.size()));
        if (bytes <= 0) {
            state.SkipWithError("dump failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel("16 groups x 16 channels, --type all");
}
BENCHMARK(BM_Ours_DumpHoldsG)->Unit(benchmark::kMillisecond);

// A receiver that takes 200 us a sample behind a writer of 10,000 samples a second (10 ms of
// time stamps a sample, a key frame every 25, queues bounded to 2000 ms): the samples alive
// grow to the bound (about 200) and stay there. The delay rule (buffering 500 ms) plays at the
// time stamps' pace, slower still, and keeps its own discard span (1500 ms) under the bound.
void BM_Ours_SlowReceiver(benchmark::State &state) {
    static const char *const kRules[] = {"thread=module", "thread=istream",
                                         "thread=istream\nflow_ctrl=jitter",
                                         "thread=istream\nflow_ctrl=delay\ndelay.buf.min=500"};
    const char *rule = kRules[state.range(0)];
    for (auto _ : state) {
        graph g;
        sink_stats st;
        st.sleep_us = 200;
        media_channel *src = nullptr;
        media_ostream *os = g.ok() ? g.source("g", &src) : nullptr;
        media_channel *k = os ? g.sink("g", &st, std::string(rule) + "\nqueue.max.ms=2000") : nullptr;
        if (!k) {
            state.SkipWithError("graph set-up failed");
            return;
        }
        std::atomic<uint64_t> live_max{0};
        std::vector<uint64_t> live_at;
        write_job job;
        job.os = os;
        job.n = 3000;
        job.size = 1024;
        job.ts_step = 10;
        job.pace_ns = 100000;
        job.key_every = 25;
        job.live_max = &live_max;
        job.live_at = &live_at;
        media_channel_call(src, write_fn, &job, nullptr);
        media__global_lock(MLOG_AT);
        const uint64_t drops = k->istreams->queue_drops;
        media__global_unlock(MLOG_AT);
        for (size_t i = 0; i < live_at.size(); ++i)
            state.counters["live@" + std::to_string(kLiveAt[i])] = static_cast<double>(live_at[i]);
        state.counters["live_max"] = static_cast<double>(live_max.load());
        state.counters["drops"] = static_cast<double>(drops);
        state.counters["delivered"] = static_cast<double>(st.received.load());
        // The destroy drains what is queued.
        media_channel_destroy(k, nullptr);
    }
    state.SetLabel(rule);
}
BENCHMARK(BM_Ours_SlowReceiver)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio lines: our time for the samples against GStreamer's, by wall time (both pipelines run
// on threads of their own). A ratio at or below 1.0 is at least GStreamer's samples per second.
int main(int argc, char **argv) {
    const bool real = true;
    return bench_ratio_main(
        argc, argv,
        {{"queued hand-off 64 B vs fakesrc ! queue ! fakesink", "BM_Ours_IstreamQueue/64/manual_time",
          "BM_Gst_FakesrcQueueFakesink/64/manual_time", 1.0, real},
         {"queued hand-off 4 KiB vs fakesrc ! queue ! fakesink", "BM_Ours_IstreamQueue/4096/manual_time",
          "BM_Gst_FakesrcQueueFakesink/4096/manual_time", 1.0, real},
         {"queued hand-off 64 KiB vs fakesrc ! queue ! fakesink", "BM_Ours_IstreamQueue/65536/manual_time",
          "BM_Gst_FakesrcQueueFakesink/65536/manual_time", 1.0, real},
         {"direct hand-off 64 B vs fakesrc ! fakesink", "BM_Ours_Direct/64/manual_time",
          "BM_Gst_FakesrcFakesink/64/manual_time", 0, real},
         {"direct hand-off 4 KiB vs fakesrc ! fakesink", "BM_Ours_Direct/4096/manual_time",
          "BM_Gst_FakesrcFakesink/4096/manual_time", 0, real},
         {"direct hand-off 64 KiB vs fakesrc ! fakesink", "BM_Ours_Direct/65536/manual_time",
          "BM_Gst_FakesrcFakesink/65536/manual_time", 0, real}});
}
