// The audio, flip and power-frequency page's requests without a screen: the three replies it
// loads from ("ccm_mic_get", "ccm_speaker_get", "ccm_misc_get"), the three member texts it sets
// with, and its two steps on a worker of the step runner.
//
// Load step: when the page's flag is 0 as the step starts, nothing; else the three gets in this
// order, then (whatever the flag is by then: a page left meanwhile is still filled) `failed` or
// `loaded` on the main thread while the worker waits.
// Set step: the three sets in this order whatever the earlier ones answered; nothing more when
// the flag is 0 afterwards; a microphone reply "permission.denied" only hides the indicator;
// else `done` on the main thread while the worker waits, passed only when every reply has "data"
// and an empty code (a reply without "data" is a failed exchange, not a success).
//
// Threads: the readers anywhere; the steps on their worker.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "app/ipc/MJsonMsg.h"
#include "app/ipc/settings/core/SettingsRunner.h"

namespace ipc {

struct OthersReading {
    bool ok = false;      // all three replies have "data" and an empty code
    int64_t speaker = 0;  // data.conf.level
    int64_t mic = 0;      // "level" of the first member of data.conf
    bool flip = false;    // data.info.flip not 0
    int64_t hzIndex = 1;  // 1 ("50hz") while data.info.power_freq is not 0, else 2 ("60hz")
};
OthersReading readOthers(const MJsonMsg *mic, const MJsonMsg *speaker, const MJsonMsg *misc);

// The member texts of the three sets: the levels cut toward zero, the frequency 1 for "50hz".
std::string micSetMembers(double level);
std::string speakerSetMembers(double level);
std::string miscSetMembers(bool flip, bool fiftyHz);

// Every set reply passed: present, with "data" and an empty code.
bool othersSetPassed(const MJsonMsg *mic, const MJsonMsg *speaker, const MJsonMsg *misc);

struct OthersLoadHooks {
    std::function<void()> failed;                       // main thread
    std::function<void(const OthersReading &)> loaded;  // main thread
};
void othersLoadStep(SettingsStep &step, const OthersLoadHooks &hooks);

struct OthersSetMembers {
    std::string mic, speaker, misc;
};
struct OthersSetHooks {
    std::function<void()> hideLoading;      // main thread
    std::function<void(bool passed)> done;  // main thread
};
void othersSetStep(SettingsStep &step, const OthersSetMembers &members, const OthersSetHooks &hooks);

}  // namespace ipc
