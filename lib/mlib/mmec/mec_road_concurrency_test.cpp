// The live and talk roads under every kind of concurrent use the app makes of an engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"

namespace {

using mec_test::chl_create;
using namespace std::chrono_literals;

class MecRoadConcurrency : public mec_test::fmea_fixture {};

// Two live chls and a talk chl: a microphone thread writes all along, the main thread asks "query"
// every 100 ms, a thread resizes the canvas while canvas packs of both live chls compose into it,
// one canvas callback (which reads the whole canvas buffer) resizes it itself, and a camera dies
// on its transport thread; then the engine goes. The sanitizers watch; nothing stays behind.
TEST_F(MecRoadConcurrency, LiveAndTalkRoadsUnderLoad) {
    mec_test::pack_app app;
    app.keep_data = false;
    std::atomic<uint64_t> canvas_reads{0};
    std::atomic<bool> resized_inside{false};
    std::atomic<int64_t> inside_result{-100};
    app.on_pack_hook = [&](mec_obj *e, mec_pack *p) {
        if (p->chl_id != 0 || mec_test::str(p->type->major) != "video") return;
        volatile unsigned sum = 0;
        const auto *b = static_cast<const unsigned char *>(p->data);
        for (uint64_t i = 0; i < p->data_len; ++i) sum = sum + b[i];
        ++canvas_reads;
        if (canvas_reads > 5 && !resized_inside.exchange(true)) {
            const std::string m = "canvas.resize";
            const std::string prm = "{width:240,height:160}";
            const len_str ml{m.size(), const_cast<char *>(m.data())};
            const len_str pl{prm.size(), const_cast<char *>(prm.data())};
            mec_event *ans = mec_ctrl(e, 0, &ml, &pl);
            inside_result = ans ? ans->status : -99;
            if (ans) mec__event_destroy(e, ans);
        }
    };
    mec_obj *e = create_engine(app, "{canvas:{type:'bgr/24',width:320,height:240}}");
    ASSERT_TRUE(e);
    const std::string dst =
        "dst:[{url:'data:/',thread:'istream',flow_ctrl:'jitter',jitter:{min:20,max:200,init:40}}]";
    const int64_t a =
        chl_create(e, "{src:[{url:'rtdp://cam/a?video=25&audio_ms=64&yuv=4080c0&w=64&h=48'}]," + dst + "}");
    const int64_t b =
        chl_create(e, "{src:[{url:'mutp://cam/b?video=25&audio_ms=64&yuv=c08040&w=80&h=64'}]," + dst + "}");
    const int64_t talk = chl_create(e, "{src:[{url:'data:/',type:'audio'}],dst:[{url:'rtdp://peer'}]}");
    ASSERT_GE(a, 1024);
    ASSERT_GE(b, 1024);
    ASSERT_GE(talk, 1024);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    // The helpers run until the main thread has seen what it waits for (each bounded in count).
    std::thread mic([&] {
        mec_pack_type t = mec_test::pack_type("audio", "pcm");
        t.sample_rate = 16000;
        t.sample_bits = 16;
        t.channels = 1;
        std::string pcm(640, '\x11');
        for (uint64_t n = 0; n < 4000 && !stop; ++n) {
            mec_pack p = mec_test::make_pack(talk, &t, pcm, n * 20, n);
            if (mec_write(e, &p) == 0) ++written;
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread resizer([&] {
        for (int n = 0; n < 1000 && !stop; ++n) {
            mec_test::ctrl(e, 0, "canvas.resize",
                           n % 2 ? "{width:320,height:240}" : "{width:160,height:120}");
            std::this_thread::sleep_for(20ms);
        }
    });
    // Queries while everything runs; the first camera dies after a few of them.
    bool killed = false;
    for (int n = 0; n < 15; ++n) {
        EXPECT_EQ(mec_test::ctrl(e, a, "query").status == 0 || mec_test::chl_of(e, a) == nullptr, true);
        if (n == 8) {
            killed = test_support::eventually([] {
                for (const auto &p : standin::producers())
                    if (p.cls == "rtdp_recv") return standin::producer_destroy(p.channel, "timeout") == 0;
                return false;
            });
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(killed);
    EXPECT_TRUE(test_support::eventually([&] { return mec_test::chl_of(e, a) == nullptr; }))
        << "the chl goes with its camera";
    // The second camera's pictures still reach the canvas, the microphone still reaches the encoder.
    EXPECT_TRUE(test_support::eventually([&] { return inside_result.load() != -100; }))
        << "no canvas callback resized the canvas";
    EXPECT_TRUE(test_support::eventually([&] {
        return written.load() > 10 && !app.packs(0, "audio").empty() &&
               !standin::deliveries("aac_encode").empty();
    }));
    stop = true;
    mic.join();
    resizer.join();
    EXPECT_GT(canvas_reads.load(), 5u);
    EXPECT_EQ(inside_result.load(), 0) << "a resize from inside a canvas callback does not wait for itself";
    EXPECT_EQ(destroy_engine(e), 0);
}

// Two cameras write into one chl at once, in different formats, so that the scaler is set up
// again and again: each picture reaches the encoder whole, in one of the two colours.
TEST_F(MecRoadConcurrency, TwoWritersShareTheVideoIn) {
    mec_test::pack_app app;
    mec_obj *e = create_engine(app, "{canvas:{type:'none'},speaker:{type:'none'}}");
    ASSERT_TRUE(e);
    const int64_t id = chl_create(
        e, "{src:[{url:'data:/',type:'video',cam:{width:160,height:120,fps:60}}],dst:[{url:'rtdp://p'}]}");
    ASSERT_EQ(id, 1024);
    auto writer = [&](bool bgr) {
        mec_pack_type t = mec_test::pack_type("video", bgr ? "bgr/24" : "yuv/420p");
        t.width = 320;
        t.height = 240;
        std::string data;
        if (bgr) {
            t.plane_counts = 1;
            t.planes[0] = mec_pack_plane{960, 960 * 240, 240};
            data.assign(960 * 240, '\0');  // black
        } else {
            t.plane_counts = 3;
            t.planes[0] = mec_pack_plane{320, 320 * 240, 240};
            t.planes[1] = t.planes[2] = mec_pack_plane{160, 160 * 120, 120};
            data.assign(320 * 240, '\xc8');
            data.append(160 * 120 * 2, '\x80');
        }
        for (uint64_t n = 0; n < 150; ++n) {
            mec_pack p = mec_test::make_pack(id, &t, data, n * 5, n);
            EXPECT_EQ(mec_write(e, &p), 0);
            std::this_thread::sleep_for(2ms);
        }
    };
    std::thread a(writer, true);
    std::thread b(writer, false);
    a.join();
    b.join();
    const auto pics = standin::deliveries("h264_encode");
    EXPECT_GT(pics.size(), 5u);
    for (const auto &p : pics) {
        ASSERT_EQ(p.payload.size(), 160u * 120 * 3 / 2);
        const auto y0 = static_cast<uint8_t>(p.payload[0]);
        EXPECT_TRUE(y0 < 10 || y0 > 190) << static_cast<int>(y0);
        size_t other = 0;
        for (size_t i = 0; i < 160 * 120; ++i) other += static_cast<uint8_t>(p.payload[i]) != y0;
        EXPECT_EQ(other, 0u) << "a picture mixed from both writers";
    }
    EXPECT_EQ(destroy_engine(e), 0);
}

}  // namespace
