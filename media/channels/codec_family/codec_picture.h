// A decoded picture (libavutil frame) copied into the planar 4:2:0 sample layout of the decode
// channels: W8 x H8 luma bytes (the picture's size rounded up to multiples of 8), then the U and
// the V plane of W8/2 x H8/2 bytes each, no padding between rows or planes.
#pragma once
#include <cstdint>

struct AVFrame;

// Whether the frame is 8-bit planar 4:2:0 (AV_PIX_FMT_YUV420P or AV_PIX_FMT_YUVJ420P).
bool codec_frame_is_yuv420p(const AVFrame *frame);
// W8 or H8 of a picture dimension: rounded up to a multiple of 8 (0 for none).
uint64_t codec_picture_size8(int64_t n);
// Bytes of a W8 x H8 sample.
inline uint64_t codec_picture_bytes(uint64_t w8, uint64_t h8) {
    return w8 * h8 + w8 * h8 / 2;
}
// Copies the frame's planes into `dst` (codec_picture_bytes(w8, h8) bytes). Each row copy is bounded
// by the plane's line size and by the bytes its buffer really holds from the row on; what the
// planes do not cover is filled from the nearest copied byte (row end, or the row above).
void codec_frame_copy_yuv420p(const AVFrame *frame, uint64_t w8, uint64_t h8, uint8_t *dst);
