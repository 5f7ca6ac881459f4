// Bit-length helper for the media statistics histograms.
#pragma once
#include <cstdint>

// Index (0..63) of the highest set bit; 0 for both 0 and 1.
inline int64_t bits_highest_index(uint64_t value) {
    return 63 - __builtin_clzll(value | 1);
}
