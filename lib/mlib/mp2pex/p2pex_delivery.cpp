// Reliable delivery over a connected tunnel: fragments, the two lanes, the send window, pacing,
// retransmission, acknowledgements, reassembly and delivery; the bandwidth estimate's feeding
// points, its publication and the status text.
#include <cerrno>
#include <cstdio>
#include <new>
#include <unordered_set>

#include "mcore/byte_order.h"
#include "mp2pex/p2pex_internal.h"

namespace {

// Compares the tag and nothing else. The functions below repeat the test after calls that may
// notify the user, because a callback can end the tunnel in the middle of an operation.
bool usable(const p2pex_tunnel_cb *t) {
    return p2pex__tag_is(t->tag, p2pex_tag_tunnel);
}

// The level, function name, extra format and tail are pasted together as string literals, so
// variables cannot be passed for them. The trailing arguments fill the conversions of extra_fmt
// first and those of tail after them, in that order.
#define DLOG(t, n, level, fn, extra_fmt, tail, ...)                                                   \
    P2PEX_LOG((t)->inst->proto, n,                                                                    \
              level " %s_tunnel__" fn "( tunnel_cb:" P2PEX_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
              (t)->inst->proto->name, P2PEX_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// Rounded up, so a partly filled last fragment counts as one. on_user_data uses it to drop a
// message cut into more pieces than full fragments would need.
constexpr uint64_t kMaxFrags = (uint64_t(p2pex_msg_max) + p2pex_payload_max - 1) / p2pex_payload_max;

p2pex_lane_send &send_lane(p2pex_tunnel_cb *t, bool urgent) {
    return urgent ? t->send_urgent : t->send_normal;
}
p2pex_lane_recv &recv_lane(p2pex_tunnel_cb *t, bool urgent) {
    return urgent ? t->recv_urgent : t->recv_normal;
}

// Fragment numbers: the lane bit over 0..modulus-1.
struct numbers {
    uint16_t bit, mod;
    explicit numbers(const p2pex_proto *P) : bit(P->frag_urgent), mod(P->seq_modulus) {}
    // Strips the lane bit. Arithmetic on numbers has to go through this first, or the urgent
    // lane's numbers would fall outside the modulus.
    uint16_t low(uint16_t n) const { return uint16_t(n & ~bit); }
    // Wraps first and sets the lane bit afterwards, so a caller may pass a low part that has run
    // past the modulus, such as the last number plus one.
    uint16_t make(uint32_t low_part, bool urgent) const {
        return uint16_t((low_part % mod) | (urgent ? bit : 0));
    }
    // Steps from `from` forward to `to`, modulo the numbers.
    uint32_t ahead(uint16_t from, uint16_t to) const { return (uint32_t(low(to)) + mod - low(from)) % mod; }
};

// True when more user bytes have gone out since window_start than the rate allows for the elapsed
// milliseconds. At a rate of 100 and 50 ms elapsed the allowance is 5000: a count of 5000 still
// passes, 5001 holds the sender. With a count of zero a first fragment passes even at zero elapsed
// time.
bool paced_out(const p2pex_tunnel_cb *t) {
    const p2pex_cb *inst = t->inst;
    if (t->unlimited_bandwidth || !inst->send_uniform) return false;
    const int64_t elapsed = std::max<int64_t>(0, int64_t(inst->now - t->bw.window_start));
    return t->bw.window_bytes > uint64_t(elapsed) * t->bw.rate;
}

// A hold of the sender counts once per millisecond, however often the lane is tried in it.
void count_hold(uint64_t &count, uint64_t &tick, uint64_t now) {
    // The test of count lets the very first hold be counted even if the untouched tick happens to
    // equal now.
    if (tick == now && count) return;
    tick = now;
    ++count;
}

// The tunnel waits for its socket's queue to drain; it is transmitted again from there.
void wait_for_socket(p2pex_tunnel_cb *t) {
    // A tunnel sits either in its socket's waiting ring or in the instance's transmit ring. It
    // leaves the transmit ring here, and join_transmit refuses a tunnel that is already waiting
    // for its socket.
    if (!usable(t) || !t->socket || t->wait_node.linked()) return;
    t->inst->transmit.remove(&t->xmit_node);
    t->socket->waiting.push_back(&t->wait_node, t);
}

// The tunnel is tried again at the end of the step (pacing).
void join_transmit(p2pex_tunnel_cb *t) {
    if (!usable(t) || t->wait_node.linked() || t->xmit_node.linked()) return;
    t->inst->transmit.push_back(&t->xmit_node, t);
}

void release_buf(p2pex_cb *inst, p2pex_recv_buf *b, bool to_pool) {
    if (to_pool)
        p2pex__recv_buf_free(inst, b);
    else
        delete b;
}

// scanned points at a buffer in the ready ring, so it has to be cleared whenever buffers leave the
// front. Otherwise on_user_data would resume from a released buffer and add to the totals of a
// message that is gone.
void reset_scan(p2pex_lane_recv &l) {
    l.scanned = nullptr;
    l.scanned_bytes = l.scanned_count = 0;
}

// The first `count` buffers of the ready ring go back to the pool.
void drop_ready(p2pex_cb *inst, p2pex_lane_recv &l, uint64_t count) {
    // Stopping at an empty ring matters as well as the count: the ring may have been emptied by
    // the time a data callback returns.
    for (uint64_t i = 0; i < count && !l.ready.empty(); ++i) {
        auto *b = static_cast<p2pex_recv_buf *>(l.ready.front());
        l.ready.remove(&b->node);
        p2pex__recv_buf_free(inst, b);
    }
    reset_scan(l);
}

uint64_t speed_kbps(speed_statistic *s) {
    // 128 bytes are 1024 bits, so a win_rate of 12800 gives 100. A missing statistic, or one
    // without levels, reads as 0.
    return s && s->level_counts ? s->levels[0].win_rate / 128 : 0;
}

bool ack_lane(p2pex_tunnel_cb *t, bool urgent, const p2pex_ack_lane_view &lv);

}  // namespace

// ---- Lanes of a tunnel --------------------------------------------------------------------------

int64_t p2pex_tunnel__delivery_init(p2pex_tunnel_cb *t) {
    const p2pex_proto *P = t->inst->proto;
    const numbers N(P);
    t->send_urgent.last_assigned = t->send_urgent.acked_through = N.make(P->first_frag, true);
    t->send_normal.last_assigned = t->send_normal.acked_through = N.make(P->first_frag, false);
    t->recv_urgent.cumulative = N.make(P->first_frag, true);
    t->recv_normal.cumulative = N.make(P->first_frag, false);
    const uint64_t steps[1] = {5};
    for (speed_statistic **s :
         {&t->send_urgent.speed, &t->send_normal.speed, &t->recv_urgent.speed, &t->recv_normal.speed}) {
        *s = speed_statistic_create(1000, 23, 10, 1, steps);
        if (!*s) return -1;
    }
    return 0;
}

// Empties both directions of the tunnel without notifying anyone. to_pool decides whether receive
// buffers go back to the instance's pool or are deleted outright.
void p2pex_tunnel__delivery_free(p2pex_tunnel_cb *t, bool to_pool) {
    p2pex_cb *inst = t->inst;
    // A fragment in flight is normally in a ring and in t->frags at once, while a queued one has
    // no number yet and is in a ring alone. Collecting the pointers in a set first makes sure that
    // each is deleted once.
    std::unordered_set<p2pex_frag *> frags;
    for (p2pex_lane_send *l : {&t->send_urgent, &t->send_normal}) {
        for (p2pex_ring *r : {&l->queued, &l->inflight})
            while (!r->empty()) {
                auto *f = static_cast<p2pex_frag *>(r->front());
                r->remove(&f->node);
                frags.insert(f);
            }
        while (!l->messages.empty()) {
            auto *m = static_cast<p2pex_msg *>(l->messages.front());
            l->messages.remove(&m->node);
            delete m;  // pending messages end without notification
        }
        if (l->speed) speed_statistic_destroy(l->speed);
        l->speed = nullptr;
    }
    for (auto &kv : t->frags) frags.insert(kv.second);
    t->frags.clear();
    for (p2pex_frag *f : frags) delete f;
    for (p2pex_lane_recv *l : {&t->recv_urgent, &t->recv_normal}) {
        // A buffer is either in a slot or in the ready ring, since on_msg_data clears the slot as
        // it moves the buffer, so the two loops do not release the same one twice.
        for (p2pex_recv_buf *&b : l->slots) {
            if (b) release_buf(inst, b, to_pool);
            b = nullptr;
        }
        l->span = 0;
        while (!l->ready.empty()) {
            auto *b = static_cast<p2pex_recv_buf *>(l->ready.front());
            l->ready.remove(&b->node);
            release_buf(inst, b, to_pool);
        }
        reset_scan(*l);
        if (l->speed) speed_statistic_destroy(l->speed);
        l->speed = nullptr;
    }
}

// ---- Sending ------------------------------------------------------------------------------------

int64_t p2pex_tunnel__send_user_data(p2pex_tunnel_cb *t, const void *p0, uint64_t l0, const void *p1,
                                     uint64_t l1, const void *p2, uint64_t l2, uint64_t ref, bool urgent) {
    if (!t || !usable(t)) return -1;
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
#define SEND_LOG(tail, ...)                                                                         \
    DLOG(t, 1, "err:", "send_user_data", ", len:%lld, ref:%llu, urgent:%d ", tail, (long long)size, \
         (unsigned long long)ref, urgent ? 1 : 0 __VA_OPT__(, ) __VA_ARGS__)
    const void *part[3] = {p0, p1, p2};
    const uint64_t plen[3] = {l0, l1, l2};
    uint64_t size = 0;
    for (int i = 0; i < 3; ++i) {
        // Checking each part against the maximum before adding keeps the sum of three lengths from
        // overflowing. An empty part may have a null pointer.
        if (plen[i] > p2pex_msg_max || (plen[i] && !part[i])) {
            size = plen[i];
            SEND_LOG("invalid part %d", i);
            return -1;
        }
        size += plen[i];
    }
    // An empty message would never be acknowledged; one over 16 MiB no peer takes.
    if (size == 0 || size > p2pex_msg_max) {
        SEND_LOG("invalid size");
        return -1;
    }
    const uint64_t now = inst->now;

    // Nothing is fragmented or numbered here. The message is booked as enqueued and acknowledged
    // with zero delay, then the acked notification runs, and the data callback after it.
    if (t->loopback) {
        p2pex_bw_enqueued(&t->bw, now, size);
        p2pex_tunnel__bw_calc(t);
        p2pex_tunnel__count_acked(t, size, 0, true);
        // Each delivery has a buffer of its own: a callback that runs with the lock released may
        // still read it while another thread sends.
        p2pex_msg_buf *mb = nullptr;
        // The copy is made before the notification, so running out of memory returns -1 without
        // the message having been announced as acknowledged.
        if (t->on_data) {
            mb = p2pex__msg_buf_take(inst, size);
            if (!mb) {
                SEND_LOG("fail when realloc( %lld )", (long long)size);
                return -1;
            }
            uint64_t at = 0;
            for (int i = 0; i < 3; ++i) {
                if (plen[i]) std::memcpy(mb->data.get() + at, part[i], plen[i]);
                at += plen[i];
            }
        }
        p2pex_tunnel_notify n{};
        n.type = p2pex_notify_acked;
        n.ref = ref;
        n.size = size;
        p2pex_tunnel__notify(t, n);
        if (mb) {
            // The notification may have ended the tunnel. The data is then not delivered, but the
            // buffer is still handed back.
            if (usable(t)) p2pex_tunnel__data(t, mb->data.get(), size);
            p2pex__msg_buf_put(inst, mb);
        }
        return int64_t(size);
    }

    // Every fragment is made before anything is queued: the message goes in whole or not at all.
    const uint64_t count = (size + p2pex_payload_max - 1) / p2pex_payload_max;
    std::vector<p2pex_frag *> made;
    auto *msg = new (std::nothrow) p2pex_msg;
    bool ok = msg != nullptr;
    if (ok) {
        try {
            // With the room reserved, the push_back calls below do not reallocate and so cannot
            // throw halfway through the fragments.
            made.reserve(count);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    // pi and po are the read position across the three parts and carry over from one fragment to
    // the next, so a fragment can begin in one part and end in another.
    int pi = 0;
    uint64_t po = 0;
    for (uint64_t i = 0; ok && i < count; ++i) {
        auto *f = new (std::nothrow) p2pex_frag;
        if (!f) {
            ok = false;
            break;
        }
        made.push_back(f);
        // All but the last fragment are full. With a payload limit of 1000, a size of 2500 gives
        // three fragments and a last one of 2500 - 2 * 1000 = 500, while a size of 2000 gives two
        // and a last one of 1000, not an empty third.
        const uint64_t len = i + 1 < count ? p2pex_payload_max : size - (count - 1) * p2pex_payload_max;
        std::memset(f->frame, 0, 12);
        // 0x80 marks the first fragment of a message and 0x40 the last, so a message of one
        // fragment carries 0xC0. on_user_data finds message boundaries by these bits alone.
        f->frame[1] = uint8_t((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0));
        // The number stays open until the first transmission, when send_fragment assigns it.
        // Queued fragments therefore take up no room in the window of numbers.
        le_put16(f->frame + 8, P->seq_none);
        le_put16(f->frame + 10, uint16_t(len));
        uint64_t filled = 0;
        while (filled < len) {
            // A loop and not a single step, because empty parts have to be skipped too. It cannot
            // run past the third part: the fragment lengths add up to exactly the sum of the part
            // lengths.
            while (po >= plen[pi]) {
                ++pi;
                po = 0;
            }
            const uint64_t n = std::min(len - filled, plen[pi] - po);
            std::memcpy(f->frame + 12 + filled, static_cast<const uint8_t *>(part[pi]) + po, n);
            // Bytes of part 0 are sent but left out of user_bytes, and so do not count towards
            // pacing or the acknowledged bytes.
            if (pi > 0) f->user_bytes += n;
            filled += n;
            po += n;
        }
        f->msg = msg;
        f->urgent = urgent;
        f->frame_len = 12 + len;
    }
    if (!ok) {
        for (p2pex_frag *f : made) delete f;
        delete msg;
        SEND_LOG("fail when malloc");
        return -1;
    }
    msg->ref = ref;
    // on_frag_acked counts this down, and the message is complete at zero.
    msg->outstanding = count;
    msg->accepted = now;
    msg->size = size;

    p2pex_bw_enqueued(&t->bw, now, size);
    // This may run the user's notification. The message is not in the lane yet, so if the tunnel
    // ends here, delivery_free has not seen the message or its fragments, and they are freed
    // below.
    p2pex_tunnel__bw_calc(t);
    if (!usable(t)) {  // ended by the notification of the estimate
        for (p2pex_frag *f : made) delete f;
        delete msg;
        return -1;
    }
    p2pex_lane_send &lane = send_lane(t, urgent);
    // Messages stand in the order they were accepted, which lets bw_calc take the front one as the
    // oldest still pending.
    lane.messages.push_back(&msg->node, msg);
    for (p2pex_frag *f : made) lane.queued.push_back(&f->node, f);

    // Started with the first message and stopped by on_frag_acked once nothing is queued or in
    // flight. Without it, a lost fragment would be sent again only when some other event calls
    // transmit.
    if (!t->timer_transmit) {
        t->timer_transmit = p2pex__timer(inst, 100, p2pex_tunnel__on_timeout_transmit, t, timer_ex_periodic);
        if (!t->timer_transmit) SEND_LOG("fail when timer_ex_start");
    }
    if (p2pex_tunnel__transmit(t, P->seq_none, urgent) < 0)
        SEND_LOG("fail when %s_tunnel__transmit", P->name);
#undef SEND_LOG
    return int64_t(size);
}

// Sends what one lane may send now: first the retransmissions that are due, then new fragments.
// Being held by the window, pacing or the socket is not an error and returns 0; -1 means that a
// send failed or the tunnel is not usable. tail is the number taken from the peer's ack frame, or
// seq_none when there is none.
int64_t p2pex_tunnel__transmit(p2pex_tunnel_cb *t, uint16_t tail, bool urgent) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
#define XMIT_LOG(n, level, tail_text, ...) \
    DLOG(t, n, level, "transmit", ", tail_msg_seq:%d ", tail_text, tail __VA_OPT__(, ) __VA_ARGS__)
    if (!usable(t)) {
        XMIT_LOG(1, "err:", "fail when %s_cb_check_valid", P->name);
        return -1;
    }
    // Fragments wait in their queue until the tunnel is connected.
    if (t->connect_state != p2pex_state_connected) return 0;
    const numbers N(P);
    p2pex_lane_send &lane = send_lane(t, urgent);
    const uint64_t now = inst->now;

    // Fast retransmission: a fragment whose latest transmission came before the peer's latest
    // accepted frame was lost (acknowledgements have already removed what arrived).
    if (tail < P->seq_modulus) {
        // Accepts numbers up to a third of the modulus behind tail, across the wrap. With a
        // modulus of 900 the window is 300: a tail of 500 matches 201 to 500, and a tail of 100
        // matches 0 to 100 and 700 to 899.
        const uint32_t win = P->seq_modulus / 3, t32 = tail;
        p2pex_node *end = &lane.inflight.head;
        for (p2pex_node *n = end->next; n != end; n = n->next) {
            auto *f = static_cast<p2pex_frag *>(n->owner);
            const uint32_t m = le_get16(f->frame + 4);
            const bool in =
                t32 >= win ? (m > t32 - win && m <= t32) : (m <= t32 || m > t32 + (P->seq_modulus - win - 1));
            // The in-flight ring is ordered by latest transmission, so the first fragment outside
            // the range ends the search.
            if (!in) break;
            f->last_send = 0;  // due at once
        }
    }

    // Retransmission of what is due.
    while (!lane.inflight.empty()) {
        auto *f = static_cast<p2pex_frag *>(lane.inflight.front());
        // The front was transmitted longest ago, so if it is not due, nothing behind it is. With
        // an rto of 200 and a last send at 1000, the fragment waits at 1199 and goes out at 1200.
        // A last_send of 0 is the mark set above. A fragment that is sent gets the current time
        // and moves to the back, which brings the loop to an end.
        if (f->last_send != 0 && int64_t(now - f->last_send) < int64_t(t->bw.rto)) break;
        if (t->socket && !t->socket->send_queue.empty()) {
            XMIT_LOG(2, "warn:", "block");
            count_hold(t->socket_holds, t->socket_tick, now);
            wait_for_socket(t);
            return 0;
        }
        if (paced_out(t)) {
            count_hold(t->paced_holds, t->paced_tick, now);
            join_transmit(t);
            return 0;
        }
        // send_fragment books the same transmission again as an ordinary one, so a retransmission
        // is part of total_sends as well as of total_retransmissions.
        p2pex_bw_sent(&t->bw, now, true);
        ++t->total_retransmissions;
        if (p2pex_tunnel__send_fragment(t, f) < 0) {
            XMIT_LOG(1, "err:", "fail when %s_tunnel__send_fragment", P->name);
            return -1;
        }
        // send_fragment recalculates the estimate, whose notification may end the tunnel. Neither
        // the lane nor the fragment may be touched after that.
        if (!usable(t)) return 0;
    }

    // New fragments within the window.
    while (!lane.queued.empty()) {
        // Both limits are needed. When a single early fragment is missing and the later ones were
        // acknowledged through the bitmap, few fragments are in flight, yet acked_through stands
        // still. The distance between the numbers then stops new ones from running further ahead
        // of the hole.
        if (lane.inflight.count >= p2pex_window ||
            N.ahead(lane.acked_through, lane.last_assigned) >= p2pex_window) {
            count_hold(t->window_holds, t->window_tick, now);
            // Window full: when the path has been silent both ways, ask for an ack.
            if (int64_t(now - t->last_send) >= 150 && int64_t(now - t->last_recv) >= 150 &&
                p2pex_tunnel__send_msg_ack_req(t) != 0) {
                XMIT_LOG(1, "err:", "fail when %s_tunnel__send_msg_ack_req", P->name);
                return -1;
            }
            return 0;
        }
        if (t->socket && !t->socket->send_queue.empty()) {
            count_hold(t->socket_holds, t->socket_tick, now);
            wait_for_socket(t);
            return 0;
        }
        if (paced_out(t)) {
            count_hold(t->paced_holds, t->paced_tick, now);
            join_transmit(t);
            return 0;
        }
        auto *f = static_cast<p2pex_frag *>(lane.queued.front());
        // The fragment belongs to no ring during the call. send_fragment puts it in flight, even
        // if the datagram could not be sent, or back at the front of the queue if it could not be
        // numbered.
        lane.queued.remove(&f->node);
        if (p2pex_tunnel__send_fragment(t, f) < 0) {
            XMIT_LOG(1, "err:", "fail when %s_tunnel__send_fragment", P->name);
            return -1;
        }
        if (!usable(t)) return 0;
    }
#undef XMIT_LOG
    return 0;
}

// Transmits one fragment, for the first time or again, with a fresh ack block behind its payload.
// The result tells whether the datagram went out. Since the estimate is recalculated at the end,
// callers have to test the tunnel again before using it.
int64_t p2pex_tunnel__send_fragment(p2pex_tunnel_cb *t, p2pex_frag *f) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
    const numbers N(P);
    const uint64_t now = inst->now;
#define FRAG_LOG(tail, ...) \
    DLOG(t, 1, "err:", "send_fragment", ", frag_seq:%d ", tail, int(f->number) __VA_OPT__(, ) __VA_ARGS__)
    p2pex_bw &bw = t->bw;
    const int64_t age = int64_t(now - bw.window_start);
    // Shrinks a long pacing window to its last second at the same average rate: 60000 bytes over
    // 6000 ms become 10000 bytes over 1000 ms. Otherwise a quiet spell would pile up an ever
    // larger allowance and release it as one burst.
    if (age >= 5000) {
        bw.window_bytes = bw.window_bytes / uint64_t(age) * 1000;
        bw.window_start = now - 1000;
    }
    p2pex__timer_stop(inst, &t->timer_ack);  // the fragment carries the ack block
    p2pex_lane_send &lane = send_lane(t, f->urgent);
    // A number is given once, at the first transmission, and kept for retransmissions, so the
    // receiver can recognise duplicates. It is entered in t->frags before sending because
    // on_frag_acked finds the fragment there.
    if (f->number == P->seq_none) {
        const uint16_t number = N.make(uint32_t(N.low(lane.last_assigned)) + 1, f->urgent);
        try {
            t->frags[number] = f;
        } catch (const std::bad_alloc &) {
            // last_assigned has not moved yet, so the next attempt uses the same number and leaves
            // no hole for the receiver to wait on.
            lane.queued.push_front(&f->node, f);  // tried again first
            FRAG_LOG("fail when hmap_malloc");
            return -1;
        }
        lane.last_assigned = number;
        f->number = number;
        le_put16(f->frame + 8, number);
    }
    p2pex_bw_sent(&bw, now, false);
    ++t->total_sends;
    int64_t r;
    // The block is written into the space after the payload and frame_len is left unchanged, so a
    // retransmission overwrites the old block with the current state.
    const int64_t block = p2pex_tunnel__build_ack_bitmap(t, f->frame, f->frame + f->frame_len,
                                                         int64_t(p2pex_frame_max - f->frame_len));
    if (block < 0) {
        FRAG_LOG("fail when %s_tunnel__build_ack_bitmap", P->name);
        r = -1;
    } else {
        p2pex_addr to = t->remote_addr_ind;
        r = p2pex_tunnel__send_msg(t, &to, p2pex_msg_data, f->frame, f->frame_len + uint64_t(block));
        if (r < 0) FRAG_LOG("fail when %s_tunnel__send_msg", P->name);
    }
    if (r >= 0) {
        // The peer has just been sent an ack block, so the count towards an immediate
        // acknowledgement starts over. After a failed send neither this count nor the pacing bytes
        // change.
        t->receipts = 0;
        bw.window_bytes += f->user_bytes;
    }
    // A fragment that could not be sent stays in flight: the time-out sends it again.
    f->last_send = now;
    // Moves a retransmitted fragment to the back; a new one is in no ring at this point. Both
    // scans in transmit depend on the resulting order by time of transmission.
    lane.inflight.remove(&f->node);
    lane.inflight.push_back(&f->node, f);
    p2pex_tunnel__bw_calc(t);
#undef FRAG_LOG
    return r;
}

// ---- Acknowledgements ---------------------------------------------------------------------------

int64_t p2pex_tunnel__on_msg_ack(p2pex_tunnel_cb *t, const uint8_t *frame, uint64_t offset, uint64_t len) {
    const p2pex_proto *P = t->inst->proto;
    if (!usable(t)) {
        DLOG(t, 1, "err:", "on_msg_ack", "", "fail when %s_cb_check_valid", P->name);
        return -1;
    }
    p2pex_ack_view v;
    if (p2pex_frame__parse_ack(frame[1], frame + p2pex_frame_head + offset, len, &v) != 0) {
        DLOG(t, 2, "warn:", "on_msg_ack", ", len:%d ", "malformed ack block, ingore", int(len));
        return 0;
    }
    const uint16_t tail = le_get16(frame + 2);
    if (!ack_lane(t, true, v.urgent) || !usable(t)) return 0;
    if (!ack_lane(t, false, v.normal) || !usable(t)) return 0;
    for (bool urgent : {true, false}) {
        const p2pex_lane_send &lane = send_lane(t, urgent);
        if (lane.inflight.empty() && lane.queued.empty()) continue;
        if (p2pex_tunnel__transmit(t, tail, urgent) < 0) {
            DLOG(t, 1, "err:", "on_msg_ack", "", "fail when %s_tunnel__transmit", P->name);
            return -1;
        }
        if (!usable(t)) return 0;
    }
    return 0;
}

namespace {

// One lane of an ack block. False when the block is refused: a cumulative number behind what is
// acknowledged already, or ahead of anything sent, is stale or forged and acknowledges nothing.
bool ack_lane(p2pex_tunnel_cb *t, bool urgent, const p2pex_ack_lane_view &lv) {
    const numbers N(t->inst->proto);
    p2pex_lane_send &lane = send_lane(t, urgent);
    const uint16_t f = lane.acked_through;
    // The distance wraps, so a number behind acked_through shows up as a very large step. With a
    // modulus of 1000, acked_through 10 and last_assigned 15, a cumulative 12 gives 2 and passes,
    // while 9 gives 999, more than 5, and is refused. A repeated 10 gives 0 and still has its
    // bitmap read.
    const uint32_t dc = N.ahead(f, lv.cumulative);
    if (dc > N.ahead(f, lane.last_assigned)) {
        DLOG(t, 1, "err:", "on_msg_ack", "", "frag_seq:%d ; send_frag_seq_finish:%d", int(lv.cumulative),
             int(f));
        return false;
    }
    // Moved before the loops because on_frag_acked can run callbacks, and a message sent from one
    // measures its window from this value.
    lane.acked_through = N.make(N.low(lv.cumulative), urgent);
    for (uint32_t k = 1; k <= dc; ++k) {
        p2pex_tunnel__on_frag_acked(t, N.make(uint32_t(N.low(f)) + k, urgent));
        if (!usable(t)) return true;
    }
    // Bit i stands for the number i + 1 past the cumulative one: with a cumulative 12, bit 1
    // acknowledges 14. Bits for fragments already acknowledged or not yet sent find no entry in
    // t->frags and change nothing.
    for (unsigned i = 0; i < lv.bits; ++i) {
        if (!p2pex_ack_bit(lv, i)) continue;
        p2pex_tunnel__on_frag_acked(t, N.make(uint32_t(N.low(lv.cumulative)) + 1 + i, urgent));
        if (!usable(t)) return true;
    }
    return true;
}

}  // namespace

// Retires one fragment and, with the last one of a message, reports the message as acknowledged.
// Repeating it for the same number is harmless, since the entry in t->frags is removed first.
int64_t p2pex_tunnel__on_frag_acked(p2pex_tunnel_cb *t, uint16_t number) {
    p2pex_cb *inst = t->inst;
    auto it = t->frags.find(number);
    if (it == t->frags.end()) return 0;  // acknowledged before, or never sent
    p2pex_frag *f = it->second;
    t->frags.erase(it);
    p2pex_lane_send &lane = send_lane(t, f->urgent);
    const uint64_t now = inst->now, bytes = f->user_bytes;
    if (lane.speed) speed_statistic_push(lane.speed, now, bytes, 0);
    lane.inflight.remove(&f->node);
    p2pex_msg *m = f->msg;
    delete f;
    const bool complete = --m->outstanding == 0;
    const uint64_t delay = uint64_t(std::max<int64_t>(0, int64_t(now - m->accepted)));
    // Has to come before count_acked, which recalculates the estimate from the oldest message
    // still in the ring. Out of the ring, the message also belongs to this function, so
    // delivery_free will not delete it if a callback ends the tunnel.
    if (complete) lane.messages.remove(&m->node);
    p2pex_tunnel__count_acked(t, bytes, delay, complete);
    if (t->frags.empty() && t->send_urgent.queued.empty() && t->send_normal.queued.empty())
        p2pex__timer_stop(inst, &t->timer_transmit);
    if (complete) {
        p2pex_tunnel_notify n{};
        n.type = p2pex_notify_acked;
        n.ref = m->ref;
        n.size = m->size;
        n.delay = delay;
        // The notification carries copies of ref and size, so the message can be freed first, and
        // is freed even when the tunnel has ended and nobody is notified.
        delete m;
        if (usable(t)) p2pex_tunnel__notify(t, n);
    }
    return 0;
}

int64_t p2pex_tunnel__send_msg_ack_req(p2pex_tunnel_cb *t) {
    // The request is a bare zeroed head built in the instance's shared scratch buffer, whose
    // previous contents are lost.
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, p2pex_frame_head);
    p2pex_addr to = t->remote_addr_ind;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_ack_req, f, p2pex_frame_head) < 0) {
        DLOG(t, 1, "err:", "send_msg_ack_req", "", "fail when %s_tunnel__send_msg", t->inst->proto->name);
        return -1;
    }
    return 0;
}

// ---- Receiving ----------------------------------------------------------------------------------

int64_t p2pex_tunnel__on_msg_data(p2pex_tunnel_cb *t, p2pex_recv_buf *b, const uint8_t *frame, bool gap) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
    const numbers N(P);
    const uint16_t n = le_get16(frame + 8), plen = le_get16(frame + 10);
#define DATA_LOG(tail, ...) \
    DLOG(t, 1, "err:", "on_msg_data", ", frag_seq:%d ", tail, int(n) __VA_OPT__(, ) __VA_ARGS__)
    // Later steps read the payload by the length in the header, so it has to fit the received data
    // here. Empty payloads are refused too, which guarantees that a message assembled below has a
    // size above zero.
    if (12 + uint64_t(plen) > b->len || plen == 0 || N.low(n) >= P->seq_modulus) {
        DATA_LOG("fetal error. data_size:%d, frag_len:%d", int(b->len), int(plen));
        return -1;
    }
    const bool urgent = (n & P->frag_urgent) != 0;
    p2pex_lane_recv &lane = recv_lane(t, urgent);
    const uint32_t c = N.low(lane.cumulative), nl = N.low(n);
    // Unrolls the number to lie after the cumulative one. With a modulus of 1000 and c = 998,
    // number 1 becomes 1001, two past the next expected. Number 998 itself, already delivered,
    // becomes 1998 and so fails the same test as one too far ahead.
    const uint32_t h = nl > c ? nl : nl + P->seq_modulus;
    auto ack_now = [&]() -> int64_t {
        if (p2pex_tunnel__send_msg_ack(t) != 0) {
            DATA_LOG("fail when %s_tunnel__send_msg_ack", P->name);
            return -1;
        }
        return 0;
    };
    // Delivered before, or beyond the receive window: the peer learns where this side stands.
    if (h > c + p2pex_lane_span) return ack_now();
    // Offset 0 is the next expected fragment. The slots form a circle beginning at start: with 8
    // slots and start 6, offset 3 lands in slot 1.
    const uint32_t offset = h - c - 1;
    const uint32_t slot = (lane.start + offset) % p2pex_lane_span;
    if (lane.slots[slot]) return ack_now();  // a duplicate
    b->kept = 1;
    b->frag = n;
    lane.slots[slot] = b;
    // The span reaches from start to the furthest fragment held, holes included.
    lane.span = uint16_t(std::max<uint32_t>(lane.span, offset + 1));
    if (lane.speed) speed_statistic_push(lane.speed, inst->now, plen, 0);
    // A fragment that fills a hole: later fragments wait in their slots. The sender's window
    // may be full behind the hole, so that no further receipt comes to trigger an ack.
    const bool hole_filled = slot == lane.start && lane.span > 1;
    if (slot == lane.start) {
        // Moves the unbroken run at the start into the ready ring and stops at the first hole.
        // Clearing a slot before stepping on also ends the loop if the whole circle was full.
        while (p2pex_recv_buf *r = lane.slots[lane.start]) {
            lane.slots[lane.start] = nullptr;
            lane.ready.push_back(&r->node, r);
            lane.cumulative = r->frag;
            lane.start = uint16_t((lane.start + 1) % p2pex_lane_span);
            lane.span = uint16_t(lane.span ? lane.span - 1 : 0);
        }
        t->acks_since_advance = 0;
        // One fragment can release several waiting messages, so this repeats until on_user_data
        // reports 0, meaning that no complete message is left.
        for (;;) {
            const int64_t r = p2pex_tunnel__on_user_data(t, urgent);
            if (r < 0) {
                DATA_LOG("fail when %s_tunnel__on_user_data", P->name);
                return -1;
            }
            if (r == 0) break;
        }
    }
    if (!usable(t)) return 0;
    // A missing frame or a filled hole is news the sender needs at once. Otherwise the
    // acknowledgement waits for the fifth receipt or for the 90 ms timer, which gives an outgoing
    // fragment the chance to carry it instead.
    if (gap || hole_filled) return ack_now();
    if (++t->receipts >= 5) return ack_now();
    if (t->acks_since_advance == 0 && !t->timer_ack) {
        t->timer_ack = p2pex__timer(inst, 90, p2pex_tunnel__on_timeout_ack, t);
        if (!t->timer_ack) {
            DATA_LOG("fail when timer_ex_start");
            return -1;
        }
    }
#undef DATA_LOG
    return 0;
}

// Takes at most one message off the front of the ready ring. Returns the bytes consumed, delivered
// or dropped, 0 when the message is still incomplete, and -1 on failure, which leaves the ring as
// it is.
int64_t p2pex_tunnel__on_user_data(p2pex_tunnel_cb *t, bool urgent) {
    p2pex_cb *inst = t->inst;
    p2pex_lane_recv &lane = recv_lane(t, urgent);
#define USER_LOG(n, level, tail, ...) \
    DLOG(t, n, level, "on_user_data", ", urgent:%d ", tail, urgent ? 1 : 0 __VA_OPT__(, ) __VA_ARGS__)
    if (lane.ready.empty()) return 0;
    auto *first = static_cast<p2pex_recv_buf *>(lane.ready.front());
    if (!(first->data[1] & 0x80)) {
        USER_LOG(1, "err:", "fatel error, first msg is not head");
        const int64_t plen = le_get16(first->data + 10);
        drop_ready(inst, lane, 1);
        // A value above zero makes the loop in on_msg_data go on. The rest of a message that lost
        // its head is thus thrown away fragment by fragment until the next head.
        return plen > 0 ? plen : 1;
    }
    // Sum the payloads up to the last fragment, resuming where the previous call stopped.
    p2pex_node *end = &lane.ready.head;
    p2pex_node *n = lane.scanned ? lane.scanned->next : lane.ready.head.next;
    bool last = false;
    // The last buffer counted may already have been the end of its message, as when no memory was
    // available to join it. Without this check the scan would run on into the following message.
    if (lane.scanned) {
        auto *sb = static_cast<p2pex_recv_buf *>(lane.scanned->owner);
        last = (sb->data[1] & 0x40) != 0;
    }
    for (; !last && n != end; n = n->next) {
        auto *rb = static_cast<p2pex_recv_buf *>(n->owner);
        const uint64_t plen = le_get16(rb->data + 10);
        if (12 + plen > rb->len) {
            USER_LOG(1, "err:", "fetal error. data_size:%d, frag_len:%d", int(rb->len), int(plen));
            return -1;
        }
        lane.scanned = n;
        lane.scanned_bytes += plen;
        ++lane.scanned_count;
        last = (rb->data[1] & 0x40) != 0;
    }
    const uint64_t sum = lane.scanned_bytes, count = lane.scanned_count;
    // No sender makes a message this large: the peer is broken, and its partial message would
    // hold receive buffers without bound.
    if (sum > p2pex_msg_max || count > kMaxFrags) {
        USER_LOG(1, "err:", "message over %d bytes or %d fragments, drop %lld bytes", int(p2pex_msg_max),
                 int(kMaxFrags), (long long)sum);
        // Drops what was collected so far. Fragments of the same message that arrive later have no
        // head in front of them and are discarded by the check at the top.
        drop_ready(inst, lane, count);
        return int64_t(sum);
    }
    // The scan position and totals stay in the lane, so the next fragment does not cause a large
    // message to be summed from its beginning again.
    if (!last) return 0;
    const uint8_t *data = first->data + 12;
    p2pex_msg_buf *mb = nullptr;
    // A message of one fragment is handed over straight from its receive buffer, without a copy.
    // That is why the buffers are dropped after the callback and not before it.
    if (count > 1) {
        mb = p2pex__msg_buf_take(inst, sum);
        if (!mb) {
            USER_LOG(1, "err:", "fail when realloc( %lld )", (long long)sum);
            return -1;
        }
        uint64_t at = 0, i = 0;
        for (p2pex_node *x = lane.ready.head.next; i < count; x = x->next, ++i) {
            auto *rb = static_cast<p2pex_recv_buf *>(x->owner);
            const uint64_t plen = le_get16(rb->data + 10);
            std::memcpy(mb->data.get() + at, rb->data + 12, plen);
            at += plen;
        }
        data = mb->data.get();
    }
    if (t->on_data && usable(t)) p2pex_tunnel__data(t, data, sum);
    drop_ready(inst, lane, count);
    if (mb) p2pex__msg_buf_put(inst, mb);
#undef USER_LOG
    return int64_t(sum);
}

// Periodic, every 100 ms while something is pending. It drives time-outs and new fragments alike,
// the urgent lane first; the normal lane is left for the next round if the urgent one failed.
void p2pex_tunnel__on_timeout_transmit(void *data) {
    auto *t = static_cast<p2pex_tunnel_cb *>(data);
    const p2pex_proto *P = t->inst->proto;
    if (!usable(t)) {
        DLOG(t, 1, "err:", "on_timeout_transmit", "", "fail when %s_cb_check_valid", P->name);
        return;
    }
    // The sender's state ten times a second, for tracing a transfer (level 5).
    if (printf_ex_on(*P->log, 5)) {
        const p2pex_bw &bw = t->bw;
        P2PEX_LOG(P, 5,
                  "trace: %s_tunnel %p tick:%llu rate:%llu valid:%llu deque:%llu window_bytes:%lld "
                  "window_age:%lld rto:%llu min_delay:%llu avg_delay:%llu max_delay:%llu "
                  "inflight_u:%llu inflight_n:%llu queued_u:%llu queued_n:%llu sends:%llu retrans:%llu "
                  "paced_holds:%llu window_holds:%llu socket_holds:%llu\n",
                  P->name, static_cast<void *>(t), (unsigned long long)t->inst->now,
                  (unsigned long long)bw.rate, (unsigned long long)bw.valid, (unsigned long long)bw.deque,
                  (long long)bw.window_bytes, (long long)(t->inst->now - bw.window_start),
                  (unsigned long long)bw.rto, (unsigned long long)bw.min_delay,
                  (unsigned long long)bw.avg_delay, (unsigned long long)bw.max_delay,
                  (unsigned long long)t->send_urgent.inflight.count,
                  (unsigned long long)t->send_normal.inflight.count,
                  (unsigned long long)t->send_urgent.queued.count,
                  (unsigned long long)t->send_normal.queued.count, (unsigned long long)t->total_sends,
                  (unsigned long long)t->total_retransmissions, (unsigned long long)t->paced_holds,
                  (unsigned long long)t->window_holds, (unsigned long long)t->socket_holds);
    }
    int64_t r = p2pex_tunnel__transmit(t, P->seq_none, true);
    if (r == 0 && usable(t)) r = p2pex_tunnel__transmit(t, P->seq_none, false);
    if (r < 0) DLOG(t, 1, "err:", "on_timeout_transmit", "", "fail when %s_tunnel__transmit", P->name);
}

void p2pex_tunnel__on_timeout_ack(void *data) {
    auto *t = static_cast<p2pex_tunnel_cb *>(data);
    const p2pex_proto *P = t->inst->proto;
    if (!usable(t)) {
        DLOG(t, 1, "err:", "on_timeout_ack", "", "fail when %s_cb_check_valid", P->name);
        return;
    }
    // Cleared before sending, so that no one tries to stop the expired timer and on_msg_data can
    // start a new one.
    t->timer_ack = nullptr;  // a one-shot timer is gone once it fired
    if (p2pex_tunnel__send_msg_ack(t) != 0)
        DLOG(t, 1, "err:", "on_timeout_ack", "", "fail when %s_tunnel__send_msg_ack", P->name);
}

// ---- Bandwidth estimate -------------------------------------------------------------------------

int64_t p2pex_tunnel__bw_calc(p2pex_tunnel_cb *t) {
    p2pex_bw_input in;
    if (!t->send_normal.messages.empty()) {
        in.pending_normal = true;
        in.oldest_normal = static_cast<p2pex_msg *>(t->send_normal.messages.front())->accepted;
    }
    if (!t->send_urgent.messages.empty()) {
        in.pending_urgent = true;
        in.oldest_urgent = static_cast<p2pex_msg *>(t->send_urgent.messages.front())->accepted;
    }
    in.demand_kbps = t->demand_kbps;
    in.paced_holds = t->paced_holds;
    in.window_holds = t->window_holds;
    const p2pex_bw_result r = p2pex_bw_calc(&t->bw, t->inst->now, in);
    if (r.window_error)
        DLOG(t, 1, "err:", "bw_calc", "", "tick_current:%d, tick_monitor_start:%d, tick_count_start:%d",
             int(r.now), int(r.monitor_start), int(r.count_start));
    if (r.published && t->on_notify && usable(t)) {
        p2pex_tunnel_notify n{};
        n.type = p2pex_notify_bandwidth;
        n.kbps = p2pex_bw_kbps(t->bw.valid);
        // Reported as unlimited only while the tunnel was set up so and disable_ulimited_bandwidth
        // has not been called.
        n.unlimited = t->unlimited_bandwidth && !t->bw.unlimited_disabled ? 1 : 0;
        p2pex_tunnel__notify(t, n);
    }
    return 0;
}

int64_t p2pex_tunnel__count_acked(p2pex_tunnel_cb *t, uint64_t bytes, uint64_t delay, bool complete) {
    p2pex_bw_acked(&t->bw, t->inst->now, bytes, delay, complete);
    return p2pex_tunnel__bw_calc(t);
}

// Writes the state as text. On entry size holds the capacity of buf, on return the length of the
// text without its terminating zero.
int64_t p2pex_tunnel__get_status(p2pex_tunnel_cb *t, char *buf, uint64_t *size) {
    // The tunnel may be null, so the log needs a protocol that does not come from it until the
    // arguments are checked.
    const p2pex_proto *P = p2pex_proto_rtdp();
    if (!t || !buf || !size) {
        P2PEX_LOG(
            P, 1, "err: %s_tunnel__get_status( tunnel_cb:%p, buf:%p, size:%p ) tunnel_cb == NULL %s:%d\n",
            P->name, static_cast<void *>(t), static_cast<void *>(buf), static_cast<void *>(size), MLOG_AT);
        return -1;
    }
    P = t->inst->proto;
    if (!usable(t)) {
        DLOG(t, 1, "err:", "get_status", "", "fail when %s_cb_check_valid", P->name);
        return -1;
    }
    const uint64_t now = t->inst->now;
    // Pushing zero bytes brings the statistics up to the current time, so a lane that has gone
    // quiet is not shown with the speed of its last traffic.
    for (speed_statistic *s :
         {t->send_urgent.speed, t->recv_urgent.speed, t->send_normal.speed, t->recv_normal.speed})
        if (s) speed_statistic_push(s, now, 0, 0);
    const p2pex_bw &bw = t->bw;
    const int n = std::snprintf(
        buf, *size,
        "valid_bandwidth = %ldkbps\nenque_bandwidth = %ldkbps\ndeque_bandwidth = %ldkbps\nuniform_send_speed "
        "= "
        "%ldkbps\naverage_delay = %ldms\nmax_delay = %ldms\nmin_delay = %ldms\nlose_rate = "
        "%ld%%\ninc_fast_counts = %ld\ninc_slow_counts = %ld\ndec_fast_counts = %ld\naverage_dec_slow_counts "
        "= %ld\nsingle_dec_slow_counts = %ld\nnotify_counts = %ld\nurgent_send_speed = "
        "%ldkbps\nurgent_recv_speed = %ldkbps\nnormal_send_speed = %ldkbps\nnormal_recv_speed = %ldkbps",
        long(p2pex_bw_kbps(bw.valid)), long(p2pex_bw_kbps(bw.enque)), long(p2pex_bw_kbps(bw.deque)),
        long(p2pex_bw_kbps(bw.rate)), long(bw.shown_avg_delay), long(bw.max_delay), long(bw.min_delay),
        long(bw.shown_lose_rate), long(bw.inc_fast_counts), long(bw.inc_slow_counts),
        long(bw.dec_fast_counts), long(bw.average_dec_slow_counts), long(bw.single_dec_slow_counts),
        long(bw.notify_counts), long(speed_kbps(t->send_urgent.speed)),
        long(speed_kbps(t->recv_urgent.speed)), long(speed_kbps(t->send_normal.speed)),
        long(speed_kbps(t->recv_normal.speed)));
    // snprintf returns the length the full text would have had. For a text of 500 characters and a
    // buffer of 100 the size is set to 99, what was really written before the zero. An error or a
    // capacity of 0 gives 0.
    if (n < 0 || *size == 0)
        *size = 0;
    else
        *size = std::min<uint64_t>(uint64_t(n), *size - 1);
    return 0;
}

int64_t p2pex_tunnel__disable_ulimited_bandwidth(p2pex_tunnel_cb *t) {
    const p2pex_proto *P = p2pex_proto_rtdp();
    if (!t) {
        P2PEX_LOG(P, 1,
                  "err: %s_tunnel__disable_ulimited_bandwidth( tunnel_cb:%p ) tunnel_cb == NULL %s:%d\n",
                  P->name, static_cast<void *>(t), MLOG_AT);
        return -1;
    }
    if (!usable(t)) {
        DLOG(t, 1, "err:", "disable_ulimited_bandwidth", "", "fail when %s_cb_check_valid",
             t->inst->proto->name);
        return -1;
    }
    // Nothing is recalculated or announced here; the flag shows in the next bandwidth
    // notification, which then reports unlimited as 0.
    t->bw.unlimited_disabled = 1;
    return 0;
}
