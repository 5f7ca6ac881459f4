// m3u8 playlist: reading, writing, loading with child lists, building and walking.
#include "mplaylist/m3u8.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcore/file_ex.h"
#include "mcore/mtime.h"
#include "mcore/pack_text.h"
#include "mcore/printf_ex.h"

// Turns playlist text into an owned tree of lists and items, and turns one list back into text.
// Each line goes through m3u8__push_line, which either hands a URL to the item before it or builds
// a new item and links it with item_attach. Loading a file then resolves paths and hangs child
// lists under their stream entries, and the seek and next functions descend into those children in
// file order. A list owns its items, and an item owns its texts and its child, so destroying the
// top list releases the tree. Counts, rings and header slots change in item_attach and
// m3u8_item_destroy, which must stay mirror images.
PRINTF_EX_MODULE("lib.mlib.mplaylist.m3u8");

// Source name and line that end every log line of this module.
#define M3U8_AT "m3u8", __LINE__

namespace {

// Width and pointer for "%*.*s" of at most the first 64 characters of a text.
struct head64 {
    // An int because printf takes the '*' width and precision as int.
    int n;
    const char *s;
};
// Null or a length of zero or less gives an empty text; a length of 200 gives n = 64 and a length
// of 5 gives n = 5. The precision bounds the read, so the text needs no terminator.
head64 head(const char *s, int64_t len) {
    if (!s || len <= 0) return {0, ""};
    return {static_cast<int>(len < 64 ? len : 64), s};
}
// Expands to width, precision and pointer, naming its argument three times, so pass a plain
// variable.
#define HEAD(h) (h).n, (h).n, (h).s

// Blank lines and bare URL lines leave the tag text zeroed, and a null pointer for "%s" is
// undefined behaviour.
const char *text_or_empty(const len_str &s) {
    return s.data ? s.data : "";
}

// A '\r' does not count as blank here; m3u8_list_decode cuts it off before a '\n'.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Moves both ends inwards in place. An all-blank range ends with b == e, which is what the callers
// test for "empty".
void trim(const char *&b, const char *&e) {
    while (b < e && is_blank(*b)) ++b;
    while (e > b && is_blank(e[-1])) --e;
}

// Running sums wrap instead of overflowing: durations come from stored files.
int64_t add_wrap(int64_t a, int64_t b) {
    // Unsigned addition is defined modulo 2^64, while signed overflow is undefined behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The length test comes first, so a null text of length 0 never reaches memchr. The add functions
// use this because a break inside a field would become an extra line once written.
bool has_line_break(const char *s, int64_t len) {
    return len > 0 &&
           (std::memchr(s, '\n', static_cast<size_t>(len)) || std::memchr(s, '\r', static_cast<size_t>(len)));
}

struct tag_entry {
    // Starts with '#' and stops before the ':', the same span that m3u8__push_line cuts out as the
    // tag.
    const char *text;
    uint32_t code;
};

// Every entry must start with "#EXT-X-" and go on for at least one more character, since tag_code
// reads e.text[7]. Order does not matter because whole lengths are compared.
const tag_entry k_x_tags[] = {
    {"#EXT-X-TARGETDURATION", M3U8_TAG_EXT_X_TARGETDURATION},
    {"#EXT-X-MEDIA-SEQUENCE", M3U8_TAG_EXT_X_MEDIA_SEQUENCE},
    {"#EXT-X-KEY", M3U8_TAG_EXT_X_KEY},
    {"#EXT-X-PROGRAM-DATE-TIME", M3U8_TAG_EXT_X_PROGRAM_DATE_TIME},
    {"#EXT-X-ALLOW-CACHE", M3U8_TAG_EXT_X_ALLOW_CACHE},
    {"#EXT-X-PLAYLIST-TYPE", M3U8_TAG_EXT_X_PLAYLIST_TYPE},
    {"#EXT-X-ENDLIST", M3U8_TAG_EXT_X_ENDLIST},
    {"#EXT-X-STREAM-INF", M3U8_TAG_EXT_X_STREAM_INF},
    {"#EXT-X-DISCONTINUITY", M3U8_TAG_EXT_X_DISCONTINUITY},
    {"#EXT-X-VERSION", M3U8_TAG_EXT_X_VERSION},
};

// Exact, case-sensitive match of a tag without its ':' and value. An unknown tag gets
// M3U8_TAG_OTHER, and put_item writes it back from its stored texts.
uint32_t tag_code(const char *t, int64_t len) {
    // The length is tested before memcmp because the text is a slice of the input and may end
    // anywhere.
    if (len <= 4 || std::memcmp(t, "#EXT", 4) != 0) return M3U8_TAG_OTHER;
    if (len == 7) {
        if (std::memcmp(t, "#EXTM3U", 7) == 0) return M3U8_TAG_EXTM3U;
        if (std::memcmp(t, "#EXTINF", 7) == 0) return M3U8_TAG_EXTINF;
        return M3U8_TAG_OTHER;
    }
    // At least 8 characters are required so that t[7] below lies inside the tag.
    if (len < 8 || std::memcmp(t, "#EXT-X-", 7) != 0) return M3U8_TAG_OTHER;
    for (const tag_entry &e : k_x_tags) {
        const size_t n = std::strlen(e.text);
        // Length and the first letter after the common prefix rule out most entries before the
        // full comparison.
        if (static_cast<int64_t>(n) == len && e.text[7] == t[7] && std::memcmp(e.text, t, n) == 0)
            return e.code;
    }
    return M3U8_TAG_OTHER;
}

// C++ division rounds towards zero, which is wrong for times before 1970: -1 / 86400 is 0, but
// second -1 belongs to day -1. The divisor must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    // (153 * mp + 2) / 5 is the number of days before month mp counted from March: April has mp =
    // 1 and gives 155 / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, with the same March-based year and the same 400-year eras, so both
// must keep the same constants.
void civil_from_days(int64_t z, int64_t *y, int64_t *m, int64_t *d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460, the last of the first
    // four years, gives (1460 - 1) / 365 = 3, where a plain division would already say year 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Finds the month from March without a table: day 31 gives (155 + 2) / 153 = 1, which is
    // April. Values 10 and 11 are January and February, so the year goes up by one again below.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

// One fixed-column field of a date; false when the text is too short or not a number.
bool date_field(const char *text, int64_t len, int64_t at, int64_t width, int64_t *out) {
    // The field must lie wholly inside the text: seconds at column 17 with width 2 need at least
    // 19 characters. After a false result the callers ignore *out and use their default.
    if (len < at + width) return false;
    return pack_str2long(text + at, text + at + width, out) == 0;
}

// Attribute list of "#EXT-X-STREAM-INF". A quoted value runs to the closing quote, commas
// included, so that codec lists such as "avc1.42e01e,mp4a.40.2" stay whole.
int64_t read_stream_inf(m3u8_item *item, const char *v, int64_t len) {
    const char *p = v, *end = v + len;
    while (p < end) {
        const char *name_b = p;
        while (p < end && *p != '=' && *p != ',') ++p;
        const char *name_e = p;
        // In "FOO,BANDWIDTH=1" the scan for '=' stops at the comma, so FOO is dropped and
        // BANDWIDTH is still read.
        if (p >= end || *p == ',') {  // a name without a value
            if (p < end) ++p;
            continue;
        }
        ++p;  // '='
        while (p < end && is_blank(*p)) ++p;
        const char *val_b = p, *val_e;
        // A quote opens a quoted value just when it is the first non-blank character after '='.
        if (p < end && *p == '"') {
            val_b = ++p;
            while (p < end && *p != '"') ++p;
            // The value excludes both quotes, and anything between the closing quote and the next
            // comma is ignored. Without a closing quote it runs to the end of the line.
            val_e = p;
            while (p < end && *p != ',') ++p;
        } else {
            while (p < end && *p != ',') ++p;
            val_e = p;
            // Just unquoted values are trimmed; blanks inside quotes are part of the value.
            trim(val_b, val_e);
        }
        if (p < end) ++p;  // ','
        trim(name_b, name_e);
        // An empty value is skipped before any number is parsed, so "BANDWIDTH=" leaves 0 and does
        // not fail the line.
        if (name_b == name_e || val_b == val_e) continue;
        const std::string_view name(name_b, static_cast<size_t>(name_e - name_b));
        if (name == "PROGRAM-ID") {
            // num is shared between tags: it holds the program id here, and a duration, sequence
            // number or time for other tags.
            if (pack_str2long(val_b, val_e, &item->num) != 0) return -1;
        } else if (name == "BANDWIDTH") {
            int64_t bw = 0;
            if (pack_str2long(val_b, val_e, &bw) != 0) return -1;
            item->bandwidth = static_cast<uint64_t>(bw);
        } else if (name == "CODECS") {
            if (len_str_dup(&item->codecs, static_cast<uint64_t>(val_e - val_b), val_b) != 0) return -1;
        }
    }
    return 0;
}

// Value of "#EXTINF": duration, then the title after the first ','.
int64_t read_inf(m3u8_item *item, const char *v, int64_t len) {
    const char *end = v + len;
    const char *comma = static_cast<const char *>(std::memchr(v, ',', static_cast<size_t>(len)));
    if (!comma) return 0;  // no ',': duration 0, no title
    const char *db = v, *de = comma;
    trim(db, de);
    // A missing duration before the comma is an error, unlike a value with no comma at all.
    if (db == de || pack_str2long(db, de, &item->num) != 0) return -1;
    const char *tb = comma + 1, *te = end;
    // One pair of enclosing quotes is removed and the blanks inside them stay. The length test
    // keeps a lone '"' from serving as both the opening and the closing quote.
    if (te - tb >= 2 && *tb == '"' && te[-1] == '"') {
        ++tb;
        --te;
    } else {
        trim(tb, te);
    }
    // An empty title is not copied, so its length stays 0 from the zeroed item.
    if (te > tb && len_str_dup(&item->title, static_cast<uint64_t>(te - tb), tb) != 0) return -1;
    return 0;
}

// Circular double list in which the head's prev is the tail, so appending needs no walk. An item
// can sit in two rings at once, and `kind` picks which pair of links is used. The head is a
// reference because the first item has to be stored in the list's own field.
void ring_append(m3u8_item *&head_item, m3u8_item *item, bool kind) {
    m3u8_item *&nx = kind ? item->kind_next : item->next;
    m3u8_item *&pv = kind ? item->kind_prev : item->prev;
    if (!head_item) {
        head_item = item;
        // A single item points at itself, which lets the "until back at the head" loops stop after
        // one round.
        nx = pv = item;
        return;
    }
    // The old tail is read before the head's back link is redirected to the new item.
    m3u8_item *last = kind ? head_item->kind_prev : head_item->prev;
    pv = last;
    nx = head_item;
    (kind ? last->kind_next : last->next) = item;
    (kind ? head_item->kind_prev : head_item->prev) = item;
}

// Takes the item out of one of its two rings without freeing it; the counts are left to the
// caller.
void ring_remove(m3u8_item *&head_item, m3u8_item *item, bool kind) {
    m3u8_item *&nx = kind ? item->kind_next : item->next;
    m3u8_item *&pv = kind ? item->kind_prev : item->prev;
    // A null next link means the item is not in this ring, since even a sole member points at
    // itself.
    if (!nx) return;
    if (nx == item) {
        head_item = nullptr;
    } else {
        (kind ? pv->kind_next : pv->next) = nx;
        (kind ? nx->kind_prev : nx->prev) = pv;
        // When the first item goes, its successor becomes the head, so the file order of the rest
        // is kept.
        if (head_item == item) head_item = nx;
    }
    // Null links mark the item as unlinked again, which is what the test at the top relies on.
    nx = pv = nullptr;
}

// Links a finished item into the list: ring of all items, its kind ring and its slot.
void item_attach(m3u8_list *list, m3u8_item *item) {
    // From here on the list owns the item. It must not be in any ring yet, or the old neighbours
    // would keep pointing at it.
    item->owner = list;
    ring_append(list->items, item, false);
    ++list->item_counts;
    // Just segments and stream entries have a kind ring; other items keep null kind links.
    if (item->tag == M3U8_TAG_EXTINF) {
        ring_append(list->segs, item, true);
        ++list->seg_counts;
    } else if (item->tag == M3U8_TAG_EXT_X_STREAM_INF) {
        ring_append(list->lists, item, true);
        ++list->list_counts;
    }
    // The slots are shortcuts to header lines, so that lookups such as the start time in seek_time
    // need no walk.
    m3u8_item **slot = nullptr;
    switch (item->tag) {
        case M3U8_TAG_EXTM3U:
            slot = &list->x_m3u;
            break;
        case M3U8_TAG_EXT_X_TARGETDURATION:
            slot = &list->x_target_duration;
            break;
        case M3U8_TAG_EXT_X_MEDIA_SEQUENCE:
            slot = &list->x_media_sequence;
            break;
        case M3U8_TAG_EXT_X_PROGRAM_DATE_TIME:
            slot = &list->x_program_date_time;
            break;
        default:
            break;
    }
    // The first header line of a kind wins; a repeated one stays in the ring but is not reachable
    // through the slot.
    if (slot && !*slot) *slot = item;
}

// Has to list every text an item owns; a new text field that is not added here would leak.
void item_free_texts(m3u8_item *item) {
    len_str_clear(&item->tag_text);
    len_str_clear(&item->value_text);
    len_str_clear(&item->title);
    len_str_clear(&item->codecs);
    len_str_clear(&item->url);
    len_str_clear(&item->path);
}

// An item not yet linked anywhere.
void item_discard(m3u8_item *item) {
    item_free_texts(item);
    std::free(item);
}

// Zeroed memory is relied on throughout: null links mean unlinked, a zero length means no text,
// and num starts at 0. Returns null when memory runs out.
m3u8_item *item_new(uint32_t tag) {
    auto *item = static_cast<m3u8_item *>(std::calloc(1, sizeof(m3u8_item)));
    if (item) item->tag = tag;
    return item;
}

// Bounded writer over the caller's buffer.
struct writer {
    char *buf;
    int64_t size;
    // Bytes written so far, never above size, so size - pos cannot go negative.
    int64_t pos;
    // All or nothing: a text that does not fit returns false and leaves pos where it was. No
    // terminator is added.
    bool put(const char *s, int64_t n) {
        // Empty texts succeed before the pointer is touched, as their data may be null.
        if (n <= 0) return true;
        // Compares with the room left because pos + n could overflow for a huge n.
        if (n > size - pos) return false;
        std::memcpy(buf + pos, s, static_cast<size_t>(n));
        pos += n;
        return true;
    }
    bool put(const len_str &s) { return put(s.data, static_cast<int64_t>(s.len)); }
    bool put(const char *s) { return put(s, static_cast<int64_t>(std::strlen(s))); }
    // Meant for numbers and fixed words, since the result must fit the 128-byte scratch buffer;
    // texts of free length go through put. The format attribute counts the hidden `this` as
    // argument 1.
    bool putf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[128];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, so a value of 128 or more means the text was
        // cut, and it is refused.
        if (n < 0 || n >= static_cast<int>(sizeof tmp)) return false;
        return put(tmp, n);
    }
};

// The program date and time as the wall-clock time at the process's zone offset, written with
// that same offset so that the text always reads back to the same instant (also in summer
// time, where the local calendar time and the standard offset would disagree by an hour).
bool put_date_time(writer &w, int64_t num) {
    // Seconds to add to UTC to get the wall clock, positive east of Greenwich; the value from
    // mtime_timezone has the opposite sign.
    const int64_t east = -mtime_timezone(nullptr);
    int64_t days = floor_div(num, 86400);
    // Adding the offset can push the second of the day below 0 or past 86399, so the next two
    // lines carry it into the day.
    int64_t rem = num - days * 86400 + east;
    // Must run before rem is reduced, as it needs the uncut value. With num 0 and an offset of
    // -18000, rem is -18000, so days becomes -1 and rem 68400: 1969-12-31 at 19:00:00.
    days += floor_div(rem, 86400);
    rem -= floor_div(rem, 86400) * 86400;
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    // The sign is printed separately, so hours and minutes are taken from the absolute offset.
    const int64_t off = east < 0 ? -east : east;
    // Zero padding matters because m3u8__date_time_read finds the fields by column: the sign at
    // 19, the offset hours at 20 and its minutes at 23. Time 0 at +8 hours gives
    // ":1970-01-01T08:00:00+08:00".
    return w.putf(":%04lld-%02lld-%02lldT%02lld:%02lld:%02lld%s%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60),
                  east >= 0 ? "+" : "-", static_cast<long long>(off / 3600),
                  static_cast<long long>(off % 3600 / 60));
}

bool put_item(writer &w, const m3u8_item *item) {
    // A segment read from a bare URL line has no tag text: it is written as a regular entry, so
    // that the text reads back as the same one segment (":0," alone would become a URL itself).
    if (item->tag == M3U8_TAG_EXTINF && item->tag_text.len == 0) {
        if (!w.put("#EXTINF")) return false;
    } else if (!w.put(item->tag_text)) {
        return false;
    }
    switch (item->tag) {
        case M3U8_TAG_EXTINF:
            // The comma is written even without a title, because read_inf takes a value with no
            // comma as duration 0.
            return w.putf(":%" PRId64 ",", item->num) && w.put(item->title);
        case M3U8_TAG_EXT_X_TARGETDURATION:
        case M3U8_TAG_EXT_X_MEDIA_SEQUENCE:
            return w.putf(":%" PRId64, item->num);
        case M3U8_TAG_EXT_X_PROGRAM_DATE_TIME:
            return put_date_time(w, item->num);
        case M3U8_TAG_EXT_X_STREAM_INF:
            // The line is rebuilt from the parsed fields and not from value_text, so a changed num
            // or bandwidth reaches the output.
            if (!w.putf(":PROGRAM-ID=%" PRId64 ",BANDWIDTH=%" PRIu64, item->num, item->bandwidth))
                return false;
            // The quotes keep a list such as "avc1.42e01e,mp4a.40.2" in one piece when it is read
            // back.
            if (item->codecs.len) return w.put(",CODECS=\"") && w.put(item->codecs) && w.put("\"");
            return true;
        default:
            // Other tags get their value back as it was read. A blank line has neither tag nor
            // value and writes nothing.
            if (item->value_text.len) return w.put(":") && w.put(item->value_text);
            return true;
    }
}

// An upper bound of the encoded size of a list (numbers at their widest).
int64_t encode_size_bound(const m3u8_list *list) {
    if (!list->items) return 0;
    int64_t total = 0;
    const m3u8_item *it = list->items;
    do {
        // The 2 is the line break before the URL, counted even when there is none.
        int64_t n = static_cast<int64_t>(it->tag_text.len + it->url.len) + 2;
        switch (it->tag) {
            case M3U8_TAG_EXTINF:
                // A 64-bit number takes up to 20 characters with its sign; with ':' and ',' that
                // is 22, within the 23 allowed. The 7 is "#EXTINF", which put_item adds when the
                // tag text is empty.
                n += static_cast<int64_t>(it->title.len) + 23 + (it->tag_text.len ? 0 : 7);
                break;
            case M3U8_TAG_EXT_X_TARGETDURATION:
            case M3U8_TAG_EXT_X_MEDIA_SEQUENCE:
                // One ':' and up to 20 characters of number.
                n += 21;
                break;
            case M3U8_TAG_EXT_X_PROGRAM_DATE_TIME:
                // With a four-digit year the text has 26 characters; the rest leaves room for
                // longer years.
                n += 48;
                break;
            case M3U8_TAG_EXT_X_STREAM_INF:
                // ":PROGRAM-ID=" and ",BANDWIDTH=" take 12 + 11 characters and the two numbers at
                // most 20 each, 63 in all. The codecs add 10 for their name, the comma, '=' and
                // both quotes.
                n += 64 + (it->codecs.len ? static_cast<int64_t>(it->codecs.len) + 10 : 0);
                break;
            default:
                n += it->value_text.len ? static_cast<int64_t>(it->value_text.len) + 1 : 0;
                break;
        }
        // Two more for the line break that separates items.
        total += n + 2;
        it = it->next;
    } while (it != list->items);
    return total;
}

// A leading slash of either kind or a drive letter counts, on any platform: "c:\a.ts" is absolute,
// "seg/1.ts" is not.
bool is_absolute(const char *u, int64_t len) {
    if (len >= 1 && (u[0] == '/' || u[0] == '\\')) return true;
    return len >= 2 && ((u[0] >= 'a' && u[0] <= 'z') || (u[0] >= 'A' && u[0] <= 'Z')) && u[1] == ':';
}

// Device and inode name the file itself, so a cycle is found even when the same file is reached by
// differently spelled paths.
struct file_id {
    dev_t dev;
    ino_t ino;
};

// On false *out is left as it was, so the caller must not compare it.
bool file_id_of(const char *path, file_id *out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *out = {st.st_dev, st.st_ino};
    return true;
}

// One top-level load: the files being loaded on the way down and the child lists still allowed.
struct load_ctx {
    // Holds the ancestors of the list being loaded and not every file seen, so two siblings may
    // name the same child.
    std::vector<file_id> chain;
    // Shared by all levels of one load and never given back when a child is done.
    int64_t children_left = M3U8_LOAD_CHILDREN_MAX;
};

// Loads one file and then, if asked, its children by calling itself. The result has no parent yet;
// the caller sets it.
m3u8_list *list_load(const char *file, int64_t recursion, load_ctx &ctx) {
    int64_t len = 0;
    char *data = file_load(file, &len, 0);
    m3u8_list *list = data ? m3u8_list_decode(len, data) : nullptr;
    // The file buffer can go at once because the items hold their own copies of the text.
    if (data) file_unload(data);
    // A file that cannot be read and one that cannot be decoded both end here.
    if (!list) {
        MLOG_T(1, "err: m3u8_list_load(file[%s], recursion[%ld]) failed when load file content. %s:%d\n",
               file, static_cast<long>(recursion), M3U8_AT);
        return nullptr;
    }
    const char *slash = nullptr;
    for (const char *p = file; *p; ++p)
        if (*p == '/' || *p == '\\') slash = p;
    // The prefix keeps its slash: for "a/b/x.m3u8" it is the 4 characters "a/b/". Without a slash
    // it is 0 and URLs are taken as they stand.
    const int64_t prefix_len = slash ? slash - file + 1 : 0;

    // No null check is needed: decoding succeeds just for text that starts with "#EXTM3U", so
    // there is at least one item.
    m3u8_item *it = list->items;
    do {
        // Segments get their path whether or not children are loaded. A failure is logged and the
        // load goes on.
        if (it->tag == M3U8_TAG_EXTINF && it->url.len) {
            if (m3u8__path_get(&it->path, prefix_len, file, static_cast<int64_t>(it->url.len),
                               it->url.data) != 0)
                MLOG_T(1,
                       "err: m3u8_list_load(file[%s], recursion[%ld]) failed when save path for "
                       "x-stream-inf[%s]. %s:%d\n",
                       file, static_cast<long>(recursion), it->url.data, M3U8_AT);
        } else if (recursion && it->tag == M3U8_TAG_EXT_X_STREAM_INF && it->url.len) {
            bool ok = m3u8__path_get(&it->path, prefix_len, file, static_cast<int64_t>(it->url.len),
                                     it->url.data) == 0;
            if (ok) {
                // A child that is already being loaded above (a cycle), nested too deep, or past
                // the budget of the whole load (lists naming the same children many times over)
                // is refused: each would make the load run without end.
                file_id id{};
                // When the file cannot be identified, the cycle test is skipped and nothing is
                // pushed, but depth and budget still apply.
                const bool known = file_id_of(it->path.data, &id);
                bool refused =
                    ctx.chain.size() >= static_cast<size_t>(M3U8_LOAD_DEPTH_MAX) || ctx.children_left <= 0;
                for (const file_id &c : ctx.chain)
                    refused = refused || (known && c.dev == id.dev && c.ino == id.ino);
                ok = false;
                if (!refused) {
                    // Charged before the attempt, so a child that fails to load uses up budget
                    // too.
                    --ctx.children_left;
                    // Pushed before descending and popped right after, so that deeper levels see
                    // this file as an ancestor while later siblings do not.
                    if (known) ctx.chain.push_back(id);
                    // recursion is passed on unchanged: it is an on/off switch, and the depth
                    // limit comes from the chain.
                    it->child = list_load(it->path.data, recursion, ctx);
                    if (known) ctx.chain.pop_back();
                    ok = it->child != nullptr;
                }
                // The back link lets m3u8_list_destroy unhook a child that is destroyed on its
                // own.
                if (ok) it->child->parent = it;
            }
            // A child that fails does not fail its parent: the entry stays, its child is null, and
            // the walks pass over it.
            if (!ok)
                MLOG_T(1,
                       "err: m3u8_list_load(file[%s], recursion[%ld]) failed when load x-stream-inf[%s]. "
                       "%s:%d\n",
                       file, static_cast<long>(recursion), it->url.data, M3U8_AT);
        }
        it = it->next;
    } while (it != list->items);
    return list;
}

// Walk by absolute time over one list; `sum` gets this list's position sum when nothing is found.
m3u8_item *seek_time(m3u8_list *list, int64_t t_pos, int64_t d, int64_t *sum_out, int64_t *item_time,
                     int64_t *item_pos) {
    // d is the absolute start time of the next segment. A list with its own date restarts it;
    // otherwise the value handed down by the parent applies.
    const int64_t c = list->x_program_date_time ? list->x_program_date_time->num : 0;
    if (c != 0) d = c;
    int64_t sum = 0;
    if (m3u8_item *it = list->items) {
        do {
            if (it->tag == M3U8_TAG_EXT_X_STREAM_INF && it->child) {
                int64_t child_sum = 0, t = 0, p = 0;
                if (m3u8_item *r = seek_time(it->child, t_pos, d, &child_sum, &t, &p)) {
                    *item_time = t;
                    *item_pos = c == 0 ? sum : 0;
                    return r;
                }
                // Positions add up just in a list without its own date; with one, sum stays 0.
                if (c == 0) sum = add_wrap(sum, child_sum);
            } else if (it->tag == M3U8_TAG_EXTINF && it->url.len) {
                const int64_t f = it->num;
                // Just the end is compared, so a time before the first segment also selects it.
                // With d = 1000 and f = 10, both 990 and 1005 match, while 1010 moves on to the
                // next segment.
                if (d != 0 && t_pos < add_wrap(d, f)) {
                    *item_time = d;
                    *item_pos = c == 0 ? sum : 0;
                    return it;
                }
                d = add_wrap(d, f);
                if (c == 0) sum = add_wrap(sum, f);
            }
            it = it->next;
        } while (it != list->items);
    }
    *sum_out = sum;
    // With no match the sum lets the parent list count this child's length in its own position.
    return nullptr;
}

// *p is the running position and *q the running time. Both go through the recursion by pointer, so
// counting carries on from a child to the entries after it.
m3u8_item *seek_duration(m3u8_list *list, int64_t pos, int64_t *p, int64_t *q) {
    m3u8_item *it = list->items;
    if (!it) return nullptr;
    do {
        if (it->tag == M3U8_TAG_EXTINF && it->url.len) {
            const int64_t f = it->num;
            // The range includes its start and excludes its end. With two segments of 10 and pos =
            // 12, the first covers 0 to 9, *p becomes 10 and the second matches; a segment of
            // length 0 never does.
            if (*p <= pos && pos < add_wrap(*p, f)) return it;
            *p = add_wrap(*p, f);
            *q = add_wrap(*q, f);
        } else if (it->tag == M3U8_TAG_EXT_X_STREAM_INF && it->url.len && it->child) {
            const m3u8_item *pdt = it->child->x_program_date_time;
            // A child with its own date restarts the clock, while the position runs on.
            if (pdt && pdt->num != 0) *q = pdt->num;
            if (m3u8_item *r = seek_duration(it->child, pos, p, q)) return r;
        }
        it = it->next;
    } while (it != list->items);
    return nullptr;
}

// From `start` to the end of `list` (start null: nothing to walk).
m3u8_item *next_walk(m3u8_list *list, m3u8_item *start, int64_t *t) {
    // Turns null when the next item would be the head again, because the walk may begin in the
    // middle of the ring.
    for (m3u8_item *it = start; it; it = it->next == list->items ? nullptr : it->next) {
        if (it->tag == M3U8_TAG_EXTINF && it->url.len) return it;
        if (it->tag == M3U8_TAG_EXT_X_STREAM_INF && it->url.len && it->child) {
            const m3u8_item *pdt = it->child->x_program_date_time;
            // A child with its own start date replaces the time reached so far, so the caller gets
            // the start of that child's first segment.
            if (pdt && pdt->num != 0) *t = pdt->num;
            if (m3u8_item *r = next_walk(it->child, it->child->items, t)) return r;
        }
    }
    return nullptr;
}

}  // namespace

// Reads by fixed column without checking the separators, and returns seconds since 1970 in UTC.
int64_t m3u8__date_time_read(const char *text, int64_t len) {
    // Null is treated as an empty text, so each field takes its default.
    if (!text || len < 0) len = 0;
    // A field the text is too short for or that is not a number stays at the calendar record's
    // zero: year 1900, January, day 0, 00:00:00; the conversion normalises what is out of range.
    int64_t v = 0;
    const int64_t year = date_field(text, len, 0, 4, &v) ? v : 1900;
    const int64_t mon0 = date_field(text, len, 5, 2, &v) ? v - 1 : 0;
    const int64_t day = date_field(text, len, 8, 2, &v) ? v : 0;
    const int64_t hour = date_field(text, len, 11, 2, &v) ? v : 0;
    const int64_t min = date_field(text, len, 14, 2, &v) ? v : 0;
    const int64_t sec = date_field(text, len, 17, 2, &v) ? v : 0;
    // A month outside 1 to 12 is carried into the year: month 13 of 2023 becomes January 2024, and
    // month 0 becomes December 2022.
    const int64_t y = year + floor_div(mon0, 12);
    const int64_t m = mon0 - floor_div(mon0, 12) * 12 + 1;
    // The day is added after the conversion of the first of the month, so day 0 is the last day of
    // the month before and January 32 is February 1.
    int64_t t = (days_from_civil(y, m, 1) + day - 1) * 86400 + hour * 3600 + min * 60 + sec;
    // An offset needs its sign at column 19 and two hour digits, 22 characters in all. A shorter
    // text, such as one ending in "Z", is taken as UTC.
    if (len >= 22) {
        const int64_t oh = date_field(text, len, 20, 2, &v) ? v : 0;
        const int64_t om = len >= 25 && date_field(text, len, 23, 2, &v) ? v : 0;
        const int64_t off = oh * 3600 + om * 60;
        // A place ahead of UTC shows a later clock, so its offset is subtracted: 08:00:00 with
        // +08:00 gives 28800 - 28800 = 0. Any sign other than '-' counts as '+'.
        t = text[19] == '-' ? t + off : t - off;
    }
    return t;
}

// Plain joining by length: "a/b/" and "1.ts" give "a/b/1.ts". The parent must bring its own
// trailing slash, and ".." is not resolved.
int64_t m3u8__path_get(len_str *out, int64_t parent_len, const char *parent, int64_t item_len,
                       const char *item) {
    // A pointer may be null just when its length is 0.
    if (!out || parent_len < 0 || item_len < 0 || (parent_len && !parent) || (item_len && !item)) return -1;
    // An absolute item replaces the parent, and without a parent there is nothing to join.
    if (parent_len == 0 || is_absolute(item, item_len))
        return len_str_dup(out, static_cast<uint64_t>(item_len), item);
    char *joined = static_cast<char *>(std::malloc(static_cast<size_t>(parent_len + item_len) + 1));
    if (!joined) {
        const head64 ph = head(parent, parent_len), ih = head(item, item_len);
        MLOG_T(1,
               "err: m3u8__path_get(parent_len[%ld], parent[%p{%*.*s}], item_len[%ld], item[%p{%*.*s}]) "
               "failed when "
               "malloc(). %s:%d\n",
               static_cast<long>(parent_len), parent, HEAD(ph), static_cast<long>(item_len), item, HEAD(ih),
               M3U8_AT);
        return -1;
    }
    std::memcpy(joined, parent, static_cast<size_t>(parent_len));
    if (item_len) std::memcpy(joined + parent_len, item, static_cast<size_t>(item_len));
    // The joined buffer has no terminator, so its length is passed along. list_load later uses the
    // stored path as a C string and relies on the copy being terminated.
    const int64_t r = len_str_dup(out, static_cast<uint64_t>(parent_len + item_len), joined);
    std::free(joined);
    return r;
}

// Takes one line without its line break. Returns 0, -1 for bad arguments or no memory for the
// item, -2 when a text cannot be copied and -3 when a value cannot be parsed; no item is added on
// failure.
int64_t m3u8__push_line(m3u8_list *list, const char *line, int64_t line_len) {
    if (!list || line_len < 0 || (line_len && !line)) return -1;
    const head64 lh = head(line, line_len);
// `what` is pasted into the format string, so it has to be a string literal.
#define PUSH_FAIL(what)                                                                                     \
    MLOG_T(1,                                                                                               \
           "err: m3u8__push_line(list[%p], line[%p{%*.*s}], line_line[%ld]) failed when " what ". %s:%d\n", \
           static_cast<void *>(list), line, HEAD(lh), static_cast<long>(line_len), M3U8_AT)

    // A URL line completes the entry right before it, and just the last item is looked at. With
    // another tag or a blank line in between, the URL becomes a segment of its own.
    if (line_len > 0 && line[0] != '#' && list->items) {
        m3u8_item *last = list->items->prev;
        // An entry takes one URL; a second URL line after it starts a new segment.
        if ((last->tag == M3U8_TAG_EXTINF || last->tag == M3U8_TAG_EXT_X_STREAM_INF) && last->url.len == 0) {
            if (len_str_dup(&last->url, static_cast<uint64_t>(line_len), line) != 0) {
                PUSH_FAIL("save url");
                return -2;
            }
            return 0;
        }
    }

    // A blank line stays an item of this tag, so it is still there when the list is written.
    m3u8_item *item = item_new(M3U8_TAG_EMPTY);
    if (!item) {
        MLOG_T(1,
               "err: m3u8__push_line(list[%p], line[%p{%*.*s}], line_line[%ld]) failed when calloc(%d) item. "
               "%s:%d\n",
               static_cast<void *>(list), line, HEAD(lh), static_cast<long>(line_len),
               static_cast<int>(sizeof(m3u8_item)), M3U8_AT);
        return -1;
    }
    if (line_len > 0 && line[0] == '#') {
        const char *colon = static_cast<const char *>(std::memchr(line, ':', static_cast<size_t>(line_len)));
        // The split is at the first ':', so the colons of a time stay in the value. "#EXTINF:10,a"
        // has 12 characters: 7 for the tag and 12 - 7 - 1 = 4 for "10,a".
        const int64_t tag_len = colon ? colon - line : line_len;
        item->tag = tag_code(line, tag_len);
        const int64_t value_len = colon ? line_len - tag_len - 1 : 0;
        if (len_str_dup(&item->tag_text, static_cast<uint64_t>(tag_len), line) != 0 ||
            (value_len > 0 &&
             len_str_dup(&item->value_text, static_cast<uint64_t>(value_len), colon + 1) != 0)) {
            PUSH_FAIL("save desc");
            item_discard(item);
            return -2;
        }
    } else if (line_len > 0) {
        // A bare URL is a segment of duration 0, and its empty tag text is how put_item recognises
        // it later.
        item->tag = M3U8_TAG_EXTINF;
        if (len_str_dup(&item->url, static_cast<uint64_t>(line_len), line) != 0) {
            PUSH_FAIL("save url");
            item_discard(item);
            return -2;
        }
    }

    // A tag without a value keeps num 0 and is not an error.
    if (item->value_text.len) {
        const char *v = item->value_text.data;
        const int64_t vl = static_cast<int64_t>(item->value_text.len);
        int64_t rc = 0;
        switch (item->tag) {
            case M3U8_TAG_EXTINF:
                rc = read_inf(item, v, vl);
                break;
            case M3U8_TAG_EXT_X_TARGETDURATION:
            case M3U8_TAG_EXT_X_MEDIA_SEQUENCE:
                rc = pack_str2long(v, v + vl, &item->num);
                break;
            case M3U8_TAG_EXT_X_PROGRAM_DATE_TIME:
                item->num = m3u8__date_time_read(v, vl);
                break;
            case M3U8_TAG_EXT_X_STREAM_INF:
                rc = read_stream_inf(item, v, vl);
                break;
            default:
                break;
        }
        if (rc != 0) {
            PUSH_FAIL("save inf desc");
            item_discard(item);
            return -3;
        }
    }
#undef PUSH_FAIL
    // Linking comes last, so that each failure above can simply discard the item without unlinking
    // it.
    item_attach(list, item);
    return 0;
}

// Works by length, so the text needs no terminator. One bad line fails the whole playlist.
m3u8_list *m3u8_list_decode(int64_t text_len, const char *text) {
    const head64 th = head(text, text_len);
    if (!text || text_len < 7 || std::memcmp(text, "#EXTM3U", 7) != 0) {
        MLOG_T(1,
               "err: m3u8_list_decode(text_len[%ld], text[%p{%*.*s}]) failed with invalid text, must start "
               "with\"#EXTM3U\" %s:%d\n",
               static_cast<long>(text_len), text, HEAD(th), M3U8_AT);
        return nullptr;
    }
    auto *list = static_cast<m3u8_list *>(std::calloc(1, sizeof(m3u8_list)));
    if (!list) {
        MLOG_T(1, "err: m3u8_list_decode(text_len[%ld], text[%p{%*.*s}]) failed when calloc(%d). %s:%d\n",
               static_cast<long>(text_len), text, HEAD(th), static_cast<int>(sizeof(m3u8_list)), M3U8_AT);
        return nullptr;
    }
    const char *p = text, *end = text + text_len;
    // The text after the last '\n' is a line just when it is not empty, so a final line break adds
    // no blank item.
    while (p < end) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *le = lf ? lf : end;
        // le > p keeps an empty line from looking at the byte before it. A '\r' at the end of a
        // last line without '\n' is kept.
        if (lf && le > p && le[-1] == '\r') --le;
        if (m3u8__push_line(list, p, le - p) != 0) {
            MLOG_T(
                1,
                "err: m3u8_list_decode(text_len[%ld], text[%p{%*.*s}]) failed when m3u8__push_line() %s:%d\n",
                static_cast<long>(text_len), text, HEAD(th), M3U8_AT);
            // Also frees the items built from the lines before the failing one.
            m3u8_list_destroy(list);
            return nullptr;
        }
        p = lf ? lf + 1 : end;
    }
    return list;
}

// Returns the number of bytes written without the terminator, 0 for an empty list, or a negative
// code. After -2 or -3 the buffer holds a partial text.
int64_t m3u8_list_encode(m3u8_list *list, int64_t buf_size, char *buf) {
    if (!list || !buf || buf_size <= 0) {
        MLOG_T(1,
               "err: m3u8_list_encode(list[%p], buf_size[%ld], buf[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(list), static_cast<long>(buf_size), static_cast<void *>(buf), M3U8_AT);
        return -1;
    }
    writer w{buf, buf_size, 0};
    if (m3u8_item *it = list->items) {
        do {
            // The break goes before each item but the first, so the text does not end with one.
            if ((it != list->items && !w.put("\r\n", 2)) || !put_item(w, it)) {
                MLOG_T(1,
                       "err: m3u8_list_encode(list[%p], buf_size[%ld], buf[%p]) failed when save [%s] buffer "
                       "overflow. %s:%d\n",
                       static_cast<void *>(list), static_cast<long>(buf_size), static_cast<void *>(buf),
                       text_or_empty(it->tag_text), M3U8_AT);
                return -3;
            }
            if (it->url.len && (!w.put("\r\n", 2) || !w.put(it->url))) {
                MLOG_T(1,
                       "err: m3u8_list_encode(list[%p], buf_size[%ld], buf[%p]) failed when save url of [%s] "
                       "buffer "
                       "overflow. %s:%d\n",
                       static_cast<void *>(list), static_cast<long>(buf_size), static_cast<void *>(buf),
                       text_or_empty(it->tag_text), M3U8_AT);
                return -2;
            }
            it = it->next;
        } while (it != list->items);
    }
    // A text that fills the buffer exactly still succeeds but has no terminator, so callers should
    // go by the returned length.
    if (w.pos < buf_size) buf[w.pos] = 0;
    return w.pos;
}

// A recursion of 0 loads just this file; any other value loads child lists too.
m3u8_list *m3u8_list_load(const char *file, int64_t recursion) {
    if (!file || !*file) {
        MLOG_T(1, "err: m3u8_list_load(file[%s], recursion[%ld]) failed when load file content. %s:%d\n",
               file ? file : "", static_cast<long>(recursion), M3U8_AT);
        return nullptr;
    }
    load_ctx ctx;
    file_id id{};
    // The top file goes on the chain first, so a child that names it again is refused as a cycle.
    if (file_id_of(file, &id)) ctx.chain.push_back(id);
    return list_load(file, recursion, ctx);
}

int64_t m3u8_list_save(m3u8_list *list, const char *file) {
#define SAVE_FAIL(step)                                                            \
    MLOG_T(1, "err: m3u8_list_save(list[%p], file[%s]) failed when %s(). %s:%d\n", \
           static_cast<void *>(list), file, step, M3U8_AT)
    if (!list || !file || !*file) {
        MLOG_T(1, "err: m3u8_list_save(list[%p], file[%s]) failed with invalid param. %s:%d\n",
               static_cast<void *>(list), file ? file : "", M3U8_AT);
        return -1;
    }
    // An empty list has a bound of 0 and is refused, so no empty file is written.
    const int64_t bound = encode_size_bound(list);
    if (bound <= 0) {
        SAVE_FAIL("m3u8_list_encode_get_buf_size");
        return -1;
    }
    // The 32 extra bytes leave room for the terminator.
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(bound + 32)));
    if (!buf) {
        SAVE_FAIL("malloc");
        return -1;
    }
    const int64_t len = m3u8_list_encode(list, bound + 32, buf);
    if (len < 0) {
        SAVE_FAIL("m3u8_list_encode");
        std::free(buf);
        return -1;
    }
    // Writes the real length, neither the bound nor the terminator.
    const int64_t rc = file_save(file, buf, len, 0);
    std::free(buf);
    if (rc != 0) {
        SAVE_FAIL("file_save");
        return -1;
    }
#undef SAVE_FAIL
    return 0;
}

// Each parameter that is 0 leaves its line out.
m3u8_list *m3u8_list_create(int64_t x_target_duration, int64_t x_media_sequence,
                            int64_t x_program_date_time) {
    auto *list = static_cast<m3u8_list *>(std::calloc(1, sizeof(m3u8_list)));
    // Array order is file order: "#EXTM3U" has to stay first, or m3u8_list_decode would reject the
    // saved text.
    struct line {
        bool wanted;
        uint32_t tag;
        const char *text;
        int64_t num;
    } lines[] = {
        {true, M3U8_TAG_EXTM3U, "#EXTM3U", 0},
        {x_target_duration != 0, M3U8_TAG_EXT_X_TARGETDURATION, "#EXT-X-TARGETDURATION", x_target_duration},
        {x_media_sequence != 0, M3U8_TAG_EXT_X_MEDIA_SEQUENCE, "#EXT-X-MEDIA-SEQUENCE", x_media_sequence},
        {x_program_date_time != 0, M3U8_TAG_EXT_X_PROGRAM_DATE_TIME, "#EXT-X-PROGRAM-DATE-TIME",
         x_program_date_time},
    };
    bool ok = list != nullptr;
    for (const line &l : lines) {
        // After a failure the remaining rounds do nothing, and all cleanup happens once below.
        if (!ok || !l.wanted) continue;
        m3u8_item *item = item_new(l.tag);
        if (!item || len_str_dup(&item->tag_text, std::strlen(l.text), l.text) != 0) {
            if (item) item_discard(item);
            ok = false;
            continue;
        }
        // The value text stays empty; put_item writes these lines from num.
        item->num = l.num;
        item_attach(list, item);
    }
    if (!ok) {
        MLOG_T(1,
               "err: m3u8_list_create(x_target_duration[%ld], x_media_sequence[%ld], "
               "x_program_date_time[%lld]) failed "
               "when malloc(). %s:%d\n",
               static_cast<long>(x_target_duration), static_cast<long>(x_media_sequence),
               static_cast<long long>(x_program_date_time), M3U8_AT);
        if (list) m3u8_list_destroy(list);
        return nullptr;
    }
    return list;
}

// Unlinks first and frees last, so the list never points at released memory. The item's child list
// goes with it.
int64_t m3u8_item_destroy(m3u8_item *item) {
    if (!item) {
        MLOG_T(1, "err: m3u8_item_destroy(item[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(item), M3U8_AT);
        return -1;
    }
    // An item without an owner is in no ring and no count, so there is nothing to undo.
    if (m3u8_list *list = item->owner) {
        ring_remove(list->items, item, false);
        --list->item_counts;
        // The tag picks the kind ring and count to undo, so it must not change after item_attach.
        if (item->tag == M3U8_TAG_EXTINF) {
            ring_remove(list->segs, item, true);
            --list->seg_counts;
        } else if (item->tag == M3U8_TAG_EXT_X_STREAM_INF) {
            ring_remove(list->lists, item, true);
            --list->list_counts;
        }
        // A slot that pointed at this item becomes null; a later duplicate header is not moved
        // into it.
        for (m3u8_item **slot :
             {&list->x_m3u, &list->x_media_sequence, &list->x_target_duration, &list->x_program_date_time})
            if (*slot == item) *slot = nullptr;
    }
    if (item->child) {
        // Cutting the back link first keeps the child's destruction from reaching back into this
        // item.
        item->child->parent = nullptr;
        m3u8_list_destroy(item->child);
        item->child = nullptr;
    }
    item_discard(item);
    return 0;
}

// Destroys the items with their children, then the list. Pointers to any of them are invalid
// afterwards.
int64_t m3u8_list_destroy(m3u8_list *list) {
    if (!list) {
        MLOG_T(1, "err: m3u8_list_destroy(list[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(list), M3U8_AT);
        return -1;
    }
    if (list->parent) {
        // A child destroyed on its own is unhooked from its entry, so that destroying the parent
        // later does not free it twice.
        if (list->parent->child == list) list->parent->child = nullptr;
        list->parent = nullptr;
    }
    while (list->items) m3u8_item_destroy(list->items);
    std::free(list);
    return 0;
}

// Appends a segment and returns it, still owned by the list; m3u8_item_destroy removes it. The
// resolved path is not set here.
m3u8_item *m3u8_list_add_seg(m3u8_list *list, int64_t duration, int64_t title_len, const char *title,
                             int64_t url_len, const char *url) {
    // These clamped lengths serve the log line, which must cope with the very arguments being
    // refused.
    const int64_t tl = title && title_len > 0 ? title_len : 0;
    const int64_t ul = url && url_len > 0 ? url_len : 0;
#define ADD_SEG_LOG(what)                                                                                 \
    MLOG_T(1,                                                                                             \
           "err: m3u8_list_add_seg(list[%p], duration[%ld], title_len[%ld], title[%*.*s], url_len[%ld], " \
           "url[%*.*s]) "                                                                                 \
           "failed " what ". %s:%d\n",                                                                    \
           static_cast<void *>(list), static_cast<long>(duration), static_cast<long>(title_len),          \
           static_cast<int>(tl), static_cast<int>(tl), tl ? title : "", static_cast<long>(url_len),       \
           static_cast<int>(ul), static_cast<int>(ul), ul ? url : "", M3U8_AT)
    // Line breaks are refused because the written entry would read back as several lines. The
    // negative length tests come before the searches that use the lengths.
    if (!list || duration == 0 || url_len <= 0 || !url || title_len < 0 || (title_len && !title) ||
        has_line_break(url, url_len) || has_line_break(title, title_len)) {
        ADD_SEG_LOG("with invalid param");
        return nullptr;
    }
    m3u8_item *item = item_new(M3U8_TAG_EXTINF);
    if (!item || len_str_dup(&item->tag_text, 7, "#EXTINF") != 0 ||
        (title_len && len_str_dup(&item->title, static_cast<uint64_t>(title_len), title) != 0) ||
        len_str_dup(&item->url, static_cast<uint64_t>(url_len), url) != 0) {
        ADD_SEG_LOG("when save string");
        if (item) item_discard(item);
        return nullptr;
    }
#undef ADD_SEG_LOG
    item->num = duration;
    item_attach(list, item);
    return item;
}

// Appends a stream entry with no child attached; the list keeps ownership of the returned item.
m3u8_item *m3u8_list_add_list(m3u8_list *list, int64_t program_id, uint64_t band_width, int64_t codecs_len,
                              const char *codecs, int64_t url_len, const char *url) {
    const int64_t cl = codecs && codecs_len > 0 ? codecs_len : 0;
    const int64_t ul = url && url_len > 0 ? url_len : 0;
#define ADD_LIST_LOG(what)                                                                                  \
    MLOG_T(                                                                                                 \
        1,                                                                                                  \
        "err: m3u8_list_add_list(list[%p{parent[%p]}], program_id[%ld], band_width[%ld], codecs_len[%ld], " \
        "codecs[%*.*s], url_len[%ld], url[%*.*s]) failed " what ". %s:%d\n",                                \
        static_cast<void *>(list), list ? static_cast<void *>(list->parent) : nullptr,                      \
        static_cast<long>(program_id), static_cast<long>(band_width), static_cast<long>(codecs_len),        \
        static_cast<int>(cl), static_cast<int>(cl), cl ? codecs : "", static_cast<long>(url_len),           \
        static_cast<int>(ul), static_cast<int>(ul), ul ? url : "", M3U8_AT)
    // A list that is itself a child takes no stream entries. A quote in the codecs is refused
    // because put_item writes them between quotes, and reading would stop at the first one.
    if (!list || list->parent || band_width == 0 || url_len <= 0 || !url || codecs_len < 0 ||
        (codecs_len && !codecs) || has_line_break(url, url_len) || has_line_break(codecs, codecs_len) ||
        (codecs_len && std::memchr(codecs, '"', static_cast<size_t>(codecs_len)))) {
        ADD_LIST_LOG("with invalid param");
        return nullptr;
    }
    m3u8_item *item = item_new(M3U8_TAG_EXT_X_STREAM_INF);
    static const char k_tag[] = "#EXT-X-STREAM-INF";
    // sizeof counts the terminator, hence the -1.
    if (!item || len_str_dup(&item->tag_text, sizeof k_tag - 1, k_tag) != 0 ||
        (codecs_len && len_str_dup(&item->codecs, static_cast<uint64_t>(codecs_len), codecs) != 0) ||
        len_str_dup(&item->url, static_cast<uint64_t>(url_len), url) != 0) {
        ADD_LIST_LOG("when save string");
        if (item) item_discard(item);
        return nullptr;
    }
#undef ADD_LIST_LOG
    item->num = program_id;
    item->bandwidth = band_width;
    item_attach(list, item);
    return item;
}

// item_time is required and item_pos optional; neither is written when nothing is found.
m3u8_item *m3u8_list_seek_by_time(m3u8_list *list, int64_t t_pos, int64_t *item_time, int64_t *item_pos) {
    if (!list || !item_time) {
        MLOG_T(1,
               "err: m3u8_list_seek_by_time(list[%p], t_pos[%ld], item_time[%p], item_pos[%p]) failed with "
               "invalid "
               "param. %s:%d\n",
               static_cast<void *>(list), static_cast<long>(t_pos), static_cast<void *>(item_time),
               static_cast<void *>(item_pos), M3U8_AT);
        return nullptr;
    }
    int64_t sum = 0, t = 0, p = 0;
    // The walk starts with time 0, and the list's own program date replaces it if there is one.
    m3u8_item *r = seek_time(list, t_pos, 0, &sum, &t, &p);
    if (r) {
        *item_time = t;
        if (item_pos) *item_pos = p;
    }
    return r;
}

// *item_pos is input and output: going in, the position where this list begins; coming out, the
// start of the segment found.
m3u8_item *m3u8_list_seek_by_duration(m3u8_list *list, int64_t pos, int64_t *item_time, int64_t *item_pos) {
    if (!list || !item_pos) {
        MLOG_T(1,
               "err: m3u8_list_seek_by_duration(list[%p], pos[%ld], item_time[%p], item_pos[%p]) failed with "
               "invalid "
               "param. %s:%d\n",
               static_cast<void *>(list), static_cast<long>(pos), static_cast<void *>(item_time),
               static_cast<void *>(item_pos), M3U8_AT);
        return nullptr;
    }
    // On a miss the position is still written back and is then the end of the list: three segments
    // of 10 from 0 with pos = 35 leave 30. That value can be passed on as the start of a following
    // list.
    int64_t p = *item_pos, q = 0;
    m3u8_item *r = seek_duration(list, pos, &p, &q);
    *item_pos = p;
    if (r && item_time) *item_time = q;
    return r;
}

// Call first with prev null, then with each returned item and the same two variables, which carry
// the running time and position between calls.
m3u8_item *m3u8_list_next(m3u8_list *list, m3u8_item *prev, int64_t *prev_time, int64_t *prev_duration) {
    // prev must still be linked into a list, since its owner and next link steer the walk.
    if (!list || (prev && !prev->owner)) {
        MLOG_T(1,
               "err: m3u8_list_next(list[%p], prev[%p{%s}], prev_time[%p{%ld}], prev_duration[%p{%ld}]) "
               "failed with "
               "invalid param. %s:%d\n",
               static_cast<void *>(list), static_cast<void *>(prev),
               prev ? text_or_empty(prev->tag_text) : "", static_cast<void *>(prev_time),
               static_cast<long>(prev_time ? *prev_time : 0), static_cast<void *>(prev_duration),
               static_cast<long>(prev_duration ? *prev_duration : 0), M3U8_AT);
        return nullptr;
    }
    int64_t t = prev_time ? *prev_time : 0;
    int64_t p = prev_duration ? *prev_duration : 0;
    m3u8_item *r;
    if (prev) {
        // The variables hold the start of prev, so adding its length gives the start of what
        // follows: 1000 and a duration of 10 give 1010.
        t = add_wrap(t, prev->num);
        p = add_wrap(p, prev->num);
        // The walk goes on in the list that holds prev, which may be a child of `list`. At the end
        // of that list the result is null; it does not climb back to the parent.
        m3u8_list *own = prev->owner;
        r = next_walk(own, prev->next == own->items ? nullptr : prev->next, &t);
    } else {
        r = next_walk(list, list->items, &t);
    }
    // At the end the caller's variables keep the values of the last segment.
    if (r) {
        if (prev_time) *prev_time = t;
        if (prev_duration) *prev_duration = p;
    }
    return r;
}
