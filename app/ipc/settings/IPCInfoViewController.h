// IPCInfoViewController: a camera's about page (TAVU_BuildInfoRoot). The form starts with what the
// device list knows; an online camera is asked "ccm_dev_info_get" and its answer overwrites model,
// firmware, nickname, sensor state and manufacturer (in the user's language). A camera with older
// firmware that names no manufacturer is asked "ccms_get_ipc_config_req" as well; the logo it
// names is downloaded once (on the global queue), kept in the user defaults under its address and
// shown above the rows the next time the page opens.
//
// Threads: the main thread; the logo download on the platform's global queue, which hands the
// page back to the main thread.
#pragma once
#include "app/ipc/settings/SettingsPage.h"

namespace ipc {

class IPCInfoViewController : public SettingsPage {
  public:
    static constexpr int64_t kLogoTimeoutSec = 15;
    static constexpr int64_t kFailToastDelayMs = 300;

    IPCInfoViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;
    void view_will_appear(bool animated) override;

    void setInfoDone(const MJsonMsgPtr &msg);
    void ipcConfig();
    void ipcConfigDone(const MJsonMsgPtr &msg);
    // The loading indicator goes at once, the failure toast 0.3 s later.
    void resFail() override;
    // Logo downloads started by this page (for tests).
    int64_t logoDownloads() const { return logoDownloads_; }

  protected:
    bool loadsOnOpen() const override { return requested_; }

  private:
    void setValue(const char *key, const std::string &value);
    void downloadLogo(const std::string &url);
    bool requested_ = false;
    int64_t logoDownloads_ = 0;
    platform::ui::Timers timers_;
};

}  // namespace ipc
