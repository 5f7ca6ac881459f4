/*
 * Builds a touch-style view system on QWidget. View turns mouse, touch, wheel and native gesture
 * events into touches and zoom steps, offers them to its gestures first and then to its own
 * overridable handlers. A touch that moves too far inside a ScrollView is cancelled for the view
 * and becomes a drag of the nearest such ancestor. Frames should be set through set_frame, which
 * resizes children by their autoresizing masks at once. Images, spinners, buttons and scrolling
 * are subclasses that add drawing or touch behaviour, and the timed parts run on the main loop
 * passed to them.
 */
#include "platform/ui/view.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QTouchEvent>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <cmath>

#include "platform/ui/animation.h"

namespace platform::ui {

namespace {

// Tag and mask are dynamic properties, so plain Qt widgets such as QLabel can carry them as well
// as View.
constexpr const char *kTagProperty = "mlib_tag";
constexpr const char *kMaskProperty = "mlib_autoresizing";
// One limit shared by taps, long presses, the distance between repeated taps and the start of a
// scroll drag, so they agree on what counts as a moved finger.
constexpr double kMoveSlop = 10.0;

double distance(QPointF a, QPointF b) {
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// One axis of the autoresizing rule: returns the new start and length.
std::pair<int, int> resize_axis(int start, int length, int old_parent, int new_parent, bool flex_lead,
                                bool flex_size, bool flex_trail) {
    int delta = new_parent - old_parent;
    if (delta == 0 || (!flex_lead && !flex_size && !flex_trail)) return {start, length};
    // Negative parts count as zero, so a view that hangs outside its parent does not distort the
    // shares.
    double lead = std::max(0, start), size = std::max(0, length),
           trail = std::max(0, old_parent - start - length);
    double total = (flex_lead ? lead : 0) + (flex_size ? size : 0) + (flex_trail ? trail : 0);
    int parts = int(flex_lead) + int(flex_size) + int(flex_trail);
    // The parent's change is divided among the flexible parts in proportion to their old lengths.
    // With start 10, length 80 and a parent going from 100 to 200, flexible size and trail share
    // 100 as 80 : 10, so the length grows by 88.9 to 169 and the start stays 10. If the flexible
    // parts are all zero long, they share equally.
    auto share = [&](bool flex, double len) {
        if (!flex) return 0.0;
        return total > 0 ? delta * len / total : double(delta) / parts;
    };
    double d_lead = share(flex_lead, lead), d_size = share(flex_size, size);
    // The trailing margin is not returned; it is whatever the new start and length leave over.
    return {int(std::lround(start + d_lead)), std::max(0, int(std::lround(length + d_size)))};
}

}  // namespace

void set_autoresizing(QWidget *view, unsigned mask) {
    view->setProperty(kMaskProperty, mask);
}

unsigned autoresizing(const QWidget *view) {
    return view->property(kMaskProperty).toUInt();
}

void apply_autoresizing(QWidget *parent, QSize old_size, QSize new_size) {
    // An invalid old size means there is nothing to compare with. Equal sizes are the usual case
    // when resizeEvent follows set_frame.
    if (!old_size.isValid() || old_size == new_size) return;
    for (QObject *o : parent->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        // Child windows are placed in screen coordinates, so the parent's size has no bearing on
        // them.
        if (!w || w->isWindow()) continue;
        unsigned m = autoresizing(w);
        if (!m) continue;
        QRect g = w->geometry();
        auto [x, width] =
            resize_axis(g.x(), g.width(), old_size.width(), new_size.width(), m & flexible_left_margin,
                        m & flexible_width, m & flexible_right_margin);
        auto [y, height] =
            resize_axis(g.y(), g.height(), old_size.height(), new_size.height(), m & flexible_top_margin,
                        m & flexible_height, m & flexible_bottom_margin);
        // Going through set_frame carries the change down the tree, since a child that is a View
        // resizes its own children in turn.
        set_frame(w, QRect(x, y, width, height));
    }
}

// Qt holds back the resize event of a hidden widget until it is shown, so a View's children are
// adjusted here directly. Storing the new size first makes the later resizeEvent see no
// difference; otherwise the children would be resized twice.
void set_frame(QWidget *view, const QRect &frame) {
    if (auto *v = dynamic_cast<View *>(view)) {
        QSize old = v->last_size_;
        v->last_size_ = frame.size();
        apply_autoresizing(v, old, frame.size());
    }
    view->setGeometry(frame);
}

void set_tag(QWidget *view, int64_t tag) {
    view->setProperty(kTagProperty, qint64(tag));
}

// A widget without a tag reads as 0, so 0 cannot be told apart from untagged.
int64_t tag(const QWidget *view) {
    return view->property(kTagProperty).toLongLong();
}

// Depth first, with the root itself tested before its children. Searching for 0 therefore returns
// the root unless it has a tag of its own.
QWidget *view_with_tag(QWidget *root, int64_t t) {
    if (!root) return nullptr;
    if (tag(root) == t) return root;
    for (QObject *o : root->children())
        if (auto *w = qobject_cast<QWidget *>(o))
            if (QWidget *hit = view_with_tag(w, t)) return hit;
    return nullptr;
}

void set_alpha(QWidget *view, double a) {
    a = std::clamp(a, 0.0, 1.0);
    // Null when there is no effect or one of another kind. Below full opacity, another kind is
    // replaced, because a widget holds a single graphics effect.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(view->graphicsEffect());
    if (a >= 1.0) {
        // A fully opaque view needs no effect, and removing it spares the off-screen rendering. Qt
        // deletes the old effect, and the invalid QVariant below removes the property, which
        // alpha() reads as 1.0.
        if (effect) view->setGraphicsEffect(nullptr);
        view->setProperty("mlib_alpha", QVariant());
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(a);
    view->setProperty("mlib_alpha", a);
}

double alpha(const QWidget *view) {
    QVariant v = view->property("mlib_alpha");
    return v.isValid() ? v.toDouble() : 1.0;
}

QFont system_font(double points, bool bold) {
    QFont f = QApplication::font();
    // Set in pixels, so text keeps its size relative to the frames whatever the screen's DPI. Qt
    // requires a size above zero, hence the minimum of 1.
    f.setPixelSize(std::max(1, int(std::lround(points))));
    f.setBold(bold);
    return f;
}

QLabel *make_label(QWidget *parent, const QRect &frame, const QString &text, double points, QColor color,
                   Qt::Alignment align, bool bold) {
    auto *l = new QLabel(text, parent);
    l->setGeometry(frame);
    l->setFont(system_font(points, bold));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    l->setAlignment(align);
    l->setAutoFillBackground(false);
    l->setAttribute(Qt::WA_TranslucentBackground);
    // Mouse events go to whatever lies under the label, so a label placed on a button does not
    // block it.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// ---- gestures

void TapGesture::touch_began(const Touch &t) {
    start_ = t.location;
    moved_ = false;
}

void TapGesture::touch_moved(const Touch &t) {
    // Stays set for the rest of the touch: a finger that wanders off and comes back is no longer a
    // tap.
    if (distance(t.location, start_) > kMoveSlop) moved_ = true;
}

void TapGesture::touch_ended(const Touch &t) {
    // The count must match exactly. A one-tap gesture beside a two-tap one still fires on the
    // first release, because nothing waits to see whether a second tap follows.
    if (moved_ || t.tap_count != taps_) return;
    set_location(t.location);
    set_state(recognized);
    if (action_) action_(*this);
}

LongPressGesture::LongPressGesture(MainLoop &loop, std::function<void(LongPressGesture &)> action,
                                   int64_t min_ms)
    : loop_(loop), action_(std::move(action)), min_ms_(min_ms) {}

LongPressGesture::~LongPressGesture() {
    disarm();
}

void LongPressGesture::disarm() {
    // The pending call holds a bare `this`, so it must be cancelled before the gesture is
    // destroyed.
    if (timer_) loop_.cancel_timer(timer_);
    timer_ = 0;
}

void LongPressGesture::touch_began(const Touch &t) {
    disarm();
    start_ = t.location;
    set_location(t.location);
    set_state(possible);
    // If the finger neither leaves the slop nor lifts within min_ms_, this call begins the
    // gesture. The id is cleared first, since a call that has run has nothing left to cancel.
    timer_ = loop_.post_after(min_ms_, [this] {
        timer_ = 0;
        set_state(began);
        if (action_) action_(*this);
    });
}

void LongPressGesture::touch_moved(const Touch &t) {
    // Once begun, the press follows the finger at any distance and reports each move. Before that,
    // leaving the slop makes it fail until the next touch.
    if (state() == began || state() == changed) {
        set_location(t.location);
        set_state(changed);
        if (action_) action_(*this);
    } else if (distance(t.location, start_) > kMoveSlop) {
        disarm();
        set_state(failed);
    }
}

void LongPressGesture::touch_ended(const Touch &t) {
    // A release before the hold time stops the timer here, and the action is never called for that
    // touch.
    disarm();
    if (state() == began || state() == changed) {
        set_location(t.location);
        set_state(ended);
        if (action_) action_(*this);
    }
    set_state(possible);
}

void LongPressGesture::touch_cancelled() {
    disarm();
    if (state() == began || state() == changed) {
        set_state(cancelled);
        if (action_) action_(*this);
    }
    set_state(possible);
}

PinchGesture::~PinchGesture() {
    if (end_timer_) loop_.cancel_timer(end_timer_);
}

// Keeps a running scale over a series of steps: three wheel notches of 1.1 give 1.1, 1.21 and
// 1.331. The first step after a finished gesture starts again from 1.0. It returns true in every
// case, so View::deliver_zoom offers the step to nothing after this gesture.
bool PinchGesture::zoom_step(double factor, QPointF at, bool end) {
    set_location(at);
    if (state() != began && state() != changed) {
        scale_ = 1.0;
        scale_ *= factor;
        set_state(began);
    } else {
        scale_ *= factor;
        set_state(changed);
    }
    if (action_) action_(*this);
    // Each step cancels the previous rest timer, so only a full pause of 300 ms ends the gesture.
    if (end_timer_) loop_.cancel_timer(end_timer_);
    end_timer_ = 0;
    auto finish = [this] {
        end_timer_ = 0;
        set_state(ended);
        if (action_) action_(*this);
        set_state(possible);
    };
    if (end)
        finish();
    else  // a wheel has no end: the gesture ends when the wheel rests for 0.3 s
        end_timer_ = loop_.post_after(300, finish);
    return true;
}

void SwipeGesture::touch_began(const Touch &t) {
    start_ = t.location;
}

// Judged only on release, from the straight line between start and end. The longer axis decides,
// with a tie going to horizontal, and it must reach 50: (-80, 30) is a left swipe, while (40, 45)
// is vertical but too short.
void SwipeGesture::touch_ended(const Touch &t) {
    QPointF d = t.location - start_;
    SwipeDirection dir;
    if (std::abs(d.x()) >= std::abs(d.y())) {
        if (std::abs(d.x()) < 50) return;
        dir = d.x() > 0 ? swipe_right : swipe_left;
    } else {
        if (std::abs(d.y()) < 50) return;
        dir = d.y() > 0 ? swipe_down : swipe_up;
    }
    // directions_ is a bit mask, so one gesture can accept several directions.
    if (!(directions_ & dir)) return;
    last_ = dir;
    set_location(t.location);
    set_state(recognized);
    if (action_) action_(*this);
}

// ---- View

View::View(QWidget *parent) : QWidget(parent), last_size_(size()) {
    // Without this attribute Qt does not deliver touch events to the widget, and event() would see
    // no pinches from a touch screen.
    setAttribute(Qt::WA_AcceptTouchEvents);
}

View::View(const QRect &frame, QWidget *parent) : View(parent) {
    // set_frame keeps last_size_ in step with the geometry from the start.
    set_frame(this, frame);
}

View::~View() = default;

void View::set_background(QColor c) {
    background_ = c;
    update();
}

void View::set_corner_radius(double r) {
    radius_ = r;
    update();
}

void View::set_border(double width, QColor color) {
    border_width_ = width;
    border_color_ = color;
    update();
}

// The values are only stored here. ImageView and ActivityIndicator apply them while painting;
// geometry, hit testing and View's own background are unaffected. The rotation is in radians.
void View::set_layer_transform(double rotation, double sx, double sy) {
    rotation_ = rotation;
    scale_x_ = sx;
    scale_y_ = sy;
    update();
}

void View::set_user_interaction_enabled(bool on) {
    interaction_ = on;
    // Qt applies this attribute to the children as well, so switching a view off also takes mouse
    // input away from everything inside it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !on);
}

// The view owns the gesture. The returned pointer is good until remove_gestures() or the end of
// the view.
Gesture *View::add_gesture(std::unique_ptr<Gesture> g) {
    g->view_ = this;
    gestures_.push_back(std::move(g));
    return gestures_.back().get();
}

void View::remove_gestures() {
    gestures_.clear();
}

void View::paintEvent(QPaintEvent *) {
    bool fill = background_.isValid() && background_.alpha() > 0;
    if (!fill && border_width_ <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    if (border_width_ > 0)
        r = r.adjusted(border_width_ / 2, border_width_ / 2, -border_width_ / 2, -border_width_ / 2);
    QPainterPath path;
    path.addRoundedRect(r, radius_, radius_);
    if (fill) p.fillPath(path, background_);
    if (border_width_ > 0) {
        p.setPen(QPen(border_color_, border_width_));
        p.drawPath(path);
    }
}

void View::resizeEvent(QResizeEvent *e) {
    // Catches size changes that did not come through set_frame, such as those made by a layout or
    // by the user resizing a window.
    QSize old = last_size_;
    last_size_ = e->size();
    apply_autoresizing(this, old, e->size());
    QWidget::resizeEvent(e);
}

// Enabled gestures get the touch in the order they were added, then the view's own handler does.
void View::deliver_began(const Touch &t) {
    QPointer<View> self(this);
    for (size_t i = 0; i < gestures_.size() && self; ++i)
        if (gestures_[i]->enabled()) gestures_[i]->touch_began(t);
    if (self) touches_began(t);
}

void View::on_press(QPointF at, QPointF global, int64_t ts) {
    int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    // Continues a tap series when the press follows the last release within the system's
    // double-click time and near the same spot. Otherwise the count starts again at 1.
    if (ts - last_up_ms_ <= interval && distance(at, last_up_at_) <= kMoveSlop)
        tap_count_ += 1;
    else
        tap_count_ = 1;
    down_ = true;
    drag_host_ = nullptr;
    // Drags are measured in global coordinates because the view moves along with the scrolled
    // content; local positions would shift under the finger.
    press_global_ = global;
    deliver_began(Touch{at, tap_count_, ts});
}

void View::on_double(QPointF at, int64_t ts) {
    if (tap_count_ >= 2 && down_) return;  // the press already counted it
    down_ = true;
    // Raises the count to at least 2, whether the earlier count was 0 or 1.
    tap_count_ = std::max(tap_count_ + 1, 2);
    deliver_began(Touch{at, tap_count_, ts});
}

void View::on_move(QPointF at, QPointF global) {
    if (!down_) return;
    // Once a scroll view has taken the touch, the gestures and handlers here get no more of it.
    if (drag_host_) {
        static_cast<ScrollView *>(drag_host_.data())->drag_by(global - press_global_);
        return;
    }
    if (distance(global, press_global_) > kMoveSlop) {
        ScrollView *host = nullptr;
        // Starts with this view, so a ScrollView touched directly finds itself. With nested scroll
        // views the innermost wins.
        for (QWidget *w = this; w && !host; w = w->parentWidget()) host = dynamic_cast<ScrollView *>(w);
        if (host) {
            QPointer<View> self(this);
            // Gestures and handlers are cancelled before the drag starts, so a pressed button
            // drops its highlight and does not fire when the finger lifts. Disabled gestures are
            // told too.
            for (size_t i = 0; i < gestures_.size() && self; ++i) gestures_[i]->touch_cancelled();
            if (self) touches_cancelled();
            if (!self) return;
            drag_host_ = host;
            host->begin_drag();
            // The whole distance since the press is passed, so the first 10 units used to detect
            // the drag are not lost.
            host->drag_by(global - press_global_);
            return;
        }
    }
    Touch t{at, tap_count_, 0};
    QPointer<View> self(this);
    for (size_t i = 0; i < gestures_.size() && self; ++i)
        if (gestures_[i]->enabled()) gestures_[i]->touch_moved(t);
    if (self) touches_moved(t);
}

void View::on_release(QPointF at, int64_t ts) {
    if (drag_host_) {
        QPointer<View> host = drag_host_;
        drag_host_ = nullptr;
        down_ = false;
        // A drag is not a tap. With the count at zero, the next press counts as 1 even if it falls
        // close to an earlier release.
        tap_count_ = 0;
        static_cast<ScrollView *>(host.data())->end_drag();
        return;
    }
    if (!down_) return;
    down_ = false;
    // Recorded before the handlers run, so an action that calls end_tap_sequence() can wipe it
    // again.
    last_up_ms_ = ts;
    last_up_at_ = at;
    Touch t{at, tap_count_, ts};
    QPointer<View> self(this);
    for (size_t i = 0; i < gestures_.size() && self; ++i)
        if (gestures_[i]->enabled()) gestures_[i]->touch_ended(t);
    if (self) touches_ended(t);
}

void View::end_tap_sequence() {
    // Lies far enough before any event time that the next press cannot fall within the
    // double-click interval, so it starts a new series.
    last_up_ms_ = -1000000;
    if (!down_) tap_count_ = 0;
}

void View::mousePressEvent(QMouseEvent *e) {
    // Other buttons take QWidget's default path, which leaves the event to the parent.
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    e->accept();
    on_press(e->position(), e->globalPosition(), int64_t(e->timestamp()));
}

void View::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
    e->accept();
    on_double(e->position(), int64_t(e->timestamp()));
}

void View::mouseMoveEvent(QMouseEvent *e) {
    e->accept();
    on_move(e->position(), e->globalPosition());
}

void View::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
    e->accept();
    on_release(e->position(), int64_t(e->timestamp()));
}

// Returns whether the step was used. The first enabled gesture that accepts it wins; only if none
// does is the view's own zoom_step asked, which is how a ScrollView zooms its content.
bool View::deliver_zoom(double factor, QPointF at, bool end) {
    QPointer<View> self(this);
    for (size_t i = 0; i < gestures_.size() && self; ++i)
        if (gestures_[i]->enabled() && gestures_[i]->zoom_step(factor, at, end)) return true;
    if (!self) return true;
    return zoom_step(factor, at, end);
}

void View::wheelEvent(QWheelEvent *e) {
    if (e->modifiers() & Qt::ControlModifier) {
        // A standard wheel notch is 120 units. One notch scales by 1.1, 240 units by 1.21, and a
        // notch back by about 0.91, so equal turns in both directions cancel out.
        double notches = e->angleDelta().y() / 120.0;
        if (notches != 0 && deliver_zoom(std::pow(1.1, notches), e->position(), false)) {
            e->accept();
            return;
        }
    } else if (plain_wheel(e)) {
        e->accept();
        return;
    }
    // An ignored wheel event goes to the parent widget, so turning the wheel over a button still
    // scrolls the view around it.
    e->ignore();
}

bool View::event(QEvent *e) {
    switch (e->type()) {
        case QEvent::NativeGesture: {
            auto *g = static_cast<QNativeGestureEvent *>(e);
            if (g->gestureType() == Qt::ZoomNativeGesture) {
                // Qt reports the change since the last event, so 0.05 means a factor of 1.05.
                deliver_zoom(1.0 + g->value(), g->position(), false);
                return true;
            }
            if (g->gestureType() == Qt::EndNativeGesture) {
                // A factor of 1.0 leaves the scale as it is and only passes on the end.
                deliver_zoom(1.0, g->position(), true);
                return true;
            }
            break;
        }
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel: {
            auto *t = static_cast<QTouchEvent *>(e);
            const auto &pts = t->points();
            // Accepted whatever follows, because Qt turns unhandled touches into mouse events and
            // the same finger would then be counted twice.
            e->accept();
            if (e->type() == QEvent::TouchCancel) {
                down_ = false;
                for (auto &g : gestures_) g->touch_cancelled();
                touches_cancelled();
                return true;
            }
            if (pts.size() >= 2) {
                QPointF a = pts[0].position(), b = pts[1].position();
                double d = distance(a, b);
                // The first event of a pinch, or a second finger just put down, only sets the
                // reference distance; zooming starts with the next event.
                if (pinch_start_ <= 0 || pts[1].state() == QEventPoint::Pressed) {
                    pinch_start_ = d;
                    if (down_) {  // a first finger's touch becomes the pinch
                        down_ = false;
                        for (auto &g : gestures_) g->touch_cancelled();
                        touches_cancelled();
                    }
                } else if (d > 0) {
                    bool end = e->type() == QEvent::TouchEnd || pts[0].state() == QEventPoint::Released ||
                               pts[1].state() == QEventPoint::Released;
                    // The factor is relative to the previous event, since the reference moves
                    // along below: distances of 100, 110 and 121 give 1.1 twice.
                    deliver_zoom(d / pinch_start_, (a + b) / 2, end);
                    pinch_start_ = end ? 0 : d;
                }
                return true;
            }
            // A single finger is ignored while a pinch is under way. The finger left over after
            // one does nothing either, because down_ was cleared when the pinch took over and
            // on_move and on_release then return at once.
            if (pts.size() == 1 && pinch_start_ <= 0) {
                const QEventPoint &p = pts[0];
                int64_t ts = int64_t(t->timestamp());
                if (p.state() == QEventPoint::Pressed)
                    on_press(p.position(), p.globalPosition(), ts);
                else if (p.state() == QEventPoint::Released)
                    on_release(p.position(), ts);
                else
                    on_move(p.position(), p.globalPosition());
            }
            if (e->type() == QEvent::TouchEnd) pinch_start_ = 0;
            return true;
        }
        default:
            break;
    }
    return QWidget::event(e);
}

// ---- ImageView

void ImageView::set_image(const QImage &image) {
    image_ = image;
    update();
}

void ImageView::set_content_mode(ContentMode m) {
    mode_ = m;
    update();
}

QRectF ImageView::image_rect() const {
    QRectF r(rect());
    if (image_.isNull() || image_.width() <= 0 || image_.height() <= 0) return r;
    double iw = image_.width(), ih = image_.height();
    switch (mode_) {
        case ContentMode::scale_to_fill:
            return r;
        case ContentMode::aspect_fit:
        case ContentMode::aspect_fill: {
            // Fit takes the smaller ratio, fill the larger. A 200 x 100 image in a 100 x 100 view
            // is drawn as 100 x 50 at (0, 25) when fitted, and as 200 x 100 at (-50, 0) when
            // filling, where the overhang is clipped in paintEvent.
            double s = mode_ == ContentMode::aspect_fit ? std::min(r.width() / iw, r.height() / ih)
                                                        : std::max(r.width() / iw, r.height() / ih);
            QSizeF sz(iw * s, ih * s);
            return QRectF(r.center().x() - sz.width() / 2, r.center().y() - sz.height() / 2, sz.width(),
                          sz.height());
        }
        case ContentMode::center:
            return QRectF(r.center().x() - iw / 2, r.center().y() - ih / 2, iw, ih);
    }
    return r;
}

void ImageView::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    QPointF c = QRectF(rect()).center();
    // Moving the origin to the centre and back makes the rotation and scale turn about the middle
    // of the view instead of its top-left corner.
    p.translate(c);
    p.rotate(layer_rotation() * 180.0 / M_PI);
    p.scale(layer_scale_x(), layer_scale_y());
    p.translate(-c);
    // Set after the transform, so the clip area turns and scales with the picture.
    if (mode_ != ContentMode::scale_to_fill) p.setClipRect(rect());
    p.drawImage(image_rect(), image_);
    if (border_width() > 0) {  // the border lies over the picture
        // View::paintEvent has already drawn the border, but the picture may cover it. It is drawn
        // again without the transform, so it stays on the view's edge.
        p.resetTransform();
        p.setClipping(false);
        double b = border_width();
        p.setPen(QPen(border_color(), b));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(b / 2, b / 2, -b / 2, -b / 2), corner_radius(),
                          corner_radius());
    }
}

// ---- ActivityIndicator

ActivityIndicator::ActivityIndicator(MainLoop &loop, Style style, QWidget *parent)
    : View(parent), loop_(loop), style_(style) {
    setHidden(true);
    set_user_interaction_enabled(false);
}

ActivityIndicator::~ActivityIndicator() {
    if (timer_) loop_.cancel_timer(timer_);
}

void ActivityIndicator::start_animating() {
    // A second start while spinning is ignored, so there is one timer at a time.
    if (timer_) return;
    timer_ = loop_.add_timer(80, [this](TimerId) {
        // Twelve steps of 80 ms make a full turn in 960 ms.
        phase_ = (phase_ + 1) % 12;
        update();
    });
    setHidden(false);
    update();
}

void ActivityIndicator::stop_animating() {
    if (timer_) loop_.cancel_timer(timer_);
    // Zero marks the indicator as stopped, which start_animating() and set_hides_when_stopped()
    // both test. If it does not hide, it stays visible at its last phase.
    timer_ = 0;
    if (hides_) setHidden(true);
}

void ActivityIndicator::set_hides_when_stopped(bool on) {
    hides_ = on;
    if (on && !timer_) setHidden(true);
}

void ActivityIndicator::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPointF c = QRectF(rect()).center();
    double r = std::min(width(), height()) / 2.0;
    p.translate(c);
    p.rotate(layer_rotation() * 180.0 / M_PI);
    p.scale(layer_scale_x(), layer_scale_y());
    QColor base = style_ == gray ? QColor(120, 120, 120) : QColor(255, 255, 255);
    for (int i = 0; i < 12; ++i) {
        QColor c2 = base;
        // The spoke at phase_ is the faintest and the one just before it the brightest: with
        // phase_ 3, spoke 3 gets 0.25 and spoke 2 gets 0.25 + 0.75 * 11 / 11 = 1.0. Adding 12
        // keeps the remainder from going negative.
        c2.setAlphaF(0.25 + 0.75 * (((i - phase_ + 12) % 12) / 11.0));
        p.setPen(QPen(c2, std::max(1.5, r * 0.18), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.rotate(30);
    }
}

// ---- Button

Button::Button(QWidget *parent) : View(parent), font_(system_font(17)) {}

Button::Button(const QRect &frame, QWidget *parent) : View(frame, parent), font_(system_font(17)) {}

void Button::set_title(const QString &t) {
    title_ = t;
    update();
}

void Button::send_action() {
    if (isEnabled() && action_) {
        auto a = action_;  // the action may replace itself or delete the button
        a();
    }
}

void Button::touches_began(const Touch &) {
    highlighted_ = true;
    update();
}

void Button::touches_ended(const Touch &t) {
    // The highlight is cleared before the action, because the action may delete the button. A
    // release outside the button clears it without firing.
    highlighted_ = false;
    update();
    if (rect().contains(t.location.toPoint())) send_action();
}

void Button::touches_cancelled() {
    highlighted_ = false;
    update();
}

void Button::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Dims the picture, icon and title only; the background and border were painted above with a
    // painter of their own.
    if (highlighted_) p.setOpacity(0.5);
    if (!image_.isNull()) p.drawImage(QRectF(rect()), image_);
    if (!icon_.isNull()) p.drawImage(icon_rect(), icon_);
    if (!title_.isEmpty()) {
        p.setFont(font_);
        p.setPen(isEnabled() ? title_color_ : QColor(170, 170, 170));
        p.drawText(title_rect(), Qt::AlignCenter, title_);
    }
}

QRectF Button::icon_rect() const {
    if (icon_.isNull()) return {};
    // The icon is shrunk to fit but never enlarged. A 40 x 80 icon in a 100 x 40 button is drawn
    // at 20 x 40, at x = 40 without a title or x = 2 with one, and the title area then starts at x
    // = 24.
    double s = std::min(1.0, std::min(double(height()) / icon_.height(), double(width()) / icon_.width()));
    QSizeF sz(icon_.width() * s, icon_.height() * s);
    return QRectF(title_.isEmpty() ? (width() - sz.width()) / 2 : 2, (height() - sz.height()) / 2, sz.width(),
                  sz.height());
}

QRect Button::title_rect() const {
    QRect r = rect();
    if (!icon_.isNull()) r.setLeft(int(icon_rect().right()) + 2);
    return r;
}

// ---- ScrollView

namespace {

// The scrolled content: its own area hands touches to the scroll view (its subviews take
// theirs as usual).
class ContentView final : public View {
  public:
    using View::View;

  protected:
    // Ignoring is what makes Qt offer the event to the parent, here the ScrollView. View's own
    // versions accept left-button events, so each one has to be overridden.
    void mousePressEvent(QMouseEvent *e) override { e->ignore(); }
    void mouseDoubleClickEvent(QMouseEvent *e) override { e->ignore(); }
    void mouseMoveEvent(QMouseEvent *e) override { e->ignore(); }
    void mouseReleaseEvent(QMouseEvent *e) override { e->ignore(); }
};

}  // namespace

ScrollView::ScrollView(MainLoop &loop, const QRect &frame, QWidget *parent)
    : View(frame, parent), loop_(loop), content_(new ContentView(this)) {
    set_frame(content_, QRect(0, 0, frame.width(), frame.height()));
}

ScrollView::~ScrollView() = default;

void ScrollView::set_content_size(QSize s) {
    // The offset is left as it is, even when the new size puts it out of range.
    content_size_ = s;
    place_content();
}

QPointF ScrollView::min_offset() const {
    return QPointF(-inset_.left, -inset_.top);
}

QPointF ScrollView::max_offset() const {
    QPointF mn = min_offset();
    // Never below the minimum, which std::clamp in clamp() relies on. A height of 1000 in a view
    // of 480 with a bottom inset of 10 gives 530; a height of 300 would give a negative value, so
    // both limits meet and the content stays put.
    return QPointF(std::max(mn.x(), double(content_size_.width() + inset_.right - width())),
                   std::max(mn.y(), double(content_size_.height() + inset_.bottom - height())));
}

QPointF ScrollView::clamp(QPointF p) const {
    QPointF mn = min_offset(), mx = max_offset();
    return QPointF(std::clamp(p.x(), mn.x(), mx.x()), std::clamp(p.y(), mn.y(), mx.y()));
}

void ScrollView::place_content() {
    // The content view is at least as large as the scroll view, so a press beside short content
    // still lands on it.
    int w = std::max(content_size_.width(), width());
    int h = std::max(content_size_.height(), height());
    set_frame(content_, QRect(int(std::lround(-offset_.x())), int(std::lround(-offset_.y())), w, h));
}

void ScrollView::set_content_offset(QPointF p, bool animated) {
    if (offset_anim_) offset_anim_->stop();
    // Tells end_drag() that the delegate has chosen a position itself during the lift.
    if (in_lift_) moved_by_delegate_ = true;
    if (animated) {
        QPointF from = offset_;
        offset_anim_ = animate(
            this, 300, 0.0, 1.0,
            [this, from, p](double t) {
                offset_ = from + (p - from) * t;
                place_content();
                if (delegate_) delegate_->scroll_view_did_scroll(*this);
            },
            {}, QEasingCurve::OutCubic);
        return;
    }
    // The position is not clamped here, so a caller that wants to stay in range must clamp it
    // first.
    offset_ = p;
    place_content();
    if (delegate_) delegate_->scroll_view_did_scroll(*this);
}

void ScrollView::begin_drag() {
    if (offset_anim_) offset_anim_->stop();
    dragging_ = true;
    drag_origin_ = offset_;
    if (delegate_) delegate_->scroll_view_will_begin_dragging(*this);
}

void ScrollView::drag_by(QPointF finger) {
    if (!dragging_) return;
    // `finger` is the total movement since the drag began, not a step. From an offset of 100, a
    // finger 30 up (-30) gives 130.
    QPointF p = drag_origin_ - finger;
    QPointF mn = min_offset(), mx = max_offset();
    // An axis may be pulled past its limits only if bouncing is on and its content is larger than
    // the view or bouncing is forced for that axis. Otherwise it is clamped at once.
    bool can_v = bounces_ && (bounce_v_ || content_size_.height() > height());
    bool can_h = bounces_ && (bounce_h_ || content_size_.width() > width());
    if (!can_v) p.setY(std::clamp(p.y(), mn.y(), mx.y()));
    if (!can_h) p.setX(std::clamp(p.x(), mn.x(), mx.x()));
    offset_ = p;
    place_content();
    if (delegate_) delegate_->scroll_view_did_scroll(*this);
}

void ScrollView::end_drag() {
    if (!dragging_) return;
    dragging_ = false;
    QPointer<ScrollView> self(this);
    // While this flag is set, a delegate that calls set_content_offset(), for example to snap to a
    // page, is noticed, and settle() is skipped so that it does not override that move. The view
    // has no momentum of its own: without such a call it only returns to its limits.
    in_lift_ = true;
    moved_by_delegate_ = false;
    if (delegate_) delegate_->scroll_view_did_end_dragging(*this, true);
    if (self && delegate_) delegate_->scroll_view_will_begin_decelerating(*this);
    if (!self) return;
    in_lift_ = false;
    if (!moved_by_delegate_) settle();
}

void ScrollView::settle() {
    QPointF target = clamp(offset_);
    if (target != offset_) set_content_offset(target, true);
}

bool ScrollView::plain_wheel(QWheelEvent *e) {
    QPoint d = e->angleDelta();
    if (d.isNull()) return false;
    // One notch of 120 units moves 40 pixels, and turning down (negative delta) raises the offset.
    // The result is clamped, so the wheel never overshoots.
    QPointF p = offset_ - QPointF(d.x(), d.y()) / 120.0 * 40.0;
    set_content_offset(clamp(p));
    return true;
}

void ScrollView::set_zoom_limits(double mn, double mx) {
    min_zoom_ = mn;
    // Keeps the limits in order for std::clamp. Equal limits turn off zooming by gesture, as
    // zoom_step() tests.
    max_zoom_ = std::max(mn, mx);
}

void ScrollView::apply_zoom(double s) {
    QWidget *zv = delegate_ ? delegate_->view_for_zooming(*this) : nullptr;
    if (!zv) return;
    // zoom_base_ is the view's geometry at scale 1, taken afresh for a new view or when leaving
    // scale 1. Every size is computed from it, so rounding errors do not build up over many steps:
    // a base of 320 x 480 at 1.5 is 480 x 720.
    if (zoom_view_ != zv || std::abs(zoom_ - 1.0) < 1e-9) {
        zoom_view_ = zv;
        zoom_base_ = zv->geometry();
    }
    zoom_ = s;
    QSize sz(int(std::lround(zoom_base_.width() * s)), int(std::lround(zoom_base_.height() * s)));
    set_frame(zv, QRect(QPoint(0, 0), sz));
    // Must come before clamp(), whose limits depend on the content size.
    content_size_ = sz;
    offset_ = clamp(offset_);
    place_content();
    if (delegate_) delegate_->scroll_view_did_zoom(*this);
}

void ScrollView::set_zoom_scale(double s, bool animated) {
    s = std::clamp(s, min_zoom_, max_zoom_);
    if (zoom_anim_) zoom_anim_->stop();
    QPointer<ScrollView> self(this);
    auto finish = [this, self] {
        if (self && delegate_) delegate_->scroll_view_did_end_zooming(*this, zoom_view_.data(), zoom_);
    };
    if (!animated) {
        apply_zoom(s);
        finish();
        return;
    }
    // Every animation step goes through apply_zoom(), so the delegate hears of each one; the end
    // of zooming is reported once, by `finish`.
    zoom_anim_ = animate(
        this, 300, zoom_, s, [this](double v) { apply_zoom(v); }, finish, QEasingCurve::InOutQuad);
}

void ScrollView::zoom_to_rect(const QRectF &r, bool animated) {
    if (r.width() <= 0 || r.height() <= 0) return;
    // The smaller ratio makes the whole rectangle visible. For a 320 x 480 view, 100 x 100 gives
    // 3.2, cut to 2 if that is the maximum; a corner at (50, 80) then becomes the offset (100,
    // 160).
    double s = std::clamp(std::min(width() / r.width(), height() / r.height()), min_zoom_, max_zoom_);
    if (zoom_anim_) zoom_anim_->stop();
    double from = zoom_;
    QPointF from_off = offset_;
    QPointF to_off = r.topLeft() * s;
    auto step = [this, from, s, from_off, to_off](double t) {
        apply_zoom(from + (s - from) * t);
        // Replaces the offset that apply_zoom() has just clamped, using limits that already match
        // the scale of this step.
        offset_ = clamp(from_off + (to_off - from_off) * t);
        place_content();
        if (delegate_) delegate_->scroll_view_did_scroll(*this);
    };
    QPointer<ScrollView> self(this);
    auto finish = [this, self] {
        if (self && delegate_) delegate_->scroll_view_did_end_zooming(*this, zoom_view_.data(), zoom_);
    };
    if (!animated) {
        step(1.0);
        finish();
        return;
    }
    zoom_anim_ = animate(this, 300, 0.0, 1.0, step, finish, QEasingCurve::InOutQuad);
}

bool ScrollView::zoom_step(double factor, QPointF, bool end) {
    // False leaves the step unused, so a Ctrl+wheel event is ignored and goes to the parent.
    if (max_zoom_ <= min_zoom_ || !delegate_ || !delegate_->view_for_zooming(*this)) return false;
    apply_zoom(std::clamp(zoom_ * factor, min_zoom_, max_zoom_));
    if (end && delegate_) delegate_->scroll_view_did_end_zooming(*this, zoom_view_.data(), zoom_);
    return true;
}

void ScrollView::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    // The minimum size of the content view follows the scroll view, so it is placed again after
    // each resize.
    place_content();
}

}  // namespace platform::ui
