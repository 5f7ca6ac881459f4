// The Nellymoser decode channel destroyed by another thread while it writes its PCM (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_family/codec_test_support.h"
#include "fflv/flv_test_support.h"
#include "fnellymoser/_fnellymoser.h"

namespace {

class FnellymoserConcurrency : public flv_test::graph {
  protected:
    void SetUp() override {
        start("fnellymoser.a", fnellymoser_factory_entry);
        ASSERT_NE(media_factory_create(module, "park.a", codec_test::park_entry, nullptr), nullptr);
        ASSERT_FALSE(dir.path.empty());
        const std::string file = dir.path + "/cc.flv";
        int rc = -1;
        test_support::run(
            "ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=8000 -t 0.3 -c:a nellymoser -f flv '" +
                file + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << "ffmpeg cannot make the stream";
        blocks = flv_test::flv_packets(file, 8);
        ASSERT_GE(blocks.size(), 4u);
    }
    test_support::temp_dir dir{"fnellymoser_cc"};
    std::vector<flv_test::packet> blocks;
};

// The writer's thread delivers the sound to a slow receiver; the main thread destroys the decode
// channel meanwhile, in a sample's write or wherever the writer is. Samples of one and of two
// blocks take turns.
TEST_F(FnellymoserConcurrency, DestroyedWhileItWrites) {
    src = make("t_src_flv", "name=dd");
    ASSERT_NE(src, nullptr);
    flv_test::inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
        media_type t{};
        t.major = MEDIA_LSTR("audio");
        t.minor = MEDIA_LSTR("nellymoser");
        in = media_ostream_create(ch, &t, nullptr, ev);
        return 0;
    });
    ASSERT_NE(in, nullptr);
    codec_test::mid_stream_case c;
    c.module = module;
    c.codec = "nellymoser_decode";
    c.receiver = "t_slow_pcm";
    c.group = "name=dd";
    c.write = [&](uint64_t i) {
        const auto &b = blocks[i % blocks.size()];
        write(i % 2 ? b.data + blocks[(i + 1) % blocks.size()].data : b.data, static_cast<int64_t>(i) * 32);
    };
    EXPECT_EQ(codec_test::destroy_mid_stream(c), "") << log->all().substr(0, 4000);
    EXPECT_EQ(codec_test::destroy_while_created(module, "nellymoser_decode", "t_slow_pcm", "name=dc"), "")
        << log->all().substr(0, 4000);
    EXPECT_EQ(log->count("err: nellymoser_"), log->count(") invalid media-resouce. "))
        << log->all().substr(0, 4000);
}

}  // namespace
