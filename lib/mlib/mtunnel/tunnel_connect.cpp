// Tunnels: establishment (by address, through a proxy, the port scan), the connected state,
// keep-alive and release, and teardown.
#include <arpa/inet.h>

#include <cerrno>
#include <new>

#include "mcore/byte_order.h"
#include "mtunnel/tunnel_internal.h"

namespace {

bool usable(const mtunnel_tunnel_cb *t) {
    return mtunnel__tag_is(t->tag, mtunnel_tag_tunnel);
}

std::string to_string(const len_str &s) {
    return s.data && s.len ? std::string(s.data, s.len) : std::string();
}

#define TUNNEL_LOG(t, n, level, fn, extra_fmt, tail, ...)                                                 \
    MTUNNEL_LOG((t)->inst->proto, n,                                                                      \
                level " %s_tunnel__" fn "( tunnel_cb:" MTUNNEL_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
                (t)->inst->proto->name, MTUNNEL_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// Timer callbacks print the peer ids as plain text.
#define TIMER_LOG(t, n, level, fn, tail, ...)                                                               \
    MTUNNEL_LOG(                                                                                            \
        (t)->inst->proto, n,                                                                                \
        level " %s_tunnel__" fn "( tunnel_cb:%p{local_p2pid:%s, remote_p2pid:%s, connect_state:%d} ) " tail \
              " %s:%d\n",                                                                                   \
        (t)->inst->proto->name, static_cast<const void *>(t), (t)->inst->p2pid.c_str(),                     \
        (t)->remote_p2pid.c_str(), static_cast<int>((t)->connect_state) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

void stop_timers(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    mtunnel__timer_stop(inst, &t->timer_connect);
    mtunnel__timer_stop(inst, &t->timer_ack);
    mtunnel__timer_stop(inst, &t->timer_transmit);
    mtunnel__timer_stop(inst, &t->timer_keepalive);
    mtunnel__timer_stop(inst, &t->timer_release);
}

void drop_addr_entries(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    while (!t->addr_entries.empty()) {
        auto *e = static_cast<mtunnel_addr_entry *>(t->addr_entries.front());
        t->addr_entries.remove(&e->tnode);
        auto it = inst->addrs.find(mtunnel__addr_key(e->addr));
        if (it != inst->addrs.end() && it->second == e) inst->addrs.erase(it);
        delete e;
    }
}

// Releases a record that never became a usable tunnel (creation failures) or has ended.
void tunnel_free(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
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
        mtunnel_socket__release(t->socket);
        t->socket = nullptr;
    }
    const mtunnel_hooks *H = inst->proto->hooks;
    if (H->tunnel_free) H->tunnel_free(t, true);
    inst->all_tunnels.remove(&t->all_node);
    std::memcpy(t->tag, mtunnel_tag_tunnel_freed, 8);
    H->tunnel_delete(t);
}

bool own_id(const mtunnel_cb *inst, const char *id, uint64_t len) {
    return len == inst->p2pid.size() && std::memcmp(id, inst->p2pid.data(), len) == 0;
}

// The order of peer ids: the longer is the greater, then the bytes decide.
bool id_less(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// How long a peer's tunnel is remembered once ours, paired with it, ended: the longest the peer's
// side lives on without hearing from us (its release time-out), and at most this many of them.
constexpr uint64_t k_ended_ms = 32000;
constexpr size_t k_ended_max = 1024;

void forget_old_ended(mtunnel_cb *inst) {
    while (!inst->ended.empty() &&
           (inst->ended.size() > k_ended_max || inst->now - inst->ended.front().at > k_ended_ms))
        inst->ended.pop_front();
}

// Whether a connect with this stamp comes from a tunnel of the peer's that one of ours was paired
// with and that has ended here.
bool from_ended(mtunnel_cb *inst, const std::string &p2pid, uint32_t stamp) {
    forget_old_ended(inst);
    for (const auto &e : inst->ended)
        if (e.stamp == stamp && e.p2pid == p2pid) return true;
    return false;
}

void remember_ended(mtunnel_tunnel_cb *t) {
    if (t->peer_stamp == 0 || t->remote_p2pid.empty() || t->loopback) return;
    mtunnel_cb *inst = t->inst;
    try {
        inst->ended.push_back({t->remote_p2pid, t->peer_stamp, inst->now});
    } catch (const std::bad_alloc &) {
        return;  // only a stale connect may then make a tunnel
    }
    forget_old_ended(inst);
}

// A tunnel still opening on an attempt of its own (or one that gave way to the peer's): a connect
// from the peer under a new stamp, or one asking for a new port, is the peer's own attempt (a
// fall-back of an open from both ends at once), not the end of a tunnel that worked.
bool attempt_pending(const mtunnel_tunnel_cb *t) {
    return t->connect_state != mtunnel_state_connected && t->connect_state != mtunnel_state_none &&
           (t->role == mtunnel_role_initiator || t->yielded);
}

}  // namespace

// ---- Establishment --------------------------------------------------------------------------

#define PARAM_FMT                                                              \
    "( param[%p{local_p2pid[" MTUNNEL_LS_FMT "], remote_p2pid[" MTUNNEL_LS_FMT \
    "], remote_addr[" MTUNNEL_LS_FMT "], remote_port[%d]"
#define PARAM_ARGS(p, inst, rid, raddr)                                                 \
    static_cast<const void *>(p), MTUNNEL_LS_ARGS((inst)->p2pid), MTUNNEL_LS_ARGS(rid), \
        MTUNNEL_LS_ARGS(raddr), static_cast<int>((p)->remote_port)

mtunnel_tunnel_cb *mtunnel_tunnel__get(const mtunnel_proto *P, const mtunnel_tunnel_param *p) {
    if (!p || !p->inst) {
        MTUNNEL_LOG(P, 1, "err: %s_tunnel__get( param[%p] ) fail for invalid param %s:%d\n", P->name,
                    static_cast<const void *>(p), MLOG_AT);
        return nullptr;
    }
    mtunnel_cb *inst = p->inst;
    std::string rid, raddr;
    try {
        rid = to_string(p->remote_p2pid);
        raddr = to_string(p->remote_addr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#define GET_LOG(tail, ...)                                                              \
    MTUNNEL_LOG(P, 1, "err: %s_tunnel__get" PARAM_FMT "}] ) " tail " %s:%d\n", P->name, \
                PARAM_ARGS(p, inst, rid, raddr) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    if (rid.empty() && (raddr.empty() || p->remote_port == 0)) {
        GET_LOG("invalid param");
        return nullptr;
    }
    mtunnel_tunnel_cb *t = nullptr;
    if (!rid.empty()) {
        auto it = inst->tunnels.find(rid);
        if (it != inst->tunnels.end()) t = it->second;
    }
    if (!t && !raddr.empty() && p->remote_port) {
        mtunnel_addr a;
        if (mtunnel__get_sockaddr_in_by_addr(inst, raddr, p->remote_port, &a) != 0) {
            GET_LOG("fail when %s__get_sockaddr_in_by_addr", P->name);
            return nullptr;
        }
        auto it = inst->addrs.find(mtunnel__addr_key(a));
        // A tunnel there known under another peer id is not the one asked for.
        if (it != inst->addrs.end() && it->second->tunnel &&
            (rid.empty() || it->second->tunnel->remote_p2pid.empty()))
            t = it->second->tunnel;
    }
    if (t && !usable(t)) {
        GET_LOG("fail when %s_cb_check_valid", P->name);
        return nullptr;
    }
#undef GET_LOG
    return t;
}

mtunnel_tunnel_cb *mtunnel_tunnel__create(const mtunnel_proto *P, const mtunnel_tunnel_param *p) {
    if (!p || !p->inst) {
        MTUNNEL_LOG(P, 1, "err: %s_tunnel__create( param[%p] ) invalid param %s:%d\n", P->name,
                    static_cast<const void *>(p), MLOG_AT);
        return nullptr;
    }
    mtunnel_cb *inst = p->inst;
    std::string rid, raddr, paddr;
    try {
        rid = to_string(p->remote_p2pid);
        raddr = to_string(p->remote_addr);
        paddr = to_string(p->proxy_addr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#define CREATE_LOG(n, level, tail, ...)                                                                    \
    MTUNNEL_LOG(P, n,                                                                                      \
                level " %s_tunnel__create" PARAM_FMT ", proxy_addr[" MTUNNEL_LS_FMT                        \
                      "], proxy_port[%d], remote_addr_private[%s:%d], remote_addr_public[%s:%d]}] ) " tail \
                      " %s:%d\n",                                                                          \
                P->name, PARAM_ARGS(p, inst, rid, raddr), MTUNNEL_LS_ARGS(paddr),                          \
                static_cast<int>(p->proxy_port), mtunnel_addr_ip_text(p->remote_addr_private),             \
                mtunnel_addr_port(p->remote_addr_private), mtunnel_addr_ip_text(p->remote_addr_public),    \
                mtunnel_addr_port(p->remote_addr_public) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    const bool by_addr = !raddr.empty() && p->remote_port > 0 && p->remote_port <= 65535;
    const bool by_proxy = !rid.empty() && !paddr.empty() && p->proxy_port > 0 && p->proxy_port <= 65535;
    if ((!by_addr && !by_proxy) || rid.size() > mtunnel_p2pid_max) {
        CREATE_LOG(1, "err:", "invalid remote p2pid or proxy_addr");
        return nullptr;
    }
    if (mtunnel_tunnel_cb *old = mtunnel_tunnel__get(P, p)) {
        CREATE_LOG(2, "warn:", "tunnel have been existed");
        return old;
    }
    // Anyone can invent peer ids: the number of tunnels is bounded.
    if (inst->all_tunnels.count >= mtunnel_max_tunnels) {
        CREATE_LOG(1, "err:", "too many tunnels(%d)", static_cast<int>(inst->all_tunnels.count));
        return nullptr;
    }
    const mtunnel_hooks *H = P->hooks;
    mtunnel_tunnel_cb *t = H->tunnel_new();
    if (!t) {
        CREATE_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(mtunnel_tunnel_cb)));
        return nullptr;
    }
    std::memcpy(t->tag, mtunnel_tag_tunnel, 8);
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
        if (mtunnel__get_sockaddr_in_by_addr(inst, raddr, p->remote_port, &t->remote_addr_ind) != 0) {
            CREATE_LOG(1, "err:", "fail when %s__get_sockaddr_in_by_addr.", P->name);
            tunnel_free(t);
            return nullptr;
        }
        if (mtunnel_tunnel__add_remote_addr(t, &t->remote_addr_ind) != 0) {
            CREATE_LOG(1, "err:", "fail when %s_tunnel__add_remote_addr", P->name);
            tunnel_free(t);
            return nullptr;
        }
    }
    if (!paddr.empty() && p->proxy_port > 0) {
        if (mtunnel__get_sockaddr_in_by_addr(inst, paddr, p->proxy_port, &t->proxy_addr_in) != 0) {
            CREATE_LOG(1, "err:", "fail when %s__get_sockaddr_in_by_addr.", P->name);
            tunnel_free(t);
            return nullptr;
        }
    }
    t->mode = paddr.empty() ? mtunnel_mode_direct : mtunnel_mode_proxy;
    t->remote_addr_private = p->remote_addr_private;
    t->remote_addr_public = p->remote_addr_public;
    if (p->socket) {
        t->socket = p->socket;
        ++t->socket->use_count;
    }
    t->role = mtunnel_role_responder;
    t->connect_state = mtunnel_state_none;
    t->scramble = p->scramble;
    t->on_data = p->on_data;
    t->on_notify = p->on_notify;
    t->user = p->user;
    t->first_frag = P->first_frag;
    t->msg_counter = P->seq_start;
    t->recv_latest = P->seq_none;
    t->created = inst->now;
    t->own_stamp = mtunnel__stamp(inst);  // 0 means "no stamp"
    const char *why = "fail when speed_statistic_create.";
    if (H->tunnel_init && H->tunnel_init(t, p, &why) != 0) {
        CREATE_LOG(1, "err:", "%s", why);
        tunnel_free(t);
        return nullptr;
    }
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
    if (inst->on_tunnel_create && H->tunnel_created) {
        ++t->refs;
        mtunnel__unlocked(inst, [&] { H->tunnel_created(inst, t); });
        --t->refs;
    }
    return t;
}

int64_t mtunnel_tunnel__add_remote_addr(mtunnel_tunnel_cb *t, const mtunnel_addr *addr) {
    mtunnel_cb *inst = t->inst;
    const uint64_t key = mtunnel__addr_key(*addr);
#define ADDR_LOG(n, level, tail, ...)                                                                    \
    TUNNEL_LOG(t, n, level, "add_remote_addr", ", remote_addr:%s:%d", tail, mtunnel_addr_ip_text(*addr), \
               mtunnel_addr_port(*addr) __VA_OPT__(, ) __VA_ARGS__)
    auto it = inst->addrs.find(key);
    if (it != inst->addrs.end()) {
        mtunnel_addr_entry *e = it->second;
        if (e->tunnel != t) {
            ADDR_LOG(2, "warn:", "repeat addr");
            if (e->tunnel) e->tunnel->addr_entries.remove(&e->tnode);
            e->tunnel = t;
            t->addr_entries.push_back(&e->tnode, e);
        }
    } else {
        auto *e = new (std::nothrow) mtunnel_addr_entry;
        if (!e) {
            ADDR_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(mtunnel_addr_entry)));
            return -1;
        }
        e->addr = *addr;
        e->tunnel = t;
        try {
            inst->addrs.emplace(key, e);
        } catch (const std::bad_alloc &) {
            ADDR_LOG(1, "err:", "fail when malloc(%d).", static_cast<int>(sizeof(mtunnel_addr_entry)));
            delete e;
            return -1;
        }
        t->addr_entries.push_back(&e->tnode, e);
    }
    if (mtunnel_addr_private(*addr) && !t->unlimited_bandwidth) {
        ADDR_LOG(3, "tag:", "unlimited_bandwidth-->1");
        t->unlimited_bandwidth = 1;
    }
    if (*addr != t->registered[0] && *addr != t->registered[1]) {
        if (mtunnel_addr_zero(t->registered[0]))
            t->registered[0] = *addr;
        else if (mtunnel_addr_zero(t->registered[1]))
            t->registered[1] = *addr;
        else
            ADDR_LOG(1, "err:", "Logic error");
    }
#undef ADDR_LOG
    return 0;
}

int64_t mtunnel_tunnel__connect(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
    // A tunnel that is opening or open already (the peer's connect made it, or an earlier call
    // started it) goes on as it is: restarting it would drop a connected tunnel back into
    // connecting, or make a second attempt beside the peer's.
    if (t->connect_state != mtunnel_state_none) {
        // The peer's attempt made it and has not connected yet: this side opens too, as if both
        // had opened at once. The lower id's attempt is the one: ours takes the peer's over and
        // falls back through the proxy when it fails (the peer answers its fall-backs); with the
        // higher id this side answers the peer's attempt and its fall-backs on this tunnel,
        // instead of taking a fall-back for a new peer.
        if (t->connect_state != mtunnel_state_connected && t->connect_state != mtunnel_state_scanning &&
            t->role == mtunnel_role_responder && !t->yielded && !t->remote_p2pid.empty()) {
            if (id_less(inst->p2pid, t->remote_p2pid))
                t->role = mtunnel_role_initiator;
            else
                t->yielded = 1;
        }
        return 0;
    }
    if (t->remote_p2pid == inst->p2pid) {
        // A tunnel to this instance itself: connected at once, nothing on the wire.
        t->loopback = 1;
        t->unlimited_bandwidth = 1;
        t->connect_state = mtunnel_state_connected;
        if (mtunnel_tunnel__on_connected(t) != 0) {
            TUNNEL_LOG(t, 1, "err:", "connect", "", "fail when %s_tunnel__on_connected", P->name);
            return -1;
        }
        if (P->hooks->loopback && mtunnel__tag_is(t->tag, mtunnel_tag_tunnel)) P->hooks->loopback(t);
        return 0;
    }
    t->role = mtunnel_role_initiator;
    int64_t r;
    if (!mtunnel_addr_zero(t->remote_addr_ind)) {
        r = mtunnel_tunnel__send_msg_connect(t, 0, 4);
        if (r == 0) t->connect_state = mtunnel_state_direct;
    } else {
        r = mtunnel_tunnel__send_msg_connect(t, 0, 1);
        if (r == 0) t->connect_state = mtunnel_state_via_proxy;
    }
    if (r != 0) {
        TUNNEL_LOG(t, 1, "err:", "connect", "", "fail when %s_tunnel__send_msg_connect", P->name);
        return -1;
    }
    return mtunnel_tunnel__start_timer_connect(t);
}

namespace {

// Builds a connect message in the instance's scratch buffer. Result: its length or -1.
int64_t build_connect(mtunnel_tunnel_cb *t, uint8_t request_new_port, const char *fn) {
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
    mtunnel_addr lan;
    if (mtunnel__get_local_addr(t->socket, &lan) != 0) {
        MTUNNEL_LOG(P, 1,
                    "err: %s_tunnel__%s( tunnel_cb:" MTUNNEL_TUNNEL_FMT
                    ") fail when %s__get_local_addr %s:%d\n",
                    P->name, fn, MTUNNEL_TUNNEL_ARGS(t), P->name, MLOG_AT);
        return -1;
    }
    mtunnel_connect_info ci{};
    ci.forward_count = 0;
    ci.request_new_port = request_new_port;
    ci.first_frag = t->first_frag;
    ci.from = inst->p2pid.data();
    ci.from_len = uint32_t(inst->p2pid.size());
    ci.to = t->remote_p2pid.data();
    ci.to_len = uint32_t(t->remote_p2pid.size());
    ci.private_addr = lan;
    ci.connected = t->connect_state == mtunnel_state_connected ? 1 : 0;
    ci.stamp = t->own_stamp;
    int64_t len = P->build_connect(inst->scratch, mtunnel_frame_max, &ci);
    if (len < 0)
        MTUNNEL_LOG(P, 1,
                    "err: %s_tunnel__%s( tunnel_cb:" MTUNNEL_TUNNEL_FMT ") fail when tlv_build_char %s:%d\n",
                    P->name, fn, MTUNNEL_TUNNEL_ARGS(t), MLOG_AT);
    return len;
}

mtunnel_socket_cb *new_ephemeral(mtunnel_cb *inst) {
    mtunnel_socket_param sp{inst, 0, 0, 0};
    return mtunnel_socket__create(&sp);
}

// An open socket an outgoing tunnel may share, or null. Where the protocol lets tunnels send from
// the fixed ports, the first of those (the lowest descriptor) comes first.
mtunnel_socket_cb *shared_socket(mtunnel_cb *inst) {
    const bool fixed_ok = inst->proto->connect_from_fixed;
    mtunnel_socket_cb *pick = nullptr;
    for (auto &kv : inst->sockets) {
        mtunnel_socket_cb *s = kv.second;
        if (s->dead || (s->fixed && !fixed_ok)) continue;
        if (!fixed_ok) return s;
        if (!pick || s->fixed > pick->fixed || (s->fixed == pick->fixed && s->fd < pick->fd)) pick = s;
    }
    return pick;
}

}  // namespace

int64_t mtunnel_tunnel__send_msg_connect(mtunnel_tunnel_cb *t, uint64_t flag, int64_t connect_type) {
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
#define CONNECT_LOG(tail, ...)                                                         \
    TUNNEL_LOG(t, 1, "err:", "send_msg_connect", ", flag:0x%x, connect_type:%d", tail, \
               static_cast<unsigned>(flag), static_cast<int>(connect_type) __VA_OPT__(, ) __VA_ARGS__)
    if (flag & 1) {
        if (t->socket) {
            t->socket->waiting.remove(&t->wait_node);
            mtunnel_socket__release(t->socket);
            t->socket = nullptr;
        }
        mtunnel_socket_cb *s = new_ephemeral(inst);
        if (!s) {
            CONNECT_LOG("fail when %s_socket__create", P->name);
            return -1;
        }
        ++s->use_count;
        t->socket = s;
    } else if (!t->socket) {
        mtunnel_socket_cb *s = shared_socket(inst);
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
    mtunnel_addr dest[3];
    int n = 0;
    switch (connect_type) {
        case 1:
            dest[n++] = t->proxy_addr_in;
            break;
        case 2: {
            // The public port and the two above it, as a port-preserving NAT may have moved it;
            // port 0 cannot be sent to. Past 65535 the ports wrap (rtdp) or are left out.
            const uint32_t base = mtunnel_addr_port(t->remote_addr_public);
            for (uint32_t add : {0u, 2u, 1u}) {
                uint32_t port = base + add;
                if (P->punch_port_wrap) port &= 0xFFFF;
                if (port && port <= 65535)
                    dest[n++] = mtunnel_addr_make(mtunnel_addr_ip(t->remote_addr_public), uint16_t(port));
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
            dest[n++] = mtunnel_addr_make(mtunnel_addr_ip(t->remote_addr_public), uint16_t(t->scan));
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
        if (mtunnel_addr_ip(dest[i]) == 0 || mtunnel_addr_port(dest[i]) == 0) continue;
        ++sent;
        // Every punch datagram is tried, also behind a failed one.
        if (mtunnel_tunnel__send_msg(t, &dest[i], mtunnel_msg_connect, inst->scratch, uint64_t(len)) < 0) {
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

int64_t mtunnel_tunnel__send_msg_connect_back(mtunnel_tunnel_cb *t, const mtunnel_addr *addr) {
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
    if (!t->socket) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_connect_back", ", remote_addrin:%s:%d",
                   "fail when %s_tunnel__send_msg", mtunnel_addr_ip_text(*addr), mtunnel_addr_port(*addr),
                   P->name);
        return -1;
    }
    const int64_t len = build_connect(t, 0, "send_msg_connect_back");
    if (len < 0) return -1;
    mtunnel_addr to = *addr;
    if (mtunnel_tunnel__send_msg(t, &to, mtunnel_msg_connect, inst->scratch, uint64_t(len)) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_connect_back", ", remote_addrin:%s:%d",
                   "fail when %s_tunnel__send_msg", mtunnel_addr_ip_text(*addr), mtunnel_addr_port(*addr),
                   P->name);
        return -1;
    }
    return 0;
}

int64_t mtunnel_tunnel__forward_msg_connect(mtunnel_socket_cb *s, mtunnel_recv_buf *b, uint8_t *f,
                                            uint64_t len, const mtunnel_addr *from) {
    (void)b;
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
#define FORWARD_LOG(n, level, tail, ...)                                                                  \
    MTUNNEL_LOG(P, n,                                                                                     \
                level                                                                                     \
                " %s_tunnel__forward_msg_connect( socket_cb:%p{local_p2pid:%s}, remote_addr:%s:%d) " tail \
                " %s:%d\n",                                                                               \
                P->name, static_cast<void *>(s), inst->p2pid.c_str(), mtunnel_addr_ip_text(*from),        \
                mtunnel_addr_port(*from) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    mtunnel_connect_info ci;
    const char *why = "";
    if (P->parse_connect(f, len, &ci, &why) != 0 || ci.to_len == 0) {
        FORWARD_LOG(1, "err:", "malformed connect msg (%s)", ci.to_len ? why : "no target");
        return -1;
    }
    // Two proxies that relay to each other would pass a message back and forth for ever.
    if (ci.forward_count >= mtunnel_forward_max) {
        FORWARD_LOG(2, "warn:", "forward_count(%d) reached %d, drop", ci.forward_count,
                    static_cast<int>(mtunnel_forward_max));
        return 0;
    }
    mtunnel_tunnel_param tp{};
    tp.inst = inst;
    tp.remote_p2pid = len_str_slice(ci.to, ci.to_len);
    mtunnel_tunnel_cb *t = mtunnel_tunnel__get(P, &tp);
    if (!t || mtunnel_addr_zero(t->remote_addr_ind)) {
        FORWARD_LOG(1, "err:", "fail when %s_tunnel__get", P->name);
        return -1;
    }
    if (P->relay_connect(f, len, from) < 0) {
        FORWARD_LOG(1, "err:", "malformed connect msg (short)");
        return -1;
    }
    mtunnel_addr to = t->remote_addr_ind;
    if (mtunnel_tunnel__send_msg(t, &to, mtunnel_msg_connect, f, len) < 0) {
        FORWARD_LOG(1, "err:", "fail when %s_tunnel__send_msg", P->name);
        return -1;
    }
#undef FORWARD_LOG
    return 0;
}

int64_t mtunnel_tunnel__on_msg_connect(mtunnel_socket_cb *s, mtunnel_recv_buf *b, uint8_t *f, uint64_t len,
                                       const mtunnel_addr *from, bool scrambled) {
    mtunnel_cb *inst = s->inst;
    const mtunnel_proto *P = inst->proto;
#define MSG_LOG(n, level, tail, ...)                                                                        \
    MTUNNEL_LOG(P, n,                                                                                       \
                level " %s_tunnel__on_msg_connect( socket_cb[%p{p2pid[" MTUNNEL_LS_FMT                      \
                      "]}], remote_addrin[%s:%d]) " tail " %s:%d\n",                                        \
                P->name, static_cast<void *>(s), MTUNNEL_LS_ARGS(inst->p2pid), mtunnel_addr_ip_text(*from), \
                mtunnel_addr_port(*from) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
#define SEND_CONNECT(flag, kind)                                                            \
    do {                                                                                    \
        if (mtunnel_tunnel__send_msg_connect(t, (flag), (kind)) != 0) {                     \
            MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect(%d)", P->name, kind); \
            rc = -1;                                                                        \
        }                                                                                   \
    } while (0)
    MSG_LOG(3, "tag:", "enter");
    // A second pass follows when the peer turned out to have started anew.
    for (int pass = 0; pass < 2; ++pass) {
        mtunnel_connect_info ci;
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
            if (mtunnel_tunnel__forward_msg_connect(s, b, f, len, from) != 0) {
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
        // The scramble flag of the tunnel: the capability the message carries, or the form in which
        // it came (taken by a tunnel this message creates).
        const uint64_t scramble = P->scramble_by_capability ? ci.scramble : (scrambled ? 1 : 0);
        mtunnel_tunnel_cb *t = nullptr;
        auto byid = inst->tunnels.find(from_id);
        if (byid != inst->tunnels.end() && usable(byid->second)) t = byid->second;
        // A relayed message comes from the proxy's address, which names the registration tunnel.
        // A tunnel known under another peer id is not the sender's: the sender now has that
        // address, and a tunnel of its own takes it over.
        if (!t && !relayed) {
            auto byaddr = inst->addrs.find(mtunnel__addr_key(*from));
            if (byaddr != inst->addrs.end() && byaddr->second->tunnel && usable(byaddr->second->tunnel) &&
                byaddr->second->tunnel->remote_p2pid.empty())
                t = byaddr->second->tunnel;
        }
        // A connect of a peer's tunnel that one of ours was paired with and that has ended here:
        // sent before the peer heard of the end, or passed on late by the proxy (a responder's
        // answer goes through it too). It would make a tunnel to a peer's tunnel that is gone,
        // one that a link opened now would take and lose with it.
        if (!t && from_ended(inst, from_id, ci.stamp)) {
            MSG_LOG(2, "warn:", "connect of a tunnel of the peer's that has ended here (stamp %u), ignored",
                    ci.stamp);
            return 0;
        }
        // Both sides opening at once: the peer's connect carries its own attempt. The side whose id
        // is the lower keeps its attempt; the other answers it and gives its own up.
        bool rival = false;
        if (t) {
            if (P->scramble_by_capability) t->scramble = scramble;
            if (t->peer_stamp == 0) {
                t->peer_stamp = ci.stamp;
            } else if (t->peer_stamp != ci.stamp) {
                if (!attempt_pending(t)) {
                    MSG_LOG(3, "tag:", "peer started anew, stamp %u -> %u", t->peer_stamp, ci.stamp);
                    mtunnel_tunnel__inactive(t, 0);
                    continue;
                }
                // Nothing connected yet: the peer began a new attempt of its own.
                t->peer_stamp = ci.stamp;
                rival = true;
            }
            if (relayed && ci.request_new_port && attempt_pending(t)) rival = true;
        }
        int64_t rc = 0;
        // An initiator's own connect through the proxy once more, in answer to the peer's: at most
        // once per connect period, so that two initiators do not bounce them for ever.
        auto proxy_again = [&] {
            if (t->relayed_answer_at != 0 && inst->now - t->relayed_answer_at < 2000) return;
            t->relayed_answer_at = inst->now ? inst->now : 1;
            SEND_CONNECT(0, 1);
        };
        if (relayed) {
            if (t && rival && t->connect_state != mtunnel_state_scanning) {
                t->remote_addr_private = ci.private_addr;
                t->remote_addr_public = ci.public_addr;
                if (id_less(from_id, inst->p2pid)) {
                    // The peer's id is the lower: its attempt is the one. This side answers it as
                    // a tunnel made by it would (from a new socket when it asks for one) and makes
                    // no fall-backs of its own; its tries count from here.
                    MSG_LOG(3, "tag:", "both ends open, answer the peer's attempt");
                    t->role = mtunnel_role_responder;
                    t->yielded = 1;
                    t->attempts = 0;
                    if (ci.private_addr != ci.public_addr) {
                        SEND_CONNECT(ci.request_new_port ? 1 : 0, 1);
                        SEND_CONNECT(0, 2);
                    }
                    SEND_CONNECT(0, 3);
                    t->connect_state = mtunnel_state_direct;
                    if (mtunnel_tunnel__start_timer_connect(t) != 0) rc = -1;
                } else {
                    // Our id is the lower: our attempt stays (the peer gives its own up when ours
                    // reaches it); the peer's new addresses are punched at once, and our attempt
                    // goes through the proxy again unless it did so within the last period. Its
                    // own schedule stays too: put off by the peer's attempt, our next fall-back
                    // would come after the peer's next one, and the peer, still waiting for ours,
                    // would fall back again and start a third attempt beside the two.
                    MSG_LOG(3, "tag:", "both ends open, keep our attempt");
                    if (ci.private_addr != ci.public_addr) {
                        proxy_again();
                        SEND_CONNECT(0, 2);
                    }
                    SEND_CONNECT(0, 3);
                    t->connect_state = mtunnel_state_direct;
                    if (!t->timer_connect && mtunnel_tunnel__start_timer_connect(t) != 0) rc = -1;
                }
                return rc;
            }
            if (t) {
                switch (t->connect_state) {
                    case mtunnel_state_connected: {
                        t->remote_addr_private = ci.private_addr;
                        t->remote_addr_public = ci.public_addr;
                        auto lan = inst->addrs.find(mtunnel__addr_key(ci.private_addr));
                        if (lan != inst->addrs.end() && lan->second->tunnel == t)
                            t->remote_addr_ind = ci.private_addr;
                        return 0;
                    }
                    case mtunnel_state_via_proxy:
                        t->remote_addr_private = ci.private_addr;
                        t->remote_addr_public = ci.public_addr;
                        if (ci.private_addr != ci.public_addr) {
                            if (ci.request_new_port) {
                                MSG_LOG(1, "err:", "unexpect request_new_port");
                                return -1;
                            }
                            // The peer may be opening towards us as well, its first connect
                            // through the proxy sent before ours arrived there: ours goes again,
                            // or the peer waits for it while its NAT drops our punches.
                            if (t->role == mtunnel_role_initiator) proxy_again();
                            SEND_CONNECT(0, 2);
                        }
                        // A failed punch does not stop the sequence: the tunnel needs its state
                        // and its timer whatever was sent.
                        SEND_CONNECT(0, 3);
                        t->connect_state = mtunnel_state_direct;
                        if (mtunnel_tunnel__start_timer_connect(t) != 0) rc = -1;
                        return rc;
                    case mtunnel_state_direct:
                        // The initiator sends its connect through the proxy again when it heard
                        // nothing: the answer that tells it our addresses was lost, and our direct
                        // messages do not pass its NAT before it sends towards us. Answer again.
                        if (t->role == mtunnel_role_responder && !ci.request_new_port) {
                            t->remote_addr_private = ci.private_addr;
                            t->remote_addr_public = ci.public_addr;
                            if (ci.private_addr != ci.public_addr) {
                                SEND_CONNECT(0, 1);
                                SEND_CONNECT(0, 2);
                            }
                            SEND_CONNECT(0, 3);
                            return rc;
                        }
                        // An initiator hears the peer through the proxy while it punches: the
                        // peer opens towards us too and our connect through the proxy never
                        // reached it (it waits for it while its NAT drops our punches). Answer as
                        // a responder does, our connect through the proxy at most once per
                        // period (two initiators would otherwise bounce them for ever).
                        if (t->role == mtunnel_role_initiator && !ci.request_new_port) {
                            t->remote_addr_private = ci.private_addr;
                            t->remote_addr_public = ci.public_addr;
                            if (ci.private_addr != ci.public_addr) {
                                proxy_again();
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
            std::string ip = mtunnel_addr_ip_text(*from);
            mtunnel_tunnel_param tp{};
            tp.inst = inst;
            tp.remote_p2pid = len_str_slice(from_id.data(), from_id.size());
            tp.proxy_addr = len_str_slice(ip.data(), ip.size());
            tp.proxy_port = mtunnel_addr_port(*from);
            tp.remote_addr_private = ci.private_addr;
            tp.remote_addr_public = ci.public_addr;
            tp.scramble = scramble;
            t = mtunnel_tunnel__create(P, &tp);
            if (!t) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__create", P->name);
                return -1;
            }
            if (!usable(t)) return 0;  // ended from within on_tunnel_create
            t->scramble = scramble;
            t->peer_stamp = ci.stamp;
            if (ci.private_addr != ci.public_addr) {
                SEND_CONNECT(ci.request_new_port ? 1 : 0, 1);
                SEND_CONNECT(0, 2);
            }
            SEND_CONNECT(0, 3);
            t->connect_state = mtunnel_state_direct;
            if (mtunnel_tunnel__start_timer_connect(t) != 0) rc = -1;
            return rc;
        }
        if (!t) {
            std::string ip = mtunnel_addr_ip_text(*from);
            mtunnel_tunnel_param tp{};
            tp.inst = inst;
            tp.remote_p2pid = len_str_slice(from_id.data(), from_id.size());
            tp.remote_addr = len_str_slice(ip.data(), ip.size());
            tp.remote_port = mtunnel_addr_port(*from);
            tp.socket = s;
            tp.remote_addr_private = ci.private_addr;
            tp.remote_addr_public = ci.public_addr;
            tp.scramble = scramble;
            t = mtunnel_tunnel__create(P, &tp);
            if (!t) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__create", P->name);
                return -1;
            }
            if (!usable(t)) return 0;  // ended from within on_tunnel_create
            t->scramble = scramble;
            t->peer_stamp = ci.stamp;
            t->last_recv = inst->now;
        }
        if (mtunnel_tunnel__add_remote_addr(t, from) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__add_remote_addr", P->name);
            return -1;
        }
        if (*from == ci.private_addr || mtunnel_addr_zero(t->remote_addr_ind)) t->remote_addr_ind = *from;
        if (t->remote_p2pid.empty()) {
            try {
                t->remote_p2pid = from_id;
                inst->tunnels[from_id] = t;
            } catch (const std::bad_alloc &) {
                MSG_LOG(1, "err:", "fail when len_str_dup");
                return -1;
            }
        }
        if (t->connect_state == mtunnel_state_connected) {
            if (!ci.connected && mtunnel_tunnel__send_msg_connect_back(t, from) != 0) {
                MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                return -1;
            }
            return 0;
        }
        if (P->hooks->seed_receive) P->hooks->seed_receive(t, ci.first_frag);
        mtunnel__timer_stop(inst, &t->timer_connect);
        t->connect_state = mtunnel_state_connected;
        // A lost connect-back is answered again when the peer repeats its connect; the tunnel is
        // connected either way and needs its notification and timers.
        if (!ci.connected && mtunnel_tunnel__send_msg_connect_back(t, from) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
            rc = -1;
        }
        if (mtunnel_tunnel__on_connected(t) != 0) {
            MSG_LOG(1, "err:", "fail when %s_tunnel__on_connected", P->name);
            rc = -1;
        }
        return rc;
    }
#undef SEND_CONNECT
#undef MSG_LOG
    return 0;
}

int64_t mtunnel_tunnel__on_connected(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    if (t->on_notify && usable(t)) {
        mtunnel_notify n{};
        n.type = mtunnel_notify_connected;
        mtunnel_tunnel__notify(t, n);
    }
    if (!usable(t) || t->loopback) return 0;
    mtunnel__timer_stop(inst, &t->timer_keepalive);
    mtunnel__timer_stop(inst, &t->timer_release);
    t->timer_keepalive = mtunnel__timer(inst, 10000, mtunnel_tunnel__on_timeout_keepalive, t);
    t->timer_release = mtunnel__timer(inst, 32000, mtunnel_tunnel__on_timeout_release, t);
    if (!t->timer_keepalive || !t->timer_release) {
        TUNNEL_LOG(t, 1, "err:", "on_connected", "", "fail when timer_ex_start");
        return -1;
    }
    if (inst->proto->hooks->connected) inst->proto->hooks->connected(t);
    return 0;
}

int64_t mtunnel_tunnel__start_timer_connect(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    if (t->timer_connect) {
        TUNNEL_LOG(t, 2, "warn:", "start_timer_connect", "", "timer have not been stop");
        mtunnel__timer_stop(inst, &t->timer_connect);
    }
    t->timer_connect = mtunnel__timer(inst, 2000, mtunnel_tunnel__on_timeout_connect, t);
    if (!t->timer_connect) {
        TUNNEL_LOG(t, 1, "err:", "start_timer_connect", "", "fail when timer_ex_start");
        return -1;
    }
    return 0;
}

void mtunnel_tunnel__on_timeout_connect(void *data) {
    auto *t = static_cast<mtunnel_tunnel_cb *>(data);
    mtunnel_cb *inst = t->inst;
    const mtunnel_proto *P = inst->proto;
#define TIMEOUT_LOG(n, level, tail, ...)                                                         \
    MTUNNEL_LOG(P, n,                                                                            \
                level                                                                            \
                " %s_tunnel__on_timeout_connect( tunnel_cb:%p{local_p2pid:%s, remote_p2pid:%s, " \
                "remote_addr_ind:%s:%dconnect_state:%d} ) " tail " %s:%d\n",                     \
                P->name, static_cast<void *>(t), inst->p2pid.c_str(), t->remote_p2pid.c_str(),   \
                mtunnel_addr_ip_text(t->remote_addr_ind), mtunnel_addr_port(t->remote_addr_ind), \
                static_cast<int>(t->connect_state) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)
    if (!usable(t)) {
        TIMEOUT_LOG(1, "err:", "fail when %s_cb_check_valid", P->name);
        return;
    }
    t->timer_connect = nullptr;  // a one-shot timer is gone once it fired
    switch (t->connect_state) {
        case mtunnel_state_direct:
            // A side that answers the peer's attempt tries one period longer: its tries and the
            // peer's may have begun together (its open joined the tunnel the peer's attempt
            // made), and the peer's fall-back, which it answers, comes at the end of the peer's.
            if (++t->attempts <= (t->yielded ? 5u : 4u)) {
                if (!mtunnel_addr_zero(t->remote_addr_ind)) {
                    if (mtunnel_tunnel__send_msg_connect(t, 0, 4) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                } else {
                    if (t->remote_addr_private != t->remote_addr_public &&
                        mtunnel_tunnel__send_msg_connect(t, 0, 2) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                    if (mtunnel_tunnel__send_msg_connect(t, 0, 3) != 0)
                        TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                }
                mtunnel_tunnel__start_timer_connect(t);
                return;
            }
            ++t->fallbacks;
            if (t->mode == mtunnel_mode_direct) {
                mtunnel_tunnel__inactive(t, 0);
                return;
            }
            if (t->role == mtunnel_role_responder) {
                TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                mtunnel_tunnel__inactive(t, 0);
                return;
            }
            if (P->module->nat_test != 0) {
                // Without the peer's public address there is nothing to scan.
                if (mtunnel_addr_ip(t->remote_addr_public) == 0) {
                    TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                    mtunnel_tunnel__inactive(t, 0);
                    return;
                }
                t->connect_state = mtunnel_state_scanning;
                if (t->scan == 0) t->scan = 1;  // port 0 cannot be sent to
                mtunnel_tunnel__start_timer_connect(t);
                return;
            }
            if (t->fallbacks <= 2) {
                // Through the proxy once more, from a new socket (a new NAT mapping), asking the
                // peer to answer from a new one too; the peer sees the new stamp and starts anew.
                t->own_stamp = uint32_t(inst->now) ? uint32_t(inst->now) : 1;
                t->peer_stamp = 0;
                t->connect_state = mtunnel_state_via_proxy;
                if (mtunnel_tunnel__send_msg_connect(t, 3, 1) != 0)
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                mtunnel_tunnel__start_timer_connect(t);
                return;
            }
            // The last fall-back has failed too: the tunnel ends, so that its user learns of it.
            TIMEOUT_LOG(2, "warn:", "connect fallback fail");
            mtunnel_tunnel__inactive(t, 0);
            return;
        case mtunnel_state_via_proxy:
            if (++t->attempts <= 4) {
                if (mtunnel_tunnel__send_msg_connect(t, 0, 1) != 0)
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                mtunnel_tunnel__start_timer_connect(t);
                return;
            }
            TIMEOUT_LOG(2, "warn:", "connect proxy fail");
            mtunnel_tunnel__inactive(t, 0);
            return;
        case mtunnel_state_scanning:
            if (t->scan >= 65536) {
                TIMEOUT_LOG(2, "warn:", "called connect caller fail");
                mtunnel_tunnel__inactive(t, 0);
                return;
            }
            for (int i = 0; i < 100 && t->scan < 65536; ++i) {
                if (t->scan == 0) t->scan = 1;
                const int64_t r = mtunnel_tunnel__send_msg_connect(t, 0, 5);
                ++t->scan;  // also past a port that failed, so that the scan comes to an end
                if (r != 0) {
                    TIMEOUT_LOG(1, "err:", "fail when %s_tunnel__send_msg_connect", P->name);
                    break;
                }
            }
            mtunnel_tunnel__start_timer_connect(t);
            return;
        default:
            TIMEOUT_LOG(1, "err:", "error state:%d", static_cast<int>(t->connect_state));
            return;
    }
#undef TIMEOUT_LOG
}

// ---- Keep-alive, release and teardown -------------------------------------------------------

int64_t mtunnel_tunnel__send_msg_keepalive(mtunnel_tunnel_cb *t) {
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, mtunnel_frame_head);
    mtunnel_addr to = t->remote_addr_ind;
    if (mtunnel_tunnel__send_msg(t, &to, mtunnel_msg_keepalive, f, mtunnel_frame_head) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_keepalive", "", "fail when %s_tunnel__send_msg",
                   t->inst->proto->name);
        return -1;
    }
    return 0;
}

int64_t mtunnel_tunnel__send_msg_release(mtunnel_tunnel_cb *t) {
    uint8_t *f = t->inst->scratch;
    std::memset(f, 0, mtunnel_frame_head);
    mtunnel_addr to = t->remote_addr_ind;
    if (mtunnel_tunnel__send_msg(t, &to, mtunnel_msg_release, f, mtunnel_frame_head) < 0) {
        TUNNEL_LOG(t, 1, "err:", "send_msg_release", "", "fail when %s_tunnel__send_msg",
                   t->inst->proto->name);
        return -1;
    }
    return 0;
}

void mtunnel_tunnel__on_timeout_keepalive(void *data) {
    auto *t = static_cast<mtunnel_tunnel_cb *>(data);
    mtunnel_cb *inst = t->inst;
    const char *name = inst->proto->name;
    if (!usable(t)) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when %s_cb_check_valid", name);
        return;
    }
    t->timer_keepalive = nullptr;
    if (t->connect_state != mtunnel_state_connected) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "error state:%d", static_cast<int>(t->connect_state));
        return;
    }
    const int64_t idle = int64_t(inst->now - t->last_send);
    uint64_t next = 10000;
    if (idle <= 9999) {
        next = uint64_t(10000 - std::max<int64_t>(idle, 0));
    } else if (mtunnel_tunnel__send_msg_keepalive(t) != 0) {
        TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when %s_tunnel__send_msg_keepalive", name);
        return;  // the release timer decides
    } else {
        ++t->keepalives;
    }
    t->timer_keepalive = mtunnel__timer(inst, next, mtunnel_tunnel__on_timeout_keepalive, t);
    if (!t->timer_keepalive) TIMER_LOG(t, 1, "err:", "on_timeout_keepalive", "fail when timer_ex_start");
}

void mtunnel_tunnel__on_timeout_release(void *data) {
    auto *t = static_cast<mtunnel_tunnel_cb *>(data);
    mtunnel_cb *inst = t->inst;
    if (!usable(t)) {
        TIMER_LOG(t, 1, "err:", "on_timeout_release", "fail when %s_cb_check_valid", inst->proto->name);
        return;
    }
    t->timer_release = nullptr;
    if (t->connect_state != mtunnel_state_connected) {
        TIMER_LOG(t, 1, "err:", "on_timeout_release", "error state:%d", static_cast<int>(t->connect_state));
        return;
    }
    const int64_t silence = int64_t(inst->now - t->last_recv);
    if (silence > 31999) {
        mtunnel_tunnel__inactive(t, 0);
        return;
    }
    t->timer_release = mtunnel__timer(inst, uint64_t(32000 - std::max<int64_t>(silence, 0)),
                                      mtunnel_tunnel__on_timeout_release, t);
    if (!t->timer_release) TIMER_LOG(t, 1, "err:", "on_timeout_release", "fail when timer_ex_start");
}

int64_t mtunnel_tunnel__inactive(mtunnel_tunnel_cb *t, uint64_t reason) {
    if (!usable(t)) return 0;  // ended before: once only
    mtunnel_cb *inst = t->inst;
    if (t->connect_state == mtunnel_state_connected && !t->loopback &&
        mtunnel_tunnel__send_msg_release(t) != 0)
        MTUNNEL_LOG(inst->proto, 1,
                    "err: %s_tunnel__inactive( tunnel_manage_cb:" MTUNNEL_TUNNEL_FMT
                    ") fail when %s_tunnel__send_msg_release %s:%d\n",
                    inst->proto->name, MTUNNEL_TUNNEL_ARGS(t), inst->proto->name, MLOG_AT);
    if (!t->destroy_node.linked()) {
        inst->transmit.remove(&t->xmit_node);
        if (t->socket) t->socket->waiting.remove(&t->wait_node);
        inst->destroy_tunnels.push_back(&t->destroy_node, t);
    }
    std::memcpy(t->tag, mtunnel_tag_tunnel_inactive, 8);
    remember_ended(t);
    if (!t->remote_p2pid.empty()) {
        auto it = inst->tunnels.find(t->remote_p2pid);
        if (it != inst->tunnels.end() && it->second == t) inst->tunnels.erase(it);
    }
    // Every address the tunnel entered leaves the table, not only the two it registered.
    drop_addr_entries(t);
    stop_timers(t);
    if (!t->on_notify || (!t->direct_call && reason == 1)) return 0;
    mtunnel_notify n{};
    n.type = mtunnel_notify_inactive;
    n.reason = reason;
    mtunnel_tunnel__notify(t, n);
    return 0;
}

int64_t mtunnel_tunnel__destroy(mtunnel_tunnel_cb *t) {
    mtunnel_cb *inst = t->inst;
    if (!mtunnel__tag_is(t->tag, mtunnel_tag_tunnel_inactive)) {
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
