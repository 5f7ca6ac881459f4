/*
 * Feeds literal reply texts to the readers and checks the readings, with no session or camera
 * involved. The first test lays the code test and the result-text test side by side; the later
 * ones each centre on one reader with its fallbacks, failures and edge values. The limit test
 * searches for the boundary instead of naming it, so it does not depend on the exact number of
 * escape characters.
 */
#include "app/ipc/settings/core/SettingsReplies.h"

#include <gtest/gtest.h>

#include <memory>

namespace ipc {
namespace {

// A reader may be given msg(...).get() directly, because the temporary lives until the full
// expression ends.
std::shared_ptr<MJsonMsg> msg(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

TEST(SettingsResultTests, CodeAndResultText) {
    struct Case {
        const char *text;
        bool code, codeWithRet, result;
    };
    // The fourth row separates the tests: an empty code with a reason passes by code and fails by
    // result text. The fifth shows a text ret accepted by the code test unless ret is required.
    const Case cases[] = {
        {"{type:\"x\",data:{ret:{code:\"\"}}}", true, true, true},
        {"{type:\"x\",data:{}}", true, false, true},
        {"{type:\"x\",data:{ret:{code:\"accounts.pass.invalid\"}}}", false, false, false},
        {"{type:\"x\",data:{ret:{code:\"\",reason:\"busy\"}}}", true, true, false},  // result text "busy"
        {"{type:\"x\",data:{ret:\"text ret\"}}", true, false, false},
        {"{type:\"x\"}", false, false, false},
    };
    for (const Case &c : cases) {
        auto m = msg(c.text);
        EXPECT_EQ(replyCodePasses(m.get(), false), c.code) << c.text;
        EXPECT_EQ(replyCodePasses(m.get(), true), c.codeWithRet) << c.text;
        EXPECT_EQ(replyResultPasses(m.get()), c.result) << c.text;
    }
    EXPECT_FALSE(replyCodePasses(nullptr, false));
    EXPECT_FALSE(replyResultPasses(nullptr));
    EXPECT_TRUE(replyPermissionDenied(msg("{type:\"permission.denied\",data:{}}").get()));
}

TEST(SettingsDeviceInfo, ModelSensorAndManufacturerByLanguage) {
    // Entries name their members either n and v or name and value; the lookup has to accept both
    // within one array.
    const std::string p =
        "p:[{n:\"s.model\",v:\"Cube\"},{n:\"s.sensor\",v:\"fail\"},{name:\"s.mfc\",value:\"Maker\"},"
        "{n:\"s.mfc_tw\",v:\"Maker TW\"}]";
    auto full = msg(
        "{type:\"ccm_dev_info_get_ack\",data:{model:\"M1\",img_ver:\"13.10.01.00.00\",nick:\"Garten-Süd\"," +
        p + ",ret:{code:\"\"}}}");
    DeviceInfoReading r = readDeviceInfo(full.get(), std::string("tw"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.model, "Cube");
    EXPECT_EQ(r.version, "13.10.01.00.00");
    EXPECT_EQ(r.nick, "Garten-Süd");
    EXPECT_TRUE(r.sensorFault);
    EXPECT_EQ(r.mfc, "Maker TW");
    // No s.mfc_en entry exists, so the plain s.mfc is used, the same result as with no language at
    // all.
    EXPECT_EQ(readDeviceInfo(full.get(), std::string("en")).mfc, "Maker");
    EXPECT_EQ(readDeviceInfo(full.get(), std::nullopt).mfc, "Maker");

    // No "p": the plain model; the sensor state and the maker need "p".
    auto bare = msg("{data:{model:\"M1\",img_ver:\"13.09.04.00.00\"}}");
    r = readDeviceInfo(bare.get(), std::string("en"));
    EXPECT_TRUE(r.ok) << "a reply without \"ret\" passes";
    EXPECT_EQ(r.model, "M1");
    EXPECT_FALSE(r.sensorFault);
    EXPECT_TRUE(r.mfc.empty());
    // The version equals the threshold, which still counts as not greater; raising its last digit
    // to 1 below tips it over.
    EXPECT_TRUE(needsIpcConfig(r, false));
    EXPECT_FALSE(needsIpcConfig(r, true)) << "not asked in a sign-in by camera id";
    r.version = "13.09.04.00.01";
    EXPECT_FALSE(needsIpcConfig(r, false));

    // The fault word is matched with its letter case, so "FAIL" is no fault.
    EXPECT_FALSE(
        readDeviceInfo(msg("{data:{p:[{n:\"s.sensor\",v:\"FAIL\"}]}}").get(), std::nullopt).sensorFault);
    EXPECT_EQ(
        readDeviceInfo(msg("{data:{model:\"M1\",p:[{n:\"s.model\",v:\"\"}]}}").get(), std::nullopt).model,
        "M1");
    EXPECT_FALSE(readDeviceInfo(msg("{data:{ret:{code:\"ccm.dev.offline\"}}}").get(), std::nullopt).ok);
    EXPECT_FALSE(readDeviceInfo(msg("{type:\"x\"}").get(), std::nullopt).ok);
}

// Three levels of escaping meet here: the C++ literal, the outer JSON string and the inner object.
// The quotes around 2 reach the inner decoder as a backslash and a quote each, and end as plain
// quotes.
TEST(SettingsIpcConfig, TheSystemStringIsReadAsJsonByName) {
    // The logo's dots and an escaped quote survive; member names keep their "s." as sent.
    auto m =
        msg("{data:{system:\"{oinfo:{\\\"s.model\\\":\\\"Cube \\\\\\\"2\\\\\\\"\\\",\\\"s.mfc\\\":\\\"A.B "
            "Ltd\\\","
            "\\\"s.logo\\\":\\\"http://cdns.example/l.png\\\"}}\"}}");
    IpcConfigReading r = readIpcConfig(m.get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.model, "Cube \"2\"");
    EXPECT_EQ(r.mfc, "A.B Ltd");
    EXPECT_EQ(r.logo, "http://cdns.example/l.png");

    EXPECT_FALSE(readIpcConfig(msg("{data:{system:{oinfo:{}}}}").get()).ok) << "an object, not a string";
    EXPECT_FALSE(readIpcConfig(msg("{data:{system:\"not json\"}}").get()).ok);
    EXPECT_FALSE(readIpcConfig(msg("{data:{system:\"{info:{}}\"}}").get()).ok) << "no oinfo";
    EXPECT_FALSE(readIpcConfig(msg("{data:{}}").get()).ok);
    EXPECT_FALSE(readIpcConfig(nullptr).ok);
    // Missing members read empty.
    r = readIpcConfig(msg("{data:{system:\"{oinfo:{}}\"}}").get());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.logo.empty());
}

TEST(SettingsIpcConfig, TheTextLimitIsKept) {
    // pad sets the length of the inner value, so one more pad adds one byte to the encoded system
    // text.
    auto sized = [](size_t pad) {
        return msg("{data:{system:\"{oinfo:{m:\\\"" + std::string(pad, 'x') + "\\\"}}\"}}");
    };
    // The member's text form: the quoted value with its escapes, within 1024 bytes with its end.
    size_t fits = 0;
    // Keeps the largest pad that passes. The range from 950 to 1099 brackets the 1024 limit and
    // leaves room for the braces, name and escapes.
    for (size_t pad = 950; pad < 1100; ++pad)
        if (readIpcConfig(sized(pad).get()).ok) fits = pad;
    // A result above 950 proves that some size passed and that the search did not begin beyond the
    // boundary; fits + 1 then has to fail.
    ASSERT_GT(fits, 950u);
    EXPECT_LT(fits, 1024u);
    EXPECT_FALSE(readIpcConfig(sized(fits + 1).get()).ok);
}

TEST(SettingsNickname, RetRequiredAndABlankForNoNick) {
    NicknameReading r = readNickname(msg("{data:{nick:\"Back\\\"door\\\\\",ret:{code:\"\"}}}").get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.nick, "Back\"door\\");
    r = readNickname(msg("{data:{ret:{code:\"\"}}}").get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.nick, " ");
    EXPECT_FALSE(readNickname(msg("{data:{nick:\"x\"}}").get()).ok) << "no ret";
    EXPECT_FALSE(readNickname(msg("{data:{nick:\"x\",ret:{code:\"err\"}}}").get()).ok);
}

TEST(SettingsPasswordSet, OutcomesOfTheSetReply) {
    auto r =
        readPasswordSet(msg("{type:\"permission.denied\",data:{ret:{code:\"permission.denied\"}}}").get());
    EXPECT_TRUE(r.permissionDenied);
    r = readPasswordSet(msg("{data:{ret:{code:\"accounts.pass.invalid\"}}}").get());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.invalidPassword);
    r = readPasswordSet(msg("{data:{ret:{code:\"other\"}}}").get());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.invalidPassword);
    // Empty data fails because a set reply must carry ret, unlike the device info reply.
    EXPECT_FALSE(readPasswordSet(msg("{data:{}}").get()).ok);
    EXPECT_TRUE(readPasswordSet(msg("{data:{ret:{code:\"\"}}}").get()).ok);
    EXPECT_FALSE(readPasswordSet(nullptr).ok);
}

}  // namespace
}  // namespace ipc
