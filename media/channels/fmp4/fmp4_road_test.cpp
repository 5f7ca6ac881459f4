// The mp4 family on the engine's roads, with media ffmpeg made and checked by ffmpeg and ffprobe:
// a camera's stream recorded (index and single file), a recorder killed at random moments, a
// recording replayed to the app, and ffmpeg's own files read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fmp4/fmp4_test_support.h"
#include "frtdp/_frtdp.h"
#include "mcore/file_ex.h"
#include "mcore/loopback_port.h"
#include "mmec/fmea/fmea.h"
#include "mplaylist/m3u8.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

namespace {

using fmp4_test::list_durations;
using fmp4_test::list_urls;
using test_support::run;

const char kCameraId[] = "3camera00000000000000000000000000";

// The camera's media, made once: 9 s of H.264 (160 × 120, a key frame a second with its parameter
// sets) and AAC.
struct camera_media {
    test_support::temp_dir dir{"fmp4_road_media"};
    std::string h264, adts;
    bool ok = false;
    camera_media() {
        h264 = dir.file("cam.h264");
        adts = dir.file("cam.aac");
        ok = file_test::make_h264(h264, "160x120", 9) && file_test::make_adts(adts, 9);
    }
    // The hashes of every frame, made when first asked for.
    const std::vector<std::string> &hashes() {
        if (hashes_.empty()) hashes_ = file_test::frame_hashes(h264);
        return hashes_;
    }

  private:
    std::vector<std::string> hashes_;
};
camera_media &media() {
    static camera_media m;
    return m;
}

// The video of a list of MP4 files played one after the other (ffmpeg's concat list).
std::vector<std::string> concat_hashes(const std::vector<std::string> &files, const std::string &dir) {
    std::string list;
    for (const auto &f : files) list += "file '" + f + "'\n";
    const std::string path = dir + "/concat.txt";
    test_support::write_file(path, list);
    return file_test::frame_hashes(path, "-f concat -safe 0");
}

bool decodes_cleanly(const std::string &file) {
    int rc = 0;
    const std::string err = run("ffmpeg -v error -xerror -i '" + file + "' -f null - 2>&1", &rc);
    return rc == 0 && err.empty();
}

// What ffmpeg and ffprobe say of an MP4 file: whether it decodes without an error, the flags of its
// first video packet, its duration.
struct file_report {
    bool decodes = false;
    std::string first_flags;
    double duration = 0;
};
file_report report_of(const std::string &file) {
    file_report r;
    r.decodes = decodes_cleanly(file);
    const auto lines = test_support::lines_of(
        run("ffprobe -v error -select_streams v:0 -show_entries packet=flags:format=duration -of csv=p=0 '" +
            file + "' 2>/dev/null"));
    for (const auto &l : lines) {
        if (l.empty()) continue;
        if (std::isdigit(static_cast<unsigned char>(l[0])) != 0)
            r.duration = std::atof(l.c_str());
        else if (r.first_flags.empty())
            r.first_flags = l;
    }
    return r;
}
// The reports of many files, made side by side.
std::vector<file_report> reports_of(const std::vector<std::string> &files) {
    std::vector<std::future<file_report>> f;
    for (const auto &x : files) f.push_back(std::async(std::launch::async, report_of, x));
    std::vector<file_report> out;
    for (auto &x : f) out.push_back(x.get());
    return out;
}

// The segments of an index: day lists of the root list, their segment files in order.
struct index_files {
    std::vector<std::string> day_lists;
    std::vector<std::string> segments;
    std::vector<int64_t> durations;
};
index_files index_of(const std::string &root) {
    index_files out;
    const std::string base = root.substr(0, root.rfind('/') + 1);
    for (const auto &u : list_urls(root)) {
        const std::string day = base + u;
        out.day_lists.push_back(day);
        const std::string folder = day.substr(0, day.rfind('/') + 1);
        for (const auto &s : list_urls(day)) out.segments.push_back(folder + s);
        for (int64_t d : list_durations(day)) out.durations.push_back(d);
    }
    return out;
}

// The files under a folder (recursively) whose names end with `suffix`.
std::vector<std::string> files_under(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Fmp4Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!media().ok) GTEST_SKIP() << "ffmpeg could not make the camera's media";
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        if (std::getenv("FMP4_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }
    // The camera program on a loopback port, streaming the media to each channel that comes.
    bool start_camera() {
        port = 0;
        if (!camera.start({RTDP_PEER_PATH, "camera", "--id", kCameraId, "--ip", "127.0.0.1", "--port", "0",
                           "--h264", media().h264, "--adts", media().adts, "--seconds", "300"}))
            return false;
        port = test_support::wait_ready_port(camera);
        return port != 0;
    }
    std::string camera_url() const { return "rtdp://127.0.0.1:" + std::to_string(port) + "/live"; }

    test_support::temp_dir dir{"fmp4_road"};
    test_support::child_program camera;
    uint16_t port = 0;
    std::unique_ptr<test_support::log_capture> log;
};

// A camera's stream recorded through an engine into an index (2 s segments) and into a single file
// in a folder made for it.
TEST_F(Fmp4Interop, RecordTheCameraThroughTheEngine) {
    ASSERT_TRUE(start_camera());
    const std::string root = dir.file("rec/cam.m3u8"), single = dir.file("new/a.mp4");
    {
        file_test::engine_run eng;
        ASSERT_TRUE(eng.start({{7, frtdp_factory_entry}, {9, fmp4_factory_entry}})) << log->all();
        const int64_t id = eng.chl("{src:[{url:'" + camera_url() + "'}],dst:[{url:'file://" + root +
                                   "',seg:{duration:2}},{url:'file://" + single + "'}]}");
        ASSERT_GE(id, 1024) << log->all();
        std::this_thread::sleep_for(std::chrono::seconds(7));
        EXPECT_EQ(mec_chl_destroy(eng.engine, id), 0);
        size_t finished = 0;
        for (const auto &e : eng.app.events("notify"))
            finished += e.params.find("notify.finish.seg") != std::string::npos;
        const index_files idx = index_of(root);
        ASSERT_GE(idx.segments.size(), 2u) << log->all();
        // Every segment but the last was closed by a cut and told to the app; the last by the end.
        EXPECT_EQ(finished, idx.segments.size() - 1);
    }
    const index_files idx = index_of(root);
    // Folders and names: one day list in the data folder, named like its segments.
    ASSERT_EQ(idx.day_lists.size(), 1u);
    const std::string day_list = idx.day_lists[0];
    EXPECT_EQ(day_list.find(root + ".dat/"), 0u);
    const std::string name = day_list.substr(day_list.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{2}(-[0-9]+)?\\.m3u8"))) << name;
    EXPECT_TRUE(
        std::regex_match(day_list.substr(root.size() + 5, 11), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}/")))
        << day_list;
    EXPECT_TRUE(files_under(dir.path, ".part").empty());
    EXPECT_EQ(files_under(root + ".dat", ".mp4"), [&] {
        auto s = idx.segments;
        std::sort(s.begin(), s.end());
        return s;
    }());
    std::vector<std::string> files = idx.segments;
    files.push_back(single);
    const auto reports = reports_of(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_TRUE(reports[i].decodes);
        EXPECT_EQ(reports[i].first_flags.substr(0, 1), "K");
        if (i < idx.durations.size()) {
            EXPECT_LE(std::abs(reports[i].duration - static_cast<double>(idx.durations[i])), 1.0);
        }
    }
    // The day list played as one concat list: the camera's frames from its first key frame on,
    // none lost at the cuts.
    const auto got = concat_hashes(idx.segments, dir.path);
    ASSERT_GE(got.size(), 100u);
    ASSERT_LE(got.size(), media().hashes().size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), media().hashes().begin()));
    // The single file likewise.
    const auto one = file_test::frame_hashes(single);
    ASSERT_GE(one.size(), 100u);
    ASSERT_LE(one.size(), media().hashes().size());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), media().hashes().begin()));
    EXPECT_EQ(camera.stop(), 0);
}

// ---- killed recorders -----------------------------------------------------------------------------

// A recorder as a child process: this program again, running only the recorder case below with
// the camera's url and the index in its environment.
class recorder_process {
  public:
    bool start(const std::string &url, const std::string &root) {
        return start_case("EnvCaseFmp4Recorder.Records",
                          {"FMP4_RECORDER_URL=" + url, "FMP4_RECORDER_ROOT=" + root});
    }
    // The test case `name` of this program with these variables added to the environment.
    bool start_case(const std::string &name, const std::vector<std::string> &env) {
        test_support::child_program::options o;
        o.null_output = true;
        o.env = env;
        return proc_.start(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name}, o);
    }
    void kill_now() { proc_.kill_now(); }

  private:
    test_support::child_program proc_;
};

// A segment as ffmpeg decodes it: whether without an error (-xerror, every stream), and the
// hashes of its pictures (the frames of its video stream, which a file with sound only lacks).
struct decoded_segment {
    bool clean = false;
    std::vector<std::string> pictures;
};
decoded_segment decode_segment(const std::string &file) {
    decoded_segment d;
    int rc = 0;
    bool other = false;
    std::string video;  // the video stream's index, as the frame lines give it
    for (const auto &l : test_support::lines_of(
             run("ffmpeg -v error -xerror -i '" + file + "' -map 0 -f framemd5 - 2>&1", &rc))) {
        if (l.empty()) continue;
        if (l[0] == '#') {
            const std::string head = "#media_type ", tail = ": video";
            if (l.size() > head.size() + tail.size() && l.compare(0, head.size(), head) == 0 &&
                l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                video = l.substr(head.size(), l.size() - head.size() - tail.size());
            continue;
        }
        const auto f = test_support::split(l, ',');
        if (f.size() >= 6 && !video.empty() && f[0] == video)
            d.pictures.push_back(f.back().substr(f.back().find_first_not_of(' ')));
        else if (f.size() < 6)
            other = true;  // an error line
    }
    d.clean = rc == 0 && !other;
    return d;
}

// The ".part" files under a folder with their inodes (a name may come back for another file).
std::vector<std::pair<std::string, uint64_t>> parts_under(const std::string &dir) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto &p : files_under(dir, ".part")) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) out.push_back({p, uint64_t(st.st_ino)});
    }
    return out;
}

// Recorders on one index killed at random moments of their recording (before, at and after the
// cuts of their 1 s segments), each followed by the next: the lists always parse and name only
// whole files ffmpeg decodes without an error; once the next recorder has started, no ".part" but
// its own is left and no segment is unlisted; what a recorder listed stays listed; and each killed
// recorder lost at most 2 s of what the camera sent it, by the pictures in its segments. What the
// camera sent is its own count: each recorder's channel starts at the camera's first picture, the
// picture k due 40 ms × k after the time its "streams" line gives (its steady clock, the test's).
void kill_recorders(test_support::child_program &camera, const std::string &camera_url,
                    const std::string &dir, int kills) {
    const std::string root = dir + "/rec/cam.m3u8";
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> wait_ms(0, 2500);
    std::vector<std::string> listed;  // the segments listed when the recorder before was dealt with
    int64_t ran_ms = -1;              // how long the recorder killed last had been recording
    int64_t sent = -1;                // the pictures the camera had sent it when it was killed
    for (int k = 0; k <= kills; ++k) {
        SCOPED_TRACE("recorder " + std::to_string(k) + " seed " + std::to_string(seed));
        const auto before = parts_under(dir);
        recorder_process rec;
        ASSERT_TRUE(rec.start(camera_url, root));
        const std::string streams = camera.wait_line("\"event\":\"streams\"", 30000);
        const size_t at = streams.find("\"start_ms\":");
        ASSERT_NE(at, std::string::npos) << "the camera sent nothing: " << streams;
        const int64_t sent_from = std::atoll(streams.c_str() + at + 11);
        // Its recording has begun once its first segment is open.
        std::pair<std::string, uint64_t> own;
        ASSERT_TRUE(test_support::eventually(
            [&] {
                for (const auto &p : parts_under(dir))
                    if (std::find(before.begin(), before.end(), p) == before.end()) return own = p, true;
                return false;
            },
            30000));
        const auto began = std::chrono::steady_clock::now();
        // What the recorder before left has been dealt with: no other ".part", nothing unlisted.
        EXPECT_EQ(parts_under(dir), (std::vector<std::pair<std::string, uint64_t>>{own}));
        const index_files idx = test_support::exists(root) ? index_of(root) : index_files{};
        for (const auto &mp4 : files_under(root + ".dat", ".mp4"))
            EXPECT_TRUE(std::find(idx.segments.begin(), idx.segments.end(), mp4) != idx.segments.end())
                << mp4;
        if (test_support::exists(root)) {
            m3u8_list *r = m3u8_list_load(root.c_str(), 1);
            ASSERT_NE(r, nullptr) << test_support::read_file(root);
            EXPECT_EQ(r->list_counts, list_urls(root).size());
            m3u8_list_destroy(r);
            for (const auto &day : idx.day_lists) {
                m3u8_list *l = m3u8_list_load(day.c_str(), 0);
                EXPECT_NE(l, nullptr) << day;
                if (l) m3u8_list_destroy(l);
            }
        }
        // What was listed stays listed, in its place; the new ones decode cleanly.
        ASSERT_GE(idx.segments.size(), listed.size());
        EXPECT_TRUE(std::equal(listed.begin(), listed.end(), idx.segments.begin()));
        std::vector<std::future<decoded_segment>> work;
        for (size_t i = listed.size(); i < idx.segments.size(); ++i)
            work.push_back(std::async(std::launch::async, decode_segment, idx.segments[i]));
        std::vector<decoded_segment> fresh;
        for (size_t i = 0; i < work.size(); ++i) {
            fresh.push_back(work[i].get());
            EXPECT_TRUE(fresh.back().clean) << idx.segments[listed.size() + i];
        }
        // The recorder before: its segments are the new ones up to the next that starts with the
        // camera's first picture (this recorder's, should it have listed one already). Its first
        // starts with that picture, or has none when it was killed before the picture came (the
        // sound may open a file first): then the bound on what it lost holds it to its first 2 s.
        if (ran_ms >= 0) {
            size_t pictures = 0;
            for (size_t i = 0; i < fresh.size(); ++i) {
                const bool starts = !fresh[i].pictures.empty() && fresh[i].pictures[0] == media().hashes()[0];
                if (i == 0) {
                    EXPECT_TRUE(starts || fresh[i].pictures.empty()) << idx.segments[listed.size()];
                } else if (starts) {
                    break;
                }
                pictures += fresh[i].pictures.size();
            }
            EXPECT_LE(40 * (sent - int64_t(pictures)), 2000)
                << "recorded " << pictures << " of the " << sent << " pictures sent";
            std::printf("killed %ld ms after its first segment opened: %ld of the %ld pictures sent kept\n",
                        static_cast<long>(ran_ms), static_cast<long>(pictures), static_cast<long>(sent));
        }
        listed = idx.segments;
        if (k == kills) break;  // the last one only deals with what the one before left
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
        const int64_t killed_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        rec.kill_now();
        ran_ms = test_support::ms_since(began);
        sent = std::min<int64_t>(int64_t(media().hashes().size()), (killed_at - sent_from) / 40 + 1);
    }
    EXPECT_GT(listed.size(), 0u) << "no recorder recorded anything";
}

TEST_F(Fmp4Interop, KilledRecordersThreeTimes) {
    ASSERT_TRUE(start_camera());
    kill_recorders(camera, camera_url(), dir.path, 3);
    EXPECT_EQ(camera.stop(), 0);
}

class SlowFmp4Kill : public Fmp4Interop {};

TEST_F(SlowFmp4Kill, KilledRecordersTwentyTimes) {
    ASSERT_TRUE(start_camera());
    kill_recorders(camera, camera_url(), dir.path, 20);
    EXPECT_EQ(camera.stop(), 0);
}

// The recorder the kill tests start (runs only in such a child).
TEST(EnvCaseFmp4Recorder, Records) {
    const char *url = std::getenv("FMP4_RECORDER_URL"), *root = std::getenv("FMP4_RECORDER_ROOT");
    if (!url || !root) GTEST_SKIP() << "only as the recorder of a kill test";
    file_test::engine_run eng;
    ASSERT_TRUE(eng.start({{7, frtdp_factory_entry}, {9, fmp4_factory_entry}}));
    ASSERT_GE(eng.chl(std::string("{src:[{url:'") + url + "'}],dst:[{url:'file://" + root +
                      "',seg:{duration:1}}]}"),
              1024);
    std::this_thread::sleep_for(std::chrono::seconds(60));  // until killed
}

// ---- a killed recorder of long segments --------------------------------------------------------------

// The media of the long-segment recorder: 30 pictures a second in groups of 2 s sent in decoding
// order (I P B B: each P picture before the two B pictures shown ahead of it) with their
// presentation stamps, and 48 kHz stereo AAC frames (1024 samples). Picture `p` in decoding order:
// the slice it carries (the writer keeps the slice of a key picture without its parameter sets),
// its stamp and whether it is a key picture.
struct long_picture {
    std::string slice;
    int64_t ts;
    bool key;
};
long_picture long_segment_picture(uint64_t p) {
    constexpr uint64_t k_group = 60;
    static const std::vector<uint64_t> order = [] {
        std::vector<uint64_t> o{0};
        uint64_t m = 3;
        for (; m < k_group; m += 3) o.insert(o.end(), {m, m - 2, m - 1});
        for (uint64_t k = m - 2; k < k_group; ++k) o.push_back(k);
        return o;
    }();
    const uint64_t shown = p / k_group * k_group + order[p % k_group];
    const bool key = order[p % k_group] == 0;
    return {file_test::length_prefixed({file_test::slice_nal(key ? 5 : 1, 30 + shown % 13, int(shown))}),
            int64_t(shown * 1000 / 30), key};
}
int64_t long_segment_picture_dts(uint64_t p) {
    return int64_t(p * 1000 / 30);
}
int64_t long_segment_frame_ts(uint64_t k) {
    return int64_t(k * 1024 * 1000 / 48000);
}
std::string long_segment_frame(uint64_t k) {
    std::string payload(12 + k % 7, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(0x31 + (k * 5 + i) % 190);
    return payload;
}

// The recorder of the long-segment kill test (runs only in such a child): the engine's write
// channel on an index with the default segment length, fed by a source as fast as it takes, on
// a wall clock that moves with the media, up to FMP4_LONG_UNTIL_MS of media; then it writes the
// numbers of pictures and sound frames it gave into FMP4_LONG_READY and waits to be killed.
TEST(EnvCaseFmp4LongRecorder, Records) {
    const char *root = std::getenv("FMP4_LONG_ROOT"), *until = std::getenv("FMP4_LONG_UNTIL_MS"),
               *ready = std::getenv("FMP4_LONG_READY");
    if (!root || !until || !ready) GTEST_SKIP() << "only as the recorder of the long-segment kill test";
    const int64_t end = std::atoll(until);
    media_test::fake_clock clock;
    const media_module_desc d{0, nullptr, fmp4_test::module_on_event};
    media_module *m = media_module_create(&d);
    ASSERT_NE(m, nullptr);
    media_factory_create(m, "testkit.a", testkit_factory_entry, nullptr);
    media_factory_create(m, "fmp4.a", fmp4_factory_entry, nullptr);
    media_channel *src = testkit::channel_create(m, "t_src", "name=g");
    ASSERT_NE(src, nullptr);
    video_h264_fmt vf = fmp4_test::video_format();
    vf.fps = 30;
    audio_aac_fmt af{};
    af.sample_rate = 48000;
    af.sample_bits = 16;
    af.config_len = 2;
    af.config[0] = 0x11;  // AAC-LC, 48000 Hz, stereo
    af.config[1] = 0x90;
    media_ostream *vo = testkit::src_open(src, "video", "h264/nal", &vf, sizeof vf);
    media_ostream *ao = testkit::src_open(src, "audio", "aac/adts", &af, sizeof af);
    ASSERT_TRUE(vo && ao);
    ASSERT_NE(testkit::channel_create(m, "mp4_write", std::string("name=g\nsrc=") + root), nullptr);
    uint64_t p = 0, k = 0;
    int64_t now = 0;
    for (;;) {
        const int64_t vt = long_segment_picture_dts(p), at = long_segment_frame_ts(k);
        if (std::min(vt, at) >= end) break;
        clock.advance(std::min(vt, at) - now);
        now = std::min(vt, at);
        testkit::write_spec w;
        std::string bytes;
        if (vt <= at) {
            const long_picture pic = long_segment_picture(p++);
            bytes = pic.key ? file_test::length_prefixed({fmp4_test::sps(), fmp4_test::pps()}) + pic.slice
                            : pic.slice;
            w.ostream = vo;
            w.time_stamp = pic.ts;
            w.flags = pic.key ? 1 : 0;
        } else {
            const std::string payload = long_segment_frame(k);
            uint8_t h[7];
            mfmt_audio_aac_adts_header_encode(h, 0, 0, 1, 48000, 2, payload.size());
            bytes = std::string(reinterpret_cast<char *>(h), 7) + payload;
            w.ostream = ao;
            w.time_stamp = long_segment_frame_ts(k++);
        }
        w.size = bytes.size();
        w.payload = bytes.data();
        testkit::src_write(src, w);
    }
    const std::string counts = std::to_string(p) + " " + std::to_string(k);
    ASSERT_EQ(file_save(ready, counts.data(), int64_t(counts.size()), 0), 0);
    std::this_thread::sleep_for(std::chrono::seconds(600));  // until killed
}

// A recorder with the default segment length (300 s), 30 pictures a second with B pictures and
// 48 kHz stereo sound, killed after 270 s or more of media (fed faster than real time, on a clock
// that moves with it): the header of its segment outgrew its place in the reserve long before.
// The next recorder on the index completes and lists the segment, which keeps all the media but
// its last 2 s, sample for sample, and ffprobe counts the same packets.
class SlowFmp4LongSegmentKill : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"fmp4_long_kill"};
};

TEST_F(SlowFmp4LongSegmentKill, KeepsAllButTheLastTwoSeconds) {
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int64_t until = std::uniform_int_distribution<int64_t>(270000, 295000)(rng);
    const std::string root = dir.path + "/rec/cam.m3u8", ready = dir.file("ready");
    recorder_process rec;
    ASSERT_TRUE(rec.start_case("EnvCaseFmp4LongRecorder.Records",
                               {"FMP4_LONG_ROOT=" + root, "FMP4_LONG_UNTIL_MS=" + std::to_string(until),
                                "FMP4_LONG_READY=" + ready}));
    ASSERT_TRUE(test_support::eventually([&] { return test_support::exists(ready); }, 600000));
    rec.kill_now();
    uint64_t fed_pictures = 0, fed_frames = 0;
    ASSERT_EQ(std::sscanf(test_support::read_file(ready).c_str(), "%lu %lu", &fed_pictures, &fed_frames), 2);
    const auto parts = files_under(dir.path, ".part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(test_support::exists(parts[0] + MP4_JOURNAL_SUFFIX));  // the reserve had no room left
    {
        // The next recorder on the index.
        const media_module_desc d{0, nullptr, fmp4_test::module_on_event};
        media_module *m = media_module_create(&d);
        ASSERT_NE(m, nullptr);
        media_factory_create(m, "testkit.a", testkit_factory_entry, nullptr);
        media_factory_create(m, "fmp4.a", fmp4_factory_entry, nullptr);
        media_channel *w = testkit::channel_create(m, "mp4_write", "name=n\nsrc=" + root);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(media_channel_destroy(w, nullptr), 0);
        EXPECT_EQ(media_module_destroy(m), 0);
        testkit::reset();
    }
    EXPECT_TRUE(files_under(dir.path, ".part").empty());
    EXPECT_TRUE(files_under(dir.path, MP4_JOURNAL_SUFFIX).empty());
    const index_files idx = index_of(root);
    ASSERT_EQ(idx.segments.size(), 1u);
    const std::string seg = idx.segments[0];
    const auto v = fmp4_test::read_track(seg, true), a = fmp4_test::read_track(seg, false);
    ASSERT_TRUE(v.ok && a.ok);
    // The first pictures and sound frames given, each with its bytes; all but 2 s of them.
    ASSERT_LE(v.data.size(), fed_pictures);
    ASSERT_LE(a.data.size(), fed_frames);
    for (size_t i = 0; i < v.data.size(); ++i) ASSERT_EQ(v.data[i], long_segment_picture(i).slice) << i;
    for (size_t i = 0; i < a.data.size(); ++i) ASSERT_EQ(a.data[i], long_segment_frame(i)) << i;
    EXPECT_GE(v.data.size() + 60, fed_pictures) << v.data.size() << " of " << fed_pictures << " pictures";
    EXPECT_GE(a.data.size() + 94, fed_frames) << a.data.size() << " of " << fed_frames << " sound frames";
    std::printf("killed after %ld ms of media: %zu of %lu pictures, %zu of %lu sound frames kept\n",
                static_cast<long>(until), v.data.size(), static_cast<unsigned long>(fed_pictures),
                a.data.size(), static_cast<unsigned long>(fed_frames));
    EXPECT_EQ(run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + seg +
                  "' 2>/dev/null"),
              std::to_string(v.data.size()) + "\n" + std::to_string(a.data.size()) + "\n");
}

// ---- replay ----------------------------------------------------------------------------------------------

// An index made from the camera's media by the write channel (as fast as the samples come): 4 s in
// 2 s segments.
std::string make_index(const std::string &dir) {
    rtdp_cam::media_track v, a;
    if (!rtdp_cam::read_h264_annexb(media().h264, 25, &v) || !rtdp_cam::read_adts(media().adts, &a))
        return "";
    const media_module_desc d{0, nullptr, fmp4_test::module_on_event};
    media_module *m = media_module_create(&d);
    media_factory_create(m, "testkit.a", testkit_factory_entry, nullptr);
    media_factory_create(m, "fmp4.a", fmp4_factory_entry, nullptr);
    media_channel *src = testkit::channel_create(m, "t_src", "name=g");
    media_ostream *vo = testkit::src_open(src, "video", "h264/nal", v.format.data(), v.format.size());
    media_ostream *ao = testkit::src_open(src, "audio", "aac/adts", a.format.data(), a.format.size());
    const std::string root = dir + "/rec/cam.m3u8";
    media_channel *w = testkit::channel_create(m, "mp4_write", "name=g\nsrc=" + root + "\ntarget_duration=1");
    size_t i = 0, k = 0;
    while (i < v.samples.size() || k < a.samples.size()) {
        const bool video = k >= a.samples.size() ||
                           (i < v.samples.size() && v.samples[i].time_stamp <= a.samples[k].time_stamp);
        const rtdp_cam::media_sample_rec &s = video ? v.samples[i++] : a.samples[k++];
        if (s.time_stamp >= 4000) continue;
        testkit::write_spec spec;
        spec.ostream = video ? vo : ao;
        spec.time_stamp = s.time_stamp;
        spec.flags = s.key ? 1 : 0;
        spec.size = s.payload.size();
        spec.payload = s.payload.data();
        testkit::src_write(src, spec);
    }
    media_channel_destroy(w, nullptr);
    media_module_destroy(m);
    testkit::reset();
    return root;
}

// Annex-B bytes of the video packs the app got.
std::string annexb_of(const std::vector<mec_test::app_pack> &packs) {
    std::string out;
    for (const auto &p : packs)
        for (const auto &n : file_test::split_prefixed(p.data)) out += std::string("\0\0\0\1", 4) + n;
    return out;
}

// A pack with a picture (a slice among its units).
bool is_frame(const mec_test::app_pack &p) {
    for (const auto &n : file_test::split_prefixed(p.data))
        if (!n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5)) return true;
    return false;
}

TEST_F(Fmp4Interop, ReplayToTheApp) {
    const std::string root = make_index(dir.path);
    ASSERT_FALSE(root.empty());
    const index_files idx = index_of(root);
    ASSERT_EQ(idx.segments.size(), 2u);
    file_test::engine_run eng;
    ASSERT_TRUE(eng.start({{0, fmea_factory_entry}, {9, fmp4_factory_entry}})) << log->all();
    const int64_t id =
        eng.chl("{src:[{url:'file://" + root + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(id, 1024) << log->all();
    auto notes = [&](const std::string &sub) {
        std::vector<std::string> out;
        for (const auto &e : eng.app.events("notify"))
            if (e.params.find("\"" + sub + "\"") != std::string::npos) out.push_back(e.params);
        return out;
    };
    ASSERT_TRUE(test_support::eventually([&] { return !notes("notify.whole.finished").empty(); }, 20000))
        << log->all();
    // Segment start and end around each segment, the end of the whole once.
    std::vector<std::string> order;
    for (const auto &e : eng.app.events("notify"))
        for (const char *sub : {"notify.seg.start", "notify.seg.finished", "notify.whole.finished"})
            if (e.params.find(std::string("\"") + sub + "\"") != std::string::npos) order.push_back(sub);
    EXPECT_EQ(order, (std::vector<std::string>{"notify.seg.start", "notify.seg.finished", "notify.seg.start",
                                               "notify.seg.finished", "notify.whole.finished"}));
    // In order, time stamps rising by the media's own steps (40 ms a picture, 64 ms a sound frame)
    // across the segment change too; written out as Annex-B the video has the source's frames.
    const auto video = eng.app.packs(id, "video");
    std::vector<mec_test::app_pack> frames;
    for (const auto &p : video)
        if (is_frame(p)) frames.push_back(p);
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(int64_t(frames[i].time_stamp - frames[i - 1].time_stamp), 40) << i;
    const auto sound = eng.app.packs(id, "audio");
    ASSERT_GE(sound.size(), 60u);
    for (size_t i = 1; i < sound.size(); ++i)
        EXPECT_EQ(int64_t(sound[i].time_stamp - sound[i - 1].time_stamp), 64) << i;
    const std::string out = dir.file("replay.h264");
    test_support::write_file(out, annexb_of(video));
    const auto hashes = file_test::frame_hashes(out);
    EXPECT_EQ(hashes, std::vector<std::string>(media().hashes().begin(), media().hashes().begin() + 100));
    EXPECT_FALSE(eng.app.packs(id, "audio").empty());

    // Seek by time into the second segment (1.5 s in): type 4 on the key frame at or before it,
    // type 3 on the sample playing then (the sample reader cuts the time to whole seconds).
    const std::string start2 = notes("notify.seg.start").at(1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(start2, m, std::regex("seg\\.data\\.time:\"?([0-9]+)"))) << start2;
    const int64_t t2 = std::stoll(m[1].str());
    const auto v = fmp4_test::read_track(idx.segments[1], true);
    ASSERT_TRUE(v.ok);
    size_t exact = 0;
    while (exact + 1 < v.time_ms.size() && v.time_ms[exact + 1] <= 1000) ++exact;
    size_t key = exact;
    while (key > 0 && !v.sync[key]) --key;
    // Paused first: a paused playback stays paused through the seeks.
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "pause").status, 0);
    std::string a;
    for (const int type : {4, 3}) {
        ASSERT_EQ(eng.source_ctrl(
                      id, "seek",
                      "time=" + std::to_string(t2 * 1000 + 1500) + "\ntype=" + std::to_string(type), &a),
                  0);
        const size_t want = type == 4 ? key : exact;
        EXPECT_EQ(file_test::answer_of(a, "seg.video.sample_no"), std::to_string(want + 1)) << type;
        EXPECT_EQ(file_test::answer_of(a, "seg.video.time_ms"), std::to_string(v.time_ms[want])) << type;
    }
    EXPECT_TRUE(v.sync[key]);
    eng.app.clear();
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "play").status, 0);
    auto frames_now = [&] {
        std::vector<mec_test::app_pack> out;
        for (const auto &p : eng.app.packs(id, "video"))
            if (is_frame(p)) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(test_support::eventually([&] { return frames_now().size() >= 5; }, 10000));
    EXPECT_EQ(frames_now()[0].data, v.data[exact]);

    // Paused 2 s, then played: on from the paused frame, with time stamps that follow the pause
    // (no burst of the frames that would have been due meanwhile).
    // Frames the source wrote before it paused may still be on their way to the app: a count is
    // taken once the source says it paused and nothing more has come for a while (bounded).
    auto settled_count = [&] {
        EXPECT_TRUE(test_support::eventually(
            [&] {
                return eng.source_ctrl(id, "query", "", &a) == 0 && file_test::answer_of(a, "pause") == "1";
            },
            10000));
        size_t last = frames_now().size();
        auto quiet_since = std::chrono::steady_clock::now();
        const auto t0 = quiet_since;
        while (test_support::ms_since(quiet_since) < 400 && test_support::ms_since(t0) < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t now = frames_now().size();
            if (now != last) last = now, quiet_since = std::chrono::steady_clock::now();
        }
        return last;
    };
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "pause").status, 0);
    const size_t n1 = settled_count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(frames_now().size(), n1);
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "play").status, 0);
    ASSERT_TRUE(test_support::eventually([&] { return frames_now().size() >= n1 + 3; }, 10000));
    auto f = frames_now();
    EXPECT_EQ(f[n1].data, v.data[exact + n1]);
    EXPECT_GE(f[n1].time_stamp - f[n1 - 1].time_stamp, 1900);
    EXPECT_EQ(f[n1 + 1].time_stamp - f[n1].time_stamp, 40);

    // A single step: exactly one frame, then paused.
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "pause").status, 0);
    const size_t n2 = settled_count();
    ASSERT_EQ(eng.source_ctrl(id, "play", "flag=1"), 0);
    ASSERT_TRUE(test_support::eventually(
        [&] { return eng.source_ctrl(id, "query", "", &a) == 0 && file_test::answer_of(a, "pause") == "1"; },
        10000));
    EXPECT_EQ(frames_now().size(), n2 + 1);
    EXPECT_EQ(frames_now()[n2].data, v.data[exact + n2]);

    // Speed 2000: half the gaps, no audio.
    EXPECT_EQ(mec_test::ctrl(eng.engine, id, "play").status, 0);
    ASSERT_EQ(eng.source_ctrl(id, "speed", "value=2000"), 0);
    const size_t n3 = frames_now().size(), audio3 = eng.app.packs(id, "audio").size();
    ASSERT_TRUE(test_support::eventually([&] { return frames_now().size() >= n3 + 5; }, 10000));
    f = frames_now();
    for (size_t i = n3 + 1; i < f.size(); ++i) EXPECT_EQ(f[i].time_stamp - f[i - 1].time_stamp, 20) << i;
    EXPECT_EQ(eng.app.packs(id, "audio").size(), audio3);
    EXPECT_EQ(mec_chl_destroy(eng.engine, id), 0);
    eng.stop();
}

// ---- ffmpeg's own files -----------------------------------------------------------------------------

// One packet as ffprobe lists it.
struct probe_packet {
    int stream = 0;
    uint64_t size = 0;
    double dts = 0;
    bool key = false;
};
std::vector<probe_packet> probe_packets(const std::string &file) {
    std::vector<probe_packet> out;
    for (const auto &l : test_support::lines_of(
             run("ffprobe -v error -show_entries packet=stream_index,size,dts_time,flags -of csv=p=0 '" +
                 file + "'"))) {
        const auto f = test_support::split(l, ',');
        if (f.size() < 4) continue;
        probe_packet p;
        p.stream = std::atoi(f[0].c_str());
        p.dts = std::atof(f[1].c_str());
        p.size = std::strtoull(f[2].c_str(), nullptr, 10);
        p.key = f[3].find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// Files ffmpeg wrote, with the movie header behind the data and in front of it: every packet
// ffprobe lists comes out of the read channel, in order, with its size, time and key flag (audio
// behind its ADTS header).
class Fmp4InteropFiles : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"fmp4_road_files"};
    std::unique_ptr<test_support::log_capture> log = std::make_unique<test_support::log_capture>();
};

TEST_F(Fmp4InteropFiles, ReadsFfmpegFiles) {
    const std::string last = dir.file("last.mp4"), first = dir.file("first.mp4");
    int rc = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=16000 "
        "-t 2 -c:v libx264 -profile:v baseline -bf 0 -g 25 -pix_fmt yuv420p -c:a aac -ac 1 '" +
            last + "' 2>&1 && ffmpeg -v error -y -i '" + last + "' -c copy -movflags +faststart '" + first +
            "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    for (const std::string &file : {last, first}) {
        SCOPED_TRACE(file);
        const auto packets = probe_packets(file);
        ASSERT_GT(packets.size(), 50u);
        testkit::reset();
        file_test::cap_reset();
        fmp4_test::notices_reset();
        const media_module_desc d{0, nullptr, fmp4_test::module_on_event};
        media_module *m = media_module_create(&d);
        ASSERT_NE(m, nullptr);
        media_factory_create(m, "cap.a", file_test::cap_entry, nullptr);
        media_factory_create(m, "fmp4.a", fmp4_factory_entry, nullptr);
        ASSERT_NE(testkit::channel_create(m, "cap_sink", "name=g"), nullptr);
        // As fast as 100 Mbit/s allows, on the channel's own thread.
        ASSERT_NE(testkit::channel_create(m, "mp4_read", "name=g\nsrc=" + file + "\nvideo.init_kbps=100000"),
                  nullptr)
            << log->all();
        EXPECT_TRUE(test_support::eventually(
            [] { return !fmp4_test::notices("notify.whole.finished").empty(); }, 20000));
        EXPECT_EQ(media_module_destroy(m), 0);
        std::vector<file_test::sample_copy> video, audio;
        for (const auto &c : file_test::captured()) {
            const auto nals = file_test::split_prefixed(c.data);
            const bool set = c.major == "video" && nals.size() == 1 && !nals[0].empty() &&
                             ((nals[0][0] & 0x1F) == 7 || (nals[0][0] & 0x1F) == 8);
            if (!set) (c.major == "video" ? video : audio).push_back(c);
        }
        std::vector<probe_packet> pv, pa;
        for (const auto &p : packets) (p.stream == 0 ? pv : pa).push_back(p);
        ASSERT_EQ(video.size(), pv.size());
        ASSERT_EQ(audio.size(), pa.size());
        for (size_t i = 0; i < pv.size(); ++i) {
            EXPECT_EQ(video[i].data.size(), pv[i].size) << i;
            EXPECT_EQ((video[i].flags & 1) != 0, pv[i].key) << i;
            EXPECT_NEAR(static_cast<double>(video[i].time_stamp), pv[i].dts * 1000, 1.0) << i;
        }
        for (size_t i = 0; i < pa.size(); ++i) {
            EXPECT_EQ(audio[i].data.size(), pa[i].size + 7) << i;
            // ffmpeg's edit list cuts the encoder's first frame of delay, which the reader keeps (it
            // follows an edit list's start of media only for tracks with composition offsets):
            // times from the first packet's.
            EXPECT_NEAR(static_cast<double>(audio[i].time_stamp - audio[0].time_stamp),
                        (pa[i].dts - pa[0].dts) * 1000, 1.0)
                << i;
        }
    }
    testkit::reset();
    file_test::cap_reset();
}

}  // namespace
