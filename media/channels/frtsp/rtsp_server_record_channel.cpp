// rtsp_server_record: a stream that a client records (ANNOUNCE) on our server, written into the
// graph; the engine joins it to a chl by virtual host and name.
#include "frtsp/frtsp_utils.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.frtsp.rtsp_server_record_channel")

int64_t rtsp_server_record_channel_on_create(media_channel *channel, media_event *event) {
    frtsp_recv_channel_data *d = frtsp_recv_channel_data_create(channel);
    if (!d) {
        MLOG_T(
            1,
            "err: rtsp_server_record_channel_on_create(channel[%p]) failed when malloc channel data. %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    if (frtsp_bind_server(channel, &d->bind, event) != 0) {
        MLOG_T(1, "err: rtsp_server_record_channel_on_create(channel[%p]) missing rtsp session. %s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // A failure leaves the session the module's: it answers the ANNOUNCE with an error itself.
    return frtsp_recv_create_bound(channel, d, false, event);
}

int64_t rtsp_server_record_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return -1;
    if (media_event_is(event->type, media_ev_create)) {
        if (media_object_kind_of(event->target) != media_kind_channel) return 0;
        return rtsp_server_record_channel_on_create(channel, event);
    }
    if (media_event_is(event->type, media_ev_destroy)) return frtsp_recv_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return frtsp_recv_channel_on_ctrl(channel, event);
    return 0;
}
