// Records and module-private functions of the rtdp tunnel. Everything here runs with the
// protocol's module lock held unless a comment says otherwise; the link layer and the tests use
// these directly.
//
// The instance, its sockets, its step and the tunnel state machine are the tunnel core's
// (mtunnel/tunnel_internal.h): this header names them for rtdp and adds what rtdp keeps per
// tunnel (its delivery lanes, its estimate and its link manager) and its link layer.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"
#include "mcore/speed_statistic.h"
#include "mcore/timer_ex.h"
#include "mp2pex/p2pex.h"
#include "mp2pex/p2pex_bw.h"
#include "mp2pex/p2pex_link.h"
#include "mtunnel/tunnel_internal.h"
#include "mtunnel/tunnel_link.h"

// Log line with the bracketed time in front, through the protocol's log module.
#define P2PEX_LOG MTUNNEL_LOG
// A peer id in a log line: its address, length and at most 64 bytes, "..." when longer.
#define P2PEX_LS_FMT MTUNNEL_LS_FMT
#define P2PEX_LS_ARGS MTUNNEL_LS_ARGS
#define P2PEX_TUNNEL_FMT MTUNNEL_TUNNEL_FMT
#define P2PEX_TUNNEL_ARGS MTUNNEL_TUNNEL_ARGS
#define P2PEX_CB_FMT MTUNNEL_CB_FMT
#define P2PEX_CB_ARGS MTUNNEL_CB_ARGS
inline constexpr auto &p2pex__cut64 = mtunnel__cut64;

// Tags: the last letter changes as a record is ended.
inline constexpr auto &p2pex_tag_alive = mtunnel_tag_alive;
inline constexpr auto &p2pex_tag_ending = mtunnel_tag_ending;
inline constexpr auto &p2pex_tag_tunnel = mtunnel_tag_tunnel;
inline constexpr auto &p2pex_tag_tunnel_inactive = mtunnel_tag_tunnel_inactive;
inline constexpr auto &p2pex_tag_tunnel_freed = mtunnel_tag_tunnel_freed;
inline constexpr auto &p2pex_tag_manager = mtunnel_tag_manager;
inline constexpr auto &p2pex_tag_manager_inactive = mtunnel_tag_manager_inactive;
inline constexpr auto &p2pex_tag_link = mtunnel_tag_link;
inline constexpr auto &p2pex_tag_link_inactive = mtunnel_tag_link_inactive;
inline constexpr auto &p2pex_tag_link_freed = mtunnel_tag_link_freed;
inline constexpr auto &p2pex__tag_is = mtunnel__tag_is;

using p2pex_node = mtunnel_node;
using p2pex_ring = mtunnel_ring;
using p2pex_module = mtunnel_module;
using p2pex_queued = mtunnel_queued;
using p2pex_socket_cb = mtunnel_socket_cb;
using p2pex_recv_buf = mtunnel_recv_buf;
using p2pex_addr_entry = mtunnel_addr_entry;
using p2pex_held = mtunnel_held;
using p2pex_msg_buf = mtunnel_msg_buf;
using p2pex_thread_sync = mtunnel_thread_sync;
using p2pex_socket_param = mtunnel_socket_param;
using p2pex_tunnel_param = mtunnel_tunnel_param;

enum : uint32_t { p2pex_mode_direct = mtunnel_mode_direct, p2pex_mode_proxy = mtunnel_mode_proxy };
enum : uint32_t {
    p2pex_role_initiator = mtunnel_role_initiator,
    p2pex_role_responder = mtunnel_role_responder
};
enum : uint32_t {
    p2pex_state_none = mtunnel_state_none,
    p2pex_state_via_proxy = mtunnel_state_via_proxy,
    p2pex_state_direct = mtunnel_state_direct,
    p2pex_state_connected = mtunnel_state_connected,
    p2pex_state_scanning = mtunnel_state_scanning,
};

// The receiving side of one delivery lane.
struct p2pex_lane_recv {
    uint16_t cumulative = 0;  // last fragment number received in unbroken order
    uint16_t start = 0;       // slot of fragment cumulative + 1
    uint16_t span = 0;        // highest occupied offset + 1
    p2pex_recv_buf *slots[p2pex_lane_span] = {};
    p2pex_ring ready;  // received buffers in order, waiting for reassembly
    // How far the message at the front of `ready` has been summed up (resumed on the next call).
    p2pex_node *scanned = nullptr;
    uint64_t scanned_bytes = 0, scanned_count = 0;
    speed_statistic *speed = nullptr;  // received payload bytes
};

// A message accepted for sending, until all its fragments are acknowledged.
struct p2pex_msg {
    uint64_t ref = 0;
    uint64_t outstanding = 0;  // fragments not yet acknowledged
    uint64_t accepted = 0;     // instance tick
    uint64_t size = 0;
    p2pex_node node;  // in its lane's message ring
};

// One fragment of a message: queued (number 10000), then in flight until acknowledged. The frame
// is kept whole so that it can be sent again; the ack block is rebuilt behind the payload at
// every send.
struct p2pex_frag {
    p2pex_msg *msg = nullptr;
    bool urgent = false;
    uint16_t number = p2pex_seq_none;
    uint64_t frame_len = 0;   // 12 + payload
    uint64_t user_bytes = 0;  // payload bytes that came from the message's second and third part
    uint64_t last_send = 0;
    p2pex_node node;  // in the lane's queued or in-flight ring
    uint8_t frame[p2pex_frame_max];
};

// The sending side of one delivery lane.
struct p2pex_lane_send {
    uint16_t last_assigned = 0;        // number of the last fragment sent for the first time
    uint16_t acked_through = 0;        // every fragment up to this one is acknowledged
    p2pex_ring messages;               // not yet fully acknowledged, oldest first
    p2pex_ring inflight;               // sent, unacknowledged, by last send time (oldest first)
    p2pex_ring queued;                 // not yet sent
    speed_statistic *speed = nullptr;  // acknowledged user bytes
};

enum : uint64_t {
    p2pex_msg_max = 16 * 1024 * 1024,                 // largest message a tunnel sends or reassembles
    p2pex_msg_buf_initial = mtunnel_msg_buf_initial,  // the smallest message buffer
    p2pex_window = 50,                                // fragments in flight per lane
};

// An rtdp tunnel: the core's record, then its delivery lanes, its estimate and its link manager.
struct p2pex_tunnel_cb : mtunnel_tunnel_cb {
    p2pex_lane_recv recv_urgent, recv_normal;
    p2pex_lane_send send_urgent, send_normal;
    std::unordered_map<uint16_t, p2pex_frag *> frags;  // in flight, by fragment number
    uint64_t receipts = 0;                             // data fragments received since the last ack
    uint64_t acks_since_advance = 0;                   // acks sent since the last in-order advance
    p2pex_bw bw;                                       // estimate, pacing, retransmission time-out
    uint64_t demand_kbps = 0;                          // what the link layer's links ask for (minimum rates)
    uint64_t total_sends = 0, total_retransmissions = 0;  // fragment sends since creation
    // Why sending stopped: milliseconds (instance ticks) in which the pacing, a full window or a
    // busy socket held the sender with data waiting, and the last tick each was counted in.
    uint64_t paced_holds = 0, window_holds = 0, socket_holds = 0;
    uint64_t paced_tick = 0, window_tick = 0, socket_tick = 0;
};
// The rtdp record of a core tunnel (every tunnel of an rtdp instance is one).
inline p2pex_tunnel_cb *p2pex__tunnel(mtunnel_tunnel_cb *t) {
    return static_cast<p2pex_tunnel_cb *>(t);
}

// ---- Links -------------------------------------------------------------------------------------
//
// The link layer is the tunnel core's (mtunnel/tunnel_link.h): rtdp gives it its 4-byte data
// header, its delivery and its texts (p2pex_link_proto).

// The rtdp description of the shared link layer.
const mtunnel_link_proto *p2pex_link_proto();

inline constexpr auto &p2pex_link_manage__create = mtunnel_link_manage__create;
inline constexpr auto &p2pex_link_manage__on_tunnel_data = mtunnel_link_manage__on_tunnel_data;
inline constexpr auto &p2pex_link_manage__on_tunnel_notify = mtunnel_link_manage__on_tunnel_notify;
inline constexpr auto &p2pex_link_manage__modify_bandwidth = mtunnel_link_manage__modify_bandwidth;
inline constexpr auto &p2pex_link_manage__inactive = mtunnel_link_manage__inactive;
inline constexpr auto &p2pex_link_manage__destroy = mtunnel_link_manage__destroy;
// A link of a description, its acceptance and its lookup, with the module lock held: what the
// public calls of p2pex_link.h and the connect handler do under the lock.
inline p2pex_link_cb *p2pex_link__create(const mtunnel_link_param *param) {
    return mtunnel_link__create(p2pex_link_proto(), param);
}
inline int64_t p2pex_link__accept(const mtunnel_link_accept_param *param) {
    return mtunnel_link__accept(param);
}
inline p2pex_link_cb *p2pex_link__get(const mtunnel_link_get_param *param) {
    return mtunnel_link__get(p2pex_link_proto(), param);
}
inline constexpr auto &p2pex_link__adjust_param = mtunnel_link__adjust_param;
inline constexpr auto &p2pex_link__send_msg_connect = mtunnel_link__send_msg_connect;
inline constexpr auto &p2pex_link__send_msg_connect_ack = mtunnel_link__send_msg_connect_ack;
inline constexpr auto &p2pex_link__send_msg_release = mtunnel_link__send_msg_release;
inline constexpr auto &p2pex_link__send_msg_data = mtunnel_link__send_msg_data;
inline constexpr auto &p2pex_link__on_msg_connect = mtunnel_link__on_msg_connect;
inline constexpr auto &p2pex_link__on_msg_connect_ack = mtunnel_link__on_msg_connect_ack;
inline constexpr auto &p2pex_link__inactive = mtunnel_link__inactive;
inline constexpr auto &p2pex_link__on_msg_data = mtunnel_link__on_msg_data;
inline constexpr auto &p2pex_link__on_data_acked = mtunnel_link__on_data_acked;
inline constexpr auto &p2pex_link__update_send_rate = mtunnel_link__update_send_rate;
inline constexpr auto &p2pex_link__destroy = mtunnel_link__destroy;
// The end of a schedule step: links to close, then links, managers (and tunnels, by the caller).
void p2pex_link__step_end(p2pex_cb *inst);
// Frees the links and managers an instance still holds (instance teardown).
void p2pex_link__free_all(p2pex_cb *inst);

// Module and instance.
p2pex_module *p2pex__module(const p2pex_proto *P);
inline constexpr auto &p2pex__alive = mtunnel__alive;  // in the registry (not yet freed); no dereference
// The rtdp instance of a create description (module lock held).
p2pex_cb *p2pex__create(const p2pex_proto *P, const p2pex_param *param);
p2pex_cb *p2pex_create_with(const p2pex_proto *P, const p2pex_param *param);
inline constexpr auto &p2pex__schedule = mtunnel__schedule;
inline constexpr auto &p2pex__destroy = mtunnel__destroy;
inline constexpr auto &p2pex__clock = mtunnel__clock;
// Starts a timer `ms` after the instance's current time (one-shot unless `mode` says otherwise).
inline timer_ex *p2pex__timer(p2pex_cb *inst, uint64_t ms, timer_ex_on_timer fn, void *data,
                              uint64_t mode = timer_ex_oneshot) {
    return mtunnel__timer(inst, ms, fn, data, mode);
}
// A message buffer of at least `size` bytes for one delivery, or null (logged by the caller).
inline constexpr auto &p2pex__msg_buf_take = mtunnel__msg_buf_take;
inline constexpr auto &p2pex__msg_buf_put = mtunnel__msg_buf_put;
inline constexpr auto &p2pex__timer_stop = mtunnel__timer_stop;

// Sockets.
inline constexpr auto &p2pex_socket__create = mtunnel_socket__create;
inline constexpr auto &p2pex_socket__release = mtunnel_socket__release;  // one use less; closed at 0
// sendto through the filter: bytes sent, or -1 with errno (EAGAIN for a would-block).
inline constexpr auto &p2pex__sock_send = mtunnel__sock_send;
inline constexpr auto &p2pex__on_send = mtunnel__on_send;
// A receive buffer that a tunnel kept goes back to the pool.
inline constexpr auto &p2pex__recv_buf_free = mtunnel__recv_buf_free;
// Handles one datagram as if read from `s` (held datagrams, fuzzing).
inline constexpr auto &p2pex__deliver = mtunnel__deliver;
inline constexpr auto &p2pex__get_sockaddr_in_by_addr = mtunnel__get_sockaddr_in_by_addr;
inline constexpr auto &p2pex__get_local_addr = mtunnel__get_local_addr;
inline constexpr auto &p2pex__addr_key = mtunnel__addr_key;

// Calls `fn` with the lock released (held on entry and on return); the instance is not freed
// meanwhile.
inline constexpr auto &p2pex__call_unlocked = mtunnel__call_unlocked;
template <typename F>
void p2pex__unlocked(p2pex_cb *inst, F &&f) {
    mtunnel__unlocked(inst, std::forward<F>(f));
}

// Frames.
inline constexpr auto &p2pex_tunnel__send_msg = mtunnel_tunnel__send_msg;
inline constexpr auto &p2pex__send_msg_release = mtunnel__send_msg_release;
inline constexpr auto &p2pex__on_recv = mtunnel__on_recv;
int64_t p2pex_tunnel__build_ack_bitmap(p2pex_tunnel_cb *t, uint8_t *hdr, uint8_t *out, int64_t room);
int64_t p2pex_tunnel__send_msg_ack(p2pex_tunnel_cb *t);

// Delivery. Messages are cut into fragments of at most 1270 bytes and sent on one of two lanes
// (urgent, normal) with at most 50 fragments in flight each; the peer acknowledges them with ack
// blocks; lost fragments are sent again.
// The message size, or -1 (not usable, empty, over 16 MiB, or no memory: nothing is queued).
int64_t p2pex_tunnel__send_user_data(p2pex_tunnel_cb *t, const void *p0, uint64_t l0, const void *p1,
                                     uint64_t l1, const void *p2, uint64_t l2, uint64_t ref, bool urgent);
int64_t p2pex_tunnel__transmit(p2pex_tunnel_cb *t, uint16_t tail, bool urgent);
int64_t p2pex_tunnel__send_fragment(p2pex_tunnel_cb *t, p2pex_frag *frag);
int64_t p2pex_tunnel__on_msg_ack(p2pex_tunnel_cb *t, const uint8_t *frame, uint64_t offset, uint64_t len);
int64_t p2pex_tunnel__on_frag_acked(p2pex_tunnel_cb *t, uint16_t number);
int64_t p2pex_tunnel__on_msg_data(p2pex_tunnel_cb *t, p2pex_recv_buf *b, const uint8_t *frame, bool gap);
int64_t p2pex_tunnel__on_user_data(p2pex_tunnel_cb *t, bool urgent);
int64_t p2pex_tunnel__send_msg_ack_req(p2pex_tunnel_cb *t);
void p2pex_tunnel__on_timeout_transmit(void *tunnel);
void p2pex_tunnel__on_timeout_ack(void *tunnel);
// Lane state and statistics of a new tunnel: 0, or -1 (logged by the caller).
int64_t p2pex_tunnel__delivery_init(p2pex_tunnel_cb *t);
// Frees the messages, fragments and statistics of a tunnel (no notification); its kept receive
// buffers go back to the pool, or are freed with `to_pool` false.
void p2pex_tunnel__delivery_free(p2pex_tunnel_cb *t, bool to_pool);

// Bandwidth estimate.
int64_t p2pex_tunnel__bw_calc(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__count_acked(p2pex_tunnel_cb *t, uint64_t bytes, uint64_t delay, bool complete);
// The status text into `buf`; `*size` is its size on entry and the text length on return.
int64_t p2pex_tunnel__get_status(p2pex_tunnel_cb *t, char *buf, uint64_t *size);
int64_t p2pex_tunnel__disable_ulimited_bandwidth(p2pex_tunnel_cb *t);
// Hands a complete message to the tunnel's data callback (directly or with the lock released).
inline constexpr auto &p2pex_tunnel__data = mtunnel_tunnel__data;

// Establishment.
p2pex_tunnel_cb *p2pex_tunnel__create(const p2pex_tunnel_param *p);
p2pex_tunnel_cb *p2pex_tunnel__get(const p2pex_tunnel_param *p);
inline constexpr auto &p2pex_tunnel__connect = mtunnel_tunnel__connect;
inline constexpr auto &p2pex_tunnel__send_msg_connect = mtunnel_tunnel__send_msg_connect;
inline constexpr auto &p2pex_tunnel__send_msg_connect_back = mtunnel_tunnel__send_msg_connect_back;
inline int64_t p2pex_tunnel__on_msg_connect(p2pex_socket_cb *s, p2pex_recv_buf *b, uint8_t *f, uint64_t len,
                                            const p2pex_addr *from) {
    // rtdp's scramble flag comes from the peer's capability, not from the form of the message.
    return mtunnel_tunnel__on_msg_connect(s, b, f, len, from, false);
}
inline constexpr auto &p2pex_tunnel__forward_msg_connect = mtunnel_tunnel__forward_msg_connect;
inline constexpr auto &p2pex_tunnel__add_remote_addr = mtunnel_tunnel__add_remote_addr;
inline constexpr auto &p2pex_tunnel__on_connected = mtunnel_tunnel__on_connected;
inline constexpr auto &p2pex_tunnel__start_timer_connect = mtunnel_tunnel__start_timer_connect;
inline constexpr auto &p2pex_tunnel__on_timeout_connect = mtunnel_tunnel__on_timeout_connect;

// Keep-alive and teardown.
inline constexpr auto &p2pex_tunnel__inactive = mtunnel_tunnel__inactive;
inline constexpr auto &p2pex_tunnel__destroy = mtunnel_tunnel__destroy;
inline constexpr auto &p2pex_tunnel__send_msg_release = mtunnel_tunnel__send_msg_release;
inline constexpr auto &p2pex_tunnel__send_msg_keepalive = mtunnel_tunnel__send_msg_keepalive;
// An ack request is answered by an ack.
int64_t p2pex_tunnel__on_msg_keepalive(p2pex_tunnel_cb *t);
inline constexpr auto &p2pex_tunnel__on_timeout_keepalive = mtunnel_tunnel__on_timeout_keepalive;
inline constexpr auto &p2pex_tunnel__on_timeout_release = mtunnel_tunnel__on_timeout_release;
// Hands a notification to the tunnel's notify callback (directly or with the lock released).
inline constexpr auto &p2pex_tunnel__notify = mtunnel_tunnel__notify;
