/*
 * Builds the configuration texts for a camera's Wi-Fi and turns the JSON of its answers into plain
 * values. readState does the reading: it picks the interface entry and copies what it needs into a
 * WifiState, with network names passed through utf8OrLatin1. checkAnswer and networkList work from
 * that state, so a change in the answer's layout is dealt with in readState and interfaceEntry.
 * The json_object pointers are only looked at here and stay the caller's.
 */
#include "app/ipc/WifiReply.h"

#include "app/ipc/reply_reading.h"

namespace ipc::wifi {

using namespace reply;

std::string switchOnText() {
    return "info:{ifs:{token:\"ra0\",enabled:\"1\"}}";
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string configText(const std::string &ssid, const std::string &key) {
    return "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\",mtu:\"1500\"}},"
           "ipv4:{conf:{enabled:\"1\",mode:\"dhcp\",static_ip:\"\"}},wifi_client:{conf:{enabled:\"1\",ssid:"
           "\"" +
           quoted(ssid) + "\",key:\"" + quoted(key) +
           "\"}}},dns:{conf:{enalbed:\"0\",mode:\"dhcp\",static_dns:[\"0.0.0.0\",\"0.0.0.0\"]}}}";
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF); 0 when there is none.
size_t sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and values
    // above U+10FFFF show; later bytes take the full 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would run past the end on a cut-off sequence.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string text(json_object *obj) {
    return utf8OrLatin1(valueText(obj).value_or(""));
}

}  // namespace

std::string utf8OrLatin1(std::string_view bytes) {
    if (validUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

json_object *interfaceEntry(json_object *data) {
    std::vector<json_object *> list = elements(child(child(data, "info"), "ifs"));
    if (list.empty()) return nullptr;
    return list.size() >= 2 ? list[1] : list[0];
}

WifiState readState(json_object *data) {
    WifiState s;
    json_object *entry = interfaceEntry(data);
    if (!entry) return s;
    s.hasEntry = true;
    json_object *enabled = child(entry, "enabled");
    s.hasEnabled = enabled != nullptr;
    s.enabledZero = enabled && intValue(enabled, 1) == 0;
    // A missing "stat" gives none, which does not equal "err", so it is not taken for a fault.
    s.phyErr = valueText(child(child(child(entry, "phy"), "info"), "stat")) == Text("err");
    json_object *client = child(entry, "wifi_client");
    s.ssid = text(child(child(client, "conf"), "ssid"));
    s.stat = valueText(child(child(client, "info"), "stat")).value_or("");
    // The networks seen are the Wi-Fi client's; older replies carry them on the interface entry.
    json_object *aps = child(client, "ap_list");
    if (!aps) aps = child(entry, "ap_list");
    for (json_object *ap : elements(aps)) s.networks.push_back(text(child(ap, "ssid")));
    return s;
}

bool answerFailed(json_object *data) {
    return !data || nonEmpty(child(child(data, "ret"), "Code")).has_value();
}

Check checkAnswer(json_object *data, bool absentIsOff) {
    if (answerFailed(data)) return Check::failed;
    const WifiState s = readState(data);
    if (!s.hasEntry) return Check::guide;
    // Tested before the connection, so an interface that is off or faulty does not open the guide
    // although no network is joined.
    if (s.enabledZero || (absentIsOff && !s.hasEnabled) || s.phyErr) return Check::done;
    return s.connected().empty() ? Check::guide : Check::done;
}

std::vector<std::string> networkList(const WifiState &state) {
    const std::string connected = state.connected();
    std::vector<std::string> front, rest;
    // For b, a, c, a with a connected, `front` takes a, a and `rest` takes b, c, giving a, a, b,
    // c.
    for (const std::string &n : state.networks) (n == connected ? front : rest).push_back(n);
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
}

}  // namespace ipc::wifi
