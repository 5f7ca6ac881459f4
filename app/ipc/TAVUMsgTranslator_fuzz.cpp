// Replies of older servers over arbitrary texts: the first byte picks the reply type (an older
// name of the table, or the type the text carries), the rest is the reply. The same bytes go
// through the request conversion of the matching current name.
#include <cstdlib>
#include <string>

#include "mcore/fuzz_support.h"
#include "app/ipc/TAVUMsgTranslator.h"

namespace {

// The bundle of the source tree, read-only.
class BundlePaths final : public platform::Paths {
  public:
    std::string home() const override { return "/nonexistent"; }
    std::string documents() const override { return "/nonexistent"; }
    std::string tmp() const override { return "/nonexistent"; }
    std::string bundle() const override { return fuzz_support::source_dir() + "/app/bundle"; }
    std::string preferences() const override { return "/nonexistent"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    static BundlePaths paths;
    static ipc::TAVUMsgTranslator t(paths, [] { return false; });
    if (size == 0) return 0;
    const auto &table = ipc::TAVUMsgTranslator::nameTable();
    const size_t pick = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;

    ipc::MJsonMsgPtr msg = ipc::MJsonMsg::initWithJson(json_decode(len, text));
    if (pick < table.size()) msg->setType(std::string(table[pick].old_name));
    t.checkMsgRsp(msg);
    if (msg->data()) {
        // Whatever stays is a tree that encodes.
        std::string buf(1 << 16, '\0');
        int64_t n = json_encode(msg->data(), buf.data(), buf.size());
        if (n < 0 && n != -2) std::abort();
    }

    ipc::Text type = pick < table.size() ? ipc::Text(table[pick].new_name) : ipc::Text("cacs_other");
    ipc::Text req = std::string(text, len);
    if (t.checkMsgRqt(type, req) && pick >= table.size() && req != ipc::Text(std::string(text, len)))
        std::abort();
    return 0;
}
