// NAL unit splitting over arbitrary bytes: the first byte picks the form (Annex-B or 4-byte
// length prefixes); every unit found must lie inside the data, in order and without overlap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/fuzz_support.h"
#include "mmedia_format/video_h264.h"

namespace {

// Checks one list against the data it was made from. prev_end is the end of the unit before, so
// each unit must start at or behind it.
void check_list(const h264_nal *list, uint64_t count, const uint8_t *data, size_t size, bool prefixed) {
    const uint8_t *prev_end = data;
    for (uint64_t i = 0; i < count; ++i) {
        const h264_nal &n = list[i];
        // The start is checked against the end of the data before the subtraction, which would
        // otherwise go negative and turn into a huge size_t.
        if (n.len == 0 || n.data < prev_end || n.data > data + size || n.len > size_t(data + size - n.data))
            std::abort();
        if (prefixed) {
            // Empty units in between leave only their 4-byte zero prefixes.
            const int64_t gap = n.data - prev_end;
            // One skipped empty unit makes the gap 8 instead of 4. A gap of at least 4 also keeps
            // the prefix read below inside the data.
            if (n.emulation_count != 0 || gap < 4 || gap % 4 != 0) std::abort();
            for (const uint8_t *z = prev_end; z < n.data - 4; ++z)
                if (*z != 0) std::abort();
            const uint8_t *p = n.data - 4;
            if (be_get32(p) != n.len) std::abort();
        } else {
            // The splitter steps over three bytes for each 00 00 03 it counts, so the count cannot
            // pass a third of the length; the limit leaves one to spare.
            if (n.emulation_count > n.len / 3 + 1) std::abort();
        }
        prev_end = n.data + n.len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size < 1) return 0;
    const bool prefixed = data[0] & 1;
    std::vector<uint8_t> copy(data + 1, data + size);
    const uint8_t *p = copy.data();
    const size_t n = copy.size();

    int64_t len = 0, emulation = 0;
    const uint8_t *first = mfmt_video_h264_get_nal(p, n, &len, &emulation);
    if (first) {
        if (first < p || first > p + n) std::abort();
        // -1 means that no further start code ended the unit. Length 0 is valid here, though the
        // lists leave such units out.
        if (len < -1 || (len >= 0 && uint64_t(len) > size_t(p + n - first))) std::abort();
        if (emulation < 0) std::abort();
    } else if (n >= 3) {
        std::abort();
    }

    uint64_t count = 0;
    h264_nal *list = prefixed ? mfmt_video_h264_nal_list_create2(p, n, &count)
                              : mfmt_video_h264_nal_list_create(p, n, &count);
    if (list) {
        check_list(list, count, p, n, prefixed);
    } else if (prefixed ? n > 3 : n >= 3) {
        std::abort();
    }
    mfmt_video_h264_nal_list_destroy(list);
    return 0;
}
