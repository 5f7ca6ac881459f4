// The receiving channel: one output stream per stream link that the peer opens.
#include <cstring>
#include <string>

#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_utils.h"
#include "mmedia/media_internal.h"

int64_t mutp_recv_channel_on_create(media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return fmutp_on_media_channel_create(channel, event);
    if (kind == media_kind_ostream && event->params) {
        // The output stream that the incoming-link handler creates for its record.
        const int64_t id = media_params_get_int(event->params, 14, "mutp.link_data", 0);
        media_channel *holder = nullptr;
        auto *r = id > 0 ? static_cast<fmutp_stream_link_data *>(
                               media_handle_get(fmutp_handle_record, static_cast<uint64_t>(id), &holder))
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

int64_t mutp_recv_channel_on_destroy(media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return fmutp_on_media_channel_destroy(channel, event);
    if (kind == media_kind_ostream) {
        fmutp_stream_link_data *r = fmutp_record_of(event->target);
        if (r) {
            static_cast<media_ostream *>(event->target)->obj.data = nullptr;
            r->stream = nullptr;
            fmutp_stream_link_destroy(r, event);
        }
    }
    return 0;
}

namespace {

bool sub_is(const media_event *e, const char *s) {
    return e->sub.len == std::strlen(s) && std::memcmp(e->sub.data, s, e->sub.len) == 0;
}

}  // namespace

// Consumers linking to or unlinking from an output stream: the peer learns how many watch it.
int64_t mutp_recv_channel_on_link(media_channel *channel, media_event *event) {
    if (!sub_is(event, "linked") && !sub_is(event, "unlinked")) return 0;
    if (media_object_kind_of(event->target) != media_kind_ostream) return 0;
    auto *os = static_cast<media_ostream *>(event->target);
    fmutp_stream_link_data *r = fmutp_record_of(os);
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    if (!r || !cd || !cd->ctrl_link || !r->primary) return 0;
    media_params *p = media_params_create(0, nullptr);
    if (!p ||
        media_params_set_int(p, 17, "link.watch_counts", static_cast<int64_t>(os->linked_counts)) != 0) {
        if (p) media_params_destroy(p);
        return 0;
    }
    // The first consumer is a sending channel of the family: this side relays the stream, and
    // the sender may open a mirror link to the next receiver.
    media_istream *first = os->linked_counts ? os->linked : nullptr;
    fmutp_factory_data *fd = cd->family;
    if (first && fd && media___object_live(first->channel, media_kind_channel) &&
        first->channel->channel_class == fd->send_class) {
        link_cb *next = fmutp_control_link_of(first->channel);
        utp_link_info ni{};
        const std::string peer = fmutp_link_peer_id(next);
        if (!peer.empty() && utp_link_get_info(next, &ni) == 0 &&
            (media_params_set(p, 15, "mutp.to.peer_id", peer.size(), peer.data()) != 0 ||
             media_params_set_int(p, 20, "mutp.to.ctrl_link_id", static_cast<int64_t>(ni.peer_link_id)) !=
                 0)) {
            media_params_destroy(p);
            return 0;
        }
    }
    fmutp_send_media_event(cd->ctrl_link, r->primary, "link", sub_is(event, "linked") ? "linked" : "unlinked",
                           p, event);
    media_params_destroy(p);
    return 0;
}

// Consumers' requests that concern the peer travel to it; everything else stays here.
int64_t mutp_recv_channel_on_ctrl(media_channel *channel, media_event *event) {
    static const char *const kSubs[] = {"pause", "play", "seek", "idr", "mbw"};
    const char *sub = nullptr;
    for (const char *s : kSubs)
        if (sub_is(event, s)) sub = s;
    fmutp_channel_data *cd = fmutp_channel_data_of(channel);
    if (!sub || !cd || !cd->ctrl_link) return 0;
    fmutp_stream_link_data *r =
        media_object_kind_of(event->target) == media_kind_ostream ? fmutp_record_of(event->target) : nullptr;
    fmutp_send_media_event(cd->ctrl_link, r ? r->primary : nullptr, "ctrl", sub, event->params, event);
    return 0;
}

int64_t mutp_recv_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return mutp_recv_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return mutp_recv_channel_on_destroy(channel, event);
    // The results of "link" and "ctrl" are not passed on.
    if (media_event_is(event->type, media_ev_link)) mutp_recv_channel_on_link(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) mutp_recv_channel_on_ctrl(channel, event);
    return 0;
}
