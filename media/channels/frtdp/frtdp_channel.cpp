// The channels of the family. Their links to peers are not part of this build yet: a channel of
// either class refuses its "create", so an engine never holds an rtdp channel that moves nothing.
#include "frtdp/_frtdp.h"
#include "mp2pex/p2pex_link.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("media.channels.frtdp.frtdp_channel")

namespace {

int64_t refuse_create(const char *fn, media_channel *channel, media_event *event) {
    if (event && media_event_is(event->type, media_ev_create)) {
        MLOG_T(1, "err: %s(channel[%p]) failed when create: rtdp channels are not available. %s:%d\n", fn,
               static_cast<void *>(channel), MLOG_AT);
        return -1;
    }
    return 0;
}

}  // namespace

int64_t rtdp_send_channel_on_event(media_channel *channel, media_event *event) {
    return refuse_create("rtdp_send_channel_on_event", channel, event);
}

int64_t rtdp_send_channel_on_write(media_channel *, media_istream *, media_sample *, media_event *) {
    return -1;
}

int64_t rtdp_recv_channel_on_event(media_channel *channel, media_event *event) {
    return refuse_create("rtdp_recv_channel_on_event", channel, event);
}

void frtdp_link_on_create(void *factory, p2pex_link_cb *link, const void *, uint64_t len) {
    // No channel takes a peer's link yet: the peer sees it released.
    MLOG_T(2,
           "warn: frtdp_link_on_create(factory[%p], link[%p], len[%lu]) refused: no channel takes links. "
           "%s:%d\n",
           factory, static_cast<void *>(link), static_cast<unsigned long>(len), MLOG_AT);
    p2pex_link_destroy(link);
}
