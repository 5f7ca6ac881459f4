// The FLV1 and Nellymoser decode channels beside the ffmpeg program, in one run on the same files.
//
// FLV1: 10 s of 640x360 at 25 pictures a second (the ffmpeg program's FLV1 encoder at start-up)
// through a source, a "flv_decode" channel and a sink that takes the pictures, beside
// `ffmpeg -threads 1 -benchmark -i x.flv -f null -` (its own wall time of the run). Nellymoser:
// 60 s at 8 kHz through a "nellymoser_decode" channel, one 64-byte block a sample, beside the same
// ffmpeg command on that file. Goal for both: the channel at 0.95 x ffmpeg's speed or better.
//
// Figures are wall time, the best of three runs of each side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fflv/_fflv.h"
#include "fnellymoser/_fnellymoser.h"
#include "mcore/printf_ex.h"
#include "mmedia/testkit/testkit.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::string g_dir;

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

// The payloads of an FLV file's tags of one kind (8 audio, 9 video) without their codec byte.
std::vector<std::string> flv_packets(const std::string &file, int type) {
    std::string b;
    if (FILE *f = std::fopen(file.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
        std::fclose(f);
    }
    std::vector<std::string> out;
    if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return out;
    auto u = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(b[i])); };
    size_t at = (u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) + 4;
    while (at + 11 <= b.size()) {
        const size_t n = u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
        if (at + 11 + n > b.size()) break;
        if ((u(at) & 0x1f) == static_cast<size_t>(type) && n > 1) out.push_back(b.substr(at + 12, n - 1));
        at += 11 + n + 4;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The graph: a source of its own -> the channel -> a sink that counts.

uint64_t g_out_samples = 0;
int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}
int64_t count_write(media_channel *, media_istream *, media_sample *, media_event *) {
    ++g_out_samples;
    return 0;
}
int64_t bench_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("bench_sink"), MEDIA_LSTR("pack:video/*,audio/*"), len_str{0, nullptr}, quiet_event,
         count_write},
        {MEDIA_LSTR("bench_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:video/flv1,audio/nellymoser"),
         quiet_event, nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}
media_module *module() {
    static media_module *m = [] {
        media_module_desc d{0, "", nullptr};
        media_module *mod = media_module_create(&d);
        media_factory_create(mod, "bench.a", bench_entry, nullptr);
        media_factory_create(mod, "fflv.a", fflv_factory_entry, nullptr);
        media_factory_create(mod, "fnellymoser.a", fnellymoser_factory_entry, nullptr);
        return mod;
    }();
    return m;
}

struct write_job {
    media_ostream *os;
    const std::vector<std::string> *packets;
};

// Every packet as one sample, written from inside the source.
int64_t write_all(media_channel *, void *p, media_event *ev) {
    auto *job = static_cast<write_job *>(p);
    int64_t ts = 0;
    for (const std::string &pk : *job->packets) {
        media_sample *s = media_sample_create(job->os->type, pk.size());
        if (!s) return -1;
        std::memcpy(s->data, pk.data(), pk.size());
        s->time_stamp = ts;
        ts += 32;
        media_sample_write(job->os, s, ev);
        media_sample_destroy(s);
    }
    return 0;
}

// Seconds the channel of `cls` takes for the packets (writing included), or 0 on failure.
double run_channel(const char *cls, const char *major, const char *minor,
                   const std::vector<std::string> &packets) {
    static int groups = 0;
    const std::string g = "name=b" + std::to_string(++groups);
    media_channel *src = testkit::channel_create(module(), "bench_src", g);
    media_ostream *os = nullptr;
    if (src) {
        struct open_job {
            const char *major, *minor;
            media_ostream *os;
        } o{major, minor, nullptr};
        media_channel_call(
            src,
            [](media_channel *ch, void *p, media_event *ev) -> int64_t {
                auto *j = static_cast<open_job *>(p);
                media_type t{};
                t.major = len_str{std::strlen(j->major), const_cast<char *>(j->major)};
                t.minor = len_str{std::strlen(j->minor), const_cast<char *>(j->minor)};
                j->os = media_ostream_create(ch, &t, nullptr, ev);
                return 0;
            },
            &o, nullptr);
        os = o.os;
    }
    media_channel *xform = testkit::channel_create(module(), cls, g);
    media_channel *sink = testkit::channel_create(module(), "bench_sink", g);
    double secs = 0;
    if (os && xform && sink) {
        g_out_samples = 0;
        write_job job{os, &packets};
        const auto t0 = std::chrono::steady_clock::now();
        media_channel_call(src, write_all, &job, nullptr);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (g_out_samples == 0) secs = 0;
    }
    for (media_channel *c : {sink, xform, src})
        if (c) media_channel_destroy(c, nullptr);
    return secs;
}

// ffmpeg's own wall time for decoding the file, or 0.
double run_ffmpeg(const std::string &file) {
    const std::string out =
        shell("ffmpeg -hide_banner -nostats -benchmark -threads 1 -i " + file + " -f null - 2>&1");
    std::smatch m;
    return std::regex_search(out, m, std::regex("rtime=([0-9.]+)s")) ? std::stod(m[1]) : 0;
}

struct figures {
    double ours = 0, peer = 0;  // units per second, best of the runs
    const char *unit = "";
};
std::map<std::string, figures> g_figures;

void compare(benchmark::State &state, const std::string &label, const char *cls, const char *major,
             const char *minor, const std::string &file, const std::vector<std::string> &packets,
             double units, const char *unit) {
    figures &f = g_figures[label];
    f.unit = unit;
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            const double ours = run_channel(cls, major, minor, packets);
            const double peer = run_ffmpeg(file);
            if (ours <= 0 || peer <= 0) {
                state.SkipWithError("a run failed");
                return;
            }
            f.ours = std::max(f.ours, units / ours);
            f.peer = std::max(f.peer, units / peer);
        }
        state.SetIterationTime(units / f.ours);
    }
    state.counters[std::string("ours_") + unit] = f.ours;
    state.counters[std::string("ffmpeg_") + unit] = f.peer;
}

void flv_decode(benchmark::State &state) {
    const std::string file = g_dir + "/v.flv";
    int rc = -1;
    shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v flv -q:v 4 -f flv " +
              file + " 2>&1",
          &rc);
    const std::vector<std::string> packets = flv_packets(file, 9);
    if (rc != 0 || packets.empty()) {
        state.SkipWithError("ffmpeg cannot make the file");
        return;
    }
    compare(state, "flv_decode 640x360", "flv_decode", "video", "flv1", file, packets,
            static_cast<double>(packets.size()), "pictures_per_s");
}

void nellymoser_decode(benchmark::State &state) {
    const std::string file = g_dir + "/a.flv";
    int rc = -1;
    shell("ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=8000 -t 60 -c:a nellymoser -f flv " + file +
              " 2>&1",
          &rc);
    const std::vector<std::string> packets = flv_packets(file, 8);
    if (rc != 0 || packets.empty()) {
        state.SkipWithError("ffmpeg cannot make the file");
        return;
    }
    compare(state, "nellymoser_decode 8 kHz", "nellymoser_decode", "audio", "nellymoser", file, packets,
            static_cast<double>(packets.size()) * 256 / 8000, "x_real_time");
}

}  // namespace

BENCHMARK(flv_decode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(nellymoser_decode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    printf_ex_level_set(nullptr, 1);
    av_log_set_level(AV_LOG_ERROR);
    char tmpl[] = "/tmp/fflv_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nours beside ffmpeg -threads 1 (best of 3 runs)\n");
    for (const auto &[label, f] : g_figures) {
        const double ratio = f.peer > 0 ? f.ours / f.peer : 0;
        std::printf("%-26s ours %10.1f  ffmpeg %10.1f  %s  ratio %5.2f  goal >= 0.95  %s\n", label.c_str(),
                    f.ours, f.peer, f.unit, ratio, ratio >= 0.95 ? "met" : "MISSED");
    }
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
