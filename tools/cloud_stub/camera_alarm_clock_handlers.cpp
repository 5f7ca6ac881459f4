/*
 * Request handlers that read and change the settings of a simulated camera: alarm actions,
 * microphone, speaker, miscellaneous values, clock and schedule times. A setter fetches a settings
 * document, edits it and hands it to c.store or leaves that to c.take; a refused request returns
 * kParamInvalid with the reason in the detail text before anything is stored, and success is an
 * empty string. Getters place their reply under c.data. Arrays arrive flattened into request keys,
 * which count_of and element turn back into counts and paths. Setting the date records a time
 * together with the moment it was set, and reading it adds the time passed since.
 */
#include "tools/cloud_stub/camera_alarm_clock_handlers.h"

#include <cstring>
#include <ctime>

#include "tools/cloud_stub/reply_data.h"

namespace cloud_stub::handlers {

using detail::Data;
using detail::parse_int;

namespace {

// Arrays in a request are bounded like the query's pairs.
constexpr int64_t kMaxElements = 256;

// Gives null for a null or scalar node, so lookups can be nested and passed straight to text()
// without checks in between.
json_object *member(json_object *obj, const char *name) {
    return obj && (obj->type == JSON_OBJECT || obj->type == JSON_ARRAY)
               ? json_get_child(obj, nullptr, std::strlen(name), name)
               : nullptr;
}

// A missing node, an object, an array and a failed read all come back as the empty string, so
// callers cannot tell them from an empty value.
std::string text(json_object *node) {
    len_str v{};
    if (!node || node->type == JSON_OBJECT || node->type == JSON_ARRAY || json_get_string(node, &v) != 0)
        return {};
    return v.data ? std::string(v.data, v.len) : std::string();
}

// Walks by the stored count, not by a null link. The next link is read after fn returns, so fn
// must not remove the child it is given or change the list being walked.
template <class Fn>
void for_each_child(json_object *obj, Fn fn) {
    if (!obj || (obj->type != JSON_OBJECT && obj->type != JSON_ARRAY) || !obj->children) return;
    json_object *c = obj->children;
    for (uint64_t i = 0; i < obj->counts; ++i, c = c->next) fn(c);
}

// Replaces (or appends) the member `name` of `obj` with a string.
void put(json_object *obj, const char *name, const std::string &value) {
    // The old member goes first, so that the name does not appear twice.
    Data::drop(obj, name);
    Data::str(obj, name, value);
}

// The count of an array flattened under `path` (0 when none, bounded).
int64_t count_of(const Request &req, const std::string &path) {
    int64_t n = 0;
    // For path "manual" the key is "manual__x_countz_". A value of "300" gives 256; "-1", "abc" or
    // a missing key gives 0.
    if (!parse_int(detail::value_or(req, path + "__x_countz_"), &n) || n <= 0) return 0;
    return std::min(n, kMaxElements);
}

// The flattened path of element i of the array at `path`.
std::string element(const std::string &path, int64_t i) {
    // Element 0 has no suffix: "manual" for the first, "manual_1" for the second. Nested arrays
    // repeat this, as in "actions_srcs_1_devs_2".
    return i ? path + "_" + std::to_string(i) : path;
}

// A request value that must be a whole number when present; false (with `detail`) otherwise.
bool number_value(const Request &req, const std::string &key, std::optional<int64_t> *out,
                  std::string *detail) {
    // An absent key is a success with *out empty, so a setter can leave that setting as it was.
    // Only a value that is present but does not parse is refused.
    const std::optional<std::string> v = req.get(key);
    out->reset();
    if (!v) return true;
    int64_t n = 0;
    if (!parse_int(*v, &n)) {
        *detail = "the value of " + key + " reads as no number";
        return false;
    }
    *out = n;
    return true;
}

// ---- the clock -----------------------------------------------------------------------------

struct Civil {
    int64_t year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// Days from 1970-01-01, negative before it. Years are counted from March, so a leap day falls at
// the end of one and needs no special case; January and February belong to the year before. For
// 2000-03-01: era 5, yoe 0, doy 0, so 5 * 146097 - 719468 = 11017.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1, not 0. That keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // From March on, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days in five months.
    // The expression gives the days before the month: 0 for March, 31 for April, 61 for May.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the time of day split off first.
Civil civil_from_seconds(int64_t s) {
    int64_t days = s / 86400, rest = s % 86400;
    // Keeps the time of day within 0 to 86399 before 1970: -1 becomes day -1 with 86399 seconds
    // left, which is 1969-12-31 23:59:59.
    if (rest < 0) rest += 86400, --days;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, where leaving it out would give
    // 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February.
    // Those two belong to the next calendar year, hence the extra one added below.
    c.mon = mp < 10 ? mp + 3 : mp - 9;
    c.year = yoe + era * 400 + (c.mon <= 2);
    c.hour = rest / 3600;
    c.min = rest / 60 % 60;
    c.sec = rest % 60;
    return c;
}

bool valid_civil(const Civil &c) {
    // The month range is checked before it indexes kDays. The year limits also keep the seconds
    // computed in date_set non-negative and far from overflow.
    if (c.year < 1970 || c.year > 9999 || c.mon < 1 || c.mon > 12 || c.day < 1 || c.hour < 0 || c.hour > 23 ||
        c.min < 0 || c.min > 59 || c.sec < 0 || c.sec > 59)
        return false;
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // So 2000-02-29 is accepted and 2100-02-29 is refused.
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    return c.day <= kDays[c.mon - 1] && (c.mon != 2 || leap || c.day <= 28);
}

// The wall-clock seconds the camera's clock shows now.
int64_t clock_now(json_object *doc, int64_t now_ms) {
    int64_t utc = 0, at = 0;
    // Until a date has been set there is no "utc" member, and the host's own clock is used.
    if (!parse_int(text(member(doc, "utc")), &utc)) return int64_t(std::time(nullptr));
    parse_int(text(member(doc, "at")), &at);
    const int64_t ms = now_ms - at;
    // Rounds down on both sides of zero: 1500 ms adds 1 second, and -1 ms gives -((1 + 999) /
    // 1000) = -1.
    return utc + (ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

}  // namespace

// ---- alarm actions ---------------------------------------------------------------------------

std::string alert_action_get(CameraCall &c) {
    return c.answer("alert_action", c.data);
}

// Changes the overall enable flag, one action picked by its token, or both. An unknown token
// returns before c.store, so an enable value in the same request is not stored either.
std::string alert_action_set(CameraCall &c) {
    json_ptr doc = c.settings("alert_action");
    std::optional<int64_t> enable;
    if (!number_value(c.req, "enable", &enable, &c.detail)) return kParamInvalid;
    if (enable) {
        Data::drop(doc.get(), "enable");
        Data::num(doc.get(), "enable", *enable);
    }
    if (c.req.get("actions")) {
        const std::string token = c.value("actions_token");
        json_object *actions = member(doc.get(), "actions");
        json_object *found = nullptr;
        for_each_child(actions, [&](json_object *a) {
            // The first action with the token wins; later ones with the same token are copied
            // unchanged.
            if (!found && a->type == JSON_OBJECT && text(member(a, "token")) == token) found = a;
        });
        if (!found) {
            c.detail = "no action \"" + token + "\"";
            return kParamInvalid;
        }
        // The action as the request gives it, in the place of the old one.
        json_ptr fresh(json_create_array(nullptr, 0, nullptr));
        // Builds a whole new list in the old order, so the replaced action keeps its position. The
        // loop still reads the old nodes, which is why they are dropped only afterwards.
        for_each_child(actions, [&](json_object *a) {
            if (a != found) {
                json_dup(fresh.get(), a);
                return;
            }
            // Starts empty and is filled from the request alone: a member the request leaves out
            // is missing from the new action, not taken over from the old one.
            json_object *o = Data::obj(fresh.get(), "");
            for (const char *m : {"token", "name", "enable", "io_out_enable", "snapshot_enable",
                                  "snapshot_interval", "record_enable", "pre_record_time"})
                if (auto v = c.req.get(std::string("actions_") + m)) Data::str(o, m, *v);
            // With no sources in the request, the action gets no "srcs" member at all, not an
            // empty list.
            if (const int64_t n = count_of(c.req, "actions_srcs")) {
                json_object *srcs = Data::arr(o, "srcs");
                for (int64_t i = 0; i < n; ++i) {
                    const std::string at = element("actions_srcs", i);
                    json_object *devs = Data::arr(Data::obj(srcs, ""), "devs");
                    // Each source has its own device count, for the second one under
                    // "actions_srcs_1_devs__x_countz_".
                    const int64_t k = count_of(c.req, at + "_devs");
                    for (int64_t j = 0; j < k; ++j)
                        Data::str(devs, nullptr, c.value(element(at + "_devs", j)));
                }
            }
        });
        // From here on found and actions point at removed nodes and must not be used.
        Data::drop(doc.get(), "actions");
        json_object *list = Data::arr(doc.get(), "actions");
        for_each_child(fresh.get(), [&](json_object *a) { json_dup(list, a); });
        c.detail = "action " + token;
    }
    c.store("alert_action", doc.get());
    return "";
}

// ---- sound and picture -----------------------------------------------------------------------

std::string mic_get(CameraCall &c) {
    return c.answer("mic", Data::obj(c.data, "conf"));
}

std::string mic_set(CameraCall &c) {
    json_ptr doc = c.settings("mic");
    // The settings hold a list of microphones and only the first is used. An empty list stands for
    // a camera without one.
    json_object *mic = doc && doc->counts ? doc->children : nullptr;
    if (!mic || mic->type != JSON_OBJECT) {
        c.detail = "the camera has no microphone";
        return kParamInvalid;
    }
    std::optional<int64_t> level, silent;
    // Both values are parsed before either is put, so a bad "conf_silent" cannot leave a new level
    // behind.
    if (!number_value(c.req, "conf_level", &level, &c.detail) ||
        !number_value(c.req, "conf_silent", &silent, &c.detail))
        return kParamInvalid;
    if (level) put(mic, "level", std::to_string(*level));
    if (silent) put(mic, "silent", std::to_string(*silent));
    c.store("mic", doc.get());
    return "";
}

std::string speaker_get(CameraCall &c) {
    json_ptr doc = c.settings("speaker");
    // The reply is given only if the requested token is the one in the settings.
    if (c.value("token") != text(member(doc.get(), "token"))) {
        c.detail = "no output \"" + c.value("token") + "\"";
        return kParamInvalid;
    }
    return c.answer("speaker", Data::obj(c.data, "conf"));
}

std::string speaker_set(CameraCall &c) {
    json_ptr doc = c.settings("speaker");
    // The same token check as speaker_get, but a change carries the token under the "conf_"
    // prefix.
    if (c.value("conf_token") != text(member(doc.get(), "token"))) {
        c.detail = "no output \"" + c.value("conf_token") + "\"";
        return kParamInvalid;
    }
    return c.take("speaker", "conf_");
}

std::string misc_get(CameraCall &c) {
    return c.answer("misc", Data::obj(c.data, "info"));
}

std::string misc_set(CameraCall &c) {
    return c.take("misc", "info_");
}

// ---- the clock -------------------------------------------------------------------------------

std::string ntp_get(CameraCall &c) {
    json_ptr doc = c.settings("clock");
    json_object *info = Data::obj(c.data, "info");
    // Only these members are copied, so the "utc", "at" and "type" that date_set keeps in the same
    // document stay out of the reply. One that is not set is left out.
    for (const char *m : {"auto_sync_enable", "timezone", "manual"})
        if (json_object *v = member(doc.get(), m)) json_dup(info, v);
    return "";
}

std::string ntp_set(CameraCall &c) {
    json_ptr doc = c.settings("clock");
    std::optional<int64_t> sync;
    if (!number_value(c.req, "auto_sync", &sync, &c.detail)) return kParamInvalid;
    // The request says "auto_sync", while the document and the reply of ntp_get use
    // "auto_sync_enable".
    if (sync) put(doc.get(), "auto_sync_enable", std::to_string(*sync));
    // Presence of the count key decides: a count of 0 empties the server list, while a request
    // without the key leaves it alone.
    if (c.req.get("manual__x_countz_")) {
        Data::drop(doc.get(), "manual");
        json_object *list = Data::arr(doc.get(), "manual");
        const int64_t n = count_of(c.req, "manual");
        for (int64_t i = 0; i < n; ++i)
            Data::str(Data::obj(list, ""), "ip", c.value(element("manual", i) + "_ip"));
    }
    c.store("clock", doc.get());
    return "";
}

std::string date_get(CameraCall &c) {
    json_ptr doc = c.settings("clock");
    // The time is reported as UTC; the stored time zone is not applied.
    const Civil now = civil_from_seconds(clock_now(doc.get(), c.world.now_ms));
    json_object *at = Data::obj(c.data, "utc_date");
    json_object *time = Data::obj(at, "time");
    Data::num(time, "hour", now.hour);
    Data::num(time, "min", now.min);
    Data::num(time, "sec", now.sec);
    json_object *date = Data::obj(at, "date");
    Data::num(date, "year", now.year);
    Data::num(date, "mon", now.mon);
    Data::num(date, "day", now.day);
    return "";
}

std::string date_set(CameraCall &c) {
    json_ptr doc = c.settings("clock");
    Civil to;
    struct Field {
        const char *key;
        int64_t *out;
    } fields[] = {{"utc_date_date_year", &to.year}, {"utc_date_date_mon", &to.mon},
                  {"utc_date_date_day", &to.day},   {"utc_date_time_hour", &to.hour},
                  {"utc_date_time_min", &to.min},   {"utc_date_time_sec", &to.sec}};
    // All six fields are required, unlike the optional values of the other setters: one that does
    // not parse ends the request before the document is touched.
    for (const Field &f : fields)
        if (!parse_int(c.value(f.key), f.out)) {
            c.detail = std::string("the value of ") + f.key + " reads as no number";
            return kParamInvalid;
        }
    if (!valid_civil(to)) {
        c.detail = "no such date";
        return kParamInvalid;
    }
    if (auto zone = c.req.get("timezone")) put(doc.get(), "timezone", *zone);
    if (auto type = c.req.get("type")) put(doc.get(), "type", *type);
    // For example, 1970-01-02 00:01:00 gives 1 * 86400 + 60 = 86460.
    const int64_t seconds =
        days_from_civil(to.year, to.mon, to.day) * 86400 + to.hour * 3600 + to.min * 60 + to.sec;
    put(doc.get(), "utc", std::to_string(seconds));
    // "utc" and "at" belong together, since clock_now adds the time passed since "at". Set at
    // now_ms 5000 and read at 8500, the clock has moved on by 3 seconds.
    put(doc.get(), "at", std::to_string(c.world.now_ms));
    c.store("clock", doc.get());
    return "";
}

// ---- the schedule ----------------------------------------------------------------------------

std::string take_schedule_times(const Request &req, json_object *sch, std::string *detail) {
    // Reads the request's time slots into a list of their own and copies them into sch only when
    // every number has parsed, so a refused request leaves sch unchanged. Without slots it
    // succeeds and adds no "times" member.
    const int64_t n = count_of(req, "task_sch_times");
    if (n == 0) return "";
    json_ptr times(json_create_array(nullptr, 0, nullptr));
    for (int64_t i = 0; i < n; ++i) {
        // Slot keys look like "task_sch_times_wday" for the first slot and "task_sch_times_1_wday"
        // for the second.
        const std::string at = element("task_sch_times", i);
        json_object *slot = Data::obj(times.get(), "");
        for (const char *m : {"wday", "start", "end"}) {
            int64_t v = 0;
            const std::string key = at + "_" + m;
            if (!parse_int(detail::value_or(req, key), &v)) {
                *detail = "the value of " + key + " reads as no number";
                return kParamInvalid;
            }
            Data::num(slot, m, v);
        }
    }
    json_object *list = Data::arr(sch, "times");
    for_each_child(times.get(), [&](json_object *t) { json_dup(list, t); });
    return "";
}

}  // namespace cloud_stub::handlers
