// tunnel_link: links, the numbered message channels multiplexed over one tunnel, shared by both
// tunnel protocols (rtdp's p2pex_link, utp's utp_link). Everything here runs with the protocol's
// module lock held unless a comment says otherwise.
//
// Every tunnel that the link layer serves has one link manager, which takes the tunnel's data and
// notice callbacks (they then run with the lock held) and keeps one reference on the tunnel: the
// tunnel record is freed only after its manager. A link is opened by one side (the inviter) with a
// connect message carrying an opaque block, offered to the other side's `on_link_create` and
// accepted there; each side then sends whole messages on it, delivered to the peer's data
// callback in order. Each link message is one user message of the tunnel, integers little-endian:
//
//   data         the receiver's link id (32 bits, never 0), then zero bytes up to the protocol's
//                header size (rtdp 4, utp 8); then the payload
//   connect      0, 1, inviter's id, data_len (32 bits each), data
//   connect_ack  0, 2, inviter's id, invited side's id
//   release      0, 3, receiver's id of the link
//   other types  the protocol's own (utp's forwards), or ignored
//
// Ids: the inviter's side takes 0x80000001, 0x80000002, ... (the manager's sequence); the peer
// names the same link by the id XOR 0x80000000. When the tunnel connects, the side whose p2pid is
// the greater sets 0x40000000 in the ids of its links so far and in its sequence, so that links the
// two sides open at once never share an id.
//
// States: 1 created while the tunnel is not connected, 2 offered by the peer (not yet accepted),
// 3 connect sent, 4 established. Messages handed to a link in states 1 and 3 wait in its pending
// list and go out in order, before anything sent later, once the peer accepted; the link's owner
// is told "connected" when they are all out. In state 4 each link counts the bytes it handed to
// the tunnel that the peer has not acknowledged yet: at the reject threshold it refuses messages,
// at or above the overload threshold it tells its owner at every send, at or below the low one
// it tells once that the overload is over. Links with a bandwidth range share the tunnel's valid
// bandwidth; links without one have their send rate metered in five one-second slots, and that
// rate, with the links' minima, is the tunnel's pacing floor.
//
// Records mark their life in the fourth letter of their tag ("lnka" active, "lnki" inactive,
// "lnkf" freed; "lkma", "lkmi"). Ending a link or manager only marks it; the
// end of every pass frees inactive links, then inactive managers, then ended tunnels, each only
// when no owner callback raised on it still runs (its `refer` count).
//
// Owners are always called with the lock released. Data and `on_link_create` are called at once;
// notices are collected while the link layer works and handed out when the outermost call into it
// (a public function, a tunnel callback, the end of a pass) is done, so that no notice runs while
// a walk over a manager's links, a flush or a teardown is half done.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "mtunnel/tunnel_fields.h"
#include "mtunnel/tunnel_internal.h"

// Notice types handed to a link's owner (the value is 0 unless said).
enum : int32_t {
    mtunnel_link_connected = 1,          // the peer accepted; what was sent before went out first
    mtunnel_link_released = 2,           // released by the peer or with the tunnel
    mtunnel_link_bandwidth = 3,          // value: the link's share of the bandwidth, kbps
    mtunnel_link_overload = 11,          // unacknowledged bytes at or above the overload threshold
    mtunnel_link_overload_removed = 12,  // they fell to the low threshold
    mtunnel_link_send_rejected = 13,     // a message was refused at the reject threshold
};

enum : uint32_t {
    mtunnel_link_own_bit = 0x80000000u,   // ids of the links this side invites
    mtunnel_link_side_bit = 0x40000000u,  // those ids on the side with the greater p2pid
};

typedef void (*mtunnel_link_on_data_fn)(mtunnel_link_cb *link, void *ref, const void *data, uint64_t len);

// What a protocol gives its link layer: bytes, texts and the tunnel functions it calls.
struct mtunnel_link_proto {
    const mtunnel_proto *P;  // the tunnel protocol: its module (lock, registries) and name
    printf_ex_mod *log;      // the link layer's log module
    uint32_t slot;           // 0 or 1: the per-thread notice queue of the protocol
    uint64_t head;           // bytes of a data message's header (the id, then zeros)
    uint64_t acked_head;     // bytes of that header the tunnel's delivered notice counts
    uint64_t msg_max;        // the largest message the tunnel takes
    const char *kbps_word;   // "bps" or "kbps": the name of the rate range in log lines
    // When the send-rate meter moves on k > 1 slots, the k - 1 slots it clears start at the
    // current one (utp) or after it (rtdp, which keeps the bytes of the current slot).
    bool meter_clears_current;
    // Hands one message of up to three buffers to the tunnel: its size, or 0 or less when refused.
    int64_t (*send_user_data)(mtunnel_tunnel_cb *t, const void *b0, uint64_t l0, const void *b1, uint64_t l1,
                              const void *b2, uint64_t l2, uint64_t ref, bool urgent);
    int64_t (*disable_unlimited)(mtunnel_tunnel_cb *t);
    int64_t (*get_status)(mtunnel_tunnel_cb *t, char *buf, uint64_t *size);
    // The links' demand on the tunnel changed: the metered rates plus the minima, kbps.
    void (*demand)(mtunnel_tunnel_cb *t, uint64_t kbps);
    // Calls an owner's notice callback with the protocol's record (lock released).
    void (*notify)(mtunnel_fn fn, mtunnel_link_cb *l, void *ref, int32_t type, uint64_t value);
    // The protocol's own control types: true when `type` is one, its handler's result in `result`
    // and the handler's name (for the failure line) in `what`. Null: none.
    bool (*control)(mtunnel_link_manage_cb *m, uint32_t type, const uint8_t *msg, uint64_t len,
                    int64_t *result, const char **what);
};

// One link (tag "lnka", "lnki" once inactive, "lnkf" as it is freed).
struct mtunnel_link_cb {
    char tag[8];
    mtunnel_link_manage_cb *manager = nullptr;
    uint32_t own_id = 0;   // the link's id on this side (the key in the manager's store)
    uint32_t peer_id = 0;  // own_id XOR 0x80000000: the peer's id of it, written in every message
    uint64_t serial = 0;   // the context of its data messages in the tunnel (never reused)
    mtunnel_link_on_data_fn on_data = nullptr;
    mtunnel_fn on_notify = nullptr;  // the protocol's notice callback type
    void *ref = nullptr;             // the owner's reference, handed back in every callback
    uint32_t state = 0;              // 1 to 4, see above
    std::vector<uint8_t> connect_data;
    uint64_t urgent = 0;  // every message of the link on the tunnel's urgent queue
    // Thresholds given by the owner in bytes, or as milliseconds of sending at `max_kbps`.
    uint64_t size_max = 0, size_high = 0, size_low = 0;
    uint64_t ratio_max = 0, ratio_high = 0, ratio_low = 0;
    // Messages handed in before the link was established, or behind a refused part of them.
    std::deque<std::vector<uint8_t>> pending;
    bool draining = false;            // the pending list is being handed to the tunnel
    bool connected_notified = false;  // the connected notice was given (or is not due)
    uint64_t min_kbps = 0, max_kbps = 0;
    uint64_t allot_kbps = 0;  // the share last announced
    uint64_t allot_changes = 0;
    uint64_t overload_size_max = 0, overload_size_high = 0, overload_size_low = 0;
    uint64_t counts_in_queue = 0, size_in_queue = 0;  // handed to the tunnel, not yet acknowledged
    bool overload = false;
    // Send-rate meter: five one-second slots of bytes, the current one at `slot`.
    bool meter_started = false;
    uint64_t meter_start = 0, meter_last = 0;
    uint32_t slot = 0;
    uint64_t slots[5] = {};
    uint64_t send_rate = 0;  // bytes per millisecond
    uint64_t sent_messages = 0, sent_bytes = 0, received_messages = 0, received_bytes = 0, refused = 0;
    int64_t refer = 0;  // owner callbacks raised on the link that still run (or wait to)
    mtunnel_node destroy_node, close_node;
};

// The link manager of one tunnel (tag "lkma", "lkmi" once inactive).
struct mtunnel_link_manage_cb {
    char tag[8];
    const mtunnel_link_proto *lp = nullptr;
    mtunnel_tunnel_cb *tunnel = nullptr;                    // holds one reference on it
    std::unordered_map<uint32_t, mtunnel_link_cb *> links;  // the active links, by own id
    std::unordered_map<uint64_t, mtunnel_link_cb *> by_serial;
    uint32_t link_id_seq = mtunnel_link_own_bit;
    uint64_t next_serial = 0;
    int64_t bw_auto_detect = 0;  // the metered rates of the links that reserve nothing, kbps
    uint64_t min_kbps_sum = 0, max_kbps_sum = 0;
    uint64_t bw_valid = 0, bw_notify_counts = 0, bw_unlimited = 0;  // from the tunnel's notices
    uint64_t link_count = 0;                                        // link records made and not yet freed
    int64_t refer = 0;  // owner callbacks raised through the manager that still run
    mtunnel_node destroy_node, all_node;
};

// Description of a link to open: on `manager`'s tunnel when given, else on the instance's tunnel
// to `remote_p2pid` (or to the address), created and started when there is none.
struct mtunnel_link_param {
    mtunnel_link_manage_cb *manager;
    uint32_t link_id;  // 0: the manager's next id (the connect handler passes the peer's)
    mtunnel_cb *inst;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    uint64_t scramble;  // for a tunnel created here
    uint64_t min_kbps, max_kbps;
    uint64_t urgent;
    uint64_t size_max, size_high, size_low;
    uint64_t ratio_max, ratio_high, ratio_low;
    mtunnel_link_on_data_fn on_data;
    mtunnel_fn on_notify;
    void *ref;
    uint64_t data_len;
    const void *data;
    uint64_t bw_dump;  // for a tunnel created here
    len_str bw_dump_path;
    uint64_t bw_dump_lines;
};

struct mtunnel_link_accept_param {
    mtunnel_link_cb *link;
    uint64_t size_max, size_high, size_low;
    uint64_t ratio_max, ratio_high, ratio_low;
    mtunnel_link_on_data_fn on_data;
    mtunnel_fn on_notify;
    void *ref;
    uint64_t min_kbps, max_kbps;
    uint64_t urgent;
};

// Lookup: in `manager`'s links, or in those of the instance's tunnel to `remote_p2pid`.
struct mtunnel_link_get_param {
    mtunnel_link_manage_cb *manager;
    mtunnel_cb *inst;
    len_str remote_p2pid;
    uint32_t link_id;
};

// What a link is and carries (read under the lock).
struct mtunnel_link_info {
    mtunnel_link_manage_cb *manager;
    mtunnel_tunnel_cb *tunnel;
    uint32_t own_id, peer_id;
    uint32_t state;
    uint64_t urgent;
    uint64_t min_kbps, max_kbps, allot_kbps;
    uint64_t size_in_queue, counts_in_queue;
    uint64_t pending;  // messages waiting to be handed to the tunnel
    uint64_t overload;
    uint64_t sent_messages, sent_bytes, received_messages, received_bytes, refused;
    uint64_t overload_size_max, overload_size_high, overload_size_low;
    void *ref;  // the owner's reference, as its callbacks get it
};

// ---- A tunnel's own descriptions in the link layer's terms -----------------------------------------
// Each tunnel keeps these settings under its own names: it lists its fields in the same order. The
// fields both tunnels name alike (addresses, callbacks, data) are copied by name.
using mtunnel_link_param_fields =
    mtunnel_fields<&mtunnel_link_param::manager, &mtunnel_link_param::inst, &mtunnel_link_param::min_kbps,
                   &mtunnel_link_param::max_kbps, &mtunnel_link_param::size_max,
                   &mtunnel_link_param::size_high, &mtunnel_link_param::size_low,
                   &mtunnel_link_param::ratio_max, &mtunnel_link_param::ratio_high,
                   &mtunnel_link_param::ratio_low, &mtunnel_link_param::ref>;
using mtunnel_link_accept_fields =
    mtunnel_fields<&mtunnel_link_accept_param::link, &mtunnel_link_accept_param::min_kbps,
                   &mtunnel_link_accept_param::max_kbps, &mtunnel_link_accept_param::size_max,
                   &mtunnel_link_accept_param::size_high, &mtunnel_link_accept_param::size_low,
                   &mtunnel_link_accept_param::ratio_max, &mtunnel_link_accept_param::ratio_high,
                   &mtunnel_link_accept_param::ratio_low, &mtunnel_link_accept_param::ref>;
using mtunnel_link_info_fields =
    mtunnel_fields<&mtunnel_link_info::manager, &mtunnel_link_info::own_id, &mtunnel_link_info::peer_id,
                   &mtunnel_link_info::state, &mtunnel_link_info::min_kbps, &mtunnel_link_info::max_kbps,
                   &mtunnel_link_info::allot_kbps, &mtunnel_link_info::overload_size_max,
                   &mtunnel_link_info::overload_size_high, &mtunnel_link_info::overload_size_low,
                   &mtunnel_link_info::size_in_queue, &mtunnel_link_info::counts_in_queue,
                   &mtunnel_link_info::pending, &mtunnel_link_info::sent_messages,
                   &mtunnel_link_info::sent_bytes, &mtunnel_link_info::received_messages,
                   &mtunnel_link_info::received_bytes, &mtunnel_link_info::refused, &mtunnel_link_info::ref>;

// A new link's description from a tunnel's, whose fields `Own` match mtunnel_link_param_fields.
template <class Own, class Param>
void mtunnel_link_param_from(mtunnel_link_param &p, const Param &param) {
    mtunnel_fields_copy<mtunnel_link_param_fields>(p, param, Own{});
    p.remote_p2pid = param.remote_p2pid;
    p.remote_addr = param.remote_addr;
    p.remote_port = param.remote_port;
    p.proxy_addr = param.proxy_addr;
    p.proxy_port = param.proxy_port;
    p.on_data = param.on_data;
    p.on_notify = reinterpret_cast<mtunnel_fn>(param.on_notify);
    p.data_len = param.data_len;
    p.data = param.data;
}

// An acceptance from a tunnel's, whose fields `Own` match mtunnel_link_accept_fields.
template <class Own, class Param>
void mtunnel_link_accept_from(mtunnel_link_accept_param &a, const Param &param) {
    mtunnel_fields_copy<mtunnel_link_accept_fields>(a, param, Own{});
    a.on_data = param.on_data;
    a.on_notify = reinterpret_cast<mtunnel_fn>(param.on_notify);
}

// A tunnel's record of a link, whose fields `Own` match mtunnel_link_info_fields.
template <class Own, class Info>
void mtunnel_link_info_to(const mtunnel_link_info &i, Info &info) {
    mtunnel_fields_copy<Own>(info, i, mtunnel_link_info_fields{});
}

// The peer at the far end of a link's tunnel.
struct mtunnel_link_peer {
    char p2pid[257];  // empty while the tunnel is known only by address
    uint64_t p2pid_len;
    char addr[16];  // dotted text of its current address
    uint16_t port;
};

// ---- Public side (each takes the module lock; callable from any thread and from callbacks) -------

// The default `on_tunnel_create`: gives the tunnel a manager. Takes the lock itself.
void mtunnel_link_manage_on_tunnel_create(const mtunnel_link_proto *lp, mtunnel_tunnel_cb *t);
mtunnel_link_cb *mtunnel_link_create(const mtunnel_link_proto *lp, mtunnel_link_param *param);
int64_t mtunnel_link_accept(const mtunnel_link_proto *lp, const mtunnel_link_accept_param *param);
mtunnel_link_cb *mtunnel_link_get(const mtunnel_link_proto *lp, const mtunnel_link_get_param *param);
int64_t mtunnel_link_send(const mtunnel_link_proto *lp, mtunnel_link_cb *l, const void *buf1, uint64_t len1,
                          const void *buf2, uint64_t len2);
int64_t mtunnel_link_get_status(const mtunnel_link_proto *lp, mtunnel_link_cb *l, char *buf, uint64_t *size);
int64_t mtunnel_link_destroy(const mtunnel_link_proto *lp, mtunnel_link_cb *l);
int64_t mtunnel_link_get_info(const mtunnel_link_proto *lp, mtunnel_link_cb *l, mtunnel_link_info *info);
int64_t mtunnel_link_get_peer(const mtunnel_link_proto *lp, mtunnel_link_cb *l, mtunnel_link_peer *peer);

// The link functions a protocol names after itself that take nothing of its own terms, defined
// once: PREFIX_link__step_end, PREFIX_link__free_all, PREFIX_link_manage_on_tunnel_create (for
// the protocol's tunnel type `tunnel_t`), PREFIX_link_send, PREFIX_link_get_status,
// PREFIX_link_destroy and PREFIX_link_get_peer (into the protocol's PREFIX_link_peer, whose fields
// are those of mtunnel_link_peer), each on the protocol's link description `link_proto()`.
#define MTUNNEL_LINK_ENTRY_POINTS(prefix, link_proto, tunnel_t)                                       \
    void prefix##_link__step_end(mtunnel_cb *inst) {                                                  \
        mtunnel_link__step_end(link_proto(), inst);                                                   \
    }                                                                                                 \
    void prefix##_link__free_all(mtunnel_cb *inst) {                                                  \
        mtunnel_link__free_all(link_proto(), inst);                                                   \
    }                                                                                                 \
    void prefix##_link_manage_on_tunnel_create(void *, tunnel_t *t) {                                 \
        mtunnel_link_manage_on_tunnel_create(link_proto(), t);                                        \
    }                                                                                                 \
    int64_t prefix##_link_send(mtunnel_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, \
                               uint64_t len2) {                                                       \
        return mtunnel_link_send(link_proto(), l, buf1, len1, buf2, len2);                            \
    }                                                                                                 \
    int64_t prefix##_link_get_status(mtunnel_link_cb *l, char *buf, uint64_t *size) {                 \
        return mtunnel_link_get_status(link_proto(), l, buf, size);                                   \
    }                                                                                                 \
    int64_t prefix##_link_destroy(mtunnel_link_cb *l) {                                               \
        return mtunnel_link_destroy(link_proto(), l);                                                 \
    }                                                                                                 \
    int64_t prefix##_link_get_peer(mtunnel_link_cb *l, prefix##_link_peer *peer) {                    \
        mtunnel_link_peer p{};                                                                        \
        if (!peer || mtunnel_link_get_peer(link_proto(), l, &p) != 0) return -1;                      \
        static_assert(sizeof peer->p2pid == sizeof p.p2pid && sizeof peer->addr == sizeof p.addr);    \
        std::memcpy(peer->p2pid, p.p2pid, sizeof p.p2pid);                                            \
        peer->p2pid_len = p.p2pid_len;                                                                \
        std::memcpy(peer->addr, p.addr, sizeof p.addr);                                               \
        peer->port = p.port;                                                                          \
        return 0;                                                                                     \
    }

// ---- Module-private (lock held) -------------------------------------------------------------------

mtunnel_link_manage_cb *mtunnel_link_manage__create(const mtunnel_link_proto *lp, mtunnel_tunnel_cb *t);
// The tunnel's data and notice callbacks (the manager is their user).
void mtunnel_link_manage__on_tunnel_data(void *manager, const void *data, uint64_t len);
void mtunnel_link_manage__on_tunnel_notify(void *manager, const mtunnel_notify *notify);
int64_t mtunnel_link_manage__modify_bandwidth(mtunnel_link_manage_cb *m);
int64_t mtunnel_link_manage__inactive(mtunnel_link_manage_cb *m, uint64_t reason);
int64_t mtunnel_link_manage__destroy(mtunnel_link_manage_cb *m);
mtunnel_link_cb *mtunnel_link__create(const mtunnel_link_proto *lp, const mtunnel_link_param *param);
int64_t mtunnel_link__accept(const mtunnel_link_accept_param *param);
mtunnel_link_cb *mtunnel_link__get(const mtunnel_link_proto *lp, const mtunnel_link_get_param *param);
void mtunnel_link__adjust_param(mtunnel_link_cb *l);
int64_t mtunnel_link__send_msg_connect(mtunnel_link_cb *l);
int64_t mtunnel_link__send_msg_connect_ack(mtunnel_link_cb *l);
int64_t mtunnel_link__send_msg_release(mtunnel_link_cb *l);
int64_t mtunnel_link__send_msg_data(mtunnel_link_cb *l, const void *buf1, uint64_t len1, const void *buf2,
                                    uint64_t len2);
// Connect and connect_ack: the whole link message.
int64_t mtunnel_link__on_msg_connect(mtunnel_link_manage_cb *m, const uint8_t *msg, uint64_t len);
int64_t mtunnel_link__on_msg_connect_ack(mtunnel_link_manage_cb *m, const uint8_t *msg, uint64_t len);
// `reason` 1: silent (the owner ended it, or the tunnel ended locally); 0: the owner is told.
int64_t mtunnel_link__inactive(mtunnel_link_cb *l, uint64_t reason);
int64_t mtunnel_link__on_msg_data(mtunnel_link_cb *l, const uint8_t *data, uint64_t len);
int64_t mtunnel_link__on_data_acked(mtunnel_link_cb *l, uint64_t bytes);
int64_t mtunnel_link__update_send_rate(mtunnel_link_cb *l);
int64_t mtunnel_link__destroy(mtunnel_link_cb *l);
// A control message of the manager's tunnel as one block (urgent queue, no link context): 0 / -1.
int64_t mtunnel_link__send_control(mtunnel_link_manage_cb *m, const void *msg, uint64_t len, bool urgent);
// Calls `fn` with the lock released, the manager's `refer` raised meanwhile (owner callbacks that
// belong to no link: the forward callbacks).
void mtunnel_link__call_owner(mtunnel_link_manage_cb *m, void (*fn)(void *), void *arg);
template <typename F>
void mtunnel_link__owner(mtunnel_link_manage_cb *m, F &&f) {
    mtunnel_link__call_owner(
        m, [](void *a) { (*static_cast<F *>(a))(); }, &f);
}
// The end of a pass: links to close, then inactive links, then inactive managers.
void mtunnel_link__step_end(const mtunnel_link_proto *lp, mtunnel_cb *inst);
// Frees the links and managers an instance still holds (instance teardown).
void mtunnel_link__free_all(const mtunnel_link_proto *lp, mtunnel_cb *inst);
// p2pids compare first by length (the longer is greater), then bytewise: -1, 0 or 1.
int mtunnel_link__compare_p2pid(const std::string &a, const std::string &b);
// Whether a handle names a link record of this protocol that is not freed (no dereference).
bool mtunnel_link__handle(const mtunnel_link_proto *lp, const mtunnel_link_cb *l);
bool mtunnel_link__manager_handle(const mtunnel_link_proto *lp, const mtunnel_link_manage_cb *m);
