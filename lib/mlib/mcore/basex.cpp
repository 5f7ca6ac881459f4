// Base-N codec. The alphabets and their reverse tables are compile-time constants, so there is
// nothing to fill on first use and any thread may call at any time.
#include "mcore/basex.h"

#include <cstring>

#include "mcore/byte_order.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.base64")

namespace {

constexpr uint8_t kSkip = 0xFF;  // byte outside the alphabet
constexpr uint8_t kPad = 0xFE;   // the alphabet's pad character: ends the text

struct basex_alphabet {
    int bits;
    const char *chars;  // value 0 first, the pad character last
    const char *upper;  // upper-case form, or null
    uint8_t rev[256];
};

constexpr basex_alphabet basex__make(int bits, const char *chars, const char *upper) {
    basex_alphabet a{bits, chars, upper, {}};
    for (auto &r : a.rev) r = kSkip;
    const int n = 1 << bits;
    for (int i = 0; i < n; ++i) {
        a.rev[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
        if (upper) a.rev[static_cast<uint8_t>(upper[i])] = static_cast<uint8_t>(i);
    }
    a.rev[static_cast<uint8_t>(chars[n])] = kPad;
    return a;
}

constexpr basex_alphabet kAlphabets[3] = {
    basex__make(6, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", nullptr),
    basex__make(6, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-", nullptr),
    basex__make(5, "abcdefghijklmnopqrstuvwxyz1234560", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234560"),
};
static_assert(kAlphabets[0].rev[uint8_t('/')] == 63 && kAlphabets[0].rev[uint8_t('=')] == kPad &&
              kAlphabets[2].rev[uint8_t('Z')] == 25);

// For the two Base64 alphabets: the two characters of every 12-bit value, first character in
// the low byte (so that a little-endian store puts them in order).
struct basex_pairs {
    uint16_t pair[4096];
};

constexpr basex_pairs basex__make_pairs(const basex_alphabet &a) {
    basex_pairs p{};
    for (int v = 0; v < 4096; ++v)
        p.pair[v] = static_cast<uint16_t>(static_cast<uint8_t>(a.chars[v >> 6]) |
                                          static_cast<uint8_t>(a.chars[v & 63]) << 8);
    return p;
}

constexpr basex_pairs kPairs[2] = {basex__make_pairs(kAlphabets[0]), basex__make_pairs(kAlphabets[1])};
static_assert(kPairs[0].pair[0xFFF] == ('/' | '/' << 8) && kPairs[1].pair[0x03E] == ('A' | '_' << 8));

}  // namespace

int64_t basex_encode(const void *data, int64_t data_len, char *buf, int64_t buf_size, int64_t line_len,
                     uint32_t flag) {
    const uint32_t type = flag & BASEX_ALPHABET_MASK;
    const char *why = nullptr;
    if (type == 3)
        why = "unknown type";
    else if (!data || !buf || data_len < 0 || buf_size < 0 || line_len < 0 || data_len > INT64_MAX / 8)
        why = "invalid param";
    const basex_alphabet *al = why ? nullptr : &kAlphabets[type];
    uint64_t full = 0, left = 0, pads = 0, brk = 0, total = 0;
    if (al) {
        // Constant divisors per alphabet (the compiler turns them into multiplications): this
        // arithmetic is a good part of the cost of encoding a short value.
        const uint64_t n = static_cast<uint64_t>(data_len);
        if (al->bits == 6) {
            full = n / 3 * 4 + (n % 3) * 8 / 6;  // 8 n / 6 without overflow
            left = (n % 3) != 0;
            pads = (flag & BASEX_FLAG_PAD) ? (4 - (full + left) % 4) % 4 : 0;
        } else {
            full = n / 5 * 8 + (n % 5) * 8 / 5;
            left = ((n % 5) * 8) % 5 != 0;
            pads = (flag & BASEX_FLAG_PAD) ? (8 - (full + left) % 8) % 8 : 0;
        }
        brk = (flag & BASEX_FLAG_CRLF) ? 2 : 1;
        uint64_t breaks = line_len ? full / static_cast<uint64_t>(line_len) : 0;
        total = full + left + pads + breaks * brk;
        if (total > static_cast<uint64_t>(buf_size)) why = "invalid param";
    }
    if (why) {
        MLOG(
            1,
            "err: basex_encode(data[%p], data_len[%ld], buf[%p], buf_size[%ld], line_len[%ld], flag[0x%08x]) "
            "failed with %s. %s:%d\n",
            data, static_cast<long>(data_len), static_cast<void *>(buf), static_cast<long>(buf_size),
            static_cast<long>(line_len), flag, why, MLOG_AT);
        return -1;
    }

    const char *chars = (flag & BASEX_FLAG_UPPER) && al->upper ? al->upper : al->chars;
    const char pad_char = chars[1 << al->bits];
    const auto *p = static_cast<const uint8_t *>(data);
    const uint8_t *end = p + data_len;
    char *o = buf;
    const uint64_t ll = static_cast<uint64_t>(line_len);
    uint64_t col = 0;
    auto put_full = [&](char c) {
        *o++ = c;
        if (ll && ++col == ll) {
            if (brk == 2) *o++ = '\r';
            *o++ = '\n';
            col = 0;
        }
    };

    if (al->bits == 6 && ll == 0) {
        // No breaks: two groups (six bytes, read as one big-endian word) to eight characters
        // through the pair table, stored as one word; then single groups, then the one or two
        // bytes left as two or three characters.
        const uint16_t *pairs = kPairs[type].pair;
        while (end - p >= 8) {
            const uint64_t x = be_get64(p);
            le_put64(o, uint64_t(pairs[x >> 52]) | uint64_t(pairs[(x >> 40) & 0xFFF]) << 16 |
                            uint64_t(pairs[(x >> 28) & 0xFFF]) << 32 |
                            uint64_t(pairs[(x >> 16) & 0xFFF]) << 48);
            o += 8;
            p += 6;
        }
        while (end - p >= 3) {
            const uint32_t v = be_get24(p);
            o[0] = chars[v >> 18];
            o[1] = chars[(v >> 12) & 63];
            o[2] = chars[(v >> 6) & 63];
            o[3] = chars[v & 63];
            o += 4;
            p += 3;
        }
        if (end - p == 1) {
            o[0] = chars[p[0] >> 2];
            o[1] = chars[(p[0] & 3) << 4];
            o += 2;
        } else if (end - p == 2) {
            const uint32_t v = be_get16(p);
            o[0] = chars[v >> 10];
            o[1] = chars[(v >> 4) & 63];
            o[2] = chars[(v & 15) << 2];
            o += 3;
        }
        p = end;
    } else if (al->bits == 6 && ll % 4 == 0) {
        // Three bytes to four characters; breaks can only fall between such groups.
        while (end - p >= 3) {
            const uint32_t v = be_get24(p);
            o[0] = chars[v >> 18];
            o[1] = chars[(v >> 12) & 63];
            o[2] = chars[(v >> 6) & 63];
            o[3] = chars[v & 63];
            o += 4;
            p += 3;
            if (ll && (col += 4) == ll) {
                if (brk == 2) *o++ = '\r';
                *o++ = '\n';
                col = 0;
            }
        }
    }
    const int b = al->bits;
    const uint32_t mask = (1u << b) - 1;
    uint32_t acc = 0;
    int nb = 0;
    for (; p < end; ++p) {
        acc = (acc << 8) | *p;
        nb += 8;
        while (nb >= b) {
            nb -= b;
            put_full(chars[(acc >> nb) & mask]);
        }
        acc &= (1u << nb) - 1;
    }
    if (nb) *o++ = chars[(acc << (b - nb)) & mask];
    for (uint64_t i = 0; i < pads; ++i) *o++ = pad_char;
    const int64_t n = o - buf;
    if (n < buf_size) *o = 0;
    return n;
}

int64_t basex_decode(const char *data, int64_t data_len, void *buf, int64_t buf_size, uint32_t flag) {
    const uint32_t type = flag & BASEX_ALPHABET_MASK;
    const char *why = nullptr;
    if (type == 3) {
        why = "unknown type";
    } else if (!data || !buf || data_len < 0 || buf_size < 0 || data_len > INT64_MAX / 8) {
        why = "invalid param";
    } else {
        const uint64_t need = (static_cast<uint64_t>(data_len) * kAlphabets[type].bits + 7) / 8;
        if (static_cast<uint64_t>(buf_size) < need) why = "invalid param";
    }
    if (why) {
        MLOG(
            1,
            "err: basex_decode(data[%p], data_len[%ld], buf[%p], buf_size[%ld], flag[0x%08x] failed with %s. "
            "%s:%d\n",
            static_cast<const void *>(data), static_cast<long>(data_len), buf, static_cast<long>(buf_size),
            flag, why, MLOG_AT);
        return -1;
    }
    const basex_alphabet &al = kAlphabets[type];
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    const uint8_t *end = p + data_len;
    auto *out = static_cast<uint8_t *>(buf);
    auto *o = out;
    const int b = al.bits;
    uint32_t acc = 0;
    int nb = 0;
    while (p < end) {
        if (b == 6 && nb == 0) {
            // Whole groups of four alphabet characters while the bit store is empty.
            while (end - p >= 4) {
                const uint32_t v0 = al.rev[p[0]], v1 = al.rev[p[1]], v2 = al.rev[p[2]], v3 = al.rev[p[3]];
                if ((v0 | v1 | v2 | v3) >= 64) break;
                const uint32_t v = v0 << 18 | v1 << 12 | v2 << 6 | v3;
                be_put24(o, v);
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const uint8_t v = al.rev[*p++];
        if (v == kPad) break;
        if (v == kSkip) continue;
        acc = (acc << b) | v;
        nb += b;
        if (nb >= 8) {
            nb -= 8;
            *o++ = uint8_t(acc >> nb);
            acc &= (1u << nb) - 1;
        }
    }
    const int64_t n = o - out;
    if (n < buf_size) *o = 0;
    return n;
}
