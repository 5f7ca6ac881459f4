// rtmp_client_publish: publishes graph media to a remote server ("rtmp:" destination).
#include <string>

#include "frtmp/frtmp_util.h"
#include "mcore/printf_ex.h"

// Opens an outgoing RTMP connection for a channel that publishes graph media to a remote server.
// Creation settles the channel's bit rates first, because the connection request carries them
// along with the URL. Once the channel is bound to its connection, written samples and link events
// pass to the send path shared by the sending classes. The rate helper here also serves the class
// that plays to remote clients.
PRINTF_EX_MODULE("media.channels.frtmp.rtmp_client_publish_channel")

// The channel's bit rates: its own parameters, 0 taking the family's.
void frtmp__send_rates(media_channel *channel, media_params *p, frtmp_send_data *d) {
    // The family data may be null, in which case a rate the parameters leave out ends up as 0.
    frtmp_family_data *fd = frtmp_family_data_of_channel(channel);
    const int64_t init = media_params_get_int(p, 15, "video.init_kbps", 0);
    const int64_t min = media_params_get_int(p, 14, "video.min_kbps", 0);
    const int64_t max = media_params_get_int(p, 14, "video.max_kbps", 0);
    // Each rate falls back on its own. With "video.init_kbps" at 500 and the other two absent,
    // init stays 500 while min and max come from the family. Only 0 triggers the fallback, so a
    // negative value is kept in the channel data.
    d->init_kbps = init ? init : fd ? fd->init_kbps : 0;
    d->min_kbps = min ? min : fd ? fd->min_kbps : 0;
    d->max_kbps = max ? max : fd ? fd->max_kbps : 0;
}

int64_t rtmp_client_publish_channel_on_create(media_channel *channel, media_event *event) {
    if (!event || media_object_kind_of(event->target) != media_kind_channel) return 0;
    frtmp_send_data *d = frtmp_send_data_create(channel);
    if (!d) {
        MLOG_T(1,
               "err: rtmp_client_publish_channel_on_create(channel[%p]) failed when malloc(%d) channel-data. "
               "%s:%d\n",
               static_cast<void *>(channel), static_cast<int>(sizeof(frtmp_send_data)), MLOG_AT);
        return -1;
    }
    media_params *p = event->params ? event->params : channel->params;
    const len_str *src = media_params_get(p, 3, "src");
    if (!src || !src->len || !src->data) {
        MLOG_T(1,
               "err: rtmp_client_publish_channel_on_create(channel[%p]) failed when media_params_get() url. "
               "%s:%d\n",
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    // Must run before the request is filled, which copies the three rates out of the channel data.
    frtmp__send_rates(channel, p, d);
    frtmp_conn_request req;
    req.type = rtmp_conn_client_publish_live;
    req.url.assign(src->data, src->len);
    req.channel = channel;
    req.set_speed = true;
    // The request's rates are unsigned, so a negative one is sent as 0. Cast directly, -1 would
    // become 18446744073709551615.
    req.init_kbps = static_cast<uint64_t>(d->init_kbps > 0 ? d->init_kbps : 0);
    req.min_kbps = static_cast<uint64_t>(d->min_kbps > 0 ? d->min_kbps : 0);
    req.max_kbps = static_cast<uint64_t>(d->max_kbps > 0 ? d->max_kbps : 0);
    if (!frtmp__conn_create(d->bind.shared, &req)) {
        // Refused at once: the channel is made, and the family thread ends it right after.
        if (req.refused && frtmp__connect_refused(d->bind.shared, channel, &d->bind) == 0) return 0;
        MLOG_T(1,
               "err: rtmp_client_publish_channel_on_create(channel[%p], url[%s]) failed when rtmp_publish(). "
               "%s:%d\n",
               static_cast<void *>(channel), req.url.c_str(), MLOG_AT);
        return -1;
    }
    // Reached only when the request succeeded. On the refused path above, the binding is left to
    // frtmp__connect_refused, which gets its address.
    d->bind.conn = req.conn;
    d->bind.handle = req.handle;
    return 0;
}

int64_t rtmp_client_publish_channel_on_event(media_channel *channel, media_event *event) {
    if (!channel || !event) return 0;
    if (media_event_is(event->type, media_ev_create))
        return rtmp_client_publish_channel_on_create(channel, event);
    if (media_event_is(event->type, media_ev_destroy)) return frtmp_send_channel_on_destroy(channel, event);
    if (media_event_is(event->type, media_ev_link)) return frtmp_send_channel_on_link(channel, event);
    return 0;
}

int64_t rtmp_client_publish_channel_on_write(media_channel *channel, media_istream *istream,
                                             media_sample *sample, media_event *event) {
    return frtmp_send_channel_on_write(channel, istream, sample, event);
}
