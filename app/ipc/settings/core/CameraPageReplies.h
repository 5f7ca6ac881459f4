// Readers of the overlay, storage card, stream and system pages' replies, and the overlay's rule
// and set text: pure functions outside the UI.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/MJsonMsg.h"

namespace ipc {

// ---- on-screen display ("ccm_osd_get")

struct OsdReading {
    bool ok = false;  // data, "ret" and an empty ret.code
    // Each "0" when missing or empty, format "3".
    std::string text = "0", textEnable = "0", dateEnable = "0", format = "3", timeEnable = "0",
                enable12h = "0", week = "0";
};
OsdReading readOsd(const MJsonMsg *msg);
// The whole text is 0 to 20 ASCII letters and digits.
bool osdTextValid(std::string_view text);
// The "osd" member of the set: `dateIndex` and `timeIndex` are the segmented elements' indexes
// (1 or 2).
std::string osdSetText(const std::string &text, bool textOn, int64_t dateIndex, int64_t timeIndex,
                       bool dateOn, bool timeOn, bool weekOn);

// ---- storage card ("ccm_disk_get")

struct DiskReading {
    bool ok = false;       // data, "ret", empty code, "disks" an array
    bool noCard = false;   // "disks" empty, or the first disk's stat is "empty" (any case)
    std::string stat;      // the first disk's "stat"
    std::string state;     // normalised: mounted, unmounted, readonly, formating, repairing, or stat
    std::string stateKey;  // the key "sd_status" shows ("mcs_mounted", ...), "" for another stat
    std::string size = "0", used = "0", available = "0";  // MB texts, "0" when missing
    bool hasAvailable = false;
    int64_t enable = 0;  // conf.enable (decimal or "0x" hex)
};
DiskReading readDisk(const MJsonMsg *msg);
// The buttons a state shows: "mount", "format", "unmount", "repair" in form order.
std::vector<std::string> diskButtons(const std::string &state);

// ---- stream profiles ("ccm_profiles_get_ack")

struct ProfilesReading {
    bool ok = false;  // data, no non-empty ret.code, "Profiles" an array
    std::vector<std::string> names;
    std::vector<std::string> values;  // nine per profile
};
ProfilesReading readProfiles(const MJsonMsg *msg);

// ---- system page ("ccm_upgrade_get", "ccm_upgrade", "ccm_restore", "ccm_reboot")

// The code: data.ret.code, "" when anything on the way is missing.
// The state: "stat" of data.task, or of data itself when there is no "task".
struct UpgradeReading {
    bool hasData = false;
    std::string code, stat, curVer, validVer;
};
UpgradeReading readUpgrade(const MJsonMsg *msg);

// What a poll of a running upgrade decides.
enum class UpgradePoll { next, nextReset, missing, failed, finished };
UpgradePoll classifyUpgradePoll(const MJsonMsg *msg);

// A restore or reboot reply succeeded: data with a "ret" whose code is empty.
bool systemStepPassed(const MJsonMsg *msg);

}  // namespace ipc
