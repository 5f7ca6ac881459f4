// Helpers for the libFuzzer targets (*_fuzz.cpp). Only for fuzz targets.
#pragma once
#include <cstddef>

#include "mcore/printf_ex.h"

namespace fuzz_support {

inline void discard_line(void *, const char *, size_t) {}

// From the first call on, the logger's lines are still formatted but go nowhere.
inline void quiet_log() {
    static bool once = (printf_ex_capture_set(discard_line, nullptr), true);
    (void)once;
}

// From the first call on, no module logs at all.
inline void log_off() {
    static bool once = (printf_ex_level_set(nullptr, 0), true);
    (void)once;
}

}  // namespace fuzz_support
