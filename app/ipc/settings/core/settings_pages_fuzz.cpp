// The network, overlay, storage card, stream and system pages' reply readers over arbitrary reply
// texts, with what each promises: the Wi-Fi list never comes out empty, the DNS servers are
// always two, a shown interface exists, the profiles give nine values each, and every network
// text the user could send is refused or passes the rules it was checked by.
#include <cstdint>
#include <string>

#include "app/ipc/settings/core/CameraPageReplies.h"
#include "app/ipc/settings/core/NetworkSettings.h"
#include "mcore/fuzz_support.h"
#include "mcore/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const std::string text(reinterpret_cast<const char *>(data), size);
    auto msg = ipc::MJsonMsg::initWithJson(json_decode(text.size(), text.data()));
    const ipc::NetworkTexts t;

    const ipc::NetworkLoad load = ipc::readNetworkLoad(msg.get(), t);
    if (load.ok) {
        if (load.ifs.empty() || load.shown() >= load.ifs.size()) __builtin_trap();
        if (load.wifiList.items.empty()) __builtin_trap();
        if (load.dns1.empty() || load.dns2.empty()) __builtin_trap();
        for (const std::string &item : load.wifiList.items) {
            const std::string name = ipc::wifiNameOf(item, t);
            if (name.size() > item.size()) __builtin_trap();
        }
        // The user's texts taken from the reply: refused, or sent only as dotted quads.
        const ipc::NetInterface &i = load.ifs[load.shown()];
        ipc::NetworkChoice c;
        c.wired = i.token != "ra0";
        c.ipDhcp = false;
        c.addr = i.addr, c.gw = i.gw, c.mask = i.mask;
        c.dnsDhcp = false;
        c.dns1 = load.dns1, c.dns2 = load.dns2;
        c.ssid = load.wifiList.current;
        c.key = load.wifiList.key;
        if (ipc::checkNetworkChoice(c) == ipc::NetworkRule::ok) {
            if (!ipc::isIPv4Quad(c.addr) || !ipc::isNetmask(c.mask)) __builtin_trap();
            const std::string body = ipc::networkSetText(c);
            json_ptr back(json_decode(("{" + body + "}").size(), ("{" + body + "}").c_str()));
            if (!back) __builtin_trap();  // escaped texts keep the body readable
        }
    }
    const ipc::NetworkScan scan = ipc::readNetworkScan(msg.get(), t);
    if (scan.list && scan.list->items.empty()) __builtin_trap();

    const ipc::OsdReading osd = ipc::readOsd(msg.get());
    if (osd.format.empty() || osd.week.empty()) __builtin_trap();
    (void)ipc::osdTextValid(osd.text);

    const ipc::DiskReading disk = ipc::readDisk(msg.get());
    if (!disk.ok && disk.noCard) __builtin_trap();
    (void)ipc::diskButtons(disk.state);

    const ipc::ProfilesReading prof = ipc::readProfiles(msg.get());
    if (prof.values.size() != prof.names.size() * 9) __builtin_trap();

    (void)ipc::readUpgrade(msg.get());
    (void)ipc::classifyUpgradePoll(msg.get());
    (void)ipc::systemStepPassed(msg.get());
    (void)ipc::isNetmask(text);
    (void)ipc::netEscape(text);
    return 0;
}
