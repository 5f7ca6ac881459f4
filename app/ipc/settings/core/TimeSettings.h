// The date and time page's requests without a screen: what it reads of "ccm_ntp_get" and
// "ccm_date_get", the member texts of "ccm_date_set" and "ccm_ntp_set", and its two steps on a
// worker of the step runner.
//
// Load step: "ccm_ntp_get", then "ccm_date_get"; nothing more when the page's flag is 0 by then;
// else `failed` or `loaded` on the main thread, the worker waiting, and given up while still
// queued once the flag drops (a page that was left changes no form).
// Apply step: "ccm_date_set", then "ccm_ntp_set" whatever the first answered; nothing more when
// the flag is 0; a date reply "permission.denied" only hides the indicator; both passed (present,
// with "data", empty codes): `succeeded` queued for the main thread without waiting, then
// `reload` on the worker (it starts the load step again on a new worker); else `failed` on the
// main thread while the worker waits.
//
// Threads: the readers anywhere; the steps on their worker.
#pragma once
#include <functional>
#include <string>

#include "app/ipc/MJsonMsg.h"
#include "app/ipc/settings/core/SettingsRunner.h"

namespace ipc {

// The ten texts the load hands to the form, as the camera sends them (empty when missing).
struct TimeReading {
    bool ok = false;  // both replies have "data" and an empty code
    std::string hour, min, sec, year, mon, day;
    std::string sn;
    std::string autoSync;  // "auto_sync_enable" as sent
    std::string server;    // the "ip" of manual's first element when not empty, else "0.0.0.0"
    std::string zone;      // "timezone"
};
TimeReading readTime(const MJsonMsg *ntp, const MJsonMsg *date, const std::string &sn);

// The picked date and time as they go out: the month and day without a leading zero, hour,
// minute and second with two digits, the year with four.
struct TimeSetFields {
    bool ntp = false;  // the automatic switch
    std::string zone;  // the zone text to send
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    bool hasDate = false, hasTime = false;  // the pickers hold a date / a time (else empty texts)
    std::string server;
};
// "type:...,timezone:...,utc_date:{time:{hour,min,sec},date:{year,mon,day}}": type "NTP" or
// "manually"; texts in double quotes, the zone escaped.
std::string dateSetMembers(const TimeSetFields &f);
// "auto_sync:...,dhcp:\"0\",manual:[{ip:...}]": the server escaped, as entered.
std::string ntpSetMembers(const TimeSetFields &f);

struct TimeLoadHooks {
    std::function<void()> failed;                     // main thread
    std::function<void(const TimeReading &)> loaded;  // main thread
};
void timeLoadStep(SettingsStep &step, const TimeLoadHooks &hooks);

struct TimeApplyHooks {
    std::function<void()> hideLoading;  // main thread
    std::function<void()> succeeded;    // main thread, not waited for
    std::function<void()> failed;       // main thread
    std::function<void()> reload;       // the worker
};
void timeApplyStep(SettingsStep &step, const std::string &dateMembers, const std::string &ntpMembers,
                   const TimeApplyHooks &hooks);

}  // namespace ipc
