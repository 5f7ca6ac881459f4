// Feeds arbitrary bytes to the strings-table reader. Every entry it keeps, written back in
// quoted form, must read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcore/fuzz_support.h"
#include "platform/localizer.h"

namespace {

// Appends s between quotes, escaping the characters that would end or alter the quoted text; other
// bytes pass through as they are. A key of a, quote, b comes out as "a\"b".
void quote(std::string &out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    using namespace platform;
    // Counted but not checked: arbitrary input may well hold malformed entries, and only the kept
    // ones matter.
    size_t bad = 0;
    StringTable t = parse_strings_table(std::string_view(reinterpret_cast<const char *>(data), size), &bad);
    std::string text;
    for (const auto &[k, v] : t) {
        quote(text, k);
        text += " = ";
        quote(text, v);
        text += ";\n";
    }
    // Starts at a non-zero value, so a reader that never writes the count fails the check below.
    size_t bad2 = 99;
    StringTable again = parse_strings_table(text, &bad2);
    // Aborting is how a fuzz target reports a failed property to the fuzzer.
    if (bad2 != 0 || again != t) abort();
    return 0;
}
