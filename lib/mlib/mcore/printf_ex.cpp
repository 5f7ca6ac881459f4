/*
 * Keeps the registry of log modules and their levels, and writes log lines to a rotating file, to
 * standard output or to a capture function. One logger object, made on first use, holds the module
 * list, the streams and the rotation counters under one mutex; the levels are atomics the gate
 * reads without that lock. Set-up reads the environment once, before the first registration, level
 * change or line takes effect. A line goes from the gate, which registers its module on first use,
 * to printf_ex_log, which opens a file if one is due, writes and flushes.
 */
#include "mcore/printf_ex.h"
#include "mcore/printf_ex_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

PRINTF_EX_MODULE("lib.mlib.mcore.printf_ex")

namespace {

// Holds pointers only: name and level have to stay valid for as long as levels can be changed,
// since entries are not removed.
struct module_rec {
    const char *name;
    std::atomic<int64_t> *level;
};

constexpr size_t kPathMax = 1024;
constexpr uint64_t kDefaultLines = 1ull << 20;
constexpr uint64_t kDefaultBytes = 1ull << 28;
constexpr uint64_t kDefaultSeconds = 86400;

struct logger {
    std::mutex lock;
    std::vector<module_rec> modules;  // registration order; never shrinks
    FILE *out = nullptr;              // null until the first line chooses
    bool to_stdout = false;
    std::string file;       // the path of `out` when it is a file
    FILE *echo = nullptr;   // a second stream every line goes to
    std::string path;       // empty: no log path
    bool dir_path = false;  // path ends in a separator: files get the "printf_ex" prefix
    uint64_t max_lines = kDefaultLines, max_bytes = kDefaultBytes, max_secs = kDefaultSeconds;
    uint64_t total_lines = 0, file_lines = 0, file_bytes = 0;
    int64_t next_switch = 0;
    int64_t default_level = 2;
    printf_ex_capture_fn capture = nullptr;
    void *capture_ctx = nullptr;
    std::vector<std::string> init_errors;  // written once initialisation has finished
};

logger &L() {
    static logger *l = new logger;  // lives until the process ends, also for late loggers
    return *l;
}

std::once_flag g_init_once;
std::atomic<bool> g_init_errors_pending{false};

bool is_sep(char c) {
    return c == '\t' || c == ' ' || c == ',' || c == ';';
}

// Case-blind: does some entry of `list` prefix `name`?
bool list_matches(const char *list, const char *name) {
    if (!list || !name) return false;
    size_t nlen = std::strlen(name);
    const char *p = list;
    while (*p) {
        while (*p && is_sep(*p)) ++p;
        const char *s = p;
        while (*p && !is_sep(*p)) ++p;
        size_t elen = size_t(p - s);
        // Entries match by characters, not by dotted parts: "media" matches "media.channels.x" and
        // would match "mediator" too. Empty entries, left by a trailing separator, are skipped, as
        // a compare of length zero would match every name.
        if (elen == 0 || elen > nlen) continue;
        if (strncasecmp(s, name, elen) == 0) return true;
    }
    return false;
}

// Core of the switch value conversion; false when the text is not a number.
bool str2num(const char *s, const char *e, int64_t *out, bool *hex) {
    bool neg = false;
    if (s < e && *s == '-') {
        neg = true;
        ++s;
    }
    uint64_t v = 0;
    *hex = false;
    // Needs at least one digit after the prefix: a bare "0x" has length 2, falls to the decimal
    // branch and is refused at the 'x'.
    if (e - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        *hex = true;
        for (s += 2; s < e; ++s) {
            int c = static_cast<unsigned char>(*s);
            if (!std::isxdigit(c)) return false;
            v = v * 16 + uint64_t(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
        }
    } else {
        // Ends at a '.', so "1.5" gives 1 and whatever follows the dot goes unread. Empty text
        // gives 0 and counts as a number.
        for (; s < e && *s != '.'; ++s) {
            if (*s < '0' || *s > '9') return false;
            v = v * 10 + uint64_t(*s - '0');
        }
    }
    *out = int64_t(neg ? 0 - v : v);
    return true;
}

// Builds the text without logging it, because do_init needs it while holding the logger's lock. At
// most 10 characters of the value are quoted.
std::string bad_number_text(const char *s, const char *e, bool hex) {
    std::string shown(s, size_t(e - s) > 10 ? 10 : size_t(e - s));
    char line[128];
    std::snprintf(line, sizeof line,
                  "err: convert %s string to number meet invalid number string[%10s]. %s:%d\r\n",
                  hex ? "hex" : "dec", shown.c_str(), __FILE_NAME__, __LINE__);
    return line;
}

// Unset, empty, zero and unreadable values all end at `def`. The error text is queued, not logged:
// do_init calls this under the lock that printf_ex_log would take again.
uint64_t env_limit(logger &l, const char *var, uint64_t def) {
    const char *v = std::getenv(var);
    if (!v || !*v) return def;
    int64_t n = 0;
    bool hex;
    const char *e = v + std::strlen(v);
    if (!str2num(v, e, &n, &hex)) {
        l.init_errors.push_back(bad_number_text(v, e, hex));
        n = 0;
    }
    return n == 0 ? def : uint64_t(n);
}

// `now` cut back to the minute, hour or day (local time) depending on the switch time.
int64_t cut_back(int64_t now, uint64_t switch_secs) {
    tm local{};
    if (!mtime_localtime(now, &local)) return now;
    // The thresholds are half a minute, half an hour and half a day: 3600 clears seconds and
    // minutes, 86400 the hours as well, and 20 leaves the time as it is.
    if (switch_secs > 30) local.tm_sec = 0;
    if (switch_secs > 1800) local.tm_min = 0;
    if (switch_secs > 43200) local.tm_hour = 0;
    local.tm_isdst = -1;
    int64_t cut = mtime_mktime(&local);
    return cut == MTIME_INVALID ? now : cut;
}

// Makes each directory that a separator ends, parents first: "/a/b/p" gives "/a" and "/a/b", while
// "p" is left as a file prefix. The result of mkdir is not looked at, since it also fails for a
// directory that exists already.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c != '/' && c != '\\') continue;
        char prev = path[i - 1];
        if (prev == '/' || prev == '\\' || prev == ':') continue;
        mkdir(path.substr(0, i).c_str(), 0774);
    }
}

void do_init() {
    logger &l = L();
    std::lock_guard<std::mutex> g(l.lock);
    const char *lv = std::getenv("printf_ex_level");
    // Takes a single digit only: "10" or "x" leaves the level at 2.
    if (lv && lv[0] >= '0' && lv[0] <= '9' && lv[1] == 0) l.default_level = lv[0] - '0';
    const char *p = std::getenv("printf_ex");
    if (p && *p) {
        l.path.assign(p, std::min(std::strlen(p), kPathMax));
        make_dirs(l.path);
        char last = l.path.back();
        l.dir_path = last == '/' || last == '\\';
    }
    l.max_lines = env_limit(l, "printf_ex_switch_counts", kDefaultLines);
    l.max_bytes = env_limit(l, "printf_ex_switch_size", kDefaultBytes);
    l.max_secs = env_limit(l, "printf_ex_switch_time", kDefaultSeconds);
    int64_t sec, usec;
    mtime_now(&sec, &usec);
    l.next_switch = cut_back(sec, l.max_secs);
    if (!l.init_errors.empty()) g_init_errors_pending.store(true);
}

void ensure_init() {
    std::call_once(g_init_once, do_init);
    // The exchange lets one thread alone take the queued errors. The flag has to be down before
    // MLOG runs below, because registering this module and writing the line both come back into
    // ensure_init.
    if (g_init_errors_pending.load(std::memory_order_relaxed) && g_init_errors_pending.exchange(false)) {
        std::vector<std::string> errs;
        {
            std::lock_guard<std::mutex> g(L().lock);
            errs.swap(L().init_errors);
        }
        // Logged after the lock is released, since printf_ex_log takes the same non-recursive
        // mutex. The text goes in as an argument because it quotes an environment value that may
        // hold a '%'.
        for (auto &e : errs) MLOG(1, "%s", e.c_str());
    }
}

void switch_file(logger &l, int64_t now) {
    tm local{};
    mtime_localtime(now, &local);
    char name[96];
    std::snprintf(name, sizeof name, "%s-%04d%02d%02d%02d%02d%02d-%ld.txt", l.dir_path ? "printf_ex" : "",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, long(l.total_lines));
    if (l.out) std::fclose(l.out);
    l.file = l.path + name;
    l.out = std::fopen(l.file.c_str(), "at+");
    if (!l.out) l.file.clear();
    l.file_lines = l.file_bytes = 0;
    // The period counts from the cut time, so switches fall on round times: with 86400, a file
    // opened at 15:20 is due again at the next midnight, not a full day later.
    l.next_switch = cut_back(now, l.max_secs) + int64_t(l.max_secs);
}

// Opens the next file when one is due (file output only).
void switch_if_due(logger &l, int64_t now) {
    const bool due = now >= l.next_switch || l.file_lines >= l.max_lines || l.file_bytes >= l.max_bytes;
    if (due && !l.to_stdout && !l.path.empty()) switch_file(l, now);
}

}  // namespace

std::string printf_ex_escaped(const char *data, uint64_t len) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    if (!data) return out;
    out.reserve(len);
    for (uint64_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == 0x7f) {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.append(esc, 4);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

printf_ex_text printf_ex_escaped_text(const char *data, uint64_t len) {
    thread_local std::string text;
    text = printf_ex_escaped(data, len);
    return printf_ex_text{static_cast<int>(text.size()), text.c_str()};
}

void printf_ex__init() {
    ensure_init();
}

int64_t printf_ex__str2num(const char *start, const char *end, int64_t *out) {
    if (!start || !end || end < start || !out) return -1;
    bool hex;
    if (str2num(start, end, out, &hex)) return 0;
    *out = 0;
    std::string msg = bad_number_text(start, end, hex);
    MLOG(1, "%s", msg.c_str());
    return -1;
}

int64_t printf_ex_level_register(const char *name, std::atomic<int64_t> *level) {
    if (!level) return 0;
    ensure_init();
    logger &l = L();
    if (!name) {
        level->store(l.default_level, std::memory_order_relaxed);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(l.lock);
        l.modules.push_back(module_rec{name, level});
    }
    // Highest level first, and the first match ends the search: a name listed for both 6 and 1
    // gets 6.
    static const char *const vars[] = {"printf_ex_level_6", "printf_ex_level_5", "printf_ex_level_4",
                                       "printf_ex_level_3", "printf_ex_level_2", "printf_ex_level_1"};
    for (int i = 0; i < 6; ++i) {
        if (list_matches(std::getenv(vars[i]), name)) {
            level->store(6 - i, std::memory_order_relaxed);
            return 0;
        }
    }
    level->store(l.default_level, std::memory_order_relaxed);
    return 0;
}

int64_t printf_ex_level_set(const char *list, int64_t level) {
    ensure_init();
    logger &l = L();
    bool all = !list || !*list;
    int64_t changed = 0;
    std::lock_guard<std::mutex> g(l.lock);
    for (auto &m : l.modules) {
        if (all || list_matches(list, m.name)) {
            m.level->store(level, std::memory_order_relaxed);
            ++changed;
        }
    }
    return changed;
}

std::string printf_ex_output() {
    int64_t now, usec;
    mtime_now(&now, &usec);
    ensure_init();
    logger &l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.capture) return {};
    if (!l.out) switch_if_due(l, now);
    return l.to_stdout ? std::string() : l.file;
}

void printf_ex_echo_set(FILE *echo) {
    ensure_init();
    std::lock_guard<std::mutex> g(L().lock);
    L().echo = echo;
}

void printf_ex_capture_set(printf_ex_capture_fn fn, void *ctx) {
    ensure_init();
    std::lock_guard<std::mutex> g(L().lock);
    L().capture = fn;
    L().capture_ctx = ctx;
}

int printf_ex_log(const char *fmt, ...) {
    int64_t now, usec;
    mtime_now(&now, &usec);
    ensure_init();
    logger &l = L();
    int saved_errno = errno;  // a caller may still want the errno of the failure it logs
    std::lock_guard<std::mutex> g(l.lock);
    va_list ap;
    va_start(ap, fmt);
    int n;
    if (l.capture) {
        // Lines up to 511 characters are formatted on the stack. A longer one is formatted again
        // at full length from ap2, as the first pass has used up ap. The capture runs under the
        // lock and so must not log.
        char small[512];
        va_list ap2;
        va_copy(ap2, ap);
        n = std::vsnprintf(small, sizeof small, fmt, ap);
        if (n >= int(sizeof small)) {
            std::string big(size_t(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, ap2);
            l.capture(l.capture_ctx, big.data(), size_t(n));
        } else if (n >= 0) {
            l.capture(l.capture_ctx, small, size_t(n));
        }
        va_end(ap2);
    } else {
        switch_if_due(l, now);
        // Reached with no log path or after a failed open. Setting to_stdout keeps switch_if_due
        // from trying a file again, so the choice holds until the process ends.
        if (!l.out) {
            l.out = stdout;
            l.to_stdout = true;
            l.file.clear();
        }
        if (l.echo && l.echo != l.out) {
            va_list ap2;
            va_copy(ap2, ap);
            std::vfprintf(l.echo, fmt, ap2);
            std::fflush(l.echo);
            va_end(ap2);
        }
        n = std::vfprintf(l.out, fmt, ap);
        std::fflush(l.out);
    }
    va_end(ap);
    ++l.file_lines;
    ++l.total_lines;
    if (n > 0) l.file_bytes += uint64_t(n);
    errno = saved_errno;
    return n;
}

bool printf_ex__gate_slow(printf_ex_mod &mod, int64_t n) {
    // The exchange picks one caller to register, so a module is listed once. The level is then
    // compared again, since registration may have lowered it from 6.
    if (!mod.registered.exchange(true)) printf_ex_level_register(mod.name, &mod.level);
    return mod.level.load(std::memory_order_relaxed) >= n;
}
