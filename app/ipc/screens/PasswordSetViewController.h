// PasswordSetViewController: sets a new password for an account from the link of its reset mail
// ("pr" launch URL), with the link's temporary password as the old one.
#pragma once
#include <QLabel>
#include <QLineEdit>

#include "app/ipc/TAVUAgent.h"
#include "platform/ui/controllers.h"
#include "platform/ui/dialogs.h"

namespace ipc {

class AppDelegate;

class PasswordSetViewController : public platform::ui::ViewController, public TAVUAgentDelegate {
  public:
    PasswordSetViewController(platform::ui::Ui &ui, AppDelegate &app);
    std::string user, password;

    void view_did_load() override;
    void reset();
    void cancel();
    void TAVU_ChangePasswordDone(bool ok, const Text &result) override;
    // The first broken rule's key, or empty.
    static std::string checkEntries(const std::string &pwd, const std::string &confirm);

    QLineEdit *userNameText() const { return userNameText_; }
    QLineEdit *passwordText() const { return passwordText_; }
    QLineEdit *commitPasswordText() const { return commitPasswordText_; }
    platform::ui::Button *resetButton() const { return resetButton_; }
    platform::ui::Button *cancelButton() const { return cancelButton_; }
    QLabel *infoLabel() const { return infoLabel_; }
    const std::shared_ptr<platform::ui::AlertView> &alert() const { return alert_; }

  protected:
    platform::ui::View *load_view() override;

  private:
    AppDelegate &app_;
    QLineEdit *userNameText_ = nullptr, *passwordText_ = nullptr, *commitPasswordText_ = nullptr;
    platform::ui::Button *resetButton_ = nullptr, *cancelButton_ = nullptr;
    QLabel *infoLabel_ = nullptr;
    platform::ui::ActivityIndicator *indicator_ = nullptr;
    std::shared_ptr<platform::ui::AlertView> alert_;
};

}  // namespace ipc
