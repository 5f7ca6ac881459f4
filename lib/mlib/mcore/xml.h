// xml: a small reader that turns a NUL-terminated XML text into a read-only tree.
//
// The grammar is a practical subset: elements with attributes in single or double quotes, text,
// CDATA sections, comments, processing instructions (elements whose name starts with "?", with
// their pseudo-attributes as attributes), a skipped document type declaration, the five
// predefined entities and numeric character references (written out as UTF-8).
//
// All nodes and strings of a document live in the document's blocks and are freed at once by
// xml_destroy on the root.
#pragma once
#include <cstdint>

#include "mcore/len_str.h"

// Deepest element nesting the reader accepts; deeper text fails the parse.
constexpr int64_t XML_MAX_DEPTH = 256;

struct xml_node {
    xml_node *parent;  // null for the root
    // Neighbours in the node's list (its parent's children or its element's attributes): a
    // circular, doubly linked ring; a node alone points at itself both ways.
    xml_node *prev;
    xml_node *next;
    // Element or attribute name, NUL-terminated, entities decoded; {0, null} for text and CDATA
    // nodes and for the root.
    len_str name;
    // An attribute's value, a text node's text (entities decoded) or a CDATA node's raw text,
    // NUL-terminated. An element carries a copy of the text of its first text or CDATA child
    // that has any; {0, null} when none. The root's slot holds its document record.
    len_str text;
    uint64_t attr_counts;
    xml_node *attrs;  // first attribute, in document order
    uint64_t child_counts;
    xml_node *children;  // first child (elements, text and CDATA nodes), in document order
};

// Parses the text (a UTF-8 byte order mark at its start is skipped). The root, whose children
// are the top-level elements and processing instructions; null on any failure (logged), with
// nothing left allocated.
xml_node *xml_create(const char *text);
// Frees the whole document. 0, or -1 when the node is not a root made by xml_create.
int64_t xml_destroy(xml_node *root);
