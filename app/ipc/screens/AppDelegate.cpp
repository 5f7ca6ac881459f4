/*
 * Runs the application's launch sequence and turns launch URLs and push payloads into changes of
 * session state. didFinishLaunching() prepares the stored flags, the storyboard and the window,
 * then passes a launch URL to openURL(), which either presents a scene over the current one or
 * fills the session fields and replaces the root. The agent is created in the constructor and
 * lives until the destructor has detached its screens. Delayed work goes through timers_, whose
 * callbacks capture this, so the destructor cancels them before it does anything else.
 */
#include "app/ipc/screens/AppDelegate.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "app/ipc/screens/ActivateViewController.h"
#include "app/ipc/screens/IPCListViewController.h"
#include "app/ipc/screens/MainStoryboard.h"
#include "app/ipc/screens/OtherViewController.h"
#include "app/ipc/screens/PasswordSetViewController.h"
#include "app/ipc/settings/SettingsPages.h"
#include "mcore/http.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"
#include "platform/ui/dialogs.h"

PRINTF_EX_MODULE("app.ipc.screens.AppDelegate")

namespace ipc {

using platform::ui::AlertView;

// Skips blanks, at most one sign, then zeros, and judges the next character alone. "-0009" loses
// its sign and three zeros and stops at '9', so it is true; "00" runs out of text and is false;
// "false" stops at 'f' and is false.
bool boolValue(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

AppDelegate::AppDelegate(platform::ui::Ui &ui, SessionConstants constants, SessionOptions options)
    : ui_(ui), timers_(ui.loop()) {
    // The agent comes first because utils_ is taken from it, and registerSettingsPages() receives
    // this object only once both are set.
    agent_ = TAVUAgent::create(ui.platform(), std::move(constants), std::move(options));
    utils_ = agent_->utils();
    registerSettingsPages(*this);
}

AppDelegate::~AppDelegate() {
    timers_.cancel_all();
    // The app ends: a shown device list leaves the session (the queue and the session close),
    // and no screen stays registered, so that the agent and its workers can go.
    const std::vector<TAVUAgentDelegatePtr> screens = agent_->regTasks();
    // The vector is a copy that holds its own pointers, so the walk does not depend on what
    // leaveSession() does to the agent's list, and each screen stays alive until the loop is over.
    for (const auto &s : screens)
        if (auto list = std::dynamic_pointer_cast<IPCListViewController>(s)) list->leaveSession();
    for (const auto &s : agent_->regTasks()) agent_->removeRegTask(s);
    window_.reset();
    storyboard_.reset();
}

platform::Platform &AppDelegate::platform() const {
    return ui_.platform();
}

bool AppDelegate::didFinishLaunching(const std::optional<std::string> &launchUrl) {
    platform::UserDefaults &d = platform().defaults();
    // 1. First launch of the installation.
    if (!d.get_bool("everLaunched")) {
        // everLaunched stays set across runs, while firstLaunch is rewritten at every start: true
        // during the whole first run, false from the second on.
        d.set_bool("everLaunched", true);
        d.set_bool("firstLaunch", true);
    } else {
        d.set_bool("firstLaunch", false);
    }
    firstLaunch = d.get_bool("firstLaunch");
    // 2. The agent exists since construction; the silent re-sign-in's failure alerts.
    utils_->setAutoLoginFailedCallback([this](const MJsonMsgPtr &msg) { autoLoginFailedAlert(msg); });
    // 3. Push registration (types 7: badge, sound, alert).
    const double version = std::atof(platform().system().os_version().c_str());
    if (version > 8.0) {
        MLOG_T(4, "info: registerUserNotificationSettings(types[7]). %s:%d\n", MLOG_AT);
        timers_.after(0, [this] { didRegisterUserNotificationSettings(); });
    } else {
        MLOG_T(4, "info: registerForRemoteNotificationTypes(7). %s:%d\n", MLOG_AT);
        timers_.after(
            0, [this] { didFailToRegisterForRemoteNotifications("no push service on this platform"); });
    }
    // 4. The storyboard and the first screen.
    storyboard_ = makeMainStoryboard(*this);
    window_ = std::make_unique<platform::ui::Window>(ui_, QString::fromUtf8(kWindowTitle));
    // 5. A "pv" launch replaces the first screen with the waiting screen.
    bool pv = false;
    if (launchUrl) {
        http_param *list = nullptr;
        len_str line = len_str_slice(launchUrl->data(), launchUrl->size());
        if (const size_t q = launchUrl->find('?'); q != std::string::npos)
            line = len_str_slice(launchUrl->data() + q + 1, launchUrl->size() - q - 1);
        http_param_add_line(&list, &line, 3);
        len_str m = len_str_slice("m", 1);
        http_param *hit = http_param_get(list, &m);
        pv = hit && std::string(hit->value.data, hit->value.len) == "pv";
        http_param_destroy(list);
    }
    if (launchUrl) {
        // The first screen must know that the app was started by a launch URL (no sign-in of
        // its own then), before the URL is handled below.
        http_param *list = nullptr;
        std::string query = *launchUrl;
        if (const size_t q = query.find('?'); q != std::string::npos) query = query.substr(q + 1);
        len_str line = len_str_slice(query.data(), query.size());
        http_param_add_line(&list, &line, 3);
        bool complete = true;
        std::string method;
        // The same condition as in openURL(): m, u and t must all be there with a value. If one is
        // absent or empty, urlMethod is left as it was.
        for (const char *name : {"m", "u", "t"}) {
            len_str n = len_str_slice(name, 1);
            http_param *hit = http_param_get(list, &n);
            if (!hit || hit->value.len == 0)
                complete = false;
            else if (name[0] == 'm')
                method.assign(hit->value.data, hit->value.len);
        }
        http_param_destroy(list);
        // Only the methods openURL() handles are recorded, so an unknown one does not make the
        // first screen believe that a URL launch is under way.
        if (complete && (method == "aa" || method == "pr" || method == "pv")) urlMethod = method;
    }
    if (!pv) window_->set_root(storyboard_->instantiate_initial());
    window_->make_key_and_visible();
    // 6. Navigation bars are tinted white by the layer's own style; nothing to do here.
    if (launchUrl) openURL(*launchUrl);
    return true;
}

void AppDelegate::didRegisterUserNotificationSettings() {
    MLOG_T(4, "info: registerForRemoteNotifications. %s:%d\n", MLOG_AT);
    // There is no push service on this platform: the registration fails.
    didFailToRegisterForRemoteNotifications("no push service on this platform");
}

void AppDelegate::didFailToRegisterForRemoteNotifications(const std::string &error) {
    // Expected on a desktop (the program says so once at start): not a warning.
    MLOG_T(4, "info: didFailToRegisterForRemoteNotificationsWithError(%s). %s:%d\n", error.c_str(), MLOG_AT);
}

// Reduces the description to bare digits: brackets go at both ends, spaces anywhere, so "<0a1b2c3d
// 4e5f6071>" becomes "0a1b2c3d4e5f6071". The previous token is read before the new one is stored,
// because the subscription carries both.
void AppDelegate::didRegisterForRemoteNotifications(const std::string &description) {
    platform::UserDefaults &d = platform().defaults();
    std::optional<std::string> prev = d.get_string("token");
    std::string token;
    size_t b = 0, e = description.size();
    while (b < e && (description[b] == '<' || description[b] == '>')) ++b;
    while (e > b && (description[e - 1] == '<' || description[e - 1] == '>')) --e;
    for (size_t i = b; i < e; ++i)
        if (description[i] != ' ') token += description[i];
    MLOG_T(4, "info: -----------token[%s]------------. %s:%d\n", token.c_str(), MLOG_AT);
    // Without a share key there is no session to subscribe for, and an unchanged token needs no
    // request. The token is stored below in either case, so one that arrives before sign-in serves
    // as the previous token later.
    if (utils_->shareKey() && (!prev || *prev != token)) {
        std::optional<TavuiConf> conf = utils_->utils().TAVU_LoadConf();
        // The sound's name follows the configured ring; with no saved configuration it is
        // "msg0.mp3".
        const std::string snd = "msg" + std::to_string(conf ? conf->ring : 0) + ".mp3";
        utils_->ccm_subscribe("", platform().system().app().id, token, prev.value_or(""), snd,
                              TAVU_GetApnsMode(platform()), nullptr);
    }
    d.set_string("token", token);
    d.synchronize();
}

void AppDelegate::didReceiveRemoteNotification(const std::string &payloadJson) {
    json_ptr tree(json_decode(payloadJson.size(), payloadJson.data()));
    json_object *msg = tree ? json_get_child(tree.get(), nullptr, 3, "msg") : nullptr;
    len_str sn{};
    int64_t id = 0;
    if (msg && json_get_string(json_get_child(msg, nullptr, 2, "sn"), &sn) == 0 &&
        json_get_long(json_get_child(msg, nullptr, 2, "id"), &id) == 0) {
        // The id can only rise: with 40 stored, a push of 41 gives 41, but with 45 stored it
        // changes nothing, so a late or repeated push does no harm. A serial number that is not in
        // the device list is ignored.
        if (auto dev = agent_->devList().getDevice(std::string(sn.data, sn.len)); dev && id > dev->maxMsgID())
            dev->setMaxMsgID(id);
    }
    badge_ = 1;
    // Both sets are counted, even for a payload that could not be read, so each push adds two.
    ++badgeSets_;
    badge_ = 0;
    ++badgeSets_;
}

bool AppDelegate::openURL(const std::string &url) {
    http_param *list = nullptr;
    std::string query = url;
    if (const size_t q = url.find('?'); q != std::string::npos) query = url.substr(q + 1);
    len_str line = len_str_slice(query.data(), query.size());
    http_param_add_line(&list, &line, 3);
    // An empty value counts as missing. The result is a copy, so it stays valid after the list is
    // destroyed; both return paths have to destroy that list.
    auto get = [&](const char *name) -> std::optional<std::string> {
        len_str n = len_str_slice(name, std::strlen(name));
        http_param *p = http_param_get(list, &n);
        if (!p || p->value.len == 0) return std::nullopt;
        return std::string(p->value.data, p->value.len);
    };
    // A missing switch becomes the empty text, which boolValue() reads as false.
    auto flag = [&](const char *name) { return boolValue(get(name).value_or("")); };
    std::optional<std::string> m = get("m"), u = get("u"), t = get("t");
    if (!m || !u || !t) {
        MLOG_T(3, "info: openURL() without m, u or t, ignored. %s:%d\n", MLOG_AT);
        http_param_destroy(list);
        return true;
    }
    platform::ui::ViewController *root = window_ ? window_->root() : nullptr;
    if (*m == "aa" || *m == "pr") {
        // storyboard_ is used without a check, so these two methods need didFinishLaunching() to
        // have built it.
        auto scene =
            storyboard_->instantiate(*m == "aa" ? "activateViewController" : "passwordSetViewController");
        // The scene's class decides which fields are filled. This happens before present(), so
        // that the screen finds the name and password when it loads its view.
        if (auto a = std::dynamic_pointer_cast<ActivateViewController>(scene)) {
            a->user = *u;
            a->password = *t;
        } else if (auto s = std::dynamic_pointer_cast<PasswordSetViewController>(scene)) {
            s->user = *u;
            s->password = *t;
        }
        urlMethod = *m;
        if (scene && root) {
            // Over whatever is shown now.
            platform::ui::ViewController *top = window_->top_controller();
            top->present(scene, true);
        }
    } else if (*m == "pv") {
        // The session fields are filled before OtherViewController is created below, since that
        // screen gets its data through this object.
        user = *u;
        password = *t;
        serialNumber = get("serialnumber").value_or("");
        fromTarget = get("fromTarget");
        if (fromTarget) *fromTarget += "://";
        keepLogin = flag("keepLogin");
        // Starts from a fresh set and assigns it whole, so no switch of an earlier URL survives.
        DisableSwitches s;
        s.disableAll = flag("disableAll");
        s.disableVoice = flag("disableVoice");
        s.disableMicrophone = flag("disableMicrophone");
        s.disableSnapshot = flag("disableSnapshot");
        s.disableVideoRecord = flag("disableVideoRecord");
        s.disableOtherSetting = flag("disableOtherSetting");
        s.disableOtherSettingCam = flag("disableOtherSettingCam");
        s.disableHistory = flag("disableHistory");
        s.disableSettings = flag("disableSettings");
        s.disableSettingsPassword = flag("disableSettingsPassword");
        s.disableSettingsNetwork = flag("disableSettingsNetwork");
        s.disableSettingsUpgrate = flag("disableSettingsUpgrate");
        s.disableSettingsReboot = flag("disableSettingsReboot");
        s.disableSettingsReset = flag("disableSettingsReset");
        disable = s;
        shoppingURL = get("shoppingURL").value_or("");
        urlMethod = "pv";
        if (window_) {
            window_->set_root(std::make_shared<OtherViewController>(ui_, *this));
            window_->make_key_and_visible();
        }
    } else {
        MLOG_T(3, "info: openURL() method [%s] unknown, ignored. %s:%d\n", m->c_str(), MLOG_AT);
    }
    http_param_destroy(list);
    return true;
}

void AppDelegate::applicationWillResignActive() {
    MLOG_T(4, "info: ipc. %s:%d\n", MLOG_AT);
}

void AppDelegate::applicationDidBecomeActive() {
    MLOG_T(4, "info: ipc. %s:%d\n", MLOG_AT);
}

std::shared_ptr<SettingsListScreen> AppDelegate::settingsListScreen() const {
    // The list is held weakly here; the result is null when no list is set or it is already gone.
    return listViewController.lock();
}

// Any one of three signs is enough: a directly connected device, a server type of exactly "ipc" in
// either case, or a user name that begins with a digit. "IPC" matches, a longer type such as
// "ipcs" does not; the user "123" counts, "demouser" does not.
bool AppDelegate::isLoginByID() const {
    if (!directConnectedDevID.empty()) return true;
    Text type = utils_->srvType();
    if (type && type->size() == 3 && strncasecmp(type->c_str(), "ipc", 3) == 0) return true;
    Text u = utils_->user();
    return u && !u->empty() && (*u)[0] >= '0' && (*u)[0] <= '9';
}

void AppDelegate::autoLoginFailedAlert(const MJsonMsgPtr &) {
    // The alert waits 1.5 seconds and shows fixed texts, whatever the message holds.
    timers_.after(1500, [this] {
        auto alert = AlertView::create(ui_, ui_.qtext("mcs_password_expired"),
                                       ui_.qtext("mcs_please_relogin"), nullptr, ui_.qtext("mcs_i_know"));
        alert->show();
    });
}

}  // namespace ipc
