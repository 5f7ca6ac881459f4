// cloud_stub::OldNames: how the stand-in plays an older server, which names its messages and their
// members differently.
//
// The two schema files of the client's bundle ("tavui_new_def.pdef" and "tavui_old_def.pdef")
// describe the data of every message under both sets of names; the n-th message structure of one
// file is the n-th of the other (same layout, other names). A request that arrives under an older
// name is read back from its query along the older structure, converted by the core library into
// the current structure (pack_file_json_convert) and flattened again, so that the service's
// handlers see the request they know. Their reply goes back under the older reply name with its
// data converted the other way. Types outside the table pass as they are.
//
// Built once; afterwards only read (any thread).
#pragma once
#include <map>
#include <optional>
#include <string>

#include "tools/cloud_stub/cloud_stub.h"

struct pack_def;
struct pack_def_list;

namespace cloud_stub {

class OldNames {
  public:
    // Reads <dir>/tavui_new_def.pdef and <dir>/tavui_old_def.pdef; ready() tells whether both
    // built and paired (logged when not).
    explicit OldNames(const std::string &dir);
    ~OldNames();
    OldNames(const OldNames &) = delete;
    OldNames &operator=(const OldNames &) = delete;

    bool ready() const { return ready_; }
    // The pairs of message names, current -> older.
    const std::map<std::string, std::string> &pairs() const { return new_to_old_; }
    // The current name of an older one, the older name of a current one; none outside the table.
    std::optional<std::string> current_of(const std::string &old_name) const;
    std::optional<std::string> older_of(const std::string &new_name) const;

    // The request under its current name with its data in the current structure. False when the
    // type is not an older name of the table or the data does not convert (logged).
    bool request_to_current(const Request &in, Request *out) const;
    // A reply body whose type has an older name: that name and the data converted. Any other body
    // (no JSON, no type, a type outside the table) as it is; none when the data does not convert.
    std::optional<std::string> reply_to_older(const std::string &body) const;

  private:
    struct Pair {
        const pack_def *current = nullptr;
        const pack_def *older = nullptr;
    };
    const Pair *pair_of_current(const std::string &name) const;

    pack_def_list *current_list_ = nullptr;
    pack_def_list *older_list_ = nullptr;
    std::map<std::string, std::string> new_to_old_, old_to_new_;
    std::map<std::string, Pair> by_current_;
    bool ready_ = false;
};

}  // namespace cloud_stub
