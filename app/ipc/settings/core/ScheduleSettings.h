// The recording schedule page's reply and request without a screen: the slots of
// "ccm_record_task_get" as Times_Obj and the task text of "ccm_record_task_set".
//
// Pure functions: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/ipc/MJsonMsg.h"

namespace ipc {

// One slot of the schedule: the week days as a mask (Sunday 1, Monday 2, ... Saturday 64) and
// the start and end as seconds after midnight.
class Times_Obj {
  public:
    static Times_Obj initByJson(int32_t wday, int64_t start, int64_t end) {
        Times_Obj t;
        t.wday = wday;
        t.start = start;
        t.end = end;
        return t;
    }
    int32_t wday = 0;
    int64_t start = 0, end = 0;
    bool operator==(const Times_Obj &) const = default;
};

// The last second of a day: times of day are held to 0 .. kLastSecondOfDay.
inline constexpr int64_t kLastSecondOfDay = 86399;
int64_t clampDaySeconds(int64_t seconds);

// The result text the camera answers while its card is not ready.
inline constexpr const char *kSdNotReady = "SdIsNotReady";

struct ScheduleReading {
    bool ok = false;  // the result-text test passed
    int64_t enable = 0, fullTime = 0;
    std::vector<Times_Obj> times;  // every element of "times", in order (members 0 when missing)
};
ScheduleReading readSchedule(const MJsonMsg *msg);
// The result text of a reply (TAVUMsgAgent::getMsgResult): the set is refused for the card when it
// is exactly kSdNotReady.
std::string replyResultText(const MJsonMsg *msg);

// "sch:{enable,full_time[,times:[{wday,start,end},...]]}": numbers in double quotes; "times" only
// when there are slots; the start and end held to a day.
std::string scheduleTaskText(bool enable, bool fullTime, const std::vector<Times_Obj> &slots);

}  // namespace ipc
