// Test support of the live screen: the demo camera's media (made once with ffmpeg), the camera
// program on a loopback port with its output lines, sine tones and their strength, and a fixture
// that signs in to the demo account with the camera behind the online demo cameras.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ipc/screens/DeviceTabBarController.h"
#include "app/ipc/screens/IPCViewController.h"
#include "app/ipc/screens/screens_testing.h"
#include "mcore/loopback_port.h"
#include "mcore/test_support.h"
#include "platform/audio/voice_unit.h"

namespace ipc::testing {

// The demo camera's media as scripts/run makes it (shorter): SMPTE bars 640 x 360 at 25 fps, H.264
// baseline with a key frame every 25, Annex-B; a 440 Hz tone, AAC-LC 16 kHz mono ADTS. Made once
// in the test's folder (parallel test processes each write a file of their own and rename it).
struct LiveMedia {
    std::string h264, aac;
};
inline const LiveMedia &liveMedia() {
    static const LiveMedia m = [] {
        namespace fs = std::filesystem;
        const std::string dir = fs::absolute("live_media").string();
        fs::create_directories(dir);
        LiveMedia out{dir + "/demo.h264", dir + "/demo.aac"};
        const std::string tmp = "." + std::to_string(getpid());
        if (!fs::exists(out.h264)) {
            test_support::run(
                "ffmpeg -v error -y -f lavfi -i smptebars=size=640x360:rate=25 -t 4 -c:v libx264 "
                "-profile:v baseline -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -f "
                "h264 '" +
                out.h264 + tmp + "' 2>&1");
            fs::rename(out.h264 + tmp, out.h264);
        }
        if (!fs::exists(out.aac)) {
            test_support::run(
                "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 4 -c:a aac "
                "-profile:a aac_low -ar 16000 -ac 1 -f adts '" +
                out.aac + tmp + "' 2>&1");
            fs::rename(out.aac + tmp, out.aac);
        }
        return out;
    }();
    return m;
}

// The camera program with the demo media; every line it printed is kept.
class CameraPeer {
  public:
    ~CameraPeer() { stop(); }
    // Starts it (on a port the system picks, or on `port`) and waits for its "ready" line; false
    // when it did not come.
    bool start(const std::vector<std::string> &more = {}, uint16_t port = 0) {
        const LiveMedia &m = liveMedia();
        std::vector<std::string> args = {RTDP_PEER_PATH,
                                         "camera",
                                         "--id",
                                         "1demo000000000000000000000000cam",
                                         "--ip",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port),
                                         "--h264",
                                         m.h264,
                                         "--adts",
                                         m.aac,
                                         "--fps",
                                         "25",
                                         "--loop",
                                         "--replay-seconds",
                                         "2",
                                         "--seconds",
                                         "300"};
        args.insert(args.end(), more.begin(), more.end());
        if (!prog_.start(args)) return false;
        port_ = test_support::ready_line_port(wait("\"ready\"", 10000));
        return port_ != 0;
    }
    void stop() { prog_.stop(); }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Takes what the program printed so far.
    void poll() {
        for (std::string l; !(l = prog_.wait_line("", 10)).empty();) lines_.push_back(l);
    }
    // The lines holding `needle`, in order.
    std::vector<std::string> lines(const std::string &needle) {
        poll();
        std::vector<std::string> out;
        for (const std::string &l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // The n-th line (from 1) holding `needle`, waiting at most `ms`; empty when none came.
    std::string wait(const std::string &needle, int ms, size_t n = 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::vector<std::string> got = lines(needle);
            if (got.size() >= n) return got[n - 1];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            const std::string l = prog_.wait_line("", int(std::min<int64_t>(left.count(), 50)));
            if (!l.empty()) lines_.push_back(l);
        }
    }
    // The value of "key":<number> in a line; -1 when absent.
    static int64_t number(const std::string &line, const std::string &key) {
        const size_t at = line.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 3));
    }

  private:
    test_support::child_program prog_;
    std::vector<std::string> lines_;
    uint16_t port_ = 0;
};

// A loopback UDP port that takes datagrams and never answers: a camera there never connects (its
// channel is made and later closes).
class SilentPort {
  public:
    std::string address() const { return "127.0.0.1:" + std::to_string(port_.port()); }

  private:
    test_support::held_loopback_port port_{SOCK_DGRAM};
};

// The strength of `hz` in the samples (Goertzel), as a power.
inline double tonePower(const std::vector<int16_t> &s, double hz, double rate = 16000) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (int16_t v : s) {
        const double c = v + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}
// How many dB `hz` stands over `other`.
inline double toneOver(const std::vector<int16_t> &s, double hz, double other) {
    return 10 * std::log10((tonePower(s, hz) + 1e-9) / (tonePower(s, other) + 1e-9));
}
// A sine of `hz` at 16 kHz.
inline std::vector<int16_t> sine(double hz, size_t n, double amplitude = 8000) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 16000)));
    return out;
}

// Signed in to the demo account with the camera program behind the online demo cameras.
struct LiveFixture : ScreensFixture {
    CameraPeer cam;
    std::string talkback;  // the camera's talk-back file when asked for

    // Extra arguments of the camera program.
    virtual std::vector<std::string> cameraArgs() { return {}; }
    // The sound backend; a test that plays through files sets its own before anything opens.
    virtual void soundBackend() { au_backend_set("null"); }
    // Where the demo's cameras stream once the camera program is up: all of them from it.
    virtual cloud_stub::DemoSetup demoSetup() { return {cam.address(), {}, nullptr}; }

    void SetUp() override {
        ScreensFixture::SetUp();
        soundBackend();
        ASSERT_TRUE(cam.start(cameraArgs()));
        cloud_stub::install_demo(*svc, demoSetup());
    }
    void TearDown() override {
        ScreensFixture::TearDown();
        cam.stop();
    }

    DeviceTabBarController *tabs() const { return dynamic_cast<DeviceTabBarController *>(top()); }
    IPCViewController *live() const {
        DeviceTabBarController *t = tabs();
        return t ? dynamic_cast<IPCViewController *>(t->selected()) : nullptr;
    }
    // Signs in and taps the camera; the live screen shows (its play request is on the way).
    void open(const char *nick = "Front door") {
        launch();
        signInDemo();
        tap(list()->getCellByDevID(cloud_stub::demo_sn(nick)));
        ASSERT_TRUE(settleUntil(
            [&] { return live() && live()->is_visible() && top()->view()->pos() == QPoint(0, 0); }, 10000));
    }
    // Until the play channel plays: its link is active (the still picture went).
    void waitPlaying() {
        ASSERT_TRUE(
            settleUntil([&] { return live()->chlId() > 0 && live()->stillImage()->isHidden(); }, 20000))
            << "chl " << live()->chlId();
    }
    // The n-th line (from 1) of the camera holding `needle`, the app's main loop running meanwhile
    // (what the camera hears may wait on a reply the app has still to handle); empty when none
    // came within `ms`.
    std::string camLine(const std::string &needle, size_t n = 1, int64_t ms = 20000) {
        if (!pumpUntil([&] { return cam.lines(needle).size() >= n; }, ms)) return {};
        return cam.lines(needle)[n - 1];
    }
    // The requests of a type the stand-in saw.
    std::vector<cloud_stub::Request> sent(const char *type) const { return stub->requests(type); }
};

}  // namespace ipc::testing
