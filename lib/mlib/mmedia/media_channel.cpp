// Channels: creation (with the clean-up of idle channels), the destroy sequence and the free
// routine, control events and calls in a channel's context.
#include <cstdio>
#include <cstring>
#include <new>

#include "mcore/hot.h"
#include "mcore/pack_text.h"
#include "mmedia/media_internal.h"

// Makes channels, raises their events and takes them apart again under the global lock, which is
// let go while handlers run. Creation first clears out expired idle channels, then links the new
// record to its class, the idle ring and its name group while the module's handler and then the
// class's are asked to accept it. Because another thread may destroy a channel during such a call,
// the code holds a use across it and looks at the live tag afterwards. Destruction has two stages:
// the destroy sequence marks the record dead, empties it and raises "destroy", and the free
// routine undoes the class and group links once the last use is gone.
PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

using class_ring = media__ring<media_channel, &media_channel::class_prev, &media_channel::class_next>;
using idle_ring = media__ring<media_channel, &media_channel::idle_prev, &media_channel::idle_next>;
using name_ring = media__ring<media_channel, &media_channel::name_prev, &media_channel::name_next>;

// Clamps a length for printf's int width and precision: 5 stays 5, while 3000000000 becomes
// 2147483647 instead of turning negative.
int as_int(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// Gives printf a string even when the text is empty with a null pointer. The length is dropped, so
// a "%s" that uses the result relies on a closing NUL.
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

bool class_live(const media_channel_class *c) {
    return media___object_live(c, media_kind_channel_class);
}

// Exact match, case included. The lengths are compared first, so memcmp never reads past the
// value, and an absent parameter (null) matches no word.
bool is_word(const len_str *v, const char *word) {
    const size_t n = std::strlen(word);
    return v && v->len == n && std::memcmp(v->data, word, n) == 0;
}

// A hit moves the list's ring head, so even this lookup needs the list to itself. The result
// points into the list and lasts only until that pair is replaced or removed.
len_str *param(media_params *p, const char *key) {
    return media_params_get(p, std::strlen(key), key);
}

// A number read from a parameter and kept as a pointer (0 when absent or not a number).
void *pointer_param(media_params *p, const char *key) {
    const len_str *v = p ? param(p, key) : nullptr;
    int64_t n = 0;
    // A value that does not parse as a number is treated like an absent one. The text "4096" gives
    // the pointer 0x1000; what it points at is neither checked nor copied.
    if (!v || pack_str2long(v->data, v->data + v->len, &n)) return nullptr;
    return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

// The result is the kind number of the queue's owner, so "factory" gives 6 and "istream" gives 10.
// An absent or unknown word gives 0, which means delivery in the writer's thread.
int32_t thread_kind_of(media_params *p) {
    const len_str *v = param(p, "thread");
    if (is_word(v, "module")) return media_kind_module;
    if (is_word(v, "factory")) return media_kind_factory;
    if (is_word(v, "channel")) return media_kind_channel;
    if (is_word(v, "istream")) return media_kind_istream;
    return 0;
}

// Maps the pacing word to the number kept in the channel; an unknown word is not reported and
// gives 0, plain first in, first out.
int32_t flow_ctrl_of(media_params *p) {
    const len_str *v = param(p, "flow_ctrl");
    if (is_word(v, "jitter")) return 1;
    if (is_word(v, "delay")) return 2;
    if (is_word(v, "speed")) return 3;
    return 0;
}

bool is_pack(const media_capability *cap) {
    return cap && cap->protocol.len == 4 && std::memcmp(cap->protocol.data, "pack", 4) == 0;
}

// "channel_class[...], params[...],ctx_event[...]" of media_channel_create's messages.
struct create_args {
    // Text beyond 511 characters is cut by snprintf, so long names shorten the log line and do not
    // fail the creation.
    char s[512];
};

// The text is made once, before anything is called out, so later messages can still describe the
// arguments after the class has been destroyed. Fields of the class and the list are read only
// when their live checks pass; otherwise empty texts and a count of 0 are shown.
create_args create_args_of(media_channel_class *cls, media_params *params, const media_event *ctx_event) {
    create_args a;
    const bool cl = class_live(cls);
    const bool pl = media___object_live(params, media_kind_params);
    const len_str none{0, nullptr};
    const len_str &name = pl && params->name ? *params->name : none;
    const len_str &src = pl && params->src ? *params->src : none;
    const media__event_text ev = media__event_str(ctx_event);
    // Name and source are printed with their length as both width and precision, so they need no
    // closing NUL and get no padding.
    std::snprintf(
        a.s, sizeof a.s,
        "channel_class[%p{[%4.4s]%s, in[%s], out[%s]}], params[%p{[%4.4s], counts[%ld], name[%*.*s], "
        "src[%*.*s]}],ctx_event[%s]",
        static_cast<void *>(cls), media__tag(cls), cl ? text_of(cls->name) : "",
        cl ? text_of(cls->in_types) : "", cl ? text_of(cls->out_types) : "", static_cast<void *>(params),
        media__tag(params), pl ? static_cast<long>(params->counts) : 0L, as_int(name.len), as_int(name.len),
        text_of(name), as_int(src.len), as_int(src.len), text_of(src), ev.s);
    return a;
}

// Both macros expect a local called `args` with the argument text. __VA_OPT__ drops the comma when
// a message has no further arguments.
#define CREATE_ERR(tail, ...) \
    MLOG_T(1, "err: media_channel_create(%s) " tail, args.s __VA_OPT__(, ) __VA_ARGS__)
#define CREATE_WARN(tail, ...) \
    MLOG_T(2, "warn: media_channel_create(%s) " tail, args.s __VA_OPT__(, ) __VA_ARGS__)

// Destroys the channels that stayed on the idle ring longer than the module's limit (oldest
// first; the ring is in creation order).
void idle_clean_up(media_module *m, uint64_t now, const create_args &args) {
    const media_channel *last = nullptr;
    long destroyed = 0;
    while (media_channel *c = m->idle_channels) {
        // The age is compared as a signed number because G is free during the destroy calls and a
        // channel made meanwhile can be newer than `now`. With a limit of 10000, an age of 10000
        // stays and 10001 goes; a tick 10 ms after `now` gives -10 and stays, where an unsigned
        // difference would be huge. The first channel young enough ends the walk, as those behind
        // it were appended later.
        if (static_cast<int64_t>(now - c->create_tick) <= static_cast<int64_t>(m->idle_limit_ms)) break;
        // Destroying a channel takes it off the ring, so the head must change each round. Meeting
        // the same head again means that did not happen, and the loop stops instead of spinning
        // under the global lock.
        if (c == last) {
            CREATE_ERR("idle channels check dead loop %s:%d\n", MLOG_AT);
            break;
        }
        CREATE_WARN("meet idle channel[%s] destroy it. %s:%d\n", media__channel_str(c).s, MLOG_AT);
        // Keeps the record in memory through its own destruction, which gives up the idle ring's
        // use and calls handlers.
        media__held<media_channel> held(c);
        media__channel_destroy(c);
        last = c;
        ++destroyed;
    }
    if (destroyed) CREATE_WARN("timeout idle channels[%ld]. %s:%d\n", destroyed, MLOG_AT);
}

// The record comes as raw memory, so its mutex and atomics are constructed in place here;
// media___channel_free ends the mutex by hand. The lock handle points into the record itself,
// which therefore must not be copied or moved.
media_channel *channel_alloc() {
    auto *c = static_cast<media_channel *>(media___object_create(media_kind_channel, sizeof(media_channel)));
    if (!c) return nullptr;
    ::new (&c->mutex) std::mutex;
    ::new (&c->flags) std::atomic<uint64_t>(0);
    ::new (&c->p2p_samples) std::atomic<uint64_t>(0);
    ::new (&c->p2p_bytes) std::atomic<uint64_t>(0);
    c->lock.mutex = &c->mutex;
    c->lock.lockcounts = 0;
    return c;
}

// Raises "create" for a channel in the making to a handler (the module's or its class's), under
// G on entry and return like media__raise. G is free from the caller's last look at the channel
// until the handler has the channel's lock, and another thread may destroy the channel meanwhile
// (the chl an incoming channel was attached to going, an idle clean-up): its "destroy" has then
// gone out already, and a handler never gets "create" after "destroy". A channel found dead once
// the lock is held is given -1 without the call; one destroyed later has its "destroy" wait for
// the lock.
int64_t raise_create(media_channel_on_event_fn fn, media_channel *c, const char *file, int line) {
    // A missing handler counts as consent.
    if (!fn) return 0;
    // This use keeps the record, and with it the mutex the event's lock points at, in memory until
    // the call has returned, even if the channel is destroyed meanwhile.
    media___object_hold(c);
    media_event ev = media__event_make(media_ev_create, len_str{0, nullptr}, c, nullptr, &c->lock,
                                       reinterpret_cast<void *>(fn), c->params);
    const int64_t r = media__call_out(&ev, file, line, [&]() -> int64_t {
        media__global_lock(file, line);
        const bool live = media__channel_live(c);
        media__global_unlock(file, line);
        return live ? fn(c, &ev) : -1;
    });
    media___object_release(c);
    return r;
}

// Steps of media_channel_create from the allocation on, with the class held (under G).
media_channel *create_held(media_channel_class *cls, media_module *m, media_params *params, uint64_t now,
                           const create_args &args) {
    media_channel *c = channel_alloc();
    if (!c) {
        CREATE_ERR("failed when malloc(%ld) media_channel. %s:%d\n", static_cast<long>(sizeof(media_channel)),
                   MLOG_AT);
        return nullptr;
    }
    // The channel is on no ring yet and no handler knows it, so a failure here needs no "destroy"
    // event.
    if (!(c->params = media_params_dup(params))) {
        media___object_destroy(c);
        CREATE_ERR("failed when create log_params. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    // The two user words are set before the first handler runs, so "create" handlers already find
    // them in the header.
    c->obj.data = pointer_param(c->params, "channel.data");
    c->obj.ctl_data = pointer_param(c->params, "channel.ctl.data");
    c->thread_kind = thread_kind_of(c->params);
    c->flow_ctrl = flow_ctrl_of(c->params);
    // Read now, while no handler of the channel can use the list (a read moves its head).
    media__queue_settings_read(c->params, &c->queue_settings);
    // This tick was taken before the idle clean-up, so time spent in that clean-up counts towards
    // the channel's age.
    c->create_tick = now;

    // The class must outlast its channels, because destruction calls its handler and the free
    // routine updates its ring and figures. media___channel_free gives this use back.
    media___object_hold(cls);
    c->channel_class = cls;
    class_ring::append(cls->channels, c);
    ++cls->channel_counts;
    // One use for this creation, one for the idle ring (appended: the ring stays in creation order).
    media___object_hold(c);
    // media__channel_idle_leave gives back the ring's use; the release at the end of this function
    // gives back the other.
    media___object_hold(c);
    idle_ring::append(m->idle_channels, c);
    ++m->idle_counts;

    // The channel can now be found through the rings, so failures from here on set `ok` to false
    // and run on to the common end, where the full destroy sequence undoes the work.
    bool ok = true;
    // An empty "src" is treated as absent. The text is copied before any handler runs, so both
    // handlers find it in the channel.
    if (const len_str *src = param(c->params, "src"); src && src->len) {
        if (media__str_dup(&c->src, src->len, src->data)) {
            CREATE_ERR("failed when malloc(%ld) src. %s:%d\n", static_cast<long>(src->len + 1), MLOG_AT);
            ok = false;
        }
    }
    if (ok && m->channel_on_event) {
        const int64_t r = raise_create(m->channel_on_event, c, MLOG_AT);
        // A refusal and a death during the call are both failures: a handler may return 0 although
        // the channel was destroyed while G was free.
        if (r || !media__channel_live(c)) {
            CREATE_ERR("failed when mod->channel_on_event(event[create]). %s:%d\n", MLOG_AT);
            ok = false;
        }
    }
    if (ok) {
        // The group is joined between the two handlers, so the channel is outside its group during
        // the module's "create" and inside it during the class's. The name is also read only now,
        // from the same list the module's handler was given.
        if (const len_str *name = param(c->params, "name"); name && name->len) {
            media_name *rec = media___name_open(m, *name);
            if (!rec) {
                CREATE_ERR("failed when media___name_open(). %s:%d\n", MLOG_AT);
                ok = false;
            } else {
                name_ring::push_front(rec->channels, c);
                ++rec->channel_counts;
                // The group record is held for as long as the channel's record exists. When a
                // later step fails, media___channel_free undoes the link and the count, so nothing
                // is taken back here.
                media___object_hold(rec);
                c->name = rec;
            }
        }
    }
    if (ok) {
        const int64_t r = raise_create(cls->channel_on_event, c, MLOG_AT);
        if (r || !media__channel_live(c)) {
            CREATE_ERR("failed when channel->channel_on_event(event[create]). %s:%d\n", MLOG_AT);
            ok = false;
        }
    }
    // The keep-idle bit is read only after both handlers, which gives the family its "create"
    // event to set it. Leaving the ring before the failure branch also keeps a refused channel
    // without that bit out of the idle figures, which media__channel_destroy raises for channels
    // still on the ring.
    if (c->idle_next && !(c->flags.load(std::memory_order_relaxed) & media_channel_flag_keep_idle))
        media__channel_idle_leave(c);

    media_channel *result = nullptr;
    if (!ok) {
        // A channel that died during a handler has already been through the destroy sequence;
        // running it again would raise a second "destroy".
        if (media__channel_live(c)) media__channel_destroy(c);
    } else {
        // Only a named channel that can take "pack" samples, with a write handler and at least one
        // input type, is linked to its group at once. It may be dead afterwards, hence the new
        // look before it is returned.
        if (c->name && cls->channel_on_write && is_pack(cls->in_cap) && cls->in_cap->type_counts)
            media__channel_try_create_istreams(c);
        if (media__channel_live(c))
            result = c;
        else
            CREATE_ERR("failed when media__channel_try_create_istreams(). %s:%d\n", MLOG_AT);
    }
    // The creation's use; a channel that died meanwhile is freed here unless held elsewhere.
    media___object_release(c);
    // The caller gets a pointer without a use: a live record stays in memory with a count of 0
    // until it is destroyed.
    return result;
}

#undef CREATE_ERR
#undef CREATE_WARN

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

MLIB_HOT bool media__channel_live(const media_channel *c) {
    return media___object_live(c, media_kind_channel);
}

// Walks from class to factory to module and gives null at the first gap. Nothing here checks the
// tag, so the caller must know that the record is still in memory; it works for a dead channel
// too, because the class link lasts until the free routine.
media_module *media__channel_module(const media_channel *c) {
    const media_channel_class *cls = c ? c->channel_class : nullptr;
    return cls && cls->factory ? cls->factory->module : nullptr;
}

// Tests for a valid record rather than a live one, since the destroy sequence logs channels it has
// already marked dead. The text is returned by value, so several can appear in one log call
// without sharing a buffer.
media__obj_text media__channel_str(const media_channel *c) {
    media__obj_text t;
    const bool valid = media___object_valid(c, media_kind_channel);
    const media_channel_class *cls = valid ? c->channel_class : nullptr;
    std::snprintf(t.s, sizeof t.s, "%p{[%4.4s]%s[%s]}", static_cast<const void *>(c), media__tag(c),
                  cls ? text_of(cls->name) : "", valid && c->name ? text_of(c->name->name) : "");
    return t;
}

void media__channel_idle_leave(media_channel *c) {
    // A null link means the channel is not on the ring, so a second call does nothing and the
    // ring's use is given back once.
    if (!c->idle_next) return;
    if (media_module *m = media__channel_module(c)) {
        idle_ring::remove(m->idle_channels, c);
        --m->idle_counts;
    }
    c->idle_prev = c->idle_next = nullptr;
    // This may be the last use and free the record, so a caller that still needs the channel must
    // hold a use of its own.
    media___object_release(c);
}

// ---------------------------------------------------------------------------------------------
// Destroy sequence and free routine

void media__channel_destroy(media_channel *c) {
    // The tag changes first: from here on entry points refuse the channel, and code that looks
    // again after a call out finds it dead. The use taken next keeps the record through the
    // handlers below; when it ends, the record is freed unless held elsewhere.
    media___object_kill(c);
    media__held<media_channel> held(c);
    media_channel_class *cls = c->channel_class;
    media_module *m = media__channel_module(c);
    if (c->idle_next) {
        // Counts channels destroyed before they ever left the idle ring. It must come before the
        // leave below, which clears the link tested here.
        ++cls->stat.idle_counts;
        if (m) ++m->stat.idle_counts;
        media__channel_idle_leave(c);
    }
    media__queue_clear(&c->queue);
    // The search starts again from the ring's head each time, because destroying a stream may call
    // out and change the ring. A destroyed stream may stay linked while something holds it, so the
    // loop looks for a live one instead of waiting for an empty ring.
    while (media_istream *s = media__ring_first_live<media_istream, &media_istream::chl_next>(
               c->istreams, media_kind_istream)) {
        media__held<media_istream> hs(s);
        media__istream_destroy(s);
    }
    while (media_ostream *s = media__ring_first_live<media_ostream, &media_ostream::chl_next>(
               c->ostreams, media_kind_ostream)) {
        media__held<media_ostream> hs(s);
        media__ostream_destroy(s);
    }
    const len_str none{0, nullptr};
    // The module hears of the end before the class, the same order as for "create". By now the
    // streams are destroyed, and a failing result is only logged: a handler cannot stop the
    // destruction.
    if (m && m->channel_on_event &&
        media__raise(m->channel_on_event, c, media_ev_destroy, none, c, nullptr, c->params, MLOG_AT))
        MLOG_T(2,
               "warn: channel_on_event(channel[%s], event[destroy], params[NULL]) failed when "
               "module->channel_on_event() call-back. %s:%d\r\n",
               media__channel_str(c).s, MLOG_AT);
    if (media__raise(cls->channel_on_event, c, media_ev_destroy, none, c, nullptr, c->params, MLOG_AT))
        MLOG_T(2,
               "warn: channel_on_event(channel[%s], event[destroy], params[NULL]) failed when "
               "channel->channel_on_event() call-back. %s:%d\r\n",
               media__channel_str(c).s, MLOG_AT);
}

// Runs when the record's last use is gone, which can be long after the destroy sequence. Until
// then a dead channel stays on its class's ring and in its group, so walks over those rings must
// check tags.
void media___channel_free(media_object *obj) {
    auto *c = reinterpret_cast<media_channel *>(obj);
    if (media_name *n = c->name) {
        name_ring::remove(n->channels, c);
        c->name = nullptr;
        // The last channel to go ends the group: with two channels the count falls from 2 to 1 and
        // the group stays, then from 1 to 0 and it is destroyed. The channel's own use is released
        // after that, as it may be what keeps `n` in memory.
        if (--n->channel_counts == 0) media___name_destroy(n);
        media___object_release(n);
    }
    if (media_channel_class *cls = c->channel_class) {
        // The figures join both directions: 3 links made by output streams and 2 by input streams
        // count as 5.
        const uint64_t links = c->ostream_links + c->istream_links;
        const uint64_t bytes = c->ostream_bytes + c->istream_bytes;
        const uint64_t frames = c->ostream_samples + c->istream_samples;
        // The lifetime runs up to this free, not to the destroy call, so time spent held by others
        // is included.
        const uint64_t ticks = media__tick_ms() - c->create_tick;
        media___stat_add(&cls->stat, links, bytes, frames, ticks);
        ++cls->stat.counts;
        // The module is reached through channel_class, so its figures must be updated before that
        // link is cleared and the class released.
        if (media_module *m = media__channel_module(c)) {
            media___stat_add(&m->stat, links, bytes, frames, ticks);
            ++m->stat.counts;
        }
        class_ring::remove(cls->channels, c);
        --cls->channel_counts;
        c->channel_class = nullptr;
        media___object_release(cls);
    }
    // Ends the mutex that channel_alloc constructed in place. Nobody may have it locked at this
    // point, which is why media_channel_destroy lets go of a handler's lock before the last
    // release.
    c->mutex.~mutex();
    media__str_free(&c->src);
    if (c->params) media_params_destroy(c->params);
    c->params = nullptr;
}

void media__channel_class_destroy(media_channel_class *cls) {
    // Marking the class dead first makes media_channel_create refuse it, so no new channel can
    // join while the loop below calls handlers, and the loop comes to an end.
    media___object_kill(cls);
    media__held<media_channel_class> held(cls);
    while (media_channel *c = media__ring_first_live<media_channel, &media_channel::class_next>(
               cls->channels, media_kind_channel)) {
        media__held<media_channel> hc(c);
        media__channel_destroy(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Public functions

media_channel *media_channel_create(media_channel_class *channel_class, media_params *params,
                                    media_event *ctx_event) {
    // Declared first and so ended last: the class's use is released while the global lock is still
    // held, and only then does the caller get its channel lock back.
    media__handover handover(ctx_event, MLOG_AT);
    const create_args args = create_args_of(channel_class, params, ctx_event);
    media_module *m =
        class_live(channel_class) && channel_class->factory ? channel_class->factory->module : nullptr;
    // One test covers a class that is not live, a class without a factory and a factory without a
    // module.
    if (!m) {
        MLOG_T(1, "err: media_channel_create(%s) invalid param. %s:%d\n", args.s, MLOG_AT);
        return nullptr;
    }
    // Keeps the class record in memory over the clean-up's handler calls, so that its tag can be
    // checked afterwards.
    media__held<media_channel_class> held(channel_class);
    const uint64_t now = media__tick_ms();
    idle_clean_up(m, now, args);
    // The clean-up called out: a class destroyed meanwhile has had its channels destroyed, and a
    // channel joining it now would outlive it.
    if (!class_live(channel_class)) {
        MLOG_T(1, "err: media_channel_create(%s) invalid param. %s:%d\n", args.s, MLOG_AT);
        return nullptr;
    }
    return create_held(channel_class, m, params, now, args);
}

int64_t media_channel_destroy(media_channel *channel, media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    if (!media__channel_live(channel)) {
        MLOG_T(1, "err: media_channel_destroy(channel[%s], ctx_event[%s]) invalid param. %s:%d\n",
               media__channel_str(channel).s, media__event_str(ctx_event).s, MLOG_AT);
        return -1;
    }
    // Without this use the destroy sequence could free the record, and the lock comparison below
    // would read freed memory.
    media___object_hold(channel);
    media__channel_destroy(channel);
    // The lock goes with the record: a handler whose channel is freed now must not take it again.
    if (ctx_event && ctx_event->lock == &channel->lock && channel->obj.use_counts == 1)
        ctx_event->lock = nullptr;
    // With a count of 1 this release frees the record and its mutex, and the event no longer
    // carries the lock. With a count of 2 another holder keeps both, and the handover takes the
    // channel lock again on return.
    media___object_release(channel);
    return 0;
}

int64_t media_channel_ctrl(media_channel *channel, uint64_t sub_len, const char *sub, void *target,
                           void *source, media_params *params, media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    if (!sub) sub_len = 0;
    // Log lines show at most 32 bytes of the sub-type, 32 of 40 for example; the handlers still
    // get the full length.
    const int sub_shown = as_int(sub_len < 32 ? sub_len : 32);
#define CTRL_ERR(tail, ...)                                                                           \
    MLOG_T(1,                                                                                         \
           "err: media_channel_ctrl(channel[%s], sub[%*.*s], target[%s.%p], src[%s.%p], params[%p], " \
           "ctx_event[%s]) " tail,                                                                    \
           media__channel_str(channel).s, sub_shown, sub_shown, sub ? sub : "",                       \
           media_object_kind_name(target), target, media_object_kind_name(source), source,            \
           static_cast<void *>(params), media__event_str(ctx_event).s __VA_OPT__(, ) __VA_ARGS__)
    // The kind is read from the target's header, so a target must be null or a graph object. Null
    // has kind -1 and passes.
    if (!media__channel_live(channel) ||
        (media_object_kind_of(target) == media_kind_channel && target != channel)) {
        CTRL_ERR("invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    // Streams and channels named as target or source stay in memory for the handlers.
    auto holdable = [](void *o) {
        return media___object_valid(o, media_kind_channel) || media___object_valid(o, media_kind_ostream) ||
               media___object_valid(o, media_kind_istream);
    };
    media__held<media_channel> hc(channel);
    // Other kinds of object, and null, are passed on to the handlers without a use being taken.
    media__held<media_object> ht(holdable(target) ? static_cast<media_object *>(target) : nullptr);
    media__held<media_object> hs(holdable(source) ? static_cast<media_object *>(source) : nullptr);
    // The sub-type is lent, not copied: the caller's text must stay unchanged until both handlers
    // have returned.
    const len_str sub_text{sub_len, const_cast<char *>(sub)};
    media_module *m = media__channel_module(channel);
    // The result of the module's handler is dropped; only the class's handler decides what the
    // caller gets.
    if (m && m->channel_on_event)
        media__raise(m->channel_on_event, channel, media_ev_ctrl, sub_text, target, source, params, MLOG_AT);
    // A channel destroyed by the module's handler has had its "destroy": its class sees nothing more.
    int64_t r = -1;
    if (media__channel_live(channel))
        r = media__raise(channel->channel_class->channel_on_event, channel, media_ev_ctrl, sub_text, target,
                         source, params, MLOG_AT);
    // The class's handler may destroy its own channel. That is logged, but the handler's result is
    // still returned, so the log line does not imply -1.
    if (!media__channel_live(channel)) CTRL_ERR("failed when media___object_check(). %s:%d\n", MLOG_AT);
    return r;
#undef CTRL_ERR
}

namespace {

MLIB_HOT int64_t call_in(media_channel *channel, media_channel_call_fn fn, void *param,
                         media_event *ctx_event, bool quiet_when_gone) {
    media__handover handover(ctx_event, MLOG_AT);
    // Only a channel that is gone takes the quiet way out; a null function still falls through to
    // the logged error. The 1 returned here looks the same as a 1 returned by `fn`.
    if (quiet_when_gone && fn && !media__channel_live(channel)) return 1;
    if (!media__channel_live(channel) || !fn) {
        MLOG_T(1,
               "err: media_channel_call(channel[%s], callback[%p], param[%p], ctx_event[%s]) failed with "
               "invalid "
               "param. %s:%d\n",
               media__channel_str(channel).s, reinterpret_cast<void *>(fn), param,
               media__event_str(ctx_event).s, MLOG_AT);
        return -1;
    }
    // `fn` may destroy its own channel. With this use counted, media_channel_destroy finds at
    // least two, leaves the lock in the event, and the mutex is still there to be unlocked after
    // the call.
    media__held<media_channel> held(channel);
    media_event ev = media__event_make(media_ev_call, len_str{0, nullptr}, channel, nullptr, &channel->lock,
                                       reinterpret_cast<void *>(fn), nullptr);
    return media__call_out(&ev, MLOG_AT, [&] { return fn(channel, param, &ev); });
}

}  // namespace

// For callers that expect the channel may have gone: they get 1 without a log line, where
// media_channel_call logs an error and returns -1.
int64_t media__channel_call_if_live(media_channel *channel, media_channel_call_fn fn, void *param,
                                    media_event *ctx_event) {
    return call_in(channel, fn, param, ctx_event, true);
}

MLIB_HOT int64_t media_channel_call(media_channel *channel, media_channel_call_fn fn, void *param,
                                    media_event *ctx_event) {
    return call_in(channel, fn, param, ctx_event, false);
}
