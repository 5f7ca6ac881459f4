// scale: copies one rectangle of a picture into a rectangle of another, converting the pixel
// format, zooming and (for "yuv/420sp" sources) turning by quarter turns.
//
// A caller fills the two descriptions and the rotation, runs scale_init once (the converter of
// the pair is chosen from a fixed table), scale_transform per picture (plane pointers may change
// between calls, sizes, types and rotation may not), and scale_uninit before another init.
// No locks: a context belongs to one thread at a time.
//
// Pixel formats: "yuv/420p", "yuv/yv12", "yuv/420sp" (V,U pairs), "yuv/422sp", "yuv/yuyv",
// "yuv/yvyu", "yuv/uyvy", "yuv/vyuy", "bgr/24", "rgb/24", "bgr/565", "bgra/32", "rgba/32".
// A "yuv/420sp" or "yuv/422sp" source converted to "yuv/420p" of the same size may share its luma
// plane with the destination (destination plane 0 at the source's luma rectangle, with the same
// step): the luma is then left in place and only the chroma is written.
// Geometry is even: sizes, lefts and tops must be even. A negative line step walks upwards
// (the plane pointer then addresses the last row in memory order, the picture's first row).
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

struct scale_plane {
    int64_t step;         // bytes from one row to the next, signed
    unsigned char *data;  // the picture's first row
};

struct scale_image {
    len_str type;  // pixel format name, compared without regard to case
    int64_t planes;
    scale_plane plane[4];
    int64_t left, top, width, height;  // the rectangle used, in pixels
};

struct scale_ctx;
typedef int64_t (*scale_converter)(scale_ctx *ctx);

struct scale_ctx {
    char tag[8];  // "scal    " once initialised, zeros before and after release
    scale_image src, dst;
    int64_t radians;  // rotation in degrees: 0, 90, 180 or 270
    scale_converter converter;
};

// Chooses the converter. 0; -1 no ctx or a size 0 or odd (logged); -2 no converter for the pair.
int64_t scale_init(scale_ctx *ctx);
// Converts the source rectangle into the destination rectangle. 0; -1 when the context is not
// initialised, a description is unusable (logged) or the converter refuses the pictures.
int64_t scale_transform(scale_ctx *ctx);
// Forgets the converter and the tag; the descriptions stay. 0, or -1 without ctx (logged).
int64_t scale_uninit(scale_ctx *ctx);

// The converters of the table; each checks its plane counts and (without zoom) the sizes.
int64_t scale_bgr24_to_420p(scale_ctx *ctx);
int64_t scale_bgra32_blend_420p(scale_ctx *ctx);
int64_t scale_packed422_to_420p(scale_ctx *ctx);
int64_t scale_copy_420p(scale_ctx *ctx);
int64_t scale_420p_zoom(scale_ctx *ctx);
int64_t scale_yv12_to_420p(scale_ctx *ctx);
int64_t scale_sp_to_420p(scale_ctx *ctx);
int64_t scale_sp_to_420p_zoom(scale_ctx *ctx);
int64_t scale_420p_to_sp_zoom(scale_ctx *ctx);
int64_t scale_420sp_to_420p_rotate(scale_ctx *ctx);
int64_t scale_copy_bgr24(scale_ctx *ctx);
int64_t scale_420p_to_rgb(scale_ctx *ctx);
int64_t scale_420p_to_rgb_zoom(scale_ctx *ctx);

// Test hook: switches the processor-specific paths (AVX-512, AVX2, SSE2) off or back on, to check the
// portable code on the same machine; both give the same bytes. The result is the previous setting; the paths
// are only used when the processor has them.
bool scale__accel_set(bool on);
// Test hook: the highest processor path allowed (0 the portable code, 1 SSE2, 2 AVX2, 3 AVX-512),
// so that each path is checked on a processor that has a faster one. Result: the previous level.
int scale__accel_level_set(int level);
