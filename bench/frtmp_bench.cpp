// One ~1.1 Mbit/s stream published into an engine over RTMP (a server publish channel, the chl of
// its name, one server play channel per player) and fanned out to 1, 10 and 100 players, beside
// nginx with its RTMP module in the same run, with the same publisher and players (tools/rtmp's
// rtmp_client). The server's CPU time (user + system, from /proc: this process for the engine,
// the nginx worker for nginx) over the publishing window is divided by the messages the publisher
// sent: "us_per_msg", and further by the players: "us_per_msg_player" (the scheduler's count, in
// nanoseconds, of each thread's time on a CPU); "wakes_per_msg" the times the server's threads
// went off their CPU, per message; "core_pct" is the share of
// one core the server used (for the engine: its RTMP family's thread, which does all of that
// work); "rss_kb_player" is the server's resident memory while the players
// watch, less what it held before they came, per player.
//
// A crowd of 1000 connections that say nothing and 100 that send one byte of their handshake is
// put on each server: "rss_kb_crowd" is the server's resident memory under it less what it held
// before, "rss_kb_conn" the same per connection of the crowd, "rss_kb_after_crowd" what it still
// holds 2.5 s after the crowd left.
//
// The ratio lines set our CPU time per message and player (of the family's thread) against
// nginx-rtmp's (of its worker) at 10 and 100 players, with the goal of at most nginx-rtmp's; the
// memory under the crowd is reported beside nginx-rtmp's. The runs go in a random order (see
// main).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/bench_ratio.h"
#include "frtmp/_frtmp.h"
#include "mcore/loopback_port.h"
#include "mmec/mec.h"
#include "mmec/mec_module.h"
#include "mmec/standin/standin.h"

namespace {

constexpr int k_publish_ms = 6000;

// CPU time in microseconds that the scheduler counted for a task (/proc/.../schedstat, in
// nanoseconds: finer than the clock ticks of /proc/.../stat, which a run of a few hundred
// milliseconds of CPU would read to within several per cent).
double task_cpu_us(const std::string &task_dir) {
    std::ifstream f(task_dir + "/schedstat");
    double ns = 0;
    f >> ns;
    return ns / 1000.0;
}

// Times a task went off its CPU: to wait (a wake each) and taken off by the scheduler.
double task_switches(const std::string &task_dir) {
    std::ifstream f(task_dir + "/status");
    std::string line;
    double n = 0;
    while (std::getline(f, line))
        if (line.find("ctxt_switches:") != std::string::npos)
            n += std::atof(line.c_str() + line.find(':') + 1);
    return n;
}

// The sum of `of` over the threads of process `pid` (0: this one) whose name is `name` (every
// thread when null).
template <class F>
double threads_sum(pid_t pid, const char *name, F of) {
    double total = 0;
    const std::string base =
        pid ? "/proc/" + std::to_string(pid) + "/task/" : std::string("/proc/self/task/");
    if (DIR *d = opendir(base.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = base + e->d_name;
            if (name) {
                std::string comm;
                std::getline(std::ifstream(dir + "/comm"), comm);
                if (comm != name) continue;
            }
            total += of(dir);
        }
        closedir(d);
    }
    return total;
}

// Resident memory of a process in kB.
double rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
}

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
        char tmpl[] = "/tmp/frtmp_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        src = dir + "/src.flv";
        // ~1.0 Mbit/s video and 96 kbit/s audio, 25 fps, 1 s GOP.
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast -profile:v baseline "
            "-bf 0 -g 25 -b:v 1000k -maxrate 1000k -bufsize 1000k -pix_fmt yuv420p -c:a aac -b:a 96k -f "
            "flv " +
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

int64_t no_event(mec_obj *, mec_event *, void *) {
    return 0;
}
int64_t no_pack(mec_obj *, mec_pack *, void *) {
    return 0;
}

// The engine of this process with the RTMP family listening on `port` and the chl "/live/cam".
struct engine {
    mec_obj *e = nullptr;
    mec_family table[mec_family_counts]{};
    explicit engine(uint16_t port) {
        standin::reset();
        for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
        table[5].entry = frtmp_factory_entry;
        if (mec__families_set(table) != 0) return;
        const std::string desc =
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtmp:{net:{port:" + std::to_string(port) +
            "}}}}";
        const std::string params = "{vhosts:[{name:'live',type:'all'}]}";
        const mec_create_desc d{no_event, no_pack, nullptr,
                                len_str{desc.size(), const_cast<char *>(desc.data())}};
        const len_str p{params.size(), const_cast<char *>(params.data())};
        e = mec_create(&d, &p);
        // A chl needs a node: a source that never answers (a listener that takes no connection),
        // kept with its chl once it gave up.
        quiet = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (quiet < 0 || bind(quiet, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(quiet, 4) != 0 || getsockname(quiet, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (e) mec_destroy(e);
            e = nullptr;
            return;
        }
        const std::string chl =
            "{name:'/live/cam',keep:1,src:[{url:'rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
            "/live/none'}]}";
        const len_str c{chl.size(), const_cast<char *>(chl.data())};
        if (e && mec_chl_create(e, &c) < 1024) {
            mec_destroy(e);
            e = nullptr;
        }
    }
    ~engine() {
        if (e) mec_destroy(e);
        mec__families_set(nullptr);
        if (quiet >= 0) close(quiet);
    }
    int quiet = -1;
};

// The server of one run: the engine of this process, or nginx with its RTMP module.
struct server_run {
    pid_t server = -1, proc = getpid();
    std::unique_ptr<engine> ours;
    uint16_t port = test_support::free_loopback_port();
    bool start(setup &s, bool nginx) {
        if (nginx) {
            const std::string conf = s.dir + "/nginx.conf";
            std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                   "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                   "worker_rlimit_nofile 4096;\npid "
                                << s.dir << "/nginx.pid;\nerror_log " << s.dir
                                << "/error.log error;\n"
                                   "events { worker_connections 2048; }\n"
                                   "rtmp { server { listen 127.0.0.1:"
                                << port << "; application live { live on; } } }\n";
            server = spawn("nginx -p " + s.dir + " -c " + conf, s.dir + "/server.log");
        } else {
            ours = std::make_unique<engine>(port);
            if (!ours->e) return false;
        }
        for (int i = 0; i < 500 && !test_support::loopback_port_open(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (nginx) proc = child_of(server);
        return true;
    }
    ~server_run() {
        ours.reset();
        stop(server);
    }
};

// One run: the server up, the players connected, the publisher for k_publish_ms.
void fanout(benchmark::State &state, bool nginx) {
    setup &s = fixture();
    if (!s.ok) {
        state.SkipWithError("fixture media could not be made");
        return;
    }
    const int players = static_cast<int>(state.range(0));
    server_run srv;
    if (!srv.start(s, nginx)) {
        state.SkipWithError("the server could not be started");
        return;
    }
    const pid_t server_proc = srv.proc;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(srv.port) + "/live/cam";
    for (auto _ : state) {
        const double rss0 = rss_kb(server_proc);
        pid_t play =
            spawn(std::string(RTMP_CLIENT) + " play " + url + " --count " + std::to_string(players) +
                      " --duration-ms " + std::to_string(k_publish_ms - 1500) + " --timeout-ms 10000",
                  s.dir + "/play.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The engine's RTMP work all runs on the family's thread (the publisher's messages are
        // written to the players there); the stand-in families' threads are left out.
        auto sum = [&](auto of) {
            return nginx ? threads_sum(server_proc, nullptr, of) : threads_sum(0, "frtmp", of);
        };
        auto cpu = [&] { return sum(task_cpu_us); };
        const double cpu0 = cpu(), switches0 = sum(task_switches);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pub = spawn(std::string(RTMP_CLIENT) + " publish " + url + " " + s.src +
                              " --loop --duration-ms " + std::to_string(k_publish_ms),
                          s.dir + "/pub.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(k_publish_ms / 2));
        const double rss1 = rss_kb(server_proc);
        wait_exit(pub);
        const double cpu1 = cpu(), switches1 = sum(task_switches);
        const double wall_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        wait_exit(play);
        unsigned long msgs = 0, got = 0;
        std::sscanf(read_all(s.dir + "/pub.log").c_str(), "messages=%lu", &msgs);
        std::sscanf(read_all(s.dir + "/play.log").c_str(), "messages=%lu", &got);
        state.SetIterationTime(wall_us / 1e6);
        if (msgs == 0) {
            state.SkipWithError("the publisher sent nothing");
            break;
        }
        state.counters["us_per_msg"] = (cpu1 - cpu0) / static_cast<double>(msgs);
        state.counters["us_per_msg_player"] = (cpu1 - cpu0) / static_cast<double>(msgs) / players;
        state.counters["wakes_per_msg"] = (switches1 - switches0) / static_cast<double>(msgs);
        state.counters["core_pct"] = 100.0 * (cpu1 - cpu0) / wall_us;
        state.counters["rss_kb_player"] = (rss1 - rss0) / players;
        state.counters["ingested"] = static_cast<double>(msgs);
        state.counters["delivered"] = static_cast<double>(got);
    }
}

// The crowd on a server: its memory before and under it.
void crowd(benchmark::State &state, bool nginx) {
    setup &s = fixture();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (!s.ok || lim.rlim_cur < 4096) {
        state.SkipWithError("no fixture, or fewer than 4096 descriptors");
        return;
    }
    server_run srv;
    if (!srv.start(s, nginx)) {
        state.SkipWithError("the server could not be started");
        return;
    }
    constexpr int k_idle = 1000, k_slow = 100;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double rss0 = rss_kb(srv.proc);
        std::vector<int> fds;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(srv.port);
        for (int i = 0; i < k_idle + k_slow; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            if (i >= k_idle) send(fd, "\x03", 1, MSG_NOSIGNAL);
            fds.push_back(fd);
            // A few at a time, as clients come: the listener's backlog stays short.
            if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const double rss1 = rss_kb(srv.proc);
        for (int fd : fds) close(fd);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // What the server still holds once the crowd has gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        state.counters["rss_kb_crowd"] = rss1 - rss0;
        state.counters["rss_kb_conn"] = (rss1 - rss0) / (k_idle + k_slow);
        state.counters["rss_kb_after_crowd"] = rss_kb(srv.proc) - rss0;
        state.counters["connected"] = static_cast<double>(fds.size());
    }
}

void BM_FrtmpFanout_Ours(benchmark::State &state) {
    fanout(state, false);
}
void BM_FrtmpFanout_NginxRtmp(benchmark::State &state) {
    fanout(state, true);
}
void BM_FrtmpCrowd_Ours(benchmark::State &state) {
    crowd(state, false);
}
void BM_FrtmpCrowd_NginxRtmp(benchmark::State &state) {
    crowd(state, true);
}

}  // namespace

BENCHMARK(BM_FrtmpFanout_Ours)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrtmpFanout_NginxRtmp)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrtmpCrowd_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrtmpCrowd_NginxRtmp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // The runs of ours and of nginx-rtmp are interleaved in a random order: a minute in which
    // the machine is slower (its host, the kernel's placement of the players) falls on both
    // servers' runs, instead of on all of one server's repetitions run one after the other.
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin() + 1, args.end(), [](const char *a) {
            return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
        }))
        args.push_back(interleave);
    return bench_ratio_main(
        static_cast<int>(args.size()), args.data(),
        {{"fan-out CPU per message and player, 10 players", "BM_FrtmpFanout_Ours/10/iterations:1/manual_time",
          "BM_FrtmpFanout_NginxRtmp/10/iterations:1/manual_time", 1.0, false, "us_per_msg_player"},
         {"fan-out CPU per message and player, 100 players",
          "BM_FrtmpFanout_Ours/100/iterations:1/manual_time",
          "BM_FrtmpFanout_NginxRtmp/100/iterations:1/manual_time", 1.0, false, "us_per_msg_player"},
         {"memory under a crowd of 1100 connections", "BM_FrtmpCrowd_Ours/iterations:1/manual_time",
          "BM_FrtmpCrowd_NginxRtmp/iterations:1/manual_time", 0, false, "rss_kb_crowd"}});
}
