/*
 * Reads the camera's two time replies into one flat set of texts, builds the member texts of the
 * two set requests, and runs both exchanges on a worker. The reader and the builders work from
 * their arguments alone; only the steps send requests and call hooks. Each step sends its two
 * requests before it judges either reply, so one decision covers the pair.
 */
#include "app/ipc/settings/core/TimeSettings.h"

#include <cstdio>

#include "app/ipc/TAVUMsgAgent.h"
#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/core/SettingsReplies.h"

namespace ipc {

using reply::child;
using reply::elements;
using reply::valueText;

namespace {

json_object *dataOf(const MJsonMsg *msg) {
    return msg ? msg->data() : nullptr;
}

// A node without a text gives "", so the form cannot tell a missing field from an empty one.
std::string text(json_object *node) {
    return valueText(node).value_or("");
}

std::string quoted(std::string_view t) {
    return "\"" + TAVUMsgAgent::escapeText(t) + "\"";
}

// The width is a minimum: 7 gives "07" at width 2 and "7" at width 1, and a longer number is never
// cut.
std::string digits(int v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

}  // namespace

TimeReading readTime(const MJsonMsg *ntp, const MJsonMsg *date, const std::string &sn) {
    TimeReading r;
    if (!replyCodePasses(ntp, false) || !replyCodePasses(date, false)) return r;
    r.ok = true;
    json_object *utc = child(dataOf(date), "utc_date");
    json_object *time = child(utc, "time");
    json_object *day = child(utc, "date");
    r.hour = text(child(time, "hour"));
    r.min = text(child(time, "min"));
    r.sec = text(child(time, "sec"));
    r.year = text(child(day, "year"));
    r.mon = text(child(day, "mon"));
    r.day = text(child(day, "day"));
    r.sn = sn;
    json_object *info = child(dataOf(ntp), "info");
    r.autoSync = text(child(info, "auto_sync_enable"));
    r.zone = text(child(info, "timezone"));
    const std::vector<json_object *> manual = elements(child(info, "manual"));
    const std::string ip = manual.empty() ? std::string() : text(child(manual.front(), "ip"));
    r.server = ip.empty() ? "0.0.0.0" : ip;
    return r;
}

std::string dateSetMembers(const TimeSetFields &f) {
    // A value that was not picked still goes out as a quoted empty text, so the member keeps its
    // place.
    auto d = [](bool has, int v, int width) {
        return "\"" + (has ? digits(v, width) : std::string()) + "\"";
    };
    return std::string("type:") + (f.ntp ? "\"NTP\"" : "\"manually\"") + ",timezone:" + quoted(f.zone) +
           ",utc_date:{time:{hour:" + d(f.hasTime, f.hour, 2) + ",min:" + d(f.hasTime, f.min, 2) +
           ",sec:" + d(f.hasTime, f.sec, 2) + "},date:{year:" + d(f.hasDate, f.year, 4) +
           ",mon:" + d(f.hasDate, f.mon, 1) + ",day:" + d(f.hasDate, f.day, 1) + "}}";
}

std::string ntpSetMembers(const TimeSetFields &f) {
    return std::string("auto_sync:\"") + (f.ntp ? "1" : "0") +
           "\",dhcp:\"0\",manual:[{ip:" + quoted(f.server) + "}]";
}

void timeLoadStep(SettingsStep &step, const TimeLoadHooks &hooks) {
    MJsonMsgPtr ntp = step.send("ccm_ntp_get");
    MJsonMsgPtr date = step.send("ccm_date_get");
    if (!step.active()) return;
    const TimeReading r = readTime(ntp.get(), date.get(), step.sn());
    if (!r.ok) {
        // Capturing by reference is sound because the worker waits until the hook has run or been
        // given up.
        step.onMainWhileActive([&] {
            if (hooks.failed) hooks.failed();
        });
        return;
    }
    step.onMainWhileActive([&] {
        if (hooks.loaded) hooks.loaded(r);
    });
}

void timeApplyStep(SettingsStep &step, const std::string &dateMembers, const std::string &ntpMembers,
                   const TimeApplyHooks &hooks) {
    MJsonMsgPtr date = step.send("ccm_date_set", dateMembers);
    MJsonMsgPtr ntp = step.send("ccm_ntp_set", ntpMembers);
    if (!step.active()) return;
    // Tested before the pass check, since a denied date reply would otherwise end in `failed`.
    if (replyPermissionDenied(date.get())) {
        step.onMain([&] {
            if (hooks.hideLoading) hooks.hideLoading();
        });
        return;
    }
    if (replyCodePasses(date.get(), false) && replyCodePasses(ntp.get(), false)) {
        // The hook itself is handed over, not a lambda over this frame, because the step may
        // return before it runs.
        if (hooks.succeeded) step.post(hooks.succeeded);
        if (hooks.reload) hooks.reload();
        return;
    }
    step.onMain([&] {
        if (hooks.failed) hooks.failed();
    });
}

}  // namespace ipc
