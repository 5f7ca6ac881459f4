// Raw data blocks as the AAC decode wrapper hands them over. The first byte chooses the
// channel count (1..7) and the sampling rate.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcore/fuzz_support.h"
#include "maacd/aacdec.h"

namespace {
const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    static aacdec_handle *h = aacdec_create();
    static std::vector<int16_t> out(AACDEC_MAX_CHANNELS * 1024);
    aacdec_frame_info fi{};
    fi.channels = 1 + (data[0] & 7) % 7;
    fi.core_sample_rate = kRates[(data[0] >> 3) % 12];
    fi.profile = 1;
    aacdec_set_raw_params(h, 0, &fi);
    const uint8_t *p = data + 1;
    int32_t left = static_cast<int32_t>(size - 1);
    for (int i = 0; i < 16 && left > 0; ++i) {
        const uint8_t *before = p;
        int32_t left_before = left;
        int r = aacdec_decode(h, &p, &left, out.data());
        if (r != 0) {
            if (p != before || left != left_before) std::abort();  // failure must not move the reader
            ++p;
            --left;
            continue;
        }
        if (left < 0 || left >= left_before || p != before + (left_before - left)) std::abort();
    }
    return 0;
}
