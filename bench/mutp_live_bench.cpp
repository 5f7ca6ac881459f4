// A live stream over mutp through a shaped uplink, as a camera on this library sends through a home
// line: the camera program (rtdp_peer camera --proto utp, its tunnel paced as the engine's settings
// pace one) in the public network streams 2 Mbit/s of video (25 fps, a key frame of 62.5 KB every
// 2 s) and its audio (about 43 frames a second) for 20 s through its uplink, a 4 Mbit/s token
// bucket (tc tbf, 100 ms of queue); the engine (the program's families) behind a NAT plays it to the
// app endpoint. A pack's latency runs from the moment the camera was due to send its sample (the
// camera sends each when due) to the moment the app had it; both read the system's monotonic clock.
// Goal: p99 under 200 ms. Needs root (network namespaces).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fmutp/fmutp_live_path_support.h"
#include "mcore/printf_ex.h"

namespace {

void BM_ShapedUplink(benchmark::State &st) {
    const std::string why = netlab::unavailable();
    if (!why.empty()) {
        st.SkipWithError(("skipped: " + why).c_str());
        return;
    }
    printf_ex_level_set("lib.mlib.mutp,lib.mlib.mtunnel,media.channels.fmutp", 1);
    for (auto _ : st) {
        fmutp_live::path_params p;
        p.samples = 500;  // 20 s of video
        const fmutp_live::outcome o = fmutp_live::stream_through_shaped_uplink(p);
        st.SetIterationTime(double(p.samples) / p.fps);
        if (!o.why.empty()) {
            st.SkipWithError(("the stream failed: " + o.why + "\n" + o.camera).c_str());
            return;
        }
        std::vector<double> all = fmutp_live::latencies_ms(o), video = fmutp_live::latencies_ms(o, true);
        std::vector<double> keys, late;  // key frames; packs due 2 s or more after the start
        for (const auto &a : o.video) {
            const double due = double(a.sample_id) * o.video_interval_ms;
            const double l = a.at_ms - (o.start_ms + due);
            if (a.sample_id % 50 == 0) keys.push_back(l);
            if (due >= 2000) late.push_back(l);
        }
        for (const auto &a : o.audio) {
            const double due = double(a.sample_id) * o.audio_interval_ms;
            if (due >= 2000) late.push_back(a.at_ms - (o.start_ms + due));
        }
        const double p50 = fmutp_live::quantile(all, 0.5);
        const double p99 = fmutp_live::quantile(all, 0.99);
        const double max = fmutp_live::quantile(all, 1);
        std::printf(
            "  2 Mbit/s through a 4 Mbit/s shaped uplink: %zu video and %zu audio packs; latency p50 %.1f "
            "ms, "
            "p99 %.1f ms, max %.1f ms; video alone p99 %.1f ms; key frames p50 %.1f ms, max %.1f ms; "
            "from 2 s on p99 %.1f ms\n",
            o.video.size(), o.audio.size(), p50, p99, max, fmutp_live::quantile(video, 0.99),
            fmutp_live::quantile(keys, 0.5), fmutp_live::quantile(keys, 1), fmutp_live::quantile(late, 0.99));
        std::printf("  goal p99 < 200 ms: %s\n", p99 >= 0 && p99 < 200 ? "met" : "MISSED");
        std::fflush(stdout);
        st.counters["p50_ms"] = p50;
        st.counters["p99_ms"] = p99;
        st.counters["max_ms"] = max;
        st.counters["key_max_ms"] = fmutp_live::quantile(keys, 1);
        st.counters["packs"] = double(all.size());
    }
}
BENCHMARK(BM_ShapedUplink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
