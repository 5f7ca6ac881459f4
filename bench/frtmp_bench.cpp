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
// nginx-rtmp's (of its worker) at 10 and 100 players; the memory under the crowd is reported
// beside nginx-rtmp's. The runs go in a random order (see main).
//
// The write latency: a chl fed from outside the RTMP loop, as a camera over the tunnels or the
// app's own publication is (a source of the graph writes ~1 Mbit/s of pictures and 48 kHz AAC
// from a thread of its own at their real pace), played by 10 players of our own RTMP module on
// one thread of theirs; "lat_p50_ms", "lat_p95_ms" and "lat_max_ms" are the times from the
// engine's write of a sample to its message's arrival at a player, over every message and player
// after the first half second.
//
// Every goal is printed with the machine's load as the run went (the 1-minute average at its
// start and end): the quiet goals hold at a load up to 4 on 8 cores, the busy ones beside eight
// busy loops.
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
#include <atomic>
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
#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "mmedia/testkit/testkit.h"
#include "mrtmp/rtmp_mod.h"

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

// ---- write latency -------------------------------------------------------------------------

// The 1-minute load average.
double load_average() {
    std::ifstream f("/proc/loadavg");
    double l = 0;
    f >> l;
    return l;
}

// A server channel joins the group of its stream path, as the engine names it.
int64_t name_server_channels(media_channel *c, media_event *ev) {
    if (!media_event_is(ev->type, media_ev_create) || media_object_kind_of(ev->target) != media_kind_channel)
        return 0;
    const len_str &n = c->channel_class->name;
    if (n.len > 12 && std::memcmp(n.data, "rtmp_server_", 12) == 0 && !media_params_get(c->params, 4, "name"))
        media_params_set(c->params, 4, "name", c->src.len, c->src.data);
    return 0;
}

// The players: client connections of one module of ours, run by one thread, that note when each
// message numbered by the writer arrives.
struct latency_players {
    using clock = std::chrono::steady_clock;
    struct arrival {
        uint64_t number;
        clock::time_point at;
    };
    static thread_local latency_players *current;
    rtmp_mod *mod = nullptr;
    std::vector<rtmp_conn *> conns;
    std::thread th;
    std::atomic<bool> stop{false};
    std::vector<arrival> got;  // on the players' thread until it ends

    // Every message but the sequence headers carries its number in 8 bytes at a known place.
    static int on_data(rtmp_conn *, rtmp_msg *m) {
        const auto at = clock::now();
        const uint64_t place = m->type == 8 ? 2 : 10;
        if (m->len < place + 8 || (m->type == 8 && m->payload[1] != 1) ||
            (m->type == 9 && m->payload[1] != 1))
            return 0;
        uint64_t n = 0;
        std::memcpy(&n, m->payload + place, 8);
        current->got.push_back({n, at});
        return 0;
    }
    bool start(const std::string &url, int count) {
        rtmp_params p{};
        p.on_data = on_data;
        mod = rtmp_create(&p);
        for (int i = 0; mod && i < count; ++i)
            if (rtmp_conn *c = rtmp_create_conn(mod, rtmp_conn_client_play, url.c_str(), -1))
                conns.push_back(c);
        if (conns.size() != static_cast<size_t>(count)) return false;
        got.reserve(1 << 16);
        th = std::thread([this] {
            current = this;
            while (!stop) rtmp_wait(mod, 100);
        });
        return true;
    }
    ~latency_players() {
        stop = true;
        if (mod) rtmp_wake(mod);
        if (th.joinable()) th.join();
        if (mod) rtmp_destroy(mod);
    }
};
thread_local latency_players *latency_players::current = nullptr;

struct latency_result {
    double p50, p95, max, load0, load1;
};
std::vector<latency_result> &latency_results() {
    static std::vector<latency_result> v;
    return v;
}

void write_latency(benchmark::State &state) {
    const int players = static_cast<int>(state.range(0));
    const double load0 = load_average();
    const uint16_t port = test_support::free_loopback_port();
    const std::string conf = "rtmp.net.port=" + std::to_string(port);
    const media_module_desc d{conf.size(), conf.c_str(), name_server_channels};
    media_module *module = media_module_create(&d);
    if (!module || !media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr) ||
        !media_factory_create(module, "frtmp.a", frtmp_factory_entry, nullptr)) {
        if (module) media_module_destroy(module);
        state.SkipWithError("the graph could not be made");
        return;
    }
    media_channel *src = testkit::channel_create(module, "t_src", "name=/live/lat");
    // A baseline SPS of 640 x 360 (no reordering: messages go at their presentation times).
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x40};
    const uint8_t pps[] = {0x68, 0xCE, 0x38, 0x80};
    video_h264_fmt vf{};
    vf.sps_len = sizeof sps;
    std::memcpy(vf.sps, sps, sizeof sps);
    vf.pps_len = sizeof pps;
    std::memcpy(vf.pps, pps, sizeof pps);
    const audio_aac_fmt af{48000, 16, 2, {0x11, 0x90}};
    media_ostream *video = src ? testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf) : nullptr;
    media_ostream *audio = src ? testkit::src_open(src, "audio", "aac/adts", &af, sizeof af) : nullptr;
    auto linked = [&] {
        media__global_guard g(MLOG_AT);
        return video->linked_counts == static_cast<uint64_t>(players) &&
               audio->linked_counts == static_cast<uint64_t>(players);
    };
    for (auto _ : state) {
        latency_players ps;
        bool ready =
            video && audio && ps.start("rtmp://127.0.0.1:" + std::to_string(port) + "/live/lat", players);
        for (int i = 0; ready && i < 1000 && !linked(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ready || !linked()) {
            state.SkipWithError("the players did not come");
            break;
        }
        // 6 s of pictures (25 a second, a key frame each second, ~5 kB, 20 kB the key frames) and
        // AAC frames (1024 samples at 48 kHz, 300 bytes), each numbered, at their pace.
        constexpr int k_ms = 6000;
        std::vector<latency_players::clock::time_point> written;
        written.reserve(1 << 12);
        const auto t0 = latency_players::clock::now();
        int pictures = 0, sounds = 0;
        for (;;) {
            const double pic_at = pictures * 40.0, snd_at = sounds * 1024 * 1000.0 / 48000.0;
            const bool picture = pic_at <= snd_at;
            const double at = picture ? pic_at : snd_at;
            if (at >= k_ms) break;
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(at * 1000)));
            const uint64_t number = written.size();
            std::string payload;
            if (picture) {
                const bool key = pictures % 25 == 0;
                std::string nal(key ? 20000 : 5000, '\x5A');
                nal[0] = key ? 0x65 : 0x41;
                std::memcpy(nal.data() + 1, &number, 8);
                const uint32_t len = htonl(static_cast<uint32_t>(nal.size()));
                payload.assign(reinterpret_cast<const char *>(&len), 4);
                payload += nal;
            } else {
                std::string raw(300, '\x21');
                std::memcpy(raw.data(), &number, 8);
                const uint64_t len = raw.size() + 7;
                const char head[7] = {'\xFF',
                                      '\xF1',
                                      0x4C,
                                      static_cast<char>(0x80 | (len >> 11)),
                                      static_cast<char>((len >> 3) & 0xFF),
                                      static_cast<char>(((len & 7) << 5) | 0x1F),
                                      '\xFC'};
                payload.assign(head, 7);
                payload += raw;
            }
            testkit::write_spec w;
            w.ostream = picture ? video : audio;
            w.time_stamp = static_cast<int64_t>(at);
            w.flags = picture && pictures % 25 == 0 ? 1 : 0;
            w.size = payload.size();
            w.payload = payload.data();
            written.push_back(latency_players::clock::now());
            testkit::src_write(src, w);
            (picture ? pictures : sounds)++;
        }
        // What is on its way arrives (bounded).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ps.stop = true;
        rtmp_wake(ps.mod);
        ps.th.join();
        testkit::reset();
        std::vector<double> lat;
        for (const auto &a : ps.got) {
            if (a.number >= written.size() || written[a.number] - t0 < std::chrono::milliseconds(500))
                continue;
            lat.push_back(std::chrono::duration<double, std::milli>(a.at - written[a.number]).count());
        }
        const auto expected = static_cast<double>(written.size()) * players;
        state.SetIterationTime(std::chrono::duration<double>(latency_players::clock::now() - t0).count());
        if (lat.empty()) {
            state.SkipWithError("nothing arrived");
            break;
        }
        std::sort(lat.begin(), lat.end());
        auto pct = [&](double q) {
            return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
        };
        const latency_result r{pct(0.5), pct(0.95), lat.back(), load0, load_average()};
        latency_results().push_back(r);
        state.counters["lat_p50_ms"] = r.p50;
        state.counters["lat_p95_ms"] = r.p95;
        state.counters["lat_max_ms"] = r.max;
        state.counters["arrived_pct"] = 100.0 * static_cast<double>(ps.got.size()) / expected;
    }
    media_module_destroy(module);
}

void BM_FrtmpWriteLatency(benchmark::State &state) {
    write_latency(state);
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
BENCHMARK(BM_FrtmpWriteLatency)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
    // The goals by the load the run starts at: quiet up to 4 on 8 cores, busy above.
    const double load0 = load_average();
    const bool quiet = load0 <= 4.0;
    std::printf("load at the start: %.2f (%s; %ld cores)\n", load0, quiet ? "quiet" : "busy",
                sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    const double fanout_goal = quiet ? 0.8 : 1.0;
    const int rc = bench_ratio_main(
        static_cast<int>(args.size()), args.data(),
        {{quiet ? "fan-out CPU, 10 players (quiet)" : "fan-out CPU, 10 players (busy)",
          "BM_FrtmpFanout_Ours/10/iterations:1/manual_time",
          "BM_FrtmpFanout_NginxRtmp/10/iterations:1/manual_time", fanout_goal, false, "us_per_msg_player"},
         {quiet ? "fan-out CPU, 100 players (quiet)" : "fan-out CPU, 100 players (busy)",
          "BM_FrtmpFanout_Ours/100/iterations:1/manual_time",
          "BM_FrtmpFanout_NginxRtmp/100/iterations:1/manual_time", fanout_goal, false, "us_per_msg_player"},
         {"memory under a crowd of 1100 connections", "BM_FrtmpCrowd_Ours/iterations:1/manual_time",
          "BM_FrtmpCrowd_NginxRtmp/iterations:1/manual_time", 0, false, "rss_kb_crowd"}});
    // The write latency's line: the median of the runs' 95th percentiles, and their range.
    auto &lat = latency_results();
    if (!lat.empty()) {
        std::vector<double> p95;
        double worst = 0, load_hi = 0;
        for (const auto &r : lat) {
            p95.push_back(r.p95);
            worst = std::max(worst, r.max);
            load_hi = std::max({load_hi, r.load0, r.load1});
        }
        std::sort(p95.begin(), p95.end());
        const double med = p95[p95.size() / 2], goal = quiet ? 5.0 : 10.0;
        std::printf(
            "p95   %-44s %6.2f  [%5.2f .. %5.2f]  goal <= %.2f  %s (ms; max %.1f ms, %zu runs, load up to "
            "%.1f)\n",
            quiet ? "write latency, 10 players (quiet)" : "write latency, 10 players (busy)", med,
            p95.front(), p95.back(), goal, med <= goal ? "met" : "MISSED", worst, p95.size(), load_hi);
    }
    std::printf(
        "load at the end: %.2f; goals: fan-out <= 0.80 quiet, <= 1.00 busy; write latency p95 <= 5 ms "
        "quiet, <= 10 ms busy\n",
        load_average());
    return rc;
}
