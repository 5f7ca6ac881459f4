// The event handlers of the two channel classes of a peer-tunnel family. The sending channel opens
// one stream link per linked input stream and sends every sample on it; the receiving channel has
// one output stream per stream link that the peer opens.
#include <cstring>
#include <string>

#include "mcore/printf_ex.h"
#include "mmedia/media_handle.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_link.h"

PRINTF_EX_MODULE("media.channels.peer_family.peer_link_channel")

namespace {

bool is_sub(const media_event *e, const char *s) {
    return e->sub.len == std::strlen(s) && std::memcmp(e->sub.data, s, e->sub.len) == 0;
}

// A key of the family: "rtdp." + `name`.
std::string key(const peer_link_family *fam, const char *name) {
    return std::string(fam->proto) + "." + name;
}

void drop_record(const peer_link_family *fam, void *stream, media_event *event) {
    peer_link_record *r = peer_link_record_of(fam, stream);
    if (!r) return;
    static_cast<media_object *>(stream)->data = nullptr;
    r->stream = nullptr;
    peer_link_stream_destroy(fam, r, event);
}

}  // namespace

// ---- Sending channel ----------------------------------------------------------------------------------

int64_t peer_link_send_on_link(const peer_link_family *fam, media_channel *channel, media_event *event) {
    if (media_object_kind_of(event->target) != media_kind_istream) return 0;
    auto *is = static_cast<media_istream *>(event->target);
    if (is_sub(event, "unlinked")) {
        drop_record(fam, is, event);
        return 0;
    }
    if (!is_sub(event, "linked")) return 0;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!cd || !cd->ctrl_link) return 0;
    peer_link_info i{};
    if (fam->ops->info(cd->ctrl_link, &i) != 0 || !i.peer_id || (i.state != 2 && i.state != 4)) return 0;
    if (peer_link_record_of(fam, is)) return 0;
    if (peer_link_stream_create(fam, is, nullptr, 0, event) != 0) {
        MLOG_T(1, "err: %s_send_channel_on_link(channel[%p]) failed when %s_stream_link_create(). %s:%d\n",
               fam->proto, static_cast<void *>(channel), fam->name, MLOG_AT);
        return -1;
    }
    return 0;
}

namespace {

// "p2pex.get_status": the status text of the tunnel that carries the channel's first stream, into
// the caller's registered buffer. The link in use is the mirror while it is connected, else the
// primary link while that is connected.
int64_t get_status(const peer_link_family *fam, media_channel *channel, media_event *event) {
    // The graph makes and destroys input streams under its own lock: the first is read there and
    // held while its record is looked at (a record goes only under the channel's lock, held here).
    media_istream *is = nullptr;
    {
        media__global_guard g(MLOG_AT);
        is = channel->istreams;
        if (is) media___object_hold(is);
    }
    peer_link_record *r = is ? peer_link_record_of(fam, is) : nullptr;
    if (is) {
        media__global_guard g(MLOG_AT);
        media___object_release(is);
    }
    mtunnel_link_cb *link = peer_link_active(fam, r);
    if (!link) {
        MLOG_T(1, "err: %s_send_channel_on_ctrl(channel[%p]) failed: no connected link. %s:%d\n", fam->proto,
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Both references are ids of the registry, each of its own kind: a number that names
    // nothing registered (a raw address, another kind's id) reaches no memory.
    uint64_t buf_id = 0, size_id = 0;
    char *buf = nullptr;
    uint64_t *size = nullptr;
    if (media_handle_param(event->params, "buffer", &buf_id))
        buf = static_cast<char *>(media_handle_get(fam->handle_buffer, buf_id, nullptr));
    if (media_handle_param(event->params, "buffer_size", &size_id))
        size = static_cast<uint64_t *>(media_handle_get(fam->handle_size, size_id, nullptr));
    if (!buf || !size) {
        MLOG_T(1,
               "err: %s_send_channel_on_ctrl(channel[%p]) failed with invalid buffer[%s] buffer_size[%s]. "
               "%s:%d\n",
               fam->proto, static_cast<void *>(channel), buf ? "ok" : "none", size ? "ok" : "none", MLOG_AT);
        return -1;
    }
    if (fam->ops->status(link, buf, size) != 0) {
        MLOG_T(1, "err: %s_send_channel_on_ctrl(channel[%p]) failed when %s_link_get_status(). %s:%d\n",
               fam->proto, static_cast<void *>(channel), fam->link_api, MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

int64_t peer_link_send_on_ctrl(const peer_link_family *fam, media_channel *channel, media_event *event) {
    if (is_sub(event, "p2pex.get_status")) return get_status(fam, channel, event);
    if (!is_sub(event, "notify.format")) return 0;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!cd || !cd->ctrl_link) return 0;
    peer_link_record *r = media_object_kind_of(event->target) == media_kind_istream
                              ? peer_link_record_of(fam, event->target)
                              : nullptr;
    peer_link_send_event(fam, cd->ctrl_link, r ? r->primary : nullptr, "ctrl", "notify.format", event->params,
                         event);
    return 0;
}

int64_t peer_link_send_on_destroy(const peer_link_family *fam, media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return peer_link_channel_destroy(fam, channel, event);
    if (kind == media_kind_istream) drop_record(fam, event->target, event);
    return 0;
}

int64_t peer_link_send_on_event(const peer_link_family *fam, media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    const int64_t kind = media_object_kind_of(event->target);
    if (media_event_is(event->type, media_ev_link)) return peer_link_send_on_link(fam, channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return peer_link_send_on_ctrl(fam, channel, event);
    if (media_event_is(event->type, media_ev_create))
        return kind == media_kind_channel ? peer_link_channel_create(fam, channel, event) : 0;
    if (media_event_is(event->type, media_ev_destroy)) return peer_link_send_on_destroy(fam, channel, event);
    return 0;
}

int64_t peer_link_send_on_write(const peer_link_family *fam, media_channel *channel, media_istream *istream,
                                media_sample *sample, media_event *event) {
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!cd || !media___object_live(istream, media_kind_istream) || istream->channel != channel || !sample) {
        MLOG_T(1, "err: %s_send_channel_on_write(channel[%p]) invalid media-resouce. %s:%d\n", fam->proto,
               static_cast<void *>(channel), MLOG_AT);
        return 0;
    }
    // Without a stream link, or while none is connected, the sample is dropped, never queued.
    peer_link_record *r = peer_link_record_of(fam, istream);
    if (!r) return 0;
    mtunnel_link_cb *link = peer_link_active(fam, r);
    if (!link) return 0;
    const media_type *t = sample->type;
    if (peer_family_key_frame_watch(sample, &r->key_frame, &r->idr_counts)) {
        // The producer, read where the graph links and unlinks streams, and held for the ask.
        media_ostream *os = nullptr;
        media_channel *producer = nullptr;
        {
            media__global_guard g(MLOG_AT);
            media_ostream *o = istream->ostream;
            if (media___object_live(o, media_kind_ostream) &&
                media___object_live(o->channel, media_kind_channel)) {
                os = o;
                producer = o->channel;
                media___object_hold(os);
                media___object_hold(producer);
            }
        }
        if (os) {
            if (media_channel_ctrl(producer, 3, "idr", os, istream, nullptr, event) < 0)
                MLOG_T(
                    1,
                    "err: %s_send_channel_on_write(channel[%p]) failed when media_channel_ctrl(idr). %s:%d\n",
                    fam->proto, static_cast<void *>(channel), MLOG_AT);
            media__global_guard g(MLOG_AT);
            media___object_release(os);
            media___object_release(producer);
        }
        // The lock was handed over for the ask: the producer may have unlinked the stream, or
        // the channel may have been destroyed, meanwhile (record and channel data freed).
        cd = peer_link_channel_of(fam, channel);
        r = cd ? peer_link_record_of(fam, istream) : nullptr;
        link = peer_link_active(fam, r);
        if (!link) return 0;
    }
    const bool direct = link == r->mirror_link;
    // A format other than the one announced (bytes, not only the length) is announced first.
    if (peer_family_format_changed(t, &r->announced_format)) {
        media_params *p = media_params_create(0, nullptr);
        if (p && t->format_len &&
            media_params_set(p, 18, "notify.format.data", t->format_len,
                             static_cast<const char *>(t->format)) == 0)
            peer_link_send_event(fam, cd->ctrl_link, r->primary, "ctrl", "notify.format", p, event);
        if (p) media_params_destroy(p);
        if (!peer_link_record_of(fam, istream)) return 0;  // gone while the lock was released
    }
    uint8_t head[64];
    const uint64_t head_len = fam->sample_head(sample, head);
    media_ctx_event_unlock(event, MLOG_AT);
    fam->ops->send(link, head, head_len, sample->data, sample->size);
    media_ctx_event_lock(event, MLOG_AT);
    if (direct) {
        channel->flags.fetch_or(media_channel_flag_p2p);
        channel->p2p_samples.fetch_add(1);
        channel->p2p_bytes.fetch_add(sample->size);
    } else {
        channel->flags.fetch_and(~static_cast<uint64_t>(media_channel_flag_p2p));
    }
    return 0;
}

int64_t peer_link_send_get_status(const peer_link_family *fam, media_channel *channel, char *buf,
                                  uint64_t *size) {
    if (!channel || !buf || !size) return -1;
    {
        media__global_guard g(MLOG_AT);
        if (!media__channel_live(channel) || channel->channel_class->channel_on_event != fam->send_on_event)
            return -1;
    }
    const uint64_t buf_id = media_handle_put(fam->handle_buffer, buf, nullptr);
    const uint64_t size_id = media_handle_put(fam->handle_size, size, nullptr);
    media_params *p = buf_id && size_id ? media_params_create(0, nullptr) : nullptr;
    int64_t r = -1;
    if (p && media_params_set_int(p, 6, "buffer", static_cast<int64_t>(buf_id)) == 0 &&
        media_params_set_int(p, 11, "buffer_size", static_cast<int64_t>(size_id)) == 0)
        r = media_channel_ctrl(channel, 16, "p2pex.get_status", channel, nullptr, p, nullptr);
    if (p) media_params_destroy(p);
    if (buf_id) media_handle_drop(buf_id);
    if (size_id) media_handle_drop(size_id);
    return r < 0 ? -1 : 0;
}

// ---- Receiving channel --------------------------------------------------------------------------------

int64_t peer_link_recv_on_create(const peer_link_family *fam, media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return peer_link_channel_create(fam, channel, event);
    if (kind == media_kind_ostream && event->params) {
        // The output stream that the incoming-link handler creates for its record.
        const std::string k = key(fam, "link_data");
        const int64_t id = media_params_get_int(event->params, k.size(), k.c_str(), 0);
        media_channel *holder = nullptr;
        auto *r = id > 0 ? static_cast<peer_link_record *>(
                               media_handle_get(fam->handle_record, static_cast<uint64_t>(id), &holder))
                         : nullptr;
        if (holder) media_handle_release_channel(holder);
        if (r && holder == channel && !r->stream) {
            auto *os = static_cast<media_ostream *>(event->target);
            os->obj.data = r;
            r->stream = os;
        }
    }
    return 0;
}

int64_t peer_link_recv_on_destroy(const peer_link_family *fam, media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return peer_link_channel_destroy(fam, channel, event);
    if (kind == media_kind_ostream) {
        peer_link_record *r = peer_link_record_of(fam, event->target);
        if (r) {
            static_cast<media_ostream *>(event->target)->obj.data = nullptr;
            r->stream = nullptr;
            peer_link_stream_destroy(fam, r, event);
        }
    }
    return 0;
}

// Consumers linking to or unlinking from an output stream: the peer learns how many watch it.
int64_t peer_link_recv_on_link(const peer_link_family *fam, media_channel *channel, media_event *event) {
    if (!is_sub(event, "linked") && !is_sub(event, "unlinked")) return 0;
    if (media_object_kind_of(event->target) != media_kind_ostream) return 0;
    auto *os = static_cast<media_ostream *>(event->target);
    peer_link_record *r = peer_link_record_of(fam, os);
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!r || !cd || !cd->ctrl_link || !r->primary) return 0;
    // Consumers link and unlink under the graph's lock, on their own threads: how many watch, and
    // who is first, is read there (the first one's channel held while its control link is looked
    // up).
    peer_link_home home{};
    const bool has_home = cd->factory && fam->home(cd->factory, &home) && home.send_class;
    uint64_t watchers = 0;
    media_channel *relay = nullptr;
    {
        media__global_guard g(MLOG_AT);
        watchers = os->linked_counts;
        media_istream *first = watchers ? os->linked : nullptr;
        if (has_home && first && media___object_live(first, media_kind_istream) &&
            media___object_live(first->channel, media_kind_channel) &&
            first->channel->channel_class == home.send_class) {
            relay = first->channel;
            media___object_hold(relay);
        }
    }
    const auto let_go = [&relay] {
        if (!relay) return;
        media__global_guard g(MLOG_AT);
        media___object_release(relay);
        relay = nullptr;
    };
    media_params *p = media_params_create(0, nullptr);
    if (!p || media_params_set_int(p, 17, "link.watch_counts", static_cast<int64_t>(watchers)) != 0) {
        if (p) media_params_destroy(p);
        let_go();
        return 0;
    }
    // The first consumer is a sending channel of the family: this side relays the stream, and
    // the sender may open a mirror link to the next receiver.
    if (relay) {
        mtunnel_link_cb *next = peer_link_control_of(fam, relay);
        peer_link_info ni{};
        const std::string peer = peer_link_peer_id(fam, next);
        const std::string to_peer = key(fam, "to.peer_id"), to_ctrl = key(fam, "to.ctrl_link_id");
        if (!peer.empty() && fam->ops->info(next, &ni) == 0 &&
            (media_params_set(p, to_peer.size(), to_peer.c_str(), peer.size(), peer.data()) != 0 ||
             media_params_set_int(p, to_ctrl.size(), to_ctrl.c_str(), static_cast<int64_t>(ni.peer_id)) !=
                 0)) {
            media_params_destroy(p);
            let_go();
            return 0;
        }
    }
    let_go();
    peer_link_send_event(fam, cd->ctrl_link, r->primary, "link",
                         is_sub(event, "linked") ? "linked" : "unlinked", p, event);
    media_params_destroy(p);
    return 0;
}

// Consumers' requests that concern the peer travel to it; everything else stays here.
int64_t peer_link_recv_on_ctrl(const peer_link_family *fam, media_channel *channel, media_event *event) {
    static const char *const kSubs[] = {"pause", "play", "seek", "idr", "mbw"};
    const char *sub = nullptr;
    for (const char *s : kSubs)
        if (is_sub(event, s)) sub = s;
    peer_link_channel *cd = peer_link_channel_of(fam, channel);
    if (!sub || !cd || !cd->ctrl_link) return 0;
    peer_link_record *r = media_object_kind_of(event->target) == media_kind_ostream
                              ? peer_link_record_of(fam, event->target)
                              : nullptr;
    peer_link_send_event(fam, cd->ctrl_link, r ? r->primary : nullptr, "ctrl", sub, event->params, event);
    return 0;
}

int64_t peer_link_recv_on_event(const peer_link_family *fam, media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return peer_link_recv_on_create(fam, channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return peer_link_recv_on_destroy(fam, channel, event);
    // The results of "link" and "ctrl" are not passed on.
    if (media_event_is(event->type, media_ev_link)) peer_link_recv_on_link(fam, channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) peer_link_recv_on_ctrl(fam, channel, event);
    return 0;
}
