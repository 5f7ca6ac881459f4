// CPU time of an RTMP server fanning one ~1.1 Mbit/s stream out to 1, 10 and 100 players on
// loopback: our server (tools/rtmp's rtmp_serve on the RTMP module) beside nginx with its RTMP
// module, in the same run, with the same publisher and players (our rtmp_client). The server's
// CPU time (user + system, from /proc) over the publishing window is divided by the messages
// the publisher sent: "us_per_msg", and further by the players: "us_per_msg_player";
// "core_pct" is the share of one core the server used.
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
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_process.h"
#include "mcore/loopback_port.h"

namespace {

constexpr int k_publish_ms = 6000;

std::string read_all(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct setup {
    std::string dir, src;
    bool ok = false;
    setup() {
        char tmpl[] = "/tmp/rtmp_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        src = dir + "/src.flv";
        // ~1.0 Mbit/s video and 96 kbit/s audio, 25 fps, 1 s GOP.
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast -profile:v baseline "
            "-bf 0 "
            "-g 25 -b:v 1000k -maxrate 1000k -bufsize 1000k -pix_fmt yuv420p -c:a aac -b:a 96k -f flv " +
            src;
        ok = std::system(cmd.c_str()) == 0;
    }
    ~setup() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

setup &fixture() {
    static setup s;
    return s;
}

// One run: the server up, the players connected, the publisher for k_publish_ms.
void fanout(benchmark::State &state, bool nginx) {
    setup &s = fixture();
    if (!s.ok) {
        state.SkipWithError("fixture media could not be made");
        return;
    }
    const int players = static_cast<int>(state.range(0));
    const uint16_t port = test_support::free_loopback_port();
    pid_t server;
    if (nginx) {
        const std::string conf = s.dir + "/nginx.conf";
        std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                               "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                               "pid "
                            << s.dir << "/nginx.pid;\nerror_log " << s.dir
                            << "/error.log error;\n"
                               "events { worker_connections 1024; }\n"
                               "rtmp { server { listen 127.0.0.1:"
                            << port << "; application live { live on; } } }\n";
        server = spawn("nginx -p " + s.dir + " -c " + conf, s.dir + "/server.log");
    } else {
        server = spawn(std::string(RTMP_SERVE) + " --port " + std::to_string(port), s.dir + "/server.log");
    }
    for (int i = 0; i < 500 && !test_support::loopback_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t server_proc = child_of(server);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    for (auto _ : state) {
        pid_t play =
            spawn(std::string(RTMP_CLIENT) + " play " + url + " --count " + std::to_string(players) +
                      " --duration-ms " + std::to_string(k_publish_ms - 1500) + " --timeout-ms 10000",
                  s.dir + "/play.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = cpu_us(server_proc);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pub = spawn(std::string(RTMP_CLIENT) + " publish " + url + " " + s.src +
                              " --loop --duration-ms " + std::to_string(k_publish_ms),
                          s.dir + "/pub.log");
        wait_exit(pub);
        const double cpu1 = cpu_us(server_proc);
        const double wall_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        wait_exit(play);
        unsigned long msgs = 0, got = 0;
        std::sscanf(read_all(s.dir + "/pub.log").c_str(), "messages=%lu", &msgs);
        const std::string pl = read_all(s.dir + "/play.log");
        std::sscanf(pl.c_str(), "messages=%lu", &got);
        state.SetIterationTime(wall_us / 1e6);
        if (msgs == 0) {
            state.SkipWithError("the publisher sent nothing");
            break;
        }
        state.counters["us_per_msg"] = (cpu1 - cpu0) / static_cast<double>(msgs);
        state.counters["us_per_msg_player"] = (cpu1 - cpu0) / static_cast<double>(msgs) / players;
        state.counters["core_pct"] = 100.0 * (cpu1 - cpu0) / wall_us;
        state.counters["ingested"] = static_cast<double>(msgs);
        state.counters["delivered"] = static_cast<double>(got);
    }
    stop(server);
}

void BM_RtmpFanout_Ours(benchmark::State &state) {
    fanout(state, false);
}
void BM_RtmpFanout_NginxRtmp(benchmark::State &state) {
    fanout(state, true);
}

}  // namespace

BENCHMARK(BM_RtmpFanout_Ours)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtmpFanout_NginxRtmp)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
