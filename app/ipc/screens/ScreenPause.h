// What the guides and the add-camera screen share while they wait: a lock that keeps the user's
// touches off (the UI layer's app-wide switch, so that nothing below the screen takes them either),
// a pause that lets the window draw on while it keeps touches off and holds back the replies that
// come meanwhile, and the boards they lay over themselves.
#pragma once
#include <QColor>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ipc {

// Touches off while locked; lock and unlock may be called any number of times; unlocked when it
// goes.
class TouchLock {
  public:
    explicit TouchLock(platform::ui::Ui &ui) : ui_(ui) {}
    ~TouchLock() { unlock(); }
    TouchLock(const TouchLock &) = delete;
    TouchLock &operator=(const TouchLock &) = delete;
    void lock() {
        if (!locked_) ui_.begin_ignoring_interaction();
        locked_ = true;
    }
    void unlock() {
        if (locked_) ui_.end_ignoring_interaction();
        locked_ = false;
    }
    bool locked() const { return locked_; }

  private:
    platform::ui::Ui &ui_;
    bool locked_ = false;
};

// A pause of `ms` on the main loop's clock: the screen takes no touches, replies handed to
// deliver() wait; at its end `then` runs, then the waiting replies in the order they came.
class ScreenPause {
  public:
    explicit ScreenPause(platform::ui::Ui &ui) : timers_(ui.loop()), lock_(ui) {}
    void start(int64_t ms, std::function<void()> then);
    bool running() const { return running_; }
    // Runs `reply` now, or once the pause is over.
    void deliver(std::function<void()> reply);

  private:
    platform::ui::Timers timers_;
    TouchLock lock_;
    bool running_ = false;
    std::vector<std::function<void()>> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace boards {

inline const QColor kGreen(52, 168, 83);
inline const QColor kRed(230, 57, 53);
inline const QColor kWaitGreen(76, 217, 100);

// A board over the whole of `over`: the picture "bg.jpg" filling it and a 320 x 450 panel centred
// on it (in *panel). Shown and raised.
platform::ui::View *cover(platform::ui::Ui &ui, platform::ui::View *over, platform::ui::View **panel);
// A button on "btn_login.png" with the agent's title colour (white without one).
platform::ui::Button *button(platform::ui::Ui &ui, const TAVUAgent &agent, platform::ui::View *parent,
                             const QRect &frame, const QString &title);
// The panel of a camera that is waited for: "<mcs_device_id> : <id>", a spinner beside
// "mcs_state_wait_device_online" in green, the help text, "lan.png" and a cancel button.
platform::ui::Button *waiting(platform::ui::Ui &ui, const TAVUAgent &agent, platform::ui::View *panel,
                              const QString &id);
// The summary: the title "mcs_finish", then a line "<key> : <value>" for each entry of `lines`,
// with the hint "mcs_hint_remove_ethernet" under the Wi-Fi line when `wifiHint`, and an OK button.
platform::ui::Button *finished(platform::ui::Ui &ui, const TAVUAgent &agent, platform::ui::View *panel,
                               const std::vector<std::pair<QString, QString>> &lines, bool wifiHint);

}  // namespace boards

}  // namespace ipc
