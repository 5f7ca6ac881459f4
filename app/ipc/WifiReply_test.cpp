#include "app/ipc/WifiReply.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/ipc/reply_reading.h"

namespace ipc::wifi {
namespace {

using namespace reply;

json_ptr tree(const std::string &text) {
    return json_ptr(json_decode(text.size(), text.data()));
}

// A configuration text as the agent reads it before sending: the values its JSON reader gets.
std::pair<std::string, std::string> sentValues(const std::string &text) {
    json_ptr t = tree("{" + text + "}");
    json_object *conf = child(child(child(child(t.get(), "info"), "ifs"), "wifi_client"), "conf");
    return {valueText(child(conf, "ssid")).value_or("<none>"),
            valueText(child(conf, "key")).value_or("<none>")};
}

// The configuration reaches the camera with the name and the key as typed, whatever they hold; a
// text without backslash or quote is the camera's fixed form with the two values put in.
TEST(WifiReply, ConfigurationCarriesAnyNameAndKeyAsTyped) {
    const std::string fixed =
        "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\",mtu:\"1500\"}},ipv4:{conf:{"
        "enabled:"
        "\"1\",mode:\"dhcp\",static_ip:\"\"}},wifi_client:{conf:{enabled:\"1\",ssid:\"home\",key:\"home-"
        "pass\"}}},"
        "dns:{conf:{enalbed:\"0\",mode:\"dhcp\",static_dns:[\"0.0.0.0\",\"0.0.0.0\"]}}}";
    EXPECT_EQ(configText("home", "home-pass"), fixed);
    struct Case {
        const char *ssid, *key, *ssidInText, *keyInText;
    } cases[] = {
        {"Cafe", "pa\"ss\\word", "Cafe", "pa\\\"ss\\\\word"},
        {"Lab \"5G\"", "", "Lab \\\"5G\\\"", ""},
        {"end\\", "key\\", "end\\\\", "key\\\\"},  // a trailing backslash no longer swallows the quote
        {"\\\"", "\"\\", "\\\\\\\"", "\\\"\\\\"},
        {"Caf\xC3\xA9 {x:1}", "a,b:c'd", "Caf\xC3\xA9 {x:1}", "a,b:c'd"},
        {"a\rb\x01\t/u", "\x7f\xff", "a\rb\x01\t/u", "\x7f\xff"},
    };
    for (const Case &c : cases) {
        const std::string text = configText(c.ssid, c.key);
        EXPECT_NE(text.find(std::string("ssid:\"") + c.ssidInText + "\",key:\"" + c.keyInText + "\"}"),
                  std::string::npos)
            << text;
        EXPECT_EQ(sentValues(text), (std::pair<std::string, std::string>{c.ssid, c.key})) << text;
    }
    EXPECT_EQ(switchOnText(), "info:{ifs:{token:\"ra0\",enabled:\"1\"}}");
    EXPECT_EQ(sentValues(switchOnText()).first, "<none>");
}

TEST(WifiReply, NamesThatAreNoUtf8ReadAsLatin1) {
    EXPECT_EQ(utf8OrLatin1("plain"), "plain");
    EXPECT_EQ(utf8OrLatin1("Caf\xC3\xA9"), "Caf\xC3\xA9");                // valid UTF-8 stays
    EXPECT_EQ(utf8OrLatin1("Caf\xE9"), "Caf\xC3\xA9");                    // Latin-1 e acute
    EXPECT_EQ(utf8OrLatin1("\xC3\xA9\xFF"), "\xC3\x83\xC2\xA9\xC3\xBF");  // one bad byte: all Latin-1
    EXPECT_EQ(utf8OrLatin1("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");  // a surrogate is no UTF-8
    EXPECT_EQ(utf8OrLatin1("\xC0\xAF"), "\xC3\x80\xC2\xAF");              // nor an overlong form
    EXPECT_EQ(utf8OrLatin1("\xF0\x9F\x93\xB7"), "\xF0\x9F\x93\xB7");
    EXPECT_EQ(utf8OrLatin1(std::string_view("a\0b", 3)), std::string("a\0b", 3));

    json_ptr t = tree("{info:{ifs:[{token:\"ra0\",ap_list:[{ssid:\"Caf\xE9\"},{},{ssid:\"x\"}]}]}}");
    EXPECT_EQ(readState(t.get()).networks, (std::vector<std::string>{"Caf\xC3\xA9", "", "x"}));
}

// The networks the camera sees are read inside "wifi_client"; the entry's own list counts only
// for older replies whose client carries none.
TEST(WifiReply, NetworksAreTheWifiClientsWithTheEntryAsFallBack) {
    struct Case {
        const char *name;
        std::string entry;
        std::vector<std::string> networks;
    } cases[] = {
        {"inside the client", "wifi_client:{ap_list:[{ssid:\"home\"},{ssid:\"Cafe\"}]}", {"home", "Cafe"}},
        {"on the entry (older replies)", "wifi_client:{conf:{ssid:\"\"}},ap_list:[{ssid:\"Lab\"}]", {"Lab"}},
        {"both: the client's", "wifi_client:{ap_list:[{ssid:\"home\"}]},ap_list:[{ssid:\"old\"}]", {"home"}},
        {"an empty list in the client is the answer",
         "wifi_client:{ap_list:[]},ap_list:[{ssid:\"old\"}]",
         {}},
        {"no client", "ap_list:[{ssid:\"x\"}]", {"x"}},
        {"neither", "wifi_client:{conf:{ssid:\"home\"}}", {}},
    };
    for (const Case &c : cases) {
        json_ptr t = tree("{info:{ifs:[{token:\"ra0\"," + c.entry + "}]}}");
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(readState(t.get()).networks, c.networks) << c.name;
    }
}

// Which entry is read, and what the checks of the sign-in and add-camera screens make of it.
TEST(WifiReply, ChecksReadTheSecondInterfaceOrTheOnlyOne) {
    const std::string joined = "wifi_client:{conf:{ssid:\"home\"},info:{stat:\"ok\"}}";
    const std::string unset = "wifi_client:{conf:{ssid:\"\"},info:{stat:\"\"}}";
    struct Case {
        const char *name;
        std::string data;
        Check login, add;
    } cases[] = {
        {"no data", "", Check::failed, Check::failed},
        {"error code", "{ret:{Code:\"x\"},info:{ifs:[{" + joined + "}]}}", Check::failed, Check::failed},
        {"lower-case code is no error", "{ret:{code:\"x\"},info:{ifs:[{enabled:\"1\"," + joined + "}]}}",
         Check::done, Check::done},
        {"no info", "{ret:{Code:\"\"}}", Check::guide, Check::guide},
        {"ifs no array", "{info:{ifs:{enabled:\"1\"}}}", Check::guide, Check::guide},
        {"ifs empty", "{info:{ifs:[]}}", Check::guide, Check::guide},
        {"only entry joined", "{info:{ifs:[{enabled:\"1\"," + joined + "}]}}", Check::done, Check::done},
        {"only entry unset", "{info:{ifs:[{enabled:\"1\"," + unset + "}]}}", Check::guide, Check::guide},
        {"second entry read", "{info:{ifs:[{enabled:\"1\"," + joined + "},{enabled:\"1\"," + unset + "}]}}",
         Check::guide, Check::guide},
        {"second of three", "{info:{ifs:[{},{enabled:\"1\"," + joined + "},{enabled:\"1\"}]}}", Check::done,
         Check::done},
        {"switched off", "{info:{ifs:[{enabled:0," + unset + "}]}}", Check::done, Check::done},
        {"switch absent", "{info:{ifs:[{" + unset + "}]}}", Check::guide, Check::done},
        {"phy faulty", "{info:{ifs:[{enabled:\"1\",phy:{info:{stat:\"err\"}}," + unset + "}]}}", Check::done,
         Check::done},
        {"joining",
         "{info:{ifs:[{enabled:\"1\",wifi_client:{conf:{ssid:\"home\"},info:{stat:\"connecting\"}}}]}}",
         Check::guide, Check::guide},
    };
    for (const Case &c : cases) {
        json_ptr t = c.data.empty() ? nullptr : tree(c.data);
        ASSERT_TRUE(c.data.empty() || t) << c.name;
        EXPECT_EQ(checkAnswer(t.get(), false), c.login) << c.name;
        EXPECT_EQ(checkAnswer(t.get(), true), c.add) << c.name;
    }
}

// The guide's rows: the connected network first wherever the camera lists it, the others in
// their order, duplicates kept; a network that is set but not joined stays in its place.
TEST(WifiReply, ConnectedNetworkComesFirst) {
    json_ptr t = tree(
        "{info:{ifs:[{token:\"ra0\",wifi_client:{conf:{ssid:\"Cafe\"},info:{stat:\"ok\"},"
        "ap_list:[{ssid:\"home\"},{ssid:\"Lab\"},{ssid:\"Cafe\"},{ssid:\"home\"}]}}]}}");
    WifiState s = readState(t.get());
    EXPECT_EQ(s.connected(), "Cafe");
    EXPECT_EQ(networkList(s), (std::vector<std::string>{"Cafe", "home", "Lab", "home"}));
    s.stat = "fail";
    EXPECT_EQ(networkList(s), (std::vector<std::string>{"home", "Lab", "Cafe", "home"}));
}

}  // namespace
}  // namespace ipc::wifi
