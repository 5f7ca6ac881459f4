/*
 * Builds the token in one work buffer and encodes only its front part as text. The layout is the
 * character '0', 16 bytes for the seal, the carried parts, then the parts that are only sealed.
 * The digest runs over both groups of parts, and the encoder stops where the carried ones end. The
 * order of the parts is fixed by the code, not by the caller, and it decides the seal.
 */
#include "mencrypt/nid.h"

#include <cstdlib>
#include <cstring>

#include "mcore/basex.h"
#include "mcore/digest.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mencrypt.nid")

namespace {

// Big-endian without leading zero bytes, after a tag byte of base + byte count.
uint8_t *put_compact(uint8_t *p, uint8_t base, uint64_t v) {
    int n = 0;
    // Counts the significant bytes: 0x1234 with base 0x60 becomes 62 12 34, and 0 becomes the bare
    // tag with no bytes after it.
    for (uint64_t t = v; t; t >>= 8) ++n;
    *p++ = static_cast<uint8_t>(base + n);
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

// Returns the position after the copy. An empty part may have a null pointer, so memcpy is skipped
// for it.
uint8_t *put_bytes(uint8_t *p, const len_str &s) {
    if (s.len) std::memcpy(p, s.data, s.len);
    return p + s.len;
}

// A part fits when it is within max and has data behind any length above zero.
bool usable(const len_str &s, uint64_t max) {
    return s.len <= max && (s.len == 0 || s.data);
}

}  // namespace

int64_t nid_encode(const nid_info *nid, int64_t buf_size, char *buf) {
    // Read ahead of the checks so that the failure message can print it even for a null nid.
    const uint64_t flag = nid ? nid->flag : 0;
    const bool extra = nid && (flag & NID_EXTRA) && nid->extra_on;
    // The limits come from the length fields: 0xA0 + 95 is 0xFF, the last tag that fits a byte,
    // and 255 is the largest plain length byte. The text is bounded because md5_digest() is given
    // a 32-bit length.
    if (!nid || !flag || buf_size <= 0 || !buf || ((flag & NID_DATA) && !usable(nid->data, 95)) ||
        ((flag & NID_KEY) && !usable(nid->key, 255)) || (extra && !usable(nid->extra, 255)) ||
        ((flag & NID_TEXT) && !usable(nid->text, UINT32_MAX))) {
        MLOG_T(1,
               "err: nid_encode(nid[%p{flag[0x%08x]}], buf_size[%ld], buf[%p]) failed with invalid param. "
               "%s:%d\n",
               static_cast<const void *>(nid), static_cast<unsigned>(flag), static_cast<long>(buf_size),
               static_cast<void *>(buf), MLOG_AT);
        return -1;
    }
    // An upper bound: 17 for '0' and the seal, 9 for a tag with up to 8 number bytes, and 17 for a
    // length byte with an MD5. Parts left out later only leave room unused.
    size_t size = 17;
    if (flag & NID_COUNTER) size += 9;
    if (flag & NID_LINK_ID) size += 9;
    if (flag & NID_VALUE) size += 9;
    if (flag & NID_DATA) size += nid->data.len + 1;
    if (flag & NID_KEY) size += nid->key.len + 1;
    if (extra) size += nid->extra.len + 1;
    if (flag & NID_TEXT) size += 17;
    auto *work = static_cast<uint8_t *>(std::malloc(size));
    if (!work) {
        MLOG_T(1,
               "err: nid_encode(nid[%p{flag[0x%08x]}], buf_size[%ld], buf[%p]) failed when malloc(%ld) buf. "
               "%s:%d\n",
               static_cast<const void *>(nid), static_cast<unsigned>(flag), static_cast<long>(buf_size),
               static_cast<void *>(buf), static_cast<long>(size), MLOG_AT);
        return -2;
    }
    uint8_t *p = work + 17;
    // The test sees all 64 bits but only the low 32 are written, so 0x100000000 is not left out
    // and yields the bare tag 0x40.
    if ((flag & NID_COUNTER) && nid->counter) p = put_compact(p, 0x40, nid->counter & 0xFFFFFFFFu);
    if ((flag & NID_LINK_ID) && nid->link_id) p = put_compact(p, 0x60, nid->link_id);
    if ((flag & NID_VALUE) && nid->value) p = put_compact(p, 0x80, nid->value & 0xFFFFFFFFu);
    if ((flag & NID_DATA) && nid->data.len) {
        *p++ = static_cast<uint8_t>(0xA0 + nid->data.len);
        p = put_bytes(p, nid->data);
    }
    const uint8_t *carried_end = p;
    // Sealed only: the server knows these and checks the digest against them.
    if (flag & NID_KEY) {
        *p++ = static_cast<uint8_t>(nid->key.len);
        p = put_bytes(p, nid->key);
    }
    // The extra part replaces the text digest; the text is sealed only when the extra part is off.
    if (extra) {
        *p++ = static_cast<uint8_t>(nid->extra.len);
        p = put_bytes(p, nid->extra);
    } else if ((flag & NID_TEXT) && nid->text.len) {
        *p++ = 16;
        md5_digest(nid->text.data, static_cast<uint32_t>(nid->text.len), p);
        p += 16;
    }
    // The seal goes in front of the bytes it covers, so it is never part of its own input.
    md5_digest(work + 17, static_cast<uint32_t>(p - (work + 17)), work + 1);
    work[0] = '0';
    // Stops at carried_end, which keeps the key, extra and text parts out of the token. A 5-byte
    // carried part makes 22 bytes, or 30 characters.
    const int64_t n = basex_encode(work, carried_end - work, buf, buf_size, 0, BASEX_ALPHABET_BASE64_DOT);
    std::memset(work, 0, size);
    std::free(work);
    if (n < 0)
        MLOG_T(1,
               "err: nid_encode(nid[%p{flag[0x%08x]}], buf_size[%ld], buf[%p]) failed when "
               "base64_encode_korvel(). "
               "%s:%d\n",
               static_cast<const void *>(nid), static_cast<unsigned>(flag), static_cast<long>(buf_size),
               static_cast<void *>(buf), MLOG_AT);
    return n;
}
