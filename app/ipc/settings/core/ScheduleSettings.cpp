/*
 * Converts between the camera's schedule JSON and Times_Obj slots. readSchedule tests the result
 * text and then keeps the slot numbers as received, while scheduleTaskText holds start and end to
 * one day as it writes them. A reading can therefore carry times outside the day until they are
 * written back.
 */
#include "app/ipc/settings/core/ScheduleSettings.h"

#include <algorithm>

#include "app/ipc/MJsonMsgAgent.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/core/SettingsReplies.h"

namespace ipc {

using reply::child;
using reply::elements;

namespace {

// Objects, arrays and text that is no number give 0, so a caller can't tell them from a real 0.
int64_t integer(json_object *node) {
    int64_t v = 0;
    if (!node || node->type == JSON_OBJECT || node->type == JSON_ARRAY || json_get_long(node, &v) != 0)
        return 0;
    return v;
}

}  // namespace

std::string replyResultText(const MJsonMsg *msg) {
    len_str result{0, nullptr};
    MJsonMsgAgent::getMsgResult(msg, &result);
    return result.data ? std::string(result.data, result.len) : std::string();
}

int64_t clampDaySeconds(int64_t seconds) {
    return std::clamp<int64_t>(seconds, 0, kLastSecondOfDay);
}

ScheduleReading readSchedule(const MJsonMsg *msg) {
    ScheduleReading r;
    if (!replyResultPasses(msg)) return r;
    r.ok = true;
    json_object *sch = child(child(msg->data(), "task"), "sch");
    r.enable = integer(child(sch, "enable"));
    r.fullTime = integer(child(sch, "full_time"));
    // An element that is not an object still adds a slot of zeros, which keeps positions in step
    // with the reply.
    for (json_object *t : elements(child(sch, "times")))
        r.times.push_back(Times_Obj::initByJson(int32_t(integer(child(t, "wday"))),
                                                integer(child(t, "start")), integer(child(t, "end"))));
    return r;
}

std::string scheduleTaskText(bool enable, bool fullTime, const std::vector<Times_Obj> &slots) {
    std::string t = std::string("sch:{enable:\"") + (enable ? "1" : "0") + "\",full_time:\"" +
                    (fullTime ? "1" : "0") + "\"";
    if (!slots.empty()) {
        t += ",times:[";
        for (size_t i = 0; i < slots.size(); ++i) {
            if (i) t += ",";
            t += "{wday:\"" + std::to_string(slots[i].wday) + "\",start:\"" +
                 std::to_string(clampDaySeconds(slots[i].start)) + "\",end:\"" +
                 std::to_string(clampDaySeconds(slots[i].end)) + "\"}";
        }
        t += "]";
    }
    return t + "}";
}

}  // namespace ipc
