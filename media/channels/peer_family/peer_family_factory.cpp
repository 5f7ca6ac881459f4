#include "peer_family/peer_family_factory.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mmedia/media_internal.h"

namespace {

// More port keys than any settings text holds.
constexpr int64_t kMaxPortCounts = 1024;

}  // namespace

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
        std::memcpy(out, given->data, n);
        out[n] = 0;
        return;
    }
    draw(out);
    out[32] = 0;
    out[0] = proxy ? 'z' : '0';
    std::snprintf(key, sizeof key, "%s.id_prefix", proto);
    len_str *prefix = peer_family_text_setting(p, key);
    if (prefix && prefix->data) {
        const uint64_t n = prefix->len < 8 ? prefix->len : 8;
        std::memcpy(out, prefix->data, n);
    }
}

int64_t *peer_family_proxy_ports(media_params *p, const char *proto, uint32_t *ip, uint64_t *n,
                                 int64_t *counts) {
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
        if (inet_pton(AF_INET, s, &a) == 1) *ip = a.s_addr;
    }
    auto *ports = static_cast<int64_t *>(std::calloc(static_cast<size_t>(*counts), sizeof(int64_t)));
    if (!ports) return nullptr;
    *n = 0;
    std::snprintf(key, sizeof key, "%s.proxy.port", proto);
    ports[(*n)++] = peer_family_int_setting(p, key, 0);
    for (int64_t j = 1; j < *counts; ++j) {
        std::snprintf(key, sizeof key, "%s.proxy.port.%ld", proto, static_cast<long>(j));
        const int64_t v = peer_family_int_setting(p, key, 0);
        if (v > 0) ports[(*n)++] = v;
    }
    return ports;
}
