/*
 * Handles RTMP protocol control for one connection: it dispatches complete incoming messages by
 * type, runs the command exchange that sets up play or publish on server and client side, and
 * builds outgoing messages. rtmp__ctl_recv fills the receive buffer, rtmp__ctl_on_msg picks a
 * handler from a table, and commands go on through a decoded AMF tree to a second table keyed by
 * name. Replies are encoded, queued on conn->chunk and written later by rtmp__ctl_send, or for
 * many connections at once through io_uring. conn->state decides which commands are acceptable,
 * and conn->writing mirrors whether writable events are requested. Handlers and I/O calls share
 * one convention: 0 to go on, 1 for an orderly end, negative for failure.
 */
#include "mrtmp/rtmp_internal.h"

#include <liburing.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "mcore/byte_order.h"
#include "mcore/hot.h"
#include "mcore/mtime.h"
#include "mcore/pack_text.h"
#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_ctl")

namespace {

// RTMP reserves chunk stream 2 for protocol control messages. Audio and video get separate chunk
// streams, and media goes out on message stream 1, the id that on_create_stream hands to a client.
enum : uint64_t { csid_ctl = 2, csid_video = 4, csid_audio = 16, media_stream_id = 1 };

// Replaces the whole event mask of the descriptor, so callers pass the full set they want and not
// just the bit that changes. A connection with no poller (poll of 0 or less) succeeds without
// doing anything, which lets the same send code run outside an event loop.
int set_interest(rtmp_conn *conn, uint64_t flags) {
    if (conn->poll <= 0) return 0;
    netx_event ev{flags, conn->poll_data};
    if (netx_ctl(conn->poll, netx_op_mod, conn->fd, &ev) < 0) {
        MLOG_T(1, "err: rtmp__ctl(conn[%p]) failed when netx_ctl(fd[%ld], flags[%ld]). %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(conn->fd), static_cast<long>(flags), MLOG_AT);
        return -1;
    }
    return 0;
}

// Queues a payload the encoder allocated, then frees it.
int queue_encoded(rtmp_conn *conn, uint8_t *buf, uint64_t len, uint64_t type, uint64_t csid,
                  uint64_t stream_id, uint64_t timestamp) {
    rtmp_msg m{type, len, timestamp, stream_id, csid, buf};
    int r = rtmp__ctl_append_msg(conn, &m);
    // Freed whether queueing worked or not, so callers must not touch buf afterwards, and
    // rtmp__ctl_append_msg must be finished with the payload by the time it returns.
    free(buf);
    return r;
}

int on_set_chunk_size(rtmp_conn *conn, rtmp_msg *msg) {
    uint32_t size = 0;
    if (rtmp__msg_on_set_chunk_size(msg->payload, msg->len, &size)) return -1;
    // A chunk size of 0 would stall every later message; the top bit is reserved.
    if (size == 0 || size > 0x7FFFFFFFu) {
        MLOG_T(1, "err: rtmp__ctl_on_set_chunk_size(conn[%p]) failed with chunk size[%u]. %s:%d\n",
               static_cast<void *>(conn), size, MLOG_AT);
        return -1;
    }
    // Applies to the chunks that follow this message on the wire, so the message has to be handled
    // before any further input is cut into chunks.
    conn->chunk.read_chunk_size = size;
    return 0;
}

// For message types that are legal but need no reaction: accepting them keeps the connection
// going, whereas an empty table slot would fail it.
int on_ignore(rtmp_conn *, rtmp_msg *) {
    return 0;
}

int on_user_ctl(rtmp_conn *conn, rtmp_msg *msg) {
    rtmp_user_ctrl uc{};
    if (rtmp__decode_user_ctrl(msg->payload, msg->len, &uc)) return -1;
    switch (uc.evt_type) {
        // The peer says the stream is over, which is an orderly end (1) and not an error.
        case rtmp_uc_stream_eof:
            return 1;
        case rtmp_uc_ping_request: {
            // The response returns the request's evt_data unchanged, because the peer matches a
            // ping to its answer by that value.
            rtmp_user_ctrl answer{rtmp_uc_ping_response, uc.evt_data, 0};
            return rtmp__ctl_build_usr_ctl(conn, &answer) ? -1 : 0;
        }
        case rtmp_uc_stream_begin:
        case rtmp_uc_stream_dry:
        case rtmp_uc_set_buffer_length:
        case rtmp_uc_stream_is_recorded:
        case rtmp_uc_ping_response:
            return 0;
        default:
            MLOG_T(2, "warn: rtmp__ctl_on_user_ctl(conn[%p]) meet un-support event type[%d]. %s:%d\n",
                   static_cast<void *>(conn), static_cast<int>(uc.evt_type), MLOG_AT);
            return 0;
    }
}

int on_win_ack_size(rtmp_conn *conn, rtmp_msg *msg) {
    uint32_t window = 0;
    if (rtmp__decode_win_ack_size(msg->payload, msg->len, &window)) return -1;
    conn->chunk.window_size = window;
    // Counting restarts with the new window, so bytes received under the previous one do not
    // trigger an early acknowledgement. A window of 0 is accepted and turns acknowledgements off
    // in rtmp__ctl_check_ack.
    conn->chunk.since_ack = 0;
    return 0;
}

int on_set_peer_bw(rtmp_conn *conn, rtmp_msg *msg) {
    rtmp_peer_bw bw{};
    if (rtmp__decode_set_peer_bw(msg->payload, msg->len, &bw)) return -1;
    // The peer's bandwidth message is answered with a window size message of the same value. That
    // call also stores the value in chunk.window_size, which rtmp__ctl_check_ack compares against.
    return rtmp__ctl_build_win_ack_size(conn, bw.window) ? -1 : 0;
}

// Media flows towards a server while the peer publishes and towards a client while it plays. In
// other states audio and video are dropped without an error, for example frames that still arrive
// after deleteStream.
bool receives_media(const rtmp_conn *conn) {
    return conn->is_server ? conn->state == rtmp_state_publish : conn->state == rtmp_state_play;
}

MLIB_HOT int on_media(rtmp_conn *conn, rtmp_msg *msg) {
    if (!receives_media(conn) || !conn->on_data) return 0;
    // A callback result other than rtmp_cb_ok becomes -1. The callback may have destroyed the
    // connection, so nothing of conn is read after it.
    return rtmp__conn_on_data(conn, msg) == rtmp_cb_ok ? 0 : -1;
}

MLIB_HOT int on_audio(rtmp_conn *conn, rtmp_msg *msg) {
    // An empty audio message is skipped before it reaches the callback. Video has no such check,
    // so an empty video message is passed on.
    return msg->len == 0 ? 0 : on_media(conn, msg);
}

int on_amf0_cmd(rtmp_conn *conn, rtmp_msg *msg) {
    return rtmp__ctl_on_amf0_cmd(conn, msg, false);
}
int on_amf3_cmd(rtmp_conn *conn, rtmp_msg *msg) {
    // The format byte alone, or nothing at all, is no command.
    if (msg->len < 2) {
        MLOG_T(1, "err: rtmp__ctl_onamf3_cmd(conn[%p]) failed with payload of %ld bytes. %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(msg->len), MLOG_AT);
        return -1;
    }
    return rtmp__ctl_on_amf0_cmd(conn, msg, true);
}

// Data messages are parsed only to find out whether they are well formed. A malformed one fails
// the connection, a good one is freed at once and its content goes nowhere.
int decode_discard(rtmp_conn *conn, rtmp_msg *msg, bool amf3) {
    amf_node *tree = nullptr;
    if (rtmp__decode_cmd(msg->payload, msg->len, amf3, &tree)) {
        MLOG_T(1, "err: rtmp__ctl_proc_data(conn[%p]) failed when decode data. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    amf__free(tree);
    return 0;
}
int on_amf3_data(rtmp_conn *conn, rtmp_msg *msg) {
    return decode_discard(conn, msg, true);
}
int on_amf0_data(rtmp_conn *conn, rtmp_msg *msg) {
    return decode_discard(conn, msg, false);
}

// Splits an aggregate into its sub-messages and feeds each back through rtmp__ctl_on_msg as if it
// had arrived alone. Each one takes an 11-byte header, the body and a 4-byte back pointer, so a
// 100-byte body advances the offset by 115.
int on_aggregate(rtmp_conn *conn, rtmp_msg *msg) {
    const uint64_t len = msg->len;
    const uint8_t *p = msg->payload;
    const uint64_t agg_ts = msg->timestamp;
    uint64_t off = 0, first_ts = 0;
    bool first = true;
    // The offset stays below len inside the loop, so the unsigned len - off cannot wrap. The
    // 11-byte test has to come first, because the length it guards is itself read from inside the
    // header.
    while (off < len) {
        // Every sub-message must lie wholly inside the payload: header, body and back pointer.
        if (len - off < 11 || len - off - 11 < be_get24(p + off + 1) + 4) {
            MLOG_T(1,
                   "err: rtmp__ctl_on_aggregate(conn[%p]) failed with sub-message over payload[%ld:%ld]. "
                   "%s:%d\n",
                   static_cast<void *>(conn), static_cast<long>(off), static_cast<long>(len), MLOG_AT);
            return -1;
        }
        const uint8_t *h = p + off;
        rtmp_msg sub{};
        sub.type = h[0];
        sub.len = be_get24(h + 1);
        const uint64_t ts = be_get24(h + 4);
        sub.stream_id = be_get24(h + 8);
        // Sub-messages carry no chunk stream of their own, so they take over the aggregate's.
        sub.chunk_id = msg->chunk_id;
        // Points into the aggregate's payload without a copy, so a sub-message is valid only while
        // that payload is.
        sub.payload = const_cast<uint8_t *>(h + 11);
        if (first) {
            first_ts = ts;
            first = false;
        }
        // Sub-message times count relative to the first one and are moved onto the aggregate's own
        // timestamp. With an aggregate at 5000 and sub-messages stamped 100 and 140, the results
        // are 5000 and 5040. A stamp below the first, say 90, still gives 4990, since the unsigned
        // wrap cancels out.
        sub.timestamp = agg_ts + (ts - first_ts);
        // An aggregate inside an aggregate would recurse once per 15 payload bytes.
        if (sub.type == rtmp_msg_aggregate) {
            MLOG_T(1, "err: rtmp__ctl_on_aggregate(conn[%p]) failed with nested aggregate. %s:%d\n",
                   static_cast<void *>(conn), MLOG_AT);
            return -1;
        }
        off += 11 + sub.len + 4;
        const int r = rtmp__ctl_on_msg(conn, &sub);
        // A callback may have destroyed the connection: then nothing of it may be touched.
        if (!rtmp__conn_alive(conn)) return -1;
        // rtmp__ctl_on_msg left cur_msg pointing at the local sub, which dies at the end of this
        // pass, so it is set back to the enclosing message.
        conn->cur_msg = msg;
        if (r != 0) return -1;
    }
    return 0;
}

using handler = int (*)(rtmp_conn *, rtmp_msg *);
// Indexed directly by message type, so the position of an entry is its meaning and the order must
// not change. A null entry makes rtmp__ctl_on_msg reject the message and fail the connection.
const handler handlers[23] = {
    nullptr,            // 0
    on_set_chunk_size,  // 1
    on_ignore,          // 2 abort
    on_ignore,          // 3 acknowledgement
    on_user_ctl,        // 4
    on_win_ack_size,    // 5
    on_set_peer_bw,     // 6
    nullptr,            // 7
    on_audio,           // 8
    on_media,           // 9 video
    nullptr,            // 10
    nullptr,            // 11
    nullptr,            // 12
    nullptr,            // 13
    nullptr,            // 14
    on_amf3_data,       // 15
    on_ignore,          // 16 AMF3 shared object
    on_amf3_cmd,        // 17
    on_amf0_data,       // 18
    on_ignore,          // 19 AMF0 shared object
    on_amf0_cmd,        // 20
    nullptr,            // 21
    on_aggregate,       // 22
};

}  // namespace

// Prepares a connection on memory that holds nothing worth keeping: pointers already stored in it
// are overwritten, not freed. The result is that of rtmp__chunk_init.
int rtmp__ctl_conn_init(rtmp_conn *conn, int64_t fd, int64_t poll, uint64_t poll_data, bool is_server) {
    if (!conn) return -1;
    // Two memsets clear what lies before and after the chunk member and leave that member alone,
    // since rtmp__chunk_init sets it up. A field added to rtmp_conn on either side of it starts as
    // zero without further work.
    memset(static_cast<void *>(conn), 0, offsetof(rtmp_conn, chunk));
    memset(reinterpret_cast<char *>(conn) + offsetof(rtmp_conn, chunk) + sizeof conn->chunk, 0,
           sizeof *conn - offsetof(rtmp_conn, chunk) - sizeof conn->chunk);
    memcpy(conn->tag, "rtmc", 4);
    conn->fd = fd;
    conn->poll = poll;
    conn->poll_data = poll_data;
    conn->is_server = is_server;
    return rtmp__chunk_init(&conn->chunk);
}

// Gives back the chunk state only. The strings in info, the descriptor and conn itself are left to
// the caller.
int rtmp__ctl_conn_release(rtmp_conn *conn) {
    if (!conn) return -1;
    return rtmp__chunk_free(&conn->chunk);
}

// Queues a message and makes sure the event loop will report the socket writable, so a caller
// needs no flush of its own. Nothing is sent here.
int rtmp__ctl_append_msg(rtmp_conn *conn, const rtmp_msg *msg) {
    if (!conn || !msg) {
        MLOG_T(1, "err: rtmp__ctl_append_msg(conn[%p], msg[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), static_cast<const void *>(msg), MLOG_AT);
        return -1;
    }
    // Interest is changed before queueing, so a failure here leaves the queue untouched. The
    // writing flag spares a poller call for each further message while the queue drains.
    if (!conn->writing) {
        if (set_interest(conn, netx_ev_read | netx_ev_write | netx_ev_except)) return -1;
        conn->writing = true;
    }
    return rtmp__chunk_append_msg(&conn->chunk, msg);
}

namespace {

// The iovecs of what a connection's queue holds, from the first byte not sent yet: a record's own
// bytes, then its shared body's. At most rtmp_send_iov entries; *offered gets their length.
MLIB_HOT int fill_iov(rtmp_chunk *c, iovec *iov, uint64_t *offered) {
    int count = 0;
    *offered = 0;
    // Callers get 0 entries for an empty queue. Otherwise the walk starts at the oldest record and
    // changes nothing in the queue, so the same bytes are offered again until took() removes them.
    bnode *n = c->out_head;
    if (!n) return 0;
    do {
        // Only the head record can be partly sent. With a head of 12 own bytes, a shared body of
        // 100 and 40 bytes already gone, the 12 are skipped and the body starts at byte 28,
        // leaving 72 to send.
        uint64_t skip = n == c->out_head ? c->out_first_sent : 0;
        if (skip < n->size) {
            iov[count].iov_base = n->data + skip;
            iov[count].iov_len = n->size - skip;
            *offered += n->size - skip;
            ++count;
            skip = 0;
        } else {
            skip -= n->size;
        }
        if (n->body && count < rtmp_send_iov) {
            iov[count].iov_base = n->body->data + skip;
            iov[count].iov_len = n->body->len - skip;
            *offered += n->body->len - skip;
            ++count;
        }
        // The records form a ring, so coming back to out_head means the end. The loop stops one
        // entry short of the array because a record can need two, and a record split off from its
        // body would not be a contiguous part of the stream.
        n = n->next;
    } while (count < rtmp_send_iov - 1 && n != c->out_head);
    return count;
}

// What one send of `offered` bytes gave: `r` bytes taken, or failure `err` (r < 0). Whole records
// leave the queue; the first one left keeps how much of it went. 2 when everything offered went
// (more may be queued), else as rtmp__ctl_send.
MLIB_HOT int took(rtmp_conn *conn, int64_t r, int err, uint64_t offered) {
    if (r < 0) {
        // The socket is full or the call was interrupted: the queue stays as it is and the send is
        // repeated at the next writable event.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
        // The peer hung up (its reset, or what follows it): the connection ends, no failure.
        if (err == ECONNRESET || err == EPIPE) return 1;
        MLOG_T(1, "err: rtmp__ctl_send() failed meet err(%d) when send(). %s:%d\n", err, MLOG_AT);
        return -1;
    }
    if (r == 0) return 1;
    rtmp_chunk *c = &conn->chunk;
    c->sent += static_cast<uint64_t>(r);
    uint64_t left = static_cast<uint64_t>(r);
    while (left && c->out_head) {
        // What is left of the head record, own bytes and shared body together. With records of 100
        // and 200 bytes and 150 taken, the first is popped and the second ends up with
        // out_first_sent at 50.
        const uint64_t rest = rtmp__record_size(c->out_head) - c->out_first_sent;
        if (left < rest) {
            c->out_first_sent += left;
            break;
        }
        left -= rest;
        // The next pass measures the new head from out_first_sent, so popping a record has to
        // leave that offset at 0.
        rtmp__chunk_pop_front(c);
    }
    // Fewer bytes than offered means the socket took all it had room for, so trying again at once
    // would be pointless: 0 waits for the next event.
    return static_cast<uint64_t>(r) < offered ? 0 : 2;
}

// An empty queue needs no writable events.
int sent_all(rtmp_conn *conn) {
    if (conn->writing) {
        if (set_interest(conn, netx_ev_read | netx_ev_except)) return -1;
        conn->writing = false;
    }
    return 0;
}

}  // namespace

// Writes as much of the queue as the socket takes. The result is 0 when the queue is empty or the
// socket is full, 1 when the peer is gone and -1 on failure. Writable events are switched off only
// when the queue has drained.
MLIB_HOT int rtmp__ctl_send(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    // The queued records go out together: one call for as many of them as it takes.
    while (c->out_head) {
        iovec iov[rtmp_send_iov];
        uint64_t offered = 0;
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(fill_iov(c, iov, &offered));
        // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error, which took()
        // reports as an orderly end. Without it one departing peer could kill the process.
        const ssize_t r = sendmsg(static_cast<int>(conn->fd), &mh, MSG_NOSIGNAL);
        // errno is read right after the call, before anything else can overwrite it, and only on
        // failure, where it means something.
        const int k = took(conn, r, r < 0 ? errno : 0, offered);
        if (k != 2) return k;
    }
    return sent_all(conn);
}

// Turns writable events on or off for a connection. A call that asks for the current setting
// returns before it reaches the poller.
int rtmp__ctl_want_write(rtmp_conn *conn, bool needed) {
    if (!conn) return -1;
    if (conn->writing == needed) return 0;
    if (set_interest(conn,
                     needed ? netx_ev_read | netx_ev_write | netx_ev_except : netx_ev_read | netx_ev_except))
        return -1;
    // Updated only after the poller accepted the change, so the flag keeps matching what is really
    // registered.
    conn->writing = needed;
    return 0;
}

namespace {

// The end of a flush whose send gave `r`: whatever is left (or a failure the event loop must see)
// needs the writable event.
int flushed(rtmp_conn *conn, int r) {
    if (conn->chunk.out_head || r != 0) rtmp__ctl_want_write(conn, true);
    return r;
}

}  // namespace

// Sends now instead of waiting for the event loop. It is the counterpart of rtmp__ctl_queue_media,
// which queues without asking for writable events: whatever this send leaves over gets them here.
MLIB_HOT int rtmp__ctl_flush(rtmp_conn *conn) {
    if (!conn) return -1;
    return flushed(conn, rtmp__ctl_send(conn));
}

// Does the work of rtmp__ctl_flush for n connections with as few system calls as the ring allows.
// The entries must be non-null and distinct, since a connection listed twice would have the same
// queued bytes offered twice. False means the ring failed and the remaining connections were
// flushed with plain sends.
MLIB_HOT bool rtmp__ctl_flush_batch(io_uring *ring, rtmp_conn *const *conns, uint64_t n,
                                    std::vector<rtmp_send_slot> &slots) {
    // Grown once, before anything is submitted: the kernel gets pointers to the msghdr and iovecs
    // inside the slots, and a later resize would move them. A larger vector from an earlier call
    // is reused as it is.
    if (slots.size() < n) slots.resize(n);
    for (uint64_t from = 0; from < n;) {
        // One submission for as many connections as the ring takes.
        uint64_t made = 0, to = from;
        for (; to < n; ++to) {
            rtmp_conn *conn = conns[to];
            rtmp_send_slot &s = slots[to];
            // Slot states are 0 for nothing submitted, 1 for a send handed to the ring and 2 for a
            // send whose completion has been handled. The recovery code below depends on these
            // values.
            s.state = 0;
            if (!conn->chunk.out_head) continue;
            io_uring_sqe *sqe = io_uring_get_sqe(ring);
            // The submission queue is full, so this connection becomes the first of the next
            // round: to is not advanced, and from takes its value afterwards.
            if (!sqe) break;
            s.mh = msghdr{};
            s.mh.msg_iov = s.iov;
            s.mh.msg_iovlen = static_cast<size_t>(fill_iov(&conn->chunk, s.iov, &s.offered));
            // Never waits: a socket that is full answers EAGAIN at once, as a plain send would.
            io_uring_prep_sendmsg(sqe, static_cast<int>(conn->fd), &s.mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Completions may arrive in a different order than the submissions, so each carries
            // the index of its connection.
            io_uring_sqe_set_data64(sqe, to);
            s.state = 1;
            ++made;
        }
        const int submitted = made ? io_uring_submit_and_wait(ring, static_cast<unsigned>(made)) : 0;
        uint64_t done = 0;
        // A negative submit result counts as no send taken, which sends every connection of the
        // round down the plain path below.
        const uint64_t want = submitted > 0 ? static_cast<uint64_t>(submitted) : 0;
        while (done < want) {
            io_uring_cqe *cqe = nullptr;
            const int w = io_uring_wait_cqe(ring, &cqe);
            if (w == -EINTR) continue;
            if (w != 0 || !cqe) break;
            const uint64_t at = io_uring_cqe_get_data64(cqe);
            const int res = cqe->res;
            // The result is copied out first, because the ring may reuse the entry once it is
            // marked as seen.
            io_uring_cqe_seen(ring, cqe);
            ++done;
            if (at < from || at >= to || slots[at].state != 1) continue;
            rtmp_conn *conn = conns[at];
            slots[at].state = 2;
            // io_uring reports an error as a negative errno in the result and does not set errno,
            // hence the sign change.
            const int k = took(conn, res, res < 0 ? -res : 0, slots[at].offered);
            // More queued than one send's iovecs hold, or nothing left: as rtmp__ctl_send goes on.
            flushed(conn, k == 2 ? rtmp__ctl_send(conn) : k);
        }
        if (done < made) {
            // The ring failed the batch (or part of it): it is given up, and what it did not send
            // goes out the plain way. The sends it took are made in the order handed over; one it
            // took without telling what became of it may have sent part of the queue, and a stream
            // with a hole is no use to a player: that connection ends.
            uint64_t handed = 0;
            for (uint64_t i = from; i < to; ++i) {
                if (slots[i].state == 0) continue;
                // Submissions are taken in order, so counting the slots that were handed over
                // tells which ones the kernel has. With 5 prepared and 3 submitted, the first
                // three count as taken and the last two can be sent again without duplicating
                // bytes.
                const bool taken = handed++ < want;
                if (slots[i].state == 2) continue;
                if (taken) {
                    // Shutting down leaves the descriptor open, so its number cannot be reused
                    // while the owner still holds it. The writable interest on the next line lets
                    // the event loop notice the end.
                    shutdown(static_cast<int>(conns[i]->fd), SHUT_RDWR);
                    rtmp__ctl_want_write(conns[i], true);
                } else {
                    rtmp__ctl_flush(conns[i]);
                }
            }
            // Connections that no round has reached yet have nothing in the ring, so a plain flush
            // is enough.
            for (uint64_t i = to; i < n; ++i) rtmp__ctl_flush(conns[i]);
            return false;
        }
        from = to;
    }
    return true;
}

// Reads once from the socket into the free tail of the receive buffer. Unparsed input is the avail
// bytes starting at read_pos, and the code that parses it has to advance both. 0 also covers a
// socket with nothing to read, while 1 means the peer closed or reset the connection.
MLIB_HOT int rtmp__ctl_recv(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    // With nothing left unparsed the buffer starts over from the front, which costs no copy.
    if (c->avail == 0) c->read_pos = 0;
    uint64_t room = rtmp_recv_buf_size - c->read_pos - c->avail;
    // Bytes are moved only when the tail is used up. In a buffer of 1000 with read_pos 100 and
    // avail 900 the room is 0; after the move it is 100. memmove is required because the two
    // ranges can overlap.
    if (room == 0 && c->read_pos > 0) {
        memmove(c->recv_buf, c->recv_buf + c->read_pos, c->avail);
        c->read_pos = 0;
        room = rtmp_recv_buf_size - c->avail;
    }
    // A full buffer holds one chunk that can never complete: that is a failure of the peer's
    // stream, not an orderly close.
    if (room == 0) {
        MLOG_T(1, "err: rtmp__ctl_recv(conn[%p]) failed with chunk larger than receive buffer[%ld]. %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(rtmp_recv_buf_size), MLOG_AT);
        return -1;
    }
    ssize_t r = recv(static_cast<int>(conn->fd), c->recv_buf + c->read_pos + c->avail, room, 0);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        if (errno == ECONNRESET) return 1;
        MLOG_T(1, "err: rtmp__ctl_recv(conn[%p]) failed meet err(%d) when recv(). %s:%d\n",
               static_cast<void *>(conn), errno, MLOG_AT);
        return -1;
    }
    if (r == 0) return 1;
    // Three counters with different lives: avail shrinks as input is parsed, total_received is the
    // running sum an acknowledgement reports, and since_ack falls by one window with each
    // acknowledgement.
    c->avail += static_cast<uint64_t>(r);
    c->total_received += static_cast<uint64_t>(r);
    c->since_ack += static_cast<uint64_t>(r);
    return 0;
}

// Entry point for a complete message, also used by on_aggregate for each part. Types past the end
// of the table and types with a null entry both fail.
MLIB_HOT int rtmp__ctl_on_msg(rtmp_conn *conn, rtmp_msg *msg) {
    if (!conn || !msg) return -1;
    handler h = msg->type < std::size(handlers) ? handlers[msg->type] : nullptr;
    if (!h) {
        MLOG_T(1, "err: rtmp__ctl_on_msg() failed with meet un-support msg type[%ld]. %s:%d\n",
               static_cast<long>(msg->type), MLOG_AT);
        return -1;
    }
    // Points at the caller's message, so it is meaningful only while that message exists, in
    // practice during the handler.
    conn->cur_msg = msg;
    return h(conn, msg);
}

MLIB_HOT int rtmp__ctl_check_ack(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    // A window of 0 means the peer has not asked for acknowledgements.
    if (c->window_size == 0 || c->since_ack < c->window_size) return 0;
    if (rtmp__ctl_build_ack(conn)) return -1;
    // The surplus is kept instead of resetting to 0, so the rhythm does not drift: with a window
    // of 2500000 and 2600000 bytes received, 100000 already count towards the next one. One call
    // queues at most one acknowledgement.
    c->since_ack -= c->window_size;
    return 0;
}

int rtmp__ctl_build_ack(rtmp_conn *conn) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    // The field on the wire has 32 bits, so the 64-bit total is cut down and the reported number
    // starts over after 4 GiB.
    if (!conn || rtmp__encode_acknowledgement(&buf, &len, static_cast<uint32_t>(conn->chunk.total_received)))
        return -1;
    return queue_encoded(conn, buf, len, rtmp_msg_ack, csid_ctl, 0, mtime_tick_ms());
}

int rtmp__ctl_build_usr_ctl(rtmp_conn *conn, const rtmp_user_ctrl *uc) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    if (!conn || rtmp__encode_user_ctrl_msg(&buf, &len, uc)) return -1;
    return queue_encoded(conn, buf, len, rtmp_msg_user_ctrl, csid_ctl, 0, 0);
}

int rtmp__ctl_build_win_ack_size(rtmp_conn *conn, uint32_t window) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    if (!conn || rtmp__msg_win_ack_size(&buf, &len, window)) return -1;
    if (queue_encoded(conn, buf, len, rtmp_msg_win_ack_size, csid_ctl, 0, 0)) return -1;
    // Stored only when the message is queued. The same field holds the window a peer announces in
    // on_win_ack_size, so whichever comes last is in force.
    conn->chunk.window_size = window;
    return 0;
}

int rtmp__ctl_build_set_peer_bw(rtmp_conn *conn, const rtmp_peer_bw *bw) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    if (!conn || rtmp__encode_set_peer_bw(&buf, &len, bw)) return -1;
    return queue_encoded(conn, buf, len, rtmp_msg_set_peer_bw, csid_ctl, 0, 0);
}

int rtmp__ctl_build_set_chunk_size(rtmp_conn *conn, uint32_t chunk_size) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    // Same range as on_set_chunk_size accepts: at least 1, and the top bit clear.
    if (!conn || chunk_size == 0 || chunk_size > 0x7FFFFFFFu) {
        MLOG_T(1,
               "err: rtmp__ctl_build_set_chunk_size(conn[%p], size[%u]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), chunk_size, MLOG_AT);
        return -1;
    }
    if (rtmp__encode_set_chunk_size(&buf, &len, chunk_size)) return -1;
    if (queue_encoded(conn, buf, len, rtmp_msg_set_chunk_size, csid_ctl, 0, 0)) return -1;
    // Changed only after the announcement is queued: if that fails, the peer does not know the new
    // size, and chunks cut to it could not be read.
    conn->chunk.write_chunk_size = chunk_size;
    return 0;
}

int rtmp__ctl_build_audio_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp) {
    if (!conn) return -1;
    // rtmp_msg has a non-const payload because incoming messages share the type, hence the cast.
    // Video below does the same.
    rtmp_msg m{rtmp_msg_audio, len, timestamp, media_stream_id, csid_audio, const_cast<uint8_t *>(payload)};
    return rtmp__ctl_append_msg(conn, &m);
}

int rtmp__ctl_build_video_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp) {
    if (!conn) return -1;
    rtmp_msg m{rtmp_msg_video, len, timestamp, media_stream_id, csid_video, const_cast<uint8_t *>(payload)};
    return rtmp__ctl_append_msg(conn, &m);
}

// Queues one audio or video message made of two pieces, a head that belongs to this connection and
// a payload that several connections may share. It does not switch on writable events, so a flush
// has to follow.
MLIB_HOT int rtmp__ctl_queue_media(rtmp_conn *conn, bool audio, const uint8_t *head, uint64_t head_len,
                                   const uint8_t *payload, uint64_t len, uint64_t timestamp,
                                   uint64_t payload_key) {
    if (!conn) return -1;
    // The message length covers both parts, while the payload pointer covers only the second. The
    // head travels as a separate argument.
    rtmp_msg m{audio ? uint64_t{rtmp_msg_audio} : uint64_t{rtmp_msg_video},
               head_len + len,
               timestamp,
               media_stream_id,
               audio ? uint64_t{csid_audio} : uint64_t{csid_video},
               const_cast<uint8_t *>(payload)};
    // Under the module's lock: its last shared body may serve this connection too.
    return conn->mod ? rtmp__chunk_append_shared(&conn->chunk, &m, head, head_len, &conn->mod->shared_body,
                                                 payload_key)
                     : rtmp__chunk_append_parts(&conn->chunk, &m, head, head_len);
}

// Encodes the tree and queues the bytes. The tree stays with the caller, which still has to free
// it.
int rtmp__ctl_build_cmd(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id, uint64_t stream_id) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    if (!conn || rtmp__encode_cmd(&buf, &len, tree)) return -1;
    return queue_encoded(conn, buf, len, rtmp_msg_amf0_cmd, chunk_id, stream_id, 0);
}

int rtmp__ctl_build_data(rtmp_conn *conn, const amf_node *tree, uint64_t chunk_id) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    if (!conn || rtmp__encode_data(&buf, &len, tree)) return -1;
    return queue_encoded(conn, buf, len, rtmp_msg_amf0_data, chunk_id, media_stream_id, 0);
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

// Status replies use chunk stream 4, the same number as video. Commands in both directions go on
// 3, apart from the client's play request on 8.
enum : uint64_t { csid_cmd = 3, csid_play = 8, csid_status = 4 };

const char k_developer[] = "Vantorelbuskan";
const char k_swf_url[] = "http://127.0.0.1/player.swf";

// Owner of a tree under construction; every add takes over (or frees) the child.
struct tree {
    amf_node *root = nullptr;
    // Collects the outcome of every step, so a builder can chain its additions with && and test
    // once at the end. After the first failure the later steps are skipped, and the destructor
    // frees what was built so far.
    bool ok = true;
    explicit tree(uint32_t kind = amf_kind_root) : root(amf__new_node(kind)) { ok = root != nullptr; }
    ~tree() { amf__free(root); }
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;
    // Hands the root to a new owner. Call it only behind the checks in an && chain: if an earlier
    // check fails, the release does not happen and the destructor still frees the nodes.
    amf_node *release() {
        amf_node *r = root;
        root = nullptr;
        return r;
    }
};

// Consumes the child in every case, so callers can pass a freshly made node straight in, even a
// null one from a failed allocation, and need no cleanup.
bool add(amf_node *parent, amf_node *child) {
    if (!parent || !child) {
        amf__free(child);
        return false;
    }
    if (amf__append(parent, child)) {
        amf__free(child);
        return false;
    }
    return true;
}

amf_node *str(const char *s, uint64_t n) {
    return amf__new_node(amf_kind_string, s, static_cast<unsigned>(n));
}
amf_node *str(const char *s) {
    return str(s, strlen(s));
}
amf_node *num(double d) {
    return amf__new_node(amf_kind_number, d);
}
amf_node *boolean(bool b) {
    return amf__new_node(amf_kind_boolean, b ? 1 : 0);
}
amf_node *null_node() {
    return amf__new_node(amf_kind_null);
}

// Adds a named value to an object and consumes the value like add(). Until the pair exists the
// value is freed here; afterwards it belongs to the pair, which add() frees on failure.
bool prop(amf_node *obj, const char *name, amf_node *value) {
    if (!value) return false;
    amf_node *pair = amf__new_node(amf_kind_pair, name, static_cast<unsigned>(strlen(name)), value);
    if (!pair) {
        amf__free(value);
        return false;
    }
    return add(obj, pair);
}

// The k-th value of a command as a string (length, or -1 when absent or not a string).
int64_t arg_str(amf_node *cmd, uint64_t k, const char **text) {
    // Positions count from 1: the command name is 1, the transaction id 2, the command object 3
    // and the first real argument 4. The text belongs to the tree and goes away with it, so
    // anything kept longer has to be copied.
    amf_node *n = nullptr;
    if (amf__get_kchild(cmd, k, &n) != 0) return -1;
    return amf__get_str(n, text);
}
bool arg_num(amf_node *cmd, uint64_t k, double *out) {
    amf_node *n = nullptr;
    return amf__get_kchild(cmd, k, &n) == 0 && amf__get_num(n, out) == 0;
}
amf_node *arg_obj(amf_node *cmd, uint64_t k) {
    amf_node *n = nullptr;
    if (amf__get_kchild(cmd, k, &n) != 0) return nullptr;
    // Peers send property lists either as a plain object or as an ECMA array. Both are accepted,
    // and any other kind counts as absent.
    return n->kind == amf_kind_object || n->kind == amf_kind_ecma_array ? n : nullptr;
}
int64_t obj_str(amf_node *obj, const char *name, const char **text) {
    amf_node *v = nullptr;
    if (!obj || amf__get_obj_child(obj, name, strlen(name), &v) != 0 || !v) return -1;
    return amf__get_str(v, text);
}

// Replaces an owned string with a terminated copy of len bytes. The copy is made before the old
// string is freed, so a failed allocation leaves the old value in place, and src may even point
// into it.
bool set_text(char **dst, const char *src, uint64_t len) {
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p) return false;
    if (len) memcpy(p, src, len);
    p[len] = 0;
    free(*dst);
    *dst = p;
    return true;
}

// Queues a finished tree as a command; frees it.
int send_cmd(rtmp_conn *conn, tree &t, uint64_t csid, uint64_t stream_id, const char *what) {
    // A tree that was not fully built is never encoded. The nodes stay with t, and its destructor
    // in the calling function releases them.
    if (!t.ok || rtmp__ctl_build_cmd(conn, t.root, csid, stream_id)) {
        MLOG_T(1, "err: rtmp__ctl(conn[%p]) failed when build [%s] tree. %s:%d\n", static_cast<void *>(conn),
               what, MLOG_AT);
        return -1;
    }
    return 0;
}

// ["name", txn, null] with room for more.
void cmd_head(tree &t, const char *name, double txn) {
    t.ok = t.ok && add(t.root, str(name)) && add(t.root, num(txn)) && add(t.root, null_node());
}

int send_user_ctl(rtmp_conn *conn, uint16_t type, uint32_t data, uint32_t buffer_len = 0) {
    rtmp_user_ctrl uc{type, data, buffer_len};
    return rtmp__ctl_build_usr_ctl(conn, &uc);
}

// The onStatus command of the server, on chunk stream 4, message stream 1.
int send_status(rtmp_conn *conn, const char *code, const std::string &desc, const char *details,
                const char *clientid) {
    tree t;
    cmd_head(t, "onStatus", 0);
    tree info(amf_kind_object);
    info.ok = info.ok && prop(info.root, "level", str("status")) && prop(info.root, "code", str(code)) &&
              prop(info.root, "description", str(desc.data(), desc.size()));
    // The property is left out altogether when there are no details. on_play passes the stream
    // name here, while publish and unpublish pass null.
    if (details) info.ok = info.ok && prop(info.root, "details", str(details));
    info.ok = info.ok && prop(info.root, "clientid", str(clientid));
    t.ok = t.ok && info.ok && add(t.root, info.release());
    return send_cmd(conn, t, csid_status, 1, "onStatus");
}

// Limits a text that contains a name chosen by the peer. The limit counts bytes, not characters.
std::string cut(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

const char *state_step(uint64_t state) {
    switch (state) {
        case rtmp_state_c_connect:
            return "[connect] error response";
        case rtmp_state_c_create:
            return "[createStream] error response";
        case rtmp_state_play:
            return "[play] error response";
        case rtmp_state_publish:
            return "[Publish] error response";
        default:
            return nullptr;
    }
}

// A peer's number as an integer within [lo, hi] (NaN gives lo): casting a double that does
// not fit is undefined.
int64_t to_int(double d, int64_t lo, int64_t hi) {
    // Written as a negated comparison because every comparison with NaN is false, so NaN falls
    // into this branch. Values inside the range lose their fraction: 3.7 becomes 3.
    if (!(d >= static_cast<double>(lo))) return lo;
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(d);
}

uint64_t load(const uint64_t &v) {
    // An atomic read, so a rate field that another thread updates atomically is never seen half
    // written. Relaxed order is enough for a single number that guards no other data. The cast is
    // there only because atomic_ref takes a non-const object.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(v)).load(std::memory_order_relaxed);
}

// ---- server side

int on_connect(rtmp_conn *conn, amf_node *cmd) {
    if (conn->state != rtmp_state_s_hand2) {
        MLOG_T(1,
               "err: rtmp__ctl_on_connect(conn[%p]) failed with need [c_hand2] state (state[%ld]). %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(conn->state), MLOG_AT);
        return -1;
    }
    amf_node *obj = arg_obj(cmd, 3);
    const char *tc_url = nullptr, *app = nullptr;
    const int64_t tc_len = obj_str(obj, "tcUrl", &tc_url);
    int64_t app_len = obj_str(obj, "app", &app);
    if (tc_len < 0 || app_len < 0) {
        MLOG_T(1, "err: rtmp__ctl_on_connect(conn[%p]) failed with no [tcUrl] or [app]. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    // One trailing separator is dropped, so "live/" is stored as "live" and the full URL does not
    // depend on how the client wrote it.
    if (app_len > 0 && (app[app_len - 1] == '/' || app[app_len - 1] == '\\')) --app_len;
    double encoding = 0;
    amf_node *enc = nullptr;
    if (amf__get_obj_child(obj, "objectEncoding", 14, &enc) == 0 && enc) amf__get_num(enc, &encoding);
    // A missing objectEncoding stays 0, which means AMF0. Out-of-range input lands on a bound that
    // the next test refuses: NaN gives -1 and 1e300 gives 1048576.
    const int64_t enc_int = to_int(encoding, -1, 1 << 20);
    if (enc_int != 0 && enc_int != 3) {
        MLOG_T(1, "err: rtmp__ctl_on_connect(conn[%p]) failed with un-supported amf-version[%ld]. %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(enc_int), MLOG_AT);
        return -1;
    }
    if (!set_text(&conn->info.tc_url, tc_url, static_cast<uint64_t>(tc_len)) ||
        !set_text(&conn->info.app, app, static_cast<uint64_t>(app_len)))
        return -1;
    rtmp_peer_bw bw{2500000, 2};
    if (rtmp__ctl_build_win_ack_size(conn, 2500000) || rtmp__ctl_build_set_peer_bw(conn, &bw) ||
        send_user_ctl(conn, rtmp_uc_stream_begin, 0))
        return -1;
    tree t;
    t.ok = t.ok && add(t.root, str("_result")) && add(t.root, num(1.0));
    tree props(amf_kind_object);
    props.ok = props.ok && prop(props.root, "fmsVer", str("FMS/3,5,1,516")) &&
               prop(props.root, "developer", str(k_developer)) &&
               prop(props.root, "capabilities", num(31.0)) && prop(props.root, "mode", num(1.0));
    tree info(amf_kind_object);
    tree data(amf_kind_ecma_array);
    data.ok = data.ok && prop(data.root, "version", str("3,5,1,516"));
    info.ok = info.ok && prop(info.root, "level", str("status")) &&
              prop(info.root, "code", str("NetConnection.Connect.Success")) &&
              prop(info.root, "description", str("Connection succeeded.")) &&
              prop(info.root, "objectEncoding", num(static_cast<double>(enc_int))) && data.ok &&
              prop(info.root, "data", data.release());
    // Each release() stands behind its own ok check, so a tree that is not attached here is still
    // freed by its destructor.
    t.ok = t.ok && props.ok && add(t.root, props.release()) && info.ok && add(t.root, info.release());
    if (send_cmd(conn, t, csid_cmd, 0, "_result(connect)")) return -1;
    tree bwdone;
    cmd_head(bwdone, "onBWDone", 0);
    if (send_cmd(conn, bwdone, csid_cmd, 0, "onBWDone")) return -1;
    conn->state = rtmp_state_s_connected;
    return 0;
}

// Accepted once, directly after connect. The reply repeats the client's transaction id, by which
// the client finds the matching request, and announces stream id 1, on which status and media
// messages are sent later.
int on_create_stream(rtmp_conn *conn, amf_node *cmd) {
    double txn = 0;
    if (conn->state != rtmp_state_s_connected || !arg_num(cmd, 2, &txn)) {
        MLOG_T(1,
               "err: rtmp__ctl_on_create_stream(conn[%p]) failed with [createStream] msg must followed by "
               "[result -- connect]. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    tree t;
    cmd_head(t, "_result", txn);
    t.ok = t.ok && add(t.root, num(1.0));
    if (send_cmd(conn, t, csid_cmd, 0, "_result(createStream)")) return -1;
    conn->state = rtmp_state_s_created;
    return 0;
}

std::string client_id() {
    std::string id;
    // Makes eight lowercase letters from the millisecond clock; the changing modulus makes them
    // differ. At tick 5000 the first is 5000 % 1023 = 908, 908 % 26 = 24, a 'y', and the second is
    // 5000 % 1028 = 888, 888 % 26 = 4, an 'e'. Two calls in the same millisecond can give the same
    // id, so it is no unique key.
    for (int i = 0; i < 8; ++i)
        id.push_back(static_cast<char>('a' + (mtime_tick_ms() % (1023 + 5 * i)) % 26));
    return id;
}

// Calls on_req with {"open", method, {"url": url}}; 0, or -1 when it failed or the connection
// was destroyed meanwhile.
int open_req(rtmp_conn *conn, const char *method) {
    json_object *params = json_create_object(nullptr, 0, nullptr);
    const char *url = conn->info.url ? conn->info.url : "";
    if (!params || !json_create_string(params, 3, "url", strlen(url), url)) {
        json_destroy(params);
        return -1;
    }
    const int r = rtmp__conn_on_req(conn, "open", method, params);
    // The parameters belong to this function, so the callback has to copy whatever it wants to
    // keep.
    json_destroy(params);
    // Returns before conn is touched, because after a failure the connection may no longer exist.
    if (r != rtmp_cb_ok) return -1;
    conn->opened = true;
    return 0;
}

// Server side of play. A wrong state is only logged here and the request still goes ahead, unlike
// in on_publish, which refuses it.
int on_play(rtmp_conn *conn, amf_node *cmd) {
    if (!conn->is_server) return 0;
    if (conn->state != rtmp_state_s_created)
        MLOG_T(
            2,
            "[%s] warn: rtmp__ctl_on_play(conn[%p]) [play] msg should followed by [result -- createStream]. "
            "%s:%d\n",
            mtime_to_str(0), static_cast<void *>(conn), MLOG_AT);
    conn->mode = rtmp_mode_play;
    const char *name = nullptr;
    const int64_t len = arg_str(cmd, 4, &name);
    // Rejects a missing or non-string name (-1), an empty one and one over 4095 bytes, before the
    // length is cast to an unsigned type.
    if (len < 1 || len > 4095) {
        MLOG_T(1, "err: rtmp__ctl_on_play(conn[%p]) failed with stream name length[%ld]. %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    if (!set_text(&conn->info.stream_name, name, static_cast<uint64_t>(len)) ||
        rtmp__ctl_get_full_url(&conn->info))
        return -1;
    const std::string n(name, static_cast<size_t>(len));
    if (send_user_ctl(conn, rtmp_uc_stream_begin, 1)) return -1;
    conn->chunk.write_chunk_size = 4096;
    if (rtmp__ctl_build_set_chunk_size(conn, 4096)) return -1;
    const std::string id = client_id();
    // A name of 4095 bytes would make a description of 4112 bytes, which is cut to 2046. The
    // details field still carries the whole name.
    if (send_status(conn, "NetStream.Play.Start", cut("Started playing " + n + ".", 2046), n.c_str(),
                    id.c_str()))
        return -1;
    tree access;
    access.ok = access.ok && add(access.root, str("|RtmpSampleAccess")) && add(access.root, boolean(false)) &&
                add(access.root, boolean(false));
    if (!access.ok || rtmp__ctl_build_data(conn, access.root, csid_status)) return -1;
    // Set before the application hears of the request, so a callback that looks at the connection
    // finds it playing, with the start messages already queued ahead of any media.
    conn->state = rtmp_state_play;
    if (open_req(conn, "play")) {
        MLOG_T(1, "err: rtmp__ctl_on_play(conn[%p]) failed when invoke server_play_on_req(). %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    return 0;
}

// Server side of publish. It insists on a preceding createStream, so a second publish on the same
// connection fails.
int on_publish(rtmp_conn *conn, amf_node *cmd) {
    if (!conn->is_server) return 0;
    const char *name = nullptr;
    const int64_t len = arg_str(cmd, 4, &name);
    if (conn->state != rtmp_state_s_created || len < 1 || len > 4095) {
        MLOG_T(1, "err: rtmp__ctl_on_publish(conn[%p]) failed with state[%ld] name length[%ld]. %s:%d\n",
               static_cast<void *>(conn), static_cast<long>(conn->state), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    conn->mode = rtmp_mode_publish_live;
    if (!set_text(&conn->info.stream_name, name, static_cast<uint64_t>(len)) ||
        rtmp__ctl_get_full_url(&conn->info))
        return -1;
    const std::string n(name, static_cast<size_t>(len));
    if (send_user_ctl(conn, rtmp_uc_stream_begin, 1)) return -1;
    if (send_status(conn, "NetStream.Publish.Start", cut(n + " is now published.", 2046), nullptr,
                    "abcdefgh"))
        return -1;
    // From here on receives_media() is true and incoming audio and video reach the data callback.
    // This comes before open_req, so the callback already runs in the publish state.
    conn->state = rtmp_state_publish;
    if (open_req(conn, "publish")) {
        MLOG_T(1, "err: rtmp__ctl_on_publish(conn[%p]) failed when invoke server_publish_on_req(). %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    return 0;
}

int on_delete_stream(rtmp_conn *conn, amf_node *) {
    if (!conn->is_server) return 0;
    std::string name = conn->info.stream_name ? conn->info.stream_name : "";
    // Everything up to the first colon is a prefix and is dropped for the texts: "live:cam"
    // becomes "cam".
    if (auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
    // The texts are limited to 63 bytes. "Stopped recording " takes 18 of them, which leaves 45
    // for the name.
    if (send_status(conn, "NetStream.Record.Stop", cut("Stopped recording " + name, 63), nullptr,
                    "abcdefgh") ||
        send_status(conn, "NetStream.Unpublish.Success", cut(name + " is now unpublished.", 63), nullptr,
                    "abcdefgh"))
        return -1;
    // The connection stays open, but media that still arrives is now ignored, because
    // receives_media() wants the publish state.
    conn->state = rtmp_state_unpublished;
    return 0;
}

// Commands a publisher sends around publish: releaseStream and FCPublish are answered when
// they carry a transaction id (some publishers wait for that), FCUnpublish needs nothing.
int on_publish_helper(rtmp_conn *conn, amf_node *cmd) {
    double txn = 0;
    // A missing transaction id or one of 0 or less means the sender expects no answer.
    if (!conn->is_server || !arg_num(cmd, 2, &txn) || txn <= 0) return 0;
    tree t;
    cmd_head(t, "_result", txn);
    t.ok = t.ok && add(t.root, amf__new_node(amf_kind_undefined));
    return send_cmd(conn, t, csid_cmd, 0, "_result") ? -1 : 0;
}

int on_accept(rtmp_conn *, amf_node *) {
    return 0;
}

// ---- client side

int send_create_stream(rtmp_conn *conn) {
    tree t;
    cmd_head(t, "createStream", 2.0);
    return send_cmd(conn, t, csid_cmd, 0, "createStream");
}

// Client side: moves the handshake on by one step for each _result. The first one answers connect
// and triggers createStream, the second brings the stream id and triggers play or publish. Which
// request was answered is told by conn->state, not by the transaction id.
int on_result(rtmp_conn *conn, amf_node *cmd) {
    if (conn->is_server) return 0;
    if (conn->state == rtmp_state_c_connect) {
        if (send_create_stream(conn)) return -1;
        conn->state = rtmp_state_c_create;
        return 0;
    }
    if (conn->state != rtmp_state_c_create) {
        MLOG_T(2, "[%s] warn: rtmp__ctl_on_result(conn[%p]) un-supported cmd[%d] return value. %s:%d\n",
               mtime_to_str(0), static_cast<void *>(conn), static_cast<int>(conn->state), MLOG_AT);
        return 0;
    }
    double id = 0;
    // The negated range test also refuses NaN, and it makes the later cast of id to an integer
    // well defined.
    if (!arg_num(cmd, 4, &id) || !(id >= 0 && id <= UINT32_MAX)) {
        MLOG_T(
            1,
            "err: rtmp__ctl_on_result(conn[%p]) failed with no stream id in [createStream] result. %s:%d\n",
            static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    conn->stream_id = id;
    if (send_user_ctl(conn, rtmp_uc_set_buffer_length, 0, 2000)) return -1;
    const char *name = conn->info.stream_name ? conn->info.stream_name : "";
    tree t;
    if (conn->mode == rtmp_mode_play) {
        cmd_head(t, "play", 0);
        t.ok = t.ok && add(t.root, str(name)) && add(t.root, num(-2.0)) && add(t.root, num(-1.0)) &&
               add(t.root, boolean(false));
        if (send_cmd(conn, t, csid_play, static_cast<uint64_t>(id), "play")) return -1;
        // The state changes when the request is queued, not when the peer confirms it. A refusal
        // arrives later as an onStatus with level "error".
        conn->state = rtmp_state_play;
        return 0;
    }
    cmd_head(t, "publish", 0);
    t.ok = t.ok && add(t.root, str(name)) &&
           add(t.root, str(conn->mode == rtmp_mode_publish_record ? "record" : "live"));
    if (send_cmd(conn, t, csid_cmd, 1, "publish") || send_user_ctl(conn, rtmp_uc_stream_begin, 1)) return -1;
    conn->state = rtmp_state_publish;
    return 0;
}

// Client side: "error" ends the connection, and other levels are accepted only while playing or
// publishing. An info argument that is missing or not an object leaves level, code and description
// absent, which is not by itself an error.
int on_onstatus(rtmp_conn *conn, amf_node *cmd) {
    if (conn->is_server) return 0;
    amf_node *info = arg_obj(cmd, 4);
    const char *level = nullptr, *code = nullptr, *desc = nullptr;
    const int64_t level_len = obj_str(info, "level", &level);
    int64_t code_len = obj_str(info, "code", &code);
    int64_t desc_len = obj_str(info, "description", &desc);
    if (code_len < 0) code_len = 0, code = "";
    if (desc_len < 0) desc_len = 0, desc = "";
    // A refused play or publish (a name already published, say) must end the connection: the
    // peer will never send what the client waits for.
    if (level_len == 5 && memcmp(level, "error", 5) == 0) {
        // Keeps the peer's reason for whoever closes the connection. snprintf cuts it to the size
        // of close_code and terminates it; the precision is needed because the text is handled by
        // length.
        snprintf(conn->close_code, sizeof conn->close_code, "%.*s", static_cast<int>(code_len), code);
        MLOG_T(1,
               "err: rtmp__ctl_on_onstatus(conn[%p]) failed with level[error] code[%.*s] description[%.*s]. "
               "%s:%d\n",
               static_cast<void *>(conn), static_cast<int>(code_len), code, static_cast<int>(desc_len), desc,
               MLOG_AT);
        return -1;
    }
    if (conn->state == rtmp_state_play || conn->state == rtmp_state_publish) return 0;
    MLOG_T(2, "[%s] warn: rtmp__ctl_on_onstatus(conn[%p]) un-supported state[%d] return value. %s:%d\n",
           mtime_to_str(0), static_cast<void *>(conn), static_cast<int>(conn->state), MLOG_AT);
    return -1;
}

// ---- both sides

int on_error(rtmp_conn *conn, amf_node *) {
    if (const char *step = state_step(conn->state))
        MLOG_T(1, "err: rtmp__ctl_on_error(conn[%p]) failed with %s. %s:%d\n", static_cast<void *>(conn),
               step, MLOG_AT);
    else
        MLOG_T(1,
               "err: rtmp__ctl_on_error(conn[%p]) failed with un-expected error response type[%d]. %s:%d\n",
               static_cast<void *>(conn), static_cast<int>(conn->state), MLOG_AT);
    return -1;
}

int on_close_stream(rtmp_conn *, amf_node *) {
    // The peer is finished with the stream: an orderly end, not a failure.
    return 1;
}

// The requested rate of an "mbw" ctrl, within the connection's limits.
int64_t clamp_kbps(rtmp_conn *conn, uint64_t n) {
    const uint64_t lo = load(conn->min_kbps), hi = load(conn->max_kbps);
    if (n < lo) return static_cast<int64_t>(lo);
    if (n > hi) return static_cast<int64_t>(hi);
    return static_cast<int64_t>(n);
}

// Turns a "ctrl" command into an application request: sub_type becomes the method, and the
// properties of data become JSON parameters. For "mbw" the kbps value is replaced by a rate worked
// out from the connection's own limits.
int on_ctrl(rtmp_conn *conn, amf_node *cmd) {
    amf_node *body = arg_obj(cmd, 4);
    const char *sub = nullptr;
    const int64_t sub_len = obj_str(body, "sub_type", &sub);
    if (sub_len <= 0) {
        MLOG_T(1, "err: rtmp__ctl_on_ctrl(conn[%p]) failed with no [sub_type]. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    const std::string sub_type(sub, static_cast<size_t>(sub_len));
    const bool mbw = sub_type == "mbw";
    json_object *json = nullptr;
    amf_node *data = nullptr;
    amf__get_obj_child(body, "data", 4, &data);
    // Text that does not parse as a number falls back to this, the last kbps value seen in the
    // same message, or 0 if there was none.
    int64_t last_kbps = 0;
    if (data && (data->kind == amf_kind_object || data->kind == amf_kind_ecma_array) && data->u.child) {
        amf_node *p = data->u.child;
        do {
            amf_node *v = p->pair_value;
            const char *name = p->value.name;
            const uint64_t name_len = p->u.len;
            // Numbers and non-empty strings are forwarded; other kinds and empty strings are
            // skipped. The JSON object is created with the first usable property, so the callback
            // gets null when there is none.
            if (v && (v->kind == amf_kind_number || (v->kind == amf_kind_string && v->u.len > 0))) {
                if (!json && !(json = json_create_object(nullptr, 0, nullptr))) return rtmp_ctrl_err_member;
                json_object *made = nullptr;
                if (mbw && name_len == 4 && memcmp(name, "kbps", 4) == 0) {
                    int64_t k = last_kbps;
                    if (v->kind == amf_kind_number) {
                        k = to_int(v->value.num, 0, INT32_MAX);
                    } else {
                        int64_t parsed = 0;
                        if (pack_str2long(v->value.text, v->value.text + v->u.len, &parsed) == 0) k = parsed;
                    }
                    last_kbps = k;
                    // Stores the wish before any limit is applied, with 0 standing for no wish.
                    conn->req_kbps = k > 0 ? static_cast<uint64_t>(k) : 0;
                    const uint64_t cur = load(conn->cur_kbps), req = conn->req_kbps;
                    // Takes the smaller of the current and requested rate, where 0 means unknown
                    // and lets the other one through. With a current rate of 3000, a request for
                    // 2000 and limits of 500 to 1500, this gives 2000 and the clamp makes it 1500.
                    const uint64_t n = cur == 0 ? req : req == 0 ? cur : (cur < req ? cur : req);
                    made = json_create_long(json, name_len, name, clamp_kbps(conn, n));
                } else if (v->kind == amf_kind_number) {
                    made = json_create_double(json, name_len, name, v->value.num);
                } else {
                    made = json_create_string(json, name_len, name, v->u.len, v->value.text);
                }
                if (!made) {
                    json_destroy(json);
                    return v->kind == amf_kind_number ? rtmp_ctrl_err_json_number : rtmp_ctrl_err_json_string;
                }
            }
            // The children form a ring without a null end, so the loop runs until it is back at
            // the first one. That is why an empty object is excluded beforehand.
            p = p->next;
        } while (p != data->u.child);
    }
    const int r = rtmp__conn_on_req(conn, "ctrl", sub_type.c_str(), json);
    // The callback may have destroyed the connection, so from here on conn is only printed as an
    // address. The text in sub belongs to the command tree, which is still alive.
    json_destroy(json);
    if (r != rtmp_cb_ok) {
        MLOG_T(1, "err: rtmp__ctl_on_ctrl(conn[%p]) failed when on_req[ctrl][%*.*s]. %s:%d\n",
               static_cast<void *>(conn), static_cast<int>(sub_len), static_cast<int>(sub_len), sub, MLOG_AT);
        return rtmp_ctrl_err_on_req;
    }
    return 0;
}

struct command {
    const char *name;
    int (*handler)(rtmp_conn *, amf_node *);
};

// Searched from the top, with names matched exactly, including case. An entry that maps to
// on_accept behaves like an unknown command but avoids the warning. The failure log prints the
// position in this table, counted from 1.
const command commands[] = {
    {"connect", on_connect},
    {"Call", on_accept},
    {"createStream", on_create_stream},
    {"play", on_play},
    {"play2", on_accept},
    {"deleteStream", on_delete_stream},
    {"receiveAudio", on_accept},
    {"receiveVideo", on_accept},
    {"publish", on_publish},
    {"seek", on_accept},
    {"pause", on_accept},
    {"onBWDone", on_accept},
    {"_error", on_error},
    {"_result", on_result},
    {"onStatus", on_onstatus},
    {"closeStream", on_close_stream},
    {"ctrl", on_ctrl},
    // What publishers send around publish.
    {"releaseStream", on_publish_helper},
    {"FCPublish", on_publish_helper},
    {"FCUnpublish", on_accept},
};

}  // namespace

// Runs the built-in handler for a decoded command. An unknown name is only a warning, so peers
// with extensions of their own stay connected, while a command whose first value is not a string
// fails.
int rtmp__ctl_dispatch_cmd(rtmp_conn *conn, amf_node *cmd) {
    const char *name = nullptr;
    const int64_t len = arg_str(cmd, 1, &name);
    if (len < 0) {
        MLOG_T(1, "err: rtmp__ctl_on_amf0_cmd(conn[%p]) failed with get amf tree info. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    for (const command &c : commands) {
        // Lengths are compared first, so memcmp stays within both strings and "play" does not
        // match "play2".
        if (strlen(c.name) != static_cast<uint64_t>(len) ||
            memcmp(c.name, name, static_cast<size_t>(len)) != 0)
            continue;
        const int r = c.handler(conn, cmd);
        if (r < 0) {
            MLOG_T(1, "err: rtmp__ctl_on_amf0_cmd(conn[%p]) failed with on (%ld)[%s]. %s:%d\n",
                   static_cast<void *>(conn), static_cast<long>(&c - commands + 1), c.name, MLOG_AT);
            return -1;
        }
        // Passes on 0 or a positive result such as the 1 of closeStream, so an orderly end stays
        // distinct from the failures that became -1 above.
        return r;
    }
    MLOG_T(2, "[%s] warn: rtmp__ctl_on_amf0_cmd() meet un-recognized cmd [%.*s]. %s:%d\n", mtime_to_str(0),
           static_cast<int>(len), name, MLOG_AT);
    return 0;
}

int rtmp__ctl_on_amf0_cmd(rtmp_conn *conn, rtmp_msg *msg, bool amf3) {
    amf_node *tree = nullptr;
    if (!conn || !msg || rtmp__decode_cmd(msg->payload, msg->len, amf3, &tree)) {
        MLOG_T(1, "err: rtmp__ctl_on_amf0_cmd(conn[%p]) failed with get amf tree info. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    // A connection's own on_cmd hook replaces the built-in dispatch entirely. The tree is lent for
    // the duration of the call and freed on the next line, so neither path may keep pointers into
    // it. conn is not used after the call, since a handler may have destroyed it.
    const int r = conn->on_cmd ? conn->on_cmd(conn, tree) : rtmp__ctl_dispatch_cmd(conn, tree);
    amf__free(tree);
    return r;
}

// First step of the client side: sends connect with transaction id 1 and leaves the state in which
// on_result expects the answer. The mode must be set beforehand, as it selects between the
// player's and the publisher's set of properties.
int rtmp__ctl_build_connect(rtmp_conn *conn) {
    if (!conn) return -1;
    const char *path = conn->info.app ? conn->info.app : "";
    // One leading slash is dropped, so "/live" is sent as "live".
    if (*path == '/') ++path;
    const char *tc_url = conn->info.tc_url ? conn->info.tc_url : "";
    tree t;
    t.ok = t.ok && add(t.root, str("connect")) && add(t.root, num(1.0));
    tree o(amf_kind_object);
    if (conn->mode == rtmp_mode_play) {
        o.ok = o.ok && prop(o.root, "app", str(path)) && prop(o.root, "flashVer", str("WIN 10,0,2,54")) &&
               prop(o.root, "developer", str(k_developer)) && prop(o.root, "swfUrl", str(k_swf_url)) &&
               prop(o.root, "tcUrl", str(tc_url)) && prop(o.root, "fpad", boolean(false)) &&
               prop(o.root, "capabilities", num(15.0)) && prop(o.root, "audioCodecs", num(4095.0)) &&
               prop(o.root, "videoCodecs", num(255.0)) && prop(o.root, "videoFunction", num(1.0)) &&
               prop(o.root, "pageUrl", amf__new_node(amf_kind_undefined)) &&
               prop(o.root, "objectEncoding", num(0.0));
    } else {
        o.ok = o.ok && prop(o.root, "app", str(path)) && prop(o.root, "developer", str(k_developer)) &&
               prop(o.root, "tcUrl", str(tc_url)) && prop(o.root, "audioCodecs", num(4095.0)) &&
               prop(o.root, "videoFunction", num(255.0)) && prop(o.root, "objectEncoding", num(0.0));
    }
    t.ok = t.ok && o.ok && add(t.root, o.release());
    if (send_cmd(conn, t, csid_cmd, 0, "connect")) return -1;
    conn->state = rtmp_state_c_connect;
    return 0;
}

// Builds the command that on_ctrl reads on the other side: name, 0 and null, followed by an object
// with sub_type and data as the fourth value. The request is only read and stays with the caller.
int rtmp__ctl_build_ctrl(rtmp_conn *conn, const rtmp_req *req) {
    if (!conn || !req) return rtmp_ctrl_err_tree;
    tree t;
    cmd_head(t, "ctrl", 0);
    if (!t.ok) return rtmp_ctrl_err_tree;
    tree body(amf_kind_object);
    tree data(amf_kind_object);
    if (!body.ok || !data.ok) return rtmp_ctrl_err_tree;
    if (!prop(body.root, "sub_type", str(req->method.data ? req->method.data : "", req->method.len)))
        return rtmp_ctrl_err_member;
    json_object *params = req->params;
    if (params && params->type == JSON_OBJECT && params->children) {
        json_object *m = params->children;
        do {
            // Only string parameters are carried over; others are left out without an error.
            if (m->type == JSON_STRING && m->name.data) {
                // Copied to get a terminator, because prop() measures the name with strlen.
                std::string name(m->name.data, m->name.len);
                if (!prop(data.root, name.c_str(), str(m->value.data ? m->value.data : "", m->value.len)))
                    return rtmp_ctrl_err_member;
            }
            m = m->next;
        } while (m != params->children);
    }
    // data is released into prop(), which consumes it even on failure, and body is released only
    // if that succeeded. Whatever is not released is freed by its tree.
    if (!prop(body.root, "data", data.release()) || !add(t.root, body.release())) return rtmp_ctrl_err_member;
    if (rtmp__ctl_build_cmd(conn, t.root, csid_cmd, 0)) return rtmp_ctrl_err_queue;
    return 0;
}

// Joins app and stream name into info->url with exactly one slash at the seam: "live" and "cam"
// give "/live/cam", "/live/" and "cam" give the same, and an empty app gives "/cam". on_play and
// on_publish call it after storing the stream name, because open_req passes the result to the
// application.
int rtmp__ctl_get_full_url(rtmp_conn_info *info) {
    if (!info) return -1;
    std::string url = "/";
    const char *app = info->app ? info->app : "";
    url += app[0] == '/' ? app + 1 : app;
    if (url.back() != '/') url += '/';
    url += info->stream_name ? info->stream_name : "";
    // Room for the longest app and stream name a peer may send (4095 bytes each).
    if (url.size() > 8191) {
        MLOG_T(1, "err: rtmp__ctl_get_full_url() failed with buf too less. %s:%d\n", MLOG_AT);
        return -1;
    }
    // The previous URL is replaced only here, so a failure leaves it as it was.
    return set_text(&info->url, url.data(), url.size()) ? 0 : -1;
}
