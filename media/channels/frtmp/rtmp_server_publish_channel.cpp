// rtmp_server_publish: a remote client publishes a stream to this system's listening port.
#include "frtmp/frtmp_util.h"
#include "mcore/printf_ex.h"

// Takes in a stream that a remote client publishes. Creation attaches the receiving data and binds
// the channel to the connection the stream was accepted on; later events go to the handlers shared
// by the receiving classes.
PRINTF_EX_MODULE("media.channels.frtmp.rtmp_server_publish_channel")

int64_t rtmp_server_publish_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || media_object_kind_of(event->target) != media_kind_channel) return 0;
    frtmp_recv_data *d = frtmp_recv_data_create(channel);
    if (!d) {
        MLOG_T(1,
               "err: rtmp_server_publish_channel_on_create(channel[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<int>(sizeof(frtmp_recv_data)), MLOG_AT);
        return -1;
    }
    // This side receives media, so it asks for no speed setting and passes no rates, hence false
    // and the null pointer. A failed binding fails the create event with the same result.
    return frtmp_bind_server_conn(channel, &d->bind, event, false, nullptr);
}

int64_t rtmp_server_publish_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create))
        return rtmp_server_publish_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return frtmp_recv_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_ctrl)) return frtmp_recv_channel_on_ctrl(channel, event);
    return 0;
}
