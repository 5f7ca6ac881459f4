// mtunnel: the core of the UDP peer tunnels, shared by rtdp (mp2pex) and utp (mutp).
//
// An instance is one local endpoint named by its peer id (`p2pid`); it owns the sockets, the
// tunnels to its peers and the timers. Nothing runs by itself: the owner calls the protocol's wait
// function again and again (or asks for an own thread), each call being one pass that waits on
// the sockets, runs due timers, reads and dispatches datagrams, drains send queues and frees what
// ended during the pass. A tunnel is connected by the state machine both protocols share (direct
// addresses, a proxy peer that relays the first connect messages, private and public addresses,
// a port scan in a test mode), kept alive and released after silence.
//
// One module lock per protocol guards every instance, tunnel and link of that protocol in the
// process. Public functions take it; a pass releases it while it waits on its sockets and around
// user callbacks (tunnel and link records stay alive meanwhile through reference counts).
//
// This header holds what the protocols' public interfaces show of the core: the notification
// record of a tunnel and the seams through which tests and stand-in programs reach an instance.
#pragma once
#include <cstdint>

#include "mtunnel/tunnel_frame.h"

struct mtunnel_cb;              // instance
struct mtunnel_tunnel_cb;       // tunnel (each protocol's tunnel record derives from it)
struct mtunnel_link_cb;         // link: one of the numbered message channels over a tunnel
struct mtunnel_link_manage_cb;  // the link manager of one tunnel

// What a tunnel reports to its notify callback; fields a type does not use are 0.
enum : int32_t {
    mtunnel_notify_connected = 1,
    mtunnel_notify_acked = 2,      // {ref, size, delay}: a message was delivered
    mtunnel_notify_inactive = 3,   // {reason}: 1 ended locally (silent), 0 otherwise
    mtunnel_notify_bandwidth = 4,  // {kbps, unlimited}
};
struct mtunnel_notify {
    int32_t type;
    uint64_t ref;
    uint64_t kbps;
    uint64_t unlimited;
    uint64_t size;
    uint64_t delay;
    uint64_t reason;
};

typedef void (*mtunnel_on_data_fn)(void *user, const void *data, uint64_t len);
typedef void (*mtunnel_on_notify_fn)(void *user, const mtunnel_notify *notify);

// Datagram filter: sees every datagram an instance sends (before sendto) and receives (after
// recvfrom), with the module lock held. It may rewrite `peer` (the destination, or the source the
// instance will see) and answers one verdict.
enum : uint64_t { mtunnel_dir_send = 1, mtunnel_dir_recv = 2 };
enum : int64_t {
    mtunnel_filter_pass = 0,
    mtunnel_filter_drop = 1,         // a sent datagram looks sent
    mtunnel_filter_hold = 2,         // kept until `hold_until` (instance clock), then sent or handled
    mtunnel_filter_fail = 3,         // send only: sendto fails (not a would-block)
    mtunnel_filter_would_block = 4,  // send only: sendto would block, the datagram is queued
};
struct mtunnel_datagram {
    uint64_t dir;
    uint64_t now;        // instance clock (milliseconds)
    mtunnel_addr local;  // the socket: the instance's local IPv4 address and the bound port
    mtunnel_addr peer;   // destination or source; may be rewritten
    const uint8_t *data;
    uint64_t len;
    uint64_t hold_until;  // out, for mtunnel_filter_hold
    uint64_t copies;      // out: extra copies of a passed or held datagram (duplicates), each held
                          // until `dup_at` (0: the next pass)
    uint64_t dup_at;
    const mtunnel_proto *proto;  // the instance's protocol (codecs for looking into the datagram)
    uint64_t now_us;             // instance clock in microseconds
    uint64_t hold_until_us;      // out, for mtunnel_filter_hold: when not 0, instead of `hold_until`
};
struct mtunnel_filter {
    int64_t (*fn)(void *ref, mtunnel_datagram *d);  // null: everything passes
    void *ref;
};

struct mtunnel_seams {
    uint64_t (*clock)(void *ref);  // millisecond tick; null: mtime_steady_ms (or clock_us / 1000)
    void *clock_ref;
    mtunnel_filter filter;
    uint32_t local_ip;  // IPv4 address (host order) written into connect messages; 0: the host's
    uint64_t no_wait;   // non-zero: passes never sleep on their sockets (for a virtual clock)
    // Microsecond tick (arrival and send times of the bandwidth estimate, held datagrams); null:
    // the millisecond clock x 1000 when `clock` is set, else mtime_steady_us.
    uint64_t (*clock_us)(void *ref);
    void *clock_us_ref;
};
