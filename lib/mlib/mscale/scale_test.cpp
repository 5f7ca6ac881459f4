#include "mscale/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

using u8 = unsigned char;

// One picture in memory: up to three planes of tightly sized buffers (so that ASan sees any
// access outside them), described for the converter by img().
struct pic {
    std::string type;
    int64_t w = 0, h = 0, left = 0, top = 0;
    int nplanes = 0;
    std::vector<u8> plane[3];
    int64_t step[3] = {};
    bool bottom_up = false;

    pic(std::string t, int64_t width, int64_t height) : type(std::move(t)), w(width), h(height) {
        auto add = [this](int64_t row_bytes, int64_t rows) {
            plane[nplanes].assign(size_t(row_bytes * rows), 0);
            step[nplanes++] = row_bytes;
        };
        if (type == "yuv/420p" || type == "yuv/yv12") {
            add(w, h), add(w / 2, h / 2), add(w / 2, h / 2);
        } else if (type == "yuv/420sp") {
            add(w, h), add(w, h / 2);
        } else if (type == "yuv/422sp") {
            add(w, h), add(w, h);
        } else if (type == "bgr/24" || type == "rgb/24") {
            add(w * 3, h);
        } else if (type == "bgra/32" || type == "rgba/32") {
            add(w * 4, h);
        } else {  // packed 4:2:2 and bgr/565
            add(w * 2, h);
        }
    }
    // A description of the whole picture, or of the rectangle (l, t, rw, rh) of it.
    scale_image img(int64_t l = 0, int64_t t = 0, int64_t rw = 0, int64_t rh = 0) {
        scale_image im{};
        im.type = len_str_of(type.c_str());
        im.planes = nplanes;
        for (int p = 0; p < nplanes; ++p) {
            const int64_t rows = int64_t(plane[p].size()) / step[p];
            if (bottom_up) {
                im.plane[p].data = plane[p].data() + (rows - 1) * step[p];
                im.plane[p].step = -step[p];
            } else {
                im.plane[p].data = plane[p].data();
                im.plane[p].step = step[p];
            }
        }
        im.left = l, im.top = t, im.width = rw ? rw : w, im.height = rh ? rh : h;
        return im;
    }
    u8 &at(int p, int64_t x, int64_t y) { return plane[p][size_t(y * step[p] + x)]; }
    std::string bytes() const {
        std::string s;
        for (int p = 0; p < nplanes; ++p) s.append(plane[p].begin(), plane[p].end());
        return s;
    }
    // Fills every plane with a smooth pattern (no hard edges: the oracles differ from us in
    // how they filter and round, not in what they compute).
    void smooth(int seed) {
        for (int p = 0; p < nplanes; ++p)
            for (size_t i = 0; i < plane[p].size(); ++i) {
                const int64_t x = int64_t(i) % step[p], y = int64_t(i) / step[p];
                const int64_t t = (x * 3 + y * 2 + seed * 17 + p * 29) % 340;  // a triangle wave
                plane[p][i] = u8(40 + (t < 170 ? t : 340 - t));
            }
    }
    void noise(unsigned seed) {
        for (int p = 0; p < nplanes; ++p)
            for (auto &b : plane[p]) {
                seed = seed * 1103515245u + 12345u;
                b = u8(seed >> 16);
            }
    }
};

// Runs init and transform; returns transform's result (or init's when that fails).
int64_t convert(scale_image src, scale_image dst, int64_t radians = 0, scale_converter *used = nullptr) {
    scale_ctx ctx{};
    ctx.src = src, ctx.dst = dst, ctx.radians = radians;
    int64_t r = scale_init(&ctx);
    if (r != 0) return r;
    if (used) *used = ctx.converter;
    r = scale_transform(&ctx);
    EXPECT_EQ(scale_uninit(&ctx), 0);
    return r;
}

// The ffmpeg command-line converter as the independent oracle: converts raw bytes of one
// format to another (with optional filter options) and returns the output bytes.
std::string ffmpeg(const std::string &in, const char *in_fmt, int64_t w, int64_t h, const char *out_fmt,
                   const std::string &extra = "") {
    test_support::temp_dir dir("mscale");
    test_support::write_file(dir.file("in.raw"), in);
    int rc = -1;
    const std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt " + std::string(in_fmt) +
                            " -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " +
                            dir.file("in.raw") + " " + extra + " -f rawvideo -pix_fmt " + out_fmt + " " +
                            dir.file("out.raw") + " 2>&1";
    const std::string msg = test_support::run(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd << "\n" << msg;
    return test_support::read_file(dir.file("out.raw"));
}

// Largest per-byte difference and the mean difference of two equally long byte strings.
void compare(const std::string &ours, const std::string &theirs, int max_tol, double mean_tol) {
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(int(u8(ours[i])) - int(u8(theirs[i])));
        worst = std::max(worst, d);
        sum += d;
    }
    EXPECT_LE(worst, max_tol);
    EXPECT_LE(sum / double(ours.size()), mean_tol);
}

using test_support::log_capture;

}  // namespace

TEST(ScaleInit, ChoosesTheFirstMatchingRow) {
    struct init_case {
        const char *src, *dst;
        int64_t sw, sh, dw, dh, radians, result;
        scale_converter fn;
    };
    const init_case cases[] = {
        {"yuv/420p", "yuv/420p", 640, 480, 640, 480, 0, 0, scale_copy_420p},
        {"yuv/420p", "yuv/420p", 640, 480, 320, 240, 0, 0, scale_420p_zoom},
        {"yuv/420sp", "yuv/420p", 640, 480, 480, 640, 90, 0, scale_420sp_to_420p_rotate},
        {"yuv/420sp", "yuv/420p", 640, 480, 640, 480, 90, -2, nullptr},
        {"yuv/420sp", "yuv/420p", 640, 480, 640, 480, 180, 0, scale_420sp_to_420p_rotate},
        {"yuv/420sp", "yuv/420p", 640, 480, 640, 480, 0, 0, scale_sp_to_420p},
        {"yuv/420sp", "yuv/420p", 640, 480, 320, 240, 0, 0, scale_sp_to_420p_zoom},
        {"yuv/422sp", "yuv/420p", 640, 480, 640, 480, 0, 0, scale_sp_to_420p},
        {"yuv/420p", "yuv/422sp", 640, 480, 640, 480, 0, 0, scale_420p_to_sp_zoom},
        {"YUV/420P", "BGR/24", 64, 48, 64, 48, 0, 0, scale_420p_to_rgb},
        {"YUV/420P", "BGR/24", 64, 48, 32, 24, 0, 0, scale_420p_to_rgb_zoom},
        {"yuv/420p", "bgr/565", 64, 48, 64, 48, 0, 0, scale_420p_to_rgb},
        {"rgb/24", "yuv/420p", 64, 48, 64, 48, 0, -2, nullptr},
        {"bgr/24", "yuv/420p", 64, 48, 32, 24, 0, -2, nullptr},  // no zoom for this pair
        {"yuv/VYUY", "yuv/420p", 64, 48, 64, 48, 0, 0, scale_packed422_to_420p},
        {"yuv/yv12", "yuv/420p", 64, 48, 64, 48, 0, 0, scale_yv12_to_420p},
        {"yuv/420p ", "yuv/420p", 64, 48, 64, 48, 0, -2, nullptr},  // length must match
        {"bgra/32", "yuv/420p", 64, 48, 64, 48, 0, 0, scale_bgra32_blend_420p},
        {"yuv/420p", "yuv/420p", 641, 480, 640, 480, 0, -1, nullptr},
        {"yuv/420p", "yuv/420p", 640, 480, 640, 0, 0, -1, nullptr},
    };
    for (const auto &c : cases) {
        scale_ctx ctx{};
        ctx.src.type = len_str_of(c.src), ctx.dst.type = len_str_of(c.dst);
        ctx.src.width = c.sw, ctx.src.height = c.sh, ctx.dst.width = c.dw, ctx.dst.height = c.dh;
        ctx.radians = c.radians;
        log_capture cap;
        EXPECT_EQ(scale_init(&ctx), c.result) << c.src << " -> " << c.dst << " " << c.dw << "x" << c.dh;
        EXPECT_EQ(ctx.converter, c.fn) << c.src << " -> " << c.dst;
        EXPECT_EQ(std::memcmp(ctx.tag, "scal    ", 8) == 0, c.result == 0);
        if (c.result == -1) {
            EXPECT_TRUE(cap.any_contains("err: scale_init(ctx["));
            EXPECT_TRUE(cap.any_contains("width[" + std::to_string(c.sw) + "]"));
            EXPECT_TRUE(cap.any_contains(") failed with invalid param. scale.cpp:"));
        }
        EXPECT_EQ(scale_uninit(&ctx), 0);
        EXPECT_EQ(ctx.converter, nullptr);
        EXPECT_EQ(ctx.tag[0], 0);
    }
    log_capture cap;
    EXPECT_EQ(scale_init(nullptr), -1);
    EXPECT_EQ(scale_uninit(nullptr), -1);
    EXPECT_TRUE(cap.any_contains("err: scale_uninit(ctx[(nil)"));
}

TEST(ScaleTransform, RefusesUnusableDescriptionsAndLeavesTheDestination) {
    pic src("yuv/420p", 16, 8), dst("yuv/420p", 16, 8);
    src.noise(1);
    dst.noise(2);
    const std::string before = dst.bytes();
    scale_ctx ctx{};
    ctx.src = src.img(), ctx.dst = dst.img();
    log_capture cap;
    EXPECT_EQ(scale_transform(&ctx), -1);  // not initialised
    ASSERT_EQ(scale_init(&ctx), 0);

    struct bad {
        const char *what;
        void (*spoil)(scale_ctx &);
    };
    const bad cases[] = {
        {"odd destination left", [](scale_ctx &c) { c.dst.left = 3; }},
        {"odd source top", [](scale_ctx &c) { c.src.top = 1; }},
        {"no source planes", [](scale_ctx &c) { c.src.planes = 0; }},
        {"five planes", [](scale_ctx &c) { c.src.planes = 5; }},
        {"null plane", [](scale_ctx &c) { c.dst.plane[2].data = nullptr; }},
        {"zero step", [](scale_ctx &c) { c.src.plane[1].step = 0; }},
        {"rows overlap", [](scale_ctx &c) { c.dst.plane[0].step = 14; }},
        {"rectangle wider than the rows", [](scale_ctx &c) { c.src.left = 2; }},
        {"negative left", [](scale_ctx &c) { c.src.left = -2; }},
        {"width changed to zero", [](scale_ctx &c) { c.src.width = 0; }},
        {"unknown type", [](scale_ctx &c) { c.dst.type = len_str_of("yuv/abc"); }},
        {"too few destination planes", [](scale_ctx &c) { c.dst.planes = 2; }},
        {"sizes changed", [](scale_ctx &c) { c.src.width = 8, c.src.height = 4; }},
    };
    for (const auto &b : cases) {
        scale_ctx spoilt = ctx;
        b.spoil(spoilt);
        EXPECT_EQ(scale_transform(&spoilt), -1) << b.what;
        EXPECT_EQ(dst.bytes(), before) << b.what;
    }
    EXPECT_TRUE(cap.any_contains("err: scale_transform(ctx["));
    EXPECT_TRUE(cap.any_contains(
        "left[3],top[0],width[16],height[8]}]}], radians[0]}]) failed with invalid param. scale.cpp:"));
    EXPECT_TRUE(cap.any_contains("type[yuv/420p],planer[3{"));
    EXPECT_EQ(scale_transform(&ctx), 0);
    EXPECT_EQ(dst.bytes(), src.bytes());
}

TEST(ScaleColour, BgrPixelsGiveTheTableLuma) {
    struct px {
        u8 b, g, r, y;
    };
    const px cases[] = {
        {0, 0, 255, 76}, {255, 0, 0, 29}, {255, 255, 255, 254}, {0, 0, 0, 0}, {0, 255, 0, 149}};
    for (const auto &c : cases) {
        pic src("bgr/24", 2, 2), dst("yuv/420p", 2, 2);
        for (int i = 0; i < 4; ++i)
            src.plane[0][size_t(i * 3)] = c.b, src.plane[0][size_t(i * 3 + 1)] = c.g,
                                    src.plane[0][size_t(i * 3 + 2)] = c.r;
        ASSERT_EQ(convert(src.img(), dst.img()), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dst.plane[0][size_t(i)], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        if (c.r == c.g && c.g == c.b) {  // no colour: chroma at the middle, V up to one above
            EXPECT_EQ(dst.plane[1][0], 128);
            EXPECT_NEAR(dst.plane[2][0], 128, 1);
        }
    }
}

TEST(ScaleColour, GreyStaysGreyInEveryRgbOutputAndBrightRedClamps) {
    const char *outs[] = {"bgr/24", "rgb/24", "bgra/32", "rgba/32", "bgr/565"};
    for (const char *o : outs) {
        pic src("yuv/420p", 16, 2);
        for (int x = 0; x < 16; ++x) src.at(0, x, 0) = src.at(0, x, 1) = u8(x * 17);
        std::fill(src.plane[1].begin(), src.plane[1].end(), 128);
        std::fill(src.plane[2].begin(), src.plane[2].end(), 128);
        pic dst(o, 16, 2);
        ASSERT_EQ(convert(src.img(), dst.img()), 0) << o;
        for (int x = 0; x < 16; ++x) {
            const u8 y = u8(x * 17);
            if (dst.type == "bgr/565") {
                const unsigned w = dst.at(0, 2 * x, 1) | unsigned(dst.at(0, 2 * x + 1, 1)) << 8;
                EXPECT_EQ(w, unsigned(y >> 3) << 11 | unsigned(y >> 2) << 5 | unsigned(y >> 3))
                    << o << " " << x;
            } else {
                const int bpp = int(dst.step[0] / 16);
                for (int k = 0; k < 3; ++k) EXPECT_EQ(dst.at(0, x * bpp + k, 1), y) << o << " " << x;
                if (bpp == 4) {
                    EXPECT_EQ(dst.at(0, x * bpp + 3, 1), 255) << o;
                }
            }
        }
    }
    // Y = 255 with V = 255: red saturates, and the byte orders put it where the name says.
    pic src("yuv/420p", 2, 2);
    std::fill(src.plane[0].begin(), src.plane[0].end(), 255);
    src.plane[1][0] = 128, src.plane[2][0] = 255;
    pic rgb("rgb/24", 2, 2), bgr("bgr/24", 2, 2), rgba("rgba/32", 2, 2);
    ASSERT_EQ(convert(src.img(), rgb.img()), 0);
    ASSERT_EQ(convert(src.img(), bgr.img()), 0);
    ASSERT_EQ(convert(src.img(), rgba.img()), 0);
    EXPECT_EQ(rgb.plane[0][0], 255);
    EXPECT_EQ(bgr.plane[0][2], 255);
    EXPECT_EQ(rgba.plane[0][0], 255);
    EXPECT_EQ(rgb.plane[0][1], bgr.plane[0][1]);  // green
    EXPECT_LT(rgb.plane[0][1], 255);
}

TEST(ScaleColour, AlphaBlendsOverTheDestination) {
    for (int alpha : {0, 128, 255}) {
        pic src("bgra/32", 2, 2), dst("yuv/420p", 2, 2);
        for (int i = 0; i < 4; ++i) {
            u8 *p = &src.plane[0][size_t(i * 4)];
            p[0] = 255, p[1] = 255, p[2] = 255, p[3] = u8(alpha);  // white, luma 254
        }
        std::fill(dst.plane[0].begin(), dst.plane[0].end(), 10);
        dst.plane[1][0] = 40, dst.plane[2][0] = 200;
        ASSERT_EQ(convert(src.img(), dst.img()), 0);
        const int y = (10 * (256 - alpha) + 254 * alpha) >> 8;
        EXPECT_EQ(dst.plane[0][0], y) << alpha;
        EXPECT_EQ(dst.plane[1][0], (40 * (256 - alpha) + 128 * alpha) >> 8) << alpha;
        // The truncated table entries give white a V of 129.
        EXPECT_EQ(dst.plane[2][0], (200 * (256 - alpha) + 129 * alpha) >> 8) << alpha;
    }
}

TEST(ScaleOracle, RgbConversionsAgreeWithFfmpegFullRange) {
    pic yuv("yuv/420p", 64, 48);
    yuv.smooth(1);
    const std::string in = yuv.bytes();
    struct out_case {
        const char *ours, *theirs;
    };
    for (auto c : {out_case{"bgr/24", "bgr24"}, out_case{"rgb/24", "rgb24"}, out_case{"rgba/32", "rgba"},
                   out_case{"bgra/32", "bgra"}}) {
        pic dst(c.ours, 64, 48);
        ASSERT_EQ(convert(yuv.img(), dst.img()), 0);
        compare(dst.bytes(), ffmpeg(in, "yuvj420p", 64, 48, c.theirs), 3, 1.0);
    }
    // And back: 8-bit table arithmetic against swscale's, within a few steps.
    pic bgr("bgr/24", 64, 48);
    bgr.smooth(2);
    pic back("yuv/420p", 64, 48);
    ASSERT_EQ(convert(bgr.img(), back.img()), 0);
    compare(back.bytes(), ffmpeg(bgr.bytes(), "bgr24", 64, 48, "yuvj420p"), 4, 1.5);
}

TEST(ScaleOracle, SemiPlanarAndPackedAgreeWithFfmpeg) {
    pic sp("yuv/420sp", 64, 48);  // V,U pairs: ffmpeg's nv21
    sp.noise(3);
    pic out("yuv/420p", 64, 48);
    scale_converter used = nullptr;
    ASSERT_EQ(convert(sp.img(), out.img(), 0, &used), 0);
    EXPECT_EQ(used, scale_sp_to_420p);
    EXPECT_EQ(out.bytes(), ffmpeg(sp.bytes(), "nv21", 64, 48, "yuv420p"));

    // Packed 4:2:2: luma exact; chroma is the mean of the two rows where ffmpeg filters.
    pic yuyv("yuv/yuyv", 64, 48);
    yuyv.smooth(4);
    pic p420("yuv/420p", 64, 48);
    ASSERT_EQ(convert(yuyv.img(), p420.img()), 0);
    const std::string theirs = ffmpeg(yuyv.bytes(), "yuyv422", 64, 48, "yuv420p");
    EXPECT_EQ(p420.bytes().substr(0, 64 * 48), theirs.substr(0, 64 * 48));
    compare(p420.bytes(), theirs, 2, 0.6);
}

TEST(ScaleOracle, QuarterTurnsMatchFfmpegTranspose) {
    pic sp("yuv/420sp", 32, 16);
    sp.noise(5);
    struct turn {
        int64_t radians;
        const char *filter;
    };
    for (auto t : {turn{90, "-vf transpose=clock"}, turn{270, "-vf transpose=cclock"},
                   turn{180, "-vf hflip,vflip"}, turn{360, ""}}) {
        const bool odd = (t.radians / 90) & 1;
        pic out("yuv/420p", odd ? 16 : 32, odd ? 32 : 16);
        scale_converter used = nullptr;
        ASSERT_EQ(convert(sp.img(), out.img(), t.radians, &used), 0) << t.radians;
        EXPECT_EQ(used, scale_420sp_to_420p_rotate);
        EXPECT_EQ(out.bytes(), ffmpeg(sp.bytes(), "nv21", 32, 16, "yuv420p", t.filter)) << t.radians;
    }
}

TEST(ScaleOracle, BilinearZoomStaysNearFfmpegBilinear) {
    pic src("yuv/420p", 64, 48);
    src.smooth(6);
    for (auto size : {std::pair<int64_t, int64_t>{128, 96}, {32, 24}, {96, 40}}) {
        pic dst("yuv/420p", size.first, size.second);
        ASSERT_EQ(convert(src.img(), dst.img()), 0);
        const std::string theirs = ffmpeg(src.bytes(), "yuv420p", 64, 48, "yuv420p",
                                          "-sws_flags bilinear -vf scale=" + std::to_string(size.first) +
                                              ":" + std::to_string(size.second));
        // Our grid starts on the first sample, swscale's on pixel centres: about half a source
        // pixel apart, and swscale widens its filter when it shrinks: a few steps on this pattern.
        compare(dst.bytes(), theirs, 8, 3.0);
    }
}

TEST(ScaleZoom, UpscaleRepeatsTheEdgeWithoutReadingPastIt) {
    // 4x4 to 8x8: the last column has no right neighbour and the last row none below.
    pic src("yuv/420p", 4, 4), dst("yuv/420p", 8, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) src.at(0, x, y) = u8(x * 40 + y * 4);
    src.plane[1].assign(4, 100), src.plane[2].assign(4, 50);
    ASSERT_EQ(convert(src.img(), dst.img()), 0);
    const u8 want_row0[8] = {0, 20, 40, 60, 80, 100, 120, 120};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.at(0, x, 0), want_row0[x]) << x;
    // Rows 6 and 7 both fall on source row 3, without a fraction and without a row below.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.at(0, x, 7), dst.at(0, x, 6)) << x;
    EXPECT_EQ(dst.at(0, 7, 7), 120 + 12);
    EXPECT_EQ(dst.at(0, 0, 1), 2);  // half way to the next row
    for (u8 c : dst.plane[1]) EXPECT_EQ(c, 100);
    for (u8 c : dst.plane[2]) EXPECT_EQ(c, 50);

    // 4x4 to 10x10 puts a non-zero fraction on the last source row and column before the last
    // output ones: the neighbour stays the edge sample (the buffers are tight for ASan).
    pic big("yuv/420p", 10, 10);
    ASSERT_EQ(convert(src.img(), big.img()), 0);
    EXPECT_EQ(big.at(0, 8, 0), 120);
    EXPECT_EQ(big.at(0, 0, 8), 12);
    EXPECT_EQ(big.at(0, 9, 9), 132);
}

TEST(ScaleZoom, SemiPlanarZoomsUseTheSameFilterAsThePlanarOne) {
    pic p("yuv/420p", 48, 32);
    p.noise(7);
    for (const char *sp_type : {"yuv/420sp", "yuv/422sp"}) {
        // Planar -> planar zoom as the reference; for 4:2:2 one of twice the height, whose
        // chroma planes have the 48 rows of the semi-planar chroma.
        const bool full = std::string(sp_type) == "yuv/422sp";
        pic ref("yuv/420p", 80, full ? 96 : 48);
        ASSERT_EQ(convert(p.img(), ref.img()), 0);
        pic sp(sp_type, 80, 48);
        scale_converter used = nullptr;
        ASSERT_EQ(convert(p.img(), sp.img(), 0, &used), 0);
        EXPECT_EQ(used, scale_420p_to_sp_zoom);
        if (!full) {
            EXPECT_EQ(sp.plane[0], ref.plane[0]);
        }
        int bad = 0;
        for (int64_t y = 0; y < (full ? 48 : 24); ++y)
            for (int64_t x = 0; x < 40; ++x) {
                bad += sp.at(1, 2 * x, y) != ref.at(2, x, y);      // V on the even byte
                bad += sp.at(1, 2 * x + 1, y) != ref.at(1, x, y);  // U on the odd byte
            }
        EXPECT_EQ(bad, 0) << sp_type;
    }
    // Semi-planar source: deinterleave by hand and zoom the planar copy for the reference.
    pic sp("yuv/420sp", 48, 32);
    sp.noise(8);
    pic planar("yuv/420p", 48, 32);
    planar.plane[0] = sp.plane[0];
    for (int64_t y = 0; y < 16; ++y)
        for (int64_t x = 0; x < 24; ++x)
            planar.at(2, x, y) = sp.at(1, 2 * x, y), planar.at(1, x, y) = sp.at(1, 2 * x + 1, y);
    pic a("yuv/420p", 30, 20), b("yuv/420p", 30, 20);
    ASSERT_EQ(convert(sp.img(), a.img()), 0);
    ASSERT_EQ(convert(planar.img(), b.img()), 0);
    EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(ScaleZoom, RgbZoomOfFlatBlocksKeepsTheirColour) {
    // Four flat quadrants; each output pixel well inside a quadrant has that quadrant's colour.
    pic src("yuv/420p", 32, 32);
    for (int64_t y = 0; y < 32; ++y)
        for (int64_t x = 0; x < 32; ++x)
            src.at(0, x, y) = u8(x < 16 ? (y < 16 ? 60 : 120) : (y < 16 ? 180 : 240));
    std::fill(src.plane[1].begin(), src.plane[1].end(), 128);
    std::fill(src.plane[2].begin(), src.plane[2].end(), 128);
    pic same("rgb/24", 32, 32);
    ASSERT_EQ(convert(src.img(), same.img()), 0);
    for (auto size : {int64_t(64), int64_t(16), int64_t(48)}) {
        pic dst("rgb/24", size, size);
        scale_converter used = nullptr;
        ASSERT_EQ(convert(src.img(), dst.img(), 0, &used), 0);
        EXPECT_EQ(used, scale_420p_to_rgb_zoom);
        const int64_t q = size / 4;  // centre of each quadrant
        EXPECT_EQ(dst.at(0, q * 3, q), 60);
        EXPECT_EQ(dst.at(0, q * 3, 3 * q), 120);
        EXPECT_EQ(dst.at(0, 3 * q * 3 + 1, q), 180);
        EXPECT_EQ(dst.at(0, 3 * q * 3 + 2, 3 * q), 240);
    }
    // A smooth picture at twice the size stays near swscale's bilinear result.
    pic smooth("yuv/420p", 64, 48);
    smooth.smooth(9);
    pic dst("bgr/24", 128, 96);
    ASSERT_EQ(convert(smooth.img(), dst.img()), 0);
    compare(dst.bytes(),
            ffmpeg(smooth.bytes(), "yuvj420p", 64, 48, "bgr24", "-sws_flags bilinear -vf scale=128:96"), 24,
            4.0);
}

TEST(ScalePacked, AllFourByteOrdersGiveTheSamePicture) {
    pic ref("yuv/yuyv", 16, 8);
    ref.noise(10);
    pic want("yuv/420p", 16, 8);
    ASSERT_EQ(convert(ref.img(), want.img()), 0);
    for (const char *t : {"yuv/uyvy", "yuv/yvyu", "yuv/vyuy"}) {
        pic other(t, 16, 8);
        const std::string order = std::string(t).substr(4);
        for (size_t i = 0; i < other.plane[0].size(); i += 4) {
            const u8 y0 = ref.plane[0][i], u = ref.plane[0][i + 1], y1 = ref.plane[0][i + 2],
                     v = ref.plane[0][i + 3];
            int ny = 0;
            for (int k = 0; k < 4; ++k)
                other.plane[0][i + size_t(k)] = order[size_t(k)] == 'y'   ? (ny++ ? y1 : y0)
                                                : order[size_t(k)] == 'u' ? u
                                                                          : v;
        }
        pic got("yuv/420p", 16, 8);
        ASSERT_EQ(convert(other.img(), got.img()), 0) << t;
        EXPECT_EQ(got.bytes(), want.bytes()) << t;
    }
}

TEST(ScaleCopy, RectanglesBottomUpStepsAndChromaOrder) {
    pic src("yuv/420p", 32, 16);
    src.noise(11);
    // A 12x6 rectangle at (4, 2) of the source into (8, 4) of a bottom-up destination.
    pic dst("yuv/420p", 24, 12);
    dst.bottom_up = true;
    ASSERT_EQ(convert(src.img(4, 2, 12, 6), dst.img(8, 4, 12, 6)), 0);
    // Bottom-up: picture row r lives in memory row (rows - 1 - r).
    for (int64_t y = 0; y < 6; ++y)
        for (int64_t x = 0; x < 12; ++x) EXPECT_EQ(dst.at(0, 8 + x, 11 - (4 + y)), src.at(0, 4 + x, 2 + y));
    for (int64_t y = 0; y < 3; ++y)
        for (int64_t x = 0; x < 6; ++x) {
            EXPECT_EQ(dst.at(1, 4 + x, 5 - (2 + y)), src.at(1, 2 + x, 1 + y));
            EXPECT_EQ(dst.at(2, 4 + x, 5 - (2 + y)), src.at(2, 2 + x, 1 + y));
        }
    EXPECT_EQ(dst.at(0, 0, 0), 0);  // outside the rectangle: untouched

    // yv12 carries V before U.
    pic yv12("yuv/yv12", 16, 8);
    yv12.noise(12);
    pic out("yuv/420p", 16, 8);
    ASSERT_EQ(convert(yv12.img(), out.img()), 0);
    EXPECT_EQ(out.plane[0], yv12.plane[0]);
    EXPECT_EQ(out.plane[1], yv12.plane[2]);
    EXPECT_EQ(out.plane[2], yv12.plane[1]);

    // bgr/24 copy of a rectangle.
    pic b1("bgr/24", 8, 4), b2("bgr/24", 8, 4);
    b1.noise(13);
    ASSERT_EQ(convert(b1.img(2, 2, 4, 2), b2.img(0, 0, 4, 2)), 0);
    for (int64_t x = 0; x < 12; ++x) EXPECT_EQ(b2.at(0, x, 1), b1.at(0, 6 + x, 3));
}

TEST(ScaleCopy, FourTwoTwoSemiPlanarTakesEveryOtherChromaRow) {
    pic src("yuv/422sp", 8, 4);
    src.noise(14);
    pic dst("yuv/420p", 8, 4);
    ASSERT_EQ(convert(src.img(), dst.img()), 0);
    for (int64_t k = 0; k < 2; ++k)
        for (int64_t x = 0; x < 4; ++x) {
            EXPECT_EQ(dst.at(2, x, k), src.at(1, 2 * x, 2 * k));
            EXPECT_EQ(dst.at(1, x, k), src.at(1, 2 * x + 1, 2 * k));
        }
}

// A destination may take the source's luma plane as its own: the rectangle that is the same
// memory stays as it is, any other rectangle of that plane is still written.
TEST(ScaleCopy, SharedLumaPlaneIsLeftInPlaceAndOnlyChromaIsSplit) {
    struct {
        const char *what;
        int64_t src_top, dst_top;  // of an 8x4 rectangle at left 4 of a 16x12 picture
    } cases[] = {{"the same rectangle", 2, 2}, {"rows below the source's", 0, 6}, {"rows above", 8, 2}};
    for (const auto &c : cases) {
        pic sp("yuv/420sp", 16, 12);
        sp.noise(21);
        const std::vector<u8> luma_before = sp.plane[0];
        pic out("yuv/420p", 16, 12);  // its chroma planes are used, its luma buffer is not
        scale_image dst = out.img(4, c.dst_top, 8, 4);
        dst.plane[0] = {sp.step[0], sp.plane[0].data()};
        scale_converter used = nullptr;
        ASSERT_EQ(convert(sp.img(4, c.src_top, 8, 4), dst, 0, &used), 0) << c.what;
        EXPECT_EQ(used, scale_sp_to_420p);
        for (int64_t y = 0; y < 12; ++y)
            for (int64_t x = 0; x < 16; ++x) {
                const bool inside = x >= 4 && x < 12 && y >= c.dst_top && y < c.dst_top + 4;
                const u8 want = inside ? luma_before[size_t((y - c.dst_top + c.src_top) * 16 + x)]
                                       : luma_before[size_t(y * 16 + x)];
                ASSERT_EQ(sp.at(0, x, y), want) << c.what << " at " << x << "," << y;
            }
        for (int64_t y = 0; y < 2; ++y)
            for (int64_t x = 0; x < 4; ++x) {
                EXPECT_EQ(out.at(2, 2 + x, c.dst_top / 2 + y), sp.at(1, 4 + 2 * x, c.src_top / 2 + y))
                    << c.what;
                EXPECT_EQ(out.at(1, 2 + x, c.dst_top / 2 + y), sp.at(1, 5 + 2 * x, c.src_top / 2 + y))
                    << c.what;
            }
        EXPECT_EQ(std::count(out.plane[0].begin(), out.plane[0].end(), 0), 16 * 12) << c.what;
    }
}

TEST(ScaleConcurrency, ConvertersOnSeveralThreadsAgree) {
    // The first conversions of several threads build the colour tables together.
    pic src("yuv/420p", 64, 48);
    src.smooth(15);
    pic want("bgr/24", 64, 48);
    std::vector<pic> outs(4, pic("bgr/24", 64, 48));
    std::vector<std::thread> ts;
    for (auto &o : outs)
        ts.emplace_back([&src, &o] {
            for (int i = 0; i < 3; ++i) convert(src.img(), o.img());
        });
    for (auto &t : ts) t.join();
    ASSERT_EQ(convert(src.img(), want.img()), 0);
    for (auto &o : outs) EXPECT_EQ(o.bytes(), want.bytes());
}

namespace {

// The bilinear filter with 12-bit fractions written straight from its definition, per sample,
// in 64-bit arithmetic: the reference for the converter's row-wise forms (whole-number shrink,
// same size, no vertical fraction).
void reference_zoom(const u8 *src, int64_t sstep, int64_t sw, int64_t sh, u8 *dst, int64_t dstep, int64_t dw,
                    int64_t dh) {
    const int64_t step_x = sw * 4096 / dw, step_y = sh * 4096 / dh;
    for (int64_t r = 0; r < dh; ++r) {
        const int64_t py = r * step_y, sy = py >> 12, fy = py & 4095;
        const int64_t sy2 = (r == dh - 1 || sy + 1 >= sh) ? sy : sy + 1;
        for (int64_t c = 0; c < dw; ++c) {
            const int64_t px = c * step_x, sx = px >> 12, fx = c == dw - 1 ? 0 : px & 4095;
            const int64_t sx2 = sx + 1 < sw ? sx + 1 : sx;
            const int64_t a = src[sy * sstep + sx], ar = src[sy * sstep + sx2];
            const int64_t b = src[sy2 * sstep + sx], br = src[sy2 * sstep + sx2];
            const int64_t top = a * 4096 + (ar - a) * fx, bottom = b * 4096 + (br - b) * fx;
            dst[r * dstep + c] = u8((top * 4096 + (bottom - top) * fy) >> 24);
        }
    }
}

}  // namespace

TEST(ScaleZoom, EveryPlaneFollowsTheBilinearDefinition) {
    struct size_case {
        int64_t sw, sh, dw, dh;
    };
    const size_case cases[] = {
        {96, 54, 32, 18},  // whole-number shrink by 3
        {64, 48, 32, 24},  // by 2
        {64, 48, 32, 48},  // only across
        {64, 48, 64, 48},  // same size
        {64, 48, 40, 30},  // fractional shrink
        {30, 20, 64, 46},  // enlarge
        {96, 54, 34, 18},  // fractional across, whole-number down
    };
    for (const size_case &c : cases) {
        pic src("yuv/420p", c.sw, c.sh), dst("yuv/420p", c.dw, c.dh);
        src.noise(unsigned(c.sw * 7 + c.dw));
        ASSERT_EQ(convert(src.img(), dst.img()), 0);
        for (int p = 0; p < 3; ++p) {
            const int64_t sh = p ? 1 : 0;
            std::vector<u8> want(dst.plane[p].size());
            reference_zoom(src.plane[p].data(), src.step[p], c.sw >> sh, c.sh >> sh, want.data(), dst.step[p],
                           c.dw >> sh, c.dh >> sh);
            EXPECT_EQ(dst.plane[p], want)
                << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " plane " << p;
        }
        // The same through the semi-planar destination: V on even, U on odd chroma bytes.
        pic sp("yuv/420sp", c.dw, c.dh);
        ASSERT_EQ(convert(src.img(), sp.img()), 0);
        EXPECT_EQ(sp.plane[0], dst.plane[0]);
        int bad = 0;
        for (int64_t y = 0; y < c.dh / 2; ++y)
            for (int64_t x = 0; x < c.dw / 2; ++x)
                bad += sp.at(1, 2 * x, y) != dst.at(2, x, y) || sp.at(1, 2 * x + 1, y) != dst.at(1, x, y);
        EXPECT_EQ(bad, 0) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
}

namespace {

// Runs one conversion on each processor path the machine has (AVX-512, AVX2, SSE2) and on the
// portable code, and compares the destinations.
void expect_same_on_both_paths(const char *src_type, const char *dst_type, int64_t sw, int64_t sh, int64_t dw,
                               int64_t dh, bool bottom_up, int64_t margin, unsigned seed) {
    pic src(src_type, sw + margin, sh + margin);
    src.noise(seed);
    src.bottom_up = bottom_up;
    pic slow(dst_type, dw + margin, dh + margin);
    slow.noise(seed + 1);  // blending and untouched margins must agree too
    slow.bottom_up = bottom_up;
    const int was = scale__accel_level_set(0);
    ASSERT_EQ(convert(src.img(margin, margin, sw, sh), slow.img(margin, margin, dw, dh)), 0);
    for (int level = 3; level >= 1; --level) {
        pic fast(dst_type, dw + margin, dh + margin);
        fast.noise(seed + 1);
        fast.bottom_up = bottom_up;
        scale__accel_level_set(level);
        ASSERT_EQ(convert(src.img(margin, margin, sw, sh), fast.img(margin, margin, dw, dh)), 0);
        EXPECT_EQ(fast.bytes(), slow.bytes())
            << src_type << " -> " << dst_type << " " << sw << "x" << sh << " -> " << dw << "x" << dh
            << (bottom_up ? " bottom-up" : "") << " margin " << margin << " path " << level;
    }
    scale__accel_level_set(was);
}

}  // namespace

TEST(ScaleAccel, ProcessorPathsGiveThePortableBytes) {
    const char *const rgb[] = {"bgr/24", "rgb/24", "bgr/565", "rgba/32", "bgra/32"};
    unsigned seed = 1;
    // Widths around the 32- to 128-pixel blocks of the vector code, rectangles off the origin,
    // bottom-up.
    for (int64_t w : {2, 30, 32, 34, 64, 98, 130, 254, 258})
        for (int64_t margin : {0, 2})
            for (bool up : {false, true}) {
                for (const char *t : rgb)
                    expect_same_on_both_paths("yuv/420p", t, w, 6, w, 6, up, margin, ++seed);
                expect_same_on_both_paths("yuv/420p", "yuv/420sp", w, 6, w, 6, up, margin, ++seed);
                expect_same_on_both_paths("yuv/420sp", "yuv/420p", w, 6, w, 6, up, margin, ++seed);
                for (const char *t : {"yuv/yuyv", "yuv/yvyu", "yuv/uyvy", "yuv/vyuy"})
                    expect_same_on_both_paths(t, "yuv/420p", w, 6, w, 6, up, margin, ++seed);
            }
    // 720p: the luma plane is large enough for the processor's block move.
    expect_same_on_both_paths("yuv/420sp", "yuv/420p", 1280, 720, 1280, 720, false, 0, ++seed);
    expect_same_on_both_paths("yuv/420p", "yuv/420sp", 1280, 720, 1280, 720, false, 0, ++seed);
    expect_same_on_both_paths("yuv/420p", "yuv/420p", 1280, 720, 1280, 720, false, 0, ++seed);
    expect_same_on_both_paths("yuv/420p", "yuv/420p", 192, 108, 64, 36, false, 2, ++seed);
    expect_same_on_both_paths("yuv/420p", "yuv/420p", 64, 48, 128, 72, true, 0, ++seed);
}

namespace {

// Picture shapes for the chroma split and weave: one run over the whole plane (rows back to back) and
// one per row, with runs that end within a vector step, runs of one or two steps, and short ones.
struct chroma_shape {
    int64_t w, h;
    int64_t pad;  // bytes after each row of the separate chroma planes (twice that in the paired plane)
};
const chroma_shape kChromaShapes[] = {
    {640, 8, 0},   // one run of 1280 pairs: the fetch ahead, many whole lines
    {380, 6, 0},   // one run of 285 pairs
    {640, 4, 24},  // runs of 320 pairs
    {260, 6, 8},   // 130 pairs: at most one step between the first and the last
    {256, 4, 40},  // 128 pairs
    {200, 4, 5},   // 100 pairs: two overlapping steps
    {128, 4, 3},   // 64 pairs: one step
    {126, 4, 2},   // 63 pairs: below one step
};

scale_image chroma_image(const char *type, const chroma_shape &sh, u8 *p0, u8 *p1, int64_t s1, u8 *p2,
                         int64_t s2) {
    scale_image im{};
    im.type = len_str_of(type);
    im.planes = p2 ? 3 : 2;
    im.plane[0] = {sh.w, p0};
    im.plane[1] = {s1, p1};
    im.plane[2] = {s2, p2};
    im.width = sh.w, im.height = sh.h;
    return im;
}

// The case in a failure's message: the shape, where the paired plane lies (`paired`: "input" or
// "output"), and where V and U lie.
std::string chroma_case(const chroma_shape &sh, const char *paired, int64_t paired_off, int64_t v_off,
                        int64_t u_gap) {
    return std::to_string(sh.w) + "x" + std::to_string(sh.h) + " pad " + std::to_string(sh.pad) + ", " +
           paired + " +" + std::to_string(paired_off) + ", V +" + std::to_string(v_off) + ", U after V +" +
           std::to_string(u_gap);
}

// Converts on the portable code and on each processor path with `out` zeroed before each, and expects
// the same bytes in all of `out` (bytes beside the planes and between their rows included).
void expect_chroma_paths_agree(const scale_image &src, const scale_image &dst, u8 *out, size_t len,
                               const std::string &what) {
    std::memset(out, 0, len);
    scale__accel_level_set(0);
    ASSERT_EQ(convert(src, dst), 0);
    const std::string want(out, out + len);
    for (int level = 3; level >= 1; --level) {
        std::memset(out, 0, len);
        scale__accel_level_set(level);
        ASSERT_EQ(convert(src, dst), 0);
        EXPECT_EQ(std::string(out, out + len), want) << what << ", path " << level;
    }
}

}  // namespace

// The chroma split of a semi-planar picture on every processor path, with the input and the two
// output planes at many places within a cache line: the same line offset for both outputs and
// different ones (the offset of U's lines from V's taking many values), each against the portable
// bytes.
TEST(ScaleAccel, ChromaSplitGivesThePortableBytesWhereverThePlanesLie) {
    alignas(64) static u8 in_buf[4096], out_buf[4096];
    std::vector<u8> luma(640 * 8), luma_out(640 * 8);
    unsigned seed = 7;
    for (auto &b : in_buf) b = u8((seed = seed * 1103515245u + 12345u) >> 16);
    const int was = scale__accel_level_set(0);
    for (const chroma_shape &sh : kChromaShapes) {
        const int64_t ch = sh.h / 2, step = sh.w / 2 + sh.pad;
        for (int64_t in_off : {0, 1, 16, 33, 48})
            for (int64_t v_off : {0, 5, 16, 40, 63})
                for (int64_t u_gap : {0, 1, 8, 31, 64, 88}) {
                    u8 *in = in_buf + in_off, *v = out_buf + 8 + v_off, *u = v + ch * step + u_gap;
                    ASSERT_LE(u + ch * step + 8, out_buf + sizeof out_buf);
                    expect_chroma_paths_agree(
                        chroma_image("yuv/420sp", sh, luma.data(), in, 2 * step, nullptr, 0),
                        chroma_image("yuv/420p", sh, luma_out.data(), u, step, v, step), out_buf,
                        sizeof out_buf, chroma_case(sh, "input", in_off, v_off, u_gap));
                }
    }
    scale__accel_level_set(was);
}

// The reverse weave of the two chroma planes into V, U pairs, the same way over the same shapes, with
// the output at even and odd places within a line.
TEST(ScaleAccel, ChromaWeaveGivesThePortableBytesWhereverThePlanesLie) {
    alignas(64) static u8 in_buf[4096], out_buf[4096];
    std::vector<u8> luma(640 * 8), luma_out(640 * 8);
    unsigned seed = 11;
    for (auto &b : in_buf) b = u8((seed = seed * 1103515245u + 12345u) >> 16);
    const int was = scale__accel_level_set(0);
    for (const chroma_shape &sh : kChromaShapes) {
        const int64_t ch = sh.h / 2, step = sh.w / 2 + sh.pad;
        for (int64_t out_off : {0, 1, 16, 33, 48, 62})
            for (int64_t v_off : {0, 5, 16, 40})
                for (int64_t u_gap : {0, 8, 31, 64}) {
                    u8 *out = out_buf + 8 + out_off, *v = in_buf + v_off, *u = v + ch * step + u_gap;
                    ASSERT_LE(u + ch * step, in_buf + sizeof in_buf);
                    expect_chroma_paths_agree(
                        chroma_image("yuv/420p", sh, luma.data(), u, step, v, step),
                        chroma_image("yuv/420sp", sh, luma_out.data(), out, 2 * step, nullptr, 0), out_buf,
                        sizeof out_buf, chroma_case(sh, "output", out_off, v_off, u_gap));
                }
    }
    scale__accel_level_set(was);
}

TEST(ScaleAccel, ColourArithmeticEqualsTheTablesForEveryChromaPair) {
    // Chroma plane 256 x 256: U = column, V = row, so every (U, V) pair occurs once, under a
    // luma of noise; every RGB output must be the same on both paths.
    pic src("yuv/420p", 512, 512);
    src.noise(99);
    for (int64_t y = 0; y < 256; ++y)
        for (int64_t x = 0; x < 256; ++x) src.at(1, x, y) = u8(x), src.at(2, x, y) = u8(y);
    for (const char *t : {"bgr/24", "rgb/24", "bgr/565", "rgba/32", "bgra/32"}) {
        pic fast(t, 512, 512), slow(t, 512, 512);
        const bool was = scale__accel_set(true);
        ASSERT_EQ(convert(src.img(), fast.img()), 0);
        scale__accel_set(false);
        ASSERT_EQ(convert(src.img(), slow.img()), 0);
        scale__accel_set(was);
        EXPECT_EQ(fast.bytes(), slow.bytes()) << t;
    }
}
