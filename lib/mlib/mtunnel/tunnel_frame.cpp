/*
 * Packs and reads address records, and seals, opens and orders datagrams in the caller's own
 * buffer. Sealing needs the body in place first, because the checksum covers it; opening works in
 * reverse, unscrambling before it checks version and checksum. Ordering is a separate step: the
 * caller passes in its latest number and stores the one handed back. Only the rotating text
 * buffers outlive a call.
 */
#include "mtunnel/tunnel_frame.h"

#include <arpa/inet.h>

#include "mcore/byte_order.h"

mtunnel_addr mtunnel_addr_make(uint32_t ip, uint16_t port) {
    mtunnel_addr a{};
    a.b[1] = 2;
    be_put16(a.b + 2, port);
    be_put32(a.b + 4, ip);
    return a;
}

uint32_t mtunnel_addr_ip(const mtunnel_addr &a) {
    return be_get32(a.b + 4);
}

uint16_t mtunnel_addr_port(const mtunnel_addr &a) {
    return be_get16(a.b + 2);
}

bool mtunnel_addr_private(const mtunnel_addr &a) {
    const uint8_t o1 = a.b[4], o2 = a.b[5];
    return o1 == 10 || o1 == 127 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

const char *mtunnel_addr_ip_text(const mtunnel_addr &a) {
    thread_local char bufs[4][INET_ADDRSTRLEN];
    thread_local unsigned turn = 0;
    // A fifth call on the same thread overwrites the first text, so one log line can show at most
    // four addresses.
    char *out = bufs[turn++ & 3];
    in_addr ia;
    std::memcpy(&ia, a.b + 4, 4);  // already in network order
    if (!inet_ntop(AF_INET, &ia, out, INET_ADDRSTRLEN)) out[0] = 0;
    return out;
}

uint16_t mtunnel_frame__checksum(const uint8_t *f, uint64_t len) {
    uint16_t sum = 0;
    uint64_t i = 0;
    // Written as i + 1 < len because len - 1 would wrap for an empty span.
    for (; i + 1 < len; i += 2)
        if (i != 6) sum ^= le_get16(f + i);
    if (i < len && i != 6) sum ^= f[i];
    return sum;
}

int mtunnel_frame__seal(const mtunnel_proto *P, uint8_t *f, uint64_t len, uint8_t type, uint16_t seq,
                        bool scramble) {
    f[0] = uint8_t((type & 0x0F) | (P->version_plain << 4));
    le_put16(f + 4, seq);
    // A scrambled frame carries the checksum even where plain ones use the marker, and open makes
    // the same choice.
    if (scramble || !P->plain_marker) {
        le_put16(f + 6, mtunnel_frame__checksum(f, len));
        if (scramble) return P->scramble(f, int64_t(len));
        return 0;
    }
    le_put16(f + 6, P->marker);
    return 0;
}

int mtunnel_frame__open(const mtunnel_proto *P, uint8_t *f, uint64_t len, mtunnel_open_info *info) {
    *info = mtunnel_open_info{};
    if (len < mtunnel_frame_head) return mtunnel_open_short;
    uint8_t ver = (f[0] >> 4) & 7;
    if (ver == P->version_scrambled) {
        if (P->unscramble(f, int64_t(len)) != 0) return mtunnel_open_decode;
        info->scrambled = true;
        // Unscrambling rewrote byte 0, so the version is read again.
        ver = (f[0] >> 4) & 7;
    }
    info->version = ver;
    if (ver != P->version_plain) return mtunnel_open_version;
    info->recv_sum = le_get16(f + 6);
    if (info->scrambled || !P->plain_marker) {
        info->calc_sum = mtunnel_frame__checksum(f, len);
        if (info->calc_sum != info->recv_sum) return mtunnel_open_checksum;
    } else if (info->recv_sum != P->marker) {
        return mtunnel_open_no_marker;
    }
    return mtunnel_open_ok;
}

int mtunnel_frame__order(const mtunnel_proto *P, uint16_t latest, uint16_t n, uint16_t *latest_out,
                         uint32_t *distance) {
    *latest_out = latest;
    if (distance) *distance = 0;
    if (n == P->seq_none) return mtunnel_order_unnumbered;
    if (n >= P->seq_modulus) return mtunnel_order_invalid;
    const uint32_t M = P->seq_modulus;
    if (latest >= M) {  // nothing accepted yet
        *latest_out = n;
        if (distance) *distance = 1;
        return mtunnel_order_accept;
    }
    // Adding M first keeps the subtraction from going below zero across the wrap: with M 1000,
    // latest 998 and n 1, d is 3, so two numbers are missing. A number one behind gives 999.
    const uint32_t d = (uint32_t(n) + M - latest) % M;
    if (d == 0 || d >= P->seq_window) return mtunnel_order_drop;
    *latest_out = n;
    if (distance) *distance = d;
    return d == 1 ? mtunnel_order_accept : mtunnel_order_gap;
}
