/*
 * Loads a strings file for the preferred language and answers lookups from it. from_bundle lists
 * the candidate folders in order of preference and passes the first table it can read to
 * parse_strings_table. That function walks the text with a Reader, one statement at a time, and
 * steps over those that do not parse. The Reader only views the text, which must outlive it, while
 * keys and values are copied into the table.
 */
#include "platform/localizer.h"

#include <algorithm>
#include <optional>

#include "mcore/printf_ex.h"
#include "platform/paths.h"

PRINTF_EX_MODULE("app.platform.localizer")

namespace platform {

namespace {

// A cursor over the text. Copying it saves the position, which is how the parser rewinds. i_ never
// exceeds s_.size(); skip() relies on that, since string_view::compare throws for a start beyond
// the end.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool at_end() {
        // Blanks and comments go first, so a comment at the end of the file is not taken for a
        // broken statement.
        skip();
        return i_ >= s_.size();
    }

    // One statement: key = value ;  False (and nothing taken) when it does not read.
    bool entry(std::string &key, std::string &value) {
        skip();
        if (!token(key)) return false;
        skip();
        if (!eat('=')) return false;
        skip();
        if (!token(value)) return false;
        skip();
        return eat(';');
    }

    // Past the next ';' (or to the end).
    void recover() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            // A ';' inside quotes does not end the statement: after the broken "a;b" oops; reading
            // resumes behind the second semicolon.
            if (c == '"') {
                skip_quoted();
                continue;
            }
            ++i_;
            if (c == ';') return;
        }
    }

  private:
    // Past a quoted text without reading its escapes, so that a bad escape does not put
    // the quotes out of step.
    void skip_quoted() {
        ++i_;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            // The character after a backslash is passed unseen, so an escaped quote does not close
            // the text.
            if (c == '\\') {
                if (i_ < s_.size()) ++i_;
            } else if (c == '"') {
                return;
            }
        }
    }

    void skip() {
        // Repeats because blanks and comments can alternate. A block comment that is never closed
        // takes the rest of the text.
        for (;;) {
            while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
                ++i_;
            if (s_.compare(i_, 2, "//") == 0) {
                size_t nl = s_.find('\n', i_);
                i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            } else if (s_.compare(i_, 2, "/*") == 0) {
                size_t end = s_.find("*/", i_ + 2);
                i_ = end == std::string_view::npos ? s_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    static bool bare_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-' || c == '$';
    }

    bool token(std::string &out) {
        out.clear();
        if (i_ < s_.size() && s_[i_] == '"') return quoted(out);
        size_t start = i_;
        while (i_ < s_.size() && bare_char(s_[i_])) ++i_;
        out.assign(s_.substr(start, i_ - start));
        // An empty bare word is an error, whereas the quoted "" is a valid empty text.
        return i_ > start;
    }

    // Three bytes are enough, as the four hex digits of an escape reach 0xFFFF at most. 0xE9
    // becomes C3 A9 and 0x20AC becomes E2 82 AC.
    static void put_utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Succeeds only at the closing quote; a text still open at the end of the input fails. Raw
    // line breaks inside the quotes are kept.
    bool quoted(std::string &out) {
        out.clear();
        ++i_;  // opening quote
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '0':
                    out += '\0';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'U':
                case 'u': {
                    // All four digits must be there, which also keeps the loop below within the
                    // text.
                    if (i_ + 4 > s_.size()) return false;
                    uint32_t cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = s_[i_++];
                        int d = (h >= '0' && h <= '9')   ? h - '0'
                                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                         : -1;
                        if (d < 0) return false;
                        // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0,
                        // 0, 0xE and ends at 0xE9.
                        cp = cp << 4 | uint32_t(d);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    // An unknown escape rejects the whole statement; the parser then skips and
                    // counts it.
                    return false;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

StringTable parse_strings_table(std::string_view text, size_t *bad) {
    // A UTF-8 byte order mark is no part of any token and would cost the table its first
    // statement.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    StringTable table;
    size_t skipped = 0;
    Reader r(text);
    std::string key, value;
    while (!r.at_end()) {
        Reader saved = r;
        if (r.entry(key, value)) {
            // When a key occurs twice, the later statement wins.
            table.insert_or_assign(key, value);
        } else {
            // A failed entry can stop in the middle of a quoted text. Recovery therefore starts
            // again from the statement's beginning, where the quotes are in step. It moves at
            // least one character, since at_end() was false, so the loop always ends.
            r = saved;
            r.recover();
            ++skipped;
        }
    }
    if (bad) *bad = skipped;
    return table;
}

TableLocalizer TableLocalizer::from_bundle(const Paths &paths, const std::vector<std::string> &languages,
                                           std::string_view table) {
    std::vector<std::string> dirs;
    auto want = [&](std::string d) {
        // Keeps the first mention of a folder, so a repeated language does not lose its earlier
        // place.
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
    };
    for (const std::string &lang : languages) {
        if (lang.empty()) continue;
        want(lang + ".lproj/");
        size_t dash = lang.find('-');
        // The base language comes right after its regional form and before the next preference:
        // de-DE, fr gives de-DE, de, fr, en, Base and the bundle's top level.
        if (dash != std::string::npos) want(lang.substr(0, dash) + ".lproj/");
    }
    want("en.lproj/");
    want("Base.lproj/");
    want("");
    for (const std::string &d : dirs) {
        std::optional<std::string> text = paths.read_resource(d + std::string(table), "strings");
        // The first table that reads is used alone. Tables are not merged, so a key it lacks is
        // not looked up in English.
        if (!text) continue;
        size_t bad = 0;
        StringTable t = parse_strings_table(*text, &bad);
        if (bad)
            MLOG_T(2, "warn: TableLocalizer::from_bundle() skipped %zu statements of %s%.*s.strings. %s:%d\n",
                   bad, d.c_str(), int(table.size()), table.data(), MLOG_AT);
        return TableLocalizer(std::move(t));
    }
    MLOG_T(2, "warn: TableLocalizer::from_bundle() found no %.*s.strings in the bundle. %s:%d\n",
           int(table.size()), table.data(), MLOG_AT);
    return TableLocalizer();
}

std::string TableLocalizer::text(std::string_view key) const {
    auto it = table_.find(key);
    // A missing key and a key with an empty text give the same answer.
    return it == table_.end() ? std::string() : it->second;
}

}  // namespace platform
