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
