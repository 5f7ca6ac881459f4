/*
 * Turns camera replies into plain structs that own their strings, so a reading can outlive its
 * message. The device info, nickname and password readers rest on replyCodePasses, whereas
 * readIpcConfig looks at no code and succeeds by the shape of its nested JSON. A failed device
 * info, nickname or configuration reading keeps its defaults, so ok has to be tested before the
 * other members mean anything.
 */
#include "app/ipc/settings/core/SettingsReplies.h"

#include "app/ipc/MJsonMsgAgent.h"
#include "app/ipc/TAVUUtils.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.SettingsReplies")

namespace ipc {

using reply::child;
using reply::valueText;

namespace {

json_object *dataOf(const MJsonMsg *msg) {
    return msg ? msg->data() : nullptr;
}

std::string text(json_object *node) {
    return valueText(node).value_or("");
}

std::string param(json_object *params, const std::string &name) {
    return TAVUUtils::TAVU_GetParamString(params, name);
}

}  // namespace

bool replyPermissionDenied(const MJsonMsg *msg) {
    return msg && msg->type() == Text("permission.denied");
}

bool replyResultPasses(const MJsonMsg *msg) {
    // A zero length means success and result starts at zero, so a reply without data has to be
    // ruled out first.
    if (!dataOf(msg)) return false;
    len_str result{0, nullptr};
    MJsonMsgAgent::getMsgResult(msg, &result);
    return result.len == 0;
}

std::string replyCode(const MJsonMsg *msg) {
    json_object *ret = child(dataOf(msg), "ret");
    // A ret that is not an object reads as no code, which looks like success; replyCodePasses with
    // retRequired is the way to tell the two apart.
    if (!ret || ret->type != JSON_OBJECT) return {};
    return text(child(ret, "code"));
}

bool replyCodePasses(const MJsonMsg *msg, bool retRequired) {
    json_object *data = dataOf(msg);
    if (!data) return false;
    json_object *ret = child(data, "ret");
    if (retRequired && (!ret || ret->type != JSON_OBJECT)) return false;
    return replyCode(msg).empty();
}

DeviceInfoReading readDeviceInfo(const MJsonMsg *msg, const std::optional<std::string> &language) {
    DeviceInfoReading r;
    if (!replyCodePasses(msg, false)) return r;
    r.ok = true;
    json_object *data = dataOf(msg);
    json_object *p = child(data, "p");
    const bool params = p && p->type == JSON_ARRAY && p->counts > 0;
    const std::string model = params ? param(p, "s.model") : std::string();
    r.model = !model.empty() ? model : text(child(data, "model"));
    r.version = text(child(data, "img_ver"));
    r.nick = text(child(data, "nick"));
    r.sensorFault = p && param(p, "s.sensor") == "fail";
    // With language "en" and only s.mfc_tw and s.mfc sent, this lookup gives nothing and the plain
    // s.mfc is used.
    if (language) r.mfc = param(p, "s.mfc_" + *language);
    if (r.mfc.empty()) r.mfc = param(p, "s.mfc");
    return r;
}

bool needsIpcConfig(const DeviceInfoReading &info, bool loginByID) {
    // An empty version compares as lowest, so a camera that sent no img_ver is asked too.
    return info.ok && info.mfc.empty() && versionNotGreater(info.version, "13.09.04.00.00") && !loginByID;
}

IpcConfigReading readIpcConfig(const MJsonMsg *msg) {
    IpcConfigReading r;
    json_object *system = child(dataOf(msg), "system");
    if (!system || system->type != JSON_STRING) return r;
    // The text form of the member must fit where the older page kept it.
    char room[kIpcConfigTextLimit];
    // Encoded only to measure it; the value itself is read from the node below. A length of
    // exactly 1024 fails too, since the text must fit together with its end.
    const int64_t n = json_encode(system, room, sizeof room);
    if (n < 0 || uint64_t(n) >= sizeof room) {
        MLOG_T(2, "warn: readIpcConfig() \"system\" of %llu bytes is over %zu bytes: not read. %s:%d\n",
               static_cast<unsigned long long>(system->value.len), kIpcConfigTextLimit, MLOG_AT);
        return r;
    }
    const std::string inner = text(system);
    // tree owns the nested nodes, and text() copies the strings out before it goes away on return.
    json_ptr tree(json_decode(inner.size(), inner.data()));
    json_object *oinfo = child(tree.get(), "oinfo");
    if (!tree || tree->type != JSON_OBJECT || !oinfo || oinfo->type != JSON_OBJECT) return r;
    r.ok = true;
    r.model = text(child(oinfo, "s.model"));
    r.mfc = text(child(oinfo, "s.mfc"));
    r.logo = text(child(oinfo, "s.logo"));
    return r;
}

NicknameReading readNickname(const MJsonMsg *msg) {
    NicknameReading r;
    if (!replyCodePasses(msg, true)) return r;
    r.ok = true;
    const Text nick = valueText(child(dataOf(msg), "nick"));
    r.nick = nick ? *nick : std::string(" ");
    return r;
}

PasswordSetReading readPasswordSet(const MJsonMsg *msg) {
    PasswordSetReading r;
    r.permissionDenied = replyPermissionDenied(msg);
    // Returning here leaves the code unread, so invalidPassword stays false on a refusal.
    if (r.permissionDenied) return r;
    r.ok = replyCodePasses(msg, true);
    r.invalidPassword = !r.ok && replyCode(msg) == "accounts.pass.invalid";
    return r;
}

}  // namespace ipc
