// Fuzz target: samples written into a live flv_decode channel (a source of its own, the channel,
// a sink that reads every picture). Input: samples, each a 2-byte big-endian size and its bytes.
// The graph is made once and each input is a stream of its own on the source, gone at the input's
// end (a decoder opened for every input spent most of the run zeroing its context); the decoder
// goes on from the pictures of earlier inputs, as it does from one stream to the next.
//
// A picture header of a few bytes may ask for a picture of up to 65535 x 65535, whose cost (the
// decoder's buffers, the copy into the sample, the sink's reading) has nothing to do with the
// input's size: an input's samples together may ask for at most kPixelBudget pixels, and the
// samples after the one that goes past it are not written. Sizes up to there take the same
// paths as larger ones.
//
// Every input ends with three small pictures of fixed sizes, 32 x 16 then 16 x 16 twice, so that
// the next input (nearly always) starts from the same state: an input that left more allocated
// than it freed is run again and checked for leaks, which costs many times the run itself. The
// decoder frees what a picture size needs only when the size changes and its references move on:
// one small picture at the end left the input's last picture (its buffers and tables) held as
// the reference, freed by the next input. The 32 x 16 picture forces a size change whatever size
// the input ended with; the two of 16 x 16 after it leave both references of that size.
#include <cstdint>
#include <cstring>

#include "fflv/_fflv.h"
#include "mcore/fuzz_support.h"
#include "mmedia/testkit/testkit.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}

// Reads every byte of every picture.
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    volatile uint8_t x = 0;
    for (uint64_t i = 0; i < s->size; ++i) x = x ^ s->data[i];
    (void)x;
    return 0;
}

int64_t fuzz_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:video/yuv/420p"), len_str{0, nullptr}, quiet_event,
         sink_write},
        {MEDIA_LSTR("fuzz_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:video/flv1"), quiet_event, nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

struct graph {
    media_module *module = nullptr;
    media_channel *src = nullptr;
    graph() {
        media_module_desc d{0, "", nullptr};
        module = media_module_create(&d);
        if (!module || !media_factory_create(module, "fuzz.a", fuzz_entry, nullptr) ||
            !media_factory_create(module, "fflv.a", fflv_factory_entry, nullptr))
            return;
        media_channel *s = testkit::channel_create(module, "fuzz_src", "name=f");
        if (s && testkit::channel_create(module, "flv_decode", "name=f") &&
            testkit::channel_create(module, "fuzz_sink", "name=f"))
            src = s;
    }
};

// Grey intra pictures of 16 x 16 and 32 x 16 (made by ffmpeg's FLV1 encoder).
constexpr uint8_t kSmallPicture[] = {0x00, 0x00, 0x84, 0x00, 0x08, 0x08, 0x11,
                                     0x26, 0xfc, 0xfc, 0xfc, 0xfd, 0xff, 0xfe};
constexpr uint8_t kWidePicture[] = {0x00, 0x00, 0x84, 0x00, 0x10, 0x08, 0x11, 0x26, 0xfc, 0xfc, 0xfc,
                                    0xfd, 0xff, 0xff, 0x37, 0xe7, 0xe7, 0xe7, 0xef, 0xff, 0xf0};

constexpr uint64_t kPixelBudget = uint64_t{1} << 18;

// The picture size a sample's header asks for (its start code, version, number and size code,
// then the size as 8 or 16 bits each, or one of the fixed sizes); 0 without a header.
uint64_t pixels_asked(const uint8_t *p, size_t n) {
    const auto bits = [p, n](size_t at, int count) -> uint64_t {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i, ++at) {
            const uint8_t b = at / 8 < n ? p[at / 8] : 0;
            v = (v << 1) | ((b >> (7 - at % 8)) & 1);
        }
        return v;
    };
    if (bits(0, 17) != 1) return 0;
    switch (bits(30, 3)) {
        case 0:
            return bits(33, 8) * bits(41, 8);
        case 1:
            return bits(33, 16) * bits(49, 16);
        case 2:
            return 352 * 288;
        case 3:
            return 176 * 144;
        case 4:
            return 128 * 96;
        case 5:
            return 320 * 240;
        case 6:
            return 160 * 120;
        default:
            return 0;
    }
}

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
    if (!g.src) return 0;
    media_ostream *os = nullptr;
    inside(g.src, [&](media_channel *ch, media_event *ev) -> int64_t {
        media_type t{};
        t.major = MEDIA_LSTR("video");
        t.minor = MEDIA_LSTR("flv1");
        os = media_ostream_create(ch, &t, nullptr, ev);
        return 0;
    });
    size_t at = 0;
    uint64_t pixels = 0;
    for (int n = 0; os && size - at >= 2 && n < 32; ++n) {
        const size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        pixels += pixels_asked(data + at, take);
        if (pixels > kPixelBudget) break;
        if (take)
            inside(g.src, [&](media_channel *, media_event *ev) -> int64_t {
                media_sample *s = media_sample_create(os->type, take);
                if (!s) return -1;
                std::memcpy(s->data, data + at, take);
                s->time_stamp = n * 40;
                media_sample_write(os, s, ev);
                media_sample_destroy(s);
                return 0;
            });
        at += take;
    }
    if (!os) return 0;
    inside(g.src, [os](media_channel *, media_event *ev) -> int64_t {
        const struct {
            const uint8_t *p;
            size_t n;
        } tail[] = {{kWidePicture, sizeof kWidePicture},
                    {kSmallPicture, sizeof kSmallPicture},
                    {kSmallPicture, sizeof kSmallPicture}};
        for (int k = 0; k < 3; ++k) {
            media_sample *s = media_sample_create(os->type, tail[k].n);
            if (!s) return -1;
            std::memcpy(s->data, tail[k].p, tail[k].n);
            s->time_stamp = (32 + k) * 40;
            media_sample_write(os, s, ev);
            media_sample_destroy(s);
        }
        return media_ostream_destroy(os, ev);
    });
    return 0;
}
