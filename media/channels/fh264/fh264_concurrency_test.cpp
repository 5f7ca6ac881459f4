// The decode channel beside other receivers of the same samples on queue threads of their own, and
// channels destroyed while samples are on their way (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec_family/codec_test_support.h"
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

// Cases with the slow receivers of codec_test_support.h, on clips with B pictures.
class Fh264MidStreamConcurrency : public fh264_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(media_factory_create(module, "park.a", codec_test::park_entry, nullptr), nullptr);
        clips = fh264_test::make_b_clips(dir.path, 25, false);
        ASSERT_EQ(clips.size(), 2u) << "ffmpeg cannot make the clips";
    }
    test_support::temp_dir dir{"fh264_mid"};
    std::vector<fh264_test::b_clip> clips;
};

// The destroy lands in a write of either class, parked or timed (see codec_test_support.h); the
// encoder, whose channels take long to make, has fewer rounds.
TEST_F(Fh264MidStreamConcurrency, DestroyedWhileItWrites) {
    const fh264_test::clip &c = clips[0].c;
    const std::string picture(176 * 144 * 3 / 2, '\x60');
    const video_yuv_fmt yuv{0, 176, 144};
    const struct {
        const char *codec, *receiver, *minor, *params;
        std::string fmt;
        std::function<const std::string &(uint64_t)> payload;
        int rounds;
    } rows[] = {
        {"h264_decode", "t_slow_yuv", "h264/nal", "", c.track.format,
         [&](uint64_t i) -> const std::string & {
             return c.track.samples[i % c.track.samples.size()].payload;
         },
         30},
        {"h264_encode", "t_slow_nal", "yuv/420p", "width=176\nheight=144",
         std::string(reinterpret_cast<const char *>(&yuv), sizeof yuv),
         [&](uint64_t) -> const std::string & { return picture; }, 6},
    };
    int n = 0;
    for (const auto &row : rows) {
        const std::string g = "name=mid" + std::to_string(++n);
        ASSERT_NE(src = make("t_src", g), nullptr);
        in = testkit::src_open(src, "video", row.minor, row.fmt.data(), row.fmt.size(), "fmt.capacity=304");
        ASSERT_NE(in, nullptr) << row.codec;
        codec_test::mid_stream_case m;
        m.module = module;
        m.codec = row.codec;
        m.receiver = row.receiver;
        m.group = g;
        m.codec_params = row.params;
        m.rounds = row.rounds;
        m.write = [&](uint64_t i) { write(row.payload(i), static_cast<int64_t>(i) * 40); };
        EXPECT_EQ(codec_test::destroy_mid_stream(m), "") << row.codec << "\n" << log->all().substr(0, 4000);
        EXPECT_EQ(codec_test::destroy_while_created(module, row.codec, row.receiver, g + "c", row.params, 2),
                  "")
            << row.codec << "\n"
            << log->all().substr(0, 4000);
        EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    }
    EXPECT_EQ(log->count("err: h264_"), log->count(") invalid media-resouce. "))
        << log->all().substr(0, 4000);
}

// The pictures a decoder holds back are drained into a receiver when its source's stream goes (on
// another thread); the main thread destroys the decoder while the receiver has the first of them:
// the drain comes back to freed data and stops there.
TEST_F(Fh264MidStreamConcurrency, DestroyedWhileItDrains) {
    const fh264_test::clip &b = clips[1].c;
    codec_test::park_state &p = codec_test::park();
    media_channel *lot = make("t_park_lot", "");
    ASSERT_NE(lot, nullptr);
    for (int round = 0; round < 8; ++round) {
        const std::string g = "name=dr" + std::to_string(round);
        ASSERT_NE(src = make("t_src", g), nullptr);
        ASSERT_NE(
            in = testkit::src_open(src, "video", "h264/nal", b.track.format.data(), b.track.format.size()),
            nullptr);
        media_channel *dec = make("h264_decode", g);
        media_channel *rec = make("t_slow_yuv", g);
        ASSERT_TRUE(dec && rec);
        {
            std::lock_guard<std::mutex> l(p.m);
            p.got = 0;
        }
        for (size_t i = 0; i < b.track.samples.size(); ++i)
            write(b.track.samples[i].payload, int64_t(i) * 40);
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> l(p.m);
            before = p.got;
            p.park_at = before + 1 + static_cast<uint64_t>(round % 2);  // the first or second held back
            p.parked = p.release = false;
            p.lot = lot;
        }
        ASSERT_LT(before, b.track.samples.size()) << "nothing was held back";
        media_channel *s = src;
        media_ostream *os = in;
        std::thread ender([&] {
            fh264_test::graph::inside(
                s, [os](media_channel *, media_event *ev) { return media_ostream_destroy(os, ev); });
        });
        bool parked = false;
        {
            std::unique_lock<std::mutex> l(p.m);
            parked = p.cv.wait_for(l, std::chrono::seconds(10), [&] { return p.parked; });
        }
        EXPECT_TRUE(parked) << "round " << round;
        EXPECT_EQ(media_channel_destroy(dec, nullptr), 0);
        {
            std::lock_guard<std::mutex> l(p.m);
            p.release = true;
            p.park_at = 0;
        }
        p.cv.notify_all();
        ender.join();
        EXPECT_EQ(media_channel_destroy(rec, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
    }
    {
        std::lock_guard<std::mutex> l(p.m);
        p.lot = nullptr;
    }
    EXPECT_EQ(log->count("err: h264_"), 0u) << log->all().substr(0, 4000);
}

}  // namespace
