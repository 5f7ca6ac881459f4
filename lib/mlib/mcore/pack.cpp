// Record definitions: the base types, schema text to definitions, layout, signature,
// redefinition equality, aliases, compatibility and the alignment warnings.
#include "mcore/pack.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "mcore/byte_order.h"
#include "mcore/digest.h"
#include "mcore/printf_ex.h"

// Builds packed record definitions from XML elements and answers lookups and compatibility
// questions about them. Elements enter through pack_def_list_append, and pack__def_build turns
// each into a definition by adding its members one at a time and then signing the result. The list
// is the shared state: it owns its definitions, base types first, while members and aliases only
// point at other definitions in it. Type names are resolved during the build, so a type has to be
// defined before the member that uses it. Definitions and fields are kept in rings, so walks over
// them stop by count, not at a null pointer.
PRINTF_EX_MODULE("lib.mlib.mcore.pack")

namespace {

// "%s" of a possibly empty name.
inline const char *nm(const len_str &s) {
    return s.data ? s.data : "";
}
// The "%*.*s" width and precision are int arguments. A length past 0x7fffffff is clamped, because
// a plain cast could turn it negative and change what printf does with it.
inline int ilen(uint64_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

// The b_len test comes before memcmp because an empty text may have a null data pointer, which
// memcmp must not be given.
bool same_text(const len_str &a, const char *b, uint64_t b_len) {
    return a.len == b_len && (b_len == 0 || std::memcmp(a.data, b, b_len) == 0);
}
bool same_text(const len_str &a, const len_str &b) {
    return same_text(a, b.data, b.len);
}

// Attribute value by exact name; {0, null} when absent.
len_str xml_attr(const xml_node *e, const char *name) {
    const uint64_t n = std::strlen(name);
    const xml_node *a = e->attrs;
    for (uint64_t i = 0; a && i < e->attr_counts; ++i, a = a->next) {
        if (same_text(a->name, name, n)) return a->text;
    }
    return len_str{0, nullptr};
}

uint64_t signature_class(uint64_t kind) {
    return kind <= 9 ? 1 : kind <= 12 ? 2 : 3;
}

// Five bytes are hashed: the kind's class, then the size in bits, big-endian. A 4-byte type gives
// 32 bits, so the last four bytes are 00 00 00 20. Kinds of the same class and size therefore get
// the same value here.
uint32_t header_crc(uint64_t kind, uint64_t size) {
    uint8_t h[5];
    h[0] = static_cast<uint8_t>(signature_class(kind));
    be_put32(h + 1, static_cast<uint32_t>(size * 8));
    return crc32_update(0, h, sizeof h);
}

// Signature: the header, then 13 bytes per member (a zero byte, fixed count, count code and the
// member type's signature, all big-endian). Member types are always complete when a structure is
// finished (a definition still being built is refused as a member type), so their signatures
// are known.
uint32_t pack__def_crc(const pack_def *def) {
    uint32_t crc = header_crc(def->kind, def->size);
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        uint8_t m[13];
        m[0] = 0;
        // "3" writes 3 and 3, "0-1" writes 0 and 1, and "0-5" writes 0 and 2. The bounds of a
        // counted member stay out of the signature, so "0-5" and "0-9" sign alike. Member names
        // are not hashed either.
        const bool fixed = f->min_counts == f->max_counts;
        be_put32(m + 1, fixed ? static_cast<uint32_t>(f->min_counts) : 0);
        be_put32(m + 5, fixed                                 ? static_cast<uint32_t>(f->min_counts)
                        : f->storage == PACK_STORAGE_OPTIONAL ? 1
                                                              : 2);
        be_put32(m + 9, f->type->signature);
        crc = crc32_update(crc, m, sizeof m);
    }
    return crc;
}

// The definition belongs to the list as soon as it is linked, and calloc leaves its fields, alias,
// depth and flags at zero. An empty name is allowed and leaves the name unset, which is how
// structures without a type attribute are stored.
pack_def *pack__def_new(pack_def_list *list, uint64_t kind, uint64_t size, uint64_t name_len,
                        const char *name) {
    auto *def = static_cast<pack_def *>(std::calloc(1, sizeof(pack_def)));
    if (!def) {
        MLOG(1, "err: malloc[%d] def[%*.*s] failed. %s:%d\r\n", static_cast<int>(sizeof(pack_def)),
             ilen(name_len), ilen(name_len), name ? name : "", MLOG_AT);
        return nullptr;
    }
    if (name_len && len_str_dup(&def->name, name_len, name)) {
        MLOG(1, "err: malloc[%ld] packet name failed. %s:%d\r\n", static_cast<long>(name_len + 1), MLOG_AT);
        std::free(def);
        return nullptr;
    }
    def->kind = kind;
    def->size = size;
    // A lone entry points at itself both ways. After that the first entry's prev is the last one,
    // so appending at the tail needs no walk, and definitions keep the order in which they were
    // created.
    if (!list->defs) {
        def->prev = def->next = def;
        list->defs = def;
    } else {
        pack_def *last = list->defs->prev;
        def->prev = last;
        def->next = list->defs;
        last->next = def;
        list->defs->prev = def;
    }
    ++list->counts;
    return def;
}

// Frees the fields and the texts they own, but not the types they point at, since those are
// entries of the same list and are freed in their own turn.
void pack__def_free(pack_def *def) {
    pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i) {
        // The link is read before the field is freed. The last field links back to the first,
        // already freed by then, so only the count may end this loop.
        pack_field *next = f->next;
        len_str_clear(&f->name);
        len_str_clear(&f->info);
        std::free(f);
        f = next;
    }
    len_str_clear(&def->name);
    std::free(def);
}

// Accepts decimal digits only: an empty range, a sign or a space is refused. The limit is tested
// after each digit, so v is at most 0xffffffff before the next multiplication and cannot overflow
// 64 bits. 4294967295 passes and 4294967296 does not.
bool parse_count(const char *p, const char *e, uint64_t *out) {
    if (p == e) return false;
    uint64_t v = 0;
    for (; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // The counts enter the signature as 32-bit numbers: a larger one would alias another
        // layout's signature.
        if (v > 0xffffffffULL) return false;
    }
    *out = v;
    return true;
}

// Empty: 1 and 1; "N": N and N ("0" is a member with no room); "a-b": the two numbers, swapped
// when the second is smaller, refused when the larger is 0.
int64_t pack__counts_parse(const len_str &text, uint64_t *min_counts, uint64_t *max_counts) {
    // The outputs are written only on success. "5-2" gives 2 and 5, and "3-3" gives the same as
    // "3". "0-0" is refused although "0" is accepted. "-5" fails on its empty first half, and
    // "1-2-3" fails because the second half still holds a dash.
    if (!text.len) {
        *min_counts = *max_counts = 1;
        return 0;
    }
    const char *b = text.data, *e = text.data + text.len;
    const char *dash = static_cast<const char *>(std::memchr(b, '-', text.len));
    uint64_t lo = 0, hi = 0;
    if (!dash) {
        if (parse_count(b, e, &lo)) {
            *min_counts = *max_counts = lo;
            return 0;
        }
    } else if (parse_count(b, dash, &lo) && parse_count(dash + 1, e, &hi)) {
        if (hi < lo) std::swap(lo, hi);
        if (hi == 0) {
            MLOG(1, "err: invalid counts string[%*.*s] with max[%ld] counts info. %s:%d\r\n", ilen(text.len),
                 ilen(text.len), text.data, static_cast<long>(hi), MLOG_AT);
            return -1;
        }
        *min_counts = lo;
        *max_counts = hi;
        return 0;
    }
    MLOG(1, "err: invalid counts string[%*.*s]. %s:%d\r\n", ilen(text.len), ilen(text.len), text.data,
         MLOG_AT);
    return -1;
}

// This is the type that a member gets when it has neither a type attribute nor children, so
// pack_def_equal uses it to check such a member against an existing definition.
bool is_int32_base(const pack_def *t) {
    return t->kind == PACK_KIND_INT32 && same_text(t->name, "int32", 5);
}

// 0 when the element describes the same members as the definition (tag names, types and counts,
// pairwise in order, nested structures recursively); negative otherwise. Children beyond the
// definition's members are not compared (a later schema may carry more than an earlier one):
// they are only reported.
int64_t pack_def_equal(const pack_def *def, const xml_node *e) {
    // The element's children and the definition's fields are walked in step, so the same members
    // in another order count as different. The negative codes tell the cases apart: -1 type, -2
    // missing or renamed member, -3 counts, -4 nested structure.
    const xml_node *c = e->children;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        if (!c || i >= e->child_counts) {
            MLOG(1, "err: type[%s]'s child name not same[%s!=%s]. %s:%d\r\n", nm(def->name), "", nm(f->name),
                 MLOG_AT);
            return -2;
        }
        len_str ctype = xml_attr(c, "type");
        // A written type is compared by name alone, without following aliases. Without one, the
        // same defaults apply as in pack__def_add_field: children mean a structure, and a leaf
        // means int32.
        if (ctype.len) {
            if (!same_text(f->type->name, ctype)) {
                MLOG(1, "err: type name not same[%s!=%s]. %s:%d\r\n", nm(ctype), nm(f->type->name), MLOG_AT);
                return -1;
            }
        } else if (c->child_counts ? f->type->kind != PACK_KIND_STRUCT : !is_int32_base(f->type)) {
            MLOG(1, "err: type name not same[%s!=%s]. %s:%d\r\n", c->child_counts ? "{}" : "int32",
                 nm(f->type->name), MLOG_AT);
            return -1;
        }
        if (!same_text(c->name, f->name)) {
            MLOG(1, "err: type[%s]'s child name not same[%s!=%s]. %s:%d\r\n", nm(def->name), nm(c->name),
                 nm(f->name), MLOG_AT);
            return -2;
        }
        uint64_t lo = 0, hi = 0;
        // Counts are compared after parsing, so a missing attribute equals "1" and "5-2" equals
        // "2-5".
        if (pack__counts_parse(xml_attr(c, "counts"), &lo, &hi) || lo != f->min_counts ||
            hi != f->max_counts) {
            MLOG(1, "err: child[%s.%s] counts info not same[%ld-%ld != %ld-%ld] failed. %s:%d\r\n",
                 nm(def->name), nm(f->name), static_cast<long>(lo), static_cast<long>(hi),
                 static_cast<long>(f->min_counts), static_cast<long>(f->max_counts), MLOG_AT);
            return -3;
        }
        // Only a child that spells out its members is descended into. One that merely names its
        // type was already settled by the name comparison above.
        if (f->type->kind == PACK_KIND_STRUCT && c->child_counts && pack_def_equal(f->type, c)) {
            MLOG(1, "err: type[%s.%s] at child[%s] not same. %s:%d\r\n", nm(def->name), nm(f->name),
                 nm(c->name), MLOG_AT);
            return -4;
        }
        c = c->next;
    }
    if (e->child_counts > def->field_counts) {
        MLOG(2,
             "warn: definition[%s] redefined with [%ld] more member(s) than its [%ld]; they are ignored. "
             "%s:%d\r\n",
             nm(def->name), static_cast<long>(e->child_counts - def->field_counts),
             static_cast<long>(def->field_counts), MLOG_AT);
    }
    return 0;
}

// Two kinds are twins when they differ at most in the lowest bit, and only within the ranges
// tested here. This relies on the numeric values of the PACK_KIND constants, so renumbering them
// changes which types match loosely.
bool twins(uint64_t a, uint64_t b) {
    return (a >> 1) == (b >> 1) && (a <= PACK_KIND_INT64 || a == PACK_KIND_BYTES || a == PACK_KIND_LENSTR);
}

// Pairs already found alike during one comparison: structures shared by many members are
// compared once, not once per path to them.
using def_pairs = std::set<std::pair<const pack_def *, const pack_def *>>;

// Returns 0 for alike and 1 for different. Size and signature are compared first because they rule
// out most mismatches without a walk. They must match even in loose mode, which relaxes nothing
// but the kind.
int64_t pack__def_compatible(const pack_def *a, const pack_def *b, int64_t loose, def_pairs &seen) {
    if (a == b) return 0;
    if (a->size != b->size || a->signature != b->signature) return 1;
    if (a->kind != b->kind && !(loose && twins(a->kind, b->kind))) return 1;
    if (a->kind != PACK_KIND_STRUCT) return 0;
    if (a->field_counts != b->field_counts) return 1;
    // A pair that is already present was found alike or is still being compared further up. It
    // cannot have failed, because the first mismatch ends the whole comparison with 1.
    if (!seen.insert({a, b}).second) return 0;
    const pack_field *f = a->fields, *g = b->fields;
    for (uint64_t i = 0; i < a->field_counts; ++i, f = f->next, g = g->next) {
        // Fields are packed in order, so equal sizes up to this point also mean equal offsets.
        // Names and count bounds are not compared.
        if (f->size != g->size || f->storage != g->storage) return 1;
        if (pack__def_compatible(f->type, g->type, loose, seen)) return 1;
    }
    return 0;
}

// Returns 0 when the alias is set, already the same, empty or the definition's own name; -1 when
// the target is unknown or unfinished; -2 when another alias is already in place; -3 when the
// layouts differ. An alias is never replaced once set. The callers only warn about a failure and
// keep the definition.
int64_t pack__def_alias_set(pack_def_list *list, pack_def *def, const len_str &alias) {
    if (!alias.len || same_text(def->name, alias)) return 0;
    pack_def *target = nullptr;
    pack_def *d = list->defs;
    for (uint64_t i = 0; d && i < list->counts; ++i, d = d->next) {
        if (same_text(d->name, alias)) {
            target = d;
            break;
        }
    }
    if (!target || target->building) return -1;
    if (!def->alias) {
        def_pairs seen;
        if (pack__def_compatible(target, def, 1, seen)) {
            MLOG(1, "err: definition[%s] alias type[%s] not matched. %s:%d\r\n", nm(def->name), nm(alias),
                 MLOG_AT);
            return -3;
        }
        def->alias = target;
        return 0;
    }
    if (def->alias != target) {
        MLOG(1, "err: definition[%s] alias type[%s] but exist alias[%s] not matched. %s:%d\r\n",
             nm(def->name), nm(alias), nm(def->alias->name), MLOG_AT);
        return -2;
    }
    return 0;
}

// Warnings for members that the packed layout leaves misaligned (2-byte types on odd offsets,
// 4-, 8- and 12-byte types off multiples of 4). Only the offset modulo 4 matters, so each
// structure is looked at once per residue.
void pack__def_check_align(const pack_def *def, uint64_t base,
                           std::set<std::pair<const pack_def *, uint64_t>> &seen) {
    // A structure placed at offset 6 and again at offset 10 has residue 2 both times, so the
    // second visit returns here and its warnings are not repeated.
    if (!seen.insert({def, base & 3}).second) return;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        const uint64_t off = base + f->offset;
        const pack_def *t = f->type;
        if (t->kind == PACK_KIND_STRUCT) {
            pack__def_check_align(t, off, seen);
        } else if (t->kind == PACK_KIND_DATE) {
            // Dates are 8 bytes long but are held only to even offsets, so they need a branch
            // ahead of the general size rule.
            if (off & 1) {
                MLOG(2, "warn: def[%s].[%s] not align [%ld]bytes[%s]. %s:%d\r\n", nm(def->name), nm(f->name),
                     2L, nm(t->name), MLOG_AT);
            }
        } else if (t->size && ((t->size - 1) & 3 & off)) {
            // Size minus one, masked with 3, gives the offset bits that must be zero: 0 for size
            // 1, 1 for size 2, and 3 for sizes 4, 8 and 12. An int32 at offset 6 gives 3 & 6 = 2
            // and is reported. The warning does not alter the layout.
            MLOG(2, "warn: def[%s].[%s] not align [%ld] bytes. %s:%d\r\n", nm(def->name), nm(f->name),
                 static_cast<long>(t->size >= 4 ? 4 : t->size), MLOG_AT);
        }
    }
}

// Linear search by exact name. Unnamed structures are in the list too and would match an empty
// name, so callers check that the name is not empty before they ask.
pack_def *find_def(const pack_def_list *list, const len_str &name) {
    pack_def *d = list->defs;
    for (uint64_t i = 0; d && i < list->counts; ++i, d = d->next) {
        if (same_text(d->name, name)) return d;
    }
    return nullptr;
}

// Declared ahead because the two functions call each other: a member that spells out an unnamed
// structure is built by pack__def_build while its own parent is still being built.
pack_def *pack__def_build(pack_def_list *list, const xml_node *e);

// One member of `def` from the child element `c` (the `index`th). False on failure (logged).
bool pack__def_add_field(pack_def_list *list, pack_def *def, const xml_node *c, uint64_t index) {
    // The work runs in a fixed order: find the type, check name, counts, depth and size, allocate,
    // and only then change `def`. A failed member therefore leaves the definition's fields and
    // size as they were.
    if (!c->name.len) {
        MLOG(1, "err: definition [%s] miss child[%ld]'s name. %s:%d\r\n", nm(def->name),
             static_cast<long>(index), MLOG_AT);
        return false;
    }
    const len_str type_name = xml_attr(c, "type");
    pack_def *t = nullptr;
    if (type_name.len) {
        t = find_def(list, type_name);
        // A definition still being built (the enclosing one) has no final size yet: a member of
        // that type would overlap its neighbours and recurse without end.
        if (!t || t->building) {
            MLOG(1, "err: definition [%s.%s] invalid field type[%s]. %s:%d\r\n", nm(def->name), nm(c->name),
                 nm(type_name), MLOG_AT);
            return false;
        }
    } else if (c->child_counts) {
        // This child has no type attribute, so the structure becomes an unnamed entry of the list,
        // placed after its parent. Children that have both a type and members were built earlier
        // by pack__def_build and are found by name above.
        t = pack__def_build(list, c);
        if (!t) {
            MLOG(1, "err: definition [%s] build unnamed field[%ld] failed. %s:%d\r\n", nm(def->name),
                 static_cast<long>(index), MLOG_AT);
            return false;
        }
    } else {
        t = find_def(list, len_str_of("int32"));
    }
    const char *tname = t ? nm(t->name) : "int32";
    auto add_failed = [&] {
        MLOG(1, "err: definition [%s.%s] add child with type[%s] failed. %s:%d\r\n", nm(def->name),
             nm(c->name), tname, MLOG_AT);
        return false;
    };
    if (!t) return add_failed();
    const pack_field *f = def->fields;
    // Member names must be unique within a structure, since pack_def_field returns the first match
    // and a second one could not be reached.
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        if (same_text(f->name, c->name)) {
            MLOG(1, "err: child name[%s] exist. %s:%d\r\n", nm(c->name), MLOG_AT);
            return add_failed();
        }
    }
    uint64_t lo = 0, hi = 0;
    if (pack__counts_parse(xml_attr(c, "counts"), &lo, &hi)) {
        MLOG(1, "err: get counts info of child[%s:%s] failed. %s:%d\r\n", nm(c->name), tname, MLOG_AT);
        return add_failed();
    }
    // Base types have depth 0 and a structure is one deeper than its deepest member type. The
    // limit bounds the recursion of the functions that descend through member types.
    if (t->depth + 1 > PACK_DEF_MAX_DEPTH) {
        MLOG(1, "err: definition [%s.%s] type[%s] nested deeper than [%ld] levels. %s:%d\r\n", nm(def->name),
             nm(c->name), tname, static_cast<long>(PACK_DEF_MAX_DEPTH), MLOG_AT);
        return add_failed();
    }
    // For int32, "3" is fixed and takes 3 * 4 = 12 bytes, "0-1" is optional and takes 8, and "0-5"
    // is counted and takes 12 whatever the element size. When the bounds differ, an upper bound of
    // 1 implies a lower bound of 0. "0" is fixed with no room at all.
    uint64_t storage, room;
    if (lo == hi) {
        storage = lo == 1 ? PACK_STORAGE_SINGLE : PACK_STORAGE_FIXED;
        room = lo * t->size;  // both at most 2^32 and 2^31: no wrap
    } else if (hi == 1) {
        storage = PACK_STORAGE_OPTIONAL;
        room = 8;
    } else {
        storage = PACK_STORAGE_COUNTED;
        room = 12;
    }
    // def->size starts at 0 and grows only after this test, so it never exceeds the limit and the
    // subtraction cannot wrap. Adding the two sizes first would not give that guarantee.
    if (room > PACK_DEF_MAX_SIZE - def->size) {
        MLOG(1, "err: definition [%s.%s] size beyond [%ld] bytes. %s:%d\r\n", nm(def->name), nm(c->name),
             static_cast<long>(PACK_DEF_MAX_SIZE), MLOG_AT);
        return add_failed();
    }
    auto *nf = static_cast<pack_field *>(std::calloc(1, sizeof(pack_field)));
    if (!nf) {
        MLOG(1, "err: failed when malloc() child[%s:%s] field failed. %s:%d\r\n", nm(c->name), tname,
             MLOG_AT);
        return add_failed();
    }
    if (len_str_dup(&nf->name, c->name.len, c->name.data)) {
        MLOG(1, "err: malloc[%ld] name of child[%s:%s] failed. %s:%d\r\n", static_cast<long>(c->name.len + 1),
             nm(c->name), tname, MLOG_AT);
        std::free(nf);
        return add_failed();
    }
    const len_str info = xml_attr(c, "info");
    if (info.len && len_str_dup(&nf->info, info.len, info.data)) {
        MLOG(1, "err: malloc[%ld] info of child[%s:%s] failed. %s:%d\r\n", static_cast<long>(info.len + 1),
             nm(c->name), tname, MLOG_AT);
        len_str_clear(&nf->name);
        std::free(nf);
        return add_failed();
    }
    nf->type = t;
    // The offset is the size reached so far, with no padding. An int8 followed by an int32 puts
    // the second at offset 1 and makes the structure 5 bytes long.
    nf->offset = def->size;
    nf->size = room;
    nf->min_counts = lo;
    nf->max_counts = hi;
    nf->storage = storage;
    def->size += room;
    if (!def->fields) {
        nf->next = nf->prev = nf;
        def->fields = nf;
    } else {
        pack_field *last = def->fields->prev;
        nf->prev = last;
        nf->next = def->fields;
        last->next = nf;
        def->fields->prev = nf;
    }
    ++def->field_counts;
    // A fixed array of no elements holds nothing, whatever its type: walkers may skip the member.
    if (storage == PACK_STORAGE_OPTIONAL || storage == PACK_STORAGE_COUNTED || (t->has_var && lo))
        def->has_var = 1;
    // Taken from the type even when the member has a count of 0, so depth reflects the nesting of
    // the types and not the data present.
    if (t->depth + 1 > def->depth) def->depth = t->depth + 1;
    return true;
}

pack_def *pack__def_build(pack_def_list *list, const xml_node *e) {
    // Named structures defined in place come first, so the members can use them by name.
    const xml_node *c = e->children;
    for (uint64_t i = 0; c && i < e->child_counts; ++i, c = c->next) {
        const len_str t = xml_attr(c, "type");
        // Each nested definition with a type name becomes an entry of its own ahead of the
        // enclosing one. It can then be used by later elements as well, not just by this one.
        if (c->child_counts && t.len && !pack__def_build(list, c)) {
            MLOG(1, "err: build definition [%s] failed. %s:%d\r\n", nm(t), MLOG_AT);
            return nullptr;
        }
    }
    const len_str name = xml_attr(e, "type");
    const len_str alias = xml_attr(e, "alias");
    if (name.len) {
        // Defining a name again is accepted when the members agree, and the existing definition is
        // returned unchanged, apart from an alias it may still gain. This keeps names unique in
        // the list and pointers to the old definition valid.
        if (pack_def *old = find_def(list, name)) {
            if (pack_def_equal(old, e)) {
                MLOG(1, "err: definition[%s:%s] exist, but struct not same. %s:%d\r\n", nm(e->name), nm(name),
                     MLOG_AT);
                return nullptr;
            }
            if (alias.len && pack__def_alias_set(list, old, alias)) {
                MLOG(2, "warn: definition[%s:%s] alias type[%s] invalid. %s:%d\r\n", nm(e->name), nm(name),
                     nm(alias), MLOG_AT);
            }
            return old;
        }
    }
    pack_def *def = pack__def_new(list, PACK_KIND_STRUCT, 0, name.len, name.data);
    if (!def) {
        MLOG(1, "err: add definition [%s:%s] failed. %s:%d\r\n", nm(e->name), nm(name), MLOG_AT);
        return nullptr;
    }
    // While this is set, neither a member nor an alias can refer to the definition. That also
    // covers unnamed structures nested inside it, which are built during the loop below.
    def->building = 1;
    c = e->children;
    for (uint64_t i = 0; c && i < e->child_counts; ++i, c = c->next) {
        if (!pack__def_add_field(list, def, c, i)) return nullptr;
    }
    // Signing has to wait for the last member because the hash starts with the total size. It also
    // has to come before the alias step, which compares signatures.
    def->signature = pack__def_crc(def);
    std::set<std::pair<const pack_def *, uint64_t>> seen;
    pack__def_check_align(def, 0, seen);
    def->building = 0;
    if (alias.len && pack__def_alias_set(list, def, alias)) {
        MLOG(2, "warn: definition[%s:%s] alias type[%s] invalid. %s:%d\r\n", nm(e->name), nm(name), nm(alias),
             MLOG_AT);
    }
    return def;
}

// One row of the built-in type table. pack_def_list_create turns each row into a definition
// without fields.
struct base_type {
    const char *name;
    uint64_t kind, size;
    uint32_t fixed_signature;  // 0: the CRC of the header
};

// bytes and lenstr have the same size and fixed signature, so only their kind separates them in
// pack__def_compatible. Since a fixed signature of 0 means "compute it", 0 itself cannot be given
// as a fixed value.
constexpr base_type kBaseTypes[] = {
    {"int8", PACK_KIND_INT8, 1, 0},
    {"int16", PACK_KIND_INT16, 2, 0},
    {"int32", PACK_KIND_INT32, 4, 0},
    {"int64", PACK_KIND_INT64, 8, 0},
    {"uint8", PACK_KIND_UINT8, 1, 0},
    {"uint16", PACK_KIND_UINT16, 2, 0},
    {"uint32", PACK_KIND_UINT32, 4, 0},
    {"uint64", PACK_KIND_UINT64, 8, 0},
    {"float32", PACK_KIND_FLOAT32, 4, 0},
    {"float64", PACK_KIND_FLOAT64, 8, 0},
    {"bytes", PACK_KIND_BYTES, 12, 0xB4ABDF8B},
    {"lenstr", PACK_KIND_LENSTR, 12, 0xB4ABDF8B},
    {"date", PACK_KIND_DATE, 8, 0x0FA0F3C7},
    {"ip", PACK_KIND_IP, 4, 0x27BE8CD6},
};

}  // namespace

// A null root is valid and gives a list of base types only. If any step fails, everything built so
// far is destroyed and null is returned, so the caller never receives a partial list.
pack_def_list *pack_def_list_create(xml_node *root) {
    auto *list = static_cast<pack_def_list *>(std::calloc(1, sizeof(pack_def_list)));
    if (!list) {
        MLOG(1, "err: malloc[%d] packet difinition list failed. %s:%d\r\n",
             static_cast<int>(sizeof(pack_def_list)), MLOG_AT);
        return nullptr;
    }
    // Base types have to exist before the schema is read, because members look their types up by
    // name, including the int32 used as default.
    for (const base_type &b : kBaseTypes) {
        pack_def *d = pack__def_new(list, b.kind, b.size, std::strlen(b.name), b.name);
        if (!d) {
            MLOG(1, "err: add pack difinition[%s] failed. %s:%d\r\n", b.name, MLOG_AT);
            MLOG(1, "err: create base packet definition list failed. %s:%d\r\n", MLOG_AT);
            pack_def_list_destroy(list);
            return nullptr;
        }
        d->signature = b.fixed_signature ? b.fixed_signature : header_crc(b.kind, b.size);
        d->has_var = b.kind == PACK_KIND_BYTES || b.kind == PACK_KIND_LENSTR;
    }
    if (root && pack_def_list_append(list, root)) {
        MLOG(1, "err: append packet definition into list failed. %s:%d\r\n", MLOG_AT);
        pack_def_list_destroy(list);
        return nullptr;
    }
    return list;
}

// May be called again to extend a list, and later elements can use types from earlier calls. It
// stops at the first element that fails, and the definitions finished before it stay in the list.
// The definition's name comes from the type attribute, not from the element name.
int64_t pack_def_list_append(pack_def_list *list, xml_node *root) {
    if (!list || !root) {
        MLOG(1, "err: append packet definition with invalid param. %s:%d\r\n", MLOG_AT);
        return -1;
    }
    const xml_node *e = root->children;
    for (uint64_t i = 0; e && i < root->child_counts; ++i, e = e->next) {
        // Comments, declarations and processing instructions, and leaves, are not definitions.
        if (!e->name.len || e->name.data[0] == '!' || e->name.data[0] == '?' || !e->child_counts) continue;
        if (!pack__def_build(list, e)) {
            MLOG(1, "err: build packet definition[%s] failed. %s:%d\r\n", nm(e->name), MLOG_AT);
            return -1;
        }
    }
    return 0;
}

// Invalidates every definition and field pointer obtained from this list. A null list is accepted
// and does nothing.
int64_t pack_def_list_destroy(pack_def_list *list) {
    if (!list) return 0;
    pack_def *d = list->defs;
    for (uint64_t i = 0; d && i < list->counts; ++i) {
        pack_def *next = d->next;
        pack__def_free(d);
        d = next;
    }
    std::free(list);
    return 0;
}

// The result stays owned by the list. An unknown name returns null without a log line, while a
// null or empty argument is logged as well.
pack_def *pack_def_get(const pack_def_list *list, uint64_t name_len, const char *name) {
    if (!list || !name_len || !name || !*name) {
        MLOG(1, "err: pack_def_get(list[%p], type[%*.*s]). %s:%d\r\n", static_cast<const void *>(list),
             name ? ilen(name_len) : 0, name ? ilen(name_len) : 0, name ? name : "", MLOG_AT);
        return nullptr;
    }
    return find_def(list, len_str_slice(name, name_len));
}

// Returns 0 for compatible, 1 for different and -1 for a null argument, so a caller that only
// tests for nonzero treats bad arguments as incompatible.
int64_t pack_def_compatible(const pack_def *a, const pack_def *b, int64_t loose) {
    if (!a || !b) {
        MLOG(
            1,
            "err: pack_def_compatible(def_a[%p], def_b[%p], loose[%ld]) failed with invalid param. %s:%d\r\n",
            static_cast<const void *>(a), static_cast<const void *>(b), static_cast<long>(loose), MLOG_AT);
        return -1;
    }
    // The set must be fresh for each call: a pair accepted in loose mode would otherwise be
    // skipped in a later strict comparison.
    def_pairs seen;
    return pack__def_compatible(a, b, loose, seen);
}

// Searches the direct members only and does not descend into nested structures. A null argument
// and an unknown name both give null without a log line.
const pack_field *pack_def_field(const pack_def *def, const char *name) {
    if (!def || !name) return nullptr;
    const uint64_t n = std::strlen(name);
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        if (same_text(f->name, name, n)) return f;
    }
    return nullptr;
}
