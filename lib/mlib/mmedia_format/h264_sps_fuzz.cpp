// The SPS reader over arbitrary bytes: it must stay inside the data, and what it accepts must
// describe a picture.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mmedia_format/video_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    h264_sps_info info{};
    if (mfmt_video_h264_decode_sps(copy.data(), copy.size(), &info) != 0) return 0;
    if (size < 1 || (copy[0] & 0x1F) != 7) std::abort();
    if (info.width <= 0 || info.height <= 0 || info.frame_time < 0 || info.max_num_ref_frames < 0)
        std::abort();
    return 0;
}
