// rtsp_client_play: a stream played from an RTSP server ("rtsp:" and "trtsp:" sources), written
// into the graph.
#include "frtsp/frtsp_utils.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.frtsp.rtsp_client_play_channel")

int64_t rtsp_client_play_channel_on_create(media_channel *channel, media_event *event) {
    // The data comes first because the binding that the session is tied to lives inside it, as
    // `d->bind`.
    frtsp_recv_channel_data *d = frtsp_recv_channel_data_create(channel);
    if (!d) {
        MLOG_T(
            1,
            "err: rtsp_client_play_channel_on_create(channel[%p]) failed when malloc channel data. %s:%d\n",
            static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    bool missing_src = false;
    // Any nonzero result ends the creation; `missing_src` only picks which of the two messages is
    // logged, so a missing "src" can be told from a session that could not be made.
    if (frtsp_bind_client(channel, &d->bind, "play", event, &missing_src) != 0) {
        if (missing_src)
            MLOG_T(1, "err: rtsp_client_play_channel_on_create(channel[%p]) missing src url. %s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
        else
            MLOG_T(1,
                   "err: rtsp_client_play_channel_on_create(channel[%p]) failed when rtsp_client_play(). "
                   "%s:%d\n",
                   static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // A failure takes the session made above with it; "destroy" finds nothing of it.
    return frtsp_recv_create_bound(channel, d, true, event);
}

// Routes the channel's events by type; a type not handled here gets 0, which is not a failure.
int64_t rtsp_client_play_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return -1;
    if (media_event_is(event->type, media_ev_create)) {
        // A "create" whose target is not the channel is accepted untouched; running the creation
        // for it would attach channel data and bind a session a second time.
        if (media_object_kind_of(event->target) != media_kind_channel) return 0;
        return rtsp_client_play_channel_on_create(channel, event);
    }
    // No target check is needed here, since the handler itself tells the channel from one of its
    // output streams.
    if (media_event_is(event->type, media_ev_destroy)) return frtsp_recv_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return frtsp_recv_channel_on_ctrl(channel, event);
    return 0;
}
