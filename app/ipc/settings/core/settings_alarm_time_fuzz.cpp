// The readers of the alarm, audio, date and time and schedule pages over arbitrary replies, and
// the request texts they feed: the first byte chooses how the rest is wrapped (a whole reply, or
// the data of an alarm action, an alarm action's sources, the time server list or the slots), the
// second byte splits it for the pages that read several replies.
//
// Whatever the reply: the sources text is empty or a JSON array of at most the limit; every
// request text built from what was read reads back as relaxed JSON with the texts it was given.
#include <cstdint>
#include <string>

#include "app/ipc/TAVUMsgAgent.h"
#include "app/ipc/settings/core/AlarmSettings.h"
#include "app/ipc/settings/core/OthersSettings.h"
#include "app/ipc/settings/core/ScheduleSettings.h"
#include "app/ipc/settings/core/TimeSettings.h"
#include "mcore/fuzz_support.h"
#include "mcore/json.h"

namespace {

using namespace ipc;

std::shared_ptr<MJsonMsg> reply(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

// The string member `name` of `obj` in the decoded members text `members`; traps when the text
// does not read back or the member is not `want`.
void readsBack(const std::string &members, const char *path0, const char *path1, const std::string &want) {
    const std::string text = "{" + members + "}";
    json_ptr t(json_decode(text.size(), text.data()));
    if (!t) __builtin_trap();
    json_object *at = json_get_child(t.get(), nullptr, strlen(path0), path0);
    if (path1) at = json_get_child(at, nullptr, strlen(path1), path1);
    len_str v{};
    if (json_get_string(at, &v) != 0 || std::string(v.data ? v.data : "", v.len) != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t split = data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string whole;
    switch (mode % 5) {
        case 0:
            whole = text;
            break;
        case 1:
            whole = "{data:{enable:1,actions:" + text + "}}";
            break;
        case 2:
            whole = "{data:{actions:[{token:\"t\",srcs:" + text + "}]}}";
            break;
        case 3:
            whole = "{data:{info:{auto_sync_enable:\"1\",manual:" + text + "}}}";
            break;
        default:
            whole = "{data:{task:{sch:{enable:1,times:" + text + "}}}}";
            break;
    }
    auto msg = reply(whole);

    const AlarmDevReading dev = readAlarmDev(msg.get());
    (void)wiringKey(dev.inMode);
    (void)readAlertEnable(msg.get());

    const AlertActionsReading actions =
        readAlertActions(msg.get(), [](const std::string &token) { return "name " + token; });
    for (const AlertAction &a : actions.actions) {
        if (a.sourcesText.size() > kSourcesTextLimit) __builtin_trap();
        if (!a.sourcesText.empty()) {
            json_ptr s(json_decode(a.sourcesText.size(), a.sourcesText.data()));
            if (!s || s->type != JSON_ARRAY || s->counts == 0) __builtin_trap();
        }
        AlertActionSet set;
        set.token = a.token;
        set.snapshotInterval = a.row[AlertAction::kSnapshotInterval];
        set.preRecord = a.row[AlertAction::kPreRecord];
        set.sourcesText = a.sourcesText;
        const std::string members = alertActionMembers(set);
        readsBack(members, "actions", "token", a.token);
        readsBack(members, "actions", "snapshot_interval", set.snapshotInterval);
        readsBack(members, "actions", "pre_record_time", set.preRecord);
        (void)preRecordValid(set.preRecord);
    }

    // The several replies of the audio and the date pages: the text cut in two.
    const size_t cut = text.empty() ? 0 : split % (text.size() + 1);
    auto first = reply(text.substr(0, cut)), second = reply(text.substr(cut));
    const OthersReading others = readOthers(msg.get(), first.get(), second.get());
    if (others.ok != othersSetPassed(msg.get(), first.get(), second.get())) __builtin_trap();
    if (others.hzIndex != 1 && others.hzIndex != 2) __builtin_trap();

    const TimeReading time = readTime(msg.get(), first.get(), "sn");
    if (time.ok && time.server.empty()) __builtin_trap();
    TimeSetFields f;
    f.zone = time.zone;
    f.server = time.server;
    readsBack(dateSetMembers(f), "timezone", nullptr, time.zone);
    readsBack(ntpSetMembers(f), "auto_sync", nullptr, "0");

    const ScheduleReading sched = readSchedule(msg.get());
    const std::string task =
        "task:{" + scheduleTaskText(sched.enable != 0, sched.fullTime != 0, sched.times) + "}";
    json_ptr t(json_decode(task.size() + 2, ("{" + task + "}").c_str()));
    if (!t) __builtin_trap();
    return 0;
}
