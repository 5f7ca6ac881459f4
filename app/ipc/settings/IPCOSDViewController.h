// IPCOSDViewController: what the camera writes over its picture (TAVU_BuildOSDRoot): a text of 0
// to 20 ASCII letters and digits, the date in one of two formats, the time in 24 or 12 hours and
// the day of the week, each switched on or off. One "ccm_osd_get" reads them, one "ccm_osd_set"
// writes them all back; a text outside the rule shows the hint "mcs_nick_range_hint" and sends
// nothing.
//
// Threads: the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"
#include "app/ipc/settings/core/CameraPageReplies.h"

namespace ipc {

class IPCOSDViewController : public SettingsPage {
  public:
    IPCOSDViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void onSetInfo(const MJsonMsgPtr &msg);
    void setInfoDone(const OsdReading &r);
    void apply();
    void btnInfo(const MJsonMsgPtr &msg);
    void setOseFailed();

  protected:
    void sendLoad() override;
};

}  // namespace ipc
