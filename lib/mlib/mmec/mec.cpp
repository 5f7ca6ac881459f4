// The engine interface: engines, chls by id, control methods and their answers.
#include "mmec/mec.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "maud_mixer/aud_mixer.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "mmec/mec_chl.h"
#include "mmec/mec_audio.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmec/mec_param.h"
#include "mmedia/media_internal.h"

// Implements the engine's public calls: creating and destroying engines, creating and destroying
// chls by id, and running control methods that answer with an event record. The calls work under
// the module lock E, check the engine first and hold its record while work may release E. Figures
// from the media graph are read under a second lock G, taken after E. A control answer belongs to
// the caller and goes back through mec__event_destroy while its engine is still valid. Destroying
// an engine stops its audio thread, waits for callbacks, ends its chls and then frees its parts.
PRINTF_EX_MODULE("lib.mlib.mmec.mec")

namespace {

// Written over an engine's tag at the start of mec_destroy; it has eight characters and no
// terminator, so it is copied by size.
constexpr char kDeadTag[8] = {'M', 'E', 'C', 'O', ' ', ' ', ' ', ' '};
// Upper limit for the whole wait in mec_destroy for callbacks on other threads, not for a single
// wake-up.
constexpr int64_t kCallbackWaitMs = 1000;
constexpr uint64_t kCanvasMaxPics = 5;

// Saturates instead of wrapping, since printf takes precision and width as int: 3000000000 becomes
// 2147483647 and not a negative number.
int as_int(uint64_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Borrows the word without copying it. The result must not reach str_free or be written through,
// as the callers pass string literals.
len_str lstr(const char *word) {
    return len_str{std::strlen(word), const_cast<char *>(word)};
}

// Compares length before bytes, so "play" does not match "player" and the text needs no
// terminator. A null text or null data matches nothing.
bool is(const len_str *s, const char *word) {
    const size_t n = std::strlen(word);
    return s && s->data && s->len == n && std::memcmp(s->data, word, n) == 0;
}

// "mec[%p{magic[..], id[..], url[..]}]" of an engine; a pointer that is not one of the module's
// engines is not read.
struct engine_text {
    char s[192];
};
// Needs E held, because it walks the module's ring of engines to learn whether the pointer is one
// of them. An unknown pointer is printed as an address with an empty tag, id 0 and an empty url,
// which lets error paths log a stale engine.
engine_text engine_str(const mec_obj *e) {
    engine_text t;
    bool known = false;
    const mec_module *m = mec__module();
    if (const mec_obj *x = m->engines) do {
            known = x == e;
            x = x->next;
        } while (!known && x != m->engines);
    // The tag has no terminator, hence the precision of 4; the url is cut at 64 characters so the
    // line fits the 192-byte buffer.
    std::snprintf(t.s, sizeof t.s, "%p{magic[%.4s], id[%ld], url[%.64s]}", static_cast<const void *>(e),
                  known ? e->tag : "", known ? static_cast<long>(e->id) : 0L, known ? text_of(e->url) : "");
    return t;
}

// A text for "%p{%*.*s}" cut to `cut` characters.
int cut_len(const len_str *s, uint64_t cut) {
    // Gives the smaller of length and cut, and 0 for a null text: 200 characters with a cut of 64
    // give 64, 10 give 10.
    return s && s->data ? as_int(s->len < cut ? s->len : cut) : 0;
}
const char *cut_text(const len_str *s) {
    return s && s->data ? s->data : "";
}

// Makes a copy that the caller releases with str_free. An empty source is a success that leaves
// the output empty, so -1 means a failed allocation and nothing else. The old value of the output
// is overwritten, not freed.
int64_t str_dup(len_str *out, const len_str &src) {
    *out = len_str{0, nullptr};
    if (!src.len || !src.data) return 0;
    auto *p = static_cast<char *>(mec__alloc(src.len + 1));
    if (!p) return -1;
    std::memcpy(p, src.data, src.len);
    *out = len_str{src.len, p};
    return 0;
}

void str_free(len_str *s) {
    mec__free(s->data);
    *s = len_str{0, nullptr};
}

// Frees what an engine owns besides its record (E held).
void engine_parts_free(mec_obj *e) {
    // Each pointer is cleared after its release, and null ones are skipped, so this also works on
    // an engine whose creation stopped halfway.
    if (e->canvas) mcanvas_destroy(e->canvas);
    e->canvas = nullptr;
    if (e->mixer) aud_mixer_destroy(e->mixer);
    e->mixer = nullptr;
    mec__free(e->audio_buf);
    e->audio_buf = nullptr;
    // The pack points at the same memory as audio_buf and does not own it, so it is cleared rather
    // than freed.
    e->audio_pack.data = nullptr;
    str_free(&e->charset);
    str_free(&e->url);
    str_free(&e->reference);
    str_free(&e->canvas_type);
    str_free(&e->speaker_type);
}

// ---------------------------------------------------------------------------------------------
// Answers

// Owned copies of the answer's type and code with its status.
void answer_set(mec_event *ans, int64_t status, const char *code) {
    // The old texts are freed first because an answer may be set twice: "play" stores "succeed"
    // and replaces it with "play.failed" if the channel call fails.
    str_free(&ans->type);
    str_free(&ans->code);
    ans->status = status;
    str_dup(&ans->type, lstr("result"));
    str_dup(&ans->code, lstr(code));
}

// Channel statistics of "query" (E and then G held while the graph's figures are read).
json_object *chl_query(mec_chl *chl) {
    int64_t buffering = 0, buffer_length = 0, buffer_time = 0, buffer_percent = 0, delay_time = 0;
    int64_t video_bytes = 0, audio_bytes = 0, total_bytes = 0, played_time = 0, played_duration = 0;
    int64_t p2ping = 0, p2p_total_bytes = 0;
    {
        // G covers the walk over channels, streams and queues below and ends with this block; the
        // JSON is built after it from the collected numbers.
        media__global_guard g(MLOG_AT);
        const int64_t now = static_cast<int64_t>(media__tick_ms());
        auto add_bytes = [&](const media_type *t, uint64_t bytes) {
            // Bytes of a stream without a type, or with another major type than "audio", are added
            // to the video figure.
            const bool audio = t && t->major.len == 5 && std::memcmp(t->major.data, "audio", 5) == 0;
            (audio ? audio_bytes : video_bytes) += static_cast<int64_t>(bytes);
            total_bytes += static_cast<int64_t>(bytes);
        };
        // Tells whether a capability's protocol counts as network traffic: exactly "pack" and
        // names starting with "file." or "io." do not, any other non-empty name does. So "packet"
        // counts although "pack" does not.
        auto network = [](const media_capability *cap) {
            if (!cap || !cap->protocol.len) return false;
            const len_str &p = cap->protocol;
            auto starts = [&](const char *w) {
                const size_t n = std::strlen(w);
                return p.len >= n && std::memcmp(p.data, w, n) == 0;
            };
            return !(p.len == 4 && starts("pack")) && !starts("file.") && !starts("io.");
        };
        // The three rings are walked in turn. Sources and destinations supply byte counts,
        // destinations the played times and transforms the buffering figures.
        for (const int32_t kind : {mec_ref_source, mec_ref_destination, mec_ref_transform}) {
            channel_ref *head = kind == mec_ref_source        ? chl->srcs
                                : kind == mec_ref_destination ? chl->dsts
                                                              : chl->trans;
            // Starts afresh for each ring and, once set, stays set for the channels after it. It
            // is not set for transforms, so their bytes are not added a second time.
            bool counted = false;
            channel_ref *r = head;
            if (r) do {
                    media_channel *c = r->channel;
                    // The step to the next reference comes before the continue below, which jumps
                    // to the loop condition; stepping later would leave the loop stuck on a
                    // reference without a channel.
                    r = r->next;
                    if (!c) continue;
                    if (c->flags.load(std::memory_order_relaxed) & media_channel_flag_p2p) p2ping = 1;
                    p2p_total_bytes += static_cast<int64_t>(c->p2p_bytes.load(std::memory_order_relaxed));
                    const media_channel_class *cls = c->channel_class;
                    if (kind == mec_ref_source) counted = counted || (cls && network(cls->in_cap));
                    if (kind == mec_ref_destination) counted = counted || (cls && network(cls->out_cap));
                    // Sources ahead of the first network one in the ring give no stream figures,
                    // though their p2p flag and bytes were already taken above.
                    if (kind == mec_ref_source && !counted) continue;
                    if (counted) {
                        if (media_istream *s = c->istreams) do {
                                add_bytes(s->type, s->bytes);
                                s = s->chl_next;
                            } while (s != c->istreams);
                        if (media_ostream *s = c->ostreams) do {
                                add_bytes(s->type, s->bytes);
                                s = s->chl_next;
                            } while (s != c->ostreams);
                    }
                    media_istream *s = c->istreams;
                    if (s) do {
                            // Over several transform queues the byte length is summed, while time,
                            // delay and percent keep the largest value found.
                            if (kind == mec_ref_transform && s->queue_in_use) {
                                const media_queue *q = s->queue_in_use;
                                buffer_length += static_cast<int64_t>(s->queue_bytes);
                                int64_t span = 0;
                                // The entries form a ring, so the one before the oldest is the
                                // newest. Stamps from 1000 to 1400 give a span of 400; a single
                                // entry is its own neighbour and gives 0.
                                if (const media_queue_entry *oldest = s->queue_entries)
                                    span =
                                        oldest->istream_prev->sample->time_stamp - oldest->sample->time_stamp;
                                if (span > buffer_time) buffer_time = span;
                                // A jitter stage reports its own figure; otherwise a queue with a
                                // delay stage counts its span as the delay, and a queue with
                                // neither counts 0.
                                const int64_t delay = q->jitter ? q->jitter->jitter : q->delay ? span : 0;
                                if (delay > delay_time) delay_time = delay;
                                const bool audio = s->type && s->type->media_kind == 2;
                                if (!audio && q->delay && q->delay->buffering) {
                                    // A minimum of 0 is replaced by 1000, which also avoids
                                    // dividing by zero. A span of 400 then gives 40 percent, and
                                    // 1500 gives 150, cut to 100.
                                    const int64_t min = q->delay->buf_min ? q->delay->buf_min : 1000;
                                    int64_t percent = span * 100 / min;
                                    if (percent > 100) percent = 100;
                                    if (percent > buffer_percent) buffer_percent = percent;
                                    buffering = 1;
                                }
                            }
                            // Streams without samples are left out, as their base tick and base
                            // stamp have nothing to be measured from.
                            if (kind == mec_ref_destination && s->samples) {
                                if (now - s->base_tick > played_time) played_time = now - s->base_tick;
                                const int64_t d = s->last_deliver_time_stamp - s->base_time_stamp;
                                if (d > played_duration) played_duration = d;
                            }
                            s = s->chl_next;
                        } while (s != c->istreams);
                } while (r != head);
        }
    }
    int64_t width = chl->video_in_width;
    int64_t height = chl->video_in_height;
    // When no input width is recorded, both sizes come from the chl's canvas picture; without a
    // picture they stay as they are.
    if (!width && chl->pic) {
        width = chl->pic->area.width;
        height = chl->pic->area.height;
    }
    const int64_t frames = static_cast<int64_t>(chl->video_offered ? chl->video_offered : chl->pic_counts);
    const std::pair<const char *, int64_t> members[] = {
        {"video_width", width},
        {"video_height", height},
        {"buffering", buffering},
        {"buffer_length", buffer_length},
        {"buffer_time", buffer_time},
        {"buffer_percent", buffer_percent},
        {"delay_time", delay_time},
        {"video_frames", frames},
        {"video_bytes", video_bytes},
        {"audio_bytes", audio_bytes},
        {"total_bytes", total_bytes},
        {"played_time", played_time},
        {"played_duration", played_duration},
        {"p2ping", p2ping},
        {"p2p_total_bytes", p2p_total_bytes},
    };
    json_object *o = json_create_object(nullptr, 0, nullptr);
    for (const auto &m : members) {
        // One failed member discards the whole object, and the null then skips the remaining
        // members. The caller gets either the full set or null, which it answers with
        // "query.failed".
        if (o && !json_create_long(o, std::strlen(m.first), m.first, m.second)) {
            json_destroy(o);
            o = nullptr;
        }
    }
    return o;
}

// The first source channel of the chl that writes "pack" samples.
media_channel *chl_control_channel(mec_chl *chl) {
    // The returned channel is not held for the caller. "play", "pause" and "seek" take a hold
    // under G before they release E.
    if (channel_ref *r = chl->srcs) do {
            media_channel *c = r->channel;
            if (c && c->channel_class && c->channel_class->out_cap &&
                is(&c->channel_class->out_cap->protocol, "pack"))
                return c;
            r = r->next;
        } while (r != chl->srcs);
    return nullptr;
}

// Clamps of "canvas.resize".
int64_t size_clamp(int64_t v, int64_t hi) {
    // Zero passes through unchanged; other values, negative ones included, are brought into 16 to
    // hi. With hi 1920, 10 becomes 16 and 5000 becomes 1920.
    return v == 0 ? 0 : v < 16 ? 16 : v > hi ? hi : v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engines

mec_obj *mec_create(const mec_create_desc *desc, const len_str *params) {
    // Both texts are parsed before E is taken. The description is required; the second text may be
    // absent, but one that is given and cannot be parsed fails the creation.
    mec_engine_params *d = desc ? mec__param_for_engine_create(&desc->desc) : nullptr;
    mec_engine_params *p = desc && params ? mec__param_for_engine_create(params) : nullptr;
    const len_str *dt = desc ? &desc->desc : nullptr;
#define CREATE_ERR(tail, ...)                                                                               \
    MLOG_T(1, "err: mec_create(desc[%p{%*.*s}], params[%p{%*.*s}]) " tail, static_cast<const void *>(desc), \
           cut_len(dt, 64), cut_len(dt, 64), cut_text(dt), static_cast<const void *>(params),               \
           cut_len(params, 64), cut_len(params, 64), cut_text(params) __VA_OPT__(, ) __VA_ARGS__)
    if (!d || (params && !p)) {
        CREATE_ERR("failed with invalid param. %s:%d\n", MLOG_AT);
        mec__param_for_engine_free(d);
        mec__param_for_engine_free(p);
        return nullptr;
    }
    mec__lock(MLOG_AT);
    mec_obj *e = mec__engine_alloc(d, p);
    if (!e) {
        CREATE_ERR("failed mec__engine_alloc(). %s:%d\n", MLOG_AT);
        mec__unlock(MLOG_AT);
        mec__param_for_engine_free(d);
        mec__param_for_engine_free(p);
        return nullptr;
    }
    // The engine keeps both parsed records from here on, and mec_destroy frees them.
    e->desc = d;
    e->params = p;
    e->on_event = desc->on_event;
    e->on_pack = desc->on_pack;
    e->ref = desc->ref;
    const char *failed = nullptr;
    // The first failed copy ends the chain; the copies already made are released by
    // engine_parts_free on the failure path.
    if (str_dup(&e->charset, d->charset) || str_dup(&e->url, d->url) ||
        str_dup(&e->reference, d->reference) || str_dup(&e->canvas_type, d->canvas_type) ||
        str_dup(&e->speaker_type, d->speaker_type))
        failed = "failed when save string.";
    // With the type "none" no canvas is made and e->canvas stays null, so later users have to test
    // it.
    if (!failed && !is(&e->canvas_type, "none")) {
        // Without a params text the canvas runs at the description reader's default rate.
        e->canvas_fps = static_cast<uint64_t>(p ? p->fps : 25);
        // Whole milliseconds per picture: 25 gives 40, and 30 gives 33 because the division drops
        // the rest. A rate of 0 gives 0 instead of a division by zero.
        e->canvas_interval = e->canvas_fps ? 1000 / e->canvas_fps : 0;
        e->canvas_desc = mcanvas_desc{
            static_cast<int64_t>(kCanvasMaxPics), d->vertical_reverse, d->width, d->height, d->aspect_ratio,
            {d->power_2, d->align, d->origin}};
        if (!(e->canvas = mcanvas_create(&e->canvas_type, &e->canvas_desc)))
            failed = "failed mec__canvas_create().";
    }
    if (!failed && !is(&e->speaker_type, "none")) {
        e->sample_bits = static_cast<uint64_t>(d->sample_bits);
        e->sample_rate = static_cast<uint64_t>(d->sample_rate);
        e->channels = static_cast<uint64_t>(d->channels);
        e->frame_samples = static_cast<uint64_t>(d->frame_samples);
        if (!(e->mixer = aud_mixer_create(d->sample_bits, d->sample_rate, d->channels, d->frame_samples))) {
            failed = "failed aud_mixer_create().";
        } else {
            // Bytes of one mixed frame over all channels: 16 bits, 1024 samples and 2 channels
            // give 2 * 1024 * 2 = 4096.
            e->audio_buf_size = e->sample_bits / 8 * e->frame_samples * e->channels;
            if (!(e->audio_buf = mec__alloc(e->audio_buf_size))) failed = "failed malloc() audio buffer.";
        }
        if (!failed) {
            mec_pack_type &t = e->audio_pack_type;
            t.major = lstr("audio");
            t.minor = lstr("pcm");
            t.channels = e->channels;
            t.sample_rate = e->sample_rate;
            t.sample_bits = e->sample_bits;
            // The pack refers to the type and buffer kept by the engine, so it is valid just as
            // long as they are. Its chl_id is 0, the value mec_ctrl takes as "no chl".
            e->audio_pack.chl_id = 0;
            e->audio_pack.type = &t;
            e->audio_pack.data = e->audio_buf;
            e->audio_pack.data_len = e->audio_buf_size;
            e->run = 1;
            e->speaker_thread = static_cast<uint64_t>(d->speaker_thread);
            // Without the thread nothing takes the frames from the mixer.
            if (e->speaker_thread && mec__audio_thread_start(e)) failed = "failed mec__buf_create().";
        }
    }
    if (failed) {
        // Starting the audio thread is the last step that can fail. The message is logged first,
        // while the engine is still in place.
        CREATE_ERR("%s %s:%d\n", failed, MLOG_AT);
        engine_parts_free(e);
        // The parsed records are detached from the engine before it is freed, because this
        // function frees them itself after releasing E.
        e->desc = e->params = nullptr;
        mec__engine_free(e);
        mec__unlock(MLOG_AT);
        mec__param_for_engine_free(d);
        mec__param_for_engine_free(p);
        return nullptr;
    }
    mec__unlock(MLOG_AT);
    return e;
#undef CREATE_ERR
}

// Returns -1 for an engine that is not valid, which includes a second call for one already being
// destroyed, as its tag has been overwritten. It may be called from one of the engine's own
// callbacks.
int64_t mec_destroy(mec_obj *e) {
    mec__lock_guard g(MLOG_AT);
    if (!mec__engine_valid(e)) {
        MLOG_T(1, "err: mec_destroy(mec[%s]) failed with invalid param. %s:%d\n", engine_str(e).s, MLOG_AT);
        return -1;
    }
    // From here on every call for the engine fails and no new callback starts.
    std::memcpy(e->tag, kDeadTag, sizeof e->tag);
    // The hold keeps the record in memory during the waits below, in which E is released and other
    // threads may let go of the engine.
    mec__engine_hold(e);
    // The audio thread ends first (E released meanwhile); called on it, it frees the mixer and
    // its buffer itself once its callback returns.
    if (!mec__audio_thread_stop(e)) {
        // In this case the audio thread still owns both, so the pointers are dropped to keep
        // engine_parts_free from freeing them too.
        e->mixer = nullptr;
        e->audio_buf = nullptr;
    }
    // The callbacks other threads run now finish first (E is released while waiting); the ones
    // this thread is inside of (it was called from one) are not waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitMs);
    // Subtracting this thread's own callbacks avoids waiting for itself: with three running and
    // one of them its own, it waits for two.
    while (e->cb_all > mec__own_callbacks(e)) {
        // The remaining time is worked out anew from one fixed deadline, so repeated wake-ups do
        // not stretch the wait beyond the limit.
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        mec__wait_for(mec__callbacks_cv(), left, MLOG_AT);
    }
    const uint64_t others = e->cb_all - mec__own_callbacks(e);
    // Callbacks left over after the deadline are reported when they outnumber the audio pack
    // callbacks; destruction goes on either way.
    if (others && others > e->cb_audio_packs)
        MLOG_T(2, "warn: mec_destroy(mec[%s]) still callbacking[%ld]. %s:%d\n", engine_str(e).s,
               static_cast<long>(others), MLOG_AT);
    e->run = 0;
    while (e->chls) mec__chl_destroy(e->chls, nullptr, nullptr);
    // The last engine takes the graph down: work other threads still do for the engine with E
    // released (a transform being made for a chl that is gone now, a chl being destroyed by its
    // last channel) ends first, as it uses the graph's classes. A thread inside an app callback
    // touches nothing of the graph before it has E again; with other engines left the graph stays.
    while (mec__module()->engine_counts == 1 && mec__engine_busy_elsewhere(e))
        mec__wait(mec__callbacks_cv(), MLOG_AT);
    // Canvas and mixer go after the last chl has been destroyed, so no chl outlives them.
    engine_parts_free(e);
    mec__param_for_engine_free(e->desc);
    mec__param_for_engine_free(e->params);
    e->desc = e->params = nullptr;
    // The last engine takes the module down (E released meanwhile). A callback still running
    // frees the record when it returns.
    mec__engine_unlink(e);
    // Marked before the release, which may then free the record; the engine must not be touched
    // after that.
    e->free_pending = 1;
    mec__engine_release(e);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Chls

int64_t mec_chl_create(mec_obj *e, const len_str *text) {
    // Returns the new chl's id, -1 for an invalid engine or empty text, or -9 when the chl could
    // not be made.
    mec__lock_guard g(MLOG_AT);
#define CHL_CREATE_ERR(tail)                                                                       \
    MLOG_T(1, "err: mec_chl_create(mec[%s], params[%p{%*.*s}]) " tail " %s:%d\n", engine_str(e).s, \
           static_cast<const void *>(text), cut_len(text, 128), cut_len(text, 128), cut_text(text), MLOG_AT)
    if (!mec__engine_valid(e) || !text || !text->len || !text->data) {
        CHL_CREATE_ERR("failed with invalid param.");
        return -1;
    }
    // Keeps the engine record in memory until the result has been read and a failure logged, as
    // engine_str needs E and a valid list.
    mec__engine_hold(e);
    mec_chl *chl = mec__chl_create(e, text);
    const int64_t r = chl ? static_cast<int64_t>(chl->id) : -9;
    if (!chl) CHL_CREATE_ERR("chl create failed.");
    mec__engine_release(e);
    return r;
#undef CHL_CREATE_ERR
}

// Returns -1 for an invalid engine and -2 for an id the engine does not know; otherwise the result
// of mec__chl_destroy is passed on.
int64_t mec_chl_destroy(mec_obj *e, int64_t id) {
    mec__lock_guard g(MLOG_AT);
    if (!mec__engine_valid(e)) {
        MLOG_T(1, "err: mec_chl_destroy(mec[%s], chl_id[%ld]) failed with invalid param. %s:%d\n",
               engine_str(e).s, static_cast<long>(id), MLOG_AT);
        return -1;
    }
    mec_chl *chl = mec__chl_find(e, id);
    if (!chl) {
        MLOG_T(1, "err: mec_chl_destroy(mec[%s], chl_id[%ld]) unknown chl-id. %s:%d\n", engine_str(e).s,
               static_cast<long>(id), MLOG_AT);
        return -2;
    }
    mec__engine_hold(e);
    const int64_t r = mec__chl_destroy(chl, nullptr, nullptr);
    mec__engine_release(e);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Control

mec_event *mec_ctrl(mec_obj *e, int64_t chl_id, const len_str *method, const len_str *params) {
    // A terminated copy of at most 63 characters for the log lines, since the method text comes
    // with a length and need not end in a zero byte.
    char method_text[64];
    std::snprintf(method_text, sizeof method_text, "%.*s", method && method->data ? cut_len(method, 63) : 0,
                  method && method->data ? method->data : "");
#define CTRL_LOG(level, word, tail, ...)                                                               \
    MLOG_T(level, word ": mec_ctrl(mec[%s], chl_id[%ld], method[%p{%s}], params[%p{%*.*s}]) " tail,    \
           engine_str(e).s, static_cast<long>(chl_id), static_cast<const void *>(method), method_text, \
           static_cast<const void *>(params), cut_len(params, 64), cut_len(params, 64),                \
           cut_text(params) __VA_OPT__(, ) __VA_ARGS__)
    // Allocated before any check, so a bad parameter can still be answered with a record. The
    // function returns null just when this allocation fails.
    auto *ans = static_cast<mec_event *>(mec__alloc(sizeof(mec_event)));
    if (!ans) {
        // The lock is taken merely for the message, because engine_str walks the list of engines.
        mec__lock_guard g(MLOG_AT);
        CTRL_LOG(1, "err", "failed when calloc ret. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    std::memcpy(ans->tag, "mevt    ", sizeof ans->tag);
    mec__lock_guard g(MLOG_AT);
    if (!mec__engine_valid(e) || !method || !method->len || !method->data) {
        CTRL_LOG(1, "err", "invalid param. %s:%d\n", MLOG_AT);
        answer_set(ans, -1, "param.invalid");
        return ans;
    }
    mec_chl *chl = nullptr;
    // An id of 0 addresses the engine itself and leaves chl null; methods that need a chl answer
    // "chl.id.missing" for it. Another id must be known to the engine.
    if (chl_id != 0 && !(chl = mec__chl_find(e, chl_id))) {
        CTRL_LOG(1, "err", "unknown chl-id. %s:%d\n", MLOG_AT);
        answer_set(ans, -2, "chl.id.unknown");
        return ans;
    }
    // Absent or empty params leave js null. The pointer owns the decoded tree and frees it on
    // return, so values read from it must be copied if they are to last longer.
    json_ptr args(params && params->len && params->data ? json_decode(params->len, params->data) : nullptr);
    json_object *js = args.get();
    // The returns above come before this hold and owe no release. Every branch below must reach
    // the release at the end, so none of them may return early.
    mec__engine_hold(e);
    auto missing_chl = [&] { answer_set(ans, -3, "chl.id.missing"); };

    if (is(method, "set")) {
        len_str img{};
        if (!chl) {
            CTRL_LOG(1, "err", "missing chl-id. %s:%d\n", MLOG_AT);
            answer_set(ans, -4, "set.failed");
        } else if (json_object *m = mec__json_member(js, "bg.img");
                   m && m->type == JSON_STRING && json_get_string(m, &img) == 0 && img.len) {
            CTRL_LOG(2, "warn", "not support now! %s:%d\n", MLOG_AT);
            answer_set(ans, -7, "method.unknown");
        }
    } else if (is(method, "max")) {
        CTRL_LOG(2, "warn", "not support now! %s:%d\n", MLOG_AT);
        answer_set(ans, -7, "method.unknown");
    } else if (is(method, "query")) {
        if (!chl) {
            missing_chl();
        } else if (json_object *stats = chl_query(chl)) {
            answer_set(ans, 0, "succeed");
            ans->params = stats;
            // The statistics object now belongs to the answer and is freed with it by
            // mec__event_destroy.
            ans->chl.id = chl_id;
        } else {
            answer_set(ans, -25, "query.failed");
        }
    } else if (is(method, "play") || is(method, "pause") || is(method, "seek")) {
        media_channel *c = chl ? chl_control_channel(chl) : nullptr;
        media_params *mp = nullptr;
        if (!c) {
            // Also answered when the chl exists but has no source channel that writes "pack"
            // samples.
            missing_chl();
        } else if (is(method, "seek") && !(mp = media_params_create(0, nullptr))) {
            CTRL_LOG(1, "err", "failed when media_params_create(). %s:%d\n", MLOG_AT);
            answer_set(ans, -23, "play.failed");
        } else {
            answer_set(ans, 0, "succeed");
            for (const char *key : {"pos", "time", "move", "type"}) {
                json_object *m = mp ? mec__json_member(js, key) : nullptr;
                len_str v{};
                // Empty values and values that are not JSON strings are passed over: "pos": "10"
                // is handed on, while "pos": 10 is not.
                if (m && m->type == JSON_STRING && json_get_string(m, &v) == 0 && v.len)
                    media_params_set(mp, std::strlen(key), key, v.len, v.data);
            }
            // The channel stays in memory across the call, whoever destroys it meanwhile.
            {
                media__global_guard gg(MLOG_AT);
                media___object_hold(c);
            }
            int64_t r = 0;
            {
                // E is released during the channel call, so chl may be gone afterwards and is not
                // used again. At the end of this block the G guard ends before E is taken back,
                // since guards end in reverse order; taking E while holding G would break the lock
                // order.
                mec__unlock_guard unlocked(MLOG_AT);
                r = media_channel_ctrl(c, method->len, method->data, c, nullptr, mp, nullptr);
                media__global_guard gg(MLOG_AT);
                media___object_release(c);
            }
            if (r != 0) {
                CTRL_LOG(1, "err", "failed when media_channel_ctrl(). %s:%d\n", MLOG_AT);
                answer_set(ans, -23, "play.failed");
            }
        }
        if (mp) media_params_destroy(mp);
    } else if (is(method, "canvas.resize")) {
        // Starts from the current description, so members missing from the params keep their
        // present values.
        mcanvas_desc d = e->canvas_desc;
        int64_t v = 0;
        double a = 0;
        if (mec__json_get_long(js, "width", &v)) d.width = v;
        if (mec__json_get_long(js, "height", &v)) d.height = v;
        if (mec__json_get_long(js, "vertical_reverse", &v)) d.vertical_reverse = v;
        if (mec__json_get_double(js, "aspect_tatio", &a)) d.aspect_tatio = a;
        json_object *pad = mec__json_member(js, "padding");
        if (mec__json_get_long(pad, "align", &v)) d.padding.align = v;
        if (mec__json_get_long(pad, "power_2", &v)) d.padding.power_2 = v;
        if (mec__json_get_long(pad, "orgin", &v)) d.padding.origin = v;
        // The canvas changes only while no callback of another thread reads its buffer; one called
        // from inside a pack callback does not wait for that callback.
        while (mec__engine_valid(e) && e->canvas_busy > mec__own_canvas_busy(e))
            mec__wait_for(mec__callbacks_cv(), 1, MLOG_AT);
        int64_t r = -1;
        // The wait above releases E, so the engine may have been destroyed in the meantime. Then r
        // stays -1 and the stored description is left alone.
        if (mec__engine_valid(e)) {
            d.width = size_clamp(d.width, 1920);
            d.height = size_clamp(d.height, 1280);
            d.vertical_reverse = d.vertical_reverse < 1 ? 0 : 1;
            // Written as a negated comparison so that NaN ends up as 0 too; values above 1024 are
            // cut to 1024.
            d.aspect_tatio = !(d.aspect_tatio > 0) ? 0 : d.aspect_tatio > 1024 ? 1024 : d.aspect_tatio;
            d.padding.align = d.padding.align < 1 ? 0 : d.padding.align > 1024 ? 1024 : d.padding.align;
            d.padding.power_2 = d.padding.power_2 < 1 ? 0 : 1;
            d.padding.origin = d.padding.origin < 0 ? 0 : 1;
            e->canvas_desc = d;
            // Without a canvas the clamped description is still stored, but the answer is
            // "canvas.resize.failed".
            r = e->canvas ? mcanvas_refresh(e->canvas, &e->canvas_desc) : -1;
        }
        if (r != 0) {
            CTRL_LOG(1, "err", "failed when mcanvas_set(). %s:%d\n", MLOG_AT);
            answer_set(ans, -5, "canvas.resize.failed");
        } else {
            answer_set(ans, 0, "succeed");
        }
    } else if (is(method, "pic.query")) {
        json_object *o = json_create_object(nullptr, 0, nullptr);
        bool ok = o != nullptr;
        // The "chl" part is optional: without a chl, or with one that has no picture yet, the
        // answer leaves it out and can still succeed.
        if (ok && chl && chl->pic) {
            const mcanvas_rect &r = chl->pic->area;
            json_object *c = json_create_object(o, 3, "chl");
            ok = c && json_create_long(c, 2, "id", static_cast<int64_t>(chl->id)) &&
                 json_create_long(c, 5, "width", r.width + 2 * r.left) &&
                 json_create_long(c, 6, "height", r.height + 2 * r.top);
        }
        mcanvas_pic_info info{};
        if (ok && e->canvas && mcanvas_pic_query(e->canvas, &info) == 0) {
            ok = json_create_long(o, 6, "counts", info.counts);
            const std::pair<const char *, mcanvas_size> sizes[] = {
                {"background", info.background}, {"max", info.max},       {"min", info.min},
                {"average", info.average},       {"canvas", info.canvas},
            };
            // Once ok is false the remaining rounds create nothing, so a failure at any size leads
            // to the error answer below.
            for (const auto &s : sizes) {
                json_object *c = ok ? json_create_object(o, std::strlen(s.first), s.first) : nullptr;
                ok = c && json_create_long(c, 5, "width", s.second.width) &&
                     json_create_long(c, 6, "height", s.second.height);
            }
        }
        if (ok) {
            answer_set(ans, 0, "succeed");
            ans->params = o;
        } else {
            // On failure the partly built tree is still owned here and is freed, children
            // included, instead of going into the answer.
            json_destroy(o);
            CTRL_LOG(1, "err", "failed when json_create_object(). %s:%d\n", MLOG_AT);
            answer_set(ans, -7, "method.unknown");
        }
    } else if (is(method, "speaker.mute")) {
        if (!chl) {
            missing_chl();
        } else {
            int64_t v = 0;
            // A missing or unreadable "value" counts as 0 and therefore unmutes the chl.
            chl->mute = mec__json_get_long(js, "value", &v) ? v : 0;
            answer_set(ans, 0, "succeed");
        }
    } else if (is(method, "speaker.volume")) {
        if (!chl) {
            missing_chl();
        } else {
            double v = 0;
            // Volume acts as a switch and no level is stored: 0.5 clears the mute, while 0.005 or
            // a missing value sets it.
            chl->mute = mec__json_get_double(js, "value", &v) && v >= 0.01 ? 0 : 1;
            answer_set(ans, 0, "succeed");
        }
    } else if (is(method, "debug.media.dump") || is(method, "debug.media.snapshot")) {
        std::vector<std::string> texts;
        if (json_object *a = mec__json_member(js, "args"); a && a->type == JSON_ARRAY && a->children) {
            json_object *x = a->children;
            for (uint64_t i = 0; i < a->counts; ++i, x = x->next) {
                len_str s{};
                // An argument that is an array, an object or unreadable becomes an empty string,
                // so the ones after it keep their positions.
                texts.emplace_back(x->type != JSON_OBJECT && x->type != JSON_ARRAY &&
                                           json_get_string(x, &s) == 0 && s.data
                                       ? std::string(s.data, s.len)
                                       : std::string());
            }
        }
        // The pointers are collected after texts is complete, because a growing vector may move
        // its strings and leave earlier c_str() results dangling.
        std::vector<const char *> argv;
        for (const std::string &t : texts) argv.push_back(t.c_str());
        len_str file{};
        const std::string file_name =
            mec__json_get_str(js, "file", &file) && file.data ? std::string(file.data, file.len) : "";
        int64_t start = 0, counts = 0, size = 0;
        mec__json_get_long(js, "start", &start);
        mec__json_get_long(js, "counts", &counts);
        mec__json_get_long(js, "size", &size);
        // An empty file name is passed as null. A failed dump is logged, and the answer is
        // "succeed" in both cases.
        if (media_dump(mec__module()->media, static_cast<int64_t>(argv.size()), argv.data(), nullptr,
                       file_name.empty() ? nullptr : file_name.c_str(), start, counts, size) < 0)
            CTRL_LOG(1, "err", "failed when media_dump(). %s:%d\n", MLOG_AT);
        answer_set(ans, 0, "succeed");
    } else if (is(method, "debug.printf_ex.level.set")) {
        len_str mod{};
        const std::string list =
            mec__json_get_str(js, "module", &mod) && mod.data ? std::string(mod.data, mod.len) : "";
        int64_t level = 2;
        // The default is set again when the member cannot be read, so the level does not depend on
        // what the reader left in v's place.
        if (!mec__json_get_long(js, "level", &level)) level = 2;
        if (printf_ex_level_set(list.empty() ? nullptr : list.c_str(), level) < 0)
            CTRL_LOG(1, "err", "failed when printf_ex_level_set(). %s:%d\n", MLOG_AT);
        answer_set(ans, 0, "succeed");
    } else {
        answer_set(ans, -7, "method.unknown");
    }
    // Drops the hold taken above; the engine is not touched after this point.
    mec__engine_release(e);
    return ans;
#undef CTRL_LOG
}

// Frees an answer with the texts and parameters it owns. It needs a valid engine, so answers have
// to be given back before their engine is destroyed; with an invalid one it returns -1 and frees
// nothing.
int64_t mec__event_destroy(mec_obj *e, mec_event *ev) {
    mec__lock_guard g(MLOG_AT);
    // Four bytes of the tag are enough to recognise a record. The result also guards the log line,
    // which reads the event's members just when the tag matched.
    const bool record = ev && std::memcmp(ev->tag, "mevt", 4) == 0;
    if (!mec__engine_valid(e) || !record) {
        MLOG_T(1,
               "err: mec__event_destroy(mec[%s], evt[%p{type[%s], status[%ld], code[%s], chl[{type[%s], "
               "id[%ld], "
               "url[%s]}}]) failed with invalid param. %s:%d\n",
               engine_str(e).s, static_cast<void *>(ev), record ? text_of(ev->type) : "",
               record ? static_cast<long>(ev->status) : 0L, record ? text_of(ev->code) : "",
               record ? text_of(ev->chl.type) : "", record ? static_cast<long>(ev->chl.id) : 0L,
               record ? text_of(ev->chl.url) : "", MLOG_AT);
        return -1;
    }
    str_free(&ev->type);
    str_free(&ev->code);
    str_free(&ev->chl.type);
    str_free(&ev->chl.url);
    json_destroy(ev->params);
    // The tag is wiped before the memory is given back, so the bytes no longer look like a live
    // record.
    std::memset(ev->tag, 0, sizeof ev->tag);
    mec__free(ev);
    return 0;
}
