// Fuzz target: format records and payloads written into a live aac_decode channel (a source of
// its own, the channel, a sink that reads every PCM sample).
//
// Input: one byte choosing the stream (bit 0: raw blocks, else ADTS) and its format record (bits
// 1-2; 0: none; 1: the next 40 bytes as they are; 2: a record of a config whose length byte comes
// next, followed by up to 16 of its bytes; 3: the next 1 to 32 bytes, a short record), bit 3: the
// record arrives only after the first sample; then samples, each a 2-byte big-endian size and its
// bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "faacx/_faacx.h"
#include "mcore/fuzz_support.h"
#include "mmedia/media_format.h"
#include "mmedia/testkit/testkit.h"

namespace {

int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}

// Reads every byte of every PCM sample.
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    volatile uint8_t x = 0;
    for (uint64_t i = 0; i < s->size; ++i) x = x ^ s->data[i];
    (void)x;
    return 0;
}

int64_t fuzz_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, quiet_event, sink_write},
        {MEDIA_LSTR("fuzz_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:audio/aac/adts,audio/aac/raw"),
         quiet_event, nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

media_module *module_once() {
    static media_module *m = [] {
        media_module_desc d{0, "", nullptr};
        media_module *mod = media_module_create(&d);
        if (mod && (!media_factory_create(mod, "fuzz.a", fuzz_entry, nullptr) ||
                    !media_factory_create(mod, "faacx.a", faacx_factory_entry, nullptr)))
            return static_cast<media_module *>(nullptr);
        return mod;
    }();
    return m;
}

using testkit::inside;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    media_module *m = module_once();
    if (!m || size < 1) return 0;
    const bool raw = data[0] & 1;
    const bool late = data[0] & 8;
    size_t at = 1;
    std::string fmt;
    switch ((data[0] >> 1) & 3) {
        case 1:
            if (size - at < sizeof(audio_aac_fmt)) return 0;
            fmt.assign(reinterpret_cast<const char *>(data + at), sizeof(audio_aac_fmt));
            at += sizeof(audio_aac_fmt);
            break;
        case 2: {
            if (size - at < 1) return 0;
            audio_aac_fmt f{44100, 16, data[at], {}};
            ++at;
            const size_t n = f.config_len < sizeof f.config ? f.config_len : sizeof f.config;
            if (size - at < n) return 0;
            std::memcpy(f.config, data + at, n);
            at += n;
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
    media_channel *src = testkit::channel_create(m, "fuzz_src", "name=f");
    media_ostream *os = nullptr;
    if (src)
        inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
            media_type t{};
            t.major = MEDIA_LSTR("audio");
            t.minor = raw ? MEDIA_LSTR("aac/raw") : MEDIA_LSTR("aac/adts");
            t.format_capacity = sizeof(audio_aac_fmt);
            if (!late && !fmt.empty()) {
                t.format = fmt.data();
                t.format_len = fmt.size();
            }
            os = media_ostream_create(ch, &t, nullptr, ev);
            return 0;
        });
    media_channel *dec = os ? testkit::channel_create(m, "aac_decode", "name=f") : nullptr;
    media_channel *sink = dec ? testkit::channel_create(m, "fuzz_sink", "name=f") : nullptr;
    int64_t ts = 0;
    for (int n = 0; sink && size - at >= 2 && n < 64; ++n) {
        const size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        if (take)
            inside(src, [&](media_channel *, media_event *ev) -> int64_t {
                media_sample *s = media_sample_create(os->type, take);
                if (!s) return -1;
                std::memcpy(s->data, data + at, take);
                s->time_stamp = ts;
                media_sample_write(os, s, ev);
                media_sample_destroy(s);
                return 0;
            });
        at += take;
        ts += 64;
        if (late && n == 0 && !fmt.empty())
            inside(src, [&](media_channel *, media_event *ev) -> int64_t {
                return media_ostream_set_format(os, fmt.size(), fmt.data(), ev);
            });
    }
    for (media_channel *c : {sink, dec, src})
        if (c) media_channel_destroy(c, nullptr);
    return 0;
}
