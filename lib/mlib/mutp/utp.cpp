// The utp protocol on the tunnel core: its datagram codecs (the scrambler and the connect
// message), its description and hooks, the public instance functions, and what a utp tunnel adds
// to the core's (rate statistics, the arrival ring, the bandwidth notice, the status text).
#include "mutp/utp.h"

#include <cstdio>
#include <new>

#include "mcore/byte_order.h"
#include "mutp/utp_internal.h"

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// source files are constructed.
printf_ex_mod &utp_log() {
    static printf_ex_mod log{"lib.mlib.mutp.utp"};
    return log;
}

bool usable(const mtunnel_tunnel_cb *t) {
    return mtunnel__tag_is(t->tag, mtunnel_tag_tunnel);
}

// ---- The scrambler ---------------------------------------------------------------------------
//
// Keyless: the key of bytes 2-7 comes from the two bytes that stay readable (the type and byte 1)
// and fixed constants; the chain over the body starts from the plain bytes 2-7 and moves on with
// every scrambled word or byte, so that the decoder, which sees the scrambled bytes, can follow it.

constexpr uint32_t kHeadKey = 0x2545F491u;
// These constants are part of the wire format: both ends derive their masks from them, so changing
// one makes scrambled datagrams unreadable to a peer with the old value.
constexpr uint32_t kHeadMul = 0x9E3779B1u;
constexpr uint32_t kBodySeed = 0x6A09E667u;
constexpr uint32_t kChainMul = 0x85EBCA6Bu;
constexpr uint32_t kChainAdd = 0xC2B2AE35u;

// Each step can be reversed (a shifted xor, or a product with an odd number modulo 2^32), so
// different inputs give different results. Zero maps to zero.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// c must be the scrambled word or byte on both sides. The rotation by 13 moves low bits up before
// the product spreads them. The added constant keeps the chain from sticking at zero: with s equal
// to c, the result is kChainAdd.
uint32_t chain_next(uint32_t s, uint32_t c) {
    uint32_t x = s ^ c;
    x = (x << 13) | (x >> 19);
    return x * kChainMul + kChainAdd;
}

// Scrambles or restores a frame in place without changing its length. Both directions xor the same
// masks, but each takes its chain input from a different side, so encoding twice does not give the
// plain frame back.
int confusion(uint8_t *f, int64_t len, bool encode) {
    if (!f || len < int64_t(mtunnel_frame_head)) {
        MTUNNEL_LOG(utp_proto(), 1,
                    "err: utp_frame_base_confusion_%s(buf[%p], size[%ld]) invalid param. %s:%d\n",
                    encode ? "encode" : "decode", static_cast<void *>(f), static_cast<long>(len), MLOG_AT);
        return -1;
    }
    // Only the type nibble enters the key, not the version nibble above it. The version can thus
    // be rewritten here while both sides still derive the same key.
    const uint8_t type = f[0] & 0x0F;
    f[0] = uint8_t(type | ((encode ? utp_version_scrambled : utp_version_plain) << 4));
    // Type 3 with byte 1 equal to 1 gives 0x301, which is multiplied and mixed into k1, the mask
    // of bytes 2-5. The low 16 bits of k2 mask bytes 6-7.
    const uint32_t k1 = mix(kHeadKey ^ ((uint32_t(type) << 8 | f[1]) * kHeadMul));
    const uint32_t k2 = mix(k1 ^ kBodySeed);
    uint32_t lo = le_get32(f + 2);
    uint16_t hi = le_get16(f + 6);
    if (encode) {
        // The chain starts from the plain header, which the decoder has once it unmasked it.
        le_put32(f + 2, lo ^ k1);
        le_put16(f + 6, uint16_t(hi ^ k2));
    } else {
        lo ^= k1;
        hi = uint16_t(hi ^ k2);
        le_put32(f + 2, lo);
        le_put16(f + 6, hi);
    }
    // Whichever branch ran, lo and hi hold plain values here, so encoder and decoder start the
    // chain from the same s.
    uint32_t s = mix(kBodySeed ^ lo ^ ((uint32_t(hi) << 16 | type) * kChainMul));
    int64_t i = int64_t(mtunnel_frame_head);
    // Whole words first, read little-endian so that hosts of either byte order agree. A body of 11
    // bytes takes two rounds here and leaves three bytes to the loop below.
    for (; i + 4 <= len; i += 4) {
        const uint32_t in = le_get32(f + i);
        const uint32_t out = in ^ s;
        le_put32(f + i, out);
        // The encoder's output is the decoder's input, so both feed the same scrambled word into
        // the chain.
        s = chain_next(s, encode ? out : in);
    }
    // The last one to three bytes use the low byte of s, and the chain moves on after each of
    // them.
    for (; i < len; ++i) {
        const uint8_t in = f[i];
        const uint8_t out = uint8_t(in ^ (s & 0xFF));
        f[i] = out;
        s = chain_next(s, encode ? out : in);
    }
    return 0;
}

// ---- Hooks of the core -----------------------------------------------------------------------

mtunnel_tunnel_cb *tunnel_new() {
    return new (std::nothrow) tunnel_cb;  // the core record is its first base
}

// Deletes by the full type that tunnel_new allocated, not by the core's base.
void tunnel_delete(mtunnel_tunnel_cb *t) {
    delete utp__tunnel(t);
}

// Releases what hangs on the record but not the record itself, which is tunnel_delete's part. The
// pointers are cleared because other functions, such as the status text, take null to mean that
// there is no meter or estimator.
void tunnel_free(mtunnel_tunnel_cb *base, bool to_pool) {
    tunnel_cb *t = utp__tunnel(base);
    utp_tunnel__delivery_free(t, to_pool);
    for (speed_statistic **s :
         {&t->urgent_send_speed, &t->urgent_recv_speed, &t->normal_send_speed, &t->normal_recv_speed}) {
        if (*s) speed_statistic_destroy(*s);
        *s = nullptr;
    }
    utp_bw__destroy(t->bw);
    t->bw = nullptr;
}

// On failure it returns -1 with the reason in why and undoes nothing: whatever was already made
// stays attached to the tunnel, where tunnel_free finds it.
int64_t tunnel_init(mtunnel_tunnel_cb *base, const mtunnel_tunnel_param *p, const char **why) {
    tunnel_cb *t = utp__tunnel(base);
    utp_tunnel__delivery_init(t);
    const uint64_t steps[1] = {5};
    for (speed_statistic **s :
         {&t->urgent_send_speed, &t->urgent_recv_speed, &t->normal_send_speed, &t->normal_recv_speed}) {
        *s = speed_statistic_create(1000, 23, 10, 1, steps);
        if (!*s) {
            *why = "fail when speed_statistic_create.";
            return -1;
        }
    }
    // The estimator's record; its windows come when the tunnel first sends data.
    t->bw = utp_bw__create(t, 1000000, 120, 5, 10, utp__tick_us(t->inst));
    if (!t->bw) {
        *why = "fail when speed_statistic_create.";
        return -1;
    }
    // The links' demand (their minima and metered rates) is the floor of the pacing rate.
    t->bw->floor = [](void *ref) { return float(static_cast<tunnel_cb *>(ref)->link_floor_kbps) / 7812.5f; };
    // The floor function gets this back as a void pointer and casts it to tunnel_cb, so it must be
    // t and not the base pointer. Its divisor turns kbps into bytes per microsecond, a kbit being
    // 1024 bits: 7812.5 kbps gives 1.0 and 15625 gives 2.0.
    t->bw->floor_ref = t;
    t->bw->dump = p->bw_dump;
    t->bw->dump_lines = p->bw_dump_line_max;
    // The path comes as pointer and length and is copied, so the estimator does not depend on the
    // caller's string. The exception is caught here and becomes an ordinary failure.
    try {
        if (p->bw_dump_path.data && p->bw_dump_path.len)
            t->bw->dump_path.assign(p->bw_dump_path.data, p->bw_dump_path.len);
    } catch (const std::bad_alloc &) {
        *why = "fail when len_str_dup.";
        return -1;
    }
    return 0;
}

// The instance holds the callback as a generic function pointer; it must be cast back to its real
// type before the call. It is not tested for null, so the hook may be used only on an instance
// that has one.
void tunnel_created(mtunnel_cb *inst, mtunnel_tunnel_cb *t) {
    reinterpret_cast<utp_on_tunnel_create_fn>(inst->on_tunnel_create)(inst->tunnel_create_ref,
                                                                      utp__tunnel(t));
}

// The peer's first fragment: the receive side of both queues starts after it.
void seed_receive(mtunnel_tunnel_cb *base, uint16_t first_frag) {
    // A first fragment of 100 gives the normal queue 100 and the urgent queue 100 with the urgent
    // flag set. The two queues number alike and differ in that flag alone.
    tunnel_cb *t = utp__tunnel(base);
    t->peer_first_frag = first_frag;
    t->normal.recv_point = uint16_t(first_frag & (utp_seq_modulus - 1));
    t->urgent.recv_point = uint16_t(t->normal.recv_point | utp_frag_urgent);
}

int64_t transmit(mtunnel_tunnel_cb *t, bool urgent) {
    return utp_tunnel__transmit(utp__tunnel(t), utp_seq_none, urgent);
}

// Messages queued before the connection go out now.
void connected(mtunnel_tunnel_cb *base) {
    // Urgent messages go first. The tag is tested for each queue, because sending the first may
    // have ended the tunnel. A failure is logged and does not keep the other queue from its turn.
    tunnel_cb *t = utp__tunnel(base);
    for (bool urgent : {true, false})
        if (!(urgent ? t->urgent : t->normal).unsent.empty() && usable(t) &&
            utp_tunnel__transmit(t, utp_seq_none, urgent) < 0)
            MTUNNEL_LOG(utp_proto(), 1,
                        "err: utp_tunnel__on_connected( tunnel_cb:" MTUNNEL_TUNNEL_FMT
                        ") fail when utp_tunnel__transmit %s:%d\n",
                        MTUNNEL_TUNNEL_ARGS(t), MLOG_AT);
}

// A tunnel to this instance itself: the valid rate is the top of the estimator's scale.
void loopback(mtunnel_tunnel_cb *base) {
    tunnel_cb *t = utp__tunnel(base);
    // No measurement is needed to set this rate. The notice below still applies its threshold, so
    // repeating the call with the same rate tells the owner nothing new.
    t->bw->valid.rate = utp_bw_rate_top;
    utp_tunnel__bw_notify(t);
}

// Counts the datagram with the same 50 bytes of headers that the sending side adds, so both
// directions are measured alike. Bytes 2-3 are the latest number the peer has received from us,
// read from the already opened frame.
void arrival(mtunnel_tunnel_cb *base, const uint8_t *f, uint64_t len) {
    tunnel_cb *t = utp__tunnel(base);
    utp_bw__push_received(t->bw, len + 50);
    ++t->pending_arrivals;
    t->peer_recv_latest = le_get16(f + 2);
}

// If 13 follows 10, the distance is 3: two numbers are holes, and pending_arrivals grows by two on
// top of the one that arrival already counted.
void accepted(mtunnel_tunnel_cb *base, uint16_t seq, uint32_t distance) {
    tunnel_cb *t = utp__tunnel(base);
    if (distance > 1) {
        t->holes += distance - 1;
        t->pending_arrivals += distance - 1;  // the skipped numbers count as arrivals to acknowledge
    }
    // The ring keeps the arrival time by number; a number utp_arrival_ring later overwrites the
    // slot. The core does not call this for unnumbered frames, so seq is a real number.
    t->arrival_us[seq % utp_arrival_ring] = utp__tick_us(t->inst);
}

int64_t send_ack(mtunnel_tunnel_cb *t) {
    return utp_tunnel__send_msg_ack(utp__tunnel(t));
}

// Every datagram is recorded with the estimator as it leaves (or joins the socket's queue): its
// size with 50 bytes of headers, and for data the user bytes (less the 4-byte head of a first
// fragment).
void sending(mtunnel_tunnel_cb *base, uint16_t seq, uint8_t type, const uint8_t *f, uint64_t len) {
    // A first fragment with a length of 104 counts 100 user bytes. A length below 4 counts as 0,
    // since the unsigned subtraction would otherwise wrap to a huge value.
    tunnel_cb *t = utp__tunnel(base);
    uint64_t user = 0;
    if (type == mtunnel_msg_data && len >= utp_data_head) {
        const uint64_t frag_len = le_get16(f + 10);
        user = (f[1] & utp_frag_first) ? (frag_len >= 4 ? frag_len - 4 : 0) : frag_len;
    }
    utp_bw__push_send(t->bw, seq, len + 50, user, utp__tick_us(t->inst));
}

// The shift divides by 128, the bytes in a kbit of 1024 bits: 1000000 bytes per second give 7812.
// A missing meter, or one without levels, reads as 0.
uint64_t rate_kbps(const speed_statistic *s) {
    return s && s->level_counts ? s->levels[0].win_rate >> 7 : 0;
}

}  // namespace

int utp_frame_base_confusion_encode(uint8_t *f, int64_t len) {
    return confusion(f, len, true);
}

int utp_frame__base_confusion_decode(uint8_t *f, int64_t len) {
    return confusion(f, len, false);
}

// Writes the connect message and returns its length, or -1 with nothing written. The sender's id
// is required, the target's may be empty. Bytes 0 and 4-7 are left alone; type and number are
// added when the frame is sealed.
int64_t utp_frame__build_connect(uint8_t *f, uint64_t room, const mtunnel_connect_info *ci) {
    if (!f || !ci || ci->from_len == 0 || ci->from_len > mtunnel_p2pid_max || ci->to_len > mtunnel_p2pid_max)
        return -1;
    // Each id present is followed by a zero byte: ids of 10 and 12 characters take 24 bytes after
    // the fixed part, and the first alone takes 11.
    const uint64_t total =
        mtunnel_connect_fixed + uint64_t(ci->from_len) + 1 + (ci->to_len ? uint64_t(ci->to_len) + 1 : 0);
    if (total > room) return -1;
    f[1] = f[2] = f[3] = 0;
    // Clearing first makes sure that no old content of the buffer goes out in a byte that no field
    // fills.
    std::memset(f + 8, 0, mtunnel_connect_fixed - 8);
    f[8] = ci->forward_count;
    f[9] = ci->request_new_port;
    le_put16(f + 10, ci->first_frag);
    le_put32(f + 12, ci->from_len);
    le_put32(f + 16, ci->to_len);
    std::memcpy(f + 20, ci->private_addr.b, mtunnel_addr_size);
    std::memcpy(f + 36, ci->public_addr.b, mtunnel_addr_size);
    le_put32(f + 52, ci->connected);
    le_put32(f + 56, ci->stamp);
    uint8_t *p = f + mtunnel_connect_fixed;
    std::memcpy(p, ci->from, ci->from_len);
    p += ci->from_len;
    *p++ = 0;
    if (ci->to_len) {
        std::memcpy(p, ci->to, ci->to_len);
        p[ci->to_len] = 0;
    }
    return int64_t(total);
}

// The ids in ci point into the frame and are not copied, so they last only as long as the buffer
// and must be used with their lengths, not as terminated strings. They are set only after every
// check has passed. why may be null, ci may not.
int utp_frame__parse_connect(const uint8_t *f, uint64_t len, mtunnel_connect_info *ci, const char **why) {
    const char *dummy;
    if (!why) why = &dummy;
    *ci = mtunnel_connect_info{};
    if (!f || len < mtunnel_connect_fixed) {
        *why = "shorter than its fixed part";
        return -1;
    }
    const uint32_t from_len = le_get32(f + 12), to_len = le_get32(f + 16);
    if (from_len == 0) {
        *why = "from_p2pid is null";
        return -1;
    }
    if (from_len > mtunnel_p2pid_max || to_len > mtunnel_p2pid_max) {
        *why = "p2pid length above 256";
        return -1;
    }
    // Both ids lie within the datagram (the separator between them is skipped, never read).
    const uint64_t from_end = mtunnel_connect_fixed + uint64_t(from_len);
    // With ids of 5 and 4 bytes, the datagram needs at least 10 bytes after the fixed part: both
    // ids and the separator. The zero byte that the builder puts at the end is not demanded.
    if (from_end > len || (to_len && from_end + 1 + uint64_t(to_len) > len)) {
        *why = "p2pid past the end";
        return -1;
    }
    ci->first_frag = le_get16(f + 10);
    // The number must fit below the modulus because seed_receive sets the urgent flag on top of
    // it.
    if (ci->first_frag >= utp_seq_modulus) {
        *why = "first fragment number out of range";
        return -1;
    }
    ci->forward_count = f[8];
    ci->request_new_port = f[9];
    ci->from = reinterpret_cast<const char *>(f + mtunnel_connect_fixed);
    ci->from_len = from_len;
    ci->to = to_len ? reinterpret_cast<const char *>(f + from_end + 1) : nullptr;
    ci->to_len = to_len;
    std::memcpy(ci->private_addr.b, f + 20, mtunnel_addr_size);
    std::memcpy(ci->public_addr.b, f + 36, mtunnel_addr_size);
    ci->connected = le_get32(f + 52);
    ci->stamp = le_get32(f + 56);
    return 0;
}

// Prepares a plain connect message for passing on and returns its new forward count, or -1 on bad
// arguments. Only the first relay, which finds the count at 0, enters the address the message came
// from as the public one; later relays would see only the relay before them.
int utp_frame__relay_connect(uint8_t *f, uint64_t len, const mtunnel_addr *from) {
    if (!f || !from || len < mtunnel_connect_fixed) return -1;
    if (f[8] == 0) std::memcpy(f + 36, from->b, mtunnel_addr_size);
    f[8] = uint8_t(f[8] + 1);
    return f[8];
}

const mtunnel_proto *utp_proto() {
    // Never destroyed: own threads may still leave the lock while static objects go away.
    static mtunnel_module *module = new mtunnel_module;
    // The entries are matched to the members by position alone, so their order must follow the
    // struct. The first is cast to the generic function type and has to be cast back before it is
    // called.
    static const mtunnel_hooks hooks = {
        reinterpret_cast<mtunnel_fn>(&utp_link_manage_on_tunnel_create),
        tunnel_new,
        tunnel_delete,
        tunnel_init,
        tunnel_free,
        tunnel_created,
        seed_receive,
        transmit,
        connected,
        loopback,
        utp__check_frame,
        arrival,
        accepted,
        utp__dispatch,
        send_ack,
        utp_link__step_end,
        utp_link__free_all,
        sending,
    };
    // Filled by position as well. Being static, the description is built once, and each call
    // returns the same pointer.
    static const mtunnel_proto proto = {
        "utp",
        &utp_log(),
        utp_version_plain,
        utp_version_scrambled,
        utp_seq_none,
        utp_seq_modulus,
        utp_seq_window,
        utp_seq_start,
        false,  // the checksum in every datagram
        0,
        utp_first_frag,
        utp_frag_urgent,
        "utp_nat_test",
        uint32_t(utp_tick_mask),
        true,   // an outgoing tunnel sends from the instance's first socket, a fixed port included
        false,  // kind 2 never sends past port 65535
        false,  // the arrival form of the first connect (or the link's choice) decides scrambling
        utp_frame_base_confusion_encode,
        utp_frame__base_confusion_decode,
        utp_frame__build_connect,
        utp_frame__parse_connect,
        utp_frame__relay_connect,
        module,
        &hooks,
    };
    return &proto;
}

// ---- Instance ------------------------------------------------------------------------------

utp_cb *utp__create(const utp_param *param) {
    // Translates the utp parameters into the core's. The core's record starts zeroed, so a member
    // not assigned here reaches it as zero. No lock is taken: utp_create holds the module's lock
    // around this call.
    const mtunnel_proto *P = utp_proto();
    if (!param) return mtunnel__create(P, nullptr);
    mtunnel_param p{};
    p.p2pid = param->p2pid;
    p.proxy_local = param->proxy_local;
    p.proxy_ip = param->proxy_ip;
    p.ports = param->proxy_port;
    p.port_counts = param->port_counts;
    p.wait_time = param->wait_time;
    p.send_uniform = param->send_uniform;
    p.own_thread = param->own_thread;
    // The callbacks travel through the core as generic function pointers. Each must be cast back
    // to its own type before the call, as tunnel_created does.
    p.on_tunnel_create = reinterpret_cast<mtunnel_fn>(param->on_tunnel_create);
    p.tunnel_create_ref = param->tunnel_create_ref;
    p.on_link_create = reinterpret_cast<mtunnel_fn>(param->on_link_create);
    p.link_create_ref = param->link_create_ref;
    p.on_forward_data = reinterpret_cast<mtunnel_fn>(param->on_forward_data);
    p.on_forward_ack = reinterpret_cast<mtunnel_fn>(param->on_forward_ack);
    p.forward_data_ref = param->forward_data_ref;
    p.seams = param->seams;
    return mtunnel__create(P, &p);
}

// The lock is a plain mutex, so a thread that already holds it must not come through here, or it
// would block on itself.
utp_cb *utp_create(const utp_param *param) {
    std::lock_guard<std::mutex> g(utp_proto()->module->lock);
    return utp__create(param);
}

int64_t utp_destroy(utp_cb *inst) {
    return mtunnel_destroy_with(utp_proto(), inst);
}

int64_t utp_wait(utp_cb *inst) {
    return mtunnel_wait_with(utp_proto(), inst);
}

int64_t utp_tunnel_set_callbacks(tunnel_cb *t, utp_tunnel_on_data_fn on_data,
                                 utp_tunnel_on_notice_fn on_notice, void *ref, uint64_t link_owned) {
    return mtunnel_tunnel_set_callbacks_with(utp_proto(), t, on_data, on_notice, ref, link_owned);
}

socket_cb *utp_socket__create(utp_cb *inst, uint32_t ip, int64_t port) {
    const mtunnel_socket_param p{inst, ip, port, 0};
    return mtunnel_socket__create(&p);
}

// ---- Tunnels -------------------------------------------------------------------------------

tunnel_cb *utp_tunnel__create(const utp_tunnel_param *param) {
    // The cast down is valid because tunnel_new allocates the full tunnel_cb for the core; a null
    // result stays null.
    return static_cast<tunnel_cb *>(mtunnel_tunnel__create(utp_proto(), param));
}

tunnel_cb *utp_tunnel__get(const utp_tunnel_param *key) {
    return static_cast<tunnel_cb *>(mtunnel_tunnel__get(utp_proto(), key));
}

// Tells the owner about the valid rate only when it moved by at least 10 kbps and by at least a
// tenth of the last notified value. After 1000, a rate of 1050 stays quiet and 1120 is passed on;
// after 50, the fixed 10 kbps decides. Without an estimator the rate counts as 0.
int64_t utp_tunnel__bw_notify(tunnel_cb *t) {
    const uint64_t kbps = t->bw ? utp__kbps(t->bw->valid.rate) : 0;
    const uint64_t last = t->bw_notified;
    const uint64_t moved = kbps > last ? kbps - last : last - kbps;
    if (moved < 10 || double(moved) < 0.1 * double(last)) return 0;
    // Stored before the owner is called, because the lock may be open during the callback: a call
    // made meanwhile must compare with the new value. It is also stored when nobody listens.
    t->bw_notified = kbps;
    if (!usable(t) || !t->on_notify) return 0;
    mtunnel_notify n{};
    n.type = mtunnel_notify_bandwidth;
    n.kbps = kbps;
    n.unlimited = t->unlimited_disabled ? 0 : t->unlimited_bandwidth;
    mtunnel_tunnel__notify(t, n);
    return 0;
}

// On entry len holds the room in buf, on return the length of the text. A result of 0 does not
// prove that the text fitted, so the caller must look at len as well.
int64_t utp_tunnel__get_status(tunnel_cb *t, char *buf, uint64_t *len) {
    const mtunnel_proto *P = utp_proto();
    if (!t || !buf || !len) {
        MTUNNEL_LOG(P, 1,
                    "err: utp_tunnel__get_status( tunnel_cb:%p, buf:%p, len:%p ) tunnel_cb == NULL %s:%d\n",
                    static_cast<void *>(t), static_cast<void *>(buf), static_cast<void *>(len), MLOG_AT);
        return -1;
    }
    if (!usable(t)) {
        MTUNNEL_LOG(P, 1,
                    "err: utp_tunnel__get_status( tunnel_cb:" MTUNNEL_TUNNEL_FMT
                    ") fail when utp_cb_check_valid %s:%d\n",
                    MTUNNEL_TUNNEL_ARGS(t), MLOG_AT);
        return -1;
    }
    // An empty sample brings each meter up to the present, so that an idle tunnel does not go on
    // showing the rate of its last traffic.
    const uint64_t now = t->inst->now;
    for (speed_statistic *s :
         {t->urgent_send_speed, t->urgent_recv_speed, t->normal_send_speed, t->normal_recv_speed})
        if (s) speed_statistic_push(s, now, 0, 0);
    const bw_cb *bw = t->bw;
    const float ph = bw ? bw->physical.rate : 0, valid = bw ? bw->valid.rate : 0,
                pacing = bw ? bw->pacing : 0;
    // The aggregate is used only once the estimator is ready, and its window length is tested
    // before the division. Until then send speed and loss read as 0.
    const bw_counts *va = bw && bw->ready ? &bw->valid.aggregate : nullptr;
    const float send_speed = va && va->window_length ? float(va->bytes_sent) / float(va->window_length) : 0;
    const double lose = va ? va->loss : 0;
    // snprintf returns the length the full text would have. If that does not fit with its
    // terminator, len becomes 0: with room for 100, a text of 250 characters leaves 99 of them in
    // buf and a len of 0.
    const int n = std::snprintf(buf, *len,
                                "urgent_send_speed = %ldkbps\nurgent_recv_speed = %ldkbps\nnormal_send_speed "
                                "= %ldkbps\nnormal_recv_speed "
                                "= %ldkbps\nbw_ph = %ldkbps\nbw_valid = %ldkbps\nbw_notify = "
                                "%ldkbps\nsend_speed = %ldkbps\nmax_send_speed "
                                "= %ldkbps\nlose = %f",
                                long(rate_kbps(t->urgent_send_speed)), long(rate_kbps(t->urgent_recv_speed)),
                                long(rate_kbps(t->normal_send_speed)), long(rate_kbps(t->normal_recv_speed)),
                                long(utp__kbps(ph)), long(utp__kbps(valid)), long(t->bw_notified),
                                long(utp__kbps(send_speed)), long(utp__kbps(pacing)), lose);
    *len = n < 0 || uint64_t(n) >= *len ? 0 : uint64_t(n);
    return 0;
}
