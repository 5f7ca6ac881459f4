// Control links, stream links and the sample record.
#include "fmutp/fmutp_utils.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <new>
#include <string>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mcore/url.h"
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"

PRINTF_EX_MODULE("media.channels.fmutp.fmutp_utils")

// ---- Sample record ------------------------------------------------------------------------

void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id,
                       uint8_t out[fmutp_sample_head_size]) {
    le_put32(out, flags & ~uint32_t(0xF8));
    le_put32(out + 4, 0);
    le_put64(out + 8, time_stamp);
    le_put64(out + 16, id);
}

int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out) {
    if (!msg || !out || len <= fmutp_sample_head_size) return -1;
    const uint64_t skip = fmutp_sample_head_size + 4 * uint64_t(msg[0] >> 3);
    if (skip >= len) return -1;
    out->flags = le_get32(msg);
    out->time_stamp = le_get64(msg + 8);
    out->id = le_get64(msg + 16);
    out->payload = msg + skip;
    out->size = len - skip;
    return 0;
}

namespace {

constexpr int64_t kDefaultPort = 8608;
constexpr size_t kTextMax = 1024;

std::string text_of(const len_str *s) {
    return s && s->data ? std::string(s->data, s->len) : std::string();
}

bool same(const len_str *s, const char *t) {
    return s && s->data && s->len == std::strlen(t) && std::memcmp(s->data, t, s->len) == 0;
}

// An id parameter: present and a valid number (decimal or "0x" hexadecimal).
bool get_id(media_params *p, const char *key, uint64_t *out) {
    return media_handle_param(p, key, out);
}

// A link id parameter: 1 for a 32-bit id, 0 when absent or not a number, -1 for a number that
// no link can have (negative, or wider than 32 bits: cut to 32 bits it would name another link).
int link_id_param(media_params *p, const char *key, uint32_t *out) {
    uint64_t v = 0;
    if (!get_id(p, key, &v)) return 0;
    if (v > UINT32_MAX) return -1;
    *out = static_cast<uint32_t>(v);
    return 1;
}

// The text form into a buffer of the family's size: its length, or -1.
int64_t text_form(media_params *p, char *buf) {
    return media_params_2_desc(p, buf, static_cast<int64_t>(kTextMax));
}

int64_t set(media_params *p, const char *key, const std::string &v) {
    return media_params_set(p, std::strlen(key), key, v.size(), v.data());
}

utp_link_info info_of(link_cb *l) {
    utp_link_info i{};
    if (!l || utp_link_get_info(l, &i) != 0) i.state = 0;
    return i;
}

}  // namespace

link_cb *fmutp_control_link_of(media_channel *channel) {
    // A control entry holds the channel itself until its link is known.
    return static_cast<link_cb *>(media_handle_find(fmutp_handle_ctrl, channel, channel));
}

std::string fmutp_link_peer_id(link_cb *link) {
    utp_link_peer peer{};
    if (!link || utp_link_get_peer(link, &peer) != 0) return {};
    return std::string(peer.p2pid, peer.p2pid_len);
}

namespace {

// ---- Tunnel callbacks -----------------------------------------------------------------------

void on_sending_notify(media_channel *channel, fmutp_stream_link_data *r, link_cb *link,
                       const utp_link_notify *n, media_event *event);

struct ctrl_call {
    uint64_t handle;
    link_cb *link;
    const void *data;
    uint64_t len;
    const utp_link_notify *notify;
};

}  // namespace

int64_t fmutp_channel_link_on_data_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<ctrl_call *>(param);
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    if (cd && !cd->ctrl_link && cd->ctrl_handle == c->handle) cd->ctrl_link = c->link;  // still being created
    if (!cd || cd->ctrl_link != c->link) {
        MLOG_T(1,
               "err: fmutp_channel_link_on_data_routine(channel[%p]) failed with unknown mutp-trust-channel. "
               "%s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    if (c->len > kTextMax) {
        MLOG_T(1,
               "err: fmutp_channel_link_on_data_routine(channel[%p]) refused an event text of %lu bytes. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<unsigned long>(c->len), MLOG_AT);
        return 0;
    }
    media_params *p = media_params_create(c->len, static_cast<const char *>(c->data));
    if (!p) {
        MLOG_T(
            1,
            "err: fmutp_channel_link_on_data_routine(channel[%p]) failed when media_params_create. %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    if (fmutp_factory_on_media_event(channel, c->link, p, event) != 0)
        MLOG_T(1,
               "err: fmutp_channel_link_on_data_routine(channel[%p]) failed when "
               "fmutp_factory_on_media_event. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
    media_params_destroy(p);
    return 0;
}

int64_t fmutp_channel_link_on_notify_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<ctrl_call *>(param);
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    // A notification that overtakes the return of the link's creation (the lock is released
    // around it) names the link the creator is about to store.
    if (cd && !cd->ctrl_link && cd->ctrl_handle == c->handle) cd->ctrl_link = c->link;
    if (!cd || cd->ctrl_link != c->link) return 0;
    if (c->notify->type == utp_link_notify_connected) {
        cd->ctrl_connected = 1;
        // Every linked input stream without a record gets its stream link now.
        for (uint64_t i = 0, n = channel->istream_counts; i < n && channel->istreams; ++i) {
            media_istream *is = channel->istreams;
            for (uint64_t k = 0; k < i; ++k) is = is->chl_next;
            if (!media___object_live(is, media_kind_istream) || fmutp_record_of(is) || !is->ostream) continue;
            if (fmutp_stream_link_create(is, nullptr, 0, event) != 0)
                MLOG_T(1,
                       "err: fmutp_channel_link_on_notify_routine(channel[%p]) failed when "
                       "fmutp_stream_link_create(istream[%p]). %s:%d\n",
                       static_cast<void *>(channel), static_cast<void *>(is), MLOG_AT);
        }
        return 0;
    }
    if (c->notify->type != utp_link_notify_released) return 0;
    cd->ctrl_link = nullptr;
    const uint64_t h = cd->ctrl_handle;
    cd->ctrl_handle = 0;
    if (!cd->ctrl_connected) {
        const char *info = "network.connect.failed";
        media_params_set(channel->params, 12, "destroy.info", std::strlen(info), info);
    }
    MLOG_T(2, "warn: fmutp_channel_link_on_notify_routine(channel[%p]) control link closed%s. %s:%d\n",
           static_cast<void *>(channel), cd->ctrl_connected ? "" : " before it connected", MLOG_AT);
    media_handle_drop(h);
    media_channel_destroy(channel, event);
    return 0;
}

void fmutp_channel_link_on_data(link_cb *link, void *user, const void *data, uint64_t len) {
    media_channel *ch = nullptr;
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    if (!media_handle_get(fmutp_handle_ctrl, h, &ch) || !ch) return;
    ctrl_call c{h, link, data, len, nullptr};
    media_channel_call(ch, fmutp_channel_link_on_data_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

void fmutp_channel_link_on_notify(link_cb *link, void *user, const utp_link_notify *n) {
    media_channel *ch = nullptr;
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    if (!n || !media_handle_get(fmutp_handle_ctrl, h, &ch) || !ch) return;
    ctrl_call c{h, link, nullptr, 0, n};
    media_channel_call(ch, fmutp_channel_link_on_notify_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

namespace {

struct stream_call {
    uint64_t handle;
    link_cb *link;
    const void *data;
    uint64_t len;
    const utp_link_notify *notify;
};

fmutp_stream_link_data *live_record(uint64_t handle) {
    auto *r = static_cast<fmutp_stream_link_data *>(media_handle_get(fmutp_handle_record, handle, nullptr));
    return r && std::memcmp(r->tag, "mutl", 4) == 0 ? r : nullptr;
}

}  // namespace

int64_t fmutp_stream_link_push_data(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<stream_call *>(param);
    fmutp_stream_link_data *r = live_record(c->handle);
    if (!r || !r->stream || !media___object_live(r->stream, media_kind_ostream)) {
        MLOG_T(1, "err: fmutp_stream_link_push_data(channel[%p]) invalid link. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    auto *os = static_cast<media_ostream *>(r->stream);
    if (os->channel != channel) return -1;
    // Once a mirror link is attached only its data reaches the stream.
    if (r->mirror && c->link != r->mirror) return 0;
    if (c->link != r->mirror && c->link != r->primary) return 0;
    if (fmutp_stream_write_sample(os, r, c->data, c->len, c->link == r->mirror, event) != 0)
        MLOG_T(
            1,
            "err: fmutp_stream_link_push_data(channel[%p]) failed when fmutp_stream_write_sample(). %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
    return 0;
}

int64_t fmutp_stream_link_on_notify_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<stream_call *>(param);
    fmutp_stream_link_data *r = live_record(c->handle);
    if (!r) return 0;
    if (c->notify->type != utp_link_notify_released) {
        on_sending_notify(channel, r, c->link, c->notify, event);
        return 0;
    }
    if (c->link == r->primary) {
        r->primary = nullptr;
        fmutp_stream_link_destroy(r, event);
    } else if (c->link == r->mirror) {
        r->mirror = nullptr;
        if (!r->primary) fmutp_stream_link_destroy(r, event);
    }
    return 0;
}

namespace {

// The channel of a record's stream, held; null when the record is gone.
media_channel *record_channel(uint64_t handle) {
    media_channel *ch = nullptr;
    if (!media_handle_get(fmutp_handle_record, handle, &ch)) return nullptr;
    return ch;
}

}  // namespace

void fmutp_stream_link_on_data(link_cb *link, void *user, const void *data, uint64_t len) {
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    media_channel *ch = record_channel(h);
    if (!ch) return;
    stream_call c{h, link, data, len, nullptr};
    media_channel_call(ch, fmutp_stream_link_push_data, &c, nullptr);
    media_handle_release_channel(ch);
}

void fmutp_stream_link_on_notify(link_cb *link, void *user, const utp_link_notify *n) {
    const uint64_t h = reinterpret_cast<uintptr_t>(user);
    media_channel *ch = n ? record_channel(h) : nullptr;
    if (!ch) return;
    stream_call c{h, link, nullptr, 0, n};
    media_channel_call(ch, fmutp_stream_link_on_notify_routine, &c, nullptr);
    media_handle_release_channel(ch);
}

namespace {

void *user_of(uint64_t handle) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
}

// Destroys a link with the event context's lock released.
void link_destroy(link_cb *l, media_event *event) {
    if (!l) return;
    media_ctx_event_unlock(event, MLOG_AT);
    utp_link_destroy(l);
    media_ctx_event_lock(event, MLOG_AT);
}

}  // namespace

fmutp_channel_data *fmutp_channel_data_of(media_channel *channel) {
    if (!channel || !media___object_live(channel, media_kind_channel)) return nullptr;
    media_channel_class *cls = channel->channel_class;
    if (!cls || cls->channel_on_event != mutp_recv_channel_on_event) {
        if (!cls || cls->channel_on_event != mutp_send_channel_on_event) return nullptr;
    }
    return static_cast<fmutp_channel_data *>(channel->obj.data);
}

link_cb *fmutp_active_link(const fmutp_stream_link_data *r) {
    if (!r) return nullptr;
    if (r->mirror && info_of(r->mirror).state == 4) return r->mirror;
    if (r->primary && info_of(r->primary).state == 4) return r->primary;
    return nullptr;
}

fmutp_stream_link_data *fmutp_record_of(void *stream) {
    if (!stream) return nullptr;
    // A stream being destroyed still names its record.
    if (!media___object_valid(stream, media_kind_ostream) &&
        !media___object_valid(stream, media_kind_istream))
        return nullptr;
    auto *r = static_cast<fmutp_stream_link_data *>(static_cast<media_object *>(stream)->data);
    if (!r) return nullptr;
    // Only a record of the registry counts.
    return live_record(r->handle) == r ? r : nullptr;
}

// ---- Formats --------------------------------------------------------------------------------

int64_t fmutp_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                           uint64_t valid_len) {
    return peer_family_format_check(major, minor, format, len, valid_len);
}

// ---- Channels -------------------------------------------------------------------------------

int64_t fmutp_on_media_channel_create(media_channel *channel, media_event *event) {
    media_params *p = event ? event->params : nullptr;
    if (!p) p = channel->params;
    const std::string src = text_of(media_params_get(p, 3, "src"));
    uint64_t link_handle = 0;
    const bool by_link = get_id(p, "mutp.link.pointer", &link_handle);

    auto *cd = new (std::nothrow) fmutp_channel_data();
    if (!cd) {
        MLOG_T(1, "err: fmutp_on_media_channel_create(channel[%p]) failed when malloc channel data. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    channel->obj.data = cd;
    cd->family = fmutp_factory_data_of(channel->channel_class->factory);
    const int64_t min = media_params_get_int(p, 14, "video.min_kbps", 0);
    const int64_t max = media_params_get_int(p, 14, "video.max_kbps", 0);
    cd->video_min_kbps = min ? min : (cd->family ? cd->family->video_min_kbps : 64);
    cd->video_max_kbps = max ? max : (cd->family ? cd->family->video_max_kbps : 1024);
    peer_family_order_kbps(&cd->video_min_kbps, &cd->video_max_kbps);

    if (by_link) {
        // A peer's link, handed over by the incoming-link handler that accepts it next.
        auto *l = static_cast<link_cb *>(media_handle_get(fmutp_handle_link, link_handle, nullptr));
        if (!l) {
            MLOG_T(1,
                   "err: fmutp_on_media_channel_create(channel[%p]) failed with invalid mutp.link.pointer. "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -1;
        }
        cd->ctrl_link = l;
        cd->ctrl_connected = 1;
        return 0;
    }

    url_info u{};
    if (src.empty() || url_parse(src.data(), static_cast<uint32_t>(src.size()), &u) != 0 || !u.host.len) {
        MLOG_T(1, "err: fmutp_on_media_channel_create(channel[%p]) failed with invalid src[%s]. %s:%d\n",
               static_cast<void *>(channel), src.c_str(), MLOG_AT);
        return -1;
    }
    if (!cd->family || !cd->family->instance) {
        MLOG_T(1, "err: fmutp_on_media_channel_create(channel[%p]) failed when utp_link_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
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
    if (port <= 0) port = kDefaultPort;

    char text[kTextMax];
    int64_t text_len = -1;
    if (media_params *t = media_params_create(0, nullptr)) {
        const len_str &cls = channel->channel_class->name;
        if (set(t, "mutp.type", "channel") == 0 && set(t, "mutp.src", src) == 0 &&
            set(t, "mutp.channel.class.from", std::string(cls.data, cls.len)) == 0)
            text_len = text_form(t, text);
        media_params_destroy(t);
    }
    if (text_len <= 0) {
        MLOG_T(1, "err: fmutp_on_media_channel_create(channel[%p]) failed when build params string. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -2;
    }
    // Until the link exists the entry names the channel: its callbacks may run before the
    // creation returns.
    cd->ctrl_handle = media_handle_put(fmutp_handle_ctrl, channel, channel);
    if (!cd->ctrl_handle) return -1;
    utp_link_create_param lp{};
    lp.cb = cd->family->instance;
    lp.scramble = cd->family->scramble;
    lp.remote_addr = len_str_slice(host.data(), host.size());
    lp.remote_port = port;
    lp.urgent = 1;
    lp.on_data = fmutp_channel_link_on_data;
    lp.on_notify = fmutp_channel_link_on_notify;
    lp.ref = user_of(cd->ctrl_handle);
    lp.data = text;
    lp.data_len = static_cast<uint64_t>(text_len);
    media_ctx_event_unlock(event, MLOG_AT);
    link_cb *l = utp_link_create(&lp);
    media_ctx_event_lock(event, MLOG_AT);
    if (channel->obj.data != cd) {
        // Destroyed meanwhile (its control link closed at once): the data is gone.
        if (l) utp_link_destroy(l);
        return -3;
    }
    if (!l) {
        media_handle_drop(cd->ctrl_handle);
        cd->ctrl_handle = 0;
        MLOG_T(1, "err: fmutp_on_media_channel_create(channel[%p]) failed when utp_link_create(). %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -3;
    }
    cd->ctrl_link = l;
    media_handle_set(cd->ctrl_handle, l);
    return 0;
}

int64_t fmutp_on_media_channel_destroy(media_channel *channel, media_event *event) {
    auto *cd = static_cast<fmutp_channel_data *>(channel->obj.data);
    if (!cd) return 0;
    link_cb *l = cd->ctrl_link;
    const uint64_t h = cd->ctrl_handle;
    cd->ctrl_link = nullptr;
    cd->ctrl_handle = 0;
    if (h) media_handle_drop(h);
    link_destroy(l, event);
    channel->obj.data = nullptr;
    delete cd;
    return 0;
}

// ---- Incoming links -------------------------------------------------------------------------

namespace {

int64_t refuse(link_cb *link, int64_t code) {
    utp_link_destroy(link);
    return code;
}

int64_t on_channel_link(media_factory *factory, fmutp_factory_data *fd, link_cb *link, media_params *in) {
    len_str *from = media_params_get(in, 23, "mutp.channel.class.from");
    const bool peer_sends = from && from->len == 9 && strncasecmp(from->data, "mutp_send", 9) == 0;
    media_channel_class *cls = peer_sends ? fd->recv_class : fd->send_class;
    media_params *cp = media_params_create(0, nullptr);
    const uint64_t lh = media_handle_put(fmutp_handle_link, link, nullptr);
    media_channel *ch = nullptr;
    if (cp && lh) {
        media_params_set_int(cp, 17, "mutp.link.pointer", static_cast<int64_t>(lh));
        if (len_str *src = media_params_get(in, 8, "mutp.src"); src && src->len)
            media_params_set(cp, 3, "src", src->len, src->data);
        ch = media_channel_create(cls, cp, nullptr);
    }
    if (lh) media_handle_drop(lh);
    if (cp) media_params_destroy(cp);
    if (!ch) {
        MLOG_T(1,
               "err: fmutp_link_on_create(factory[%p], link[%p]) failed when media_channel_create(). %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(link), MLOG_AT);
        return refuse(link, -3);
    }
    // The channel's control link is accepted with callbacks that find the channel by its id.
    struct accept_call {
        link_cb *link;
        int64_t result;
    } ac{link, -1};
    media_channel_call(
        ch,
        [](media_channel *c, void *param, media_event *) -> int64_t {
            auto *a = static_cast<accept_call *>(param);
            fmutp_channel_data *cd = fmutp_channel_data_of(c);
            if (!cd || cd->ctrl_link != a->link) return 0;
            cd->ctrl_handle = media_handle_put(fmutp_handle_ctrl, a->link, c);
            if (!cd->ctrl_handle) return 0;
            utp_link_accept_param ap{};
            ap.link_cb = a->link;
            ap.on_data = fmutp_channel_link_on_data;
            ap.on_notify = fmutp_channel_link_on_notify;
            ap.ref = user_of(cd->ctrl_handle);
            ap.urgent = 1;
            a->result = utp_link_accept(&ap);
            if (a->result != 0) {
                media_handle_drop(cd->ctrl_handle);
                cd->ctrl_handle = 0;
                cd->ctrl_link = nullptr;
            }
            return 0;
        },
        &ac, nullptr);
    if (ac.result != 0) {
        MLOG_T(1, "err: fmutp_link_on_create(factory[%p], link[%p]) failed when utp_link_accept(). %s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(link), MLOG_AT);
        media_channel_destroy(ch, nullptr);
        return refuse(link, -4);
    }
    return 0;
}

struct istream_call {
    link_cb *link;
    media_params *in;
    bool by_mirror;  // the control link was found through "mutp.mirror.*": a mirror link
    int64_t result;
};

int64_t istream_routine(media_channel *channel, void *param, media_event *event) {
    auto *c = static_cast<istream_call *>(param);
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    media_params *in = c->in;
    len_str *major = media_params_get(in, 5, "major");
    len_str *minor = media_params_get(in, 3, "sub");
    len_str *fmt = media_params_get(in, 6, "format");
    const int64_t valid = media_params_get_int(in, 16, "format_valid_len", 0);
    const uint64_t fmt_len = fmt ? fmt->len : 0;
    if (!cd || !major || !major->len || !minor || !minor->len || valid < 0 ||
        static_cast<uint64_t>(valid) > fmt_len ||
        fmutp_format_check(*major, *minor, fmt ? fmt->data : nullptr, fmt_len,
                           static_cast<uint64_t>(valid)) != 0) {
        MLOG_T(1,
               "err: fmutp_link_on_create(channel[%p], link[%p]) failed meet invalid param (channel|format). "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(c->link), MLOG_AT);
        c->result = -5;
        return 0;
    }
    uint32_t from_link_id = 0, mirror_link_id = 0;
    const bool has_from = link_id_param(in, "mutp.from.link_id", &from_link_id) > 0;
    const bool has_mirror = link_id_param(in, "mutp.mirror.link_id", &mirror_link_id) > 0;
    // A relayed stream joins the record its mirror link made first; a mirror link joins the
    // record of the relayed stream it bypasses.
    fmutp_stream_link_data *joined = nullptr;
    media_ostream *os = channel->ostreams;
    for (uint64_t i = 0; os && i < channel->ostream_counts; ++i, os = os->chl_next) {
        fmutp_stream_link_data *r = fmutp_record_of(os);
        if (!r) continue;
        if (!c->by_mirror && r->mirror && has_from && r->pairing_id == from_link_id) {
            joined = r;
            break;
        }
        if (c->by_mirror && r->primary && has_mirror && r->pairing_id == mirror_link_id) {
            joined = r;
            break;
        }
    }
    fmutp_stream_link_data *r = joined;
    if (!r) {
        r = new (std::nothrow) fmutp_stream_link_data();
        if (r) r->handle = media_handle_put(fmutp_handle_record, r, channel);
        if (!r || !r->handle) {
            delete r;
            MLOG_T(1, "err: fmutp_link_on_create(channel[%p]) failed when calloc record. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            c->result = -6;
            return 0;
        }
        std::memcpy(r->tag, "mutl", 4);
    }
    utp_link_accept_param ap{};
    ap.link_cb = c->link;
    ap.on_data = fmutp_stream_link_on_data;
    ap.on_notify = fmutp_stream_link_on_notify;
    ap.ref = user_of(r->handle);
    ap.urgent = info_of(c->link).urgent;
    if (utp_link_accept(&ap) != 0) {
        MLOG_T(1, "err: fmutp_link_on_create(channel[%p], link[%p]) failed when utp_link_accept(). %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(c->link), MLOG_AT);
        if (!joined) {
            media_handle_drop(r->handle);
            delete r;
        }
        c->result = -7;
        return 0;
    }
    if (c->by_mirror) {
        if (joined && joined->mirror) link_destroy(std::exchange(joined->mirror, nullptr), event);
        r->mirror = c->link;
        r->pairing_id = mirror_link_id;
    } else {
        if (joined && joined->primary) link_destroy(std::exchange(joined->primary, nullptr), event);
        r->primary = c->link;
        r->primary_own_id.store(static_cast<uint32_t>(info_of(c->link).link_id));
        r->pairing_id = has_from ? from_link_id : 0;
    }
    if (joined) {
        c->result = 0;
        return 0;
    }
    media_params *op = media_params_create(0, nullptr);
    media_ostream *created = nullptr;
    if (op && media_params_set_int(op, 14, "mutp.link_data", static_cast<int64_t>(r->handle)) == 0) {
        media_type t{};
        t.major = *major;
        t.minor = *minor;
        t.format = fmt_len ? fmt->data : nullptr;
        t.format_capacity = fmt_len;
        t.format_len = static_cast<uint64_t>(valid);
        created = media_ostream_create(channel, &t, op, event);
    }
    if (op) media_params_destroy(op);
    if (!created || r->stream != created) {
        MLOG_T(1, "err: fmutp_link_on_create(channel[%p], link[%p]) failed when %s(). %s:%d\n",
               static_cast<void *>(channel), static_cast<void *>(c->link), "media_ostream_create", MLOG_AT);
        if (created) {
            created->obj.data = nullptr;
            media_ostream_destroy(created, event);
        }
        // A stream the create event tied to this record but that the graph kept (its channel
        // going away meanwhile) must not name the record freed here.
        if (r->stream && r->stream != created) {
            auto *kept = static_cast<media_object *>(r->stream);
            if (media___object_valid(kept, media_kind_ostream) && kept->data == r) kept->data = nullptr;
        }
        r->stream = nullptr;
        r->primary = r->mirror = nullptr;
        std::memcpy(r->tag, "MUTL", 4);
        media_handle_drop(r->handle);
        delete r;
        c->result = -8;
        return 0;
    }
    c->result = 0;
    return 0;
}

int64_t on_istream_link(media_factory *factory, fmutp_factory_data *fd, link_cb *link, media_params *in) {
    // The control link: by its id in the new link's tunnel.
    uint32_t ctrl_id = 0;
    link_cb *ctrl = nullptr;
    const int has_ctrl = link_id_param(in, "mutp.ctrl_link_id", &ctrl_id);
    if (has_ctrl > 0 && ctrl_id) {
        utp_link_get_param gp{};
        gp.link_manage_cb = info_of(link).link_manage_cb;
        gp.link_id = ctrl_id;
        ctrl = gp.link_manage_cb ? utp_link_get(&gp) : nullptr;
    }
    // Or, for a mirror link, on the tunnel to the relay named by "mutp.mirror.id".
    bool by_mirror = false;
    uint32_t mirror_ctrl_id = 0;
    len_str *mirror_id = media_params_get(in, 14, "mutp.mirror.id");
    if (!ctrl && has_ctrl >= 0 && !ctrl_id && mirror_id && mirror_id->len &&
        link_id_param(in, "mutp.mirror.ctrl_link_id", &mirror_ctrl_id) > 0 && mirror_ctrl_id &&
        fd->instance) {
        utp_link_get_param gp{};
        gp.cb = fd->instance;
        gp.remote_p2pid = *mirror_id;
        gp.link_id = mirror_ctrl_id;
        ctrl = utp_link_get(&gp);
        by_mirror = ctrl != nullptr;
    }
    // The control link's callbacks carry the id of its channel.
    media_channel *ch = nullptr;
    if (ctrl) ch = media_handle_channel_of(fmutp_handle_ctrl, ctrl);
    if (!ch) {
        MLOG_T(1,
               "err: fmutp_link_on_create(factory[%p], link[%p]) failed meet invalid param (channel|format). "
               "%s:%d\n",
               static_cast<void *>(factory), static_cast<void *>(link), MLOG_AT);
        return refuse(link, -5);
    }
    istream_call c{link, in, by_mirror, -1};
    if (media_channel_call(ch, istream_routine, &c, nullptr) != 0 && c.result == 0) c.result = -5;
    media_handle_release_channel(ch);
    if (c.result != 0) return refuse(link, c.result);
    return 0;
}

}  // namespace

void fmutp_link_on_create(void *ref, link_cb *link, const void *data, uint64_t len) {
    auto *factory = static_cast<media_factory *>(ref);
    fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    if (!fd || !link || !data || !len || len > kTextMax) {
        MLOG_T(1, "err: fmutp_link_on_create(factory[%p], link[%p]) failed with invalid param. %s:%d\n", ref,
               static_cast<void *>(link), MLOG_AT);
        if (link) utp_link_destroy(link);
        return;
    }
    media_params *in = media_params_create(len, static_cast<const char *>(data));
    len_str *type = in ? media_params_get(in, 9, "mutp.type") : nullptr;
    if (!type) {
        MLOG_T(1, "err: fmutp_link_on_create(factory[%p], link[%p]) failed when get name from param. %s:%d\n",
               ref, static_cast<void *>(link), MLOG_AT);
        if (in) media_params_destroy(in);
        refuse(link, -2);
        return;
    }
    if (same(type, "channel")) {
        on_channel_link(factory, fd, link, in);
    } else if (same(type, "istream")) {
        on_istream_link(factory, fd, link, in);
    } else {
        MLOG_T(1, "err: fmutp_link_on_create(factory[%p], link[%p]) unkonwn link-type[%.*s]. %s:%d\n", ref,
               static_cast<void *>(link), static_cast<int>(type->len < 64 ? type->len : 64), type->data,
               MLOG_AT);
        refuse(link, -8);
    }
    media_params_destroy(in);
}

// ---- Records and samples --------------------------------------------------------------------

int64_t fmutp_stream_link_destroy(fmutp_stream_link_data *r, media_event *event) {
    if (!r || std::memcmp(r->tag, "mutl", 4) != 0) return 0;
    std::memcpy(r->tag, "MUTL", 4);
    media_handle_drop(r->handle);
    link_cb *m = r->mirror, *p = r->primary;
    r->mirror = r->primary = nullptr;
    link_destroy(m, event);
    link_destroy(p, event);
    void *s = r->stream;
    r->stream = nullptr;
    if (s) {
        static_cast<media_object *>(s)->data = nullptr;
        if (media___object_live(s, media_kind_istream))
            media_istream_destroy(static_cast<media_istream *>(s), event);
        else if (media___object_live(s, media_kind_ostream))
            media_ostream_destroy(static_cast<media_ostream *>(s), event);
    }
    delete r;
    return 0;
}

int64_t fmutp_stream_write_sample(media_ostream *os, fmutp_stream_link_data *r, const void *data,
                                  uint64_t len, int64_t direct, media_event *event) {
    (void)r;
    fmutp_sample_view v{};
    if (!os || fmutp_sample_parse(static_cast<const uint8_t *>(data), len, &v) != 0) {
        MLOG_T(
            1,
            "err: fmutp_stream_write_sample(ostream[%p]) failed with invalid sample-data-size[%lu]. %s:%d\n",
            static_cast<void *>(os), static_cast<unsigned long>(len), MLOG_AT);
        return -1;
    }
    const int64_t size = static_cast<int64_t>(v.size);
    media_sample *s = media_sample_create(os->type, v.size);
    if (!s) {
        MLOG_T(1, "err: fmutp_stream_write_sample(ostream[%p]) failed when media_sample_create(%ld). %s:%d\n",
               static_cast<void *>(os), static_cast<long>(size), MLOG_AT);
        return -2;
    }
    s->flags = v.flags;
    s->time_stamp = static_cast<int64_t>(v.time_stamp);
    s->sample_id = v.id;
    std::memcpy(s->data, v.payload, v.size);
    // The stream (and the record) may go during the write: a receiver can destroy the writer. Its
    // channel stays, held by the caller.
    media_channel *ch = os->channel;
    const int64_t w = media_sample_write(os, s, event);
    if (w < 0)
        MLOG_T(1, "err: fmutp_stream_write_sample(ostream[%p]) failed when media_sample_write(%ld). %s:%d\n",
               static_cast<void *>(os), static_cast<long>(w), MLOG_AT);
    if (direct) {
        ch->flags.fetch_or(media_channel_flag_p2p);
        ch->p2p_samples.fetch_add(1);
        ch->p2p_bytes.fetch_add(static_cast<uint64_t>(size));
    } else {
        ch->flags.fetch_and(~static_cast<uint64_t>(media_channel_flag_p2p));
    }
    media_sample_destroy(s);
    return 0;
}

int64_t fmutp_stream_link_create(media_istream *is, const char *mirror_peer_id, uint64_t mirror_ctrl_link_id,
                                 media_event *event) {
    media_channel *ch = is ? is->channel : nullptr;
    fmutp_channel_data *cd = fmutp_channel_data_of(ch);
    media_ostream *os = is ? is->ostream : nullptr;
    fmutp_stream_link_data *old = fmutp_record_of(is);
    const bool mirror = mirror_peer_id != nullptr;
    // A stream link needs a record without one; a mirror link a record with a primary link and
    // no mirror yet.
    const bool state_ok =
        mirror ? (old && old->primary && !old->mirror && *mirror_peer_id) : (!old || !old->primary);
    if (!state_ok || !cd || !cd->ctrl_link || !media___object_live(is, media_kind_istream) ||
        !media___object_live(os, media_kind_ostream) ||
        !media___object_live(os->channel, media_kind_channel) ||
        (mirror && (!cd->family || !cd->family->instance))) {
        MLOG_T(1, "err: fmutp_stream_link_create(istream[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(is), MLOG_AT);
        return -1;
    }
    fmutp_stream_link_data *r = old;
    if (!r) {
        r = new (std::nothrow) fmutp_stream_link_data();
        if (r) r->handle = media_handle_put(fmutp_handle_record, r, ch);
        if (!r || !r->handle) {
            delete r;
            MLOG_T(1, "err: fmutp_stream_link_create(istream[%p]) failed when %s. %s:%d\n",
                   static_cast<void *>(is), "calloc", MLOG_AT);
            return -2;
        }
    }
    media_type *t = os->type;
    const bool video = t->major.len == 5 && std::memcmp(t->major.data, "video", 5) == 0;
    char text[kTextMax];
    int64_t text_len = -1;
    std::string mirror_proxy_addr;
    uint16_t mirror_proxy_port = 0;
    const utp_link_info ci = info_of(cd->ctrl_link);
    if (media_params *p = media_params_create(0, nullptr)) {
        const std::string fmt(static_cast<const char *>(t->format), t->format ? t->format_capacity : 0);
        if (set(p, "mutp.type", "istream") == 0 &&
            set(p, "major", std::string(t->major.data, t->major.len)) == 0 &&
            set(p, "sub", std::string(t->minor.data, t->minor.len)) == 0 &&
            (fmt.empty() || set(p, "format", fmt) == 0) &&
            set(p, "format_valid_len", std::to_string(t->format_len)) == 0) {
            int64_t ok = 0;
            if (!mirror) {
                ok = set(p, "mutp.ctrl_link_id", std::to_string(ci.peer_link_id));
                // A stream that this process receives and passes on: the next receiver learns
                // the source and the first stream link, to pair a mirror link with it.
                media_channel *producer = os->channel;
                if (ok == 0 && cd->family && producer->channel_class == cd->family->recv_class) {
                    const std::string from = fmutp_link_peer_id(fmutp_control_link_of(producer));
                    if (!from.empty()) ok = set(p, "mutp.from.id", from);
                    fmutp_stream_link_data *pr = fmutp_record_of(os);
                    const uint32_t first = pr ? pr->primary_own_id.load() : 0;
                    if (ok == 0 && first) ok = set(p, "mutp.from.link_id", std::to_string(first));
                }
            } else {
                // The mirror bypasses the relay at the far end of the control link: the final
                // receiver finds its control link to the relay by the relay's id and its own id
                // of that link, and the relayed record by the relay's id of the first stream link.
                utp_link_peer relay{};
                ok = utp_link_get_peer(cd->ctrl_link, &relay) != 0 || !relay.p2pid_len ? -1 : 0;
                if (ok == 0) ok = set(p, "mutp.mirror.id", std::string(relay.p2pid, relay.p2pid_len));
                if (ok == 0) ok = set(p, "mutp.mirror.ctrl_link_id", std::to_string(mirror_ctrl_link_id));
                if (ok == 0)
                    ok = set(p, "mutp.mirror.link_id", std::to_string(info_of(r->primary).peer_link_id));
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
        MLOG_T(1, "err: fmutp_stream_link_create(istream[%p]) failed when %s. %s:%d\n",
               static_cast<void *>(is), "prepare-param-text", MLOG_AT);
        if (!old) {
            media_handle_drop(r->handle);
            delete r;
        }
        return -2;
    }
    std::memcpy(r->tag, "mutl", 4);
    // The format the peer is told of now: later changes are announced against this copy. A
    // mirror link carries the same stream, so the copy stays.
    if (!mirror)
        r->announced_format.assign(static_cast<const uint8_t *>(t->format),
                                   static_cast<const uint8_t *>(t->format) + (t->format ? t->format_len : 0));
    utp_link_create_param lp{};
    if (mirror) {
        // Through the relay as proxy: it passes the connect on to the final receiver.
        lp.cb = cd->family->instance;
        lp.scramble = cd->family->scramble;
        lp.remote_p2pid = len_str_slice(mirror_peer_id, std::strlen(mirror_peer_id));
        lp.proxy_addr = len_str_slice(mirror_proxy_addr.data(), mirror_proxy_addr.size());
        lp.proxy_port = mirror_proxy_port;
    } else {
        lp.link_manage_cb = ci.link_manage_cb;
    }
    if (video) {
        lp.min_kbps = static_cast<uint64_t>(cd->video_min_kbps);
        lp.max_kbps = static_cast<uint64_t>(cd->video_max_kbps);
        lp.urgent = 0;
    } else {
        lp.urgent = 1;
    }
    lp.on_data = fmutp_stream_link_on_data;
    lp.on_notify = fmutp_stream_link_on_notify;
    lp.ref = user_of(r->handle);
    lp.data = text;
    lp.data_len = static_cast<uint64_t>(text_len);
    // The record is the stream's before the link exists: its first notifications find it.
    r->stream = is;
    is->obj.data = r;
    media_ctx_event_unlock(event, MLOG_AT);
    link_cb *l = lp.link_manage_cb || lp.cb ? utp_link_create(&lp) : nullptr;
    media_ctx_event_lock(event, MLOG_AT);
    if (l && mirror) {
        r->mirror = l;
        return 0;
    }
    if (!l) {
        MLOG_T(1, "err: fmutp_stream_link_create(istream[%p]) failed when utp_link_create(). %s:%d\n",
               static_cast<void *>(is), MLOG_AT);
        if (!old) {
            is->obj.data = nullptr;
            std::memcpy(r->tag, "MUTL", 4);
            media_handle_drop(r->handle);
            delete r;
        }
        return -2;
    }
    r->primary = l;
    return 0;
}

// ---- Media events ---------------------------------------------------------------------------

int64_t fmutp_rate_rule(int64_t estimate, int64_t cap, int64_t min_kbps, int64_t max_kbps) {
    return peer_family_rate_rule(estimate, cap, min_kbps, max_kbps);
}

int64_t fmutp_send_media_event(link_cb *ctrl, link_cb *stream_link, const char *type, const char *sub,
                               media_params *params, media_event *event) {
    media_params *p = params ? media_params_dup(params) : media_params_create(0, nullptr);
    char text[kTextMax];
    int64_t len = -1;
    if (p && ctrl && set(p, "mutp.event.type", type) == 0 && set(p, "mutp.event.sub", sub) == 0 &&
        (!stream_link ||
         set(p, "mutp.event.target.link_id", std::to_string(info_of(stream_link).peer_link_id)) == 0))
        len = media_params_2_desc(p, text, static_cast<int64_t>(kTextMax) - 1);
    if (p) media_params_destroy(p);
    if (len <= 0) {
        MLOG_T(1,
               "err: fmutp_send_media_event(link[%p], type[%s], sub[%s]) failed when build-params-string. "
               "%s:%d\n",
               static_cast<void *>(ctrl), type, sub, MLOG_AT);
        return -1;
    }
    media_ctx_event_unlock(event, MLOG_AT);
    const int64_t sent = utp_link_send(ctrl, text, static_cast<uint64_t>(len), nullptr, 0);
    media_ctx_event_lock(event, MLOG_AT);
    if (sent <= 0) {
        MLOG_T(1, "err: fmutp_send_media_event(link[%p]) failed when utp_link_send() ret[%ld]. %s:%d\n",
               static_cast<void *>(ctrl), static_cast<long>(sent), MLOG_AT);
        return -2;
    }
    return 0;
}

namespace {

// The rate rule for one sending-side record: asks the producer when the rate changed.
void apply_rate(media_channel *channel, fmutp_stream_link_data *r, media_event *event) {
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    if (!cd) return;
    const int64_t rate =
        fmutp_rate_rule(r->link_estimate, r->remote_cap, cd->video_min_kbps, cd->video_max_kbps);
    if (rate == r->applied_rate) return;
    r->applied_rate = rate;
    media_params *p = media_params_create(0, nullptr);
    if (!p) return;
    media_params_set_int(p, 4, "kbps", rate);
    peer_family_ask_producer(r->stream, "mbw", p, event);
    media_params_destroy(p);
}

// The stream's record whose primary or mirror link is `link`, among the channel's streams.
fmutp_stream_link_data *record_by_link(media_channel *channel, link_cb *link) {
    media_ostream *os = channel->ostreams;
    for (uint64_t i = 0; os && i < channel->ostream_counts; ++i, os = os->chl_next)
        if (fmutp_stream_link_data *r = fmutp_record_of(os); r && (r->primary == link || r->mirror == link))
            return r;
    media_istream *is = channel->istreams;
    for (uint64_t i = 0; is && i < channel->istream_counts; ++i, is = is->chl_next)
        if (fmutp_stream_link_data *r = fmutp_record_of(is); r && (r->primary == link || r->mirror == link))
            return r;
    return nullptr;
}

void on_sending_notify(media_channel *channel, fmutp_stream_link_data *r, link_cb *link,
                       const utp_link_notify *n, media_event *event) {
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    if (!cd || !r->stream || !media___object_live(r->stream, media_kind_istream)) return;
    switch (n->type) {
        case utp_link_notify_connected:
            MLOG_T(3, "info: fmutp stream link[%p] send-ready. %s:%d\n", static_cast<void *>(link), MLOG_AT);
            if (link == r->mirror) r->remote_cap = 0;
            peer_family_ask_producer(r->stream, "idr", nullptr, event);
            break;
        case utp_link_notify_bandwidth: {
            link_cb *active = fmutp_active_link(r);
            // Only video producers have a rate to follow.
            media_ostream *producer = peer_family_producer_of(r->stream);
            if (!active || active != link || !producer || !peer_family_is_video(producer->type)) break;
            r->link_estimate = static_cast<int64_t>(n->value);
            apply_rate(channel, r, event);
            break;
        }
        case utp_link_notify_overload:
            MLOG_T(2, "warn: fmutp stream link[%p] overload. %s:%d\n", static_cast<void *>(link), MLOG_AT);
            cd->overload = 1;
            peer_family_ask_producer(r->stream, "pause", nullptr, event);
            break;
        case utp_link_notify_overload_removed:
            MLOG_T(3, "info: fmutp stream link[%p] overload-remove. %s:%d\n", static_cast<void *>(link),
                   MLOG_AT);
            cd->overload = 0;
            if (!cd->paused) peer_family_ask_producer(r->stream, "play", nullptr, event);
            break;
        case utp_link_notify_send_rejected:
            MLOG_T(2, "warn: fmutp stream link[%p] send-failed. %s:%d\n", static_cast<void *>(link), MLOG_AT);
            peer_family_ask_producer(r->stream, "idr", nullptr, event);
            break;
        default:
            break;
    }
}

}  // namespace

int64_t fmutp_factory_on_media_event(media_channel *channel, link_cb *ctrl, media_params *p,
                                     media_event *event) {
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    len_str *type = media_params_get(p, 15, "mutp.event.type");
    len_str *sub_text = media_params_get(p, 14, "mutp.event.sub");
    if (!cd || !ctrl || cd->ctrl_link != ctrl || !type || !type->len || !sub_text || !sub_text->len) {
        MLOG_T(1, "err: fmutp_factory_on_media_event(channel[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    const std::string sub(sub_text->data, sub_text->len);
    fmutp_stream_link_data *r = nullptr;
    uint32_t target = 0;
    // A number that no link can have names no link (rather than the channel as a whole).
    if (const int has_target = link_id_param(p, "mutp.event.target.link_id", &target); has_target != 0) {
        utp_link_get_param gp{};
        gp.link_manage_cb = has_target > 0 ? info_of(ctrl).link_manage_cb : nullptr;
        gp.link_id = target;
        link_cb *l = gp.link_manage_cb ? utp_link_get(&gp) : nullptr;
        r = l ? record_by_link(channel, l) : nullptr;
        if (!r) {
            MLOG_T(1, "err: fmutp_factory_on_media_event(channel[%p]) failed when utp_link_get(). %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return -2;
        }
    }
    if (same(type, "link")) {
        if (!r || !r->stream || !media___object_live(r->stream, media_kind_istream)) return 0;
        if (sub != "linked" && sub != "unlinked") return 0;
        const int64_t watch = media_params_get_int(p, 17, "link.watch_counts", 0);
        len_str *to_peer = media_params_get(p, 15, "mutp.to.peer_id");
        uint32_t to_ctrl = 0;
        const bool has_to_ctrl = link_id_param(p, "mutp.to.ctrl_link_id", &to_ctrl) > 0;
        if (r->mirror) {
            link_cb *m = r->mirror;
            r->mirror = nullptr;
            link_destroy(m, event);
        }
        if (to_peer && has_to_ctrl && watch == 1) {
            // The peer relays the stream to one receiver: open the direct link to it.
            r->remote_cap = 0;
            const std::string peer(to_peer->data, to_peer->len);
            if (fmutp_stream_link_create(static_cast<media_istream *>(r->stream), peer.c_str(), to_ctrl,
                                         event) != 0)
                MLOG_T(1,
                       "err: fmutp_factory_on_media_event(channel[%p]) failed when "
                       "fmutp_stream_link_create(peer_id[%s], link_id[%ld]}). %s:%d\n",
                       static_cast<void *>(channel), peer.c_str(), static_cast<long>(to_ctrl), MLOG_AT);
        } else if (watch != 0) {
            r->remote_cap = 0;
        }
        return 0;
    }
    if (!same(type, "ctrl")) return 0;
    if (sub == "mbw") {
        if (!r) {
            MLOG_T(
                2,
                "warn: fmutp_factory_on_media_event(channel[%p]) mbw names no stream link: ignored. %s:%d\n",
                static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        if (r->mirror && info_of(r->mirror).state == 4) return 0;
        r->remote_cap = media_params_get_int(p, 4, "kbps", 0);
        const int64_t rate =
            fmutp_rate_rule(r->link_estimate, r->remote_cap, cd->video_min_kbps, cd->video_max_kbps);
        if (rate == r->applied_rate) return 0;
        r->applied_rate = rate;
        media_params_set_int(p, 4, "kbps", rate);
    } else if (sub == "notify.format") {
        len_str *data = media_params_get(p, 18, "notify.format.data");
        if (!data || !data->len || !r || !media___object_live(r->stream, media_kind_ostream)) return 0;
        auto *os = static_cast<media_ostream *>(r->stream);
        const media_type *t = os->type;
        if (t->format_capacity < data->len ||
            fmutp_format_check(t->major, t->minor, data->data, data->len, data->len) != 0) {
            MLOG_T(1, "err: fmutp_factory_on_media_event(channel[%p]) notify.format.data refused. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
            return 0;
        }
        // A new type for the stream (types are never written once shared); linked input streams
        // follow it.
        if (media_ostream_set_format(os, data->len, data->data, event) != 0)
            MLOG_T(1,
                   "err: fmutp_factory_on_media_event(channel[%p]) failed when media_ostream_set_format(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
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
