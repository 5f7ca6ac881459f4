// Decode channels made, used and destroyed on four threads at once: every channel decodes its
// frames as a lone decoder would, and the decoders' process-wide count and tables stay consistent
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "faacx/faacx_test_support.h"
#include "maacd/maacd.h"

namespace {

using faacx_test::records;

// The test first decodes a short ADTS stream with one decoder on the main thread, then lets four
// threads each run six rounds of source, decoder and recorder over the same frames. Each round's
// recorded PCM must equal the lone decoder's, and the process-wide counters are compared once the
// threads have joined.
class FaacxConcurrency : public faacx_test::graph {};

TEST_F(FaacxConcurrency, DecodersOnFourThreads) {
    test_support::temp_dir dir{"faacx_cc"};
    // 0.2 s at 16000 Hz is 3200 samples, a little over three frames of 1024, so the stream needs
    // at least four frames.
    const std::vector<maacd_test::adts_frame> frames = maacd_test::split_adts(
        maacd_test::make_adts(dir.path, "cc", "sine=f=600:r=16000", "-b:a 32k -aac_pns 0", 0.2));
    ASSERT_GE(frames.size(), 4u) << "ffmpeg cannot make the stream";
    // What one decoder alone makes of the frames.
    std::string expected;
    {
        const maacd_desc desc{1, frames[0].bytes.size(), frames[0].bytes.data()};
        maacd_info info{};
        maacd_decoder *d = maacd_create(&desc, &info);
        ASSERT_NE(d, nullptr);
        for (const auto &f : frames) {
            // Room for one mono frame: 1024 samples of 2 bytes. Only the out.len bytes the decoder
            // reports are kept.
            std::string pcm(2048, '\0');
            maac_buf in{f.bytes.size(), const_cast<char *>(f.bytes.data())}, out{pcm.size(), pcm.data()};
            ASSERT_EQ(maacd_decode(d, &in, &out), 0);
            expected += pcm.substr(0, out.len);
        }
        maacd_destroy(d);
    }
    ASSERT_EQ(maacd__instances(), 0u);
    // The counters run for the whole process, so only their growth from here on is compared.
    const uint64_t builds = maacd__table_builds(), frees = maacd__table_frees();
    constexpr int kThreads = 4, kRounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Source, decoder and recorder of a round share this text, and no other round has
                // it: thread 2 in round 5 uses "name=t2r5".
                const std::string g = "name=t" + std::to_string(t) + "r" + std::to_string(round);
                media_channel *s = make("t_src", g);
                media_ostream *os =
                    s ? testkit::src_open(s, "audio", "aac/adts", nullptr, 0, "fmt.capacity=40") : nullptr;
                // Every other round the decoder works on its own queue thread.
                media_channel *dec = make("aac_decode", g + (round % 2 ? "\nthread=istream" : ""));
                media_channel *rec = make("t_rec_pcm", g);
                if (!s || !os || !dec || !rec) {
                    ++failures;
                    return;
                }
                for (size_t i = 0; i < frames.size(); ++i) {
                    testkit::write_spec w;
                    w.ostream = os;
                    w.time_stamp = static_cast<int64_t>(i);
                    w.size = frames[i].bytes.size();
                    w.payload = frames[i].bytes.data();
                    if (testkit::src_write(s, w) != 0) ++failures;
                }
                // In odd rounds a write can return before its frame is decoded, so the recorder is
                // polled for up to 20 s.
                const bool all = test_support::eventually(
                    [&] { return records("t_rec_pcm", rec).size() == frames.size(); }, 20000);
                if (!all || faacx_test::joined(records("t_rec_pcm", rec)) != expected) ++failures;
                // Records are looked up by the recorder's pointer, so they are dropped while that
                // pointer still means this channel.
                faacx_test::rec_forget(rec);
                for (media_channel *c : {dec, s, rec})
                    if (media_channel_destroy(c, nullptr) != 0) ++failures;
            }
        });
    }
    // The threads use this function's locals by reference, and the counts below are final only
    // after the last one ends.
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << log->all().substr(0, 4000);
    EXPECT_EQ(maacd__instances(), 0u);
    // Built as often as freed: at least once, at most once a channel.
    const uint64_t built = maacd__table_builds() - builds;
    EXPECT_EQ(maacd__table_frees() - frees, built);
    EXPECT_GE(built, 1u);
    // The upper bound is 4 x 6 = 24; decoders alive together may share one build, so fewer is
    // fine.
    EXPECT_LE(built, uint64_t{kThreads * kRounds});
    EXPECT_EQ(log->count("err:"), 0u) << log->all().substr(0, 4000);
}

}  // namespace
