// IPCSysViewController: the camera's firmware, factory restore and reboot (TAVU_BuildSysRoot).
// On opening one "ccm_upgrade_get" (check) titles the upgrade button with the offered version.
// A confirmed upgrade runs on a step runner: "ccm_upgrade", then polls of the camera's state 1.0 s
// apart on the main loop's clock until it reports its end (finished: a reboot offer; failed: a
// toast), with the progress toast up and the four elements disabled meanwhile; seven polls in a
// row without a reply end the run quietly (the count starts at 0 with every run). Restore and
// reboot run on the step runner as well; a successful restore reboots without asking again.
// Alerts are told apart by tag: 654321 upgrade, 123456 restore, 9999 reboot.
//
// Leaving the page ends a run at its next poll without touching the screen.
//
// Threads: the main thread; the runs on their workers (SettingsRunner).
#pragma once
#include <QPointer>
#include <atomic>

#include "app/ipc/settings/SettingsPage.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class IPCSysViewController : public SettingsPage {
  public:
    static constexpr int64_t kUpgradeTag = 654321, kResetTag = 123456, kRebootTag = 9999;
    static constexpr int64_t kPollMs = 1000, kAfterMs = 500;
    // Polls in a row without a reply (or without data) that end a run.
    static constexpr int64_t kMissingPolls = 7;
    IPCSysViewController(SettingsApp &app, std::shared_ptr<platform::ui::RootElement> root);

    void set_up_table(platform::ui::TableView &table) override;

    void onccm_upgrade_getDone(const MJsonMsgPtr &msg);
    void reloadView() { reload(); }
    void upipc();
    void onUpipc();
    void reset();
    void onReset();
    void restart();
    void onRestart();
    void ignoreBtn();
    void resignIgnoreBtn();
    void alertViewWillDismiss(platform::ui::AlertView &alert, int button);

    int64_t updataFailCounts() const { return _updata_fail_counts->load(); }
    // The alert shown last, and the progress toast of a run while it is up.
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }
    xToastView *progress() const { return progress_; }
    // Runs of this page that have not ended.
    int64_t running() const { return runner_ ? runner_->running() : 0; }

  protected:
    void sendLoad() override;

  private:
    void tapUp(const std::string &stat);
    std::shared_ptr<platform::ui::AlertView> showAlert(const QString &title, const QString &message,
                                                       const QString &cancel, const QString &other,
                                                       int64_t tag);
    // The end of a run: toast away, elements enabled, then `after` 0.5 s later.
    void endRun(std::function<void(IPCSysViewController &)> after);
    SettingsRunner &runner();

    std::shared_ptr<std::atomic<int64_t>> _updata_fail_counts = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<platform::ui::AlertView> alert_;
    QPointer<xToastView> progress_;
    std::unique_ptr<SettingsRunner> runner_;
};

}  // namespace ipc
