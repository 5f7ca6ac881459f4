// Links over a tunnel, for both protocols: the link manager of each tunnel, link ids, the control
// messages that open, accept and release links, data messages, the overload thresholds, the
// send-rate meter, the bandwidth split, teardown, and the functions behind each protocol's public
// link interface. The protocol description (mtunnel_link_proto) gives the header size, the texts
// and the tunnel functions.
#include "mtunnel/tunnel_link.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "mcore/byte_order.h"

namespace {

// The arguments are evaluated only when the level is on, so costly ones cost nothing in a quiet
// log. MLOG_AT fills the final "%s:%d" of the format, so callers end their text without a place or
// a newline.
#define LINK_LOG(lp, n, fmt, ...)                                                                       \
    do {                                                                                                \
        if (printf_ex_on(*(lp)->log, (n)))                                                              \
            printf_ex_log("[%s] " fmt " %s:%d\n", mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT); \
    } while (0)

// "link_cb:%p[tag]{own p2pid<-->remote p2pid[own id]}"
#define L_FMT "link_cb:%p[%4.4s]{%s<-->%s[0x%lx]}"
// Reads through the link's manager and its tunnel, so it may be used only on a record known to
// exist. That chain holds for any record not yet freed: the manager stays while its link_count is
// above 0, and the manager holds a reference on the tunnel.
#define L_ARGS(l)                                                                      \
    static_cast<const void *>(l), (l)->tag, (l)->manager->tunnel->inst->p2pid.c_str(), \
        (l)->manager->tunnel->remote_p2pid.c_str(), static_cast<unsigned long>((l)->own_id)
// A handle that may not be a live link: only its address.
#define H_FMT "link_cb:%p[????]{<-->[0x0]}"
#define M_FMT "link_manage_cb:%p[%4.4s]{%s<-->%s}"
// Needs a manager that is not yet freed; its tunnel is then still there, because the manager
// counts in the tunnel's refs from its creation to its destroy.
#define M_ARGS(m)                                                             \
    static_cast<const void *>(m), (m)->tag, (m)->tunnel->inst->p2pid.c_str(), \
        (m)->tunnel->remote_p2pid.c_str()

// The two records of one link have ids that differ in this bit alone, so each end can work out the
// other's id. The inviter's own id has the bit set, the invited side's has it clear.
constexpr uint32_t kOwnBit = mtunnel_link_own_bit;
// Tells apart the ids chosen by the two ends of a tunnel: once connected, the end with the greater
// p2pid sets it in the ids it hands out and the other end leaves it clear.
constexpr uint32_t kSideBit = mtunnel_link_side_bit;
// 64, 48 and 16 MiB: the reject, overload and overload-removed thresholds of a link whose own
// settings give no reject threshold or one above 64 MiB.
constexpr uint64_t kDefaultMax = 0x4000000, kDefaultHigh = 0x3000000, kDefaultLow = 0x1000000;
constexpr uint64_t kControlHead = 16;  // the longest fixed part of connect, connect_ack, release

const char *name_of(const mtunnel_link_proto *lp) {
    return lp->P->name;
}
mtunnel_module *module_of(const mtunnel_link_proto *lp) {
    return lp->P->module;
}

// Reads the record, so a handle that comes from a user must first be found in live_links. False
// from the moment the link is ended, although the record stays until its destroy.
bool link_alive(const mtunnel_link_cb *l) {
    return mtunnel__tag_is(l->tag, mtunnel_tag_link);
}
bool manager_alive(const mtunnel_link_manage_cb *m) {
    return mtunnel__tag_is(m->tag, mtunnel_tag_manager);
}
// False once the tunnel has been ended. Its record can still be read through a manager at that
// point, but control messages are no longer sent on it.
bool tunnel_usable(const mtunnel_tunnel_cb *t) {
    return mtunnel__tag_is(t->tag, mtunnel_tag_tunnel);
}
const mtunnel_link_proto *lp_of(const mtunnel_link_cb *l) {
    return l->manager->lp;
}
mtunnel_cb *inst_of(const mtunnel_link_cb *l) {
    return l->manager->tunnel->inst;
}

// ---- Calls into owners ----------------------------------------------------------------------------

struct pending_note {
    // A raw pointer that stays good because note() raises the refer counts of the link and its
    // manager when it queues the entry, and deliver() lowers them after the callback.
    mtunnel_link_cb *link;
    int32_t type;
    uint64_t value;
    mtunnel_fn fn;  // for "released": the callback the link had when it ended
    void *ref;
};
// Per thread and per protocol (a callback of one protocol may call into the other).
struct notice_queue {
    // Number of entry objects alive on this thread for this protocol. Notices are held back while
    // it is above 0.
    int depth = 0;
    // Set while flush() runs on this thread. Calls made from within a callback then leave their
    // notices to that running loop.
    bool flushing = false;
    std::vector<pending_note> pending;
};
// Being thread-local, a queue needs no lock and survives the release of the module lock around a
// callback: other threads entering meanwhile collect and deliver their own notices. The mask in
// queue_of keeps the slot within the two elements.
thread_local notice_queue tls_queues[2];

notice_queue &queue_of(const mtunnel_link_proto *lp) {
    return tls_queues[lp->slot & 1];
}

// Runs one queued notice with the lock released. A live link's callback and ref are read again
// here, since an accept may have replaced them after the notice was queued; a "released" notice
// uses the pair stored with it, because its link is no longer alive.
void deliver(const pending_note &p) {
    mtunnel_link_cb *l = p.link;
    mtunnel_link_manage_cb *m = l->manager;
    const mtunnel_link_proto *lp = m->lp;
    mtunnel_fn fn = p.fn;
    void *ref = p.ref;
    if (p.type != mtunnel_link_released) {
        // Nothing more for a link that ended meanwhile.
        fn = link_alive(l) ? l->on_notify : nullptr;
        ref = l->ref;
    }
    if (fn) {
        const int32_t type = p.type;
        const uint64_t value = p.value;
        // Other threads, and the callback itself, may end the link or the manager during this
        // call. The references taken in note() make both destroys wait, so the two records can
        // still be touched afterwards.
        mtunnel__unlocked(m->tunnel->inst, [&] { lp->notify(fn, l, ref, type, value); });
    }
    // Gives back the references of note(), also when no callback was left to call; otherwise the
    // link could not be freed.
    if (l->refer > 0) --l->refer;
    if (m->refer > 0) --m->refer;
}

// Notices raised from inside a callback (a send from the overload callback raises the next one)
// wait for the loop below instead of nesting: the stack stays flat however long a callback keeps
// sending.
void flush(const mtunnel_link_proto *lp) {
    // Must be called with the module lock held, which deliver() gives up around each callback. A
    // nested call returns at once, and what it would have delivered is picked up by the outer
    // loop's next turn.
    notice_queue &q = queue_of(lp);
    if (q.flushing) return;
    q.flushing = true;
    while (!q.pending.empty()) {
        // The queue is swapped out before the walk because callbacks append to it, which could
        // move the elements being walked. A notice raised while this batch runs lands in the
        // emptied queue and goes out in the next batch, after the rest of this one.
        std::vector<pending_note> batch;
        batch.swap(q.pending);
        for (const pending_note &p : batch) deliver(p);
    }
    q.flushing = false;
}

// Held for the duration of every call into the link layer (with the module lock held); the
// outermost one hands out the notices collected meanwhile.
struct entry {
    const mtunnel_link_proto *lp;
    // An entry must be declared after the lock guard: locals are destroyed in reverse order, so
    // the notices go out while the module lock is still held, as deliver() needs it.
    explicit entry(const mtunnel_link_proto *p) : lp(p) { ++queue_of(lp).depth; }
    ~entry() {
        // A callback that runs inside an entry, such as the data callback, may call back into the
        // layer. The depth then goes from 1 to 2 and back to 1, so the notices of that inner call
        // wait until the outer call ends.
        if (--queue_of(lp).depth == 0) flush(lp);
    }
    entry(const entry &) = delete;
    entry &operator=(const entry &) = delete;
};

void note(mtunnel_link_cb *l, int32_t type, uint64_t value = 0) {
    // A "released" notice is raised after the tag has changed, so it is the one type let through
    // for a link that is no longer alive.
    if (!l->on_notify || (type != mtunnel_link_released && !link_alive(l))) return;
    const mtunnel_link_proto *lp = lp_of(l);
    notice_queue &q = queue_of(lp);
    try {
        q.pending.push_back(pending_note{l, type, value, l->on_notify, l->ref});
    } catch (const std::bad_alloc &) {
        // Without memory the notice is dropped. No reference has been taken yet, so returning here
        // leaves the counts balanced.
        LINK_LOG(lp, 1, "err: %s_link__notify( " L_FMT ", type:%d ) fail when malloc", name_of(lp), L_ARGS(l),
                 int(type));
        return;
    }
    ++l->refer;
    ++l->manager->refer;
    // With no entry on this thread nobody would flush later, so the notice goes out right away.
    if (q.depth == 0) flush(lp);
}

void deliver_data(mtunnel_link_cb *l, const uint8_t *data, uint64_t len) {
    // Data is handed over at once instead of being queued, since the bytes belong to the tunnel
    // and are not copied here. The callback and its ref are copied first because the link's fields
    // may change once the lock is released. The caller has checked that on_data is set.
    mtunnel_link_on_data_fn fn = l->on_data;
    void *ref = l->ref;
    mtunnel_link_manage_cb *m = l->manager;
    ++l->refer;
    ++m->refer;
    mtunnel__unlocked(m->tunnel->inst, [&] { fn(l, ref, data, len); });
    if (l->refer > 0) --l->refer;
    if (m->refer > 0) --m->refer;
}

// ---- Manager bookkeeping --------------------------------------------------------------------------

// What the tunnel's pacing keeps to: the metered rates of the links without a minimum and the
// minima of the others.
void update_demand(mtunnel_link_manage_cb *m) {
    // The protocol may have no such hook. bw_auto_detect is signed, as it is kept by adding and
    // subtracting rates, and is clamped at 0 first: a value of -3 would otherwise turn into a huge
    // unsigned demand.
    if (m->lp->demand)
        m->lp->demand(m->tunnel, uint64_t(std::max<int64_t>(0, m->bw_auto_detect)) + m->min_kbps_sum);
}

uint64_t kbps_of_rate(uint64_t bytes_per_ms) {
    // A kbps here is 1024 bits a second: bytes/ms * 8000 / 1024 equals bytes/ms * 125 / 16. So 16
    // bytes/ms give 125 kbps, and 1 byte/ms gives 7 after rounding down.
    return bytes_per_ms * 125 >> 4;
}

// The next own id: one above the last, within this side's range, skipping ids in use.
uint32_t next_own_id(mtunnel_link_manage_cb *m) {
    // The side bit of link_id_seq selects the range, so ids follow the side as soon as
    // on_tunnel_connected sets that bit.
    const uint32_t base = kOwnBit | (m->link_id_seq & kSideBit);
    const uint32_t top = base | (kSideBit - 1);
    uint32_t id = m->link_id_seq;
    // One try more than there are links: that many different candidates cannot all be in use, so
    // the loop ends on a free id as long as the range is larger than the number of links.
    for (size_t i = 0; i <= m->links.size(); ++i) {
        // An id outside the range, or at its top, starts again at base + 1; base itself is not
        // handed out. After top - 1 comes top, and after top comes base + 1.
        id = (id < base || id >= top) ? base + 1 : id + 1;
        if (!m->links.count(id)) break;
    }
    m->link_id_seq = id;
    return id;
}

// Bytes that `kbps` carries in `ms` milliseconds (multiplication first; beyond 64 bits: the most).
uint64_t bytes_in(uint64_t kbps, uint64_t ms) {
    // The inverse of kbps_of_rate. The product is taken in 128 bits because a large rate times a
    // large duration can pass 64 bits. For example 1000 kbps over 10000 ms gives 1000 * 10000 * 16
    // / 125 = 1280000 bytes.
    const unsigned __int128 v = static_cast<unsigned __int128>(kbps) * ms * 16 / 125;
    return v > UINT64_MAX ? UINT64_MAX : uint64_t(v);
}

void thresholds_from_ratios(mtunnel_link_cb *l) {
    // The ratios are durations in milliseconds: each threshold is what max_kbps carries in that
    // time. A link without a bandwidth (max_kbps 0) gets three zeros here, which
    // thresholds_bounded then replaces.
    l->overload_size_max = bytes_in(l->max_kbps, l->ratio_max);
    l->overload_size_high = bytes_in(l->max_kbps, l->ratio_high);
    l->overload_size_low = bytes_in(l->max_kbps, l->ratio_low);
}

void thresholds_bounded(mtunnel_link_cb *l) {
    // Only the reject threshold is tested, but all three are replaced together so that they keep
    // their order. With the default of 10000 ms the limit is passed from 52429 kbps on, since each
    // kbps stands for 1280 bytes.
    if (l->overload_size_max == 0 || l->overload_size_max > kDefaultMax) {
        l->overload_size_max = kDefaultMax;
        l->overload_size_high = kDefaultHigh;
        l->overload_size_low = kDefaultLow;
    }
}

void schedule_close(mtunnel_link_cb *l) {
    // The link is ended later, by mtunnel_link__step_end, so that the caller can go on using it
    // now. The linked() test keeps a second request from inserting a node that is already on the
    // ring, which would corrupt it.
    mtunnel_cb *inst = inst_of(l);
    if (!l->close_node.linked()) inst->close_links.push_back(&l->close_node, l);
}

// A zero-filled link record, or null. Records come from the heap rather than from a pool of the
// manager: a handle an owner kept after the end of its link never names a newer link at once.
mtunnel_link_cb *take_record() {
    return new (std::nothrow) mtunnel_link_cb{};
}

// A freed link (tag "lnkf" while it goes).
void give_back(mtunnel_link_cb *l) {
    // Out of the registry first: from here on the address fails the handle check, which looks it
    // up without reading the record.
    module_of(l->manager->lp)->live_links.erase(l);
    std::memcpy(l->tag, mtunnel_tag_link_freed, 8);
    delete l;
}

void free_manager(mtunnel_link_manage_cb *m) {
    // As with links, the registry entry goes before the memory. The caller must already have taken
    // the manager off its rings.
    module_of(m->lp)->live_managers.erase(m);
    delete m;
}

// A control message of at most 16 bytes of words, then `data`, on a queue of the manager's tunnel.
int64_t send_control(mtunnel_link_manage_cb *m, const uint32_t *words, int count, const void *data,
                     uint64_t data_len, bool urgent) {
    // Holds four words, so `count` may be 4 at most. The first word of a control message is 0,
    // where a data message has a link id, and the second is the message type.
    uint8_t head[kControlHead];
    for (int i = 0; i < count; ++i) le_put32(head + 4 * i, words[i]);
    const int64_t r =
        m->lp->send_user_data(m->tunnel, head, uint64_t(4 * count), data, data_len, nullptr, 0, 0, urgent);
    // The tunnel reports success with a positive number; 0 counts as a failure too.
    return r > 0 ? 0 : -1;
}

// The release of an invitation this side refuses, so that the inviter's link closes.
void refuse_invitation(mtunnel_link_manage_cb *m, uint32_t inviter_id) {
    // Type 3 with the inviter's own id, which is the key the inviter looks its link up by. No link
    // record exists on this side, so the message is built from the bare id. A failure to send is
    // only logged.
    const uint32_t words[3] = {0, 3, inviter_id};
    if (tunnel_usable(m->tunnel) && send_control(m, words, 3, nullptr, 0, true) < 0)
        LINK_LOG(m->lp, 1,
                 "err: %s_link__on_msg_connect( " M_FMT ", inviter_link_id:0x%x ) fail when send release",
                 name_of(m->lp), M_ARGS(m), inviter_id);
}

// ---- Sending data ---------------------------------------------------------------------------------

// A send refused at the reject threshold.
int64_t refuse(mtunnel_link_cb *l) {
    const mtunnel_link_proto *lp = lp_of(l);
    // Set here as well as at the overload threshold, so that the sender who was refused is told by
    // mtunnel_link__on_data_acked when the queue has drained to the low threshold.
    l->overload = true;
    ++l->refused;
    LINK_LOG(
        lp, 1,
        "err: %s_link__send_msg_data( " L_FMT
        " ) Too many packet unack, reject( size_in_queue:%d, overload_size_max:%d, notify_bandwidth(%d) )",
        name_of(lp), L_ARGS(l), int(l->size_in_queue), int(l->overload_size_max), int(l->allot_kbps));
    if (l->on_notify && link_alive(l)) {
        // A sender that is told about the refusal is expected to react to bandwidth, so the
        // tunnel's unlimited mode is switched off for it. A link without a notify callback leaves
        // the tunnel's mode alone.
        lp->disable_unlimited(l->manager->tunnel);
        note(l, mtunnel_link_send_rejected);
    }
    return -1;
}

// Hands one data message of an established link to the tunnel. It is counted first and the count
// taken back when the tunnel refuses it: on a tunnel to this instance itself the message is
// acknowledged before the tunnel returns.
int64_t hand_to_tunnel(mtunnel_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2) {
    mtunnel_link_manage_cb *m = l->manager;
    const mtunnel_link_proto *lp = m->lp;
    mtunnel_cb *inst = m->tunnel->inst;
    const uint64_t total = len1 + len2;
    // Remembered so that a refused first message leaves the rate meter as it found it: not
    // started.
    const bool started = l->meter_started;
    if (!started) {
        l->meter_started = true;
        l->meter_start = l->meter_last = inst->now;
    }
    // The slot is kept because an acknowledgement that arrives from within the send can move
    // l->slot on; a refused message must be taken out of the slot it was added to.
    const uint32_t slot = l->slot;
    l->size_in_queue += total;
    ++l->counts_in_queue;
    l->slots[slot] += total;
    // Zero-filled because the receiver drops a data message whose header has anything but zeros
    // behind the id. The id is the peer's own, since the peer looks the link up by its own id.
    uint8_t head[8] = {};
    le_put32(head, l->peer_id);
    // The serial travels with the message as its context and comes back in the "acked"
    // notification, where it finds this link again through by_serial.
    if (lp->send_user_data(m->tunnel, head, lp->head, buf1, len1, buf2, len2, l->serial, l->urgent != 0) <=
        0) {
        // The counters are unsigned, so each subtraction is limited to what is there and cannot
        // wrap below 0.
        l->size_in_queue -= std::min(total, l->size_in_queue);
        if (l->counts_in_queue) --l->counts_in_queue;
        l->slots[slot] -= std::min(total, l->slots[slot]);
        if (!started) l->meter_started = false;
        LINK_LOG(lp, 1,
                 "err: %s_link__send_msg_data( " L_FMT
                 ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) fail when %s_tunnel__send_user_data",
                 name_of(lp), L_ARGS(l), buf1, int(len1), buf2, int(len2), name_of(lp));
        return -1;
    }
    ++l->sent_messages;
    l->sent_bytes += total;
    mtunnel_link__update_send_rate(l);
    // Raised for each accepted message that leaves the queue at or above the threshold, not just
    // for the first. A threshold of 0 switches the notice off. The message itself has been
    // accepted all the same.
    if (l->overload_size_high && l->size_in_queue >= l->overload_size_high) {
        l->overload = true;
        note(l, mtunnel_link_overload);
    }
    return int64_t(total);
}

// Hands the pending list to the tunnel in order, while the reject threshold allows. Sends that come
// meanwhile (from callbacks, or other threads while a callback runs) join the list behind. 0 when
// the list is empty afterwards.
int64_t drain(mtunnel_link_cb *l) {
    // Handing a message over can lead back here, through an acknowledgement on a tunnel to this
    // instance or a call from a callback. A second loop would overtake the message in the first
    // one's hands, so it leaves the work to the first.
    if (l->draining) return 0;
    l->draining = true;
    // The conditions are tested again for each message: the lock may have been released during the
    // last one, and the link may have ended or its queue filled up since.
    while (!l->pending.empty() && link_alive(l) && l->state == 4 && l->size_in_queue < l->overload_size_max) {
        // Taken off the list before it is sent, because calls made meanwhile may append to the
        // list.
        std::vector<uint8_t> msg = std::move(l->pending.front());
        l->pending.pop_front();
        if (hand_to_tunnel(l, msg.data(), msg.size(), nullptr, 0) < 0) {
            try {
                // Back to the front, so that the order holds for the next attempt. The loop stops
                // as well, since a later message must not go before this one.
                l->pending.push_front(std::move(msg));
            } catch (const std::bad_alloc &) {
                LINK_LOG(lp_of(l), 1,
                         "err: %s_link__send_msg_data( " L_FMT " ) fail when calloc, message lost",
                         name_of(lp_of(l)), L_ARGS(l));
            }
            break;
        }
    }
    l->draining = false;
    // -1 also when the reject threshold stopped the loop. That is no loss: acknowledgements start
    // the rest again.
    return l->pending.empty() ? 0 : -1;
}

int64_t enqueue(mtunnel_link_cb *l, const void *buf1, uint64_t len1, const void *buf2, uint64_t len2) {
    try {
        // The caller's buffers need not outlive the call, so both parts are copied into one
        // message. Its bytes do not count in size_in_queue until hand_to_tunnel passes them on.
        std::vector<uint8_t> copy(len1 + len2);
        if (len1) std::memcpy(copy.data(), buf1, len1);
        if (len2) std::memcpy(copy.data() + len1, buf2, len2);
        l->pending.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        LINK_LOG(lp_of(l), 1,
                 "err: %s_link__send_msg_data( " L_FMT
                 ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) fail when calloc",
                 name_of(lp_of(l)), L_ARGS(l), buf1, int(len1), buf2, int(len2));
        return -1;
    }
    // The full length, as if sent: for the caller a pending message has been accepted.
    return int64_t(len1 + len2);
}

// An established link whose pending list is empty once more has its data out: it is told once.
void maybe_connected(mtunnel_link_cb *l) {
    if (l->state == 4 && !l->connected_notified && l->pending.empty() && link_alive(l)) {
        // Set before the notice is raised, so that whatever the notice leads to cannot raise it a
        // second time. The accepting side sets it in advance and so gets no notice.
        l->connected_notified = true;
        note(l, mtunnel_link_connected);
    }
}

// The links of a manager in id order (walks that raise notices give them in a fixed order).
std::vector<mtunnel_link_cb *> links_in_order(const mtunnel_link_manage_cb *m) {
    // The pointers are copied out of the map, so a caller may end links, which erases them from
    // the map, while it walks the result.
    std::vector<mtunnel_link_cb *> out;
    out.reserve(m->links.size());
    for (auto &kv : m->links) out.push_back(kv.second);
    std::sort(out.begin(), out.end(),
              [](const mtunnel_link_cb *a, const mtunnel_link_cb *b) { return a->own_id < b->own_id; });
    return out;
}

// ---- Tunnel connected ------------------------------------------------------------------------------

void on_tunnel_connected(mtunnel_link_manage_cb *m) {
    mtunnel_tunnel_cb *t = m->tunnel;
    const mtunnel_link_proto *lp = m->lp;
    // Both ends compare the same two ids from opposite sides, so exactly one of them gets the side
    // bit. On a tunnel to the instance itself the ids are equal and no bit is set; there the own
    // bit alone keeps the two records of a link apart.
    const bool greater = mtunnel_link__compare_p2pid(t->inst->p2pid, t->remote_p2pid) > 0;
    std::vector<mtunnel_link_cb *> waiting;
    // State 1 means the link was created before the tunnel was connected and the peer has not
    // heard of it, so its id can still change.
    for (mtunnel_link_cb *l : links_in_order(m))
        if (l->state == 1 && link_alive(l)) waiting.push_back(l);
    if (greater) {
        // The ids of this side carry the side bit from now on, so that they never meet the peer's.
        std::unordered_map<uint32_t, mtunnel_link_cb *> rekeyed;
        // A new map is filled because changing own_id changes the key. Links beyond state 1 keep
        // their ids, which the peer already knows. Setting the bit in both ids keeps them
        // different in the own bit alone.
        for (auto &kv : m->links) {
            mtunnel_link_cb *l = kv.second;
            if (l->state == 1) {
                l->own_id |= kSideBit;
                l->peer_id |= kSideBit;
            }
            rekeyed[l->own_id] = l;
        }
        m->links.swap(rekeyed);
        // Moves next_own_id to the upper range too, so that links created from now on match the
        // ones just renumbered.
        m->link_id_seq |= kSideBit;
    }
    for (mtunnel_link_cb *l : waiting) {
        // Sending for one link may release the lock and end another one in the list, so each is
        // checked again at its turn.
        if (!link_alive(l) || l->state != 1) continue;
        // Set before the connect goes out: on a tunnel to this instance the answer can arrive from
        // within the send, and mtunnel_link__on_msg_connect_ack accepts it in state 3 only.
        l->state = 3;
        if (mtunnel_link__send_msg_connect(l) != 0) {
            // Nothing would ever send it again: the link is closed (at the end of the pass), the
            // others go on.
            LINK_LOG(lp, 1,
                     "err: %s_link_manage__on_tunnel_notify( " M_FMT
                     ", notify:%p{type:%d}  ) fail when %s_link__send_msg_connect",
                     name_of(lp), M_ARGS(m), static_cast<const void *>(nullptr), 1, name_of(lp));
            // Back to state 1, so that ending the link sends no release for an invitation the peer
            // did not get.
            l->state = 1;
            schedule_close(l);
        }
    }
}

// The caller's part of a link's parameters (creating or accepting it).
template <class Param>
void take_param(mtunnel_link_cb *l, const Param *p) {
    // Copies the values as given. The caller must run mtunnel_link__adjust_param afterwards and
    // keep the manager's bandwidth sums in step, because min_kbps and max_kbps may still change
    // there.
    l->on_data = p->on_data;
    l->on_notify = p->on_notify;
    l->ref = p->ref;
    l->min_kbps = p->min_kbps;
    l->max_kbps = p->max_kbps;
    l->urgent = p->urgent ? 1 : 0;
    l->size_max = p->size_max;
    l->size_high = p->size_high;
    l->size_low = p->size_low;
    l->ratio_max = p->ratio_max;
    l->ratio_high = p->ratio_high;
    l->ratio_low = p->ratio_low;
}

// The check of every public function that takes a link handle.
bool check_link(const mtunnel_link_proto *lp, mtunnel_link_cb *l, const char *fn) {
    // The order of the three tests matters: null, then the registry, and only then the tag, since
    // reading the tag needs a record that exists.
    if (!l) {
        LINK_LOG(lp, 1, "err: %s_%s( link_cb:%p[%4.4s]{%s<-->%s[0x%lx]} ) null link_cb", name_of(lp), fn,
                 static_cast<void *>(l), "", "", "", 0ul);
        return false;
    }
    // An address missing from the registry may point at freed memory, so the log line prints the
    // pointer alone.
    if (!mtunnel_link__handle(lp, l)) {
        LINK_LOG(lp, 1, "err: %s_%s( " H_FMT " ) fail when %s_cb_check_valid", name_of(lp), fn,
                 static_cast<void *>(l), name_of(lp));
        return false;
    }
    // Ended but not yet freed, which lasts until its destroy at the end of a pass. The record can
    // be read, so the line shows it in full.
    if (!link_alive(l)) {
        LINK_LOG(lp, 1, "err: %s_%s( " L_FMT " ) fail when %s_cb_check_valid", name_of(lp), fn, L_ARGS(l),
                 name_of(lp));
        return false;
    }
    return true;
}

std::string text_of(const len_str &s) {
    // A slice with null data becomes an empty string. The copy also gives the zero-terminated text
    // that the "%s" log lines need.
    return s.data ? std::string(len_str_view(s)) : std::string();
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------------

int mtunnel_link__compare_p2pid(const std::string &a, const std::string &b) {
    // The length decides before the content, so "z" comes before "aa". Both ends of a tunnel must
    // get opposite results from this order, as it decides which of them uses the side bit.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = std::memcmp(a.data(), b.data(), a.size());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool mtunnel_link__handle(const mtunnel_link_proto *lp, const mtunnel_link_cb *l) {
    // The pointer is looked up by its value and not read, so any address a user passes in can be
    // tested. True also for a link that has ended but is not freed; callers test the tag as well.
    return l && module_of(lp)->live_links.count(l) != 0;
}

bool mtunnel_link__manager_handle(const mtunnel_link_proto *lp, const mtunnel_link_manage_cb *m) {
    return m && module_of(lp)->live_managers.count(m) != 0;
}

int64_t mtunnel_link__send_control(mtunnel_link_manage_cb *m, const void *msg, uint64_t len, bool urgent) {
    // For complete control messages: the caller has already laid out the leading words, so `msg`
    // goes out unchanged. An ended tunnel takes none.
    if (!tunnel_usable(m->tunnel)) return -1;
    const int64_t r = m->lp->send_user_data(m->tunnel, msg, len, nullptr, 0, nullptr, 0, 0, urgent);
    return r > 0 ? 0 : -1;
}

void mtunnel_link__call_owner(mtunnel_link_manage_cb *m, void (*fn)(void *), void *arg) {
    // The reference keeps the manager from being freed while the lock is released. No link is held
    // by this, so `fn` must not rely on one still being there afterwards.
    ++m->refer;
    mtunnel__call_unlocked(m->tunnel->inst, fn, arg);
    if (m->refer > 0) --m->refer;
}

// ---- Manager ------------------------------------------------------------------------------------------

void mtunnel_link_manage_on_tunnel_create(const mtunnel_link_proto *lp, mtunnel_tunnel_cb *t) {
    // Creation callbacks are called with the lock released, so it is taken again here. The tunnel
    // may have been ended in the gap, hence the test that follows.
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    if (!t || !tunnel_usable(t)) {
        LINK_LOG(lp, 1, "err: %s_link_manage_on_tunnel_create( tunnel_cb:%p ) fail when %s_cb_check_valid",
                 name_of(lp), static_cast<void *>(t), name_of(lp));
        return;
    }
    // A link opened on another thread while this call waited for the lock gave it its manager.
    if (t->link_manager && t->link_manager->lp == lp && t->user == t->link_manager) return;
    mtunnel_link_manage__create(lp, t);
}

mtunnel_link_manage_cb *mtunnel_link_manage__create(const mtunnel_link_proto *lp, mtunnel_tunnel_cb *t) {
#define CREATE_LOG(tail)                                                                                  \
    LINK_LOG(lp, 1, "err: %s_link_manage__create( tunnel_cb:" MTUNNEL_TUNNEL_FMT " ) " tail, name_of(lp), \
             MTUNNEL_TUNNEL_ARGS(t))
    // The manager takes over the tunnel's callbacks and user pointer. If any of them is set, the
    // tunnel belongs to somebody else and is left untouched.
    if (t->on_data || t->on_notify || t->user) {
        CREATE_LOG("tunnel_cb have been used by other user");
        return nullptr;
    }
    auto *m = new (std::nothrow) mtunnel_link_manage_cb;
    if (!m) {
        CREATE_LOG("fail when calloc");
        return nullptr;
    }
    // Registered before anything points at the manager, so that a failure has nothing to undo but
    // the allocation.
    try {
        module_of(lp)->live_managers.insert(m);
    } catch (const std::bad_alloc &) {
        CREATE_LOG("failed when hmap_create.");
        delete m;
        return nullptr;
    }
#undef CREATE_LOG
    std::memcpy(m->tag, mtunnel_tag_manager, 8);
    m->lp = lp;
    m->tunnel = t;
    // From here the tunnel reports to this manager. direct_call makes it do so with the module
    // lock held, as the two handlers expect, and the extra reference keeps the tunnel record until
    // mtunnel_link_manage__destroy drops it.
    t->on_data = mtunnel_link_manage__on_tunnel_data;
    t->on_notify = mtunnel_link_manage__on_tunnel_notify;
    t->user = m;
    t->direct_call = 1;
    t->link_manager = m;
    ++t->refs;
    t->inst->all_managers.push_back(&m->all_node, m);
    return m;
}

void mtunnel_link_manage__on_tunnel_notify(void *user, const mtunnel_notify *n) {
    auto *m = static_cast<mtunnel_link_manage_cb *>(user);
    const mtunnel_link_proto *lp = m->lp;
    // Notices raised while the tunnel event is handled wait until the handler is done, so owners
    // are not called in the middle of a change of state.
    entry e(lp);
    if (!n) {
        LINK_LOG(lp, 1,
                 "err: %s_link_manage__on_tunnel_notify( " M_FMT ", notify:%p{type:%d}  ) notify is NULL",
                 name_of(lp), M_ARGS(m), static_cast<const void *>(n), 0);
        return;
    }
    switch (n->type) {
        case mtunnel_notify_connected:
            if (manager_alive(m)) on_tunnel_connected(m);
            return;
        case mtunnel_notify_acked: {
            // The context of a link destroyed since, or of a record reused, names nothing.
            auto it = m->by_serial.find(n->ref);
            if (it == m->by_serial.end() || !link_alive(it->second)) return;
            mtunnel_link__on_data_acked(it->second, n->size);
            return;
        }
        case mtunnel_notify_inactive:
            mtunnel_link_manage__inactive(m, n->reason);
            return;
        case mtunnel_notify_bandwidth:
            // The counter matters beyond statistics: while it is 0 no estimate has arrived, and
            // mtunnel_link_manage__modify_bandwidth does nothing.
            m->bw_valid = n->kbps;
            m->bw_unlimited = n->unlimited;
            ++m->bw_notify_counts;
            mtunnel_link_manage__modify_bandwidth(m);
            return;
        default:
            LINK_LOG(lp, 1,
                     "err: %s_link_manage__on_tunnel_notify( " M_FMT
                     ", notify:%p{type:%d}  ) unknown notify_type",
                     name_of(lp), M_ARGS(m), static_cast<const void *>(n), int(n->type));
            return;
    }
}

void mtunnel_link_manage__on_tunnel_data(void *user, const void *data, uint64_t len) {
    auto *m = static_cast<mtunnel_link_manage_cb *>(user);
    const mtunnel_link_proto *lp = m->lp;
    const auto *d = static_cast<const uint8_t *>(data);
    entry e(lp);
#define DATA_LOG(n, level, tail, ...)                                                             \
    LINK_LOG(lp, n, level " %s_link_manage__on_tunnel_data( " M_FMT ", data:%p, len:%d  ) " tail, \
             name_of(lp), M_ARGS(m), data, int(len) __VA_OPT__(, ) __VA_ARGS__)
    if (!manager_alive(m)) return;
    // Messages shorter than their fixed fields are dropped before anything is read past them.
    if (len < 4) {
        DATA_LOG(2, "warn:", "short link msg, drop");
        return;
    }
    // The first word decides the kind of message: 0 for control, otherwise the id of the receiving
    // link as this side knows it.
    const uint32_t id = le_get32(d);
    if (id != 0) {
        if (len < lp->head) {
            DATA_LOG(2, "warn:", "short link msg, drop");
            return;
        }
        // The rest of the header is zero: other values there name no link.
        bool zero = true;
        for (uint64_t i = 4; i < lp->head; ++i) zero = zero && d[i] == 0;
        auto it = zero ? m->links.find(id) : m->links.end();
        if (it == m->links.end()) {
            DATA_LOG(2, "warn:", "link_cb does not existed");
            return;
        }
        // A payload of length 0 is valid here and reaches the link as an empty message.
        mtunnel_link__on_msg_data(it->second, d + lp->head, len - lp->head);
        return;
    }
    if (len < 8) {
        DATA_LOG(2, "warn:", "short control msg, drop");
        return;
    }
    // Types 1 to 3 are connect, connect_ack and release. Anything else is offered to the
    // protocol's own handler before it is ignored.
    const uint32_t type = le_get32(d + 4);
    switch (type) {
        case 1:
            if (mtunnel_link__on_msg_connect(m, d, len) != 0)
                DATA_LOG(1, "err:", "fail when %s_link__on_msg_connect", name_of(lp));
            return;
        case 2:
            if (mtunnel_link__on_msg_connect_ack(m, d, len) != 0)
                DATA_LOG(1, "err:", "fail when %s_link__on_msg_connect_ack", name_of(lp));
            return;
        case 3: {
            if (len < 12) {
                DATA_LOG(2, "warn:", "short release msg, drop");
                return;
            }
            // A release names the link by this side's own id. One for a link already gone finds
            // nothing and is ignored, which also ends the exchange when both ends release at the
            // same time.
            auto it = m->links.find(le_get32(d + 8));
            // Reason 0 makes the owner hear that its link was released.
            if (it != m->links.end()) mtunnel_link__inactive(it->second, 0);
            return;
        }
        default: {
            int64_t result = 0;
            const char *what = "";
            if (lp->control && lp->control(m, type, d, len, &result, &what)) {
                if (result != 0) DATA_LOG(1, "err:", "fail when %s_link__on_msg_%s", name_of(lp), what);
                return;
            }
            DATA_LOG(3, "tag:", "control msg type %u, ingore", type);
            return;
        }
    }
#undef DATA_LOG
}

int64_t mtunnel_link_manage__modify_bandwidth(mtunnel_link_manage_cb *m) {
    // Nothing to divide before the first estimate, or when no link has a gap between its minimum
    // and its maximum. The second test also keeps `range` below from being 0.
    if (!manager_alive(m) || m->bw_notify_counts == 0 || m->max_kbps_sum == m->min_kbps_sum) return 0;
    const mtunnel_link_proto *lp = m->lp;
    // What is left after all minima and the metered rates of links without one. Each elastic link
    // gets its minimum plus a part of this, in proportion to its gap. With 700 valid, minima 100
    // and 200, maxima 400 and 500 and a metered 100, the spare is 300 and the range 600: the links
    // get 250 and 350.
    const int64_t spare = int64_t(m->bw_valid) - int64_t(m->min_kbps_sum) - m->bw_auto_detect;
    const float range = float(m->max_kbps_sum - m->min_kbps_sum);
    for (mtunnel_link_cb *l : links_in_order(m)) {
        // Links without a minimum are metered instead of allotted, and a link with equal bounds
        // has nothing to vary. The minimum of the latter still counts in min_kbps_sum.
        if (l->min_kbps == 0 || l->max_kbps == l->min_kbps) continue;
        uint64_t share = l->min_kbps;
        if (spare >= 1) {
            // Single precision, the quotient first; the whole part (beyond the maximum only the
            // cap below matters).
            const float part = float(spare) * (float(l->max_kbps - l->min_kbps) / range);
            // Compared while still a float: a quotient beyond the maximum is not converted to an
            // integer, where it might not fit.
            share = part >= float(l->max_kbps) ? l->max_kbps : l->min_kbps + uint64_t(part);
        }
        if (m->bw_unlimited) {
            LINK_LOG(lp, 3,
                     "tag: %s_link_manage__modify_bandwidth( " M_FMT
                     " ) max_kbps( %d ), link_id( 0x%x ), bw_valid( %d ), bw_auto_detect( %d )",
                     name_of(lp), M_ARGS(m), int(l->max_kbps), l->own_id, int(m->bw_valid),
                     int(m->bw_auto_detect));
            // In unlimited mode the spare is not considered; each elastic link may use its
            // maximum.
            share = l->max_kbps;
        }
        const uint64_t allot = std::min<uint64_t>(share, l->max_kbps);
        if (l->size_max == 0) {
            thresholds_from_ratios(l);
            thresholds_bounded(l);
        }
        // The owner is told about changes only; a new estimate that leads to the same share stays
        // silent.
        if (allot != l->allot_kbps) {
            l->allot_kbps = allot;
            ++l->allot_changes;
            if (link_alive(l)) note(l, mtunnel_link_bandwidth, allot);
        }
    }
    return 0;
}

int64_t mtunnel_link_manage__inactive(mtunnel_link_manage_cb *m, uint64_t reason) {
    if (!manager_alive(m)) return 0;
    mtunnel_cb *inst = m->tunnel->inst;
    // Changed before the links are ended: new links are then refused on this manager, and the
    // redistribution that each ending link asks for returns at once.
    std::memcpy(m->tag, mtunnel_tag_manager_inactive, 8);
    if (!m->destroy_node.linked()) inst->destroy_managers.push_back(&m->destroy_node, m);
    // Ending a link can release the lock or end other links, so the map is read afresh in each
    // pass. The fixed number of passes makes sure the loop ends even if a link stays in the map.
    for (int pass = 0; pass < 8 && !m->links.empty(); ++pass) {
        const std::vector<mtunnel_link_cb *> all = links_in_order(m);
        long made = 0;
        // A link in the list may have been ended by an earlier one, as with the two records of a
        // link on a tunnel to this instance; it is not counted again.
        for (mtunnel_link_cb *l : all)
            if (link_alive(l)) {
                mtunnel_link__inactive(l, reason);
                ++made;
            }
        if (made != long(all.size()))
            LINK_LOG(
                m->lp, 1,
                "err: %s_link_manage__inactive( link_manage_manage_cb:%p[%4.4s]{%s<-->%s} ) link_counts = "
                "%ld, link_inactive_counts = %ld",
                name_of(m->lp), static_cast<void *>(m), m->tag, inst->p2pid.c_str(),
                m->tunnel->remote_p2pid.c_str(), long(all.size()), made);
    }
    return 0;
}

int64_t mtunnel_link_manage__destroy(mtunnel_link_manage_cb *m) {
    const mtunnel_link_proto *lp = m->lp;
    mtunnel_cb *inst = m->tunnel->inst;
    if (!mtunnel__tag_is(m->tag, mtunnel_tag_manager_inactive)) {
        LINK_LOG(lp, 1, "err: %s_link_manage__destroy( " M_FMT " ) not in inactive", name_of(lp), M_ARGS(m));
        return -1;
    }
    // link_count covers records that have left the map but are not freed, and refer covers
    // callbacks still running. Returning 0 leaves the manager on destroy_managers, so a later pass
    // tries again.
    if (m->link_count != 0 || m->refer != 0) {
        LINK_LOG(lp, 3, "tag: %s_link_manage__destroy( " M_FMT " ) link_manage have refer:%d", name_of(lp),
                 M_ARGS(m), int(m->refer));
        return 0;
    }
    if (!m->links.empty()) {
        LINK_LOG(lp, 1, "err: %s_link_manage__destroy( " M_FMT " ) Some link have not been destroy",
                 name_of(lp), M_ARGS(m));
        return -1;
    }
    inst->destroy_managers.remove(&m->destroy_node);
    inst->all_managers.remove(&m->all_node);
    mtunnel_tunnel_cb *t = m->tunnel;
    // The tunnel's callbacks lead to this record, so they are cleared before it is freed, unless
    // the tunnel has another manager by now.
    if (t->link_manager == m) {
        t->link_manager = nullptr;
        t->on_data = nullptr;
        t->on_notify = nullptr;
        t->user = nullptr;
    }
    --t->refs;  // the tunnel's destroy waited for this
    free_manager(m);
    return 0;
}

// ---- Links ----------------------------------------------------------------------------------------------

mtunnel_link_cb *mtunnel_link__create(const mtunnel_link_proto *lp, const mtunnel_link_param *p) {
    const std::string rid = p ? text_of(p->remote_p2pid) : "";
    const std::string raddr = p ? text_of(p->remote_addr) : "";
    const std::string paddr = p ? text_of(p->proxy_addr) : "";
// Used with a null `p` as well, so each argument that reads the parameter tests it first.
#define CREATE_LOG(tail, ...)                                                                            \
    LINK_LOG(                                                                                            \
        lp, 1,                                                                                           \
        "err: %s_link__create( param:%p[local_p2pid:%s, remote_p2pid:%s, link_id:0x%x, remote_addr:%s, " \
        "remote_port:%d, proxy_addr:%s, proxy_port:%d, data:%p. data_len:%d] ) " tail,                   \
        name_of(lp), static_cast<const void *>(p),                                                       \
        p && p->inst && !p->manager ? p->inst->p2pid.c_str() : "", rid.c_str(), p ? p->link_id : 0,      \
        raddr.c_str(), p ? int(p->remote_port) : 0, paddr.c_str(), p ? int(p->proxy_port) : 0,           \
        p ? p->data : nullptr, p ? int(p->data_len) : 0 __VA_OPT__(, ) __VA_ARGS__)
    if (!p) {
        CREATE_LOG("param == NULL");
        return nullptr;
    }
    // Two ways in: an invitation, or a caller that already has a manager, names it directly;
    // otherwise the tunnel to the peer is looked up, or made, and its manager used.
    mtunnel_link_manage_cb *m = p->manager;
    if (!m) {
        mtunnel_tunnel_param tp{};
        tp.inst = p->inst;
        tp.remote_p2pid = len_str_slice(rid.data(), rid.size());
        tp.remote_addr = len_str_slice(raddr.data(), raddr.size());
        tp.remote_port = p->remote_port;
        // An existing tunnel to the peer is shared by further links. The proxy, scrambling and
        // dump settings below therefore take effect only when this call makes the tunnel.
        mtunnel_tunnel_cb *t = mtunnel_tunnel__get(lp->P, &tp);
        if (!t) {
            const std::string dump_path = text_of(p->bw_dump_path);
            tp.proxy_addr = len_str_slice(paddr.data(), paddr.size());
            tp.proxy_port = p->proxy_port;
            tp.scramble = p->scramble;
            tp.bw_dump = p->bw_dump;
            tp.bw_dump_path = len_str_slice(dump_path.data(), dump_path.size());
            tp.bw_dump_line_max = p->bw_dump_lines;
            t = mtunnel_tunnel__create(lp->P, &tp);
            if (!t) {
                CREATE_LOG("fail when %s_tunnel__create", name_of(lp));
                return nullptr;
            }
            // The creation callback has run with the lock released, so the tunnel may have ended
            // or started to connect by now; it is connected here only if neither has happened.
            if (tunnel_usable(t) && t->connect_state == mtunnel_state_none &&
                mtunnel_tunnel__connect(t) != 0) {
                CREATE_LOG("fail when %s_tunnel__connect", name_of(lp));
                // Ended, not just abandoned: the tunnel is already in the instance's tables, and
                // later calls would find it there.
                mtunnel_tunnel__inactive(t, 1);
                return nullptr;
            }
        }
        // A tunnel another thread is making (a peer's connect) is in the tables before its creation
        // callback, which the lock is released for, gives it its manager: where that callback is
        // the link layer's own, the manager is made here instead of failing the link.
        if (tunnel_usable(t) && !t->link_manager && !t->on_data && !t->on_notify && !t->user &&
            t->inst->on_tunnel_create == lp->P->hooks->default_on_tunnel_create)
            mtunnel_link_manage__create(lp, t);
        if (!tunnel_usable(t) || !t->link_manager) {
            CREATE_LOG("link_manage_cb is invalid.");
            return nullptr;
        }
        m = t->link_manager;
    }
    // Catches a manager that is being torn down and one that belongs to the other protocol.
    if (!manager_alive(m) || m->lp != lp) {
        CREATE_LOG("link_manage_cb is invalid.");
        return nullptr;
    }
    // A preset id comes from an invitation. Links opened by this side have 0 here and get a free
    // id below.
    if (p->link_id && m->links.count(p->link_id)) {
        CREATE_LOG("link_cb( %d ) have been existed", int(p->link_id));
        return nullptr;
    }
    mtunnel_link_cb *l = take_record();
    if (!l) {
        CREATE_LOG("failed when hmap_calloc(%d).", int(sizeof(mtunnel_link_cb)));
        return nullptr;
    }
    std::memcpy(l->tag, mtunnel_tag_link, 8);
    l->manager = m;
    // Counted as soon as the record points at its manager; the failure path at the end takes it
    // back.
    ++m->link_count;
    bool ok = true;
    try {
        module_of(lp)->live_links.insert(l);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (ok && p->data_len) {
        // A block that cannot be copied fails the creation: the peer would see a different one.
        try {
            // A length without a pointer goes the same way as a failed copy.
            if (!p->data) throw std::bad_alloc();
            l->connect_data.assign(static_cast<const uint8_t *>(p->data),
                                   static_cast<const uint8_t *>(p->data) + p->data_len);
        } catch (const std::bad_alloc &) {
            CREATE_LOG("failed when malloc");
            ok = false;
        }
    }
    if (ok) {
        l->own_id = p->link_id ? p->link_id : next_own_id(m);
        // Flipping the own bit gives the peer's id for the link, so it is known before the peer
        // has answered.
        l->peer_id = l->own_id ^ kOwnBit;
        // Ids can be used again after a link ends, whereas the serial keeps counting up.
        // Acknowledgements are matched by it for that reason.
        l->serial = ++m->next_serial;
        try {
            m->links[l->own_id] = l;
            m->by_serial[l->serial] = l;
        } catch (const std::bad_alloc &) {
            CREATE_LOG("failed when hmap_calloc(%d).", int(sizeof(mtunnel_link_cb)));
            // Only the first map may need undoing: if the second insertion fails it has added
            // nothing, and erasing an id that did not get in does no harm.
            m->links.erase(l->own_id);
            ok = false;
        }
    }
    if (!ok) {
        // The bandwidth sums have not been touched yet, so the count and the record are all there
        // is to take back.
        --m->link_count;
        give_back(l);
        return nullptr;
    }
#undef CREATE_LOG
    take_param(l, p);
    // State 2 is an invitation waiting for its accept, state 1 a link of this side whose connect
    // is still to be sent. From 1 a link goes to 3 (connect sent) and, with the peer's ack, to 4
    // (established); an accept goes from 2 to 4.
    l->state = p->link_id ? 2 : 1;
    mtunnel_link__adjust_param(l);
    // Added after the adjustment, since that may change both values. Ending the link subtracts the
    // same fields, so the sums stay exact as long as nothing changes the fields without the sums.
    m->min_kbps_sum += l->min_kbps;
    m->max_kbps_sum += l->max_kbps;
    update_demand(m);
    return l;
}

void mtunnel_link__adjust_param(mtunnel_link_cb *l) {
    // Without a minimum a link takes no part in the bandwidth split: its maximum is dropped and
    // its actual rate is metered instead.
    if (l->min_kbps == 0) {
        l->max_kbps = 0;
    } else if (l->max_kbps < l->min_kbps) {
        const mtunnel_link_proto *lp = lp_of(l);
        LINK_LOG(lp, 2, "warn: %s_link__adjust_param( link_manage_cb:" L_FMT " ) max_kbps:%d < min_kbps:%d",
                 name_of(lp), L_ARGS(l), int(l->max_kbps), int(l->min_kbps));
        l->max_kbps = l->min_kbps;
    }
    // Sizes count when all three are given and win over ratios; ratios come next, again only as a
    // complete set. The set that was not chosen is zeroed, so size_max tells later which one
    // applies.
    if (l->size_max && l->size_high && l->size_low) {
        l->overload_size_max = l->size_max;
        l->overload_size_high = l->size_high;
        l->overload_size_low = l->size_low;
        l->ratio_max = l->ratio_high = l->ratio_low = 0;
    } else if (l->ratio_max && l->ratio_high && l->ratio_low) {
        l->size_max = l->size_high = l->size_low = 0;
        thresholds_from_ratios(l);
    } else {
        // The defaults are 10, 7 and 2 seconds of the maximum rate. At 1000 kbps that makes
        // 1280000, 896000 and 256000 bytes.
        l->ratio_max = 10000;
        l->ratio_high = 7000;
        l->ratio_low = 2000;
        // A lone reject size is honoured and the other two are taken as they stand. A high
        // threshold of 0 means no overload notice, and a low one of 0 means that an overload ends
        // when the queue is empty.
        if (l->size_max) {
            l->overload_size_max = l->size_max;
            l->overload_size_high = l->size_high;
            l->overload_size_low = l->size_low;
        } else {
            thresholds_from_ratios(l);
        }
    }
    thresholds_bounded(l);
}

int64_t mtunnel_link__send_msg_connect(mtunnel_link_cb *l) {
    const mtunnel_link_proto *lp = lp_of(l);
    // Type 1: the inviter's id, then the length of the owner's block, which follows the words. The
    // invited side uses that length to check the message.
    const uint32_t words[4] = {0, 1, l->own_id, uint32_t(l->connect_data.size())};
    if (l->connect_data.size() > lp->msg_max - kControlHead ||
        send_control(l->manager, words, 4, l->connect_data.data(), l->connect_data.size(), l->urgent != 0) <
            0) {
        LINK_LOG(lp, 1, "err: %s_link__send_msg_connect( " L_FMT " ) fail when %s_tunnel__send_user_data",
                 name_of(lp), L_ARGS(l), name_of(lp));
        return -1;
    }
    return 0;
}

int64_t mtunnel_link__send_msg_connect_ack(mtunnel_link_cb *l) {
    const mtunnel_link_proto *lp = lp_of(l);
    // Type 2: the inviter's id comes first, because the inviter looks its link up by it. The
    // second id is this side's own.
    const uint32_t words[4] = {0, 2, l->peer_id, l->own_id};
    if (send_control(l->manager, words, 4, nullptr, 0, l->urgent != 0) < 0) {
        LINK_LOG(lp, 1, "err: %s_link__send_msg_connect_ack( " L_FMT " ) fail when %s_tunnel__send_user_data",
                 name_of(lp), L_ARGS(l), name_of(lp));
        return -1;
    }
    return 0;
}

int64_t mtunnel_link__send_msg_release(mtunnel_link_cb *l) {
    // A tunnel that has ended sent its own release, which ends every link at the peer.
    if (!tunnel_usable(l->manager->tunnel)) return 0;
    const mtunnel_link_proto *lp = lp_of(l);
    const uint32_t words[3] = {0, 3, l->peer_id};
    if (send_control(l->manager, words, 3, nullptr, 0, l->urgent != 0) < 0) {
        LINK_LOG(lp, 1, "err: %s_link__send_msg_release( " L_FMT " ) fail when %s_tunnel__send_user_data",
                 name_of(lp), L_ARGS(l), name_of(lp));
        return -1;
    }
    return 0;
}

int64_t mtunnel_link__send_msg_data(mtunnel_link_cb *l, const void *buf1, uint64_t len1, const void *buf2,
                                    uint64_t len2) {
    const mtunnel_link_proto *lp = lp_of(l);
#define SEND_LOG(tail, ...)                                                                                 \
    LINK_LOG(lp, 1,                                                                                         \
             "err: %s_link__send_msg_data( " L_FMT ", buf1:%p, buf_len1:%d, buf2:%p, buf_len2:%d  ) " tail, \
             name_of(lp), L_ARGS(l), buf1, int(len1), buf2, int(len2) __VA_OPT__(, ) __VA_ARGS__)
    // What the tunnel would refuse later is refused now: a pending message it refuses would hold
    // up everything behind it. The lengths add up in 64 bits.
    const uint64_t room = lp->msg_max - lp->head;
    // Each length is tested alone before the sum, so by the time they are added both are small and
    // the sum cannot wrap. A null buffer is fine with length 0.
    if (len1 > room || len2 > room || len1 + len2 > room || (len1 && !buf1) || (len2 && !buf2)) {
        SEND_LOG("invalid length");
        return -1;
    }
    switch (l->state) {
        // Before the peer has accepted, data waits on the pending list; the connect_ack starts it
        // through drain().
        case 1:
        case 3:
            return enqueue(l, buf1, len1, buf2, len2);
        case 2:
            // An invited side must accept the link before it can send.
            SEND_LOG("link have not been accept");
            return -1;
        case 4:
            // Tested before the pending list, so a link at its threshold refuses new data instead
            // of letting the list grow.
            if (l->size_in_queue >= l->overload_size_max) return refuse(l);
            // Behind data still pending (or being handed over), to keep the order.
            if (!l->pending.empty() || l->draining) {
                const int64_t r = enqueue(l, buf1, len1, buf2, len2);
                // The result of the drain is ignored: the message is on the list by now and
                // follows when acknowledgements make room.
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

int64_t mtunnel_link__on_msg_connect(mtunnel_link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    const mtunnel_link_proto *lp = m->lp;
    mtunnel_cb *inst = m->tunnel->inst;
    // Both fields are read only if the message reaches that far, since the log line of a malformed
    // message prints them too.
    const uint32_t inviter = len >= 12 ? le_get32(msg + 8) : 0;
    const uint32_t data_len = len >= 16 ? le_get32(msg + 12) : 0;
#define CONNECT_LOG(n, level, tail, ...)                                                \
    LINK_LOG(lp, n,                                                                     \
             level " %s_link__on_msg_connect( " M_FMT                                   \
                   ", link_msg_connect:%p{inviter_link_id:0x%x, data_len:%d}) ) " tail, \
             name_of(lp), M_ARGS(m), static_cast<const void *>(msg), inviter,           \
             int(data_len) __VA_OPT__(, ) __VA_ARGS__)
    // The first test makes the subtraction in the second one well defined. A malformed message is
    // dropped with 0, as it is no failure of this side.
    if (len < kControlHead || uint64_t(data_len) > len - kControlHead) {
        CONNECT_LOG(2, "warn:", "malformed connect msg, drop");
        return 0;
    }
    const int cmp = mtunnel_link__compare_p2pid(inst->p2pid, m->tunnel->remote_p2pid);
    // The inviter must have set its own bit, and its side bit must match the order of the two
    // p2pids: clear when this side is the greater, set when it is the lower. With equal ids, a
    // tunnel to the instance itself, either is accepted.
    if (!(inviter & kOwnBit) || (cmp > 0 && (inviter & kSideBit)) || (cmp < 0 && !(inviter & kSideBit))) {
        CONNECT_LOG(1, "err:", "invalid link_id");
        refuse_invitation(m, inviter);
        return -1;
    }
    const uint32_t own = inviter ^ kOwnBit;
    // The id is in use on this side, by a link from an earlier invitation, and one id can name
    // only one link.
    if (m->links.count(own)) {
        CONNECT_LOG(1, "err:", "link_cb have been existed");
        refuse_invitation(m, inviter);
        return -1;
    }
    mtunnel_link_param p{};
    // With the manager given, the creation neither looks up nor makes a tunnel. The link has no
    // callbacks and no bandwidth until the owner accepts it.
    p.manager = m;
    p.link_id = own;
    mtunnel_link_cb *l = mtunnel_link__create(lp, &p);
    if (!l) {
        CONNECT_LOG(1, "err:", "fail when %s_link__create", name_of(lp));
        refuse_invitation(m, inviter);
        return -1;
    }
#undef CONNECT_LOG
    if (inst->on_link_create) {
        typedef void (*on_link_create_fn)(void *, mtunnel_link_cb *, const void *, uint64_t);
        // The callback is stored as a generic function pointer, so the type here must be exactly
        // the one the protocol stored it from.
        auto fn = reinterpret_cast<on_link_create_fn>(inst->on_link_create);
        void *ref = inst->link_create_ref;
        ++l->refer;
        ++m->refer;
        // Called at once and not queued as a notice, because the owner's block points into the
        // received message. The owner may accept or destroy the link from within; the references
        // keep both records until the call is over.
        mtunnel__unlocked(inst, [&] { fn(ref, l, msg + kControlHead, data_len); });
        if (l->refer > 0) --l->refer;
        if (m->refer > 0) --m->refer;
    }
    return 0;
}

int64_t mtunnel_link__on_msg_connect_ack(mtunnel_link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    const mtunnel_link_proto *lp = m->lp;
    const uint32_t inviter = len >= 12 ? le_get32(msg + 8) : 0, invited = len >= 16 ? le_get32(msg + 12) : 0;
#define ACK_LOG(n, level, tail, ...)                                                                 \
    LINK_LOG(lp, n,                                                                                  \
             level " %s_link__on_msg_connect_ack( " M_FMT                                            \
                   ", link_msg_connect_ack:%p{inviter_link_id:0x%x, invited_link_id:0x%x}) ) " tail, \
             name_of(lp), M_ARGS(m), static_cast<const void *>(msg), inviter,                        \
             invited __VA_OPT__(, ) __VA_ARGS__)
    if (len < kControlHead) {
        ACK_LOG(2, "warn:", "malformed connect_ack msg, drop");
        return 0;
    }
    // The inviter's id is this side's own id. The other one is only logged, as peer_id has been
    // known since the creation.
    auto it = m->links.find(inviter);
    if (it == m->links.end()) {
        ACK_LOG(2, "warn:", "link_cb does not existed");
        return 0;
    }
    mtunnel_link_cb *l = it->second;
    // A repeated ack, or one for a link whose connect has not gone out, must not change the state.
    if (l->state != 3) {
        ACK_LOG(1, "err:", "link_cb->state = %d", int(l->state));
        return -1;
    }
    // Set before drain(), which sends in state 4 only. The "connected" notice comes after it, and
    // only if the whole list went out; otherwise a later acknowledgement raises it.
    l->state = 4;
    const int64_t r = drain(l);
    maybe_connected(l);
    if (r != 0) {
        // The rest follows as acknowledgements lower the unacknowledged bytes.
        ACK_LOG(1, "err:", "fail when %s_link__send_msg_data", name_of(lp));
        return -1;
    }
#undef ACK_LOG
    return 0;
}

int64_t mtunnel_link__accept(const mtunnel_link_accept_param *p) {
    mtunnel_link_cb *l = p->link;
    mtunnel_link_manage_cb *m = l->manager;
    const mtunnel_link_proto *lp = m->lp;
#define ACCEPT_LOG(tail, ...)                                                         \
    LINK_LOG(lp, 1, "err: %s_link__accept( param:%p{" L_FMT "} ) " tail, name_of(lp), \
             static_cast<const void *>(p), L_ARGS(l) __VA_OPT__(, ) __VA_ARGS__)
    if (l->state != 2) {
        ACCEPT_LOG("invalid state %d", int(l->state));
        return -1;
    }
    // The old values leave the sums before take_param overwrites them, and the adjusted new ones
    // are added after it. The minimum keeps the unsigned sums from wrapping.
    m->min_kbps_sum -= std::min(m->min_kbps_sum, l->min_kbps);
    m->max_kbps_sum -= std::min(m->max_kbps_sum, l->max_kbps);
    take_param(l, p);
    mtunnel_link__adjust_param(l);
    m->min_kbps_sum += l->min_kbps;
    m->max_kbps_sum += l->max_kbps;
    update_demand(m);
    l->connected_notified = true;  // the accepting side is not told
    // Established before the ack goes out: on a tunnel to this instance itself the inviter may
    // send back from within.
    l->state = 4;
    if (mtunnel_link__send_msg_connect_ack(l) != 0) {
        ACCEPT_LOG("fail when %s_link__send_msg_connect_ack", name_of(lp));
        // Back to state 2, so that the owner can try to accept again, unless the link was ended
        // from within the send.
        if (link_alive(l)) l->state = 2;
        return -1;
    }
#undef ACCEPT_LOG
    return 0;
}

mtunnel_link_cb *mtunnel_link__get(const mtunnel_link_proto *lp, const mtunnel_link_get_param *p) {
    const std::string rid = p ? text_of(p->remote_p2pid) : "";
#define GET_LOG(n, level, tail)                                                                          \
    LINK_LOG(lp, n,                                                                                      \
             level                                                                                       \
             " %s_link__get( param:%p[link_manage_cb:%p, cb:%p, remote_p2pid:%s, link_id:0x%x] ) " tail, \
             name_of(lp), static_cast<const void *>(p), p ? static_cast<void *>(p->manager) : nullptr,   \
             p ? static_cast<void *>(p->inst) : nullptr, rid.c_str(), p ? p->link_id : 0)
    if (!p) {
        GET_LOG(1, "err:", "param == NULL");
        return nullptr;
    }
    mtunnel_link_manage_cb *m = p->manager;
    if (!m) {
        mtunnel_tunnel_param tp{};
        tp.inst = p->inst;
        tp.remote_p2pid = len_str_slice(rid.data(), rid.size());
        // An empty p2pid is not looked up, since it would name no particular peer.
        mtunnel_tunnel_cb *t = rid.empty() ? nullptr : mtunnel_tunnel__get(lp->P, &tp);
        if (!t) {
            LINK_LOG(lp, 1,
                     "err: %s_link__get( param:%p[link_manage_cb:%p, cb:%p, remote_p2pid:%s, link_id:0x%x] ) "
                     "fail when %s_tunnel__get",
                     name_of(lp), static_cast<const void *>(p), static_cast<void *>(p->manager),
                     static_cast<void *>(p->inst), rid.c_str(), p->link_id, name_of(lp));
            return nullptr;
        }
        // Null when the tunnel is not served by the link layer; the lookup below covers that case.
        m = t->link_manager;
    }
    auto it = m ? m->links.find(p->link_id) : decltype(m->links)::iterator{};
    if (!m || it == m->links.end()) {
        GET_LOG(2, "warn:", "failed when hmap_get().");
        return nullptr;
    }
#undef GET_LOG
    // No reference is taken: the handle is good until the link is ended and freed, and each public
    // function checks it again.
    return it->second;
}

int64_t mtunnel_link__inactive(mtunnel_link_cb *l, uint64_t reason) {
    // Ending a link twice is harmless: the second call returns here.
    if (!link_alive(l)) return 0;
    mtunnel_link_manage_cb *m = l->manager;
    mtunnel_cb *inst = m->tunnel->inst;
    // The tag changes before the release is sent. On a tunnel to this instance the release ends
    // the other record at once, whose own release then finds this link still in the map and must
    // see it as ended.
    std::memcpy(l->tag, mtunnel_tag_link_inactive, 8);
    if (!l->destroy_node.linked()) inst->destroy_links.push_back(&l->destroy_node, l);
    inst->close_links.remove(&l->close_node);
    // In state 1 the peer has not been told of the link, so there is nothing to release.
    if (l->state >= 2 && l->state <= 4) mtunnel_link__send_msg_release(l);
    // Reason 0 covers a release by the peer and a connect that could not be sent. An owner who
    // destroys the link passes 1 and is not told what it already knows.
    if (reason == 0) note(l, mtunnel_link_released);
    auto it = m->links.find(l->own_id);
    // The entry is removed only if it still names this record, so another link under the same id
    // is not cut off.
    if (it != m->links.end() && it->second == l) m->links.erase(it);
    m->by_serial.erase(l->serial);
    m->min_kbps_sum -= std::min(m->min_kbps_sum, l->min_kbps);
    m->max_kbps_sum -= std::min(m->max_kbps_sum, l->max_kbps);
    // Takes back exactly what the meter last added, converted and rounded the same way, so no
    // remainder builds up in the manager's total.
    m->bw_auto_detect -= int64_t(kbps_of_rate(l->send_rate));
    l->send_rate = 0;
    update_demand(m);
    // The minimum or metered rate that has just been freed is shared among the remaining links.
    mtunnel_link_manage__modify_bandwidth(m);
    // The last link gone, the tunnel ends now rather than when the link's record is freed: the
    // peer ends its side as soon as it hears of it, so a link opened meanwhile on this tunnel
    // would be cut by the peer's release. A new link makes a new tunnel instead.
    if (m->links.empty()) mtunnel_tunnel__inactive(m->tunnel, 0);
    return 0;
}

int64_t mtunnel_link__on_msg_data(mtunnel_link_cb *l, const uint8_t *data, uint64_t len) {
    // Counted before the callback and even if none is set, so the statistics show what arrived,
    // not what was consumed.
    ++l->received_messages;
    l->received_bytes += len;
    if (l->on_data && link_alive(l)) deliver_data(l, data, len);
    return 0;
}

int64_t mtunnel_link__on_data_acked(mtunnel_link_cb *l, uint64_t bytes) {
    const mtunnel_link_proto *lp = lp_of(l);
    // The tunnel counts what it was handed after the part of the header its notice includes.
    const uint64_t payload = bytes >= lp->acked_head ? bytes - lp->acked_head : 0;
    if (payload > l->size_in_queue || l->counts_in_queue == 0)
        LINK_LOG(lp, 2,
                 "warn: %s_link__on_data_acked( " L_FMT
                 ", bytes:%lu ) more acknowledged than sent( size_in_queue:%lu, counts_in_queue:%lu )",
                 name_of(lp), L_ARGS(l), static_cast<unsigned long>(payload),
                 static_cast<unsigned long>(l->size_in_queue),
                 static_cast<unsigned long>(l->counts_in_queue));
    // Limited to what is there, so that a larger acknowledgement empties the queue instead of
    // wrapping it.
    l->size_in_queue -= std::min(payload, l->size_in_queue);
    if (l->counts_in_queue) --l->counts_in_queue;
    if (!l->meter_started) {
        l->meter_started = true;
        l->meter_start = l->meter_last = inst_of(l)->now;
    }
    mtunnel_link__update_send_rate(l);
    // The gap between the two thresholds keeps the notices from flickering: with the default sizes
    // an overload starts at 48 MiB and ends when the queue is down to 16 MiB.
    if (l->overload && l->size_in_queue <= l->overload_size_low) {
        l->overload = false;
        note(l, mtunnel_link_overload_removed);
    }
    // Data pending behind a refused part goes on as room comes back.
    if (!l->pending.empty() && l->state == 4 && l->size_in_queue < l->overload_size_max) {
        // Drained only below the reject threshold. If this empties the list for the first time
        // since the link was established, the owner now gets its "connected" notice.
        drain(l);
        maybe_connected(l);
    }
    return 0;
}

int64_t mtunnel_link__update_send_rate(mtunnel_link_cb *l) {
    // Links with a minimum are covered by min_kbps_sum in the demand; metering them as well would
    // count them twice.
    if (l->min_kbps > 0 || !l->meter_started) return 0;
    mtunnel_link_manage_cb *m = l->manager;
    const uint64_t now = inst_of(l)->now;
    // Reduced to 28 bits, so the difference stays in a range of about three days even when the
    // clock wraps.
    const uint64_t elapsed = uint64_t(uint32_t(now - l->meter_last)) & 0xFFFFFFF;
    if (elapsed < 1000) return 0;
    // k slots on; the k - 1 seconds in between saw nothing: k - 1 slots are cleared, from the
    // current one or from the one after it (the protocol's choice).
    const uint64_t k = elapsed / 1000;
    const uint64_t first = lp_of(l)->meter_clears_current ? 0 : 1;
    // Five slots hold about a second each, so at most five need clearing. From slot 3, with 2500
    // ms elapsed, k is 2: with `first` 1 the idle slot 4 is cleared here, and slot 0 becomes the
    // current one below.
    for (uint64_t i = 0; i + 1 < k && i < 5; ++i) l->slots[(l->slot + first + i) % 5] = 0;
    uint64_t sum = 0;
    for (uint64_t s : l->slots) sum += s;
    // A meter that has run for less than five seconds divides by its real age, so a young link is
    // not underrated. 32000 bytes in the first 2000 ms give 16 bytes/ms, which is 125 kbps.
    const uint64_t span = std::min<uint64_t>(uint64_t(uint32_t(now - l->meter_start)) & 0xFFFFFFF, 5000);
    const uint64_t rate = span ? sum / span : 0;
    // The manager's total changes by the difference between the new and the old rate. Both are
    // converted separately, so that the stored send_rate can later be subtracted exactly.
    m->bw_auto_detect += int64_t(kbps_of_rate(rate)) - int64_t(kbps_of_rate(l->send_rate));
    l->send_rate = rate;
    update_demand(m);
    l->meter_last = now;
    l->slot = uint32_t((l->slot + k) % 5);
    // The slot about to be filled still holds bytes from five seconds ago or more, and these must
    // not count as new.
    l->slots[l->slot] = 0;
    return 0;
}

int64_t mtunnel_link__destroy(mtunnel_link_cb *l) {
    mtunnel_link_manage_cb *m = l->manager;
    const mtunnel_link_proto *lp = m->lp;
    mtunnel_cb *inst = m->tunnel->inst;
    // Only an ended link may be freed: ending it is what takes it out of the manager's maps and
    // sums.
    if (!mtunnel__tag_is(l->tag, mtunnel_tag_link_inactive)) {
        LINK_LOG(lp, 1, "err: %s_link__destroy( link_manage_cb:" L_FMT " ) not in inactive", name_of(lp),
                 L_ARGS(l));
        return -1;
    }
    if (l->refer != 0) {
        // A callback still uses the record. It stays on destroy_links for a later pass, and only
        // every thousandth postponement is logged, starting with the first.
        if (module_of(lp)->postponed_link_destroys++ % 1000 == 0)
            LINK_LOG(lp, 2, "warn: %s_link__destroy( link_manage_cb:" L_FMT " ) link have refer:%d",
                     name_of(lp), L_ARGS(l), int(l->refer));
        return 0;
    }
    inst->destroy_links.remove(&l->destroy_node);
    // A close may have been scheduled after the link had already ended, so the node can still be
    // on that ring.
    inst->close_links.remove(&l->close_node);
    // The manager's own destroy waits for this count to reach 0.
    --m->link_count;
    give_back(l);
    return 0;
}

void mtunnel_link__step_end(const mtunnel_link_proto *lp, mtunnel_cb *inst) {
    {
        // This entry has a scope of its own: when it ends, the "released" notices go out and drop
        // their references, so the links just closed can be freed in the walk below.
        entry e(lp);
        // Walks a copy, as ending a link changes the rings. The node is taken off first because
        // mtunnel_link__inactive returns early, without touching the ring, for a link that has
        // already ended.
        for (mtunnel_link_cb *l : inst->close_links.snapshot<mtunnel_link_cb>()) {
            inst->close_links.remove(&l->close_node);
            mtunnel_link__inactive(l, 0);
        }
    }
    entry e(lp);
    // Links go before managers, since a manager is freed only when its link_count is 0. That in
    // turn drops the reference its tunnel waits for.
    for (mtunnel_link_cb *l : inst->destroy_links.snapshot<mtunnel_link_cb>()) mtunnel_link__destroy(l);
    for (auto *m : inst->destroy_managers.snapshot<mtunnel_link_manage_cb>()) mtunnel_link_manage__destroy(m);
}

void mtunnel_link__free_all(const mtunnel_link_proto *lp, mtunnel_cb *inst) {
    // Teardown without ceremony: no release is sent, no owner is told, and reference counts are
    // not looked at, so no callback of the instance may still be running.
    mtunnel_module *mod = module_of(lp);
    while (!inst->close_links.empty()) inst->close_links.remove(inst->close_links.head.next);
    // Links that have not been ended are found through their manager's map. Ended ones have left
    // it and are freed from destroy_links afterwards, so no record is met twice.
    for (auto *m : inst->all_managers.snapshot<mtunnel_link_manage_cb>()) {
        for (auto &kv : m->links) {
            mod->live_links.erase(kv.second);
            delete kv.second;
        }
        m->links.clear();
    }
    while (!inst->destroy_links.empty()) {
        auto *l = static_cast<mtunnel_link_cb *>(inst->destroy_links.front());
        inst->destroy_links.remove(&l->destroy_node);
        mod->live_links.erase(l);
        delete l;
    }
    // Managers go last, as the links were reached through them. The ring is walked as a copy
    // because each manager is taken off it.
    for (auto *m : inst->all_managers.snapshot<mtunnel_link_manage_cb>()) {
        inst->all_managers.remove(&m->all_node);
        inst->destroy_managers.remove(&m->destroy_node);
        free_manager(m);
    }
}

// ---- Public side ------------------------------------------------------------------------------------------

mtunnel_link_cb *mtunnel_link_create(const mtunnel_link_proto *lp, mtunnel_link_param *p) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
    const std::string rid = p ? text_of(p->remote_p2pid) : "";
    const std::string raddr = p ? text_of(p->remote_addr) : "";
    const std::string paddr = p ? text_of(p->proxy_addr) : "";
#define PUB_LOG(tail, ...)                                                                                   \
    LINK_LOG(                                                                                                \
        lp, 1,                                                                                               \
        "err: %s_link_create( param:%p[cb:%p, remote_p2pid:%*.*s, link_id:0x%x, remote_addr:%*.*s, "         \
        "remote_port:%d, proxy_addr:%s, proxy_port:%d, data:%p. data_len:%d, min_%s:%d, max_%s:%d] ) " tail, \
        name_of(lp), static_cast<const void *>(p), p ? static_cast<void *>(p->inst) : nullptr,               \
        int(rid.size()), int(rid.size()), rid.data(), p ? p->link_id : 0, int(raddr.size()),                 \
        int(raddr.size()), raddr.data(), p ? int(p->remote_port) : 0, paddr.c_str(),                         \
        p ? int(p->proxy_port) : 0, p ? p->data : nullptr, p ? int(p->data_len) : 0, lp->kbps_word,          \
        p ? int(p->min_kbps) : 0, lp->kbps_word, p ? int(p->max_kbps) : 0 __VA_OPT__(, ) __VA_ARGS__)
    // The handles are checked against the registries before they are read. A manager takes
    // precedence, and the instance is then not looked at.
    const bool valid =
        p &&
        (p->manager ? mtunnel_link__manager_handle(lp, p->manager) && manager_alive(p->manager)
                    : mtunnel__alive(lp->P, p->inst) && mtunnel__tag_is(p->inst->tag, mtunnel_tag_alive));
    if (!valid) {
        PUB_LOG("fail when %s_cb_check_valid", name_of(lp));
        return nullptr;
    }
    // This writes to the caller's parameter: a preset id is reserved for invitations, which call
    // the inner function directly.
    p->link_id = 0;  // a new id is always taken
    mtunnel_link_cb *l = mtunnel_link__create(lp, p);
    if (!l) return nullptr;
    mtunnel_link_manage_cb *m = l->manager;
    // On a tunnel still connecting the link stays in state 1, and on_tunnel_connected sends its
    // connect later.
    if (m->tunnel->connect_state == mtunnel_state_connected) {
        mtunnel_link_manage__modify_bandwidth(m);
        if (link_alive(l) && l->state == 1) {
            // As in on_tunnel_connected, the state must be 3 before the connect is sent, because
            // the answer can come from within the send.
            l->state = 3;
            if (mtunnel_link__send_msg_connect(l) != 0) {
                PUB_LOG("fail when %s_link__send_msg_connect", name_of(lp));
                // Closed at the end of the pass, so that the owner holds the handle when told.
                if (link_alive(l) && l->state == 3) l->state = 1;
                // The caller still gets the handle. The owner hears of the failure through a
                // "released" notice when the pass ends.
                schedule_close(l);
            }
        }
    }
#undef PUB_LOG
    return l;
}

int64_t mtunnel_link_accept(const mtunnel_link_proto *lp, const mtunnel_link_accept_param *p) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
#define ACC_LOG(tail)                                                                                 \
    LINK_LOG(lp, 1, "err: %s_link_accept( param:%p{link_cb:%p, min_%s:%d} ) " tail, name_of(lp),      \
             static_cast<const void *>(p), p ? static_cast<void *>(p->link) : nullptr, lp->kbps_word, \
             p ? int(p->min_kbps) : 0, name_of(lp))
    if (!p) {
        // The macro passes the protocol's name to every text; "%.0s" takes that argument and
        // prints nothing.
        ACC_LOG("null param%.0s");
        return -1;
    }
    if (!mtunnel_link__handle(lp, p->link) || !link_alive(p->link)) {
        ACC_LOG("fail when %s_cb_check_valid");
        return -1;
    }
    if (mtunnel_link__accept(p) != 0) {
        ACC_LOG("fail when %s_link__accept");
        return -1;
    }
#undef ACC_LOG
    // The accept has brought in the link's real minimum and maximum, so the shares of all links of
    // the manager are worked out again.
    mtunnel_link_manage__modify_bandwidth(p->link->manager);
    return 0;
}

mtunnel_link_cb *mtunnel_link_get(const mtunnel_link_proto *lp, const mtunnel_link_get_param *p) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
    const std::string rid = p ? text_of(p->remote_p2pid) : "";
#define GET_LOG(tail)                                                                                        \
    LINK_LOG(lp, 1, "err: %s_link_get( param:%p[cb:%p, remote_p2pid:%s, link_id:0x%x] ) " tail, name_of(lp), \
             static_cast<const void *>(p), p ? static_cast<void *>(p->inst) : nullptr, rid.c_str(),          \
             p ? p->link_id : 0, name_of(lp))
    if (!p || (!p->manager && !p->inst)) {
        GET_LOG("null param%.0s");
        return nullptr;
    }
    // Whichever handles are given must both be good, although a given manager alone decides where
    // the link is looked up.
    if ((p->manager && !(mtunnel_link__manager_handle(lp, p->manager) && manager_alive(p->manager))) ||
        (p->inst && !(mtunnel__alive(lp->P, p->inst) && mtunnel__tag_is(p->inst->tag, mtunnel_tag_alive)))) {
        GET_LOG("fail when %s_cb_check_valid");
        return nullptr;
    }
#undef GET_LOG
    return mtunnel_link__get(lp, p);
}

int64_t mtunnel_link_send(const mtunnel_link_proto *lp, mtunnel_link_cb *l, const void *buf1, uint64_t len1,
                          const void *buf2, uint64_t len2) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
    if (!check_link(lp, l, "link_send")) return -1;
    // Returns the number of bytes accepted, sent or pending, or -1. An overload notice this raises
    // is delivered when the entry ends, so the callback can run before this call returns.
    return mtunnel_link__send_msg_data(l, buf1, len1, buf2, len2);
}

int64_t mtunnel_link_get_status(const mtunnel_link_proto *lp, mtunnel_link_cb *l, char *buf, uint64_t *size) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
    if (!check_link(lp, l, "link_get_status")) return -1;
    // The status is that of the tunnel, which the link may share with others.
    return lp->get_status(l->manager->tunnel, buf, size);
}

int64_t mtunnel_link_destroy(const mtunnel_link_proto *lp, mtunnel_link_cb *l) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    entry e(lp);
    if (!check_link(lp, l, "link_destroy")) return -1;
    // Reason 1: the peer is told, but the caller gets no "released" notice. The record itself is
    // freed at the end of a pass, once no callback uses it.
    return mtunnel_link__inactive(l, 1);
}

int64_t mtunnel_link_get_info(const mtunnel_link_proto *lp, mtunnel_link_cb *l, mtunnel_link_info *info) {
    // No entry is needed here, as nothing below raises a notice. An invalid handle gives -1
    // without a log line.
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    if (!info || !mtunnel_link__handle(lp, l) || !link_alive(l)) return -1;
    info->manager = l->manager;
    info->tunnel = l->manager->tunnel;
    info->own_id = l->own_id;
    info->peer_id = l->peer_id;
    info->state = l->state;
    info->urgent = l->urgent;
    info->min_kbps = l->min_kbps;
    info->max_kbps = l->max_kbps;
    info->allot_kbps = l->allot_kbps;
    // Bytes handed to the tunnel and not yet acknowledged. `pending` below counts messages, not
    // bytes, and these are not included here.
    info->size_in_queue = l->size_in_queue;
    info->counts_in_queue = l->counts_in_queue;
    info->pending = l->pending.size();
    info->overload = l->overload ? 1 : 0;
    info->sent_messages = l->sent_messages;
    info->sent_bytes = l->sent_bytes;
    info->received_messages = l->received_messages;
    info->received_bytes = l->received_bytes;
    info->refused = l->refused;
    info->overload_size_max = l->overload_size_max;
    info->overload_size_high = l->overload_size_high;
    info->overload_size_low = l->overload_size_low;
    info->ref = l->ref;
    return 0;
}

int64_t mtunnel_link_get_peer(const mtunnel_link_proto *lp, mtunnel_link_cb *l, mtunnel_link_peer *peer) {
    std::lock_guard<std::mutex> g(module_of(lp)->lock);
    if (!peer || !mtunnel_link__handle(lp, l) || !link_alive(l)) return -1;
    const mtunnel_tunnel_cb *t = l->manager->tunnel;
    const std::string &id = t->remote_p2pid;
    // Cut to leave room for the terminating zero. p2pid_len is the length after the cut, so it may
    // be shorter than the real id.
    peer->p2pid_len = id.size() < sizeof peer->p2pid ? id.size() : sizeof peer->p2pid - 1;
    std::memcpy(peer->p2pid, id.data(), peer->p2pid_len);
    peer->p2pid[peer->p2pid_len] = 0;
    // The highest byte is the first part of the text: 0x7F000001 becomes 127.0.0.1.
    const uint32_t ip = mtunnel_addr_ip(t->remote_addr_ind);
    std::snprintf(peer->addr, sizeof peer->addr, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                  ip & 0xff);
    peer->port = mtunnel_addr_port(t->remote_addr_ind);
    return 0;
}
