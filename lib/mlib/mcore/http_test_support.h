// Test helpers for HTTP messages: an owning handle, feeding text in pieces, reading the body.
// Only for tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "mcore/http.h"

namespace test_support {

using Msg = http_msg_ptr;

// Feeds all of `data` in pieces of at most `piece` bytes (and never more than the prepared
// room); stops at the first error. Returns the last result.
inline int64_t feed(http_msg *m, const std::string &data, size_t piece = SIZE_MAX) {
    int64_t r = 1;
    size_t off = 0;
    while (off < data.size()) {
        uint64_t room = 0;
        char *p = http_msg_buf_prepare(m, &room);
        if (!p) return -100;
        size_t n = std::min<size_t>({piece, room, data.size() - off});
        std::memcpy(p, data.data() + off, n);
        r = http_msg_append(m, n);
        off += n;
        if (r < 0) break;
    }
    return r;
}

// The message's content (up to 1 MiB), or "<code>" when it cannot be had.
inline std::string body(http_msg *m) {
    std::string out(1 << 20, '\0');
    int64_t n = http_msg_get_content(m, out.size(), out.data());
    if (n < 0) return "<" + std::to_string(n) + ">";
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace test_support
