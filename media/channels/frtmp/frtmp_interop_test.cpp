// The RTMP family on the engine's roads, against real peers on loopback: the engine as a server
// that ffmpeg and GStreamer play from and ffmpeg publishes to, the engine as a client of nginx's
// RTMP module (playing, publishing, refused), a server that never answers, and a stream recorded
// from nginx into an MP4 file. Every peer runs under a time limit and is stopped by its own
// process id; media is made at test time by ffmpeg (baseline, no B-frames, 1 s GOP, AAC).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "fmp4/_fmp4.h"
#include "frtdp/_frtdp.h"
#include "frtmp/frtmp_test_support.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mmec/fmea/fmea.h"
#include "mmedia_format/video_h264.h"
#include "tools/rtmp/flv.h"

namespace {

using test_support::run;
using test_support::shq;
using process = test_support::peer_process;

const char kCameraId[] = "3camera00000000000000000000000000";

// The media, each kind made once when first asked for: the camera's H.264 (320 × 240, a key frame
// a second with its parameter sets) and AAC files, and an FLV of the same kind for publishers.
struct shared_media {
    test_support::temp_dir dir{"frtmp_interop_media"};
    std::string h264 = dir.file("cam.h264"), adts = dir.file("cam.aac"), flv = dir.file("src.flv");
    bool camera() {
        if (!camera_tried_) {
            camera_tried_ = true;
            camera_ok_ = file_test::make_h264(h264, "320x240", 5) && file_test::make_adts(adts, 5);
        }
        return camera_ok_;
    }
    bool publisher() {
        if (!flv_tried_) {
            flv_tried_ = true;
            int rc = 0;
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=44100 -t 6 -c:v libx264 -profile:v baseline -bf 0 -g 25 "
                "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -b:v 500k -c:a aac -b:a 64k -f flv " +
                    shq(flv) + " 2>&1",
                &rc);
            flv_ok_ = rc == 0 && test_support::exists(flv);
        }
        return flv_ok_;
    }
    // A heavier camera video for the fan-out (640 × 360, noisy, about 2 Mbit/s), with the AAC above.
    bool heavy_camera() {
        if (!heavy_tried_) {
            heavy_tried_ = true;
            int rc = 0;
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=40:allf=t -t 6 -c:v "
                "libx264 "
                "-preset ultrafast -profile:v baseline -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt "
                "yuv420p "
                "-b:v 2M -maxrate 2M -bufsize 1M -x264-params repeat-headers=1 -f h264 " +
                    shq(heavy) + " 2>&1",
                &rc);
            heavy_ok_ = rc == 0 && camera();
        }
        return heavy_ok_;
    }
    std::string heavy = dir.file("heavy.h264");
    // Decoded frame hashes of the camera's video, three times over (the camera loops it).
    const std::vector<std::string> &camera_hashes() {
        if (hashes_.empty()) {
            const auto once = file_test::frame_hashes(h264);
            for (int k = 0; k < 3; ++k) hashes_.insert(hashes_.end(), once.begin(), once.end());
        }
        return hashes_;
    }

  private:
    bool camera_tried_ = false, camera_ok_ = false, flv_tried_ = false, flv_ok_ = false;
    bool heavy_tried_ = false, heavy_ok_ = false;
    std::vector<std::string> hashes_;
};
shared_media &media() {
    static shared_media m;
    return m;
}

// The FLV file's sequence headers and frame count.
struct flv_facts {
    std::string sps, pps, config;
    size_t frames = 0;
};
flv_facts facts_of(const std::string &path) {
    flv_facts f;
    std::vector<flv::tag> tags;
    if (!flv::read_file(path, &tags)) return f;
    for (const auto &t : tags) {
        const std::string b(t.body.begin(), t.body.end());
        if (t.type == flv::tag_video && flv::is_video_header(t.body.data(), t.body.size()) && f.sps.empty()) {
            const size_t s = (uint8_t(b[11]) << 8) | uint8_t(b[12]);
            f.sps = b.substr(13, s);
            const size_t p = (uint8_t(b[14 + s]) << 8) | uint8_t(b[15 + s]);
            f.pps = b.substr(16 + s, p);
        } else if (t.type == flv::tag_video) {
            ++f.frames;
        } else if (t.type == flv::tag_audio && flv::is_audio_header(t.body.data(), t.body.size()) &&
                   f.config.empty()) {
            f.config = b.substr(2);
        }
    }
    return f;
}

bool decodes_cleanly(const std::string &file, std::string *errors = nullptr) {
    int rc = 0;
    const std::string err = run("ffmpeg -v error -xerror -i " + shq(file) + " -f null - 2>&1", &rc);
    if (errors) *errors = err;
    return rc == 0 && err.empty();
}

std::vector<int64_t> video_dts(const std::string &path) {
    std::vector<int64_t> out;
    for (auto &l : test_support::lines_of(
             run("ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 " + shq(path))))
        if (!l.empty() && l != "N/A") out.push_back(std::atoll(l.c_str()));
    return out;
}

// A pack with a picture (a slice among its units).
bool is_frame(const mec_test::app_pack &p) {
    for (const auto &n : file_test::split_prefixed(p.data))
        if (!n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5)) return true;
    return false;
}

// An nginx with the RTMP module and its statistics page, all in the test's folder.
struct nginx_peer {
    uint16_t rtmp_port = test_support::free_loopback_port(), http_port = test_support::free_loopback_port();
    std::unique_ptr<process> proc;
    explicit nginx_peer(const test_support::temp_dir &dir) {
        const std::string conf = dir.file("nginx.conf");
        test_support::write_file(conf,
                                 "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                                     dir.file("nginx.pid") + ";\nerror_log " + dir.file("error.log") +
                                     " info;\nevents { worker_connections 256; }\n"
                                     "rtmp { server { listen 127.0.0.1:" +
                                     std::to_string(rtmp_port) +
                                     "; application live { live on; wait_key on; wait_video on; } } }\n"
                                     "http { access_log off;\nclient_body_temp_path " +
                                     dir.file("b") + "; proxy_temp_path " + dir.file("p") +
                                     "; fastcgi_temp_path " + dir.file("f") + "; uwsgi_temp_path " +
                                     dir.file("u") + "; scgi_temp_path " + dir.file("s") +
                                     ";\nserver { listen 127.0.0.1:" + std::to_string(http_port) +
                                     "; location /stat { rtmp_stat all; } } }\n");
        proc = std::make_unique<process>("nginx -p " + shq(dir.path) + " -c " + shq(conf),
                                         dir.file("nginx.log"), 90);
    }
    std::string url(const std::string &name) const {
        return "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/" + name;
    }
    std::string stat() const {
        return run("curl -s http://127.0.0.1:" + std::to_string(http_port) + "/stat");
    }
};

// An engine whose module runs the stand-in families but for the real ones named; its app records
// every event and pack. The module's settings come from the description (its RTMP port), the
// virtual hosts from the params text.
class engine_run {
  public:
    engine_run() = default;
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;
    ~engine_run() { stop(); }
    bool start(const std::vector<std::pair<uint64_t, media_factory_entry_fn>> &real, const std::string &desc,
               const std::string &params) {
        standin::reset();
        for (uint64_t i = 0; i < mec_family_counts; ++i) table_[i] = standin::families[i];
        for (const auto &r : real) table_[r.first].entry = r.second;
        if (mec__families_set(table_) != 0) return false;
        const mec_create_desc d = app.desc(desc);
        const len_str p{params.size(), const_cast<char *>(params.data())};
        engine = mec_create(&d, &p);
        return engine != nullptr;
    }
    void stop() {
        if (engine) {
            EXPECT_EQ(mec_destroy(engine), 0);
        }
        engine = nullptr;
        mec__families_set(nullptr);
    }
    int64_t chl(const std::string &text) { return mec_test::chl_create(engine, text); }
    mec_test::pack_app app;
    mec_obj *engine = nullptr;

  private:
    mec_family table_[mec_family_counts]{};
};

class FrtmpInterop : public ::testing::Test {
  public:
    void SetUp() override {
        test_support::require("ffmpeg");
        test_support::require("ffprobe");
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        eng.stop();
        frtmp__set_test_hooks(nullptr);
        if (std::getenv("FRTMP_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }
    // The camera program on a loopback port, looping its media (the heavier video when asked).
    bool start_camera(bool heavy = false) {
        if (!(heavy ? media().heavy_camera() : media().camera())) {
            ADD_FAILURE() << "ffmpeg could not make the camera's media";
            return false;
        }
        camera_port = 0;
        if (!camera.start({RTDP_PEER_PATH, "camera", "--id", kCameraId, "--ip", "127.0.0.1", "--port", "0",
                           "--h264", heavy ? media().heavy : media().h264, "--adts", media().adts, "--loop",
                           "--seconds", "300"}))
            return false;
        camera_port = test_support::wait_ready_port(camera);
        return camera_port != 0;
    }
    std::string camera_url() const { return "rtdp://127.0.0.1:" + std::to_string(camera_port) + "/live"; }
    // The engine with the real endpoint, RTMP, rtdp and mp4 families; an RTMP listener on `port`.
    bool start_engine(uint16_t port = 0) {
        const std::string desc =
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtmp:{net:{port:" + std::to_string(port) +
            "}}}}";
        return eng.start({{0, fmea_factory_entry},
                          {5, frtmp_factory_entry},
                          {7, frtdp_factory_entry},
                          {9, fmp4_factory_entry}},
                         desc, "{vhosts:[{name:'live',type:'all'}]}");
    }
    std::vector<std::string> close_codes(int64_t chl) {
        std::vector<std::string> out;
        for (const auto &e : eng.app.events("close"))
            if (e.chl_id == chl) out.push_back(e.code);
        return out;
    }

    test_support::temp_dir dir{"frtmp_interop"};
    test_support::child_program camera;
    uint16_t camera_port = 0;
    engine_run eng;
    std::unique_ptr<test_support::log_capture> log;
};

// The engine serves a camera's chl from its RTMP port: ffmpeg records it (H.264 and AAC, clean,
// rising DTS, the camera's pictures from a key frame on) while GStreamer decodes 100 frames.
TEST_F(FrtmpInterop, EngineServesPlayers) {
    test_support::require("gst-launch-1.0");
    ASSERT_TRUE(start_camera());
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    const int64_t id = eng.chl("{name:'/live/cam',keep:1,src:[{url:'" + camera_url() + "'}]}");
    ASSERT_GE(id, 1024) << log->all();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    const std::string out = dir.file("out.flv");
    process ff("ffmpeg -v error -y -i " + url + " -t 8 -c copy -f flv " + shq(out), dir.file("ff.log"), 40);
    process gst("gst-launch-1.0 rtmpsrc location=" + shq(url + " live=1") +
                    " ! decodebin ! video/x-raw ! fakesink num-buffers=100 sync=false",
                dir.file("gst.log"), 40);
    EXPECT_EQ(ff.wait_exit(40000), 0) << ff.output() << log->all();
    EXPECT_EQ(gst.wait_exit(40000), 0) << gst.output();
    EXPECT_NE(gst.output().find("EOS"), std::string::npos) << gst.output();
    std::string errors;
    EXPECT_TRUE(decodes_cleanly(out, &errors)) << errors;
    const std::string codecs =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shq(out));
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    const auto dts = video_dts(out);
    ASSERT_GE(dts.size(), 150u);
    for (size_t i = 1; i < dts.size(); ++i) ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i;
    // The recording starts at a key frame: its pictures are a run of the camera's.
    const auto rec = file_test::frame_hashes(out);
    const auto &src = media().camera_hashes();
    ASSERT_GE(rec.size(), 150u);
    EXPECT_NE(std::search(src.begin(), src.end(), rec.begin(), rec.end()), src.end())
        << "the " << rec.size() << " pictures are not a run of the camera's";
    // Both players' channels went with their connections; the chl stays.
    EXPECT_TRUE(test_support::eventually([&] { return close_codes(id).empty(); }));
}

// ffmpeg publishes into the engine's port: the chl of the stream's name hands the app its video
// and audio in order, with the publisher's parameter sets and configuration.
TEST_F(FrtmpInterop, EngineTakesAPublisher) {
    ASSERT_TRUE(media().publisher()) << "ffmpeg could not make the publisher's media";
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    const int64_t id = eng.chl("{name:'/live/in',keep:1,dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(id, 1024) << log->all();
    process pub("ffmpeg -v error -re -i " + shq(media().flv) +
                    " -c copy -f flv rtmp://127.0.0.1:" + std::to_string(port) + "/live/in",
                dir.file("pub.log"), 30);
    EXPECT_EQ(pub.wait_exit(30000), 0) << pub.output() << log->all();
    const flv_facts want = facts_of(media().flv);
    ASSERT_GT(want.frames, 100u);
    ASSERT_TRUE(test_support::eventually([&] {
        size_t n = 0;
        for (const auto &p : eng.app.packs(id, "video")) n += is_frame(p);
        return n + want.frames / 50 >= want.frames;
    })) << log->all();
    std::vector<mec_test::app_pack> frames;
    for (const auto &p : eng.app.packs(id, "video"))
        if (is_frame(p)) frames.push_back(p);
    EXPECT_NEAR(static_cast<double>(frames.size()), static_cast<double>(want.frames), want.frames * 0.02);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time_stamp, frames[i - 1].time_stamp) << i;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(test_support::to_hex(frames.back().sps), test_support::to_hex(want.sps));
    EXPECT_EQ(test_support::to_hex(frames.back().pps), test_support::to_hex(want.pps));
    const auto audio = eng.app.packs(id, "audio");
    ASSERT_GT(audio.size(), 100u);
    for (size_t i = 1; i < audio.size(); ++i) EXPECT_GE(audio[i].time_stamp, audio[i - 1].time_stamp) << i;
    EXPECT_EQ(test_support::to_hex(audio.back().config), test_support::to_hex(want.config));
}

// The engine as nginx's client: it plays what ffmpeg publishes there, publishes the camera there
// (ffmpeg reads it back, nginx lists it), and a second publisher of that name is refused.
TEST_F(FrtmpInterop, EngineAsClientOfNginx) {
    ASSERT_TRUE(media().publisher()) << "ffmpeg could not make the publisher's media";
    test_support::require("nginx");
    test_support::require("curl");
    nginx_peer ng(dir);
    ASSERT_TRUE(test_support::wait_port(ng.rtmp_port, *ng.proc)) << ng.proc->output();
    ASSERT_TRUE(start_camera());
    ASSERT_TRUE(start_engine()) << log->all();
    process pub(
        "ffmpeg -v error -re -stream_loop 2 -i " + shq(media().flv) + " -c copy -f flv " + ng.url("x"),
        dir.file("pub.log"), 40);
    // Listed once ffmpeg publishes, which on a busy machine took it more than 10 s to begin: the
    // wait ends with the publisher's own end.
    bool listed = false;
    test_support::eventually(
        [&] { return (listed = ng.stat().find("<name>x</name>") != std::string::npos) || !pub.running(); },
        40000);
    ASSERT_TRUE(listed) << pub.output();
    const int64_t play =
        eng.chl("{src:[{url:'" + ng.url("x") + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(play, 1024) << log->all();
    const int64_t push = eng.chl("{src:[{url:'" + camera_url() + "'}],dst:[{url:'" + ng.url("y") + "'}]}");
    ASSERT_GE(push, 1024) << log->all();
    ASSERT_TRUE(test_support::eventually([&] {
        return ng.stat().find("<name>y</name>") != std::string::npos;
    })) << log->all();
    const std::string back = dir.file("back.flv");
    process reader("ffmpeg -v error -y -i " + ng.url("y") + " -t 3 -c copy -f flv " + shq(back),
                   dir.file("rd.log"), 30);
    EXPECT_EQ(reader.wait_exit(30000), 0) << reader.output();
    std::string errors;
    EXPECT_TRUE(decodes_cleanly(back, &errors)) << errors;
    EXPECT_GE(video_dts(back).size(), 50u);
    // What the engine played from nginx: pictures with the publisher's parameter sets, and sound.
    const flv_facts want = facts_of(media().flv);
    std::vector<mec_test::app_pack> frames;
    for (const auto &p : eng.app.packs(play, "video"))
        if (is_frame(p)) frames.push_back(p);
    ASSERT_GE(frames.size(), 25u) << log->all();
    EXPECT_EQ(test_support::to_hex(frames.back().sps), test_support::to_hex(want.sps));
    EXPECT_FALSE(eng.app.packs(play, "audio").empty());
    // A second publisher of "y": nginx refuses it, and its chl closes.
    const int64_t dup = eng.chl("{src:[{url:'" + camera_url() + "'}],dst:[{url:'" + ng.url("y") + "'}]}");
    ASSERT_GE(dup, 1024) << log->all();
    EXPECT_TRUE(test_support::eventually([&] { return !close_codes(dup).empty(); })) << log->all();
    EXPECT_TRUE(close_codes(push).empty());
    pub.stop();
}

// A source whose server never answers: nothing listening, or a listener that says nothing until
// the handshake's deadline. Both chls close with "network.connect.failed".
TEST_F(FrtmpInterop, ServerThatNeverAnswers) {
    static const frtmp_test_hooks hooks{500, 0};
    frtmp__set_test_hooks(&hooks);
    ASSERT_TRUE(start_engine()) << log->all();
    frtmp_test::silent_listener quiet;
    const test_support::held_loopback_port nobody;
    const int64_t a =
        eng.chl("{src:[{url:'" + quiet.url("/live/q") + "'}],dst:[{url:'data:/',type:'video/h264'}]}");
    const int64_t b = eng.chl("{src:[{url:'rtmp://127.0.0.1:" + std::to_string(nobody.port()) +
                              "/live/q'}],dst:[{url:'data:/',type:'video/h264'}]}");
    ASSERT_GE(a, 1024) << log->all();
    ASSERT_GE(b, 1024) << log->all();
    ASSERT_TRUE(test_support::eventually([&] { return !close_codes(a).empty() && !close_codes(b).empty(); }))
        << log->all();
    EXPECT_EQ(close_codes(a), std::vector<std::string>{"network.connect.failed"});
    EXPECT_EQ(close_codes(b), std::vector<std::string>{"network.connect.failed"});
}

// A stream played from nginx and recorded into an MP4 file that ffprobe and ffmpeg read cleanly.
TEST_F(FrtmpInterop, RtmpToMp4) {
    ASSERT_TRUE(media().publisher()) << "ffmpeg could not make the publisher's media";
    test_support::require("nginx");
    nginx_peer ng(dir);
    ASSERT_TRUE(test_support::wait_port(ng.rtmp_port, *ng.proc)) << ng.proc->output();
    ASSERT_TRUE(start_engine()) << log->all();
    process pub("ffmpeg -v error -re -i " + shq(media().flv) + " -c copy -f flv " + ng.url("m"),
                dir.file("pub.log"), 30);
    ASSERT_TRUE(
        test_support::eventually([&] { return ng.stat().find("<name>m</name>") != std::string::npos; }));
    const std::string mp4 = dir.file("r.mp4");
    const int64_t id = eng.chl("{src:[{url:'" + ng.url("m") + "'}],dst:[{url:'file://" + mp4 + "'}]}");
    ASSERT_GE(id, 1024) << log->all();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(mec_chl_destroy(eng.engine, id), 0);
    pub.stop();
    int rc = 0;
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shq(mp4) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << probe;
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    // Every frame decodes, and the pictures are a run of the publisher's from a key frame on. The
    // recorder starts its file with the first sample of either kind, so that its first video
    // samples come out shifted by a part of a frame, which ffmpeg's frame-rate based output time
    // base cannot hold: the frames are decoded with their own time stamps.
    const std::string own_times = " -fps_mode passthrough -enc_time_base:v 1:1000 ";
    int drc = 0;
    const std::string errors =
        run("ffmpeg -v error -xerror -i " + shq(mp4) + own_times + "-f null - 2>&1", &drc);
    EXPECT_EQ(drc, 0) << errors;
    EXPECT_TRUE(errors.empty()) << errors;
    const auto dts = video_dts(mp4);
    EXPECT_GE(dts.size(), 50u);
    for (size_t i = 1; i < dts.size(); ++i) EXPECT_GT(dts[i], dts[i - 1]) << i;
    std::vector<std::string> got;
    for (const auto &line : test_support::lines_of(
             run("ffmpeg -v error -i " + shq(mp4) + " -map 0:v" + own_times + "-f framemd5 - 2>/dev/null"))) {
        if (line.empty() || line[0] == '#') continue;
        std::string h = line.substr(line.rfind(',') + 1);
        h.erase(0, h.find_first_not_of(' '));
        got.push_back(h);
    }
    const auto src = file_test::frame_hashes(media().flv);
    ASSERT_GE(got.size(), 50u);
    EXPECT_NE(std::search(src.begin(), src.end(), got.begin(), got.end()), src.end())
        << "the " << got.size() << " pictures are not a run of the publisher's";
}

// ---- B pictures ---------------------------------------------------------------------------------

// The video packets of a file in decoding order: their presentation times (ms).
std::vector<int64_t> video_pts(const std::string &path) {
    std::vector<int64_t> out;
    for (auto &l :
         test_support::lines_of(run("ffprobe -v error -select_streams v -show_entries packet=pts_time "
                                    "-of csv=p=0 " +
                                    shq(path))))
        if (!l.empty() && l != "N/A") out.push_back(std::llround(std::atof(l.c_str()) * 1000));
    return out;
}

// Whether the steps from picture to picture (in decoding order) of `part` are a run of those of
// `whole`: the presentation times are kept up to a shift of the time line.
bool steps_are_a_run_of(const std::vector<int64_t> &part, const std::vector<int64_t> &whole) {
    std::vector<int64_t> a, b;
    for (size_t k = 1; k < part.size(); ++k) a.push_back(part[k] - part[k - 1]);
    for (size_t k = 1; k < whole.size(); ++k) b.push_back(whole[k] - whole[k - 1]);
    return !a.empty() && std::search(b.begin(), b.end(), a.begin(), a.end()) != b.end();
}

// Pictures presented out of their decoding order.
size_t reordered(const std::vector<int64_t> &pts) {
    size_t n = 0;
    for (size_t k = 1; k < pts.size(); ++k) n += pts[k] < pts[k - 1];
    return n;
}

// The flash-and-beep offsets of a file (ms), by the measure of the test media's tool.
std::vector<double> sync_offsets(const std::string &file) {
    std::vector<double> out;
    for (const auto &l : test_support::lines_of(run("python3 " + shq(FLASH_BEEP) + " measure " + shq(file))))
        if (l.rfind("offset ", 0) == 0) out.push_back(std::atof(l.c_str() + 7));
    return out;
}

// A publisher as streaming programs send by default (H.264 High with three B pictures in a pyramid,
// AAC 48 kHz stereo, a flash and a beep together once a second) into the engine's port: its
// recording and a player of its chl keep every picture's presentation time, and their sound meets
// the pictures as in the source.
TEST_F(FrtmpInterop, BPicturesKeepTheirPresentationTimes) {
    const std::string v = dir.file("fb.h264"), a = dir.file("fb.aac"), src = dir.file("b.flv");
    int rc = 0;
    run("python3 " + shq(FLASH_BEEP) + " make --video " + shq(v) + " --audio " + shq(a) +
            " --seconds 4 --rate 32000 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    run("ffmpeg -v error -y -framerate 25 -i " + shq(v) + " -i " + shq(a) +
            " -c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -f flv " +
            shq(src) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const auto want = video_pts(src);
    ASSERT_EQ(want.size(), 100u);
    ASSERT_GE(reordered(want), 20u) << "the source has no B pictures";
    const auto want_sync = sync_offsets(src);
    ASSERT_GE(want_sync.size(), 3u);

    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    const std::string mp4 = dir.file("b.mp4"), played = dir.file("played.flv");
    const int64_t id = eng.chl("{name:'/live/b',keep:1,dst:[{url:'file://" + mp4 + "'}]}");
    ASSERT_GE(id, 1024) << log->all();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/b";
    // The player waits on the kept chl before the publication begins, and takes its first 3 s (one
    // that came once the publication ran might come after the 4 s of it on a busy machine, where
    // ffmpeg takes seconds to start: it then waited on the kept chl until it was killed).
    process player("ffmpeg -v error -y -i " + url + " -t 3 -c copy -f flv " + shq(played), dir.file("pl.log"),
                   60);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto &e : eng.app.events("notify", "create"))
                if (e.params.find("rtmp_server_play") != std::string::npos) return true;
            return !player.running();
        },
        60000))
        << log->all();
    process pub("ffmpeg -v error -re -i " + shq(src) + " -c copy -f flv " + url, dir.file("pub.log"), 30);
    EXPECT_EQ(pub.wait_exit(30000), 0) << pub.output();
    EXPECT_EQ(player.wait_exit(30000), 0) << player.output();
    EXPECT_EQ(mec_chl_destroy(eng.engine, id), 0);

    struct table_case {
        const char *name;
        std::string file;
        size_t at_least;  // pictures
    } cases[] = {{"recording", mp4, 95}, {"player", played, 30}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto got = video_pts(tc.file);
        ASSERT_GE(got.size(), tc.at_least);
        EXPECT_GE(reordered(got), got.size() / 5);
        EXPECT_TRUE(steps_are_a_run_of(got, want)) << "presentation times changed";
        std::string errors;
        EXPECT_TRUE(decodes_cleanly(tc.file, &errors)) << errors;
        // Sound with the pictures as in the source: within a 5 ms step of the measure and an AAC
        // frame's rounding to whole milliseconds.
        const auto sync = sync_offsets(tc.file);
        ASSERT_GE(sync.size(), 2u);
        for (double o : sync) EXPECT_NEAR(o, want_sync[0], 10.0);
    }
}

// An SPS without its VUI, as camera encoders often write it: the same unit (header byte first)
// up to its vui_parameters_present_flag, which becomes 0. Empty when the unit is not an SPS this
// reads (4:2:0 or 4:0:0 without scaling matrices, as x264 writes by default).
std::string sps_without_vui(const std::string &sps) {
    std::vector<uint8_t> rbsp;
    for (size_t i = 1, zeros = 0; i < sps.size(); ++i) {
        const auto b = static_cast<uint8_t>(sps[i]);
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    size_t pos = 0;
    bool bad = false;
    auto bit = [&]() -> uint64_t {
        if (pos >= rbsp.size() * 8) {
            bad = true;
            return 0;
        }
        const uint64_t v = (rbsp[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return v;
    };
    auto bits = [&](int n) {
        uint64_t v = 0;
        while (n--) v = (v << 1) | bit();
        return v;
    };
    auto ue = [&]() {
        int n = 0;
        while (!bad && !bit()) ++n;
        return (uint64_t{1} << n) - 1 + bits(n);
    };
    if (sps.empty() || (sps[0] & 0x1F) != 7) return "";
    const uint64_t profile = bits(8);
    bits(16);  // constraint flags, level
    ue();      // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128) {
        if (ue() == 3) bit();  // chroma_format_idc, separate_colour_plane_flag
        ue();                  // bit depths
        ue();
        bit();
        if (bit()) return "";  // scaling matrices: not read here
    }
    ue();  // log2_max_frame_num_minus4
    const uint64_t poc = ue();
    if (poc == 0) {
        ue();
    } else if (poc == 1) {
        bit();
        ue();
        ue();
        for (uint64_t n = ue(); n-- && !bad;) ue();
    }
    ue();               // max_num_ref_frames
    bit();              // gaps_in_frame_num_value_allowed_flag
    ue();               // width
    ue();               // height
    if (!bit()) bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    bit();              // direct_8x8_inference_flag
    if (bit())
        for (int k = 0; k < 4; ++k) ue();  // cropping
    if (bad) return "";
    // The bits so far, the flag at 0, then the RBSP's stop bit, with emulation prevention.
    file_test::bit_writer w;
    for (size_t k = 0; k < pos; ++k) w.bits((rbsp[k / 8] >> (7 - k % 8)) & 1, 1);
    w.bits(0, 1);
    return sps.substr(0, 1) + w.finish();
}

// The AVC decoder configuration of a video sequence header with its first SPS replaced.
std::vector<uint8_t> with_sps(const std::vector<uint8_t> &header, const std::string &sps) {
    const size_t old_len = (size_t(header[11]) << 8) | header[12];
    std::vector<uint8_t> out(header.begin(), header.begin() + 11);
    out.push_back(static_cast<uint8_t>(sps.size() >> 8));
    out.push_back(static_cast<uint8_t>(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), header.begin() + 13 + old_len, header.end());
    return out;
}

// Whether ffmpeg's words speak of time stamps ("Invalid timestamps", "Non-monotonous DTS", "pts <
// dts" and the like). Its decoder's note that it met more reordering than it assumed ("Increasing
// reorder buffer") is about the SPS, which states none here.
bool says_timestamps(const std::string &said) {
    std::string low = said;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *w : {"timestamp", "dts", "pts"})
        if (low.find(w) != std::string::npos) return true;
    return false;
}

// A tag's composition time (bytes 2-4 of an AVC video body, signed).
int32_t cts_of(const flv::tag &t) {
    const uint32_t v = (uint32_t(t.body[2]) << 16) | (uint32_t(t.body[3]) << 8) | t.body[4];
    return static_cast<int32_t>(v << 8) >> 8;
}

// A publisher's pictures with three B pictures in a pyramid whose SPS has no VUI (x264's, rewritten:
// it states no reordering): every video tag each player gets, one from the start and one that joins
// mid-stream, has its decoding time at or before its presentation time and rising, from its first
// picture; the presentation times are the source's; ffmpeg copies each player's stream into MP4
// and MKV without a word about time stamps.
TEST_F(FrtmpInterop, BPicturesWithoutStatedReorderingNeverDecodeAfterPresentation) {
    const std::string v = dir.file("nv.h264"), a = dir.file("nv.aac"), x264 = dir.file("x264.flv"),
                      src = dir.file("nv.flv");
    int rc = 0;
    run("python3 " + shq(FLASH_BEEP) + " make --video " + shq(v) + " --audio " + shq(a) +
            " --seconds 16 --rate 32000 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    run("ffmpeg -v error -y -framerate 25 -i " + shq(v) + " -i " + shq(a) +
            " -c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -f flv " +
            shq(x264) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    std::vector<flv::tag> tags;
    ASSERT_TRUE(flv::read_file(x264, &tags));
    flv::writer out;
    ASSERT_TRUE(out.open(src));
    bool rewritten = false;
    for (auto &t : tags) {
        if (t.type == flv::tag_video && flv::is_video_header(t.body.data(), t.body.size()) && !rewritten) {
            const size_t len = (size_t(t.body[11]) << 8) | t.body[12];
            const std::string sps =
                sps_without_vui(std::string(t.body.begin() + 13, t.body.begin() + 13 + len));
            ASSERT_FALSE(sps.empty()) << "x264's SPS was not read";
            h264_sps_info info{};
            ASSERT_EQ(mfmt_video_h264_decode_sps(sps.data(), sps.size(), &info), 0);
            ASSERT_EQ(info.max_num_reorder_frames, -1) << "the SPS still states its reordering";
            t.body = with_sps(t.body, sps);
            rewritten = true;
        }
        ASSERT_TRUE(out.write(t.type, t.ts, t.body.data(), t.body.size()));
    }
    out.close();
    ASSERT_TRUE(rewritten);
    const auto want = video_pts(src);
    ASSERT_EQ(want.size(), 400u);
    ASSERT_GE(reordered(want), 80u) << "the source has no B pictures";

    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    ASSERT_GE(eng.chl("{name:'/live/nv',keep:1,dst:[{url:'data:/',type:'video/h264;audio/aac'}]}"), 1024)
        << log->all();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/nv";
    // Long enough for both players on a busy machine; stopped once they are through.
    process pub("ffmpeg -v error -re -i " + shq(src) + " -c copy -f flv " + url, dir.file("pub.log"), 40);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto &e : eng.app.events("notify", "create"))
                if (e.params.find("rtmp_server_publish") != std::string::npos) return true;
            return false;
        },
        10000))
        << log->all();
    const std::string early = dir.file("early.flv"), late = dir.file("late.flv");
    // Each packet written as it comes: the file tells how far the player got.
    process first("ffmpeg -v warning -y -i " + url + " -t 3 -c copy -flush_packets 1 -f flv " + shq(early),
                  dir.file("early.log"), 30);
    // The second player comes once the first has had a second of pictures.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            std::vector<flv::tag> got;
            return flv::read_file(early, &got) && !got.empty() && got.back().ts >= 1000;
        },
        20000))
        << first.output();
    process second("ffmpeg -v warning -y -i " + url + " -t 2 -c copy -f flv " + shq(late),
                   dir.file("late.log"), 30);
    EXPECT_EQ(first.wait_exit(30000), 0) << first.output();
    EXPECT_EQ(second.wait_exit(30000), 0) << second.output();
    pub.stop();
    struct table_case {
        const char *name;
        std::string file;
        process *player;
        size_t at_least;  // pictures
    } cases[] = {{"from the start", early, &first, 50}, {"mid-stream", late, &second, 30}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_FALSE(says_timestamps(tc.player->output())) << tc.player->output();
        std::vector<flv::tag> got;
        ASSERT_TRUE(flv::read_file(tc.file, &got));
        size_t pictures = 0, sounds = 0;
        int64_t last = -1, last_sound = -1;
        for (const auto &t : got) {
            // The sound's frames rise too (none from before the first picture at 0).
            if (t.type == flv::tag_audio && t.body.size() > 1 && t.body[1] == 1) {
                EXPECT_GT(int64_t(t.ts), last_sound) << "sound frame " << sounds;
                last_sound = t.ts;
                ++sounds;
            }
            if (t.type != flv::tag_video || t.body.size() < 5 || t.body[1] != 1) continue;
            SCOPED_TRACE(pictures);
            EXPECT_GE(cts_of(t), 0);
            EXPECT_GT(int64_t(t.ts), last);
            last = t.ts;
            ++pictures;
        }
        EXPECT_GE(sounds, tc.at_least);
        EXPECT_GE(pictures, tc.at_least);
        EXPECT_TRUE(steps_are_a_run_of(video_pts(tc.file), want)) << "presentation times changed";
        for (const char *kind : {"mp4", "mkv"}) {
            const std::string copy = dir.file(std::string(tc.name[0] == 'f' ? "early." : "late.") + kind);
            const std::string said =
                run("ffmpeg -v warning -y -i " + shq(tc.file) + " -c copy " + shq(copy) + " 2>&1", &rc);
            EXPECT_EQ(rc, 0) << kind << ": " << said;
            EXPECT_FALSE(says_timestamps(said)) << kind << ": " << said;
        }
    }
}

// ---- fan-out ----------------------------------------------------------------------------------

// The program `timeout` runs for a peer: the process whose parent it is (0 when none).
pid_t child_of(pid_t pid) {
    pid_t found = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) continue;
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            std::getline(f, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream is(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            is >> state >> parent;
            if (parent == pid) found = p;
        }
        closedir(d);
    }
    return found;
}

std::string key_flags(const std::string &path) {
    std::string flags;
    for (auto &l : test_support::lines_of(
             run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + shq(path))))
        if (!l.empty()) flags.push_back(l[0] == 'K' ? 'K' : '.');
    return flags;
}

// `players` ffmpeg players of the camera's chl, one of them stopped (SIGSTOP) for `stop_s` seconds
// `stop_after_s` seconds into its recording of `record_s` seconds. The others get their frames
// without a gap; the stopped one resumes at a key frame and decodes cleanly; nobody pauses the
// camera.
void fanout(FrtmpInterop &t, int players, int stop_after_s, int stop_s, int record_s) {
    test_support::require("ffmpeg");
    // Small socket send buffers: what a stopped player does not read stays with the module, which
    // then warns of the overload and discards for that player.
    static const frtmp_test_hooks hooks{0, 65536};
    frtmp__set_test_hooks(&hooks);
    ASSERT_TRUE(t.start_camera(true));
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(t.start_engine(port)) << t.log->all();
    const int64_t id = t.eng.chl("{name:'/live/cam',keep:1,src:[{url:'" + t.camera_url() + "'}]}");
    ASSERT_GE(id, 1024) << t.log->all();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    std::vector<std::unique_ptr<process>> ff(players);
    std::vector<std::string> outs;
    for (int i = 0; i < players; ++i) outs.push_back(t.dir.file("p" + std::to_string(i) + ".flv"));
    // Each start waits until the players so far have their channels (the app hears of each).
    const auto start = [&](int i) {
        // The player to be stopped keeps little in its socket: what it does not read stays with
        // us. It records for its stop too: the gap counts in its time.
        const std::string small = i == 0 ? "-recv_buffer_size 16384 " : "";
        const int seconds = i == 0 ? record_s + stop_s : record_s;
        ff[i] = std::make_unique<process>("ffmpeg -v error -y " + small + "-i " + url + " -t " +
                                              std::to_string(seconds) + " -c copy -f flv " + shq(outs[i]),
                                          t.dir.file("p" + std::to_string(i) + ".log"), seconds + 60);
    };
    const auto playing = [&](int n) {
        return test_support::eventually(
            [&] {
                size_t k = 0;
                for (const auto &e : t.eng.app.events("notify", "create"))
                    k += e.params.find("rtmp_server_play") != std::string::npos;
                return k == static_cast<size_t>(n);
            },
            20000);
    };
    // The players that read first, then the one to be stopped, so that it stops `stop_after_s`
    // seconds into its own recording (started with the others, it had recorded its seconds before
    // they all played on a busy machine, and it ended before the gap).
    for (int i = 1; i < players; ++i) start(i);
    ASSERT_TRUE(playing(players - 1)) << t.log->all();
    start(0);
    ASSERT_TRUE(playing(players)) << t.log->all();
    // Its first key frame has gone out; then it stops reading for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + stop_after_s * 1000));
    const pid_t stopped = child_of(ff[0]->pid);
    ASSERT_GT(stopped, 0) << ff[0]->output();
    // Stopped for `stop_s` seconds and until the module has discarded for it, which it does once
    // more is left for the player than it holds (512 KiB, besides the sockets' buffers: some 2.7 s
    // of the camera's 2 Mbit/s), asking the camera for a key frame to go on from.
    std::string cam;  // what the camera printed
    const auto asked_key = [&] {
        bool asked = false;
        for (std::string l; !(l = t.camera.wait_line("", 20)).empty();) {
            cam += l + "\n";
            asked = asked || l.find("\"sub\":\"idr\"") != std::string::npos;
        }
        return asked;
    };
    asked_key();  // the players' own starts
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(stop_s));
    EXPECT_TRUE(test_support::eventually(asked_key, 60000)) << "no key frame asked for with a player stopped";
    kill(stopped, SIGCONT);
    for (int i = 0; i < players; ++i)
        EXPECT_EQ(ff[i]->wait_exit((record_s + stop_s + 40) * 1000), 0) << ff[i]->output();
    for (int i = 1; i < players; ++i) {
        SCOPED_TRACE(i);
        const auto dts = video_dts(outs[i]);
        ASSERT_GE(dts.size(), 25u * static_cast<size_t>(record_s) / 2);
        // The frames of its span (25 a second) that it got.
        const double want = static_cast<double>(dts.back() - dts.front()) / 40.0 + 1;
        EXPECT_GE(static_cast<double>(dts.size()), want * 0.98);
        int64_t gap = 0;
        for (size_t k = 1; k < dts.size(); ++k) gap = std::max(gap, dts[k] - dts[k - 1]);
        EXPECT_LE(gap, 500);
    }
    // The stopped player: its stream goes on at a key frame after the gap, and decodes cleanly.
    std::string errors;
    EXPECT_TRUE(decodes_cleanly(outs[0], &errors)) << errors;
    const auto dts = video_dts(outs[0]);
    const std::string flags = key_flags(outs[0]);
    ASSERT_EQ(dts.size(), flags.size());
    size_t gaps = 0;
    for (size_t k = 1; k < dts.size(); ++k) {
        if (dts[k] - dts[k - 1] <= 100) continue;
        ++gaps;
        EXPECT_EQ(flags[k], 'K') << "frame " << k << " after a gap of " << dts[k] - dts[k - 1] << " ms";
    }
    EXPECT_GE(gaps, 1u) << "the stopped player lost nothing";
    // The camera heard of key frames, never of a pause.
    for (int k = 0; k < 10000; ++k) {
        const std::string l = t.camera.wait_line("", 50);
        if (l.empty()) break;
        cam += l + "\n";
    }
    EXPECT_EQ(cam.find("\"sub\":\"pause\""), std::string::npos) << cam;
}

TEST_F(FrtmpInterop, FanOutWithAStalledPlayer) {
    fanout(*this, 3, 1, 3, 8);
}

class SlowFrtmpFanout : public FrtmpInterop {};
TEST_F(SlowFrtmpFanout, TenPlayersOneStoppedTenSeconds) {
    fanout(*this, 10, 2, 10, 18);
}

// ---- many connections ---------------------------------------------------------------------------

size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed the socket (a read gives the end, or an error).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char b[64];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

class SlowFrtmpConnections : public FrtmpInterop {
  protected:
    // Room for a crowd (2400 descriptors), then the camera, and the engine on `port` with a chl of it.
    void start_for_crowd(uint16_t port) {
        ASSERT_GE(test_support::raise_fd_limit(4096), 2400u) << "needs 2400 descriptors";
        ASSERT_TRUE(start_camera());
        ASSERT_TRUE(start_engine(port)) << log->all();
        const int64_t id = eng.chl("{name:'/live/cam',keep:1,src:[{url:'" + camera_url() + "'}]}");
        ASSERT_GE(id, 1024) << log->all();
    }
};

// A crowd of 1000 connections that say nothing and 100 that send their handshake a byte every
// 10 s fills the engine's poll (1024 sockets), and ffmpeg then plays: it gets every frame at its
// rate from the start, for the oldest connection still in its handshake makes way for it. Every
// one of the crowd is closed by its handshake's deadline (10 s) or earlier, when it made way, and
// the engine's descriptors come back to what they were.
TEST_F(SlowFrtmpConnections, CrowdMakesWayForAPlayer) {
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(start_for_crowd(port));
    const size_t before = open_descriptors();
    const auto t0 = std::chrono::steady_clock::now();
    // Connected a few at a time, as clients come: a flood beyond the listener's backlog would
    // leave connections half open on our side for a while.
    std::vector<int> crowd;
    std::vector<int64_t> arrived_ms;
    for (int i = 0; i < 1100; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        crowd.push_back(fd);
        arrived_ms.push_back(test_support::ms_since(t0));
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t slow_from = 1000;
    const std::string out = dir.file("play.flv");
    const int record_s = 20;
    process ff("ffmpeg -v error -y -i rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam -t " +
                   std::to_string(record_s) + " -c copy -f flv " + shq(out),
               dir.file("ff.log"), 90);
    // The slow ones: C0 and then C1 a byte at a time, 10 s apart, until they are closed (bounded).
    std::vector<int64_t> closed_ms(crowd.size(), -1);
    int64_t next_byte_ms = 0;
    bool first_byte = true;
    while (test_support::ms_since(t0) < 60000) {
        const int64_t now = test_support::ms_since(t0);
        if (now >= next_byte_ms) {
            const char b = first_byte ? 3 : 0;
            for (size_t i = slow_from; i < crowd.size(); ++i)
                if (closed_ms[i] < 0 && send(crowd[i], &b, 1, MSG_NOSIGNAL) != 1) closed_ms[i] = now;
            first_byte = false;
            next_byte_ms += 10000;
        }
        size_t open = 0;
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (closed_ms[i] < 0 && closed_by_peer(crowd[i])) closed_ms[i] = now;
            open += closed_ms[i] < 0;
        }
        if (!open) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::count(closed_ms.begin(), closed_ms.end(), -1), 0);
    size_t made_way = 0;
    int64_t latest = 0;
    for (size_t i = 0; i < crowd.size(); ++i) {
        if (closed_ms[i] < 0) continue;
        const int64_t held = closed_ms[i] - arrived_ms[i];
        made_way += held < 9000;
        latest = std::max(latest, held);
    }
    // Those beyond the poll's room (and the player's place) made way early; the rest kept their
    // slot to their handshake's deadline, not to the 30 s of an unopened connection.
    EXPECT_LE(made_way, 100u);
    EXPECT_LT(latest, 25000);
    for (int fd : crowd) close(fd);
    EXPECT_EQ(ff.wait_exit(60000), 0) << ff.output();
    const auto dts = video_dts(out);
    // The frames of its span (25 a second), every one of them.
    ASSERT_GE(dts.size(), 25u * record_s / 2) << ff.output();
    EXPECT_GE(static_cast<double>(dts.size()),
              (static_cast<double>(dts.back() - dts.front()) / 40.0 + 1) * 0.98);
    int64_t gap = 0;
    for (size_t k = 1; k < dts.size(); ++k) gap = std::max(gap, dts[k] - dts[k - 1]);
    EXPECT_LE(gap, 500);
    EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() <= before; }, 10000))
        << open_descriptors() << " descriptors, " << before << " before";
}

// Reads away what the peer sent; true once it closed the socket.
bool drained_and_closed(int fd) {
    char b[4096];
    for (int k = 0; k < 64; ++k) {
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// A crowd of 1100 that finish their handshake at once and then send their connect command a byte
// a second fills the engine's poll (1024 sockets). Players come one after another meanwhile: each
// plays within 5 s, for the oldest of the crowd makes way for it. The rest of the crowd is closed
// by the open deadline (30 s), and the engine's descriptors come back to what they were.
TEST_F(SlowFrtmpConnections, CrowdPastTheHandshakeMakesWayForPlayers) {
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(start_for_crowd(port));
    const size_t before = open_descriptors();
    const auto t0 = std::chrono::steady_clock::now();
    // C0, C1 and C2 in one write (the plain handshake), a few clients at a time.
    const std::string hand = [] {
        std::string b(1 + 2 * 1536, '\0');
        b[0] = 3;
        return b;
    }();
    std::vector<int> crowd;
    for (int i = 0; i < 1100; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(send(fd, hand.data(), hand.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hand.size())) << i;
        crowd.push_back(fd);
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The connect command's chunk, a byte a second: its header, then the start of its body.
    const std::string connect = std::string("\x03\x00\x00\x00\x00\x01\x00\x14\x00\x00\x00\x00", 12) +
                                std::string(
                                    "\x02\x00\x07"
                                    "connect"
                                    "\x00\x3f\xf0\x00\x00\x00\x00\x00\x00\x03",
                                    20);
    std::vector<int64_t> closed_ms(crowd.size(), -1);
    std::atomic<bool> done{false};
    std::mutex lock;
    std::thread trickle([&] {
        for (size_t at = 0; !done && at < connect.size(); ++at) {
            {
                std::lock_guard<std::mutex> g(lock);
                const int64_t now = test_support::ms_since(t0);
                for (size_t i = 0; i < crowd.size(); ++i) {
                    if (closed_ms[i] < 0 && drained_and_closed(crowd[i])) closed_ms[i] = now;
                    if (closed_ms[i] < 0 && send(crowd[i], &connect[at], 1, MSG_NOSIGNAL) != 1)
                        closed_ms[i] = now;
                }
            }
            for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto players = [&] {
        size_t n = 0;
        for (const auto &e : eng.app.events("notify", "create"))
            n += e.params.find("rtmp_server_play") != std::string::npos;
        return n;
    };
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::string out = dir.file("play" + std::to_string(k) + ".flv");
        const size_t had = players();
        process ff("ffmpeg -v error -y -i " + url + " -t 2 -c copy -f flv " + shq(out),
                   dir.file("ff" + std::to_string(k) + ".log"), 60);
        EXPECT_TRUE(test_support::eventually([&] { return players() > had; }, 5000)) << ff.output();
        EXPECT_EQ(ff.wait_exit(30000), 0) << ff.output();
        EXPECT_GE(video_dts(out).size(), 25u);
    }
    done = true;
    trickle.join();
    // The rest of the crowd goes at its open deadline (bounded wait).
    size_t open = crowd.size();
    while (open && test_support::ms_since(t0) < 60000) {
        open = 0;
        const int64_t now = test_support::ms_since(t0);
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (closed_ms[i] < 0 && drained_and_closed(crowd[i])) closed_ms[i] = now;
            open += closed_ms[i] < 0;
        }
        if (open) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(open, 0u);
    for (int fd : crowd) close(fd);
    EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() <= before; }, 10000))
        << open_descriptors() << " descriptors, " << before << " before";
}

// ---- the servers people run ----------------------------------------------------------------------

// node-media-server, an RTMP server in Node.js from the npm registry: scripts/bootstrap installs it
// into the user's cache (MLIB_NPM_DIR names another folder). It runs with its RTMP listener alone,
// on a free loopback port, with its data in the test's folder.
std::string npm_dir() {
    if (const char *d = std::getenv("MLIB_NPM_DIR"); d && *d) return d;
    if (const char *c = std::getenv("XDG_CACHE_HOME"); c && *c) return std::string(c) + "/mlib/npm";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/mlib/npm";
}

struct nms_peer {
    uint16_t port = test_support::free_loopback_port();
    std::string log;
    std::unique_ptr<process> proc;
    explicit nms_peer(const test_support::temp_dir &dir) : log(dir.file("nms.log")) {
        const std::string conf = dir.file("nms.json");
        test_support::write_file(conf, "{\"bind\":\"127.0.0.1\",\"rtmp\":{\"port\":" + std::to_string(port) +
                                           "},\"store\":{\"path\":\"" + dir.file("nms-data") + "\"}}\n");
        proc = std::make_unique<process>("node " + shq(app()) + " -c " + shq(conf), log, 90);
    }
    static std::string app() { return npm_dir() + "/node_modules/node-media-server/bin/app.js"; }
    std::string url(const std::string &name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }
    // Whether it took a publisher of the name (its log says so).
    bool publishing(const std::string &name) const {
        std::ifstream f(log);
        std::stringstream all;
        all << f.rdbuf();
        return all.str().find("start push /live/" + name) != std::string::npos;
    }
};

// The engine publishes the camera to node-media-server, nginx-rtmp and its own RTMP port, and plays
// from each what ffmpeg publishes there into a chl of its own port: ffmpeg plays back both from
// every server, pictures and sound that decode cleanly. The client names its app 'live', which
// node-media-server needs (it refuses 'live/' as a stream path).
TEST_F(FrtmpInterop, EnginePushesToAndPullsFromTheServersPeopleRun) {
    ASSERT_TRUE(media().publisher()) << "ffmpeg could not make the publisher's media";
    test_support::require("nginx");
    test_support::require("node");
    test_support::require("curl");
    ASSERT_TRUE(test_support::exists(nms_peer::app()))
        << nms_peer::app() << " is not installed (scripts/bootstrap installs it)";
    nginx_peer ng(dir);
    nms_peer nms(dir);
    ASSERT_TRUE(test_support::wait_port(ng.rtmp_port, *ng.proc)) << ng.proc->output();
    ASSERT_TRUE(test_support::wait_port(nms.port, *nms.proc)) << nms.proc->output();
    ASSERT_TRUE(start_camera());
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    const std::string own = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/";
    // Our own server's end of each direction: the chls that take the publications.
    for (const char *name : {"in", "up"})
        ASSERT_GE(eng.chl(std::string("{name:'/live/") + name +
                          "',keep:1,dst:[{url:'data:/',type:'video/h264;audio/aac'}]}"),
                  1024)
            << log->all();
    auto own_publishing = [&](const std::string &name) {
        for (const auto &e : eng.app.events("notify", "create"))
            if (e.params.find("rtmp_server_publish") != std::string::npos &&
                e.params.find("/live/" + name) != std::string::npos)
                return true;
        return false;
    };
    struct server {
        const char *name;
        std::function<std::string(const std::string &)> url;
        std::function<bool(const std::string &)> publishing;
    };
    const server servers[] = {
        {"node-media-server", [&](const std::string &n) { return nms.url(n); },
         [&](const std::string &n) { return nms.publishing(n); }},
        {"nginx-rtmp", [&](const std::string &n) { return ng.url(n); },
         [&](const std::string &n) { return ng.stat().find("<name>" + n + "</name>") != std::string::npos; }},
        {"ours", [&](const std::string &n) { return own + n; }, own_publishing},
    };
    // ffmpeg publishes to every server; the engine pushes the camera to each.
    std::vector<std::unique_ptr<process>> publishers;
    for (const auto &s : servers) {
        publishers.push_back(std::make_unique<process>(
            "ffmpeg -v error -re -stream_loop 3 -i " + shq(media().flv) + " -c copy -f flv " + s.url("in"),
            dir.file(std::string("pub-") + s.name + ".log"), 60));
        ASSERT_GE(eng.chl("{src:[{url:'" + camera_url() + "'}],dst:[{url:'" + s.url("up") + "'}]}"), 1024)
            << s.name << log->all();
    }
    // Once a server has both publications, the engine plays its "in" into a chl of its own port,
    // and ffmpeg plays back that chl and the server's "up".
    std::vector<std::unique_ptr<process>> players;
    std::vector<std::string> outs;
    for (const auto &s : servers) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(test_support::eventually([&] { return s.publishing("in") && s.publishing("up"); }, 20000))
            << log->all();
        const std::string relay = std::string("from-") + s.name;
        ASSERT_GE(eng.chl("{name:'/live/" + relay + "',keep:1,src:[{url:'" + s.url("in") + "'}]}"), 1024)
            << log->all();
        for (const std::string &from : {s.url("up"), own + relay}) {
            outs.push_back(dir.file("back" + std::to_string(outs.size()) + ".flv"));
            players.push_back(std::make_unique<process>(
                "ffmpeg -v error -y -i " + from + " -t 2 -c copy -f flv " + shq(outs.back()),
                dir.file("play" + std::to_string(outs.size()) + ".log"), 40));
        }
    }
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(std::string(servers[i / 2].name) +
                     (i % 2 ? ", pulled by the engine" : ", pushed by the engine"));
        EXPECT_EQ(players[i]->wait_exit(40000), 0) << players[i]->output() << log->all();
        std::string errors;
        EXPECT_TRUE(decodes_cleanly(outs[i], &errors)) << errors;
        const std::string codecs =
            run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shq(outs[i]));
        EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
        EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
        EXPECT_GE(video_dts(outs[i]).size(), 25u);
    }
    for (auto &p : publishers) p->stop();
}

}  // namespace
