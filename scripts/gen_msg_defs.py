#!/usr/bin/env python3
"""Writes the message-definition schemas of the cloud client for older servers:
app/bundle/tavui_new_def.pdef (the data of every message under its current name) and
app/bundle/tavui_old_def.pdef (the same layouts under the older message and member names).

Both files come from the one description below, so each pair of structures has the same
layout and converts member by member. Leaf values are texts (lenstr): the service reads every
value as text, and a text keeps numbers as they were written. Every member is optional (counts
0-1) and every list a counted array, so that a member missing from a message stays missing after
a conversion. Usage: scripts/gen_msg_defs.py [output folder] (default: app/bundle).
"""
import os
import sys

S = "lenstr"


def f(name, kind=S, counts="0-1"):
    return (name, kind, counts)


def arr(name, kind=S, n=256):
    return (name, kind, "0-%d" % n)


# Member names of older servers that are not just the CamelCase form of the current name.
OLD_MEMBER = {
    "sess": "Session",
    "sn": "SerialNumber",
    "ret": "Result",
    "p": "Param",
    "n": "name",
    "v": "value",
    "uri": "MediaUri",
    "url": "Uri",
    "stat": "Status",
    "img_ver": "FirmwareVersion",
    "wifs": "WifiSignal",
    "wifq": "WifiQuality",
}

# Shared structures, by name.
TYPES = [
    ("sess", [f("nid"), f("sn")]),
    ("ret", [f("code"), f("sub"), f("reason")]),
    ("param", [f("n"), f("v")]),
    ("dev", [f("sn"), f("stat"), f("img_ver"), f("nick"), arr("p", "@param")]),
    ("msg", [f("user"), f("sn"), f("code"), f("type"), f("date"), f("msg_id"), arr("p", "@param")]),
    ("setup", [f("stream"), f("fps"), f("trans", [f("proto")])]),
    ("xy", [f("x"), f("y")]),
    ("img_conf", [f("brightness"), f("color_saturation"), f("contrast"), f("sharpness"), f("mode")]),
    ("ip", [f("addr"), f("gw"), f("mask")]),
    (
        "netif",
        [
            f("token"),
            f("enabled"),
            f("phy", [f("info", [f("mac"), f("stat")]), f("conf", [f("mode"), f("mtu")])]),
            f(
                "ipv4",
                [
                    f("conf", [f("enabled"), f("mode"), f("static_ip", "@ip")]),
                    f("info", [f("ip", "@ip")]),
                ],
            ),
            f("dhcp_srv", [f("enabled"), f("gw"), f("ip_start"), f("ip_end"), f("conf", [f("ip_start"), f("ip_end"), f("gw")])]),
            f(
                "wifi_client",
                [
                    f("conf", [f("enabled"), f("ssid"), f("key"), f("quality")]),
                    f("info", [f("stat")]),
                    arr("ap_list", [f("ssid"), f("quality")]),
                ],
            ),
        ],
    ),
    (
        "dns",
        [
            f("conf", [f("enalbed"), f("mode"), arr("static_dns", S, 8)]),
            f("info", [arr("dns", S, 8)]),
        ],
    ),
    ("task", [f("keep"), f("sch", [f("enable"), f("full_time"), arr("times", [f("wday"), f("start"), f("end")], 16)])]),
    ("alert_conf", [f("io_in_mode"), f("io_out_mode"), f("motion_level"), f("motion_level_night")]),
    (
        "action",
        [
            f("token"),
            f("enable"),
            f("name"),
            f("io_out_enable"),
            f("snapshot_enable"),
            f("record_enable"),
            f("snapshot_interval"),
            f("pre_record_time"),
            arr("srcs", [arr("devs", S, 64)], 64),
        ],
    ),
    ("osd", [f("text"), f("text_enable"), f("date", [f("format"), f("enable_12h"), f("date_enable"), f("time_enable")]), f("week")]),
    ("utc_date", [f("time", [f("hour"), f("min"), f("sec")]), f("date", [f("year"), f("mon"), f("day")])]),
    ("ntp_server", [f("ip")]),
]

SESS = f("sess", "@sess")
RET = f("ret", "@ret")

# Data of the messages whose members the client writes or reads; every other request carries the
# session block alone and every other reply its result.
MESSAGES = {
    "ccm_subscribe": [SESS, f("apns_type"), f("apns_token"), f("apns_token_prev"), arr("p", "@param")],
    "ccm_upgrade_get": [SESS, f("check"), f("CheckVersion")],
    "ccm_speaker_get": [SESS, f("token")],
    "ccm_img_set": [SESS, f("token"), f("conf", "@img_conf")],
    "ccm_net_get": [SESS, arr("tokens", S, 8), arr("items", S, 16), f("force_scan")],
    "ccm_net_set": [SESS, f("info", [f("ifs", "@netif"), f("dns", "@dns")])],
    "ccm_devs_get": [SESS, f("start"), f("counts")],
    "ccm_play": [SESS, f("setup", "@setup"), f("token")],
    "ccm_replay": [SESS, f("setup", "@setup"), f("token")],
    "ccm_talk": [SESS, f("setup", "@setup"), f("token")],
    "ccm_ptz_ctl": [SESS, f("token"), f("trans", [f("pan_tilt", "@xy")]), f("speed", [f("pan_tilt", "@xy")])],
    "ccm_dev_add": [SESS, f("sn"), f("pwd")],
    "ccm_nick_set": [SESS, f("nick")],
    "ccm_dev_del": [SESS, f("sn")],
    "ccm_pwd_set": [SESS, f("user", [f("username"), f("old_pwd"), f("pwd"), f("level"), f("guest")])],
    "ccm_alert_dev_set": [SESS, f("conf", "@alert_conf")],
    "ccm_alert_action_set": [SESS, f("enable"), f("actions", "@action")],
    "ccm_disk_ctl": [SESS, f("token"), f("type"), f("conf", [f("enable")])],
    "ccm_osd_set": [SESS, f("osd", "@osd")],
    "ccm_mic_set": [
        SESS,
        f("conf", [f("entity", [f("name"), f("use_counts"), f("token")]), f("token"), f("level"), f("silent")]),
    ],
    "ccm_speaker_set": [SESS, f("conf", [f("token"), f("level")])],
    "ccm_misc_set": [SESS, f("info", [f("flip"), f("power_freq")])],
    "ccm_upgrade": [SESS, f("img_src")],
    "ccm_restore": [SESS, f("backup")],
    "ccm_date_set": [SESS, f("type"), f("timezone"), f("utc_date", "@utc_date")],
    "ccm_ntp_set": [SESS, f("auto_sync"), f("dhcp"), arr("manual", "@ntp_server", 8)],
    "ccm_snapshot": [SESS, f("token")],
    "ccm_record_task_set": [SESS, f("task", "@task")],
    "ccm_msg_get": [SESS, f("flag"), f("start_time"), f("end_time"), f("filter"), f("start"), f("counts")],
    "ccm_pic_get": [SESS, f("token")],
    "ccm_msg": [SESS, arr("items", "@msg")],
    # Replies.
    "ccm_info_get_ack": [
        f("Result", [f("Code")]),
        f("Type"),
        f("SerialNumber"),
        f("Nick"),
        f("Version"),
        f("spv"),
    ],
    "ccm_play_ack": [RET, f("uri", [f("url")])],
    "ccm_talk_ack": [RET, f("uri", [f("url")])],
    "ccm_replay_ack": [RET, f("url")],
    "ccm_dev_add_ack": [RET, f("info", "@dev")],
    "ccm_devs_get_ack": [RET, arr("devs", "@dev", 1024)],
    "ccm_video_srcs_get_ack": [RET, arr("vss", [f("token"), f("extension", [f("conf", "@img_conf")])], 16)],
    "ccm_snapshot_ack": [RET, f("token")],
    "ccm_record_task_get_ack": [RET, f("sd_ready"), f("task", "@task")],
    "ccm_msg_get_ack": [
        RET,
        arr("messages", "@msg", 1024),
        f("bound"),
        f("max_id"),
        f("min_id"),
        f("total"),
    ],
    "ccm_net_get_ack": [RET, f("info", [arr("ifs", "@netif", 8), f("dns", "@dns")])],
    "ccm_dev_info_get_ack": [RET, f("model"), f("img_ver"), f("nick"), arr("p", "@param")],
    "ccm_alert_dev_get_ack": [RET, f("conf", "@alert_conf")],
    "ccm_alert_action_get_ack": [RET, f("enable"), arr("actions", "@action", 64)],
    "ccm_osd_get_ack": [RET, f("osd", "@osd")],
    "ccm_speaker_get_ack": [RET, f("conf", [f("token"), f("level")])],
    "ccm_misc_get_ack": [RET, f("info", [f("flip"), f("power_freq")])],
    "ccm_disk_get_ack": [
        RET,
        arr("disks", [f("token"), f("stat"), f("size"), f("used_size"), f("available_size"), f("conf", [f("enable")])], 8),
    ],
    "ccm_upgrade_get_ack": [RET, f("stat"), f("task", [f("stat")]), f("cur_ver"), f("valid_ver")],
    "ccm_upgrade_ack": [RET, f("stat"), f("task", [f("stat")])],
    "ccm_ntp_get_ack": [RET, f("info", [f("auto_sync_enable"), f("timezone"), arr("manual", "@ntp_server", 8)])],
    "ccm_date_get_ack": [RET, f("utc_date", "@utc_date")],
}

# The pairs of current and older message names.
PAIRS = [
    ("ccm_record_task_get", "CcmGetRecordingTaskConfigurationRequest"),
    ("ccm_play_ack", "GetStreamUriResponse"),
    ("ccm_ntp_get_ack", "GetNTPResponse"),
    ("ccm_upgrade_ack", "CcmUpgradeResponse"),
    ("ccm_dev_add_ack", "CcmAddSubDeviceResponse"),
    ("ccm_upgrade_get", "CcmGetUpgradeStatusRequest"),
    ("ccm_speakers_get_ack", "GetAudioOutputsResponse"),
    ("ccm_server_get_ack", "CcmServerGetResponse"),
    ("ccm_mic_set_ack", "SetAudioSourceConfigurationResponse"),
    ("ccm_info_get_ack", "CcmGetDeviceResponse"),
    ("ccm_restore_ack", "RestoreSystemResponse"),
    ("ccm_record_task_get_ack", "CcmGetRecordingTaskConfigurationResponse"),
    ("ccm_alert_dev_set_ack", "CcmAlertDeviceSetResponse"),
    ("ccm_alert_dev_set", "CcmAlertDeviceSetRequest"),
    ("ccm_img_get_ack", "GetImagingSettingsResponse"),
    ("ccm_sd_get", "CcmGetSDCardStatusRequest"),
    ("ccm_dev_del_ack", "CcmDelSubDeviceResponse"),
    ("ccm_img_set", "SetImagingSettingsRequest"),
    ("ccm_alert_action", "CcmAlertAction"),
    ("ccm_speaker_get", "GetAudioOutputConfigurationRequest"),
    ("ccm_osd_set", "CcmSetOsdRequest"),
    ("ccm_net_set_ack", "CcmSetNetworkInfoResponse"),
    ("ccm_ptz_ctl_ack", "RelativeMoveResponse"),
    ("ccm_video_srcs_get_ack", "GetVideoSourcesResponse"),
    ("ccm_ptz_ctl", "RelativeMoveRequest"),
    ("ccm_speaker_set", "SetAudioOutputConfigurationRequest"),
    ("ccm_info_get", "CcmGetDeviceRequest"),
    ("ccm_devs_get_ack", "CcmGetSubDevicesResponse"),
    ("ccm_restore", "RestoreSystemRequest"),
    ("ccm_record_task_set", "CcmSetRecordingTaskConfigurationRequest"),
    ("ccm_alert_action_get_ack", "CcmAlertActionGetResponse"),
    ("ccm_server_set", "CcmServerSetRequest"),
    ("ccm_ptz_nodes_get", "GetNodesRequest"),
    ("ccm_mics_get", "GetAudioSourcesRequest"),
    ("ccm_date_set", "SetSystemDateAndTimeRequest"),
    ("ccm_msg", "ccm_message"),
    ("ccm_ptz_nodes_get_ack", "GetNodesResponse"),
    ("ccm_speaker_get_ack", "GetAudioOutputConfigurationResponse"),
    ("ccm_profile_get", "GetProfileRequest"),
    ("ccm_msg_get_ack", "ccm_message_search_ack"),
    ("ccm_date_set_ack", "SetSystemDateAndTimeResponse"),
    ("ccm_snapshot_ack", "GetSnapshotUriResponse"),
    ("ccm_mic_get_ack", "GetAudioSourceConfigurationsResponse"),
    ("ccm_video_srcs_get", "GetVideoSourcesRequest"),
    ("ccm_upgrade_get_ack", "CcmGetUpgradeStatusResponse"),
    ("ccm_alert_action_set", "CcmAlertActionSetRequest"),
    ("ccm_dev_info_get", "GetDeviceInformationRequest"),
    ("ccm_disk_get", "CcmGetDisksRequest"),
    ("ccm_subscribe_ack", "CcmSubscribeResponse"),
    ("ccm_date_get", "GetSystemDateAndTimeRequest"),
    ("ccm_reboot_ack", "SystemRebootResponse"),
    ("ccm_sd_get_ack", "CcmGetSDCardStatusResponse"),
    ("ccm_mics_get_ack", "GetAudioSourcesResponse"),
    ("ccm_osd_get_ack", "CcmGetOsdsResponse"),
    ("ccm_server_set_ack", "CcmServerSetResponse"),
    ("ccm_alert_dev_get", "CcmAlertDeviceGetRequest"),
    ("ccm_talk", "CcmGetAudioOutputStreamUriRequest"),
    ("ccm_talk_ack", "CcmGetAudioOutputStreamUriResponse"),
    ("ccm_upgrade", "CcmUpgradeRequest"),
    ("ccm_date_get_ack", "GetSystemDateAndTimeResponse"),
    ("ccm_snapshot", "GetSnapshotUriRequest"),
    ("ccm_alert_action_set_ack", "CcmAlertActionSetResponse"),
    ("ccm_mic_set", "SetAudioSourceConfigurationRequest"),
    ("ccm_disk_ctl_ack", "CcmDiskCtrlResponse"),
    ("ccm_osd_set_ack", "CcmSetOsdResponse"),
    ("ccm_mic_get", "GetAudioSourceConfigurationsRequest"),
    ("ccm_play", "GetStreamUriRequest"),
    ("ccm_ntp_get", "GetNTPRequest"),
    ("ccm_profiles_get_ack", "GetProfilesRequest"),
    ("ccm_speakers_get", "GetAudioOutputsRequest"),
    ("ccm_disk_ctl", "CcmDiskCtrlRequest"),
    ("ccm_nick_set_ack", "CcmSetDeviceNickResponse"),
    ("ccm_server_get", "CcmServerGetRequest"),
    ("ccm_alert_action_del_ack", "CcmAlertActionDelResponse"),
    ("ccm_alert_dev_get_ack", "CcmAlertDeviceGetResponse"),
    ("ccm_disk_get_ack", "CcmGetDisksResponse"),
    ("ccm_proxy_invite", "CcmProxyInviteRequest"),
    ("ccm_misc_set", "CcmSetSystemInfoRequest"),
    ("ccm_img_set_ack", "SetImagingSettingsResponse"),
    ("ccm_misc_set_ack", "CcmSetSystemInfoResponse"),
    ("ccm_ntp_set_ack", "SetNTPResponse"),
    ("ccm_devs_get", "CcmGetSubDevicesRequest"),
    ("ccm_msg_get", "ccm_message_search"),
    ("ccm_reboot", "SystemRebootRequest"),
    ("ccm_net_set", "CcmSetNetworkInfoRequest"),
    ("ccm_dev_info_get_ack", "GetDeviceInformationResponse"),
    ("ccm_pwd_set", "SetUserRequest"),
    ("ccm_pwd_set_ack", "SetUserResponse"),
    ("ccm_img_get", "GetImagingSettingsRequest"),
    ("ccm_dev_add", "CcmAddSubDeviceRequest"),
    ("ccm_osd_get", "CcmGetOsdsRequest"),
    ("ccm_dev_del", "CcmDelSubDeviceRequest"),
    ("ccm_ntp_set", "SetNTPRequest"),
    ("ccm_nick_set", "CcmSetDeviceNickRequest"),
    ("ccm_misc_get_ack", "CcmGetSystemInfoResponse"),
    ("ccm_alert_action_get", "CcmAlertActionGetRequest"),
    ("ccm_profile_get_ack", "GetProfileResponse"),
    ("ccm_replay", "GetReplayUriRequest"),
    ("ccm_record_task_set_ack", "CcmSetRecordingTaskConfigurationResponse"),
    ("ccm_subscribe", "CcmSubscribeRequest"),
    ("ccm_net_get", "CcmGetNetworkInfoRequest"),
    ("ccm_pic_get", "CcmGetImageRequest"),
    ("ccm_net_get_ack", "CcmGetNetworkInfoResponse"),
    ("ccm_ack", "CcmCommResponse"),
    ("ccm_misc_get", "CcmGetSystemInfoRequest"),
    ("ccm_replay_ack", "GetReplayUriResponse"),
]

# Structures whose older form already used these very member names.
SAME_MEMBERS = {"ccm_info_get_ack"}


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_") if part)


def old_member(name):
    return OLD_MEMBER.get(name, camel(name))


def type_name(name, old):
    return ("Tavu" + camel(name)) if old else ("tavu_" + name)


def data_of(new_name):
    if new_name in MESSAGES:
        return MESSAGES[new_name]
    if new_name.endswith("_ack"):
        return [RET]
    return [SESS]


def members_xml(fields, old, same, indent):
    out = []
    pad = "  " * indent
    for name, kind, counts in fields:
        tag = name if (same or not old) else old_member(name)
        cnt = "" if counts == "1" else ' counts="%s"' % counts
        if isinstance(kind, list):
            out.append("%s<%s%s>" % (pad, tag, cnt))
            out.extend(members_xml(kind, old, same, indent + 1))
            out.append("%s</%s>" % (pad, tag))
        elif kind.startswith("@"):
            out.append('%s<%s type="%s"%s/>' % (pad, tag, type_name(kind[1:], old), cnt))
        else:
            out.append('%s<%s type="%s"%s/>' % (pad, tag, kind, cnt))
    return out


def schema(old):
    lines = [
        "<!-- Data of the cloud messages under their %s names. Written by scripts/gen_msg_defs.py. -->"
        % ("older" if old else "current")
    ]
    for name, fields in TYPES:
        t = type_name(name, old)
        lines.append('<%s type="%s">' % (t, t))
        lines.extend(members_xml(fields, old, False, 1))
        lines.append("</%s>" % t)
    for new_name, old_name in PAIRS:
        name = old_name if old else new_name
        lines.append('<%s type="%s">' % (name, name))
        lines.extend(members_xml(data_of(new_name), old, new_name in SAME_MEMBERS, 1))
        lines.append("</%s>" % name)
    return "\n".join(lines) + "\n"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app", "bundle")
    assert len(PAIRS) == 106
    assert len({n for n, _ in PAIRS}) == 106 and len({o for _, o in PAIRS}) == 106
    assert set(MESSAGES) <= {n for n, _ in PAIRS}
    os.makedirs(out, exist_ok=True)
    for old, file in ((False, "tavui_new_def.pdef"), (True, "tavui_old_def.pdef")):
        with open(os.path.join(out, file), "w", encoding="utf-8") as fh:
            fh.write(schema(old))


if __name__ == "__main__":
    main()
