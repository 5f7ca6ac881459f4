// Helpers for the libFuzzer targets (*_fuzz.cpp). Only for fuzz targets.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <string>

#include "mcore/printf_ex.h"

namespace fuzz_support {

inline void discard_line(void *, const char *, size_t) {}

// From the first call on, the logger's lines are still formatted but go nowhere.
inline void quiet_log() {
    static bool once = (printf_ex_capture_set(discard_line, nullptr), true);
    (void)once;
}

// From the first call on, no module logs at all (level 0: errors off), as the benchmarks run:
// a fuzz run rejects inputs by the million and would write each refusal. Modules register at
// their first line, so a level set now reaches only those already registered: the default
// level, read from the environment when the logger is set up, covers the later ones. Should the
// logger have been set up before (it then keeps the default it read), every line that still
// passes a module's level goes nowhere.
inline void log_off() {
    static bool once = [] {
        setenv("printf_ex_level", "0", 1);
        printf_ex_level_set(nullptr, 0);
        printf_ex_capture_set(discard_line, nullptr);
        return true;
    }();
    (void)once;
}

// Top of the source tree: MLIB_SOURCE_DIR when set, else the tree the target was built from.
inline std::string source_dir() {
    if (const char *d = std::getenv("MLIB_SOURCE_DIR"); d && *d) return d;
#ifdef MLIB_SOURCE_TOP
    return MLIB_SOURCE_TOP;
#else
    return ".";
#endif
}

}  // namespace fuzz_support
