// RegisterViewController: creates an account. Tests the name and the two password entries,
// sends the sign-up and on success fills the sign-in screen's fields and closes.
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <memory>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class AppDelegate;
class LoginViewController;

class RegisterViewController : public platform::ui::ViewController, public TAVUAgentDelegate {
  public:
    static constexpr int64_t kCloseDelayMs = 1000;
    RegisterViewController(platform::ui::Ui &ui, AppDelegate &app);

    int64_t regByEmail = 0;
    std::weak_ptr<LoginViewController> loginView;

    void view_did_load() override;
    void registerBtnClick();
    void backbtnClick();
    void TAVU_RegisterDone(bool ok, const Text &result) override;
    // The confirmation alert of an e-mail sign-up was dismissed (any button): closes the screen.
    void alertView(platform::ui::AlertView &alert, int buttonIndex);
    // The first broken rule's key, or empty when every rule holds.
    static std::string checkEntries(const std::string &user, const std::string &pwd,
                                    const std::string &confirm, bool byEmail);

    QLineEdit *userText() const { return userText_; }
    QLineEdit *pwdText() const { return pwdText_; }
    QLineEdit *comfirmText() const { return comfirmText_; }
    platform::ui::Button *registerBtn() const { return registerBtn_; }
    platform::ui::Button *backBtn() const { return backBtn_; }
    QLabel *statusLable() const { return statusLable_; }
    platform::ui::ActivityIndicator *indictorView() const { return indictor_; }
    bool active() const { return active_; }
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    AppDelegate &app_;
    std::shared_ptr<TAVUAgent> agent_;
    platform::ui::Timers timers_;
    bool active_ = false;
    QLineEdit *userText_ = nullptr, *pwdText_ = nullptr, *comfirmText_ = nullptr;
    platform::ui::Button *registerBtn_ = nullptr, *backBtn_ = nullptr;
    QLabel *statusLable_ = nullptr, *titleLabel_ = nullptr;
    platform::ui::ActivityIndicator *indictor_ = nullptr;
    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
