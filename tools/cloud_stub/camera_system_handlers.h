// The stand-in's camera requests of the picture's overlay text, the storage card, the stream
// profiles, the firmware upgrade, the factory restore and the reboot (rows of camera_rows(),
// documents in settings_defaults()).
//
// Documents:
//   "osd"       {text, text_enable, week, date:{format, enable_12h, date_enable, time_enable}}
//   "disk"      {stat, size, used_size, available_size, enable, busy_ms, busy_until}: the card's
//               state ("mount", "umount", "readonly", "empty", "formating", "repairing"), its
//               sizes in MB and its switch; a format or repair lasts busy_ms on the service
//               clock (until busy_until), then the card reads "mount" (a format also empties it)
//   "profiles"  {Profiles:[...]}: the two stream profiles, answered as they are
//   "upgrade"   {valid_ver, stat, stage, step_ms, moved}: the firmware the service offers and the
//               run: "free" before, then "download", "write", "erase", "finish"; a query of a
//               running upgrade moves it to the next stage once step_ms have passed since its
//               stage began (step_ms 0: a stage per query), then answers it. At "finish" the
//               camera's firmware is the offered one.
//   "system"    {reboots, restores}: what the camera was told (kept by a factory restore)
//
// Called under the service's lock, one request at a time.
#pragma once
#include <string>

#include "tools/cloud_stub/camera_handlers.h"

namespace cloud_stub::handlers {

std::string osd_get(CameraCall &c);
std::string osd_set(CameraCall &c);
// "disks":[{token:"sd", stat, size, used_size, available_size, conf:{enable}}]; "disks":[] without
// a card.
std::string disk_get(CameraCall &c);
// "type" format, repair, mount or umount (refused with kParamInvalid where the state does not
// allow it, and with "ccm.disk.empty" without a card), or "conf"."enable". An empty type does
// nothing (the camera checks' probe).
std::string disk_ctl(CameraCall &c);
// Counted; ends a format or a repair at once, and a finished upgrade reads "free" again.
std::string reboot(CameraCall &c);
std::string profiles_get(CameraCall &c);
// "cur_ver" (the camera's firmware), "valid_ver" and "stat".
std::string upgrade_get(CameraCall &c);
// Starts the run at "download" ("ccm.upgrade.busy" while one runs, "ccm.upgrade.none" when
// nothing newer is offered).
std::string upgrade(CameraCall &c);
// Every settings document back to its default; "backup" "1" keeps the network's.
std::string restore(CameraCall &c);

}  // namespace cloud_stub::handlers
