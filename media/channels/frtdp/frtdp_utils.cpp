// The rtdp family's side of the link layer: its link calls, its description, its sample record and
// its named entry points.
#include "frtdp/frtdp_utils.h"

#include <cstring>

#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_family.h"
#include "peer_family/peer_link_entries.h"

PRINTF_EX_MODULE("media.channels.frtdp.frtdp_utils")

namespace {

constexpr uint64_t kHeadSize = 12;

// ---- Link calls ---------------------------------------------------------------------------------

mtunnel_link_cb *link_open(const peer_link_open *o) {
    p2pex_link_param lp{};
    lp.manager = o->manager;
    lp.inst = o->inst;
    lp.remote_p2pid = o->remote_p2pid;
    lp.remote_addr = o->remote_addr;
    lp.remote_port = o->remote_port;
    lp.proxy_addr = o->proxy_addr;
    lp.proxy_port = o->proxy_port;
    lp.min_bps = static_cast<uint32_t>(o->min_kbps);
    lp.max_bps = static_cast<uint32_t>(o->max_kbps);
    lp.option = o->urgent ? p2pex_link_urgent : p2pex_link_normal;
    lp.on_data = o->role == peer_link_role_ctrl ? frtdp_channel_link_on_data : frtdp_stream_link_on_data;
    lp.on_notify =
        o->role == peer_link_role_ctrl ? frtdp_channel_link_on_notify : frtdp_stream_link_on_notify;
    lp.user = o->user;
    lp.data = o->data;
    lp.data_len = o->data_len;
    return p2pex_link_create(&lp);
}

int64_t link_accept(mtunnel_link_cb *link, uint32_t role, uint64_t urgent, void *user) {
    p2pex_link_accept_param ap{};
    ap.link = link;
    ap.on_data = role == peer_link_role_ctrl ? frtdp_channel_link_on_data : frtdp_stream_link_on_data;
    ap.on_notify = role == peer_link_role_ctrl ? frtdp_channel_link_on_notify : frtdp_stream_link_on_notify;
    ap.user = user;
    ap.option = static_cast<uint32_t>(urgent);
    return p2pex_link_accept(&ap);
}

mtunnel_link_cb *link_get(mtunnel_link_manage_cb *manager, mtunnel_cb *inst, len_str p2pid,
                          uint32_t link_id) {
    p2pex_link_get_param gp{};
    gp.manager = manager;
    gp.inst = inst;
    gp.remote_p2pid = p2pid;
    gp.link_id = link_id;
    return p2pex_link_get(&gp);
}

int64_t link_info(mtunnel_link_cb *link, peer_link_info *out) {
    p2pex_link_info i{};
    if (p2pex_link_get_info(link, &i) != 0) return -1;
    out->manager = i.manager;
    out->own_id = i.own_id;
    out->peer_id = i.peer_id;
    out->state = i.state;
    out->urgent = i.option;
    out->user = i.user;
    return 0;
}

const peer_link_ops kOps =
    peer_link_ops_of<link_open, link_accept, link_get, p2pex_link_send, p2pex_link_destroy, link_info,
                     peer_link_peer_by<p2pex_link_peer, p2pex_link_get_peer>, p2pex_link_get_status>;

bool home(media_factory *factory, peer_link_home *out) {
    const frtdp_factory_data *fd = frtdp_factory_data_of(factory);
    return peer_link_home_from(fd, fd ? fd->p2pex : nullptr, 0, out);
}

// The sender's head: bits 3-7 cleared (no extension words), the low 32 bits of stamp and id.
uint64_t sample_head(const media_sample *sample, uint8_t *out) {
    const uint32_t flags = static_cast<uint32_t>(sample->flags & ~uint64_t(0xf8));
    const uint32_t ts = static_cast<uint32_t>(sample->time_stamp);
    const uint32_t id = static_cast<uint32_t>(sample->sample_id);
    std::memcpy(out, &flags, 4);
    std::memcpy(out + 4, &ts, 4);
    std::memcpy(out + 8, &id, 4);
    return kHeadSize;
}

}  // namespace

const peer_link_family frtdp_link_family = {
    .name = "frtdp",
    .proto = "rtdp",
    .link_api = "p2pex",
    .ops = &kOps,
    .default_port = 8606,
    .live_tag = {'r', 't', 'l', 'd'},
    .dead_tag = {'R', 'T', 'L', 'D'},
    .handle_link = frtdp_handle_link,
    .handle_record = frtdp_handle_record,
    .handle_ctrl = frtdp_handle_ctrl,
    .handle_buffer = frtdp_handle_buffer,
    .handle_size = frtdp_handle_size,
    .refuse_long_texts = false,
    .order_kbps = false,
    .send_on_event = rtdp_send_channel_on_event,
    .recv_on_event = rtdp_recv_channel_on_event,
    .home = home,
    .write_sample = frtdp_stream_write_sample,
    .sample_head = sample_head,
};

// ---- Named entry points -------------------------------------------------------------------------

PEER_LINK_ENTRY_POINTS(frtdp, frtdp_link_family, p2pex_link_notify)

int64_t frtdp_on_media_channel_destroy(media_channel *channel, media_event *event) {
    return peer_link_channel_destroy(&frtdp_link_family, channel, event);
}

int64_t frtdp_stream_link_destroy(frtdp_stream_link_data *r, media_event *event) {
    return peer_link_stream_destroy(&frtdp_link_family, r, event);
}

// ---- The sample record ----------------------------------------------------------------------------

int64_t frtdp_stream_write_sample(media_ostream *os, frtdp_stream_link_data *r, const void *data,
                                  uint64_t len, int64_t direct, media_event *event) {
    const auto *b = static_cast<const uint8_t *>(data);
    const int64_t ext = b && len ? static_cast<int64_t>(b[0] >> 3) * 4 : 0;
    const int64_t size = static_cast<int64_t>(len) - static_cast<int64_t>(kHeadSize) - ext;
    if (!b || size <= 0) {
        MLOG_T(
            1,
            "err: frtdp_stream_write_sample(ostream[%p]) failed with invalid sample-data-size[%ld]. %s:%d\n",
            static_cast<void *>(os), static_cast<long>(size), MLOG_AT);
        return -1;
    }
    uint32_t flags, ts, id;
    std::memcpy(&flags, b, 4);
    std::memcpy(&ts, b + 4, 4);
    std::memcpy(&id, b + 8, 4);
    // The wire carries 32 bits: each time stamp is taken as the nearest to the one before.
    int64_t t = ts;
    if (r) {
        if (r->have_time_stamp) t = r->last_time_stamp + static_cast<int32_t>(ts - r->last_wire_time_stamp);
        r->have_time_stamp = 1;
        r->last_wire_time_stamp = ts;
        r->last_time_stamp = t;
    }
    return peer_link_write_sample(&frtdp_link_family, os, flags, t, id, b + kHeadSize + ext,
                                  static_cast<uint64_t>(size), direct, event);
}
