// Sound: the capture-side processor beside the same speexdsp calls made directly (echo
// cancellation and preprocessing of 256-sample frames at 16 kHz), the 10-band equaliser on 44.1 kHz
// stereo, one frame through the audio devices beside a plain memcpy ring, and the pace of the ALSA
// road through the file plugin. Real-time factors are seconds of sound per second of CPU ("rtf").
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "maud_process/maud_process.h"
#include "mdsp/mdsp.h"
#include "platform/audio/testing_alsa_file.h"
#include "platform/audio/voice_unit.h"
#include "platform/audio/voice_unit_virtual.h"

namespace {

constexpr int kFrame = 256;
constexpr int kRate = 16000;
constexpr size_t kSeconds = 10;

// 10 s of far-end sound (noise under a syllable-like envelope), its echo 40 ms later at -6 dB,
// and near-end sound in the second half.
struct Signals {
    std::vector<int16_t> far, mic;
    Signals() {
        const size_t n = kSeconds * kRate;
        const std::vector<unsigned char> a = lcg_bytes(n, 1), b = lcg_bytes(n, 2);
        far.resize(n);
        mic.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * double(i) / kRate);
            far[i] = int16_t((int(a[i]) - 128) * 40 * env);
        }
        for (size_t i = 0; i < n; ++i) {
            const double near = i > n / 2 ? (int(b[i]) - 128) * 20.0 : 0;
            mic[i] = int16_t((i >= 640 ? 0.5 * far[i - 640] : 0) + near);
        }
    }
};

const Signals &signals() {
    static Signals s;
    return s;
}

void set_rtf(benchmark::State &state, double seconds_per_iteration) {
    state.counters["rtf"] =
        benchmark::Counter(double(state.iterations()) * seconds_per_iteration, benchmark::Counter::kIsRate);
}

// One played and one captured frame per iteration, through the processor.
void BM_process_push(benchmark::State &state) {
    const Signals &s = signals();
    maud_process *p = maud_process_create("bench", MAUD_PROCESS_AEC | MAUD_PROCESS_ANS, kRate, 16, kFrame);
    std::vector<int16_t> frame(kFrame), played(kFrame);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(played.data(), s.far.data() + at, kFrame * 2);
        std::memcpy(frame.data(), s.mic.data() + at, kFrame * 2);
        maud_process_push(p, 1, kFrame * 2, frame.data(), 0);
        maud_process_push(p, 0, kFrame * 2, played.data(), 0);
        benchmark::DoNotOptimize(frame.data());
        at = (at + kFrame) % (s.far.size() - kFrame);
    }
    set_rtf(state, double(kFrame) / kRate);
    maud_process_destroy(p);
}

// The same speexdsp states and calls, made directly.
void BM_speex_direct(benchmark::State &state) {
    const Signals &s = signals();
    SpeexEchoState *echo = speex_echo_state_init(kFrame, kRate / 10);
    spx_int32_t rate = kRate, on = 1, off = 0;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState *pre = speex_preprocess_state_init(kFrame, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<int16_t> frame(kFrame), played(kFrame), out(kFrame);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(played.data(), s.far.data() + at, kFrame * 2);
        std::memcpy(frame.data(), s.mic.data() + at, kFrame * 2);
        speex_echo_capture(echo, frame.data(), out.data());
        std::memcpy(frame.data(), out.data(), kFrame * 2);
        speex_preprocess_run(pre, frame.data());
        speex_echo_playback(echo, played.data());
        benchmark::DoNotOptimize(frame.data());
        at = (at + kFrame) % (s.far.size() - kFrame);
    }
    set_rtf(state, double(kFrame) / kRate);
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}

// The 10-band equaliser on 1024 stereo sample frames at 44.1 kHz per iteration.
void BM_eq_10_bands_44k_stereo(benchmark::State &state) {
    maud_eq__reset();
    maud_eq_set_bands(10);
    for (int c = 0; c < 2; ++c) {
        maud_eq_set_preamp(c, 1);
        for (int b = 0; b < 10; ++b) maud_eq_set_gain(b, c, 0.1f * float(b % 4));
    }
    const std::vector<unsigned char> bytes = lcg_bytes(2048, 3);
    std::vector<int16_t> block(2048);
    for (auto _ : state) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t((int(bytes[i]) - 128) * 64);
        maud_eq_process(block.data(), int64_t(block.size() * 2), 44100, 2);
        benchmark::DoNotOptimize(block.data());
    }
    set_rtf(state, 1024.0 / 44100);
    maud_eq__reset();
}

mdsp_desc device(char mode) {
    mdsp_desc d{};
    d.mod[0] = mode;
    d.frame_samples = kFrame;
    d.frame_counts = 31;
    return d;
}

// Destroys a device while a thread plays the audio thread, which acknowledges the close.
void destroy_stepping(mdsp_device *dev) {
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            au_virtual_cycle(kFrame, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    mdsp_destroy(dev);
    done = true;
    audio.join();
}

// The render callback the unit was given, as the audio thread calls it.
au_callback render_callback() {
    for (const au_property_call &c : au_debug_property_calls())
        if (c.id == AU_PROP_SET_RENDER_CALLBACK) return c.callback;
    return {};
}

// One frame written to the speaker and pulled by the render callback.
void BM_mdsp_speaker_frame(benchmark::State &state) {
    au_backend_set("virtual");
    au_debug_reset();
    mdsp_desc d = device('w');
    mdsp_device *spk = mdsp_create(&d);
    const au_callback cb = render_callback();
    std::vector<int16_t> in(kFrame, 5), out(kFrame);
    if (!spk || !cb.proc || mdsp_write(spk, kFrame * 2, in.data(), 0) != 0) {
        state.SkipWithError("no speaker");
        return;
    }
    au_virtual_output(kFrame, 0);  // the first write started it; the ring is empty again
    uint32_t flags = 0;
    const au_time_stamp ts{0, 0};
    for (auto _ : state) {
        mdsp_write(spk, kFrame * 2, in.data(), 0);
        au_buffer_list list{1, {{1, kFrame * 2, out.data()}}};
        cb.proc(cb.ref, &flags, &ts, 0, kFrame, &list);
        benchmark::DoNotOptimize(out.data());
    }
    destroy_stepping(spk);
}

// One frame captured by the unit (the virtual device's step included) and read.
void BM_mdsp_microphone_frame(benchmark::State &state) {
    au_backend_set("virtual");
    au_virtual_reset();
    mdsp_desc d = device('r');
    mdsp_device *mic = mdsp_create(&d);
    std::vector<int16_t> buf(kFrame);
    if (!mic) {
        state.SkipWithError("no microphone");
        return;
    }
    std::thread first([&] { mdsp_read(mic, kFrame * 2, buf.data(), nullptr); });
    for (int i = 0; i < 1000 && au_virtual_input(kFrame, 0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first.join();
    for (auto _ : state) {
        au_virtual_input(kFrame, 0);
        mdsp_read(mic, kFrame * 2, buf.data(), nullptr);
        benchmark::DoNotOptimize(buf.data());
    }
    destroy_stepping(mic);
}

// The peer: a ring of 31 frames under a mutex, one frame copied in and one copied out.
void BM_memcpy_ring_frame(benchmark::State &state) {
    std::mutex m;
    std::vector<int16_t> ring(31 * kFrame), in(kFrame, 5), out(kFrame);
    size_t w = 0, r = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lk(m);
            std::memcpy(ring.data() + w * kFrame, in.data(), kFrame * 2);
            w = (w + 1) % 31;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            std::memcpy(out.data(), ring.data() + r * kFrame, kFrame * 2);
            r = (r + 1) % 31;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// 2.048 s of sound read from the microphone on ALSA's file plugin, which the clock paces: the
// wall time beside the sound's length.
void BM_alsa_file_pace_2s(benchmark::State &state) {
    std::vector<int16_t> in(32768);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i);
    platform::testing::AlsaFileDevice files(in);
    if (!files.activate()) {
        state.SkipWithError("no ALSA file device");
        return;
    }
    for (auto _ : state) {
        mdsp_desc d = device('r');
        mdsp_device *mic = mdsp_create(&d);
        std::vector<int16_t> buf(1024);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; mic && i < 32; ++i) mdsp_read(mic, 2048, buf.data(), nullptr);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        state.counters["off_ms"] = (s - 2.048) * 1000;
        if (mic) mdsp_destroy(mic);
    }
    au_backend_set("virtual");
}

BENCHMARK(BM_process_push);
BENCHMARK(BM_speex_direct);
BENCHMARK(BM_eq_10_bands_44k_stereo);
BENCHMARK(BM_mdsp_speaker_frame);
BENCHMARK(BM_mdsp_microphone_frame);
BENCHMARK(BM_memcpy_ring_frame);
BENCHMARK(BM_alsa_file_pace_2s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return bench_ratio_main(
        argc, argv,
        {{"processor push / speexdsp direct", "BM_process_push", "BM_speex_direct", 1.0 / 0.95},
         {"mdsp speaker frame / memcpy ring", "BM_mdsp_speaker_frame", "BM_memcpy_ring_frame", 0},
         {"mdsp microphone frame / memcpy ring", "BM_mdsp_microphone_frame", "BM_memcpy_ring_frame", 0}});
}
