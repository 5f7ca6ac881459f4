// Writing a 10-minute recording (H.264 at 2 Mbit/s and AAC-LC 16 kHz, samples already in memory)
// into an MP4 file with our writer, beside what a user would do instead: remux the same samples
// with `ffmpeg -c copy`. The samples come from a 10 s clip that ffmpeg encodes at start-up and
// loops to 10 minutes; both write into the same folder. Then the same while the file is kept
// readable through a kill every second of its media, as a recorder keeps it: ours on a clock
// that moves with the samples (the header published each second: into the reserve while it fits
// there, then into the journal), ffmpeg's as a fragmented file with a fragment a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mcore/mtime.h"
#include "mmp4/mp4_lib.h"

namespace {

struct sample {
    std::vector<uint8_t> bytes;
    uint64_t tick;
    bool key;
    bool video;
};

struct recording {
    std::string dir, input;
    std::vector<sample> samples;  // interleaved in time order
    std::vector<std::vector<uint8_t>> sps, pps;
    uint8_t asc[2] = {0x14, 0x08};
    uint64_t bytes = 0;
    bool ok = false;
    ~recording() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

bool load_track(mp4_file *f, const char *media, bool video, std::vector<sample> &out) {
    mp4_track *t = mp4_file_open_track(f, media, std::strlen(media));
    if (!t) return false;
    std::vector<uint8_t> buf(4 << 20);
    for (uint64_t n = 1;; ++n) {
        mp4_sample_info info{};
        if (mp4_track_sample_read(t, n, buf.size(), buf.data(), &info) != 0) return n > 1;
        out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + long(info.size)), info.time_ms,
                       video && info.is_sync != 0, video});
        if (info.is_last) return true;
    }
}

const recording &rec() {
    static recording r = [] {
        recording x;
        char tmpl[] = "/tmp/mp4_write_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return x;
        x.dir = tmpl;
        const std::string clip = x.dir + "/clip.mp4";
        x.input = x.dir + "/input.mp4";
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
            "sine=sample_rate=16000 -t 10 "
            "-vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast -profile:v baseline -b:v 2M -maxrate 2M "
            "-bufsize 2M -g 50 -c:a aac -ac 1 -b:a 32k " +
            clip + " && ffmpeg -v error -y -stream_loop 59 -i " + clip + " -c copy " + x.input;
        if (std::system(cmd.c_str()) != 0) return x;
        mp4_file *f = mp4_file_create(x.input.c_str(), "rb", 2);
        if (!f) return x;
        std::vector<sample> v, a;
        const bool loaded = load_track(f, "h264", true, v) && load_track(f, "aac", false, a);
        for (const mp4_h264_data *d = f->h264.sps.list; d;
             d = d->next == f->h264.sps.list ? nullptr : d->next)
            x.sps.emplace_back(d->data, d->data + d->len);
        for (const mp4_h264_data *d = f->h264.pps.list; d;
             d = d->next == f->h264.pps.list ? nullptr : d->next)
            x.pps.emplace_back(d->data, d->data + d->len);
        if (f->aac.adts.list) std::memcpy(x.asc, f->aac.adts.list->data, 2);
        mp4_file_destroy(f);
        if (!loaded) return x;
        size_t i = 0, k = 0;
        while (i < v.size() || k < a.size()) {
            const bool take_video = k >= a.size() || (i < v.size() && v[i].tick <= a[k].tick);
            x.samples.push_back(std::move(take_video ? v[i++] : a[k++]));
            x.bytes += x.samples.back().bytes.size();
        }
        x.ok = !x.samples.empty() && !x.sps.empty() && !x.pps.empty();
        return x;
    }();
    return r;
}

// The clock of the writer publishing each second of its media: the tick of the sample written.
std::atomic<int64_t> g_media_ms{0};
void media_clock(int64_t *sec, int64_t *usec) {
    const int64_t ms = 1700000000000 + g_media_ms.load();
    *sec = ms / 1000;
    *usec = ms % 1000 * 1000;
}

void write_ours(benchmark::State &state, bool clocked) {
    const recording &r = rec();
    if (!r.ok) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    // The configuration rings the writer reads.
    std::vector<mp4_h264_data> sets(r.sps.size() + r.pps.size());
    mp4_h264_conf h264{};
    size_t j = 0;
    for (int ring = 0; ring < 2; ++ring)
        for (const auto &s : ring == 0 ? r.sps : r.pps) {
            mp4_h264_data &d = sets[j++];
            d.data = const_cast<uint8_t *>(s.data());
            d.len = s.size();
            mp4_h264_ring &rg = ring == 0 ? h264.sps : h264.pps;
            if (!rg.list) {
                d.prev = d.next = &d;
                rg.list = &d;
            } else {
                d.prev = rg.list->prev;
                d.next = rg.list;
                rg.list->prev->next = &d;
                rg.list->prev = &d;
            }
            ++rg.count;
        }
    uint8_t asc[2] = {r.asc[0], r.asc[1]};
    mp4_aac_data aac_rec{};
    aac_rec.prev = aac_rec.next = &aac_rec;
    aac_rec.data = asc;
    aac_rec.len = 2;
    mp4_aac_conf aac{{1, &aac_rec}};
    const std::string out = r.dir + "/ours.mp4";
    for (auto _ : state) {
        mp4_file *f = mp4_file_create(out.c_str(), "wb+", 3);
        mp4_track *vt = nullptr, *at = nullptr;
        for (const sample &s : r.samples) {
            mp4_track *&t = s.video ? vt : at;
            if (!t)
                t = s.video ? mp4_file_create_track(f, &h264, nullptr, "h264", 4)
                            : mp4_file_create_track(f, nullptr, &aac, "aac", 3);
            mp4_sample m{s.bytes.size(), s.bytes.data(), s.key ? 1u : 0u, s.tick};
            if (clocked) g_media_ms = int64_t(s.tick);
            mp4_file_write_sample(t, &m);
        }
        if (mp4_file_destroy(f) != 0) {
            state.SkipWithError("the writer failed");
            break;
        }
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
    state.counters["samples"] = double(r.samples.size());
}

void BM_mp4_writer(benchmark::State &state) {
    write_ours(state, false);
}

void BM_mp4_writer_published_every_second(benchmark::State &state) {
    mtime_source_set(media_clock);
    write_ours(state, true);
    mtime_source_set(nullptr);
}

void ffmpeg_remux(benchmark::State &state, const std::string &options) {
    const recording &r = rec();
    if (!r.ok) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    const std::string out = r.dir + "/ffmpeg.mp4";
    const std::string cmd = "ffmpeg -v error -y -i " + r.input + " -c copy " + options + " -f mp4 " + out;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
    state.counters["samples"] = double(r.samples.size());
}

}  // namespace

void BM_ffmpeg_copy_remux(benchmark::State &state) {
    ffmpeg_remux(state, "");
}

void BM_ffmpeg_copy_remux_fragment_every_second(benchmark::State &state) {
    ffmpeg_remux(state, "-movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000");
}

BENCHMARK(BM_mp4_writer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ffmpeg_copy_remux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_mp4_writer_published_every_second)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ffmpeg_copy_remux_fragment_every_second)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
