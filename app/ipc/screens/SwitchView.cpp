/*
 * Draws a two-state switch and flips it when a touch ends inside its bounds.
 */
#include "app/ipc/screens/SwitchView.h"

#include <QPainter>

namespace ipc {

SwitchView::SwitchView(const QRect &frame, QWidget *parent) : View(frame, parent) {}

void SwitchView::set_on(bool on) {
    on_ = on;
    update();
}

void SwitchView::touches_ended(const platform::ui::Touch &t) {
    // Sliding off before letting go leaves the state alone.
    if (!rect().contains(t.location.toPoint())) return;
    on_ = !on_;
    update();
    // Called after on_ has changed, so is_on() already gives the new value.
    if (on_change) on_change(on_);
}

void SwitchView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    p.setPen(QPen(on_ ? tint_ : QColor(200, 200, 200), 1.5));
    p.setBrush(on_ ? tint_ : QColor(240, 240, 240));
    p.drawRoundedRect(track, r, r);
    const double d = track.height() - 2;
    // The knob keeps 1 pixel from the track's end: in a 50 by 30 view d is 26, and x is 22 when
    // on, 2 when off.
    const double x = on_ ? track.right() - d - 1 : track.left() + 1;
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 1, d, d));
}

}  // namespace ipc
