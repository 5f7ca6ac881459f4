// The agent's operations and their completions: sign-in, playing, adding and deleting cameras,
// passwords, sign-up and recovery, the image settings; the bundle file "config" and the camera
// check.
#include <utility>

#include "app/ipc/TAVUAgent.h"
#include "app/ipc/reply_reading.h"
#include "mcore/json.h"
#include "mcore/printf_ex.h"

// Sends the screens' requests through utils_ and turns the replies into a flag and a value or text
// for the screen. Apart from sign-in, an operation stores its screen in callbackRef_ under a fixed
// key before it sends, and the completion looks the screen up again by that key. Sign-in relies on
// regTasks_ instead. A request that utils_ refuses with a negative code runs the same completion
// with a null message, so refusals and replies share one path. The maps are used without a lock
// because all of this runs on the main thread.
PRINTF_EX_MODULE("app.ipc.tavua.TAVUAgent")

namespace ipc {

using namespace reply;

namespace {

// The reply's result text (MJsonMsgAgent::getMsgResult) as a copy.
std::string resultText(const MJsonMsgPtr &msg) {
    // Starts as a null view, so a message from which no result is read gives an empty string. An
    // empty text alone therefore does not prove success: callers also check that the reply has
    // data.
    len_str r{0, nullptr};
    MJsonMsgAgent::getMsgResult(msg, &r);
    return r.data ? std::string(r.data, r.len) : std::string();
}

// Accepts a null message, which is what failLater passes. A non-null result also proves that msg
// itself is non-null, and the completions below use msg->type() on that strength.
json_object *dataOf(const MJsonMsgPtr &msg) {
    return msg ? msg->data() : nullptr;
}

}  // namespace

// ---- callbackRef and the plumbing of the operations ---------------------------------------------

void TAVUAgent::setRef(const std::string &key, const TAVUAgentDelegatePtr &screen) {
    // Overwrites whatever the key held, a screen or a serial number. A null screen is stored as
    // such, and refScreen then returns null just as for an unknown key.
    callbackRef_[key] = screen;
}

void TAVUAgent::setRefSn(const std::string &key, const Text &sn) {
    // Without a serial number the key is erased, so that refSn reports none and not the value of
    // an earlier request.
    if (sn)
        callbackRef_[key] = *sn;
    else
        callbackRef_.erase(key);
}

TAVUAgentDelegatePtr TAVUAgent::refScreen(const std::string &key) const {
    auto it = callbackRef_.find(key);
    if (it == callbackRef_.end()) return nullptr;
    // The map holds two kinds of value. get_if gives null for the other kind, where std::get would
    // throw.
    const auto *s = std::get_if<TAVUAgentDelegatePtr>(&it->second);
    return s ? *s : nullptr;
}

Text TAVUAgent::refSn(const std::string &key) const {
    auto it = callbackRef_.find(key);
    if (it == callbackRef_.end()) return std::nullopt;
    const auto *s = std::get_if<std::string>(&it->second);
    return s ? Text(*s) : std::nullopt;
}

void TAVUAgent::removeRef(const std::string &key) {
    callbackRef_.erase(key);
}

// The handler holds the agent weakly, so a pending request does not keep it alive and a reply that
// comes after its end is dropped. weak_from_this only works on an agent owned by a shared_ptr,
// which create() provides; otherwise the handler would do nothing.
MsgHandler TAVUAgent::completion(void (TAVUAgent::*done)(const MJsonMsgPtr &)) {
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    return [weak, done](const MJsonMsgPtr &msg) {
        if (auto self = weak.lock()) ((*self).*done)(msg);
    };
}

// Takes the return code of the request as its argument, so the request has already been sent or
// refused when this runs. Zero or more means that the handler given to utils_ will answer. Below
// zero, the completion is run here with a null message, so every completion passed in must treat
// null as a failure.
void TAVUAgent::failLater(void (TAVUAgent::*done)(const MJsonMsgPtr &), int64_t rc) {
    if (rc >= 0) return;
    MLOG_T(2, "warn: TAVUAgent(self[%p]) request not started (%ld): answered as without reply. %s:%d\n",
           static_cast<void *>(this), long(rc), MLOG_AT);
    std::weak_ptr<TAVUAgent> weak = weak_from_this();
    // Posted and not called directly: the operation returns to the screen first, and the screen
    // gets its callback from a later pass of the loop. The weak pointer covers an agent that is
    // destroyed in between.
    p_.main_loop().post([weak, done] {
        if (auto self = weak.lock()) ((*self).*done)(nullptr);
    });
}

std::string TAVUAgent::localized(const char *key) const {
    std::string text = p_.localizer().text(key);
    // A key without translation is shown as the key itself, so an alert or a failure text is not
    // blank.
    return text.empty() ? std::string(key) : text;
}

// ---- the bundle file "config" and the camera -------------------------------------------------------

std::optional<TAVUColor> TAVUAgent::getColorByText(len_str name) {
    // A null name becomes an empty view, which matches no colour and gives none.
    const std::string_view n(name.data ? name.data : "", name.data ? name.len : 0);
    if (iequals(n, "red")) return TAVUColor{1, 0, 0, 1};
    if (iequals(n, "blue")) return TAVUColor{0, 0, 1, 1};
    if (iequals(n, "green")) return TAVUColor{0, 1, 0, 1};
    if (iequals(n, "darkgreen")) return TAVUColor{0, 0.45, 0.2, 1};
    return std::nullopt;
}

void TAVUAgent::getConfigInfo() {
    // Everything is reset before reading, so that the early returns below leave the defaults and
    // not the values of a previous call.
    button_color_.reset();
    button_title_color_.reset();
    regByEmail_ = 0;
    alertIndependent_ = 0;
    std::optional<std::string> text = p_.paths().read_resource("config", "");
    if (!text) {
        MLOG_T(2, "warn: getConfigInfo() no bundle resource [config]. %s:%d\n", MLOG_AT);
        return;
    }
    json_ptr root(json_decode(text->size(), text->data()));
    if (!root || root->type != JSON_OBJECT) {
        MLOG_T(1, "err: getConfigInfo() failed when json_decode(config[%zu bytes]). %s:%d\n", text->size(),
               MLOG_AT);
        return;
    }
    // Gives none both for a member that is absent and for a colour name that getColorByText does
    // not know. For example "RED" gives {1, 0, 0, 1} and "pink" gives none.
    auto colour = [&](const char *member) -> std::optional<TAVUColor> {
        const Text name = valueText(child(root.get(), member));
        if (!name) return std::nullopt;
        return getColorByText(len_str_slice(name->data(), name->size()));
    };
    button_color_ = colour("color");
    button_title_color_ = colour("title_color");
    // The comparison is exact, unlike that of the colour names: "yes" gives 1, while "Yes", any
    // other text or a missing member gives 0.
    regByEmail_ = valueText(child(root.get(), "regByEmail")) == Text("yes") ? 1 : 0;
    alertIndependent_ = valueText(child(root.get(), "alertIndependent")) == Text("yes") ? 1 : 0;
}

bool TAVUAgent::checkCamera(std::function<void(int button)> onButton) {
    const int64_t r = p_.capture().open_default_video_input();
    if (r == platform::capture_ok) return true;
    // Only refused access can be cured by the user in the settings, so only this case shows an
    // alert. In the other cases onButton is dropped without being called.
    if (r == platform::capture_access_denied) {
        platform::Alert alert;
        alert.title = localized("mcs_please_allow_access_camera");
        alert.message = localized("mcs_ios_privacy_setting_for_camera_prompt");
        alert.buttons = {localized("mcs_i_know")};
        alert.cancel_index = 0;
        alert.on_button = std::move(onButton);
        p_.ui().show_alert(std::move(alert));
    }
    MLOG_T(4, "info: checkCamera() the camera does not open (%ld). %s:%d\n", long(r), MLOG_AT);
    return false;
}

bool TAVUAgent::createDirectoryAtPath(const std::string &path) {
    return platform::make_dirs(path);
}

// ---- sign-in -------------------------------------------------------------------------------------

void TAVUAgent::TAVU_Login(const Text &srv, const Text &user, const std::optional<PasswordMD5> &passwordMD5,
                           const TAVUAgentDelegatePtr &ref) {
    // Registers the screen because reportLogin searches regTasks_ and not callbackRef_. A screen
    // that registered earlier and implements TAVU_LoginDone gets the result before this one.
    addRegTask(ref);
    failLater(&TAVUAgent::onLoginRet,
              utils_->tavuLogin(srv, user, passwordMD5, completion(&TAVUAgent::onLoginRet)));
}

void TAVUAgent::reportLogin(bool ok, const Text &text) {
    // Works on a copy, since removeRegTask changes regTasks_ during the loop. The copy also keeps
    // the screen alive until its callback has returned.
    const std::vector<TAVUAgentDelegatePtr> screens = regTasks_;
    for (const auto &s : screens) {
        if (!s->respondsTo(TAVUCallback::LoginDone)) continue;
        // Removed before the call, so that a screen which registers again inside TAVU_LoginDone
        // stays registered.
        removeRegTask(s);
        s->TAVU_LoginDone(ok, text);
        return;
    }
}

// Handles the replies of the whole sign-in, told apart by their type. Only a cacs_login_ack, or a
// reply without type or data, is reported to a screen; the other types are merely logged.
void TAVUAgent::onLoginRet(const MJsonMsgPtr &msg) {
    MLOG(4, "onLoginRet: msg[%p{%s}].\n", static_cast<void *>(msg.get()), typeOf(msg));
    json_object *data = dataOf(msg);
    if (!msg || !msg->type() || msg->type()->empty() || !data) {
        reportLogin(false, std::string());
        return;
    }
    const std::string &type = *msg->type();
    if (type == "cacs_login_ack") {
        MLOG(4, "login finished ret\n");
        const Text result = valueText(child(data, "result"));
        // An absent result and an empty one mean opposite things: absent is a failure without
        // text, empty is success. Any other text is a failure whose message is looked up below.
        if (!result) {
            reportLogin(false, std::nullopt);
        } else if (result->empty()) {
            reportLogin(true, std::nullopt);
        } else {
            // Several service texts share one message, and the first match wins, ignoring case.
            // For example "accounts.pass.invalid" and "Invalid pass" both give
            // mcs_invalid_password, while a text that is not listed keeps the default key.
            static const struct {
                const char *result, *key;
            } kTable[] = {
                {"Invalid user", "mcs_invalid_user"},
                {"Invalid pass", "mcs_invalid_password"},
                {"Device offline", "mcs_device_offline"},
                {"accounts.user.offline", "mcs_device_offline"},
                {"accounts.user.unknown", "mcs_invalid_user"},
                {"accounts.pass.invalid", "mcs_invalid_password"},
                {"accounts.user.inactive", "mcs_login_fail_inactive"},
            };
            const char *key = "mcs_login_faided";
            for (const auto &e : kTable)
                if (iequals(*result, e.result)) {
                    key = e.key;
                    break;
                }
            reportLogin(false, localized(key));
        }
        return;
    }
    if (type == "ccm_info_get_ack" || type == "CcmGetDeviceResponse") {
        if (!resultText(msg).empty()) MLOG(4, "login failed when ccm_info_get.\n");
        return;
    }
    const Text result = valueText(child(data, "result"));
    // For these replies "0" counts as success as well as the empty text; the outcome only decides
    // whether a line is logged.
    if (!(result && (result->empty() || *result == "0"))) MLOG(4, "login failed when %s.\n", type.c_str());
}

// ---- playing, deleting, adding ----------------------------------------------------------------------

void TAVUAgent::TAVU_Play(const Text &sn, const Text &profile_token, int64_t fps, const Text &protocol,
                          const TAVUAgentDelegatePtr &ref) {
    // The screen is stored before the request goes out, so the completion finds it however early
    // it runs. The other operations that use setRef keep the same order.
    setRef("play", ref);
    failLater(&TAVUAgent::onTAVU_PlayDone,
              utils_->ccm_play(sn, profile_token, fps, protocol, completion(&TAVUAgent::onTAVU_PlayDone)));
}

void TAVUAgent::onTAVU_PlayDone(const MJsonMsgPtr &msg) {
    // Reads data.uri.url. A null message or a missing level leaves url without value, which is
    // reported as a failure with an empty text.
    const Text url = valueText(child(child(dataOf(msg), "uri"), "url"));
    TAVUAgentDelegatePtr s = refScreen("play");
    // The key is freed before the screen is called. If the screen starts the next play inside its
    // callback, the new entry would otherwise be erased here.
    removeRef("play");
    const bool ok = url && !url->empty();
    if (s) s->TAVU_PlayDone(ok, ok ? url : Text(std::string()));
}

void TAVUAgent::TAVU_DelDevice(const Text &sn, const TAVUAgentDelegatePtr &ref) {
    setRef("delete", ref);
    failLater(&TAVUAgent::TAVU_delDeviceDone,
              utils_->ccm_dev_del(sn, completion(&TAVUAgent::TAVU_delDeviceDone)));
}

void TAVUAgent::TAVU_delDeviceDone(const MJsonMsgPtr &msg) {
    json_object *ret = child(dataOf(msg), "ret");
    // Success needs a "ret" object with a "code" that is present and empty. A missing reply, a
    // "ret" of another type or an absent "code" all count as failure.
    const Text code = ret && ret->type == JSON_OBJECT ? valueText(child(ret, "code")) : std::nullopt;
    TAVUAgentDelegatePtr s = refScreen("delete");
    removeRef("delete");
    if (s) s->TAVU_DelDeviceDone(code && code->empty());
}

void TAVUAgent::TAVU_AddDevice(const Text &sn, const Text &pwd, const TAVUAgentDelegatePtr &ref) {
    setRef("add", ref);
    failLater(&TAVUAgent::TAVU_addDeviceDone,
              utils_->ccm_dev_add(sn, pwd, completion(&TAVUAgent::TAVU_addDeviceDone)));
}

void TAVUAgent::TAVU_addDeviceDone(const MJsonMsgPtr &msg) {
    const std::string result = resultText(msg);
    json_object *data = dataOf(msg);
    TAVUAgentDelegatePtr s = refScreen("add");
    removeRef("add");
    // Tests data too, because a missing reply also gives an empty result text.
    if (data && result.empty()) {
        // The camera is filled in before the screen is told, so the screen can already find it in
        // the device list. If "info" lacks "sn" or "stat" the list stays as it is, but the add is
        // still reported as done.
        json_object *info = child(data, "info");
        if (info && info->type == JSON_OBJECT && nonEmpty(child(info, "sn")) && nonEmpty(child(info, "stat")))
            fillDevice(info, FillVariant::add);
        if (s) s->TAVU_AddDeviceDone(true, std::nullopt);
        return;
    }
    // Matches without regard to case. "permission.denied" reaches the screen untranslated, while
    // the other results become localized texts, with mcs_add_device_failed for an unknown one.
    std::string text;
    if (iequals(result, "permission.denied"))
        text = "permission.denied";
    else if (iequals(result, "subdev.exceed.user"))
        text = localized("mcs_exceed_device");
    else if (iequals(result, "subdev.exceed.device"))
        text = localized("mcs_devices_in_the_account_overrun");
    else if (iequals(result, "accounts.pass.invalid"))
        text = localized("mcs_invalid_password");
    else if (iequals(result, "accounts.user.offline"))
        text = localized("mcs_device_offline");
    else if (iequals(result, "accounts.user.invalid"))
        text = localized("mcs_device_not_exist");
    else
        text = localized("mcs_add_device_failed");
    if (s) s->TAVU_AddDeviceDone(false, text);
}

// ---- passwords, sign-up, recovery -------------------------------------------------------------------

namespace {

// The outcome of a password change or reset: success with no text, or the failure text.
struct PasswordOutcome {
    bool ok;
    Text text;
};

// Shared by change and reset. Only a result that is present and empty is success; without a reply
// the result is none, matches no comparison and ends at mcs_change_password_failed. These
// comparisons are case-sensitive.
PasswordOutcome passwordOutcome(const MJsonMsgPtr &msg, const std::function<std::string(const char *)> &loc) {
    const Text result = valueText(child(dataOf(msg), "result"));
    if (result && result->empty()) return {true, std::nullopt};
    if (result == Text("accounts.pass.invalid")) return {false, loc("mcs_invalid_password")};
    if (result == Text("permission.denied")) return {false, std::string("permission.denied")};
    return {false, loc("mcs_change_password_failed")};
}

}  // namespace

void TAVUAgent::TAVU_ChangePassword(const Text &oldpwd, const Text &pwd, int32_t guest,
                                    const TAVUAgentDelegatePtr &ref) {
    setRef("change", ref);
    failLater(&TAVUAgent::TAVU_changePasswordDone,
              utils_->cacs_passwd_req(oldpwd, pwd, guest, completion(&TAVUAgent::TAVU_changePasswordDone)));
}

void TAVUAgent::TAVU_ResetPassword(const Text &user, const Text &oldpwd, const Text &pwd, int32_t guest,
                                   const TAVUAgentDelegatePtr &ref) {
    // A key of its own lets a reset and a change wait side by side, although both end in the
    // screen's TAVU_ChangePasswordDone.
    setRef("reset", ref);
    failLater(&TAVUAgent::TAVU_ResetPasswordDone,
              utils_->cacs_reset_passwd_req(user, oldpwd, pwd, guest,
                                            completion(&TAVUAgent::TAVU_ResetPasswordDone)));
}

void TAVUAgent::TAVU_changePasswordDone(const MJsonMsgPtr &msg) {
    const PasswordOutcome o = passwordOutcome(msg, [this](const char *k) { return localized(k); });
    TAVUAgentDelegatePtr s = refScreen("change");
    removeRef("change");
    if (s) s->TAVU_ChangePasswordDone(o.ok, o.text);
}

void TAVUAgent::TAVU_ResetPasswordDone(const MJsonMsgPtr &msg) {
    const PasswordOutcome o = passwordOutcome(msg, [this](const char *k) { return localized(k); });
    TAVUAgentDelegatePtr s = refScreen("reset");
    removeRef("reset");
    if (s) s->TAVU_ChangePasswordDone(o.ok, o.text);
}

void TAVUAgent::TAVU_Register(const Text &srv, const Text &user, const Text &password,
                              const TAVUAgentDelegatePtr &ref) {
    setRef("register", ref);
    failLater(&TAVUAgent::TAVU_RegisterDone,
              utils_->tavuRegister(srv, user, password, completion(&TAVUAgent::TAVU_RegisterDone)));
}

void TAVUAgent::TAVU_RegisterDone(const MJsonMsgPtr &msg) {
    // This handler can run more than once for a single sign-up. The return for cacs_dh_ack has to
    // come before the key is removed, or the screen would no longer be found when cacs_reg_ack
    // arrives.
    json_object *data = dataOf(msg);
    // The exchange that the sign-up runs first answers here too: it changes nothing.
    if (data && msg->type() == Text("cacs_dh_ack")) return;
    bool ok = false;
    // Stays empty for a reply of an unexpected type, which is then reported as a failure without
    // text.
    Text text;
    if (!data) {
        text = localized("mcs_access_server_failed");
    } else if (msg->type() == Text("cacs_reg_ack")) {
        const Text result = valueText(child(data, "result"));
        if (result && result->empty()) {
            ok = true;
            text = localized("mcs_successful_sign_up");
        } else if (result && iequals(*result, "accounts.user.existed")) {
            text = localized("mcs_username_already_exists");
        } else {
            text = localized("mcs_sign_up_failed");
        }
    }
    TAVUAgentDelegatePtr s = refScreen("register");
    removeRef("register");
    if (s) s->TAVU_RegisterDone(ok, text);
}

void TAVUAgent::TAVU_RecoveryPassword(const Text &srv, const Text &user, const TAVUAgentDelegatePtr &ref) {
    setRef("recovery", ref);
    failLater(&TAVUAgent::TAVU_recoveryPasswordDone,
              utils_->tavuRecoverPassword(srv, user, completion(&TAVUAgent::TAVU_recoveryPasswordDone)));
}

void TAVUAgent::TAVU_recoveryPasswordDone(const MJsonMsgPtr &msg) {
    json_object *data = dataOf(msg);
    // The key exchange also answers here. Returning early keeps the screen under "recovery" until
    // the real answer comes.
    if (data && msg->type() == Text("cacs_dh_ack")) return;
    bool ok = false;
    Text text;
    if (!data) {
        text = localized("mcs_access_server_failed");
    } else if (msg->type() == Text("cacs_recovery_ack")) {
        const Text result = valueText(child(data, "result"));
        // Only an empty result is success. "accounts.user.unknown" has its own message, and any
        // other or absent result gives mcs_recovery_fail_invalid_link.
        if (result && result->empty()) {
            ok = true;
            text = localized("mcs_password_reset_confirmation");
        } else if (result && iequals(*result, "accounts.user.unknown")) {
            text = localized("mcs_recovery_fail_no_mail");
        } else {
            text = localized("mcs_recovery_fail_invalid_link");
        }
    }
    TAVUAgentDelegatePtr s = refScreen("recovery");
    removeRef("recovery");
    if (s) s->TAVU_RecoveryPasswordDone(ok, text);
}

// ---- image settings -----------------------------------------------------------------------------------

void TAVUAgent::TAVU_GetVideoSource(const Text &sn, const TAVUAgentDelegatePtr &ref) {
    setRef("bright", ref);
    failLater(&TAVUAgent::TAVU_getVideoSourceDone,
              utils_->ccm_video_srcs_get(sn, completion(&TAVUAgent::TAVU_getVideoSourceDone)));
}

void TAVUAgent::TAVU_getVideoSourceDone(const MJsonMsgPtr &msg) {
    json_object *data = dataOf(msg);
    TAVUAgentDelegatePtr s = refScreen("bright");
    if (!data || !resultText(msg).empty()) {
        if (s) s->TAVU_GetVideoSourceDone(false, std::nullopt);
        return;
    }
    // Only the first video source is read. With an empty "vss" or no "conf" the call still
    // succeeds, and all the settings take their defaults.
    const std::vector<json_object *> vss = elements(child(data, "vss"));
    json_object *conf = vss.empty() ? nullptr : child(child(vss.front(), "extension"), "conf");
    // A member that is present but no number reads as 0, an absent one as its default.
    auto number = [&](const char *name, int64_t fallback) -> int64_t {
        json_object *m = child(conf, name);
        if (!m) return fallback;
        int64_t v = 0;
        json_get_long_or_zero(m, &v);
        return v;
    };
    Text mode = valueText(child(conf, "mode"));
    if (!mode || mode->empty()) mode = "auto";
    // The values are told apart by position alone, so the order must stay that of TAVUParams. For
    // example a "conf" with only brightness 30 gives 30, 65, 70, 20 and "auto".
    TAVUParams params{number("brightness", 50), number("color_saturation", 65), number("contrast", 70),
                      number("sharpness", 20), *mode};
    removeRef("bright");
    if (s) s->TAVU_GetVideoSourceDone(true, params);
}

void TAVUAgent::TAVU_SetVideoSource(const Text &sn, const Text &conf, const TAVUAgentDelegatePtr &ref) {
    // Uses the same key as TAVU_GetVideoSource, so only one screen can wait for either of the two
    // at a time.
    setRef("bright", ref);
    failLater(&TAVUAgent::TAVU_setVideoSourceDone,
              utils_->ccm_img_set(sn, conf, completion(&TAVUAgent::TAVU_setVideoSourceDone)));
}

void TAVUAgent::TAVU_setVideoSourceDone(const MJsonMsgPtr &msg) {
    json_object *data = dataOf(msg);
    const std::string result = resultText(msg);
    // Needs "ret" as well as an empty result. The screen gets the service's own result text, not a
    // localized one, so a reply that merely lacks "ret" is a failure with an empty text.
    const bool ok = data && child(data, "ret") && result.empty();
    TAVUAgentDelegatePtr s = refScreen("bright");
    removeRef("bright");
    if (s) s->TAVU_SetVideoSourceDone(ok, result);
}

}  // namespace ipc
