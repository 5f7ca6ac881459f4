// ADTS and ADIF streams: a fresh decoder finds the stream format by itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcore/fuzz_support.h"
#include "maacd/aacdec.h"

// The quarantine of freed blocks is 16 MB instead of 256: an input allocates about 40 kB (its
// decoder), so a use after free within it is still caught, while 256 MB of freed decoders gave
// the allocations of the first seconds fresh pages and the later ones memory long out of the
// caches. ASAN_OPTIONS still overrides it. The output buffer is the same for every input.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    aacdec_handle *h = aacdec_create();
    if (!h) return 0;
    static std::vector<int16_t> out(AACDEC_MAX_CHANNELS * 1024);
    const uint8_t *p = data;
    int32_t left = static_cast<int32_t>(size);
    for (int i = 0; i < 16 && left > 0; ++i) {
        const uint8_t *before = p;
        int32_t left_before = left;
        int r = aacdec_decode(h, &p, &left, out.data());
        if (r != 0) {
            if (p != before || left != left_before) std::abort();
            ++p;
            --left;
            continue;
        }
        aacdec_frame_info fi{};
        aacdec_get_frame_info(h, &fi);
        if (fi.channels < 1 || fi.channels > AACDEC_MAX_CHANNELS) std::abort();
        if (left < 0 || left >= left_before) std::abort();
    }
    aacdec_destroy(h);
    return 0;
}
