// p2pex: the UDP peer tunnel. An instance is one local endpoint named by its peer id (`p2pid`);
// it owns the sockets, the tunnels to its peers and the timers. Nothing runs by itself: the owner
// calls p2pex_wait again and again (or sets `own_thread`), each call being one schedule step that
// waits on the sockets, runs due timers, reads and dispatches datagrams, drains send queues and
// frees what ended during the step.
//
// One module lock per protocol guards every instance, tunnel and link of the process. Public
// functions take it; a step releases it while it waits on its sockets and around user callbacks
// (tunnel and link records stay alive meanwhile through reference counts).
//
// Tests and the stand-in programs reach three seams through `p2pex_param::seams` (null in
// production): the clock, a filter on every datagram, and the local IPv4 address that connect
// messages carry.
//
// The instance, its step and the tunnel state machine are the tunnel core's (mtunnel), which the
// utp tunnel shares; rtdp gives it its bytes, its delivery and its links.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"
#include "mp2pex/p2pex_frame.h"
#include "mtunnel/tunnel.h"

using p2pex_cb = mtunnel_cb;            // instance
struct p2pex_tunnel_cb;                 // tunnel
using p2pex_link_cb = mtunnel_link_cb;  // link (the link layer, shared with utp)

// What a tunnel reports to its notify callback; fields a type does not use are 0.
enum : int32_t {
    p2pex_notify_connected = mtunnel_notify_connected,
    p2pex_notify_acked = mtunnel_notify_acked,          // {ref, size, delay}
    p2pex_notify_inactive = mtunnel_notify_inactive,    // {reason}: 1 ended locally, 0 otherwise
    p2pex_notify_bandwidth = mtunnel_notify_bandwidth,  // {kbps, unlimited}
};
using p2pex_tunnel_notify = mtunnel_notify;

typedef void (*p2pex_on_tunnel_create_fn)(void *ref, p2pex_tunnel_cb *tunnel);
typedef void (*p2pex_on_link_create_fn)(void *ref, p2pex_link_cb *link, const void *data, uint64_t len);
using p2pex_tunnel_on_data_fn = mtunnel_on_data_fn;
using p2pex_tunnel_on_notify_fn = mtunnel_on_notify_fn;

// Datagram filter: sees every datagram an instance sends (before sendto) and receives (after
// recvfrom), with the module lock held. It may rewrite `peer` (the destination, or the source the
// instance will see) and answers one verdict.
enum : uint64_t { p2pex_dir_send = mtunnel_dir_send, p2pex_dir_recv = mtunnel_dir_recv };
enum : int64_t {
    p2pex_filter_pass = mtunnel_filter_pass,
    p2pex_filter_drop = mtunnel_filter_drop,                // a sent datagram looks sent
    p2pex_filter_hold = mtunnel_filter_hold,                // kept until `hold_until`, then sent or handled
    p2pex_filter_fail = mtunnel_filter_fail,                // send only: sendto fails (not a would-block)
    p2pex_filter_would_block = mtunnel_filter_would_block,  // send only: the frame is queued
};
using p2pex_datagram = mtunnel_datagram;
using p2pex_filter = mtunnel_filter;
using p2pex_seams = mtunnel_seams;

// Create description; the instance copies what it keeps.
struct p2pex_param {
    len_str p2pid;         // own peer id, not empty
    uint64_t proxy_local;  // non-zero: relay connect messages and listen on `ports`
    uint32_t proxy_ip;     // address the fixed ports are bound to, network order; 0: any
    int64_t *ports;        // fixed ports (0: one chosen by the system)
    uint64_t port_counts;
    uint64_t wait_time;  // longest socket wait of a step in ms; 0: 10
    uint64_t send_uniform;
    uint64_t own_thread;  // non-zero: the instance runs its steps on a thread of its own
    p2pex_on_tunnel_create_fn on_tunnel_create;
    p2pex_on_link_create_fn on_link_create;
    void *tunnel_create_ref;
    void *link_create_ref;
    const p2pex_seams *seams;  // null in production
};

// Instance or null (logged).
p2pex_cb *p2pex_create(const p2pex_param *param);
// Requests destruction: every tunnel ends (reason 1) and the instance is freed at the end of the
// step that runs now, or, from a callback inside a step, at the end of that step. 0, or -1 for a
// handle that is not an alive instance (also a freed one).
int64_t p2pex_destroy(p2pex_cb *inst);
// One schedule step: 0; 1 when the handle is not an alive instance (also a freed one).
int64_t p2pex_wait(p2pex_cb *inst);

// Installs a tunnel's callbacks (normally from `on_tunnel_create`). With `direct_call` set both
// callbacks run with the module lock held; otherwise with it released. 0, or -1 for a tunnel
// that is no longer usable.
int64_t p2pex_tunnel_set_callbacks(p2pex_tunnel_cb *tunnel, p2pex_tunnel_on_data_fn on_data,
                                   p2pex_tunnel_on_notify_fn on_notify, void *user, uint64_t direct_call);
