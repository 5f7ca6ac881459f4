/*
 * Turns a parsed JSON tree into a reply whose routing numbers and type are copied out once, while
 * data_ stays a bare pointer into a tree. That pointer may refer to the root, to an adopted tree
 * or to a caller's node, and owned_data_ holds just the adopted one.
 */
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

void MJsonMsg::setData(json_object *data) {
    // A tree adopted before is freed; pointing at that very tree hands it back to the caller.
    if (owned_data_.get() == data) (void)owned_data_.release();
    owned_data_.reset();
    data_ = data;
}

void MJsonMsg::adoptData(json_object *tree) {
    // Resetting to the tree already held would free it and leave data_ dangling, so that case is
    // skipped.
    if (owned_data_.get() != tree) owned_data_.reset(tree);
    data_ = tree;
}

}  // namespace ipc
