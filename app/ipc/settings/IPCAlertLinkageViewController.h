// IPCAlertLinkageViewController: the camera's alarm actions (TAVU_BuildAlertLinkageRoot), one
// shown at a time and chosen by the segmented element "el_name": its switch, sources, alarm
// output, snapshot and recording with the pre-record length. The apply sends the chosen action
// ("ccm_alert_action_set"): the texts echoed from the reply and the length as typed are escaped,
// the sources go back as the core's JSON writer wrote them (none when the action had none). While
// the alarm switch has no page of its own, the button "alertbtn" turns the alarms on or off.
// A successful set reads the actions again. The result-text test.
//
// A reply without actions leaves the chooser empty and disabled and the apply disabled; the
// alarm button still works.
//
// Threads: the main thread.
#pragma once
#include <memory>
#include <vector>

#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/AlarmSettings.h"

namespace ipc {

class IPCAlertLinkageViewController : public SettingsPage {
  public:
    IPCAlertLinkageViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    void setInfoDone(const MJsonMsgPtr &msg);
    void btnInfoDone(const MJsonMsgPtr &msg);
    // The apply tap.
    void apply();
    // The camera's overall alarm state as last read (0 off).
    int64_t l_enable = 0;
    // The actions of the last load, in the reply's order.
    const std::vector<AlertAction> &actions() const { return *actions_; }

  protected:
    void sendLoad() override;

  private:
    using Actions = std::shared_ptr<const std::vector<AlertAction>>;
    // The display name of a token: the message-text table's key localised, else the token.
    std::string nameOf(const std::string &token) const;
    // The elements of the action at `index` of `actions`.
    void showAction(const Actions &actions, size_t index);
    // Sections and rows by the switches: nothing of the action's details while it is off, the
    // pre-record length only while recording is on.
    void applyVisibility();
    void attachActions(const Actions &actions);
    Actions actions_ = std::make_shared<const std::vector<AlertAction>>();
};

}  // namespace ipc
