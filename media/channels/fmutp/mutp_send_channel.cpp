// The sending channel: one stream link per linked input stream, every sample sent on it.
#include "fmutp/fmutp_utils.h"

// As on the receiving side, each handler only adds the family description and returns the link
// layer's answer as it is.
int64_t mutp_send_channel_on_link(media_channel *channel, media_event *event) {
    return peer_link_send_on_link(&fmutp_link_family, channel, event);
}

int64_t mutp_send_channel_on_ctrl(media_channel *channel, media_event *event) {
    return peer_link_send_on_ctrl(&fmutp_link_family, channel, event);
}

int64_t mutp_send_channel_on_destroy(media_channel *channel, media_event *event) {
    return peer_link_send_on_destroy(&fmutp_link_family, channel, event);
}

int64_t mutp_send_channel_on_event(media_channel *channel, media_event *event) {
    return peer_link_send_on_event(&fmutp_link_family, channel, event);
}

// The input stream goes down with the sample because the channel has a link per linked stream, and
// the channel alone would not tell which one is meant.
int64_t mutp_send_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                   media_event *event) {
    return peer_link_send_on_write(&fmutp_link_family, channel, istream, sample, event);
}

// Unlike the handlers, this takes no event; the size is passed by pointer.
int64_t fmutp_send_channel_get_status(media_channel *channel, char *buf, uint64_t *size) {
    return peer_link_send_get_status(&fmutp_link_family, channel, buf, size);
}
