// The Wi-Fi answer readers over arbitrary answer texts, and the configuration text over
// arbitrary names and keys. Whatever the answer, the checks give one of their outcomes, every
// network name is valid UTF-8 and the guide lists each name once per occurrence; whatever the
// name and the key, the configuration reads back (as the agent reads it before sending) with
// exactly those two values.
#include <cstdlib>
#include <string>

#include "app/ipc/WifiReply.h"
#include "app/ipc/reply_reading.h"
#include "mcore/fuzz_support.h"

namespace {

using namespace ipc::wifi;
using namespace ipc::reply;

bool valid_utf8(const std::string &s) {
    return utf8OrLatin1(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const std::string text(reinterpret_cast<const char *>(data), size);

    json_ptr answer(json_decode(text.size(), text.data()));
    for (bool absent : {false, true}) {
        const Check c = checkAnswer(answer.get(), absent);
        if (c != Check::failed && c != Check::guide && c != Check::done) std::abort();
    }
    const WifiState s = readState(answer.get());
    if (!s.hasEntry && (!s.networks.empty() || !s.ssid.empty())) std::abort();
    for (const std::string &n : s.networks)
        if (!valid_utf8(n)) std::abort();
    if (!valid_utf8(s.ssid)) std::abort();
    if (networkList(s).size() != s.networks.size()) std::abort();

    // The input split at its first NUL byte into a name and a key (each without NUL bytes). A line
    // feed inside a JSON string is refused by the reader whatever the escaping: such names are
    // left out.
    const size_t cut = text.find('\0');
    const std::string ssid = text.substr(0, cut);
    std::string key = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    key = key.substr(0, key.find('\0'));
    if (ssid.find('\n') != std::string::npos || key.find('\n') != std::string::npos) return 0;
    const std::string config = "{" + configText(ssid, key) + "}";
    json_ptr sent(json_decode(config.size(), config.data()));
    json_object *conf = child(child(child(child(sent.get(), "info"), "ifs"), "wifi_client"), "conf");
    if (valueText(child(conf, "ssid")) != ipc::Text(ssid) || valueText(child(conf, "key")) != ipc::Text(key))
        std::abort();
    return 0;
}
