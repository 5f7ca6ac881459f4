// The mp4 read channel on recordings the write channel made (synthetic samples), played by passes
// the tests run themselves on a clock they move, and with its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fmp4/fmp4_test_support.h"
#include "mcore/file_ex.h"
#include "mmedia_format/video_h264.h"

namespace {

using file_test::captured;
using file_test::split_prefixed;
using fmp4_test::clock_name;
using fmp4_test::day_folder;
using fmp4_test::notices;
using fmp4_test::read_track;

// A captured video sample's unit type (first unit), or -1.
int unit_type(const file_test::sample_copy &s) {
    const auto nals = split_prefixed(s.data);
    return nals.empty() || nals[0].empty() ? -1 : nals[0][0] & 0x1F;
}
bool is_picture(const file_test::sample_copy &s) {
    const int t = unit_type(s);
    return s.major == "video" && (t == 1 || t == 5);
}
std::vector<file_test::sample_copy> pictures() {
    std::vector<file_test::sample_copy> out;
    for (const auto &s : captured())
        if (is_picture(s)) out.push_back(s);
    return out;
}
std::vector<file_test::sample_copy> audio_frames() {
    std::vector<file_test::sample_copy> out;
    for (const auto &s : captured())
        if (s.major == "audio") out.push_back(s);
    return out;
}

class Fmp4Read : public fmp4_test::graph {
  protected:
    void SetUp() override {
        fmp4_test::graph::SetUp();
        clock = std::make_unique<media_test::fake_clock>();
    }
    void TearDown() override {
        file_test::cap_hook() = nullptr;  // also when a test stopped at a failed assertion
        fmp4_test::graph::TearDown();
        clock.reset();
    }
    // A recording index of `segments` segments of 2 s each (key frames every second, audio), the
    // wall clock moving along; root list path.
    std::string record_index(int segments, const std::string &name = "cam") {
        const std::string root = dir.file(name + ".m3u8");
        const std::string g = "rec" + std::to_string(++groups_);
        auto src = make_source(g);
        media_channel *w = make("mp4_write", "name=" + g + "\nsrc=" + root + "\ntarget_duration=1");
        EXPECT_NE(w, nullptr);
        for (int i = 0; i < segments; ++i) {
            feed(src, i * 2000, (i + 1) * 2000);
            clock->advance(2000);
        }
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
        file_test::cap_reset();
        fmp4_test::notices_reset();
        return root;
    }
    // A single file of `ms` of media.
    std::string record_file(const std::string &name, int64_t ms, bool video = true, bool audio = true,
                            uint64_t gop = 25) {
        const std::string path = dir.file(name);
        const std::string g = "rec" + std::to_string(++groups_);
        auto src = make_source(g, video, audio);
        media_channel *w = make("mp4_write", "name=" + g + "\nsrc=" + path);
        feed(src, 0, ms, gop);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
        file_test::cap_reset();
        return path;
    }
    // A read channel (passes run by the test) with a sink in its group.
    media_channel *player(const std::string &src, const std::string &extra = "", bool manual = true) {
        static const fmp4_test_hooks hooks{true};
        fmp4__set_test_hooks(manual ? &hooks : nullptr);
        const std::string g = "play" + std::to_string(++groups_);
        EXPECT_NE(make("cap_sink", "name=" + g), nullptr);
        media_channel *c =
            make("mp4_read", "name=" + g + "\nsrc=" + src + (extra.empty() ? "" : "\n" + extra));
        fmp4__set_test_hooks(nullptr);
        return c;
    }
    static int64_t pass(media_channel *c) {
        return media_channel_call(c, mp4_read_channel_on_read, nullptr, nullptr);
    }
    // Passes every `step` ms of the clock until `done` (bounded by `limit` passes).
    template <class F>
    bool play_until(media_channel *c, F done, int64_t step = 10, int limit = 5000) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            EXPECT_EQ(pass(c), 0);
            clock->advance(step);
        }
        return done();
    }
    static int64_t ctrl(media_channel *c, const char *sub, const std::string &params = "",
                        std::map<std::string, std::string> *answers = nullptr) {
        media_params *p = media_params_create(params.size(), params.data());
        const int64_t r = media_channel_ctrl(c, std::strlen(sub), sub, c, nullptr, p, nullptr);
        if (answers) *answers = fmp4_test::params_map(p);
        media_params_destroy(p);
        return r;
    }
    mp4_read_data *data(media_channel *c) { return static_cast<mp4_read_data *>(c->obj.data); }

    test_support::temp_dir dir{"fmp4_read_test"};
    std::unique_ptr<media_test::fake_clock> clock;
    int groups_ = 0;
};

TEST_F(Fmp4Read, IndexSegmentsPlayInOrder) {
    const int64_t t0 = clock->ms() / 1000;
    const std::string root = record_index(3);
    media_channel *c = player(root);
    ASSERT_NE(c, nullptr) << log->all();
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); })) << log->all();
    std::vector<std::string> order;
    for (const auto &n : notices())
        if (n.sub.rfind("notify.", 0) == 0) order.push_back(n.sub);
    EXPECT_EQ(order, (std::vector<std::string>{"notify.seg.start", "notify.seg.finished", "notify.seg.start",
                                               "notify.seg.finished", "notify.seg.start",
                                               "notify.seg.finished", "notify.whole.finished"}));
    const auto starts = notices("notify.seg.start"), ends = notices("notify.seg.finished");
    ASSERT_EQ(starts.size(), 3u);
    const std::string folder = day_folder(t0) + "/";
    const int64_t t[3] = {t0, t0 + 2, t0 + 4};
    const char *pos_after[3] = {"2", "4", "6"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i].params.at("seg.url"), clock_name(t[i]) + ".mp4");
        EXPECT_EQ(starts[i].params.at("seg.data.time"), std::to_string(t0 + 2 * i));
        EXPECT_EQ(starts[i].params.at("seg.data.total_pos"), std::to_string(2 * i));
        EXPECT_EQ(starts[i].params.at("seg.data.duration"), "2");
        EXPECT_EQ(starts[i].params.at("whole.path"), root);
        EXPECT_EQ(starts[i].params.at("seg.path"),
                  dir.file("cam.m3u8.dat/" + folder + clock_name(t[i]) + ".mp4"));
        EXPECT_EQ(ends[i].params.at("whole.data.pos"), pos_after[i]);
    }
    // Every picture once, in order, with rising time stamps across the segment changes.
    const auto pics = pictures();
    ASSERT_EQ(pics.size(), 150u);
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(split_prefixed(pics[i].data).back(),
                  file_test::slice_nal(i % 25 ? 1 : 5, 40 + i % 13, int(i)))
            << i;
        if (i) {
            EXPECT_GT(pics[i].time_stamp, pics[i - 1].time_stamp) << i;
        }
    }
    // Parameter sets in front of every key frame, with its time stamp; key flags on key frames.
    const auto all = captured();
    for (size_t i = 2; i < all.size(); ++i) {
        if (!is_picture(all[i]) || unit_type(all[i]) != 5) continue;
        EXPECT_EQ(unit_type(all[i - 2]), 7);
        EXPECT_EQ(unit_type(all[i - 1]), 8);
        EXPECT_EQ(all[i - 1].time_stamp, all[i].time_stamp);
        EXPECT_EQ(all[i].flags & 1, 1u);
    }
    // Audio as ADTS frames whose payload is what was recorded.
    const auto audio = audio_frames();
    ASSERT_EQ(audio.size(), 94u);
    EXPECT_EQ(audio[10].data, fmp4_test::adts_frame(10));
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// The walk of the index stays in the day list it started in; a seek into another day plays that
// day's segments.
TEST_F(Fmp4Read, TwoDayLists) {
    const std::string a = record_file("a.mp4", 1000), b = record_file("b.mp4", 1000),
                      c2 = record_file("c.mp4", 1000);
    ASSERT_EQ(dir_make(dir.file("d1").c_str()), 0);
    ASSERT_EQ(dir_make(dir.file("d2").c_str()), 0);
    test_support::write_file(
        dir.file("d1/day.m3u8"),
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PROGRAM-DATE-TIME:2024-05-17T08:30:05Z\n"
        "#EXTINF:1,\n../a.mp4\n#EXTINF:1,\n../b.mp4\n");
    test_support::write_file(
        dir.file("d2/day.m3u8"),
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PROGRAM-DATE-TIME:2024-05-18T09:00:00Z\n"
        "#EXTINF:1,\n../c.mp4\n");
    test_support::write_file(dir.file("root.m3u8"),
                             "#EXTM3U\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1\nd1/day.m3u8\n"
                             "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1\nd2/day.m3u8\n");
    media_channel *c = player(dir.file("root.m3u8"));
    ASSERT_NE(c, nullptr) << log->all();
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); }));
    EXPECT_EQ(notices("notify.seg.start").size(), 2u);
    EXPECT_EQ(pictures().size(), 50u);
    // 2024-05-18T09:00:00Z is 1716022800.
    std::map<std::string, std::string> ans;
    ASSERT_EQ(ctrl(c, "seek", "time=1716022800000", &ans), 0);
    EXPECT_EQ(ans.at("seg.url"), "../c.mp4");
    EXPECT_EQ(ans.at("seg.data.time"), "1716022800");
    EXPECT_EQ(ans.at("seg.video.sample_no"), "1");
    file_test::cap_reset();
    fmp4_test::notices_reset();
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); }));
    EXPECT_EQ(pictures().size(), 25u);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// Single files with one track each play to their end, say so once, and with "end.exit" their
// thread ends; the completion callback registered by id is called once.
TEST_F(Fmp4Read, SingleTrackFilesEndOnce) {
    const std::string v = record_file("v.mp4", 2000, true, false),
                      a = record_file("a.mp4", 2000, false, true);
    struct calls {
        std::atomic<int> n{0};
        std::string text;
    } got;
    media_handle_callback_rec rec{[](void *user, media_channel *, const char *text) -> int64_t {
                                      auto *g = static_cast<calls *>(user);
                                      g->text = text;
                                      ++g->n;
                                      return 0;
                                  },
                                  &got};
    const uint64_t id = media_handle_put(media_handle_callback, &rec, nullptr);
    for (const std::string &f : {v, a}) {
        SCOPED_TRACE(f);
        fmp4_test::notices_reset();
        got.n = 0;
        // Bandwidth mode: as fast as 10 Mbit/s allows, on the channel's own thread.
        media_channel *c = player(f, "end.exit=1\nvideo.init_kbps=10000", false);
        ASSERT_NE(c, nullptr) << log->all();
        EXPECT_EQ(ctrl(c, "notify_set",
                       "notify.callback.finished=" + std::to_string(reinterpret_cast<uintptr_t>(&rec))),
                  -1);  // an address as a number reaches nothing
        ASSERT_EQ(ctrl(c, "notify_set", "notify.callback.finished=" + std::to_string(id)), 0);
        clock->advance(1);
        ASSERT_TRUE(test_support::eventually([&] { return data(c)->thread.load() == 0; }, 20000))
            << log->all();
        EXPECT_EQ(notices("notify.whole.finished").size(), 1u);
        EXPECT_EQ(got.n.load(), 1);
        EXPECT_EQ(got.text, "finished");
        EXPECT_EQ(f == v ? pictures().size() : audio_frames().size(), f == v ? 50u : 32u);
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }
    media_handle_drop(id);
}

// A completion callback set after the whole playback has ended (a short file plays out before
// its creator gets to set it) is called at once; one set while playing is called at the end; a
// playback started again ends again.
TEST_F(Fmp4Read, FinishedCallbackSetAfterTheEndIsCalled) {
    const std::string v = record_file("v.mp4", 1000, true, false);
    std::atomic<int> calls{0};
    media_handle_callback_rec rec{[](void *user, media_channel *, const char *text) -> int64_t {
                                      EXPECT_STREQ(text, "finished");
                                      ++*static_cast<std::atomic<int> *>(user);
                                      return 0;
                                  },
                                  &calls};
    const uint64_t id = media_handle_put(media_handle_callback, &rec, nullptr);
    media_channel *c = player(v);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); }));
    EXPECT_EQ(calls.load(), 0);
    const std::string set = "notify.callback.finished=" + std::to_string(id);
    ASSERT_EQ(ctrl(c, "notify_set", set), 0);
    EXPECT_EQ(calls.load(), 1);
    // Played again from the start: set while playing, called once at the end.
    ASSERT_EQ(ctrl(c, "seek", "pos=0"), 0);
    ASSERT_EQ(ctrl(c, "notify_set", set), 0);
    EXPECT_EQ(calls.load(), 1);
    fmp4_test::notices_reset();
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); }));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(pictures().size(), 50u);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    media_handle_drop(id);
}

TEST_F(Fmp4Read, SpeedPauseAndPlay) {
    const std::string f = record_file("s.mp4", 4000);
    media_channel *c = player(f);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(play_until(
        c, [] { return pictures().size() >= 10; }, 5));
    EXPECT_GT(audio_frames().size(), 4u);
    std::map<std::string, std::string> ans;
    ASSERT_EQ(ctrl(c, "speed", "value=2000"), 0);
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("speed"), "2000");
    EXPECT_EQ(ans.at("pause"), "0");
    EXPECT_EQ(ans.at("width"), "320");
    EXPECT_EQ(ans.at("height"), "240");
    const size_t audio_before = audio_frames().size(), pics_before = pictures().size();
    ASSERT_TRUE(play_until(
        c, [&] { return pictures().size() >= pics_before + 10; }, 5));
    EXPECT_EQ(audio_frames().size(), audio_before);  // audio stops at any other speed
    auto pics = pictures();
    for (size_t i = pics_before + 1; i < pics.size(); ++i)
        EXPECT_EQ(pics[i].time_stamp - pics[i - 1].time_stamp, 20) << i;
    ASSERT_EQ(ctrl(c, "speed", "value=0"), 0);  // 0 means 1.0
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("speed"), "1000");

    // Paused for 10 s, then played: from the paused position, no burst of late frames.
    ASSERT_EQ(ctrl(c, "pause"), 0);
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("pause"), "1");
    const size_t paused_at = pictures().size();
    for (int i = 0; i < 100; ++i) {
        clock->advance(100);
        EXPECT_EQ(pass(c), 0);  // what the thread would do: nothing plays
    }
    EXPECT_EQ(pictures().size(), paused_at);
    ASSERT_EQ(ctrl(c, "play"), 0);
    EXPECT_EQ(pass(c), 0);
    EXPECT_LE(pictures().size(), paused_at + 1);
    ASSERT_TRUE(play_until(
        c, [&] { return pictures().size() >= paused_at + 5; }, 5));
    pics = pictures();
    EXPECT_EQ(split_prefixed(pics[paused_at].data).back(),
              file_test::slice_nal(paused_at % 25 ? 1 : 5, 40 + paused_at % 13, int(paused_at)));
    for (size_t i = paused_at + 1; i < pics.size(); ++i)
        EXPECT_EQ(pics[i].time_stamp - pics[i - 1].time_stamp, 40) << i;
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// A replay keeps its pace when the wall clock is set an hour either way by its time service: no
// burst of the hour's pictures, no hour without any.
TEST_F(Fmp4Read, ReplayKeepsItsPaceWhenTheWallClockIsSet) {
    for (const int64_t step_ms : {int64_t{3'600'000}, int64_t{-3'600'000}}) {
        SCOPED_TRACE(step_ms);
        file_test::cap_reset();
        media_channel *c = player(record_file("step" + std::to_string(step_ms > 0) + ".mp4", 4000));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(play_until(
            c, [] { return pictures().size() >= 10; }, 5));
        const size_t before = pictures().size();
        clock->step_wall(step_ms);
        for (int i = 0; i < 80; ++i) {  // 400 ms
            clock->advance(5);
            EXPECT_EQ(pass(c), 0);
        }
        const size_t played = pictures().size() - before;
        EXPECT_GE(played, 9u);
        EXPECT_LE(played, 11u);
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
    }
}

// Seeks by time into another segment: type 4 lands on the key frame at or before the time, type 3
// on the sample playing then (both cut to whole seconds by the sample reader); the answers give
// both tracks' samples.
TEST_F(Fmp4Read, SeekByTimeIntoTheSecondSegment) {
    const int64_t t0 = clock->ms() / 1000;
    const std::string root = record_index(3);
    media_channel *c = player(root, "pause=1");
    ASSERT_NE(c, nullptr);
    const std::string seg2 = dir.file("cam.m3u8.dat/" + day_folder(t0) + "/" + clock_name(t0 + 2) + ".mp4");
    const auto v = read_track(seg2, true), a = read_track(seg2, false);
    ASSERT_TRUE(v.ok && a.ok);
    // The sample playing at 1 s (the first frame of the segment lasts the writer's lead).
    size_t exact = 0;
    while (exact + 1 < v.time_ms.size() && v.time_ms[exact + 1] <= 1000) ++exact;
    size_t key = exact;
    while (key > 0 && !v.sync[key]) --key;
    for (const int type : {4, 3}) {
        SCOPED_TRACE(type);
        std::map<std::string, std::string> ans;
        ASSERT_EQ(
            ctrl(c, "seek",
                 "time=" + std::to_string((t0 + 2) * 1000 + 1500) + "\ntype=" + std::to_string(type), &ans),
            0);
        const size_t want = type == 4 ? key : exact;
        EXPECT_EQ(ans.at("seg.url"), clock_name(t0 + 2) + ".mp4");
        EXPECT_EQ(ans.at("seg.video.sample_no"), std::to_string(want + 1));
        EXPECT_EQ(ans.at("seg.video.time_ms"), std::to_string(v.time_ms[want]));
        // Audio at the video's time, cut to the second.
        size_t au = 0;
        while (au + 1 < a.time_ms.size() && a.time_ms[au + 1] <= v.time_ms[want] / 1000 * 1000) ++au;
        EXPECT_EQ(ans.at("seg.audio.sample_no"), std::to_string(au + 1));
        EXPECT_EQ(ans.at("seg.data.time"), std::to_string(t0 + 2));
    }
    // Paused it stays paused; played it goes on from the sample found.
    EXPECT_EQ(pass(c), 0);
    EXPECT_TRUE(pictures().empty());
    ASSERT_EQ(ctrl(c, "play"), 0);
    ASSERT_TRUE(play_until(c, [] { return !pictures().empty(); }));
    EXPECT_EQ(pictures()[0].data, v.data[exact]);
    // Seeking back while paused, then playing, goes on from there.
    ASSERT_EQ(ctrl(c, "pause"), 0);
    ASSERT_EQ(ctrl(c, "seek", "time=" + std::to_string(t0 * 1000) + "\ntype=4"), 0);
    file_test::cap_reset();
    ASSERT_EQ(ctrl(c, "play"), 0);
    ASSERT_TRUE(play_until(c, [] { return !pictures().empty(); }));
    EXPECT_EQ(split_prefixed(pictures()[0].data).back(), file_test::slice_nal(5, 40, 0));
    // A time past the index finds nothing.
    const std::string late = std::to_string((t0 + 100) * 1000);
    EXPECT_EQ(ctrl(c, "seek", "time=" + late), -1);
    EXPECT_TRUE(log->any_contains("not found special pos[0] time[" + late + "{")) << log->all();
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

TEST_F(Fmp4Read, SingleFrameSteps) {
    const std::string f = record_file("st.mp4", 3000);
    media_channel *c = player(f, "pause=1");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(ctrl(c, "play", "flag=1"), 0);
    ASSERT_EQ(ctrl(c, "play", "flag=1"), 0);  // the first step has not gone out: ignored
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pass(c), 0);
        clock->advance(40);
    }
    ASSERT_EQ(pictures().size(), 1u);
    EXPECT_EQ(split_prefixed(pictures()[0].data).back(), file_test::slice_nal(5, 40, 0));
    EXPECT_TRUE(audio_frames().empty());  // read and dropped while stepping
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(ctrl(c, "play", "flag=1"), 0);
        EXPECT_EQ(pass(c), 0);
    }
    auto pics = pictures();
    ASSERT_EQ(pics.size(), 30u);
    EXPECT_EQ(split_prefixed(pics[29].data).back(), file_test::slice_nal(1, 40 + 29 % 13, 29));
    // Back: to the key frame before the current one (frame 25, the current being 29).
    ASSERT_EQ(ctrl(c, "play", "flag=-1"), 0);
    EXPECT_EQ(pass(c), 0);
    pics = pictures();
    ASSERT_EQ(pics.size(), 31u);
    EXPECT_EQ(split_prefixed(pics[30].data).back(), file_test::slice_nal(5, 40 + 25 % 13, 25));
    std::map<std::string, std::string> ans;
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("pause"), "1");
    EXPECT_EQ(ans.at("seg.frame_seq"), "27");
    EXPECT_EQ(ans.at("seg.frame_counts"), "75");
    // Bandwidth: 800 kbit/s is 100,000 bytes a second.
    ASSERT_EQ(ctrl(c, "mbw", "kbps=800"), 0);
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("kbps"), "800");
    EXPECT_EQ(data(c)->byte_limit, 100000);
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

// A pause that comes from another thread while a picture is on its way out (the write gives the
// channel's lock up) leaves the position behind that picture: played on or stepped, the next
// picture is the one after it, never the same one again (a decoder fed a picture twice shows
// garbage until the next key frame).
TEST_F(Fmp4Read, PauseDuringAWriteGoesOnAfterThePictureWritten) {
    const std::string f = record_file("pw.mp4", 3000);
    for (const char *resume : {"play", "step"}) {
        SCOPED_TRACE(resume);
        const bool step = std::string(resume) == "step";
        media_channel *c = player(f);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(play_until(
            c, [] { return pictures().size() >= 7; }, 5));
        std::atomic<bool> armed{true};
        file_test::cap_hook() = [&](const file_test::sample_copy &s) {
            if (is_picture(s) && armed.exchange(false))
                std::thread([&] { EXPECT_EQ(ctrl(c, "pause"), 0); }).join();
        };
        ASSERT_TRUE(play_until(
            c, [&] { return !armed.load(); }, 5));
        file_test::cap_hook() = nullptr;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(pass(c), 0);
            clock->advance(40);
        }
        const size_t paused_at = pictures().size();
        ASSERT_EQ(ctrl(c, "play", step ? "flag=1" : ""), 0);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(pass(c), 0);
            clock->advance(5);
        }
        const auto pics = pictures();
        ASSERT_GT(pics.size(), paused_at);
        if (step) {
            EXPECT_EQ(pics.size(), paused_at + 1);
        }
        for (size_t k = paused_at - 1; k < pics.size(); ++k)
            EXPECT_EQ(split_prefixed(pics[k].data).back(),
                      file_test::slice_nal(k % 25 ? 1 : 5, 40 + k % 13, int(k)))
                << k;
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
        file_test::cap_reset();
    }
}

// The picture size a video sample's format record gives (its SPS), "?" without one.
std::string size_of_format(const std::string &format) {
    video_h264_fmt f{};
    if (format.size() < sizeof f) return "?";
    std::memcpy(&f, format.data(), sizeof f);
    h264_sps_info info{};
    if (mfmt_video_h264_decode_sps(f.sps, f.sps_len, &info) != 0) return "?";
    return std::to_string(info.width) + "x" + std::to_string(info.height);
}

// A segment at another picture size (the camera's stream settings changed between two segments):
// the video stream takes the segment's format and plays on, and back again for the next one.
// Every picture comes out, each with the format of its own segment, the parameter sets in front
// of its key frames being that segment's; the query tells the size playing.
TEST_F(Fmp4Read, SegmentWithOtherParameterSetsPlaysAtItsSize) {
    record_file("a.mp4", 1000);
    record_file("c.mp4", 1000);
    {
        const std::string path = dir.file("b.mp4");
        media_channel *src = make("t_src", "name=other");
        video_h264_fmt vf = fmp4_test::video_format();
        const std::string sps = file_test::sps_nal(640, 480);
        vf.sps_len = sps.size();
        std::memcpy(vf.sps, sps.data(), sps.size());
        graph::source s;
        s.channel = src;
        s.video = testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
        media_channel *w = make("mp4_write", "name=other\nsrc=" + path);
        feed(s, 0, 1000);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        file_test::cap_reset();
    }
    test_support::write_file(dir.file("day.m3u8"),
                             "#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2024-05-17T08:30:05Z\n#EXTINF:1,\na.mp4\n"
                             "#EXTINF:1,\nb.mp4\n#EXTINF:1,\nc.mp4\n");
    media_channel *c = player(dir.file("day.m3u8"));
    ASSERT_NE(c, nullptr);
    std::map<std::string, std::string> ans;
    ASSERT_TRUE(play_until(c, [] { return pictures().size() >= 30; }));
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("width") + "x" + ans.at("height"), "640x480");
    ASSERT_TRUE(play_until(c, [] { return !notices("notify.whole.finished").empty(); }));
    ASSERT_EQ(ctrl(c, "query", "", &ans), 0);
    EXPECT_EQ(ans.at("width") + "x" + ans.at("height"), "320x240");
    EXPECT_FALSE(log->any_contains("video data format channed")) << log->all();
    const auto starts = notices("notify.seg.start");
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(starts[i].params.at("seg.url"), std::string(1, char('a' + i)) + ".mp4");
    const auto pics = pictures();
    ASSERT_EQ(pics.size(), 75u);
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(size_of_format(pics[i].format), i / 25 == 1 ? "640x480" : "320x240") << i;
        if (i) {
            EXPECT_GT(pics[i].time_stamp, pics[i - 1].time_stamp) << i;
        }
    }
    // The SPS sent in front of each segment's first key frame is that segment's.
    std::vector<std::string> sizes;
    for (const auto &x : captured())
        if (unit_type(x) == 7) {
            h264_sps_info info{};
            const std::string nal = split_prefixed(x.data)[0];
            ASSERT_EQ(
                mfmt_video_h264_decode_sps(reinterpret_cast<const uint8_t *>(nal.data()), nal.size(), &info),
                0);
            sizes.push_back(std::to_string(info.width) + "x" + std::to_string(info.height));
        }
    EXPECT_EQ(sizes, (std::vector<std::string>{"320x240", "640x480", "320x240"}));
    EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
}

TEST_F(Fmp4Read, CreateRefusals) {
    test_support::write_file(dir.file("empty.m3u8"), "#EXTM3U\n");
    test_support::write_file(dir.file("junk.mp4"), "not an mp4 file at all");
    const struct {
        std::string params;
        const char *log;
    } rows[] = {
        {"", "failed when save src"},
        {"src=file://", "failed when save src"},
        {"src=" + dir.file("missing.m3u8"), "failed when load file"},
        {"src=" + dir.file("empty.m3u8"), "failed when load file"},
        {"src=" + dir.file("missing.mp4"), "failed when load file"},
        {"src=" + dir.file("junk.mp4"), "failed when mp4_file_create()"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        log->clear();
        EXPECT_EQ(make("mp4_read", "name=x\n" + r.params), nullptr);
        EXPECT_TRUE(log->any_contains(r.log)) << log->all();
    }
}

// ---- threads ---------------------------------------------------------------------------------------

class Fmp4Concurrency : public Fmp4Read {};

// Controls from two threads and the destruction while the read thread plays: "destroy" returns
// once the thread ended; the sanitizers watch what the thread reads.
TEST_F(Fmp4Concurrency, ControlsAndDestroyWhileTheReadThreadRuns) {
    const std::string root = record_index(2);
    clock.reset();  // the real clock: the thread paces by it
    for (int round = 0; round < 3; ++round) {
        file_test::cap_reset();
        media_channel *c = player(root, round == 0 ? "video.init_kbps=4000" : "", false);
        ASSERT_NE(c, nullptr) << log->all();
        {
            media__global_guard g(MLOG_AT);
            media___object_hold(c);  // controls may still come after the destroy
        }
        std::atomic<bool> stop{false};
        auto hammer = [&](int seed) {
            for (int i = 0; i < 150 && !stop; ++i) {
                switch ((i + seed) % 7) {
                    case 0:
                        ctrl(c, "pause");
                        break;
                    case 1:
                        ctrl(c, "play", "flag=" + std::to_string(i % 3 - 1));
                        break;
                    case 2:
                        ctrl(c, "speed", "value=" + std::to_string(500 + 500 * (i % 8)));
                        break;
                    case 3:
                        ctrl(c, "query");
                        break;
                    case 4:
                        ctrl(c, "seek", "pos=" + std::to_string(i * 30 % 4000));
                        break;
                    case 5:
                        ctrl(c, "mbw", "kbps=" + std::to_string(100 + i));
                        break;
                    default:
                        ctrl(c, "play");
                        break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        std::thread a(hammer, 0), b(hammer, 3);
        a.join();
        b.join();
        ctrl(c, "play");
        ASSERT_TRUE(test_support::eventually([] { return !captured().empty(); }, 10000));
        std::thread late(hammer, 1);
        EXPECT_EQ(media_channel_destroy(c, nullptr), 0);
        stop = true;
        late.join();
        media_handle_release_channel(c);
    }
}

// Samples written on another thread while the write channel is destroyed: the last segment is
// completed and listed, nothing is written after.
TEST_F(Fmp4Concurrency, SamplesWrittenWhileTheWriterIsDestroyed) {
    for (int round = 0; round < 3; ++round) {
        const std::string g = "cw" + std::to_string(round);
        const std::string root = dir.file("cw" + std::to_string(round) + ".m3u8");
        auto src = make_source(g);
        media_channel *w = make("mp4_write", "name=" + g + "\nsrc=" + root + "\ntarget_duration=1");
        ASSERT_NE(w, nullptr);
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            for (int64_t ms = 0; ms < 60000 && !stop; ms += 200) feed(src, ms, ms + 200);
        });
        ASSERT_TRUE(test_support::eventually([&] { return !notices("notify.finish.seg").empty(); }, 20000));
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        stop = true;
        feeder.join();
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
        // Every listed segment is complete.
        for (const auto &day : fmp4_test::list_urls(root))
            for (const auto &seg : fmp4_test::list_urls(root.substr(0, root.rfind('/') + 1) + day))
                EXPECT_TRUE(
                    read_track(root.substr(0, root.rfind('/') + 1) + day.substr(0, day.rfind('/') + 1) + seg,
                               true)
                        .ok)
                    << seg;
        clock->advance(60000);
    }
}

}  // namespace
