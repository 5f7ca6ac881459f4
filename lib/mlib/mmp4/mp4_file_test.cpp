#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <random>
#include <thread>

#include "mcore/mtime.h"
#include "mmp4/mp4_test_util.h"

using namespace mp4_test;
using test_support::read_file;
using namespace std::string_literals;

namespace {

const char k_maker[] = "mlib_cam recorder mp4 file v1";

// Seconds since 1904 of the fixed clock, as the header boxes hold them.
std::string fixed_time() {
    return be32((1767225600ull + 2082844800ull) & 0xFFFFFFFFu);
}

uint64_t be32_of(const std::string &s, size_t off) {
    return be_get32(s.data() + off);
}

// A writer on a file of the fixture's folder, with a video and/or an audio track.
struct writer {
    std::string path;
    mp4_file *f = nullptr;
    mp4_track *v = nullptr, *a = nullptr;
    h264_conf h264{{k_sps}, {k_pps}, 0, 0};
    aac_conf aac{{k_asc_16k_mono}};
    writer(const std::string &p, bool video, bool audio) : path(p) {
        f = mp4_file_create(p.c_str(), "wb+", 3);
        EXPECT_NE(f, nullptr);
        if (f && video) v = mp4_file_create_track(f, &h264.c, nullptr, "h264", 4);
        if (f && audio) a = mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
    }
    long finish() {
        long rc = mp4_file_destroy(f);
        f = nullptr;
        return rc;
    }
    ~writer() {
        if (f) mp4_file_destroy(f);
    }
};

std::string idr(size_t n, char fill = 'I') {
    return nal(5, std::string(n, fill));
}
std::string pframe(size_t n, char fill = 'P') {
    return nal(1, std::string(n, fill));
}

mp4_box *table(mp4_track *t, const char *type) {
    return at(t->trak, {"mdia", "minf", "stbl", type});
}

// The entries of an stts as "count:delta,".
std::string stts_text(const mp4_box *stts) {
    std::string s;
    const uint64_t n = be_get32(stts->data);
    for (uint64_t i = 0; i < n; ++i)
        s += std::to_string(be_get32(stts->data + 4 + 8 * i)) + ":" +
             std::to_string(be_get32(stts->data + 8 + 8 * i)) + ",";
    return s;
}

class Mp4Writer : public ::testing::Test {
  protected:
    test_support::temp_dir dir{"mmp4_writer"};
    void TearDown() override {
        mtime_source_set(nullptr);
        mp4_file_large_threshold_set(0);
    }
    // Names in the folder that are not the given files.
    std::vector<std::string> leftovers(std::initializer_list<std::string> keep) {
        std::vector<std::string> out;
        for (const std::string &n : test_support::dir_entries(dir.path)) {
            bool kept = false;
            for (const std::string &k : keep) kept = kept || n == k;
            if (!kept) out.push_back(n);
        }
        return out;
    }
};

// Three key samples 40 ms apart: every byte of the finished file. Starting at the file's start the
// track has no edit list; starting 1 s later an empty edit puts its first sample there. The
// headers published while the samples were written leave no trace.
TEST_F(Mp4Writer, ThreeSampleFileByteForByte) {
    mtime_source_set(fixed_clock);
    const std::string s1 = idr(100, 'a'), s2 = idr(37, 'b'), s3 = idr(12, 'c');
    for (const uint64_t first : {uint64_t(0), uint64_t(1000)}) {
        SCOPED_TRACE(first);
        {
            writer w(dir.file("three.mp4"), true, false);
            ASSERT_NE(w.v, nullptr);
            EXPECT_EQ(put_sample(w.v, s1, first, true), 0);
            EXPECT_EQ(w.v->first_tick, first);
            EXPECT_EQ(w.f->slot, 1u);  // published with its first sample
            EXPECT_EQ(put_sample(w.v, s2, first + 40, true), 0);
            EXPECT_EQ(put_sample(w.v, s3, first + 80, true), 0);
            ASSERT_EQ(mp4_file_publish(w.f), 0);  // now at the other place
            EXPECT_EQ(w.f->slot, 2u);
            ASSERT_EQ(w.finish(), 0);
        }
        const std::string T = fixed_time();
        const std::string matrix = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) +
                                   be32(0) + be32(0) + be32(0x40000000);
        const uint64_t length = first + 120;
        const std::string mvhd =
            fbox("mvhd", T + T + be32(1000) + be32(length) + be32(0x10000) + be16(0x100) +
                             std::string(10, '\0') + matrix + std::string(24, '\0') + be32(2));
        const std::string tkhd =
            fbox("tkhd", T + T + be32(1) + be32(0) + be32(length) + std::string(8, '\0') + be16(0) + be16(0) +
                             be16(0) + be16(0) + matrix + be32(128u << 16) + be32(96u << 16));
        const std::string edts =
            first ? box("edts", fbox("elst", be32(2) + be32(first) + be32(0xFFFFFFFF) + be32(0x10000) +
                                                 be32(120) + be32(0) + be32(0x10000)))
                  : "";
        const std::string mdhd = fbox("mdhd", T + T + be32(1000) + be32(120) + be16(0x15C7) + be16(0));
        const std::string hdlr =
            fbox("hdlr", be32(0) + "vide" + std::string(12, '\0') + "author:vantorelbuskan" + '\0');
        const std::string dinf = box("dinf", fbox("dref", be32(1) + fbox("url ", k_maker + "\0"s)));
        std::string avc1(86, '\0');
        avc1.replace(4, 4, "avc1");
        avc1.replace(14, 2, be16(1));
        avc1.replace(32, 4, be16(128) + be16(96));
        avc1.replace(36, 8, be32(0x480000) + be32(0x480000));
        avc1.replace(48, 2, be16(1));
        avc1.replace(50, 30, char(29) + std::string(k_maker));
        avc1.replace(82, 4, be16(0x18) + be16(0xFFFF));
        avc1 += box("avcC", "\x01\x42\xC0\x0A\xFF\xE1"s + be16(k_sps.size()) + k_sps + "\x01" +
                                be16(k_pps.size()) + k_pps);
        avc1.replace(0, 4, be32(avc1.size()));
        const uint64_t o = MP4_HEADER_RESERVE;
        const std::string stbl =
            box("stbl",
                fbox("stsd", be32(1) + avc1) + fbox("stts", be32(1) + be32(3) + be32(40)) +
                    fbox("stsc", be32(1) + be32(1) + be32(1) + be32(1)) +
                    fbox("stsz", be32(0) + be32(3) + be32(s1.size()) + be32(s2.size()) + be32(s3.size())) +
                    fbox("stco", be32(3) + be32(o) + be32(o + s1.size()) + be32(o + s1.size() + s2.size())) +
                    fbox("stss", be32(3) + be32(1) + be32(2) + be32(3)));
        const std::string moov = box(
            "moov", mvhd + box("trak", tkhd + edts +
                                           box("mdia", mdhd + hdlr +
                                                           box("minf", fbox("vmhd", std::string(8, '\0'), 1) +
                                                                           dinf + stbl))));
        std::string want = ftyp() + moov;
        const uint64_t skip = MP4_HEADER_RESERVE - 16 - 20 - moov.size();
        want += be32(skip) + "skip";
        want.resize(MP4_HEADER_RESERVE - 16, '\0');
        want += box("wide") + be32(8 + s1.size() + s2.size() + s3.size()) + "mdat" + s1 + s2 + s3;
        const std::string got = read_file(dir.file("three.mp4"));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(test_support::to_hex(got.substr(0, 20 + moov.size() + 8)),
                  test_support::to_hex(want.substr(0, 20 + moov.size() + 8)));
        EXPECT_TRUE(got == want);
        EXPECT_EQ(leftovers({"three.mp4"}), std::vector<std::string>{});
    }
}

// The tables of the finished file as text: "count:value," runs (stts, ctts) and "duration:media
// time," edits (elst); "" for a box the file does not have.
std::string runs_text(mp4_box *b, bool edits = false) {
    if (!b || !b->data) return "";
    std::string s;
    const uint64_t n = be_get32(b->data), width = edits ? 12 : 8;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *e = b->data + 4 + width * i;
        s += std::to_string(be_get32(e)) + ":" + std::to_string(int32_t(be_get32(e + 4))) + ",";
    }
    return s;
}

// Each sample is presented at its own tick: the time-to-sample table follows the ticks in
// decoding order, composition offsets bring pictures that come out of order back to their ticks,
// an edit list puts a track that starts after the file's start in its place. ffprobe (edit lists
// applied) and the sample reader give every sample its tick back.
TEST_F(Mp4Writer, TicksAndTheTimeLine) {
    struct tc {
        const char *what;
        bool video;
        std::vector<uint64_t> ticks;
        const char *stts, *ctts, *elst;
        uint64_t media, length;      // mdhd and tkhd durations
        std::vector<uint64_t> kept;  // the times presented (ms), when they are not the ticks
    };
    const uint64_t minus_100 = ~uint64_t(0) - 99;  // a relative tick from before the file's start
    const tc cases[] = {
        {"from the file's start", false, {0, 64, 128}, "3:64,", "", "", 192, 192, {}},
        {"one second in", false, {1000, 1064, 1128}, "3:64,", "", "1000:-1,192:0,", 192, 1192, {}},
        {"a short first step", false, {50, 90}, "2:40,", "", "50:-1,80:0,", 80, 130, {}},
        {"every tick 0", false, {0, 0, 0}, "3:0,", "", "", 1, 1, {}},
        {"single sample", false, {0}, "1:0,", "", "", 1, 1, {}},
        {"sound going back a little stays in order",
         false,
         {1000, 1040, 1020, 1080},
         "1:40,1:0,2:40,",
         "",
         "1000:-1,120:0,",
         120,
         1120,
         {1000, 1040, 1040, 1080}},
        {"tick from before the start counts as 0", false, {minus_100, 40}, "2:40,", "", "", 80, 80, {0, 40}},
        {"a later tick 0 is no new start",
         false,
         {500, 0, 540},
         "1:0,2:40,",
         "",
         "500:-1,80:0,",
         80,
         580,
         {500, 500, 540}},
        {"a step back beyond reordering goes on from the latest tick",
         false,
         {10000, 10040, 2000, 2040},
         "1:40,1:0,2:40,",
         "",
         "10000:-1,120:0,",
         120,
         10120,
         {10000, 10040, 10040, 10080}},
        // I P B B P B B in decoding order: presented 0 40 80 ... 240.
        {"pictures out of order",
         true,
         {0, 120, 40, 80, 240, 160, 200},
         "7:40,",
         "1:40,1:120,2:0,1:120,2:0,",
         "280:40,",
         280,
         280,
         {}},
        {"pictures out of order, later in the file",
         true,
         {1000, 1120, 1040, 1080, 1240, 1160, 1200},
         "7:40,",
         "1:40,1:120,2:0,1:120,2:0,",
         "1000:-1,280:40,",
         280,
         1280,
         {}},
        {"pictures in order", true, {0, 40, 80, 120}, "4:40,", "", "", 160, 160, {}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("ticks.mp4");
        {
            writer w(path, c.video, !c.video);
            mp4_track *t = c.video ? w.v : w.a;
            ASSERT_NE(t, nullptr);
            for (size_t i = 0; i < c.ticks.size(); ++i)
                ASSERT_EQ(
                    put_sample(t, c.video ? (i ? pframe(20) : idr(20)) : std::string(20, 'x'), c.ticks[i]),
                    0);
            ASSERT_EQ(w.finish(), 0);
        }
        parsed_file p(path);
        ASSERT_EQ(p.rc, 0);
        mp4_box *stbl = at(p.f.root, {"moov", "trak", "mdia", "minf", "stbl"});
        ASSERT_NE(stbl, nullptr);
        EXPECT_EQ(runs_text(mp4_box_find(stbl, "stts")), c.stts);
        EXPECT_EQ(runs_text(mp4_box_find(stbl, "ctts")), c.ctts);
        EXPECT_EQ(runs_text(at(p.f.root, {"moov", "trak", "edts", "elst"}), true), c.elst);
        EXPECT_EQ(be_get32(at(p.f.root, {"moov", "trak", "mdia", "mdhd"})->data + 12), c.media);
        EXPECT_EQ(be_get32(at(p.f.root, {"moov", "trak", "tkhd"})->data + 16), c.length);
        EXPECT_EQ(be_get32(at(p.f.root, {"moov", "mvhd"})->data + 12), c.length);
        const std::vector<uint64_t> want = c.kept.empty() ? c.ticks : c.kept;
        const auto samples = read_track(path, c.video ? "h264" : "aac");
        ASSERT_EQ(samples.size(), want.size());
        std::vector<uint64_t> presented;
        for (const auto &s : samples) presented.push_back(s.info.pts_ms);
        EXPECT_EQ(presented, want);
        // ffprobe applies the edit list: the same times (single samples and stamps that stand
        // still are left to the reader).
        if (want.size() < 2 || want.front() == want.back()) continue;
        std::vector<uint64_t> probed;
        for (const auto &l : test_support::lines_of(test_support::run(
                 "ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + path + "' 2>/dev/null")))
            if (!l.empty()) probed.push_back(uint64_t(std::llround(std::stod(l) * 1000)));
        EXPECT_EQ(probed, want);
    }
}

TEST_F(Mp4Writer, NalCheckCutsParameterSetsAndWaitsForAKeySample) {
    test_support::log_capture cap;
    const std::string path = dir.file("nal.mp4");
    const std::string sps = be32(k_sps.size()) + k_sps, pps = be32(k_pps.size()) + k_pps;
    std::vector<std::string> want;
    {
        writer w(path, true, true);
        ASSERT_NE(w.v, nullptr);
        // P frames before the first IDR are dropped.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(put_sample(w.v, pframe(30), 1000 + 40 * i), 0);
        EXPECT_EQ(w.f->data_len, 0u);
        // SPS and PPS in front of the IDR go; the IDR alone is sample 1.
        EXPECT_EQ(put_sample(w.v, sps + pps + idr(50), 1120), 0);
        want.push_back(idr(50));
        EXPECT_EQ(w.f->data_len, idr(50).size());
        // Parameter sets alone are not a sample.
        EXPECT_EQ(put_sample(w.v, sps + pps, 1140), 0);
        EXPECT_EQ(w.f->data_len, idr(50).size());
        // An SPS after a slice stays; an SEI in front stops the cut.
        want.push_back(pframe(20) + sps);
        EXPECT_EQ(put_sample(w.v, want.back(), 1160), 0);
        want.push_back(nal(6, "sei") + sps + idr(10));
        EXPECT_EQ(put_sample(w.v, want.back(), 1200), 0);
        // Marked key without an IDR: a warning, and written as key.
        cap.clear();
        want.push_back(pframe(15));
        EXPECT_EQ(put_sample(w.v, want.back(), 1240, true), 0);
        EXPECT_EQ(cap.count("warn: mp4_file_write_sample("), 1u);
        EXPECT_TRUE(cap.any_contains("meet sample telled key-frame but check data is none."));
        // An IDR not marked: the other warning, written as key.
        cap.clear();
        want.push_back(idr(9));
        EXPECT_EQ(put_sample(w.v, want.back(), 1280, false), 0);
        EXPECT_TRUE(cap.any_contains("meet sample telled none-key-frame but check is key frame."));
        // An audio sample marked key: warned about (no NAL check there) and written.
        cap.clear();
        EXPECT_EQ(put_sample(w.a, std::string(6, 'A'), 1000, true), 0);
        EXPECT_TRUE(cap.any_contains("meet sample telled key-frame but check data is none."));
        // Too short for a picture, missing data.
        EXPECT_EQ(put_sample(w.v, "abcd", 1300), MP4_ERR_PARAM_VALUE);
        mp4_sample none{10, nullptr, 0, 0};
        EXPECT_EQ(mp4_file_write_sample(w.a, &none), MP4_ERR_PARAM_VALUE);
        EXPECT_EQ(mp4_file_write_sample(nullptr, &none), MP4_ERR_PARAM_VALUE);
        EXPECT_TRUE(cap.any_contains("failed with invalid param."));
        ASSERT_EQ(w.finish(), 0);
    }
    const auto got = read_track(path, "h264");
    ASSERT_EQ(got.size(), want.size());
    const bool keys[] = {true, false, true, true, true};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].bytes, want[i]) << i;
        EXPECT_EQ(got[i].info.is_sync, keys[i] ? 1u : 0u) << i;
    }
}

// The shortest samples each track takes: a picture needs a NAL unit behind its length, a sound
// frame may be a single byte (an encoder's frame of digital silence is four).
TEST_F(Mp4Writer, ShortestSamplesOfEachTrack) {
    test_support::log_capture cap;
    const std::string path = dir.file("short.mp4");
    struct tc {
        bool video;
        std::string bytes;
        long rc;
    };
    const tc cases[] = {
        {true, "abcd", MP4_ERR_PARAM_VALUE}, {true, idr(0), 0},
        {false, "", MP4_ERR_PARAM_VALUE},    {false, "s", 0},
        {false, "\x01\x40\x20\x07"s, 0},     {false, "12345", 0},
    };
    std::vector<std::string> sound;
    std::vector<uint64_t> ticks;
    {
        writer w(path, true, true);
        uint64_t tick = 0;
        for (const tc &c : cases) {
            const std::string &b = c.bytes;
            // An empty sample still points at bytes: only its length is refused.
            mp4_sample s{b.size(), reinterpret_cast<const uint8_t *>(b.empty() ? "x" : b.data()), 0, tick};
            EXPECT_EQ(mp4_file_write_sample(c.video ? w.v : w.a, &s), c.rc) << test_support::to_hex(b);
            if (!c.video && c.rc == 0) sound.push_back(b), ticks.push_back(tick);
            tick += 64;
        }
        ASSERT_EQ(w.finish(), 0);
    }
    EXPECT_EQ(cap.count("failed with invalid param."), 2u);
    const auto got = read_track(path, "aac");
    ASSERT_EQ(got.size(), sound.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, sound[i]) << i;
        EXPECT_EQ(got[i].info.pts_ms, ticks[i]) << i;
    }
    EXPECT_EQ(read_track(path, "h264").size(), 1u);
}

// The size of the data before a sample decides the switch to 64-bit offsets; the threshold is
// lowered through the seam, the layout is that of a real large file.
TEST_F(Mp4Writer, LargeModeThroughTheSeam) {
    const uint64_t threshold = 3000;
    EXPECT_EQ(mp4_file_large_threshold_set(threshold), MP4_LARGE_THRESHOLD);
    const std::string path = dir.file("large.mp4");
    std::vector<std::string> video, audio;
    {
        writer w(path, true, false);
        ASSERT_NE(w.v, nullptr);
        // 4 + 1 + 999 = 1004 bytes per key frame, 991 for the P frame: 2999 before sample 4.
        for (int i = 0; i < 2; ++i) {
            video.push_back(idr(999, char('a' + i)));
            ASSERT_EQ(put_sample(w.v, video.back(), 1000 + 40 * i), 0);
        }
        video.push_back(pframe(986, 'z'));
        ASSERT_EQ(put_sample(w.v, video.back(), 1080), 0);
        EXPECT_EQ(w.f->data_len, threshold - 1);
        video.push_back(pframe(10, 'y'));
        ASSERT_EQ(put_sample(w.v, video.back(), 1120), 0);
        EXPECT_EQ(w.f->large, 0u);
        EXPECT_NE(table(w.v, "stco"), nullptr);
        // At or past the threshold before a sample: the switch, and the sample's offset in co64.
        video.push_back(idr(10, 'q'));
        ASSERT_EQ(put_sample(w.v, video.back(), 1160), 0);
        EXPECT_EQ(w.f->large, 1u);
        mp4_box *co64 = table(w.v, "co64");
        ASSERT_NE(co64, nullptr);
        EXPECT_EQ(table(w.v, "stco"), nullptr);
        EXPECT_EQ(co64->size, 16u + 8 * 5);
        EXPECT_EQ(be_get64(co64->data + 4 + 8 * 4), MP4_HEADER_RESERVE + threshold - 1 + 15);
        EXPECT_EQ(be_get64(co64->data + 4), MP4_HEADER_RESERVE);
        // A track made after the switch starts with co64.
        w.a = mp4_file_create_track(w.f, nullptr, &w.aac.c, "aac", 3);
        ASSERT_NE(w.a, nullptr);
        EXPECT_NE(table(w.a, "co64"), nullptr);
        EXPECT_EQ(table(w.a, "stco"), nullptr);
        for (int i = 0; i < 3; ++i) {
            audio.push_back(std::string(40 + i, char('0' + i)));
            ASSERT_EQ(put_sample(w.a, audio.back(), 1000 + 64 * i), 0);
        }
        ASSERT_EQ(w.finish(), 0);
    }
    const std::string bytes = read_file(path);
    const uint64_t data_len = bytes.size() - MP4_HEADER_RESERVE;
    // One 64-bit mdat header in the 16 bytes in front of the data.
    EXPECT_EQ(bytes.substr(MP4_HEADER_RESERVE - 16, 16), be32(1) + "mdat" + be64(data_len + 16));
    EXPECT_EQ(bytes.find("stco"), std::string::npos);
    EXPECT_EQ(read_track(path, "h264").size(), video.size());
    const auto a = read_track(path, "aac");
    ASSERT_EQ(a.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(a[i].bytes, audio[i]);
    // ffprobe walks the same packets at the same places.
    const auto packets = probe_packets(path);
    ASSERT_EQ(packets.size(), video.size() + audio.size());
    uint64_t pos = MP4_HEADER_RESERVE;
    std::vector<uint64_t> want_pos;
    for (const auto &v : video) want_pos.push_back(pos), pos += v.size();
    for (const auto &s : audio) want_pos.push_back(pos), pos += s.size();
    std::vector<uint64_t> got_pos;
    for (const auto &p : packets) got_pos.push_back(p.pos);
    std::sort(got_pos.begin(), got_pos.end());
    EXPECT_EQ(got_pos, want_pos);
}

TEST_F(Mp4Writer, TracksWithoutSamplesAreLeftOut) {
    test_support::log_capture cap;
    // A video track that never saw a key frame: the audio still gets its file.
    const std::string path = dir.file("audio_only.mp4");
    {
        writer w(path, true, true);
        ASSERT_EQ(put_sample(w.v, pframe(40), 1000), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(put_sample(w.a, std::string(30, 'a'), 1000 + 64 * i), 0);
        ASSERT_EQ(w.finish(), 0);
    }
    parsed_file p(path);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(kids(at(p.f.root, {"moov"})), "mvhd,trak");
    EXPECT_EQ(mp4_format_type_is_exist(p.f.root, "avc1", 4), 0);
    EXPECT_EQ(read_track(path, "aac").size(), 4u);
    // The remaining track keeps the ID it was made with; the next free ID follows the last made.
    mp4_box *tkhd = at(p.f.root, {"moov", "trak", "tkhd"});
    EXPECT_EQ(be_get32(tkhd->data + 8), 2u);
    EXPECT_EQ(be_get32(at(p.f.root, {"moov", "mvhd"})->data + 92), 3u);
    std::string probe = test_support::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                          path + "' 2>/dev/null");
    EXPECT_EQ(probe, "aac\n");

    // A one-sample video file has a duration.
    const std::string one = dir.file("one.mp4");
    {
        writer w(one, true, false);
        ASSERT_EQ(put_sample(w.v, idr(40), 5000, true), 0);
        ASSERT_EQ(w.finish(), 0);
    }
    parsed_file q(one);
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(be_get32(at(q.f.root, {"moov", "trak", "mdia", "mdhd"})->data + 12), 1u);
    EXPECT_EQ(be_get32(at(q.f.root, {"moov", "trak", "tkhd"})->data + 16), 5001u);
    EXPECT_EQ(stts_text(at(q.f.root, {"moov", "trak", "mdia", "minf", "stbl", "stts"})), "1:0,");

    // No samples at all: finalising fails and the file has no header.
    cap.clear();
    const std::string none = dir.file("none.mp4");
    {
        writer w(none, true, true);
        ASSERT_EQ(put_sample(w.v, pframe(40), 1000), 0);
        EXPECT_EQ(w.finish(), MP4_ERR_NO_SAMPLES);
    }
    EXPECT_TRUE(cap.any_contains("failed because sample counts is zero."));
    EXPECT_EQ(read_file(none), "");
    // No track at all: no configuration.
    const std::string bare = dir.file("bare.mp4");
    {
        writer w(bare, false, false);
        EXPECT_EQ(w.finish(), MP4_ERR_PARAM);
    }
    EXPECT_EQ(read_file(bare), "");
    EXPECT_EQ(mp4_file_create(bare.c_str(), "rb", 2), nullptr);
}

// The header outgrows the reserve: parameter sets of 64 KiB make a large moov with few samples.
// Twelve PPS (a real one padded with zero bytes): eleven of 55000 bytes and the rest in the last,
// so that the moov size follows `total` byte for byte.
struct big_header {
    std::vector<std::string> pps;
    explicit big_header(size_t total) {
        for (int i = 0; i < 11; ++i) pps.push_back(k_pps + std::string(55000 - k_pps.size(), '\0'));
        pps.push_back(k_pps + std::string(total - 11 * 55000 - k_pps.size(), '\0'));
    }
};

// Writes a video file whose avcC holds the padded parameter sets; the moov size of the result.
uint64_t write_padded(const std::string &path, const big_header &h, const std::vector<std::string> &samples) {
    h264_conf conf({k_sps}, h.pps, 0, 0);
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    EXPECT_NE(f, nullptr);
    if (!f) return 0;
    mp4_track *t = mp4_file_create_track(f, &conf.c, nullptr, "h264", 4);
    EXPECT_NE(t, nullptr);
    for (size_t i = 0; t && i < samples.size(); ++i)
        EXPECT_EQ(put_sample(t, samples[i], 1000 + 40 * i, true), 0);
    EXPECT_EQ(mp4_file_destroy(f), 0);
    const std::string head = read_file(path).substr(20, 8);
    return head.size() == 8 ? be_get32(head.data()) : 0;
}

TEST_F(Mp4Writer, HeaderLargerThanTheReserveMovesTheData) {
    std::vector<std::string> samples;
    for (int i = 0; i < 20; ++i) samples.push_back(idr(1000 + 37 * i, char('A' + i)));
    std::string data;
    for (const auto &s : samples) data += s;
    // Find the moov size of a base layout, then pad to the sizes that matter.
    const std::string probe_path = dir.file("probe.mp4");
    const uint64_t base = write_padded(probe_path, big_header(640000), samples);
    ASSERT_GT(base, 640000u);
    struct tc {
        const char *what;
        uint64_t moov;
        bool moved;
    };
    const uint64_t fits = MP4_HEADER_RESERVE - 20 - 16 - 8;  // a skip of exactly 8 bytes
    const tc cases[] = {
        {"skip of 8 bytes fits", fits, false},
        {"skip would be 7 bytes", fits + 1, true},
        {"skip would be 1 byte", fits + 7, true},
        {"ftyp + moov + 16 is the reserve", MP4_HEADER_RESERVE - 36, true},
        {"far larger", MP4_HEADER_RESERVE + 5000, true},
    };
    for (const tc &c : cases) {
        const std::string path = dir.file("moved.mp4");
        test_support::write_file(path, "the previous content");
        const uint64_t moov = write_padded(path, big_header(640000 + (c.moov - base)), samples);
        ASSERT_EQ(moov, c.moov) << c.what;
        const std::string bytes = read_file(path);
        const uint64_t start = c.moved ? 20 + moov + 24 : MP4_HEADER_RESERVE;
        ASSERT_EQ(bytes.size(), start + data.size()) << c.what;
        EXPECT_EQ(bytes.substr(start), data) << c.what;
        EXPECT_EQ(bytes.substr(20 + moov, 8), be32(c.moved ? 8 : MP4_HEADER_RESERVE - 36 - moov) + "skip")
            << c.what;
        EXPECT_EQ(bytes.substr(start - 16, 16), box("wide") + be32(8 + data.size()) + "mdat") << c.what;
        // The chunk offsets follow the data.
        const auto got = read_track(path, "h264");
        ASSERT_EQ(got.size(), samples.size()) << c.what;
        uint64_t pos = start;
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(got[i].info.offset, pos) << c.what << " " << i;
            EXPECT_EQ(got[i].bytes, samples[i]) << c.what << " " << i;
            pos += samples[i].size();
        }
        // ffprobe finds the same packets at the same places.
        const auto packets = probe_packets(path);
        ASSERT_EQ(packets.size(), samples.size()) << c.what;
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(packets[i].pos, got[i].info.offset) << c.what;
        EXPECT_EQ(leftovers({"moved.mp4", "probe.mp4"}), std::vector<std::string>{}) << c.what;
    }
}

// A move that fails (a file size limit here) leaves the target with the recording as it was
// written, and no temporary file; the journal its header went to stays, and completes it.
TEST_F(Mp4Writer, FailedDataMoveKeepsTheRecording) {
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    const big_header header(660000);
    h264_conf conf({k_sps}, header.pps, 0, 0);
    const std::string path = dir.file("kept.mp4");
    std::string data;
    mp4_file *f = mp4_file_create(path.c_str(), "wb+", 3);
    ASSERT_NE(f, nullptr);
    mp4_track *t = mp4_file_create_track(f, &conf.c, nullptr, "h264", 4);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 5; ++i) {
        data += idr(3000 + i, char('k' + i));
        ASSERT_EQ(put_sample(t, idr(3000 + i, char('k' + i)), 1000 + 40 * i, true), 0);
    }
    ASSERT_EQ(mp4_file_publish(f), 0);  // into the journal: the header never fitted the reserve
    test_support::log_capture cap;
    ASSERT_TRUE(limit.set(4096));  // far below where the moved data would start
    const long rc = mp4_file_destroy(f);
    ASSERT_TRUE(limit.lift());
    EXPECT_EQ(rc, EFBIG);
    EXPECT_TRUE(cap.any_contains("err: mp4_file_write_tree() failed when move data with ret_code["));
    EXPECT_TRUE(read_file(path) == std::string(MP4_HEADER_RESERVE, '\0') + data);
    EXPECT_EQ(leftovers({"kept.mp4"}),
              std::vector<std::string>{"kept.mp4" + std::string(MP4_JOURNAL_SUFFIX)});
    const std::string done = dir.file("done.mp4");
    ASSERT_EQ(mp4_file_recover(path.c_str(), done.c_str(), nullptr), 0);
    EXPECT_EQ(leftovers({"done.mp4"}), std::vector<std::string>{});
    std::string got;
    for (const auto &s : read_track(done, "h264")) got += s.bytes;
    EXPECT_TRUE(got == data);
}

// Many small samples make the natural large header of a long recording.
TEST_F(Mp4Writer, LongRecordingHeaderMovesWithTheData) {
    const std::string path = dir.file("long.mp4");
    const int n = 82000;  // 8 bytes of tables per audio sample
    {
        writer w(path, false, true);
        std::string s(5, '\0');
        for (int i = 0; i < n; ++i) {
            be_put32(s.data(), uint32_t(i));
            s[4] = char(i);
            ASSERT_EQ(put_sample(w.a, s, 1000 + 64 * uint64_t(i)), 0);
        }
        ASSERT_EQ(w.finish(), 0);
    }
    const std::string bytes = read_file(path);
    const uint64_t moov = be32_of(bytes, 20);
    ASSERT_GT(20 + moov + 16, MP4_HEADER_RESERVE);
    EXPECT_EQ(bytes.size(), 20 + moov + 24 + 5 * uint64_t(n));
    const auto got = read_track(path, "aac");
    ASSERT_EQ(got.size(), size_t(n));
    for (int i : {0, 1, n / 2, n - 1}) {
        EXPECT_EQ(be_get32(got[i].bytes.data()), uint32_t(i));
        EXPECT_EQ(got[i].info.offset, 20 + moov + 24 + 5 * uint64_t(i));
        EXPECT_EQ(got[i].info.dts, 64 * uint64_t(i));
    }
    const std::string probe = test_support::run(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path +
        "' 2>/dev/null");
    EXPECT_EQ(probe, std::to_string(n) + "\n");
    EXPECT_EQ(leftovers({"long.mp4"}), std::vector<std::string>{});
}

// Writes that fail (a file size limit here) take the sample back; the next sample is written
// where the failed one would have been, and the finished file holds exactly the accepted ones.
TEST_F(Mp4Writer, FailedWriteTakesTheSampleBack) {
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    const std::string path = dir.file("limited.mp4");
    std::vector<std::string> accepted;
    test_support::log_capture cap;
    {
        writer w(path, true, false);
        ASSERT_NE(w.v, nullptr);
        accepted.push_back(idr(500, 'a'));
        ASSERT_EQ(put_sample(w.v, accepted.back(), 1000, true), 0);
        ASSERT_TRUE(limit.set(MP4_HEADER_RESERVE + 800));
        // Crosses the limit: part of it reaches the file, the rest fails.
        const long rc = put_sample(w.v, pframe(600, 'b'), 1040);
        ASSERT_TRUE(limit.lift());
        EXPECT_EQ(rc, EFBIG);
        EXPECT_TRUE(cap.any_contains("failed when fwrite() with syserr["));
        EXPECT_EQ(w.f->data_len, accepted[0].size());
        EXPECT_EQ(be_get32(table(w.v, "stsz")->data + 4), 1u);
        EXPECT_EQ(be_get32(table(w.v, "stco")->data), 1u);
        EXPECT_EQ(w.v->samples, 1u);
        EXPECT_EQ(w.v->last_tick, 1000u);
        // Shorter than what was partly written: the rest of the partial bytes must not stay.
        accepted.push_back(pframe(100, 'c'));
        ASSERT_EQ(put_sample(w.v, accepted.back(), 1080), 0);
        accepted.push_back(idr(50, 'd'));
        ASSERT_EQ(put_sample(w.v, accepted.back(), 1120), 0);
        ASSERT_EQ(w.finish(), 0);
    }
    const auto got = read_track(path, "h264");
    ASSERT_EQ(got.size(), accepted.size());
    std::string data;
    for (size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_EQ(got[i].bytes, accepted[i]) << i;
        data += accepted[i];
    }
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), MP4_HEADER_RESERVE + data.size());
    EXPECT_EQ(bytes.substr(MP4_HEADER_RESERVE), data);
    const auto packets = probe_packets(path);
    ASSERT_EQ(packets.size(), accepted.size());
    // The failed sample left nothing in the time line: the others at their ticks (edit list apart).
    EXPECT_EQ(packets[1].dts, 80);
    EXPECT_EQ(packets[2].dts, 120);
}

// Samples gathered to be written together (mp4_file_set_batch) are not in the file until they
// are written. A write of them that fails (a file size limit here) refuses them all, with the
// publication (or the sample) that made it: the tracks go back to where they stood, samples are
// written one at a time until a write works, and the finished file holds exactly the accepted
// ones in their order. A sample as large as the room is written on its own, after those gathered.
TEST_F(Mp4Writer, FailedBatchWriteTakesItsSamplesBack) {
    mtime_source_set(fixed_clock);  // no write comes from the clock
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    const std::string path = dir.file("batched.mp4");
    std::vector<std::string> video, audio;
    std::string data;  // the accepted samples in the order they were handed over
    auto accept = [&](std::vector<std::string> &track, const std::string &bytes) {
        track.push_back(bytes);
        data += bytes;
        return bytes;
    };
    test_support::log_capture cap;
    {
        writer w(path, true, true);
        ASSERT_TRUE(w.v && w.a);
        ASSERT_EQ(mp4_file_set_batch(w.f, 4096), 0);
        // Each track's first sample publishes the header, which writes what was gathered first.
        ASSERT_EQ(put_sample(w.v, accept(video, idr(500, 'a')), 1000, true), 0);
        ASSERT_EQ(put_sample(w.a, accept(audio, std::string(40, 'x')), 1000), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), MP4_HEADER_RESERVE + data.size());
        ASSERT_EQ(put_sample(w.v, pframe(300, 'b'), 1040), 0);
        ASSERT_EQ(put_sample(w.a, std::string(40, 'y'), 1064), 0);
        ASSERT_EQ(put_sample(w.v, idr(200, 'c'), 1080, true), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), MP4_HEADER_RESERVE + data.size());  // gathered only
        EXPECT_EQ(w.f->batch_samples, 3u);
        ASSERT_TRUE(limit.set(uint64_t(st.st_size) + 100));  // part of them reaches the file, the rest fails
        const long rc = mp4_file_publish(w.f);
        ASSERT_TRUE(limit.lift());
        EXPECT_EQ(rc, EFBIG);
        EXPECT_TRUE(cap.any_contains("failed when write [3] samples gathered with syserr[")) << cap.all();
        EXPECT_EQ(w.f->write_failing, EFBIG);
        EXPECT_EQ(w.f->write_refused, 3u);
        EXPECT_EQ(w.f->data_len, data.size());
        EXPECT_EQ(w.f->batch_samples, 0u);
        for (mp4_track *t : {w.v, w.a}) {
            EXPECT_EQ(t->samples, 1u);
            EXPECT_EQ(t->last_tick, 1000u);
            EXPECT_EQ(be_get32(table(t, "stsz")->data + 4), 1u);
            EXPECT_EQ(be_get32(table(t, "stco")->data), 1u);
        }
        EXPECT_EQ(be_get32(table(w.v, "stss")->data), 1u);
        // Written at once while writes fail: the first that works ends the run.
        ASSERT_EQ(put_sample(w.v, accept(video, pframe(100, 'd')), 1120), 0);
        EXPECT_EQ(w.f->write_failing, 0);
        EXPECT_EQ(w.f->batch_samples, 0u);
        EXPECT_TRUE(cap.any_contains("writes again after 3 samples were refused")) << cap.all();
        ASSERT_EQ(put_sample(w.a, accept(audio, std::string(40, 'e')), 1128), 0);
        EXPECT_EQ(w.f->batch_samples, 1u);
        ASSERT_EQ(put_sample(w.v, accept(video, idr(5000, 'f')), 1160, true), 0);
        EXPECT_EQ(w.f->batch_samples, 0u);
        ASSERT_EQ(put_sample(w.v, accept(video, pframe(60, 'g')), 1200), 0);
        EXPECT_EQ(w.f->batch_samples, 1u);
        ASSERT_EQ(w.finish(), 0);
    }
    for (const bool v : {true, false}) {
        const auto got = read_track(path, v ? "h264" : "aac");
        const std::vector<std::string> &want = v ? video : audio;
        ASSERT_EQ(got.size(), want.size()) << v;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].bytes, want[i]) << v << " " << i;
    }
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), MP4_HEADER_RESERVE + data.size());
    EXPECT_TRUE(bytes.substr(MP4_HEADER_RESERVE) == data);
    EXPECT_EQ(probe_packets(path).size(), video.size() + audio.size());
}

TEST_F(Mp4Writer, RefusedArguments) {
    test_support::log_capture cap;
    EXPECT_EQ(mp4_file_create(nullptr, "wb+", 3), nullptr);
    EXPECT_EQ(mp4_file_create(dir.file("x.mp4").c_str(), "wb", 2), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when fopen() with un-support mode."));
    EXPECT_EQ(mp4_file_create(dir.file("x.mp4").c_str(), "rb", 2), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when fopen() with syserr["));
    EXPECT_EQ(mp4_file_create((dir.path + "/no/such/dir.mp4").c_str(), "wb+", 3), nullptr);
    EXPECT_EQ(mp4_file_destroy(nullptr), MP4_ERR_PARAM);

    writer w(dir.file("t.mp4"), false, false);
    ASSERT_NE(w.f, nullptr);
    h264_conf no_pps({k_sps}, {}, 0, 0), bad_sps({"\x67\x00"s}, {k_pps}, 0, 0);
    aac_conf none({});
    EXPECT_EQ(mp4_file_create_track(w.f, nullptr, nullptr, "h265", 4), nullptr);
    EXPECT_TRUE(cap.any_contains("failed  because type is not support."));
    EXPECT_EQ(mp4_file_create_track(w.f, &no_pps.c, nullptr, "h264", 4), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when create track with param sps_count[1], pps_count[0]."));
    EXPECT_EQ(mp4_file_create_track(w.f, &bad_sps.c, nullptr, "h264", 4), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when mfmt_video_h264_decode_sps()."));
    EXPECT_EQ(mp4_file_create_track(w.f, nullptr, &none.c, "aac", 3), nullptr);
    EXPECT_TRUE(cap.any_contains("failed when create track with aac->count[0]."));
    EXPECT_EQ(w.f->h264.sps.count, 0u);
    // The caller's AAC records get their fields.
    aac_conf stereo48({"\x11\x90"s});
    ASSERT_NE(mp4_file_create_track(w.f, nullptr, &stereo48.c, "aac", 3), nullptr);
    EXPECT_EQ(stereo48.recs[0].object_type, 2u);
    EXPECT_EQ(stereo48.recs[0].sr_index, 3u);
    EXPECT_EQ(stereo48.recs[0].channels, 2u);
    for (const auto &l : cap.lines)
        if (l.find("err: mp4_file_create") != std::string::npos) {
            EXPECT_EQ(l[0], '[') << l;
        }
}

// A data move that is cut short anywhere leaves the target as it was or complete, and the next
// open removes what the dead writer left.
TEST_F(Mp4Writer, KilledDuringTheDataMoveLeavesOldOrNewContent) {
    // In memory when the machine has it: the hundred finalisings then cost no disk flushes.
    std::string shm = "/dev/shm/mmp4_kill_XXXXXX";
    const bool in_memory = access("/dev/shm", W_OK) == 0 && mkdtemp(shm.data());
    struct remove_dir {
        std::string path;
        ~remove_dir() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    } cleanup{in_memory ? shm : ""};
    const std::string folder = in_memory ? shm : dir.path;
    std::vector<std::string> samples;
    for (int i = 0; i < 32; ++i) samples.push_back(idr(20000 + i, char('a' + i % 26)));
    std::string data;
    for (const auto &s : samples) data += s;
    const big_header header(660000);
    h264_conf conf({k_sps}, header.pps, 0, 0);
    const std::string target = folder + "/rec.mp4";
    mtime_source_set(fixed_clock);
    // The samples are written here; a child process inherits the writer and finalises it, this
    // process lets go of its copy of the handle without finalising.
    auto start_finalising = [&]() -> pid_t {
        mp4_file *f = mp4_file_create(target.c_str(), "wb+", 3);
        mp4_track *t = f ? mp4_file_create_track(f, &conf.c, nullptr, "h264", 4) : nullptr;
        EXPECT_NE(t, nullptr);
        if (!t) return -1;
        for (size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(put_sample(t, samples[i], 1000 + 40 * i, true), 0);
        const pid_t pid = fork();
        if (pid == 0) _exit(mp4_file_destroy(f) == 0 ? 0 : 5);
        f->mode = 0;  // read mode: destroying only closes and releases
        mp4_file_destroy(f);
        return pid;
    };
    // The finished file, from a writer left alone, and how long its finalising takes.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start_finalising();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const int64_t finalise_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string complete = read_file(target);
    const uint64_t moov = be32_of(complete, 20);
    ASSERT_GT(20 + moov + 16, MP4_HEADER_RESERVE);
    ASSERT_EQ(complete.substr(20 + moov + 24), data);
    int rc = 0;
    EXPECT_EQ(test_support::run(
                  "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                      target + "' 2>/dev/null",
                  &rc),
              std::to_string(samples.size()) + "\n");
    EXPECT_EQ(rc, 0);
    const std::string unfinished = std::string(MP4_HEADER_RESERVE, '\0') + data;

    std::mt19937 rng(12345);
    int old_seen = 0, new_seen = 0;
    test_support::log_capture quiet;  // the empty writer's own failures below
    for (int round = 0; round < 100; ++round) {
        // Half of the kills early in the finalising, where the data is copied; the rest spread
        // over all of it and a little past its end.
        const int64_t span = round % 2 ? finalise_us / 5 : finalise_us + finalise_us / 4;
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(rng));
        t0 = std::chrono::steady_clock::now();
        pid = start_finalising();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_until(t0 + delay);
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string now = read_file(target);
        if (now == unfinished) {
            ++old_seen;
        } else {
            ASSERT_TRUE(now == complete) << "round " << round << ": a target of " << now.size() << " bytes";
            ++new_seen;
        }
        // The next writer's open clears what the killed one left; the target stays untouched, and
        // so does its journal while the target is not complete (a recovery completes it from there).
        mp4_file *other = mp4_file_create((folder + "/other.mp4").c_str(), "wb+", 3);
        ASSERT_NE(other, nullptr);
        std::vector<std::string> entries = test_support::dir_entries(folder);
        const auto journal =
            std::find(entries.begin(), entries.end(), "rec.mp4" + std::string(MP4_JOURNAL_SUFFIX));
        EXPECT_TRUE(journal != entries.end() || now == complete) << round;
        if (journal != entries.end()) entries.erase(journal);
        EXPECT_EQ(entries, (std::vector<std::string>{"other.mp4", "rec.mp4"})) << round;
        EXPECT_EQ(mp4_file_destroy(other), MP4_ERR_PARAM);
        EXPECT_EQ(read_file(target).size(), now.size());
    }
    // Both outcomes occur: the kills did land inside the finalising.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    std::printf("killed during the move: %d times the old content, %d times the complete file\n", old_seen,
                new_seen);
}

// H.264 baseline (GOP 30, SPS and PPS before every IDR) and AAC-LC 16 kHz mono made by ffmpeg,
// cut into the samples the recorder gets, written, and read back by ffmpeg, ffprobe and the
// sample reader.
class Mp4WriterReal : public ::testing::Test {
  protected:
    static inline test_support::temp_dir *dir = nullptr;
    struct sample {
        std::string bytes;  // as handed to the writer
        uint64_t tick;
        bool key;
    };
    static inline std::vector<sample> video, audio;
    static inline std::string written;  // the file the samples were written to

    static void SetUpTestSuite() {
        dir = new test_support::temp_dir("mmp4_writer_real");
        const std::string v = dir->file("v.h264"), a = dir->file("a.aac");
        int rc = 0;
        test_support::run(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -c:v libx264 -profile:v "
            "baseline -g 30 -pix_fmt yuv420p -x264-params repeat-headers=1:aud=1 -f h264 " +
                v +
                " 2>&1 && ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 4 "
                "-c:a aac -ac 1 -f adts " +
                a + " 2>&1",
            &rc);
        if (rc != 0) return;
        // Access units at the delimiters; each unit as a 4-byte length and its bytes.
        const std::string es = test_support::read_file(v);
        std::vector<std::pair<size_t, size_t>> units;  // start, end of each unit's bytes
        for (size_t p = 0; (p = es.find("\x00\x00\x01"s, p)) != std::string::npos; p += 3) {
            if (!units.empty()) {
                size_t end = p;
                while (end > units.back().first && es[end - 1] == '\0') --end;
                units.back().second = end;
            }
            units.push_back({p + 3, es.size()});
        }
        std::string au;
        bool idr = false;
        uint64_t n = 0;
        auto flush = [&]() {
            if (!au.empty()) video.push_back({au, 40 * n++, idr});
            au.clear();
            idr = false;
        };
        for (auto [b, e] : units) {
            const unsigned type = uint8_t(es[b]) & 0x1F;
            if (type == 9) {
                flush();
                continue;
            }
            idr = idr || type == 5;
            au += be32(e - b) + es.substr(b, e - b);
        }
        flush();
        const std::string adts = test_support::read_file(a);
        n = 0;
        for (size_t p = 0; p + 7 <= adts.size();) {
            const size_t len = ((uint8_t(adts[p + 3]) & 3u) << 11) | (uint8_t(adts[p + 4]) << 3) |
                               (uint8_t(adts[p + 5]) >> 5);
            if (len < 7 || p + len > adts.size()) break;
            audio.push_back({adts.substr(p + 7, len - 7), 64 * n++, false});
            p += len;
        }
        // Interleaved in time order as they would arrive.
        written = dir->file("out.mp4");
        const std::string first = video.empty() ? "" : video[0].bytes;
        // The stream's own SPS and PPS, from the front of the first access unit.
        std::vector<std::string> sets[2];
        for (size_t p = 0; p + 4 <= first.size();) {
            const uint64_t len = be_get32(first.data() + p);
            const unsigned type = uint8_t(first[p + 4]) & 0x1F;
            if (type == 7 || type == 8) sets[type - 7].push_back(first.substr(p + 4, len));
            p += 4 + len;
        }
        h264_conf conf(sets[0], sets[1], 0, 0);
        aac_conf aac({"\x14\x08"s});  // AAC-LC, 16000 Hz, mono
        mp4_file *f = mp4_file_create(written.c_str(), "wb+", 3);
        if (!f) return;
        mp4_track *vt = nullptr, *at_ = nullptr;
        size_t i = 0, k = 0;
        while (i < video.size() || k < audio.size()) {
            const bool take_video = k >= audio.size() || (i < video.size() && video[i].tick <= audio[k].tick);
            if (take_video) {
                if (!vt) vt = mp4_file_create_track(f, &conf.c, nullptr, "h264", 4);
                if (!vt || put_sample(vt, video[i].bytes, video[i].tick, video[i].key) != 0) break;
                ++i;
            } else {
                if (!at_) at_ = mp4_file_create_track(f, nullptr, &aac.c, "aac", 3);
                if (!at_ || put_sample(at_, audio[k].bytes, audio[k].tick) != 0) break;
                ++k;
            }
        }
        if (mp4_file_destroy(f) != 0 || i < video.size() || k < audio.size()) written.clear();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        video.clear();
        audio.clear();
    }
    void SetUp() override {
        if (video.empty() || audio.empty()) GTEST_SKIP() << "ffmpeg could not make the source streams";
        ASSERT_FALSE(written.empty()) << "the samples were not all written";
    }
    // What a sample is in the file: the parameter sets in front of a picture are left out.
    static std::string stored(const std::string &bytes) {
        size_t p = 0;
        while (p + 5 <= bytes.size()) {
            const unsigned type = uint8_t(bytes[p + 4]) & 0x1F;
            if (type != 7 && type != 8) break;
            p += 4 + be_get32(bytes.data() + p);
        }
        return bytes.substr(p);
    }
    // The time stamps of a track: each sample at its tick, from the track's first one (the edit
    // list left aside).
    static std::vector<int64_t> dts_of(const std::vector<sample> &s) {
        std::vector<int64_t> out;
        for (const auto &x : s) out.push_back(int64_t(x.tick - s.front().tick));
        return out;
    }
    static std::vector<std::string> hashes(const std::string &input, const char *map) {
        int rc = 0;
        const std::string out = test_support::run(
            "ffmpeg -v error -i '" + input + "' -map " + map + " -f framemd5 - 2>/dev/null", &rc);
        std::vector<std::string> h;
        for (const auto &line : test_support::lines_of(out))
            if (!line.empty() && line[0] != '#') h.push_back(test_support::split(line, ',').back());
        return h;
    }
};

TEST_F(Mp4WriterReal, FfmpegDecodesTheFileCleanlyAndAlike) {
    int rc = 0;
    EXPECT_EQ(test_support::run("ffmpeg -v error -xerror -i '" + written + "' -f null - 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);
    const auto v_src = hashes(dir->file("v.h264"), "0:v"), v_out = hashes(written, "0:v");
    EXPECT_EQ(v_out.size(), video.size());
    EXPECT_EQ(v_out, v_src);
    const auto a_src = hashes(dir->file("a.aac"), "0:a"), a_out = hashes(written, "0:a");
    EXPECT_EQ(a_out.size(), audio.size());
    EXPECT_EQ(a_out, a_src);
}

TEST_F(Mp4WriterReal, PacketsAreWhatWasWritten) {
    const auto packets = probe_packets(written);
    ASSERT_EQ(packets.size(), video.size() + audio.size());
    const std::vector<sample> *tracks[] = {&video, &audio};
    for (int s = 0; s < 2; ++s) {
        const auto &want = *tracks[s];
        const auto dts = dts_of(want);
        std::vector<probe_packet> got;
        for (const auto &p : packets)
            if (p.stream == s) got.push_back(p);
        ASSERT_EQ(got.size(), want.size()) << s;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].dts, dts[i]) << s << " " << i;
            EXPECT_EQ(got[i].pts, dts[i]) << s << " " << i;
            EXPECT_EQ(got[i].size, (s == 0 ? stored(want[i].bytes) : want[i].bytes).size()) << s << " " << i;
            EXPECT_EQ(got[i].key, s == 1 || want[i].key) << s << " " << i;
            if (i) {
                EXPECT_GT(got[i].dts, got[i - 1].dts) << s << " " << i;
            }
        }
    }
    // Every IDR of the source carried its parameter sets; none of them is left in the file.
    for (const auto &v : video)
        if (v.key) {
            EXPECT_NE(stored(v.bytes).size(), v.bytes.size());
        }
    // The file lasts as long as its longest track.
    const auto d = test_support::lines_of(
        test_support::run("ffprobe -v error -show_entries stream=duration:format=duration -of csv=p=0 '" +
                          written + "' 2>/dev/null"));
    ASSERT_EQ(d.size(), 3u);
    // Each track lasts the span of its ticks and its last sample (as long as the one before it).
    const double v_ms = 40 + double(video.back().tick - video.front().tick),
                 a_ms = 64 + double(audio.back().tick - audio.front().tick);
    EXPECT_DOUBLE_EQ(std::stod(d[0]), v_ms / 1000);
    EXPECT_DOUBLE_EQ(std::stod(d[1]), a_ms / 1000);
    EXPECT_DOUBLE_EQ(std::stod(d[2]), std::max(v_ms, a_ms) / 1000);
}

TEST_F(Mp4WriterReal, TheSampleReaderGivesBackEverySample) {
    const auto v = read_track(written, "h264");
    ASSERT_EQ(v.size(), video.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_TRUE(v[i].bytes == stored(video[i].bytes)) << i;
        EXPECT_EQ(v[i].info.is_sync != 0, video[i].key) << i;
    }
    const auto a = read_track(written, "aac");
    ASSERT_EQ(a.size(), audio.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i].bytes == audio[i].bytes) << i;
    mp4_file *f = mp4_file_create(written.c_str(), "rb", 2);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->aac.adts.count, 1u);
    EXPECT_EQ(f->aac.adts.list->sr_index, 8u);
    EXPECT_EQ(f->h264.sps.list->width, 160u);
    EXPECT_EQ(f->h264.sps.list->height, 120u);
    mp4_file_destroy(f);
}

// A real file past 4 GiB on disk: co64 and a 64-bit mdat header without the seam.
TEST(SlowMp4Writer, RealFileBeyondFourGigabytes) {
    test_support::temp_dir dir("mmp4_slow");
    struct statvfs fs {};
    const uint64_t need = 4400ull << 20;
    if (statvfs(dir.path.c_str(), &fs) != 0 || uint64_t(fs.f_bavail) * fs.f_frsize < need + (512ull << 20))
        GTEST_SKIP() << "not enough free disk space for a 4.3 GB file in " << dir.path;
    const std::string path = dir.file("big.mp4");
    const size_t sample_len = 4 << 20;
    std::string s = idr(sample_len - 5, 'x');
    const int n = 1030;  // 4.32 GB of data
    {
        writer w(path, true, true);
        ASSERT_NE(w.v, nullptr);
        for (int i = 0; i < n; ++i) {
            be_put32(s.data() + 5, uint32_t(i));
            ASSERT_EQ(put_sample(w.v, s, 1000 + 40 * uint64_t(i), true), 0) << i;
            ASSERT_EQ(put_sample(w.a, std::string(64, char(i)), 1000 + 40 * uint64_t(i)), 0) << i;
        }
        EXPECT_EQ(w.f->large, 1u);
        ASSERT_EQ(w.finish(), 0);
    }
    const auto packets = probe_packets(path);
    EXPECT_EQ(packets.size(), 2u * n);
    uint64_t last_video_pos = 0;
    for (const auto &p : packets)
        if (p.stream == 0) last_video_pos = std::max(last_video_pos, p.pos);
    EXPECT_GT(last_video_pos, 0xFFFFFFFFull);
    const auto got = read_track(path, "h264");
    ASSERT_EQ(got.size(), size_t(n));
    EXPECT_EQ(be_get32(got.back().bytes.data() + 5), uint32_t(n - 1));
    EXPECT_EQ(got.back().info.offset, last_video_pos);
    mp4_file *f = mp4_file_create(path.c_str(), "rb", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->large, 1u);
    mp4_file_destroy(f);
}

}  // namespace
