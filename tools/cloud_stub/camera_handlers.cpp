// The stand-in's camera requests: the handler table and the cameras' settings documents.
#include "tools/cloud_stub/camera_handlers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "mcore/json.h"
#include "tools/cloud_stub/camera_alarm_clock_handlers.h"
#include "tools/cloud_stub/camera_system_handlers.h"
#include "tools/cloud_stub/reply_data.h"

namespace cloud_stub {

using detail::Data;
using detail::param;
using detail::param_list;
using detail::parse_int;

namespace {

const char *const kPermissionDenied = "permission.denied";
const char *const kNoCamera = "accounts.user.invalid";

// ---- settings documents --------------------------------------------------------------------------

std::string text_of(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

json_ptr decode_object(const std::string &text) {
    json_ptr t(json_decode(text.size(), text.data()));
    if (!t || t->type != JSON_OBJECT) t.reset(json_create_object(nullptr, 0, nullptr));
    return t;
}

json_ptr document(const Camera &cam, const std::string &resource) {
    if (auto it = cam.settings.find(resource); it != cam.settings.end()) return decode_object(it->second);
    for (const SettingsDefault &d : settings_defaults())
        if (resource == d.resource) return decode_object(d.document);
    return decode_object("{}");
}

template <class Fn>
void for_each_child(json_object *obj, Fn fn) {
    if (!obj || (obj->type != JSON_OBJECT && obj->type != JSON_ARRAY) || !obj->children) return;
    json_object *c = obj->children;
    for (uint64_t i = 0; i < obj->counts; ++i, c = c->next) fn(c);
}

// A whole number text (with an optional fraction or exponent); false for anything else.
bool read_number(const std::string &text, double *out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!end || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A number leaf holding an integer (no fraction, no exponent).
bool holds_integer(const std::string &text) {
    int64_t v = 0;
    return parse_int(text, &v);
}

// The new value of a leaf by its dotted path; none keeps the old one.
using NewValue = std::function<std::optional<std::string>(const std::string &path)>;

// Copies `src` (a member of an object) under `parent` with the leaves that `next` names replaced,
// keeping their kind and place. False (with the path in `bad`) when a value does not read as its
// member; arrays are copied as they are.
bool rebuild(json_object *parent, json_object *src, const std::string &path, const NewValue &next,
             std::string *bad) {
    const std::string name = text_of(src->name);
    if (src->type == JSON_OBJECT) {
        json_object *o = json_create_object(parent, name.size(), name.c_str());
        bool ok = o != nullptr;
        for_each_child(src, [&](json_object *c) {
            ok = ok &&
                 rebuild(o, c, path.empty() ? text_of(c->name) : path + "." + text_of(c->name), next, bad);
        });
        return ok;
    }
    std::optional<std::string> v = src->type == JSON_ARRAY ? std::nullopt : next(path);
    if (!v) return json_dup(parent, src) != nullptr;
    const std::string old = text_of(src->value);
    double number = 0;
    if (src->type == JSON_STRING || !read_number(old, &number)) {
        // A string, or a bare word that is no number: the text as given.
        return json_create_string(parent, name.size(), name.c_str(), v->size(), v->data()) != nullptr;
    }
    if (!read_number(*v, &number)) {
        *bad = path;
        return false;
    }
    json_object *made = holds_integer(old)
                            ? json_create_long(parent, name.size(), name.c_str(), std::llround(number))
                            : json_create_double(parent, name.size(), name.c_str(), number);
    return made != nullptr;
}

// The document with the new values; null (with the path in `bad`) when one does not read.
json_ptr rebuilt(json_object *doc, const NewValue &next, std::string *bad) {
    json_ptr out(json_create_object(nullptr, 0, nullptr));
    bool ok = out != nullptr;
    for_each_child(doc,
                   [&](json_object *c) { ok = ok && rebuild(out.get(), c, text_of(c->name), next, bad); });
    if (!ok) out.reset();
    return out;
}

std::string flat_key(std::string path) {
    std::replace(path.begin(), path.end(), '.', '_');
    return path;
}

json_object *member_at(json_object *doc, const std::string &path) {
    json_object *at = doc;
    size_t pos = 0;
    while (at && pos <= path.size()) {
        const size_t dot = std::min(path.find('.', pos), path.size());
        const std::string name = path.substr(pos, dot - pos);
        at = at->type == JSON_OBJECT ? json_get_child(at, nullptr, name.size(), name.c_str()) : nullptr;
        pos = dot + 1;
    }
    return at;
}

// The value at `path` of a settings document: the text of a plain value, the compact text of an
// object or array; none when there is nothing there.
std::optional<std::string> setting_in(json_object *doc, const std::string &path) {
    json_object *m = member_at(doc, path);
    if (!m) return std::nullopt;
    if (m->type == JSON_OBJECT || m->type == JSON_ARRAY) return json_text(m);
    return text_of(m->value);
}

// ---- handlers ----------------------------------------------------------------------------------------

std::string accept(CameraCall &) {
    return "";
}

std::string dev_add(CameraCall &c) {
    const std::string add = c.value("sn");
    auto it = c.world.cameras.find(add);
    if (it == c.world.cameras.end()) {
        c.detail = "no camera " + add;
        return kNoCamera;
    }
    if (!it->second.owner.empty() && it->second.owner != c.user) {
        c.detail = "camera of another account";
        return kPermissionDenied;
    }
    if (it->second.offline_adds > 0) {
        // Not reached yet: the service cannot ask the camera for its password.
        --it->second.offline_adds;
        c.detail = "camera offline";
        return "accounts.user.offline";
    }
    auto proof = proof_digest(c.value("pwd"), c.session_key);
    if (!proof || *proof != c.world.keys[add].admin) {
        c.detail = "camera password";
        return "accounts.pass.invalid";
    }
    Camera &cam = it->second;
    cam.owner = c.user;
    c.cam = &cam;
    json_object *info = Data::obj(c.data, "info");
    Data::str(info, "sn", cam.sn);
    Data::str(info, "stat", cam.stat);
    Data::str(info, "img_ver", cam.img_ver);
    Data::str(info, "nick", cam.nick);
    return "";
}

std::string devs_get(CameraCall &c) {
    if (c.value("sess_sn") != c.world.device.serial_number) {
        c.detail = "not the server's serial number";
        return kNoCamera;
    }
    int64_t start = 0, counts = 0;
    parse_int(c.value("start"), &start);
    parse_int(c.value("counts"), &counts);
    json_object *devs = Data::arr(c.data, "devs");
    int64_t total = 0;
    for (auto &[sn, cam] : c.world.cameras) {
        if (cam.owner != c.user) continue;
        const int64_t index = total++;
        if (index < start || index - start >= counts) continue;
        json_object *e = Data::obj(devs, "");
        Data::str(e, "sn", cam.sn);
        Data::str(e, "stat", cam.stat);
        Data::str(e, "img_ver", cam.img_ver);
        Data::str(e, "nick", cam.nick);
        json_object *p = Data::arr(e, "p");
        for (auto &kv : std::vector<std::pair<const char *, std::string>>{{"s.mfc", cam.mfc},
                                                                          {"s.logo", cam.logo},
                                                                          {"s.model", cam.model},
                                                                          {"s.wifs", cam.wifs},
                                                                          {"s.wifq", cam.wifq}}) {
            json_object *nv = Data::obj(p, "");
            Data::str(nv, "n", kv.first);
            Data::str(nv, "v", kv.second);
        }
    }
    Data::num(c.data, "total", total);
    return "";
}

std::string subscribe(CameraCall &c) {
    auto p = param_list(c.req, "p");
    c.world.subscriptions.push_back(
        Subscription{c.user, c.req.route("qid").value_or(""), c.value("sess_sn"), c.value("apns_type"),
                     c.value("apns_token"), c.value("apns_token_prev"), param(p, "apns_snd").value_or(""),
                     param(p, "apns_mode").value_or("")});
    return "";
}

std::string nick_set(CameraCall &c) {
    c.cam->nick = c.value("nick");
    return "";
}

std::string dev_del(CameraCall &c) {
    if (c.value("sn") != c.cam->sn) {
        c.detail = "serial numbers differ";
        return kNoCamera;
    }
    c.cam->owner.clear();
    return "";
}

std::string pwd_set(CameraCall &c) {
    int64_t guest = 0;
    parse_int(c.value("user_guest"), &guest);
    if (c.value("user_username") != c.cam->sn) {
        c.detail = "user name";
        return kNoCamera;
    }
    CameraKeys &keys = c.world.keys[c.cam->sn];
    auto old = proof_digest(c.value("user_old_pwd"), c.session_key);
    std::optional<Digest> current = guest ? keys.guest : std::optional(keys.admin);
    const bool ok = old && ((current && *old == *current) || (guest && !current));
    c.detail = "old camera password";
    if (!ok) return "accounts.pass.invalid";
    const std::string fresh = c.value("user_pwd");
    auto next = fresh.empty() ? std::nullopt : proof_digest(fresh, c.session_key);
    c.detail = "new camera password";
    if (!fresh.empty() && !next) return "accounts.pass.invalid";
    c.detail = "the administrator needs a password";
    if (!guest && !next) return "accounts.pass.invalid";
    c.detail.clear();
    if (guest)
        keys.guest = next;
    else
        keys.admin = *next;
    return "";
}

// The camera's facts: model, firmware and nick, and the parameter list with the model, the image
// sensor's state ("fail" for a faulty one) and the maker's name, also per language ("s.mfc_tw").
std::string dev_info_get(CameraCall &c) {
    const Camera &cam = *c.cam;
    Data::str(c.data, "model", cam.model);
    Data::str(c.data, "img_ver", cam.img_ver);
    Data::str(c.data, "nick", cam.nick);
    json_ptr info = c.settings("info");
    json_object *p = Data::arr(c.data, "p");
    auto entry = [&](const std::string &n, const std::string &v) {
        json_object *e = Data::obj(p, "");
        Data::str(e, "n", n);
        Data::str(e, "v", v);
    };
    entry("s.model", cam.model);
    json_object *sensor = member_at(info.get(), "sensor");
    entry("s.sensor",
          sensor && sensor->type != JSON_OBJECT && sensor->type != JSON_ARRAY ? text_of(sensor->value) : "");
    entry("s.mfc", cam.mfc);
    for_each_child(member_at(info.get(), "mfc"), [&](json_object *lang) {
        const std::string v =
            lang->type == JSON_OBJECT || lang->type == JSON_ARRAY ? "" : text_of(lang->value);
        if (!v.empty()) entry("s.mfc_" + text_of(lang->name), v);
    });
    return "";
}

// The older configuration request: "system" is a JSON text holding "oinfo" with the model, the
// maker and the maker's logo address.
std::string ipc_config_get(CameraCall &c) {
    const Camera &cam = *c.cam;
    Data inner;
    json_object *oinfo = Data::obj(inner.root(), "oinfo");
    Data::str(oinfo, "s.model", cam.model);
    Data::str(oinfo, "s.mfc", cam.mfc);
    Data::str(oinfo, "s.logo", cam.logo);
    Data::str(c.data, "system", detail::encode(inner.root()));
    return "";
}

std::string video_srcs_get(CameraCall &c) {
    json_object *e = Data::obj(Data::arr(c.data, "vss"), "");
    Data::str(e, "token", "vs0");
    return c.answer("image", Data::obj(Data::obj(e, "extension"), "conf"));
}

std::string img_set(CameraCall &c) {
    return c.take("image", "conf_");
}

std::string record_task_get(CameraCall &c) {
    return c.answer("record", c.data);
}

// A schedule ("task_sch") replaces the slots ("times") with the request's; a card that is not
// ready takes nothing.
std::string record_task_set(CameraCall &c) {
    if (c.cam->setting("record", "sd_ready") == std::optional<std::string>("0")) {
        c.detail = "the SD card is not ready";
        return "SdIsNotReady";
    }
    // A refused set leaves the stored documents exactly as they were (none stays none).
    const auto had = c.cam->settings.find("record");
    const std::optional<std::string> before =
        had == c.cam->settings.end() ? std::nullopt : std::optional<std::string>(had->second);
    const std::string code = c.take("record", "");
    if (!code.empty()) return code;
    if (c.req.get("task_sch")) {
        json_ptr doc = c.settings("record");
        json_object *sch = member_at(doc.get(), "task.sch");
        Data::drop(sch, "times");
        if (sch && sch->type == JSON_OBJECT) {
            const std::string bad = handlers::take_schedule_times(c.req, sch, &c.detail);
            if (!bad.empty()) {
                if (before)
                    c.cam->settings["record"] = *before;
                else
                    c.cam->settings.erase("record");
                return bad;
            }
        }
        c.store("record", doc.get());
    }
    if (auto keep = c.req.get("task_keep")) {
        int64_t ms = 0;
        c.cam->record_until_ms = parse_int(*keep, &ms) && ms > 0 ? c.world.now_ms + ms : 0;
    }
    return "";
}

std::string alert_dev_get(CameraCall &c) {
    return c.answer("alert", Data::obj(c.data, "conf"));
}

std::string alert_dev_set(CameraCall &c) {
    return c.take("alert", "conf_");
}

// ---- the network model -------------------------------------------------------------------------------

// The networks every camera sees when it scans, in the order it lists them.
struct InRange {
    const char *ssid;
    const char *key;      // "" for an open network
    const char *quality;  // percent
};
const InRange kInRange[] = {
    {"home", "home-pass", "80"}, {"Cafe", "pa\"ss\\word", "55"}, {"Lab \"5G\"", "", "30"}};

// The interfaces in the order a query lists them.
const char *const kInterfaces[] = {"eth0", "ra0"};

// The values of an array the request carries under `path` ("tokens": "tokens", "tokens_1", ...).
std::vector<std::string> array_values(const Request &req, const std::string &path) {
    std::vector<std::string> out;
    int64_t count = 0;
    if (!parse_int(detail::value_or(req, path + "__x_countz_"), &count) || count <= 0) return out;
    for (int64_t i = 0; i < count && i < 16; ++i)
        out.push_back(detail::value_or(req, i ? path + "_" + std::to_string(i) : path));
    return out;
}

// The camera's "net" settings for the many values one request reads: decoded once, and again
// only when the request has changed them since.
class NetDoc {
  public:
    explicit NetDoc(const Camera &cam) : cam_(cam) {}
    std::string value(const std::string &path) {
        const auto it = cam_.settings.find("net");
        const std::string *now = it == cam_.settings.end() ? nullptr : &it->second;
        if (!doc_ || !now != !text_ || (now && *now != *text_)) {
            doc_ = document(cam_, "net");
            text_ = now ? std::optional<std::string>(*now) : std::nullopt;
        }
        return setting_in(doc_.get(), path).value_or("");
    }

  private:
    const Camera &cam_;
    json_ptr doc_;
    std::optional<std::string> text_;  // the stored text doc_ was decoded from (none: the default)
};

int64_t net_count(NetDoc &net, const std::string &path) {
    int64_t n = 0;
    parse_int(net.value(path), &n);
    return n;
}

// {addr, gw, mask} of the model's `at` ("eth0.static", "ra0.dhcp", ...).
void net_address(json_object *parent, const char *name, NetDoc &net, const std::string &at) {
    json_object *o = Data::obj(parent, name);
    for (const char *m : {"addr", "gw", "mask"}) Data::str(o, m, net.value(at + "." + m));
}

// The networks in range: the fixed ones, and the camera's own "extra" network when it names one.
std::vector<std::array<std::string, 3>> in_range(NetDoc &net) {
    std::vector<std::array<std::string, 3>> out;
    for (const InRange &n : kInRange) out.push_back({n.ssid, n.key, n.quality});
    if (std::string extra = net.value("ra0.extra.ssid"); !extra.empty())
        out.push_back({extra, net.value("ra0.extra.key"), net.value("ra0.extra.quality")});
    return out;
}

// The networks in range with their qualities, or none (`found` false), as "ap_list" of the Wi-Fi
// client.
void net_scan_list(NetDoc &net, json_object *client, bool found) {
    json_object *aps = Data::arr(client, "ap_list");
    if (!found) return;
    for (const auto &n : in_range(net)) {
        json_object *ap = Data::obj(aps, "");
        Data::str(ap, "ssid", n[0]);
        Data::str(ap, "quality", n[2]);
    }
}

// The interfaces asked for ("tokens"; all when the request names none), each with its switch, its
// link (MAC, state; the Wi-Fi one also its mode), its IPv4 configuration and the addresses it has;
// the Wi-Fi one also with its DHCP server and the network it is set to with the state of its
// joining, and the networks it sees: a forced scan on an enabled interface scans afresh (empty at
// the first scan after it was switched on, then the networks in range), another query answers
// what the last scan found. A query after a new network was set counts down the answers that
// still say "connecting". Then the DNS servers: static ones and those in use.
std::string net_get(CameraCall &c) {
    Camera &cam = *c.cam;
    NetDoc net(cam);
    const std::vector<std::string> asked = array_values(c.req, "tokens");
    const bool scan = c.value("force_scan") == "1";
    json_object *info = Data::obj(c.data, "info");
    json_object *ifs = Data::arr(info, "ifs");
    for (const std::string token : kInterfaces) {
        if (!asked.empty() && std::find(asked.begin(), asked.end(), token) == asked.end()) continue;
        const std::string enabled = net.value(token + ".enabled");
        json_object *e = Data::obj(ifs, "");
        Data::str(e, "token", token);
        Data::str(e, "enabled", enabled);
        json_object *phy = Data::obj(e, "phy");
        if (token == "ra0") Data::str(Data::obj(phy, "conf"), "mode", net.value("ra0.mode"));
        json_object *phyInfo = Data::obj(phy, "info");
        Data::str(phyInfo, "mac", net.value(token + ".mac"));
        Data::str(phyInfo, "stat", net.value(token + ".phy"));
        const std::string mode = net.value(token + ".ip_mode");
        json_object *ipv4 = Data::obj(e, "ipv4");
        json_object *ipConf = Data::obj(ipv4, "conf");
        Data::str(ipConf, "mode", mode);
        net_address(ipConf, "static_ip", net, token + ".static");
        net_address(Data::obj(ipv4, "info"), "ip", net, token + (mode == "static" ? ".static" : ".dhcp"));
        if (token != "ra0") continue;
        json_object *srv = Data::obj(Data::obj(e, "dhcp_srv"), "conf");
        for (const char *m : {"enabled", "ip_start", "ip_end", "gw"})
            Data::str(srv, m, net.value(std::string("ra0.dhcp_srv.") + m));
        std::string stat = net.value("ra0.stat");
        if (const int64_t pending = net_count(net, "ra0.pending"); pending > 0) {
            stat = "connecting";
            cam.set_setting("net", "ra0.pending", std::to_string(pending - 1));
        }
        json_object *client = Data::obj(e, "wifi_client");
        json_object *conf = Data::obj(client, "conf");
        Data::str(conf, "enabled", enabled);
        Data::str(conf, "ssid", net.value("ra0.ssid"));
        Data::str(conf, "key", net.value("ra0.key"));
        Data::str(Data::obj(client, "info"), "stat", stat);
        if (enabled != "1") continue;
        if (scan) {
            // The first scan after the interface was switched on finds nothing yet.
            const int64_t scans = net_count(net, "ra0.scans");
            cam.set_setting("net", "ra0.scans", std::to_string(scans + 1));
            cam.set_setting("net", "ra0.found", scans > 0 ? "1" : "0");
            net_scan_list(net, client, scans > 0);
        } else if (net.value("ra0.found") == "1") {
            net_scan_list(net, client, true);
        }
    }
    json_object *dns = Data::obj(info, "dns");
    json_object *dnsConf = Data::obj(dns, "conf");
    Data::str(dnsConf, "mode", net.value("dns.mode"));
    json_object *fixed = Data::arr(dnsConf, "static_dns");
    for (const char *m : {"static1", "static2"})
        Data::str(fixed, nullptr, net.value(std::string("dns.") + m));
    json_object *used = Data::arr(Data::obj(dns, "info"), "dns");
    const bool isStatic = net.value("dns.mode") == "static";
    for (const char *m : {"1", "2"})
        Data::str(used, nullptr, net.value(std::string("dns.") + (isStatic ? "static" : "dhcp") + m));
    return "";
}

// One interface's configuration ("info"."ifs" of one "token"), each part the body carries: its
// switch ("enabled"; switching the Wi-Fi interface on starts its scans afresh, and so does a
// request of the switch alone on an interface that is on); its IPv4
// configuration ("ipv4"."conf" "mode" and "static_ip"); the Wi-Fi interface's mode ("phy"."conf"
// "mode": "wificlient" or "adhoc") and DHCP server ("dhcp_srv"); the DNS servers ("info"."dns"
// "conf"); and the Wi-Fi network to join ("wifi_client"."conf" "ssid" and "key"): the next two
// queries say "connecting", then "ok" when the name and the key (as decoded) are those of a
// network in range, else "fail".
std::string net_set(CameraCall &c) {
    Camera &cam = *c.cam;
    NetDoc net(cam);
    const std::string token = c.value("info_ifs_token");
    if (std::find(std::begin(kInterfaces), std::end(kInterfaces), token) == std::end(kInterfaces)) {
        c.detail = "no interface \"" + token + "\"";
        return kParamInvalid;
    }
    const std::optional<std::string> enabled = c.req.get("info_ifs_enabled");
    if (enabled && *enabled != "0" && *enabled != "1") {
        c.detail = "enabled is neither \"0\" nor \"1\"";
        return kParamInvalid;
    }
    const std::optional<std::string> ipMode = c.req.get("info_ifs_ipv4_conf_mode");
    if (ipMode && *ipMode != "dhcp" && *ipMode != "static") {
        c.detail = "ipv4 mode \"" + *ipMode + "\"";
        return kParamInvalid;
    }
    const std::optional<std::string> phyMode = c.req.get("info_ifs_phy_conf_mode");
    if (phyMode && (token != "ra0" || (*phyMode != "wificlient" && *phyMode != "adhoc"))) {
        c.detail = "phy mode \"" + *phyMode + "\" on " + token;
        return kParamInvalid;
    }
    std::vector<std::string> done;
    if (enabled) {
        // A request that carries nothing but the switch is a switch-on of its own (the Wi-Fi guide
        // sends one before it scans): it restarts the scans of an interface that was on already.
        const bool onlySwitch = !ipMode && !phyMode && !c.req.get("info_ifs_dhcp_srv_enabled") &&
                                !c.req.get("info_dns_conf_mode") &&
                                !c.req.get("info_ifs_wifi_client_conf_ssid");
        const bool switchedOn = *enabled == "1" && (net.value(token + ".enabled") != "1" || onlySwitch);
        cam.set_setting("net", token + ".enabled", *enabled);
        if (token == "ra0" && switchedOn) {
            cam.set_setting("net", "ra0.scans", "0");
            cam.set_setting("net", "ra0.found", "0");
        }
        done.push_back(token + (*enabled == "1" ? " on" : " off"));
    }
    if (ipMode) {
        cam.set_setting("net", token + ".ip_mode", *ipMode);
        if (*ipMode == "static")
            for (const char *m : {"addr", "gw", "mask"})
                cam.set_setting("net", token + ".static." + m,
                                c.value(std::string("info_ifs_ipv4_conf_static_ip_") + m));
        done.push_back("ipv4 " + *ipMode);
    }
    if (phyMode) {
        cam.set_setting("net", "ra0.mode", *phyMode);
        done.push_back(*phyMode);
    }
    if (token == "ra0" && c.req.get("info_ifs_dhcp_srv_enabled")) {
        for (const char *m : {"enabled", "ip_start", "ip_end", "gw"})
            cam.set_setting("net", std::string("ra0.dhcp_srv.") + m,
                            c.value(std::string("info_ifs_dhcp_srv_") + m));
        done.push_back("dhcp server");
    }
    if (auto dnsMode = c.req.get("info_dns_conf_mode")) {
        cam.set_setting("net", "dns.mode", *dnsMode);
        const std::vector<std::string> servers = array_values(c.req, "info_dns_conf_static_dns");
        if (*dnsMode == "static")
            for (size_t i = 0; i < 2; ++i)
                cam.set_setting("net", "dns.static" + std::to_string(i + 1),
                                i < servers.size() ? servers[i] : "");
        done.push_back("dns " + *dnsMode);
    }
    const std::optional<std::string> ssid = c.req.get("info_ifs_wifi_client_conf_ssid");
    if (token == "ra0" && ssid) {
        const std::string key = c.value("info_ifs_wifi_client_conf_key");
        // A camera that takes any key stands for one given the owner's own network: whatever key
        // the owner typed is the right one.
        const bool anyKey = net.value("ra0.any_key") == "1";
        bool known = false;
        for (const auto &n : in_range(net)) known = known || (*ssid == n[0] && (anyKey || key == n[1]));
        cam.set_setting("net", "ra0.enabled", "1");
        cam.set_setting("net", "ra0.ssid", *ssid);
        cam.set_setting("net", "ra0.key", key);
        cam.set_setting("net", "ra0.stat", known ? "ok" : "fail");
        cam.set_setting("net", "ra0.pending", "2");
        done.push_back("joins \"" + *ssid + "\"" + (known ? "" : " (no such network or a wrong key)"));
    }
    for (const std::string &d : done) c.detail += (c.detail.empty() ? "" : ", ") + d;
    return "";
}

// The URL of the camera's media of one kind: "live" (tail: the serial number), "talk" and
// "replay" (tail: the request's token).
std::string media_url(const Camera &cam, const std::string &kind, const std::string &token) {
    const std::string &given = kind == "live" ? cam.play_url : kind == "talk" ? cam.talk_url : cam.replay_url;
    if (!given.empty()) return given;
    if (cam.media_address.empty())
        return "rtdp://stub/" + cam.sn + (kind == "live" ? "" : "/" + kind) + "/" + token;
    // "HOST:PORT" is an rtdp camera peer; "mutp://HOST:PORT" (or "rtdp://HOST:PORT") names the scheme.
    const bool schemed = cam.media_address.find("://") != std::string::npos;
    return (schemed ? "" : "rtdp://") + cam.media_address + "/" + kind + "/" +
           (kind == "replay" ? token : cam.sn);
}

std::string play(CameraCall &c) {
    Data::str(Data::obj(c.data, "uri"), "url", media_url(*c.cam, "live", c.value("token")));
    return "";
}

std::string talk(CameraCall &c) {
    Data::str(Data::obj(c.data, "uri"), "url", media_url(*c.cam, "talk", c.value("token")));
    return "";
}

// The replay of a kept recording names its length ("?length_ms=", from the stored message of that
// video token), so that the camera sends as much as the list says the recording lasts.
std::string replay(CameraCall &c) {
    const std::string token = c.value("token");
    std::string url = media_url(*c.cam, "replay", token);
    if (c.cam->replay_url.empty() && !c.cam->media_address.empty()) {
        auto kept = c.world.messages.find(c.cam->sn);
        if (kept != c.world.messages.end())
            for (const StoredMessage &m : kept->second)
                if (!token.empty() && m.video_token == token && m.video_length > 0) {
                    url += "?length_ms=" + std::to_string(m.video_length);
                    break;
                }
    }
    Data::str(c.data, "url", url);
    return "";
}

std::string snapshot(CameraCall &c) {
    const std::string snap = "snap_" + c.cam->sn + "_" + std::to_string(++c.world.snapshots);
    c.world.snapshot_tokens[snap] = c.cam->sn;
    Data::str(c.data, "token", snap);
    return "";
}

std::string msg_get(CameraCall &c) {
    int64_t start = 0, counts = 0;
    parse_int(c.value("start"), &start);
    parse_int(c.value("counts"), &counts);
    // The largest 32-bit id names the newest end, whatever ids lie above it.
    if (start == 2147483647 && counts < 0) start = INT64_MAX;
    const std::string filter = c.value("filter");
    std::vector<const StoredMessage *> all;  // ascending ids
    if (auto it = c.world.messages.find(c.cam->sn); it != c.world.messages.end())
        for (const StoredMessage &m : it->second)
            if (filter.empty() || m.code == filter) all.push_back(&m);
    // A negative count pages back from start (ids below it, newest first), a positive one forward
    // (ids above it, oldest first). The bound says that the page reached the end in its direction.
    std::vector<const StoredMessage *> page;
    const size_t want = size_t(counts < 0 ? -counts : counts);
    bool more = false;
    if (counts < 0) {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if ((*it)->msg_id >= start) continue;
            if (page.size() == want) {
                more = true;
                break;
            }
            page.push_back(*it);
        }
    } else if (counts > 0) {
        for (const StoredMessage *m : all) {
            if (m->msg_id <= start) continue;
            if (page.size() == want) {
                more = true;
                break;
            }
            page.push_back(m);
        }
    }
    json_object *list = Data::arr(c.data, "messages");
    for (const StoredMessage *m : page) fill_message_item(Data::obj(list, ""), c.cam->sn, *m);
    Data::num(c.data, "bound", more ? 0 : counts > 0 ? 1 : counts < 0 ? -1 : 0);
    Data::num(c.data, "max_id", all.empty() ? 0 : all.back()->msg_id);
    Data::num(c.data, "min_id", all.empty() ? 0 : all.front()->msg_id);
    Data::num(c.data, "total", int64_t(all.size()));
    return "";
}

}  // namespace

// ---- the tables --------------------------------------------------------------------------------------

const std::vector<CameraRow> &camera_rows() {
    static const std::vector<CameraRow> rows = {
        // The account's requests.
        {"ccm_dev_add", dev_add, false},
        {"ccm_devs_get", devs_get, false},
        {"ccm_subscribe", subscribe, false},
        // A camera's.
        {"ccm_nick_set", nick_set},
        {"ccm_dev_del", dev_del},
        {"ccm_pwd_set", pwd_set},
        {"ccm_video_srcs_get", video_srcs_get},
        {"ccm_img_set", img_set},
        {"ccm_record_task_get", record_task_get},
        {"ccm_record_task_set", record_task_set},
        {"ccm_alert_dev_get", alert_dev_get},
        {"ccm_alert_dev_set", alert_dev_set},
        {"ccm_play", play},
        {"ccm_talk", talk},
        {"ccm_replay", replay},
        {"ccm_snapshot", snapshot},
        {"ccm_msg_get", msg_get},
        {"ccm_dev_info_get", dev_info_get},
        {"ccms_get_ipc_config_req", ipc_config_get},
        {"ccm_alert_action_get", handlers::alert_action_get},
        {"ccm_alert_action_set", handlers::alert_action_set},
        {"ccm_mic_get", handlers::mic_get},
        {"ccm_mic_set", handlers::mic_set},
        {"ccm_speaker_get", handlers::speaker_get},
        {"ccm_speaker_set", handlers::speaker_set},
        {"ccm_misc_get", handlers::misc_get},
        {"ccm_misc_set", handlers::misc_set},
        {"ccm_ntp_get", handlers::ntp_get},
        {"ccm_ntp_set", handlers::ntp_set},
        {"ccm_date_get", handlers::date_get},
        {"ccm_date_set", handlers::date_set},
        {"ccm_net_get", net_get},
        {"ccm_net_set", net_set},
        {"ccm_osd_get", handlers::osd_get},
        {"ccm_osd_set", handlers::osd_set},
        {"ccm_disk_get", handlers::disk_get},
        {"ccm_disk_ctl", handlers::disk_ctl},
        {"ccm_reboot", handlers::reboot},
        {"ccm_profiles_get_ack", handlers::profiles_get},
        {"ccm_upgrade_get", handlers::upgrade_get},
        {"ccm_upgrade", handlers::upgrade},
        {"ccm_restore", handlers::restore},
        // Accepted with nothing but "ret" until their handlers are written.
        {"ccm_sd_get", accept},
        {"CcmMDGetRequest", accept},
        {"GetConfigurationRequest", accept},
        {"CcmAlarmGetRequest", accept},
        {"CcmMediaGetRequest", accept},
        {"ccm_ptz_ctl", accept},
    };
    return rows;
}

const CameraRow *camera_row(const std::string &type) {
    for (const CameraRow &r : camera_rows())
        if (type == r.type) return &r;
    return nullptr;
}

const std::vector<SettingsDefault> &settings_defaults() {
    static const std::vector<SettingsDefault> defaults = {
        {"image", "{brightness:50,color_saturation:65,contrast:70,sharpness:20,mode:\"auto\"}"},
        {"record", "{sd_ready:\"1\",task:{keep:\"\",sch:{enable:\"0\",full_time:\"0\"}}}"},
        {"alert", "{io_in_mode:\"Open\",io_out_mode:\"Open\",motion_level:\"50\",motion_level_night:\"50\"}"},
        // The image sensor's state and the maker's name by language ({tw:"..."}).
        {"info", "{sensor:\"ok\",mfc:{}}"},
        // Motion and the alarm input with their sources, and an action of a body-heat sensor.
        {"alert_action",
         "{enable:1,actions:[{token:\"motion_alert\",name:\"motion_alert\",enable:\"1\",io_out_enable:\"0\","
         "snapshot_enable:\"1\",snapshot_interval:\"5\",record_enable:\"1\",pre_record_time:\"3\","
         "srcs:[{devs:[\"vs0\"]}]},{token:\"io_alert\",name:\"io_alert\",enable:\"0\",io_out_enable:\"1\","
         "snapshot_enable:\"0\",snapshot_interval:\"10\",record_enable:\"0\",pre_record_time:\"0\","
         "srcs:[{devs:[\"in0\"]}]},{token:\"pir_alert\",name:\"pir_alert\",enable:\"1\",io_out_enable:\"0\","
         "snapshot_enable:\"0\",snapshot_interval:\"5\",record_enable:\"0\",pre_record_time:\"0\"}]}"},
        {"mic", "{ai0:{token:\"dev3\",level:\"40\",silent:\"0\"},entity:{name:\"asc3\",use_counts:\"0\"}}"},
        {"speaker", "{token:\"ao0\",level:75}"},
        {"misc", "{flip:0,power_freq:1}"},
        // The clock runs from the host's until the first set.
        {"clock",
         "{auto_sync_enable:\"0\",timezone:\"UTC+01:00\",manual:[{ip:\"pool.ntp.org\"}],type:\"manually\","
         "utc:\"\",at:\"0\"}"},
        // The network model (camera_handlers.h): per interface its switch and link state; the
        // Wi-Fi interface joined to "home".
        {"net",
         "{eth0:{enabled:\"1\",phy:\"ok\",mac:\"00:1C:27:10:00:01\",ip_mode:\"dhcp\","
         "static:{addr:\"\",gw:\"\",mask:\"\"},dhcp:{addr:\"192.168.1.20\",gw:\"192.168.1.1\",mask:\"255.255."
         "255.0\"}},"
         "ra0:{enabled:\"1\",phy:\"ok\",mac:\"00:1C:27:10:00:02\",mode:\"wificlient\",ip_mode:\"dhcp\","
         "static:{addr:\"\",gw:\"\",mask:\"\"},dhcp:{addr:\"192.168.1.21\",gw:\"192.168.1.1\",mask:\"255.255."
         "255.0\"},"
         "dhcp_srv:{enabled:\"0\",ip_start:\"192.168.10.100\",ip_end:\"192.168.10.200\",gw:\"192.168.10.1\"},"
         "ssid:\"home\",key:\"home-pass\",stat:\"ok\",pending:0,scans:1,found:\"1\",any_key:\"0\","
         "extra:{ssid:\"\",key:\"\",quality:\"50\"}},"
         "dns:{mode:\"dhcp\",static1:\"\",static2:\"\",dhcp1:\"192.168.1.1\",dhcp2:\"8.8.8.8\"}}"},
        // The overlay text and clock of the picture.
        {"osd",
         "{text:\"\",text_enable:\"0\",week:\"1\",date:{format:\"YYYY-MM-DD\",enable_12h:\"0\",date_enable:"
         "\"1\","
         "time_enable:\"1\"}}"},
        // A 32 GB card, mounted; a format or repair takes 4 s.
        {"disk",
         "{stat:\"mount\",size:\"30436\",used_size:\"10240\",available_size:\"20196\",enable:1,busy_ms:4000,"
         "busy_until:0}"},
        {"profiles",
         "{Profiles:[{Name:\"Profile_1\",token:\"p0\",VideoEncoderConfiguration:{Encoding:\"H264\","
         "Resolution:{Width:\"1280\",Height:\"720\"},RateControl:{FrameRateLimit:\"25\",BitrateLimit:"
         "\"2048\","
         "BitrateMin:\"512\"},H264:{GovLength:\"50\"}},AudioEncoderConfiguration:{Encoding:\"AAC\","
         "SampleRate:\"16\"}},{Name:\"Profile_2\",token:\"p1\",VideoEncoderConfiguration:{Encoding:\"H264\","
         "Resolution:{Width:\"640\",Height:\"360\"},RateControl:{FrameRateLimit:\"15\",BitrateLimit:\"512\","
         "BitrateMin:\"128\"},H264:{GovLength:\"30\"}},AudioEncoderConfiguration:{Encoding:\"G711\","
         "SampleRate:\"8\"}}]}"},
        // The firmware the service offers; an upgrade moves a stage a second.
        {"upgrade", "{valid_ver:\"13.10.02.00.00\",stat:\"free\",stage:0,step_ms:1000,moved:0}"},
        {"system", "{reboots:0,restores:0}"},
    };
    return defaults;
}

std::vector<std::string> camera_request_types() {
    std::vector<std::string> types;
    for (const CameraRow &r : camera_rows()) types.push_back(r.type);
    return types;
}

void fill_message_item(json_object *obj, const std::string &sn, const StoredMessage &m) {
    Data::str(obj, "sn", sn);
    Data::str(obj, "user", m.user);
    Data::str(obj, "type", m.type);
    Data::str(obj, "code", m.code);
    Data::num(obj, "date", m.date);
    Data::num(obj, "msg_id", m.msg_id);
    json_object *p = Data::arr(obj, "p");
    for (auto &kv : std::vector<std::pair<const char *, std::string>>{
             {"img_thumb_token", m.img_thumb_token},
             {"img_token", m.img_token},
             {"video_token", m.video_token},
             {"video_length", std::to_string(m.video_length)}}) {
        json_object *nv = Data::obj(p, "");
        Data::str(nv, "n", kv.first);
        Data::str(nv, "v", kv.second);
    }
}

// ---- a call ------------------------------------------------------------------------------------------

std::string CameraCall::value(const std::string &key) const {
    return detail::value_or(req, key);
}

json_ptr CameraCall::settings(const std::string &resource) const {
    return cam ? document(*cam, resource) : decode_object("{}");
}

void CameraCall::store(const std::string &resource, json_object *doc) {
    if (cam && doc) cam->settings[resource] = detail::encode(doc);
}

std::string CameraCall::answer(const std::string &resource, json_object *at) {
    json_ptr doc = settings(resource);
    for_each_child(doc.get(), [&](json_object *c) { json_dup(at, c); });
    return "";
}

std::string CameraCall::take(const std::string &resource, const std::string &prefix) {
    json_ptr doc = settings(resource);
    std::string bad;
    json_ptr next = rebuilt(
        doc.get(), [&](const std::string &path) { return req.get(prefix + flat_key(path)); }, &bad);
    if (!next) {
        detail = "the value of " + prefix + flat_key(bad) + " reads as no number";
        return kParamInvalid;
    }
    store(resource, next.get());
    return "";
}

// ---- a camera's settings -----------------------------------------------------------------------------

std::optional<std::string> Camera::setting(const std::string &resource, const std::string &path) const {
    json_ptr doc = document(*this, resource);
    return setting_in(doc.get(), path);
}

bool Camera::set_setting(const std::string &resource, const std::string &path, const std::string &value) {
    json_ptr doc = document(*this, resource);
    json_object *m = member_at(doc.get(), path);
    if (!m || m->type == JSON_OBJECT || m->type == JSON_ARRAY) return false;
    std::string bad;
    json_ptr next = rebuilt(
        doc.get(), [&](const std::string &p) { return p == path ? std::optional(value) : std::nullopt; },
        &bad);
    if (!next) return false;
    settings[resource] = detail::encode(next.get());
    return true;
}

}  // namespace cloud_stub
