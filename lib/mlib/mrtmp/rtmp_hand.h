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

rtmp_handshake *rtmp__handshake_create();
int rtmp__handshake_destroy(rtmp_handshake *hs);

void rtmp__handshake_get_digest_info_by_client_ver(uint32_t version, uint64_t *modulus, uint64_t *base);

// Client: C0 + C1 out, then S0 + S1 in (at least 1537 bytes), then C2 out.
int rtmp__handshake_build_C0C1(rtmp_handshake *hs, uint8_t *c0, uint8_t *c1);
int rtmp__handshake_update_S0S1(rtmp_handshake *hs, const uint8_t *s0s1);
int rtmp__handshake_build_C2(rtmp_handshake *hs, uint8_t *c2);

// Server: C0 + C1 in (at least 1537 bytes), then S0 + S1 and S2 out.
int rtmp__handshake_update_C0C1(rtmp_handshake *hs, const uint8_t *c0c1);
int rtmp__handshake_build_S0S1(rtmp_handshake *hs, uint8_t *s0, uint8_t *s1);
int rtmp__handshake_build_S2(rtmp_handshake *hs, uint8_t *s2);

// Fills the half's packet 1 from its time, version, base and modulus and records the digest
// offset; fills the own half's packet 2 from the peer half's packet 1.
void rtmp__handshake_build_hand1(rtmp_handshake_half *half);
void rtmp__handshake_build_hand2(rtmp_handshake_half *own, const rtmp_handshake_half *peer);

// Digest offset of a packet 1 under a scheme: base + (sum of the 4 bytes at base mod modulus) + 4.
uint64_t rtmp__handshake_digest_offset(const uint8_t *p1, uint64_t base, uint64_t modulus);
