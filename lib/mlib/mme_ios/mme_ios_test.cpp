// The media view as a widget: zoom by the UI layer's pinch, the engine held without GL, and (suites
// OpenGl*, under a virtual X server with Mesa) the pictures it draws, read back through the widget's
// frame buffer.
#include "mme_ios/mme_ios.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mme_ios/core/mme_ios_test_support.h"
#include "platform/ui/testing_ui.h"

namespace {

using test_support::eventually;

// A YUV 4:2:0 picture as the engine's canvas hands it over: planes one after another, the first
// row first.
struct picture {
    picture(int w, int h) : w(w), h(h), data(size_t(w * h + 2 * (w / 2) * (h / 2)), '\0') {
        type = mec_test::pack_type("video", "yuv/420p");
        type.width = uint64_t(w);
        type.height = uint64_t(h);
        type.plane_counts = 3;
        type.planes[0] = mec_pack_plane{w, uint64_t(w * h), uint64_t(h)};
        type.planes[1] = type.planes[2] = mec_pack_plane{w / 2, uint64_t((w / 2) * (h / 2)), uint64_t(h / 2)};
    }
    char &y(int x, int r) { return data[size_t(r * w + x)]; }
    char &u(int x, int r) { return data[size_t(w * h + r * (w / 2) + x)]; }
    char &v(int x, int r) { return data[size_t(w * h + (w / 2) * (h / 2) + r * (w / 2) + x)]; }
    // Every sample from a function of its plane coordinates.
    template <class F>
    void fill(F f) {
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) y(x, r) = char(f(0, x, r));
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) {
                u(x, r) = char(f(1, x, r));
                v(x, r) = char(f(2, x, r));
            }
    }
    mec_pack pack() { return mec_test::make_pack(0, &type, data); }
    int w, h;
    std::string data;
    mec_pack_type type;
};

struct rgb {
    double r, g, b;
};

// The colour of 8-bit limited-range BT.601 samples, from the standard's own terms: E'Y = Kr R +
// Kg G + Kb B (Kr 0.299, Kb 0.114), E'Cb = (B - E'Y) / (2 (1 - Kb)), E'Cr = (R - E'Y) / (2 (1 - Kr));
// Y = 16 + 219 E'Y, Cb = 128 + 224 E'Cb, Cr = 128 + 224 E'Cr.
rgb expected(double y8, double u8, double v8) {
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double y = (y8 - 16) / 219, cb = (u8 - 128) / 224, cr = (v8 - 128) / 224;
    const double r = y + 2 * (1 - kr) * cr, b = y + 2 * (1 - kb) * cb, g = (y - kr * r - kb * b) / kg;
    auto c = [](double x) { return std::clamp(x, 0.0, 1.0) * 255.0; };
    return {c(r), c(g), c(b)};
}

::testing::AssertionResult near(QRgb got, rgb want, double tol, const std::string &where) {
    if (std::fabs(qRed(got) - want.r) <= tol && std::fabs(qGreen(got) - want.g) <= tol &&
        std::fabs(qBlue(got) - want.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << where << ": got (" << qRed(got) << "," << qGreen(got) << "," << qBlue(got) << ") want ("
           << want.r << "," << want.g << "," << want.b << ")";
}

void send_wheel(QWidget *w, int notches) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                  Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

class MmeIosFixture : public mme_ios_test::fixture {
  protected:
    void SetUp() override {
        mme_ios_test::fixture::SetUp();
        bed_ = std::make_unique<platform::ui::testing::UiTestBed>();
    }
    void TearDown() override {
        bed_.reset();
        mme_ios_test::fixture::TearDown();
    }
    std::unique_ptr<platform::ui::testing::UiTestBed> bed_;
};

// ---------------------------------------------------------------------------------------------
// Without a display

class MmeIosView : public MmeIosFixture {};

// Ctrl + wheel (the pinch of the UI layer) zooms within [1, 4] by default, with or without the
// main loop the gesture uses.
TEST_F(MmeIosView, PinchZoomsWithinItsLimits) {
    for (bool with_loop : {true, false}) {
        MMediaEngine view(nullptr, QRect(0, 0, 64, 48), with_loop ? &bed_->loop() : nullptr);
        send_wheel(&view, 20);
        EXPECT_EQ(view.scale(), 4.0f) << with_loop;
        send_wheel(&view, -3);
        EXPECT_NEAR(view.scale(), 4.0 / std::pow(1.1, 3), 1e-4) << "each step multiplies by its factor";
        send_wheel(&view, -40);
        EXPECT_EQ(view.scale(), 1.0f);
        view.setScale_min(0.5f);
        view.setScale(0.5f);
        EXPECT_EQ(view.scale(), 0.5f);
        view.setScale_max(0.25f);
        EXPECT_EQ(view.scale_max(), 0.5f) << "scale_max below scale_min equals it";
        bed_->advance(400);  // the wheel's gesture ends
    }
}

// The view holds its engine whether or not it can draw: channels, control and teardown work, and
// the engine's canvas starts with the view's aspect.
TEST_F(MmeIosView, HoldsItsEngine) {
    mme_ios_test::owner_log owner;
    auto view = std::make_unique<MMediaEngine>(nullptr, QRect(0, 0, 160, 90), &bed_->loop());
    ASSERT_EQ(view->engine_create("", &owner, method(owner)), 0);
    EXPECT_EQ(view->engine_create("", &owner, method(owner)), -1);
    const int64_t id = view->chl_create("{src:[{url:'rtdp://cam/a?manual=1'}]}");
    ASSERT_GT(id, 0);
    MMediaEngineEventPtr a = view->ctrl(id, "query");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status(), 0);
    {
        mec__lock_guard g(MLOG_AT);
        ASSERT_NE(view->core().engine()->canvas, nullptr);
        EXPECT_NEAR(view->core().engine()->canvas->desc.aspect_tatio, 16.0 / 9.0, 1e-5);
        EXPECT_EQ(view->core().engine()->canvas->desc.vertical_reverse, 1);
    }
    EXPECT_EQ(view->chl_destroy(id), 0);
    EXPECT_EQ(view->engine_destroy(), 0);
    view.reset();
    EXPECT_EQ(mec_test::module_state(), mec_module_idle);
}

// ---------------------------------------------------------------------------------------------
// Pixels (a virtual X server, Mesa)

// A window holding a view of `w` x `h`, shown, its GL objects made.
struct window {
    window(int w, int h, platform::MainLoop *loop = nullptr) : top(std::make_unique<QWidget>()) {
        top->resize(w, h);
        view = new MMediaEngine(top.get(), QRect(0, 0, w, h), loop);
        top->show();
        exposed = QTest::qWaitForWindowExposed(top.get()) && view->valid() &&
                  eventually(
                      [&] {
                          QApplication::processEvents();
                          return view->gl_ready();
                      },
                      10000);
    }
    // Draws on a thread of its own, as the engine's delivering thread does.
    int64_t draw(picture &p) {
        int64_t r = -100;
        std::thread([&] {
            mec_pack pk = p.pack();
            r = view->onPack(&pk);
        }).join();
        return r;
    }
    QImage grab() {
        QApplication::processEvents();
        return view->drawing_widget()->grabFramebuffer();
    }
    std::unique_ptr<QWidget> top;
    MMediaEngine *view = nullptr;
    bool exposed = false;
};

class OpenGlMmeIos : public MmeIosFixture {};

struct yuv {
    int y, u, v;
};

// Four quadrants of known colours; the first rows of the data hold q[0] and q[1].
picture quadrants(int w, int h, const yuv q[4]) {
    picture p(w, h);
    p.fill([&](int plane, int x, int r) {
        const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
        const yuv &c = q[(r >= ph / 2 ? 2 : 0) + (x >= pw / 2 ? 1 : 0)];
        return plane == 0 ? c.y : plane == 1 ? c.u : c.v;
    });
    return p;
}

// The limited-range BT.601 codes of red, green, blue and white.
const yuv kQuad[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
const rgb kQuadShown[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// Each quadrant's centre shows its colour within 2 (red, green, blue and white within 3 of the
// pure colours); the first row is at the bottom.
TEST_F(OpenGlMmeIos, QuadrantsShowTheMatrixColoursFirstRowAtTheBottom) {
    window win(64, 48);
    ASSERT_TRUE(win.exposed) << log->all();
    picture p = quadrants(64, 48, kQuad);
    ASSERT_EQ(win.draw(p), 0) << log->all();
    const QImage img = win.grab();
    ASSERT_EQ(img.size(), QSize(64, 48));
    // Image rows count from the top: the data's first rows (q[0], q[1]) are the lower half.
    const struct { int x, y, q; } at[] = {{16, 35, 0}, {48, 35, 1}, {16, 12, 2}, {48, 12, 3}};
    for (const auto &a : at) {
        EXPECT_TRUE(near(img.pixel(a.x, a.y), expected(kQuad[a.q].y, kQuad[a.q].u, kQuad[a.q].v), 2,
                         "quadrant " + std::to_string(a.q)));
        EXPECT_TRUE(near(img.pixel(a.x, a.y), kQuadShown[a.q], 3, "pure colour " + std::to_string(a.q)));
    }
}

// An odd width: a one-pixel stripe stays in one column on every row, the chroma of 87 x 48 fits.
TEST_F(OpenGlMmeIos, OddWidthDrawsStraight) {
    window win(175, 97);
    ASSERT_TRUE(win.exposed);
    picture p(175, 97);
    p.fill([](int plane, int x, int) { return plane ? 128 : x == 100 ? 235 : 16; });
    ASSERT_EQ(win.draw(p), 0);
    const QImage img = win.grab();
    ASSERT_EQ(img.size(), QSize(175, 97));
    for (int r = 0; r < 97; ++r) {
        int best = 0;
        for (int x = 1; x < 175; ++x)
            if (qGreen(img.pixel(x, r)) > qGreen(img.pixel(best, r))) best = x;
        ASSERT_EQ(best, 100) << "row " << r;
        EXPECT_TRUE(near(img.pixel(100, r), expected(235, 128, 128), 2, "stripe"));
        EXPECT_TRUE(near(img.pixel(40, r), expected(16, 128, 128), 2, "ground"));
    }
}

// A pack one byte short of its planes is refused and draws nothing.
TEST_F(OpenGlMmeIos, ShortPackDrawsNothing) {
    window win(64, 48);
    ASSERT_TRUE(win.exposed);
    picture good = quadrants(64, 48, kQuad);
    ASSERT_EQ(win.draw(good), 0);
    const QImage before = win.grab();
    picture bad(64, 48);
    bad.fill([](int, int, int) { return 200; });
    bad.data.pop_back();
    EXPECT_EQ(win.draw(bad), -1);
    EXPECT_EQ(log->count("err: onPack() failed with a picture that its data does not hold"), 1u);
    EXPECT_EQ(win.grab(), before);
}

// Zoom by pinching: past 4 the view shows the centre quarter (the quadrants' corner at its centre,
// its edges at 3/8 and 5/8 of the picture); below 1 the whole picture; with scale_min 0.5 the
// picture at half size, centred on black.
TEST_F(OpenGlMmeIos, ZoomShowsTheCentreOrTheWholePicture) {
    window win(64, 48, &bed_->loop());
    ASSERT_TRUE(win.exposed);
    picture quad = quadrants(64, 48, kQuad);
    picture across(64, 48), up(64, 48);  // luminance ramps: 16 + 3 x, 16 + 4 row
    across.fill([](int plane, int x, int) { return plane ? 128 : 16 + 3 * x; });
    up.fill([](int plane, int, int r) { return plane ? 128 : 16 + 4 * r; });
    // The ramp value at a view pixel (image column or row) for a texture range start and width.
    auto ramp_at = [](double start, double part, int pixel, int pixels, int texels, double step) {
        const double t = (start + part * (pixel + 0.5) / pixels) * texels - 0.5;
        return 16 + step * std::clamp(t, 0.0, double(texels - 1));
    };

    send_wheel(win.view, 20);
    ASSERT_EQ(win.view->scale(), 4.0f);
    ASSERT_EQ(win.draw(quad), 0);
    QImage img = win.grab();
    const struct { int x, y, q; } centre[] = {{24, 32, 0}, {40, 32, 1}, {24, 16, 2}, {40, 16, 3}};
    for (const auto &c : centre)
        EXPECT_TRUE(near(img.pixel(c.x, c.y), expected(kQuad[c.q].y, kQuad[c.q].u, kQuad[c.q].v), 2,
                         "around the centre, quadrant " + std::to_string(c.q)));
    ASSERT_EQ(win.draw(across), 0);
    img = win.grab();
    for (int x : {0, 63})
        EXPECT_TRUE(near(img.pixel(x, 24), expected(ramp_at(0.375, 0.25, x, 64, 64, 3), 128, 128), 2,
                         "column " + std::to_string(x)));
    ASSERT_EQ(win.draw(up), 0);
    img = win.grab();
    for (int row : {0, 47})  // image row 0 is the view's top: 5/8 of the picture's rows
        EXPECT_TRUE(near(img.pixel(32, row), expected(ramp_at(0.375, 0.25, 47 - row, 48, 48, 4), 128, 128), 2,
                         "row " + std::to_string(row)));

    send_wheel(win.view, -40);
    ASSERT_EQ(win.view->scale(), 1.0f);
    ASSERT_EQ(win.draw(across), 0);
    img = win.grab();
    for (int x : {0, 63})
        EXPECT_TRUE(near(img.pixel(x, 24), expected(ramp_at(0, 1, x, 64, 64, 3), 128, 128), 2,
                         "whole, column " + std::to_string(x)));

    win.view->setScale_min(0.5f);
    win.view->setScale(0.5f);
    ASSERT_EQ(win.draw(quad), 0);
    img = win.grab();
    for (QPoint black : {QPoint(5, 5), QPoint(60, 44), QPoint(12, 24), QPoint(32, 8)})
        EXPECT_EQ(img.pixel(black) & 0xffffff, 0u) << black.x() << "," << black.y();
    // The picture fills [16, 48) x [12, 36): its quadrants' centres.
    const struct { int x, y, q; } half[] = {{24, 30, 0}, {40, 30, 1}, {24, 18, 2}, {40, 18, 3}};
    for (const auto &h : half)
        EXPECT_TRUE(near(img.pixel(h.x, h.y), expected(kQuad[h.q].y, kQuad[h.q].u, kQuad[h.q].v), 2,
                         "half size, quadrant " + std::to_string(h.q)));
}

// A layout rebuilds the drawing buffer at the view's new size; with an engine the canvas takes the
// new aspect: the stand-in camera's 4:3 picture fills a 4:3 view and is pillar-boxed in a 2:1 one.
TEST_F(OpenGlMmeIos, LayoutFollowsTheViewAndTheCanvasItsAspect) {
    window win(64, 48);
    ASSERT_TRUE(win.exposed);
    mme_ios_test::owner_log owner;
    ASSERT_EQ(win.view->engine_create("", &owner, method(owner)), 0);
    const int64_t id = win.view->chl_create("{src:[{url:'rtdp://cam/a?manual=1&w=320&h=240&audio_ms=0'}]}");
    ASSERT_GT(id, 0);
    media_channel *src = nullptr;
    {
        mec__lock_guard g(MLOG_AT);
        src = mec__chl_find(win.view->core().engine(), id)->srcs->channel;
    }
    // Pictures until one is drawn that shows the stand-in's colour at the view's centre.
    const rgb colour = expected(0x51, 0x5a, 0x5f);
    auto shown = [&](int cx, int cy) {
        for (int i = 0; i < 100; ++i) {
            if (standin::producer_step_wait(src, 1) != 0) return QImage();
            const QImage img = win.grab();
            if (near(img.pixel(cx, cy), colour, 2, "")) return img;
        }
        return QImage();
    };
    QImage img = shown(32, 24);
    ASSERT_FALSE(img.isNull()) << log->all();
    EXPECT_TRUE(near(img.pixel(1, 24), colour, 2, "4:3 fills the view"));

    win.top->resize(128, 64);
    win.view->resize(128, 64);
    img = shown(64, 32);
    ASSERT_FALSE(img.isNull());
    ASSERT_EQ(img.size(), QSize(128, 64));
    EXPECT_EQ(img.pixel(2, 32) & 0xffffff, 0u) << "pillar-boxed";
    EXPECT_EQ(img.pixel(125, 32) & 0xffffff, 0u);
    EXPECT_TRUE(near(img.pixel(64, 2), colour, 2, "full height"));
    EXPECT_EQ(win.view->engine_destroy(), 0);
}

}  // namespace
