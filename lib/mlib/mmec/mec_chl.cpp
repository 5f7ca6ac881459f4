// Engine channels: build, wiring, channel events, attachment of server channels, destruction.
#include "mmec/mec_chl.h"

#include <cinttypes>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "maud_mixer/aud_mixer.h"
#include "mcore/json.h"
#include "mcore/mthread.h"
#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mcore/wav.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"
#include "mmec/mec_param.h"
#include "mmedia/media_clock.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmec.mec_chl")

namespace {

constexpr char kLiveTag[8] = {'p', 'l', 'c', 'h', ' ', ' ', ' ', ' '};
constexpr char kDeadTag[8] = {'P', 'L', 'C', 'H', ' ', ' ', ' ', ' '};
constexpr uint64_t kFirstId = 1024;
constexpr int64_t kSearchSteps = 8;

using ref_ring = media__ring<channel_ref, &channel_ref::prev, &channel_ref::next>;
using chl_ring = media__ring<mec_chl, &mec_chl::prev, &mec_chl::next>;

int as_int(uint64_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

const char *text_of(const len_str &s) {
    return s.data ? s.data : "";
}

int len_of(const len_str &s) {
    return s.data ? as_int(s.len) : 0;
}

len_str lstr(const char *word) {
    return len_str{std::strlen(word), const_cast<char *>(word)};
}

bool is(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len == n && std::memcmp(s.data, word, n) == 0;
}

bool starts(const len_str &s, const char *word) {
    const size_t n = std::strlen(word);
    return s.data && s.len >= n && std::memcmp(s.data, word, n) == 0;
}

bool starts(const len_str &s, const std::string &word) {
    return s.data && !word.empty() && s.len >= word.size() &&
           std::memcmp(s.data, word.data(), word.size()) == 0;
}

bool engine_live(const mec_obj *e) {
    return e && std::memcmp(e->tag, "meco", 4) == 0;
}

// Log texts. The graph's own forms of channels and events are read under G (a channel's group is
// set by the graph under it).
struct chl_text {
    char s[256];
};
chl_text chl_str(const mec_chl *c) {
    chl_text t;
    std::snprintf(t.s, sizeof t.s, "%p{magic[%.4s], id[%ld], params[%.128s]}", static_cast<const void *>(c),
                  c ? c->tag : "", c ? static_cast<long>(c->id) : 0L, c ? text_of(c->text) : "");
    return t;
}

media__obj_text chan_str(const media_channel *c) {
    media__global_guard g(MLOG_AT);
    return media__channel_str(c);
}

media__obj_text ostream_str(const media_ostream *s) {
    media__global_guard g(MLOG_AT);
    return media__ostream_str(s);
}

// ---------------------------------------------------------------------------------------------
// Holds

void chl_free(mec_chl *c) {
    mec__param_for_chl_free(c->desc);
    mec__free(c->name.data);
    mec__free(c->text.data);
    mec__free(c->video_in_buf);
    mec__free(c);
}

void ref_release(channel_ref *r) {
    if (--r->holds) return;
    mec_chl *chl = r->chl;
    mec__free(r);
    mec__chl_release(chl);
}

channel_ref *&ring_of(mec_chl *chl, int32_t kind, uint64_t **counts) {
    switch (kind) {
        case mec_ref_source:
            *counts = &chl->src_counts;
            return chl->srcs;
        case mec_ref_destination:
            *counts = &chl->dst_counts;
            return chl->dsts;
        default:
            *counts = &chl->trans_counts;
            return chl->trans;
    }
}

// A new ref at the end of its ring (the ring's hold), or null when memory runs out.
channel_ref *ref_create(mec_chl *chl, int32_t kind, mec_param_stream *node, media_channel_class *cls) {
    auto *r = static_cast<channel_ref *>(mec__alloc(sizeof(channel_ref)));
    if (!r) return nullptr;
    r->chl = chl;
    mec__chl_hold(chl);
    r->kind = kind;
    r->node = node;
    r->channel_class = cls;
    r->holds = 1;
    r->linked = 1;
    uint64_t *counts = nullptr;
    ref_ring::append(ring_of(chl, kind, &counts), r);
    ++*counts;
    return r;
}

// Takes a ref out of its ring (dropping the ring's hold).
void ref_unlink(channel_ref *r) {
    if (!r->linked) return;
    uint64_t *counts = nullptr;
    ref_ring::remove(ring_of(r->chl, r->kind, &counts), r);
    --*counts;
    r->linked = 0;
    ref_release(r);
}

channel_ref *ref_of(const media_channel *c) {
    return static_cast<channel_ref *>(c->obj.ctl_data);
}

// The channel record takes its hold on the ref it points at ("create", or attachment).
void channel_hold_ref(media_channel *c, channel_ref *r) {
    c->obj.ctl_data = r;
    if (r->channel_held) return;
    r->channel_held = 1;
    ++r->holds;
}

// The channel record no longer points at its ref, and lets go of its hold (its "destroy", or the
// chl giving the channel up). The ref may be freed here.
void channel_drop_ref(media_channel *c, channel_ref *r) {
    if (c->obj.ctl_data == r) c->obj.ctl_data = nullptr;
    if (!r->channel_held) return;
    r->channel_held = 0;
    ref_release(r);
}

// The handlers act on a channel of a chl that is valid in a valid engine.
bool ref_usable(const channel_ref *r) {
    return r && r->linked && mec__chl_valid(r->chl) && engine_live(r->chl->engine);
}

// The refs of a ring, each held, for a walk that releases E.
std::vector<channel_ref *> ring_snapshot(channel_ref *head) {
    std::vector<channel_ref *> out;
    if (!head) return out;
    channel_ref *r = head;
    do {
        ++r->holds;
        out.push_back(r);
        r = r->next;
    } while (r != head);
    return out;
}

void snapshot_release(std::vector<channel_ref *> &refs) {
    for (channel_ref *r : refs) ref_release(r);
    refs.clear();
}

// A channel of the endpoint family (the app's own ends of the graph).
bool is_endpoint(const media_channel *c) {
    const mec_module *m = mec__module();
    return m->fmea && c->channel_class && c->channel_class->factory == m->fmea;
}

// The type pieces of a node name `kind` ("video", "audio"): "all", or a piece starting with it.
bool node_names(const mec_param_stream *n, const char *kind) {
    for (uint64_t i = 0; i < n->type_counts; ++i)
        if (starts(n->types[i], "all") || starts(n->types[i], kind)) return true;
    return false;
}

bool node_has_prefix(const mec_param_stream *n, const char *prefix) {
    for (uint64_t i = 0; i < n->type_counts; ++i)
        if (starts(n->types[i], prefix)) return true;
    return false;
}

// The filter of source nodes: a node with types takes a stream whose major type one of them
// names ("all", or a type starting with the major type).
bool node_takes(const mec_param_stream *n, const std::string &major) {
    for (uint64_t i = 0; i < n->type_counts; ++i)
        if (starts(n->types[i], "all") || starts(n->types[i], major)) return true;
    return false;
}

// The major and minor type of a stream (its type is replaced under G by a new format).
struct type_text {
    std::string major;
    std::string minor;
};
type_text ostream_type(const media_ostream *s) {
    media__global_guard g(MLOG_AT);
    const media_type *t = s->type;
    return t ? type_text{std::string(text_of(t->major), t->major.len),
                         std::string(text_of(t->minor), t->minor.len)}
             : type_text{};
}
type_text istream_type(const media_istream *s) {
    media__global_guard g(MLOG_AT);
    const media_type *t = s->type;
    return t ? type_text{std::string(text_of(t->major), t->major.len),
                         std::string(text_of(t->minor), t->minor.len)}
             : type_text{};
}

// "link"."check" for a source ref: its node's types must name the stream's major type.
int64_t check_rule(const channel_ref *r, const std::string &major) {
    if (r->kind != mec_ref_source || !r->node) return 0;
    return node_takes(r->node, major) ? 0 : -1;
}

// Adds a pair to a channel's parameter list when the value is not empty / not 0.
bool param_text(media_params *p, const char *key, const len_str &v) {
    return !v.len || media_params_set(p, std::strlen(key), key, v.len, v.data) == 0;
}
bool param_int(media_params *p, const char *key, int64_t v) {
    return !v || media_params_set_int(p, std::strlen(key), key, v) == 0;
}

// The start of every channel's list: the chl's name and the ref.
media_params *params_for(const mec_chl *chl, const channel_ref *r) {
    media_params *p = media_params_create(0, nullptr);
    if (!p) return nullptr;
    if (media_params_set(p, 4, "name", chl->name.len, chl->name.data) ||
        media_params_set_int(p, 16, "channel.ctl.data",
                             static_cast<int64_t>(reinterpret_cast<intptr_t>(r)))) {
        media_params_destroy(p);
        return nullptr;
    }
    return p;
}

// What was made for a ref while E was released (`made`: the creation's result). The ref takes the
// channel when both are still there; a channel made for a chl that died meanwhile is destroyed.
// True when the ref has its channel. E held.
bool ref_adopt(channel_ref *r, media_channel *made, media_event *ctx_event) {
    if (!made || r->gone) {
        // Not made, or destroyed again before E was taken back (its "destroy" was handled).
        ref_unlink(r);
        return false;
    }
    if (!r->linked) {
        // Its "destroy" has not been handled yet, so the record is there: hold it across E.
        mec__graph_hold(made);
        r->gone = 1;
        channel_drop_ref(made, r);
        {
            mec__unlock_guard unlocked(MLOG_AT);
            media_channel_destroy(made, ctx_event);
            mec__graph_release(made);
        }
        return false;
    }
    r->channel = made;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The end of a chl whose sources ended: what its transforms and destinations still hold in their
// queues (a replay's delay buffer, seconds of a recording) plays out first.

constexpr uint64_t kDrainPollMs = 20;
// A queue that does not empty in this long (a stalled writer) no longer holds the chl open.
constexpr uint64_t kDrainMaxMs = 30000;
// mec_chl::draining: 1 while the drain's thread watches, kDrainEnded once the chl is destroyed
// (set and read under the global lock).
constexpr uint64_t kDrainEnded = 2;

// The samples queued in the input streams of the chl's transforms and destinations. E held.
uint64_t chl_queued(mec_chl *chl) {
    uint64_t n = 0;
    media__global_guard g(MLOG_AT);
    for (const int32_t kind : {mec_ref_transform, mec_ref_destination}) {
        uint64_t *counts = nullptr;
        channel_ref *head = ring_of(chl, kind, &counts);
        if (channel_ref *r = head) do {
                if (media_channel *c = r->channel; c && media___object_valid(c, media_kind_channel))
                    if (media_istream *is = c->istreams) do {
                            n += is->queue_entry_counts;
                            is = is->chl_next;
                        } while (is != c->istreams);
                r = r->next;
            } while (r != head);
    }
    return n;
}

struct chl_drain {
    mec_chl *chl;  // held
    std::string info;
    uint64_t until;
};

// The drain's thread: looks every kDrainPollMs (on the graph's clock) until the queues are empty,
// then destroys the chl and tells the app "close" with the code its source ended with. A chl
// destroyed meanwhile (by the app, or with its engine) ends the watch.
void *drain_routine(void *data) {
    auto *d = static_cast<chl_drain *>(data);
    media_clock *clock = media_clock_get();
    for (;;) {
        uint64_t token = 0;
        bool ended = false;
        {
            media__global_guard g(MLOG_AT);
            token = clock->sleep_token();
            // A destroy that came before this token was taken woke no one: it is seen here.
            ended = d->chl->draining == kDrainEnded;
        }
        if (!ended) clock->sleep(kDrainPollMs, token);
        mec__lock_guard g(MLOG_AT);
        mec_chl *chl = d->chl;
        if (!mec__chl_valid(chl) || !engine_live(chl->engine)) {
            mec__chl_release(chl);
            break;
        }
        const uint64_t left = chl_queued(chl);
        if (left && clock->tick_ms() < d->until) continue;
        mec_obj *e = chl->engine;
        MLOG_T(left ? 2 : 4, "%s: mec chl[%ld] closes after its sources ended, %ld samples left. %s:%d\n",
               left ? "warn" : "info", static_cast<long>(chl->id), static_cast<long>(left), MLOG_AT);
        const len_str code{d->info.size(), d->info.data()};
        mec__engine_hold(e);
        mec__chl_destroy(chl, d->info.empty() ? nullptr : &code, nullptr);
        mec__raise(e, chl, lstr("close"), code, nullptr, nullptr);
        mec__engine_release(e);
        mec__chl_release(chl);
        break;
    }
    delete d;
    clock->thread_end();
    return nullptr;
}

// Starts the drain of a chl whose last source ended (E held). False when nothing is queued or
// the thread did not start: the chl is then destroyed at once by the caller.
bool chl_drain_start(mec_chl *chl, const std::string &info) {
    if (chl->draining || !chl_queued(chl)) return chl->draining != 0;
    media_clock *clock = media_clock_get();
    auto *d = new (std::nothrow) chl_drain{chl, info, clock->tick_ms() + kDrainMaxMs};
    if (!d) return false;
    mec__chl_hold(chl);
    clock->thread_begin();
    chl->draining = 1;  // before the thread starts, which reads it
    if (!mthread_create(drain_routine, d)) {
        chl->draining = 0;
        clock->thread_end();
        mec__chl_release(chl);
        delete d;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Channel destroyed, channel attached

int64_t on_channel_destroy(media_channel *c, channel_ref *ref, media_event *ev) {
    // Both sides let go, whatever the state of the chl: the record goes after this handler.
    ref->channel = nullptr;
    ref->gone = 1;
    mec_chl *chl = ref->chl;
    const bool usable = ref->linked && mec__chl_valid(chl) && engine_live(chl->engine);
    const int32_t kind = ref->kind;
    channel_drop_ref(c, ref);  // `ref` may be gone from here on; the chl is not (held when usable)
    if (!usable) return 0;
    for (media_channel **slot :
         {&chl->video_capture, &chl->video_play, &chl->audio_capture, &chl->audio_play})
        if (*slot == c) *slot = nullptr;
    mec_obj *e = chl->engine;
    std::string info;
    if (const len_str *v = media_params_get(c->params, 12, "destroy.info"); v && v->len)
        info.assign(v->data, v->len);
    mec__chl_hold(chl);
    mec__engine_hold(e);
    if (kind != mec_ref_transform && !is_endpoint(c) && e->on_event &&
        mec__notify_channel_event(e, chl, c, ev))
        MLOG_T(
            1,
            "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when raise remote channel create "
            "notify. %s:%d\n",
            chan_str(c).s, media__event_str(ev).s, MLOG_AT);
    // The app may have destroyed the chl meanwhile; the ring is counted as it is now.
    if (mec__chl_valid(chl) && engine_live(e)) {
        uint64_t others = 0;
        if (kind != mec_ref_transform) {
            uint64_t *counts = nullptr;
            channel_ref *head = ring_of(chl, kind, &counts);
            if (channel_ref *r = head) do {
                    others += r->channel && !is_endpoint(r->channel);
                    r = r->next;
                } while (r != head);
        }
        if (!others && !chl->desc->keep && chl->built &&
            !(kind == mec_ref_source && chl_drain_start(chl, info))) {
            const len_str code{info.size(), info.data()};
            mec__chl_destroy(chl, info.empty() ? nullptr : &code, ev);
        }
    }
    mec__engine_release(e);
    mec__chl_release(chl);
    return 0;
}

// The server classes' players read "pack" and write something else, publishers the reverse.
bool network_protocol(const media_capability *cap) {
    if (!cap || !cap->protocol.len) return false;
    return !is(cap->protocol, "pack") && !starts(cap->protocol, "file.") && !starts(cap->protocol, "io.");
}

bool pack_protocol(const media_capability *cap) {
    return cap && is(cap->protocol, "pack");
}

// The host decides when its name is a prefix of the path ending at a "/". Names are written with
// or without the path's leading "/".
bool vhost_fits(const len_str &name, const std::string &path) {
    if (!name.len) return false;
    std::string p = path;
    if (name.data[0] != '/')
        while (!p.empty() && p[0] == '/') p.erase(0, 1);
    if (p.size() < name.len || std::memcmp(p.data(), name.data, name.len) != 0) return false;
    return name.data[name.len - 1] == '/' || (p.size() > name.len && p[name.len] == '/');
}

// "create" of a channel without a ref: a server class's channel for an incoming connection,
// attached to the chl of its name in the engine whose virtual host takes it.
int64_t on_foreign_create(media_channel *c, media_event *ev) {
    const media_channel_class *cls = c->channel_class;
    const bool player = pack_protocol(cls->in_cap) && network_protocol(cls->out_cap);
    const bool publisher = pack_protocol(cls->out_cap) && network_protocol(cls->in_cap);
    auto refuse = [&] {
        MLOG_T(1, "err: mec__chl_on_channel_event(channel[%s], event[%s]) disable acess. %s:%d\n",
               chan_str(c).s, media__event_str(ev).s, MLOG_AT);
        return -1;
    };
    if (!player && !publisher) return refuse();
    url_info u{};
    if (!c->src.len || url_parse(c->src.data, static_cast<uint32_t>(c->src.len), &u) || !u.path.data)
        return refuse();
    // The url from its path on, up to the first "?".
    std::string path(u.path.data, c->src.data + c->src.len - u.path.data);
    if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);

    mec_obj *winner = nullptr;
    const mec_module *m = mec__module();
    if (mec_obj *e = m->engines) do {
            const mec_engine_params *p = e->params;
            for (uint64_t i = 0; engine_live(e) && p && i < p->vhost_counts; ++i) {
                const mec_vhost &h = p->vhosts[i];
                if (!vhost_fits(h.name, path)) continue;
                const bool fits = publisher ? is(h.type, "in") || is(h.type, "all")
                                            : is(h.type, "all") || is(h.type, "out");
                if (fits) winner = e;
                break;
            }
            e = e->next;
        } while (e != m->engines);
    if (!winner) return refuse();

    std::string name;
    if (const len_str *v = media_params_get(c->params, 4, "name"); v && v->len) {
        name.assign(v->data, v->len);
    } else {
        name = path;
        if (media_params_set(c->params, 4, "name", name.size(), name.data()))
            MLOG_T(1, "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when set param. %s:%d\n",
                   chan_str(c).s, media__event_str(ev).s, MLOG_AT);
    }
    mec_chl *chl = nullptr;
    if (mec_chl *x = winner->chls) do {
            if (x->name.len == name.size() && std::memcmp(x->name.data, name.data(), name.size()) == 0) {
                chl = x;
                break;
            }
            x = x->next;
        } while (x != winner->chls);
    if (!chl) return refuse();

    channel_ref *ref =
        ref_create(chl, player ? mec_ref_destination : mec_ref_source, nullptr, c->channel_class);
    if (!ref) {
        MLOG_T(1,
               "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when calloc() channel_ref. "
               "%s:%d\n",
               chan_str(c).s, media__event_str(ev).s, MLOG_AT);
        return -1;
    }
    ref->remote = 1;
    ref->channel = c;
    channel_hold_ref(c, ref);
    mec__chl_hold(chl);
    mec__engine_hold(winner);
    if (player) {
        if (const mec_param_stream *n = chl->desc->srcs) {
            if (!param_int(c->params, "video.min_kbps", n->bitrate_min) ||
                !param_int(c->params, "video.max_kbps", n->bitrate_max) ||
                !param_int(c->params, "video.init_kbps", n->bitrate_init))
                MLOG_T(
                    1,
                    "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when set param. %s:%d\n",
                    chan_str(c).s, media__event_str(ev).s, MLOG_AT);
        }
        // Every output stream of the chl's sources feeds the new player.
        std::vector<media_ostream *> streams;
        {
            media__global_guard g(MLOG_AT);
            if (channel_ref *r = chl->srcs) do {
                    if (media_channel *sc = r->channel; sc && sc->ostreams) {
                        media_ostream *os = sc->ostreams;
                        do {
                            if (media__ostream_live(os)) {
                                media___object_hold(os);
                                streams.push_back(os);
                            }
                            os = os->chl_next;
                        } while (os != sc->ostreams);
                    }
                    r = r->next;
                } while (r != chl->srcs);
        }
        for (media_ostream *os : streams) {
            if (mec__chl_valid(chl) && ref->linked && mec__chl_dst_channel_try_prepare_output(chl, c, os, ev))
                MLOG_T(1,
                       "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when "
                       "mec__chl_dst_channel_prepare_transform(). %s:%d\n",
                       chan_str(c).s, media__event_str(ev).s, MLOG_AT);
            mec__graph_release(os);
        }
    }
    if (mec__chl_valid(chl) && mec__notify_channel_event(winner, chl, c, ev))
        MLOG_T(
            1,
            "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when raise remote client channel "
            "create notify. %s:%d\n",
            chan_str(c).s, media__event_str(ev).s, MLOG_AT);
    mec__engine_release(winner);
    mec__chl_release(chl);
    return 0;
}

// The type of a stream as {"major", "sub"} under `parent` (an empty object without a stream).
json_object *type_object(json_object *parent, const char *name, const type_text *t) {
    json_object *o = json_create_object(parent, std::strlen(name), name);
    if (!o || !t) return o;
    if (!json_create_string(o, 5, "major", t->major.size(), t->major.data()) ||
        !json_create_string(o, 3, "sub", t->minor.size(), t->minor.data()))
        return nullptr;
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

bool mec__chl_valid(const mec_chl *chl) {
    return chl && std::memcmp(chl->tag, kLiveTag, 4) == 0;
}

bool mec__chl_gone(const mec_chl *chl) {
    if (!chl) return false;
    if (std::memcmp(chl->tag, kDeadTag, 4) == 0) return true;
    return mec__chl_valid(chl) && chl->engine && !mec__engine_valid(chl->engine);
}

void mec__chl_hold(mec_chl *chl) {
    ++chl->holds;
}

void mec__chl_release(mec_chl *chl) {
    if (--chl->holds == 0) chl_free(chl);
}

mec_chl *mec__chl_find(mec_obj *e, int64_t id) {
    if (!e || id < static_cast<int64_t>(kFirstId) || !e->chls) return nullptr;
    mec_chl *c = e->chls;
    do {
        if (c->id == static_cast<uint64_t>(id) && mec__chl_valid(c)) return c;
        c = c->next;
    } while (c != e->chls);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Events to the app

void mec__raise(mec_obj *e, mec_chl *chl, len_str type, len_str code, json_object *params, media_event *ctx) {
    if (!engine_live(e) || !e->on_event) return;
    mec_event ev{};
    std::memcpy(ev.tag, "mevt    ", sizeof ev.tag);
    ev.type = type;
    ev.code = code;
    ev.chl.id = chl ? static_cast<int64_t>(chl->id) : 0;
    ev.params = params;
    const mec_on_event_fn fn = e->on_event;
    void *ref = e->ref;
    ++e->cb_events;
    ++e->cb_all;
    mec__engine_hold(e);
    mec__callback_enter(e);
    // Neither E nor the channel lock of the event is held in the app: it may call the engine
    // back, for this chl too.
    mec__unlock(MLOG_AT);
    media_ctx_event_unlock(ctx, MLOG_AT);
    fn(e, &ev, ref);
    media_ctx_event_lock(ctx, MLOG_AT);
    mec__lock(MLOG_AT);
    --e->cb_events;
    --e->cb_all;
    mec__callback_leave(e);
    mec__engine_release(e);
}

int64_t mec_chl_raise_event(mec_obj *e, mec_chl *chl, uint64_t type_len, const char *type, uint64_t code_len,
                            const char *code, json_object *params) {
    mec__lock_guard g(MLOG_AT);
    // A chl is looked for among the engine's by its address: one that is gone is not read.
    bool known = !chl;
    if (mec__engine_valid(e) && chl && e->chls) {
        const mec_chl *x = e->chls;
        do {
            known = x == chl;
            x = x->next;
        } while (!known && x != e->chls);
    }
    if (!mec__engine_valid(e) || !known) {
        MLOG_T(1,
               "err: mec_chl_raise_event(mec[%p], chl[%p], type[%.*s], code[%.*s]) failed with invalid "
               "param. %s:%d\n",
               static_cast<void *>(e), static_cast<void *>(chl), type ? as_int(type_len) : 0,
               type ? type : "", code ? as_int(code_len) : 0, code ? code : "", MLOG_AT);
        return -1;
    }
    mec__raise(e, chl, len_str{type ? type_len : 0, const_cast<char *>(type)},
               len_str{code ? code_len : 0, const_cast<char *>(code)}, params, nullptr);
    return 0;
}

int64_t mec__notify_channel_event(mec_obj *e, mec_chl *chl, media_channel *c, media_event *ev) {
    json_object *root = json_create_object(nullptr, 0, nullptr);
    bool ok = root != nullptr;
    json_object *channel = ok ? json_create_object(root, 7, "channel") : nullptr;
    json_object *event = channel ? json_create_object(root, 5, "event") : nullptr;
    ok = event != nullptr;
    if (ok) {
        json_object *params = json_create_object(event, 6, "params");
        ok = params && media_params_to_json(ev->params, params) &&
             json_create_string(event, 4, "type", ev->type.len, ev->type.data) &&
             (!ev->sub.len || json_create_string(event, 3, "sub", ev->sub.len, ev->sub.data));
    }
    ok = ok && json_create_long(root, 6, "handle", static_cast<int64_t>(reinterpret_cast<intptr_t>(c)));
    if (ok) {
        const media_channel_class *cls = c->channel_class;
        json_object *proto = json_create_object(channel, 8, "protocol");
        ok = proto &&
             (!cls->in_cap ||
              json_create_string(proto, 2, "in", cls->in_cap->protocol.len, cls->in_cap->protocol.data)) &&
             (!cls->out_cap ||
              json_create_string(proto, 3, "out", cls->out_cap->protocol.len, cls->out_cap->protocol.data)) &&
             json_create_string(channel, 13, "channel_class", cls->name.len, cls->name.data) &&
             (!c->src.len || json_create_string(channel, 3, "src", c->src.len, c->src.data));
        if (ok)
            if (const len_str *name = media_params_get(c->params, 4, "name"); name && name->len)
                ok = json_create_string(channel, 4, "name", name->len, name->data) != nullptr;
    }
    if (ok && chl) {
        json_object *st = json_create_object(root, 13, "chl_statistic");
        ok = st && json_create_long(st, 3, "src", static_cast<int64_t>(chl->src_counts)) &&
             json_create_long(st, 3, "dst", static_cast<int64_t>(chl->dst_counts)) &&
             json_create_long(st, 5, "trans", static_cast<int64_t>(chl->trans_counts));
    }
    if (!ok) {
        MLOG_T(1,
               "err: mec__notify_channel_event(mec[%p{magic[%.4s], id[%ld], url[%s]}], chl[%s], channel[%s], "
               "event[%s]) failed when raise connect notify. %s:%d\n",
               static_cast<void *>(e), e->tag, static_cast<long>(e->id), text_of(e->url), chl_str(chl).s,
               chan_str(c).s, media__event_str(ev).s, MLOG_AT);
        json_destroy(root);
        return -1;
    }
    mec__raise(e, chl, lstr("notify"), ev->type, root, ev);
    json_destroy(root);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers

int64_t mec__module_on_event(media_channel *channel, media_event *event) {
    // Under the target channel's lock: E comes next in the lock order.
    mec__lock_guard g(MLOG_AT);
    if (!channel || !event) return 0;
    switch (media_object_kind_of(event->target)) {
        case media_kind_channel:
            return mec__chl_on_channel_event(channel, event);
        case media_kind_ostream:
            return mec__chl_on_ostream_event(channel, event);
        case media_kind_istream:
            return mec__chl_on_istream_event(channel, event);
        default:
            return 0;
    }
}

int64_t mec__chl_on_channel_event(media_channel *c, media_event *ev) {
    channel_ref *ref = ref_of(c);
    if (media_event_is(ev->type, media_ev_destroy)) return ref ? on_channel_destroy(c, ref, ev) : 0;
    if (!ref) return media_event_is(ev->type, media_ev_create) ? on_foreign_create(c, ev) : 0;
    if (media_event_is(ev->type, media_ev_create)) channel_hold_ref(c, ref);
    if (!ref_usable(ref)) return 0;
    if (media_event_is(ev->type, media_ev_ctrl) && starts(ev->sub, "notify.") &&
        (!ev->target || ev->target == c) && (!ev->source || ev->source == c)) {
        mec_chl *chl = ref->chl;
        mec__chl_hold(chl);
        if (mec__notify_channel_event(chl->engine, chl, c, ev))
            MLOG_T(1,
                   "err: mec__chl_on_channel_event(channel[%s], event[%s]) failed when raise remote client "
                   "channel create notify. %s:%d\n",
                   chan_str(c).s, media__event_str(ev).s, MLOG_AT);
        mec__chl_release(chl);
    }
    return 0;
}

int64_t mec__chl_on_ostream_event(media_channel *c, media_event *ev) {
    channel_ref *ref = ref_of(c);
    if (!ref_usable(ref)) return 0;
    auto *os = static_cast<media_ostream *>(ev->target);
    mec_chl *chl = ref->chl;
    mec_obj *e = chl->engine;
    if (media_event_is(ev->type, media_ev_ctrl)) {
        // {"src": {"type", "class"}, "target": {"type", "class"}}; a stream's "type" holds the major
        // and minor type of the target stream.
        const type_text t = ostream_type(os);
        json_object *root = json_create_object(nullptr, 0, nullptr);
        bool ok = root != nullptr;
        for (const char *member : {"src", "target"}) {
            void *obj = std::strcmp(member, "src") == 0 ? ev->source : ev->target;
            json_object *o = ok ? json_create_object(root, std::strlen(member), member) : nullptr;
            if (!o || !obj) {
                ok = o != nullptr;
                continue;
            }
            const bool stream = media_object_kind_of(obj) == media_kind_ostream;
            const char *kind = media_object_kind_name(obj);
            ok = type_object(o, "type", stream ? &t : nullptr) &&
                 json_create_string(o, 5, "class", std::strlen(kind), kind);
        }
        if (ok) {
            mec__chl_hold(chl);
            mec__raise(e, chl, lstr("ctrl"), ev->sub, root, ev);
            mec__chl_release(chl);
        }
        json_destroy(root);
        return 0;
    }
    if (media_event_is(ev->type, media_ev_link) && media_event_is(ev->sub, media_ev_check))
        return check_rule(ref, ostream_type(os).major);
    if (!media_event_is(ev->type, media_ev_create)) return 0;

    // A new output stream: every destination of the chl that takes its major type gets it, through
    // the transforms it needs.
    const std::string major = ostream_type(os).major;
    if (ref->kind == mec_ref_source && ref->node && !node_takes(ref->node, major)) return 0;
    mec__chl_hold(chl);
    mec__engine_hold(e);
    std::vector<channel_ref *> dsts = ring_snapshot(chl->dsts);
    for (channel_ref *r : dsts) {
        if (!mec__chl_valid(chl)) break;
        if (!r->linked || !r->channel || (r->node && !node_takes(r->node, major))) continue;
        if (mec__chl_dst_channel_try_prepare_output(chl, r->channel, os, ev))
            MLOG_T(1,
                   "err: mec__chl_on_ostream_event(channel[%s], event[%s]) failed when "
                   "mec__chl_dst_channel_prepare_transform(). %s:%d\n",
                   chan_str(c).s, media__event_str(ev).s, MLOG_AT);
    }
    snapshot_release(dsts);
    mec__engine_release(e);
    mec__chl_release(chl);
    return 0;
}

int64_t mec__chl_on_istream_event(media_channel *c, media_event *ev) {
    channel_ref *ref = ref_of(c);
    if (!ref_usable(ref) || !media_event_is(ev->type, media_ev_link)) return 0;
    auto *is = static_cast<media_istream *>(ev->target);
    if (media_event_is(ev->sub, media_ev_check)) return check_rule(ref, istream_type(is).major);
    if (!media_event_is(ev->sub, media_ev_active) || ref->kind != mec_ref_destination || !is_endpoint(c))
        return 0;
    const type_text t = istream_type(is);
    json_object *root = json_create_object(nullptr, 0, nullptr);
    if (root && type_object(root, "type", &t)) {
        mec_chl *chl = ref->chl;
        mec__chl_hold(chl);
        mec__raise(chl->engine, chl, lstr("link"), media_event_names[media_ev_active], root, ev);
        mec__chl_release(chl);
    }
    json_destroy(root);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Wiring

int64_t mec__chl_dst_channel_try_prepare_output(mec_chl *chl, media_channel *dst, media_ostream *os,
                                                media_event *ev) {
    const mec_module *m = mec__module();
    media_module *media = m->media;
    media_type *from = nullptr;
    media_channel_class *cls = nullptr;
    bool fed = false;
    bool from_capture = false;
    {
        // The stream's type and the destination's inputs change under G.
        media__global_guard g(MLOG_AT);
        from = os->type;
        if (!from || !dst->channel_class) return 0;
        media___object_hold(from);
        cls = dst->channel_class;
        media___object_hold(cls);
        // For the log line: E is released while transforms are made.
        media___object_hold(dst);
        if (media_istream *s = dst->istreams) do {
                fed = fed || (media__istream_live(s) && s->type && s->type->major.len == from->major.len &&
                              std::memcmp(s->type->major.data, from->major.data, from->major.len) == 0);
                s = s->chl_next;
            } while (s != dst->istreams);
        from_capture = os->channel && os->channel->channel_class == m->vid_capture;
    }
    int64_t r = 0;
    const media_capability *cap = cls->in_cap;
    for (uint64_t i = 0; !fed && cap && i < cap->type_counts; ++i) {
        media_type *to = cap->types[i];
        if (media___type_equal(to, from)) break;  // linked by the graph as it is
        media_type *types[kSearchSteps];
        media_channel_class *classes[kSearchSteps];
        const int64_t n = media_search_transform(media, from, to, kSearchSteps, types, classes);
        if (n < 1) continue;
        for (int64_t k = 0; k < n && r == 0; ++k) {
            if (!mec__chl_valid(chl)) break;
            if (mec__chl_transform_channel_create(chl, classes[k], ev, from_capture ? 1 : 0)) {
                // Not worth a line when the chl went meanwhile.
                r = -1;
                if (!mec__chl_valid(chl)) break;
                MLOG_T(1,
                       "err: mec__chl_dst_channel_try_prepare_output(chl[%s], channel[%s], ostream[%s], "
                       "event[%s]) "
                       "failed when mec__chl_transform_channel_create(). %s:%d\n",
                       chl_str(chl).s, chan_str(dst).s, ostream_str(os).s, media__event_str(ev).s, MLOG_AT);
            }
        }
        break;
    }
    media__global_guard g(MLOG_AT);
    media___object_release(from);
    media___object_release(cls);
    media___object_release(dst);
    return r;
}

int64_t mec__chl_transform_channel_create(mec_chl *chl, media_channel_class *cls, media_event *ev,
                                          int64_t need_set_pic_size) {
    if (!mec__chl_valid(chl)) return -1;
    // Each class once a chl, also while another thread is still making it.
    if (channel_ref *r = chl->trans) do {
            if (r->channel_class == cls) return 0;
            r = r->next;
        } while (r != chl->trans);
    auto fail = [&](channel_ref *r) {
        if (r) {
            ref_unlink(r);
            ref_release(r);
        }
        MLOG_T(
            1,
            "err: mec__chl_transform_channel_create(chl[%s], channel_class[%p{[%.4s]%s, in[%s], out[%s]}], "
            "event[%s], need_set_pic_size[%ld]) failed when malloc channel-ref. %s:%d\n",
            chl_str(chl).s, static_cast<void *>(cls), media__tag(cls), text_of(cls->name),
            text_of(cls->in_types), text_of(cls->out_types), media__event_str(ev).s,
            static_cast<long>(need_set_pic_size), MLOG_AT);
        return -1;
    };
    channel_ref *ref = ref_create(chl, mec_ref_transform, nullptr, cls);
    if (!ref) return fail(nullptr);
    ++ref->holds;  // this creation's
    media_params *p = params_for(chl, ref);
    bool ok = p != nullptr;
    if (ok && need_set_pic_size)
        ok = media_params_set_int(p, 5, "width", chl->video_in_width) == 0 &&
             media_params_set_int(p, 6, "height", chl->video_in_height) == 0;
    if (const mec_param_stream *t = chl->desc->trans; ok && t)
        ok = param_text(p, "thread", t->thread) && param_text(p, "flow_ctrl", t->flow_ctrl) &&
             param_int(p, "jitter.min", t->jitter_min) && param_int(p, "jitter.max", t->jitter_max) &&
             param_int(p, "jitter.init", t->jitter_init) && param_int(p, "delay.buf.min", t->delay_buf_min);
    if (!ok) {
        if (p) media_params_destroy(p);
        return fail(ref);
    }
    media_channel *made = nullptr;
    {
        mec__unlock_guard unlocked(MLOG_AT);
        made = media_channel_create(cls, p, ev);
        media_params_destroy(p);
    }
    if (!ref_adopt(ref, made, ev)) return fail(ref);
    ref_release(ref);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Build

int64_t mec__chl_video_in_init(mec_chl *chl) {
    const int64_t w = chl->video_in_width;
    const int64_t h = chl->video_in_height;
    const int64_t size = w * h * 3 / 2;
    auto *buf = size > 0 ? static_cast<unsigned char *>(mec__alloc(static_cast<size_t>(size))) : nullptr;
    if (!buf) {
        MLOG_T(1, "err: mec__chl_video_in_init(chl[%s]) failed when malloc(%ld) video_in.buf. %s:%d\n",
               chl_str(chl).s, static_cast<long>(size), MLOG_AT);
        return -1;
    }
    chl->video_in_buf = buf;
    chl->video_in_buf_size = static_cast<uint64_t>(size);
    mec_pack_type &t = chl->video_in_pack_type;
    t.major = lstr("video");
    t.minor = lstr("yuv/420p");
    t.width = static_cast<uint64_t>(w);
    t.height = static_cast<uint64_t>(h);
    t.plane_counts = 3;
    t.planes[0] = mec_pack_plane{w, static_cast<uint64_t>(w * h), static_cast<uint64_t>(h)};
    for (int i = 1; i < 3; ++i)
        t.planes[i] =
            mec_pack_plane{w / 2, static_cast<uint64_t>((w / 2) * (h / 2)), static_cast<uint64_t>(h / 2)};
    scale_image &d = chl->scaler.dst;
    d.type = lstr("yuv/420p");
    d.planes = 3;
    d.plane[0] = scale_plane{w, buf};
    d.plane[1] = scale_plane{w / 2, buf + w * h};
    d.plane[2] = scale_plane{w / 2, buf + w * h + w * h / 4};
    d.left = d.top = 0;
    d.width = w;
    d.height = h;
    chl->video_in_pack.chl_id = static_cast<int64_t>(chl->id);
    chl->video_in_pack.type = &t;
    chl->video_in_pack.data = buf;
    chl->video_in_pack.data_len = static_cast<uint64_t>(size);
    return 0;
}

namespace {

#define CHL_ERR(level, word, tail, ...)                                                                     \
    MLOG_T(level, word ": mec__chl_create(mec[%p{magic[%.4s], id[%ld], url[%s]}], params[%p{%.*s}]) " tail, \
           static_cast<void *>(e), e->tag, static_cast<long>(e->id), text_of(e->url),                       \
           static_cast<const void *>(text), text ? (text->len > 128 ? 128 : as_int(text->len)) : 0,         \
           text ? text_of(*text) : "" __VA_OPT__(, ) __VA_ARGS__)

// One media channel of a description node. Null on failure (logged). E held, released meanwhile.
media_channel *node_channel(mec_obj *e, mec_chl *chl, const len_str *text, mec_param_stream *n, bool dst,
                            media_channel_class *cls, bool with_url) {
    channel_ref *ref = ref_create(chl, dst ? mec_ref_destination : mec_ref_source, n, cls);
    if (!ref) {
        CHL_ERR(1, "err", "failed when calloc() channel_ref. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    ++ref->holds;  // this creation's
    media_params *p = params_for(chl, ref);
    bool ok =
        p && param_text(p, "thread", n->thread) && param_text(p, "flow_ctrl", n->flow_ctrl) &&
        param_int(p, "pause", n->pause) && param_int(p, "jitter.min", n->jitter_min) &&
        param_int(p, "jitter.max", n->jitter_max) && param_int(p, "jitter.init", n->jitter_init) &&
        param_int(p, "delay.buf.min", n->delay_buf_min) && param_int(p, "video.min_kbps", n->bitrate_min) &&
        param_int(p, "video.max_kbps", n->bitrate_max) && param_int(p, "video.init_kbps", n->bitrate_init);
    if (ok && with_url) {
        ok = param_text(p, "src", n->url);
        if (ok && cls == mec__module()->mp4_write) ok = param_int(p, "target_duration", n->seg_duration);
    }
    media_channel *made = nullptr;
    if (ok) {
        mec__unlock_guard unlocked(MLOG_AT);
        made = media_channel_create(cls, p, nullptr);
    }
    if (p) media_params_destroy(p);
    const bool adopted = ok ? ref_adopt(ref, made, nullptr) : (ref_unlink(ref), false);
    ref_release(ref);
    if (!adopted) {
        CHL_ERR(1, "err", "failed when create media channel. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    return made;
}

// Steps 4 and 5 of the build: the canvas picture and a channel per node. False on failure
// (logged), or when the chl was destroyed meanwhile.
bool chl_build(mec_obj *e, mec_chl *chl, const len_str *text) {
    const mec_chl_params *d = chl->desc;
    const mec_module *m = mec__module();
    if (e->canvas && (d->src_video_counts || d->dst_video_counts)) {
        chl->pic_position = d->pic_position;
        chl->pic_fps = d->pic_fps;
        chl->pic_interval = d->pic_fps > 0 ? 1000 / static_cast<uint64_t>(d->pic_fps) : 0;
        chl->pic = mcanvas_pic_create(
            e->canvas, d->pic_position | (d->src_data_counts ? MCANVAS_PIC_LOW : MCANVAS_PIC_HIGH));
        if (!chl->pic) {
            CHL_ERR(1, "err", "failed when mec__get_trans_class(). %s:%d\n", MLOG_AT);
            return false;
        }
    }
    for (const bool dst : {true, false}) {
        mec_param_stream *head = dst ? d->dsts : d->srcs;
        mec_param_stream *n = head;
        if (n) do {
                if (!mec__chl_valid(chl)) return false;
                if (n->url.len > 4 && std::memcmp(n->url.data, "data:", 5) == 0) {
                    if (dst && node_names(n, "audio") && !is(e->speaker_type, "none")) {
                        if (!chl->mixer_line) {
                            if (!(chl->mixer_line = aud_mixer_line_create(e->mixer))) {
                                CHL_ERR(1, "err", "failed when aud_mixer_add_line(). %s:%d\n", MLOG_AT);
                                return false;
                            }
                        } else {
                            CHL_ERR(2, "warn", "already have a dst:audio(output) stream. %s:%d\n", MLOG_AT);
                        }
                    }
                    if (!dst && node_names(n, "video") && !node_has_prefix(n, "video/h264")) {
                        if (!chl->video_in_buf) {
                            chl->video_in_width = n->cam_width;
                            chl->video_in_height = n->cam_height;
                            chl->video_in_position = n->cam_position;
                            chl->video_in_fps = n->cam_fps;
                            chl->video_interval =
                                n->cam_fps > 0 ? 1000 / static_cast<uint64_t>(n->cam_fps) : 0;
                            if (mec__chl_video_in_init(chl)) {
                                CHL_ERR(1, "err", "failed when mec__chl_video_in_init(). %s:%d\n", MLOG_AT);
                                return false;
                            }
                        } else {
                            CHL_ERR(2, "warn", "already have a src:video(input) stream. %s:%d\n", MLOG_AT);
                        }
                    }
                    for (const bool video : {true, false}) {
                        if (!node_names(n, video ? "video" : "audio")) continue;
                        media_channel *&slot = dst ? (video ? chl->video_play : chl->audio_play)
                                                   : (video ? chl->video_capture : chl->audio_capture);
                        if (slot) {
                            CHL_ERR(2, "warn", "already have same type stream. %s:%d\n", MLOG_AT);
                            continue;
                        }
                        const bool coded = node_has_prefix(n, video ? "video/h264" : "audio/aac");
                        media_channel_class *cls =
                            dst ? (video ? (coded ? m->vid_h264_play : m->vid_play)
                                         : (coded ? m->aud_aac_play : m->aud_play))
                                : (video ? (coded ? m->vid_h264_capture : m->vid_capture)
                                         : (coded ? m->aud_aac_capture : m->aud_capture));
                        media_channel *made = node_channel(e, chl, text, n, dst, cls, false);
                        if (!made) return false;
                        slot = made;
                    }
                } else {
                    media_channel_class *cls = mec__class_for_url(dst ? 1 : 0, &n->url);
                    if (!cls) {
                        CHL_ERR(1, "err", "unknown dst url type[%s] %s:%d\n", text_of(n->url), MLOG_AT);
                        return false;
                    }
                    if (!node_channel(e, chl, text, n, dst, cls, true)) return false;
                }
                n = n->next;
            } while (n != head);
    }
    return true;
}

}  // namespace

mec_chl *mec__chl_create(mec_obj *e, const len_str *text) {
    mec_chl_params *d = mec__param_for_chl_create(text);
    if (!d) {
        CHL_ERR(1, "err", "failed when get chl_params. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    if (e->chl_counts >= e->chl_limit) {
        CHL_ERR(1, "err", "failed chl-counts overflow[%ld]. %s:%d\n", static_cast<long>(e->chl_limit),
                MLOG_AT);
        mec__param_for_chl_free(d);
        return nullptr;
    }
    const uint64_t id = e->last_chl_id < kFirstId ? kFirstId : e->last_chl_id + 1;
    auto *chl = static_cast<mec_chl *>(mec__alloc(sizeof(mec_chl)));
    char name[32];
    const int n =
        std::snprintf(name, sizeof name, "chl.%ld.%ld", static_cast<long>(e->id), static_cast<long>(id));
    const len_str own = d->name.len ? d->name : len_str{static_cast<uint64_t>(n < 0 ? 0 : n), name};
    if (chl) {
        chl->name.data = static_cast<char *>(mec__alloc(own.len + 1));
        chl->text.data = static_cast<char *>(mec__alloc(text->len + 1));
    }
    if (!chl || !chl->name.data || !chl->text.data) {
        CHL_ERR(1, "err", "failed when alloc mec_chl %s:%d\n", MLOG_AT);
        if (chl) {
            mec__free(chl->name.data);
            mec__free(chl->text.data);
        }
        mec__free(chl);
        mec__param_for_chl_free(d);
        return nullptr;
    }
    std::memcpy(chl->name.data, own.data, own.len);
    chl->name.len = own.len;
    std::memcpy(chl->text.data, text->data, text->len);
    chl->text.len = text->len;
    std::memcpy(chl->tag, kLiveTag, sizeof chl->tag);
    chl->engine = e;
    chl_ring::append(e->chls, chl);
    ++e->chl_counts;
    chl->holds = 2;  // the engine's ring and this build
    chl->desc = d;
    chl->id = id;
    e->last_chl_id = id;
    chl->mute = d->mute;

    const bool ok = chl_build(e, chl, text);
    mec_chl *result = nullptr;
    if (mec__chl_valid(chl)) {
        if (ok && (chl->src_counts || chl->dst_counts)) {
            chl->built = 1;
            result = chl;
        } else {
            if (ok) CHL_ERR(1, "err", "have not any stream. %s:%d\n", MLOG_AT);
            mec__chl_destroy(chl, nullptr, nullptr);
        }
    }
    mec__chl_release(chl);
    return result;
}

#undef CHL_ERR

// ---------------------------------------------------------------------------------------------
// Destroy

int64_t mec__chl_destroy(mec_chl *chl, const len_str *code, media_event *ctx_event) {
    if (!mec__chl_valid(chl)) {
        MLOG_T(1,
               "err: mec__chl_destroy(chl[%s], code[%p{%.*s}], ctx_event[%s]) failed with invalid param. "
               "%s:%d\n",
               chl_str(chl).s, static_cast<const void *>(code), code ? len_of(*code) : 0,
               code ? text_of(*code) : "", media__event_str(ctx_event).s, MLOG_AT);
        return -1;
    }
    std::memcpy(chl->tag, kDeadTag, sizeof chl->tag);
    if (chl->draining) {
        // Its drain's thread sleeps on the graph's clock: it sees the dead tag now, not at the end
        // of a sleep that a test's clock may never end.
        media__global_guard g(MLOG_AT);
        chl->draining = kDrainEnded;
        media_clock_get()->wake_sleepers();
    }
    mec_obj *e = chl->engine;
    mec__chl_hold(chl);
    mec__engine_hold(e);
    chl_ring::remove(e->chls, chl);
    --e->chl_counts;
    chl->video_capture = chl->video_play = chl->audio_capture = chl->audio_play = nullptr;
    // What belongs to the engine's canvas and mixer goes at once: the engine may destroy those as
    // soon as the chl is out of its ring.
    if (chl->pic) {
        mcanvas_pic_destroy(chl->pic);
        chl->pic = nullptr;
    }
    if (chl->mixer_line) {
        aud_mixer_line_destroy(chl->mixer_line);
        chl->mixer_line = nullptr;
    }
    if (chl->audio_wave_log) {
        wav_close(chl->audio_wave_log);
        chl->audio_wave_log = nullptr;
    }
    for (const int32_t kind : {mec_ref_source, mec_ref_transform, mec_ref_destination}) {
        uint64_t *counts = nullptr;
        while (channel_ref *r = ring_of(chl, kind, &counts)) {
            media_channel *c = r->channel;
            r->channel = nullptr;
            if (c) {
                // Held across E: its "destroy" (which no longer finds the ref) may come from any thread.
                mec__graph_hold(c);
                channel_drop_ref(c, r);
            }
            ref_unlink(r);
            if (c) {
                mec__unlock_guard unlocked(MLOG_AT);
                media_channel_destroy(c, ctx_event);
                mec__graph_release(c);
            }
        }
    }
    if (ctx_event && e->on_event)
        mec__raise(e, chl, lstr("close"), code ? *code : len_str{0, nullptr}, nullptr, ctx_event);
    mec__engine_release(e);
    mec__chl_release(chl);  // this call's
    mec__chl_release(chl);  // the engine ring's
    return 0;
}
