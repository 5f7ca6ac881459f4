/*
 * Signs up a new account, either by user name or by e-mail address depending on regByEmail. Input
 * is checked locally, then sent through the agent, whose answer ends in an error line or in the
 * screen closing after a delay or a confirmed alert. active_ is true from loading until the screen
 * closes and guards both the answer and the closing, so late callbacks change nothing. On success
 * the sign-in screen that opened this one is filled in, if it still exists.
 */
#include "app/ipc/screens/RegisterViewController.h"

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/LoginViewController.h"
#include "platform/ui/dialogs.h"

namespace ipc {

using namespace platform::ui;

RegisterViewController::RegisterViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "RegisterViewController"), app_(app), timers_(ui.loop()) {}

View *RegisterViewController::load_view() {
    View *v = form::screen(ui());
    const int x = (v->width() - 280) / 2;
    auto *logo = new ImageView(QRect((v->width() - 96) / 2, 24, 96, 72), v);
    logo->set_image(ui().image_named("camera_logo.png"));
    logo->set_content_mode(ContentMode::aspect_fit);
    titleLabel_ =
        make_label(v, QRect(0, 100, v->width(), 26), QString(), 18, Qt::white, Qt::AlignCenter, true);
    userText_ = form::field(v, 140, QString(), false);
    pwdText_ = form::field(v, 188, QString(), true);
    comfirmText_ = form::field(v, 236, QString(), true);
    registerBtn_ = form::button(v, QRect(x, 290, 280, 44), true);
    registerBtn_->set_action([this] { registerBtnClick(); });
    backBtn_ = form::button(v, QRect(x, 344, 280, 36), false);
    backBtn_->set_action([this] { backbtnClick(); });
    // Created after the sign-up button and placed over its right end, so it shows on top of it
    // while a request runs.
    indictor_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    indictor_->setGeometry(x + 250, 302, 20, 20);
    indictor_->hide();
    statusLable_ = form::infoLine(v, QRect(x, 390, 280, 70));
    QWidget::setTabOrder(userText_, pwdText_);
    QWidget::setTabOrder(pwdText_, comfirmText_);
    QObject::connect(userText_, &QLineEdit::returnPressed, pwdText_, [this] { pwdText_->setFocus(); });
    QObject::connect(pwdText_, &QLineEdit::returnPressed, comfirmText_, [this] { comfirmText_->setFocus(); });
    QObject::connect(comfirmText_, &QLineEdit::returnPressed, comfirmText_, [this] { registerBtnClick(); });
    // Editing hints.
    auto hint = [this](const char *key) {
        return [this, key] { form::setInfo(statusLable_, ui().qtext(key), form::kGreen); };
    };
    // textEdited fires for the user's edits but not for setText(), so filling a field from code
    // does not replace the status line. regByEmail is read at each edit, not fixed when the view
    // is built.
    QObject::connect(userText_, &QLineEdit::textEdited, userText_, [this] {
        form::setInfo(statusLable_, ui().qtext(regByEmail ? "mcs_your_email" : "mcs_input_username"),
                      form::kGreen);
    });
    QObject::connect(pwdText_, &QLineEdit::textEdited, pwdText_, hint("mcs_password_range_hint"));
    QObject::connect(comfirmText_, &QLineEdit::textEdited, comfirmText_, hint("mcs_password_range_hint"));
    return v;
}

void RegisterViewController::view_did_load() {
    // Has to come before the other calls through agent_, here and in registerBtnClick().
    agent_ = app_.agent();
    titleLabel_->setText(ui().qtext("mcs_sign_up"));
    userText_->setPlaceholderText(ui().qtext(regByEmail ? "mcs_your_email" : "mcs_input_username"));
    pwdText_->setPlaceholderText(ui().qtext("mcs_input_password"));
    comfirmText_->setPlaceholderText(ui().qtext("mcs_confirm_password"));
    registerBtn_->set_title(ui().qtext("mcs_sign_up"));
    if (agent_->button_color()) registerBtn_->set_background(toQColor(*agent_->button_color()));
    if (agent_->button_title_color()) registerBtn_->set_title_color(toQColor(*agent_->button_title_color()));
    backBtn_->set_title(ui().qtext("mcs_back"));
    statusLable_->setText(QString());
    active_ = true;
}

// Returns the key of the first broken rule, or an empty string. The user name is judged before the
// passwords are compared, so with several mistakes the user is led through them from the top of
// the form down.
std::string RegisterViewController::checkEntries(const std::string &user, const std::string &pwd,
                                                 const std::string &confirm, bool byEmail) {
    auto chars = [](const std::string &s) { return QString::fromStdString(s).size(); };
    if (user.empty()) return "mcs_the_user_name_is_empty";
    if (pwd.empty() || confirm.empty()) return "mcs_the_password_is_empty";
    if (byEmail) {
        // The pattern and the length limits of 6 to 40 share one message, as either makes the
        // address unusable.
        if (!matchesWhole(user, LoginViewController::kEmailPattern) || chars(user) < 6 || chars(user) > 40)
            return "mcs_invalid_email_addr";
    } else {
        // Needs a letter first and then only letters or digits, so "1abcde" and "user_1" both fail
        // here. "abc12" passes but has 5 characters and is caught by the length rule after it. The
        // leading letter also keeps account names apart from camera ids, which begin with a digit.
        if (!matchesWhole(user, "[A-Za-z]{1}+[A-Za-z0-9]*")) return "mcs_begin_with_the_letters";
        if (chars(user) < 6 || chars(user) > 20) return "mcs_user_letter_range_hint";
    }
    if (pwd != confirm) return "mcs_password_input_inconsistent";
    if (chars(pwd) < 6 || chars(pwd) > 20) return "mcs_password_range_hint";
    return {};
}

void RegisterViewController::registerBtnClick() {
    // The spinner doubles as the sign of a running request: a second tap or Return is ignored
    // until the answer stops it.
    if (indictor_->is_animating()) return;
    form::setInfo(statusLable_, QString(), form::kRed);
    const std::string user = userText_->text().toStdString();
    const std::string broken = checkEntries(user, pwdText_->text().toStdString(),
                                            comfirmText_->text().toStdString(), regByEmail != 0);
    if (!broken.empty()) {
        form::setInfo(statusLable_, ui().qtext(broken), form::kRed);
        return;
    }
    indictor_->show();
    indictor_->start_animating();
    std::optional<TavuiConf> conf = app_.utils()->utils().TAVU_LoadConf();
    // Ends up empty when there is no configuration, when it names no server, or when the stored
    // name cannot be normalized.
    const std::string srv = conf && !conf->server.empty()
                                ? TAVUUtils::TAVU_NormalizeServerURL(conf->server).value_or("")
                                : std::string();
    agent_->TAVU_Register(srv, user, pwdText_->text().toStdString(),
                          std::static_pointer_cast<RegisterViewController>(shared_from_this()));
}

void RegisterViewController::TAVU_RegisterDone(bool ok, const Text &result) {
    // The user may have gone back while the request was running; the answer is then dropped
    // without touching the form or the sign-in screen.
    if (!active_) return;
    indictor_->stop_animating();
    indictor_->hide();
    if (ok) {
        form::setInfo(statusLable_, QString::fromStdString(result.value_or("")), form::kGreen);
        // The sign-in screen is held weakly, so it may be gone. If it is there, the new
        // credentials are put into its fields, leaving the user just the sign-in itself.
        if (auto login = loginView.lock()) {
            login->txtUser()->setText(userText_->text());
            login->txtPassword()->setText(pwdText_->text());
        }
        // An e-mail sign-up still needs confirming, so the screen stays until the alert is
        // answered; a user-name sign-up shows its result and closes by itself.
        if (regByEmail) {
            alert_ = AlertView::create(ui(), QString(), ui().qtext("mcs_sign_up_confirmation"), nullptr,
                                       ui().qtext("mcs_ok"));
            std::weak_ptr<ViewController> weak = shared_from_this();
            // This object holds the alert, and the alert holds the callback. A strong pointer to
            // either inside it would form a cycle and keep both alive, so both are captured
            // weakly.
            std::weak_ptr<AlertView> shown = alert_;
            alert_->on_click = [weak, shown](int index) {
                auto me = std::static_pointer_cast<RegisterViewController>(weak.lock());
                auto a = shown.lock();
                if (me && a) me->alertView(*a, index);
            };
            alert_->show();
        } else {
            std::weak_ptr<ViewController> weak = shared_from_this();
            // If the user goes back before the delay ends, the timer finds either no object or a
            // cleared active_, and does nothing.
            timers_.after(kCloseDelayMs, [weak] {
                if (auto me = std::static_pointer_cast<RegisterViewController>(weak.lock()))
                    me->backbtnClick();
            });
        }
        return;
    }
    const std::string r = result.value_or("");
    // The agent delivers display text rather than a key, so the text is compared with the current
    // wording of each known failure.
    for (const char *key : {"mcs_username_already_exists", "mcs_sign_up_failed", "mcs_access_server_failed"})
        if (r == ui().text(key)) {
            form::setInfo(statusLable_, ui().qtext(key), form::kRed);
            return;
        }
}

void RegisterViewController::alertView(AlertView &, int) {
    backbtnClick();
}

void RegisterViewController::backbtnClick() {
    if (!active_) return;
    // Cleared before dismissing, so that the Back button, the alert and the timer together close
    // the screen just once.
    active_ = false;
    for (QLineEdit *f : {userText_, pwdText_, comfirmText_}) f->clearFocus();
    dismiss(true);
}

}  // namespace ipc
