/*
 * Turns alarm replies into plain structs and builds the member texts of the alarm requests. A
 * reader first applies its reply test, then walks the JSON tree through null-tolerant lookups, so
 * a missing branch ends in a default text. The sources of an action travel a round trip: they are
 * encoded to text when read, kept with the action, and pasted back unchanged when it is sent. The
 * functions share no state and copy what they keep, so their results do not depend on the message
 * staying alive.
 */
#include "app/ipc/settings/core/AlarmSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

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

// A node without a text value gives the fallback; a present but empty text stays empty.
std::string text(json_object *node, const char *fallback = "") {
    return valueText(node).value_or(fallback);
}

// The start of the leading number: blanks skipped.
std::string_view skipBlanks(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    return t;
}

// Escaping happens before the quotes are added, so a quote inside the text cannot end the JSON
// string.
std::string quoted(std::string_view t) {
    return "\"" + TAVUMsgAgent::escapeText(t) + "\"";
}

}  // namespace

// The sign is taken off by hand because from_chars accepts no leading plus. The scan then measures
// how much of the text is a number: "  63.8x" gives the four characters "63.8".
double leadingNumber(std::string_view t) {
    t = skipBlanks(t);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Digits, a fraction and an exponent that has digits: the text from_chars reads.
    size_t n = 0, digits = 0;
    while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n, ++digits;
    if (n < t.size() && t[n] == '.') {
        ++n;
        while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n, ++digits;
    }
    // A lone sign, a lone point or a word has no digits and reads 0.
    if (digits == 0) return 0;
    if (n < t.size() && (t[n] == 'e' || t[n] == 'E')) {
        size_t e = n + 1;
        if (e < t.size() && (t[e] == '-' || t[e] == '+')) ++e;
        // The exponent counts only when a digit follows it: "5e" stays 5, while "1e2" reads 100.
        if (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e]))) {
            while (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e]))) ++e;
            n = e;
        }
    }
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + n, v, std::chars_format::general);
    // A number outside the range of double, such as "1e999", also reads 0.
    if (r.ec != std::errc()) return 0;
    return negative ? -v : v;
}

// Stops at the first character that is no digit, so a fraction is dropped and "1e2" reads 1,
// unlike in leadingNumber.
int64_t leadingInt(std::string_view t) {
    t = skipBlanks(t);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    int64_t v = 0;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Holding the value at 2147483648 on each step keeps the next multiplication far from
        // overflowing, however long the text is. That is one above INT32_MAX, so a negative text
        // can still reach INT32_MIN; the final clamp brings the positive case down to 2147483647.
        v = std::min<int64_t>(v * 10 + (c - '0'), int64_t(INT32_MAX) + 1);
    }
    v = negative ? -v : v;
    return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

AlarmDevReading readAlarmDev(const MJsonMsg *msg) {
    AlarmDevReading r;
    if (!replyCodePasses(msg, false)) return r;
    r.ok = true;
    json_object *conf = child(dataOf(msg), "conf");
    r.inMode = text(child(conf, "io_in_mode"));
    r.outMode = text(child(conf, "io_out_mode"));
    r.level = leadingNumber(text(child(conf, "motion_level"), "0"));
    r.nightLevel = leadingNumber(text(child(conf, "motion_level_night"), "0"));
    return r;
}

const char *wiringKey(const std::string &mode) {
    return mode == "Open" ? "mcs_normally_open" : "mcs_normally_close";
}

std::optional<int64_t> readAlertEnable(const MJsonMsg *msg) {
    json_object *e = child(dataOf(msg), "enable");
    int64_t v = 0;
    // Objects and arrays are ruled out before the conversion; a quoted number such as "0" still
    // reads as a number.
    if (!e || e->type == JSON_OBJECT || e->type == JSON_ARRAY || json_get_long(e, &v) != 0)
        return std::nullopt;
    return v;
}

// Any state other than 0 counts as on, so a current value of 2 sends the switch off.
std::string alertSwitchMembers(int64_t current) {
    return current == 0 ? "enable:1" : "enable:0";
}

std::string sourcesSummary(json_object *srcs) {
    std::string summary;
    for (json_object *src : elements(srcs)) {
        json_object *devs = child(src, "devs");
        if (!devs || devs->type != JSON_ARRAY || devs->counts == 0) continue;
        if (!summary.empty()) summary += " | ";
        const std::vector<json_object *> list = elements(devs);
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string dev = text(list[i]);
            if (dev.empty()) continue;
            // The separator goes by the position in the array, not by what was written before:
            // ["","b"] gives " , b".
            if (i != 0) summary += " , ";
            summary += dev;
        }
    }
    return summary;
}

std::string sourcesText(json_object *srcs) {
    if (!srcs || srcs->type != JSON_ARRAY || srcs->counts == 0) return {};
    // The writer asks a little more room than the text needs: a buffer of several times the
    // limit tells every text up to the limit from the longer ones.
    std::string buf(16 * 1024, '\0');
    const int64_t n = json_encode(srcs, buf.data(), buf.size());
    // A text over the limit is dropped whole, since a shortened one would no longer be valid JSON
    // in the request.
    if (n < 0 || uint64_t(n) > kSourcesTextLimit) return {};
    buf.resize(size_t(n));
    return buf;
}

AlertActionsReading readAlertActions(const MJsonMsg *msg,
                                     const std::function<std::string(const std::string &)> &nameOf) {
    AlertActionsReading r;
    if (!replyResultPasses(msg)) return r;
    r.ok = true;
    r.enable = readAlertEnable(msg);
    for (json_object *a : elements(child(dataOf(msg), "actions"))) {
        AlertAction act;
        const Text token = valueText(child(a, "token"));
        act.token = token.value_or("");
        json_object *srcs = child(a, "srcs");
        act.sourcesText = sourcesText(srcs);
        // The name lookup may be left empty by the caller, and calling an empty std::function
        // would throw, so both it and the token are tested.
        act.row[AlertAction::kName] = token && nameOf ? nameOf(*token) : std::string();
        act.row[AlertAction::kEnable] = text(child(a, "enable"), "0");
        act.row[AlertAction::kSources] = sourcesSummary(srcs);
        act.row[AlertAction::kIoOut] = text(child(a, "io_out_enable"));
        act.row[AlertAction::kSnapshot] = text(child(a, "snapshot_enable"));
        act.row[AlertAction::kSnapshotInterval] = text(child(a, "snapshot_interval"));
        act.row[AlertAction::kRecord] = text(child(a, "record_enable"), "0");
        act.row[AlertAction::kPreRecord] = text(child(a, "pre_record_time"));
        r.actions.push_back(std::move(act));
    }
    return r;
}

bool preRecordValid(std::string_view t) {
    // The length test comes first, which keeps t[0] valid on empty input and rejects "06" although
    // its value is in range.
    return t.size() == 1 && t[0] >= '0' && t[0] <= '6';
}

std::string alertActionMembers(const AlertActionSet &s) {
    auto flag = [](bool on) { return on ? std::string("\"1\"") : std::string("\"0\""); };
    // The token is sent twice, as the token and as the name; the display name in the row is never
    // sent.
    std::string m = "actions:{token:" + quoted(s.token) + ",enable:" + flag(s.enable) +
                    ",name:" + quoted(s.token) + ",io_out_enable:" + flag(s.ioOut) +
                    ",snapshot_enable:" + flag(s.snapshot) + ",record_enable:" + flag(s.record) +
                    ",snapshot_interval:" + quoted(s.snapshotInterval) +
                    ",pre_record_time:" + quoted(s.preRecord);
    // The sources are already JSON, so quoting them would turn the array into a string.
    if (!s.sourcesText.empty()) m += ",srcs:" + s.sourcesText;
    return m + "}";
}

}  // namespace ipc
