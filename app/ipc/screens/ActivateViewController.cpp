/*
 * Shows a user name and password that cannot be edited and signs in with them when the button is
 * pressed. load_view builds the widgets and view_did_load fills them from user and password, so
 * both must be set before the view loads to be shown. activate() starts the sign-in with this
 * controller as delegate, and the result comes back through TAVU_LoginDone.
 */
#include "app/ipc/screens/ActivateViewController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/LoginViewController.h"
#include "platform/ui/dialogs.h"

namespace ipc {

using namespace platform::ui;

ActivateViewController::ActivateViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "ActivateViewController"), app_(app) {}

View *ActivateViewController::load_view() {
    View *v = form::screen(ui());
    const int x = (v->width() - 280) / 2;
    make_label(v, QRect(0, 60, v->width(), 30), ui().qtext("mcs_activate"), 20, Qt::white, Qt::AlignCenter,
               true);
    userNameText_ = form::field(v, 120, ui().qtext("mcs_input_username"), false);
    activateCodeText_ = form::field(v, 168, ui().qtext("mcs_input_password"), true);
    // activate() reads the members and not these fields, so typed changes would have no effect on
    // the sign-in.
    for (QLineEdit *f : {userNameText_, activateCodeText_}) {
        f->setReadOnly(true);
        f->setFocusPolicy(Qt::NoFocus);
        f->setClearButtonEnabled(false);
    }
    activeButton_ = form::button(v, QRect(x, 226, 280, 44), true);
    activeButton_->set_action([this] { activate(); });
    cancelButton_ = form::button(v, QRect(x, 280, 280, 36), false);
    cancelButton_->set_action([this] { cancel(); });
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    // This lies inside the right end of the activate button: its centre is at 238 + 10 = 248, the
    // same as 226 + 22 for the button.
    indicator_->setGeometry(x + 250, 238, 20, 20);
    indicator_->hide();
    infoLabel_ = form::infoLine(v, QRect(x, 330, 280, 70));
    return v;
}

void ActivateViewController::view_did_load() {
    cancelButton_->set_title(ui().qtext("mcs_cancel"));
    activeButton_->set_title(ui().qtext("mcs_activate"));
    if (app_.agent()->button_color()) activeButton_->set_background(toQColor(*app_.agent()->button_color()));
    if (app_.agent()->button_title_color())
        activeButton_->set_title_color(toQColor(*app_.agent()->button_title_color()));
    userNameText_->setText(QString::fromStdString(user));
    activateCodeText_->setText(QString::fromStdString(password));
}

void ActivateViewController::activate() {
    // Without a password no request starts and the indicator stays hidden.
    if (password.empty()) return;
    pass_md5 = TAVUMsgAgent::passwordDigest(password);
    pass_md5_len = 16;
    indicator_->show();
    indicator_->start_animating();
    // shared_from_this() needs a shared_ptr that already owns this controller.
    app_.agent()->TAVU_Login(std::nullopt, user, pass_md5,
                             std::static_pointer_cast<ActivateViewController>(shared_from_this()));
}

void ActivateViewController::cancel() {
    dismiss(true);
}

void ActivateViewController::TAVU_LoginDone(bool ok, const Text &result) {
    form::showOutcome(*this, indicator_, alert_, infoLabel_, ok, result, "mcs_active_ok_login",
                      "mcs_active_fail_invalid_link");
}

}  // namespace ipc
