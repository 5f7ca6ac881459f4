// The rules of the settings pages that need no screen: which menu rows a camera shows, firmware
// versions compared as the menu compares them, the password rules of the password pages, the
// language code of a manufacturer name and the byte length that slider captions are evened by.
//
// Pure functions: any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

// Whether a firmware version text is not greater than `threshold`: compared character by
// character without regard to ASCII letter case (an empty text is lower than every threshold).
bool versionNotGreater(std::string_view version, std::string_view threshold);

// What the menu builder reads of the camera and the session.
struct ConfigMenuFacts {
    bool hasDevice = false;
    std::optional<std::string> status;    // the camera's state text, none when unknown
    std::optional<std::string> firmware;  // its firmware version, none when unknown
    bool disableSettingsPassword = false;
    bool disableSettingsNetwork = false;
    int64_t alertIndependent = 0;
};

// The sixteen rows of the device-settings menu, in order.
enum ConfigRow : size_t {
    kRowInfo,
    kRowNickname,
    kRowAdminPassword,
    kRowGuestPassword,
    kRowStream,
    kRowNetwork,
    kRowOSD,
    kRowSD,
    kRowAlarmInput,
    kRowAlarmAction,
    kRowAlarmOnOff,
    kRowDateTime,
    kRowSchedule,
    kRowSystem,
    kRowOthers,
    kRowDelete,
    kConfigRowCount
};
using ConfigRowsHidden = std::array<bool, kConfigRowCount>;

// The hidden flag of each row: the launch switches first, then every later rule only hides
// (the media stream row always; alarm on/off without its own page; an offline camera keeps
// device info, alarm on/off and delete; older firmware loses the rows it has no pages for).
ConfigRowsHidden configRowsHidden(const ConfigMenuFacts &facts);

// Characters (Unicode code points) of a UTF-8 text; a byte that starts no valid sequence counts
// as one.
size_t codePoints(std::string_view utf8);

// The first password rule a form breaks, checked in the pages' order.
enum class PasswordRule {
    ok,
    empty,         // "mcs_the_password_is_empty"
    inconsistent,  // "mcs_two_password_input_inconsistent"
    range,         // "mcs_password_range_hint"
};
// The localisation key of a broken rule (empty for ok).
const char *passwordRuleKey(PasswordRule rule);

// Old, new and confirmation password (none: never typed into): all three present, the
// confirmation equal to the new one, the new one 6 to 20 characters.
PasswordRule checkPasswordForm(const std::optional<std::string> &current,
                               const std::optional<std::string> &fresh,
                               const std::optional<std::string> &confirm);
// Admin password, guest password and its confirmation: the admin password present; the two
// equal, or one of them empty, and of equal length; the guest password empty or `minLength` to
// 20 characters (5 on a camera, 6 on an account).
PasswordRule checkGuestForm(const std::optional<std::string> &admin, const std::optional<std::string> &guest,
                            const std::optional<std::string> &confirm, size_t minLength);

// The language code the device info page asks the manufacturer name in: "zh-Hant" gives "tw",
// any other its first two characters; a tag shorter than two characters gives none (the plain
// manufacturer name is read then).
std::optional<std::string> manufacturerLanguage(std::string_view preferredLanguage);

// The length in bytes of a UTF-8 text in the GB18030 encoding (glibc iconv); characters that do
// not convert count by their UTF-8 bytes. The UTF-8 length when the converter is missing.
int32_t gb18030Length(std::string_view utf8);

}  // namespace ipc
