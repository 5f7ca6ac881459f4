// Audio and video tag bodies, in any order, into a live receiving channel whose streams feed a
// sink: each input runs in a channel of its own.
#include "frtmp/frtmp_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static frtmp_fuzz::live_family fam(false);
    static frtmp_fuzz::silent_listener quiet;
    static media_channel *sink = fam.channel("t_sink", "name=g");
    if (!fam.factory || !sink) return 0;
    media_channel *ch = fam.channel("rtmp_client_play", "src=" + quiet.url() + "\nname=g");
    if (!ch) return 0;
    frtmp_fuzz::reader r{data, size};
    while (r.more()) {
        const uint8_t head = r.byte();
        std::string body = r.bytes(r.u16() & 0x3FF);
        rtmp_msg m{(head & 1) ? rtmp_msg_video : rtmp_msg_audio,
                   body.size(),
                   static_cast<uint64_t>(head >> 1) * 40,
                   1,
                   4,
                   reinterpret_cast<uint8_t *>(body.data())};
        frtmp_conn_msg_pair pair{nullptr, &m};
        // A failure would close the connection; the channel takes what follows all the same.
        media_channel_call(ch, frtmp_recv_channel_on_media_data_routine, &pair, nullptr);
    }
    media_channel_destroy(ch, nullptr);
    // No family thread runs: the records of ended connections go with a pass made here.
    rtmp_wait(fam.data()->module, 0);
    testkit::reset();
    return 0;
}
