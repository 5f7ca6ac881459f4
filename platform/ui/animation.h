// Animations with a duration and a completion, on Qt's animation framework. An animation
// belongs to a QObject (usually the widget it changes) and goes with it, completion
// included, so nothing runs into a widget that is gone.
#pragma once
#include <QAbstractAnimation>
#include <QEasingCurve>
#include <QPointer>
#include <QRect>
#include <QVariantAnimation>
#include <functional>

#include "platform/clock.h"

class QWidget;

namespace platform::ui {

// Runs `step` with values from `from` to `to` over `duration_ms`, then `done` (when the
// animation ran to its end; not when it was stopped or its owner went). A duration of 0
// or less steps to `to` and completes at once.
QPointer<QVariantAnimation> animate(QObject *owner, int duration_ms, double from, double to,
                                    std::function<void(double)> step, std::function<void()> done = {},
                                    QEasingCurve curve = QEasingCurve::Linear);

// The view's alpha to `to`.
QPointer<QVariantAnimation> animate_alpha(QWidget *view, double to, int duration_ms,
                                          std::function<void()> done = {});
// The view's frame to `to`.
QPointer<QVariantAnimation> animate_frame(QWidget *view, const QRect &to, int duration_ms,
                                          std::function<void()> done = {},
                                          QEasingCurve curve = QEasingCurve::Linear);

// The platform's default duration of a view animation.
inline constexpr int kDefaultAnimationMs = 200;

// Qt's animations on a platform clock: installed, every animation of the process takes its
// time from `clock` and moves only when advance() is called. The tests' driver.
class ManualAnimationDriver final : public QAnimationDriver {
  public:
    explicit ManualAnimationDriver(Clock &clock);
    ~ManualAnimationDriver() override;
    qint64 elapsed() const override;

  private:
    Clock &clock_;
    int64_t origin_;
};

}  // namespace platform::ui
