/*
 * Supplies facts about the device, the app and the network, and turns host names into IPv4
 * addresses. The host variant gathers its facts afresh on each call and lays the overrides on top,
 * while the fixed variant returns a copy of what it was given, taken under a lock. Small parsers
 * turn the locale variables into language tags and the time-zone settings into a database name,
 * trying one source after another and ending in a fixed answer. The resolvers return a list, which
 * is empty when no address was found.
 */
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.platform.system_info")

namespace platform {

namespace {

// Strips only the end of the text; leading blanks and tabs stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// "de_DE.UTF-8@euro" -> "de-DE"; empty for "C", "POSIX" and empty texts.
std::string locale_to_tag(std::string_view loc) {
    // The cut comes before the test for "C", so that "C.UTF-8" is recognised as no language too.
    size_t cut = loc.find_first_of(".@");
    if (cut != std::string_view::npos) loc = loc.substr(0, cut);
    if (loc.empty() || loc == "C" || loc == "POSIX") return {};
    std::string tag(loc);
    for (char &c : tag)
        if (c == '_') c = '-';
    // Only a whole region matches. A bare "zh" or an unlisted region keeps its tag. "zh_HK" and
    // "zh_TW" both become "zh-Hant", which is why the caller has to drop duplicates.
    if (tag.rfind("zh-", 0) == 0) {
        std::string region = tag.substr(3);
        if (region == "TW" || region == "HK" || region == "MO" || region == "Hant") return "zh-Hant";
        if (region == "CN" || region == "SG" || region == "Hans") return "zh-Hans";
    }
    return tag;
}

std::optional<std::string> first_ipv4() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
    }
    // The text was copied into found, so the list can go. Leaving the loop by its condition rather
    // than by a return makes sure this line is reached.
    freeifaddrs(list);
    return found;
}

// A zone name as the database spells it ("Europe/Berlin", "Etc/GMT+5", "UTC") that names a file
// of the database folder.
bool is_zone_name(const std::string &name, const std::string &zoneinfo_dir) {
    // The name comes from the environment or a file and is about to be joined to a folder, so
    // absolute names and ".." are refused to keep it below that folder.
    if (name.empty() || name.size() > 128 || name.front() == '/' || name.find("..") != std::string::npos)
        return false;
    // Commas and dots are not accepted, which already rules out a POSIX rule such as
    // "CET-1CEST,M3.5.0,M10.5.0/3". The cast is needed because isalnum() is undefined for negative
    // values.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+')
            return false;
    // A folder such as "Europe" passes the tests above but is no zone, hence the check for a
    // regular file. stat() follows links, so a zone that is a link to another file counts.
    struct stat st {};
    return stat((zoneinfo_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name after the last "zoneinfo/" of a path; empty when there is none.
std::string after_zoneinfo(const std::string &path) {
    // The 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin".
    const size_t at = path.rfind("zoneinfo/");
    return at == std::string::npos ? std::string() : path.substr(at + 9);
}

// Copies the host because inet_pton() needs a terminated text, which a string_view does not
// promise.
bool is_ipv4_literal(std::string_view host) {
    in_addr a;
    return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

}  // namespace

std::vector<std::string> languages_from_locale(const char *language, const char *lc_all,
                                               const char *lc_messages, const char *lang) {
    std::vector<std::string> out;
    // Keeps the order of first appearance and ignores entries that give no tag.
    auto add = [&](std::string_view loc) {
        std::string tag = locale_to_tag(loc);
        if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    };
    if (language && *language) {
        std::string_view s(language);
        while (!s.empty()) {
            size_t colon = s.find(':');
            // Without a colon the length is npos and the rest of the text is taken. An empty item,
            // as in "en::de", adds nothing.
            add(s.substr(0, colon));
            if (colon == std::string_view::npos) break;
            s.remove_prefix(colon + 1);
        }
    }
    // Also reached when LANGUAGE was set but gave no tag: "POSIX:C" with a LANG of "ja_JP.eucJP"
    // ends as {"ja-JP"}.
    if (out.empty()) {
        // The first non-empty variable decides, even when it gives no tag: an LC_ALL of "C" beside
        // a LANG of "de_DE" leads to {"en"}, not {"de-DE"}.
        for (const char *v : {lc_all, lc_messages, lang}) {
            if (v && *v) {
                add(v);
                break;
            }
        }
    }
    if (out.empty()) out.push_back("en");
    return out;
}

std::string zone_from_environment(const char *tz, const std::string &localtime_link,
                                  const std::string &timezone_file, const std::string &zoneinfo_dir) {
    if (tz && *tz) {
        std::string name = tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
        // A path with no "zoneinfo/" in it becomes empty here, fails the check below and leaves
        // the decision to the link.
        if (!name.empty() && name.front() == '/') name = after_zoneinfo(name);
        if (is_zone_name(name, zoneinfo_dir)) return name;
    }
    char target[4096];
    // readlink() does not terminate the text, so the string is built from the returned length. It
    // returns -1 when the path is missing or no link, and the zone file is tried next.
    const ssize_t n = readlink(localtime_link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string name = after_zoneinfo(std::string(target, size_t(n)));
        if (is_zone_name(name, zoneinfo_dir)) return name;
    }
    if (std::optional<std::string> text = read_file(timezone_file, 4096)) {
        std::string name = text->substr(0, text->find('\n'));
        name = trim(name);
        if (is_zone_name(name, zoneinfo_dir)) return name;
    }
    return "UTC";
}

FixedSystemInfo::FixedSystemInfo() {
    facts_.os_name = "iPhone OS";
    facts_.os_version = "7.1";
    facts_.device_model = "iPhone";
    facts_.device_name = "test phone";
    facts_.machine = "iPhone6,1";
    facts_.preferred_languages = {"en"};
}

FixedSystemInfo::FixedSystemInfo(SystemFacts facts) : facts_(std::move(facts)) {}

// Returns a copy made under the lock, so a reader sees one consistent set while another thread
// changes it. The single-fact accessors of the base class each take their own copy, so callers who
// need facts that belong together should call this once.
SystemFacts FixedSystemInfo::facts() const {
    std::lock_guard<std::mutex> g(m_);
    return facts_;
}

void FixedSystemInfo::set_facts(SystemFacts facts) {
    std::lock_guard<std::mutex> g(m_);
    facts_ = std::move(facts);
}

void FixedSystemInfo::set_wifi(std::optional<WifiInfo> wifi) {
    std::lock_guard<std::mutex> g(m_);
    facts_.wifi = std::move(wifi);
}

void FixedSystemInfo::set_local_ipv4(std::optional<std::string> ip) {
    std::lock_guard<std::mutex> g(m_);
    facts_.local_ipv4 = std::move(ip);
}

void FixedSystemInfo::set_preferred_languages(std::vector<std::string> languages) {
    std::lock_guard<std::mutex> g(m_);
    facts_.preferred_languages = std::move(languages);
}

void FixedSystemInfo::set_time_zone(std::string zone) {
    std::lock_guard<std::mutex> g(m_);
    facts_.time_zone = std::move(zone);
}

HostSystemInfo::HostSystemInfo(AppIdentity app, SystemOverrides overrides)
    : app_(std::move(app)), over_(std::move(overrides)) {}

SystemFacts HostSystemInfo::facts() const {
    SystemFacts f;
    utsname u{};
    // On failure the two texts stay empty and machine stays none, unless overridden below.
    if (uname(&u) == 0) {
        f.os_name = u.sysname;
        f.os_version = u.release;
        f.machine = std::string(u.machine);
    }
    // The buffer is zeroed and one byte is held back, so a name cut to fit is still terminated.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) f.device_name = host;
    std::optional<std::string> product = read_file("/sys/devices/virtual/dmi/id/product_name", 4096);
    // A missing file and one holding only blanks both give "desktop".
    f.device_model = product && !trim(*product).empty() ? trim(*product) : "desktop";
    f.app = app_;
    f.preferred_languages = languages_from_locale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                                  std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    f.local_ipv4 = first_ipv4();
    f.time_zone = zone_from_environment(std::getenv("TZ"));

    // Applied last so that they win over the host's readings. An unset override keeps the reading,
    // so an override can replace a fact but cannot turn it back to none.
    if (over_.os_name) f.os_name = *over_.os_name;
    if (over_.os_version) f.os_version = *over_.os_version;
    if (over_.device_model) f.device_model = *over_.device_model;
    if (over_.device_name) f.device_name = *over_.device_name;
    if (over_.machine) f.machine = *over_.machine;
    if (over_.preferred_languages) f.preferred_languages = *over_.preferred_languages;
    if (over_.wifi) f.wifi = *over_.wifi;
    if (over_.local_ipv4) f.local_ipv4 = *over_.local_ipv4;
    if (over_.time_zone) f.time_zone = *over_.time_zone;
    return f;
}

bool is_reserved_invalid_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size()) return false;
    std::string_view tail = host.substr(host.size() - tld.size());
    for (size_t i = 0; i < tld.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != tld[i]) return false;
    // The match must be the whole name or follow a dot: "x.invalid" counts, while in "notinvalid"
    // the character before the match is a "t".
    return host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.';
}

std::vector<std::string> SystemResolver::resolve_ipv4(std::string_view host) {
    std::vector<std::string> out;
    if (host.empty()) return out;
    if (is_reserved_invalid_name(host)) {
        MLOG_T(
            2,
            "warn: SystemResolver::resolve_ipv4(host[%.*s]) refused a reserved name without a query. %s:%d\n",
            int(host.size()), host.data(), MLOG_AT);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo() from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string h(host);
    int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    // A failed call leaves no list to free, so returning here leaks nothing.
    if (rc != 0) {
        MLOG_T(2, "warn: SystemResolver::resolve_ipv4(host[%s]) failed when getaddrinfo() [%s]. %s:%d\n",
               h.c_str(), gai_strerror(rc), MLOG_AT);
        return out;
    }
    for (addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<sockaddr_in *>(a->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

// Copied entry by entry because the member map has another type: its std::less<> lets find() take
// a string_view without building a string.
StaticResolver::StaticResolver(std::map<std::string, std::vector<std::string>> table)
    : table_(table.begin(), table.end()) {}

void StaticResolver::set(std::string host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> g(m_);
    table_.insert_or_assign(std::move(host), std::move(addresses));
}

std::vector<std::string> StaticResolver::resolve_ipv4(std::string_view host) {
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = table_.find(host);
        // The table comes before the literal check, so an entry can also redirect a dotted
        // address. The list is copied while the lock is still held.
        if (it != table_.end()) return it->second;
    }
    if (is_ipv4_literal(host)) return {std::string(host)};
    return {};
}

}  // namespace platform
