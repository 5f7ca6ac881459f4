// The mutp family's side of the link layer: its link calls, its description, its sample record and
// its named entry points.
#include "fmutp/fmutp_utils.h"

#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_link_entries.h"

PRINTF_EX_MODULE("media.channels.fmutp.fmutp_utils")

namespace {

// ---- Link calls ---------------------------------------------------------------------------------

mtunnel_link_cb *link_open(const peer_link_open *o) {
    utp_link_create_param lp{};
    lp.link_manage_cb = o->manager;
    lp.cb = o->inst;
    lp.remote_p2pid = o->remote_p2pid;
    lp.remote_addr = o->remote_addr;
    lp.remote_port = o->remote_port;
    lp.proxy_addr = o->proxy_addr;
    lp.proxy_port = o->proxy_port;
    lp.scramble = o->scramble;
    lp.min_kbps = o->min_kbps;
    lp.max_kbps = o->max_kbps;
    lp.urgent = o->urgent;
    lp.on_data = o->role == peer_link_role_ctrl ? fmutp_channel_link_on_data : fmutp_stream_link_on_data;
    lp.on_notify =
        o->role == peer_link_role_ctrl ? fmutp_channel_link_on_notify : fmutp_stream_link_on_notify;
    lp.ref = o->user;
    lp.data = o->data;
    lp.data_len = o->data_len;
    return utp_link_create(&lp);
}

int64_t link_accept(mtunnel_link_cb *link, uint32_t role, uint64_t urgent, void *user) {
    utp_link_accept_param ap{};
    ap.link_cb = link;
    ap.on_data = role == peer_link_role_ctrl ? fmutp_channel_link_on_data : fmutp_stream_link_on_data;
    ap.on_notify = role == peer_link_role_ctrl ? fmutp_channel_link_on_notify : fmutp_stream_link_on_notify;
    ap.ref = user;
    ap.urgent = urgent;
    return utp_link_accept(&ap);
}

mtunnel_link_cb *link_get(mtunnel_link_manage_cb *manager, mtunnel_cb *inst, len_str p2pid,
                          uint32_t link_id) {
    utp_link_get_param gp{};
    gp.link_manage_cb = manager;
    gp.cb = inst;
    gp.remote_p2pid = p2pid;
    gp.link_id = link_id;
    return utp_link_get(&gp);
}

int64_t link_info(mtunnel_link_cb *link, peer_link_info *out) {
    utp_link_info i{};
    if (utp_link_get_info(link, &i) != 0) return -1;
    out->manager = i.link_manage_cb;
    out->own_id = static_cast<uint32_t>(i.link_id);
    out->peer_id = static_cast<uint32_t>(i.peer_link_id);
    out->state = static_cast<uint32_t>(i.state);
    out->urgent = i.urgent;
    out->user = i.ref;
    return 0;
}

const peer_link_ops kOps =
    peer_link_ops_of<link_open, link_accept, link_get, utp_link_send, utp_link_destroy, link_info,
                     peer_link_peer_by<utp_link_peer, utp_link_get_peer>, utp_link_get_status>;

bool home(media_factory *factory, peer_link_home *out) {
    const fmutp_factory_data *fd = fmutp_factory_data_of(factory);
    return peer_link_home_from(fd, fd ? fd->instance : nullptr, fd ? fd->scramble : 0, out);
}

uint64_t sample_head(const media_sample *sample, uint8_t *out) {
    fmutp_sample_head(static_cast<uint32_t>(sample->flags), static_cast<uint64_t>(sample->time_stamp),
                      sample->sample_id, out);
    return fmutp_sample_head_size;
}

}  // namespace

const peer_link_family fmutp_link_family = {
    .name = "fmutp",
    .proto = "mutp",
    .link_api = "utp",
    .ops = &kOps,
    .default_port = 8608,
    .live_tag = {'m', 'u', 't', 'l'},
    .dead_tag = {'M', 'U', 'T', 'L'},
    .handle_link = fmutp_handle_link,
    .handle_record = fmutp_handle_record,
    .handle_ctrl = fmutp_handle_ctrl,
    .handle_buffer = fmutp_handle_buffer,
    .handle_size = fmutp_handle_size,
    .refuse_long_texts = true,
    .order_kbps = true,
    .send_on_event = mutp_send_channel_on_event,
    .recv_on_event = mutp_recv_channel_on_event,
    .home = home,
    .write_sample = fmutp_stream_write_sample,
    .sample_head = sample_head,
};

// ---- Named entry points -------------------------------------------------------------------------

PEER_LINK_ENTRY_POINTS(fmutp, fmutp_link_family, utp_link_notify)

int64_t fmutp_channel_data_destroy(media_channel *channel, media_event *event) {
    return peer_link_channel_destroy(&fmutp_link_family, channel, event);
}

int64_t fmutp_stream_link_data_destroy(fmutp_stream_link_data *r, media_event *event) {
    return peer_link_stream_destroy(&fmutp_link_family, r, event);
}

// ---- The sample record ----------------------------------------------------------------------------

void fmutp_sample_head(uint32_t flags, uint64_t time_stamp, uint64_t id,
                       uint8_t out[fmutp_sample_head_size]) {
    le_put32(out, flags & ~uint32_t(0xF8));
    le_put32(out + 4, 0);
    le_put64(out + 8, time_stamp);
    le_put64(out + 16, id);
}

int64_t fmutp_sample_parse(const uint8_t *msg, uint64_t len, fmutp_sample_view *out) {
    if (!msg || !out || len <= fmutp_sample_head_size) return -1;
    const uint64_t skip = fmutp_sample_head_size + 4 * uint64_t(msg[0] >> 3);
    if (skip >= len) return -1;
    out->flags = le_get32(msg);
    out->time_stamp = le_get64(msg + 8);
    out->id = le_get64(msg + 16);
    out->payload = msg + skip;
    out->size = len - skip;
    return 0;
}

// The record's time stamp is 64 bits wide: nothing to unwrap.
int64_t fmutp_stream_write_sample(media_ostream *os, fmutp_stream_link_data *, const void *data, uint64_t len,
                                  int64_t direct, media_event *event) {
    fmutp_sample_view v{};
    if (!os || fmutp_sample_parse(static_cast<const uint8_t *>(data), len, &v) != 0) {
        MLOG_T(
            1,
            "err: fmutp_stream_write_sample(ostream[%p]) failed with invalid sample-data-size[%lu]. %s:%d\n",
            static_cast<void *>(os), static_cast<unsigned long>(len), MLOG_AT);
        return -1;
    }
    return peer_link_write_sample(&fmutp_link_family, os, v.flags, static_cast<int64_t>(v.time_stamp), v.id,
                                  v.payload, v.size, direct, event);
}
