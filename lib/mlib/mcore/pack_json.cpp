// Record operations: size with the variable area, deep copy into one buffer, import from a JSON
// tree and export as relaxed JSON text (or a definition's template).
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "mcore/pack.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.pack")

namespace {

// Gives the "%s" in the log calls a real string, since an unnamed nested structure has a null name
// pointer.
inline const char *nm(const len_str &s) {
    return s.data ? s.data : "";
}

// Rounds a byte count up to a multiple of 4: 5 becomes 8, 8 stays 8. align4 does the same to an
// address, so counted sizes and real cursor positions agree when the buffer itself starts at a
// multiple of 4.
inline uint64_t round4(uint64_t v) {
    return (v + 3) & ~uint64_t(3);
}

// The cursor moved up to the next address that is a multiple of 4.
inline char *align4(char *p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Adds the distance to p instead of casting the rounded integer back, so the result stays a
    // pointer derived from p. An address ending in 6 moves up by 2.
    return p + (((a + 3) & ~uintptr_t(3)) - a);
}

// Both kinds hold a uint32 length and then a pointer. They differ in the variable area, where a
// lenstr has one extra NUL byte after its text.
inline bool is_str_kind(uint64_t k) {
    return k == PACK_KIND_BYTES || k == PACK_KIND_LENSTR;
}

// Where the values of a member are and how many: inline for single and fixed arrays, behind the
// pointer for optional members and counted arrays.
struct values {
    const char *at;
    uint64_t counts;
};

// Used by the size calculation and the export, which take record pointers as absolute addresses.
// The copy does not use it because its pointers may be offsets that src_addr has to convert first.
values member_values(const pack_field *f, const char *fixed) {
    const char *p = fixed + f->offset;
    switch (f->storage) {
        case PACK_STORAGE_SINGLE:
        case PACK_STORAGE_FIXED:
            // These two storage classes have equal minimum and maximum counts, so either field
            // gives the number of values.
            return {p, f->min_counts};
        case PACK_STORAGE_OPTIONAL: {
            const char *v = static_cast<const char *>(pack_rec_ptr(p));
            // A null pointer becomes a count of 0, so callers simply loop over the count and never
            // touch the address of an absent value.
            return {v, v ? 1u : 0u};
        }
        case PACK_STORAGE_COUNTED: {
            const char *v = static_cast<const char *>(pack_rec_ptr(p + 4));
            // The pointer decides: with a null pointer the stored count is ignored and the member
            // is treated as empty.
            return {v, v ? pack_rec_u32(p) : 0u};
        }
    }
    return {nullptr, 0};
}

// ---------------------------------------------------------------------------------------------
// Size

int64_t pack__calc_addtion_size(const pack_def *def, const char *rec, uint64_t *total) {
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        if (f->storage < PACK_STORAGE_SINGLE || f->storage > PACK_STORAGE_COUNTED) {
            MLOG(1, "err: pack__calc_addtion_size[%s.%s] with invalid flag(%ld). %s:%d\r\n", nm(def->name),
                 nm(f->name), static_cast<long>(f->storage), MLOG_AT);
            return -1;
        }
        const values v = member_values(f, rec);
        // The rounding is applied even when the count is 0. pack__copy_struct moves its cursor the
        // same way, and the two must stay in step or a buffer of the calculated size could be too
        // small.
        if (f->storage == PACK_STORAGE_OPTIONAL || f->storage == PACK_STORAGE_COUNTED) {
            *total = round4(*total) + v.counts * f->type->size;
        }
        const pack_def *t = f->type;
        if (!t->has_var) continue;  // nothing behind the values themselves
        for (uint64_t k = 0; k < v.counts; ++k) {
            const char *e = v.at + k * t->size;
            // The element's own fixed part is already counted, either inside its parent or in the
            // block added above, so the recursion adds only what the element points to.
            if (t->kind == PACK_KIND_STRUCT) {
                if (pack__calc_addtion_size(t, e, total) < 0) return -1;
            } else {
                const uint32_t len = pack_rec_u32(e);
                // An empty text takes no space and causes no rounding. The extra byte is the NUL
                // that the copy and the import write after a lenstr.
                if (len) *total = round4(*total) + len + (t->kind == PACK_KIND_LENSTR ? 1 : 0);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Copy

struct copy_ctx {
    char *dst;        // start of the destination buffer
    char *dst_end;    // dst + dst_size
    intptr_t to_dst;  // added to an address in dst to get the pointer value written
    intptr_t to_src;  // added to a pointer value read from src to get its address
    char *cursor;     // next free byte of the variable area
};

// Null is tested before the shift, so an absent value stays absent whatever the base is. With src
// at 0x1000 and a null src_base, to_src is 0x1000 and a stored 0x40 is read as address 0x1040.
inline const char *src_addr(const copy_ctx &c, const void *v) {
    return v ? reinterpret_cast<const char *>(reinterpret_cast<intptr_t>(v) + c.to_src) : nullptr;
}
// The reverse of src_addr. With dst at 0x2000 and a null dst_base, to_dst is -0x2000 and a target
// at 0x2048 is stored as 0x48. A null target is stored as null, not as a shifted address.
inline void put_dst_ptr(const copy_ctx &c, char *at, const char *target) {
    pack_rec_set_ptr(
        at, target ? reinterpret_cast<void *>(reinterpret_cast<intptr_t>(target) + c.to_dst) : nullptr);
}

// Reserves `n` bytes at the cursor rounded up to 4; null when they do not fit.
char *reserve(copy_ctx &c, uint64_t n) {
    char *at = align4(c.cursor);
    // Rounding alone can carry `at` past the end, so that is tested first; otherwise the
    // difference would turn into a huge unsigned number and the request would seem to fit. The
    // cursor is left unmoved on failure.
    if (at > c.dst_end || n > uint64_t(c.dst_end - at)) return nullptr;
    c.cursor = at + n;
    return at;
}

// Declared early because the copy is mutually recursive: a structure copies its values, and a
// value may itself be a structure.
bool pack__copy_struct(copy_ctx &c, const pack_def *def, char *dst, const char *src);

// Copies one element into a slot that the caller has already set aside, in the fixed part or in a
// reserved block. Only texts and nested variable data take further space at the cursor.
bool copy_value(copy_ctx &c, const pack_def *t, char *dst, const char *src) {
    if (t->kind == PACK_KIND_STRUCT) {
        // Without variable data there are no pointers to translate, so the packed bytes can be
        // moved as a whole.
        if (!t->has_var) {
            std::memmove(dst, src, t->size);
            return true;
        }
        return pack__copy_struct(c, t, dst, src);
    }
    if (!is_str_kind(t->kind)) {
        std::memmove(dst, src, t->size);
        return true;
    }
    const uint32_t len = pack_rec_u32(src);
    const char *text = src_addr(c, pack_rec_ptr(src + 4));
    // Either a zero length or a null pointer makes the value empty, and both fields are then
    // cleared, so the destination never has a length without a text.
    if (!len || !text) {
        pack_rec_set_u32(dst, 0);
        pack_rec_set_ptr(dst + 4, nullptr);
        return true;
    }
    const bool nul = t->kind == PACK_KIND_LENSTR;
    // The length is widened before the NUL is added. In 32 bits, 0xffffffff + 1 would wrap to 0
    // and reserve nothing.
    char *at = reserve(c, uint64_t(len) + nul);
    if (!at) {
        MLOG(1, "err: dst buffer overflow when copy lenstr. %s:%d\r\n", MLOG_AT);
        return false;
    }
    std::memmove(at, text, len);
    // The terminator is written here and not copied, so the source text need not have one at
    // src[len].
    if (nul) at[len] = 0;
    pack_rec_set_u32(dst, len);
    put_dst_ptr(c, dst + 4, at);
    return true;
}

// Elements are packed, so the distance between them is exactly the type's size. On failure each
// nesting level adds its own log line while the calls return.
bool copy_values(copy_ctx &c, const pack_field *f, char *dst, const char *src, uint64_t counts) {
    for (uint64_t k = 0; k < counts; ++k) {
        if (!copy_value(c, f->type, dst + k * f->type->size, src + k * f->type->size)) {
            if (f->type->kind == PACK_KIND_STRUCT) {
                MLOG(1, "err: buf overflow at struct child member. %s:%d\r\n", MLOG_AT);
            } else {
                MLOG(1, "err: buf overflow at lenstr child member. %s:%d\r\n", MLOG_AT);
            }
            return false;
        }
    }
    return true;
}

// Copies one level member by member. Each member's block is reserved before its elements are
// copied, so the elements stay contiguous and their own texts and nested blocks follow behind them
// in the variable area.
bool pack__copy_struct(copy_ctx &c, const pack_def *def, char *dst, const char *src) {
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        char *d = dst + f->offset;
        const char *s = src + f->offset;
        const pack_def *t = f->type;
        switch (f->storage) {
            case PACK_STORAGE_SINGLE:
            case PACK_STORAGE_FIXED:
                if (!t->has_var) {
                    // The member's size covers all values of a fixed array, so one move is enough
                    // for the whole member.
                    std::memmove(d, s, f->size);
                } else if (!copy_values(c, f, d, s, f->min_counts)) {
                    return false;
                }
                break;
            case PACK_STORAGE_OPTIONAL:
            case PACK_STORAGE_COUNTED: {
                const bool counted = f->storage == PACK_STORAGE_COUNTED;
                const char *from = src_addr(c, pack_rec_ptr(counted ? s + 4 : s));
                // A count whose pointer is null is read as 0, as in member_values, and the
                // destination then gets a count of 0 and a null pointer.
                const uint64_t n = from ? (counted ? pack_rec_u32(s) : 1) : 0;
                // The cursor is rounded even for an empty member, as the size calculation does.
                c.cursor = align4(c.cursor);
                char *at = nullptr;
                if (n) {
                    // The product cannot wrap: the count is below 2^32 and a definition's size is
                    // at most 0x7fffffff, which keeps the result below 2^63.
                    at = reserve(c, n * t->size);
                    if (!at) {
                        MLOG(1, "err: dst buffer overflow when copy struct. %s:%d\r\n", MLOG_AT);
                        return false;
                    }
                    if (!copy_values(c, f, at, from, n)) return false;
                }
                // Written for empty members too. The destination is not cleared beforehand, so
                // skipping this would leave old bytes to be taken for a count and a pointer.
                if (counted) {
                    pack_rec_set_u32(d, static_cast<uint32_t>(n));
                    put_dst_ptr(c, d + 4, at);
                } else {
                    put_dst_ptr(c, d, at);
                }
                break;
            }
            default:
                MLOG(1, "err: invalid flag(%ld). %s:%d\r\n", static_cast<long>(f->storage), MLOG_AT);
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Import

struct import_head {
    // Values of one structure level as they were on entry, kept for log messages. The cursor here
    // does not follow the moving one, so a message shows where the level's variable data began.
    const pack_def *def;
    json_object *node;
    const char *fixed, *cursor, *end;
};

// This format and IMPORT_HEAD_ARGS go together: seven conversions and seven arguments in the same
// order. A change to one needs the same change in the other.
#define IMPORT_HEAD_FMT \
    "err: pack__import_from_json(def[%p{%s:%08x}], node[%p], buf[%p], data_buf[%p] buf_end[%p]) "
#define IMPORT_HEAD_ARGS(h)                                                                           \
    static_cast<const void *>((h).def), nm((h).def->name), static_cast<unsigned>((h).def->signature), \
        static_cast<void *>((h).node), static_cast<const void *>((h).fixed),                          \
        static_cast<const void *>((h).cursor), static_cast<const void *>((h).end)

// The text of a value node; an object or array where a value is expected counts as empty.
inline len_str value_text(const json_object *e) {
    // The comparison depends on the order of the JSON type codes: the plain values are numbered up
    // to JSON_STRING, with objects and arrays above it.
    return e->type <= JSON_STRING ? e->value : len_str{0, nullptr};
}

bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void log_bad_number(bool hex, const char *b, const char *e) {
    // Room for ten characters and a NUL. The number text is given by its two ends and need not be
    // terminated, so a short copy is made for "%s"; of a 25-character text the first ten are
    // shown.
    char head[11];
    size_t n = static_cast<size_t>(e - b) < 10 ? static_cast<size_t>(e - b) : 10;
    std::memcpy(head, b, n);
    head[n] = 0;
    if (hex) {
        MLOG(1, "err: convert hex string to number meet invalid number string[%10s]. %s:%d\r\n", head,
             MLOG_AT);
    } else {
        MLOG(1, "err: convert dec string to number meet invalid number string[%10s]. %s:%d\r\n", head,
             MLOG_AT);
    }
}

// Number text of a float member: optional sign; "0x" and hexadecimal digits as an integer; or
// integer digits, optionally '.', fraction digits, and only after a fraction 'e'/'E' with an
// optional '-', an optional '+' and exponent digits. Anything else stores 0 (logged). The value
// is the correctly rounded one, read without the process locale.
int64_t pack__str2double(const char *b, const char *e, double *out) {
    *out = 0;
    const char *p = b;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    // At least one digit must follow the prefix. A bare "0x" goes on to the decimal branch, where
    // the 'x' is left over and the text is rejected.
    if (e - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        double v = 0;
        for (const char *q = p + 2; q < e; ++q) {
            int d = hex_digit(*q);
            if (d < 0) {
                log_bad_number(true, b, e);
                return -1;
            }
            // Accumulates in a double, so long digit strings grow in magnitude and do not wrap as
            // an integer would. "0x1F" gives 1 * 16 + 15 = 31.
            v = v * 16 + d;
        }
        *out = neg ? -v : v;
        return 0;
    }
    // The digits again, in the one form that from_chars reads: [int].[frac]e[-]exp
    char norm[96];
    std::string big;
    const char *ip = p;
    while (p < e && is_dec(*p)) ++p;
    const char *ie = p;
    const char *fp = p, *fe = p, *xp = p, *xe = p;
    bool exp_neg = false;
    // The exponent is looked for only inside this branch. "1e5" therefore stops at the 'e' and is
    // rejected, while "1.e5" is accepted, normalised to "1.0e5" and read as 100000.
    if (p < e && *p == '.') {
        fp = ++p;
        while (p < e && is_dec(*p)) ++p;
        fe = p;
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < e && *p == '-') exp_neg = true, ++p;
            if (p < e && *p == '+') ++p;
            xp = p;
            while (p < e && is_dec(*p)) ++p;
            xe = p;
        }
    }
    // Characters that fit none of the parts above remain here, such as a second '.' or a trailing
    // space. *out is still the 0 set at the start.
    if (p != e) {
        log_bad_number(false, b, e);
        return -1;
    }
    // The 8 covers what is added around the digits: a leading 0, the '.', a fraction 0, the 'e'
    // and a '-', five characters at most. No NUL is needed because from_chars is given the end.
    const size_t need = size_t(ie - ip) + size_t(fe - fp) + size_t(xe - xp) + 8;
    char *w = norm;
    if (need > sizeof norm) {
        // Long numbers use heap storage. `big` is declared outside this block because w points
        // into it until the conversion is done.
        big.resize(need);
        w = big.data();
    }
    char *o = w;
    // Missing parts are filled with a zero, so ".5" is read as "0.5" and "1." as "1.0".
    if (ie == ip) *o++ = '0';
    std::memcpy(o, ip, size_t(ie - ip)), o += ie - ip;
    *o++ = '.';
    if (fe == fp) *o++ = '0';
    std::memcpy(o, fp, size_t(fe - fp)), o += fe - fp;
    // An exponent mark without digits is dropped, so "1.5e-" reads as 1.5.
    if (xe != xp) {
        *o++ = 'e';
        if (exp_neg) *o++ = '-';
        std::memcpy(o, xp, size_t(xe - xp)), o += xe - xp;
    }
    double v = 0;
    auto r = std::from_chars(w, o, v);
    if (r.ec == std::errc::result_out_of_range) {
        v = exp_neg ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        v = 0;
    }
    *out = neg ? -v : v;
    return 0;
}

// Declared early because import_value calls it for nested structures and it calls import_value for
// each element.
int64_t pack__import_from_json(const pack_def *def, json_object *node, char *fixed, char *cursor, char *end);

// One element of the member's type into `at`. False on failure (logged).
bool import_value(const pack_def *owner, const pack_field *f, json_object *e, char *at, char *&cursor,
                  char *end, const import_head &h) {
    // The cursor is a reference: texts and nested structures advance it for the elements that
    // follow, while numbers, dates and addresses are stored in place and leave it alone.
    const pack_def *t = f->type;
    const len_str text = value_text(e);
    // A missing text becomes an empty range over "", so the pointer arithmetic below never starts
    // from null.
    const char *tb = text.data ? text.data : "";
    const char *te = tb + text.len;
    switch (t->kind) {
        case PACK_KIND_UINT8:
        case PACK_KIND_INT8:
        case PACK_KIND_UINT16:
        case PACK_KIND_INT16:
        case PACK_KIND_UINT32:
        case PACK_KIND_INT32:
        case PACK_KIND_UINT64:
        case PACK_KIND_INT64: {
            int64_t v = 0;
            // The result is not tested: a malformed number does not fail the import, it leaves the
            // member 0.
            if (text.len) pack_str2long(tb, te, &v);  // 0 after a failure
            const uint64_t u = static_cast<uint64_t>(v);
            // The size alone picks the store, because signed and unsigned kinds of one width share
            // a bit pattern. The cast keeps the low bytes: in one byte -1 is stored as 0xff and
            // 300 as 300 - 256 = 44.
            switch (t->size) {
                case 1:
                    pack_rec_set(at, static_cast<uint8_t>(u));
                    break;
                case 2:
                    pack_rec_set(at, static_cast<uint16_t>(u));
                    break;
                case 4:
                    pack_rec_set(at, static_cast<uint32_t>(u));
                    break;
                default:
                    pack_rec_set(at, u);
                    break;
            }
            return true;
        }
        case PACK_KIND_FLOAT32:
        case PACK_KIND_FLOAT64: {
            double v = 0;
            if (text.len) pack__str2double(tb, te, &v);
            if (t->kind == PACK_KIND_FLOAT32) {
                pack_rec_set(at, static_cast<float>(v));
            } else {
                pack_rec_set(at, v);
            }
            return true;
        }
        case PACK_KIND_STRUCT: {
            // A plain value or an array where a structure is expected gives a zeroed structure,
            // not a failed import.
            if (e->type != JSON_OBJECT) {
                std::memset(at, 0, t->size);
                return true;
            }
            int64_t used = pack__import_from_json(t, e, at, cursor, end);
            if (used < 0) {
                MLOG(1, IMPORT_HEAD_FMT "when import struct child member[%s.%s] failed. %s:%d\r\n",
                     IMPORT_HEAD_ARGS(h), nm(owner->name), nm(f->name), MLOG_AT);
                return false;
            }
            // The nested call had its own copy of the cursor and returned the bytes used from
            // there, alignment gaps included, so adding them gives the next free position.
            cursor += used;
            return true;
        }
        case PACK_KIND_BYTES:
        case PACK_KIND_LENSTR: {
            if (!text.len) {
                pack_rec_set_u32(at, 0);
                pack_rec_set_ptr(at + 4, nullptr);
                return true;
            }
            const bool nul = t->kind == PACK_KIND_LENSTR;
            char *blk = align4(cursor);
            // The order matters. Limiting the length to 32 bits keeps the stored length exact and
            // stops the addition of the NUL from wrapping, and testing blk against the end first
            // keeps the subtraction from going negative.
            if (text.len > 0xffffffffULL || blk > end || text.len + nul > uint64_t(end - blk)) {
                MLOG(1, IMPORT_HEAD_FMT "overflow. %s:%d\r\n", IMPORT_HEAD_ARGS(h), MLOG_AT);
                return false;
            }
            std::memcpy(blk, text.data, text.len);
            if (nul) blk[text.len] = 0;
            cursor = blk + text.len + nul;
            pack_rec_set_u32(at, static_cast<uint32_t>(text.len));
            // The address is stored as it is, with no base applied as in pack_copy. A plain byte
            // copy of the finished record would still point into this buffer.
            pack_rec_set_ptr(at + 4, blk);
            return true;
        }
        case PACK_KIND_DATE: {
            pack_date d{};
            // A nonzero result means the text was not a date. The value is then reset, so a partly
            // filled date cannot reach the record.
            if (text.len && pack_str2date(tb, te, &d)) d = pack_date{};
            std::memcpy(at, &d, sizeof d);
            return true;
        }
        case PACK_KIND_IP: {
            uint8_t ip[4] = {0, 0, 0, 0};
            if (text.len && pack_str2ip(tb, te, ip)) std::memset(ip, 0, sizeof ip);
            std::memcpy(at, ip, sizeof ip);
            return true;
        }
    }
    MLOG(1, IMPORT_HEAD_FMT "unknown type. %s:%d\r\n", IMPORT_HEAD_ARGS(h), MLOG_AT);
    return false;
}

// One structure level: the fixed part at `fixed`, its variable data from `cursor` up to `end`.
// Result: variable bytes used from `cursor`, or -1.
int64_t pack__import_from_json(const pack_def *def, json_object *node, char *fixed, char *cursor, char *end) {
    const import_head h{def, node, fixed, cursor, end};
    // Checks the fixed part against the end before anything is written. For a nested structure the
    // space was already set aside by its parent.
    if (fixed > end || def->size > uint64_t(end - fixed)) {
        MLOG(1, IMPORT_HEAD_FMT "overflow. %s:%d\r\n", IMPORT_HEAD_ARGS(h), MLOG_AT);
        return -1;
    }
    // Everything the JSON does not mention depends on this: absent numbers read as 0, and absent
    // optional members, arrays and texts have null pointers and zero counts.
    std::memset(fixed, 0, def->size);
    char *const start = cursor;
    if (!node->counts || !def->field_counts) return 0;
    // The search for each member starts after the previous match: members in definition order are
    // found at once, members in any other order still are.
    json_object *last = nullptr;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        // When a member is not found, `last` stays at the previous match, so a missing name does
        // not disturb the search for the ones after it.
        json_object *m = json_get_child(node, last, f->name.len, f->name.data);
        json_object *first = nullptr;
        uint64_t n = 0;
        if (m) {
            last = m;
            // An array supplies its elements; any other value counts as one element. A counted
            // member given as a:5 thus becomes an array of one, and a single member given as
            // a:[5,6] takes the 5.
            if (m->type == JSON_ARRAY) {
                first = m->children;
                n = first ? m->counts : 0;
            } else {
                first = m;
                n = 1;
            }
        }
        const pack_def *t = f->type;
        char *at = fixed + f->offset;
        switch (f->storage) {
            case PACK_STORAGE_SINGLE:
            case PACK_STORAGE_FIXED:
                // Surplus elements are dropped and missing ones stay zero. For a fixed array of 4,
                // six given values store the first four, and two given values leave the last two
                // at 0.
                if (n > f->max_counts) n = f->max_counts;
                break;
            case PACK_STORAGE_OPTIONAL:
            case PACK_STORAGE_COUNTED: {
                // Goes on to the next member, leaving the null pointer and zero count from the
                // memset. No rounding happens here, unlike in the size calculation, so an import
                // may need less than pack_calc_size reports.
                if (!n) continue;
                const bool counted = f->storage == PACK_STORAGE_COUNTED;
                if (!counted) n = 1;
                char *blk = align4(cursor);
                // Compares by division so that no product can overflow: with 100 bytes left and
                // elements of 24 bytes, 100 / 24 = 4, so five elements are refused. The size is
                // tested first because a zero would divide by zero.
                if (n > 0xffffffffULL || blk > end || (t->size && n > uint64_t(end - blk) / t->size)) {
                    MLOG(1, IMPORT_HEAD_FMT "buffer overflow. %s:%d\r\n", IMPORT_HEAD_ARGS(h), MLOG_AT);
                    return -1;
                }
                // Moved past the whole block before any element is read, so that texts and nested
                // blocks are placed behind the elements and not over them.
                cursor = blk + n * t->size;
                std::memset(blk, 0, n * t->size);
                if (counted) {
                    pack_rec_set_u32(at, static_cast<uint32_t>(n));
                    pack_rec_set_ptr(at + 4, blk);
                } else {
                    pack_rec_set_ptr(at, blk);
                }
                // From here on `at` is the first element's address, so the loop below is the same
                // for inline values and for values in a block.
                at = blk;
                break;
            }
            default:
                MLOG(1, IMPORT_HEAD_FMT "invalid flag(%ld). %s:%d\r\n", IMPORT_HEAD_ARGS(h),
                     static_cast<long>(f->storage), MLOG_AT);
                return -1;
        }
        json_object *e = first;
        for (uint64_t k = 0; k < n; ++k, e = e->next) {
            if (!import_value(def, f, e, at + k * t->size, cursor, end, h)) return -1;
        }
    }
    // Counts the alignment gaps too, which the caller needs to continue at the right place.
    return cursor - start;
}

// ---------------------------------------------------------------------------------------------
// Export

struct writer {
    char *p;
    char *end;  // no byte is written at or beyond it
    // Correct only while p has not passed end; a negative difference would become a huge number.
    // This is why each write needs a room check that covers it.
    uint64_t left() const { return static_cast<uint64_t>(end - p); }
    bool room(uint64_t n) const { return left() >= n; }
    // Neither put checks for space. The caller must have secured it with room(), often for several
    // puts at once.
    void put(char c) { *p++ = c; }
    void put(const char *s, uint64_t n) {
        std::memcpy(p, s, n);
        p += n;
    }
};

// Logs and then returns false from the function that uses it, so it fits only functions returning
// bool. The do/while form makes it a single statement after an if without braces.
#define EXPORT_FAIL(msg)                            \
    do {                                            \
        MLOG(1, "err: " msg " %s:%d\r\n", MLOG_AT); \
        return false;                               \
    } while (0)

bool put_uint(writer &w, uint64_t v) {
    // to_chars stops at w.end by itself, so no room check is needed before it. On failure the
    // position is not moved.
    auto r = std::to_chars(w.p, w.end, v);
    if (r.ec != std::errc()) return false;
    w.p = r.ptr;
    return true;
}
bool put_int(writer &w, int64_t v) {
    auto r = std::to_chars(w.p, w.end, v);
    if (r.ec != std::errc()) return false;
    w.p = r.ptr;
    return true;
}

// "0x" and lower-case digits in quotes, '-' before "0x" for negative signed values.
bool put_hex64(writer &w, uint64_t u, bool neg) {
    // The longest text has 21 characters: two quotes, a '-', "0x" and 16 digits. This check covers
    // them all, which is why the puts and the to_chars result below are not tested.
    if (!w.room(22)) return false;
    w.put('"');
    if (neg) {
        w.put('-');
        // Negating as unsigned is defined for every value, including the smallest int64, which is
        // written as "-0x8000000000000000". A value of -1 becomes "-0x1".
        u = 0 - u;
    }
    w.put("0x", 2);
    auto r = std::to_chars(w.p, w.end, u, 16);
    w.p = r.ptr;
    w.put('"');
    return true;
}

bool put_escaped(writer &w, const char *s, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) {
        const char c = s[i];
        const char *esc = nullptr;
        switch (c) {
            case 0:
                // "\0" followed by an octal digit would read back as one longer octal escape.
                esc = (i + 1 < len && s[i + 1] >= '0' && s[i + 1] <= '7') ? "\\x00" : "\\0";
                break;
            case '\t':
                esc = "\\t";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            // All other bytes go out unchanged, so multi-byte UTF-8 sequences stay intact.
            default:
                break;
        }
        if (esc) {
            const uint64_t n = std::strlen(esc);
            // The two bytes beyond the escape keep space for the closing quote and one following
            // character. The check for an ordinary character, 3 for one byte written, does the
            // same.
            if (!w.room(n + 2)) EXPORT_FAIL("buffer overflow when export lenstr child member.");
            w.put(esc, n);
        } else {
            if (!w.room(3)) EXPORT_FAIL("buffer overflow when export lenstr child member.");
            w.put(c);
        }
    }
    return true;
}

bool pack__export_as_json(const pack_def *def, const char *rec, writer &w);

// Writes one value in the form of its kind. Some branches return false without a message of their
// own; pack_export_as_json logs the failure of the whole call.
bool export_value(const pack_def *t, const char *v, writer &w) {
    switch (t->kind) {
        case PACK_KIND_UINT8:
            return put_uint(w, pack_rec_get<uint8_t>(v));
        case PACK_KIND_INT8:
            return put_int(w, pack_rec_get<int8_t>(v));
        case PACK_KIND_UINT16:
            return put_uint(w, pack_rec_get<uint16_t>(v));
        case PACK_KIND_INT16:
            return put_int(w, pack_rec_get<int16_t>(v));
        case PACK_KIND_UINT32:
            return put_uint(w, pack_rec_get<uint32_t>(v));
        case PACK_KIND_INT32:
            return put_int(w, pack_rec_get<int32_t>(v));
        case PACK_KIND_UINT64:
            return put_hex64(w, pack_rec_get<uint64_t>(v), false);
        case PACK_KIND_INT64: {
            const int64_t s = pack_rec_get<int64_t>(v);
            return put_hex64(w, static_cast<uint64_t>(s), s < 0);
        }
        case PACK_KIND_FLOAT32:
        case PACK_KIND_FLOAT64: {
            // "%f", but with "." whatever the process locale says, and never past the room left.
            const double d =
                t->kind == PACK_KIND_FLOAT32 ? double(pack_rec_get<float>(v)) : pack_rec_get<double>(v);
            // Six digits always follow the point, so 1.5 is written as 1.500000.
            auto r = std::to_chars(w.p, w.end, d, std::chars_format::fixed, 6);
            if (r.ec != std::errc()) return false;
            w.p = r.ptr;
            return true;
        }
        case PACK_KIND_STRUCT:
            if (!w.room(3)) EXPORT_FAIL("buf overflow when export struct child member.");
            w.put('{');
            if (!pack__export_as_json(t, v, w)) EXPORT_FAIL("buf overflow when export struct child member.");
            if (!w.room(2)) EXPORT_FAIL("buffer overflow when export end flag of the struct child member.");
            w.put('}');
            return true;
        case PACK_KIND_BYTES:
        case PACK_KIND_LENSTR: {
            const len_str s = pack_rec_str(v);
            if (!w.room(3)) EXPORT_FAIL("buffer overflow when export lenstr child member.");
            w.put('"');
            // Nothing is escaped when the length is 0 or the pointer is null, and the value is
            // written as "".
            if (s.len && s.data && !put_escaped(w, s.data, s.len)) return false;
            if (!w.room(2)) EXPORT_FAIL("buffer overflow when export end flag of the string child member.");
            w.put('"');
            return true;
        }
        case PACK_KIND_DATE: {
            pack_date d;
            std::memcpy(&d, v, sizeof d);
            if (!w.room(32)) return false;
            w.put('"');
            // The fields are written without leading zeros, so the fifth of March 2024 begins with
            // 2024-3-5.
            put_uint(w, d.year), w.put('-'), put_uint(w, d.month), w.put('-'), put_uint(w, d.day), w.put(' ');
            put_uint(w, d.hour), w.put(':'), put_uint(w, d.minute), w.put(':'), put_uint(w, d.second);
            w.put('"');
            return true;
        }
        case PACK_KIND_IP: {
            const auto *b = reinterpret_cast<const uint8_t *>(v);
            // The longest address takes 17 characters: four numbers of three digits, three dots
            // and two quotes. The bytes are printed in the order they are stored.
            if (!w.room(18)) return false;
            w.put('"');
            for (int i = 0; i < 4; ++i) {
                if (i) w.put('.');
                put_uint(w, b[i]);
            }
            w.put('"');
            return true;
        }
    }
    EXPORT_FAIL("export struct child member meet invalid type.");
}

// The members of one record level, without the braces.
bool pack__export_as_json(const pack_def *def, const char *rec, writer &w) {
    // Tracks whether a member has been written, which the loop index cannot tell because empty
    // members are skipped. Without it, a skipped first member would leave a leading comma.
    bool first = true;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        if (f->storage < PACK_STORAGE_SINGLE || f->storage > PACK_STORAGE_COUNTED) {
            MLOG(1, "err: invalid flag(%ld). %s:%d\r\n", static_cast<long>(f->storage), MLOG_AT);
            return false;
        }
        const values v = member_values(f, rec);
        if (!v.counts) continue;
        // Brackets follow from the storage class and not from the number of values, so a counted
        // array with one element is still written as name:[5].
        const bool array = f->storage == PACK_STORAGE_FIXED || f->storage == PACK_STORAGE_COUNTED;
        // Covers the comma, the name, the colon and the opening bracket, so the puts up to the
        // first value need no checks of their own.
        if (!w.room(f->name.len + 32)) EXPORT_FAIL("buffer overflow when export child member name.");
        if (!first) w.put(',');
        first = false;
        w.put(f->name.data, f->name.len);
        w.put(':');
        if (array) w.put('[');
        for (uint64_t k = 0; k < v.counts; ++k) {
            if (k) w.put(',');
            if (!export_value(f->type, v.at + k * f->type->size, w)) return false;
            // Secures the comma or closing bracket that comes after this value; both are written
            // without another check.
            if (!w.room(2)) EXPORT_FAIL("buffer overflow when export array child member end flag.");
        }
        if (array) w.put(']');
        if (!w.room(2)) EXPORT_FAIL("buffer overflow when export json end flag.");
    }
    return true;
}

bool pack__export_as_empty_json(const pack_def *def, writer &w);

// The template's counterpart of export_value: it needs only the type, since each kind has a fixed
// sample text and structures are expanded member by member.
bool export_empty_value(const pack_def *t, writer &w) {
    const char *text = nullptr;
    switch (t->kind) {
        case PACK_KIND_STRUCT:
            if (!w.room(3)) EXPORT_FAIL("buf overflow when export struct child member.");
            w.put('{');
            if (!pack__export_as_empty_json(t, w))
                EXPORT_FAIL("buf overflow when export struct child member.");
            if (!w.room(2)) EXPORT_FAIL("buffer overflow when export end flag of the struct child member.");
            w.put('}');
            return true;
        case PACK_KIND_BYTES:
        case PACK_KIND_LENSTR:
            text = "\"\"";
            break;
        case PACK_KIND_DATE:
            text = "\"2000-01-01 00:00:00\"";
            break;
        case PACK_KIND_IP:
            text = "\"0.0.0.0\"";
            break;
        case PACK_KIND_UINT8:
        case PACK_KIND_INT8:
        case PACK_KIND_UINT16:
        case PACK_KIND_INT16:
        case PACK_KIND_UINT32:
        case PACK_KIND_INT32:
        case PACK_KIND_UINT64:
        case PACK_KIND_INT64:
        case PACK_KIND_FLOAT32:
        case PACK_KIND_FLOAT64:
            text = "0";
            break;
        default:
            EXPORT_FAIL("export struct child member meet invalid type.");
    }
    const uint64_t n = std::strlen(text);
    if (!w.room(n + 2)) EXPORT_FAIL("buffer overflow when export empty json end flag.");
    w.put(text, n);
    return true;
}

// Expands every optional member as well, so the depth is set by the definitions and not by data.
// The recursion ends because a definition still being built cannot serve as a member type, which
// rules out a structure containing itself.
bool pack__export_as_empty_json(const pack_def *def, writer &w) {
    bool first = true;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        uint64_t counts;
        switch (f->storage) {
            case PACK_STORAGE_SINGLE:
            case PACK_STORAGE_FIXED:
                counts = f->max_counts;
                break;
            case PACK_STORAGE_OPTIONAL:
            case PACK_STORAGE_COUNTED:
                // One sample element is enough to show the shape of an optional member or a
                // counted array, while a fixed array shows all its elements.
                counts = 1;
                break;
            default:
                MLOG(1, "err: invalid flag(%ld). %s:%d\r\n", static_cast<long>(f->storage), MLOG_AT);
                return false;
        }
        // A fixed array of no elements has no value to show: left out, as the record writer does.
        if (!counts) continue;
        const bool array = f->storage == PACK_STORAGE_FIXED || f->storage == PACK_STORAGE_COUNTED;
        if (!w.room(f->name.len + 32)) EXPORT_FAIL("buffer overflow when export child member name.");
        if (!first) w.put(',');
        first = false;
        w.put(f->name.data, f->name.len);
        w.put(':');
        if (array) w.put('[');
        for (uint64_t k = 0; k < counts; ++k) {
            if (k) w.put(',');
            if (!export_empty_value(f->type, w)) return false;
            if (!w.room(2)) EXPORT_FAIL("buffer overflow when export array child member end flag.");
        }
        if (array) w.put(']');
        if (!w.room(2)) EXPORT_FAIL("buffer overflow when export empty json end flag.");
    }
    return true;
}

}  // namespace

int64_t pack_calc_size(const pack_def *def, const void *record) {
    if (!def || !record) {
        MLOG(1, "err: calculate packet size with invalid param. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    // The total starts at the fixed part, so rounding is relative to the record's start. A fixed
    // part of 13 bytes with one lenstr of 4 characters gives 16 + 4 + 1 = 21.
    uint64_t total = def->size;
    if (def->has_var && pack__calc_addtion_size(def, static_cast<const char *>(record), &total) < 0)
        return -1;
    return static_cast<int64_t>(total);
}

int64_t pack_copy(const pack_def *def, void *dst, const void *dst_base, int64_t dst_size, int64_t fixed_size,
                  const void *src, const void *src_base) {
    // Done before the checks so that they see the real size; def is tested here because it has not
    // been validated yet.
    if (!fixed_size && def) fixed_size = static_cast<int64_t>(def->size);
    // A fixed part smaller than the definition's would let the members run into the variable area.
    if (!def || !dst || !src || dst_size <= 0 || fixed_size < 0 || dst_size < fixed_size ||
        static_cast<uint64_t>(fixed_size) < def->size) {
        MLOG(1, "err: copy packet with invalid param. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    copy_ctx c;
    c.dst = static_cast<char *>(dst);
    c.dst_end = c.dst + dst_size;
    // With dst_base equal to dst this is 0 and absolute addresses are written. With a null base it
    // is minus the address of dst, which turns every target into an offset from the start of the
    // buffer.
    c.to_dst = reinterpret_cast<intptr_t>(dst_base) - reinterpret_cast<intptr_t>(dst);
    c.to_src = reinterpret_cast<intptr_t>(src) - reinterpret_cast<intptr_t>(src_base);
    // The variable area starts after the caller's fixed part. If that is larger than the
    // definition's size, the bytes between the two are not written.
    c.cursor = c.dst + fixed_size;
    const char *s = static_cast<const char *>(src);
    if (!def->has_var) {
        std::memmove(c.dst, s, def->size);
        return 0;
    }
    // A failure part way through leaves dst partly written, so its contents must not be used after
    // -1.
    if (!pack__copy_struct(c, def, c.dst, s)) return -1;
    // Rounding for an empty last member may point past the end; nothing was written there.
    if (c.cursor > c.dst_end) c.cursor = c.dst_end;
    // Excludes the fixed part, so the whole copy takes fixed_size plus this result.
    return c.cursor - (c.dst + fixed_size);
}

int64_t pack_import_from_json(const pack_def *def, json_object *root, void *buf, int64_t buf_size) {
    // The buffer must be larger than the fixed part, not merely equal to it: a definition of 40
    // bytes needs at least 41, even when it has no variable data. The null tests come first
    // because the later conditions read through those pointers.
    if (!def || !root || root->type != JSON_OBJECT || !buf || buf_size <= 0 ||
        def->size >= static_cast<uint64_t>(buf_size)) {
        MLOG(1,
             "err: pack_import_from_json(def[%p{%s:%08x}], root[%p], buf[%p], buf_size[%ld]) failed with "
             "invalid "
             "param. %s:%d\r\n",
             static_cast<const void *>(def), def ? nm(def->name) : "",
             def ? static_cast<unsigned>(def->signature) : 0u, static_cast<void *>(root), buf,
             static_cast<long>(buf_size), MLOG_AT);
        return PACK_ERR_PARAM;
    }
    char *b = static_cast<char *>(buf);
    // The variable area begins directly after the fixed part. The function takes both positions
    // separately because nested structures keep their fixed part inside the parent and share one
    // cursor.
    int64_t used = pack__import_from_json(def, root, b, b + def->size, b + buf_size);
    if (used < 0) {
        MLOG(1,
             "err: pack_import_from_json(def[%p{%s:%08x}], root[%p], buf[%p], buf_size[%ld]) failed when "
             "import "
             "data. %s:%d\r\n",
             static_cast<const void *>(def), nm(def->name), static_cast<unsigned>(def->signature),
             static_cast<void *>(root), buf, static_cast<long>(buf_size), MLOG_AT);
        return PACK_ERR_IMPORT;
    }
    return static_cast<int64_t>(def->size) + used;
}

int64_t pack_export_as_json(const pack_def *def, const void *record, char *buf, int64_t buf_size) {
    // Only a structure with at least one member can be exported, so a base type is refused here.
    // The size test comes before any byte is written.
    if (!def || def->kind != PACK_KIND_STRUCT || !def->field_counts || !buf || buf_size < 16) {
        MLOG(1,
             "err: pack_export_as_json(def[%p{%s}], data[%p], buf[%p], buf_size[%ld]) failed with invalid "
             "param. "
             "%s:%d\r\n",
             static_cast<const void *>(def), def ? nm(def->name) : "", record, static_cast<void *>(buf),
             static_cast<long>(buf_size), MLOG_AT);
        return -1;
    }
    buf[0] = '{';
    // The end is set two bytes before the buffer's real end, which keeps space for the final '}'
    // and the NUL whatever the members take. A buffer of 16 bytes leaves 13 for the members.
    writer w{buf + 1, buf + buf_size - 2};
    const bool ok = record ? pack__export_as_json(def, static_cast<const char *>(record), w)
                           : pack__export_as_empty_json(def, w);
    // The text in buf is then incomplete and has not been terminated, so it cannot be used as a
    // string.
    if (!ok) {
        MLOG(1,
             "err: pack_export_as_json(def[%p{%s}], data[%p], buf[%p], buf_size[%ld]) failed when "
             "pack__export_as%s_json(). %s:%d\r\n",
             static_cast<const void *>(def), nm(def->name), record, static_cast<void *>(buf),
             static_cast<long>(buf_size), record ? "" : "_empty", MLOG_AT);
        return -1;
    }
    *w.p++ = '}';
    *w.p = 0;
    // At this point w.p is on the NUL, so the length includes both braces but not the terminator.
    return w.p - buf;
}
