/*
 * Sends three settings requests through a SettingsStep and turns their replies into one
 * OthersReading or one pass flag. The load step gives its replies to readOthers, which fills the
 * reading only when all three pass the code test. The set step sends the texts in OthersSetMembers
 * unchanged; micSetMembers, speakerSetMembers and miscSetMembers write texts of that form. Both
 * steps hand their outcome to hooks through onMain, and a hook left empty is skipped.
 */
#include "app/ipc/settings/core/OthersSettings.h"

#include <cmath>

#include "app/ipc/reply_reading.h"
#include "app/ipc/settings/core/AlarmSettings.h"
#include "app/ipc/settings/core/SettingsReplies.h"

namespace ipc {

using reply::child;
using reply::valueText;

namespace {

json_object *dataOf(const MJsonMsg *msg) {
    return msg ? msg->data() : nullptr;
}

// A value read as the page reads it: its text, "0" when missing or empty.
int64_t number(json_object *node) {
    const std::string t = valueText(node).value_or("");
    return leadingInt(t.empty() ? "0" : t);
}

// A NaN or infinite level becomes 0 first, since casting it to int64_t is undefined; 37.9 gives
// "37" and -0.5 gives "0".
std::string cut(double level) {
    return std::to_string(int64_t(std::trunc(std::isfinite(level) ? level : 0)));
}

}  // namespace

OthersReading readOthers(const MJsonMsg *mic, const MJsonMsg *speaker, const MJsonMsg *misc) {
    OthersReading r;
    if (!replyCodePasses(mic, false) || !replyCodePasses(speaker, false) || !replyCodePasses(misc, false))
        return r;
    r.ok = true;
    json_object *micConf = child(dataOf(mic), "conf");
    // The microphone's entry is taken by position, whatever its member name; counts rules out an
    // empty object.
    json_object *first =
        micConf && micConf->type == JSON_OBJECT && micConf->counts ? micConf->children : nullptr;
    r.mic = number(child(first, "level"));
    r.speaker = number(child(child(dataOf(speaker), "conf"), "level"));
    json_object *info = child(dataOf(misc), "info");
    r.flip = number(child(info, "flip")) != 0;
    // A missing power_freq reads as 0 and so gives 2, while a failed reading keeps the default 1.
    r.hzIndex = number(child(info, "power_freq")) != 0 ? 1 : 2;
    return r;
}

std::string micSetMembers(double level) {
    return "conf:{entity:{name:\"asc3\",use_counts:\"0\",token:\"asc3\"},token:\"dev3\",level:\"" +
           cut(level) + "\",silent:\"0\"}";
}

std::string speakerSetMembers(double level) {
    return "conf:{token:\"ao0\",level:\"" + cut(level) + "\"}";
}

std::string miscSetMembers(bool flip, bool fiftyHz) {
    return std::string("info:{flip:\"") + (flip ? "1" : "0") + "\",power_freq:\"" + (fiftyHz ? "1" : "0") +
           "\"}";
}

bool othersSetPassed(const MJsonMsg *mic, const MJsonMsg *speaker, const MJsonMsg *misc) {
    return replyCodePasses(mic, false) && replyCodePasses(speaker, false) && replyCodePasses(misc, false);
}

void othersLoadStep(SettingsStep &step, const OthersLoadHooks &hooks) {
    if (!step.active()) return;
    MJsonMsgPtr mic = step.send("ccm_mic_get");
    MJsonMsgPtr speaker = step.send("ccm_speaker_get", "token:\"ao0\"");
    MJsonMsgPtr misc = step.send("ccm_misc_get");
    const OthersReading r = readOthers(mic.get(), speaker.get(), misc.get());
    if (!r.ok) {
        // The lambda borrows hooks from the caller's frame, and the one below borrows r as well,
        // so both depend on onMain waiting until the hook has returned.
        step.onMain([&] {
            if (hooks.failed) hooks.failed();
        });
        return;
    }
    step.onMain([&] {
        if (hooks.loaded) hooks.loaded(r);
    });
}

void othersSetStep(SettingsStep &step, const OthersSetMembers &m, const OthersSetHooks &hooks) {
    MJsonMsgPtr mic = step.send("ccm_mic_set", m.mic);
    MJsonMsgPtr speaker = step.send("ccm_speaker_set", m.speaker);
    MJsonMsgPtr misc = step.send("ccm_misc_set", m.misc);
    if (!step.active()) return;
    // Only the microphone's refusal ends the step without done; the other two replies are judged
    // by data and code alone.
    if (replyPermissionDenied(mic.get())) {
        step.onMain([&] {
            if (hooks.hideLoading) hooks.hideLoading();
        });
        return;
    }
    const bool passed = othersSetPassed(mic.get(), speaker.get(), misc.get());
    step.onMain([&] {
        if (hooks.hideLoading) hooks.hideLoading();
        if (hooks.done) hooks.done(passed);
    });
}

}  // namespace ipc
