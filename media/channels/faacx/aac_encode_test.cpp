// The "aac_encode" class: microphone blocks of any size to ADTS frames, against the encoder
// wrapper fed the same PCM frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "faacx/faacx_test_support.h"
#include "maace/maace.h"

namespace {

using faacx_test::records;

std::string sine_pcm(size_t samples, double hz = 1000, int rate = 16000) {
    std::string pcm(samples * 2, '\0');
    for (size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<int16_t>(std::lrint(9000 * std::sin(2 * M_PI * hz * double(i) / rate)));
        std::memcpy(&pcm[i * 2], &v, 2);
    }
    return pcm;
}

std::string pcm_record(uint64_t rate) {
    const audio_pcm_fmt f{rate};
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

// The frames maace makes of `pcm` handed over 2048 bytes at a time (what is left is not encoded).
std::vector<std::string> reference_frames(const std::string &pcm, uint64_t rate) {
    std::vector<std::string> out;
    const maace_desc desc{16, 1, rate, 1024, 1};
    maace_info info{};
    maace_encoder *e = maace_create(&desc, &info);
    if (!e) return out;
    for (size_t at = 0; at + 2048 <= pcm.size(); at += 2048) {
        std::string in = pcm.substr(at, 2048), frame(4096, '\0');
        maac_buf i{in.size(), in.data()}, o{frame.size(), frame.data()};
        if (maace_encode(e, &i, &o) != 0) break;
        out.push_back(frame.substr(0, o.len));
    }
    maace_destroy(e);
    return out;
}

class AacEncode : public faacx_test::graph {
  protected:
    int64_t pending() {
        uint64_t n = 0;
        const int64_t r = faacx_test::inside(
            xform, [&](media_channel *ch, media_event *) { return aac_encode__pending(ch, &n); });
        return r == 0 ? static_cast<int64_t>(n) : -1;
    }
};

// 2048-byte blocks at 16000 Hz: one frame each with the block's time stamp, the frames maace
// makes of the same PCM; the output record holds 16000, 16 and the config 14 08.
TEST_F(AacEncode, OneFramePerBlock) {
    ASSERT_TRUE(chain("pcm", pcm_record(16000), "aac_encode", "t_rec_adts"));
    const std::string pcm = sine_pcm(1024 * 10);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(write(pcm.substr(i * 2048, 2048), 1000 + i * 64), 0) << log->all();
    const auto got = records("t_rec_adts");
    const auto want = reference_frames(pcm, 16000);
    ASSERT_EQ(want.size(), 10u);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].payload == want[i]) << "frame " << i;
        EXPECT_EQ(got[i].time_stamp, 1000 + int64_t(i) * 64);
    }
    audio_aac_fmt f{};
    ASSERT_EQ(got[0].format.size(), sizeof f);
    std::memcpy(&f, got[0].format.data(), sizeof f);
    EXPECT_EQ(f.sample_rate, 16000u);
    EXPECT_EQ(f.sample_bits, 16u);
    ASSERT_EQ(f.config_len, 2u);
    EXPECT_EQ(test_support::to_hex(f.config, 2), "1408");
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// Blocks of other sizes: every whole 2048 bytes fed in comes out as one frame, the frames those
// of the PCM as one run; frame k of a block is stamped k x 64 ms after it; the rest waits.
TEST_F(AacEncode, BlocksOfAnySize) {
    const struct {
        size_t block;
        int blocks;
    } rows[] = {{5096, 7}, {640, 40}, {2047, 9}, {8192, 3}};
    for (const auto &row : rows) {
        faacx_test::rec_reset();
        ASSERT_TRUE(chain("pcm", pcm_record(16000), "aac_encode", "t_rec_adts"));
        const std::string pcm =
            sine_pcm((row.block * row.blocks + 1) / 2, 700).substr(0, row.block * row.blocks);
        std::vector<int64_t> stamps;  // the stamp each frame must have
        size_t fed = 0;
        for (int i = 0; i < row.blocks; ++i) {
            const int64_t ts = 10000 + i * 1000;
            const size_t before = fed / 2048;
            fed += row.block;
            for (size_t k = 0; k < fed / 2048 - before; ++k) stamps.push_back(ts + int64_t(k) * 64);
            ASSERT_EQ(write(pcm.substr(i * row.block, row.block), ts), 0) << row.block << "\n" << log->all();
            EXPECT_EQ(pending(), int64_t(fed % 2048)) << row.block;
        }
        const auto got = records("t_rec_adts");
        const auto want = reference_frames(pcm, 16000);
        ASSERT_EQ(got.size(), pcm.size() / 2048) << row.block;
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].payload == want[i]) << row.block << " frame " << i;
            EXPECT_EQ(got[i].time_stamp, stamps[i]) << row.block << " frame " << i;
        }
    }
}

// An input stream without a sample rate answers "invalid param" and -1 to every sample; a rate
// the encoder does not take answers -2 (tried again with each sample).
TEST_F(AacEncode, RefusedInputs) {
    ASSERT_TRUE(chain("pcm", "", "aac_encode", "t_rec_adts"));
    const std::string block = sine_pcm(1024);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(write(block, i), -1);
    EXPECT_EQ(log->count(") invalid param. aac_encode_channel.cpp:"), 2u) << log->all();
    ASSERT_TRUE(chain("pcm", pcm_record(12345), "aac_encode", "t_rec_adts"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(write(block, i), -2);
    EXPECT_EQ(log->count(") failed when maacd_create(). aac_encode_channel.cpp:"), 2u) << log->all();
    EXPECT_TRUE(records("t_rec_adts").empty());
}

// The family registers its two classes in order with their type lists and answers the factory's
// commands; a write to a channel without its data is dropped without an error.
TEST_F(AacEncode, FamilyAndItsClasses) {
    codec_family_data *fd = codec_family_data_of(family);
    ASSERT_NE(fd, nullptr);
    const struct {
        const char *name, *in, *out;
    } want[] = {{"aac_encode", "pack:audio/pcm", "pack:audio/aac/adts"},
                {"aac_decode", "pack:audio/aac/adts,audio/aac/raw", "pack:audio/pcm"}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(fd->classes[i], nullptr);
        EXPECT_EQ(std::string(fd->classes[i]->name.data, fd->classes[i]->name.len), want[i].name);
        EXPECT_EQ(std::string(fd->classes[i]->in_types.data), want[i].in);
        EXPECT_EQ(std::string(fd->classes[i]->out_types.data), want[i].out);
    }
    const struct {
        const char *type;
        bool ok;
    } rows[] = {{"start", true}, {"stop", true}, {"ctrl", false}, {"", false}};
    for (const auto &r : rows) {
        media_event e{};
        e.type = len_str{std::strlen(r.type), const_cast<char *>(r.type)};
        EXPECT_EQ(faacx_factory_entry(family, &e) == 0, r.ok) << r.type;
    }
    EXPECT_TRUE(log->any_contains("err: faacx_factory_entry(factory[")) << log->all();
    EXPECT_TRUE(log->any_contains(") unknown command "));
    EXPECT_TRUE(log->any_contains(") invalid param "));
    media_channel *sink = make("t_sink", "");
    ASSERT_NE(sink, nullptr);
    for (media_channel_on_write_fn w : {aac_decode_channel_on_write, aac_encode_channel_on_write})
        EXPECT_EQ(faacx_test::inside(
                      sink, [w](media_channel *c, media_event *ev) { return w(c, nullptr, nullptr, ev); }),
                  0);
    EXPECT_TRUE(log->any_contains("err: aac_decode_channel_on_write(channel["));
    EXPECT_TRUE(log->any_contains("err: aac_encode_channel_on_write(channel["));
    EXPECT_EQ(log->count(") invalid media-resouce. "), 2u);
}

}  // namespace
