/*
 * Checks the reading of load and scan replies, the address rules and the set texts on literal
 * input, with no camera or screen. Replies go through msg() into the readers, and wifiReply()
 * wraps a Wi-Fi client object so that the list cases state only that part. The set-text test
 * changes its NetworkChoice objects step by step, so the order of its lines matters: a check sees
 * what earlier lines assigned.
 */
#include "app/ipc/settings/core/NetworkSettings.h"

#include <gtest/gtest.h>

#include <memory>

namespace ipc {
namespace {

// Used as msg(...).get(), the message lasts only for that statement, so later checks rely on what
// the reader returned.
std::shared_ptr<MJsonMsg> msg(const std::string &text) {
    return std::make_shared<MJsonMsg>(json_decode(text.size(), text.data()));
}

// The default words are part of the expected strings: "Signal" and "None selected" come from here.
const NetworkTexts kTexts;

// The reply has a single interface, so readNetworkScan falls back to the first entry.
std::string wifiReply(const std::string &client) {
    return "{data:{ret:{},info:{ifs:[{token:\"ra0\",enabled:\"1\",wifi_client:" + client + "}]}}}";
}

// The Wi-Fi list: the joined network first with its quality, once; the rest in scan order.
TEST(NetworkSettings, WifiListPutsTheJoinedNetworkFirst) {
    const std::string joined = "conf:{ssid:\"home\",key:\"k\"},info:{stat:\"ok\"}";
    struct Case {
        std::string client;
        std::vector<std::string> items;
        std::string current, key;
    } cases[] = {
        // Listed: moves to item 0 and is the current text, its key taken.
        {"{" + joined + ",ap_list:[{ssid:\"Cafe\",quality:\"55\"},{ssid:\"home\",quality:\"80\"}]}",
         {"home(Signal : 80%)", "Cafe(Signal : 55%)"},
         "home(Signal : 80%)",
         "k"},
        // Listed twice: the second is an ordinary item; a missing quality reads 0.
        {"{" + joined + ",ap_list:[{ssid:\"home\"},{ssid:\"home\",quality:\"70\"}]}",
         {"home(Signal : 0%)", "home(Signal : 70%)"},
         "home(Signal : 0%)",
         "k"},
        // Not listed: item 0 "None selected", the bare name is current (no row carries it).
        {"{" + joined + ",ap_list:[{ssid:\"Cafe\",quality:\"55\"}]}",
         {"None selected", "Cafe(Signal : 55%)"},
         "home",
         "k"},
        // Not joined ("connecting"): nothing current, no key.
        {"{conf:{ssid:\"home\",key:\"k\"},info:{stat:\"connecting\"},ap_list:[{ssid:\"home\",quality:\"9\"}]"
         "}",
         {"None selected", "home(Signal : 9%)"},
         "",
         ""},
        // No "ap_list", or not an array: one empty item.
        {"{" + joined + "}", {""}, "home", "k"},
        {"{" + joined + ",ap_list:{ssid:\"home\"}}", {""}, "home", "k"},
    };
    for (const Case &c : cases) {
        const NetworkScan s = readNetworkScan(msg(wifiReply(c.client)).get(), kTexts);
        // Has to be an ASSERT, because the lines below dereference the optional list.
        ASSERT_TRUE(s.ok && s.list) << c.client;
        EXPECT_EQ(s.list->items, c.items) << c.client;
        EXPECT_EQ(s.list->current, c.current) << c.client;
        EXPECT_EQ(s.list->key, c.key) << c.client;
    }
    // The input is the plain name, not its escaped form: the quotes and the backslash before the
    // marker must come back unchanged.
    EXPECT_EQ(wifiNameOf("my \"net\"\\(Signal : 80%)", kTexts), "my \"net\"\\");
    EXPECT_EQ(wifiNameOf("None selected", kTexts), "");
}

// A name that is not UTF-8 is read as Latin-1; valid UTF-8 stays as it is.
TEST(NetworkSettings, NetworkNamesThatAreNoUtf8ReadAsLatin1) {
    // The first name ends in E9, a lead byte that wants two more, so it is converted. The second
    // is already valid. The third encodes the surrogate 0xD800, so each of its three bytes is
    // converted separately.
    const NetworkScan s = readNetworkScan(
        msg(wifiReply("{ap_list:[{ssid:\"Caf\xE9\",quality:\"1\"},{ssid:\"Caf\xC3\xA9\",quality:\"2\"},"
                      "{ssid:\"\xED\xA0\x80\",quality:\"3\"}]}"))
            .get(),
        kTexts);
    ASSERT_TRUE(s.list);
    // The first two names end up as the same text by different routes, and the quality tells the
    // rows apart. Item 0 keeps its placeholder because the reply names no joined network.
    EXPECT_EQ(s.list->items, (std::vector<std::string>{"None selected", "Caf\xC3\xA9(Signal : 1%)",
                                                       "Caf\xC3\xA9(Signal : 2%)",
                                                       "\xC3\xAD\xC2\xA0\xC2\x80(Signal : 3%)"}));
}

TEST(NetworkSettings, LoadFailuresAndTheInterfacesThatCame) {
    // In order, these lack data, lack ret, have an empty ifs, carry an error code despite having
    // an interface, and lack info.
    for (const char *bad :
         {"{type:\"x\"}", "{data:{info:{ifs:[{token:\"ra0\"}]}}}", "{data:{ret:{},info:{ifs:[]}}}",
          "{data:{ret:{Code:\"x\"},info:{ifs:[{}]}}}", "{data:{ret:{}}}"})
        EXPECT_FALSE(readNetworkLoad(msg(bad).get(), kTexts).ok) << bad;
    // A "ret" that is a plain text passes.
    EXPECT_TRUE(readNetworkLoad(msg("{data:{ret:\"ok\",info:{ifs:[{token:\"eth0\"}]}}}").get(), kTexts).ok);

    // One wired interface: shown; no Wi-Fi list beyond one empty item; the missing phy mode reads
    // "0" (access point), one DNS server gives "0.0.0.0" as the second.
    NetworkLoad one = readNetworkLoad(
        msg("{data:{ret:{code:\"\"},info:{ifs:[{token:\"eth0\",enabled:\"0x1\",phy:{info:{mac:\"m\",stat:"
            "\"err\"}},"
            "ipv4:{conf:{mode:\"dhcp\",static_ip:{addr:\"1.1.1.1\"}},info:{ip:{addr:\"10.0.0.2\",gw:\"10.0.0."
            "1\","
            "mask:\"255.0.0.0\"}}}}],dns:{conf:{mode:\"Static\",static_dns:[\"\",\"9.9.9.9\"]},"
            "info:{dns:[\"1.1.1.1\"]}}}}}")
            .get(),
        kTexts);
    ASSERT_TRUE(one.ok);
    ASSERT_EQ(one.ifs.size(), 1u);
    // With no ra0 entry the Wi-Fi index stays -1, and shown() falls back to 0.
    EXPECT_EQ(one.shown(), 0u);
    EXPECT_EQ(one.ifs[0].name, "Ethernet");
    // "0x1" takes the hexadecimal branch and reads as 1.
    EXPECT_TRUE(one.ifs[0].on());
    EXPECT_TRUE(one.ifs[0].faulty(kTexts));
    EXPECT_EQ(one.ifs[0].addr, "10.0.0.2") << "DHCP mode shows what the camera has";
    EXPECT_EQ(one.wifiList.items, std::vector<std::string>{""});
    EXPECT_EQ(one.wifiModeIndex(), 1);
    EXPECT_EQ(one.dnsMode, "Static");
    EXPECT_EQ(std::make_pair(one.dns1, one.dns2),
              std::make_pair(std::string("9.9.9.9"), std::string("0.0.0.0")));

    // Both: the Wi-Fi one shown whatever the order; static addresses in static mode.
    NetworkLoad two = readNetworkLoad(
        msg("{data:{ret:{},info:{ifs:[{token:\"ra0\",enabled:\"0\",phy:{conf:{mode:\"wificlient\"}},"
            "dhcp_srv:{conf:{ip_start:\"a\",ip_end:\"b\",gw:\"c\"}}},{token:\"eth0\",enabled:\"1\",ipv4:{"
            "conf:{mode:"
            "\"static\",static_ip:{addr:\"192.168.1.50\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}},phy:{}}"
            "]}}}")
            .get(),
        kTexts);
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.shown(), 0u);
    EXPECT_FALSE(two.ifs[0].on());
    EXPECT_EQ(two.ifs[1].addr, "192.168.1.50");
    // wifiMode is overwritten for each interface: ra0 sets "wificlient", then eth0, with its empty
    // phy, sets "0", which maps to index 1.
    EXPECT_EQ(two.wifiModeIndex(), 1) << "the last interface's mode counts";
    EXPECT_EQ(two.dhcpStart + two.dhcpEnd + two.dhcpGw, "abc");
    // The reply has no dns object, so no server is found and both places are padded.
    EXPECT_EQ(std::make_pair(two.dns1, two.dns2),
              std::make_pair(std::string("0.0.0.0"), std::string("0.0.0.0")));
}

TEST(NetworkSettings, AddressRules) {
    // Leading zeros are allowed within three digits, and 010 counts as decimal 10.
    for (const char *good : {"0.0.0.0", "192.168.1.50", "255.255.255.255", "010.1.1.1"})
        EXPECT_TRUE(isIPv4Quad(good)) << good;
    // 500 is above 255, and 0004 fails for its fourth digit although its value is small. Spaces,
    // signs and a trailing dot fail because only digits and the three separating dots are
    // accepted.
    for (const char *bad : {"192.168.1.500", "1.2.3", "1.2.3.4.5", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
                            "a.b.c.d", "", "1.2.3.4.", "1.2.3.0004", "-1.2.3.4"})
        EXPECT_FALSE(isIPv4Quad(bad)) << bad;
    for (const char *good : {"255.255.255.0", "255.255.254.0", "0.0.0.0", "255.255.255.255", "128.0.0.0"})
        EXPECT_TRUE(isNetmask(good)) << good;
    for (const char *bad : {"255.0.255.0", "255.255.255.1", "0.255.255.255", "255.255.256.0"})
        EXPECT_FALSE(isNetmask(bad)) << bad;
    // Each quote gains one backslash and the final backslash is doubled; none of the added ones is
    // doubled again.
    EXPECT_EQ(netEscape("my \"net\"\\"), "my \\\"net\\\"\\\\");
}

// The six set texts, and the rules each is checked by.
TEST(NetworkSettings, SetTextsAndTheirRules) {
    const std::string ipDhcp = "ipv4:{conf:{enabled:\"1\",mode:\"dhcp\",static_ip:\"\"}}";
    const std::string dnsDhcp =
        "dns:{conf:{enalbed:\"0\",mode:\"dhcp\",static_dns:[\"0.0.0.0\",\"0.0.0.0\"]}}";
    // The defaults are enabled with DHCP for both address and DNS, so setting wired is enough for
    // the first form.
    NetworkChoice wired;
    wired.wired = true;
    EXPECT_EQ(networkSetText(wired),
              "info:{ifs:{token:\"eth0\",enabled:\"1\"," + ipDhcp + "}," + dnsDhcp + "}");
    wired.ipDhcp = false;
    wired.addr = "192.168.1.50", wired.gw = "192.168.1.1", wired.mask = "255.255.255.0";
    wired.dnsDhcp = false;
    wired.dns1 = "8.8.8.8", wired.dns2 = "0.0.0.0";
    EXPECT_EQ(checkNetworkChoice(wired), NetworkRule::ok);
    EXPECT_EQ(
        networkSetText(wired),
        "info:{ifs:{token:\"eth0\",enabled:\"1\",ipv4:{conf:{enabled:\"1\",mode:\"static\",static_ip:{addr:"
        "\"192.168.1.50\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}}},dns:{conf:{enalbed:\"0\",mode:"
        "\"static\",static_dns:[\"8.8.8.8\",\"0.0.0.0\"]}}}");
    // Each bad choice starts as a copy of the valid one, so a single broken value decides the
    // result.
    NetworkChoice bad = wired;
    bad.addr = "192.168.1.500";
    EXPECT_EQ(checkNetworkChoice(bad), NetworkRule::address);
    bad = wired;
    bad.mask = "255.0.255.0";
    EXPECT_EQ(checkNetworkChoice(bad), NetworkRule::mask);
    bad = wired;
    bad.dns2 = "";
    EXPECT_EQ(checkNetworkChoice(bad), NetworkRule::address);
    // dns2 is still empty from the step above; only the two DHCP flags change the outcome.
    bad.ipDhcp = true;
    bad.dnsDhcp = true;
    EXPECT_EQ(checkNetworkChoice(bad), NetworkRule::ok) << "DHCP sends none of the typed texts";
    // A disabled interface sends just its token and the off flag, so the unusable address "x" is
    // not checked.
    wired.enabled = false;
    wired.addr = "x";
    EXPECT_EQ(checkNetworkChoice(wired), NetworkRule::ok);
    EXPECT_EQ(networkSetText(wired), "info:{ifs:{token:\"eth0\",enabled:\"0\"}}");

    // The token keeps its default of eth0, but the Wi-Fi forms write ra0 themselves.
    NetworkChoice wifi;
    wifi.enabled = false;
    EXPECT_EQ(networkSetText(wifi), "info:{ifs:{token:\"ra0\",enabled:\"0\"}}");
    wifi.enabled = true;
    wifi.wasOnAtLoad = false;
    // 80 bytes is above the limit of 64. The key stays in place through the access point step and
    // is only refused once the choice becomes a client.
    wifi.key = std::string(80, 'k');
    EXPECT_EQ(checkNetworkChoice(wifi), NetworkRule::ok) << "switching on sends no key";
    EXPECT_EQ(networkSetText(wifi), "info:{ifs:{token:\"ra0\",enabled:\"1\"}}");
    wifi.wasOnAtLoad = true;
    // The access point form carries the DHCP server values and DNS but no ipv4 member, and neither
    // the network name nor the key.
    wifi.accessPoint = true;
    wifi.dhcpStart = "192.168.10.100", wifi.dhcpEnd = "192.168.10.200", wifi.dhcpGw = "192.168.10.1";
    EXPECT_EQ(
        networkSetText(wifi),
        "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"adhoc\",mtu:\"1500\"}},dhcp_srv:{enabled:"
        "\"1\",gw:\"192.168.10.1\",ip_start:\"192.168.10.100\",ip_end:\"192.168.10.200\"}}," +
            dnsDhcp + "}");
    wifi.accessPoint = false;
    EXPECT_EQ(checkNetworkChoice(wifi), NetworkRule::keyLength);
    // Exactly 64 bytes is still accepted, since the rule refuses only longer keys.
    wifi.key = std::string(64, 'k');
    EXPECT_EQ(checkNetworkChoice(wifi), NetworkRule::ok);
    // The key and the name contain both characters that need escaping, and the name ends in a
    // backslash, which would swallow the closing quote if it were not doubled.
    wifi.key = "pa\"ss\\word";
    wifi.ssid = "my \"net\"\\";
    EXPECT_EQ(
        networkSetText(wifi),
        "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\",mtu:\"1500\"}}," + ipDhcp +
            ",wifi_client:{conf:{enabled:\"1\",ssid:\"my \\\"net\\\"\\\\\",key:\"pa\\\"ss\\\\word\"}}}," +
            dnsDhcp + "}");
    // The escaped body reads back as the texts typed.
    const std::string body = "{" + networkSetText(wifi) + "}";
    // The set text is a list of members, so braces are added to form one object; a non-null tree
    // shows that the decoder accepts the escaped texts.
    json_ptr t(json_decode(body.size(), body.c_str()));
    ASSERT_TRUE(t);
}

}  // namespace
}  // namespace ipc
