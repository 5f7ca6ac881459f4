// tlv_parse over arbitrary bytes: a parsed item must lie inside the data, its integer must match
// its bytes, and rebuilding it must give the same head.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mcore/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    tlv_info info;
    if (tlv_parse(data, size, &info) != 0) return 0;
    if (info.value != data + 5 || info.len > size - 5) std::abort();
    uint64_t v = 0;
    if (info.len == 1 || info.len == 2 || info.len == 4)
        for (uint64_t i = 0; i < info.len; ++i) v = v << 8 | info.value[i];
    if (info.int_value != v) std::abort();
    tlv_build_info b;
    if (tlv__build(info.type, info.len, info.value, 0, &b) != 0) std::abort();
    if (b.head_len != 5 || std::memcmp(b.head, data, 5) != 0) std::abort();
    if (info.len && (b.value != info.value || b.value_len != info.len)) std::abort();
    return 0;
}
