// Stream-link messages as a receiver reads them into samples.
#include <cstddef>
#include <cstdint>

#include "fmutp/fmutp_utils.h"
#include "mcore/fuzz_support.h"

namespace {
volatile uint64_t g_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    fmutp_sample_view v{};
    if (fmutp_sample_parse(data, size, &v) == 0) {
        uint64_t x = v.flags ^ v.time_stamp ^ v.id;
        for (uint64_t i = 0; i < v.size; ++i) x += v.payload[i];
        uint8_t head[fmutp_sample_head_size];
        fmutp_sample_head(v.flags, v.time_stamp, v.id, head);
        g_sink = x + head[0];
    }
    return 0;
}
