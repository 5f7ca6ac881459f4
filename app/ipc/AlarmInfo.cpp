/*
 * Turns a message object from the service into a flat record with two display texts ready for the
 * screens. The constructor copies the top-level members through two tolerant readers, takes the
 * rest from the nested "p" object through TAVUUtils, and then formats length and date. Nothing is
 * reported as an error; unusable members become empty or zero.
 */
#include "app/ipc/AlarmInfo.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/ipc/TAVUUtils.h"
#include "mcore/mtime.h"

namespace ipc {

namespace {

std::string member_text(json_object *obj, const char *name) {
    len_str v{};
    json_object *n = json_get_child(obj, nullptr, std::strlen(name), name);
    if (!n || json_get_string(n, &v) != 0 || !v.len || !v.data) return {};
    return std::string(v.data, v.len);
}

// Zero stands for a missing member as well as an unreadable one, so callers cannot tell either
// from a real 0.
int64_t member_int(json_object *obj, const char *name) {
    int64_t out = 0;
    json_object *n = json_get_child(obj, nullptr, std::strlen(name), name);
    if (!n || json_get_long(n, &out) != 0) return 0;
    return out;
}

}  // namespace

// Minutes are not carried into hours: 65500 ms gives "01:05" and 3600000 ms gives "60:00".
std::string alarm_length_text(int64_t length_ms) {
    const int64_t minutes = length_ms / 60000;
    const int64_t seconds = length_ms / 1000 - minutes * 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", long(minutes), long(seconds));
    return buf;
}

std::string alarm_date_text(int64_t seconds) {
    struct tm tm {};
    if (!mtime_localtime(seconds, &tm)) return {};
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string cut_one_line_feed(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

AlarmInfo::AlarmInfo(json_object *msg) {
    if (msg && msg->type == JSON_OBJECT) {
        user = member_text(msg, "user");
        sn = member_text(msg, "sn");
        code = member_text(msg, "code");
        type = member_text(msg, "type");
        date = member_int(msg, "date");
        msg_id = member_int(msg, "msg_id");
        json_object *p = json_get_child(msg, nullptr, 1, "p");
        length = TAVUUtils::TAVU_GetParamInt(p, "video_length");
        img = TAVUUtils::TAVU_GetParamString(p, "img_thumb_token");
        token = TAVUUtils::TAVU_GetParamString(p, "video_token");
        bigimg = TAVUUtils::TAVU_GetParamString(p, "img_token");
        status = TAVUUtils::TAVU_GetParamString(p, "status");
        version = TAVUUtils::TAVU_GetParamString(p, "firmware_version");
        nick = TAVUUtils::TAVU_GetParamString(p, "nick");
        wifs = cut_one_line_feed(TAVUUtils::TAVU_GetParamString(p, "s.wifs"));
        wifq = cut_one_line_feed(TAVUUtils::TAVU_GetParamString(p, "s.wifq"));
    }
    // Formatted outside the check, so a null or non-object message still gets the texts for zero,
    // with "00:00" as its length.
    ns_length = alarm_length_text(length);
    ns_data = alarm_date_text(date);
}

}  // namespace ipc
