/*
 * Builds the result box at alpha 0, fades it in over 300 ms from its creation, attaches it to a
 * container in showIn() and takes it away in dismissToast(). The three kinds share one layout,
 * which is redone through event() and eventFilter() when the parent changes or resizes. The ring
 * and the cloud each run a repeating timer that moves an offset and redraws. Toasts made by
 * timed() also dismiss themselves; the progress and download ones wait for their owner.
 */
#include "app/ipc/widgets/xToastView.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "mcore/printf_ex.h"
#include "platform/ui/animation.h"

PRINTF_EX_MODULE("app.ipc.widgets.xToastView")

namespace ipc {

using namespace platform::ui;

namespace {

double scale_of(const Ui &ui) {
    return ui.is_tablet() ? 2.0 : 1.0;
}

}  // namespace

// ---- xProgressView

xProgressView::xProgressView(Ui &ui, const QRect &frame, QWidget *parent)
    : View(frame, parent), timers_(ui.loop()) {
    // 100 steps a second of 0.07 rad make 7 rad/s, about 0.9 s for a full turn.
    time_ = timers_.every(10, [this] { increaseChange(); });
}

void xProgressView::increaseChange() {
    increase_ += 0.07f;
    update();
}

void xProgressView::stopTimer() {
    timers_.cancel_all();
    time_ = 0;
}

void xProgressView::paintEvent(QPaintEvent *e) {
    View::paintEvent(e);
    // Drawn off screen first: the clearing blend mode must punch out this ring only.
    QImage ring(size(), QImage::Format_ARGB32_Premultiplied);
    ring.fill(Qt::transparent);
    {
        QPainter p(&ring);
        p.setRenderHint(QPainter::Antialiasing);
        QPointF c(width() / 2.0, height() / 2.0);
        double r = std::min(width(), height()) / 2.0;
        double g = increase_;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 77));
        p.drawEllipse(c, r, r);
        // The sector from the platform's angle 2pi - g on to pi/2 - g (a quarter turn
        // further, in y-down coordinates); Qt counts its angles the other way round.
        QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
        // With g = 0 the start is -360 degrees, three o'clock, and the -90 sweeps clockwise to six
        // o'clock. With g = pi/2 it is -270, twelve o'clock, so the quarter travels anticlockwise
        // as g grows.
        double start_deg = -(2 * M_PI - g) * 180.0 / M_PI;
        QPainterPath quarter;
        quarter.moveTo(c);
        quarter.arcTo(box, start_deg, -90.0);
        quarter.closeSubpath();
        p.setBrush(QColor(0, 200, 0));
        p.drawPath(quarter);
        // Clear wipes the covered pixels whatever the brush colour. For a 60 x 60 view r is 30 and
        // the hole's radius 24, which leaves a ring 6 wide.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.drawEllipse(c, 0.8 * r, 0.8 * r);
    }
    QPainter p(this);
    p.drawImage(0, 0, ring);
}

// ---- xDownloadView

xDownloadView::xDownloadView(Ui &ui, const QRect &frame, QWidget *parent)
    : View(frame, parent), timers_(ui.loop()), ipad_(scale_of(ui)) {
    arrow_picture_ = ui.image_named("toastarrow.png");
    cloud_view_ = new ImageView(this);
    cloud_view_->set_image(ui.image_named("toastcloud.png"));
    arrow_view_ = new ImageView(this);
    layout_pictures();
    interval_ms_ = int64_t(std::lround(20.0 / ipad_));  // 0.02 s on a phone, 0.01 s on a tablet
    time_ = timers_.every(interval_ms_, [this] { setArrowImage(); });
}

void xDownloadView::layout_pictures() {
    double w = width(), h = height(), s = ipad_;
    set_frame(arrow_view_, QRect(int(std::lround((w - 20 * s) / 2)), int(std::lround(10 * s)),
                                 int(std::lround(20 * s)), std::max(0, int(std::lround(h - 10 * s)))));
    set_frame(cloud_view_, QRect(0, 5, int(w), std::max(0, int(std::lround(h - 15 * s)))));
    // The cloud was created first and would lie under the arrow; raised, it covers the arrow where
    // the two overlap.
    cloud_view_->raise();
}

void xDownloadView::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    layout_pictures();
}

QImage xDownloadView::arrow() {
    QSize sz = arrow_view_->size();
    if (sz.isEmpty()) return {};
    QImage img(sz, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, arrow_move_, 20 * ipad_, 40 * ipad_), arrow_picture_);
    p.end();
    // The reset comes after the drawing, so the next step draws at offset 1. With a height of 60
    // the arrow has left the view at offset 60 and the view stays empty up to 90. That is 90 steps
    // of 20 ms, 1.8 s a round; on a tablet 180 steps of 10 ms take as long.
    if (arrow_move_ == 1.5 * arrow_view_->height()) arrow_move_ = 0;
    return img;
}

void xDownloadView::setArrowImage() {
    arrow_move_ += 1;
    arrow_view_->set_image(arrow());
}

void xDownloadView::stopTimer() {
    timers_.cancel_all();
    time_ = 0;
}

// ---- xToastView

xToastView::xToastView(Ui &ui, Kind kind, const QString &picture, const QString &title)
    : View(nullptr), ui_(ui), kind_(kind), timers_(ui.loop()), ipad_(scale_of(ui)) {
    const double s = ipad_;
    // Grey 0.25 at 0.7: the white text (the toast at 0.9) reads at 3.2:1 even over a white page
    // (grey 0.3 gives 2.98:1 there).
    set_background(QColor::fromRgbF(0.25, 0.25, 0.25, 0.7));
    set_corner_radius(10);  // not scaled
    set_alpha(this, 0.0);
    set_autoresizing(this, flexible_width);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    switch (kind) {
        case Kind::image:
            image_view_ = new ImageView(this);
            image_view_->set_image(ui.image_named(picture.toStdString()));
            image_view_->set_content_mode(ContentMode::scale_to_fill);
            break;
        case Kind::progress:
            progress_view_ = new xProgressView(ui, QRect(0, 0, int(60 * s), int(60 * s)), this);
            break;
        case Kind::download:
            download_view_ = new xDownloadView(ui, QRect(0, 0, int(80 * s), int(70 * s)), this);
            set_alpha(download_view_, 0.9);
            break;
    }
    label_ = make_label(this, {}, title, 18 * s, Qt::white, Qt::AlignCenter, true);
    if (kind == Kind::image) label_->setWordWrap(true);
    QFontMetrics fm(label_->font());
    QRect box(0, 0, int(220 * s), int(40 * s));
    int measured =
        title.isEmpty() ? 0 : fm.boundingRect(box, Qt::TextWordWrap | Qt::AlignCenter, title).width();
    // A word that cannot be broken may measure wider than the box it is wrapped in, hence the cap.
    // An empty title gives 0, which layoutInContainer() raises to its minimum width.
    default_width_ = std::min<double>(measured, 220 * s);
    layoutInContainer();
    animate_alpha(this, 0.9, 300);
}

xToastView::~xToastView() {
    // A container deletes its children from its own destructor, while its QObject part still
    // exists, so the filter can still be removed then.
    if (watched_) watched_->removeEventFilter(this);
}

xToastView *xToastView::timed(Ui &ui, const char *picture, std::optional<QString> text,
                              const char *default_key, int64_t lifetime_ms) {
    // An empty text counts as given and replaces the default; only a missing one falls back to the
    // key.
    QString t = text ? *text : (default_key ? ui.qtext(default_key) : QString());
    auto *toast = new xToastView(ui, Kind::image, QString::fromLatin1(picture), t);
    // The lifetime runs from creation, not from showIn(). The timer belongs to the toast, so a
    // toast freed earlier with its container takes the timer along and the captured pointer is not
    // used.
    toast->timers_.after(lifetime_ms, [toast] { toast->dismissToast(); });
    return toast;
}

xToastView *xToastView::successToast(Ui &ui, std::optional<QString> text) {
    return timed(ui, "check.png", std::move(text), "mcs_set_successfully", 1000);
}

xToastView *xToastView::failToast(Ui &ui, std::optional<QString> text) {
    return timed(ui, "x.png", std::move(text), "mcs_failed_to_set_the", 1500);
}

xToastView *xToastView::alertToast(Ui &ui, std::optional<QString> text) {
    return timed(ui, "no.png", std::move(text), nullptr, 1500);
}

xToastView *xToastView::progressToast(Ui &ui, const QString &text) {
    return new xToastView(ui, Kind::progress, {}, text);
}

xToastView *xToastView::downloadToast(Ui &ui, const QString &text) {
    return new xToastView(ui, Kind::download, {}, text);
}

void xToastView::showIn(QWidget *container) {
    if (!container) {
        MLOG_T(2, "warn: xToastView::showIn(): no container (its screen has gone); dismissed. %s:%d\n",
               MLOG_AT);
        dismissToast();
        return;
    }
    // setParent() hides a widget, so show() must follow it. It also sends ParentChange, on which
    // event() starts watching the container.
    setParent(container);
    layoutInContainer();
    show();
    raise();
}

void xToastView::dismissToast() {
    if (dismissed_) return;
    dismissed_ = true;
    timers_.cancel_all();
    if (progress_view_) progress_view_->stopTimer();
    if (download_view_) download_view_->stopTimer();
    hide();
    if (watched_) watched_->removeEventFilter(this);
    watched_ = nullptr;
    setParent(nullptr);
    // The call may come from the toast's own timer. Deleting on the spot would destroy timers_
    // while its callback is still running.
    deleteLater();
}

void xToastView::layoutInContainer() {
    const double s = ipad_;
    // Example for a phone and a 320 x 480 container: a short text gives W = 100 and H = 75 + 45 =
    // 120, placed at x 160 - 50 = 110 and y 192 - 60 = 132. Without a container the box sits at
    // (0, 0).
    const double W = std::max(default_width_, 100 * s);
    // The text has two lines' room under the picture; a longer one makes the box taller, with a
    // margin under its last line.
    double text_h = 45 * s;
    if (label_->wordWrap() && !label_->text().isEmpty()) {
        const double needs = label_->heightForWidth(int(std::lround(W)));
        if (needs > text_h) text_h = needs + 10 * s;
    }
    const double H = 75 * s + text_h;
    QWidget *c = parentWidget();
    double cx = c ? c->width() / 2.0 : W / 2, cy = c ? c->height() * 0.4 : H / 2;
    set_frame(this, QRect(int(std::lround(cx - W / 2)), int(std::lround(cy - H / 2)), int(std::lround(W)),
                          int(std::lround(H))));
    QRect picture(int(std::lround((W - 60 * s) / 2)), int(std::lround(15 * s)), int(std::lround(60 * s)),
                  int(std::lround(60 * s)));
    if (image_view_) set_frame(image_view_, picture);
    if (progress_view_) set_frame(progress_view_, picture);
    if (download_view_)
        set_frame(download_view_, QRect(int(std::lround((W - 80 * s) / 2)), int(std::lround(15 * s)),
                                        int(std::lround(80 * s)), int(std::lround(70 * s))));
    label_->setGeometry(0, int(std::lround(75 * s)), int(std::lround(W)), int(std::lround(text_h)));
}

bool xToastView::event(QEvent *e) {
    if (e->type() == QEvent::ParentChange) {
        if (watched_) watched_->removeEventFilter(this);
        // Qt sends ParentChange after the change, so this is already the new container, or null
        // when dismissToast() has detached the toast.
        watched_ = parentWidget();
        if (watched_) watched_->installEventFilter(this);
        layoutInContainer();
    }
    return View::event(e);
}

bool xToastView::eventFilter(QObject *watched, QEvent *e) {
    if (watched == watched_ && e->type() == QEvent::Resize) layoutInContainer();
    // False lets the event go on to the container, which still handles its own resize.
    return false;
}

}  // namespace ipc
