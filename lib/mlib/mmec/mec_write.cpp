// mec_write: packs the app writes into a chl (microphone PCM or AAC, camera pictures or H.264),
// paced, converted to the chl's video-in picture when needed, and handed to the chl's capture
// channel.
#include <strings.h>

#include <cstring>

#include "mcore/printf_ex.h"
#include "mcore/wav.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmec/mec_param.h"
#include "mmedia/media_clock.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmec.mec")

namespace {

int as_int(uint64_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

bool is_ci(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len == n && strncasecmp(s.data, word, n) == 0;
}

bool has_data_source(const mec_chl *chl) {
    const mec_param_stream *head = chl->desc ? chl->desc->srcs : nullptr;
    if (const mec_param_stream *n = head) do {
            if (n->url.len >= 6 && std::memcmp(n->url.data, "data:/", 6) == 0) return true;
            n = n->next;
        } while (n != head);
    return false;
}

bool channel_live(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    return c && media__channel_live(c);
}

#define WRITE_LOG(level, word, tail, ...)                                                                    \
    MLOG_T(level, word ": mec_write(mec[%p], pack[%p{chl_id[%ld], %.*s/%.*s, len[%ld]}]) " tail,             \
           static_cast<void *>(e), static_cast<const void *>(p), static_cast<long>(p->chl_id),               \
           as_int(p->type->major.len), p->type->major.data, as_int(p->type->minor.len), p->type->minor.data, \
           static_cast<long>(p->data_len) __VA_OPT__(, ) __VA_ARGS__)

// Rows and row bytes a plane of a raw picture needs (0 rows: no such plane).
struct plane_need {
    int64_t rows;
    int64_t row_bytes;
};
// The planes a format needs at w × h, or false for a format the scaler does not take.
bool planes_needed(const len_str &minor, int64_t w, int64_t h, plane_need out[3], uint64_t *counts) {
    if (is_ci(minor, "bgr/24")) {
        out[0] = {h, w * 3};
        *counts = 1;
    } else if (is_ci(minor, "yuv/yuyv")) {
        out[0] = {h, w * 2};
        *counts = 1;
    } else if (is_ci(minor, "yuv/420sp")) {
        out[0] = {h, w};
        out[1] = {(h + 1) / 2, w};
        *counts = 2;
    } else if (is_ci(minor, "yuv/420p")) {
        out[0] = {h, w};
        out[1] = out[2] = {(h + 1) / 2, (w + 1) / 2};
        *counts = 3;
    } else {
        return false;
    }
    return true;
}

// A conversion run straight into the sample's payload (see convert_video).
struct picture_fill {
    mec_chl *chl;
    bool failed;
};

// Runs the chl's scaler into a sample laid out as the video-in picture. Called with E released:
// the chl is held, and its video-in flag keeps other writers off its scaler.
int64_t fill_picture(void *ref, uint8_t *out, uint64_t size) {
    auto *f = static_cast<picture_fill *>(ref);
    mec_chl *chl = f->chl;
    scale_ctx &sc = chl->scaler;
    if (size < chl->video_in_buf_size) return -1;
    const scale_image keep = sc.dst;
    for (int64_t i = 0; i < sc.dst.planes; ++i)
        sc.dst.plane[i].data = out + (keep.plane[i].data - chl->video_in_buf);
    f->failed = scale_transform(&sc) != 0;
    sc.dst = keep;
    return f->failed ? -1 : 0;
}

// Hands a pack to the capture channel with E released: the channel and the chl are held meanwhile.
// `fill`: the picture is converted into the sample by the chl's scaler (out only describes it).
int64_t write_to_capture(mec_obj *e, mec_chl *chl, media_channel *c, const mec_pack *p, const mec_pack *out,
                         bool fill = false) {
    if (!c || !channel_live(c)) {
        WRITE_LOG(1, "err", "failed with invalid channel. %s:%d\n", MLOG_AT);
        return -13;
    }
    mec__graph_hold(c);
    mec__chl_hold(chl);
    mec__engine_hold(e);
    int64_t r = 0;
    picture_fill f{chl, false};
    {
        mec__unlock_guard unlocked(MLOG_AT);
        r = fill ? mea_write_sample_filled(c, out, fill_picture, &f) : mea_write_sample(c, out);
    }
    mec__engine_release(e);
    mec__chl_release(chl);
    mec__graph_release(c);
    if (f.failed) {
        WRITE_LOG(1, "err", "failed when scale_transform(). %s:%d\n", MLOG_AT);
        return -12;
    }
    if (r < 0) {
        WRITE_LOG(1, "err", "failed when mea_write_sample(). %s:%d\n", MLOG_AT);
        return -13;
    }
    return 0;
}

// The conversion of a raw picture into the chl's video-in picture (E held; the caller owns the
// chl's video-in buffer). The pack to write, or null with *code set. A conversion that writes the
// whole video-in picture is left to run straight into the sample (*fill set: the pack then only
// describes the picture); one that writes part of it converts into the buffer, which keeps the
// rest.
const mec_pack *convert_video(mec_obj *e, mec_chl *chl, const mec_pack *p, int64_t *code, bool *fill) {
    const mec_pack_type *t = p->type;
    const auto w = static_cast<int64_t>(t->width);
    const auto h = static_cast<int64_t>(t->height);
    if (!t->width || !t->height || !t->plane_counts || t->width > 16384 || t->height > 16384 ||
        t->plane_counts > 7) {
        WRITE_LOG(1, "err", "invalid video format. %s:%d\n", MLOG_AT);
        *code = -13;
        return nullptr;
    }
    const len_str &minor = t->minor;
    if (minor.len >= 4 && std::memcmp(minor.data, "h264", 4) == 0) return p;
    if (w == chl->video_in_width && h == chl->video_in_height && is_ci(minor, "yuv/420p") &&
        t->rotation == 0) {
        if (p->data_len < static_cast<uint64_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2))) {
            WRITE_LOG(1, "err", "invalid video format. %s:%d\n", MLOG_AT);
            *code = -13;
            return nullptr;
        }
        return p;
    }
    if (!chl->video_in_buf) {
        WRITE_LOG(1, "err", "failed when missing video.input buffer. %s:%d\n", MLOG_AT);
        *code = -13;
        return nullptr;
    }
    scale_ctx &sc = chl->scaler;
    const bool same = std::memcmp(sc.tag, "scal", 4) == 0 && sc.src.type.len == minor.len &&
                      strncasecmp(sc.src.type.data, minor.data, minor.len) == 0 &&
                      sc.radians == t->rotation && chl->scaler_width == w && chl->scaler_height == h;
    if (!same) {
        if (!is_ci(minor, "bgr/24") && !is_ci(minor, "yuv/420sp") && !is_ci(minor, "yuv/420p") &&
            !is_ci(minor, "yuv/yuyv")) {
            WRITE_LOG(1, "err", "unsupported video pack type. %s:%d\n", MLOG_AT);
            *code = -10;
            return nullptr;
        }
        if (t->rotation != 0 && !is_ci(minor, "yuv/420sp")) {
            WRITE_LOG(1, "err", "radians convert just support yuv/420sp|yuv/420sp now. %s:%d\n", MLOG_AT);
            *code = -11;
            return nullptr;
        }
        if (std::memcmp(sc.tag, "scal", 4) == 0) scale_uninit(&sc);
        chl->scaler_width = chl->scaler_height = 0;
        const mcanvas_rect src{0, 0, w, h};
        const mcanvas_rect dst{0, 0, chl->video_in_width, chl->video_in_height};
        mcanvas_rect src_cut{};
        mcanvas_rect dst_cut{};
        if (mcanvas_pic_get_pos(chl->video_in_position, t->rotation, 2, 2, &src, &dst, &src_cut, &dst_cut)) {
            WRITE_LOG(1, "err", "failed when mec__pic_get_pos(). %s:%d\n", MLOG_AT);
            *code = -11;
            return nullptr;
        }
        // The type text lives in the chl's record: the pack's goes with the call.
        const size_t n = minor.len < sizeof chl->scaler_type - 1 ? minor.len : sizeof chl->scaler_type - 1;
        std::memcpy(chl->scaler_type, minor.data, n);
        chl->scaler_type[n] = 0;
        sc.src.type = len_str{n, chl->scaler_type};
        sc.src.left = src_cut.left;
        sc.src.top = src_cut.top;
        sc.src.width = src_cut.width;
        sc.src.height = src_cut.height;
        sc.dst.left = dst_cut.left;
        sc.dst.top = dst_cut.top;
        sc.dst.width = dst_cut.width;
        sc.dst.height = dst_cut.height;
        sc.radians = t->rotation;
        sc.src.planes = static_cast<int64_t>(t->plane_counts > 4 ? 4 : t->plane_counts);
        for (int64_t i = 0; i < sc.src.planes; ++i)
            sc.src.plane[i] = scale_plane{t->planes[i].stride ? t->planes[i].stride : 1, chl->video_in_buf};
        if (scale_init(&sc)) {
            WRITE_LOG(1, "err", "failed when scale_init(). %s:%d\n", MLOG_AT);
            *code = -11;
            return nullptr;
        }
        chl->scaler_width = w;
        chl->scaler_height = h;
        std::memset(chl->video_in_buf, 0, chl->video_in_buf_size);
    }
    // The pack's planes lie one after another in its data: each must hold the rows the format
    // needs, and all of them must lie inside the data.
    plane_need need[3] = {};
    uint64_t need_counts = 0;
    planes_needed(minor, w, h, need, &need_counts);
    if (t->plane_counts < need_counts) {
        WRITE_LOG(1, "err", "invalid video format. %s:%d\n", MLOG_AT);
        *code = -13;
        return nullptr;
    }
    auto *base = static_cast<unsigned char *>(p->data);
    uint64_t offset = 0;
    sc.src.planes = static_cast<int64_t>(t->plane_counts > 4 ? 4 : t->plane_counts);
    for (uint64_t i = 0; i < t->plane_counts; ++i) {
        const mec_pack_plane &pl = t->planes[i];
        const uint64_t step = static_cast<uint64_t>(pl.stride < 0 ? -pl.stride : pl.stride);
        const bool fits = i >= need_counts || (static_cast<int64_t>(step) >= need[i].row_bytes &&
                                               static_cast<int64_t>(pl.lines) >= need[i].rows);
        const uint64_t bytes = step * pl.lines;
        if (!fits || (pl.lines && bytes / pl.lines != step) || bytes > p->data_len - offset) {
            WRITE_LOG(1, "err", "failed with planes[%ld] out of the pack data. %s:%d\n", static_cast<long>(i),
                      MLOG_AT);
            *code = -13;
            return nullptr;
        }
        if (i < 4) {
            unsigned char *first = base + offset;
            // A plane stored bottom-up starts, for the scaler, at its last line in memory.
            if (pl.stride < 0 && pl.lines) first += (pl.lines - 1) * step;
            sc.src.plane[i] = scale_plane{pl.stride, first};
        }
        offset += bytes;
    }
    *fill = sc.dst.left == 0 && sc.dst.top == 0 && sc.dst.width == chl->video_in_width &&
            sc.dst.height == chl->video_in_height;
    if (!*fill && scale_transform(&sc)) {
        WRITE_LOG(1, "err", "failed when scale_transform(). %s:%d\n", MLOG_AT);
        *code = -12;
        return nullptr;
    }
    chl->video_in_pack.time_stamp = p->time_stamp;
    chl->video_in_pack.sample_id = p->sample_id;
    chl->video_in_pack.flags = p->flags;
    (void)e;
    return &chl->video_in_pack;
}

}  // namespace

int64_t mec_write(mec_obj *e, mec_pack *p) {
    mec__lock_guard g(MLOG_AT);
    if (!mec__engine_valid(e) || !p || p->chl_id <= 0 || !p->type || !p->type->major.len ||
        !p->type->major.data || !p->type->minor.len || !p->type->minor.data) {
        MLOG_T(1, "err: mec_write(mec[%p], pack[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(e), static_cast<void *>(p), MLOG_AT);
        return -1;
    }
    mec_chl *chl = mec__chl_find(e, p->chl_id);
    if (!chl || !has_data_source(chl)) {
        WRITE_LOG(1, "err", "unknown publish chl-id. %s:%d\n", MLOG_AT);
        return -3;
    }
    const len_str &major = p->type->major;
    if (is_ci(major, "video")) {
        if (!chl->video_capture) {
            WRITE_LOG(1, "err", "failed when missing video.input channel, but input video data. %s:%d\n",
                      MLOG_AT);
            return -14;
        }
        const uint64_t now = media_clock_get()->tick_ms();
        ++chl->video_offered;
        ++chl->video_window_offered;
        chl->video_last_tick = now;
        const uint64_t interval = chl->video_interval;
        if (interval * chl->video_window_accepted > interval + (now - chl->video_window_start)) return 0;
        ++chl->video_window_accepted;
        if (now - chl->video_window_start >= 1000) {
            chl->video_window_start = now;
            chl->video_window_offered = 0;
            chl->video_window_accepted = 0;
        }
        // One writer at a time converts into and writes from the chl's video-in buffer.
        mec__chl_hold(chl);
        mec__engine_hold(e);
        while (chl->video_in_busy && mec__chl_valid(chl) && mec__engine_valid(e))
            mec__wait_for(mec__callbacks_cv(), 5, MLOG_AT);
        int64_t r = -13;
        if (mec__chl_valid(chl) && mec__engine_valid(e)) {
            chl->video_in_busy = 1;
            int64_t code = 0;
            bool fill = false;
            const mec_pack *out = convert_video(e, chl, p, &code, &fill);
            r = out ? write_to_capture(e, chl, chl->video_capture, p, out, fill) : code;
            chl->video_in_busy = 0;
            mec__callbacks_cv().notify_all();
        } else {
            WRITE_LOG(1, "err", "failed with invalid channel. %s:%d\n", MLOG_AT);
        }
        if (r) WRITE_LOG(1, "err", "failed when mec_write_video_pack(). %s:%d\n", MLOG_AT);
        mec__engine_release(e);
        mec__chl_release(chl);
        return r;
    }
    if (is_ci(major, "audio")) {
        if (!chl->audio_capture) {
            WRITE_LOG(1, "err", "failed when missing audio.input channel, but input audio data. %s:%d\n",
                      MLOG_AT);
            return -14;
        }
        const len_str &minor = p->type->minor;
        const bool pcm = is_ci(minor, "pcm");
        if (!pcm && !(minor.len >= 3 && std::memcmp(minor.data, "aac", 3) == 0)) {
            WRITE_LOG(1, "err", "failed when invalid audio format. %s:%d\n", MLOG_AT);
            return -15;
        }
        if (pcm) {
            if (!chl->audio_in_bytes) {
                chl->audio_in_first_ts = p->time_stamp;
                if (!chl->audio_wave_log)
                    chl->audio_wave_log =
                        wav_log_open("lib.mlib.mmec.mec", "in", static_cast<int64_t>(chl->id),
                                     p->type->sample_bits, p->type->sample_rate, p->type->channels);
            }
            chl->audio_in_bytes += p->data_len;
            if (chl->audio_wave_log && p->data && p->data_len)
                wav_write(chl->audio_wave_log, p->data_len, p->data,
                          static_cast<int64_t>(p->time_stamp - chl->audio_in_first_ts));
        }
        return write_to_capture(e, chl, chl->audio_capture, p, p);
    }
    WRITE_LOG(1, "err", "unknown media-type. %s:%d\n", MLOG_AT);
    return -10;
}
