// Datagrams of a tunnel: the one path every datagram leaves by, the release answer to strangers,
// the receive path that checks a datagram and hands it to the state machine or the protocol's
// delivery, and the hand-over of messages and notifications to a tunnel's owner.
#include <arpa/inet.h>

#include <cerrno>
#include <new>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel_internal.h"

namespace {

bool usable(const mtunnel_tunnel_cb *t) {
    return mtunnel__tag_is(t->tag, mtunnel_tag_tunnel);
}

// The level, fn, extra_fmt and tail arguments are joined with the neighbouring text by literal
// concatenation, so they must be string literals. Values for extra_fmt come first in the variable
// arguments, then those for tail.
#define TUNNEL_LOG(t, n, level, fn, extra_fmt, tail, ...)                                                 \
    MTUNNEL_LOG((t)->inst->proto, n,                                                                      \
                level " %s_tunnel__" fn "( tunnel_cb:" MTUNNEL_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
                (t)->inst->proto->name, MTUNNEL_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

}  // namespace

// ---- Frames --------------------------------------------------------------------------------

int64_t mtunnel_tunnel__send_msg(mtunnel_tunnel_cb *t, mtunnel_addr *addr, uint8_t type, uint8_t *frame,
                                 uint64_t len) {
    // Numbers, seals and sends one frame. The result is 0 when the socket took the whole datagram
    // at once, the length when it was queued for later, and -1 on failure.
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
#define SEND_LOG(tail, ...)                                                                       \
    TUNNEL_LOG(t, 1, "err:", "send_msg", ", addr:%s:%d, msg:%p, msg_len:%d ", tail,               \
               mtunnel_addr_ip_text(*addr), mtunnel_addr_port(*addr), static_cast<void *>(frame), \
               static_cast<int>(len) __VA_OPT__(, ) __VA_ARGS__)
    t->last_send = inst->now;
    // This writes into the caller's address, so the copy put in the queue below carries the byte
    // too.
    addr->b[1] = 2;
    uint16_t seq = P->seq_none;
    // Frames sent before the connection stay unnumbered and leave the counter alone. Afterwards
    // the counter steps before use and wraps: with seq_modulus - 1 as the last number, the next is
    // 0. A number is spent even when the frame is refused below.
    if (t->connect_state == mtunnel_state_connected) {
        t->msg_counter = uint16_t((t->msg_counter + 1) % P->seq_modulus);
        seq = t->msg_counter;
    }
    mtunnel_socket_cb *s = t->socket;
    if (!s || len < mtunnel_frame_head || len > mtunnel_frame_max) {
        SEND_LOG("fail when sendto:%d", EINVAL);
        return -1;
    }
    // The hook has to run before sealing, because it reads the frame's plain bytes. It gets type
    // and number as arguments and is told of the frame before it is known whether it goes out,
    // waits in the queue or fails.
    if (P->hooks->sending) P->hooks->sending(t, seq, type, frame, len);
    const bool scrambled = t->scramble == 1;
    if (mtunnel_frame__seal(P, frame, len, type, seq, scrambled) != 0) {
        SEND_LOG("fail when %s_frame__base_confusion_encode", P->name);
        return -1;
    }
    int64_t result = 0;
    // While older datagrams wait, a new one must line up behind them. Sending it directly would
    // let it overtake them and reach the peer out of order.
    bool queue = !s->send_queue.empty();
    if (!queue) {
        int64_t r = mtunnel__sock_send(s, addr, frame, len);
        // errno is saved at once, since the logging below could overwrite it.
        int e = errno;
        if (r == int64_t(len)) {
            result = 0;
        } else if (r >= 0 || e == EAGAIN || e == EWOULDBLOCK) {
            // A full socket buffer is no failure: the datagram waits. A count other than the full
            // length is handled the same way, and the whole datagram is queued, not its rest.
            queue = true;
        } else {
            SEND_LOG("fail when sendto:%d", e);
            result = -1;
        }
    }
    if (queue) {
        const bool was_empty = s->send_queue.empty();
        try {
            // The queue gets its own copy of the sealed bytes, ready to send as they are. The copy
            // must therefore be made before the unscrambling at the end, which turns the caller's
            // buffer back.
            s->send_queue.push_back(mtunnel_queued{*addr, std::vector<uint8_t>(frame, frame + len)});
            result = int64_t(len);
        } catch (const std::bad_alloc &) {
            SEND_LOG("fail when calloc");
            result = -1;
        }
        // Write events are requested only when the queue goes from empty to filled; with datagrams
        // already waiting, the request was made earlier. poll_flags follows only once the change
        // has succeeded.
        if (result > 0 && was_empty) {
            netx_event ev{netx_ev_read | netx_ev_write | netx_ev_except, static_cast<uint64_t>(s->fd)};
            if (netx_ctl(inst->poll, netx_op_mod, s->fd, &ev) != 0) {
                SEND_LOG("fail when netx_ctl");
                result = -1;
            } else {
                s->poll_flags = ev.flags;
            }
        }
    }
    if (scrambled) P->unscramble(frame, int64_t(len));  // the caller keeps its plain frame
#undef SEND_LOG
    return result;
}

// Tells an address without a tunnel that there is none here. The frame is a bare header,
// unnumbered, built in the instance's scratch buffer, so whatever that held is overwritten. It is
// never queued and its send result is not looked at: a peer that misses it gets another with its
// next datagram.
int64_t mtunnel__send_msg_release(mtunnel_socket_cb *s, const mtunnel_addr *addr, bool scrambled) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
    uint8_t *f = inst->scratch;
    std::memset(f, 0, mtunnel_frame_head);
    if (mtunnel_frame__seal(P, f, mtunnel_frame_head, mtunnel_msg_release, P->seq_none, scrambled) != 0)
        MTUNNEL_LOG(P, 1,
                    "err: %s__send_msg_release( local_p2pid:%s, socket_cb:%p, remote_addrin:%s:%d) fail when "
                    "%s_frame__base_confusion_encode %s:%d\n",
                    P->name, inst->p2pid.c_str(), static_cast<void *>(s), mtunnel_addr_ip_text(*addr),
                    mtunnel_addr_port(*addr), P->name, MLOG_AT);
    // Unlike the tunnel's send path, this one must leave the caller's address alone, so the byte
    // is set in a copy.
    mtunnel_addr to = *addr;
    to.b[1] = 2;
    mtunnel__sock_send(s, &to, f, mtunnel_frame_head);
    return 0;
}

// Returns 0 for a datagram that was handled and also for one that was dropped; -1 means that a
// step taken in answer to it failed. The checks run from cheap and stateless to stateful, so a
// rejected datagram changes as little as possible.
int64_t mtunnel__on_recv(mtunnel_socket_cb *s, mtunnel_recv_buf *b, const mtunnel_addr *from) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
    const mtunnel_hooks *H = P->hooks;
    uint8_t *f = b->data;
    const uint64_t len = b->len;
#define RECV_LOG(n, level, tail, ...) \
    MTUNNEL_RECV_LOG(P, s, len, from, n, level, tail __VA_OPT__(, ) __VA_ARGS__)
    // The length is checked before anything of the header is read.
    mtunnel_open_info oi;
    switch (mtunnel_frame__open(P, f, len, &oi)) {
        case mtunnel_open_ok:
            break;
        case mtunnel_open_short:
            RECV_LOG(1, "err:", "invalid len");
            return 0;
        case mtunnel_open_decode:
            RECV_LOG(1, "err:", "fail when %s_frame__base_confusion_decode", P->name);
            return 0;
        case mtunnel_open_version:
            RECV_LOG(2, "warn:", "unknown version:%d, ingore", oi.version);
            return 0;
        case mtunnel_open_checksum:
            RECV_LOG(2, "warn:", "checksum( recv:%d, calc:%d ) check fail, ingore", oi.recv_sum, oi.calc_sum);
            return 0;
        default:
            RECV_LOG(2, "warn:", "unknown packet, ingore");
            return 0;
    }
    // The low four bits of byte 0 are the type; the number lies little-endian in bytes 4 and 5.
    // Both are readable only after the open above has undone any scrambling.
    const uint8_t type = f[0] & 0x0F;
    const uint16_t seq = le_get16(f + 4);
    // Delivery datagrams are checked whole before anything depends on them: a malformed one is
    // dropped here, before it can move the message order, fill a receive slot or acknowledge a
    // fragment.
    if ((type == mtunnel_msg_data || type == mtunnel_msg_ack) && H->check) {
        if (const char *why = H->check(f, len)) {
            RECV_LOG(2, "warn:", "%s", why);
            return 0;
        }
    }

    mtunnel_tunnel_cb *t = nullptr;
    // A tunnel is found by the sender's address alone; nothing in the header names it.
    auto it = inst->addrs.find(mtunnel__addr_key(*from));
    if (it != inst->addrs.end()) {
        mtunnel_addr_entry *e = it->second;
        if (e->tunnel && usable(e->tunnel)) {
            t = e->tunnel;
        } else {  // a stale entry: the sender counts as unknown
            // The entry hangs in two places, the instance's table and its tunnel's list. It must
            // leave both before it is deleted, or the list would keep a dangling node.
            if (e->tunnel) e->tunnel->addr_entries.remove(&e->tnode);
            inst->addrs.erase(it);
            delete e;
        }
    }
    if (!t) {
        if (type == mtunnel_msg_connect) {
            if (mtunnel_tunnel__on_msg_connect(s, b, f, len, from, oi.scrambled) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_connect", P->name);
                return -1;
            }
            return 0;
        }
        // A release is never answered with a release; otherwise two sides without a tunnel would
        // answer each other endlessly. The answer takes the form, scrambled or plain, in which the
        // datagram came.
        if (type != mtunnel_msg_release) mtunnel__send_msg_release(s, from, oi.scrambled);
        return 0;
    }
    // Only a connected tunnel sends a release (a stateless one answers frames that are never sent
    // before the connection), so a release that reaches a tunnel still connecting was sent by an
    // earlier tunnel of the peer's, which ended as ours did: our side opened again to the same
    // address before it arrived. It neither ends the new attempt nor numbers what the peer's new
    // tunnel sends.
    if (type == mtunnel_msg_release && t->connect_state != mtunnel_state_connected) {
        RECV_LOG(3, "tag:", "release of an earlier tunnel of the peer, ignored");
        return 0;
    }

    t->last_recv = inst->now;  // every datagram counts, whatever its type
    // This runs ahead of the order check, so duplicates and late datagrams are reported too.
    if (H->arrival) H->arrival(t, f, len);
    if (t->connect_state != mtunnel_state_connected && type != mtunnel_msg_connect &&
        type != mtunnel_msg_release) {
        // The peer already sends as if connected while this side is not, so it gets the connect
        // answer again. The datagram itself is dropped before its number can move recv_latest.
        if (mtunnel_tunnel__send_msg_connect_back(t, from) != 0) {
            RECV_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect_back", P->name);
            return -1;
        }
        RECV_LOG(2, "warn:", "receive msg_type(%d) in state(%d)", type, static_cast<int>(t->connect_state));
        return 0;
    }
    // The new position is worked out in a local and stored only after the invalid and dropped
    // cases have returned, so such datagrams cannot shift the order.
    uint16_t latest = t->recv_latest;
    uint32_t distance = 0;
    const int order = mtunnel_frame__order(P, t->recv_latest, seq, &latest, &distance);
    if (order == mtunnel_order_invalid) {
        RECV_LOG(2, "warn:", "invalid msg_seq:%d, ingore", seq);
        return 0;
    }
    if (order == mtunnel_order_drop) {
        ++t->not_in_order;
        RECV_LOG(3, "tag:",
                 "receive msg not in order. msg_seq:%d, recv_msg_seq_latest:%d, recv_not_in_order_counts:%d",
                 seq, t->recv_latest, static_cast<int>(t->not_in_order));
        return 0;
    }
    t->recv_latest = latest;
    // Unnumbered frames skip this hook, since they have no number that could be recorded.
    if (order != mtunnel_order_unnumbered && H->accepted) H->accepted(t, seq, distance);
    const bool gap = order == mtunnel_order_gap;
    switch (type) {
        case mtunnel_msg_connect:
            if (mtunnel_tunnel__on_msg_connect(s, b, f, len, from, oi.scrambled) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_connect", P->name);
                return -1;
            }
            break;
        case mtunnel_msg_release:
            // Returns right after ending the tunnel, so the gap step below does not touch it.
            mtunnel_tunnel__inactive(t, 0);
            return 0;
        case mtunnel_msg_keepalive:
            break;
        case mtunnel_msg_data:
        case mtunnel_msg_ack:
        case mtunnel_msg_ack_req: {
            if (!H->dispatch) {
                RECV_LOG(2, "warn:", "msg type:%d without delivery, ingore", type);
                return 0;
            }
            // The hook names the handler that failed here, for the log line.
            const char *what = "";
            if (H->dispatch(s, t, b, from, type, gap, &what) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__%s", P->name, what);
                return -1;
            }
            if (type == mtunnel_msg_data) return 0;  // the data handler had the gap
            break;
        }
        default:
            RECV_LOG(1, "err:", "unknown msg type:%d", type);
            return 0;
    }
    // A handler may have ended the tunnel, for example from an owner's callback, hence the second
    // look at the tag before a gap is acknowledged.
    if (gap && usable(t) && H->send_ack && H->send_ack(t) != 0) {
        RECV_LOG(1, "err:", "fail when %s_tunnel__send_msg_ack", P->name);
        return -1;
    }
#undef RECV_LOG
    return 0;
}

void mtunnel_tunnel__data(mtunnel_tunnel_cb *t, const uint8_t *data, uint64_t len) {
    if (!t->on_data) return;
    if (t->direct_call) {
        t->on_data(t->user, data, len);
        return;
    }
    // The lock is open during the call, so the callback and its argument are read beforehand;
    // another thread may replace them meanwhile. The raised count marks the record as in use,
    // because it is touched again afterwards. With direct_call the owner is called under the lock
    // instead.
    mtunnel_on_data_fn fn = t->on_data;
    void *user = t->user;
    ++t->refs;
    mtunnel__unlocked(t->inst, [&] { fn(user, data, len); });
    --t->refs;
}

void mtunnel_tunnel__notify(mtunnel_tunnel_cb *t, const mtunnel_notify &n) {
    if (!t->on_notify) return;
    if (t->direct_call) {
        t->on_notify(t->user, &n);
        return;
    }
    mtunnel_on_notify_fn fn = t->on_notify;
    void *user = t->user;
    // The notification is copied as well, so that the owner reads a stable one whatever happens to
    // the caller's while the lock is open.
    const mtunnel_notify copy = n;
    ++t->refs;
    mtunnel__unlocked(t->inst, [&] { fn(user, &copy); });
    --t->refs;
}
