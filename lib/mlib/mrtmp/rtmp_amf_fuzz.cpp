// AMF0 payloads from the network: decode, write back, decode again. Whatever decodes and can
// be written must read back to the same bytes (the writer is canonical after one pass).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mrtmp/rtmp_internal.h"

namespace {
bool encode(const amf_node *t, uint8_t **buf, uint64_t *len) {
    return amf0__tree2buf(t, buf, len) >= 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    // The same bytes also as an AMF3-framed payload.
    if (amf_node *t3 = amf3__buf2tree(data, size)) amf__free(t3);
    amf_node *t = amf0__buf2tree(data, size);
    if (!t) return 0;
    uint8_t *b1 = nullptr, *b2 = nullptr;
    uint64_t l1 = 0, l2 = 0;
    if (encode(t, &b1, &l1)) {
        if (l1 != static_cast<uint64_t>(amf__sizeof(t))) abort();
        amf_node *t2 = amf0__buf2tree(b1, l1);
        if (!t2) abort();
        if (!encode(t2, &b2, &l2)) abort();
        if (l1 != l2 || memcmp(b1, b2, l1) != 0) abort();
        amf__free(t2);
    }
    free(b1);
    free(b2);
    amf__free(t);
    return 0;
}
