// The named entry points of a peer-tunnel channel family, defined once for both families: each is a
// thin wrapper that hands the family's description to the link layer (peer_link.h). A family's
// utils file declares them in its header under its own prefix and defines them with
// PEER_LINK_ENTRY_POINTS; the link calls of its own tunnel stay in that file.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "peer_family/peer_family.h"
#include "mtunnel/tunnel_fields.h"
#include "peer_family/peer_link.h"

// A tunnel's link notification in the link layer's terms (the tunnels differ in the width and sign
// of the value).
template <class Notify>
peer_link_notice peer_link_notice_of(const Notify *n) {
    return peer_link_notice{n->type, static_cast<uint64_t>(n->value)};
}

// Defines, for the family `fam` (a peer_link_family) whose link notifications are `notify_t`,
// the entry points PREFIX_control_link_of, PREFIX_link_peer_id, the control-link and stream-link
// callbacks and routines, PREFIX_channel_data_of, PREFIX_active_link, PREFIX_record_of,
// PREFIX_format_check, PREFIX_on_media_channel_create, PREFIX_link_on_create,
// PREFIX_stream_link_create, PREFIX_rate_rule, PREFIX_send_media_event and
// PREFIX_factory_on_media_event.
#define PEER_LINK_ENTRY_POINTS(prefix, fam, notify_t)                                                        \
    mtunnel_link_cb *prefix##_control_link_of(media_channel *channel) {                                      \
        return peer_link_control_of(&fam, channel);                                                          \
    }                                                                                                        \
    std::string prefix##_link_peer_id(mtunnel_link_cb *link) {                                               \
        return peer_link_peer_id(&fam, link);                                                                \
    }                                                                                                        \
    int64_t prefix##_channel_link_on_data_routine(media_channel *channel, void *call, media_event *event) {  \
        return peer_link_ctrl_data_routine(channel, call, event);                                            \
    }                                                                                                        \
    int64_t prefix##_channel_link_on_notify_routine(media_channel *channel, void *call,                      \
                                                    media_event *event) {                                    \
        return peer_link_ctrl_notify_routine(channel, call, event);                                          \
    }                                                                                                        \
    void prefix##_channel_link_on_data(mtunnel_link_cb *link, void *user, const void *data, uint64_t len) {  \
        peer_link_ctrl_on_data(&fam, link, user, data, len);                                                 \
    }                                                                                                        \
    void prefix##_channel_link_on_notify(mtunnel_link_cb *link, void *user, const notify_t *n) {             \
        if (!n) return;                                                                                      \
        const peer_link_notice notice = peer_link_notice_of(n);                                              \
        peer_link_ctrl_on_notify(&fam, link, user, &notice);                                                 \
    }                                                                                                        \
    int64_t prefix##_stream_link_push_data(media_channel *channel, void *call, media_event *event) {         \
        return peer_link_stream_data_routine(channel, call, event);                                          \
    }                                                                                                        \
    int64_t prefix##_stream_link_on_notify_routine(media_channel *channel, void *call, media_event *event) { \
        return peer_link_stream_notify_routine(channel, call, event);                                        \
    }                                                                                                        \
    void prefix##_stream_link_on_data(mtunnel_link_cb *link, void *user, const void *data, uint64_t len) {   \
        peer_link_stream_on_data(&fam, link, user, data, len);                                               \
    }                                                                                                        \
    void prefix##_stream_link_on_notify(mtunnel_link_cb *link, void *user, const notify_t *n) {              \
        if (!n) return;                                                                                      \
        const peer_link_notice notice = peer_link_notice_of(n);                                              \
        peer_link_stream_on_notify(&fam, link, user, &notice);                                               \
    }                                                                                                        \
    peer_link_channel *prefix##_channel_data_of(media_channel *channel) {                                    \
        return peer_link_channel_of(&fam, channel);                                                          \
    }                                                                                                        \
    mtunnel_link_cb *prefix##_active_link(const peer_link_record *r) {                                       \
        return peer_link_active(&fam, r);                                                                    \
    }                                                                                                        \
    peer_link_record *prefix##_record_of(void *stream) {                                                     \
        return peer_link_record_of(&fam, stream);                                                            \
    }                                                                                                        \
    int64_t prefix##_format_check(const len_str &major, const len_str &minor, const void *format,            \
                                  uint64_t len, uint64_t valid_len) {                                        \
        return peer_family_format_check(major, minor, format, len, valid_len);                               \
    }                                                                                                        \
    int64_t prefix##_on_media_channel_create(media_channel *channel, media_event *event) {                   \
        return peer_link_channel_create(&fam, channel, event);                                               \
    }                                                                                                        \
    void prefix##_link_on_create(void *factory, mtunnel_link_cb *link, const void *data, uint64_t len) {     \
        peer_link_on_create(&fam, factory, link, data, len);                                                 \
    }                                                                                                        \
    int64_t prefix##_stream_link_create(media_istream *is, const char *mirror_peer_id,                       \
                                        uint64_t mirror_ctrl_link_id, media_event *event) {                  \
        return peer_link_stream_create(&fam, is, mirror_peer_id, mirror_ctrl_link_id, event);                \
    }                                                                                                        \
    int64_t prefix##_rate_rule(int64_t estimate, int64_t cap, int64_t min_kbps, int64_t max_kbps) {          \
        return peer_family_rate_rule(estimate, cap, min_kbps, max_kbps);                                     \
    }                                                                                                        \
    int64_t prefix##_send_media_event(mtunnel_link_cb *ctrl, mtunnel_link_cb *stream_link, const char *type, \
                                      const char *sub, media_params *params, media_event *event) {           \
        return peer_link_send_event(&fam, ctrl, stream_link, type, sub, params, event);                      \
    }                                                                                                        \
    int64_t prefix##_factory_on_media_event(media_channel *channel, mtunnel_link_cb *ctrl, media_params *p,  \
                                            media_event *event) {                                            \
        return peer_link_on_event(&fam, channel, ctrl, p, event);                                            \
    }

// A tunnel's description of a link's peer in the link layer's terms (the tunnels' records hold
// the same fields).
template <class Peer>
void peer_link_peer_from(const Peer &p, peer_link_peer *out) {
    static_assert(sizeof out->p2pid == sizeof p.p2pid && sizeof out->addr == sizeof p.addr);
    std::memcpy(out->p2pid, p.p2pid, sizeof p.p2pid);
    out->p2pid_len = p.p2pid_len;
    std::memcpy(out->addr, p.addr, sizeof p.addr);
    out->port = p.port;
}

// A tunnel's "get peer" call as the link layer's `peer` call.
template <class Peer, int64_t (*get)(mtunnel_link_cb *, Peer *)>
int64_t peer_link_peer_by(mtunnel_link_cb *link, peer_link_peer *out) {
    Peer p{};
    if (get(link, &p) != 0) return -1;
    peer_link_peer_from(p, out);
    return 0;
}

// The description a tunnel's call takes (its first argument, or its `N`th), and the record it fills.
template <class R, class... A>
std::tuple<std::remove_cv_t<std::remove_pointer_t<A>>...> peer_link_args_(R (*)(A...));
template <auto call, int N = 0>
using peer_link_arg_t = std::tuple_element_t<N, decltype(peer_link_args_(call))>;

// A tunnel's link calls in the link layer's terms, written once over the tunnel's own descriptions.
// `create`, `accept`, `get` and `get_info` are its calls. Where its descriptions keep what the link
// layer gives: `Open` {manager, instance, min kbps, max kbps, reference} of a new link, `Accept`
// {link, urgency, reference} of an acceptance, `Get` {manager, instance} of a lookup; `Info` where
// its record keeps {manager, own id, peer id, state, urgency, reference}. `open_more(param, open)`
// sets the rest of a new link's description: its urgency and what only that tunnel has. The
// callbacks of control links (`ctrl_*`) and of stream links (`stream_*`) are the family's.
template <auto create, auto accept, auto get, auto get_info, class Open, class Accept, class Get, class Info,
          auto open_more, auto ctrl_data, auto ctrl_notify, auto stream_data, auto stream_notify>
struct peer_link_calls {
    static mtunnel_link_cb *open(const peer_link_open *o) {
        peer_link_arg_t<create> lp{};
        Open::set(lp, o->manager, o->inst, o->min_kbps, o->max_kbps, o->user);
        lp.remote_p2pid = o->remote_p2pid;
        lp.remote_addr = o->remote_addr;
        lp.remote_port = o->remote_port;
        lp.proxy_addr = o->proxy_addr;
        lp.proxy_port = o->proxy_port;
        open_more(lp, o);
        lp.on_data = o->role == peer_link_role_ctrl ? ctrl_data : stream_data;
        lp.on_notify = o->role == peer_link_role_ctrl ? ctrl_notify : stream_notify;
        lp.data = o->data;
        lp.data_len = o->data_len;
        return create(&lp);
    }
    static int64_t accept_link(mtunnel_link_cb *link, uint32_t role, uint64_t urgent, void *user) {
        peer_link_arg_t<accept> ap{};
        Accept::set(ap, link, urgent, user);
        ap.on_data = role == peer_link_role_ctrl ? ctrl_data : stream_data;
        ap.on_notify = role == peer_link_role_ctrl ? ctrl_notify : stream_notify;
        return accept(&ap);
    }
    static mtunnel_link_cb *get_link(mtunnel_link_manage_cb *manager, mtunnel_cb *inst, len_str p2pid,
                                     uint32_t link_id) {
        peer_link_arg_t<get> gp{};
        Get::set(gp, manager, inst);
        gp.remote_p2pid = p2pid;
        gp.link_id = link_id;
        return get(&gp);
    }
    static int64_t info(mtunnel_link_cb *link, peer_link_info *out) {
        peer_link_arg_t<get_info, 1> i{};
        if (get_info(link, &i) != 0) return -1;
        Info::get(i, out->manager, out->own_id, out->peer_id, out->state, out->urgent, out->user);
        return 0;
    }
};

// The link calls of a tunnel, as the link layer's table.
template <auto open, auto accept, auto get, auto send, auto destroy, auto info, auto peer, auto status>
inline constexpr peer_link_ops peer_link_ops_of = {
    .open = open,
    .accept = accept,
    .get = get,
    .send = send,
    .destroy = destroy,
    .info = info,
    .peer = peer,
    .status = status,
};

// A family's home from its factory data (null: none), with its tunnel instance and scramble
// switch.
template <class FactoryData>
bool peer_link_home_from(const FactoryData *fd, mtunnel_cb *inst, uint64_t scramble, peer_link_home *out) {
    if (!fd) return false;
    out->send_class = fd->send_class;
    out->recv_class = fd->recv_class;
    out->video_min_kbps = fd->video_min_kbps;
    out->video_max_kbps = fd->video_max_kbps;
    out->inst = inst;
    out->scramble = scramble;
    return true;
}
