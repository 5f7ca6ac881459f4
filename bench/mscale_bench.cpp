// The pixel-format converter beside libswscale, the same input bytes for both: every same-size
// conversion the converter offers at 1080p and 360p, the 1080p -> 360p zoom beside swscale's
// fast bilinear, and the conversions the engine runs per camera frame (640x480). NV21 is also
// measured into a destination that shares the source's luma plane (only the chroma is split),
// beside swscale's whole conversion: both plain copies of the luma plane are bound by memory.
// The engine's own path for a camera picture is measured end to end: mec_write of an NV21 picture
// into a chl whose camera source is the app, converted into the sample that enters the chl's
// graph (and shown by a play endpoint without a canvas), beside swscale's conversion alone. The
// ratio lines at the end give our time over swscale's with the goal beside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "mmec/mec.h"
#include "mmedia/media_clock.h"
#include "mscale/scale.h"

namespace {

struct planes {
    line_bytes buf[3];
    int step[3] = {};
    int n = 0;
    void add(int row, int rows) {
        buf[n] = line_bytes(lcg_bytes(size_t(row) * size_t(rows), uint32_t(n + 1)));
        step[n++] = row;
    }
};

planes make(const std::string &type, int w, int h) {
    planes p;
    if (type == "yuv/420p")
        p.add(w, h), p.add(w / 2, h / 2), p.add(w / 2, h / 2);
    else if (type == "yuv/420sp")
        p.add(w, h), p.add(w, h / 2);
    else if (type == "bgr/24" || type == "rgb/24")
        p.add(w * 3, h);
    else if (type == "bgra/32" || type == "rgba/32")
        p.add(w * 4, h);
    else
        p.add(w * 2, h);  // yuv/yuyv, bgr/565
    return p;
}

scale_image describe(const char *type, planes &p, int w, int h) {
    scale_image im{};
    im.type = len_str_of(type);
    im.planes = p.n;
    for (int i = 0; i < p.n; ++i) im.plane[i] = {p.step[i], p.buf[i].data()};
    im.width = w, im.height = h;
    return im;
}

// swscale warns about the full-range formats on every call; only errors are wanted here.
[[maybe_unused]] const int quiet = (av_log_set_level(AV_LOG_ERROR), 0);

struct conv {
    const char *name;
    const char *src;
    AVPixelFormat sf;
    const char *dst;
    AVPixelFormat df;
    int sw, sh, dw, dh;
    int64_t radians;
    int sws_flags;  // 0: no swscale run
    double goal;    // 0: no ratio line
    // Ours converts into a destination that takes the source's luma plane as its own (a caller
    // that allows it); swscale, which cannot, converts the whole picture as in the plain case.
    bool share_luma = false;
};

// Our colour arithmetic is full range, so the peer reads YUV as yuvj420p where RGB is involved.
const conv kCases[] = {
    {"yuv420p_to_bgr24_1080p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/24", AV_PIX_FMT_BGR24, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_rgb24_1080p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "rgb/24", AV_PIX_FMT_RGB24, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_bgr565_1080p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/565", AV_PIX_FMT_RGB565LE, 1920, 1080,
     1920, 1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_rgba32_1080p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "rgba/32", AV_PIX_FMT_RGBA, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_bgra32_1080p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgra/32", AV_PIX_FMT_BGRA, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_nv21_1080p", "yuv/420p", AV_PIX_FMT_YUV420P, "yuv/420sp", AV_PIX_FMT_NV21, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"nv21_to_yuv420p_1080p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, 1920, 1080, 1920,
     1080, 0, SWS_BILINEAR, 0.9},
    {"yuyv_to_yuv420p_1080p", "yuv/yuyv", AV_PIX_FMT_YUYV422, "yuv/420p", AV_PIX_FMT_YUV420P, 1920, 1080,
     1920, 1080, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_bgr24_360p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/24", AV_PIX_FMT_BGR24, 640, 360, 640, 360,
     0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_rgb24_360p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "rgb/24", AV_PIX_FMT_RGB24, 640, 360, 640, 360,
     0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_bgr565_360p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/565", AV_PIX_FMT_RGB565LE, 640, 360, 640,
     360, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_rgba32_360p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "rgba/32", AV_PIX_FMT_RGBA, 640, 360, 640,
     360, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_bgra32_360p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgra/32", AV_PIX_FMT_BGRA, 640, 360, 640,
     360, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_to_nv21_360p", "yuv/420p", AV_PIX_FMT_YUV420P, "yuv/420sp", AV_PIX_FMT_NV21, 640, 360, 640, 360,
     0, SWS_BILINEAR, 0.9},
    {"nv21_to_yuv420p_360p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, 640, 360, 640, 360,
     0, SWS_BILINEAR, 0.9},
    {"nv21_to_yuv420p_shared_luma_1080p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, 1920,
     1080, 1920, 1080, 0, SWS_BILINEAR, 0.9, true},
    {"nv21_to_yuv420p_shared_luma_360p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, 640,
     360, 640, 360, 0, SWS_BILINEAR, 0.9, true},
    {"yuyv_to_yuv420p_360p", "yuv/yuyv", AV_PIX_FMT_YUYV422, "yuv/420p", AV_PIX_FMT_YUV420P, 640, 360, 640,
     360, 0, SWS_BILINEAR, 0.9},
    {"yuv420p_zoom_1080p_to_360p", "yuv/420p", AV_PIX_FMT_YUV420P, "yuv/420p", AV_PIX_FMT_YUV420P, 1920, 1080,
     640, 360, 0, SWS_FAST_BILINEAR, 1.0},
    // The engine's camera-frame conversions (no goal of their own).
    {"bgr24_to_yuv420p_480p", "bgr/24", AV_PIX_FMT_BGR24, "yuv/420p", AV_PIX_FMT_YUVJ420P, 640, 480, 640, 480,
     0, SWS_BILINEAR, 0},
    {"nv21_to_yuv420p_480p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, 640, 480, 640, 480,
     0, SWS_BILINEAR, 0},
    {"yuyv_to_yuv420p_480p", "yuv/yuyv", AV_PIX_FMT_YUYV422, "yuv/420p", AV_PIX_FMT_YUV420P, 640, 480, 640,
     480, 0, SWS_BILINEAR, 0},
    {"yuv420p_zoom_480p_to_720p", "yuv/420p", AV_PIX_FMT_YUV420P, "yuv/420p", AV_PIX_FMT_YUV420P, 640, 480,
     1280, 720, 0, SWS_BILINEAR, 0},
    {"yuv420p_zoom_to_bgr24_480p_to_240p", "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/24", AV_PIX_FMT_BGR24, 640,
     480, 320, 240, 0, SWS_BILINEAR, 0},
    {"nv21_rotate_90_480p", "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_NONE, 640, 480, 480, 640, 90,
     0, 0},
};

void ours(benchmark::State &st, const conv &c) {
    planes s = make(c.src, c.sw, c.sh), d = make(c.dst, c.dw, c.dh);
    scale_ctx ctx{};
    ctx.src = describe(c.src, s, c.sw, c.sh);
    ctx.dst = describe(c.dst, d, c.dw, c.dh);
    ctx.radians = c.radians;
    if (c.share_luma) ctx.dst.plane[0] = ctx.src.plane[0];
    if (scale_init(&ctx) != 0) {
        st.SkipWithError("scale_init failed");
        return;
    }
    for (auto _ : st) {
        if (scale_transform(&ctx) != 0) st.SkipWithError("scale_transform failed");
        benchmark::DoNotOptimize(d.buf[0].data());
    }
    scale_uninit(&ctx);
    st.SetItemsProcessed(int64_t(st.iterations()) * c.sw * c.sh);
}

void swscale(benchmark::State &st, const conv &c) {
    planes s = make(c.src, c.sw, c.sh), d = make(c.dst, c.dw, c.dh);
    SwsContext *sc =
        sws_getContext(c.sw, c.sh, c.sf, c.dw, c.dh, c.df, c.sws_flags, nullptr, nullptr, nullptr);
    if (!sc) {
        st.SkipWithError("sws_getContext failed");
        return;
    }
    const uint8_t *sp[4] = {s.buf[0].data(), s.n > 1 ? s.buf[1].data() : nullptr,
                            s.n > 2 ? s.buf[2].data() : nullptr, nullptr};
    uint8_t *dp[4] = {d.buf[0].data(), d.n > 1 ? d.buf[1].data() : nullptr,
                      d.n > 2 ? d.buf[2].data() : nullptr, nullptr};
    int ss[4] = {s.step[0], s.step[1], s.step[2], 0}, ds[4] = {d.step[0], d.step[1], d.step[2], 0};
    for (auto _ : st) benchmark::DoNotOptimize(sws_scale(sc, sp, ss, 0, c.sh, dp, ds));
    sws_freeContext(sc);
    st.SetItemsProcessed(int64_t(st.iterations()) * c.sw * c.sh);
}

// The system clock with a second of skew added before each picture, so that the camera's pacing
// (at most 60 pictures a second) lets every picture of the loop through.
class skewed_clock final : public media_clock {
  public:
    media_clock *sys = media_clock_get();
    uint64_t skew = 0;
    uint64_t tick_ms() override { return sys->tick_ms() + skew; }
    int64_t wait(mevent_obj *ev, uint64_t ms) override { return sys->wait(ev, ms); }
    int64_t set(mevent_obj *ev) override { return sys->set(ev); }
    uint64_t sleep_token() override { return sys->sleep_token(); }
    void sleep(uint64_t ms, uint64_t token) override { sys->sleep(ms, token); }
    void wake_sleepers() override { sys->wake_sleepers(); }
    void poll(uint64_t ms) override { sys->poll(ms); }
};

// The engine's path: one engine, one chl from the app's camera (NV21 pictures of w x h) whose
// pictures go nowhere further (its only destination takes sound), and mec_write of the same
// picture each time.
void engine_path(benchmark::State &st, int w, int h) {
    skewed_clock clock;
    media_clock_install(&clock);
    const std::string desc = "{canvas:{type:'none'},speaker:{type:'none'}}";
    const mec_create_desc d{[](mec_obj *, mec_event *, void *) -> int64_t { return 0; },
                            [](mec_obj *, mec_pack *, void *) -> int64_t { return 0; }, nullptr,
                            len_str{desc.size(), const_cast<char *>(desc.data())}};
    mec_obj *e = mec_create(&d, nullptr);
    const std::string chl = "{src:[{url:'data:/',type:'video',cam:{width:" + std::to_string(w) +
                            ",height:" + std::to_string(h) + ",fps:30}}],dst:[{url:'data:/',type:'audio'}]}";
    const len_str c{chl.size(), const_cast<char *>(chl.data())};
    const int64_t id = e ? mec_chl_create(e, &c) : -1;
    if (id < 1024) {
        st.SkipWithError("no engine or chl");
        if (e) mec_destroy(e);
        media_clock_install(nullptr);
        return;
    }
    planes s = make("yuv/420sp", w, h);
    // The picture as a camera gives it: both planes in one buffer that starts on a line.
    const line_bytes data(s.buf[0].size() + s.buf[1].size());
    if (data.data()) {
        std::memcpy(data.data(), s.buf[0].data(), s.buf[0].size());
        std::memcpy(data.data() + s.buf[0].size(), s.buf[1].data(), s.buf[1].size());
    }
    mec_pack_type t{};
    t.major = len_str_of("video");
    t.minor = len_str_of("yuv/420sp");
    t.width = uint64_t(w);
    t.height = uint64_t(h);
    t.plane_counts = 2;
    t.planes[0] = mec_pack_plane{w, uint64_t(w) * uint64_t(h), uint64_t(h)};
    t.planes[1] = mec_pack_plane{w, uint64_t(w) * uint64_t(h / 2), uint64_t(h / 2)};
    mec_pack p{};
    p.chl_id = id;
    p.type = &t;
    p.data = data.data();
    p.data_len = data.size();
    for (auto _ : st) {
        clock.skew += 1000;
        ++p.time_stamp;
        ++p.sample_id;
        if (mec_write(e, &p) != 0) st.SkipWithError("mec_write failed");
    }
    mec_destroy(e);
    media_clock_install(nullptr);
    st.SetItemsProcessed(int64_t(st.iterations()) * w * h);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<bench_goal> goals;
    static std::vector<std::string> names;  // the goal lines point into these
    names.reserve(2 * std::size(kCases));
    for (const conv &c : kCases) {
        names.push_back(std::string("ours/") + c.name);
        benchmark::RegisterBenchmark(names.back().c_str(), ours, c)->Unit(benchmark::kMicrosecond);
        if (!c.sws_flags) continue;
        const char *a = names.back().c_str();
        names.push_back(std::string("swscale/") + c.name);
        benchmark::RegisterBenchmark(names.back().c_str(), swscale, c)->Unit(benchmark::kMicrosecond);
        if (c.goal > 0) goals.push_back({c.name, a, names.back().c_str(), c.goal});
    }
    // The engine's path beside swscale's plain conversion of the same pictures (reported).
    for (const char *size : {"1080p", "360p"}) {
        const bool big = size[0] == '1';
        names.push_back(std::string("ours/engine_nv21_to_yuv420p_") + size);
        benchmark::RegisterBenchmark(names.back().c_str(), engine_path, big ? 1920 : 640, big ? 1080 : 360)
            ->Unit(benchmark::kMicrosecond);
        static std::string labels[2];
        labels[big] = std::string("engine: camera nv21 picture into its sample, ") + size;
        goals.push_back({labels[big].c_str(), names.back().c_str(),
                         big ? "swscale/nv21_to_yuv420p_1080p" : "swscale/nv21_to_yuv420p_360p", 0});
    }
    return bench_ratio_main(argc, argv, goals, true);
}
