// The FLV1 decode channel destroyed by another thread while it writes its pictures (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_family/codec_test_support.h"
#include "fflv/_fflv.h"
#include "fflv/flv_test_support.h"

namespace {

class FflvConcurrency : public flv_test::graph {
  protected:
    void SetUp() override {
        start("fflv.a", fflv_factory_entry);
        ASSERT_NE(media_factory_create(module, "park.a", codec_test::park_entry, nullptr), nullptr);
        ASSERT_FALSE(dir.path.empty());
        const std::string file = dir.path + "/cc.flv";
        int rc = -1;
        test_support::run(
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 12 -c:v flv "
            "-f flv '" +
                file + "' 2>&1",
            &rc);
        ASSERT_EQ(rc, 0) << "ffmpeg cannot make the clip";
        packets = flv_test::flv_packets(file, 9);
        ASSERT_EQ(packets.size(), 12u);
    }
    test_support::temp_dir dir{"fflv_cc"};
    std::vector<flv_test::packet> packets;
};

// The writer's thread delivers the pictures to a slow receiver; the main thread destroys the
// decode channel meanwhile, in its picture's write or wherever the writer is: the write that comes
// back touches nothing of the freed data (the decoder's frame and context go with it).
TEST_F(FflvConcurrency, DestroyedWhileItWrites) {
    src = make("t_src_flv", "name=dd");
    ASSERT_NE(src, nullptr);
    flv_test::inside(src, [&](media_channel *ch, media_event *ev) -> int64_t {
        media_type t{};
        t.major = MEDIA_LSTR("video");
        t.minor = MEDIA_LSTR("flv1");
        in = media_ostream_create(ch, &t, nullptr, ev);
        return 0;
    });
    ASSERT_NE(in, nullptr);
    codec_test::mid_stream_case c;
    c.module = module;
    c.codec = "flv_decode";
    c.receiver = "t_slow_yuv";
    c.group = "name=dd";
    c.write = [&](uint64_t i) {
        const auto &p = packets[i % packets.size()];
        write(p.data, static_cast<int64_t>(i) * 40);
    };
    EXPECT_EQ(codec_test::destroy_mid_stream(c), "") << log->all().substr(0, 4000);
    EXPECT_EQ(codec_test::destroy_while_created(module, "flv_decode", "t_slow_yuv", "name=dc"), "")
        << log->all().substr(0, 4000);
    // A sample that meets the channel on its way out is dropped with the class's own line; no other
    // line of the class comes.
    EXPECT_EQ(log->count("err: flv_"), log->count(") invalid media-resouce. ")) << log->all().substr(0, 4000);
}

}  // namespace
