// The sending channel.
#include "frtdp/frtdp_utils.h"
#include "mmedia/media_internal.h"

int64_t rtdp_send_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    const int64_t kind = media_object_kind_of(event->target);
    if (media_event_is(event->type, media_ev_create))
        return kind == media_kind_channel ? frtdp_on_media_channel_create(channel, event) : 0;
    if (media_event_is(event->type, media_ev_destroy)) {
        if (kind == media_kind_channel) return frtdp_on_media_channel_destroy(channel, event);
        if (kind == media_kind_istream) {
            frtdp_stream_link_data *r = frtdp_record_of(event->target);
            if (r) {
                static_cast<media_istream *>(event->target)->obj.data = nullptr;
                r->stream = nullptr;
                frtdp_stream_link_destroy(r, event);
            }
        }
    }
    return 0;
}

int64_t rtdp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *,
                                   media_event *) {
    // Without a stream link of its input stream a sample is dropped, never queued.
    if (!frtdp_channel_data_of(channel) || !frtdp_record_of(istream)) return 0;
    return 0;
}
