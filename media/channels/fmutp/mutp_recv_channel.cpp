// The receiving channel: one output stream per stream link that the peer opens.
#include "fmutp/_fmutp.h"
#include "fmutp/fmutp_utils.h"

// None of these handlers keeps state or changes the result: the link layer's return value goes
// straight back. The family description is the only thing added, and all five must pass the same
// one for the layer to treat the channel alike throughout.
int64_t mutp_recv_channel_on_create(media_channel *channel, media_event *event) {
    return peer_link_recv_on_create(&fmutp_link_family, channel, event);
}

int64_t mutp_recv_channel_on_destroy(media_channel *channel, media_event *event) {
    return peer_link_recv_on_destroy(&fmutp_link_family, channel, event);
}

int64_t mutp_recv_channel_on_link(media_channel *channel, media_event *event) {
    return peer_link_recv_on_link(&fmutp_link_family, channel, event);
}

int64_t mutp_recv_channel_on_ctrl(media_channel *channel, media_event *event) {
    return peer_link_recv_on_ctrl(&fmutp_link_family, channel, event);
}

int64_t mutp_recv_channel_on_event(media_channel *channel, media_event *event) {
    return peer_link_recv_on_event(&fmutp_link_family, channel, event);
}
