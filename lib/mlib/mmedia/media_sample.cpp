// Samples and writing: the sample record, the writing list of an output stream and the delivery
// to one input stream.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mcore/hot.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

static_assert(offsetof(media_sample, time_stamp) == offsetof(media_sample, flags) + 8);
static_assert(offsetof(media_sample, sample_id) == offsetof(media_sample, flags) + 16);
static_assert(offsetof(media_sample, data) == sizeof(media_sample) && sizeof(media_sample) % 8 == 0);

namespace {

// Receivers delivered to from the stack; a longer writing list is copied into an allocation.
constexpr uint64_t kStackReceivers = 16;
// Payloads that cannot be one allocation.
constexpr uint64_t kMaxPayload = uint64_t{1} << 40;

const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

bool sample_live(const media_sample *s) {
    return media___object_live(s, media_kind_sample);
}

media__obj_text sample_str(const media_sample *s) {
    media__obj_text t;
    const bool valid = media___object_valid(s, media_kind_sample);
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%ld}", static_cast<const void *>(s), media__tag(s),
                  valid ? static_cast<long>(s->size) : 0L);
    return t;
}

// Brings the writing list up to date after link changes. 0, -2 (no memory) or -3 (the list does
// not start with the first linked stream).
int64_t update_writing_list(media_ostream *os) {
    if (os->wlist_changes && (os->linked_counts > 1 || os->wlist)) {
        media_istream **list = os->wlist;
        if (!list || os->wlist_len < os->linked_counts) {
            list = static_cast<media_istream **>(media__alloc(os->linked_counts * sizeof(media_istream *)));
            if (!list) return MEDIA_WRITE_ERR_NO_MEMORY;
            media__free(os->wlist);
            os->wlist = list;
        }
        media_istream *s = os->linked;
        for (uint64_t i = 0; i < os->linked_counts; ++i, s = s->link_next) {
            list[i] = s;
            s->wlist_pos = i + 1;
        }
        os->wlist_len = os->linked_counts;
        os->wlist_changes = 0;
    }
    if (os->wlist && os->wlist[0] != os->linked) return MEDIA_WRITE_ERR_LIST;
    return 0;
}

// A source that wrote within this span is still running: a stream of its session that starts
// now joins it (a second track, a late one) rather than beginning a session of its own.
constexpr uint64_t kLineActiveMs = 1000;
// The least step from the line's last stamp to a new session's first: about a picture.
constexpr int64_t kLineStepMs = 40;
constexpr int64_t kNoFloor = INT64_MIN;

// Another live source channel of the group whose streams began in its current session.
bool line_has_other_source(const media_name *g, const media_channel *c) {
    const media_channel *x = g->channels;
    if (x) do {
            if (x != c && media__channel_live(x) && x->line_session == g->line_session &&
                x->istream_counts == 0)
                return true;
            x = x->name_next;
        } while (x != g->channels);
    return false;
}

// Puts a sample of a source's stream on its group's time line (under G): the first sample of a
// stream joins the running session, or, when the group's sources fell silent or went, begins a
// new one that goes on from the line's last stamp by the pause since it (on the graph's clock),
// never before what each kind already carried.
void line_place(media_ostream *os, media_sample *s) {
    media_channel *c = os->channel;
    media_name *g = c->name;
    const uint64_t kind = os->type->media_kind < 3 ? os->type->media_kind : 0;
    const uint64_t now = s->write_tick;
    if (!os->line_session) {
        if (!g->line_session) {
            g->line_session = 1;
            g->line_shift = 0;
            g->line_end = INT64_MIN;
            for (int k = 0; k < 3; ++k) g->line_kind_end[k] = g->line_floor[k] = kNoFloor;
        } else {
            const bool running = now - g->line_tick <= kLineActiveMs || now < g->line_tick;
            const bool joins = running && (c->line_session == g->line_session || line_has_other_source(g, c));
            if (!joins) {
                const int64_t pause = now > g->line_tick ? static_cast<int64_t>(now - g->line_tick) : 0;
                ++g->line_session;
                g->line_shift = g->line_end + (pause > kLineStepMs ? pause : kLineStepMs) - s->time_stamp;
                for (int k = 0; k < 3; ++k) g->line_floor[k] = g->line_kind_end[k];
                MLOG_T(4,
                       "[%s] info: channel[%s] begins session [%ld] of its group's time line: its stamps "
                       "move by [%ld] ms, [%ld] ms after the line's last. %s:%d\n",
                       mtime_to_str(0), media__channel_str(c).s, static_cast<long>(g->line_session),
                       static_cast<long>(g->line_shift), static_cast<long>(pause), MLOG_AT);
            }
        }
        c->line_session = os->line_session = g->line_session;
        // A kind whose first stamp in this session would not come after its last one before (the
        // tracks of a session need not start together): the whole session moves later, in step.
        const int64_t at = s->time_stamp + g->line_shift;
        if (g->line_floor[kind] != kNoFloor && at <= g->line_floor[kind])
            g->line_shift += g->line_floor[kind] + 1 - at;
    }
    const int64_t shift = os->line_session == g->line_session ? g->line_shift : os->line_shift;
    os->line_shift = shift;
    s->time_stamp += shift;
    g->line_tick = now;
    if (s->time_stamp > g->line_end) g->line_end = s->time_stamp;
    if (s->time_stamp > g->line_kind_end[kind]) g->line_kind_end[kind] = s->time_stamp;
}

}  // namespace

MLIB_HOT void media___sample_free(media_object *obj) {
    auto *s = reinterpret_cast<media_sample *>(obj);
    if (s->type) media___object_release(s->type);
    s->type = nullptr;
}

MLIB_HOT media_sample *media_sample_create(media_type *type, uint64_t data_size) {
    // The allocation (payload included) is made before G is taken: G stays short.
    // The payload is left as it is; the header and the 8 bytes behind the payload are zeroed.
    auto *s = data_size && data_size <= kMaxPayload
                  ? static_cast<media_sample *>(media___object_create_partly_zeroed(
                        media_kind_sample, sizeof(media_sample) + data_size + 8, sizeof(media_sample)))
                  : nullptr;
    if (s) std::memset(s->data + data_size, 0, 8);
    media__global_guard g(MLOG_AT);
    const bool type_ok = media___object_live(type, media_kind_type) && type->major.data && type->major.len &&
                         type->minor.data && type->minor.len;
    if (!type_ok || !data_size || data_size > kMaxPayload) {
        MLOG_T(1, "err: media_sample_create(type[%p{[%4.4s]%s/%s}], data_size[%ld]) invalid param. %s:%d\n",
               static_cast<void *>(type), media__tag(type), type_ok ? text_of(type->major) : "",
               type_ok ? text_of(type->minor) : "", static_cast<long>(data_size), MLOG_AT);
        if (s) media___object_destroy(s);
        return nullptr;
    }
    if (!s) {
        MLOG_T(1,
               "err: media_sample_create(type[%p{[%4.4s]%s/%s}], data_size[%ld]) failed when malloc(%ld) "
               "sample. "
               "%s:%d\n",
               static_cast<void *>(type), media__tag(type), text_of(type->major), text_of(type->minor),
               static_cast<long>(data_size), static_cast<long>(sizeof(media_sample) + data_size + 8),
               MLOG_AT);
        return nullptr;
    }
    media___object_hold(type);
    s->type = type;
    s->size = data_size;
    s->flags = 4;
    return s;
}

MLIB_HOT int64_t media_sample_destroy(media_sample *sample) {
    media__global_guard g(MLOG_AT);
    if (!sample_live(sample)) {
        MLOG_T(1, "err: media_sample_destroy(sample[%s]) invalid param. %s:%d\n", sample_str(sample).s,
               MLOG_AT);
        return -1;
    }
    media___object_destroy(sample);
    return 0;
}

MLIB_HOT int64_t media_sample_write(media_ostream *ostream, media_sample *sample, media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
#define WRITE_LOG(tail, ...)                                                           \
    MLOG_T(1, "err: media_sample_write(ostream[%s], sample[%s], ctx_event[%s]) " tail, \
           media__ostream_str(ostream).s, sample_str(sample).s,                        \
           media__event_str(ctx_event).s __VA_OPT__(, ) __VA_ARGS__)
    // A live stream of a channel that is being destroyed (its handlers still run, and may write
    // what they were making): the sample goes nowhere, as into a stream without links.
    if (media__ostream_live(ostream) && ostream->channel &&
        media___object_dead(ostream->channel, media_kind_channel) && sample_live(sample))
        return 0;
    if (!media__ostream_live(ostream) || !media__channel_live(ostream->channel) || !sample_live(sample)) {
        WRITE_LOG("invalid param. %s:%d\n", MLOG_AT);
        return MEDIA_WRITE_ERR_PARAM;
    }
    media__held<media_sample> hold_sample(sample);
    media__held<media_ostream> hold_stream(ostream);
    media_channel *c = ostream->channel;
    sample->write_tick = media__tick_ms();
    // A sample written once already (to another stream) has its place on the line.
    if (c->name && c->istream_counts == 0 && sample->write_serial == 0) line_place(ostream, sample);
    static std::atomic<uint64_t> writes{0};
    sample->write_serial = writes.fetch_add(1, std::memory_order_relaxed) + 1;
    ++ostream->samples;
    ostream->bytes += sample->size;
    ++c->ostream_samples;
    c->ostream_bytes += sample->size;
    if (!ostream->linked_counts) return 0;

    if (const int64_t r = update_writing_list(ostream)) {
        if (r == MEDIA_WRITE_ERR_NO_MEMORY)
            WRITE_LOG("build writing list failed. %s:%d\n", MLOG_AT);
        else
            WRITE_LOG("writing list inner error. %s:%d\n", MLOG_AT);
        return r;
    }
    // The receivers of this write, each held: handlers run without G, and another writer of the
    // stream may rebuild (and free) the writing list meanwhile.
    media_istream *on_stack[kStackReceivers];
    media_istream **receivers = on_stack;
    uint64_t n = ostream->wlist ? ostream->wlist_len : 1;
    if (n > kStackReceivers &&
        !(receivers = static_cast<media_istream **>(media__alloc(n * sizeof(media_istream *))))) {
        WRITE_LOG("build writing list failed. %s:%d\n", MLOG_AT);
        return MEDIA_WRITE_ERR_NO_MEMORY;
    }
    if (ostream->wlist)
        std::memcpy(receivers, ostream->wlist, n * sizeof(media_istream *));
    else
        receivers[0] = ostream->linked;
    for (uint64_t i = 0; i < n; ++i)
        if (receivers[i]) media___object_hold(receivers[i]);

    int64_t result = 0;
    for (uint64_t i = 0; i < n; ++i) {
        media_istream *is = receivers[i];
        // Skipped: unlinked (or linked elsewhere) since the list was taken, or destroyed.
        if (!is || !media__istream_live(is) || is->ostream != ostream) continue;
        result = media__sample_write_directly(is, ostream, sample, ctx_event);
        if (result)
            WRITE_LOG("failed when media__sample_write_directly(istream[%s]).. %s:%d\n",
                      media__istream_str(is).s, MLOG_AT);
    }
    for (uint64_t i = 0; i < n; ++i)
        if (receivers[i]) media___object_release(receivers[i]);
    if (receivers != on_stack) media__free(receivers);
    return result;
#undef WRITE_LOG
}

MLIB_HOT int64_t media__sample_write_directly(media_istream *is, media_ostream *os, media_sample *s,
                                              media_event *) {
    media__held<media_ostream> hold_os(os);
    media__held<media_istream> hold_is(is);
    media__held<media_sample> hold_sample(s);
    media_channel *c = is->channel;
    // Counted before any call out: a second writer of the stream must not see a first sample again.
    const bool first = is->samples == 0;
    if (first) {
        is->base_tick = static_cast<int64_t>(s->write_tick);
        is->base_time_stamp = s->time_stamp;
        // The queue chosen by the channel's "thread" parameter; a failure leaves the sample
        // undelivered and uncounted, so the next sample tries again. A channel being destroyed
        // gets no queue (nor the sample, below).
        if (c->thread_kind && media__channel_live(c) && media__sample_queue_prepare(is)) {
            MLOG_T(
                1,
                "err: media__sample_write_directly(istream[%s], ostream[%s], sample[%s]) failed when create "
                "thread for queue. %s:%d\n",
                media__istream_str(is).s, media__ostream_str(os).s, sample_str(s).s, MLOG_AT);
            return -1;
        }
    }
    is->last_recv_time_stamp = s->time_stamp;
    ++is->samples;
    is->bytes += s->size;
    ++c->istream_samples;
    c->istream_bytes += s->size;
    if (first) {
        const media_module *m = media__channel_module(c);
        if (m && m->channel_on_event &&
            media__raise(m->channel_on_event, c, media_ev_link, media_event_names[media_ev_active], is, os,
                         nullptr, MLOG_AT))
            MLOG_T(
                1,
                "err: media__sample_write_directly(istream[%s], ostream[%s], sample[%s]) faield when raise "
                "active event to module. %s:%d\n",
                media__istream_str(is).s, media__ostream_str(os).s, sample_str(s).s, MLOG_AT);
    }
    if (!media__istream_live(is) || !media__channel_live(c)) return 0;
    if (media_queue *q = is->queue_in_use) return media__sample_queue_put(q, is, s);
    is->last_deliver_time_stamp = s->time_stamp;
    media_channel_on_write_fn on_write = c->channel_class->channel_on_write;
    if (!on_write) return 0;
    media_event ev = media__event_make(media_ev_write, media_event_names[media_ev_sample], is, os, &c->lock,
                                       reinterpret_cast<void *>(on_write), nullptr);
    const int64_t r = media__call_out(&ev, MLOG_AT, [&] { return on_write(c, is, s, &ev); });
    if (r)
        MLOG_T(1,
               "err: media__sample_write_directly(istream[%s], ostream[%s], sample[%s]) failed when sample "
               "write "
               "sync. %s:%d\n",
               media__istream_str(is).s, media__ostream_str(os).s, sample_str(s).s, MLOG_AT);
    return r;
}
