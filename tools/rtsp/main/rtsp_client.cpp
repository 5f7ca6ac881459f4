// rtsp_client: plays an RTSP stream into an Annex-B and an ADTS file, or records (publishes) such
// files paced by their time stamps. "trtsp://" carries RTP interleaved on the RTSP connection.
//
//   rtsp_client play URL [--video out.h264] [--audio out.aac] [--ts-log FILE] [--count N]
//                        [--duration-ms N] [--idle-ms N] [--timeout-ms N]
//   rtsp_client record URL [--video in.h264 [--fps F]] [--audio in.aac] [--duration-ms N]
//                          [--linger-ms N] [--timeout-ms N]
//   both: [--user U] [--password P] [--udp-min N] [--udp-max N]
//
// Prints one line of counts and time stamps; exit status 0 on success, 1 with "error: <reason>"
// on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/rtsp/rtsp_peer.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtsp_client play|record URL ...\n");
        return 2;
    }
    rtsp_peer::client_options opt;
    const std::string mode = argv[1];
    if (mode != "play" && mode != "record") {
        std::fprintf(stderr, "rtsp_client: unknown mode %s\n", mode.c_str());
        return 2;
    }
    opt.record = mode == "record";
    opt.url = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--video")
            opt.video = next();
        else if (a == "--audio")
            opt.audio = next();
        else if (a == "--ts-log")
            opt.ts_log = next();
        else if (a == "--user")
            opt.user = next();
        else if (a == "--password")
            opt.password = next();
        else if (a == "--fps")
            opt.fps = std::atof(next().c_str());
        else if (a == "--count")
            opt.count = std::atoi(next().c_str());
        else if (a == "--duration-ms")
            opt.duration_ms = std::atoll(next().c_str());
        else if (a == "--idle-ms")
            opt.idle_ms = std::atoll(next().c_str());
        else if (a == "--timeout-ms")
            opt.timeout_ms = std::atoll(next().c_str());
        else if (a == "--linger-ms")
            opt.linger_ms = std::atoll(next().c_str());
        else if (a == "--udp-min")
            opt.udp_min = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--udp-max")
            opt.udp_max = std::strtoull(next().c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "rtsp_client: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (opt.fps <= 0 || opt.count < 1) return 2;
    const auto r = rtsp_peer::run_client(opt);
    std::printf(
        "video_units=%lu video_packets=%lu stap_packets=%lu audio_frames=%lu bytes=%lu video_first_ms=%ld "
        "video_last_ms=%ld "
        "audio_first_ms=%ld audio_last_ms=%ld video_sent=%lu audio_sent=%lu\n",
        r.video_units, r.video_packets, r.stap_packets, r.audio_frames, r.bytes, r.video_first_ms,
        r.video_last_ms, r.audio_first_ms, r.audio_last_ms, r.video_sent, r.audio_sent);
    if (!r.ok) {
        std::fprintf(stderr, "error: %s\n", r.error.empty() ? "failed" : r.error.c_str());
        return 1;
    }
    return 0;
}
