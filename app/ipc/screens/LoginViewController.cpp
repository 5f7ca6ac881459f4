/*
 * Builds the sign-in screen and drives it from input to the device list. onLogin chooses a
 * password digest and a server, saves the configuration and calls the agent; the answer comes back
 * in TAVU_LoginDone, which opens the list, starts the camera checks or reports the failure. Two
 * repeating timers feed this path: one polls for a directly connected camera and switches the user
 * field accordingly, the other repeats onLogin while the offline board is up. The flags
 * isLoginning_, flag_ and isChangePwd_ carry state between callbacks. view_did_load must run
 * before the handlers, because it fetches the agent objects they use.
 */
#include "app/ipc/screens/LoginViewController.h"

#include <QRegularExpression>

#include "app/ipc/reply_reading.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/GuideViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/RegisterViewController.h"
#include "app/ipc/screens/WifiGuideViewController.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/printf_ex.h"
#include "platform/ui/dialogs.h"

PRINTF_EX_MODULE("app.ipc.screens.LoginViewController")

namespace ipc {

using namespace platform::ui;
using namespace reply;

bool matchesWhole(const std::string &text, const char *pattern) {
    QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern)));
    return re.match(QString::fromStdString(text)).hasMatch();
}

// fromRgbF takes components on a scale of 0.0 to 1.0, so the values are passed on unscaled and the
// alpha is kept.
QColor toQColor(const TAVUColor &c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

namespace {
const QColor kBackground(30, 42, 56);
const QColor kGreen(52, 168, 83);
const QColor kRed(230, 57, 53);
}  // namespace

LoginViewController::LoginViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "LoginViewController"), app_(app), timers_(ui.loop()) {}

// The timer callbacks capture a bare this, so they must be cancelled before the object goes away.
// The camera requests hold a weak_ptr instead and need no cancelling.
LoginViewController::~LoginViewController() {
    timers_.cancel_all();
}

// shared_from_this needs the object to be owned by a shared_ptr already, so this must not be
// called from the constructor or the destructor.
std::shared_ptr<LoginViewController> LoginViewController::self() {
    return std::static_pointer_cast<LoginViewController>(shared_from_this());
}

// The field becomes a child of the row, which owns it. For a row of 280 x 40 the field is 260 x 32
// at (12, 4), leaving 8 pixels free at the right.
QLineEdit *LoginViewController::makeField(View *row, const QString &placeholder, bool secure) {
    auto *f = new QLineEdit(row);
    f->setGeometry(12, 4, row->width() - 20, row->height() - 8);
    f->setFrame(false);
    f->setFont(system_font(16));
    f->setPlaceholderText(placeholder);
    f->setClearButtonEnabled(true);
    f->setStyleSheet("QLineEdit { background: transparent; color: black; }");
    if (secure) f->setEchoMode(QLineEdit::Password);
    return f;
}

// Creates the controls with fixed offsets in a column 280 wide, centred on the screen: a width of
// 320 gives x = 20. Texts that depend on the agent or on the stored configuration are filled in
// later by view_did_load.
View *LoginViewController::load_view() {
    const QSize s = ui().screen_size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(kBackground);
    const int w = s.width();
    const int x = (w - 280) / 2;

    imgLogo_ = new ImageView(QRect((w - 96) / 2, 24, 96, 72), v);
    imgLogo_->set_image(ui().image_named("camera_logo.png"));
    imgLogo_->set_content_mode(ContentMode::aspect_fit);
    // Acts when the press ends, so one long press counts once, however long it is held.
    imgLogo_->add_gesture(std::make_unique<LongPressGesture>(ui().loop(), [this](LongPressGesture &g) {
        if (g.state() == Gesture::ended) onLongPress();
    }));
    lblTitle_ = make_label(v, QRect(0, 100, w, 26), ui().qtext("mcs_app_title"), 18, Qt::white,
                           Qt::AlignCenter, true);

    auto row = [&](int y) {
        auto *r = new View(QRect(x, y, 280, 40), v);
        r->set_background(Qt::white);
        r->set_corner_radius(6);
        return r;
    };
    viewServerLine_ = row(136);
    viewUserLine_ = row(184);
    viewPasswordLine_ = row(232);
    txtServer_ = makeField(viewServerLine_, ui().qtext("mcs_input_server"), false);
    // The row's own end (the cell beside the field) opens the list of servers.
    txtServer_->resize(txtServer_->width() - 32, txtServer_->height());
    // The field was cut from 260 to 228 and so ends at 240 in the row. The button covers 244 to
    // 276, and the two do not overlap.
    btnServerList_ = new Button(QRect(viewServerLine_->width() - 36, 4, 32, 32), viewServerLine_);
    btnServerList_->set_title(QString::fromUtf8("\u203A"));
    btnServerList_->set_font(system_font(24, true));
    btnServerList_->set_title_color(QColor(120, 120, 120));
    btnServerList_->set_action([this] { onServerSelect(); });
    txtUser_ = makeField(viewUserLine_, ui().qtext("mcs_input_username"), false);
    txtPassword_ = makeField(viewPasswordLine_, ui().qtext("mcs_input_password"), true);
    // The server row starts hidden. It appears when a server is stored (view_did_load) or after
    // three long presses on the logo (onLongPress).
    viewServerLine_->hide();
    QWidget::setTabOrder(txtServer_, txtUser_);
    QWidget::setTabOrder(txtUser_, txtPassword_);

    swtRemember_ = new SwitchView(QRect(x, 284, 51, 30), v);
    swtRemember_->set_on(true);
    lblRemember_ = make_label(v, QRect(x + 60, 284, 220, 30), QString(), 14, Qt::white,
                              Qt::AlignLeft | Qt::AlignVCenter);

    btnLogin_ = new Button(QRect(x, 326, 280, 44), v);
    btnLogin_->set_background(kGreen);
    btnLogin_->set_corner_radius(6);
    btnLogin_->set_title_color(Qt::white);
    btnLogin_->set_font(system_font(18, true));
    btnLogin_->set_action([this] { onLogin(); });
    // Created after the sign-in button, so it is drawn on top of it. At y 338 and 20 high it sits
    // on the middle of the button, which runs from 326 to 370.
    actvind_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    actvind_->setGeometry(x + 250, 338, 20, 20);
    actvind_->hide();

    registerBtn_ = new Button(QRect(x, 380, 136, 34), v);
    registerBtn_->set_title_color(Qt::white);
    registerBtn_->set_border(1, QColor(255, 255, 255, 160));
    registerBtn_->set_corner_radius(6);
    registerBtn_->set_font(system_font(14));
    registerBtn_->set_action([this] { onRegisterBtn(); });
    btnForget_ = new Button(QRect(x + 144, 380, 136, 34), v);
    btnForget_->set_title_color(QColor(170, 200, 255));
    btnForget_->set_font(system_font(13));
    btnForget_->set_action([this] { onForgotPasswordBtn(); });

    btnQRCode_ = new Button(QRect(w - 48, 8, 40, 40), v);
    btnQRCode_->set_image(ui().image_named("qrcode.png"));
    btnQRCode_->set_action([this] { onQRCodeBtn(); });

    lblStatus_ = make_label(v, QRect(x, 422, 280, 52), QString(), 14, kRed, Qt::AlignCenter);
    lblStatus_->setWordWrap(true);
    lblStatus_->hide();

    // Enter in the user field goes on to the password; in the password field it signs in.
    QObject::connect(txtUser_, &QLineEdit::returnPressed, txtPassword_, [this] { txtPassword_->setFocus(); });
    QObject::connect(txtPassword_, &QLineEdit::returnPressed, txtPassword_, [this] {
        txtPassword_->clearFocus();
        onLogin();
    });
    // Whether the server field is empty decides between camera mode and account mode, so the user
    // row is worked out again once the edit is finished.
    QObject::connect(txtServer_, &QLineEdit::editingFinished, txtServer_, [this] { updateSrvDisplayInfo(); });
    // textEdited is emitted for the user's own edits and not for setText, so filling a field from
    // code leaves a status message standing.
    for (QLineEdit *f : {txtServer_, txtUser_, txtPassword_})
        QObject::connect(f, &QLineEdit::textEdited, f, [this] { lblStatus_->hide(); });
    return v;
}

// Fetches the shared agent objects, fills the fields from the stored configuration, and may
// schedule a sign-in without any input.
void LoginViewController::view_did_load() {
    agent_ = app_.agent();
    utils_ = app_.utils();
    regByEmail_ = agent_->regByEmail();
    pass_md5 = {};
    pass_md5_len = 0;

    std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
    if (conf && !conf->server.empty()) {
        txtServer_->setText(QString::fromStdString(conf->server));
        viewServerLine_->show();
    }
    if (conf && !conf->user.empty()) txtUser_->setText(QString::fromStdString(conf->user));
    // Either form of a stored secret counts. The placeholder chosen from it is more than
    // decoration: onLogin compares it to decide whether the stored digest may be used.
    const bool stored = conf && (!conf->password.empty() || !conf->password_md5.empty());
    txtPassword_->setPlaceholderText(ui().qtext(stored ? "mcs_password_remembered" : "mcs_input_password"));

    sConnectedDevID_ = utils_->utils().TAVU_GetConnectedIPCDevID();
    // Reads the server text and sConnectedDevID_, so both have to be set before this call.
    updateSrvDisplayInfo();

    lblRemember_->setText(ui().qtext("mcs_remember_password"));
    txtUser_->setPlaceholderText(ui().qtext("mcs_input_username"));
    btnLogin_->set_title(ui().qtext("mcs_sign_in"));
    registerBtn_->set_title(ui().qtext("mcs_sign_up"));
    btnForget_->set_title(ui().qtext("mcs_forgot_your_password"));
    btnForget_->setVisible(regByEmail_ != 0);
    if (agent_->button_color()) swtRemember_->set_tint(toQColor(*agent_->button_color()));
    if (agent_->button_color()) btnLogin_->set_background(toQColor(*agent_->button_color()));
    if (agent_->button_title_color()) btnLogin_->set_title_color(toQColor(*agent_->button_title_color()));

    // Automatic sign-in needs an empty server field, no connected camera, a stored user and
    // secret, and no urlMethod set in the app delegate. If one of these fails, the screen waits
    // for the user.
    if (txtServer_->text().isEmpty() && (!sConnectedDevID_ || sConnectedDevID_->empty()) && conf &&
        !conf->user.empty() && stored && !app_.urlMethod) {
        MLOG_T(4, "info: autoLogin. %s:%d\n", MLOG_AT);
        autoLogin_ = timers_.after(kAutoLoginDelayMs, [this] {
            // The timer fires once, so its id is cleared first and autoLoginScheduled() is already
            // false while onLogin runs.
            autoLogin_ = 0;
            onLogin();
        });
    }
}

// From here on TAVU_LoginDone accepts results. The status line and the spinner are reset on each
// appearance, so a message meant to be seen must be shown after this has run.
void LoginViewController::view_will_appear(bool) {
    active_ = true;
    lblStatus_->hide();
    actvind_->stop_animating();
    actvind_->hide();
    startSrvCheck();
}

void LoginViewController::view_will_disappear(bool) {
    stopSrvCheck();
}

// Safe to call repeatedly: an id other than 0 means the poll is running, and a second timer is not
// created. Both view_will_appear and a failed sign-in rely on this.
void LoginViewController::startSrvCheck() {
    if (srvCheckTimer_) return;
    srvCheckTimer_ = timers_.every(kSrvCheckMs, [this] { onSrvCheckTimer(); });
}

void LoginViewController::stopSrvCheck() {
    if (srvCheckTimer_) timers_.cancel(srvCheckTimer_);
    srvCheckTimer_ = 0;
}

void LoginViewController::stopLinkTimer() {
    if (linkTimer_) timers_.cancel(linkTimer_);
    linkTimer_ = 0;
}

// Runs once per second and touches the controls only when the connected camera has changed.
void LoginViewController::onSrvCheckTimer() {
    Text id = utils_->utils().TAVU_GetConnectedIPCDevID();
    const bool had = sConnectedDevID_ && !sConnectedDevID_->empty();
    const bool has = id && !id->empty();
    // An unset id and an empty one both mean that no camera is connected, yet they compare as
    // different. Without this test, a change from one to the other would count as a new camera.
    if (!had && !has) return;
    if (id == sConnectedDevID_) return;
    // Stored before the refresh, because updateSrvDisplayInfo reads the member.
    sConnectedDevID_ = id;
    updateSrvDisplayInfo();
}

// Switches the user row between two modes. With an empty server field and a connected camera, the
// camera id is shown locked and the debug link is kept up; otherwise the field is editable and the
// link is stopped. Checking keepDebugLinkTask first makes repeated calls harmless.
void LoginViewController::updateSrvDisplayInfo() {
    if (txtServer_->text().isEmpty() && sConnectedDevID_ && !sConnectedDevID_->empty()) {
        txtUser_->setText(QString::fromStdString(*sConnectedDevID_));
        txtUser_->setEnabled(false);
        viewUserLine_->set_background(QColor(200, 200, 200));
        if (!utils_->keepDebugLinkTask()) utils_->StartKeepDebugLink(utils_->constants().hotspot);
        btnForget_->hide();
    } else {
        if (utils_->keepDebugLinkTask()) utils_->StopKeepDebugLink();
        // A disabled field means that camera mode was on until now, so its text is the camera id
        // and is replaced by the stored user. In account mode the field is enabled and a
        // half-typed name is left alone.
        if (!txtUser_->isEnabled()) {
            std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
            txtUser_->setText(conf ? QString::fromStdString(conf->user) : QString());
        }
        txtUser_->setEnabled(true);
        viewUserLine_->set_background(Qt::white);
        btnForget_->setVisible(regByEmail_ != 0);
    }
}

// The colour is set in the palette and in the style sheet. color.name() yields the form #rrggbb,
// so kRed becomes #e63935 and an alpha value would be lost in the style sheet.
void LoginViewController::showStatus(const QString &text, QColor color) {
    lblStatus_->setText(text);
    QPalette pal = lblStatus_->palette();
    pal.setColor(QPalette::WindowText, color);
    lblStatus_->setPalette(pal);
    lblStatus_->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
    lblStatus_->show();
}

void LoginViewController::setBusy(bool busy) {
    if (busy) {
        actvind_->show();
        actvind_->start_animating();
    } else {
        actvind_->stop_animating();
        actvind_->hide();
    }
}

// Starts one sign-in, whether called by the button, the Enter key, the automatic start or
// linkTest. The secret is taken in this order: typed password, stored digest, stored password.
// With none of them, or without a user name, it shows a message and sends nothing.
void LoginViewController::onLogin() {
    longPressCounts_ = 0;
    // One request at a time: the flag stays set until TAVU_LoginDone clears it. A linkTest tick
    // that comes while an answer is still awaited therefore ends here.
    if (isLoginning_) return;
    std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
    const std::string typed = txtPassword_->text().toStdString();
    if (!typed.empty()) {
        // The digest is 16 bytes. A stored digest shorter than that is passed over, since copy_n
        // reads exactly 16 bytes. It is also passed over while the placeholder is the plain
        // prompt, which is how the screen looks after a refused user or password.
        pass_md5 = TAVUMsgAgent::passwordDigest(typed);
    } else if (conf && conf->password_md5.size() >= 16 &&
               txtPassword_->placeholderText() != ui().qtext("mcs_input_password")) {
        std::copy_n(conf->password_md5.data(), 16, reinterpret_cast<char *>(pass_md5.data()));
    } else if (conf && !conf->password.empty()) {
        pass_md5 = TAVUMsgAgent::passwordDigest(conf->password);
    } else {
        pass_md5_len = 0;
        showStatus(ui().qtext("mcs_please_input_password"), kRed);
        return;
    }
    pass_md5_len = 16;
    const std::string user = txtUser_->text().toStdString();
    if (user.empty()) {
        showStatus(ui().qtext("mcs_please_input_username"), kRed);
        return;
    }
    // The status text is set, but the line stays hidden while signing in.
    lblStatus_->setText(ui().qtext("mcs_sign_ining"));
    lblStatus_->hide();
    isLoginning_ = true;
    setBusy(true);
    // The poll could replace the user text and the camera id while the request is under way.
    // TAVU_LoginDone starts it again after a failure.
    stopSrvCheck();
    app_.directConnectedDevID = sConnectedDevID_.value_or("");

    // Starts from the loaded configuration, so settings not assigned here keep their values. It is
    // saved before the answer is known; a refused user or password is cleared again in
    // TAVU_LoginDone.
    TavuiConf next = conf.value_or(TavuiConf{});
    next.server = txtServer_->text().toStdString();
    next.user = user;
    if (swtRemember_->is_on())
        next.password_md5.assign(reinterpret_cast<const char *>(pass_md5.data()), 16);
    else
        next.password_md5.clear();
    utils_->utils().TAVU_SaveConf(next);

    // A connected camera wins over a typed server, and the server string stays empty when there is
    // neither. The typed server is normalised for the request only; the configuration keeps the
    // text as it was entered.
    Text srv = std::string();
    if (sConnectedDevID_ && !sConnectedDevID_->empty())
        srv = utils_->constants().hotspot;
    else if (!txtServer_->text().isEmpty())
        srv = TAVUUtils::TAVU_NormalizeServerURL(txtServer_->text().toStdString());
    agent_->TAVU_Login(srv, user, pass_md5, self());
}

// Handles the agent's answer. flag_ is 2 while the link test is repeating the sign-in, and that
// changes the outcome: success takes the offline board down, and another offline answer is ignored
// so that the board stays as it is.
void LoginViewController::TAVU_LoginDone(bool ok, const Text &result) {
    if (!active_) return;
    isLoginning_ = false;
    setBusy(false);
    if (ok) {
        if (flag_ == 2) {
            clearHelpView();
            stopLinkTimer();
            flag_ = 0;
        }
        MLOG_T(4, "info: login succeed. %s:%d\n", MLOG_AT);
        MLOG_T(4, "info: switch to ipc list view ... %s:%d\n", MLOG_AT);
        // Must be set before any segue, because prepare_for_segue reads it to tell the list how
        // the user signed in.
        isLoginByDevID_ = app_.isLoginByID();
        if (isLoginByDevID_)
            startCameraChecks();
        else
            perform_segue("loginSegue");
        MLOG_T(4, "info: switch to ipc list view done. %s:%d\n", MLOG_AT);
        return;
    }
    const std::string r = result.value_or("");
    // Forgets the stored secrets and restores the plain prompt. With the password field empty, the
    // next onLogin then finds nothing to send and asks for a password, rather than repeating the
    // refused one.
    auto common = [this] {
        txtPassword_->setPlaceholderText(ui().qtext("mcs_input_password"));
        utils_->utils().TAVU_UpdateConf([](TavuiConf &c) {
            c.password.clear();
            c.password_md5.clear();
        });
    };
    // Failures are told apart by comparing the result with the user interface's own texts, so the
    // agent must deliver exactly these strings. Testing result first keeps an unset result from
    // matching; it falls through to the general message at the end.
    if (result && r == ui().text("mcs_device_offline")) {
        if (flag_ == 2) return;  // the link test goes on
        showStatus(QString::fromStdString(r), kRed);
        offLineGuide();
        stopLinkTimer();
        // The board stays up while linkTest signs in again every 3000 ms. The old timer is stopped
        // just before, so two never run side by side.
        linkTimer_ = timers_.every(kLinkTestMs, [this] { linkTest(); });
    } else if (result && r == ui().text("mcs_invalid_user")) {
        showStatus(ui().qtext("mcs_invalid_user"), kRed);
        pass_md5_len = 0;
        txtPassword_->clear();
        common();
    } else if (result && r == ui().text("mcs_invalid_password")) {
        if (flag_ == 2) {
            clearHelpView();
            stopLinkTimer();
            // Leaving 2 ends the link test, so a later offline answer opens the board and starts
            // the timer afresh.
            flag_ = 3;
        }
        pass_md5_len = 0;
        txtPassword_->clear();
        showStatus(ui().qtext("mcs_invalid_password"), kRed);
        common();
    } else if (result && r == ui().text("mcs_login_fail_inactive")) {
        showStatus(ui().qtext("mcs_login_fail_inactive"), kRed);
    } else if (result && r == ui().text("mcs_login_faided")) {
        showStatus(ui().qtext("mcs_login_faided"), kRed);
    } else {
        showStatus(ui().qtext("mcs_access_server_failed"), kRed);
    }
    lblStatus_->show();
    // Undoes the stopSrvCheck of onLogin, so that a camera connected from now on is noticed again.
    startSrvCheck();
}

// The flag is set before onLogin, so that TAVU_LoginDone knows the answer belongs to a retry.
void LoginViewController::linkTest() {
    flag_ = 2;
    onLogin();
}

// Lays a full-screen board over the view and hands back its 320 x 450 panel for the caller to
// fill. An earlier board is removed first, so there is one at most. The view is its parent and
// owns it.
View *LoginViewController::makeBoard(View **panel) {
    clearHelpView();
    const QSize s = ui().screen_size();
    // The board's background is a plain colour: the bundle has no background picture.
    auto *board = new View(QRect(QPoint(0, 0), s), view());
    board->set_background(kBackground);
    board->set_user_interaction_enabled(true);
    auto *p = new View(QRect((s.width() - 320) / 2, (s.height() - 450) / 2, 320, 450), board);
    board->show();
    board->raise();
    helpView_ = board;
    *panel = p;
    return board;
}

void LoginViewController::clearHelpView() {
    if (helpView_) {
        helpView_->hide();
        // Both buttons that close a board lie on the board itself. deleteLater waits for the event
        // loop, so the button is not destroyed while its own click is still being handled.
        helpView_->deleteLater();
    }
    helpView_ = nullptr;
}

void LoginViewController::offLineGuide() {
    View *p = nullptr;
    makeBoard(&p);
    make_label(p, QRect(10, 10, 300, 24), ui().qtext("mcs_device_id") + " : " + txtUser_->text(), 16,
               Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    auto *spin = new ActivityIndicator(ui().loop(), ActivityIndicator::white, p);
    spin->setGeometry(10, 42, 20, 20);
    spin->start_animating();
    QLabel *wait = make_label(p, QRect(36, 40, 274, 24), ui().qtext("mcs_state_wait_device_online"), 14,
                              QColor(76, 217, 100), Qt::AlignLeft | Qt::AlignVCenter);
    wait->setWordWrap(true);
    const QString help =
        QString("%1 :\n\n%2\n\n%3\n\n\n\n%4")
            .arg(ui().qtext("mcs_prompt_check_connection"), ui().qtext("mcs_step1_check_connect"),
                 ui().qtext("mcs_step2_check_connect"), ui().qtext("mcs_hint_check_network"));
    QLabel *text = make_label(p, QRect(10, 72, 300, 260), help, 13, Qt::white, Qt::AlignLeft | Qt::AlignTop);
    text->setWordWrap(true);
    auto *lan = new ImageView(QRect(110, 336, 100, 50), p);
    lan->set_image(ui().image_named("lan.png"));
    lan->set_content_mode(ContentMode::aspect_fit);
    auto *cancel = new Button(QRect(20, 396, 280, 44), p);
    cancel->set_background(kGreen);
    cancel->set_corner_radius(6);
    cancel->set_title(ui().qtext("mcs_cancel"));
    cancel->set_title_color(agent_->button_title_color() ? toQColor(*agent_->button_title_color())
                                                         : QColor(Qt::white));
    cancel->set_action([this] { btnCancel(); });
}

// Ends the retries as well as the display. With flag_ back at 0, the next offline answer is
// treated as a first one.
void LoginViewController::btnCancel() {
    stopLinkTimer();
    clearHelpView();
    flag_ = 0;
}

// First step after a sign-in by camera id: asks the camera through ccm_disk_ctl and locks the
// screen until checkIfGuestpwd unlocks it.
void LoginViewController::startCameraChecks() {
    setBusy(true);
    view()->set_user_interaction_enabled(false);
    showStatus(ui().qtext("mcs_request_send"), kGreen);
    std::weak_ptr<LoginViewController> weak = self();
    const int64_t rc =
        utils_->ccm_disk_ctl(txtUser_->text().toStdString(), std::string(), [weak](const MJsonMsgPtr &m) {
            if (auto me = weak.lock()) me->checkIfGuestpwd(m);
        });
    // A negative return is passed on as a null message, so the screen is unlocked by the same
    // handler and the list opens.
    if (rc < 0) checkIfGuestpwd(nullptr);
}

// Decides what follows the first camera request: the list, the password guide or the Wi-Fi check.
// It unlocks the screen before any branch, so no exit leaves it blocked. A missing "ret" or a
// non-empty "code" skips the remaining checks and opens the list.
void LoginViewController::checkIfGuestpwd(const MJsonMsgPtr &msg) {
    setBusy(false);
    view()->set_user_interaction_enabled(true);
    lblStatus_->setText(QString());
    lblStatus_->hide();
    json_object *ret = msg ? child(msg->data(), "ret") : nullptr;
    if (!ret || (nonEmpty(child(ret, "code")))) {
        idLoginGuideDone();
        return;
    }
    // Counts code points, not bytes, in the typed password: "12345" gives 5 and leads to the
    // password guide, "123456" gives 6 and passes. An empty field gives 0 and passes too, since a
    // remembered password cannot be measured here.
    const size_t n = codePoints(txtPassword_->text().toStdString());
    if (n >= 1 && n <= kWeakCameraPassword) {
        perform_segue("guide2");
        return;
    }
    // A true value stored under the camera id itself skips the Wi-Fi check for that camera.
    if (ui().platform().defaults().get_bool(txtUser_->text().toStdString())) {
        idLoginGuideDone();
        return;
    }
    checkWifiConfig();
}

void LoginViewController::checkWifiConfig() {
    setBusy(true);
    view()->set_user_interaction_enabled(false);
    showStatus(ui().qtext("mcs_request_send"), kGreen);
    std::weak_ptr<LoginViewController> weak = self();
    const int64_t rc =
        utils_->ccm_net_get_wifi(txtUser_->text().toStdString(), 1, [weak](const MJsonMsgPtr &m) {
            if (auto me = weak.lock()) me->checkWifiConfigDone(m);
        });
    // Here a null message ends in an error text and the user stays on this screen, unlike the
    // first request, where it opens the list.
    if (rc < 0) checkWifiConfigDone(nullptr);
}

// Chooses between the Wi-Fi guide, the finish board and the list. An answer with no interfaces, or
// with "ifs" not being an array, leads to the guide.
void LoginViewController::checkWifiConfigDone(const MJsonMsgPtr &msg) {
    setBusy(false);
    view()->set_user_interaction_enabled(true);
    json_object *data = msg ? msg->data() : nullptr;
    if (!data || nonEmpty(child(child(data, "ret"), "Code"))) {
        // Shown, unlike the progress text: the user learns why the list did not open.
        showStatus(ui().qtext("mcs_access_server_failed"), kRed);
        return;
    }
    lblStatus_->hide();
    json_object *ifs = child(child(data, "info"), "ifs");
    std::vector<json_object *> list =
        ifs && ifs->type == JSON_ARRAY ? elements(ifs) : std::vector<json_object *>{};
    if (list.empty()) {
        perform_segue("wifiGuide2");
        return;
    }
    // With two or more interfaces the second is examined, otherwise the only one. A missing
    // "enabled" reads as 1, so just an explicit 0 counts as disabled.
    json_object *entry = list.size() >= 2 ? list[1] : list[0];
    const bool disabled = intValue(child(entry, "enabled"), 1) == 0;
    const bool phyErr =
        valueText(child(child(child(entry, "phy"), "info"), "stat")) == std::optional<std::string>("err");
    // The Wi-Fi state matters only for an interface that is enabled and has no physical error;
    // otherwise the guide is skipped. A usable interface needs both a network name and the state
    // "ok": a name with any other state still opens the guide.
    if (!disabled && !phyErr) {
        json_object *wc = child(entry, "wifi_client");
        const std::string ssid = valueText(child(child(wc, "conf"), "ssid")).value_or("");
        const std::string stat = valueText(child(child(wc, "info"), "stat")).value_or("");
        if (ssid.empty() || stat != "ok") {
            perform_segue("wifiGuide2");
            return;
        }
    }
    // isChangePwd_ is set when the password guide opens. In that case a closing board confirms the
    // change first, and its button opens the list.
    if (isChangePwd_)
        finishGuide(true, false);
    else
        idLoginGuideDone();
}

void LoginViewController::idLoginGuideDone() {
    perform_segue("loginSegue");
}

// Lines are stacked from y = 70. With both parts the password line takes 70, the Wi-Fi line moves
// to 104 and its hint to 134; with Wi-Fi alone they are at 70 and 100.
void LoginViewController::finishGuide(bool isChangePwd, bool isConfigWifi) {
    View *p = nullptr;
    makeBoard(&p);
    make_label(p, QRect(10, 20, 300, 30), ui().qtext("mcs_finish"), 20, Qt::white, Qt::AlignCenter, true);
    int y = 70;
    if (isChangePwd) {
        make_label(p, QRect(10, y, 300, 24),
                   ui().qtext("mcs_action_modify_password") + " : " + ui().qtext("mcs_finish"), 15, Qt::white,
                   Qt::AlignLeft | Qt::AlignVCenter);
        y += 34;
    }
    if (isConfigWifi) {
        make_label(p, QRect(10, y, 300, 24),
                   ui().qtext("mcs_action_config_wifi") + " : " + ui().qtext("mcs_finish"), 15, Qt::white,
                   Qt::AlignLeft | Qt::AlignVCenter);
        QLabel *hint = make_label(p, QRect(10, y + 30, 300, 80), ui().qtext("mcs_hint_remove_ethernet"), 16,
                                  Qt::white, Qt::AlignLeft | Qt::AlignTop);
        hint->setWordWrap(true);
    }
    auto *ok = new Button(QRect(20, 396, 280, 44), p);
    ok->set_background(kGreen);
    ok->set_corner_radius(6);
    ok->set_title(ui().qtext("mcs_action_ok"));
    ok->set_title_color(Qt::white);
    ok->set_action([this] { btnOk(); });
}

// The password mark is cleared at the end, so the next sign-in does not show the closing board for
// an old change.
void LoginViewController::btnOk() {
    clearHelpView();
    idLoginGuideDone();
    isChangePwd_ = false;
}

void LoginViewController::onRegisterBtn() {
    if (isLoginning_) return;
    for (QLineEdit *f : {txtServer_, txtUser_, txtPassword_}) f->clearFocus();
    perform_segue("ipcRegister");
}

void LoginViewController::onForgotPasswordBtn() {
    auto alert = AlertView::create(ui(), QString(), ui().qtext("mcs_recovery_prompt"), nullptr,
                                   ui().qtext("mcs_cancel"), {ui().qtext("mcs_reset")});
    alert->set_style(AlertView::Style::plain_text_input);
    std::weak_ptr<LoginViewController> weak = self();
    // The handler is stored in the alert, so capturing the shared_ptr would make the alert keep
    // itself alive. The bare pointer is used only while the alert is calling its handler.
    AlertView *raw = alert.get();
    alert->on_click = [weak, raw](int button) {
        auto me = weak.lock();
        // Only button 1, the reset button, goes on; the screen may also be gone by the time of the
        // click.
        if (!me || button != 1) return;
        const std::string mail = raw->text_field() ? raw->text_field()->text().toStdString() : std::string();
        if (matchesWhole(mail, kEmailPattern)) {
            // The server comes from the stored configuration, not from the text now in the server
            // field, and is empty when none is stored or normalising yields nothing.
            std::optional<TavuiConf> conf = me->utils_->utils().TAVU_LoadConf();
            const std::string srv = conf && !conf->server.empty()
                                        ? TAVUUtils::TAVU_NormalizeServerURL(conf->server).value_or("")
                                        : "";
            me->agent_->TAVU_RecoveryPassword(srv, mail, me);
        } else {
            AlertView::create(me->ui(), QString(), me->ui().qtext("mcs_invalid_email_addr"), nullptr,
                              me->ui().qtext("mcs_ok"))
                ->show();
        }
    };
    alert->show();
    if (alert->text_field()) alert->text_field()->setPlaceholderText(ui().qtext("mcs_your_email"));
}

// The outcome flag is not looked at: success and failure both show the text that came with the
// answer.
void LoginViewController::TAVU_RecoveryPasswordDone(bool, const Text &result) {
    AlertView::create(ui(), QString(), QString::fromStdString(result.value_or("")), nullptr,
                      ui().qtext("mcs_ok"))
        ->show();
}

// Returns true both for no camera and for one that failed to open, without asking the agent. A
// caller that wants to report a failed camera has to test for it first, as onQRCodeBtn does.
bool TAVU_MayScanQR(TAVUAgent &agent, platform::Platform &platform) {
    const int64_t camera = platform.capture().open_default_video_input();
    if (camera == platform::capture_no_device || camera == platform::capture_failed) return true;
    return agent.checkCamera([](int) {});
}

// The delegate is found by dynamic_cast, so a presenting controller that is not a
// QrScannerDelegate gives a null delegate and receives no results. The sound is set only if the
// resource is found.
std::shared_ptr<QrScannerViewController> TAVU_ShowQRScanner(ViewController &presenting) {
    Ui &ui = presenting.ui();
    auto scanner = std::make_shared<QrScannerViewController>(ui);
    scanner->set_delegate(dynamic_cast<QrScannerDelegate *>(&presenting));
    scanner->set_hint(ui.qtext("mcs_qrcode_scan_hint"));
    scanner->set_cancel_title(ui.qtext("mcs_cancel"));
    if (auto beep = ui.platform().paths().resource_path("beep-beep", "aiff"))
        scanner->set_result_sound(*beep);
    presenting.present(scanner, true);
    return scanner;
}

void LoginViewController::onQRCodeBtn() {
    if (isLoginning_) return;
    // A camera that is there but does not open gets an answer, not a button that does nothing; a
    // machine without one gets the scanner's picture picker (TAVU_MayScanQR).
    if (ui().platform().capture().open_default_video_input() == platform::capture_failed) {
        alert_ = AlertView::create(ui(), ui().qtext("mcs_no_camera_found"),
                                   ui().qtext("mcs_no_camera_found_hint"), nullptr, ui().qtext("mcs_ok"));
        alert_->show();
        return;
    }
    if (!TAVU_MayScanQR(*agent_, ui().platform())) return;
    scanner_ = TAVU_ShowQRScanner(*this);
}

// Fills both fields from the code but does not sign in; the user still has to confirm. A code
// without a password empties the password field.
void LoginViewController::qr_scanner_did_read(QrScannerViewController &, const std::string &text) {
    // Both start empty, so a text from which no id is taken ends in the error branch. The lengths
    // are passed to fromUtf8 because such a slice need not end in a zero byte.
    len_str id{}, pwd{};
    TAVUUtils::TAVU_ParseQRText(len_str_slice(text.data(), text.size()), &id, &pwd, nullptr);
    if (id.len > 0) {
        txtUser_->setText(QString::fromUtf8(id.data, int(id.len)));
        txtPassword_->setText(QString::fromUtf8(pwd.data, int(pwd.len)));
        dismiss(false);
    } else {
        dismiss(true);
        // Shown after dismiss, because view_will_appear hides the status line.
        showStatus(ui().qtext("mcs_invalid_qrcode"), kRed);
    }
    scanner_.reset();
}

void LoginViewController::qr_scanner_did_cancel(QrScannerViewController &) {
    dismiss(true);
    scanner_.reset();
}

void LoginViewController::onServerSelect() {
    perform_segue("ipcServerListSegue");
}

// Every third press toggles the server row: the first two only count, the third resets the counter
// and switches. onLogin also resets it, so presses before and after a sign-in do not add up.
void LoginViewController::onLongPress() {
    if (++longPressCounts_ < 3) return;
    longPressCounts_ = 0;
    viewServerLine_->setVisible(!viewServerLine_->isVisible());
}

// Hands the state of this screen to the next one before it opens. Each cast is checked, so a
// destination of another type is simply left unconfigured.
void LoginViewController::prepare_for_segue(Segue &segue, const std::any &) {
    if (segue.identifier == "loginSegue") {
        if (auto list = std::dynamic_pointer_cast<IPCListViewController>(segue.destination)) {
            list->loginView = self();
            if (isLoginByDevID_) {
                list->idLoginID = txtUser_->text().toStdString();
                list->isLoginByDevID = true;
                list->isFirstAppear = true;
            }
        }
    } else if (segue.identifier == "guide2") {
        if (auto guide = std::dynamic_pointer_cast<GuideViewController>(segue.destination)) {
            guide->loginView = self();
            guide->isLoginByID = true;
            guide->agent = agent_;
            guide->devId = txtUser_->text().toStdString();
            // Taken from the field, which is not empty here: checkIfGuestpwd opens this guide only
            // for 1 to 5 typed characters.
            guide->oldPwd = txtPassword_->text().toStdString();
        }
        // Remembered until btnOk; checkWifiConfigDone and the Wi-Fi guide use it to tell that the
        // password step came first.
        isChangePwd_ = true;
    } else if (segue.identifier == "wifiGuide2") {
        if (auto guide = std::dynamic_pointer_cast<WifiGuideViewController>(segue.destination)) {
            guide->loginView = self();
            guide->isLoginByID = true;
            guide->devId = txtUser_->text().toStdString();
            guide->isChangePwd = isChangePwd_;
        }
    } else if (segue.identifier == "ipcRegister") {
        if (auto reg = std::dynamic_pointer_cast<RegisterViewController>(segue.destination)) {
            reg->regByEmail = regByEmail_;
            reg->loginView = self();
        }
    }
}

}  // namespace ipc
