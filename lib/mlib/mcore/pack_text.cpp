#include "mcore/pack_text.h"

#include <cstring>

#include "mcore/char_code.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.pack")

namespace {

// A NUL-terminated copy of the start of a text for a "%10s" in a message: the texts here end
// at a pointer, not at a NUL, and must not be read past it.
struct text_head {
    char s[33];
    text_head(const char *b, const char *e) {
        size_t n = b && e > b ? static_cast<size_t>(e - b) : 0;
        if (n > sizeof s - 1) n = sizeof s - 1;
        if (n) std::memcpy(s, b, n);
        s[n] = 0;
    }
};

using mcore_detail::hex_value;

}  // namespace

int64_t pack_str2long(const char *text, const char *end, int64_t *out) {
    if (!out) return -1;
    *out = 0;
    if (!text || !end || text >= end) return (text && end && text > end) ? -1 : 0;
    const char *p = text;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    // Unsigned arithmetic: the value wraps in 64 bits without undefined behaviour.
    uint64_t v = 0;
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; p < end; ++p) {
            int d = hex_value(*p);
            if (d < 0) {
                MLOG(1, "err: convert hex string to number meet invalid number string[%10s]. %s:%d\r\n",
                     text_head(text, end).s, MLOG_AT);
                return -1;
            }
            v = v << 4 | static_cast<uint64_t>(d);
        }
    } else {
        for (; p < end && *p != '.'; ++p) {
            if (*p < '0' || *p > '9') {
                MLOG(1, "err: convert dec string to number meet invalid number string[%10s]. %s:%d\r\n",
                     text_head(text, end).s, MLOG_AT);
                return -1;
            }
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        }
    }
    if (neg) v = 0 - v;
    *out = static_cast<int64_t>(v);
    return 0;
}

int64_t pack_str2ip(const char *text, const char *end, uint8_t out[4]) {
    if (!text || !end || !out || text > end) return -1;
    uint8_t ip[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i) {
            // Each part after the first needs the "." that ends the one before.
            if (p >= end) {
                MLOG(1, "err: invalid ip string, too few part. %s:%d\r\n", MLOG_AT);
                return -1;
            }
            ++p;
        }
        const char *q = p;
        while (q < end && *q != '.') ++q;
        int64_t v = 0;
        // An empty part or one outside 0..255 is refused: it must not turn an invalid address
        // into a different valid one.
        if (q == p || pack_str2long(p, q, &v) || v < 0 || v > 255) {
            MLOG(1, "err: convert str to ip meet invalid number string[%10s]. %s:%d\r\n", text_head(p, end).s,
                 MLOG_AT);
            return -1;
        }
        ip[i] = static_cast<uint8_t>(v);
        p = q;
    }
    if (p < end) {
        MLOG(1, "err: invalid ip string, too many part[%10s]. %s:%d\r\n", text_head(p, end).s, MLOG_AT);
        return -1;
    }
    std::memcpy(out, ip, 4);
    return 0;
}

int64_t pack_str2date(const char *text, const char *end, pack_date *out) {
    if (!text || !end || !out || text > end) return -1;
    auto is_delim = [](char c) { return c == ' ' || c == '-' || c == ':' || c == 'T'; };
    int64_t part[6];
    const char *p = text;
    for (int i = 0; i < 6; ++i) {
        if (i && p >= end) {
            MLOG(1, "err: invalid date[%*.*s] string, too few part. %s:%d\r\n", static_cast<int>(end - text),
                 static_cast<int>(end - text), text, MLOG_AT);
            return -1;
        }
        const char *q = p;
        while (q < end && !is_delim(*q)) ++q;
        if (pack_str2long(p, q, &part[i])) {
            MLOG(1, "err: convert str to date meet invalid number string[%*.*s]. %s:%d\r\n",
                 static_cast<int>(q - p), static_cast<int>(q - p), p, MLOG_AT);
            return -1;
        }
        p = q < end ? q + 1 : q;  // past the delimiter
    }
    if (p < end) {
        MLOG(1, "err: invalid date string, too many part[%*.*s]. %s:%d\r\n", static_cast<int>(end - p),
             static_cast<int>(end - p), p, MLOG_AT);
        return -1;
    }
    pack_date d;
    d.year = static_cast<uint16_t>(part[0]);
    d.month = static_cast<uint8_t>(part[1]);
    d.day = static_cast<uint8_t>(part[2]);
    d.hour = static_cast<uint8_t>(part[3]);
    d.minute = static_cast<uint8_t>(part[4]);
    d.second = static_cast<uint8_t>(part[5]);
    d.zero = 0;
    *out = d;
    return 0;
}

int64_t pack_int2str(char *out, int32_t value) {
    if (!out) return -1;
    char tmp[12];
    int n = 0;
    // Through 64 bits, so that the most negative value has a positive counterpart.
    int64_t v = value;
    uint64_t u = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int64_t len = 0;
    if (v < 0) out[len++] = '-';
    while (n) out[len++] = tmp[--n];
    out[len] = 0;
    return len;
}

int64_t pack_hex2bin(void *buf, int64_t buf_size, const char *hex, int64_t hex_len) {
    if (!buf || !hex || buf_size < 0 || hex_len < 0) return -1;
    auto *o = static_cast<uint8_t *>(buf);
    int64_t n = 0, i = 0;
    while (hex_len - i >= 2 && n < buf_size) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        o[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (hex_len - i >= 2) return -1;
    // The NUL only when the buffer has room: a text that fills every byte must not write one
    // past the end (a peer's 256-digit parameter into a 128-byte field).
    if (n < buf_size) o[n] = 0;
    return n;
}

int64_t pack_bin2hex(char *buf, int64_t buf_size, const void *data, int64_t len) {
    if (!buf || len < 0 || (len && !data) || buf_size < 0 || buf_size / 2 < len) return -1;
    if (!len) return 0;
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(data);
    for (int64_t i = 0; i < len; ++i) {
        buf[2 * i] = digits[p[i] >> 4];
        buf[2 * i + 1] = digits[p[i] & 15];
    }
    if (2 * len < buf_size) buf[2 * len] = 0;
    return 2 * len;
}
