// Input queues: the queue an input stream's samples go through when its channel's "thread"
// parameter names one, the thread that delivers them, the two flow rules that pace channel and
// input-stream queues (jitter for live play, delay for replay), the bound of what an input stream
// may queue, and the clearing of a queue when its owner goes.
//
// Everything here runs under G. A queue thread holds G except while it waits for a sample
// (10 ms at most), sleeps (10 ms at most while buffering, 100 ms at most before a due time),
// calls a write handler, or sends "pause" / "play" to a source. Time is read, and waited for,
// through the graph's clock (media_clock.h).
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "mcore/mevent.h"
#include "mcore/mthread.h"
#include "mcore/pack_text.h"
#include "mmedia/media_clock.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

// A bit of media_channel::flags that only this file reads and sets, far above the graph's and the
// families' bits (media_channel.h): the channel's queue has told that it plays out without a
// source.
constexpr uint64_t kUnlinkedTold = uint64_t(1) << 48;

using sample_ring =
    media__ring<media_queue_entry, &media_queue_entry::sample_prev, &media_queue_entry::sample_next>;
using istream_ring =
    media__ring<media_queue_entry, &media_queue_entry::istream_prev, &media_queue_entry::istream_next>;
using queue_ring =
    media__ring<media_queue_entry, &media_queue_entry::queue_prev, &media_queue_entry::queue_next>;

constexpr uint64_t kWaitMs = 10;         // wait for a sample on an empty queue
constexpr int64_t kBufferSleepMs = 10;   // sleep while the delay rule buffers
constexpr int64_t kDueSleepMs = 100;     // sleep before a due time
constexpr int64_t kLowerEveryMs = 1000;  // the jitter is lowered at most once a second
constexpr uint64_t kJitterMax = 5000;
constexpr uint64_t kJitterRange = 5000;
constexpr uint64_t kJitterRangeMin = 1000;
// The arrival statistic has at most 4096 one-second steps.
constexpr uint64_t kJitterRangeMax = 4096000;
constexpr int64_t kDelayBufMin = 3000;
constexpr int64_t kDelayPauseSamplesMin = 10;
constexpr int64_t kQueueMaxMs = 20000;
constexpr int64_t kQueueMaxBytes = int64_t{64} << 20;

int64_t self_id() {
    return static_cast<int64_t>(pthread_self());
}

// The queue whose loop runs on this thread (null on any other thread).
thread_local media_queue *t_running = nullptr;

// "%p{[tag]kind}" of a queue: its owner's tag and kind.
struct queue_text {
    char s[96];
};
queue_text queue_str(const media_queue *q) {
    queue_text t;
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%s}", static_cast<const void *>(q),
                  q ? media__tag(q->owner) : "", q ? media_object_kind_name(q->owner) : "");
    return t;
}

media__obj_text sample_str(const media_sample *s) {
    media__obj_text t;
    const bool valid = media___object_valid(s, media_kind_sample);
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%ld}", static_cast<const void *>(s), media__tag(s),
                  valid ? static_cast<long>(s->size) : 0L);
    return t;
}

// The queue's owner still bears the tag it had when the queue was prepared.
bool owner_live(const media_queue *q) {
    return q->owner && std::memcmp(q->owner, q->owner_tag, 8) == 0;
}

// This thread is a queue thread whose owner is being destroyed: whoever destroys that owner may be
// waiting for this thread to end, so this thread must not wait for another queue thread (two
// channels destroying each other from their queue threads would wait for each other).
bool running_for_dead_owner() {
    return t_running && !owner_live(t_running);
}

int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// ---------------------------------------------------------------------------------------------
// Entries

void entry_unlink(media_queue_entry *e) {
    media_queue *q = e->queue;
    media_istream *is = e->istream;
    media_sample *s = e->sample;
    queue_ring::remove(q->entries, e);
    --q->counts;
    q->bytes -= s->size;
    istream_ring::remove(is->queue_entries, e);
    --is->queue_entry_counts;
    is->queue_bytes -= s->size;
    sample_ring::remove(s->queue_entries, e);
    --s->queue_entry_counts;
}

// Drops the entry's uses (the sample, when its writer destroyed it, is freed here) and frees it.
void entry_free(media_queue_entry *e) {
    media___object_release(e->sample);
    media___object_release(e->istream);
    media__free(e);
}

void entry_drop(media_queue_entry *e) {
    entry_unlink(e);
    entry_free(e);
}

// ---------------------------------------------------------------------------------------------
// Flow state

media_queue_jitter *jitter_create(const media_queue_settings &cfg, const media_istream *is) {
    auto *j = static_cast<media_queue_jitter *>(media__alloc(sizeof(media_queue_jitter)));
    if (!j) {
        MLOG_T(1, "err: media__sample_queue_prepare(istream[%s]) failed when create %s. %s:%d\n",
               media__istream_str(is).s, "jitter", MLOG_AT);
        return nullptr;
    }
    // The settings compare unsigned, as given.
    const uint64_t lo = static_cast<uint64_t>(cfg.jitter_min);
    uint64_t hi = cfg.jitter_max ? static_cast<uint64_t>(cfg.jitter_max) : kJitterMax;
    if (hi < lo) hi = lo;
    uint64_t init = static_cast<uint64_t>(cfg.jitter_init);
    if (init < lo) init = lo;
    if (init > hi) init = hi;
    uint64_t range = cfg.jitter_range ? static_cast<uint64_t>(cfg.jitter_range) : kJitterRange;
    if (range < kJitterRangeMin) range = kJitterRangeMin;
    if (range > kJitterRangeMax) range = kJitterRangeMax;
    j->min = static_cast<int64_t>(lo);
    j->max = static_cast<int64_t>(hi);
    j->jitter = static_cast<int64_t>(init);
    j->range = static_cast<int64_t>(range);
    const uint64_t steps = range / 1000;
    j->stat = speed_statistic_create(
        1000, speed_statistic_counts | speed_statistic_bytes | speed_statistic_maxs, 10, 1, &steps);
    if (!j->stat) {
        MLOG_T(1, "err: media__sample_queue_prepare(istream[%s]) failed when create %s. %s:%d\n",
               media__istream_str(is).s, "jitter-statistic", MLOG_AT);
        media__free(j);
        return nullptr;
    }
    return j;
}

media_queue_delay *delay_create(const media_queue_settings &cfg, const media_istream *is) {
    auto *d = static_cast<media_queue_delay *>(media__alloc(sizeof(media_queue_delay)));
    if (!d) {
        MLOG_T(1, "err: media__sample_queue_prepare(istream[%s]) failed when create delay-buffer. %s:%d\n",
               media__istream_str(is).s, MLOG_AT);
        return nullptr;
    }
    d->buf_min = cfg.delay_buf_min ? cfg.delay_buf_min : kDelayBufMin;
    d->buf_max = cfg.delay_buf_max >= d->buf_min ? cfg.delay_buf_max : 2 * d->buf_min;
    const int64_t back = cfg.delay_discard_min < 0 ? -cfg.delay_discard_min : cfg.delay_discard_min;
    d->discard_min = back ? -back : -3 * d->buf_min;
    d->discard_max = cfg.delay_discard_max ? cfg.delay_discard_max : 3 * d->buf_min;
    if (d->buf_max > d->discard_max) d->discard_max = d->buf_min + d->buf_max;
    d->pause_samples_min = cfg.delay_pause_samples_min > kDelayPauseSamplesMin ? cfg.delay_pause_samples_min
                                                                               : kDelayPauseSamplesMin;
    d->buffering = 1;
    d->paused = 0;
    return d;
}

void flow_free(media_queue *q) {
    if (q->jitter) {
        speed_statistic_destroy(q->jitter->stat);
        media__free(q->jitter);
        q->jitter = nullptr;
    }
    if (q->delay) {
        media__free(q->delay);
        q->delay = nullptr;
    }
}

// Jitter rule, arrival: the sample's lateness against its input stream's schedule raises J at
// once; J falls by an eighth towards the window's largest lateness at most once a second.
void jitter_arrive(media_queue_jitter *j, media_istream *is, const media_sample *s) {
    const int64_t tick = static_cast<int64_t>(s->write_tick);
    int64_t late = (tick - is->base_tick) - (s->time_stamp - is->base_time_stamp);
    if (late < 0) {
        // Earlier than the first sample's schedule predicts: the schedule moves earlier.
        uint64_t move = static_cast<uint64_t>(-late);
        if (move > static_cast<uint64_t>(is->base_tick)) move = static_cast<uint64_t>(is->base_tick);
        is->base_tick -= static_cast<int64_t>(move);
        late += static_cast<int64_t>(move);
    }
    speed_statistic_push(j->stat, static_cast<uint64_t>(tick), static_cast<uint64_t>(late), 0);
    if (j->jitter < late) {
        j->jitter = static_cast<uint64_t>(late) < static_cast<uint64_t>(j->max) ? late : j->max;
        return;
    }
    const speed_statistic_level &level = j->stat->levels[0];
    if (tick - j->lowered_tick >= kLowerEveryMs && level.fill >= level.steps) {
        const int64_t window_max = level.win_max;
        if (j->jitter > window_max) {
            const int64_t lowered = (window_max + 7 * j->jitter) >> 3;
            j->jitter = static_cast<uint64_t>(lowered) > static_cast<uint64_t>(j->min) ? lowered : j->min;
            j->lowered_tick = tick;
        }
    }
}

// Jitter rule, delivery: how long the head is still to be held (0: due).
int64_t jitter_due_in(const media_queue_jitter *j, const media_queue_entry *head, int64_t now) {
    const media_istream *is = head->istream;
    const int64_t late = (now - is->base_tick) - (head->sample->time_stamp - is->base_time_stamp);
    return late >= j->jitter ? 0 : min64(j->jitter - late, kDueSleepMs);
}

// Delay rule, arrival: a time-stamp jump out of the discard span empties the queue.
void delay_arrive(media_queue *q, const media_sample *s) {
    if (!q->entries) return;
    const media_queue_delay *d = q->delay;
    const int64_t jump = s->time_stamp - q->entries->queue_prev->sample->time_stamp;
    if (jump >= d->discard_min && jump <= d->discard_max) return;
    const uint64_t n = q->counts;
    while (media_queue_entry *e = q->entries) entry_drop(e);
    MLOG_T(2,
           "warn: media__sample_queue_put(queue[%s], sample[%s]) time stamp jump[%ld] out of [%ld, %ld]: "
           "discarded[%ld]. %s:%d\n",
           queue_str(q).s, sample_str(s).s, static_cast<long>(jump), static_cast<long>(d->discard_min),
           static_cast<long>(d->discard_max), static_cast<long>(n), MLOG_AT);
}

// Sends "pause" or "play" to the source of the head's input stream with G released. The
// output stream (holding its channel) and the input stream stay held across the call: either
// may be destroyed meanwhile.
void delay_send(media_queue *q, media_istream *is, media_ostream *os, media_event_name_index sub) {
    media__held<media_ostream> hold_os(os);
    media__held<media_istream> hold_is(is);
    media_channel *oc = os->channel;
    const len_str &name = media_event_names[sub];
    media__global_unlock(MLOG_AT);
    const int64_t r = media_channel_ctrl(oc, name.len, name.data, os, is, nullptr, nullptr);
    media__global_lock(MLOG_AT);
    if (r)
        MLOG_T(1, "err: media__sample_queue_run(queue[%s]) failed when ctrl(%s) ostream[%s]. %s:%d\n",
               queue_str(q).s, name.data, media__ostream_str(os).s, MLOG_AT);
}

// Delay rule, delivery. The head's wait (0: due; > 0: sleep that long and look again) or -1
// when G was released to pause or resume a source (look again).
int64_t delay_step(media_queue *q, media_queue_entry *head, int64_t now) {
    media_queue_delay *d = q->delay;
    const media_sample *newest = q->entries->queue_prev->sample;
    const int64_t head_ts = head->sample->time_stamp;
    const int64_t span = newest->time_stamp - head_ts;
    if (d->buffering) {
        if (span < d->buf_min && now - static_cast<int64_t>(newest->write_tick) < d->buf_min)
            return min64(d->buf_min - span, kBufferSleepMs);
        d->buffering = 0;
        d->clock_tick = now;
        d->clock_time_stamp = head_ts;
    }
    media_istream *is = head->istream;
    media_ostream *os = is->ostream;
    if (os && os->type->media_kind == 1) {
        const int64_t n = static_cast<int64_t>(q->counts);
        if (!d->paused && n > d->pause_samples_min && span > d->buf_max) {
            d->paused = 1;
            delay_send(q, is, os, media_ev_pause);
            return -1;
        }
        if (d->paused && (n < d->pause_samples_min || span < d->buf_min)) {
            d->paused = 0;
            delay_send(q, is, os, media_ev_play);
            return -1;
        }
    }
    const int64_t wait = (head_ts - d->clock_time_stamp) - (now - d->clock_tick);
    return wait > 0 ? min64(wait, kDueSleepMs) : 0;
}

// ---------------------------------------------------------------------------------------------
// Bound of an input stream's entries

bool over_bound(const media_istream *is, int64_t max_ms, int64_t max_bytes) {
    const media_queue_entry *oldest = is->queue_entries;
    if (!oldest) return false;
    const int64_t span = oldest->istream_prev->sample->time_stamp - oldest->sample->time_stamp;
    return span > max_ms || is->queue_bytes > static_cast<uint64_t>(max_bytes);
}

// Above its span or byte bound an input stream loses its oldest entries (a video stream up to
// its next key frame, so that what stays decodes). One warning per burst: until the stream's
// queue has drained.
void apply_bound(media_istream *is) {
    const media_queue_settings &cfg = is->channel->queue_settings;
    int64_t max_ms = cfg.max_ms > 0 ? cfg.max_ms : kQueueMaxMs;
    // The delay rule buffers, pauses its source and empties the queue at jumps by spans of its
    // own: a shorter bound would keep it from ever filling its buffer.
    const media_queue_delay *d = is->queue_in_use ? is->queue_in_use->delay : nullptr;
    if (d && max_ms < d->discard_max) max_ms = d->discard_max;
    const int64_t max_bytes = cfg.max_bytes > 0 ? cfg.max_bytes : kQueueMaxBytes;
    if (!over_bound(is, max_ms, max_bytes)) return;
    const bool video = is->type && is->type->media_kind == 1;
    uint64_t dropped = 0;
    while (over_bound(is, max_ms, max_bytes)) {
        entry_drop(is->queue_entries);
        ++dropped;
        while (video && is->queue_entries && !(is->queue_entries->sample->flags & media_sample_flag_key)) {
            entry_drop(is->queue_entries);
            ++dropped;
        }
    }
    is->queue_drops += dropped;
    if (!is->queue_dropping) {
        is->queue_dropping = 1;
        MLOG_T(2,
               "warn: media__sample_queue_put(istream[%s]) queue over its bound (span[%ld] ms, bytes[%ld]): "
               "dropped[%ld] oldest, drops[%ld]. %s:%d\n",
               media__istream_str(is).s, static_cast<long>(max_ms), static_cast<long>(max_bytes),
               static_cast<long>(dropped), static_cast<long>(is->queue_drops), MLOG_AT);
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery

// Takes the head entry out and hands its sample to its input stream's write handler (G released,
// the channel's lock taken around the call).
void deliver(media_queue *q, media_queue_entry *e) {
    entry_unlink(e);
    media_sample *s = e->sample;
    media_istream *is = e->istream;
    media_channel *c = is->channel;
    // Live or dying: a channel being destroyed gets its samples until the destroy of the input
    // stream took its entries out (its "destroy" comes after that).
    if (media___object_valid(s, media_kind_sample) && media___object_valid(is, media_kind_istream) &&
        media___object_valid(c, media_kind_channel)) {
        is->last_deliver_time_stamp = s->time_stamp;
        media_channel_on_write_fn on_write = c->channel_class->channel_on_write;
        // The event's source: the stream's output stream at this moment, held for the handler.
        media__held<media_ostream> hold_os(is->ostream);
        media__held<media_channel> hold_c(c);
        int64_t r = 0;
        if (on_write) {
            media_event ev =
                media__event_make(media_ev_write, media_event_names[media_ev_sample], is, hold_os.get(),
                                  &c->lock, reinterpret_cast<void *>(on_write), nullptr);
            r = media__call_out(&ev, MLOG_AT, [&] { return on_write(c, is, s, &ev); });
        }
        if (r == 0) {
            ++is->samples;
            is->bytes += s->size;
        } else {
            MLOG_T(
                1,
                "err: media__sample_queue_run(queue[%s], istream[%s], sample[%s]) failed when sample write "
                "sync. %s:%d\n",
                queue_str(q).s, media__istream_str(is).s, sample_str(s).s, MLOG_AT);
        }
        // The stream caught up: a later overflow is a new burst.
        if (!is->queue_entry_counts) is->queue_dropping = 0;
        // A channel plays out what its queue holds after its source went (the end of a replay, a
        // camera gone): it says so once, not once a sample.
        if (!is->ostream && !(c->flags.fetch_or(kUnlinkedTold) & kUnlinkedTold))
            MLOG_T(2,
                   "warn: media__sample_queue_run(queue[%s], istream[%s], sample[%s]) unlinked: plays out "
                   "what its queue holds. %s:%d\n",
                   queue_str(q).s, media__istream_str(is).s, sample_str(s).s, MLOG_AT);
    } else {
        MLOG_T(
            1,
            "err: media__sample_queue_run(queue[%s], istream[%s], sample[%s]) failed when sample write sync "
            "with invalid media-object. %s:%d\n",
            queue_str(q).s, media__istream_str(is).s, sample_str(s).s, MLOG_AT);
    }
    entry_free(e);
}

// The thread routine of one owner kind: G, a hold on the owner for the whole run, the loop.
template <class T, media_queue T::*Queue>
void *queue_routine(void *data) {
    media_clock *clock = media_clock_get();
    auto *owner = static_cast<T *>(data);
    media__global_lock(MLOG_AT);
    media___object_hold(owner);
    media__sample_queue_run(&(owner->*Queue));
    media___object_release(owner);
    media__global_unlock(MLOG_AT);
    clock->thread_end();
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and preparation

void media__queue_settings_read(media_params *p, media_queue_settings *out) {
    auto get = [&](const char *key) -> int64_t {
        const len_str *v = p ? media_params_get(p, std::strlen(key), key) : nullptr;
        int64_t n = 0;
        if (!v || pack_str2long(v->data, v->data + v->len, &n)) return 0;
        return n;
    };
    out->jitter_min = get("jitter.min");
    out->jitter_max = get("jitter.max");
    out->jitter_init = get("jitter.init");
    out->jitter_range = get("jitter.range");
    out->delay_buf_min = get("delay.buf.min");
    out->delay_buf_max = get("delay.buf.max");
    out->delay_discard_min = get("delay.discard.min");
    out->delay_discard_max = get("delay.descard.max");
    out->delay_pause_samples_min = get("delay.pause.samples.min");
    out->max_ms = get("queue.max.ms");
    out->max_bytes = get("queue.max.bytes");
}

int64_t media__sample_queue_prepare(media_istream *is) {
    media_channel *c = is->channel;
    media_queue *q = nullptr;
    void *owner = nullptr;
    int64_t kind = 0;
    mthread_routine routine = nullptr;
    switch (c->thread_kind) {
        case media_kind_module:
            if (media_module *m = media__channel_module(c)) {
                q = &m->queue;
                owner = m;
                routine = queue_routine<media_module, &media_module::queue>;
            }
            break;
        case media_kind_factory:
            if (media_factory *f = c->channel_class ? c->channel_class->factory : nullptr) {
                q = &f->queue;
                owner = f;
                routine = queue_routine<media_factory, &media_factory::queue>;
            }
            break;
        case media_kind_channel:
            q = &c->queue;
            owner = c;
            routine = queue_routine<media_channel, &media_channel::queue>;
            break;
        case media_kind_istream:
            q = &is->queue;
            owner = is;
            routine = queue_routine<media_istream, &media_istream::queue>;
            break;
        default:
            return 0;
    }
    kind = c->thread_kind;
    // A dead owner's queue has been cleared (or is being cleared): it gets no new thread.
    if (!owner || !media___object_live(owner, kind)) {
        MLOG_T(1,
               "err: media__sample_queue_prepare(istream[%s]) failed with queue owner[%p{[%4.4s]}] gone. "
               "%s:%d\n",
               media__istream_str(is).s, owner, media__tag(owner), MLOG_AT);
        return -2;
    }
    q->owner = owner;
    std::memcpy(q->owner_tag, owner, sizeof q->owner_tag);
    if (kind == media_kind_channel || kind == media_kind_istream) {
        if (c->flow_ctrl == 1 && !q->jitter && !(q->jitter = jitter_create(c->queue_settings, is))) return -1;
        if (c->flow_ctrl == 2 && !q->delay && !(q->delay = delay_create(c->queue_settings, is))) return -1;
    }
    if (q->event) {
        if (!q->thread_id) {
            MLOG_T(1,
                   "err: media__sample_queue_prepare(istream[%s]) failed when queue[%s] lost its thread. "
                   "%s:%d\n",
                   media__istream_str(is).s, queue_str(q).s, MLOG_AT);
            return -2;
        }
        is->queue_in_use = q;
        return 0;
    }
    if (!(q->event = mevent_create(nullptr, nullptr))) {
        MLOG_T(1, "err: media__sample_queue_prepare(istream[%s]) failed when mevent_create(). %s:%d\n",
               media__istream_str(is).s, MLOG_AT);
        return -1;
    }
    media_clock *clock = media_clock_get();
    clock->thread_begin();
    // The thread takes G first: it starts its loop once this routine has recorded its id.
    const int64_t tid = mthread_create(routine, owner);
    if (!tid) {
        clock->thread_end();
        mevent_destroy(q->event);
        q->event = nullptr;
        MLOG_T(1, "err: media__sample_queue_prepare(istream[%s]) failed when mthread_create(). %s:%d\n",
               media__istream_str(is).s, MLOG_AT);
        return -2;
    }
    q->thread_id = tid;
    is->queue_in_use = q;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Enqueue

int64_t media__sample_queue_put(media_queue *q, media_istream *is, media_sample *s) {
    if (q->jitter)
        jitter_arrive(q->jitter, is, s);
    else if (q->delay)
        delay_arrive(q, s);
    if (!owner_live(q)) {
        MLOG_T(2,
               "warn: media__sample_queue_put(queue[%s], istream[%s], sample[%s]) queue object already be "
               "destroy. %s:%d\n",
               queue_str(q).s, media__istream_str(is).s, sample_str(s).s, MLOG_AT);
        return -4;
    }
    auto *e = static_cast<media_queue_entry *>(media__alloc(sizeof(media_queue_entry)));
    if (!e) {
        MLOG_T(1,
               "err: media__sample_queue_put(queue[%s], istream[%s], sample[%s]) failed when malloc() "
               "sample-ref failed asyn. %s:%d\n",
               queue_str(q).s, media__istream_str(is).s, sample_str(s).s, MLOG_AT);
        return -3;
    }
    media___object_hold(s);
    media___object_hold(is);
    e->sample = s;
    e->istream = is;
    e->queue = q;
    sample_ring::append(s->queue_entries, e);
    ++s->queue_entry_counts;
    istream_ring::append(is->queue_entries, e);
    ++is->queue_entry_counts;
    is->queue_bytes += s->size;
    // The thread waits only on an empty queue: the first entry wakes it. (A signal per entry
    // would leave the counting event a signal behind for every entry delivered in one go, each
    // a useless turn of the thread once its queue is empty.)
    const bool was_empty = q->entries == nullptr;
    queue_ring::append(q->entries, e);
    ++q->counts;
    q->bytes += s->size;
    apply_bound(is);
    if (was_empty) media_clock_get()->set(q->event);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The queue thread

void media__sample_queue_run(media_queue *q) {
    media_clock *clock = media_clock_get();
    media_queue *const outer = t_running;
    t_running = q;
    while (owner_live(q)) {
        if (!q->event) {
            MLOG_T(1,
                   "err: media__sample_queue_run(queue[%s]) what happend! inner error in queue-run routine. "
                   "%s:%d\n",
                   queue_str(q).s, MLOG_AT);
            break;
        }
        media_queue_entry *head = q->entries;
        if (!head) {
            if (q->delay) q->delay->buffering = 1;
            mevent_obj *ev = q->event;
            media__global_unlock(MLOG_AT);
            clock->wait(ev, kWaitMs);
            media__global_lock(MLOG_AT);
            continue;
        }
        int64_t wait = 0;
        if (q->jitter || q->delay) {
            const int64_t now = static_cast<int64_t>(clock->tick_ms());
            wait = q->jitter ? jitter_due_in(q->jitter, head, now) : delay_step(q, head, now);
        }
        if (wait < 0) continue;
        if (wait > 0) {
            const uint64_t token = clock->sleep_token();
            media__global_unlock(MLOG_AT);
            clock->sleep(static_cast<uint64_t>(wait), token);
            media__global_lock(MLOG_AT);
            continue;
        }
        deliver(q, head);
    }
    q->thread_id = 0;
    t_running = outer;
    if (q->left_to_thread) {
        // The clear of the dead owner went on without this thread: the rest is done here.
        q->left_to_thread = 0;
        while (media_queue_entry *e = q->entries) entry_drop(e);
        if (q->event) {
            mevent_destroy(q->event);
            q->event = nullptr;
        }
        flow_free(q);
    }
}

// ---------------------------------------------------------------------------------------------
// Clearing

void media__queue_clear(media_queue *q) {
    media_clock *clock = media_clock_get();
    if (q->thread_id && q->thread_id != self_id()) {
        // The thread sees its owner's dead tag at once instead of at the end of its wait or sleep.
        clock->wake_sleepers();
        if (q->event) clock->set(q->event);
        while (q->thread_id) {
            // Called from a queue thread whose own owner is being destroyed (looked at again on
            // every turn: the destroyer of that owner may be the thread waited for here): the
            // other thread finishes the clear as it ends.
            if (running_for_dead_owner()) {
                q->left_to_thread = 1;
                break;
            }
            media__global_unlock(MLOG_AT);
            clock->poll(1);
            media__global_lock(MLOG_AT);
        }
    }
    while (media_queue_entry *e = q->entries) entry_drop(e);
    if (q->left_to_thread) return;
    // Called on the queue's own thread (a write handler destroying the owner) the thread still
    // runs, but looks at nothing but its owner's tag before it ends.
    if (q->event) {
        mevent_destroy(q->event);
        q->event = nullptr;
    }
    flow_free(q);
}

void media__istream_queue_leave(media_istream *is) {
    media__queue_clear(&is->queue);
    while (media_queue_entry *e = is->queue_entries) entry_drop(e);
}
