/*
 * Composes several pictures into one pixel buffer. A frame is handled in two steps, each with its
 * own scaling context: mcanvas_pic_draw converts it into the picture's own yuv/420p buffer, and
 * mcanvas_draw scales that buffer onto the picture's area of the canvas. The pictures form a ring
 * whose order is the drawing order. mcanvas_refresh sizes the canvas and mcanvas__layout hands out
 * the areas, one large and the rest thumbnails. Placement contexts point straight into the canvas
 * buffer, so whatever replaces the buffer or changes the ring has to run the layout again.
 */
#include "mcanvas/mcanvas.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcanvas.mcanvas");

namespace {

// Eight bytes without a terminating zero, so the tags are compared by memcmp and logged with a
// precision of 4.
constexpr char kCanvasTag[8] = {'m', 'c', 'v', 's', ' ', ' ', ' ', ' '};
constexpr char kPicTag[8] = {'m', 'c', 'v', 'p', ' ', ' ', ' ', ' '};
// Sides above this are refused: they would overflow the buffer arithmetic long before any
// display could show them.
constexpr int64_t kMaxSide = 16384;
constexpr int64_t kPriority = MCANVAS_PIC_LOW | MCANVAS_PIC_HIGH;

// Looks at the first bytes behind the pointer, so it tells null and foreign objects apart from a
// canvas but needs readable memory.
bool canvas_live(const mcanvas_obj *c) {
    return c && std::memcmp(c->tag, kCanvasTag, 8) == 0;
}
bool pic_live(const mcanvas_pic *p) {
    return p && std::memcmp(p->tag, kPicTag, 8) == 0;
}

// Gives log lines a string even for a null or foreign pointer.
const char *type_text(const mcanvas_obj *c) {
    return canvas_live(c) && c->type.data ? c->type.data : "";
}
const char *magic(const mcanvas_obj *c) {
    return c ? c->tag : "    ";
}

// Folding lowers only the text, so `name` has to be in lower case. Lengths are compared first, so
// a prefix does not match. The cast is needed because tolower() is undefined for negative values.
bool text_is(const len_str &t, const char *name, bool fold) {
    const size_t n = std::strlen(name);
    if (t.len != n || !t.data) return false;
    for (size_t i = 0; i < n; ++i) {
        const int a = static_cast<unsigned char>(t.data[i]);
        if ((fold ? std::tolower(a) : a) != name[i]) return false;
    }
    return true;
}

// Chroma of 4:2:0 has half the samples in each direction, so sizes and offsets must be even: 641
// becomes 640. Clearing the bit rounds downwards, so -3 becomes -4.
int64_t even(int64_t v) {
    return v & ~int64_t(1);
}

// Rounds toward zero to a multiple of m (m 0: unchanged).
int64_t round_to(int64_t v, int64_t m) {
    return m ? v / m * m : v;
}

// The format leaves its parenthesis open for the caller to close, and CANVAS_ARGS must follow it
// argument for argument. Size and type are read only from a live canvas, so a refused pointer can
// be logged too.
#define CANVAS_HEAD "err: %s(canvas[%p{magic[%4.4s], type[%s], width[%ld], height[%ld]}]"
#define CANVAS_ARGS(fn, c)                                                                           \
    fn, static_cast<const void *>(c), magic(c), type_text(c), long(canvas_live(c) ? (c)->width : 0), \
        long(canvas_live(c) ? (c)->height : 0)
#define DESC_FMT \
    "desc[%p{width[%ld], height[%ld], aspect_tatio[%f], padding[{power_2[%ld], align[%ld], origin[%ld]}]}]"
// Accepts a null description and prints zeros for it. `d` is evaluated many times, so it must have
// no side effects.
#define DESC_ARGS(d)                                                                       \
    static_cast<const void *>(d), long((d) ? (d)->width : 0), long((d) ? (d)->height : 0), \
        (d) ? (d)->aspect_tatio : 0.0, long((d) ? (d)->padding.power_2 : 0),               \
        long((d) ? (d)->padding.align : 0), long((d) ? (d)->padding.origin : 0)

void log_pic(const mcanvas_pic *pic, const scale_image *src, const char *what, const char *file, int line) {
    MLOG_T(1, "err: mcanvas_pic_draw(pic[%p], src[%p{type[%s], width[%ld], height[%ld]}]) %s %s:%d\n",
           static_cast<const void *>(pic), static_cast<const void *>(src),
           src && src->type.data ? src->type.data : "", long(src ? src->width : 0),
           long(src ? src->height : 0), what, file, line);
}

// The last frame's size of a picture, as the frame context's source gives it.
mcanvas_size frame_size(const mcanvas_pic *p) {
    // The cut is taken as symmetric, so each offset counts on both sides: 1080 rows with a top of
    // 4 make a frame of 1088.
    const scale_image &s = p->frame_ctx.src;
    return {s.width + 2 * s.left, s.height + 2 * s.top};
}

// The main picture among those that hold a frame (any, when `any`): the first with high
// priority, else the last with low priority, else the last with a frame, else the head.
mcanvas_pic *main_pic(const mcanvas_obj *c, bool any) {
    mcanvas_pic *head = c->pics;
    if (!head) return nullptr;
    mcanvas_pic *low = nullptr, *last = nullptr, *p = head;
    do {
        // A buffer is the sign of a frame. High priority ends the search at once, while `low` and
        // `last` are overwritten on the way round, so the later picture wins.
        if (p->buf) {
            if (p->flags & MCANVAS_PIC_HIGH) return p;
            if (p->flags & MCANVAS_PIC_LOW) low = p;
            last = p;
        }
        p = p->next;
    } while (p != head);
    if (low) return low;
    if (last) return last;
    // The layout asks with `any`, so one picture gets the large area even before frames arrive.
    // Sizing asks without it, since a picture with no frame has no size to offer.
    return any ? head : nullptr;
}

// Content and padded sizes from a description; false when they cannot make a canvas.
struct layout_sizes {
    // The size is the padded one; `content` is the unpadded rectangle within it. `derived` is 1
    // when the description did not settle the size alone, and makes mcanvas_pic_draw size the
    // canvas again for new frames.
    int64_t width, height, derived;
    mcanvas_rect content;
};

// Two given sides are taken as they are and the ratio is ignored. One side and a ratio give the
// other: width 640 with ratio 2 makes height 320. Anything else looks to the main picture's frame.
bool compute_sizes(const mcanvas_obj *c, const mcanvas_desc *d, layout_sizes *out) {
    int64_t W = d->width, H = d->height;
    const double A = d->aspect_tatio;
    int64_t derived = 0;
    if (W > 0 && H > 0) {
    } else if (W > 0 && H == 0 && A > 0) {
        H = int64_t(double(W) / A);
    } else if (H > 0 && W == 0 && A > 0) {
        W = int64_t(double(H) * A);
    } else {
        derived = 1;
        int64_t w = 0, h = 0, fit = 0;
        if (const mcanvas_pic *m = main_pic(c, false)) {
            const mcanvas_size s = frame_size(m);
            w = s.width, h = s.height, fit = m->flags & MCANVAS_PIC_FIT_MASK;
        }
        // Without a frame the open sides take 640 and 360, whatever the ratio.
        if (w <= 0 || h <= 0) {
            if (W == 0) W = 640;
            if (H == 0) H = 360;
        } else if (A > 0) {
            // In fit mode (2) the canvas encloses the frame, in the others it stays within it. For
            // a 1920x1080 frame and ratio 1, fit keeps the width and gives 1920x1920; the others
            // keep the height and give 1080x1080.
            const double f = double(w) / double(h);
            if ((fit == 2) == (f > A)) {
                W = w, H = int64_t(double(w) / A);
            } else {
                H = h, W = int64_t(double(h) * A);
            }
        } else if (W == 0 && H == 0) {
            W = w, H = h;
        } else if (fit <= 1) {
            // Modes 0 and 1 do not scale, so the open side is the frame's own. The scaling modes
            // below keep the frame's proportions: height 360 with a 1280x720 frame gives width
            // 640.
            if (W == 0) W = w;
            if (H == 0) H = h;
        } else if (W == 0) {
            W = H * w / h;
        } else {
            H = W * h / w;
        }
    }
    // Rounded before the check, because a computed side can vanish: width 2 with ratio 4 gives
    // height 0, which is refused.
    W = even(W), H = even(H);
    if (W < 2 || H < 2 || W > kMaxSide || H > kMaxSide) return false;
    int64_t pw = W, ph = H;
    // Alignment goes before powers of two when both are set. With align 64, 1080 rows become 1088;
    // with power_2, 640x360 becomes 1024x512.
    if (d->padding.align > 0) {
        pw = (W + d->padding.align - 1) / d->padding.align * d->padding.align;
        ph = (H + d->padding.align - 1) / d->padding.align * d->padding.align;
    } else if (d->padding.power_2) {
        pw = 1, ph = 1;
        while (pw < W) pw <<= 1;
        while (ph < H) ph <<= 1;
    }
    // An odd align can give an odd side: 640 with align 15 pads to 645 and drops to 644. It cannot
    // fall below the content, whose sides are even already.
    pw = even(pw), ph = even(ph);
    if (pw > kMaxSide * 2 || ph > kMaxSide * 2) return false;
    out->width = pw, out->height = ph, out->derived = derived;
    // Content sits at the top left with `origin`, else in the middle at even offsets: 1080 rows in
    // 1088 start at row 4.
    out->content = {d->padding.origin ? 0 : even((pw - W) / 2), d->padding.origin ? 0 : even((ph - H) / 2), W,
                    H};
    return true;
}

// Builds the planes over the buffer for the canvas's current size and direction.
void set_planes(mcanvas_obj *c) {
    std::memset(c->plane, 0, sizeof c->plane);
    const int64_t w = c->width, h = c->height;
    auto plane = [c](int i, int64_t line, int64_t rows, unsigned char *base) {
        mcanvas_plane &p = c->plane[i];
        p.line_bytes = line, p.rows = rows, p.size = line * rows;
        // For a reversed canvas the plane starts at its last stored row and steps backwards. With
        // 360 rows of 640 bytes, data is base + 229760 and step is -640, so writers need no
        // special case.
        if (c->desc.vertical_reverse) {
            p.step = -line;
            p.data = base && rows ? base + (rows - 1) * line : base;
        } else {
            p.step = line;
            p.data = base;
        }
    };
    // The planes follow one another without gaps. At 640x360 luma takes 230400 bytes, the second
    // plane starts there and the third at 288000, of 345600 in all.
    if (c->bytes_per_pixel == 0 && text_is(c->type, "yuv/420p", false)) {
        c->planes = 3;
        plane(0, w, h, c->buf);
        plane(1, w / 2, h / 2, c->buf ? c->buf + w * h : nullptr);
        plane(2, w / 2, h / 2, c->buf ? c->buf + w * h + (w / 2) * (h / 2) : nullptr);
    } else {
        c->planes = 1;
        // Lines are padded to 4 bytes: 638 pixels of 3 bytes are 1914 bytes and take 1916. An
        // unknown type has 0 bytes per pixel, hence empty lines and no buffer.
        plane(0, (w * c->bytes_per_pixel + 3) / 4 * 4, h, c->buf);
    }
}

// Points a placement context's destination at the canvas's planes.
void target_canvas(mcanvas_pic *p) {
    // Copies pointers, not pixels, so the destination is stale once the canvas gets another
    // buffer. The layout therefore repeats this for each picture. The fourth plane stays empty, as
    // a canvas has at most three.
    const mcanvas_obj *c = p->canvas;
    scale_image &d = p->place_ctx.dst;
    d.type = c->type;
    d.planes = c->planes;
    for (int i = 0; i < 4; ++i)
        d.plane[i] = i < 3 ? scale_plane{c->plane[i].step, c->plane[i].data} : scale_plane{};
}

}  // namespace

mcanvas_obj *mcanvas_create(const len_str *type, const mcanvas_desc *desc) {
    if (!type || !type->data || type->len == 0 || !desc) {
        MLOG_T(1, "err: mcanvas_create(type[%p{%ld[%*.*s%s]}], " DESC_FMT ") invalid param. %s:%d\n",
               static_cast<const void *>(type), long(type ? type->len : 0),
               int(type && type->data ? type->len : 0), int(type && type->data ? type->len : 0),
               type && type->data ? type->data : "", "", DESC_ARGS(desc), MLOG_AT);
        return nullptr;
    }
    auto *c = static_cast<mcanvas_obj *>(std::calloc(1, sizeof(mcanvas_obj)));
    if (!c || len_str_dup(&c->type, type->len, type->data) != 0) {
        MLOG_T(1,
               "err: mcanvas_create(type[%p{%ld[%*.*s%s]}], " DESC_FMT
               ") failed when calloc() canvas buffer. %s:%d\n",
               static_cast<const void *>(type), long(type->len), int(type->len), int(type->len), type->data,
               "", DESC_ARGS(desc), MLOG_AT);
        std::free(c);
        return nullptr;
    }
    // The RGB names match in any case, the yuv one only in lower case. An unknown name is logged
    // but does not fail: the canvas gets a size and a layout, but no pixels.
    if (text_is(c->type, "bgr/24", true) || text_is(c->type, "rgb/24", true))
        c->bytes_per_pixel = 3;
    else if (text_is(c->type, "bgr/565", true))
        c->bytes_per_pixel = 2;
    else if (text_is(c->type, "bgra/32", true) || text_is(c->type, "rgba/32", true))
        c->bytes_per_pixel = 4;
    else if (!text_is(c->type, "yuv/420p", false))
        MLOG_T(1, "err: mcanvas_create(type[%p{%ld[%*.*s%s]}], " DESC_FMT ") invalid canvas type. %s:%d\n",
               static_cast<const void *>(type), long(type->len), int(type->len), int(type->len), type->data,
               "", DESC_ARGS(desc), MLOG_AT);
    // Must come before the refresh, which refuses an object without the tag.
    std::memcpy(c->tag, kCanvasTag, 8);
    if (mcanvas_refresh(c, desc) != 0) {
        MLOG_T(1,
               "err: mcanvas_create(type[%p{%ld[%*.*s%s]}], " DESC_FMT ") failed when mcanvas_set(). %s:%d\n",
               static_cast<const void *>(type), long(type->len), int(type->len), int(type->len), type->data,
               "", DESC_ARGS(desc), MLOG_AT);
        std::free(c->buf);
        len_str_clear(&c->type);
        std::free(c);
        return nullptr;
    }
    return c;
}

// Sizes the canvas from a description, and clears and lays it out again where that changes
// something. The canvas is not touched until the checks and the allocation have succeeded, so a
// failure leaves the former one working.
int64_t mcanvas_refresh(mcanvas_obj *canvas, const mcanvas_desc *desc) {
    layout_sizes s{};
    // Negative sizes and fewer than two pictures' worth of layout cannot describe a canvas.
    if (!canvas_live(canvas) || !desc || desc->width < 0 || desc->height < 0 || desc->max_pics < 2 ||
        desc->padding.align < 0 || !compute_sizes(canvas, desc, &s)) {
        MLOG_T(1, CANVAS_HEAD ", " DESC_FMT ") failed with invalid param. %s:%d\n",
               CANVAS_ARGS("mcanvas_refresh", canvas), DESC_ARGS(desc), MLOG_AT);
        return -1;
    }
    // A valid width is at least 2, so 0 means that no refresh has succeeded yet.
    const bool first = canvas->width == 0;
    // A change of direction also needs a rebuild, as the rows already stored would be upside down.
    // If only the content rectangle moves, the pixels stay and the pictures are placed anew.
    const bool rebuild = first || s.width != canvas->width || s.height != canvas->height ||
                         (desc->vertical_reverse != 0) != (canvas->desc.vertical_reverse != 0);
    const bool moved = std::memcmp(&s.content, &canvas->content, sizeof s.content) != 0;
    if (rebuild) {
        const bool yuv = canvas->bytes_per_pixel == 0 && text_is(canvas->type, "yuv/420p", false);
        // Must agree with the line length and plane offsets in set_planes, which divides this
        // buffer up.
        const int64_t size =
            yuv ? s.width * s.height * 3 / 2 : (s.width * canvas->bytes_per_pixel + 3) / 4 * 4 * s.height;
        unsigned char *buf = canvas->buf;
        // A new buffer comes zeroed (large ones straight from the system, untouched until drawn
        // on); a kept one is cleared again.
        bool zeroed = false;
        if (size != canvas->buf_size || !buf) {
            // Size 0 belongs to an unknown type; the null buffer is then no failure.
            buf = size ? static_cast<unsigned char *>(std::calloc(1, size_t(size))) : nullptr;
            if (size && !buf) {
                MLOG_T(1, CANVAS_HEAD ", " DESC_FMT ") failed when malloc(%ld) canvas buffer. %s:%d\n",
                       CANVAS_ARGS("mcanvas_refresh", canvas), DESC_ARGS(desc), long(size), MLOG_AT);
                return yuv ? -3 : -4;
            }
            // From here until set_planes and the layout have run, the planes and placement
            // contexts still point to the freed buffer.
            std::free(canvas->buf);
            canvas->buf = buf;
            canvas->buf_size = size;
            zeroed = true;
        }
        if (yuv) {
            if (!zeroed) std::memset(buf, 0, size_t(s.width * s.height));
            // Black in yuv is luma 0 with chroma 128; zero chroma would show as green. This is
            // therefore written even over a fresh zeroed buffer.
            std::memset(buf + s.width * s.height, 128, size_t(size - s.width * s.height));
        } else if (size) {
            if (!zeroed) std::memset(buf, 0, size_t(size));
            if (canvas->bytes_per_pixel == 4 && s.height > 0) {
                // Opaque black: the first row pixel by pixel, the others copies of it.
                const int64_t line = (s.width * 4 + 3) / 4 * 4;
                for (int64_t x = 0; x < s.width; ++x) buf[x * 4 + 3] = 255;
                for (int64_t y = 1; y < s.height; ++y) std::memcpy(buf + y * line, buf, size_t(line));
            }
        }
    }
    // Description, size and buffer are stored before set_planes reads them, and the planes are
    // built before the layout copies them into the pictures.
    canvas->desc = *desc;
    canvas->width = s.width, canvas->height = s.height, canvas->derived = s.derived;
    canvas->content = s.content;
    if (rebuild) set_planes(canvas);
    if (rebuild || moved) {
        ++canvas->layout_rev;
        mcanvas__layout(canvas);
    }
    return 0;
}

// Frees the buffer, the type text and the object, but not the pictures in the ring. They have to
// be destroyed first, because mcanvas_pic_destroy reads their canvas.
int64_t mcanvas_destroy(mcanvas_obj *canvas) {
    if (!canvas_live(canvas)) {
        MLOG_T(1, CANVAS_HEAD ") failed with invalid param. %s:%d\n", CANVAS_ARGS("mcanvas_destroy", canvas),
               MLOG_AT);
        return -1;
    }
    std::free(canvas->buf);
    len_str_clear(&canvas->type);
    std::free(canvas);
    return 0;
}

// The numbers are the cases of mcanvas_pic_get_pos. Mode 0 has no name here and can come only from
// `def`.
int64_t mcanvas_fit_mode_from_name(const len_str *name, int64_t def) {
    if (!name || !name->data) return def;
    if (text_is(*name, "center", true)) return 1;
    if (text_is(*name, "fit", true)) return 2;
    if (text_is(*name, "fill", true)) return 3;
    if (text_is(*name, "stretch", true)) return 4;
    return def;
}

// Finds which part of `src` goes to which part of `canvas` in fit mode `type`. Returns -1 for
// missing or empty rectangles and -2 for an unknown mode, both with the results left unwritten.
int64_t mcanvas_pic_get_pos(int64_t type, int64_t radians, int64_t pos_align, int64_t size_align,
                            const mcanvas_rect *src, const mcanvas_rect *canvas, mcanvas_rect *src_cut,
                            mcanvas_rect *canvas_dst) {
    if (!src || !canvas || !src_cut || !canvas_dst || src->width <= 0 || src->height <= 0 ||
        canvas->width <= 0 || canvas->height <= 0) {
        MLOG_T(1, "err: mcanvas_pic_get_pos(type[%ld], radians[%ld]) invalid param. %s:%d\n", long(type),
               long(radians), MLOG_AT);
        return -1;
    }
    if (type < 0 || type > 4) {
        MLOG_T(1, "err: mcanvas_pic_get_pos(type[%ld], radians[%ld]) not suppport pic mod. %s:%d\n",
               long(type), long(radians), MLOG_AT);
        return -2;
    }
    // The angle counts in degrees, as the division by 90 shows. For a quarter or three-quarter
    // turn the source's axes are swapped here, so the modes below work in the canvas's direction,
    // and the cut is swapped back at the end.
    const bool odd = ((radians / 90) % 2) != 0;
    int64_t sl = odd ? src->top : src->left, st = odd ? src->left : src->top;
    int64_t w = odd ? src->height : src->width, h = odd ? src->width : src->height;
    const int64_t CL = canvas->left, CT = canvas->top, CW = canvas->width, CH = canvas->height;
    int64_t dl = CL, dt = CT, dw = CW, dh = CH;
    // Width to height in 1/1024 steps, which keeps the comparison in integers: 640x480 gives 1365
    // and 1280x720 gives 1820. The smaller value is the narrower shape.
    const int64_t rc = CW * 1024 / CH, rs = w * 1024 / h;
    switch (type) {
        case 0:
            // Unscaled at the top left; what does not fit is cut off at the right and the bottom.
            w = w < CW ? w : CW, h = h < CH ? h : CH;
            dw = w, dh = h;
            break;
        case 1:
            // Unscaled and centred. A side that is too long loses half the excess at each end: 800
            // in 640 starts at 80. A shorter one is moved inwards by half the gap.
            if (w > CW) sl += (w - CW) >> 1, w = CW;
            if (h > CH) st += (h - CH) >> 1, h = CH;
            dw = w, dh = h;
            dl = CL + ((CW - w) >> 1), dt = CT + ((CH - h) >> 1);
            break;
        case 2:
            // The whole source, with bars left on two sides. 1280x720 in 640x480 has the wider
            // shape, so it gets the full width, a height of 640 * 720 / 1280 = 360 and a top of
            // 60.
            if (rc < rs) {
                dh = CW * h / w;
                dt = CT + ((CH - dh) >> 1);
            } else {
                dw = CH * w / h;
                dl = CL + ((CW - dw) >> 1);
            }
            break;
        case 3:
            // The whole canvas, with the source cut to its shape. For 1280x720 on 640x480 a width
            // of 640 * 720 / 480 = 960 is kept, starting at 160.
            if (rc < rs) {
                const int64_t cw = CW * h / CH;
                sl += (w - cw) >> 1, w = cw;
            } else {
                const int64_t ch = CH * w / CW;
                st += (h - ch) >> 1, h = ch;
            }
            break;
        // Mode 4 stretches: the starting values already map the whole source to the whole canvas.
        default:
            break;
    }
    // Positions round by pos_align and sizes by size_align (both 2 for every caller).
    if (pos_align)
        sl = round_to(sl, pos_align), st = round_to(st, pos_align), dl = round_to(dl, pos_align),
        dt = round_to(dt, pos_align);
    if (size_align)
        w = round_to(w, size_align), h = round_to(h, size_align), dw = round_to(dw, size_align),
        dh = round_to(dh, size_align);
    *src_cut = odd ? mcanvas_rect{st, sl, h, w} : mcanvas_rect{sl, st, w, h};
    *canvas_dst = {dl, dt, dw, dh};
    return 0;
}

// Builds the second step's context, from the picture's buffer to its area. Without a frame it
// returns -1 and logs nothing. On other failures the pending flag keeps its value, and a pending
// picture is left out by mcanvas_draw and set up afresh by its next frame.
int64_t mcanvas__pic_update_pos(mcanvas_pic *pic) {
    if (!pic_live(pic) || !pic->buf) return -1;
    const scale_image &f = pic->frame_ctx.dst;
    const mcanvas_rect whole{0, 0, f.width, f.height};
    mcanvas_rect cut{}, dst{};
    const int64_t r =
        mcanvas_pic_get_pos(pic->flags & MCANVAS_PIC_FIT_MASK, 0, 2, 2, &whole, &pic->area, &cut, &dst);
    if (r != 0) {
        MLOG_T(1, "err: mcanvas__pic_update_pos(pic[%p]) failed when mcanvas_pic_get_pos(). %s:%d\n",
               static_cast<void *>(pic), MLOG_AT);
        return r;
    }
    scale_ctx &pc = pic->place_ctx;
    // The old context is released first and marked as gone, so a failure further down cannot leave
    // it to be drawn with or released twice.
    if (pic->place_inited) scale_uninit(&pc), pic->place_inited = 0;
    // The copy shares the buffer's planes, so later frames converted into the same buffer need no
    // new placement.
    pc.src = f;  // the picture's buffer, cut
    pc.src.left = cut.left, pc.src.top = cut.top, pc.src.width = cut.width, pc.src.height = cut.height;
    target_canvas(pic);
    pc.dst.left = dst.left, pc.dst.top = dst.top, pc.dst.width = dst.width, pc.dst.height = dst.height;
    pc.radians = 0;
    // A canvas of an unknown type has no pixels to place anything on (the converter's names are
    // case-blind, so "yuv/420P" would otherwise find a converter into an empty plane).
    if (!pic->canvas->buf || scale_init(&pc) != 0) {
        MLOG_T(1, "err: mcanvas__pic_update_pos(pic[%p]) failed when scale_init(). %s:%d\n",
               static_cast<void *>(pic), MLOG_AT);
        return -2;
    }
    pic->place_inited = 1;
    pic->flags &= ~int64_t(MCANVAS_PIC_POS_PENDING);
    return 0;
}

// Gives the main picture the content rectangle and the others thumbnails in ring order, then
// places those that hold a frame. A failed placement is logged and the rest still get theirs.
int64_t mcanvas__layout(mcanvas_obj *c) {
    if (!canvas_live(c)) return -1;
    mcanvas_pic *head = c->pics;
    if (!head) return 0;
    mcanvas_pic *main = main_pic(c, true);
    // At least 1, as mcanvas_refresh refuses fewer than two pictures; the divisions below rely on
    // it. On a 1280x720 canvas with max_pics 5 a thumbnail is 320x180.
    const int64_t per_column = c->desc.max_pics - 1;
    const int64_t tw = even(c->width / per_column), th = even(c->height / per_column);
    int64_t k = 0;
    mcanvas_pic *p = head;
    do {
        if (p == main) {
            p->area = c->content;
        } else {
            ++k;
            // Thumbnails stack upwards from the bottom of the right edge; more of them than one
            // column holds start a new column to the left, and every one stays on the canvas.
            const int64_t row = (k - 1) % per_column + 1, column = ((k - 1) / per_column) % per_column;
            // With those numbers and no padding, the first thumbnail lies at 960,540 and the
            // fifth, which opens the second column, at 640,540. After four columns the count
            // returns to the right edge, so the 17th covers the first.
            int64_t left = c->width + c->content.left - (column + 1) * tw;
            int64_t top = c->height + c->content.top - row * th;
            // A content offset above 0 would push the thumbnail past the canvas edge; this brings
            // it back to the edge.
            if (left > c->width - (column + 1) * tw) left = c->width - (column + 1) * tw;
            if (top > c->height - row * th) top = c->height - row * th;
            p->area = {left < 0 ? 0 : left, top < 0 ? 0 : top, tw, th};
        }
        target_canvas(p);
        // Set before the attempt and cleared by success, so a picture without a frame or with a
        // failed placement stays pending.
        p->flags |= MCANVAS_PIC_POS_PENDING;
        if (p->buf && mcanvas__pic_update_pos(p) != 0)
            MLOG_T(1, "err: mcanvas__layout(canvas[%p]) failed mcanvas__pic_update_pos(). %s:%d\n",
                   static_cast<void *>(c), MLOG_AT);
        p = p->next;
    } while (p != head);
    return 0;
}

mcanvas_pic *mcanvas_pic_create(mcanvas_obj *canvas, int64_t flag) {
    if (!canvas_live(canvas)) {
        MLOG_T(1, CANVAS_HEAD ", flag[0x%08x]) failed with invalid param. %s:%d\n",
               CANVAS_ARGS("mcanvas_pic_create", canvas), unsigned(flag), MLOG_AT);
        return nullptr;
    }
    auto *p = static_cast<mcanvas_pic *>(std::calloc(1, sizeof(mcanvas_pic)));
    if (!p) {
        MLOG_T(1, CANVAS_HEAD ", flag[0x%08x]) failed when calloc() pic. %s:%d\n",
               CANVAS_ARGS("mcanvas_pic_create", canvas), unsigned(flag), MLOG_AT);
        return nullptr;
    }
    std::memcpy(p->tag, kPicTag, 8);
    p->canvas = canvas;
    p->flags = flag & 0x187;
    p->frame_ctx.dst.type = len_str_of("yuv/420p");
    target_canvas(p);
    mcanvas_pic *head = canvas->pics;
    if (!head) {
        p->prev = p->next = p;
        canvas->pics = p;
    } else {
        // The picture goes in just before the head, which is the end of the ring, so it is drawn
        // last and lies on top.
        p->prev = head->prev;
        p->next = head;
        head->prev->next = p;
        head->prev = p;
        // In a ring the tail becomes the head by moving the pointer alone. Higher priority thus
        // means drawn first, beneath the others; with equal priority the older picture stays in
        // front.
        if ((p->flags & kPriority) > (head->flags & kPriority)) canvas->pics = p;
    }
    ++canvas->pic_counts;
    mcanvas__layout(canvas);
    return p;
}

int64_t mcanvas_pic_destroy(mcanvas_pic *pic) {
    if (!pic_live(pic) || !canvas_live(pic->canvas)) {
        MLOG_T(1, "err: mcanvas_pic_destroy(pic[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(pic), MLOG_AT);
        return -1;
    }
    mcanvas_obj *c = pic->canvas;
    std::free(pic->buf);
    pic->buf = nullptr;
    if (pic->next == pic) {
        c->pics = nullptr;
    } else {
        pic->prev->next = pic->next;
        pic->next->prev = pic->prev;
        // The head passes to the next picture. The layout below must run after the unlinking, so
        // that another picture can take over the main area.
        if (c->pics == pic) c->pics = pic->next;
    }
    --c->pic_counts;
    mcanvas__layout(c);
    len_str_clear(&pic->frame_type);
    std::memset(pic->tag, 0, sizeof pic->tag);
    std::free(pic);
    return 0;
}

// Converts a frame into the picture's buffer; the canvas shows it after the next mcanvas_draw.
// Size and type decide between reusing the buffer and context and building them anew.
int64_t mcanvas_pic_draw(mcanvas_pic *pic, const scale_image *src) {
    if (!pic_live(pic) || !canvas_live(pic->canvas) || !src || src->width < 2 || src->height < 2 ||
        src->left < 0 || src->top < 0 || !src->type.data || src->type.len == 0) {
        log_pic(pic, src, "failed with invalid param.", MLOG_AT);
        return -1;
    }
    const int64_t ew = even(src->width), eh = even(src->height);
    scale_ctx &fc = pic->frame_ctx;
    const bool same = pic->buf && fc.src.width == ew && fc.src.height == eh &&
                      len_str_view(pic->frame_type) == len_str_view(src->type) &&
                      !(pic->flags & MCANVAS_PIC_POS_PENDING);
    if (same) {
        fc.src = *src;
        // The context uses the picture's own copy of the type text, so it does not depend on the
        // caller's text after the call.
        fc.src.type = pic->frame_type;
        fc.src.width = ew, fc.src.height = eh;
    } else {
        const int64_t size = ew * eh * 3 / 2;
        if (pic->buf) {
            scale_uninit(&fc);
            std::free(pic->buf);
            // Cleared at once, so if a later step fails the picture counts as one without a frame
            // and is passed over by the layout and by drawing.
            pic->buf = nullptr, pic->buf_size = 0;
        }
        auto *buf = static_cast<unsigned char *>(std::calloc(1, size_t(size)));
        if (!buf || len_str_dup(&pic->frame_type, src->type.len, src->type.data) != 0) {
            std::free(buf);
            MLOG_T(1,
                   "err: mcanvas_pic_draw(pic[%p], src[%p{type[%s], width[%ld], height[%ld]}]) failed when "
                   "malloc "
                   "buff[%ld]. %s:%d\n",
                   static_cast<void *>(pic), static_cast<const void *>(src), src->type.data, long(src->width),
                   long(src->height), long(size), MLOG_AT);
            return -2;
        }
        fc = scale_ctx{};
        fc.src = *src;
        fc.src.type = pic->frame_type;
        fc.src.width = ew, fc.src.height = eh;  // the frame's odd last row or column is left out
        fc.dst.type = len_str_of("yuv/420p");
        fc.dst.planes = 3;
        fc.dst.plane[0] = {ew, buf};
        fc.dst.plane[1] = {ew / 2, buf + ew * eh};
        // Luma plus one quarter for the second plane: at 640x360 that is 230400 * 5 / 4 = 288000.
        // The division is exact because both sides are even.
        fc.dst.plane[2] = {ew / 2, buf + ew * eh * 5 / 4};
        fc.dst.width = ew, fc.dst.height = eh;
        if (scale_init(&fc) != 0) {
            std::free(buf);
            log_pic(pic, src, "failed when scale_init().", MLOG_AT);
            return -3;
        }
        // Stored before the refresh and the placement, as both take a picture without a buffer for
        // one without a frame.
        pic->buf = buf, pic->buf_size = size;
        mcanvas_obj *c = pic->canvas;
        // Only a canvas that takes its size from frames is sized again, and only for a picture
        // that is alone or has priority; an ordinary thumbnail leaves the size as it is.
        if (c->derived && (c->pic_counts == 1 || (pic->flags & kPriority))) {
            const mcanvas_desc d = c->desc;
            if (mcanvas_refresh(c, &d) != 0) {
                scale_uninit(&fc);
                std::free(pic->buf);
                pic->buf = nullptr, pic->buf_size = 0;
                log_pic(pic, src, "failed when mcanvas_resize().", MLOG_AT);
                return -4;
            }
        }
        // Needed even after the refresh, which skips the layout when neither size nor content
        // changed, while this picture has a new buffer.
        if (mcanvas__pic_update_pos(pic) != 0) {
            log_pic(pic, src, "failed when mcanvas_pic_get_pos().", MLOG_AT);
            return -5;
        }
    }
    if (scale_transform(&fc) != 0) {
        log_pic(pic, src, "failed when scale_transform().", MLOG_AT);
        return -6;
    }
    pic->flags |= MCANVAS_PIC_NEW_FRAME;
    ++pic->frames;
    return 0;
}

// Draws in ring order, from the bottom up. Once one picture is drawn, those after it are drawn
// again because they may overlap it: of three with a new frame in the second, the second and third
// are drawn.
int64_t mcanvas_draw(mcanvas_obj *canvas) {
    if (!canvas_live(canvas)) {
        MLOG_T(1, CANVAS_HEAD ") failed with invalid param. %s:%d\n", CANVAS_ARGS("mcanvas_draw", canvas),
               MLOG_AT);
        return -1;
    }
    mcanvas_pic *head = canvas->pics, *p = head;
    if (!head) return 0;
    bool drawn = false;
    do {
        if (p->buf && p->place_inited && !(p->flags & MCANVAS_PIC_POS_PENDING) &&
            ((p->flags & MCANVAS_PIC_NEW_FRAME) || drawn)) {
            if (scale_transform(&p->place_ctx) != 0) {
                MLOG_T(1, CANVAS_HEAD ") failed when scale_transform(). %s:%d\n",
                       CANVAS_ARGS("mcanvas_draw", canvas), MLOG_AT);
                // Pictures drawn before the failure have already changed the buffer, so the
                // revision rises here too.
                if (drawn) ++canvas->draw_rev;
                return -2;
            }
            // Cleared only after success, so a frame that failed is tried again at the next call.
            p->flags &= ~int64_t(MCANVAS_PIC_NEW_FRAME);
            drawn = true;
        }
        p = p->next;
    } while (p != head);
    if (drawn) ++canvas->draw_rev;
    return 0;
}

int64_t mcanvas_pic_query(mcanvas_obj *canvas, mcanvas_pic_info *info) {
    if (!canvas_live(canvas) || !info) {
        MLOG_T(1, CANVAS_HEAD ") failed with invalid param. %s:%d\n",
               CANVAS_ARGS("mcanvas_pic_query", canvas), MLOG_AT);
        return -1;
    }
    *info = mcanvas_pic_info{};
    int64_t sw = 0, sh = 0;
    bool background_seen = false;
    mcanvas_pic *head = canvas->pics, *p = head;
    if (head) {
        do {
            // The first picture with any priority is the background, even without a frame; its
            // size then stays 0 and no later picture takes its place.
            if (!background_seen && (p->flags & kPriority)) {
                background_seen = true;
                if (p->frames > 0) info->background = frame_size(p);
            }
            if (p->frames > 0) {
                const mcanvas_size s = frame_size(p);
                // The first frame seeds both limits; otherwise the minimum would stay at 0.
                if (info->counts == 0) info->max = info->min = s;
                // Width and height are tracked apart, so the result may be a size that no picture
                // has: 1280x720 and 720x1280 give a maximum of 1280x1280 and a minimum of 720x720.
                if (s.width > info->max.width) info->max.width = s.width;
                if (s.height > info->max.height) info->max.height = s.height;
                if (s.width < info->min.width) info->min.width = s.width;
                if (s.height < info->min.height) info->min.height = s.height;
                sw += s.width, sh += s.height;
                ++info->counts;
            }
            p = p->next;
        } while (p != head);
    }
    // Whole-number averages over the pictures that have had a frame; with none they stay 0 and
    // nothing is divided.
    if (info->counts) info->average = {sw / info->counts, sh / info->counts};
    info->canvas = {canvas->width, canvas->height};
    return 0;
}
