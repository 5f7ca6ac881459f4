// rtdp tunnels on the core: creation and lookup with rtdp's record, the ack block, and the
// delivery part of the receive path (data, ack and ack-request frames).
#include <new>

#include "mcore/byte_order.h"
#include "mp2pex/p2pex_internal.h"

namespace {

// Sends a tunnel's acks and hands received data, ack and ack-request frames to their handlers. An
// ack reports the urgent and the normal receive lane, each by its cumulative value, its span and a
// mask of filled slots. A received data or ack frame has to pass p2pex__check_frame before
// p2pex__dispatch, which parses data again without looking at the result. Ack frames are built in
// the instance's scratch buffer, which its tunnels share, so the contents last only until the next
// use.
bool usable(const p2pex_tunnel_cb *t) {
    return p2pex__tag_is(t->tag, p2pex_tag_tunnel);
}

// The variable arguments fill `extra_fmt` first and `tail` after it, because both are pasted into
// one format string. `level`, `fn`, `extra_fmt` and `tail` must be string literals for the same
// reason.
#define TUNNEL_LOG(t, n, level, fn, extra_fmt, tail, ...)                                             \
    P2PEX_LOG((t)->inst->proto, n,                                                                    \
              level " %s_tunnel__" fn "( tunnel_cb:" P2PEX_TUNNEL_FMT extra_fmt ") " tail " %s:%d\n", \
              (t)->inst->proto->name, P2PEX_TUNNEL_ARGS(t) __VA_OPT__(, ) __VA_ARGS__, MLOG_AT)

// Bit i stands for the slot i places after `start`, wrapping at the end of the ring, so the mask
// does not depend on where the lane begins. With a span of 3 and the first and third slots filled,
// the result is binary 101, or 5.
uint64_t lane_mask(const p2pex_lane_recv &l) {
    uint64_t mask = 0;
    for (uint16_t i = 0; i < l.span && i < p2pex_lane_span; ++i)
        if (l.slots[(l.start + i) % p2pex_lane_span]) mask |= uint64_t(1) << i;
    return mask;
}

}  // namespace

p2pex_tunnel_cb *p2pex_tunnel__create(const p2pex_tunnel_param *p) {
    return static_cast<p2pex_tunnel_cb *>(mtunnel_tunnel__create(p2pex_proto_rtdp(), p));
}

p2pex_tunnel_cb *p2pex_tunnel__get(const p2pex_tunnel_param *p) {
    return static_cast<p2pex_tunnel_cb *>(mtunnel_tunnel__get(p2pex_proto_rtdp(), p));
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

// The receipt count and the ack timer are reset before the frame is built, so a failed send leaves
// them reset too and is not repeated from here.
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

int64_t p2pex_tunnel__on_msg_keepalive(p2pex_tunnel_cb *t) {
    return p2pex_tunnel__send_msg_ack(t);
}

// Data and ack frames are checked whole before anything depends on them: a malformed one is
// dropped before it can move the message order, fill a receive slot or acknowledge a fragment.
const char *p2pex__check_frame(const uint8_t *f, uint64_t len) {
    p2pex_data_view dv{};
    p2pex_ack_view av{};
    if ((f[0] & 0x0F) == p2pex_msg_data)
        return p2pex_frame__parse_data(f, len, &dv) != 0 ? "malformed data msg, ingore" : nullptr;
    // Any type other than data is parsed as an ack, so callers pass only these two, with `len` at
    // least p2pex_frame_head: the subtraction is unsigned.
    return p2pex_frame__parse_ack(f[1], f + p2pex_frame_head, len - p2pex_frame_head, &av) != 0
               ? "malformed ack msg, ingore"
               : nullptr;
}

// Returns 0, or -1 with `*what` naming the handler that failed; on success `*what` is left alone.
int64_t p2pex__dispatch(mtunnel_socket_cb *s, mtunnel_tunnel_cb *base, mtunnel_recv_buf *b,
                        const mtunnel_addr *from, uint8_t type, bool gap, const char **what) {
    p2pex_tunnel_cb *t = p2pex__tunnel(base);
    const p2pex_proto *P = t->inst->proto;
    uint8_t *f = b->data;
    const uint64_t len = b->len;
    switch (type) {
        case p2pex_msg_data: {
            p2pex_data_view dv{};
            p2pex_frame__parse_data(f, len, &dv);  // checked before
            p2pex_ack_view av{};
            const bool ack_ok =
                dv.ack_len == 0 || p2pex_frame__parse_ack(f[1], f + dv.ack_off, dv.ack_len, &av) == 0;
            // The ack block is taken out before the data goes up: a delivery may hand the receive
            // buffer back to the pool.
            uint8_t ack[p2pex_frame_head + 4 + 2 * p2pex_ack_bitmap_max];
            uint64_t ack_len = 0;
            if (dv.ack_len && ack_ok) {
                ack_len = std::min<uint64_t>(dv.ack_len, 4 + (f[1] & 0x3F) + p2pex_ack_bitmap_max);
                // The header goes in front of the block so that the copy is laid out like a plain
                // ack frame, and on_msg_ack can take either one at offset 0.
                std::memcpy(ack, f, p2pex_frame_head);
                std::memcpy(ack + p2pex_frame_head, f + dv.ack_off, ack_len);
            } else if (dv.ack_len) {
                MTUNNEL_RECV_LOG(P, s, len, from, 2,
                                 "warn:", "malformed ack block of a data msg, ingore the block");
            }
            if (p2pex_tunnel__on_msg_data(t, b, f, gap) != 0) {
                *what = "on_msg_data";
                return -1;
            }
            // The data handler has run in between, so the tag is tested again and the ack is
            // dropped when the tunnel is no longer usable.
            if (ack_len && usable(t) && p2pex_tunnel__on_msg_ack(t, ack, 0, ack_len) != 0) {
                *what = "on_msg_ack";
                return -1;
            }
            return 0;
        }
        case p2pex_msg_ack:
            if (p2pex_tunnel__on_msg_ack(t, f, 0, len - p2pex_frame_head) != 0) {
                *what = "on_msg_ack";
                return -1;
            }
            return 0;
        default:  // ack request
            if (p2pex_tunnel__on_msg_keepalive(t) != 0) {
                *what = "on_msg_ack_req";
                return -1;
            }
            return 0;
    }
}
