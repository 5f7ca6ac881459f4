// Readers of the settings pages' replies: a reply in, what the page shows or decides out. Pure
// functions outside the UI, so that the tests and the fuzz target run them on any reply.
//
// The two result tests of the page frame: the result text (TAVUMsgAgent::getMsgResult, empty
// meaning success) and the code test ("data"."ret"."code" read as a text, non-empty meaning
// failure). A missing reply or one without "data" fails both.
#pragma once
#include <optional>
#include <string>

#include "app/ipc/MJsonMsg.h"

namespace ipc {

// The reply's type is "permission.denied" (the session refused it and told the user).
bool replyPermissionDenied(const MJsonMsg *msg);
// The result-text test.
bool replyResultPasses(const MJsonMsg *msg);
// The code test; with `retRequired` a reply whose data has no "ret" object fails too.
bool replyCodePasses(const MJsonMsg *msg, bool retRequired);
// The code of "data"."ret"."code"; empty when absent.
std::string replyCode(const MJsonMsg *msg);

// "ccm_dev_info_get" as the device info page reads it.
struct DeviceInfoReading {
    bool ok = false;           // the code test passed (a reply without "ret" passes)
    std::string model;         // "s.model" of "p" when present and not empty, else "model"
    std::string version;       // "img_ver"
    std::string nick;          // "nick"
    bool sensorFault = false;  // "s.sensor" of "p" is exactly "fail"
    std::string mfc;           // "s.mfc_<language>" of "p", else "s.mfc"
};
// `language`: the code of manufacturerLanguage(); none reads "s.mfc" only.
DeviceInfoReading readDeviceInfo(const MJsonMsg *msg, const std::optional<std::string> &language);

// Whether a camera without manufacturer text is asked the older configuration request: its
// firmware is not greater than "13.09.04.00.00" and the session is not a sign-in by camera id.
bool needsIpcConfig(const DeviceInfoReading &info, bool loginByID);

// "ccms_get_ipc_config_req": "data"."system" is a JSON string whose text is a JSON object with
// "oinfo" {"s.model", "s.mfc", "s.logo"}. The string is decoded and the members are read by name,
// so values keep every character. A "system" whose JSON text form does not fit in 1024 bytes is a
// failure, as is anything missing on the way.
struct IpcConfigReading {
    bool ok = false;
    std::string model, mfc, logo;
};
inline constexpr size_t kIpcConfigTextLimit = 1024;
IpcConfigReading readIpcConfig(const MJsonMsg *msg);

// The nickname page's load: the code test with "ret" required; the nick, or a single blank when
// the reply carries none.
struct NicknameReading {
    bool ok = false;
    std::string nick;
};
NicknameReading readNickname(const MJsonMsg *msg);

// The camera password pages' set reply ("ccm_pwd_set"): permission denied; passed (the code test
// with "ret" required); the code "accounts.pass.invalid" (the old password was wrong).
struct PasswordSetReading {
    bool permissionDenied = false;
    bool ok = false;
    bool invalidPassword = false;
};
PasswordSetReading readPasswordSet(const MJsonMsg *msg);

}  // namespace ipc
