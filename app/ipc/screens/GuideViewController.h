// GuideViewController: makes the user replace a weak camera password (1 to 5 characters) by one of
// 6 to 20. Opened by the sign-in screen after a sign-in by camera id ("guide2") and by the
// add-camera screen after a camera was added ("guide"). Once the camera took the new password the
// screen rests 5 s (no touches, replies wait), then signs in again with it (sign-in case) or adds
// the camera with it (add case) and hands over to the opening screen.
//
// guideBoard: the hint bubble with a pointer that the device list shows over its add button when
// the account has no camera.
//
// Threads: the main thread only.
//
// Log module "app.ipc.screens.GuideViewController".
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <memory>
#include <string>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/screens/ScreenPause.h"
#include "platform/ui/controllers.h"

class QTextEdit;

namespace ipc {

class AppDelegate;
class LoginViewController;
class IPCAddDevicesViewController;

// The first rule of the guide a new password and its confirmation break, as its text key; empty
// when they hold: empty; fewer than 6 or more than 20 characters; no confirmation; a different one.
std::string guidePasswordRule(const std::string &fresh, const std::string &confirm);

class GuideViewController : public platform::ui::ViewController, public TAVUAgentDelegate {
  public:
    static constexpr int64_t kRestMs = 5000;

    GuideViewController(platform::ui::Ui &ui, AppDelegate &app);
    ~GuideViewController() override;

    // Set by the opening screen.
    std::string devId;
    std::string oldPwd;
    bool isLoginByID = false;
    std::weak_ptr<LoginViewController> loginView;
    std::weak_ptr<IPCAddDevicesViewController> addView;
    std::shared_ptr<TAVUAgent> agent;

    void view_did_load() override;

    // ---- actions
    void nextStep();
    void checkPwd();
    // The reply of the password change (null: none came).
    void btnInfo(const MJsonMsgPtr &msg);

    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::AddDeviceDone; }
    void TAVU_AddDeviceDone(bool ok, const Text &result) override;

    // ---- controls and state
    QLineEdit *tfId() const { return tfId_; }
    QLabel *tfTitles() const { return tfTitles_; }
    QLabel *lbTitle() const { return lbTitle_; }
    QLabel *lbStatus() const { return lbStatus_; }
    QLineEdit *tfPwd() const { return tfPwd_; }
    QLineEdit *tfCPwd() const { return tfCPwd_; }
    platform::ui::Button *btnNext() const { return btnNext_; }
    QLabel *textNotice() const { return textNotice_; }
    platform::ui::ActivityIndicator *activity() const { return activity_; }
    bool resting() const { return pause_.running(); }
    bool touchesLocked() const { return lock_.locked(); }

  protected:
    platform::ui::View *load_view() override;

  private:
    std::shared_ptr<GuideViewController> self();
    void status(const QString &text, QColor color);
    void busy(bool on);
    void afterRest(const std::string &fresh);

    AppDelegate &app_;
    std::shared_ptr<TAVUMsgAgent> utils_;
    TouchLock lock_;
    ScreenPause pause_;

    QLineEdit *tfId_ = nullptr;
    QLabel *tfTitles_ = nullptr;
    QLabel *lbTitle_ = nullptr;
    QLabel *lbStatus_ = nullptr;
    QLineEdit *tfPwd_ = nullptr;
    QLineEdit *tfCPwd_ = nullptr;
    platform::ui::Button *btnNext_ = nullptr;
    QLabel *textNotice_ = nullptr;
    platform::ui::ActivityIndicator *activity_ = nullptr;
};

// The hint bubble: a dark grey box with the measured text "mcs_devlist_adddev_hint" and, above it,
// a pointer at `allowPosition` (x in the bubble's own coordinates).
class guideBoard : public platform::ui::View {
  public:
    guideBoard(platform::ui::Ui &ui, const QRect &frame, QWidget *parent);
    void setAllowPosition(double x);
    double allowPosition() const { return allowPosition_; }
    platform::ui::View *box() const { return box_; }
    QLabel *textView() const { return text_; }
    // The pointer's three corners: (x + 20, 10), (x + 30, 0), (x + 40, 10).
    QPolygonF pointer() const;

  protected:
    void paintEvent(QPaintEvent *e) override;

  private:
    double allowPosition_ = 0;
    platform::ui::View *box_ = nullptr;
    QLabel *text_ = nullptr;
};

}  // namespace ipc
