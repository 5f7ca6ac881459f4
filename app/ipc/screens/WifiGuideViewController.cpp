/*
 * Guides the user through putting a camera on a Wi-Fi network. The first tap on the choose button
 * sends a switch-on request, and its success opens the network list and starts a repeating scan;
 * applying a name and password starts a poll that runs until the camera reports it has joined or
 * the limit is passed. Each request's answer comes back through reply(), and a request that fails
 * at once calls the same handler with null. The scan, the poll and the requests share lock_, and
 * both ways out, success and skip, end in leave().
 */
#include "app/ipc/screens/WifiGuideViewController.h"

#include "app/ipc/WifiReply.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/FormScreen.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.screens.WifiGuideViewController")

namespace ipc {

using namespace platform::ui;
using namespace reply;

namespace {

// Returns the inner text field, not the white row drawn behind it; the row belongs to parent and
// the field to the row. In a 232 by 40 frame the field is 212 by 32, set in 12 from the left and 4
// from the top.
QLineEdit *rowField(View *parent, const QRect &frame, bool secure) {
    auto *row = new View(frame, parent);
    row->set_background(Qt::white);
    row->set_corner_radius(6);
    auto *f = new QLineEdit(row);
    f->setGeometry(12, 4, frame.width() - 20, frame.height() - 8);
    f->setFrame(false);
    f->setFont(system_font(16));
    f->setClearButtonEnabled(true);
    f->setStyleSheet("QLineEdit { background: transparent; color: black; }");
    if (secure) f->setEchoMode(QLineEdit::Password);
    QObject::connect(f, &QLineEdit::returnPressed, f, [f] { f->clearFocus(); });
    return f;
}

}  // namespace

WifiGuideViewController::WifiGuideViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "WifiGuideViewController"), app_(app), timers_(ui.loop()), lock_(ui), pause_(ui) {}

WifiGuideViewController::~WifiGuideViewController() {
    // The timer callbacks capture a bare this, so none may outlive the controller.
    timers_.cancel_all();
}

std::shared_ptr<WifiGuideViewController> WifiGuideViewController::self() {
    // Needs a shared_ptr to own the controller already, so it can't be used in the constructor or
    // destructor.
    return std::static_pointer_cast<WifiGuideViewController>(shared_from_this());
}

View *WifiGuideViewController::load_view() {
    View *v = form::screen(ui());
    const int w = v->width(), h = v->height();
    lbTitle_ = make_label(v, QRect(0, 20, w, 30), QString(), 18, Qt::white, Qt::AlignCenter, true);
    tfTitles_ =
        make_label(v, QRect(20, 58, 110, 28), QString(), 15, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    tfId_ = new QLineEdit(v);
    tfId_->setGeometry(130, 58, 170, 28);
    tfId_->setReadOnly(true);
    tfId_->setFrame(false);
    tfId_->setFont(system_font(15, true));
    tfId_->setStyleSheet("QLineEdit { background: transparent; color: white; }");
    lbStatus_ = make_label(v, QRect(20, 88, 280, 36), QString(), 14, boards::kGreen, Qt::AlignCenter);
    lbStatus_->setWordWrap(true);
    tfWifiName_ = rowField(v, QRect(20, 128, 232, 40), false);
    btnChoose_ = new Button(QRect(258, 128, 42, 40), v);
    btnChoose_->set_title(QString::fromUtf8("\u25BE"));
    btnChoose_->set_font(system_font(22, true));
    btnChoose_->set_title_color(Qt::white);
    btnChoose_->set_border(1, QColor(255, 255, 255, 160));
    btnChoose_->set_corner_radius(6);
    btnChoose_->set_action([this] { btnChoose(); });
    tfWifiPwd_ = rowField(v, QRect(20, 176, 280, 40), true);
    btnCheck_ = new Button(QRect(20, 226, 24, 24), v);
    btnCheck_->set_action([this] { btnCheck(); });
    lbNotice_ =
        make_label(v, QRect(52, 226, 248, 24), QString(), 14, Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    btnChange_ = form::button(v, QRect(20, 258, 280, 44), true);
    btnChange_->set_action([this] { btnChange(); });
    btnNext_ = form::button(v, QRect(20, 310, 280, 40), false);
    btnNext_->set_action([this] { btnNext(); });
    getWifilist2_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white, v);
    getWifilist2_->setGeometry(w / 2 - 10, 356, 20, 20);
    getWifilist2_->hide();
    tvWifiGuide_ =
        make_label(v, QRect(20, 380, 280, 94), QString(), 14, Qt::white, Qt::AlignLeft | Qt::AlignTop, true);
    tvWifiGuide_->setWordWrap(true);

    // The list panel: the table over the back and refresh buttons, centred, hidden; while it shows,
    // the guide under it is dimmed and takes no touches.
    listBackdrop_ = new View(v->rect(), v);
    listBackdrop_->set_background(QColor(0, 0, 0, 160));
    listBackdrop_->hide();
    // Centred by halving the spare room: on a 320 wide screen the 240 wide panel starts at x 40.
    // The table and the two buttons are its children, so their positions count from the panel's
    // corner, and 415 of table plus 35 of buttons fill its 450.
    listView_ = new View(QRect((w - 240) / 2, (h - 450) / 2, 240, 450), v);
    listView_->set_background(QColor(30, 42, 56));
    listView_->set_corner_radius(6);
    table_ = new TableView(ui().loop(), QRect(0, 0, 240, 415), listView_);
    table_->set_row_height(35);
    table_->set_data_source(this);
    table_->set_table_delegate(this);
    btnBack_ = new Button(QRect(5, 415, 110, 35), listView_);
    btnBack_->set_background_image(ui().image_named("btn_login.png"));
    btnBack_->set_action([this] { btnReturn(); });
    btnRefresh_ = new Button(QRect(125, 415, 110, 35), listView_);
    btnRefresh_->set_background_image(ui().image_named("btn_login.png"));
    btnRefresh_->set_action([this] { btnRefresh(); });
    listView_->hide();
    // A child of the whole view rather than of the panel, which is why setShowList has to raise it
    // separately.
    getWifilist_ = new ActivityIndicator(ui().loop(), ActivityIndicator::gray, v);
    getWifilist_->setGeometry(w / 2 - 10, h / 2 - 10, 20, 20);
    getWifilist_->hide();
    return v;
}

void WifiGuideViewController::view_did_load() {
    // The handlers below rely on agent_ and utils_ being set here. devId, isLoginByID and
    // isChangePwd must have their values before this runs, as the texts and the checkbox are
    // chosen from them.
    agent_ = app_.agent();
    utils_ = app_.utils();
    showList_ = false;
    isTimer_ = false;
    isEnabled_ = false;
    wifiList_.clear();
    // The agent's title colour is optional; white stands in when there is none.
    const QColor title =
        agent_->button_title_color() ? toQColor(*agent_->button_title_color()) : QColor(Qt::white);
    btnBack_->set_title(ui().qtext("mcs_back"));
    btnRefresh_->set_title(ui().qtext("mcs_refresh"));
    for (Button *b : {btnBack_, btnRefresh_}) {
        b->set_title_color(title);
        b->set_font(system_font(15, true));
    }
    lbTitle_->setText(ui().qtext("mcs_action_config_wifi"));
    tfId_->setText(QString::fromStdString(devId));
    tfTitles_->setText(ui().qtext("mcs_device_id") + " : ");
    btnChange_->set_title(ui().qtext("mcs_apply"));
    btnNext_->set_title(ui().qtext("mcs_action_skip"));
    tfWifiPwd_->setPlaceholderText(ui().qtext("mcs_please_input_password"));
    tfWifiName_->setPlaceholderText(ui().qtext("mcs_not_select"));
    tvWifiGuide_->setText(ui().qtext("mcs_prompt_config_wifi"));
    // The "do not remind" box belongs to the sign-in path alone. It starts unticked, and its state
    // is stored only on leaving.
    btnCheck_->setVisible(isLoginByID);
    lbNotice_->setVisible(isLoginByID);
    if (isLoginByID) {
        lbNotice_->setText(ui().qtext("mcs_donot_remind"));
        btnCheck_->set_background_image(ui().image_named("selectOff.png"));
        isChecked_ = false;
        status(ui().qtext("mcs_login_sucess"), boards::kGreen);
    } else {
        status(ui().qtext(isChangePwd ? "mcs_state_modify_pass_success" : "mcs_state_add_device_success"),
               boards::kGreen);
    }
}

void WifiGuideViewController::status(const QString &text, QColor color) {
    form::setInfo(lbStatus_, text, color);
}

void WifiGuideViewController::spin(ActivityIndicator *which, bool on) {
    if (on) {
        which->show();
        // Raised each time it is shown, because the backdrop or the panel may have been raised
        // above it since.
        which->raise();
        which->start_animating();
    } else {
        which->stop_animating();
        which->hide();
    }
}

void WifiGuideViewController::setShowList(bool on) {
    showList_ = on;
    listBackdrop_->setVisible(on);
    listView_->setVisible(on);
    if (on) {
        // The order of the raises sets the stacking: backdrop over the guide, panel over the
        // backdrop, and a running spinner on top of both.
        listBackdrop_->raise();
        listView_->raise();
        if (getWifilist_->is_animating()) getWifilist_->raise();
    }
}

// Wraps a handler for use as a request callback. The weak pointer lets a pending request outlive
// the controller without keeping it alive. left_ is tested on arrival and again inside the closure
// given to pause_, since the screen may be left between the two.
std::function<void(const MJsonMsgPtr &)> WifiGuideViewController::reply(
    void (WifiGuideViewController::*handler)(const MJsonMsgPtr &)) {
    std::weak_ptr<WifiGuideViewController> weak = self();
    return [weak, handler](const MJsonMsgPtr &m) {
        auto me = weak.lock();
        if (!me || me->left_) return;
        me->pause_.deliver([me, handler, m] {
            if (!me->left_) (me.get()->*handler)(m);
        });
    };
}

// Does one of three things by state: asks the camera to switch on while isEnabled_ is false, hides
// the list if it is showing, or otherwise opens it and starts a scan.
void WifiGuideViewController::btnChoose() {
    if (!isEnabled_) {
        spin(getWifilist2_, true);
        status(ui().qtext("mcs_connecting"), boards::kGreen);
        lock_.lock();
        // A negative result is treated as a failed answer: the handler runs at once with null,
        // which releases the lock and shows the error.
        if (utils_->ccm_net_set(devId, wifi::switchOnText(),
                                reply(&WifiGuideViewController::onSetEnabledDone)) < 0)
            onSetEnabledDone(nullptr);
    } else if (showList_) {
        setShowList(false);
    } else {
        // The first query goes out a scan period from now.
        stopScan();
        getWifilist_timer = timers_.every(kScanMs, [this] { btnRefreshTimer(); });
        spin(getWifilist_, true);
        // Held across scan ticks until onFreshNetworkDone gets a list with networks in it, or
        // until leave().
        lock_.lock();
        setShowList(true);
    }
}

void WifiGuideViewController::onSetEnabledDone(const MJsonMsgPtr &msg) {
    lock_.unlock();
    spin(getWifilist2_, false);
    json_object *data = msg ? msg->data() : nullptr;
    // Success means the answer has data and no "code" under its "ret". isEnabled_ then stays true,
    // so the repeated btnChoose() call, like later taps, passes the request by and goes on to the
    // list.
    if (data && !nonEmpty(child(child(data, "ret"), "code"))) {
        isEnabled_ = true;
        btnChoose();
    } else {
        isEnabled_ = false;
        status(ui().qtext("mcs_access_server_failed"), boards::kRed);
    }
}

void WifiGuideViewController::btnRefreshTimer() {
    // Marks the query as part of the scan, for which btnChoose has already taken the lock and
    // started the spinner. btnRefresh clears the flag, and its query then takes and releases both
    // by itself.
    isTimer_ = true;
    onFreshNetwork();
}

void WifiGuideViewController::btnRefresh() {
    isTimer_ = false;
    onFreshNetwork();
}

void WifiGuideViewController::onFreshNetwork() {
    if (!isTimer_) {
        spin(getWifilist_, true);
        lock_.lock();
    }
    if (utils_->ccm_net_get_wifi(devId, 1, reply(&WifiGuideViewController::onFreshNetworkDone)) < 0)
        onFreshNetworkDone(nullptr);
}

void WifiGuideViewController::onFreshNetworkDone(const MJsonMsgPtr &msg) {
    if (!isTimer_) {
        spin(getWifilist_, false);
        lock_.unlock();
    }
    const wifi::WifiState state = wifi::readState(msg ? msg->data() : nullptr);
    if (!state.hasEntry) return;  // the list keeps its rows
    wifiList_ = wifi::networkList(state);
    // An empty list leaves the scan timer running, so the next tick asks again. The first list
    // with a network in it ends the scan and gives back the lock from btnChoose.
    if (!wifiList_.empty() && isTimer_) {
        stopScan();
        spin(getWifilist_, false);
        lock_.unlock();
    }
    table_->reload_data();
}

// A zero id means no timer is running, so a second call does nothing. stopPoll works the same way,
// and checkWifiConfigDone also reads its id to tell whether the poll is still on.
void WifiGuideViewController::stopScan() {
    if (getWifilist_timer) timers_.cancel(getWifilist_timer);
    getWifilist_timer = 0;
}

void WifiGuideViewController::stopPoll() {
    if (setWifiTime) timers_.cancel(setWifiTime);
    setWifiTime = 0;
}

TableCell *WifiGuideViewController::cell_for_row(TableView &, IndexPath path) {
    auto *cell = new TableCell();
    cell->set_reuse_identifier("Cell");
    cell->set_accessory(TableCell::Accessory::disclosure);
    if (path.row >= 0 && size_t(path.row) < wifiList_.size())
        cell->text_label()->setText(QString::fromStdString(wifiList_[size_t(path.row)]));
    return cell;
}

QString WifiGuideViewController::title_for_header(TableView &, int) {
    return ui().qtext("mcs_select_network");
}

void WifiGuideViewController::table_did_select_row(TableView &, IndexPath path) {
    selectRow(path.row);
}

void WifiGuideViewController::selectRow(int row) {
    // A row that is no longer in the list is ignored and leaves the panel open.
    if (row < 0 || size_t(row) >= wifiList_.size()) return;
    // Only fills in the field; nothing goes to the camera until btnChange, which reads the field's
    // text, so a typed name works as well as a chosen one.
    tfWifiName_->setText(QString::fromStdString(wifiList_[size_t(row)]));
    setShowList(false);
}

void WifiGuideViewController::btnReturn() {
    setShowList(false);
    // The placeholder shows only while the field is empty, so a name chosen earlier stays as it
    // is.
    tfWifiName_->setPlaceholderText(ui().qtext("mcs_not_select"));
}

void WifiGuideViewController::btnChange() {
    const std::string name = tfWifiName_->text().toStdString();
    // Refused before the lock and the spinner are touched, so there is nothing to undo. An empty
    // password is let through to configText.
    if (name.empty()) {
        status(ui().qtext("mcs_not_select"), boards::kRed);
        return;
    }
    const std::string text = wifi::configText(name, tfWifiPwd_->text().toStdString());
    spin(getWifilist2_, true);
    // Stays held through the whole poll; checkWifiConfigDone releases it on joining or giving up,
    // and leave() if the user skips.
    lock_.lock();
    status(ui().qtext("mcs_request_send"), boards::kGreen);
    if (utils_->ccm_net_set(devId, text, reply(&WifiGuideViewController::btnInfo)) < 0) btnInfo(nullptr);
}

void WifiGuideViewController::btnInfo(const MJsonMsgPtr &) {
    // Whatever the camera said: ask it until it tells.
    stopPoll();
    // The old poll is stopped first, so applying again leaves one timer, with its count starting
    // from zero.
    setWifiTime = timers_.every(kPollMs, [this] { checkWifiConfig(); });
    overTime_ = 0;
}

void WifiGuideViewController::checkWifiConfig() {
    // A query that fails at once still reaches the handler, so it counts toward the limit and the
    // poll can't go on for ever.
    if (utils_->ccm_net_get_wifi(devId, 1, reply(&WifiGuideViewController::checkWifiConfigDone)) < 0)
        checkWifiConfigDone(nullptr);
}

void WifiGuideViewController::checkWifiConfigDone(const MJsonMsgPtr &msg) {
    // An answer that comes after the asking ended (joined, or given up) changes nothing.
    if (!setWifiTime) return;
    // Grows by 5 with each answer, failed ones included. The test is strict: were the limit 20,
    // the fourth answer would still be read and the fifth, at 25, would give up.
    overTime_ += 5;
    if (overTime_ > kPollLimitSeconds) {
        MLOG_T(4, "info: camera[%s] did not join its network within %d s. %s:%d\n", devId.c_str(),
               int(kPollLimitSeconds), MLOG_AT);
        stopPoll();
        lock_.unlock();
        spin(getWifilist2_, false);
        status(ui().qtext("mcs_access_server_failed"), boards::kRed);
        return;
    }
    json_object *data = msg ? msg->data() : nullptr;
    // Returning here, or at the test below, leaves the timer running, so the camera is asked again
    // on the next tick.
    if (wifi::answerFailed(data)) return;
    const wifi::WifiState state = wifi::readState(data);
    // Joined means the answer has an entry, names a network and gives its state as "ok"; anything
    // less counts as not yet.
    if (!state.hasEntry || state.ssid.empty() || state.stat != "ok") return;
    MLOG_T(4, "info: camera[%s] joined its network after %d s. %s:%d\n", devId.c_str(), int(overTime_),
           MLOG_AT);
    stopPoll();
    lock_.unlock();
    spin(getWifilist2_, false);
    status(ui().qtext("mcs_set_successfully"), boards::kGreen);
    std::weak_ptr<WifiGuideViewController> weak = self();
    // Keeps the success text up for kRestMs before leaving. The closure is handed to the
    // controller's own pause_, so a strong pointer in it could keep the controller alive.
    pause_.start(kRestMs, [weak] {
        auto me = weak.lock();
        if (!me) return;
        // Whichever screen opened the guide is told, if it still exists. The last argument, true
        // here and false in btnNext, tells a finished setup from a skipped one.
        me->leave([](WifiGuideViewController &g) {
            if (g.isLoginByID) {
                g.storeChecked();
                if (auto login = g.loginView.lock()) login->finishGuide(g.isChangePwd, true);
            } else if (auto add = g.addView.lock()) {
                add->finishGuide(true, g.isChangePwd, true);
            }
        });
    });
}

void WifiGuideViewController::btnNext() {
    leave([](WifiGuideViewController &g) {
        if (g.isLoginByID) {
            // Stored before the sign-in screen is looked up, so the choice is kept even if that
            // screen is gone.
            g.storeChecked();
            auto login = g.loginView.lock();
            if (!login) return;
            if (!g.isChangePwd)
                login->idLoginGuideDone();
            else
                login->finishGuide(true, false);
        } else if (auto add = g.addView.lock()) {
            add->finishGuide(true, g.isChangePwd, false);
        }
    });
}

void WifiGuideViewController::btnCheck() {
    // Changes only the flag and the picture; storeChecked() saves it on the way out.
    isChecked_ = !isChecked_;
    btnCheck_->set_background_image(ui().image_named(isChecked_ ? "selectOn.png" : "selectOff.png"));
}

void WifiGuideViewController::storeChecked() {
    // The device id is itself the key, so each camera has its own setting.
    ui().platform().defaults().set_bool(devId, isChecked_);
}

// The common way out. left_ is set first, so answers that arrive during the dismissal are dropped
// by reply(), and both timers stop before the screen goes. done runs from the dismissal's
// completion, and only if the controller still exists.
void WifiGuideViewController::leave(std::function<void(WifiGuideViewController &)> done) {
    left_ = true;
    stopScan();
    stopPoll();
    // Runs whether or not a lock is held: after a successful join checkWifiConfigDone has already
    // released it, while a skip may come in the middle of a request.
    lock_.unlock();
    std::weak_ptr<WifiGuideViewController> weak = self();
    dismiss(true, [weak, done = std::move(done)] {
        if (auto me = weak.lock()) done(*me);
    });
}

}  // namespace ipc
