// What the alarm pages read of their replies and write into their requests: the alarm input page
// ("ccm_alert_dev_get"), the alarm switch and the alarm actions ("ccm_alert_action_get" and
// "_set"). Pure functions: any thread; the tests and the fuzz target run them on any reply.
//
// Numbers in texts are read as the pages read them: the leading decimal number of the text
// (blanks first skipped; nothing, or no digits, reads 0).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/MJsonMsg.h"

namespace ipc {

// The leading decimal number of a text ("37.9 %" reads 37.9; "0x10" reads 0; "" reads 0).
double leadingNumber(std::string_view text);
// The leading whole number of a text, cut toward zero and held to the 32-bit range ("63.8" reads
// 63, "-2x" reads -2).
int64_t leadingInt(std::string_view text);

// "ccm_alert_dev_get": the wiring of the alarm input and output and the motion levels, by day and
// by night. The code test (a reply without "ret" passes).
struct AlarmDevReading {
    bool ok = false;
    std::string inMode, outMode;  // empty when missing
    double level = 0, nightLevel = 0;
};
AlarmDevReading readAlarmDev(const MJsonMsg *msg);
// The text key a wiring mode is shown with: exactly "Open" is normally open, anything else
// normally closed.
const char *wiringKey(const std::string &mode);

// The overall alarm state of "ccm_alert_action_get" ("enable"): none when it is missing or no
// number (the page keeps what it had).
std::optional<int64_t> readAlertEnable(const MJsonMsg *msg);
// The members of the alarm switch's set: "enable:1" while the alarms are off (`current` 0), else
// "enable:0".
std::string alertSwitchMembers(int64_t current);

// One alarm action as the action page keeps it.
struct AlertAction {
    // Row texts, in the page's order.
    enum Row { kName, kEnable, kSources, kIoOut, kSnapshot, kSnapshotInterval, kRecord, kPreRecord, kRows };
    std::string token;                   // "" when missing
    std::string sourcesText;             // "srcs" as compact JSON, "" when none, empty or too long
    std::array<std::string, kRows> row;  // kName: the display name; kEnable, kRecord "0" when missing
};
// The longest sources text the page sends back.
inline constexpr size_t kSourcesTextLimit = 1023;

struct AlertActionsReading {
    bool ok = false;                // the result-text test passed
    std::optional<int64_t> enable;  // the overall alarm state (readAlertEnable)
    std::vector<AlertAction> actions;
};
// `nameOf` gives the display name of a token (called for present tokens only).
AlertActionsReading readAlertActions(const MJsonMsg *msg,
                                     const std::function<std::string(const std::string &token)> &nameOf);

// The summary of "srcs": the device texts of each source whose "devs" is a non-empty array,
// sources separated by " | ", the devices of one source by " , " (none before its first entry;
// empty texts left out).
std::string sourcesSummary(json_object *srcs);
// "srcs" written back by the core's JSON writer, compact: empty when it is not a non-empty array
// or its text is longer than kSourcesTextLimit.
std::string sourcesText(json_object *srcs);

// The pre-record length the page accepts while recording is on: exactly one digit 0 to 6.
bool preRecordValid(std::string_view text);

// What the action page sends for the chosen action.
struct AlertActionSet {
    std::string token;
    bool enable = false, ioOut = false, snapshot = false, record = false;
    std::string snapshotInterval;  // as read
    std::string preRecord;         // as typed
    std::string sourcesText;       // as read; empty: no "srcs" member
};
// "actions:{token:...,enable:...,name:<token>,io_out_enable,snapshot_enable,record_enable,
// snapshot_interval,pre_record_time[,srcs:<sources text>]}": every text in double quotes with '\'
// and '"' escaped (texts without them stay as they are); the sources text as it is.
std::string alertActionMembers(const AlertActionSet &set);

}  // namespace ipc
