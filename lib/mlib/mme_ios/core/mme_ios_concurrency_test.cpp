// The media view's core under its threads: pictures drawn on the engine's delivering thread while
// the main thread resizes and pinches, a microphone thread writing, then teardown mid-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "mme_ios/core/mme_ios_test_support.h"

namespace {

using test_support::eventually;

// A surface that checks each drawing's ranges are one zoom's (never half of one and half of the
// next) and counts what it draws and resizes.
class checking_surface : public mme_ios_surface {
  public:
    int64_t surface_draw(const mme_ios_picture &p, const mme_ios_ranges &r) override {
        const bool zoomed_in = r.tex[2] < 1;
        bool whole = r.tex[2] == r.tex[3] && r.scr[2] == r.scr[3] && p.width > 0 && p.y && p.u && p.v;
        if (zoomed_in)
            whole =
                whole && r.scr[0] == 0 && r.scr[2] == 1 && std::fabs(r.tex[0] - (1 - r.tex[2]) / 2) < 1e-6f;
        else
            whole =
                whole && r.tex[0] == 0 && r.tex[2] == 1 && std::fabs(r.scr[0] - (1 - r.scr[2]) / 2) < 1e-6f;
        if (!whole) ++torn;
        ++draws;
        return 0;
    }
    int64_t surface_resize(int64_t, int64_t) override {
        ++resizes;
        return 0;
    }
    std::atomic<uint64_t> draws{0}, resizes{0}, torn{0};
};

class MmeIosConcurrency : public mme_ios_test::fixture {};

TEST_F(MmeIosConcurrency, PicturesWhileResizingAndPinchingThenTeardownMidStream) {
    checking_surface surface;
    mme_ios_test::owner_log owner;
    MMediaEngineCore core(&surface);
    ASSERT_EQ(core.engine_create("", &owner, method(owner), 16.0 / 9.0, "org.example.mlibcam"), 0);
    const int64_t play = core.chl_create("{src:[{url:'rtdp://cam/a?video=100&audio_ms=16&w=160&h=120'}]}");
    ASSERT_GT(play, 0);
    const int64_t talk = core.chl_create("{dst:[{url:'rtdp://cam/talk',type:'audio'}]}");
    ASSERT_GT(talk, 0);

    // The main thread's part: layouts of changing sizes and pinches both ways, for at least 40
    // pictures (at most 20 s).
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t rounds = 0;
    while ((surface.draws < 40 || rounds < 100) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        const int64_t w = 160 + int64_t(rounds % 7) * 40, h = 90 + int64_t(rounds % 5) * 30;
        core.layout(double(w), double(h), w, h);
        core.pinch(rounds % 3 ? 1.25 : 0.7);
        if (rounds % 10 == 0) core.setScale_min(rounds % 20 ? 0.5f : 1.0f);
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(surface.draws.load(), 40u) << log->all();
    EXPECT_NE(core.microphone_thread(), 0);

    // Teardown while pictures and sound still flow.
    EXPECT_EQ(core.engine_destroy(), 0);
    const uint64_t drawn = surface.draws.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(surface.draws.load(), drawn) << "nothing is drawn after teardown";
    EXPECT_EQ(surface.torn.load(), 0u);
    EXPECT_EQ(surface.resizes.load(), rounds);
    EXPECT_EQ(core.microphone_thread(), 0);
    EXPECT_EQ(core.microphone(), nullptr);
    EXPECT_EQ(core.speaker(), nullptr);
}

}  // namespace
