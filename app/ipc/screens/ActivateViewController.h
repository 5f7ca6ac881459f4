// ActivateViewController: activates a new account from the link of its mail ("aa" launch URL) by
// signing in once with the link's user and password.
#pragma once
#include <QLabel>
#include <QLineEdit>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class AppDelegate;

class ActivateViewController : public platform::ui::ViewController, public TAVUAgentDelegate {
  public:
    ActivateViewController(platform::ui::Ui &ui, AppDelegate &app);
    std::string user, password;
    // The digest of `password` the sign-in goes with, and 16 once it was made.
    PasswordMD5 pass_md5{};
    int64_t pass_md5_len = 0;

    void view_did_load() override;
    void activate();
    void cancel();
    bool respondsTo(TAVUCallback c) const override { return c == TAVUCallback::LoginDone; }
    void TAVU_LoginDone(bool ok, const Text &result) override;

    QLineEdit *userNameText() const { return userNameText_; }
    QLineEdit *activateCodeText() const { return activateCodeText_; }
    platform::ui::Button *activeButton() const { return activeButton_; }
    platform::ui::Button *cancelButton() const { return cancelButton_; }
    QLabel *infoLabel() const { return infoLabel_; }
    platform::ui::ActivityIndicator *activityIndicatorView() const { return indicator_; }
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    AppDelegate &app_;
    QLineEdit *userNameText_ = nullptr, *activateCodeText_ = nullptr;
    platform::ui::Button *activeButton_ = nullptr, *cancelButton_ = nullptr;
    QLabel *infoLabel_ = nullptr;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
