// A measure (label slow): GStreamer's rtspsrc joins a live chl of the engine and, at the same
// time, a live shared media of GStreamer's own RTSP server, 10 times over UDP and 10 over TCP;
// the sound-to-picture offsets of each pair of recordings are printed side by side (median,
// least, most, in ms). Each recording must have its beeps measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fh264file/fh264file_test_support.h"
#include "fmp4/_fmp4.h"
#include "frtdp/_frtdp.h"
#include "frtsp/_frtsp.h"
#include "mcore/loopback_port.h"
#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"
#include "mmec/fmea/fmea.h"

#ifndef GST_RTSP_PEER_PATH
#define GST_RTSP_PEER_PATH ""
#endif

namespace {

using test_support::run;
using test_support::shq;
using process = test_support::peer_process;

std::vector<long> offsets_of(const std::string &file) {
    int rc = 0;
    const std::string said = run("python3 " + shq(FLASH_BEEP) + " measure " + shq(file) + " 2>&1", &rc);
    std::vector<long> out;
    for (const auto &l : test_support::lines_of(said))
        if (l.rfind("offset ", 0) == 0) out.push_back(std::atol(l.c_str() + 7));
    return out;
}

std::string gst_join(const std::string &url, const std::string &t, const std::string &out) {
    return "gst-launch-1.0 -q rtspsrc location=" + url + " protocols=" + t +
           " name=s s. ! queue ! rtph264depay ! h264parse ! identity eos-after=75 ! matroskamux name=m ! "
           "filesink location=" +
           shq(out) + " s. ! queue ! rtpmp4gdepay ! aacparse ! identity eos-after=47 ! m.";
}

TEST(SlowFrtspGstJoinInterop, TenJoinsEachSideBySide) {
    test_support::temp_dir dir{"gstjoin"};
    int rc = 0;
    const std::string v = dir.file("fb.h264"), a = dir.file("fb.aac"), mp4 = dir.file("fb.mp4");
    run("python3 " + shq(FLASH_BEEP) + " make --video " + shq(v) + " --audio " + shq(a) + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string lv = dir.file("long.h264"), la = dir.file("long.aac");
    run("python3 " + shq(FLASH_BEEP) + " make --seconds 160 --video " + shq(lv) + " --audio " + shq(la) +
            " 2>&1 && ffmpeg -v error -y -r 25 -i " + shq(lv) + " -i " + shq(la) + " -c copy " + shq(mp4),
        &rc);
    ASSERT_EQ(rc, 0);
    // The camera and the engine's chl of it. The camera and GStreamer's server outlast the twenty
    // joins' own bounds (30 s each): on a busy machine this test took 470-630 s, and once 400 s
    // had passed both had ended and the last joins recorded nothing.
    test_support::child_program camera;
    ASSERT_TRUE(
        camera.start({RTDP_PEER_PATH, "camera", "--id", "3camera00000000000000000000000000", "--ip",
                      "127.0.0.1", "--port", "0", "--h264", v, "--adts", a, "--loop", "--seconds", "1200"}));
    const uint16_t cport = test_support::wait_ready_port(camera);
    ASSERT_NE(cport, 0);
    const uint16_t port = test_support::free_loopback_port();
    file_test::engine_run eng;
    ASSERT_TRUE(eng.start({{0, fmea_factory_entry}, {6, frtsp_factory_entry}, {7, frtdp_factory_entry}},
                          "{vhosts:[{name:'live',type:'all'}]}",
                          "{canvas:{type:'none'},speaker:{type:'none'},module:{rtsp:{net:{port:" +
                              std::to_string(port) + "}}}}"));
    ASSERT_GE(
        eng.chl("{name:'/live/fb',keep:1,src:[{url:'rtdp://127.0.0.1:" + std::to_string(cport) + "/live'}]}"),
        1024);
    // GStreamer's server, its media shared and started by another client.
    const uint16_t gport = test_support::free_loopback_port();
    process gst(
        shq(GST_RTSP_PEER_PATH) + " --port " + std::to_string(gport) + " --shared --mount /x " +
            shq("( filesrc location=" + mp4 +
                " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 d.audio_0 ! "
                "queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"),
        dir.file("gst.log"), 1200);
    ASSERT_TRUE(test_support::wait_listening(gport, gst));
    process keep("ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:" + std::to_string(gport) +
                     "/x -t 150 -f null -",
                 dir.file("keep.log"), 300);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string ours = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/fb";
    const std::string theirs = "rtsp://127.0.0.1:" + std::to_string(gport) + "/x";
    std::printf("transport join ours(ms: median min max) control(ms: median min max)\n");
    for (const std::string t : {"udp", "tcp"})
        for (int i = 1; i <= 10; ++i) {
            const std::string o = dir.file("ours.mkv"), c = dir.file("control.mkv");
            std::remove(o.c_str());
            std::remove(c.c_str());
            process po(gst_join(ours, t, o), dir.file("po.log"), 30),
                pc(gst_join(theirs, t, c), dir.file("pc.log"), 30);
            po.wait_exit(30000);
            pc.wait_exit(30000);
            auto x = offsets_of(o), y = offsets_of(c);
            EXPECT_FALSE(x.empty()) << t << i;
            EXPECT_FALSE(y.empty()) << t << i;
            auto med = [](std::vector<long> z) {
                if (z.empty()) return std::string("- - -");
                std::sort(z.begin(), z.end());
                return std::to_string(z[z.size() / 2]) + " " + std::to_string(z.front()) + " " +
                       std::to_string(z.back());
            };
            std::printf("%s %d %s | %s\n", t.c_str(), i, med(x).c_str(), med(y).c_str());
            std::fflush(stdout);
        }
    eng.stop();
}

}  // namespace
