// Copy of a decoded 4:2:0 picture into a decode channel's sample.
#include "codec_family/codec_picture.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Bytes the frame's buffers hold from `p` on; -1 when `p` lies in none of them.
int64_t bytes_from(const AVFrame *f, const uint8_t *p) {
    auto in = [p](const AVBufferRef *b) -> int64_t {
        if (!b || !b->data || p < b->data || p >= b->data + b->size) return -1;
        return static_cast<int64_t>(b->data + b->size - p);
    };
    for (const AVBufferRef *b : f->buf)
        if (const int64_t n = in(b); n >= 0) return n;
    for (int i = 0; i < f->nb_extended_buf && f->extended_buf; ++i)
        if (const int64_t n = in(f->extended_buf[i]); n >= 0) return n;
    return -1;
}

// One plane of `rows` rows of `width` bytes into `dst`. `avail` bounds what is read from `src`.
void copy_plane(const uint8_t *src, int64_t linesize, int64_t avail, uint64_t width, uint64_t rows,
                uint8_t *dst, uint8_t blank) {
    const uint64_t n = src && linesize > 0 ? std::min<uint64_t>(width, static_cast<uint64_t>(linesize)) : 0;
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t *out = dst + r * width;
        const int64_t at = static_cast<int64_t>(r) * linesize;
        if (n && at + static_cast<int64_t>(n) <= avail) {
            std::memcpy(out, src + at, n);
            if (n < width) std::memset(out + n, out[n - 1], width - n);
        } else if (r > 0) {
            std::memcpy(out, out - width, width);
        } else {
            std::memset(out, blank, width);
        }
    }
}

}  // namespace

bool codec_frame_is_yuv420p(const AVFrame *frame) {
    return frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
}

uint64_t codec_picture_size8(int64_t n) {
    return n > 0 ? (static_cast<uint64_t>(n) + 7) & ~uint64_t{7} : 0;
}

void codec_frame_copy_yuv420p(const AVFrame *f, uint64_t w8, uint64_t h8, uint8_t *dst) {
    const uint64_t rows[3] = {h8, h8 / 2, h8 / 2};
    const uint64_t width[3] = {w8, w8 / 2, w8 / 2};
    const int64_t declared_rows[3] = {f->height, (f->height + 1) / 2, (f->height + 1) / 2};
    for (int p = 0; p < 3; ++p) {
        const int64_t linesize = f->linesize[p];
        int64_t avail = f->data[p] ? bytes_from(f, f->data[p]) : 0;
        // A frame without buffer references: trust its own geometry.
        if (avail < 0) avail = linesize > 0 ? linesize * declared_rows[p] : 0;
        copy_plane(f->data[p], linesize, avail, width[p], rows[p], dst, p ? 0x80 : 0x00);
        dst += width[p] * rows[p];
    }
}
