// json internals: the reader's and writer's steps, shared by json.cpp and its tests only.
#pragma once
#include <cstdint>

#include "mcore/json.h"

// The memory of one tree (json.cpp): every node of a tree is cut from its root's arena.
struct json_arena;

// The reader's position record (used in its messages) and its nesting count.
struct json_ref {
    int64_t lines_index;          // line feeds read so far
    const char *line_start;       // start of the current line
    int64_t depth;                // reader levels open now
    json_arena *arena = nullptr;  // the tree being read (null until its root exists)
    uint64_t size_hint = 0;       // length of the whole text: sizes the new tree's first block
};

// Creates a node of `type` named by a copy of the name (decoded as a string escape when
// `unescape` is set) and appends it to the parent's children. Null when out of memory or when
// the parent is neither object nor array.
json_object *json__new_object(json_object *parent, int32_t type, uint64_t name_len, const char *name,
                              int unescape);

// The recursive writer behind json_encode: same results, writes no NUL.
int64_t json__encode(json_object *obj, char *buf, uint64_t size);

// One level of the reader. 0 (with *out null when the level held no value), JSON_ERR_SYNTAX,
// JSON_ERR_INCOMPLETE or JSON_ERR_MEMORY. *text is moved behind what the level read.
int64_t json__decode(json_ref *ref, json_object *parent, uint64_t name_len, const char *name,
                     const char *text_end, const char **text, json_object **out);

// Copies `len` bytes of `src` into dst->data (room for len + 1 bytes), decoding backslash
// escapes when `unescape` is set (\u escapes give UTF-8); sets dst->len and a NUL behind.
// Result: the new length.
uint64_t json__unescape(len_str *dst, uint64_t len, const char *src, int unescape);

// Bytes the tree of `node` holds from the system (its blocks, its large chunks and its free
// lists' table), and in *free_bytes (when given) those of them waiting on its free lists. For
// tests of its memory use; 0 for null.
uint64_t json__tree_bytes(const json_object *node, uint64_t *free_bytes = nullptr);

// Switches the vector scans (SSE2 on x86-64) on or off; off forces the portable word-at-a-time
// scans everywhere. Result: the previous setting. For tests and benchmarks.
bool json__accel_set(bool on);

// Switches the reader's shortcuts on or off: off, every byte goes through the transition table
// one step at a time, as the table alone reads the text. Both must give the same trees, results,
// positions, line counts and messages. Result: the previous setting. For tests.
bool json__reader_shortcuts_set(bool on);
