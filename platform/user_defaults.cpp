/*
 * Keeps typed settings by key and stores them as text, one line per key: the escaped key, a type
 * letter and the value fields, separated by tabs. The UserDefaults getters fetch a value through
 * get() and convert it to the type asked for, with zero, empty or nothing when that is not
 * possible. InMemoryDefaults looks first among the set values and then among the registered ones,
 * and counts changes in version_. FileDefaults loads its values from a file and writes them back
 * in synchronize() when that count differs from the one last saved.
 */
#include "platform/user_defaults.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.platform.user_defaults")

namespace platform {

namespace {

// Starts with '#', so defaults_decode() passes over it as a comment and does not check its text.
constexpr std::string_view kHeader = "# mlib user defaults 1";

// A fixed ASCII set: unlike std::isspace, it does not depend on the locale and accepts negative
// char values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skip_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

// The integer at the start of a text (after blanks), clamped to the int64 range; 0 without one.
int64_t leading_int(std::string_view s) {
    s = skip_space(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    // Stops at the first character that does not fit: "12abc" gives 12, "abc" gives 0.
    // from_chars() accepts a minus but no plus, hence the step above.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range)
        return (!s.empty() && s.front() == '-') ? std::numeric_limits<int64_t>::min()
                                                : std::numeric_limits<int64_t>::max();
    return ec == std::errc() ? v : 0;
}

// Same reading as leading_int(), but without a clamp: a number outside the range of double, such
// as "1e999", gives 0.
double leading_double(std::string_view s) {
    s = skip_space(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() ? v : 0.0;
}

int64_t clamp_to_int(double d) {
    // NaN would fail both comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, the first value too large for int64_t, so >= is
    // needed: a plain > would let 2^63 through to the cast.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

// to_chars() without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 becomes "0.1".
std::string double_text(double d) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// Folds ASCII letters only; other bytes must match exactly.
bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Tab and newline separate fields and lines, and the decoder drops a '\r' at the end of a line, so
// none of them may appear raw. A new escape here needs its case in unescape().
void escape_into(std::string &out, std::string_view s, bool is_key) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            case '#':
                // A line that starts with '#' is a comment: a key must not start so.
                if (is_key && i == 0)
                    out += "\\#";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
}

// Reverses escape_into(). A lone backslash at the end or an unknown escape gives false, and out
// then holds only the part read so far.
bool unescape(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            case '#':
                out += '#';
                break;
            default:
                return false;
        }
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at raw tabs first and unescapes each field afterwards, so an escaped tab never splits a
// value. On false the key may already be filled in; the caller drops it.
bool decode_line(std::string_view line, std::string &key, DefaultsValue &value) {
    std::vector<std::string_view> f;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string_view::npos) {
            // The rest after the last tab is a field even when empty, which is how an empty string
            // value survives.
            f.push_back(line.substr(pos));
            break;
        }
        f.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    if (f.size() < 2 || f[1].size() != 1) return false;
    if (!unescape(f[0], key)) return false;
    char type = f[1][0];
    // A list takes any number of fields, none included: a line that ends right after the letter is
    // an empty list, while one more tab makes it a list of one empty string.
    if (type == 'l') {
        StringList list;
        std::string item;
        for (size_t i = 2; i < f.size(); ++i) {
            if (!unescape(f[i], item)) return false;
            list.push_back(item);
        }
        value = std::move(list);
        return true;
    }
    if (f.size() != 3) return false;
    std::string_view v = f[2];
    const char *b = v.data(), *e = v.data() + v.size();
    switch (type) {
        case 'b':
            if (v != "0" && v != "1") return false;
            value = v == "1";
            return true;
        case 'i': {
            int64_t n = 0;
            auto [p, ec] = std::from_chars(b, e, n);
            // The whole field must be a number: "12x" is refused here, whereas leading_int() would
            // read 12.
            if (ec != std::errc() || p != e) return false;
            value = n;
            return true;
        }
        case 'd': {
            double d = 0;
            auto [p, ec] = std::from_chars(b, e, d);
            if (ec != std::errc() || p != e) return false;
            value = d;
            return true;
        }
        case 's': {
            std::string s;
            if (!unescape(v, s)) return false;
            value = std::move(s);
            return true;
        }
        case 'x': {
            if (v.size() % 2) return false;
            Bytes bytes;
            bytes.reserve(v.size() / 2);
            for (size_t i = 0; i < v.size(); i += 2) {
                int hi = hex_digit(v[i]), lo = hex_digit(v[i + 1]);
                if (hi < 0 || lo < 0) return false;
                // For "a3", hi is 10 and lo is 3, which gives 163.
                bytes.push_back(uint8_t(hi << 4 | lo));
            }
            value = std::move(bytes);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// The final else of the visitor takes whatever the named branches do not, at present the bytes. A
// type added to DefaultsValue needs its own branch here and its letter in decode_line().
std::string defaults_encode(const DefaultsMap &values) {
    static const char hex[] = "0123456789abcdef";
    std::string out(kHeader);
    out += '\n';
    for (const auto &[key, value] : values) {
        escape_into(out, key, true);
        out += '\t';
        std::visit(
            [&](const auto &v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    out += v ? "b\t1" : "b\t0";
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    out += "i\t";
                    out += std::to_string(v);
                } else if constexpr (std::is_same_v<T, double>) {
                    out += "d\t";
                    out += double_text(v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out += "s\t";
                    escape_into(out, v, false);
                } else if constexpr (std::is_same_v<T, StringList>) {
                    out += 'l';
                    for (const std::string &item : v) {
                        out += '\t';
                        escape_into(out, item, false);
                    }
                } else {
                    out += "x\t";
                    for (uint8_t byte : v) {
                        out += hex[byte >> 4];
                        out += hex[byte & 15];
                    }
                }
            },
            value);
        out += '\n';
    }
    return out;
}

// Adds to out without clearing it; when a key occurs twice, the later line wins. A line that does
// not read is skipped and counted, so one damaged line does not cost the others.
size_t defaults_decode(std::string_view text, DefaultsMap &out) {
    size_t bad = 0, line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a final newline nl is npos, and substr() then takes all that is left, so the
        // last line is still read.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        // Accepts files with CRLF line ends. No value loses a character by this, because a '\r' in
        // the data is written as an escape.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string key;
        DefaultsValue value;
        if (!decode_line(line, key, value)) {
            ++bad;
            MLOG_T(2, "warn: defaults_decode() skipped line %zu: it does not read. %s:%d\n", line_no,
                   MLOG_AT);
            continue;
        }
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return bad;
}

// Text counts as true when, after leading blanks, it is yes or true in any case or starts with a
// non-zero integer: " YES" and "2x" are true, "0.5" is false because its integer part is 0. Lists
// and bytes are false.
bool UserDefaults::get_bool(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (!v) return false;
    if (auto *b = std::get_if<bool>(&*v)) return *b;
    if (auto *i = std::get_if<int64_t>(&*v)) return *i != 0;
    if (auto *d = std::get_if<double>(&*v)) return *d != 0;
    if (auto *s = std::get_if<std::string>(&*v)) {
        std::string_view t = skip_space(*s);
        if (equals_nocase(t, "yes") || equals_nocase(t, "true")) return true;
        return leading_int(t) != 0;
    }
    return false;
}

// Fractions are cut towards zero, in numbers and in text alike: -2.9 and "-2.9" both give -2.
int64_t UserDefaults::get_int(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (!v) return 0;
    if (auto *b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto *i = std::get_if<int64_t>(&*v)) return *i;
    if (auto *d = std::get_if<double>(&*v)) return clamp_to_int(*d);
    if (auto *s = std::get_if<std::string>(&*v)) return leading_int(*s);
    return 0;
}

double UserDefaults::get_double(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (!v) return 0;
    if (auto *b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto *i = std::get_if<int64_t>(&*v)) return double(*i);
    if (auto *d = std::get_if<double>(&*v)) return *d;
    if (auto *s = std::get_if<std::string>(&*v)) return leading_double(*s);
    return 0;
}

// Lists and bytes have no text form here and give nullopt, the same answer as a missing key.
std::optional<std::string> UserDefaults::get_string(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (!v) return std::nullopt;
    if (auto *s = std::get_if<std::string>(&*v)) return *s;
    if (auto *b = std::get_if<bool>(&*v)) return std::string(*b ? "1" : "0");
    if (auto *i = std::get_if<int64_t>(&*v)) return std::to_string(*i);
    if (auto *d = std::get_if<double>(&*v)) return double_text(*d);
    return std::nullopt;
}

// No conversion: a single string is not wrapped into a list, and a missing key looks like an empty
// list.
StringList UserDefaults::get_strings(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (v)
        if (auto *l = std::get_if<StringList>(&*v)) return *l;
    return {};
}

std::optional<Bytes> UserDefaults::get_bytes(std::string_view key) const {
    std::optional<DefaultsValue> v = get(key);
    if (v)
        if (auto *b = std::get_if<Bytes>(&*v)) return *b;
    return std::nullopt;
}

InMemoryDefaults::InMemoryDefaults(DefaultsMap values) : values_(std::move(values)) {}

// Returns a copy made under the lock, so a later set() cannot change what the caller holds.
std::optional<DefaultsValue> InMemoryDefaults::get(std::string_view key) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    it = registered_.find(key);
    if (it != registered_.end()) return it->second;
    return std::nullopt;
}

// The version moves even if the value is the same as before, so the next synchronize() writes the
// file.
void InMemoryDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard<std::mutex> g(m_);
    values_.insert_or_assign(std::string(key), std::move(value));
    ++version_;
}

// Takes away the set value only; a registered one for the same key shows through again. Without a
// set value the version stays, and no save is caused.
void InMemoryDefaults::remove(std::string_view key) {
    std::lock_guard<std::mutex> g(m_);
    auto it = values_.find(key);
    if (it == values_.end()) return;
    values_.erase(it);
    ++version_;
}

// Leaves version_ alone because snapshot() copies values_ only: registered values are not saved
// and must be registered again after each start.
void InMemoryDefaults::register_defaults(const DefaultsMap &values) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto &[k, v] : values) registered_.insert_or_assign(k, v);
}

DefaultsMap InMemoryDefaults::snapshot() const {
    return snapshot(nullptr);
}

// The version and the copy are taken under one lock. If a set() could slip in between,
// synchronize() might mark a change as saved that it never wrote.
DefaultsMap InMemoryDefaults::snapshot(uint64_t *version) const {
    std::lock_guard<std::mutex> g(m_);
    if (version) *version = version_;
    return values_;
}

uint64_t InMemoryDefaults::replace_values(DefaultsMap values) {
    std::lock_guard<std::mutex> g(m_);
    values_ = std::move(values);
    return ++version_;
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) {
    std::optional<std::string> text = read_file(path_);
    DefaultsMap loaded;
    if (text) {
        size_t bad = defaults_decode(*text, loaded);
        if (bad)
            MLOG_T(2, "warn: FileDefaults(path[%s]) skipped %zu lines that do not read. %s:%d\n",
                   path_.c_str(), bad, MLOG_AT);
    }
    std::lock_guard<std::mutex> g(write_m_);
    // What was just loaded counts as saved, so synchronize() writes nothing until something
    // changes. Without a readable file the values start empty.
    saved_version_ = replace_values(std::move(loaded));
}

FileDefaults::~FileDefaults() {
    // The result is dropped here; a caller that must know whether the save worked has to call
    // synchronize() beforehand.
    synchronize();
}

bool FileDefaults::synchronize() {
    // Held through the write, so two savers cannot put an older snapshot over a newer one. The
    // values have their own lock, taken only for the copy, so set() does not wait for the disk.
    std::lock_guard<std::mutex> g(write_m_);
    uint64_t version = 0;
    DefaultsMap values = snapshot(&version);
    if (version == saved_version_) return true;
    // The defaults are the app's own: a new file is readable by this user only.
    if (!write_file_atomic(path_, defaults_encode(values), 0600)) return false;
    // Records the version of the snapshot, not the current one: a change made during the write
    // stays unsaved and goes out next time. After a failed write this is not reached, so the next
    // call tries again.
    saved_version_ = version;
    return true;
}

}  // namespace platform
