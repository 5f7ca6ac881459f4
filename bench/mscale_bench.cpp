// The pixel-format converter beside libswscale on the conversions the engine runs per frame:
// 640x480 pictures, the same input bytes for both.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_support.h"
#include "mscale/scale.h"

namespace {

constexpr int W = 640, H = 480;

struct planes {
    std::vector<unsigned char> buf[3];
    int step[3] = {};
    int n = 0;
    void add(int row, int rows) {
        buf[n] = lcg_bytes(size_t(row) * size_t(rows), uint32_t(n + 1));
        step[n++] = row;
    }
};

planes make(const std::string &type, int w, int h) {
    planes p;
    if (type == "yuv/420p")
        p.add(w, h), p.add(w / 2, h / 2), p.add(w / 2, h / 2);
    else if (type == "yuv/420sp")
        p.add(w, h), p.add(w, h / 2);
    else if (type == "bgr/24")
        p.add(w * 3, h);
    else if (type == "bgra/32")
        p.add(w * 4, h);
    else
        p.add(w * 2, h);  // yuv/yuyv
    return p;
}

scale_image describe(const std::string &type, planes &p, int w, int h) {
    scale_image im{};
    im.type = len_str_of(type.c_str());
    im.planes = p.n;
    for (int i = 0; i < p.n; ++i) im.plane[i] = {p.step[i], p.buf[i].data()};
    im.width = w, im.height = h;
    return im;
}

// swscale warns about the full-range formats on every call; only errors are wanted here.
[[maybe_unused]] const int quiet = (av_log_set_level(AV_LOG_ERROR), 0);

void ours(benchmark::State &st, std::string src_t, std::string dst_t, int dw, int dh, int64_t radians) {
    planes s = make(src_t, W, H), d = make(dst_t, dw, dh);
    scale_ctx ctx{};
    ctx.src = describe(src_t, s, W, H);
    ctx.dst = describe(dst_t, d, dw, dh);
    ctx.radians = radians;
    if (scale_init(&ctx) != 0) {
        st.SkipWithError("scale_init failed");
        return;
    }
    for (auto _ : st) {
        if (scale_transform(&ctx) != 0) st.SkipWithError("scale_transform failed");
        benchmark::DoNotOptimize(d.buf[0].data());
    }
    scale_uninit(&ctx);
    st.SetItemsProcessed(int64_t(st.iterations()) * W * H);
}

void swscale(benchmark::State &st, std::string src_t, AVPixelFormat sf, std::string dst_t, AVPixelFormat df,
             int dw, int dh) {
    planes s = make(src_t, W, H), d = make(dst_t, dw, dh);
    SwsContext *c = sws_getContext(W, H, sf, dw, dh, df, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!c) {
        st.SkipWithError("sws_getContext failed");
        return;
    }
    const uint8_t *sp[4] = {s.buf[0].data(), s.n > 1 ? s.buf[1].data() : nullptr,
                            s.n > 2 ? s.buf[2].data() : nullptr, nullptr};
    uint8_t *dp[4] = {d.buf[0].data(), d.n > 1 ? d.buf[1].data() : nullptr,
                      d.n > 2 ? d.buf[2].data() : nullptr, nullptr};
    int ss[4] = {s.step[0], s.step[1], s.step[2], 0}, ds[4] = {d.step[0], d.step[1], d.step[2], 0};
    for (auto _ : st) {
        benchmark::DoNotOptimize(sws_scale(c, sp, ss, 0, H, dp, ds));
    }
    sws_freeContext(c);
    st.SetItemsProcessed(int64_t(st.iterations()) * W * H);
}

}  // namespace

BENCHMARK_CAPTURE(ours, yuv420p_to_bgr24, "yuv/420p", "bgr/24", W, H, 0);
BENCHMARK_CAPTURE(swscale, yuv420p_to_bgr24, "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/24", AV_PIX_FMT_BGR24, W,
                  H);
BENCHMARK_CAPTURE(ours, bgr24_to_yuv420p, "bgr/24", "yuv/420p", W, H, 0);
BENCHMARK_CAPTURE(swscale, bgr24_to_yuv420p, "bgr/24", AV_PIX_FMT_BGR24, "yuv/420p", AV_PIX_FMT_YUVJ420P, W,
                  H);
BENCHMARK_CAPTURE(ours, nv21_to_yuv420p, "yuv/420sp", "yuv/420p", W, H, 0);
BENCHMARK_CAPTURE(swscale, nv21_to_yuv420p, "yuv/420sp", AV_PIX_FMT_NV21, "yuv/420p", AV_PIX_FMT_YUV420P, W,
                  H);
BENCHMARK_CAPTURE(ours, yuyv_to_yuv420p, "yuv/yuyv", "yuv/420p", W, H, 0);
BENCHMARK_CAPTURE(swscale, yuyv_to_yuv420p, "yuv/yuyv", AV_PIX_FMT_YUYV422, "yuv/420p", AV_PIX_FMT_YUV420P, W,
                  H);
BENCHMARK_CAPTURE(ours, yuv420p_zoom_to_1280x720, "yuv/420p", "yuv/420p", 1280, 720, 0);
BENCHMARK_CAPTURE(swscale, yuv420p_zoom_to_1280x720, "yuv/420p", AV_PIX_FMT_YUV420P, "yuv/420p",
                  AV_PIX_FMT_YUV420P, 1280, 720);
BENCHMARK_CAPTURE(ours, yuv420p_zoom_to_bgr24_320x240, "yuv/420p", "bgr/24", 320, 240, 0);
BENCHMARK_CAPTURE(swscale, yuv420p_zoom_to_bgr24_320x240, "yuv/420p", AV_PIX_FMT_YUVJ420P, "bgr/24",
                  AV_PIX_FMT_BGR24, 320, 240);
BENCHMARK_CAPTURE(ours, nv21_rotate_90, "yuv/420sp", "yuv/420p", H, W, 90);
