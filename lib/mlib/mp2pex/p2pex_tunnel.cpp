// Tunnels: sending frames, the receive path, establishment by address, the connected state,
// keep-alive and release, and teardown.
#include <arpa/inet.h>

#include <cerrno>
#include <new>

#include "mcore/byte_order.h"
#include "mp2pex/p2pex_internal.h"

namespace {

bool usable(const p2pex_tunnel_cb *t) {
    return p2pex__tag_is(t->tag, p2pex_tag_tunnel);
}

std::string to_string(const len_str &s) {
    return s.data && s.len ? std::string(s.data, s.len) : std::string();
}

#define TUNNEL_LOG(t, n, level, fn, extra_fmt, tail, ...)                                             \
    P2PEX_LOG((t)->inst->proto, n,                                                                    \
              level " %s_tunnel__" fn "( tunnel_cb:" P2PEX_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
              (t)->inst->proto->name, P2PEX_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// Timer callbacks print the peer ids as plain text.
#define TIMER_LOG(t, n, level, fn, tail, ...)                                                               \
    P2PEX_LOG((t)->inst->proto, n,                                                                          \
              level " %s_tunnel__" fn                                                                       \
                    "( tunnel_cb:%p{local_p2pid:%s, remote_p2pid:%s, connect_state:%d} ) " tail " %s:%d\n", \
              (t)->inst->proto->name, static_cast<const void *>(t), (t)->inst->p2pid.c_str(),               \
              (t)->remote_p2pid.c_str(), static_cast<int>((t)->connect_state) __VA_OPT__(, ) __VA_ARGS__,   \
              MLOG_AT)

void stop_timers(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    p2pex__timer_stop(inst, &t->timer_connect);
    p2pex__timer_stop(inst, &t->timer_ack);
    p2pex__timer_stop(inst, &t->timer_transmit);
    p2pex__timer_stop(inst, &t->timer_keepalive);
    p2pex__timer_stop(inst, &t->timer_release);
}

void drop_addr_entries(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    while (!t->addr_entries.empty()) {
        auto *e = static_cast<p2pex_addr_entry *>(t->addr_entries.front());
        t->addr_entries.remove(&e->tnode);
        auto it = inst->addrs.find(p2pex__addr_key(e->addr));
        if (it != inst->addrs.end() && it->second == e) inst->addrs.erase(it);
        delete e;
    }
}

// Releases a record that never became a usable tunnel (creation failures) or has ended.
void tunnel_free(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    if (!t->remote_p2pid.empty()) {
        auto it = inst->tunnels.find(t->remote_p2pid);
        if (it != inst->tunnels.end() && it->second == t) inst->tunnels.erase(it);
    }
    drop_addr_entries(t);
    stop_timers(t);
    inst->transmit.remove(&t->xmit_node);
    inst->destroy_tunnels.remove(&t->destroy_node);
    if (t->socket) {
        t->socket->waiting.remove(&t->wait_node);
        p2pex_socket__release(t->socket);
        t->socket = nullptr;
    }
    p2pex_tunnel__delivery_free(t, true);
    inst->all_tunnels.remove(&t->all_node);
    std::memcpy(t->tag, p2pex_tag_tunnel_freed, 8);
    delete t;
}

uint64_t lane_mask(const p2pex_lane_recv &l) {
    uint64_t mask = 0;
    for (uint16_t i = 0; i < l.span && i < p2pex_lane_span; ++i)
        if (l.slots[(l.start + i) % p2pex_lane_span]) mask |= uint64_t(1) << i;
    return mask;
}

bool own_id(const p2pex_cb *inst, const char *id, uint64_t len) {
    return len == inst->p2pid.size() && std::memcmp(id, inst->p2pid.data(), len) == 0;
}

}  // namespace

// ---- Frames --------------------------------------------------------------------------------

int64_t p2pex_tunnel__send_msg(p2pex_tunnel_cb *t, p2pex_addr *addr, uint8_t type, uint8_t *frame,
                               uint64_t len) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
#define SEND_LOG(tail, ...)                                                                   \
    TUNNEL_LOG(t, 1, "err:", "send_msg", ", addr:%s:%d, msg:%p, msg_len:%d ", tail,           \
               p2pex_addr_ip_text(*addr), p2pex_addr_port(*addr), static_cast<void *>(frame), \
               static_cast<int>(len) __VA_OPT__(, ) __VA_ARGS__)
    t->last_send = inst->now;
    addr->b[1] = 2;
    uint16_t seq = P->seq_none;
    if (t->connect_state == p2pex_state_connected) {
        t->msg_counter = uint16_t((t->msg_counter + 1) % P->seq_modulus);
        seq = t->msg_counter;
    }
    p2pex_socket_cb *s = t->socket;
    if (!s || len < p2pex_frame_head || len > p2pex_frame_max) {
        SEND_LOG("fail when sendto:%d", EINVAL);
        return -1;
    }
    const bool scrambled = t->scramble == 1;
    if (p2pex_frame__seal(P, frame, len, type, seq, scrambled) != 0) {
        SEND_LOG("fail when %s_frame__base_confusion_encode", P->name);
        return -1;
    }
    int64_t result = 0;
    bool queue = !s->send_queue.empty();
    if (!queue) {
        int64_t r = p2pex__sock_send(s, addr, frame, len);
        int e = errno;
        if (r == int64_t(len)) {
            result = 0;
        } else if (r >= 0 || e == EAGAIN || e == EWOULDBLOCK) {
            queue = true;
        } else {
            SEND_LOG("fail when sendto:%d", e);
            result = -1;
        }
    }
    if (queue) {
        const bool was_empty = s->send_queue.empty();
        try {
            s->send_queue.push_back(p2pex_queued{*addr, std::vector<uint8_t>(frame, frame + len)});
            result = int64_t(len);
        } catch (const std::bad_alloc &) {
            SEND_LOG("fail when calloc");
            result = -1;
        }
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

int64_t p2pex__send_msg_release(p2pex_socket_cb *s, const p2pex_addr *addr, bool scrambled) {
    p2pex_cb *inst = s->inst;
    const p2pex_proto *P = inst->proto;
    uint8_t *f = inst->scratch;
    std::memset(f, 0, p2pex_frame_head);
    if (p2pex_frame__seal(P, f, p2pex_frame_head, p2pex_msg_release, P->seq_none, scrambled) != 0)
        P2PEX_LOG(P, 1,
                  "err: %s__send_msg_release( local_p2pid:%s, socket_cb:%p, remote_addrin:%s:%d) fail when "
                  "%s_frame__base_confusion_encode %s:%d\n",
                  P->name, inst->p2pid.c_str(), static_cast<void *>(s), p2pex_addr_ip_text(*addr),
                  p2pex_addr_port(*addr), P->name, MLOG_AT);
    p2pex_addr to = *addr;
    to.b[1] = 2;
    p2pex__sock_send(s, &to, f, p2pex_frame_head);
    return 0;
}

int64_t p2pex__on_recv(p2pex_socket_cb *s, p2pex_recv_buf *b, const p2pex_addr *from) {
    p2pex_cb *inst = s->inst;
    const p2pex_proto *P = inst->proto;
    uint8_t *f = b->data;
    const uint64_t len = b->len;
#define RECV_LOG(n, level, tail, ...)                                                                \
    P2PEX_LOG(P, n,                                                                                  \
              level " %s__on_recv( local_p2pid:%s, socket_cb:%p, len:%d, remote_addrin:%s:%d) " tail \
                    " %s:%d\n",                                                                      \
              P->name, inst->p2pid.c_str(), static_cast<void *>(s), static_cast<int>(len),           \
              p2pex_addr_ip_text(*from), p2pex_addr_port(*from) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    // The length is checked before anything of the header is read.
    p2pex_open_info oi;
    switch (p2pex_frame__open(P, f, len, &oi)) {
        case p2pex_open_ok:
            break;
        case p2pex_open_short:
            RECV_LOG(1, "err:", "invalid len");
            return 0;
        case p2pex_open_decode:
            RECV_LOG(1, "err:", "fail when %s_frame__base_confusion_decode", P->name);
            return 0;
        case p2pex_open_version:
            RECV_LOG(2, "warn:", "unknown version:%d, ingore", oi.version);
            return 0;
        case p2pex_open_checksum:
            RECV_LOG(2, "warn:", "checksum( recv:%d, calc:%d ) check fail, ingore", oi.recv_sum, oi.calc_sum);
            return 0;
        default:
            RECV_LOG(2, "warn:", "unknown packet, ingore");
            return 0;
    }
    const uint8_t type = f[0] & 0x0F;
    const uint16_t seq = le_get16(f + 4);
    // Delivery frames are checked whole before anything depends on them: a malformed one is
    // dropped here, before it can move the message order, fill a receive slot or acknowledge a
    // fragment.
    p2pex_data_view dv{};
    p2pex_ack_view av{};
    bool ack_ok = false;
    if (type == p2pex_msg_data) {
        if (p2pex_frame__parse_data(f, len, &dv) != 0) {
            RECV_LOG(2, "warn:", "malformed data msg, ingore");
            return 0;
        }
        ack_ok = dv.ack_len == 0 || p2pex_frame__parse_ack(f[1], f + dv.ack_off, dv.ack_len, &av) == 0;
    } else if (type == p2pex_msg_ack) {
        if (p2pex_frame__parse_ack(f[1], f + p2pex_frame_head, len - p2pex_frame_head, &av) != 0) {
            RECV_LOG(2, "warn:", "malformed ack msg, ingore");
            return 0;
        }
    }

    p2pex_tunnel_cb *t = nullptr;
    auto it = inst->addrs.find(p2pex__addr_key(*from));
    if (it != inst->addrs.end()) {
        p2pex_addr_entry *e = it->second;
        if (e->tunnel && usable(e->tunnel)) {
            t = e->tunnel;
        } else {  // a stale entry: the sender counts as unknown
            if (e->tunnel) e->tunnel->addr_entries.remove(&e->tnode);
            inst->addrs.erase(it);
            delete e;
        }
    }
    if (!t) {
        if (type == p2pex_msg_connect) {
            if (p2pex_tunnel__on_msg_connect(s, b, f, len, from) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_connect", P->name);
                return -1;
            }
            return 0;
        }
        if (type != p2pex_msg_release) p2pex__send_msg_release(s, from, oi.scrambled);
        return 0;
    }

    t->last_recv = inst->now;  // every frame counts, whatever its type
    if (t->connect_state != p2pex_state_connected && type != p2pex_msg_connect && type != p2pex_msg_release) {
        if (p2pex_tunnel__send_msg_connect_back(t, from) != 0) {
            RECV_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect_back", P->name);
            return -1;
        }
        RECV_LOG(2, "warn:", "receive msg_type(%d) in state(%d)", type, static_cast<int>(t->connect_state));
        return 0;
    }
    uint16_t latest = t->recv_latest;
    const int order = p2pex_frame__order(P, t->recv_latest, seq, &latest);
    if (order == p2pex_order_invalid) {
        RECV_LOG(2, "warn:", "invalid msg_seq:%d, ingore", seq);
        return 0;
    }
    if (order == p2pex_order_drop) {
        ++t->not_in_order;
        RECV_LOG(3, "tag:",
                 "receive msg not in order. msg_seq:%d, recv_msg_seq_latest:%d, recv_not_in_order_counts:%d",
                 seq, t->recv_latest, static_cast<int>(t->not_in_order));
        return 0;
    }
    t->recv_latest = latest;
    const bool gap = order == p2pex_order_gap;
    switch (type) {
        case p2pex_msg_connect:
            if (p2pex_tunnel__on_msg_connect(s, b, f, len, from) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_connect", P->name);
                return -1;
            }
            break;
        case p2pex_msg_release:
            p2pex_tunnel__inactive(t, 0);
            return 0;
        case p2pex_msg_keepalive:
            break;
        case p2pex_msg_data: {
            // The ack block is taken out before the data goes up: a delivery may hand the receive
            // buffer back to the pool.
            uint8_t ack[p2pex_frame_head + 4 + 2 * p2pex_ack_bitmap_max];
            uint64_t ack_len = 0;
            if (dv.ack_len && ack_ok) {
                ack_len = std::min<uint64_t>(dv.ack_len, 4 + (f[1] & 0x3F) + p2pex_ack_bitmap_max);
                std::memcpy(ack, f, p2pex_frame_head);
                std::memcpy(ack + p2pex_frame_head, f + dv.ack_off, ack_len);
            } else if (dv.ack_len) {
                RECV_LOG(2, "warn:", "malformed ack block of a data msg, ingore the block");
            }
            if (p2pex_tunnel__on_msg_data(t, b, f, gap) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_data", P->name);
                return -1;
            }
            if (ack_len && usable(t) && p2pex_tunnel__on_msg_ack(t, ack, 0, ack_len) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_ack", P->name);
                return -1;
            }
            return 0;
        }
        case p2pex_msg_ack:
            if (p2pex_tunnel__on_msg_ack(t, f, 0, len - p2pex_frame_head) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_ack", P->name);
                return -1;
            }
            break;
        case p2pex_msg_ack_req:
            if (p2pex_tunnel__on_msg_keepalive(t) != 0) {
                RECV_LOG(1, "err:", "fail when %s_tunnel__on_msg_ack_req", P->name);
                return -1;
            }
            break;
        default:
            RECV_LOG(1, "err:", "unknown msg type:%d", type);
            return 0;
    }
    if (gap && usable(t) && p2pex_tunnel__send_msg_ack(t) != 0) {
        RECV_LOG(1, "err:", "fail when %s_tunnel__send_msg_ack", P->name);
        return -1;
    }
#undef RECV_LOG
    return 0;
}

int64_t p2pex_tunnel__build_ack_bitmap(p2pex_tunnel_cb *t, uint8_t *hdr, uint8_t *out, int64_t room) {
    if (room <= 3) {
        TUNNEL_LOG(t, 1, "err:", "build_ack_bitmap", ", buf_len:%d ", "buf_len is too small",
                   static_cast<int>(room));
        return -1;
    }
    const p2pex_ack_lane_in u{t->recv_urgent.cumulative, t->recv_urgent.span, lane_mask(t->recv_urgent)};
    const p2pex_ack_lane_in n{t->recv_normal.cumulative, t->recv_normal.span, lane_mask(t->recv_normal)};
    return p2pex_frame__build_ack(hdr, out, room, t->recv_latest, u, n);
}

int64_t p2pex_tunnel__send_msg_ack(p2pex_tunnel_cb *t) {
    t->receipts = 0;
    ++t->acks_since_advance;
    p2pex__timer_stop(t->inst, &t->timer_ack);
    uint8_t *f = t->inst->scratch;
    f[1] = f[2] = f[3] = 0;
    int64_t n =
        p2pex_tunnel__build_ack_bitmap(t, f, f + p2pex_frame_head, p2pex_frame_max - p2pex_frame_head);
    if (n < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_ack", "", "fail when %s_tunnel__build_ack_bitmap",
                   t->inst->proto->name);
        return -1;
    }
    p2pex_addr to = t->remote_addr_ind;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_ack, f, p2pex_frame_head + uint64_t(n)) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_ack", "", "fail when sendto");
        return -1;
    }
    return 0;
}

// ---- Establishment --------------------------------------------------------------------------

#define PARAM_FMT                                                                                         \
    "( param[%p{local_p2pid[" P2PEX_LS_FMT "], remote_p2pid[" P2PEX_LS_FMT "], remote_addr[" P2PEX_LS_FMT \
    "], remote_port[%d]"
#define PARAM_ARGS(p, inst, rid, raddr)                                                                   \
    static_cast<const void *>(p), P2PEX_LS_ARGS((inst)->p2pid), P2PEX_LS_ARGS(rid), P2PEX_LS_ARGS(raddr), \
        static_cast<int>((p)->remote_port)

p2pex_tunnel_cb *p2pex_tunnel__get(const p2pex_tunnel_param *p) {
    const p2pex_proto *P = p && p->inst ? p->inst->proto : p2pex_proto_rtdp();
    if (!p || !p->inst) {
        P2PEX_LOG(P, 1, "err: %s_tunnel__get( param[%p] ) fail for invalid param %s:%d\n", P->name,
                  static_cast<const void *>(p), MLOG_AT);
        return nullptr;
    }
    p2pex_cb *inst = p->inst;
    std::string rid, raddr;
    try {
        rid = to_string(p->remote_p2pid);
        raddr = to_string(p->remote_addr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#define GET_LOG(tail)                                                                 \
    P2PEX_LOG(P, 1, "err: %s_tunnel__get" PARAM_FMT "}] ) " tail " %s:%d\n", P->name, \
              PARAM_ARGS(p, inst, rid, raddr), MLOG_AT)
    if (rid.empty() && (raddr.empty() || p->remote_port == 0)) {
        GET_LOG("invalid param");
        return nullptr;
    }
    p2pex_tunnel_cb *t = nullptr;
    if (!rid.empty()) {
        auto it = inst->tunnels.find(rid);
        if (it != inst->tunnels.end()) t = it->second;
    }
    if (!t && !raddr.empty() && p->remote_port) {
        p2pex_addr a;
        if (p2pex__get_sockaddr_in_by_addr(inst, raddr, p->remote_port, &a) != 0) {
            GET_LOG("fail when p2pex__get_sockaddr_in_by_addr");
            return nullptr;
        }
        auto it = inst->addrs.find(p2pex__addr_key(a));
        if (it != inst->addrs.end()) t = it->second->tunnel;
    }
    if (t && !usable(t)) {
        GET_LOG("fail when p2pex_cb_check_valid");
        return nullptr;
    }
#undef GET_LOG
    return t;
}

p2pex_tunnel_cb *p2pex_tunnel__create(const p2pex_tunnel_param *p) {
    const p2pex_proto *P = p && p->inst ? p->inst->proto : p2pex_proto_rtdp();
    if (!p || !p->inst) {
        P2PEX_LOG(P, 1, "err: %s_tunnel__create( param[%p] ) invalid param %s:%d\n", P->name,
                  static_cast<const void *>(p), MLOG_AT);
        return nullptr;
    }
    p2pex_cb *inst = p->inst;
    std::string rid, raddr, paddr;
    try {
        rid = to_string(p->remote_p2pid);
        raddr = to_string(p->remote_addr);
        paddr = to_string(p->proxy_addr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#define CREATE_LOG(n, level, tail, ...)                                                                  \
    P2PEX_LOG(P, n,                                                                                      \
              level " %s_tunnel__create" PARAM_FMT ", proxy_addr[" P2PEX_LS_FMT                          \
                    "], proxy_port[%d], remote_addr_private[%s:%d], remote_addr_public[%s:%d]}] ) " tail \
                    " %s:%d\n",                                                                          \
              P->name, PARAM_ARGS(p, inst, rid, raddr), P2PEX_LS_ARGS(paddr),                            \
              static_cast<int>(p->proxy_port), p2pex_addr_ip_text(p->remote_addr_private),               \
              p2pex_addr_port(p->remote_addr_private), p2pex_addr_ip_text(p->remote_addr_public),        \
              p2pex_addr_port(p->remote_addr_public) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    const bool by_addr = !raddr.empty() && p->remote_port > 0 && p->remote_port <= 65535;
    const bool by_proxy = !rid.empty() && !paddr.empty() && p->proxy_port > 0 && p->proxy_port <= 65535;
    if ((!by_addr && !by_proxy) || rid.size() > p2pex_p2pid_max) {
        CREATE_LOG(1, "err:", "invalid remote p2pid or proxy_addr");
        return nullptr;
    }
    if (p2pex_tunnel_cb *old = p2pex_tunnel__get(p)) {
        CREATE_LOG(2, "warn:", "tunnel have been existed");
        return old;
    }
    // Anyone can invent peer ids: the number of tunnels is bounded.
    if (inst->all_tunnels.count >= p2pex_max_tunnels) {
        CREATE_LOG(1, "err:", "too many tunnels(%d)", static_cast<int>(inst->all_tunnels.count));
        return nullptr;
    }
    auto *t = new (std::nothrow) p2pex_tunnel_cb;
    if (!t) {
        CREATE_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(p2pex_tunnel_cb)));
        return nullptr;
    }
    std::memcpy(t->tag, p2pex_tag_tunnel, 8);
    t->inst = inst;
    inst->all_tunnels.push_back(&t->all_node, t);
    try {
        t->remote_p2pid = rid;
        t->remote_addr = raddr;
        t->proxy_addr = paddr;
    } catch (const std::bad_alloc &) {
        CREATE_LOG(1, "err:", "fail when len_str_dup.");
        tunnel_free(t);
        return nullptr;
    }
    t->remote_port = by_addr ? uint16_t(p->remote_port) : 0;
    t->proxy_port = !paddr.empty() ? uint16_t(p->proxy_port) : 0;
    if (by_addr) {
        if (p2pex__get_sockaddr_in_by_addr(inst, raddr, p->remote_port, &t->remote_addr_ind) != 0) {
            CREATE_LOG(1, "err:", "fail when p2pex__get_sockaddr_in_by_addr.");
            tunnel_free(t);
            return nullptr;
        }
        if (p2pex_tunnel__add_remote_addr(t, &t->remote_addr_ind) != 0) {
            CREATE_LOG(1, "err:", "fail when %s_tunnel__add_remote_addr", P->name);
            tunnel_free(t);
            return nullptr;
        }
    }
    if (!paddr.empty() && p->proxy_port > 0) {
        if (p2pex__get_sockaddr_in_by_addr(inst, paddr, p->proxy_port, &t->proxy_addr_in) != 0) {
            CREATE_LOG(1, "err:", "fail when p2pex__get_sockaddr_in_by_addr.");
            tunnel_free(t);
            return nullptr;
        }
    }
    t->mode = paddr.empty() ? p2pex_mode_direct : p2pex_mode_proxy;
    t->remote_addr_private = p->remote_addr_private;
    t->remote_addr_public = p->remote_addr_public;
    if (p->socket) {
        t->socket = p->socket;
        ++t->socket->use_count;
    }
    t->role = p2pex_role_responder;
    t->connect_state = p2pex_state_none;
    t->on_data = p->on_data;
    t->on_notify = p->on_notify;
    t->user = p->user;
    t->msg_counter = P->seq_start;
    t->recv_latest = P->seq_none;
    if (p2pex_tunnel__delivery_init(t) != 0) {
        CREATE_LOG(1, "err:", "fail when speed_statistic_create.");
        tunnel_free(t);
        return nullptr;
    }
    t->created = inst->now;
    t->own_stamp = uint32_t(inst->now) ? uint32_t(inst->now) : 1;  // 0 means "no stamp"
    if (!rid.empty()) {
        try {
            inst->tunnels[rid] = t;
        } catch (const std::bad_alloc &) {
            CREATE_LOG(1, "err:", "failed when hmap_create.");
            tunnel_free(t);
            return nullptr;
        }
    }
#undef CREATE_LOG
    if (inst->on_tunnel_create) {
        p2pex_on_tunnel_create_fn fn = inst->on_tunnel_create;
        void *ref = inst->tunnel_create_ref;
        ++t->refs;
        p2pex__unlocked(inst, [&] { fn(ref, t); });
        --t->refs;
    }
    return t;
}

int64_t p2pex_tunnel__add_remote_addr(p2pex_tunnel_cb *t, const p2pex_addr *addr) {
    p2pex_cb *inst = t->inst;
    const uint64_t key = p2pex__addr_key(*addr);
#define ADDR_LOG(n, level, tail, ...)                                                                  \
    TUNNEL_LOG(t, n, level, "add_remote_addr", ", remote_addr:%s:%d", tail, p2pex_addr_ip_text(*addr), \
               p2pex_addr_port(*addr) __VA_OPT__(, ) __VA_ARGS__)
    auto it = inst->addrs.find(key);
    if (it != inst->addrs.end()) {
        p2pex_addr_entry *e = it->second;
        if (e->tunnel != t) {
            ADDR_LOG(2, "warn:", "repeat addr");
            if (e->tunnel) e->tunnel->addr_entries.remove(&e->tnode);
            e->tunnel = t;
            t->addr_entries.push_back(&e->tnode, e);
        }
    } else {
        auto *e = new (std::nothrow) p2pex_addr_entry;
        if (!e) {
            ADDR_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(p2pex_addr_entry)));
            return -1;
        }
        e->addr = *addr;
        e->tunnel = t;
        try {
            inst->addrs.emplace(key, e);
        } catch (const std::bad_alloc &) {
            ADDR_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(p2pex_addr_entry)));
            delete e;
            return -1;
        }
        t->addr_entries.push_back(&e->tnode, e);
    }
    if (p2pex_addr_private(*addr) && !t->unlimited_bandwidth) {
        ADDR_LOG(3, "tag:", "unlimited_bandwidth-->1");
        t->unlimited_bandwidth = 1;
    }
    if (*addr != t->registered[0] && *addr != t->registered[1]) {
        if (p2pex_addr_zero(t->registered[0]))
            t->registered[0] = *addr;
        else if (p2pex_addr_zero(t->registered[1]))
            t->registered[1] = *addr;
        else
            ADDR_LOG(1, "err:", "Logic error");
    }
#undef ADDR_LOG
    return 0;
}

int64_t p2pex_tunnel__connect(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
    if (t->remote_p2pid == inst->p2pid) {
        // A tunnel to this instance itself: connected at once, nothing on the wire.
        t->loopback = 1;
        t->unlimited_bandwidth = 1;
        t->connect_state = p2pex_state_connected;
        if (p2pex_tunnel__on_connected(t) != 0) {
            TUNNEL_LOG(t, 1, "err:", "connect", "", "fail when %s_tunnel__on_connected", P->name);
            return -1;
        }
        return 0;
    }
    t->role = p2pex_role_initiator;
    int64_t r;
    if (!p2pex_addr_zero(t->remote_addr_ind)) {
        r = p2pex_tunnel__send_msg_connect(t, 0, 4);
        if (r == 0) t->connect_state = p2pex_state_direct;
    } else {
        r = p2pex_tunnel__send_msg_connect(t, 0, 1);
        if (r == 0) t->connect_state = p2pex_state_via_proxy;
    }
    if (r != 0) {
        TUNNEL_LOG(t, 1, "err:", "connect", "", "fail when %s_tunnel__send_msg_connect", P->name);
        return -1;
    }
    return p2pex_tunnel__start_timer_connect(t);
}

namespace {

// Builds a connect message in the instance's scratch buffer. Result: its length or -1.
int64_t build_connect(p2pex_tunnel_cb *t, uint8_t request_new_port, const char *fn) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
    p2pex_addr lan;
    if (p2pex__get_local_addr(t->socket, &lan) != 0) {
        P2PEX_LOG(P, 1,
                  "err: %s_tunnel__%s( tunnel_cb:" P2PEX_TUNNEL_FMT
                  ") fail when p2pex__get_local_addr %s:%d\n",
                  P->name, fn, P2PEX_TUNNEL_ARGS(t), MLOG_AT);
        return -1;
    }
    p2pex_connect_info ci{};
    ci.forward_count = 0;
    ci.request_new_port = request_new_port;
    ci.first_frag = t->first_frag;
    ci.from = inst->p2pid.data();
    ci.from_len = uint32_t(inst->p2pid.size());
    ci.to = t->remote_p2pid.data();
    ci.to_len = uint32_t(t->remote_p2pid.size());
    ci.private_addr = lan;
    ci.connected = t->connect_state == p2pex_state_connected ? 1 : 0;
    ci.stamp = t->own_stamp;
    int64_t len = P->build_connect(inst->scratch, p2pex_frame_max, &ci);
    if (len < 0)
        P2PEX_LOG(P, 1,
                  "err: %s_tunnel__%s( tunnel_cb:" P2PEX_TUNNEL_FMT ") fail when tlv_build_char %s:%d\n",
                  P->name, fn, P2PEX_TUNNEL_ARGS(t), MLOG_AT);
    return len;
}

p2pex_socket_cb *new_ephemeral(p2pex_cb *inst) {
    p2pex_socket_param sp{inst, 0, 0, 0};
    return p2pex_socket__create(&sp);
}

}  // namespace

int64_t p2pex_tunnel__send_msg_connect(p2pex_tunnel_cb *t, uint64_t flag, int64_t connect_type) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
#define CONNECT_LOG(tail, ...)                                                         \
    TUNNEL_LOG(t, 1, "err:", "send_msg_connect", ", flag:0x%x, connect_type:%d", tail, \
               static_cast<unsigned>(flag), static_cast<int>(connect_type) __VA_OPT__(, ) __VA_ARGS__)
    if (flag & 1) {
        if (t->socket) {
            t->socket->waiting.remove(&t->wait_node);
            p2pex_socket__release(t->socket);
            t->socket = nullptr;
        }
        p2pex_socket_cb *s = new_ephemeral(inst);
        if (!s) {
            CONNECT_LOG("fail when %s_socket__create", P->name);
            return -1;
        }
        ++s->use_count;
        t->socket = s;
    } else if (!t->socket) {
        p2pex_socket_cb *s = nullptr;
        for (auto &kv : inst->sockets)
            if (!kv.second->fixed) {
                s = kv.second;
                break;
            }
        if (!s) s = new_ephemeral(inst);
        if (!s) {
            CONNECT_LOG("fail when %s_socket__create", P->name);
            return -1;
        }
        ++s->use_count;
        t->socket = s;
    }
    const int64_t len = build_connect(t, (flag & 2) ? 1 : 0, "send_msg_connect");
    if (len < 0) return -1;
    p2pex_addr dest[3];
    int n = 0;
    switch (connect_type) {
        case 1:
            dest[n++] = t->proxy_addr_in;
            break;
        case 2: {
            // The public port and the two above it, as a port-preserving NAT may have moved it;
            // port 0 cannot be sent to.
            const uint16_t base = p2pex_addr_port(t->remote_addr_public);
            for (uint16_t add : {uint16_t(0), uint16_t(2), uint16_t(1)}) {
                const uint16_t port = uint16_t(base + add);
                if (port) dest[n++] = p2pex_addr_make(p2pex_addr_ip(t->remote_addr_public), port);
            }
            break;
        }
        case 3:
            dest[n++] = t->remote_addr_private;
            break;
        case 4:
            dest[n++] = t->remote_addr_ind;
            break;
        case 5:
            dest[n++] = p2pex_addr_make(p2pex_addr_ip(t->remote_addr_public), uint16_t(t->scan));
            break;
        default:
            CONNECT_LOG("invalid connect type");
            return -1;
    }
    // An address the tunnel does not know (or a peer's message left empty) is not sent to: the
    // system would take address 0 for this host.
    int64_t rc = 0;
    int sent = 0;
    for (int i = 0; i < n; ++i) {
        if (p2pex_addr_ip(dest[i]) == 0 || p2pex_addr_port(dest[i]) == 0) continue;
        ++sent;
        // Every punch datagram is tried, also behind a failed one.
        if (p2pex_tunnel__send_msg(t, &dest[i], p2pex_msg_connect, inst->scratch, uint64_t(len)) < 0) {
            CONNECT_LOG("fail when %s_tunnel__send_msg", P->name);
            rc = -1;
        }
    }
    if (sent == 0) {
        CONNECT_LOG("no address to send to");
        return -1;
    }
    return rc;
#undef CONNECT_LOG
}

int64_t p2pex_tunnel__send_msg_connect_back(p2pex_tunnel_cb *t, const p2pex_addr *addr) {
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
    if (!t->socket) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_connect_back", ", remote_addrin:%s:%d",
                   "fail when %s_tunnel__send_msg", p2pex_addr_ip_text(*addr), p2pex_addr_port(*addr),
                   P->name);
        return -1;
    }
    const int64_t len = build_connect(t, 0, "send_msg_connect_back");
    if (len < 0) return -1;
    p2pex_addr to = *addr;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_connect, inst->scratch, uint64_t(len)) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_connect_back", ", remote_addrin:%s:%d",
                   "fail when %s_tunnel__send_msg", p2pex_addr_ip_text(*addr), p2pex_addr_port(*addr),
                   P->name);
        return -1;
    }
    return 0;
}

int64_t p2pex_tunnel__forward_msg_connect(p2pex_socket_cb *s, p2pex_recv_buf *b, uint8_t *f, uint64_t len,
                                          const p2pex_addr *from) {
    (void)b;
    p2pex_cb *inst = s->inst;
    const p2pex_proto *P = inst->proto;
#define FORWARD_LOG(n, level, tail, ...)                                                                \
    P2PEX_LOG(P, n,                                                                                     \
              level                                                                                     \
              " %s_tunnel__forward_msg_connect( socket_cb:%p{local_p2pid:%s}, remote_addr:%s:%d) " tail \
              " %s:%d\n",                                                                               \
              P->name, static_cast<void *>(s), inst->p2pid.c_str(), p2pex_addr_ip_text(*from),          \
              p2pex_addr_port(*from) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    p2pex_connect_info ci;
    const char *why = "";
    if (P->parse_connect(f, len, &ci, &why) != 0 || ci.to_len == 0) {
        FORWARD_LOG(1, "err:", "malformed connect msg (%s)", ci.to_len ? why : "no target");
        return -1;
    }
    // Two proxies that relay to each other would pass a message back and forth for ever.
    if (ci.forward_count >= p2pex_forward_max) {
        FORWARD_LOG(2, "warn:", "forward_count(%d) reached %d, drop", ci.forward_count,
                    static_cast<int>(p2pex_forward_max));
        return 0;
    }
    p2pex_tunnel_param tp{};
    tp.inst = inst;
    tp.remote_p2pid = len_str_slice(ci.to, ci.to_len);
    p2pex_tunnel_cb *t = p2pex_tunnel__get(&tp);
    if (!t || p2pex_addr_zero(t->remote_addr_ind)) {
        FORWARD_LOG(1, "err:", "fail when %s_tunnel__get", P->name);
        return -1;
    }
    if (P->relay_connect(f, len, from) < 0) {
        FORWARD_LOG(1, "err:", "malformed connect msg (short)");
        return -1;
    }
    p2pex_addr to = t->remote_addr_ind;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_connect, f, len) < 0) {
        FORWARD_LOG(1, "err:", "fail when %s_tunnel__send_msg", P->name);
        return -1;
    }
#undef FORWARD_LOG
    return 0;
}

int64_t p2pex_tunnel__on_msg_connect(p2pex_socket_cb *s, p2pex_recv_buf *b, uint8_t *f, uint64_t len,
                                     const p2pex_addr *from) {
    p2pex_cb *inst = s->inst;
    const p2pex_proto *P = inst->proto;
#define MSG_LOG(n, level, tail, ...)                                                                  \
    P2PEX_LOG(P, n,                                                                                   \
              level " %s_tunnel__on_msg_connect( socket_cb[%p{p2pid[" P2PEX_LS_FMT                    \
                    "]}], remote_addrin[%s:%d]) " tail " %s:%d\n",                                    \
              P->name, static_cast<void *>(s), P2PEX_LS_ARGS(inst->p2pid), p2pex_addr_ip_text(*from), \
              p2pex_addr_port(*from) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
#define SEND_CONNECT(flag, kind)                                                            \
    do {                                                                                    \
        if (p2pex_tunnel__send_msg_connect(t, (flag), (kind)) != 0) {                       \
            MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect(%d)", P->name, kind); \
            rc = -1;                                                                        \
        }                                                                                   \
    } while (0)
    MSG_LOG(3, "tag:", "enter");
    // A second pass follows when the peer turned out to have started anew.
    for (int pass = 0; pass < 2; ++pass) {
        p2pex_connect_info ci;
        const char *why = "";
        if (P->parse_connect(f, len, &ci, &why) != 0) {
            MSG_LOG(1, "err:", "malformed connect msg (%s), ingore", why);
            return -1;
        }
        if (ci.from_len == 0) {
            MSG_LOG(1, "err:", "from_p2pid is null");
            return -1;
        }
        if (ci.to_len && !own_id(inst, ci.to, ci.to_len)) {
            if (!inst->proxy_local) {
                MSG_LOG(2, "warn:", "to_p2pid is not me and me does not enable proxy, ingore");
                return 0;
            }
            if (p2pex_tunnel__forward_msg_connect(s, b, f, len, from) != 0) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__forward_msg_connect", P->name);
                return -1;
            }
            return 0;
        }
        if (ci.tlv_failed) MSG_LOG(1, "err:", "failed when tlv_parse()");
        const bool relayed = ci.forward_count != 0;
        // Also a relayed one: it would make a tunnel to this instance itself.
        if (own_id(inst, ci.from, ci.from_len)) {
            MSG_LOG(1, "err:", "receive connect from self, not support");
            return -1;
        }
        std::string from_id;
        try {
            from_id.assign(ci.from, ci.from_len);
        } catch (const std::bad_alloc &) {
            MSG_LOG(1, "err:", "fail when len_str_dup");
            return -1;
        }
        p2pex_tunnel_cb *t = nullptr;
        auto byid = inst->tunnels.find(from_id);
        if (byid != inst->tunnels.end() && usable(byid->second)) t = byid->second;
        // A relayed message comes from the proxy's address, which names the registration tunnel.
        if (!t && !relayed) {
            auto byaddr = inst->addrs.find(p2pex__addr_key(*from));
            if (byaddr != inst->addrs.end() && byaddr->second->tunnel && usable(byaddr->second->tunnel))
                t = byaddr->second->tunnel;
        }
        if (t) {
            t->scramble = ci.scramble;
            if (t->peer_stamp == 0) {
                t->peer_stamp = ci.stamp;
            } else if (t->peer_stamp != ci.stamp) {
                MSG_LOG(3, "tag:", "peer started anew, stamp %u -> %u", t->peer_stamp, ci.stamp);
                p2pex_tunnel__inactive(t, 0);
                continue;
            }
        }
        int64_t rc = 0;
        if (relayed) {
            if (t) {
                switch (t->connect_state) {
                    case p2pex_state_connected: {
                        t->remote_addr_private = ci.private_addr;
                        t->remote_addr_public = ci.public_addr;
                        auto lan = inst->addrs.find(p2pex__addr_key(ci.private_addr));
                        if (lan != inst->addrs.end() && lan->second->tunnel == t)
                            t->remote_addr_ind = ci.private_addr;
                        return 0;
                    }
                    case p2pex_state_via_proxy:
                        t->remote_addr_private = ci.private_addr;
                        t->remote_addr_public = ci.public_addr;
                        if (ci.private_addr != ci.public_addr) {
                            if (ci.request_new_port) {
                                MSG_LOG(1, "err:", "unexpect request_new_port");
                                return -1;
                            }
                            SEND_CONNECT(0, 2);
                        }
                        // A failed punch does not stop the sequence: the tunnel needs its state
                        // and its timer whatever was sent.
                        SEND_CONNECT(0, 3);
                        t->connect_state = p2pex_state_direct;
                        if (p2pex_tunnel__start_timer_connect(t) != 0) rc = -1;
                        return rc;
                    case p2pex_state_direct:
                        // The initiator sends its connect through the proxy again when it heard
                        // nothing: the answer that tells it our addresses was lost, and our direct
                        // messages do not pass its NAT before it sends towards us. Answer again.
                        if (t->role == p2pex_role_responder && !ci.request_new_port) {
                            t->remote_addr_private = ci.private_addr;
                            t->remote_addr_public = ci.public_addr;
                            if (ci.private_addr != ci.public_addr) {
                                SEND_CONNECT(0, 1);
                                SEND_CONNECT(0, 2);
                            }
                            SEND_CONNECT(0, 3);
                            return rc;
                        }
                        MSG_LOG(1, "err:", "unexpect connect_state[%d]", static_cast<int>(t->connect_state));
                        return -1;
                    default:
                        MSG_LOG(1, "err:", "unexpect connect_state[%d]", static_cast<int>(t->connect_state));
                        return -1;
                }
            }
            std::string ip = p2pex_addr_ip_text(*from);
            p2pex_tunnel_param tp{};
            tp.inst = inst;
            tp.remote_p2pid = len_str_slice(from_id.data(), from_id.size());
            tp.proxy_addr = len_str_slice(ip.data(), ip.size());
            tp.proxy_port = p2pex_addr_port(*from);
            tp.remote_addr_private = ci.private_addr;
            tp.remote_addr_public = ci.public_addr;
            t = p2pex_tunnel__create(&tp);
            if (!t) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__create", P->name);
                return -1;
            }
            if (!usable(t)) return 0;  // ended from within on_tunnel_create
            t->scramble = ci.scramble;
            t->peer_stamp = ci.stamp;
            if (ci.private_addr != ci.public_addr) {
                SEND_CONNECT(ci.request_new_port ? 1 : 0, 1);
                SEND_CONNECT(0, 2);
            }
            SEND_CONNECT(0, 3);
            t->connect_state = p2pex_state_direct;
            if (p2pex_tunnel__start_timer_connect(t) != 0) rc = -1;
            return rc;
        }
        if (!t) {
            std::string ip = p2pex_addr_ip_text(*from);
            p2pex_tunnel_param tp{};
            tp.inst = inst;
            tp.remote_p2pid = len_str_slice(from_id.data(), from_id.size());
            tp.remote_addr = len_str_slice(ip.data(), ip.size());
            tp.remote_port = p2pex_addr_port(*from);
            tp.socket = s;
            tp.remote_addr_private = ci.private_addr;
            tp.remote_addr_public = ci.public_addr;
            t = p2pex_tunnel__create(&tp);
            if (!t) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__create", P->name);
                return -1;
            }
            if (!usable(t)) return 0;  // ended from within on_tunnel_create
            t->scramble = ci.scramble;
            t->peer_stamp = ci.stamp;
            t->last_recv = inst->now;
        }
        if (p2pex_tunnel__add_remote_addr(t, from) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__add_remote_addr", P->name);
            return -1;
        }
        if (*from == ci.private_addr || p2pex_addr_zero(t->remote_addr_ind)) t->remote_addr_ind = *from;
        if (t->remote_p2pid.empty()) {
            try {
                t->remote_p2pid = from_id;
                inst->tunnels[from_id] = t;
            } catch (const std::bad_alloc &) {
                MSG_LOG(1, "err:", "fail when len_str_dup");
                return -1;
            }
        }
        if (t->connect_state == p2pex_state_connected) {
            if (!ci.connected && p2pex_tunnel__send_msg_connect_back(t, from) != 0) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                return -1;
            }
            return 0;
        }
        t->recv_urgent.cumulative = uint16_t(ci.first_frag | P->frag_urgent);
        t->recv_normal.cumulative = ci.first_frag;
        p2pex__timer_stop(inst, &t->timer_connect);
        t->connect_state = p2pex_state_connected;
        // A lost connect-back is answered again when the peer repeats its connect; the tunnel is
        // connected either way and needs its notification and timers.
        if (!ci.connected && p2pex_tunnel__send_msg_connect_back(t, from) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
            rc = -1;
        }
        if (p2pex_tunnel__on_connected(t) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__on_connected", P->name);
            rc = -1;
        }
        return rc;
    }
#undef SEND_CONNECT
#undef MSG_LOG
    return 0;
}

int64_t p2pex_tunnel__on_connected(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    if (t->on_notify && usable(t)) {
        p2pex_tunnel_notify n{};
        n.type = p2pex_notify_connected;
        p2pex_tunnel__notify(t, n);
    }
    if (!usable(t) || t->loopback) return 0;
    p2pex__timer_stop(inst, &t->timer_keepalive);
    p2pex__timer_stop(inst, &t->timer_release);
    t->timer_keepalive = p2pex__timer(inst, 10000, p2pex_tunnel__on_timeout_keepalive, t);
    t->timer_release = p2pex__timer(inst, 32000, p2pex_tunnel__on_timeout_release, t);
    if (!t->timer_keepalive || !t->timer_release) {
        TUNNEL_LOG(t, 1, "err:", "on_connected", "", "fail when timer_ex_start");
        return -1;
    }
    // Messages accepted before the connection go out now.
    for (bool urgent : {true, false})
        if (!(urgent ? t->send_urgent : t->send_normal).queued.empty() && usable(t) &&
            p2pex_tunnel__transmit(t, inst->proto->seq_none, urgent) < 0)
            TUNNEL_LOG(t, 1, "err:", "on_connected", "", "fail when %s_tunnel__transmit", inst->proto->name);
    return 0;
}

int64_t p2pex_tunnel__start_timer_connect(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    if (t->timer_connect) {
        TUNNEL_LOG(t, 2, "warn:", "start_timer_connect", "", "timer have not been stop");
        p2pex__timer_stop(inst, &t->timer_connect);
    }
    t->timer_connect = p2pex__timer(inst, 2000, p2pex_tunnel__on_timeout_connect, t);
    if (!t->timer_connect) {
        TUNNEL_LOG(t, 1, "err:", "start_timer_connect", "", "fail when timer_ex_start");
        return -1;
    }
    return 0;
}

void p2pex_tunnel__on_timeout_connect(void *data) {
    auto *t = static_cast<p2pex_tunnel_cb *>(data);
    p2pex_cb *inst = t->inst;
    const p2pex_proto *P = inst->proto;
#define TIMEOUT_LOG(n, level, tail, ...)                                                       \
    P2PEX_LOG(P, n,                                                                            \
              level                                                                            \
              " %s_tunnel__on_timeout_connect( tunnel_cb:%p{local_p2pid:%s, remote_p2pid:%s, " \
              "remote_addr_ind:%s:%dconnect_state:%d} ) " tail " %s:%d\n",                     \
              P->name, static_cast<void *>(t), inst->p2pid.c_str(), t->remote_p2pid.c_str(),   \
              p2pex_addr_ip_text(t->remote_addr_ind), p2pex_addr_port(t->remote_addr_ind),     \
              static_cast<int>(t->connect_state) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    if (!usable(t)) {
        TIMEOUT_LOG(1, "err:", "fail when %s_cb_check_valid", P->name);
        return;
    }
    t->timer_connect = nullptr;  // a one-shot timer is gone once it fired
    switch (t->connect_state) {
        case p2pex_state_direct:
            if (++t->attempts <= 4) {
                if (!p2pex_addr_zero(t->remote_addr_ind)) {
                    if (p2pex_tunnel__send_msg_connect(t, 0, 4) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                } else {
                    if (t->remote_addr_private != t->remote_addr_public &&
                        p2pex_tunnel__send_msg_connect(t, 0, 2) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                    if (p2pex_tunnel__send_msg_connect(t, 0, 3) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                }
                p2pex_tunnel__start_timer_connect(t);
                return;
            }
            ++t->fallbacks;
            if (t->mode == p2pex_mode_direct) {
                p2pex_tunnel__inactive(t, 0);
                return;
            }
            if (t->role == p2pex_role_responder) {
                TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                p2pex_tunnel__inactive(t, 0);
                return;
            }
            if (P->module->nat_test != 0) {
                // Without the peer's public address there is nothing to scan.
                if (p2pex_addr_ip(t->remote_addr_public) == 0) {
                    TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                    p2pex_tunnel__inactive(t, 0);
                    return;
                }
                t->connect_state = p2pex_state_scanning;
                if (t->scan == 0) t->scan = 1;  // port 0 cannot be sent to
                p2pex_tunnel__start_timer_connect(t);
                return;
            }
            if (t->fallbacks <= 2) {
                // Through the proxy once more, from a new socket (a new NAT mapping), asking the
                // peer to answer from a new one too; the peer sees the new stamp and starts anew.
                t->own_stamp = uint32_t(inst->now) ? uint32_t(inst->now) : 1;
                t->peer_stamp = 0;
                t->connect_state = p2pex_state_via_proxy;
                if (p2pex_tunnel__send_msg_connect(t, 3, 1) != 0)
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                p2pex_tunnel__start_timer_connect(t);
                return;
            }
            // The last fall-back has failed too: the tunnel ends, so that its user learns of it.
            TIMEOUT_LOG(2, "warn:", "connect fallback fail");
            p2pex_tunnel__inactive(t, 0);
            return;
        case p2pex_state_via_proxy:
            if (++t->attempts <= 4) {
                if (p2pex_tunnel__send_msg_connect(t, 0, 1) != 0)
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                p2pex_tunnel__start_timer_connect(t);
                return;
            }
            TIMEOUT_LOG(2, "warn:", "connect proxy fail");
            p2pex_tunnel__inactive(t, 0);
            return;
        case p2pex_state_scanning:
            if (t->scan >= 65536) {
                TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                p2pex_tunnel__inactive(t, 0);
                return;
            }
            for (int i = 0; i < 100 && t->scan < 65536; ++i) {
                if (t->scan == 0) t->scan = 1;
                const int64_t r = p2pex_tunnel__send_msg_connect(t, 0, 5);
                ++t->scan;  // also past a port that failed, so that the scan comes to an end
                if (r != 0) {
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                    break;
                }
            }
            p2pex_tunnel__start_timer_connect(t);
            return;
        default:
            TIMEOUT_LOG(1, "err:", "error state:%d", static_cast<int>(t->connect_state));
            return;
    }
#undef TIMEOUT_LOG
}

// ---- Keep-alive, release and teardown -------------------------------------------------------

int64_t p2pex_tunnel__send_msg_keepalive(p2pex_tunnel_cb *t) {
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, p2pex_frame_head);
    p2pex_addr to = t->remote_addr_ind;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_keepalive, f, p2pex_frame_head) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_keepalive", "", "fail when %s_tunnel__send_msg",
                   t->inst->proto->name);
        return -1;
    }
    return 0;
}

int64_t p2pex_tunnel__send_msg_release(p2pex_tunnel_cb *t) {
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, p2pex_frame_head);
    p2pex_addr to = t->remote_addr_ind;
    if (p2pex_tunnel__send_msg(t, &to, p2pex_msg_release, f, p2pex_frame_head) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_release", "", "fail when %s_tunnel__send_msg",
                   t->inst->proto->name);
        return -1;
    }
    return 0;
}

int64_t p2pex_tunnel__on_msg_keepalive(p2pex_tunnel_cb *t) {
    return p2pex_tunnel__send_msg_ack(t);
}

void p2pex_tunnel__on_timeout_keepalive(void *data) {
    auto *t = static_cast<p2pex_tunnel_cb *>(data);
    p2pex_cb *inst = t->inst;
    const char *name = inst->proto->name;
    if (!usable(t)) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when %s_cb_check_valid", name);
        return;
    }
    t->timer_keepalive = nullptr;
    if (t->connect_state != p2pex_state_connected) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "error state:%d", static_cast<int>(t->connect_state));
        return;
    }
    const int64_t idle = int64_t(inst->now - t->last_send);
    uint64_t next = 10000;
    if (idle <= 9999) {
        next = uint64_t(10000 - std::max<int64_t>(idle, 0));
    } else if (p2pex_tunnel__send_msg_keepalive(t) != 0) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when %s_tunnel__send_msg_keepalive", name);
        return;  // the release timer decides
    }
    t->timer_keepalive = p2pex__timer(inst, next, p2pex_tunnel__on_timeout_keepalive, t);
    if (!t->timer_keepalive) TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when timer_ex_start");
}

void p2pex_tunnel__on_timeout_release(void *data) {
    auto *t = static_cast<p2pex_tunnel_cb *>(data);
    p2pex_cb *inst = t->inst;
    if (!usable(t)) {
        TIMER_LOG(t, 1, "err:", "on_timeout_release", "fail when %s_cb_check_valid", inst->proto->name);
        return;
    }
    t->timer_release = nullptr;
    if (t->connect_state != p2pex_state_connected) {
        TIMER_LOG(t, 1, "err:", "on_timeout_release", "error state:%d", static_cast<int>(t->connect_state));
        return;
    }
    const int64_t silence = int64_t(inst->now - t->last_recv);
    if (silence > 31999) {
        p2pex_tunnel__inactive(t, 0);
        return;
    }
    t->timer_release = p2pex__timer(inst, uint64_t(32000 - std::max<int64_t>(silence, 0)),
                                    p2pex_tunnel__on_timeout_release, t);
    if (!t->timer_release) TIMER_LOG(t, 1, "err:", "on_timeout_release", "fail when timer_ex_start");
}

void p2pex_tunnel__notify(p2pex_tunnel_cb *t, const p2pex_tunnel_notify &n) {
    if (!t->on_notify) return;
    if (t->direct_call) {
        t->on_notify(t->user, &n);
        return;
    }
    p2pex_tunnel_on_notify_fn fn = t->on_notify;
    void *user = t->user;
    const p2pex_tunnel_notify copy = n;
    ++t->refs;
    p2pex__unlocked(t->inst, [&] { fn(user, &copy); });
    --t->refs;
}

int64_t p2pex_tunnel__inactive(p2pex_tunnel_cb *t, uint64_t reason) {
    if (!usable(t)) return 0;  // ended before: once only
    p2pex_cb *inst = t->inst;
    if (t->connect_state == p2pex_state_connected && !t->loopback && p2pex_tunnel__send_msg_release(t) != 0)
        P2PEX_LOG(inst->proto, 1,
                  "err: %s_tunnel__inactive( tunnel_manage_cb:" P2PEX_TUNNEL_FMT
                  ") fail when %s_tunnel__send_msg_release %s:%d\n",
                  inst->proto->name, P2PEX_TUNNEL_ARGS(t), inst->proto->name, MLOG_AT);
    if (!t->destroy_node.linked()) {
        inst->transmit.remove(&t->xmit_node);
        if (t->socket) t->socket->waiting.remove(&t->wait_node);
        inst->destroy_tunnels.push_back(&t->destroy_node, t);
    }
    std::memcpy(t->tag, p2pex_tag_tunnel_inactive, 8);
    if (!t->remote_p2pid.empty()) {
        auto it = inst->tunnels.find(t->remote_p2pid);
        if (it != inst->tunnels.end() && it->second == t) inst->tunnels.erase(it);
    }
    // Every address the tunnel entered leaves the table, not only the two it registered.
    drop_addr_entries(t);
    stop_timers(t);
    if (!t->on_notify || (!t->direct_call && reason == 1)) return 0;
    p2pex_tunnel_notify n{};
    n.type = p2pex_notify_inactive;
    n.reason = reason;
    p2pex_tunnel__notify(t, n);
    return 0;
}

int64_t p2pex_tunnel__destroy(p2pex_tunnel_cb *t) {
    p2pex_cb *inst = t->inst;
    if (!p2pex__tag_is(t->tag, p2pex_tag_tunnel_inactive)) {
        TUNNEL_LOG(t, 1, "err:", "destroy", "", "not in inactive");
        return -1;
    }
    inst->destroy_tunnels.remove(&t->destroy_node);
    if (t->refs != 0) {
        inst->destroy_tunnels.push_back(&t->destroy_node, t);
        if (inst->proto->module->postponed_destroys++ % 1000 == 0)
            TUNNEL_LOG(t, 2, "warn:", "destroy", "", "tunnel have refer:%d", static_cast<int>(t->refs));
        return 0;
    }
    tunnel_free(t);
    return 0;
}
