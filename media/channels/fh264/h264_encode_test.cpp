// The "h264_encode" class: its settings, its stream as ffprobe and ffmpeg read it, its rate and
// quality beside the x264 program's, its control events and the pictures it refuses.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fh264/fh264_test_support.h"

namespace {

using fh264_test::records;
using fh264_test::units_of;

// Raw planar 4:2:0 pictures of ffmpeg's test picture.
std::string test_pictures(const std::string &dir, int w, int h, int frames, int fps = 15) {
    const std::string file = dir + "/in_" + std::to_string(w) + "x" + std::to_string(h) + ".yuv";
    int rc = -1;
    test_support::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=" + std::to_string(fps) + " -frames:v " +
                          std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo '" + file + "' 2>&1",
                      &rc);
    return rc == 0 ? test_support::read_file(file) : std::string();
}

int nal_type(const std::string &u) {
    return u.empty() ? -1 : u[0] & 0x1f;
}

// The samples as one Annex-B stream.
std::string annexb(const std::vector<fh264_test::recorded> &samples) {
    std::string out;
    for (const auto &s : samples)
        for (const auto &u : units_of(s.payload)) out += std::string("\0\0\0\1", 4) + u;
    return out;
}

// ffmpeg's PSNR ("average") of an H.264 file against the raw pictures, or -1. Both sides are put
// on one time base by picture number, so that the filter pairs picture k with picture k.
double psnr(const std::string &h264, const std::string &yuv, int w, int h) {
    int rc = -1;
    const std::string out =
        test_support::run("ffmpeg -v info -nostats -threads 1 -i '" + h264 + "' -f rawvideo -s " +
                              std::to_string(w) + "x" + std::to_string(h) + " -pix_fmt yuv420p -i '" + yuv +
                              "' -lavfi '[0:v]settb=1/15,setpts=N[a];[1:v]settb=1/15,setpts=N[b];"
                              "[a][b]psnr' -f null - 2>&1",
                          &rc);
    std::smatch m;
    if (rc != 0 || !std::regex_search(out, m, std::regex("average:([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

class H264Encode : public fh264_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_FALSE(dir.path.empty());
    }
    // Writes `n` pictures of the raw data (w x h) from picture `from` on, time stamps 1000 + 66 i.
    void feed(const std::string &yuv, uint64_t w, uint64_t h, int from, int n) {
        const uint64_t size = w * h * 3 / 2;
        for (int i = from; i < from + n; ++i) {
            ASSERT_LE((i + 1) * size, yuv.size());
            ASSERT_EQ(write(yuv.substr(i * size, size), 1000 + 66 * i, static_cast<uint64_t>(i)), 0);
        }
    }
    h264_encode_state state() {
        h264_encode_state s{};
        EXPECT_EQ(
            inside(encoder, [&s](media_channel *c, media_event *) { return h264_encode__state(c, &s); }), 0);
        return s;
    }
    int64_t ctrl(const char *sub, const std::string &params = "") {
        media_params *p = media_params_create(params.size(), params.data());
        const int64_t r = media_channel_ctrl(encoder, std::strlen(sub), sub, encoder, nullptr, p, nullptr);
        media_params_destroy(p);
        return r;
    }
    // Bits per second of the samples, taken as `pictures` pictures at 15 a second.
    static double rate(const std::vector<fh264_test::recorded> &s, size_t from, size_t pictures) {
        uint64_t bytes = 0;
        for (size_t i = from; i < from + pictures && i < s.size(); ++i) bytes += s[i].payload.size();
        return static_cast<double>(bytes) * 8 * 15 / static_cast<double>(pictures);
    }
    test_support::temp_dir dir{"fh264_encode"};
};

// The samples of an encoder fed with `n` pictures: each carries the time stamp of its own input
// (frame threads return earlier pictures), the key flag exactly on IDR pictures, and every IDR
// sample opens with the record's SPS and PPS; IDR pictures come at least every 150 pictures;
// ffprobe reads every picture, none a B-picture, key pictures where the flag says.
void check_stream(const std::vector<fh264_test::recorded> &got, const std::string &file, size_t want_idr) {
    video_h264_fmt f{};
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0].format.size(), sizeof f);
    std::memcpy(&f, got[0].format.data(), sizeof f);
    const std::string sps(reinterpret_cast<const char *>(f.sps), f.sps_len);
    const std::string pps(reinterpret_cast<const char *>(f.pps), f.pps_len);
    size_t idr_count = 0;
    int64_t last_idr = -1;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::vector<std::string> u = units_of(got[i].payload);
        ASSERT_FALSE(u.empty()) << i;
        bool idr = false;
        for (const auto &x : u) idr = idr || nal_type(x) == 5;
        EXPECT_EQ(got[i].flags & 1, idr ? 1u : 0u) << i;
        EXPECT_EQ(got[i].time_stamp, 1000 + 66 * static_cast<int64_t>(i)) << i;
        if (!idr) continue;
        ++idr_count;
        ASSERT_GE(u.size(), 3u);
        EXPECT_EQ(u[0], sps) << i;
        EXPECT_EQ(u[1], pps) << i;
        EXPECT_LE(static_cast<int64_t>(i) - last_idr, 150) << i;
        last_idr = static_cast<int64_t>(i);
    }
    EXPECT_EQ(idr_count, want_idr);
    EXPECT_LE(static_cast<int64_t>(got.size()) - 1 - last_idr, 150);

    test_support::write_file(file, annexb(got));
    int rc = -1;
    const std::string frames = test_support::run(
        "ffprobe -v error -show_entries frame=pict_type,key_frame -of csv=p=0 '" + file + "' 2>&1", &rc);
    ASSERT_EQ(rc, 0) << frames;
    std::vector<std::string> lines;
    for (const std::string &l : test_support::lines_of(frames))
        if (!l.empty()) lines.push_back(l);
    ASSERT_EQ(lines.size(), got.size()) << frames;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find('B'), std::string::npos) << i;
        EXPECT_EQ(lines[i][0] == '1', (got[i].flags & 1) != 0) << i << " " << lines[i];
    }
}

// Without parameters: 640x360 at 15 pictures a second, 300 kbit/s, preset "veryfast" and tune
// "zerolatency" with frame threads; the record says so.
TEST_F(H264Encode, DefaultsRecordAndStream) {
    const std::string yuv = test_pictures(dir.path, 640, 360, 30);
    ASSERT_EQ(yuv.size(), 30u * 345600) << "ffmpeg cannot make the pictures";
    ASSERT_TRUE(encode_chain(640, 360));
    const h264_encode_state st = state();
    EXPECT_EQ(st.width, 640);
    EXPECT_EQ(st.height, 360);
    EXPECT_EQ(st.fps_num, 15);
    EXPECT_EQ(st.keyint_max, 150);
    EXPECT_EQ(st.bframe, 0);
    EXPECT_EQ(st.bitrate, 300);
    EXPECT_EQ(st.vbv_buffer_size, 300);
    EXPECT_EQ(st.vbv_max_bitrate, 300) << "the library's CBR assumption at the open";
    EXPECT_EQ(st.sliced_threads, 0);
    EXPECT_EQ(st.intra_refresh, 0);
    EXPECT_EQ(st.lookahead, 0) << "tune zerolatency";
    EXPECT_EQ(st.cabac, 1) << "preset veryfast";
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_GT(st.delayed_frames, 0) << "frame threads hold pictures back";
    }
    feed(yuv, 640, 360, 0, 30);
    const auto got = records("t_rec_nal");
    ASSERT_EQ(got.size(), 30u - static_cast<size_t>(st.delayed_frames));
    video_h264_fmt f{};
    ASSERT_EQ(got[0].format.size(), sizeof f);
    std::memcpy(&f, got[0].format.data(), sizeof f);
    EXPECT_EQ(f.fps, 15u);
    EXPECT_EQ(f.bitrate, 300000u);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    check_stream(got, dir.file("ours.h264"), 1);
}

// The key-picture interval of 15 pictures a second: an IDR picture every 150 (small pictures keep
// the encode short).
TEST_F(H264Encode, IdrAtLeastEvery150Pictures) {
    const std::string yuv = test_pictures(dir.path, 160, 96, 175);
    ASSERT_EQ(yuv.size(), 175u * 23040);
    ASSERT_TRUE(encode_chain(160, 96, "width=160\nheight=96"));
    const int64_t delay = state().delayed_frames;
    feed(yuv, 160, 96, 0, 175);
    const auto got = records("t_rec_nal");
    ASSERT_EQ(got.size(), 175u - static_cast<size_t>(delay));
    ASSERT_GT(got.size(), 151u);
    check_stream(got, dir.file("small.h264"), 2);
    EXPECT_EQ(got[150].flags & 1, 1u);
}

// Rate over ten seconds of pictures and quality beside the x264 program with the same settings on
// the same pictures.
TEST_F(H264Encode, RateAndQualityMatchTheX264Program) {
    const std::string yuv = test_pictures(dir.path, 320, 240, 150);
    ASSERT_EQ(yuv.size(), 150u * 115200);
    ASSERT_TRUE(encode_chain(320, 240, "width=320\nheight=240\nsliced.thread=1"));
    EXPECT_EQ(state().delayed_frames, 0);
    feed(yuv, 320, 240, 0, 150);
    const auto got = records("t_rec_nal");
    ASSERT_EQ(got.size(), 150u);
    EXPECT_NEAR(rate(got, 0, 150), 300000, 45000);
    const std::string ours = dir.file("ours.h264");
    test_support::write_file(ours, annexb(got));
    const std::string cli = dir.file("cli.h264");
    int rc = -1;
    const std::string out = test_support::run(
        "x264 --quiet --preset veryfast --tune zerolatency --bitrate 300 --vbv-bufsize 300 --keyint 150 "
        "--bframes 0 "
        "--fps 15 --input-res 320x240 --input-csp i420 -o '" +
            cli + "' '" + dir.path + "/in_320x240.yuv' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    const double p_ours = psnr(ours, dir.path + "/in_320x240.yuv", 320, 240);
    const double p_cli = psnr(cli, dir.path + "/in_320x240.yuv", 320, 240);
    ASSERT_GT(p_cli, 30) << "the comparison pairs the pictures";
    ASSERT_GT(p_ours, 0);
    RecordProperty("psnr_ours", std::to_string(p_ours));
    RecordProperty("psnr_x264", std::to_string(p_cli));
    EXPECT_NEAR(p_ours, p_cli, 0.5) << "ours " << p_ours << " dB, x264 " << p_cli << " dB";
}

// "mbw" sets the target rate and the buffer of the running encoder from the next picture on; the
// rate cannot go above the one of the creation (the VBV maximum the library put in force at the
// open), and a lowered rate can be raised again up to it. Other sub-types change nothing.
TEST_F(H264Encode, RateChanges) {
    const std::string yuv = test_pictures(dir.path, 320, 240, 150);
    ASSERT_EQ(yuv.size(), 150u * 115200);
    const struct {
        const char *params;
        int64_t in_force;
        double low, high;
    } rows[] = {
        {"kbps=128", 128, 128000 * 0.8, 128000 * 1.2},
        {"kbps=600", 300, 0, 300000 * 1.15},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.params);
        fh264_test::rec_reset();
        ASSERT_TRUE(encode_chain(320, 240, "width=320\nheight=240\nsliced.thread=1"));
        EXPECT_EQ(ctrl("mbw", r.params), 0);
        feed(yuv, 320, 240, 0, 150);
        EXPECT_EQ(state().bitrate, r.in_force);
        const auto got = records("t_rec_nal");
        ASSERT_EQ(got.size(), 150u);
        const double bps = rate(got, 0, 150);
        EXPECT_GE(bps, r.low);
        EXPECT_LE(bps, r.high);
        // The record keeps the rate of the creation.
        video_h264_fmt f{};
        std::memcpy(&f, got.back().format.data(), sizeof f);
        EXPECT_EQ(f.bitrate, 300000u);
    }
    // Down, up, and down again: each change takes effect. No parameters: 300.
    const struct {
        const char *params;
        int64_t in_force;
    } steps[] = {{"kbps=100", 100}, {"kbps=280", 280}, {"kbps=200", 200}, {"", 300}};
    int at = 0;
    for (const auto &s : steps) {
        EXPECT_EQ(ctrl("mbw", s.params), 0);
        feed(yuv, 320, 240, at++, 1);
        const h264_encode_state st = state();
        EXPECT_EQ(st.bitrate, s.in_force) << s.params;
        EXPECT_EQ(st.vbv_buffer_size, s.in_force) << s.params;
    }
    // Other sub-types (also "kbps") leave it.
    EXPECT_EQ(ctrl("kbps", "kbps=50"), 0);
    EXPECT_EQ(ctrl("pause"), 0);
    EXPECT_EQ(ctrl("mbx", "kbps=50"), 0);
    feed(yuv, 320, 240, at++, 1);
    EXPECT_EQ(state().bitrate, 300);
    EXPECT_EQ(state().force_idr, 0);
}

// One "idr" gives exactly one more IDR picture, with the key flag, also while frame threads hold
// pictures; the request stays until the marked picture comes out.
TEST_F(H264Encode, OneIdrRequestOneIdrPicture) {
    const std::string yuv = test_pictures(dir.path, 320, 240, 60);
    ASSERT_EQ(yuv.size(), 60u * 115200);
    ASSERT_TRUE(encode_chain(320, 240, "width=320\nheight=240"));
    const int64_t delay = state().delayed_frames;
    feed(yuv, 320, 240, 0, 20);
    EXPECT_EQ(ctrl("idr"), 0);
    EXPECT_EQ(state().force_idr, 1);
    feed(yuv, 320, 240, 20, 1);
    h264_encode_state st = state();
    EXPECT_EQ(st.force_idr, 0);
    EXPECT_EQ(st.idr_pending, delay > 0 ? 1 : 0);
    feed(yuv, 320, 240, 21, 39);
    EXPECT_EQ(state().idr_pending, 0);
    const auto got = records("t_rec_nal");
    ASSERT_EQ(got.size(), 60u - static_cast<size_t>(delay));
    std::vector<size_t> idr;
    for (size_t i = 0; i < got.size(); ++i) {
        bool has = false;
        for (const auto &u : units_of(got[i].payload)) has = has || nal_type(u) == 5;
        if (has) idr.push_back(i);
        EXPECT_EQ(got[i].flags & 1, has ? 1u : 0u) << i;
    }
    ASSERT_EQ(idr.size(), 2u);
    EXPECT_EQ(idr[0], 0u);
    EXPECT_EQ(idr[1], 20u) << "the picture written after the request";
    EXPECT_EQ(got[20].time_stamp, 1000 + 66 * 20);
}

// Presets and tunes: each given alone keeps the other's default.
TEST_F(H264Encode, PresetAndTuneDefaults) {
    ASSERT_TRUE(encode_chain(64, 48, "width=64\nheight=48\npreset=ultrafast"));
    h264_encode_state st = state();
    EXPECT_EQ(st.cabac, 0) << "ultrafast";
    EXPECT_EQ(st.lookahead, 0) << "zerolatency";
    ASSERT_TRUE(encode_chain(64, 48, "width=64\nheight=48\ntune=film"));
    st = state();
    EXPECT_EQ(st.cabac, 1) << "veryfast";
    EXPECT_EQ(st.deblock_alpha, -1) << "film";
    EXPECT_GT(st.lookahead, 0) << "not zerolatency";
    // The settings the channel applies stay whatever the preset and tune.
    EXPECT_EQ(st.bframe, 0);
    EXPECT_EQ(st.keyint_max, 150);
    EXPECT_EQ(st.rc_method, 2);  // average bit rate
}

// Pictures the encoder cannot take are dropped with an error line and -2: too few bytes, another
// size in the record, no record. Nothing comes out for them; a good picture after them is encoded.
TEST_F(H264Encode, PicturesOfAnotherShapeAreRefused) {
    const std::string good(64 * 48 * 3 / 2, '\x40');
    // Another size: the stream says 32 x 48 to an encoder of 64 x 48.
    ASSERT_TRUE(encode_chain(32, 48, "width=64\nheight=48\nsliced.thread=1"));
    EXPECT_EQ(write(good, 1), -2);
    // No record at all.
    const std::string g = "name=norecord";
    src = make("t_src", g);
    ASSERT_NE(src, nullptr);
    in = testkit::src_open(src, "video", "yuv/420p", nullptr, 0, "fmt.capacity=24");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(make("h264_encode", g + "\nwidth=64\nheight=48\nsliced.thread=1"), nullptr);
    ASSERT_NE(make("t_rec_nal", g), nullptr);
    EXPECT_EQ(write(good, 2), -2);
    // The right size, one byte short; then the whole picture.
    ASSERT_TRUE(encode_chain(64, 48, "width=64\nheight=48\nsliced.thread=1"));
    EXPECT_EQ(write(good.substr(0, good.size() - 1), 3), -2);
    EXPECT_EQ(log->count("err: h264_encode_channel_on_write(channel["), 3u) << log->all();
    EXPECT_EQ(log->count(") failed with invalid picture: "), 3u);
    EXPECT_TRUE(records("t_rec_nal").empty());
    EXPECT_EQ(write(good, 4), 0);
    const auto got = records("t_rec_nal");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].time_stamp, 4);
    EXPECT_EQ(got[0].flags & 1, 1u);
}

}  // namespace
