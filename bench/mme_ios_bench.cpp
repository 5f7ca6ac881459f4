// The media view's pictures, per picture: upload, draw and present (the view's OpenGL path into
// its window), beside the same pictures converted by libswscale to RGB32 and drawn with QPainter
// into a window of the same size, at 640x360 and 1280x720. Both run under a virtual X server
// (Mesa's software rasteriser draws the GL path) on two cores: the program starts itself again
// under `taskset` and `xvfb-run` when it has no display of its own. Pictures per second are wall
// time; the ratio lines compare the CPU time of the whole process (Mesa's threads included).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "mme_ios/mme_ios.h"

namespace {

constexpr int kPictures = 8;  // distinct pictures, in turn

// Moving gradients with some texture: `n` pictures of w x h, YUV 4:2:0, planes one after another.
std::vector<std::string> make_pictures(int w, int h, int n) {
    std::vector<std::string> out;
    uint32_t seed = 12345;
    for (int k = 0; k < n; ++k) {
        std::string d(size_t(w * h * 3 / 2), '\0');
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                d[size_t(y * w + x)] = char(16 + ((x + y + 7 * k) % 200) + int((seed >> 28) & 7));
            }
        const size_t c = size_t((w / 2) * (h / 2));
        for (size_t i = 0; i < c; ++i) {
            d[size_t(w * h) + i] = char(64 + (i * 3 + size_t(k) * 11) % 128);
            d[size_t(w * h) + c + i] = char(200 - (i * 5 + size_t(k) * 13) % 128);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Runs the event loop until `done` (at most 2 s).
template <class F>
bool pump_until(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

// ---- ours: the view

struct view_window {
    explicit view_window(int w, int h) : top(std::make_unique<QWidget>()) {
        top->resize(w, h);
        view = new MMediaEngine(top.get(), QRect(0, 0, w, h));
        top->show();
        ok = QTest::qWaitForWindowExposed(top.get()) && pump_until([&] { return view->gl_ready(); });
    }
    std::unique_ptr<QWidget> top;
    MMediaEngine *view = nullptr;
    bool ok = false;
};

void BM_ViewGl(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    view_window win(w, h);
    if (!win.ok) {
        state.SkipWithError("no GL view");
        return;
    }
    std::vector<std::string> pics = make_pictures(w, h, kPictures);
    mec_pack_type t{};
    t.major = len_str_of("video");
    t.minor = len_str_of("yuv/420p");
    t.width = uint64_t(w);
    t.height = uint64_t(h);
    t.plane_counts = 3;
    t.planes[0] = mec_pack_plane{w, uint64_t(w * h), uint64_t(h)};
    t.planes[1] = t.planes[2] = mec_pack_plane{w / 2, uint64_t((w / 2) * (h / 2)), uint64_t(h / 2)};
    int k = 0;
    for (auto _ : state) {
        mec_pack p{};
        p.type = &t;
        p.data = pics[size_t(k++ % kPictures)].data();
        p.data_len = pics[0].size();
        const uint64_t shown = win.view->presented();
        if (win.view->onPack(&p) != 0 || !pump_until([&] { return win.view->presented() > shown; })) {
            state.SkipWithError("a picture was not shown");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Parts of ours (to see where the time goes): the drawing alone, the showing alone.
void BM_ViewGlPart(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const bool draw = state.range(2) == 0;
    view_window win(w, h);
    if (!win.ok) {
        state.SkipWithError("no GL view");
        return;
    }
    std::vector<std::string> pics = make_pictures(w, h, kPictures);
    mec_pack_type t{};
    t.major = len_str_of("video");
    t.minor = len_str_of("yuv/420p");
    t.width = uint64_t(w);
    t.height = uint64_t(h);
    t.plane_counts = 3;
    t.planes[0] = mec_pack_plane{w, uint64_t(w * h), uint64_t(h)};
    t.planes[1] = t.planes[2] = mec_pack_plane{w / 2, uint64_t((w / 2) * (h / 2)), uint64_t(h / 2)};
    int k = 0;
    for (auto _ : state) {
        if (draw) {
            mec_pack p{};
            p.type = &t;
            p.data = pics[size_t(k++ % kPictures)].data();
            p.data_len = pics[0].size();
            win.view->onPack(&p);
        } else {
            const uint64_t shown = win.view->presented();
            win.view->drawing_widget()->update();
            pump_until([&] { return win.view->presented() > shown; });
        }
    }
}
BENCHMARK(BM_ViewGlPart)
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// ---- the peer: libswscale to RGB32, QPainter

class image_window : public QWidget {
  public:
    QImage image;
    uint64_t painted = 0;

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.drawImage(rect(), image);
        ++painted;
    }
};

void BM_SwscaleQPainter(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    image_window win;
    win.resize(w, h);
    win.image = QImage(w, h, QImage::Format_RGB32);
    win.show();
    if (!QTest::qWaitForWindowExposed(&win)) {
        state.SkipWithError("no window");
        return;
    }
    std::vector<std::string> pics = make_pictures(w, h, kPictures);
    SwsContext *sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    int k = 0;
    for (auto _ : state) {
        const auto *src = reinterpret_cast<const uint8_t *>(pics[size_t(k++ % kPictures)].data());
        const uint8_t *in[3] = {src, src + w * h, src + w * h + (w / 2) * (h / 2)};
        const int in_step[3] = {w, w / 2, w / 2};
        uint8_t *out[1] = {win.image.bits()};
        const int out_step[1] = {int(win.image.bytesPerLine())};
        sws_scale(sws, in, in_step, 0, h, out, out_step);
        const uint64_t painted = win.painted;
        win.update();
        if (!pump_until([&] { return win.painted > painted; })) {
            state.SkipWithError("a picture was not shown");
            break;
        }
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ViewGl)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwscaleQPainter)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Starts the program again on two cores of this process's set, under a virtual X server.
void reexec_on_two_cores(int argc, char **argv) {
    if (std::getenv("MME_IOS_BENCH_CHILD")) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &set)) cpus += (n++ ? "," : "") + std::to_string(c);
    if (cpus.empty()) cpus = "0,1";
    setenv("MME_IOS_BENCH_CHILD", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LP_NUM_THREADS", "2", 1);
    std::vector<char *> args;
    std::string taskset = "taskset", c = "-c", xvfb = "xvfb-run", a = "-a", s = "-s",
                screen = "-screen 0 1920x1080x24";
    for (std::string *p : {&taskset, &c, &cpus, &xvfb, &a, &s, &screen}) args.push_back(p->data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::printf("mme_ios_bench: on cpus %s under xvfb-run\n", cpus.c_str());
    std::fflush(stdout);
    execvp("taskset", args.data());
    std::perror("mme_ios_bench: taskset");  // not there: run as we are
}

}  // namespace

int main(int argc, char **argv) {
    reexec_on_two_cores(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    QApplication app(argc, argv);
    return bench_ratio_main(
        argc, argv,
        {
            {"view GL / swscale + QPainter, 640x360", "BM_ViewGl/640/360/process_time/real_time",
             "BM_SwscaleQPainter/640/360/process_time/real_time", 1.0},
            {"view GL / swscale + QPainter, 1280x720", "BM_ViewGl/1280/720/process_time/real_time",
             "BM_SwscaleQPainter/1280/720/process_time/real_time", 1.0},
        });
}
