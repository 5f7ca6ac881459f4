// json: the relaxed JSON tree of the whole system.
//
// A tree is made of `json_object` nodes. Values stay text; the getters convert them on demand.
// The writer produces compact relaxed JSON (bare member names, strings in double quotes, no
// blanks); the reader also takes quoted names in either kind of quotes, single-quoted strings,
// bare words as values, comments, and ignores whatever follows the first complete value.
//
// Ownership: whoever holds a root owns the whole tree; `json_destroy` frees a node with its
// name, its value and every descendant (an inner node is unlinked from its parent first).
// Memory: every node, name and value text of a tree is cut from its tree's memory, which the root
// owns (nodes one cache line each, apart from the texts); destroying the root frees the whole tree
// at once, and the memory of a destroyed inner node is reused by later nodes of the same tree.
#pragma once
#include <cstdint>
#include <memory>

#include "mcore/len_str.h"

// Result codes of the json_* functions; each function below says which it returns.
enum : int64_t {
    JSON_ERR_PARAM = -1,       // a null argument, an unusable node, a zero-sized buffer
    JSON_ERR_BUFFER = -2,      // the writer's buffer is too small
    JSON_ERR_TYPE = -3,        // a node of unknown type
    JSON_ERR_RING = -4,        // the parent's ring of children is empty although it holds the node
    JSON_ERR_INTEGER = -5,     // the value is no integer text
    JSON_ERR_NUMBER = -6,      // the value is no number text
    JSON_ERR_SYNTAX = -7,      // the reader met a syntax error (or nesting beyond the limit)
    JSON_ERR_INCOMPLETE = -8,  // the text ends inside a value
    JSON_ERR_MEMORY = -9,      // the reader ran out of memory
};

// Node kinds (`json_object::type`). The reader makes JSON_NUMBER for every unquoted value
// (numbers, true, false, null and any other bare word) and JSON_STRING for every quoted one;
// JSON_INTEGER comes only from json_create_long / json_create_int. Writer and getters treat
// JSON_INTEGER and JSON_NUMBER alike.
enum : int32_t {
    JSON_INTEGER = 0,
    JSON_NUMBER = 1,
    JSON_STRING = 2,
    JSON_OBJECT = 3,
    JSON_ARRAY = 4,
};

// Deepest container nesting the reader accepts; deeper text is a syntax error (JSON_ERR_SYNTAX).
constexpr int64_t JSON_DECODE_MAX_DEPTH = 512;

struct json_object {
    // Neighbours in the parent's circular, doubly linked ring of children (an only child points
    // at itself both ways); null in a root.
    json_object *prev;
    json_object *next;
    json_object *parent;  // the object or array holding the node; null for a root
    int32_t type;         // JSON_INTEGER .. JSON_ARRAY
    uint32_t chunk;       // the allocator's own (size of the node's texts); not for callers
    // Member name, {0, null} when none. Stored NUL-terminated in the tree's memory.
    len_str name;
    union {
        // Types 0-2: the value text, NUL-terminated, stored in the tree's memory behind the name;
        // {0, null} when empty.
        len_str value;
        // Types 3-4: number of children and the first child (null when none).
        struct {
            uint64_t counts;
            json_object *children;
        };
    };
};

// Empty object / array. A null name counts as no name whatever the length.
json_object *json_create_object(json_object *parent, uint64_t name_len, const char *name);
json_object *json_create_array(json_object *parent, uint64_t name_len, const char *name);
// String node holding a copy of the value; a null value gives an empty value.
json_object *json_create_string(json_object *parent, uint64_t name_len, const char *name, uint64_t value_len,
                                const char *value);
// Integer node holding the value in decimal. The two behave identically.
json_object *json_create_long(json_object *parent, uint64_t name_len, const char *name, int64_t value);
json_object *json_create_int(json_object *parent, uint64_t name_len, const char *name, int64_t value);
// Number node holding the value with six decimals ("%lf" form, always with a "." whatever the
// process locale). Null when the text would need 32 bytes or more (magnitudes from ~1e24).
json_object *json_create_double(json_object *parent, uint64_t name_len, const char *name, double value);

// 0 (also for null), JSON_ERR_TYPE, JSON_ERR_RING.
int64_t json_destroy(json_object *obj);

// Owning holder of a tree for C++ callers: frees the root with json_destroy.
struct json_deleter {
    void operator()(json_object *obj) const noexcept { json_destroy(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// First child of an object or array with exactly this name, searching from the node after
// `start` (from the first child when `start` is null) once round the ring; null when none.
json_object *json_get_child(json_object *obj, json_object *start, uint64_t name_len, const char *name);

// out = the node's value (pointing into the node). JSON_ERR_PARAM for null arguments or containers.
int64_t json_get_string(json_object *obj, len_str *out);
// Integer of the value text: optional "-", then "0x"/"0X" and hexadecimal digits, or decimal
// digits up to an optional "." (the rest is not looked at). 0; JSON_ERR_PARAM unusable node;
// JSON_ERR_INTEGER bad text (out untouched). Values beyond 64 bits wrap.
int64_t json_get_long(json_object *obj, int64_t *out);
// As json_get_long, but out is 0 after JSON_ERR_INTEGER (and set to 0 first once the node is
// usable).
int64_t json_get_long_or_zero(json_object *obj, int64_t *out);
// Decimal number with fraction and exponent, or a "0x" integer. 0; JSON_ERR_PARAM;
// JSON_ERR_NUMBER bad text (out 0).
int64_t json_get_double(json_object *obj, double *out);

// Writes the tree as compact text and a NUL behind it. Text length; JSON_ERR_PARAM null node or
// buffer or size 0; JSON_ERR_BUFFER buffer too small; JSON_ERR_TYPE unknown type. A result equal
// to `size` is a text without NUL.
// Names and bare values are written bare when every byte of them can stand in a bare word;
// otherwise they are quoted so that the text reads back (an empty bare value gives ""). The
// room asked is a little more than the text: a member name needs 8 bytes beyond itself, a value
// 3 beyond its length.
int64_t json_encode(json_object *obj, char *buf, uint64_t size);

// Reads the first value of the text into a new tree; null on failure or when there is none.
json_object *json_decode(uint64_t text_len, const char *text);

// Deep copy of `src` appended to `parent` (null: a new root); null on failure.
json_object *json_dup(json_object *parent, json_object *src);

// How many non-null arguments equal `option` exactly.
int64_t argv_count(int64_t argc, const char *const *argv, const char *option);
// The argument behind the first one equal to `option`; null when absent or last.
const char *argv_get_value(int64_t argc, const char *const *argv, const char *option);
