// rtmp_client_play: plays a remote stream ("rtmp:" source) into the graph.
#include <string>

#include "frtmp/frtmp_util.h"
#include "mcore/printf_ex.h"

// Opens an outgoing RTMP connection for a channel that plays a remote stream. The create event
// attaches the receiving data, reads the URL from the parameters and asks the family for a
// connection of the client play type. The connection and its handle then go into the channel's
// binding. Destroy and ctrl events go straight to the handlers shared by the receiving classes.
PRINTF_EX_MODULE("media.channels.frtmp.rtmp_client_play_channel")

int64_t rtmp_client_play_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || media_object_kind_of(event->target) != media_kind_channel) return 0;
    frtmp_recv_data *d = frtmp_recv_data_create(channel);
    if (!d) {
        MLOG_T(1,
               "err: rtmp_client_play_channel_on_create(channel[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<int>(sizeof(frtmp_recv_data)), MLOG_AT);
        return -1;
    }
    // The two parameter sets are not merged: when the event carries its own, a "src" given only on
    // the channel is not found and creation fails.
    media_params *p = event->params ? event->params : channel->params;
    const len_str *src = media_params_get(p, 3, "src");
    if (!src || !src->len || !src->data) {
        MLOG_T(1,
               "err: rtmp_client_play_channel_on_create(channel[%p]) failed when media_params_get() url. "
               "%s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    frtmp_conn_request req;
    req.type = rtmp_conn_client_play;
    req.url.assign(src->data, src->len);
    req.channel = channel;
    // The result depends on why the request failed: a refusal that frtmp__connect_refused takes
    // over still returns 0, any other failure returns -1.
    if (!frtmp__conn_create(d->bind.shared, &req)) {
        // Refused at once: the channel is made, and the family thread ends it right after.
        if (req.refused && frtmp__connect_refused(d->bind.shared, channel, &d->bind) == 0) return 0;
        MLOG_T(
            1,
            "err: rtmp_client_play_channel_on_create(channel[%p], url[%s]) failed when rtmp_play(). %s:%d\n",
            static_cast<void *>(channel), req.url.c_str(), MLOG_AT);
        return -1;
    }
    d->bind.conn = req.conn;
    d->bind.handle = req.handle;
    return 0;
}

// Event types not handled here return 0, so they do not count as failures.
int64_t rtmp_client_play_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create))
        return rtmp_client_play_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return frtmp_recv_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return frtmp_recv_channel_on_ctrl(channel, event);
    return 0;
}
