/*
 * Reads the replies of the overlay, storage card, stream and system pages into plain structs, and
 * builds the overlay's set text. Each reader checks the reply first and returns a struct with its
 * defaults when the check fails, so callers test the flag before using the values. The checks
 * differ: the overlay, card, restore and reboot replies need a "ret" object, while profiles pass
 * without one. Card states are normalised when read, and the button choice works on that
 * normalised form.
 */
#include "app/ipc/settings/core/CameraPageReplies.h"

#include <cstdlib>

#include "app/ipc/reply_reading.h"

namespace ipc {

using reply::child;
using reply::elements;
using reply::iequals;
using reply::valueText;

namespace {

std::string text(json_object *node) {
    return valueText(node).value_or("");
}

// data, "ret" as an object and its code empty.
bool codeWithRet(json_object *data) {
    json_object *ret = child(data, "ret");
    // A missing "ret" fails here, but a "ret" without a code passes, as the missing code reads as
    // empty.
    return data && ret && ret->type == JSON_OBJECT && text(child(ret, "code")).empty();
}

int64_t integer(json_object *node) {
    if (!node || node->type == JSON_OBJECT || node->type == JSON_ARRAY) return 0;
    const std::string s = text(node);
    // The prefix needs at least one character after it: "0x1F" is parsed from "1F" in base 16 and
    // gives 31, while a bare "0x" goes the decimal way and gives 0.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    return std::strtoll(hex ? s.c_str() + 2 : s.c_str(), nullptr, hex ? 16 : 10);
}

}  // namespace

OsdReading readOsd(const MJsonMsg *msg) {
    OsdReading r;
    json_object *data = msg ? msg->data() : nullptr;
    if (!codeWithRet(data)) return r;
    r.ok = true;
    json_object *osd = child(data, "osd");
    json_object *date = child(osd, "date");
    // Overwrites a default only with a non-empty value, so a partial reply leaves the remaining
    // fields usable.
    auto take = [](json_object *node, std::string &out) {
        if (auto v = reply::nonEmpty(node)) out = *v;
    };
    take(child(osd, "text"), r.text);
    take(child(osd, "text_enable"), r.textEnable);
    take(child(osd, "week"), r.week);
    take(child(date, "format"), r.format);
    take(child(date, "enable_12h"), r.enable12h);
    take(child(date, "date_enable"), r.dateEnable);
    take(child(date, "time_enable"), r.timeEnable);
    return r;
}

bool osdTextValid(std::string_view text) {
    if (text.size() > 20) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The text is inserted without escaping. A text that passes osdTextValid holds no quote or
// backslash, so check it before calling. The time index is shifted down by one: index 1 sends
// enable_12h "0" and index 2 sends "1". A date index other than 1 selects MM-DD-YYYY.
std::string osdSetText(const std::string &text, bool textOn, int64_t dateIndex, int64_t timeIndex,
                       bool dateOn, bool timeOn, bool weekOn) {
    auto flag = [](bool b) { return b ? std::string("1") : std::string("0"); };
    return "osd:{text:\"" + text + "\",text_enable:\"" + flag(textOn) + "\",date:{format:\"" +
           (dateIndex == 1 ? "YYYY-MM-DD" : "MM-DD-YYYY") + "\",enable_12h:\"" +
           std::to_string(timeIndex - 1) + "\",date_enable:\"" + flag(dateOn) + "\",time_enable:\"" +
           flag(timeOn) + "\"},week:\"" + flag(weekOn) + "\"}";
}

DiskReading readDisk(const MJsonMsg *msg) {
    DiskReading r;
    json_object *data = msg ? msg->data() : nullptr;
    json_object *disks = child(data, "disks");
    if (!codeWithRet(data) || !disks || disks->type != JSON_ARRAY) return r;
    r.ok = true;
    const std::vector<json_object *> all = elements(disks);
    // No disks at all is a valid answer, so ok stays true and only noCard is set.
    if (all.empty()) {
        r.noCard = true;
        return r;
    }
    // Only the first disk is read; further entries are ignored.
    json_object *d = all[0];
    r.stat = text(child(d, "stat"));
    r.enable = integer(child(child(d, "conf"), "enable"));
    if (auto v = valueText(child(d, "size"))) r.size = *v;
    if (auto v = valueText(child(d, "used_size"))) r.used = *v;
    if (auto v = valueText(child(d, "available_size"))) {
        r.available = *v;
        r.hasAvailable = true;
    }
    // Returns before a state is set, so the state stays empty and diskButtons offers nothing for
    // it.
    if (iequals(r.stat, "empty")) {
        r.noCard = true;
        return r;
    }
    struct Row {
        const char *stat, *state, *key;
    } static const kRows[] = {
        {"mount", "mounted", "mcs_mounted"},         {"umount", "unmounted", "mcs_unmounted"},
        {"readonly", "readonly", "mcs_readonly"},    {"ro", "readonly", "mcs_readonly"},
        {"formating", "formating", "mcs_formating"}, {"repairing", "repairing", "mcs_repairing"}};
    // An unlisted stat is passed through as its own state with an empty key. A listed one is
    // replaced below whatever its case: "RO" becomes "readonly" with the key "mcs_readonly".
    r.state = r.stat;
    for (const Row &row : kRows)
        if (iequals(r.stat, row.stat)) {
            r.state = row.state;
            r.stateKey = row.key;
        }
    return r;
}

// Compares exactly and expects the normalised state: the raw stat "mount" would give no buttons,
// "mounted" gives three.
std::vector<std::string> diskButtons(const std::string &state) {
    if (state == "mounted") return {"format", "unmount", "repair"};
    if (state == "unmounted") return {"mount"};
    if (state == "readonly") return {"format", "repair"};
    return {};
}

ProfilesReading readProfiles(const MJsonMsg *msg) {
    ProfilesReading r;
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return r;
    json_object *ret = child(data, "ret");
    // Only a non-empty code rejects the reply; a missing "ret" is accepted.
    if (ret && ret->type == JSON_OBJECT && !text(child(ret, "code")).empty()) return r;
    json_object *profiles = child(data, "Profiles");
    if (!profiles || profiles->type != JSON_ARRAY) return r;
    r.ok = true;
    for (json_object *p : elements(profiles)) {
        r.names.push_back(text(child(p, "Name")));
        json_object *v = child(p, "VideoEncoderConfiguration");
        json_object *a = child(p, "AudioEncoderConfiguration");
        json_object *res = child(v, "Resolution");
        json_object *rate = child(v, "RateControl");
        for (json_object *n :
             {child(v, "Encoding"), child(res, "Width"), child(res, "Height"), child(rate, "FrameRateLimit"),
              child(rate, "BitrateLimit"), child(rate, "BitrateMin"), child(child(v, "H264"), "GovLength"),
              child(a, "Encoding"), child(a, "SampleRate")})
            r.values.push_back(text(n));
    }
    return r;
}

UpgradeReading readUpgrade(const MJsonMsg *msg) {
    UpgradeReading r;
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return r;
    r.hasData = true;
    json_object *ret = child(data, "ret");
    if (ret && ret->type == JSON_OBJECT) r.code = text(child(ret, "code"));
    json_object *task = child(data, "task");
    // Once a task is present its stat alone counts; if the task has none, the result is empty even
    // when data has one.
    r.stat = text(child(task ? task : data, "stat"));
    r.curVer = text(child(data, "cur_ver"));
    r.validVer = text(child(data, "valid_ver"));
    return r;
}

// The tests run in order of precedence: no data, then an error code, then the state. A reply with
// both a code and the stat "write" is therefore failed, not still running.
UpgradePoll classifyUpgradePoll(const MJsonMsg *msg) {
    const UpgradeReading r = readUpgrade(msg);
    if (!r.hasData) return UpgradePoll::missing;
    if (!r.code.empty()) return UpgradePoll::failed;
    for (const char *s : {"erase", "write", "download"})
        if (iequals(r.stat, s)) return UpgradePoll::nextReset;
    if (iequals(r.stat, "fail")) return UpgradePoll::failed;
    // An empty stat counts as finished, so a reply that has data but names no state ends the
    // polling.
    if (r.stat.empty() || iequals(r.stat, "finish") || iequals(r.stat, "free")) return UpgradePoll::finished;
    // Any other stat, including one not known here, keeps the polling going.
    return UpgradePoll::next;
}

bool systemStepPassed(const MJsonMsg *msg) {
    return codeWithRet(msg ? msg->data() : nullptr);
}

}  // namespace ipc
