// Fuzzes the canvas with descriptions, picture flags and frame sizes as a stream would bring
// them: every frame buffer is sized exactly, so a placement or composite that leaves the
// picture or the canvas is caught by the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mcanvas/mcanvas.h"
#include "mcore/printf_ex.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

// Sides run up to the largest canvas that is composited (kDrawPixelsMax); padding, aspect
// ratios and frames still make larger ones.
mcanvas_desc read_desc(reader &r) {
    mcanvas_desc d{};
    d.max_pics = 1 + r.byte() % 8;
    d.vertical_reverse = r.byte() & 1;
    d.width = r.byte() % 65;
    d.height = r.byte() % 65;
    static const double kAspects[] = {0, 16.0 / 9, 4.0 / 3, 1, 0.5, 3, -1};
    d.aspect_tatio = kAspects[r.byte() % 7];
    const uint8_t pad = r.byte();
    d.padding.power_2 = pad & 1;
    d.padding.align = (pad >> 1) % 20;
    d.padding.origin = (pad >> 6) & 1;
    return d;
}

// One frame in "yuv/420p", "yuv/420sp" or "bgr/24" with exactly sized planes.
struct frame {
    std::vector<unsigned char> planes[3];
    scale_image img{};
    frame(reader &r) {
        static const char *const kTypes[] = {"yuv/420p", "yuv/420sp", "bgr/24"};
        const int t = r.byte() % 3;
        const int64_t w = 1 + r.byte() % 80, h = 1 + r.byte() % 80;
        img.type = len_str_of(kTypes[t]);
        img.width = w, img.height = h;
        const int64_t ew = w & ~int64_t(1), eh = h & ~int64_t(1);
        auto add = [this](int i, int64_t step, int64_t rows, uint8_t fill) {
            planes[i].assign(size_t(step * rows > 0 ? step * rows : 1), fill);
            img.plane[i] = {step > 0 ? step : 1, planes[i].data()};
        };
        const uint8_t fill = r.byte();
        if (t == 0)
            img.planes = 3, add(0, w, h, fill), add(1, ew / 2, eh / 2, fill), add(2, ew / 2, eh / 2, fill);
        else if (t == 1)
            img.planes = 2, add(0, w, h, fill), add(1, ew, eh / 2, fill);
        else
            img.planes = 1, add(0, w * 3, h, fill);
    }
};

// Compositing costs every pixel of the canvas, many times over under the sanitizers: a canvas
// of the default 640x360 takes tens of milliseconds a draw, one grown from a thin frame in "fit"
// (several thousand pixels wide) a hundred. Larger canvases go through the same placement and
// conversion as small ones, so the pictures are composited only while the canvas holds at most
// this many pixels; its making, resizing and the frames' conversion run at any size. 64 x 64
// still takes frames (up to 80 x 80) both larger and smaller, and thumbnails of a few pixels;
// at 128 x 128 compositing took half of the run (every comparison in the converter's pixel
// loops is a call under coverage).
constexpr int64_t kDrawPixelsMax = 64 * 64;

// A canvas with a side of 0 and no aspect ratio to take it from follows its main picture's
// frame; until a picture has one it has the default size of 640 x 360.
bool follows_frame(const mcanvas_desc &d) {
    return (d.width == 0 && d.height == 0) || ((d.width == 0 || d.height == 0) && !(d.aspect_tatio > 0));
}

bool drawable(mcanvas_obj *c) {
    mcanvas_pic_info info;
    return mcanvas_pic_query(c, &info) == 0 && info.canvas.width * info.canvas.height <= kDrawPixelsMax;
}

}  // namespace

// Canvases of the default size, grown from thin frames or padded are larger than the
// sanitizer's small-block allocator, so each one is mapped and unmapped on its own, and the
// sanitizer clears the shadow of such a block by remapping it when the shadow is above 64 kB:
// every such canvas cost a TLB flush on every core. Clearing it by memset finds the same
// faults. The quarantine of freed blocks is 16 MB instead of 256: one input frees a few MB at
// most (its canvas sizes and frames are bounded above), so a use after free within the input is
// still caught, and fewer mapped blocks waiting make the mapping cheaper. ASAN_OPTIONS still
// overrides both.
extern "C" const char *__asan_default_options() {
    return "clear_shadow_mmap_threshold=268435456:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Refusals are expected here; their log lines would only slow the run down.
    fuzz_support::log_off();
    reader r{data, size};
    static const char *const kCanvasTypes[] = {"bgr/24",  "rgb/24",   "bgr/565", "bgra/32",
                                               "rgba/32", "yuv/420p", "YUV/420P"};
    const len_str type = len_str_of(kCanvasTypes[r.byte() % 7]);
    const mcanvas_desc asked = read_desc(r);
    // A canvas that follows the frame is made with sides of 64 and given its description once
    // the first frames are drawn, so that its size comes from them. Made with that description
    // at once, it would start at the default size: a fresh buffer of up to 900 kB, cleared,
    // which the sanitizer maps, faults in and unmaps again at every input, several times the
    // cost of the rest of it. The default size is still reached: the description finds no
    // frame when the first ones were all refused, and so may one given later.
    bool later = follows_frame(asked);
    mcanvas_desc d = asked;
    if (later) {
        if (d.width == 0) d.width = 64;
        if (d.height == 0) d.height = 64;
    }
    mcanvas_obj *c = mcanvas_create(&type, &d);
    if (!c) return 0;
    std::vector<mcanvas_pic *> pics;
    const int n = 1 + r.byte() % 6;
    for (int i = 0; i < n; ++i)
        if (mcanvas_pic *p = mcanvas_pic_create(c, r.byte() | (int64_t(r.byte() & 1) << 8)))
            pics.push_back(p);
    for (int round = 0; round < 3 && r.n > 0; ++round) {
        for (auto *p : pics) {
            frame f(r);
            mcanvas_pic_draw(p, &f.img);
        }
        if (later) {
            mcanvas_refresh(c, &asked);
            later = false;
        }
        if (drawable(c)) mcanvas_draw(c);
        if (r.byte() & 1) {
            const mcanvas_desc d2 = read_desc(r);
            mcanvas_refresh(c, &d2);
            if (drawable(c)) mcanvas_draw(c);
        }
        if (!pics.empty() && (r.byte() & 3) == 0) {
            mcanvas_pic_destroy(pics.back());
            pics.pop_back();
        }
    }
    mcanvas_pic_info info;
    mcanvas_pic_query(c, &info);
    for (auto *p : pics) mcanvas_pic_destroy(p);
    mcanvas_destroy(c);
    return 0;
}
