// A peer's "ctrl" objects (a method and a JSON object) through the control routine of a sending
// channel fed by a source (alone, or beside another watcher) and of a receiving channel.
#include "frtmp/frtmp_fuzz_support.h"
#include "mcore/json.h"

namespace {

struct world {
    frtmp_fuzz::live_family fam{false};
    frtmp_fuzz::silent_listener quiet;
    media_channel *src = nullptr;
    world() {
        src = fam.channel("t_src", "name=c");
        if (!src) return;
        const video_h264_fmt vf{};
        const audio_aac_fmt af{};
        testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
        testkit::src_open(src, "audio", "aac/adts", &af, sizeof af);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static world &w = *new world;
    if (!w.fam.factory || !w.src) return 0;
    frtmp_fuzz::reader r{data, size};
    const uint8_t mode = r.byte();
    const std::string method = r.bytes(r.byte() % 24);
    const std::string text = r.bytes(r.n);
    media_channel *ch = (mode & 3) == 3
                            ? w.fam.channel("rtmp_client_play", "src=" + w.quiet.url() + "\nname=c")
                            : w.fam.channel("rtmp_client_publish", "src=" + w.quiet.url() + "\nname=c");
    media_channel *other = (mode & 3) == 1 ? w.fam.channel("t_sink", "name=c") : nullptr;
    if (ch) {
        json_object *o = json_decode(text.size(), text.data());
        rtmp_req req{len_str_slice("ctrl", 4), len_str_slice(method.data(), method.size()), o};
        frtmp_conn_req_pair pair{nullptr, &req, -1};
        // Several requests in a row, so that the pause and overload flags meet.
        for (int i = 0; i <= (mode >> 2) % 4; ++i) media_channel_call(ch, frtmp_on_conn_ctrl, &pair, nullptr);
        json_destroy(o);
        media_channel_destroy(ch, nullptr);
    }
    if (other) media_channel_destroy(other, nullptr);
    rtmp_wait(w.fam.data()->module, 0);
    testkit::reset();
    return 0;
}
