// libFuzzer target of the XML reader: any text either fails cleanly or gives a well-linked tree
// that xml_destroy frees.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcore/xml.h"

namespace {

// Aborting makes libFuzzer keep the input that broke the rule as a crash.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "xml_fuzz: %s\n", what);
    std::abort();
}

// The walk takes exactly count steps and must then be back at first, so a ring of 3 nodes with a
// count of 2 fails.
void check_list(xml_node *parent, xml_node *first, uint64_t count, int depth) {
    if (!first) {
        if (count) fail("count without a list");
        return;
    }
    xml_node *n = first;
    for (uint64_t i = 0; i < count; ++i, n = n->next) {
        if (n->parent != parent || n->next->prev != n) fail("broken ring");
        if (n->name.data && n->name.data[n->name.len] != 0) fail("name without NUL");
        if (n->text.data && n->text.data[n->text.len] != 0) fail("text without NUL");
        // Top-level nodes are checked at depth 0, and attributes and text nodes sit one level
        // below their element, so the bound leaves room above the element limit.
        if (depth > XML_MAX_DEPTH + 1) fail("deeper than the limit");
        check_list(n, n->attrs, n->attr_counts, depth + 1);
        check_list(n, n->children, n->child_counts, depth + 1);
    }
    if (n != first) fail("count does not match the ring");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("printf_ex_level", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    xml_node *root = xml_create(text.c_str());
    if (!root) return 0;
    check_list(root, root->children, root->child_counts, 0);
    // This has to come before the root is freed, because the refused call must leave the whole
    // tree intact for the destroy below.
    if (root->children && xml_destroy(root->children) != -1) fail("a child was taken for a root");
    if (xml_destroy(root) != 0) fail("xml_destroy refused its root");
    return 0;
}
