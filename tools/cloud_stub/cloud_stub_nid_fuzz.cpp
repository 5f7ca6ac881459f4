// The stand-in's node-id reader over arbitrary texts; a token it reads is checked against a key
// and must keep every part within the bytes it came in.
#include <cstdint>
#include <string>

#include "mcore/fuzz_support.h"
#include "tools/cloud_stub/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    std::string text(reinterpret_cast<const char *>(data), size);
    cloud_stub::NidToken t;
    int64_t rc = cloud_stub::nid_decode(text, &t);
    if (rc != cloud_stub::nid_ok) {
        if (t.counter || t.link_id || !t.sealed.empty()) __builtin_trap();
        return 0;
    }
    if (t.sealed.size() > text.size() || t.bytes.size() > t.sealed.size()) __builtin_trap();
    (void)cloud_stub::nid_seal_matches(t, "1234567890");
    (void)cloud_stub::nid_seal_matches(t, std::string(300, 'k'));
    return 0;
}
