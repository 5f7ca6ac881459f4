// RTSP "Transport" header values, as a SETUP request or reply carries them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "mrtsp/rtp__packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const len_str v{size, reinterpret_cast<char *>(const_cast<uint8_t *>(data))};
    rtp_transport t{};
    if (rtp_parse_transport(&v, &t) == 0 && t.tcp > 1) abort();
    return 0;
}
