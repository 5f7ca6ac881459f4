// Sample payloads and format records into a live sending channel: a source's H.264 and AAC
// streams feed the server channel of a player that plays from the family's port.
#include "frtmp/frtmp_fuzz_support.h"

namespace {

struct world {
    frtmp_fuzz::live_family fam{true};
    frtmp_fuzz::player player;
    media_channel *src = nullptr;
    media_ostream *video = nullptr;
    media_ostream *audio = nullptr;
    bool ready = false;
    world() {
        if (!fam.factory) return;
        src = fam.channel("t_src", "name=/live/f");
        if (!src) return;
        const video_h264_fmt vf{};
        const audio_aac_fmt af{16000, 16, 2, {0x14, 0x08}};
        video = testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
        audio = testkit::src_open(src, "audio", "aac/adts", &af, sizeof af);
        if (!video || !audio || !player.start("rtmp://127.0.0.1:" + std::to_string(fam.port) + "/live/f"))
            return;
        // Until the player's server channel reads both streams (bounded).
        for (int i = 0; i < 500 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            media__global_guard g(MLOG_AT);
            ready = video->linked_counts == 1 && audio->linked_counts == 1;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Kept for the life of the process: its threads run until the end.
    static world &w = *new world;
    if (!w.ready) return 0;
    frtmp_fuzz::reader r{data, size};
    int64_t ts = 0;
    while (r.more()) {
        const uint8_t op = r.byte();
        const std::string bytes = r.bytes(r.u16() & 0x7FF);
        ts += op >> 3;
        switch (op & 3) {
            case 0:
            case 1: {
                testkit::write_spec s;
                s.ostream = (op & 3) == 0 ? w.video : w.audio;
                s.time_stamp = (op & 4) ? ts - 100 : ts;
                s.flags = (op >> 2) & 1;
                s.size = bytes.size();
                s.payload = bytes.data();
                if (!bytes.empty()) testkit::src_write(w.src, s);
                break;
            }
            case 2:
                if (!bytes.empty()) testkit::src_set_format(w.src, w.video, bytes.data(), bytes.size());
                break;
            default:
                if (!bytes.empty()) testkit::src_set_format(w.src, w.audio, bytes.data(), bytes.size());
                break;
        }
    }
    testkit::reset();
    return 0;
}
