/*
 * Shows one picture that can be zoomed, under a bar that slides away, and separately a strip of
 * small pictures. The scroll area keeps the picture in a 16:9 frame at rest, centres it during a
 * zoom and zooms in or out on a double tap. A single tap waits 300 ms, in case a second follows,
 * and then has the viewer move its bar. The viewer blocks input while the bar moves and passes its
 * two buttons on to a delegate.
 */
#include "app/ipc/widgets/xPhotoView.h"

#include <QResizeEvent>

#include "mcore/printf_ex.h"
#include "platform/ui/animation.h"

PRINTF_EX_MODULE("app.ipc.widgets.xPhotoView")

namespace ipc {

using namespace platform::ui;

namespace {
// Also sets the area a double tap zooms to: a quarter of the view's width and height.
constexpr double kMaxZoom = 4.0;
}

// ---- picture area

xPhotoScrollView::xPhotoScrollView(Ui &ui, const QRect &frame, QWidget *parent)
    : ScrollView(ui.loop(), frame, parent), timers_(ui.loop()) {
    int W = frame.width(), H = frame.height();
    set_deceleration_rate(0);
    set_bounces(true);
    set_bounces_zoom(true);
    set_zoom_limits(1.0, kMaxZoom);
    set_content_size(QSize(W, H));
    // The view is its own delegate, so the zoom callbacks below are called on this same object.
    set_delegate(this);
    photo_ = new ImageView(QRect(0, 0, W, H / 2), content());
    photo_->set_border(2, Qt::white);
    photo_->set_content_mode(ContentMode::aspect_fit);
    photo_->set_user_interaction_enabled(false);
    indicator_ = new ActivityIndicator(ui.loop(), ActivityIndicator::white_large, photo_);
    set_frame(indicator_, QRect(photo_->width() / 2 - 20, photo_->height() / 2 - 20, 40, 40));
    // Free margins on all sides keep the indicator centred when redraw() gives the picture another
    // size.
    set_autoresizing(indicator_, flexible_left_margin | flexible_right_margin | flexible_top_margin |
                                     flexible_bottom_margin);
    redraw();
}

// Full width, 16:9, centred from top to bottom. A view of 320 x 480 gives a height of 180 at y =
// 150. In a wide view y turns negative: 480 x 240 gives 270 at y = -15, cut equally at top and
// bottom.
QRect xPhotoScrollView::fittedFrame() const {
    double W = width(), H = height();
    double h = W * 9.0 / 16.0;
    return QRect(0, int(std::lround((H - h) / 2)), int(W), int(std::lround(h)));
}

// Fits the picture only at scale 1, so a resize or show during a zoom leaves the enlarged frame
// alone. reSetPhotoFrameWhenRotate() handles the zoomed case.
void xPhotoScrollView::redraw() {
    if (zoom_scale() == 1.0) set_frame(photo_, fittedFrame());
}

void xPhotoScrollView::resizeEvent(QResizeEvent *e) {
    ScrollView::resizeEvent(e);
    redraw();
}

void xPhotoScrollView::showEvent(QShowEvent *e) {
    ScrollView::showEvent(e);
    redraw();
}

void xPhotoScrollView::reSetPhotoFrameWhenRotate() {
    if (zoom_scale() <= 1.0) return;  // the next drawing fits it
    // The zoom base and the frame take the new geometry before the animated return, which would
    // otherwise start from the frame of the old size.
    set_zoom_base(fittedFrame());
    set_frame(photo_, fittedFrame());
    zoomed_ = false;
    set_zoom_scale(min_zoom(), true);
}

// Along an axis where the content is smaller than the view, half the gap is added to the content's
// centre. With a view 320 wide and content 200 wide that is 100 + 60 = 160, the middle of the
// view. Larger content keeps its own centre.
void xPhotoScrollView::scroll_view_did_zoom(ScrollView &) {
    double bw = width(), bh = height();
    double cw = content_size().width(), ch = content_size().height();
    double ox = bw > cw ? (bw - cw) / 2 : 0;
    double oy = bh > ch ? (bh - ch) / 2 : 0;
    QPointF c(cw / 2 + ox, ch / 2 + oy);
    QSize s = photo_->size();
    set_frame(photo_, QRect(int(std::lround(c.x() - s.width() / 2.0)),
                            int(std::lround(c.y() - s.height() / 2.0)), s.width(), s.height()));
}

void xPhotoScrollView::scroll_view_did_end_zooming(ScrollView &, QWidget *, double scale) {
    // A pinch updates the flag too, so the next double tap zooms out if the pinch left the picture
    // enlarged.
    zoomed_ = scale != min_zoom();
}

void xPhotoScrollView::touches_began(const Touch &t) {
    // Cancelled when the second touch begins, so a double tap does not also move the bar.
    if (t.tap_count == 2) timers_.cancel_all();  // the first tap's single-tap action
}

void xPhotoScrollView::touches_ended(const Touch &t) {
    if (t.tap_count == 1) {
        // The viewer may be gone before the 300 ms are over, so the timer holds a guarded pointer
        // to it.
        QPointer<xPhotoView> v = photo_view_;
        timers_.after(300, [v] {
            if (v) v->singleTapView();
        });
    } else if (t.tap_count == 2 && !indicator_->is_animating()) {
        if (zoomed_) {
            zoomed_ = false;
            set_zoom_scale(min_zoom(), true);
        } else {
            zoomed_ = true;
            // The area is centred on the touch and then pushed back inside the view. With a width
            // of 320 it is 80 wide: a touch at 20 gives -20, raised to 0, and a touch at 310 gives
            // 270, which would end at 350 and so becomes 240.
            double fw = width(), fh = height();
            double w = fw / kMaxZoom, h = fh / kMaxZoom;
            double x = std::max(0.0, t.location.x() - w / 2);
            if (x + w > fw) x = fw - w;
            double y = std::max(0.0, t.location.y() - h / 2);
            if (y + h > fh) y = fh - h;
            last_zoom_rect_ = QRectF(x, y, w, h);
            zoom_to_rect(last_zoom_rect_, true);
        }
    }
}

// ---- viewer

xPhotoView::xPhotoView(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent), ui_(ui) {
    scroll_ = new xPhotoScrollView(ui, QRect(0, 0, frame.width(), frame.height()), this);
    set_autoresizing(scroll_, flexible_width | flexible_height);
    scroll_->setPhotoView(this);
    bar_ = new NavigationBar(QRect(0, 0, frame.width(), 44), this);
    bar_->set_style(NavigationBar::Style::black);
    set_autoresizing(bar_, flexible_width);
    NavigationItem item;
    item.left = std::make_shared<BarButtonItem>();
    item.left->title = ui.qtext("mcs_done");
    item.left->action = [this] { closePhotoView(); };
    item.right = std::make_shared<BarButtonItem>();
    item.right->system = BarButtonItem::System::action;
    item.right->action = [this] { sharePhotoView(); };
    bar_->push_item(item, true);
    bar_->raise();
    set_background(Qt::black);
}

xPhotoView::~xPhotoView() {
    // A viewer that goes during a bar animation must not leave touches blocked.
    if (blocking_) ui_.end_ignoring_interaction();
}

void xPhotoView::startIndicatorView() {
    scroll_->indicatorView()->start_animating();
}

void xPhotoView::stopIndicatorView() {
    scroll_->indicatorView()->stop_animating();
}

void xPhotoView::closePhotoView() {
    if (delegate_) delegate_->closePhotoView();
}

void xPhotoView::sharePhotoView() {
    if (delegate_) delegate_->sharePhotoView();
}

// blocking_ pairs each begin with one end: set here, cleared in openEvent() or settled by the
// destructor. A call during the animation returns at once, so blocks do not nest. At y = -64 the
// bar, 44 high, is wholly above the top edge.
void xPhotoView::singleTapView() {
    if (blocking_) return;
    blocking_ = true;
    ui_.begin_ignoring_interaction();
    bool shown = bar_shown_;
    QRect to(bar_->x(), shown ? -64 : 0, bar_->width(), bar_->height());
    QPointer<xPhotoView> self(this);
    animate_frame(bar_, to, 500, [self, shown] {
        // If the viewer has gone, its destructor has already lifted the block.
        if (!self) return;
        self->bar_shown_ = !shown;
        self->openEvent();
    });
}

void xPhotoView::openEvent() {
    if (!blocking_) return;
    blocking_ = false;
    ui_.end_ignoring_interaction();
}

// ---- gallery

xGallery::xGallery(Ui &ui, const QRect &area, QWidget *parent)
    : View(
          QRect(int((area.width() - 5.0 * area.width() / 7) / 2), int(area.height() - 2.0 * area.width() / 7),
                int(5.0 * area.width() / 7), int(area.width() / 7.0)),
          parent),
      ui_(ui) {
    // The strip is 5/7 of the area's width and 1/7 of it high. An area of 350 x 600 gives 250 x 50
    // at (50, 500), with 50 points left below, and the free top margin keeps that distance when
    // the height changes.
    set_autoresizing(this, flexible_left_margin | flexible_right_margin | flexible_top_margin);
    set_background(Qt::white);
    set_corner_radius(8);
    set_border(2.5, Qt::gray);
    add_gesture(std::make_unique<TapGesture>(1, [this](TapGesture &) { tapPhoto(this); }));
}

void xGallery::addPhoto(const QImage &picture) {
    if (photos_.size() >= kCapacity) photos_.erase(photos_.begin());  // its view stays in the strip
    auto *v = new ImageView(QRect(10, 5, 36, 36), this);
    v->set_image(picture);
    v->set_highlighted_image(picture);
    v->set_user_interaction_enabled(true);
    v->add_gesture(std::make_unique<TapGesture>(1, [this, v](TapGesture &) { tapPhoto(v); }));
    // Qt does not show a child added to a visible parent by itself.
    v->show();
    photos_.push_back(v);
}

// Taps on a picture and on the strip both end here; the pointer in the log tells them apart.
void xGallery::tapPhoto(QWidget *tapped) {
    MLOG_T(5, "debug: xGallery::tapPhoto(%p). %s:%d\n", static_cast<void *>(tapped), MLOG_AT);
}

}  // namespace ipc
