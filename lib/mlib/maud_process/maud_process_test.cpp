/*
 * Drives processors through create, push and destroy, and the process-wide equaliser through
 * coefficient selection and in-place filtering, comparing samples with values worked out
 * beforehand. Input is seeded noise or a sine, so a run can be repeated and a changed sample is
 * the doing of the code under test. The processor tests push single frames and look at the same
 * buffer afterwards, because captured frames are treated in place. The equaliser keeps its
 * settings and histories between calls, so the tests that run it share a fixture that resets them
 * on both sides.
 */
#include "maud_process/maud_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace {

using test_support::log_capture;

// Samples, not bytes: a push has to carry 512 bytes, which is 16 ms at 16000 Hz.
constexpr int64_t kFrame = 256;

// The seed fixes the sequence, so equal seeds give equal frames and tests use different seeds for
// unrelated ones. The amplitude has to fit 16 bits, since the cast does not clamp.
std::vector<int16_t> noise(size_t n, int amplitude, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> v(n);
    for (auto &s : v) s = int16_t(d(gen));
    return v;
}

// Sum of squares from sample `from` on, which lets a caller leave out the stretch where a filter
// is still settling.
double energy(const std::vector<int16_t> &v, size_t from = 0) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
}

// Each case spoils one argument of an otherwise good push, so each -1 has a single cause. The
// length must match exactly: 511 and 513 bytes are both refused for a 512-byte frame.
TEST(MaudProcess, BadPushesLeaveTheFrameAlone) {
    log_capture log;
    maud_process *p = maud_process_create("t", MAUD_PROCESS_AEC | MAUD_PROCESS_ANS, 16000, 16, kFrame);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p->tag, "adpc\0\0\0\0", 8), 0);
    std::vector<int16_t> frame = noise(kFrame, 8000, 1), copy = frame;
    struct Case {
        const char *what;
        maud_process *proc;
        int64_t len;
        void *data;
    } cases[] = {
        {"one byte short", p, kFrame * 2 - 1, frame.data()},
        {"one byte long", p, kFrame * 2 + 1, frame.data()},
        {"no data", p, kFrame * 2, nullptr},
        {"no processor", nullptr, kFrame * 2, frame.data()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maud_process_push(c.proc, 1, c.len, c.data, 0), -1);
        EXPECT_EQ(frame, copy);
    }
    // One log line per refused push. The counts are read before the calls below, which may log
    // failures of their own.
    EXPECT_EQ(log.count("maud_process_push(proc["), std::size(cases));
    EXPECT_EQ(log.count("failed with invalid param."), std::size(cases));
    EXPECT_EQ(maud_process_destroy(p), 0);
    EXPECT_EQ(maud_process_destroy(nullptr), -1);
    // One bad value per row: 8-bit samples, a rate of 0, a frame of 0 samples.
    const struct {
        int64_t rate, bits, samples;
    } bad[] = {{16000, 8, kFrame}, {0, 16, kFrame}, {16000, 16, 0}};
    for (auto &b : bad) EXPECT_EQ(maud_process_create("x", 0, b.rate, b.bits, b.samples), nullptr);
}

// The captured frame is a copy of the played one, which is what a canceller would remove. If its
// output reached the caller without a preprocessor, the frames would differ.
TEST(MaudProcess, EchoCancellerWithoutPreprocessorLeavesCapturedFrames) {
    maud_process *p = maud_process_create("aec only", MAUD_PROCESS_AEC, 16000, 16, kFrame);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->echo, nullptr);
    ASSERT_EQ(p->pre, nullptr);
    for (unsigned k = 0; k < 8; ++k) {
        std::vector<int16_t> played = noise(kFrame, 8000, 10 + k);
        std::vector<int16_t> captured = played, copy = captured;  // all echo
        ASSERT_EQ(maud_process_push(p, 1, kFrame * 2, captured.data(), 0), 0);
        ASSERT_EQ(maud_process_push(p, 0, kFrame * 2, played.data(), 0), 0);
        EXPECT_EQ(captured, copy);
    }
    EXPECT_EQ(maud_process_destroy(p), 0);
}

TEST(MaudProcess, PreprocessorTreatsCapturedFrames) {
    // Noise suppression on steady white noise: after a second it takes most of it away.
    maud_process *p = maud_process_create("ans", MAUD_PROCESS_ANS, 16000, 16, kFrame);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->echo, nullptr);
    ASSERT_NE(p->pre, nullptr);
    std::vector<int16_t> in, out;
    // 125 frames of 256 samples are 32000 samples, two seconds at 16000 Hz. Input and output are
    // gathered in step, so the same index means the same moment in both.
    for (unsigned k = 0; k < 125; ++k) {
        std::vector<int16_t> f = noise(kFrame, 3000, 100 + k);
        in.insert(in.end(), f.begin(), f.end());
        ASSERT_EQ(maud_process_push(p, 1, kFrame * 2, f.data(), 0), 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    // Starts at sample 16000 to skip the first second, in which the suppressor is still learning
    // the noise. More than 6 dB means that less than about a quarter of the energy is left.
    const double db = 10 * std::log10(energy(in, 16000) / energy(out, 16000));
    EXPECT_GT(db, 6.0);
    EXPECT_EQ(maud_process_destroy(p), 0);
}

TEST(MaudProcess, UsesAndTheRing) {
    const int64_t before = maud_process__count();
    maud_process *a = maud_process_create("a", 0, 16000, 16, kFrame);
    maud_process *b = maud_process_create("b", 0, 16000, 16, kFrame);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(maud_process__count(), before + 2);
    // With only these two in the ring, each is the other's neighbour. The links hold only if the
    // ring was empty before, while the counts are relative to `before`.
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_STREQ(a->name.data, "a");
    // Brings the uses to two, so the first destroy only counts down and the tag of `a` may still
    // be read after it. The second one releases the processor.
    ASSERT_EQ(maud_process_use(a), 0);
    EXPECT_EQ(maud_process_destroy(a), 0);  // one use left
    EXPECT_EQ(maud_process__count(), before + 2);
    EXPECT_EQ(std::memcmp(a->tag, "adpc", 4), 0);
    EXPECT_EQ(maud_process_destroy(a), 0);  // released
    EXPECT_EQ(maud_process__count(), before + 1);
    // The last one left is its own neighbour in both directions; the ring has no null ends.
    EXPECT_EQ(b->next, b);
    EXPECT_EQ(b->prev, b);
    EXPECT_EQ(maud_process_destroy(b), 0);
    EXPECT_EQ(maud_process__count(), before);
}

// Four dumps that ffprobe reads as 16 kHz mono 16-bit, holding the frames pushed.
TEST(MaudProcess, DumpsAtTheFourPoints) {
    test_support::temp_dir dir("maud_process_dump");
    ASSERT_FALSE(dir.path.empty());
    // Both variables are set before the processor is made and removed before the first push, so
    // the dumps have to be decided on at creation. Removing them also keeps later tests from
    // writing dumps.
    setenv("wave_log", (dir.path + "/").c_str(), 1);
    setenv("wave_log_module", "lib.mlib.maud_process.maud_process", 1);
    maud_process *p =
        maud_process_create("dump", MAUD_PROCESS_AEC | MAUD_PROCESS_ANS | MAUD_PROCESS_EQ, 16000, 16, kFrame);
    unsetenv("wave_log");
    unsetenv("wave_log_module");
    ASSERT_NE(p, nullptr);
    std::vector<int16_t> raw_in, played_in;
    for (unsigned k = 0; k < 10; ++k) {
        std::vector<int16_t> played = noise(kFrame, 5000, 200 + k), captured = noise(kFrame, 5000, 300 + k);
        // The input is saved before the push, because the captured frame is overwritten in place
        // and the raw dump must match what went in.
        raw_in.insert(raw_in.end(), captured.begin(), captured.end());
        played_in.insert(played_in.end(), played.begin(), played.end());
        ASSERT_EQ(maud_process_push(p, 0, kFrame * 2, played.data(), 0), 0);
        ASSERT_EQ(maud_process_push(p, 1, kFrame * 2, captured.data(), 0), 0);
    }
    // The release comes before the files are read, so that the dumps are complete.
    EXPECT_EQ(maud_process_destroy(p), 0);
    const auto files = test_support::files_with_suffix(dir.path, ".wav");
    ASSERT_EQ(files.size(), 4u);
    for (const char *type : {"play.out", "capt.raw", "capt.aec", "capt.eq"}) {
        SCOPED_TRACE(type);
        std::string file;
        for (auto &f : files)
            if (f.find(std::string("-") + type + "-") != std::string::npos) file = f;
        ASSERT_FALSE(file.empty());
        int rc = -1;
        const std::string probe = test_support::run(
            "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of "
            "default=nw=1 '" +
                file + "'",
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
        // Ten frames of 256 samples in each dump, the captured and the played ones alike.
        EXPECT_NE(probe.find("duration_ts=2560"), std::string::npos) << probe;
        const std::string bytes = test_support::read_file(file);
        // A 44-byte WAV header and 2560 samples of 2 bytes, 5164 bytes in all.
        ASSERT_EQ(bytes.size(), 44u + 2560 * 2);
        // These two points come before any treatment, so their samples must equal the input bit
        // for bit. The other two hold processed sound and are checked for format and length only.
        if (std::string(type) == "capt.raw" || std::string(type) == "play.out") {
            const std::vector<int16_t> &want = std::string(type) == "capt.raw" ? raw_in : played_in;
            EXPECT_EQ(std::memcmp(bytes.data() + 44, want.data(), want.size() * 2), 0);
        }
    }
}

// ---- equaliser -------------------------------------------------------------------------------

// |H| of one band at `f` Hz.
double gain_at(const maud_eq_coeffs &c, double f, double fs) {
    // Puts z = e^(j 2 pi f / fs) into the band's difference equation: H = alpha (1 - z^-2) / (1 -
    // gamma z^-1 + beta z^-2). The numerator is 0 at 0 Hz and at half the rate, so a band passes
    // neither.
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / fs), z2 = z1 * z1;
    return std::abs(double(c.alpha) * (1.0 - z2) / (1.0 - double(c.gamma) * z1 + double(c.beta) * z2));
}

TEST(MaudEq, SetSelection) {
    struct Case {
        int64_t bands, rate, alt;
        int64_t want_bands, same_rate;  // the set equals the one of same_rate
    } cases[] = {
        {15, 16000, 0, 15, 44100}, {31, 8000, 0, 31, 44100},  {10, 16000, 1, 10, 44100},
        {31, 11025, 0, 10, 11025}, {25, 22050, 0, 10, 22050}, {0, 48000, 0, 10, 48000},
        {7, 44100, 0, 10, 44100},  {25, 48000, 0, 25, 48000},
    };
    // `n` and `m` are separate copies because each call overwrites the count it gets: 31 bands at
    // 11025 Hz go in as 31 and come back as 10. Comparing pointers shows that two rates share one
    // table, not just equal values.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.bands));
        int64_t n = c.bands, m = c.bands;
        const maud_eq_coeffs *set = maud_eq_coeffs_select(&n, c.rate, c.alt);
        EXPECT_EQ(n, c.want_bands);
        EXPECT_EQ(set, maud_eq_coeffs_select(&m, c.same_rate, c.alt));
    }
    int64_t a = 10, b = 10;
    EXPECT_NE(maud_eq_coeffs_select(&a, 44100, 0), maud_eq_coeffs_select(&b, 44100, 1));
    EXPECT_NE(maud_eq_coeffs_select(&a, 44100, 0), maud_eq_coeffs_select(&b, 48000, 0));
}

// Every band of the twelve sets peaks at 0 dB at its centre and lets less through at its
// neighbours' centres: about half where the centres are spaced by the bandwidth (the ISO sets),
// less than at the centre where they crowd (the alternative centres, the top bands squeezed
// under half the rate of 11025 and 22050 Hz).
TEST(MaudEq, EveryBandPeaksAtItsCentre) {
    const struct {
        int64_t rate, bands, alt;
    } sets[] = {{11025, 10, 0}, {22050, 10, 0}, {48000, 10, 0}, {48000, 10, 1},
                {48000, 15, 0}, {48000, 25, 0}, {48000, 31, 0}, {44100, 10, 0},
                {44100, 10, 1}, {44100, 15, 0}, {44100, 25, 0}, {44100, 31, 0}};
    for (auto &s : sets) {
        int64_t n = s.bands;
        const maud_eq_coeffs *c = maud_eq_coeffs_select(&n, s.rate, s.alt);
        const double *f = maud_eq_centres(&n, s.rate, s.alt);
        // Picks the limit for the neighbours below: 0.6 for the evenly spaced sets, 0.99 for the
        // crowded ones, where a neighbour's centre still lies near the peak.
        const bool spaced = !s.alt && s.rate >= 44100;
        for (int64_t b = 0; b < n; ++b) {
            SCOPED_TRACE(std::to_string(s.rate) + "/" + std::to_string(s.bands) + (s.alt ? " alt" : "") +
                         " band " + std::to_string(b) + " at " + std::to_string(f[b]) + " Hz");
            ASSERT_LT(f[b], s.rate / 2.0);
            EXPECT_NEAR(gain_at(c[b], f[b], double(s.rate)), 1.0, 0.01);
            // The first and the last band have one neighbour each; the index outside the set is
            // skipped.
            for (int64_t other : {b - 1, b + 1}) {
                if (other < 0 || other >= n) continue;
                EXPECT_LT(gain_at(c[b], f[other], double(s.rate)), spaced ? 0.6 : 0.99)
                    << "at band " << other;
            }
        }
    }
}

// Resets before each test for a known start, and after it so that no gain or history reaches a
// later test. After a reset preamplification is 0, so the tests set it themselves before they
// filter.
class MaudEqState : public ::testing::Test {
  protected:
    void SetUp() override { maud_eq__reset(); }
    void TearDown() override { maud_eq__reset(); }
};

// Integer division gives the expected values: 7 becomes 1 and -7 becomes -1, where an arithmetic
// shift by two would give -2. The extremes 32767 and -32768 become 8191 and -8192.
TEST_F(MaudEqState, ZeroGainsGiveAQuarterTruncatedTowardZero) {
    ASSERT_EQ(maud_eq_set_preamp(0, 1), 0);
    ASSERT_EQ(maud_eq_set_preamp(1, 1), 0);
    std::vector<int16_t> s = {0, 1, 3, 4, 5, 7, -1, -3, -4, -5, -7, 32767, -32768, 1001, -1001, 12345};
    const std::vector<int16_t> in = s;
    // The second round reads the same 16 samples as 8 interleaved pairs. With both channels set
    // alike the result must be the same.
    for (int64_t channels : {1, 2}) {
        s = in;
        EXPECT_EQ(maud_eq_process(s.data(), int64_t(s.size() * 2), 44100, channels), int64_t(s.size() * 2));
        for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], int16_t(in[i] / 4)) << "sample " << in[i];
    }
    // Fewer than one sample: untouched.
    int16_t one = 4000;
    EXPECT_EQ(maud_eq_process(&one, 1, 44100, 1), 1);
    EXPECT_EQ(one, 4000);
    // 2 and 32 are the first indexes past the two channels and the 32 bands.
    EXPECT_EQ(maud_eq_set_preamp(2, 1), -1);
    EXPECT_EQ(maud_eq_set_gain(32, 0, 1), -1);
}

TEST_F(MaudEqState, HistoriesStartClearAndClearAgainWithANewRate) {
    // The band count is still 0 after the reset, which selects the 10-band set, so ten gains cover
    // every band in use.
    for (int64_t b = 0; b < 10; ++b) ASSERT_EQ(maud_eq_set_gain(b, 0, 0.5f), 0);
    ASSERT_EQ(maud_eq_set_preamp(0, 1), 0);
    const std::vector<int16_t> signal = noise(4096, 6000, 7);
    // The dither table is filled by rand() when the rate changes: the same seed gives the same one.
    srand(42);
    std::vector<int16_t> fresh = signal;
    maud_eq_process(fresh.data(), int64_t(fresh.size() * 2), 22050, 1);
    // The same signal after another rate left its histories full.
    std::vector<int16_t> other = noise(4096, 6000, 8);
    // This run does two things: it leaves the histories full, and it makes the return to 22050 Hz
    // a change of rate, which is what clears them.
    maud_eq_process(other.data(), int64_t(other.size() * 2), 44100, 1);
    srand(42);
    std::vector<int16_t> again = signal;
    maud_eq_process(again.data(), int64_t(again.size() * 2), 22050, 1);
    EXPECT_EQ(again, fresh);
    // Without a change of rate the histories carry on: the same block gives other samples.
    std::vector<int16_t> carried = signal;
    maud_eq_process(carried.data(), int64_t(carried.size() * 2), 22050, 1);
    EXPECT_NE(carried, fresh);
}

TEST_F(MaudEqState, ARaisedBandLiftsItsCentreMoreThanTheNext) {
    const int64_t rate = 44100;
    int64_t n = 10;
    const double *f = maud_eq_centres(&n, rate, 0);
    ASSERT_EQ(maud_eq_set_preamp(0, 1), 0);
    ASSERT_EQ(maud_eq_set_bands(10), 0);
    // Each of these has a band above it, which the comparison with `band + 1` needs.
    for (int64_t band : {2, 5, 7}) {
        SCOPED_TRACE(band);
        for (int64_t b = 0; b < 10; ++b) ASSERT_EQ(maud_eq_set_gain(b, 0, b == band ? 1.0f : 0.0f), 0);
        auto rms_of_sine = [&](double hz) {
            maud_eq_set_bands(10);  // clear histories
            std::vector<int16_t> s(rate / 2);
            for (size_t i = 0; i < s.size(); ++i)
                s[i] = int16_t(4000 * std::sin(2 * M_PI * hz * double(i) / rate));
            maud_eq_process(s.data(), int64_t(s.size() * 2), rate, 1);
            // Measures only the second half of the half-second sine, when the filters have settled
            // after their clear start.
            return std::sqrt(energy(s, s.size() / 2) / double(s.size() / 2));
        };
        const double at_centre = rms_of_sine(f[band]), at_next = rms_of_sine(f[band + 1]);
        // About 707. The limit of four times that is about 2828, the RMS of the sine that went in,
        // so the raised band has to come out louder than its input.
        const double plain = 4000 / std::sqrt(2.0) * 0.25;  // the quarter that always passes
        EXPECT_GT(at_centre, at_next);
        EXPECT_GT(at_centre, 4 * plain);  // x (1 + 1 + 0.25) at the centre, through both passes
    }
}

TEST_F(MaudEqState, ProcessorRunsTheEqualiserOnCapturedFramesWithItsFlag) {
    ASSERT_EQ(maud_eq_set_preamp(0, 1), 0);
    // The flag alone decides: the same settings and frame give unchanged samples without it and
    // quartered ones with it.
    for (uint64_t flags : {uint64_t(0), uint64_t(MAUD_PROCESS_EQ)}) {
        SCOPED_TRACE(flags);
        maud_process *p = maud_process_create("eq", flags, 16000, 16, kFrame);
        ASSERT_NE(p, nullptr);
        std::vector<int16_t> frame = noise(kFrame, 8000, 3), in = frame;
        ASSERT_EQ(maud_process_push(p, 1, kFrame * 2, frame.data(), 0), 0);
        for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], flags ? int16_t(in[i] / 4) : in[i]);
        // Played frames never pass it.
        std::vector<int16_t> played = in;
        ASSERT_EQ(maud_process_push(p, 0, kFrame * 2, played.data(), 0), 0);
        EXPECT_EQ(played, in);
        EXPECT_EQ(maud_process_destroy(p), 0);
    }
}

}  // namespace
