// The UI layer's context: what every screen and widget of one app instance shares (the
// platform, the idiom, the app-wide interaction switch, pictures by name, the services
// with desktop implementations), and the bridge that runs the platform's main loop inside
// Qt's event loop.
//
// Nothing here is global except the one QApplication: a test makes as many Ui objects as
// it likes, each with its own platform and windows.
#pragma once
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"
#include "platform/main_loop.h"
#include "platform/system_info.h"

class QTimer;

namespace platform {
class Platform;
}

namespace platform::ui {

class UiServices;
class FormClasses;

enum class Idiom { phone, tablet };
// The device idiom a set of system facts reports: a model naming "iPad" (any case) or
// "tablet" is a tablet; everything else, an empty model included, a phone.
Idiom idiom_of(const SystemFacts &facts);

// Interface orientations, as the device reports them.
enum class Orientation { portrait, portrait_upside_down, landscape_left, landscape_right };

// The notification the Ui posts on the platform's notification centre when the device
// orientation changes (object: the Ui).
inline constexpr const char *kOrientationDidChange = "UIDeviceOrientationDidChangeNotification";

// QImage <-> platform pictures (copies).
QImage to_qimage(const Image &image);
ImagePtr from_qimage(const QImage &image);

// Timers and delayed calls that belong to one object: when the object goes, its Timers go
// and every pending call is cancelled, so nothing fires into a dead widget.
class Timers {
  public:
    explicit Timers(MainLoop &loop) : loop_(loop) {}
    ~Timers() { cancel_all(); }
    Timers(const Timers &) = delete;
    Timers &operator=(const Timers &) = delete;

    // Runs `task` once, `ms` from now. 0 when the loop has stopped.
    TimerId after(int64_t ms, Task task);
    // Runs `task` every `ms` until cancelled.
    TimerId every(int64_t ms, Task task);
    bool cancel(TimerId id);
    void cancel_all();
    bool pending(TimerId id) const { return ids_.count(id) != 0; }
    size_t count() const { return ids_.size(); }
    MainLoop &loop() const { return loop_; }

  private:
    MainLoop &loop_;
    std::set<TimerId> ids_;
};

class Ui {
  public:
    // `services` may be null: the desktop services are made then.
    explicit Ui(Platform &platform, std::unique_ptr<UiServices> services = nullptr);
    ~Ui();
    Ui(const Ui &) = delete;
    Ui &operator=(const Ui &) = delete;

    Platform &platform() const { return platform_; }
    MainLoop &loop() const;
    // The localised text of a key (empty default), as UTF-8 or as a QString.
    std::string text(std::string_view key) const;
    QString qtext(std::string_view key) const;

    Idiom idiom() const { return idiom_; }
    bool is_tablet() const { return idiom_ == Idiom::tablet; }
    // The screen in points: 320 x 480 on a phone, 768 x 1024 on a tablet (portrait).
    QSize screen_size() const;

    Orientation orientation() const { return orientation_; }
    // Sets the device orientation and posts kOrientationDidChange when it changed.
    void set_orientation(Orientation o);

    // The app-wide switch that keeps touches and keys from every window of this Ui.
    // Counted: each begin needs its end.
    void begin_ignoring_interaction();
    void end_ignoring_interaction();
    bool ignoring_interaction() const { return ignoring_ > 0; }

    // A picture of the bundle by file name ("check.png"); the layer's own artwork for the
    // widget pictures the bundle lacks; a null image (logged) for anything else.
    QImage image_named(std::string_view name) const;

    UiServices &services() const { return *services_; }
    // Form page classes by name (the dialog package makes the page a root names).
    FormClasses &form_classes() const { return *form_classes_; }

    // Windows register themselves; the interaction switch covers them.
    void add_window(QWidget *window);
    void remove_window(QWidget *window);
    bool owns_window(const QWidget *window) const;
    // The most recently made window that is still there and shown (the key window).
    QWidget *key_window() const;
    void make_key(QWidget *window);

  private:
    class InteractionFilter;
    Platform &platform_;
    Idiom idiom_;
    Orientation orientation_ = Orientation::portrait;
    int ignoring_ = 0;
    std::unique_ptr<UiServices> services_;
    std::unique_ptr<FormClasses> form_classes_;
    std::vector<QPointer<QWidget>> windows_;
    std::unique_ptr<InteractionFilter> filter_;
    mutable std::map<std::string, QImage, std::less<>> images_;
};

// Runs a RunLoop inside Qt's event loop: new work wakes Qt, which pumps the loop on the
// main thread, and a single-shot Qt timer pumps again when the next loop timer is due.
// The production wiring; tests drive a ManualMainLoop directly.
class QtLoopBridge {
  public:
    explicit QtLoopBridge(RunLoop &loop);
    ~QtLoopBridge();
    QtLoopBridge(const QtLoopBridge &) = delete;
    QtLoopBridge &operator=(const QtLoopBridge &) = delete;
    // How many pumps ran (for tests).
    uint64_t pumps() const { return pumps_.load(); }

  private:
    void pump();
    RunLoop &loop_;
    std::unique_ptr<QObject> context_;
    QTimer *timer_ = nullptr;  // owned by context_
    std::atomic<bool> scheduled_{false};
    std::atomic<uint64_t> pumps_{0};
};

// The one application object: makes the QApplication once per process (with the given
// arguments, which must outlive it); later calls do nothing.
void ensure_application(int &argc, char **argv);

// The layer's own drawing of the widget pictures ("check.png", "x.png", "no.png",
// "toastcloud.png", "toastarrow.png", "upArrow.png", "downArrow.png", "video.png",
// "close.png", "left-arrow.png"); null for any other name.
QImage builtin_picture(std::string_view name);

}  // namespace platform::ui
