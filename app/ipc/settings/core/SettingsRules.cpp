/*
 * Decides menu rows, password forms and text lengths from the values passed in, with no state kept
 * between calls. configRowsHidden builds its flags in passes, where the later ones only set flags,
 * and leans on versionNotGreater for firmware. The two password checks return the first rule
 * broken, counting characters with codePoints, and passwordRuleKey turns that rule into a message
 * key. gb18030Length measures encoded bytes instead of characters.
 */
#include "app/ipc/settings/core/SettingsRules.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.SettingsRules")

namespace ipc {

bool versionNotGreater(std::string_view version, std::string_view threshold) {
    // The copies give strcasecmp the ending zero that a string_view may lack. The order is by
    // text, so fields compare as numbers only at equal width: "13.9" is greater than "13.10".
    const std::string a(version), b(threshold);
    return strcasecmp(a.c_str(), b.c_str()) <= 0;
}

namespace {

bool equalsIgnoringCase(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Row numbers here are one-based, while ConfigRow starts at 0: 13 sets rows[12], which is
// kRowSchedule. A value outside 1 to 16 would index past the array.
void hide(ConfigRowsHidden &rows, std::initializer_list<int> oneBased) {
    for (int r : oneBased) rows[size_t(r - 1)] = true;
}

}  // namespace

ConfigRowsHidden configRowsHidden(const ConfigMenuFacts &f) {
    ConfigRowsHidden rows{};
    // 1, 2: the launch switches assign; every later step only hides.
    rows[kRowAdminPassword] = f.disableSettingsPassword;
    rows[kRowGuestPassword] = f.disableSettingsPassword;
    rows[kRowNetwork] = f.disableSettingsNetwork;
    // 4: the media stream row is never offered.
    rows[kRowStream] = true;
    // 5: alarm on/off only where the build gives it a page of its own.
    if (f.alertIndependent == 0) rows[kRowAlarmOnOff] = true;
    // 6: an offline camera keeps device info, alarm on/off and delete.
    if (f.status && !equalsIgnoringCase(*f.status, "Online"))
        hide(rows, {2, 3, 9, 12, 8, 10, 7, 6, 15, 5, 14, 13, 4});
    // 7 to 10: older firmware.
    if (f.firmware && versionNotGreater(*f.firmware, "13.05.20.00.00")) hide(rows, {13});
    // The thresholds overlap and their rows add up: "13.03.22.17.01" meets this one, the one above
    // and the one below.
    if (f.firmware && versionNotGreater(*f.firmware, "13.03.22.17.01")) hide(rows, {9, 12, 8, 10, 13});
    if (f.firmware && versionNotGreater(*f.firmware, "13.09.02.00.00")) hide(rows, {4});
    // Unknown firmware loses the same rows as the oldest, but it skips the three version lines
    // above, so this step leaves row 4, kRowGuestPassword, as it was.
    if (!f.firmware || versionNotGreater(*f.firmware, "12.12.31.59.59"))
        hide(rows, {9, 12, 8, 10, 7, 6, 15, 5, 13});
    return rows;
}

size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // The length test comes first so that the loop never reads past the end of a cut sequence.
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // A broken sequence advances one byte, so its remaining bytes are counted singly: a cut E2
        // 82 gives 2.
        i += valid ? len : 1;
    }
    return n;
}

const char *passwordRuleKey(PasswordRule rule) {
    switch (rule) {
        case PasswordRule::empty:
            return "mcs_the_password_is_empty";
        case PasswordRule::inconsistent:
            return "mcs_two_password_input_inconsistent";
        case PasswordRule::range:
            return "mcs_password_range_hint";
        case PasswordRule::ok:
            break;
    }
    return "";
}

PasswordRule checkPasswordForm(const std::optional<std::string> &current,
                               const std::optional<std::string> &fresh,
                               const std::optional<std::string> &confirm) {
    if (!current || !confirm || !fresh) return PasswordRule::empty;
    if (*confirm != *fresh) return PasswordRule::inconsistent;
    // Two present but empty texts are equal, pass the checks above and end as range with n at 0.
    const size_t n = codePoints(*fresh);
    if (n < 6 || n > 20) return PasswordRule::range;
    return PasswordRule::ok;
}

PasswordRule checkGuestForm(const std::optional<std::string> &admin, const std::optional<std::string> &guest,
                            const std::optional<std::string> &confirm, size_t minLength) {
    if (!admin) return PasswordRule::empty;
    const std::string g = guest.value_or(""), c = confirm.value_or("");
    if (g != c && !g.empty() && !c.empty()) return PasswordRule::inconsistent;
    const size_t n = codePoints(g);
    // Catches one empty side: an empty guest and the confirmation "abc" pass the check above, but
    // 0 differs from 3. Both empty reach ok, as n is then 0.
    if (n != codePoints(c)) return PasswordRule::inconsistent;
    if (n != 0 && (n < minLength || n > 20)) return PasswordRule::range;
    return PasswordRule::ok;
}

std::optional<std::string> manufacturerLanguage(std::string_view lang) {
    if (lang == "zh-Hant") return std::string("tw");
    if (lang.size() < 2) return std::nullopt;
    // "en-US" gives "en" and "zh-Hans" gives "zh", the suffix that readDeviceInfo puts after
    // "s.mfc_".
    return std::string(lang.substr(0, 2));
}

int32_t gb18030Length(std::string_view utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    if (cd == iconv_t(-1)) {
        MLOG_T(2, "warn: gb18030Length() no GB18030 converter (errno %d): UTF-8 bytes counted. %s:%d\n",
               errno, MLOG_AT);
        return int32_t(utf8.size());
    }
    int64_t total = 0;
    std::vector<char> in(utf8.begin(), utf8.end());
    char *src = in.data();
    size_t left = in.size();
    char out[256];
    while (left > 0) {
        char *dst = out;
        size_t room = sizeof out;
        const size_t rc = iconv(cd, &src, &left, &dst, &room);
        // Output is counted before the error test, since a call that stops early has still written
        // what it converted. "中a" counts 2 + 1 = 3, against 4 bytes in UTF-8.
        total += int64_t(sizeof out - room);
        // E2BIG only means that out is full, so the loop goes on with the remaining input. Other
        // errors leave src at the offending byte, which must be stepped over or the loop would not
        // end.
        if (rc == size_t(-1) && errno != E2BIG) {
            // A byte that starts no character: counted as itself, the rest goes on.
            ++total;
            ++src;
            --left;
        }
    }
    iconv_close(cd);
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace ipc
