// AAC-LC decoding speed: our fixed-point decoder beside libavcodec's AAC decoders (float and
// fixed point), on the same ADTS frames of a 10 s stereo 44.1 kHz stream that the ffmpeg
// command-line encoder makes at start-up. The ratio lines at the end give our time over each
// peer's with the goal beside it; "portable" runs our decoder with the processor-specific
// paths switched off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/bench_ratio.h"
#include "maacd/aacdec.h"
#include "maacd/aacdec_internal.h"

namespace {

// Holds the whole input twice over: `bytes` goes to our decoder as one run, while `frames` cuts
// the same bytes into packets for libavcodec. The offsets index `bytes`, so they hold only while
// it stays unchanged.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> frames;  // offset, length of each ADTS frame
    bool ok = false;
};

const Stream &stream() {
    // The static initialiser runs ffmpeg on the first call alone, and the benchmarks call this
    // before their timed loops, so the encoding is not measured. A failure is kept too: `ok` stays
    // false and the benchmarks skip.
    static Stream s = [] {
        Stream r;
        char tmpl[] = "/tmp/maacd_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return r;
        std::string dir = tmpl, path = dir + "/in.aac";
        std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
            "\"aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t):s=44100\" "
            "-t 10 -c:a aac -b:a 128k -f adts " +
            path;
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream f(path, std::ios::binary);
            r.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::system(("rm -rf '" + dir + "'").c_str());
        // Seven bytes is the shortest ADTS header, so the loop stops before it could read past the
        // end.
        for (size_t i = 0; i + 7 <= r.bytes.size();) {
            const uint8_t *h = r.bytes.data() + i;
            // The 13-bit length spans three bytes and counts the header as well. With low bits 0
            // in h[3], h[4] = 46 and h[5] = 0x7F it is 46 * 8 + 3 = 371, and the next frame starts
            // 371 bytes on.
            size_t len = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
            // Refusing a length below 7 also guarantees that `i` advances; a frame cut off at the
            // end is left out.
            if (h[0] != 0xFF || len < 7 || i + len > r.bytes.size()) break;
            r.frames.emplace_back(i, len);
            i += len;
        }
        r.ok = !r.frames.empty();
        return r;
    }();
    return s;
}

void BM_maacd_decode(benchmark::State &state) {
    const Stream &s = stream();
    if (!s.ok) {
        state.SkipWithError("ffmpeg could not make the input stream");
        return;
    }
    std::vector<int16_t> out(AACDEC_MAX_CHANNELS * 1024);
    int64_t blocks = 0;
    for (auto _ : state) {
        // A new decoder for each pass carries no state over from the stream's end to its start.
        // Its set-up is timed, as it is for libavcodec below.
        aacdec_handle *h = aacdec_create();
        const uint8_t *p = s.bytes.data();
        int32_t left = static_cast<int32_t>(s.bytes.size());
        while (left > 0 && aacdec_decode(h, &p, &left, out.data()) == 0) ++blocks;
        aacdec_destroy(h);
        benchmark::DoNotOptimize(out.data());
    }
    // `blocks` sums over all passes; 10 s at 44.1 kHz is about 441000 / 1024, or 431 blocks a
    // pass.
    state.SetItemsProcessed(blocks);
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}

void BM_maacd_decode_portable(benchmark::State &state) {
    // The switch outlives this benchmark, so the old setting is put back for those that run later.
    bool old = aacdec__accel_set(false);
    BM_maacd_decode(state);
    aacdec__accel_set(old);
}

void bm_libavcodec(benchmark::State &state, const char *decoder) {
    const Stream &s = stream();
    const AVCodec *codec = avcodec_find_decoder_by_name(decoder);
    if (!s.ok || !codec) {
        state.SkipWithError("input stream or decoder missing");
        return;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t blocks = 0;
    for (auto _ : state) {
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("avcodec_open2 failed");
            avcodec_free_context(&ctx);
            break;
        }
        for (auto [off, len] : s.frames) {
            // The packet only borrows these bytes: it has no buffer reference, so freeing it
            // leaves the stream intact.
            pkt->data = const_cast<uint8_t *>(s.bytes.data() + off);
            pkt->size = static_cast<int>(len);
            // Takes out every frame that is ready before the next packet is sent.
            if (avcodec_send_packet(ctx, pkt) < 0) break;
            while (avcodec_receive_frame(ctx, frame) == 0) ++blocks;
        }
        avcodec_free_context(&ctx);
    }
    state.SetItemsProcessed(blocks);
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

void BM_libavcodec_aac(benchmark::State &state) {
    bm_libavcodec(state, "aac");
}
void BM_libavcodec_aac_fixed(benchmark::State &state) {
    bm_libavcodec(state, "aac_fixed");
}

}  // namespace

BENCHMARK(BM_maacd_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_maacd_decode_portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libavcodec_aac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libavcodec_aac_fixed)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // The benchmark names must match the registered ones. At 12 ms against 10 ms the ratio is 1.2,
    // over a goal of 1.0 but within 1.5.
    return bench_ratio_main(
        argc, argv,
        {{"aac_lc_decode vs libavcodec aac_fixed", "BM_maacd_decode", "BM_libavcodec_aac_fixed", 1.0},
         {"aac_lc_decode vs libavcodec aac (float)", "BM_maacd_decode", "BM_libavcodec_aac", 1.5}});
}
