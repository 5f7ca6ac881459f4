// The stand-in's camera requests of the alarm actions, the sound and picture settings, the clock
// and the recording schedule (rows of camera_rows(), documents in settings_defaults()).
//
// Documents:
//   "alert_action"  {enable, actions:[{token, name, enable, io_out_enable, snapshot_enable,
//                   snapshot_interval, record_enable, pre_record_time, srcs:[{devs:[...]}]}]}
//   "mic"           {ai0:{token, level, silent}, entity:{...}}: the microphone is conf's first member
//   "speaker"       {token:"ao0", level}
//   "misc"          {flip, power_freq}
//   "clock"         {auto_sync_enable, timezone, manual:[{ip}], type, utc, at}: the camera's clock
//                   reads utc (seconds of the wall clock it was set to, "" for the host's clock)
//                   plus the service time since `at`
//
// Called under the service's lock, one request at a time.
#pragma once
#include <string>

#include "tools/cloud_stub/camera_handlers.h"

namespace cloud_stub::handlers {

// "enable" and the actions; a set with "enable" switches the alarms, a set with "actions" replaces
// the action of its token (the sources rebuilt from the flattened arrays).
std::string alert_action_get(CameraCall &c);
std::string alert_action_set(CameraCall &c);
std::string mic_get(CameraCall &c);
std::string mic_set(CameraCall &c);
// Only the output "ao0".
std::string speaker_get(CameraCall &c);
std::string speaker_set(CameraCall &c);
std::string misc_get(CameraCall &c);
std::string misc_set(CameraCall &c);
// Automatic synchronisation, zone and time servers; the set keeps the zone.
std::string ntp_get(CameraCall &c);
std::string ntp_set(CameraCall &c);
// The camera's clock now; the set starts it again from the date given and keeps the zone and
// the kind of setting.
std::string date_get(CameraCall &c);
std::string date_set(CameraCall &c);

// The slots of a schedule set ("task_sch_times" with its "__x_countz_" count) as a new array
// member "times" of `sch`. "" or kParamInvalid (with the reason in `detail`) when a value is no
// number; nothing is added when the request carries no slot.
std::string take_schedule_times(const Request &req, json_object *sch, std::string *detail);

}  // namespace cloud_stub::handlers
