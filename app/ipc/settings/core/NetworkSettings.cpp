/*
 * Turns the camera's network replies into plain structs, and the user's choice into the body of a
 * set request. Both reply readers start from a result with ok false, return it at the first
 * missing requirement, and share readWifiList for the network rows. In the other direction
 * networkSetText validates nothing, so checkNetworkChoice has to run first; the two must agree on
 * which values a choice sends. Nothing is kept between calls.
 */
#include "app/ipc/settings/core/NetworkSettings.h"

#include <cstdint>
#include <cstdlib>

#include "app/ipc/reply_reading.h"

namespace ipc {

using reply::child;
using reply::elements;
using reply::valueText;

namespace {

// Missing and empty values both become empty text here; where another default is needed, as for
// quality, valueText is called directly.
std::string text(json_object *node) {
    return valueText(node).value_or("");
}

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // n is the number of continuation bytes to come, and cp starts with the payload bits
            // of the lead byte.
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            // Reached by a stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and
            // above.
            return false;
        }
        // Must come before the loop reads s[i + k]: a sequence cut off by the end of the text is
        // rejected instead of read past.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The minimum for n rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
        // decodes to 0xD800 and fails as a surrogate.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// A network name as UTF-8 text: itself when valid, else each byte read as Latin-1.
std::string networkName(json_object *node) {
    const std::string bytes = text(node);
    if (validUtf8(bytes)) return bytes;
    std::string out;
    // The bytes are taken as unsigned so that the shift brings in no sign bits: E9 becomes C3 A9.
    // One bad byte converts the whole name, including any parts that were valid sequences.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

bool NetInterface::on() const {
    // Decimal, or hexadecimal after "0x".
    const char *p = enabled.c_str();
    char *end = nullptr;
    // The length test leaves a bare 0x to the decimal branch, where it reads as 0. The fixed base
    // 10 keeps 010 from being read as octal.
    const bool hex = enabled.size() > 2 && enabled[0] == '0' && (enabled[1] == 'x' || enabled[1] == 'X');
    const long long v = std::strtoll(hex ? p + 2 : p, &end, hex ? 16 : 10);
    // Text without digits counts as off. Characters after the number are ignored, so 1x is on.
    return end != p && v != 0;
}

WifiList readWifiList(json_object *client, const NetworkTexts &t) {
    WifiList w;
    // Item 0 is reserved before any row is read, so the writes to items[0] below have a slot.
    w.items.push_back(t.notSelected);
    json_object *conf = child(client, "conf");
    const std::string ssid = networkName(child(conf, "ssid"));
    // A configured name alone is not enough: unless stat is exactly ok, neither the name nor the
    // key is reported.
    const bool joined = !ssid.empty() && text(child(child(client, "info"), "stat")) == "ok";
    w.current = joined ? ssid : std::string();
    w.key = joined ? text(child(conf, "key")) : std::string();
    const std::vector<json_object *> aps = elements(child(client, "ap_list"));
    if (aps.empty()) {
        // Only the placeholder is cleared; current and key stay, so a joined network is still
        // reported when the scan lists nothing.
        w.items[0].clear();
        return w;
    }
    bool found = false;
    for (json_object *ap : aps) {
        const std::string name = networkName(child(ap, "ssid"));
        const std::string quality = valueText(child(ap, "quality")).value_or("0");
        // wifiNameOf searches for this bracket, word and separator, so the two must change
        // together.
        const std::string item = name + "(" + t.quality + " : " + quality + "%)";
        // Only the first row with the joined name takes item 0; found sends a second one of the
        // same name to the ordinary rows.
        if (!found && joined && name == ssid) {
            w.items[0] = item;
            w.current = item;
            found = true;
        } else {
            w.items.push_back(item);
        }
    }
    return w;
}

// Needs the same texts the list was built with. In "home(Signal : 80%)" the marker is at 4, which
// gives "home"; a bare name has no marker and gives "".
std::string wifiNameOf(const std::string &item, const NetworkTexts &t) {
    const size_t at = item.find("(" + t.quality + " : ");
    return at == std::string::npos ? std::string() : item.substr(0, at);
}

NetworkLoad readNetworkLoad(const MJsonMsg *msg, const NetworkTexts &t) {
    NetworkLoad r;
    json_object *data = msg ? msg->data() : nullptr;
    json_object *info = child(data, "info");
    json_object *ret = child(data, "ret");
    if (!data || !info || !ret) return r;
    // Only an object can carry an error code, so a ret that is plain text is accepted.
    if (ret->type == JSON_OBJECT && !text(child(ret, "Code")).empty()) return r;
    const std::vector<json_object *> ifs = elements(child(info, "ifs"));
    if (ifs.empty()) return r;
    r.ok = true;
    r.wifiMode = "0";
    json_object *wifiEntry = nullptr;
    for (json_object *e : ifs) {
        NetInterface n;
        n.token = text(child(e, "token"));
        n.name = n.token == "ra0" ? t.wifi : n.token == "eth0" ? t.ethernet : std::string();
        if (n.token == "ra0") {
            // The size before push_back is the index this entry is about to get.
            r.wifi = int(r.ifs.size());
            wifiEntry = e;
        }
        n.enabled = text(child(e, "enabled"));
        json_object *phy = child(e, "phy");
        n.mac = text(child(child(phy, "info"), "mac"));
        // Only err is a fault; a missing stat counts as connected.
        n.status = text(child(child(phy, "info"), "stat")) == "err" ? t.fault : t.connected;
        json_object *ipConf = child(child(e, "ipv4"), "conf");
        n.ipMode = text(child(ipConf, "mode"));
        json_object *addr =
            n.ipMode == "static" ? child(ipConf, "static_ip") : child(child(child(e, "ipv4"), "info"), "ip");
        n.addr = text(child(addr, "addr"));
        n.gw = text(child(addr, "gw"));
        n.mask = text(child(addr, "mask"));
        r.wifiMode = valueText(child(child(phy, "conf"), "mode")).value_or("0");
        r.ifs.push_back(std::move(n));
    }
    if (wifiEntry) {
        r.wifiList = readWifiList(child(wifiEntry, "wifi_client"), t);
        json_object *srv = child(child(wifiEntry, "dhcp_srv"), "conf");
        r.dhcpStart = text(child(srv, "ip_start"));
        r.dhcpEnd = text(child(srv, "ip_end"));
        r.dhcpGw = text(child(srv, "gw"));
    } else {
        r.wifiList.items = {std::string()};
    }
    json_object *dnsConf = child(child(info, "dns"), "conf");
    r.dnsMode = text(child(dnsConf, "mode"));
    // Case is ignored, so Static also selects the configured servers; any other mode shows those
    // under info.
    json_object *servers = reply::iequals(r.dnsMode, "static")
                               ? child(dnsConf, "static_dns")
                               : child(child(child(info, "dns"), "info"), "dns");
    std::vector<std::string> found;
    for (json_object *s : elements(servers)) {
        std::string v = text(s);
        if (!v.empty() && found.size() < 2) found.push_back(std::move(v));
    }
    while (found.size() < 2) found.emplace_back("0.0.0.0");
    r.dns1 = found[0];
    r.dns2 = found[1];
    return r;
}

NetworkScan readNetworkScan(const MJsonMsg *msg, const NetworkTexts &t) {
    NetworkScan s;
    json_object *data = msg ? msg->data() : nullptr;
    if (!data) return s;
    json_object *ret = child(data, "ret");
    if (ret && ret->type == JSON_OBJECT && !text(child(ret, "Code")).empty()) return s;
    // Set before the interfaces are read, so ok without a list means the camera answered but
    // listed no interface.
    s.ok = true;
    const std::vector<json_object *> ifs = elements(child(child(data, "info"), "ifs"));
    if (ifs.empty()) return s;
    // The entry is chosen by position, not by token as in readNetworkLoad.
    json_object *entry = ifs.size() > 1 ? ifs[1] : ifs[0];
    s.list = readWifiList(child(entry, "wifi_client"), t);
    return s;
}

bool isIPv4Quad(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t digits = 0;
        int v = 0;
        // Up to four digits are taken so that a fourth is noticed and rejected below; the limit
        // also holds v to 9999, so it cannot overflow.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + (s[i] - '0');
            ++i, ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    // Leftover characters fail here, such as the final dot in "1.2.3.4.".
    return i == s.size();
}

bool isNetmask(std::string_view s) {
    // The parsing below has no checks of its own and depends on four numeric parts.
    if (!isIPv4Quad(s)) return false;
    uint32_t bits = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        uint32_t v = 0;
        while (i < s.size() && s[i] != '.') v = v * 10 + uint32_t(s[i++] - '0');
        ++i;
        bits = (bits << 8) | v;
    }
    // Ones followed by zeros: the inverted bits plus one is a power of two (or zero).
    const uint32_t inv = ~bits;
    return (inv & (inv + 1)) == 0;
}

std::string netEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Backslashes go first. In the other order the backslash put before a quote would itself
        // be doubled, and the quote would end the text early.
        if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    std::string quoted;
    for (char c : out) {
        if (c == '"')
            quoted += "\\\"";
        else
            quoted.push_back(c);
    }
    return quoted;
}

namespace {

// Must match the branches of networkSetText that call ipv4Member, or values would be sent
// unchecked. Wi-Fi that was off at load is only switched on, and an access point sends DHCP server
// values instead.
bool sendsIPv4(const NetworkChoice &c) {
    if (!c.enabled) return false;
    if (c.wired) return true;
    return c.wasOnAtLoad && !c.accessPoint;
}

// Wider than sendsIPv4: an access point sends DNS although it has no ipv4 member.
bool sendsDns(const NetworkChoice &c) {
    return c.enabled && (c.wired || c.wasOnAtLoad);
}

std::string ipv4Member(const NetworkChoice &c) {
    if (c.ipDhcp) return "ipv4:{conf:{enabled:\"1\",mode:\"dhcp\",static_ip:\"\"}}";
    return "ipv4:{conf:{enabled:\"1\",mode:\"static\",static_ip:{addr:\"" + netEscape(c.addr) + "\",gw:\"" +
           netEscape(c.gw) + "\",mask:\"" + netEscape(c.mask) + "\"}}}";
}

std::string dnsMember(const NetworkChoice &c) {
    if (c.dnsDhcp) return "dns:{conf:{enalbed:\"0\",mode:\"dhcp\",static_dns:[\"0.0.0.0\",\"0.0.0.0\"]}}";
    return "dns:{conf:{enalbed:\"0\",mode:\"static\",static_dns:[\"" + netEscape(c.dns1) + "\",\"" +
           netEscape(c.dns2) + "\"]}}";
}

}  // namespace

NetworkRule checkNetworkChoice(const NetworkChoice &c) {
    if (sendsIPv4(c) && !c.ipDhcp) {
        if (!isIPv4Quad(c.addr) || !isIPv4Quad(c.gw)) return NetworkRule::address;
        if (!isNetmask(c.mask)) return NetworkRule::mask;
    }
    if (sendsDns(c) && !c.dnsDhcp && (!isIPv4Quad(c.dns1) || !isIPv4Quad(c.dns2)))
        return NetworkRule::address;
    // Counts bytes before escaping, so a key of 64 quotes passes although it is sent as 128
    // characters.
    if (!c.wired && c.enabled && c.wasOnAtLoad && !c.accessPoint && c.key.size() > kWifiKeyLimit)
        return NetworkRule::keyLength;
    return NetworkRule::ok;
}

// The order of the tests picks the form: off comes first, then Wi-Fi that was off at load, then
// the access point, and the client is what remains. The result has no outer braces, so the caller
// must add them.
std::string networkSetText(const NetworkChoice &c) {
    if (c.wired) {
        const std::string token = netEscape(c.token);
        if (!c.enabled) return "info:{ifs:{token:\"" + token + "\",enabled:\"0\"}}";
        return "info:{ifs:{token:\"" + token + "\",enabled:\"1\"," + ipv4Member(c) + "}," + dnsMember(c) +
               "}";
    }
    if (!c.enabled) return "info:{ifs:{token:\"ra0\",enabled:\"0\"}}";
    if (!c.wasOnAtLoad) return "info:{ifs:{token:\"ra0\",enabled:\"1\"}}";
    if (c.accessPoint)
        return "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"adhoc\",mtu:\"1500\"}},dhcp_srv:{"
               "enabled:"
               "\"1\",gw:\"" +
               netEscape(c.dhcpGw) + "\",ip_start:\"" + netEscape(c.dhcpStart) + "\",ip_end:\"" +
               netEscape(c.dhcpEnd) + "\"}}," + dnsMember(c) + "}";
    return "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\",mtu:\"1500\"}}," +
           ipv4Member(c) + ",wifi_client:{conf:{enabled:\"1\",ssid:\"" + netEscape(c.ssid) + "\",key:\"" +
           netEscape(c.key) + "\"}}}," + dnsMember(c) + "}";
}

}  // namespace ipc
