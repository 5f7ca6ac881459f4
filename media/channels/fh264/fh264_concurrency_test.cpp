// The decode channel beside other receivers of the same samples on queue threads of their own, and
// channels destroyed while samples are on their way (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fh264/fh264_test_support.h"

namespace {

using fh264_test::records;

class Fh264Concurrency : public fh264_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_FALSE(dir.path.empty());
        c = fh264_test::make_clip(dir.path, "cc", 176, 144, 24, "-pix_fmt yuv420p", false);
        ASSERT_TRUE(c.ok) << "ffmpeg cannot make the clip";
    }
    test_support::temp_dir dir{"fh264_cc"};
    fh264_test::clip c;
};

// Every sample reaches a recorder on another queue thread exactly as it was written, while the
// decoder works on the same sample; the decoder gives every picture.
TEST_F(Fh264Concurrency, ReceiversOnOtherThreadsSeeTheSampleUnchanged) {
    ASSERT_NE(src = make("t_src", "name=q"), nullptr);
    in = testkit::src_open(src, "video", "h264/nal", c.track.format.data(), c.track.format.size());
    ASSERT_NE(in, nullptr);
    ASSERT_NE(decoder = make("h264_decode", "name=q\nthread=istream"), nullptr);
    ASSERT_NE(make("t_rec_yuv", "name=q\nthread=istream"), nullptr);
    ASSERT_NE(make("t_rec_nal", "name=q\nthread=istream"), nullptr);
    constexpr int kRounds = 4;
    std::vector<std::string> sent;
    for (int r = 0; r < kRounds; ++r)
        for (const auto &s : c.track.samples) {
            sent.push_back(s.payload);
            ASSERT_EQ(write(s.payload, static_cast<int64_t>(sent.size()) * 40, sent.size()), 0);
        }
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return records("t_rec_nal").size() == sent.size() && records("t_rec_yuv").size() == sent.size();
        },
        20000))
        << records("t_rec_nal").size() << " " << records("t_rec_yuv").size() << "\n"
        << log->all();
    const auto seen = records("t_rec_nal");
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].sample_id, i + 1);
        EXPECT_TRUE(seen[i].payload == sent[i]) << "sample " << i << " changed on its way";
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// Decode channels destroyed while their queues hold samples; the others go on to the end.
TEST_F(Fh264Concurrency, ChannelsDestroyedMidStream) {
    ASSERT_NE(src = make("t_src", "name=m"), nullptr);
    in = testkit::src_open(src, "video", "h264/nal", c.track.format.data(), c.track.format.size());
    ASSERT_NE(in, nullptr);
    std::vector<media_channel *> decoders;
    for (int i = 0; i < 4; ++i) {
        media_channel *d = make("h264_decode", "name=m\nthread=istream");
        ASSERT_NE(d, nullptr);
        decoders.push_back(d);
    }
    ASSERT_NE(make("t_rec_nal", "name=m\nthread=istream"), nullptr);
    uint64_t id = 0;
    for (int r = 0; r < 3; ++r)
        for (const auto &s : c.track.samples) {
            ++id;
            ASSERT_EQ(write(s.payload, static_cast<int64_t>(id) * 40, id), 0);
            if (id == 10) {
                EXPECT_EQ(media_channel_destroy(decoders[0], nullptr), 0);
            }
            if (id == 30) {
                EXPECT_EQ(media_channel_destroy(decoders[1], nullptr), 0);
            }
        }
    ASSERT_TRUE(test_support::eventually([&] { return records("t_rec_nal").size() == id; }, 20000));
    // The survivors decoded (each made its output stream at "create" and wrote into it).
    for (int i = 2; i < 4; ++i) {
        media__global_guard g(MLOG_AT);
        EXPECT_GT(decoders[i]->ostream_samples + decoders[i]->istream_samples, 0u);
    }
    EXPECT_EQ(media_channel_destroy(decoders[2], nullptr), 0);
    // The graph may refuse a picture of a channel that is going (its own line), and a sample that
    // meets a channel on its way out is dropped with the class's line; no other line of the class.
    EXPECT_EQ(log->count("err: h264_"), log->count(") invalid media-resouce. ")) << log->all();
}

// Samples delivered in the writer's thread while another thread destroys the decode channel: the
// channel's lock is free during its graph calls (picture format, picture writes), so its "destroy"
// may run then; the write that comes back touches nothing of the freed data.
TEST_F(Fh264Concurrency, DirectDeliveryWhileAnotherThreadDestroys) {
    ASSERT_NE(src = make("t_src", "name=dd"), nullptr);
    in = testkit::src_open(src, "video", "h264/nal", c.track.format.data(), c.track.format.size());
    ASSERT_NE(in, nullptr);
    ASSERT_NE(make("t_rec_yuv", "name=dd"), nullptr);  // a receiver of the pictures that takes its time
    for (int round = 0; round < 12; ++round) {
        media_channel *d = make("h264_decode", "name=dd");
        ASSERT_NE(d, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                const auto &s = c.track.samples[static_cast<size_t>(i) % c.track.samples.size()];
                write(s.payload, i * 40);
                ++written;
            }
        });
        // Some pictures first, then the channel goes while the writer goes on.
        test_support::eventually([&] { return written.load() > 2 + round; }, 5000);
        EXPECT_EQ(media_channel_destroy(d, nullptr), 0);
        stop = true;
        writer.join();
        fh264_test::rec_reset();
    }
    // A sample that meets the channel on its way out is dropped with the class's own line; no
    // other line of the class comes.
    EXPECT_EQ(log->count("err: h264_"), log->count(") invalid media-resouce. ")) << log->all();
}

}  // namespace
