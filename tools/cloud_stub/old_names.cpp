#include "tools/cloud_stub/old_names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "mcore/json.h"
#include "mcore/pack.h"
#include "mcore/printf_ex.h"
#include "mcore/xml.h"
#include "mpack_file/pack_file.h"

PRINTF_EX_MODULE("tools.cloud_stub.old_names")

namespace cloud_stub {

namespace {

using Flat = std::map<std::string, std::string>;

// Counts of a list the stand-in reads back from a query at most.
constexpr int64_t kMaxElements = 1024;

// Returns a list that the caller must destroy, or null after logging the reason. A missing file
// and an empty one look the same here, as both leave the text empty.
pack_def_list *load(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    if (text.empty()) {
        MLOG_T(1, "err: OldNames() failed: no schema [%s]. %s:%d\n", path.c_str(), MLOG_AT);
        return nullptr;
    }
    xml_node *root = xml_create(text.c_str());
    if (!root) {
        MLOG_T(1, "err: OldNames() failed when xml_create(%s). %s:%d\n", path.c_str(), MLOG_AT);
        return nullptr;
    }
    pack_def_list *list = pack_def_list_create(root);
    xml_destroy(root);
    if (!list)
        MLOG_T(1, "err: OldNames() failed when pack_def_list_create(%s). %s:%d\n", path.c_str(), MLOG_AT);
    return list;
}

// The named structures of a list in schema order.
std::vector<const pack_def *> structures(const pack_def_list *list) {
    // Nameless entries and other kinds are skipped, so an index counts named structures only; the
    // pairing by position relies on both lists being filtered alike.
    std::vector<const pack_def *> out;
    const pack_def *d = list->defs;
    for (uint64_t i = 0; d && i < list->counts; ++i, d = d->next)
        if (d->kind == PACK_KIND_STRUCT && d->name.len) out.push_back(d);
    return out;
}

std::string name_of(const pack_def *d) {
    return std::string(d->name.data, d->name.len);
}

// Gives 0 when the count is missing, not a whole number, zero or negative, and caps the rest: "3"
// gives 3, "3x" gives 0, "5000" gives 1024. The cap bounds the loop that a request can ask for.
int64_t parse_count(const Flat &data, const std::string &key) {
    auto it = data.find(key);
    if (it == data.end()) return 0;
    char *end = nullptr;
    const long long n = std::strtoll(it->second.c_str(), &end, 10);
    return end && !*end && n > 0 ? std::min<int64_t>(n, kMaxElements) : 0;
}

void add_members(const pack_def *def, const std::string &path, json_object *parent, const Flat &data);

// The flattened query read back along the structure: objects give "path=1", arrays
// "path__x_countz_=N" with element 0 at the array's own path and element i at "path_i", leaves
// "path=value"; names join with '_' (a member of the data object stands alone).
void add_field(const pack_field *f, const std::string &key, json_object *parent, const Flat &data) {
    const std::string name(f->name.data, f->name.len);
    // Reads the flat key `at` and writes under the member name `as`, which is empty for array
    // elements. An absent key writes nothing, so absent members stay absent.
    auto value = [&](const std::string &at, json_object *into, const std::string &as) {
        if (f->type->kind == PACK_KIND_STRUCT) {
            if (!data.count(at)) return;
            json_object *obj = json_create_object(into, as.size(), as.empty() ? nullptr : as.data());
            add_members(f->type, at, obj, data);
        } else if (auto it = data.find(at); it != data.end()) {
            // The flat query holds text only, so each leaf is written as a string whatever its
            // type in the schema.
            json_create_string(into, as.size(), as.empty() ? nullptr : as.data(), it->second.size(),
                               it->second.data());
        }
    };
    if (f->max_counts == 1) {
        value(key, parent, name);
        return;
    }
    const int64_t n = parse_count(data, key + "__x_countz_");
    if (n == 0) return;
    json_object *arr = json_create_array(parent, name.size(), name.data());
    // For key "a" with a count of 3 the elements come from "a", "a_1" and "a_2".
    for (int64_t i = 0; i < n; ++i) value(i ? key + "_" + std::to_string(i) : key, arr, std::string());
}

// Walks the schema and not the data, so query keys unknown to the structure are dropped. The
// descent ends even if a structure contains itself, as an object is entered only when its key is
// present and keys grow longer with each level.
void add_members(const pack_def *def, const std::string &path, json_object *parent, const Flat &data) {
    const pack_field *f = def->fields;
    for (uint64_t i = 0; f && i < def->field_counts; ++i, f = f->next) {
        const std::string name(f->name.data, f->name.len);
        add_field(f, path.empty() ? name : path + "_" + name, parent, data);
    }
}

// JSON text of `text` (data of `from`) written under `to`; none when it does not convert.
std::optional<std::string> convert(const pack_def *from, const std::string &text, const pack_def *to) {
    std::vector<char> buf(std::max<size_t>(20480, text.size() * 2 + 4096));
    const int64_t n = pack_file_json_convert(from, int64_t(text.size()), text.data(), to, int64_t(buf.size()),
                                             buf.data(), 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), size_t(n));
}

}  // namespace

// An early return skips setting ready_, possibly with the maps partly filled, and leaves whatever
// was loaded to the destructor.
OldNames::OldNames(const std::string &dir) {
    current_list_ = load(dir + "/tavui_new_def.pdef");
    older_list_ = load(dir + "/tavui_old_def.pdef");
    if (!current_list_ || !older_list_) return;
    const std::vector<const pack_def *> cur = structures(current_list_);
    const std::vector<const pack_def *> old = structures(older_list_);
    // One structure more on either side would shift the pairs after it, so differing counts are
    // refused.
    if (cur.size() != old.size()) {
        MLOG_T(1, "err: OldNames() the schemas differ in their structures (%zu, %zu). %s:%d\n", cur.size(),
               old.size(), MLOG_AT);
        return;
    }
    for (size_t i = 0; i < cur.size(); ++i) {
        if (pack_def_compatible(cur[i], old[i], 0) != 0) {
            MLOG_T(1, "err: OldNames() [%s] and [%s] differ in layout. %s:%d\n", name_of(cur[i]).c_str(),
                   name_of(old[i]).c_str(), MLOG_AT);
            return;
        }
        const std::string n = name_of(cur[i]), o = name_of(old[i]);
        new_to_old_[n] = o;
        old_to_new_[o] = n;
        by_current_[n] = Pair{cur[i], old[i]};
    }
    ready_ = true;
}

OldNames::~OldNames() {
    pack_def_list_destroy(current_list_);
    pack_def_list_destroy(older_list_);
}

std::optional<std::string> OldNames::current_of(const std::string &old_name) const {
    auto it = old_to_new_.find(old_name);
    if (it == old_to_new_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> OldNames::older_of(const std::string &new_name) const {
    auto it = new_to_old_.find(new_name);
    if (it == new_to_old_.end()) return std::nullopt;
    return it->second;
}

// The pointer leads into the map and is good for as long as this object; an unknown name gives
// null.
const OldNames::Pair *OldNames::pair_of_current(const std::string &name) const {
    auto it = by_current_.find(name);
    return it == by_current_.end() ? nullptr : &it->second;
}

// Writes *out only once every step has succeeded, so on false the caller's request is unchanged.
bool OldNames::request_to_current(const Request &in, Request *out) const {
    const std::optional<std::string> current = current_of(in.type);
    const Pair *pair = current ? pair_of_current(*current) : nullptr;
    if (!pair) return false;
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    add_members(pair->older, std::string(), root.get(), in.data);
    const std::string older_text = json_text(root.get());
    root.reset();
    std::optional<std::string> text = convert(pair->older, older_text, pair->current);
    if (!text) {
        MLOG_T(1, "err: request_to_current(type[%s]) failed when converting %zu bytes. %s:%d\n",
               in.type.c_str(), older_text.size(), MLOG_AT);
        return false;
    }
    json_ptr data(json_decode(text->size(), text->data()));
    // Percent-escaping can turn one byte into three, and the key names need room too, hence four
    // times the text.
    std::vector<char> query(text->size() * 4 + 4096);
    const int64_t n = data ? pack_file_json_export_as_http_param(data.get(), '%', '&', '=', 1, "d",
                                                                 int64_t(query.size()), query.data())
                           : -1;
    FlatQuery flat;
    // n is tested first, so a negative result never becomes a huge length. Converted text that
    // does not decode also arrives here, as -1.
    if (n < 0 || decode_query(std::string_view(query.data(), size_t(n)), &flat) != decode_ok) {
        MLOG_T(1, "err: request_to_current(type[%s]) failed when flattening the converted data. %s:%d\n",
               in.type.c_str(), MLOG_AT);
        return false;
    }
    *out = in;
    out->type = *current;
    out->data = std::move(flat.data);
    return true;
}

// A body that is no object, has no type or has a type outside the schema comes back unchanged; a
// known one comes back rewritten; none means that its data did not convert.
std::optional<std::string> OldNames::reply_to_older(const std::string &body) const {
    json_ptr root(json_decode(body.size(), body.data()));
    if (!root || root->type != JSON_OBJECT) return body;
    json_object *type = json_get_child(root.get(), nullptr, 4, "type");
    len_str t{0, nullptr};
    if (!type || json_get_string(type, &t) != 0 || !t.data) return body;
    const std::string current(t.data, t.len);
    const std::optional<std::string> older = older_of(current);
    const Pair *pair = pair_of_current(current);
    if (!older || !pair) return body;
    json_object *data = json_get_child(root.get(), nullptr, 4, "data");
    std::string converted = "{}";
    if (data) {
        std::optional<std::string> c = convert(pair->current, json_text(data), pair->older);
        if (!c) {
            MLOG_T(1, "err: reply_to_older(type[%s]) failed when converting the data. %s:%d\n",
                   current.c_str(), MLOG_AT);
            return std::nullopt;
        }
        converted = *c;
    }
    // The routing members as they were, the older type, the converted data.
    json_ptr head(json_create_object(nullptr, 0, nullptr));
    json_create_string(head.get(), 4, "type", older->size(), older->data());
    // Members that are missing or not readable as strings are left out, and other top-level
    // members of the reply are not carried over.
    for (const char *m : {"from", "from_handle", "to", "to_handle"}) {
        json_object *v = json_get_child(root.get(), nullptr, std::strlen(m), m);
        len_str s{0, nullptr};
        if (v && json_get_string(v, &s) == 0 && s.data)
            json_create_string(head.get(), std::strlen(m), m, s.len, s.data);
    }
    std::string text = json_text(head.get());
    // Drops the closing brace so that the data can be appended as text: {type:"x"} becomes
    // {type:"x",data:{}}. The head already holds the type, so the comma is in place.
    text.pop_back();
    return text + ",data:" + converted + "}";
}

}  // namespace cloud_stub
