// p2pex_link: links, the independent streams that share one tunnel.
//
// Every tunnel of an instance gets a link manager (the instance's default `on_tunnel_create`).
// A link is opened by one side (`p2pex_link_create`), offered to the other side's
// `on_link_create` and accepted there (`p2pex_link_accept`); each side then sends messages on it
// (`p2pex_link_send`), delivered whole and in order to the other side's data callback. A link
// ends with `p2pex_link_destroy` on either side (the other side gets notification 2), or with its
// tunnel; the last link of a tunnel ends the tunnel.
//
// Every function may be called from any thread, also from inside the callbacks: each takes the
// module lock for its duration, and every callback runs with the lock released. A callback may
// run on the thread that caused it: notifications 11 and 13 on the sending thread, notification 3
// on the thread that creates, accepts or destroys a link, and on a tunnel to the instance itself
// the data callback on the sending thread; everything else on the thread that steps the instance.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"
#include "mp2pex/p2pex.h"

using p2pex_link_manage_cb = mtunnel_link_manage_cb;  // the link manager of one tunnel

// Notification types (the value is 0 unless said).
enum : int32_t {
    p2pex_link_connected = 1,          // the peer accepted; data sent before went out first
    p2pex_link_closed = 2,             // closed by the peer or with the tunnel: the handle is gone
    p2pex_link_rate = 3,               // value: the rate assigned to the link, kbit/s
    p2pex_link_overload = 11,          // unacknowledged bytes reached the overload threshold
    p2pex_link_overload_removed = 12,  // they fell to the overload-removed threshold
    p2pex_link_send_refused = 13,      // a send was refused at the reject threshold
};
struct p2pex_link_notify {
    int32_t type;
    uint64_t value;
};

// Data: the payload of one message of the peer, valid during the call.
typedef void (*p2pex_link_on_data_fn)(p2pex_link_cb *link, void *user, const void *data, uint64_t len);
typedef void (*p2pex_link_on_notify_fn)(p2pex_link_cb *link, void *user, const p2pex_link_notify *notify);

// Link option word.
enum : uint32_t { p2pex_link_normal = 0, p2pex_link_urgent = 1 };

// Description of a link to open. The tunnel is the one of `manager` when given; otherwise the
// instance's tunnel to `remote_p2pid` or to `remote_addr`:`remote_port`, created (through the
// proxy when one is given) when there is none.
struct p2pex_link_param {
    p2pex_link_manage_cb *manager;
    uint32_t link_id;  // set to 0: a new id is always taken
    p2pex_cb *inst;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    uint32_t min_bps, max_bps;  // rate range in kbit/s (1 kbit = 1024 bits); 0: none
    uint32_t option;            // p2pex_link_urgent or p2pex_link_normal
    // Thresholds of unacknowledged bytes (reject, overload, overload removed), or the times whose
    // worth of `max_bps` they are (ms); 0 each: derived (10, 7 and 2 s; 64/48/16 MiB without rate).
    uint64_t reject_bytes, overload_bytes, overload_removed_bytes;
    uint64_t reject_ms, overload_ms, overload_removed_ms;
    p2pex_link_on_data_fn on_data;
    p2pex_link_on_notify_fn on_notify;
    void *user;
    uint64_t data_len;  // bytes handed to the peer's `on_link_create` (copied)
    const void *data;
};

// Description of the acceptance of a link the peer opened; fields as above.
struct p2pex_link_accept_param {
    p2pex_link_cb *link;
    uint64_t reject_bytes, overload_bytes, overload_removed_bytes;
    uint64_t reject_ms, overload_ms, overload_removed_ms;
    p2pex_link_on_data_fn on_data;
    p2pex_link_on_notify_fn on_notify;
    void *user;
    uint32_t min_bps, max_bps;
    uint32_t option;
};

// Lookup: in `manager`'s links, or in those of the instance's tunnel to `remote_p2pid` (a tunnel
// known only by its address is not found this way). `link_id`: the link's id on this side.
struct p2pex_link_get_param {
    p2pex_link_manage_cb *manager;
    p2pex_cb *inst;
    len_str remote_p2pid;
    uint32_t link_id;
};

// The link, or null (logged). Before the tunnel is connected the link waits, and data sent on it
// is kept until the peer has accepted it.
p2pex_link_cb *p2pex_link_create(p2pex_link_param *param);
// 0, or -1 (not a link the peer opened and nobody accepted yet; or the peer is gone).
int64_t p2pex_link_accept(const p2pex_link_accept_param *param);
p2pex_link_cb *p2pex_link_get(const p2pex_link_get_param *param);
// Sends `buf1` then `buf2` as one message. The total length, or -1: a link offered by the peer and
// not accepted, the reject threshold reached (notification 13), or a refusal of the tunnel.
int64_t p2pex_link_send(p2pex_link_cb *link, const void *buf1, uint64_t len1, const void *buf2,
                        uint64_t len2);
// The status text of the link's tunnel; `*size` is the buffer size on entry and the text length on
// return. 0 or -1.
int64_t p2pex_link_get_status(p2pex_link_cb *link, char *buf, uint64_t *size);
// Ends the link (the peer gets notification 2; this side no notification). 0, or -1 for a handle
// that is not a live link (also one destroyed before).
int64_t p2pex_link_destroy(p2pex_link_cb *link);

// What a link is and carries, for its user (read under the lock).
struct p2pex_link_info {
    p2pex_link_manage_cb *manager;  // to open more links in the same tunnel
    uint32_t own_id, peer_id;       // the id on this side, and on the peer's
    uint32_t state;                 // 1 waiting for the tunnel, 2 offered, 3 connect sent, 4 connected
    uint32_t option;
    uint32_t min_kbps, max_kbps, assigned_kbps;
    uint64_t size_in_queue;  // bytes handed to the tunnel and not yet acknowledged
    uint64_t unacked;        // messages of these
    uint64_t queued;         // messages kept until the link is connected
    uint64_t sent_messages, sent_bytes, received_messages, received_bytes, refused;
    uint64_t reject, overload, overload_removed;  // thresholds in bytes
    p2pex_tunnel_cb *tunnel;
    void *user;  // the owner's reference, as its callbacks get it
};
// 0, or -1 for a handle that is not a live link.
int64_t p2pex_link_get_info(p2pex_link_cb *link, p2pex_link_info *info);

// The peer at the far end of a link's tunnel: its id (empty while the tunnel is known only by
// address) and its current address as dotted text and port.
struct p2pex_link_peer {
    char p2pid[257];
    uint64_t p2pid_len;
    char addr[16];
    uint16_t port;
};
// 0, or -1 for a handle that is not a live link.
int64_t p2pex_link_get_peer(p2pex_link_cb *link, p2pex_link_peer *peer);

// The instance's default `on_tunnel_create`: gives the tunnel a link manager. A program with an
// `on_tunnel_create` of its own may call it to keep links on its tunnels.
void p2pex_link_manage_on_tunnel_create(void *ref, p2pex_tunnel_cb *tunnel);
