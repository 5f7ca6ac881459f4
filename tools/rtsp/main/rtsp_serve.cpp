// rtsp_serve: serves an H.264 Annex-B and an AAC ADTS file over RTSP (UDP, TCP or tunnelled in
// HTTP), each player from the files' start, paced by their time stamps and looped; records what
// clients publish into <folder>/<path>.h264 and .aac.
//
//   rtsp_serve --port P [--video in.h264 [--fps F]] [--audio in.aac] [--no-loop] [--record DIR]
//              [--max-sessions N] [--udp-min N] [--udp-max N] [--duration-ms N]
//
// Prints "listening P" once it listens, "playing N" when the Nth player starts, and one
// "stats ..." line when it ends (SIGTERM, SIGINT or the duration).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/rtsp/rtsp_server.h"

namespace {
rtsp_peer::server *g_server = nullptr;
void on_signal(int) {
    if (g_server) g_server->stop();
}
}  // namespace

int main(int argc, char **argv) {
    rtsp_peer::server_options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            opt.port = static_cast<uint16_t>(std::atoi(next().c_str()));
        else if (a == "--video")
            opt.video = next();
        else if (a == "--audio")
            opt.audio = next();
        else if (a == "--fps")
            opt.fps = std::atof(next().c_str());
        else if (a == "--no-loop")
            opt.loop = false;
        else if (a == "--record")
            opt.record = next();
        else if (a == "--max-sessions")
            opt.max_sessions = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--udp-min")
            opt.udp_min = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--udp-max")
            opt.udp_max = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--duration-ms")
            opt.duration_ms = std::atoll(next().c_str());
        else {
            std::fprintf(
                stderr,
                "usage: rtsp_serve --port P [--video in.h264 [--fps F]] [--audio in.aac] [--no-loop] "
                "[--record DIR] [--max-sessions N] [--udp-min N] [--udp-max N] [--duration-ms N]\n");
            return 2;
        }
    }
    if (opt.fps <= 0 || !opt.port) return 2;
    rtsp_peer::server s;
    if (!s.start(opt)) {
        std::fprintf(stderr, "error: %s\n", s.error.c_str());
        return 1;
    }
    g_server = &s;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::printf("listening %u\n", opt.port);
    std::fflush(stdout);
    s.run();
    const auto &st = s.stats();
    std::printf(
        "stats players=%lu publishers=%lu closes=%lu video_sent=%lu audio_sent=%lu video_received=%lu "
        "audio_received=%lu\n",
        st.players, st.publishers, st.closes, st.video_sent, st.audio_sent, st.video_received,
        st.audio_received);
    return 0;
}
