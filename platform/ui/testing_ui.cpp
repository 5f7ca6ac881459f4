#include "platform/ui/testing_ui.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <cstdlib>

namespace platform::ui::testing {

void ensure_test_application() {
    if (qApp) return;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "mlib-ui-test";
    static char *argv[] = {name, nullptr};
    ensure_application(argc, argv);
}

std::string screenshot_dir() {
    const char *d = std::getenv("MLIB_SCREENSHOT_DIR");
#ifdef MLIB_SCREENSHOT_DIR
    return (d && *d) ? d : MLIB_SCREENSHOT_DIR;
#else
    return (d && *d) ? d : "screenshots";
#endif
}

std::string save_screenshot(QWidget *widget, const std::string &name) {
    if (!widget) return {};
    QString dir = QString::fromStdString(screenshot_dir());
    if (!QDir().mkpath(dir)) return {};
    QString path = dir + "/" + QString::fromStdString(name) + ".png";
    QImage img = widget->grab().toImage();
    if (img.isNull() || !img.save(path, "PNG")) return {};
    return path.toStdString();
}

UiTestBed::UiTestBed(BedOptions options) {
    ensure_test_application();
    TestConfig cfg;
    cfg.strings = std::move(options.strings);
    if (options.tablet) {
        SystemFacts f = FixedSystemInfo().facts();
        f.device_model = "iPad";
        cfg.facts = f;
    }
    platform_ = TestPlatform::create(std::move(cfg));
    ui_ = std::make_unique<Ui>(*platform_, UiServices::recording(platform_->main_loop(), &doubles_));
    driver_ = std::make_unique<ManualAnimationDriver>(platform_->manual_clock());
}

UiTestBed::~UiTestBed() {
    // Widgets of the test go first (they are locals of the test); queued Qt events that
    // still name them are dropped with them.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver_.reset();
    ui_.reset();
    platform_.reset();
}

void UiTestBed::advance(int64_t ms) {
    while (ms > 0) {
        int64_t step = std::min<int64_t>(ms, 10);
        QApplication::processEvents();  // animations started meanwhile register with the driver
        loop().advance(step);
        driver_->advance();
        ms -= step;
    }
    flush();
}

void UiTestBed::flush() {
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (loop().pump() == 0) break;
    }
    driver_->advance();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

static QPoint centre_or(QWidget *w, QPoint at) {
    return at.x() < 0 ? w->rect().center() : at;
}

void UiTestBed::tap(QWidget *w, QPoint at) {
    QTest::mouseClick(w, Qt::LeftButton, {}, centre_or(w, at));
    flush();
}

void UiTestBed::double_tap(QWidget *w, QPoint at) {
    at = centre_or(w, at);
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    QTest::mouseDClick(w, Qt::LeftButton, {}, at);
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::press(QWidget *w, QPoint at) {
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::release(QWidget *w, QPoint at) {
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    flush();
}

void UiTestBed::drag(QWidget *w, QPoint from, QPoint delta, int steps) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) QTest::mouseMove(w, from + delta * i / steps);
    QTest::mouseRelease(w, Qt::LeftButton, {}, from + delta);
    flush();
}

}  // namespace platform::ui::testing
