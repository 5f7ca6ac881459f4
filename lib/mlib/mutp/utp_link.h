// utp_link: links, the numbered message channels multiplexed over one utp tunnel, with their flow
// control and their share of the tunnel's bandwidth.
//
// Every tunnel of an instance gets a link manager (the instance's default `on_tunnel_create`,
// utp_link_manage_on_tunnel_create). A link is opened by one side (`utp_link_create`, which finds
// or creates the tunnel to the peer), offered to the other side's `on_link_create` with the
// connect data, and accepted there (`utp_link_accept`) or destroyed; each side then sends
// messages on it (`utp_link_send`), delivered whole and in order to the other side's `on_data`.
// A link ends with `utp_link_destroy` on either side (the peer's owner gets notice 2, this side's
// none), or with its tunnel; the last link of a tunnel ends the tunnel.
//
// Messages sent before the peer accepted (states 1 and 3) wait and go out first, in order; the
// inviter's owner is told once (notice 1) when they are out. The accepting side gets no notice 1:
// it may send as soon as the accept returns. While established (state 4) a link counts the bytes
// it handed to the tunnel that the peer has not acknowledged: at `size_max` (or `ratio_max`
// milliseconds of sending at `max_kbps`; 10 s by default, 64 MiB without a range) it refuses
// messages (-1, notice 13), at or above the high mark every send is followed by notice 11, and
// once acknowledgements bring the count to the low mark or below notice 12 comes once. Links that
// ask for a range (`min_kbps` > 0) are told their share of the tunnel's valid bandwidth whenever
// it changes (notice 3, kbps of 1024 bits per second); the send rate of the others is metered
// and, with the minima, keeps the tunnel's pacing from falling below what the links need.
//
// Every function may be called from any thread, also from inside the callbacks: each takes the
// utp lock for its duration, and every callback runs with the lock released. A callback may run
// on the thread that caused it: notices 11 and 13 on the sending thread, notice 3 on the thread
// that creates, accepts or destroys a link, `on_link_create` and the data of a link to the
// instance itself on the creating or sending thread; everything else on the thread that runs the
// instance's passes. A handle stays valid for its owner until the owner destroys it or is told
// notice 2; records are freed only by a pass, never while a callback raised on them runs.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"
#include "mutp/utp.h"

using link_manage_cb = mtunnel_link_manage_cb;  // the link manager of one tunnel

// Notice types (`value` is 0 unless said).
enum : int32_t {
    utp_link_notify_connected = 1,          // the peer accepted and what was sent before went out
    utp_link_notify_released = 2,           // released by the peer or with its tunnel: the handle is gone
    utp_link_notify_bandwidth = 3,          // value: the link's new share, kbps
    utp_link_notify_overload = 11,          // a send left the unacknowledged bytes at or above the high mark
    utp_link_notify_overload_removed = 12,  // acknowledgements brought them to the low mark
    utp_link_notify_send_rejected = 13,     // a message was refused at `size_max`
};
struct utp_link_notify {
    int32_t type;
    int64_t value;
};

// One message of the peer (valid during the call).
typedef void (*utp_link_on_data_fn)(link_cb *link, void *ref, const void *data, uint64_t len);
// A notice; the record lives only during the call.
typedef void (*utp_link_on_notify_fn)(link_cb *link, void *ref, const utp_link_notify *notify);

// Description of a link to open (zero it first). The tunnel is `link_manage_cb`'s when given;
// otherwise the instance's tunnel to `remote_p2pid` (or to `remote_addr`:`remote_port`), created
// and started (through the proxy when one is given) when there is none.
struct utp_link_create_param {
    mtunnel_link_manage_cb *link_manage_cb;
    uint64_t link_id;  // set to 0: a new id is always taken
    utp_cb *cb;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    uint64_t scramble;            // a tunnel created here scrambles its datagrams
    uint64_t min_kbps, max_kbps;  // the bandwidth range; min 0: the link reserves nothing
    uint64_t urgent;              // every message of the link on the tunnel's urgent queue
    // Unacknowledged bytes at which the link refuses, overloads and recovers; or the milliseconds
    // of sending at `max_kbps` they are worth (0: not given; 10000, 7000 and 2000 by default).
    uint64_t size_max, size_high, size_low;
    uint64_t ratio_max, ratio_high, ratio_low;
    utp_link_on_data_fn on_data;
    utp_link_on_notify_fn on_notify;
    void *ref;
    uint64_t data_len;  // the connect data handed to the peer's `on_link_create` (copied)
    const void *data;
    uint64_t bw_dump;  // a tunnel created here dumps its estimator's records to this file
    len_str bw_dump_path;
    uint64_t bw_dump_lines;
};

// Acceptance of a link the peer opened; fields as above.
struct utp_link_accept_param {
    mtunnel_link_cb *link_cb;
    uint64_t size_max, size_high, size_low;
    uint64_t ratio_max, ratio_high, ratio_low;
    utp_link_on_data_fn on_data;
    utp_link_on_notify_fn on_notify;
    void *ref;
    uint64_t min_kbps, max_kbps;
    uint64_t urgent;
};

// Lookup: in `link_manage_cb`'s links, or in those of `cb`'s tunnel to `remote_p2pid`.
// `link_id`: the link's id on this side.
struct utp_link_get_param {
    mtunnel_link_manage_cb *link_manage_cb;
    utp_cb *cb;
    len_str remote_p2pid;
    uint64_t link_id;
};

// The link, or null (logged). Before its tunnel is connected the link waits in state 1.
link_cb *utp_link_create(utp_link_create_param *param);
// 0, or -1 for a handle that is not an active link (also one destroyed or released before).
int64_t utp_link_destroy(link_cb *link);
link_cb *utp_link_get(const utp_link_get_param *param);
// 0, or -1 (not an active link offered by the peer and not yet accepted, or the acknowledgement
// could not be sent).
int64_t utp_link_accept(const utp_link_accept_param *param);
// Sends `buf1` then `buf2` (may be null with length 0) as one message: their total length, or -1
// (not an active link, offered and not accepted, at `size_max` (notice 13), over 16 MiB, or
// refused by the tunnel).
int64_t utp_link_send(link_cb *link, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2);
// The status text of the link's tunnel ("urgent_send_speed = ...kbps" and so on, one per line);
// `*len` is the buffer size on entry and the text length on return. 0 or -1.
int64_t utp_link_get_status(link_cb *link, char *buf, uint64_t *len);

// What a link is and carries, read under the lock.
struct utp_link_info {
    mtunnel_link_manage_cb *link_manage_cb;  // to open more links on the same tunnel
    uint64_t link_id;                        // the link's id on this side
    uint64_t peer_link_id;                   // the peer's id of it (link_id XOR 0x80000000)
    uint64_t state;  // 1 waiting for the tunnel, 2 offered, 3 connect sent, 4 established
    uint64_t urgent;
    uint64_t min_kbps, max_kbps, allot_kbps;
    uint64_t overload_size_max, overload_size_high, overload_size_low;
    uint64_t size_in_queue;    // bytes handed to the tunnel and not yet acknowledged
    uint64_t counts_in_queue;  // messages of these
    uint64_t pending;          // messages waiting to be handed to the tunnel
    uint64_t overload;
    uint64_t sent_messages, sent_bytes, received_messages, received_bytes, refused;
    void *ref;  // the owner's reference, as its callbacks get it
};
// 0, or -1 for a handle that is not an active link.
int64_t utp_link_get_info(link_cb *link, utp_link_info *info);

// The peer at the far end of a link's tunnel: its p2pid (empty while the tunnel is known only by
// address) and its current address.
struct utp_link_peer {
    char p2pid[257];
    uint64_t p2pid_len;
    char addr[16];
    uint16_t port;
};
// 0, or -1 for a handle that is not an active link.
int64_t utp_link_get_peer(link_cb *link, utp_link_peer *peer);

// The instance's default `on_tunnel_create`: gives the tunnel a link manager. A program with an
// `on_tunnel_create` of its own may call it to keep links on its tunnels.
void utp_link_manage_on_tunnel_create(void *ref, tunnel_cb *tunnel);
