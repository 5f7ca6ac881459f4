// Feeds arbitrary bytes to the user-defaults file reader. Whatever it keeps must write out
// and read back to the same entries, with no line rejected the second time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcore/fuzz_support.h"
#include "platform/user_defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    using namespace platform;
    DefaultsMap first;
    defaults_decode(std::string_view(reinterpret_cast<const char *>(data), size), first);
    std::string text = defaults_encode(first);
    DefaultsMap second;
    if (defaults_decode(text, second) != 0) abort();
    // Compared through the text form: NaN values are not equal to themselves.
    if (defaults_encode(second) != text) abort();
    if (second.size() != first.size()) abort();
    return 0;
}
