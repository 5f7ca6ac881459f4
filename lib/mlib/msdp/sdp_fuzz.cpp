// The SDP parser and the readers of parameter sets and AAC configs over arbitrary text (they read
// descriptions received from RTSP peers), and the writer's text read back by them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcore/fuzz_support.h"
#include "msdp/sdp.h"

namespace {

// Bounds of the text being parsed; the entry point sets them before check_session, and check_slice
// holds slices against them.
const char *g_begin;
const char *g_end;

// Aborts unless the slice keeps the record's contract: length 0 goes with a null pointer, and a
// present value lies wholly inside the parsed text and spans no line feed.
void check_slice(const len_str &s) {
    if (s.len == 0) {
        if (s.data) std::abort();
        return;
    }
    // The last test catches a length so large that the end pointer wraps below the start.
    if (s.data < g_begin || s.data + s.len > g_end || s.data + s.len < s.data) std::abort();
    if (std::memchr(s.data, '\n', s.len)) std::abort();
}

template <class T, class F>
void check_ring(T *first, uint64_t counts, F each) {
    if (!first) {
        if (counts) std::abort();
        return;
    }
    T *e = first;
    uint64_t n = 0;
    do {
        // The count also bounds the walk: a ring that never leads back to `first` would otherwise
        // loop for ever.
        if (e->next->prev != e || ++n > counts) std::abort();
        each(e);
        e = e->next;
    } while (e != first);
    if (n != counts) std::abort();
}

void check_attrs(const sdp_attr_list &l) {
    check_ring(l.list, l.counts, [](sdp_attr *a) {
        check_slice(a->name);
        check_slice(a->value);
        // A name stops before the first colon, so it can hold none. memchr must not be given an
        // absent name's null pointer, even for length 0, hence the fallback pointer.
        if (std::memchr(a->name.data ? a->name.data : "", ':', a->name.len)) std::abort();
    });
}

void check_session(const sdp_session *s) {
    for (const len_str *v :
         {&s->version, &s->name, &s->email, &s->origin, &s->info, &s->uri, &s->phone, &s->conn.net_type,
          &s->conn.addr_type, &s->conn.addr, &s->key.method, &s->key.key, &s->zone, &s->repeat.interval,
          &s->repeat.duration, &s->repeat.offsets})
        check_slice(*v);
    check_attrs(s->attrs);
    check_attrs(s->bandws);
    check_ring(s->times.list, s->times.counts, [](sdp_time *t) {
        check_slice(t->start);
        check_slice(t->stop);
    });
    check_ring(s->medias.list, s->medias.counts, [](sdp_media *m) {
        for (const len_str *v : {&m->media, &m->port, &m->proto, &m->fmt, &m->info, &m->conn.net_type,
                                 &m->conn.addr_type, &m->conn.addr, &m->key.method, &m->key.key})
            check_slice(*v);
        check_attrs(m->attrs);
        check_attrs(m->bandws);
        if (sdp_get_media_attr(m, "control", 7) && !m->attrs.counts) std::abort();
    });
}

void read_text(const char *text, uint64_t len) {
    // 1000 is above both capacities, so it marks a length the reader left alone. get_sps_pps may
    // succeed and still do that, when a set is empty.
    uint64_t sps_len = 1000, pps_len = 1000;
    uint8_t sps[SDP_H264_PARAM_SET_MAX], pps[SDP_H264_PARAM_SET_MAX];
    if (get_sps_pps(text, len, &sps_len, sps, &pps_len, pps) == 0) {
        if ((sps_len != 1000 && sps_len > SDP_H264_PARAM_SET_MAX) ||
            (pps_len != 1000 && pps_len > SDP_H264_PARAM_SET_MAX))
            std::abort();
    }
    uint64_t config_len = 1000;
    uint8_t config[SDP_AAC_CONFIG_MAX];
    // Success must give 1 to 16 bytes; on failure the marker has to survive.
    if (get_audio_config(text, len, &config_len, config) == 0) {
        if (config_len == 0 || config_len > SDP_AAC_CONFIG_MAX) std::abort();
    } else if (config_len != 1000) {
        std::abort();
    }
}

// Builds a description from the input's bytes and reads it back.
void round_trip(const uint8_t *data, size_t size) {
    if (size < 3) return;
    // The moduli go past the capacities of 128 and 16 bytes, so sizes run from absent (0) through
    // fitting to too long (up to 139 and 19).
    const size_t sps_n = data[0] % 140, pps_n = data[1] % 140, cfg_n = data[2] % 20;
    std::vector<uint8_t> sps(sps_n), pps(pps_n), cfg(cfg_n);
    size_t k = 3;
    // `k` runs on across the three buffers, cycling through the input after its first three bytes:
    // size 5 gives data[3], data[4], data[3] and so on. Size 3 leaves nothing to cycle through, so
    // the counter itself supplies the bytes and no modulo by zero occurs.
    for (auto *v : {&sps, &pps, &cfg})
        for (auto &b : *v) b = size > 3 ? data[3 + (k++ - 3) % (size - 3)] : uint8_t(k++);
    sdp_h264_desc d{};
    d.origin = "o";
    d.origin_len = 1;
    d.name = "s";
    d.name_len = 1;
    d.sps = sps.data();
    d.sps_len = sps_n;
    d.pps = pps.data();
    d.pps_len = pps_n;
    d.config = cfg.data();
    d.config_len = cfg_n;
    d.frame_rate = data[0];
    d.video_payload_type = 96;
    d.audio_payload_type = 97;
    const bool video = sps_n && pps_n;
    char *text = nullptr;
    uint64_t len = 0;
    const int64_t rc = sdp_h264_create(&d, &text, &len);
    // An SPS of 1 to 3 bytes is refused only when a PPS comes with it; without one the video
    // section is left out and the call succeeds.
    if (video && sps_n < 4) {
        if (rc != -2 || text) std::abort();
        return;
    }
    if (rc != 0 || !text || std::strlen(text) != len) std::abort();

    sdp_session *s = sdp_create(text, len);
    if (!s || s->medias.counts != uint64_t(video) + uint64_t(cfg_n != 0)) std::abort();
    sdp_destroy(s);

    uint64_t sps_len = 0, pps_len = 0;
    uint8_t sps_out[SDP_H264_PARAM_SET_MAX], pps_out[SDP_H264_PARAM_SET_MAX];
    const int64_t r = get_sps_pps(text, len, &sps_len, sps_out, &pps_len, pps_out);
    // No video section means no key to find, hence -1 and not -2.
    if (!video) {
        if (r != -1) std::abort();
    } else if (sps_n > SDP_H264_PARAM_SET_MAX || pps_n > SDP_H264_PARAM_SET_MAX) {
        if (r != -2) std::abort();
    } else if (r != 0 || sps_len != sps_n || pps_len != pps_n || std::memcmp(sps_out, sps.data(), sps_n) ||
               std::memcmp(pps_out, pps.data(), pps_n)) {
        std::abort();
    }

    uint64_t cfg_len = 0;
    uint8_t cfg_out[SDP_AAC_CONFIG_MAX];
    const int64_t a = get_audio_config(text, len, &cfg_len, cfg_out);
    // An absent config and one of 17 to 19 bytes both end in -1.
    if (cfg_n == 0 || cfg_n > SDP_AAC_CONFIG_MAX) {
        if (a != -1) std::abort();
    } else if (a != 0 || cfg_len != cfg_n || std::memcmp(cfg_out, cfg.data(), cfg_n)) {
        std::abort();
    }
    sdp_h264_destroy(text);
}

}  // namespace

// Uses each input twice: as SDP text for the parser and readers, then as raw material for
// round_trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    // An exact-size copy, so that a read past the end is caught.
    char *text = static_cast<char *>(std::malloc(size ? size : 1));
    if (size) std::memcpy(text, data, size);
    g_begin = text;
    g_end = text + size;
    if (sdp_session *s = sdp_create(text, size)) {
        check_session(s);
        sdp_destroy(s);
    }
    read_text(text, size);
    std::free(text);
    round_trip(data, size);
    return 0;
}
