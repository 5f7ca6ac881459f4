/*
 * Connects Qt to the platform layer: pictures are converted both ways, loop timers are tied to an
 * owner, input events are filtered for a set of registered windows, and loop work is run from Qt's
 * event queue. A Ui installs one filter on the application; while its ignore count is above zero,
 * that filter swallows mouse, touch and key events aimed at the windows on its list. Named
 * pictures come from a cache, then the resource files, then built-in drawings. QtLoopBridge
 * alternates pumps with Qt's own events through queued calls and one timer.
 */
#include "platform/ui/ui.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "mcore/printf_ex.h"
#include "platform/platform.h"
#include "platform/ui/form.h"
#include "platform/ui/services.h"

PRINTF_EX_MODULE("app.platform.ui.ui")

namespace platform::ui {

Idiom idiom_of(const SystemFacts &facts) {
    std::string m = facts.device_model;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may be. "iPad7,5" becomes "ipad7,5" and so matches below.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (m.find("ipad") != std::string::npos || m.find("tablet") != std::string::npos) return Idiom::tablet;
    return Idiom::phone;
}

QImage to_qimage(const Image &image) {
    // A picture whose buffer does not match its size shows nothing.
    if (image.width <= 0 || image.height <= 0 || image.width > INT32_MAX / 4 || image.height > INT32_MAX ||
        image.rgba.size() != size_t(image.width) * size_t(image.height) * 4)
        return {};
    // This QImage only borrows the buffer of `image`. The width limit above keeps the row length,
    // width * 4, within an int.
    QImage view(image.rgba.data(), int(image.width), int(image.height), int(image.width * 4),
                QImage::Format_RGBA8888);
    // The deep copy lets the result outlive `image`; returning the view itself would leave it
    // pointing into a buffer it does not own.
    return view.copy();
}

ImagePtr from_qimage(const QImage &image) {
    if (image.isNull()) return nullptr;
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    auto out = std::make_shared<Image>();
    out->width = rgba.width();
    out->height = rgba.height();
    size_t row = size_t(out->width) * 4;
    out->rgba.resize(row * size_t(out->height));
    // Copied row by row because a QImage may have rows longer than width * 4 bytes, while the
    // platform picture is packed without gaps.
    for (int y = 0; y < rgba.height(); ++y)
        std::copy_n(rgba.constScanLine(y), row, out->rgba.data() + size_t(y) * row);
    return out;
}

// ---- Timers

TimerId Timers::after(int64_t ms, Task task) {
    // The id is known only once post_after returns, but the closure needs it to take itself off
    // the list. The shared slot carries it in afterwards.
    auto slot = std::make_shared<TimerId>(0);
    TimerId id = loop_.post_after(ms, [this, slot, task = std::move(task)] {
        // Forgotten before the task runs, so inside the task pending() is already false for this
        // id, and nothing here uses the Timers once the task has been called.
        ids_.erase(*slot);
        task();
    });
    if (id) {
        *slot = id;
        ids_.insert(id);
    }
    return id;
}

TimerId Timers::every(int64_t ms, Task task) {
    // Unlike a one-shot call, a repeating timer stays in ids_ until it is cancelled.
    TimerId id = loop_.add_timer(ms, [task = std::move(task)](TimerId) { task(); });
    if (id) ids_.insert(id);
    return id;
}

bool Timers::cancel(TimerId id) {
    // Only ids still listed here reach the loop. An id that has already fired, or that belongs to
    // another Timers, gives false and cancels nothing.
    if (!ids_.erase(id)) return false;
    return loop_.cancel_timer(id);
}

void Timers::cancel_all() {
    std::set<TimerId> ids;
    // Emptied before the first cancel, so the loop below walks a private copy that no change to
    // ids_ can disturb.
    ids.swap(ids_);
    for (TimerId id : ids) loop_.cancel_timer(id);
}

// ---- the interaction switch

class Ui::InteractionFilter final : public QObject {
  public:
    explicit InteractionFilter(Ui &ui) : ui_(ui) {}
    // Returning true stops the event; false lets it go on. The filter sits on the application and
    // so sees events for every object, which is why the target must be a widget whose top-level
    // window is on this Ui's list. Types outside the switch, such as paint, timer and TouchCancel
    // events, pass even while input is ignored.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!ui_.ignoring_interaction()) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::NativeGesture:
            case QEvent::Shortcut:
                break;
            default:
                return false;
        }
        auto *w = qobject_cast<QWidget *>(watched);
        if (!w) return false;
        return ui_.owns_window(w->window());
    }

  private:
    Ui &ui_;
};

Ui::Ui(Platform &platform, std::unique_ptr<UiServices> services)
    : platform_(platform),
      idiom_(idiom_of(platform.system().facts())),
      services_(std::move(services)),
      form_classes_(std::make_unique<FormClasses>()),
      filter_(std::make_unique<InteractionFilter>(*this)) {
    if (!services_) services_ = UiServices::desktop(platform.main_loop());
    // Needs the QApplication to exist already: without it no filter is installed, and the ignore
    // count has no effect on events.
    if (qApp) qApp->installEventFilter(filter_.get());
}

Ui::~Ui() {
    if (qApp) qApp->removeEventFilter(filter_.get());
}

MainLoop &Ui::loop() const {
    return platform_.main_loop();
}

std::string Ui::text(std::string_view key) const {
    return platform_.localizer().text(key);
}

QString Ui::qtext(std::string_view key) const {
    return QString::fromStdString(text(key));
}

QSize Ui::screen_size() const {
    // The size depends on the idiom alone; a landscape orientation does not swap the sides.
    return is_tablet() ? QSize(768, 1024) : QSize(320, 480);
}

void Ui::set_orientation(Orientation o) {
    if (o == orientation_) return;
    // Stored before posting, so an observer that asks for orientation() gets the new value.
    orientation_ = o;
    platform_.notifications().post(kOrientationDidChange, this);
}

void Ui::begin_ignoring_interaction() {
    ++ignoring_;
}

void Ui::end_ignoring_interaction() {
    // A surplus end is dropped at zero; a negative count would make the next begin ineffective.
    if (ignoring_ > 0) --ignoring_;
}

QImage Ui::image_named(std::string_view name) const {
    auto it = images_.find(name);
    if (it != images_.end()) return it->second;
    QImage image;
    // Split at the last dot: "left-arrow.png" gives the base "left-arrow" and the type "png". A
    // name with no dot keeps an empty type.
    std::string base(name), type;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        type = base.substr(dot + 1);
        base.resize(dot);
    }
    if (auto path = platform_.paths().resource_path(base, type)) image.load(QString::fromStdString(*path));
    if (image.isNull()) image = builtin_picture(name);
    if (image.isNull())
        MLOG_T(2, "warn: Ui::image_named(%.*s) found no such picture. %s:%d\n", int(name.size()), name.data(),
               MLOG_AT);
    // A failed lookup is cached too, as a null image, so the search and the warning happen once
    // per name. A file that appears later is not picked up by this Ui.
    images_.emplace(std::string(name), image);
    return image;
}

void Ui::add_window(QWidget *window) {
    // Removing first keeps each window on the list once and puts a window added again at the end,
    // the place of the most recent.
    remove_window(window);
    windows_.emplace_back(window);
}

void Ui::remove_window(QWidget *window) {
    // Entries whose widget has been deleted are dropped in the same pass, since their QPointer
    // reads null.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const QPointer<QWidget> &p) { return !p || p.data() == window; }),
                   windows_.end());
}

bool Ui::owns_window(const QWidget *window) const {
    for (const auto &p : windows_)
        if (p && p.data() == window) return true;
    return false;
}

QWidget *Ui::key_window() const {
    // Walks from the newest entry back. A hidden window is passed over but keeps its place, so it
    // can be key again once shown.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (*it && !(*it)->isHidden()) return it->data();
    return nullptr;
}

void Ui::make_key(QWidget *window) {
    // A window that was never added is ignored. For the others only the list order changes; this
    // neither shows nor raises the window.
    if (!owns_window(window)) return;
    remove_window(window);
    windows_.emplace_back(window);
}

// ---- the loop bridge

QtLoopBridge::QtLoopBridge(RunLoop &loop) : loop_(loop), context_(std::make_unique<QObject>()) {
    timer_ = new QTimer(context_.get());
    timer_->setSingleShot(true);
    QObject::connect(timer_, &QTimer::timeout, context_.get(), [this] { pump(); });
    loop_.bind_current_thread();
    loop_.set_wakeup([this] {
        // Collapses a burst of wakeups into one queued pump: the first caller sets the flag, and
        // the rest return until pump() clears it.
        if (scheduled_.exchange(true)) return;
        QMetaObject::invokeMethod(
            context_.get(), [this] { pump(); }, Qt::QueuedConnection);
    });
    // Picks up work that was in the loop before the wakeup was set and so announced itself to
    // nobody.
    QMetaObject::invokeMethod(
        context_.get(), [this] { pump(); }, Qt::QueuedConnection);
}

QtLoopBridge::~QtLoopBridge() {
    // Cleared before context_ goes, because the wakeup posts to that object.
    loop_.set_wakeup(nullptr);
    context_.reset();  // drops queued pumps and the timer
}

void QtLoopBridge::pump() {
    // Cleared before the loop runs, not after, so work posted during the pump queues another one
    // instead of being taken for already scheduled.
    scheduled_ = false;
    ++pumps_;
    loop_.pump();
    if (loop_.stopped()) {
        timer_->stop();
        return;
    }
    // Remaining tasks wait for a new queued pump rather than a loop here, so Qt can handle input
    // and painting in between. The timer is set by the pump that finds no tasks left.
    if (loop_.pending_tasks() > 0) {
        if (!scheduled_.exchange(true))
            QMetaObject::invokeMethod(
                context_.get(), [this] { pump(); }, Qt::QueuedConnection);
        return;
    }
    // The wait is capped at one day, 86,400,000 ms, which fits the int that QTimer takes. For a
    // later timer, the early pump simply computes the delay again.
    if (auto delay = loop_.next_timer_delay_ms())
        timer_->start(int(std::min<int64_t>(*delay, 24 * 3600 * 1000)));
    else
        timer_->stop();
}

void ensure_application(int &argc, char **argv) {
    if (qApp) return;
    new QApplication(argc, argv);  // the one application object; lives until the process ends
}

// ---- the layer's own pictures

namespace {

QImage canvas(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before drawing.
    img.fill(Qt::transparent);
    return img;
}

// The head is as tall as the rectangle is wide, and the shaft takes 36% of the width. For 32 x 64
// the tip is at (16, 0), the head ends at y = 32, and the shaft runs from x = 10.24 to 21.76 down
// to y = 64, so `r` must be taller than wide.
void arrow_up(QPainter &p, QRectF r, QColor c) {
    QPainterPath path;
    double cx = r.center().x();
    path.moveTo(cx, r.top());
    path.lineTo(r.right(), r.top() + r.width());
    path.lineTo(cx + r.width() * 0.18, r.top() + r.width());
    path.lineTo(cx + r.width() * 0.18, r.bottom());
    path.lineTo(cx - r.width() * 0.18, r.bottom());
    path.lineTo(cx - r.width() * 0.18, r.top() + r.width());
    path.lineTo(r.left(), r.top() + r.width());
    path.closeSubpath();
    p.fillPath(path, c);
}

}  // namespace

// Each branch keeps its QPainter in its own block, so painting has ended before `img` is returned.
QImage builtin_picture(std::string_view name) {
    QImage img;
    if (name == "check.png") {
        img = canvas(120, 120);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(22, 64), QPointF(50, 92), QPointF(100, 30)}));
    } else if (name == "x.png") {
        img = canvas(120, 120);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(28, 28), QPointF(92, 92));
        p.drawLine(QPointF(92, 28), QPointF(28, 92));
    } else if (name == "no.png") {
        img = canvas(120, 120);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 10));
        p.drawEllipse(QRectF(15, 15, 90, 90));
        p.drawLine(QPointF(33, 87), QPointF(87, 33));
    } else if (name == "toastcloud.png") {
        img = canvas(160, 110);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath cloud;
        cloud.addEllipse(QRectF(10, 45, 60, 55));
        cloud.addEllipse(QRectF(40, 10, 80, 80));
        cloud.addEllipse(QRectF(95, 40, 55, 60));
        cloud.addRect(QRectF(40, 70, 80, 30));
        // Winding fill joins the overlapping shapes into one; the default odd-even rule would
        // leave holes where two of them overlap.
        cloud.setFillRule(Qt::WindingFill);
        p.fillPath(cloud, QColor(255, 255, 255, 230));
    } else if (name == "toastarrow.png") {
        img = canvas(40, 80);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The half turn about the canvas maps (x, y) to (40 - x, 80 - y), so the tip at (20, 0)
        // lands at (20, 80) and the arrow points down.
        p.translate(40, 80);
        p.rotate(180);
        arrow_up(p, QRectF(0, 0, 40, 80), QColor(40, 140, 230));
    } else if (name == "upArrow.png" || name == "downArrow.png") {
        img = canvas(32, 64);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        if (name == "downArrow.png") {
            p.translate(32, 64);
            p.rotate(180);
        }
        arrow_up(p, QRectF(0, 0, 32, 64), QColor(230, 230, 230));
    } else if (name == "video.png") {
        img = canvas(40, 22);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(255, 255, 255, 230));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(0, 2, 28, 18), 3, 3);
        p.drawPolygon(QPolygonF({QPointF(29, 11), QPointF(40, 3), QPointF(40, 19)}));
    } else if (name == "close.png") {
        img = canvas(100, 100);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(30, 30, 30));
        p.setPen(QPen(Qt::white, 6));
        p.drawEllipse(QRectF(20, 20, 60, 60));
        p.drawLine(QPointF(38, 38), QPointF(62, 62));
        p.drawLine(QPointF(62, 38), QPointF(38, 62));
    } else if (name == "left-arrow.png") {
        img = canvas(24, 40);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(18, 5), QPointF(5, 20), QPointF(18, 35)}));
    }
    return img;
}

}  // namespace platform::ui
