// Facts about the device, the OS, the app and the network it is on, and host-name
// resolution. Every fact can be injected: tests and the desktop build choose them.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct WifiInfo {
    std::string ssid;   // network name
    std::string bssid;  // base station id, "aa:bb:cc:dd:ee:ff"
};

struct AppIdentity {
    std::string name = "mlib cam";           // display name
    std::string id = "com.example.mlibcam";  // bundle identifier
    std::string version = "1.0";             // bundle version
};

struct SystemFacts {
    std::string os_name;
    std::string os_version;
    std::string device_model;            // "iPhone", "iPad", "desktop"...
    std::string device_name;             // the name the user gave the device
    std::optional<std::string> machine;  // hardware model identifier, none when unknown
    AppIdentity app;
    // Most preferred first, as language tags ("en", "de-DE", "zh-Hans").
    std::vector<std::string> preferred_languages;
    std::optional<WifiInfo> wifi;           // none when not on a Wi-Fi network
    std::optional<std::string> local_ipv4;  // dotted form, none when unknown
    // The phone's time zone as an IANA name ("Europe/Berlin"); "UTC" when it is not known.
    std::string time_zone = "UTC";
};

class SystemInfo {
  public:
    virtual ~SystemInfo() = default;
    // All facts as they are now (the network ones may change between calls).
    virtual SystemFacts facts() const = 0;

    std::string os_name() const { return facts().os_name; }
    std::string os_version() const { return facts().os_version; }
    std::string device_model() const { return facts().device_model; }
    std::string device_name() const { return facts().device_name; }
    std::optional<std::string> machine() const { return facts().machine; }
    AppIdentity app() const { return facts().app; }
    std::vector<std::string> preferred_languages() const { return facts().preferred_languages; }
    std::optional<WifiInfo> wifi() const { return facts().wifi; }
    std::optional<std::string> local_ipv4() const { return facts().local_ipv4; }
    std::string time_zone() const { return facts().time_zone; }
};

// Facts given by the caller and changed at will (the test double).
class FixedSystemInfo final : public SystemInfo {
  public:
    FixedSystemInfo();  // a plausible phone: iOS 7.1, "iPhone", languages {"en"}, no Wi-Fi
    explicit FixedSystemInfo(SystemFacts facts);
    SystemFacts facts() const override;
    void set_facts(SystemFacts facts);
    void set_wifi(std::optional<WifiInfo> wifi);
    void set_local_ipv4(std::optional<std::string> ip);
    void set_preferred_languages(std::vector<std::string> languages);
    void set_time_zone(std::string zone);

  private:
    mutable std::mutex m_;
    SystemFacts facts_;
};

// Any fact set here replaces what the host says.
struct SystemOverrides {
    std::optional<std::string> os_name, os_version, device_model, device_name, machine;
    std::optional<std::vector<std::string>> preferred_languages;
    std::optional<WifiInfo> wifi;
    std::optional<std::string> local_ipv4;
    std::optional<std::string> time_zone;
};

// The facts of the machine we run on: uname, the host name, the locale environment, the
// process's time zone (zone_from_environment) and the first IPv4 address of an interface that is
// up and not loopback. A desktop has no
// phone-style Wi-Fi reading: the Wi-Fi facts are none unless overridden.
class HostSystemInfo final : public SystemInfo {
  public:
    explicit HostSystemInfo(AppIdentity app, SystemOverrides overrides = {});
    SystemFacts facts() const override;

  private:
    AppIdentity app_;
    SystemOverrides over_;
};

// Preferred languages from the locale environment: the entries of LANGUAGE (':'-separated)
// when set, else the first of LC_ALL, LC_MESSAGES and LANG; "de_DE.UTF-8" becomes "de-DE",
// Chinese regions become the script tags a phone reports ("zh_TW" -> "zh-Hant",
// "zh_CN" -> "zh-Hans"); "C" and "POSIX" are skipped; {"en"} when nothing is left.
std::vector<std::string> languages_from_locale(const char *language, const char *lc_all,
                                               const char *lc_messages, const char *lang);

// The IANA name of the process's time zone: the TZ variable when it names a zone of the zone
// database (a leading ':' dropped; a path below a "zoneinfo/" folder gives the name after it; a
// POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3" names none), else the target of /etc/localtime
// below a "zoneinfo/" folder, else the first line of /etc/timezone, else "UTC". `tz` is the value
// of TZ (null when unset); the files and the database folder are parameters for the tests.
std::string zone_from_environment(const char *tz, const std::string &localtime_link = "/etc/localtime",
                                  const std::string &timezone_file = "/etc/timezone",
                                  const std::string &zoneinfo_dir = "/usr/share/zoneinfo");

// Whether the host name is "invalid" or ends in ".invalid" (letter case ignored, a final "."
// allowed): a name reserved never to resolve, which resolvers and loaders refuse locally,
// without asking the network.
bool is_reserved_invalid_name(std::string_view host);

// Host name to addresses.
class HostResolver {
  public:
    virtual ~HostResolver() = default;
    // The host's IPv4 addresses in dotted form, in the resolver's order; empty on failure.
    virtual std::vector<std::string> resolve_ipv4(std::string_view host) = 0;
};

// getaddrinfo(): the system's resolver (files, then DNS, as the host is set up). Reserved
// ".invalid" names are refused without a query.
class SystemResolver final : public HostResolver {
  public:
    std::vector<std::string> resolve_ipv4(std::string_view host) override;
};

// A fixed table; a dotted IPv4 literal resolves to itself.
class StaticResolver final : public HostResolver {
  public:
    StaticResolver() = default;
    explicit StaticResolver(std::map<std::string, std::vector<std::string>> table);
    void set(std::string host, std::vector<std::string> addresses);
    std::vector<std::string> resolve_ipv4(std::string_view host) override;

  private:
    std::mutex m_;
    std::map<std::string, std::vector<std::string>, std::less<>> table_;
};

}  // namespace platform
