// Test support for the UI layer: the offscreen application, a test platform with a Ui and
// recording services, Qt's animations on the platform's manual clock, screenshots.
#pragma once
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/ui/animation.h"
#include "platform/ui/services.h"
#include "platform/ui/ui.h"

namespace platform::ui::testing {

// The one QApplication of a test program, on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another.
void ensure_test_application();

// Where screenshots go: $MLIB_SCREENSHOT_DIR, else the build folder's "screenshots".
std::string screenshot_dir();
// Writes what the widget shows as "<dir>/<name>.png"; the path, or empty on failure.
std::string save_screenshot(QWidget *widget, const std::string &name);

// A layout as a person sees it. The controls of `layer` (buttons, labels with a text, text
// fields) that are shown: each lies inside the window and inside every view it is drawn in (a
// control in a scroll view's content may scroll out of sight), no two of them overlap (a label
// by the text it draws, any other control by its frame; a control and what lies inside it
// excepted), and no text is wider than its control (a wrapping text no higher). One line per
// fault, naming the control by its text; empty when all is well.
std::vector<std::string> layout_faults(QWidget *layer);

struct BedOptions {
    bool tablet = false;
    StringTable strings;
};

// One isolated app: test platform (manual clock and loop), Ui with recording services and
// an animation driver on the manual clock.
class UiTestBed {
  public:
    explicit UiTestBed(BedOptions options = {});
    ~UiTestBed();
    TestPlatform &platform() const { return *platform_; }
    Ui &ui() const { return *ui_; }
    ManualMainLoop &loop() const { return platform_->manual_loop(); }
    int64_t now() const { return platform_->manual_clock().monotonic_ms(); }
    const UiServices::Doubles &doubles() const { return doubles_; }

    // Moves time forward in frames of at most 10 ms: loop timers fire and animations move.
    void advance(int64_t ms);
    // Runs what is queued on the main loop and Qt's posted events, without moving time.
    void flush();

    // Clicks at a point of the widget (its centre by default) with Qt's test library.
    void tap(QWidget *w, QPoint at = QPoint(-1, -1));
    void double_tap(QWidget *w, QPoint at = QPoint(-1, -1));
    // Press, move in steps, release: a finger drag by `delta`.
    void drag(QWidget *w, QPoint from, QPoint delta, int steps = 4);
    void press(QWidget *w, QPoint at);
    void release(QWidget *w, QPoint at);

  private:
    std::unique_ptr<TestPlatform> platform_;
    UiServices::Doubles doubles_;
    std::unique_ptr<Ui> ui_;
    std::unique_ptr<ManualAnimationDriver> driver_;
};

}  // namespace platform::ui::testing
