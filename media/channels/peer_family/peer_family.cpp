#include "peer_family/peer_family.h"

#include <cstring>

#include "mcore/byte_order.h"
#include "mmedia/media_format.h"

namespace {

bool is(const len_str &s, const char *text, uint64_t n) {
    return s.len == n && s.data && std::memcmp(s.data, text, n) == 0;
}

}  // namespace

int64_t peer_family_format_check(const len_str &major, const len_str &minor, const void *format, uint64_t len,
                                 uint64_t valid_len) {
    if (valid_len > len) return -1;
    if (valid_len && !format) return -1;
    const bool video = is(major, "video", 5), audio = is(major, "audio", 5);
    if (video && is(minor, "h264/nal", 8)) {
        if (valid_len == 0) return 0;
        if (len < sizeof(video_h264_fmt) || valid_len < sizeof(video_h264_fmt)) return -1;
        video_h264_fmt f;
        std::memcpy(&f, format, sizeof f);
        return f.sps_len <= sizeof f.sps && f.pps_len <= sizeof f.pps ? 0 : -1;
    }
    if (audio && minor.len >= 3 && minor.data && std::memcmp(minor.data, "aac", 3) == 0) {
        if (valid_len == 0) return 0;
        if (len < sizeof(audio_aac_fmt) || valid_len < sizeof(audio_aac_fmt)) return -1;
        audio_aac_fmt f;
        std::memcpy(&f, format, sizeof f);
        return f.config_len <= sizeof f.config ? 0 : -1;
    }
    return 0;
}

int64_t peer_family_rate_rule(int64_t bandwidth, int64_t request, int64_t min_kbps, int64_t max_kbps) {
    int64_t r = bandwidth && request ? (bandwidth < request ? bandwidth : request)
                                     : (bandwidth ? bandwidth : request);
    if (r < min_kbps) r = min_kbps;
    if (r > max_kbps) r = max_kbps;
    return r;
}

void peer_family_order_kbps(int64_t *min_kbps, int64_t *max_kbps) {
    if (*max_kbps < *min_kbps) *min_kbps = *max_kbps;
}

bool peer_family_holds_idr(const uint8_t *p, uint64_t n) {
    while (n > 4) {
        const uint64_t len = be_get32(p);
        if (len + 4 > n) return false;
        if (len && (p[4] & 0x1f) == 5) return true;
        p += len + 4;
        n -= len + 4;
    }
    return false;
}
