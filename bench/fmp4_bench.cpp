// The mp4 family's recorder and player.
//
// Recording: 10 minutes of H.264 at 2 Mbit/s and AAC-LC 16 kHz (samples already in memory) written
// through an mp4_write channel into a recording index of 60 s segments, the samples delivered by
// the media graph from a source channel, beside what a user would do instead: `ffmpeg -c copy -f
// segment -segment_time 60` of the same samples (a 10 s clip ffmpeg encodes at start-up, looped to
// 10 minutes). Both write into the same folder; wall time, lower is better.
//
// Playing: the read channel's CPU time while it is paused (its thread polls every 4 ms), and how
// late its samples are at speed 1 (the 99th percentile of the delay between a sample's due time
// and its delivery, in ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fmp4/_fmp4.h"
#include "mmedia/media_format.h"
#include "mmedia/testkit/testkit.h"
#include "mmp4/mp4_lib.h"

namespace {

struct sample {
    std::vector<uint8_t> bytes;  // video: length-prefixed units; audio: an ADTS frame
    // Milliseconds, as read from the mp4 file.
    int64_t ts;
    // Set for video sync samples only; audio samples always carry false.
    bool key;
    bool video;
};

// Owns the temporary folder and deletes it when destroyed, so the benchmarks must use the one
// object from rec() by reference. ok stays false unless every preparation step succeeded.
struct recording {
    std::string dir, input;
    std::vector<sample> samples;  // interleaved in time order
    video_h264_fmt vfmt{};
    audio_aac_fmt afmt{};
    // Sum of the sample sizes, ADTS headers included; both recording benchmarks use it for their
    // throughput.
    uint64_t bytes = 0;
    bool ok = false;
    ~recording() {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Appends the samples of one track to out, counting from 1 until the sample marked last. A read
// that fails after at least one good sample ends the track and still returns true; a missing track
// or a failed first read returns false.
bool load_track(mp4_file *f, const char *media, bool video, const uint8_t asc[2], std::vector<sample> &out) {
    mp4_track *t = mp4_file_open_track(f, media, std::strlen(media));
    if (!t) return false;
    // One 4 MiB buffer serves all samples, and its size is passed along as the limit for each
    // read.
    std::vector<uint8_t> buf(4 << 20);
    for (uint64_t n = 1;; ++n) {
        mp4_sample_info info{};
        if (mp4_track_sample_read(t, n, buf.size(), buf.data(), &info) != 0) return n > 1;
        sample s{{}, int64_t(info.time_ms), video && info.is_sync != 0, video};
        if (!video) {
            // The ADTS header the graph's "aac/adts" samples carry.
            const uint64_t len = info.size + 7;
            // Unpacks the two configuration bytes. For 0x14 0x08 the profile is (0x14 >> 3) - 1 =
            // 1, the sample rate index is 8 and the channel count is 1. ADTS stores the object
            // type less one, hence the subtraction.
            const uint8_t profile = uint8_t((asc[0] >> 3) - 1),
                          sr = uint8_t(((asc[0] & 7) << 1) | (asc[1] >> 7)), ch = uint8_t((asc[1] >> 3) & 15);
            // The length field includes the 7 header bytes and is spread over three bytes. A
            // 193-byte frame gives len 200: nothing in the low bits of the fourth byte, 25 in the
            // fifth and 0 in the top bits of the sixth.
            const uint8_t h[7] = {0xFF,
                                  0xF1,
                                  uint8_t((profile << 6) | (sr << 2) | (ch >> 2)),
                                  uint8_t(((ch & 3) << 6) | (len >> 11)),
                                  uint8_t(len >> 3),
                                  uint8_t(((len & 7) << 5) | 0x1F),
                                  0xFC};
            s.bytes.assign(h, h + 7);
        }
        s.bytes.insert(s.bytes.end(), buf.begin(), buf.begin() + long(info.size));
        out.push_back(std::move(s));
        // Stopping at the marked sample avoids one more read past the end of the track.
        if (info.is_last) return true;
    }
}

// Built on the first call and shared by all benchmarks, so the slow ffmpeg work is done once. A
// failure at any step returns early with ok false, and there is no second attempt.
recording &rec() {
    static recording r = [] {
        recording x;
        char tmpl[] = "/tmp/fmp4_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return x;
        x.dir = tmpl;
        const std::string clip = x.dir + "/clip.mp4";
        x.input = x.dir + "/input.mp4";
        // The 10 s clip plays once and is repeated 59 times, which makes 600 s without encoding
        // again. A key picture every 50 pictures means one every 2 s, so a 60 s segment boundary
        // can fall on one.
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
            "sine=sample_rate=16000 -t 10 "
            "-vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast -profile:v baseline -b:v 2M -maxrate 2M "
            "-bufsize 2M -g 50 -c:a aac -ac 1 -b:a 32k " +
            clip + " && ffmpeg -v error -y -stream_loop 59 -i " + clip + " -c copy " + x.input;
        if (std::system(cmd.c_str()) != 0) return x;
        mp4_file *f = mp4_file_create(x.input.c_str(), "rb", 2);
        if (!f) return x;
        // Used when the file gives no configuration of its own; it stands for the same 16 kHz mono
        // AAC-LC the command asks for. It must be final before the audio track is loaded, because
        // load_track builds the ADTS headers from it.
        uint8_t asc[2] = {0x14, 0x08};
        if (f->aac.adts.list && f->aac.adts.list->len >= 2) std::memcpy(asc, f->aac.adts.list->data, 2);
        std::vector<sample> v, a;
        const bool loaded = load_track(f, "h264", true, asc, v) && load_track(f, "aac", false, asc, a);
        // These point into data reached through f, so they have to be copied before
        // mp4_file_destroy.
        const mp4_h264_data *sps = f->h264.sps.list, *pps = f->h264.pps.list;
        // If a parameter set is missing or longer than 128 bytes, sps_len stays 0, and that keeps
        // ok false at the end.
        if (sps && pps && sps->len <= 128 && pps->len <= 128) {
            x.vfmt.fps = 25;
            x.vfmt.sps_len = sps->len;
            std::memcpy(x.vfmt.sps, sps->data, sps->len);
            x.vfmt.pps_len = pps->len;
            std::memcpy(x.vfmt.pps, pps->data, pps->len);
        }
        x.afmt.sample_rate = 16000;
        x.afmt.sample_bits = 16;
        x.afmt.config_len = 2;
        std::memcpy(x.afmt.config, asc, 2);
        mp4_file_destroy(f);
        if (!loaded) return x;
        size_t i = 0, k = 0;
        // Merges two lists that are each in time order; on equal times video goes first. Video at
        // 0, 40, 80 and audio at 0, 64 come out as video 0, audio 0, video 40, audio 64, video 80.
        while (i < v.size() || k < a.size()) {
            const bool take_video = k >= a.size() || (i < v.size() && v[i].ts <= a[k].ts);
            // The conditional evaluates only the chosen side, so just one of the two indexes moves
            // on.
            x.samples.push_back(std::move(take_video ? v[i++] : a[k++]));
            x.bytes += x.samples.back().bytes.size();
        }
        x.ok = !x.samples.empty() && x.vfmt.sps_len;
        return x;
    }();
    return r;
}

// A media graph with the test kit (a source and a sink) and the mp4 family.
struct graph {
    media_module *module = nullptr;
    graph() {
        const media_module_desc d{0, nullptr, [](media_channel *, media_event *) -> int64_t { return 0; }};
        module = media_module_create(&d);
        media_factory_create(module, "testkit.a", testkit_factory_entry, nullptr);
        media_factory_create(module, "fmp4.a", fmp4_factory_entry, nullptr);
    }
    // The module goes first and the test kit is reset after it. The reset takes no module, so do
    // not keep two graphs in use at once.
    ~graph() {
        media_module_destroy(module);
        testkit::reset();
    }
};

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// Covers only children that have ended and been waited for. std::system waits for its shell, so
// the difference across one call is the CPU time of that ffmpeg run.
double children_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Each iteration records the full 10 minutes as fast as the channel accepts the samples. Creating
// and destroying the channels is part of the measured time, as starting the program is for ffmpeg.
void BM_fmp4_record_index(benchmark::State &state) {
    recording &r = rec();
    if (!r.ok) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    graph g;
    const std::string root = r.dir + "/ours/rec.m3u8";
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_ms();
        media_channel *src = testkit::channel_create(g.module, "t_src", "name=rec");
        // Both streams are opened before the writer is created, each with its raw format struct.
        // The source and the writer carry the same name, rec.
        media_ostream *vo = testkit::src_open(src, "video", "h264/nal", &r.vfmt, sizeof r.vfmt);
        media_ostream *ao = testkit::src_open(src, "audio", "aac/adts", &r.afmt, sizeof r.afmt);
        media_channel *w =
            testkit::channel_create(g.module, "mp4_write", "name=rec\nsrc=" + root + "\ntarget_duration=60");
        for (const sample &s : r.samples) {
            testkit::write_spec spec;
            spec.ostream = s.video ? vo : ao;
            spec.time_stamp = s.ts;
            spec.flags = s.key ? 1 : 0;
            spec.size = s.bytes.size();
            // Points straight into the shared recording, which outlives the loop, so no copy is
            // made here.
            spec.payload = s.bytes.data();
            testkit::src_write(src, spec);
        }
        // The writer is destroyed inside the timed part, so whatever it does to finish its files
        // counts too. The source goes after it.
        media_channel_destroy(w, nullptr);
        media_channel_destroy(src, nullptr);
        cpu += process_cpu_ms() - c0;
        // Cleaning up is kept out of the wall time, and the CPU figure was already taken above.
        // Removing the folder lets the next iteration start without old segments.
        state.PauseTiming();
        testkit::reset();
        std::error_code ec;
        std::filesystem::remove_all(r.dir + "/ours", ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["samples"] = double(r.samples.size());
}

void BM_ffmpeg_segment_copy(benchmark::State &state) {
    recording &r = rec();
    if (!r.ok) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    // The folder must exist before ffmpeg starts, since the command only names files in it.
    std::filesystem::create_directories(r.dir + "/ffmpeg");
    // Reads the same samples from input.mp4 on disk, copies them without encoding, and cuts at the
    // same 60 s as target_duration above.
    const std::string cmd = "ffmpeg -v error -y -i " + r.input + " -c copy -f segment -segment_time 60 " +
                            r.dir + "/ffmpeg/seg%03d.mp4";
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = children_cpu_ms();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        cpu += children_cpu_ms() - c0;
        state.PauseTiming();
        std::error_code ec;
        // Deletes the segments but keeps the folder, which the next iteration writes to again.
        for (auto &e : std::filesystem::directory_iterator(r.dir + "/ffmpeg", ec))
            std::filesystem::remove(e.path(), ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["samples"] = double(r.samples.size());
}

// One 60 s segment of the recording as a file of its own.
std::string segment_file() {
    recording &r = rec();
    // Runs ffmpeg once and remembers the result. A failure is remembered as an empty path, which
    // callers must check. The 20 s copied here outlast the 10 s that the pacing benchmark plays.
    static std::string path = [&] {
        const std::string p = r.dir + "/play.mp4";
        const std::string cmd = "ffmpeg -v error -y -i " + r.input + " -t 20 -c copy " + p;
        return std::system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

// The read channel paused for 2 s: its CPU time (its thread wakes every 4 ms and finds nothing to do).
void BM_fmp4_read_paused_cpu(benchmark::State &state) {
    // rec().ok has to be tested first, because segment_file() needs the input that rec() makes.
    if (!rec().ok || segment_file().empty()) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    graph g;
    double percent = 0;
    for (auto _ : state) {
        testkit::channel_create(g.module, "t_sink", "name=p");
        media_channel *c =
            testkit::channel_create(g.module, "mp4_read", "name=p\npause=1\nsrc=" + segment_file());
        // Sampled after the channel is created, so the work done in that call is left out.
        const double c0 = process_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The real elapsed time is used because a sleep may last longer than asked. With 4 ms of
        // CPU over 2000 ms the result is 0.2 percent.
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        percent = (process_cpu_ms() - c0) * 100.0 / wall;
        media_channel_destroy(c, nullptr);
    }
    state.counters["cpu_percent"] = percent;
}

// The read channel at speed 1 for 10 s: how much later than due its samples reach the sink.
void BM_fmp4_read_pacing(benchmark::State &state) {
    if (!rec().ok || segment_file().empty()) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    graph g;
    std::vector<int64_t> late;
    for (auto _ : state) {
        testkit::reset();
        testkit::channel_create(g.module, "t_sink", "name=q");
        media_channel *c = testkit::channel_create(g.module, "mp4_read", "name=q\nsrc=" + segment_file());
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // The start tick has to be read while the channel still exists. The channel is then
        // destroyed before the deliveries are read, so it no longer sends while the list is
        // walked.
        const uint64_t start = static_cast<mp4_read_data *>(c->obj.data)->play_start_tick;
        media_channel_destroy(c, nullptr);
        // Lateness is the time since the start less the sample's time stamp. With start 5000, a
        // sample stamped 40 and delivered at 5043 is 3 ms late. The cast to a signed type lets an
        // early sample come out negative.
        for (const auto &d : testkit::deliveries("t_sink"))
            late.push_back(int64_t(d.tick - start) - d.time_stamp);
    }
    // Sorted so that percentiles can be picked by index: of 400 values, the median is taken at
    // 200, the 99th percentile at 396 and the maximum at 399.
    std::sort(late.begin(), late.end());
    if (!late.empty()) {
        state.counters["late_p50_ms"] = double(late[late.size() / 2]);
        state.counters["late_p99_ms"] = double(late[late.size() * 99 / 100]);
        state.counters["late_max_ms"] = double(late.back());
        state.counters["samples"] = double(late.size());
    }
}

}  // namespace

// Real time is used because ffmpeg works in a child process, whose CPU time is not in this
// process's own. The iteration count becomes part of the run name that main looks up.
BENCHMARK(BM_fmp4_record_index)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ffmpeg_segment_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_fmp4_read_paused_cpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_fmp4_read_pacing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Wall times of the recording pair side by side: ours divided by ffmpeg's (goal: below 1).
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    // Wall time per iteration by run name. Runs that ended in an error are left out, so main
    // prints no ratio from them.
    std::map<std::string, double> wall;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) wall[r.run_name.str()] = r.GetAdjustedRealTime();
        // The base class still prints the usual table; this class only notes the times on the way.
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // These names include the iteration count and the real_time suffix. If either changes in the
    // registrations above, the lookup finds nothing and the ratio line is not printed.
    const auto a = rep.wall.find("BM_fmp4_record_index/iterations:5/real_time"),
               b = rep.wall.find("BM_ffmpeg_segment_copy/iterations:5/real_time");
    // Both runs must be present, so filtering one out also drops this line. Both times are in
    // milliseconds, so 900 against 1500 gives 0.60 and meets the goal.
    if (a != rep.wall.end() && b != rep.wall.end() && b->second > 0)
        std::printf(
            "\nratio record 10 min into 60 s segments (wall, ours / ffmpeg -f segment) %.2f  goal < 1.00  "
            "%s\n",
            a->second / b->second, a->second < b->second ? "met" : "MISSED");
    return 0;
}
