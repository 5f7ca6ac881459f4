#include "app/ipc/MJsonMsg.h"

#include <cstring>

namespace ipc {

namespace {

json_object *child(json_object *obj, const char *name) {
    return json_get_child(obj, nullptr, std::strlen(name), name);
}

int64_t member_long(json_object *root, const char *name) {
    int64_t v = 0;
    if (json_get_long(child(root, name), &v) != 0) return 0;
    return v;
}

}  // namespace

MJsonMsg::MJsonMsg(json_object *root) : json_(root) {
    if (!root) return;
    from_ = member_long(root, "from");
    from_handle_ = member_long(root, "from_handle");
    to_ = member_long(root, "to");
    to_handle_ = member_long(root, "to_handle");
    len_str t{0, nullptr};
    if (json_get_string(child(root, "type"), &t) == 0 && t.len) type_ = std::string(t.data, t.len);
    data_ = child(root, "data");
}

MJsonMsg::~MJsonMsg() {
    json_destroy(owned_data_);
    json_destroy(json_);
}

void MJsonMsg::setData(json_object *data) {
    if (owned_data_ && owned_data_ != data) json_destroy(owned_data_);
    owned_data_ = nullptr;
    data_ = data;
}

void MJsonMsg::adoptData(json_object *tree) {
    if (owned_data_ && owned_data_ != tree) json_destroy(owned_data_);
    owned_data_ = tree;
    data_ = tree;
}

}  // namespace ipc
