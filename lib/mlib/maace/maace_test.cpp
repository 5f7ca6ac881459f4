// The encoder wrapper: its configuration, one ADTS frame per 1024-sample block as ffprobe reads
// them, the sound that comes back through ffmpeg's decoder and ours, and what it refuses.
#include "maace/maace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "maacd/maacd.h"
#include "maacd/maacd_test_support.h"
#include "mcore/test_support.h"

namespace {

struct encoder {
    maace_encoder *e = nullptr;
    maace_info info{};
    explicit encoder(const maace_desc &d) { e = maace_create(&d, &info); }
    ~encoder() {
        if (e) maace_destroy(e);
    }
    int64_t encode(const std::string &pcm, std::string *frame) {
        std::string out(4096, '\0');
        maac_buf in{pcm.size(), const_cast<char *>(pcm.data())}, o{out.size(), out.data()};
        const int64_t r = maace_encode(e, &in, &o);
        if (r == 0) *frame = out.substr(0, o.len);
        return r;
    }
};

constexpr maace_desc kTalk{16, 1, 16000, 1024, 1};

// `seconds` of a sine at `hz` and amplitude `amp`, 16-bit mono at `rate`.
std::string sine(double hz, int rate, double seconds, double amp = 12000) {
    const auto n = static_cast<size_t>(rate * seconds);
    std::string pcm(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(std::lrint(amp * std::sin(2 * M_PI * hz * double(i) / rate)));
        std::memcpy(&pcm[i * 2], &v, 2);
    }
    return pcm;
}

class Maace : public ::testing::Test {
  protected:
    test_support::log_capture log;
    test_support::temp_dir dir{"maace_test"};
};

TEST_F(Maace, DescriptorIsFilledAndCleared) {
    maac_codec c{};
    ASSERT_EQ(maace_init(&c), 0);
    EXPECT_EQ(std::string(c.tag, 8), std::string("maec   \0", 8));
    EXPECT_EQ(std::string(c.name, c.name_len), "maace");
    maace_info info{};
    void *inst = c.create(&kTalk, &info);
    ASSERT_NE(inst, nullptr);
    std::string pcm = sine(1000, 16000, 0.128), out(4096, '\0');
    maac_buf in{2048, pcm.data()}, o{out.size(), out.data()};
    EXPECT_EQ(c.transcode(inst, &in, &o), 0);
    EXPECT_GT(o.len, 7u);
    EXPECT_EQ(c.destroy(inst), 0);
    ASSERT_EQ(maace_uninit(&c), 0);
    const maac_codec zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    EXPECT_EQ(maace_init(nullptr), -1);
    EXPECT_EQ(maace_uninit(nullptr), -1);
    EXPECT_TRUE(log.any_contains("err: maace_uninit(codec[(nil)]) failed with invalid param. maace.cpp:"));
}

// 16 kbit/s, mono, 16000 Hz: the config 14 08; each 2048-byte block one ADTS frame, and ffprobe
// reads them as AAC LC, 16000 Hz, mono, one frame per block; 2047 bytes give no frame.
TEST_F(Maace, OneAdtsFramePerBlock) {
    encoder enc(kTalk);
    ASSERT_NE(enc.e, nullptr);
    ASSERT_EQ(enc.info.config_len, 2u);
    EXPECT_EQ(test_support::to_hex(enc.info.config, 2), "1408");
    const std::string pcm = sine(440, 16000, 1.5);
    const size_t blocks = pcm.size() / 2048;
    std::string stream;
    for (size_t i = 0; i < blocks; ++i) {
        std::string frame;
        ASSERT_EQ(enc.encode(pcm.substr(i * 2048, 2048), &frame), 0) << i;
        const auto parts = maacd_test::split_adts(frame);
        ASSERT_EQ(parts.size(), 1u) << "block " << i << " is not one ADTS frame";
        stream += frame;
    }
    test_support::write_file(dir.path + "/talk.aac", stream);
    int rc = -1;
    const std::string probe = test_support::run(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,profile,sample_rate,channels,nb_read_frames "
        "-of csv=p=0 '" +
            dir.path + "/talk.aac' 2>&1",
        &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(probe, "aac,LC,16000,1," + std::to_string(blocks) + "\n");
    log.clear();
    std::string frame;
    EXPECT_EQ(enc.encode(pcm.substr(0, 2047), &frame), -2);
    EXPECT_TRUE(log.any_contains(") encode failed. maace.cpp:")) << log.all();
}

// A 1 kHz sine encoded and decoded by ffmpeg comes back, once aligned, with an SNR of 20 dB or
// more and its spectral peak at 1 kHz; our decoder gives ffmpeg's samples within 2.
TEST_F(Maace, SineSurvivesTheRoundTrip) {
    encoder enc(kTalk);
    ASSERT_NE(enc.e, nullptr);
    const std::string pcm = sine(1000, 16000, 2);
    std::string stream;
    std::vector<std::string> frames;
    for (size_t i = 0; i + 2048 <= pcm.size(); i += 2048) {
        std::string frame;
        ASSERT_EQ(enc.encode(pcm.substr(i, 2048), &frame), 0);
        frames.push_back(frame);
        stream += frame;
    }
    const std::string file = dir.path + "/sine.aac";
    test_support::write_file(file, stream);
    const std::vector<int16_t> theirs = maacd_test::ffmpeg_pcm(file);
    ASSERT_GE(theirs.size(), 16000u) << "ffmpeg cannot decode the frames";
    const std::vector<int16_t> src = maacd_test::samples_of(pcm);

    // Alignment: the lag (the codec's delay) of the largest cross-correlation.
    const size_t window = 8000;
    size_t lag = 0;
    double best = -1e300;
    for (size_t l = 0; l <= 4096 && l + window < theirs.size(); ++l) {
        double c = 0;
        for (size_t i = 0; i < window; ++i) c += double(src[i + 2000]) * theirs[i + 2000 + l];
        if (c > best) best = c, lag = l;
    }
    double signal = 0, noise = 0;
    for (size_t i = 2000; i + lag < theirs.size() && i < src.size() - 1000; ++i) {
        const double d = double(theirs[i + lag]) - src[i];
        signal += double(src[i]) * src[i];
        noise += d * d;
    }
    ASSERT_GT(noise, 0);
    const double snr = 10 * std::log10(signal / noise);
    EXPECT_GE(snr, 20.0) << "lag " << lag;
    RecordProperty("snr_db", std::to_string(snr));

    // The spectrum of 4096 decoded samples: 3.9 Hz bins, 1 kHz at bin 256.
    const size_t n = 4096, at = 4096;
    ASSERT_GE(theirs.size(), at + n);
    const size_t peak = maacd_test::peak_bin(theirs, at, n);
    EXPECT_LE(std::abs(static_cast<long>(peak) - 256), 1L) << "peak at " << peak * 16000.0 / n << " Hz";

    // Our decoder on the same frames.
    const maacd_desc desc{1, frames[0].size(), frames[0].data()};
    maacd_info info{};
    maacd_decoder *d = maacd_create(&desc, &info);
    ASSERT_NE(d, nullptr);
    std::vector<int16_t> ours;
    for (auto &f : frames) {
        std::vector<int16_t> block(1024);
        maac_buf in{f.size(), f.data()}, o{2048, block.data()};
        ASSERT_EQ(maacd_decode(d, &in, &o), 0);
        ours.insert(ours.end(), block.begin(), block.begin() + o.len / 2);
    }
    maacd_destroy(d);
    ASSERT_EQ(ours.size(), frames.size() * 1024);
    const size_t common = std::min(ours.size(), theirs.size());
    ASSERT_GE(common, 16000u);
    EXPECT_LE(maacd_test::max_diff(ours, theirs, common), 2);
}

// Input is taken up to the end of the frame the encoder is filling: a part of a frame is kept
// (-2), what completes it gives the frame, and input beyond it is refused whole (-1, its own
// line) without a byte being taken, so that the stream goes on as if the call had not been made:
// the frames that come out are those of an encoder fed whole blocks. Stereo counts both channels.
TEST_F(Maace, InputBeyondTheFrameIsRefusedWhole) {
    const struct {
        const char *name;
        uint64_t channels;
        // Bytes handed over one call after another, and what each call answers.
        std::vector<std::pair<size_t, int64_t>> calls;
    } rows[] = {
        {"two frames at once", 1, {{4096, -1}, {2048, 0}, {2048, 0}}},
        {"a frame and a half", 1, {{3072, -1}, {2048, 0}, {2048, 0}}},
        {"part, then too much, then the rest", 1, {{1000, -2}, {2048, -1}, {1048, 0}, {2048, 0}}},
        {"part, part, the rest", 1, {{500, -2}, {500, -2}, {1048, 0}, {2050, -1}, {2048, 0}}},
        {"stereo: two frames, then one", 2, {{8192, -1}, {4096, 0}, {4096, 0}}},
        {"stereo: part, then one frame", 2, {{4000, -2}, {4096, -1}, {96, 0}}},
    };
    for (const auto &row : rows) {
        log.clear();
        const maace_desc desc{32, row.channels, 16000, 1024, 1};
        const uint64_t frame = 2048 * row.channels;
        const std::string pcm = sine(700, 16000, 0.5 * double(row.channels));
        // The reference: whole blocks, one after another.
        std::vector<std::string> expected;
        {
            encoder ref(desc);
            ASSERT_NE(ref.e, nullptr) << row.name;
            for (size_t at = 0; at + frame <= pcm.size() && expected.size() < 3; at += frame) {
                std::string f;
                ASSERT_EQ(ref.encode(pcm.substr(at, frame), &f), 0) << row.name;
                expected.push_back(f);
            }
        }
        encoder enc(desc);
        ASSERT_NE(enc.e, nullptr) << row.name;
        std::vector<std::string> got;
        size_t at = 0;
        for (size_t i = 0; i < row.calls.size(); ++i) {
            const auto [bytes, answer] = row.calls[i];
            std::string f;
            EXPECT_EQ(enc.encode(pcm.substr(at, bytes), &f), answer) << row.name << ", call " << i;
            if (answer != -1) at += bytes;  // a refused call takes nothing
            if (answer == 0) got.push_back(f);
        }
        ASSERT_LE(got.size(), expected.size()) << row.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == expected[i]) << row.name << ", frame " << i;
        const bool refused =
            std::any_of(row.calls.begin(), row.calls.end(), [](auto c) { return c.second == -1; });
        EXPECT_EQ(log.any_contains(") failed with input beyond the frame ("), refused) << row.name << "\n"
                                                                                       << log.all();
    }
}

// Descriptions it refuses: a missing value, and a rate outside the standard's table (a 5-byte
// config, which the library does not take).
TEST_F(Maace, RefusedDescriptions) {
    const struct {
        const char *name;
        maace_desc desc;
        const char *line;
    } rows[] = {
        {"kbps 0", {0, 1, 16000, 1024, 1}, "failed with invalid param"},
        {"channels 0", {16, 0, 16000, 1024, 1}, "failed with invalid param"},
        {"rate 0", {16, 1, 0, 1024, 1}, "failed with invalid param"},
        {"frame 0", {16, 1, 16000, 0, 1}, "failed with invalid param"},
        {"16 channels", {16, 16, 16000, 1024, 1}, "failed when mfmt_audio_aac_config_encode()"},
        {"3 channels", {48, 3, 16000, 1024, 1}, "failed when init codec"},
        {"12345 Hz", {16, 1, 12345, 1024, 1}, "failed when init codec"},
    };
    for (const auto &row : rows) {
        log.clear();
        maace_info info{77, nullptr};
        EXPECT_EQ(maace_create(&row.desc, &info), nullptr) << row.name;
        EXPECT_EQ(info.config_len, 77u) << row.name;
        EXPECT_TRUE(log.any_contains(std::string("err: maace_create(desc[")) && log.any_contains(row.line))
            << row.name << "\n"
            << log.all();
    }
    // The rate outside the table got its 5-byte config, with the reader's warning.
    log.clear();
    maace_info info{};
    const maace_desc odd{16, 1, 12345, 1024, 1};
    EXPECT_EQ(maace_create(&odd, &info), nullptr);
    EXPECT_TRUE(log.any_contains("not stand sample frequency")) << log.all();
    EXPECT_EQ(maace_create(nullptr, &info), nullptr);
    EXPECT_EQ(maace_create(&kTalk, nullptr), nullptr);
    // Calls on what is not a live encoder.
    std::string pcm(2048, '\0'), out(4096, '\0');
    maac_buf in{pcm.size(), pcm.data()}, o{out.size(), out.data()};
    EXPECT_EQ(maace_encode(nullptr, &in, &o), -1);
    maace_encoder fake{};
    std::memcpy(fake.tag, "AACE    ", 8);
    EXPECT_EQ(maace_encode(&fake, &in, &o), -1);
    EXPECT_EQ(maace_destroy(&fake), -1);
    encoder enc(kTalk);
    ASSERT_NE(enc.e, nullptr);
    maac_buf empty{0, pcm.data()}, no_room{0, out.data()};
    EXPECT_EQ(maace_encode(enc.e, &empty, &o), -1);
    EXPECT_EQ(maace_encode(enc.e, &in, &no_room), -1);
    EXPECT_TRUE(log.any_contains("err: maace_encode(encoder[(nil)], in["));
}

TEST_F(Maace, MemoryOperator) {
    EXPECT_EQ(maace__mem_alloc(0, nullptr), 0x80000004u);
    VO_MEM_INFO m{};
    m.Size = 64;
    ASSERT_EQ(maace__mem_alloc(7, &m), 0u);
    ASSERT_NE(m.VBuffer, nullptr);
    EXPECT_EQ(maace__mem_set(7, m.VBuffer, 0xAB, 64), 0u);
    uint8_t copy[64];
    EXPECT_EQ(maace__mem_copy(7, copy, m.VBuffer, 64), 0u);
    EXPECT_EQ(copy[0], 0xAB);
    EXPECT_EQ(copy[63], 0xAB);
    EXPECT_EQ(maace__mem_compare(7, copy, m.VBuffer, 64), 0);
    EXPECT_EQ(maace__mem_check(7, m.VBuffer, 64), 0u);
    EXPECT_EQ(maace__mem_free(7, m.VBuffer), 0u);
}

}  // namespace
