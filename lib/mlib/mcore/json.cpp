#include "mcore/json.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "mcore/char_code.h"
#include "mcore/json_internal.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.json")

// For the lines whose format ends in "%s:%ld".
#define MLOG_AT_FILE_LONG __FILE_NAME__, long(__LINE__)

namespace {

// ---------------------------------------------------------------------------------------------
// Reader tables.
//
// The reader is a table-driven state machine: each byte falls into a character class, and the
// state's row gives the action for that class.

// Character classes.
enum : uint8_t {
    cls_other,      // any other byte
    cls_end,        // NUL, or the end of the text
    cls_blank,      // blank, tab, CR
    cls_lf,         // line feed
    cls_dquote,     // "
    cls_squote,     // '
    cls_slash,      // /
    cls_backslash,  // backslash
    cls_colon,      // :
    cls_lbracket,   // [
    cls_rbracket,   // ]
    cls_lbrace,     // {
    cls_rbrace,     // }
    cls_comma,      // ,
    kClasses
};

// States of one reader level.
enum : uint8_t {
    st_value,          // a value expected
    st_obj_first,      // after "{": a name or "}"
    st_obj_name,       // after "," in an object: a name
    st_bare_name,      // inside a bare name
    st_dq_name,        // inside a name in double quotes
    st_sq_name,        // inside a name in single quotes
    st_colon,          // ":" expected
    st_obj_sep,        // "," or "}" expected
    st_arr_first,      // after "[": an element or "]"
    st_arr_elem,       // after "," in an array: an element
    st_arr_sep,        // "," or "]" expected
    st_bare_value,     // inside a bare value
    st_dq_string,      // inside a string in double quotes
    st_sq_string,      // inside a string in single quotes
    st_block_comment,  // inside /* ... */
    st_line_comment,   // inside // ...
    kStates
};

// Actions, the values of the transition table.
enum : uint8_t {
    act_eat,          // consume the byte, keep the state
    act_obj_open,     // "{": the level's node is an object
    act_obj_close,    // "}": the object is complete
    act_arr_open,     // "[": the level's node is an array
    act_arr_close,    // "]": the array is complete
    act_str_open,     // opening quote of a string value
    act_str_close,    // its closing quote: the string node
    act_word_open,    // first byte of a bare value
    act_word_close,   // the byte behind a bare value (not consumed): the number node
    act_name_open,    // first byte of a bare member name
    act_name_close,   // the byte behind a bare name (not consumed)
    act_qname_open,   // opening quote of a member name
    act_qname_close,  // its closing quote
    act_member,       // ":": the member's value, read by a nested level
    act_obj_next,     // "," between members
    act_element,      // first byte of an element (not consumed), read by a nested level
    act_arr_next,     // "," between elements
    act_slash,        // "/": a comment starts, or a syntax error
    act_comment_end,  // a comment may end here
    act_escape,       // backslash inside quotes: it takes the next byte with it
    act_no_value,     // the level holds no value
    act_incomplete,   // the text ends too early
    act_error,        // syntax error
};

// A row: `otherwise` for every class but those listed. The last column holds the row's own
// state; it is checked once before the first parse, so that a row out of order shows.
using trans_row = std::array<uint8_t, kClasses + 1>;
struct class_action {
    uint8_t cls;
    uint8_t act;
};
constexpr trans_row row(uint8_t state, uint8_t otherwise, std::initializer_list<class_action> actions) {
    trans_row r{};
    for (uint8_t &a : r) a = otherwise;
    for (const class_action &ca : actions) r[ca.cls] = ca.act;
    r[kClasses] = state;
    return r;
}

constexpr trans_row kTrans[kStates] = {
    row(st_value, act_error,
        {{cls_other, act_word_open},
         {cls_end, act_no_value},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_dquote, act_str_open},
         {cls_squote, act_str_open},
         {cls_slash, act_slash},
         {cls_lbracket, act_arr_open},
         {cls_rbracket, act_no_value},
         {cls_lbrace, act_obj_open},
         {cls_rbrace, act_no_value}}),
    row(st_obj_first, act_error,
        {{cls_other, act_name_open},
         {cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_dquote, act_qname_open},
         {cls_squote, act_qname_open},
         {cls_slash, act_slash},
         {cls_rbrace, act_obj_close}}),
    row(st_obj_name, act_error,
        {{cls_other, act_name_open},
         {cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_dquote, act_qname_open},
         {cls_squote, act_qname_open},
         {cls_slash, act_slash}}),
    row(st_bare_name, act_error,
        {{cls_other, act_eat},
         {cls_end, act_incomplete},
         {cls_blank, act_name_close},
         {cls_lf, act_name_close},
         {cls_slash, act_name_close},
         {cls_colon, act_name_close}}),
    row(st_dq_name, act_eat,
        {{cls_end, act_incomplete},
         {cls_lf, act_error},
         {cls_dquote, act_qname_close},
         {cls_backslash, act_escape}}),
    row(st_sq_name, act_eat,
        {{cls_end, act_incomplete},
         {cls_lf, act_error},
         {cls_squote, act_qname_close},
         {cls_backslash, act_escape}}),
    row(st_colon, act_error,
        {{cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_slash, act_slash},
         {cls_colon, act_member}}),
    row(st_obj_sep, act_error,
        {{cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_slash, act_slash},
         {cls_rbrace, act_obj_close},
         {cls_comma, act_obj_next}}),
    row(st_arr_first, act_error,
        {{cls_other, act_element},
         {cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_dquote, act_element},
         {cls_squote, act_element},
         {cls_slash, act_slash},
         {cls_lbracket, act_element},
         {cls_rbracket, act_arr_close},
         {cls_lbrace, act_element}}),
    row(st_arr_elem, act_error,
        {{cls_other, act_element},
         {cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_dquote, act_element},
         {cls_squote, act_element},
         {cls_slash, act_slash},
         {cls_lbracket, act_element},
         {cls_lbrace, act_element}}),
    row(st_arr_sep, act_error,
        {{cls_end, act_incomplete},
         {cls_blank, act_eat},
         {cls_lf, act_eat},
         {cls_slash, act_slash},
         {cls_rbracket, act_arr_close},
         {cls_comma, act_arr_next}}),
    row(st_bare_value, act_error,
        {{cls_other, act_eat},
         {cls_end, act_word_close},
         {cls_blank, act_word_close},
         {cls_lf, act_word_close},
         {cls_slash, act_word_close},
         {cls_rbracket, act_word_close},
         {cls_rbrace, act_word_close},
         {cls_comma, act_word_close}}),
    row(st_dq_string, act_eat,
        {{cls_end, act_incomplete},
         {cls_lf, act_error},
         {cls_dquote, act_str_close},
         {cls_backslash, act_escape}}),
    row(st_sq_string, act_eat,
        {{cls_end, act_incomplete},
         {cls_lf, act_error},
         {cls_squote, act_str_close},
         {cls_backslash, act_escape}}),
    row(st_block_comment, act_eat, {{cls_end, act_incomplete}, {cls_slash, act_comment_end}}),
    row(st_line_comment, act_eat, {{cls_end, act_comment_end}, {cls_lf, act_comment_end}}),
};

constexpr uint8_t class_of(unsigned c) {
    switch (c) {
        case '\0':
            return cls_end;
        case ' ':
        case '\t':
        case '\r':
            return cls_blank;
        case '\n':
            return cls_lf;
        case '"':
            return cls_dquote;
        case '\'':
            return cls_squote;
        case '/':
            return cls_slash;
        case '\\':
            return cls_backslash;
        case ':':
            return cls_colon;
        case '[':
            return cls_lbracket;
        case ']':
            return cls_rbracket;
        case '{':
            return cls_lbrace;
        case '}':
            return cls_rbrace;
        case ',':
            return cls_comma;
        default:
            return cls_other;
    }
}

struct class_table {
    uint8_t cls[256];
    // skip[state][byte]: the byte's action is "consume, keep the state" and it is no line
    // feed, so runs of such bytes can be passed over without the full step.
    uint8_t skip[kStates][256];
    constexpr class_table() : cls(), skip() {
        for (unsigned c = 0; c < 256; ++c) cls[c] = class_of(c);
        for (int s = 0; s < kStates; ++s)
            for (unsigned c = 0; c < 256; ++c) skip[s][c] = kTrans[s][cls[c]] == act_eat && cls[c] != cls_lf;
    }
};
constexpr class_table kTab;

// One-time table check: 0 not yet, 1 passed, 2 failed (final).
std::atomic<int> g_sym_state{0};

bool json_check_sym_table() {
    int st = g_sym_state.load(std::memory_order_relaxed);
    if (st == 0) {
        st = 1;
        for (int i = 0; i < kStates; ++i) {
            if (kTrans[i][kClasses] != i) {
                MLOG(1, "err: json_check_sym_table() failed at index[%ld]. %s:%d\r\n", long(i), MLOG_AT);
                st = 2;
                break;
            }
        }
        g_sym_state.store(st, std::memory_order_relaxed);
    }
    return st == 1;
}

// ---------------------------------------------------------------------------------------------
// Writer tables: escape letter of a byte (0 = copied unchanged; NUL is handled on its own).

struct escape_table {
    char esc[256];
    constexpr escape_table() : esc() {
        esc[uint8_t('\b')] = 'b';
        esc[uint8_t('\t')] = 't';
        esc[uint8_t('\n')] = 'n';
        esc[uint8_t('\f')] = 'f';
        esc[uint8_t('\r')] = 'r';
        esc[uint8_t('"')] = '"';
        esc[uint8_t('\'')] = '\'';
        esc[uint8_t('\\')] = '\\';
        esc[0] = '0';
    }
};
constexpr escape_table kEsc;

inline bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

using mcore_detail::hex_value;

// Four hexadecimal digits at s (caller checked the room), or -1.
long hex4(const char *s) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(s[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

using mcore_detail::put_utf8;

// Link `o` at the end of the parent's ring.
void link_child(json_object *parent, json_object *o) {
    o->parent = parent;
    json_object *first = parent->children;
    if (!first) {
        o->prev = o->next = o;
        parent->children = o;
    } else {
        json_object *last = first->prev;
        o->prev = last;
        o->next = first;
        last->next = o;
        first->prev = o;
    }
    ++parent->counts;
}

// Stores a copy of `len` bytes (decoded when asked) as the node's value. False when out of
// memory.
bool set_value(json_object *o, uint64_t len, const char *src, int unescape) {
    if (!len || !src) {
        o->value = len_str{0, nullptr};
        return true;
    }
    if (len >= SIZE_MAX) return false;
    char *d = static_cast<char *>(std::malloc(len + 1));
    if (!d) return false;
    o->value.data = d;
    if (unescape) {
        json__unescape(&o->value, len, src, 1);
    } else {
        std::memcpy(d, src, len);
        d[len] = 0;
        o->value.len = len;
    }
    return true;
}

json_object *new_value(json_object *parent, int32_t type, uint64_t name_len, const char *name,
                       uint64_t value_len, const char *value, int unescape_value) {
    json_object *o = json__new_object(parent, type, name_len, name, 0);
    if (!o) return nullptr;
    if (!set_value(o, value_len, value, unescape_value)) {
        json_destroy(o);
        return nullptr;
    }
    return o;
}

int clamp_int(uint64_t n, uint64_t max) {
    return int(n < max ? n : max);
}

}  // namespace

// =============================================================================================
// Nodes

json_object *json__new_object(json_object *parent, int32_t type, uint64_t name_len, const char *name,
                              int unescape) {
    if (parent && parent->type != JSON_OBJECT && parent->type != JSON_ARRAY) {
        MLOG(1, "err: json__new_object() failed with invalid parent type. %s:%ld\r\n", MLOG_AT_FILE_LONG);
        return nullptr;
    }
    if (!name) name_len = 0;
    if (name_len > SIZE_MAX - sizeof(json_object) - 1) return nullptr;
    auto *o = static_cast<json_object *>(std::malloc(sizeof(json_object) + name_len + 1));
    if (!o) return nullptr;
    std::memset(o, 0, sizeof *o);
    o->type = type;
    if (name_len) {
        o->name.data = reinterpret_cast<char *>(o + 1);
        if (unescape) {
            json__unescape(&o->name, name_len, name, 1);
        } else {
            std::memcpy(o->name.data, name, name_len);
            o->name.data[name_len] = 0;
            o->name.len = name_len;
        }
    }
    if (parent) link_child(parent, o);
    return o;
}

json_object *json_create_object(json_object *parent, uint64_t name_len, const char *name) {
    return json__new_object(parent, JSON_OBJECT, name ? name_len : 0, name, 0);
}

json_object *json_create_array(json_object *parent, uint64_t name_len, const char *name) {
    return json__new_object(parent, JSON_ARRAY, name ? name_len : 0, name, 0);
}

json_object *json_create_string(json_object *parent, uint64_t name_len, const char *name, uint64_t value_len,
                                const char *value) {
    return new_value(parent, JSON_STRING, name_len, name, value ? value_len : 0, value, 0);
}

json_object *json_create_long(json_object *parent, uint64_t name_len, const char *name, int64_t value) {
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, value);
    return new_value(parent, JSON_INTEGER, name_len, name, uint64_t(r.ptr - text), text, 0);
}

json_object *json_create_int(json_object *parent, uint64_t name_len, const char *name, int64_t value) {
    return json_create_long(parent, name_len, name, value);
}

json_object *json_create_double(json_object *parent, uint64_t name_len, const char *name, double value) {
    // Six decimals as "%lf" gives them, but with "." whatever LC_NUMERIC says: a user's
    // locale must not turn 1.5 into "1,5" in what goes to the service or to disk.
    char text[32];
    auto r = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) {
        MLOG(1,
             "err: json_create_double(parent[%p], name_len[%ld], value[%g]) failed with value out of range. "
             "%s:%d\r\n",
             static_cast<void *>(parent), long(name_len), value, MLOG_AT);
        return nullptr;
    }
    return new_value(parent, JSON_NUMBER, name_len, name, uint64_t(r.ptr - text), text, 0);
}

int64_t json_destroy(json_object *obj) {
    if (!obj) return 0;
    switch (obj->type) {
        case JSON_INTEGER:
        case JSON_NUMBER:
        case JSON_STRING:
            break;
        case JSON_OBJECT:
        case JSON_ARRAY:
            // Each child unlinks itself, so a failing child leaves a consistent tree behind.
            while (obj->children) {
                int64_t r = json_destroy(obj->children);
                if (r) return r;
            }
            break;
        default:
            MLOG(1, "err: json_destroy(%p{type[%ld]}) failed with invalid object type. %s:%d\n",
                 static_cast<void *>(obj), long(obj->type), MLOG_AT);
            return JSON_ERR_TYPE;
    }
    if (json_object *p = obj->parent) {
        if (!p->children || !p->counts) {
            MLOG(1, "err: json_destroy(%p{type[%ld]}) failed with invalid parent-data. %s:%d\n",
                 static_cast<void *>(obj), long(obj->type), MLOG_AT);
            return JSON_ERR_RING;
        }
        if (obj->next == obj) {
            p->children = nullptr;
        } else {
            obj->prev->next = obj->next;
            obj->next->prev = obj->prev;
            if (p->children == obj) p->children = obj->next;
        }
        --p->counts;
    }
    if (obj->type <= JSON_STRING) std::free(obj->value.data);
    std::free(obj);
    return 0;
}

json_object *json_get_child(json_object *obj, json_object *start, uint64_t name_len, const char *name) {
    if (!obj || (obj->type != JSON_OBJECT && obj->type != JSON_ARRAY) || !name || !name_len) return nullptr;
    if (!obj->children) return nullptr;
    json_object *first = (start && start->parent == obj) ? start->next : obj->children;
    json_object *c = first;
    do {
        if (c->name.len == name_len && std::memcmp(c->name.data, name, name_len) == 0) return c;
        c = c->next;
    } while (c != first);
    return nullptr;
}

// =============================================================================================
// Getters

namespace {

bool usable_value(json_object *obj) {
    return obj && obj->type >= JSON_INTEGER && obj->type <= JSON_STRING && obj->value.len && obj->value.data;
}

void log_bad_number(bool hex, const char *from, const char *end) {
    if (!MLOG_ON(1)) return;
    // Show at most ten bytes of the rest: the text may be as long as a whole reply.
    char shown[11];
    size_t n = size_t(end - from) < 10 ? size_t(end - from) : 10;
    std::memcpy(shown, from, n);
    shown[n] = 0;
    if (hex)
        MLOG(1, "err: convert hex string to number meet invalid number string[%10s]. %s:%d\r\n", shown,
             MLOG_AT);
    else
        MLOG(1, "err: convert dec string to number meet invalid number string[%10s]. %s:%d\r\n", shown,
             MLOG_AT);
}

// Integer text of the getters. Arithmetic is unsigned, so text beyond 64 bits wraps instead of
// overflowing a signed value.
bool parse_long(const char *s, const char *e, int64_t *out) {
    bool neg = false;
    if (s < e && *s == '-') {
        neg = true;
        ++s;
    }
    uint64_t v = 0;
    if (e - s >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; s < e; ++s) {
            int h = hex_value(*s);
            if (h < 0) {
                log_bad_number(true, s, e);
                return false;
            }
            v = v * 16 + uint64_t(h);
        }
    } else {
        for (; s < e && *s != '.'; ++s) {
            if (*s < '0' || *s > '9') {
                log_bad_number(false, s, e);
                return false;
            }
            v = v * 10 + uint64_t(*s - '0');
        }
    }
    *out = int64_t(neg ? 0 - v : v);
    return true;
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Largest exponent kept; beyond it every non-zero mantissa is infinite or zero anyway.
constexpr int64_t kExpCap = 100000;

bool parse_double(const char *s, const char *e, double *out) {
    bool neg = false;
    if (s < e && (*s == '+' || *s == '-')) {
        neg = *s == '-';
        ++s;
    }
    if (e - s >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        double v = 0;
        for (s += 2; s < e; ++s) {
            int h = hex_value(*s);
            if (h < 0) {
                log_bad_number(true, s, e);
                return false;
            }
            v = v * 16 + h;
        }
        *out = neg ? -v : v;
        return true;
    }
    const char *mant = s;
    int64_t int_digits = 0, lead_frac_zeros = 0;
    bool nonzero = false;
    for (; s < e && is_digit(*s); ++s) {
        if (*s != '0') nonzero = true;
        if (nonzero) ++int_digits;
    }
    if (s < e && *s == '.') {
        for (++s; s < e && is_digit(*s); ++s) {
            if (*s != '0') nonzero = true;
            if (!nonzero) ++lead_frac_zeros;
        }
    }
    const char *mant_end = s;
    bool exp_neg = false;
    int64_t exp = 0;
    if (s < e && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < e && *s == '-') {
            exp_neg = true;
            ++s;
        }
        if (s < e && *s == '+') ++s;
        for (; s < e; ++s) {
            if (is_digit(*s)) {
                exp = exp * 10 + (*s - '0');
                if (exp > kExpCap) exp = kExpCap;  // a huge exponent costs no more than this
            } else if (*s == 'e' && s + 1 < e && (s[1] == '+' || s[1] == '-')) {
                break;  // a second exponent ends the number; the rest is ignored
            } else {
                log_bad_number(false, s, e);
                return false;
            }
        }
    } else if (s < e) {
        log_bad_number(false, s, e);
        return false;
    }
    double v = 0;
    if (nonzero) {
        // Converted in one correctly rounded step, independent of the process locale.
        std::string t(mant, mant_end);
        t += 'e';
        if (exp_neg) t += '-';
        t += std::to_string(exp);
        auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::scientific);
        if (r.ec == std::errc::result_out_of_range) {
            int64_t mag = int_digits ? int_digits : -lead_frac_zeros;
            mag += exp_neg ? -exp : exp;
            v = mag > 0 ? HUGE_VAL : 0.0;
        } else if (r.ec != std::errc()) {
            v = 0;  // "." alone and the like: no digits
        }
    }
    *out = neg ? -v : v;
    return true;
}

}  // namespace

int64_t json_get_string(json_object *obj, len_str *out) {
    if (!obj || !out || obj->type < JSON_INTEGER || obj->type > JSON_STRING) return JSON_ERR_PARAM;
    if (obj->value.len && !obj->value.data) return JSON_ERR_PARAM;
    *out = obj->value;
    return 0;
}

int64_t json_get_long(json_object *obj, int64_t *out) {
    if (!out || !usable_value(obj)) return JSON_ERR_PARAM;
    if (!parse_long(obj->value.data, obj->value.data + obj->value.len, out)) return JSON_ERR_INTEGER;
    return 0;
}

int64_t json_get_long_or_zero(json_object *obj, int64_t *out) {
    if (!out || !usable_value(obj)) return JSON_ERR_PARAM;
    *out = 0;
    if (!parse_long(obj->value.data, obj->value.data + obj->value.len, out)) {
        *out = 0;
        return JSON_ERR_INTEGER;
    }
    return 0;
}

int64_t json_get_double(json_object *obj, double *out) {
    if (!out || !usable_value(obj)) return JSON_ERR_PARAM;
    *out = 0;
    double v = 0;
    if (!parse_double(obj->value.data, obj->value.data + obj->value.len, &v)) return JSON_ERR_NUMBER;
    *out = v;
    return 0;
}

// =============================================================================================
// Writer

namespace {

void log_overflow(json_object *obj, char *buf, uint64_t size, int line) {
    MLOG(1, "err: json__encode(obj[%p], buf[%p], size[%ld]) buffer overflow. %s:%d\r\n",
         static_cast<void *>(obj), static_cast<void *>(buf), long(size), __FILE_NAME__, line);
}

// Writes `len` bytes with escapes at buf + *o. Before each byte at least 3 bytes must stay free
// (5 for the four-byte NUL form), which leaves room for a closing quote. False when bytes
// remain unwritten.
bool put_escaped(const char *v, uint64_t len, char *buf, uint64_t size, uint64_t *o) {
    uint64_t w = *o;
    uint64_t i = 0;
    while (i < len) {
        // Run of bytes copied unchanged: up to size - w - 2 of them keep 3 bytes free before each.
        uint64_t run = i;
        while (run < len && !kEsc.esc[uint8_t(v[run])]) ++run;
        if (run > i) {
            if (size - w < 3) break;
            uint64_t room = size - w - 2;
            uint64_t n = run - i < room ? run - i : room;
            std::memcpy(buf + w, v + i, n);
            w += n;
            i += n;
            if (i < run) break;
            continue;
        }
        char c = v[i];
        if (c == 0 && i + 1 < len && is_octal(v[i + 1])) {
            // "\0" before an octal digit would read back as a longer octal escape.
            if (size - w < 5) break;
            std::memcpy(buf + w, "\\x00", 4);
            w += 4;
        } else {
            if (size - w < 3) break;
            buf[w++] = '\\';
            buf[w++] = kEsc.esc[uint8_t(c)];
        }
        ++i;
    }
    *o = w;
    return i == len;
}

// Bytes put_escaped would write for the whole text.
uint64_t escaped_len(const char *v, uint64_t len) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < len; ++i) {
        char c = v[i];
        if (!kEsc.esc[uint8_t(c)])
            n += 1;
        else if (c == 0 && i + 1 < len && is_octal(v[i + 1]))
            n += 4;
        else
            n += 2;
    }
    return n;
}

bool is_bare(const char *s, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i)
        if (kTab.cls[uint8_t(s[i])] != 0) return false;
    return true;
}

// A member with a string or bare value has its name read back exactly as written between the
// quotes. Such a name can be written raw in quotes `q` when the reader's scan (a backslash
// takes the next byte with it) meets no closing quote, bare line feed or NUL inside it and no
// backslash at its end.
bool raw_quotable(const char *s, uint64_t len, char q) {
    for (uint64_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c == q || c == '\n' || c == 0) return false;
        if (c == '\\' && ++i >= len) return false;
    }
    return true;
}

// Writes an object member's name and the ":". Room: the written name plus 8 bytes.
bool put_name(json_object *child, char *buf, uint64_t size, uint64_t *o) {
    const char *s = child->name.data;
    uint64_t len = s ? child->name.len : 0;
    uint64_t w = *o;
    if (len == 0) {
        if (size - w < 8) return false;
        std::memcpy(buf + w, "\"\":", 3);
        *o = w + 3;
        return true;
    }
    if (is_bare(s, len)) {
        if (len > size - w || size - w - len < 8) return false;
        std::memcpy(buf + w, s, len);
        w += len;
        buf[w++] = ':';
        *o = w;
        return true;
    }
    // Names of containers are decoded by the reader, the others are kept as written.
    bool container = child->type == JSON_OBJECT || child->type == JSON_ARRAY;
    char q = 0;
    if (!container) q = raw_quotable(s, len, '"') ? '"' : raw_quotable(s, len, '\'') ? '\'' : 0;
    uint64_t n = q ? len : escaped_len(s, len);
    if (n > size - w || size - w - n < 8) return false;
    if (q) {
        buf[w++] = q;
        std::memcpy(buf + w, s, len);
        w += len;
        buf[w++] = q;
    } else {
        buf[w++] = '"';
        put_escaped(s, len, buf, size, &w);  // room checked above
        buf[w++] = '"';
    }
    buf[w++] = ':';
    *o = w;
    return true;
}

}  // namespace

int64_t json__encode(json_object *obj, char *buf, uint64_t size) {
    if (!obj || !buf) return JSON_ERR_PARAM;
    switch (obj->type) {
        case JSON_INTEGER:
        case JSON_NUMBER:
        case JSON_STRING: {
            const char *v = obj->value.data;
            uint64_t len = v ? obj->value.len : 0;
            if (size < 3 || len > size - 3) {
                log_overflow(obj, buf, size, __LINE__);
                return JSON_ERR_BUFFER;
            }
            if (obj->type != JSON_STRING) {
                if (len == 0) {
                    // Nothing at all would leave "{a:}" or "[,": an empty bare value reads back as "".
                    std::memcpy(buf, "\"\"", 2);
                    return 2;
                }
                // A bare word ends at the first blank, quote, slash or bracket and cannot hold a
                // backslash, so a value with such bytes is written as a string to read back at
                // all. Bare bytes (control bytes such as backspace included) are copied as they
                // stand: an escape would end the word.
                if (is_bare(v, len)) {
                    std::memcpy(buf, v, len);
                    return int64_t(len);
                }
            }
            uint64_t o = 0;
            buf[o++] = '"';
            if (!put_escaped(v, len, buf, size, &o) || o >= size) {
                log_overflow(obj, buf, size, __LINE__);
                return JSON_ERR_BUFFER;
            }
            buf[o++] = '"';
            return int64_t(o);
        }
        case JSON_OBJECT:
        case JSON_ARRAY: {
            if (size <= 2) {
                log_overflow(obj, buf, size, __LINE__);
                return JSON_ERR_BUFFER;
            }
            bool is_obj = obj->type == JSON_OBJECT;
            uint64_t o = 0;
            buf[o++] = is_obj ? '{' : '[';
            if (json_object *first = obj->children) {
                json_object *c = first;
                do {
                    if (c != first) {
                        if (o >= size) {
                            log_overflow(obj, buf, size, __LINE__);
                            return JSON_ERR_BUFFER;
                        }
                        buf[o++] = ',';
                    }
                    if (is_obj && !put_name(c, buf, size, &o)) {
                        log_overflow(obj, buf, size, __LINE__);
                        return JSON_ERR_BUFFER;
                    }
                    int64_t r = json__encode(c, buf + o, size - o);
                    if (r < 0) return r;
                    o += uint64_t(r);
                    c = c->next;
                } while (c != first);
            }
            if (o >= size) {
                log_overflow(obj, buf, size, __LINE__);
                return JSON_ERR_BUFFER;
            }
            buf[o++] = is_obj ? '}' : ']';
            return int64_t(o);
        }
        default:
            MLOG(1, "err: json__encode(obj[%p], buf[%p], size[%ld]) with unknown type[%ld]. %s:%d\r\n",
                 static_cast<void *>(obj), static_cast<void *>(buf), long(size), long(obj->type), MLOG_AT);
            return JSON_ERR_TYPE;
    }
}

int64_t json_encode(json_object *obj, char *buf, uint64_t size) {
    if (!obj || !buf || size == 0) {
        MLOG(1, "err: json_encode(obj[%p], buf[%p], size[%ld]) with invalid param. %s:%ld\r\n",
             static_cast<void *>(obj), static_cast<void *>(buf), long(size), MLOG_AT_FILE_LONG);
        return JSON_ERR_PARAM;
    }
    int64_t r = json__encode(obj, buf, size);
    if (r >= 0 && uint64_t(r) < size) {
        buf[r] = 0;
        return r;
    }
    MLOG(1, "err: json_encode(obj[%p], buf[%p], size[%ld]) failed when json__format. %s:%ld\r\n",
         static_cast<void *>(obj), static_cast<void *>(buf), long(size), MLOG_AT_FILE_LONG);
    return r;
}

// =============================================================================================
// Reader

namespace {

struct depth_guard {
    json_ref *ref;
    explicit depth_guard(json_ref *r) : ref(r) { ++ref->depth; }
    ~depth_guard() { --ref->depth; }
};

// One "json__decode(...) <what>." line with the level's context.
void log_level(json_ref *ref, json_object *parent, uint64_t name_len, const char *name, const char *end,
               const char *level_start, const char *at, const char *what, int line) {
    if (!MLOG_ON(1)) return;
    uint64_t shown = level_start < end ? uint64_t(end - level_start) : 0;
    MLOG(1,
         "err:json__decode(ref[%p{lines_index[%ld]}], parent[%p], name_len[%ld], name[%p{%*.*s}], "
         "text_end[%p{%ld}], text[%p{%*.*s}]) %s. %s:%d\r\n",
         static_cast<void *>(ref), long(ref->lines_index), static_cast<void *>(parent), long(name_len),
         static_cast<const void *>(name), clamp_int(name ? name_len : 0, 64),
         clamp_int(name ? name_len : 0, 64), name ? name : "", static_cast<const void *>(end),
         long(at < end ? end - at : 0), static_cast<const void *>(level_start), clamp_int(shown, 16),
         clamp_int(shown, 16), level_start ? level_start : "", what, __FILE_NAME__, line);
}

void log_syntax(json_ref *ref, json_object *parent, uint64_t name_len, const char *name, const char *end,
                const char *level_start, const char *at, int line) {
    if (!MLOG_ON(1)) return;
    char what[96];
    uint64_t left = at < end ? uint64_t(end - at) : 0;
    long column = ref->line_start && at >= ref->line_start ? long(at - ref->line_start) : 0;
    std::snprintf(what, sizeof what, "failed meet err json string[%ld: %*.*s]", column, clamp_int(left, 16),
                  clamp_int(left, 16), left ? at : "");
    log_level(ref, parent, name_len, name, end, level_start, at, what, line);
}

// The commonest member values and elements, read without a nested level: a string without
// escapes or a bare word starting right at the position. The node and the position are those
// the nested level would give; anything else (blanks, comments, escapes, containers, errors,
// no memory) is left to the nested level, which reads it from the same position.
bool decode_plain_scalar(json_object *parent, uint64_t name_len, const char *name, const char *end,
                         const char **text) {
    const char *p = *text;
    if (p >= end) return false;
    uint8_t cls = kTab.cls[uint8_t(*p)];
    if (cls == cls_dquote || cls == cls_squote) {
        const uint8_t *skip = kTab.skip[cls == cls_dquote ? st_dq_string : st_sq_string];
        const char *q = p + 1;
        while (q < end && skip[uint8_t(*q)]) ++q;
        if (q >= end || kTab.cls[uint8_t(*q)] != cls) return false;
        if (!new_value(parent, JSON_STRING, name_len, name, uint64_t(q - p - 1), p + 1, 0)) return false;
        *text = q + 1;
        return true;
    }
    if (cls == cls_other) {
        const uint8_t *skip = kTab.skip[st_bare_value];
        const char *q = p + 1;
        while (q < end && skip[uint8_t(*q)]) ++q;
        const uint8_t behind = q < end ? kTab.cls[uint8_t(*q)] : uint8_t(cls_end);
        if (kTrans[st_bare_value][behind] != act_word_close) return false;
        if (!new_value(parent, JSON_NUMBER, name_len, name, uint64_t(q - p), p, 0)) return false;
        *text = q;
        return true;
    }
    return false;
}

}  // namespace

int64_t json__decode(json_ref *ref, json_object *parent, uint64_t name_len, const char *name, const char *end,
                     const char **text, json_object **out) {
    depth_guard guard(ref);
    const char *p = *text;
    const char *const level_start = p;
    int state = st_value, saved = st_value;
    bool escaped = false;  // a backslash stood inside the current quotes
    const char *tok = nullptr;
    const char *pend_name = nullptr;
    uint64_t pend_len = 0;
    json_object *obj = nullptr;
    *out = nullptr;

    auto fail = [&](int64_t code, const char *what, int line) -> int64_t {
        if (code == JSON_ERR_SYNTAX)
            log_syntax(ref, parent, name_len, name, end, level_start, p, line);
        else
            log_level(ref, parent, name_len, name, end, level_start, p, what, line);
        json_destroy(obj);
        return code;
    };

    for (;;) {
        uint8_t c = p < end ? uint8_t(*p) : 0;
        uint8_t cls = kTab.cls[c];
        switch (kTrans[state][cls]) {
            case act_eat:
                if (cls == cls_lf) {
                    ++ref->lines_index;
                    ref->line_start = p + 1;
                }
                ++p;
                // Pass over the run of bytes this state just skips (string bodies, blanks).
                while (p < end && kTab.skip[state][uint8_t(*p)]) ++p;
                break;
            case act_obj_open:
            case act_arr_open: {
                bool is_obj = kTrans[state][cls] == act_obj_open;
                if (ref->depth > JSON_DECODE_MAX_DEPTH) return fail(JSON_ERR_SYNTAX, nullptr, __LINE__);
                obj = json__new_object(parent, is_obj ? JSON_OBJECT : JSON_ARRAY, name_len, name, 1);
                if (!obj)
                    return fail(JSON_ERR_MEMORY,
                                is_obj ? "failed when json__new_object(object)"
                                       : "failed when json__new_object(array)",
                                __LINE__);
                ++p;
                state = is_obj ? st_obj_first : st_arr_first;
                break;
            }
            case act_obj_close:
            case act_arr_close:
                *text = p + 1;
                *out = obj;
                return 0;
            case act_str_open:
                state = cls == cls_dquote ? st_dq_string : st_sq_string;
                tok = ++p;
                escaped = false;
                break;
            case act_str_close: {
                // Decoding a text without backslash is a plain copy.
                json_object *s =
                    new_value(parent, JSON_STRING, name_len, name, uint64_t(p - tok), tok, escaped);
                if (!s) return fail(JSON_ERR_MEMORY, "failed when json__new_string_object()", __LINE__);
                *text = p + 1;
                *out = s;
                return 0;
            }
            case act_word_open:
                tok = p;
                state = st_bare_value;
                break;
            case act_word_close: {
                // A bare word holds no backslash (the table refuses it): nothing to decode.
                json_object *s = new_value(parent, JSON_NUMBER, name_len, name, uint64_t(p - tok), tok, 0);
                if (!s) return fail(JSON_ERR_MEMORY, "failed when json__new_string_object()", __LINE__);
                *text = p;
                *out = s;
                return 0;
            }
            case act_name_open:
                tok = p++;
                state = st_bare_name;
                break;
            case act_name_close:
                pend_name = tok;
                pend_len = uint64_t(p - tok);
                state = st_colon;
                break;
            case act_qname_open:
                state = cls == cls_dquote ? st_dq_name : st_sq_name;
                tok = ++p;
                break;
            case act_qname_close:
                pend_name = tok;
                pend_len = uint64_t(p - tok);
                ++p;
                state = st_colon;
                break;
            case act_member: {
                ++p;
                json_object *child = nullptr;
                int64_t r = decode_plain_scalar(obj, pend_len, pend_name, end, &p)
                                ? 0
                                : json__decode(ref, obj, pend_len, pend_name, end, &p, &child);
                if (r) {
                    json_destroy(obj);
                    return r;
                }
                pend_name = nullptr;
                pend_len = 0;
                state = st_obj_sep;
                break;
            }
            case act_obj_next:
                ++p;
                state = st_obj_name;
                break;
            case act_element: {
                json_object *child = nullptr;
                int64_t r = decode_plain_scalar(obj, 0, nullptr, end, &p)
                                ? 0
                                : json__decode(ref, obj, 0, nullptr, end, &p, &child);
                if (r) {
                    json_destroy(obj);
                    return r;
                }
                state = st_arr_sep;
                break;
            }
            case act_arr_next:
                ++p;
                state = st_arr_elem;
                break;
            case act_slash:
                if (p + 1 >= end) return fail(JSON_ERR_INCOMPLETE, "not complete", __LINE__);
                if (p[1] == '/' || p[1] == '*') {
                    saved = state;
                    state = p[1] == '/' ? st_line_comment : st_block_comment;
                    p += 2;
                    break;
                }
                return fail(JSON_ERR_SYNTAX, nullptr, __LINE__);
            case act_comment_end:
                if (state == st_line_comment) {
                    if (cls == cls_lf) {
                        ++ref->lines_index;
                        ref->line_start = p + 1;
                        ++p;
                    }
                    state = saved;
                } else {
                    if (p[-1] == '*') state = saved;
                    ++p;
                }
                break;
            case act_escape:
                escaped = true;
                ++p;
                if (p < end) {
                    if (*p == '\n') {
                        ++ref->lines_index;
                        ref->line_start = p + 1;
                    }
                    ++p;
                }
                break;
            case act_no_value:
                *text = p;
                return 0;
            case act_incomplete:
                return fail(JSON_ERR_INCOMPLETE, "not complete", __LINE__);
            default:  // act_error
                return fail(JSON_ERR_SYNTAX, nullptr, __LINE__);
        }
    }
}

json_object *json_decode(uint64_t text_len, const char *text) {
    if (text_len && !text) {
        MLOG(1, "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", long(text_len), 0, 0, "",
             "invalid param", MLOG_AT);
        return nullptr;
    }
    int shown = clamp_int(text_len, 32);
    if (!json_check_sym_table()) {
        MLOG(1, "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", long(text_len), shown, shown,
             text ? text : "", "sym init failed", MLOG_AT);
        return nullptr;
    }
    json_ref ref{0, text, 0};
    const char *p = text;
    json_object *out = nullptr;
    if (json__decode(&ref, nullptr, 0, nullptr, text + text_len, &p, &out)) {
        MLOG(1, "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", long(text_len), shown, shown,
             text ? text : "", "decode failed", MLOG_AT);
        return nullptr;
    }
    return out;
}

// =============================================================================================
// Copy, unescaping, argument vectors

json_object *json_dup(json_object *parent, json_object *src) {
    if (!src || src->type < JSON_INTEGER || src->type > JSON_ARRAY) return nullptr;
    if (src->type <= JSON_STRING) {
        json_object *o =
            new_value(parent, src->type, src->name.len, src->name.data, src->value.len, src->value.data, 0);
        if (!o)
            MLOG(1, "err: json_dup(parent[%p], src[%p]) failed when json__new_string_object() %s:%d.\r\n",
                 static_cast<void *>(parent), static_cast<void *>(src), MLOG_AT);
        return o;
    }
    json_object *o = json__new_object(parent, src->type, src->name.len, src->name.data, 0);
    if (!o) {
        MLOG(1, "err: json_dup(parent[%p], src[%p]) failed when json__new_object() %s:%d.\r\n",
             static_cast<void *>(parent), static_cast<void *>(src), MLOG_AT);
        return nullptr;
    }
    if (json_object *first = src->children) {
        json_object *c = first;
        do {
            if (!json_dup(o, c)) {
                MLOG(1, "err: json_dup(parent[%p], src[%p]) failed when json_dup() %s:%d.\r\n",
                     static_cast<void *>(parent), static_cast<void *>(src), MLOG_AT);
                json_destroy(o);
                return nullptr;
            }
            c = c->next;
        } while (c != first);
    }
    return o;
}

uint64_t json__unescape(len_str *dst, uint64_t len, const char *src, int unescape) {
    char *d = dst->data;
    const char *s = src, *e = src + len;
    if (!unescape) {
        std::memcpy(d, s, len);
        d += len;
    } else {
        while (s < e) {
            const char *bs = static_cast<const char *>(std::memchr(s, '\\', size_t(e - s)));
            if (!bs) {
                std::memcpy(d, s, size_t(e - s));
                d += e - s;
                break;
            }
            std::memcpy(d, s, size_t(bs - s));
            d += bs - s;
            s = bs;
            uint64_t left = uint64_t(e - s);  // counting the backslash
            char c = left > 1 ? s[1] : 0;
            char simple = 0;
            switch (c) {
                case '"':
                    simple = '"';
                    break;
                case '\'':
                    simple = '\'';
                    break;
                case '/':
                    simple = '/';
                    break;
                case '\\':
                    simple = '\\';
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                default:
                    break;
            }
            if (left > 1 && simple) {
                *d++ = simple;
                s += 2;
                continue;
            }
            if (left > 1 && is_octal(c)) {
                unsigned v = unsigned(c - '0');
                s += 2;
                if (s < e && is_octal(*s)) {
                    v = v * 8 + unsigned(*s++ - '0');
                    if (s < e && is_octal(*s) && v * 8 + unsigned(*s - '0') < 256)
                        v = v * 8 + unsigned(*s++ - '0');
                }
                *d++ = char(v);
                continue;
            }
            if (c == 'x' && left >= 4) {
                int h = hex_value(s[2]), l = hex_value(s[3]);
                if (h >= 0 && l >= 0) {
                    *d++ = char(h * 16 + l);
                    s += 4;
                    continue;
                }
            }
            if (c == 'u' && left >= 6) {
                long cp = hex4(s + 2);
                if (cp >= 0) {
                    s += 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        long lo = (e - s >= 6 && s[0] == '\\' && s[1] == 'u') ? hex4(s + 2) : -1;
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            s += 6;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            cp = 0xFFFD;  // a high surrogate without its low half
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;  // a low surrogate on its own
                    }
                    d = put_utf8(d, uint32_t(cp));
                    continue;
                }
            }
            // Not an escape: the backslash stays, what follows is read as ordinary bytes.
            *d++ = '\\';
            ++s;
        }
    }
    *d = 0;
    dst->len = uint64_t(d - dst->data);
    return dst->len;
}

int64_t argv_count(int64_t argc, const char *const *argv, const char *option) {
    if (!argv || !option) return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], option) == 0) ++n;
    return n;
}

const char *argv_get_value(int64_t argc, const char *const *argv, const char *option) {
    if (!argv || !option) return nullptr;
    for (int64_t i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], option) == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
    return nullptr;
}
