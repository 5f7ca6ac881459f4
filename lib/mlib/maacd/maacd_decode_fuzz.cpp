// The decoder wrapper on outside bytes: a description (an ADTS frame or an AudioSpecificConfig)
// and the frames that follow it. Layout: byte 0 picks ADTS (bit 0), the output room (bits 1-3:
// 1 to 8 frames of 6 channels) and a second decoder asked for the first channel alone (bit 4),
// whose every output must be the first channel of the first decoder's; bytes 1-2 the
// description's length (big-endian); then the description; then frames, each behind a 2-byte
// big-endian length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "maacd/maacd.h"
#include "mcore/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 3) return 0;
    const int64_t adts = data[0] & 1;
    const uint64_t room = (1u + ((data[0] >> 1) & 7u)) * 6 * 2048;
    const size_t desc_len = size_t{data[1]} << 8 | data[2];
    if (size - 3 < desc_len) return 0;
    const uint64_t builds = maacd__table_builds();
    maacd_info info{};
    const maacd_desc desc{adts, desc_len, desc_len ? data + 3 : nullptr};
    maacd_decoder *d = maacd_create(&desc, &info);
    if (!d) {
        if (maacd__instances() != 0) std::abort();  // a failed creation leaves nothing behind
        return 0;
    }
    if (maacd__table_builds() != builds + 1 || info.sample_bits != 16) std::abort();
    maacd_info first_info{};
    maacd_decoder *first = (data[0] & 16) ? maacd_create(&desc, &first_info) : nullptr;
    if ((data[0] & 16) && (!first || maacd_first_channel_only(first) != 0)) std::abort();
    const uint64_t channels = info.channels ? info.channels : 1;
    std::vector<uint8_t> out(room + 1), first_out(room + 1);
    size_t at = 3 + desc_len;
    for (int n = 0; n < 64 && size - at >= 2; ++n) {
        const size_t len = size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        if (len > size - at) break;
        // The frame in a buffer of its own size, so that a read past it is seen.
        std::vector<uint8_t> frame(data + at, data + at + len);
        at += len;
        out[room] = 0xA5;
        maac_buf in{frame.size(), frame.empty() ? nullptr : frame.data()};
        maac_buf o{room, out.data()};
        const int64_t r = maacd_decode(d, &in, &o);
        if (out[room] != 0xA5) std::abort();  // written past the room given
        if (r == 0 ? (o.len > room || o.len % 2048) : (o.len != room || (r != -1 && r != -3 && r != -4)))
            std::abort();
        if (!first) continue;
        first_out[room] = 0xA5;
        maac_buf fo{room, first_out.data()};
        const int64_t fr = maacd_decode(first, &in, &fo);
        if (first_out[room] != 0xA5) std::abort();
        // Only the room tells them apart (the first channel alone needs less): from there on their
        // states differ.
        if (r == -4 || fr == -4) {
            maacd_destroy(first);
            first = nullptr;
            continue;
        }
        if (fr != r) std::abort();
        if (r) continue;
        if (fo.len * channels != o.len) std::abort();
        for (uint64_t i = 0; i < fo.len / 2; ++i)
            if (std::memcmp(&first_out[2 * i], &out[2 * i * channels], 2) != 0) std::abort();
    }
    if (first && maacd_destroy(first) != 0) std::abort();
    if (maacd_destroy(d) != 0 || maacd__instances() != 0) std::abort();
    return 0;
}
