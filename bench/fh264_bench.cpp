// The H.264 channels beside the programs of their libraries, in one run on the same input.
//
// Decoding: 10 s streams of 1280x720 and 640x360 at 25 pictures a second (made by the ffmpeg
// program with libx264 at start-up, no B-pictures) through a test-kit source, an "h264_decode"
// channel and a sink that takes the pictures, beside `ffmpeg -threads 1 -i x.h264 -f null -`
// (its own -benchmark wall time of the decode). Goal: >= 0.95 x ffmpeg's pictures per second.
// Both decode on one thread, so the same figures are also given per second of processor time
// (ours: the process's CPU time over the writes; ffmpeg: its -benchmark utime + stime), which a
// loaded machine disturbs far less than wall time: there a wall-time ratio swings both ways.
//
// Encoding: 300 pictures of 640x360 through an "h264_encode" channel with "sliced.thread" 1 beside
// the x264 program (--preset veryfast --tune zerolatency, the channel's rate settings, the same
// thread count) on the same raw file, by x264's own frames per second. Goal: >= 0.9 x. The channel
// with "sliced.thread" 0 (frame threads) is reported with its output delay in pictures.
//
// Figures are wall time: both sides use several threads when encoding. Each measurement runs three
// times and the best is kept.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fh264/_fh264.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_format.h"
#include "mmedia/testkit/testkit.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

// Set once in main before the benchmarks run. The input files are made inside this folder, and
// main deletes it after the table is printed.
std::string g_dir;

// Collects the command's standard output until end of file, so a command whose messages matter
// must end in 2>&1. rc receives the raw status from pclose, not the exit code (exit code 1 arrives
// as 256), so compare it with 0 only. If popen fails, rc is left untouched, which is why callers
// start it at -1.
std::string shell(const std::string &cmd, int *rc = nullptr) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = pclose(f);
    if (rc) *rc = st;
    return out;
}

// Counts the time of all threads of this process, but not of child processes, so an ffmpeg started
// through shell() never adds to it.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// The graph: source -> channel -> sink that counts.

std::atomic<uint64_t> g_out_samples{0};

int64_t count_event(media_channel *, media_event *) {
    return 0;
}
// Relaxed order is enough because the counter publishes no other data; only the number itself is
// read.
int64_t count_write(media_channel *, media_istream *, media_sample *, media_event *) {
    g_out_samples.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
// Registers the sink class on the create event and lets other events pass with 0. The descriptor
// is static so that it stays valid after this call returns.
int64_t count_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc cls{MEDIA_LSTR("bench_sink"), MEDIA_LSTR("pack:video/*"),
                                              len_str{0, nullptr}, count_event, count_write};
    if (media_event_is(event->type, media_ev_create) && !media_channel_class_create(factory, &cls, event))
        return -1;
    return 0;
}

// Built on the first call and kept until the process ends. The chains of all benchmarks live in
// this one module, so their channel names must differ.
media_module *module() {
    static media_module *m = [] {
        media_module_desc d{0, "", nullptr};
        media_module *mod = media_module_create(&d);
        media_factory_create(mod, "testkit.a", testkit_factory_entry, nullptr);
        media_factory_create(mod, "count.a", count_entry, nullptr);
        media_factory_create(mod, "h264.a", fh264_factory_entry, nullptr);
        return mod;
    }();
    return m;
}

// Owns its three channels and destroys them from the sink back to the source. Null pointers are
// skipped, so a chain that was only partly built still cleans up.
struct chain {
    media_channel *src = nullptr, *xform = nullptr, *sink = nullptr;
    media_ostream *in = nullptr;
    bool ok() const { return src && xform && sink && in; }
    ~chain() {
        for (media_channel *c : {sink, xform, src})
            if (c) media_channel_destroy(c, nullptr);
    }
};

// The source, the tested channel and the sink get the same name, and the static counter gives each
// chain a new one: b1, b2 and so on. Extra parameters follow the name on a new line. Failures are
// not reported here; the caller must check ok() before writing.
void make_chain(chain &c, const char *cls, const char *minor, const std::string &fmt,
                const std::string &params) {
    static int n = 0;
    const std::string g = "name=b" + std::to_string(++n);
    c.src = testkit::channel_create(module(), "t_src", g);
    // fmt holds the raw bytes of the format struct. Without a source the stream stays null, which
    // makes ok() false.
    c.in = c.src ? testkit::src_open(c.src, "video", minor, fmt.data(), fmt.size()) : nullptr;
    c.xform = testkit::channel_create(module(), cls, g + "\n" + params);
    c.sink = testkit::channel_create(module(), "bench_sink", g);
}

// Only a pointer to the payload is handed over, so the string must live until this call returns. A
// temporary argument does, since it lasts to the end of the full expression.
void write(chain &c, const std::string &payload, int64_t ts) {
    testkit::write_spec w;
    w.ostream = c.in;
    w.time_stamp = ts;
    w.size = payload.size();
    w.payload = payload.data();
    testkit::src_write(c.src, w);
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct figures {
    // Zero means that nothing has been measured yet. It is also the starting point for std::max,
    // so a run without a usable figure leaves the earlier best in place.
    double ours = 0, peer = 0;  // pictures per second, best of the runs
    std::string note;
};
// Keyed by the label main prints. A std::map keeps references to its entries valid while others
// are added, and both benchmarks rely on this when they hold two entries at once.
std::map<std::string, figures> g_figures;

void decode(benchmark::State &state, int w, int h) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    const std::string file = g_dir + "/" + name + ".h264";
    int rc = -1;
    // 25 pictures a second for 10 s gives 250 pictures. The file name comes from the size, so the
    // two decode benchmarks do not overwrite each other's stream.
    shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + name +
              ":rate=25 -t 10 -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -f h264 " + file + " 2>&1",
          &rc);
    rtdp_cam::media_track t;
    if (rc != 0 || !rtdp_cam::read_h264_annexb(file, 25, &t)) {
        state.SkipWithError("ffmpeg cannot make the stream");
        return;
    }
    figures &f = g_figures["decode " + name];
    figures &fc = g_figures["decode " + name + " CPU"];
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            // A new chain for each run, so no decoder state carries over. It is built before the
            // clocks start and destroyed after they stop, so neither is part of the figures.
            chain c;
            make_chain(c, "h264_decode", "h264/nal", t.format, "");
            if (!c.ok()) {
                state.SkipWithError("no chain");
                return;
            }
            g_out_samples = 0;
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = process_cpu_seconds();
            // Only the writes are timed. The count is taken right after them, so a picture that
            // has not reached the sink by then does not add to the rate.
            for (const auto &s : t.samples) write(c, s.payload, s.time_stamp);
            const double secs = seconds_since(t0);
            const double cpu = process_cpu_seconds() - cpu0;
            const auto pictures = static_cast<double>(g_out_samples.load());
            // For example, 250 pictures in 0.5 s give 500 a second, and a slower later run does
            // not lower that.
            f.ours = std::max(f.ours, pictures / secs);
            if (cpu > 0) fc.ours = std::max(fc.ours, pictures / cpu);
            // ffmpeg writes its log, including the -benchmark line, to standard error, hence the
            // 2>&1.
            const std::string out =
                shell("ffmpeg -hide_banner -nostats -benchmark -threads 1 -i " + file + " -f null - 2>&1");
            // The match refers to characters inside out, so out has to be a named string that
            // lives as long as m is used.
            std::smatch m;
            if (std::regex_search(out, m, std::regex("rtime=([0-9.]+)s")))
                f.peer = std::max(f.peer, static_cast<double>(t.samples.size()) / std::stod(m[1]));
            // User and system time are added: utime=0.50s stime=0.05s makes 0.55 s, and 250
            // pictures then give about 455 per second of processor time. Without a match the peer
            // figure stays as it was.
            if (std::regex_search(out, m, std::regex("utime=([0-9.]+)s stime=([0-9.]+)s"))) {
                const double peer_cpu = std::stod(m[1]) + std::stod(m[2]);
                if (peer_cpu > 0)
                    fc.peer = std::max(fc.peer, static_cast<double>(t.samples.size()) / peer_cpu);
            }
        }
        // Reports the time the best run needed for the stream, not the sum of the three: 250
        // pictures at 500 a second are shown as 500 ms.
        state.SetIterationTime(static_cast<double>(t.samples.size()) / f.ours);
    }
    state.counters["ours_pictures_per_s"] = f.ours;
    state.counters["ffmpeg_pictures_per_s"] = f.peer;
}

// ---------------------------------------------------------------------------------------------
// Encoding

void encode(benchmark::State &state) {
    // The ffmpeg and x264 command lines below repeat these numbers as text (640x360, 300 frames).
    // Change them together, or the size check fails or the two encoders get different work.
    constexpr int kW = 640, kH = 360, kPictures = 300;
    const std::string yuv_file = g_dir + "/in.yuv";
    int rc = -1;
    shell(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=15 -frames:v 300 -pix_fmt yuv420p -f "
        "rawvideo " +
            yuv_file + " 2>&1",
        &rc);
    std::string yuv;
    if (FILE *fp = std::fopen(yuv_file.c_str(), "rb")) {
        // One 4:2:0 picture is 640 * 360 * 3 / 2 = 345600 bytes, so 300 of them take 103680000.
        // The second resize cuts the string to what was really read, so a short file is caught by
        // the size check below.
        yuv.resize(static_cast<size_t>(kW) * kH * 3 / 2 * kPictures);
        yuv.resize(std::fread(yuv.data(), 1, yuv.size(), fp));
        std::fclose(fp);
    }
    const size_t size = static_cast<size_t>(kW) * kH * 3 / 2;
    if (rc != 0 || yuv.size() != size * kPictures) {
        state.SkipWithError("ffmpeg cannot make the pictures");
        return;
    }
    const video_yuv_fmt fmt{0, kW, kH};
    // The source channel takes the format as plain bytes, so the struct is copied into a string
    // byte for byte.
    const std::string fmt_bytes(reinterpret_cast<const char *>(&fmt), sizeof fmt);
    figures &sliced = g_figures["encode sliced.thread 1"];
    figures &frames = g_figures["encode sliced.thread 0"];
    // These two come from the latest run with frame threads, unlike the rates, which keep the best
    // run.
    int64_t delay = 0;
    uint64_t out_frames = 0;
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            for (int mode = 1; mode >= 0; --mode) {
                chain c;
                make_chain(c, "h264_encode", "yuv/420p", fmt_bytes, "sliced.thread=" + std::to_string(mode));
                if (!c.ok()) {
                    state.SkipWithError("no chain");
                    return;
                }
                if (mode == 0) {
                    h264_encode_state st{};
                    // The encoder state is fetched through media_channel_call, with st passed as
                    // the untyped argument because a lambda used as a function pointer cannot
                    // capture. This happens before the first picture is written and outside the
                    // timed part.
                    media_channel_call(
                        c.xform,
                        [](media_channel *ch, void *p, media_event *) -> int64_t {
                            return h264_encode__state(ch, static_cast<h264_encode_state *>(p));
                        },
                        &st, nullptr);
                    delay = st.delayed_frames;
                }
                g_out_samples = 0;
                const auto t0 = std::chrono::steady_clock::now();
                // Time stamps step by 66 ms, the whole milliseconds of 1000 / 15. The substr copy
                // of each picture is inside the timed loop and so counts against our side.
                for (int i = 0; i < kPictures; ++i) write(c, yuv.substr(i * size, size), i * 66);
                // The rate is based on the 300 pictures written, not on those that came out, so
                // pictures held back by frame threads still count as encoded.
                const double secs = seconds_since(t0);
                (mode ? sliced : frames).ours = std::max((mode ? sliced : frames).ours, kPictures / secs);
                if (mode == 0) out_frames = g_out_samples.load();
            }
            // Runs once after both modes, and its result is compared with the sliced mode only. A
            // summary such as "encoded 300 frames, 812.50 fps" yields 812.50.
            const std::string out = shell(
                "x264 --preset veryfast --tune zerolatency --bitrate 300 --vbv-bufsize 300 --keyint 150 "
                "--bframes 0 --fps 15 --input-res 640x360 --input-csp i420 -o /dev/null " +
                yuv_file + " 2>&1");
            std::smatch m;
            if (std::regex_search(out, m, std::regex("encoded [0-9]+ frames, ([0-9.]+) fps")))
                sliced.peer = std::max(sliced.peer, std::stod(m[1]));
        }
        state.SetIterationTime(kPictures / sliced.ours);
    }
    // If 297 pictures reached the sink, the note says that 3 of 300 are still inside.
    frames.note = "output delay " + std::to_string(delay) + " pictures (" +
                  std::to_string(kPictures - out_frames) + " of " + std::to_string(kPictures) +
                  " still inside at the end)";
    state.counters["ours_sliced_fps"] = sliced.ours;
    state.counters["x264_fps"] = sliced.peer;
    state.counters["ours_frame_threads_fps"] = frames.ours;
    state.counters["frame_threads_delay"] = static_cast<double>(delay);
}

}  // namespace

// One iteration is enough because the function repeats the measurement itself. UseManualTime makes
// the library report what SetIterationTime was given.
BENCHMARK_CAPTURE(decode, 1280x720, 1280, 720)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 640x360, 640, 360)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(encode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    printf_ex_level_set(nullptr, 1);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fh264_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nours beside the peer, pictures per second (best of 3 runs; CPU: per second of processor time)\n");
    // The keys must equal the labels used in decode and encode, letter for letter. A label missing
    // here, such as "encode sliced.thread 0", is printed with its note but without peer, ratio or
    // goal.
    const std::map<std::string, std::pair<const char *, double>> goals = {
        {"decode 1280x720", {"ffmpeg -threads 1", 0.95}},
        {"decode 640x360", {"ffmpeg -threads 1", 0.95}},
        {"decode 1280x720 CPU", {"ffmpeg -threads 1", 0.95}},
        {"decode 640x360 CPU", {"ffmpeg -threads 1", 0.95}},
        {"encode sliced.thread 1", {"x264 program", 0.9}},
    };
    for (const auto &[label, f] : g_figures) {
        const auto g = goals.find(label);
        if (g == goals.end()) {
            std::printf("%-24s ours %8.1f  %s\n", label.c_str(), f.ours, f.note.c_str());
            continue;
        }
        // Without a peer figure the ratio is 0 and the goal shows as MISSED. With 480 against 500
        // it is 0.96, which meets 0.95.
        const double ratio = f.peer > 0 ? f.ours / f.peer : 0;
        std::printf("%-24s ours %8.1f  %-18s %8.1f  ratio %5.2f  goal >= %.2f  %s\n", label.c_str(), f.ours,
                    g->second.first, f.peer, ratio, g->second.second,
                    ratio >= g->second.second ? "met" : "MISSED");
    }
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
