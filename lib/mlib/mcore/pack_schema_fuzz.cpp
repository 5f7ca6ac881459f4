// libFuzzer target of the schema reader: any XML text either fails cleanly or gives definitions
// with a consistent packed layout, which build again to the same definitions, and whose template
// and records survive export and import.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/pack.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a = {}) {
    std::fprintf(stderr, "pack_schema_fuzz: %s\n[%s]\n", what, a.c_str());
    std::abort();
}

void check_def(const pack_def *def, const std::string &name) {
    if (def->kind != PACK_KIND_STRUCT) return;
    if (def->building) fail("definition left half built", name);
    uint64_t offset = 0;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; i < def->field_counts; ++i, f = f->next) {
        if (f->offset != offset) fail("member not packed behind the previous one", name);
        if (f->type->building || f->type == def) fail("member of an unfinished type", name);
        if (f->max_counts == 0 && f->min_counts != 0) fail("counts", name);
        uint64_t room = f->storage == PACK_STORAGE_OPTIONAL  ? 8
                        : f->storage == PACK_STORAGE_COUNTED ? 12
                                                             : f->min_counts * f->type->size;
        if (f->size != room) fail("member room", name);
        offset += f->size;
    }
    if (f != def->fields && def->field_counts) fail("member ring", name);
    if (offset != def->size || def->size > PACK_DEF_MAX_SIZE) fail("definition size", name);
    if (pack_def_compatible(def, def, 0) != 0) fail("not compatible with itself", name);
}

// Member names are written as they stand: only identifier-like names give text that reads back.
bool plain_names(const pack_def *def, int depth = 0) {
    if (def->kind != PACK_KIND_STRUCT) return true;
    if (depth > 64) return false;
    const pack_field *f = def->fields;
    for (uint64_t i = 0; i < def->field_counts; ++i, f = f->next) {
        for (uint64_t k = 0; k < f->name.len; ++k) {
            const char c = f->name.data[k];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                return false;
        }
        if (!plain_names(f->type, depth + 1)) return false;
    }
    return true;
}

void exercise(const pack_def *def, const std::string &name) {
    if (def->kind != PACK_KIND_STRUCT || !def->field_counts || def->size > 4096 || !plain_names(def)) return;
    std::vector<char> text(64 * 1024);
    int64_t n = pack_export_as_json(def, nullptr, text.data(), static_cast<int64_t>(text.size()));
    if (n < 0) return;  // a template too large for the buffer
    json_object *root = json_decode(static_cast<uint64_t>(n), text.data());
    if (!root) fail("template does not read back", std::string(text.data(), static_cast<size_t>(n)));
    std::vector<char> rec(def->size + 4 * static_cast<size_t>(n) + 64);
    int64_t len = pack_import_from_json(def, root, rec.data(), static_cast<int64_t>(rec.size()));
    json_destroy(root);
    if (len < 0 || (len == 0 && def->size)) fail("template does not import", name);
    if (pack_calc_size(def, rec.data()) < len) fail("calculated size below the imported size", name);
    // Values of a record are at most 8 times as long as the template's ("0.000000" for "0").
    std::vector<char> again(16 * static_cast<size_t>(n) + 4096);
    if (pack_export_as_json(def, rec.data(), again.data(), static_cast<int64_t>(again.size())) < 0) {
        fail("record of the template does not export", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("printf_ex_level", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    xml_node *root = xml_create(text.c_str());
    if (!root) return 0;
    pack_def_list *list = pack_def_list_create(root);
    if (list) {
        if (list->counts < 14) fail("base types missing", text);
        const pack_def *d = list->defs;
        for (uint64_t i = 0; i < list->counts; ++i, d = d->next) check_def(d, text);
        if (d != list->defs) fail("definition ring", text);
        for (uint64_t i = 0; i < list->counts; ++i, d = d->next) exercise(d, text);
        // The same schema again: every named definition is found equal to itself.
        const uint64_t before = list->counts;
        if (pack_def_list_append(list, root) != 0) fail("the same schema does not append again", text);
        if (list->counts < before) fail("definitions lost", text);
        pack_def_list_destroy(list);
    }
    xml_destroy(root);
    return 0;
}
