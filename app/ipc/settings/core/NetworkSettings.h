// The network page without its screen: the reading of the camera's two interfaces ("ccm_net_get")
// into what the page shows, the Wi-Fi list of a scan, the rules of what may be sent and the set
// texts ("ccm_net_set").
//
// The page reads one interface entry per element of "info"."ifs" (in reply order) and shows one
// interface at a time: the Wi-Fi interface ("ra0") when the reply has one, else the first.
// Strings of the reply are read as UTF-8; a network name that is not valid UTF-8 is read as
// Latin-1 (our encoding for plain byte strings).
//
// Texts the user types go between double quotes with every backslash doubled and then every
// double quote escaped; addresses must be dotted IPv4 quads, a mask contiguous, and a Wi-Fi key at
// most 64 bytes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/MJsonMsg.h"
#include "mcore/json.h"

namespace ipc {

// The localised texts the reading puts into what it returns.
struct NetworkTexts {
    std::string wifi = "Wi-Fi", ethernet = "Ethernet";  // the interface names
    std::string fault = "Fault", connected = "Connected";
    std::string notSelected = "None selected";
    std::string quality = "Signal";
};

// One interface of a load reply.
struct NetInterface {
    std::string token;    // "eth0", "ra0", ...
    std::string name;     // its display name: texts.wifi, texts.ethernet or ""
    std::string enabled;  // its "enabled" text
    std::string mac;
    std::string status;  // texts.fault when phy.info.stat is "err", else texts.connected
    std::string ipMode;  // ipv4.conf.mode
    // The static addresses when the mode is "static", else the ones it has (ipv4.info.ip).
    std::string addr, gw, mask;
    bool on() const;  // "enabled" reads as a non-zero integer
    bool faulty(const NetworkTexts &t) const { return status == t.fault; }
};

// The Wi-Fi list of a "wifi_client" object: the network texts, item 0 the joined network (or
// texts.notSelected, or "" when the scan listed nothing), and the joined network's text (its bare
// name when the scan does not list it; "" when none is joined).
struct WifiList {
    std::vector<std::string> items;
    std::string current;
    std::string key;  // conf.key of the joined network, else ""
};
WifiList readWifiList(json_object *wifiClient, const NetworkTexts &t);
// The network name of a list text: the text before "(<quality> : "; "" without it.
std::string wifiNameOf(const std::string &item, const NetworkTexts &t);

struct NetworkLoad {
    bool ok = false;
    std::vector<NetInterface> ifs;
    int wifi = -1;           // index of the Wi-Fi interface in `ifs` (the last "ra0"), -1 none
    WifiList wifiList;       // one empty item without a Wi-Fi interface
    std::string dnsMode;     // dns.conf.mode
    std::string dns1, dns2;  // the first two non-empty servers, "0.0.0.0" for each missing
    std::string dhcpStart, dhcpEnd, dhcpGw;  // the Wi-Fi interface's dhcp_srv.conf
    std::string wifiMode;                    // phy.conf.mode of the last interface, "0" when it has none
    // The interface the page opens on: the Wi-Fi interface when present, else the first.
    size_t shown() const { return wifi >= 0 ? size_t(wifi) : 0; }
    // The Wi-Fi mode radio's index: 0 client ("wificlient"), 1 access point.
    int wifiModeIndex() const { return wifiMode == "wificlient" ? 0 : 1; }
};
// Fails for no reply, no data, no data.info, no data.ret, a non-empty "Code" in ret, or no
// non-empty array data.info.ifs.
NetworkLoad readNetworkLoad(const MJsonMsg *msg, const NetworkTexts &t);

// The scan reply: failed (no data, or a non-empty ret.Code; "ret" may be absent); else the Wi-Fi
// list of the second interface entry (the only one when there is one), or none when the reply has
// no interfaces.
struct NetworkScan {
    bool ok = false;
    std::optional<WifiList> list;
};
NetworkScan readNetworkScan(const MJsonMsg *msg, const NetworkTexts &t);

// ---- rules and the set texts

// "a.b.c.d", each part 1 to 3 decimal digits from 0 to 255.
bool isIPv4Quad(std::string_view s);
// A quad whose bits are ones followed by zeros.
bool isNetmask(std::string_view s);
// Backslashes doubled, then double quotes escaped.
std::string netEscape(std::string_view s);
inline constexpr size_t kWifiKeyLimit = 64;

// What the user chose on the page, for the set text.
struct NetworkChoice {
    bool wired = false;                      // the wired interface is shown (else the Wi-Fi one)
    std::string token = "eth0";              // the wired interface's token
    bool enabled = true;                     // "state1"
    bool wasOnAtLoad = true;                 // the shown interface's "enabled" at load
    bool ipDhcp = true;                      // "ip0"
    std::string addr, gw, mask;              // "ip11", "ip22", "ip33"
    bool dnsDhcp = true;                     // "dns0"
    std::string dns1, dns2;                  // "dns11", "dns22"
    bool accessPoint = false;                // Wi-Fi mode index non-zero
    std::string dhcpStart, dhcpEnd, dhcpGw;  // the DHCP server's values shown
    std::string ssid, key;                   // the chosen network's name, "selnet2"
};

enum class NetworkRule { ok, address, mask, keyLength };
// The first rule the choice breaks, for the parts the set text would carry.
NetworkRule checkNetworkChoice(const NetworkChoice &c);
// The body members of the set (without "sess"): one of the six forms of the page.
std::string networkSetText(const NetworkChoice &c);

}  // namespace ipc
