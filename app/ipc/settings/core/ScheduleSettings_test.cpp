// The recording schedule's reader and task text.
#include "app/ipc/settings/core/ScheduleSettings.h"

#include <gtest/gtest.h>

#include <memory>

namespace ipc {
namespace {

// The returned owner may be a temporary that dies at the end of the full expression; that is long
// enough, since a ScheduleReading holds no pointers into the message.
std::shared_ptr<MJsonMsg> msg(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

TEST(SettingsSchedule, SlotsInOrderWithMissingMembersZero) {
    const ScheduleReading r = readSchedule(
        msg("{data:{task:{sch:{enable:\"1\",full_time:1,times:[{wday:62,start:28800,end:64800},{wday:\"1\"},"
            "{start:90000,end:-5},7]}}}}")
            .get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.enable, 1);
    EXPECT_EQ(r.fullTime, 1);
    // The quoted "1" reads like a plain number, the bare 7 becomes a slot of zeros, and 90000 and
    // -5 stay as sent because clamping belongs to writing.
    EXPECT_EQ(r.times,
              (std::vector<Times_Obj>{Times_Obj::initByJson(62, 28800, 64800), Times_Obj::initByJson(1, 0, 0),
                                      Times_Obj::initByJson(0, 90000, -5), Times_Obj::initByJson(0, 0, 0)}));
    // "on" is not a number and times is an object rather than an array; both fall back without
    // failing the reading.
    const ScheduleReading none = readSchedule(msg("{data:{task:{sch:{enable:\"on\",times:{}}}}}").get());
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.enable, 0);
    EXPECT_TRUE(none.times.empty());
    EXPECT_FALSE(readSchedule(msg("{data:{ret:{code:\"SdIsNotReady\"}}}").get()).ok);
    EXPECT_FALSE(readSchedule(nullptr).ok);
}

TEST(SettingsSchedule, TaskTextWithTimesOnlyForSlotsAndTimesHeldToADay) {
    EXPECT_EQ(scheduleTaskText(true, false, {}), "sch:{enable:\"1\",full_time:\"0\"}");
    // The second slot is held at both ends: -3 rises to 0 and 90000 drops to 86399.
    EXPECT_EQ(
        scheduleTaskText(false, true,
                         {Times_Obj::initByJson(62, 28800, 64800), Times_Obj::initByJson(65, -3, 90000)}),
        "sch:{enable:\"0\",full_time:\"1\",times:[{wday:\"62\",start:\"28800\",end:\"64800\"},{wday:\"65\","
        "start:\"0\",end:\"86399\"}]}");
    // 86400 is the first value past the day, so this checks the upper edge.
    EXPECT_EQ(clampDaySeconds(86400), kLastSecondOfDay);
    EXPECT_EQ(clampDaySeconds(-1), 0);
    EXPECT_EQ(clampDaySeconds(4000), 4000);
}

}  // namespace
}  // namespace ipc
