// Signal processing of the AAC-LC decoder: inverse quantisation, stereo, noise substitution,
// temporal noise shaping and the inverse transform with windowing and overlap-add.
//
// Fixed-point formats: after inverse quantisation a coefficient holds its real value x 4
// (two fractional bits), which makes the DCT-IV output (scaled by 2 / N through the FFT
// passes) land directly on PCM samples with three fractional bits.
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "maacd/aacdec_internal.h"

namespace {

constexpr int kFracBits = 2;

int32_t sat32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t round_q(double v) {
    double r = v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
    if (r > 2147483647.0) return INT32_MAX;
    if (r < -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// (a * b) >> 30 (b in Q30), rounded.
inline int32_t neg32(int32_t v) {
    return sat32(-static_cast<int64_t>(v));
}
inline int32_t mul31(int32_t a, int32_t b) {
    return sat32((static_cast<int64_t>(a) * b + (int64_t{1} << 30)) >> 31);
}

// Shifts a 64-bit value right by s (left when s < 0), rounding, saturated to 32 bits.
int32_t shift_sat(int64_t v, int s) {
    if (s > 0) {
        if (s >= 63) return 0;
        return sat32((v + (int64_t{1} << (s - 1))) >> s);
    }
    s = -s;
    if (v == 0) return 0;
    if (s >= 32) return v > 0 ? INT32_MAX : INT32_MIN;
    if (v > (int64_t{INT32_MAX} >> s)) return INT32_MAX;
    if (v < (int64_t{INT32_MIN} >> s)) return INT32_MIN;
    return static_cast<int32_t>(v * (int64_t{1} << s));
}

const double kPi = 3.14159265358979323846;

// Run-time tables.
int32_t g_pre128[128];
int32_t g_pre1024[1024];
int32_t g_post[257 * 2];
int32_t g_sine_short[128];
int32_t g_sine_long[1024];
int32_t g_kbd_short[128];
int32_t g_kbd_long[1024];
int32_t g_fft_tw[256 * 2];  // cos, sin of 2 pi k / 512, Q30
// Constant-content tables computed once as well.
constexpr int kPow43Size = 8192 + 16;
int32_t g_pow43[kPow43Size];  // |q|^(4/3) in Q13
int32_t g_pow2frac[4];        // 2^(b/4), Q30
int32_t g_pow2neg[4];         // 2^(-b/4), Q30
int32_t g_tns3[8];            // reflection coefficients, Q31, index value + 4
int32_t g_tns4[16];           // index value + 8
// Inverse-quantised magnitudes 0 .. 16 by scale factor 0 .. 255.
int32_t g_dequant_rows[256][AACDEC_DEQUANT_ROW];
std::once_flag g_once;

// The same values laid out for the vector transform: per point the cosine and sine twice (the
// even 32-bit lane of each 64-bit lane is the multiplier), the FFT twiddles of every pass from
// 8 points up, the bit-reversal order, and the windows in sample order.
struct vector_tables {
    alignas(32) int32_t pre_c128[128], pre_s128[128], pre_c1024[1024], pre_s1024[1024];
    alignas(32) int32_t post_c128[128], post_s128[128], post_c1024[1024], post_s1024[1024];
    alignas(32) int32_t tw_c[1024], tw_s[1024];  // passes of 8, 16, ... 512 points, back to back
    uint16_t rev64[64], rev512[512];
    alignas(32) int32_t rise_long[2][1024], fall_long[2][1024], rise_short[2][128], fall_short[2][128];
};
vector_tables g_vec;

// Offset of the twiddles of the pass over blocks of `len` points in tw_c / tw_s.
constexpr int tw_offset(int len) {
    int off = 0;
    for (int l = 8; l < len; l <<= 1) off += l;  // l / 2 points, two values each
    return off;
}

std::atomic<bool> g_accel{true};

bool use_avx2() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_accel.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

const uint8_t kTnsMaxBandsLong[12] = {31, 31, 34, 40, 42, 51, 46, 46, 42, 42, 42, 39};
const uint8_t kTnsMaxBandsShort[12] = {9, 9, 10, 14, 14, 14, 14, 14, 14, 14, 14, 14};

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term <= 1e-12) break;
    }
    return sum;
}

// KBD window of total length n (rising half stored as pairs like the sine window).
void build_kbd(int32_t *dst, int n, double alpha) {
    int half = n / 2;
    double w[1025];
    double total = 0;
    for (int j = 0; j <= half; ++j) {
        double r = (j - n / 4.0) / (n / 4.0);
        w[j] = bessel_i0(kPi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
        total += w[j];
    }
    double run = 0;
    double rise[1024];
    for (int j = 0; j < half; ++j) {
        run += w[j];
        rise[j] = std::sqrt(run / total);
    }
    for (int j = 0; j < half / 2; ++j) {
        dst[2 * j] = round_q(rise[j] * 2147483648.0);
        dst[2 * j + 1] = round_q(rise[half - 1 - j] * 2147483648.0);
    }
}

void build_pre(int32_t *dst, int n) {
    for (int i = 0; i < n / 4; ++i) {
        double a = (i + 0.25) * kPi / n;
        double b = (n / 2 - 1 - i + 0.25) * kPi / n;
        dst[4 * i] = round_q(-(std::cos(a) + std::sin(a)) * 1073741824.0);
        dst[4 * i + 1] = round_q(-std::sin(a) * 1073741824.0);
        dst[4 * i + 2] = round_q(-(std::cos(b) + std::sin(b)) * 1073741824.0);
        dst[4 * i + 3] = round_q(-std::sin(b) * 1073741824.0);
    }
}

void build_tables() {
    build_pre(g_pre128, 128);
    build_pre(g_pre1024, 1024);
    for (int i = 0; i <= 256; ++i) {
        double a = i * kPi / 1024;
        g_post[2 * i] = round_q((std::cos(a) + std::sin(a)) * 1073741824.0);
        g_post[2 * i + 1] = round_q(std::sin(a) * 1073741824.0);
    }
    for (int n = 0; n < 64; ++n) {
        g_sine_short[2 * n] = round_q(std::sin((n + 0.5) * kPi / 256) * 2147483648.0);
        g_sine_short[2 * n + 1] = round_q(std::sin((127 - n + 0.5) * kPi / 256) * 2147483648.0);
    }
    for (int n = 0; n < 512; ++n) {
        g_sine_long[2 * n] = round_q(std::sin((n + 0.5) * kPi / 2048) * 2147483648.0);
        g_sine_long[2 * n + 1] = round_q(std::sin((1023 - n + 0.5) * kPi / 2048) * 2147483648.0);
    }
    build_kbd(g_kbd_short, 256, 6.0);
    build_kbd(g_kbd_long, 2048, 4.0);
    for (int k = 0; k < 256; ++k) {
        g_fft_tw[2 * k] = round_q(std::cos(2 * kPi * k / 512) * 1073741824.0);
        g_fft_tw[2 * k + 1] = round_q(std::sin(2 * kPi * k / 512) * 1073741824.0);
    }
    for (int q = 0; q < kPow43Size; ++q) g_pow43[q] = round_q(std::pow(q, 4.0 / 3.0) * 8192.0);
    for (int b = 0; b < 4; ++b) {
        g_pow2frac[b] = round_q(std::pow(2.0, b / 4.0) * 1073741824.0);
        g_pow2neg[b] = round_q(std::pow(2.0, -b / 4.0) * 1073741824.0);
    }
    for (int sf = 0; sf < 256; ++sf)
        for (int a = 0; a < AACDEC_DEQUANT_ROW; ++a) g_dequant_rows[sf][a] = aacdec__dequant_value(a, sf);
    for (int res = 3; res <= 4; ++res) {
        int half = 1 << (res - 1);
        double iqfac = (half - 0.5) / (kPi / 2);
        double iqfac_m = (half + 0.5) / (kPi / 2);
        for (int v = -half; v < half; ++v) {
            double r = std::sin(v / (v >= 0 ? iqfac : iqfac_m));
            (res == 3 ? g_tns3 : g_tns4)[v + half] = round_q(r * 2147483648.0);
        }
    }
}

// Window value at position n of the rising half of a window of len values (len = 128 or 1024).
inline int32_t win_rise(const int32_t *tab, int n, int len) {
    return n < len / 2 ? tab[2 * n] : tab[2 * (len - 1 - n) + 1];
}

const int32_t *window_table(int shape, bool is_long) {
    if (is_long) return shape ? g_kbd_long : g_sine_long;
    return shape ? g_kbd_short : g_sine_short;
}

// In-place forward complex FFT of k = 64 or 512 points (interleaved re, im), each radix-2
// stage halving so that the result is the transform divided by k.
void fft(int32_t *z, int k) {
    for (int i = 1, j = 0; i < k; ++i) {
        int bit = k >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(z[2 * i], z[2 * j]);
            std::swap(z[2 * i + 1], z[2 * j + 1]);
        }
    }
    for (int len = 2; len <= k; len <<= 1) {
        int half = len >> 1;
        int step = 512 / len;
        for (int s = 0; s < k; s += len) {
            for (int j = 0; j < half; ++j) {
                int32_t c = g_fft_tw[2 * j * step], sn = g_fft_tw[2 * j * step + 1];
                int32_t *a = z + 2 * (s + j);
                int32_t *b = z + 2 * (s + j + half);
                // w = exp(-i theta): (br + i bi)(c - i s)
                int64_t tr = (static_cast<int64_t>(b[0]) * c + static_cast<int64_t>(b[1]) * sn) >> 30;
                int64_t ti = (static_cast<int64_t>(b[1]) * c - static_cast<int64_t>(b[0]) * sn) >> 30;
                int64_t ar = a[0], ai = a[1];
                a[0] = static_cast<int32_t>((ar + tr + 1) >> 1);
                a[1] = static_cast<int32_t>((ai + ti + 1) >> 1);
                b[0] = static_cast<int32_t>((ar - tr + 1) >> 1);
                b[1] = static_cast<int32_t>((ai - ti + 1) >> 1);
            }
        }
    }
}

void post_angle(int i, int32_t *c, int32_t *s) {
    if (i <= 256) {
        *s = g_post[2 * i + 1];
        *c = g_post[2 * i] - g_post[2 * i + 1];
    } else {
        int j = 512 - i;
        *c = g_post[2 * j + 1];
        *s = g_post[2 * j] - g_post[2 * j + 1];
    }
}

// Pre-twiddle angle of point m of an n-point DCT-IV, as the scalar transform reads it.
void pre_angle(const int32_t *pre, int n, int m, int32_t *c, int32_t *s) {
    if (m < n / 4) {
        *c = pre[4 * m + 1] - pre[4 * m];
        *s = -pre[4 * m + 1];
    } else {
        int i = n / 2 - 1 - m;
        *c = pre[4 * i + 3] - pre[4 * i + 2];
        *s = -pre[4 * i + 3];
    }
}

void build_vector_tables() {
    vector_tables &t = g_vec;
    for (int n : {128, 1024}) {
        int32_t *pc = n == 128 ? t.pre_c128 : t.pre_c1024, *ps = n == 128 ? t.pre_s128 : t.pre_s1024;
        int32_t *qc = n == 128 ? t.post_c128 : t.post_c1024, *qs = n == 128 ? t.post_s128 : t.post_s1024;
        for (int m = 0; m < n / 2; ++m) {
            int32_t c, sn;
            pre_angle(n == 128 ? g_pre128 : g_pre1024, n, m, &c, &sn);
            pc[2 * m] = pc[2 * m + 1] = c;
            ps[2 * m] = ps[2 * m + 1] = sn;
            post_angle(m * (1024 / n), &c, &sn);
            qc[2 * m] = qc[2 * m + 1] = c;
            qs[2 * m] = qs[2 * m + 1] = sn;
        }
    }
    for (int len = 8; len <= 512; len <<= 1) {
        int step = 512 / len;
        for (int j = 0; j < len / 2; ++j) {
            int o = tw_offset(len) + 2 * j;
            t.tw_c[o] = t.tw_c[o + 1] = g_fft_tw[2 * j * step];
            t.tw_s[o] = t.tw_s[o + 1] = g_fft_tw[2 * j * step + 1];
        }
    }
    for (int k : {64, 512}) {
        uint16_t *rev = k == 64 ? t.rev64 : t.rev512;
        int bits = k == 64 ? 6 : 9;
        for (int i = 0; i < k; ++i) {
            int r = 0;
            for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            rev[i] = static_cast<uint16_t>(r);
        }
    }
    for (int shape = 0; shape < 2; ++shape) {
        const int32_t *wl = window_table(shape, true), *wsh = window_table(shape, false);
        for (int n = 0; n < 1024; ++n) {
            t.rise_long[shape][n] = n < 512 ? wl[2 * n] : wl[2 * (1023 - n) + 1];
            t.fall_long[shape][n] = n < 512 ? wl[2 * n + 1] : wl[2 * (1023 - n)];
        }
        for (int n = 0; n < 128; ++n) {
            t.rise_short[shape][n] = win_rise(wsh, n, 128);
            t.fall_short[shape][n] = win_rise(wsh, 127 - n, 128);
        }
    }
}

#if defined(__x86_64__)
// The vector transform. It computes exactly what the scalar code computes: the same 32 x 32 ->
// 64-bit products of the same table values, shifted and rounded the same way. Where the scalar
// code keeps a 64-bit sum before narrowing, the spectrum's headroom (at most 2^28 in magnitude
// after the guard-bit scaling, so at most about 2^29.5 inside the FFT) keeps the 32-bit lanes
// exact; sums that can overflow (overlap-add of saturated samples) saturate as the scalar code
// does.
#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i ld(const int32_t *p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}
AVX2 inline __m256i ldu(const int32_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
AVX2 inline void st(int32_t *p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}
AVX2 inline void stu(int32_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// Four complex values (re, im interleaved) times the conjugate of (c, s):
// ((re c + im s) >> 30, (im c - re s) >> 30), each the low 32 bits of the 64-bit result.
AVX2 inline __m256i cmul(__m256i b, __m256i c, __m256i s) {
    const __m256i bs = _mm256_srli_epi64(b, 32);
    const __m256i tr = _mm256_add_epi64(_mm256_mul_epi32(b, c), _mm256_mul_epi32(bs, s));
    const __m256i ti = _mm256_sub_epi64(_mm256_mul_epi32(bs, c), _mm256_mul_epi32(b, s));
    return _mm256_blend_epi32(_mm256_srli_epi64(tr, 30), _mm256_slli_epi64(ti, 2), 0xAA);
}

// The eight values in reverse order.
AVX2 inline __m256i reverse8(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

AVX2 inline __m256i neg(__m256i v) {
    return _mm256_sub_epi32(_mm256_setzero_si256(), v);
}

// a + b saturated to 32 bits.
AVX2 inline __m256i add_sat(__m256i a, __m256i b) {
    const __m256i sum = _mm256_add_epi32(a, b);
    const __m256i ovf = _mm256_andnot_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, sum));
    const __m256i lim = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
    return _mm256_blendv_epi8(sum, lim, _mm256_srai_epi32(ovf, 31));
}

// (x * w + 2^30) >> 31 per lane, w in Q31 (0 .. 2^31 - 1, so no saturation is needed).
AVX2 inline __m256i mul31v(__m256i x, __m256i w) {
    const __m256i r = _mm256_set1_epi64x(int64_t{1} << 30);
    const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, w), r);
    const __m256i odd =
        _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(w, 32)), r);
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 31), _mm256_slli_epi64(odd, 1), 0xAA);
}

// shift_sat(v, s) for a shift s in -3 .. 28 (right shifts round; left shifts saturate).
AVX2 inline __m256i rescale_v(__m256i v, int s) {
    if (s > 0)
        return _mm256_sra_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (s - 1))), _mm_cvtsi32_si128(s));
    const __m128i n = _mm_cvtsi32_si128(-s);
    const __m256i up = _mm256_sll_epi32(v, n);
    const __m256i lim = _mm256_xor_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(INT32_MAX));
    return _mm256_blendv_epi8(lim, up, _mm256_cmpeq_epi32(_mm256_sra_epi32(up, n), v));
}

AVX2 void fft_avx2(int32_t *z, int k) {
    const __m256i one = _mm256_set1_epi32(1);
    // Passes of 2 and 4 points: their twiddles are 1 and -i, so they need no products.
    const __m256i sgn2 = _mm256_setr_epi32(1, 1, -1, -1, 1, 1, -1, -1);
    const __m256i sgn4 = _mm256_setr_epi32(1, 1, 1, -1, -1, -1, -1, 1);
    for (int g = 0; g < k; g += 4) {
        const __m256i x = ld(z + 2 * g);
        const __m256i y =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_unpacklo_epi64(x, x), one),
                                               _mm256_sign_epi32(_mm256_unpackhi_epi64(x, x), sgn2)),
                              1);
        const __m256i lo = _mm256_permute2x128_si256(y, y, 0x00), hi = _mm256_permute2x128_si256(y, y, 0x11);
        const __m256i t = _mm256_sign_epi32(_mm256_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 1, 0)), sgn4);
        st(z + 2 * g, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(lo, one), t), 1));
    }
    // Two passes at a time (blocks of len, then of 2 len) on four values held in registers: the
    // same butterflies in the same order of dependence, half the loads and stores.
    int len = 8;
    for (; 2 * len <= k; len <<= 2) {
        const int half = len / 2;
        const int32_t *tc = g_vec.tw_c + tw_offset(len), *ts = g_vec.tw_s + tw_offset(len);
        const int32_t *uc = g_vec.tw_c + tw_offset(2 * len), *us = g_vec.tw_s + tw_offset(2 * len);
        for (int s0 = 0; s0 < k; s0 += 2 * len) {
            int32_t *p0 = z + 2 * s0, *p1 = p0 + 2 * half, *p2 = p0 + 2 * len, *p3 = p2 + 2 * half;
            for (int j = 0; j < half; j += 4) {
                const __m256i c = ld(tc + 2 * j), sn = ld(ts + 2 * j);
                const __m256i t1 = cmul(ld(p1 + 2 * j), c, sn), t3 = cmul(ld(p3 + 2 * j), c, sn);
                const __m256i x0 = _mm256_add_epi32(ld(p0 + 2 * j), one);
                const __m256i x2 = _mm256_add_epi32(ld(p2 + 2 * j), one);
                const __m256i y0 = _mm256_srai_epi32(_mm256_add_epi32(x0, t1), 1);
                const __m256i y1 = _mm256_srai_epi32(_mm256_sub_epi32(x0, t1), 1);
                const __m256i y2 = _mm256_srai_epi32(_mm256_add_epi32(x2, t3), 1);
                const __m256i y3 = _mm256_srai_epi32(_mm256_sub_epi32(x2, t3), 1);
                const __m256i t2 = cmul(y2, ld(uc + 2 * j), ld(us + 2 * j));
                const __m256i t4 = cmul(y3, ld(uc + 2 * (j + half)), ld(us + 2 * (j + half)));
                const __m256i w0 = _mm256_add_epi32(y0, one), w1 = _mm256_add_epi32(y1, one);
                st(p0 + 2 * j, _mm256_srai_epi32(_mm256_add_epi32(w0, t2), 1));
                st(p2 + 2 * j, _mm256_srai_epi32(_mm256_sub_epi32(w0, t2), 1));
                st(p1 + 2 * j, _mm256_srai_epi32(_mm256_add_epi32(w1, t4), 1));
                st(p3 + 2 * j, _mm256_srai_epi32(_mm256_sub_epi32(w1, t4), 1));
            }
        }
    }
    for (; len <= k; len <<= 1) {
        const int half = len / 2;
        const int32_t *tc = g_vec.tw_c + tw_offset(len), *ts = g_vec.tw_s + tw_offset(len);
        for (int s0 = 0; s0 < k; s0 += len) {
            int32_t *a = z + 2 * s0, *b = a + 2 * half;
            for (int j = 0; j < half; j += 4) {
                const __m256i t = cmul(ld(b + 2 * j), ld(tc + 2 * j), ld(ts + 2 * j));
                const __m256i x = _mm256_add_epi32(ld(a + 2 * j), one);
                st(a + 2 * j, _mm256_srai_epi32(_mm256_add_epi32(x, t), 1));
                st(b + 2 * j, _mm256_srai_epi32(_mm256_sub_epi32(x, t), 1));
            }
        }
    }
}

// The input scaling of aacdec__imdct: shifted left by `shift` (as unsigned) or arithmetically
// right.
AVX2 inline __m256i prescale(__m256i x, int shift) {
    if (shift > 0) return _mm256_sll_epi32(x, _mm_cvtsi32_si128(shift));
    if (shift < 0) return _mm256_sra_epi32(x, _mm_cvtsi32_si128(-shift));
    return x;
}

// The DCT-IV of aacdec__dct4 for n = 128 or 1024, of the input scaled by `shift` first.
AVX2 void dct4_avx2(int32_t *v, int n, int shift = 0) {
    alignas(32) int32_t z[1024];
    const int k = n / 2;
    const vector_tables &g = g_vec;
    const int32_t *pc = n == 128 ? g.pre_c128 : g.pre_c1024, *ps = n == 128 ? g.pre_s128 : g.pre_s1024;
    const uint16_t *rev = n == 128 ? g.rev64 : g.rev512;
    for (int m = 0; m < k; m += 4) {
        // Points m..m+3 take re from v[2m] and im from v[n - 1 - 2m]; each goes straight to its
        // bit-reversed place in the FFT's input.
        const __m256i im = _mm256_permute4x64_epi64(prescale(ldu(v + (n - 8 - 2 * m)), shift), 0x1B);
        const __m256i re = prescale(ldu(v + 2 * m), shift);
        const __m256i r = cmul(_mm256_blend_epi32(re, im, 0xAA), ld(pc + 2 * m), ld(ps + 2 * m));
        const __m128i lo = _mm256_castsi256_si128(r), hi = _mm256_extracti128_si256(r, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(z + 2 * rev[m]), lo);
        _mm_storeh_pd(reinterpret_cast<double *>(z + 2 * rev[m + 1]), _mm_castsi128_pd(lo));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(z + 2 * rev[m + 2]), hi);
        _mm_storeh_pd(reinterpret_cast<double *>(z + 2 * rev[m + 3]), _mm_castsi128_pd(hi));
    }
    fft_avx2(z, k);
    const int32_t *qc = n == 128 ? g.post_c128 : g.post_c1024, *qs = n == 128 ? g.post_s128 : g.post_s1024;
    // Point j gives v[2j] (its real part) and v[n - 1 - 2j] (minus its imaginary part); points
    // j..j+3 and their mirror block k-4-j..k-1-j fill two whole 8-value groups of v.
    for (int j = 0; j < k / 2; j += 4) {
        const int jm = k - 4 - j;
        const __m256i a = cmul(ld(z + 2 * j), ld(qc + 2 * j), ld(qs + 2 * j));
        const __m256i b = cmul(ld(z + 2 * jm), ld(qc + 2 * jm), ld(qs + 2 * jm));
        stu(v + 2 * j, _mm256_blend_epi32(a, _mm256_permute4x64_epi64(neg(b), 0x1B), 0xAA));
        stu(v + 2 * jm, _mm256_blend_epi32(b, _mm256_permute4x64_epi64(neg(a), 0x1B), 0xAA));
    }
}

// The windowed samples of aacdec__imdct for the eight short windows: the spectrum is scaled by
// `shift` on its way into the transform and the result scaled back. buf receives the 2048
// windowed samples.
AVX2 void short_blocks_avx2(int32_t *spec, int prev, int cur, int shift, int32_t *buf) {
    const vector_tables &g = g_vec;
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < 448; i += 8) st(buf + i, zero);
    for (int i = 1600; i < 2048; i += 8) st(buf + i, zero);
    for (int i = 448; i < 576; i += 8) st(buf + i, zero);
    for (int w = 0; w < 8; ++w) {
        int32_t *y = spec + 128 * w;
        dct4_avx2(y, 128, shift);
        const int32_t *rise = w == 0 ? g.rise_short[prev] : g.rise_short[cur];
        int32_t *dst = buf + 448 + 128 * w;
        // Samples 0..63: y[64 + n]; 64..191: -y[191 - n]; 192..255: -y[n - 192].
        for (int n = 0; n < 256; n += 8) {
            __m256i x;
            if (n < 64)
                x = ldu(y + 64 + n);
            else if (n < 192)
                x = neg(reverse8(ldu(y + (184 - n))));
            else
                x = neg(ldu(y + (n - 192)));
            if (shift) x = rescale_v(x, shift);
            const __m256i wv = n < 128 ? ld(rise + n) : ld(g.fall_short[cur] + (n - 128));
            // The second half of each window lands on samples the next window has not
            // written yet: they start from 0.
            const __m256i old = n < 128 ? ld(dst + n) : zero;
            st(dst + n, add_sat(old, mul31v(x, wv)));
        }
    }
}

// Output samples: sat16((ov + buf + 4) >> 3), with ov + buf saturated to 32 bits first (a sum
// beyond 32 bits lies far outside the 16-bit range either way); then ov = buf[1024..2047].
AVX2 void overlap_avx2(int32_t *ov, const int32_t *buf, int16_t *pcm) {
    const __m256i four = _mm256_set1_epi32(4), seven = _mm256_set1_epi32(7);
    for (int n = 0; n < 1024; n += 16) {
        __m256i r[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = add_sat(ldu(ov + n + 8 * h), ld(buf + n + 8 * h));
            // (v + 4) >> 3 without overflowing at the top of the range.
            r[h] = _mm256_add_epi32(_mm256_srai_epi32(v, 3),
                                    _mm256_srai_epi32(_mm256_add_epi32(_mm256_and_si256(v, seven), four), 3));
            stu(ov + n + 8 * h, ld(buf + 1024 + n + 8 * h));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pcm + n),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(r[0], r[1]), 0xD8));
    }
}
// Samples n .. n + 7 of the 2048 of a long window from its DCT-IV output, scaled back.
AVX2 inline __m256i unfold_long(const int32_t *spec, int n, int shift) {
    __m256i x;
    if (n < 512)
        x = ldu(spec + 512 + n);
    else if (n < 1536)
        x = neg(reverse8(ldu(spec + (1528 - n))));
    else
        x = neg(ldu(spec + (n - 1536)));
    return shift ? rescale_v(x, shift) : x;
}

// A long-window block after its transform, in one sweep without the 2048-sample buffer: each
// group of unfolded samples is scaled back, windowed and either added to the overlap into PCM
// (first half) or kept as the next overlap (second half), as imdct_avx2 and overlap_avx2 do.
AVX2 void long_block_avx2(const int32_t *spec, int seq, int prev, int cur, int shift, int32_t *ov,
                          int16_t *pcm) {
    const vector_tables &g = g_vec;
    const __m256i zero = _mm256_setzero_si256(), four = _mm256_set1_epi32(4), seven = _mm256_set1_epi32(7);
    for (int n = 0; n < 1024; n += 16) {
        __m256i r[2];
        for (int h = 0; h < 2; ++h) {
            const int m = n + 8 * h;
            __m256i x = unfold_long(spec, m, shift);
            if (seq != AACDEC_LONG_STOP)
                x = mul31v(x, ld(g.rise_long[prev] + m));
            else if (m < 448)
                x = zero;
            else if (m < 576)
                x = mul31v(x, ld(g.rise_short[prev] + (m - 448)));
            const __m256i v = add_sat(ldu(ov + m), x);
            r[h] = _mm256_add_epi32(_mm256_srai_epi32(v, 3),
                                    _mm256_srai_epi32(_mm256_add_epi32(_mm256_and_si256(v, seven), four), 3));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pcm + n),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(r[0], r[1]), 0xD8));
    }
    for (int n = 1024; n < 2048; n += 8) {
        __m256i x = unfold_long(spec, n, shift);
        if (seq != AACDEC_LONG_START)
            x = mul31v(x, ld(g.fall_long[cur] + (n - 1024)));
        else if (n >= 1600)
            x = zero;
        else if (n >= 1472)
            x = mul31v(x, ld(g.fall_short[cur] + (n - 1472)));
        stu(ov + (n - 1024), x);
    }
}

// Channel ch (0 or 1) of a stereo block: the 1024 samples go to every other 16-bit slot of
// out, the other channel's samples stay.
AVX2 void interleave2_avx2(int16_t *out, const int16_t *pcm, int ch) {
    for (int n = 0; n < 1024; n += 8) {
        __m256i p = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(pcm + n)));
        __m256i *o = reinterpret_cast<__m256i *>(out + 2 * n);
        const __m256i old = _mm256_loadu_si256(o);
        if (ch == 0) {
            _mm256_storeu_si256(o, _mm256_blend_epi16(old, p, 0x55));
        } else {
            p = _mm256_slli_epi32(p, 16);
            _mm256_storeu_si256(o, _mm256_blend_epi16(old, p, 0xAA));
        }
    }
}

// The noise generator of aacdec__pns eight states at a time: lane i of a step holds state
// k + i + 1, from x by the i + 1-step multiplier and increment. Fills n - n % 8 values and
// returns the sum of their squares; *seed ends on the last of them.
AVX2 uint64_t noise_fill8_avx2(int32_t *dst, int n, uint32_t *seed) {
    constexpr uint32_t a = 1664525u, c = 1013904223u;
    alignas(32) uint32_t mul[8], add[8];
    uint32_t m = 1, d = 0;
    for (int i = 0; i < 8; ++i) {
        m *= a;
        d = d * a + c;
        mul[i] = m, add[i] = d;
    }
    const __m256i step_mul = _mm256_set1_epi32(static_cast<int>(m)),
                  step_add = _mm256_set1_epi32(static_cast<int>(d));
    __m256i st = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(*seed)),
                                                     ld(reinterpret_cast<const int32_t *>(mul))),
                                  ld(reinterpret_cast<const int32_t *>(add)));
    __m256i energy = _mm256_setzero_si256(), last = st;
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i v = _mm256_srai_epi32(st, 16);
        stu(dst + k, v);
        const __m256i sq = _mm256_mullo_epi32(v, v);  // below 2^30 each
        energy =
            _mm256_add_epi64(energy, _mm256_add_epi64(_mm256_and_si256(sq, low), _mm256_srli_epi64(sq, 32)));
        last = st;
        st = _mm256_add_epi32(_mm256_mullo_epi32(st, step_mul), step_add);
    }
    if (k) *seed = static_cast<uint32_t>(_mm256_extract_epi32(last, 7));
    alignas(32) uint64_t e[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(e), energy);
    return e[0] + e[1] + e[2] + e[3];
}

// sat32((v x scale + 2^(s - 1)) >> s) of aacdec__pns for n - n % 4 noise values v (|v| <= 2^15),
// for a scale below 2^47, 0 < s < 63 and results that need no saturation. The products are
// formed on magnitudes: for v < 0 the floor of the shifted sum is minus (|v| x scale + 2^(s-1)
// - 1) >> s.
AVX2 void scale_noise4_avx2(int32_t *v, int n, int64_t scale, int s) {
    const __m256i hi = _mm256_set1_epi64x(scale >> 32), lo = _mm256_set1_epi64x(scale & 0xFFFFFFFF);
    const __m256i round = _mm256_set1_epi64x(int64_t{1} << (s - 1));
    const __m128i shift = _mm_cvtsi32_si128(s);
    const __m256i zero = _mm256_setzero_si256(), pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
    for (int k = 0; k + 4 <= n; k += 4) {
        const __m256i x = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + k)));
        const __m256i sign = _mm256_cmpgt_epi64(zero, x);
        const __m256i mag = _mm256_sub_epi64(_mm256_xor_si256(x, sign), sign);
        const __m256i prod =
            _mm256_add_epi64(_mm256_mul_epu32(mag, lo), _mm256_slli_epi64(_mm256_mul_epu32(mag, hi), 32));
        const __m256i q = _mm256_srl_epi64(_mm256_add_epi64(_mm256_add_epi64(prod, round), sign), shift);
        const __m256i r = _mm256_sub_epi64(_mm256_xor_si256(q, sign), sign);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + k),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(r, pick)));
    }
}

AVX2 int guard_bits_avx2(const int32_t *v, int n) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i x = ldu(v + i);
        acc = _mm256_or_si256(acc, _mm256_xor_si256(x, _mm256_srai_epi32(x, 31)));
    }
    const __m128i a = _mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i b = _mm_or_si128(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
    uint32_t all = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_or_si128(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1)))));
    for (; i < n; ++i) all |= static_cast<uint32_t>(v[i] ^ (v[i] >> 31));
    return all ? __builtin_clz(all) - 1 : 31;
}
#undef AVX2
#endif

}  // namespace

static void dct4_portable(int32_t *v, int n);

bool aacdec__accel_set(bool on) {
    return g_accel.exchange(on);
}

void aacdec__dct4(int32_t *v, int n) {
#if defined(__x86_64__)
    if (use_avx2()) return dct4_avx2(v, n);
#endif
    dct4_portable(v, n);
}

static void dct4_portable(int32_t *v, int n) {
    int32_t z[1024];
    const int32_t *pre = n == 128 ? g_pre128 : g_pre1024;
    int half = n / 2;
    for (int m = 0; m < half; ++m) {
        int32_t c, s;
        if (m < n / 4) {
            c = pre[4 * m + 1] - pre[4 * m];
            s = -pre[4 * m + 1];
        } else {
            int i = half - 1 - m;
            c = pre[4 * i + 3] - pre[4 * i + 2];
            s = -pre[4 * i + 3];
        }
        int64_t re = v[2 * m], im = v[n - 1 - 2 * m];
        // (re + i im)(c - i s); |result| <= sqrt(2) max|v|, callers leave 3 guard bits.
        z[2 * m] = static_cast<int32_t>((re * c + im * s) >> 30);
        z[2 * m + 1] = static_cast<int32_t>((im * c - re * s) >> 30);
    }
    fft(z, half);
    int step = 1024 / n;
    for (int k = 0; k < half; ++k) {
        int32_t c, s;
        post_angle(k * step, &c, &s);
        int64_t zr = z[2 * k], zi = z[2 * k + 1];
        v[2 * k] = sat32((zr * c + zi * s) >> 30);
        v[n - 1 - 2 * k] = sat32(-((zi * c - zr * s) >> 30));
    }
}

int aacdec__guard_bits(const int32_t *v, int n) {
#if defined(__x86_64__)
    if (use_avx2()) return guard_bits_avx2(v, n);
#endif
    uint32_t acc = 0;
    for (int i = 0; i < n; ++i) acc |= static_cast<uint32_t>(v[i] ^ (v[i] >> 31));
    return acc ? __builtin_clz(acc) - 1 : 31;
}

const int32_t *aacdec__table_sine_long() {
    return g_sine_long;
}
const int32_t *aacdec__table_sine_short() {
    return g_sine_short;
}
const int32_t *aacdec__table_kbd_long() {
    return g_kbd_long;
}
const int32_t *aacdec__table_kbd_short() {
    return g_kbd_short;
}
const int32_t *aacdec__table_pretwiddle(int n) {
    return n == 128 ? g_pre128 : g_pre1024;
}
const int32_t *aacdec__table_posttwiddle() {
    return g_post;
}

// Calls fn(window, band, slot, first coefficient index) for every band of every window.
template <typename Fn>
static void for_each_band(const aacdec_work_state *ws, int ch, Fn fn) {
    const aacdec_ics_info &ics = ws->ics[ch];
    bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
    const uint16_t *swb =
        is_short ? aacdec__swb_offset_short[ws->sf_index] : aacdec__swb_offset_long[ws->sf_index];
    int win = 0;
    for (int g = 0; g < ics.num_window_groups; ++g) {
        for (int wi = 0; wi < ics.window_group_len[g]; ++wi, ++win) {
            for (int sfb = 0; sfb < ics.max_sfb; ++sfb) {
                int slot = g * ics.max_sfb + sfb;
                fn(win, sfb, slot, (is_short ? 128 * win : 0) + swb[sfb], swb[sfb + 1] - swb[sfb]);
            }
        }
    }
}

// |q|^(4/3) x 2^((sf - 100) / 4) with two fractional bits: the table product (real x 2^43)
// shifted right with rounding, saturated.
int32_t aacdec__dequant_value(int a, int sf) {
    const int e = sf - 100;
    const int sh = 43 - kFracBits - (e >> 2);  // at least 3 for 8-bit scale factors
    if (sh >= 63) return 0;
    if (a >= kPow43Size) a = kPow43Size - 1;
    const int64_t v = static_cast<int64_t>(g_pow43[a]) * g_pow2frac[e & 3];
    return sh > 0 ? sat32((v + (int64_t{1} << (sh - 1))) >> sh) : shift_sat(v, sh);
}

const int32_t *aacdec__dequant_row(int sf, int32_t *scratch) {
    if (sf >= 0 && sf < 256) return g_dequant_rows[sf];
    for (int a = 0; a < AACDEC_DEQUANT_ROW; ++a) scratch[a] = aacdec__dequant_value(a, sf);
    return scratch;
}

// The coefficients of one band, signed: sign(q) x the value of |q|.
static void dequant_band(int32_t *coef, int n, int sf) {
    for (int k = 0; k < n; ++k) {
        const int32_t q = coef[k];
        if (q == 0) continue;
        const int32_t r = aacdec__dequant_value(q < 0 ? -q : q, sf);
        coef[k] = q < 0 ? -r : r;
    }
}

int aacdec__dequantize(aacdec_work_state *ws, int ch) {
    if (!ws) return -1;
    aacdec_channel &c = ws->ch[ch];
    c.pns_used = 0;
    c.intensity_used = 0;
    for_each_band(ws, ch, [&](int, int, int slot, int start, int width) {
        int cb = c.sfb_cb[slot];
        if (cb == AACDEC_NOISE_HCB) {
            c.pns_used = 1;
            return;
        }
        if (cb == AACDEC_INTENSITY_HCB || cb == AACDEC_INTENSITY_HCB2) {
            c.intensity_used = 1;
            return;
        }
        if (cb == AACDEC_ZERO_HCB || cb > AACDEC_ESC_HCB || c.dequantized) return;
        dequant_band(c.coef + start, width, c.scale_factor[slot]);
    });
    c.guard_bits = aacdec__guard_bits(c.coef, 1024);
    return 0;
}

static bool ms_applies(const aacdec_work_state *ws, int slot) {
    return ws->ms_mask_present == 2 || (ws->ms_mask_present == 1 && ws->ms_used[slot]);
}

int aacdec__stereo(aacdec_work_state *ws) {
    if (!ws) return -1;
    if (!ws->common_window) return 0;
    aacdec_channel &l = ws->ch[0];
    aacdec_channel &r = ws->ch[1];
    if (ws->ms_mask_present == 0 && !r.intensity_used) return 0;
    for_each_band(ws, 0, [&](int, int, int slot, int start, int width) {
        int cbr = r.sfb_cb[slot];
        if (cbr == AACDEC_INTENSITY_HCB || cbr == AACDEC_INTENSITY_HCB2) {
            bool neg = cbr == AACDEC_INTENSITY_HCB2;
            if (ws->ms_mask_present == 1 && ws->ms_used[slot]) neg = !neg;
            int pos = r.scale_factor[slot];
            int32_t mult = g_pow2neg[pos & 3];
            int sh = 30 + (pos >> 2);
            for (int k = start; k < start + width; ++k) {
                int32_t v = shift_sat(static_cast<int64_t>(l.coef[k]) * mult, sh);
                r.coef[k] = neg ? neg32(v) : v;
            }
        } else if (ms_applies(ws, slot) && cbr != AACDEC_NOISE_HCB && l.sfb_cb[slot] != AACDEC_NOISE_HCB) {
            for (int k = start; k < start + width; ++k) {
                int64_t m = l.coef[k], s = r.coef[k];
                l.coef[k] = sat32(m + s);
                r.coef[k] = sat32(m - s);
            }
        }
    });
    l.guard_bits = aacdec__guard_bits(l.coef, 1024);
    r.guard_bits = aacdec__guard_bits(r.coef, 1024);
    return 0;
}

// Fills n values from the noise generator x = 1664525 x + 1013904223 (the upper 16 bits of each
// state as a signed value) and returns the sum of their squares; *seed ends on the last state.
// Four interleaved chains, each stepping four states at a time, give the same sequence without
// waiting on one multiply per value.
static uint64_t noise_fill(int32_t *dst, int n, uint32_t *seed) {
    constexpr uint32_t a1 = 1664525u, c1 = 1013904223u;
    constexpr uint32_t a2 = a1 * a1, c2 = a1 * c1 + c1;
    constexpr uint32_t a3 = a2 * a1, c3 = a1 * c2 + c1;
    constexpr uint32_t a4 = a2 * a2, c4 = a2 * c2 + c2;
    uint32_t x = *seed;
    uint64_t energy = 0;
    int k = 0;
#if defined(__x86_64__)
    if (use_avx2()) {
        energy = noise_fill8_avx2(dst, n, &x);
        k = n - n % 8;
    }
#endif
    if (n - k >= 4) {
        uint32_t s[4] = {a1 * x + c1, a2 * x + c2, a3 * x + c3, a4 * x + c4};
        for (; k + 4 <= n; k += 4) {
            for (int i = 0; i < 4; ++i) {
                const int32_t v = static_cast<int16_t>(s[i] >> 16);
                dst[k + i] = v;
                energy += static_cast<uint64_t>(static_cast<int64_t>(v) * v);
            }
            x = s[3];
            for (int i = 0; i < 4; ++i) s[i] = a4 * s[i] + c4;
        }
    }
    for (; k < n; ++k) {
        x = x * a1 + c1;
        const int32_t v = static_cast<int16_t>(x >> 16);
        dst[k] = v;
        energy += static_cast<uint64_t>(static_cast<int64_t>(v) * v);
    }
    *seed = x;
    return energy;
}

static uint64_t isqrt64(uint64_t v) {
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

int aacdec__pns(aacdec_work_state *ws, int ch) {
    if (!ws) return -1;
    aacdec_channel &c = ws->ch[ch];
    if (!c.pns_used) return 0;
    for_each_band(ws, ch, [&](int win, int sfb, int slot, int start, int width) {
        if (c.sfb_cb[slot] != AACDEC_NOISE_HCB) return;
        uint32_t seed;
        bool shared = ch == 1 && ws->common_window && ws->ch[0].sfb_cb[slot] == AACDEC_NOISE_HCB &&
                      ms_applies(ws, slot);
        if (shared) {
            seed = ws->pns_band_seed[win][sfb];
        } else {
            seed = ws->pns_seed;
            if (ch == 0) ws->pns_band_seed[win][sfb] = seed;
        }
        uint64_t energy = noise_fill(c.coef + start, width, &seed);
        if (!shared) ws->pns_seed = seed;
        uint64_t root = isqrt64(energy);
        if (root == 0) {
            for (int k = start; k < start + width; ++k) c.coef[k] = 0;
            return;
        }
        // value = n x 2^(nrg/4) x 2^kFracBits / root, with 2^(frac/4) / root kept in Q46.
        int nrg = c.scale_factor[slot];
        // Below 2^47: the quotient fits 64-bit division.
        int64_t scale = (static_cast<int64_t>(g_pow2frac[nrg & 3]) << 16) / static_cast<int64_t>(root);
        int s = 46 - (nrg >> 2) - kFracBits;
        int k = start;
#if defined(__x86_64__)
        // Where even the largest noise value needs no saturation.
        if (use_avx2() && s > 0 && s < 63 && ((scale << 15) + (int64_t{1} << (s - 1))) >> s <= INT32_MAX) {
            scale_noise4_avx2(c.coef + start, width, scale, s);
            k = start + width - width % 4;
        }
#endif
        for (; k < start + width; ++k)
            c.coef[k] = s > 0 && s < 63 ? sat32((c.coef[k] * scale + (int64_t{1} << (s - 1))) >> s)
                                        : shift_sat(c.coef[k] * scale, s);
    });
    c.guard_bits = aacdec__guard_bits(c.coef, 1024);
    return 0;
}

int aacdec__tns(aacdec_work_state *ws, int ch) {
    if (!ws) return -1;
    aacdec_channel &c = ws->ch[ch];
    if (!c.tns.present) return 0;
    const aacdec_ics_info &ics = ws->ics[ch];
    bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
    int nwin = is_short ? 8 : 1;
    int nswb = is_short ? aacdec__num_swb_short[ws->sf_index] : aacdec__num_swb_long[ws->sf_index];
    int maxb = is_short ? kTnsMaxBandsShort[ws->sf_index] : kTnsMaxBandsLong[ws->sf_index];
    int maxorder = is_short ? 7 : 12;
    const uint16_t *swb =
        is_short ? aacdec__swb_offset_short[ws->sf_index] : aacdec__swb_offset_long[ws->sf_index];
    int limit = std::min(maxb, ics.max_sfb);
    for (int w = 0; w < nwin; ++w) {
        int bottom = nswb;
        int32_t *spec = c.coef + (is_short ? 128 * w : 0);
        for (int f = 0; f < c.tns.n_filt[w]; ++f) {
            const aacdec_tns_filter &tf = c.tns.filt[w][f];
            int top = bottom;
            bottom = std::max(top - tf.length, 0);
            int order = std::min(tf.order, maxorder);
            if (order == 0) continue;
            const int32_t *tab = c.tns.coef_res[w] ? g_tns4 : g_tns3;
            int off = c.tns.coef_res[w] ? 8 : 4;
            // Step-up recursion from reflection (Q31) to direct-form coefficients (Q24).
            int64_t a[AACDEC_MAX_TNS_COEF + 1] = {0}, b[AACDEC_MAX_TNS_COEF + 1];
            for (int m = 1; m <= order; ++m) {
                int64_t k = tab[tf.coef[m - 1] + off];
                for (int i = 1; i < m; ++i)
                    b[i] = a[i] + static_cast<int64_t>((static_cast<__int128>(k) * a[m - i]) >> 31);
                for (int i = 1; i < m; ++i) a[i] = b[i];
                a[m] = k >> 7;
            }
            int64_t lpc[AACDEC_MAX_TNS_COEF + 1];
            for (int i = 1; i <= order; ++i) lpc[i] = (a[i] + 8) >> 4;  // Q20
            int start = swb[std::min(bottom, limit)];
            int end = swb[std::min(top, limit)];
            int size = end - start;
            if (size <= 0) continue;
            int inc = 1;
            if (tf.direction) {
                inc = -1;
                start = end - 1;
            }
            int32_t state[AACDEC_MAX_TNS_COEF] = {0};
            for (int n = 0, pos = start; n < size; ++n, pos += inc) {
                __int128 acc = static_cast<__int128>(spec[pos]) << 20;
                for (int i = 0; i < order; ++i) acc -= static_cast<__int128>(lpc[i + 1]) * state[i];
                acc = (acc + (1 << 19)) >> 20;
                int32_t y = acc > INT32_MAX   ? INT32_MAX
                            : acc < INT32_MIN ? INT32_MIN
                                              : static_cast<int32_t>(acc);
                for (int i = order - 1; i > 0; --i) state[i] = state[i - 1];
                state[0] = y;
                spec[pos] = y;
            }
        }
    }
    c.guard_bits = aacdec__guard_bits(c.coef, 1024);
    return 0;
}

int aacdec__imdct(aacdec_work_state *ws, int ch, int out_ch, int16_t *out, int channels) {
    if (!ws || out_ch < 0 || out_ch >= AACDEC_MAX_CHANNELS) return -1;
    aacdec_channel &c = ws->ch[ch];
    const aacdec_ics_info &ics = ws->ics[ch];
    int32_t *spec = c.coef;
    // Use the headroom: three guard bits are enough for the pre-twiddle and the halving FFT.
    int shift = c.guard_bits - 3;
    alignas(32) int32_t buf[2048];
    int prev = ws->prev_window_shape[out_ch];
    int cur = ics.window_shape;
#if defined(__x86_64__)
    if (use_avx2()) {
        const bool is_long = ics.window_sequence != AACDEC_EIGHT_SHORT;
        alignas(32) int16_t pcm[1024];
        int16_t *to = channels == 1 ? out : pcm;
        if (is_long) {
            dct4_avx2(spec, 1024, shift);
            long_block_avx2(spec, ics.window_sequence, prev, cur, shift, ws->overlap[out_ch], to);
        } else {
            short_blocks_avx2(spec, prev, cur, shift, buf);
            overlap_avx2(ws->overlap[out_ch], buf, to);
        }
        if (channels != 1) {
            if (channels == 2)
                interleave2_avx2(out, pcm, out_ch);
            else
                for (int n = 0; n < 1024; ++n) out[n * channels + out_ch] = pcm[n];
        }
        ws->prev_window_shape[out_ch] = cur;
        return 0;
    }
#endif
    if (shift > 0) {
        for (int i = 0; i < 1024; ++i)
            spec[i] = static_cast<int32_t>(static_cast<uint32_t>(spec[i]) << shift);
    } else if (shift < 0) {
        for (int i = 0; i < 1024; ++i) spec[i] >>= -shift;
    }
    const int32_t *wl_prev = window_table(prev, true);
    const int32_t *wl_cur = window_table(cur, true);
    const int32_t *ws_prev = window_table(prev, false);
    const int32_t *ws_cur = window_table(cur, false);
    auto rescale = [shift](int32_t v) { return shift_sat(v, shift); };
    if (ics.window_sequence == AACDEC_EIGHT_SHORT) {
        std::memset(buf, 0, sizeof(buf));
        for (int w = 0; w < 8; ++w) {
            int32_t *y = spec + 128 * w;
            dct4_portable(y, 128);
            const int32_t *rise = w == 0 ? ws_prev : ws_cur;
            int32_t *dst = buf + 448 + 128 * w;
            for (int n = 0; n < 256; ++n) {
                int32_t x;
                if (n < 64)
                    x = y[64 + n];
                else if (n < 192)
                    x = neg32(y[191 - n]);
                else
                    x = neg32(y[n - 192]);
                x = rescale(x);
                int32_t wv = n < 128 ? win_rise(rise, n, 128) : win_rise(ws_cur, 255 - n, 128);
                dst[n] = sat32(static_cast<int64_t>(dst[n]) + mul31(x, wv));
            }
        }
    } else {
        dct4_portable(spec, 1024);
        // Unfold the DCT-IV output into the 2048 IMDCT samples.
        for (int n = 0; n < 512; ++n) buf[n] = spec[512 + n];
        for (int n = 512; n < 1536; ++n) buf[n] = neg32(spec[1535 - n]);
        for (int n = 1536; n < 2048; ++n) buf[n] = neg32(spec[n - 1536]);
        if (shift != 0)
            for (int n = 0; n < 2048; ++n) buf[n] = rescale(buf[n]);
        // Rising half.
        if (ics.window_sequence == AACDEC_LONG_STOP) {
            for (int n = 0; n < 448; ++n) buf[n] = 0;
            for (int n = 448; n < 576; ++n) buf[n] = mul31(buf[n], win_rise(ws_prev, n - 448, 128));
        } else {
            for (int n = 0; n < 512; ++n) buf[n] = mul31(buf[n], wl_prev[2 * n]);
            for (int n = 512; n < 1024; ++n) buf[n] = mul31(buf[n], wl_prev[2 * (1023 - n) + 1]);
        }
        // Falling half.
        if (ics.window_sequence == AACDEC_LONG_START) {
            for (int n = 1472; n < 1600; ++n) buf[n] = mul31(buf[n], win_rise(ws_cur, 1599 - n, 128));
            for (int n = 1600; n < 2048; ++n) buf[n] = 0;
        } else {
            for (int n = 1024; n < 1536; ++n) buf[n] = mul31(buf[n], wl_cur[2 * (n - 1024) + 1]);
            for (int n = 1536; n < 2048; ++n) buf[n] = mul31(buf[n], wl_cur[2 * (2047 - n)]);
        }
    }
    int32_t *ov = ws->overlap[out_ch];
    for (int n = 0; n < 1024; ++n) {
        int64_t v = static_cast<int64_t>(ov[n]) + buf[n];
        int64_t s = (v + 4) >> 3;
        if (s > 32767) s = 32767;
        if (s < -32768) s = -32768;
        out[n * channels + out_ch] = static_cast<int16_t>(s);
        ov[n] = buf[1024 + n];
    }
    ws->prev_window_shape[out_ch] = cur;
    return 0;
}

extern "C" int aacdec_tables_init(void) {
    std::call_once(g_once, [] {
        build_tables();
        build_vector_tables();
    });
    return 0;
}

extern "C" void aacdec_tables_free(void) {}
