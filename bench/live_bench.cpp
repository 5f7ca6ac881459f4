// The live screen end to end, as scripts/run plays it: the demo camera program (640 x 360 at 25 fps,
// H.264 baseline, looping) and the stand-in service on loopback, the app signing in and tapping
// Front door under a virtual X server (the program starts itself again under `xvfb-run` when it
// has no display of its own).
//  - Tap to first drawn picture: ten runs of the app, each from a fresh home; the p50 and the range
//    of the time from the tap to the first picture the media view showed.
//  - CPU while playing: the app plays Front door 30 s and tells the CPU time it took; beside it, in
//    the same run and on the same display, `ffplay -an -loop 0 demo.h264` plays the same file 30 s
//    (after 3 s to settle), its CPU time read from /proc. The line gives ours over ffplay's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A program with its standard output and standard error in files of their own (nothing blocks on
// a full pipe); its output lines are read from the file.
class program {
  public:
    program() = default;
    program(const program &) = delete;
    program &operator=(const program &) = delete;
    ~program() { stop(); }

    bool start(const std::vector<std::string> &args, const std::string &out, const std::string &errors) {
        out_ = out;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) pid_ = -1;
        return r == 0;
    }
    pid_t pid() const { return pid_; }
    // The next line holding `needle` within `ms`; empty when none came.
    std::string line(const std::string &needle, int ms) {
        const auto until = clock_type::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::ifstream f(out_);
            f.seekg(std::streamoff(read_));
            for (std::string l; std::getline(f, l) && !f.eof();) {
                read_ += l.size() + 1;
                if (l.find(needle) != std::string::npos) return l;
            }
            if (clock_type::now() >= until) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Waits for the end, at most `ms`; its exit status, or -1 (then it is stopped).
    int wait(int ms) {
        for (const auto until = clock_type::now() + std::chrono::milliseconds(ms);
             clock_type::now() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string out_;
    size_t read_ = 0;  // bytes of whole lines taken
};

// The CPU time of a process so far (all its threads), in seconds; negative when unreadable.
double cpu_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The value after "key " in a line, up to the next space.
std::string after(const std::string &line, const std::string &key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const std::string rest = line.substr(at + key.size());
    return rest.substr(0, rest.find(' '));
}

void reexec_under_xvfb(char **argv) {
    if (std::getenv("LIVE_BENCH_CHILD") || std::getenv("DISPLAY")) return;
    setenv("LIVE_BENCH_CHILD", "1", 1);
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
    for (char **a = argv; *a; ++a) args.push_back(*a);
    std::vector<char *> v;
    for (std::string &a : args) v.push_back(a.data());
    v.push_back(nullptr);
    std::printf("live_bench: under xvfb-run\n");
    std::fflush(stdout);
    execvp("xvfb-run", v.data());
    std::perror("live_bench: xvfb-run");
}

}  // namespace

int main(int, char **argv) {
    reexec_under_xvfb(argv);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const std::string media = std::string(LIVE_BENCH_DIR) + "/live_bench_media";
    const std::string h264 = media + "/demo.h264", aac = media + "/demo.aac";
    fs::create_directories(media);
    if (!fs::exists(h264) || !fs::exists(aac)) {
        const std::string make =
            "ffmpeg -v error -y -f lavfi -i smptebars=size=640x360:rate=25 -t 10 -c:v libx264 -profile:v "
            "baseline "
            "-pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -f h264 '" +
            h264 +
            "' && ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 10 -c:a aac "
            "-profile:a aac_low -ar 16000 -ac 1 -f adts '" +
            aac + "'";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "live_bench: ffmpeg could not make the demo media\n");
            return 1;
        }
    }

    const fs::path tmp = fs::temp_directory_path() / ("live_bench." + std::to_string(getpid()));
    fs::create_directories(tmp);
    auto file = [&](const char *name) { return (tmp / name).string(); };
    program cam;
    if (!cam.start({RTDP_PEER, "camera", "--id", "1demo000000000000000000000000cam", "--ip", "127.0.0.1",
                    "--port", "0", "--h264", h264, "--adts", aac, "--fps", "25", "--loop"},
                   file("cam.out"), file("cam.err"))) {
        std::fprintf(stderr, "live_bench: the camera program did not start\n");
        return 1;
    }
    const std::string port = after(cam.line("\"ready\"", 10000), "\"ports\":\"");
    if (port.empty()) {
        std::fprintf(stderr, "live_bench: the camera did not say its port\n");
        return 1;
    }
    program stub;
    stub.start({CLOUD_STUB_SERVER, "--demo", "--demo-camera", "127.0.0.1:" + port.substr(0, port.find('"')),
                "--port", "0"},
               file("stub.out"), file("stub.err"));
    const std::string url = after(stub.line("cloud_stub_server listening on ", 10000), "listening on ");
    const std::string prime = after(stub.line("gateway prime ", 5000), "gateway prime ");
    const std::string root = after(stub.line("gateway root ", 5000), "gateway root ");
    const std::string value = after(stub.line("gateway value ", 5000), "gateway value ");
    if (url.empty() || value.empty()) {
        std::fprintf(stderr, "live_bench: the stand-in did not start\n");
        return 1;
    }
    auto app = [&](int run, int seconds) {
        std::vector<std::string> a = {MLIBCAM,
                                      "--service",
                                      url,
                                      "--gateway-prime",
                                      prime,
                                      "--gateway-root",
                                      root,
                                      "--gateway-value",
                                      value,
                                      "--home",
                                      (tmp / ("home" + std::to_string(run))).string(),
                                      "--screenshot",
                                      (tmp / "shot.png").string(),
                                      "--user",
                                      "demouser",
                                      "--password",
                                      "demo1234",
                                      "--live",
                                      "Front door"};
        if (seconds > 0) a.insert(a.end(), {"--live-seconds", std::to_string(seconds)});
        return a;
    };

    // Tap to first drawn picture.
    std::vector<double> firsts;
    for (int run = 0; run < 10; ++run) {
        program p;
        const std::string errors = file("app.err");
        p.start(app(run, 0), file("app.out"), errors);
        const std::string l = p.line("first picture ", 60000);
        const int rc = p.wait(60000);
        if (l.empty() || rc != 0) {
            std::ifstream f(errors);
            std::string said, line;
            while (std::getline(f, line))
                if (line.starts_with("mlibcam: ")) said += " " + line;
            std::fprintf(stderr, "live_bench: run %d: no first picture (status %d)%s\n", run, rc,
                         said.c_str());
            continue;
        }
        firsts.push_back(std::stod(after(l, "first picture ")));
    }
    // CPU while playing, ours then ffplay's.
    const int seconds = 30;
    double ours = -1;
    {
        program p;
        p.start(app(10, seconds), file("app.out"), file("app.err"));
        const std::string l = p.line("mlibcam: played ", 120000);
        p.wait(30000);
        if (!l.empty()) ours = std::stod(after(l, "s: ")) / seconds;
    }
    double peer = -1;
    {
        program p;
        if (p.start({"ffplay", "-v", "error", "-an", "-loop", "0", h264}, file("ffplay.out"),
                    file("ffplay.err"))) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double c0 = cpu_of(p.pid());
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double c1 = cpu_of(p.pid());
            if (c0 >= 0 && c1 >= c0) peer = (c1 - c0) / seconds;
            p.stop();
        }
    }
    stub.stop();
    cam.stop();
    fs::remove_all(tmp);

    std::printf("\n%-58s %10s %10s %8s %8s\n", "", "ours", "peer", "ratio", "goal");
    if (!firsts.empty()) {
        std::sort(firsts.begin(), firsts.end());
        const double p50 = firsts.size() % 2
                               ? firsts[firsts.size() / 2]
                               : (firsts[firsts.size() / 2 - 1] + firsts[firsts.size() / 2]) / 2;
        std::printf("%-58s %8.0fms %10s %8s %8s   (%zu runs, %.0f..%.0f ms) %s\n",
                    "tap to first drawn picture, p50", p50, "-", "-", "<1500ms", firsts.size(),
                    firsts.front(), firsts.back(), p50 < 1500 ? "ok" : "ABOVE GOAL");
    } else {
        std::printf("tap to first drawn picture: no run showed a picture\n");
    }
    if (ours >= 0 && peer > 0)
        std::printf("%-58s %9.1f%% %9.1f%% %8.2f %8.2f   %s\n",
                    "CPU playing 640x360 25 fps 30 s / ffplay -an -loop 0", 100 * ours, 100 * peer,
                    ours / peer, 1.5, ours / peer <= 1.5 ? "ok" : "ABOVE GOAL");
    else
        std::printf("CPU playing: not measured (ours %.3f, ffplay %.3f)\n", ours, peer);
    return 0;
}
