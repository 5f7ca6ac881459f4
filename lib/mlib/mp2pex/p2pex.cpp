// The rtdp protocol on the tunnel core: its description (numbers, codecs, texts), the hooks that
// give the core rtdp's tunnel record, delivery and links, and the public instance functions.
#include "mp2pex/p2pex.h"

#include <new>

#include "mp2pex/p2pex_internal.h"

namespace {

// Out of memory comes back as null rather than as an exception, because the allocation is nothrow.
mtunnel_tunnel_cb *tunnel_new() {
    auto *t = new (std::nothrow) p2pex_tunnel_cb;
    return t;  // the core record is its first base: ring owners and casts meet at one address
}

// The cast to the full record type comes first so that the members p2pex_tunnel_cb adds to the
// core record are destroyed too.
void tunnel_delete(mtunnel_tunnel_cb *t) {
    delete p2pex__tunnel(t);
}

// The failure text is stored before the attempt, so it is set on success as well; only the return
// value tells the outcome.
int64_t tunnel_init(mtunnel_tunnel_cb *t, const mtunnel_tunnel_param *, const char **why) {
    *why = "fail when speed_statistic_create.";
    return p2pex_tunnel__delivery_init(p2pex__tunnel(t));
}

void tunnel_free(mtunnel_tunnel_cb *t, bool to_pool) {
    p2pex_tunnel__delivery_free(p2pex__tunnel(t), to_pool);
}

// The instance keeps the callback as a generic mtunnel_fn. It must be cast back to the exact type
// it had before the call, as calling through another function type is undefined.
void tunnel_created(mtunnel_cb *inst, mtunnel_tunnel_cb *t) {
    reinterpret_cast<p2pex_on_tunnel_create_fn>(inst->on_tunnel_create)(inst->tunnel_create_ref,
                                                                        p2pex__tunnel(t));
}

// One first fragment number seeds both receive directions: the urgent one starts at the same
// number with the frag_urgent bits set, the normal one at the number itself.
void seed_receive(mtunnel_tunnel_cb *base, uint16_t first_frag) {
    p2pex_tunnel_cb *t = p2pex__tunnel(base);
    t->recv_urgent.cumulative = uint16_t(first_frag | base->inst->proto->frag_urgent);
    t->recv_normal.cumulative = first_frag;
}

int64_t transmit(mtunnel_tunnel_cb *t, bool urgent) {
    return p2pex_tunnel__transmit(p2pex__tunnel(t), t->inst->proto->seq_none, urgent);
}

// Messages accepted before the connection go out now.
void connected(mtunnel_tunnel_cb *base) {
    // The urgent queue goes out before the normal one. The tag is tested in each pass, so a tunnel
    // that lost it during the urgent transmit gets no second one. A failure is only logged and
    // does not stop the loop.
    p2pex_tunnel_cb *t = p2pex__tunnel(base);
    const p2pex_proto *P = t->inst->proto;
    for (bool urgent : {true, false})
        if (!(urgent ? t->send_urgent : t->send_normal).queued.empty() &&
            p2pex__tag_is(t->tag, p2pex_tag_tunnel) && p2pex_tunnel__transmit(t, P->seq_none, urgent) < 0)
            P2PEX_LOG(P, 1,
                      "err: %s_tunnel__on_connected( tunnel_cb:" P2PEX_TUNNEL_FMT
                      ") fail when %s_tunnel__transmit %s:%d\n",
                      P->name, P2PEX_TUNNEL_ARGS(t), P->name, MLOG_AT);
}

int64_t send_ack(mtunnel_tunnel_cb *t) {
    return p2pex_tunnel__send_msg_ack(p2pex__tunnel(t));
}

void step_end(mtunnel_cb *inst) {
    p2pex_link__step_end(inst);
}

void free_all(mtunnel_cb *inst) {
    p2pex_link__free_all(inst);
}

}  // namespace

// The receive path's delivery part (p2pex_tunnel.cpp).
const char *p2pex__check_frame(const uint8_t *f, uint64_t len);
// Keep this declaration and the one above in step with their definitions: a changed parameter list
// fails at link time, but a changed return type can go unnoticed.
int64_t p2pex__dispatch(mtunnel_socket_cb *s, mtunnel_tunnel_cb *t, mtunnel_recv_buf *b,
                        const mtunnel_addr *from, uint8_t type, bool gap, const char **what);

// The statics are set up once, on the first call, even when threads race for it. The log, module
// and hooks come before the description because it stores their addresses.
const p2pex_proto *p2pex_proto_rtdp() {
    static printf_ex_mod log{"lib.mlib.mp2pex.p2pex"};
    // Never destroyed: own threads may still leave the lock while static objects go away.
    static p2pex_module *module = new p2pex_module;
    // Entries are matched by position. Swapping two of the same signature, such as step_end and
    // free_all, still compiles.
    static const mtunnel_hooks hooks = {
        reinterpret_cast<mtunnel_fn>(&p2pex_link_manage_on_tunnel_create),
        tunnel_new,
        tunnel_delete,
        tunnel_init,
        tunnel_free,
        tunnel_created,
        seed_receive,
        transmit,
        connected,
        nullptr,  // loopback
        p2pex__check_frame,
        nullptr,  // arrival
        nullptr,  // accepted
        p2pex__dispatch,
        send_ack,
        step_end,
        free_all,
        nullptr,  // sending
    };
    // Also filled by position: the neighbouring bools and numbers can trade places without a
    // compile error.
    static const p2pex_proto proto = {
        "p2pex",
        &log,
        p2pex_version_plain,
        p2pex_version_scrambled,
        p2pex_seq_none,
        p2pex_seq_modulus,
        p2pex_seq_window,
        p2pex_seq_start,
        true,
        p2pex_frame_marker,
        p2pex_first_frag,
        p2pex_frag_urgent,
        "nat_test",
        0xFFFFFFFFu,
        false,  // outgoing tunnels never send from a proxy port
        true,   // kind 2 wraps at 16 bits
        true,   // the peer's capability item decides scrambling
        p2pex_frame__base_confusion_encode,
        p2pex_frame__base_confusion_decode,
        p2pex_frame__build_connect,
        p2pex_frame__parse_connect,
        p2pex_frame__relay_connect,
        module,
        &hooks,
    };
    return &proto;
}

p2pex_module *p2pex__module(const p2pex_proto *P) {
    return P->module;
}

// Runs with the module lock already held by p2pex_create_with and must not take it again. A new
// p2pex_param field needs its own copy line here, otherwise it stays zero. The local record ends
// with this call, so the core may not keep a pointer to it.
p2pex_cb *p2pex__create(const p2pex_proto *P, const p2pex_param *param) {
    if (!param) return mtunnel__create(P, nullptr);
    mtunnel_param p{};
    p.p2pid = param->p2pid;
    p.proxy_local = param->proxy_local;
    p.proxy_ip = param->proxy_ip;
    p.ports = param->ports;
    p.port_counts = param->port_counts;
    p.wait_time = param->wait_time;
    p.send_uniform = param->send_uniform;
    p.own_thread = param->own_thread;
    p.on_tunnel_create = reinterpret_cast<mtunnel_fn>(param->on_tunnel_create);
    p.tunnel_create_ref = param->tunnel_create_ref;
    p.on_link_create = reinterpret_cast<mtunnel_fn>(param->on_link_create);
    p.link_create_ref = param->link_create_ref;
    p.seams = param->seams;
    return mtunnel__create(P, &p);
}

// A thread that already holds the module lock, as in a direct_call callback, must not call this:
// std::mutex is not recursive.
p2pex_cb *p2pex_create_with(const p2pex_proto *P, const p2pex_param *param) {
    std::lock_guard<std::mutex> g(P->module->lock);
    return p2pex__create(P, param);
}

p2pex_cb *p2pex_create(const p2pex_param *param) {
    return p2pex_create_with(p2pex_proto_rtdp(), param);
}

// The handle may be one already freed, so it is not read here; the protocol comes from
// p2pex_proto_rtdp and not from the instance.
int64_t p2pex_destroy(p2pex_cb *inst) {
    return mtunnel_destroy_with(p2pex_proto_rtdp(), inst);
}

int64_t p2pex_wait(p2pex_cb *inst) {
    return mtunnel_wait_with(p2pex_proto_rtdp(), inst);
}

int64_t p2pex_tunnel_set_callbacks(p2pex_tunnel_cb *t, p2pex_tunnel_on_data_fn on_data,
                                   p2pex_tunnel_on_notify_fn on_notify, void *user, uint64_t direct_call) {
    return mtunnel_tunnel_set_callbacks_with(p2pex_proto_rtdp(), t, on_data, on_notify, user, direct_call);
}
