// TAVUMsgTranslator: message names and data for older servers.
//
// A server is new when its sign-in device query answered spv "v1"; for every other server the
// session renames each request's message type by a fixed table of 106 pairs, converts the request
// data from the current schema to the older one, and converts reply data back. The schemas are the
// bundle resources "tavui_new_def.pdef" and "tavui_old_def.pdef" (record definitions; each pair of
// structures has one layout under two sets of member names). Pushed queue messages are never
// translated: only the session's request path calls this.
//
// The session agent owns one translator and tells it through `srvSpv` whether the signed-in server
// is new. Conversions run on request threads: the tables are built once, on the first conversion
// that needs them, under a lock; a schema that is missing then is looked for again at the next
// conversion. Once built they are only read.
//
// Log module "app.ipc.tavua.TAVUMsgTranslator".
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/ipc/MJsonMsg.h"
#include "mcore/pack.h"
#include "platform/paths.h"

namespace ipc {

// One translation entry. The definitions are borrowed from the translator's schema lists.
struct Def_ojb {
    const pack_def *new_def = nullptr;  // the data of the current name; null when the schema lacks it
    const pack_def *old_def = nullptr;  // the data of the older name; null when the schema lacks it
    std::string n_type;                 // the older message name
    std::string old_type;               // the current message name
};

class TAVUMsgTranslator {
  public:
    struct NamePair {
        const char *new_name;
        const char *old_name;
    };
    static constexpr size_t kPairCount = 106;
    // The table of current and older message names.
    static const std::array<NamePair, kPairCount> &nameTable();
    // The older name of a current one, or null; the current name of an older one, or null.
    static const char *oldNameOf(std::string_view new_name);
    static const char *newNameOf(std::string_view old_name);

    // Conversion buffers hold at least this many bytes (more for longer data).
    static constexpr int64_t kConvertBufSize = 20480;

    // `srvSpv` answers whether the server speaks the current names (then nothing is translated).
    TAVUMsgTranslator(const platform::Paths &paths, std::function<bool()> srvSpv);
    ~TAVUMsgTranslator();
    TAVUMsgTranslator(const TAVUMsgTranslator &) = delete;
    TAVUMsgTranslator &operator=(const TAVUMsgTranslator &) = delete;

    // Builds the tables when they are not built yet. False while either schema is missing or does
    // not build (the next call tries again).
    bool create_def_list();

    // A request for an older server: a type of the table gets its older name and the data its
    // conversion. True when the request may go out; false when its data did not convert (logged):
    // the caller then sends nothing and reports a failed request. A missing schema renames only.
    bool checkMsgRqt(Text &type, Text &dataJson);
    // A reply from an older server: the data of a reply whose type is an older name of the table is
    // converted back to the current schema, or dropped when it does not convert (logged); the data
    // of any other reply stays as it came. The type stays as the server sent it. Null is ignored.
    void checkMsgRsp(const MJsonMsgPtr &msg);

    // Current-schema data of a current type in the older schema: the data itself when the type has
    // no entry or no definitions, or the schemas are missing; none when it does not convert (or
    // when type or data is none).
    Text def_n2o(const Text &type, const Text &dataJson);
    // Older-schema data of an older type in the current schema; none when the type is none, not in
    // the table, has no definitions, the schemas are missing, or the data does not convert.
    Text def_o2n(const Text &type, std::string_view dataJson);

    // How often the tables were built (once at most); for tests.
    int64_t buildCount() const { return builds_.load(); }

  private:
    const Def_ojb *entry(std::string_view new_name) const;

    const platform::Paths &paths_;
    std::function<bool()> srvSpv_;
    std::mutex build_m_;
    std::atomic<bool> built_{false};
    std::atomic<int64_t> builds_{0};
    pack_def_list *new_def_list_ = nullptr;
    pack_def_list *old_def_list_ = nullptr;
    std::unordered_map<std::string, Def_ojb> def_ojb_list_;
};

}  // namespace ipc
