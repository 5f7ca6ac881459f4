/*
 * Passes a tap on a row's thumbnail, with the stored message, to the message list. The list is
 * held weakly and looked up at tap time, so the tap does nothing once the list is gone.
 */
#include "app/ipc/screens/xUIImageView.h"

#include "app/ipc/screens/IPCAlarmTableViewController.h"

namespace ipc {

using namespace platform::ui;

xUIImageView::xUIImageView(const QRect &frame, QWidget *parent) : ImageView(frame, parent) {
    set_user_interaction_enabled(false);
}

xUIImageView::~xUIImageView() {
    selfinfo_.reset();
    alarmView_.reset();
    if (tap_) remove_gestures();
}

void xUIImageView::setDetailShow(const AlarmInfoPtr &info,
                                 const std::shared_ptr<IPCAlarmTableViewController> &target) {
    selfinfo_ = info;
    alarmView_ = target;
    // Later calls swap the message and the list but keep the recogniser, whose lambda reads both
    // members at tap time.
    if (!tap_) {
        set_user_interaction_enabled(true);
        tap_ = static_cast<TapGesture *>(
            add_gesture(std::make_unique<TapGesture>(1, [this](TapGesture &) { imageTap(); })));
    }
}

void xUIImageView::imageTap() {
    auto list = alarmView_.lock();
    if (list) list->imageTap(selfinfo_, this);
}

}  // namespace ipc
