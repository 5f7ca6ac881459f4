#pragma once
#include <cstdint>

namespace maacd {

// One codebook as the standard lists it: entry i is the codeword of value index i.
struct HuffSource {
    int count;
    const uint16_t *codes16;  // spectral codebooks
    const uint32_t *codes32;  // scale-factor codebook (codes up to 19 bits)
    const uint8_t *bits;
};

extern const HuffSource kSpectralBooks[11];
extern const HuffSource kScaleFactorBook;

}  // namespace maacd
