// pack: typed record definitions built from XML schema text, and the records they describe.
//
// A record is a packed binary structure: the fixed part (the definition's size, no alignment
// padding) is followed in the same buffer by its variable data (texts, optional elements,
// counted arrays). Pointers inside a record are absolute addresses into the same buffer, so one
// allocation holds a whole record and one free releases it. Because the fixed part is packed,
// 8-byte pointers sit at unaligned offsets: read and write record fields only through the
// pack_rec_* accessors below (memcpy), never through casts.
//
// Every definition carries a layout signature (CRC-32 over sizes, counts and member types, never
// names), so that a record read under one definition can be written under another definition of
// the same layout with other member names.
//
// Definitions are built once and afterwards only read; a finished list may be read by several
// threads at once. Records belong to whoever allocated their buffer.
#pragma once
#include <cstdint>
#include <cstring>

#include "mcore/json.h"
#include "mcore/len_str.h"
#include "mcore/pack_text.h"
#include "mcore/xml.h"

// Kind codes of the base types; every definition built from a schema is PACK_KIND_STRUCT.
enum : uint64_t {
    PACK_KIND_UINT8 = 0,
    PACK_KIND_INT8 = 1,
    PACK_KIND_UINT16 = 2,
    PACK_KIND_INT16 = 3,
    PACK_KIND_UINT32 = 4,
    PACK_KIND_INT32 = 5,
    PACK_KIND_UINT64 = 6,
    PACK_KIND_INT64 = 7,
    PACK_KIND_FLOAT32 = 10,
    PACK_KIND_FLOAT64 = 11,
    PACK_KIND_STRUCT = 13,
    PACK_KIND_BYTES = 14,
    PACK_KIND_LENSTR = 15,
    PACK_KIND_DATE = 16,
    PACK_KIND_IP = 17,
};

// Result codes of pack_import_from_json (the other functions fail with PACK_ERR_PARAM alone).
enum : int64_t {
    PACK_ERR_PARAM = -1,   // bad parameters (or, for the others, any failure)
    PACK_ERR_IMPORT = -2,  // the import failed (among others: the buffer is too small)
};

// How a member is stored, from its counts.
enum : uint64_t {
    PACK_STORAGE_SINGLE = 1,    // min = max = 1: the value inline
    PACK_STORAGE_OPTIONAL = 2,  // min != max, max = 1: 8-byte pointer, null when absent
    PACK_STORAGE_FIXED = 3,     // min = max = N, N != 1: N values inline
    PACK_STORAGE_COUNTED = 4,   // min != max, max != 1: uint32 count, then an 8-byte pointer
};

// Largest fixed part a definition may have, and deepest nesting of structure types: beyond
// them sizes would wrap and the record walkers would recurse without bound.
constexpr uint64_t PACK_DEF_MAX_SIZE = 0x7fffffff;
constexpr uint64_t PACK_DEF_MAX_DEPTH = 256;

struct pack_field;

struct pack_def {
    pack_def *prev;  // ring of the list's definitions, in creation order
    pack_def *next;
    uint64_t kind;  // PACK_KIND_*
    len_str name;   // NUL-terminated copy; {0, null} for an unnamed nested structure
    uint64_t size;  // size of a record's fixed part
    uint32_t signature;
    uint64_t field_counts;
    pack_field *fields;  // ring of the members in schema order (structures only)
    pack_def *alias;     // a definition of the same list that this one matches in layout, or null
    // Private to the builder and the record walkers.
    uint64_t depth;     // 0 for base types, 1 + the deepest member type for structures
    uint64_t has_var;   // records of this type may own variable data (texts, pointers)
    uint64_t building;  // members still being added: not usable as a member type yet
};

struct pack_field {
    pack_field *next;  // ring of the definition's members
    pack_field *prev;
    len_str name;  // NUL-terminated copy of the member name
    pack_def *type;
    uint64_t offset;  // in the fixed part
    uint64_t size;    // room taken in the fixed part
    uint64_t min_counts;
    uint64_t max_counts;
    uint64_t storage;  // PACK_STORAGE_*
    len_str info;      // copy of the schema's "info" text; {0, null} when none
};

struct pack_def_list {
    uint64_t counts;
    pack_def *defs;  // first of the ring: the base types, then every schema definition
};

// A new list holding the fourteen base types and, when `root` (an XML document root) is given,
// every definition of that schema. Null on failure (the partial list is freed).
pack_def_list *pack_def_list_create(xml_node *root);
// Builds every definition element of the schema into the list. 0, or -1 (definitions built
// before the failure stay; the list should be destroyed).
int64_t pack_def_list_append(pack_def_list *list, xml_node *root);
// Frees the list with every definition. 0 (also for null).
int64_t pack_def_list_destroy(pack_def_list *list);
// The first definition whose name is exactly these bytes; null when none or on a bad call.
pack_def *pack_def_get(const pack_def_list *list, uint64_t name_len, const char *name);
// 0 when records of one can be read as records of the other (same size and signature, same kinds
// or with `loose` the signed/unsigned and bytes/lenstr twins, members pairwise alike), 1 when
// not, -1 for a null definition.
int64_t pack_def_compatible(const pack_def *a, const pack_def *b, int64_t loose);

// Size of the record with its variable area (an upper bound of what an import needs), or -1.
int64_t pack_calc_size(const pack_def *def, const void *record);
// Deep copy of `src` into `dst` (fixed part of `fixed_size` bytes, 0 meaning the definition's
// size, then the variable area, all within `dst_size`). A pointer read from src is taken as its
// value + (src - src_base); a pointer written into dst is the target address + (dst_base - dst):
// with bases equal to the buffers pointers stay absolute, a base of null reads / writes offsets.
// Result: variable-area bytes written, or -1.
int64_t pack_copy(const pack_def *def, void *dst, const void *dst_base, int64_t dst_size, int64_t fixed_size,
                  const void *src, const void *src_base);
// Fills `buf` with the record that the JSON object `root` describes. The record's size (fixed
// part plus variable bytes used); PACK_ERR_PARAM; PACK_ERR_IMPORT.
int64_t pack_import_from_json(const pack_def *def, json_object *root, void *buf, int64_t buf_size);
// Writes the record as relaxed JSON text and a NUL; with a null record, the definition's template.
// Text length, or -1 (bad parameters or not enough room).
int64_t pack_export_as_json(const pack_def *def, const void *record, char *buf, int64_t buf_size);

// Field accessors for packed records (any alignment).
inline uint32_t pack_rec_u32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void pack_rec_set_u32(void *p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void *pack_rec_ptr(const void *p) {
    void *v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void pack_rec_set_ptr(void *p, const void *v) {
    std::memcpy(p, &v, sizeof v);
}
// A bytes or lenstr value: uint32 length, then the 8-byte pointer four bytes in.
inline len_str pack_rec_str(const void *p) {
    return len_str{pack_rec_u32(p), static_cast<char *>(pack_rec_ptr(static_cast<const char *>(p) + 4))};
}
template <typename T>
inline T pack_rec_get(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void pack_rec_set(void *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The record's member of this name (first match), or null.
const pack_field *pack_def_field(const pack_def *def, const char *name);
