// A table whose footer loads the next page: dragging past the end and letting go reports
// that a page should load; the footer shows a spinner until the owner hands the rows over,
// and an end text once no page is left. The owner forwards its scroll events.
#pragma once
#include <QLabel>

#include "platform/ui/table.h"
#include "platform/ui/ui.h"

namespace ipc {

using platform::ui::ActivityIndicator;
using platform::ui::ImageView;
using platform::ui::Ui;
using platform::ui::View;

class StateView : public View {
  public:
    // Takes the frame's origin and width and a height of 40. Type 1 is the footer.
    StateView(Ui &ui, const QRect &frame, int32_t viewType, QWidget *parent = nullptr);
    // 0 pull, 2 loading, 3 release, 4 end (any other value counts as 0).
    void changeState(int32_t state);
    void updateTimeLabel();
    ActivityIndicator *indicatorView() const { return indicator_; }
    ImageView *arrowView() const { return arrow_; }
    QLabel *stateLabel() const { return state_label_; }
    QLabel *timeLabel() const { return time_label_; }
    int32_t viewType() const { return view_type_; }
    int32_t currentState() const { return current_; }

  private:
    Ui &ui_;
    ActivityIndicator *indicator_;
    ImageView *arrow_;
    QLabel *state_label_;
    QLabel *time_label_;
    int32_t view_type_;
    int32_t current_ = 0;
};

class PullToRefreshTableView : public platform::ui::TableView {
  public:
    PullToRefreshTableView(Ui &ui, const QRect &frame, QWidget *parent = nullptr);
    StateView *footerView() const { return footer_; }
    // The offset a drag must pass to load.
    double dragLimit() const;
    void tableViewDidDragging();
    // 2 when the drag that just ended starts loading the next page, else 0.
    int32_t tableViewDidEndDragging();
    void reloadData(bool end);

  private:
    StateView *footer_;
};

}  // namespace ipc
