// Control links, stream links and their records, the incoming-link handler and media events.
#include "peer_family/peer_link.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mmedia/media_format.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"

PRINTF_EX_MODULE("media.channels.peer_family.peer_link")

namespace {

constexpr size_t kTextMax = 1024;

// A key of the family: "rtdp." + `name`.
std::string key(const peer_link_family *fam, const char *name) {
    return std::string(fam->proto) + "." + name;
}

len_str *get(media_params *p, const std::string &k) {
    return media_params_get(p, k.size(), k.c_str());
}

std::string text_of(const len_str *s) {
    return s && s->data ? std::string(s->data, s->len) : std::string();
}

bool same(const len_str *s, const char *t) {
    return s && s->data && s->len == std::strlen(t) && std::memcmp(s->data, t, s->len) == 0;
}

// An id parameter: present and a valid number (decimal or "0x" hexadecimal).
bool get_id(media_params *p, const std::string &k, uint64_t *out) {
    return media_handle_param(p, k.c_str(), out);
}

// A link id parameter: 1 for a 32-bit id, 0 when absent or not a number, -1 for a number that
// no link can have (negative, or wider than 32 bits: cut to 32 bits it would name another link).
int link_id_param(media_params *p, const std::string &k, uint32_t *out) {
    uint64_t v = 0;
    if (!get_id(p, k, &v)) return 0;
    if (v > UINT32_MAX) return -1;
    *out = static_cast<uint32_t>(v);
    return 1;
}

// The text form into a buffer of the families' size: its length, or -1.
int64_t text_form(media_params *p, char *buf) {
    return media_params_2_desc(p, buf, static_cast<int64_t>(kTextMax));
}

int64_t set(media_params *p, const std::string &k, const std::string &v) {
    return media_params_set(p, k.size(), k.c_str(), v.size(), v.data());
}

peer_link_info info_of(const peer_link_family *fam, mtunnel_link_cb *l) {
    peer_link_info i{};
    if (!l || fam->ops->info(l, &i) != 0) i = peer_link_info{};
    return i;
}

bool home_of(const peer_link_family *fam, media_factory *factory, peer_link_home *out) {
    *out = peer_link_home{};
    return factory && fam->home(factory, out);
}

void *user_of(uint64_t handle) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
}

// Destroys a link with the event context's lock released.
void link_destroy(const peer_link_family *fam, mtunnel_link_cb *l, media_event *event) {
    if (!l) return;
    media_ctx_event_unlock(event, MLOG_AT);
    fam->ops->destroy(l);
    media_ctx_event_lock(event, MLOG_AT);
}

peer_link_record *live_record(const peer_link_family *fam, uint64_t handle) {
    auto *r = static_cast<peer_link_record *>(media_handle_get(fam->handle_record, handle, nullptr));
    return r && std::memcmp(r->tag, fam->live_tag, 4) == 0 ? r : nullptr;
}

void free_record(const peer_link_family *fam, peer_link_record *r) {
    std::memcpy(r->tag, fam->dead_tag, 4);
    media_handle_drop(r->handle);
    delete r;
}

// The streams of a channel, each held until the end of the scope. The graph makes, links and
// destroys streams under its own lock (a channel's lock does not keep its rings still): the rings
// are walked under it, and what is found is looked at afterwards, held. The registry is never
// entered under the graph's lock (it takes that lock itself, after its own).
class held_streams {
  public:
    held_streams(media_channel *channel, bool outputs, bool inputs) {
        media__global_guard g(MLOG_AT);
        if (outputs) {
            media_ostream *os = channel->ostreams;
            for (uint64_t i = 0; os && i < channel->ostream_counts; ++i, os = os->chl_next) add(os);
        }
        if (inputs) {
            media_istream *is = channel->istreams;
            for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next) add(is);
        }
    }
    ~held_streams() {
        if (streams_.empty()) return;
        media__global_guard g(MLOG_AT);
        for (void *s : streams_) media___object_release(s);
    }
    held_streams(const held_streams &) = delete;
    held_streams &operator=(const held_streams &) = delete;
    const std::vector<void *> &streams() const { return streams_; }

  private:
    void add(void *s) {
        media___object_hold(s);
        streams_.push_back(s);
    }
    std::vector<void *> streams_;
};

// Whether an input stream is live and linked to a live output stream (read under the graph's
// lock, which links and unlinks them).
bool linked_to_producer(media_istream *is) {
    media__global_guard g(MLOG_AT);
    return media___object_live(is, media_kind_istream) &&
           media___object_live(is->ostream, media_kind_ostream);
}

std::atomic<void (*)(const peer_link_family *)> g_after_open{nullptr};
std::atomic<void (*)(const peer_link_family *, bool)> g_after_stream_open{nullptr};

}  // namespace

void peer_link__set_after_open(void (*fn)(const peer_link_family *fam)) {
    g_after_open.store(fn);
}

void peer_link__set_after_stream_open(void (*fn)(const peer_link_family *fam, bool mirror)) {
    g_after_stream_open.store(fn);
}

// ---- Lookups --------------------------------------------------------------------------------------

peer_link_channel *peer_link_channel_of(const peer_link_family *fam, media_channel *channel) {
    if (!channel) return nullptr;
    {
        // The graph writes a channel's tag under its own lock when it destroys the channel.
        media__global_guard g(MLOG_AT);
        if (!media___object_live(channel, media_kind_channel)) return nullptr;
    }
    media_channel_class *cls = channel->channel_class;
    if (!cls || (cls->channel_on_event != fam->recv_on_event && cls->channel_on_event != fam->send_on_event))
        return nullptr;
    return static_cast<peer_link_channel *>(channel->obj.data);
}

mtunnel_link_cb *peer_link_control_of(const peer_link_family *fam, media_channel *channel) {
    // A control entry holds the channel itself until its link is known.
    return static_cast<mtunnel_link_cb *>(media_handle_find(fam->handle_ctrl, channel, channel));
}

std::string peer_link_peer_id(const peer_link_family *fam, mtunnel_link_cb *link) {
    peer_link_peer peer{};
    if (!link || fam->ops->peer(link, &peer) != 0) return {};
    return std::string(peer.p2pid, peer.p2pid_len);
}

peer_link_record *peer_link_record_of(const peer_link_family *fam, void *stream) {
    if (!stream) return nullptr;
    // A stream being destroyed still names its record.
    if (!media___object_valid(stream, media_kind_ostream) &&
        !media___object_valid(stream, media_kind_istream))
        return nullptr;
    auto *r = static_cast<peer_link_record *>(static_cast<media_object *>(stream)->data);
    if (!r) return nullptr;
    // Only a record of the registry counts.
    return live_record(fam, r->handle) == r ? r : nullptr;
}

mtunnel_link_cb *peer_link_active(const peer_link_family *fam, const peer_link_record *r) {
    if (!r) return nullptr;
    if (r->mirror_link && info_of(fam, r->mirror_link).state == 4) return r->mirror_link;
    if (r->primary && info_of(fam, r->primary).state == 4) return r->primary;
    return nullptr;
}

// ---- Tunnel callbacks -------------------------------------------------------------------------------

namespace {

void on_sending_notify(const peer_link_family *fam, media_channel *channel, peer_link_record *r,
                       mtunnel_link_cb *link, const peer_link_notice *n, media_event *event);
// A stream link (or a mirror link) for an input stream (held by the caller).
int64_t stream_create(const peer_link_family *fam, media_istream *is, const char *mirror_peer_id,
                      uint64_t mirror_ctrl_link_id, media_event *event);

struct link_call {
    const peer_link_family *fam;
    uint64_t handle;
    mtunnel_link_cb *link;
    const void *data;
    uint64_t len;
    const peer_link_notice *notify;
};

}  // namespace

int64_t peer_link_ctrl_data_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<link_call *>(param);
    const peer_link_family *fam = c->fam;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (cd && !cd->ctrl_link && cd->ctrl_handle == c->handle) cd->ctrl_link = c->link;  // still being created
    if (!cd || cd->ctrl_link != c->link) {
        MLOG_T(1,
               "err: %s_channel_link_on_data_routine(channel[%p]) failed with unknown %s-trust-channel. "
               "%s:%d\n",
               fam->name, static_cast<void *>(channel), fam->proto, MLOG_AT);
        return -1;
    }
    if (fam->refuse_long_texts && c->len > kTextMax) {
        MLOG_T(
            1,
            "err: %s_channel_link_on_data_routine(channel[%p]) refused an event text of %lu bytes. %s:%d\n",
            fam->name, static_cast<void *>(channel), static_cast<unsigned long>(c->len), MLOG_AT);
        return 0;
    }
    media_params *p = media_params_create(c->len, static_cast<const char *>(c->data));
    if (!p) {
        MLOG_T(1,
               "err: %s_channel_link_on_data_routine(channel[%p]) failed when media_params_create. %s:%d\n",
               fam->name, static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    if (peer_link_on_event(fam, channel, c->link, p, event) != 0)
        MLOG_T(1,
               "err: %s_channel_link_on_data_routine(channel[%p]) failed when %s_factory_on_media_event. "
               "%s:%d\n",
               fam->name, static_cast<void *>(channel), fam->name, MLOG_AT);
    media_params_destroy(p);
    return 0;
}

int64_t peer_link_ctrl_notify_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<link_call *>(param);
    const peer_link_family *fam = c->fam;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    // A notification that overtakes the return of the link's creation (the lock is released
    // around it) names the link the creator is about to store.
    if (cd && !cd->ctrl_link && cd->ctrl_handle == c->handle) cd->ctrl_link = c->link;
    if (!cd || cd->ctrl_link != c->link) return 0;
    if (c->notify->type == peer_link_connected) {
        cd->ctrl_connected = 1;
        // Every linked input stream without a record gets its stream link now (stream_create reads
        // under the graph's lock whether, and to what, each is linked).
        const held_streams inputs(channel, false, true);
        for (void *s : inputs.streams()) {
            // The channel may have gone while a stream link was made (the lock is given up around
            // the tunnel's call), its data with it.
            if (peer_link_channel_of(fam, channel) != cd) break;
            auto *is = static_cast<media_istream *>(s);
            if (!linked_to_producer(is) || peer_link_record_of(fam, is)) continue;
            if (stream_create(fam, is, nullptr, 0, event) != 0)
                MLOG_T(1,
                       "err: %s_channel_link_on_notify_routine(channel[%p]) failed when "
                       "%s_stream_link_create(istream[%p]). %s:%d\n",
                       fam->name, static_cast<void *>(channel), fam->name, static_cast<void *>(is), MLOG_AT);
        }
        return 0;
    }
    if (c->notify->type != peer_link_closed) return 0;
    cd->ctrl_link = nullptr;
    const uint64_t h = cd->ctrl_handle;
    cd->ctrl_handle = 0;
    if (!cd->ctrl_connected) {
        const char *info = "network.connect.failed";
        media_params_set(channel->params, 12, "destroy.info", std::strlen(info), info);
    }
    MLOG_T(2, "warn: %s_channel_link_on_notify_routine(channel[%p]) control link closed%s. %s:%d\n",
           fam->name, static_cast<void *>(channel), cd->ctrl_connected ? "" : " before it connected",
           MLOG_AT);
    media_handle_drop(h);
    media_channel_destroy(channel, event);
    return 0;
}

void peer_link_ctrl_on_data(const peer_link_family *fam, mtunnel_link_cb *link, void *user, const void *data,
                            uint64_t len) {
    media_channel *ch = nullptr;
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    if (!media_handle_get(fam->handle_ctrl, h, &ch) || !ch) return;
    link_call c{fam, h, link, data, len, nullptr};
    media__channel_call_if_live(ch, peer_link_ctrl_data_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

void peer_link_ctrl_on_notify(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                              const peer_link_notice *n) {
    media_channel *ch = nullptr;
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    if (!n || !media_handle_get(fam->handle_ctrl, h, &ch) || !ch) return;
    link_call c{fam, h, link, nullptr, 0, n};
    media__channel_call_if_live(ch, peer_link_ctrl_notify_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

int64_t peer_link_stream_data_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<link_call *>(param);
    const peer_link_family *fam = c->fam;
    peer_link_record *r = live_record(fam, c->handle);
    if (!r || !r->stream || !media___object_live(r->stream, media_kind_ostream)) {
        MLOG_T(1, "err: %s_stream_link_push_data(channel[%p]) invalid link. %s:%d\n", fam->name,
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    auto *os = static_cast<media_ostream *>(r->stream);
    if (os->channel != channel) return -1;
    // Once a mirror link is attached only its data reaches the stream.
    if (r->mirror_link && c->link != r->mirror_link) return 0;
    if (c->link != r->mirror_link && c->link != r->primary) return 0;
    if (fam->write_sample(os, r, c->data, c->len, c->link == r->mirror_link, event) != 0)
        MLOG_T(1, "err: %s_stream_link_push_data(channel[%p]) failed when %s_stream_write_sample(). %s:%d\n",
               fam->name, static_cast<void *>(channel), fam->name, MLOG_AT);
    return 0;
}

int64_t peer_link_stream_notify_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<link_call *>(param);
    const peer_link_family *fam = c->fam;
    peer_link_record *r = live_record(fam, c->handle);
    if (!r) return 0;
    if (c->notify->type != peer_link_closed) {
        on_sending_notify(fam, channel, r, c->link, c->notify, event);
        return 0;
    }
    if (c->link == r->primary) {
        r->primary = nullptr;
        peer_link_stream_destroy(fam, r, event);
    } else if (c->link == r->mirror_link) {
        r->mirror_link = nullptr;
        if (!r->primary) peer_link_stream_destroy(fam, r, event);
    }
    return 0;
}

namespace {

// The channel of a record's stream, held; null when the record is gone.
media_channel *record_channel(const peer_link_family *fam, uint64_t handle) {
    media_channel *ch = nullptr;
    if (!media_handle_get(fam->handle_record, handle, &ch)) return nullptr;
    return ch;
}

}  // namespace

void peer_link_stream_on_data(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                              const void *data, uint64_t len) {
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    media_channel *ch = record_channel(fam, h);
    if (!ch) return;
    link_call c{fam, h, link, data, len, nullptr};
    media__channel_call_if_live(ch, peer_link_stream_data_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

void peer_link_stream_on_notify(const peer_link_family *fam, mtunnel_link_cb *link, void *user,
                                const peer_link_notice *n) {
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    media_channel *ch = n ? record_channel(fam, h) : nullptr;
    if (!ch) return;
    link_call c{fam, h, link, nullptr, 0, n};
    media__channel_call_if_live(ch, peer_link_stream_notify_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

// ---- Channels -----------------------------------------------------------------------------------------

int64_t peer_link_channel_create(const peer_link_family *fam, media_channel *channel, media_event *event) {
    media_params *p = event ? event->params : nullptr;
    if (!p) p = channel->params;
    const std::string src = text_of(media_params_get(p, 3, "src"));
    uint64_t link_handle = 0;
    const bool by_link = get_id(p, key(fam, "link.pointer"), &link_handle);

    auto *cd = new (std::nothrow) peer_link_channel();
    if (!cd) {
        MLOG_T(1, "err: %s_on_media_channel_create(channel[%p]) failed when malloc channel data. %s:%d\n",
               fam->name, static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    channel->obj.data = cd;
    cd->factory = channel->channel_class->factory;
    peer_link_home home{};
    const bool has_home = home_of(fam, cd->factory, &home);
    const int64_t min = media_params_get_int(p, 14, "video.min_kbps", 0);
    const int64_t max = media_params_get_int(p, 14, "video.max_kbps", 0);
    cd->video_min_kbps = min ? min : (has_home ? home.video_min_kbps : 64);
    cd->video_max_kbps = max ? max : (has_home ? home.video_max_kbps : 1024);
    if (fam->order_kbps) peer_family_order_kbps(&cd->video_min_kbps, &cd->video_max_kbps);

    if (by_link) {
        // A peer's link, handed over by the incoming-link handler that accepts it next.
        auto *l = static_cast<mtunnel_link_cb *>(media_handle_get(fam->handle_link, link_handle, nullptr));
        if (!l) {
            MLOG_T(
                1,
                "err: %s_on_media_channel_create(channel[%p]) failed with invalid %s.link.pointer. %s:%d\n",
                fam->name, static_cast<void *>(channel), fam->proto, MLOG_AT);
            return -1;
        }
        cd->ctrl_link = l;
        cd->ctrl_connected = 1;
        return 0;
    }

    url_info u{};
    if (src.empty() || url_parse(src.data(), static_cast<uint32_t>(src.size()), &u) != 0 || !u.host.len) {
        MLOG_T(1, "err: %s_on_media_channel_create(channel[%p]) failed with invalid src[%s]. %s:%d\n",
               fam->name, static_cast<void *>(channel), src.c_str(), MLOG_AT);
        return -1;
    }
    if (!has_home || !home.inst) {
        MLOG_T(1, "err: %s_on_media_channel_create(channel[%p]) failed when %s_link_create(). %s:%d\n",
               fam->name, static_cast<void *>(channel), fam->link_api, MLOG_AT);
        return -3;
    }
    const std::string host(u.host.data, u.host.len);
    int64_t port = 0;
    if (u.port_str.len) {
        media_params *tmp = media_params_create(0, nullptr);
        if (tmp) {
            media_params_set(tmp, 4, "port", u.port_str.len, u.port_str.data);
            port = media_params_get_int(tmp, 4, "port", 0);
            media_params_destroy(tmp);
        }
    }
    if (port <= 0) port = fam->default_port;

    char text[kTextMax];
    int64_t text_len = -1;
    if (media_params *t = media_params_create(0, nullptr)) {
        const len_str &cls = channel->channel_class->name;
        if (set(t, key(fam, "type"), "channel") == 0 && set(t, key(fam, "src"), src) == 0 &&
            set(t, key(fam, "channel.class.from"), std::string(cls.data, cls.len)) == 0)
            text_len = text_form(t, text);
        media_params_destroy(t);
    }
    if (text_len <= 0) {
        MLOG_T(1, "err: %s_on_media_channel_create(channel[%p]) failed when build params string. %s:%d\n",
               fam->name, static_cast<void *>(channel), MLOG_AT);
        return -2;
    }
    // Until the link exists the entry names the channel: its callbacks, and the peer's stream links
    // (found by the link's user word, which is this id), may come before the creation returns.
    cd->ctrl_handle = media_handle_put(fam->handle_ctrl, channel, channel);
    if (!cd->ctrl_handle) return -1;
    const uint64_t handle = cd->ctrl_handle;
    peer_link_open lp{};
    lp.role = peer_link_role_ctrl;
    lp.inst = home.inst;
    lp.scramble = home.scramble;
    lp.remote_addr = len_str_slice(host.data(), host.size());
    lp.remote_port = port;
    lp.urgent = 1;
    lp.user = user_of(cd->ctrl_handle);
    lp.data = text;
    lp.data_len = static_cast<uint64_t>(text_len);
    media_ctx_event_unlock(event, MLOG_AT);
    mtunnel_link_cb *l = fam->ops->open(&lp);
    if (auto *after_open = g_after_open.load()) after_open(fam);
    // The entry names the link from now on: a channel destroyed meanwhile has dropped it (and the
    // id names nothing).
    if (l) media_handle_set(handle, l);
    media_ctx_event_lock(event, MLOG_AT);
    if (channel->obj.data != cd) {
        // Destroyed meanwhile (its control link closed at once): the data is gone.
        if (l) fam->ops->destroy(l);
        return -3;
    }
    if (!l) {
        media_handle_drop(cd->ctrl_handle);
        cd->ctrl_handle = 0;
        MLOG_T(1, "err: %s_on_media_channel_create(channel[%p]) failed when %s_link_create(). %s:%d\n",
               fam->name, static_cast<void *>(channel), fam->link_api, MLOG_AT);
        return -3;
    }
    cd->ctrl_link = l;
    return 0;
}

int64_t peer_link_channel_destroy(const peer_link_family *fam, media_channel *channel, media_event *event) {
    auto *cd = static_cast<peer_link_channel *>(channel->obj.data);
    if (!cd) return 0;
    mtunnel_link_cb *l = cd->ctrl_link;
    const uint64_t h = cd->ctrl_handle;
    cd->ctrl_link = nullptr;
    cd->ctrl_handle = 0;
    if (h) media_handle_drop(h);
    link_destroy(fam, l, event);
    channel->obj.data = nullptr;
    delete cd;
    return 0;
}

// ---- Incoming links -----------------------------------------------------------------------------------

namespace {

int64_t refuse(const peer_link_family *fam, mtunnel_link_cb *link, int64_t code) {
    fam->ops->destroy(link);
    return code;
}

int64_t on_channel_link(const peer_link_family *fam, media_factory *factory, const peer_link_home &home,
                        mtunnel_link_cb *link, media_params *in) {
    len_str *from = get(in, key(fam, "channel.class.from"));
    const std::string send_name = std::string(fam->proto) + "_send";
    const bool peer_sends = from && from->len == send_name.size() &&
                            strncasecmp(from->data, send_name.data(), send_name.size()) == 0;
    media_channel_class *cls = peer_sends ? home.recv_class : home.send_class;
    media_params *cp = media_params_create(0, nullptr);
    const uint64_t lh = media_handle_put(fam->handle_link, link, nullptr);
    media_channel *ch = nullptr;
    if (cp && lh) {
        const std::string k = key(fam, "link.pointer");
        media_params_set_int(cp, k.size(), k.c_str(), static_cast<int64_t>(lh));
        if (len_str *src = get(in, key(fam, "src")); src && src->len)
            media_params_set(cp, 3, "src", src->len, src->data);
        ch = media_channel_create(cls, cp, nullptr);
    }
    if (lh) media_handle_drop(lh);
    if (cp) media_params_destroy(cp);
    if (!ch) {
        MLOG_T(1, "err: %s_link_on_create(factory[%p], link[%p]) failed when media_channel_create(). %s:%d\n",
               fam->name, static_cast<void *>(factory), static_cast<void *>(link), MLOG_AT);
        return refuse(fam, link, -3);
    }
    // The channel's control link is accepted with callbacks that find the channel by its id.
    struct accept_call {
        const peer_link_family *fam;
        mtunnel_link_cb *link;
        int64_t result;
    } ac{fam, link, -1};
    media_channel_call(
        ch,
        [](media_channel *c, void *param, media_event *) -> int64_t {
            auto *a = static_cast<accept_call *>(param);
            peer_link_channel *cd = peer_link_channel_of(a->fam, c);
            if (!cd || cd->ctrl_link != a->link) return 0;
            cd->ctrl_handle = media_handle_put(a->fam->handle_ctrl, a->link, c);
            if (!cd->ctrl_handle) return 0;
            a->result = a->fam->ops->accept(a->link, peer_link_role_ctrl, 1, user_of(cd->ctrl_handle));
            if (a->result != 0) {
                media_handle_drop(cd->ctrl_handle);
                cd->ctrl_handle = 0;
                cd->ctrl_link = nullptr;
            }
            return 0;
        },
        &ac, nullptr);
    if (ac.result != 0) {
        MLOG_T(1, "err: %s_link_on_create(factory[%p], link[%p]) failed when %s_link_accept(). %s:%d\n",
               fam->name, static_cast<void *>(factory), static_cast<void *>(link), fam->link_api, MLOG_AT);
        media_channel_destroy(ch, nullptr);
        return refuse(fam, link, -4);
    }
    return 0;
}

struct istream_call {
    const peer_link_family *fam;
    mtunnel_link_cb *link;
    media_params *in;
    bool by_mirror;  // the control link was found through the "mirror.*" keys: a mirror link
    mtunnel_link_cb *ctrl;
    uint64_t ctrl_handle;  // the control link's registry id (its callbacks' user word)
    int64_t result;
};

// The channel of a control link, held (media_handle_release_channel lets it go), with the id of
// its entry; null when the link is no control link of a live channel. The entry is found by the
// link's user word: it names the link, or still the channel while the creation that opened the
// link has not come back to its channel (a peer may answer before that).
media_channel *ctrl_channel(const peer_link_family *fam, mtunnel_link_cb *ctrl, uint64_t *handle) {
    const uint64_t h = reinterpret_cast<uintptr_t>(info_of(fam, ctrl).user);
    media_channel *ch = nullptr;
    void *named = h ? media_handle_get(fam->handle_ctrl, h, &ch) : nullptr;
    if (!named || !ch || (named != ctrl && named != ch)) {
        media_handle_release_channel(ch);
        return nullptr;
    }
    *handle = h;
    return ch;
}

int64_t istream_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<istream_call *>(param);
    const peer_link_family *fam = c->fam;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    media_params *in = c->in;
    len_str *major = media_params_get(in, 5, "major");
    len_str *minor = media_params_get(in, 3, "sub");
    len_str *fmt = media_params_get(in, 6, "format");
    const int64_t valid = media_params_get_int(in, 16, "format_valid_len", 0);
    const uint64_t fmt_len = fmt ? fmt->len : 0;
    // A control link whose creation has not come back yet is the channel's from now on.
    if (cd && !cd->ctrl_link && cd->ctrl_handle == c->ctrl_handle) cd->ctrl_link = c->ctrl;
    if (!cd || cd->ctrl_link != c->ctrl || !major || !major->len || !minor || !minor->len || valid < 0 ||
        static_cast<uint64_t>(valid) > fmt_len ||
        peer_family_format_check(*major, *minor, fmt ? fmt->data : nullptr, fmt_len,
                                 static_cast<uint64_t>(valid)) != 0) {
        MLOG_T(1,
               "err: %s_link_on_create(channel[%p], link[%p]) failed meet invalid param (channel|format). "
               "%s:%d\n",
               fam->name, static_cast<void *>(channel), static_cast<void *>(c->link), MLOG_AT);
        c->result = -5;
        return 0;
    }
    uint32_t from_link_id = 0, mirror_link_id = 0;
    const bool has_from = link_id_param(in, key(fam, "from.link_id"), &from_link_id) > 0;
    const bool has_mirror = link_id_param(in, key(fam, "mirror.link_id"), &mirror_link_id) > 0;
    // A relayed stream joins the record its mirror link made first; a mirror link joins the
    // record of the relayed stream it bypasses.
    peer_link_record *joined = nullptr;
    const held_streams outputs(channel, true, false);
    for (void *os : outputs.streams()) {
        peer_link_record *r = peer_link_record_of(fam, os);
        if (!r) continue;
        if (!c->by_mirror && r->mirror_link && has_from && r->pairing_id == from_link_id) {
            joined = r;
            break;
        }
        if (c->by_mirror && r->primary && has_mirror && r->pairing_id == mirror_link_id) {
            joined = r;
            break;
        }
    }
    peer_link_record *r = joined;
    if (!r) {
        r = new (std::nothrow) peer_link_record();
        if (r) r->handle = media_handle_put(fam->handle_record, r, channel);
        if (!r || !r->handle) {
            delete r;
            MLOG_T(1, "err: %s_link_on_create(channel[%p]) failed when calloc record. %s:%d\n", fam->name,
                   static_cast<void *>(channel), MLOG_AT);
            c->result = -6;
            return 0;
        }
        std::memcpy(r->tag, fam->live_tag, 4);
    }
    if (fam->ops->accept(c->link, peer_link_role_stream, info_of(fam, c->link).urgent, user_of(r->handle)) !=
        0) {
        MLOG_T(1, "err: %s_link_on_create(channel[%p], link[%p]) failed when %s_link_accept(). %s:%d\n",
               fam->name, static_cast<void *>(channel), static_cast<void *>(c->link), fam->link_api, MLOG_AT);
        if (!joined) {
            media_handle_drop(r->handle);
            delete r;
        }
        c->result = -7;
        return 0;
    }
    const uint64_t rh = r->handle;
    if (joined && (c->by_mirror ? joined->mirror_link : joined->primary)) {
        link_destroy(fam, std::exchange(c->by_mirror ? joined->mirror_link : joined->primary, nullptr),
                     event);
        // The lock was given up for the old link: the record may have gone with its stream
        // meanwhile (the new link, accepted for it, names nothing then and is refused).
        if (live_record(fam, rh) != r) {
            c->result = -7;
            return 0;
        }
    }
    if (c->by_mirror) {
        r->mirror_link = c->link;
        r->pairing_id = mirror_link_id;
    } else {
        r->primary = c->link;
        r->primary_own_id.store(info_of(fam, c->link).own_id);
        r->pairing_id = has_from ? from_link_id : 0;
    }
    if (joined) {
        c->result = 0;
        return 0;
    }
    media_params *op = media_params_create(0, nullptr);
    media_ostream *created = nullptr;
    const std::string data_key = key(fam, "link_data");
    if (op &&
        media_params_set_int(op, data_key.size(), data_key.c_str(), static_cast<int64_t>(r->handle)) == 0) {
        media_type t{};
        t.major = *major;
        t.minor = *minor;
        t.format = fmt_len ? fmt->data : nullptr;
        t.format_capacity = fmt_len;
        t.format_len = static_cast<uint64_t>(valid);
        created = media_ostream_create(channel, &t, op, event);
    }
    if (op) media_params_destroy(op);
    // The lock was given up for the stream's creation: a channel destroyed meanwhile has destroyed
    // the stream the record was tied to, and the record with its link (which the peer sees
    // released).
    if (live_record(fam, rh) != r) {
        MLOG_T(
            2,
            "warn: %s_link_on_create(channel[%p], link[%p]) channel gone while its stream was made. %s:%d\n",
            fam->name, static_cast<void *>(channel), static_cast<void *>(c->link), MLOG_AT);
        c->result = 0;
        return 0;
    }
    if (!created || r->stream != created) {
        MLOG_T(1, "err: %s_link_on_create(channel[%p], link[%p]) failed when %s(). %s:%d\n", fam->name,
               static_cast<void *>(channel), static_cast<void *>(c->link), "media_ostream_create", MLOG_AT);
        // A stream the create event tied to this record but that the graph kept (its channel
        // going away meanwhile) must not name the record freed here.
        if (r->stream && r->stream != created) {
            auto *kept = static_cast<media_object *>(r->stream);
            if (media___object_valid(kept, media_kind_ostream) && kept->data == r) kept->data = nullptr;
        }
        r->stream = nullptr;
        r->primary = r->mirror_link = nullptr;
        free_record(fam, r);
        if (created) {
            created->obj.data = nullptr;
            media_ostream_destroy(created, event);
        }
        c->result = -8;
        return 0;
    }
    c->result = 0;
    return 0;
}

int64_t on_istream_link(const peer_link_family *fam, media_factory *factory, const peer_link_home &home,
                        mtunnel_link_cb *link, media_params *in) {
    // The control link: by its id in the new link's tunnel.
    uint32_t ctrl_id = 0;
    mtunnel_link_cb *ctrl = nullptr;
    const int has_ctrl = link_id_param(in, key(fam, "ctrl_link_id"), &ctrl_id);
    if (has_ctrl > 0 && ctrl_id) {
        mtunnel_link_manage_cb *manager = info_of(fam, link).manager;
        ctrl = manager ? fam->ops->get(manager, nullptr, len_str{}, ctrl_id) : nullptr;
    }
    // Or, for a mirror link, on the tunnel to the relay named by the "mirror.id" key.
    bool by_mirror = false;
    uint32_t mirror_ctrl_id = 0;
    len_str *mirror_id = get(in, key(fam, "mirror.id"));
    if (!ctrl && has_ctrl >= 0 && !ctrl_id && mirror_id && mirror_id->len &&
        link_id_param(in, key(fam, "mirror.ctrl_link_id"), &mirror_ctrl_id) > 0 && mirror_ctrl_id &&
        home.inst) {
        ctrl = fam->ops->get(nullptr, home.inst, *mirror_id, mirror_ctrl_id);
        by_mirror = ctrl != nullptr;
    }
    // The control link's callbacks carry the id of its channel's entry.
    media_channel *ch = nullptr;
    uint64_t ctrl_handle = 0;
    if (ctrl) ch = ctrl_channel(fam, ctrl, &ctrl_handle);
    if (!ch) {
        MLOG_T(1,
               "err: %s_link_on_create(factory[%p], link[%p]) failed meet invalid param (channel|format). "
               "%s:%d\n",
               fam->name, static_cast<void *>(factory), static_cast<void *>(link), MLOG_AT);
        return refuse(fam, link, -5);
    }
    istream_call c{fam, link, in, by_mirror, ctrl, ctrl_handle, -1};
    if (media_channel_call(ch, istream_routine, &c, nullptr) != 0 && c.result == 0) c.result = -5;
    media_handle_release_channel(ch);
    if (c.result != 0) return refuse(fam, link, c.result);
    return 0;
}

}  // namespace

void peer_link_on_create(const peer_link_family *fam, void *ref, mtunnel_link_cb *link, const void *data,
                         uint64_t len) {
    auto *factory = static_cast<media_factory *>(ref);
    peer_link_home home{};
    const bool has_home = home_of(fam, factory, &home);
    if (!has_home || !link || !data || !len || (fam->refuse_long_texts && len > kTextMax)) {
        MLOG_T(1, "err: %s_link_on_create(factory[%p], link[%p]) failed with invalid param. %s:%d\n",
               fam->name, ref, static_cast<void *>(link), MLOG_AT);
        if (link) fam->ops->destroy(link);
        return;
    }
    media_params *in = media_params_create(len, static_cast<const char *>(data));
    len_str *type = in ? get(in, key(fam, "type")) : nullptr;
    if (!type) {
        MLOG_T(1, "err: %s_link_on_create(factory[%p], link[%p]) failed when get name from param. %s:%d\n",
               fam->name, ref, static_cast<void *>(link), MLOG_AT);
        if (in) media_params_destroy(in);
        refuse(fam, link, -2);
        return;
    }
    if (same(type, "channel")) {
        on_channel_link(fam, factory, home, link, in);
    } else if (same(type, "istream")) {
        on_istream_link(fam, factory, home, link, in);
    } else {
        MLOG_T(1, "err: %s_link_on_create(factory[%p], link[%p]) unkonwn link-type[%.*s]. %s:%d\n", fam->name,
               ref, static_cast<void *>(link), static_cast<int>(type->len < 64 ? type->len : 64), type->data,
               MLOG_AT);
        refuse(fam, link, -8);
    }
    media_params_destroy(in);
}

// ---- Records and samples ------------------------------------------------------------------------------

int64_t peer_link_stream_destroy(const peer_link_family *fam, peer_link_record *r, media_event *event) {
    if (!r || std::memcmp(r->tag, fam->live_tag, 4) != 0) return 0;
    std::memcpy(r->tag, fam->dead_tag, 4);
    media_handle_drop(r->handle);
    mtunnel_link_cb *m = r->mirror_link, *p = r->primary;
    r->mirror_link = r->primary = nullptr;
    // The stream is let go of now and held: the links' destruction gives up the channel's lock,
    // and the graph may destroy the stream meanwhile (it finds no record then).
    void *s = r->stream;
    r->stream = nullptr;
    if (s) {
        static_cast<media_object *>(s)->data = nullptr;
        media__global_guard g(MLOG_AT);
        media___object_hold(s);
    }
    delete r;
    link_destroy(fam, m, event);
    link_destroy(fam, p, event);
    if (s) {
        bool in = false, out = false;
        {
            media__global_guard g(MLOG_AT);
            in = media___object_live(s, media_kind_istream);
            out = media___object_live(s, media_kind_ostream);
        }
        if (in) media_istream_destroy(static_cast<media_istream *>(s), event);
        if (out) media_ostream_destroy(static_cast<media_ostream *>(s), event);
        media__global_guard g(MLOG_AT);
        media___object_release(s);
    }
    return 0;
}

int64_t peer_link_write_sample(const peer_link_family *fam, media_ostream *os, uint64_t flags,
                               int64_t time_stamp, uint64_t id, const void *payload, uint64_t size,
                               int64_t direct, media_event *event) {
    media_sample *s = media_sample_create(os->type, size);
    if (!s) {
        MLOG_T(1, "err: %s_stream_write_sample(ostream[%p]) failed when media_sample_create(%ld). %s:%d\n",
               fam->name, static_cast<void *>(os), static_cast<long>(size), MLOG_AT);
        return -2;
    }
    s->flags = flags;
    s->time_stamp = time_stamp;
    s->sample_id = id;
    std::memcpy(s->data, payload, size);
    // The stream (and the record) may go during the write: a receiver can destroy the writer, and
    // the write gives up the channel's lock, so the channel's destruction may free the stream
    // meanwhile. The stream is held across the write while the channel still has it; the channel
    // stays, held by the caller.
    media_channel *ch = os->channel;
    const int64_t w = media__ostream_write_if_live(ch, os, s, event);
    if (w < 0)
        MLOG_T(1, "err: %s_stream_write_sample(ostream[%p]) failed when media_sample_write(%ld). %s:%d\n",
               fam->name, static_cast<void *>(os), static_cast<long>(w), MLOG_AT);
    if (direct) {
        ch->flags.fetch_or(media_channel_flag_p2p);
        ch->p2p_samples.fetch_add(1);
        ch->p2p_bytes.fetch_add(size);
    } else {
        ch->flags.fetch_and(~static_cast<uint64_t>(media_channel_flag_p2p));
    }
    media_sample_destroy(s);
    return 0;
}

int64_t peer_link_stream_create(const peer_link_family *fam, media_istream *is, const char *mirror_peer_id,
                                uint64_t mirror_ctrl_link_id, media_event *event) {
    return stream_create(fam, is, mirror_peer_id, mirror_ctrl_link_id, event);
}

namespace {

// What a stream link needs of the producer an input stream is linked to, read under the graph's
// lock (which links and unlinks streams and swaps a stream's type): the type's words and format
// record, and the producer's output stream held for the relay's lookups.
struct producer_view {
    bool linked = false;
    std::string major, minor;
    std::string format;  // the whole record (its capacity)
    uint64_t format_len = 0;
    bool video = false;
    media_ostream *os = nullptr;  // held
    media_channel *channel = nullptr;
    bool relay = false;  // the producer is a receiving channel of the family

    producer_view(media_istream *is, const peer_link_home *home) {
        media__global_guard g(MLOG_AT);
        media_ostream *o = media___object_live(is, media_kind_istream) ? is->ostream : nullptr;
        if (!media___object_live(o, media_kind_ostream) ||
            !media___object_live(o->channel, media_kind_channel))
            return;
        const media_type *t = o->type;
        linked = true;
        major.assign(t->major.data, t->major.len);
        minor.assign(t->minor.data, t->minor.len);
        if (t->format) format.assign(static_cast<const char *>(t->format), t->format_capacity);
        format_len = t->format_len;
        video = peer_family_is_video(t);
        os = o;
        media___object_hold(os);
        channel = o->channel;
        relay = home && home->recv_class && channel->channel_class == home->recv_class;
    }
    ~producer_view() {
        if (!os) return;
        media__global_guard g(MLOG_AT);
        media___object_release(os);
    }
    producer_view(const producer_view &) = delete;
    producer_view &operator=(const producer_view &) = delete;
};

int64_t stream_create(const peer_link_family *fam, media_istream *is, const char *mirror_peer_id,
                      uint64_t mirror_ctrl_link_id, media_event *event) {
    media_channel *ch = is ? is->channel : nullptr;
    peer_link_channel *cd = peer_link_channel_of(fam, ch);
    peer_link_record *old = peer_link_record_of(fam, is);
    const bool mirror = mirror_peer_id != nullptr;
    peer_link_home home{};
    const bool has_home = cd && home_of(fam, cd->factory, &home);
    const producer_view pv(is, has_home ? &home : nullptr);
    // A stream link needs a record without one; a mirror link a record with a primary link and
    // no mirror yet.
    const bool state_ok =
        mirror ? (old && old->primary && !old->mirror_link && *mirror_peer_id) : (!old || !old->primary);
    if (!state_ok || !cd || !cd->ctrl_link || !pv.linked || (mirror && (!has_home || !home.inst))) {
        MLOG_T(1, "err: %s_stream_link_create(istream[%p]) failed with invalid param. %s:%d\n", fam->name,
               static_cast<void *>(is), MLOG_AT);
        return -1;
    }
    peer_link_record *r = old;
    if (!r) {
        r = new (std::nothrow) peer_link_record();
        if (r) r->handle = media_handle_put(fam->handle_record, r, ch);
        if (!r || !r->handle) {
            delete r;
            MLOG_T(1, "err: %s_stream_link_create(istream[%p]) failed when %s. %s:%d\n", fam->name,
                   static_cast<void *>(is), "calloc", MLOG_AT);
            return -2;
        }
    }
    const uint64_t rh = r->handle;
    char text[kTextMax];
    int64_t text_len = -1;
    std::string mirror_proxy_addr;
    uint16_t mirror_proxy_port = 0;
    const peer_link_info ci = info_of(fam, cd->ctrl_link);
    if (media_params *p = media_params_create(0, nullptr)) {
        if (set(p, key(fam, "type"), "istream") == 0 && set(p, "major", pv.major) == 0 &&
            set(p, "sub", pv.minor) == 0 && (pv.format.empty() || set(p, "format", pv.format) == 0) &&
            set(p, "format_valid_len", std::to_string(pv.format_len)) == 0) {
            int64_t ok = 0;
            if (!mirror) {
                ok = set(p, key(fam, "ctrl_link_id"), std::to_string(ci.peer_id));
                // A stream that this process receives and passes on: the next receiver learns
                // the source and the first stream link, to pair a mirror link with it.
                if (ok == 0 && pv.relay) {
                    const std::string from = peer_link_peer_id(fam, peer_link_control_of(fam, pv.channel));
                    if (!from.empty()) ok = set(p, key(fam, "from.id"), from);
                    peer_link_record *pr = peer_link_record_of(fam, pv.os);
                    const uint32_t first = pr ? pr->primary_own_id.load() : 0;
                    if (ok == 0 && first) ok = set(p, key(fam, "from.link_id"), std::to_string(first));
                }
            } else {
                // The mirror bypasses the relay at the far end of the control link: the final
                // receiver finds its control link to the relay by the relay's id and its own id
                // of that link, and the relayed record by the relay's id of the first stream link.
                peer_link_peer relay{};
                ok = fam->ops->peer(cd->ctrl_link, &relay) != 0 || !relay.p2pid_len ? -1 : 0;
                if (ok == 0) ok = set(p, key(fam, "mirror.id"), std::string(relay.p2pid, relay.p2pid_len));
                if (ok == 0)
                    ok = set(p, key(fam, "mirror.ctrl_link_id"), std::to_string(mirror_ctrl_link_id));
                if (ok == 0)
                    ok = set(p, key(fam, "mirror.link_id"), std::to_string(info_of(fam, r->primary).peer_id));
                if (ok == 0) {
                    mirror_proxy_addr = relay.addr;
                    mirror_proxy_port = relay.port;
                }
            }
            if (ok == 0) text_len = text_form(p, text);
        }
        media_params_destroy(p);
    }
    if (text_len <= 0) {
        MLOG_T(1, "err: %s_stream_link_create(istream[%p]) failed when %s. %s:%d\n", fam->name,
               static_cast<void *>(is), "prepare-param-text", MLOG_AT);
        if (!old) {
            media_handle_drop(r->handle);
            delete r;
        }
        return -2;
    }
    std::memcpy(r->tag, fam->live_tag, 4);
    // The format the peer is told of now: later changes are announced against this copy. A
    // mirror link carries the same stream, so the copy stays.
    if (!mirror)
        r->announced_format.assign(
            pv.format.begin(), pv.format.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<uint64_t>(pv.format_len, pv.format.size())));
    peer_link_open lp{};
    lp.role = peer_link_role_stream;
    if (mirror) {
        // Through the relay as proxy: it passes the connect on to the final receiver.
        lp.inst = home.inst;
        lp.scramble = home.scramble;
        lp.remote_p2pid = len_str_slice(mirror_peer_id, std::strlen(mirror_peer_id));
        lp.proxy_addr = len_str_slice(mirror_proxy_addr.data(), mirror_proxy_addr.size());
        lp.proxy_port = mirror_proxy_port;
    } else {
        lp.manager = ci.manager;
    }
    if (pv.video) {
        lp.min_kbps = static_cast<uint64_t>(cd->video_min_kbps);
        lp.max_kbps = static_cast<uint64_t>(cd->video_max_kbps);
        lp.urgent = 0;
    } else {
        lp.urgent = 1;
    }
    lp.user = user_of(rh);
    lp.data = text;
    lp.data_len = static_cast<uint64_t>(text_len);
    // The record is the stream's before the link exists: its first notifications find it.
    r->stream = is;
    is->obj.data = r;
    media_ctx_event_unlock(event, MLOG_AT);
    mtunnel_link_cb *l = lp.manager || lp.inst ? fam->ops->open(&lp) : nullptr;
    if (auto *after_open = g_after_stream_open.load()) after_open(fam, mirror);
    media_ctx_event_lock(event, MLOG_AT);
    // The lock was given up for the link's creation: the input stream may have been unlinked or
    // destroyed meanwhile, or the channel with it, and the record with them. A link made for a
    // record that is gone names nothing: it goes.
    if (live_record(fam, rh) != r) {
        if (l) link_destroy(fam, l, event);
        MLOG_T(2, "warn: %s_stream_link_create(istream[%p]) stream gone while its link was made. %s:%d\n",
               fam->name, static_cast<void *>(is), MLOG_AT);
        return -3;
    }
    if (l && mirror) {
        r->mirror_link = l;
        return 0;
    }
    if (!l) {
        MLOG_T(1, "err: %s_stream_link_create(istream[%p]) failed when %s_link_create(). %s:%d\n", fam->name,
               static_cast<void *>(is), fam->link_api, MLOG_AT);
        if (!old) {
            is->obj.data = nullptr;
            free_record(fam, r);
        }
        return -2;
    }
    r->primary = l;
    return 0;
}

}  // namespace

// ---- Media events ---------------------------------------------------------------------------------------

int64_t peer_link_send_event(const peer_link_family *fam, mtunnel_link_cb *ctrl, mtunnel_link_cb *stream_link,
                             const char *type, const char *sub, media_params *params, media_event *event) {
    media_params *p = params ? media_params_dup(params) : media_params_create(0, nullptr);
    char text[kTextMax];
    int64_t len = -1;
    if (p && ctrl && set(p, key(fam, "event.type"), type) == 0 && set(p, key(fam, "event.sub"), sub) == 0 &&
        (!stream_link ||
         set(p, key(fam, "event.target.link_id"), std::to_string(info_of(fam, stream_link).peer_id)) == 0))
        len = media_params_2_desc(p, text, static_cast<int64_t>(kTextMax) - 1);
    if (p) media_params_destroy(p);
    if (len <= 0) {
        MLOG_T(
            1,
            "err: %s_send_media_event(link[%p], type[%s], sub[%s]) failed when build-params-string. %s:%d\n",
            fam->name, static_cast<void *>(ctrl), type, sub, MLOG_AT);
        return -1;
    }
    media_ctx_event_unlock(event, MLOG_AT);
    const int64_t sent = fam->ops->send(ctrl, text, static_cast<uint64_t>(len), nullptr, 0);
    media_ctx_event_lock(event, MLOG_AT);
    if (sent <= 0) {
        MLOG_T(1, "err: %s_send_media_event(link[%p]) failed when %s_link_send() ret[%ld]. %s:%d\n",
               fam->name, static_cast<void *>(ctrl), fam->link_api, static_cast<long>(sent), MLOG_AT);
        return -2;
    }
    return 0;
}

namespace {

// The rate rule for one sending-side record: asks the producer when the rate changed.
void apply_rate(const peer_link_family *fam, media_channel *channel, peer_link_record *r,
                media_event *event) {
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!cd) return;
    const int64_t rate =
        peer_family_rate_rule(r->link_estimate, r->remote_cap, cd->video_min_kbps, cd->video_max_kbps);
    if (rate == r->applied_rate) return;
    r->applied_rate = rate;
    media_params *p = media_params_create(0, nullptr);
    if (!p) return;
    media_params_set_int(p, 4, "kbps", rate);
    peer_family_ask_producer(r->stream, "mbw", p, event);
    media_params_destroy(p);
}

// The stream's record whose primary or mirror link is `link`, among the channel's streams.
// (A record goes only under the channel's lock, which the caller holds.)
peer_link_record *record_by_link(const peer_link_family *fam, media_channel *channel, mtunnel_link_cb *link) {
    const held_streams streams(channel, true, true);
    for (void *s : streams.streams())
        if (peer_link_record *r = peer_link_record_of(fam, s);
            r && (r->primary == link || r->mirror_link == link))
            return r;
    return nullptr;
}

// The sending-side record of a stream link whose creation has not come back to it yet: the creator
// gives the channel's lock up around the tunnel's call, and the peer may report on the new link
// (the relay's "linked") before the creator is back. The link's user word names the record; a
// record of this channel without a primary link takes the link now, as its creator is about to.
peer_link_record *record_being_opened(const peer_link_family *fam, media_channel *channel,
                                      mtunnel_link_cb *link) {
    const uint64_t h = reinterpret_cast<uintptr_t>(info_of(fam, link).user);
    media_channel *owner = nullptr;
    void *named = h ? media_handle_get(fam->handle_record, h, &owner) : nullptr;
    media_handle_release_channel(owner);
    peer_link_record *r = named ? live_record(fam, h) : nullptr;
    if (!r || r != named || owner != channel || r->primary || r->mirror_link || !r->stream ||
        !media___object_live(r->stream, media_kind_istream) || peer_link_record_of(fam, r->stream) != r)
        return nullptr;
    r->primary = link;
    return r;
}

void on_sending_notify(const peer_link_family *fam, media_channel *channel, peer_link_record *r,
                       mtunnel_link_cb *link, const peer_link_notice *n, media_event *event) {
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!cd || !r->stream || !media___object_live(r->stream, media_kind_istream)) return;
    switch (n->type) {
        case peer_link_connected:
            MLOG_T(3, "info: %s stream link[%p] send-ready. %s:%d\n", fam->name, static_cast<void *>(link),
                   MLOG_AT);
            if (link == r->mirror_link) r->remote_cap = 0;
            peer_family_ask_producer(r->stream, "idr", nullptr, event);
            break;
        case peer_link_rate: {
            mtunnel_link_cb *active = peer_link_active(fam, r);
            // Only video producers have a rate to follow.
            if (!active || active != link || !peer_family_producer_is_video(r->stream)) break;
            r->link_estimate = static_cast<int64_t>(n->value);
            apply_rate(fam, channel, r, event);
            break;
        }
        case peer_link_overload:
            MLOG_T(2, "warn: %s stream link[%p] overload. %s:%d\n", fam->name, static_cast<void *>(link),
                   MLOG_AT);
            cd->overload = 1;
            peer_family_ask_producer(r->stream, "pause", nullptr, event);
            break;
        case peer_link_overload_removed:
            MLOG_T(3, "info: %s stream link[%p] overload-remove. %s:%d\n", fam->name,
                   static_cast<void *>(link), MLOG_AT);
            cd->overload = 0;
            if (!cd->paused) peer_family_ask_producer(r->stream, "play", nullptr, event);
            break;
        case peer_link_send_refused:
            MLOG_T(2, "warn: %s stream link[%p] send-failed. %s:%d\n", fam->name, static_cast<void *>(link),
                   MLOG_AT);
            peer_family_ask_producer(r->stream, "idr", nullptr, event);
            break;
        default:
            break;
    }
}

}  // namespace

int64_t peer_link_on_event(const peer_link_family *fam, media_channel *channel, mtunnel_link_cb *ctrl,
                           media_params *p, media_event *event) {
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    len_str *type = get(p, key(fam, "event.type"));
    len_str *sub_text = get(p, key(fam, "event.sub"));
    if (!cd || !ctrl || cd->ctrl_link != ctrl || !type || !type->len || !sub_text || !sub_text->len) {
        MLOG_T(1, "err: %s_factory_on_media_event(channel[%p]) failed with invalid param. %s:%d\n", fam->name,
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    const std::string sub(sub_text->data, sub_text->len);
    peer_link_record *r = nullptr;
    uint32_t target = 0;
    // A number that no link can have names no link (rather than the channel as a whole).
    if (const int has_target = link_id_param(p, key(fam, "event.target.link_id"), &target); has_target != 0) {
        mtunnel_link_manage_cb *manager = has_target > 0 ? info_of(fam, ctrl).manager : nullptr;
        mtunnel_link_cb *l = manager ? fam->ops->get(manager, nullptr, len_str{}, target) : nullptr;
        r = l ? record_by_link(fam, channel, l) : nullptr;
        if (!r && l) r = record_being_opened(fam, channel, l);
        if (!r) {
            MLOG_T(1, "err: %s_factory_on_media_event(channel[%p]) failed when %s_link_get(). %s:%d\n",
                   fam->name, static_cast<void *>(channel), fam->link_api, MLOG_AT);
            return -2;
        }
    }
    if (same(type, "link")) {
        if (!r || !r->stream || !media___object_live(r->stream, media_kind_istream)) return 0;
        if (sub != "linked" && sub != "unlinked") return 0;
        const int64_t watch = media_params_get_int(p, 17, "link.watch_counts", 0);
        len_str *to_peer = get(p, key(fam, "to.peer_id"));
        uint32_t to_ctrl = 0;
        const bool has_to_ctrl = link_id_param(p, key(fam, "to.ctrl_link_id"), &to_ctrl) > 0;
        if (r->mirror_link) {
            mtunnel_link_cb *m = r->mirror_link;
            r->mirror_link = nullptr;
            const uint64_t rh = r->handle;
            link_destroy(fam, m, event);
            // The lock was given up for the old mirror: the stream may have gone, its record with it.
            if (live_record(fam, rh) != r) return 0;
        }
        if (to_peer && has_to_ctrl && watch == 1) {
            // The peer relays the stream to one receiver: open the direct link to it.
            r->remote_cap = 0;
            const std::string peer(to_peer->data, to_peer->len);
            if (peer_link_stream_create(fam, static_cast<media_istream *>(r->stream), peer.c_str(), to_ctrl,
                                        event) != 0)
                MLOG_T(1,
                       "err: %s_factory_on_media_event(channel[%p]) failed when "
                       "%s_stream_link_create(peer_id[%s], link_id[%ld]}). %s:%d\n",
                       fam->name, static_cast<void *>(channel), fam->name, peer.c_str(),
                       static_cast<long>(to_ctrl), MLOG_AT);
        } else if (watch != 0) {
            r->remote_cap = 0;
        }
        return 0;
    }
    if (!same(type, "ctrl")) return 0;
    if (sub == "mbw") {
        if (!r) {
            MLOG_T(2,
                   "warn: %s_factory_on_media_event(channel[%p]) mbw names no stream link: ignored. %s:%d\n",
                   fam->name, static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        if (r->mirror_link && info_of(fam, r->mirror_link).state == 4) return 0;
        r->remote_cap = media_params_get_int(p, 4, "kbps", 0);
        const int64_t rate =
            peer_family_rate_rule(r->link_estimate, r->remote_cap, cd->video_min_kbps, cd->video_max_kbps);
        if (rate == r->applied_rate) return 0;
        r->applied_rate = rate;
        media_params_set_int(p, 4, "kbps", rate);
    } else if (sub == "notify.format") {
        len_str *data = media_params_get(p, 18, "notify.format.data");
        if (!data || !data->len || !r || !r->stream) return 0;
        // Held across the change: the graph call gives the channel's lock up before it takes the
        // graph's, and the channel's destruction may free the stream in between.
        const media__held_ostream held(channel, static_cast<media_ostream *>(r->stream));
        media_ostream *os = held.get();
        if (!os) return 0;
        const media_type *t = os->type;
        if (t->format_capacity < data->len ||
            peer_family_format_check(t->major, t->minor, data->data, data->len, data->len) != 0) {
            MLOG_T(1, "err: %s_factory_on_media_event(channel[%p]) notify.format.data refused. %s:%d\n",
                   fam->name, static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        // A new type for the stream (types are never written once shared); linked input streams
        // follow it.
        if (media_ostream_set_format(os, data->len, data->data, event) != 0)
            MLOG_T(1,
                   "err: %s_factory_on_media_event(channel[%p]) failed when media_ostream_set_format(). "
                   "%s:%d\n",
                   fam->name, static_cast<void *>(channel), MLOG_AT);
        return 0;
    } else if (sub == "pause") {
        cd->paused = 1;
    } else if (sub == "play") {
        cd->paused = 0;
        if (cd->overload) return 0;
    }
    peer_family_forward_ctrl(channel, r ? r->stream : nullptr, sub, p, event);
    return 0;
}
