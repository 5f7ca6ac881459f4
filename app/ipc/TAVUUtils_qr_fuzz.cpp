// The QR text reader over arbitrary bytes: every value it gives is a slice of the input.
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "app/ipc/TAVUUtils.h"

namespace {

void check_slice(const len_str &v, const uint8_t *data, size_t size) {
    if (v.len == 0) return;
    const char *b = reinterpret_cast<const char *>(data);
    if (v.data < b || v.data + v.len > b + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    len_str id{}, pwd{}, md5{};
    int64_t rc = ipc::TAVUUtils::TAVU_ParseQRText(len_str_slice(reinterpret_cast<const char *>(data), size),
                                                  &id, &pwd, &md5);
    if (rc != 0 && rc != -1) std::abort();
    if (rc == -1 && id.len != 0) std::abort();
    check_slice(id, data, size);
    check_slice(pwd, data, size);
    check_slice(md5, data, size);
    return 0;
}
