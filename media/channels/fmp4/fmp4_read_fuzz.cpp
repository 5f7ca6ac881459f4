// A mutated MP4 file, or an m3u8 list naming it, played through the mp4 read channel with the
// controls the input gives. Input: a mode byte (bit 0: an index), a count n of control bytes (at
// most 32) and the n bytes; in index mode a 16-bit big-endian length and the list text; then the
// MP4 file. The list (a root or a day list) may name the file "seg.mp4" as often as it likes.
// Every sample that comes out is checked: not empty, audio behind an ADTS header that gives its
// length. (Video is passed on as the file holds it.)
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fmp4/_fmp4.h"
#include "mcore/fuzz_support.h"
#include "mcore/mtime.h"

namespace {

media_channel *g_reader = nullptr;
uint64_t g_samples = 0;
constexpr uint64_t kSampleLimit = 600;  // per input: a pause stops a file of endless samples

int64_t sink_event(media_channel *, media_event *) {
    return 0;
}
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *ev) {
    if (!s->type || !s->size) std::abort();
    if (s->type->media_kind == 2) {
        if (s->size < 7 || s->data[0] != 0xFF || (s->data[1] & 0xF0) != 0xF0) std::abort();
        const uint64_t frame =
            (uint64_t(s->data[3] & 3) << 11) | (uint64_t(s->data[4]) << 3) | (s->data[5] >> 5);
        if (s->size <= 8191 && frame != s->size) std::abort();
    }
    if (++g_samples == kSampleLimit && g_reader)
        media_channel_ctrl(g_reader, 5, "pause", g_reader, nullptr, nullptr, ev);
    return 0;
}
int64_t sink_entry(media_factory *f, media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create)) return 0;
    static const media_channel_class_desc d{MEDIA_LSTR("fuzz_sink"), MEDIA_LSTR("pack:video/*,audio/*"),
                                            len_str{0, nullptr}, sink_event, sink_write};
    return media_channel_class_create(f, &d, ev) ? 0 : -1;
}

// A folder of its own for the run's files, made once and gone at the end (a run leaves nothing
// behind); each input writes its files over the last one's. In memory (/dev/shm) unless TMPDIR
// says otherwise: on a disk, closing a file written over starts its write-back, and that wait
// was most of each input's time.
struct scratch {
    std::string dir;
    scratch() {
        const char *t = std::getenv("TMPDIR");
        const char *base = t && *t ? t : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/fmp4_read_fuzz_XXXXXX";
        if (mkdtemp(tmpl.data())) dir = tmpl;
    }
    ~scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
};

struct graph {
    media_module *module = nullptr;
    media_channel_class *read = nullptr;
    graph() {
        fuzz_support::log_off();
        // A clock a second ahead at every reading: every sample is due when a pass looks.
        mtime_source_set([](int64_t *sec, int64_t *usec) {
            static int64_t s = 1700000000;
            *sec = ++s;
            *usec = 0;
        });
        static const fmp4_test_hooks hooks{true};
        fmp4__set_test_hooks(&hooks);
        media_module_desc d{0, "", [](media_channel *, media_event *) -> int64_t { return 0; }};
        module = media_module_create(&d);
        if (!module || !media_factory_create(module, "sink.a", sink_entry, nullptr)) return;
        media_factory *f = media_factory_create(module, "fmp4.a", fmp4_factory_entry, nullptr);
        if (!f) return;
        read = static_cast<fmp4_factory_data *>(f->obj.data)->read_class;
        media_params *p = media_params_create(0, nullptr);
        media_params_set(p, 4, "name", 1, "g");
        media_channel_create(media_search_channel_class(module, nullptr, 9, "fuzz_sink"), p, nullptr);
        media_params_destroy(p);
    }
};

void save(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

void control(media_channel *c, uint8_t b) {
    std::string text;
    const char *sub = "query";
    switch (b % 9) {
        case 0:
            sub = "idr";
            break;
        case 1:
            sub = "mbw";
            text = "kbps=" + std::to_string(b * 37 % 5000);
            break;
        case 2:
            sub = "query";
            break;
        case 3:
            sub = "seek";
            text = "pos=" + std::to_string(b * 113 % 10000) + "\ntype=" + std::to_string(b % 7);
            break;
        case 4:
            sub = "pause";
            break;
        case 5:
            sub = "play";
            text = "flag=" + std::to_string(b % 3 - 1);
            break;
        case 6:
            sub = "speed";
            text = "value=" + std::to_string(b * 50 % 4000);
            break;
        case 7:
            sub = "notify_set";
            text = "notify.callback.finished=" + std::to_string(b * 4099);
            break;
        default:
            sub = "seek";
            text =
                "time=" + std::to_string((1700000000 + b * 3) * 1000ll) + "\nmove=" + std::to_string(b & 1);
            break;
    }
    media_params *p = media_params_create(text.size(), text.data());
    media_channel_ctrl(c, std::strlen(sub), sub, c, nullptr, p, nullptr);
    media_params_destroy(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static graph g;
    if (!g.read) std::abort();
    if (size < 2) return 0;
    const bool index = data[0] & 1;
    const size_t n = data[1] % 33;
    if (size < 2 + n) return 0;
    static const scratch work;
    if (work.dir.empty()) std::abort();
    const uint8_t *controls = data + 2;
    const uint8_t *p = data + 2 + n;
    size_t left = size - 2 - n;
    std::string src = work.dir + "/seg.mp4";
    if (index) {
        if (left < 2) return 0;
        const size_t len = std::min<size_t>((size_t(p[0]) << 8) | p[1], left - 2);
        save(work.dir + "/root.m3u8", p + 2, len);
        p += 2 + len;
        left -= 2 + len;
        src = work.dir + "/root.m3u8";
    } else {
        unlink((work.dir + "/root.m3u8").c_str());  // an earlier input's list
    }
    save(work.dir + "/seg.mp4", p, left);
    const std::string text = "name=g\nsrc=" + src;
    media_params *cp = media_params_create(text.size(), text.data());
    media_channel *c = media_channel_create(g.read, cp, nullptr);
    media_params_destroy(cp);
    if (!c) return 0;
    g_reader = c;
    g_samples = 0;
    for (size_t i = 0; i <= n; ++i) {
        for (int k = 0; k < 3; ++k) media_channel_call(c, mp4_read_channel_on_read, nullptr, nullptr);
        if (i < n) control(c, controls[i]);
    }
    for (int k = 0; k < 16; ++k) media_channel_call(c, mp4_read_channel_on_read, nullptr, nullptr);
    g_reader = nullptr;
    media_channel_destroy(c, nullptr);
    return 0;
}
