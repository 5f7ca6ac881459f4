/*
 * Adds a camera in steps kept in flag_: 1 takes the id, 2 repeats the probing while a waiting
 * board is up, 3 takes the password. A probe is an add request without a password; the answer
 * "invalid password" shows that the camera is reachable and leads to step 3. Once the add with a
 * password succeeds, checkIfGuest and checkWifiConfig choose between the password guide, the Wi-Fi
 * guide and the finished board. inFlight_, stale_ and left_ let TAVU_AddDeviceDone tell current
 * answers from abandoned ones.
 */
#include "app/ipc/screens/IPCAddDevicesViewController.h"

#include "app/ipc/TAVUUtils.h"
#include "app/ipc/WifiReply.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/GuideViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/screens/WifiGuideViewController.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.screens.IPCAddDevicesViewController")

namespace ipc {

using namespace platform::ui;
using namespace reply;

IPCAddDevicesViewController::IPCAddDevicesViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCAddDevicesViewController"), app_(app), timers_(ui.loop()), lock_(ui) {}

IPCAddDevicesViewController::~IPCAddDevicesViewController() {
    // Timer callbacks capture a raw this, so they must be cancelled before the members go.
    timers_.cancel_all();
}

std::shared_ptr<IPCAddDevicesViewController> IPCAddDevicesViewController::self() {
    return std::static_pointer_cast<IPCAddDevicesViewController>(shared_from_this());
}

View *IPCAddDevicesViewController::load_view() {
    View *v = form::screen(ui());
    const int w = v->width();
    labTitle_ = make_label(v, QRect(0, 20, w, 30), QString(), 18, Qt::white, Qt::AlignCenter, true);
    addView_ = new View(QRect(0, 64, w, 300), v);
    userView_ = new View(QRect(20, 0, 232, 40), addView_);
    userView_->set_background(Qt::white);
    userView_->set_corner_radius(6);
    textId_ = new QLineEdit(userView_);
    textId_->setGeometry(12, 4, 212, 32);
    textId_->setFrame(false);
    textId_->setFont(system_font(16));
    textId_->setClearButtonEnabled(true);
    textId_->setStyleSheet("QLineEdit { background: transparent; color: black; }");
    qrBtn_ = new Button(QRect(260, 0, 40, 40), addView_);
    qrBtn_->set_image(ui().image_named("qrcode.png"));
    qrBtn_->set_action([this] { qrClick(); });
    pwdView_ = new View(QRect(20, 50, 280, 40), addView_);
    pwdView_->set_background(Qt::white);
    pwdView_->set_corner_radius(6);
    textPwd_ = new QLineEdit(pwdView_);
    textPwd_->setGeometry(12, 4, 260, 32);
    textPwd_->setFrame(false);
    textPwd_->setFont(system_font(16));
    textPwd_->setClearButtonEnabled(true);
    textPwd_->setEchoMode(QLineEdit::Password);
    textPwd_->setStyleSheet("QLineEdit { background: transparent; color: black; }");
    lab_ = make_label(addView_, QRect(20, 98, 280, 48), QString(), 14, boards::kRed, Qt::AlignCenter);
    lab_->setWordWrap(true);
    indicator_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, addView_);
    indicator_->setGeometry(w / 2 - 10, 150, 20, 20);
    indicator_->hide();
    btn_ = form::button(addView_, QRect(20, 178, 280, 44), true);
    btn_->set_action([this] { btnClick(); });
    backBtn_ = form::button(addView_, QRect(20, 232, 280, 40), false);
    backBtn_->set_action([this] { backClick(); });
    // Return ends the editing of a field; a tap beside the controls ends both.
    for (QLineEdit *f : {textId_, textPwd_})
        QObject::connect(f, &QLineEdit::returnPressed, f, [f] { f->clearFocus(); });
    v->add_gesture(std::make_unique<TapGesture>(1, [this](TapGesture &) { resignRespones(); }));
    return v;
}

void IPCAddDevicesViewController::view_did_load() {
    if (!agent) agent = app_.agent();
    utils_ = app_.utils();
    // devList is a plain pointer into the agent's list; in this default case the agent member
    // keeps the owner of that list alive.
    if (!devList) devList = &agent->devList();
    flag_ = 1;
    pwdView_->hide();
    labTitle_->setText(ui().qtext("mcs_action_add_device"));
    textPwd_->setPlaceholderText(ui().qtext("mcs_input_password"));
    btn_->set_title(ui().qtext("mcs_action_next"));
    backBtn_->set_title(ui().qtext("mcs_action_cancel"));
    if (agent->button_title_color()) {
        btn_->set_title_color(toQColor(*agent->button_title_color()));
        backBtn_->set_title_color(toQColor(*agent->button_title_color()));
    }
    if (isAdd) {
        textId_->setPlaceholderText(ui().qtext("mcs_input_device_id"));
    } else {
        textId_->setText(QString::fromStdString(devId));
        textId_->setStyleSheet("QLineEdit { background: transparent; color: rgb(170, 170, 170); }");
        textId_->setEnabled(false);
        qrBtn_->hide();
        status(ui().qtext("mcs_password_expired"), boards::kRed);
    }
}

void IPCAddDevicesViewController::status(const QString &text, QColor color) {
    form::setInfo(lab_, text, color);
}

void IPCAddDevicesViewController::spin(bool on) {
    if (on) {
        indicator_->show();
        indicator_->start_animating();
    } else {
        indicator_->stop_animating();
        indicator_->hide();
    }
}

void IPCAddDevicesViewController::resignRespones() {
    textId_->clearFocus();
    textPwd_->clearFocus();
}

// Steps 1 and 3 act; in step 2 a tap does nothing, as the link timer sends the probes.
void IPCAddDevicesViewController::btnClick() {
    const std::string id = textId_->text().toStdString();
    if (flag_ == 1) {
        // The test for an already listed id applies just when adding: a camera whose password is
        // taken again may well be in the list and would be refused otherwise.
        if (id.empty()) {
            status(ui().qtext("mcs_blank_device_id"), boards::kRed);
        } else if (isAdd && devList && devList->getDevice(id)) {
            status(ui().qtext("mcs_device_existed"), boards::kRed);
        } else {
            spin(true);
            qrBtn_->hide();
            backBtn_->hide();
            status(ui().qtext("mcs_state_connect_device"), boards::kGreen);
            // No password is sent, so a reachable camera is recognised by the invalid password
            // text that TAVU_AddDeviceDone looks for.
            addDevice(id, std::nullopt);
        }
    } else if (flag_ == 3) {
        const std::string pwd = textPwd_->text().toStdString();
        if (id.empty()) {
            status(ui().qtext("mcs_blank_device_id"), boards::kRed);
        } else if (pwd.empty()) {
            status(ui().qtext("mcs_blank_password"), boards::kRed);
        } else {
            spin(true);
            status(ui().qtext("mcs_request_send"), boards::kGreen);
            // Released in TAVU_AddDeviceDone, whose step 3 branch runs because flag_ stays 3.
            lock_.lock();
            addDevice(id, pwd);
        }
    }
}

void IPCAddDevicesViewController::toPasswordStep() {
    backBtn_->show();
    qrBtn_->hide();
    pwdView_->show();
    flag_ = 3;
    status(ui().qtext("mcs_state_device_online"), boards::kGreen);
}

void IPCAddDevicesViewController::TAVU_AddDeviceDone(bool ok, const Text &result) {
    // Counted down before the stale check, so dropped answers leave the count too. With two probes
    // out at a cancel, stale_ is 2: the next two answers are dropped and the third is taken as
    // current.
    if (inFlight_ > 0) --inFlight_;
    // Answers to probes sent before the waiting board was cancelled, or before the screen was
    // left, are the user's no more: they neither reopen the board nor restart the probing.
    if (stale_ > 0 || left_) {
        if (stale_ > 0) --stale_;
        MLOG_T(4, "info: an answer after a cancel dropped (%s). %s:%d\n", C(result), MLOG_AT);
        return;
    }
    // The camera answered and wants its password.
    const bool wantsPassword = !ok && result && *result == ui().text("mcs_invalid_password");
    if (flag_ == 1) {
        spin(false);
        if (wantsPassword) {
            toPasswordStep();
        } else {
            offLineGuide();
            // Stopping first means that a further answer in step 1 replaces the timer instead of
            // adding a second one. flag_ turns 2 at the first tick, kLinkTestMs later.
            stopLinkTimer();
            linkTimer_ = timers_.every(kLinkTestMs, [this] { linkTest(); });
        }
    } else if (flag_ == 2) {
        if (wantsPassword) {
            hideHelp();
            stopLinkTimer();
            toPasswordStep();
        } else {
            MLOG_T(4, "info: can't connect (%s). %s:%d\n", C(result), MLOG_AT);
        }
    } else if (flag_ == 3) {
        spin(false);
        lock_.unlock();
        if (ok) {
            status(ui().qtext("mcs_request_send"), boards::kGreen);
            spin(true);
            // Lock and spinner are taken again for the disk request; checkIfGuest releases them,
            // also when the request can't be sent and it gets a null message.
            lock_.lock();
            std::weak_ptr<IPCAddDevicesViewController> weak = self();
            const int64_t rc = utils_->ccm_disk_ctl(textId_->text().toStdString(), std::string(),
                                                    [weak](const MJsonMsgPtr &m) {
                                                        if (auto me = weak.lock()) me->checkIfGuest(m);
                                                    });
            if (rc < 0) checkIfGuest(nullptr);
        } else {
            status(QString::fromStdString(result.value_or("")), boards::kRed);
        }
    }
}

void IPCAddDevicesViewController::linkTest() {
    // From the first tick on, answers are judged by the step 2 branch, which leaves the waiting
    // board open instead of building it anew.
    flag_ = 2;
    addDevice(textId_->text().toStdString(), std::nullopt);
}

void IPCAddDevicesViewController::addDevice(const std::string &id, const std::optional<std::string> &pwd) {
    // Counting and sending belong together: a request sent without the count would make btnCancel
    // mark too few answers as stale. The count comes first so that an answer given during the call
    // already finds it.
    ++inFlight_;
    agent->TAVU_AddDevice(id, pwd, self());
}

void IPCAddDevicesViewController::stopLinkTimer() {
    if (linkTimer_) timers_.cancel(linkTimer_);
    linkTimer_ = 0;
}

void IPCAddDevicesViewController::checkIfGuest(const MJsonMsgPtr &msg) {
    spin(false);
    lock_.unlock();
    lab_->setText(QString());
    json_object *ret = child(msg ? msg->data() : nullptr, "ret");
    // A missing "ret" or a non-empty code skips the password and Wi-Fi steps: the camera is added,
    // and the board shows that line alone.
    if (!ret || nonEmpty(child(ret, "code"))) {
        finishGuide(true, false, false);
        return;
    }
    const size_t n = codePoints(textPwd_->text().toStdString());
    // A weak password leads to the guide just for newly added cameras. For "12345" n is 5 and the
    // guide opens; "abcdef" gives 6 and goes on to the Wi-Fi check.
    if (isAdd && n >= 1 && n <= kWeakPassword) {
        perform_segue("guide");
        return;
    }
    checkWifiConfig();
}

// Also entered from GuideViewController after its dismissal, so it takes spinner and lock itself
// instead of relying on the caller.
void IPCAddDevicesViewController::checkWifiConfig() {
    spin(true);
    status(ui().qtext("mcs_request_send"), boards::kGreen);
    lock_.lock();
    std::weak_ptr<IPCAddDevicesViewController> weak = self();
    const int64_t rc =
        utils_->ccm_net_get_wifi(textId_->text().toStdString(), 1, [weak](const MJsonMsgPtr &m) {
            if (auto me = weak.lock()) me->checkWifiConfigDone(m);
        });
    if (rc < 0) checkWifiConfigDone(nullptr);
}

void IPCAddDevicesViewController::checkWifiConfigDone(const MJsonMsgPtr &msg) {
    spin(false);
    lock_.unlock();
    switch (wifi::checkAnswer(msg ? msg->data() : nullptr, true)) {
        case wifi::Check::failed:
            status(ui().qtext("mcs_access_server_failed"), boards::kRed);
            break;
        case wifi::Check::done:
            finishGuide(true, isChangePwd_, false);
            break;
        case wifi::Check::guide:
            lab_->setText(QString());
            perform_segue("wifiGuide");
            break;
    }
}

void IPCAddDevicesViewController::prepare_for_segue(Segue &segue, const std::any &) {
    if (segue.identifier == "wifiGuide") {
        if (auto guide = std::dynamic_pointer_cast<WifiGuideViewController>(segue.destination)) {
            guide->addView = self();
            guide->devId = textId_->text().toStdString();
            guide->isChangePwd = isChangePwd_;
        }
    } else if (segue.identifier == "guide") {
        if (auto guide = std::dynamic_pointer_cast<GuideViewController>(segue.destination)) {
            guide->addView = self();
            guide->agent = agent;
            guide->devId = textId_->text().toStdString();
            guide->oldPwd = textPwd_->text().toStdString();
        }
        // Set when the guide opens, before a change is confirmed. This works because the guide
        // calls checkWifiConfig after a successful change, and on its other way back passes false
        // to finishGuide itself.
        isChangePwd_ = true;
    }
}

void IPCAddDevicesViewController::hideHelp() {
    if (helpView_) {
        helpView_->hide();
        // btnOk and btnCancel get here from the board button's own action, so the board is deleted
        // later, from the event loop, and not under the running handler. The pointers set to null
        // below make a repeated call do nothing.
        helpView_->deleteLater();
    }
    helpView_ = nullptr;
    helpButton_ = nullptr;
}

void IPCAddDevicesViewController::offLineGuide() {
    hideHelp();
    // linkTest reads the id from this field at each tick, so it must not be edited while probing.
    textId_->setEnabled(false);
    View *panel = nullptr;
    helpView_ = boards::cover(ui(), view(), &panel);
    helpButton_ = boards::waiting(ui(), *agent, panel, textId_->text());
    helpButton_->set_action([this] { btnCancel(); });
}

void IPCAddDevicesViewController::btnCancel() {
    stopLinkTimer();
    // Assigned, not added: inFlight_ still contains answers marked stale by an earlier cancel.
    // Adding would count those twice and drop the answer to a new probe.
    stale_ = inFlight_;
    lab_->setText(QString());
    hideHelp();
    flag_ = 1;
    // A camera whose password is taken again keeps its id: no scanning, no editing.
    qrBtn_->setVisible(isAdd);
    backBtn_->show();
    pwdView_->hide();
    textId_->setEnabled(isAdd);
}

// Each flag adds one line: (true, true, false) lists the added camera and the changed password. A
// board still open is removed first, as helpView_ holds one board at a time.
void IPCAddDevicesViewController::finishGuide(bool added, bool isChangePwd, bool isConfigWifi) {
    hideHelp();
    textId_->setEnabled(false);
    std::vector<std::pair<QString, QString>> lines;
    const QString done = ui().qtext("mcs_state_success");
    if (added) lines.emplace_back(ui().qtext("mcs_action_add_device"), done);
    if (isChangePwd) lines.emplace_back(ui().qtext("mcs_action_modify_password"), done);
    if (isConfigWifi) lines.emplace_back(ui().qtext("mcs_action_config_wifi"), done);
    View *panel = nullptr;
    helpView_ = boards::cover(ui(), view(), &panel);
    helpButton_ = boards::finished(ui(), *agent, panel, lines, isConfigWifi);
    helpButton_->set_action([this] { btnOk(); });
}

void IPCAddDevicesViewController::btnOk() {
    hideHelp();
    backClick();
}

void IPCAddDevicesViewController::backClick() {
    stopLinkTimer();
    left_ = true;
    platform::NotificationCenter &center = ui().platform().notifications();
    // Posted before the list is removed as observer; in the other order the list would miss it. It
    // goes out on cancel as well, since backBtn_ and btnOk share this path.
    center.post("addDev");
    if (auto list = listView.lock()) center.remove_observer(list.get(), "addDev");
    dismiss(true);
}

void IPCAddDevicesViewController::qrClick() {
    resignRespones();
    if (!TAVU_MayScanQR(*agent, ui().platform())) return;
    scanner_ = TAVU_ShowQRScanner(*this);
}

void IPCAddDevicesViewController::qr_scanner_did_read(QrScannerViewController &scanner,
                                                      const std::string &text) {
    len_str id{}, pwd{}, md5{};
    TAVUUtils::TAVU_ParseQRText(len_str_slice(text.data(), text.size()), &id, &pwd, &md5);
    // An id alone is refused; it needs a password or an md5 with it. With just an md5, pwd.len is
    // 0 and the password field becomes empty. In step 1 that field is hidden, so a scanned
    // password shows up prefilled in step 3.
    if (id.len > 0 && (pwd.len > 0 || md5.len > 0)) {
        textId_->setText(QString::fromUtf8(id.data, int(id.len)));
        textPwd_->setText(QString::fromUtf8(pwd.data, int(pwd.len)));
        dismiss(false);
        scanner_.reset();
        return;
    }
    status(ui().qtext("mcs_invalid_qrcode"), boards::kRed);
    // After a refused code the scanner stays open and goes on reading.
    scanner.resume();
}

void IPCAddDevicesViewController::qr_scanner_did_cancel(QrScannerViewController &) {
    dismiss(true);
    scanner_.reset();
}

}  // namespace ipc
