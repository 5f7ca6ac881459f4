// rtmp_hand: the RTMP handshake packets (C0/C1/C2 and S0/S1/S2).
//
// The digest handshake hides an HMAC-SHA256 digest at a computed offset of packet 1; when the
// peer's digest does not verify, packet 2 falls back to an echo of the peer's packet 1. The
// connection decides when each function runs, queues what is built and hands over what it
// received; received packet 2 is consumed by length only.
#pragma once
#include <cstdint>

enum : uint64_t {
    rtmp_handshake_packet_size = 1536,
    rtmp_handshake_digest_size = 32,
    rtmp_handshake_version_byte = 3,
};

enum : uint32_t {
    rtmp_handshake_client_version = 0x80000102u,
    rtmp_handshake_server_version = 0x03050101u,
};

// One side's packets and its digest scheme.
struct rtmp_handshake_half {
    const uint8_t *key;       // HMAC key of the role
    uint64_t key_len;         // the whole key (packet 2)
    uint64_t digest_key_len;  // the leading part that signs packet 1
    uint64_t base;            // digest scheme of packet 1: 8 or 772
    uint64_t modulus;         // 728
    uint32_t time;
    uint32_t version;
    uint64_t digest_offset;  // verified digest of packet 1; 0 = none (echo handshake)
    uint8_t packets[1 + 2 * rtmp_handshake_packet_size];
    uint8_t *p0, *p1, *p2;  // into packets
};

// The client half holds this side's packets as a client or the peer's as a server; the
// server half the other way round.
struct rtmp_handshake {
    rtmp_handshake_half client;
    rtmp_handshake_half server;
};
