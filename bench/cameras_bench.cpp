// A home's cameras: what recording costs a camera owner, our engine beside one ffmpeg per camera.
//
// N cameras are GStreamer's RTSP server (gst_rtsp_peer) serving one clip each, 720p at 25 pictures
// a second in H.264 at 2 Mbit/s with AAC at 48 kHz, as a live camera would (each client its own
// pipeline, in real time). Ours: one process of this program running engines of at most 16 chls
// (two engines at 32 cameras), each chl recording a camera over "trtsp:" (RTP over the RTSP
// connection) into a recording index of 10 s segments. The peer: one
//   ffmpeg -rtsp_transport tcp -i URL -c copy -map 0 -f segment -segment_time 10
//          -reset_timestamps 1 ...
// per camera. Both record for the same time (60 s; CAMERAS_BENCH_SECONDS=S for another) and are
// stopped with SIGTERM; the processor time of their processes (user and system, every thread, the
// start and the stop included) is given in seconds per camera-minute, their memory as the resident
// set sampled just before the stop, per camera. Every file of both must be whole: each segment our
// index lists and each of ffmpeg's is read to its end by ffmpeg without an error, with its picture
// and its sound, and no unfinished segment is left. The median length of each side's whole files is
// printed beside them.
//
// CAMERAS_BENCH_KEEP=1 keeps the recordings; a file that is not whole is named.
//
// Lines for 4, 16 and 32 cameras, with our ratio to ffmpeg and the load (/proc/loadavg). Guards at
// 16 and 32 cameras: at most 0.3 of ffmpeg's processor time and 0.05 of its memory per camera;
// goal at 4 cameras: at most 1.0 s per camera-minute. Needs ffmpeg, ffprobe and GStreamer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "mmec/mec.h"
#include "mplaylist/m3u8.h"
#include "mcore/loopback_port.h"

namespace {

using steady = std::chrono::steady_clock;

std::string shq(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_out(const std::string &cmd, int *rc = nullptr) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int st = pclose(p);
        if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (rc) {
        *rc = -1;
    }
    return out;
}

int record_seconds() {
    const char *s = std::getenv("CAMERAS_BENCH_SECONDS");
    const int v = s ? std::atoi(s) : 0;
    return v >= 15 ? v : 60;
}

// ---- The engine side: this program again, as a child ----------------------------------------------

std::atomic<bool> g_stop{false};

// argv: --engine-child <out dir> <url>... Records every url into <out dir>/camK/cam.m3u8 until
// SIGTERM; 0 when every chl was made and taken down.
int engine_child(int argc, char **argv) {
    if (argc < 3) return 2;
    signal(SIGTERM, [](int) { g_stop = true; });
    signal(SIGINT, [](int) { g_stop = true; });
    const std::string out = argv[2];
    const std::string desc =
        "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:0}},rtmp:{net:{port:0}}}}";
    const mec_create_desc d{[](mec_obj *, mec_event *, void *) -> int64_t { return 0; },
                            [](mec_obj *, mec_pack *, void *) -> int64_t { return 0; }, nullptr,
                            len_str{desc.size(), const_cast<char *>(desc.data())}};
    std::vector<mec_obj *> engines;
    std::vector<std::pair<mec_obj *, int64_t>> chls;
    int rc = 0;
    for (int i = 3; i < argc; ++i) {
        const int k = i - 3;
        if (k % 16 == 0) {  // at most 16 chls an engine
            mec_obj *e = mec_create(&d, nullptr);
            if (!e) {
                std::fprintf(stderr, "engine_child: mec_create failed\n");
                rc = 1;
                break;
            }
            engines.push_back(e);
        }
        const std::string dir = out + "/cam" + std::to_string(k + 1);
        const std::string chl = std::string("{src:[{url:'") + argv[i] + "'}],dst:[{url:'file://" + dir +
                                "/cam.m3u8',seg:{duration:10}}]}";
        const len_str c{chl.size(), const_cast<char *>(chl.data())};
        const int64_t id = mec_chl_create(engines.back(), &c);
        if (id < 1024) {
            std::fprintf(stderr, "engine_child: mec_chl_create(%s) = %ld\n", chl.c_str(), long(id));
            rc = 1;
            break;
        }
        chls.emplace_back(engines.back(), id);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop && rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto &[e, id] : chls)
        if (mec_chl_destroy(e, id) != 0) rc = 1;
    for (mec_obj *e : engines) mec_destroy(e);
    return rc;
}

// ---- Processes -------------------------------------------------------------------------------------

struct child {
    pid_t pid = -1;
    double cpu_s = 0;   // user + system of the whole process, once it ended
    double rss_mb = 0;  // resident set just before the stop
    int status = -1;
};

pid_t start(const std::vector<std::string> &args, const std::string &log) {
    // What stdout still buffers would otherwise be written once more by each child, as its
    // freopen closes the stream it inherited.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> v;
        for (const std::string &a : args) v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        if (FILE *f = std::freopen(log.c_str(), "w", stdout)) (void)f;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

double rss_mb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Stops the processes (SIGTERM; SIGKILL after 20 s) and reaps them with their processor time.
void stop_all(std::vector<child> &kids) {
    for (child &c : kids) c.rss_mb = rss_mb(c.pid);
    for (child &c : kids) kill(c.pid, SIGTERM);
    const auto deadline = steady::now() + std::chrono::seconds(20);
    size_t left = kids.size();
    while (left) {
        for (child &c : kids) {
            if (c.status != -1 || c.pid <= 0) continue;
            int st = 0;
            rusage ru{};
            if (wait4(c.pid, &st, steady::now() > deadline ? 0 : WNOHANG, &ru) == c.pid) {
                c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
                c.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
                --left;
            } else if (steady::now() > deadline) {
                kill(c.pid, SIGKILL);
            }
        }
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool wait_line(const std::string &log, const std::string &text, int ms) {
    const auto end = steady::now() + std::chrono::milliseconds(ms);
    while (steady::now() < end) {
        std::ifstream f(log);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ---- Files -------------------------------------------------------------------------------------------

std::vector<std::string> files_in(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every file under `dir` whose name ends in `suffix`, at any depth.
void find_files(const std::string &dir, const std::string &suffix, std::vector<std::string> *out) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string p = dir + "/" + n;
            struct stat st {};
            if (stat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                find_files(p, suffix, out);
            else if (n.size() >= suffix.size() &&
                     n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out->push_back(p);
        }
        closedir(d);
    }
}

// The segments the index at `root` lists (through its day lists), as paths.
std::vector<std::string> listed_segments(const std::string &root) {
    std::vector<std::string> out;
    m3u8_list *r = m3u8_list_load(root.c_str(), 1);
    if (!r) return out;
    m3u8_item *day = r->lists;
    for (uint64_t i = 0; day && i < r->list_counts; ++i, day = day->kind_next) {
        const m3u8_list *l = day->child;
        const m3u8_item *seg = l ? l->segs : nullptr;
        for (uint64_t j = 0; seg && j < l->seg_counts; ++j, seg = seg->kind_next)
            if (seg->path.data) out.emplace_back(seg->path.data, seg->path.len);
    }
    m3u8_list_destroy(r);
    return out;
}

// Whether ffmpeg reads the whole file without an error, and it holds a picture and a sound track;
// `seconds` gets its length as ffprobe gives it (0 when it gives none).
bool whole(const std::string &file, double *seconds) {
    *seconds = 0;
    int rc = 0;
    const std::string err =
        run_out("ffmpeg -nostdin -v error -xerror -i " + shq(file) + " -map 0 -c copy -f null - 2>&1", &rc);
    if (rc != 0 || !err.empty()) return false;
    const std::string probe = run_out(
        "ffprobe -v error -show_entries stream=codec_type:format=duration -of "
        "default=nw=1:nk=1 " +
        shq(file) + " 2>/dev/null");
    // One line a stream ("video", "audio"), then the file's duration.
    std::istringstream lines(probe);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0))
            *seconds = std::atof(line.c_str());
    return probe.find("video") != std::string::npos && probe.find("audio") != std::string::npos;
}

// Counts the whole files among `files`, four checks at a time; those that are not are printed.
// `median_s` gets the median length of the whole ones.
size_t count_whole(const std::vector<std::string> &files, double *median_s) {
    std::atomic<size_t> next{0}, ok{0};
    std::vector<char> good(files.size(), 0);
    std::vector<double> seconds(files.size(), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();)
                if (whole(files[i], &seconds[i])) {
                    good[i] = 1;
                    ++ok;
                }
        });
    for (auto &t : ts) t.join();
    std::vector<double> lengths;
    for (size_t i = 0; i < files.size(); ++i)
        if (!good[i])
            std::printf("  not whole: %s\n", files[i].c_str());
        else
            lengths.push_back(seconds[i]);
    std::sort(lengths.begin(), lengths.end());
    *median_s = lengths.empty() ? 0 : lengths[lengths.size() / 2];
    return ok;
}

// ---- The bench ---------------------------------------------------------------------------------------

struct side {
    double cpu_per_cam_min = 0, rss_per_cam_mb = 0;
    size_t files = 0, whole_files = 0, left_parts = 0;
    double segment_s = 0;  // median length of the whole files
    bool ok = false;
    std::string why;
};

std::string g_self;  // this program, for the engine child

struct fixture {
    std::string dir, clip;
    bool ready = false;
    std::string why;
    fixture() {
        char tmpl[] = "/tmp/cameras_bench_XXXXXX";
        if (!mkdtemp(tmpl)) {
            why = "no temporary folder";
            return;
        }
        dir = tmpl;
        // A camera's stream: 720p25 H.264 at 2 Mbit/s (a key picture every 2 s) and AAC at 48 kHz,
        // long enough for the recording and the start of every client.
        clip = dir + "/camera.mp4";
        int rc = 0;
        const int seconds = record_seconds() + 30;
        run_out(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000 -t " +
                std::to_string(seconds) +
                " -c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 2M -g 50 -pix_fmt yuv420p "
                "-c:a aac -b:a 96k -ar 48000 -ac 2 " +
                shq(clip) + " 2>&1",
            &rc);
        if (rc != 0) {
            why = "ffmpeg could not make the camera's clip";
            return;
        }
        ready = true;
    }
    ~fixture() {
        // CAMERAS_BENCH_KEEP=1 keeps the recordings (their folder is printed).
        if (std::getenv("CAMERAS_BENCH_KEEP"))
            std::printf("recordings kept in %s\n", dir.c_str());
        else if (!dir.empty())
            run_out("rm -rf " + shq(dir));
    }
};

fixture &fix() {
    static fixture f;
    return f;
}

// N cameras: one gst_rtsp_peer with a mount a camera. The urls, or empty with `why`.
std::vector<std::string> start_cameras(int n, uint16_t port, pid_t *server, std::string *why) {
    std::vector<std::string> args = {GST_RTSP_PEER, "--port", std::to_string(port)};
    std::vector<std::string> urls;
    for (int k = 1; k <= n; ++k) {
        args.push_back("--mount");
        args.push_back("/cam" + std::to_string(k));
        args.push_back(
            "( filesrc location=" + fix().clip +
            " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 "
            "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )");
        urls.push_back("rtsp://127.0.0.1:" + std::to_string(port) + "/cam" + std::to_string(k));
    }
    const std::string log = fix().dir + "/gst_" + std::to_string(n) + ".log";
    *server = start(args, log);
    if (!wait_line(log, "ready port=", 10000)) {
        *why = "the cameras' server did not start";
        urls.clear();
    }
    return urls;
}

side record_ours(int n, const std::vector<std::string> &urls) {
    side s;
    const std::string out = fix().dir + "/ours_" + std::to_string(n);
    std::vector<std::string> args = {g_self, "--engine-child", out};
    for (const std::string &u : urls) args.push_back("t" + u);  // "trtsp:": RTP over the connection
    const std::string log = out + ".log";
    std::vector<child> kids(1);
    kids[0].pid = start(args, log);
    if (!wait_line(log, "ready", 20000)) s.why = "the engine did not start";
    std::this_thread::sleep_for(std::chrono::seconds(record_seconds()));
    stop_all(kids);
    if (kids[0].status != 0) s.why += " the engine ended with " + std::to_string(kids[0].status);
    s.cpu_per_cam_min = kids[0].cpu_s / n / (record_seconds() / 60.0);
    s.rss_per_cam_mb = kids[0].rss_mb / n;
    std::vector<std::string> files;
    for (int k = 1; k <= n; ++k) {
        const std::vector<std::string> listed =
            listed_segments(out + "/cam" + std::to_string(k) + "/cam.m3u8");
        if (listed.empty()) s.why += " camera " + std::to_string(k) + " has no segment listed;";
        files.insert(files.end(), listed.begin(), listed.end());
    }
    std::vector<std::string> parts;
    find_files(out, ".part", &parts);
    s.left_parts = parts.size();
    s.files = files.size();
    s.whole_files = count_whole(files, &s.segment_s);
    s.ok = s.why.empty();
    return s;
}

side record_ffmpeg(int n, const std::vector<std::string> &urls) {
    side s;
    const std::string out = fix().dir + "/ffmpeg_" + std::to_string(n);
    std::vector<child> kids(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const std::string dir = out + "/cam" + std::to_string(k + 1);
        run_out("mkdir -p " + shq(dir));
        kids[size_t(k)].pid = start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                     "tcp", "-i", urls[size_t(k)], "-c", "copy", "-map", "0", "-f", "segment",
                                     "-segment_time", "10", "-reset_timestamps", "1", dir + "/seg%03d.mp4"},
                                    dir + ".log");
    }
    std::this_thread::sleep_for(std::chrono::seconds(record_seconds()));
    stop_all(kids);
    double cpu = 0, rss = 0;
    for (const child &c : kids) {
        cpu += c.cpu_s;
        rss += c.rss_mb;
        if (c.status != 0 && c.status != 255)
            s.why += " an ffmpeg ended with " + std::to_string(c.status) + ";";
    }
    s.cpu_per_cam_min = cpu / n / (record_seconds() / 60.0);
    s.rss_per_cam_mb = rss / n;
    std::vector<std::string> files;
    for (int k = 1; k <= n; ++k) {
        const std::vector<std::string> f = files_in(out + "/cam" + std::to_string(k), ".mp4");
        if (f.empty()) s.why += " camera " + std::to_string(k) + " has no segment;";
        files.insert(files.end(), f.begin(), f.end());
    }
    s.files = files.size();
    s.whole_files = count_whole(files, &s.segment_s);
    s.ok = s.why.empty();
    return s;
}

void BM_HomeCameras(benchmark::State &st) {
    const int n = int(st.range(0));
    if (!fix().ready) {
        st.SkipWithError(fix().why.c_str());
        return;
    }
    for (auto _ : st) {
        const double load_start = bench_load_now();
        const uint16_t port = test_support::free_loopback_port();
        pid_t server = -1;
        std::string why;
        // Each side against cameras of their own, started anew.
        std::vector<std::string> urls = start_cameras(n, port, &server, &why);
        side ours = urls.empty() ? side{} : record_ours(n, urls);
        if (server > 0) {
            std::vector<child> k(1);
            k[0].pid = server;
            stop_all(k);
        }
        const uint16_t port2 = test_support::free_loopback_port();
        urls = start_cameras(n, port2, &server, &why);
        side peer = urls.empty() ? side{} : record_ffmpeg(n, urls);
        if (server > 0) {
            std::vector<child> k(1);
            k[0].pid = server;
            stop_all(k);
        }
        st.SetIterationTime(2.0 * record_seconds());
        const double load = bench_load_now();
        const double cpu_ratio = peer.cpu_per_cam_min > 0 ? ours.cpu_per_cam_min / peer.cpu_per_cam_min : 0;
        const double rss_ratio = peer.rss_per_cam_mb > 0 ? ours.rss_per_cam_mb / peer.rss_per_cam_mb : 0;
        std::printf(
            "  %2d cameras: CPU s per camera-minute %.2f (ffmpeg %.2f, ratio %.3f), RSS per camera %.1f MB "
            "(ffmpeg %.1f MB, ratio %.3f), whole files %zu of %zu (ffmpeg %zu of %zu), unfinished "
            "segments left %zu; load %.2f .. %.2f\n",
            n, ours.cpu_per_cam_min, peer.cpu_per_cam_min, cpu_ratio, ours.rss_per_cam_mb,
            peer.rss_per_cam_mb, rss_ratio, ours.whole_files, ours.files, peer.whole_files, peer.files,
            ours.left_parts, load_start, load);
        // The index cuts at the first key frame past its 10 s (the pictures' key frames come every
        // 2 s), ffmpeg's segment muxer at the first from 10 s on.
        std::printf("  %2d cameras: segment length, median of the whole files: ours %.1f s, ffmpeg %.1f s\n",
                    n, ours.segment_s, peer.segment_s);
        if (!ours.why.empty() || !peer.why.empty() || !why.empty())
            std::printf("  %2d cameras: %s%s%s\n", n, why.c_str(), ours.why.c_str(), peer.why.c_str());
        const bool whole_ok = ours.ok && peer.ok && ours.files && peer.files &&
                              ours.whole_files == ours.files && peer.whole_files == peer.files &&
                              ours.left_parts == 0;
        std::printf("check %-44s %s\n", ("every file whole, " + std::to_string(n) + " cameras").c_str(),
                    whole_ok ? "met" : "MISSED");
        if (n >= 16) {
            std::printf("ratio %-44s %6.3f  guard <= 0.30  %s  (load %.2f)\n",
                        ("CPU per camera vs ffmpeg, " + std::to_string(n) + " cameras").c_str(), cpu_ratio,
                        cpu_ratio > 0 && cpu_ratio <= 0.3 ? "met" : "MISSED", load);
            std::printf("ratio %-44s %6.3f  guard <= 0.05  %s  (load %.2f)\n",
                        ("memory per camera vs ffmpeg, " + std::to_string(n) + " cameras").c_str(), rss_ratio,
                        rss_ratio > 0 && rss_ratio <= 0.05 ? "met" : "MISSED", load);
        } else {
            std::printf("figure %-43s %6.2f  goal <= 1.00  %s  (load %.2f)\n",
                        ("CPU s per camera-minute, " + std::to_string(n) + " cameras").c_str(),
                        ours.cpu_per_cam_min,
                        ours.cpu_per_cam_min > 0 && ours.cpu_per_cam_min <= 1.0 ? "met" : "MISSED", load);
        }
        std::fflush(stdout);
        st.counters["ours_cpu_s_per_cam_min"] = ours.cpu_per_cam_min;
        st.counters["ffmpeg_cpu_s_per_cam_min"] = peer.cpu_per_cam_min;
        st.counters["ours_rss_mb_per_cam"] = ours.rss_per_cam_mb;
        st.counters["ffmpeg_rss_mb_per_cam"] = peer.rss_per_cam_mb;
        if (!whole_ok) st.SkipWithError("files missing or not whole");
    }
}

BENCHMARK(BM_HomeCameras)->Arg(4)->Arg(16)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--engine-child") == 0) return engine_child(argc, argv);
    g_self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) g_self.assign(path, size_t(n));
    std::printf("load at start (1-minute average, /proc/loadavg): %.2f on %ld processors\n", bench_load_now(),
                sysconf(_SC_NPROCESSORS_ONLN));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
