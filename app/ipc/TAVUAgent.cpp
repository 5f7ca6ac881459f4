/*
 * Connects the app's screens with the camera service: it keeps the camera list, the message queue
 * that brings pushes, and the logos and thumbnails. On a server with queues, a registration starts
 * a chain: the queue is created, its acknowledgement leads to a subscription, the subscription's
 * reply to a device list request, and that reply fills the list and starts downloads. The agent's
 * state has no lock of its own, so download tasks return to the main thread before touching it.
 * Callbacks hold the agent weakly, and a reply that comes after its end does nothing.
 */
#include "app/ipc/TAVUAgent.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/ipc/main_handoff.h"
#include "app/ipc/reply_reading.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.tavua.TAVUAgent")

namespace ipc {

using namespace reply;

std::string TAVU_GetApnsMode(platform::Platform &platform) {
    switch (platform.provisioning().release_mode()) {
        case platform::release_development:
        case platform::release_adhoc:
        case platform::release_enterprise:
            return "development";
        default:
            return "production";
    }
}

// Decides whether a camera's serial number, which comes from the server, may become a file name.
// Only ASCII letters, digits, dot, underscore and hyphen pass, so a path separator cannot get in.
bool isSafePathComponent(std::string_view name) {
    // "." and ".." consist of allowed characters and would pass the loop below, so they are
    // refused by name. A name of 64 bytes is accepted, one of 65 is not.
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- set-up ------------------------------------------------------------------------------------

std::shared_ptr<TAVUAgent> TAVUAgent::create(platform::Platform &platform, SessionConstants constants,
                                             SessionOptions options) {
    // The agent must be owned by a shared_ptr, because its callbacks are built on
    // weak_from_this(). Nothing that needs weak_from_this() may move into the constructor, where
    // it still yields an empty pointer.
    return std::make_shared<TAVUAgent>(Key{}, platform, std::move(constants), std::move(options));
}

TAVUAgent::TAVUAgent(Key, platform::Platform &platform, SessionConstants constants, SessionOptions options)
    : p_(platform),
      utils_(TAVUMsgAgent::create(platform, std::move(constants), std::move(options))),
      devList_(std::make_unique<MDeviceList>()) {
    devListFilePath_ = utils_->utils().TAVU_GetDocumentPath(MDeviceList::kFileName);
    // The list saved by an earlier run is loaded first, so cameras can be known before the server
    // has answered. No queue is created until a screen registers.
    devList_->loadLocalDeviceInfo(devListFilePath_);
    operation_ = p_.threads().make_queue("ipc.thumbnail", 2);
    getConfigInfo();
}

TAVUAgent::~TAVUAgent() {
    shutdown_->cancel();
    stopWatchdog();
    stopObserving();
    if (keepRecord_timer_) p_.main_loop().cancel_timer(keepRecord_timer_);
    // The thumbnail tasks give up their main-thread steps once cancelled: the queue ends here.
    operation_->cancel_all();
    operation_.reset();
    // These registrations carry this agent as their target and must go before it does. The count
    // is ignored, since each key has one queue callback however many screens share it.
    for (const auto &[key, count] : mmqKeys_)
        utils_->unregMMQ(std::get<0>(key), std::get<1>(key), std::get<2>(key), this, "onMMQRsp:");
    if (queueInUse()) utils_->destroyMMQ();
}

bool TAVUAgent::isRegistered(const TAVUAgentDelegatePtr &screen) const {
    return std::find(regTasks_.begin(), regTasks_.end(), screen) != regTasks_.end();
}

// The result tells whether the screen is new: a null or already listed one gives false, and
// TAVU_RegMMQ() then stops before it counts the filter.
bool TAVUAgent::addRegTask(const TAVUAgentDelegatePtr &screen) {
    if (!screen || isRegistered(screen)) return false;
    regTasks_.push_back(screen);
    return true;
}

bool TAVUAgent::removeRegTask(const TAVUAgentDelegatePtr &screen) {
    auto it = std::find(regTasks_.begin(), regTasks_.end(), screen);
    if (it == regTasks_.end()) return false;
    regTasks_.erase(it);
    return true;
}

void TAVUAgent::forEachScreen(TAVUCallback cb, const std::function<void(TAVUAgentDelegate &)> &fn) {
    // Works on a copy, because a screen may register or unregister from inside its callback, which
    // would invalidate an iterator over regTasks_. A screen removed during the round is still told
    // in that round.
    const std::vector<TAVUAgentDelegatePtr> screens = regTasks_;
    for (const auto &s : screens)
        if (s->respondsTo(cb)) fn(*s);
}

// Runs fn at once when already on the main thread, otherwise posts it. The agent is locked only
// when the step runs, so a step posted before its end is dropped.
void TAVUAgent::onMain(std::function<void(TAVUAgent &self)> fn) {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    auto run = [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    };
    if (p_.main_loop().is_main_thread())
        run();
    else
        p_.main_loop().post(std::move(run));
}

// ---- the queue ---------------------------------------------------------------------------------

bool TAVUAgent::isQueueServerVersion(const Text &version) {
    // A missing or empty version answers no, so until the version is known the server is treated
    // as one without queues. The comparison is strict: the last version without a queue is itself
    // excluded.
    return version && !version->empty() && *version > kLastVersionWithoutQueue;
}

bool TAVUAgent::isQueueServer() const {
    return isQueueServerVersion(utils_->srvVersion());
}

bool TAVUAgent::queueInUse() const {
    return utils_->mmqTask() != nullptr || utils_->activeQid().has_value();
}

void TAVUAgent::createQueue() {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    // The return value is only logged. Success shows later, when onMMQ() gets the acknowledgement
    // and the utilities report an active queue id.
    int64_t r = utils_->createMMQ(utils_->ccmSrv(), 0, 0, 0, [weak](const MJsonMsgPtr &msg) {
        if (auto self = weak.lock()) self->onMMQ(msg);
    });
    MLOG_T(5, "debug: TAVUAgent(self[%p]) createMMQ(srv[%s]) ret[%ld]. %s:%d\n", static_cast<void *>(this),
           C(utils_->ccmSrv()), long(r), MLOG_AT);
}

void TAVUAgent::observeAppState() {
    // Registrations can come here repeatedly; the flag keeps the observers from being added twice,
    // which would run each step twice.
    if (observing_) return;
    observing_ = true;
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    platform::MainLoop *loop = &p_.main_loop();
    // Observers run on the poster's thread: the work goes to the main thread.
    auto hand = [weak, loop](void (TAVUAgent::*step)()) {
        return [weak, loop, step](const platform::Notification &) {
            auto run = [weak, step] {
                if (auto self = weak.lock()) ((*self).*step)();
            };
            if (loop->is_main_thread())
                run();
            else
                loop->post(std::move(run));
        };
    };
    platform::NotificationCenter &nc = p_.notifications();
    nc.add_observer(this, platform::kAppWillResignActive, hand(&TAVUAgent::resignActive));
    nc.add_observer(this, platform::kAppDidBecomeActive, hand(&TAVUAgent::becomeActive));
    nc.add_observer(this, "againmmq", hand(&TAVUAgent::onAgainCreateMMQ));
}

void TAVUAgent::stopObserving() {
    if (!observing_) return;
    observing_ = false;
    p_.notifications().remove_observer(this);
}

void TAVUAgent::startWatchdog() {
    // onMMQing_ is the timer's id and also the mark that it runs: 0 means no watchdog.
    if (onMMQing_) return;
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    onMMQing_ = p_.main_loop().add_timer(kWatchdogMs, [weak](platform::TimerId) {
        if (auto self = weak.lock()) self->onMMQTimer();
    });
}

void TAVUAgent::stopWatchdog() {
    if (!onMMQing_) return;
    p_.main_loop().cancel_timer(onMMQing_);
    onMMQing_ = 0;
}

void TAVUAgent::requestDeviceList() {
    // Stays set until onccm_devs_getRet() clears it, which it does for a failed reply too.
    getDevicesListing_ = true;
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    utils_->ccm_devs_get(std::nullopt, 0, kDeviceListCounts, [weak](const MJsonMsgPtr &msg) {
        if (auto self = weak.lock()) self->onccm_devs_getRet(msg);
    });
}

// Adds a screen and, where needed, sets up the queue for it. With an active queue, or a server
// without queues, only a missing device list is requested. Otherwise the queue, the observers and
// the watchdog are started, and the list follows once the subscription has been answered. The
// set-up runs even when ref is null; only the filter's registration needs a new screen.
void TAVUAgent::TAVU_RegMMQ(const Text &type, const Text &field, const Text &value,
                            const TAVUAgentDelegatePtr &ref) {
    const Text qid = utils_->activeQid();
    const bool queueServer = isQueueServer();
    if ((qid && !qid->empty()) || !queueServer) {
        if (devList_->counts() == 0) requestDeviceList();
    } else {
        createQueue();
        observeAppState();
        // The old entries are dropped here because subScribeRsq() requests the list afresh once
        // the new queue is subscribed.
        if (devList_->counts() != 0) devList_->reset();
        startWatchdog();
        if (iequals(orEmpty(utils_->srvType()), "MS")) {
            // A non-zero dis_audio leaves the sound out of the push kinds. Without a stored
            // configuration, sound is asked for.
            std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
            unsigned kinds = conf && conf->dis_audio != 0
                                 ? platform::push_badge | platform::push_alert
                                 : platform::push_badge | platform::push_sound | platform::push_alert;
            p_.ui().register_for_push(kinds);
        }
    }
    if (!ref || !addRegTask(ref)) return;
    // One queue callback per type, field and value, however many screens asked for it: each push
    // is handled once and then told to every screen.
    MMQKey key{orEmpty(type), orEmpty(field), orEmpty(value)};
    // The old count decides: the first screen sees 0 and goes on to register, the second sees 1
    // and only raises the count to 2.
    if (mmqKeys_[key]++ > 0) return;
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    utils_->regMMQ(type, field, value, this, "onMMQRsp:", [weak](const MJsonMsgPtr &msg) {
        if (auto self = weak.lock()) self->onMMQRsp(msg);
    });
}

void TAVUAgent::TAVU_UnregMMQ(const Text &type, const Text &field, const Text &value,
                              const TAVUAgentDelegatePtr &ref) {
    // Pending thumbnails are cancelled whenever this is called, even if other screens remain or
    // ref was not registered.
    operation_->cancel_all();
    if (ref && removeRegTask(ref)) {
        MMQKey key{orEmpty(type), orEmpty(field), orEmpty(value)};
        auto it = mmqKeys_.find(key);
        // Counts back what TAVU_RegMMQ() counted up: with two screens on one key, the first to
        // leave makes it 1 and the callback stays, the second makes it 0 and the callback goes.
        if (it == mmqKeys_.end() || --it->second <= 0) {
            if (it != mmqKeys_.end()) mmqKeys_.erase(it);
            utils_->unregMMQ(type, field, value, this, "onMMQRsp:");
        }
    }
    if (!regTasks_.empty()) return;
    // Save before the reset: the other way round, an empty list would be written over the stored
    // one.
    devList_->saveLocalDeviceInfo(devListFilePath_);
    devList_->reset();
    // A queue still being created (a task without id) counts as in use, and so does the
    // machinery a registration set up (the watchdog): nothing of it may outlive the last screen.
    if ((queueInUse() || onMMQing_ || observing_) && isQueueServer()) {
        // Observers and watchdog must end together with the queue, since either of them could
        // create it again.
        utils_->destroyMMQ();
        stopObserving();
        stopWatchdog();
        utils_->cacs_logout_req();
    }
}

void TAVUAgent::TAVU_ReloadDeviceListWithRef(const TAVUAgentDelegatePtr &ref) {
    // A screen that is already listed, or a null one, is not added, but the list is requested in
    // any case.
    addRegTask(ref);
    requestDeviceList();
}

// Handles the queue's own replies; camera pushes go to onMMQRsp(). A successful creation leads to
// the subscription, a pick refused for an invalid queue id leads to a new queue, and other
// messages are ignored.
void TAVUAgent::onMMQ(const MJsonMsgPtr &msg) {
    if (!msg || !msg->type() || !msg->data()) return;
    const std::string &type = *msg->type();
    const Text result = valueText(child(msg->data(), "result"));
    // A missing or empty result means success; any other text is an error code.
    if (iequals(type, "mmq_create_ack") && (!result || result->empty())) {
        const Text qid = valueText(child(msg->data(), "qid"));
        if (!qid) return;
        const Text active = utils_->activeQid();
        if (utils_->srvVersion() && active && !active->empty() && isQueueServer()) {
            platform::UserDefaults &d = p_.defaults();
            const Text token = d.get_string("token");
            std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
            // The sound file is named after the configured ring: ring 3 gives "msg3.mp3", and no
            // configuration gives "msg0.mp3".
            const std::string snd = "msg" + std::to_string(conf ? long(conf->ring) : 0L) + ".mp3";
            std::weak_ptr<TAVUAgent> weak = weak_from_this();
            utils_->ccm_subscribe("", p_.system().app().id, token ? *token : std::string(), "", snd,
                                  TAVU_GetApnsMode(p_), [weak](const MJsonMsgPtr &m) {
                                      if (auto self = weak.lock()) self->subScribeRsq(m);
                                  });
            MLOG(4, "mmq_create req is result:[%s] qid:[%s]\n", C(result), C(active));
        }
        return;
    }
    if (iequals(type, "mmq_pick_ack") && result == Text("err.mmq.qid.invalid")) {
        onAgainCreateMMQ();
        MLOG(4, "mmq_create req is invalid and again create mmq\n");
    }
}

void TAVUAgent::subScribeRsq(const MJsonMsgPtr &) {
    // The reply's content is not looked at: the device list is requested whether or not the
    // subscription succeeded.
    requestDeviceList();
}

void TAVUAgent::onAgainCreateMMQ() {
    const Text qid = utils_->activeQid();
    // Only a queue that already has an id is destroyed first; a new one is created either way.
    if (qid && !qid->empty()) utils_->destroyMMQ();
    createQueue();
}

// Counts the ticks without a queue id; an id sets the count back to 0. The count is tested before
// it is raised, so with a limit of 3 the first three ticks only count and the fourth rebuilds. The
// count is not cleared by a rebuild, so later ticks try again until an id arrives.
void TAVUAgent::onMMQTimer() {
    const Text qid = utils_->activeQid();
    if (qid && !qid->empty()) {
        timerCounts_ = 0;
        return;
    }
    const bool due = timerCounts_ >= kWatchdogTicks;
    ++timerCounts_;
    if (due && isQueueServer()) {
        MLOG_T(4, "info: TAVUAgent(self[%p]) no queue for %ld ticks, rebuilding. %s:%d\n",
               static_cast<void *>(this), long(timerCounts_), MLOG_AT);
        onAgainCreateMMQ();
    }
}

void TAVUAgent::resignActive() {
    // The watchdog goes first, or it would find no queue id and rebuild the queue while the app is
    // inactive. The observers stay, since becomeActive() depends on them.
    stopWatchdog();
    utils_->destroyMMQ();
}

void TAVUAgent::becomeActive() {
    // The badge ends at 0. Setting 1 first makes the 0 a real change even when the badge was
    // already 0.
    p_.ui().set_badge(1);
    p_.ui().set_badge(0);
    onAgainCreateMMQ();
    startWatchdog();
}

// ---- pushes ------------------------------------------------------------------------------------

void TAVUAgent::onMMQRsp(const MJsonMsgPtr &msg) {
    if (!msg) return;
    // Two callbacks of the agent (different filters) may both match one push: it is handled once.
    if (auto last = lastPush_.lock(); last && last == msg) return;
    // lastPush_ is weak: it does not keep the message alive, and once the message is freed the
    // lock above fails, so a new message at the same address is not mistaken for the old one.
    lastPush_ = msg;
    json_object *items = child(msg->data(), "items");
    const std::vector<json_object *> list = elements(items);
    for (json_object *item : list) {
        AlarmInfoPtr info = AlarmInfo::initWithJson(item);
        MDevicePtr dev = devList_->getDevice(info->sn);
        if (!dev) {
            MLOG_T(4, "info: onMMQRsp() item of camera [%s] that is not listed, skipped. %s:%d\n",
                   info->sn.c_str(), MLOG_AT);
            continue;
        }
        // Such an item may carry only some of the fields: an empty one leaves the camera's value
        // as it is. Without any nickname, old or new, the serial number takes its place.
        if (info->type == "device" && info->code == "info") {
            if (!info->status.empty()) dev->setStatus(info->status);
            if (!info->wifs.empty()) dev->wifs = info->wifs;
            if (!info->wifq.empty()) dev->wifq = info->wifq;
            if (!info->version.empty()) dev->firmwareVersion = info->version;
            if (!info->nick.empty())
                dev->nick = info->nick;
            else if (text_empty(dev->nick))
                dev->nick = dev->serialNumber;
            devList_->saveLocalDeviceInfo(devListFilePath_);
            ++pushSaves_;
        }
        // The highest message id only grows, and 0 means the item has none: with 120 stored, an
        // item with 118 changes nothing and one with 121 raises it.
        if (info->msg_id != 0 && info->msg_id > dev->maxMsgID()) dev->setMaxMsgID(info->msg_id);
        // The screens are told last, so they find the camera already updated.
        forEachScreen(TAVUCallback::MMQInfo, [&](TAVUAgentDelegate &s) { s.TAVU_MMQInfo(info); });
    }
}

// ---- the device list ---------------------------------------------------------------------------

void TAVUAgent::onccm_devs_getRet(const MJsonMsgPtr &msg) {
    json_object *data = msg ? msg->data() : nullptr;
    json_object *devs = child(data, "devs");
    const Text code = valueText(child(child(data, "ret"), "code"));
    const std::vector<json_object *> list = elements(devs);
    // Success needs a code that is present and empty, and at least one camera. A missing code
    // counts as failure, so a broken reply cannot wipe the list.
    if (!list.empty() && code && code->empty()) {
        devList_->reset();
        // Old thumbnail tasks are cancelled before the loop, because fillDevice() queues new ones
        // that a later cancel would also stop.
        operation_->cancel_all();
        for (json_object *e : list) fillDevice(e, FillVariant::list);
    } else {
        MLOG_T(2, "warn: onccm_devs_getRet(msg[%p{%s}]) no cameras, the list stays. %s:%d\n",
               static_cast<void *>(msg.get()), msg && msg->type() ? msg->type()->c_str() : "(null)", MLOG_AT);
    }
    getDevicesListing_ = false;
    // Screens are told after a failure too, then with the list as it was, so a screen waiting for
    // the answer gets one.
    forEachScreen(TAVUCallback::DeviceList, [&](TAVUAgentDelegate &s) { s.TAVU_DeviceList(*devList_); });
}

// Creates or updates one camera from its JSON entry. An entry without a serial number or status is
// skipped whole. The variant decides what a missing firmware version or nickname does to the
// stored value.
void TAVUAgent::fillDevice(json_object *obj, FillVariant variant) {
    if (!obj || obj->type != JSON_OBJECT) return;
    const Text sn = nonEmpty(child(obj, "sn"));
    const Text stat = nonEmpty(child(obj, "stat"));
    if (!sn || !stat) return;
    MDevicePtr dev = devList_->getDevice(*sn);
    if (!dev) {
        auto fresh = std::make_shared<MDevice>();
        fresh->serialNumber = sn;
        fresh->setStatus(stat);
        devList_->addDevice(fresh);
        // The camera is fetched back from the list, so the lines below change the list's entry,
        // and an entry that the list did not take is given up.
        dev = devList_->getDevice(*sn);
        if (!dev) return;
    }
    dev->setStatus(stat);
    if (json_object *p = child(obj, "p")) {
        platform::StringList langs = p_.defaults().get_strings(platform::kDefaultsLanguagesKey);
        const std::string first = langs.empty() ? std::string() : langs.front();
        // Picks the maker's name by the first preferred language: "en-US" gives "en" and the key
        // "s.mfc_en", while "zh-Hant" is mapped to "tw". If that key has no text, the plain
        // "s.mfc" is used.
        const std::string code = first == "zh-Hant" ? "tw" : first.substr(0, 2);
        std::string mfc = TAVUUtils::TAVU_GetParamString(p, "s.mfc_" + code);
        if (mfc.empty()) mfc = TAVUUtils::TAVU_GetParamString(p, "s.mfc");
        dev->mfc = mfc;
        const std::string logo = TAVUUtils::TAVU_GetParamString(p, "s.logo");
        dev->logo = logo;
        // The logo's address is also its key in the defaults, so a stored logo is not downloaded
        // again.
        if (!logo.empty() && !p_.defaults().get(logo)) fetchLogo(logo);
        dev->model = TAVUUtils::TAVU_GetParamString(p, "s.model");
        dev->wifs = cut_one_line_feed(TAVUUtils::TAVU_GetParamString(p, "s.wifs"));
        dev->wifq = cut_one_line_feed(TAVUUtils::TAVU_GetParamString(p, "s.wifq"));
    }
    const Text imgVer = nonEmpty(child(obj, "img_ver"));
    const Text nick = nonEmpty(child(obj, "nick"));
    // The add variant keeps the old values when the entry has none; the list variant overwrites
    // them, with an empty version and a nickname of one space.
    if (variant == FillVariant::add) {
        if (imgVer) dev->firmwareVersion = imgVer;
        if (nick) dev->nick = nick;
    } else {
        dev->firmwareVersion = imgVer ? *imgVer : std::string();
        dev->nick = nick ? *nick : std::string(" ");
    }
    if (iequals(*stat, "online")) downloadImgOnListView(*sn);
}

// ---- logos and thumbnails ----------------------------------------------------------------------

void TAVUAgent::fetchLogo(const std::string &logo) {
    // One download per logo at a time, even if many cameras share it. The entry is removed on the
    // main thread after success and failure alike, so a failed logo can be tried again with a
    // later list.
    if (!logosLoading_.insert(logo).second) return;
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    std::shared_ptr<TAVUMsgAgent> utils = utils_;
    platform::Platform *p = &p_;
    p_.threads().global_queue().add([weak, utils, p, logo](const platform::CancelToken &tok) {
        auto cancel = std::make_shared<platform::CancelToken>();
        // The download gets a token of its own, held by shared_ptr; the subscription passes the
        // task's cancellation on to it and is ended as soon as the download returns.
        const uint64_t sub = tok.subscribe([cancel] { cancel->cancel(); });
        Text bytes = utils->downloadURL(logo, kLogoTimeoutSec, cancel);
        tok.unsubscribe(sub);
        // Only bytes that decode as a picture are kept. Anything else stored under this key would
        // count as the logo and stop further downloads.
        const bool picture = bytes && platform::decode_image(*bytes) != nullptr;
        if (!picture) bytes.reset();
        p->main_loop().post([weak, p, logo, bytes = std::move(bytes)] {
            if (bytes) {
                p->defaults().set_bytes(logo, platform::Bytes(bytes->begin(), bytes->end()));
                p->defaults().synchronize();
            }
            if (auto self = weak.lock()) self->logosLoading_.erase(logo);
        });
    });
}

// The main-thread half of the thumbnail task. It puts the picture on the camera and returns
// whether the task should also write it to disk. A serial number unfit as a file name still gets
// its picture in memory.
bool TAVUAgent::takeThumbnail(const std::string &sn, const platform::ImagePtr &img) {
    if (!img) return false;
    MDevicePtr dev = devList_->getDevice(sn);
    if (!dev) return false;
    dev->img = img;
    if (!isSafePathComponent(sn)) {
        MLOG_T(
            2,
            "warn: downloadImgOnListView() serial number of %zu bytes is no file name: not stored. %s:%d\n",
            sn.size(), MLOG_AT);
        return false;
    }
    return true;
}

// Queues one thumbnail task: build the address, download and decode on the worker, hand the
// picture over on the main thread, write the file on the worker, then tell the screens.
// Cancellation is checked around both main-thread steps, so a cancelled task changes no camera.
void TAVUAgent::downloadImgOnListView(const std::string &sn) {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    std::shared_ptr<TAVUMsgAgent> utils = utils_;
    platform::Platform *p = &p_;
    operation_->add([weak, utils, p, sn](const platform::CancelToken &tok) {
        auto cancel = std::make_shared<platform::CancelToken>();
        const uint64_t sub = tok.subscribe([cancel] { cancel->cancel(); });
        const std::string data = "{sess:{nid:\"" + TAVUMsgAgent::escapeText(utils->tavuBuildNid()) +
                                 "\",sn:\"" + TAVUMsgAgent::escapeText(sn) + "\"},token:\"p2_xxxxxxxxxx\"}";
        const Text url = utils->tavuBuildURL("ccm_pic_get", data);
        Text bytes = url ? utils->downloadURL(url, kThumbnailTimeoutSec, cancel) : Text();
        tok.unsubscribe(sub);
        platform::ImagePtr img = bytes ? platform::decode_image(*bytes) : nullptr;
        bytes.reset();
        auto stopped = [&tok] { return tok.cancelled(); };
        // Filled in by the main-thread step through a reference to this frame. It stays false when
        // the task is cancelled, the agent is gone or the camera is no longer listed.
        bool write = false;
        run_on_main_unless(
            p->main_loop(),
            [&] {
                if (auto self = weak.lock()) write = self->takeThumbnail(sn, img);
            },
            stopped);
        // write is true only if takeThumbnail() had a picture, so img can be dereferenced here.
        // Encoding and writing stay off the main thread.
        if (write) {
            const std::string folder = platform::path_join(p->paths().documents(), kThumbnailFolder);
            std::optional<std::string> jpeg = platform::encode_jpeg(*img, 1.0);
            if (!platform::make_dirs(folder) || !jpeg ||
                !platform::write_file_atomic(platform::path_join(folder, sn + ".jpg"), *jpeg))
                MLOG_T(1, "err: downloadImgOnListView(sn[%s]) failed when writing the thumbnail. %s:%d\n",
                       sn.c_str(), MLOG_AT);
        }
        // The refresh is sent even when no picture came or the write failed; only a cancelled task
        // or an ended agent leaves it out.
        run_on_main_unless(
            p->main_loop(),
            [&] {
                if (auto self = weak.lock())
                    self->forEachScreen(TAVUCallback::refreshSrceen,
                                        [&](TAVUAgentDelegate &s) { s.refreshSrceen(sn); });
            },
            stopped);
    });
}

}  // namespace ipc
