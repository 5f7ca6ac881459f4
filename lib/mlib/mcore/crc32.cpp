// CRC-32 (ISO-HDLC). Portable path: eight 256-entry tables, eight bytes a step. On processors
// with carry-less multiply, long buffers are folded 64 bytes a step and the 16-byte remainder
// goes through the tables, which is where the modular reduction happens.
#include <atomic>
#include <bit>
#include <cstring>

#include "mcore/digest.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

struct crc_tables {
    uint32_t t[8][256];
};

constexpr crc_tables crc__make_tables() {
    crc_tables r{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        r.t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) r.t[s][i] = (r.t[s - 1][i] >> 8) ^ r.t[0][r.t[s - 1][i] & 0xff];
    return r;
}

constexpr crc_tables kTab = crc__make_tables();
static_assert(kTab.t[0][1] == 0x77073096u, "CRC-32 table");

// Raw register (no inversion) over `n` bytes.
uint32_t crc32__tables(uint32_t s, const uint8_t *p, uint64_t n) {
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        s = kTab.t[0][(s ^ *p++) & 0xff] ^ (s >> 8);
        --n;
    }
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        w ^= s;
        s = kTab.t[7][w & 0xff] ^ kTab.t[6][(w >> 8) & 0xff] ^ kTab.t[5][(w >> 16) & 0xff] ^
            kTab.t[4][(w >> 24) & 0xff] ^ kTab.t[3][(w >> 32) & 0xff] ^ kTab.t[2][(w >> 40) & 0xff] ^
            kTab.t[1][(w >> 48) & 0xff] ^ kTab.t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) s = kTab.t[0][(s ^ *p++) & 0xff] ^ (s >> 8);
    return s;
}

#if defined(__x86_64__)
// x^n mod P (P = 0x104C11DB7, bit d = coefficient of x^d), placed as a bit-reflected 64-bit
// operand (coefficient of x^d in bit 63 - d). Multiplying a reflected 64-bit half by such an
// operand yields the product times x, so the fold constants carry one power less.
constexpr uint64_t crc__xpow_refl(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
    }
    uint64_t out = 0;
    for (int d = 0; d < 32; ++d)
        if (r >> d & 1) out |= 1ull << (63 - d);
    return out;
}

// A 128-bit register holds the high-degree half in its low quadword. Folding it forward by T
// bits: low half times x^(T+64), high half times x^T, each one power less as said above.
constexpr uint64_t kFold512Lo = crc__xpow_refl(512 + 63), kFold512Hi = crc__xpow_refl(512 - 1);
constexpr uint64_t kFold128Lo = crc__xpow_refl(128 + 63), kFold128Hi = crc__xpow_refl(128 - 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i crc__fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// n >= 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32__clmul(uint32_t s, const uint8_t *p, uint64_t n) {
    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    auto load = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(s)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = _mm_xor_si128(crc__fold(x0, k512), load(p));
        x1 = _mm_xor_si128(crc__fold(x1, k512), load(p + 16));
        x2 = _mm_xor_si128(crc__fold(x2, k512), load(p + 32));
        x3 = _mm_xor_si128(crc__fold(x3, k512), load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = _mm_xor_si128(crc__fold(x0, k128), x1);
    x = _mm_xor_si128(crc__fold(x, k128), x2);
    x = _mm_xor_si128(crc__fold(x, k128), x3);
    while (n >= 16) {
        x = _mm_xor_si128(crc__fold(x, k128), load(p));
        p += 16;
        n -= 16;
    }
    // The folded 128 bits are congruent to everything before them: their CRC from a zero
    // register is the register after them.
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
    s = crc32__tables(0, rest, 16);
    return crc32__tables(s, p, n);
}

bool crc__has_clmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

std::atomic<bool> g_accel{true};

}  // namespace

bool crc32__accel_set(bool on) {
    return g_accel.exchange(on);
}

uint32_t crc32_update(uint32_t crc, const void *data, int64_t len) {
    if (!data || len <= 0) return crc;
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t n = static_cast<uint64_t>(len);
    uint32_t s = ~crc;
#if defined(__x86_64__)
    if (n >= 256 && g_accel.load(std::memory_order_relaxed) && crc__has_clmul())
        return ~crc32__clmul(s, p, n);
#endif
    return ~crc32__tables(s, p, n);
}
