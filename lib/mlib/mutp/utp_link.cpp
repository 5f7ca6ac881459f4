// utp's links: the tunnel core's link layer (mtunnel/tunnel_link.cpp) with utp's 8-byte data header,
// its delivery and texts, the public link functions in utp's terms, and forwarding (control types
// 10 and 11).
//
// Link messages are user messages of the tunnel, integers little-endian:
//   data         receiver's link id (32 bits, never 0), 4 zero bytes, payload
//   connect      0, 1, inviter's id, data_len (32 bits each), data
//   connect_ack  0, 2, inviter's id, invited side's id
//   release      0, 3, receiver's id of the link
//   forward      0, 10, from_len, to_len, flag_ack, cookie (8 bytes), data_len, from, to, data
//   forward_ack  0, 11, from_len, to_len, cookie, ret_len, from, to, result text
#include "mutp/utp_link.h"

#include <climits>
#include <cstdio>
#include <new>

#include "mcore/byte_order.h"
#include "mutp/utp_internal.h"

namespace {

// The log module is a function-local static, built on first use, so a call made while other files'
// globals are still being constructed already finds it ready.
printf_ex_mod &link_log() {
    static printf_ex_mod log{"lib.mlib.mutp.utp_link"};
    return log;
}

// The level test comes before the arguments, so a switched-off level costs no formatting and
// evaluates none of them. fmt has to be a string literal because it is pasted between two others;
// MLOG_AT fills the closing %s:%d. The do/while makes the macro one statement, usable in an
// unbraced if.
#define ULOG(n, fmt, ...)                                                                               \
    do {                                                                                                \
        if (printf_ex_on(link_log(), (n)))                                                              \
            printf_ex_log("[%s] " fmt " %s:%d\n", mtime_to_str(0) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT); \
    } while (0)

// The tag is printed with a precision of 4, so it needs no terminating null. M_ARGS must follow
// M_FMT argument for argument, and it evaluates m several times and reads through its tunnel and
// instance, so all three must still exist when the line is logged.
#define M_FMT "link_manage_cb:%p[%4.4s]{%s<-->%s}"
#define M_ARGS(m)                                                             \
    static_cast<const void *>(m), (m)->tag, (m)->tunnel->inst->p2pid.c_str(), \
        (m)->tunnel->remote_p2pid.c_str()

// Sizes of the fixed parts: forward has six 32-bit fields and the cookie, 6 * 4 + 8 = 32;
// forward_ack has no flag_ack, so 5 * 4 + 8 = 28. The literal offsets in the senders and parsers
// below depend on these values and have to change with them.
constexpr uint64_t kForwardHead = 32, kForwardAckHead = 28, kCookie = 8;

int64_t send_user_data(mtunnel_tunnel_cb *t, const void *b0, uint64_t l0, const void *b1, uint64_t l1,
                       const void *b2, uint64_t l2, uint64_t ref, bool urgent) {
    // The tunnel takes 32-bit lengths; the link layer never hands it more than 16 MiB in all.
    if (l0 > INT32_MAX || l1 > INT32_MAX || l2 > INT32_MAX) return -1;
    // The casts rely on the check above: a length of 3221225472 would otherwise arrive as
    // -1073741824.
    return utp_tunnel__send_user_data(utp__tunnel(t), b0, int32_t(l0), b1, int32_t(l1), b2, int32_t(l2), ref,
                                      urgent ? 1 : 0);
}

int64_t disable_unlimited(mtunnel_tunnel_cb *t) {
    return utp_tunnel__disable_ulimited_bandwidth(utp__tunnel(t));
}

int64_t get_status(mtunnel_tunnel_cb *t, char *buf, uint64_t *size) {
    return utp_tunnel__get_status(utp__tunnel(t), buf, size);
}

// The estimator keeps its pacing at or above this (its floor hook reads it).
void demand(mtunnel_tunnel_cb *t, uint64_t kbps) {
    // The value replaces the previous floor instead of adding to it, so kbps has to cover all
    // links of the tunnel at once.
    utp__tunnel(t)->link_floor_kbps = kbps;
}

// The callback is kept under a generic function type and must be cast back to its exact real type
// before the call. There is no null test here, so fn must be set. The record is on this stack
// frame, which is why an owner may not keep its address.
void notify(mtunnel_fn fn, mtunnel_link_cb *l, void *ref, int32_t type, uint64_t value) {
    utp_link_notify n{};
    n.type = type;
    n.value = int64_t(value);
    reinterpret_cast<utp_link_on_notify_fn>(fn)(l, ref, &n);
}

// The return value says only whether the type belongs to utp; how the handling went is left in
// `result`. For other types both outputs stay untouched, so a caller may read them only after
// true.
bool control(mtunnel_link_manage_cb *m, uint32_t type, const uint8_t *msg, uint64_t len, int64_t *result,
             const char **what) {
    if (type == 10) {
        *what = "forward";
        *result = utp_link__on_msg_forward(m, msg, len);
        return true;
    }
    if (type == 11) {
        *what = "forward_ack";
        *result = utp_link__on_msg_forward_ack(m, msg, len);
        return true;
    }
    return false;
}

// Ids from the wire carry a length and no terminator. Comparing lengths first keeps memcmp inside
// both buffers and stops "peer1" from matching "peer10".
bool is_me(const mtunnel_cb *inst, const char *id, uint64_t len) {
    return len == inst->p2pid.size() && std::memcmp(id, inst->p2pid.data(), len) == 0;
}

// The manager of the instance's active tunnel to `p2pid`, or null (a tunnel the link layer does not
// serve has none). `found` tells whether there is a tunnel at all.
link_manage_cb *manager_to(mtunnel_cb *inst, const char *p2pid, uint64_t len, bool *found) {
    *found = false;
    if (len == 0) return nullptr;
    auto it = inst->tunnels.find(std::string(p2pid, len));
    // A tunnel still in the map whose tag is not the active one counts as absent, so `found` stays
    // false and a forward is answered as offline.
    if (it == inst->tunnels.end() || !mtunnel__tag_is(it->second->tag, mtunnel_tag_tunnel)) return nullptr;
    *found = true;
    link_manage_cb *m = it->second->link_manager;
    // Null with `found` already true means that the tunnel exists but cannot carry link messages;
    // the forward handler reports that as a failed relay, not as an offline peer.
    return m && mtunnel__tag_is(m->tag, mtunnel_tag_manager) ? m : nullptr;
}

// An answer on the arrival tunnel: from the forward's target to its source.
void answer(link_manage_cb *m, const len_str &target, const len_str &source, const uint8_t *cookie,
            const char *result) {
    // The target goes in as `from` and the source as `to`, because the answer is routed by its
    // `to` field just as the forward was. A failed send is only logged, so it does not change what
    // the forward handler returns.
    if (utp_link__send_msg_forward_ack(m, target, source, cookie, result, std::strlen(result)) != 0)
        ULOG(1,
             "err: utp_link__on_msg_forward( " M_FMT ", ret:%s ) fail when utp_link__send_msg_forward_ack()",
             M_ARGS(m), result);
}

}  // namespace

// One table for the whole process, built on the first call, so its address can be kept. The
// entries are positional and must stay in the order of mtunnel_link_proto's members; two
// neighbouring numbers swapped would still compile.
const mtunnel_link_proto *utp_link_proto() {
    static const mtunnel_link_proto lp = {
        utp_proto(),
        &link_log(),
        1,  // notice queue
        8,  // data header: the receiver's id, 4 zero bytes
        0,  // the delivered notice counts the payload only
        utp_msg_max,
        "kbps",
        true,  // the meter clears from the current slot
        send_user_data,
        disable_unlimited,
        get_status,
        demand,
        notify,
        control,
    };
    return &lp;
}

MTUNNEL_LINK_ENTRY_POINTS(utp, utp_link_proto, tunnel_cb)

// ---- Forwarding -----------------------------------------------------------------------------------

int64_t utp_link__send_msg_forward(link_manage_cb *m, const len_str &from, const len_str &to,
                                   const uint8_t *cookie, const void *data, uint64_t data_len,
                                   uint32_t flag_ack) {
// Uses m, from, to and data_len of the enclosing function, hence the #undef at its end. The casts
// make the 64-bit lengths match %lu on platforms where uint64_t is a different type.
#define FWD_LOG(tail)                                                                                     \
    ULOG(1, "err: utp_link__send_msg_forward( " M_FMT ", from_len:%lu, to_len:%lu, data_len:%lu ) " tail, \
         M_ARGS(m), static_cast<unsigned long>(from.len), static_cast<unsigned long>(to.len),             \
         static_cast<unsigned long>(data_len))
    // With a 5-byte from, a 3-byte to and 10 bytes of data the total is 32 + 5 + 3 + 10 = 50; from
    // starts at offset 32, to at 37 and data at 40. Oversized lengths could wrap this sum, which
    // is harmless only because the next condition also tests each length alone.
    const uint64_t total = kForwardHead + from.len + to.len + data_len;  // each at most 2^32 - 1
    // A null pointer is accepted with length 0 and refused with any other. The 32-bit limits are
    // those of the length fields on the wire.
    if (from.len > UINT32_MAX || to.len > UINT32_MAX || data_len > UINT32_MAX || total > utp_msg_max ||
        (from.len && !from.data) || (to.len && !to.data) || (data_len && !data)) {
        FWD_LOG("invalid length");
        return -1;
    }
    std::vector<uint8_t> msg;
    try {
        // resize zero-fills the buffer, which gives a null cookie its 8 zero bytes. Running out of
        // memory is turned into -1 so that no exception leaves the link layer.
        msg.resize(total);
    } catch (const std::bad_alloc &) {
        FWD_LOG("fail when calloc");
        return -1;
    }
    uint8_t *p = msg.data();
    le_put32(p, 0);
    le_put32(p + 4, 10);
    le_put32(p + 8, uint32_t(from.len));
    le_put32(p + 12, uint32_t(to.len));
    le_put32(p + 16, flag_ack);
    if (cookie) std::memcpy(p + 20, cookie, kCookie);
    le_put32(p + 28, uint32_t(data_len));
    p += kForwardHead;
    // Each copy is skipped at length 0 because memcpy must not be given a null pointer even for
    // zero bytes.
    if (from.len) std::memcpy(p, from.data, from.len);
    p += from.len;
    if (to.len) std::memcpy(p, to.data, to.len);
    p += to.len;
    if (data_len) std::memcpy(p, data, data_len);
    if (mtunnel_link__send_control(m, msg.data(), msg.size(), true) != 0) {
        FWD_LOG("fail when utp_tunnel__send_user_data");
        return -1;
    }
#undef FWD_LOG
    return 0;
}

// Built like the forward message but without flag_ack, so the cookie sits at offset 16 and the
// result length at 24. Here `from` is the side the forward was meant for and `to` is its original
// sender. Returns 0, or -1 when nothing was sent.
int64_t utp_link__send_msg_forward_ack(link_manage_cb *m, const len_str &from, const len_str &to,
                                       const uint8_t *cookie, const char *result, uint64_t result_len) {
#define ACK_LOG(tail)                                                                                        \
    ULOG(1, "err: utp_link__send_msg_forward_ack( " M_FMT ", from_len:%lu, to_len:%lu, ret_len:%lu ) " tail, \
         M_ARGS(m), static_cast<unsigned long>(from.len), static_cast<unsigned long>(to.len),                \
         static_cast<unsigned long>(result_len))
    // For example, "to.offline" (10 bytes) between ids of 3 and 5 bytes makes 28 + 3 + 5 + 10 =
    // 46.
    const uint64_t total = kForwardAckHead + from.len + to.len + result_len;
    if (from.len > UINT32_MAX || to.len > UINT32_MAX || result_len > UINT32_MAX || total > utp_msg_max ||
        (from.len && !from.data) || (to.len && !to.data) || (result_len && !result)) {
        ACK_LOG("invalid length");
        return -1;
    }
    std::vector<uint8_t> msg;
    try {
        msg.resize(total);
    } catch (const std::bad_alloc &) {
        ACK_LOG("fail when calloc");
        return -1;
    }
    uint8_t *p = msg.data();
    le_put32(p, 0);
    le_put32(p + 4, 11);
    le_put32(p + 8, uint32_t(from.len));
    le_put32(p + 12, uint32_t(to.len));
    // Without a cookie the field keeps the zeros that resize put there.
    if (cookie) std::memcpy(p + 16, cookie, kCookie);
    le_put32(p + 24, uint32_t(result_len));
    p += kForwardAckHead;
    if (from.len) std::memcpy(p, from.data, from.len);
    p += from.len;
    if (to.len) std::memcpy(p, to.data, to.len);
    p += to.len;
    if (result_len) std::memcpy(p, result, result_len);
    if (mtunnel_link__send_control(m, msg.data(), msg.size(), true) != 0) {
        ACK_LOG("fail when utp_tunnel__send_user_data");
        return -1;
    }
#undef ACK_LOG
    return 0;
}

// Handles a forward in one of three ways: delivers it when this instance is the target, relays it
// when proxying is on, or answers with the reason it went no further. Malformed messages are
// dropped with 0, since their fields cannot be relied on for an answer; -1 is returned only when
// relaying to an existing tunnel fails.
int64_t utp_link__on_msg_forward(link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    mtunnel_cb *inst = m->tunnel->inst;
    // The fixed fields first, then the three lengths summed in 64 bits against the message.
    if (len < kForwardHead) {
        ULOG(2, "warn: utp_link__on_msg_forward( " M_FMT ", len:%lu ) short forward msg, drop", M_ARGS(m),
             static_cast<unsigned long>(len));
        return 0;
    }
    // Kept in 64 bits so that the sum below cannot wrap. In 32 bits, from_len 0xFFFFFFF0 and
    // data_len 0x10 would add up to 0 and a bare 32-byte message would pass the check.
    const uint64_t from_len = le_get32(msg + 8), to_len = le_get32(msg + 12), data_len = le_get32(msg + 28);
    const uint32_t flag_ack = le_get32(msg + 16);
    const uint8_t *cookie = msg + 20;
    // Only lengths reaching past the end are refused; extra bytes after the data are tolerated,
    // and a relay does not copy them.
    if (kForwardHead + from_len + to_len + data_len > len) {
        ULOG(2,
             "warn: utp_link__on_msg_forward( " M_FMT
             ", len:%lu, from_len:%lu, to_len:%lu, data_len:%lu ) lengths past the end, drop",
             M_ARGS(m), static_cast<unsigned long>(len), static_cast<unsigned long>(from_len),
             static_cast<unsigned long>(to_len), static_cast<unsigned long>(data_len));
        return 0;
    }
    // These point into the received message and are not null-terminated, so each must travel with
    // its length.
    const char *from = reinterpret_cast<const char *>(msg + kForwardHead);
    const char *to = from + from_len;
    const uint8_t *data = msg + kForwardHead + from_len + to_len;
    const len_str source = len_str_slice(from, from_len), target = len_str_slice(to, to_len);
    // Tested before proxy_local, so an instance that does not proxy still receives what is
    // addressed to it.
    if (is_me(inst, to, to_len)) {
        if (inst->on_forward_data) {
            // The answer leaves first: the reader may take its time.
            if (flag_ack) answer(m, target, source, cookie, "");
            // The function and its reference are copied out of the instance first, because the
            // callback runs with the lock released and another thread could change the fields by
            // then.
            auto fn = reinterpret_cast<utp_on_forward_data_fn>(inst->on_forward_data);
            void *ref = inst->forward_data_ref;
            mtunnel_link__owner(m, [&] { fn(ref, from, from_len, data, data_len); });
        } else if (flag_ack) {
            // Having no reader is reported only if the sender asked for an answer; the relay
            // failures below are answered whatever flag_ack says.
            answer(m, target, source, cookie, "to.no_reader");
        }
        return 0;
    }
    if (!inst->proxy_local) {
        ULOG(2,
             "warn: utp_link__on_msg_forward( " M_FMT
             " ) to_p2pid is not me and me does not enable proxy, ingore",
             M_ARGS(m));
        answer(m, target, source, cookie, "proxy.disabel_proxy");
        return 0;
    }
    bool found = false;
    // An empty target id also ends up as not found, and so as "to.offline".
    link_manage_cb *next = manager_to(inst, to, to_len, &found);
    if (!found) {
        answer(m, target, source, cookie, "to.offline");
        return 0;
    }
    // The message is rebuilt with the original source, target, cookie and flag_ack, so the target
    // sees the real sender rather than this proxy and its answer can be matched by cookie. A null
    // manager is tested first and takes the same failure path.
    if (!next || utp_link__send_msg_forward(next, source, target, cookie, data, data_len, flag_ack) != 0) {
        ULOG(1, "err: utp_link__on_msg_forward( " M_FMT " ) fail when utp_link__send_msg_forward", M_ARGS(m));
        // Sent on the arrival tunnel m, not on `next`, which is the one that has just failed.
        answer(m, target, source, cookie, "proxy.forward_fail");
        return -1;
    }
    return 0;
}

// The way back of a forward: hands the result to this instance's callback or relays it one tunnel
// further by its `to` id. Failures are only logged or returned, since answering an answer could
// set two peers replying to each other endlessly.
int64_t utp_link__on_msg_forward_ack(link_manage_cb *m, const uint8_t *msg, uint64_t len) {
    mtunnel_cb *inst = m->tunnel->inst;
    // Must precede the reads below, the last of which takes the 4 bytes at offset 24.
    if (len < kForwardAckHead) {
        ULOG(2, "warn: utp_link__on_msg_forward_ack( " M_FMT ", len:%lu ) short forward_ack msg, drop",
             M_ARGS(m), static_cast<unsigned long>(len));
        return 0;
    }
    const uint64_t from_len = le_get32(msg + 8), to_len = le_get32(msg + 12), ret_len = le_get32(msg + 24);
    const uint8_t *cookie = msg + 16;
    // The same 64-bit check as for a forward: from, to and result must all lie inside the message
    // before any pointer to them is used.
    if (kForwardAckHead + from_len + to_len + ret_len > len) {
        ULOG(2,
             "warn: utp_link__on_msg_forward_ack( " M_FMT
             ", len:%lu, from_len:%lu, to_len:%lu, ret_len:%lu ) lengths past the end, drop",
             M_ARGS(m), static_cast<unsigned long>(len), static_cast<unsigned long>(from_len),
             static_cast<unsigned long>(to_len), static_cast<unsigned long>(ret_len));
        return 0;
    }
    const char *from = reinterpret_cast<const char *>(msg + kForwardAckHead);
    const char *to = from + from_len;
    const char *result = to + to_len;
    // An answer is never answered, whatever it carries.
    if (is_me(inst, to, to_len)) {
        // Without a callback the answer is dropped silently. This callback gets no reference of
        // its own; the cookie is what ties the answer to a forward.
        if (inst->on_forward_ack) {
            auto fn = reinterpret_cast<utp_on_forward_ack_fn>(inst->on_forward_ack);
            mtunnel_link__owner(m, [&] { fn(cookie, from, from_len, result, ret_len); });
        }
        return 0;
    }
    if (!inst->proxy_local) {
        ULOG(2,
             "warn: utp_link__on_msg_forward_ack( " M_FMT
             " ) to_p2pid is not me and me does not enable proxy, ingore",
             M_ARGS(m));
        return 0;
    }
    bool found = false;
    link_manage_cb *next = manager_to(inst, to, to_len, &found);
    // Unlike a forward to an unknown peer, which is answered and returns 0, this returns -1: the
    // result is lost here and the log line is its only trace.
    if (!found) {
        ULOG(1, "err: utp_link__on_msg_forward_ack( " M_FMT " ) fail when utp_tunnel__get", M_ARGS(m));
        return -1;
    }
    // Source, target, cookie and text pass on unchanged, so the original sender cannot tell how
    // many proxies lay between.
    if (!next || utp_link__send_msg_forward_ack(next, len_str_slice(from, from_len),
                                                len_str_slice(to, to_len), cookie, result, ret_len) != 0) {
        ULOG(1, "err: utp_link__on_msg_forward_ack( " M_FMT " ) fail when utp_link__send_msg_forward_ack",
             M_ARGS(m));
        return -1;
    }
    return 0;
}

// ---- Public functions -----------------------------------------------------------------------------

namespace {

// Its settings in the order of mtunnel_link_param_fields, mtunnel_link_accept_fields and
// mtunnel_link_info_fields.
using create_fields = mtunnel_fields<
    &utp_link_create_param::link_manage_cb, &utp_link_create_param::cb, &utp_link_create_param::min_kbps,
    &utp_link_create_param::max_kbps, &utp_link_create_param::size_max, &utp_link_create_param::size_high,
    &utp_link_create_param::size_low, &utp_link_create_param::ratio_max, &utp_link_create_param::ratio_high,
    &utp_link_create_param::ratio_low, &utp_link_create_param::ref>;
using accept_fields = mtunnel_fields<&utp_link_accept_param::link_cb, &utp_link_accept_param::min_kbps,
                                     &utp_link_accept_param::max_kbps, &utp_link_accept_param::size_max,
                                     &utp_link_accept_param::size_high, &utp_link_accept_param::size_low,
                                     &utp_link_accept_param::ratio_max, &utp_link_accept_param::ratio_high,
                                     &utp_link_accept_param::ratio_low, &utp_link_accept_param::ref>;
using info_fields = mtunnel_fields<
    &utp_link_info::link_manage_cb, &utp_link_info::link_id, &utp_link_info::peer_link_id,
    &utp_link_info::state, &utp_link_info::min_kbps, &utp_link_info::max_kbps, &utp_link_info::allot_kbps,
    &utp_link_info::overload_size_max, &utp_link_info::overload_size_high, &utp_link_info::overload_size_low,
    &utp_link_info::size_in_queue, &utp_link_info::counts_in_queue, &utp_link_info::pending,
    &utp_link_info::sent_messages, &utp_link_info::sent_bytes, &utp_link_info::received_messages,
    &utp_link_info::received_bytes, &utp_link_info::refused, &utp_link_info::ref>;

}  // namespace

// Translates utp's parameters into the core's and writes to the caller's struct: link_id is reset
// to 0. A null param is passed on as null, leaving its handling to the core.
link_cb *utp_link_create(utp_link_create_param *param) {
    mtunnel_link_param p{};
    if (param) {
        param->link_id = 0;  // a new id is always taken
        mtunnel_link_param_from<create_fields>(p, *param);
        // These settings are not in create_fields and are copied by hand. A new setting has to be
        // added either to that list, in the core's order, or here; otherwise it keeps its zero
        // without notice.
        p.scramble = param->scramble;
        p.urgent = param->urgent;
        p.bw_dump = param->bw_dump;
        p.bw_dump_path = param->bw_dump_path;
        p.bw_dump_lines = param->bw_dump_lines;
    }
    return mtunnel_link_create(utp_link_proto(), param ? &p : nullptr);
}

// The id is checked before it is narrowed: 0x100000005 would otherwise be cut to 5 and find link
// 5. It becomes 0 instead, which no link has.
link_cb *utp_link_get(const utp_link_get_param *param) {
    mtunnel_link_get_param g{};
    if (param) {
        g.manager = param->link_manage_cb;
        g.inst = param->cb;
        g.remote_p2pid = param->remote_p2pid;
        // Ids are 32-bit values kept in a 64-bit field: one with bits above names no link.
        g.link_id = param->link_id >> 32 ? 0 : uint32_t(param->link_id);
    }
    return mtunnel_link_get(utp_link_proto(), param ? &g : nullptr);
}

int64_t utp_link_accept(const utp_link_accept_param *param) {
    mtunnel_link_accept_param a{};
    if (param) {
        mtunnel_link_accept_from<accept_fields>(a, *param);
        // urgent is not part of accept_fields, so without this line an accepted link would ignore
        // the setting.
        a.urgent = param->urgent;
    }
    return mtunnel_link_accept(utp_link_proto(), param ? &a : nullptr);
}

int64_t utp_link_get_info(link_cb *link, utp_link_info *info) {
    mtunnel_link_info i{};
    // The core fills a local record first, so on -1 the caller's `info` is left as it was.
    if (!info || mtunnel_link_get_info(utp_link_proto(), link, &i) != 0) return -1;
    mtunnel_link_info_to<info_fields>(i, *info);
    // urgent and overload are not in info_fields and have to be copied separately.
    info->urgent = i.urgent;
    info->overload = i.overload;
    return 0;
}
