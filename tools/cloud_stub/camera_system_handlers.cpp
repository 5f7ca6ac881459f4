/*
 * Answers a camera's requests for its overlay text, storage card, reboot, stream profiles,
 * firmware upgrade and restore. A handler returns an empty string on success or an error code,
 * writes its reply into the call's data and may leave a remark in its detail. State is kept as
 * text in the camera's settings, by resource and path. No timer runs: a format, repair or upgrade
 * stores a time, and a later request compares it with the service clock and moves the state on.
 */
#include "tools/cloud_stub/camera_system_handlers.h"

#include <algorithm>
#include <iterator>

#include "tools/cloud_stub/reply_data.h"

namespace cloud_stub::handlers {

using detail::Data;
using detail::parse_int;

namespace {

// A setting that does not exist reads as an empty string, so callers cannot tell it from one that
// is empty.
std::string get(const Camera &cam, const std::string &resource, const std::string &path) {
    return cam.setting(resource, path).value_or("");
}

// The parser's result is not checked; n starts at 0 for a value the parser does not write.
int64_t number(const Camera &cam, const std::string &resource, const std::string &path) {
    int64_t n = 0;
    parse_int(get(cam, resource, path), &n);
    return n;
}

void put(Camera &cam, const std::string &resource, const std::string &path, const std::string &v) {
    cam.set_setting(resource, path, v);
}

// A format or repair whose time is up leaves the card mounted (a format empty).
void settle_disk(Camera &cam, int64_t now) {
    const std::string stat = get(cam, "disk", "stat");
    if (stat != "formating" && stat != "repairing") return;
    // The end time itself counts as over: with busy_until at 1004000 the card is still busy at
    // 1003999 and settled at 1004000.
    if (now < number(cam, "disk", "busy_until")) return;
    if (stat == "formating") {
        put(cam, "disk", "used_size", "0");
        put(cam, "disk", "available_size", get(cam, "disk", "size"));
    }
    put(cam, "disk", "stat", "mount");
}

// In the order an upgrade runs through them; the "stage" setting is an index into this array, and
// kStageCount must match its length.
const char *const kStages[] = {"download", "write", "erase", "finish"};
constexpr int64_t kStageCount = 4;

}  // namespace

std::string osd_get(CameraCall &c) {
    return c.answer("osd", Data::obj(c.data, "osd"));
}

std::string osd_set(CameraCall &c) {
    return c.take("osd", "osd_");
}

std::string disk_get(CameraCall &c) {
    Camera &cam = *c.cam;
    settle_disk(cam, c.world.now_ms);
    // Created before the check for a card, so a camera without one still answers an empty list
    // instead of no list.
    json_object *disks = Data::arr(c.data, "disks");
    const std::string stat = get(cam, "disk", "stat");
    if (stat == "empty") return "";
    json_object *d = Data::obj(disks, "");
    Data::str(d, "token", "sd");
    Data::str(d, "stat", stat);
    for (const char *m : {"size", "used_size", "available_size"}) Data::str(d, m, get(cam, "disk", m));
    // Written as a number, unlike the sizes above, which are strings.
    Data::num(Data::obj(d, "conf"), "enable", number(cam, "disk", "enable"));
    return "";
}

std::string disk_ctl(CameraCall &c) {
    Camera &cam = *c.cam;
    // Has to come before the state is read, or a format whose time is up would still refuse
    // requests as busy.
    settle_disk(cam, c.world.now_ms);
    const std::string stat = get(cam, "disk", "stat");
    // A request that carries the switch ends in this branch: its type is not looked at, and the
    // card's state does not matter.
    if (auto enable = c.req.get("conf_enable")) {
        if (*enable != "0" && *enable != "1") {
            c.detail = "enable is neither \"0\" nor \"1\"";
            return kParamInvalid;
        }
        put(cam, "disk", "enable", *enable);
        c.detail = *enable == "1" ? "card on" : "card off";
        return "";
    }
    const std::string type = c.value("type");
    // No operation: the sign-in's probe of what the session may do with the card.
    if (type.empty()) return "";
    if (stat == "empty") {
        c.detail = "no card";
        return "ccm.disk.empty";
    }
    const bool busy = stat == "formating" || stat == "repairing";
    if (busy) {
        c.detail = "the card is " + stat;
        return "ccm.disk.busy";
    }
    // The empty and busy states have been dealt with, so a mounted, unmounted or read-only card
    // can be formatted or repaired.
    if (type == "format" || type == "repair") {
        put(cam, "disk", "stat", type == "format" ? "formating" : "repairing");
        put(cam, "disk", "busy_until", std::to_string(c.world.now_ms + number(cam, "disk", "busy_ms")));
        c.detail = type;
        return "";
    }
    if (type == "mount" && stat == "umount") {
        put(cam, "disk", "stat", "mount");
        c.detail = "mounted";
        return "";
    }
    if (type == "umount" && (stat == "mount" || stat == "readonly")) {
        put(cam, "disk", "stat", "umount");
        c.detail = "unmounted";
        return "";
    }
    c.detail = "\"" + type + "\" on a card that is " + stat;
    return kParamInvalid;
}

std::string reboot(CameraCall &c) {
    Camera &cam = *c.cam;
    put(cam, "system", "reboots", std::to_string(number(cam, "system", "reboots") + 1));
    const std::string stat = get(cam, "disk", "stat");
    if (stat == "formating" || stat == "repairing") {
        // With an end time of 0 settle_disk sees the work as over and finishes it the usual way,
        // including the emptied sizes after a format.
        put(cam, "disk", "busy_until", "0");
        settle_disk(cam, c.world.now_ms);
    }
    if (get(cam, "upgrade", "stat") == "finish") put(cam, "upgrade", "stat", "free");
    c.detail = "rebooted";
    return "";
}

std::string profiles_get(CameraCall &c) {
    return c.answer("profiles", c.data);
}

std::string upgrade_get(CameraCall &c) {
    Camera &cam = *c.cam;
    const std::string stat = get(cam, "upgrade", "stat");
    if (stat != "free" && stat != "finish") {
        // A running upgrade moves on to its next stage once the step's time is up.
        const int64_t now = c.world.now_ms;
        // Moves at most one stage per query, however long the gap, and counts the next step from
        // this query. With a step of 1000 ms, a first query after 5000 ms goes from "download" to
        // "write" only.
        if (now - number(cam, "upgrade", "moved") >= number(cam, "upgrade", "step_ms")) {
            const int64_t next = std::min(number(cam, "upgrade", "stage") + 1, kStageCount - 1);
            put(cam, "upgrade", "stage", std::to_string(next));
            put(cam, "upgrade", "moved", std::to_string(now));
            put(cam, "upgrade", "stat", kStages[next]);
            // The camera takes the offered version on reaching the last stage, which makes a
            // further upgrade answer "nothing newer".
            if (next == kStageCount - 1) cam.img_ver = get(cam, "upgrade", "valid_ver");
        }
    }
    Data::str(c.data, "cur_ver", cam.img_ver);
    Data::str(c.data, "valid_ver", get(cam, "upgrade", "valid_ver"));
    Data::str(c.data, "stat", get(cam, "upgrade", "stat"));
    return "";
}

std::string upgrade(CameraCall &c) {
    Camera &cam = *c.cam;
    const std::string stat = get(cam, "upgrade", "stat");
    if (stat != "free" && stat != "finish") {
        c.detail = "an upgrade runs";
        return "ccm.upgrade.busy";
    }
    const std::string offered = get(cam, "upgrade", "valid_ver");
    if (offered.empty() || offered == cam.img_ver) {
        c.detail = "nothing newer";
        return "ccm.upgrade.none";
    }
    put(cam, "upgrade", "stage", "0");
    put(cam, "upgrade", "moved", std::to_string(c.world.now_ms));
    put(cam, "upgrade", "stat", kStages[0]);
    c.detail = "upgrading to " + offered;
    return "";
}

std::string restore(CameraCall &c) {
    Camera &cam = *c.cam;
    const bool keepNetwork = c.value("backup") == "1";
    const std::string restores = std::to_string(number(cam, "system", "restores") + 1);
    for (auto it = cam.settings.begin(); it != cam.settings.end();) {
        // Erasing a resource brings its defaults back. "system" stays because it holds the
        // counters of reboots and restores.
        const bool keep = it->first == "system" || (keepNetwork && it->first == "net");
        // erase() returns the iterator after the removed entry; advancing the erased one would be
        // invalid.
        it = keep ? std::next(it) : cam.settings.erase(it);
    }
    put(cam, "system", "restores", restores);
    c.detail = keepNetwork ? "restored, network kept" : "restored";
    return "";
}

}  // namespace cloud_stub::handlers
