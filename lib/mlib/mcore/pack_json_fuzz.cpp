// libFuzzer target of the record import: random JSON text against a fixed set of definitions.
// Any text either fails cleanly or gives a record whose size bound holds, whose export reads
// back to the same text, and whose copies (to offsets and back) export alike.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/pack.h"

namespace {

const char kSchema[] = R"(
<item type="item"><id type="uint16"/><tag type="lenstr"/><raw type="bytes" counts="0-1"/></item>
<rec type="rec">
  <a type="int32"/><b type="int8"/><u8 type="uint8"/><u16 type="uint16"/><i16 type="int16"/><u32 type="uint32"/>
  <i64 type="int64"/><u64 type="uint64"/><f type="float32"/><d type="float64"/>
  <s type="lenstr"/><raw type="bytes"/><when type="date"/><addr type="ip"/>
  <fix type="int16" counts="4"/><none type="lenstr" counts="0"/><opt type="item" counts="0-1"/>
  <list type="item" counts="0-4"/><nums type="int64" counts="0-8"/><strs type="lenstr" counts="2"/>
  <inner><x type="uint32"/><name type="lenstr"/><deep><l type="lenstr" counts="0-3"/></deep></inner>
</rec>
<flat type="flat"><x type="int32"/><y type="float64" counts="3"/></flat>
)";

pack_def_list *g_list;
const pack_def *g_defs[3];

[[noreturn]] void fail(const char *what, const std::string &a = {}, const std::string &b = {}) {
    std::fprintf(stderr, "pack_json_fuzz: %s\n[%s]\n[%s]\n", what, a.c_str(), b.c_str());
    std::abort();
}

// The record's text; empty when even a large buffer does not hold it.
std::string export_text(const pack_def *def, const void *rec, int64_t hint) {
    std::vector<char> buf(static_cast<size_t>(hint * 2 + 4096));
    for (;;) {
        int64_t n = pack_export_as_json(def, rec, buf.data(), static_cast<int64_t>(buf.size()));
        if (n >= 0) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() > (64u << 20)) return {};
        buf.resize(buf.size() * 4);
    }
}

// Imports the text into a buffer that grows until it is large enough. Empty on failure.
std::vector<char> import_text(const pack_def *def, const std::string &text, int64_t *len) {
    json_object *root = json_decode(text.size(), text.data());
    if (!root) return {};
    std::vector<char> buf(def->size + text.size() * 4 + 64);
    for (;;) {
        *len = pack_import_from_json(def, root, buf.data(), static_cast<int64_t>(buf.size()));
        if (*len != -2 || buf.size() > (64u << 20)) break;
        buf.resize(buf.size() * 2);
    }
    json_destroy(root);
    if (*len <= 0) buf.clear();
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("printf_ex_level", "0", 1);
    xml_node *root = xml_create(kSchema);
    g_list = root ? pack_def_list_create(root) : nullptr;
    if (root) xml_destroy(root);
    if (!g_list) fail("schema does not build");
    const char *names[] = {"rec", "item", "flat"};
    for (int i = 0; i < 3; ++i) {
        g_defs[i] = pack_def_get(g_list, std::strlen(names[i]), names[i]);
        if (!g_defs[i]) fail("definition missing", names[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    json_object *root = json_decode(size, text.data());
    if (!root) return 0;
    for (const pack_def *def : g_defs) {
        // A tight buffer first: fails cleanly or fits.
        std::vector<char> tight(def->size + size / 2 + 1);
        int64_t n = pack_import_from_json(def, root, tight.data(), static_cast<int64_t>(tight.size()));
        if (n > static_cast<int64_t>(tight.size())) fail("import claims more than its buffer", text);

        int64_t len = 0;
        std::vector<char> rec = import_text(def, text, &len);
        if (rec.empty()) continue;
        if (n > 0 && n != len) fail("import size depends on the buffer", text);
        const int64_t bound = pack_calc_size(def, rec.data());
        if (bound < len) fail("calculated size below the imported size", text);

        const std::string once = export_text(def, rec.data(), bound);
        if (once.empty()) fail("export failed", text);
        int64_t len2 = 0;
        std::vector<char> back = import_text(def, once, &len2);
        if (back.empty()) fail("exported text does not import", text, once);
        const std::string twice = export_text(def, back.data(), len2);
        // Infinity and NaN are written as words that read back as 0.
        if (twice != once && once.find("inf") == std::string::npos && once.find("nan") == std::string::npos) {
            fail("export of the re-imported record differs", once, twice);
        }

        // To offsets and back into absolute pointers at another place.
        std::vector<char> rel(static_cast<size_t>(bound));
        int64_t var = pack_copy(def, rel.data(), nullptr, bound, 0, rec.data(), rec.data());
        if (var < 0 || static_cast<int64_t>(def->size) + var > bound)
            fail("copy does not fit its size", text);
        std::vector<char> abs(static_cast<size_t>(bound));
        if (pack_copy(def, abs.data(), abs.data(), bound, 0, rel.data(), nullptr) != var)
            fail("copy back differs", text);
        std::fill(rec.begin(), rec.end(), 0);
        if (export_text(def, abs.data(), bound) != once) fail("copied record exports differently", once);
    }
    json_destroy(root);
    return 0;
}
