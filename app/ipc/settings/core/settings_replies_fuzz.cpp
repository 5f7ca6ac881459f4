// The settings pages' reply readers over arbitrary texts: the first byte chooses a language code
// and whether the text is the whole reply or the "system" string of an older camera's
// configuration reply; the rest is the text.
#include <cstdint>
#include <string>

#include "app/ipc/settings/core/SettingsReplies.h"
#include "app/ipc/settings/core/SettingsRules.h"
#include "mcore/fuzz_support.h"
#include "mcore/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    json_object *root = nullptr;
    if (mode & 1) {
        // {data:{system:"<bytes>"}}
        root = json_create_object(nullptr, 0, nullptr);
        json_object *d = json_create_object(root, 4, "data");
        json_create_string(d, 6, "system", len, text);
    } else {
        root = json_decode(len, text);
    }
    auto msg = ipc::MJsonMsg::initWithJson(root);
    static const char *const kLanguages[] = {"en", "zh-Hant", "zh-Hans", "e", "", "de-DE", "ar", "ja"};
    const auto lang = ipc::manufacturerLanguage(kLanguages[(mode >> 1) & 7]);

    const ipc::DeviceInfoReading info = ipc::readDeviceInfo(msg.get(), lang);
    if (info.ok != ipc::replyCodePasses(msg.get(), false)) __builtin_trap();
    if (!info.ok && (info.sensorFault || !info.model.empty() || !info.mfc.empty())) __builtin_trap();
    (void)ipc::needsIpcConfig(info, mode & 0x10);

    const ipc::IpcConfigReading cfg = ipc::readIpcConfig(msg.get());
    if (!cfg.ok && (!cfg.model.empty() || !cfg.mfc.empty() || !cfg.logo.empty())) __builtin_trap();

    const ipc::NicknameReading nick = ipc::readNickname(msg.get());
    if (nick.ok != ipc::replyCodePasses(msg.get(), true)) __builtin_trap();

    const ipc::PasswordSetReading pwd = ipc::readPasswordSet(msg.get());
    if (pwd.ok && (pwd.invalidPassword || pwd.permissionDenied)) __builtin_trap();
    (void)ipc::replyResultPasses(msg.get());
    (void)ipc::replyCode(msg.get());
    (void)ipc::codePoints(std::string(text, len));
    return 0;
}
