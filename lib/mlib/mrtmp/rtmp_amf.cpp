/*
 * Converts between AMF0 byte payloads and a tree of amf_node values, and offers lookup, size and
 * dump helpers on that tree. Decoding recurses from decode_root through decode1 and decode_props,
 * building nodes with amf__new_node and linking them with amf__append; one decode_ctx is shared by
 * the whole recursion. Encoding takes two passes: amf__sizeof measures the tree, then
 * amf0__tree2buf1 writes into a buffer of exactly that size, so the two must agree on each kind. A
 * container keeps its children in a ring plus a count, and walks over it stop by the count. The
 * amf3 entry points differ only by one leading byte before the same AMF0 data.
 */
#include "mrtmp/rtmp_internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mrtmp.rtmp_amf")

namespace {

// AMF0 markers.
enum : uint8_t {
    m_number = 0x00,
    m_boolean = 0x01,
    m_string = 0x02,
    m_object = 0x03,
    m_null = 0x05,
    m_undefined = 0x06,
    m_ecma_array = 0x08,
    // Valid only behind a zero-length name, where decode_props consumes it. Met where a value is
    // expected, it falls into the default case of decode1 and is refused.
    m_obj_end = 0x09,
    m_strict_array = 0x0A,
};

// The length fields of AMF0 strings and names are 16 bits.
constexpr uint64_t max_write_text = 0xFFFF;

bool is_container(uint32_t kind) {
    return kind == amf_kind_object || kind == amf_kind_ecma_array || kind == amf_kind_strict_array ||
           kind == amf_kind_root;
}

// Copies len bytes and adds a terminator, so the text can go to %s although the input has none. A
// zero len gives an allocated empty string, not null, so null always means that malloc failed.
char *dup_text(const char *src, uint64_t len) {
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p) return nullptr;
    if (len) memcpy(p, src, len);
    p[len] = 0;
    return p;
}

// Consumes n bytes of the cursor (n <= *remain).
inline void eat(const uint8_t **cur, uint64_t *remain, uint64_t n) {
    *cur += n;
    *remain -= n;
}

// One decode of a payload. A value nested too deep ends the whole decode: going on behind it
// would meet the next level's too-deep value, and so on for every level of the payload.
struct decode_ctx {
    // Set by the first refusal and never reset. The recursion levels share it by pointer, which is
    // how an outer level tells a refused depth from a value that was merely malformed.
    bool too_deep = false;
};

// Declared ahead because decode_props and decode1 call each other.
amf_node *decode1(const uint8_t **cur, uint64_t *remain, uint64_t depth, decode_ctx *ctx);

// The first value nested deeper than allowed: logged once, and the decode ends.
amf_node *refuse_depth(decode_ctx *ctx) {
    if (!ctx->too_deep)
        MLOG_T(1, "err: amf0__buf2tree1() failed with nesting deeper than %ld. %s:%d\n",
               static_cast<long>(amf_max_depth), MLOG_AT);
    ctx->too_deep = true;
    return nullptr;
}

// Properties of an object or ECMA array, the marker (and the ECMA count) already consumed.
bool decode_props(amf_node *cont, const uint8_t **cur, uint64_t *remain, uint64_t depth, decode_ctx *ctx) {
    // Three bytes is the least a step can need: the end sequence 00 00 09, or a length and one
    // name byte. This also guarantees that the marker byte read after a zero length exists. One or
    // two leftover bytes are not consumed here.
    while (*remain >= 3) {
        uint64_t name_len = be_get16(*cur);
        eat(cur, remain, 2);
        if (name_len == 0) {
            if (**cur != m_obj_end) {
                MLOG_T(
                    1,
                    "err: amf0__buf2tree1() failed with [obj|ecma_array] node less obj_end_marker. %s:%d\n",
                    MLOG_AT);
                return false;
            }
            eat(cur, remain, 1);
            return true;
        }
        // The length is checked after its own 2 bytes were eaten, so remain counts only what
        // follows. With name_len 10 and 4 bytes left the container is refused before the name is
        // touched.
        if (name_len > *remain || name_len > amf_max_text_len) {
            MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.name_len = %ld, left = %ld]. %s:%d\n",
                   static_cast<long>(name_len), static_cast<long>(*remain), MLOG_AT);
            return false;
        }
        // Points into the payload and is not terminated; amf__new_node makes the copy that the
        // pair keeps.
        const char *name = reinterpret_cast<const char *>(*cur);
        eat(cur, remain, name_len);
        // A value that does not decode leaves a pair without a value; reading goes on behind
        // the bytes it consumed.
        amf_node *value = decode1(cur, remain, depth + 1, ctx);
        // Must come before the pair is built, or the container would go on reading. value is null
        // whenever too_deep is set, so there is nothing to free.
        if (ctx->too_deep) return false;
        amf_node *pair = amf__new_node(amf_kind_pair, name, static_cast<uint32_t>(name_len), value);
        if (!pair) {
            // amf__new_node takes over the value only on success, so a failed pair leaves it to be
            // freed here.
            amf__free(value);
            return false;
        }
        if (amf__append(cont, pair)) {
            // The pair already owns the value, so freeing the pair releases both.
            amf__free(pair);
            return false;
        }
    }
    MLOG_T(2,
           "warn: amf0__buf2tree1() meet wrong. [object] node less obj_end_marker. system auto-complete "
           "obj_end_marker. %s:%d\n",
           MLOG_AT);
    return true;
}

// Decodes one value and moves the cursor behind what it consumed. Null means failure, and the
// cursor may then stand anywhere up to the end. With input left at least the marker is eaten, so
// loops over this call always advance. Only containers are checked against amf_max_depth: the
// outermost value has depth 0, so containers are accepted at depths 0 to amf_max_depth - 1, and
// scalars may sit one level deeper.
amf_node *decode1(const uint8_t **cur, uint64_t *remain, uint64_t depth, decode_ctx *ctx) {
    if (*remain < 1) {
        MLOG_T(1, "err: amf0__buf2tree1() failed with no marker left. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    const uint8_t marker = **cur;
    eat(cur, remain, 1);
    switch (marker) {
        case m_number: {
            if (*remain < 8) {
                MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.number_size = %d]. %s:%d\n",
                       static_cast<int>(*remain), MLOG_AT);
                // Eating the rest makes an enclosing object stop cleanly: a number with 5 of its 8
                // bytes becomes a pair without a value, then decode_props finds nothing left and
                // returns the object as it is.
                eat(cur, remain, *remain);
                return nullptr;
            }
            const uint64_t bits = be_get64(*cur);
            eat(cur, remain, 8);
            double d;
            // Copies the bit pattern; a cast of the pointer would break the aliasing rules, and a
            // cast of the value would convert the integer.
            memcpy(&d, &bits, sizeof d);
            return amf__new_node(amf_kind_number, d);
        }
        case m_boolean: {
            if (*remain < 1) {
                MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.boolean_size = %d]. %s:%d\n",
                       static_cast<int>(*remain), MLOG_AT);
                return nullptr;
            }
            // The byte is kept as it came, not reduced to 0 or 1, so 0x02 is written back as 0x02.
            int b = **cur;
            eat(cur, remain, 1);
            return amf__new_node(amf_kind_boolean, b);
        }
        case m_string: {
            if (*remain < 2) {
                MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.string.len_size = %d]. %s:%d\n",
                       static_cast<int>(*remain), MLOG_AT);
                eat(cur, remain, *remain);
                return nullptr;
            }
            uint64_t len = be_get16(*cur);
            eat(cur, remain, 2);
            // Both limits matter: the first keeps the read inside the payload, the second caps the
            // text even when the bytes are there.
            if (len > *remain || len > amf_max_text_len) {
                MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.string.len = %ld, left = %ld]. %s:%d\n",
                       static_cast<long>(len), static_cast<long>(*remain), MLOG_AT);
                return nullptr;
            }
            const char *text = reinterpret_cast<const char *>(*cur);
            eat(cur, remain, len);
            return amf__new_node(amf_kind_string, text, static_cast<uint32_t>(len));
        }
        case m_object:
        case m_ecma_array: {
            if (depth >= amf_max_depth) return refuse_depth(ctx);
            if (marker == m_ecma_array) {
                if (*remain < 4) {
                    MLOG_T(1, "err: amf0__buf2tree1() failed with [amf0.ecma_array.len_size = %d]. %s:%d\n",
                           static_cast<int>(*remain), MLOG_AT);
                    eat(cur, remain, *remain);
                    return nullptr;
                }
                // The count is skipped unread: the pairs run to the end marker, so the count has
                // no influence on the result.
                eat(cur, remain, 4);
            }
            amf_node *cont = amf__new_node(marker == m_object ? amf_kind_object : amf_kind_ecma_array);
            if (!cont) return nullptr;
            // depth is passed unchanged because decode_props adds 1 for the values; pairs do not
            // count as a level.
            if (!decode_props(cont, cur, remain, depth, ctx)) {
                amf__free(cont);
                return nullptr;
            }
            return cont;
        }
        case m_strict_array: {
            if (depth >= amf_max_depth) return refuse_depth(ctx);
            if (*remain < 4) {
                MLOG_T(1,
                       "err: amf0__buf2tree1() failed with [amf0.strict_array.len_size(%d):buf_len(%d)]. "
                       "%s:%d\n",
                       4, static_cast<int>(*remain), MLOG_AT);
                eat(cur, remain, *remain);
                return nullptr;
            }
            uint64_t counts = be_get32(*cur);
            eat(cur, remain, 4);
            amf_node *arr = amf__new_node(amf_kind_strict_array);
            if (!arr) return nullptr;
            // Every value takes at least one byte, so the count is bounded by the bytes left.
            for (uint64_t i = 0; i < counts; ++i) {
                amf_node *v = decode1(cur, remain, depth + 1, ctx);
                // Stricter than an object: one element that fails drops the whole array, since
                // elements have no names and a gap would shift the later positions. v may be null
                // here, which amf__free accepts.
                if (!v || amf__append(arr, v)) {
                    amf__free(v);
                    amf__free(arr);
                    return nullptr;
                }
            }
            return arr;
        }
        case m_null:
            return amf__new_node(amf_kind_null);
        case m_undefined:
            return amf__new_node(amf_kind_undefined);
        default:
            MLOG_T(1, "err: amf0__buf2tree1() failed with unexpected marker type[%x]. %s:%d\n", marker,
                   MLOG_AT);
            return nullptr;
    }
}

// Reads values until the payload is used up and hangs them under one root. An empty payload gives
// a root without children. Any failure discards the values already decoded, so the caller gets the
// complete sequence or null.
amf_node *decode_root(const uint8_t *buf, uint64_t len) {
    amf_node *root = amf__new_node(amf_kind_root);
    if (!root) return nullptr;
    const uint8_t *cur = buf;
    uint64_t remain = len;
    decode_ctx ctx;
    while (remain > 0) {
        amf_node *v = decode1(&cur, &remain, 0, &ctx);
        if (!v || amf__append(root, v)) {
            amf__free(v);
            if (ctx.too_deep) {
                // Said once already: the rest of the payload is not read.
                amf__free(root);
                return nullptr;
            }
            // Has to run before the root is freed: it prints the values decoded ahead of the
            // failing one.
            if (MLOG_ON(1)) {
                amf__dump_tree1(stdout, root, 0);
                fflush(stdout);
            }
            MLOG_T(1,
                   "err: amf0__buf2tree(buf[%p], len[%ld]) failed with [root] node decode child node[%ld]. "
                   "%s:%d\n",
                   static_cast<const void *>(buf), static_cast<long>(len), static_cast<long>(remain),
                   MLOG_AT);
            amf__free(root);
            return nullptr;
        }
    }
    return root;
}

// Level 1 prints only the branch mark, level 3 prints two blank columns and then the mark, and
// level 0 prints nothing.
void indent(FILE *fp, int64_t level) {
    for (int64_t i = 1; i < level; ++i) fputs("        ", fp);
    if (level > 0) fputs("|-------", fp);
}

}  // namespace

// The arguments after kind depend on it: a double for a number, an int for a boolean, text and
// length for a string, and text, length and value node for a pair. Other kinds take none. Text is
// copied. A pair takes ownership of its value, which may be null, but only when the call succeeds.
amf_node *amf__new_node(uint32_t kind, ...) {
    if (kind == 1 || kind > amf_kind_pair) {
        MLOG_T(1, "err: amf__new_node(kind[%d]) failed with un-supported node-type[%d]. %s:%d\n",
               static_cast<int>(kind), static_cast<int>(kind), MLOG_AT);
        return nullptr;
    }
    va_list ap;
    va_start(ap, kind);
    const char *text = nullptr;
    uint32_t len = 0;
    double num = 0;
    int b = 0;
    amf_node *value = nullptr;
    switch (kind) {
        case amf_kind_number:
            num = va_arg(ap, double);
            break;
        case amf_kind_boolean:
            b = va_arg(ap, int);
            break;
        case amf_kind_string:
            text = va_arg(ap, const char *);
            // Variadic arguments are not converted to the type read here, so callers must pass a
            // 32-bit length; that is why the decoder casts its 64-bit lengths first.
            len = va_arg(ap, unsigned);
            break;
        case amf_kind_pair:
            text = va_arg(ap, const char *);
            len = va_arg(ap, unsigned);
            value = va_arg(ap, amf_node *);
            break;
        default:
            break;
    }
    va_end(ap);
    if ((kind == amf_kind_string || kind == amf_kind_pair) && !text) {
        MLOG_T(1, "err: amf__new_node(kind[%d]) failed with invalid param. %s:%d\n", static_cast<int>(kind),
               MLOG_AT);
        return nullptr;
    }
    // Zeroed memory is already a valid empty container: no first child and a count of 0.
    amf_node *n = static_cast<amf_node *>(calloc(1, sizeof(amf_node)));
    if (!n) {
        MLOG_T(1, "err: amf__new_node(kind[%d]) failed when calloc(amf_node). %s:%d\n",
               static_cast<int>(kind), MLOG_AT);
        return nullptr;
    }
    n->kind = kind;
    switch (kind) {
        case amf_kind_number:
            n->value.num = num;
            break;
        case amf_kind_boolean:
            n->value.boolean = static_cast<uint8_t>(b);
            break;
        case amf_kind_string:
        case amf_kind_pair: {
            char *copy = dup_text(text, len);
            if (!copy) {
                MLOG_T(1, "err: amf__new_node(kind[%d]) failed when malloc(text[%u]). %s:%d\n",
                       static_cast<int>(kind), len, MLOG_AT);
                free(n);
                return nullptr;
            }
            n->value.text = copy;
            n->u.len = len;
            n->pair_value = value;
            break;
        }
        default:
            break;
    }
    return n;
}

// Links child as the last one and makes parent its owner. On -1 nothing has changed and child
// still belongs to the caller. The child must not sit in another ring, because its links are
// overwritten.
int amf__append(amf_node *parent, amf_node *child) {
    if (!parent || !child) {
        MLOG_T(1, "err: amf__append(parent[%p], child[%p]) failed with invalid param. %s:%d\n",
               static_cast<void *>(parent), static_cast<void *>(child), MLOG_AT);
        return -1;
    }
    bool ok = false;
    // Pairs go only into objects and ECMA arrays, which accept nothing else. The lookup and the
    // encoder rely on this when they treat each child there as a name with a value.
    if (parent->kind == amf_kind_root || parent->kind == amf_kind_strict_array)
        ok = child->kind != amf_kind_pair;
    else if (parent->kind == amf_kind_object || parent->kind == amf_kind_ecma_array)
        ok = child->kind == amf_kind_pair;
    if (!ok) {
        MLOG_T(1, "err: amf__append(parent[%p{%d}], child[%p{%d}]) failed with not match type. %s:%d\n",
               static_cast<void *>(parent), static_cast<int>(parent->kind), static_cast<void *>(child),
               static_cast<int>(child->kind), MLOG_AT);
        return -1;
    }
    amf_node *first = parent->u.child;
    if (!first) {
        child->prev = child->next = child;
        parent->u.child = child;
    } else {
        // In the ring the first child's prev is the last child, so appending needs no walk. With A
        // and B present, adding C sets C.prev to B, C.next to A, B.next to C and A.prev to C.
        child->prev = first->prev;
        child->next = first;
        first->prev->next = child;
        first->prev = child;
    }
    child->parent = parent;
    // The ring has no null end, so this count is what stops the walks; it has to change together
    // with the links.
    ++parent->value.counts;
    return 0;
}

// Frees the node and everything below it. The node is not unlinked from its parent, so call it on
// a whole tree or on a node that was never appended. Null is accepted.
int amf__free(amf_node *node) {
    if (!node) return 0;
    if (is_container(node->kind)) {
        amf_node *c = node->u.child;
        for (uint64_t i = 0; c && i < node->value.counts; ++i) {
            // Read before the child is freed, as the link lives inside it.
            amf_node *next = c->next;
            amf__free(c);
            c = next;
        }
    } else if (node->kind == amf_kind_string) {
        free(node->value.text);
    } else if (node->kind == amf_kind_pair) {
        // The name was stored through value.text in amf__new_node, so this relies on both members
        // being the same storage.
        free(node->value.name);
        amf__free(node->pair_value);
    }
    free(node);
    return 0;
}

// Returns the exact number of bytes amf0__tree2buf1 will write, or -1. An object with the single
// pair "a" and a number takes 4 + (2 + 1 + 9) = 16 bytes. A change to either function needs the
// matching change in the other.
int64_t amf__sizeof(const amf_node *node) {
    if (!node) return -1;
    int64_t size = 0;
    switch (node->kind) {
        case amf_kind_number:
            return 9;
        case amf_kind_boolean:
            return 2;
        case amf_kind_string:
            return 3 + static_cast<int64_t>(node->u.len);
        case amf_kind_null:
        case amf_kind_undefined:
            return 1;
        case amf_kind_object:
            // One marker byte plus the 3-byte end sequence; the ECMA array adds 4 count bytes to
            // that, while a strict array has marker and count but no end sequence.
            size = 4;
            break;
        case amf_kind_ecma_array:
            size = 8;
            break;
        case amf_kind_strict_array:
            size = 5;
            break;
        case amf_kind_root:
            size = 0;
            break;
        case amf_kind_pair: {
            // A pair without a value yields -1 here, so a tree holding one, as the decoder can
            // produce, is not encoded.
            int64_t v = amf__sizeof(node->pair_value);
            if (v < 0) return -1;
            return 2 + static_cast<int64_t>(node->u.len) + v;
        }
        default:
            MLOG_T(1, "err: amf__sizeof(node[%p]) failed with un-recognized node type[%d]. %s:%d\n",
                   static_cast<const void *>(node), static_cast<int>(node->kind), MLOG_AT);
            return -1;
    }
    const amf_node *c = node->u.child;
    for (uint64_t i = 0; c && i < node->value.counts; ++i, c = c->next) {
        int64_t s = amf__sizeof(c);
        if (s < 0) return -1;
        size += s;
    }
    return size;
}

// Writes the node at out and returns the byte count. It does not check for space: out must hold at
// least amf__sizeof(node) bytes. After -1 the buffer may be partly written.
int64_t amf0__tree2buf1(const amf_node *node, uint8_t *out) {
    if (!node || !out) return -1;
    uint8_t *p = out;
    switch (node->kind) {
        case amf_kind_number: {
            uint64_t bits;
            memcpy(&bits, &node->value.num, sizeof bits);
            *p++ = m_number;
            // Most significant byte first: 1.0 has the bits 0x3FF0000000000000 and becomes 00 3F
            // F0 followed by six zero bytes, the first 00 being the marker.
            for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
            return 9;
        }
        case amf_kind_boolean:
            p[0] = m_boolean;
            p[1] = node->value.boolean;
            return 2;
        case amf_kind_string:
        case amf_kind_pair: {
            // A longer text would be cut by its 16-bit length field: refuse it rather than write a
            // stream the peer reads out of step.
            if (node->u.len > max_write_text) {
                MLOG_T(1, "err: amf0__tree2buf1(node[%p]) failed with text length[%ld] over 65535. %s:%d\n",
                       static_cast<const void *>(node), static_cast<long>(node->u.len), MLOG_AT);
                return -1;
            }
            // A pair has no marker of its own: its name is a bare length and text, directly
            // followed by the value.
            if (node->kind == amf_kind_string) *p++ = m_string;
            be_put16(p, static_cast<uint16_t>(node->u.len));
            p += 2;
            if (node->u.len) memcpy(p, node->value.text, node->u.len);
            p += node->u.len;
            if (node->kind == amf_kind_pair) {
                if (!node->pair_value) {
                    MLOG_T(1, "err: amf0__tree2buf1(node[%p]) failed with pair without value. %s:%d\n",
                           static_cast<const void *>(node), MLOG_AT);
                    return -1;
                }
                int64_t v = amf0__tree2buf1(node->pair_value, p);
                if (v < 0) return -1;
                p += v;
            }
            return p - out;
        }
        case amf_kind_null:
            *p = m_null;
            return 1;
        case amf_kind_undefined:
            *p = m_undefined;
            return 1;
        case amf_kind_object:
            *p++ = m_object;
            break;
        case amf_kind_ecma_array:
            *p++ = m_ecma_array;
            be_put32(p, 0);  // the count is always written as 0
            p += 4;
            break;
        case amf_kind_strict_array:
            *p++ = m_strict_array;
            // Unlike the ECMA count this one must be right, because a strict array has no end
            // marker and the decoder reads exactly this many values.
            be_put32(p, static_cast<uint32_t>(node->value.counts));
            p += 4;
            break;
        case amf_kind_root:
            break;
        default:
            MLOG_T(1, "err: amf0__tree2buf1(node[%p]) failed with un-recognized node type[%d]. %s:%d\n",
                   static_cast<const void *>(node), static_cast<int>(node->kind), MLOG_AT);
            return -1;
    }
    const amf_node *c = node->u.child;
    for (uint64_t i = 0; c && i < node->value.counts; ++i, c = c->next) {
        int64_t s = amf0__tree2buf1(c, p);
        if (s < 0) return -1;
        p += s;
    }
    if (node->kind == amf_kind_object || node->kind == amf_kind_ecma_array) {
        // An empty name followed by the end marker closes the properties, the same sequence
        // decode_props looks for.
        p[0] = 0;
        p[1] = 0;
        p[2] = m_obj_end;
        p += 3;
    }
    return p - out;
}

namespace {
// Measures, allocates and writes the tree behind lead bytes, which is 0 or 1 here. On success the
// caller owns the malloc'ed buffer, and both the length and the return value include lead: a lone
// number gives 9, or 10 with the leading byte. On failure the outputs are left untouched.
int64_t tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len, uint64_t lead) {
    if (!tree || !buf || !len) {
        MLOG_T(1, "err: amf0__tree2buf(tree[%p]) failed with invalid param. %s:%d\n",
               static_cast<const void *>(tree), MLOG_AT);
        return -1;
    }
    int64_t size = amf__sizeof(tree);
    if (size < 0) return -1;
    uint64_t total = lead + static_cast<uint64_t>(size);
    // An empty root has size 0, and malloc(0) may return null, which would look like a failure.
    uint8_t *b = static_cast<uint8_t *>(malloc(total ? total : 1));
    if (!b) {
        MLOG_T(1, "err: amf0__tree2buf(tree[%p]) failed when malloc(%ld). %s:%d\n",
               static_cast<const void *>(tree), static_cast<long>(total), MLOG_AT);
        return -1;
    }
    if (lead) b[0] = 0x00;  // AMF3 format byte: AMF0 follows
    int64_t w = amf0__tree2buf1(tree, b + lead);
    // Also catches a refusal by the writer: a text of 70000 bytes is measured as 70003, then
    // rejected with -1. Such refusals are logged there, so only a real mismatch is logged here.
    if (w != size) {
        if (w >= 0)
            MLOG_T(1, "err: amf0__tree2buf(tree[%p]) failed with wrote[%ld] != size[%ld]. %s:%d\n",
                   static_cast<const void *>(tree), static_cast<long>(w), static_cast<long>(size), MLOG_AT);
        free(b);
        return -1;
    }
    *buf = b;
    *len = total;
    return static_cast<int64_t>(total);
}
}  // namespace

int64_t amf0__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len) {
    return tree2buf(tree, buf, len, 0);
}

int64_t amf3__tree2buf(const amf_node *tree, uint8_t **buf, uint64_t *len) {
    return tree2buf(tree, buf, len, 1);
}

// Decodes a single value and leaves cursor and remain behind it, so repeated calls can step
// through a payload. Each call starts at depth 0 with its own context. The caller frees the
// returned node.
amf_node *amf0__buf2tree1(const uint8_t **cursor, uint64_t *remain) {
    if (!cursor || !*cursor || !remain) {
        MLOG_T(1, "err: amf0__buf2tree1() failed with invalid param. %s:%d\n", MLOG_AT);
        return nullptr;
    }
    decode_ctx ctx;
    return decode1(cursor, remain, 0, &ctx);
}

amf_node *amf0__buf2tree(const uint8_t *buf, uint64_t len) {
    // A null buffer is accepted with length 0 and gives an empty root.
    if (!buf && len) {
        MLOG_T(1, "err: amf0__buf2tree(buf[NULL], len[%ld]) failed with invalid param. %s:%d\n",
               static_cast<long>(len), MLOG_AT);
        return nullptr;
    }
    return decode_root(buf, len);
}

amf_node *amf3__buf2tree(const uint8_t *buf, uint64_t len) {
    if (!buf || len == 0) {
        MLOG_T(1, "err: amf3__buf2tree(buf[%p], len[%ld]) failed with overflow bufffer. %s:%d\n",
               static_cast<const void *>(buf), static_cast<long>(len), MLOG_AT);
        return nullptr;
    }
    // The leading format byte is skipped without looking at its value. A payload of just that byte
    // gives an empty root.
    return decode_root(buf + 1, len - 1);
}

// Fetches the k-th child, counting from 1, of a root or strict array. The result still belongs to
// the container and must not be freed. Too few children has its own return code, so callers can
// tell it from a wrong argument; child is not written in either case.
int amf__get_kchild(const amf_node *container, uint64_t k, amf_node **child) {
    if (!container || !child || k < 1 ||
        (container->kind != amf_kind_root && container->kind != amf_kind_strict_array)) {
        MLOG_T(1, "err: amf__get_kchild() need [root|obj|ecma_array] type node. %s:%d\n", MLOG_AT);
        return -1;
    }
    if (container->value.counts < k) {
        MLOG_T(1, "err: amf__get_kchild() failed with [counts:%d < num:%d]. %s:%d\n",
               static_cast<int>(container->value.counts), static_cast<int>(k), MLOG_AT);
        return amf_kchild_too_few;
    }
    amf_node *c = container->u.child;
    // Cannot run off the ring, since k is at most the count: k = 3 takes two steps from the first
    // child.
    for (uint64_t i = 1; i < k; ++i) c = c->next;
    *child = c;
    return 0;
}

// Looks a property up by exact bytes and length, so name needs no terminator. A missing name is
// not an error: the return is 0 with a null value, and a pair without a value looks the same. The
// value stays owned by the container.
int amf__get_obj_child(const amf_node *container, const char *name, uint64_t name_len, amf_node **value) {
    if (!container || !name || !value ||
        (container->kind != amf_kind_object && container->kind != amf_kind_ecma_array)) {
        MLOG_T(
            1,
            "err: amf__get_obj_child() failed with invalid param or need [obj|ecma_array] type node. %s:%d\n",
            MLOG_AT);
        return -1;
    }
    *value = nullptr;
    const amf_node *c = container->u.child;
    for (uint64_t i = 0; c && i < container->value.counts; ++i, c = c->next) {
        if (c->u.len == name_len && (name_len == 0 || memcmp(c->value.name, name, name_len) == 0)) {
            *value = c->pair_value;
            // With duplicate names the first one in payload order wins.
            break;
        }
    }
    return 0;
}

int amf__get_num(const amf_node *node, double *out) {
    if (!node || !out || node->kind != amf_kind_number) {
        MLOG_T(1, "err: amf__get_num() need [num] type node. %s:%d\n", MLOG_AT);
        return -1;
    }
    *out = node->value.num;
    return 0;
}

// Returns the length and lends out the node's own text, which is valid until the node is freed.
// The text may contain zero bytes, so use the length rather than strlen.
int64_t amf__get_str(const amf_node *node, const char **text) {
    if (!node || !text || node->kind != amf_kind_string) {
        MLOG_T(1, "err: amf__get_str() need [string] type node. %s:%d\n", MLOG_AT);
        return -1;
    }
    *text = node->value.text;
    return static_cast<int64_t>(node->u.len);
}

// Prints one line per node and recurses with level + 1. A root prints no indent whatever the
// level. Texts and names go through %s, so the output stops at a zero byte inside them.
void amf__dump_tree1(FILE *fp, const amf_node *node, int64_t level) {
    if (!fp || !node) return;
    if (node->kind == amf_kind_root) {
        fputs("<root>\n", fp);
    } else {
        indent(fp, level);
        switch (node->kind) {
            case amf_kind_number:
                fprintf(fp, "<number>%f</number>\n", node->value.num);
                break;
            case amf_kind_boolean:
                fprintf(fp, "<boolean>%s</boolean>\n", node->value.boolean ? "true" : "false");
                break;
            case amf_kind_string:
                fprintf(fp, "<string>%s</string>\n", node->value.text);
                break;
            case amf_kind_null:
                fputs("<null/>\n", fp);
                break;
            case amf_kind_undefined:
                fputs("<undefined/>\n", fp);
                break;
            case amf_kind_object:
                fputs("<object>\n", fp);
                break;
            case amf_kind_ecma_array:
                fputs("<ecma array>\n", fp);
                break;
            case amf_kind_strict_array:
                fputs("<strict array>\n", fp);
                break;
            case amf_kind_pair:
                fprintf(fp, "<%s>\n", node->value.name);
                // The value is printed one level below its name. A pair whose value did not decode
                // shows only the name line.
                if (node->pair_value) amf__dump_tree1(fp, node->pair_value, level + 1);
                return;
            default:
                fprintf(fp, "<unknown kind=\"%d\"/>\n", static_cast<int>(node->kind));
                return;
        }
    }
    if (is_container(node->kind)) {
        const amf_node *c = node->u.child;
        for (uint64_t i = 0; c && i < node->value.counts; ++i, c = c->next) amf__dump_tree1(fp, c, level + 1);
    }
}
