// Small readers of reply trees shared by the agent's sources: members by name, value texts, the
// elements of an array. Absent members read as none; nothing here allocates a tree.
#pragma once
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/MJsonMsg.h"
#include "mcore/json.h"

namespace ipc::reply {

inline const char *C(const Text &t) {
    return t ? t->c_str() : "(null)";
}

inline std::string orEmpty(const Text &t) {
    return t ? *t : std::string();
}

// Equal without regard to ASCII letter case, whole texts.
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

inline json_object *child(json_object *obj, const char *name) {
    return obj && (obj->type == JSON_OBJECT || obj->type == JSON_ARRAY)
               ? json_get_child(obj, nullptr, std::strlen(name), name)
               : nullptr;
}

// The value text of a string, number or bare word; none for containers and absent members.
inline Text valueText(json_object *obj) {
    if (!obj || obj->type == JSON_OBJECT || obj->type == JSON_ARRAY) return std::nullopt;
    len_str v{0, nullptr};
    if (json_get_string(obj, &v) != 0) return std::nullopt;
    return std::string(v.data ? v.data : "", v.len);
}

// The value text when it is not empty.
inline Text nonEmpty(json_object *obj) {
    Text v = valueText(obj);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The integer value of a member; `fallback` when it is absent or not a number.
inline int64_t intValue(json_object *obj, int64_t fallback = 0) {
    int64_t out = 0;
    if (!obj || obj->type == JSON_OBJECT || obj->type == JSON_ARRAY || json_get_long(obj, &out) != 0)
        return fallback;
    return out;
}

// The elements of an array in order (its children form a ring); none for anything else.
inline std::vector<json_object *> elements(json_object *arr) {
    std::vector<json_object *> out;
    if (!arr || arr->type != JSON_ARRAY) return out;
    json_object *c = arr->children;
    for (uint64_t i = 0; i < arr->counts && c; ++i, c = c->next) out.push_back(c);
    return out;
}

inline const char *typeOf(const MJsonMsgPtr &msg) {
    return msg && msg->type() ? msg->type()->c_str() : "(null)";
}

}  // namespace ipc::reply
