// What a session delivers (whole NAL units, video RTP packets, AAC access units, other type texts)
// behind a description of any content, into a live receiving channel whose streams feed a sink.
// Each input runs in a client play channel of its own, whose session waits on a listener that
// never answers; the family has no thread, so nothing but this target reaches the channel.
//
// Input: a 2-byte length and the description text, then deliveries of a head byte (its low two
// bits the kind, the rest the time stamp in steps of 40 ms), a 2-byte length and the data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "frtsp/frtsp_utils.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"

namespace {

int64_t entry_without_thread(media_factory *f, media_event *e) {
    if (e && (media_event_is(e->type, media_ev_start) || media_event_is(e->type, media_ev_stop))) return 0;
    return frtsp_factory_entry(f, e);
}

struct family {
    media_module *module = nullptr;
    media_factory *factory = nullptr;
    int listener = -1;
    uint16_t port = 0;
    family() {
        printf_ex_capture_set([](void *, const char *, size_t) {}, nullptr);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 1024) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        const std::string conf = "rtsp.net.max_counts=8\n";
        const media_module_desc d{conf.size(), conf.c_str(), nullptr};
        module = media_module_create(&d);
        if (!module) return;
        media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
        factory = media_factory_create(module, "frtsp.a", entry_without_thread, nullptr);
    }
};

struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    std::string bytes(size_t k) {
        k = k < n ? k : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static family fam;
    static media_channel *sink =
        fam.factory ? testkit::channel_create(fam.module, "t_sink", "name=g") : nullptr;
    if (!fam.factory || !sink) return 0;
    const std::string src = "rtsp://127.0.0.1:" + std::to_string(fam.port) + "/live/x";
    media_channel *ch = testkit::channel_create(fam.module, "rtsp_client_play", "name=g\nsrc=" + src);
    if (!ch) return 0;
    reader r{data, size};
    const std::string sdp = r.bytes(r.u16() & 0x0FFF);
    rtsp_session *s = nullptr;
    {
        media__global_guard g(MLOG_AT);
        if (frtsp_recv_channel_data *d = frtsp_recv_data_of(ch)) s = d->bind.session;
    }
    rtsp_session_desc desc{};
    desc.flags = rtsp_desc_sdp;
    desc.sdp = len_str_slice(sdp.data(), sdp.size());
    if (s && !sdp.empty()) rtsp_session_update(s, &desc);
    static const char *const kinds[4] = {"video/nal", "video/rtp", "audio", "video/h265"};
    while (s && r.more()) {
        const uint8_t head = r.byte();
        const std::string body = r.bytes(r.u16() & 0x0FFF);
        const char *kind = kinds[head & 3];
        frtsp_delivery dl{s, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                          static_cast<uint64_t>(head >> 2) * 40, len_str_slice(kind, std::strlen(kind))};
        media_channel_call(ch, frtsp_recv_conn_on_media_data, &dl, nullptr);
    }
    media_channel_destroy(ch, nullptr);
    // The session's record is given back by a pass of the module.
    if (frtsp_factory_data *fd = frtsp_factory_data_of(fam.factory)) rtsp_mod_wait(fd->module, 0);
    testkit::reset();
    return 0;
}
