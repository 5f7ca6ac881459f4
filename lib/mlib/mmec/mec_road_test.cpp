// The two roads of the engine end to end, on the stand-in transports and codecs with the real
// endpoint family, canvas, mixer and scaler: live video and sound from a camera to the app, and
// talk-back from the app's microphone to the camera (mec_write_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/testkit/virtual_clock.h"

namespace {

using mec_test::chl_create;

// What the stand-in aac_decode makes of a sample: 2048 bytes repeating its payload.
std::string decoded_pcm(const std::string &payload) {
    std::string out;
    while (out.size() < 2048) out += payload;
    out.resize(2048);
    return out;
}

class MecRoad : public mec_test::fmea_fixture {
  protected:
    testkit::virtual_clock clock_;  // before the module
    mec_test::pack_app app_;
};

// H.264 at 25 fps and AAC every 64 ms from the camera, through the jitter queues of the app's
// endpoints: the canvas (10 a second) shows the decoded colour, the speaker gets the decoded PCM
// in order on the audio thread, and "query" tells what arrived.
TEST_F(MecRoad, LiveVideoAndSoundReachTheApp) {
    const std::string params = "{canvas:{fps:10}}";
    mec_obj *e = create_engine(app_, "{canvas:{type:'bgr/24',width:320,height:240}}", &params);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(
        e,
        "{src:[{url:'rtdp://cam/a?video=25&audio_ms=64&yuv=4080c0&manual=1&w=64&h=48'}],"
        "dst:[{url:'data:/',thread:'istream',flow_ctrl:'jitter',jitter:{min:40,max:400,init:120}}]}");
    ASSERT_EQ(id, 1024);
    // The camera sends a picture and a sound frame every 40 ms of the graph's time (the sound's
    // time stamps 64 ms apart); the queues hand them out as time goes on.
    ASSERT_EQ(standin::producers().size(), 1u);
    const media_channel *cam = standin::producers()[0].channel;
    for (uint64_t n = 1; n <= 50; ++n) {
        ASSERT_EQ(standin::producer_step(cam, 1), 0);
        ASSERT_TRUE(test_support::eventually([n] {
            const auto p = standin::producers();
            return p.size() == 1 && p[0].video_written == n && p[0].audio_written == n;
        }));
        ASSERT_TRUE(clock_.settle());
        for (int step = 0; step < 4; ++step) ASSERT_TRUE(clock_.advance(10));
    }
    for (int step = 0; step < 100; ++step) ASSERT_TRUE(clock_.advance(10));

    const auto canvas = app_.packs(0, "video");
    // 50 pictures over two seconds, the canvas paced to 10 a second.
    EXPECT_GE(canvas.size(), 17u);
    EXPECT_LE(canvas.size(), 23u);
    ASSERT_FALSE(canvas.empty());
    const auto &last = canvas.back();
    ASSERT_EQ(last.data.size(), 320u * 240 * 3);
    const size_t mid = (120 * 320 + 160) * 3;
    // Y 0x40, U 0x80, V 0xc0 as blue, green, red.
    EXPECT_NEAR(static_cast<uint8_t>(last.data[mid + 0]), 64, 4);
    EXPECT_NEAR(static_cast<uint8_t>(last.data[mid + 1]), 18, 4);
    EXPECT_NEAR(static_cast<uint8_t>(last.data[mid + 2]), 154, 4);

    const auto decoded = standin::deliveries("aac_decode");
    ASSERT_EQ(decoded.size(), 50u);
    ASSERT_TRUE(test_support::eventually([&] { return app_.packs(0, "audio").size() >= 50; }, 10000));
    const auto sound = app_.packs(0, "audio");
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(sound[i].data.size(), 2048u);
        EXPECT_TRUE(sound[i].data == decoded_pcm(decoded[i].payload)) << i;
        EXPECT_NE(sound[i].thread, std::this_thread::get_id());
    }
    bool video_active = false, audio_active = false;
    for (const auto &ev : app_.events("link", "active")) {
        video_active = video_active || ev.params.find("video") != std::string::npos;
        audio_active = audio_active || ev.params.find("audio") != std::string::npos;
        EXPECT_EQ(ev.chl_id, id);
    }
    EXPECT_TRUE(video_active && audio_active);
    const auto q = mec_test::ctrl(e, id, "query");
    EXPECT_EQ(q.status, 0);
    size_t aac_bytes = 0;
    for (const auto &d : decoded) aac_bytes += d.payload.size();
    const std::string audio_bytes = "audio_bytes:" + std::to_string(aac_bytes) + ",";
    for (const std::string &key :
         {audio_bytes, std::string("delay_time:"), std::string("p2ping:1,"), std::string("video_frames:50,")})
        EXPECT_NE(q.params.find(key), std::string::npos) << key << " in " << q.params;
    EXPECT_EQ(q.params.find("video_bytes:0,"), std::string::npos) << q.params;
}

// A replay through the delay buffer of 3 s: the camera sends one second of pictures and ends its
// channel (the chl's only source). Returns the chl once the camera's channel is gone.
int64_t replay_whose_camera_ended(mec_obj *e, testkit::virtual_clock &clock) {
    const int64_t id = chl_create(
        e,
        "{src:[{url:'rtdp://cam/a?video=25&audio_ms=0&manual=1&destroy_after=25&info=replay.end'}],"
        "dst:[{url:'data:/',thread:'istream'}],"
        "trans:[{flow_ctrl:'delay',delay:{buf:{min:3000}},thread:'istream'}]}");
    EXPECT_EQ(id, 1024);
    if (standin::producers().size() != 1) return -1;
    const media_channel *cam = standin::producers()[0].channel;
    for (uint64_t n = 1; n <= 25; ++n) {
        EXPECT_EQ(standin::producer_step(cam, 1), 0);
        EXPECT_TRUE(test_support::eventually([n] {
            const auto p = standin::producers();
            return p.empty() || p[0].video_written == n;
        }));
        EXPECT_TRUE(clock.settle());
        for (int step = 0; step < 4; ++step) EXPECT_TRUE(clock.advance(10));
    }
    EXPECT_TRUE(test_support::eventually([] { return standin::producers().empty(); }));
    return id;
}

// What the buffer still holds plays out on time, every picture the camera sent reaches the app,
// and only then does the app hear "close" with the camera's code.
TEST_F(MecRoad, ReplayPlaysOutItsBufferBeforeTheChlCloses) {
    mec_obj *e = create_engine(app_, "{canvas:{type:'bgr/24',width:320,height:240}}");
    ASSERT_TRUE(e);
    const int64_t id = replay_whose_camera_ended(e, clock_);
    ASSERT_EQ(id, 1024);
    const uint64_t ended = clock_.now();
    EXPECT_TRUE(app_.events("close").empty()) << "closed with a full buffer";
    // It plays once its newest sample is 3 s old, for the second it holds; then the chl closes.
    uint64_t closedAt = 0;
    for (int step = 0; step < 600 && !closedAt; ++step) {
        ASSERT_TRUE(clock_.advance(10));
        if (!app_.events("close").empty()) closedAt = clock_.now();
    }
    ASSERT_NE(closedAt, 0u) << "never closed";
    EXPECT_GE(closedAt, ended + 3000 + 900) << "closed before the buffer played out";
    EXPECT_EQ(standin::deliveries("h264_decode").size(), 25u) << "pictures lost at the end";
    const auto closed = app_.events("close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].chl_id, id);
    EXPECT_EQ(closed[0].code, "replay.end");
    EXPECT_NE(mec_test::ctrl(e, id, "query").status, 0) << "the chl is gone after its close";
}

// The app destroys the chl while its buffer plays out (the owner left the replay): it goes at
// once, the app hears no "close" of its own chl, and nothing of the chl waits on the clock.
TEST_F(MecRoad, ChlDestroyedWhileItsBufferPlaysOut) {
    mec_obj *e = create_engine(app_, "{canvas:{type:'bgr/24',width:320,height:240}}");
    ASSERT_TRUE(e);
    const int64_t threads = clock_.threads();
    const int64_t id = replay_whose_camera_ended(e, clock_);
    ASSERT_EQ(id, 1024);
    ASSERT_GT(clock_.threads(), threads) << "nothing drains";
    ASSERT_EQ(mec_chl_destroy(e, id), 0);
    EXPECT_TRUE(test_support::eventually([&] { return clock_.threads() == threads; }))
        << clock_.threads() << " threads left on the clock";
    for (int step = 0; step < 500; ++step) ASSERT_TRUE(clock_.advance(10));
    EXPECT_TRUE(app_.events("close").empty());
    EXPECT_LT(standin::deliveries("h264_decode").size(), 25u);
}

}  // namespace
