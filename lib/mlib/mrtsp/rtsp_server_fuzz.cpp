// Client bytes into two accepted server sessions, in any order: requests, interleaved frames and
// the halves of an HTTP tunnel with base64 bodies. The first byte sets how the owner behaves (gives
// the description inside on_req or never, refuses on_req, answers controls); then pieces follow,
// each a selector byte (bit 0: which connection; bit 1: send media to the bound sessions after it),
// a length byte (length - 1) and that many bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mrtsp/rtsp_internal.h"

namespace {

const char k_sdp[] =
    "v=0\r\ns=f\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1408\r\na=control:trackID=2\r\n";

struct owner {
    uint8_t flags = 0;
    rtsp_session *bound[4] = {};
    int counts = 0;
};

owner *owner_of(rtsp_session *s) {
    return static_cast<owner *>(rtsp_mod_get_ref(rtsp_session_get_mod(s)));
}

int on_media(rtsp_session *, const uint8_t *, uint64_t, uint64_t, len_str) {
    return 0;
}
int on_req(rtsp_session *s, len_str) {
    owner *o = owner_of(s);
    if (o->flags & 1) return -1;
    rtsp_session_set_ref(s, o);
    if (o->counts < 4) o->bound[o->counts++] = s;
    if (!(o->flags & 2)) {
        rtsp_session_desc d{};
        d.flags = rtsp_desc_sdp;
        d.sdp = len_str_slice(k_sdp, sizeof k_sdp - 1);
        rtsp_session_update(s, &d);
    }
    return 0;
}
int on_close(rtsp_session *, len_str) {
    return 0;
}
int on_ctrl(rtsp_session *s, const rtsp_ctrl *) {
    return (owner_of(s)->flags & 4) ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    owner own;
    own.flags = data[0];
    ++data;
    --size;
    rtsp_mod_params p{};
    p.udp_min = 30000;
    p.udp_max = 60000;
    p.max_sessions = 4;
    p.on_media_data_client_play = on_media;
    p.on_media_data_server_record = on_media;
    p.on_req_server_play = on_req;
    p.on_req_server_record = on_req;
    p.on_close_server_play = on_close;
    p.on_close_server_record = on_close;
    p.on_close_client_play = on_close;
    p.on_close_client_record = on_close;
    p.on_ctrl_server_play = on_ctrl;
    p.on_ctrl_client_record = on_ctrl;
    rtsp_mod *mod = rtsp_mod_create(&p);
    if (!mod) return 0;
    rtsp_mod_set_ref(mod, &own);
    rtsp_session *conns[2] = {};
    int peers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) continue;
        peers[i] = fds[1];
        conns[i] = rtsp__session_accept_fd(mod, fds[0], nullptr);
    }
    static const uint8_t k_unit[] = {0, 0, 0, 5, 0x65, 1, 2, 3, 4};
    static const uint8_t k_adts[] = {0xFF, 0xF1, 0x60, 0x40, 0x01, 0x7F, 0xFC, 9, 9, 9, 9};
    const len_str video = len_str_of("video"), audio = len_str_of("audio");
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t sel = data[at];
        size_t n = static_cast<size_t>(data[at + 1]) + 1;
        at += 2;
        if (n > size - at) n = size - at;
        rtsp_session *s = conns[sel & 1];
        if (rtsp__session_alive(s)) rtsp__session_feed(s, data + at, n);
        at += n;
        if (sel & 2)
            for (int i = 0; i < own.counts; ++i) {
                rtsp_session_send_media_data(own.bound[i], k_unit, sizeof k_unit, at, &video);
                rtsp_session_send_media_data(own.bound[i], k_adts, sizeof k_adts, at, &audio);
            }
    }
    rtsp_mod_destroy(mod);
    for (int fd : peers)
        if (fd >= 0) close(fd);
    return 0;
}
