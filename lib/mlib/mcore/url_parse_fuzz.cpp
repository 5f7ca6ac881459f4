// url_parse over arbitrary text: every slice must lie inside the text, the port must be a port,
// and a non-zero port must come from a port text of digits only.
#include <cstdint>
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "mcore/url.h"

namespace {
void inside(const len_str &s, const char *b, const char *e) {
    if (!s.len) {
        if (s.data) std::abort();
        return;
    }
    if (s.data < b || s.data + s.len > e) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    if (size > 0xFFFFFFFFu) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    url_info u;
    const int64_t rc = url_parse(text, static_cast<uint32_t>(size), &u);
    if (!size) {
        if (rc != -1) std::abort();
        return 0;
    }
    if (rc != 0) std::abort();
    const char *end = text + size;
    for (const len_str *s :
         {&u.protocol, &u.rest, &u.user, &u.password, &u.host, &u.port_str, &u.path, &u.file})
        inside(*s, text, end);
    if (u.port > 65535) std::abort();
    if (u.port) {
        for (uint64_t i = 0; i < u.port_str.len; ++i)
            if (u.port_str.data[i] < '0' || u.port_str.data[i] > '9') std::abort();
    }
    // The path and the file are adjacent: the file starts where the path ends.
    if (u.path.len && u.file.len && u.path.data + u.path.len != u.file.data) std::abort();
    return 0;
}
