/*
 * Tests the language and time-zone parsers with tables of cases, the fixed and host facts, and the
 * resolvers. Sources that depend on the machine are replaced by parameters, overrides or a
 * temporary zone database; where the real host is asked, only properties that hold on any machine
 * are checked. The last test also covers the URL loader, which must refuse reserved names just as
 * the resolver does, and reads the log to prove that no lookup was tried.
 */
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "mcore/test_support.h"
#include "platform/url_loader.h"

using namespace platform;

TEST(SystemInfo, LanguagesFromTheLocaleEnvironment) {
    using L = std::vector<std::string>;
    // The rows follow the parameter order of languages_from_locale(); null stands for an unset
    // variable and "" for one that is set but empty.
    struct Case {
        const char *language, *lc_all, *lc_messages, *lang;
        L want;
    };
    // The rows cover the fallback to "en", the precedence of the variables, an empty variable
    // being passed over, the merging of "zh_HK" and "zh_TW" into one tag, and a LANGUAGE without a
    // usable entry giving way to LANG.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, L{"en"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", L{"en"}},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", L{"de-DE"}},
        {nullptr, "fr_FR@euro", nullptr, "de_DE.UTF-8", L{"fr-FR"}},
        {nullptr, "", "it_IT.UTF-8", "de_DE.UTF-8", L{"it-IT"}},
        {"zh_TW:zh_CN:en", nullptr, nullptr, "de_DE.UTF-8", L{"zh-Hant", "zh-Hans", "en"}},
        {"zh_HK:zh_TW", nullptr, nullptr, nullptr, L{"zh-Hant"}},
        {"", nullptr, nullptr, "pt_BR", L{"pt-BR"}},
        {"POSIX:C", nullptr, nullptr, "ja_JP.eucJP", L{"ja-JP"}},
        {"sv", nullptr, nullptr, nullptr, L{"sv"}},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message; null is replaced first because a std::string cannot
        // be built from it.
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " / " + (c.lang ? c.lang : "-"));
        EXPECT_EQ(languages_from_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.want);
    }
}

TEST(SystemInfo, FixedFactsAreWhatTheTestSays) {
    FixedSystemInfo s;
    EXPECT_FALSE(s.wifi().has_value());
    s.set_wifi(WifiInfo{"ipc123456", "00:11:22:33:44:55"});
    s.set_local_ipv4("192.168.188.20");
    s.set_preferred_languages({"zh-Hant", "en"});
    // One snapshot holds both Wi-Fi fields and does not follow later setters, whereas the
    // accessors below read the current state each time.
    SystemFacts f = s.facts();
    ASSERT_TRUE(f.wifi.has_value());
    EXPECT_EQ(f.wifi->ssid, "ipc123456");
    EXPECT_EQ(f.wifi->bssid, "00:11:22:33:44:55");
    EXPECT_EQ(s.local_ipv4(), "192.168.188.20");
    EXPECT_EQ(s.preferred_languages().front(), "zh-Hant");
    // Clearing the Wi-Fi facts stands for leaving the network.
    s.set_wifi(std::nullopt);
    EXPECT_FALSE(s.wifi().has_value());
}

TEST(SystemInfo, HostFactsCanEachBeOverridden) {
    AppIdentity app{"Cam", "com.example.cam", "2.3"};
    // No overrides here: the values differ from machine to machine, so most are only checked for
    // being present.
    HostSystemInfo host(app);
    SystemFacts f = host.facts();
    EXPECT_FALSE(f.os_name.empty());
    EXPECT_FALSE(f.os_version.empty());
    EXPECT_FALSE(f.device_model.empty());
    EXPECT_EQ(f.app.id, "com.example.cam");
    EXPECT_FALSE(f.preferred_languages.empty());
    EXPECT_FALSE(f.wifi.has_value());  // no phone-style Wi-Fi reading on a desktop
    // A machine may have no interface that is up besides loopback, so a missing address is
    // accepted. One that is given must parse and must not be the loopback address.
    if (f.local_ipv4) {
        in_addr a;
        EXPECT_EQ(inet_pton(AF_INET, f.local_ipv4->c_str(), &a), 1) << *f.local_ipv4;
        EXPECT_NE(*f.local_ipv4, "127.0.0.1");
    }

    // Each override differs from what a desktop would normally report, so a value that came
    // through from the host would show.
    SystemOverrides o;
    o.os_name = "iPhone OS";
    o.os_version = "7.0.4";
    o.device_model = "iPhone";
    o.device_name = "Anna's phone";
    o.machine = "iPhone5,2";
    o.preferred_languages = std::vector<std::string>{"zh-Hans"};
    o.wifi = WifiInfo{"home", "aa:bb:cc:dd:ee:ff"};
    o.local_ipv4 = "10.1.2.3";
    HostSystemInfo phone(app, o);
    SystemFacts p = phone.facts();
    EXPECT_EQ(p.os_name, "iPhone OS");
    EXPECT_EQ(p.os_version, "7.0.4");
    EXPECT_EQ(p.device_model, "iPhone");
    EXPECT_EQ(p.device_name, "Anna's phone");
    EXPECT_EQ(p.machine, "iPhone5,2");
    EXPECT_EQ(p.preferred_languages, std::vector<std::string>{"zh-Hans"});
    ASSERT_TRUE(p.wifi.has_value());
    EXPECT_EQ(p.wifi->bssid, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(p.local_ipv4, "10.1.2.3");
    EXPECT_FALSE(f.time_zone.empty());
    // A new object is built below because phone took its own copy of the overrides and does not
    // see this change.
    o.time_zone = "Asia/Kathmandu";
    EXPECT_EQ(HostSystemInfo(app, o).time_zone(), "Asia/Kathmandu");
}

// The host's zone by name: TZ when it names a zone of the database, else the target of the
// localtime link, else the zone file, else UTC. A database of our own makes the case table
// independent of the machine.
TEST(SystemInfo, TheProcesssTimeZoneByName) {
    test_support::temp_dir d("zone_test");
    ASSERT_FALSE(d.path.empty());
    const std::string db = d.file("share/zoneinfo");
    std::filesystem::create_directories(db + "/Europe");
    std::filesystem::create_directories(db + "/Etc");
    // The content hardly matters: a zone name is accepted when a regular file of that name exists,
    // and the file is never opened.
    for (const char *z : {"Europe/Berlin", "Etc/GMT+5", "UTC"})
        test_support::write_file(db + "/" + z, "TZif");
    const std::string link = d.file("localtime"), none = d.file("no-such-file"), file = d.file("timezone");
    // The target need not exist, since only the link's text after "zoneinfo/" is used. It is
    // relative to show that no absolute path is needed.
    std::filesystem::create_symlink("../tmp/share/zoneinfo/Etc/GMT+5", link);
    // The second line shows that only the first one is taken as the name.
    test_support::write_file(file, "Europe/Berlin\nignored\n");
    struct Case {
        const char *tz;
        std::string link, file, want;
    };
    // Passing the missing file for a source switches that source off. Where several are usable,
    // the expected zone tells which one won: the link leads to "Etc/GMT+5" and the zone file to
    // "Europe/Berlin". The row with "../Europe/Berlin" is refused for its ".." and falls through
    // to the file.
    const Case cases[] = {
        {"Europe/Berlin", none, none, "Europe/Berlin"},
        {":Europe/Berlin", none, none, "Europe/Berlin"},
        {"/usr/share/zoneinfo/Europe/Berlin", none, none, "Europe/Berlin"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", link, none, "Etc/GMT+5"},  // a rule names no zone
        {"Europe/Nowhere", link, file, "Etc/GMT+5"},
        {"../Europe/Berlin", none, file, "Europe/Berlin"},
        {nullptr, link, file, "Etc/GMT+5"},
        {"", none, file, "Europe/Berlin"},
        {nullptr, file, none, "UTC"},  // not a link, no zone file
        {nullptr, none, link, "UTC"},  // the zone file is no text naming a zone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz ? c.tz : "(unset)") + " " + c.link + " " + c.file);
        // Names are checked against the temporary database, so the row with a path below
        // /usr/share passes even on a machine without that folder.
        EXPECT_EQ(zone_from_environment(c.tz, c.link, c.file, db), c.want);
    }
}

TEST(HostResolver, StaticTableAndLiterals) {
    // Both addresses must come back in the order given, as the resolver does not sort them.
    StaticResolver r({{"gw.example", {"127.0.0.9", "127.0.0.10"}}});
    EXPECT_EQ(r.resolve_ipv4("gw.example"), (std::vector<std::string>{"127.0.0.9", "127.0.0.10"}));
    EXPECT_EQ(r.resolve_ipv4("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(r.resolve_ipv4("unknown.example").empty());
    // An empty host is neither in the table nor a literal, so it takes the same way out as an
    // unknown name.
    EXPECT_TRUE(r.resolve_ipv4("").empty());
    r.set("late.example", {"127.0.0.2"});
    EXPECT_EQ(r.resolve_ipv4("late.example"), std::vector<std::string>{"127.0.0.2"});
}

TEST(HostResolver, SystemResolverTakesLiteralsWithoutAskingTheNetwork) {
    SystemResolver r;
    // A numeric address is converted by getaddrinfo() itself, so this also passes on a machine
    // that is offline.
    EXPECT_EQ(r.resolve_ipv4("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(r.resolve_ipv4("127.1.2.3"), std::vector<std::string>{"127.1.2.3"});
    EXPECT_TRUE(r.resolve_ipv4("").empty());
}

TEST(ReservedNames, InvalidNamesAreRefusedWithoutAQuery) {
    // The negative cases touch each edge of the rule: the word in front of another label, without
    // a dot before it, and with a letter after it.
    struct {
        const char *host;
        bool reserved;
    } cases[] = {
        {"invalid", true},          {"gw1.cloud.invalid", true},
        {"GW.Cloud.INVALID", true}, {"x.invalid.", true},
        {"invalid.example", false}, {"notinvalid", false},
        {"x.invalidx", false},      {"", false},
        {"127.0.0.1", false},
    };
    for (auto &c : cases) EXPECT_EQ(platform::is_reserved_invalid_name(c.host), c.reserved) << c.host;

    // The system resolver and the URL loader refuse such a name before any lookup.
    test_support::log_capture cap;
    platform::SystemResolver resolver;
    EXPECT_TRUE(resolver.resolve_ipv4("srv.cloud.invalid").empty());
    platform::CurlUrlLoader loader;
    platform::UrlRequest req;
    req.url = "http://gw1.cloud.invalid:8080/ccm/x.js?a=1";
    platform::UrlResponse resp = loader.get(req);
    EXPECT_EQ(resp.error, platform::UrlError::connect);
    EXPECT_EQ(resp.error_text, "reserved name, not resolved");
    // One warning comes from the resolver and one from the loader.
    EXPECT_EQ(cap.count("refused a reserved name"), 2u) << cap.all();
    // The resolver logs this word only when a lookup fails, as one for such a name would, so its
    // absence shows that none was made.
    EXPECT_EQ(cap.count("getaddrinfo"), 0u) << cap.all();
    EXPECT_EQ(cap.count("resolve host"), 0u) << cap.all();
}
