// IPCAddDevicesViewController: adds a camera to the account by its id and password, typed or read
// from its QR code, or takes again the password of a camera whose stored one no longer works.
// Steps: 1 the id (a probe without password), 2 waiting for an offline or unknown camera (a board
// and a probe every 3 s), 3 the password (the add). After an add it asks the camera whether the
// account may manage it, offers the camera password guide for a weak password, checks the
// camera's Wi-Fi and opens the Wi-Fi guide when it is not joined, and ends with a summary whose
// OK leaves; leaving posts "addDev" so that the device list reloads.
//
// Threads: the main thread only.
//
// Log module "app.ipc.screens.IPCAddDevicesViewController".
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/MDeviceList.h"
#include "app/ipc/TAVUAgent.h"
#include "app/ipc/screens/ScreenPause.h"
#include "platform/ui/controllers.h"
#include "platform/ui/qr_scanner.h"

namespace ipc {

class AppDelegate;
class IPCListViewController;

class IPCAddDevicesViewController : public platform::ui::ViewController,
                                    public TAVUAgentDelegate,
                                    public platform::ui::QrScannerDelegate {
  public:
    static constexpr int64_t kLinkTestMs = 3000;
    static constexpr size_t kWeakPassword = 5;  // 1 to 5 characters

    IPCAddDevicesViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~IPCAddDevicesViewController() override;

    // Set by the device list before the screen opens.
    bool isAdd = true;
    std::string devId;
    std::shared_ptr<TAVUAgent> agent;
    MDeviceList *devList = nullptr;
    std::weak_ptr<IPCListViewController> listView;

    void view_did_load() override;
    void prepare_for_segue(platform::ui::Segue &segue, const std::any &sender) override;

    // ---- actions
    void btnClick();
    void qrClick();
    void backClick();
    void btnCancel();
    void btnOk();
    void linkTest();
    void resignRespones();
    // ---- offered to the guides
    void checkWifiConfig();
    void finishGuide(bool added, bool isChangePwd, bool isConfigWifi);

    // ---- replies
    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::AddDeviceDone; }
    void TAVU_AddDeviceDone(bool ok, const Text &result) override;
    void checkIfGuest(const MJsonMsgPtr &msg);
    void checkWifiConfigDone(const MJsonMsgPtr &msg);
    void qr_scanner_did_read(platform::ui::QrScannerViewController &scanner,
                             const std::string &text) override;
    void qr_scanner_did_cancel(platform::ui::QrScannerViewController &scanner) override;

    // ---- controls and state
    QLineEdit *textId() const { return textId_; }
    QLineEdit *textPwd() const { return textPwd_; }
    platform::ui::View *pwdView() const { return pwdView_; }
    platform::ui::View *userView() const { return userView_; }
    platform::ui::Button *btn() const { return btn_; }
    platform::ui::Button *qrBtn() const { return qrBtn_; }
    platform::ui::Button *backBtn() const { return backBtn_; }
    QLabel *lab() const { return lab_; }
    QLabel *labTitle() const { return labTitle_; }
    platform::ui::ActivityIndicator *indicator() const { return indicator_; }
    // The board of step 2 or of the summary while shown, and its button.
    platform::ui::View *helpView() const { return helpView_; }
    platform::ui::Button *helpButton() const { return helpButton_; }
    int32_t flag() const { return flag_; }
    bool isChangePwd() const { return isChangePwd_; }
    bool linkTimerRunning() const { return linkTimer_ != 0; }
    bool touchesLocked() const { return lock_.locked(); }
    platform::ui::QrScannerViewController *scanner() const { return scanner_.get(); }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<IPCAddDevicesViewController> self();
    void status(const QString &text, QColor color);
    void spin(bool on);
    void offLineGuide();
    void hideHelp();
    void stopLinkTimer();
    void toPasswordStep();
    // TAVU_AddDevice with this screen as its delegate, counted.
    void addDevice(const std::string &id, const std::optional<std::string> &pwd);

    AppDelegate &app_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    platform::ui::Timers timers_;
    TouchLock lock_;
    bool isChangePwd_ = false;
    int32_t flag_ = 1;
    platform::TimerId linkTimer_ = 0;
    // Add requests not answered yet, how many of them were sent before the last cancel, and
    // whether the screen was left.
    int32_t inFlight_ = 0;
    int32_t stale_ = 0;
    bool left_ = false;
    std::shared_ptr<platform::ui::QrScannerViewController> scanner_;

    platform::ui::View *addView_ = nullptr;
    platform::ui::View *userView_ = nullptr;
    platform::ui::View *pwdView_ = nullptr;
    QLineEdit *textId_ = nullptr;
    QLineEdit *textPwd_ = nullptr;
    platform::ui::Button *btn_ = nullptr;
    platform::ui::Button *qrBtn_ = nullptr;
    platform::ui::Button *backBtn_ = nullptr;
    QLabel *lab_ = nullptr;
    QLabel *labTitle_ = nullptr;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    QPointer<platform::ui::View> helpView_;
    QPointer<platform::ui::Button> helpButton_;
};

}  // namespace ipc
