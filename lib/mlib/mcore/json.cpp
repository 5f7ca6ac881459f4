#include "mcore/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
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

// Reader tables of the escapes: the byte a one-letter escape stands for (0: none), and the value
// of a hexadecimal digit (-1: none).
struct unescape_table {
    char simple[256];
    int8_t hex[256];
    constexpr unescape_table() : simple(), hex() {
        simple[uint8_t('"')] = '"';
        simple[uint8_t('\'')] = '\'';
        simple[uint8_t('/')] = '/';
        simple[uint8_t('\\')] = '\\';
        simple[uint8_t('b')] = '\b';
        simple[uint8_t('f')] = '\f';
        simple[uint8_t('n')] = '\n';
        simple[uint8_t('r')] = '\r';
        simple[uint8_t('t')] = '\t';
        for (int c = 0; c < 256; ++c) hex[c] = int8_t(hex_value(char(c)));
    }
};
constexpr unescape_table kUnesc;

// Four hexadecimal digits at s (caller checked the room), or -1.
inline long hex4(const char *s) {
    const int h0 = kUnesc.hex[uint8_t(s[0])], h1 = kUnesc.hex[uint8_t(s[1])];
    const int h2 = kUnesc.hex[uint8_t(s[2])], h3 = kUnesc.hex[uint8_t(s[3])];
    if ((h0 | h1 | h2 | h3) < 0) return -1;
    return long(h0 << 12 | h1 << 8 | h2 << 4 | h3);
}

using mcore_detail::put_utf8;

// ---------------------------------------------------------------------------------------------
// Byte scans over the text. The vector forms (SSE2, which every x86-64 has) look at 16 bytes at
// a time; the portable forms at 8 bytes at a time in a 64-bit word, and at single bytes near the
// end. json__accel_set(false) makes every scan take the portable form.

std::atomic<bool> g_accel{true};
std::atomic<bool> g_shortcuts{true};  // see json__reader_shortcuts_set

inline bool accel() {
    return g_accel.load(std::memory_order_relaxed);
}

constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;

// The high bit of each byte of `w` that is zero, and of no other byte.
inline uint64_t zero_bytes(uint64_t w) {
    return ~(((w & kLow7) + kLow7) | w | kLow7);
}

inline uint64_t spread(uint8_t b) {
    return 0x0101010101010101ull * b;
}

inline uint64_t load_word(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Offset of the first byte in memory order among those flagged in a non-zero mask.
inline unsigned first_flagged(uint64_t m) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return unsigned(__builtin_ctzll(m)) / 8;
#else
    return unsigned(__builtin_clzll(m)) / 8;
#endif
}

// First byte from p on that ends or interrupts a quoted text in quotes `q`: the quote itself, a
// backslash, a line feed or NUL (the bytes a string or name state does not simply eat); `end`
// when there is none.
const char *scan_quoted(const char *p, const char *end, char q) {
#if defined(__SSE2__)
    if (accel()) {
        const __m128i vq = _mm_set1_epi8(q), vb = _mm_set1_epi8('\\'), vl = _mm_set1_epi8('\n');
        const __m128i vz = _mm_setzero_si128();
        for (; end - p >= 16; p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vq), _mm_cmpeq_epi8(x, vb)),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, vl), _mm_cmpeq_epi8(x, vz)));
            if (const unsigned bits = unsigned(_mm_movemask_epi8(hit))) return p + __builtin_ctz(bits);
        }
    }
#endif
    const uint64_t wq = spread(uint8_t(q)), wb = spread('\\'), wl = spread('\n');
    for (; end - p >= 8; p += 8) {
        const uint64_t w = load_word(p);
        if (const uint64_t m = zero_bytes(w ^ wq) | zero_bytes(w ^ wb) | zero_bytes(w ^ wl) | zero_bytes(w))
            return p + first_flagged(m);
    }
    for (; p < end; ++p)
        if (*p == q || *p == '\\' || *p == '\n' || *p == 0) return p;
    return end;
}

// First backslash from p on, or `end`.
const char *scan_backslash(const char *p, const char *end) {
#if defined(__SSE2__)
    if (accel()) {
        const __m128i vb = _mm_set1_epi8('\\');
        for (; end - p >= 16; p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            if (const unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vb))))
                return p + __builtin_ctz(bits);
        }
    }
#endif
    const uint64_t wb = spread('\\');
    for (; end - p >= 8; p += 8)
        if (const uint64_t m = zero_bytes(load_word(p) ^ wb)) return p + first_flagged(m);
    for (; p < end; ++p)
        if (*p == '\\') return p;
    return end;
}

// First byte from p on that is not of class cls_other (what a bare name or value is made of),
// or `end`. Bare words are short: a table look-up per byte, four at a time while they last.
inline const char *skip_bare(const char *p, const char *end) {
    const uint8_t *cls = kTab.cls;
    for (; end - p >= 4; p += 4) {
        if (cls[uint8_t(p[0])] != cls_other) return p;
        if (cls[uint8_t(p[1])] != cls_other) return p + 1;
        if (cls[uint8_t(p[2])] != cls_other) return p + 2;
        if (cls[uint8_t(p[3])] != cls_other) return p + 3;
    }
    while (p < end && cls[uint8_t(*p)] == cls_other) ++p;
    return p;
}

// Decodes the escape at s (a backslash; e ends the text) into *d, which it moves on. Result: the
// position behind the escape, or s + 1 when the backslash starts none: it is then written as it
// stands and the bytes behind it are ordinary ones.
const char *unescape_one(const char *s, const char *e, char **dp) {
    char *d = *dp;
    const uint64_t left = uint64_t(e - s);  // counting the backslash
    const char c = left > 1 ? s[1] : 0;
    const char simple = kUnesc.simple[uint8_t(c)];
    if (simple) {
        *d++ = simple;
        *dp = d;
        return s + 2;
    }
    if (left > 1 && is_octal(c)) {
        unsigned v = unsigned(c - '0');
        s += 2;
        if (s < e && is_octal(*s)) {
            v = v * 8 + unsigned(*s++ - '0');
            if (s < e && is_octal(*s) && v * 8 + unsigned(*s - '0') < 256) v = v * 8 + unsigned(*s++ - '0');
        }
        *d++ = char(v);
        *dp = d;
        return s;
    }
    if (c == 'x' && left >= 4) {
        const int h = hex_value(s[2]), l = hex_value(s[3]);
        if (h >= 0 && l >= 0) {
            *d++ = char(h * 16 + l);
            *dp = d;
            return s + 4;
        }
    }
    if (c == 'u' && left >= 6) {
        long cp = hex4(s + 2);
        if (cp >= 0) {
            s += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const long lo = (e - s >= 6 && s[0] == '\\' && s[1] == 'u') ? hex4(s + 2) : -1;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    s += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                    cp = 0xFFFD;  // a high surrogate without its low half
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;  // a low surrogate on its own
            }
            *dp = put_utf8(d, uint32_t(cp));
            return s;
        }
    }
    *d++ = '\\';
    *dp = d;
    return s + 1;
}

// Copies n bytes; short texts without a call.
inline void copy_text(char *d, const char *s, uint64_t n) {
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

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

}  // namespace

// =============================================================================================
// Tree memory
//
// Each tree owns an arena with two kinds of room. Nodes sit in slots of one cache line each
// (64 bytes, aligned), cut one after another from node blocks, so that a walk over a tree's nodes
// reads nothing but nodes; the texts of a node (its name and its value, each NUL-terminated, the
// name first) form one text chunk, cut from text blocks where the texts of a tree read from text
// lie packed in reading order. The first block holds the arena itself, then node slots (the
// root's first), then text room. Freeing the root gives every block back at once. A subtree freed
// on its own gives its slots to the arena's slot list and its text chunks to the text lists (one
// per size, in steps of 8 bytes), from which later nodes of the same tree take theirs, so that a
// tree which keeps adding and removing members never holds more than its largest state needed.
// Text chunks above kTextMax come from malloc one by one and go back to it with their node.

namespace {

constexpr uint64_t kSlot = sizeof(json_object);
constexpr uint64_t kTextStep = 8;
constexpr int kTextClasses = 128;
constexpr uint64_t kTextMax = (kTextClasses - 1) * kTextStep;  // largest text chunk of the blocks
constexpr uint64_t kFirstBlock = 1024;                         // a tree made node by node
constexpr uint64_t kFirstDecodeMax = 1 << 20;                  // the first block of a tree being read
constexpr uint64_t kBlockMin = 4096;
constexpr uint64_t kBlockMax = 8 << 20;  // later blocks grow with the tree up to this
constexpr uint64_t kMaxText = uint64_t(1) << 60;

// `chunk` of a node: the size of its text chunk (0: no text), or one of these.
constexpr uint32_t kChunkBig = 0xffffffffu;   // the texts are in a chunk of their own from malloc
constexpr uint32_t kChunkFree = 0xfffffffeu;  // the slot holds no node (it waits on the slot list)

static_assert(sizeof(json_object) == 64 && alignof(json_object) <= kSlot);
// `chunk` sits in what was the padding behind `type`: the fields callers read keep their places.
static_assert(offsetof(json_object, chunk) == 28 && offsetof(json_object, name) == 32);

struct block_hdr {
    block_hdr *next;          // the block made before this one
    char *slots, *slots_end;  // node slots of the block (none in a text block); see arena.slot_block
    uint64_t size;
};

struct big_hdr {
    big_hdr *prev, *next;
    uint64_t size;  // bytes taken from malloc, header included
};

static_assert(sizeof(block_hdr) % 16 == 0 && sizeof(big_hdr) % 8 == 0);

// Room given back. Slots are chained through their `prev`; a text chunk of the lists is a whole
// number of steps long and starts with the pointer to the next of its size (not aligned: text
// chunks are packed).
struct free_lists {
    json_object *slots;
    uint64_t bits[kTextClasses / 64];  // text sizes whose list is not empty
    char *text[kTextClasses];          // by size / kTextStep
};

inline char *next_piece(const char *piece) {
    char *n;
    std::memcpy(&n, piece, sizeof n);
    return n;
}

inline void set_next_piece(char *piece, char *n) {
    std::memcpy(piece, &n, sizeof n);
}

}  // namespace

struct json_arena {
    char *slot_cur, *slot_end;      // free slots of the newest node block
    char *text_cur, *text_end;      // free room of the newest text block
    block_hdr *slot_block;          // the block slot_cur is in (its slots_end is slot_end)
    block_hdr *blocks;              // newest first; the last one holds this header
    big_hdr *big;                   // text chunks above kTextMax
    free_lists *free;               // made when the first slot or chunk is given back
    uint64_t slot_held, text_held;  // bytes of the blocks by kind (the first block in both)
    uint64_t held;                  // bytes taken from the system
};

namespace {

// The first block: its header, the arena, padding up to the first slot.
constexpr uint64_t kHead = (sizeof(block_hdr) + sizeof(json_arena) + kSlot - 1) / kSlot * kSlot;

json_arena *arena_of_root(json_object *root) {
    return reinterpret_cast<json_arena *>(reinterpret_cast<char *>(root) - kHead + sizeof(block_hdr));
}

json_arena *arena_of(json_object *node) {
    while (node->parent) node = node->parent;
    return arena_of_root(node);
}

// Large blocks a freed tree gave back, kept for the next large tree. Blocks of a quarter megabyte
// or more lie above malloc's mapping threshold or at the top of its heap: given back, they go to
// the system, and every later tree of that size has each page of its blocks faulted in and
// cleared again, which costs more than reading the text. Taken back by exact size: a tree read
// again, or one that grows to the largest block, asks for the sizes an earlier one did. At most
// kKeptMax bytes in kKeptCount blocks for the whole process; the ones given back last stay.
// (None under AddressSanitizer, which then still sees a freed tree's blocks read.)
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kKeptMin = ~uint64_t(0);
#else
constexpr uint64_t kKeptMin = 256 << 10;
#endif
constexpr uint64_t kKeptMax = 24 << 20;
constexpr int kKeptCount = 8;

struct kept_blocks {
    std::mutex lock;
    void *block[kKeptCount] = {};
    uint64_t size[kKeptCount] = {};
    uint64_t age[kKeptCount] = {};  // when it was given back (a count)
    uint64_t held = 0, clock = 0;
};

kept_blocks &kept() {
    static kept_blocks *k = new kept_blocks;  // never freed: trees may be freed at exit
    return *k;
}

void *take_kept(uint64_t size) {
    if (size < kKeptMin || size > kKeptMax) return nullptr;
    kept_blocks &k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    for (int i = 0; i < kKeptCount; ++i)
        if (k.block[i] && k.size[i] == size) {
            void *b = k.block[i];
            k.block[i] = nullptr;
            k.held -= size;
            return b;
        }
    return nullptr;
}

// Keeps a block given back, making room by giving the oldest kept ones to the system.
void free_block(block_hdr *b) {
    const uint64_t size = b->size;
    if (size < kKeptMin || size > kKeptMax) return std::free(b);
    void *gone[kKeptCount];
    int n = 0;
    {
        kept_blocks &k = kept();
        std::lock_guard<std::mutex> hold(k.lock);
        int slot = -1;
        for (;;) {
            int oldest = -1;
            for (int i = 0; i < kKeptCount; ++i)
                if (!k.block[i])
                    slot = i;
                else if (oldest < 0 || k.age[i] < k.age[oldest])
                    oldest = i;
            if (slot >= 0 && k.held + size <= kKeptMax) break;
            gone[n++] = k.block[oldest];
            k.held -= k.size[oldest];
            k.block[oldest] = nullptr;
        }
        k.block[slot] = b;
        k.size[slot] = size;
        k.age[slot] = ++k.clock;
        k.held += size;
    }
    for (int i = 0; i < n; ++i) std::free(gone[i]);
}

block_hdr *new_block(json_arena *a, uint64_t size) {
    auto *b = static_cast<block_hdr *>(take_kept(size));
    if (!b) b = static_cast<block_hdr *>(std::aligned_alloc(kSlot, size));
    if (!b) return nullptr;
    b->size = size;
    b->slots = b->slots_end = nullptr;
    if (a) {
        b->next = a->blocks;
        a->blocks = b;
        a->held += size;
    } else {
        b->next = nullptr;
    }
    return b;
}

// A new tree: its arena in a first block of `slots` bytes of slots and at least `text` bytes of
// text room, the root's slot cut already. Null when out of memory.
json_object *arena_create(uint64_t slots, uint64_t text) {
    if (slots < kSlot) slots = kSlot;
    const uint64_t size = (kHead + slots + text + kSlot - 1) / kSlot * kSlot;
    block_hdr *b = new_block(nullptr, size);
    if (!b) return nullptr;
    char *base = reinterpret_cast<char *>(b);
    auto *a = reinterpret_cast<json_arena *>(b + 1);
    b->slots = base + kHead;
    b->slots_end = b->slots + slots;
    a->slot_cur = b->slots + kSlot;
    a->slot_end = b->slots_end;
    a->text_cur = b->slots_end;
    a->text_end = base + size;
    a->slot_block = b;
    a->blocks = b;
    a->big = nullptr;
    a->free = nullptr;
    a->slot_held = a->text_held = size;
    a->held = size;
    return reinterpret_cast<json_object *>(b->slots);
}

void arena_release(json_arena *a) {
    for (big_hdr *h = a->big; h;) {
        big_hdr *next = h->next;
        std::free(h);
        h = next;
    }
    std::free(a->free);
    for (block_hdr *b = a->blocks; b;) {  // the header lives in the last block
        block_hdr *next = b->next;
        free_block(b);
        b = next;
    }
}

free_lists *lists_of(json_arena *a) {
    if (!a->free) {
        a->free = static_cast<free_lists *>(std::calloc(1, sizeof(free_lists)));
        if (a->free) a->held += sizeof(free_lists);
    }
    return a->free;
}

// Size of a block of one kind: as much as the tree holds of that kind already, within bounds.
uint64_t grown(uint64_t held) {
    const uint64_t want = held < kBlockMin ? kBlockMin : held < kBlockMax ? held : kBlockMax;
    return want / kSlot * kSlot;
}

__attribute__((noinline)) char *slot_block_alloc(json_arena *a) {
    const uint64_t size = grown(a->slot_held);
    block_hdr *b = new_block(a, size);
    if (!b) return nullptr;
    // The old block's slots end where its last node was cut: a walk over them stops there.
    a->slot_block->slots_end = a->slot_cur;
    a->slot_held += size;
    b->slots = reinterpret_cast<char *>(b) + kSlot;
    b->slots_end = reinterpret_cast<char *>(b) + size;
    a->slot_block = b;
    a->slot_cur = b->slots + kSlot;
    a->slot_end = b->slots_end;
    return b->slots;
}

// A slot for a node: a given-back one, else the newest node block's next, else a new block.
inline char *alloc_slot(json_arena *a) {
    if (a->free && a->free->slots) {
        json_object *o = a->free->slots;
        a->free->slots = o->prev;
        return reinterpret_cast<char *>(o);
    }
    if (a->slot_cur != a->slot_end) {
        char *s = a->slot_cur;
        a->slot_cur += kSlot;
        return s;
    }
    return slot_block_alloc(a);
}

void free_slot(json_arena *a, json_object *o) {
    o->chunk = kChunkFree;
    if (reinterpret_cast<char *>(o) + kSlot == a->slot_cur) {
        a->slot_cur -= kSlot;
        return;
    }
    free_lists *f = lists_of(a);
    if (!f) return;  // the slot stays unused until the tree is freed
    o->prev = f->slots;
    f->slots = o;
}

void push_text(json_arena *a, char *piece, uint64_t size) {
    size = size / kTextStep * kTextStep;
    if (size == 0) return;
    free_lists *f = lists_of(a);
    if (!f) return;  // the room stays unused until the tree is freed
    for (; size; piece += kTextMax, size -= size < kTextMax ? size : kTextMax) {
        const int c = int((size < kTextMax ? size : kTextMax) / kTextStep);
        set_next_piece(piece, f->text[c]);
        f->text[c] = piece;
        f->bits[c / 64] |= uint64_t(1) << (c % 64);
    }
}

char *pop_text(free_lists *f, int c) {
    char *piece = f->text[c];
    f->text[c] = next_piece(piece);
    if (!f->text[c]) f->bits[c / 64] &= ~(uint64_t(1) << (c % 64));
    return piece;
}

// Lowest text size class from `c` on with a chunk to give, or -1.
int find_class(const free_lists *f, int c) {
    for (int w = c / 64; w < kTextClasses / 64; ++w) {
        uint64_t bits = f->bits[w];
        if (w == c / 64) bits &= ~uint64_t(0) << (c % 64);
        if (bits) return w * 64 + __builtin_ctzll(bits);
    }
    return -1;
}

char *big_alloc(json_arena *a, uint64_t size) {
    if (size > SIZE_MAX - sizeof(big_hdr)) return nullptr;
    auto *h = static_cast<big_hdr *>(std::malloc(sizeof(big_hdr) + size));
    if (!h) return nullptr;
    h->size = sizeof(big_hdr) + size;
    h->prev = nullptr;
    h->next = a->big;
    if (a->big) a->big->prev = h;
    a->big = h;
    a->held += h->size;
    return reinterpret_cast<char *>(h + 1);
}

void big_free(json_arena *a, char *chunk) {
    big_hdr *h = reinterpret_cast<big_hdr *>(chunk) - 1;
    if (h->prev)
        h->prev->next = h->next;
    else
        a->big = h->next;
    if (h->next) h->next->prev = h->prev;
    a->held -= h->size;
    std::free(h);
}

// A new text block with room for `size` bytes (at most kTextMax); the room left in the old one
// goes to the lists.
__attribute__((noinline)) char *text_block_alloc(json_arena *a, uint64_t size) {
    const uint64_t want = grown(a->text_held);
    block_hdr *b = new_block(a, want);
    if (!b) return nullptr;
    push_text(a, a->text_cur, uint64_t(a->text_end - a->text_cur));
    a->text_held += want;
    char *piece = reinterpret_cast<char *>(b + 1);
    a->text_cur = piece + size;
    a->text_end = reinterpret_cast<char *>(b) + want;
    return piece;
}

// Room for texts of `size` bytes, which may be cut shorter right after (see trim_text): the
// newest text block's room, a new text block or, above kTextMax, a chunk from malloc (*chunk
// says which, as a node's `chunk` does).
inline char *alloc_text_trimmable(json_arena *a, uint64_t size, uint32_t *chunk) {
    if (size > kTextMax) {
        *chunk = kChunkBig;
        return big_alloc(a, size);
    }
    *chunk = uint32_t(size);
    if (uint64_t(a->text_end - a->text_cur) >= size) {
        char *piece = a->text_cur;
        a->text_cur += size;
        return piece;
    }
    return text_block_alloc(a, size);
}

// Room for texts of `size` bytes: a given-back chunk of that many steps, else a larger given-back
// chunk cut in two, else as alloc_text_trimmable. *chunk: the size taken (or kChunkBig).
char *alloc_text(json_arena *a, uint64_t size, uint32_t *chunk) {
    if (size <= kTextMax && a->free) {
        free_lists *f = a->free;
        const int c = int((size + kTextStep - 1) / kTextStep);
        const int found = f->text[c] ? c : find_class(f, c + 1);
        if (found >= 0) {
            char *piece = pop_text(f, found);
            *chunk = uint32_t(c * kTextStep);
            push_text(a, piece + c * kTextStep, (found - c) * kTextStep);
            return piece;
        }
    }
    return alloc_text_trimmable(a, size, chunk);
}

// Texts just cut by alloc_text_trimmable at `piece` with `*chunk` bytes, of which `used` are
// needed: the rest goes back when it is the newest text block's end.
inline void trim_text(json_arena *a, char *piece, uint32_t *chunk, uint64_t used) {
    if (*chunk == kChunkBig || piece + *chunk != a->text_cur) return;
    a->text_cur = piece + used;
    *chunk = uint32_t(used);
}

// Gives back a node's slot and its texts (the node must not be a root).
void release_node(json_arena *a, json_object *o) {
    if (o->chunk) {
        char *piece = o->name.data ? o->name.data : o->value.data;
        if (o->chunk == kChunkBig)
            big_free(a, piece);
        else if (piece + o->chunk == a->text_cur)
            a->text_cur = piece;
        else
            push_text(a, piece, o->chunk);
    }
    free_slot(a, o);
}

// Stores `len` bytes of `src` (decoded when asked) and a NUL at `t` as the text `out`; returns
// the end of what it wrote.
inline char *put_text(len_str *out, char *t, uint64_t len, const char *src, int unescape) {
    out->data = t;
    if (unescape) return t + json__unescape(out, len, src, 1) + 1;
    copy_text(t, src, len);
    t[len] = 0;
    out->len = len;
    return t + len + 1;
}

// A new node of `type` with a copy of the name and of the value text (types 0-2; each decoded
// when asked), linked at the end of the parent's ring. `a` is the parent's arena when the caller
// knows it; without a parent the node is the root of a new tree whose first block holds about
// `first` bytes. The parent must be an object or array. Null when out of memory.
json_object *make_node(json_arena *a, json_object *parent, int32_t type, uint64_t name_len, const char *name,
                       int name_unescape, uint64_t value_len, const char *value, int value_unescape,
                       uint64_t first = kFirstBlock) {
    if (!name) name_len = 0;
    if (!value) value_len = 0;
    if (name_len >= kMaxText || value_len >= kMaxText) return nullptr;
    if (name_unescape && scan_backslash(name, name + name_len) == name + name_len) name_unescape = 0;
    const uint64_t size = (name_len ? name_len + 1 : 0) + (value_len ? value_len + 1 : 0);
    const bool trimmable = (name_unescape && name_len) || (value_unescape && value_len);
    char *slot;
    if (!parent) {
        // A tree read from text holds at most about as many bytes of texts as the text has, and
        // one node for every few bytes of it.
        const uint64_t text = first / 8 + kSlot;
        slot = reinterpret_cast<char *>(arena_create((first - text - kHead) / kSlot * kSlot, text));
        if (!slot) return nullptr;
        a = arena_of_root(reinterpret_cast<json_object *>(slot));
    } else {
        if (!a) a = arena_of(parent);
        slot = alloc_slot(a);
        if (!slot) return nullptr;
    }
    auto *o = reinterpret_cast<json_object *>(slot);
    std::memset(o, 0, sizeof *o);
    o->type = type;
    if (size) {
        uint32_t chunk;
        char *t = trimmable ? alloc_text_trimmable(a, size, &chunk) : alloc_text(a, size, &chunk);
        if (!t) {
            if (parent)
                free_slot(a, o);
            else
                arena_release(a);
            return nullptr;
        }
        char *start = t;
        if (name_len) t = put_text(&o->name, t, name_len, name, name_unescape);
        if (value_len) t = put_text(&o->value, t, value_len, value, value_unescape);
        if (trimmable) trim_text(a, start, &chunk, uint64_t(t - start));
        o->chunk = chunk;
    }
    if (parent) link_child(parent, o);
    return o;
}

bool is_container(const json_object *o) {
    return o->type == JSON_OBJECT || o->type == JSON_ARRAY;
}

// The node after `o` in a depth-first walk of the subtree of `top` that does not enter `o`'s
// children; null after the last.
json_object *walk_past(json_object *o, json_object *top) {
    for (;;) {
        if (o == top) return nullptr;
        json_object *p = o->parent;
        if (o->next != p->children) return o->next;
        o = p;
    }
}

// Checks one node for json_destroy: 0, JSON_ERR_TYPE or JSON_ERR_RING (logged).
__attribute__((cold, noinline)) int64_t refuse_node(json_object *o) {
    if (uint32_t(o->type) > JSON_ARRAY) {
        MLOG(1, "err: json_destroy(%p{type[%ld]}) failed with invalid object type. %s:%d\n",
             static_cast<void *>(o), long(o->type), MLOG_AT);
        return JSON_ERR_TYPE;
    }
    if (is_container(o) && o->children && !o->counts) {
        MLOG(1, "err: json_destroy(%p{type[%ld]}) failed with invalid parent-data. %s:%d\n",
             static_cast<void *>(o->children), long(o->children->type), MLOG_AT);
        return JSON_ERR_RING;
    }
    return 0;
}

inline bool node_whole(const json_object *o) {
    return uint32_t(o->type) <= JSON_STRING ||
           (uint32_t(o->type) <= JSON_ARRAY && (o->counts || !o->children));
}

// Checks every node of a subtree before anything is freed, so that a refused destroy leaves the
// tree as it was: 0, JSON_ERR_TYPE or JSON_ERR_RING (logged).
int64_t check_subtree(json_object *top) {
    json_object *o = top;
    while (o) {
        if (!node_whole(o)) return refuse_node(o);
        o = is_container(o) && o->children ? o->children : walk_past(o, top);
    }
    return 0;
}

// The same check over a whole tree. Every slot of the tree's blocks up to where its newest node
// block is cut holds one of its nodes or waits on the slot list, so the slots are read in
// address order, one cache line each, without following a link from one to the next.
int64_t check_tree(json_arena *a) {
    for (block_hdr *b = a->blocks; b; b = b->next) {
        if (!b->slots) continue;
        const char *end = b == a->slot_block ? a->slot_cur : b->slots_end;
        for (const char *s = b->slots; s != end; s += kSlot) {
            const auto *o = reinterpret_cast<const json_object *>(s);
            if (__builtin_expect(!node_whole(o), 0) && o->chunk != kChunkFree)
                return refuse_node(const_cast<json_object *>(o));
        }
    }
    return 0;
}

// Gives back the slots and texts of the subtree of `top` (already unlinked from its parent),
// children before their container.
void release_subtree(json_arena *a, json_object *top) {
    json_object *o = top;
    for (;;) {
        while (is_container(o) && o->children) o = o->children;
        for (;;) {
            if (o == top) {
                release_node(a, o);
                return;
            }
            json_object *p = o->parent;
            json_object *next = o->next;
            const bool last = next == p->children;
            release_node(a, o);
            if (!last) {
                o = next;
                break;
            }
            o = p;
        }
    }
}

// Whether nodes can be added under `parent` (null: a new root); logs a refusal.
bool parent_ok(json_object *parent) {
    if (!parent || is_container(parent)) return true;
    MLOG(1, "err: json__new_object() failed with invalid parent type. %s:%ld\r\n", MLOG_AT_FILE_LONG);
    return false;
}

json_object *new_value(json_object *parent, int32_t type, uint64_t name_len, const char *name,
                       uint64_t value_len, const char *value) {
    if (!parent_ok(parent)) return nullptr;
    return make_node(nullptr, parent, type, name_len, name, 0, value_len, value, 0);
}

}  // namespace

bool json__accel_set(bool on) {
    return g_accel.exchange(on);
}

bool json__reader_shortcuts_set(bool on) {
    return g_shortcuts.exchange(on);
}

uint64_t json__tree_bytes(const json_object *node, uint64_t *free_bytes) {
    if (free_bytes) *free_bytes = 0;
    if (!node) return 0;
    const json_arena *a = arena_of(const_cast<json_object *>(node));
    if (free_bytes && a->free) {
        for (const json_object *o = a->free->slots; o; o = o->prev) *free_bytes += kSlot;
        for (int c = 0; c < kTextClasses; ++c)
            for (const char *p = a->free->text[c]; p; p = next_piece(p))
                *free_bytes += uint64_t(c) * kTextStep;
    }
    return a->held;
}

// =============================================================================================
// Nodes

json_object *json__new_object(json_object *parent, int32_t type, uint64_t name_len, const char *name,
                              int unescape) {
    if (!parent_ok(parent)) return nullptr;
    return make_node(nullptr, parent, type, name_len, name, unescape, 0, nullptr, 0);
}

json_object *json_create_object(json_object *parent, uint64_t name_len, const char *name) {
    return json__new_object(parent, JSON_OBJECT, name ? name_len : 0, name, 0);
}

json_object *json_create_array(json_object *parent, uint64_t name_len, const char *name) {
    return json__new_object(parent, JSON_ARRAY, name ? name_len : 0, name, 0);
}

json_object *json_create_string(json_object *parent, uint64_t name_len, const char *name, uint64_t value_len,
                                const char *value) {
    return new_value(parent, JSON_STRING, name_len, name, value ? value_len : 0, value);
}

json_object *json_create_long(json_object *parent, uint64_t name_len, const char *name, int64_t value) {
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, value);
    return new_value(parent, JSON_INTEGER, name_len, name, uint64_t(r.ptr - text), text);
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
    return new_value(parent, JSON_NUMBER, name_len, name, uint64_t(r.ptr - text), text);
}

// Destroying a root frees its tree's memory in one go; an inner node's subtree gives its slots
// and texts back to the tree. Both check the nodes they free first.
int64_t json_destroy(json_object *obj) {
    if (!obj) return 0;
    json_object *p = obj->parent;
    if (!p) {
        json_arena *a = arena_of_root(obj);
        if (int64_t r = check_tree(a)) return r;
        arena_release(a);
        return 0;
    }
    if (int64_t r = check_subtree(obj)) return r;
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
    release_subtree(arena_of(p), obj);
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

__attribute__((cold, noinline)) void log_bad_number(bool hex, const char *from, const char *end) {
    if (!MLOG_ON(1)) return;
    // Show at most ten bytes of the rest (the text may be as long as a whole reply), up to a NUL
    // as before, with control bytes escaped: the text comes from outside.
    const size_t n = size_t(end - from) < 10 ? size_t(end - from) : 10;
    const std::string shown = printf_ex_escaped(from, strnlen(from, n));
    if (hex)
        MLOG(1, "err: convert hex string to number meet invalid number string[%10s]. %s:%d\r\n",
             shown.c_str(), MLOG_AT);
    else
        MLOG(1, "err: convert dec string to number meet invalid number string[%10s]. %s:%d\r\n",
             shown.c_str(), MLOG_AT);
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

// put_escaped when the buffer has room for the worst case (every byte written as four) and the
// closing quote: no byte runs out of room, so none is counted. With the vector scans, 16 bytes are
// stored at a time and kept up to the first byte to look at.
uint64_t put_escaped_roomy(const char *v, uint64_t len, char *buf, uint64_t w) {
    uint64_t i = 0;
#if defined(__SSE2__)
    const bool vec = accel();
    const __m128i vd = _mm_set1_epi8('"'), vs = _mm_set1_epi8('\''), vb = _mm_set1_epi8('\\');
    const __m128i v1f = _mm_set1_epi8(0x1f);
#endif
    while (i < len) {
#if defined(__SSE2__)
        if (vec && len - i >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
            const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, v1f), x);  // bytes up to 0x1f
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vd), _mm_cmpeq_epi8(x, vs)),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, vb), ctl));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + w), x);
            const unsigned bits = unsigned(_mm_movemask_epi8(hit));
            if (!bits) {
                i += 16;
                w += 16;
                continue;
            }
            const unsigned k = unsigned(__builtin_ctz(bits));
            i += k;
            w += k;
        }
#endif
        const char c = v[i];
        const char e = kEsc.esc[uint8_t(c)];
        if (!e) {
            buf[w++] = c;
        } else if (c == 0 && i + 1 < len && is_octal(v[i + 1])) {
            // "\0" before an octal digit would read back as a longer octal escape.
            std::memcpy(buf + w, "\\x00", 4);
            w += 4;
        } else {
            buf[w++] = '\\';
            buf[w++] = e;
        }
        ++i;
    }
    return w;
}

// Writes `len` bytes with escapes at buf + *o. Before each byte at least 3 bytes must stay free
// (5 for the four-byte NUL form), which leaves room for a closing quote. False when bytes
// remain unwritten.
bool put_escaped(const char *v, uint64_t len, char *buf, uint64_t size, uint64_t *o) {
    uint64_t w = *o;
    if (size - w > 2 && (size - w - 2) / 4 > len) {
        *o = put_escaped_roomy(v, len, buf, w);
        return true;
    }
    uint64_t i = 0;
    while (i < len) {
        // Run of bytes copied unchanged: up to size - w - 2 of them keep 3 bytes free before each.
        uint64_t run = i;
        while (run < len && !kEsc.esc[uint8_t(v[run])]) ++run;
        if (run > i) {
            if (size - w < 3) break;
            uint64_t room = size - w - 2;
            uint64_t n = run - i < room ? run - i : room;
            copy_text(buf + w, v + i, n);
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
        copy_text(buf + w, s, len);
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

namespace {

// The writer's step for a value (types 0-2): same results as json__encode.
inline int64_t put_value(json_object *obj, char *buf, uint64_t size) {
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
        // backslash, so a value with such bytes is written as a string to read back at all.
        // Bare bytes (control bytes such as backspace included) are copied as they stand: an
        // escape would end the word.
        if (is_bare(v, len)) {
            copy_text(buf, v, len);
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

}  // namespace

int64_t json__encode(json_object *obj, char *buf, uint64_t size) {
    if (!obj || !buf) return JSON_ERR_PARAM;
    switch (obj->type) {
        case JSON_INTEGER:
        case JSON_NUMBER:
        case JSON_STRING:
            return put_value(obj, buf, size);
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
                    // Values are written here; only containers (and the unknown) take a level.
                    int64_t r = uint32_t(c->type) <= JSON_STRING ? put_value(c, buf + o, size - o)
                                                                 : json__encode(c, buf + o, size - o);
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

// Up to `max` bytes of the text for a "%*.*s" of a log line, control bytes escaped (the text
// comes from outside).
std::string shown_text(const char *s, uint64_t len, uint64_t max) {
    return s ? printf_ex_escaped(s, len < max ? len : max) : std::string();
}

// One "json__decode(...) <what>." line with the level's context.
__attribute__((cold, noinline)) void log_level(json_ref *ref, json_object *parent, uint64_t name_len,
                                               const char *name, const char *end, const char *level_start,
                                               const char *at, const char *what, int line) {
    if (!MLOG_ON(1)) return;
    const std::string shown_name = shown_text(name, name_len, 64);
    const std::string shown =
        shown_text(level_start, level_start < end ? uint64_t(end - level_start) : 0, 16);
    MLOG(1,
         "err:json__decode(ref[%p{lines_index[%ld]}], parent[%p], name_len[%ld], name[%p{%*.*s}], "
         "text_end[%p{%ld}], text[%p{%*.*s}]) %s. %s:%d\r\n",
         static_cast<void *>(ref), long(ref->lines_index), static_cast<void *>(parent), long(name_len),
         static_cast<const void *>(name), int(shown_name.size()), int(shown_name.size()), shown_name.c_str(),
         static_cast<const void *>(end), long(at < end ? end - at : 0),
         static_cast<const void *>(level_start), int(shown.size()), int(shown.size()), shown.c_str(), what,
         __FILE_NAME__, line);
}

__attribute__((cold, noinline)) void log_syntax(json_ref *ref, json_object *parent, uint64_t name_len,
                                                const char *name, const char *end, const char *level_start,
                                                const char *at, int line) {
    if (!MLOG_ON(1)) return;
    const uint64_t left = at < end ? uint64_t(end - at) : 0;
    const long column = ref->line_start && at >= ref->line_start ? long(at - ref->line_start) : 0;
    const std::string shown = shown_text(at, left, 16);
    const std::string what = "failed meet err json string[" + std::to_string(column) + ": " + shown + "]";
    log_level(ref, parent, name_len, name, end, level_start, at, what.c_str(), line);
}

// A node of the tree being read, cut from its arena (a root makes the arena).
json_object *read_node(json_ref *ref, json_object *parent, int32_t type, uint64_t name_len, const char *name,
                       int name_unescape, uint64_t value_len, const char *value, int value_unescape) {
    json_arena *a = nullptr;
    if (parent) {
        if (!ref->arena) ref->arena = arena_of(parent);
        a = ref->arena;
    }
    // A tree takes several times the bytes of its text: the first block holds a small tree
    // whole, a large one grows its blocks as it goes.
    uint64_t first = ref->size_hint < kFirstDecodeMax / 8 ? ref->size_hint * 8 : kFirstDecodeMax;
    if (first < kFirstBlock) first = kFirstBlock;
    json_object *o =
        make_node(a, parent, type, name_len, name, name_unescape, value_len, value, value_unescape, first);
    if (o && !parent) ref->arena = arena_of_root(o);
    return o;
}

// A node of the tree being read, its slot and the room for `text` bytes of its texts cut from
// the newest blocks; null when they have not that room (the caller then goes through read_node).
// The caller fills in the type, the texts and `chunk`, and links the node.
inline json_object *cut_plain(json_arena *a, uint64_t text, char **t) {
    if (!a || a->slot_cur == a->slot_end || text > kTextMax || uint64_t(a->text_end - a->text_cur) < text)
        return nullptr;
    auto *o = reinterpret_cast<json_object *>(a->slot_cur);
    a->slot_cur += kSlot;
    *t = a->text_cur;
    a->text_cur += text;
    return o;
}

// A node of the tree being read whose name and value need no decoding: cut from the newest
// blocks when it fits there (the common case, without a call), else as read_node does.
__attribute__((always_inline)) inline json_object *read_plain(json_ref *ref, json_object *parent,
                                                              int32_t type, uint64_t name_len,
                                                              const char *name, uint64_t value_len,
                                                              const char *value) {
    const uint64_t size = (name_len ? name_len + 1 : 0) + value_len + 1;
    char *t;
    json_object *o = (name || !name_len) && value && value_len ? cut_plain(ref->arena, size, &t) : nullptr;
    if (!o) return read_node(ref, parent, type, name_len, name, 0, value_len, value, 0);
    o->type = type;
    o->chunk = uint32_t(size);
    o->name.data = name_len ? t : nullptr;
    o->name.len = name_len;
    if (name_len) {
        copy_text(t, name, name_len);
        t[name_len] = 0;
        t += name_len + 1;
    }
    o->value.data = t;
    o->value.len = value_len;
    copy_text(t, value, value_len);
    t[value_len] = 0;
    link_child(parent, o);
    return o;
}

// An object or array of the tree being read, as read_node makes it, cut from the newest blocks
// without a call when it fits there and its name needs no decoding.
inline json_object *read_container(json_ref *ref, json_object *parent, int32_t type, uint64_t name_len,
                                   const char *name, bool name_plain) {
    if (!name) name_len = 0;
    const uint64_t size = name_len ? name_len + 1 : 0;
    char *t;
    json_object *o =
        parent && (!name_len || name_plain || scan_backslash(name, name + name_len) == name + name_len)
            ? cut_plain(ref->arena, size, &t)
            : nullptr;
    if (!o) return read_node(ref, parent, type, name_len, name, 1, 0, nullptr, 0);
    o->type = type;
    o->chunk = uint32_t(size);
    o->counts = 0;
    o->children = nullptr;
    if (name_len) {
        copy_text(t, name, name_len);
        t[name_len] = 0;
        o->name.data = t;
    } else {
        o->name.data = nullptr;
    }
    o->name.len = name_len;
    link_child(parent, o);
    return o;
}

// A string value with escapes that decode_escaped cannot decode in place: its end found first,
// then decoded into its node. Same results as decode_escaped.
__attribute__((noinline)) const char *decode_long_string(json_ref *ref, json_object *parent,
                                                         uint64_t name_len, const char *name, const char *end,
                                                         const char *p) {
    const char c = *p;
    int64_t lines = 0;
    const char *line_start = nullptr;
    const char *q = scan_quoted(p + 1, end, c);
    while (q < end && *q == '\\' && end - q >= 2) {
        if (q[1] == '\n') {
            ++lines;
            line_start = q + 2;
        }
        q = scan_quoted(q + 2, end, c);
    }
    if (q >= end || *q != c) return nullptr;
    if (!read_node(ref, parent, JSON_STRING, name_len, name, 0, uint64_t(q - p - 1), p + 1, 1))
        return nullptr;
    if (lines) {
        ref->lines_index += lines;
        ref->line_start = line_start;
    }
    return q + 1;
}

// Copies the n bytes of a run between escapes to d, which has room for 16 more than that: a
// short run in one 16-byte move when the text holds 16 bytes from s on.
inline void copy_run(char *d, const char *s, const char *text_end, uint64_t n) {
#if defined(__SSE2__)
    if (n <= 16 && text_end - s >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
        return;
    }
#else
    (void)text_end;
#endif
    copy_text(d, s, n);
}

// A string value from its opening quote at p whose first stop q (see scan_quoted) is no closing
// quote, as decode_plain_scalar reads it. The text is decoded while it is read, straight into
// the newest text block behind a copy of the name: the table pairs a backslash with the byte
// behind it, and the longer escapes continue with digits only, never with a quote, backslash,
// line feed or NUL; so decoding escape by escape up to the text's end gives what decoding the
// whole string once its end is known gives. A string that outgrows the block's room is read by
// decode_long_string.
__attribute__((noinline)) const char *decode_escaped(json_ref *ref, json_object *parent, uint64_t name_len,
                                                     const char *name, const char *end, const char *p,
                                                     const char *q) {
    json_arena *a = ref->arena;
    if (!a || !parent || (!name && name_len) || uint64_t(a->text_end - a->text_cur) < name_len + 1 + 32)
        return decode_long_string(ref, parent, name_len, name, end, p);
    const char c = *p;
    char *const start = a->text_cur;
    // Room for a run's 16-byte move and an escape's bytes; the texts stay a chunk of the blocks.
    char *const limit = a->text_end - start > int64_t(kTextMax) ? start + kTextMax - 8 : a->text_end - 24;
    char *d = start + (name_len ? name_len + 1 : 0);
    char *const value = d;
    int64_t lines = 0;
    const char *line_start = nullptr;
    const char *run = p + 1;
    for (;;) {
        if (q - run > limit - d) return decode_long_string(ref, parent, name_len, name, end, p);
        copy_run(d, run, end, uint64_t(q - run));
        d += q - run;
        if (q >= end || *q != '\\' || end - q < 2) break;
        run = unescape_one(q, end, &d);
        if (run == q + 1) {  // no escape: the byte behind the backslash goes with it
            if (*run == '\n') {
                ++lines;
                line_start = run + 1;
            }
            *d++ = *run++;
        }
        q = scan_quoted(run, end, c);
    }
    if (q >= end || *q != c) return nullptr;
    // The node's slot, from the free room of its block or through the slot list and a new block.
    auto *o = reinterpret_cast<json_object *>(alloc_slot(a));
    if (!o) return nullptr;
    *d = 0;
    a->text_cur = d + 1;
    o->type = JSON_STRING;
    o->chunk = uint32_t(d + 1 - start);
    o->name.len = name_len;
    o->name.data = name_len ? start : nullptr;
    if (name_len) {
        copy_text(start, name, name_len);
        start[name_len] = 0;
    }
    o->value.data = value;
    o->value.len = uint64_t(d - value);
    link_child(parent, o);
    if (lines) {
        ref->lines_index += lines;
        ref->line_start = line_start;
    }
    return q + 1;
}

// The commonest member values and elements, read without a nested level: a quoted string or a
// bare word starting right at p. Result: the position behind it, as the nested level would
// leave it with the same node and line count; null for anything else (blanks, comments,
// containers, errors, no memory), which the nested level then reads from p.
inline const char *decode_plain_scalar(json_ref *ref, json_object *parent, uint64_t name_len,
                                       const char *name, const char *end, const char *p) {
    if (p >= end) return nullptr;
    const char c = *p;
    if (c == '"' || c == '\'') {
        // The string state eats every byte but its quote, a backslash (which takes the next byte
        // with it), a line feed and NUL.
        const char *q = scan_quoted(p + 1, end, c);
        if (q < end && *q == c) {
            if (!read_plain(ref, parent, JSON_STRING, name_len, name, uint64_t(q - p - 1), p + 1))
                return nullptr;
            return q + 1;
        }
        return decode_escaped(ref, parent, name_len, name, end, p, q);
    }
    if (kTab.cls[uint8_t(c)] == cls_other) {
        const char *q = skip_bare(p + 1, end);
        const uint8_t behind = q < end ? kTab.cls[uint8_t(*q)] : uint8_t(cls_end);
        if (kTrans[st_bare_value][behind] != act_word_close) return nullptr;
        if (!read_plain(ref, parent, JSON_NUMBER, name_len, name, uint64_t(q - p), p)) return nullptr;
        return q;
    }
    return nullptr;
}

__attribute__((cold, noinline)) void log_decode_failed(uint64_t text_len, const char *text, const char *what,
                                                       int line) {
    if (!MLOG_ON(1)) return;
    const std::string shown = shown_text(text, text_len, 32);
    MLOG(1, "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", long(text_len), int(shown.size()),
         int(shown.size()), shown.c_str(), what, __FILE_NAME__, line);
}

// Whether a byte of class `cls` starts an element (the table's act_element after "[" or ",").
constexpr bool starts_element(uint8_t cls) {
    return cls == cls_other || cls == cls_dquote || cls == cls_squote || cls == cls_lbracket ||
           cls == cls_lbrace;
}

}  // namespace

namespace {

// A level's failure: its line, and its node (with what it holds so far) destroyed. Result: code.
__attribute__((cold, noinline)) int64_t level_failed(json_ref *ref, json_object *parent, uint64_t name_len,
                                                     const char *name, const char *end,
                                                     const char *level_start, const char *at,
                                                     json_object *obj, int64_t code, const char *what,
                                                     int line) {
    if (code == JSON_ERR_SYNTAX)
        log_syntax(ref, parent, name_len, name, end, level_start, at, line);
    else
        log_level(ref, parent, name_len, name, end, level_start, at, what, line);
    json_destroy(obj);
    return code;
}

}  // namespace

// The table decides every step. Where compact text makes one step follow another almost always
// (a quoted name, ":" and the value; "," and the next member or element), the step after is taken
// at once when the byte is the one the table expects, which spares a pass through the table
// for most structure bytes; every other byte goes through the table.
// `name_plain`: the name is known to need no decoding (no backslash in it).
namespace {

int64_t decode_level(json_ref *ref, json_object *parent, uint64_t name_len, const char *name, bool name_plain,
                     const char *end, const char **text, json_object **out) {
    depth_guard guard(ref);
    const char *p = *text;
    const char *const level_start = p;
    int state = st_value, saved = st_value;
    bool escaped = false;  // a backslash stood inside the current quotes
    const char *tok = nullptr;
    const char *pend_name = nullptr;
    uint64_t pend_len = 0;
    bool pend_plain = false;
    json_object *obj = nullptr;
    *out = nullptr;

    const bool fast = g_shortcuts.load(std::memory_order_relaxed);
    uint8_t cls;
    // A nested level starts at its container's bracket when the text is compact.
    if (fast && p < end && (*p == '{' || *p == '[')) goto open;
    for (;;) {
        cls = kTab.cls[p < end ? uint8_t(*p) : 0];
        switch (kTrans[state][cls]) {
            case act_eat:
                if (cls == cls_lf) {
                    ++ref->lines_index;
                    ref->line_start = p + 1;
                }
                ++p;
                // Pass over the run of bytes this state just skips (string bodies, blanks).
                if (fast && state >= st_dq_name && state <= st_sq_name)
                    p = scan_quoted(p, end, state == st_dq_name ? '"' : '\'');
                else if (fast && state >= st_dq_string && state <= st_sq_string)
                    p = scan_quoted(p, end, state == st_dq_string ? '"' : '\'');
                else
                    while (p < end && kTab.skip[state][uint8_t(*p)]) ++p;
                break;
            case act_obj_open:
            case act_arr_open:
            open : {  // p at "{" or "[" where a value is expected
                const bool is_obj = *p == '{';
                if (ref->depth > JSON_DECODE_MAX_DEPTH)
                    return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                        JSON_ERR_SYNTAX, nullptr, __LINE__);
                obj = read_container(ref, parent, is_obj ? JSON_OBJECT : JSON_ARRAY, name_len, name,
                                     name_plain);
                if (!obj)
                    return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                        JSON_ERR_MEMORY,
                                        is_obj ? "failed when json__new_object(object)"
                                               : "failed when json__new_object(array)",
                                        __LINE__);
                ++p;
                state = is_obj ? st_obj_first : st_arr_first;
                if (fast && p < end) {
                    const uint8_t next = kTab.cls[uint8_t(*p)];
                    if (is_obj && (next == cls_dquote || next == cls_squote)) goto quoted_name;
                    if (is_obj && next == cls_other) goto bare_name;
                    if (!is_obj && starts_element(next)) goto element;
                }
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
                    read_node(ref, parent, JSON_STRING, name_len, name, 0, uint64_t(p - tok), tok, escaped);
                if (!s)
                    return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                        JSON_ERR_MEMORY, "failed when json__new_string_object()", __LINE__);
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
                json_object *s =
                    read_node(ref, parent, JSON_NUMBER, name_len, name, 0, uint64_t(p - tok), tok, 0);
                if (!s)
                    return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                        JSON_ERR_MEMORY, "failed when json__new_string_object()", __LINE__);
                *text = p;
                *out = s;
                return 0;
            }
            case act_name_open:
            bare_name:  // p at the first byte of a bare name
                tok = p++;
                state = st_bare_name;
                if (!fast) break;
                p = skip_bare(p, end);
                if (p < end && *p == ':') {  // act_name_close, then act_member
                    pend_name = tok;
                    pend_len = uint64_t(p - tok);
                    pend_plain = true;  // a bare name holds no backslash
                    ++p;
                    goto member;
                }
                break;
            case act_name_close:
                pend_name = tok;
                pend_len = uint64_t(p - tok);
                pend_plain = true;
                state = st_colon;
                break;
            case act_qname_open:
            quoted_name : {  // p at the opening quote of a name
                const char q = *p;
                state = q == '"' ? st_dq_name : st_sq_name;
                tok = ++p;
                if (!fast) break;
                p = scan_quoted(p, end, q);
                if (p < end && *p == q) {  // act_qname_close
                    pend_name = tok;
                    pend_len = uint64_t(p - tok);
                    pend_plain = true;  // the scan stops at a backslash: there was none
                    ++p;
                    state = st_colon;
                    if (p < end && *p == ':') {  // act_member
                        ++p;
                        goto member;
                    }
                }
                break;
            }
            case act_qname_close:
                pend_name = tok;
                pend_len = uint64_t(p - tok);
                pend_plain = false;
                ++p;
                state = st_colon;
                break;
            case act_member:
                ++p;
            member : {  // p behind the ":"
                const char *behind =
                    fast ? decode_plain_scalar(ref, obj, pend_len, pend_name, end, p) : nullptr;
                if (behind) {
                    p = behind;
                } else {
                    json_object *child = nullptr;
                    if (int64_t r =
                            decode_level(ref, obj, pend_len, pend_name, pend_plain, end, &p, &child)) {
                        json_destroy(obj);
                        return r;
                    }
                }
                pend_name = nullptr;
                pend_len = 0;
                state = st_obj_sep;
                if (!fast) break;
                if (p + 1 < end && *p == ',') {  // act_obj_next, then the next name
                    ++p;
                    state = st_obj_name;
                    const uint8_t next = kTab.cls[uint8_t(*p)];
                    if (next == cls_dquote || next == cls_squote) goto quoted_name;
                    if (next == cls_other) goto bare_name;
                } else if (p < end && *p == '}') {  // act_obj_close
                    *text = p + 1;
                    *out = obj;
                    return 0;
                }
                break;
            }
            case act_obj_next:
                ++p;
                state = st_obj_name;
                break;
            case act_element:
            element : {  // p at the first byte of an element
                const char *behind = fast ? decode_plain_scalar(ref, obj, 0, nullptr, end, p) : nullptr;
                if (behind) {
                    p = behind;
                } else {
                    json_object *child = nullptr;
                    if (int64_t r = decode_level(ref, obj, 0, nullptr, true, end, &p, &child)) {
                        json_destroy(obj);
                        return r;
                    }
                }
                state = st_arr_sep;
                if (!fast) break;
                if (p + 1 < end && *p == ',') {  // act_arr_next, then the next element
                    ++p;
                    state = st_arr_elem;
                    if (starts_element(kTab.cls[uint8_t(*p)])) goto element;
                } else if (p < end && *p == ']') {  // act_arr_close
                    *text = p + 1;
                    *out = obj;
                    return 0;
                }
                break;
            }
            case act_arr_next:
                ++p;
                state = st_arr_elem;
                break;
            case act_slash:
                if (p + 1 >= end)
                    return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                        JSON_ERR_INCOMPLETE, "not complete", __LINE__);
                if (p[1] == '/' || p[1] == '*') {
                    saved = state;
                    state = p[1] == '/' ? st_line_comment : st_block_comment;
                    p += 2;
                    break;
                }
                return level_failed(ref, parent, name_len, name, end, level_start, p, obj, JSON_ERR_SYNTAX,
                                    nullptr, __LINE__);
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
                return level_failed(ref, parent, name_len, name, end, level_start, p, obj,
                                    JSON_ERR_INCOMPLETE, "not complete", __LINE__);
            default:  // act_error
                return level_failed(ref, parent, name_len, name, end, level_start, p, obj, JSON_ERR_SYNTAX,
                                    nullptr, __LINE__);
        }
    }
}

}  // namespace

int64_t json__decode(json_ref *ref, json_object *parent, uint64_t name_len, const char *name, const char *end,
                     const char **text, json_object **out) {
    return decode_level(ref, parent, name_len, name, false, end, text, out);
}

json_object *json_decode(uint64_t text_len, const char *text) {
    if (text_len && !text) {
        MLOG(1, "err: json_decode(text_len[%ld], text[%*.*s]) %s. %s:%d\r\n", long(text_len), 0, 0, "",
             "invalid param", MLOG_AT);
        return nullptr;
    }
    if (!json_check_sym_table()) {
        log_decode_failed(text_len, text, "sym init failed", __LINE__);
        return nullptr;
    }
    json_ref ref{0, text, 0, nullptr, text_len};
    const char *p = text;
    json_object *out = nullptr;
    if (json__decode(&ref, nullptr, 0, nullptr, text + text_len, &p, &out)) {
        log_decode_failed(text_len, text, "decode failed", __LINE__);
        return nullptr;
    }
    return out;
}

// =============================================================================================
// Copy, unescaping, argument vectors

namespace {

json_object *dup_node(json_arena *a, json_object *parent, json_object *src) {
    if (src->type <= JSON_STRING) {
        json_object *o = parent_ok(parent) ? make_node(a, parent, src->type, src->name.len, src->name.data, 0,
                                                       src->value.len, src->value.data, 0)
                                           : nullptr;
        if (!o)
            MLOG(1, "err: json_dup(parent[%p], src[%p]) failed when json__new_string_object() %s:%d.\r\n",
                 static_cast<void *>(parent), static_cast<void *>(src), MLOG_AT);
        return o;
    }
    json_object *o = parent_ok(parent)
                         ? make_node(a, parent, src->type, src->name.len, src->name.data, 0, 0, nullptr, 0)
                         : nullptr;
    if (!o) {
        MLOG(1, "err: json_dup(parent[%p], src[%p]) failed when json__new_object() %s:%d.\r\n",
             static_cast<void *>(parent), static_cast<void *>(src), MLOG_AT);
        return nullptr;
    }
    if (!a) a = parent ? arena_of(parent) : arena_of_root(o);
    if (json_object *first = src->children) {
        json_object *c = first;
        do {
            if (uint32_t(c->type) > JSON_ARRAY || !dup_node(a, o, c)) {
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

}  // namespace

json_object *json_dup(json_object *parent, json_object *src) {
    if (!src || src->type < JSON_INTEGER || src->type > JSON_ARRAY) return nullptr;
    return dup_node(nullptr, parent, src);
}

uint64_t json__unescape(len_str *dst, uint64_t len, const char *src, int unescape) {
    char *d = dst->data;
    const char *s = src, *e = src + len;
    if (!unescape) {
        std::memcpy(d, s, len);
        d += len;
    } else {
        while (s < e) {
            const char *bs = scan_backslash(s, e);
            copy_text(d, s, uint64_t(bs - s));
            d += bs - s;
            if (bs == e) break;
            s = unescape_one(bs, e, &d);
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
