/*
 * Shows the account's cameras as grid cells and turns taps, long presses, menu picks and pushed
 * messages into segues, agent requests and cell updates. Cells are built from the agent's device
 * list; pushed messages and new pictures then change single cells, found by camera id. The current
 * camera id, curDevID_, links a press to what follows: it decides which cell shows the loading
 * indicator, goes to the next screen in prepare_for_segue and names the camera to delete.
 * view_will_appear registers for pushes and leaveSession ends that, clearing active_ first so that
 * late list and message callbacks return early.
 */
#include "app/ipc/screens/IPCListViewController.h"

#include <strings.h>

#include <cctype>

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "app/ipc/screens/AppDelegate.h"
#include "app/ipc/screens/GuideViewController.h"
#include "app/ipc/screens/IPCAddDevicesViewController.h"
#include "app/ipc/screens/LoginViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/settings/DeviceSettingsViewController.h"
#include "app/ipc/settings/IPCConfigViewController.h"
#include "app/ipc/settings/IPCNetworkViewController.h"
#include "app/ipc/settings/IPCSettingsViewController.h"
#include "app/ipc/settings/SettingsForms.h"
#include "mcore/printf_ex.h"
#include "platform/ui/animation.h"
#include "platform/ui/services.h"

PRINTF_EX_MODULE("app.ipc.screens.IPCListViewController")

namespace ipc {

using namespace platform::ui;

namespace {
bool ieq(const std::optional<std::string> &a, const char *b) {
    // An unset optional equals nothing, so a camera without a state is neither "online" nor
    // "InvalidAuth". Letter case does not count.
    return a && strcasecmp(a->c_str(), b) == 0;
}
}  // namespace

IPCListViewController::IPCListViewController(Ui &ui, AppDelegate &app)
    : ViewController(ui, "IPCListViewController"), app_(app), timers_(ui.loop()) {}

IPCListViewController::~IPCListViewController() {
    // Observers are registered under the raw this pointer, so they have to go before the object
    // does.
    ui().platform().notifications().remove_observer(this);
    // retireWindow's timer captures this, so no timer may outlive the screen.
    timers_.cancel_all();
    if (msgSoundID_) ui().services().sounds->dispose(msgSoundID_);
}

std::shared_ptr<IPCListViewController> IPCListViewController::self() {
    // Works only while a shared_ptr owns the screen, so not in the constructor or destructor.
    return std::static_pointer_cast<IPCListViewController>(shared_from_this());
}

std::string IPCListViewController::mmqKey() const {
    // Registration and unregistration both take their key from here. It is read from the defaults
    // at each call, so the two match as long as "srvSpv" keeps its value in between.
    return ui().platform().defaults().get_bool("srvSpv") ? "ccm_msg" : "ccm_message";
}

View *IPCListViewController::load_view() {
    const QSize s = ui().screen_size();
    auto *v = new View(QRect(QPoint(0, 0), s), nullptr);
    v->set_background(QColor(24, 28, 34));
    viewBar_ = new View(QRect(0, 0, s.width(), kBarHeight), v);
    viewBar_->set_background(QColor(30, 42, 56));
    set_autoresizing(viewBar_, flexible_width);
    btnVideoSize_ = new Button(QRect(4, 4, 40, 36), viewBar_);
    btnVideoSize_->set_title(QString::fromUtf8("\u2630"));
    btnVideoSize_->set_font(system_font(20));
    btnVideoSize_->set_title_color(Qt::white);
    btnVideoSize_->set_action([this] { onVideoSizeBtn(); });
    // The title fills the space between the buttons. At a width of 320 it spans x 48 to 220, the
    // add button starts at 222 and the exit button at 266.
    lblTitle_ = make_label(viewBar_, QRect(48, 0, s.width() - 148, kBarHeight), ui().qtext("mcs_my_devices"),
                           17, Qt::white, Qt::AlignCenter, true);
    set_autoresizing(lblTitle_, flexible_width);
    addDevicesButton_ = new Button(QRect(s.width() - 98, 4, 40, 36), viewBar_);
    addDevicesButton_->set_title("+");
    addDevicesButton_->set_font(system_font(24, true));
    addDevicesButton_->set_title_color(Qt::white);
    addDevicesButton_->set_action([this] { onAddDeviceBtn(); });
    set_autoresizing(addDevicesButton_, flexible_left_margin);
    btnExit_ = new Button(QRect(s.width() - 54, 7, 50, 30), viewBar_);
    btnExit_->set_font(system_font(14));
    btnExit_->set_title_color(Qt::white);
    btnExit_->set_border(1, QColor(255, 255, 255, 140));
    btnExit_->set_corner_radius(5);
    btnExit_->set_action([this] { onBackBtn(); });
    set_autoresizing(btnExit_, flexible_left_margin);

    // Later siblings stand above earlier ones, so the indicator, the status label and the debug
    // fields, created after the grid, are drawn over it.
    grid_ = new Tessaro(ui(), QRect(0, kBarHeight, s.width(), s.height() - kBarHeight), v);
    set_autoresizing(grid_, flexible_width | flexible_height);
    actind_ = new ActivityIndicator(ui().loop(), ActivityIndicator::white_large, v);
    actind_->setGeometry(s.width() / 2 - 18, s.height() / 2 - 18, 37, 37);
    actind_->hide();
    // Below the hint bubble (10, 50, 160, 250).
    lblStatus_ = make_label(v, QRect(20, 320, s.width() - 40, 48), QString(), 15, Qt::white, Qt::AlignCenter);
    lblStatus_->setWordWrap(true);
    lblStatus_->hide();
    // The debug fields under the top bar.
    auto field = [&](const QRect &frame, const QString &placeholder, void (IPCListViewController::*done)()) {
        auto *f = new QLineEdit(v);
        f->setGeometry(frame);
        f->setFont(system_font(14));
        f->setPlaceholderText(placeholder);
        f->setStyleSheet("QLineEdit { background: white; color: black; }");
        QObject::connect(f, &QLineEdit::editingFinished, [this, done] { (this->*done)(); });
        f->hide();
        return f;
    };
    txtProtocol_ =
        field(QRect(8, kBarHeight + 4, 148, 28), "protocol", &IPCListViewController::onProfileInputDone);
    txtFps_ = field(QRect(164, kBarHeight + 4, 148, 28), "fps", &IPCListViewController::onFpsInputDone);
    v->add_gesture(std::make_unique<TapGesture>(1, [this](TapGesture &) { removeGuideBoard(); }));
    return v;
}

void IPCListViewController::view_did_load() {
    // Taken before the grid gets its data source below, because the data source methods read the
    // device list through agent_.
    agent_ = app_.agent();
    utils_ = app_.utils();
    addDevicesButton_->setVisible(!isLoginByDevID);
    onDelete_ = false;
    active_ = true;
    btnExit_->set_title(ui().qtext("mcs_exit"));
    viewBar_->add_gesture(std::make_unique<LongPressGesture>(ui().loop(), [this](LongPressGesture &g) {
        // Acting on the ended state alone makes one long press toggle the fields once, however
        // many states the gesture reports.
        if (g.state() == Gesture::ended) toggleDebugFields();
    }));
    grid_->setCellMargin(4);
    grid_->setAspectRatio(16.0f / 9.0f);
    grid_->setLayoutStyle(0);
    grid_->setDataSource(this);
    grid_->setDelegate(this);
    // The long-press bar hid (an item, a press elsewhere, leaving): its camera is no longer
    // the current one, unless its deletion is being confirmed.
    editMenu_.on_hide = [this] {
        // The delete confirmation reads curDevID_ only when its button is pressed, which is after
        // the bar has gone, so the id has to survive the hiding.
        if (!onDelete_) setCurDevID("");
    };
    txtProtocol_->hide();
    txtFps_->hide();
    // A camera deleted on its settings page is out of the device list already: its cell goes.
    std::weak_ptr<IPCListViewController> weak = self();
    // The handler holds a weak pointer, so the observation does not keep the screen alive.
    ui().platform().notifications().add_observer(this, kDeletedDeviceNotification,
                                                 [weak](const platform::Notification &) {
                                                     auto me = weak.lock();
                                                     if (me && me->active_) me->grid_->resetGridView();
                                                 });
    if (isLoginByDevID) reloadGridView();
}

void IPCListViewController::view_will_disappear(bool) {
    editMenu_.set_visible(false);
}

void IPCListViewController::view_will_appear(bool) {
    const bool landscape = ui().orientation() == Orientation::landscape_left ||
                           ui().orientation() == Orientation::landscape_right;
    // Gives 2 on an upright phone, 3 on a phone in landscape or an upright tablet, and 4 on a
    // tablet in landscape. The orientation is read only when the screen appears.
    grid_->setLineCounts((ui().is_tablet() ? 3 : 2) + (landscape ? 1 : 0));
    std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
    // A missing configuration or a profile above 4 counts as 0, for which updateVideoOptions marks
    // the 640 x 360 row.
    const uint32_t profile = conf && conf->profile_id <= 4 ? conf->profile_id : 0;
    updateVideoOptions(int32_t(profile));
    txtProtocol_->hide();
    txtFps_->hide();
    lblStatus_->hide();
    // Back on the list, the tapped camera's action is over (played, or failed to): its cell's
    // indicator stops with it.
    if (!onDelete_) setCurDevID("");
    // Coming back to a list that already has cameras asks for nothing. The first appearance and an
    // empty list both go on to register, and the indicator runs until TAVU_DeviceList stops it.
    if (!isFirstAppear && agent_->devList().counts() != 0) return;
    isFirstAppear = false;
    actind_->show();
    actind_->start_animating();
    // leaveSession unregisters only when this flag is set.
    registered_ = true;
    agent_->TAVU_RegMMQ(mmqKey(), std::nullopt, std::nullopt, self());
}

void IPCListViewController::TAVU_DeviceList(MDeviceList &list) {
    if (!active_) return;
    // Lists also arrive after a reload, which does not start this indicator, so it is stopped only
    // when it runs.
    if (actind_->is_animating()) {
        actind_->stop_animating();
        actind_->hide();
    }
    // Only the empty case touches the label. A list with cameras relies on view_will_appear or
    // setupPageControl having hidden it before.
    if (list.counts() == 0) {
        lblStatus_->setText(ui().qtext("mcs_device_list_empty"));
        lblStatus_->show();
        createGuideBoard();
    }
    grid_->resetGridView();
    // Ends the refresh that upReflesh began when the user pulled the grid. It is called for other
    // lists too.
    grid_->endRefresh();
}

void IPCListViewController::reloadGridView() {
    setupPageControl();
}

void IPCListViewController::setupPageControl() {
    // While a listing is under way no second request goes out and the status text stays as it is.
    if (agent_->getDevicesListing()) return;
    lblStatus_->hide();
    agent_->TAVU_ReloadDeviceListWithRef(self());
}

void IPCListViewController::upReflesh(Tessaro &, int64_t) {
    reloadGridView();
}

int64_t IPCListViewController::numberOfCellsInGridView(Tessaro &) {
    // agent_ is null until view_did_load has run, and the grid counts as empty until then.
    return agent_ ? agent_->devList().counts() : 0;
}

std::string IPCListViewController::thumbnailPath(const std::string &sn) const {
    // The id goes into the path unchecked, so a caller must test it with isSafePathComponent
    // first, as cellAtIndex does.
    return ui().platform().paths().documents() + "/" + TAVUAgent::kThumbnailFolder + "/" + sn + ".jpg";
}

TessaroCell *IPCListViewController::cellAtIndex(Tessaro &, int64_t index) {
    auto *cell = new IPCGridViewCell(ui(), QRect());
    MDevicePtr dev = agent_->devList().getDeviceByIndex(int32_t(index));
    // An index without a camera still yields a cell, a blank one, rather than null.
    if (!dev) return cell;
    const std::string sn = dev->serialNumber.value_or("");
    cell->setDevID(sn);
    cell->setNick(dev->nick);
    cell->setStatus(dev->status());
    // A rebuilt cell takes its loading mark from curDevID_, so the mark survives a grid reset. The
    // test for an empty id keeps a camera without a serial number from matching an unset
    // curDevID_.
    cell->setLoading(!sn.empty() && strcasecmp(curDevID_.c_str(), sn.c_str()) == 0);
    cell->setAlarmCounts(int32_t(dev->getUnreadMsgIDCounts()));
    QImage thumb;
    if (isSafePathComponent(sn) && QFileInfo::exists(QString::fromStdString(thumbnailPath(sn))))
        thumb = QImage(QString::fromStdString(thumbnailPath(sn)));
    // A missing file, an id unfit for a path and a file that does not decode all leave the image
    // null and end here with the logo.
    if (thumb.isNull()) thumb = ui().image_named("camera_logo.png");
    cell->backgroundView()->set_image(thumb);
    return cell;
}

// Searches the cells the grid holds now, ignoring letter case, and returns null when none matches.
// An empty id would match a cell without a serial number, which is why setCurDevID tests for empty
// first.
IPCGridViewCell *IPCListViewController::getCellByDevID(const std::string &sn) const {
    if (!grid_ || !grid_->scrollView()) return nullptr;
    for (TessaroCell *c : grid_->cells()) {
        auto *cell = dynamic_cast<IPCGridViewCell *>(c);
        if (cell && strcasecmp(cell->devID().c_str(), sn.c_str()) == 0) return cell;
    }
    return nullptr;
}

void IPCListViewController::setCurDevID(const std::string &sn) {
    // The old cell is switched off before the new one is switched on, so setting the same id again
    // leaves its indicator running. An empty id only switches off.
    if (!curDevID_.empty())
        if (IPCGridViewCell *c = getCellByDevID(curDevID_)) c->setLoading(false);
    curDevID_ = sn;
    if (!sn.empty())
        if (IPCGridViewCell *c = getCellByDevID(sn)) c->setLoading(true);
}

void IPCListViewController::refreshSrceen(const std::string &sn) {
    MDevicePtr dev = agent_->devList().getDevice(sn);
    IPCGridViewCell *cell = getCellByDevID(sn);
    // Changes the one cell in place instead of resetting the grid. Without a camera, a cell or a
    // picture nothing happens.
    if (dev && cell && dev->img) cell->backgroundView()->set_image(to_qimage(*dev->img));
}

void IPCListViewController::didSelectCell(Tessaro &, TessaroCell &cell, int64_t) {
    auto *c = dynamic_cast<IPCGridViewCell *>(&cell);
    if (c) tapCamera(c->devID());
}

// Goes by the state in the device list, not the one the cell shows. "online" opens the camera,
// "InvalidAuth" leads to a place to enter the password again, and any other state, or none,
// ignores the tap.
void IPCListViewController::tapCamera(const std::string &sn) {
    MDevicePtr dev = agent_->devList().getDevice(sn);
    if (!dev) return;
    if (ieq(dev->status(), "online")) {
        setCurDevID(sn);
        // The sender has to be an int64_t exactly: prepare_for_segue reads it with
        // any_cast<int64_t>, which gives null for a plain int, and then no tab would be selected.
        perform_segue("VideoAndSetting", int64_t(0));
    } else if (ieq(dev->status(), "InvalidAuth")) {
        setCurDevID(sn);
        if (app_.isLoginByID()) {
            // Leave the session as the exit does (unregister, so that the agent signs out and no
            // alarm sounds any more), then hand the camera id to the sign-in screen.
            std::weak_ptr<LoginViewController> login = loginView;
            // The callback runs after the list has closed, so it copies sn, which may refer into a
            // cell, and holds the sign-in screen weakly.
            onBackBtnThen([login, sn] {
                if (auto l = login.lock()) {
                    l->txtUser()->setText(QString::fromStdString(sn));
                    l->txtPassword()->clear();
                }
            });
        } else {
            // Sender 0 makes isAdd false, so the screen opens for the existing camera, whose id it
            // gets from the curDevID_ set above.
            perform_segue("addDevices", int64_t(0));
        }
    }
}

// Builds the bar from menuTitlesFor and binds each key to a menu method. In a cell 84 pixels high
// the bar points at y = min(90, 84 - 24) = 60; from a height of 114 on it stays at 90.
void IPCListViewController::didLongPressCell(Tessaro &, TessaroCell &cell, int64_t) {
    auto *c = dynamic_cast<IPCGridViewCell *>(&cell);
    if (!c) return;
    // Each item acts on this cell's camera, whatever was pressed before: a new long press
    // draws a new bar for its own camera.
    const std::string sn = c->devID();
    std::vector<MenuItem> items;
    for (const std::string &key : menuTitlesFor(sn)) {
        void (IPCListViewController::*act)() = nullptr;
        if (key == "mcs_play") act = &IPCListViewController::menuPlay;
        if (key == "mcs_messages") act = &IPCListViewController::menuMessages;
        if (key == "mcs_playback") act = &IPCListViewController::menuPlayback;
        if (key == "mcs_settings") act = &IPCListViewController::menuSettings;
        if (key == "mcs_delete") act = &IPCListViewController::menuDelete;
        // A key without a method gets no item, so a new key in menuTitlesFor needs a line above as
        // well.
        if (!act) continue;
        items.push_back(MenuItem{ui().qtext(key), [this, sn, act] {
                                     // Hiding the bar clears curDevID_ through on_hide, so the
                                     // item sets its own camera again before the method reads it.
                                     setCurDevID(sn);
                                     (this->*act)();
                                 }});
    }
    editMenu_.set_items(std::move(items));
    // The bar points down at (60, 90) of the cell, but no lower than the top of its caption
    // strip: it stands over the pictures, clear of the captions of its row.
    editMenu_.set_target(QRect(60, std::min(90, c->height() - IPCGridViewCell::kStripHeight), 1, 1), c);
    editMenu_.set_visible(true);
    // Comes last because, should an older bar be hidden on the way, on_hide clears the id.
    setCurDevID(sn);
}

// Chooses the items by state and firmware. Settings are offered in each case, deletion only when
// the user did not sign in with a camera id.
std::vector<std::string> IPCListViewController::menuTitlesFor(const std::string &sn) const {
    std::vector<std::string> keys;
    MDevicePtr dev = agent_->devList().getDevice(sn);
    const bool canDelete = !app_.isLoginByID();
    auto withDelete = [&](std::vector<std::string> k) {
        if (canDelete) k.push_back("mcs_delete");
        return k;
    };
    if (!dev) return withDelete({"mcs_play", "mcs_settings"});
    // A known state other than online leaves settings and perhaps delete. An unset state goes on
    // to the firmware test like an online camera.
    if (dev->status() && !ieq(dev->status(), "online")) return withDelete({"mcs_settings"});
    const auto &fw = dev->firmwareVersion;
    // This compares text, not numbers, which gives version order as long as the fields are padded
    // to the same width. "13.03.22.17.02" passes, while "13.03.21.99.99" fails at the third field,
    // where '1' is below '2'.
    if (fw && strcasecmp(fw->c_str(), kMinAllItemsFirmware) >= 0)
        return withDelete({"mcs_play", "mcs_messages", "mcs_playback", "mcs_settings"});
    return withDelete({"mcs_play", "mcs_settings"});
}

void IPCListViewController::menuPlay() {
    // tapCamera gets curDevID_ itself by reference, so setCurDevID assigns the string to itself
    // there, which std::string allows.
    if (getCellByDevID(curDevID_)) tapCamera(curDevID_);
}

void IPCListViewController::menuMessages() {
    MDevicePtr dev = agent_->devList().getDevice(curDevID_);
    if (getCellByDevID(curDevID_) && dev && ieq(dev->status(), "online")) {
        app_.curr_snDev = curDevID_;
        perform_segue("VideoAndSetting", int64_t(1));
    }
    // Cleared only after the segue, because prepare_for_segue copies curDevID_ into the
    // application state.
    setCurDevID("");
}

void IPCListViewController::menuPlayback() {
    MDevicePtr dev = agent_->devList().getDevice(curDevID_);
    if (active_ && dev && ieq(dev->status(), "online")) perform_segue("VideoAndSetting", int64_t(1));
    setCurDevID("");
}

void IPCListViewController::menuSettings() {
    // Opens the third tab whatever the camera's state. The id stays set until the list appears
    // again.
    perform_segue("VideoAndSetting", int64_t(2));
}

void IPCListViewController::menuDelete() {
    // Raised before the alert exists, so that neither the hiding bar nor view_will_appear clears
    // the id of the camera to delete.
    onDelete_ = true;
    deleteAlert_ = AlertView::create(ui(), ui().qtext("mcs_are_you_sure_delete"), QString(), nullptr,
                                     ui().qtext("mcs_cancel"), {ui().qtext("mcs_delete")});
    deleteAlert_->set_tag(kDeleteAlertTag);
    std::weak_ptr<IPCListViewController> weak = self();
    deleteAlert_->on_click = [weak](int button) {
        if (auto me = weak.lock()) me->deleteAlertClosed(button);
    };
    deleteAlert_->show();
    // The camera's picture cache stays until the deletion was confirmed and succeeded.
}

void IPCListViewController::deleteAlertClosed(int button) {
    // Button 0 is cancel. After a confirmed delete curDevID_ is left set on purpose:
    // TAVU_DelDeviceDone carries only a flag and learns the camera from it.
    if (button != 0 && !curDevID_.empty())
        agent_->TAVU_DelDevice(curDevID_, self());
    else
        setCurDevID("");
    onDelete_ = false;
    deleteAlert_.reset();
}

void IPCListViewController::TAVU_DelDeviceDone(bool ok) {
    const std::string sn = curDevID_;
    // The camera must still be listed, so a late or repeated answer for one already gone removes
    // nothing.
    if (active_ && !sn.empty() && ok && agent_->devList().getDevice(sn)) {
        // The entry goes first, so that the reset grid is built without it.
        agent_->devList().delDevice(sn);
        grid_->resetGridView();
        // Only a name fit for a path component names the cache folder; anything else touches no file.
        if (isSafePathComponent(sn)) {
            const QString dir = QString::fromStdString(ui().platform().paths().home() + "/tmp/" + sn);
            if (QFileInfo(dir).isDir()) QDir(dir).removeRecursively();
        }
    }
    // Runs on failure as well, which stops the cell's indicator and leaves the camera in the list.
    setCurDevID("");
}

void IPCListViewController::TAVU_MMQInfo(const AlarmInfoPtr &info) {
    if (!active_ || !info) return;
    const uint64_t tick = uint64_t(ui().platform().clock().monotonic_ms());
    IPCGridViewCell *cell = getCellByDevID(info->sn);
    MDevicePtr dev = agent_->devList().getDevice(info->sn);
    // A message for a camera without a cell ends here, before any sound or count.
    if (!cell) return;
    // The state comes from the message itself, but the nick from the device list.
    if (info->type == "device" && info->code == "info") {
        if (!info->status.empty()) cell->setStatus(info->status);
        if (dev) cell->setNick(dev->nick);
    }
    if (info->msg_id != 0) {
        // With the last alert at 5000, a message at 5900 stays silent and one at 6000 sounds. The
        // first message has no earlier tick and passes. The clock is monotonic, so the unsigned
        // difference does not wrap.
        if (!lastMsgNotificationTick_ || tick - *lastMsgNotificationTick_ >= uint64_t(kAlertSpacingMs)) {
            // Loaded for each alert, so a changed setting counts from the next one. Without a
            // configuration, sound and vibration are on and the ring is 0.
            std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
            SoundService &sounds = *ui().services().sounds;
            if (!conf || !conf->dis_audio) {
                // The previous sound is released before a new one is made, so the screen holds at
                // most one. Ring 3 would look for "msg3" as an mp3; if there is none, msgSoundID_
                // stays 0 and nothing plays.
                if (msgSoundID_) sounds.dispose(msgSoundID_);
                msgSoundID_ = 0;
                const std::string name = "msg" + std::to_string(conf ? conf->ring : 0);
                if (auto path = ui().platform().paths().resource_path(name, "mp3")) {
                    msgSoundID_ = sounds.create_sound(*path);
                    if (msgSoundID_) sounds.play(msgSoundID_);
                }
            }
            if (!ui().is_tablet() && !(conf && conf->dis_vibrate)) sounds.vibrate();
            // Recorded even when sound and vibration are both off.
            lastMsgNotificationTick_ = tick;
        }
        // The highest id only rises, so a message that arrives out of order does not lower it. The
        // unread count below is read after this change.
        if (dev && info->msg_id > dev->maxMsgID()) dev->setMaxMsgID(info->msg_id);
    }
    if (dev) cell->setAlarmCounts(int32_t(dev->getUnreadMsgIDCounts()));
}

void IPCListViewController::onBackBtn() {
    onBackBtnThen({});
}

void IPCListViewController::leaveSession() {
    MLOG_T(4, "info: leaving the device list (registered[%d]). %s:%d\n", int(registered_), MLOG_AT);
    // Cleared before the agent is called, so callbacks that arrive during or after the
    // unregistering find the screen inactive.
    active_ = false;
    // The flag keeps a second call from unregistering twice.
    if (registered_) agent_->TAVU_UnregMMQ(mmqKey(), std::nullopt, std::nullopt, self());
    registered_ = false;
    agent_->removeRegTask(self());
}

void IPCListViewController::onBackBtnThen(std::function<void()> closed) {
    removeGuideBoard();
    if (popView_) popView_->close();
    leaveSession();
    dismiss(true, std::move(closed));
}

void IPCListViewController::onAddDeviceBtn() {
    // The add-camera screen posts "addDev" when it leaves (and ends this observation then).
    platform::NotificationCenter &center = ui().platform().notifications();
    std::weak_ptr<IPCListViewController> weak = self();
    // Removing the old observation first leaves one handler however often the button is pressed,
    // and so one reload per "addDev".
    center.remove_observer(this, "addDev");
    center.add_observer(this, "addDev", [weak](const platform::Notification &) {
        if (auto me = weak.lock()) me->reloadGridView();
    });
    // Sender 1 makes isAdd true in prepare_for_segue.
    perform_segue("addDevices", int64_t(1));
}

void IPCListViewController::toggleDebugFields() {
    txtProtocol_->setVisible(txtProtocol_->isHidden());
    // Reads the state the line above has just set, so both fields show and hide together.
    txtFps_->setVisible(!txtProtocol_->isHidden());
    if (!txtProtocol_->isHidden()) {
        txtProtocol_->raise();
        txtFps_->raise();
    }
}

void IPCListViewController::onProfileInputDone() {
    // Return also ends editing, but leaves the cursor in the field; this takes the focus away.
    txtProtocol_->clearFocus();
}

void IPCListViewController::onFpsInputDone() {
    txtFps_->clearFocus();
}

namespace {
// The integer a text begins with (after blanks, with a sign); 0 when it begins with none.
int64_t leadingInteger(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t v = 0;
    // The cast matters because isdigit is undefined for negative char values. " -12ab" gives -12
    // and "30fps" gives 30.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        // Stopping here also keeps v from overflowing on a long run of digits.
        if (v > 1000000) break;  // far beyond any frame rate
    }
    return negative ? -v : v;
}
}  // namespace

int64_t IPCListViewController::getFPSValue(int64_t key, int64_t) {
    const std::string text = txtFps_ ? txtFps_->text().toStdString() : std::string();
    // "20fps" gives 20 and "30" gives 0. With "0", "-5" or plain words the field is ignored and
    // the budget below decides.
    if (!text.empty() && text != "fps" && leadingInteger(text) > 0) {
        const int64_t fps = leadingInteger(text);
        return fps >= 1 && fps <= 24 ? fps : 0;
    }
    // A kept 0 counts as no value, so the budget is asked for again at the next call.
    if (key != fpsKey_ || fpsValue_ == 0) {
        fpsKey_ = key;
        fpsValue_ = utils_->utils().TAVU_GetFpsBudget(1280, 720);
    }
    return fpsValue_ >= 1 && fpsValue_ <= 24 ? fpsValue_ : 0;
}

std::shared_ptr<ViewController> IPCListViewController::networkPage(bool alone) {
    auto page = std::make_shared<IPCNetworkViewController>(app_, TAVU_BuildNetworkRoot(ui()));
    page->isAlone = alone;
    page->listViewController = self();
    return page;
}

void IPCListViewController::beginConfig2(const std::string &sn) {
    // Set before the pages are built, since they work on the application's current camera.
    app_.curr_snDev = sn;
    auto w = std::make_unique<Window>(ui());
    if (ui().is_tablet()) {
        auto menu = std::make_shared<IPCConfigViewController>(app_, TAVU_BuildConfigRoot(app_));
        menu->listViewController = self();
        auto split = std::make_shared<SplitViewController>(ui());
        split->set_view_controllers({std::make_shared<NavigationController>(ui(), menu),
                                     std::make_shared<NavigationController>(ui(), networkPage(false))});
        w->set_root(split);
    } else {
        w->set_root(std::make_shared<NavigationController>(ui(), networkPage(true)));
    }
    // At most one extra window: a new one takes the place of the old.
    retireWindow();
    // retireWindow has to run before this assignment: assigning over a window still held here
    // would destroy it at once, perhaps inside one of its own touches.
    window_ = std::move(w);
    window_->make_key_and_visible();
}

void IPCListViewController::onSettingsView() {
    auto page = std::make_shared<IPCSettingsViewController>(app_, TAVU_BuildSettingsRoot(app_));
    page->listViewController = self();
    auto w = std::make_unique<Window>(ui());
    w->set_root(std::make_shared<NavigationController>(ui(), page));
    retireWindow();
    window_ = std::move(w);
    window_->make_key_and_visible();
}

void IPCListViewController::clearLoginPassword(const QString &placeholder) {
    if (auto login = loginView.lock()) {
        login->txtPassword()->clear();
        login->txtPassword()->setPlaceholderText(placeholder);
    }
}

void IPCListViewController::RestoreRootView() {
    // The list's window becomes key before the extra one is hidden.
    if (Window *own = window()) own->make_key_and_visible();
    retireWindow();
}

void IPCListViewController::retireWindow() {
    if (!window_) return;
    // This may run inside a touch on the window's own views: the window is hidden now and goes
    // with its controllers on the next pass of the loop.
    window_->hide();
    closedWindow_ = std::move(window_);
    // window_ is already empty by now, so extraWindow() reports none while the old window waits
    // for its end.
    timers_.after(0, [this] { closedWindow_.reset(); });
}

void IPCListViewController::updateVideoOptions(int32_t profile) {
    curProfileID_ = profile;
    auto mark = [&](bool on, const char *key) {
        return std::string(on ? "\xE2\x88\x9A " : "   ") + ui().text(key);
    };
    // The order of these rows is a contract with popover_picked, which knows them by index: rows 0
    // to 3 are profiles 1 to 4. Profile 0 marks the same row as 3.
    settingOptions_ = {mark(profile == 1, "mcs_small_160x90"), mark(profile == 2, "mcs_half_320x180"),
                       mark(profile == 3 || profile == 0, "mcs_normal_640x360"),
                       mark(profile == 4, "mcs_hd_1280x720")};
    // Row 4 is settings and row 5 exit after a sign-in by camera id; otherwise rows 4 to 6 are
    // add, settings and exit.
    const bool byId = app_.isLoginByID();
    settingOptions_.push_back(ui().text(byId ? "mcs_settings" : "mcs_add_device"));
    settingOptions_.push_back(ui().text(byId ? "mcs_exit" : "mcs_settings"));
    if (!byId) settingOptions_.push_back(ui().text("mcs_exit"));
}

void IPCListViewController::onVideoSizeBtn() {
    removeGuideBoard();
    popView_ = PopoverMenu::create(ui(), this);
    std::vector<QWidget *> rows;
    for (const std::string &r : settingOptions_) {
        auto *l = new QLabel(QString::fromStdString(r));
        // Rows carry no type, so the commands are told from the sizes by comparing their
        // translated texts.
        const bool bold = r == ui().text("mcs_exit") || r == ui().text("mcs_password") ||
                          r == ui().text("mcs_add_device") || r == ui().text("mcs_settings");
        if (bold) {
            l->setText("  " + QString::fromStdString(r));
            QFont f("Arial");
            f.setBold(true);
            f.setPixelSize(18);
            l->setFont(f);
        } else {
            QFont f("Helvetica");
            f.setPixelSize(16);
            l->setFont(f);
        }
        l->setStyleSheet("color: rgb(84, 87, 90); background: transparent;");
        // Every row starts the same way inside the panel, the check mark too.
        l->setIndent(kMenuRowIndent);
        l->adjustSize();
        l->resize(l->width() + 16, std::max(l->height(), 34));
        rows.push_back(l);
    }
    // The button's geometry is relative to the bar, which sits at the view's origin, so it holds
    // in the view too. For the button at (4, 4), 40 x 36, the anchor is (23, 59).
    const QRect b = btnVideoSize_->geometry();
    if (!popView_->show_views_at(QPoint(b.center().x(), b.bottom() + 20), view(),
                                 ui().qtext("mcs_set_video_size"), rows))
        return;
    // The rows' dark text wants a light menu.
    if (View *panel = popView_->panel()) {
        panel->set_background(QColor(248, 248, 248));
        for (QLabel *t : panel->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            t->setStyleSheet("color: rgb(84, 87, 90); background: transparent; font-weight: bold;");
    }
}

void IPCListViewController::popover_picked(PopoverMenu &, int row) {
    // The menu closes itself after a pick.
    if (row >= 0 && row <= 3) {
        // Row 3 stores profile 4. The rows are rebuilt afterwards, so the next menu marks the new
        // choice.
        utils_->utils().TAVU_UpdateConf([row](TavuiConf &c) { c.profile_id = uint32_t(row + 1); });
        updateVideoOptions(row + 1);
        return;
    }
    const bool byId = app_.isLoginByID();
    if (row == 4) {
        if (byId)
            onSettingsView();
        else
            onAddDeviceBtn();
    } else if (row == 5) {
        if (byId)
            onBackBtn();
        else
            onSettingsView();
    } else if (row == 6) {
        onBackBtn();
    }
}

void IPCListViewController::popover_closed(PopoverMenu &) {
    popView_.reset();
}

void IPCListViewController::createGuideBoard() {
    // Each empty list calls this, so the earlier hint goes first and hints do not pile up.
    removeGuideBoard();
    // The pointer's tip (allowPosition + 30) under the add button's centre, as far as the bubble
    // reaches.
    const QRect frame(10, 50, 160, 250);
    const int centre = addDevicesButton_->mapTo(view(), addDevicesButton_->rect().center()).x();
    auto *b = new ::ipc::guideBoard(ui(), frame, view());
    // At a width of 320 the button's centre is at 241, and 241 - 10 - 30 = 201 is cut to the limit
    // 160 - 40 = 120.
    b->setAllowPosition(std::clamp(double(centre - frame.x() - 30), 0.0, double(frame.width() - 40)));
    set_autoresizing(b, flexible_left_margin | flexible_right_margin | flexible_bottom_margin);
    b->show();
    b->raise();
    guideBoard_ = b;
}

void IPCListViewController::removeGuideBoard() {
    if (QPointer<View> old = guideBoard_.data()) {
        // Cleared before the fade, so a second call does nothing and a new hint can appear while
        // the old one fades. The captured QPointer turns null if the view is destroyed before the
        // fade ends.
        guideBoard_ = nullptr;
        animate_alpha(old, 0, 300, [old] {
            if (old) old->deleteLater();
        });
    }
}

void IPCListViewController::prepare_for_segue(Segue &segue, const std::any &sender) {
    // Filled in for every segue, so callers must set curDevID_ before they perform one.
    app_.curr_snDev = curDevID_;
    app_.is_replay = 0;
    app_.listViewController = self();
    if (segue.identifier == "addDevices") {
        if (auto add = std::dynamic_pointer_cast<IPCAddDevicesViewController>(segue.destination)) {
            const int64_t *isAdd = std::any_cast<int64_t>(&sender);
            add->listView = self();
            add->agent = agent_;
            add->isAdd = isAdd && *isAdd != 0;
            // A plain pointer into the agent's own list, valid only while the agent lives.
            add->devList = &agent_->devList();
            add->devId = curDevID_;
        }
    }
    if (segue.identifier == "VideoAndSetting") {
        // Both texts are handed over as typed, unparsed, and are empty when the fields were not
        // used.
        app_.fps = txtFps_->text().toStdString();
        app_.rtdp = txtProtocol_->text().toStdString();
        if (auto *tabs = dynamic_cast<TabBarController *>(segue.destination.get())) {
            tabs->view();
            const int64_t *tab = std::any_cast<int64_t>(&sender);
            // A missing sender or an index beyond the tabs leaves the selection as it is.
            if (tab && *tab >= 0 && size_t(*tab) < tabs->view_controllers().size())
                tabs->select(size_t(*tab));
        }
    }
}

}  // namespace ipc
