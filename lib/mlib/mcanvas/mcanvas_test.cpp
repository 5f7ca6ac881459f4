/*
 * Checks the canvas from creation to compositing: derived and padded sizes, fit arithmetic, the
 * layout of several pictures, pixel output and the size query. Flat one-colour frames go in
 * through mcanvas_pic_draw, mcanvas_draw composites them, and the tests then read bytes,
 * rectangles and revision counters straight from the structs. Refusals are checked by return code
 * and in places by captured log text, so rewording a message can break a test. Pictures are
 * destroyed before their canvas, an order the canvas requires.
 */
#include "mcanvas/mcanvas.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

using test_support::log_capture;

// With max_pics 5 a thumbnail takes a quarter of each padded side, which the layout numbers below
// rely on: 640x360 gives 160x90. Origin defaults to 1 so that content offsets stay 0 unless a test
// asks for centring.
mcanvas_desc desc_of(int64_t w, int64_t h, int64_t origin = 1) {
    mcanvas_desc d{};
    d.max_pics = 5;
    d.width = w, d.height = h;
    d.padding.origin = origin;
    return d;
}

mcanvas_obj *make(const char *type, const mcanvas_desc &d) {
    const len_str t = len_str_of(type);
    return mcanvas_create(&t, &d);
}

// A flat "bgr/24" frame of one colour.
struct frame {
    // img.plane[0] points into px, so a frame must outlive the draw call and must not be copied:
    // the copy's img would still point at the first frame's pixels.
    std::vector<unsigned char> px;
    scale_image img{};
    // Colours are passed in memory order, blue first, so (0, 0, 255) is red. Rows are packed
    // without padding, which makes the step exactly w * 3.
    frame(int64_t w, int64_t h, unsigned char b, unsigned char g, unsigned char r) : px(size_t(w * h * 3)) {
        for (size_t i = 0; i < px.size(); i += 3) px[i] = b, px[i + 1] = g, px[i + 2] = r;
        img.type = len_str_of("bgr/24");
        img.planes = 1;
        img.plane[0] = {w * 3, px.data()};
        img.width = w, img.height = h;
    }
};

}  // namespace

TEST(McanvasCreate, DerivedYuvCanvasIsBlack) {
    mcanvas_obj *c = make("yuv/420p", desc_of(0, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->height, 360);
    EXPECT_EQ(c->derived, 1);
    EXPECT_EQ(c->buf_size, 640 * 360 * 3 / 2);
    ASSERT_EQ(c->planes, 3);
    // Y takes 640 * 360 = 230400 bytes and each chroma plane 320 * 180 = 57600, so the second
    // plane starts at 230400 and the third at 288000, with no gap between them.
    EXPECT_EQ(c->plane[1].data, c->buf + 640 * 360);
    EXPECT_EQ(c->plane[2].data, c->buf + 640 * 360 + 320 * 180);
    EXPECT_EQ(c->plane[1].line_bytes, 320);
    int wrong = 0;
    // Mismatches are counted and checked once, so a wrong fill gives one failure instead of up to
    // 345600.
    for (int64_t i = 0; i < c->buf_size; ++i) wrong += c->buf[i] != (i < 640 * 360 ? 0 : 128);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasCreate, RgbRowsArePaddedToFourBytesAndReverseWalksUp) {
    // A width of 322 gives 966 bytes of pixels, which is not a multiple of 4, so the rounding up
    // to 968 shows.
    mcanvas_desc d = desc_of(322, 200);
    mcanvas_obj *c = make("bgr/24", d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes_per_pixel, 3);
    EXPECT_EQ(c->plane[0].line_bytes, 968);
    EXPECT_EQ(c->buf_size, 968 * 200);
    EXPECT_EQ(c->plane[0].step, 968);
    EXPECT_EQ(c->plane[0].data, c->buf);

    // Only the direction changes: the planes are rebuilt and the pictures laid out again.
    mcanvas_pic *p = mcanvas_pic_create(c, 0x102);
    ASSERT_NE(p, nullptr);
    // Read after the picture is created, so that the + 1 expected below counts the refresh alone.
    const int64_t rev = c->layout_rev;
    d.vertical_reverse = 1;
    ASSERT_EQ(mcanvas_refresh(c, &d), 0);
    EXPECT_EQ(c->plane[0].step, -968);
    EXPECT_EQ(c->plane[0].data, c->buf + 199 * 968);
    EXPECT_EQ(c->layout_rev, rev + 1);
    // The placement context holds its own step and row pointer. A refresh that left them alone
    // would have the picture composited top-down into a bottom-up canvas. The picture has had no
    // frame yet, so the layout itself has to set them.
    EXPECT_EQ(p->place_ctx.dst.plane[0].step, -968);
    EXPECT_EQ(p->place_ctx.dst.plane[0].data, c->buf + 199 * 968);
    // The same description again changes nothing.
    ASSERT_EQ(mcanvas_refresh(c, &d), 0);
    EXPECT_EQ(c->layout_rev, rev + 1);
    EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasCreate, TypeNamesAndAlpha) {
    mcanvas_obj *c = make("BGRA/32", desc_of(8, 4));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes_per_pixel, 4);
    // The fourth byte of each pixel is alpha: a new canvas is black but opaque, not transparent.
    for (int64_t i = 0; i < c->buf_size; ++i) EXPECT_EQ(c->buf[i], i % 4 == 3 ? 255 : 0) << i;
    EXPECT_EQ(mcanvas_destroy(c), 0);

    // Captures from here to the end of the test, so it must exist before the calls whose messages
    // are looked for, including the refusals at the bottom.
    log_capture cap;
    c = make("yuv/420P", desc_of(8, 4));  // only the RGB names are case-blind
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes_per_pixel, 0);
    // bytes_per_pixel is 0 for "yuv/420p" as well, so the single plane of size 0 is what tells an
    // unknown type from a YUV canvas, which has three.
    EXPECT_EQ(c->planes, 1);
    EXPECT_EQ(c->plane[0].size, 0);
    EXPECT_TRUE(cap.any_contains("err: mcanvas_create(type["));
    EXPECT_TRUE(cap.any_contains("[yuv/420P]}], desc["));
    EXPECT_TRUE(cap.any_contains(") invalid canvas type. mcanvas.cpp:"));
    // Its pictures fail at placement: there is no conversion into it.
    mcanvas_pic *p = mcanvas_pic_create(c, 2);
    frame f(8, 4, 1, 2, 3);
    // The result is -5 and not -3: the frame itself can be converted into the picture's buffer,
    // and the failure comes from the step towards the canvas.
    EXPECT_EQ(mcanvas_pic_draw(p, &f.img), -5);
    EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);

    const len_str empty{0, nullptr};
    const mcanvas_desc d = desc_of(8, 4);
    EXPECT_EQ(mcanvas_create(&empty, &d), nullptr);
    EXPECT_EQ(mcanvas_create(nullptr, &d), nullptr);
    const len_str t = len_str_of("bgr/24");
    EXPECT_EQ(mcanvas_create(&t, nullptr), nullptr);
    EXPECT_TRUE(cap.any_contains(") invalid param. mcanvas.cpp:"));
}

// A canvas drawn on and then rebuilt is black again, whether it keeps its buffer (only the
// direction changes) or gets a new one (another size): Y 0 and chroma 128, alpha 255.
TEST(McanvasCreate, RebuiltCanvasIsBlackAgain) {
    for (const char *type : {"bgr/24", "bgra/32", "yuv/420p"}) {
        SCOPED_TRACE(type);
        mcanvas_desc d = desc_of(64, 32);
        mcanvas_obj *c = make(type, d);
        ASSERT_NE(c, nullptr);
        mcanvas_pic *p = mcanvas_pic_create(c, 0x102);
        frame f(64, 32, 200, 100, 50);
        ASSERT_EQ(mcanvas_pic_draw(p, &f.img), 0);
        ASSERT_EQ(mcanvas_draw(c), 0);
        const bool yuv = c->bytes_per_pixel == 0;
        // The expected byte at index i of a black canvas. For 64x32 YUV the first 2048 bytes are 0
        // and the 1024 chroma bytes after them 128. Row direction does not matter, because every
        // row of a plane holds the same values.
        auto black = [&](int64_t i) -> int {
            if (yuv) return i < c->width * c->height ? 0 : 128;
            return c->bytes_per_pixel == 4 && i % 4 == 3 ? 255 : 0;
        };
        // Reads the buffer, its size and the canvas sides afresh at each call, so it stays valid
        // after a refresh has replaced the buffer.
        auto wrong = [&] {
            int64_t n = 0;
            for (int64_t i = 0; i < c->buf_size; ++i) n += c->buf[i] != black(i);
            return n;
        };
        // Without this check the zero counts after each refresh would also pass if the drawing had
        // never changed a pixel.
        ASSERT_GT(wrong(), 0) << "the frame did not reach the canvas";
        const unsigned char *kept = c->buf;
        d.vertical_reverse = 1;
        ASSERT_EQ(mcanvas_refresh(c, &d), 0);
        EXPECT_EQ(c->buf, kept);
        EXPECT_EQ(wrong(), 0);
        // Compositing right after a rebuild must succeed too. The new frame that follows puts
        // colour back on the canvas, so that the second refresh has something to clear.
        ASSERT_EQ(mcanvas_draw(c), 0);
        ASSERT_EQ(mcanvas_pic_draw(p, &f.img), 0);
        ASSERT_EQ(mcanvas_draw(c), 0);
        ASSERT_GT(wrong(), 0);
        // The fresh description also drops vertical_reverse back to 0, so size and direction
        // change together here.
        d = desc_of(96, 48);
        ASSERT_EQ(mcanvas_refresh(c, &d), 0);
        EXPECT_EQ(c->width, 96);
        EXPECT_EQ(wrong(), 0);
        EXPECT_EQ(mcanvas_pic_destroy(p), 0);
        EXPECT_EQ(mcanvas_destroy(c), 0);
    }
}

TEST(McanvasCreate, ContentSizeAspectAndPadding) {
    struct size_case {
        int64_t w, h;
        double aspect;
        int64_t power_2, align, origin;
        int64_t pw, ph, cl, ct, cw, chh;
    };
    // In the first four rows 101 becomes 100, since sides are kept even, and the aspect of 2 gives
    // the height 50. Aligning to 16 pads that to 112x64; centring leaves (112 - 100) / 2 = 6 on
    // the left and 14 / 2 = 7 on top, which is rounded down to an even 6. Powers of two give
    // 128x64, with 28 / 2 = 14 on the left and again 6 on top.
    const size_case cases[] = {
        {101, 0, 2.0, 0, 0, 1, 100, 50, 0, 0, 100, 50},
        {101, 0, 2.0, 0, 16, 0, 112, 64, 6, 6, 100, 50},
        {101, 0, 2.0, 1, 0, 0, 128, 64, 14, 6, 100, 50},
        {101, 0, 2.0, 1, 16, 1, 112, 64, 0, 0, 100, 50},  // align wins over power_2
        {0, 90, 16.0 / 9, 0, 0, 1, 160, 90, 0, 0, 160, 90},
        {0, 200, 0, 0, 0, 1, 640, 200, 0, 0, 640, 200},  // no frame: the missing width is 640
    };
    for (const auto &k : cases) {
        mcanvas_desc d = desc_of(k.w, k.h, k.origin);
        d.aspect_tatio = k.aspect, d.padding.power_2 = k.power_2, d.padding.align = k.align;
        mcanvas_obj *c = make("rgb/24", d);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->width, k.pw) << k.w << "x" << k.h;
        EXPECT_EQ(c->height, k.ph) << k.w << "x" << k.h;
        EXPECT_EQ(c->content.left, k.cl);
        EXPECT_EQ(c->content.top, k.ct);
        EXPECT_EQ(c->content.width, k.cw);
        EXPECT_EQ(c->content.height, k.chh);
        EXPECT_EQ(mcanvas_destroy(c), 0);
    }
}

TEST(McanvasCreate, RefusesDescriptionsThatCannotMakeACanvas) {
    log_capture cap;
    mcanvas_desc d = desc_of(64, 32);
    d.max_pics = 1;  // thumbnails of no size
    EXPECT_EQ(make("bgr/24", d), nullptr);
    EXPECT_TRUE(cap.any_contains(") failed when mcanvas_set(). mcanvas.cpp:"));
    d = desc_of(-64, 32);
    EXPECT_EQ(make("bgr/24", d), nullptr);
    d = desc_of(1 << 20, 1 << 20);  // far beyond any display: the buffer size would overflow
    EXPECT_EQ(make("bgr/24", d), nullptr);
    d = desc_of(1, 32);  // rounds down to no width
    EXPECT_EQ(make("bgr/24", d), nullptr);

    mcanvas_obj *c = make("bgr/24", desc_of(64, 32));
    ASSERT_NE(c, nullptr);
    d = desc_of(64, 32);
    d.max_pics = 0;
    EXPECT_EQ(mcanvas_refresh(c, &d), -1);
    // A refused description must not be stored, not even in part: the canvas goes on with the one
    // it had.
    EXPECT_EQ(c->desc.max_pics, 5);  // unchanged
    EXPECT_EQ(mcanvas_refresh(c, nullptr), -1);
    EXPECT_TRUE(cap.any_contains("err: mcanvas_refresh(canvas["));
    EXPECT_TRUE(cap.any_contains("magic[mcvs], type[bgr/24], width[64], height[32]}], desc["));
    EXPECT_EQ(mcanvas_destroy(nullptr), -1);
    EXPECT_EQ(mcanvas_draw(nullptr), -1);
    mcanvas_pic_info info;
    EXPECT_EQ(mcanvas_pic_query(nullptr, &info), -1);
    EXPECT_EQ(mcanvas_pic_query(c, nullptr), -1);
    EXPECT_EQ(mcanvas_pic_create(nullptr, 0), nullptr);
    EXPECT_EQ(mcanvas_pic_destroy(nullptr), -1);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasPos, FitModes) {
    struct pos_case {
        // Despite its name, radians is given in degrees: the cases use 90 and 270 for quarter
        // turns.
        int64_t mode, radians;
        mcanvas_rect src, canvas, cut, dst;
    };
    // Fit scales 640x360 to 320x180 and centres it, (320 - 180) / 2 = 70 from the top. Fill cuts
    // the middle 360x360, starting at (640 - 360) / 2 = 140. Center never scales: it cuts the
    // middle 320x320 at (160, 20), or sets a smaller 100x60 source at 10 + 110 = 120 and 20 + 130
    // = 150. Mode 0 does not scale either but works from the top-left corners, keeping the source
    // offset (4, 6). Turned by 90, fill's cut of 140 moves from left to top.
    const pos_case cases[] = {
        {2, 0, {0, 0, 640, 360}, {0, 0, 320, 320}, {0, 0, 640, 360}, {0, 70, 320, 180}},
        {3, 0, {0, 0, 640, 360}, {0, 0, 320, 320}, {140, 0, 360, 360}, {0, 0, 320, 320}},
        {1, 0, {0, 0, 640, 360}, {0, 0, 320, 320}, {160, 20, 320, 320}, {0, 0, 320, 320}},
        {1, 0, {0, 0, 100, 60}, {10, 20, 320, 320}, {0, 0, 100, 60}, {120, 150, 100, 60}},
        {0, 0, {4, 6, 640, 360}, {10, 20, 320, 320}, {4, 6, 320, 320}, {10, 20, 320, 320}},
        {4, 0, {0, 0, 640, 360}, {8, 8, 100, 50}, {0, 0, 640, 360}, {8, 8, 100, 50}},
        {2, 0, {0, 0, 360, 640}, {0, 0, 320, 320}, {0, 0, 360, 640}, {70, 0, 180, 320}},
        // Turned a quarter: the 360x640 source is seen as 640x360; the cut stays in its own axes.
        {3, 90, {0, 0, 360, 640}, {0, 0, 320, 320}, {0, 140, 360, 360}, {0, 0, 320, 320}},
        {2, 270, {0, 0, 360, 640}, {0, 0, 320, 320}, {0, 0, 360, 640}, {0, 70, 320, 180}},
    };
    for (const auto &k : cases) {
        mcanvas_rect cut{}, dst{};
        // Both alignments are 2, so offsets and sides come out even, as chroma at half resolution
        // needs.
        ASSERT_EQ(mcanvas_pic_get_pos(k.mode, k.radians, 2, 2, &k.src, &k.canvas, &cut, &dst), 0) << k.mode;
        EXPECT_EQ(std::vector<int64_t>({cut.left, cut.top, cut.width, cut.height}),
                  std::vector<int64_t>({k.cut.left, k.cut.top, k.cut.width, k.cut.height}))
            << "mode " << k.mode << " radians " << k.radians;
        EXPECT_EQ(std::vector<int64_t>({dst.left, dst.top, dst.width, dst.height}),
                  std::vector<int64_t>({k.dst.left, k.dst.top, k.dst.width, k.dst.height}))
            << "mode " << k.mode << " radians " << k.radians;
    }
    log_capture cap;
    mcanvas_rect cut, dst;
    const mcanvas_rect zero{0, 0, 0, 10}, ok{0, 0, 10, 10};
    EXPECT_EQ(mcanvas_pic_get_pos(2, 0, 2, 2, &zero, &ok, &cut, &dst), -1);
    // Stretch, 4, is the last mode, so 5 is the first value to be refused.
    EXPECT_EQ(mcanvas_pic_get_pos(5, 0, 2, 2, &ok, &ok, &cut, &dst), -2);
    EXPECT_TRUE(cap.any_contains(") not suppport pic mod. mcanvas.cpp:"));
    // A position alignment without a size alignment is no division by zero.
    EXPECT_EQ(mcanvas_pic_get_pos(1, 0, 2, 0, &ok, &ok, &cut, &dst), 0);
}

TEST(McanvasPos, FitModeNames) {
    struct name_case {
        const char *name;
        int64_t mode;
    };
    // The default 7 is no mode of its own, so a fallback cannot pass for a match. "fits" shows
    // that the whole name is compared and not just its start.
    for (auto k : {name_case{"center", 1}, name_case{"FIT", 2}, name_case{"Fill", 3}, name_case{"stretch", 4},
                   name_case{"fits", 7}, name_case{"", 7}}) {
        const len_str n = len_str_of(k.name);
        EXPECT_EQ(mcanvas_fit_mode_from_name(&n, 7), k.mode) << k.name;
    }
    EXPECT_EQ(mcanvas_fit_mode_from_name(nullptr, 1), 1);
}

TEST(McanvasLayout, MainPictureAndThumbnailsUpTheRightEdge) {
    mcanvas_obj *c = make("yuv/420p", desc_of(640, 360));
    mcanvas_pic *a = mcanvas_pic_create(c, 2), *b = mcanvas_pic_create(c, 2), *d = mcanvas_pic_create(c, 2);
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(c->pic_counts, 3);
    auto area = [](mcanvas_pic *p) {
        return std::vector<int64_t>{p->area.left, p->area.top, p->area.width, p->area.height};
    };
    // No picture has a frame yet, so the first one created is the main picture. Thumbnails are 640
    // / 4 by 360 / 4 = 160x90: the first sits at (640 - 160, 360 - 90) = (480, 270) and the next
    // 90 higher, at 180.
    EXPECT_EQ(area(a), (std::vector<int64_t>{0, 0, 640, 360}));
    EXPECT_EQ(area(b), (std::vector<int64_t>{480, 270, 160, 90}));
    EXPECT_EQ(area(d), (std::vector<int64_t>{480, 180, 160, 90}));

    // A high-priority picture becomes the head and the main picture once it has a frame.
    mcanvas_pic *h = mcanvas_pic_create(c, 0x102);
    EXPECT_EQ(c->pics, h);
    frame f(64, 36, 0, 0, 255);
    ASSERT_EQ(mcanvas_pic_draw(h, &f.img), 0);
    EXPECT_EQ(area(h), (std::vector<int64_t>{0, 0, 640, 360}));
    // Laying out again must leave the main picture where the draw put it, while the former main
    // picture moves into the first thumbnail place.
    mcanvas__layout(c);
    EXPECT_EQ(area(h), (std::vector<int64_t>{0, 0, 640, 360}));
    EXPECT_EQ(area(a), (std::vector<int64_t>{480, 270, 160, 90}));

    // Removing the head hands the head to the next picture.
    EXPECT_EQ(mcanvas_pic_destroy(h), 0);
    EXPECT_EQ(c->pics, a);
    EXPECT_EQ(c->pic_counts, 3);
    // Destroying a picture lays the others out again by itself; there is no call to
    // mcanvas__layout in between.
    EXPECT_EQ(area(a), (std::vector<int64_t>{0, 0, 640, 360}));
    for (auto *p : {a, b, d}) EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(c->pics, nullptr);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasLayout, ThumbnailsStayOnTheCanvas) {
    // Centred content in a padded canvas, and more thumbnails than one column holds.
    mcanvas_desc dsc = desc_of(100, 50, 0);
    dsc.padding.align = 16;  // 112 x 64, content at (6, 6)
    mcanvas_obj *c = make("bgr/24", dsc);
    ASSERT_NE(c, nullptr);
    std::vector<mcanvas_pic *> pics;
    // Thumbnails are 112 / 4 by 64 / 4 = 28x16, sized from the padded canvas, and a column of 64
    // rows holds four of them. Seven pictures make six thumbnails, so at least two need a place
    // beyond the first column.
    for (int i = 0; i < 7; ++i) pics.push_back(mcanvas_pic_create(c, 4));
    // Starts at 1 because the first picture is the main one and fills the content rectangle
    // instead.
    for (size_t i = 1; i < pics.size(); ++i) {
        const mcanvas_rect &r = pics[i]->area;
        EXPECT_GE(r.left, 0) << i;
        EXPECT_GE(r.top, 0) << i;
        EXPECT_LE(r.left + r.width, c->width) << i;
        EXPECT_LE(r.top + r.height, c->height) << i;
        EXPECT_EQ(r.width, 28);
        EXPECT_EQ(r.height, 16);
    }
    // Drawing every picture then compositing touches only the buffer (ASan checks the bounds).
    frame f(20, 10, 10, 20, 30);
    for (auto *p : pics) ASSERT_EQ(mcanvas_pic_draw(p, &f.img), 0);
    EXPECT_EQ(mcanvas_draw(c), 0);
    for (auto *p : pics) EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasDraw, FramesReachTheCanvasThroughBothConversions) {
    mcanvas_desc dsc = desc_of(64, 32);
    dsc.vertical_reverse = 1;
    mcanvas_obj *c = make("rgb/24", dsc);
    // Stretch covers the whole content with no bars, so any pixel outside the thumbnail can be
    // tested for the main colour.
    mcanvas_pic *main = mcanvas_pic_create(c, 0x104);  // stretch
    mcanvas_pic *thumb = mcanvas_pic_create(c, 4);
    frame red(32, 16, 0, 0, 255), blue(16, 8, 255, 0, 0);
    ASSERT_EQ(mcanvas_pic_draw(main, &red.img), 0);
    ASSERT_EQ(mcanvas_pic_draw(thumb, &blue.img), 0);
    EXPECT_EQ(main->frames, 1);
    EXPECT_TRUE(main->flags & MCANVAS_PIC_NEW_FRAME);
    ASSERT_EQ(mcanvas_draw(c), 0);
    EXPECT_EQ(c->draw_rev, 1);
    EXPECT_FALSE(main->flags & MCANVAS_PIC_NEW_FRAME);
    // Picture row y is memory row (rows - 1 - y): the canvas is stored bottom-up.
    auto px = [c](int64_t x, int64_t y) {
        const unsigned char *p = c->plane[0].data + y * c->plane[0].step + x * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(c->buf + 31 * c->plane[0].line_bytes, c->plane[0].data);
    // (5, 5) shows the main picture alone, while (63, 31) lies in the 16x8 thumbnail at (48, 24).
    // The canvas is "rgb/24", so index 0 is red and index 2 blue, the reverse of the source
    // frames.
    const std::vector<int> r = px(5, 5), b = px(63, 31);
    // The bounds leave room for rounding in the two conversions; exact values would tie the test
    // to the converter's arithmetic.
    EXPECT_GE(r[0], 250);  // red through YUV 4:2:0 and back
    EXPECT_LE(r[2], 5);
    EXPECT_LE(b[0], 5);  // the thumbnail at the bottom right is blue
    EXPECT_GE(b[2], 250);
    EXPECT_EQ(thumb->area.left, 48);
    EXPECT_EQ(thumb->area.top, 24);

    // Nothing new: nothing is drawn. A new main frame redraws the thumbnail after it too.
    ASSERT_EQ(mcanvas_draw(c), 0);
    EXPECT_EQ(c->draw_rev, 1);
    ASSERT_EQ(mcanvas_pic_draw(main, &red.img), 0);  // the fast path: same size and type
    EXPECT_EQ(main->frames, 2);
    ASSERT_EQ(mcanvas_draw(c), 0);
    EXPECT_EQ(c->draw_rev, 2);
    EXPECT_FALSE(thumb->flags & MCANVAS_PIC_NEW_FRAME);
    // The thumbnail got no new frame: its pixels come from its own YUV buffer, kept since its last
    // frame. Had it not been composited again, the main picture would have covered this spot with
    // red.
    EXPECT_GE(px(63, 31)[2], 250);  // still blue on top

    log_capture cap;
    // A width of 1 rounds down to 0 even columns, so the frame is refused before any conversion.
    frame thin(1, 100, 0, 0, 0);
    EXPECT_EQ(mcanvas_pic_draw(main, &thin.img), -1);
    EXPECT_EQ(mcanvas_pic_draw(main, nullptr), -1);
    EXPECT_TRUE(cap.any_contains("err: mcanvas_pic_draw(pic["));
    EXPECT_TRUE(
        cap.any_contains("type[bgr/24], width[1], height[100]}]) failed with invalid param. mcanvas.cpp:"));
    // A frame type the converter cannot read.
    frame odd(16, 8, 0, 0, 0);
    // "rgb/24" is a valid canvas type but not a source type the converter accepts, so setting up
    // the frame context fails. The pixels stay as they are; just the name differs.
    odd.img.type = len_str_of("rgb/24");
    EXPECT_EQ(mcanvas_pic_draw(thumb, &odd.img), -3);
    // The failure drops the buffer but not the picture, and the next readable frame allocates it
    // again, as the draw below shows.
    EXPECT_EQ(thumb->buf, nullptr);  // starts again at its next frame
    EXPECT_EQ(mcanvas_pic_draw(thumb, &blue.img), 0);

    EXPECT_EQ(mcanvas_pic_destroy(main), 0);
    EXPECT_EQ(mcanvas_pic_destroy(thumb), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasDraw, DerivedCanvasFollowsTheMainFrame) {
    mcanvas_obj *c = make("yuv/420p", desc_of(0, 0));
    mcanvas_pic *p = mcanvas_pic_create(c, 0x102);
    const int64_t rev = c->layout_rev;
    frame f(320, 240, 9, 9, 9);
    // The draw itself re-sizes a derived canvas, with no mcanvas_refresh from the caller. A caller
    // that keeps the canvas size or buffer pointer must therefore read them again when layout_rev
    // changes.
    ASSERT_EQ(mcanvas_pic_draw(p, &f.img), 0);
    EXPECT_EQ(c->width, 320);
    EXPECT_EQ(c->height, 240);
    EXPECT_GT(c->layout_rev, rev);
    EXPECT_EQ(p->area.width, 320);
    // Odd frame sizes leave out the last row and column.
    frame g(101, 51, 9, 9, 9);
    ASSERT_EQ(mcanvas_pic_draw(p, &g.img), 0);
    EXPECT_EQ(c->width, 100);
    EXPECT_EQ(c->height, 50);
    // 5000 bytes of Y and two chroma planes of 50 * 25 = 1250 make 7500: the picture's buffer
    // follows the even size, not the 101x51 of the frame.
    EXPECT_EQ(p->buf_size, 100 * 50 * 3 / 2);
    ASSERT_EQ(mcanvas_draw(c), 0);
    EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}

TEST(McanvasQuery, SizesOfThePicturesWithFrames) {
    mcanvas_obj *c = make("yuv/420p", desc_of(640, 360));
    mcanvas_pic *a = mcanvas_pic_create(c, 0x102), *b = mcanvas_pic_create(c, 2),
                *none = mcanvas_pic_create(c, 2);
    frame fa(640, 360, 1, 1, 1), fb(320, 240, 1, 1, 1);
    ASSERT_EQ(mcanvas_pic_draw(a, &fa.img), 0);
    ASSERT_EQ(mcanvas_pic_draw(b, &fb.img), 0);
    mcanvas_pic_info info;
    ASSERT_EQ(mcanvas_pic_query(c, &info), 0);
    // The canvas holds three pictures, but the one without a frame is left out. Counted as 0x0 it
    // would pull the minimum to 0 and the average from (640 + 320) / 2 = 480 down to 320.
    EXPECT_EQ(info.counts, 2);
    EXPECT_EQ(info.max.width, 640);
    EXPECT_EQ(info.max.height, 360);
    EXPECT_EQ(info.min.width, 320);
    EXPECT_EQ(info.min.height, 240);
    EXPECT_EQ(info.average.width, 480);
    EXPECT_EQ(info.average.height, 300);
    EXPECT_EQ(info.background.width, 640);
    EXPECT_EQ(info.background.height, 360);
    EXPECT_EQ(info.canvas.width, 640);
    EXPECT_EQ(info.canvas.height, 360);
    for (auto *p : {a, b, none}) EXPECT_EQ(mcanvas_pic_destroy(p), 0);
    EXPECT_EQ(mcanvas_destroy(c), 0);
}
