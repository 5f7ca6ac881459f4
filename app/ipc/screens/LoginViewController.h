// LoginViewController: the first screen. Signs in with an account (user and password checked by
// the service), with a camera id over the camera's own hotspot, or from a camera's QR code; signs
// in by itself at start from the stored configuration; shows an offline help board that retries
// every 3 s; sends a forgotten-password request; opens the sign-up screen; after a camera-id
// sign-in checks the camera's password and Wi-Fi before the device list opens.
//
// Keyboard: Tab moves through the fields; Enter in the user field goes on to the password field,
// Enter in the password field signs in.
//
// Threads: the main thread only; the agent's results arrive there, and results that come before
// the screen was first shown are dropped.
//
// Log module "app.ipc.screens.LoginViewController".
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/screens/SwitchView.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qr_scanner.h"

namespace ipc {

class AppDelegate;

class LoginViewController : public platform::ui::ViewController,
                            public TAVUAgentDelegate,
                            public platform::ui::QrScannerDelegate {
  public:
    static constexpr int64_t kAutoLoginDelayMs = 30;
    static constexpr int64_t kSrvCheckMs = 1000;
    static constexpr int64_t kLinkTestMs = 3000;
    static constexpr size_t kWeakCameraPassword = 5;  // 1 to 5 characters count as weak
    // The whole-text pattern of an e-mail address.
    static constexpr const char *kEmailPattern = "[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}";

    LoginViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~LoginViewController() override;

    void view_did_load() override;
    void view_will_appear(bool animated) override;
    void view_will_disappear(bool animated) override;
    void prepare_for_segue(platform::ui::Segue &segue, const std::any &sender) override;

    // ---- actions
    void onLogin();
    void onRegisterBtn();
    void onForgotPasswordBtn();
    // The QR scanner; where the machine has no camera an alert says so instead.
    void onQRCodeBtn();
    void onServerSelect();
    // A long press on the logo has ended.
    void onLongPress();
    void btnCancel();
    void btnOk();
    void idLoginGuideDone();
    void finishGuide(bool isChangePwd, bool isConfigWifi);
    void onSrvCheckTimer();
    void linkTest();

    // ---- agent callbacks
    bool respondsTo(TAVUCallback c) const override {
        return c == TAVUCallback::LoginDone || c == TAVUCallback::RecoveryPasswordDone;
    }
    void TAVU_LoginDone(bool ok, const Text &result) override;
    void TAVU_RecoveryPasswordDone(bool ok, const Text &result) override;
    void checkIfGuestpwd(const MJsonMsgPtr &msg);
    void checkWifiConfigDone(const MJsonMsgPtr &msg);

    // ---- QR scanner
    void qr_scanner_did_read(platform::ui::QrScannerViewController &scanner,
                             const std::string &text) override;
    void qr_scanner_did_cancel(platform::ui::QrScannerViewController &scanner) override;

    // ---- controls
    QLineEdit *txtServer() const { return txtServer_; }
    QLineEdit *txtUser() const { return txtUser_; }
    QLineEdit *txtPassword() const { return txtPassword_; }
    SwitchView *swtRememberPassword() const { return swtRemember_; }
    QLabel *lblRememberPassword() const { return lblRemember_; }
    platform::ui::Button *btnLogin() const { return btnLogin_; }
    platform::ui::Button *registerBtn() const { return registerBtn_; }
    platform::ui::Button *btnForgetPassword() const { return btnForget_; }
    platform::ui::Button *btnQRCode() const { return btnQRCode_; }
    // The server row's end, which opens the list of servers.
    platform::ui::Button *btnServerList() const { return btnServerList_; }
    QLabel *lblStatus() const { return lblStatus_; }
    platform::ui::ActivityIndicator *actvindLoginning() const { return actvind_; }
    platform::ui::ImageView *imgLogo() const { return imgLogo_; }
    platform::ui::View *viewServerLine() const { return viewServerLine_; }
    platform::ui::View *viewUserLine() const { return viewUserLine_; }
    platform::ui::View *viewPasswordLine() const { return viewPasswordLine_; }
    platform::ui::View *helpView() const { return helpView_; }
    // The last alert this screen showed (shown while its panel exists).
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

    // ---- state
    bool isLoginning() const { return isLoginning_; }
    bool active() const { return active_; }
    int32_t flag() const { return flag_; }
    bool isLoginByDevID() const { return isLoginByDevID_; }
    bool isChangePwd() const { return isChangePwd_; }
    void setIsChangePwd(bool on) { isChangePwd_ = on; }
    const Text &sConnectedDevID() const { return sConnectedDevID_; }
    bool srvCheckRunning() const { return srvCheckTimer_ != 0; }
    bool linkTimerRunning() const { return linkTimer_ != 0; }
    bool autoLoginScheduled() const { return autoLogin_ != 0; }
    int64_t longPressCounts() const { return longPressCounts_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<LoginViewController> self();
    void updateSrvDisplayInfo();
    void showStatus(const QString &text, QColor color);
    void startSrvCheck();
    void stopSrvCheck();
    void stopLinkTimer();
    void offLineGuide();
    void checkWifiConfig();
    void startCameraChecks();
    // The board that lies over the screen: "bg.jpg" filling it and a 320 x 450 panel centred.
    platform::ui::View *makeBoard(platform::ui::View **panel);
    void clearHelpView();
    void setBusy(bool busy);
    QLineEdit *makeField(platform::ui::View *row, const QString &placeholder, bool secure);

    AppDelegate &app_;
    std::shared_ptr<TAVUAgent> agent_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    platform::ui::Timers timers_;

    PasswordMD5 pass_md5{};
    int64_t pass_md5_len = 0;
    bool isLoginning_ = false;
    bool active_ = false;
    int64_t longPressCounts_ = 0;
    int64_t regByEmail_ = 0;
    bool isLoginByDevID_ = false;
    Text sConnectedDevID_;
    int32_t flag_ = 0;
    bool isChangePwd_ = false;
    platform::TimerId srvCheckTimer_ = 0;
    platform::TimerId linkTimer_ = 0;
    platform::TimerId autoLogin_ = 0;
    std::shared_ptr<platform::ui::QrScannerViewController> scanner_;
    std::shared_ptr<platform::ui::AlertView> alert_;

    QLineEdit *txtServer_ = nullptr;
    QLineEdit *txtUser_ = nullptr;
    QLineEdit *txtPassword_ = nullptr;
    SwitchView *swtRemember_ = nullptr;
    QLabel *lblRemember_ = nullptr;
    platform::ui::Button *btnLogin_ = nullptr;
    platform::ui::Button *registerBtn_ = nullptr;
    platform::ui::Button *btnForget_ = nullptr;
    platform::ui::Button *btnQRCode_ = nullptr;
    platform::ui::Button *btnServerList_ = nullptr;
    QLabel *lblStatus_ = nullptr;
    QLabel *lblTitle_ = nullptr;
    platform::ui::ActivityIndicator *actvind_ = nullptr;
    platform::ui::ImageView *imgLogo_ = nullptr;
    platform::ui::View *viewServerLine_ = nullptr;
    platform::ui::View *viewUserLine_ = nullptr;
    platform::ui::View *viewPasswordLine_ = nullptr;
    QPointer<platform::ui::View> helpView_;
};

// Whether a QR code may be scanned: the camera opens, or the machine has none (the scanner offers
// its picture picker then). A camera that refuses access gets the agent's alert (checkCamera) and
// no scanner.
bool TAVU_MayScanQR(TAVUAgent &agent, platform::Platform &platform);
// Makes the QR scanner with `presenting` (a QrScannerDelegate) as its delegate: hint
// "mcs_qrcode_scan_hint", cancel "mcs_cancel", the bundle sound "beep-beep.aiff", QR codes only;
// presents it modally, animated, and returns it.
std::shared_ptr<platform::ui::QrScannerViewController> TAVU_ShowQRScanner(
    platform::ui::ViewController &presenting);

// Whether the whole text matches the pattern.
bool matchesWhole(const std::string &text, const char *pattern);
// A QColor of a bundle colour.
QColor toQColor(const TAVUColor &c);

}  // namespace ipc
