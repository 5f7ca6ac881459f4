/*
 * Runs two drop-down panels and the slider that the first one uses. A touch on a slider changes
 * its value and runs its actions at once. The board's action reports the movement straight away
 * and restarts a timer for that slider, and when the timer runs out the four slider values and the
 * mode index go out together. Mode and reset skip the timer, and the stream size travels through a
 * callback of its own. The callbacks are public members that may be empty, so each is tested
 * before it is called.
 */
#include "app/ipc/widgets/xControlBoard.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "platform/ui/animation.h"

namespace ipc {

using namespace platform::ui;

namespace {

const QColor kLightGrey(211, 211, 211);
// The thumb's diameter. Half of it, 12, is also the inset of the track at both ends.
constexpr int kThumb = 24;

// The dark translucent panel both boards lie on.
View *make_panel(QWidget *board, const QRect &frame) {
    // The board is the Qt parent, so it owns the panel and deletes it.
    auto *p = new View(frame, board);
    p->set_background(QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.8f));
    p->set_border(4, kLightGrey);
    p->set_corner_radius(10);
    set_autoresizing(p, flexible_width);
    return p;
}

// The pointer: a light grey triangle with its tip at (x, 0).
void draw_pointer(QWidget *board, double x) {
    QPainter p(board);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tri;
    tri.moveTo(x - 5, 10);
    tri.lineTo(x, 0);
    tri.lineTo(x + 5, 10);
    tri.closeSubpath();
    p.fillPath(tri, kLightGrey);
}

Button *make_button(QWidget *parent, const QRect &frame, const QString &title) {
    auto *b = new Button(frame, parent);
    b->set_title(title);
    b->set_title_color(Qt::white);
    b->set_font(system_font(15, true));
    return b;
}

}  // namespace

// ---- xSlider

xSlider::xSlider(Ui &, const QRect &frame, QWidget *parent) : View(frame, parent) {}

// value_ takes its final number at once even when animated; only shown_, which the painting uses,
// travels there over 200 ms. The std::max keeps clamp's bounds in order while the limits are being
// set one by one: a minimum of 50 set while the maximum is still 1 would otherwise give clamp a
// low bound above the high one, which is undefined.
void xSlider::setValue(double v, bool animated) {
    v = std::clamp(v, min_, std::max(min_, max_));
    value_ = v;
    if (!animated) {
        shown_ = v;
        update();
        return;
    }
    QPointer<xSlider> self(this);
    animate(this, 200, shown_, v, [self](double s) {
        if (!self) return;
        self->shown_ = s;
        self->update();
    });
}

// Setting the value again clamps it to the new limit and redraws, without running an action.
void xSlider::setMinimumValue(double v) {
    min_ = v;
    setValue(value_);
}

void xSlider::setMaximumValue(double v) {
    max_ = v;
    setValue(value_);
}

// An action may also destroy the slider, so the guard is tested before each call and the remaining
// actions are then skipped.
void xSlider::sendValueChanged() {
    std::vector<Action> actions = actions_;  // an action may change the list
    QPointer<xSlider> self(this);
    for (Action &a : actions)
        if (self && a) a(*this);
}

// The thumb's centre can travel from 12 to width - 12, and x is mapped over that stretch. With
// width 200 and range 0 to 100 the track is 176, so x = 100 gives (100 - 12) / 176 = 0.5, the
// value 50. The lower bound of 1 avoids a division by zero in a slider no wider than its thumb.
double xSlider::valueAt(double x) const {
    const double track = std::max(1, width() - kThumb);
    const double f = std::clamp((x - kThumb / 2.0) / track, 0.0, 1.0);
    return min_ + f * (max_ - min_);
}

// The inverse of valueAt, but for shown_, so during an animation a finger has to meet the thumb
// where it is drawn. An empty range puts the thumb at the left end instead of dividing by zero.
QPointF xSlider::thumbCenter() const {
    const double range = max_ > min_ ? (shown_ - min_) / (max_ - min_) : 0;
    return QPointF(kThumb / 2.0 + range * std::max(1, width() - kThumb), height() / 2.0);
}

void xSlider::touches_began(const Touch &t) {
    const QPointF c = thumbCenter();
    // A drag starts within 24 points to either side of the thumb's centre; the height of the touch
    // plays no part. A touch elsewhere drags nothing but still sets the value when it ends.
    tracking_ = std::fabs(t.location.x() - c.x()) <= kThumb;
}

void xSlider::touches_moved(const Touch &t) {
    if (!tracking_) return;
    const double v = valueAt(t.location.x());
    // Movement beyond an end of the track gives the same clamped value again and is not reported.
    if (v == value_) return;
    setValue(v);
    sendValueChanged();
}

// A drag can report twice on lifting, because the two formulas differ. At width 200 and range 0 to
// 100, lifting at x = 50 first gives 38 / 176, about 21.6, and then 50 / 200 x 100 = 25, which
// stays. A place outside the slider is clamped by setValue.
void xSlider::touches_ended(const Touch &t) {
    touches_moved(t);
    tracking_ = false;
    // Then the value goes to the place of the touch.
    const double w = width();
    setValue(w > 0 ? t.location.x() / w * max_ : value_, true);
    sendValueChanged();
}

void xSlider::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = thumbCenter();
    const double y = height() / 2.0;
    p.setPen(QPen(QColor(0, 122, 255), 2));
    p.drawLine(QPointF(kThumb / 2.0, y), QPointF(c.x(), y));
    p.setPen(QPen(QColor(182, 182, 182), 2));
    p.drawLine(QPointF(c.x(), y), QPointF(width() - kThumb / 2.0, y));
    p.setPen(QPen(QColor(200, 200, 200), 0.5));
    p.setBrush(Qt::white);
    // Drawn last, to cover the join of the two line parts.
    p.drawEllipse(c, kThumb / 2.0 - 1, kThumb / 2.0 - 1);
}

// ---- xControlBoard

xControlBoard::xControlBoard(Ui &ui, const QRect &frame, QWidget *parent,
                             std::optional<uint32_t> storedProfile, bool hidePicture)
    : View(frame, parent), timers_(ui.loop()) {
    // The panel starts 10 points down because a child widget paints over its parent: higher up it
    // would cover the pointer, which the board draws between y = 0 and 10.
    panel_ = make_panel(this, QRect(0, 10, width(), height()));
    // These arrays, sliders_ and labels_ share one order. label() pairs them by index and
    // valueChange() reads the sliders by position, so a change of order has to be made in all of
    // them.
    const int64_t tags[4] = {kBrightnessTag, kSaturationTag, kContrastTag, kSharpnessTag};
    const char *keys[4] = {"mcs_brightness", "mcs_color_saturation", "mcs_contrast", "mcs_sharpness"};
    const double starts[4] = {kBrightness, kSaturation, kContrast, kSharpness};
    for (int i = 0; i < 4; ++i) {
        auto *s = new xSlider(ui, QRect(), panel_);
        set_tag(s, tags[i]);
        // The limits go first: under the default maximum of 1 a start value of 50 would be cut to
        // 1, and raising the maximum later would not bring it back.
        s->setMinimumValue(0);
        s->setMaximumValue(100);
        s->setValue(starts[i]);
        s->addValueChangedAction([this](xSlider &sl) { sliderValueChange(sl); });
        sliders_.push_back(s);
        QLabel *l =
            make_label(panel_, QRect(), ui.qtext(keys[i]), 13, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
        labels_.push_back(l);
    }
    modeLabel_ = make_label(panel_, QRect(), ui.qtext("mcs_mode"), 13, Qt::white, Qt::AlignCenter, true);
    mode_ = new SegmentedControl({ui.qtext("mcs_auto"), ui.qtext("mcs_daytime"), ui.qtext("mcs_night")},
                                 QRect(), panel_);
    set_tag(mode_, kModeTag);
    mode_->set_selected_index(0);
    mode_->on_changed = [this](int i) { segmentValueChange(i); };
    sizeLabel_ = make_label(panel_, QRect(), ui.qtext("mcs_resolution"), 13, Qt::white,
                            Qt::AlignLeft | Qt::AlignVCenter);
    size_ = new SegmentedControl({ui.qtext("mcs_new_small_160x90"), ui.qtext("mcs_new_half_320x180"),
                                  ui.qtext("mcs_new_normal_640x360"), ui.qtext("mcs_new_hd_1280x720")},
                                 QRect(), panel_);
    if (!ui.is_tablet()) size_->set_title_points(10);
    // Four sizes of unlike length in the row: each segment as wide as its title wants.
    size_->set_apportions_by_content(true);
    // Profiles count from 1 and segments from 0, so a stored 3 selects segment 2.
    if (storedProfile && *storedProfile >= 1 && *storedProfile <= 4) {
        size_->set_selected_index(int(*storedProfile) - 1);
        definitionValue_ = int32_t(*storedProfile) - 1;
    }
    size_->on_changed = [this](int i) { changeDefinitionValue(i); };
    reset_ = make_button(panel_, QRect(), ui.qtext("mcs_reset"));
    set_tag(reset_, kResetTag);
    reset_->set_action([this] { valueChange(reset_); });
    // The controls are hidden, not left out, so their values still go out with each report and
    // valueChange() needs no special case.
    if (hidePicture) {
        for (xSlider *s : sliders_) s->hide();
        for (QLabel *l : labels_) l->hide();
        modeLabel_->hide();
        mode_->hide();
    }
    layout();
}

// Needs every child to exist, so the constructor calls it last. Rows are 40 apart, and a slider 28
// high placed 6 down shares its middle line with its label, 40 high. At width 300 a slider is 201
// wide and ends 8 points before the right edge.
void xControlBoard::layout() {
    const int w = width();
    panel_->setGeometry(0, 10, w, height());
    for (int i = 0; i < 4; ++i) {
        sliders_[size_t(i)]->setGeometry(91, 6 + 40 * i, w - 99, 28);
        labels_[size_t(i)]->setGeometry(8, 40 * i, 75, 40);
    }
    modeLabel_->setGeometry(8, 160, 75, 40);
    mode_->setGeometry(91, 166, w - 99, 28);
    sizeLabel_->setGeometry(8, 205, 75, 40);
    size_->setGeometry(91, 210, w - 100, 30);
    reset_->setGeometry((w - 75) / 2, 240, 75, 30);
}

void xControlBoard::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    layout();
}

xSlider *xControlBoard::slider(int64_t tag) const {
    // The parameter hides the function of the same name, hence the qualified call.
    for (xSlider *s : sliders_)
        if (platform::ui::tag(s) == tag) return s;
    return nullptr;
}

QLabel *xControlBoard::label(int64_t tag) const {
    for (size_t i = 0; i < sliders_.size(); ++i)
        if (platform::ui::tag(sliders_[i]) == tag) return labels_[i];
    return nullptr;
}

// An entry stays in pending_ after its timer has fired, so finding one is not enough and the timer
// itself is asked.
bool xControlBoard::sliderPending(int64_t tag) const {
    auto it = pending_.find(tag);
    return it != pending_.end() && timers_.pending(it->second);
}

void xControlBoard::setDefinitionValue(int32_t v) {
    definitionValue_ = v;
    if (definitionValueChanged) definitionValueChanged(v);
}

void xControlBoard::changeDefinitionValue(int index) {
    setDefinitionValue(index);
}

void xControlBoard::setAllowPosition(double x) {
    allowPosition_ = x;
    update();
}

void xControlBoard::sliderValueChange(xSlider &s) {
    if (valueChangeing) valueChangeing(&s);
    // The settings go out 0.5 s after the last movement of a slider.
    const int64_t tag = platform::ui::tag(&s);
    // Timers are kept by tag, so moving a second slider does not put off the report of the first.
    if (auto it = pending_.find(tag); it != pending_.end()) timers_.cancel(it->second);
    QPointer<xSlider> sl(&s);
    // The values are read when the timer fires, so one slider's report also carries the latest
    // positions of the others, even while their own timers still run.
    pending_[tag] = timers_.after(kSliderDelayMs, [this, sl] {
        if (sl) valueChange(sl);
    });
}

// The index is not passed on: valueChange() reads it from the control, which must hold the new one
// before it calls on_changed.
void xControlBoard::segmentValueChange(int) {
    valueChange(mode_);
}

// Sends the whole set whichever control caused it. The reset button moves no slider here; it sends
// itself as the sender with the values as they stand.
void xControlBoard::valueChange(QWidget *sender) {
    if (!valueChangeDone) return;
    valueChangeDone(sender, sliders_[0]->value(), sliders_[1]->value(), sliders_[2]->value(),
                    sliders_[3]->value(), mode_->selected_index());
}

void xControlBoard::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    draw_pointer(this, allowPosition_);
}

// ---- xWifiBoard

xWifiBoard::xWifiBoard(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent) {
    const int w = width();
    panel_ = make_panel(this, QRect(0, 10, w, 80));
    auto *title = make_label(panel_, QRect(0, 6, w, 20), ui.qtext("mcs_network_status"), 13, Qt::white,
                             Qt::AlignCenter, true);
    set_autoresizing(title, flexible_width);
    labwifi_ = make_label(panel_, QRect(0, 28, w, 20), "nice", 13, Qt::white, Qt::AlignCenter, true);
    set_tag(labwifi_, kValueTag);
    set_autoresizing(labwifi_, flexible_width);
    settings_ = make_button(panel_, QRect((w - 120) / 2, 50, 120, 26), ui.qtext("mcs_settings"));
    set_tag(settings_, kSettingsTag);
    // Free margins on both sides keep the button, fixed at 120 wide, in the middle when the panel
    // stretches.
    set_autoresizing(settings_, flexible_left_margin | flexible_right_margin);
    settings_->set_action([this] { wifiSet(); });
}

void xWifiBoard::setAllowPosition(double x) {
    allowPosition_ = x;
    update();
}

void xWifiBoard::wifiSet() {
    if (wifisetting) wifisetting();
}

void xWifiBoard::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    draw_pointer(this, allowPosition_);
}

}  // namespace ipc
