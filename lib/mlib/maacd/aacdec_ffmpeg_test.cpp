// Decodes streams made by the ffmpeg command-line encoder and compares the PCM with ffmpeg's
// own decode of the same stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "maacd/aacdec.h"
#include "maacd/aacdec_internal.h"
#include "mcore/test_support.h"

namespace {

bool have_ffmpeg() {
    return test_support::run_status("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/maacd_test_XXXXXX";
        char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~temp_dir() {
        if (!path_.empty()) test_support::run_status("rm -rf '" + path_ + "'");
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct decoded_stream {
    std::vector<int16_t> pcm;
    int channels = 0;
    int rate = 0;
    int result = 0;
    int blocks = 0;
};

// The whole stream through one decoder; with `first_only` it is asked for the first channel alone.
// `noise_blocks` counts the blocks that used noise substitution.
decoded_stream decode_stream(const std::vector<uint8_t> &data, bool first_only = false,
                             int *noise_blocks = nullptr) {
    decoded_stream d;
    aacdec_handle *h = aacdec_create();
    if (first_only && aacdec_set_first_channel_only(h) != 0) d.result = AACDEC_ERR_NULL;
    const uint8_t *p = data.data();
    int32_t left = static_cast<int32_t>(data.size());
    std::vector<int16_t> block(AACDEC_MAX_CHANNELS * 1024);
    while (d.result == 0 && left > 0 && d.blocks < 10000) {
        int r = aacdec_decode(h, &p, &left, block.data());
        if (r != 0) {
            d.result = r;
            break;
        }
        aacdec_frame_info fi{};
        aacdec_get_frame_info(h, &fi);
        d.channels = fi.channels;
        d.rate = fi.core_sample_rate;
        d.pcm.insert(d.pcm.end(), block.begin(), block.begin() + fi.output_samples);
        if (noise_blocks && fi.pns_used) ++*noise_blocks;
        ++d.blocks;
    }
    aacdec_destroy(h);
    return d;
}

struct stream_case {
    const char *name;
    const char *source;  // lavfi source
    const char *encoder_opts;
    int channels;
    int rate;
    // Compare sample by sample within 2 LSB; otherwise (noise substitution draws its own random
    // values) only the energy must agree.
    bool samples;
};

class AacdecFfmpeg : public ::testing::TestWithParam<stream_case> {};

// Our channel k is ffmpeg's channel kMap[channels][k]: we give the elements' order (for 5.1:
// C, L, R, Ls, Rs, LFE), ffmpeg its own layout order (L, R, C, LFE, Ls, Rs).
const int kChannelMap[7][6] = {{}, {0}, {0, 1}, {}, {}, {}, {2, 0, 1, 4, 5, 3}};

TEST_P(AacdecFfmpeg, MatchesReferenceDecode) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const stream_case &c = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string aac = dir.path() + "/in.aac", raw = dir.path() + "/ref.raw";
    std::string enc = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"" + std::string(c.source) +
                      "\" -t 1 -c:a aac " + c.encoder_opts + " -f adts " + aac;
    ASSERT_EQ(test_support::run_status(enc), 0) << enc;
    std::string dec = "ffmpeg -hide_banner -loglevel error -y -i " + aac + " -f s16le -c:a pcm_s16le " + raw;
    ASSERT_EQ(test_support::run_status(dec), 0) << dec;
    std::vector<uint8_t> stream = read_file(aac);
    std::vector<uint8_t> ref_bytes = read_file(raw);
    std::vector<int16_t> ref(ref_bytes.size() / 2);
    std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 2);

    decoded_stream d = decode_stream(stream);
    ASSERT_EQ(d.result, 0) << c.name;
    ASSERT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.rate, c.rate);
    ASSERT_GT(d.blocks, 0);
    const size_t n = std::min(ref.size(), d.pcm.size());
    ASSERT_GE(n, static_cast<size_t>(c.rate * c.channels * 9 / 10))
        << "ref " << ref.size() << " ours " << d.pcm.size();
    const size_t frames = n / c.channels;
    for (int ch = 0; ch < c.channels; ++ch) {
        const int theirs = kChannelMap[c.channels][ch];
        double er = 0, eg = 0;
        int worst = 0;
        size_t worst_at = 0;
        for (size_t f = 0; f < frames; ++f) {
            const int a = ref[f * c.channels + theirs], b = d.pcm[f * c.channels + ch];
            er += double(a) * a, eg += double(b) * b;
            if (std::abs(a - b) > worst) worst = std::abs(a - b), worst_at = f;
        }
        if (c.samples) {
            EXPECT_LE(worst, 2) << c.name << " channel " << ch << " frame " << worst_at;
            RecordProperty("max_diff_" + std::to_string(ch), worst);
        } else {
            ASSERT_GT(er, 0) << c.name << " channel " << ch;
            EXPECT_NEAR(10 * std::log10(eg / er), 0, 1.0) << c.name << " channel " << ch;
        }
    }
}

const stream_case kCases[] = {
    {"sine_16k_mono", "sine=f=1000:r=16000", "-b:a 48k -aac_pns 0", 1, 16000, true},
    {"sine_44k_stereo", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100", "-b:a 128k -aac_pns 0", 2,
     44100, true},
    {"noise_48k_mono", "anoisesrc=r=48000:a=0.3:c=white", "-b:a 192k -aac_pns 0", 1, 48000, true},
    {"noise_48k_stereo", "aevalsrc=0.4*(random(0)-0.5)|0.4*(random(1)-0.5):s=48000", "-b:a 256k -aac_pns 0",
     2, 48000, true},
    {"mid_side_16k_stereo", "aevalsrc=0.5*sin(2*PI*700*t)|0.45*sin(2*PI*700*t)+0.02*sin(2*PI*3100*t):s=16000",
     "-b:a 64k -aac_pns 0", 2, 16000, true},
    {"bursts_48k_mono",
     "aevalsrc=if(lt(mod(t\\,0.25)\\,0.02)\\,0.8*sin(2*PI*3000*t)\\,0.01*sin(2*PI*200*t)):s=48000",
     "-b:a 128k -aac_pns 0", 1, 48000, true},
    {"silence_48k_stereo", "anullsrc=r=48000:cl=stereo", "-b:a 64k", 2, 48000, true},
    {"pns_noise_16k_mono", "anoisesrc=r=16000:a=0.3:c=pink", "-b:a 24k -aac_pns 1", 1, 16000, false},
    // The other rates of the sampling-frequency table, each with its own band tables.
    {"sine_8k_mono", "sine=f=500:r=8000", "-b:a 16k -aac_pns 0", 1, 8000, true},
    {"sine_11k_mono", "sine=f=700:r=11025", "-b:a 24k -aac_pns 0", 1, 11025, true},
    {"sine_12k_stereo", "aevalsrc=0.5*sin(2*PI*300*t)|0.4*sin(2*PI*900*t):s=12000", "-b:a 32k -aac_pns 0", 2,
     12000, true},
    {"bursts_22k_stereo",
     "aevalsrc=if(lt(mod(t\\,0.25)\\,0.02)\\,0.8*sin(2*PI*3000*t)\\,0.01*sin(2*PI*200*t))|0.3*sin(2*PI*"
     "1200*t):s=22050",
     "-b:a 64k -aac_pns 0", 2, 22050, true},
    {"noise_24k_mono", "anoisesrc=r=24000:a=0.3:c=white", "-b:a 64k -aac_pns 0", 1, 24000, true},
    {"sine_64k_mono", "sine=f=5000:r=64000", "-b:a 128k -aac_pns 0", 1, 64000, true},
    {"sine_88k_stereo", "aevalsrc=0.3*sin(2*PI*9000*t)|0.3*sin(2*PI*7000*t):s=88200", "-b:a 256k -aac_pns 0",
     2, 88200, true},
    {"bursts_96k_stereo",
     "aevalsrc=if(lt(mod(t\\,0.1)\\,0.01)\\,0.7*sin(2*PI*2000*t)\\,0)|0.5*sin(2*PI*1000*t):s=96000",
     "-b:a 256k -aac_pns 0", 2, 96000, true},
    // 5.1: a different tone on every channel, so a channel in the wrong place cannot pass.
    {"tones_48k_5_1",
     "aevalsrc=0.3*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.3*sin(2*PI*50*t)|0.3*sin(2*PI*"
     "500*t)|0.3*sin(2*PI*600*t):s=48000:c=5.1",
     "-b:a 384k -aac_pns 0", 6, 48000, true},
};

INSTANTIATE_TEST_SUITE_P(Streams, AacdecFfmpeg, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<stream_case> &i) {
                             return std::string(i.param.name);
                         });

// A decoder asked for the first channel alone gives, block by block, exactly the first channel of
// the interleaved output (the processor's transform and the portable one alike): on every stream
// above and on stereo whose channels share noise bands and intensity-coded bands, where the
// second channel's decode feeds the first's or shares its noise generator.
class AacdecFirstChannel : public ::testing::TestWithParam<stream_case> {};

TEST_P(AacdecFirstChannel, IsTheInterleavedFirstChannel) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const stream_case &c = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string aac = dir.path() + "/in.aac";
    const std::string enc = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"" + std::string(c.source) +
                            "\" -t 1 -c:a aac " + c.encoder_opts + " -f adts " + aac;
    ASSERT_EQ(test_support::run_status(enc), 0) << enc;
    const std::vector<uint8_t> stream = read_file(aac);
    int noise_blocks = 0;
    const decoded_stream all = decode_stream(stream, false, &noise_blocks);
    ASSERT_EQ(all.result, 0) << c.name;
    ASSERT_EQ(all.channels, c.channels) << c.name;
    ASSERT_GE(all.blocks, 7) << c.name;  // 1 s at 8 kHz and up
    if (std::strstr(c.encoder_opts, "-aac_pns 1")) {
        EXPECT_GT(noise_blocks, 0) << c.name << ": no noise bands";
    }
    std::vector<int16_t> first;
    for (size_t i = 0; i < all.pcm.size(); i += static_cast<size_t>(c.channels)) first.push_back(all.pcm[i]);
    for (const bool accel : {true, false}) {
        const bool was = aacdec__accel_set(accel);
        const decoded_stream one = decode_stream(stream, true);
        aacdec__accel_set(was);
        ASSERT_EQ(one.result, 0) << c.name;
        EXPECT_EQ(one.channels, c.channels) << c.name;
        EXPECT_EQ(one.blocks, all.blocks) << c.name;
        ASSERT_EQ(one.pcm.size(), first.size()) << c.name;
        size_t differ = 0, at = 0;
        for (size_t i = 0; i < first.size(); ++i)
            if (one.pcm[i] != first[i] && differ++ == 0) at = i;
        EXPECT_EQ(differ, 0u) << c.name << (accel ? "" : ", portable") << ": first at sample " << at;
    }
}

const stream_case kJointCases[] = {
    // Noise bands of the second channel of its own: they move the generator on for the first.
    {"pns_pink_white_44k_stereo",
     "anoisesrc=r=44100:a=0.3:c=pink[a];anoisesrc=r=44100:a=0.3:c=white:seed=7[b];[a][b]amerge=inputs=2",
     "-b:a 48k -aac_pns 1 -aac_is 1 -aac_ms 1", 2, 44100, false},
    {"pns_tone_and_noise_44k_stereo",
     "sine=f=440:r=44100[a];anoisesrc=r=44100:a=0.3:c=pink:seed=7[b];[a][b]amerge=inputs=2",
     "-b:a 48k -aac_pns 1 -aac_is 1 -aac_ms 1", 2, 44100, false},
    {"pns_apart_44k_stereo",
     "anoisesrc=r=44100:a=0.3:c=pink[a];anoisesrc=r=44100:a=0.3:c=pink:seed=7[b];[a][b]amerge=inputs=2",
     "-b:a 64k -aac_pns 1 -aac_is 0 -aac_ms 0", 2, 44100, false},
    // The same noise in both: bands the second channel repeats from the first.
    {"pns_noise_44k_stereo", "anoisesrc=r=44100:a=0.3:c=pink,aformat=channel_layouts=stereo",
     "-b:a 48k -aac_pns 1 -aac_is 1 -aac_ms 1", 2, 44100, false},
    {"intensity_44k_stereo",
     "aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*9000*t)|0.3*sin(2*PI*440*t)+0.1*sin(2*PI*9000*t):s=44100",
     "-b:a 40k -aac_pns 0 -aac_is 1", 2, 44100, true},
};

INSTANTIATE_TEST_SUITE_P(Streams, AacdecFirstChannel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<stream_case> &i) {
                             return std::string(i.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Joint, AacdecFirstChannel, ::testing::ValuesIn(kJointCases),
                         [](const ::testing::TestParamInfo<stream_case> &i) {
                             return std::string(i.param.name);
                         });

// Only before the first block: afterwards the request is refused and the output stays interleaved.
TEST(AacdecFirstChannelSetting, OnlyBeforeTheFirstBlock) {
    EXPECT_EQ(aacdec_set_first_channel_only(nullptr), AACDEC_ERR_NULL);
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string aac = dir.path() + "/in.aac";
    ASSERT_EQ(
        test_support::run_status("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                 "\"aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100\" -t 0.2 -c:a "
                                 "aac -f adts " +
                                 aac),
        0);
    const std::vector<uint8_t> stream = read_file(aac);
    aacdec_handle *h = aacdec_create();
    const uint8_t *p = stream.data();
    int32_t left = static_cast<int32_t>(stream.size());
    std::vector<int16_t> block(AACDEC_MAX_CHANNELS * 1024);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(aacdec_decode(h, &p, &left, block.data()), 0);
        aacdec_frame_info fi{};
        aacdec_get_frame_info(h, &fi);
        EXPECT_EQ(fi.output_samples, 2 * 1024);
        if (i == 0) {
            EXPECT_EQ(aacdec_set_first_channel_only(h), AACDEC_ERR_CHANNELS);
        }
    }
    aacdec_destroy(h);
}

}  // namespace
