/*
 * Builds and checks the packets of the RTMP handshake for either role, keeping both sides' state
 * in one heap object. A client builds C0C1, passes S0S1 in and then builds C2; a server passes
 * C0C1 in, then builds S0S1 and S2. The update functions copy the peer's packet 1 into its half
 * and record in digest_offset whether the HMAC matched; the packet 2 builders read that field to
 * choose between a derived digest and an echo. The digest scheme passes from the client half to
 * the server half, so that order of calls matters.
 */
#include "mrtmp/rtmp_internal.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mcore/mtime.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_hand")

namespace {

// The keys of the published RTMP digest handshake: a role text followed by 32 shared bytes.
constexpr uint8_t key_tail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                  0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                  0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// Each array is exactly the role text plus the 32 tail bytes, 30 + 32 = 62 and 36 + 32 = 68, with
// no room for a terminating NUL. The text must stay in front, because packet 1 is signed with that
// leading part alone.
struct keys {
    uint8_t client[62];
    uint8_t server[68];
    keys() {
        memcpy(client, "Genuine Adobe Flash Player 001", 30);
        memcpy(client + 30, key_tail, 32);
        memcpy(server, "Genuine Adobe Flash Media Server 001", 36);
        memcpy(server + 36, key_tail, 32);
    }
};
// Handshake halves keep pointers into this object instead of copies, so it has to outlive them.
const keys g_keys;

constexpr uint64_t psize = rtmp_handshake_packet_size;
constexpr uint64_t dsize = rtmp_handshake_digest_size;
constexpr uint64_t default_base = 8;
constexpr uint64_t default_modulus = 728;

// Handshake bytes come from the kernel's CSPRNG: a predictable C1/S1 would let a third party
// forge the digest echo of packet 2.
void random_fill(uint8_t *p, uint64_t n) {
    // getrandom may deliver fewer bytes than asked for, so the loop advances p until n reaches 0.
    // On an error other than EINTR only the part still missing is zeroed.
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Never expected on Linux; a zero pad still gives a well-formed packet.
            MLOG_T(1, "err: rtmp__handshake() failed meet err(%d) when getrandom(). %s:%d\n", errno, MLOG_AT);
            memset(p, 0, n);
            return;
        }
        p += r;
        n -= static_cast<uint64_t>(r);
    }
}

// p0, p1 and p2 point into this half's own packets array, so a half must not be copied bytewise to
// another place: the copy would still write into the first one. digest_offset is not set here and
// relies on zeroed memory.
void init_half(rtmp_handshake_half *h, const uint8_t *key, uint64_t key_len, uint64_t digest_key_len) {
    h->key = key;
    h->key_len = key_len;
    h->digest_key_len = digest_key_len;
    h->base = default_base;
    h->modulus = default_modulus;
    h->p0 = h->packets;
    h->p1 = h->packets + 1;
    h->p2 = h->packets + 1 + psize;
}

// HMAC-SHA256 of the packet without the 32 digest bytes at offset.
void packet_digest(const uint8_t *p1, uint64_t offset, const uint8_t *key, uint64_t key_len, uint8_t *out) {
    uint8_t msg[psize - dsize];
    memcpy(msg, p1, offset);
    memcpy(msg + offset, p1 + offset + dsize, psize - offset - dsize);
    sha256_hmac(key_len, key, sizeof msg, msg, out);
}

// Checks the digest of a received packet 1 under a scheme: its offset, or 0 when it differs.
uint64_t verify_hand1(const uint8_t *p1, uint64_t base, uint64_t modulus, const uint8_t *key,
                      uint64_t key_len) {
    uint64_t offset = rtmp__handshake_digest_offset(p1, base, modulus);
    uint8_t digest[dsize];
    packet_digest(p1, offset, key, key_len, digest);
    // 0 can mean a mismatch because a real offset is at least base + 4, which is 12 for base 8.
    return memcmp(digest, p1 + offset, dsize) == 0 ? offset : 0;
}

// Keeps 31 bits, so the value returns to 0 after 2^31 ms, about 24.8 days.
uint32_t tick_time() {
    return static_cast<uint32_t>(mtime_tick_ms()) & 0x7FFFFFFFu;
}

}  // namespace

rtmp_handshake *rtmp__handshake_create() {
    // Zeroed memory makes digest_offset start at 0, meaning that no digest of the peer has been
    // verified yet. The caller owns the result and releases it with rtmp__handshake_destroy().
    auto *hs = static_cast<rtmp_handshake *>(calloc(1, sizeof(rtmp_handshake)));
    if (!hs) {
        MLOG(1, "err: rtmp__handshake_create() failed when calloc(%d) handshakes. %s:%d\n",
             static_cast<int>(sizeof(rtmp_handshake)), MLOG_AT);
        return nullptr;
    }
    // Packet 1 is signed with the first 30 key bytes, packet 2 with all 62; for the server the
    // lengths are 36 and 68.
    init_half(&hs->client, g_keys.client, sizeof g_keys.client, 30);
    init_half(&hs->server, g_keys.server, sizeof g_keys.server, 36);
    return hs;
}

int rtmp__handshake_destroy(rtmp_handshake *hs) {
    // free() ignores null, so a failed create can be passed on here.
    free(hs);
    return 0;
}

void rtmp__handshake_get_digest_info_by_client_ver(uint32_t version, uint64_t *modulus, uint64_t *base) {
    uint64_t b = default_base;
    switch (version) {
        case 0x09007C02u:  // 9.0.124.2
        case 0x09009702u:  // 9.0.151.2
        case 0x09009F02u:  // 9.0.159.2
        case 0x0900F602u:  // 9.0.246.2
        case 0x0A000202u:  // 10.0.2.2
        case 0x0A000C02u:  // 10.0.12.2
        case 0x80000102u:  // 128.0.1.2
            b = 8;
            break;
        // This version has to be listed: its first byte is 10, so the rule in the default branch
        // would give 8.
        case 0x0A002002u:  // 10.0.32.2
        case 0x80000302u:  // 128.0.3.2
        case 0x80000702u:  // 128.0.7.2
            b = 772;
            break;
        default: {
            const uint32_t first = version >> 24, third = (version >> 8) & 0xFF;
            // Only the first and third bytes decide for an unlisted version. 0x80000401 has 128
            // and 4 and gets 772; 0x80000209 has 128 and 2 and gets 8.
            b = (first > 128 || (first == 128 && third > 2)) ? 772 : 8;
            MLOG(2,
                 "warn: rtmp__handshake_get_digest_info_by_client_ver() meet unkonw client-ver[0x%08x] "
                 "modules[%ld] "
                 "offset[%ld]. %s:%d\n",
                 version, static_cast<long>(default_modulus), static_cast<long>(b), MLOG_AT);
            break;
        }
    }
    // Either output may be null when the caller needs only the other one.
    if (modulus) *modulus = default_modulus;
    if (base) *base = b;
}

uint64_t rtmp__handshake_digest_offset(const uint8_t *p1, uint64_t base, uint64_t modulus) {
    // The remainder is at most 727, so base 772 gives at most 772 + 727 + 4 = 1503 and the digest
    // ends before byte 1536. Four bytes of 0xFF sum to 1020, leave 292 and give base + 296.
    const uint64_t sum = static_cast<uint64_t>(p1[base]) + p1[base + 1] + p1[base + 2] + p1[base + 3];
    return base + sum % modulus + 4;
}

// The caller sets time, version, base and modulus first. The order inside is fixed: the offset is
// computed from random bytes of the packet, and the digest covers everything around it, so
// changing a byte outside the digest afterwards would invalidate it.
void rtmp__handshake_build_hand1(rtmp_handshake_half *half) {
    uint8_t *p = half->p1;
    be_put32(p, half->time & 0x7FFFFFFFu);
    be_put32(p + 4, half->version);
    random_fill(p + 8, psize - 8);
    const uint64_t offset = rtmp__handshake_digest_offset(p, half->base, half->modulus);
    uint8_t digest[dsize];
    packet_digest(p, offset, half->key, half->digest_key_len, digest);
    // The digest starts at least 4 bytes after base, so writing it leaves the four bytes that
    // encode its offset intact and the peer computes the same place.
    memcpy(p + offset, digest, dsize);
    half->digest_offset = offset;
}

void rtmp__handshake_build_hand2(rtmp_handshake_half *own, const rtmp_handshake_half *peer) {
    uint8_t *p = own->p2;
    // The peer's packet 1 must have gone through its update function before this, as that sets
    // both p1 and digest_offset.
    if (peer->digest_offset == 0) {
        memcpy(p, peer->p1, psize);
        return;
    }
    random_fill(p, psize - dsize);
    uint8_t temp_key[dsize];
    // Two HMACs are chained: the whole own key over the peer's digest gives a temporary key, which
    // then signs the first 1504 bytes. The result fills the last 32 bytes and binds packet 2 to
    // the peer's packet 1.
    sha256_hmac(own->key_len, own->key, dsize, peer->p1 + peer->digest_offset, temp_key);
    sha256_hmac(dsize, temp_key, psize - dsize, p, p + psize - dsize);
}

int rtmp__handshake_build_C0C1(rtmp_handshake *hs, uint8_t *c0, uint8_t *c1) {
    if (!hs || !c0 || !c1) {
        MLOG(1,
             "err: rtmp__handshake_build_C0C1(handshakes[%p], C0[%p], C1[%p]) failed with invalid param. "
             "%s:%d\n",
             static_cast<void *>(hs), static_cast<void *>(c0), static_cast<void *>(c1), MLOG_AT);
        return -1;
    }
    rtmp_handshake_half *h = &hs->client;
    // Base 8 agrees with the version sent below, which the version table also maps to 8, so a
    // server that picks by version looks in the right place.
    h->base = default_base;
    h->modulus = default_modulus;
    h->time = tick_time();
    h->version = rtmp_handshake_client_version;
    h->p0[0] = rtmp_handshake_version_byte;
    rtmp__handshake_build_hand1(h);
    *c0 = h->p0[0];
    memcpy(c1, h->p1, psize);
    return 0;
}

// s0s1 must hold 1 + 1536 bytes; no length is passed to check. An S1 whose digest does not match
// still returns 0, and the later C2 becomes an echo.
int rtmp__handshake_update_S0S1(rtmp_handshake *hs, const uint8_t *s0s1) {
    if (!hs || !s0s1 || s0s1[0] != rtmp_handshake_version_byte) {
        MLOG(1,
             "err: rtmp__handshake_update_S0S1(handshakes[%p], S0[%p{0x%02x}]) failed with invalid param. "
             "%s:%d\n",
             static_cast<void *>(hs), static_cast<const void *>(s0s1), s0s1 ? s0s1[0] : 0, MLOG_AT);
        return -1;
    }
    rtmp_handshake_half *srv = &hs->server;
    const uint8_t *s1 = s0s1 + 1;
    srv->p0[0] = s0s1[0];
    memcpy(srv->p1, s1, psize);
    srv->time = be_get32(s1);
    srv->version = be_get32(s1 + 4);
    // S1 is checked with the scheme this side used for C1.
    srv->base = hs->client.base;
    srv->modulus = hs->client.modulus;
    srv->digest_offset = verify_hand1(srv->p1, srv->base, srv->modulus, srv->key, srv->digest_key_len);
    if (!srv->digest_offset)
        MLOG(2,
             "warn: rtmp__handshake_update_S0S1(handshakes[%p], S0[%p{0x%02x}], S1[%p]) meeting unkonwn "
             "handshakes. %s:%d\n",
             static_cast<void *>(hs), static_cast<const void *>(s0s1), s0s1[0], static_cast<const void *>(s1),
             MLOG_AT);
    return 0;
}

int rtmp__handshake_build_C2(rtmp_handshake *hs, uint8_t *c2) {
    if (!hs || !c2) {
        MLOG(1, "err: rtmp__handshake_build_C2(handshakes[%p], C2[%p]) failed with invalid param. %s:%d\n",
             static_cast<void *>(hs), static_cast<void *>(c2), MLOG_AT);
        return -1;
    }
    rtmp__handshake_build_hand2(&hs->client, &hs->server);
    memcpy(c2, hs->client.p2, psize);
    return 0;
}

int rtmp__handshake_update_C0C1(rtmp_handshake *hs, const uint8_t *c0c1) {
    if (!hs || !c0c1 || c0c1[0] != rtmp_handshake_version_byte) {
        MLOG(1,
             "err: rtmp__handshake_update_C0C1(handshakes[%p], C0[%p{0x%02x}]) failed with invalid param. "
             "%s:%d\n",
             static_cast<void *>(hs), static_cast<const void *>(c0c1), c0c1 ? c0c1[0] : 0, MLOG_AT);
        return -1;
    }
    rtmp_handshake_half *cli = &hs->client;
    const uint8_t *c1 = c0c1 + 1;
    cli->p0[0] = c0c1[0];
    memcpy(cli->p1, c1, psize);
    cli->time = be_get32(c1);
    cli->version = be_get32(c1 + 4);
    // The scheme depends on the version just read from C1, so this must come before the digest
    // check.
    rtmp__handshake_get_digest_info_by_client_ver(cli->version, &cli->modulus, &cli->base);
    cli->digest_offset = verify_hand1(cli->p1, cli->base, cli->modulus, cli->key, cli->digest_key_len);
    if (cli->digest_offset) {
        // S1 is signed later with the server half's scheme, so a verified client finds the digest
        // where it placed its own.
        hs->server.base = cli->base;
        hs->server.modulus = cli->modulus;
    } else {
        MLOG(2,
             "warn: rtmp__handshake_update_C0C1(handshakes[%p], C0[%p{0x%02x}], C1[%p]) meeting unkonwn "
             "handshakes. %s:%d\n",
             static_cast<void *>(hs), static_cast<const void *>(c0c1), c0c1[0], static_cast<const void *>(c1),
             MLOG_AT);
        // Without a verified digest the scheme guessed from the version is not carried over, and
        // S1 uses base 8.
        hs->server.base = default_base;
        hs->server.modulus = default_modulus;
    }
    return 0;
}

int rtmp__handshake_build_S0S1(rtmp_handshake *hs, uint8_t *s0, uint8_t *s1) {
    if (!hs || !s0 || !s1) {
        MLOG(1,
             "err: rtmp__handshake_build_S0S1(handshakes[%p], S0[%p], S1[%p]) failed with invalid param. "
             "%s:%d\n",
             static_cast<void *>(hs), static_cast<void *>(s0), static_cast<void *>(s1), MLOG_AT);
        return -1;
    }
    rtmp_handshake_half *h = &hs->server;
    // base and modulus are left as rtmp__handshake_update_C0C1() set them, so that call must come
    // first for S1 to follow the client's scheme.
    h->time = tick_time();
    h->version = rtmp_handshake_server_version;
    h->p0[0] = rtmp_handshake_version_byte;
    rtmp__handshake_build_hand1(h);
    *s0 = h->p0[0];
    memcpy(s1, h->p1, psize);
    return 0;
}

int rtmp__handshake_build_S2(rtmp_handshake *hs, uint8_t *s2) {
    if (!hs || !s2) {
        MLOG(1, "err: rtmp__handshake_build_S2(handshakes[%p], S2[%p]) failed with invalid param. %s:%d\n",
             static_cast<void *>(hs), static_cast<void *>(s2), MLOG_AT);
        return -1;
    }
    // Needs only the client half's packet 1 and digest_offset, so S2 may be built before or after
    // S1 but not before C1 is taken in.
    rtmp__handshake_build_hand2(&hs->server, &hs->client);
    memcpy(s2, hs->server.p2, psize);
    return 0;
}
