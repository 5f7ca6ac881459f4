// The stand-in's older-server conversions over arbitrary input. The first byte chooses: even, a
// request under an older name (picked by the second byte) whose query is the rest; odd, a reply
// body (the rest) going back under the older names. The schemas are the source tree's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mcore/fuzz_support.h"
#include "tools/cloud_stub/old_names.h"

namespace {

const cloud_stub::OldNames &names() {
    static const cloud_stub::OldNames *n =
        new cloud_stub::OldNames(fuzz_support::source_dir() + "/app/bundle");
    return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const cloud_stub::OldNames &n = names();
    if (!n.ready()) __builtin_trap();  // the schemas must be found
    if (size < 2) return 0;
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    if ((data[0] & 1) == 0) {
        static const std::vector<std::string> older = [&] {
            std::vector<std::string> v;
            for (auto &[cur, old] : n.pairs()) v.push_back(old);
            return v;
        }();
        cloud_stub::Request in;
        in.type = older[data[1] % older.size()];
        cloud_stub::FlatQuery q;
        if (cloud_stub::decode_query(rest, &q) != cloud_stub::decode_ok) return 0;
        in.routing = q.routing;
        in.data = q.data;
        cloud_stub::Request out;
        if (n.request_to_current(in, &out)) {
            if (out.routing != in.routing) __builtin_trap();  // routing passes as it is
            if (n.older_of(out.type) != in.type) __builtin_trap();
            for (auto &kv : out.data)
                if (kv.first.empty()) __builtin_trap();
        }
    } else {
        std::optional<std::string> body = n.reply_to_older(rest);
        (void)body;
    }
    return 0;
}
