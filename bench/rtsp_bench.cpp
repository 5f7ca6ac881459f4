// CPU and memory of an RTSP server serving one ~1.1 Mbit/s file (25 fps H.264 and AAC) to 1, 10
// and 50 players on loopback, over UDP and over TCP: our server (tools/rtsp's rtsp_serve on the
// RTSP module) beside GStreamer's RTSP server (gst_rtsp_peer, one shared media: the same file
// through qtdemux and the payloaders, nothing encoded), in the same run, with the same load
// generator (tools/rtsp's rtsp_client: one process holding every player's session). The server's
// CPU time (user + system, from /proc) over a window while every player receives is given as
// "player_pct", the share of one core per player, and "core_pct", the server's share of a core;
// "rss_mb" is its resident memory at the end of the window, "units" the H.264 NAL units the
// players received in all. After the table one line per case sets ours beside the peer's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_process.h"
#include "mcore/loopback_port.h"

namespace {

constexpr int k_warmup_ms = 2000;  // players connected and receiving before the window
constexpr int k_window_ms = 5000;

double rss_mb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct setup {
    std::string dir, video, audio, mp4;
    bool ok = false;
    setup() {
        char tmpl[] = "/tmp/rtsp_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        video = dir + "/v.h264";
        audio = dir + "/a.aac";
        mp4 = dir + "/m.mp4";
        // ~1.0 Mbit/s video and 96 kbit/s audio, 25 fps, a key frame a second, 30 s: no player
        // of the window reaches the end.
        ok =
            std::system(
                ("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 30 -c:v libx264 "
                 "-preset veryfast -profile:v baseline -bf 0 -g 25 -b:v 1000k -maxrate 1000k -bufsize "
                 "1000k -pix_fmt yuv420p -f h264 " +
                 video)
                    .c_str()) == 0 &&
            std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 30 -c:a aac "
                         "-b:a 96k -ac 2 -f adts " +
                         audio)
                            .c_str()) == 0 &&
            std::system(
                ("ffmpeg -v error -y -r 25 -i " + video + " -i " + audio + " -c copy " + mp4).c_str()) == 0;
    }
    ~setup() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

setup &fixture() {
    static setup s;
    return s;
}

struct figures {
    double player_pct = 0, core_pct = 0, rss = 0, units = 0;
};
// Results by case ("udp/10") and server.
std::map<std::string, std::map<std::string, figures>> g_results;

// One run: the server up, the players connected and receiving, the window measured.
void serve(benchmark::State &state, bool gst) {
    setup &s = fixture();
    if (!s.ok) {
        state.SkipWithError("fixture media could not be made");
        return;
    }
    const bool tcp = state.range(0) == 1;
    const int players = static_cast<int>(state.range(1));
    const uint16_t port = test_support::free_loopback_port();
    pid_t server;
    if (gst) {
        const std::string launch =
            "( filesrc location=" + s.mp4 +
            " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
            "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
        server = spawn(std::string(GST_RTSP_PEER) + " --shared --port " + std::to_string(port) +
                           " --mount /live '" + launch + "'",
                       s.dir + "/server.log");
    } else {
        server = spawn(std::string(RTSP_SERVE) + " --port " + std::to_string(port) + " --max-sessions " +
                           std::to_string(players + 8) + " --video " + s.video + " --audio " + s.audio,
                       s.dir + "/server.log");
    }
    for (int i = 0; i < 500 && !test_support::loopback_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t server_proc = child_of(server);
    const std::string url =
        std::string(tcp ? "trtsp" : "rtsp") + "://127.0.0.1:" + std::to_string(port) + "/live";
    for (auto _ : state) {
        pid_t play = spawn(std::string(RTSP_CLIENT) + " play " + url + " --count " + std::to_string(players) +
                               " --duration-ms " + std::to_string(k_warmup_ms + k_window_ms + 1000) +
                               " --timeout-ms 10000 --udp-min 40000 --udp-max 60000",
                           s.dir + "/play.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(k_warmup_ms));
        const double cpu0 = cpu_us(server_proc);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(k_window_ms));
        const double cpu1 = cpu_us(server_proc);
        const double wall_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        const double rss = rss_mb(server_proc);
        const int rc = wait_exit(play);
        state.SetIterationTime(wall_us / 1e6);
        const std::string out = read_all(s.dir + "/play.log");
        unsigned long units = 0;
        const size_t at = out.find("video_units=");
        if (at != std::string::npos) units = std::strtoul(out.c_str() + at + 12, nullptr, 10);
        if (rc != 0 || units == 0) {
            state.SkipWithError(("the players received nothing: " + out).c_str());
            break;
        }
        figures f;
        f.core_pct = 100.0 * (cpu1 - cpu0) / wall_us;
        f.player_pct = f.core_pct / players;
        f.rss = rss;
        f.units = static_cast<double>(units);
        state.counters["player_pct"] = f.player_pct;
        state.counters["core_pct"] = f.core_pct;
        state.counters["rss_mb"] = f.rss;
        state.counters["units"] = static_cast<double>(units);
        g_results[std::string(tcp ? "tcp" : "udp") + "/" + std::to_string(players)][gst ? "gst" : "ours"] = f;
    }
    stop(server);
}

void BM_RtspServe_Ours(benchmark::State &state) {
    serve(state, false);
}
void BM_RtspServe_GstRtspServer(benchmark::State &state) {
    serve(state, true);
}

void cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"tcp", "players"});
    for (int tcp : {0, 1})
        for (int players : {1, 10, 50}) b->Args({tcp, players});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RtspServe_Ours)->Apply(cases);
BENCHMARK(BM_RtspServe_GstRtspServer)->Apply(cases);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ours beside the peer's; the goal: at or below gst-rtsp-server per player. A server whose
    // players received under 90 % of what the other's did is marked: its figure is not a fair one.
    std::printf("\n%-8s %13s %13s %6s %9s %9s %9s %9s\n", "case", "ours %/player", "gst %/player", "ratio",
                "ours RSS", "gst RSS", "ours NAL", "gst NAL");
    for (auto &[name, by] : g_results) {
        const auto o = by.find("ours"), g = by.find("gst");
        if (o == by.end() || g == by.end()) continue;
        const figures &a = o->second, &b = g->second;
        const char *note = b.units < 0.9 * a.units        ? "  gst delivered short"
                           : a.units < 0.9 * b.units      ? "  ours delivered short"
                           : a.player_pct <= b.player_pct ? ""
                                                          : "  above the goal";
        std::printf("%-8s %13.3f %13.3f %6.2f %7.1fMB %7.1fMB %9.0f %9.0f%s\n", name.c_str(), a.player_pct,
                    b.player_pct, b.player_pct > 0 ? a.player_pct / b.player_pct : 0, a.rss, b.rss, a.units,
                    b.units, note);
    }
    return 0;
}
