/*
 * Turns a peer-tunnel family's settings into the values its tunnel instance is made from: a peer
 * id and a list of local proxy ports. Each setting is looked up under a key built from the
 * family's prefix, and missing settings fall back to defaults, so a null settings pointer works
 * too. Id characters come from the kernel in blocks, with a clock-seeded mixer taking over if that
 * source fails. Nothing is kept between calls; results go into the caller's buffers, except the
 * port array, which the caller must free.
 */
#include "peer_family/peer_family_factory.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcore/mtime.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("media.channels.peer_family.peer_family_factory")

namespace {

// More port keys than any settings text holds.
constexpr int64_t kMaxPortCounts = 1024;

// Fills `out` with bytes from the kernel's random source. False when it fails.
bool random_bytes(unsigned char *out, size_t n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where the last call stopped.
    while (n > 0) {
        const ssize_t r = getrandom(out, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            MLOG_T(1, "err: peer_family_draw_id() failed meet err(%d) when getrandom(). %s:%d\n", errno,
                   MLOG_AT);
            return false;
        }
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

void peer_family_draw_id(const char *chars, char out[32]) {
    // Bytes of 248 and above are drawn again, so that byte % 62 favours none.
    unsigned char pool[64];
    int filled = 0;
    // Starting with `used` at the pool's end makes the first pass fill the pool before any byte is
    // read.
    size_t used = sizeof pool, rounds = 0;
    while (filled < 32) {
        if (used == sizeof pool) {
            // 64 bytes almost always give 32 usable ones; a failing source still ends the loop.
            if (++rounds > 8 || !random_bytes(pool, sizeof pool)) {
                // Characters already drawn stay; only the rest come from the clock, and `filled`
                // goes into the seed.
                uint64_t x =
                    static_cast<uint64_t>(mtime_tick_us()) * 0x9E3779B97F4A7C15ull + uint64_t(filled);
                for (; filled < 32; ++filled) {
                    x ^= x >> 29;
                    x *= 0xBF58476D1CE4E5B9ull;
                    out[filled] = chars[(x >> 32) % 62];
                }
                return;
            }
            used = 0;
        }
        const unsigned char b = pool[used++];
        // 248 is 4 * 62, so each character answers to exactly four byte values; 247 gives index
        // 61, while 248 would give index 0 a fifth.
        if (b < 248) out[filled++] = chars[b % 62];
    }
}

int64_t peer_family_int_setting(media_params *p, const char *key, int64_t def) {
    return p ? media_params_get_int(p, std::strlen(key), key, def) : def;
}

len_str *peer_family_text_setting(media_params *p, const char *key) {
    return p ? media_params_get(p, std::strlen(key), key) : nullptr;
}

void peer_family_peer_id(media_params *p, const char *proto, bool proxy, void (*draw)(char *out),
                         char out[33]) {
    char key[32];
    std::snprintf(key, sizeof key, "%s.id", proto);
    len_str *given = peer_family_text_setting(p, key);
    if (given && given->len && given->data) {
        // The tunnel checks the id; a longer text is cut to the 32 characters a peer id has.
        const uint64_t n = given->len < 32 ? given->len : 32;
        // A given id shorter than 32 characters is not padded, and neither the mark nor the prefix
        // is applied to it.
        std::memcpy(out, given->data, n);
        out[n] = 0;
        return;
    }
    draw(out);
    out[32] = 0;
    // The mark must come before the prefix, which overwrites it: a proxy with prefix "PQ" starts
    // with "PQ", not "z". An empty prefix leaves the mark.
    out[0] = proxy ? 'z' : '0';
    std::snprintf(key, sizeof key, "%s.id_prefix", proto);
    len_str *prefix = peer_family_text_setting(p, key);
    if (prefix && prefix->data) {
        const uint64_t n = prefix->len < 8 ? prefix->len : 8;
        std::memcpy(out, prefix->data, n);
    }
}

int64_t *peer_family_proxy_ports(media_params *p, const char *proto, int64_t default_port, uint32_t *ip,
                                 uint64_t *n, int64_t *counts) {
    char key[48];
    std::snprintf(key, sizeof key, "%s.proxy.port.counts", proto);
    *counts = peer_family_int_setting(p, key, 1);
    if (*counts <= 0) *counts = 1;
    if (*counts > kMaxPortCounts) *counts = kMaxPortCounts;
    std::snprintf(key, sizeof key, "%s.proxy.ip", proto);
    len_str *text = peer_family_text_setting(p, key);
    if (text && text->len && text->data && text->len < 64) {
        char s[64];
        std::memcpy(s, text->data, text->len);
        s[text->len] = 0;
        in_addr a{};
        // `*ip` is written only for a valid address, so the caller must set it to 0 beforehand.
        if (inet_pton(AF_INET, s, &a) == 1) *ip = a.s_addr;
    }
    auto *ports = static_cast<int64_t *>(std::calloc(static_cast<size_t>(*counts), sizeof(int64_t)));
    // `*n` has not been written yet on this path.
    if (!ports) return nullptr;
    *n = 0;
    std::snprintf(key, sizeof key, "%s.proxy.port", proto);
    const int64_t first = peer_family_int_setting(p, key, 0);
    ports[(*n)++] = first > 0 ? first : default_port;
    for (int64_t j = 1; j < *counts; ++j) {
        std::snprintf(key, sizeof key, "%s.proxy.port.%ld", proto, static_cast<long>(j));
        const int64_t v = peer_family_int_setting(p, key, 0);
        // Ports are packed without gaps, so `*n` may end below `*counts`: with a count of 3, no
        // port.1 and port.2=9000, the list is the first port and 9000, and `*n` is 2.
        if (v > 0) ports[(*n)++] = v;
    }
    return ports;
}
