// The mp4 family's factory and its write channel, in a media graph of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fmp4/fmp4_test_support.h"
#include "mcore/file_ex.h"
#include "mmec/mec_module.h"

namespace {

using fmp4_test::clock_name;
using fmp4_test::day_folder;
using fmp4_test::list_durations;
using fmp4_test::list_lines;
using fmp4_test::list_urls;
using fmp4_test::notices;
using fmp4_test::read_track;

std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// The handler types of a file's tracks in their order ("vide", "soun"); {} when it does not read.
std::vector<std::string> track_kinds(const std::string &path) {
    std::vector<std::string> out;
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    if (!f) return out;
    const mp4_box *moov = mp4_box_find(f->root, "moov");
    const mp4_box *c = moov ? moov->child : nullptr;
    for (int64_t i = 0; c && i < moov->count; ++i, c = c->next) {
        if (std::memcmp(c->type, "trak", 4) != 0) continue;
        const mp4_box *mdia = mp4_box_find(c, "mdia");
        const mp4_box *hdlr = mdia ? mp4_box_find(mdia, "hdlr") : nullptr;
        out.push_back(hdlr && hdlr->data && hdlr->size >= 20
                          ? std::string(reinterpret_cast<char *>(hdlr->data) + 4, 4)
                          : "?");
    }
    mp4_file_destroy(f);
    return out;
}

// The MP4 files of a folder, by name.
std::set<std::string> mp4_files_in(const std::string &folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mp4") == 0) out.insert(n);
    }
    return out;
}

class Fmp4 : public fmp4_test::graph {
  protected:
    media_channel *writer(const std::string &group, const std::string &dst, const std::string &extra = "") {
        return make("mp4_write", "name=" + group + (dst.empty() ? "" : "\nsrc=" + dst) +
                                     (extra.empty() ? "" : "\n" + extra));
    }
    test_support::temp_dir dir{"fmp4_test"};
};

// ---- factory ----------------------------------------------------------------------------------------

TEST_F(Fmp4, EntryCommandsAndClasses) {
    auto *fd = static_cast<fmp4_factory_data *>(family->obj.data);
    ASSERT_NE(fd, nullptr);
    std::vector<std::string> classes;
    media_channel_class *c = family->classes;
    for (uint64_t i = 0; i < family->class_counts; ++i, c = c->next)
        classes.push_back(str(c->name) + " " + str(c->in_types) + " " + str(c->out_types));
    EXPECT_EQ(classes,
              (std::vector<std::string>{
                  "mp4_read file.mp4:video/h264/nal pack:video/h264/nal,audio/aac/adts",
                  "mp4_write pack:video/h264/nal,audio/aac/adts file.mp4:video/h264/nal,audio/aac/adts",
              }));
    EXPECT_EQ(fd->read_class, family->classes);
    EXPECT_EQ(fd->write_class, family->classes->next);

    media_event ev{};
    for (const auto word : {MEDIA_LSTR("start"), MEDIA_LSTR("stop")}) {
        ev.type = word;
        EXPECT_EQ(fmp4_factory_entry(family, &ev), 0);
        EXPECT_EQ(family->obj.data, fd);
        EXPECT_EQ(family->class_counts, 2u);
    }
    ev.type = MEDIA_LSTR("pause");
    EXPECT_NE(fmp4_factory_entry(family, &ev), 0);
    EXPECT_TRUE(log->any_contains("err: fmp4_factory_entry(factory[")) << log->all();
    EXPECT_TRUE(log->any_contains("unknown command"));
    log->clear();
    EXPECT_NE(fmp4_factory_entry(nullptr, &ev), 0);
    EXPECT_NE(fmp4_factory_entry(family, nullptr), 0);
    ev.type = len_str{0, nullptr};
    EXPECT_NE(fmp4_factory_entry(family, &ev), 0);
    EXPECT_EQ(log->count("invalid param"), 3u) << log->all();

    // The engine's production table creates the family by its entry.
    EXPECT_STREQ(mec_families_production[9].file, "fmp4.a");
    EXPECT_EQ(mec_families_production[9].entry, fmp4_factory_entry);
}

struct second_class_probe {
    static inline uint64_t fail_at = 0;
    static inline bool saw_destroy = false, first_kept = false, second_missing = false;
    static int64_t entry(media_factory *f, media_event *ev) {
        if (media_event_is(ev->type, media_ev_create)) media__alloc_fail_nth(fail_at, true);
        if (media_event_is(ev->type, media_ev_destroy)) {
            media__alloc_fail_nth(0, false);
            if (auto *fd = static_cast<fmp4_factory_data *>(f->obj.data)) {
                saw_destroy = true;
                first_kept = fd->read_class != nullptr;
                second_missing = fd->write_class == nullptr;
            }
        }
        return fmp4_factory_entry(f, ev);
    }
};

// The graph's allocations fail one after the other during "create" until the one in the second
// class: the factory is refused, the first class stayed until "destroy", which frees everything.
TEST_F(Fmp4, SecondClassFailureKeepsFirstAndDestroysCleanly) {
    bool hit = false;
    for (uint64_t n = 1; n < 200 && !hit; ++n) {
        second_class_probe::fail_at = n;
        second_class_probe::saw_destroy = second_class_probe::first_kept =
            second_class_probe::second_missing = false;
        media_factory *f = media_factory_create(module, "fmp4_b.a", second_class_probe::entry, nullptr);
        media__alloc_fail_nth(0, false);
        if (f) break;
        hit = second_class_probe::saw_destroy && second_class_probe::first_kept &&
              second_class_probe::second_missing;
    }
    EXPECT_TRUE(hit) << log->all();
    EXPECT_TRUE(log->any_contains("failed when media_channel_class_create(mp4_write)"));
}

// ---- write channel: one file ----------------------------------------------------------------------------

TEST_F(Fmp4, SingleFileDestinations) {
    const std::string made = dir.file("new/deeper/a.mp4");
    const struct {
        std::string dst;
        std::string file;
    } rows[] = {
        {"file://" + made, made},  // folders made
        {"FILE://" + dir.file("b.mp4"), dir.file("b.mp4")},
        {dir.file("c.mp4"), dir.file("c.mp4")},  // no prefix: the path itself
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.dst);
        const std::string g = "w" + std::to_string(++n);
        auto src = make_source(g);
        media_channel *w = writer(g, r.dst);
        ASSERT_NE(w, nullptr) << log->all();
        feed(src, 0, 1000);
        // While it is written the file has its working name only.
        EXPECT_TRUE(test_support::exists(r.file + ".part"));
        EXPECT_FALSE(test_support::exists(r.file));
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_FALSE(test_support::exists(r.file + ".part"));
        const auto v = read_track(r.file, true);
        const auto a = read_track(r.file, false);
        ASSERT_TRUE(v.ok && a.ok);
        EXPECT_EQ(v.data.size(), 25u);
        EXPECT_EQ(a.data.size(), 16u);
        // The pictures without their parameter sets; the audio without its ADTS header.
        EXPECT_EQ(v.data[0], file_test::length_prefixed({file_test::slice_nal(5, 40, 0)}));
        EXPECT_EQ(v.sps, fmp4_test::sps());
        EXPECT_EQ(a.data[3], fmp4_test::adts_frame(3).substr(7));
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
    }
    // No destination: a file named after the local time, in the working folder.
    media_test::fake_clock clock;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    auto src = make_source("w0");
    media_channel *w = writer("w0", "");
    feed(src, 0, 200);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    ASSERT_EQ(chdir(cwd), 0);
    const int64_t sec = clock.ms() / 1000;
    const struct tm t = fmp4_test::local_of(sec);
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d-%02d-%02d-%02d.mp4", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    EXPECT_TRUE(read_track(dir.file(name), true).ok) << name;
}

// Video units that hold no picture join the next picture; units of one time stamp make one
// sample: no time stamp twice, no sample without a picture.
TEST_F(Fmp4, AccessUnitsFromSingleUnits) {
    auto src = make_source("w", true, false);
    const std::string path = dir.file("au.mp4");
    media_channel *w = writer("w", path);
    ASSERT_NE(w, nullptr);
    using file_test::length_prefixed;
    using file_test::slice_nal;
    const std::string idr = slice_nal(5, 30, 1), p1a = slice_nal(1, 20, 2), p1b = slice_nal(1, 21, 3),
                      p2 = slice_nal(1, 22, 4), sei = std::string("\x06\x05\x01\x80", 4), aud = "\x09\xf0";
    const struct {
        std::string payload;
        int64_t ts;
    } units[] = {
        {length_prefixed({fmp4_test::sps()}), 0},  // parameter sets as samples of their own
        {length_prefixed({fmp4_test::pps()}), 0},
        {length_prefixed({idr}), 0},
        {length_prefixed({aud}), 40},  // a delimiter and a supplement ahead of the next picture
        {length_prefixed({sei}), 40},
        {length_prefixed({p1a}), 40},  // one picture in two slices
        {length_prefixed({p1b}), 40},
        {length_prefixed({p2}), 80},
    };
    for (const auto &u : units) EXPECT_EQ(write(src, true, u.payload, u.ts), 0);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    const auto v = read_track(path, true);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.data, (std::vector<std::string>{length_prefixed({idr}), length_prefixed({aud, sei, p1a, p1b}),
                                                length_prefixed({p2})}));
    ASSERT_EQ(v.time_ms.size(), 3u);
    EXPECT_LT(v.time_ms[0], v.time_ms[1]);
    EXPECT_LT(v.time_ms[1], v.time_ms[2]);
    EXPECT_EQ(v.sync, (std::vector<uint64_t>{1, 0, 0}));
}

// Before the first key frame video is dropped and a key frame asked for upstream; an audio frame
// may open the file first. A sample from before the file's start counts from 0.
TEST_F(Fmp4, FirstKeyFrameAndEarlyStamps) {
    auto src = make_source("w");
    const std::string path = dir.file("k.mp4");
    media_channel *w = writer("w", path);
    ASSERT_NE(w, nullptr);
    write(src, true, fmp4_test::video_au(1, 25), 1000);  // no key frame: dropped, "idr" asked for
    write(src, true, fmp4_test::video_au(2, 25), 1040);
    const auto idr_asks = [] {
        size_t n = 0;
        for (const auto &e : testkit::events_of("event", "t_src")) n += e == "ctrl.idr";
        return n;
    };
    EXPECT_EQ(idr_asks(), 1u);                           // the second unit is still being put together
    write(src, false, fmp4_test::adts_frame(0), 1050);   // opens the file at 1050
    write(src, false, fmp4_test::adts_frame(1), 1000);   // before the file's start: tick 0
    write(src, true, fmp4_test::video_au(0, 25), 1080);  // the key frame
    write(src, true, fmp4_test::video_au(1, 25), 1120);
    write(src, false, fmp4_test::adts_frame(2), 1114);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(idr_asks(), 1u);  // once the audio opened the file, the writer drops them itself
    const auto v = read_track(path, true), a = read_track(path, false);
    ASSERT_TRUE(v.ok && a.ok);
    ASSERT_EQ(v.data.size(), 2u);  // the frames before the key frame did not make it
    EXPECT_EQ(v.sync[0], 1u);
    ASSERT_EQ(a.data.size(), 3u);
    // Time lines stay small: the early frame was not taken as a tick near 2^64.
    EXPECT_LT(a.time_ms.back(), 1000u);
    EXPECT_LT(v.time_ms.back(), 1000u);
}

// ---- write channel: the index ---------------------------------------------------------------------------

class Fmp4Index : public Fmp4 {
  protected:
    // A descriptor holding the lock a live recorder holds on its open segment.
    static int open_locked(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    std::string root() const { return dir.file("rec/cam.m3u8"); }
    std::string day(int64_t sec) const { return root() + ".dat/" + day_folder(sec) + "/"; }
    // The segments of the index `list` (its files in `day_dir`), in the order its day lists name them.
    static std::vector<std::string> segments_in_order(const std::string &list, const std::string &day_dir) {
        std::vector<std::string> files;
        for (const std::string &rel : list_urls(list))
            for (const std::string &seg : list_urls(list.substr(0, list.rfind('/') + 1) + rel))
                files.push_back(day_dir + seg);
        return files;
    }
    media_test::fake_clock clock;  // the wall clock that names files and folders
};

TEST_F(Fmp4Index, SegmentsDayListAndRootList) {
    const int64_t t0 = clock.ms() / 1000;
    auto src = make_source("w");
    media_channel *w = writer("w", "file://" + root(), "target_duration=2\nmedia_sequence=7");
    ASSERT_NE(w, nullptr) << log->all();
    // A first start looks for an index that is not there yet without a word at error level.
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
    // 0 to 3 s: the key frames at 0, 1, 2 and 3 s; the one at 3 s is the first past 2 s.
    feed(src, 0, 3000);
    EXPECT_TRUE(test_support::exists(day(t0) + clock_name(t0) + ".mp4.part"));
    EXPECT_TRUE(notices("notify.finish.seg").empty());
    clock.advance(3000);
    const int64_t t1 = clock.ms() / 1000;
    feed(src, 3000, 3100);  // the key frame at 3 s ends the first segment
    const auto done = notices("notify.finish.seg");
    ASSERT_EQ(done.size(), 1u);
    const std::string first = day(t0) + clock_name(t0) + ".mp4";
    EXPECT_EQ(done[0].params.at("seg.duration"), "3000");
    EXPECT_EQ(done[0].params.at("seg.url"), first);
    EXPECT_EQ(done[0].channel, w);
    // Past the length, frames without a key frame stay in the open segment and ask for one.
    feed(src, 3100, 6000, 1000);
    EXPECT_EQ(notices("notify.finish.seg").size(), 1u);
    size_t asks = 0;
    for (const auto &e : testkit::events_of("event", "t_src")) asks += e == "ctrl.idr";
    EXPECT_GT(asks, 10u);
    // A short last segment is listed as one second.
    clock.advance(3000);
    feed(src, 6000, 6100);  // frame 150 is a key frame of the gop of 25 at 6 s
    feed(src, 6100, 6400);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);

    const std::string second = day(t1) + clock_name(t1) + ".mp4";
    const int64_t t2 = clock.ms() / 1000;
    const std::string third = day(t2) + clock_name(t2) + ".mp4";
    for (const auto &f : {first, second, third}) {
        EXPECT_TRUE(read_track(f, true).ok) << f;
        EXPECT_FALSE(test_support::exists(f + ".part")) << f;
    }
    const std::string day_list = day(t0) + clock_name(t0) + ".m3u8";
    EXPECT_EQ(list_lines(day_list),
              // The target: the 2 s configured and the longest key-frame interval seen (3 s, from 3
              // to 6 s), which a cut may wait.
              (std::vector<std::string>{"#EXTM3U", "#EXT-X-TARGETDURATION:5", "#EXT-X-MEDIA-SEQUENCE:7",
                                        list_lines(day_list).size() > 3 ? list_lines(day_list)[3] : "",
                                        "#EXTINF:3,", clock_name(t0) + ".mp4", "#EXTINF:3,",
                                        clock_name(t1) + ".mp4", "#EXTINF:1,", clock_name(t2) + ".mp4"}));
    EXPECT_EQ(list_lines(day_list)[3].rfind("#EXT-X-PROGRAM-DATE-TIME:", 0), 0u);
    EXPECT_EQ(list_lines(root()),
              (std::vector<std::string>{"#EXTM3U", "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=3",
                                        "cam.m3u8.dat/" + day_folder(t0) + "/" + clock_name(t0) + ".m3u8"}));
    // The first segment holds the frames 0 to 74, the second from 75 on: nothing lost at the cut.
    EXPECT_EQ(read_track(first, true).data.size(), 75u);
    EXPECT_EQ(read_track(second, true).data.front(),
              file_test::length_prefixed({file_test::slice_nal(5, 40 + 75 % 13, 75)}));
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// Every segment of a recording has its tracks in the same order, video first, also when the sound
// is linked and sent first: the first file waits for the video's format (a second at most). Each
// list's target duration holds every segment it lists, however far the cut waited for a key frame.
TEST_F(Fmp4Index, SoundLinkedAndSentFirstStillPutsVideoFirst) {
    const struct {
        const char *what;
        bool index;
        uint64_t gop;      // frames of 40 ms
        int64_t video_at;  // ms: the video stream is linked then
    } cases[] = {
        {"index, key frames every second", true, 25, 300},
        {"index, key frames every 2.2 s", true, 55, 300},
        {"single file", false, 25, 300},
        // The first file stops waiting at 1 s: it has the sound alone and ends at the video's
        // first key frame; the next ones have both.
        {"index, video linked after the wait", true, 25, 1300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string g = std::string("w") + c.what;
        source s;
        s.channel = make("t_src", "name=" + g);
        ASSERT_NE(s.channel, nullptr);
        const audio_aac_fmt af = fmp4_test::audio_format();
        s.audio = testkit::src_open(s.channel, "audio", "aac/adts", &af, sizeof af);
        const std::string dst =
            c.index ? dir.file(std::to_string(&c - cases) + "/cam.m3u8") : dir.file("first.mp4");
        media_channel *w = writer(g, dst, "target_duration=1");
        ASSERT_NE(w, nullptr);
        feed(s, 0, c.video_at);  // sound alone: held, no file yet (within the first second)
        const std::string day_dir = dst + ".dat/" + day_folder(clock.ms() / 1000) + "/";
        const std::string part =
            c.index ? day_dir + clock_name(clock.ms() / 1000) + ".mp4.part" : dst + ".part";
        EXPECT_EQ(test_support::exists(part), c.video_at > 1000);
        const video_h264_fmt vf = fmp4_test::video_format();
        s.video = testkit::src_open(s.channel, "video", "h264/nal", &vf, sizeof vf);
        ASSERT_NE(s.video, nullptr);
        feed(s, c.video_at, 7100, c.gop);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(s.channel, nullptr), 0);
        // The files in the order made: as the day list names them.
        std::vector<std::string> files;
        if (c.index) {
            files = segments_in_order(dst, day_dir);
            EXPECT_EQ(files.size(), mp4_files_in(day_dir).size());
            EXPECT_GE(files.size(), 3u);
        } else {
            files.push_back(dst);
        }
        uint64_t sound = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::vector<std::string> both{"vide", "soun"}, alone{"soun"};
            EXPECT_EQ(track_kinds(files[i]), c.video_at > 1000 && i == 0 ? alone : both) << files[i];
            sound += read_track(files[i], false).data.size();
        }
        EXPECT_EQ(sound, (7100u + 63) / 64);  // none of the sound held was lost
        if (!c.index) continue;
        // Every day list: each segment within its target duration.
        for (const std::string &rel : list_urls(dst)) {
            const std::string list = dst.substr(0, dst.rfind('/') + 1) + rel;
            int64_t target = -1;
            for (const std::string &l : list_lines(list))
                if (l.rfind("#EXT-X-TARGETDURATION:", 0) == 0) target = std::stoll(l.substr(22));
            const auto durations = list_durations(list);
            ASSERT_FALSE(durations.empty()) << list;
            for (const int64_t d : durations) EXPECT_LE(d, target) << list;
            // The 1 s configured and the longest key-frame interval, rounded up.
            EXPECT_EQ(target, 1 + (int64_t(c.gop) * 40 + 999) / 1000) << list;
        }
    }
}

// A cut waits for the sound: sound stamped before the key frame that cuts a segment, which the
// graph brings after that key frame, goes to the segment it belongs to, not to the next one's
// start (where its stamps all fell on 0). Where the sound stops, pictures still cut at their key
// frames, half a second later.
TEST_F(Fmp4Index, SoundThatComesAfterTheCuttingKeyFrameStaysInItsSegment) {
    const struct {
        const char *what;
        int64_t sound_to;  // ms: the sound ends then
    } cases[] = {{"sound 150 ms behind", 5100}, {"sound ends at 2.5 s", 2500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string g = std::string("w") + c.what;
        source s;
        s.channel = make("t_src", "name=" + g);
        ASSERT_NE(s.channel, nullptr);
        const audio_aac_fmt af = fmp4_test::audio_format();
        const video_h264_fmt vf = fmp4_test::video_format();
        s.video = testkit::src_open(s.channel, "video", "h264/nal", &vf, sizeof vf);
        s.audio = testkit::src_open(s.channel, "audio", "aac/adts", &af, sizeof af);
        ASSERT_TRUE(s.video && s.audio);
        const std::string dst = dir.file(std::to_string(&c - cases) + "/cam.m3u8");
        media_channel *w = writer(g, dst, "target_duration=1");
        ASSERT_NE(w, nullptr);
        feed(s, 0, c.sound_to, 25, 150);
        source pictures = s;
        pictures.audio = nullptr;
        feed(pictures, c.sound_to, 5100);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(s.channel, nullptr), 0);
        const std::string day_dir = dst + ".dat/" + day_folder(clock.ms() / 1000) + "/";
        const std::vector<std::string> files = segments_in_order(dst, day_dir);
        ASSERT_EQ(files.size(), 3u);  // cut at the key frames of 2 and 4 s
        uint64_t sound = 0, pictures_kept = 0;
        for (const std::string &f : files) {
            SCOPED_TRACE(f);
            // (The last segment of the second case has no sound: its track is left out.)
            const auto kinds = track_kinds(f);
            const bool has_sound = std::find(kinds.begin(), kinds.end(), "soun") != kinds.end();
            const fmp4_test::mp4_samples a = has_sound ? read_track(f, false) : fmp4_test::mp4_samples{},
                                         v = read_track(f, true);
            ASSERT_TRUE(v.ok);
            ASSERT_FALSE(v.time_ms.empty());
            EXPECT_EQ(v.sync.front(), 1u);
            for (size_t i = 1; i < a.time_ms.size(); ++i)
                EXPECT_GT(a.time_ms[i], a.time_ms[i - 1]) << "sound sample " << i;
            sound += a.data.size();
            pictures_kept += v.data.size();
        }
        EXPECT_EQ(sound, uint64_t(c.sound_to + 63) / 64);  // no sound lost at the cuts
        EXPECT_EQ(pictures_kept, 5100u / 40 + 1);          // nor any picture
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// A recording that stops while a cut waits for the sound (the sound behind the pictures, as a
// camera's often is): the pictures held from the cutting key frame on end the open segment, which
// has the sound, instead of opening a last segment of those pictures alone. The stop comes from
// the writer going or from its source going (its streams go one by one, either first).
TEST_F(Fmp4Index, AStopWhileACutWaitsForTheSoundKeepsTheSound) {
    const struct {
        const char *what;
        int stop;  // 0 the writer goes, 1 the source goes, 2 the source's sound goes first
    } cases[] = {{"the writer goes", 0}, {"the source goes", 1}, {"the sound goes first", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string g = std::string("s") + std::to_string(&c - cases);
        source s = make_source(g);
        ASSERT_TRUE(s.video && s.audio);
        const std::string dst = dir.file(g + "/cam.m3u8");
        media_channel *w = writer(g, dst, "target_duration=1");
        ASSERT_NE(w, nullptr);
        // Key frames every second; the one at 2 s cuts the first segment (its sound has come),
        // the one at 4 s waits for sound stamped from 4 s on, which never comes: the sound stops
        // at 3.95 s, the pictures at 4.1 s.
        feed(s, 0, 3950, 25, 150);
        source pictures = s;
        pictures.audio = nullptr;
        feed(pictures, 3950, 4100);
        if (c.stop == 2) {
            EXPECT_EQ(media_ostream_destroy(s.audio, nullptr), 0);
        }
        if (c.stop == 0) {
            EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        }
        EXPECT_EQ(media_channel_destroy(s.channel, nullptr), 0);
        if (c.stop != 0) {
            EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        }
        const std::string day_dir = dst + ".dat/" + day_folder(clock.ms() / 1000) + "/";
        const std::vector<std::string> files = segments_in_order(dst, day_dir);
        ASSERT_EQ(files.size(), 2u);  // the cut at 2 s, none at 4 s
        uint64_t sound = 0, pictures_kept = 0;
        for (const std::string &f : files) {
            SCOPED_TRACE(f);
            EXPECT_EQ(track_kinds(f), (std::vector<std::string>{"vide", "soun"}));
            const fmp4_test::mp4_samples a = read_track(f, false), v = read_track(f, true);
            ASSERT_TRUE(a.ok && v.ok);
            ASSERT_FALSE(a.time_ms.empty());
            EXPECT_EQ(v.sync.front(), 1u);
            sound += a.data.size();
            pictures_kept += v.data.size();
        }
        // The last segment ends with the pictures of 4 s on: 2 s of them and 2 s of sound.
        const fmp4_test::mp4_samples last = read_track(files.back(), true);
        ASSERT_FALSE(last.time_ms.empty());
        EXPECT_EQ(last.time_ms.back(), 4080u - 2000u);
        EXPECT_EQ(sound, (3950u + 63) / 64);  // no sound lost
        EXPECT_EQ(pictures_kept, 4100u / 40 + 1);
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// Two recorders on one index: each writes its own segments and day list, the root list names both
// day lists, and every segment is listed once. A name another recorder holds is never written
// through nor replaced, even when a look does not see it (a dangling link stands for a file made
// between the look and the making, or between the making and the rename).
TEST_F(Fmp4Index, TwoRecordersOnOneIndexAreBothListed) {
    const int64_t t0 = clock.ms() / 1000;
    auto a = make_source("a"), b = make_source("b");
    media_channel *wa = writer("a", root(), "target_duration=1");
    media_channel *wb = writer("b", root(), "target_duration=1");
    ASSERT_TRUE(wa && wb);
    std::filesystem::create_directories(day(t0));
    const std::string victim = dir.file("victim"), victim2 = dir.file("victim2");
    const std::string planted = day(t0) + clock_name(t0) + ".mp4.part",
                      planted2 = day(t0) + clock_name(t0 + 2) + ".mp4";
    std::filesystem::create_symlink(victim, planted);
    std::filesystem::create_symlink(victim2, planted2);
    for (int64_t ms = 0; ms < 6000; ms += 500) {
        feed(a, ms, ms + 500);
        feed(b, ms, ms + 500);
        clock.advance(500);
    }
    EXPECT_EQ(media_channel_destroy(wa, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(wb, nullptr), 0);
    EXPECT_FALSE(test_support::exists(victim));
    EXPECT_FALSE(test_support::exists(victim2));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_TRUE(std::filesystem::is_symlink(planted2));
    const auto days = list_urls(root());
    EXPECT_EQ(days.size(), 2u);
    std::multiset<std::string> listed;
    for (const std::string &rel : days)
        for (const std::string &seg : list_urls(dir.file("rec/") + rel)) listed.insert(seg);
    std::set<std::string> files = mp4_files_in(day(t0));
    files.erase(clock_name(t0 + 2) + ".mp4");  // the planted link
    EXPECT_EQ(listed, std::multiset<std::string>(files.begin(), files.end()));
    EXPECT_GE(files.size(), 6u);
    for (const std::string &f : files) EXPECT_TRUE(read_track(day(t0) + f, true).ok) << f;
}

// A disk that fills while a recording runs: one line when the writes start failing, one when
// they work again, not one per refused sample; the samples before and after are in the file. The
// file may not grow past its size (the limit of file sizes of the process) as on a full disk.
TEST_F(Fmp4, AFullDiskIsSaidWhenItBeginsAndWhenItEnds) {
    auto src = make_source("w");
    const std::string path = dir.file("full.mp4");
    media_channel *w = writer("w", path);
    ASSERT_NE(w, nullptr);
    feed(src, 0, 1000);
    struct stat st {};
    ASSERT_EQ(stat((path + ".part").c_str(), &st), 0);
    {
        test_support::file_size_limit limit;
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(limit.saved().rlim_cur == RLIM_INFINITY || limit.saved().rlim_cur > rlim_t(st.st_size));
        log->clear();
        ASSERT_TRUE(limit.set(uint64_t(st.st_size)));
        feed(src, 1000, 3000);  // about 80 samples refused
        ASSERT_TRUE(limit.lift());
    }
    feed(src, 3000, 4000);
    EXPECT_EQ(log->count("err:"), 1u) << log->all();
    EXPECT_EQ(log->count("warn:"), 1u) << log->all();
    EXPECT_EQ(log->count("writes again after"), 1u) << log->all();
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    const auto v = read_track(path, true), a = read_track(path, false);
    ASSERT_TRUE(v.ok && a.ok);
    // 0 to 1 s and 3 to 4 s (give or take the picture being put together at each change).
    EXPECT_GE(v.data.size(), 48u);
    EXPECT_LE(v.data.size(), 52u);
    const std::string key3 = file_test::length_prefixed({file_test::slice_nal(5, 40 + 75 % 13, 75)});
    EXPECT_NE(std::find(v.data.begin(), v.data.end(), key3), v.data.end());
    EXPECT_EQ(a.data.size(), 32u);
}

// A new local date starts a new day folder and day list at the first file opened on it; the root
// list gets a second entry and the first day's list stays as it was.
TEST_F(Fmp4Index, MidnightStartsANewDay) {
    const int64_t t0 = clock.ms() / 1000;
    const struct tm lt = fmp4_test::local_of(t0);
    const int64_t to_midnight = (24 * 3600 - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec)) * 1000;
    auto src = make_source("w");
    media_channel *w = writer("w", root(), "target_duration=1");
    feed(src, 0, 2000);
    const std::string first_list = day(t0) + clock_name(t0) + ".m3u8";
    clock.advance(to_midnight + 5000);  // 00:00:05 of the next day
    const int64_t t1 = clock.ms() / 1000;
    ASSERT_NE(day_folder(t1), day_folder(t0));
    feed(src, 2000, 3100);  // the key frame at 2 s cuts
    const std::string before = test_support::read_file(first_list);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(list_urls(first_list), std::vector<std::string>{clock_name(t0) + ".mp4"});
    EXPECT_EQ(test_support::read_file(first_list), before);
    EXPECT_EQ(list_urls(root()),
              (std::vector<std::string>{"cam.m3u8.dat/" + day_folder(t0) + "/" + clock_name(t0) + ".m3u8",
                                        "cam.m3u8.dat/" + day_folder(t1) + "/" + clock_name(t1) + ".m3u8"}));
    EXPECT_EQ(list_urls(day(t1) + clock_name(t1) + ".m3u8"),
              std::vector<std::string>{clock_name(t1) + ".mp4"});
}

// Channels made again within one second, into the same index: names get a suffix instead of
// replacing what is there; every recording stays listed.
TEST_F(Fmp4Index, SameSecondNamesGetASuffix) {
    const int64_t t0 = clock.ms() / 1000;
    for (int round = 0; round < 3; ++round) {
        const std::string g = "w" + std::to_string(round);
        auto src = make_source(g);
        media_channel *w = writer(g, root(), "target_duration=1");
        ASSERT_NE(w, nullptr);
        feed(src, 0, 1000);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
    }
    const std::string base = clock_name(t0);
    for (const std::string &stem : std::vector<std::string>{base, base + "-1", base + "-2"}) {
        EXPECT_TRUE(read_track(day(t0) + stem + ".mp4", true).ok) << stem;
        EXPECT_EQ(list_urls(day(t0) + stem + ".m3u8"), std::vector<std::string>{stem + ".mp4"});
    }
    EXPECT_EQ(list_urls(root()).size(), 3u);
}

// A root list that exists but does not parse is moved aside, never replaced by an empty one.
TEST_F(Fmp4Index, UnreadableRootListIsMovedAside) {
    ASSERT_EQ(dir_make(dir.file("rec").c_str()), 0);
    const std::string junk = "not a playlist\nday one\n";
    test_support::write_file(root(), junk);
    test_support::write_file(root() + ".bad-1", "older");
    auto src = make_source("w");
    media_channel *w = writer("w", root(), "target_duration=1");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(test_support::read_file(root() + ".bad-2"), junk);
    EXPECT_EQ(test_support::read_file(root() + ".bad-1"), "older");
    feed(src, 0, 1000);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(list_urls(root()).size(), 1u);
    EXPECT_TRUE(log->any_contains("does not parse")) << log->all();
}

// What a killed recorder left is put back into the index by the next recorder on it: its open
// segment (a ".part" whose header was published) completed and listed after the segments of its
// recorder's day list, which it continues; a segment no list names listed in a day list of its
// own; a day list the root list lost added to it; an empty ".part" removed. A ".part" a live
// recorder holds stays as it is.
TEST_F(Fmp4Index, WhatAKilledRecorderLeftIsListed) {
    const int64_t t0 = clock.ms() / 1000;
    auto src = make_source("w");
    media_channel *w = writer("w", root(), "target_duration=1");
    ASSERT_NE(w, nullptr);
    // A first segment of 2 s, then a second one open for 1.5 s.
    feed(src, 0, 2000);
    clock.advance(2000);
    const int64_t t1 = clock.ms() / 1000;
    feed(src, 2000, 2100);
    clock.advance(1400);
    feed(src, 2100, 3500);
    const std::string list = day(t0) + clock_name(t0) + ".m3u8";
    const std::string open = day(t1) + clock_name(t1) + ".mp4";
    ASSERT_EQ(list_urls(list), std::vector<std::string>{clock_name(t0) + ".mp4"});
    // Killed now: the files as they are (the channel's end afterwards is undone).
    const std::string part = test_support::read_file(open + ".part"),
                      list_text = test_support::read_file(list), root_text = test_support::read_file(root());
    ASSERT_GT(part.size(), MP4_HEADER_RESERVE);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
    ASSERT_EQ(unlink(open.c_str()), 0);
    test_support::write_file(open + ".part", part);
    test_support::write_file(list, list_text);
    test_support::write_file(root(), root_text);
    // Other leftovers: a segment that was completed and never listed (8 s later), a day list the
    // root list does not name (with a segment of its own), an empty ".part", and a ".part" a live
    // recorder holds.
    const std::string unlisted = day(t0) + clock_name(t0 + 8) + ".mp4", lost = day(t0) + "lost.m3u8",
                      lost_seg = day(t0) + "lost.mp4", empty = day(t0) + clock_name(t0 + 20) + ".mp4.part",
                      live = day(t0) + clock_name(t0 + 30) + ".mp4.part";
    const std::string first = test_support::read_file(day(t0) + clock_name(t0) + ".mp4");
    test_support::write_file(unlisted, first);
    test_support::write_file(lost_seg, first);
    test_support::write_file(lost, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:2,\nlost.mp4\n");
    test_support::write_file(empty, "");
    test_support::write_file(live, part);
    // Journals: the live recorder's, and one whose ".part" a recovery already completed.
    const std::string live_journal = live + MP4_JOURNAL_SUFFIX,
                      gone_journal = day(t0) + clock_name(t0 + 40) + ".mp4.part" + MP4_JOURNAL_SUFFIX;
    test_support::write_file(live_journal, "mp4jnl01");
    test_support::write_file(gone_journal, "mp4jnl01");
    const int held = open_locked(live);
    ASSERT_GE(held, 0);

    fmp4_test::notices_reset();
    media_channel *next = writer("n", root(), "target_duration=1");
    ASSERT_NE(next, nullptr) << log->all();
    close(held);
    // The killed recorder's segment: complete, readable, after its first one in its list.
    EXPECT_FALSE(test_support::exists(open + ".part"));
    const auto v = read_track(open, true);
    ASSERT_TRUE(v.ok);
    EXPECT_GE(v.data.size(), 1u);
    EXPECT_LE(v.data.size(), 38u);  // at most what it was given
    EXPECT_EQ(v.data.front(), file_test::length_prefixed({file_test::slice_nal(5, 40 + 50 % 13, 50)}));
    EXPECT_EQ(list_urls(list), (std::vector<std::string>{clock_name(t0) + ".mp4", clock_name(t1) + ".mp4"}));
    EXPECT_EQ(list_durations(list).front(), 2);
    // The unlisted segment: a day list of its own, named after it, its date and time its own.
    const std::string own = day(t0) + clock_name(t0 + 8) + ".m3u8";
    EXPECT_EQ(list_urls(own), std::vector<std::string>{clock_name(t0 + 8) + ".mp4"});
    m3u8_list *l = m3u8_list_load(own.c_str(), 0);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->x_program_date_time, nullptr);
    EXPECT_EQ(l->x_program_date_time->num, t0 + 8);
    m3u8_list_destroy(l);
    const std::string folder = "cam.m3u8.dat/" + day_folder(t0) + "/";
    EXPECT_EQ(list_urls(root()),
              (std::vector<std::string>{folder + clock_name(t0) + ".m3u8", folder + "lost.m3u8",
                                        folder + clock_name(t0 + 8) + ".m3u8"}));
    EXPECT_FALSE(test_support::exists(empty));
    EXPECT_TRUE(test_support::read_file(live) == part);
    EXPECT_TRUE(test_support::exists(live_journal));
    EXPECT_FALSE(test_support::exists(gone_journal));
    EXPECT_FALSE(test_support::exists(day(t0) + clock_name(t0 + 30) + ".mp4"));
    EXPECT_EQ(media_channel_destroy(next, nullptr), 0);
}

// A recorder killed soon after the one before it: both day lists end with a segment of the same
// second, and the segment the second one left goes into its own list (the one made last), not
// into the list before it.
TEST_F(Fmp4Index, ALeftSegmentGoesToTheListMadeLast) {
    // A whole segment to stand for what the killed recorder left, made under another root.
    auto src = make_source("w");
    const std::string other = dir.file("other/cam.m3u8");
    media_channel *w = writer("w", other, "target_duration=1");
    ASSERT_NE(w, nullptr);
    const int64_t made = clock.ms() / 1000;
    feed(src, 0, 1000);
    clock.advance(1000);
    feed(src, 1000, 1100);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
    const std::string segment =
        test_support::read_file(other + ".dat/" + day_folder(made) + "/" + clock_name(made) + ".mp4");
    ASSERT_FALSE(segment.empty());

    clock.advance(10000);
    const int64_t t0 = clock.ms() / 1000;
    const std::string folder = day(t0);
    std::filesystem::create_directories(folder);
    const std::string earlier = folder + clock_name(t0) + ".m3u8",
                      later = folder + clock_name(t0 + 2) + ".m3u8";
    test_support::write_file(earlier, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + clock_name(t0) +
                                          ".mp4\n#EXTINF:1,\n" + clock_name(t0 + 2) + ".mp4\n");
    test_support::write_file(
        later, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + clock_name(t0 + 2) + "-1.mp4\n");
    test_support::write_file(folder + clock_name(t0 + 3) + ".mp4", segment);
    media_channel *next = writer("n", root(), "target_duration=1");
    ASSERT_NE(next, nullptr) << log->all();
    EXPECT_EQ(list_urls(later),
              (std::vector<std::string>{clock_name(t0 + 2) + "-1.mp4", clock_name(t0 + 3) + ".mp4"}));
    EXPECT_EQ(list_urls(earlier),
              (std::vector<std::string>{clock_name(t0) + ".mp4", clock_name(t0 + 2) + ".mp4"}));
    EXPECT_EQ(media_channel_destroy(next, nullptr), 0);
}

// A segment whose name was taken meanwhile (a folder in the way here) is completed under the next
// free name and listed so; one that cannot be completed at all (its ".part" gone) is not listed,
// and the next ones are.
TEST_F(Fmp4Index, ATakenNameIsPassedAndAFailedCompletionIsNotListed) {
    const int64_t t0 = clock.ms() / 1000;
    auto src = make_source("w");
    media_channel *w = writer("w", root(), "target_duration=1");
    feed(src, 0, 1000);
    const std::string blocked = day(t0) + clock_name(t0) + ".mp4";
    ASSERT_EQ(dir_make((blocked + "/x").c_str()), 0);
    clock.advance(2000);
    const int64_t t1 = clock.ms() / 1000;
    feed(src, 1000, 2100);  // cuts at 2 s
    EXPECT_EQ(notices("notify.finish.seg").size(), 1u);
    const std::string day_list = day(t0) + clock_name(t0) + ".m3u8";
    EXPECT_EQ(list_urls(day_list), std::vector<std::string>{clock_name(t0) + "-1.mp4"});
    EXPECT_TRUE(read_track(day(t0) + clock_name(t0) + "-1.mp4", true).ok);
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    // The open segment's ".part" goes: it cannot be completed.
    ASSERT_EQ(unlink((day(t1) + clock_name(t1) + ".mp4.part").c_str()), 0);
    clock.advance(2000);
    const int64_t t2 = clock.ms() / 1000;
    feed(src, 2100, 4100);  // cuts at 4 s
    feed(src, 4100, 4200);
    EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
    EXPECT_EQ(notices("notify.finish.seg").size(), 1u);
    EXPECT_TRUE(log->any_contains("failed when rename(")) << log->all();
    EXPECT_EQ(list_urls(day_list),
              (std::vector<std::string>{clock_name(t0) + "-1.mp4", clock_name(t2) + ".mp4"}));
}

// Recording again into an index extends it: its day lists are kept (not reloaded) and a second
// day list for the same day is added.
TEST_F(Fmp4Index, ExistingIndexIsExtended) {
    const int64_t t0 = clock.ms() / 1000;
    for (int round = 0; round < 2; ++round) {
        const std::string g = "w" + std::to_string(round);
        auto src = make_source(g);
        media_channel *w = writer(g, root(), "target_duration=1");
        feed(src, 0, 2100);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_channel_destroy(src.channel, nullptr), 0);
        clock.advance(10000);
    }
    const auto urls = list_urls(root());
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "cam.m3u8.dat/" + day_folder(t0) + "/" + clock_name(t0) + ".m3u8");
    EXPECT_EQ(list_durations(dir.file("rec/") + urls[1]).size(), 2u);
}

}  // namespace
