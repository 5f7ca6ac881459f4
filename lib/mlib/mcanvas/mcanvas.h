// mcanvas: a software frame buffer in one pixel format on which the decoded pictures of several
// video channels are placed and composited: one main picture over the content rectangle and
// thumbnails stacked up the right edge.
//
// All pixel work is done by the converter (mscale): each picture converts every incoming frame
// into its own YUV 4:2:0 buffer, and converts that buffer into its area of the canvas when the
// canvas is composited. No lock: every call for one canvas comes under its owner's lock.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"
#include "mscale/scale.h"

struct mcanvas_desc {
    int64_t max_pics;          // the main picture and max_pics - 1 thumbnails fill the canvas (>= 2)
    int64_t vertical_reverse;  // rows stored bottom-up
    int64_t width, height;     // content size wanted; 0 derives it
    double aspect_tatio;       // width over height; 0 or less: none
    struct {
        int64_t power_2;  // pad each side to a power of two
        int64_t align;    // pad each side to a multiple of this (0: none; wins over power_2)
        int64_t origin;   // content at the top-left instead of centred
    } padding;
};

struct mcanvas_rect {
    int64_t left, top, width, height;
};

struct mcanvas_plane {
    int64_t step;        // signed: negative with vertical reverse
    int64_t line_bytes;  // bytes of one row
    int64_t size;        // bytes of the plane
    int64_t rows;
    unsigned char *data;  // the first row (the last one in memory with vertical reverse)
};

struct mcanvas_pic;

struct mcanvas_obj {
    char tag[8];  // "mcvs    "
    len_str type;
    int64_t bytes_per_pixel;  // 0 for "yuv/420p" and for an unknown type
    mcanvas_desc desc;
    int64_t width, height;  // padded size
    int64_t derived;        // the content size followed a picture's frame
    mcanvas_rect content;
    int64_t buf_size;
    unsigned char *buf;
    int64_t planes;
    mcanvas_plane plane[3];
    int64_t pic_counts;
    mcanvas_pic *pics;   // ring, head first
    int64_t layout_rev;  // raised when the buffer was rebuilt or the content rectangle moved
    int64_t draw_rev;    // raised by every composite that changed pixels
};

enum : int64_t {
    MCANVAS_PIC_FIT_MASK = 0x7,
    MCANVAS_PIC_LOW = 0x80,
    MCANVAS_PIC_HIGH = 0x100,
    MCANVAS_PIC_POS_PENDING = 0x200,
    MCANVAS_PIC_NEW_FRAME = 0x400,
};

struct mcanvas_pic {
    char tag[8];  // "mcvp    "
    mcanvas_obj *canvas;
    mcanvas_pic *prev, *next;
    int64_t flags;  // fit mode (bits 0-2), priorities 0x80 / 0x100, 0x200 pending, 0x400 new frame
    mcanvas_rect area;
    scale_ctx frame_ctx;  // incoming frame -> the picture's YUV 4:2:0 buffer
    scale_ctx place_ctx;  // the picture's buffer -> its area of the canvas
    int64_t place_inited;
    len_str frame_type;  // owned copy of the last frame's type (the frame context points at it)
    int64_t buf_size;
    unsigned char *buf;
    int64_t frames;
};

struct mcanvas_size {
    int64_t width, height;
};

struct mcanvas_pic_info {
    int64_t counts;
    mcanvas_size max, min, average, background, canvas;
};

// A canvas of `type` ("bgr/24", "rgb/24", "bgr/565", "bgra/32", "rgba/32" or "yuv/420p"), laid
// out by `desc`. An unknown type is logged and gives a canvas without pixels. Null on failure.
mcanvas_obj *mcanvas_create(const len_str *type, const mcanvas_desc *desc);
// Recomputes the sizes from `desc`; rebuilds the buffer and re-lays the pictures when needed.
// 0; -1 bad arguments; -3 / -4 the YUV / RGB buffer could not be allocated.
int64_t mcanvas_refresh(mcanvas_obj *canvas, const mcanvas_desc *desc);
// Frees the canvas (its pictures must be destroyed before). 0 or -1.
int64_t mcanvas_destroy(mcanvas_obj *canvas);
// "center" 1, "fit" 2, "fill" 3, "stretch" 4 (case-blind); anything else gives `def`.
int64_t mcanvas_fit_mode_from_name(const len_str *name, int64_t def);
// Places `src` in `canvas` by fit mode `type`. 0; -1 a size is 0 or below; -2 a mode above 4.
int64_t mcanvas_pic_get_pos(int64_t type, int64_t radians, int64_t pos_align, int64_t size_align,
                            const mcanvas_rect *src, const mcanvas_rect *canvas, mcanvas_rect *src_cut,
                            mcanvas_rect *canvas_dst);
mcanvas_pic *mcanvas_pic_create(mcanvas_obj *canvas, int64_t flag);
int64_t mcanvas_pic_destroy(mcanvas_pic *pic);
// Converts one frame into the picture. 0; -1 bad arguments; -2 buffer; -3 frame context;
// -4 canvas re-size; -5 placement; -6 conversion.
int64_t mcanvas_pic_draw(mcanvas_pic *pic, const scale_image *src);
// Composites the pictures with new frames (and those after them) into the canvas. 0, -1, -2.
int64_t mcanvas_draw(mcanvas_obj *canvas);
int64_t mcanvas_pic_query(mcanvas_obj *canvas, mcanvas_pic_info *info);

// Internal steps, exposed for the engine and tests.
int64_t mcanvas__layout(mcanvas_obj *canvas);
int64_t mcanvas__pic_update_pos(mcanvas_pic *pic);
