// Server bytes into a client session, in each state of the client: the first byte picks the
// state reached with canned replies (OPTIONS sent, DESCRIBE sent, SETUP sent over UDP, playing
// interleaved, recording), the second the size of the pieces the rest arrives in (replies with
// their credential challenges, SDP bodies, interleaved frames, anything). The session has
// credentials, so that 401 replies are read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mcore/fuzz_support.h"
#include "mrtsp/rtsp_internal.h"

namespace {

int on_media(rtsp_session *, const uint8_t *, uint64_t, uint64_t, len_str) {
    return 0;
}
int on_req(rtsp_session *, len_str) {
    return -1;
}
int on_close(rtsp_session *, len_str) {
    return 0;
}
int on_ctrl(rtsp_session *, const rtsp_ctrl *) {
    return 0;
}

// Two media lines make the client set up two tracks, which is why the canned exchange holds two
// SETUP replies. The audio config 1408 agrees with its rtpmap: its bits 00010 1000 0001 read
// AAC-LC, rate index 8 (16000 Hz), one channel.
const char k_sdp[] =
    "v=0\r\ns=f\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1408\r\na=control:a\r\n";

// The CSeq must be that of the request being answered. Content-Length is written only for a body,
// so a reply without one ends at the blank line.
std::string reply(int cseq, const std::string &headers, const std::string &body = "") {
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

void feed(rtsp_session *s, const std::string &t) {
    rtsp__session_feed(s, reinterpret_cast<const uint8_t *>(t.data()), t.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 2) return 0;
    // 0 stops after OPTIONS is sent, 1 after DESCRIBE, 2 after a UDP SETUP, 3 is playing and 4
    // recording.
    const int state = data[0] % 5;
    // The low six bits give the size and the top bit scales it by 64: 0x05 gives 6 bytes, 0x85
    // gives 1 + 5 * 64 = 321. The leading 1 keeps the piece above zero, without which the feeding
    // loop would not advance.
    const size_t piece = 1 + data[1] % 64 * (data[1] & 0x80 ? 64 : 1);
    data += 2;
    size -= 2;
    rtsp_mod_params p{};
    p.udp_min = 30000;
    p.udp_max = 60000;
    p.max_sessions = 2;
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
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        rtsp_mod_destroy(mod);
        return 0;
    }
    const bool record = state == 4;
    const std::string url = state == 2 ? "rtsp://u:p@127.0.0.1:554/f" : "trtsp://u:p@127.0.0.1:554/f";
    int ref = 0;
    rtsp_session_desc d{};
    // The description is set below in either mode, but flagged as present only for recording; a
    // playing client gets it from the DESCRIBE reply.
    d.flags = rtsp_desc_url | rtsp_desc_ref | (record ? uint64_t{rtsp_desc_sdp} : uint64_t{0});
    d.url = len_str_slice(url.data(), url.size());
    d.mode = len_str_of(record ? "record" : "play");
    d.sdp = len_str_slice(k_sdp, sizeof k_sdp - 1);
    d.ref = &ref;
    rtsp_session *s = rtsp__session_create_on_fd(mod, &d, fds[0], nullptr);
    if (s) {
        if (state >= 1) feed(s, reply(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, CTRL\r\n"));
        if (state >= 2 && !record) feed(s, reply(2, "Content-Type: application/sdp\r\n", k_sdp));
        if (state == 3 || record) {
            // When recording, CSeq 2 is the ANNOUNCE, whose reply has no body.
            if (record) feed(s, reply(2, ""));
            feed(s, reply(3, "Transport: RTP/AVP/TCP;interleaved=0-1\r\nSession: 7;timeout=60\r\n"));
            feed(s, reply(4, "Transport: RTP/AVP/TCP;interleaved=2-3\r\nSession: 7\r\n"));
            feed(s, reply(5, record ? "Session: 7\r\n"
                                    : "Session: 7\r\nRTP-Info: url=v;rtptime=5,url=a;rtptime=9\r\n"));
        }
        // A feed that fails closes the session, so it is checked before every piece. The last
        // piece may be shorter: 10 bytes in pieces of 4 go as 4, 4, 2.
        for (size_t at = 0; at < size && rtsp__session_alive(s);) {
            const size_t n = size - at < piece ? size - at : piece;
            rtsp__session_feed(s, data + at, n);
            at += n;
        }
        // A session closed during feeding must not be destroyed again.
        if (rtsp__session_alive(s)) rtsp_session_destroy(s);
    }
    rtsp_mod_destroy(mod);
    close(fds[1]);
    return 0;
}
