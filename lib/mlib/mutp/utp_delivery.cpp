// Reliable delivery over a connected utp tunnel: fragments in two queues, the send window,
// pacing, retransmission (time-out and fast), ack blocks with arrival ticks, reassembly, the ack
// policy, and the delivery part of the receive path (data, ack and ack-request datagrams).
#include <algorithm>
#include <new>

#include "mcore/byte_order.h"
#include "mutp/utp_internal.h"

namespace {

// Tests the tag rather than a flag. Callers repeat the test after each step that can hand control
// to the user, because a notice or data callback may close the tunnel while a loop here is still
// running.
bool usable(const mtunnel_tunnel_cb *t) {
    return mtunnel__tag_is(t->tag, mtunnel_tag_tunnel);
}

// The format pieces are pasted together at compile time, so level, fn, extra_fmt and tail must be
// string literals. The variadic arguments fill extra_fmt first and then tail, in that order.
#define DLOG(t, n, level, fn, extra_fmt, tail, ...)                                                        \
    MTUNNEL_LOG(utp_proto(), n,                                                                            \
                level " utp_tunnel__" fn "( tunnel_cb:" MTUNNEL_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
                MTUNNEL_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// The mask in low() works only because the modulus is a power of two (16384).
constexpr uint32_t kSeqMod = utp_seq_modulus;
// Fragments of the largest message (all but the last carry 1244 bytes).
constexpr uint64_t kMaxFrags = (uint64_t(utp_msg_max) + utp_frag_max - 1) / utp_frag_max;

// Fragment sequences: 14 bits, the queue bit on top.
uint16_t low(uint16_t s) {
    return uint16_t(s & (kSeqMod - 1));
}
uint16_t make(uint32_t low14, bool urgent) {
    // The number may be one or more past the range and wraps here: 16383 + 1 gives 0. The queue
    // bit is added after the modulo, so a wrap cannot disturb it.
    return uint16_t((low14 % kSeqMod) | (urgent ? utp_frag_urgent : 0));
}
// Steps from `from` forward to `to`.
uint32_t ahead(uint16_t from, uint16_t to) {
    // The modulus is added before subtracting so that the unsigned result cannot go below zero:
    // from 16380 to 3 is 3 + 16384 - 16380 = 7. The queue bit is stripped on both sides, so the
    // caller must compare numbers of the same queue.
    return (uint32_t(low(to)) + kSeqMod - low(from)) % kSeqMod;
}
// b after a: 1 <= (b - a) mod 16384 < 4096.
bool after(uint16_t b, uint16_t a) {
    // Works across the wrap: b = 5 and a = 16380 are 9 apart, so b is after a. Equal numbers give
    // 0 and are not after each other.
    const uint32_t d = ahead(a, b);
    return d >= 1 && d < 4096;
}
uint64_t since(uint64_t now, uint64_t then) {
    // The subtraction is unsigned and reduced to the width of the tick counter, so a counter that
    // wrapped between the two readings still gives the elapsed time.
    return (now - then) & utp_tick_mask;
}
uint64_t pad4(uint64_t n) {
    // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
    return (n + 3) & ~uint64_t(3);
}

queue_cb &queue_of(tunnel_cb *t, bool urgent) {
    return urgent ? t->urgent : t->normal;
}
speed_statistic *send_speed(tunnel_cb *t, bool urgent) {
    return urgent ? t->urgent_send_speed : t->normal_send_speed;
}
speed_statistic *recv_speed(tunnel_cb *t, bool urgent) {
    return urgent ? t->urgent_recv_speed : t->normal_recv_speed;
}

// Takes a spare record before allocating a new one, and returns null when memory is out. A spare
// has its bookkeeping fields reset but keeps its old datagram bytes, so the caller must write the
// head and payload again. Each record handed out counts in fragments_live until frag_put.
fragment_cb *frag_take(tunnel_cb *t) {
    fragment_cb *f = nullptr;
    if (!t->spare_frags.empty()) {
        f = t->spare_frags.back();
        t->spare_frags.pop_back();
        f->msg = nullptr;
        f->urgent = false;
        f->frag_seq = utp_seq_none;
        f->carrier = 0;
        f->len = f->user = f->last_send = 0;
        f->node = mtunnel_node{};
    } else {
        f = new (std::nothrow) fragment_cb;
    }
    if (f) ++t->fragments_live;
    return f;
}

// The fragment must already be off its list and out of the frags map, since it may be deleted
// here. Up to two windows of records are kept as spares; when the vector cannot grow, the record
// is simply deleted.
void frag_put(tunnel_cb *t, fragment_cb *f) {
    --t->fragments_live;
    if (t->spare_frags.size() < 2 * utp_window) {
        try {
            t->spare_frags.push_back(f);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    delete f;
}

void message_put(tunnel_cb *t, message_cb *m) {
    --t->messages_live;
    delete m;
}

// Counts the milliseconds the sender was held: the time since it was last found held, as long as
// that was within the last two passes (a pass waits 10 ms at most on its sockets), or one
// millisecond.
void count_hold(uint64_t &count, uint64_t &tick, uint64_t now) {
    // With a last tick of 1000, a hold found at 1010 adds 10, while one found at 1500 adds 1,
    // because the sender was not held all that time. A second hold in the same millisecond adds
    // nothing. A tick of 0 means it was not held before.
    const uint64_t gap = now - tick;
    if (tick && gap == 0) return;
    count += tick && gap <= 20 ? gap : 1;
    tick = now;
}

// The estimator becomes ready in utp_tunnel__send_fragment when the first fragment gets its
// number, so that first fragment goes out unpaced.
bool pacing_applies(const tunnel_cb *t) {
    return t->inst->send_uniform && !t->unlimited_bandwidth && t->bw && t->bw->ready;
}

// Pacing: the bytes of the estimator's current step against the time since it began. A tunnel
// held by it tells the estimator's ramp, and the instance when it may send again: the pass then
// waits on its sockets no longer than that (instead of its whole wait time, which would leave the
// sender behind its rate whenever no datagram comes to wake it).
bool paced_out(tunnel_cb *t) {
    if (!pacing_applies(t)) return false;
    const uint64_t clock_us = mtunnel__clock_us(t->inst);
    const uint64_t now_us = clock_us & utp_tick_mask;
    if (!utp_bw__over_budget(t->bw, now_us)) return false;
    count_hold(t->paced_holds, t->paced_tick, t->inst->now);
    utp_bw__ramp(t->bw, now_us, t->paced_holds, t->window_holds);
    // The due time is on the full clock, while the estimator is asked in masked ticks. The
    // instance compares due times of several tunnels, and masked values could not be ordered
    // across a wrap.
    const uint64_t due = clock_us + utp_bw__pace_wait_us(t->bw, now_us);
    uint64_t &first = t->inst->transmit_due_us;
    // The earliest due time of the tunnels wins; 0 stands for none set yet.
    if (!first || due < first) first = due;
    return true;
}

// A full window holds the sender: the ramp learns that the path (or the window), not the pacing,
// limits it.
void window_held(tunnel_cb *t) {
    count_hold(t->window_holds, t->window_tick, t->inst->now);
    if (pacing_applies(t)) utp_bw__ramp(t->bw, utp__tick_us(t->inst), t->paced_holds, t->window_holds);
}

// The tunnel waits for its socket's queue to drain; it is transmitted again from there.
void wait_on_socket(tunnel_cb *t) {
    // Leaves the instance's transmit list before joining the socket's, and wait_on_instance
    // declines while wait_node is linked, so these two helpers keep a tunnel on one list at a
    // time.
    if (!usable(t) || !t->socket || t->wait_node.linked()) return;
    t->inst->transmit.remove(&t->xmit_node);
    t->socket->waiting.push_back(&t->wait_node, t);
}

// The tunnel is transmitted again at the end of the pass (pacing).
void wait_on_instance(tunnel_cb *t) {
    if (!usable(t) || t->wait_node.linked() || t->xmit_node.linked()) return;
    t->inst->transmit.push_back(&t->xmit_node, t);
}

// The scan position points at a node of the delivery list, so it must be dropped whenever buffers
// leave that list; otherwise the next scan would resume from a node that is gone.
void reset_scan(queue_cb &q) {
    q.scanned = nullptr;
    q.scanned_bytes = q.scanned_count = 0;
}

// Takes the first `count` buffers off the delivery list, into `out` when given (else freed).
void take_delivered(mtunnel_cb *inst, queue_cb &q, uint64_t count, std::vector<mtunnel_recv_buf *> *out) {
    // Stops early when the list runs out. A caller that passes `out` reserves room for `count`
    // entries first, so that push_back cannot throw halfway and lose a buffer already unlinked.
    for (uint64_t i = 0; i < count && !q.delivery.empty(); ++i) {
        auto *b = static_cast<mtunnel_recv_buf *>(q.delivery.front());
        q.delivery.remove(&b->node);
        if (out)
            out->push_back(b);
        else
            mtunnel__recv_buf_free(inst, b);
    }
    reset_scan(q);
}

// Safe to call repeatedly: a running timer is kept. It fires every 100 ms until
// utp_tunnel__ack_fragment finds nothing left to send or to be acknowledged.
bool transmit_timer(tunnel_cb *t) {
    if (t->timer_transmit) return true;
    t->timer_transmit = mtunnel__timer(t->inst, 100, utp_tunnel__on_timeout_transmit, t, timer_ex_periodic);
    return t->timer_transmit != nullptr;
}

}  // namespace

// ---- Queues of a tunnel ---------------------------------------------------------------------------

void utp_tunnel__delivery_init(tunnel_cb *t) {
    // All points start on the same number, which itself is not used for data: the first fragment
    // sent gets utp_first_frag + 1, and a receiver starting at the same point sees it one step
    // ahead, thus next in order. Both ends must start from the same value.
    for (bool urgent : {true, false}) {
        queue_cb &q = queue_of(t, urgent);
        q.last_assigned = q.send_frag_seq_finish = make(utp_first_frag, urgent);
        q.recv_point = make(utp_first_frag, urgent);
    }
}

// Ends both queues without notices to the user. With to_pool the receive buffers go back to the
// instance; without it they are deleted directly.
void utp_tunnel__delivery_free(tunnel_cb *t, bool to_pool) {
    mtunnel_cb *inst = t->inst;
    for (bool urgent : {true, false}) {
        queue_cb &q = queue_of(t, urgent);
        for (mtunnel_ring *r : {&q.unsent, &q.inflight})
            while (!r->empty()) {
                auto *f = static_cast<fragment_cb *>(r->front());
                r->remove(&f->node);
                // Numbered fragments are in the map as well as on a list, so they are erased here
                // to keep the last loop over frags from deleting them twice. One that has no
                // number yet is not in the map, and erasing its key does nothing.
                t->frags.erase(f->frag_seq);
                delete f;
            }
        while (!q.messages.empty()) {
            auto *m = static_cast<message_cb *>(q.messages.front());
            q.messages.remove(&m->node);
            delete m;  // what was still on its way ends without a notice
        }
        auto release = [&](mtunnel_recv_buf *b) {
            if (to_pool)
                mtunnel__recv_buf_free(inst, b);
            else
                delete b;
        };
        for (mtunnel_recv_buf *&b : q.slots) {
            if (b) release(b);
            b = nullptr;
        }
        q.span = 0;
        while (!q.delivery.empty()) {
            auto *b = static_cast<mtunnel_recv_buf *>(q.delivery.front());
            q.delivery.remove(&b->node);
            release(b);
        }
        reset_scan(q);
    }
    for (auto &kv : t->frags) delete kv.second;  // none: every fragment is on a list
    t->frags.clear();
    for (fragment_cb *f : t->spare_frags) delete f;
    t->spare_frags.clear();
    t->messages_live = t->fragments_live = 0;
}

// ---- Sending --------------------------------------------------------------------------------------

int64_t utp_tunnel__send_user_data(tunnel_cb *t, const void *b0, int32_t l0, const void *b1, int32_t l1,
                                   const void *b2, int32_t l2, uint64_t ref, uint64_t urgent_flag) {
    // Queues one message made of up to three pieces and returns its full length, or -1 when
    // nothing was taken. `ref` comes back in the acked notice. The size in that notice counts the
    // second and third pieces alone: lengths 16, 1000 and 0 return 1016 here and report 1000
    // later.
    if (!t || !usable(t)) return -1;
    mtunnel_cb *inst = t->inst;
    const bool urgent = urgent_flag != 0;
    const void *part[3] = {b0, b1, b2};
    const int64_t plen[3] = {l0, l1, l2};
    int64_t total = 0;
#define SEND_LOG(tail, ...)                                                                          \
    DLOG(t, 1, "err:", "send_user_data", ", len:%lld, ref:%llu, urgent:%d ", tail, (long long)total, \
         (unsigned long long)ref, urgent ? 1 : 0 __VA_OPT__(, ) __VA_ARGS__)
    for (int i = 0; i < 3; ++i) {
        if (plen[i] < 0 || (plen[i] > 0 && !part[i])) {
            SEND_LOG("invalid param");
            return -1;
        }
        total += plen[i];  // 64 bits: three lengths of 2^31 cannot overflow
    }
    // An empty message would never be acknowledged; one above 16 MiB no peer reassembles.
    if (total == 0 || total > int64_t(utp_msg_max)) {
        SEND_LOG("invalid size");
        return -1;
    }
    const uint64_t size = uint64_t(total), user = uint64_t(plen[1] + plen[2]);
    const uint64_t now = inst->now;

    // A loopback tunnel skips fragments and windows: the message is acknowledged and delivered
    // within this call.
    if (t->loopback) {
        for (speed_statistic *s : {send_speed(t, urgent), recv_speed(t, urgent)})
            if (s) speed_statistic_push(s, now, size, 0);
        // Each delivery has a buffer of its own: a callback that runs with the lock released may
        // still read it while another thread sends.
        mtunnel_msg_buf *mb = nullptr;
        // The copy is made before the notice goes out, so a failed allocation returns -1 without
        // the user having been told of an acknowledgement.
        if (t->on_data) {
            mb = mtunnel__msg_buf_take(inst, size);
            if (!mb) {
                SEND_LOG("fail when realloc( %lld )", (long long)size);
                return -1;
            }
            uint64_t at = 0;
            for (int i = 0; i < 3; ++i) {
                if (plen[i]) std::memcpy(mb->data.get() + at, part[i], size_t(plen[i]));
                at += uint64_t(plen[i]);
            }
        }
        mtunnel_notify n{};
        n.type = mtunnel_notify_acked;
        n.ref = ref;
        n.size = user;
        mtunnel_tunnel__notify(t, n);
        if (mb) {
            // The acked notice may have closed the tunnel, in which case the data is not
            // delivered; the buffer is returned either way.
            if (usable(t)) mtunnel_tunnel__data(t, mb->data.get(), size);
            mtunnel__msg_buf_put(inst, mb);
        }
        return total;
    }

    // Every record is taken before anything is queued: the message goes in whole or not at all.
    const uint64_t count = (size + utp_frag_max - 1) / utp_frag_max;
    // The pools are limits on live records, not preallocated storage, so the allocations below can
    // still fail and need their own undo path.
    if (t->messages_live >= t->message_pool || t->fragments_live + count > t->fragment_pool) {
        SEND_LOG("fail when hmap_malloc");
        return -1;
    }
    auto *m = new (std::nothrow) message_cb;
    std::vector<fragment_cb *> made;
    bool ok = m != nullptr;
    if (ok) {
        ++t->messages_live;
        try {
            // Reserving here means the push_back calls below cannot throw, and each fragment taken
            // is in `made` for the undo path.
            made.reserve(count);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    for (uint64_t i = 0; ok && i < count; ++i) {
        fragment_cb *f = frag_take(t);
        if (!f) {
            ok = false;
            break;
        }
        made.push_back(f);
    }
    if (!ok) {
        // Gives back exactly what was taken, which also restores both live counters. The message
        // was counted only if its allocation succeeded, hence the test.
        for (fragment_cb *f : made) frag_put(t, f);
        if (m) message_put(t, m);
        SEND_LOG("fail when hmap_malloc");
        return -1;
    }
    m->ref = ref;
    // Counts down in utp_tunnel__ack_fragment; the message is finished, and its notice sent, when
    // it reaches zero.
    m->unacked = count;
    m->queued = now;
    m->user = user;
    int pi = 0;
    uint64_t po = 0;
    for (uint64_t i = 0; i < count; ++i) {
        fragment_cb *f = made[i];
        const uint64_t len = i + 1 < count ? uint64_t(utp_frag_max) : size - (count - 1) * utp_frag_max;
        std::memset(f->datagram, 0, utp_data_head);
        // A message that fits in one fragment carries both flags; in one of three fragments the
        // middle one carries neither. The receiver finds message borders by these flags alone.
        f->datagram[1] = uint8_t((i == 0 ? utp_frag_first : 0) | (i + 1 == count ? utp_frag_last : 0));
        // A placeholder: the number is given at the first sending, so numbers follow the order in
        // which fragments leave the queue.
        le_put16(f->datagram + 8, utp_seq_none);
        le_put16(f->datagram + 10, uint16_t(len));
        uint64_t filled = 0;
        // Gathers across piece borders. With pieces of 10, 0 and 2000 bytes, the first fragment
        // takes 10 from the first piece, skips the empty one and takes 1234 of the third; the
        // second fragment takes the remaining 766. The inner loop cannot run past the third piece,
        // because the fragment lengths add up to the sum of the pieces.
        while (filled < len) {
            while (po >= uint64_t(plen[pi])) {
                ++pi;
                po = 0;
            }
            const uint64_t n = std::min(len - filled, uint64_t(plen[pi]) - po);
            std::memcpy(f->datagram + utp_data_head + filled, static_cast<const uint8_t *>(part[pi]) + po, n);
            // Bytes of the first piece are left out here too, so the users of all fragments add up
            // to the message's user size.
            if (pi > 0) f->user += n;
            filled += n;
            po += n;
        }
        f->msg = m;
        f->urgent = urgent;
        f->len = utp_data_head + len;
        f->last_send = 0;
    }
    queue_cb &q = queue_of(t, urgent);
    q.messages.push_back(&m->node, m);
    for (fragment_cb *f : made) q.unsent.push_back(&f->node, f);
    // From here on the message is queued, so a failure is logged but the full length is still
    // returned; a caller told of an error might send the same message twice.
    if (!transmit_timer(t)) SEND_LOG("fail when timer_ex_start");
    if (utp_tunnel__transmit(t, utp_seq_none, urgent) < 0) SEND_LOG("fail when utp_tunnel__transmit");
#undef SEND_LOG
    return total;
}

// Sends a fragment for the first time or again. A new one must already be off the unsent list. Its
// number and payload stay the same over all sendings, while the ack block behind them is built
// anew each time. Afterwards the fragment is on the in-flight list, or back on the unsent list if
// it could not be numbered.
int64_t utp_tunnel__send_fragment(tunnel_cb *t, fragment_cb *f) {
    mtunnel_cb *inst = t->inst;
    queue_cb &q = queue_of(t, f->urgent);
#define FRAG_LOG(tail, ...) \
    DLOG(t, 1, "err:", "send_fragment", ", frag_seq:%d ", tail, int(f->frag_seq) __VA_OPT__(, ) __VA_ARGS__)
    mtunnel__timer_stop(inst, &t->timer_ack);  // this datagram carries the ack block
    // The message sequence the datagram is about to get, taken ahead of the send. No other message
    // may go out on this tunnel in between, or fast retransmission would compare the wrong
    // sequence.
    f->carrier = uint16_t((t->msg_counter + 1) % kSeqMod);
    if (f->frag_seq == utp_seq_none) {
        const uint16_t s = make(uint32_t(low(q.last_assigned)) + 1, f->urgent);
        try {
            t->frags[s] = f;
        } catch (const std::bad_alloc &) {
            q.unsent.push_front(&f->node, f);  // first again next time
            FRAG_LOG("fail when hmap_malloc");
            return -1;
        }
        // The counter advances only once the map holds the fragment, so a failed insertion leaves
        // no hole in the numbers, which the peer would wait for.
        q.last_assigned = s;
        f->frag_seq = s;
        le_put16(f->datagram + 8, s);
        // The estimator's windows come with the first data to send.
        if (t->bw && !t->bw->ready) utp_bw__ready(t->bw, utp__tick_us(inst));
    }
    // The ack block starts on a multiple of four behind the payload. The gap is zeroed because a
    // recycled record may still hold old bytes there. f->len stays without padding and block, so a
    // retransmission overwrites the old block in place.
    const uint64_t p = pad4(f->len);
    std::memset(f->datagram + f->len, 0, p - f->len);
    int64_t r;
    const int64_t block =
        utp_tunnel__build_ack_bitmap(t, f->datagram, f->datagram + p, int64_t(mtunnel_frame_max - p));
    if (block <= 0) {
        FRAG_LOG("fail when utp_tunnel__build_ack_bitmap");
        r = -1;
    } else {
        mtunnel_addr to = t->remote_addr_ind;
        r = utp_tunnel__send_msg(t, &to, mtunnel_msg_data, f->datagram, p + uint64_t(block));
        if (r < 0) FRAG_LOG("fail when utp_tunnel__send_msg");
    }
    if (r < 0) {
        // Never sent: it waits at the head of the in-flight list, due at once, so that the next
        // transmission (or the time-out) tries it again before anything newer.
        if (!f->node.linked()) {
            f->last_send = 0;
            q.inflight.push_front(&f->node, f);
            transmit_timer(t);
        }
        return r;
    }
    // Cleared only after the send succeeded, since this datagram has now reported what was
    // pending. The raised acks_since_delivery keeps utp_tunnel__on_msg_data from starting an ack
    // timer that is no longer needed.
    t->pending_acks = 0;
    t->pending_arrivals = 0;
    ++t->acks_since_delivery;
    ++t->total_sends;
    // Zero is reserved for "due at once", so a clock standing at 0 is stored as 1.
    f->last_send = inst->now ? inst->now : 1;
    q.inflight.remove(&f->node);
    // Moving to the tail keeps the list in order of last sending, oldest first. Both scans in
    // utp_tunnel__transmit stop at the first fragment that does not qualify and depend on this
    // order.
    q.inflight.push_back(&f->node, f);
    // While anything is in flight the time-out runs (also for fragments sent after a pause).
    if (!transmit_timer(t)) FRAG_LOG("fail when timer_ex_start");
#undef FRAG_LOG
    return r;
}

// Serves one queue: retransmissions first, then new fragments. It returns 0 both when all is sent
// and when something holds it, and -1 on a failure. A tail_msg_seq of utp_seq_none, as the timer
// passes, skips fast retransmission.
int64_t utp_tunnel__transmit(tunnel_cb *t, uint16_t tail_msg_seq, bool urgent) {
    mtunnel_cb *inst = t->inst;
#define XMIT_LOG(n, level, tail, ...)                                                       \
    DLOG(t, n, level, "transmit", ", tail_msg_seq:%d, urgent:%d ", tail, int(tail_msg_seq), \
         urgent ? 1 : 0 __VA_OPT__(, ) __VA_ARGS__)
    if (!usable(t)) {
        XMIT_LOG(1, "err:", "fail when utp_cb_check_valid");
        return -1;
    }
    if (t->connect_state != mtunnel_state_connected) return 0;  // fragments wait for the connection
    queue_cb &q = queue_of(t, urgent);
    const uint64_t now = inst->now;

    // Fast retransmission: what last travelled in a datagram the peer has seen (its latest
    // message sequence is at or after the carrier) and is still unacknowledged was lost.
    if (tail_msg_seq < utp_seq_modulus) {
        // With carriers 10, 12 and 15 in flight and a tail of 12, the first two become due and the
        // walk ends at 15. utp_tunnel__on_msg_ack has removed the acknowledged fragments before it
        // calls here, so the ones met are still missing at the peer.
        mtunnel_node *end = &q.inflight.head;
        for (mtunnel_node *n = end->next; n != end; n = n->next) {
            auto *f = static_cast<fragment_cb *>(n->owner);
            if (after(f->carrier, tail_msg_seq)) break;
            f->last_send = 0;
        }
    }

    // Retransmissions (not limited by the window).
    while (!q.inflight.empty()) {
        auto *f = static_cast<fragment_cb *>(q.inflight.front());
        // The head was sent longest ago, so when it is not due, nothing behind it is. A fragment
        // sent again moves to the tail with the current tick, which lets the loop come to an end.
        if (f->last_send != 0 && since(now, f->last_send) < t->rto) break;
        if (t->socket && !t->socket->send_queue.empty()) {
            XMIT_LOG(2, "warn:", "block");
            wait_on_socket(t);
            return 0;
        }
        if (paced_out(t)) {
            wait_on_instance(t);
            return 0;
        }
        ++t->total_retransmissions;
        if (utp_tunnel__send_fragment(t, f) < 0) {
            XMIT_LOG(1, "err:", "fail when utp_tunnel__send_fragment");
            return -1;
        }
        if (!usable(t)) return 0;
    }

    // New fragments within the window.
    while (!q.unsent.empty()) {
        // Two limits apply. Acknowledgement bits can empty the in-flight list while one early
        // fragment is still missing: with 101 lost and the rest of the window acknowledged, one
        // fragment is in flight but the numbers already span the window. A further number would
        // lie beyond what the receiver accepts.
        if (q.inflight.count >= utp_window || ahead(q.send_frag_seq_finish, q.last_assigned) >= utp_window) {
            window_held(t);
            // The window is full: after 150 ms of silence both ways, ask the peer for an ack.
            if (since(now, t->last_send) >= 150 && since(now, t->last_recv) >= 150 &&
                utp_tunnel__send_msg_ack_req(t) != 0) {
                XMIT_LOG(1, "err:", "fail when utp_tunnel__send_msg_ack_req");
                return -1;
            }
            return 0;
        }
        if (t->socket && !t->socket->send_queue.empty()) {
            wait_on_socket(t);
            return 0;
        }
        if (paced_out(t)) {
            wait_on_instance(t);
            return 0;
        }
        auto *f = static_cast<fragment_cb *>(q.unsent.front());
        // Unlinked first because utp_tunnel__send_fragment puts the same node on another list, or
        // back at the front of this one.
        q.unsent.remove(&f->node);
        if (utp_tunnel__send_fragment(t, f) < 0) {
            XMIT_LOG(1, "err:", "fail when utp_tunnel__send_fragment");
            return -1;
        }
        if (!usable(t)) return 0;
    }
#undef XMIT_LOG
    return 0;
}

// ---- Acknowledgements -----------------------------------------------------------------------------

int64_t utp_tunnel__build_ack_bitmap(tunnel_cb *t, uint8_t *hdr, uint8_t *block, int64_t room) {
    // Writes the latest message sequence received into the head at `hdr` and the ack block at
    // `block`, and returns the block's length or -1. Data datagrams and plain acks share it, so
    // both report the same state.
    if (room <= 7) {
        DLOG(t, 1, "err:", "build_ack_bitmap", ", buf_len:%d ", "buf_len is too small", int(room));
        return -1;
    }
    le_put16(hdr + 2, t->recv_latest);
    utp_ack_in in{};
    const queue_cb *qs[2] = {&t->urgent, &t->normal};
    uint64_t masks[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const queue_cb &q = *qs[k];
        // Bit i stands for the fragment i + 1 steps past the receive point. With the point at 20
        // and fragments 22 and 23 held, the span is 3 and the mask is binary 110. The window must
        // not exceed 64, the width of the mask.
        for (uint64_t i = 0; i < q.span && i < utp_window; ++i)
            if (q.slots[(low(q.recv_point) + 1 + i) % utp_window]) masks[k] |= uint64_t(1) << i;
    }
    in.urgent_point = t->urgent.recv_point;
    in.normal_point = t->normal.recv_point;
    in.urgent_bits = t->urgent.span;
    in.normal_bits = t->normal.span;
    in.urgent_mask = masks[0];
    in.normal_mask = masks[1];
    uint32_t recent[utp_ack_ticks_max];
    const uint16_t latest = t->recv_latest;
    if (latest < utp_seq_modulus) {
        // Entry 0 is the newest datagram and each further entry is one sequence older. Adding the
        // ring size before subtracting k keeps the index from going below zero.
        for (uint64_t k = 0; k < utp_ack_ticks_max; ++k)
            recent[k] = uint32_t(t->arrival_us[(latest + utp_arrival_ring - k) % utp_arrival_ring]);
        in.recent = recent;
        in.ticks_wanted = t->pending_arrivals;
    }
    uint64_t used = 0;
    const int64_t n = utp_frame__build_ack(block, room, in, &used);
    // A tick is reported once.
    for (uint64_t k = 0; k < used; ++k) t->arrival_us[(latest + utp_arrival_ring - k) % utp_arrival_ring] = 0;
    return n;
}

// Sends an ack without data. It stops the delayed ack timer, whose work it does. The frame is
// built in the instance's shared scratch buffer, so nothing else may use that buffer until the
// send returns.
int64_t utp_tunnel__send_msg_ack(tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    t->pending_acks = 0;
    ++t->acks_since_delivery;
    mtunnel__timer_stop(inst, &t->timer_ack);
    uint8_t *f = inst->scratch;
    f[1] = f[2] = f[3] = 0;
    const int64_t n = utp_tunnel__build_ack_bitmap(t, f, f + mtunnel_frame_head,
                                                   int64_t(mtunnel_frame_max - mtunnel_frame_head));
    if (n <= 0) {
        DLOG(t, 1, "err:", "send_msg_ack", "", "fail when utp_tunnel__build_ack_bitmap");
        return -1;
    }
    // Cleared once the block is built, because building it has already erased the ticks it
    // reported.
    t->pending_arrivals = 0;
    mtunnel_addr to = t->remote_addr_ind;
    if (utp_tunnel__send_msg(t, &to, mtunnel_msg_ack, f, mtunnel_frame_head + uint64_t(n)) < 0) {
        DLOG(t, 1, "err:", "send_msg_ack", "", "fail when utp_tunnel__send_msg");
        return -1;
    }
    return 0;
}

// Sends a bare head with no block. The receiving side answers through utp_tunnel__on_msg_keepalive
// with a plain ack, which lets a sender with a full window learn where the peer stands.
int64_t utp_tunnel__send_msg_ack_req(tunnel_cb *t) {
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, mtunnel_frame_head);
    mtunnel_addr to = t->remote_addr_ind;
    if (utp_tunnel__send_msg(t, &to, mtunnel_msg_ack_req, f, mtunnel_frame_head) < 0) {
        DLOG(t, 1, "err:", "send_msg_ack_req", "", "fail when utp_tunnel__send_msg");
        return -1;
    }
    return 0;
}

int64_t utp_tunnel__on_msg_keepalive(tunnel_cb *t) {
    return utp_tunnel__send_msg_ack(t);
}

// Applies an ack in a fixed order: arrival ticks, a check of both points, the acknowledgements,
// then sending on both queues. A malformed or stale block is logged and ignored with 0; -1 means
// that sending failed.
int64_t utp_tunnel__on_msg_ack(tunnel_cb *t, const uint8_t *frame, uint64_t position, uint64_t len) {
    mtunnel_cb *inst = t->inst;
    const uint64_t at = position + mtunnel_frame_head;
    utp_ack_view v;
    const char *why = "";
    if (at > len || utp_frame__parse_ack(frame + at, len - at, &v, &why) != 0) {
        if (v.tick_counts > utp_ack_ticks_max)
            DLOG(t, 1, "err:", "on_msg_ack", "", "msg_ack->tick_counts:%d", int(v.tick_counts));
        else
            DLOG(t, 2, "warn:", "on_msg_ack", ", len:%d ", "%s, ingore", int(len), why);
        return 0;
    }
    const uint16_t tail = le_get16(frame + 2);
    // The arrival ticks of the datagrams the peer received up to `tail`.
    if (tail < utp_seq_modulus) {
        const uint64_t now_us = utp__tick_us(inst);
        for (uint64_t j = 0; j < v.tick_counts; ++j) {
            // The ticks run from oldest to newest and end at `tail`: a tail of 100 with three
            // ticks covers sequences 98, 99 and 100.
            const uint64_t seq = (uint64_t(tail) + kSeqMod - v.tick_counts + 1 + j) % kSeqMod;
            utp_bw__push_arrive(t->bw, seq, now_us, le_get32(v.ticks + 4 * j));
        }
    }
    // A point may only move forward, and no farther than what was sent: anything else is stale or
    // forged and acknowledges nothing.
    const uint16_t points[2] = {v.urgent_point, v.normal_point};
    // Both points are checked before either is applied, so one bad point keeps the whole block
    // from acknowledging anything.
    for (int k = 0; k < 2; ++k) {
        const bool urgent = k == 0;
        const queue_cb &q = queue_of(t, urgent);
        const bool form_ok = (points[k] & 0x4000) == 0 && ((points[k] & utp_frag_urgent) != 0) == urgent;
        // With 100 finished and 110 assigned, a point of 105 is 5 ahead and passes. A point of 99
        // is 16383 ahead, more than the 10 allowed, and is refused.
        if (!form_ok ||
            ahead(q.send_frag_seq_finish, points[k]) > ahead(q.send_frag_seq_finish, q.last_assigned)) {
            DLOG(t, 1, "err:", "on_msg_ack", "", "frag_seq:%d ; send_frag_seq_finish:%d", int(points[k]),
                 int(q.send_frag_seq_finish));
            return 0;
        }
    }
    for (int k = 0; k < 2; ++k) {
        const bool urgent = k == 0;
        queue_cb &q = queue_of(t, urgent);
        const uint16_t point = points[k];
        const uint16_t finish = q.send_frag_seq_finish;
        const uint32_t e = ahead(finish, point);
        // Stored before the acknowledgements, so that anything a notice sets off already sees the
        // moved window. Moving from 100 to 103 then acknowledges 101, 102 and 103.
        q.send_frag_seq_finish = point;
        for (uint32_t i = 1; i <= e; ++i) {
            utp_tunnel__ack_fragment(t, make(uint32_t(low(finish)) + i, urgent));
            if (!usable(t)) return 0;
        }
        const uint8_t bytes = urgent ? v.urgent_len : v.normal_len;
        const uint8_t *bits = urgent ? v.urgent_bits : v.normal_bits;
        // The bits start just past the point, bit 0 being point + 1. A bit for a fragment already
        // acknowledged, or not yet sent, finds nothing in the map and changes no record.
        for (uint64_t i = 0; i < utp_ack_bits_max && i < 8 * uint64_t(bytes); ++i) {
            if (!utp_frame__ack_bit(bits, bytes, i)) continue;
            utp_tunnel__ack_fragment(t, make(uint32_t(low(point)) + 1 + uint32_t(i), urgent));
            if (!usable(t)) return 0;
        }
    }
    // The acknowledgements may have opened the window. Sending comes after all of them, so fast
    // retransmission does not repeat a fragment this same block has just confirmed.
    for (bool urgent : {true, false}) {
        const queue_cb &q = queue_of(t, urgent);
        if (q.inflight.empty() && q.unsent.empty()) continue;
        if (utp_tunnel__transmit(t, tail < utp_seq_modulus ? tail : uint16_t(utp_seq_none), urgent) < 0) {
            DLOG(t, 1, "err:", "on_msg_ack", "", "fail when utp_tunnel__transmit");
            return -1;
        }
        if (!usable(t)) return 0;
    }
    return 0;
}

// Ends one fragment and, with its last one, the message. An unknown number is no error, since the
// same acknowledgement normally arrives in several datagrams.
int64_t utp_tunnel__ack_fragment(tunnel_cb *t, uint16_t frag_seq) {
    mtunnel_cb *inst = t->inst;
    auto it = t->frags.find(frag_seq);
    message_cb *m = nullptr;
    bool urgent = false;
    if (it != t->frags.end()) {
        fragment_cb *f = it->second;
        t->frags.erase(it);
        urgent = f->urgent;
        if (speed_statistic *s = send_speed(t, urgent)) speed_statistic_push(s, inst->now, f->user, 0);
        queue_of(t, urgent).inflight.remove(&f->node);
        // The message pointer is read before frag_put, which may delete the fragment.
        m = f->msg;
        frag_put(t, f);
        --m->unacked;
    }
    // A fragment stays in the map from its first number until it is acknowledged, so an empty map
    // and two empty unsent lists mean there is nothing left to time.
    if (t->frags.empty() && t->urgent.unsent.empty() && t->normal.unsent.empty())
        mtunnel__timer_stop(inst, &t->timer_transmit);
    if (m && m->unacked == 0) {
        // The notice is filled from the record, the record is freed, and only then is the user
        // told, so a callback that closes the tunnel finds no half-finished message on the list.
        mtunnel_notify n{};
        n.type = mtunnel_notify_acked;
        n.ref = m->ref;
        n.size = m->user;
        n.delay = since(inst->now, m->queued);
        queue_of(t, urgent).messages.remove(&m->node);
        message_put(t, m);
        if (usable(t)) mtunnel_tunnel__notify(t, n);
    }
    return 0;
}

// ---- Receiving ------------------------------------------------------------------------------------

int64_t utp_tunnel__on_msg_data(tunnel_cb *t, mtunnel_recv_buf *b, const uint8_t *frame, bool ack_now) {
    mtunnel_cb *inst = t->inst;
    utp_data_view dv;
    const char *why = "";
    if (utp_frame__parse_data(frame, b->len, &dv, &why) != 0) {
        DLOG(t, 1, "err:", "on_msg_data", "", "fetal error. data_size:%d, frag_len:%d", int(b->len),
             int(b->len >= utp_data_head ? le_get16(frame + 10) : 0));
        return -1;
    }
#define DATA_LOG(tail, ...) \
    DLOG(t, 1, "err:", "on_msg_data", ", frag_seq:%d ", tail, int(dv.frag_seq) __VA_OPT__(, ) __VA_ARGS__)
    const bool urgent = (dv.frag_seq & utp_frag_urgent) != 0;
    queue_cb &q = queue_of(t, urgent);
    auto ack = [&]() -> int64_t {
        if (utp_tunnel__send_msg_ack(t) != 0) {
            DATA_LOG("fail when utp_tunnel__send_msg_ack");
            return -1;
        }
        return 0;
    };
    // With the receive point at 20, fragment 20 gives 0 and fragment 19 gives 16383, so both old
    // ones are caught by the test below without a case of their own.
    const uint32_t d = ahead(q.recv_point, dv.frag_seq);
    // Received before, or beyond the window: the peer learns at once where this side stands.
    if (d == 0 || d > utp_window) return ack();
    // The numbers accepted here lie within one window and so map to different slots; an occupied
    // slot therefore holds this same fragment.
    uint64_t slot = low(dv.frag_seq) % utp_window;
    if (q.slots[slot]) return ack();  // a duplicate
    b->kept = 1;
    b->frag = dv.frag_seq;
    q.slots[slot] = b;
    // The span reaches from the receive point to the farthest fragment held and bounds the ack
    // mask.
    q.span = std::max<uint64_t>(q.span, d);
    if (speed_statistic *s = recv_speed(t, urgent)) speed_statistic_push(s, inst->now, dv.frag_len, 0);
    if (d == 1) {
        // Closes the gap as far as it goes. With the point at 20 and 22 and 23 held, the arrival
        // of 21 moves all three to the delivery list, leaving the point at 23 and the span at 0.
        // Each slot is emptied as it is passed, so the loop ends.
        while (mtunnel_recv_buf *r = q.slots[slot]) {
            q.slots[slot] = nullptr;
            q.delivery.push_back(&r->node, r);
            q.recv_point = r->frag;
            if (q.span) --q.span;
            slot = (slot + 1) % utp_window;
        }
        t->acks_since_delivery = 0;
        // One arrival can complete several messages. A positive result means something was taken
        // off the list, 0 that the next message is still incomplete.
        for (;;) {
            const int64_t r = utp_tunnel__on_user_data(t, urgent);
            if (r < 0) {
                DATA_LOG("fail when utp_tunnel__on_user_data");
                return -1;
            }
            if (r == 0 || !usable(t)) break;
        }
    }
    if (!usable(t)) return 0;
    if (ack_now) return ack();
    // The fifth unacknowledged arrival is answered at once; fewer wait for the 90 ms timer.
    if (++t->pending_acks >= 5) return ack();
    // If a callback above sent data, that datagram carried the ack block and raised
    // acks_since_delivery, so no timer is started for the same news.
    if (t->acks_since_delivery == 0 && !t->timer_ack) {
        t->timer_ack = mtunnel__timer(inst, 90, utp_tunnel__on_timeout_ack, t);
        if (!t->timer_ack) {
            DATA_LOG("fail when timer_ex_start");
            return -1;
        }
    }
#undef DATA_LOG
    return 0;
}

// Hands up at most one message and returns its size, 0 when none is complete, or -1 on a failure.
// Dropped data also gives a positive result, so that the caller's loop goes on to what follows.
int64_t utp_tunnel__on_user_data(tunnel_cb *t, bool urgent) {
    mtunnel_cb *inst = t->inst;
    queue_cb &q = queue_of(t, urgent);
#define USER_LOG(n, level, tail, ...) \
    DLOG(t, n, level, "on_user_data", ", urgent:%d ", tail, urgent ? 1 : 0 __VA_OPT__(, ) __VA_ARGS__)
    if (q.delivery.empty()) return 0;
    auto *first = static_cast<mtunnel_recv_buf *>(q.delivery.front());
    if (!(first->data[1] & utp_frag_first)) {
        USER_LOG(1, "err:", "fatel error, first msg is not head");
        const int64_t plen = le_get16(first->data + 10);
        take_delivered(inst, q, 1, nullptr);
        // At least 1, because 0 would tell the caller to stop while more buffers may be waiting.
        return plen > 0 ? plen : 1;
    }
    // Sum the payloads up to the last fragment, resuming where the previous call stopped.
    mtunnel_node *end = &q.delivery.head;
    mtunnel_node *n = q.scanned ? q.scanned->next : q.delivery.head.next;
    // The last fragment may already have been scanned by an earlier call that then failed to get
    // memory, so its flag is read again here.
    bool last = false;
    if (q.scanned) last = (static_cast<mtunnel_recv_buf *>(q.scanned->owner)->data[1] & utp_frag_last) != 0;
    for (; !last && n != end; n = n->next) {
        auto *rb = static_cast<mtunnel_recv_buf *>(n->owner);
        const uint64_t plen = le_get16(rb->data + 10);
        // The length comes from the datagram itself. It is checked against the bytes received
        // because the copy below relies on it.
        if (plen == 0 || utp_data_head + plen > rb->len) {
            USER_LOG(1, "err:", "fetal error. data_size:%d, frag_len:%d", int(rb->len), int(plen));
            return -1;
        }
        // The running sums are kept in the queue, so a message of thousands of fragments is added
        // up once instead of from its start at each arrival.
        q.scanned = n;
        q.scanned_bytes += plen;
        ++q.scanned_count;
        last = (rb->data[1] & utp_frag_last) != 0;
    }
    const uint64_t sum = q.scanned_bytes, count = q.scanned_count;
    // No sender makes a message this large: its fragments would hold receive buffers without bound.
    if (sum > utp_msg_max || count > kMaxFrags) {
        USER_LOG(1, "err:", "message over %d bytes or %d fragments, drop %lld bytes", int(utp_msg_max),
                 int(kMaxFrags), (long long)sum);
        take_delivered(inst, q, count, nullptr);
        return int64_t(sum);
    }
    if (!last) return 0;
    // All memory is obtained before the buffers leave the delivery list, so a failure keeps the
    // message whole and a later call can try again.
    std::vector<mtunnel_recv_buf *> parts;
    try {
        parts.reserve(count);
    } catch (const std::bad_alloc &) {
        USER_LOG(1, "err:", "fail when realloc( %lld )", (long long)sum);
        return -1;
    }
    mtunnel_msg_buf *mb = nullptr;
    if (count > 1) {
        mb = mtunnel__msg_buf_take(inst, sum);
        if (!mb) {
            USER_LOG(1, "err:", "fail when realloc( %lld )", (long long)sum);
            return -1;
        }
    }
    take_delivered(inst, q, count, &parts);
    const uint8_t *data = parts[0]->data + utp_data_head;  // one fragment: handed up in place
    if (mb) {
        uint64_t at = 0;
        for (mtunnel_recv_buf *rb : parts) {
            const uint64_t plen = le_get16(rb->data + 10);
            std::memcpy(mb->data.get() + at, rb->data + utp_data_head, plen);
            at += plen;
            mtunnel__recv_buf_free(inst, rb);
        }
        // These buffers are already freed, so the list is emptied to keep the loop below from
        // freeing them again. A single fragment stays in it instead, because `data` points into
        // its buffer until the callback returns.
        parts.clear();
        data = mb->data.get();
    }
    if (t->on_data && usable(t)) mtunnel_tunnel__data(t, data, sum);
    for (mtunnel_recv_buf *rb : parts) mtunnel__recv_buf_free(inst, rb);
    if (mb) mtunnel__msg_buf_put(inst, mb);
#undef USER_LOG
    // Always positive here, since a fragment with an empty payload was refused by the scan.
    return int64_t(sum);
}

// ---- Timers ---------------------------------------------------------------------------------------

void utp_tunnel__on_timeout_transmit(void *data) {
    // Runs every 100 ms while anything is unsent or unacknowledged. It picks up fragments whose
    // time-out has passed as well as new ones that were held. Urgent goes first, and a failure
    // there leaves the normal queue for the next tick.
    auto *t = static_cast<tunnel_cb *>(data);
    if (!usable(t)) {
        DLOG(t, 1, "err:", "on_timeout_transmit", "", "fail when utp_cb_check_valid");
        return;
    }
    int64_t r = utp_tunnel__transmit(t, utp_seq_none, true);
    if (r == 0 && usable(t)) r = utp_tunnel__transmit(t, utp_seq_none, false);
    if (r < 0) DLOG(t, 1, "err:", "on_timeout_transmit", "", "fail when utp_tunnel__transmit");
}

void utp_tunnel__on_timeout_ack(void *data) {
    auto *t = static_cast<tunnel_cb *>(data);
    if (!usable(t)) {
        DLOG(t, 1, "err:", "on_timeout_ack", "", "fail when utp_cb_check_valid");
        return;
    }
    // Cleared before the ack is sent, because utp_tunnel__send_msg_ack stops whatever timer this
    // field still names.
    t->timer_ack = nullptr;  // a one-shot timer is gone once it fired
    if (utp_tunnel__send_msg_ack(t) != 0)
        DLOG(t, 1, "err:", "on_timeout_ack", "", "fail when utp_tunnel__send_msg_ack");
}

// Records the request in unlimited_disabled and nothing more; unlimited_bandwidth, which the
// pacing test reads, is not changed here.
int64_t utp_tunnel__disable_ulimited_bandwidth(tunnel_cb *t) {
    if (!t) {
        MTUNNEL_LOG(utp_proto(), 1,
                    "err: utp_tunnel__disable_ulimited_bandwidth( tunnel_cb:%p ) tunnel_cb == NULL %s:%d\n",
                    static_cast<void *>(t), MLOG_AT);
        return -1;
    }
    if (!usable(t)) {
        DLOG(t, 1, "err:", "disable_ulimited_bandwidth", "", "fail when utp_cb_check_valid");
        return -1;
    }
    t->unlimited_disabled = 1;
    return 0;
}

// ---- The receive path's delivery part ---------------------------------------------------------------

const char *utp__check_frame(const uint8_t *f, uint64_t len) {
    const char *why = nullptr;
    if ((f[0] & 0x0F) == mtunnel_msg_data) {
        utp_data_view dv;
        return utp_frame__parse_data(f, len, &dv, &why) != 0 ? why : nullptr;
    }
    utp_ack_view av;
    return utp_frame__parse_ack(f + mtunnel_frame_head, len - mtunnel_frame_head, &av, &why) != 0 ? why
                                                                                                  : nullptr;
}

// Routes one checked datagram by type. On failure it returns -1 and names the step in `what`.
// `gap` makes a data datagram be acknowledged at once instead of after the usual delay.
int64_t utp__dispatch(mtunnel_socket_cb *, mtunnel_tunnel_cb *base, mtunnel_recv_buf *b, const mtunnel_addr *,
                      uint8_t type, bool gap, const char **what) {
    tunnel_cb *t = utp__tunnel(base);
    const uint8_t *f = b->data;
    const uint64_t len = b->len;
    switch (type) {
        case mtunnel_msg_data: {
            utp_data_view dv;
            if (utp_frame__parse_data(f, len, &dv, nullptr) != 0) {  // checked before: not reached
                *what = "on_msg_data";
                return -1;
            }
            // The ack block is taken out before the data goes up: handing a message up returns
            // the receive buffer to the pool.
            uint8_t ack[mtunnel_frame_max];
            uint64_t ack_len = 0;
            if (dv.ack_len) {
                // The head is copied in front of the block so that the result has the layout of a
                // plain ack, with the peer's latest sequence at offset 2, and
                // utp_tunnel__on_msg_ack can read both kinds alike.
                std::memcpy(ack, f, mtunnel_frame_head);
                std::memcpy(ack + mtunnel_frame_head, f + dv.ack_off, dv.ack_len);
                ack_len = mtunnel_frame_head + dv.ack_len;
            }
            if (utp_tunnel__on_msg_data(t, b, f, gap) != 0) {
                *what = "on_msg_data";
                return -1;
            }
            // Delivering the data may have closed the tunnel, in which case its ack block no
            // longer matters.
            if (ack_len && usable(t) && utp_tunnel__on_msg_ack(t, ack, 0, ack_len) != 0) {
                *what = "on_msg_ack";
                return -1;
            }
            return 0;
        }
        case mtunnel_msg_ack:
            if (utp_tunnel__on_msg_ack(t, f, 0, len) != 0) {
                *what = "on_msg_ack";
                return -1;
            }
            return 0;
        default:  // ack request
            if (utp_tunnel__on_msg_keepalive(t) != 0) {
                *what = "on_msg_ack_req";
                return -1;
            }
            return 0;
    }
}
