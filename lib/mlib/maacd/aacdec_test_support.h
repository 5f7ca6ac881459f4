#pragma once
// Bitstream builder for hand-made AAC raw data blocks in the decoder tests.
#include <cstdint>
#include <vector>

#include "maacd/aacdec_huff_tab.h"

namespace aacdec_test {

class bit_writer {
  public:
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
            ++bit_;
        }
    }
    void huff(const aacdec_huff_source &b, int index) {
        put(b.codes16 ? b.codes16[index] : b.codes32[index], b.bits[index]);
    }
    void sf_diff(int d) { huff(aacdec__scale_factor_book, d + 60); }
    void align() {
        while (bit_ % 8) put(0, 1);
    }
    size_t bits() const { return bit_; }
    std::vector<uint8_t> done() {
        align();
        return bytes_;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t bit_ = 0;
};

// Long-window ICS info: no prediction.
inline void put_ics_long(bit_writer &w, int max_sfb, int window_sequence = 0, int shape = 0) {
    w.put(0, 1);
    w.put(window_sequence, 2);
    w.put(shape, 1);
    w.put(max_sfb, 6);
    w.put(0, 1);
}

// One section of codebook cb over n bands of a long window.
inline void put_section_long(bit_writer &w, int cb, int n) {
    w.put(cb, 4);
    while (n >= 31) {
        w.put(31, 5);
        n -= 31;
    }
    w.put(n, 5);
}

inline void put_no_tools(bit_writer &w) {
    w.put(0, 1);  // pulse
    w.put(0, 1);  // tns
    w.put(0, 1);  // gain control
}

// SCE or one channel stream of a CPE with max_sfb 0: an all-zero spectrum.
inline void put_silent_stream(bit_writer &w, bool with_ics) {
    w.put(100, 8);
    if (with_ics) put_ics_long(w, 0);
    put_no_tools(w);
}

inline void put_silent_sce(bit_writer &w) {
    w.put(0, 3);
    w.put(0, 4);
    put_silent_stream(w, true);
}

inline void put_silent_cpe(bit_writer &w) {
    w.put(1, 3);
    w.put(0, 4);
    w.put(0, 1);
    put_silent_stream(w, true);
    put_silent_stream(w, true);
}

inline void put_end(bit_writer &w) {
    w.put(7, 3);
}

}  // namespace aacdec_test
