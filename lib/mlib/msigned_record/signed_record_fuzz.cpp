// Payloads from the network through every decoding form and the block decryption, under a
// built-in key and under a key text from the input itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "msigned_record/signed_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size == 0) return 0;
    int64_t bits = 0, len = 0;
    const char *key = builtin_pubkey_query(data[0] % 11, &bits, &len);
    if (json_object *rec = signed_record_decode(bits, len, key, static_cast<int64_t>(size - 1), data + 1))
        signed_record_destroy(rec);
    // The first byte also splits the input into a key text and a payload.
    const size_t cut = data[0] < size ? data[0] : size / 2;
    if (cut > 0 && cut < size) {
        if (json_object *rec =
                signed_record_decode(1024, static_cast<int64_t>(cut), reinterpret_cast<const char *>(data),
                                     static_cast<int64_t>(size - cut), data + cut))
            signed_record_destroy(rec);
    }
    return 0;
}
