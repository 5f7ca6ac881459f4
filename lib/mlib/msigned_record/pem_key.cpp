/*
 * Builds a PEM block in the caller's buffer: begin line, Base64 body cut into lines, end line.
 * Every piece goes through the put lambda, which moves one write position and refuses what does
 * not fit, so a failed call can leave a partial text behind.
 */
#include <cstdlib>
#include <cstring>

#include "mcore/basex.h"
#include "mcore/printf_ex.h"
#include "msigned_record/signed_record.h"

PRINTF_EX_MODULE("lib.mlib.msigned_record.pem_key")

int64_t pem_key_encode(int64_t len, const void *data, int64_t type_len, const char *type, int64_t buf_size,
                       char *buf) {
    // The INT64_MAX / 8 limits come before the size rule so that its products cannot overflow. The
    // rule leaves out the line feeds of the body: 3000 bytes need 4067 by the rule but 4123 in
    // fact, which is why put still checks each write.
    if (len <= 0 || !data || buf_size <= 0 || !buf || type_len <= 0 || !type || len > INT64_MAX / 8 ||
        type_len > INT64_MAX / 8 || buf_size < 2 * type_len + (4 * len + 12) / 3 + 35) {
        MLOG_T(
            1,
            "err: pem_key_encode(len[%ld], data[%p], type_len[%ld], type[%p], buf_size[%ld], buf[%p]) failed "
            "with invalid param. %s:%d\n",
            static_cast<long>(len), data, static_cast<long>(type_len), static_cast<const void *>(type),
            static_cast<long>(buf_size), static_cast<void *>(buf), MLOG_AT);
        return -1;
    }
    int64_t pos = 0;
    // Comparing n with the room left, rather than pos + n with buf_size, cannot overflow and keeps
    // pos <= buf_size.
    auto put = [&](const char *s, int64_t n) {
        if (n > buf_size - pos) return false;
        std::memcpy(buf + pos, s, static_cast<size_t>(n));
        pos += n;
        return true;
    };
    // type has a length and need not end in NUL, hence the bounded print, cut at 64 characters.
    auto overflow = [&](const char *step) {
        MLOG_T(1,
               "err: pem_key_encode(len[%ld], data[%p], type_len[%ld], type[%.*s], buf_size[%ld], buf[%p]) "
               "failed "
               "when %s. %s:%d\n",
               static_cast<long>(len), data, static_cast<long>(type_len),
               static_cast<int>(type_len > 64 ? 64 : type_len), type, static_cast<long>(buf_size),
               static_cast<void *>(buf), step, MLOG_AT);
    };
    if (!put("-----BEGIN ", 11) || !put(type, type_len) || !put("-----\n", 6)) {
        overflow("write begin line (buffer too small)");
        return -2;
    }
    // Base64 with pad characters: OpenSSL refuses a block without them.
    const int64_t b64_len = (len + 2) / 3 * 4;
    char *b64 = static_cast<char *>(std::malloc(static_cast<size_t>(b64_len) + 1));
    if (!b64 ||
        basex_encode(data, len, b64, b64_len + 1, 0, BASEX_ALPHABET_BASE64 | BASEX_FLAG_PAD) != b64_len) {
        std::free(b64);
        overflow("base64 encode");
        return -2;
    }
    // Lines of 64 characters, each ending in a line feed; a full last line gets no empty line
    // after it (OpenSSL stops reading at an empty line).
    for (int64_t at = 0; at < b64_len; at += 64) {
        const int64_t n = b64_len - at < 64 ? b64_len - at : 64;
        if (!put(b64 + at, n) || !put("\n", 1)) {
            std::free(b64);
            overflow("write base64 text (buffer too small)");
            return -2;
        }
    }
    std::free(b64);
    if (!put("-----END ", 9) || !put(type, type_len) || !put("-----\n", 6)) {
        overflow("write end line (buffer too small)");
        return -2;
    }
    // The NUL is not part of the result, and a text that fills the buffer exactly has none, so
    // callers must go by the returned length.
    if (pos < buf_size) buf[pos] = 0;
    return pos;
}
