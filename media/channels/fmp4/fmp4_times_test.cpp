// Times in recordings made through the engine, checked with the readers people use: a camera
// joined in the middle of a group of pictures (its sound starts 0.68 s before its first key frame)
// whose media flashes and beeps at the same instant every second, with digital silence between
// the beeps; and H.264 with B pictures received over RTSP, whose stamps go back and forth. ffmpeg
// (ffprobe), GStreamer (its demuxer remuxing the file) and the project's reader (replay to the app)
// must find every frame at its time. Media is made by ffmpeg at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fmp4/fmp4_test_support.h"
#include "frtdp/_frtdp.h"
#include "frtsp/_frtsp.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mmec/fmea/fmea.h"
#include "tools/rtdp_peer/rtdp_camera_media.h"

#ifndef GST_RTSP_PEER_PATH
#define GST_RTSP_PEER_PATH ""  // GStreamer's RTSP server library was not found at configure time
#endif

namespace {

using test_support::run;
using test_support::shq;

const char kCameraId[] = "3camera00000000000000000000000000";

// Annex-B bytes of length-prefixed units.
std::string annexb(const std::string &prefixed) {
    std::string out;
    for (const auto &n : file_test::split_prefixed(prefixed)) out += std::string("\0\0\0\1", 4) + n;
    return out;
}

// What ffmpeg decodes of a picture source and a sound source (one file or two), in one run, edit
// lists applied: each picture's time (s; -1 for an elementary stream) and mean luma, each 10 ms
// window of sound's start (s) and RMS level (dB; very low for silence).
struct decoded {
    std::vector<std::pair<double, double>> pictures, windows;
};
decoded decode(const std::string &video, const std::string &audio) {
    decoded d;
    const std::string graph = "movie=" + video + ",signalstats[out0];amovie=" + audio +
                              ",asetnsamples=n=160:p=0,astats=metadata=1:reset=1[out1]";
    for (const auto &l : test_support::lines_of(
             run("ffprobe -v error -f lavfi -i " + shq(graph) +
                 " -show_entries "
                 "frame=media_type,pts_time:frame_tags=lavfi.signalstats.YAVG,lavfi.astats.Overall."
                 "RMS_level -of csv=p=0 2>/dev/null"))) {
        const auto f = test_support::split(l, ',');
        if (f.size() < 3) continue;
        const double t = f[1] == "N/A" ? -1 : std::atof(f[1].c_str());
        if (f[0] == "video") d.pictures.push_back({t, std::atof(f[2].c_str())});
        if (f[0] == "audio")
            d.windows.push_back({t, f[2].find("inf") != std::string::npos ? -200 : std::atof(f[2].c_str())});
    }
    return d;
}

// The times of the white pictures.
std::vector<double> flashes(const decoded &d) {
    std::vector<double> out;
    for (const auto &[t, luma] : d.pictures)
        if (luma > 128) out.push_back(t);
    return out;
}

// Each audio packet of a file: time (s), size and the md5 of its bytes.
struct packet {
    double time;
    std::string size, md5;
};
std::vector<packet> audio_packets(const std::string &file) {
    std::vector<packet> out;
    for (const auto &l :
         test_support::lines_of(run("ffprobe -v error -select_streams a -show_data_hash md5 "
                                    "-show_entries packet=pts_time,size,data_hash -of csv=p=0 " +
                                    shq(file) + " 2>/dev/null"))) {
        const auto f = test_support::split(l, ',');
        if (f.size() >= 3) out.push_back({std::atof(f[0].c_str()), f[1], f[2]});
    }
    return out;
}

// Flash-and-beep media as a camera joined mid-stream sends it: 25 pictures a second, black but
// for a white picture every whole second, each of those a key frame; AAC-LC 16 kHz mono, silent
// but for a 50 ms beep (1 kHz) every whole second. Both start 8 pictures (320 ms) into a group of
// pictures: the first key frame comes 680 ms after the first sound. The sound drops one frame more
// than the 320 ms: the encoder's first frame holds its 1024 samples of delay, so that a frame's
// stamp is the time of the sound it decodes to.
struct flash_beep {
    test_support::temp_dir dir{"fmp4_flash_beep"};
    std::string h264 = dir.file("joined.h264"), adts = dir.file("joined.aac");
    std::string full_video = dir.file("full.h264");  // from its first picture on
    std::vector<std::string> audio_hashes;           // of each frame's raw AAC bytes, in order
    bool ok = false;
    flash_beep() {
        const std::string v = full_video, a = dir.file("full.aac");
        int rc = 0;
        run("ffmpeg -v error -y -f lavfi -i "
            "\"color=c=black:s=160x120:r=25,geq=lum='if(eq(mod(N\\,25)\\,0)\\,235\\,16)':"
            "cb=128:cr=128\" -t 8 -c:v libx264 -profile:v baseline -bf 0 -g 25 -keyint_min 25 -sc_threshold "
            "0 "
            "-pix_fmt yuv420p -x264-params repeat-headers=1 -f h264 " +
                shq(v) +
                " 2>&1 && ffmpeg -v error -y -f lavfi -i "
                "\"aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)':s=16000:d=8\" -c:a aac "
                "-ac 1 "
                "-f adts " +
                shq(a) + " 2>&1",
            &rc);
        rtdp_cam::media_track vt, at;
        if (rc != 0 || !rtdp_cam::read_h264_annexb(v, 25, &vt) || !rtdp_cam::read_adts(a, &at) ||
            vt.samples.size() < 150 || at.samples.size() < 100)
            return;
        std::string vs, as;
        for (size_t i = 8; i < vt.samples.size(); ++i) vs += annexb(vt.samples[i].payload);
        for (size_t i = 6; i < at.samples.size(); ++i) as += at.samples[i].payload;
        test_support::write_file(h264, vs);
        test_support::write_file(adts, as);
        // The frames' raw bytes as an MP4 holds them (ffmpeg takes the ADTS headers off).
        const std::string raw = dir.file("joined_audio.mp4");
        run("ffmpeg -v error -y -i " + shq(adts) + " -c:a copy " + shq(raw) + " 2>&1", &rc);
        for (const auto &p : audio_packets(raw)) audio_hashes.push_back(p.md5);
        ok = !vt.samples[8].key && vt.samples[25].key && audio_hashes.size() + 6 == at.samples.size();
    }
};
flash_beep &media() {
    static flash_beep m;
    return m;
}

// Where beeps start: the first loud window after 80 ms of quiet (a beep may rise over two
// windows before it).
std::vector<double> beeps(const std::vector<std::pair<double, double>> &levels) {
    std::vector<double> out;
    for (size_t i = 10; i < levels.size(); ++i) {
        if (levels[i].second <= -20 || levels[i - 1].second > -20) continue;
        bool quiet = true;
        for (size_t k = i - 10; k + 2 < i; ++k) quiet = quiet && levels[k].second < -40;
        if (quiet) out.push_back(levels[i].first);
    }
    return out;
}

// Each flash that has sound around it: the beep nearest to it (s apart), for the failure text.
struct pairing {
    size_t flashes = 0, in_sync = 0;
    std::string text;
};
pairing pair_up(const std::vector<double> &flash, const std::vector<double> &beep, double sound_end) {
    pairing p;
    for (double f : flash) {
        if (f > sound_end - 0.1) continue;
        ++p.flashes;
        double best = 1e9;
        for (double b : beep)
            if (std::fabs(b - f) < std::fabs(best)) best = b - f;
        p.in_sync += std::fabs(best) <= 0.040;
        p.text += "flash " + std::to_string(f) + " beep " + std::to_string(f + best) + "\n";
    }
    return p;
}

class Fmp4TimesInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::require("ffmpeg");
        test_support::require("ffprobe");
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        eng.stop();
        if (std::getenv("FMP4_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }
    // The file as GStreamer's demuxer reads it, remuxed into Matroska (which keeps each frame's
    // time as it is given, no edit list).
    std::string as_gstreamer_reads(const std::string &file, bool audio) {
        const std::string out = dir.file("gst.mkv");
        int rc = 0;
        run("gst-launch-1.0 -q filesrc location=" + shq(file) +
                " ! qtdemux name=d d.video_0 ! queue ! h264parse ! matroskamux name=m ! filesink location=" +
                shq(out) + (audio ? " d.audio_0 ! queue ! aacparse ! m." : "") + " 2>&1",
            &rc);
        return rc == 0 ? out : "";
    }

    test_support::temp_dir dir{"fmp4_times"};
    test_support::child_program camera;
    file_test::engine_run eng;
    std::unique_ptr<test_support::log_capture> log;
};

// The camera joined mid-stream recorded into an MP4 through the engine: the picture keeps its
// 0.68 s start after the sound (an empty edit), so that every flash and its beep are within 40 ms
// as ffmpeg, GStreamer and the replay to the app see them; every sound frame is in the file, the
// silent ones (4 bytes) too, each 64 ms after the one before.
TEST_F(Fmp4TimesInterop, SoundAndPictureOfACameraJoinedMidStream) {
    test_support::require("gst-launch-1.0");
    ASSERT_TRUE(media().ok) << "ffmpeg could not make the flash-and-beep media";
    // The media itself, by the camera's stamps (40 ms a picture, 64 ms a sound frame, from the
    // first of each): the flashes are the pictures 25 apart from the first one of the video before
    // its first 8 were cut, so at 0.68 s, 1.68 s ... of the camera's; the beeps start there too.
    {
        const decoded d = decode(media().full_video, media().adts);
        std::vector<size_t> white;
        for (size_t i = 0; i < d.pictures.size(); ++i)
            if (d.pictures[i].second > 128) white.push_back(i);
        ASSERT_GE(white.size(), 7u);
        for (size_t k = 0; k < white.size(); ++k) EXPECT_EQ(white[k], 25 * k);
        const auto b = beeps(d.windows);
        ASSERT_GE(b.size(), 6u);
        for (size_t k = 0; k < b.size(); ++k) EXPECT_NEAR(b[k], 0.68 + double(k), 0.011) << k;
    }
    ASSERT_TRUE(camera.start({RTDP_PEER_PATH, "camera", "--id", kCameraId, "--ip", "127.0.0.1", "--port", "0",
                              "--h264", media().h264, "--adts", media().adts, "--seconds", "120"}));
    const uint16_t port = test_support::wait_ready_port(camera);
    ASSERT_NE(port, 0);
    const std::string file = dir.file("joined.mp4");
    ASSERT_TRUE(eng.start({{0, fmea_factory_entry}, {7, frtdp_factory_entry}, {9, fmp4_factory_entry}}))
        << log->all();
    const int64_t rec = eng.chl("{src:[{url:'rtdp://127.0.0.1:" + std::to_string(port) +
                                "/live'}],dst:[{url:'file://" + file + "'}]}");
    ASSERT_GE(rec, 1024) << log->all();
    // Four flashes' worth, from the first sound on.
    ASSERT_TRUE(test_support::eventually([&] { return test_support::exists(file + ".part"); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    EXPECT_EQ(mec_chl_destroy(eng.engine, rec), 0);
    ASSERT_TRUE(test_support::exists(file)) << log->all();
    EXPECT_FALSE(log->any_contains("invalid param")) << log->all();
    int rc = 0;
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + shq(file) + " -f null - 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);

    // ffmpeg: the pictures start 0.68 s after the sound, the flashes and beeps together.
    {
        SCOPED_TRACE("ffmpeg");
        const decoded d = decode(file, file);
        ASSERT_FALSE(d.windows.empty());
        const auto f = flashes(d);
        ASSERT_GE(f.size(), 3u);
        EXPECT_NEAR(f[0], 0.68, 0.02);
        const pairing p = pair_up(f, beeps(d.windows), d.windows.back().first);
        EXPECT_GE(p.flashes, 3u) << p.text;
        EXPECT_EQ(p.in_sync, p.flashes) << p.text;
    }
    {
        SCOPED_TRACE("GStreamer");
        const std::string mkv = as_gstreamer_reads(file, true);
        ASSERT_FALSE(mkv.empty());
        const decoded d = decode(mkv, mkv);
        ASSERT_FALSE(d.windows.empty());
        const pairing p = pair_up(flashes(d), beeps(d.windows), d.windows.back().first);
        EXPECT_GE(p.flashes, 3u) << p.text;
        EXPECT_EQ(p.in_sync, p.flashes) << p.text;
    }
    // Every sound frame from the first one recorded: a run of the camera's, 64 ms apart, the
    // silent ones too.
    {
        const auto packets = audio_packets(file);
        ASSERT_GE(packets.size(), 50u);
        std::vector<std::string> got;
        size_t silent = 0, steps_off = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            got.push_back(packets[i].md5);
            silent += packets[i].size == "4";
            if (i && std::fabs(packets[i].time - packets[i - 1].time - 0.064) > 0.0015) ++steps_off;
        }
        EXPECT_TRUE(std::search(media().audio_hashes.begin(), media().audio_hashes.end(), got.begin(),
                                got.end()) != media().audio_hashes.end());
        EXPECT_GE(silent, packets.size() / 2);
        EXPECT_EQ(steps_off, 0u);
    }

    // The replay to the app: the packs' stamps put each flash with its beep.
    const int64_t play =
        eng.chl("{src:[{url:'file://" + file + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(play, 1024) << log->all();
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto &e : eng.app.events("notify"))
                if (e.params.find("notify.whole.finished") != std::string::npos) return true;
            return false;
        },
        20000));
    std::vector<mec_test::app_pack> pictures;
    std::string video, sound;
    for (const auto &p : eng.app.packs(play, "video")) {
        video += annexb(p.data);
        for (const auto &n : file_test::split_prefixed(p.data))
            if (!n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5)) {
                pictures.push_back(p);
                break;
            }
    }
    const auto sound_packs = eng.app.packs(play, "audio");
    for (const auto &p : sound_packs) sound += p.data;
    test_support::write_file(dir.file("replay.h264"), video);
    test_support::write_file(dir.file("replay.aac"), sound);
    // A picture's flash at the stamp of its pack; a window's sound at its frame's stamp and its
    // place in the frame (1024 samples a frame, 160 a window).
    const decoded d = decode(dir.file("replay.h264"), dir.file("replay.aac"));
    ASSERT_EQ(d.pictures.size(), pictures.size());
    std::vector<double> f;
    for (size_t i = 0; i < d.pictures.size(); ++i)
        if (d.pictures[i].second > 128) f.push_back(double(pictures[i].time_stamp) / 1000);
    std::vector<std::pair<double, double>> stamped;
    for (const auto &[t, db] : d.windows) {
        const size_t sample = size_t(std::llround(t * 16000)), frame = sample / 1024;
        if (frame >= sound_packs.size()) break;
        stamped.push_back({double(sound_packs[frame].time_stamp) / 1000 + double(sample % 1024) / 16000, db});
    }
    ASSERT_FALSE(stamped.empty());
    const pairing p = pair_up(f, beeps(stamped), stamped.back().first);
    EXPECT_GE(p.flashes, 3u) << p.text;
    EXPECT_EQ(p.in_sync, p.flashes) << p.text;
    EXPECT_EQ(mec_chl_destroy(eng.engine, play), 0);
    EXPECT_EQ(camera.stop(), 0);
}

// H.264 with B pictures (ffmpeg's default of two) from GStreamer's RTSP server, recorded through
// the engine: every picture keeps its time (decoding order in the time-to-sample table,
// composition offsets), for ffmpeg, GStreamer and the project's reader alike; ffmpeg decodes the
// source's pictures from it.
TEST_F(Fmp4TimesInterop, PicturesOutOfOrderFromRtspKeepTheirTimes) {
    test_support::require("gst-launch-1.0");
    ASSERT_NE(std::string(GST_RTSP_PEER_PATH), "") << "gst_rtsp_peer was not built";
    const std::string src = dir.file("bframes.mp4");
    int rc = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=16000 "
        "-t 6 -c:v libx264 -profile:v main -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -ac 1 " +
            shq(src) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    // The source's pictures in decoding order: their presentation times (ms).
    auto times_of = [&](const std::string &file) {
        std::vector<int64_t> out;
        for (const auto &l : test_support::lines_of(run("ffprobe -v error -select_streams v -show_entries "
                                                        "packet=pts_time -of csv=p=0 " +
                                                        shq(file) + " 2>/dev/null")))
            if (!l.empty() && l != "N/A") out.push_back(std::llround(std::atof(l.c_str()) * 1000));
        return out;
    };
    const auto want = times_of(src);
    ASSERT_EQ(want.size(), 150u);
    ASSERT_FALSE(std::is_sorted(want.begin(), want.end())) << "the source has no B pictures";
    const uint16_t gport = test_support::free_loopback_port();
    const std::string launch = "( filesrc location=" + src +
                               " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                               "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    test_support::peer_process peer(
        shq(GST_RTSP_PEER_PATH) + " --port " + std::to_string(gport) + " --mount /x " + shq(launch),
        dir.file("gst_peer.log"), 60);
    ASSERT_TRUE(test_support::wait_listening(gport, peer)) << peer.output();
    ASSERT_TRUE(eng.start({{6, frtsp_factory_entry}, {9, fmp4_factory_entry}}, "",
                          "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:0}}}}"))
        << log->all();
    const std::string file = dir.file("recorded.mp4");
    const int64_t rec = eng.chl("{src:[{url:'rtsp://127.0.0.1:" + std::to_string(gport) +
                                "/x'}],dst:[{url:'file://" + file + "'}]}");
    ASSERT_GE(rec, 1024) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return test_support::exists(file + ".part"); }, 10000))
        << log->all();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(mec_chl_destroy(eng.engine, rec), 0);
    ASSERT_TRUE(test_support::exists(file)) << log->all();
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + shq(file) + " -f null - 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);
    // Each reader's times, from the first picture's (the recording starts at the source's start).
    auto from_first = [](std::vector<int64_t> t) {
        const int64_t first = t.empty() ? 0 : t.front();
        for (auto &x : t) x -= first;
        return t;
    };
    const auto wanted = from_first(want);
    auto expect_prefix = [&](const std::vector<int64_t> &got, const char *who) {
        SCOPED_TRACE(who);
        ASSERT_GE(got.size(), 50u);
        ASSERT_LE(got.size(), wanted.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(double(got[i]), double(wanted[i]), 1.0) << i;
    };
    expect_prefix(from_first(times_of(file)), "ffmpeg");
    const std::string mkv = as_gstreamer_reads(file, false);
    ASSERT_FALSE(mkv.empty());
    expect_prefix(from_first(times_of(mkv)), "GStreamer");
    {
        std::vector<int64_t> own;
        mp4_file *f = mp4_file_create(file.c_str(), "rb", 2);
        ASSERT_NE(f, nullptr);
        mp4_track *tr = mp4_file_open_track(f, "h264", 4);
        mp4_sample_info info{};
        for (uint64_t n = 1; tr && mp4_track_sample_query(tr, MP4_SEEK_SAMPLE, n, &info) == 0; ++n) {
            own.push_back(int64_t(info.pts_ms));
            if (info.is_last) break;
        }
        mp4_file_destroy(f);
        expect_prefix(from_first(own), "the sample reader");
    }
    // The pictures are the source's, in their order.
    const auto src_pictures = file_test::frame_hashes(src, "", "0:v -fps_mode passthrough");
    const auto got_pictures = file_test::frame_hashes(file, "", "0:v -fps_mode passthrough");
    ASSERT_GE(got_pictures.size(), 50u);
    EXPECT_TRUE(std::equal(got_pictures.begin(), got_pictures.end(), src_pictures.begin()));
}

}  // namespace
