// The Nellymoser family: the "nellymoser_decode" class on a stream of the ffmpeg program's
// Nellymoser encoder, against ffmpeg's own decode of the same file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fflv/flv_test_support.h"
#include "fnellymoser/_fnellymoser.h"

namespace {

using flv_test::records;

class NellymoserDecode : public flv_test::graph {
  protected:
    void SetUp() override {
        start("fnellymoser.a", fnellymoser_factory_entry);
        ASSERT_FALSE(dir.path.empty());
        const std::string file = dir.path + "/sine.flv";
        int rc = -1;
        test_support::run(
            "ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=8000 -t 1 -c:a nellymoser -f flv '" +
                file + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << "ffmpeg cannot make the stream";
        test_support::run(
            "ffmpeg -v error -y -i '" + file + "' -f s16le -c:a pcm_s16le '" + file + ".s16' 2>&1", &rc);
        ASSERT_EQ(rc, 0);
        blocks = flv_test::flv_packets(file, 8);
        const std::string ref_bytes = test_support::read_file(file + ".s16");
        ref.resize(ref_bytes.size() / 2);
        std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 2);
        ASSERT_GE(blocks.size(), 20u);
        for (const auto &b : blocks) ASSERT_EQ(b.data.size(), 64u);
        ASSERT_EQ(ref.size(), blocks.size() * 256);
    }
    // Each sample of `pcm` should be ffmpeg's sample `first + i / 2`.
    ::testing::AssertionResult twice_ffmpegs(const std::string &pcm, size_t first) {
        for (size_t i = 0; i < pcm.size() / 2; ++i) {
            int16_t v = 0;
            std::memcpy(&v, pcm.data() + 2 * i, 2);
            if (first + i / 2 >= ref.size() || v != ref[first + i / 2])
                return ::testing::AssertionFailure() << "sample " << i << " is " << v;
        }
        return ::testing::AssertionSuccess();
    }
    test_support::temp_dir dir{"fnellymoser"};
    std::vector<flv_test::packet> blocks;
    std::vector<int16_t> ref;
};

// One 64-byte block a sample: 1024 bytes, each of ffmpeg's samples twice, bit for bit, with the
// input's time stamp; the record says 16000 Hz.
TEST_F(NellymoserDecode, EachSampleTwiceAsFfmpegDecodesIt) {
    ASSERT_TRUE(chain("audio", "nellymoser", "nellymoser_decode", "t_rec_pcm"));
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(write(blocks[i].data, blocks[i].time_stamp), 0);
    const auto got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].payload.size(), 1024u);
        EXPECT_TRUE(twice_ffmpegs(got[i].payload, i * 256)) << "block " << i;
        EXPECT_EQ(got[i].time_stamp, blocks[i].time_stamp);
        audio_pcm_fmt f{};
        ASSERT_EQ(got[i].format.size(), sizeof f);
        std::memcpy(&f, got[i].format.data(), sizeof f);
        EXPECT_EQ(f.sample_rate, 16000u);
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// Several blocks in one sample: up to four (1024 decoded samples) decode; five or nine would give
// more than the decoder's 2048 bytes and answer -1; so does a piece shorter than a block. An empty
// sample is passed over with 0.
TEST_F(NellymoserDecode, BlocksPerSample) {
    ASSERT_TRUE(chain("audio", "nellymoser", "nellymoser_decode", "t_rec_pcm"));
    std::string four;
    for (size_t i = 0; i < 4; ++i) four += blocks[i].data;
    ASSERT_EQ(write(four, 7), 0);
    auto got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 4096u);
    EXPECT_TRUE(twice_ffmpegs(got[0].payload, 0));
    const struct {
        const char *name;
        std::string payload;
    } refused[] = {{"five blocks", four + blocks[4].data},
                   {"nine blocks", four + four + blocks[8].data},
                   {"30 bytes", blocks[9].data.substr(0, 30)}};
    for (const auto &r : refused) {
        log->clear();
        EXPECT_EQ(write(r.payload, 8), -1) << r.name;
        EXPECT_TRUE(
            log->any_contains(") failed when avcodec_decode_audio2(). nellymoser_decode_channel.cpp:"))
            << r.name << "\n"
            << log->all();
    }
    EXPECT_EQ(records("t_rec_pcm").size(), 1u);
    // The decoder goes on with the next block.
    ASSERT_EQ(write(blocks[10].data, 9), 0);
    got = records("t_rec_pcm");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload.size(), 1024u);
    // An empty sample, handed to the class as the graph would hand it.
    const int64_t empty = flv_test::inside(xform, [&](media_channel *ch, media_event *ev) -> int64_t {
        media_sample *s = media_sample_create(in->type, 1);
        if (!s) return -100;
        s->size = 0;
        const int64_t r = nellymoser_decode_channel_on_write(ch, nullptr, s, ev);
        s->size = 1;
        media_sample_destroy(s);
        return r;
    });
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(records("t_rec_pcm").size(), 2u);
}

// The family registers its class; the output stream exists from "create" with its 16000 Hz record,
// or comes with the first sample; a write to a channel without its data is dropped without an error.
TEST_F(NellymoserDecode, FamilyAndItsClass) {
    codec_family_data *fd = codec_family_data_of(family);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->classes[0], nullptr);
    EXPECT_EQ(std::string(fd->classes[0]->name.data, fd->classes[0]->name.len), "nellymoser_decode");
    EXPECT_EQ(std::string(fd->classes[0]->in_types.data), "pack:audio/nellymoser");
    EXPECT_EQ(std::string(fd->classes[0]->out_types.data), "pack:audio/pcm");
    media_event e{};
    e.type = MEDIA_LSTR("");
    EXPECT_NE(fnellymoser_factory_entry(family, &e), 0);
    EXPECT_TRUE(log->any_contains("err: fnellymoser_factory_entry(factory[")) << log->all();
    ASSERT_TRUE(chain("audio", "nellymoser", "nellymoser_decode", "t_rec_pcm"));
    {
        media__global_guard g(MLOG_AT);
        ASSERT_EQ(xform->ostream_counts, 1u);
        const media_type *t = xform->ostreams->type;
        ASSERT_EQ(t->format_len, 8u);
        EXPECT_EQ(t->format_capacity, 8u);
        EXPECT_EQ(static_cast<const audio_pcm_fmt *>(t->format)->sample_rate, 16000u);
    }
    ASSERT_TRUE(chain("audio", "nellymoser", "nellymoser_decode", "t_rec_pcm", "ostream_create_on_data=1"));
    {
        media__global_guard g(MLOG_AT);
        EXPECT_EQ(xform->ostream_counts, 0u);
    }
    flv_test::rec_reset();
    EXPECT_EQ(write(blocks[0].data, 0), 0);
    EXPECT_EQ(records("t_rec_pcm").size(), 1u);
    media_channel *sink = make("t_sink", "");
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(flv_test::inside(sink,
                               [](media_channel *ch, media_event *ev) {
                                   return nellymoser_decode_channel_on_write(ch, nullptr, nullptr, ev);
                               }),
              0);
    EXPECT_TRUE(log->any_contains("err: nellymoser_decode_channel_on_write(channel[")) << log->all();
    EXPECT_TRUE(log->any_contains(") invalid media-resouce. "));
}

}  // namespace
