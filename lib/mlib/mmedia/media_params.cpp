// Parameter lists: a ring of key/value pairs with a text form of "key=value" lines.
//
// No lock: a list belongs to one thread at a time (the graph copies the list given to a channel).
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "mcore/pack_text.h"
#include "mmedia/media_internal.h"

PRINTF_EX_MODULE("lib.mlib.mmedia.media_channel")

namespace {

constexpr uint64_t kReplace = 1;
constexpr uint64_t kDecode = 2;

using pair_ring = media__ring<media_param, &media_param::prev, &media_param::next>;

// Line ends count as spaces here, so the text reader skips blank lines and the CR of a CR LF with
// the same test it uses for trimming.
bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// `n` is the length of `word` without its NUL. The lengths are compared first, so memcmp never
// reads past a shorter key: "nam" against "name" ends at 3 != 4.
bool key_is(const len_str &key, const char *word, uint64_t n) {
    return key.len == n && std::memcmp(key.data, word, n) == 0;
}

// Bytes are compared, not C strings, so a key may hold a NUL. Two empty keys are equal without
// their data pointers being read.
bool same_key(const len_str &a, const len_str &b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

bool params_live(const media_params *params) {
    return media___object_live(params, media_kind_params);
}

// Caps a length for printf, which takes field width and precision as int: 3000000000 becomes
// 2147483647 instead of turning negative.
int as_int(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

const char *or_empty(const char *s) {
    return s ? s : "";
}

// First pair from the head with the key (the head does not move).
media_param *find_first(media_params *params, const len_str &key) {
    // The ring has no end mark, so `counts` stops the walk; the null test covers an empty list.
    media_param *p = params->params;
    for (uint64_t i = 0; p && i < params->counts; ++i, p = p->next)
        if (same_key(p->key, key)) return p;
    return nullptr;
}

// Latest pair in ring order with the key (searched from the tail), or null.
media_param *find_last(media_params *params, const len_str &key) {
    if (!params->params) return nullptr;
    // In a ring the head's `prev` is the tail, so the walk starts at the newest end and goes
    // backwards.
    media_param *p = params->params->prev;
    for (uint64_t i = 0; i < params->counts; ++i, p = p->prev)
        if (same_key(p->key, key)) return p;
    return nullptr;
}

// Escapes of the text form: a backslash and 0, t, n, r, s or a second backslash. Any other
// backslash stays as it is (with the character after it).
uint64_t decode_escapes(const char *src, uint64_t len, char *dst) {
    // `n` never passes `i`, as an escape turns two bytes into one: `a\sb` (4 bytes) gives "a b"
    // (3). A buffer of `len` bytes is therefore enough for `dst`.
    uint64_t n = 0;
    for (uint64_t i = 0; i < len; ++i) {
        char c = src[i];
        // A backslash as the last byte has no partner to look at and is copied as it is.
        if (c == '\\' && i + 1 < len) {
            char d = 0;
            bool known = true;
            switch (src[i + 1]) {
                case '0':
                    d = '\0';
                    break;
                case 't':
                    d = '\t';
                    break;
                case 'n':
                    d = '\n';
                    break;
                case 'r':
                    d = '\r';
                    break;
                case 's':
                    d = ' ';
                    break;
                case '\\':
                    d = '\\';
                    break;
                default:
                    known = false;
            }
            if (known) {
                dst[n++] = d;
                // Skips the second character of the escape so that it is not read again: two
                // backslashes and an s give one backslash and an s, not a backslash and a space.
                ++i;
                continue;
            }
        }
        dst[n++] = c;
    }
    return n;
}

void unlink_pair(media_params *params, media_param *p) {
    // The pair leaves the ring before the searches below, which could otherwise find it again and
    // leave a cached entry pointing into freed memory.
    pair_ring::remove(params->params, p);
    --params->counts;
    // A cached entry follows the latest remaining pair of its key.
    if (params->name == &p->value) {
        media_param *o = find_last(params, MEDIA_LSTR("name"));
        params->name = o ? &o->value : nullptr;
    }
    if (params->src == &p->value) {
        media_param *o = find_last(params, MEDIA_LSTR("src"));
        params->src = o ? &o->value : nullptr;
    }
    media__free(p);
}

// Adds a pair (flags: kReplace drops the first pair with the key after adding; kDecode decodes
// the value's escapes). An empty value only removes. 0, or -1 when memory runs out (list
// unchanged).
int64_t params_set(media_params *params, const len_str &key, const len_str &value, uint64_t flags) {
    // The old pair is looked up before the new one is appended, so the search cannot return the
    // new pair. Only the first match is taken: with a=1 and a=2 in the list, setting a to 9 leaves
    // a=2 and a=9.
    media_param *old = (flags & kReplace) && params->counts ? find_first(params, key) : nullptr;
    if (value.len && value.data) {
        // Pair, key and value share one block, so a single free releases all of them. One of the
        // two extra bytes is the gap between key and value: for the key "name" the value starts at
        // text + 5.
        const uint64_t size = sizeof(media_param) + key.len + value.len + 2;
        auto *p = static_cast<media_param *>(media__alloc(size));
        if (!p) {
            MLOG_T(
                1,
                "err: media__params_set(params[%p], key[%p{%*.*s}], value[%p{%*.*s}], flag[%ld]) failed when "
                "malloc(%ld) param. %s:%d\n",
                static_cast<void *>(params), static_cast<void *>(key.data), as_int(key.len), as_int(key.len),
                or_empty(key.data), static_cast<void *>(value.data), as_int(value.len), as_int(value.len),
                or_empty(value.data), static_cast<long>(flags), static_cast<long>(size), MLOG_AT);
            return -1;
        }
        std::memcpy(p->text, key.data, key.len);
        p->key = len_str{key.len, p->text};
        char *v = p->text + key.len + 1;
        // The block is sized for the undecoded value; decoding can only shorten it, and `vlen`
        // then takes the real length.
        uint64_t vlen = value.len;
        if (flags & kDecode)
            vlen = decode_escapes(value.data, value.len, v);
        else
            std::memcpy(v, value.data, value.len);
        p->value = len_str{vlen, v};
        pair_ring::append(params->params, p);
        ++params->counts;
        // The cache points at the value inside the pair, so it has to move before that pair is
        // freed. Here it moves to the new pair, and removing the old one below then needs no
        // second search.
        if (key_is(key, "name", 4)) params->name = &p->value;
        if (key_is(key, "src", 3)) params->src = &p->value;
    }
    // The old pair goes last: a failed allocation has left it in place, and `key` or `value` may
    // point into it, which is harmless once their bytes are copied.
    if (old) unlink_pair(params, old);
    return 0;
}

// Reads the text form into the list, pairs appended without replacing. 0, or -1 when a pair
// cannot be added (the pairs before it stay).
int64_t params_update_by_desc(media_params *params, uint64_t len, const char *text) {
    // For a line `  key =  v\s ` the spaces around key and value are cut first and the escapes
    // decoded afterwards, giving "key" and "v ". A space at the edge of a value survives only when
    // written as `\s`.
    const char *p = text;
    const char *end = text + len;
    for (;;) {
        while (p < end && is_space(*p)) ++p;
        // Skipping spaces also crosses line ends, so reaching the end here means that no further
        // line has content.
        if (p == end) return 0;
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol) eol = end;
        const char *next = eol < end ? eol + 1 : end;
        const char *le = eol;
        while (le > p && is_space(le[-1])) --le;
        const char *line = p;
        // The position moves to the next line before any test, so each `continue` below makes
        // progress.
        p = next;
        // The shortest pair, such as "k=v", has three characters. The comment marks count only as
        // the first character after the leading spaces.
        if (le - line < 3 || *line == '#' || *line == ';') continue;
        const char *eq = static_cast<const char *>(std::memchr(line, '=', static_cast<size_t>(le - line)));
        // Only the first "=" splits, so "a = b = c" gives the key "a" and the value "b = c". A
        // line without "=" or without a key is passed over.
        if (!eq || eq == line) continue;
        const char *ke = eq;
        while (ke > line && is_space(ke[-1])) --ke;
        const char *vs = eq + 1;
        while (vs < le && is_space(*vs)) ++vs;
        // "k=" is skipped here, so a text cannot remove a pair that an earlier line has added.
        if (vs == le) continue;
        const len_str key{static_cast<uint64_t>(ke - line), const_cast<char *>(line)};
        const len_str value{static_cast<uint64_t>(le - vs), const_cast<char *>(vs)};
        // Without kReplace a repeated key is kept as a further pair, and the cached "name" or
        // "src" ends at the last one read.
        if (params_set(params, key, value, kDecode)) {
            const int head = as_int(std::min<uint64_t>(len, 16));
            MLOG_T(1,
                   "err: media___params_update_by_desc(params[%p], desc[%p{%*.*s}]) failed when "
                   "media__params_set(). %s:%d\r\n",
                   static_cast<void *>(params), static_cast<const void *>(text), head, head, text, MLOG_AT);
            return -1;
        }
    }
}

// Tag letters of a list for messages ("" when null).
struct tag_text {
    char s[5];
};
tag_text tag4(const void *obj) {
    // The zeroed fifth byte ends the string, so four tag bytes without a NUL can be printed with
    // %s.
    tag_text t{};
    if (obj) std::memcpy(t.s, obj, 4);
    return t;
}

}  // namespace

// The reverse of the switch in decode_escapes: a character added to one must be added to the
// other, or a written text no longer reads back. The result 0 means that no escape is needed; it
// cannot be confused with the escape of a NUL, which is the digit '0'. Space is included because
// the reader trims values.
char media__params_escape_of(char c) {
    switch (c) {
        case '\0':
            return '0';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case ' ':
            return 's';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

// The cast needs the object header to be at the start of media_params.
void media___params_free(media_object *obj) {
    auto *params = reinterpret_cast<media_params *>(obj);
    while (params->params) {
        media_param *p = params->params;
        // Removal also moves the head on, or sets it to null with the last pair; the loop ends
        // through that.
        pair_ring::remove(params->params, p);
        media__free(p);
    }
    params->counts = 0;
    // Both pointed into pairs that are now freed.
    params->name = params->src = nullptr;
}

// Null comes back only when the list itself cannot be made. A null or empty text gives an empty
// list.
media_params *media_params_create(uint64_t len, const char *text) {
    auto *params =
        static_cast<media_params *>(media___object_create(media_kind_params, sizeof(media_params)));
    if (!params) {
        const int head = text ? as_int(std::min<uint64_t>(len, 64)) : 0;
        MLOG_T(1, "err: media_params_create(len[%ld], text[%*.*s]) failed when create params. %s:%d\n",
               static_cast<long>(len), head, head, text ? text : "", MLOG_AT);
        return nullptr;
    }
    // The result is left unread on purpose of the contract: when a pair cannot be added, the
    // caller gets the list with the pairs before it.
    if (text && len) params_update_by_desc(params, len, text);
    return params;
}

// A null or dead source gives an empty list, so a null result means that memory ran out.
media_params *media_params_dup(media_params *params) {
    media_params *copy = media_params_create(0, nullptr);
    const bool live = params_live(params);
    const long counts = live ? static_cast<long>(params->counts) : 0;
    if (!copy) {
        MLOG_T(1, "err: media_params_dup(params[%p{%s[%ld]}]) failed when malloc(%d) params. %s:%d\n",
               static_cast<void *>(params), tag4(params).s, counts, static_cast<int>(sizeof(media_params)),
               MLOG_AT);
        return nullptr;
    }
    if (!live) return copy;
    media_param *p = params->params;
    // The walk starts at the present head, so the copy has the order a reader of the source would
    // see now.
    for (uint64_t i = 0; p && i < params->counts; ++i, p = p->next) {
        // Flags 0: the stored values are already decoded, and decoding again would turn a stored
        // backslash and s into a space. Not replacing keeps duplicate keys.
        if (params_set(copy, p->key, p->value, 0)) {
            // A copy without one of its pairs would run a channel without it: no copy at all.
            MLOG_T(1, "err: media_params_dup(params[%p{%s[%ld]}]) failed when malloc(%d) params. %s:%d\n",
                   static_cast<void *>(params), tag4(params).s, counts,
                   static_cast<int>(sizeof(media_param) + p->key.len + p->value.len + 2), MLOG_AT);
            media_params_destroy(copy);
            return nullptr;
        }
    }
    return copy;
}

int64_t media_params_destroy(media_params *params) {
    if (!params_live(params)) {
        // Counts, name and src are printed as constants, because the fields of an object that is
        // not live must not be read.
        MLOG_T(1,
               "err: media_params_destroy(params[%p{magic[%4.4s], counts[%ld]}, name[%s], src[%s]}]) invalid "
               "param. %s:%d\n",
               static_cast<void *>(params), media__tag(params), 0L, "", "", MLOG_AT);
        return -1;
    }
    media___object_destroy(params);
    return 0;
}

int64_t media_params_set(media_params *params, uint64_t key_len, const char *key, uint64_t value_len,
                         const char *value) {
    const bool live = params_live(params);
    if (!live || !key || !key_len) {
        MLOG_T(
            1,
            "err: media_params_set(params[%p{magic[%4.4s], counts[%ld]}], key[%*.*s], value[%*.*s]) invalid "
            "param. %s:%d\n",
            static_cast<void *>(params), media__tag(params), live ? static_cast<long>(params->counts) : 0L,
            key ? as_int(key_len) : 0, key ? as_int(key_len) : 0, or_empty(key),
            value ? as_int(value_len) : 0, value ? as_int(value_len) : 0, or_empty(value), MLOG_AT);
        return -1;
    }
    // The value is stored byte for byte, without decoding. A null value gets length 0 whatever
    // `value_len` says, and so removes the first pair with the key.
    return params_set(params, len_str{key_len, const_cast<char *>(key)},
                      len_str{value ? value_len : 0, const_cast<char *>(value)}, kReplace);
}

int64_t media_params_set_int(media_params *params, uint64_t key_len, const char *key, int64_t value) {
    const bool live = params_live(params);
    if (!live || !key || !key_len) {
        MLOG_T(1,
               "err: media_params_set_int(params[%p{magic[%4.4s], counts[%ld]}], key[%*.*s], value[%ld]) "
               "invalid "
               "param. %s:%d\n",
               static_cast<void *>(params), media__tag(params), live ? static_cast<long>(params->counts) : 0L,
               key ? as_int(key_len) : 0, key ? as_int(key_len) : 0, or_empty(key), static_cast<long>(value),
               MLOG_AT);
        return -1;
    }
    // Every 64-bit value in full: INT64_MIN takes 20 characters.
    char text[24];
    // `n` leaves out the NUL: -5 gives the two bytes "-5". The text is never empty, so this call
    // never turns into a removal, not even for 0.
    const int n = std::snprintf(text, sizeof text, "%" PRId64, value);
    return params_set(params, len_str{key_len, const_cast<char *>(key)},
                      len_str{static_cast<uint64_t>(n), text}, kReplace);
}

// The result points into the list and is valid until its pair is removed or the list destroyed.
// "name" and "src" come from the cache and leave the head where it is; another key that is found
// moves it, which changes the order that media_params_2_desc and media_params_dup see and which
// duplicate a later set removes.
len_str *media_params_get(media_params *params, uint64_t key_len, const char *key) {
    if (!params_live(params) || !key || !key_len) return nullptr;
    const len_str k{key_len, const_cast<char *>(key)};
    if (key_is(k, "name", 4)) return params->name;
    if (key_is(k, "src", 3)) return params->src;
    media_param *p = params->params;
    // With k1, k2, k3 in the ring, reading k2 leaves the order k3, k1, k2. A key that is not found
    // leaves the head alone.
    for (uint64_t i = 0; p && i < params->counts; ++i, p = p->next) {
        if (same_key(p->key, k)) {
            // Reading the keys in stored order costs one step each.
            params->params = p->next;
            return &p->value;
        }
    }
    return nullptr;
}

int64_t media_params_get_int(media_params *params, uint64_t key_len, const char *key, int64_t def) {
    const len_str *v = media_params_get(params, key_len, key);
    // `def` stands for both an absent key and, below, a value that does not parse as a number.
    if (!v || !v->data) return def;
    int64_t out = 0;
    if (pack_str2long(v->data, v->data + v->len, &out) != 0) return def;
    return out;
}

// Returns the length without the NUL, -1 for bad arguments, -2 when a key and -3 when a value does
// not fit. After -2 or -3 the buffer holds the part written so far, without a NUL. Keys go out as
// stored; only values are escaped.
int64_t media_params_2_desc(media_params *params, char *buf, int64_t size) {
    if (!params_live(params) || !buf || size <= 0) {
        MLOG_T(1, "err: media_params_2_desc(params[%p], buf[%p], size[%ld]) with invalid param. %s:%d\n",
               static_cast<void *>(params), static_cast<void *>(buf), static_cast<long>(size), MLOG_AT);
        return -1;
    }
    int64_t w = 0;
    media_param *p = params->params;
    for (uint64_t i = 0; p && i < params->counts; ++i, p = p->next) {
        // The key and its "=", plus CR LF before each pair but the first.
        const int64_t need = static_cast<int64_t>(p->key.len) + (i ? 3 : 1);
        // The second test catches a key length too large for int64_t, which would make `need`
        // negative and pass the first.
        if (size - w < need || p->key.len > static_cast<uint64_t>(size)) {
            MLOG_T(1,
                   "err: media_params_2_desc(params[%p], buf[%p], size[%ld]) failed when save key-name "
                   "overflow. "
                   "%s:%d\n",
                   static_cast<void *>(params), static_cast<void *>(buf), static_cast<long>(size), MLOG_AT);
            return -2;
        }
        if (i) {
            buf[w++] = '\r';
            buf[w++] = '\n';
        }
        std::memcpy(buf + w, p->key.data, p->key.len);
        w += static_cast<int64_t>(p->key.len);
        buf[w++] = '=';
        for (uint64_t j = 0; j < p->value.len; ++j) {
            // Two bytes for an escape and one for the closing NUL, asked for even when the byte is
            // a plain one. "a=b" thus needs a buffer of 5: after "a=" three bytes must be left,
            // although text and NUL fill only four.
            if (size - w < 3) {
                MLOG_T(1,
                       "err: media_params_2_desc(params[%p], buf[%p], size[%ld]) failed when save key-value "
                       "overflow. %s:%d\n",
                       static_cast<void *>(params), static_cast<void *>(buf), static_cast<long>(size),
                       MLOG_AT);
                return -3;
            }
            const char c = p->value.data[j];
            if (const char e = media__params_escape_of(c)) {
                buf[w++] = '\\';
                buf[w++] = e;
            } else {
                buf[w++] = c;
            }
        }
    }
    if (w < size) buf[w] = '\0';
    return w;
}
