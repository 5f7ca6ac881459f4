// Links over a tunnel: the link manager of each tunnel, link ids, the control messages that open,
// accept and release links, data messages, overload thresholds, the send-rate window, the
// bandwidth split, teardown, and the public link functions.
//
// Link messages are user messages of the tunnel, every integer 32-bit little-endian:
//   data         receiver's link id (never 0), payload
//   connect      0, 1, inviter's id, data_len, data
//   connect_ack  0, 2, inviter's id, invited side's id
//   release      0, 3, receiver's id of the link
//
// Callbacks into users run with the module lock released. Data callbacks and `on_link_create`
// run at once; notifications are collected while the link layer works and handed out when the
// outermost call into it (a public function, a tunnel callback, the end of a step) is done, so
// that a callback never runs while a drain, a split or a teardown is half done.
#include <algorithm>
#include <cstdio>
#include <new>

#include "mcore/byte_order.h"
#include "mp2pex/p2pex_internal.h"

namespace {

printf_ex_mod g_log{"lib.mlib.mp2pex.p2pex_link"};

#define LINK_LOG(n, fmt, ...)                                                                           \
    do {                                                                                                \
        if (printf_ex_on(g_log, (n)))                                                                   \
            printf_ex_log("[%s] " fmt " %s:%d\n", mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT); \
    } while (0)

// "link_cb:%p[tag]{own p2pid<-->remote p2pid[own id]}"
#define L_FMT "link_cb:%p[%4.4s]{%s<-->%s[0x%lx]}"
#define L_ARGS(l)                                                                      \
    static_cast<const void *>(l), (l)->tag, (l)->manager->tunnel->inst->p2pid.c_str(), \
        (l)->manager->tunnel->remote_p2pid.c_str(), static_cast<unsigned long>((l)->own_id)
// A handle that may not be a live link: only its address.
#define H_FMT "link_cb:%p[????]{<-->[0x0]}"
#define M_FMT "link_manage_cb:%p[%4.4s]{%s<-->%s}"
#define M_ARGS(m)                                                             \
    static_cast<const void *>(m), (m)->tag, (m)->tunnel->inst->p2pid.c_str(), \
        (m)->tunnel->remote_p2pid.c_str()

constexpr uint32_t kOwnBit = 0x80000000u;   // set in the ids of the links this side invites
constexpr uint32_t kSideBit = 0x40000000u;  // set in those ids on the side with the greater p2pid
constexpr uint64_t kMaxPayload = p2pex_msg_max - 4;
constexpr uint64_t kDefaultReject = 0x4000000, kDefaultOverload = 0x3000000, kDefaultRemoved = 0x1000000;

p2pex_module *module() {
    return p2pex_proto_rtdp()->module;
}

bool link_alive(const p2pex_link_cb *l) {
    return p2pex__tag_is(l->tag, p2pex_tag_link);
}
bool manager_alive(const p2pex_link_manage_cb *m) {
    return p2pex__tag_is(m->tag, p2pex_tag_manager);
}
bool tunnel_usable(const p2pex_tunnel_cb *t) {
    return p2pex__tag_is(t->tag, p2pex_tag_tunnel);
}
// A handle from a user names a link record that is not freed.
bool link_handle(const p2pex_link_cb *l) {
    return l && module()->live_links.count(l) != 0;
}
bool manager_handle(const p2pex_link_manage_cb *m) {
    return m && module()->live_managers.count(m) != 0;
}
p2pex_cb *inst_of(const p2pex_link_cb *l) {
    return l->manager->tunnel->inst;
}

// Longer peer ids are greater; equal lengths compare bytewise.
int compare_p2pid(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = std::memcmp(a.data(), b.data(), a.size());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- Calls into users ---------------------------------------------------------------------------

struct pending_note {
    p2pex_link_cb *link;
    p2pex_link_notify note;
    p2pex_link_on_notify_fn fn;  // for "closed": the callback the link had when it closed
    void *user;
};
thread_local int tls_depth = 0;
thread_local std::vector<pending_note> tls_pending;

void deliver(const pending_note &p) {
    p2pex_link_cb *l = p.link;
    p2pex_link_manage_cb *m = l->manager;
    p2pex_link_on_notify_fn fn = p.fn;
    void *user = p.user;
    if (p.note.type != p2pex_link_closed) {
        // Nothing more for a link that ended meanwhile.
        fn = link_alive(l) ? l->on_notify : nullptr;
        user = l->user;
    }
    if (fn) {
        const p2pex_link_notify note = p.note;
        p2pex__unlocked(m->tunnel->inst, [&] { fn(l, user, &note); });
    }
    --l->refs;
    --m->refs;
}

// Notifications raised from inside a callback (a send from the overload callback raises the next
// one) wait for the loop below instead of nesting: the stack stays flat however long a callback
// keeps sending.
thread_local bool tls_flushing = false;

void flush() {
    if (tls_flushing) return;
    tls_flushing = true;
    while (!tls_pending.empty()) {
        std::vector<pending_note> batch;
        batch.swap(tls_pending);
        for (const pending_note &p : batch) deliver(p);
    }
    tls_flushing = false;
}

// Held for the duration of every call into the link layer (with the module lock held); the
// outermost one hands out the notifications collected meanwhile.
struct entry {
    entry() { ++tls_depth; }
    ~entry() {
        if (--tls_depth == 0) flush();
    }
    entry(const entry &) = delete;
    entry &operator=(const entry &) = delete;
};

void note(p2pex_link_cb *l, int32_t type, uint64_t value = 0) {
    if (!l->on_notify || (type != p2pex_link_closed && !link_alive(l))) return;
    try {
        tls_pending.push_back(pending_note{l, p2pex_link_notify{type, value}, l->on_notify, l->user});
    } catch (const std::bad_alloc &) {
        LINK_LOG(1, "err: p2pex_link__notify( " L_FMT ", type:%d ) fail when malloc", L_ARGS(l), int(type));
        return;
    }
    ++l->refs;
    ++l->manager->refs;
    if (tls_depth == 0) flush();
}

void deliver_data(p2pex_link_cb *l, const uint8_t *data, uint64_t len) {
    p2pex_link_on_data_fn fn = l->on_data;
    void *user = l->user;
    p2pex_link_manage_cb *m = l->manager;
    ++l->refs;
    ++m->refs;
    p2pex__unlocked(m->tunnel->inst, [&] { fn(l, user, data, len); });
    --l->refs;
    --m->refs;
}

// ---- Manager bookkeeping ------------------------------------------------------------------------

// What the tunnel's estimate reads: the measured rate of unmanaged links plus the minima.
void update_demand(p2pex_link_manage_cb *m) {
    m->tunnel->demand_kbps = uint64_t(std::max<int64_t>(0, m->unmanaged_kbps)) + m->sum_min;
}

uint64_t kbps_of_rate(uint64_t bytes_per_ms) {
    return bytes_per_ms * 125 / 16;
}

// The next own id: one above the last, within this side's range.
uint32_t next_own_id(p2pex_link_manage_cb *m) {
    const uint32_t base = kOwnBit | (m->last_id & kSideBit);
    const uint32_t top = base | (kSideBit - 1);
    uint32_t id = m->last_id;
    for (size_t i = 0; i <= m->links.size(); ++i) {
        id = (id < base || id >= top) ? base + 1 : id + 1;
        if (!m->links.count(id)) break;
    }
    m->last_id = id;
    return id;
}

void thresholds_from_times(p2pex_link_cb *l) {
    l->overload_size_max = uint64_t(l->max_kbps) * (l->reject_ms * 16) / 125;
    l->overload_threshold = uint64_t(l->max_kbps) * (l->overload_ms * 16) / 125;
    l->overload_removed_threshold = uint64_t(l->max_kbps) * (l->overload_removed_ms * 16) / 125;
}

void thresholds_bounded(p2pex_link_cb *l) {
    if (l->overload_size_max == 0 || l->overload_size_max > kDefaultReject) {
        l->overload_size_max = kDefaultReject;
        l->overload_threshold = kDefaultOverload;
        l->overload_removed_threshold = kDefaultRemoved;
    }
}

void schedule_close(p2pex_link_cb *l) {
    p2pex_cb *inst = inst_of(l);
    if (!l->close_node.linked()) inst->close_links.push_back(&l->close_node, l);
}

void free_link(p2pex_link_cb *l) {
    module()->live_links.erase(l);
    std::memcpy(l->tag, p2pex_tag_link_freed, 8);
    delete l;
}

// A control message (16 bytes at most of words, then `data`) on a lane of the manager's tunnel.
int64_t send_control(p2pex_link_manage_cb *m, const uint32_t *words, int count, const void *data,
                     uint64_t data_len, bool urgent) {
    uint8_t head[16];
    for (int i = 0; i < count; ++i) le_put32(head + 4 * i, words[i]);
    return p2pex_tunnel__send_user_data(m->tunnel, head, uint64_t(4 * count), data, data_len, nullptr, 0, 0,
                                        urgent);
}

// The release of an invitation this side refuses, so that the inviter's link closes.
void refuse_invitation(p2pex_link_manage_cb *m, uint32_t inviter_id) {
    const uint32_t words[3] = {0, 3, inviter_id};
    if (tunnel_usable(m->tunnel) && send_control(m, words, 3, nullptr, 0, true) < 0)
        LINK_LOG(1,
                 "err: p2pex_link__on_msg_connect( " M_FMT ", inviter_link_id:0x%x ) fail when send release",
                 M_ARGS(m), inviter_id);
}

// ---- Sending data -------------------------------------------------------------------------------

// A send refused at the reject threshold.
int64_t refuse(p2pex_link_cb *l) {
    l->overloaded = true;
    ++l->refused;
    LINK_LOG(
        1,
        "err: p2pex_link__send_msg_data( " L_FMT
        " ) Too many packet unack, reject( size_in_queue:%d, overload_size_max:%d, notify_bandwidth(%d) )",
        L_ARGS(l), int(l->size_in_queue), int(l->overload_size_max), int(l->assigned_kbps));
    if (l->on_notify) {
        p2pex_tunnel__disable_ulimited_bandwidth(l->manager->tunnel);
        note(l, p2pex_link_send_refused);
    }
    return -1;
}

// Hands one data message of a connected link to the tunnel. It is counted first and the count
// taken back when the tunnel refuses it: on a tunnel to this instance itself the message is
// acknowledged before the tunnel returns.
int64_t hand_to_tunnel(p2pex_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2) {
    p2pex_cb *inst = inst_of(l);
    const uint64_t total = len1 + len2;
    const bool started = l->window_started;
    if (!started) {
        l->window_started = true;
        l->window_start = l->last_slot_time = inst->now;
    }
    const uint32_t slot = l->slot;
    l->size_in_queue += total;
    ++l->unacked;
    l->slots[slot] += total;
    uint8_t head[4];
    le_put32(head, l->peer_id);
    if (p2pex_tunnel__send_user_data(l->manager->tunnel, head, 4, buf1, len1, buf2, len2, l->serial,
                                     l->option == p2pex_link_urgent) < 0) {
        l->size_in_queue -= std::min(total, l->size_in_queue);
        if (l->unacked) --l->unacked;
        l->slots[slot] -= std::min(total, l->slots[slot]);
        if (!started) l->window_started = false;
        LINK_LOG(1,
                 "err: p2pex_link__send_msg_data( " L_FMT
                 ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) fail when p2pex_tunnel__send_user_data",
                 L_ARGS(l), buf1, int(len1), buf2, int(len2));
        return -1;
    }
    ++l->sent_messages;
    l->sent_bytes += total;
    p2pex_link__update_send_rate(l);
    if (l->overload_threshold && l->size_in_queue >= l->overload_threshold) {
        l->overloaded = true;
        note(l, p2pex_link_overload);
    }
    return int64_t(total);
}

// Hands the send queue to the tunnel in order, while the reject threshold allows. Sends that come
// meanwhile (from callbacks, or other threads while a callback runs) join the queue behind.
// 0 when the queue is empty afterwards.
int64_t drain(p2pex_link_cb *l) {
    if (l->draining) return 0;
    l->draining = true;
    while (!l->send_queue.empty() && link_alive(l) && l->state == 4 &&
           l->size_in_queue < l->overload_size_max) {
        std::vector<uint8_t> msg = std::move(l->send_queue.front());
        l->send_queue.pop_front();
        if (hand_to_tunnel(l, msg.data(), msg.size(), nullptr, 0) < 0) {
            try {
                l->send_queue.push_front(std::move(msg));
            } catch (const std::bad_alloc &) {
                LINK_LOG(1, "err: p2pex_link__send_msg_data( " L_FMT " ) fail when calloc, message lost",
                         L_ARGS(l));
            }
            break;
        }
    }
    l->draining = false;
    return l->send_queue.empty() ? 0 : -1;
}

int64_t enqueue(p2pex_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2) {
    try {
        std::vector<uint8_t> copy(len1 + len2);
        if (len1) std::memcpy(copy.data(), buf1, len1);
        if (len2) std::memcpy(copy.data() + len1, buf2, len2);
        l->send_queue.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        LINK_LOG(1,
                 "err: p2pex_link__send_msg_data( " L_FMT
                 ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) fail when calloc",
                 L_ARGS(l), buf1, int(len1), buf2, int(len2));
        return -1;
    }
    return int64_t(len1 + len2);
}

// A connected link whose queue is empty once more has its data out: it is told once.
void maybe_connected(p2pex_link_cb *l) {
    if (l->state == 4 && !l->connected_notified && l->send_queue.empty() && link_alive(l)) {
        l->connected_notified = true;
        note(l, p2pex_link_connected);
    }
}

// ---- Tunnel connected ---------------------------------------------------------------------------

void on_tunnel_connected(p2pex_link_manage_cb *m) {
    p2pex_tunnel_cb *t = m->tunnel;
    const bool greater = compare_p2pid(t->inst->p2pid, t->remote_p2pid) > 0;
    std::vector<p2pex_link_cb *> waiting;
    for (auto &kv : m->links)
        if (kv.second->state == 1 && link_alive(kv.second)) waiting.push_back(kv.second);
    if (greater) {
        // The ids of this side carry bit 30 from now on, so that they never meet the peer's.
        std::map<uint32_t, p2pex_link_cb *> rehashed;
        for (auto &kv : m->links) {
            p2pex_link_cb *l = kv.second;
            if (l->state == 1) {
                l->own_id |= kSideBit;
                l->peer_id |= kSideBit;
            }
            rehashed[l->own_id] = l;
        }
        m->links.swap(rehashed);
        m->last_id |= kSideBit;
    }
    for (p2pex_link_cb *l : waiting) {
        if (!link_alive(l) || l->state != 1) continue;
        l->state = 3;
        if (p2pex_link__send_msg_connect(l) != 0) {
            // Nothing would ever send it again: the link is closed (in the step), the others go on.
            LINK_LOG(1,
                     "err: p2pex_link_manage__on_tunnel_notify( " M_FMT
                     ", notify:%p{type:%d}  ) fail when "
                     "p2pex_link__send_msg_connect",
                     M_ARGS(m), static_cast<const void *>(nullptr), 1);
            l->state = 1;
            schedule_close(l);
        }
    }
}

}  // namespace

// ---- Manager ------------------------------------------------------------------------------------

void p2pex_link_manage_on_tunnel_create(void *ref, p2pex_tunnel_cb *t) {
    std::lock_guard<std::mutex> g(module()->lock);
    if (!t || !tunnel_usable(t)) {
        LINK_LOG(
            1,
            "err: p2pex_link_manage_on_tunnel_create( tunnel_cb:%p, ref:%p  ) fail when p2pex_cb_check_valid",
            static_cast<void *>(t), ref);
        return;
    }
    p2pex_link_manage__create(t);
}

p2pex_link_manage_cb *p2pex_link_manage__create(p2pex_tunnel_cb *t) {
#define CREATE_LOG(tail)                                                                  \
    LINK_LOG(1, "err: p2pex_link_manage__create( tunnel_cb:" P2PEX_TUNNEL_FMT " ) " tail, \
             P2PEX_TUNNEL_ARGS(t))
    if (t->on_data || t->on_notify || t->user) {
        CREATE_LOG("tunnel_cb have been used by other user");
        return nullptr;
    }
    auto *m = new (std::nothrow) p2pex_link_manage_cb;
    if (!m) {
        CREATE_LOG("fail when calloc");
        return nullptr;
    }
    try {
        module()->live_managers.insert(m);
    } catch (const std::bad_alloc &) {
        CREATE_LOG("failed when hmap_create.");
        delete m;
        return nullptr;
    }
#undef CREATE_LOG
    std::memcpy(m->tag, p2pex_tag_manager, 8);
    m->tunnel = t;
    t->on_data = p2pex_link_manage__on_tunnel_data;
    t->on_notify = p2pex_link_manage__on_tunnel_notify;
    t->user = m;
    t->direct_call = 1;
    t->link_manager = m;
    ++t->refs;
    t->inst->all_managers.push_back(&m->all_node, m);
    return m;
}

void p2pex_link_manage__on_tunnel_notify(void *user, const p2pex_tunnel_notify *n) {
    auto *m = static_cast<p2pex_link_manage_cb *>(user);
    entry e;
    if (!n) {
        LINK_LOG(1,
                 "err: p2pex_link_manage__on_tunnel_notify( " M_FMT ", notify:%p{type:%d}  ) notify is NULL",
                 M_ARGS(m), static_cast<const void *>(n), 0);
        return;
    }
    switch (n->type) {
        case p2pex_notify_connected:
            if (manager_alive(m)) on_tunnel_connected(m);
            return;
        case p2pex_notify_acked: {
            auto it = m->by_serial.find(n->ref);
            if (it == m->by_serial.end() || !link_alive(it->second)) return;
            p2pex_link__on_data_acked(it->second, n->size);
            return;
        }
        case p2pex_notify_inactive:
            p2pex_link_manage__inactive(m, n->reason);
            return;
        case p2pex_notify_bandwidth:
            m->bw_valid = n->kbps;
            m->bw_auto_detect = n->unlimited;
            ++m->bw_notifies;
            p2pex_link_manage__modify_bandwidth(m);
            return;
        default:
            LINK_LOG(1,
                     "err: p2pex_link_manage__on_tunnel_notify( " M_FMT
                     ", notify:%p{type:%d}  ) unknown notify_type",
                     M_ARGS(m), static_cast<const void *>(n), int(n->type));
            return;
    }
}

void p2pex_link_manage__on_tunnel_data(void *user, const void *data, uint64_t len) {
    auto *m = static_cast<p2pex_link_manage_cb *>(user);
    const auto *d = static_cast<const uint8_t *>(data);
    entry e;
#define DATA_LOG(n, level, tail, ...)                                                                       \
    LINK_LOG(n, level " p2pex_link_manage__on_tunnel_data( " M_FMT ", data:%p, len:%d  ) " tail, M_ARGS(m), \
             data, int(len) __VA_OPT__(, ) __VA_ARGS__)
    if (!manager_alive(m)) return;
    // Messages shorter than their fixed fields are dropped before anything is read past them.
    if (len < 4) {
        DATA_LOG(2, "warn:", "short link msg, drop");
        return;
    }
    const uint32_t id = le_get32(d);
    if (id != 0) {
        auto it = m->links.find(id);
        if (it == m->links.end()) {
            DATA_LOG(2, "warn:", "link_cb does not existed");
            return;
        }
        p2pex_link__on_msg_data(it->second, d + 4, len - 4);
        return;
    }
    if (len < 8) {
        DATA_LOG(2, "warn:", "short control msg, drop");
        return;
    }
    switch (le_get32(d + 4)) {
        case 1:
            if (p2pex_link__on_msg_connect(m, d + 8, len - 8) != 0)
                DATA_LOG(1, "err:", "fail when p2pex_link__on_msg_connect");
            return;
        case 2:
            if (p2pex_link__on_msg_connect_ack(m, d + 8, len - 8) != 0)
                DATA_LOG(1, "err:", "fail when p2pex_link__on_msg_connect_ack");
            return;
        case 3: {
            if (len < 12) {
                DATA_LOG(2, "warn:", "short release msg, drop");
                return;
            }
            auto it = m->links.find(le_get32(d + 8));
            if (it != m->links.end()) p2pex_link__inactive(it->second, 0);
            return;
        }
        default:
            DATA_LOG(3, "tag:", "control msg type %u, ingore", le_get32(d + 4));
            return;
    }
#undef DATA_LOG
}

int64_t p2pex_link_manage__modify_bandwidth(p2pex_link_manage_cb *m) {
    if (!manager_alive(m) || m->bw_notifies == 0 || m->sum_max == m->sum_min) return 0;
    const int64_t spare = int64_t(m->bw_valid) - int64_t(m->sum_min) - m->unmanaged_kbps;
    const float range = float(m->sum_max - m->sum_min);
    for (auto &kv : m->links) {
        p2pex_link_cb *l = kv.second;
        if (l->min_kbps == 0 || l->max_kbps == l->min_kbps) continue;
        uint64_t share = l->min_kbps;
        if (spare >= 1) {
            const float part = float(spare) * (float(l->max_kbps - l->min_kbps) / range);
            // The whole part; beyond the maximum only the cap matters.
            share = part >= float(l->max_kbps) ? uint64_t(l->max_kbps) + l->min_kbps
                                               : l->min_kbps + uint64_t(part);
        }
        if (m->bw_auto_detect) {
            LINK_LOG(3,
                     "tag: p2pex_link_manage__modify_bandwidth( " M_FMT
                     " ) on_notify( %d ), link_id( 0x%x ), bw_valid( %d ), bw_auto_detect( %d )",
                     M_ARGS(m), int(m->bw_notifies), l->own_id, int(m->bw_valid), int(m->bw_auto_detect));
            share = l->max_kbps;
        }
        const uint32_t rate = uint32_t(std::min<uint64_t>(share, l->max_kbps));
        if (l->reject_bytes == 0) {
            thresholds_from_times(l);
            thresholds_bounded(l);
        }
        if (rate != l->assigned_kbps) {
            l->assigned_kbps = rate;
            ++l->assigned_changes;
            if (link_alive(l)) note(l, p2pex_link_rate, rate);
        }
    }
    return 0;
}

int64_t p2pex_link_manage__inactive(p2pex_link_manage_cb *m, uint64_t reason) {
    if (!manager_alive(m)) return 0;
    p2pex_cb *inst = m->tunnel->inst;
    std::memcpy(m->tag, p2pex_tag_manager_inactive, 8);
    if (!m->destroy_node.linked()) inst->destroy_managers.push_back(&m->destroy_node, m);
    for (int pass = 0; pass < 8 && !m->links.empty(); ++pass) {
        std::vector<p2pex_link_cb *> all;
        for (auto &kv : m->links) all.push_back(kv.second);
        long made = 0;
        for (p2pex_link_cb *l : all)
            if (link_alive(l)) {
                p2pex_link__inactive(l, reason);
                ++made;
            }
        if (made != long(all.size()))
            LINK_LOG(
                1,
                "err: p2pex_link_manage__inactive( link_manage_manage_cb:%p[%4.4s]{%s<-->%s} ) link_counts = "
                "%ld, link_inactive_counts = %ld",
                static_cast<void *>(m), m->tag, inst->p2pid.c_str(), m->tunnel->remote_p2pid.c_str(),
                long(all.size()), made);
    }
    return 0;
}

int64_t p2pex_link_manage__destroy(p2pex_link_manage_cb *m) {
    p2pex_cb *inst = m->tunnel->inst;
    if (!p2pex__tag_is(m->tag, p2pex_tag_manager_inactive)) {
        LINK_LOG(1, "err: p2pex_link_manage__destroy( " M_FMT " ) not in inactive", M_ARGS(m));
        return -1;
    }
    if (m->link_count != 0 || m->refs != 0) {
        LINK_LOG(3, "tag: p2pex_link_manage__destroy( " M_FMT " ) link_manage have refer:%d", M_ARGS(m),
                 int(m->link_count));
        return 0;
    }
    if (!m->links.empty()) {
        LINK_LOG(1, "err: p2pex_link_manage__destroy( " M_FMT " ) Some link have not been destroy",
                 M_ARGS(m));
        return -1;
    }
    inst->destroy_managers.remove(&m->destroy_node);
    inst->all_managers.remove(&m->all_node);
    p2pex_tunnel_cb *t = m->tunnel;
    if (t->link_manager == m) {
        t->link_manager = nullptr;
        t->on_data = nullptr;
        t->on_notify = nullptr;
        t->user = nullptr;
    }
    --t->refs;
    module()->live_managers.erase(m);
    delete m;
    return 0;
}

// ---- Links --------------------------------------------------------------------------------------

// The caller's part of a link's parameters (creating or accepting it): callbacks, rate range,
// lane and the overload limits.
template <class Param>
static void p2pex_link__take_param(p2pex_link_cb *l, const Param *p) {
    l->on_data = p->on_data;
    l->on_notify = p->on_notify;
    l->user = p->user;
    l->min_kbps = p->min_bps;
    l->max_kbps = p->max_bps;
    l->option = p->option;
    l->reject_bytes = p->reject_bytes;
    l->overload_bytes = p->overload_bytes;
    l->overload_removed_bytes = p->overload_removed_bytes;
    l->reject_ms = p->reject_ms;
    l->overload_ms = p->overload_ms;
    l->overload_removed_ms = p->overload_removed_ms;
}

p2pex_link_cb *p2pex_link__create(const p2pex_link_param *p) {
    const std::string rid = p && p->remote_p2pid.data ? std::string(len_str_view(p->remote_p2pid)) : "";
    const std::string raddr = p && p->remote_addr.data ? std::string(len_str_view(p->remote_addr)) : "";
    const std::string paddr = p && p->proxy_addr.data ? std::string(len_str_view(p->proxy_addr)) : "";
#define CREATE_LOG(tail, ...)                                                                               \
    LINK_LOG(                                                                                               \
        1,                                                                                                  \
        "err: p2pex_link__create( param:%p[local_p2pid:%s, remote_p2pid:%s, link_id:0x%x, remote_addr:%s, " \
        "remote_port:%d, proxy_addr:%s, proxy_port:%d, data:%p. data_len:%d] ) " tail,                      \
        static_cast<const void *>(p), p && p->inst && !p->manager ? p->inst->p2pid.c_str() : "",            \
        rid.c_str(), p ? p->link_id : 0, raddr.c_str(), p ? int(p->remote_port) : 0, paddr.c_str(),         \
        p ? int(p->proxy_port) : 0, p ? p->data : nullptr,                                                  \
        p ? int(p->data_len) : 0 __VA_OPT__(, ) __VA_ARGS__)
    if (!p) {
        CREATE_LOG("param == NULL");
        return nullptr;
    }
    p2pex_link_manage_cb *m = p->manager;
    if (!m) {
        p2pex_tunnel_param tp{};
        tp.inst = p->inst;
        tp.remote_p2pid = len_str_slice(rid.data(), rid.size());
        tp.remote_addr = len_str_slice(raddr.data(), raddr.size());
        tp.remote_port = p->remote_port;
        p2pex_tunnel_cb *t = p2pex_tunnel__get(&tp);
        if (!t) {
            tp.proxy_addr = len_str_slice(paddr.data(), paddr.size());
            tp.proxy_port = p->proxy_port;
            t = p2pex_tunnel__create(&tp);
            if (!t) {
                CREATE_LOG("fail when p2pex_tunnel__create");
                return nullptr;
            }
            if (tunnel_usable(t) && t->connect_state == p2pex_state_none && p2pex_tunnel__connect(t) != 0) {
                CREATE_LOG("fail when p2pex_tunnel__connect");
                p2pex_tunnel__inactive(t, 1);
                return nullptr;
            }
        }
        if (!tunnel_usable(t) || !t->link_manager) {
            CREATE_LOG("link_manage_cb is invalid.");
            return nullptr;
        }
        m = t->link_manager;
    }
    if (!manager_alive(m)) {
        CREATE_LOG("link_manage_cb is invalid.");
        return nullptr;
    }
    if (p->link_id && m->links.count(p->link_id)) {
        CREATE_LOG("link_cb( %d ) have been existed", int(p->link_id));
        return nullptr;
    }
    auto *l = new (std::nothrow) p2pex_link_cb;
    if (!l) {
        CREATE_LOG("failed when hmap_calloc(%d).", int(sizeof(p2pex_link_cb)));
        return nullptr;
    }
    std::memcpy(l->tag, p2pex_tag_link, 8);
    l->manager = m;
    try {
        if (p->data_len) {
            if (!p->data) throw std::bad_alloc();
            l->connect_data.assign(static_cast<const uint8_t *>(p->data),
                                   static_cast<const uint8_t *>(p->data) + p->data_len);
        }
        module()->live_links.insert(l);
    } catch (const std::bad_alloc &) {
        CREATE_LOG("failed when malloc");
        module()->live_links.erase(l);
        delete l;
        return nullptr;
    }
    l->own_id = p->link_id ? p->link_id : next_own_id(m);
    l->peer_id = l->own_id ^ kOwnBit;
    l->serial = ++m->next_serial;
    try {
        m->links[l->own_id] = l;
        m->by_serial[l->serial] = l;
    } catch (const std::bad_alloc &) {
        CREATE_LOG("failed when hmap_calloc(%d).", int(sizeof(p2pex_link_cb)));
        m->links.erase(l->own_id);
        module()->live_links.erase(l);
        delete l;
        return nullptr;
    }
#undef CREATE_LOG
    p2pex_link__take_param(l, p);
    l->state = p->link_id ? 2 : 1;
    p2pex_link__adjust_param(l);
    m->sum_min += l->min_kbps;
    m->sum_max += l->max_kbps;
    update_demand(m);
    ++m->link_count;
    return l;
}

void p2pex_link__adjust_param(p2pex_link_cb *l) {
    if (l->min_kbps == 0) {
        l->max_kbps = 0;
    } else if (l->max_kbps < l->min_kbps) {
        LINK_LOG(2, "warn: p2pex_link__adjust_param( link_manage_cb:" L_FMT " ) max_kbps:%d < min_kbps:%d",
                 L_ARGS(l), int(l->max_kbps), int(l->min_kbps));
        l->max_kbps = l->min_kbps;
    }
    if (l->reject_bytes && l->overload_bytes && l->overload_removed_bytes) {
        l->overload_size_max = l->reject_bytes;
        l->overload_threshold = l->overload_bytes;
        l->overload_removed_threshold = l->overload_removed_bytes;
        l->reject_ms = l->overload_ms = l->overload_removed_ms = 0;
    } else if (l->reject_ms && l->overload_ms && l->overload_removed_ms) {
        l->reject_bytes = l->overload_bytes = l->overload_removed_bytes = 0;
        thresholds_from_times(l);
    } else {
        l->reject_ms = 10000;
        l->overload_ms = 7000;
        l->overload_removed_ms = 2000;
        if (l->reject_bytes) {
            l->overload_size_max = l->reject_bytes;
            l->overload_threshold = l->overload_bytes;
            l->overload_removed_threshold = l->overload_removed_bytes;
        } else {
            thresholds_from_times(l);
        }
    }
    thresholds_bounded(l);
}

int64_t p2pex_link__send_msg_connect(p2pex_link_cb *l) {
    const uint32_t words[4] = {0, 1, l->own_id, uint32_t(l->connect_data.size())};
    if (l->connect_data.size() > kMaxPayload - 12 ||
        send_control(l->manager, words, 4, l->connect_data.data(), l->connect_data.size(),
                     l->option == p2pex_link_urgent) < 0) {
        LINK_LOG(1, "err: p2pex_link__send_msg_connect( " L_FMT " ) fail when p2pex_tunnel__send_user_data",
                 L_ARGS(l));
        return -1;
    }
    return 0;
}

int64_t p2pex_link__send_msg_connect_ack(p2pex_link_cb *l) {
    const uint32_t words[4] = {0, 2, l->peer_id, l->own_id};
    if (send_control(l->manager, words, 4, nullptr, 0, l->option == p2pex_link_urgent) < 0) {
        LINK_LOG(1,
                 "err: p2pex_link__send_msg_connect_ack( " L_FMT " ) fail when p2pex_tunnel__send_user_data",
                 L_ARGS(l));
        return -1;
    }
    return 0;
}

int64_t p2pex_link__send_msg_release(p2pex_link_cb *l) {
    // A tunnel that has ended sent its own release, which closes every link at the peer.
    if (!tunnel_usable(l->manager->tunnel)) return 0;
    const uint32_t words[3] = {0, 3, l->peer_id};
    if (send_control(l->manager, words, 3, nullptr, 0, l->option == p2pex_link_urgent) < 0) {
        LINK_LOG(1, "err: p2pex_link__send_msg_release( " L_FMT " ) fail when p2pex_tunnel__send_user_data",
                 L_ARGS(l));
        return -1;
    }
    return 0;
}

int64_t p2pex_link__send_msg_data(p2pex_link_cb *l, const void *buf1, uint64_t len1, const void *buf2,
                                  uint64_t len2) {
#define SEND_LOG(tail, ...)                                                                                  \
    LINK_LOG(                                                                                                \
        1, "err: p2pex_link__send_msg_data( " L_FMT ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) " tail, \
        L_ARGS(l), buf1, int(len1), buf2, int(len2) __VA_OPT__(, ) __VA_ARGS__)
    // What the tunnel would refuse later is refused now: a queued message it refuses would hold up
    // everything behind it.
    if (len1 > kMaxPayload || len2 > kMaxPayload || len1 + len2 > kMaxPayload || (len1 && !buf1) ||
        (len2 && !buf2)) {
        SEND_LOG("invalid length");
        return -1;
    }
    switch (l->state) {
        case 1:
        case 3:
            return enqueue(l, buf1, len1, buf2, len2);
        case 2:
            SEND_LOG("link have not been accept");
            return -1;
        case 4:
            if (l->size_in_queue >= l->overload_size_max) return refuse(l);
            // Behind data still queued (or being handed over), to keep the order.
            if (!l->send_queue.empty() || l->draining) {
                const int64_t r = enqueue(l, buf1, len1, buf2, len2);
                if (r >= 0) drain(l);
                return r;
            }
            return hand_to_tunnel(l, buf1, len1, buf2, len2);
        default:
            SEND_LOG("unknown state(%d)", int(l->state));
            return -1;
    }
#undef SEND_LOG
}

int64_t p2pex_link__on_msg_connect(p2pex_link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    p2pex_cb *inst = m->tunnel->inst;
    const uint32_t inviter = len >= 4 ? le_get32(msg) : 0;
    const uint32_t data_len = len >= 8 ? le_get32(msg + 4) : 0;
#define CONNECT_LOG(n, level, tail)                                                     \
    LINK_LOG(n,                                                                         \
             level " p2pex_link__on_msg_connect( " M_FMT                                \
                   ", link_msg_connect:%p{inviter_link_id:0x%x, data_len:%d}) ) " tail, \
             M_ARGS(m), static_cast<const void *>(msg), inviter, int(data_len))
    if (len < 8 || data_len > len - 8) {
        CONNECT_LOG(2, "warn:", "malformed connect msg, drop");
        return 0;
    }
    const int cmp = compare_p2pid(inst->p2pid, m->tunnel->remote_p2pid);
    if (!(inviter & kOwnBit) || (cmp > 0 && (inviter & kSideBit)) || (cmp < 0 && !(inviter & kSideBit))) {
        CONNECT_LOG(1, "err:", "invalid link_id");
        refuse_invitation(m, inviter);
        return -1;
    }
    const uint32_t own = inviter ^ kOwnBit;
    if (m->links.count(own)) {
        CONNECT_LOG(1, "err:", "link_cb have been existed");
        refuse_invitation(m, inviter);
        return -1;
    }
    p2pex_link_param lp{};
    lp.manager = m;
    lp.link_id = own;
    p2pex_link_cb *l = p2pex_link__create(&lp);
    if (!l) {
        CONNECT_LOG(1, "err:", "fail when p2pex_link__create");
        refuse_invitation(m, inviter);
        return -1;
    }
#undef CONNECT_LOG
    if (inst->on_link_create) {
        auto fn = reinterpret_cast<p2pex_on_link_create_fn>(inst->on_link_create);
        void *ref = inst->link_create_ref;
        ++l->refs;
        ++m->refs;
        p2pex__unlocked(inst, [&] { fn(ref, l, msg + 8, data_len); });
        --l->refs;
        --m->refs;
    }
    return 0;
}

int64_t p2pex_link__on_msg_connect_ack(p2pex_link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    const uint32_t inviter = len >= 4 ? le_get32(msg) : 0, invited = len >= 8 ? le_get32(msg + 4) : 0;
#define ACK_LOG(n, level, tail, ...)                                                                 \
    LINK_LOG(n,                                                                                      \
             level " p2pex_link__on_msg_connect_ack( " M_FMT                                         \
                   ", link_msg_connect_ack:%p{inviter_link_id:0x%x, invited_link_id:0x%x}) ) " tail, \
             M_ARGS(m), static_cast<const void *>(msg), inviter, invited __VA_OPT__(, ) __VA_ARGS__)
    if (len < 8) {
        ACK_LOG(2, "warn:", "malformed connect_ack msg, drop");
        return 0;
    }
    auto it = m->links.find(inviter);
    if (it == m->links.end()) {
        ACK_LOG(2, "warn:", "link_cb does not existed");
        return 0;
    }
    p2pex_link_cb *l = it->second;
    if (l->state != 3) {
        ACK_LOG(1, "err:", "link_cb->state = %d", int(l->state));
        return -1;
    }
    l->state = 4;
    const int64_t r = drain(l);
    maybe_connected(l);
    if (r != 0) {
        // The rest follows as acknowledgements lower the unacknowledged bytes.
        ACK_LOG(1, "err:", "fail when p2pex_link__send_msg_data");
        return -1;
    }
#undef ACK_LOG
    return 0;
}

int64_t p2pex_link__accept(const p2pex_link_accept_param *p) {
    if (!p) {
        LINK_LOG(1, "err: p2pex_link__accept( param:%p{link_cb:%p[????]{<-->[0x0]}} ) param == NULL",
                 static_cast<const void *>(p), static_cast<void *>(nullptr));
        return -1;
    }
    p2pex_link_cb *l = p->link;
    p2pex_link_manage_cb *m = l->manager;
#define ACCEPT_LOG(tail, ...)                                                                         \
    LINK_LOG(1, "err: p2pex_link__accept( param:%p{" L_FMT "} ) " tail, static_cast<const void *>(p), \
             L_ARGS(l) __VA_OPT__(, ) __VA_ARGS__)
    if (l->state != 2) {
        ACCEPT_LOG("invalid state %d", int(l->state));
        return -1;
    }
    m->sum_min -= l->min_kbps;
    m->sum_max -= l->max_kbps;
    p2pex_link__take_param(l, p);
    p2pex_link__adjust_param(l);
    m->sum_min += l->min_kbps;
    m->sum_max += l->max_kbps;
    update_demand(m);
    l->connected_notified = true;  // the accepting side is not told
    // Connected before the ack goes out: on a tunnel to this instance itself the inviter may send
    // back from within.
    l->state = 4;
    if (p2pex_link__send_msg_connect_ack(l) != 0) {
        ACCEPT_LOG("fail when p2pex_link__send_msg_connect_ack");
        if (link_alive(l)) l->state = 2;
        return -1;
    }
#undef ACCEPT_LOG
    return 0;
}

p2pex_link_cb *p2pex_link__get(const p2pex_link_get_param *p) {
    const std::string rid = p && p->remote_p2pid.data ? std::string(len_str_view(p->remote_p2pid)) : "";
#define GET_LOG(n, level, tail)                                                                             \
    LINK_LOG(n,                                                                                             \
             level                                                                                          \
             " p2pex_link__get( param:%p[link_manage_cb:%p, cb:%p, remote_p2pid:%s, link_id:0x%x] ) " tail, \
             static_cast<const void *>(p), p ? static_cast<void *>(p->manager) : nullptr,                   \
             p ? static_cast<void *>(p->inst) : nullptr, rid.c_str(), p ? p->link_id : 0)
    if (!p) {
        GET_LOG(1, "err:", "param == NULL");
        return nullptr;
    }
    p2pex_link_manage_cb *m = p->manager;
    if (!m) {
        p2pex_tunnel_param tp{};
        tp.inst = p->inst;
        tp.remote_p2pid = len_str_slice(rid.data(), rid.size());
        p2pex_tunnel_cb *t = rid.empty() ? nullptr : p2pex_tunnel__get(&tp);
        if (!t) {
            GET_LOG(1, "err:", "fail when p2pex_tunnel__get");
            return nullptr;
        }
        m = t->link_manager;
    }
    auto it = m ? m->links.find(p->link_id) : std::map<uint32_t, p2pex_link_cb *>::iterator{};
    if (!m || it == m->links.end()) {
        GET_LOG(2, "warn:", "failed when hmap_get().");
        return nullptr;
    }
#undef GET_LOG
    return it->second;
}

int64_t p2pex_link__inactive(p2pex_link_cb *l, uint64_t reason) {
    if (!link_alive(l)) return 0;
    p2pex_link_manage_cb *m = l->manager;
    p2pex_cb *inst = m->tunnel->inst;
    std::memcpy(l->tag, p2pex_tag_link_inactive, 8);
    if (!l->destroy_node.linked()) inst->destroy_links.push_back(&l->destroy_node, l);
    inst->close_links.remove(&l->close_node);
    if (l->state >= 2 && l->state <= 4) p2pex_link__send_msg_release(l);
    if (reason == 0) note(l, p2pex_link_closed);
    auto it = m->links.find(l->own_id);
    if (it != m->links.end() && it->second == l) m->links.erase(it);
    m->by_serial.erase(l->serial);
    m->sum_min -= std::min<uint64_t>(m->sum_min, l->min_kbps);
    m->sum_max -= std::min<uint64_t>(m->sum_max, l->max_kbps);
    m->unmanaged_kbps -= int64_t(kbps_of_rate(l->rate));
    l->rate = 0;
    update_demand(m);
    p2pex_link_manage__modify_bandwidth(m);
    return 0;
}

int64_t p2pex_link__on_msg_data(p2pex_link_cb *l, const uint8_t *data, uint64_t len) {
    ++l->received_messages;
    l->received_bytes += len;
    if (l->on_data && link_alive(l)) deliver_data(l, data, len);
    return 0;
}

int64_t p2pex_link__on_data_acked(p2pex_link_cb *l, uint64_t bytes) {
    // The tunnel counts the message with its 4-byte id; the link counted the payload.
    const uint64_t payload = bytes >= 4 ? bytes - 4 : 0;
    l->size_in_queue -= std::min(payload, l->size_in_queue);
    if (l->unacked) --l->unacked;
    if (!l->window_started) {
        l->window_started = true;
        l->window_start = l->last_slot_time = inst_of(l)->now;
    }
    p2pex_link__update_send_rate(l);
    if (l->overloaded && l->size_in_queue <= l->overload_removed_threshold) {
        l->overloaded = false;
        note(l, p2pex_link_overload_removed);
    }
    // Data queued behind a refused part goes on as room comes back.
    if (!l->send_queue.empty() && l->state == 4 && l->size_in_queue < l->overload_size_max) {
        drain(l);
        maybe_connected(l);
    }
    return 0;
}

int64_t p2pex_link__update_send_rate(p2pex_link_cb *l) {
    if (l->min_kbps > 0 || !l->window_started) return 0;
    p2pex_link_manage_cb *m = l->manager;
    const uint64_t now = inst_of(l)->now;
    const int64_t elapsed = int64_t(now - l->last_slot_time);
    if (elapsed < 1000) return 0;
    const uint64_t steps = uint64_t(elapsed) / 1000;
    for (uint64_t i = 1; i < steps && i <= 5; ++i) l->slots[(l->slot + i) % 5] = 0;
    uint64_t sum = 0;
    for (uint64_t s : l->slots) sum += s;
    const uint64_t span = std::min<uint64_t>(now - l->window_start, 5000);
    const uint64_t rate = span ? sum / span : 0;
    m->unmanaged_kbps += int64_t(kbps_of_rate(rate)) - int64_t(kbps_of_rate(l->rate));
    l->rate = rate;
    update_demand(m);
    l->last_slot_time = now;
    l->slot = uint32_t((l->slot + steps) % 5);
    l->slots[l->slot] = 0;
    return 0;
}

int64_t p2pex_link__destroy(p2pex_link_cb *l) {
    p2pex_link_manage_cb *m = l->manager;
    p2pex_cb *inst = m->tunnel->inst;
    if (!p2pex__tag_is(l->tag, p2pex_tag_link_inactive)) {
        LINK_LOG(1, "err: p2pex_link__destroy( link_manage_cb:" L_FMT " ) not in inactive", L_ARGS(l));
        return -1;
    }
    if (l->refs != 0) {
        if (module()->postponed_link_destroys++ % 1000 == 0)
            LINK_LOG(2, "warn: p2pex_link__destroy( link_manage_cb:" L_FMT " ) link have refer:%d", L_ARGS(l),
                     int(l->refs));
        return 0;
    }
    inst->destroy_links.remove(&l->destroy_node);
    inst->close_links.remove(&l->close_node);
    --m->link_count;
    free_link(l);
    if (m->links.empty()) p2pex_tunnel__inactive(m->tunnel, 0);
    return 0;
}

void p2pex_link__step_end(p2pex_cb *inst) {
    {
        entry e;
        for (p2pex_link_cb *l : inst->close_links.snapshot<p2pex_link_cb>()) {
            inst->close_links.remove(&l->close_node);
            p2pex_link__inactive(l, 0);
        }
    }
    entry e;
    for (p2pex_link_cb *l : inst->destroy_links.snapshot<p2pex_link_cb>()) p2pex_link__destroy(l);
    for (auto *m : inst->destroy_managers.snapshot<p2pex_link_manage_cb>()) p2pex_link_manage__destroy(m);
}

void p2pex_link__free_all(p2pex_cb *inst) {
    while (!inst->close_links.empty()) inst->close_links.remove(inst->close_links.head.next);
    for (auto *m : inst->all_managers.snapshot<p2pex_link_manage_cb>()) {
        for (auto &kv : m->links) free_link(kv.second);
        m->links.clear();
    }
    while (!inst->destroy_links.empty()) {
        auto *l = static_cast<p2pex_link_cb *>(inst->destroy_links.front());
        inst->destroy_links.remove(&l->destroy_node);
        free_link(l);
    }
    for (auto *m : inst->all_managers.snapshot<p2pex_link_manage_cb>()) {
        inst->all_managers.remove(&m->all_node);
        inst->destroy_managers.remove(&m->destroy_node);
        module()->live_managers.erase(m);
        delete m;
    }
}

// ---- Public functions ---------------------------------------------------------------------------

p2pex_link_cb *p2pex_link_create(p2pex_link_param *p) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    const std::string rid = p && p->remote_p2pid.data ? std::string(len_str_view(p->remote_p2pid)) : "";
    const std::string raddr = p && p->remote_addr.data ? std::string(len_str_view(p->remote_addr)) : "";
    const std::string paddr = p && p->proxy_addr.data ? std::string(len_str_view(p->proxy_addr)) : "";
#define PUB_LOG(tail)                                                                                        \
    LINK_LOG(1,                                                                                              \
             "err: p2pex_link_create( param:%p[cb:%p, remote_p2pid:%*.*s, link_id:0x%x, remote_addr:%*.*s, " \
             "remote_port:%d, proxy_addr:%s, proxy_port:%d, data:%p. data_len:%d, min_bps:%d, max_bps:%d] "  \
             ") " tail,                                                                                      \
             static_cast<const void *>(p), p ? static_cast<void *>(p->inst) : nullptr, int(rid.size()),      \
             int(rid.size()), rid.data(), p ? p->link_id : 0, int(raddr.size()), int(raddr.size()),          \
             raddr.data(), p ? int(p->remote_port) : 0, paddr.c_str(), p ? int(p->proxy_port) : 0,           \
             p ? p->data : nullptr, p ? int(p->data_len) : 0, p ? int(p->min_bps) : 0,                       \
             p ? int(p->max_bps) : 0)
    const p2pex_proto *P = p2pex_proto_rtdp();
    const bool valid =
        p && (p->manager ? manager_handle(p->manager) && manager_alive(p->manager)
                         : p2pex__alive(P, p->inst) && p2pex__tag_is(p->inst->tag, p2pex_tag_alive));
    if (!valid) {
        PUB_LOG("fail when p2pex_cb_check_valid");
        return nullptr;
    }
    p->link_id = 0;  // a new id is always taken
    p2pex_link_cb *l = p2pex_link__create(p);
    if (!l) return nullptr;
    p2pex_link_manage_cb *m = l->manager;
    if (m->tunnel->connect_state == p2pex_state_connected) {
        p2pex_link_manage__modify_bandwidth(m);
        if (link_alive(l) && l->state == 1) {
            l->state = 3;
            if (p2pex_link__send_msg_connect(l) != 0) {
                PUB_LOG("fail when p2pex_link__send_msg_connect");
                // Closed in the step, so that the user holds the handle when told.
                if (link_alive(l) && l->state == 3) l->state = 1;
                schedule_close(l);
            }
        }
    }
#undef PUB_LOG
    return l;
}

int64_t p2pex_link_accept(const p2pex_link_accept_param *p) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    if (!p) {
        LINK_LOG(1, "err: p2pex_link_accept( param:%p{link_cb:%p, min_bps:%d} ) null param",
                 static_cast<const void *>(p), static_cast<void *>(nullptr), 0);
        return -1;
    }
    if (!link_handle(p->link) || !link_alive(p->link)) {
        LINK_LOG(1,
                 "err: p2pex_link_accept( param:%p{link_cb:%p, min_bps:%d} ) fail when p2pex_cb_check_valid",
                 static_cast<const void *>(p), static_cast<void *>(p->link), int(p->min_bps));
        return -1;
    }
    if (p2pex_link__accept(p) != 0) {
        LINK_LOG(1, "err: p2pex_link_accept( param:%p{link_cb:%p, min_bps:%d} ) fail when p2pex_link__accept",
                 static_cast<const void *>(p), static_cast<void *>(p->link), int(p->min_bps));
        return -1;
    }
    p2pex_link_manage__modify_bandwidth(p->link->manager);
    return 0;
}

p2pex_link_cb *p2pex_link_get(const p2pex_link_get_param *p) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    const std::string rid = p && p->remote_p2pid.data ? std::string(len_str_view(p->remote_p2pid)) : "";
#define GET_LOG(tail)                                                                               \
    LINK_LOG(1, "err: p2pex_link_get( param:%p[cb:%p, remote_p2pid:%s, link_id:0x%x] ) " tail,      \
             static_cast<const void *>(p), p ? static_cast<void *>(p->inst) : nullptr, rid.c_str(), \
             p ? p->link_id : 0)
    if (!p || (!p->manager && !p->inst)) {
        GET_LOG("null param");
        return nullptr;
    }
    const p2pex_proto *P = p2pex_proto_rtdp();
    if ((p->manager && !(manager_handle(p->manager) && manager_alive(p->manager))) ||
        (p->inst && !(p2pex__alive(P, p->inst) && p2pex__tag_is(p->inst->tag, p2pex_tag_alive)))) {
        GET_LOG("fail when p2pex_cb_check_valid");
        return nullptr;
    }
#undef GET_LOG
    return p2pex_link__get(p);
}

namespace {

// The check of every function that takes a link handle.
bool check_link(p2pex_link_cb *l, const char *fn) {
    if (!l) {
        LINK_LOG(1, "err: %s( link_cb:%p[%4.4s]{%s<-->%s[0x%lx]} ) null link_cb", fn, static_cast<void *>(l),
                 "", "", "", 0ul);
        return false;
    }
    if (!link_handle(l)) {
        LINK_LOG(1, "err: %s( " H_FMT " ) fail when p2pex_cb_check_valid", fn, static_cast<void *>(l));
        return false;
    }
    if (!link_alive(l)) {
        LINK_LOG(1, "err: %s( " L_FMT " ) fail when p2pex_cb_check_valid", fn, L_ARGS(l));
        return false;
    }
    return true;
}

}  // namespace

int64_t p2pex_link_send(p2pex_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    if (!check_link(l, "p2pex_link_send")) return -1;
    return p2pex_link__send_msg_data(l, buf1, len1, buf2, len2);
}

int64_t p2pex_link_get_status(p2pex_link_cb *l, char *buf, uint64_t *size) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    if (!check_link(l, "p2pex_link_get_status")) return -1;
    return p2pex_tunnel__get_status(l->manager->tunnel, buf, size);
}

int64_t p2pex_link_destroy(p2pex_link_cb *l) {
    std::lock_guard<std::mutex> g(module()->lock);
    entry e;
    if (!check_link(l, "p2pex_link_destroy")) return -1;
    return p2pex_link__inactive(l, 1);
}

int64_t p2pex_link_get_peer(p2pex_link_cb *l, p2pex_link_peer *peer) {
    std::lock_guard<std::mutex> g(module()->lock);
    if (!peer || !link_handle(l) || !link_alive(l) || !l->manager || !l->manager->tunnel) return -1;
    const p2pex_tunnel_cb *t = l->manager->tunnel;
    const std::string &id = t->remote_p2pid;
    peer->p2pid_len = id.size() < sizeof peer->p2pid ? id.size() : sizeof peer->p2pid - 1;
    std::memcpy(peer->p2pid, id.data(), peer->p2pid_len);
    peer->p2pid[peer->p2pid_len] = 0;
    const uint32_t ip = p2pex_addr_ip(t->remote_addr_ind);
    std::snprintf(peer->addr, sizeof peer->addr, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                  ip & 0xff);
    peer->port = p2pex_addr_port(t->remote_addr_ind);
    return 0;
}

int64_t p2pex_link_get_info(p2pex_link_cb *l, p2pex_link_info *info) {
    std::lock_guard<std::mutex> g(module()->lock);
    if (!info || !link_handle(l) || !link_alive(l)) return -1;
    info->manager = l->manager;
    info->own_id = l->own_id;
    info->peer_id = l->peer_id;
    info->state = l->state;
    info->option = l->option;
    info->min_kbps = l->min_kbps;
    info->max_kbps = l->max_kbps;
    info->assigned_kbps = l->assigned_kbps;
    info->size_in_queue = l->size_in_queue;
    info->unacked = l->unacked;
    info->queued = l->send_queue.size();
    info->sent_messages = l->sent_messages;
    info->sent_bytes = l->sent_bytes;
    info->received_messages = l->received_messages;
    info->received_bytes = l->received_bytes;
    info->refused = l->refused;
    info->reject = l->overload_size_max;
    info->overload = l->overload_threshold;
    info->overload_removed = l->overload_removed_threshold;
    info->tunnel = l->manager->tunnel;
    return 0;
}
