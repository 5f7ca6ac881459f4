// Media for the app: decoded pictures onto the canvas (and the composed canvas to on_pack), PCM
// into the mixer, encoded samples to on_pack. Called by the endpoint channels without any graph
// lock held.
#include <cstring>

#include "maud_mixer/aud_mixer.h"
#include "mcore/printf_ex.h"
#include "mmec/mec.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_clock.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmec.mec_chl")

namespace {

uint64_t now_ms() {
    return media_clock_get()->tick_ms();
}

bool chl_usable(const mec_chl *chl) {
    return mec__chl_valid(chl) && chl->engine && mec__engine_valid(chl->engine);
}

len_str lstr(const char *word) {
    return len_str{std::strlen(word), const_cast<char *>(word)};
}

bool starts(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len >= n && std::memcmp(s.data, word, n) == 0;
}

// Paces one kind of delivery: the k-th of the window is due once k × interval ms of it passed;
// a window lasts a second. True when due (counted).
bool pace(uint64_t now, uint64_t interval, uint64_t *window_start, uint64_t *window_offered,
          uint64_t *window_done) {
    ++*window_offered;
    const uint64_t k = *window_done + 1;
    if (k * interval > now - *window_start) return false;
    *window_done = k;
    if (now - *window_start >= 1000) {
        *window_start = now;
        *window_offered = 0;
        *window_done = 0;
    }
    return true;
}

// Waits (E released) until no other thread's pack callback reads the canvas buffer. False when
// the caller must leave the canvas alone: it is itself inside such a callback while others run,
// or the chl or engine went meanwhile. The chl is held by the caller.
bool canvas_free(mec_chl *chl) {
    mec_obj *e = chl->engine;
    while (chl_usable(chl) && e->canvas_busy > mec__own_canvas_busy(e)) {
        if (mec__own_canvas_busy(e)) return false;
        mec__wait_for(mec__callbacks_cv(), 5, MLOG_AT);
    }
    return chl_usable(chl);
}

// Hands one pack to on_pack with E released; the counters show the callback meanwhile.
void deliver(mec_obj *e, mec_pack *pack, uint64_t mec_obj::*counter) {
    const mec_on_pack_fn fn = e->on_pack;
    void *ref = e->ref;
    ++(e->*counter);
    ++e->cb_all;
    mec__engine_hold(e);
    mec__callback_enter(e);
    mec__canvas_busy_enter(e);
    mec__unlock(MLOG_AT);
    fn(e, pack, ref);
    mec__lock(MLOG_AT);
    mec__canvas_busy_leave(e);
    --(e->*counter);
    --e->cb_all;
    mec__callback_leave(e);
    mec__engine_release(e);
}

// The canvas pack type for the canvas as it is now.
void canvas_type_fill(mec_obj *e) {
    const mcanvas_obj *cv = e->canvas;
    mec_pack_type &t = e->canvas_pack_type;
    const uint64_t generation = t.generation + 1;
    t = mec_pack_type{};
    t.generation = generation;
    t.major = lstr("video");
    t.minor = e->canvas_type;
    t.width = static_cast<uint64_t>(cv->width);
    t.height = static_cast<uint64_t>(cv->height);
    t.layout[0] = static_cast<uint64_t>(cv->content.left);
    t.layout[1] = static_cast<uint64_t>(cv->content.top);
    t.layout[2] = static_cast<uint64_t>(cv->content.width);
    t.layout[3] = static_cast<uint64_t>(cv->content.height);
    t.plane_counts = static_cast<uint64_t>(cv->planes > 3 ? 3 : cv->planes);
    for (uint64_t i = 0; i < t.plane_counts; ++i)
        t.planes[i] = mec_pack_plane{cv->plane[i].step, static_cast<uint64_t>(cv->plane[i].size),
                                     static_cast<uint64_t>(cv->plane[i].rows)};
}

}  // namespace

int64_t mec_chl_on_pic_video(mec_chl *chl, uint64_t sample_id, int64_t time_stamp, const scale_image *pic) {
    (void)sample_id;
    (void)time_stamp;
    mec__lock_guard g(MLOG_AT);
    if (mec__chl_gone(chl)) return mec_chl_gone;
    if (!chl_usable(chl) || !pic) {
        MLOG_T(1, "err: mec_chl_on_pic_video(chl[%p], pic[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(chl), static_cast<const void *>(pic), MLOG_AT);
        return -1;
    }
    if (!chl->pic) return -1;
    mec_obj *e = chl->engine;
    mec__chl_hold(chl);
    mec__engine_hold(e);
    struct holds {
        mec_chl *c;
        mec_obj *e;
        ~holds() {
            mec__engine_release(e);
            mec__chl_release(c);
        }
    } held{chl, e};
    const uint64_t now = now_ms();
    ++chl->pic_counts;
    chl->pic_last_tick = now;
    if (pace(now, chl->pic_interval, &chl->pic_window_start, &chl->pic_window_received,
             &chl->pic_window_drawn)) {
        // A picture of a new size may lay the canvas out again: not while a callback reads it.
        if (canvas_free(chl) && chl->pic) {
            if (const int64_t r = mcanvas_pic_draw(chl->pic, pic); r < 0) {
                MLOG_T(1, "err: mec_chl_on_pic_video(chl[%p{id[%ld]}]) failed when mec__pic_draw(). %s:%d\n",
                       static_cast<void *>(chl), static_cast<long>(chl->id), MLOG_AT);
                return r;
            }
        }
    }
    if (!e->on_pack || !e->canvas || !chl_usable(chl)) return 0;
    ++e->canvas_offered;
    e->canvas_last_tick = now;
    if (!pace(now, e->canvas_interval, &e->canvas_window_start, &e->canvas_window_offered,
              &e->canvas_window_drawn))
        return 0;
    if (!canvas_free(chl) || !e->canvas) return 0;
    if (mcanvas_draw(e->canvas) < 0) {
        MLOG_T(1, "err: mec_chl_on_pic_video(chl[%p{id[%ld]}]) failed when mec__canvas_draw(). %s:%d\n",
               static_cast<void *>(chl), static_cast<long>(chl->id), MLOG_AT);
        return 0;
    }
    if (e->canvas->buf != e->canvas_buf_seen || e->canvas->layout_rev != e->canvas_layout_seen) {
        e->canvas_buf_seen = e->canvas->buf;
        e->canvas_layout_seen = e->canvas->layout_rev;
        canvas_type_fill(e);
    }
    // Each callback gets its own records: another thread may hand the next canvas meanwhile.
    mec_pack_type type = e->canvas_pack_type;
    mec_pack pack{};
    pack.chl_id = 0;
    pack.type = &type;
    pack.data = e->canvas->buf;
    pack.data_len = static_cast<uint64_t>(e->canvas->buf_size);
    pack.sample_id = ++e->canvas_pack.sample_id;
    pack.time_stamp = now;
    e->canvas_pack.time_stamp = now;
    deliver(e, &pack, &mec_obj::cb_canvas_packs);
    return 0;
}

int64_t mec_chl_on_pcm_audio(mec_chl *chl, const audio_pcm_fmt *format, uint64_t sample_id,
                             int64_t time_stamp, const void *data, uint64_t size) {
    (void)sample_id;
    mec__lock_guard g(MLOG_AT);
    if (mec__chl_gone(chl)) return mec_chl_gone;
    if (!chl_usable(chl) || !format || !data || !size) {
        MLOG_T(1,
               "err: mec_chl_on_pcm_audio(chl[%p], data[%p], size[%ld]) failed with invalid param. %s:%d\n",
               static_cast<void *>(chl), data, static_cast<long>(size), MLOG_AT);
        return -1;
    }
    const uint64_t now = now_ms();
    ++chl->audio_counts;
    chl->audio_last_tick = now;
    if (now - chl->audio_window_start >= 1000) {
        chl->audio_window_start = now;
        chl->audio_window_counts = 0;
        chl->audio_window_bytes = 0;
    }
    ++chl->audio_window_counts;
    chl->audio_window_bytes += size;
    if (chl->mute) return 0;
    if (!chl->mixer_line ||
        aud_mixer_line_add_data(chl->mixer_line, time_stamp, 16, static_cast<int64_t>(format->sample_rate), 1,
                                static_cast<int64_t>(size), data)) {
        MLOG_T(1,
               "err: mec_chl_on_pcm_audio(chl[%p{id[%ld]}], size[%ld]) failed when aud_mixer_add_data(). "
               "%s:%d\n",
               static_cast<void *>(chl), static_cast<long>(chl->id), static_cast<long>(size), MLOG_AT);
        return -22;
    }
    return 0;
}

int64_t mec_chl_on_media_pack(mec_chl *chl, const media_sample *s) {
    mec__lock_guard g(MLOG_AT);
    // A queued sample may already be destroyed by its writer: the queue's hold keeps it (dead tag)
    // until it is delivered, so either tag of a sample is accepted here.
    if (mec__chl_gone(chl)) return mec_chl_gone;
    if (!chl_usable(chl) || !s || !media___object_valid(s, media_kind_sample) || !s->type) {
        MLOG_T(1, "err: mec_chl_on_media_pack(chl[%p], sample[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(chl), static_cast<const void *>(s), MLOG_AT);
        return -1;
    }
    // The format comes from the sample's own type: the stream may get a new one meanwhile.
    const media_type *st = s->type;
    mec_pack_type type{};
    type.generation = st->user;
    type.major = st->major;
    type.minor = st->minor;
    uint64_t mec_obj::*counter = nullptr;
    if (st->major.len == 5 && std::memcmp(st->major.data, "video", 5) == 0 && starts(st->minor, "h264")) {
        ++chl->pic_counts;
        if (st->format && st->format_len >= sizeof(video_h264_fmt)) {
            const auto *f = static_cast<const video_h264_fmt *>(st->format);
            type.width = f->width;
            type.height = f->height;
            type.h264.sets.counts = 2;
            type.h264.sets.sps = len_str{f->sps_len > 128 ? 128 : f->sps_len,
                                         reinterpret_cast<char *>(const_cast<uint8_t *>(f->sps))};
            type.h264.sets.pps = len_str{f->pps_len > 128 ? 128 : f->pps_len,
                                         reinterpret_cast<char *>(const_cast<uint8_t *>(f->pps))};
        }
        counter = &mec_obj::cb_canvas_packs;
    } else if (st->major.len == 5 && std::memcmp(st->major.data, "audio", 5) == 0 &&
               starts(st->minor, "aac")) {
        ++chl->audio_counts;
        if (st->format && st->format_len >= sizeof(audio_aac_fmt)) {
            const auto *f = static_cast<const audio_aac_fmt *>(st->format);
            type.channels = 1;
            type.sample_rate = f->sample_rate;
            type.sample_bits = 12;
            type.aac.counts = 1;
            type.aac.config = len_str{f->config_len > 16 ? 16 : f->config_len,
                                      reinterpret_cast<char *>(const_cast<uint8_t *>(f->config))};
        }
        counter = &mec_obj::cb_audio_packs;
    } else {
        return 0;
    }
    mec_obj *e = chl->engine;
    if (!e->on_pack) return 0;
    mec_pack pack{};
    pack.chl_id = static_cast<int64_t>(chl->id);
    pack.type = &type;
    pack.time_stamp = static_cast<uint64_t>(s->time_stamp);
    pack.sample_id = s->sample_id;
    pack.data = const_cast<unsigned char *>(s->data);
    pack.data_len = s->size;
    pack.flags = s->flags & 3;
    deliver(e, &pack, counter);
    return 0;
}
