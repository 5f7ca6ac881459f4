// The live screen drawn for real: OpenGL on a virtual X server (label "gl"). One journey through
// it as a user takes it, a picture of the window per state, and the drawn picture checked against
// ffmpeg's decode of what the camera streams.
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "app/ipc/screens/live_testing.h"

namespace ipc::testing {
namespace {

// Where the picture is in a grab of the window, found by walking out of the window's centre until
// the letterbox's black: the widest run over rows above the centre (one of them crosses the upper
// bars, none of which is black), then down and up a column through the first bar, whose three
// bands are none of them black.
QRect pictureIn(const QImage &img) {
    auto dark = [&](int x, int y) {
        const QRgb p = img.pixel(x, y);
        return std::max({qRed(p), qGreen(p), qBlue(p)}) <= 40;
    };
    const int cx = img.width() / 2, cy = img.height() / 2;
    int left = cx, right = cx - 1;
    for (int y = cy - 60; y <= cy; y += 10) {
        if (dark(cx, y)) continue;
        int a = cx, b = cx;
        while (a > 0 && !dark(a - 1, y)) --a;
        while (b + 1 < img.width() && !dark(b + 1, y)) ++b;
        if (b - a > right - left) left = a, right = b;
    }
    if (right < left) return {};
    const int x = left + (right - left + 1) / 14;
    int top = cy, bottom = cy;
    while (top > 0 && !dark(x, top - 1)) --top;
    while (bottom + 1 < img.height() && !dark(x, bottom + 1)) ++bottom;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// The centres of the seven upper bars of the camera's first frame as ffmpeg decodes it at `size`,
// in its own RGB (limited-range BT.601, as the media view draws it).
std::vector<QColor> barsOfTheFirstFrame(QSize size) {
    const std::string raw =
        test_support::run("ffmpeg -v error -i '" + liveMedia().h264 +
                          "' -frames:v 1 -vf scale=" + std::to_string(size.width()) + ":" +
                          std::to_string(size.height()) + " -pix_fmt rgb24 -f rawvideo -");
    const size_t n = size_t(size.width()) * size_t(size.height());
    std::vector<QColor> out;
    if (raw.size() != 3 * n) return out;
    const int y = size.height() / 3;
    for (int i = 0; i < 7; ++i) {
        const size_t at = 3 * (size_t(y) * size_t(size.width()) + size_t((2 * i + 1) * size.width() / 14));
        out.emplace_back(uint8_t(raw[at]), uint8_t(raw[at + 1]), uint8_t(raw[at + 2]));
    }
    return out;
}

struct OpenGlLive : LiveFixture {
    // What the display shows of the window.
    QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(app->window()->winId()).toImage(); }
    // What is wrong with the picture the display shows: empty when it is 16:9 within 2 px and its
    // bars are as ffmpeg decodes them, within 24 per channel.
    std::string lookAtThePicture() {
        const QImage img = screen();
        const QRect r = pictureIn(img);
        if (r.width() < 100) return "no picture in the window";
        if (std::abs(r.height() - r.width() * 9.0 / 16) > 2)
            return "a picture of " + std::to_string(r.width()) + " x " + std::to_string(r.height());
        const std::vector<QColor> want = barsOfTheFirstFrame(r.size());
        if (want.size() != 7) return "ffmpeg gave no frame";
        for (int i = 0; i < 7; ++i) {
            const QColor got = img.pixelColor(r.x() + (2 * i + 1) * r.width() / 14, r.y() + r.height() / 3);
            if (std::abs(got.red() - want[i].red()) > 24 || std::abs(got.green() - want[i].green()) > 24 ||
                std::abs(got.blue() - want[i].blue()) > 24)
                return "bar " + std::to_string(i) + " is " + got.name().toStdString() + ", ffmpeg's " +
                       want[i].name().toStdString();
        }
        return {};
    }
    // Until the display shows the camera's picture (at most 20 s); empty when it did, else what the
    // last look found.
    std::string waitForThePicture() {
        std::string why;
        pumpUntil([&] { return (why = lookAtThePicture()).empty(); }, 20000);
        return why;
    }
    // The camera's lines of links of a role that closed.
    size_t closedLinks(const char *role) {
        size_t n = 0;
        for (const std::string &l : cam.lines("\"event\":\"closed\""))
            n += l.find(std::string("\"role\":\"") + role + "\"") != std::string::npos;
        return n;
    }
    // The window as the display shows it, kept as a screenshot of the test.
    void picture(const std::string &name) {
        const std::string dir = platform::ui::testing::screenshot_dir();
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(screen().save(QString::fromStdString(dir + "/" + name + ".png"), "PNG")) << name;
    }
    void swipe(double dx, double dy) {
        QWidget *v = live()->view();
        const QPoint from(v->width() / 2, v->height() / 2);
        QTest::mousePress(v, Qt::LeftButton, {}, from);
        QTest::mouseMove(v, from + QPoint(int(dx / 2), int(dy / 2)));
        QTest::mouseRelease(v, Qt::LeftButton, {}, from + QPoint(int(dx), int(dy)));
        flush();
    }
};

// Sign in, tap Front door, unmute, talk, swipe, snapshot, record, both boards, a new stream size,
// back.
TEST_F(OpenGlLive, Journey) {
    open();
    waitPlaying();
    IPCViewController *v = live();
    ASSERT_TRUE(v->engine()->valid()) << "no GL context on this display";
    EXPECT_EQ(waitForThePicture(), "");
    picture("journey_01_live");

    tap(v->speakerButton());
    EXPECT_EQ(v->speakerIsMute(), 0);
    picture("journey_02_sound_on");

    tap(v->micButton());
    ASSERT_TRUE(settleUntil([&] { return v->chlIdAudioOut() > 0; }));
    EXPECT_FALSE(camLine("\"role\":\"talk\"").empty());
    picture("journey_03_talking");
    tap(v->micButton());
    EXPECT_EQ(v->chlIdAudioOut(), 0);

    swipe(-100, 0);
    ASSERT_TRUE(settleUntil([&] { return sent("ccm_ptz_ctl").size() == 1 && v->inPTZMoving() == 0; }));
    EXPECT_EQ(sent("ccm_ptz_ctl")[0].get("trans_pan_tilt_x").value_or(""), "46");
    advance(600);

    tap(v->pictureButton());
    ASSERT_TRUE(settleUntil([&] { return v->photoView() != nullptr; }));
    advance(1000);
    picture("journey_04_snapshot");
    v->closePhotoView();
    advance(1000);
    EXPECT_EQ(v->photoView(), nullptr);

    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0 && v->blinkRunning(); }));
    picture("journey_05_recording");
    tap(v->recordButton());
    ASSERT_TRUE(settleUntil([&] { return v->isHandleRecord() == 0 && !v->blinkRunning(); }));

    tap(v->statusView());
    ASSERT_NE(v->wifiBoard(), nullptr);
    advance(400);
    picture("journey_06_wifi_board");
    advance(5000);
    EXPECT_EQ(v->wifiBoard(), nullptr);

    tap(v->imageSettingsButton());
    ASSERT_NE(v->controlBoard(), nullptr);
    advance(400);
    picture("journey_07_image_board");

    // A new stream size: the stream starts again and its picture comes back.
    xControlBoard *b = v->controlBoard();
    QTest::mouseClick(b->sizeControl(), Qt::LeftButton, {}, b->sizeControl()->segment_rect(1).center());
    EXPECT_EQ(v->chlId(), 0);
    ASSERT_FALSE(camLine("\"event\":\"channel\"", 2).empty());
    waitPlaying();
    EXPECT_EQ(waitForThePicture(), "");
    picture("journey_08_new_size");

    tap(v->backButton());
    advance(500);
    EXPECT_EQ(top(), list());
    EXPECT_TRUE(pumpUntil([&] { return closedLinks("live") == 2; })) << "both play links closed";
    EXPECT_EQ(closedLinks("talk"), 1u);
    picture("journey_09_back");
}

}  // namespace
}  // namespace ipc::testing
