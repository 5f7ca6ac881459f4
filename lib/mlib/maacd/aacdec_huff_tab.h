#pragma once
#include <cstdint>

// One codebook as the standard lists it: entry i is the codeword of value index i.
struct aacdec_huff_source {
    int count;
    const uint16_t *codes16;  // spectral codebooks
    const uint32_t *codes32;  // scale-factor codebook (codes up to 19 bits)
    const uint8_t *bits;
};

extern const aacdec_huff_source aacdec__spectral_books[11];
extern const aacdec_huff_source aacdec__scale_factor_book;
