// The media view on the real road: the camera stand-in streams a still pattern over the rtdp tunnel,
// the program's rtdp, H.264 and endpoint families bring it to the view, and the X server's
// screenshot of the window shows it in the colours ffmpeg gives the same frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "maacd/maacd_test_support.h"
#include "mcore/test_support.h"
#include "mme_ios/core/mme_ios_test_support.h"
#include "mme_ios/mme_ios.h"
#include "platform/audio/testing_alsa_file.h"
#include "platform/ui/testing_ui.h"

namespace {

// The stand-in families with the program's endpoint, H.264, AAC and rtdp families in their places.
const mec_family *road_families() {
    static mec_family table[mec_family_counts];
    for (uint64_t i = 0; i < mec_family_counts; ++i) {
        table[i] = standin::families[i];
        const std::string file = mec_families_production[i].file;
        if (file == "fmea.a" || file == "h264.a" || file == "faacx.a" || file == "frtdp.a")
            table[i] = mec_families_production[i];
    }
    return table;
}

class OpenGlMmeIosRoad : public mme_ios_test::fixture {
  protected:
    void SetUp() override {
        mme_ios_test::fixture::SetUp();
        ASSERT_EQ(mec__families_set(road_families()), 0);
        bed_ = std::make_unique<platform::ui::testing::UiTestBed>();
    }
    void TearDown() override {
        bed_.reset();
        mme_ios_test::fixture::TearDown();
    }
    std::unique_ptr<platform::ui::testing::UiTestBed> bed_;
    test_support::temp_dir dir_{"mme_ios_road"};
};

// The seven upper bars of smptebars at their centres, within 8 on every channel of ffmpeg's own
// rgb24 of the frame (limited-range BT.601, as ffmpeg reads these streams), on a screenshot of the
// window.
TEST_F(OpenGlMmeIosRoad, CameraBarsShowAtTheirSamplePoints) {
    const std::string h264 = dir_.file("bars.h264"), adts = dir_.file("sine.aac"),
                      ref = dir_.file("bars.rgb");
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i smptebars=size=320x240:rate=25 -frames:v 25 -c:v libx264 "
        "-preset veryfast -bf 0 -pix_fmt yuv420p -f h264 '" +
            h264 + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    test_support::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=16000 -t 2 -c:a aac -ac 1 "
        "-f adts '" +
            adts + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    test_support::run(
        "ffmpeg -v error -y -i '" + h264 + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + ref + "' 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const std::string want = test_support::read_file(ref);
    ASSERT_EQ(want.size(), 320u * 240 * 3);

    test_support::child_program cam;
    ASSERT_TRUE(cam.start({RTDP_PEER_PATH, "camera", "--id", "1cammeios00000000000000000000000", "--ip",
                           "127.0.0.1", "--port", "0", "--h264", h264, "--adts", adts, "--fps", "25",
                           "--loop", "--seconds", "60"}));
    const uint16_t ready_port = test_support::wait_ready_port(cam);
    ASSERT_NE(ready_port, 0);
    const std::string port = std::to_string(ready_port);

    // The speaker is a file (through ALSA's file plugin): what the view plays of the camera's sound.
    platform::testing::AlsaFileDevice sound({});
    ASSERT_TRUE(sound.activate());

    auto top = std::make_unique<QWidget>();
    top->resize(320, 240);
    auto *view = new MMediaEngine(top.get(), QRect(0, 0, 320, 240), &bed_->loop());
    top->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top.get()));
    mme_ios_test::owner_log owner;
    ASSERT_EQ(view->engine_create("", &owner, method(owner)), 0);
    const int64_t id = view->chl_create("{src:[{url:'rtdp://127.0.0.1:" + port + "/live'}]}");
    ASSERT_GT(id, 0) << log->all();

    // What each bar's centre should show: ffmpeg's colour of that point.
    struct point {
        int x, y;
        double r, g, b;
    };
    std::vector<point> points;
    for (int i = 0; i < 7; ++i) {
        const int x = int((i + 0.5) * 320 / 7), y = 60;
        const size_t at = size_t(y * 320 + x) * 3;
        points.push_back(
            {x, y, double(uint8_t(want[at])), double(uint8_t(want[at + 1])), double(uint8_t(want[at + 2]))});
    }
    // The bars themselves: white, yellow, cyan, green, magenta, red and blue at 75 %, told apart by
    // which channels are lit.
    for (size_t i = 0; i < points.size(); ++i) {
        const bool lit[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
        const double got[3] = {points[i].r, points[i].g, points[i].b};
        for (int c = 0; c < 3; ++c)
            ASSERT_TRUE(lit[i][c] ? got[c] > 150 : got[c] < 40)
                << "bar " << i << " channel " << c << ": " << got[c];
    }
    auto misses = [&](const QImage &shot) {
        std::string out;
        for (const point &pt : points) {
            const QRgb got = shot.pixel(pt.x, pt.y);
            if (std::fabs(qRed(got) - pt.r) > 8 || std::fabs(qGreen(got) - pt.g) > 8 ||
                std::fabs(qBlue(got) - pt.b) > 8)
                out += "(" + std::to_string(pt.x) + "," + std::to_string(pt.y) + "): got " +
                       std::to_string(qRed(got)) + "," + std::to_string(qGreen(got)) + "," +
                       std::to_string(qBlue(got)) + " want " + std::to_string(int(pt.r)) + "," +
                       std::to_string(int(pt.g)) + "," + std::to_string(int(pt.b)) + "; ";
        }
        return out;
    };
    // Screenshots of the window while the camera streams, until the bars show (at most 20 s, and
    // not before 2 s of streaming).
    const auto t0 = std::chrono::steady_clock::now();
    QImage shot;
    std::string missed = "no screenshot";
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        QTest::qWait(200);
        if (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) continue;
        shot = QGuiApplication::primaryScreen()->grabWindow(top->winId()).toImage();
        if (shot.size() != QSize(320, 240)) continue;
        missed = misses(shot);
        if (missed.empty()) break;
    }
    EXPECT_EQ(missed, "") << log->all();
    if (!missed.empty() && !shot.isNull())
        shot.save(QString::fromStdString(platform::ui::testing::screenshot_dir() + "/mme_ios_road_bars.png"));
    // The camera's 1 kHz AAC, as maacd decodes it, at the speaker: half a second of it past the
    // first loud sample, its loudest bin within one bin (3.9 Hz) of the tone.
    const auto loud_from = [](const std::vector<int16_t> &pcm) {
        size_t first = 0;
        while (first < pcm.size() && std::abs(pcm[first]) < 1000) ++first;
        return first;
    };
    EXPECT_TRUE(test_support::eventually(
        [&] {
            const std::vector<int16_t> out = sound.speaker_output();
            return out.size() >= loud_from(out) + 8192;
        },
        10000))
        << sound.speaker_output().size();
    EXPECT_EQ(view->engine_destroy(), 0);
    cam.stop();
    EXPECT_TRUE(owner.of("close").empty()) << "the channel stayed up while the camera streamed";
    const std::vector<int16_t> played = sound.speaker_output();
    const size_t bin = maacd_test::peak_bin(played, loud_from(played) + 4096, 4096);
    EXPECT_NEAR(double(bin) * 16000 / 4096, 1000, 4) << played.size() << " samples played";
}

}  // namespace
