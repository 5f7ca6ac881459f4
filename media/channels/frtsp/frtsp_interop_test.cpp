// The RTSP family on the engine's roads, against real peers on loopback: the engine as a server
// that ffmpeg and GStreamer play a camera's chl from (UDP, TCP, HTTP) and that ffmpeg records
// into; the engine as a client of GStreamer's RTSP server (playing, refused for want of credentials),
// recording a camera into ffmpeg; and a relay from GStreamer through the engine to ffmpeg. Every
// peer runs under a time limit and is stopped by its own process id; media is made at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "fmp4/_fmp4.h"
#include "frtdp/_frtdp.h"
#include "frtmp/_frtmp.h"
#include "frtsp/_frtsp.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mmec/fmea/fmea.h"
#include "tools/rtsp/interop/rtsp_media_fixture.h"

namespace {

using file_test::packet_times;
using test_support::run;
using test_support::shq;
using process = test_support::peer_process;

const char kCameraId[] = "3camera00000000000000000000000000";

// The hashes of a file's decoded pictures, each picture once (by its own time stamp).
std::vector<std::string> hashes_of(const std::string &file) {
    std::vector<std::string> h;
    for (const auto &line :
         test_support::lines_of(run("ffmpeg -v error -i " + shq(file) +
                                    " -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null"))) {
        if (line.empty() || line[0] == '#') continue;
        std::string x = line.substr(line.rfind(',') + 1);
        x.erase(0, x.find_first_not_of(' '));
        h.push_back(x);
    }
    return h;
}

// The camera's media (H.264 with its parameter sets before every key frame, a key frame a second;
// AAC-LC 16 kHz), made once, and the fixture of the RTSP tools (an MP4 of H.264 and AAC).
struct shared_media {
    test_support::temp_dir dir{"frtsp_interop_media"};
    std::string h264 = dir.file("cam.h264"), adts = dir.file("cam.aac");
    bool camera() {
        if (!camera_tried_) {
            camera_tried_ = true;
            camera_ok_ = file_test::make_h264(h264, "320x240", 5) && file_test::make_adts(adts, 5);
        }
        return camera_ok_;
    }
    // The camera's decoded pictures, three times over (the camera loops its file).
    const std::vector<std::string> &camera_hashes() {
        if (hashes_.empty()) {
            const auto once = hashes_of(h264);
            for (int k = 0; k < 3; ++k) hashes_.insert(hashes_.end(), once.begin(), once.end());
        }
        return hashes_;
    }
    // 10 s of H.264 (its parameter sets only at the start, four slices a picture) and AAC in an
    // MP4 for the relay, and the hashes of its pictures.
    bool relay() {
        if (!relay_tried_) {
            relay_tried_ = true;
            int rc = 0;
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=16000 -t 10 -c:v libx264 -profile:v baseline -bf 0 -g 25 "
                "-keyint_min 25 -sc_threshold 0 -x264-params slices=4 -pix_fmt yuv420p -c:a aac -ac 1 " +
                    shq(relay_mp4) + " 2>&1",
                &rc);
            relay_hashes = hashes_of(relay_mp4);
            relay_ok_ = rc == 0 && relay_hashes.size() == 250;
        }
        return relay_ok_;
    }
    std::string relay_mp4 = dir.file("relay.mp4");
    // 8 s of flash-and-beep media (a white picture and a beep together, once a second), which the
    // camera loops without drift.
    bool flash_beep() {
        if (!flash_tried_) {
            flash_tried_ = true;
            int rc = 0;
            run("python3 " + shq(FLASH_BEEP) + " make --video " + shq(fb_h264) + " --audio " + shq(fb_adts) +
                    " 2>&1",
                &rc);
            flash_ok_ = rc == 0;
        }
        return flash_ok_;
    }
    std::string fb_h264 = dir.file("fb.h264"), fb_adts = dir.file("fb.aac");
    // 32 s of flash-and-beep media in an MP4, for GStreamer's server to serve: a player that
    // joins late under load still has its seconds before the source ends.
    bool flash_beep_mp4() {
        if (!fb_mp4_tried_) {
            fb_mp4_tried_ = true;
            const std::string v = dir.file("fb32.h264"), a = dir.file("fb32.aac");
            int rc = 0;
            run("python3 " + shq(FLASH_BEEP) + " make --seconds 32 --video " + shq(v) + " --audio " + shq(a) +
                    " 2>&1",
                &rc);
            if (rc == 0)
                run("ffmpeg -v error -y -r 25 -i " + shq(v) + " -i " + shq(a) + " -c copy " + shq(fb_mp4) +
                        " 2>&1",
                    &rc);
            fb_mp4_ok_ = rc == 0;
        }
        return fb_mp4_ok_;
    }
    std::string fb_mp4 = dir.file("fb32.mp4");
    // The 8 s of flash-and-beep media in an MP4, as a publisher reads it.
    bool flash_beep_mp4_8s() {
        if (!fb8_tried_) {
            fb8_tried_ = true;
            int rc = 1;
            if (flash_beep())
                run("ffmpeg -v error -y -r 25 -i " + shq(fb_h264) + " -i " + shq(fb_adts) + " -c copy " +
                        shq(fb8_mp4) + " 2>&1",
                    &rc);
            fb8_ok_ = rc == 0;
        }
        return fb8_ok_;
    }
    std::string fb8_mp4 = dir.file("fb8.mp4");
    std::vector<std::string> relay_hashes;
    const rtsp_media::media &fixture() {
        if (!fixture_) fixture_.reset(rtsp_media::make(RTSP_MEDIA_DIR));
        return *fixture_;
    }

  private:
    bool camera_tried_ = false, camera_ok_ = false, relay_tried_ = false, relay_ok_ = false;
    bool flash_tried_ = false, flash_ok_ = false, fb_mp4_tried_ = false, fb_mp4_ok_ = false;
    bool fb8_tried_ = false, fb8_ok_ = false;
    std::vector<std::string> hashes_;
    std::unique_ptr<rtsp_media::media> fixture_;
};
shared_media &media() {
    static shared_media m;
    return m;
}

// A pack with a picture (a slice among its units).
bool is_frame(const mec_test::app_pack &p) {
    for (const auto &n : file_test::split_prefixed(p.data))
        if (!n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5)) return true;
    return false;
}

// The first SPS and PPS of an Annex-B file.
void sets_of(const std::string &path, std::string *sps, std::string *pps) {
    for (const auto &n : file_test::split_annexb(test_support::read_file(path))) {
        if (n.empty()) continue;
        if ((n[0] & 0x1F) == 7 && sps->empty()) *sps = n;
        if ((n[0] & 0x1F) == 8 && pps->empty()) *pps = n;
    }
}

// What ffmpeg says decoding a file, each frame with its own time stamp (a file's millisecond
// stamps need not fall on the frame rate's grid).
std::string decode_errors(const std::string &file, int *rc) {
    return run("ffmpeg -v error -xerror -i " + shq(file) +
                   " -fps_mode passthrough -enc_time_base:v 1:1000 -f null - 2>&1",
               rc);
}

// Whether `got` is a run of `src`.
bool is_run_of(const std::vector<std::string> &got, const std::vector<std::string> &src) {
    return !got.empty() && std::search(src.begin(), src.end(), got.begin(), got.end()) != src.end();
}

// The start time (s) of a file's first stream of a kind ("v" or "a"); -1 when none.
double start_of(const std::string &file, const char *kind) {
    const std::string out =
        run("ffprobe -v error -select_streams " + std::string(kind) +
            " -show_entries packet=pts_time -of csv=p=0 -read_intervals %+#1 " + shq(file));
    for (const auto &l : test_support::lines_of(out))
        if (!l.empty() && l != "N/A") return std::atof(l.c_str());
    return -1;
}

#ifndef GST_RTSP_PEER_PATH
#define GST_RTSP_PEER_PATH ""  // GStreamer's RTSP server library was not found at configure time
#endif

std::string gst_peer() {
    EXPECT_NE(std::string(GST_RTSP_PEER_PATH), "") << "gst_rtsp_peer was not built";
    return GST_RTSP_PEER_PATH;
}

// GStreamer's RTSP server serving an MP4 (the fixture's by default) on /x (with Basic credentials
// when given).
std::unique_ptr<process> serve_fixture(const test_support::temp_dir &dir, uint16_t port,
                                       const std::string &credentials = "", std::string mp4 = "") {
    if (mp4.empty()) mp4 = media().fixture().mp4_16;
    const std::string launch = "( filesrc location=" + mp4 +
                               " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                               "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    auto p = std::make_unique<process>(shq(gst_peer()) + " --port " + std::to_string(port) + " " +
                                           credentials + " --mount /x " + shq(launch),
                                       dir.file("gst_peer.log"), 60);
    return p;
}

class FrtspInterop : public ::testing::Test {
  public:
    void SetUp() override {
        test_support::require("ffmpeg");
        test_support::require("ffprobe");
        log = std::make_unique<test_support::log_capture>();
    }
    void TearDown() override {
        eng.stop();
        if (std::getenv("FRTSP_TEST_LOG") && log) std::fputs(log->all().c_str(), stdout);
        log.reset();
    }
    // The camera program on a loopback port, looping its media (the camera's own, or the files
    // given).
    bool start_camera(const std::string &h264 = "", const std::string &adts = "") {
        if (h264.empty() && !media().camera()) {
            ADD_FAILURE() << "ffmpeg could not make the camera's media";
            return false;
        }
        camera_port = 0;
        if (!camera.start({RTDP_PEER_PATH, "camera", "--id", kCameraId, "--ip", "127.0.0.1", "--port", "0",
                           "--h264", h264.empty() ? media().h264 : h264, "--adts",
                           adts.empty() ? media().adts : adts, "--loop", "--seconds", "300"}))
            return false;
        camera_port = test_support::wait_ready_port(camera);
        return camera_port != 0;
    }
    std::string camera_url() const { return "rtdp://127.0.0.1:" + std::to_string(camera_port) + "/live"; }
    // The engine with the real endpoint, RTSP, rtdp and mp4 families; an RTSP listener on `port`.
    bool start_engine(uint16_t port = 0) {
        const std::string desc =
            "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" + std::to_string(port) +
            "}}}}";
        return eng.start({{0, fmea_factory_entry},
                          {6, frtsp_factory_entry},
                          {7, frtdp_factory_entry},
                          {9, fmp4_factory_entry}},
                         "{vhosts:[{name:'live',type:'all'}]}", desc);
    }
    // GStreamer's server of `mp4` (kept in *server) and the engine with an RTSP listener on `port`,
    // its chl "/live/relay" playing that server.
    void start_relay(const std::string &mp4, uint16_t port, std::unique_ptr<process> *server) {
        const uint16_t gport = test_support::free_loopback_port();
        *server = serve_fixture(dir, gport, "", mp4);
        ASSERT_TRUE(test_support::wait_listening(gport, **server)) << (*server)->output();
        ASSERT_TRUE(start_engine(port)) << log->all();
        ASSERT_GE(eng.chl("{name:'/live/relay',keep:1,src:[{url:'rtsp://127.0.0.1:" + std::to_string(gport) +
                          "/x'}]}"),
                  1024)
            << log->all();
    }
    std::vector<std::string> close_codes(int64_t chl) {
        std::vector<std::string> out;
        for (const auto &e : eng.app.events("close"))
            if (e.chl_id == chl) out.push_back(e.code);
        return out;
    }
    // The camera's lines that hold `text`, from its output so far (bounded).
    std::string camera_lines() {
        std::string all;
        for (int k = 0; k < 20000; ++k) {
            const std::string l = camera.wait_line("", 20);
            if (l.empty()) break;
            all += l + "\n";
        }
        return all;
    }

    test_support::temp_dir dir{"frtsp_interop"};
    test_support::child_program camera;
    uint16_t camera_port = 0;
    file_test::engine_run eng;
    std::unique_ptr<test_support::log_capture> log;
};

// ---- the engine as a server ---------------------------------------------------------------------

struct player_case {
    const char *player;     // "ffmpeg" or "gst"
    const char *transport;  // ffmpeg's -rtsp_transport, GStreamer's protocols
};

// A camera's chl "/live/cam" played from the engine's port for 5 s by ffmpeg over UDP, TCP and
// HTTP and by GStreamer over UDP and TCP, all at once: each recording decodes without an error,
// its pictures are a run of the camera's from a key frame on (each once), and in each the sound
// starts with the pictures, neither more than 0.1 s before the other (the players join between
// key frames; the sound is held back until the picture's next key frame; how well the two keep
// together afterwards is JoiningPlayersKeepSoundWithPicture's). ffmpeg records 6 s, so that 5 s
// of pictures follow that key frame.
TEST_F(FrtspInterop, PlayersOfEveryTransport) {
    test_support::require("gst-launch-1.0");
    ASSERT_TRUE(start_camera());
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    ASSERT_GE(eng.chl("{name:'/live/cam',keep:1,src:[{url:'" + camera_url() + "'}]}"), 1024) << log->all();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/cam";
    const player_case cases[] = {
        {"ffmpeg", "udp"}, {"ffmpeg", "tcp"}, {"ffmpeg", "http"}, {"gst", "udp"}, {"gst", "tcp"}};
    std::vector<std::unique_ptr<process>> players;
    std::vector<std::string> outs;
    for (const player_case &c : cases) {
        const std::string name = std::string(c.player) + "_" + c.transport;
        outs.push_back(dir.file(name + ".mkv"));
        if (std::string(c.player) == "ffmpeg") {
            players.push_back(std::make_unique<process>(
                "ffmpeg -v error -y -rtsp_transport " + std::string(c.transport) + " -i " + url +
                    " -t 6 -map 0:v -map 0:a -c copy -f matroska " + shq(outs.back()),
                dir.file(name + ".log"), 60));
        } else {
            // GStreamer decodes the pictures itself (a decoding error ends the pipeline with an
            // error); 125 pictures and 78 audio frames (5 s), then the end of the stream closes
            // the file.
            players.push_back(std::make_unique<process>(
                "gst-launch-1.0 -q rtspsrc location=" + url + " protocols=" + c.transport +
                    " name=s s. ! queue ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! "
                    "video/x-raw,format=I420 ! identity eos-after=125 ! matroskamux name=m ! filesink "
                    "location=" +
                    shq(outs.back()) + " s. ! queue ! rtpmp4gdepay ! aacparse ! identity eos-after=78 ! m.",
                dir.file(name + ".log"), 60));
        }
    }
    for (size_t i = 0; i < players.size(); ++i) {
        const player_case &c = cases[i];
        SCOPED_TRACE(std::string(c.player) + " over " + c.transport);
        EXPECT_EQ(players[i]->wait_exit(60000), 0) << players[i]->output() << log->all();
        int rc = 0;
        const std::string errors = decode_errors(outs[i], &rc);
        EXPECT_EQ(rc, 0) << errors;
        EXPECT_TRUE(errors.empty()) << errors;
        const auto got = hashes_of(outs[i]);
        EXPECT_GE(got.size(), 110u);
        EXPECT_TRUE(is_run_of(got, media().camera_hashes()))
            << "the " << got.size() << " pictures are not a run";
        const double v = start_of(outs[i], "v"), a = start_of(outs[i], "a");
        EXPECT_GE(v, 0);
        EXPECT_GE(a, 0);
        EXPECT_NEAR(a, v, 0.1);
        if (std::getenv("FRTSP_TEST_LOG"))
            std::printf("START %s %s v=%.3f a=%.3f\n", c.player, c.transport, v, a);
    }
}

// The offsets (ms) of a recording's beeps from its nearest flashes, from `settle_s` after its
// first picture on, and the count of its flashes, by the flash-and-beep measure.
// `what`: a recording, or "--log" and the log of a player that printed what it played.
std::vector<long> beep_offsets(const std::string &what, size_t *flashes, std::string *said,
                               double settle_s = 0) {
    int rc = 0;
    *said = run(
        "python3 " + shq(FLASH_BEEP) + " measure " + what + " --settle " + std::to_string(settle_s) + " 2>&1",
        &rc);
    std::vector<long> out;
    *flashes = 0;
    for (const auto &l : test_support::lines_of(*said)) {
        if (l.rfind("offset ", 0) == 0) out.push_back(std::atol(l.c_str() + 7));
        if (l.rfind("flash ", 0) == 0) ++*flashes;
    }
    if (rc != 0) out.clear();
    return out;
}

class SlowFrtspInterop : public FrtspInterop {};

// When a file's packets of one kind ("v" or "a") are presented: the first starts and the last ends
// (seconds); {-1, -1} when it has none.
std::pair<double, double> span_of(const std::string &file, const char *kind) {
    const std::string out = run("ffprobe -v error -select_streams " + std::string(kind) +
                                " -show_entries packet=pts_time,duration_time -of csv=p=0 " + shq(file));
    double first = -1, last = -1;
    for (const auto &l : test_support::lines_of(out)) {
        const auto f = test_support::split(l, ',');
        if (f.empty() || f[0].empty() || f[0] == "N/A") continue;
        const double at = std::atof(f[0].c_str());
        const double d = f.size() > 1 && f[1] != "N/A" ? std::atof(f[1].c_str()) : 0;
        if (first < 0 || at < first) first = at;
        last = std::max(last, at + d);
    }
    return {first, last};
}

// The TCP connections established to a loopback port (by the kernel's table).
size_t connections_to(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    size_t n = 0;
    for (const auto &l : test_support::lines_of(test_support::read_file("/proc/net/tcp"))) {
        const auto f = test_support::split(l, ' ');
        std::vector<std::string> w;
        for (const auto &x : f)
            if (!x.empty()) w.push_back(x);
        n += w.size() > 3 && w[1] == local && w[3] == "01";
    }
    return n;
}

// What every recording and player of flash-and-beep media of `seconds` keeps: its tracks start
// within 0.5 s of each other and each spans the source's duration within 0.5 s; each of its beeps
// (from `settle_s` after its first picture on: the first sender report) lies within 40 ms of its
// flash. `said` gets what was measured.
void expect_one_time_line(const std::string &file, double seconds, double settle_s, std::string *said) {
    const auto v = span_of(file, "v"), a = span_of(file, "a");
    *said = "video " + std::to_string(v.first) + " .. " + std::to_string(v.second) + ", audio " +
            std::to_string(a.first) + " .. " + std::to_string(a.second) + "\n";
    ASSERT_GE(v.first, 0) << *said;
    ASSERT_GE(a.first, 0) << *said;
    EXPECT_LE(std::abs(v.first - a.first), 0.5) << *said;
    EXPECT_NEAR(v.second - v.first, seconds, 0.5) << *said;
    EXPECT_NEAR(a.second - a.first, seconds, 0.5) << *said;
    size_t flashes = 0;
    std::string measured;
    const auto offsets = beep_offsets(shq(file), &flashes, &measured, settle_s);
    *said += measured;
    EXPECT_GE(offsets.size(), static_cast<size_t>(seconds - settle_s - 1)) << *said;
    for (long o : offsets) EXPECT_LE(std::labs(o), 40) << *said;
}
// The times (s) of the pictures and of the sound a player printed as it played them (ffplay's
// log, see start_player); a frame without a time is left out.
std::vector<double> printed_times(const std::string &log, const std::string &filter) {
    std::vector<double> out;
    for (const auto &l : test_support::lines_of(test_support::read_file(log))) {
        if (l.rfind("[" + filter + "_", 0) != 0) continue;
        const size_t at = l.find("] frame:");
        const size_t t = l.find("pts_time:", at == std::string::npos ? l.size() : at);
        if (at != std::string::npos && t != std::string::npos && l.compare(t + 9, 5, "NOPTS") != 0)
            out.push_back(std::atof(l.c_str() + t + 9));
    }
    return out;
}

// What a player of flash-and-beep media keeps, by the time stamps of its recording (ffmpeg,
// GStreamer) or of what it played (ffplay): its two tracks start within 0.5 s of each other and
// span the same time within 0.5 s, `seconds` (within 0.5 s) or, for a player stopped from outside,
// at least that; each sound packet (each frame played) comes after the one before it, and no
// picture before the one before it, by no more than half a second (a jump of the time line); from
// its first picture on, every beep starts within 40 ms of its flash. (ffmpeg gives the camera's
// first key frame, whose parameter sets come in packets of their own ahead of it, no time stamp:
// it lands on the time of the picture after it.) `cut`: a recording that ended with its source,
// before its player's own end, spans at least `seconds` less half a second, as a player stopped
// from outside does.
void expect_in_step(const std::string &player, const std::string &out, double seconds, bool cut = false) {
    const bool printed = player == "ffplay";
    const auto v = printed ? printed_times(out, "Parsed_metadata") : packet_times(out, "v");
    const auto a = printed ? printed_times(out, "Parsed_ametadata") : packet_times(out, "a");
    ASSERT_FALSE(v.empty());
    ASSERT_FALSE(a.empty());
    EXPECT_NEAR(v.front(), a.front(), 0.5);
    EXPECT_NEAR(v.back() - v.front(), a.back() - a.front(), 0.5);
    for (const auto *t : {&v, &a}) {
        SCOPED_TRACE(t == &v ? "video" : "audio");
        const double span = t->back() - t->front();
        if (printed || cut)
            EXPECT_GE(span, seconds - 0.5) << t->front() << " to " << t->back();
        else
            EXPECT_NEAR(span, seconds, 0.5) << t->front() << " to " << t->back();
        for (size_t i = 1; i < t->size(); ++i) {
            const double step = (*t)[i] - (*t)[i - 1];
            if (step < (t == &a ? 0.0005 : -0.0005) || step > 0.5) {
                ADD_FAILURE() << "a step of " << step << " s at " << (*t)[i - 1];
                break;
            }
        }
    }
    size_t flashes = 0;
    std::string said;
    const auto offsets = beep_offsets((printed ? "--log " : "") + shq(out), &flashes, &said);
    EXPECT_GE(offsets.size(), static_cast<size_t>(seconds) - 2) << said;
    for (long o : offsets) EXPECT_LE(std::labs(o), 40) << said;
    if (std::getenv("FRTSP_TEST_LOG")) std::printf("%s\n%s\n", out.c_str(), said.c_str());
}

// The two filters (picture, sound) by which ffplay logs what it plays for the flash-and-beep
// measure. They are asked of the measure once, before the players start: a Python program under
// load takes seconds, and each ffplay waiting for its own run put the players after it seconds
// behind.
const std::vector<std::string> &ffplay_filters() {
    static const std::vector<std::string> filters =
        test_support::lines_of(run("python3 " + shq(FLASH_BEEP) + " filters"));
    return filters;
}

// A player of a chl over "udp", "tcp" or "http" for `seconds`, into `out`: ffmpeg copying both
// tracks into Matroska; GStreamer taking them apart and muxing them again (25 pictures and 15.625
// AAC frames a second); ffplay, which does not stop by itself on a live stream (see
// stop_ffplays; its own limit is `seconds` + 20 s), logging each picture's luma and the sound's
// level with their times as it plays them (SDL's dummy drivers stand in for the screen and the
// speaker; no picture late under load is dropped before it is logged).
std::unique_ptr<process> start_player(const test_support::temp_dir &dir, const player_case &c,
                                      const std::string &url, int seconds, const std::string &out) {
    const std::string name = std::string(c.player) + "_" + c.transport;
    const std::string transport = c.transport;
    if (std::string(c.player) == "ffmpeg")
        return std::make_unique<process>("ffmpeg -v error -y -rtsp_transport " + transport + " -i " + url +
                                             " -t " + std::to_string(seconds) +
                                             " -map 0:v -map 0:a -c copy -f matroska " + shq(out),
                                         dir.file(name + ".log"), 60);
    if (std::string(c.player) == "ffplay") {
        const auto &filters = ffplay_filters();
        EXPECT_EQ(filters.size(), 2u);
        if (filters.size() != 2) return nullptr;
        return std::make_unique<process>(
            "timeout -s INT " + std::to_string(seconds + 20) +
                " env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ffplay -v info "
                "-nostats -noframedrop -rtsp_transport " +
                transport + " -vf " + shq(filters[0]) + " -af " + shq(filters[1]) + " " + url,
            out, 60);
    }
    const std::string at = transport == "http" ? "rtsph" + url.substr(4) : url;
    const std::string protocols = transport == "http" ? "" : " protocols=" + transport;
    return std::make_unique<process>(
        "gst-launch-1.0 -q rtspsrc location=" + at + protocols +
            " name=s s. ! queue ! rtph264depay ! h264parse ! identity eos-after=" +
            std::to_string(seconds * 25) + " ! matroskamux name=m ! filesink location=" + shq(out) +
            " s. ! queue ! rtpmp4gdepay ! aacparse ! identity eos-after=" +
            std::to_string(seconds * 16000 / 1024) + " ! m.",
        dir.file(name + ".log"), 60);
}

// Stops each ffplay among `players` (SIGINT) once it has played `seconds` and 2 s more since it
// logged its first picture, however long it took to start under load. False for one that ended
// or reached its own limit before that.
std::vector<bool> stop_ffplays(const std::vector<player_case> &cases,
                               const std::vector<std::unique_ptr<process>> &players,
                               const std::vector<std::string> &logs, int seconds) {
    using clock = std::chrono::steady_clock;
    std::vector<bool> stopped(players.size(), false), done(players.size(), false);
    std::vector<std::optional<clock::time_point>> first(players.size());
    const auto give_up = clock::now() + std::chrono::seconds(seconds + 30);
    for (bool waiting = true; waiting && clock::now() < give_up;) {
        waiting = false;
        for (size_t i = 0; i < players.size(); ++i) {
            if (std::string(cases[i].player) != "ffplay" || done[i]) continue;
            if (!players[i]->running()) {
                done[i] = true;
                continue;
            }
            waiting = true;
            const auto now = clock::now();
            if (!first[i] && !printed_times(logs[i], "Parsed_metadata").empty()) first[i] = now;
            if (first[i] && now - *first[i] >= std::chrono::seconds(seconds + 2)) {
                kill(players[i]->pid, SIGINT);
                stopped[i] = done[i] = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return stopped;
}

// Plays a chl with each player, started half a second apart, for 6 s, each held to expect_in_step.
void expect_players_in_step(const test_support::temp_dir &dir, const std::string &url,
                            const std::vector<player_case> &cases, const std::string &engine_log) {
    std::vector<std::unique_ptr<process>> players;
    std::vector<std::string> outs;
    ffplay_filters();
    for (const player_case &c : cases) {
        const bool printed = std::string(c.player) == "ffplay";
        outs.push_back(dir.file(std::string(c.player) + "_" + c.transport + (printed ? ".log" : ".mkv")));
        // Half a second apart: a GStreamer receiver still busy starting beside all the others
        // under load took the first sender report before the track's first packet and lined
        // the sound up 47 ms late until the next report.
        if (!players.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        players.push_back(start_player(dir, c, url, 6, outs.back()));
        ASSERT_TRUE(players.back());
    }
    const std::vector<bool> stopped = stop_ffplays(cases, players, outs, 6);
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].player) + " over " + cases[i].transport);
        const int status = players[i]->wait_exit(60000);
        if (std::string(cases[i].player) == "ffplay") {
            // Stopped by stop_ffplays, with whatever status its SIGINT gave.
            EXPECT_TRUE(stopped[i]) << "ended with " << status << " before it had played 6 s\n"
                                    << players[i]->output() << engine_log;
            EXPECT_GE(status, 0) << "still running";
        } else {
            EXPECT_EQ(status, 0) << players[i]->output() << engine_log;
        }
        expect_in_step(cases[i].player, outs[i], 6);
    }
}

// ffmpeg and GStreamer, over UDP, TCP and HTTP, join a live chl of flash-and-beep media
// mid-stream: in each recording both tracks start at a key frame, together, and from its first
// picture on each beep starts within 40 ms of its flash, by the recording's own time stamps.
// ffmpeg lines the tracks up by RTP-Info from its first packets on; GStreamer by the sender
// reports, the first of which comes with each track's packets a tenth of a second in and the next
// ones soon after (a GStreamer still starting beside other work may take the first before the
// track's first packet and line the sound up about 50 ms late until the next). (With an
// rtptime of 0, which ffmpeg takes for none, it lined each track up by its first packet: the sound
// came up to an AAC frame early until the first sender report.)
TEST_F(FrtspInterop, JoiningPlayersKeepSoundWithPicture) {
    test_support::require("gst-launch-1.0");
    test_support::require("python3");
    ASSERT_TRUE(media().flash_beep()) << "the flash-and-beep media could not be made";
    {
        // The measure itself, on the source files muxed as they are.
        const std::string src = dir.file("src.mkv");
        run("ffmpeg -v error -y -r 25 -i " + shq(media().fb_h264) + " -i " + shq(media().fb_adts) +
            " -c copy " + shq(src));
        size_t flashes = 0;
        std::string said;
        const auto offsets = beep_offsets(shq(src), &flashes, &said);
        ASSERT_EQ(flashes, 8u) << said;
        ASSERT_EQ(offsets.size(), 8u) << said;
        for (long o : offsets) ASSERT_LE(std::labs(o), 5) << said;
    }
    ASSERT_TRUE(start_camera(media().fb_h264, media().fb_adts));
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    ASSERT_GE(eng.chl("{name:'/live/fb',keep:1,src:[{url:'" + camera_url() + "'}]}"), 1024) << log->all();
    // Mid-stream: the players come 1.3 s into the chl's media, between two key frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/fb";
    expect_players_in_step(dir, url,
                           {{"ffmpeg", "udp"},
                            {"ffmpeg", "tcp"},
                            {"ffmpeg", "http"},
                            {"gst", "udp"},
                            {"gst", "tcp"},
                            {"gst", "http"}},
                           log->all());
}

// GStreamer's rtspclientsink, in its defaults, publishes flash-and-beep H.264 and AAC into the
// engine's server: the sound as MP4A-LATM (its default payloader) on one chl and as mpeg4-generic
// on another. It sends no RTP-Info and its first sender reports come 1.4 s after its first
// packets. Each chl records to MP4 while ffmpeg plays it over RTMP, joining before the publisher
// starts: the recording and the player keep one time line, by the sender reports from 1.5 s on.
// Then ffmpeg joins each chl over RTSP (TCP) once it has pictures, and the chl asks the publisher
// for a key frame: rtspclientsink, which knows no CTRL, is sent no request for it. The joining
// player keeps one time line too, though it set up before the chl had any sample and the
// publisher's tracks come on the session's receive clock, hours from 0. A third publishes the
// sound alone: its session, which has no video track, asks for no parameter sets.
TEST_F(FrtspInterop, RtspclientsinkPublishersKeepOneTimeLine) {
    test_support::require("gst-launch-1.0");
    test_support::require("python3");
    ASSERT_TRUE(media().flash_beep_mp4_8s()) << "the flash-and-beep media could not be made";
    const uint16_t port = test_support::free_loopback_port(), rtmp_port = test_support::free_loopback_port();
    const std::string desc =
        "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" + std::to_string(port) +
        "}},rtmp:{net:{port:" + std::to_string(rtmp_port) + "}}}}";
    ASSERT_TRUE(eng.start({{0, fmea_factory_entry},
                           {5, frtmp_factory_entry},
                           {6, frtsp_factory_entry},
                           {9, fmp4_factory_entry}},
                          "{vhosts:[{name:'live',type:'all'}]}", desc))
        << log->all();
    struct publisher {
        const char *name;
        const char *env;  // the payloader of the sound: LATM by its rank, else mpeg4-generic
    };
    const publisher cases[] = {{"latm", ""}, {"generic", "env GST_PLUGIN_FEATURE_RANK=rtpmp4apay:NONE "}};
    struct run_of {
        int64_t chl = 0;
        std::string mp4, rtmp_out, rtsp_out;
        std::unique_ptr<process> rtmp_player, rtsp_player, publisher;
    };
    std::vector<run_of> runs(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        run_of &r = runs[i];
        const std::string name = cases[i].name;
        r.mp4 = dir.file(name + ".mp4");
        r.rtmp_out = dir.file(name + "_rtmp.mkv");
        r.rtsp_out = dir.file(name + "_rtsp.mkv");
        r.chl = eng.chl("{name:'/live/" + name + "',keep:1,dst:[{url:'file://" + r.mp4 + "'}]}");
        ASSERT_GE(r.chl, 1024) << log->all();
        r.rtmp_player = std::make_unique<process>(
            "ffmpeg -v error -y -i rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/" + name +
                " -t 7.8 -map 0:v -map 0:a -c copy -f matroska " + shq(r.rtmp_out),
            dir.file(name + "_rtmp.log"), 60);
    }
    const int64_t sound = eng.chl("{name:'/live/sound',keep:1,dst:[{url:'data:/',type:'audio/aac'}]}");
    ASSERT_GE(sound, 1024) << log->all();
    process sound_only(
        "gst-launch-1.0 -q filesrc location=" + shq(media().fb8_mp4) +
            " ! qtdemux name=d d.audio_0 ! queue ! aacparse ! rtspclientsink location=rtsp://127.0.0.1:" +
            std::to_string(port) + "/live/sound",
        dir.file("sound.log"), 60);
    // The RTMP players wait for the chls' media before any comes.
    EXPECT_TRUE(test_support::eventually([&] { return connections_to(rtmp_port) >= 2; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < std::size(cases); ++i)
        runs[i].publisher = std::make_unique<process>(
            std::string(cases[i].env) + "gst-launch-1.0 -q filesrc location=" + shq(media().fb8_mp4) +
                " ! qtdemux name=d d.video_0 ! queue ! h264parse ! s.sink_0 d.audio_0 ! queue ! aacparse ! "
                "s.sink_1 rtspclientsink name=s location=rtsp://127.0.0.1:" +
                std::to_string(port) + "/live/" + cases[i].name,
            dir.file(std::string(cases[i].name) + "_pub.log"), 60);
    // The RTSP players join 1.5 s after both publishers are connected, for 4 s of the 8.
    EXPECT_TRUE(test_support::eventually([&] { return connections_to(port) >= 3; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < std::size(cases); ++i)
        runs[i].rtsp_player = start_player(
            dir, {"ffmpeg", "tcp"}, "rtsp://127.0.0.1:" + std::to_string(port) + "/live/" + cases[i].name, 4,
            runs[i].rtsp_out);
    for (size_t i = 0; i < std::size(cases); ++i) {
        run_of &r = runs[i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(r.rtmp_player->wait_exit(30000), 0) << r.rtmp_player->output();
        // The publisher's 8 s are through (the RTMP player has 7.8 s of them). Its end is not
        // checked: rtspclientsink, with either payloader, sometimes stalls after its last packets,
        // which all arrived, with no request of the server's in between (1 run in 4 under load),
        // and is stopped with the case.
        r.publisher->wait_exit(3000);
        ASSERT_TRUE(r.rtsp_player);
        // ffmpeg ends after its 4 s. Under load it may join so late that the publisher's 8 s are
        // through before it has recorded 4 s: started as the publisher's first media came (3-4 s
        // after rtspclientsink connected), its first picture was the publisher's 3rd to 5th key
        // frame (one a second). The chl's end then ends its session, and ffmpeg its recording.
        // (Stopped from outside instead, as at a terminal, ffmpeg loses what it had not yet
        // written out: all of so small a file.)
        int ended = r.rtsp_player->wait_exit(10000);
        EXPECT_EQ(mec_chl_destroy(eng.engine, r.chl), 0);
        const bool cut = ended < 0;
        if (cut) ended = r.rtsp_player->wait_exit(15000);
        EXPECT_EQ(ended, 0) << r.rtsp_player->output();
        const std::pair<std::string, double> outs[] = {{r.mp4, 8}, {r.rtmp_out, 7.8}};
        for (const auto &[file, seconds] : outs) {
            SCOPED_TRACE(file);
            std::string said;
            expect_one_time_line(file, seconds, 1.5, &said);
            if (std::getenv("FRTSP_TEST_LOG")) std::printf("%s\n%s\n", file.c_str(), said.c_str());
        }
        SCOPED_TRACE(r.rtsp_out);
        expect_in_step("ffmpeg", r.rtsp_out, cut ? 3 : 4, cut);
    }
    // The joining players' key-frame requests reached each publisher's session, which sent none.
    EXPECT_EQ(log->count("sends no ctrl[idr] to a publisher of another program"), 2u) << log->all();
    EXPECT_TRUE(test_support::eventually([&] { return eng.app.packs(sound, "audio").size() >= 120; }, 10000))
        << eng.app.packs(sound, "audio").size();
    EXPECT_EQ(log->count("get_sps_pps"), 0u);
}

// A proxy on a loopback port in front of an RTSP server that passes one connection on, but for
// the RTP-Info header of the server's replies, and with `drop_rtcp` the interleaved RTCP frames
// (odd channels) the server sends: the server then looks like one that sends no RTP-Info (and no
// sender reports). Its thread ends when either side closes or the proxy goes.
class rtp_info_stripper {
  public:
    rtp_info_stripper(uint16_t upstream, bool drop_rtcp) : upstream_(upstream), drop_rtcp_(drop_rtcp) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 1) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~rtp_info_stripper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    uint16_t port = 0;
    std::atomic<int> stripped{0}, dropped{0};

  private:
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (poll(&p, 1, 50) > 0) return true;
        return false;
    }
    // Passes on what of the server's bytes is complete: interleaved frames and messages.
    bool pass_down(std::string *in, int to) {
        for (;;) {
            std::string out;
            if (in->empty()) return true;
            if ((*in)[0] == '$') {
                if (in->size() < 4) return true;
                const size_t len =
                    4 + ((static_cast<uint8_t>((*in)[2]) << 8) | static_cast<uint8_t>((*in)[3]));
                if (in->size() < len) return true;
                if (drop_rtcp_ && (static_cast<uint8_t>((*in)[1]) & 1))
                    ++dropped;
                else
                    out = in->substr(0, len);
                in->erase(0, len);
            } else {
                const size_t end = in->find("\r\n\r\n");
                if (end == std::string::npos) return true;
                std::string head = in->substr(0, end + 2);
                size_t body = 0;
                const size_t cl = head.find("Content-Length:");
                if (cl != std::string::npos) body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
                if (in->size() < end + 4 + body) return true;
                const size_t ri = head.find("RTP-Info:");
                if (ri != std::string::npos) {
                    head.erase(ri, head.find("\r\n", ri) + 2 - ri);
                    ++stripped;
                }
                out = head + "\r\n" + in->substr(end + 4, body);
                in->erase(0, end + 4 + body);
            }
            for (size_t at = 0; at < out.size();) {
                const ssize_t w = send(to, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (w <= 0) return false;
                at += static_cast<size_t>(w);
            }
        }
    }
    void serve() {
        if (!wait_readable(listen_fd_)) return;
        const int client = accept(listen_fd_, nullptr, nullptr);
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_);
        if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string down;
            char buf[65536];
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!stop_) {
                if (poll(p, 2, 50) <= 0) continue;
                if (p[0].revents) {
                    const ssize_t n = recv(client, buf, sizeof buf, 0);
                    if (n <= 0 || send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                if (p[1].revents) {
                    const ssize_t n = recv(server, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    down.append(buf, static_cast<size_t>(n));
                    if (!pass_down(&down, client)) break;
                }
            }
        }
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    uint16_t upstream_;
    bool drop_rtcp_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The engine's client records flash-and-beep media from GStreamer's RTSP server behind a proxy
// that removes RTP-Info from its replies: "rtsp:" over UDP (the server's sender reports come
// straight), and "trtsp:" interleaved with every sender report removed too. Each track keeps
// its own random first stamp, and nothing relates them before the first report, or ever for the
// second. Both recordings start their tracks together (no edit list making one start hours
// late) and span the media; the one with reports keeps each beep on its flash from 2.5 s on.
TEST_F(FrtspInterop, ServerWithoutRtpInfoRecordsOneTimeLine) {
    ASSERT_TRUE(media().flash_beep_mp4_8s()) << "the flash-and-beep media could not be made";
    struct row {
        const char *scheme;
        bool reports;
    };
    const row rows[] = {{"rtsp", true}, {"trtsp", false}};
    std::vector<std::unique_ptr<process>> servers;
    std::vector<std::unique_ptr<rtp_info_stripper>> proxies;
    for (const row &r : rows) {
        const uint16_t gport = test_support::free_loopback_port();
        servers.push_back(serve_fixture(dir, gport, "", media().fb8_mp4));
        ASSERT_TRUE(test_support::wait_listening(gport, *servers.back())) << servers.back()->output();
        proxies.push_back(std::make_unique<rtp_info_stripper>(gport, !r.reports));
        ASSERT_NE(proxies.back()->port, 0);
    }
    ASSERT_TRUE(start_engine()) << log->all();
    std::vector<int64_t> ids;
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(rows); ++i) {
        files.push_back(dir.file(std::string(rows[i].scheme) + ".mp4"));
        ids.push_back(eng.chl("{src:[{url:'" + std::string(rows[i].scheme) +
                              "://127.0.0.1:" + std::to_string(proxies[i]->port) +
                              "/x'}],dst:[{url:'file://" + files.back() + "'}]}"));
        ASSERT_GE(ids.back(), 1024) << log->all();
    }
    // The server's media lasts 8 s; its end closes nothing, so the recordings end after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(9500));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].scheme);
        EXPECT_GE(proxies[i]->stripped.load(), 1);
        EXPECT_EQ(proxies[i]->dropped.load() > 0, !rows[i].reports);
        EXPECT_EQ(mec_chl_destroy(eng.engine, ids[i]), 0);
        std::string said;
        if (rows[i].reports) {
            expect_one_time_line(files[i], 8, 2.5, &said);
        } else {
            const auto v = span_of(files[i], "v"), a = span_of(files[i], "a");
            said = "video " + std::to_string(v.first) + " .. " + std::to_string(v.second) + ", audio " +
                   std::to_string(a.first) + " .. " + std::to_string(a.second);
            EXPECT_LE(std::abs(v.first - a.first), 0.5) << said;
            EXPECT_NEAR(v.second - v.first, 8, 0.5) << said;
            EXPECT_NEAR(a.second - a.first, 8, 0.5) << said;
            size_t flashes = 0;
            std::string measured;
            beep_offsets(shq(files[i]), &flashes, &measured);
            said += "\n" + measured;
        }
        if (std::getenv("FRTSP_TEST_LOG")) std::printf("%s\n%s\n", files[i].c_str(), said.c_str());
    }
}

// The pictures of the app's packs of a chl (packs holding a slice), in order.
std::vector<mec_test::app_pack> frames_of(file_test::engine_run &eng, int64_t id) {
    std::vector<mec_test::app_pack> v;
    for (const auto &p : eng.app.packs(id, "video"))
        if (is_frame(p)) v.push_back(p);
    return v;
}

// The packs of a chl that received the fixture: its pictures in order, all but at most 2 %, with
// its SPS and PPS; its audio in order with its AudioSpecificConfig (AAC-LC, 16 kHz, mono).
void expect_fixture_packs(file_test::engine_run &eng, int64_t id) {
    const auto v = frames_of(eng, id);
    EXPECT_NEAR(static_cast<double>(v.size()), 125.0, 125 * 0.02);
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i].time_stamp, v[i - 1].time_stamp) << i;
    ASSERT_FALSE(v.empty());
    std::string sps, pps;
    sets_of(media().fixture().video, &sps, &pps);
    EXPECT_EQ(test_support::to_hex(v.back().sps), test_support::to_hex(sps));
    EXPECT_EQ(test_support::to_hex(v.back().pps), test_support::to_hex(pps));
    const auto audio = eng.app.packs(id, "audio");
    ASSERT_GT(audio.size(), 60u);
    for (size_t i = 1; i < audio.size(); ++i) EXPECT_GE(audio[i].time_stamp, audio[i - 1].time_stamp) << i;
    EXPECT_EQ(test_support::to_hex(audio.back().config), "1408");
}

// ffmpeg records the fixture into three chls at once: over UDP and over TCP into the app, and
// into an MP4 file that ffprobe and ffmpeg read cleanly.
TEST_F(FrtspInterop, RecordersIntoChls) {
    const rtsp_media::media &fx = media().fixture();
    ASSERT_EQ(fx.frames, 125) << "fixture media could not be made";
    const uint16_t port = test_support::free_loopback_port();
    ASSERT_TRUE(start_engine(port)) << log->all();
    const std::string mp4 = dir.file("in.mp4");
    const int64_t udp = eng.chl("{name:'/live/udp',keep:1,dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    const int64_t tcp = eng.chl("{name:'/live/tcp',keep:1,dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    const int64_t file = eng.chl("{name:'/live/mp4',keep:1,dst:[{url:'file://" + mp4 + "'}]}");
    ASSERT_GE(udp, 1024) << log->all();
    ASSERT_GE(tcp, 1024) << log->all();
    ASSERT_GE(file, 1024) << log->all();
    auto publish = [&](const char *transport, const char *path) {
        return std::make_unique<process>("ffmpeg -v error -re -i " + shq(fx.mp4_16) +
                                             " -c copy -rtsp_transport " + transport +
                                             " -f rtsp rtsp://127.0.0.1:" + std::to_string(port) + path,
                                         dir.file(std::string(path + 6) + ".log"), 40);
    };
    auto a = publish("udp", "/live/udp"), b = publish("tcp", "/live/tcp"), c = publish("tcp", "/live/mp4");
    EXPECT_EQ(a->wait_exit(40000), 0) << a->output() << log->all();
    EXPECT_EQ(b->wait_exit(40000), 0) << b->output() << log->all();
    EXPECT_EQ(c->wait_exit(40000), 0) << c->output() << log->all();
    // What was received before the publishers ended is in the app in a moment.
    EXPECT_TRUE(test_support::eventually(
        [&] { return frames_of(eng, udp).size() >= 123 && frames_of(eng, tcp).size() >= 123; }, 5000))
        << frames_of(eng, udp).size() << " " << frames_of(eng, tcp).size();
    {
        SCOPED_TRACE("udp");
        expect_fixture_packs(eng, udp);
    }
    {
        SCOPED_TRACE("tcp");
        expect_fixture_packs(eng, tcp);
    }
    EXPECT_EQ(mec_chl_destroy(eng.engine, file), 0);
    int rc = 0;
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shq(mp4) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << probe;
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    const std::string errors = decode_errors(mp4, &rc);
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_TRUE(errors.empty()) << errors;
    EXPECT_GE(hashes_of(mp4).size(), 120u);
}

// ---- the engine as a client ------------------------------------------------------------------------

// The engine plays GStreamer's server twice at once, "rtsp:" over UDP and "trtsp:" interleaved:
// the app gets the fixture's pictures in order with its parameter sets, and its audio.
TEST_F(FrtspInterop, PlaysFromGstreamer) {
    ASSERT_EQ(media().fixture().frames, 125) << "fixture media could not be made";
    const uint16_t gport = test_support::free_loopback_port();
    auto peer = serve_fixture(dir, gport);
    ASSERT_TRUE(test_support::wait_listening(gport, *peer)) << peer->output();
    ASSERT_TRUE(start_engine()) << log->all();
    const std::string at = "://127.0.0.1:" + std::to_string(gport) + "/x";
    const int64_t udp =
        eng.chl("{src:[{url:'rtsp" + at + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    const int64_t tcp =
        eng.chl("{src:[{url:'trtsp" + at + "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(udp, 1024) << log->all();
    ASSERT_GE(tcp, 1024) << log->all();
    EXPECT_TRUE(test_support::eventually(
        [&] { return frames_of(eng, udp).size() >= 123 && frames_of(eng, tcp).size() >= 123; }, 15000))
        << frames_of(eng, udp).size() << " " << frames_of(eng, tcp).size() << log->all();
    {
        SCOPED_TRACE("rtsp");
        expect_fixture_packs(eng, udp);
    }
    {
        SCOPED_TRACE("trtsp");
        expect_fixture_packs(eng, tcp);
    }
}

// GStreamer's servers that want credentials on every request, Basic on one, Digest on the other:
// the engine plays both with the credentials in the URL, "rtsp:" over UDP and "trtsp:"
// interleaved (the app gets the fixture's pictures and sound); chls with a wrong password, or
// with none, close with "network.auth.failed"; a chl to a port where nothing listens with
// "network.connect.failed".
TEST_F(FrtspInterop, CredentialsAndUnreachableServers) {
    ASSERT_EQ(media().fixture().frames, 125) << "fixture media could not be made";
    uint16_t ports[2] = {};
    std::unique_ptr<process> peers[2];
    for (int d = 0; d < 2; ++d) {
        ports[d] = test_support::free_loopback_port();
        peers[d] =
            serve_fixture(dir, ports[d], std::string("--user u1 --password p1") + (d ? " --digest" : ""));
        ASSERT_TRUE(test_support::wait_listening(ports[d], *peers[d])) << peers[d]->output();
    }
    ASSERT_TRUE(start_engine()) << log->all();
    struct row {
        const char *name;
        const char *scheme;
        int digest;
        const char *credentials;  // before "@" in the URL, "" for none
        const char *code;         // the close code expected, "" for a chl that plays
    };
    const row rows[] = {
        {"basic, rtsp", "rtsp", 0, "u1:p1", ""},
        {"basic, trtsp", "trtsp", 0, "u1:p1", ""},
        {"digest, rtsp", "rtsp", 1, "u1:p1", ""},
        {"digest, trtsp", "trtsp", 1, "u1:p1", ""},
        {"basic, wrong password", "rtsp", 0, "u1:p2", "network.auth.failed"},
        {"digest, wrong password", "trtsp", 1, "u1:x", "network.auth.failed"},
        {"digest, no credentials", "rtsp", 1, "", "network.auth.failed"},
        {"nothing listens", "rtsp", -1, "u1:p1", "network.connect.failed"},
    };
    const test_support::held_loopback_port nobody;
    std::vector<int64_t> ids;
    for (const row &r : rows) {
        const std::string at = std::string(r.credentials) + (r.credentials[0] ? "@" : "") +
                               "127.0.0.1:" + std::to_string(r.digest < 0 ? nobody.port() : ports[r.digest]) +
                               "/x";
        ids.push_back(eng.chl("{src:[{url:'" + std::string(r.scheme) + "://" + at +
                              "'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}"));
        ASSERT_GE(ids.back(), 1024) << r.name << log->all();
    }
    EXPECT_TRUE(test_support::eventually(
        [&] {
            for (size_t i = 0; i < std::size(rows); ++i) {
                if (rows[i].code[0] ? close_codes(ids[i]).empty() : frames_of(eng, ids[i]).size() < 123)
                    return false;
            }
            return true;
        },
        20000))
        << log->all();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.name);
        if (r.code[0]) {
            EXPECT_EQ(close_codes(ids[i]), std::vector<std::string>{r.code});
            EXPECT_TRUE(eng.app.packs(ids[i]).empty());
        } else {
            EXPECT_TRUE(close_codes(ids[i]).empty());
            expect_fixture_packs(eng, ids[i]);
        }
    }
}

// The camera's chl recorded into ffmpeg listening as an RTSP server: the file decodes cleanly
// from its first picture, and the camera was asked for a key frame once the recording began.
TEST_F(FrtspInterop, RecordsTheCameraIntoFfmpeg) {
    ASSERT_TRUE(start_camera());
    ASSERT_TRUE(start_engine()) << log->all();
    const uint16_t q = test_support::free_loopback_port();
    const std::string rec = dir.file("rec.mkv");
    process ff("ffmpeg -v error -y -rtsp_flags listen -i rtsp://127.0.0.1:" + std::to_string(q) +
                   "/x -t 4 -c copy " + shq(rec),
               dir.file("ff.log"), 40);
    ASSERT_TRUE(test_support::wait_listening(q, ff)) << ff.output();
    camera_lines();  // what the camera said before
    const int64_t id = eng.chl("{src:[{url:'" + camera_url() +
                               "'}],dst:[{url:'rtsp://127.0.0.1:" + std::to_string(q) + "/x'}]}");
    ASSERT_GE(id, 1024) << log->all();
    EXPECT_EQ(ff.wait_exit(40000), 0) << ff.output() << log->all();
    int rc = 0;
    const std::string errors = decode_errors(rec, &rc);
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_TRUE(errors.empty()) << errors;
    const auto got = hashes_of(rec);
    EXPECT_GE(got.size(), 75u);
    EXPECT_TRUE(is_run_of(got, media().camera_hashes())) << "the " << got.size() << " pictures are not a run";
    const std::string said = camera_lines();
    EXPECT_NE(said.find("\"sub\":\"idr\""), std::string::npos) << said;
}

// GStreamer's server, the engine's client play into a chl, the engine's server play, ffmpeg and
// GStreamer: the pictures that went through twice decode cleanly from a key frame on (the received
// samples carry their key flag, which the sending side waits for). The packets passed on keep their
// sender's marker on the last packet of each picture, so GStreamer's parser and MP4 muxer take every
// picture whole.
TEST_F(FrtspInterop, RelayDecodesFromAKeyFrame) {
    test_support::require("gst-launch-1.0");
    ASSERT_TRUE(media().relay()) << "ffmpeg could not make the relay's media";
    const uint16_t port = test_support::free_loopback_port();
    std::unique_ptr<process> peer;
    ASSERT_NO_FATAL_FAILURE(start_relay(media().relay_mp4, port, &peer));
    const std::string out = dir.file("relay.mkv"), gst = dir.file("relay.mp4");
    process ff("ffmpeg -v error -y -rtsp_transport tcp -i rtsp://127.0.0.1:" + std::to_string(port) +
                   "/live/relay -t 3 -map 0:v -c copy -f matroska " + shq(out),
               dir.file("ff.log"), 30);
    // The chl's description has its sound too: GStreamer takes a second of it and leaves it aside.
    process gs("gst-launch-1.0 -q rtspsrc name=s location=rtsp://127.0.0.1:" + std::to_string(port) +
                   "/live/relay s. ! application/x-rtp,media=video ! rtph264depay ! h264parse ! identity "
                   "eos-after=76 ! "
                   "mp4mux ! filesink location=" +
                   shq(gst) + " s. ! application/x-rtp,media=audio ! identity eos-after=16 ! fakesink",
               dir.file("gst.log"), 30);
    EXPECT_EQ(ff.wait_exit(30000), 0) << ff.output() << log->all();
    EXPECT_EQ(gs.wait_exit(30000), 0) << gs.output() << log->all();
    int rc = 0;
    const std::string errors = decode_errors(out, &rc);
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_TRUE(errors.empty()) << errors;
    const auto got = hashes_of(out);
    EXPECT_GE(got.size(), 50u);
    EXPECT_TRUE(is_run_of(got, media().relay_hashes)) << "the " << got.size() << " pictures are not a run";
    // GStreamer's MP4: 75 pictures, each whole (the stream taken out of it decodes cleanly).
    const std::string probe =
        run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + shq(gst) +
                " 2>&1",
            &rc);
    EXPECT_EQ(rc, 0) << probe;
    EXPECT_EQ(probe, "75\n");
    const std::string raw = dir.file("relay_gst.h264");
    run("ffmpeg -v error -y -i " + shq(gst) + " -map 0:v -c copy -f h264 " + shq(raw) + " 2>&1", &rc);
    const std::string gst_errors = decode_errors(raw, &rc);
    EXPECT_EQ(rc, 0) << gst_errors;
    EXPECT_TRUE(gst_errors.empty()) << gst_errors;
    const auto gst_got = hashes_of(raw);
    EXPECT_EQ(gst_got.size(), 75u);
    EXPECT_TRUE(is_run_of(gst_got, media().relay_hashes))
        << "the " << gst_got.size() << " pictures are not a run";
}

// A chl relayed from GStreamer's server (flash-and-beep media), joined 3 s in by ffmpeg, ffplay
// and GStreamer over every transport at once: what each is told at PLAY and in the sender reports
// describes the packets it gets (the source's, passed on), so each keeps the flash-and-beep rule
// from its start.
TEST_F(FrtspInterop, PlayersJoiningARelayedChl) {
    test_support::require("gst-launch-1.0");
    test_support::require("ffplay");
    test_support::require("python3");
    ASSERT_TRUE(media().flash_beep_mp4()) << "the flash-and-beep media could not be made";
    const uint16_t port = test_support::free_loopback_port();
    std::unique_ptr<process> peer;
    ASSERT_NO_FATAL_FAILURE(start_relay(media().fb_mp4, port, &peer));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/relay";
    expect_players_in_step(dir, url,
                           {{"ffmpeg", "udp"},
                            {"ffmpeg", "tcp"},
                            {"ffmpeg", "http"},
                            {"ffplay", "udp"},
                            {"ffplay", "tcp"},
                            {"ffplay", "http"},
                            {"gst", "udp"},
                            {"gst", "tcp"},
                            {"gst", "http"}},
                           log->all());
}

// ---- long runs (label slow) ----

// GStreamer's server expires a session 10 s after its client's last request (its pool cleaned
// every second): the engine's "rtsp:" chl plays 40 s over UDP, refreshing the session; the app
// gets the pictures of all 40 s, in order, and the chl stays open.
TEST_F(SlowFrtspInterop, PlayOfFortySecondsFromAServerThatExpiresSessions) {
    const std::string mp4 = dir.file("m40.mp4");
    int rc = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=16000 -t 40 -c:v libx264 -profile:v baseline -bf 0 -g 25 -keyint_min "
        "25 "
        "-sc_threshold 0 -pix_fmt yuv420p -b:v 300k -c:a aac -b:a 32k -ac 1 " +
            shq(mp4) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const uint16_t gport = test_support::free_loopback_port();
    const std::string launch = "( filesrc location=" + mp4 +
                               " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                               "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    process peer(shq(gst_peer()) + " --port " + std::to_string(gport) +
                     " --protocols udp --session-timeout 10 --mount /x " + shq(launch),
                 dir.file("gst_peer.log"), 120);
    ASSERT_TRUE(test_support::wait_listening(gport, peer)) << peer.output();
    ASSERT_TRUE(start_engine()) << log->all();
    const int64_t id = eng.chl("{src:[{url:'rtsp://127.0.0.1:" + std::to_string(gport) +
                               "/x'}],dst:[{url:'data:/',type:'video/h264;audio/aac'}]}");
    ASSERT_GE(id, 1024) << log->all();
    EXPECT_TRUE(test_support::eventually([&] { return frames_of(eng, id).size() >= 1000; }, 60000))
        << frames_of(eng, id).size() << peer.output();
    const auto v = frames_of(eng, id);
    EXPECT_EQ(v.size(), 1000u);
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i].time_stamp, v[i - 1].time_stamp) << i;
    EXPECT_GT(eng.app.packs(id, "audio").size(), 600u);
    EXPECT_TRUE(close_codes(id).empty());
    EXPECT_EQ(peer.output().find("expired sessions"), std::string::npos) << peer.output();
}

}  // namespace
