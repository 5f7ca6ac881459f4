// The app's grid: equal cells in lines of a fixed count inside a vertically scrolling
// area, a pull-down header that asks the delegate to refresh and a pull-up footer that asks
// it for the next page. The grid owns no data: a data source gives the count and makes
// each cell, a delegate gets the gestures and the refresh requests.
#pragma once
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/ui/view.h"

namespace ipc {

using platform::ui::ActivityIndicator;
using platform::ui::ImageView;
using platform::ui::ScrollView;
using platform::ui::Timers;
using platform::ui::Ui;
using platform::ui::View;

class Tessaro;

// A cell: reports taps, double taps and long presses (0.5 s) to its grid. A touch that was
// recognised as a long press ends as that: its release is no tap.
class TessaroCell : public View {
  public:
    TessaroCell(Ui &ui, const QRect &frame, QWidget *parent = nullptr);
    Tessaro *gridView() const { return grid_; }
    int64_t index() const { return index_; }

  protected:
    void touches_began(const platform::ui::Touch &t) override;
    void touches_ended(const platform::ui::Touch &t) override;
    void touches_cancelled() override;

  private:
    friend class Tessaro;
    QPointer<Tessaro> grid_;
    int64_t index_ = 0;
    bool long_pressed_ = false;  // the touch under way became a long press
};

// The default cell: a picture filling it, a dark strip along the bottom with the caption
// right-aligned, and the play mark.
class TessaroDefaultCell : public TessaroCell {
  public:
    // Where the caption begins in the strip: right of the play mark (1 + 20 points) and a gap.
    static constexpr int kCaptionLeft = 24;
    TessaroDefaultCell(Ui &ui, const QRect &frame, QWidget *parent = nullptr);
    ImageView *backgroundView() const { return background_; }
    View *textLabelBackgroundView() const { return strip_; }
    QLabel *textLabel() const { return label_; }
    ImageView *img() const { return img_; }

  protected:
    void resizeEvent(QResizeEvent *e) override;

  private:
    void layout_cell();
    ImageView *background_;
    View *strip_;
    QLabel *label_;
    ImageView *img_;
};

class TessaroDataSource {
  public:
    virtual ~TessaroDataSource() = default;
    virtual int64_t numberOfCellsInGridView(Tessaro &grid) = 0;
    // A new cell for that index; the grid takes it.
    virtual TessaroCell *cellAtIndex(Tessaro &grid, int64_t index) = 0;
};

class TessaroDelegate {
  public:
    virtual ~TessaroDelegate() = default;
    virtual void didSelectCell(Tessaro &, TessaroCell &, int64_t /*index*/) {}
    virtual void didDoubleTapCell(Tessaro &, TessaroCell &, int64_t /*index*/) {}
    virtual void didLongPressCell(Tessaro &, TessaroCell &, int64_t /*index*/) {}
    virtual void upReflesh(Tessaro &, int64_t /*index*/) {}
    virtual void downReflesh(Tessaro &, int64_t /*index*/) {}
    // A delegate that answers upReflesh gets the pull-down header, one that answers
    // downReflesh the pull-up footer and paging.
    virtual bool answersUpReflesh() const { return false; }
    virtual bool answersDownReflesh() const { return false; }
};

// The pull-down header: arrow, label and spinner, 80 points high above the content.
class RefreshView : public View {
  public:
    RefreshView(Ui &ui, const QRect &frame, QWidget *parent);
    // States: 2 pulled less than the threshold ("mcs_down_refresh", arrow down), 4 past it
    // ("mcs_release_then_loading_data_hint", the text the footers show past theirs, arrow
    // up), 1 loading ("mcs_loading", spinner).
    void changeState(int state, double height);
    int state() const { return state_; }
    double lastHeight() const { return height_; }
    ImageView *arrow() const { return arrow_; }
    QLabel *label() const { return label_; }
    ActivityIndicator *indicator() const { return indicator_; }

  private:
    Ui &ui_;
    ImageView *arrow_;
    QLabel *label_;
    ActivityIndicator *indicator_;
    int state_ = 0;
    double height_ = 0;
};

class Tessaro : public View, public platform::ui::ScrollViewDelegate {
  public:
    static constexpr int kHeaderHeight = 80;
    Tessaro(Ui &ui, const QRect &frame, QWidget *parent = nullptr);
    ~Tessaro() override;

    void setDataSource(TessaroDataSource *source);
    void setDelegate(TessaroDelegate *delegate) { delegate_ = delegate; }
    TessaroDataSource *dataSource() const { return source_; }
    TessaroDelegate *delegate() const { return delegate_; }

    void setCellMargin(uint64_t margin);
    void setAspectRatio(float ratio);
    void setLineCounts(uint64_t count);
    void setLayoutStyle(int32_t style) { layout_style_ = style; }
    uint64_t cellMargin() const { return cell_margin_; }
    float aspectRatio() const { return aspect_ratio_; }
    uint64_t lineCounts() const { return line_counts_; }
    int32_t layoutStyle() const { return layout_style_; }
    int64_t cellWidth() const { return cell_width_; }
    int64_t cellHeight() const { return cell_height_; }
    uint64_t rows() const { return rows_; }
    uint64_t cols() const { return cols_; }

    // Marks the grid for drawing: the cells are built on the main loop's next pass.
    void reloadData();
    // Forgets every cell and draws, so that the data source makes each again.
    void resetGridView();
    // Draws now if marked.
    void layoutIfNeeded();
    void endRefresh();
    void setUpdateDone(int64_t done);
    int64_t updateDone() const { return update_done_; }
    ScrollView *scrollView() const { return scroll_; }
    void scrollToTop(double y);
    // The cells in index order.
    const std::vector<TessaroCell *> &cells() const { return cells_; }
    bool loading() const { return loading_; }
    int footerArrowState() const { return arrow_state_; }
    RefreshView *refreshView() const { return header_; }
    // The header's frame in the content's coordinates.
    QRect headerFrame() const { return QRect(0, -kHeaderHeight, scroll_->width(), kHeaderHeight); }
    QLabel *footerLabel() const { return footer_label_; }
    ImageView *footerArrow() const { return footer_arrow_; }
    ActivityIndicator *footerIndicator() const { return footer_indicator_; }
    // The frame of cell i by the current layout.
    QRect cellFrame(int64_t index) const;

    // From the cells.
    void cellWasSelected(TessaroCell &cell);
    void cellWasDoubleTapped(TessaroCell &cell);
    void cellWasLongPress(TessaroCell &cell);
    // The delayed selection report of a single tap (0.3 s); a double tap cancels them all.
    void reportSelectionLater(TessaroCell &cell);
    void cancelPendingReports();

    // Scroll view delegate.
    void scroll_view_did_scroll(ScrollView &) override;
    void scroll_view_will_begin_decelerating(ScrollView &) override;

  protected:
    void resizeEvent(QResizeEvent *e) override;

  private:
    void layout();
    void draw();
    void makeCell(int64_t i);
    void placeHeader();
    void setNeedsDisplay();
    int64_t count() const;

    Ui &ui_;
    Timers timers_;
    Timers reports_;  // delayed reports addressed to the grid
    platform::TimerId draw_pending_ = 0;
    TessaroDataSource *source_ = nullptr;
    TessaroDelegate *delegate_ = nullptr;
    uint64_t cell_margin_ = 4;
    float aspect_ratio_ = 1;
    uint64_t line_counts_ = 2;
    int32_t layout_style_ = 0;
    int64_t cell_width_ = 0, cell_height_ = 0;
    uint64_t rows_ = 0, cols_ = 0;
    int64_t update_done_ = 0;
    bool loading_ = false;
    int arrow_state_ = 1;
    int footer_height_ = 0;  // h: the scroll view's height
    std::vector<TessaroCell *> cells_;
    ScrollView *scroll_;
    RefreshView *header_;
    QLabel *footer_label_;
    ImageView *footer_arrow_;
    ActivityIndicator *footer_indicator_;
};

}  // namespace ipc
