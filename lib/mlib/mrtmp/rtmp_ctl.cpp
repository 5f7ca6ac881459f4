#include "mrtmp/rtmp_ctl.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "mcore/mtime.h"
#include "mcore/net_ex.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_ctl")

namespace {

enum : uint64_t { csid_ctl = 2, csid_video = 4, csid_audio = 16, media_stream_id = 1 };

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
    conn->chunk.read_chunk_size = size;
    return 0;
}

int on_ignore(rtmp_conn *, rtmp_msg *) {
    return 0;
}

int on_user_ctl(rtmp_conn *conn, rtmp_msg *msg) {
    rtmp_user_ctrl uc{};
    if (rtmp__decode_user_ctrl(msg->payload, msg->len, &uc)) return -1;
    switch (uc.evt_type) {
        case rtmp_uc_stream_eof:
            return 1;
        case rtmp_uc_ping_request: {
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
    conn->chunk.since_ack = 0;
    return 0;
}

int on_set_peer_bw(rtmp_conn *conn, rtmp_msg *msg) {
    rtmp_peer_bw bw{};
    if (rtmp__decode_set_peer_bw(msg->payload, msg->len, &bw)) return -1;
    return rtmp__ctl_build_win_ack_size(conn, bw.window) ? -1 : 0;
}

bool receives_media(const rtmp_conn *conn) {
    return conn->is_server ? conn->state == rtmp_server_state_publishing
                           : conn->state == rtmp_client_state_playing;
}

int on_media(rtmp_conn *conn, rtmp_msg *msg) {
    if (!receives_media(conn) || !conn->on_data) return 0;
    return conn->on_data(conn, msg);
}

int on_audio(rtmp_conn *conn, rtmp_msg *msg) {
    return msg->len == 0 ? 0 : on_media(conn, msg);
}

int on_cmd_payload(rtmp_conn *conn, const uint8_t *payload, uint64_t len, bool amf3) {
    amf_node *tree = nullptr;
    if (rtmp__decode_cmd(payload, len, amf3, &tree)) {
        MLOG_T(1, "err: rtmp__ctl_on_amf0_cmd(conn[%p]) failed when decode command. %s:%d\n",
               static_cast<void *>(conn), MLOG_AT);
        return -1;
    }
    int r = conn->on_cmd ? conn->on_cmd(conn, tree) : 0;
    amf__free(tree);
    return r;
}

int on_amf0_cmd(rtmp_conn *conn, rtmp_msg *msg) {
    return on_cmd_payload(conn, msg->payload, msg->len, false);
}
int on_amf3_cmd(rtmp_conn *conn, rtmp_msg *msg) {
    return on_cmd_payload(conn, msg->payload, msg->len, true);
}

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

uint64_t rd24(const uint8_t *p) {
    return (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[1]) << 8) | p[2];
}

int on_aggregate(rtmp_conn *conn, rtmp_msg *msg) {
    const uint64_t len = msg->len;
    const uint8_t *p = msg->payload;
    const uint64_t agg_ts = msg->timestamp;
    uint64_t off = 0, first_ts = 0;
    bool first = true;
    while (off < len) {
        // Every sub-message must lie wholly inside the payload: header, body and back pointer.
        if (len - off < 11 || len - off - 11 < rd24(p + off + 1) + 4) {
            MLOG_T(1,
                   "err: rtmp__ctl_on_aggregate(conn[%p]) failed with sub-message over payload[%ld:%ld]. "
                   "%s:%d\n",
                   static_cast<void *>(conn), static_cast<long>(off), static_cast<long>(len), MLOG_AT);
            return -1;
        }
        const uint8_t *h = p + off;
        rtmp_msg sub{};
        sub.type = h[0];
        sub.len = rd24(h + 1);
        const uint64_t ts = rd24(h + 4);
        sub.stream_id = rd24(h + 8);
        sub.chunk_id = msg->chunk_id;
        sub.payload = const_cast<uint8_t *>(h + 11);
        if (first) {
            first_ts = ts;
            first = false;
        }
        sub.timestamp = agg_ts + (ts - first_ts);
        // An aggregate inside an aggregate would recurse once per 15 payload bytes.
        if (sub.type == rtmp_msg_aggregate) {
            MLOG_T(1, "err: rtmp__ctl_on_aggregate(conn[%p]) failed with nested aggregate. %s:%d\n",
                   static_cast<void *>(conn), MLOG_AT);
            return -1;
        }
        off += 11 + sub.len + 4;
        if (rtmp__ctl_on_msg(conn, &sub) != 0) {
            conn->cur_msg = msg;
            return -1;
        }
        conn->cur_msg = msg;
    }
    return 0;
}

using handler = int (*)(rtmp_conn *, rtmp_msg *);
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

int rtmp__ctl_conn_init(rtmp_conn *conn, int64_t fd, int64_t poll, uint64_t poll_data, bool is_server) {
    if (!conn) return -1;
    memset(static_cast<void *>(conn), 0, sizeof *conn);
    conn->fd = fd;
    conn->poll = poll;
    conn->poll_data = poll_data;
    conn->is_server = is_server;
    return rtmp__chunk_init(&conn->chunk);
}

int rtmp__ctl_conn_release(rtmp_conn *conn) {
    if (!conn) return -1;
    return rtmp__chunk_free(&conn->chunk);
}

int rtmp__ctl_append_msg(rtmp_conn *conn, const rtmp_msg *msg) {
    if (!conn || !msg) {
        MLOG_T(1, "err: rtmp__ctl_append_msg(conn[%p], msg[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), static_cast<const void *>(msg), MLOG_AT);
        return -1;
    }
    if (!conn->writing) {
        if (set_interest(conn, netx_ev_read | netx_ev_write | netx_ev_except)) return -1;
        conn->writing = true;
    }
    return rtmp__chunk_append_msg(&conn->chunk, msg);
}

int rtmp__ctl_send(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    while (c->out_head) {
        bnode *n = c->out_head;
        const uint64_t rest = n->size - c->out_first_sent;
        ssize_t r = send(static_cast<int>(conn->fd), n->data + c->out_first_sent, rest, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
            if (errno == ECONNRESET) return 1;
            MLOG_T(1, "err: rtmp__ctl_send() failed meet err(%d) when send(). %s:%d\n", errno, MLOG_AT);
            return -1;
        }
        if (r == 0) return 1;
        c->sent += static_cast<uint64_t>(r);
        if (static_cast<uint64_t>(r) < rest) {
            c->out_first_sent += static_cast<uint64_t>(r);
            return 0;
        }
        rtmp__chunk_pop_front(c);
    }
    if (conn->writing) {
        if (set_interest(conn, netx_ev_read | netx_ev_except)) return -1;
        conn->writing = false;
    }
    return 0;
}

int rtmp__ctl_recv(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    if (c->avail == 0) c->read_pos = 0;
    uint64_t room = rtmp_recv_buf_size - c->read_pos - c->avail;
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
    c->avail += static_cast<uint64_t>(r);
    c->total_received += static_cast<uint64_t>(r);
    c->since_ack += static_cast<uint64_t>(r);
    return 0;
}

int rtmp__ctl_on_msg(rtmp_conn *conn, rtmp_msg *msg) {
    if (!conn || !msg) return -1;
    handler h = msg->type < std::size(handlers) ? handlers[msg->type] : nullptr;
    if (!h) {
        MLOG_T(1, "err: rtmp__ctl_on_msg() failed with meet un-support msg type[%ld]. %s:%d\n",
               static_cast<long>(msg->type), MLOG_AT);
        return -1;
    }
    conn->cur_msg = msg;
    return h(conn, msg);
}

int rtmp__ctl_check_ack(rtmp_conn *conn) {
    if (!conn) return -1;
    rtmp_chunk *c = &conn->chunk;
    if (c->window_size == 0 || c->since_ack < c->window_size) return 0;
    if (rtmp__ctl_build_ack(conn)) return -1;
    c->since_ack -= c->window_size;
    return 0;
}

int rtmp__ctl_build_ack(rtmp_conn *conn) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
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
    if (!conn || chunk_size == 0 || chunk_size > 0x7FFFFFFFu) {
        MLOG_T(1,
               "err: rtmp__ctl_build_set_chunk_size(conn[%p], size[%u]) failed with invalid param. %s:%d\n",
               static_cast<void *>(conn), chunk_size, MLOG_AT);
        return -1;
    }
    if (rtmp__encode_set_chunk_size(&buf, &len, chunk_size)) return -1;
    if (queue_encoded(conn, buf, len, rtmp_msg_set_chunk_size, csid_ctl, 0, 0)) return -1;
    conn->chunk.write_chunk_size = chunk_size;
    return 0;
}

int rtmp__ctl_build_audio_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp) {
    if (!conn) return -1;
    rtmp_msg m{rtmp_msg_audio, len, timestamp, media_stream_id, csid_audio, const_cast<uint8_t *>(payload)};
    return rtmp__ctl_append_msg(conn, &m);
}

int rtmp__ctl_build_video_data(rtmp_conn *conn, const uint8_t *payload, uint64_t len, uint64_t timestamp) {
    if (!conn) return -1;
    rtmp_msg m{rtmp_msg_video, len, timestamp, media_stream_id, csid_video, const_cast<uint8_t *>(payload)};
    return rtmp__ctl_append_msg(conn, &m);
}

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
