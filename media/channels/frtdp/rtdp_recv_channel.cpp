// The receiving channel: one output stream per stream link that the peer opens.
#include "frtdp/_frtdp.h"
#include "frtdp/frtdp_utils.h"

// Hands each callback of the receiving channel to the shared peer-link layer together with this
// family's description, which tells the common code which family it serves. The layer's result
// goes back to the caller unchanged, and no state is kept here.
int64_t rtdp_recv_channel_on_create(media_channel *channel, media_event *event) {
    return peer_link_recv_on_create(&frtdp_link_family, channel, event);
}

int64_t rtdp_recv_channel_on_destroy(media_channel *channel, media_event *event) {
    return peer_link_recv_on_destroy(&frtdp_link_family, channel, event);
}

int64_t rtdp_recv_channel_on_link(media_channel *channel, media_event *event) {
    return peer_link_recv_on_link(&frtdp_link_family, channel, event);
}

int64_t rtdp_recv_channel_on_ctrl(media_channel *channel, media_event *event) {
    return peer_link_recv_on_ctrl(&frtdp_link_family, channel, event);
}

int64_t rtdp_recv_channel_on_event(media_channel *channel, media_event *event) {
    return peer_link_recv_on_event(&frtdp_link_family, channel, event);
}
