// The engine and chl descriptions are built by the app from service replies: read any bytes with
// both readers and check that every record keeps its ranges and its counts; read them as a
// parameter text too and export the list as JSON.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mcore/json.h"
#include "mmec/mec_param.h"
#include "mmedia/media_channel.h"

namespace {

// Abort, unlike assert, also works in builds with NDEBUG; libFuzzer treats it as a crash and keeps
// the input.
void check(bool ok) {
    if (!ok) std::abort();
}

// An owned string: {0, null} or a NUL behind its bytes.
void check_str(const len_str &s) {
    // An empty string must have a null pointer: {0, pointer to a NUL} fails here just as a missing
    // NUL does.
    check(s.len ? s.data && s.data[s.len] == 0 : !s.data);
}

// The length test comes first, so memcmp reads neither past the string nor from the null data of
// an empty one.
bool is(const len_str &s, const char *w) {
    return s.len == std::strlen(w) && std::memcmp(s.data, w, s.len) == 0;
}

bool in(int64_t v, int64_t lo, int64_t hi) {
    return v >= lo && v <= hi;
}

// speaker_thread is not checked, as the record gives it no range.
void check_engine(const mec_engine_params &p) {
    for (const len_str *s : {&p.charset, &p.platform, &p.url, &p.reference, &p.canvas_type, &p.speaker_type,
                             &p.mutp_id, &p.rtdp_id})
        check_str(*s);
    // The length test keeps the null data of an empty url away from memchr.
    check(!p.url.len || !std::memchr(p.url.data, '\\', p.url.len));
    bool known = false;
    for (const char *t : {"bgr/24", "rgb/24", "bgr/565", "bgra/32", "rgba/32", "yuv/420p", "none"})
        known = known || is(p.canvas_type, t);
    check(known);
    // 0 means no size was given, so it is allowed beside the range although it lies outside it.
    check(p.width == 0 || in(p.width, 16, 1920));
    check(p.height == 0 || in(p.height, 16, 1280));
    check(in(p.fps, 1, 60) && in(p.vertical_reverse, 0, 1) && in(p.power_2, 0, 1) && in(p.align, 0, 1024));
    check(in(p.origin, 0, 1) && p.aspect_ratio >= 0 && p.aspect_ratio <= 1024);
    check(is(p.speaker_type, "normal") || is(p.speaker_type, "none"));
    check(p.sample_bits == 16 && p.sample_rate == 16000 && p.channels == 1 && p.frame_samples == 1024);
    check(p.vhost_counts == 0 || p.vhosts);
    for (uint64_t i = 0; i < p.vhost_counts; ++i) {
        check_str(p.vhosts[i].name);
        check_str(p.vhosts[i].type);
        // A host without a name must be dropped by the reader, so none may turn up here; an empty
        // type is allowed.
        check(p.vhosts[i].name.len > 0);
    }
    for (int64_t port : {p.rtmp_port, p.rtsp_port, p.rtdp_proxy_port, p.mutp_proxy_port})
        check(in(port, 0, 65535));
    check(in(p.rtdp_proxy_local, 0, 1) && in(p.mutp_proxy_local, 0, 1));
}

// The nodes of a list: ring links, count, summed kinds.
void check_nodes(const mec_param_stream *head, uint64_t counts, int list, uint64_t *video, uint64_t *audio,
                 uint64_t *data) {
    uint64_t n = 0;
    const mec_param_stream *x = head;
    while (x) {
        // The link test covers the closing link back to the head too. The count test ends the walk
        // if a broken ring never returns to its head.
        check(x->next->prev == x && ++n <= counts);
        check_str(x->url);
        check_str(x->thread);
        check_str(x->flow_ctrl);
        // `list` is 0 for sources, 1 for destinations and 2 for transforms; only a transform may
        // lack a url.
        check(list == 2 || x->url.len > 0);
        check(x->type_counts == 0 || x->types);
        uint64_t v = 0;
        uint64_t a = 0;
        for (uint64_t i = 0; i < x->type_counts; ++i) {
            const len_str &t = x->types[i];
            check_str(t);
            check(!std::memchr(t.data, ',', t.len) && !std::memchr(t.data, ';', t.len));
            // The kinds are worked out again by prefix: "allx" counts for both, "video/h264" for
            // video, "vide" for neither.
            const bool all = t.len >= 3 && std::memcmp(t.data, "all", 3) == 0;
            v += all || (t.len > 4 && std::memcmp(t.data, "video", 5) == 0);
            a += all || (t.len > 4 && std::memcmp(t.data, "audio", 5) == 0);
        }
        check(v == x->video_counts && a == x->audio_counts);
        *video += v;
        *audio += a;
        check(in(x->pause, 0, 1));
        if (list == 0) {
            check(in(x->cam_width, 16, 1920) && in(x->cam_height, 16, 1280) && in(x->cam_fps, 1, 60));
            check(in(x->cam_position, 1, 4));
            *data += x->url.len >= 6 && strncasecmp(x->url.data, "data:/", 6) == 0;
        }
        // Only destinations read this member; in a source it stays 0, which this range would
        // reject.
        if (list == 1) check(in(x->seg_duration, 1, 268435455));
        // A single node is its own next, so the walk ends after one step.
        x = x->next == head ? nullptr : x->next;
    }
    // This also catches a null head with a count above 0, where the loop never runs.
    check(n == counts);
}

void check_chl(const mec_chl_params &p) {
    check_str(p.name);
    // Destinations and transforms add to the same dv and da, as the record keeps one pair for
    // both. `data` goes to all three calls but grows only for sources.
    uint64_t sv = 0, sa = 0, dv = 0, da = 0, data = 0;
    check_nodes(p.srcs, p.src_counts, 0, &sv, &sa, &data);
    check_nodes(p.dsts, p.dst_counts, 1, &dv, &da, &data);
    check_nodes(p.trans, p.trans_counts, 2, &dv, &da, &data);
    check(sv == p.src_video_counts && sa == p.src_audio_counts && dv == p.dst_video_counts &&
          da == p.dst_audio_counts && data == p.src_data_counts);
    check(in(p.keep, 0, 1) && in(p.pic_fps, 1, 60) && in(p.pic_position, 1, 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    // The input has no NUL behind it, so the readers must stop at the length. The cast is needed
    // because len_str holds a non-const pointer.
    const len_str text{size, const_cast<char *>(reinterpret_cast<const char *>(data))};
    mec_engine_params *e = mec__param_for_engine_create(&text);
    check(e != nullptr);
    check_engine(*e);
    mec__param_for_engine_free(e);
    mec_chl_params *c = mec__param_for_chl_create(&text);
    check(c != nullptr);
    check_chl(*c);
    mec__param_for_chl_free(c);
    media_params *p = media_params_create(size, text.data);
    check(p != nullptr);
    json_object *j = media_params_to_json(p, nullptr);
    // Pairs that are skipped do not make the export fail, so null here would be a real failure.
    check(j != nullptr);
    // Passing null above made a new root, which belongs to the caller and has to be destroyed
    // here.
    json_destroy(j);
    media_params_destroy(p);
    return 0;
}
