/*
 * Springs a panel open in three timed steps, then builds a web view inside it and a close button
 * beside it, and loads the address given at construction. No content exists while the animation
 * runs, so code that can be called earlier has to cope with a null web view and button. Page
 * callbacks set loaded_, and the move, resize, show, hide and reparent events all lead to keeping
 * the button's place and visibility in step with the panel. Closing hides both at once and leaves
 * their deletion to the event loop.
 */
#include "app/ipc/widgets/xWebAlertView.h"

#include <QEvent>

#include "mcore/printf_ex.h"
#include "platform/platform.h"
#include "platform/ui/animation.h"

PRINTF_EX_MODULE("app.ipc.widgets.xWebAlertView")

namespace ipc {

using namespace platform::ui;

xWebAlertView *xWebAlertView::create(Ui &ui, const QRect &frame, const std::string &url) {
    return new xWebAlertView(ui, frame, url);
}

xWebAlertView::xWebAlertView(Ui &ui, const QRect &frame, const std::string &url)
    : View(frame, nullptr), ui_(ui), url_(url) {
    set_background(Qt::white);
    set_corner_radius(8);
    // Set before the animation starts, because its first step reads the current scale as its
    // starting point.
    set_layer_transform(0, 0.6, 0.6);
    animationStart();
}

xWebAlertView::~xWebAlertView() {
    ui_.platform().notifications().remove_observer(this);
    // The button usually belongs to the panel's parent, so deleting the panel would leave it
    // behind. The QPointer is null if that parent has already deleted it.
    if (btn_) delete btn_.data();
}

void xWebAlertView::animationStart() {
    // 0.6 -> 1.1 (alpha 0.5) in 0.2 s, -> 0.9 (0.8) in 0.1 s, -> 1.0 (1.0) in 0.1 s.
    struct Step {
        int ms;
        double scale, alpha;
    };
    static const Step steps[] = {{200, 1.1, 0.5}, {100, 0.9, 0.8}, {100, 1.0, 1.0}};
    auto run = std::make_shared<std::function<void(size_t)>>();
    QPointer<xWebAlertView> self(this);
    *run = [self, run](size_t i) {
        if (!self) return;
        if (i >= std::size(steps)) {
            self->animationStoped();
            *run = nullptr;  // the chain ends here
            return;
        }
        // Each step starts from the values the last one left. Halfway through the second step the
        // scale is 1.1 + (0.9 - 1.1) * 0.5 = 1.0 and the alpha 0.5 + (0.8 - 0.5) * 0.5 = 0.65.
        double s0 = self->layer_scale_x(), a0 = alpha(self);
        const Step st = steps[i];
        animate(
            self, st.ms, 0.0, 1.0,
            [self, s0, a0, st](double t) {
                if (!self) return;
                double s = s0 + (st.scale - s0) * t;
                self->set_layer_transform(self->layer_rotation(), s, s);
                set_alpha(self, a0 + (st.alpha - a0) * t);
            },
            [run, i] {
                if (*run) (*run)(i + 1);
            });
    };
    (*run)(0);
}

void xWebAlertView::animationStoped() {
    web_ = new WebView(ui_, rect(), this);
    set_autoresizing(web_, flexible_width | flexible_height);
    web_->set_delegate(this);
    web_->set_border(5, QColor(140, 255, 40));
    web_->scales_page_to_fit = true;
    web_->detects_phone_numbers = true;
    web_->show();
    btn_ = new Button(parentWidget() ? parentWidget() : this);
    btn_->set_background_image(ui_.image_named("close.png"));
    btn_->set_action([this] { closeWebAlertView(); });
    btn_->hide();
    orient(false);
    place_button();  // from the panel's final bounds
    ui_.platform().notifications().add_observer(
        this, kOrientationDidChange, [this](const platform::Notification &) { orientationDidChange(); });
    // Loading comes last, so the delegate and the button are in place before a page callback
    // arrives.
    web_->load(url_);
}

QRect xWebAlertView::btnFrame() const {
    if (!btn_) return {};
    if (btn_->parentWidget() == this) return btn_->geometry();
    // Undoes the shift made by place_button: with the panel at (32, 48) and 256 wide, the button
    // lies at (243, 43) in the parent and (211, -5) here.
    return btn_->geometry().translated(-pos());
}

void xWebAlertView::place_button() {
    if (!btn_) return;
    const QRect inPanel(width() - 45, -5, 50, 50);
    set_frame(btn_, btn_->parentWidget() == this ? inPanel : inPanel.translated(pos()));
    // A sibling does not follow the panel's visibility by itself, so both conditions are checked
    // at each placement.
    btn_->setVisible(loaded_ && isVisible());
    if (btn_->isVisible()) btn_->raise();
}

void xWebAlertView::moveEvent(QMoveEvent *e) {
    View::moveEvent(e);
    place_button();
}

void xWebAlertView::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    place_button();
}

void xWebAlertView::hideEvent(QHideEvent *e) {
    View::hideEvent(e);
    if (btn_) btn_->hide();
}

void xWebAlertView::showEvent(QShowEvent *e) {
    View::showEvent(e);
    place_button();
}

bool xWebAlertView::event(QEvent *e) {
    // Put into another view: the close button goes along.
    if (e->type() == QEvent::ParentChange && btn_) {
        // QWidget::setParent hides the button and keeps its old coordinates, so it must be placed
        // again afterwards.
        btn_->setParent(parentWidget() ? parentWidget() : this);
        place_button();
    }
    return View::event(e);
}

bool xWebAlertView::orient(bool animated) {
    Orientation o = ui_.orientation();
    if (o == Orientation::portrait_upside_down) return false;
    QWidget *key = ui_.key_window();
    QSize ws = key ? key->size() : ui_.screen_size();
    double W = ws.width(), H = ws.height();
    double rotation = o == Orientation::landscape_right  ? -M_PI / 2
                      : o == Orientation::landscape_left ? M_PI / 2
                                                         : 0;
    // Leaves a tenth of the window free on each side: a 320 x 480 window gives (32, 48, 256, 384).
    QRect to(int(std::lround(0.1 * W)), int(std::lround(0.1 * H)), int(std::lround(0.8 * W)),
             int(std::lround(0.8 * H)));
    set_layer_transform(rotation, layer_scale_x(), layer_scale_y());
    if (animated) {
        QPointer<xWebAlertView> self(this);
        animate_frame(this, to, kDefaultAnimationMs, [self] {
            if (self) self->place_button();
        });
    } else {
        set_frame(this, to);
    }
    return true;
}

void xWebAlertView::orientationDidChange() {
    // Before the content is built there is nothing to turn; animationStoped applies the current
    // orientation itself.
    if (!built()) return;
    if (orient(true)) place_button();
}

void xWebAlertView::closeWebAlertView() {
    if (closed_) return;
    closed_ = true;
    ui_.platform().notifications().remove_observer(this);
    if (btn_) {
        btn_->hide();
        // Deferred, since this may run inside the button's own click action.
        btn_->deleteLater();
    }
    // Hiding must precede setParent: the parent change moves the button into the panel and places
    // it again, and a hidden panel keeps it hidden.
    hide();
    setParent(nullptr);
    deleteLater();
}

bool xWebAlertView::web_should_start_load(WebView &, const std::string &url) {
    // The comparison is exact, so another spelling of the address is not logged; either way the
    // load goes ahead.
    if (url == kHomePage) MLOG_T(5, "debug: xWebAlertView: the home page is requested. %s:%d\n", MLOG_AT);
    return true;
}

void xWebAlertView::web_did_finish_load(WebView &) {
    loaded_ = true;
    place_button();
}

void xWebAlertView::web_did_fail_load(WebView &w, const QString &error) {
    QString html =
        QStringLiteral(
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"
            "<html><head><title></title></head><body><div align=\"center\" style=\"color: red; "
            "font-size: 36pt;\">An error occurred:<br>%1</div></body></html>")
            .arg(error.toHtmlEscaped());
    w.load_html(html);
    // A failed page also needs a way out, so the button appears without waiting for the error text
    // to load.
    loaded_ = true;
    place_button();
    MLOG_T(5, "debug: xWebAlertView: the page %s failed: %s. %s:%d\n", url_.c_str(),
           error.toUtf8().constData(), MLOG_AT);
}

}  // namespace ipc
