// Inputs shared by the benchmarks.
#pragma once
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// This thread's processor time in seconds.
inline double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Two sides' times taken in alternation (our work, then the peer's, or in a rotating order):
// their sums give the ratio, and the ratios of blocks of 16 rounds its spread.
class alternating_ratio {
  public:
    void add(double ours, double peer) {
        ours_ += ours;
        peer_ += peer;
        block_ours_ += ours;
        block_peer_ += peer;
        if (++block_rounds_ == 16) {
            blocks_.push_back(block_ours_ / block_peer_);
            block_ours_ = block_peer_ = 0;
            block_rounds_ = 0;
        }
    }
    // Whether a whole block was taken (then the figures below mean something).
    bool ready() const { return peer_ > 0 && !blocks_.empty(); }
    double ratio() const { return ours_ / peer_; }
    size_t blocks() const { return blocks_.size(); }
    // The 10th and 90th percentiles of the blocks' ratios.
    double low() const { return sorted()[blocks_.size() / 10]; }
    double high() const { return sorted()[blocks_.size() * 9 / 10]; }

  private:
    std::vector<double> sorted() const {
        std::vector<double> r = blocks_;
        std::sort(r.begin(), r.end());
        return r;
    }
    double ours_ = 0, peer_ = 0, block_ours_ = 0, block_peer_ = 0;
    int block_rounds_ = 0;
    std::vector<double> blocks_;
};

// `n` bytes of a linear congruential sequence started at `seed`: the same bytes on every run.
inline std::vector<unsigned char> lcg_bytes(size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed;
    for (auto &c : v) c = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}

// Bytes starting on a 64-byte boundary, as the planes of decoders and cameras and the payloads of
// the graph's samples do. (Where the heap happens to place a plain vector decides how fast a block
// copy or a codec's vector stores run on some processors: a source and destination 16 bytes apart
// within a cache line copy a third slower, and stores that straddle two lines cost more. Each run
// would draw its own placement, and the pairs' ratios would follow the draw.)
class line_bytes {
  public:
    line_bytes() = default;
    explicit line_bytes(size_t n)
        : p_(static_cast<unsigned char *>(std::aligned_alloc(64, (n + 63) / 64 * 64))), n_(n) {
        if (p_) std::memset(p_.get(), 0, n_);
    }
    explicit line_bytes(const std::vector<unsigned char> &v) : line_bytes(v.size()) {
        if (p_) std::memcpy(p_.get(), v.data(), n_);
    }
    unsigned char *data() const { return p_.get(); }
    size_t size() const { return p_ ? n_ : 0; }

  private:
    struct release {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, release> p_;
    size_t n_ = 0;
};
