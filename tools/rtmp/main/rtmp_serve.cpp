// rtmp_serve: serves an FLV file over RTMP, relays and records published streams.
//
//   rtmp_serve --port P [--file in.flv] [--loop] [--record DIR] [--duration-ms N] [--send-buf BYTES]
//
// Prints one "stats ..." line when it ends (SIGTERM, SIGINT or the duration).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/rtmp/rtmp_peer.h"

namespace {
// Points at the server on main's stack. It is filled before the handlers are installed, so
// on_signal finds it set.
rtmp_peer::server *g_server = nullptr;
// Does no more than set the server's atomic flag through stop(). run() sees the flag at its next
// turn and returns normally, which is why the stats line still appears after a signal.
void on_signal(int) {
    if (g_server) g_server->stop();
}
}  // namespace

int main(int argc, char **argv) {
    rtmp_peer::server_options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option. With nothing left it yields an empty string, which the number
        // options turn into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            opt.port = static_cast<uint16_t>(std::atoi(next().c_str()));
        else if (a == "--file")
            opt.file = next();
        else if (a == "--loop")
            opt.loop = true;
        else if (a == "--record")
            opt.record_dir = next();
        else if (a == "--duration-ms")
            opt.duration_ms = std::atoll(next().c_str());
        else if (a == "--send-buf")
            opt.send_buf = std::strtoull(next().c_str(), nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: rtmp_serve --port P [--file in.flv] [--loop] [--record DIR] "
                         "[--duration-ms N] [--send-buf BYTES]\n");
            // Exit status 2 means bad usage, 1 a failed start and 0 a finished run.
            return 2;
        }
    }
    rtmp_peer::server s;
    if (!s.start(opt)) return 1;
    g_server = &s;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::printf("listening %u\n", opt.port);
    // Flushed by hand because stdout to a pipe is block-buffered, and a waiting parent would not
    // see the line while run() blocks.
    std::fflush(stdout);
    s.run();
    const auto &st = s.stats();
    std::printf(
        "stats players=%lu publishers=%lu closes=%lu sent=%lu received=%lu overload_warn=%lu "
        "overload_discard=%lu overload_remove=%lu idr=%lu\n",
        st.players, st.publishers, st.closes, st.frames_sent, st.frames_received, st.overload_warn,
        st.overload_discard, st.overload_remove, st.idr_requests);
    return 0;
}
