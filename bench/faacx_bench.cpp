// The AAC channels beside their codecs alone and beside libavcodec, in one run on the same input.
//
// Decoding: the ADTS frames of a 10 s stereo 44.1 kHz stream and of a 10 s mono 16 kHz stream
// (made by the ffmpeg program at start-up) from a source through an "aac_decode" channel to a sink
// that takes the PCM, beside maacd decoding the same frames alone (goal: the channel's time at
// most 1.05 x maacd's, its overhead only; 15 repetition pairs in random order by default, so that
// the spread of the pairs stays below that) and beside libavcodec's "aac_fixed" decoder through
// its API (reported).
//
// Encoding: 60 s of 16-bit mono PCM at 16 kHz (a sine with some noise) through maace at 16 kbit/s
// in 2048-byte frames, beside libavcodec's own "aac" encoder at the same rate, channels and bit
// rate through its API (its float input converted from the same 16-bit samples in the loop).
// Both are reported as times real time; the aim is maace at 1.0 x the peer's speed or better.
//
// Times are CPU time per iteration (bench_ratio.h: the ratio lines give our time over the peer's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "faacx/_faacx.h"
#include "maacd/maacd.h"
#include "maace/maace.h"
#include "mcore/printf_ex.h"
#include "mmedia/testkit/testkit.h"

namespace {

struct stream {
    std::vector<std::string> frames;
    double seconds = 0;
    bool ok = false;
};

stream make_stream(const char *source, const char *options) {
    stream r;
    char tmpl[] = "/tmp/faacx_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    const std::string dir = tmpl, path = dir + "/in.aac";
    const std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"") + source +
                            "\" -t 10 -c:a aac " + options + " -f adts " + path;
    std::string bytes;
    if (std::system(cmd.c_str()) == 0)
        if (FILE *f = std::fopen(path.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
            std::fclose(f);
        }
    std::system(("rm -rf '" + dir + "'").c_str());
    for (size_t i = 0; i + 7 <= bytes.size();) {
        const auto *h = reinterpret_cast<const uint8_t *>(bytes.data() + i);
        const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
        if (h[0] != 0xFF || len < 7 || i + len > bytes.size()) break;
        r.frames.push_back(bytes.substr(i, len));
        i += len;
    }
    r.seconds = 10;
    r.ok = !r.frames.empty();
    return r;
}

const stream &stereo() {
    static const stream s =
        make_stream("aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t):s=44100",
                    "-b:a 128k -aac_pns 0");
    return s;
}
const stream &mono() {
    static const stream s = make_stream("sine=f=1000:r=16000", "-b:a 32k -aac_pns 0");
    return s;
}

// ---------------------------------------------------------------------------------------------
// The graph: a source of its own -> aac_decode -> a sink that counts bytes. The source writes every
// frame inside one call of its channel, so that what is measured is the samples' way through the
// graph and the channel.

uint64_t g_pcm_bytes = 0;
int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}
int64_t sink_write(media_channel *, media_istream *, media_sample *s, media_event *) {
    g_pcm_bytes += s->size;
    return 0;
}
int64_t bench_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("bench_sink"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, quiet_event,
         sink_write},
        {MEDIA_LSTR("bench_src"), len_str{0, nullptr}, MEDIA_LSTR("pack:audio/aac/adts"), quiet_event,
         nullptr},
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
        media_factory_create(mod, "faacx.a", faacx_factory_entry, nullptr);
        return mod;
    }();
    return m;
}

// The source's samples, one a frame, made before the measured loop (the source's own work, not
// the channel's); each iteration writes them all inside one call of the source channel.
struct write_job {
    media_ostream *os;
    std::vector<media_sample *> samples;
};

int64_t open_stream(media_channel *ch, void *p, media_event *ev) {
    media_type t{};
    t.major = MEDIA_LSTR("audio");
    t.minor = MEDIA_LSTR("aac/adts");
    t.format_capacity = 40;
    *static_cast<media_ostream **>(p) = media_ostream_create(ch, &t, nullptr, ev);
    return 0;
}

bool make_samples(write_job *job, const stream &s) {
    int64_t ts = 0;
    for (const std::string &f : s.frames) {
        media_sample *smp = media_sample_create(job->os->type, f.size());
        if (!smp) return false;
        std::memcpy(smp->data, f.data(), f.size());
        smp->time_stamp = ts;
        ts += 23;
        job->samples.push_back(smp);
    }
    return true;
}

int64_t write_all(media_channel *, void *p, media_event *ev) {
    auto *job = static_cast<write_job *>(p);
    for (media_sample *smp : job->samples) media_sample_write(job->os, smp, ev);
    return 0;
}

// The chain and the source's samples are made once, before the measured loop, and the stream is
// decoded again in each iteration (the decoder made by the first sample), as maacd's decoder below
// is made once: what is measured is the frames' way through the graph and the channel, without the
// making and taking down of a chain (nor the clock readings of pausing the timer around it).
// Source, decode channel and sink in a group of their own, and the source's samples of `s`.
struct decode_chain {
    media_channel *src = nullptr, *dec = nullptr, *sink = nullptr;
    write_job job{nullptr, {}};
    decode_chain(const char *group_prefix) {
        static int groups = 0;
        const std::string g = std::string("name=") + group_prefix + std::to_string(++groups);
        src = testkit::channel_create(module(), "bench_src", g);
        if (src) media_channel_call(src, open_stream, &job.os, nullptr);
        dec = testkit::channel_create(module(), "aac_decode", g);
        sink = testkit::channel_create(module(), "bench_sink", g);
    }
    bool ok() const { return job.os && dec && sink; }
    // Writes the stream once through the chain.
    void write() { media_channel_call(src, write_all, &job, nullptr); }
    ~decode_chain() {
        for (media_sample *smp : job.samples) media_sample_destroy(smp);
        for (media_channel *c : {sink, dec, src})
            if (c) media_channel_destroy(c, nullptr);
    }
};

// Every frame of `s` through maacd's decoder `d`.
void maacd_all(maacd_decoder *d, const stream &s, line_bytes &out) {
    for (const std::string &f : s.frames) {
        maac_buf in{f.size(), const_cast<char *>(f.data())}, o{out.size(), out.data()};
        maacd_decode(d, &in, &o);
    }
    benchmark::DoNotOptimize(out.data());
}

void decode_channel(benchmark::State &state, const stream &s) {
    if (!s.ok) {
        state.SkipWithError("ffmpeg could not make the input stream");
        return;
    }
    decode_chain chain("b");
    if (!chain.ok()) {
        state.SkipWithError("no chain");
        return;
    }
    if (!make_samples(&chain.job, s)) {
        state.SkipWithError("no samples");
        return;
    }
    uint64_t frames = 0;
    g_pcm_bytes = 0;
    for (auto _ : state) {
        chain.write();
        frames += s.frames.size();
    }
    if (g_pcm_bytes != frames * 2048) state.SkipWithError("PCM missing");
    state.counters["x_real_time"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void decode_maacd(benchmark::State &state, const stream &s) {
    if (!s.ok) {
        state.SkipWithError("ffmpeg could not make the input stream");
        return;
    }
    line_bytes out(6 * 2048);  // as the channel's output samples start
    uint64_t frames = 0;
    const maacd_desc desc{1, s.frames[0].size(), s.frames[0].data()};
    maacd_info info{};
    maacd_decoder *d = maacd_create(&desc, &info);
    if (!d) {
        state.SkipWithError("maacd_create failed");
        return;
    }
    for (auto _ : state) {
        maacd_all(d, s, out);
        frames += s.frames.size();
    }
    maacd_destroy(d);
    state.counters["x_real_time"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

// The channel and maacd alone in alternation, one stream each in turn, each timed by this thread's
// processor clock: a minute of a busier machine falls on both alike. The sums over all the pairs
// of all repetitions, and the ratios of blocks of 16 pairs for their spread, are printed at the end.
struct pair_sums {
    const char *label = nullptr;
    alternating_ratio channel_over_alone;
};
pair_sums g_pairs[2];

void decode_pairs(benchmark::State &state, const stream &s, pair_sums &sums) {
    if (!s.ok) {
        state.SkipWithError("ffmpeg could not make the input stream");
        return;
    }
    decode_chain chain("p");
    const maacd_desc desc{1, s.frames[0].size(), s.frames[0].data()};
    maacd_info info{};
    maacd_decoder *d = maacd_create(&desc, &info);
    if (!chain.ok() || !d || !make_samples(&chain.job, s)) {
        state.SkipWithError("no chain");
        if (d) maacd_destroy(d);
        return;
    }
    line_bytes out(6 * 2048);  // as the channel's output samples start
    for (auto _ : state) {
        const double t0 = thread_cpu_s();
        chain.write();
        const double t1 = thread_cpu_s();
        maacd_all(d, s, out);
        const double t2 = thread_cpu_s();
        sums.channel_over_alone.add(t1 - t0, t2 - t1);
    }
    maacd_destroy(d);
}

void BM_aac_decode_pairs_stereo(benchmark::State &st) {
    g_pairs[0].label = "aac_decode channel vs maacd alone, stereo 44.1k";
    decode_pairs(st, stereo(), g_pairs[0]);
}
void BM_aac_decode_pairs_mono(benchmark::State &st) {
    g_pairs[1].label = "aac_decode channel vs maacd alone, mono 16k";
    decode_pairs(st, mono(), g_pairs[1]);
}

void decode_aac_fixed(benchmark::State &state, const stream &s) {
    const AVCodec *codec = avcodec_find_decoder_by_name("aac_fixed");
    if (!s.ok || !codec) {
        state.SkipWithError("input stream or decoder missing");
        return;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    uint64_t frames = 0;
    for (auto _ : state) {
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("avcodec_open2 failed");
            avcodec_free_context(&ctx);
            break;
        }
        for (const std::string &f : s.frames) {
            pkt->data = reinterpret_cast<uint8_t *>(const_cast<char *>(f.data()));
            pkt->size = static_cast<int>(f.size());
            if (avcodec_send_packet(ctx, pkt) < 0) break;
            while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
        }
        avcodec_free_context(&ctx);
    }
    state.counters["x_real_time"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

void BM_aac_decode_channel_stereo(benchmark::State &st) {
    decode_channel(st, stereo());
}
void BM_maacd_alone_stereo(benchmark::State &st) {
    decode_maacd(st, stereo());
}
void BM_aac_fixed_stereo(benchmark::State &st) {
    decode_aac_fixed(st, stereo());
}
void BM_aac_decode_channel_mono(benchmark::State &st) {
    decode_channel(st, mono());
}
void BM_maacd_alone_mono(benchmark::State &st) {
    decode_maacd(st, mono());
}
void BM_aac_fixed_mono(benchmark::State &st) {
    decode_aac_fixed(st, mono());
}

// ---------------------------------------------------------------------------------------------
// Encoding: 60 s at 16 kHz mono, 16 kbit/s.

constexpr int kRate = 16000;
constexpr double kEncodeSeconds = 60;

const std::vector<int16_t> &talk_pcm() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(static_cast<size_t>(kRate * kEncodeSeconds));
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> noise(-500, 500);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 440 * double(i) / kRate) +
                                                   3000 * std::sin(2 * M_PI * 1250 * double(i) / kRate) +
                                                   noise(rng)));
        return v;
    }();
    return pcm;
}

void BM_maace_16k_mono(benchmark::State &state) {
    const std::vector<int16_t> &pcm = talk_pcm();
    std::vector<uint8_t> out(4096);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const maace_desc desc{16, 1, kRate, 1024, 1};
        maace_info info{};
        maace_encoder *e = maace_create(&desc, &info);
        if (!e) {
            state.SkipWithError("maace_create failed");
            return;
        }
        for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
            maac_buf in{2048, const_cast<int16_t *>(pcm.data() + at)}, o{out.size(), out.data()};
            if (maace_encode(e, &in, &o) == 0) bytes += o.len;
        }
        maace_destroy(e);
    }
    state.counters["x_real_time"] = benchmark::Counter(
        kEncodeSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / kEncodeSeconds /
                                   static_cast<double>(state.iterations() ? state.iterations() : 1);
}

void BM_libavcodec_aac_encoder_16k_mono(benchmark::State &state) {
    const std::vector<int16_t> &pcm = talk_pcm();
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        state.SkipWithError("no aac encoder");
        return;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    uint64_t bytes = 0;
    for (auto _ : state) {
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        ctx->sample_rate = kRate;
        ctx->bit_rate = 16000;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&ctx->ch_layout, 1);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("avcodec_open2 failed");
            avcodec_free_context(&ctx);
            break;
        }
        frame->nb_samples = ctx->frame_size;
        frame->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        int64_t pts = 0;
        auto drain = [&] {
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                bytes += static_cast<uint64_t>(pkt->size);
                av_packet_unref(pkt);
            }
        };
        for (size_t at = 0; at + static_cast<size_t>(ctx->frame_size) <= pcm.size(); at += ctx->frame_size) {
            av_frame_make_writable(frame);
            auto *x = reinterpret_cast<float *>(frame->data[0]);
            for (int i = 0; i < ctx->frame_size; ++i) x[i] = static_cast<float>(pcm[at + i]) / 32768.0f;
            frame->pts = pts;
            pts += ctx->frame_size;
            if (avcodec_send_frame(ctx, frame) < 0) break;
            drain();
        }
        avcodec_send_frame(ctx, nullptr);
        drain();
        av_frame_unref(frame);
        avcodec_free_context(&ctx);
    }
    state.counters["x_real_time"] = benchmark::Counter(
        kEncodeSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / kEncodeSeconds /
                                   static_cast<double>(state.iterations() ? state.iterations() : 1);
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

}  // namespace

BENCHMARK(BM_aac_decode_channel_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maacd_alone_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aac_fixed_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aac_decode_channel_mono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maacd_alone_mono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aac_fixed_mono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aac_decode_pairs_stereo)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_aac_decode_pairs_mono)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_maace_16k_mono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libavcodec_aac_encoder_16k_mono)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    printf_ex_level_set(nullptr, 1);
    // Fifteen repetitions in random order by default: the pairs of a ratio then meet the same load.
    std::vector<char *> args(argv, argv + argc);
    bool has_reps = false;
    for (int i = 1; i < argc; ++i) has_reps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=15";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!has_reps) {
        args.push_back(reps);
        args.push_back(interleave);
    }
    // Channel time over maacd's: 1.05 at most. The others are reported; for the encoder the aim is
    // maace no slower than the peer.
    bool busy = false;
    const int rc = bench_ratio_main(
        static_cast<int>(args.size()), args.data(),
        {{"aac_decode channel vs maacd alone, stereo 44.1k", "BM_aac_decode_channel_stereo",
          "BM_maacd_alone_stereo", 1.05},
         {"aac_decode channel vs maacd alone, mono 16k", "BM_aac_decode_channel_mono", "BM_maacd_alone_mono",
          1.05},
         {"aac_decode channel vs aac_fixed, stereo 44.1k", "BM_aac_decode_channel_stereo",
          "BM_aac_fixed_stereo", 0},
         {"aac_decode channel vs aac_fixed, mono 16k", "BM_aac_decode_channel_mono", "BM_aac_fixed_mono", 0},
         {"maace vs libavcodec aac encoder, 16k mono 16k", "BM_maace_16k_mono",
          "BM_libavcodec_aac_encoder_16k_mono", 1.0}},
        false, &busy);
    // The alternating pairs: the ratio of the sums, and the spread of the 16-pair blocks.
    for (pair_sums &p : g_pairs) {
        const alternating_ratio &r = p.channel_over_alone;
        if (!p.label || !r.ready()) continue;
        const double ratio = r.ratio();
        std::printf(
            "ratio %-44s %6.3f  [%5.3f .. %5.3f]  goal <= 1.05  %s (processor time of %zu alternating "
            "pairs; [10th .. 90th percentile of %zu blocks of 16]; load now %.2f, %s)\n",
            p.label, ratio, r.low(), r.high(), ratio <= 1.05 ? "met" : "MISSED", r.blocks() * 16, r.blocks(),
            bench_load_now(), busy ? "busy" : "quiet");
    }
    std::fflush(stdout);
    return rc;
}
