// rtdp's links: the tunnel core's link layer (mtunnel/tunnel_link.cpp) with rtdp's 4-byte data
// header, its delivery and texts, and the public link functions in rtdp's terms.
//
// Link messages are user messages of the tunnel, every integer 32-bit little-endian:
//   data         receiver's link id (never 0), payload
//   connect      0, 1, inviter's id, data_len, data
//   connect_ack  0, 2, inviter's id, invited side's id
//   release      0, 3, receiver's id of the link
#include <cstdio>

#include "mp2pex/p2pex_internal.h"

namespace {

int64_t send_user_data(mtunnel_tunnel_cb *t, const void *b0, uint64_t l0, const void *b1, uint64_t l1,
                       const void *b2, uint64_t l2, uint64_t ref, bool urgent) {
    return p2pex_tunnel__send_user_data(p2pex__tunnel(t), b0, l0, b1, l1, b2, l2, ref, urgent);
}

int64_t disable_unlimited(mtunnel_tunnel_cb *t) {
    return p2pex_tunnel__disable_ulimited_bandwidth(p2pex__tunnel(t));
}

int64_t get_status(mtunnel_tunnel_cb *t, char *buf, uint64_t *size) {
    return p2pex_tunnel__get_status(p2pex__tunnel(t), buf, size);
}

// What the tunnel's estimate reads: the measured rate of unmanaged links plus the minima.
void demand(mtunnel_tunnel_cb *t, uint64_t kbps) {
    p2pex__tunnel(t)->demand_kbps = kbps;
}

void notify(mtunnel_fn fn, mtunnel_link_cb *l, void *ref, int32_t type, uint64_t value) {
    const p2pex_link_notify n{type, value};
    reinterpret_cast<p2pex_link_on_notify_fn>(fn)(l, ref, &n);
}

}  // namespace

const mtunnel_link_proto *p2pex_link_proto() {
    static printf_ex_mod log{"lib.mlib.mp2pex.p2pex_link"};
    static const mtunnel_link_proto lp = {
        p2pex_proto_rtdp(),
        &log,
        0,  // notice queue
        4,  // data header: the receiver's id
        4,  // the tunnel's delivered notice counts it
        p2pex_msg_max,
        "bps",
        false,  // the meter keeps the current slot
        send_user_data,
        disable_unlimited,
        get_status,
        demand,
        notify,
        nullptr,  // no control types of its own
    };
    return &lp;
}

MTUNNEL_LINK_ENTRY_POINTS(p2pex, p2pex_link_proto, p2pex_tunnel_cb)

// ---- Public functions -----------------------------------------------------------------------------

namespace {

// Its settings in the order of mtunnel_link_param_fields, mtunnel_link_accept_fields and
// mtunnel_link_info_fields.
using create_fields =
    mtunnel_fields<&p2pex_link_param::manager, &p2pex_link_param::inst, &p2pex_link_param::min_bps,
                   &p2pex_link_param::max_bps, &p2pex_link_param::reject_bytes,
                   &p2pex_link_param::overload_bytes, &p2pex_link_param::overload_removed_bytes,
                   &p2pex_link_param::reject_ms, &p2pex_link_param::overload_ms,
                   &p2pex_link_param::overload_removed_ms, &p2pex_link_param::user>;
using accept_fields =
    mtunnel_fields<&p2pex_link_accept_param::link, &p2pex_link_accept_param::min_bps,
                   &p2pex_link_accept_param::max_bps, &p2pex_link_accept_param::reject_bytes,
                   &p2pex_link_accept_param::overload_bytes, &p2pex_link_accept_param::overload_removed_bytes,
                   &p2pex_link_accept_param::reject_ms, &p2pex_link_accept_param::overload_ms,
                   &p2pex_link_accept_param::overload_removed_ms, &p2pex_link_accept_param::user>;
using info_fields =
    mtunnel_fields<&p2pex_link_info::manager, &p2pex_link_info::own_id, &p2pex_link_info::peer_id,
                   &p2pex_link_info::state, &p2pex_link_info::min_kbps, &p2pex_link_info::max_kbps,
                   &p2pex_link_info::assigned_kbps, &p2pex_link_info::reject, &p2pex_link_info::overload,
                   &p2pex_link_info::overload_removed, &p2pex_link_info::size_in_queue,
                   &p2pex_link_info::unacked, &p2pex_link_info::queued, &p2pex_link_info::sent_messages,
                   &p2pex_link_info::sent_bytes, &p2pex_link_info::received_messages,
                   &p2pex_link_info::received_bytes, &p2pex_link_info::refused, &p2pex_link_info::user>;

}  // namespace

p2pex_link_cb *p2pex_link_create(p2pex_link_param *param) {
    mtunnel_link_param p{};
    if (param) {
        param->link_id = 0;  // a new id is always taken
        mtunnel_link_param_from<create_fields>(p, *param);
        p.urgent = param->option == p2pex_link_urgent ? 1 : 0;
    }
    return mtunnel_link_create(p2pex_link_proto(), param ? &p : nullptr);
}

int64_t p2pex_link_accept(const p2pex_link_accept_param *param) {
    mtunnel_link_accept_param a{};
    if (param) {
        mtunnel_link_accept_from<accept_fields>(a, *param);
        a.urgent = param->option == p2pex_link_urgent ? 1 : 0;
    }
    return mtunnel_link_accept(p2pex_link_proto(), param ? &a : nullptr);
}

p2pex_link_cb *p2pex_link_get(const p2pex_link_get_param *param) {
    mtunnel_link_get_param g{};
    if (param) {
        g.manager = param->manager;
        g.inst = param->inst;
        g.remote_p2pid = param->remote_p2pid;
        g.link_id = param->link_id;
    }
    return mtunnel_link_get(p2pex_link_proto(), param ? &g : nullptr);
}

int64_t p2pex_link_get_info(p2pex_link_cb *l, p2pex_link_info *info) {
    mtunnel_link_info i{};
    if (!info || mtunnel_link_get_info(p2pex_link_proto(), l, &i) != 0) return -1;
    mtunnel_link_info_to<info_fields>(i, *info);
    info->option = i.urgent ? p2pex_link_urgent : p2pex_link_normal;
    info->tunnel = p2pex__tunnel(i.tunnel);
    return 0;
}
