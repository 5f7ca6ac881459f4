#include "mmec/mec_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/media_format.h"

namespace {

using mec_test::chl_create;

const std::string kEngine = "{canvas:{type:'none'}}";

std::string frame_of(int n) {
    std::string f(2048, '\0');
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>(n * 31 + i);
    return f;
}

class MecAudio : public mec_test::fmea_fixture {
  protected:
    mec_obj *make(mec_test::pack_app &a) {
        const mec_create_desc d = a.desc(kEngine);
        return mec_create(&d, nullptr);
    }
    static int64_t feed(mec_obj *e, int64_t id, int frames) {
        const audio_pcm_fmt fmt{16000};
        for (int i = 0; i < frames; ++i) {
            const std::string f = frame_of(i);
            const int64_t r = mec_chl_on_pcm_audio(mec_test::chl_of(e, id), &fmt, static_cast<uint64_t>(i),
                                                   i * 64, f.data(), f.size());
            if (r) return r;
        }
        return 0;
    }
    mec_test::pack_app app_;
};

// The mixed frames come on the audio thread as 2048-byte PCM packs of no chl, in the mixer's order.
TEST_F(MecAudio, FramesReachTheAppInOrder) {
    mec_obj *e = create_engine(app_, kEngine);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{dst:[{url:'data:/',type:'audio'}]}");
    ASSERT_EQ(id, 1024);
    ASSERT_EQ(feed(e, id, 4), 0);
    ASSERT_TRUE(test_support::eventually([&] { return app_.packs(-1, "audio").size() >= 4; }, 5000));
    const auto packs = app_.packs(-1, "audio");
    ASSERT_EQ(packs.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const auto &p = packs[static_cast<size_t>(i)];
        EXPECT_EQ(p.chl_id, 0);
        EXPECT_EQ(p.minor, "pcm");
        EXPECT_EQ(p.type.sample_rate, 16000u);
        EXPECT_EQ(p.type.sample_bits, 16u);
        EXPECT_EQ(p.type.channels, 1u);
        EXPECT_TRUE(p.data == frame_of(i)) << i;
        EXPECT_NE(p.thread, std::this_thread::get_id());
        EXPECT_EQ(p.thread, packs[0].thread);
    }
}

// Destroyed from inside its own callback, the engine does not wait for that callback; the thread
// frees the mixer as it leaves (ASan sees any later use).
TEST_F(MecAudio, DestroyOnTheAudioThread) {
    mec_test::pack_app a;
    std::atomic<int> result{-100};
    std::atomic<bool> once{false};
    a.on_pack_hook = [&](mec_obj *e, mec_pack *p) {
        if (p->chl_id == 0 && !once.exchange(true)) result = static_cast<int>(mec_destroy(e));
    };
    mec_obj *e = make(a);
    ASSERT_TRUE(e);
    const int64_t id = chl_create(e, "{dst:[{url:'data:/',type:'audio'}]}");
    // One frame: the callback destroys the engine, after which the chl is gone.
    ASSERT_EQ(feed(e, id, 1), 0);
    ASSERT_TRUE(test_support::eventually([&] { return result.load() != -100; }, 5000));
    EXPECT_EQ(result.load(), 0);
    {
        mec__lock_guard g(MLOG_AT);
        EXPECT_FALSE(mec__engine_valid(e));
    }
    // The thread frees the mixer and its buffer, then ends.
    EXPECT_TRUE(test_support::eventually([] { return mec__audio_threads() == 0; }, 5000));
}

// Destroy while the thread is busy handing frames over: nothing of the engine is used after it
// went (ASan), and the callbacks all returned.
TEST_F(MecAudio, DestroyRacesTheThread) {
    for (int round = 0; round < 8; ++round) {
        mec_test::pack_app a;
        std::atomic<int> inside{0};
        a.keep_data = false;
        a.on_pack_hook = [&](mec_obj *, mec_pack *p) {
            ++inside;
            volatile unsigned sum = 0;
            for (uint64_t i = 0; i < p->data_len; ++i) sum = sum + static_cast<unsigned char *>(p->data)[i];
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 3)));
            --inside;
        };
        mec_obj *e = make(a);
        ASSERT_TRUE(e);
        const int64_t id = chl_create(e, "{dst:[{url:'data:/',type:'audio'}]}");
        ASSERT_EQ(feed(e, id, 6), 0);
        if (round % 2) test_support::eventually([&] { return !a.packs().empty(); }, 2000);
        EXPECT_EQ(mec_destroy(e), 0);
        EXPECT_EQ(inside.load(), 0) << round;
        EXPECT_EQ(mec__audio_threads(), 0) << "joined by the destroy";
    }
}

}  // namespace
