#include "mscale/scale.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mscale.scale");

namespace {

constexpr char kTag[8] = {'s', 'c', 'a', 'l', ' ', ' ', ' ', ' '};
using u8 = unsigned char;

// Processor-specific paths (AVX-512, AVX2, SSE2) are used when the processor has them and the test switch
// leaves them on; every one of them gives the bytes of the portable code beside it.
// The highest processor path allowed: 0 portable code only, 1 SSE2, 2 AVX2, 3 AVX-512.
std::atomic<int> g_accel{3};

bool accel_at_least(int level) {
    return g_accel.load(std::memory_order_relaxed) >= level;
}

bool use_avx2() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has && accel_at_least(2);
#else
    return false;
#endif
}

// ---- colour tables -------------------------------------------------------------------------

struct colour_tables {
    int16_t rv[256], bu[256];
    int8_t gu[256], gv[256];
    u8 clamp_store[768];  // index -256 .. 511
    // From RGB: products stored as bytes, negative ones wrapped; the 8-bit sums below wrap
    // the same way, which the coefficients' zero sums make exact.
    u8 y_r[256], y_g[256], y_b[256], u_r[256], u_g[256], v_g[256], v_b[256];
    u8 clamp(int v) const { return clamp_store[v + 256]; }
};

colour_tables g_tables;
std::once_flag g_tables_once;

const colour_tables &tables() {
    std::call_once(g_tables_once, [] {
        colour_tables &t = g_tables;
        for (int i = 0; i < 256; ++i) {
            const float c = float(i - 128);
            t.rv[i] = int16_t(c * 1.402f);
            t.bu[i] = int16_t(c * 1.772f);
            t.gu[i] = int8_t(c * -0.344f);
            t.gv[i] = int8_t(c * -0.714f);
            const float f = float(i);
            t.y_r[i] = u8(int(f * 0.299f));
            t.y_g[i] = u8(int(f * 0.587f));
            t.y_b[i] = u8(int(f * 0.114f));
            t.u_r[i] = u8(int(f * -0.169f));
            t.u_g[i] = u8(int(f * -0.331f));
            t.v_g[i] = u8(int(f * -0.418f));
            t.v_b[i] = u8(int(f * -0.0813f));
        }
        for (int v = -256; v < 512; ++v) t.clamp_store[v + 256] = u8(v < 0 ? 0 : v > 255 ? 255 : v);
    });
    return g_tables;
}

// ---- picture access ------------------------------------------------------------------------

// Names are ASCII, so case folding is the plain A-Z one (no locale look-up per byte).
bool type_is(const len_str &t, const char *name) {
    const size_t n = std::strlen(name);
    if (t.len != n || !t.data) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(t.data[i]);
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
}

inline u8 *row(const scale_image &im, int p, int64_t y) {
    return im.plane[p].data + y * im.plane[p].step;
}

bool sizes_equal(const scale_ctx *c) {
    return c->src.width == c->dst.width && c->src.height == c->dst.height;
}

bool planes_at_least(const scale_ctx *c, int64_t src, int64_t dst) {
    return c->src.planes >= src && c->dst.planes >= dst;
}

// Bytes a row of plane p must hold to reach the rectangle's right edge, or -1 for an unknown type.
int64_t row_bytes_needed(const scale_image &im, int p) {
    const len_str &t = im.type;
    const int64_t right = im.left + im.width;
    if (type_is(t, "yuv/420p") || type_is(t, "yuv/yv12")) return p == 0 ? right : right / 2;
    if (type_is(t, "yuv/420sp") || type_is(t, "yuv/422sp")) return right;
    if (type_is(t, "yuv/yuyv") || type_is(t, "yuv/yvyu") || type_is(t, "yuv/uyvy") ||
        type_is(t, "yuv/vyuy") || type_is(t, "bgr/565"))
        return right * 2;
    if (type_is(t, "bgr/24") || type_is(t, "rgb/24")) return right * 3;
    if (type_is(t, "bgra/32") || type_is(t, "rgba/32")) return right * 4;
    return -1;
}

bool image_usable(const scale_image &im, bool allow_no_planes) {
    if (im.planes < (allow_no_planes ? 0 : 1) || im.planes > 4) return false;
    if (im.left < 0 || im.top < 0 || (im.left & 1) || (im.top & 1)) return false;
    if (im.width <= 0 || im.height <= 0 || (im.width & 1) || (im.height & 1)) return false;
    for (int p = 0; p < im.planes; ++p) {
        if (!im.plane[p].data || im.plane[p].step == 0) return false;
        // Rows shorter than the rectangle would overlap one another.
        const int64_t need = row_bytes_needed(im, p);
        const int64_t step = im.plane[p].step < 0 ? -im.plane[p].step : im.plane[p].step;
        if (need < 0 || step < need) return false;
    }
    return true;
}

void log_ctx(const char *fn, const char *what, const scale_ctx *c, const char *file, int line) {
    static const scale_ctx blank{};
    const scale_ctx &x = c ? *c : blank;
    const scale_image &s = x.src, &d = x.dst;
    MLOG_T(
        1,
        "err: %s(ctx[%p{src[{type[%*.*s],planer[%ld{%p[%ld],%p[%ld],%p[%ld],%p[%ld]}],left[%ld],top[%ld],"
        "width[%ld],height[%ld]}]}], dst[{type[%*.*s],planer[%ld{%p[%ld],%p[%ld],%p[%ld],%p[%ld]}],left[%ld],"
        "top[%ld],width[%ld],height[%ld]}]}], radians[%ld]}]) %s %s:%d\n",
        fn, static_cast<const void *>(c), int(s.type.len), int(s.type.len), s.type.data ? s.type.data : "",
        long(s.planes), static_cast<void *>(s.plane[0].data), long(s.plane[0].step),
        static_cast<void *>(s.plane[1].data), long(s.plane[1].step), static_cast<void *>(s.plane[2].data),
        long(s.plane[2].step), static_cast<void *>(s.plane[3].data), long(s.plane[3].step), long(s.left),
        long(s.top), long(s.width), long(s.height), int(d.type.len), int(d.type.len),
        d.type.data ? d.type.data : "", long(d.planes), static_cast<void *>(d.plane[0].data),
        long(d.plane[0].step), static_cast<void *>(d.plane[1].data), long(d.plane[1].step),
        static_cast<void *>(d.plane[2].data), long(d.plane[2].step), static_cast<void *>(d.plane[3].data),
        long(d.plane[3].step), long(d.left), long(d.top), long(d.width), long(d.height), long(x.radians),
        what, file, line);
}

// ---- the converter table -------------------------------------------------------------------

struct table_row {
    const char *src, *dst;
    bool zoom;
    int64_t radians_min, radians_max;
    scale_converter fn;
};

const table_row kRows[] = {
    {"bgr/24", "yuv/420p", false, 0, 0, scale_bgr24_to_420p},
    {"bgra/32", "yuv/420p", false, 0, 0, scale_bgra32_blend_420p},
    {"yuv/yuyv", "yuv/420p", false, 0, 0, scale_packed422_to_420p},
    {"yuv/yvyu", "yuv/420p", false, 0, 0, scale_packed422_to_420p},
    {"yuv/uyvy", "yuv/420p", false, 0, 0, scale_packed422_to_420p},
    {"yuv/vyuy", "yuv/420p", false, 0, 0, scale_packed422_to_420p},
    {"yuv/420p", "yuv/420p", false, 0, 0, scale_copy_420p},
    {"yuv/420p", "yuv/420p", true, 0, 0, scale_420p_zoom},
    {"yuv/yv12", "yuv/420p", false, 0, 0, scale_yv12_to_420p},
    {"yuv/420sp", "yuv/420p", false, 0, 0, scale_sp_to_420p},
    {"yuv/422sp", "yuv/420p", false, 0, 0, scale_sp_to_420p},
    {"yuv/420sp", "yuv/420p", true, 0, 0, scale_sp_to_420p_zoom},
    {"yuv/422sp", "yuv/420p", true, 0, 0, scale_sp_to_420p_zoom},
    {"yuv/420p", "yuv/420sp", true, 0, 0, scale_420p_to_sp_zoom},
    {"yuv/420p", "yuv/422sp", true, 0, 0, scale_420p_to_sp_zoom},
    {"yuv/420sp", "yuv/420p", false, 0, 360, scale_420sp_to_420p_rotate},
    {"bgr/24", "bgr/24", false, 0, 0, scale_copy_bgr24},
    {"yuv/420p", "bgr/24", false, 0, 0, scale_420p_to_rgb},
    {"yuv/420p", "rgb/24", false, 0, 0, scale_420p_to_rgb},
    {"yuv/420p", "bgr/565", false, 0, 0, scale_420p_to_rgb},
    {"yuv/420p", "rgba/32", false, 0, 0, scale_420p_to_rgb},
    {"yuv/420p", "bgra/32", false, 0, 0, scale_420p_to_rgb},
    {"yuv/420p", "bgr/24", true, 0, 0, scale_420p_to_rgb_zoom},
    {"yuv/420p", "rgb/24", true, 0, 0, scale_420p_to_rgb_zoom},
    {"yuv/420p", "bgra/32", true, 0, 0, scale_420p_to_rgb_zoom},
    {"yuv/420p", "rgba/32", true, 0, 0, scale_420p_to_rgb_zoom},
    {"yuv/420p", "bgr/565", true, 0, 0, scale_420p_to_rgb_zoom},
};

int64_t quarter_turns(int64_t radians) {
    return ((radians / 90) % 4 + 4) % 4;
}

// ---- bilinear zoom of one plane (12-bit fractions) -------------------------------------------

struct plane_view {
    u8 *base;       // the rectangle's first sample
    int64_t step;   // row step in bytes
    int64_t pitch;  // bytes from one sample to the next on a row
    int64_t w, h;   // samples
};

// One output row of the horizontal filter from the two source rows `ra` and `rb` (the same row
// when the vertical fraction is 0). With T = a x 4096 + (ar - a) x fx and B likewise on the
// next row, (T x 4096 + (B - T) x fy) = T x (4096 - fy) + B x fy lies in 0 .. 255 x 2^24, so
// unsigned 32-bit arithmetic holds it exactly.
void zoom_row(const u8 *ra, const u8 *rb, uint32_t fy, u8 *out, const plane_view &d, const int64_t *off,
              const int64_t *off2, const uint32_t *fx) {
    const int64_t w = d.w, pitch = d.pitch;
    if (fy == 0) {
        for (int64_t c = 0; c < w; ++c) {
            const uint32_t a = ra[off[c]], f = fx[c];
            out[c * pitch] = u8((a * (4096 - f) + ra[off2[c]] * f) >> 12);
        }
        return;
    }
    const uint32_t gy = 4096 - fy;
    for (int64_t c = 0; c < w; ++c) {
        const uint32_t f = fx[c], g = 4096 - f;
        const uint32_t top = ra[off[c]] * g + ra[off2[c]] * f;
        const uint32_t bottom = rb[off[c]] * g + rb[off2[c]] * f;
        out[c * pitch] = u8((top * gy + bottom * fy) >> 24);
    }
}

void zoom_plane(const plane_view &s, const plane_view &d) {
    const int64_t step_x = s.w * 4096 / d.w, step_y = s.h * 4096 / d.h;
    if (step_x == 4096 && step_y == 4096) {
        // Same size: every fraction is 0 and each output sample is its source sample.
        for (int64_t r = 0; r < d.h; ++r) {
            const u8 *in = s.base + r * s.step;
            u8 *out = d.base + r * d.step;
            if (s.pitch == 1 && d.pitch == 1) {
                std::memcpy(out, in, size_t(d.w));
            } else {
                for (int64_t c = 0; c < d.w; ++c) out[c * d.pitch] = in[c * s.pitch];
            }
        }
        return;
    }
    if (step_x % 4096 == 0 && step_y % 4096 == 0) {
        // Whole-number shrink: every fraction is 0, so the filter picks one sample.
        const int64_t kx = step_x / 4096 * s.pitch, ky = step_y / 4096;
        for (int64_t r = 0; r < d.h; ++r) {
            const u8 *in = s.base + r * ky * s.step;
            u8 *out = d.base + r * d.step;
            if (d.pitch == 1) {
                for (int64_t c = 0; c < d.w; ++c) out[c] = in[c * kx];
            } else {
                for (int64_t c = 0; c < d.w; ++c) out[c * d.pitch] = in[c * kx];
            }
        }
        return;
    }
    // Per output column: byte offsets of the sample and its right neighbour (kept inside the
    // rectangle, also where upscaling reaches its edge) and the fraction between them.
    std::vector<int64_t> offs(size_t(2 * d.w));
    std::vector<uint32_t> frac(size_t(d.w));
    int64_t *off = offs.data(), *off2 = off + d.w;
    int64_t px = 0;
    for (int64_t c = 0; c < d.w; ++c, px += step_x) {
        const int64_t sx = px >> 12;
        off[c] = sx * s.pitch;
        off2[c] = (sx + 1 < s.w ? sx + 1 : sx) * s.pitch;
        frac[size_t(c)] = c == d.w - 1 ? 0 : uint32_t(px & 4095);
    }
    int64_t py = 0;
    for (int64_t r = 0; r < d.h; ++r, py += step_y) {
        const int64_t sy = py >> 12, fy = py & 4095;
        const int64_t sy2 = (r == d.h - 1 || sy + 1 >= s.h) ? sy : sy + 1;
        zoom_row(s.base + sy * s.step, s.base + sy2 * s.step, uint32_t(fy), d.base + r * d.step, d, off, off2,
                 frac.data());
    }
}

plane_view view_of(const scale_image &im, int p, int64_t offset, int64_t pitch, int64_t left, int64_t top,
                   int64_t w, int64_t h) {
    return plane_view{row(im, p, top) + left * pitch + offset, im.plane[p].step, pitch, w, h};
}

// ---- chroma pairs ------------------------------------------------------------------------------

// Plain loops over restrict pointers, which the compiler turns into vector shuffles; the AVX2
// copies are the same loops compiled for that processor.
[[gnu::always_inline]] inline void interleave_body(const u8 *__restrict v, const u8 *__restrict u,
                                                   u8 *__restrict out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        out[2 * i] = v[i];
        out[2 * i + 1] = u[i];
    }
}

[[gnu::always_inline]] inline void deinterleave_body(const u8 *__restrict in, u8 *__restrict v,
                                                     u8 *__restrict u, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        v[i] = in[2 * i];
        u[i] = in[2 * i + 1];
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void interleave_avx2(const u8 *v, const u8 *u, u8 *out, int64_t n) {
    // Byte unpacks pair the values within each 16-byte lane; the lane permutes put the four
    // 16-byte halves back in order.
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i));
        const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    interleave_body(v + i, u + i, out + 2 * i, n - i);
}
void deinterleave_sse2(const u8 *in, u8 *v, u8 *u, int64_t n) {
    // The even bytes are the low halves of the 16-bit words, the odd ones their high halves: a
    // mask and a shift put each in words, and a saturating pack gives 16 V and 16 U bytes per 32
    // input bytes.
    const __m128i low = _mm_set1_epi16(0xFF);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + i),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + i),
                         _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
    deinterleave_body(in + 2 * i, v + i, u + i, n - i);
}

// Pairs to split one at a time before `in` + 2 x that many lies on a multiple of `align` bytes, or
// 0 when it never can (an odd address) or the row is too short to gain from it.
inline int64_t pairs_to_align(const u8 *in, int64_t n, unsigned align) {
    const unsigned off = unsigned(reinterpret_cast<uintptr_t>(in)) & (align - 1);
    const int64_t head = off ? int64_t(align - off) : 0;
    return (head & 1) || n < head / 2 + 2 * int64_t(align) ? 0 : head / 2;
}

// 32 pairs per step: a byte shuffle gathers each 16-byte lane's V bytes in its low half and its
// U bytes in its high half; 64-bit and 128-bit lane moves put the halves of two loads in order.
// The loads are aligned where the input allows it: a load across two cache lines costs more.
template <bool Aligned>
__attribute__((target("avx2"))) void deinterleave_avx2_run(const u8 *in, u8 *v, u8 *u, int64_t n) {
    const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6,
                                           8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (int64_t i = 0; i + 32 <= n; i += 32) {
        const auto *p = reinterpret_cast<const __m256i *>(in + 2 * i);
        const __m256i la = Aligned ? _mm256_load_si256(p) : _mm256_loadu_si256(p);
        const __m256i lb = Aligned ? _mm256_load_si256(p + 1) : _mm256_loadu_si256(p + 1);
        // a: V0-7 V8-15 | U0-7 U8-15 after the 64-bit moves; b the same for the next 16 pairs.
        const __m256i a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(la, order), 0xD8);
        const __m256i b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(lb, order), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + i), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(u + i), _mm256_permute2x128_si256(a, b, 0x31));
    }
}

// A vector split of `Step` pairs a step whose loads are `Step * 2` bytes: the pairs before the
// first aligned load and those after the last whole step go the portable way.
using split_run = void (*)(const u8 *, u8 *, u8 *, int64_t);
template <int64_t Step>
void deinterleave_in_steps(const u8 *in, u8 *v, u8 *u, int64_t n, split_run aligned, split_run unaligned) {
    const int64_t i = pairs_to_align(in, n, Step);
    deinterleave_body(in, v, u, i);
    (reinterpret_cast<uintptr_t>(in + 2 * i) & (Step - 1) ? unaligned : aligned)(in + 2 * i, v + i, u + i,
                                                                                 n - i);
    const int64_t done = i + (n - i) / Step * Step;
    deinterleave_body(in + 2 * done, v + done, u + done, n - done);
}

void deinterleave_avx2(const u8 *in, u8 *v, u8 *u, int64_t n) {
    deinterleave_in_steps<32>(in, v, u, n, deinterleave_avx2_run<true>, deinterleave_avx2_run<false>);
}

// The AVX-512 paths below use byte permutes (VBMI) and fetch ahead for writing (PREFETCHW, which every
// processor with VBMI has).
#define MSCALE_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi,prfchw")))

struct byte_tables {
    alignas(64) uint8_t even[64];   // 0, 2, .. 126
    alignas(64) uint8_t seq[64];    // 0, 1, .. 63
    alignas(64) uint8_t weave[64];  // 0, 64, 1, 65, .. 31, 95: the first 32 bytes of two sources in turn
};
constexpr byte_tables kBytes = [] {
    byte_tables t{};
    for (int k = 0; k < 64; ++k)
        t.even[k] = uint8_t(2 * k), t.seq[k] = uint8_t(k), t.weave[k] = uint8_t(k / 2 + (k & 1) * 64);
    return t;
}();

// 64 pairs per step: one two-source byte permute picks the 64 V bytes of two loads (128 input bytes),
// another the 64 U bytes.
struct avx512_split {
    __m512i pick_v, pick_u;
    MSCALE_AVX512_VBMI avx512_split()
        : pick_v(_mm512_load_si512(kBytes.even)), pick_u(_mm512_add_epi8(pick_v, _mm512_set1_epi8(1))) {}
    // Pairs p .. p + 63 of `in`: their V bytes in *x, their U bytes in *y.
    MSCALE_AVX512_VBMI void at(const u8 *in, int64_t p, __m512i *x, __m512i *y) const {
        const __m512i a = _mm512_loadu_si512(in + 2 * p), b = _mm512_loadu_si512(in + 2 * p + 64);
        *x = _mm512_permutex2var_epi8(a, pick_v, b);
        *y = _mm512_permutex2var_epi8(a, pick_u, b);
    }
};

// Runs of 64 to 127 pairs: one step at pair 0 and one ending at pair n, overlapping (the same bytes
// twice).
MSCALE_AVX512_VBMI void deinterleave_avx512_short(const u8 *in, u8 *v, u8 *u, int64_t n) {
    const avx512_split split;
    __m512i x, y;
    split.at(in, 0, &x, &y);
    _mm512_storeu_si512(v, x);
    _mm512_storeu_si512(u, y);
    split.at(in, n - 64, &x, &y);
    _mm512_storeu_si512(v + n - 64, x);
    _mm512_storeu_si512(u + n - 64, y);
}

// Runs of 128 pairs or more, every store of the loop on a whole 64-byte cache line of its plane (a store
// across two lines costs about twice one within a line, more than a load across two does). V's lines
// start at pair i; U's at pair i + s, s in 0 .. 63, so each U line takes the last 64 - s U bytes of one
// step and the first s of the next, joined by a third permute. The pieces before the first lines and
// after the last are stored unaligned over them (the same bytes twice): one step at pair 0, the first
// step's U bytes, the last step's U bytes and one step ending at pair n. While it lies inside the run,
// the input and both outputs 1024 pairs on are fetched ahead.
MSCALE_AVX512_VBMI void deinterleave_avx512_lines(const u8 *in, u8 *v, u8 *u, int64_t n) {
    constexpr int64_t kAhead = 1024;
    const avx512_split split;
    const auto line_off = [](const void *p) { return int64_t(reinterpret_cast<uintptr_t>(p) & 63u); };
    const int64_t i = (64 - line_off(v)) & 63, s = (64 - line_off(u + i)) & 63;
    // Byte t of a U line is byte s + t of (the previous step's U bytes, this step's).
    const __m512i join = _mm512_add_epi8(_mm512_load_si512(kBytes.seq), _mm512_set1_epi8(char(s)));
    __m512i x, y, prev;
    split.at(in, 0, &x, &y);
    _mm512_storeu_si512(v, x);
    _mm512_storeu_si512(u, y);
    split.at(in, i, &x, &prev);
    _mm512_store_si512(v + i, x);
    _mm512_storeu_si512(u + i, prev);
    int64_t p = i + 64;
    for (; p + 64 <= n; p += 64) {
        if (p + 64 + kAhead <= n) {
            _mm_prefetch(reinterpret_cast<const char *>(in + 2 * (p + kAhead)), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(in + 2 * (p + kAhead) + 64), _MM_HINT_T0);
            __builtin_prefetch(v + p + kAhead, 1, 3);
            __builtin_prefetch(u + p + kAhead, 1, 3);
        }
        split.at(in, p, &x, &y);
        _mm512_store_si512(v + p, x);
        _mm512_store_si512(u + p - 64 + s, _mm512_permutex2var_epi8(prev, join, y));
        prev = y;
    }
    _mm512_storeu_si512(u + p - 64, prev);
    split.at(in, n - 64, &x, &y);
    _mm512_storeu_si512(v + n - 64, x);
    _mm512_storeu_si512(u + n - 64, y);
}

// The reverse, 64 pairs per step: two two-source byte permutes weave 64 V and 64 U bytes into 128 output
// bytes.
struct avx512_weave {
    __m512i first, second;
    MSCALE_AVX512_VBMI avx512_weave()
        : first(_mm512_load_si512(kBytes.weave)), second(_mm512_add_epi8(first, _mm512_set1_epi8(32))) {}
    // Pairs p .. p + 63, stored on whole lines when `Lines` (out + 2p on a line).
    template <bool Lines>
    MSCALE_AVX512_VBMI void at(const u8 *v, const u8 *u, u8 *out, int64_t p) const {
        const __m512i a = _mm512_loadu_si512(v + p), b = _mm512_loadu_si512(u + p);
        const __m512i lo = _mm512_permutex2var_epi8(a, first, b), hi = _mm512_permutex2var_epi8(a, second, b);
        if constexpr (Lines) {
            _mm512_store_si512(out + 2 * p, lo);
            _mm512_store_si512(out + 2 * p + 64, hi);
        } else {
            _mm512_storeu_si512(out + 2 * p, lo);
            _mm512_storeu_si512(out + 2 * p + 64, hi);
        }
    }
};

// Runs of 128 pairs or more. On an even output address the loop's stores lie on whole output lines
// from pair i on; one unaligned step at pair 0 and one ending at pair n cover the rest (the same bytes
// twice). The inputs and the output 1024 pairs on are fetched ahead while that lies inside the run.
template <bool Lines>
MSCALE_AVX512_VBMI void interleave_avx512_run(const u8 *v, const u8 *u, u8 *out, int64_t n, int64_t i) {
    constexpr int64_t kAhead = 1024;
    const avx512_weave weave;
    weave.at<false>(v, u, out, 0);
    int64_t p = i;
    for (; p + 64 <= n; p += 64) {
        if (p + 64 + kAhead <= n) {
            _mm_prefetch(reinterpret_cast<const char *>(v + p + kAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(u + p + kAhead), _MM_HINT_T0);
            __builtin_prefetch(out + 2 * (p + kAhead), 1, 3);
            __builtin_prefetch(out + 2 * (p + kAhead) + 64, 1, 3);
        }
        weave.at<Lines>(v, u, out, p);
    }
    weave.at<false>(v, u, out, n - 64);
}

void interleave_avx512(const u8 *v, const u8 *u, u8 *out, int64_t n) {
    if (n < 128) return interleave_avx2(v, u, out, n);
    const unsigned off = unsigned(reinterpret_cast<uintptr_t>(out)) & 63u;
    if (off & 1) return interleave_avx512_run<false>(v, u, out, n, 0);
    interleave_avx512_run<true>(v, u, out, n, int64_t((64 - off) & 63) / 2);
}

void deinterleave_avx512(const u8 *in, u8 *v, u8 *u, int64_t n) {
    if (n >= 128) return deinterleave_avx512_lines(in, v, u, n);
    if (n >= 64) return deinterleave_avx512_short(in, v, u, n);
    deinterleave_body(in, v, u, n);
}

bool use_avx512vbmi() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has && accel_at_least(3);
}

#endif

void interleave_vu(const u8 *v, const u8 *u, u8 *out, int64_t n) {
#if defined(__x86_64__)
    if (use_avx512vbmi()) return interleave_avx512(v, u, out, n);
    if (use_avx2()) return interleave_avx2(v, u, out, n);
#endif
    interleave_body(v, u, out, n);
}

void deinterleave_vu(const u8 *in, u8 *v, u8 *u, int64_t n) {
#if defined(__x86_64__)
    if (use_avx512vbmi()) return deinterleave_avx512(in, v, u, n);
    if (use_avx2()) return deinterleave_avx2(in, v, u, n);
    if (accel_at_least(1)) return deinterleave_sse2(in, v, u, n);
#endif
    deinterleave_body(in, v, u, n);
}

#if defined(__x86_64__)
// Whether the processor has fast string moves (ERMS: cpuid leaf 7, EBX bit 9).
bool has_fast_string_moves() {
    static const bool has = [] {
        unsigned a, b, c, d;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b >> 9 & 1);
    }();
    return has;
}
#endif

// One block copy. A block larger than the core's own cache but below the size where the C
// library turns to streaming stores (a 720p or 1080p luma plane) is moved with `rep movsb` where
// the processor has fast string moves: there it beats the library's vector loop.
void copy_block(u8 *out, const u8 *in, size_t n) {
#if defined(__x86_64__)
    constexpr size_t kStringMoveMin = size_t{768} << 10, kStringMoveMax = size_t{3} << 20;
    if (n >= kStringMoveMin && n <= kStringMoveMax && accel_at_least(1) && has_fast_string_moves()) {
        asm volatile("rep movsb" : "+D"(out), "+S"(in), "+c"(n) : : "memory");
        return;
    }
#endif
    std::memcpy(out, in, n);
}

// Copies `rows` rows of `bytes` bytes; one block copy when both sides are contiguous.
void copy_rows(const u8 *in, int64_t in_step, u8 *out, int64_t out_step, int64_t bytes, int64_t rows) {
    if (in_step == bytes && out_step == bytes) {
        copy_block(out, in, size_t(bytes * rows));
        return;
    }
    for (int64_t y = 0; y < rows; ++y) std::memcpy(out + y * out_step, in + y * in_step, size_t(bytes));
}

// ---- RGB output packing ----------------------------------------------------------------------

enum class rgb_out { bgr24, rgb24, bgr565, rgba32, bgra32 };

bool rgb_kind(const len_str &t, rgb_out *k, int64_t *bpp) {
    if (type_is(t, "bgr/24"))
        *k = rgb_out::bgr24, *bpp = 3;
    else if (type_is(t, "rgb/24"))
        *k = rgb_out::rgb24, *bpp = 3;
    else if (type_is(t, "bgr/565"))
        *k = rgb_out::bgr565, *bpp = 2;
    else if (type_is(t, "rgba/32"))
        *k = rgb_out::rgba32, *bpp = 4;
    else if (type_is(t, "bgra/32"))
        *k = rgb_out::bgra32, *bpp = 4;
    else
        return false;
    return true;
}

inline void put_rgb(u8 *o, rgb_out k, u8 r, u8 g, u8 b) {
    switch (k) {
        case rgb_out::bgr24:
            o[0] = b, o[1] = g, o[2] = r;
            break;
        case rgb_out::rgb24:
            o[0] = r, o[1] = g, o[2] = b;
            break;
        case rgb_out::bgr565: {
            const unsigned w = unsigned(r >> 3) << 11 | unsigned(g >> 2) << 5 | unsigned(b >> 3);
            o[0] = u8(w & 0xff), o[1] = u8(w >> 8);
            break;
        }
        case rgb_out::rgba32:
            o[0] = r, o[1] = g, o[2] = b, o[3] = 255;
            break;
        case rgb_out::bgra32:
            o[0] = b, o[1] = g, o[2] = r, o[3] = 255;
            break;
    }
}

inline void yuv_pixel(const colour_tables &t, u8 *o, rgb_out k, int y, int u, int v) {
    put_rgb(o, k, t.clamp(y + t.rv[v]), t.clamp(y + t.gu[u] + t.gv[v]), t.clamp(y + t.bu[u]));
}

// Copies the three planes of a 4:2:0 picture; `swap_uv` reads the chroma planes exchanged.
int64_t copy_planar(scale_ctx *c, bool swap_uv) {
    if (!planes_at_least(c, 3, 3) || !sizes_equal(c)) return -1;
    const scale_image &s = c->src, &d = c->dst;
    for (int p = 0; p < 3; ++p) {
        const int sp = swap_uv && p ? 3 - p : p;
        const int64_t sh = p ? 1 : 0;
        const int64_t w = s.width >> sh, h = s.height >> sh;
        const int64_t sl = s.left >> sh, st = s.top >> sh, dl = d.left >> sh, dt = d.top >> sh;
        if (sl == 0 && dl == 0 && s.plane[sp].step == w && d.plane[p].step == w) {
            copy_block(row(d, p, dt), row(s, sp, st), size_t(w * h));
            continue;
        }
        for (int64_t y = 0; y < h; ++y)
            std::memcpy(row(d, p, dt + y) + dl, row(s, sp, st + y) + sl, size_t(w));
    }
    return 0;
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------------

bool scale__accel_set(bool on) {
    return g_accel.exchange(on ? 3 : 0) != 0;
}

int scale__accel_level_set(int level) {
    return g_accel.exchange(level < 0 ? 0 : level > 3 ? 3 : level);
}

int64_t scale_init(scale_ctx *ctx) {
    if (!ctx || ctx->src.width <= 0 || ctx->src.height <= 0 || ctx->dst.width <= 0 || ctx->dst.height <= 0 ||
        (ctx->src.width & 1) || (ctx->src.height & 1) || (ctx->dst.width & 1) || (ctx->dst.height & 1)) {
        log_ctx("scale_init", "failed with invalid param.", ctx, MLOG_AT);
        return -1;
    }
    const bool odd = quarter_turns(ctx->radians) & 1;
    const bool same = sizes_equal(ctx);
    const bool swapped = ctx->src.width == ctx->dst.height && ctx->src.height == ctx->dst.width;
    for (const table_row &r : kRows) {
        if (!type_is(ctx->src.type, r.src) || !type_is(ctx->dst.type, r.dst)) continue;
        if (ctx->radians < r.radians_min || ctx->radians > r.radians_max) continue;
        if (!r.zoom && !(odd ? swapped : same)) continue;
        ctx->converter = r.fn;
        std::memcpy(ctx->tag, kTag, 8);
        return 0;
    }
    return -2;
}

int64_t scale_transform(scale_ctx *ctx) {
    if (!ctx || std::memcmp(ctx->tag, kTag, 8) != 0 || !ctx->converter || !image_usable(ctx->src, false) ||
        !image_usable(ctx->dst, true)) {
        log_ctx("scale_transform", "failed with invalid param.", ctx, MLOG_AT);
        return -1;
    }
    return ctx->converter(ctx);
}

int64_t scale_uninit(scale_ctx *ctx) {
    if (!ctx) {
        log_ctx("scale_uninit", "invalid param.", ctx, MLOG_AT);
        return -1;
    }
    ctx->converter = nullptr;
    std::memset(ctx->tag, 0, sizeof ctx->tag);
    return 0;
}

// ---- converters without zoom -------------------------------------------------------------------

int64_t scale_copy_420p(scale_ctx *ctx) {
    return copy_planar(ctx, false);
}

int64_t scale_yv12_to_420p(scale_ctx *ctx) {
    return copy_planar(ctx, true);
}

int64_t scale_copy_bgr24(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 1, 1) || !sizes_equal(ctx)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    for (int64_t y = 0; y < s.height; ++y)
        std::memcpy(row(d, 0, d.top + y) + d.left * 3, row(s, 0, s.top + y) + s.left * 3,
                    size_t(s.width * 3));
    return 0;
}

int64_t scale_sp_to_420p(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 2, 3) || !sizes_equal(ctx)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    const bool full_chroma = type_is(s.type, "yuv/422sp");
    // A destination whose luma rectangle is the source's own (same first byte, same step: the
    // caller shares the plane) already holds its rows; only the chroma is split. (Copying a block
    // onto itself is not allowed for memcpy either.)
    const u8 *in_y = row(s, 0, s.top) + s.left;
    u8 *out_y = row(d, 0, d.top) + d.left;
    if (in_y != out_y || s.plane[0].step != d.plane[0].step)
        copy_rows(in_y, s.plane[0].step, out_y, d.plane[0].step, s.width, s.height);
    const int64_t cw = s.width / 2, ch = s.height / 2;
    // 4:2:2 has a chroma row per luma row: every other one is skipped.
    const u8 *in = (full_chroma ? row(s, 1, s.top) : row(s, 1, s.top / 2)) + (s.left / 2) * 2;
    const int64_t in_step = full_chroma ? 2 * s.plane[1].step : s.plane[1].step;
    u8 *v = row(d, 2, d.top / 2) + d.left / 2, *u = row(d, 1, d.top / 2) + d.left / 2;
    if (in_step == 2 * cw && d.plane[1].step == cw && d.plane[2].step == cw) {
        deinterleave_vu(in, v, u, cw * ch);  // rows back to back on both sides
        return 0;
    }
    for (int64_t k = 0; k < ch; ++k, in += in_step, v += d.plane[2].step, u += d.plane[1].step)
        deinterleave_vu(in, v, u, cw);
    return 0;
}

namespace {

// One row pair of packed 4:2:2: lumas at byte Y0 and Y1 of each 4-byte group, chroma at U and V.
template <int Y0, int Y1, int U, int V>
[[gnu::always_inline]] inline void packed_body(const u8 *__restrict a, const u8 *__restrict b,
                                               u8 *__restrict ya, u8 *__restrict yb, u8 *__restrict u,
                                               u8 *__restrict v, int64_t pairs) {
    for (int64_t i = 0; i < pairs; ++i) {
        ya[2 * i] = a[4 * i + Y0];
        ya[2 * i + 1] = a[4 * i + Y1];
        yb[2 * i] = b[4 * i + Y0];
        yb[2 * i + 1] = b[4 * i + Y1];
        u[i] = u8((a[4 * i + U] + b[4 * i + U]) >> 1);
        v[i] = u8((a[4 * i + V] + b[4 * i + V]) >> 1);
    }
}

#if defined(__x86_64__)
template <int Y0, int Y1, int U, int V>
__attribute__((target("avx2"))) void packed_avx2(const u8 *a, const u8 *b, u8 *ya, u8 *yb, u8 *u, u8 *v,
                                                 int64_t pairs) {
    packed_body<Y0, Y1, U, V>(a, b, ya, yb, u, v, pairs);
}
#endif

template <int Y0, int Y1, int U, int V>
void packed_rows(const u8 *a, const u8 *b, u8 *ya, u8 *yb, u8 *u, u8 *v, int64_t pairs) {
#if defined(__x86_64__)
    if (use_avx2()) return packed_avx2<Y0, Y1, U, V>(a, b, ya, yb, u, v, pairs);
#endif
    packed_body<Y0, Y1, U, V>(a, b, ya, yb, u, v, pairs);
}

}  // namespace

int64_t scale_packed422_to_420p(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 1, 3) || !sizes_equal(ctx) || ctx->src.type.len != 8) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    // Byte positions of the two lumas and of U and V from the four letters after "yuv/".
    int yo[2] = {-1, -1}, uo = -1, vo = -1, ny = 0;
    for (int i = 0; i < 4; ++i) {
        const int ch = std::tolower(static_cast<unsigned char>(s.type.data[4 + i]));
        if (ch == 'y' && ny < 2)
            yo[ny++] = i;
        else if (ch == 'u')
            uo = i;
        else if (ch == 'v')
            vo = i;
    }
    if (ny != 2 || uo < 0 || vo < 0) return -1;
    if (yo[0] + 2 != yo[1] || (yo[0] == 0 ? uo + vo != 4 : uo + vo != 2)) return -1;
    // Each byte order has its own loop with constant positions, which the compiler vectorises.
    void (*rows)(const u8 *, const u8 *, u8 *, u8 *, u8 *, u8 *, int64_t);
    if (yo[0] == 0 && yo[1] == 2)
        rows = uo == 1 ? packed_rows<0, 2, 1, 3> : packed_rows<0, 2, 3, 1>;
    else
        rows = uo == 0 ? packed_rows<1, 3, 0, 2> : packed_rows<1, 3, 2, 0>;
    const int64_t pairs = s.width / 2;
    for (int64_t y = 0; y < s.height; y += 2) {
        rows(row(s, 0, s.top + y) + s.left * 2, row(s, 0, s.top + y + 1) + s.left * 2,
             row(d, 0, d.top + y) + d.left, row(d, 0, d.top + y + 1) + d.left,
             row(d, 1, d.top / 2 + y / 2) + d.left / 2, row(d, 2, d.top / 2 + y / 2) + d.left / 2, pairs);
    }
    return 0;
}

namespace {

// Shared by the BGR and BGRA sources: `bpp` bytes per pixel with B, G, R first; with `blend`
// the fourth byte is alpha and the values are laid over what the destination holds.
int64_t rgb_to_420p(scale_ctx *ctx, int64_t bpp, bool blend) {
    if (!planes_at_least(ctx, 1, 3) || !sizes_equal(ctx)) return -1;
    const colour_tables &t = tables();
    const scale_image &s = ctx->src, &d = ctx->dst;
    for (int64_t y = 0; y < s.height; y += 2) {
        const u8 *in[2] = {row(s, 0, s.top + y) + s.left * bpp, row(s, 0, s.top + y + 1) + s.left * bpp};
        u8 *yo[2] = {row(d, 0, d.top + y) + d.left, row(d, 0, d.top + y + 1) + d.left};
        u8 *uo = row(d, 1, d.top / 2 + y / 2) + d.left / 2, *vo = row(d, 2, d.top / 2 + y / 2) + d.left / 2;
        for (int64_t x = 0; x < s.width; x += 2) {
            unsigned sr = 0, sg = 0, sb = 0, sa = 0;
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const u8 *p = in[j] + (x + i) * bpp;
                    const u8 b = p[0], g = p[1], r = p[2];
                    sr += r, sg += g, sb += b;
                    const unsigned yv = unsigned(t.y_r[r]) + t.y_g[g] + t.y_b[b];
                    u8 &out = yo[j][x + i];
                    if (blend) {
                        const unsigned a = p[3];
                        sa += a;
                        out = u8((out * (256 - a) + yv * a) >> 8);
                    } else {
                        out = u8(yv);
                    }
                }
            }
            const u8 u = u8(128 + t.u_r[sr >> 2] + t.u_g[sg >> 2] + (sb >> 3));
            const u8 v = u8(128 + t.v_g[sg >> 2] + t.v_b[sb >> 2] + (sr >> 3));
            u8 &uu = uo[x / 2], &vv = vo[x / 2];
            if (blend) {
                const unsigned a = sa >> 2;
                uu = u8((uu * (256 - a) + u * a) >> 8);
                vv = u8((vv * (256 - a) + v * a) >> 8);
            } else {
                uu = u;
                vv = v;
            }
        }
    }
    return 0;
}

}  // namespace

int64_t scale_bgr24_to_420p(scale_ctx *ctx) {
    return rgb_to_420p(ctx, 3, false);
}

int64_t scale_bgra32_blend_420p(scale_ctx *ctx) {
    return rgb_to_420p(ctx, 4, true);
}

namespace {

#if defined(__x86_64__)
// The colour tables as arithmetic: for c = u - 128 or v - 128 each table entry is
// sign(c) x ((|c| x K) >> 15), with K chosen so that this equals the truncated single-precision
// product for every |c| in 0..128 (checked against the tables by the tests over all u, v).
constexpr short kRv = short(45941 - 65536), kBu = short(58066 - 65536), kGu = 11274, kGv = 23396;

__attribute__((target("avx2"))) inline __m256i avx2_term(__m256i c, short k) {
    const __m256i m = _mm256_mulhi_epu16(_mm256_slli_epi16(_mm256_abs_epi16(c), 1), _mm256_set1_epi16(k));
    return _mm256_sign_epi16(m, c);
}

// 16 chroma offsets (in order) doubled to 32 pixels: the first and the second 16.
__attribute__((target("avx2"))) inline void avx2_dup(__m256i o, __m256i *first, __m256i *second) {
    const __m256i lo = _mm256_unpacklo_epi16(o, o), hi = _mm256_unpackhi_epi16(o, o);
    *first = _mm256_permute2x128_si256(lo, hi, 0x20);
    *second = _mm256_permute2x128_si256(lo, hi, 0x31);
}

__attribute__((target("avx2"))) inline void avx2_store16(u8 *o, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}

// 16 pixels of three 16-byte colour rows to 48 bytes of 3-byte pixels, c0 first in each.
__attribute__((target("avx2"))) inline void avx2_store3(u8 *o, __m128i c0, __m128i c1, __m128i c2) {
    const __m128i m00 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i m01 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i m02 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i m10 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i m11 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i m12 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i m20 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i m21 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i m22 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    avx2_store16(o, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, m00), _mm_shuffle_epi8(c1, m01)),
                                 _mm_shuffle_epi8(c2, m02)));
    avx2_store16(o + 16, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, m10), _mm_shuffle_epi8(c1, m11)),
                                      _mm_shuffle_epi8(c2, m12)));
    avx2_store16(o + 32, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, m20), _mm_shuffle_epi8(c1, m21)),
                                      _mm_shuffle_epi8(c2, m22)));
}

// 16 pixels of four 16-byte rows to 64 bytes of 4-byte pixels.
__attribute__((target("avx2"))) inline void avx2_store4(u8 *o, __m128i c0, __m128i c1, __m128i c2,
                                                        __m128i c3) {
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    avx2_store16(o, _mm_unpacklo_epi16(lo01, lo23));
    avx2_store16(o + 16, _mm_unpackhi_epi16(lo01, lo23));
    avx2_store16(o + 32, _mm_unpacklo_epi16(hi01, hi23));
    avx2_store16(o + 48, _mm_unpackhi_epi16(hi01, hi23));
}

__attribute__((target("avx2"))) inline __m256i avx2_clamp(__m256i v) {
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// 16 16-bit values saturated to bytes, in order.
__attribute__((target("avx2"))) inline __m128i avx2_bytes(__m256i v) {
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// 16 pixels with their R, G, B sums (16-bit, before clamping) written in format K.
template <rgb_out K>
__attribute__((target("avx2"))) inline void avx2_put16(u8 *o, __m256i r, __m256i g, __m256i b) {
    if (K == rgb_out::bgr565) {
        const __m256i w = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(avx2_clamp(r), _mm256_set1_epi16(0xF8)), 8),
                            _mm256_slli_epi16(_mm256_and_si256(avx2_clamp(g), _mm256_set1_epi16(0xFC)), 3)),
            _mm256_srli_epi16(avx2_clamp(b), 3));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), w);
        return;
    }
    const __m128i R = avx2_bytes(r), G = avx2_bytes(g), B = avx2_bytes(b), A = _mm_set1_epi8(-1);
    switch (K) {
        case rgb_out::bgr24:
            avx2_store3(o, B, G, R);
            break;
        case rgb_out::rgb24:
            avx2_store3(o, R, G, B);
            break;
        case rgb_out::rgba32:
            avx2_store4(o, R, G, B, A);
            break;
        default:
            avx2_store4(o, B, G, R, A);
            break;
    }
}

// Columns [0, n) of one row pair, n a multiple of 32, in format K (one loop per format: no
// choice of format per pixel).
template <rgb_out K>
__attribute__((target("avx2"))) void avx2_420p_to_rgb_rows(const u8 *const ys[2], const u8 *us, const u8 *vs,
                                                           u8 *const o[2], int64_t n) {
    constexpr int64_t bpp = K == rgb_out::bgr565 ? 2 : K == rgb_out::bgr24 || K == rgb_out::rgb24 ? 3 : 4;
    const __m256i k128 = _mm256_set1_epi16(128);
    for (int64_t x = 0; x < n; x += 32) {
        const __m256i u = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(us + x / 2))), k128);
        const __m256i v = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(vs + x / 2))), k128);
        __m256i rv[2], gs[2], bu[2];
        avx2_dup(avx2_term(v, kRv), &rv[0], &rv[1]);
        avx2_dup(avx2_term(u, kBu), &bu[0], &bu[1]);
        // gu and gv carry negative factors: G = Y - (|u| term) - (|v| term), each signed by its c.
        avx2_dup(_mm256_add_epi16(avx2_term(u, kGu), avx2_term(v, kGv)), &gs[0], &gs[1]);
        for (int j = 0; j < 2; ++j) {
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ys[j] + x));
            const __m256i yy[2] = {_mm256_cvtepu8_epi16(_mm256_castsi256_si128(y)),
                                   _mm256_cvtepu8_epi16(_mm256_extracti128_si256(y, 1))};
            for (int h = 0; h < 2; ++h)
                avx2_put16<K>(o[j] + (x + 16 * h) * bpp, _mm256_add_epi16(yy[h], rv[h]),
                              _mm256_sub_epi16(yy[h], gs[h]), _mm256_add_epi16(yy[h], bu[h]));
        }
    }
}

using avx2_rows_fn = void (*)(const u8 *const *, const u8 *, const u8 *, u8 *const *, int64_t);

avx2_rows_fn avx2_rows_for(rgb_out k) {
    switch (k) {
        case rgb_out::bgr24:
            return avx2_420p_to_rgb_rows<rgb_out::bgr24>;
        case rgb_out::rgb24:
            return avx2_420p_to_rgb_rows<rgb_out::rgb24>;
        case rgb_out::bgr565:
            return avx2_420p_to_rgb_rows<rgb_out::bgr565>;
        case rgb_out::rgba32:
            return avx2_420p_to_rgb_rows<rgb_out::rgba32>;
        default:
            return avx2_420p_to_rgb_rows<rgb_out::bgra32>;
    }
}
#endif

}  // namespace

int64_t scale_420p_to_rgb(scale_ctx *ctx) {
    rgb_out k;
    int64_t bpp;
    if (!planes_at_least(ctx, 3, 1) || !sizes_equal(ctx) || !rgb_kind(ctx->dst.type, &k, &bpp)) return -1;
    const colour_tables &t = tables();
    const scale_image &s = ctx->src, &d = ctx->dst;
    const int64_t fast = use_avx2() ? s.width & ~int64_t(31) : 0;
#if defined(__x86_64__)
    const avx2_rows_fn rows = fast ? avx2_rows_for(k) : nullptr;
#endif
    for (int64_t y = 0; y < s.height; y += 2) {
        const u8 *ys[2] = {row(s, 0, s.top + y) + s.left, row(s, 0, s.top + y + 1) + s.left};
        const u8 *us = row(s, 1, s.top / 2 + y / 2) + s.left / 2,
                 *vs = row(s, 2, s.top / 2 + y / 2) + s.left / 2;
        u8 *o[2] = {row(d, 0, d.top + y) + d.left * bpp, row(d, 0, d.top + y + 1) + d.left * bpp};
#if defined(__x86_64__)
        if (fast) rows(ys, us, vs, o, fast);
#endif
        for (int64_t x = fast; x < s.width; x += 2) {
            const int u = us[x / 2], v = vs[x / 2];
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) yuv_pixel(t, o[j] + (x + i) * bpp, k, ys[j][x + i], u, v);
        }
    }
    return 0;
}

int64_t scale_420sp_to_420p_rotate(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 2, 3)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    const int64_t q = quarter_turns(ctx->radians);
    if (q & 1 ? (s.width != d.height || s.height != d.width) : !sizes_equal(ctx)) return -1;
    // Source position of output (x, y) in a W x H source.
    auto from = [q](int64_t x, int64_t y, int64_t w, int64_t h, int64_t *sx, int64_t *sy) {
        switch (q) {
            case 1:
                *sx = y, *sy = h - 1 - x;
                break;
            case 2:
                *sx = w - 1 - x, *sy = h - 1 - y;
                break;
            case 3:
                *sx = w - 1 - y, *sy = x;
                break;
            default:
                *sx = x, *sy = y;
                break;
        }
    };
    int64_t sx, sy;
    for (int64_t y = 0; y < d.height; ++y) {
        u8 *out = row(d, 0, d.top + y) + d.left;
        for (int64_t x = 0; x < d.width; ++x) {
            from(x, y, s.width, s.height, &sx, &sy);
            out[x] = row(s, 0, s.top + sy)[s.left + sx];
        }
    }
    const int64_t sw = s.width / 2, sh = s.height / 2;
    for (int64_t y = 0; y < d.height / 2; ++y) {
        u8 *u = row(d, 1, d.top / 2 + y) + d.left / 2, *v = row(d, 2, d.top / 2 + y) + d.left / 2;
        for (int64_t x = 0; x < d.width / 2; ++x) {
            from(x, y, sw, sh, &sx, &sy);
            const u8 *pair = row(s, 1, s.top / 2 + sy) + (s.left / 2 + sx) * 2;
            v[x] = pair[0];
            u[x] = pair[1];
        }
    }
    return 0;
}

// ---- converters with zoom ----------------------------------------------------------------------

int64_t scale_420p_zoom(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 3, 3)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    for (int p = 0; p < 3; ++p) {
        const int sh = p ? 1 : 0;
        zoom_plane(view_of(s, p, 0, 1, s.left >> sh, s.top >> sh, s.width >> sh, s.height >> sh),
                   view_of(d, p, 0, 1, d.left >> sh, d.top >> sh, d.width >> sh, d.height >> sh));
    }
    return 0;
}

int64_t scale_sp_to_420p_zoom(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 2, 3)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    // A 4:2:2 source has as many chroma rows as luma rows.
    const bool full = type_is(s.type, "yuv/422sp");
    const int64_t ct = full ? s.top : s.top / 2, chh = full ? s.height : s.height / 2;
    zoom_plane(view_of(s, 0, 0, 1, s.left, s.top, s.width, s.height),
               view_of(d, 0, 0, 1, d.left, d.top, d.width, d.height));
    const plane_view dv[2] = {view_of(d, 1, 0, 1, d.left / 2, d.top / 2, d.width / 2, d.height / 2),
                              view_of(d, 2, 0, 1, d.left / 2, d.top / 2, d.width / 2, d.height / 2)};
    zoom_plane(view_of(s, 1, 1, 2, s.left / 2, ct, s.width / 2, chh), dv[0]);  // U: odd bytes
    zoom_plane(view_of(s, 1, 0, 2, s.left / 2, ct, s.width / 2, chh), dv[1]);  // V: even bytes
    return 0;
}

int64_t scale_420p_to_sp_zoom(scale_ctx *ctx) {
    if (!planes_at_least(ctx, 3, 2)) return -1;
    const scale_image &s = ctx->src, &d = ctx->dst;
    const bool full = type_is(d.type, "yuv/422sp");
    if (!full && sizes_equal(ctx)) {
        // Same size: the filter's fractions are all 0, so this is a copy of the luma and an
        // interleave of the chroma (V on even, U on odd bytes).
        copy_rows(row(s, 0, s.top) + s.left, s.plane[0].step, row(d, 0, d.top) + d.left, d.plane[0].step,
                  s.width, s.height);
        const int64_t cw = s.width / 2, ch = s.height / 2;
        const u8 *v = row(s, 2, s.top / 2) + s.left / 2, *u = row(s, 1, s.top / 2) + s.left / 2;
        u8 *out = row(d, 1, d.top / 2) + (d.left / 2) * 2;
        if (s.plane[1].step == cw && s.plane[2].step == cw && d.plane[1].step == 2 * cw) {
            interleave_vu(v, u, out, cw * ch);  // rows back to back on both sides
            return 0;
        }
        for (int64_t k = 0; k < ch; ++k, v += s.plane[2].step, u += s.plane[1].step, out += d.plane[1].step)
            interleave_vu(v, u, out, cw);
        return 0;
    }
    const int64_t ct = full ? d.top : d.top / 2, chh = full ? d.height : d.height / 2;
    zoom_plane(view_of(s, 0, 0, 1, s.left, s.top, s.width, s.height),
               view_of(d, 0, 0, 1, d.left, d.top, d.width, d.height));
    zoom_plane(view_of(s, 1, 0, 1, s.left / 2, s.top / 2, s.width / 2, s.height / 2),
               view_of(d, 1, 1, 2, d.left / 2, ct, d.width / 2, chh));  // U: odd bytes
    zoom_plane(view_of(s, 2, 0, 1, s.left / 2, s.top / 2, s.width / 2, s.height / 2),
               view_of(d, 1, 0, 2, d.left / 2, ct, d.width / 2, chh));  // V: even bytes
    return 0;
}

int64_t scale_420p_to_rgb_zoom(scale_ctx *ctx) {
    rgb_out k;
    int64_t bpp;
    if (!planes_at_least(ctx, 3, 1) || !rgb_kind(ctx->dst.type, &k, &bpp)) return -1;
    const colour_tables &t = tables();
    const scale_image &s = ctx->src, &d = ctx->dst;
    // Positions in 1/256 pixel, advancing by two half steps per output pixel.
    const int64_t sx = s.width * 128 / d.width, sy = s.height * 128 / d.height;
    for (int64_t r = 0; r < d.height; ++r) {
        const int64_t y = 2 * sy * r, ya = y >> 8, yb = (y + sy) >> 8, fy = (y + sy) & 255;
        const u8 *la = row(s, 0, s.top + ya) + s.left, *lb = row(s, 0, s.top + yb) + s.left;
        const u8 *us = row(s, 1, (s.top >> 1) + (y >> 9)) + (s.left >> 1);
        const u8 *vs = row(s, 2, (s.top >> 1) + (y >> 9)) + (s.left >> 1);
        u8 *out = row(d, 0, d.top + r) + d.left * bpp;
        for (int64_t c = 0; c < d.width; ++c) {
            const int64_t x = 2 * sx * c, xa = x >> 8, xb = (x + sx) >> 8;
            const int64_t a = la[xa];
            int64_t yv = a;
            if (yb != ya) {
                yv = (a * 4096 + (int64_t(lb[xb]) - a) * fy) >> 12;
            } else if ((x >> 9) != ((x + sx) >> 9) && xb != xa) {
                yv = (a * 4096 + (int64_t(la[xb]) - a) * fy) >> 12;
            }
            yuv_pixel(t, out + c * bpp, k, int(yv), us[x >> 9], vs[x >> 9]);
        }
    }
    return 0;
}
