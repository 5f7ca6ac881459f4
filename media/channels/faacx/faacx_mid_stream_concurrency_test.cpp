// The AAC channels destroyed by another thread while they write (also run under ThreadSanitizer):
// the decoder with samples of one to three ADTS frames, the encoder with blocks of several frames
// and a remainder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codec_family/codec_test_support.h"
#include "faacx/faacx_test_support.h"

namespace {

class FaacxMidStreamConcurrency : public faacx_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_NE(media_factory_create(module, "park.a", codec_test::park_entry, nullptr), nullptr);
    }
};

// The writer's thread delivers to a slow receiver; the main thread destroys the channel meanwhile:
// in its first sample's format change, in a sample's write or wherever the writer is.
TEST_F(FaacxMidStreamConcurrency, DestroyedWhileItWrites) {
    test_support::temp_dir dir{"faacx_mid"};
    const std::vector<maacd_test::adts_frame> frames = maacd_test::split_adts(
        maacd_test::make_adts(dir.path, "mid", "sine=f=600:r=16000", "-b:a 32k -aac_pns 0", 0.3));
    ASSERT_GE(frames.size(), 6u) << "ffmpeg cannot make the stream";
    // Samples of 1, 2 and 3 frames in turn.
    std::vector<std::string> adts;
    for (size_t at = 0, n = 1; at + n <= frames.size(); at += n, n = n % 3 + 1) {
        std::string s;
        for (size_t k = 0; k < n; ++k) s += frames[at + k].bytes;
        adts.push_back(s);
    }
    // 16 kHz mono PCM in blocks of 2.5 frames: two or three frames a block, a remainder waiting.
    std::string pcm(5120, '\0');
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto v = static_cast<int16_t>(std::lrint(8000 * std::sin(0.2 * double(i))));
        std::memcpy(&pcm[2 * i], &v, 2);
    }
    const audio_pcm_fmt rate{16000};
    const struct {
        const char *codec, *receiver, *minor;
        std::string fmt;
        std::function<std::string(uint64_t)> payload;
        uint64_t max_at;
    } rows[] = {
        {"aac_decode", "t_slow_pcm", "aac/adts", "", [&](uint64_t i) { return adts[i % adts.size()]; }, 3},
        {"aac_encode", "t_slow_adts", "pcm", std::string(reinterpret_cast<const char *>(&rate), sizeof rate),
         [&](uint64_t) { return pcm; }, 5},
    };
    int n = 0;
    for (const auto &row : rows) {
        const std::string g = "name=mid" + std::to_string(++n);
        src = make("t_src", g);
        ASSERT_NE(src, nullptr) << row.codec;
        const uint64_t cap = row.fmt.empty() ? sizeof(audio_aac_fmt) : sizeof(audio_pcm_fmt);
        in = testkit::src_open(src, "audio", row.minor, row.fmt.empty() ? nullptr : row.fmt.data(),
                               row.fmt.size(), "fmt.capacity=" + std::to_string(cap));
        ASSERT_NE(in, nullptr) << row.codec;
        codec_test::mid_stream_case c;
        c.module = module;
        c.codec = row.codec;
        c.receiver = row.receiver;
        c.group = g;
        c.max_at = row.max_at;
        c.write = [&](uint64_t i) { write(row.payload(i), static_cast<int64_t>(i) * 64); };
        EXPECT_EQ(codec_test::destroy_mid_stream(c), "") << row.codec << "\n" << log->all().substr(0, 4000);
        EXPECT_EQ(codec_test::destroy_while_created(module, row.codec, row.receiver, g + "c"), "")
            << row.codec << "\n"
            << log->all().substr(0, 4000);
        EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    }
    // A sample that meets a channel on its way out is dropped with the class's own line; no other
    // line of the classes comes.
    EXPECT_EQ(log->count("err: aac_"), log->count(") invalid media-resouce. ")) << log->all().substr(0, 4000);
}

}  // namespace
