// AlarmInfo: one alarm message or recording entry as the service reports it (a pushed queue item
// or an element of a message page).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "mcore/json.h"
#include "platform/image.h"

namespace ipc {

class AlarmInfo {
  public:
    AlarmInfo() = default;
    // Reads a message object; never fails: absent members give empty texts and zeros.
    explicit AlarmInfo(json_object *msg);
    static std::shared_ptr<AlarmInfo> initWithJson(json_object *msg) {
        return std::make_shared<AlarmInfo>(msg);
    }

    std::string sn;               // "sn": serial number of the camera
    std::string user;             // "user": account the message belongs to
    std::string code;             // "code": message code
    std::string type;             // "type": message type; "device" items carry camera state
    int64_t date = 0;             // "date": seconds since 1970-01-01 UTC
    std::string img;              // parameter "img_thumb_token"
    std::string bigimg;           // parameter "img_token"
    std::string token;            // parameter "video_token"
    int64_t length = 0;           // parameter "video_length", ms; 0: no recording
    int64_t msg_id = 0;           // "msg_id"
    std::string ns_length;        // length as "mm:ss"
    std::string ns_data;          // date as "yy-MM-dd HH:mm:ss" in the local time zone
    std::string status;           // parameter "status"
    std::string version;          // parameter "firmware_version"
    std::string nick;             // parameter "nick"
    platform::ImagePtr real_img;  // picture shown for the entry (set by the record list)
    std::string wifs;             // parameter "s.wifs", one trailing line feed cut
    std::string wifq;             // parameter "s.wifq", one trailing line feed cut
};

using AlarmInfoPtr = std::shared_ptr<AlarmInfo>;

// "%02ld:%02ld" of the minutes and seconds of a length in ms.
std::string alarm_length_text(int64_t length_ms);
// "yy-MM-dd HH:mm:ss" of a time in the local time zone; empty when it cannot be converted.
std::string alarm_date_text(int64_t seconds);
// The text without one trailing line feed.
std::string cut_one_line_feed(std::string text);

}  // namespace ipc
