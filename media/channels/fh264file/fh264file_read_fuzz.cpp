// Bytes as a raw H.264 file through the read channel: its ring, the NAL unit scanner and the
// sender. Input: one byte choosing the ring size (256 + 64 × n), one the frame rate, then the
// file. Every sample that comes out holds one NAL unit of the input behind its length.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fh264file/_fh264file.h"
#include "mcore/fuzz_support.h"
#include "mcore/mtime.h"

namespace {

// A sink that checks every sample it gets.
int64_t sink_event(media_channel *, media_event *) {
    return 0;
}
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    if (s->size < 5) std::abort();
    const uint64_t len = (uint64_t(s->data[0]) << 24) | (uint64_t(s->data[1]) << 16) |
                         (uint64_t(s->data[2]) << 8) | s->data[3];
    if (len + 4 != s->size) std::abort();
    return 0;
}
int64_t sink_entry(media_factory *f, media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create)) return 0;
    static const media_channel_class_desc d{MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:video/*"),
                                            len_str{0, nullptr}, sink_event, sink_write};
    return media_channel_class_create(f, &d, ev) ? 0 : -1;
}

struct graph {
    media_module *module = nullptr;
    media_channel_class *read = nullptr;
    std::string path;
    int fd = -1;
    graph() {
        fuzz_support::quiet_log();
        // A clock a second ahead at every reading: every sender step finds frames due.
        mtime_source_set([](int64_t *sec, int64_t *usec) {
            static int64_t s = 1700000000;
            *sec = ++s;
            *usec = 0;
        });
        static const fh264file_test_hooks hooks{true};
        fh264file__set_test_hooks(&hooks);
        media_module_desc d{0, "", [](media_channel *, media_event *) -> int64_t { return 0; }};
        module = media_module_create(&d);
        if (!module || !media_factory_create(module, "sink.a", sink_entry, nullptr)) return;
        media_factory *f = media_factory_create(module, "fh264file.a", fh264file_factory_entry, nullptr);
        if (!f) return;
        read = static_cast<fh264file_factory_data *>(f->obj.data)->read_class;
        media_params *p = media_params_create(0, nullptr);
        media_params_set(p, 4, "name", 1, "g");
        media_channel_create(media_search_channel_class(module, nullptr, 9, "fuzz_sink"), p, nullptr);
        media_params_destroy(p);
        fd = memfd_create("fh264file_read_fuzz", 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static graph g;
    if (!g.read || g.fd < 0) std::abort();
    if (size < 2) return 0;
    const std::string ring = std::to_string(256 + 64 * uint64_t(data[0]));
    const std::string fps = std::to_string(1 + data[1] % 120);
    if (ftruncate(g.fd, 0) != 0 || pwrite(g.fd, data + 2, size - 2, 0) != ssize_t(size - 2)) std::abort();
    const std::string text = "name=g\nsrc=" + g.path + "\nbuffer_size=" + ring + "\nfps=" + fps;
    media_params *p = media_params_create(text.size(), text.data());
    media_channel *c = media_channel_create(g.read, p, nullptr);
    media_params_destroy(p);
    if (!c) return 0;
    media_params *sp = media_params_create(0, nullptr);
    media_params_set(sp, 5, "value", 10, "1000000000");
    media_channel_ctrl(c, 5, "speed", c, nullptr, sp, nullptr);
    media_params_destroy(sp);
    // With the clock running ahead each round sends at least one unit or reaches the end: the loop
    // is bounded by the input's size.
    bool ended = false;
    for (size_t round = 0; round < size + 16 && !ended; ++round) {
        media_channel_call(c, h264file_read_channel__reader_step, nullptr, nullptr);
        ended = media_channel_call(c, h264file_read_channel__sender_step, nullptr, nullptr) == 1;
    }
    if (!ended) std::abort();
    media_channel_destroy(c, nullptr);
    return 0;
}
