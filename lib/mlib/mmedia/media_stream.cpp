// Output and input streams, linking by group, unlinking and the destruction of streams.
//
// Every routine here runs under G and releases it around each handler call, so other threads may
// link, unlink or destroy meanwhile: routines hold what they work on and look at the tags again
// after every call out. Rings that a routine walks across call outs are walked from a held element
// to the next one held before the current one is let go.
#include <cstdio>
#include <cstring>

#include "mcore/hot.h"
#include "mcore/pack_text.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

using ochl_ring = media__ring<media_ostream, &media_ostream::chl_prev, &media_ostream::chl_next>;
using group_ring = media__ring<media_ostream, &media_ostream::group_prev, &media_ostream::group_next>;
using ichl_ring = media__ring<media_istream, &media_istream::chl_prev, &media_istream::chl_next>;
using link_ring = media__ring<media_istream, &media_istream::link_prev, &media_istream::link_next>;

// Gives printf a real string when the text was never set, since passing null to %s is undefined.
const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

// Clamps a length to what a printf width or precision can take, which is an int: 3000000000
// becomes 2147483647 rather than wrapping to a negative number.
int as_int(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

const len_str kNoSub{0, nullptr};

// Reads a pointer that was stored in the params as the text of an integer. A params object that is
// not live, a missing key and text that does not parse all give nullptr, so callers cannot tell
// these cases apart.
void *pointer_param(media_params *p, const char *key) {
    const len_str *v =
        media___object_live(p, media_kind_params) ? media_params_get(p, std::strlen(key), key) : nullptr;
    int64_t n = 0;
    if (!v || pack_str2long(v->data, v->data + v->len, &n)) return nullptr;
    return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

// Compares by length first, so texts of different length never reach memcmp. Two empty texts are
// equal even when their data pointers are null.
bool same_text(const len_str &a, const len_str &b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

media_channel_on_event_fn module_handler(const media_channel *c) {
    const media_module *m = media__channel_module(c);
    return m ? m->channel_on_event : nullptr;
}

media_channel_on_event_fn class_handler(const media_channel *c) {
    return c->channel_class ? c->channel_class->channel_on_event : nullptr;
}

// Takes an input stream's hold on `t` in place of the one it has.
void istream_take_type(media_istream *s, media_type *t) {
    if (s->type == t) return;
    media___object_hold(t);
    if (s->type) media___object_release(s->type);
    s->type = t;
}

// Builds the log text by value, so one log call can format two streams without a shared buffer.
// Channel names are read only when the channel is a valid object, and a null type prints as empty
// text. `%4.4s` prints at most four characters of the tag.
media__obj_text stream_str(const void *s, const media_channel *c, const media_type *t) {
    media__obj_text out;
    const bool valid = media___object_valid(c, media_kind_channel);
    std::snprintf(out.s, sizeof out.s, "%p{[%4.4s]%s[%s].%s/%s}", s, media__tag(s),
                  valid && c->channel_class ? text_of(c->channel_class->name) : "",
                  valid && c->name ? text_of(c->name->name) : "", t ? text_of(t->major) : "",
                  t ? text_of(t->minor) : "");
    return out;
}

}  // namespace

// Looks for `want` by address among the channel's output streams and reads through it only once it
// is found there, so a caller may pass a pointer to a stream that has gone since. The hold is
// taken under the same guard as the search. The caller owns that hold and gives it back with
// media__ostream_release.
MLIB_HOT media_ostream *media__ostream_hold_if_live(media_channel *c, const media_ostream *want) {
    media__global_guard g(MLOG_AT);
    // The ring is circular: `c->ostreams` is null when it is empty, otherwise the walk ends on
    // coming back to the head.
    if (media_ostream *x = c->ostreams) do {
            if (x == want && media__ostream_live(x)) {
                media___object_hold(x);
                return x;
            }
            x = x->chl_next;
        } while (x != c->ostreams);
    return nullptr;
}

// Takes G itself, so the caller need not be holding it. Null is accepted, which lets the result of
// a failed media__ostream_hold_if_live be passed straight in.
MLIB_HOT void media__ostream_release(media_ostream *s) {
    if (!s) return;
    media__global_guard g(MLOG_AT);
    media___object_release(s);
}

int64_t media__ostream_write_if_live(media_channel *c, const media_ostream *want, media_sample *sample,
                                     media_event *ctx_event) {
    // `held` spans the whole write, so the stream's record outlives it even if the stream is
    // destroyed meanwhile. A stream that is no longer found gives MEDIA_WRITE_ERR_PARAM.
    const media__held_ostream held(c, want);
    return held.get() ? media_sample_write(held.get(), sample, ctx_event) : MEDIA_WRITE_ERR_PARAM;
}

MLIB_HOT bool media__ostream_live(const media_ostream *s) {
    return media___object_live(s, media_kind_ostream);
}

MLIB_HOT bool media__istream_live(const media_istream *s) {
    return media___object_live(s, media_kind_istream);
}

media__obj_text media__ostream_str(const media_ostream *s) {
    const bool v = media___object_valid(s, media_kind_ostream);
    return stream_str(s, v ? s->channel : nullptr, v ? s->type : nullptr);
}

media__obj_text media__istream_str(const media_istream *s) {
    const bool v = media___object_valid(s, media_kind_istream);
    return stream_str(s, v ? s->channel : nullptr, v ? s->type : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Records

media_ostream *media___ostream_create(media_channel *c, const media_type *type) {
    auto *s = static_cast<media_ostream *>(media___object_create(media_kind_ostream, sizeof(media_ostream)));
    media_type *t =
        s ? media___type_create(type->major.len, type->major.data, type->minor.len, type->minor.data,
                                type->format_capacity, type->format_len, type->format)
          : nullptr;
    if (!t) {
        // At this point the stream has neither type nor channel, which is why media___ostream_free
        // tests each field before letting it go.
        if (s) media___object_destroy(s);
        return nullptr;
    }
    // This hold belongs to the stream and is separate from the type being live: destruction kills
    // the type, while the hold is released only when the stream's record is freed.
    media___object_hold(t);
    s->type = t;
    media___object_hold(c);
    s->channel = c;
    ochl_ring::append(c->ostreams, s);
    ++c->ostream_counts;
    return s;
}

// Unlike an output stream, an input stream shares the type it is given and just adds a hold. It
// starts unlinked; media__stream_link attaches it to a producer.
media_istream *media___istream_create(media_channel *c, media_type *type) {
    auto *s = static_cast<media_istream *>(media___object_create(media_kind_istream, sizeof(media_istream)));
    if (!s) return nullptr;
    istream_take_type(s, type);
    media___object_hold(c);
    s->channel = c;
    ichl_ring::append(c->istreams, s);
    ++c->istream_counts;
    return s;
}

// Runs when the record itself goes, not when the stream is destroyed. Each linked input stream
// holds its output stream, so no input is still attached here.
void media___ostream_free(media_object *obj) {
    auto *s = reinterpret_cast<media_ostream *>(obj);
    if (media_name *n = s->name) {
        // The stream leaves the ring and the count before the name is released, because that
        // release may drop the last hold on the object that owns both.
        group_ring::remove(n->ostreams, s);
        --n->ostream_counts;
        s->name = nullptr;
        media___object_release(n);
    }
    if (s->type) media___object_release(s->type);
    s->type = nullptr;
    media__free(s->wlist);
    s->wlist = nullptr;
    // The channel goes last for the same reason as the name: its ring head and counter must still
    // exist while the stream is taken out.
    if (media_channel *c = s->channel) {
        ochl_ring::remove(c->ostreams, s);
        --c->ostream_counts;
        s->channel = nullptr;
        media___object_release(c);
    }
}

void media___istream_free(media_object *obj) {
    auto *s = reinterpret_cast<media_istream *>(obj);
    if (s->type) media___object_release(s->type);
    s->type = nullptr;
    if (media_channel *c = s->channel) {
        ichl_ring::remove(c->istreams, s);
        --c->istream_counts;
        s->channel = nullptr;
        media___object_release(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Linking

int64_t media__stream_link(media_ostream *os, media_istream *is) {
    // These holds keep both records readable after the handlers, even if one of them destroys a
    // stream. The streams in turn hold their channels, so `oc` and `ic` stay readable too.
    media__held<media_ostream> hold_os(os);
    media__held<media_istream> hold_is(is);
    media_channel *oc = os->channel;
    media_channel *ic = is->channel;
    auto alive = [&] {
        return media__ostream_live(os) && media__istream_live(is) && media__channel_live(oc) &&
               media__channel_live(ic);
    };
#define LINK_ERR(tail, ...)                                                                        \
    MLOG_T(1, "err: media__stream_link(ostream[%s], istream[%s]) " tail, media__ostream_str(os).s, \
           media__istream_str(is).s __VA_OPT__(, ) __VA_ARGS__)
    if (!alive() || is->ostream) {
        LINK_ERR("invalid param. %s:%d\n", MLOG_AT);
        return MEDIA_LINK_ERR_ISTREAM;
    }
    // One params object is passed to all the handlers of both phases, so it is destroyed only
    // after the last of them.
    media_params *params = media_params_create(0, nullptr);
    if (!params) {
        LINK_ERR("failed when media_params_create(). %s:%d\n", MLOG_AT);
        return -1;
    }
    // The four handlers of a phase in order, with the code each failure gives.
    auto phase = [&](media_event_name_index sub, const int64_t codes[4]) -> int64_t {
        const len_str s = media_event_names[sub];
        if (media__raise(module_handler(oc), oc, media_ev_link, s, os, is, params, MLOG_AT) || !alive())
            return codes[0];
        if (media__raise(module_handler(ic), ic, media_ev_link, s, is, os, params, MLOG_AT) || !alive())
            return codes[1];
        if (media__raise(class_handler(oc), oc, media_ev_link, s, os, is, params, MLOG_AT) || !alive())
            return codes[2];
        if (media__raise(class_handler(ic), ic, media_ev_link, s, is, os, params, MLOG_AT) || !alive())
            return codes[3];
        return 0;
    };
    // The check phase reports only which side failed, while the linked phase has a code of its own
    // for each handler. give_up_input tells the phases apart by comparing with
    // MEDIA_LINK_ERR_MOD_OSTREAM, so changing the order of these codes changes its answer.
    static const int64_t kCheck[4] = {MEDIA_LINK_ERR_OSTREAM, MEDIA_LINK_ERR_ISTREAM, MEDIA_LINK_ERR_OSTREAM,
                                      MEDIA_LINK_ERR_ISTREAM};
    static const int64_t kLinked[4] = {MEDIA_LINK_ERR_MOD_OSTREAM, MEDIA_LINK_ERR_MOD_ISTREAM,
                                       MEDIA_LINK_ERR_CLASS_OSTREAM, MEDIA_LINK_ERR_CLASS_ISTREAM};
    int64_t r = phase(media_ev_check, kCheck);
    if (r == 0 && is->ostream) {
        // Linked by another thread while the handlers ran.
        LINK_ERR("failed when attach: istream already linked. %s:%d\n", MLOG_AT);
        r = MEDIA_LINK_ERR_ISTREAM;
    }
    if (r == 0) {
        // There is no handler call from the test of `is->ostream` to the end of these updates, so
        // other threads see the ring, the back pointer, the hold and the counters change together.
        link_ring::append(os->linked, is);
        is->ostream = os;
        media___object_hold(os);
        ++os->linked_counts;
        ++os->wlist_changes;
        // The `linked_counts` and `link_counts` fields follow the present number of links and go
        // down in media__stream_unlink. The `links` fields are only added to here and are not
        // taken back there.
        ++ic->istream_linked_counts;
        ++oc->ostream_link_counts;
        ++ic->istream_links;
        ++oc->ostream_links;
        // Readers take the format from the producer's own type.
        istream_take_type(is, os->type);
        media__channel_idle_leave(oc);
        media__channel_idle_leave(ic);
        r = phase(media_ev_linked, kLinked);
        switch (r) {
            case MEDIA_LINK_ERR_MOD_OSTREAM:
                LINK_ERR("failed when mod.channel_on_event(link.check/ostream) callback %s:%d\n", MLOG_AT);
                break;
            case MEDIA_LINK_ERR_MOD_ISTREAM:
                LINK_ERR("failed when mod.channel_on_event(link.check/istream) callback %s:%d\n", MLOG_AT);
                break;
            case MEDIA_LINK_ERR_CLASS_OSTREAM:
                LINK_ERR("failed when ostream_on_event(link) callback. %s:%d\n", MLOG_AT);
                break;
            case MEDIA_LINK_ERR_CLASS_ISTREAM:
                LINK_ERR("failed when istream_on_event(link) callback. %s:%d\n", MLOG_AT);
                break;
            default:
                break;
        }
    }
    media_params_destroy(params);
    return r;
#undef LINK_ERR
}

// Undoes the attachment completely before any handler runs, so the handlers see both streams
// already apart. The handlers cannot veto it: a failure is at most logged and the next handler is
// still called. At the end, a channel left without links may be destroyed if its flags ask for
// that.
void media__stream_unlink(media_ostream *os, media_istream *is) {
    // The link may have been undone already by a handler or another thread; returning here keeps
    // the counters from being lowered twice.
    if (is->ostream != os) return;
    // The link's own hold on `os` is released below, so without this one the record could go
    // before the handlers and the flag tests use it.
    media__held<media_ostream> hold_os(os);
    media__held<media_istream> hold_is(is);
    media_channel *oc = os->channel;
    media_channel *ic = is->channel;
    ++os->wlist_changes;
    --ic->istream_linked_counts;
    --oc->ostream_link_counts;
    // `wlist_pos` counts from 1, with 0 meaning not listed: position 3 is `wlist[2]`. The slot is
    // cleared rather than closed up, so the other streams keep their positions. The tests of
    // length and content skip a position that no longer matches the list.
    if (is->wlist_pos && is->wlist_pos <= os->wlist_len && os->wlist[is->wlist_pos - 1] == is)
        os->wlist[is->wlist_pos - 1] = nullptr;
    is->wlist_pos = 0;
    link_ring::remove(os->linked, is);
    --os->linked_counts;
    is->ostream = nullptr;
    media___object_release(os);

    const len_str s = media_event_names[media_ev_unlinked];
    if (media__raise(module_handler(oc), oc, media_ev_link, s, os, is, nullptr, MLOG_AT))
        MLOG_T(1,
               "err: media__stream_unlink(ostream[%s], istream[%s]) failed when mod->ostream_on_event(link) "
               "callback. %s:%d\n",
               media__ostream_str(os).s, media__istream_str(is).s, MLOG_AT);
    if (media__raise(module_handler(ic), ic, media_ev_link, s, is, os, nullptr, MLOG_AT))
        MLOG_T(1,
               "err: media__stream_unlink(ostream[%s], istream[%s]) failed when mod->istream_on_event(link) "
               "callback. %s:%d\n",
               media__ostream_str(os).s, media__istream_str(is).s, MLOG_AT);
    media__raise(class_handler(oc), oc, media_ev_link, s, os, is, nullptr, MLOG_AT);
    media__raise(class_handler(ic), ic, media_ev_link, s, is, os, nullptr, MLOG_AT);

    // Liveness and count are read afresh, because the handlers may have destroyed the channel or
    // linked it again. The output side is tested after the input channel's destruction, which can
    // itself change things.
    if (media__channel_live(ic) && (ic->flags.load() & media_channel_flag_destroy_on_no_input) &&
        ic->istream_linked_counts == 0)
        media__channel_destroy(ic);
    if (media__channel_live(oc) && (oc->flags.load() & media_channel_flag_destroy_on_no_output) &&
        oc->ostream_link_counts == 0)
        media__channel_destroy(oc);
}

namespace {

// After a failed link of an input stream made for it: whether the input is to be given up. It
// is, when nothing is attached to it, or when this link attached it and a handler then failed
// (the linked phase). A failure of the check leaves it to whoever attached it meanwhile: another
// thread may have linked it, to this very stream too, while the check's handlers ran.
bool give_up_input(media_istream *is, media_ostream *os, int64_t r) {
    if (!media__istream_live(is)) return false;
    if (!is->ostream) return true;
    // Linked phase codes are those at or below MEDIA_LINK_ERR_MOD_OSTREAM. A check phase code lies
    // above it, so an input found attached after a failed check is kept.
    return is->ostream == os && r <= MEDIA_LINK_ERR_MOD_OSTREAM;
}

// Links a channel of the group to a new output stream when it waits for one of its type.
void link_waiting_channel(media_channel *c, media_ostream *os) {
    // The first live input stream with the same major type decides the outcome. For an output of
    // type a/x, an unlinked a/x input is linked, while a linked a/x or any a/y input makes the
    // function return with nothing done. Only a channel without a live input of major type a goes
    // on to have one created.
    media_istream *same_major = nullptr;
    if (media_istream *s = c->istreams) {
        do {
            if (media__istream_live(s) && same_text(s->type->major, os->type->major)) {
                same_major = s;
                break;
            }
            s = s->chl_next;
        } while (s != c->istreams);
    }
    if (same_major) {
        // At most one input stream per major type: a linked one, or one of another minor type, keeps
        // the channel out.
        if (!same_major->ostream && same_text(same_major->type->minor, os->type->minor))
            media__stream_link(os, same_major);
        return;
    }
    if (!media___type_check(c->channel_class->in_cap, os->type)) return;
    media_istream *is = media___istream_create(c, os->type);
    if (!is) {
        MLOG_T(
            1,
            "err: media__try_link_waiting_channels(ostream[%s]) failed when create media___istream_create(). "
            "%s:%d\n",
            media__ostream_str(os).s, MLOG_AT);
        return;
    }
    // Keeps the input stream readable for give_up_input, even if a handler destroys it during the
    // link.
    media__held<media_istream> held(is);
    // A failed link gives the new input up, unless another thread linked it while this one's
    // handlers ran: it is in use now.
    const int64_t r = media__stream_link(os, is);
    if (r && give_up_input(is, os, r)) media__istream_destroy(is);
}

// Walks a ring from its head across call outs: the start element stays held (so it stays in the
// ring) and each element is held until the next one is.
template <class T, T *T::*Next, class F>
void walk_held(T *head, F &&visit) {
    if (!head) return;
    media__held<T> start(head);
    T *x = head;
    media___object_hold(x);
    for (;;) {
        if (!visit(x)) break;
        T *next = x->*Next;
        if (!next || next == head) break;
        // The order matters: releasing `x` first could free it and let the ring change before
        // `next` is secured.
        media___object_hold(next);
        media___object_release(x);
        x = next;
    }
    media___object_release(x);
}

}  // namespace

// Offers a new output stream to the other channels of its group. A stream without a group is
// ignored. The caller must hold `os`, because it is read again after handlers have run; `os` in
// turn keeps its channel and the group name.
void media__try_link_waiting_channels(media_ostream *os) {
    media_name *g = os->name;
    if (!g) return;
    media_channel *own = os->channel;
    walk_held<media_channel, &media_channel::name_next>(g->channels, [&](media_channel *c) {
        if (!media__ostream_live(os) || !media__channel_live(own)) return false;
        // The stream's own channel is in the same group and is skipped, so that it is not linked
        // to itself.
        if (c != own && media__channel_live(c)) link_waiting_channel(c, os);
        return media__ostream_live(os) && media__channel_live(own);
    });
}

// The counterpart of media__try_link_waiting_channels: here a channel looks for output streams
// already in its group. It aims at one linked video input (kind 1) and one linked audio input
// (kind 2), and other kinds are passed over. The caller must hold `c`, which is read again after
// handlers have run.
void media__channel_try_create_istreams(media_channel *c) {
    media_name *g = c->name;
    if (!g || !g->ostreams) return;
    bool video = false;
    bool audio = false;
    // Only inputs that are live and linked count as served. An unlinked one leaves its kind open
    // and may be reused below.
    if (media_istream *s = c->istreams) {
        do {
            if (media__istream_live(s) && s->ostream) {
                video = video || s->type->media_kind == 1;
                audio = audio || s->type->media_kind == 2;
            }
            s = s->chl_next;
        } while (s != c->istreams);
    }
    if (video && audio) return;
    media_capability *in_cap = c->channel_class->in_cap;
    walk_held<media_ostream, &media_ostream::group_next>(g->ostreams, [&](media_ostream *os) {
        if (!media__channel_live(c)) return false;
        // A destroyed output stream stays in the group ring until its record is freed, so the walk
        // can meet dead ones and has to step over them.
        if (!media__ostream_live(os) || !media__channel_live(os->channel)) return true;
        const uint64_t kind = os->type->media_kind;
        // With video already linked, for example, a kind 1 stream is skipped and a kind 2 stream
        // is still considered.
        const bool candidate = (kind == 1 && !video) || (kind == 2 && !audio);
        if (!candidate || !media___type_check(in_cap, os->type)) return true;
        // An unlinked input stream of exactly this type is linked again rather than doubled.
        media_istream *is = nullptr;
        if (media_istream *s = c->istreams) {
            do {
                if (media__istream_live(s) && !s->ostream && media___type_equal(s->type, os->type)) {
                    is = s;
                    break;
                }
                s = s->chl_next;
            } while (s != c->istreams);
        }
        const bool fresh = !is;
        if (fresh && !(is = media___istream_create(c, os->type))) {
            MLOG_T(
                1,
                "err: media__channel_try_create_istreams(channel[%s]) failed when media___istream_create(). "
                "%s:%d\n",
                media__channel_str(c).s, MLOG_AT);
            return true;
        }
        media__held<media_istream> held(is);
        const int64_t r = media__stream_link(os, is);
        // Only an input made in this round is given up. One that existed before stays with the
        // channel after a failed link, ready for another try.
        if (r && fresh && give_up_input(is, os, r)) media__istream_destroy(is);
        // Linked, by this call or by another thread while its handlers ran: the kind is served.
        if (media__istream_live(is) && is->ostream) {
            video = video || kind == 1;
            audio = audio || kind == 2;
        }
        return !(video && audio) && media__channel_live(c);
    });
}

// ---------------------------------------------------------------------------------------------
// Destruction

void media__ostream_destroy(media_ostream *os) {
    media___object_kill(os);
    media__held<media_ostream> held(os);
    media_channel *c = os->channel;
    if (media__raise(module_handler(c), c, media_ev_destroy, kNoSub, os, nullptr, nullptr, MLOG_AT))
        MLOG_T(2,
               "warn: media__ostream_destroy(ostream[%s]) meet error when "
               "mod->ostream_on_event(event[destroy]). "
               "%s:%d\n",
               media__ostream_str(os).s, MLOG_AT);
    if (media__raise(class_handler(c), c, media_ev_destroy, kNoSub, os, nullptr, nullptr, MLOG_AT))
        MLOG_T(2,
               "warn: media__ostream_destroy(ostream[%s]) meet error when "
               "channel->ostream_on_event(event[destroy]). "
               "%s:%d\n",
               media__ostream_str(os).s, MLOG_AT);
    while (media_istream *is = os->linked) media__stream_unlink(os, is);
    // Samples keep their holds on the type; nobody makes a new sample of it.
    if (media___object_live(os->type, media_kind_type)) media___object_kill(os->type);
}

// Works like media__ostream_destroy, with at most one link to undo. The stream leaves its queue
// before the handlers are called.
void media__istream_destroy(media_istream *is) {
    media___object_kill(is);
    media__held<media_istream> held(is);
    media_channel *c = is->channel;
    media__istream_queue_leave(is);
    if (media__raise(module_handler(c), c, media_ev_destroy, kNoSub, is, nullptr, nullptr, MLOG_AT))
        MLOG_T(2,
               "warn: media__istream_destroy(istream[%s]) meet error when "
               "mod->istream_on_event(event[destroy]). "
               "%s:%d\n",
               media__istream_str(is).s, MLOG_AT);
    if (media__raise(class_handler(c), c, media_ev_destroy, kNoSub, is, nullptr, nullptr, MLOG_AT))
        MLOG_T(2,
               "warn: media__istream_destroy(istream[%s]) meet error when "
               "channel->istream_on_event(event[destroy]). "
               "%s:%d\n",
               media__istream_str(is).s, MLOG_AT);
    // Read after the handlers, since one of them or another thread may already have undone the
    // link.
    if (is->ostream) media__stream_unlink(is->ostream, is);
    // The type is the producer's (shared): the hold goes with the record.
}

// ---------------------------------------------------------------------------------------------
// Public functions

media_ostream *media_ostream_create(media_channel *channel, const media_type *type, media_params *params,
                                    media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    // Stands in for the texts of a null `type`, so the validity test and the log macro can read
    // `major` and `minor` without testing the pointer each time.
    const len_str none{0, nullptr};
    const len_str &major = type ? type->major : none;
    const len_str &minor = type ? type->minor : none;
#define OS_LOG(level, word, tail, ...)                                                                    \
    MLOG_T(level,                                                                                         \
           word                                                                                           \
           ": media_ostream_create(channel[%s], type[%p{%*.*s/%*.*s}], params[%p], ctx_event[%s]) " tail, \
           media__channel_str(channel).s, static_cast<const void *>(type),                                \
           as_int(major.data ? major.len : 0), as_int(major.data ? major.len : 0), text_of(major),        \
           as_int(minor.data ? minor.len : 0), as_int(minor.data ? minor.len : 0), text_of(minor),        \
           static_cast<void *>(params), media__event_str(ctx_event).s __VA_OPT__(, ) __VA_ARGS__)
    if (!media__channel_live(channel) || !major.data || !major.len || !minor.data || !minor.len) {
        OS_LOG(1, "err", "invalid param. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    if (!media___type_check(channel->channel_class->out_cap, type)) {
        OS_LOG(1, "err", "failed when media___type_check(). %s:%d\n", MLOG_AT);
        return nullptr;
    }
    media_ostream *os = media___ostream_create(channel, type);
    if (!os) {
        OS_LOG(1, "err", "failed when media___ostream_create(). %s:%d\n", MLOG_AT);
        return nullptr;
    }
    // Set before the create event so that the handlers already find these pointers. Without the
    // keys they are null.
    os->obj.data = pointer_param(params, "ostream.data");
    os->obj.ctl_data = pointer_param(params, "ostream.ctl.data");
    media__held<media_ostream> held(os);
    auto alive = [&] { return media__ostream_live(os) && media__channel_live(channel); };
    bool go = true;
    if (media__raise(module_handler(channel), channel, media_ev_create, kNoSub, os, nullptr, params,
                     MLOG_AT) ||
        !alive()) {
        OS_LOG(2, "warn", "meet error when mod->ostream_on_event(ostream, event[create]). %s:%d\n", MLOG_AT);
        go = false;
    }
    if (go && channel->name) {
        // Newest first: media__channel_try_create_istreams starts at the head, so a channel
        // joining later is offered the latest stream of a kind first. Ring entry, count and hold
        // belong together and are undone together in media___ostream_free.
        group_ring::push_front(channel->name->ostreams, os);
        ++channel->name->ostream_counts;
        media___object_hold(channel->name);
        os->name = channel->name;
    }
    if (go && (media__raise(class_handler(channel), channel, media_ev_create, kNoSub, os, nullptr, params,
                            MLOG_AT) ||
               !alive())) {
        OS_LOG(2, "warn", "meet error when channel->ostream_on_event(ostream, event[create]). %s:%d\n",
               MLOG_AT);
        go = false;
    }
    // Linking waits until both create handlers have accepted the stream, so no link handler sees a
    // stream whose class has not been told of it.
    if (go && os->name) {
        media__try_link_waiting_channels(os);
        if (!alive())
            OS_LOG(2, "warn", "meet error when media__try_link_waiting_channels(). %s:%d\n", MLOG_AT);
    }
    // Link handlers can destroy the stream or its channel, so liveness decides the result once
    // more.
    return alive() ? os : nullptr;
#undef OS_LOG
}

// Returns 0 once the stream is destroyed and -1 if it was not live, so a second call on a stream
// that is dead but still held is refused.
int64_t media_ostream_destroy(media_ostream *ostream, media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    if (!media__ostream_live(ostream)) {
        MLOG_T(1, "err: media_ostream_destroy(ostream[%s], ctx_event[%s]) invalid param. %s:%d\n",
               media__ostream_str(ostream).s, media__event_str(ctx_event).s, MLOG_AT);
        return -1;
    }
    // Taken before the kill inside media__ostream_destroy, so the record lasts through the whole
    // call.
    media__held<media_ostream> held(ostream);
    media__ostream_destroy(ostream);
    return 0;
}

int64_t media_istream_destroy(media_istream *istream, media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
    if (!media__istream_live(istream)) {
        MLOG_T(1, "err: media_istream_destroy(istream[%s], ctx_event[%s]) invalid param. %s:%d\n",
               media__istream_str(istream).s, media__event_str(ctx_event).s, MLOG_AT);
        return -1;
    }
    media__held<media_istream> held(istream);
    media__istream_destroy(istream);
    return 0;
}

// Replaces the type with a new one instead of editing it, because existing samples and linked
// inputs share the old object. Returns -1 for bad parameters and -2 if the new type cannot be
// made; in both cases the stream keeps its old format. A length of 0 with a null `fmt` is allowed.
int64_t media_ostream_set_format(media_ostream *ostream, uint64_t len, const void *fmt,
                                 media_event *ctx_event) {
    media__handover handover(ctx_event, MLOG_AT);
#define FMT_ERR(tail, ...)                                                                          \
    MLOG_T(1, "err: media_ostream_set_format(ostream[%s], len[%ld], fmt[%p], ctx_event[%s]) " tail, \
           media__ostream_str(ostream).s, static_cast<long>(len), fmt,                              \
           media__event_str(ctx_event).s __VA_OPT__(, ) __VA_ARGS__)
    if (!media__ostream_live(ostream) || (len && !fmt)) {
        FMT_ERR("invalid param. %s:%d\n", MLOG_AT);
        return -1;
    }
    media_type *old = ostream->type;
    media_type *t = media___type_create(old->major.len, old->major.data, old->minor.len, old->minor.data,
                                        old->format_capacity, len, fmt);
    if (!t) {
        FMT_ERR("failed when media___type_create(). %s:%d\n", MLOG_AT);
        return -2;
    }
    // Each format change raises `user` by one, so a type with 4 is followed by one with 5.
    t->user = old->user + 1;
    media___object_hold(t);
    ostream->type = t;
    // Moves every linked input to the new type, so that they keep sharing the producer's. No
    // handler is called in this loop, so G stays held and the ring needs no holds on its elements.
    if (media_istream *s = ostream->linked) {
        do {
            istream_take_type(s, t);
            s = s->link_next;
        } while (s != ostream->linked);
    }
    // Samples made before keep (and free) the old type.
    media___object_kill(old);
    // Gives back the hold the stream itself had on the old type; the linked inputs gave up theirs
    // in the loop above.
    media___object_release(old);
    return 0;
#undef FMT_ERR
}
