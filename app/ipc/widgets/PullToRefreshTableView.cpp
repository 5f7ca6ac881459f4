/*
 * Shows a strip with a spinner, an arrow and two labels, and uses one as a table's footer to drive
 * loading of further pages. While a drag goes on, the offset is compared with a limit and the
 * footer switches between pull (0) and release (3). Letting go past the limit sets loading (2),
 * and the drag handlers then do nothing until reloadData sets 0 or 4. The owner must therefore
 * call reloadData after each load.
 */
#include "app/ipc/widgets/PullToRefreshTableView.h"

#include <QDateTime>
#include <cmath>
#include <ctime>

#include "platform/platform.h"
#include "platform/ui/animation.h"

namespace ipc {

using namespace platform::ui;

StateView::StateView(Ui &ui, const QRect &frame, int32_t viewType, QWidget *parent)
    : View(QRect(frame.x(), frame.y(), frame.width(), 40), parent), ui_(ui), view_type_(viewType ? 1 : 0) {
    const unsigned all = flexible_left_margin | flexible_width | flexible_right_margin | flexible_top_margin |
                         flexible_height | flexible_bottom_margin;
    int w = frame.width();
    indicator_ = new ActivityIndicator(ui.loop(), ActivityIndicator::white, this);
    set_frame(indicator_, QRect(20, 10, 20, 20));
    set_autoresizing(indicator_, all);
    arrow_ = new ImageView(QRect(14, 4, 16, 32), this);
    arrow_->set_image(ui.image_named(view_type_ == 1 ? "upArrow.png" : "downArrow.png"));
    arrow_->set_user_interaction_enabled(false);
    set_autoresizing(arrow_, all);
    state_label_ = make_label(this, QRect(0, 0, w, 20), ui.qtext("mcs_pull_refresh_hint"), 12);
    set_autoresizing(state_label_, all);
    time_label_ = make_label(this, QRect(0, 20, w, 20), QStringLiteral("-"), 12);
    set_autoresizing(time_label_, all);
}

// Each change starts with the spinner stopped and the arrow shown; the loading and end cases then
// hide the arrow.
void StateView::changeState(int32_t s) {
    indicator_->stop_animating();
    arrow_->show();
    // States 2 and 4 keep this angle, so they start no animation.
    double angle = arrow_->layer_rotation();
    switch (s) {
        case 2:
            current_ = 2;
            state_label_->setText(ui_.qtext("mcs_loading"));
            indicator_->start_animating();
            arrow_->hide();
            break;
        case 3:
            current_ = 3;
            state_label_->setText(ui_.qtext("mcs_release_then_loading_data_hint"));
            angle = M_PI;
            break;
        case 4:
            current_ = 4;
            if (view_type_ == 1) state_label_->setText(ui_.qtext("mcs_load_end"));
            arrow_->hide();
            break;
        default:
            current_ = 0;
            state_label_->setText(ui_.qtext("mcs_pull_refresh_hint"));
            // A full turn looks like no turn, but lets the arrow go on from pi instead of swinging
            // back.
            angle = 2 * M_PI;
            break;
    }
    // The animation may outlive the arrow; the guarded pointer turns null when the widget is
    // deleted.
    QPointer<ImageView> a(arrow_);
    double from = arrow_->layer_rotation();
    if (angle != from)
        animate(arrow_, kDefaultAnimationMs, from, angle, [a](double v) {
            if (a) a->set_layer_transform(v);
        });
}

void StateView::updateTimeLabel() {
    time_t now = time_t(ui_.platform().clock().wall().sec);
    struct tm local {};
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
    time_label_->setText(
        QStringLiteral("%1 %2").arg(ui_.qtext("mcs_upgraded_time"), QString::fromLatin1(buf)));
}

PullToRefreshTableView::PullToRefreshTableView(Ui &ui, const QRect &frame, QWidget *parent)
    : TableView(ui.loop(), frame, parent, Style::plain) {
    footer_ = new StateView(ui, QRect(0, 0, frame.width(), 40), 1);
    set_table_footer_view(footer_);
}

// Content 600 high in a table 400 high gives 239; content that fits gives 39.
double PullToRefreshTableView::dragLimit() const {
    double ch = content_size().height(), fh = height();
    return ch > fh ? ch - fh + 39 : 39;
}

void PullToRefreshTableView::tableViewDidDragging() {
    int32_t s = footer_->currentState();
    if (s == 2 || s == 4) return;
    // Dragging back to the limit or below before letting go returns to 0, which cancels the load.
    footer_->changeState(content_offset().y() > dragLimit() ? 3 : 0);
}

int32_t PullToRefreshTableView::tableViewDidEndDragging() {
    int32_t s = footer_->currentState();
    // This keeps a second drag from starting another load while one is running or after the last
    // page.
    if (s == 2 || s == 4) return 0;
    if (!(content_offset().y() > dragLimit())) return 0;
    footer_->changeState(2);
    return 2;
}

void PullToRefreshTableView::reloadData(bool end) {
    reload_data();
    set_content_inset({});
    // After an end state, only a later call with false makes the footer react to drags again.
    footer_->changeState(end ? 4 : 0);
    footer_->updateTimeLabel();
}

}  // namespace ipc
