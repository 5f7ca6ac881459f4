// xUIImageView: the thumbnail of a message row. It carries its message and reports a tap on it to
// the message list; until it carries a message it takes no touches (they reach the row).
#pragma once
#include <memory>

#include "app/ipc/AlarmInfo.h"
#include "platform/ui/view.h"

namespace ipc {

class IPCAlarmTableViewController;

class xUIImageView : public platform::ui::ImageView {
  public:
    xUIImageView(const QRect &frame, QWidget *parent);
    ~xUIImageView() override;

    // Stores the message and the list; the first call also makes the view take touches and
    // attaches the tap recogniser.
    void setDetailShow(const AlarmInfoPtr &info, const std::shared_ptr<IPCAlarmTableViewController> &target);
    // Drops the message (the view shows a slot without message).
    void clearDetail() { selfinfo_.reset(); }
    // The recogniser's action: tells the list, when one is set.
    void imageTap();

    const AlarmInfoPtr &selfinfo() const { return selfinfo_; }
    std::shared_ptr<IPCAlarmTableViewController> alarmView() const { return alarmView_.lock(); }
    platform::ui::TapGesture *tapGestureRecognizer() const { return tap_; }

  private:
    AlarmInfoPtr selfinfo_;
    std::weak_ptr<IPCAlarmTableViewController> alarmView_;
    platform::ui::TapGesture *tap_ = nullptr;
};

}  // namespace ipc
