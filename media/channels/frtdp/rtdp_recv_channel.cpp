// The receiving channel: one output stream per stream link that the peer opens.
#include "frtdp/frtdp_utils.h"
#include "mmedia/media_internal.h"

namespace {

int64_t on_create(media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return frtdp_on_media_channel_create(channel, event);
    if (kind == media_kind_ostream && event->params) {
        // The output stream that the incoming-link handler creates for its record.
        const int64_t id = media_params_get_int(event->params, 14, "rtdp.link_data", 0);
        media_channel *holder = nullptr;
        auto *r = id > 0 ? static_cast<frtdp_stream_link_data *>(
                               frtdp_handle_get(frtdp_handle_record, static_cast<uint64_t>(id), &holder))
                         : nullptr;
        if (holder) frtdp_handle_release_channel(holder);
        if (r && holder == channel && !r->stream) {
            auto *os = static_cast<media_ostream *>(event->target);
            os->obj.data = r;
            r->stream = os;
        }
    }
    return 0;
}

int64_t on_destroy(media_channel *channel, media_event *event) {
    const int64_t kind = media_object_kind_of(event->target);
    if (kind == media_kind_channel) return frtdp_on_media_channel_destroy(channel, event);
    if (kind == media_kind_ostream) {
        frtdp_stream_link_data *r = frtdp_record_of(event->target);
        if (r) {
            static_cast<media_ostream *>(event->target)->obj.data = nullptr;
            r->stream = nullptr;
            frtdp_stream_link_destroy(r, event);
        }
    }
    return 0;
}

}  // namespace

int64_t rtdp_recv_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create)) return on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return on_destroy(channel, event);
    // "link" and "ctrl" travel to the peer as media events, which this build does not send.
    return 0;
}
