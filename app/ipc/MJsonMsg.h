// MJsonMsg: one parsed reply of the cloud service.
//
// A reply owns its relaxed JSON tree and is shared (std::shared_ptr): the thread that made
// the request hands it to the reply handler on the main thread and drops its reference when
// the handler returns, so a handler that keeps a reply keeps a copy of the pointer. A reply
// whose text did not parse has no tree: json() and data() are null and type() is nullopt.
//
// The routing members ("from", "from_handle", "to", "to_handle") and the message type are read
// once, when the reply is made. data() normally points into json(); a reply translated back
// from an older server's names may replace it with a tree of its own (adoptData).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcore/json.h"

namespace ipc {

// A text that may be absent: nullopt is the platform's nil, "" the empty text.
using Text = std::optional<std::string>;

class MJsonMsg {
  public:
    // initWithJson: takes ownership of `root` (null: a reply without tree).
    explicit MJsonMsg(json_object *root = nullptr);
    static std::shared_ptr<MJsonMsg> initWithJson(json_object *root) {
        return std::make_shared<MJsonMsg>(root);
    }
    MJsonMsg(const MJsonMsg &) = delete;
    MJsonMsg &operator=(const MJsonMsg &) = delete;

    // The root's members of these names as integers (decimal or "0x" text, a fraction dropped);
    // 0 when absent or not a number.
    int64_t from() const { return from_; }
    int64_t from_handle() const { return from_handle_; }
    int64_t to() const { return to_; }
    int64_t to_handle() const { return to_handle_; }

    // The whole tree, owned by the reply; null when the reply text did not parse.
    json_object *json() const { return json_.get(); }

    // The root's "type" value text when present and not empty, else nullopt.
    const Text &type() const { return type_; }
    void setType(Text type) { type_ = std::move(type); }

    // The root's "data" child, null when absent.
    json_object *data() const { return data_; }
    // Points data() at a node the reply does not own (inside json(), normally). A tree adopted
    // before is freed.
    void setData(json_object *data);
    // Replaces data() by a separate tree that the reply owns from now on (freed with it).
    void adoptData(json_object *tree);

  private:
    json_ptr json_;
    json_object *data_ = nullptr;
    json_ptr owned_data_;
    Text type_;
    int64_t from_ = 0;
    int64_t from_handle_ = 0;
    int64_t to_ = 0;
    int64_t to_handle_ = 0;
};

using MJsonMsgPtr = std::shared_ptr<MJsonMsg>;

}  // namespace ipc
