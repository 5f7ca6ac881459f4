// rtsp_peer: the RTSP test client built on the RTSP module alone. It plays a URL into an Annex-B
// and an ADTS file, or records (publishes) such files paced by their time stamps; "trtsp:" URLs
// carry RTP interleaved on the RTSP connection. Single-threaded: run_client drives the module
// until the run ends.
#pragma once
#include <cstdint>
#include <string>

namespace rtsp_peer {

struct client_options {
    std::string url;
    bool record = false;
    std::string video;           // play: Annex-B output; record: Annex-B input
    std::string audio;           // play: ADTS output; record: ADTS input
    std::string ts_log;          // play: one line "v <ms>" or "a <ms>" per unit received
    std::string user, password;  // besides those of the URL
    double fps = 25;             // record: frame rate of the Annex-B input
    int count = 1;               // play: sessions (only the first writes files)
    int64_t duration_ms = 0;     // play: from the first media; record: of the files sent; 0: all
    int64_t idle_ms = 2000;      // play: no media for this long after the first ends the run
    int64_t timeout_ms = 15000;  // no media (play) or no recording state (record) by then fails
    int64_t linger_ms = 500;     // record: time for the queues to drain before the session ends
    uint64_t udp_min = 0, udp_max = 0;
};

struct client_result {
    bool ok = false;
    std::string error;
    uint64_t video_units = 0, video_packets = 0, stap_packets = 0, audio_frames = 0, bytes = 0;
    int64_t video_first_ms = -1, video_last_ms = -1, audio_first_ms = -1, audio_last_ms = -1;
    uint64_t video_sent = 0, audio_sent = 0;  // record
};

client_result run_client(const client_options &opt);

}  // namespace rtsp_peer
