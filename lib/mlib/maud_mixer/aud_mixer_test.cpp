/*
 * Drives the mixer through its C functions and also reads its structs directly, so the checks
 * cover queue length, ring links and fill level as well as return codes. The fixture's mixer has
 * frames of 2048 bytes: lines append blocks of known bytes, get_frame takes frames out, and the
 * contents and time stamps show which add completed them. Log output is captured where a refusal
 * or a discard is expected. The last two cases add threads, first writers racing one reader, then
 * a destroy during a wait.
 */
#include "maud_mixer/aud_mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

using test_support::log_capture;

// A block of one repeated value, so that a byte found in a frame can be traced to the add that
// wrote it.
std::vector<unsigned char> bytes(size_t n, unsigned char v) {
    return std::vector<unsigned char>(n, v);
}

// Holds one mono mixer with 1024-sample frames, which is 2048 bytes. Lines a test leaves behind
// are freed together with the mixer, so a test destroys a line itself only when that is what it
// checks.
struct AudMixer : ::testing::Test {
    aud_mixer_obj *mx = nullptr;
    void SetUp() override {
        mx = aud_mixer_create(16, 16000, 1, 1024);
        ASSERT_NE(mx, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when there is no mixer to destroy.
        if (mx) {
            EXPECT_EQ(aud_mixer_destroy(mx), 0);
        }
    }
    int64_t add(aud_mixer_line *l, int64_t ts, const std::vector<unsigned char> &d) {
        return aud_mixer_line_add_data(l, ts, 16, 16000, 1, int64_t(d.size()), d.data());
    }
};

}  // namespace

TEST(AudMixerCreate, AcceptsOnlyTheEngineFormatAndAUsableFrame) {
    aud_mixer_obj *m = aud_mixer_create(16, 16000, 1, 1024);
    ASSERT_NE(m, nullptr);
    // 1 channel * 1024 samples * 2 bytes; the two layouts below give 2 * 480 * 2 = 1920 and 32 *
    // 1024 * 2 = 65536.
    EXPECT_EQ(m->frame_bytes, 2048u);
    EXPECT_EQ(aud_mixer_destroy(m), 0);
    m = aud_mixer_create(16, 16000, 2, 480);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->frame_bytes, 1920u);
    EXPECT_EQ(aud_mixer_destroy(m), 0);
    m = aud_mixer_create(16, 16000, 32, 1024);  // the widest layout documented
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->frame_bytes, 65536u);
    EXPECT_EQ(aud_mixer_destroy(m), 0);

    struct bad_case {
        int64_t bits, rate, channels, samples;
    };
    // Each row breaks one parameter and keeps the others valid, so a refusal can be put down to
    // that value. The 1LL << 32 row matters because the mixer stores the sample count in 32 bits,
    // where it would become 0.
    const bad_case cases[] = {
        {16, 8000, 1, 1024},    {8, 16000, 1, 1024},
        {16, 16000, 1, 0},      {16, 16000, 1, 1LL << 32},  // low 32 bits are zero
        {16, 16000, 0, 1024},                               // zero-byte frames would never complete
        {16, 16000, -3, 1024},  {16, 16000, 33, 1024},      // past the documented 1..32
        {16, 16000, 255, 1024},
    };
    for (const auto &c : cases) {
        // A new capture for each row keeps the message of an earlier row from satisfying the
        // check.
        log_capture cap;
        EXPECT_EQ(aud_mixer_create(c.bits, c.rate, c.channels, c.samples), nullptr)
            << c.bits << "/" << c.rate;
        EXPECT_TRUE(cap.any_contains("err: aud_mixer_create(sample_bits[" + std::to_string(c.bits) +
                                     "], sample_rate[" + std::to_string(c.rate) + "], channels[" +
                                     std::to_string(c.channels) + "], frame_samples[" +
                                     std::to_string(c.samples) + "]) failed with invalid param."));
    }
}

// The three adds bring 1000, 1000 and 100 bytes. After two of them the shared frame holds 2000
// bytes and lacks 48, so the third add is split: 48 bytes complete the frame and 52 start the next
// one.
TEST_F(AudMixer, LinesShareOneFrameAndDataFollowEachOther) {
    aud_mixer_line *a = aud_mixer_line_create(mx), *b = aud_mixer_line_create(mx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mx->line_counts, 2);
    ASSERT_EQ(add(a, 10, bytes(1000, 1)), 0);
    ASSERT_EQ(add(b, 20, bytes(1000, 2)), 0);
    EXPECT_EQ(mx->frame_counts, 0);
    ASSERT_EQ(add(a, 30, bytes(100, 3)), 0);
    EXPECT_EQ(mx->frame_counts, 1);
    ASSERT_NE(mx->filling, nullptr);
    EXPECT_EQ(mx->filling->filled, 52u);

    // The buffer is larger than a frame and filled with a marker value, which makes a write beyond
    // byte 2047 visible.
    std::vector<unsigned char> buf(4096, 0xee);
    int64_t size = -1, ts = -1;
    ASSERT_EQ(aud_mixer_get_frame(mx, 10, buf.data(), int64_t(buf.size()), &size, &ts), 0);
    EXPECT_EQ(size, 2048);
    EXPECT_EQ(ts, 30);  // the call that completed the frame
    std::vector<unsigned char> want = bytes(1000, 1);
    auto tail = bytes(1000, 2);
    want.insert(want.end(), tail.begin(), tail.end());
    // Growing from 2000 to 2048 pads with 3, the 48 bytes the last add contributed.
    want.resize(2048, 3);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 2048), want);
    EXPECT_EQ(buf[2048], 0xee);  // nothing written past the frame

    EXPECT_EQ(aud_mixer_line_destroy(a), 0);
    EXPECT_EQ(aud_mixer_line_destroy(b), 0);
    EXPECT_EQ(mx->line_counts, 0);
    // Destroying the last line must also clear the ring head, or the mixer would keep a pointer to
    // freed memory.
    EXPECT_EQ(mx->lines, nullptr);
}

// 5000 bytes are two frames of 2048 and a rest of 904. Both frames carry the stamp of the single
// call, and that call signals the event once, not once per frame.
TEST_F(AudMixer, OneLongAddQueuesSeveralFramesAndSetsTheEventOnce) {
    aud_mixer_line *l = aud_mixer_line_create(mx);
    ASSERT_NE(l, nullptr);
    std::vector<unsigned char> d(5000);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(add(l, 77, d), 0);
    EXPECT_EQ(mx->frame_counts, 2);
    EXPECT_EQ(mx->filling->filled, 904u);

    std::vector<unsigned char> buf(2048);
    for (int i = 0; i < 2; ++i) {
        int64_t size = 0, ts = 0;
        ASSERT_EQ(aud_mixer_get_frame(mx, 10, buf.data(), 2048, &size, &ts), 0);
        EXPECT_EQ(size, 2048);
        EXPECT_EQ(ts, 77);
        // Frame i must equal the input from offset i * 2048, so nothing is skipped or repeated at
        // the boundary inside the add.
        EXPECT_EQ(0, std::memcmp(buf.data(), d.data() + i * 2048, 2048));
    }
    // One signal is still pending: the first round takes it at once, the second really waits.
    int64_t size = -1;
    // Both frames were taken from a queue that was not empty, so neither read used up the signal.
    // A reader that gave up after its first wake would return here almost at once.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(aud_mixer_get_frame(mx, 60, buf.data(), 2048, &size, nullptr), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(size, 0);
    // The limit lies 10 ms below the requested 60 to allow for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
}

TEST_F(AudMixer, GetFrameRefusesBadArguments) {
    std::vector<unsigned char> buf(2048);
    int64_t size = 5;
    log_capture cap;
    // One byte less than the 2048-byte frame, the largest size that must still be refused.
    EXPECT_EQ(aud_mixer_get_frame(mx, 0, buf.data(), 2047, &size, nullptr), -1);
    EXPECT_EQ(aud_mixer_get_frame(mx, 0, nullptr, 2048, &size, nullptr), -1);
    EXPECT_EQ(aud_mixer_get_frame(mx, 0, buf.data(), 2048, nullptr, nullptr), -1);
    // A refused call leaves the caller's size untouched; it does not set it to 0, which would read
    // as a wait without data.
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(cap.any_contains("buf_size[2047], data_size["));
    EXPECT_TRUE(cap.any_contains(") invalid param. aud_mixer.cpp:"));
}

// Frames 0 to 39 are queued. The read discards the oldest 24, returns number 24 and leaves 25 to
// 39, which are 15 frames.
TEST_F(AudMixer, AnOverlongQueueIsCutBackToTheNewestSixteen) {
    aud_mixer_line *l = aud_mixer_line_create(mx);
    // Each add is exactly one frame, and its index serves as both stamp and content, so either one
    // identifies the frame.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(add(l, i, bytes(2048, static_cast<unsigned char>(i))), 0);
    EXPECT_EQ(mx->frame_counts, 40);
    log_capture cap;
    std::vector<unsigned char> buf(2048);
    int64_t size = 0, ts = -1;
    ASSERT_EQ(aud_mixer_get_frame(mx, 0, buf.data(), 2048, &size, &ts), 0);
    EXPECT_TRUE(cap.any_contains("warn: aud_mixer_get_frame(mixer["));
    EXPECT_TRUE(cap.any_contains("frames[40]}]"));
    EXPECT_TRUE(cap.any_contains(") discard frames[24]. aud_mixer.cpp:"));
    EXPECT_EQ(ts, 24);
    EXPECT_EQ(buf[0], 24);
    EXPECT_EQ(mx->frame_counts, 15);
}

// Only the lower bound is checked: get_frame may wait about twice the requested time before it
// gives up.
TEST_F(AudMixer, EmptyMixerReturnsNothingAfterTheWait) {
    std::vector<unsigned char> buf(2048);
    int64_t size = -1;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(aud_mixer_get_frame(mx, 100, buf.data(), 2048, &size, nullptr), 0);
    EXPECT_EQ(size, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST_F(AudMixer, DestroyedLineLeavesItsFramesQueuedAndTheRingIntact) {
    aud_mixer_line *a = aud_mixer_line_create(mx), *b = aud_mixer_line_create(mx),
                   *c = aud_mixer_line_create(mx);
    ASSERT_EQ(add(a, 5, bytes(2048, 9)), 0);
    ASSERT_EQ(aud_mixer_line_destroy(a), 0);  // the head: b takes its place
    EXPECT_EQ(mx->lines, b);
    // With two lines left, each must be both the next and the previous of the other; a stale link
    // to the freed head would show here.
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->prev, c);
    EXPECT_EQ(mx->frame_counts, 1);
    std::vector<unsigned char> buf(2048);
    int64_t size = 0, ts = 0;
    // The frame was completed by a line that no longer exists, so reading it proves that queued
    // frames do not depend on their line.
    ASSERT_EQ(aud_mixer_get_frame(mx, 0, buf.data(), 2048, &size, &ts), 0);
    EXPECT_EQ(size, 2048);
    EXPECT_EQ(buf[100], 9);
    // b and c are freed by the mixer's destroy in TearDown (ASan checks for leaks).
}

TEST_F(AudMixer, EntryPointsRefuseWhatIsNotLive) {
    log_capture cap;
    // Stack objects carrying the destroyed tag stand for dead handles. Their memory stays valid,
    // so the tag check can be tested without reading freed storage.
    aud_mixer_obj fake_mixer{};
    std::memcpy(fake_mixer.tag, "ADMX    ", 8);
    aud_mixer_line fake_line{};
    std::memcpy(fake_line.tag, "ADML    ", 8);
    EXPECT_EQ(aud_mixer_destroy(&fake_mixer), -1);
    EXPECT_EQ(aud_mixer_destroy(nullptr), -1);
    EXPECT_EQ(aud_mixer_line_create(&fake_mixer), nullptr);
    EXPECT_EQ(aud_mixer_line_destroy(&fake_line), -1);
    unsigned char d[4] = {};
    EXPECT_EQ(aud_mixer_line_add_data(&fake_line, 0, 16, 16000, 1, 4, d), -1);
    EXPECT_TRUE(cap.any_contains("err: aud_mixer_destroy(mixer["));
    EXPECT_TRUE(cap.any_contains("{ADMX, lines[0], frames[0]}]) invalid param."));
    EXPECT_TRUE(cap.any_contains("err: aud_mixer_line_destroy(line["));
    EXPECT_TRUE(cap.any_contains("{ADML}]) invalid param."));

    // A live line whose arguments do not describe data.
    aud_mixer_line *l = aud_mixer_line_create(mx);
    EXPECT_EQ(aud_mixer_line_add_data(l, 0, 16, 16000, 1, -1, d), -1);
    EXPECT_EQ(aud_mixer_line_add_data(l, 0, 16, 16000, 1, 4, nullptr), -1);
    // Zero bytes are a valid add even with a null pointer. The next check shows that neither this
    // call nor the refused ones started a frame.
    EXPECT_EQ(aud_mixer_line_add_data(l, 0, 16, 16000, 1, 0, nullptr), 0);
    EXPECT_EQ(mx->filling, nullptr);
    EXPECT_TRUE(cap.any_contains("data_size[-1], data["));
    // A line of a destroyed mixer is refused too: its mixer reference is checked.
    fake_line = *l;
    fake_line.mixer = &fake_mixer;
    EXPECT_EQ(aud_mixer_line_add_data(&fake_line, 0, 16, 16000, 1, 4, d), -1);
}

// At 32 bytes per ms a 2048-byte frame lasts 64 ms. The stamps are 128 ms apart, so each file
// holds 64 ms of sound, 64 ms of silence and 64 ms of sound: 44 + 4096 + 2048 = 6188 bytes with
// the header.
TEST(AudMixerDump, MixerAndLineDumpsHoldTheFramesAtTheirTimes) {
    test_support::temp_dir dir("aud_mixer");
    ASSERT_FALSE(dir.path.empty());
    setenv("wave_log", (dir.path + "/").c_str(), 1);
    setenv("wave_log_module", "lib.mlib.maud_mixer.aud_mixer", 1);
    aud_mixer_obj *m = aud_mixer_create(16, 16000, 1, 1024);
    ASSERT_NE(m, nullptr);
    aud_mixer_line *l = aud_mixer_line_create(m);
    std::vector<unsigned char> d(2048, 0x11);
    ASSERT_EQ(aud_mixer_line_add_data(l, 1000, 16, 16000, 1, 2048, d.data()), 0);
    ASSERT_EQ(aud_mixer_line_add_data(l, 1128, 16, 16000, 1, 2048, d.data()), 0);  // 64 ms of gap
    ASSERT_EQ(aud_mixer_line_destroy(l), 0);
    ASSERT_EQ(aud_mixer_destroy(m), 0);
    // Environment variables last for the whole process, so left in place they would still be set
    // for tests that run later.
    unsetenv("wave_log");
    unsetenv("wave_log_module");

    auto files = test_support::files_with_suffix(dir.path, ".wav");
    ASSERT_EQ(files.size(), 2u);
    int seen = 0;
    for (auto &f : files) {
        const std::string body = test_support::read_file(f);
        EXPECT_EQ(body.size(), 44u + 128 * 32 + 2048) << f;  // second frame at 128 ms, 32 bytes per ms
        EXPECT_EQ(body.substr(0, 4), "RIFF");
        EXPECT_EQ(uint8_t(body[44 + 2048]), 0);  // the silent gap
        EXPECT_EQ(uint8_t(body.back()), 0x11);
        // One bit per kind of dump. With two files, a result of 3 means exactly one from the mixer
        // and one from the line.
        if (f.find("aud_mixer-mixer-") != std::string::npos) seen |= 1;
        if (f.find("aud_mixer-line-") != std::string::npos) seen |= 2;
    }
    EXPECT_EQ(seen, 3);
}

// Each writer makes 7 * 2048 / 256 = 56 adds, so all four together fill exactly 28 frames and no
// partial frame may remain. Chunks of different writers can share a frame in any order, which is
// why byte totals are compared and not frame contents.
TEST(AudMixerConcurrency, WritersAndOneReaderLoseNoByte) {
    aud_mixer_obj *m = aud_mixer_create(16, 16000, 1, 1024);
    ASSERT_NE(m, nullptr);
    // 4 writers x 7 frames stay below the reader's overflow rule whatever the timing.
    constexpr int kWriters = 4, kFramesEach = 7, kChunk = 256;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([m, w] {
            aud_mixer_line *l = aud_mixer_line_create(m);
            // Values 1 to 4, so a byte left at zero cannot pass for a writer's data.
            std::vector<unsigned char> d(kChunk, static_cast<unsigned char>(w + 1));
            for (int i = 0; i < kFramesEach * 2048 / kChunk; ++i)
                aud_mixer_line_add_data(l, i, 16, 16000, 1, kChunk, d.data());
            aud_mixer_line_destroy(l);
        });
    }
    std::vector<long> counts(256, 0);
    int frames = 0;
    std::vector<unsigned char> buf(2048);
    // The limit on tries turns a lost frame into a failed count instead of an endless loop.
    for (int tries = 0; frames < kWriters * kFramesEach && tries < 1000; ++tries) {
        int64_t size = 0;
        ASSERT_EQ(aud_mixer_get_frame(m, 20, buf.data(), 2048, &size, nullptr), 0);
        // An empty result only means that no frame arrived in time; the writers may still be
        // running.
        if (size == 0) continue;
        ASSERT_EQ(size, 2048);
        ++frames;
        for (unsigned char c : buf) ++counts[c];
    }
    for (auto &t : writers) t.join();
    EXPECT_EQ(frames, kWriters * kFramesEach);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w + 1], kFramesEach * 2048) << w;
    EXPECT_EQ(m->frame_counts, 0);
    EXPECT_EQ(m->filling, nullptr);
    EXPECT_EQ(aud_mixer_destroy(m), 0);
}

TEST(AudMixerConcurrency, DestroyWakesTheWaitingReaderAndWaitsForItToLeave) {
    aud_mixer_obj *m = aud_mixer_create(16, 16000, 1, 1024);
    ASSERT_NE(m, nullptr);
    log_capture cap;
    // Starts at a value get_frame does not return, so a result of -2 must have come from the
    // reader.
    std::atomic<int64_t> result{1};
    std::thread reader([m, &result] {
        std::vector<unsigned char> buf(2048);
        int64_t size = 0;
        result = aud_mixer_get_frame(m, 5000, buf.data(), 2048, &size, nullptr);
    });
    // Polls for up to about two seconds until the reader is inside its wait. Destroying earlier
    // could free the mixer before the reader had entered it.
    for (int i = 0; i < 2000 && aud_mixer__waiters(m) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(aud_mixer__waiters(m), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aud_mixer_destroy(m), 0);  // frees only after the reader has left
    reader.join();
    EXPECT_EQ(result.load(), -2);
    // The reader asked for 5000 ms, so finishing within 4000 shows that destroy ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(4000));  // woken, not timed out
    EXPECT_TRUE(cap.any_contains(") mixer be detroyed. aud_mixer.cpp:"));
}
