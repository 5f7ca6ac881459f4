// Test helper shared by the record tests: a definition list built from schema text. Only for
// *_test.cpp and *_fuzz.cpp files.
#pragma once
#include <cstring>
#include <string>

#include "mcore/pack.h"
#include "mcore/xml.h"

namespace test_support {

// Both the parsed schema and the definitions go with the holder.
struct schema {
    xml_node *root = nullptr;
    pack_def_list *list = nullptr;
    explicit schema(const std::string &xml) {
        root = xml_create(xml.c_str());
        if (root) list = pack_def_list_create(root);
    }
    ~schema() {
        pack_def_list_destroy(list);
        if (root) xml_destroy(root);
    }
    schema(const schema &) = delete;
    schema &operator=(const schema &) = delete;
    const pack_def *get(const char *name) const {
        return list ? pack_def_get(list, std::strlen(name), name) : nullptr;
    }
};

}  // namespace test_support
