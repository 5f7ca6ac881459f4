// WifiGuideViewController: moves a camera onto the user's wireless network. It switches the
// camera's Wi-Fi interface on, scans every 1.0 s until the camera sees networks and lists them (the
// joined one first), sends the chosen network with its key, then asks the camera every 5.0 s until
// it reports the network joined (then rests 5 s and hands over to the opener's summary) or 60 s of
// asking have passed. Opened by the sign-in screen after a sign-in by camera id ("wifiGuide2",
// with the "do not remind me" box, stored per camera id) and by the add-camera screen
// ("wifiGuide"). Skipping leaves from any state.
//
// Threads: the main thread only.
//
// Log module "app.ipc.screens.WifiGuideViewController".
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <memory>
#include <string>
#include <vector>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/screens/ScreenPause.h"
#include "platform/ui/controllers.h"
#include "platform/ui/table.h"

namespace ipc {

class AppDelegate;
class LoginViewController;
class IPCAddDevicesViewController;

class WifiGuideViewController : public platform::ui::ViewController,
                                public platform::ui::TableDataSource,
                                public platform::ui::TableDelegate {
  public:
    static constexpr int64_t kScanMs = 1000;
    static constexpr int64_t kPollMs = 5000;
    static constexpr int32_t kPollLimitSeconds = 60;
    static constexpr int64_t kRestMs = 5000;

    WifiGuideViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~WifiGuideViewController() override;

    // Set by the opening screen.
    std::string devId;
    bool isLoginByID = false;
    bool isChangePwd = false;
    std::weak_ptr<LoginViewController> loginView;
    std::weak_ptr<IPCAddDevicesViewController> addView;

    void view_did_load() override;

    // ---- actions
    void btnChoose();
    void btnChange();
    void btnNext();
    void btnCheck();
    void btnRefresh();
    void btnReturn();
    void btnRefreshTimer();
    void checkWifiConfig();
    void selectRow(int row);

    // ---- replies
    void onSetEnabledDone(const MJsonMsgPtr &msg);
    void onFreshNetworkDone(const MJsonMsgPtr &msg);
    void btnInfo(const MJsonMsgPtr &msg);
    void checkWifiConfigDone(const MJsonMsgPtr &msg);

    // ---- the table of networks
    int number_of_rows(platform::ui::TableView &, int) override { return int(wifiList_.size()); }
    platform::ui::TableCell *cell_for_row(platform::ui::TableView &, platform::ui::IndexPath path) override;
    QString title_for_header(platform::ui::TableView &, int) override;
    void table_did_select_row(platform::ui::TableView &, platform::ui::IndexPath path) override;

    // ---- controls and state
    QLineEdit *tfId() const { return tfId_; }
    QLabel *tfTitles() const { return tfTitles_; }
    QLabel *lbTitle() const { return lbTitle_; }
    QLabel *lbStatus() const { return lbStatus_; }
    QLineEdit *tfWifiName() const { return tfWifiName_; }
    QLineEdit *tfWifiPwd() const { return tfWifiPwd_; }
    QLabel *tvWifiGuide() const { return tvWifiGuide_; }
    platform::ui::Button *btnChangeButton() const { return btnChange_; }
    platform::ui::Button *btnNextButton() const { return btnNext_; }
    platform::ui::Button *btnChooseButton() const { return btnChoose_; }
    platform::ui::Button *btnCheckButton() const { return btnCheck_; }
    QLabel *lbNotice() const { return lbNotice_; }
    platform::ui::ActivityIndicator *getWifilist() const { return getWifilist_; }
    platform::ui::ActivityIndicator *getWifilist2() const { return getWifilist2_; }
    platform::ui::View *listView() const { return listView_; }
    platform::ui::TableView *table() const { return table_; }
    platform::ui::Button *backButton() const { return btnBack_; }
    platform::ui::Button *refreshButton() const { return btnRefresh_; }
    const std::vector<std::string> &wifiList() const { return wifiList_; }
    bool isEnabled() const { return isEnabled_; }
    bool showList() const { return showList_; }
    bool isTimer() const { return isTimer_; }
    bool isChecked() const { return isChecked_; }
    int32_t overTime() const { return overTime_; }
    bool scanning() const { return getWifilist_timer != 0; }
    bool polling() const { return setWifiTime != 0; }
    bool resting() const { return pause_.running(); }
    bool touchesLocked() const { return lock_.locked(); }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<WifiGuideViewController> self();
    void status(const QString &text, QColor color);
    void setShowList(bool on);
    void onFreshNetwork();
    void stopScan();
    void stopPoll();
    void spin(platform::ui::ActivityIndicator *which, bool on);
    // Leaves the guide; `done` runs (with the guide) once it is gone.
    void leave(std::function<void(WifiGuideViewController &)> done);
    void storeChecked();
    // A reply of the camera, handled unless the guide was left (replies wait out a rest).
    std::function<void(const MJsonMsgPtr &)> reply(
        void (WifiGuideViewController::*handler)(const MJsonMsgPtr &));

    AppDelegate &app_;
    std::shared_ptr<TAVUAgent> agent_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    platform::ui::Timers timers_;
    TouchLock lock_;
    ScreenPause pause_;
    bool left_ = false;

    std::vector<std::string> wifiList_;
    bool isEnabled_ = false;
    bool showList_ = false;
    bool isTimer_ = false;
    bool isChecked_ = false;
    int32_t overTime_ = 0;
    platform::TimerId getWifilist_timer = 0;
    platform::TimerId setWifiTime = 0;

    QLineEdit *tfId_ = nullptr;
    QLabel *tfTitles_ = nullptr;
    QLabel *lbTitle_ = nullptr;
    QLabel *lbStatus_ = nullptr;
    QLineEdit *tfWifiName_ = nullptr;
    QLineEdit *tfWifiPwd_ = nullptr;
    QLabel *tvWifiGuide_ = nullptr;
    platform::ui::Button *btnChange_ = nullptr;
    platform::ui::Button *btnNext_ = nullptr;
    platform::ui::Button *btnChoose_ = nullptr;
    platform::ui::Button *btnCheck_ = nullptr;
    QLabel *lbNotice_ = nullptr;
    platform::ui::ActivityIndicator *getWifilist_ = nullptr;
    platform::ui::ActivityIndicator *getWifilist2_ = nullptr;
    platform::ui::View *listView_ = nullptr;
    platform::ui::View *listBackdrop_ = nullptr;  // dims the guide under the list panel
    platform::ui::TableView *table_ = nullptr;
    platform::ui::Button *btnBack_ = nullptr;
    platform::ui::Button *btnRefresh_ = nullptr;
};

}  // namespace ipc
