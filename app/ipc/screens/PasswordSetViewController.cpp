/*
 * Collects a new password twice, checks it locally and hands it to the agent together with the old
 * one; the agent's answer comes back through the delegate callback and is shown on the same
 * screen. `user` and `password` are public and have to be set by whoever opens the screen before
 * its view loads. The spinner started with the request is passed on to the shared outcome helper.
 */
#include "app/ipc/screens/PasswordSetViewController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/LoginViewController.h"
#include "platform/ui/dialogs.h"

namespace ipc {

using namespace platform::ui;

PasswordSetViewController::PasswordSetViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "PasswordSetViewController"), app_(app) {}

View *PasswordSetViewController::load_view() {
    View *v = form::screen(ui());
    // Centres the 280-wide column; a view 320 wide gives x = 20.
    const int x = (v->width() - 280) / 2;
    make_label(v, QRect(0, 60, v->width(), 30), ui().qtext("mcs_modify_password"), 20, Qt::white,
               Qt::AlignCenter, true);
    userNameText_ = form::field(v, 120, ui().qtext("mcs_input_username"), false);
    // The account is fixed by the caller, so the field shows it but takes no edits, no focus and
    // no clear button.
    userNameText_->setReadOnly(true);
    userNameText_->setFocusPolicy(Qt::NoFocus);
    userNameText_->setClearButtonEnabled(false);
    passwordText_ = form::field(v, 168, ui().qtext("mcs_input_password"), true);
    commitPasswordText_ = form::field(v, 216, ui().qtext("mcs_confirm_password"), true);
    QWidget::setTabOrder(passwordText_, commitPasswordText_);
    // The field is both sender and context object, so the connection ends with the field and the
    // lambda cannot run for a deleted one.
    QObject::connect(passwordText_, &QLineEdit::returnPressed, passwordText_,
                     [this] { commitPasswordText_->setFocus(); });
    // Return in the last field only ends the editing. The reset has to be started with the button,
    // unlike on the sign-up screen, where Return submits.
    QObject::connect(commitPasswordText_, &QLineEdit::returnPressed, commitPasswordText_,
                     [this] { commitPasswordText_->clearFocus(); });
    resetButton_ = form::button(v, QRect(x, 274, 280, 44), true);
    resetButton_->set_action([this] { reset(); });
    cancelButton_ = form::button(v, QRect(x, 328, 280, 36), false);
    cancelButton_->set_action([this] { cancel(); });
    // Made after the button so that it is drawn on top of it: the 20-pixel spinner sits inside the
    // button's right end, 10 pixels from its edge.
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    indicator_->setGeometry(x + 250, 286, 20, 20);
    indicator_->hide();
    infoLabel_ = form::infoLine(v, QRect(x, 376, 280, 70));
    return v;
}

void PasswordSetViewController::view_did_load() {
    cancelButton_->set_title(ui().qtext("mcs_cancel"));
    resetButton_->set_title(ui().qtext("mcs_modify_password"));
    // The agent's colours are optional; where one is unset the button keeps the look that
    // form::button() gave it.
    if (app_.agent()->button_color()) resetButton_->set_background(toQColor(*app_.agent()->button_color()));
    if (app_.agent()->button_title_color())
        resetButton_->set_title_color(toQColor(*app_.agent()->button_title_color()));
    userNameText_->setText(QString::fromStdString(user));
}

// The order decides which message appears: empty first, then a mismatch, then the length. "abcde"
// entered twice passes the first two rules and fails the third with 5 characters.
std::string PasswordSetViewController::checkEntries(const std::string &pwd, const std::string &confirm) {
    if (pwd.empty()) return "mcs_the_password_is_empty";
    if (pwd != confirm) return "mcs_two_password_input_inconsistent";
    // Counts QString units rather than UTF-8 bytes, so six accented letters such as "é" count as 6
    // and not 12.
    const auto n = QString::fromStdString(pwd).size();
    if (n < 6 || n > 20) return "mcs_password_range_hint";
    return {};
}

void PasswordSetViewController::reset() {
    const std::string pwd = passwordText_->text().toStdString();
    const std::string broken = checkEntries(pwd, commitPasswordText_->text().toStdString());
    if (!broken.empty()) {
        form::setInfo(infoLabel_, ui().qtext(broken), form::kRed);
        return;
    }
    indicator_->show();
    indicator_->start_animating();
    // `password` is the old password and `pwd` the new one; swapping them would compile, as both
    // are strings.
    app_.agent()->TAVU_ResetPassword(user, password, pwd, 0,
                                     std::static_pointer_cast<PasswordSetViewController>(shared_from_this()));
}

void PasswordSetViewController::cancel() {
    dismiss(true);
}

void PasswordSetViewController::TAVU_ChangePasswordDone(bool ok, const Text &result) {
    form::showOutcome(*this, indicator_, alert_, infoLabel_, ok, result, "mcs_recovery_ok_login",
                      "mcs_recovery_fail_invalid_link");
}

}  // namespace ipc
