// A camera's Wi-Fi as the screens talk about it: the texts that switch its Wi-Fi interface on and
// that join it to a network (sent with TAVUMsgAgent::ccm_net_set), and the reading of a Wi-Fi
// query's answer (TAVUMsgAgent::ccm_net_get_wifi): the interface entry, its state, the networks
// it sees, and what the first-use checks make of it.
//
// Network names are read as UTF-8; a name that is not valid UTF-8 is read as Latin-1 (the app's
// encoding for plain byte strings), so that every name comes out as UTF-8 text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "mcore/json.h"

namespace ipc::wifi {

// "info:{ifs:{token:"ra0",enabled:"1"}}": the camera's Wi-Fi interface on.
std::string switchOnText();

// The camera's new network configuration: the Wi-Fi interface on as a client of the network
// `ssid` with the key `key`, addresses by DHCP. Both texts go between quotes with every backslash
// and then every double quote escaped by a backslash, so that any name and key (a trailing
// backslash too) arrive as typed; the rest of the text is the camera's fixed configuration.
std::string configText(const std::string &ssid, const std::string &key);

// A text for the inside of a double-quoted JSON string: "\" -> "\\", then '"' -> "\"".
std::string quoted(std::string_view text);

// The bytes as UTF-8 text: themselves when they are valid UTF-8, else each byte read as Latin-1.
std::string utf8OrLatin1(std::string_view bytes);

// The interface entry of an answer's data: the array "ifs" of "info" when it holds elements:
// its second element, or its only one. Null when there is none.
json_object *interfaceEntry(json_object *data);

// What an answer says about the Wi-Fi interface.
struct WifiState {
    bool hasEntry = false;     // an interface entry exists (interfaceEntry)
    bool hasEnabled = false;   // the entry carries "enabled"
    bool enabledZero = false;  // ... and it reads as the number 0
    bool phyErr = false;       // "phy"."info"."stat" is "err"
    std::string ssid;          // "wifi_client"."conf"."ssid" (UTF-8)
    std::string stat;          // "wifi_client"."info"."stat"
    // The "ssid" of every element of "wifi_client"."ap_list" (of the entry's own "ap_list" when the
    // client has none, as older replies put it), in order (empty for an element without one).
    std::vector<std::string> networks;
    // The network the camera is joined to: `ssid` when it is not empty and `stat` is "ok".
    std::string connected() const { return !ssid.empty() && stat == "ok" ? ssid : std::string(); }
};
WifiState readState(json_object *data);

// Whether an answer failed: no data, or a non-empty "Code" in "ret" (spelled with a capital here).
bool answerFailed(json_object *data);

// What a first-use check makes of a Wi-Fi answer.
enum class Check {
    failed,  // no answer, no data or an error code: the check stops with a failure
    guide,   // no interface, no network set or not joined: the Wi-Fi guide opens
    done,    // the interface is off or faulty, or joined to a network: nothing to do
};
// `absentIsOff`: an entry without "enabled" counts as switched off (the add-camera screen reads it
// so; the sign-in screen reads only an explicit 0 as off).
Check checkAnswer(json_object *data, bool absentIsOff);

// The networks in the order the guide lists them: every name of `state.networks`, the connected
// network's name moved to the front (each occurrence), the others in their order, duplicates kept.
std::vector<std::string> networkList(const WifiState &state);

}  // namespace ipc::wifi
