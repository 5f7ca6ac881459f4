// Inputs shared by the benchmarks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// `n` bytes of a linear congruential sequence started at `seed`: the same bytes on every run.
inline std::vector<unsigned char> lcg_bytes(size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed;
    for (auto &c : v) c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}
