/*
 * Checks the rules behind the settings pages as plain functions on values, with no loop, agent or
 * worker involved: which menu rows stay visible, how versions compare, when a password form
 * passes, how text is measured and how language tags are mapped. The larger tests are tables whose
 * rows hold the input, the expected result and a label printed when that row fails. Menu facts are
 * built by camera() and mostly read back through shown(), so those tables hold the menu's
 * one-based row numbers.
 */
#include "app/ipc/settings/core/SettingsRules.h"

#include <gtest/gtest.h>

#include <vector>

namespace ipc {
namespace {

// The rows a menu shows, one-based as the menu numbers them.
std::vector<int> shown(const ConfigMenuFacts &f) {
    const ConfigRowsHidden hidden = configRowsHidden(f);
    std::vector<int> rows;
    // The array counts from 0 and the menu from 1, so a visible entry at index 0 is reported as
    // row 1.
    for (size_t i = 0; i < hidden.size(); ++i)
        if (!hidden[i]) rows.push_back(int(i) + 1);
    return rows;
}

// Facts with a device present; the fields not set here, the launch switches among them, keep their
// defaults.
ConfigMenuFacts camera(std::optional<std::string> status, std::optional<std::string> firmware,
                       int64_t alertIndependent = 1) {
    ConfigMenuFacts f;
    f.hasDevice = true;
    f.status = std::move(status);
    f.firmware = std::move(firmware);
    f.alertIndependent = alertIndependent;
    return f;
}

TEST(ConfigMenuRows, StateAndFirmwareHideTheRowsThePartLists) {
    struct Case {
        const char *what;
        ConfigMenuFacts facts;
        std::vector<int> rows;
    };
    // Even the fullest menu here lacks row 5, which stays hidden for an online camera with recent
    // firmware.
    const std::vector<int> all = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Several cases differ from a neighbour in one fact, so the change in the list is that fact's
    // effect: alertIndependent 0 takes row 11 away, a last digit of 1 instead of 0 brings row 13
    // back while row 4 stays hidden, and a nullopt version shows row 4 where an empty one does
    // not.
    const Case cases[] = {
        {"recent and online", camera("Online", "13.10.01.00.00"), all},
        {"online in other letters", camera("ONLINE", "13.10.01.00.00"), all},
        {"offline keeps info, alarm switch, delete", camera("Offline", "13.10.01.00.00"), {1, 11, 16}},
        {"offline without the alarm switch page", camera("offline", "13.10.01.00.00", 0), {1, 16}},
        {"schedule hidden at 13.05.20.00.00",
         camera("Online", "13.05.20.00.00"),
         {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16}},
        {"schedule kept one digit above",
         camera("Online", "13.05.20.00.01"),
         {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"13.03.22.17.01 keeps OSD, network, others",
         camera("Online", "13.03.22.17.01"),
         {1, 2, 3, 6, 7, 11, 14, 15, 16}},
        {"empty version", camera("Online", ""), {1, 2, 3, 11, 14, 16}},
        {"no version keeps the guest row", camera("Online", std::nullopt), {1, 2, 3, 4, 11, 14, 16}},
        {"no state is not offline", camera(std::nullopt, "13.10.01.00.00"), all},
    };
    for (const Case &c : cases) EXPECT_EQ(shown(c.facts), c.rows) << c.what;
}

TEST(ConfigMenuRows, LaunchSwitchesHidePasswordsAndNetworkAndOnlyHide) {
    ConfigMenuFacts f = camera("Online", "13.10.01.00.00");
    f.disableSettingsPassword = true;
    f.disableSettingsNetwork = true;
    // Rows 3, 4 and 6 drop out of the full list.
    EXPECT_EQ(shown(f), (std::vector<int>{1, 2, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // A later rule keeps a row hidden that a switch left shown, never the other way round.
    f = camera("Online", "13.09.02.00.00");
    // With the switch off, the guest row can only be hidden by the firmware rule.
    f.disableSettingsPassword = false;
    EXPECT_TRUE(configRowsHidden(f)[kRowGuestPassword]);
    EXPECT_FALSE(configRowsHidden(f)[kRowAdminPassword]);
    EXPECT_TRUE(configRowsHidden(f)[kRowStream]);
}

TEST(VersionCompare, IgnoresCaseAndEmptyIsLowest) {
    EXPECT_TRUE(versionNotGreater("13.09.04.00.00", "13.09.04.00.00"));
    EXPECT_FALSE(versionNotGreater("13.09.04.00.01", "13.09.04.00.00"));
    EXPECT_TRUE(versionNotGreater("", "00"));
    EXPECT_TRUE(versionNotGreater("13.0A", "13.0b"));
    // This is the line that proves case folding: by raw byte values 'B' (66) sorts below 'a' (97)
    // and the answer would be true.
    EXPECT_FALSE(versionNotGreater("13.0B", "13.0a"));
}

TEST(PasswordRules, FormsInTheirOrderWithLengthsInCharacters) {
    using R = PasswordRule;
    // An entry that was never touched is nullopt, which the form rules treat differently from one
    // typed and then emptied.
    const std::optional<std::string> none;
    struct Case {
        const char *what;
        std::optional<std::string> a, b, c;
        R form;
    };
    // Five characters fail and six pass; 21 fail again. Three empty strings give range, not empty,
    // because the first entry does hold a value.
    const Case form[] = {
        {"never typed", none, std::string("secret1"), std::string("secret1"), R::empty},
        {"confirmation differs", std::string("x"), std::string("secret1"), std::string("secret2"),
         R::inconsistent},
        {"five", std::string("x"), std::string("abcde"), std::string("abcde"), R::range},
        {"six", std::string("x"), std::string("abcdef"), std::string("abcdef"), R::ok},
        {"twenty-one", std::string("x"), std::string(21, 'a'), std::string(21, 'a'), R::range},
        {"six characters in twelve bytes", std::string("x"), std::string("ääääää"), std::string("ääääää"),
         R::ok},
        {"typed and emptied", std::string(""), std::string(""), std::string(""), R::range},
    };
    for (const Case &c : form) EXPECT_EQ(checkPasswordForm(c.a, c.b, c.c), c.form) << c.what;

    struct Guest {
        const char *what;
        std::optional<std::string> admin, guest, confirm;
        R camera, account;
    };
    // The admin entry is judged first, then whether the two guest entries agree, then the length.
    // Two untouched guest entries pass without a length check.
    const Guest guest[] = {
        {"no admin password", none, std::string("guest1"), std::string("guest1"), R::empty, R::empty},
        {"both empty: no guest password", std::string("a"), none, none, R::ok, R::ok},
        {"typed in one entry only", std::string("a"), std::string("guest"), none, R::inconsistent,
         R::inconsistent},
        {"different", std::string("a"), std::string("guest1"), std::string("guest2"), R::inconsistent,
         R::inconsistent},
        {"five", std::string("a"), std::string("guest"), std::string("guest"), R::ok, R::range},
        {"five characters, fifteen bytes", std::string("a"), std::string("密码密码密"),
         std::string("密码密码密"), R::ok, R::range},
        {"four", std::string("a"), std::string("gues"), std::string("gues"), R::range, R::range},
        {"twenty-one", std::string("a"), std::string(21, 'g'), std::string(21, 'g'), R::range, R::range},
    };
    for (const Guest &c : guest) {
        // The last argument is the minimum length, so "guest" with five characters passes at 5 and
        // fails at 6. Counted in bytes, the fifteen-byte entry would pass at 6 too.
        EXPECT_EQ(checkGuestForm(c.admin, c.guest, c.confirm, 5), c.camera) << c.what;
        EXPECT_EQ(checkGuestForm(c.admin, c.guest, c.confirm, 6), c.account) << c.what;
    }
    EXPECT_STREQ(passwordRuleKey(R::range), "mcs_password_range_hint");
}

TEST(PasswordRules, CodePointsCountBrokenBytesOneByOne) {
    EXPECT_EQ(codePoints(""), 0u);
    // Eleven bytes, since the ü takes two.
    EXPECT_EQ(codePoints("Garten-Süd"), 10u);
    EXPECT_EQ(codePoints("\xF0\x9F\x98\x80"), 1u);  // one emoji, four bytes
    EXPECT_EQ(codePoints("a\xC3"), 2u);             // a cut sequence
    // A count that merely skipped continuation bytes would give 0 here.
    EXPECT_EQ(codePoints("\x80\x80"), 2u);          // stray continuation bytes
}

TEST(ManufacturerLanguage, TraditionalChineseIsTwAndShortTagsReadThePlainName) {
    EXPECT_EQ(manufacturerLanguage("zh-Hant"), std::optional<std::string>("tw"));
    EXPECT_EQ(manufacturerLanguage("zh-Hans"), std::optional<std::string>("zh"));
    EXPECT_EQ(manufacturerLanguage("en-GB"), std::optional<std::string>("en"));
    // One letter is too short for a language code, so there is no result rather than a guess.
    EXPECT_EQ(manufacturerLanguage("e"), std::nullopt);
    EXPECT_EQ(manufacturerLanguage(""), std::nullopt);
}

TEST(CaptionBytes, Gb18030Lengths) {
    EXPECT_EQ(gb18030Length("Daytime"), 7);
    EXPECT_EQ(gb18030Length("白天"), 4);  // two-byte characters
    EXPECT_EQ(gb18030Length("夜间模式"), 8);
    EXPECT_EQ(gb18030Length("\xF0\x9F\x98\x80"), 4);  // beyond the BMP: four bytes
    // The literal is split because "\xFFc" would be read as one longer hex escape, 'c' being a hex
    // digit.
    EXPECT_EQ(gb18030Length("ab\xFF"
                            "c"),
              4);  // a broken byte counts as itself
}

}  // namespace
}  // namespace ipc
