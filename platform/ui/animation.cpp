#include "platform/ui/animation.h"

#include <QCoreApplication>
#include <QWidget>
#include <memory>

#include "platform/ui/view.h"

namespace platform::ui {

QPointer<QVariantAnimation> animate(QObject *owner, int duration_ms, double from, double to,
                                    std::function<void(double)> step, std::function<void()> done,
                                    QEasingCurve curve) {
    if (duration_ms <= 0) {
        if (step) step(to);
        if (done) done();
        return nullptr;
    }
    auto *a = new QVariantAnimation(owner);
    a->setDuration(duration_ms);
    a->setStartValue(from);
    a->setEndValue(to);
    a->setEasingCurve(curve);
    if (step)
        QObject::connect(a, &QVariantAnimation::valueChanged, a,
                         [step](const QVariant &v) { step(v.toDouble()); });
    // The completion often holds the last references to controllers whose views own this
    // animation. It is taken out of the connection when the animation finishes and dropped by a
    // queued call, so that those references never go inside the animation's own deletion.
    auto held = std::make_shared<std::function<void()>>(std::move(done));
    QObject::connect(a, &QAbstractAnimation::finished, a, [a, held] {
        std::function<void()> d = std::move(*held);
        *held = nullptr;
        // finished() also comes from stop(); only a run to the end completes.
        if (a->currentTime() >= a->duration() && d) d();
        if (d)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [last = std::move(d)] {}, Qt::QueuedConnection);
    });
    a->start(QAbstractAnimation::DeleteWhenStopped);
    return a;
}

QPointer<QVariantAnimation> animate_alpha(QWidget *view, double to, int duration_ms,
                                          std::function<void()> done) {
    QPointer<QWidget> v(view);
    return animate(
        view, duration_ms, alpha(view), to,
        [v](double a) {
            if (v) set_alpha(v, a);
        },
        std::move(done));
}

QPointer<QVariantAnimation> animate_frame(QWidget *view, const QRect &to, int duration_ms,
                                          std::function<void()> done, QEasingCurve curve) {
    QPointer<QWidget> v(view);
    QRect from = view->geometry();
    return animate(
        view, duration_ms, 0.0, 1.0,
        [v, from, to](double t) {
            if (!v) return;
            auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
            set_frame(v, QRect(mix(from.x(), to.x()), mix(from.y(), to.y()), mix(from.width(), to.width()),
                               mix(from.height(), to.height())));
        },
        std::move(done), curve);
}

ManualAnimationDriver::ManualAnimationDriver(Clock &clock) : clock_(clock), origin_(clock.monotonic_ms()) {
    install();
}

ManualAnimationDriver::~ManualAnimationDriver() {
    uninstall();
}

qint64 ManualAnimationDriver::elapsed() const {
    return clock_.monotonic_ms() - origin_;
}

}  // namespace platform::ui
