// rtmp_server_play: a remote client plays a stream of the graph from this system's listening port.
#include "frtmp/frtmp_util.h"
#include "mcore/hot.h"
#include "mcore/printf_ex.h"

// Serves a remote client that plays a stream of the graph. Unlike the publishing client class,
// creation opens no connection and reads no URL: it binds the channel to the connection the
// accepted stream came in on. Samples, link events and destruction then go through the shared send
// path.
PRINTF_EX_MODULE("media.channels.frtmp.rtmp_server_play_channel")

int64_t rtmp_server_play_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || media_object_kind_of(event->target) != media_kind_channel) return 0;
    frtmp_send_data *d = frtmp_send_data_create(channel);
    if (!d) {
        MLOG_T(1,
               "err: rtmp_server_play_channel_on_create(channel[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<int>(sizeof(frtmp_send_data)), MLOG_AT);
        return -1;
    }
    // Set before the binding step, so the channel data already holds this value when the
    // connection is joined to the channel.
    d->video_codec = 8;  // no video yet
    frtmp__send_rates(channel, event->params ? event->params : channel->params, d);
    // The rates have to be settled by now, since the binding step receives them through d. Its
    // result becomes the result of the create event, so -2 for an event without a connection
    // reaches the caller unchanged.
    return frtmp_bind_server_conn(channel, &d->bind, event, true, d);
}

int64_t rtmp_server_play_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create))
        return rtmp_server_play_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return frtmp_send_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_link)) return frtmp_send_channel_on_link(channel, event);
    return 0;
}

MLIB_HOT int64_t rtmp_server_play_channel_on_write(media_channel *channel, media_istream *istream,
                                                   media_sample *sample, media_event *event) {
    return frtmp_send_channel_on_write(channel, istream, sample, event);
}
