/*
 * Builds a scrolling grid of equal cells and turns touches and pulls on it into delegate calls. A
 * reload or a change of margin, ratio or size asks for one draw on the next loop pass, and that
 * draw compares the source's count with the cells at hand to move, add or rebuild them. Scrolling
 * updates the header and footer hints; letting go past a threshold calls the delegate and sets
 * loading_, which holds the hints still until endRefresh. A cell learns its grid in makeCell and
 * reports nothing before that.
 */
#include "app/ipc/widgets/Tessaro.h"

#include <QResizeEvent>
#include <cmath>

#include "mcore/printf_ex.h"
#include "platform/platform.h"
#include "platform/ui/animation.h"

PRINTF_EX_MODULE("app.ipc.widgets.Tessaro")

namespace ipc {

using namespace platform::ui;

namespace {

// A single tap waits this long, in milliseconds, so that a second one can still make it a double
// tap.
constexpr int64_t kTapReportMs = 300;
constexpr int kTurnMs = 300;

// Turns a picture view's layer to `angle` over 0.3 s.
void turn(ImageView *v, double angle) {
    // The view may be destroyed while the animation runs, so each step checks the guarded pointer.
    QPointer<ImageView> p(v);
    double from = v->layer_rotation();
    animate(v, kTurnMs, from, angle, [p](double a) {
        if (p) p->set_layer_transform(a);
    });
}

// The platform's status bar takes 20 points of the grid from system version 7 on.
bool takes_status_bar(const platform::SystemFacts &f) {
    if (f.os_name != "iOS" && f.os_name != "iPhone OS") return false;
    // atoi reads the leading number: "7.1.2" gives 7 and "10.3" gives 10, which a comparison as
    // text would put before "7".
    return std::atoi(f.os_version.c_str()) >= 7;
}

}  // namespace

// ---- cells

TessaroCell::TessaroCell(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent) {
    add_gesture(std::make_unique<LongPressGesture>(ui.loop(), [this](LongPressGesture &g) {
        // Later states of the same press are ignored, so one press gives one report.
        if (g.state() != Gesture::began) return;
        long_pressed_ = true;
        if (grid_) grid_->cellWasLongPress(*this);
    }));
}

void TessaroCell::touches_began(const Touch &t) {
    long_pressed_ = false;
    // Dropped at the second press, not at its release: if that press were held beyond the 300 ms,
    // the first tap would be reported as a selection as well.
    if (t.tap_count == 2 && grid_) grid_->cancelPendingReports();
}

void TessaroCell::touches_ended(const Touch &t) {
    if (long_pressed_) {
        long_pressed_ = false;
        // Without this a quick tap after the long press would count as the second of a pair.
        end_tap_sequence();
        return;
    }
    if (!grid_) return;
    // A single tap is only scheduled, a double tap is reported at once, and a count of 3 or more
    // reports nothing.
    if (t.tap_count == 1) grid_->reportSelectionLater(*this);
    if (t.tap_count == 2) grid_->cellWasDoubleTapped(*this);
}

void TessaroCell::touches_cancelled() {
    long_pressed_ = false;
}

TessaroDefaultCell::TessaroDefaultCell(Ui &ui, const QRect &frame, QWidget *parent)
    : TessaroCell(ui, frame, parent) {
    set_background(QColor::fromRgbF(0.05, 0.05, 0.05));
    background_ = new ImageView(rect(), this);
    set_autoresizing(background_, flexible_width | flexible_height);
    background_->set_user_interaction_enabled(false);
    strip_ = new View(QRect(0, height() - 20, width(), 20), this);
    strip_->set_background(QColor(0, 0, 0, 128));
    set_autoresizing(strip_, flexible_width | flexible_top_margin);
    strip_->set_user_interaction_enabled(false);
    // 9 points on a phone: the caption (a duration, five blanks and a date) fits beside the mark.
    label_ = make_label(strip_, strip_->rect(), {}, ui.is_tablet() ? 14 : 9, Qt::white,
                        Qt::AlignRight | Qt::AlignVCenter);
    set_autoresizing(label_, flexible_width | flexible_height);
    img_ = new ImageView(QRect(1, height() - 14, 20, 11), this);
    img_->set_image(ui.image_named("video.png"));
    img_->set_user_interaction_enabled(false);
    layout_cell();
}

// The grid gives a cell its real frame after the cell was built, so this runs again on a resize.
// The caption is placed after the strip, whose own resize can stretch it. A cell 154 wide leaves
// the caption 154 - 24 - 2 = 128; one narrower than 26 leaves it 0.
void TessaroDefaultCell::layout_cell() {
    int w = width(), h = height();
    set_frame(background_, QRect(0, 0, w, h));
    set_frame(strip_, QRect(0, h - 20, w, 20));
    // The caption ends 2 points short of the right edge and begins right of the play mark.
    label_->setGeometry(QRect(kCaptionLeft, 0, std::max(0, w - kCaptionLeft - 2), 20));
    set_frame(img_, QRect(1, h - 14, 20, 11));
}

void TessaroDefaultCell::resizeEvent(QResizeEvent *e) {
    TessaroCell::resizeEvent(e);
    layout_cell();
}

// ---- header

RefreshView::RefreshView(Ui &ui, const QRect &frame, QWidget *parent) : View(frame, parent), ui_(ui) {
    int w = frame.width();
    arrow_ = new ImageView(QRect(w / 4, 44, 16, 32), this);
    arrow_->set_image(ui.image_named("upArrow.png"));
    label_ = make_label(this, QRect(w / 4, 53, w / 2, 20), {}, 12);
    indicator_ = new ActivityIndicator(ui.loop(), ActivityIndicator::white, this);
    set_frame(indicator_, QRect(w / 4, 50, 20, 20));
}

// The arrow picture points up, so an angle of pi shows it pointing down and 2 pi up again. A state
// without a case is stored but changes nothing on screen. The spinner started in state 1 is
// stopped by the grid's endRefresh, not by a later state here.
void RefreshView::changeState(int state, double height) {
    state_ = state;
    height_ = height;
    switch (state) {
        case 4:  // past the threshold: letting go refreshes
            label_->setText(ui_.qtext("mcs_release_then_loading_data_hint"));
            arrow_->show();
            turn(arrow_, 2 * M_PI);
            break;
        case 2:  // pulled, not yet far enough
            label_->setText(ui_.qtext("mcs_down_refresh"));
            arrow_->show();
            turn(arrow_, M_PI);
            break;
        case 1:
            indicator_->start_animating();
            label_->setText(ui_.qtext("mcs_loading"));
            arrow_->hide();
            break;
        default:
            break;
    }
}

// ---- the grid

Tessaro::Tessaro(Ui &ui, const QRect &frame, QWidget *parent)
    : View(frame, parent), ui_(ui), timers_(ui.loop()), reports_(ui.loop()) {
    set_autoresizing(this, flexible_width | flexible_height);
    int w = frame.width();
    int h = takes_status_bar(ui.platform().system().facts()) ? frame.height() - 20 : frame.height();
    footer_height_ = h;
    scroll_ = new ScrollView(ui.loop(), QRect(0, 0, w, h), this);
    set_autoresizing(scroll_, flexible_width | flexible_height);
    scroll_->set_delegate(this);
    // Lets a grid with few cells be pulled down too, although its content does not fill the scroll
    // view.
    scroll_->set_always_bounce_vertical(true);
    scroll_->set_bounces(true);
    scroll_->set_shows_vertical_indicator(true);
    scroll_->set_paging(false);

    // A child of the scroll view, not of its content: it outlives a rebuild of the cells, but
    // placeHeader has to move it along.
    header_ = new RefreshView(ui, QRect(0, -kHeaderHeight, w, kHeaderHeight), scroll_);
    set_autoresizing(header_, flexible_left_margin | flexible_right_margin);
    header_->hide();

    // The footer parts are children of the grid itself, so they keep to its bottom edge while the
    // content scrolls.
    footer_label_ = make_label(this, QRect(w / 4, h - 20, w / 2, 20), {}, 12);
    set_autoresizing(footer_label_, flexible_width | flexible_top_margin);
    footer_label_->hide();
    footer_arrow_ = new ImageView(QRect(w / 4, h - 32, 16, 32), this);
    footer_arrow_->set_image(ui.image_named("upArrow.png"));
    footer_arrow_->set_user_interaction_enabled(false);
    set_autoresizing(footer_arrow_, flexible_top_margin);
    footer_arrow_->hide();
    footer_indicator_ = new ActivityIndicator(ui.loop(), ActivityIndicator::white, this);
    set_frame(footer_indicator_, QRect(w / 4, h - 32, 20, 20));
    set_autoresizing(footer_indicator_, flexible_top_margin);

    layout();
    setNeedsDisplay();
}

Tessaro::~Tessaro() = default;

int64_t Tessaro::count() const {
    if (!source_) return 0;
    int64_t n = source_->numberOfCellsInGridView(const_cast<Tessaro &>(*this));
    return std::max<int64_t>(0, n);
}

// The bare pointer is used again by later draws and scrolls, so the source has to outlive the grid
// or be replaced. With null, draw returns at once and the present cells stay.
void Tessaro::setDataSource(TessaroDataSource *source) {
    source_ = source;
    setNeedsDisplay();
}

void Tessaro::setCellMargin(uint64_t margin) {
    cell_margin_ = margin;
    layout();
    setNeedsDisplay();
}

void Tessaro::setAspectRatio(float ratio) {
    aspect_ratio_ = ratio;
    layout();
    setNeedsDisplay();
}

void Tessaro::setLineCounts(uint64_t n) {
    line_counts_ = n;
    layout();
    setNeedsDisplay();
}

// Works out the cell size from the width. For 320 points, 2 cells a line and a margin of 4, 320 -
// 4 * 3 = 308 are free, so a cell is 154 wide; at 16:9 its height is 86.6, cut to 86.
void Tessaro::layout() {
    int64_t W = scroll_->width();
    cell_width_ = cell_height_ = 0;
    // Holds the number of cells in a line; the scroll code divides the count by it to get lines.
    rows_ = line_counts_;
    cols_ = 0;
    // A line count of 0, a margin wider than the grid or an aspect ratio that is not a
    // positive number leave cells of no size: nothing is drawn then.
    if (line_counts_ == 0 || line_counts_ > uint64_t(INT32_MAX) || cell_margin_ > uint64_t(INT32_MAX)) return;
    // Both are at most INT32_MAX here, so m * (n + 1) fits in 64 bits.
    int64_t n = int64_t(line_counts_), m = int64_t(cell_margin_);
    int64_t free = W - m * (n + 1);
    if (free <= 0) return;
    cell_width_ = free / n;
    // Written as a negation to catch NaN too, for which the comparison is false.
    if (!(aspect_ratio_ > 0) || !std::isfinite(aspect_ratio_)) {
        cell_width_ = 0;
        return;
    }
    double h = double(cell_width_) / double(aspect_ratio_);
    // A tiny ratio can give a height beyond int. It becomes 0, and the next line then zeroes the
    // width as well, so a size is either whole or none.
    cell_height_ = h >= double(INT32_MAX) ? 0 : int64_t(h);
    if (cell_height_ <= 0) cell_width_ = cell_height_ = 0;
    cols_ = cell_width_ > 0 ? uint64_t(W / cell_width_) : 0;
}

QRect Tessaro::cellFrame(int64_t i) const {
    if (line_counts_ == 0) return {};
    int64_t n = int64_t(line_counts_), m = int64_t(cell_margin_);
    int64_t line = i / n, place = i % n;
    return QRect(int(place * (cell_width_ + m) + m), int(line * (cell_height_ + m) + m), int(cell_width_),
                 int(cell_height_));
}

// The timer's id doubles as the mark, so several changes in one pass share one draw. The mark is
// cleared before draw() runs, so that a request made by the data source during the draw gets a
// draw of its own.
void Tessaro::setNeedsDisplay() {
    if (draw_pending_) return;
    draw_pending_ = timers_.after(0, [this] {
        draw_pending_ = 0;
        draw();
    });
}

void Tessaro::layoutIfNeeded() {
    if (!draw_pending_) return;
    // Cancelled so that the same request is not drawn a second time on the next pass.
    timers_.cancel(draw_pending_);
    draw_pending_ = 0;
    draw();
}

void Tessaro::reloadData() {
    setNeedsDisplay();
}

void Tessaro::resetGridView() {
    for (TessaroCell *c : cells_) delete c;
    cells_.clear();
    setNeedsDisplay();
}

void Tessaro::makeCell(int64_t i) {
    TessaroCell *cell = source_->cellAtIndex(*this, i);
    if (!cell) {
        MLOG_T(1, "err: Tessaro::makeCell(%lld) failed: the data source made no cell. %s:%d\n", (long long)i,
               MLOG_AT);
        // A plain cell fills the gap, so that cells_[i] remains the cell of index i.
        cell = new TessaroCell(ui_, QRect());
    }
    cell->grid_ = this;
    cell->index_ = i;
    cell->setAttribute(Qt::WA_OpaquePaintEvent);
    cell->setParent(scroll_->content());
    set_frame(cell, cellFrame(i));
    // Setting a parent hides a widget in Qt, so it has to be shown afterwards.
    cell->show();
    cells_.push_back(cell);
}

void Tessaro::draw() {
    if (!source_) return;
    layout();
    // Cells already present stay as they are; a grid that was just reset stays empty.
    if (cell_width_ == 0 || cell_height_ == 0) return;
    int64_t n = count();
    // Rounded up: 5 cells at 2 a line take 3 lines, which makes the content 3 * 90 = 270 high.
    int64_t lines = (n + int64_t(line_counts_) - 1) / int64_t(line_counts_);
    scroll_->set_content_size(QSize(scroll_->width(), int((cell_height_ + int64_t(cell_margin_)) * lines)));
    int64_t have = int64_t(cells_.size());
    // With an unchanged count the source is not asked for cells, just frames are corrected. New
    // contents for the same count need resetGridView.
    if (have == n) {
        for (int64_t i = 0; i < n; ++i) {
            QRect f = cellFrame(i);
            if (cells_[size_t(i)]->geometry() != f) animate_frame(cells_[size_t(i)], f, 200);
        }
    } else if (have > 0 && have < n) {
        // The count has grown: from 3 to 5, cells 3 and 4 are made and the first three are kept.
        for (int64_t i = have; i < n; ++i) makeCell(i);
    } else {
        // Everything in the scrolled content goes (the header lies outside it).
        for (QObject *o : scroll_->content()->children())
            if (auto *w = qobject_cast<QWidget *>(o)) delete w;
        cells_.clear();
        for (int64_t i = 0; i < n; ++i) makeCell(i);
    }
    placeHeader();
}

void Tessaro::placeHeader() {
    // At rest the header sits at -80, above the visible area; at offset -50 it comes down to -30
    // with the content.
    header_->setGeometry(0, -kHeaderHeight - int(std::lround(scroll_->content_offset().y())),
                         scroll_->width(), kHeaderHeight);
    header_->raise();
}

void Tessaro::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    // Done at once, so that cellFrame and the size getters answer for the new width before the
    // draw.
    layout();
    setNeedsDisplay();
}

void Tessaro::scrollToTop(double y) {
    scroll_->set_content_offset(QPointF(0, y));
}

// For a refresh the spinner turns and shrinks to a hundredth over 300 ms, and loading_ stays set
// until that is over. Resetting the offset comes before clearing it, so that this move does not
// change the header. The spinner then gets its full size back and the arrow points down, ready for
// the next pull.
void Tessaro::endRefresh() {
    if (!delegate_) return;
    if (delegate_->answersUpReflesh()) {
        QPointer<Tessaro> self(this);
        ActivityIndicator *ind = header_->indicator();
        animate(
            ind, 300, 0.0, 1.0,
            [ind](double t) { ind->set_layer_transform(-M_PI * t, 1 - 0.99 * t, 1 - 0.99 * t); },
            [self, ind] {
                if (!self) return;
                self->scroll_->set_content_offset(QPointF(0, 0));
                ind->stop_animating();
                ind->set_layer_transform(0, 1, 1);
                self->header_->arrow()->set_layer_transform(M_PI);
                self->loading_ = false;
            });
    }
    if (delegate_ && delegate_->answersDownReflesh()) {
        loading_ = false;
        footer_indicator_->stop_animating();
        // A paging delegate is asked again here, so it must not call endRefresh from within
        // downReflesh: the two would call each other without end.
        delegate_->downReflesh(*this, 0);
    }
}

// A nonzero value stops further page requests; 0 allows them again, and the label then changes
// with the next scroll.
void Tessaro::setUpdateDone(int64_t done) {
    update_done_ = done;
    if (done) footer_label_->setText(ui_.qtext("mcs_load_end"));
}

void Tessaro::cellWasSelected(TessaroCell &cell) {
    if (delegate_) delegate_->didSelectCell(*this, cell, cell.index());
}

void Tessaro::cellWasDoubleTapped(TessaroCell &cell) {
    if (delegate_) delegate_->didDoubleTapCell(*this, cell, cell.index());
}

void Tessaro::cellWasLongPress(TessaroCell &cell) {
    if (delegate_) delegate_->didLongPressCell(*this, cell, cell.index());
}

void Tessaro::reportSelectionLater(TessaroCell &cell) {
    QPointer<TessaroCell> c(&cell);
    reports_.after(kTapReportMs, [this, c] {
        // A cell that went meanwhile (the grid was rebuilt) reports nothing.
        if (c && c->gridView() == this) cellWasSelected(*c);
    });
}

void Tessaro::cancelPendingReports() {
    // Reports have timers of their own, so cancelling them leaves a pending draw alone.
    reports_.cancel_all();
}

void Tessaro::scroll_view_did_scroll(ScrollView &) {
    placeHeader();
    if (!delegate_) return;
    double y = scroll_->content_offset().y();
    // While loading, the header keeps its text whatever the offset.
    if (delegate_->answersUpReflesh() && !loading_) {
        header_->show();
        if (y > -69 && y < -20)
            header_->changeState(2, std::abs(y));
        else if (y < -70)
            header_->changeState(4, std::abs(y));
    }
    if (delegate_->answersDownReflesh() && !loading_ && scroll_->content_size().height() >= height()) {
        // B is the visible bottom edge in content coordinates, E the end of the lines. For 20
        // cells 86 high, 2 a line, E = 10 * 90 = 900: the pull hint shows for B between 920 and
        // 969, the release hint above 970.
        double B = y + scroll_->height();
        int64_t n = count();
        double E = double(rows_ ? (n + int64_t(rows_) - 1) / int64_t(rows_) : 0) * double(cell_height_ + 4);
        if (B > E + 20 && B < E + 69) {
            // arrow_state_ is 1 while the arrow is turned to 2 pi and 0 at pi, so a turn starts
            // once per crossing and not on each scroll step.
            if (arrow_state_ == 0) {
                turn(footer_arrow_, 2 * M_PI);
                arrow_state_ = 1;
            }
            footer_arrow_->setHidden(update_done_ != 0);
            footer_label_->show();
            footer_label_->setText(ui_.qtext(update_done_ ? "mcs_load_end" : "mcs_pull_refresh_hint"));
        } else if (B > E + 70) {
            if (arrow_state_ == 1) {
                turn(footer_arrow_, M_PI);
                arrow_state_ = 0;
            }
            footer_label_->setText(
                ui_.qtext(update_done_ ? "mcs_load_end" : "mcs_release_then_loading_data_hint"));
        } else if (B < E + 19) {
            footer_arrow_->hide();
            footer_label_->hide();
        }
    }
}

void Tessaro::scroll_view_will_begin_decelerating(ScrollView &) {
    if (!delegate_) return;
    double y = scroll_->content_offset().y();
    if (delegate_->answersUpReflesh() && !loading_ && y < -70) {
        delegate_->upReflesh(*this, 0);
        header_->changeState(1, std::abs(y));
        // Has to be set before the offset moves: -40 lies in the header's "pulled" range, and a
        // scroll report for it would replace the loading text.
        loading_ = true;
        scroll_->set_content_offset(QPointF(0, -40));
        // The delegate may have been taken away during the calls above.
        if (!delegate_) return;
    }
    if (delegate_->answersDownReflesh() && update_done_ == 0 &&
        scroll_->content_size().height() >= height()) {
        // Read afresh, since a refresh just begun has moved the offset to -40.
        double B = scroll_->content_offset().y() + scroll_->height();
        int64_t n = count();
        int64_t L = rows_ ? n / int64_t(rows_) : 0;
        // For 20 cells 86 high, 2 a line, L is 10 and the bound 11 * 4 + 860 + 70 = 974.
        if (B > double((L + 1) * 4 + L * cell_height_ + 70)) {
            // The loading look is complete before the delegate is called, so whatever it does in
            // that call meets a grid that is loading.
            loading_ = true;
            footer_indicator_->start_animating();
            footer_label_->show();
            footer_label_->setText(ui_.qtext("mcs_loading"));
            footer_arrow_->hide();
            delegate_->downReflesh(*this, 0);
        }
    }
}

}  // namespace ipc
