// Fuzz target: samples written into a live nellymoser_decode channel (a source of its own, the channel,
// a sink that reads every PCM sample). Input: samples, each a 2-byte big-endian size and its bytes.
#include <cstdint>
#include <cstring>

#include "fnellymoser/_fnellymoser.h"
#include "mcore/fuzz_support.h"
#include "mmedia/testkit/testkit.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Answering 0 to every event lets creation and destruction of the source and sink succeed with no
// data of their own.
int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}

// Reads every byte of every PCM sample.
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    // The volatile sum keeps the reads from being optimised away, so a sample whose size exceeds
    // its memory is noticed under a sanitizer.
    volatile uint8_t x = 0;
    for (uint64_t i = 0; i < s->size; ++i) x = x ^ s->data[i];
    (void)x;
    return 0;
}

int64_t fuzz_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, quiet_event, sink_write},
        {MEDIA_LSTR("fuzz_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:audio/nellymoser"), quiet_event,
         nullptr},
    };
    // Classes are registered at create only; any other event is answered with 0.
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

// Built on the first input and shared by all later ones. A failure is remembered too: the null
// stays, and every later input returns at once.
media_module *module_once() {
    static media_module *m = [] {
        media_module_desc d{0, "", nullptr};
        media_module *mod = media_module_create(&d);
        if (mod && (!media_factory_create(mod, "fuzz.a", fuzz_entry, nullptr) ||
                    !media_factory_create(mod, "fnellymoser.a", fnellymoser_factory_entry, nullptr)))
            return static_cast<media_module *>(nullptr);
        return mod;
    }();
    return m;
}

using testkit::inside;

}  // namespace

// Each input gets a fresh source, decoder and sink in the shared module, so decoder state does not
// pass from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    av_log_set_level(AV_LOG_QUIET);
    media_module *m = module_once();
    if (!m) return 0;
    media_channel *src = testkit::channel_create(m, "fuzz_src", "name=f");
    media_ostream *os = nullptr;
    if (src)
        inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
            media_type t{};
            t.major = MEDIA_LSTR("audio");
            t.minor = MEDIA_LSTR("nellymoser");
            os = media_ostream_create(ch, &t, nullptr, ev);
            return 0;
        });
    // Each step depends on the one before, so a non-null sink means that the whole chain, os
    // included, exists.
    media_channel *dec = os ? testkit::channel_create(m, "nellymoser_decode", "name=f") : nullptr;
    media_channel *sink = dec ? testkit::channel_create(m, "fuzz_sink", "name=f") : nullptr;
    size_t at = 0;
    // At most 32 samples are taken, and a single byte left at the end is ignored.
    for (int n = 0; sink && size - at >= 2 && n < 32; ++n) {
        const size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        // A size beyond the input is cut to what remains: 01 00 asks for 256 bytes, but with 10
        // left the sample gets 10. This also keeps at from passing size.
        const size_t take = len < size - at ? len : size - at;
        if (take)
            inside(src, [&](media_channel *, media_event *ev) -> int64_t {
                media_sample *s = media_sample_create(os->type, take);
                if (!s) return -1;
                std::memcpy(s->data, data + at, take);
                // 32 ms is the length of one block: 256 samples at 8000 Hz.
                s->time_stamp = n * 32;
                media_sample_write(os, s, ev);
                media_sample_destroy(s);
                return 0;
            });
        at += take;
    }
    // The channels go from the receiving end back to the source, skipping those never made. They
    // must go here, since the module outlives the input.
    for (media_channel *c : {sink, dec, src})
        if (c) media_channel_destroy(c, nullptr);
    return 0;
}
