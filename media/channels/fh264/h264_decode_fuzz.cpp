// Fuzz target: format records and length-prefixed samples written into a live h264_decode channel
// (a test-kit source, the channel, a sink that takes every picture). The graph is made once: each
// input is a stream of its own on the source, gone at the input's end, so that the channel drains
// and flushes its decoder and takes the next stream's record as a stream linked later would (a
// decoder opened for every input spent most of the run zeroing the decoder's large context).
//
// Input: one byte choosing the source's format record (0: none; 1: the next 304 bytes as they are;
// 2: a record whose SPS and PPS are cut from the input by the lengths in the next two bytes; 3: the
// next 1 to 32 bytes, a short record), then samples, each a 2-byte big-endian size and its bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "fh264/_fh264.h"
#include "mcore/fuzz_support.h"
#include "mmedia/media_format.h"
#include "mmedia/testkit/testkit.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

int64_t sink_event(media_channel *, media_event *) {
    return 0;
}

// Reads every byte of every picture.
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    volatile uint8_t x = 0;
    for (uint64_t i = 0; i < s->size; i += 64) x = x ^ s->data[i];
    if (s->size) x = x ^ s->data[s->size - 1];
    (void)x;
    return 0;
}

int64_t sink_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc cls{MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:video/yuv/420p"),
                                              len_str{0, nullptr}, sink_event, sink_write};
    if (media_event_is(event->type, media_ev_create) && !media_channel_class_create(factory, &cls, event))
        return -1;
    return 0;
}

struct graph {
    media_module *module = nullptr;
    media_channel *src = nullptr;
    graph() {
        media_module_desc d{0, "", nullptr};
        module = media_module_create(&d);
        if (!module || !media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr) ||
            !media_factory_create(module, "sink.a", sink_entry, nullptr) ||
            !media_factory_create(module, "h264.a", fh264_factory_entry, nullptr))
            return;
        media_channel *s = testkit::channel_create(module, "t_src", "name=f");
        if (s && testkit::channel_create(module, "h264_decode", "name=f") &&
            testkit::channel_create(module, "fuzz_sink", "name=f"))
            src = s;
    }
};

using testkit::inside;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The complaints of the channel and of the decoder about bad input are expected.
    fuzz_support::log_off();
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static graph g;
    if (!g.src || size < 1) return 0;
    size_t at = 1;
    std::string fmt;
    switch (data[0] & 3) {
        case 1:
            if (size - at < sizeof(video_h264_fmt)) return 0;
            fmt.assign(reinterpret_cast<const char *>(data + at), sizeof(video_h264_fmt));
            at += sizeof(video_h264_fmt);
            break;
        case 2: {
            if (size - at < 2) return 0;
            video_h264_fmt f{};
            f.sps_len = data[at];
            f.pps_len = data[at + 1];
            at += 2;
            const size_t sps = f.sps_len < sizeof f.sps ? f.sps_len : sizeof f.sps;
            const size_t pps = f.pps_len < sizeof f.pps ? f.pps_len : sizeof f.pps;
            if (size - at < sps + pps) return 0;
            std::memcpy(f.sps, data + at, sps);
            std::memcpy(f.pps, data + at + sps, pps);
            at += sps + pps;
            fmt.assign(reinterpret_cast<const char *>(&f), sizeof f);
            break;
        }
        case 3: {
            if (size - at < 1) return 0;
            const size_t n = (data[at] & 31) + 1;
            ++at;
            if (size - at < n) return 0;
            fmt.assign(reinterpret_cast<const char *>(data + at), n);
            at += n;
            break;
        }
        default:
            break;
    }
    media_ostream *os = testkit::src_open(g.src, "video", "h264/nal", fmt.empty() ? nullptr : fmt.data(),
                                          fmt.size(), "fmt.capacity=304");
    int64_t ts = 0;
    while (os && size - at >= 2) {
        const size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        if (take) {
            testkit::write_spec w;
            w.ostream = os;
            w.time_stamp = ts;
            w.size = take;
            w.payload = data + at;
            testkit::src_write(g.src, w);
        }
        at += take;
        ts += 40;
    }
    // The stream ends: what the decoder holds back comes out, and it is flushed for the next.
    if (os) inside(g.src, [os](media_channel *, media_event *ev) { return media_ostream_destroy(os, ev); });
    testkit::reset();
    return 0;
}
