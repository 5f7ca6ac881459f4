// Records and module-private functions of the tunnel core. Everything here runs with the
// protocol's module lock held unless a comment says otherwise; the protocols, their link layers
// and the tests use these directly.
//
// A protocol plugs into the core with its description (mtunnel_proto: bytes, numbers, codecs,
// texts) and its hooks (mtunnel_hooks: its tunnel record, which derives from mtunnel_tunnel_cb,
// its delivery and its link layer).
#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcore/len_str.h"
#include "mcore/mtime.h"
#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"
#include "mcore/timer_ex.h"
#include "mtunnel/tunnel.h"

// Log line with the bracketed time in front, through the protocol's log module.
#define MTUNNEL_LOG(P, n, fmt, ...)                                                 \
    do {                                                                            \
        if (printf_ex_on(*(P)->log, (n)))                                           \
            printf_ex_log("[%s] " fmt, mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// A peer id in a log line: its address, length and at most 64 bytes, "..." when longer.
#define MTUNNEL_LS_FMT "%p{%ld[%*.*s%s]}"
#define MTUNNEL_LS_ARGS(s)                                                                   \
    static_cast<const void *>((s).data()), static_cast<long>((s).size()), mtunnel__cut64(s), \
        mtunnel__cut64(s), (s).data(), ((s).size() > 64 ? "..." : "")
inline int mtunnel__cut64(const std::string &s) {
    return static_cast<int>(std::min<size_t>(s.size(), 64));
}
// "tunnel_cb:%p{[tag]{own p2pid}<-->{remote p2pid}}"
#define MTUNNEL_TUNNEL_FMT "%p{[%4.4s]{" MTUNNEL_LS_FMT "}<-->{" MTUNNEL_LS_FMT "}}"
#define MTUNNEL_TUNNEL_ARGS(t)                                                 \
    static_cast<const void *>(t), (t)->tag, MTUNNEL_LS_ARGS((t)->inst->p2pid), \
        MTUNNEL_LS_ARGS((t)->remote_p2pid)
// "cb:%p{[tag]{p2pid}}"
#define MTUNNEL_CB_FMT "%p{[%4.4s]{" MTUNNEL_LS_FMT "}}"
#define MTUNNEL_CB_ARGS(c) static_cast<const void *>(c), (c)->tag, MTUNNEL_LS_ARGS((c)->p2pid)
// A line of the receive path: "<name>__on_recv( local_p2pid:%s, socket_cb:%p, len:%d,
// remote_addrin:%s:%d) <tail>".
#define MTUNNEL_RECV_LOG(P, s, len, from, n, level, tail, ...)                                             \
    MTUNNEL_LOG(                                                                                           \
        P, n,                                                                                              \
        level " %s__on_recv( local_p2pid:%s, socket_cb:%p, len:%d, remote_addrin:%s:%d) " tail " %s:%d\n", \
        (P)->name, (s)->inst->p2pid.c_str(), static_cast<const void *>(s), static_cast<int>(len),          \
        mtunnel_addr_ip_text(*(from)), mtunnel_addr_port(*(from)) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// Tags: the last letter changes as a record is ended.
inline constexpr char mtunnel_tag_alive[8] = {'p', '2', 'p', 'a', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_ending[8] = {'p', '2', 'p', 'i', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_tunnel[8] = {'t', 'n', 'l', 'a', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_tunnel_inactive[8] = {'t', 'n', 'l', 'i', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_tunnel_freed[8] = {'t', 'n', 'l', 'f', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_manager[8] = {'l', 'k', 'm', 'a', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_manager_inactive[8] = {'l', 'k', 'm', 'i', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_link[8] = {'l', 'n', 'k', 'a', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_link_inactive[8] = {'l', 'n', 'k', 'i', ' ', ' ', ' ', ' '};
inline constexpr char mtunnel_tag_link_freed[8] = {'l', 'n', 'k', 'f', ' ', ' ', ' ', ' '};
inline bool mtunnel__tag_is(const char *tag, const char (&want)[8]) {
    return std::memcmp(tag, want, 8) == 0;
}

// Intrusive ring: a node knows its owner; a record sits on a ring at most once per node.
struct mtunnel_node {
    mtunnel_node *prev = nullptr, *next = nullptr;
    void *owner = nullptr;
    bool linked() const { return next != nullptr; }
};
struct mtunnel_ring {
    mtunnel_node head;
    uint64_t count = 0;
    mtunnel_ring() { head.prev = head.next = &head; }
    mtunnel_ring(const mtunnel_ring &) = delete;
    mtunnel_ring &operator=(const mtunnel_ring &) = delete;
    bool empty() const { return head.next == &head; }
    void push_back(mtunnel_node *n, void *owner) {
        n->owner = owner;
        n->prev = head.prev;
        n->next = &head;
        head.prev->next = n;
        head.prev = n;
        ++count;
    }
    void push_front(mtunnel_node *n, void *owner) {
        n->owner = owner;
        n->prev = &head;
        n->next = head.next;
        head.next->prev = n;
        head.next = n;
        ++count;
    }
    // `n` must be on this ring or on none.
    void remove(mtunnel_node *n) {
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
        for (mtunnel_node *n = head.next; n != &head; n = n->next) out.push_back(static_cast<T *>(n->owner));
        return out;
    }
};

struct mtunnel_cb;
struct mtunnel_tunnel_cb;

// Per protocol: the module lock, the registries of live records, the process-wide counters.
struct mtunnel_module {
    std::mutex lock;
    std::condition_variable cv;  // with `lock`: callbacks outside a pass ended
    std::unordered_set<const mtunnel_cb *> live;
    // Link records and managers not yet freed: handles from users are checked here before they
    // are read.
    std::unordered_set<const void *> live_links;
    std::unordered_set<const void *> live_managers;
    uint64_t postponed_link_destroys = 0;
    uint64_t serial = 0;
    uint64_t postponed_destroys = 0;  // tunnel destroys postponed by a reference
    int64_t nat_test = 0;             // the protocol's port-scan switch, read at every creation
};

// A datagram waiting in a socket's send queue (wire form).
struct mtunnel_queued {
    mtunnel_addr to;
    std::vector<uint8_t> bytes;
};

struct mtunnel_socket_cb {
    mtunnel_cb *inst = nullptr;
    int64_t fd = -1;
    uint32_t local_ip = 0;  // bound address, host order; 0 = any
    uint16_t local_port = 0;
    int64_t use_count = 0;  // one per tunnel sending from it, one held by the instance for a fixed port
    uint64_t fixed = 0;     // a proxy port
    uint64_t dead = 0;      // no user left: closed at the end of the pass
    std::deque<mtunnel_queued> send_queue;
    mtunnel_ring waiting;  // tunnels waiting for the queue to drain
    uint64_t poll_flags = 0;
    mtunnel_node dead_node;
};

// A receive buffer: free (spare or in the pool) or kept by a tunnel for reassembly.
struct mtunnel_recv_buf {
    uint64_t kept = 0;
    uint64_t in_pool = 0;  // back in the pool (a delivery may return the buffer being handled)
    uint16_t frag = 0;     // fragment number while kept
    uint64_t len = 0;
    mtunnel_node node;
    uint8_t data[mtunnel_frame_max];
};

// An entry of the address table: the tunnel datagrams from this address belong to.
struct mtunnel_addr_entry {
    mtunnel_addr addr;
    mtunnel_tunnel_cb *tunnel = nullptr;
    mtunnel_node tnode;  // in the tunnel's ring of entries
};

// A datagram held by the filter.
struct mtunnel_held {
    uint64_t dir;
    uint64_t due_us;  // instance clock in microseconds
    uint64_t order;   // arrival order among equal due times
    mtunnel_socket_cb *sock;
    mtunnel_addr peer;  // destination (send) or source (receive), as the filter left it
    std::vector<uint8_t> bytes;
};

// A buffer that holds one message while it is delivered (reassembled or looped back).
struct mtunnel_msg_buf {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
};

enum : uint64_t { mtunnel_msg_buf_initial = 64 * 1024 };  // the smallest message buffer

enum : uint32_t { mtunnel_mode_direct = 1, mtunnel_mode_proxy = 2 };
enum : uint32_t { mtunnel_role_initiator = 1, mtunnel_role_responder = 2 };
enum : uint32_t {
    mtunnel_state_none = 0,
    mtunnel_state_via_proxy = 1,
    mtunnel_state_direct = 2,
    mtunnel_state_connected = 3,
    mtunnel_state_scanning = 4,
};

// What the tunnel record of every protocol starts with: addresses, the connect state machine,
// keep-alive and release, the callbacks and the message numbers of the receive path. Each
// protocol derives its record from it (the core record first, so a ring's owner pointer serves
// both types) and adds its delivery state.
struct mtunnel_tunnel_cb {
    char tag[8];
    mtunnel_cb *inst = nullptr;
    std::string remote_p2pid;  // empty while the tunnel is known only by address
    std::string remote_addr, proxy_addr;
    uint16_t remote_port = 0, proxy_port = 0;
    mtunnel_addr remote_addr_ind{};  // current remote address: every datagram of the tunnel goes there
    mtunnel_addr proxy_addr_in{};
    mtunnel_addr remote_addr_private{}, remote_addr_public{};
    mtunnel_addr registered[2] = {};
    mtunnel_ring addr_entries;  // every address table entry naming this tunnel
    mtunnel_socket_cb *socket = nullptr;
    uint32_t mode = mtunnel_mode_direct;     // the connect plan: a proxy address is known or not
    uint32_t role = mtunnel_role_responder;  // the origin: this side initiated or the peer
    uint32_t connect_state = mtunnel_state_none;
    uint32_t attempts = 0, fallbacks = 0;  // connect time-outs (tries) and cycles of direct attempts
    // The peer opened towards us while our own attempt ran and its id is the lower: this side
    // answers the peer's attempt (and its fall-backs) instead of making its own.
    uint32_t yielded = 0;
    uint64_t relayed_answer_at = 0;  // when an initiator last answered a relayed connect (0: never)
    uint32_t scan = 0;               // next port to try while scanning (1 to 65536)
    timer_ex *timer_connect = nullptr, *timer_keepalive = nullptr, *timer_release = nullptr;
    timer_ex *timer_ack = nullptr, *timer_transmit = nullptr;
    uint32_t loopback = 0;
    uint32_t unlimited_bandwidth = 0;
    uint64_t scramble = 0;  // datagrams to the peer are scrambled when 1
    uint32_t own_stamp = 0, peer_stamp = 0;
    uint16_t first_frag = 0;
    mtunnel_on_data_fn on_data = nullptr;
    mtunnel_on_notify_fn on_notify = nullptr;
    void *user = nullptr;
    uint64_t direct_call = 0;  // the callbacks run with the lock held (the link layer owns the tunnel)
    mtunnel_link_manage_cb *link_manager = nullptr;  // the link manager serving the tunnel, if any
    int64_t refs = 0;
    uint16_t msg_counter = 0;  // last message number sent
    uint16_t recv_latest = 0;  // last accepted message number ("none" before the first)
    uint64_t not_in_order = 0;
    uint64_t keepalives = 0;  // keep-alives sent
    uint64_t last_send = 0, last_recv = 0, created = 0;
    mtunnel_node all_node, destroy_node, xmit_node, wait_node;
};

// Shared between an own thread and whoever waits for its end.
struct mtunnel_thread_sync {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// A callback of the owner whose type only the protocol knows (it calls it through its hooks).
typedef void (*mtunnel_fn)();

struct mtunnel_cb {
    char tag[8];
    const mtunnel_proto *proto = nullptr;
    uint64_t serial = 0;
    uint64_t wait_time = 10;
    std::string p2pid;
    uint64_t proxy_local = 0;
    uint32_t proxy_ip = 0;  // network order
    std::vector<int64_t> ports;
    uint64_t send_uniform = 0;
    uint32_t local_ip = 0;  // host order, found once when first needed
    mtunnel_fn on_tunnel_create = nullptr;
    void *tunnel_create_ref = nullptr;
    mtunnel_fn on_link_create = nullptr;
    void *link_create_ref = nullptr;
    mtunnel_fn on_forward_data = nullptr;
    mtunnel_fn on_forward_ack = nullptr;
    void *forward_data_ref = nullptr;
    uint64_t in_step = 0;
    uint64_t now = 0;
    uint64_t now_us = 0;  // the microsecond clock at the start of the pass
    int64_t poll = -1;
    netx_event events[mtunnel_max_events];
    uint64_t own_thread = 0;
    int64_t thread_id = 0;
    std::shared_ptr<mtunnel_thread_sync> sync;
    uint8_t scratch[mtunnel_frame_max];  // every control datagram is built here
    // Message buffers not in use: each delivery takes one of its own, so that a callback that runs
    // with the lock released never sees its message overwritten.
    std::vector<mtunnel_msg_buf *> msg_bufs;
    std::unordered_map<int64_t, mtunnel_socket_cb *> sockets;      // by descriptor
    std::unordered_map<std::string, mtunnel_tunnel_cb *> tunnels;  // by remote p2pid
    std::unordered_map<uint64_t, mtunnel_addr_entry *> addrs;      // by address and port
    mtunnel_ring all_tunnels;                                      // every tunnel record, usable or not
    mtunnel_ring recv_pool;  // free receive buffers (through their node)
    mtunnel_recv_buf *spare = nullptr;
    // The peers' tunnels that tunnels of this instance were paired with, once ours ended: the
    // peer's id and stamp, and when (oldest first, kept for a release period).
    struct ended_peer {
        std::string p2pid;
        uint32_t stamp;
        uint64_t at;
    };
    std::deque<ended_peer> ended;
    timer_ex_cb *timers = nullptr;
    mtunnel_ring transmit;  // tunnels whose paced sending is retried at the end of the pass
    // The clock (mtunnel__clock_us) when the first tunnel on `transmit` may send again, as its
    // protocol's pacing says; 0 when none said.
    uint64_t transmit_due_us = 0;
    mtunnel_ring destroy_tunnels;   // tunnels freed at the end of the pass
    mtunnel_ring destroy_links;     // inactive links, freed at the end of the pass
    mtunnel_ring destroy_managers;  // inactive link managers, freed once their links are
    mtunnel_ring close_links;       // links to close in the pass (their connect was refused)
    mtunnel_ring all_managers;      // every link manager of the instance
    mtunnel_ring dead_sockets;      // sockets without users, closed at the end of the pass
    uint64_t callbacks_out = 0;     // user callbacks running with the lock released
    // Seams.
    uint64_t (*clock)(void *) = nullptr;
    void *clock_ref = nullptr;
    uint64_t (*clock_us)(void *) = nullptr;
    void *clock_us_ref = nullptr;
    mtunnel_filter filter{};
    uint32_t seam_local_ip = 0;
    uint64_t no_wait = 0;
    std::vector<mtunnel_held> held;  // ordered by due time, then arrival
    uint64_t held_order = 0;
};

// Create description of an instance (each protocol fills it from its own public one).
struct mtunnel_param {
    len_str p2pid;
    uint64_t proxy_local;
    uint32_t proxy_ip;  // network order
    const int64_t *ports;
    uint64_t port_counts;
    uint64_t wait_time;
    uint64_t send_uniform;
    uint64_t own_thread;
    mtunnel_fn on_tunnel_create;  // null: the protocol's default (its link layer)
    void *tunnel_create_ref;
    mtunnel_fn on_link_create;
    void *link_create_ref;
    mtunnel_fn on_forward_data;
    mtunnel_fn on_forward_ack;
    void *forward_data_ref;
    const mtunnel_seams *seams;
};

struct mtunnel_socket_param {
    mtunnel_cb *inst;
    uint32_t ip;  // network order, 0 = any
    int64_t port;
    uint64_t fixed;
};

// Parameter of tunnel creation and lookup.
struct mtunnel_tunnel_param {
    mtunnel_cb *inst;
    len_str remote_p2pid;
    len_str remote_addr;
    int64_t remote_port;
    len_str proxy_addr;
    int64_t proxy_port;
    mtunnel_socket_cb *socket;  // optional: the socket to send from
    mtunnel_addr remote_addr_private, remote_addr_public;
    uint64_t scramble;  // the protocols whose peers' capability decides ignore it
    mtunnel_on_data_fn on_data;
    mtunnel_on_notify_fn on_notify;
    void *user;
    uint64_t bw_dump;  // the estimator's dump (protocols that have one)
    len_str bw_dump_path;
    uint64_t bw_dump_line_max;
};

// What a protocol adds to the core. Every hook may be null: nothing to do there.
struct mtunnel_hooks {
    // The default `on_tunnel_create` (the protocol's link layer), null for none.
    mtunnel_fn default_on_tunnel_create;
    // A zeroed record of the protocol's tunnel type (null: no memory), and its release.
    mtunnel_tunnel_cb *(*tunnel_new)();
    void (*tunnel_delete)(mtunnel_tunnel_cb *t);
    // The protocol's tunnel state of a new tunnel: 0, or -1 with the failed step in `why`.
    int64_t (*tunnel_init)(mtunnel_tunnel_cb *t, const mtunnel_tunnel_param *p, const char **why);
    // Frees that state; kept receive buffers go back to the pool, or are freed without `to_pool`.
    void (*tunnel_free)(mtunnel_tunnel_cb *t, bool to_pool);
    // Calls the instance's `on_tunnel_create` with its own types (the lock is released around it).
    void (*tunnel_created)(mtunnel_cb *inst, mtunnel_tunnel_cb *t);
    // A connect from the peer positions the receive side of the delivery at its first fragment.
    void (*seed_receive)(mtunnel_tunnel_cb *t, uint16_t first_frag);
    // Sends what a queue of the tunnel may send now: 0 or -1.
    int64_t (*transmit)(mtunnel_tunnel_cb *t, bool urgent);
    // After the connected step (notification and timers).
    void (*connected)(mtunnel_tunnel_cb *t);
    // A tunnel to the instance itself has just connected.
    void (*loopback)(mtunnel_tunnel_cb *t);
    // Receive path. A delivery datagram (data, ack) is checked whole before the address lookup:
    // the tail of the drop's log line, or null when it is well formed.
    const char *(*check)(const uint8_t *f, uint64_t len);
    // Every datagram of a usable tunnel, before the state and order checks.
    void (*arrival)(mtunnel_tunnel_cb *t, const uint8_t *f, uint64_t len);
    // An accepted message number `seq`, `distance` ahead of the one before (1: in order).
    void (*accepted)(mtunnel_tunnel_cb *t, uint16_t seq, uint32_t distance);
    // Data, ack and ack-request datagrams of a connected tunnel: 0, or -1 with the failed
    // handler's name (after "<name>_tunnel__") in `what`.
    int64_t (*dispatch)(mtunnel_socket_cb *s, mtunnel_tunnel_cb *t, mtunnel_recv_buf *b,
                        const mtunnel_addr *from, uint8_t type, bool gap, const char **what);
    // An acknowledgement at once (after a gap): 0 or -1.
    int64_t (*send_ack)(mtunnel_tunnel_cb *t);
    // The end of a pass: links to close, then links, managers (tunnels follow in the core).
    void (*step_end)(mtunnel_cb *inst);
    // Frees the links and managers an instance still holds (instance teardown).
    void (*free_all)(mtunnel_cb *inst);
    // Every datagram a tunnel sends, numbered (`seq`) and about to leave or join the socket's
    // queue, before its header is sealed.
    void (*sending)(mtunnel_tunnel_cb *t, uint16_t seq, uint8_t type, const uint8_t *f, uint64_t len);
};

// Module and instance.
bool mtunnel__alive(const mtunnel_proto *P, const mtunnel_cb *inst);  // not yet freed; no dereference
mtunnel_cb *mtunnel__create(const mtunnel_proto *P, const mtunnel_param *param);
mtunnel_cb *mtunnel_create_with(const mtunnel_proto *P, const mtunnel_param *param);
int64_t mtunnel_destroy_with(const mtunnel_proto *P, mtunnel_cb *inst);
int64_t mtunnel_wait_with(const mtunnel_proto *P, mtunnel_cb *inst);
int64_t mtunnel_tunnel_set_callbacks_with(const mtunnel_proto *P, mtunnel_tunnel_cb *t,
                                          mtunnel_on_data_fn on_data, mtunnel_on_notify_fn on_notify,
                                          void *user, uint64_t direct_call);
int64_t mtunnel__schedule(mtunnel_cb *inst);
// The body of an instance's own thread (its argument is the core's own record of the thread).
void *mtunnel__thread(void *arg);
int64_t mtunnel__destroy(mtunnel_cb *inst);
uint64_t mtunnel__clock(mtunnel_cb *inst);
// The microsecond clock, read now (seams: the test's clock).
uint64_t mtunnel__clock_us(mtunnel_cb *inst);
// How long the pass may wait on its sockets at clock `clock_us` (ms): the instance's wait time,
// shortened to the due time of the first held datagram and, while tunnels wait on their pacing
// with a known due time, to that (at least a millisecond, the wait's granularity, unless it has
// come already). An instance without tunnels, link managers and held datagrams waits until its
// next timer instead, at most mtunnel_idle_wait_ms (and never less than its wait time).
inline constexpr uint64_t mtunnel_idle_wait_ms = 100;
uint64_t mtunnel__pass_wait_ms(const mtunnel_cb *inst, uint64_t clock_us);
// Starts a timer `ms` after the instance's current time (one-shot unless `mode` says otherwise).
timer_ex *mtunnel__timer(mtunnel_cb *inst, uint64_t ms, timer_ex_on_timer fn, void *data,
                         uint64_t mode = timer_ex_oneshot);
void mtunnel__timer_stop(mtunnel_cb *inst, timer_ex **timer);
// A message buffer of at least `size` bytes for one delivery, or null (logged by the caller).
mtunnel_msg_buf *mtunnel__msg_buf_take(mtunnel_cb *inst, uint64_t size);
void mtunnel__msg_buf_put(mtunnel_cb *inst, mtunnel_msg_buf *buf);
// The attempt stamp of a tunnel made or restarted now (never 0, which means "none").
uint32_t mtunnel__stamp(const mtunnel_cb *inst);

// Sockets.
mtunnel_socket_cb *mtunnel_socket__create(const mtunnel_socket_param *param);
// One use less; at 0 the socket is closed at the end of the pass (or of the instance).
void mtunnel_socket__release(mtunnel_socket_cb *s);
// sendto through the filter: bytes sent, or -1 with errno (EAGAIN for a would-block).
int64_t mtunnel__sock_send(mtunnel_socket_cb *s, const mtunnel_addr *to, const uint8_t *data, uint64_t len);
int64_t mtunnel__on_send(mtunnel_socket_cb *s);
// A receive buffer that a tunnel kept goes back to the pool.
void mtunnel__recv_buf_free(mtunnel_cb *inst, mtunnel_recv_buf *b);
// Handles one datagram as if read from `s` (held datagrams, fuzzing).
int64_t mtunnel__deliver(mtunnel_socket_cb *s, const mtunnel_addr *from, const uint8_t *data, uint64_t len);
int64_t mtunnel__get_sockaddr_in_by_addr(mtunnel_cb *inst, const std::string &text, int64_t port,
                                         mtunnel_addr *out);
int64_t mtunnel__get_local_addr(mtunnel_socket_cb *s, mtunnel_addr *out);
uint64_t mtunnel__addr_key(const mtunnel_addr &a);

// Calls `fn` with the lock released (held on entry and on return); the instance is not freed
// meanwhile.
void mtunnel__call_unlocked(mtunnel_cb *inst, void (*fn)(void *), void *arg);
template <typename F>
void mtunnel__unlocked(mtunnel_cb *inst, F &&f) {
    mtunnel__call_unlocked(
        inst, [](void *a) { (*static_cast<F *>(a))(); }, &f);
}

// Datagrams.
// Writes the header (type, number, checksum or marker, scrambling) and sends from the tunnel's
// socket, or queues the wire form behind it. 0 when sent, the length when queued, -1 on failure.
int64_t mtunnel_tunnel__send_msg(mtunnel_tunnel_cb *t, mtunnel_addr *addr, uint8_t type, uint8_t *frame,
                                 uint64_t len);
int64_t mtunnel__send_msg_release(mtunnel_socket_cb *s, const mtunnel_addr *addr, bool scrambled);
int64_t mtunnel__on_recv(mtunnel_socket_cb *s, mtunnel_recv_buf *b, const mtunnel_addr *from);
// Hands a complete message to the tunnel's data callback (directly or with the lock released).
void mtunnel_tunnel__data(mtunnel_tunnel_cb *t, const uint8_t *data, uint64_t len);
// Hands a notification to the tunnel's notify callback (directly or with the lock released).
void mtunnel_tunnel__notify(mtunnel_tunnel_cb *t, const mtunnel_notify &n);

// Establishment.
// `P` names the protocol whose log lines a parameter without an instance gets.
mtunnel_tunnel_cb *mtunnel_tunnel__create(const mtunnel_proto *P, const mtunnel_tunnel_param *p);
mtunnel_tunnel_cb *mtunnel_tunnel__get(const mtunnel_proto *P, const mtunnel_tunnel_param *p);
int64_t mtunnel_tunnel__connect(mtunnel_tunnel_cb *t);
int64_t mtunnel_tunnel__send_msg_connect(mtunnel_tunnel_cb *t, uint64_t flag, int64_t connect_type);
int64_t mtunnel_tunnel__send_msg_connect_back(mtunnel_tunnel_cb *t, const mtunnel_addr *addr);
// `scrambled`: the connect arrived scrambled.
int64_t mtunnel_tunnel__on_msg_connect(mtunnel_socket_cb *s, mtunnel_recv_buf *b, uint8_t *f, uint64_t len,
                                       const mtunnel_addr *from, bool scrambled);
int64_t mtunnel_tunnel__forward_msg_connect(mtunnel_socket_cb *s, mtunnel_recv_buf *b, uint8_t *f,
                                            uint64_t len, const mtunnel_addr *from);
int64_t mtunnel_tunnel__add_remote_addr(mtunnel_tunnel_cb *t, const mtunnel_addr *addr);
int64_t mtunnel_tunnel__on_connected(mtunnel_tunnel_cb *t);
int64_t mtunnel_tunnel__start_timer_connect(mtunnel_tunnel_cb *t);
void mtunnel_tunnel__on_timeout_connect(void *tunnel);

// Keep-alive and teardown.
int64_t mtunnel_tunnel__inactive(mtunnel_tunnel_cb *t, uint64_t reason);
int64_t mtunnel_tunnel__destroy(mtunnel_tunnel_cb *t);
int64_t mtunnel_tunnel__send_msg_release(mtunnel_tunnel_cb *t);
int64_t mtunnel_tunnel__send_msg_keepalive(mtunnel_tunnel_cb *t);
void mtunnel_tunnel__on_timeout_keepalive(void *tunnel);
void mtunnel_tunnel__on_timeout_release(void *tunnel);
