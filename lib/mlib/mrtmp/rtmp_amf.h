// rtmp_amf: the AMF0 value tree of RTMP commands and data messages.
//
// A message body is a root node whose children are the message's values in order. AMF0 is
// written and read as published; "AMF3" here means one leading format byte followed by AMF0,
// which is all the RTMP library accepts of that format. Failures are logged and reported as
// NULL or a negative value; nothing here takes a lock.
#pragma once
#include <cstdint>
#include <cstdio>

// The library's own kind numbers (not the AMF0 markers).
enum : uint32_t {
    amf_kind_number = 0,
    amf_kind_boolean = 2,
    amf_kind_string = 3,
    amf_kind_object = 4,
    amf_kind_null = 5,
    amf_kind_undefined = 6,
    amf_kind_ecma_array = 7,
    amf_kind_strict_array = 8,
    amf_kind_root = 9,
    amf_kind_pair = 10,
};

// Longest string or property name the decoder takes from the wire.
enum : uint64_t { amf_max_text_len = 4096 };
// Deepest nesting of containers the decoder takes from the wire (a guard for the stack).
enum : uint64_t { amf_max_depth = 64 };

struct amf_node {
    amf_node *parent;  // container this node was appended to (unset for a root and a pair's value)
    amf_node *prev;    // ring of the container's children (a single child points to itself)
    amf_node *next;
    uint32_t kind;
    union {
        double num;       // number
        uint8_t boolean;  // boolean, stored as received: only zero is false
        char *text;       // string (owned, NUL-terminated)
        uint64_t counts;  // object, ECMA array, strict array, root: number of children
        char *name;       // pair (owned, NUL-terminated)
    } value;
    union {
        uint64_t len;     // string: text length; pair: name length
        amf_node *child;  // containers: first child
    } u;
    amf_node *pair_value;  // pair: the value it owns (may be absent)
};

// kind, then by kind: number (double), boolean (int, low byte kept), string (const char *,
// uint32_t length), pair (const char *name, uint32_t name length, amf_node *value taken over);
// nothing more for the containers, null and undefined.
amf_node *amf__new_node(uint32_t kind, ...);
int amf__append(amf_node *parent, amf_node *child);
int amf__free(amf_node *node);
// AMF0 encoded size, or -1.
int64_t amf__sizeof(const amf_node *node);

// Encoders: allocate exactly the encoded size (malloc; the caller frees) and return it, or -1.
int64_t amf0__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len);
// The recursive writer: writes at out, which must hold amf__sizeof(node) bytes.
int64_t amf0__tree2buf1(const amf_node *node, uint8_t *out);
int64_t amf3__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len);

// Decoders: a root of every value in the buffer, or NULL.
amf_node *amf0__buf2tree(const uint8_t *buf, uint64_t len);
// One value at *cursor; advances the cursor and lowers *remain by what it consumed, also on
// failure.
amf_node *amf0__buf2tree1(const uint8_t **cursor, uint64_t *remain);
amf_node *amf3__buf2tree(const uint8_t *buf, uint64_t len);

// k-th child (from 1) of a root or strict array: 0; -1 wrong container; -2 fewer children.
int amf__get_kchild(const amf_node *container, uint64_t k, amf_node **child);
// Value of the first pair named exactly so in an object or ECMA array (NULL when none): 0; -1.
int amf__get_obj_child(const amf_node *container, const char *name, uint64_t name_len, amf_node **value);
int amf__get_num(const amf_node *node, double *out);
// Text length with *text pointing into the node, or -1.
int64_t amf__get_str(const amf_node *node, const char **text);

// Debug print of a tree (level 0 for a root).
void amf__dump_tree1(FILE *fp, const amf_node *node, int64_t level);
