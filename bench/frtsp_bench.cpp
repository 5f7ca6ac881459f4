// CPU and memory of serving one ~1.1 Mbit/s stream (25 fps H.264 and AAC) to 1, 10 and 50 RTSP
// players on loopback, over UDP and over TCP: an engine of this process (the RTSP family, the
// other families stand-ins) whose chl "/live/cam" has the stream recorded into it over RTSP (a
// server record channel) and one server play channel per player, beside GStreamer's RTSP server
// (gst_rtsp_peer, one shared media: the same files muxed into an MP4, through qtdemux and the
// payloaders) in the same run, with the same players (tools/rtsp's rtsp_client: one process
// holding every player's session). The server's CPU time (user + system, from /proc: this whole
// process for the engine, so its figure also holds the receiving of the recorded stream) over a
// window while every player receives is "player_pct", the share of one core per player, and
// "core_pct", the server's share of a core; "rss_kb_player" is the server's resident memory while
// the players receive, less what it held before they came, per player; "units" the H.264 NAL
// units the players received in all. After the table one line per case sets ours beside the
// peer's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "frtsp/_frtsp.h"
#include "bench/bench_process.h"
#include "mcore/loopback_port.h"
#include "mcore/printf_ex.h"
#include "mmec/mec.h"
#include "mmec/mec_module.h"
#include "mmec/standin/standin.h"

namespace {

constexpr int k_warmup_ms = 2000;  // players connected and receiving before the window
constexpr int k_window_ms = 5000;

double rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6);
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
        char tmpl[] = "/tmp/frtsp_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        video = dir + "/v.h264";
        audio = dir + "/a.aac";
        mp4 = dir + "/m.mp4";
        // ~1.0 Mbit/s video and 96 kbit/s audio, 25 fps, a key frame a second (its parameter sets
        // in front), 30 s: no case reaches the end.
        ok =
            std::system(
                ("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 30 -c:v libx264 "
                 "-preset veryfast -profile:v baseline -bf 0 -g 25 -b:v 1000k -maxrate 1000k -bufsize "
                 "1000k -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264 " +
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

int64_t no_event(mec_obj *, mec_event *, void *) {
    return 0;
}
int64_t no_pack(mec_obj *, mec_pack *, void *) {
    return 0;
}

// The family's entry with room for the largest case: the engine hands the family its listening
// port alone, and the module's default of 32 sessions would leave players of the 50 unserved.
int64_t family_entry(media_factory *f, media_event *e) {
    if (e && e->params && media_event_is(e->type, media_ev_create))
        media_params_set_int(e->params, 19, "rtsp.net.max_counts", 64);
    return frtsp_factory_entry(f, e);
}

// The engine of this process with the RTSP family listening on `port` and the chl "/live/cam".
struct engine {
    mec_obj *e = nullptr;
    mec_family table[mec_family_counts]{};
    int quiet = -1;
    explicit engine(uint16_t port) {
        standin::reset();
        for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
        table[6].entry = family_entry;
        if (mec__families_set(table) != 0) return;
        const std::string desc =
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" + std::to_string(port) +
            "}}}}";
        const std::string params = "{vhosts:[{name:'live',type:'all'}]}";
        const mec_create_desc d{no_event, no_pack, nullptr,
                                len_str{desc.size(), const_cast<char *>(desc.data())}};
        const len_str p{params.size(), const_cast<char *>(params.data())};
        e = mec_create(&d, &p);
        // A chl needs a node: a source of a stand-in family that never answers (a listener that
        // takes no connection), kept with its chl. The recorded stream joins it by its name.
        quiet = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!e || quiet < 0 || bind(quiet, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(quiet, 4) != 0 || getsockname(quiet, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (e) mec_destroy(e);
            e = nullptr;
            return;
        }
        const std::string chl =
            "{name:'/live/cam',keep:1,src:[{url:'rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
            "/live/none'}]}";
        const len_str c{chl.size(), const_cast<char *>(chl.data())};
        if (mec_chl_create(e, &c) < 1024) {
            mec_destroy(e);
            e = nullptr;
        }
    }
    ~engine() {
        if (e) mec_destroy(e);
        mec__families_set(nullptr);
        if (quiet >= 0) close(quiet);
    }
};

struct figures {
    double player_pct = 0, core_pct = 0, rss_player = 0, units = 0;
};
// Results by case ("udp/10") and server.
std::map<std::string, std::map<std::string, figures>> g_results;

void serve(benchmark::State &state, bool gst) {
    setup &s = fixture();
    if (!s.ok) {
        state.SkipWithError("fixture media could not be made");
        return;
    }
    const bool tcp = state.range(0) == 1;
    const int players = static_cast<int>(state.range(1));
    const uint16_t port = test_support::free_loopback_port();
    pid_t server = -1, server_proc = getpid(), publisher = -1;
    std::unique_ptr<engine> ours;
    if (gst) {
        const std::string launch =
            "( filesrc location=" + s.mp4 +
            " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
            "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
        server = spawn(std::string(GST_RTSP_PEER) + " --shared --port " + std::to_string(port) +
                           " --mount /live/cam '" + launch + "'",
                       s.dir + "/server.log");
    } else {
        ours = std::make_unique<engine>(port);
        if (!ours->e) {
            state.SkipWithError("the engine could not be made");
            return;
        }
    }
    for (int i = 0; i < 500 && !test_support::loopback_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gst) server_proc = child_of(server);
    const std::string path = "127.0.0.1:" + std::to_string(port) + "/live/cam";
    if (!gst) {
        // The stream recorded into the chl (interleaved), for longer than the case lasts.
        publisher =
            spawn(std::string(RTSP_CLIENT) + " record trtsp://" + path + " --video " + s.video + " --audio " +
                      s.audio + " --duration-ms " + std::to_string(k_warmup_ms + k_window_ms + 4000),
                  s.dir + "/pub.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    for (auto _ : state) {
        const double rss0 = rss_kb(server_proc);
        pid_t play = spawn(std::string(RTSP_CLIENT) + " play " + (tcp ? "trtsp://" : "rtsp://") + path +
                               " --count " + std::to_string(players) + " --duration-ms " +
                               std::to_string(k_warmup_ms + k_window_ms + 1000) +
                               " --timeout-ms 10000 --udp-min 40000 --udp-max 60000",
                           s.dir + "/play.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(k_warmup_ms));
        const double cpu0 = cpu_us(server_proc);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(k_window_ms));
        const double cpu1 = cpu_us(server_proc);
        const double wall_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        const double rss1 = rss_kb(server_proc);
        const int rc = wait_exit(play);
        state.SetIterationTime(wall_us / 1e6);
        const std::string out = read_all(s.dir + "/play.log");
        unsigned long units = 0;
        const size_t at = out.find("video_units=");
        if (at != std::string::npos) units = std::strtoul(out.c_str() + at + 12, nullptr, 10);
        if (rc != 0 || units == 0) {
            state.SkipWithError(
                ("the players received nothing: " + out + read_all(s.dir + "/pub.log")).c_str());
            break;
        }
        figures f;
        f.core_pct = 100.0 * (cpu1 - cpu0) / wall_us;
        f.player_pct = f.core_pct / players;
        f.rss_player = (rss1 - rss0) / players;
        f.units = static_cast<double>(units);
        state.counters["player_pct"] = f.player_pct;
        state.counters["core_pct"] = f.core_pct;
        state.counters["rss_kb_player"] = f.rss_player;
        state.counters["units"] = f.units;
        g_results[std::string(tcp ? "tcp" : "udp") + "/" + std::to_string(players)][gst ? "gst" : "ours"] = f;
    }
    stop(publisher);
    ours.reset();
    stop(server);
}

void BM_FrtspServe_Ours(benchmark::State &state) {
    serve(state, false);
}
void BM_FrtspServe_GstRtspServer(benchmark::State &state) {
    serve(state, true);
}

void cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"tcp", "players"});
    for (int tcp : {0, 1})
        for (int players : {1, 10, 50}) b->Args({tcp, players});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_FrtspServe_Ours)->Apply(cases);
BENCHMARK(BM_FrtspServe_GstRtspServer)->Apply(cases);

int main(int argc, char **argv) {
    // The engine's warnings while players wait for their first key frame (before the window) would
    // bury the table.
    printf_ex_capture_set([](void *, const char *, size_t) {}, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ours beside the peer's; the goal: at or below gst-rtsp-server per player. A server whose
    // players received under 90 % of what the other's did is marked: its figure is not a fair one.
    std::printf("\n%-8s %13s %13s %6s %12s %12s %9s %9s\n", "case", "ours %/player", "gst %/player", "ratio",
                "ours kB/pl", "gst kB/pl", "ours NAL", "gst NAL");
    for (auto &[name, by] : g_results) {
        const auto o = by.find("ours"), g = by.find("gst");
        if (o == by.end() || g == by.end()) continue;
        const figures &a = o->second, &b = g->second;
        const char *note = b.units < 0.9 * a.units        ? "  gst delivered short"
                           : a.units < 0.9 * b.units      ? "  ours delivered short"
                           : a.player_pct <= b.player_pct ? ""
                                                          : "  above the goal";
        std::printf("%-8s %13.3f %13.3f %6.2f %12.0f %12.0f %9.0f %9.0f%s\n", name.c_str(), a.player_pct,
                    b.player_pct, b.player_pct > 0 ? a.player_pct / b.player_pct : 0, a.rss_player,
                    b.rss_player, a.units, b.units, note);
    }
    return 0;
}
