// What the service's handlers share for reading a request and writing a reply: request values,
// {name, value} lists, and reply data trees written by the core's JSON writer.
#pragma once
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcore/json.h"
#include "tools/cloud_stub/cloud_stub.h"

namespace cloud_stub::detail {

inline std::string value_or(const Request &req, std::string_view key, std::string fallback = std::string()) {
    auto v = req.get(key);
    return v ? *v : fallback;
}

// A whole decimal integer text.
inline bool parse_int(const std::string &s, int64_t *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || !end || *end) return false;
    *out = v;
    return true;
}

// Entries of a {name, value} (or {n, v}) list flattened under `path`: element 0 sits at the
// list's own path, element i at path_i.
inline std::vector<std::pair<std::string, std::string>> param_list(const Request &req,
                                                                   const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    int64_t count = 0;
    if (!parse_int(value_or(req, path + "__x_countz_"), &count) || count <= 0) return out;
    for (int64_t i = 0; i < count && i < 256; ++i) {
        std::string base = i ? path + "_" + std::to_string(i) : path;
        std::string name = req.get(base + "_name") ? *req.get(base + "_name") : value_or(req, base + "_n");
        std::string value = req.get(base + "_value") ? *req.get(base + "_value") : value_or(req, base + "_v");
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

inline std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>> &list,
                                        std::string_view name) {
    for (auto &p : list)
        if (p.first == name) return p.second;
    return std::nullopt;
}

// A reply data tree built member by member; its text is written by the core's JSON writer.
class Data {
  public:
    Data() : root_(json_create_object(nullptr, 0, nullptr)) {}
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;
    json_object *root() const { return root_.get(); }
    static json_object *obj(json_object *parent, const char *name) {
        return json_create_object(parent, std::strlen(name), name);
    }
    static json_object *arr(json_object *parent, const char *name) {
        return json_create_array(parent, name ? std::strlen(name) : 0, name);
    }
    static void str(json_object *parent, const char *name, const std::string &v) {
        json_create_string(parent, name ? std::strlen(name) : 0, name, v.size(), v.data());
    }
    static void num(json_object *parent, const char *name, int64_t v) {
        json_create_long(parent, std::strlen(name), name, v);
    }
    static void ret(json_object *parent, const std::string &code) { str(obj(parent, "ret"), "code", code); }
    // Takes the first member named `name` out of an object or array and frees it; none is fine.
    static void drop(json_object *parent, const char *name) {
        if (!parent || (parent->type != JSON_OBJECT && parent->type != JSON_ARRAY)) return;
        json_ptr gone(json_get_child(parent, nullptr, std::strlen(name), name));
    }

  private:
    json_ptr root_;
};

// The compact text of a tree ("{}" when it cannot be written). Message pages run to several
// kB: json_text's first buffer of that size spares the encoder's logged overflows.
inline std::string encode(json_object *obj) {
    std::string text = json_text(obj);
    return text.empty() ? "{}" : text;
}

}  // namespace cloud_stub::detail
