// Base-N over arbitrary input: decoding any text into a buffer of exactly the size it asks for
// stays inside it, and encoding any bytes decodes back to them in every alphabet and layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcore/basex.h"
#include "mcore/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size < 2) return 0;
    const uint32_t flag = data[0] & (0x3 | BASEX_FLAG_PAD | BASEX_FLAG_UPPER | BASEX_FLAG_CRLF);
    const int64_t line_len = data[1] % 80;
    data += 2;
    size -= 2;
    const int64_t n = static_cast<int64_t>(size);
    const int bits = (flag & 3) == 2 ? 5 : 6;

    // Decode the raw bytes as text, into an exactly sized heap block.
    const size_t need = (size * static_cast<size_t>(bits) + 7) / 8;
    std::vector<uint8_t> out(need ? need : 1);
    const int64_t d =
        basex_decode(reinterpret_cast<const char *>(data), n, out.data(), static_cast<int64_t>(need), flag);
    if ((flag & 3) == 3) {
        if (d != -1) std::abort();
        return 0;
    }
    if (d < 0 || static_cast<size_t>(d) > need) std::abort();

    // Encode the bytes and decode them back.
    const size_t room = size * 2 + 16 + (line_len ? size * 4 / static_cast<size_t>(line_len) : 0);
    std::vector<char> text(room);
    const int64_t e = basex_encode(data, n, text.data(), static_cast<int64_t>(room), line_len, flag);
    if (e < 0) std::abort();
    std::vector<uint8_t> back(static_cast<size_t>(e) + 1);
    const int64_t r = basex_decode(text.data(), e, back.data(), static_cast<int64_t>(back.size()), flag);
    if (r != n || (n && std::memcmp(back.data(), data, size) != 0)) std::abort();
    return 0;
}
