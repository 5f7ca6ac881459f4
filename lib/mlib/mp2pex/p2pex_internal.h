// Records and module-private functions of the tunnel instance. Everything here runs with the
// protocol's module lock held unless a comment says otherwise; the link layer and the tests use
// these directly.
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

// Log line with the bracketed time in front, through the protocol's log module.
#define P2PEX_LOG(P, n, fmt, ...)                                                   \
    do {                                                                            \
        if (printf_ex_on(*(P)->log, (n)))                                           \
            printf_ex_log("[%s] " fmt, mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// A peer id in a log line: its address, length and at most 64 bytes, "..." when longer.
#define P2PEX_LS_FMT "%p{%ld[%*.*s%s]}"
#define P2PEX_LS_ARGS(s)                                                                                    \
    static_cast<const void *>((s).data()), static_cast<long>((s).size()), p2pex__cut64(s), p2pex__cut64(s), \
        (s).data(), ((s).size() > 64 ? "..." : "")
inline int p2pex__cut64(const std::string &s) {
    return static_cast<int>(std::min<size_t>(s.size(), 64));
}
// "tunnel_cb:%p{[tag]{own p2pid}<-->{remote p2pid}}"
#define P2PEX_TUNNEL_FMT "%p{[%4.4s]{" P2PEX_LS_FMT "}<-->{" P2PEX_LS_FMT "}}"
#define P2PEX_TUNNEL_ARGS(t) \
    static_cast<const void *>(t), (t)->tag, P2PEX_LS_ARGS((t)->inst->p2pid), P2PEX_LS_ARGS((t)->remote_p2pid)
// "cb:%p{[tag]{p2pid}}"
#define P2PEX_CB_FMT "%p{[%4.4s]{" P2PEX_LS_FMT "}}"
#define P2PEX_CB_ARGS(c) static_cast<const void *>(c), (c)->tag, P2PEX_LS_ARGS((c)->p2pid)

// Tags: the last letter changes as a record is ended.
inline constexpr char p2pex_tag_alive[8] = {'p', '2', 'p', 'a', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_ending[8] = {'p', '2', 'p', 'i', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_tunnel[8] = {'t', 'n', 'l', 'a', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_tunnel_inactive[8] = {'t', 'n', 'l', 'i', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_tunnel_freed[8] = {'t', 'n', 'l', 'f', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_manager[8] = {'l', 'k', 'm', 'a', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_manager_inactive[8] = {'l', 'k', 'm', 'i', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_link[8] = {'l', 'n', 'k', 'a', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_link_inactive[8] = {'l', 'n', 'k', 'i', ' ', ' ', ' ', ' '};
inline constexpr char p2pex_tag_link_freed[8] = {'l', 'n', 'k', 'f', ' ', ' ', ' ', ' '};
inline bool p2pex__tag_is(const char *tag, const char (&want)[8]) {
    return std::memcmp(tag, want, 8) == 0;
}

// Intrusive ring: a node knows its owner; a record sits on a ring at most once per node.
struct p2pex_node {
    p2pex_node *prev = nullptr, *next = nullptr;
    void *owner = nullptr;
    bool linked() const { return next != nullptr; }
};
struct p2pex_ring {
    p2pex_node head;
    uint64_t count = 0;
    p2pex_ring() { head.prev = head.next = &head; }
    p2pex_ring(const p2pex_ring &) = delete;
    p2pex_ring &operator=(const p2pex_ring &) = delete;
    bool empty() const { return head.next == &head; }
    void push_back(p2pex_node *n, void *owner) {
        n->owner = owner;
        n->prev = head.prev;
        n->next = &head;
        head.prev->next = n;
        head.prev = n;
        ++count;
    }
    void push_front(p2pex_node *n, void *owner) {
        n->owner = owner;
        n->prev = &head;
        n->next = head.next;
        head.next->prev = n;
        head.next = n;
        ++count;
    }
    // `n` must be on this ring or on none.
    void remove(p2pex_node *n) {
        if (!n->linked()) return;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = nullptr;
        --count;
    }
    void *front() const { return empty() ? nullptr : head.next->owner; }
    template <typename T>
    std::vector<T *> snapshot() const {
        std::vector<T *> out;
        for (p2pex_node *n = head.next; n != &head; n = n->next) out.push_back(static_cast<T *>(n->owner));
        return out;
    }
};

struct p2pex_cb;
struct p2pex_tunnel_cb;

// Per protocol: the module lock, the registry of live instances, the process-wide counters.
struct p2pex_module {
    std::mutex lock;
    std::condition_variable cv;  // with `lock`: callbacks outside a step ended
    std::unordered_set<const p2pex_cb *> live;
    // Link records and managers not yet freed: handles from users are checked here before they
    // are read.
    std::unordered_set<const p2pex_link_cb *> live_links;
    std::unordered_set<const p2pex_link_manage_cb *> live_managers;
    uint64_t postponed_link_destroys = 0;
    uint64_t serial = 0;
    uint64_t postponed_destroys = 0;  // tunnel destroys postponed by a reference
    int64_t nat_test = 0;             // "nat_test", read at every creation: scan ports instead of
                                      // falling back to the proxy
};

// A frame waiting in a socket's send queue (wire form).
struct p2pex_queued {
    p2pex_addr to;
    std::vector<uint8_t> bytes;
};

struct p2pex_socket_cb {
    p2pex_cb *inst = nullptr;
    int64_t fd = -1;
    uint32_t local_ip = 0;  // bound address, host order; 0 = any
    uint16_t local_port = 0;
    int64_t use_count = 0;  // one per tunnel sending from it, one held by the instance for a fixed port
    uint64_t fixed = 0;     // a proxy port: never handed to an outgoing tunnel
    std::deque<p2pex_queued> send_queue;
    p2pex_ring waiting;  // tunnels waiting for the queue to drain
    uint64_t poll_flags = 0;
};

// A receive buffer: free (spare or in the pool) or kept by a tunnel for reassembly.
struct p2pex_recv_buf {
    uint64_t kept = 0;
    uint64_t in_pool = 0;  // back in the pool (a delivery may return the buffer being handled)
    uint16_t frag = 0;     // fragment number while kept
    uint64_t len = 0;
    p2pex_node node;
    uint8_t data[p2pex_frame_max];
};

// An entry of the address table: the tunnel frames from this address belong to.
struct p2pex_addr_entry {
    p2pex_addr addr;
    p2pex_tunnel_cb *tunnel = nullptr;
    p2pex_node tnode;  // in the tunnel's ring of entries
};

// A datagram held by the filter.
struct p2pex_held {
    uint64_t dir;
    uint64_t due;
    uint64_t order;  // arrival order among equal due times
    p2pex_socket_cb *sock;
    p2pex_addr peer;  // destination (send) or source (receive), as the filter left it
    std::vector<uint8_t> bytes;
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

// A buffer that holds one message while it is delivered (reassembled or looped back).
struct p2pex_msg_buf {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
};

enum : uint64_t {
    p2pex_msg_max = 16 * 1024 * 1024,   // largest message a tunnel sends or reassembles
    p2pex_msg_buf_initial = 64 * 1024,  // the smallest message buffer
    p2pex_window = 50,                  // fragments in flight per lane
};

enum : uint32_t { p2pex_mode_direct = 1, p2pex_mode_proxy = 2 };
enum : uint32_t { p2pex_role_initiator = 1, p2pex_role_responder = 2 };
enum : uint32_t {
    p2pex_state_none = 0,
    p2pex_state_via_proxy = 1,
    p2pex_state_direct = 2,
    p2pex_state_connected = 3,
    p2pex_state_scanning = 4,
};

struct p2pex_tunnel_cb {
    char tag[8];
    p2pex_cb *inst = nullptr;
    std::string remote_p2pid;  // empty while the tunnel is known only by address
    std::string remote_addr, proxy_addr;
    uint16_t remote_port = 0, proxy_port = 0;
    p2pex_addr remote_addr_ind{};  // current remote address: every frame of the tunnel goes there
    p2pex_addr proxy_addr_in{};
    p2pex_addr remote_addr_private{}, remote_addr_public{};
    p2pex_addr registered[2] = {};
    p2pex_ring addr_entries;  // every address table entry naming this tunnel
    p2pex_socket_cb *socket = nullptr;
    uint32_t mode = p2pex_mode_direct;
    uint32_t role = p2pex_role_responder;
    uint32_t connect_state = p2pex_state_none;
    uint32_t attempts = 0, fallbacks = 0;
    uint32_t scan = 0;  // next port to try while scanning (1 to 65536)
    timer_ex *timer_connect = nullptr, *timer_keepalive = nullptr, *timer_release = nullptr;
    timer_ex *timer_ack = nullptr, *timer_transmit = nullptr;
    uint32_t loopback = 0;
    uint32_t unlimited_bandwidth = 0;
    uint64_t scramble = 0;  // the peer's capability: frames to it are scrambled when 1
    uint32_t own_stamp = 0, peer_stamp = 0;
    uint16_t first_frag = p2pex_first_frag;
    p2pex_tunnel_on_data_fn on_data = nullptr;
    p2pex_tunnel_on_notify_fn on_notify = nullptr;
    void *user = nullptr;
    uint64_t direct_call = 0;
    int64_t refs = 0;
    uint16_t msg_counter = p2pex_seq_start;
    uint16_t recv_latest = p2pex_seq_none;
    uint64_t not_in_order = 0;
    uint64_t last_send = 0, last_recv = 0, created = 0;
    p2pex_lane_recv recv_urgent, recv_normal;
    p2pex_lane_send send_urgent, send_normal;
    std::unordered_map<uint16_t, p2pex_frag *> frags;  // in flight, by fragment number
    uint64_t receipts = 0;                             // data fragments received since the last ack
    uint64_t acks_since_advance = 0;                   // acks sent since the last in-order advance
    p2pex_bw bw;                                       // estimate, pacing, retransmission time-out
    uint64_t demand_kbps = 0;                          // what the link layer's links ask for (minimum rates)
    uint64_t total_sends = 0, total_retransmissions = 0;  // fragment sends since creation
    p2pex_link_manage_cb *link_manager = nullptr;         // the manager serving the tunnel, if any
    p2pex_node all_node, destroy_node, xmit_node, wait_node;
};

// Shared between an own thread and whoever waits for its end.
struct p2pex_thread_sync {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

struct p2pex_cb {
    char tag[8];
    const p2pex_proto *proto = nullptr;
    uint64_t serial = 0;
    uint64_t wait_time = 10;
    std::string p2pid;
    uint64_t proxy_local = 0;
    uint32_t proxy_ip = 0;  // network order
    std::vector<int64_t> ports;
    uint64_t send_uniform = 0;
    uint32_t local_ip = 0;  // host order, found once when first needed
    p2pex_on_tunnel_create_fn on_tunnel_create = nullptr;
    void *tunnel_create_ref = nullptr;
    p2pex_on_link_create_fn on_link_create = nullptr;
    void *link_create_ref = nullptr;
    uint64_t in_step = 0;
    uint64_t now = 0;
    int64_t poll = -1;
    netx_event events[p2pex_max_events];
    uint64_t own_thread = 0;
    int64_t thread_id = 0;
    std::shared_ptr<p2pex_thread_sync> sync;
    uint8_t scratch[p2pex_frame_max];
    // Message buffers not in use: each delivery takes one of its own, so that a callback that runs
    // with the lock released never sees its message overwritten.
    std::vector<p2pex_msg_buf *> msg_bufs;
    std::unordered_map<int64_t, p2pex_socket_cb *> sockets;      // by descriptor
    std::unordered_map<std::string, p2pex_tunnel_cb *> tunnels;  // by remote p2pid
    std::unordered_map<uint64_t, p2pex_addr_entry *> addrs;      // by address and port
    p2pex_ring all_tunnels;                                      // every tunnel record, usable or not
    p2pex_ring recv_pool;                                        // free receive buffers (through their node)
    p2pex_recv_buf *spare = nullptr;
    timer_ex_cb *timers = nullptr;
    p2pex_ring transmit;          // tunnels whose paced sending is retried at the end of the step
    p2pex_ring destroy_tunnels;   // tunnels freed at the end of the step
    p2pex_ring destroy_links;     // inactive links, freed at the end of the step
    p2pex_ring destroy_managers;  // inactive link managers, freed once their links are
    p2pex_ring close_links;       // links to close in the step (their connect was refused)
    p2pex_ring all_managers;      // every link manager of the instance
    uint64_t callbacks_out = 0;   // user callbacks running with the lock released
    // Seams.
    uint64_t (*clock)(void *) = nullptr;
    void *clock_ref = nullptr;
    p2pex_filter filter{};
    uint32_t seam_local_ip = 0;
    uint64_t no_wait = 0;
    std::vector<p2pex_held> held;  // ordered by due time, then arrival
    uint64_t held_order = 0;
};

// ---- Links -------------------------------------------------------------------------------------

// One link of a tunnel (tag "lnka", "lnki" once inactive, "lnkf" once freed).
struct p2pex_link_cb {
    char tag[8];
    p2pex_link_manage_cb *manager = nullptr;
    uint64_t serial = 0;  // the tunnel's reference of the link's data messages
    p2pex_link_on_data_fn on_data = nullptr;
    p2pex_link_on_notify_fn on_notify = nullptr;
    void *user = nullptr;
    uint32_t state = 0;  // 1 waiting for the tunnel, 2 invited, 3 connect sent, 4 connected
    std::vector<uint8_t> connect_data;
    uint32_t option = 0;  // 1: urgent lane
    uint64_t reject_bytes = 0, overload_bytes = 0, overload_removed_bytes = 0;
    uint64_t reject_ms = 0, overload_ms = 0, overload_removed_ms = 0;
    uint32_t own_id = 0, peer_id = 0;
    // Data handed in before the link was connected, or behind a refused part of it (in order).
    std::deque<std::vector<uint8_t>> send_queue;
    bool draining = false;            // the queue is being handed to the tunnel
    bool connected_notified = false;  // notification 1 was given
    uint64_t sent_messages = 0, sent_bytes = 0, received_messages = 0, received_bytes = 0, refused = 0;
    uint32_t min_kbps = 0, max_kbps = 0;
    uint32_t assigned_kbps = 0;
    uint64_t assigned_changes = 0;
    uint64_t overload_size_max = 0, overload_threshold = 0, overload_removed_threshold = 0;  // t1, t2, t3
    uint64_t size_in_queue = 0, unacked = 0;
    bool overloaded = false;
    // Send rate: five one-second slots of bytes sent.
    uint64_t slots[5] = {};
    uint32_t slot = 0;
    bool window_started = false;
    uint64_t window_start = 0, last_slot_time = 0;
    uint64_t rate = 0;  // bytes per millisecond
    int64_t refs = 0;   // raised while a user callback runs, or a notification waits for one
    p2pex_node destroy_node, close_node;
};

// The link manager of one tunnel (tag "lkma", "lkmi" once inactive).
struct p2pex_link_manage_cb {
    char tag[8];
    p2pex_tunnel_cb *tunnel = nullptr;          // holds one reference on it
    std::map<uint32_t, p2pex_link_cb *> links;  // by own id
    std::unordered_map<uint64_t, p2pex_link_cb *> by_serial;
    uint32_t last_id = 0x80000000u;
    uint64_t next_serial = 0;
    int64_t unmanaged_kbps = 0;  // measured rates of the links without a minimum rate
    uint64_t sum_min = 0, sum_max = 0;
    uint64_t bw_valid = 0, bw_notifies = 0, bw_auto_detect = 0;
    uint64_t link_count = 0;  // created and not yet freed
    int64_t refs = 0;         // raised while a user callback of one of its links runs
    p2pex_node destroy_node, all_node;
};

p2pex_link_manage_cb *p2pex_link_manage__create(p2pex_tunnel_cb *tunnel);
void p2pex_link_manage__on_tunnel_data(void *manager, const void *data, uint64_t len);
void p2pex_link_manage__on_tunnel_notify(void *manager, const p2pex_tunnel_notify *notify);
int64_t p2pex_link_manage__modify_bandwidth(p2pex_link_manage_cb *m);
int64_t p2pex_link_manage__inactive(p2pex_link_manage_cb *m, uint64_t reason);
int64_t p2pex_link_manage__destroy(p2pex_link_manage_cb *m);
p2pex_link_cb *p2pex_link__create(const p2pex_link_param *param);
int64_t p2pex_link__accept(const p2pex_link_accept_param *param);
p2pex_link_cb *p2pex_link__get(const p2pex_link_get_param *param);
void p2pex_link__adjust_param(p2pex_link_cb *l);
int64_t p2pex_link__send_msg_connect(p2pex_link_cb *l);
int64_t p2pex_link__send_msg_connect_ack(p2pex_link_cb *l);
int64_t p2pex_link__send_msg_release(p2pex_link_cb *l);
int64_t p2pex_link__send_msg_data(p2pex_link_cb *l, const void *buf1, uint64_t len1, const void *buf2,
                                  uint64_t len2);
int64_t p2pex_link__on_msg_connect(p2pex_link_manage_cb *m, const uint8_t *msg, uint64_t len);
int64_t p2pex_link__on_msg_connect_ack(p2pex_link_manage_cb *m, const uint8_t *msg, uint64_t len);
int64_t p2pex_link__inactive(p2pex_link_cb *l, uint64_t reason);
int64_t p2pex_link__on_msg_data(p2pex_link_cb *l, const uint8_t *data, uint64_t len);
int64_t p2pex_link__on_data_acked(p2pex_link_cb *l, uint64_t bytes);
int64_t p2pex_link__update_send_rate(p2pex_link_cb *l);
int64_t p2pex_link__destroy(p2pex_link_cb *l);
// The end of a schedule step: links to close, then links, managers (and tunnels, by the caller).
void p2pex_link__step_end(p2pex_cb *inst);
// Frees the links and managers an instance still holds (instance teardown).
void p2pex_link__free_all(p2pex_cb *inst);

struct p2pex_socket_param {
    p2pex_cb *inst;
    uint32_t ip;  // network order, 0 = any
    int64_t port;
    uint64_t fixed;
};

// Parameter of tunnel creation and lookup.
struct p2pex_tunnel_param {
    p2pex_cb *inst;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    p2pex_socket_cb *socket;  // optional: the socket to send from
    p2pex_addr remote_addr_private, remote_addr_public;
    p2pex_tunnel_on_data_fn on_data;
    p2pex_tunnel_on_notify_fn on_notify;
    void *user;
};

// Module and instance.
p2pex_module *p2pex__module(const p2pex_proto *P);
bool p2pex__alive(const p2pex_proto *P,
                  const p2pex_cb *inst);  // in the registry (not yet freed); no dereference
p2pex_cb *p2pex__create(const p2pex_proto *P, const p2pex_param *param);
p2pex_cb *p2pex_create_with(const p2pex_proto *P, const p2pex_param *param);
int64_t p2pex__schedule(p2pex_cb *inst);
int64_t p2pex__destroy(p2pex_cb *inst);
uint64_t p2pex__clock(p2pex_cb *inst);
// Starts a timer `ms` after the instance's current time (one-shot unless `mode` says otherwise).
timer_ex *p2pex__timer(p2pex_cb *inst, uint64_t ms, timer_ex_on_timer fn, void *data,
                       uint64_t mode = timer_ex_oneshot);
// A message buffer of at least `size` bytes for one delivery, or null (logged by the caller).
p2pex_msg_buf *p2pex__msg_buf_take(p2pex_cb *inst, uint64_t size);
void p2pex__msg_buf_put(p2pex_cb *inst, p2pex_msg_buf *buf);
void p2pex__timer_stop(p2pex_cb *inst, timer_ex **timer);

// Sockets.
p2pex_socket_cb *p2pex_socket__create(const p2pex_socket_param *param);
void p2pex_socket__release(p2pex_socket_cb *s);  // one use less; closed and freed at 0
// sendto through the filter: bytes sent, or -1 with errno (EAGAIN for a would-block).
int64_t p2pex__sock_send(p2pex_socket_cb *s, const p2pex_addr *to, const uint8_t *data, uint64_t len);
int64_t p2pex__on_send(p2pex_socket_cb *s);
// A receive buffer that a tunnel kept goes back to the pool.
void p2pex__recv_buf_free(p2pex_cb *inst, p2pex_recv_buf *b);
// Handles one datagram as if read from `s` (held datagrams, fuzzing).
int64_t p2pex__deliver(p2pex_socket_cb *s, const p2pex_addr *from, const uint8_t *data, uint64_t len);
int64_t p2pex__get_sockaddr_in_by_addr(p2pex_cb *inst, const std::string &text, int64_t port,
                                       p2pex_addr *out);
int64_t p2pex__get_local_addr(p2pex_socket_cb *s, p2pex_addr *out);
uint64_t p2pex__addr_key(const p2pex_addr &a);

// Calls `fn` with the lock released (held on entry and on return); the instance is not freed
// meanwhile.
void p2pex__call_unlocked(p2pex_cb *inst, void (*fn)(void *), void *arg);
template <typename F>
void p2pex__unlocked(p2pex_cb *inst, F &&f) {
    p2pex__call_unlocked(
        inst, [](void *a) { (*static_cast<F *>(a))(); }, &f);
}

// Frames.
int64_t p2pex_tunnel__send_msg(p2pex_tunnel_cb *t, p2pex_addr *addr, uint8_t type, uint8_t *frame,
                               uint64_t len);
int64_t p2pex__send_msg_release(p2pex_socket_cb *s, const p2pex_addr *addr, bool scrambled);
int64_t p2pex__on_recv(p2pex_socket_cb *s, p2pex_recv_buf *b, const p2pex_addr *from);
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
void p2pex_tunnel__data(p2pex_tunnel_cb *t, const uint8_t *data, uint64_t len);

// Establishment.
p2pex_tunnel_cb *p2pex_tunnel__create(const p2pex_tunnel_param *p);
p2pex_tunnel_cb *p2pex_tunnel__get(const p2pex_tunnel_param *p);
int64_t p2pex_tunnel__connect(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__send_msg_connect(p2pex_tunnel_cb *t, uint64_t flag, int64_t connect_type);
int64_t p2pex_tunnel__send_msg_connect_back(p2pex_tunnel_cb *t, const p2pex_addr *addr);
int64_t p2pex_tunnel__on_msg_connect(p2pex_socket_cb *s, p2pex_recv_buf *b, uint8_t *f, uint64_t len,
                                     const p2pex_addr *from);
int64_t p2pex_tunnel__forward_msg_connect(p2pex_socket_cb *s, p2pex_recv_buf *b, uint8_t *f, uint64_t len,
                                          const p2pex_addr *from);
int64_t p2pex_tunnel__add_remote_addr(p2pex_tunnel_cb *t, const p2pex_addr *addr);
int64_t p2pex_tunnel__on_connected(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__start_timer_connect(p2pex_tunnel_cb *t);
void p2pex_tunnel__on_timeout_connect(void *tunnel);

// Keep-alive and teardown.
int64_t p2pex_tunnel__inactive(p2pex_tunnel_cb *t, uint64_t reason);
int64_t p2pex_tunnel__destroy(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__send_msg_release(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__send_msg_keepalive(p2pex_tunnel_cb *t);
int64_t p2pex_tunnel__on_msg_keepalive(p2pex_tunnel_cb *t);
void p2pex_tunnel__on_timeout_keepalive(void *tunnel);
void p2pex_tunnel__on_timeout_release(void *tunnel);
// Hands a notification to the tunnel's notify callback (directly or with the lock released).
void p2pex_tunnel__notify(p2pex_tunnel_cb *t, const p2pex_tunnel_notify &n);
