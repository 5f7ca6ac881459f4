// Link-connect texts as a peer sends them, into the incoming-link handler of a live family, and
// the format check of the stream texts among them.
#include <cstdint>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "fmutp/fmutp_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    static fmutp_fuzz::live_family fam;
    if (!fam.ok()) std::abort();
    // A handle that is no live link: the handler parses the text and refuses the link.
    static link_cb *const kNoLink = reinterpret_cast<link_cb *>(&fam);
    fmutp_link_on_create(fam.factory, kNoLink, data, size);
    media_params *p = media_params_create(size, reinterpret_cast<const char *>(data));
    if (!p) return 0;
    len_str *major = media_params_get(p, 5, "major");
    len_str *minor = media_params_get(p, 3, "sub");
    len_str *fmt = media_params_get(p, 6, "format");
    const int64_t valid = media_params_get_int(p, 16, "format_valid_len", 0);
    if (major && minor && valid >= 0) {
        const uint64_t len = fmt ? fmt->len : 0;
        const int64_t r = fmutp_format_check(*major, *minor, fmt ? fmt->data : nullptr, len, uint64_t(valid));
        if (r == 0 && uint64_t(valid) > len) std::abort();  // a valid length beyond the bytes passed
    }
    media_params_destroy(p);
    return 0;
}
