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
// fields, segmented controls) that are shown, each by what it draws (a label by its text, a
// segmented control by its titled segments: the app draws some with empty end segments that reach
// past their row on purpose, any other control by its frame):
// - each lies inside the window and inside every view it is drawn in (a control in a scroll
//   view's content may scroll out of sight);
// - no two of them overlap (a control and what lies inside it excepted), and no picture is drawn
//   over part of a text;
// - no text is wider than its control (a wrapping text no higher; a field's placeholder, or the
//   text of a field that cannot be edited, whole);
// - the text of every active control stands out from what is drawn behind it: a contrast of at
//   least 3:1 (WCAG's ratio of relative luminances) at 9 in 10 of the points its letters cover.
// What lies under a view drawn over it (a ground at least half opaque, a picture without
// see-through parts) is not seen, and a control hidden whole is not looked at; a control seen only
// through a veil (a ground of 20 to 50 % drawn over it, as a busy page's dimming) takes no part
// now and its contrast is not looked at. One line per fault, naming the control by its text;
// empty when all is well.
std::vector<std::string> layout_faults(QWidget *layer);

// WCAG's contrast ratio of two colours (their alpha is not looked at): 1 to 21.
double contrast_ratio(const QColor &a, const QColor &b);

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
