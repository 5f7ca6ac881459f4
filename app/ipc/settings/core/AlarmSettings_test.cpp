// The alarm pages' readers and request texts.
#include "app/ipc/settings/core/AlarmSettings.h"

#include <gtest/gtest.h>

#include <memory>

namespace ipc {
namespace {

// Callers pass the raw pointer of this temporary straight to a reader. It lives until the end of
// that full expression, so the readers' results must hold copies, not pointers into the message.
std::shared_ptr<MJsonMsg> msg(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

// Runs both number readers over one table, so each row also shows where they part: "1e2" is 100
// for one and 1 for the other, and eleven nines stay whole as a double but saturate as an integer.
TEST(SettingsNumbers, LeadingNumbersAsThePagesReadThem) {
    struct Case {
        const char *text;
        double number;
        int64_t integer;
    };
    const Case cases[] = {
        {"37.9", 37.9, 37},
        {"  63.8x", 63.8, 63},
        {"-2.5", -2.5, -2},
        {"+7", 7, 7},
        {"", 0, 0},
        {"abc", 0, 0},
        {"0x10", 0, 0},
        {".5", 0.5, 0},
        {"1e2", 100, 1},
        {"5e", 5, 5},
        {"99999999999", 99999999999, INT32_MAX},
        {"-99999999999", -99999999999, INT32_MIN},
        {"-", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(leadingNumber(c.text), c.number) << c.text;
        EXPECT_EQ(leadingInt(c.text), c.integer) << c.text;
    }
}

TEST(SettingsAlarmInput, WiringAndLevels) {
    // The output mode differs from "Open" only in case, which pins down that the mode is kept as
    // sent and compared exactly.
    const AlarmDevReading r = readAlarmDev(
        msg("{data:{conf:{io_in_mode:\"Open\",io_out_mode:\"open\",motion_level:\"37.5 %\"}}}").get());
    EXPECT_TRUE(r.ok) << "a reply without ret passes";
    EXPECT_EQ(r.inMode, "Open");
    EXPECT_EQ(r.outMode, "open");
    EXPECT_DOUBLE_EQ(r.level, 37.5);
    EXPECT_DOUBLE_EQ(r.nightLevel, 0) << "missing";
    EXPECT_STREQ(wiringKey(r.inMode), "mcs_normally_open");
    EXPECT_STREQ(wiringKey(r.outMode), "mcs_normally_close") << "the comparison is exact";
    EXPECT_STREQ(wiringKey(""), "mcs_normally_close");
    // A non-empty code fails the reply even though its conf is complete; the next two cases fail
    // for want of data or of a message.
    EXPECT_FALSE(readAlarmDev(msg("{data:{ret:{code:\"x\"},conf:{io_in_mode:\"Open\"}}}").get()).ok);
    EXPECT_FALSE(readAlarmDev(msg("{type:\"t\"}").get()).ok);
    EXPECT_FALSE(readAlarmDev(nullptr).ok);
}

TEST(SettingsAlarmSwitch, StateKeptWhenMissingAndTheOppositeSent) {
    EXPECT_EQ(readAlertEnable(msg("{data:{enable:1}}").get()), 1);
    EXPECT_EQ(readAlertEnable(msg("{data:{enable:\"0\"}}").get()), 0);
    // In turn: no member, a text that is no number, an object, and no data at all. None of them
    // may read as 0, which would look like alarms switched off.
    for (const char *none : {"{data:{}}", "{data:{enable:\"on\"}}", "{data:{enable:{}}}", "{x:1}"})
        EXPECT_EQ(readAlertEnable(msg(none).get()), std::nullopt) << none;
    EXPECT_EQ(alertSwitchMembers(0), "enable:1");
    EXPECT_EQ(alertSwitchMembers(2), "enable:0");
}

// Two sources, the first with two devices (and an empty text), the second with one; sources
// without devices leave no separator.
TEST(SettingsAlarmActions, SourcesSummaryAndText) {
    struct Case {
        const char *srcs, *summary, *text;
    };
    // The first row mixes a source with an empty device text, one with no devices and one without
    // "devs"; the summary skips them, while the written text must return all of them unchanged.
    // The last three rows are not non-empty arrays and give nothing.
    const Case cases[] = {
        {"[{devs:[\"cam1\",\"\",\"cam2\"]},{devs:[]},{x:1},{devs:[\"cam3\"]}]", "cam1 , cam2 | cam3",
         "[{devs:[\"cam1\",\"\",\"cam2\"]},{devs:[]},{x:1},{devs:[\"cam3\"]}]"},
        {"[{devs:[\"\",\"b\"]}]", " , b", "[{devs:[\"\",\"b\"]}]"},
        {"[]", "", ""},
        {"{devs:[\"a\"]}", "", ""},
        {"\"x\"", "", ""},
    };
    for (const Case &c : cases) {
        json_ptr t(json_decode(strlen(c.srcs), c.srcs));
        EXPECT_EQ(sourcesSummary(t.get()), c.summary) << c.srcs;
        EXPECT_EQ(sourcesText(t.get()), c.text) << c.srcs;
    }
    // The text is written back whole up to its limit, and not at all beyond.
    for (size_t len : {kSourcesTextLimit, kSourcesTextLimit + 1}) {
        // At the limit the device text is 1023 - 13 = 1010 characters long, and one more for the
        // second round, so the encoded length lands exactly on 1023 and then 1024.
        const std::string dev(len - 13, 'd');  // [{devs:["..."]}] adds 13 characters
        const std::string srcs = "[{devs:[\"" + dev + "\"]}]";
        json_ptr t(json_decode(srcs.size(), srcs.data()));
        EXPECT_EQ(sourcesText(t.get()), len <= kSourcesTextLimit ? srcs : "") << len;
        // The limit applies to the text sent back only; the summary stays complete in both rounds.
        EXPECT_EQ(sourcesSummary(t.get()), dev);
    }
}

TEST(SettingsAlarmActions, ActionsWithTheirRowsAndNames) {
    // The second action has no token and the third has nothing but a token, so the defaults of
    // each row text are covered without separate replies.
    const auto r = readAlertActions(
        msg("{data:{enable:0,actions:[{token:\"motion_alert\",enable:\"1\",io_out_enable:\"0\",snapshot_"
            "enable:\"1\","
            "snapshot_interval:\"5\",record_enable:\"1\",pre_record_time:\"3\",srcs:[{devs:[\"a\",\"b\"]}]},"
            "{enable:\"0\"},{token:\"pir_alert\"}]}}")
            .get(),
        [](const std::string &token) { return "name of " + token; });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.enable, 0);
    ASSERT_EQ(r.actions.size(), 3u);
    using A = AlertAction;
    EXPECT_EQ(r.actions[0].token, "motion_alert");
    EXPECT_EQ(r.actions[0].sourcesText, "[{devs:[\"a\",\"b\"]}]");
    // The expected texts follow the order of the Row enum, so reordering the enum breaks this
    // comparison.
    EXPECT_EQ(r.actions[0].row, (std::array<std::string, A::kRows>{"name of motion_alert", "1", "a , b", "0",
                                                                   "1", "5", "1", "3"}));
    // Missing texts: an empty name without token, "0" for the two switches read as numbers.
    EXPECT_EQ(r.actions[1].row, (std::array<std::string, A::kRows>{"", "0", "", "", "", "", "0", ""}));
    EXPECT_EQ(r.actions[1].token, "");
    EXPECT_EQ(r.actions[2].row[A::kName], "name of pir_alert");
    EXPECT_EQ(r.actions[2].sourcesText, "");
    for (const char *none : {"{data:{enable:1}}", "{data:{actions:[]}}", "{data:{actions:{token:\"a\"}}}"}) {
        // Passing no name lookup is allowed. Missing, empty or wrongly typed actions leave the
        // list empty but the reading still ok.
        const auto e = readAlertActions(msg(none).get(), nullptr);
        EXPECT_TRUE(e.ok) << none;
        EXPECT_TRUE(e.actions.empty()) << none;
    }
    // The result test looks at the reason text: "busy" fails the reply and its action is not read.
    EXPECT_FALSE(
        readAlertActions(msg("{data:{ret:{reason:\"busy\"},actions:[{token:\"a\"}]}}").get(), nullptr).ok);
}

TEST(SettingsAlarmActions, PreRecordRuleAndTheSetText) {
    for (const char *ok : {"0", "3", "6"}) EXPECT_TRUE(preRecordValid(ok)) << ok;
    // "06" and " 3" would pass a check by numeric value; the rule is about the exact text.
    for (const char *bad : {"7", "10", "", " 3", "3 ", "a", "-1", "06"})
        EXPECT_FALSE(preRecordValid(bad)) << bad;
    AlertActionSet s;
    s.token = "motion_alert";
    s.enable = true;
    s.record = true;
    s.snapshotInterval = "5";
    s.preRecord = "3";
    s.sourcesText = "[{devs:[\"a\"]}]";
    // The output and snapshot flags were left at their defaults and must still appear as "0",
    // since the request states every switch.
    EXPECT_EQ(alertActionMembers(s),
              "actions:{token:\"motion_alert\",enable:\"1\",name:\"motion_alert\",io_out_enable:\"0\","
              "snapshot_enable:\"0\",record_enable:\"1\",snapshot_interval:\"5\",pre_record_time:\"3\","
              "srcs:[{devs:[\"a\"]}]}");
    // Echoed and typed texts are escaped; the result reads back as the texts given.
    s.token = "to\"k\\en";
    s.snapshotInterval = "\"";
    // Unescaped, this quote and brace would close the string and the actions object early.
    s.preRecord = "a\"}";
    s.sourcesText.clear();
    // The function returns a bare member, so braces are added to make an object the decoder can
    // read.
    const std::string m = "{" + alertActionMembers(s) + "}";
    EXPECT_EQ(m.find("srcs"), std::string::npos);
    json_ptr t(json_decode(m.size(), m.data()));
    // A fatal check, because the lookups below need a decoded tree.
    ASSERT_NE(t, nullptr) << m;
    json_object *a = json_get_child(t.get(), nullptr, 7, "actions");
    // Reads a member back in decoded form, so comparing it with the input proves that escaping and
    // decoding cancel out. The null test avoids building a string from a null pointer.
    auto member = [&](const char *name) {
        len_str v{};
        EXPECT_EQ(json_get_string(json_get_child(a, nullptr, strlen(name), name), &v), 0) << name;
        return std::string(v.data ? v.data : "", v.len);
    };
    EXPECT_EQ(member("token"), s.token);
    EXPECT_EQ(member("name"), s.token);
    EXPECT_EQ(member("snapshot_interval"), "\"");
    EXPECT_EQ(member("pre_record_time"), "a\"}");
}

}  // namespace
}  // namespace ipc
