// rtsp_client_record: a stream of the graph recorded (ANNOUNCE, RECORD) on an RTSP server
// ("rtsp:" and "trtsp:" destinations).
#include "frtsp/frtsp_utils.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.frtsp.rtsp_client_record_channel")

int64_t rtsp_client_record_channel_on_create(media_channel *channel, media_event *event) {
    // Sending data, not receiving data: this channel consumes the graph's samples, so it holds
    // input streams and the gathered description instead of output streams.
    frtsp_send_channel_data *d = frtsp_send_channel_data_create(channel);
    if (!d) {
        MLOG_T(
            1,
            "err: rtsp_client_record_channel_on_create(channel[%p]) failed when malloc channel data. %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    bool missing_src = false;
    // The mode "record" is what sets this session apart from a playing one; the parameters are
    // read the same way. Both failure codes, -1 and -2, become -1 for the caller.
    if (frtsp_bind_client(channel, &d->bind, "record", event, &missing_src) != 0) {
        if (missing_src)
            MLOG_T(1,
                   "err: rtsp_client_record_channel_on_create(channel[%p]) failed when media_params_get() "
                   "url. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
        else
            MLOG_T(1,
                   "err: rtsp_client_record_channel_on_create(channel[%p]) failed when rtsp_client_record(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // The binding is the last step that can fail, so no session has to be undone here.
    return 0;
}

int64_t rtsp_client_record_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return -1;
    if (media_event_is(event->type, media_ev_create)) {
        // Only the channel's own "create" may go on; one for another target would bind a second
        // session.
        if (media_object_kind_of(event->target) != media_kind_channel) return 0;
        return rtsp_client_record_channel_on_create(channel, event);
    }
    // There is no "ctrl" branch, so such an event falls through to the 0 below.
    if (media_event_is(event->type, media_ev_destroy)) return frtsp_send_channel_on_destroy(channel, event);
    return 0;
}
