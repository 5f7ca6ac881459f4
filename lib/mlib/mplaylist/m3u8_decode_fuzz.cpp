// Stored playlist text through reading, writing into buffers of every kind of size, and the
// three walks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mplaylist/m3u8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    m3u8_list *list = m3u8_list_decode(static_cast<int64_t>(size), reinterpret_cast<const char *>(data));
    if (!list) return 0;

    // A one-letter URL line of 2 bytes can come back as 15, because the writer puts "#EXTINF:0,"
    // and a CR LF in front and ends the line with CR LF; eight times the input leaves room for
    // that growth.
    std::vector<char> buf(size * 8 + 4096);
    const int64_t full = m3u8_list_encode(list, static_cast<int64_t>(buf.size()), buf.data());
    if (full > static_cast<int64_t>(buf.size())) __builtin_trap();
    if (full > 0) {
        // Every smaller buffer fails and is never written past its end.
        for (int64_t cut : {full - 1, full / 2, int64_t(1)}) {
            if (cut <= 0) continue;
            // One byte more than the encoder is told about, filled with a marker that must survive
            // the call.
            std::vector<char> small(static_cast<size_t>(cut) + 1, '\x5a');
            const int64_t n = m3u8_list_encode(list, cut, small.data());
            if (n >= 0 || small[static_cast<size_t>(cut)] != '\x5a') __builtin_trap();
        }
    }

    int64_t seed = 0;
    // Inputs of 16 bytes or more give their last 8 bytes as the seed; shorter ones copy nothing,
    // so the seed stays 0.
    std::memcpy(&seed, data + (size >= 16 ? size - 8 : 0), size >= 16 ? 8 : 0);
    int64_t t = 0, p = 0;
    m3u8_list_seek_by_time(list, seed, &t, &p);
    p = 0;
    m3u8_list_seek_by_duration(list, seed & 0xffffff, &t, &p);
    int64_t nt = 0, np = 0;
    uint64_t steps = 0;
    for (m3u8_item *it = m3u8_list_next(list, nullptr, &nt, &np); it; it = m3u8_list_next(list, it, &nt, &np))
        if (++steps > list->seg_counts) __builtin_trap();
    m3u8_list_destroy(list);
    return 0;
}
