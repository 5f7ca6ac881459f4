// The camera requests of the stand-in service: one handler per message type, in one table.
//
// The service (service.h) checks the session, the controls (deny, fail_next) and, for a row of a
// camera, that the request's "sess_sn" names a camera of the session's user; then it calls the
// row's handler with a CameraCall and answers {ret:{code:<what the handler returned>}, ...} with
// the members the handler wrote into the reply data. Every message type of the table is
// installed on the Server; a type that is not in it is no camera request.
//
// A camera keeps its settings as one relaxed JSON document per resource ("image", "record",
// "alert", ...), stored in Camera::settings; a camera that has none stored for a resource has the
// resource's default document (settings_defaults()). A get answers the document, a set takes the
// request's values for the document's members (CameraCall::take), so that a set changes what the
// next get answers. The default document names every member a set may change.
//
// Adding a request: a handler function and its row in camera_rows() (camera_handlers.cpp); a new
// resource also gets its default document in settings_defaults(). For a get and a set of a
// resource "osd" whose members travel under "conf":
//   std::string osd_get(CameraCall &c) { return c.answer("osd", Data::obj(c.data, "conf")); }
//   std::string osd_set(CameraCall &c) { return c.take("osd", "conf_"); }
//   {"ccm_osd_get", osd_get}, {"ccm_osd_set", osd_set},
//   {"osd", "{text:\"\",show:\"1\"}"},
//
// The network model, the one of the stand-in (resource "net"): per interface token ("eth0" the
// wired one, "ra0" the Wi-Fi one) its switch "enabled" ("1"/"0"), link state "phy" ("ok", or
// "err" for a faulty one), "mac", IPv4 mode "ip_mode" ("dhcp"/"static") with the static
// addresses ("static" {addr, gw, mask}) and those DHCP gives it ("dhcp"); for the Wi-Fi interface
// its mode ("mode": "wificlient" or "adhoc"), its DHCP server ("dhcp_srv"), the network it is set
// to ("ssid", "key"), the state of joining it ("stat": "ok", "fail", or "" while none is set), the
// answers that still say "connecting" ("pending"), the forced scans since it was switched on
// ("scans"), whether the last scan found the networks ("found") and a network of the camera's own
// in range besides the fixed ones ("extra" {ssid, key, quality}; none while its ssid is ""); the
// DNS servers ("dns":
// "mode", "static1", "static2", and "dhcp1", "dhcp2" given by DHCP). Every camera sees the
// networks "home" (key "home-pass", quality 80), "Cafe" (key pa"ss\word, 55) and Lab "5G" (open,
// 30).
//   ccm_net_get  "info"."ifs": the interfaces the request's "tokens" name (both when it names
//                none), each {token, enabled, phy:{info:{mac, stat}}, ipv4:{conf:{mode,
//                static_ip}, info:{ip}}}; the Wi-Fi one also with phy.conf.mode, "dhcp_srv"
//                {conf} and "wifi_client" {conf:{enabled, ssid, key}, info:{stat}, ap_list}:
//                for force_scan "1" on an enabled interface a fresh scan [{ssid, quality}...]
//                (empty at the first scan after it was switched on, then the networks in
//                range), else what the last scan found. "info"."dns" {conf:{mode, static_dns},
//                info:{dns}}.
//   ccm_net_set  "info"."ifs" of one token, every part it carries: the switch ("enabled";
//                switching the Wi-Fi interface on starts its scans afresh), "ipv4"."conf",
//                the Wi-Fi mode ("phy"."conf"."mode") and "dhcp_srv"; "info"."dns"."conf";
//                and the Wi-Fi network to join ("wifi_client"."conf" "ssid" and "key"): the
//                next two queries say "connecting", then "ok" when name and key (as decoded)
//                are those of a network in range, else "fail". A camera whose "any_key" is "1"
//                takes any key for a network in range (the demo's cameras: the owner's own
//                network, whose key the stand-in cannot know).
// A test declares a camera's network with Camera::set_setting("net", "ra0.ssid", ...).
//
// The overlay, storage card, profiles, upgrade, restore and reboot requests are in
// camera_system_handlers.h; the alarm action, sound, picture, clock and schedule handlers in
// camera_alarm_clock_handlers.h.
//
// Called under the service's lock, one request at a time.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcore/json.h"
#include "tools/cloud_stub/cloud_stub.h"
#include "tools/cloud_stub/protocol.h"
#include "tools/cloud_stub/service.h"

namespace cloud_stub {

// The error code of a request value that does not read as the member it sets (a number).
inline constexpr const char *kParamInvalid = "stub.param.invalid";

// The service's records that handlers reach beyond the request's camera.
struct CameraWorld {
    std::map<std::string, Camera> &cameras;
    std::map<std::string, CameraKeys> &keys;
    std::map<std::string, std::vector<StoredMessage>> &messages;
    std::map<std::string, std::string> &snapshot_tokens;  // token -> serial number
    uint64_t &snapshots;                                  // snapshot tokens made so far
    std::vector<Subscription> &subscriptions;
    const DeviceFacts &device;
    int64_t now_ms;  // the service's clock
};

// One request being handled.
struct CameraCall {
    const Request &req;
    // The request's camera; null for a row that names none (a handler may set it, for example to
    // the camera it added, so that the request is kept as that camera's last of its type).
    Camera *cam;
    const std::string &user;         // the session's user
    const std::string &session_key;  // the session's key (password proofs)
    json_object *data;               // the reply's data; the service adds "ret" behind the members
    CameraWorld &world;
    std::string detail;  // what was done or refused, for the verdict (empty: the user)

    // The request's value of a flat key ("" when it did not carry it).
    std::string value(const std::string &key) const;
    // The camera's document of `resource` (its default when none is stored), a new tree.
    json_ptr settings(const std::string &resource) const;
    // Stores `doc` as the camera's document of `resource`.
    void store(const std::string &resource, json_object *doc);
    // Copies the members of the camera's document of `resource` into `at` (an object of the
    // reply data). "" (accepted).
    std::string answer(const std::string &resource, json_object *at);
    // Sets every member of the document of `resource` that the request carries: the member at
    // the path a.b under the flat key `prefix` + "a_b". A string member takes the text; a number
    // member a number text (decimals are rounded for a member that holds an integer, so
    // "50.000000" sets 50). Members inside arrays are not set. "" (accepted), or kParamInvalid
    // with nothing changed when a value does not read as its member.
    std::string take(const std::string &resource, const std::string &prefix);
};

// "" (accepted), else the error code answered in ret.code (with CameraCall::detail saying why).
using CameraHandler = std::string (*)(CameraCall &call);

struct CameraRow {
    const char *type;
    CameraHandler handler;
    // The request's "sess_sn" must name a camera of the session's user (CameraCall::cam set);
    // false for the account's requests (adding a camera, the list, push subscriptions).
    bool of_camera = true;
};

// The table, in no particular order.
const std::vector<CameraRow> &camera_rows();
// The row of a message type; null when it is no camera request.
const CameraRow *camera_row(const std::string &type);

struct SettingsDefault {
    const char *resource;
    const char *document;  // relaxed JSON object text
};
// The default documents by resource.
const std::vector<SettingsDefault> &settings_defaults();

// The members of a stored message (as message pages and pushes list it) into `obj`.
void fill_message_item(json_object *obj, const std::string &sn, const StoredMessage &m);

}  // namespace cloud_stub
