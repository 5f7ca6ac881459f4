// utp: the second UDP peer tunnel, the twin of rtdp on the same tunnel core (mtunnel). An
// instance is one local endpoint named by its peer id (`p2pid`); it owns the sockets, the tunnels
// to its peers (direct, through a proxy peer that relays the first connect messages, or to itself)
// and the timers. Nothing runs by itself: the owner calls utp_wait again and again (or sets
// `own_thread`), each call being one pass that waits on the sockets, runs due timers, reads and
// dispatches datagrams, drains send queues and frees what ended during the pass.
//
// One lock for all utp instances of the process (never shared with rtdp) guards every instance
// and tunnel. Public functions take it; a pass releases it while it waits on its sockets and
// around the callbacks of tunnels that the link layer does not own.
//
// Datagrams: an 8-byte header (version 2 plain, 3 scrambled by the keyless scrambler; the
// checksum of the plain datagram in bytes 6-7; 14-bit message numbers, 0x4000 for none), then a
// body by type: 1 connect, 2 release, 3 keep-alive, 10 data, 11 ack, 12 ack request. Data, acks
// and ack requests carry the reliable delivery: messages of up to 16 MiB cut into fragments of
// 1244 bytes on two queues (urgent, normal), at most 64 in flight per queue, acknowledged by
// in-order points and bitmaps, sent again after 2000 ms or at once when a later datagram is known
// to have arrived, and paced (`send_uniform`, peers at public addresses) by the tunnel's bandwidth
// estimator. A tunnel's link layer reaches them through the module's internal header.
//
// Tests and stand-in programs reach the seams (clock, datagram filter, local IPv4 address,
// no_wait) through the trailing `seams` of `utp_param`, null in production.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"
#include "mtunnel/tunnel.h"

using utp_cb = mtunnel_cb;        // instance: tag "p2pa", "p2pi" once destroyed
struct tunnel_cb;                 // one tunnel to a peer
using link_cb = mtunnel_link_cb;  // a link over a tunnel (the link layer, utp_link.h)

// What a tunnel reports to its owner: type 1 connected, 2 message delivered {ref, size (user
// bytes), delay}, 3 inactive {reason: the silent flag}, 4 bandwidth {kbps (valid bandwidth),
// unlimited}; fields a type does not use are 0.
using utp_tunnel_notice = mtunnel_notify;
enum : int32_t {
    utp_notice_connected = mtunnel_notify_connected,
    utp_notice_delivered = mtunnel_notify_acked,
    utp_notice_inactive = mtunnel_notify_inactive,
    utp_notice_bandwidth = mtunnel_notify_bandwidth,
};

typedef void (*utp_on_tunnel_create_fn)(void *ref, tunnel_cb *tunnel);
typedef void (*utp_on_link_create_fn)(void *ref, link_cb *link, const void *data, uint64_t len);
// Forwarded data for this peer: the sender's p2pid and the data.
typedef void (*utp_on_forward_data_fn)(void *ref, const char *from, uint64_t from_len, const void *data,
                                       uint64_t len);
// A forward's answer: its 8-byte cookie, the answering p2pid and the result text.
typedef void (*utp_on_forward_ack_fn)(const uint8_t *cookie, const char *from, uint64_t from_len,
                                      const char *result, uint64_t result_len);
typedef void (*utp_tunnel_on_data_fn)(void *ref, const void *data, uint64_t len);
typedef void (*utp_tunnel_on_notice_fn)(void *ref, const utp_tunnel_notice *notice);

using utp_seams = mtunnel_seams;

// Create description; read during utp_create only.
struct utp_param {
    len_str p2pid;          // this peer's id, not empty
    uint32_t proxy_local;   // non-zero: bind the fixed ports and relay connects for other peers
    uint32_t proxy_ip;      // local address of the fixed ports, network order; 0: any
    int64_t *proxy_port;    // the fixed ports (0: one the system picks)
    uint64_t port_counts;   // number of fixed ports
    uint64_t wait_time;     // longest wait of one pass in ms; 0: 10
    uint64_t send_uniform;  // paced sending
    uint64_t own_thread;    // non-zero: the instance runs its passes on a thread of its own
    utp_on_tunnel_create_fn on_tunnel_create;  // null: the link layer's (utp_link_manage_on_tunnel_create)
    utp_on_link_create_fn on_link_create;
    utp_on_forward_data_fn on_forward_data;
    utp_on_forward_ack_fn on_forward_ack;
    void *tunnel_create_ref;
    void *link_create_ref;
    void *forward_data_ref;
    const utp_seams *seams;  // null in production
};

// The instance, or null (logged). A fixed port that cannot be bound fails the creation.
utp_cb *utp_create(const utp_param *param);
// Ends every tunnel (silently) and frees the instance at the end of the pass that runs now (a
// pass of another thread waiting on its sockets, or one run here). 0, or -1 for a handle that is
// not an active instance, also a freed one ("fail when utp_cb_check_valid").
int64_t utp_destroy(utp_cb *inst);
// One pass: 0; non-zero without a pass when the handle is not an active instance (also a freed one).
int64_t utp_wait(utp_cb *inst);

// Installs a tunnel's data and notice callbacks (normally from `on_tunnel_create`). With
// `link_owned` set both run with the lock held (the link layer's tunnels); otherwise with it
// released. 0, or -1 for a tunnel that is no longer active.
int64_t utp_tunnel_set_callbacks(tunnel_cb *tunnel, utp_tunnel_on_data_fn on_data,
                                 utp_tunnel_on_notice_fn on_notice, void *ref, uint64_t link_owned);
