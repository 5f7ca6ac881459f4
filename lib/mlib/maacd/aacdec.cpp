// AAC-LC bitstream syntax: stream headers (ADTS, ADIF), raw data blocks and their elements,
// individual channel streams down to the quantised spectrum. The signal-processing stages
// live in aacdec_dsp.cpp.
#include "maacd/aacdec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "maacd/aacdec_huff_tab.h"
#include "maacd/aacdec_internal.h"
#include "mcore/byte_order.h"

// Parses AAC-LC streams and drives each block through to 16-bit samples. aacdec_decode settles the
// container on the first call, reads an ADIF or ADTS header when one is due and hands the rest to
// decode_block, which walks the elements until the end marker. Each channel is parsed in a fixed
// order (window info, sections, scale factors, pulses, TNS, gain control, spectrum) into the work
// state, and the signal stages then run on it before the next element reuses the same slots.
// Header parsing must come first, because ws->sf_index selects the band tables. Huffman tables are
// shared by all handles and built once in aacdec_create.
const int aacdec__sample_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};
// Band counts per sample-rate index. The matching offset table holds one entry more, so band b
// spans offsets[b] to offsets[b + 1]: index 0 has 41 long bands and 42 offsets, the last being
// 1024. The checks of max_sfb against these counts keep the offset look-ups inside the tables.
const int aacdec__num_swb_long[12] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40};
const int aacdec__num_swb_short[12] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15};

// The offsets in these long and short tables are all multiples of 4. read_spectral depends on
// this: it writes four values per codeword in books 1 to 4 and tests for the end of the band only
// between codewords.
static const uint16_t kSwbL96[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,
                                   56,  64,  72,  80,  88,  96,  108, 120, 132, 144, 156, 172, 188, 212,
                                   240, 276, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024};
static const uint16_t kSwbL64[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                                   48,  52,  56,  64,  72,  80,  88,  100, 112, 124, 140, 156,
                                   172, 192, 216, 240, 268, 304, 344, 384, 424, 464, 504, 544,
                                   584, 624, 664, 704, 744, 784, 824, 864, 904, 944, 984, 1024};
static const uint16_t kSwbL48[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,
                                   64,  72,  80,  88,  96,  108, 120, 132, 144, 160, 176, 196, 216,
                                   240, 264, 292, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608,
                                   640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
static const uint16_t kSwbL32[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,
                                   64,  72,  80,  88,  96,  108, 120, 132, 144, 160, 176, 196, 216,
                                   240, 264, 292, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608,
                                   640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024};
static const uint16_t kSwbL24[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                                   52,  60,  68,  76,  84,  92,  100, 108, 116, 124, 136, 148,
                                   160, 172, 188, 204, 220, 240, 260, 284, 308, 336, 364, 396,
                                   432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024};
static const uint16_t kSwbL16[] = {0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  100, 112, 124,
                                   136, 148, 160, 172, 184, 196, 212, 228, 244, 260, 280, 300, 320, 344, 368,
                                   396, 424, 456, 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024};
static const uint16_t kSwbL8[] = {0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120, 132, 144, 156,
                                  172, 188, 204, 220, 236, 252, 268, 288, 308, 328, 348, 372, 396, 420,
                                  448, 476, 508, 544, 580, 620, 664, 712, 764, 820, 880, 944, 1024};
static const uint16_t kSwbS96[] = {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 92, 128};
static const uint16_t kSwbS48[] = {0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128};
static const uint16_t kSwbS24[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128};
static const uint16_t kSwbS16[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 60, 72, 88, 108, 128};
static const uint16_t kSwbS8[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 60, 72, 88, 108, 128};

const uint16_t *const aacdec__swb_offset_long[12] = {kSwbL96, kSwbL96, kSwbL64, kSwbL48, kSwbL48, kSwbL32,
                                                     kSwbL24, kSwbL24, kSwbL16, kSwbL16, kSwbL16, kSwbL8};
// The sharing differs from the long tables: index 2 (64000 Hz) has a long table of its own but
// uses the short bands of 96000 Hz.
const uint16_t *const aacdec__swb_offset_short[12] = {kSwbS96, kSwbS96, kSwbS96, kSwbS48, kSwbS48, kSwbS48,
                                                      kSwbS24, kSwbS24, kSwbS16, kSwbS16, kSwbS16, kSwbS8};

// Highest number of bands that carry a prediction flag, per sample-rate index. read_ics_info needs
// it to know how many bits to pass: at index 3 with max_sfb 49, 40 flags follow.
static const uint8_t kPredSfbMax[12] = {33, 33, 38, 40, 40, 40, 41, 41, 37, 37, 37, 34};
// Channel count by ADTS channel configuration; 7 stands for eight channels. Entry 0 is not looked
// up, since read_adts_header counts the channels of the block itself in that case.
static const int kChannelConfig[8] = {-1, 1, 2, 3, 4, 5, 6, 8};

namespace {

// The order is fixed by the format: decode_block compares these values with the 3-bit element id
// read from the stream.
enum { ID_SCE = 0, ID_CPE, ID_CCE, ID_LFE, ID_DSE, ID_PCE, ID_FIL, ID_END };
// FMT_UNKNOWN has to stay 0, because a new handle is zero-filled and the first aacdec_decode
// relies on that to detect the container.
enum { FMT_UNKNOWN = 0, FMT_ADTS = 1, FMT_ADIF = 2, FMT_RAW = 3 };

// Codewords grouped by length for decoding by peeking the next bits.
enum { kLutBits = 9 };

// Decoder for one code book. Codes up to kLutBits long come from lut; longer ones are found by
// binary search among the codes of one length. An entry of 0 can mean "longer" because a real
// entry has a length of at least 1 in its upper half.
struct huff_decoder {
    // Codes of up to kLutBits bits resolve in one look-up: (length << 16) | value, 0 for longer.
    uint32_t lut[1 << kLutBits];
    int maxlen;
    // start and count are indexed by code length (1 to 32) and delimit that length's run in codes
    // and values, which run in parallel: codes[i] decodes to values[i]. The 289 slots fit the
    // largest pair book, 17 * 17 values.
    int start[33];
    int count[33];
    uint32_t codes[289];
    uint16_t values[289];
};

// These serve to build g_spec_lut and g_spec_long; the spectrum itself is decoded through those
// two. Scale factors are decoded directly with g_sf_dec.
huff_decoder g_spec_dec[11];
huff_decoder g_sf_dec;

// Every codeword of the spectral books as one entry: the code length (bits 0-4), the count of
// sign bits that follow it (5-7: the unsigned books send one per non-zero magnitude), which
// values are not zero (8-11) and which are negative in a signed book (12-15), first value in the
// highest of the four bits, and the magnitudes: four of 4 bits in books 1-4 (bits 16-31, first
// value in the top nibble), two of 8 bits in the others (first value in bits 24-31).
uint32_t g_spec_entry[11][289];
// The entry of the code the next kLutBits bits start with. Where the codes are longer, the look-up
// holds instead the number of bits that tell them apart (bits 5-7, code length 0) and where
// their entries start in g_spec_long (bits 8-31), indexed by those bits after the first kLutBits.
uint32_t g_spec_lut[11][1 << kLutBits];
// One vector per book, holding the tables of all its long prefixes end to end. They are complete
// once build_huff returns, so read_spectral can keep a raw pointer into them.
std::vector<uint32_t> g_spec_long[11];
// The negative values of a codeword: by its non-zero mask and its sign bits (the first sign bit,
// the highest, belongs to the first non-zero value).
uint8_t g_sign_spread[16][16];
std::once_flag g_huff_once;

// Places the values by code length, sorts each length's run by code and fills the look-up. A
// length of 0 in src.bits matches no pass and so leaves that value out.
void build_dec(const aacdec_huff_source &src, huff_decoder *d) {
    std::memset(d, 0, sizeof(*d));
    int idx = 0;
    for (int len = 1; len <= 32; ++len) {
        d->start[len] = idx;
        for (int v = 0; v < src.count; ++v) {
            if (src.bits[v] != len) continue;
            d->codes[idx] = src.codes16 ? src.codes16[v] : src.codes32[v];
            d->values[idx] = static_cast<uint16_t>(v);
            ++idx;
            d->maxlen = len;
        }
        d->count[len] = idx - d->start[len];
        // huff_decode searches each run with lower_bound, so codes must ascend within a length.
        // Only values is sorted here; codes still has the source order and is rewritten from
        // values in the loop below.
        std::sort(d->values + d->start[len], d->values + idx, [&](uint16_t a, uint16_t b) {
            uint32_t ca = src.codes16 ? src.codes16[a] : src.codes32[a];
            uint32_t cb = src.codes16 ? src.codes16[b] : src.codes32[b];
            return ca < cb;
        });
        for (int i = d->start[len]; i < idx; ++i) {
            d->codes[i] = src.codes16 ? src.codes16[d->values[i]] : src.codes32[d->values[i]];
            if (len <= kLutBits) {
                // A short code owns every look-up index that starts with it. With kLutBits 9, the
                // 3-bit code 101 gives first = 5 << 6 = 320 and fills 320 to 383.
                uint32_t first = d->codes[i] << (kLutBits - len);
                for (uint32_t j = 0; j < (1u << (kLutBits - len)); ++j)
                    d->lut[first + j] = (static_cast<uint32_t>(len) << 16) | d->values[i];
            }
        }
    }
}

void build_huff() {
    // Must run before the loop below, which takes the short codes from the finished look-ups.
    for (int i = 0; i < 11; ++i) build_dec(aacdec__spectral_books[i], &g_spec_dec[i]);
    for (int cb = 1; cb <= 11; ++cb) {
        // Unsigned books store magnitudes and send the signs as separate bits after the codeword.
        // Books 1, 2, 5 and 6 are signed and have the sign within the value.
        const bool is_unsigned = cb == 3 || cb == 4 || cb >= 7;
        const aacdec_huff_source &book = aacdec__spectral_books[cb - 1];
        for (int idx = 0; idx < book.count; ++idx) {
            int v[4] = {0, 0, 0, 0}, n = 4;
            if (cb <= 4) {
                const int off = is_unsigned ? 0 : 1;
                // The index is a four-digit number in base 3, first value most significant. In
                // signed book 1, index 0 gives (-1, -1, -1, -1) and index 40 gives four zeros; in
                // an unsigned book the digits are the magnitudes.
                v[0] = idx / 27 - off;
                v[1] = (idx / 9) % 3 - off;
                v[2] = (idx / 3) % 3 - off;
                v[3] = idx % 3 - off;
            } else {
                // Pair books use a two-digit index in this base. Book 5 index 39 is 4 * 9 + 3,
                // giving (0, -1) after the offset of 4; book 11 index 275 is 16 * 17 + 3, giving
                // (16, 3), where 16 announces an escape.
                const int mod = cb <= 6 ? 9 : cb <= 8 ? 8 : cb <= 10 ? 13 : 17;
                const int off = cb <= 6 ? 4 : 0;
                v[0] = idx / mod - off;
                v[1] = idx % mod - off;
                n = 2;
            }
            uint32_t nonzero = 0, negative = 0, mags = 0;
            for (int i = 0; i < n; ++i) {
                // The masks are built by shifting, so a pair fills only the low two bits, first
                // value in bit 1. read_spectral therefore tests neg >> 3 for the first of four
                // values but neg >> 1 for the first of two.
                nonzero = nonzero << 1 | (v[i] != 0);
                negative = negative << 1 | (v[i] < 0);
                mags = mags << (n == 4 ? 4 : 8) | static_cast<uint32_t>(std::abs(v[i]));
            }
            const uint32_t signs = is_unsigned ? static_cast<uint32_t>(__builtin_popcount(nonzero)) : 0;
            g_spec_entry[cb - 1][idx] =
                book.bits[idx] | signs << 5 | nonzero << 8 | negative << 12 | mags << 16;
        }
        const huff_decoder &d = g_spec_dec[cb - 1];
        std::vector<uint32_t> &longer = g_spec_long[cb - 1];
        for (int i = 0; i < (1 << kLutBits); ++i) {
            if (d.lut[i]) {
                // Storing the whole entry instead of the value index saves read_spectral a second
                // table access for short codes.
                g_spec_lut[cb - 1][i] = g_spec_entry[cb - 1][d.lut[i] & 0xFFFF];
                continue;
            }
            // The codes this prefix starts: the longest sets the size of its table.
            int most = kLutBits;
            for (int idx = 0; idx < book.count; ++idx)
                if (book.bits[idx] > kLutBits &&
                    uint32_t{book.codes16[idx]} >> (book.bits[idx] - kLutBits) == uint32_t(i))
                    most = std::max(most, static_cast<int>(book.bits[idx]));
            // At most 7 for a 16-bit code, which is what the three bits at 5-7 can hold.
            const int extra = most - kLutBits;
            // An offset rather than a pointer, since the vector may move as later prefixes enlarge
            // it.
            const size_t at = longer.size();
            longer.resize(at + (size_t{1} << extra), 0);
            for (int idx = 0; idx < book.count; ++idx) {
                const int len = book.bits[idx];
                if (len <= kLutBits || uint32_t{book.codes16[idx]} >> (len - kLutBits) != uint32_t(i))
                    continue;
                // The bits after the common prefix pick the slot, and a code shorter than the
                // longest repeats over several. With most 14 and a 12-bit code whose tail is 101,
                // it fills slots 5 << 2 to that plus 3, so 20 to 23. Slots that no code reaches
                // stay 0, which read_spectral reports as a syntax error.
                const uint32_t tail = book.codes16[idx] & ((1u << (len - kLutBits)) - 1);
                for (uint32_t j = 0; j < (1u << (most - len)); ++j)
                    longer[at + (tail << (most - len) | j)] = g_spec_entry[cb - 1][idx];
            }
            g_spec_lut[cb - 1][i] = static_cast<uint32_t>(extra) << 5 | static_cast<uint32_t>(at) << 8;
        }
    }
    for (int mask = 0; mask < 16; ++mask)
        for (int bits = 0; bits < 16; ++bits) {
            int next = __builtin_popcount(mask) - 1;  // the sign bit of the next non-zero value
            // Sign bits are dealt out from the highest value down, skipping zeros. For mask 1010
            // and bits 01, the first non-zero value takes the 0 and the second the 1, giving 0010.
            // With mask 0 the starting index of -1 is not used.
            uint8_t neg = 0;
            for (int i = 3; i >= 0; --i)
                if (mask >> i & 1) neg |= static_cast<uint8_t>((bits >> next-- & 1) << i);
            g_sign_spread[mask][bits] = neg;
        }
    build_dec(aacdec__scale_factor_book, &g_sf_dec);
}

// Most-significant-bit-first reader that returns zero bits past the end of its data.
struct bit_reader {
    const uint8_t *data;
    int64_t nbits;
    // May move past nbits: reading does not fail, it yields zeros. Since parsing never moves back,
    // one overrun() check after a group of reads catches a shortage at any of them.
    int64_t pos;

    uint32_t show(int n) const {
        // With n equal to 0 the final shift would be by 64 bits, which is undefined. The result
        // holds at most 32 bits, so n must not exceed 32.
        if (n == 0) return 0;
        int64_t byte = pos >> 3;
        uint64_t acc = 0;
        int64_t nbytes = (nbits + 7) >> 3;
        // A single 8-byte load when all of it lies inside the data; near the end the bytes are
        // gathered one by one with zeros for those outside.
        if (byte >= 0 && byte + 8 <= nbytes) {
            acc = be_get64(data + byte);
        } else {
            for (int i = 0; i < 8; ++i) {
                acc <<= 8;
                if (byte + i >= 0 && byte + i < nbytes) acc |= data[byte + i];
            }
        }
        acc <<= (pos & 7);  // at least 57 valid bits at the top
        return static_cast<uint32_t>(acc >> (64 - n));
    }
    uint32_t read(int n) {
        uint32_t v = show(n);
        pos += n;
        return v;
    }
    void skip(int64_t n) { pos += n; }
    // Rounds up to a byte boundary counted from the start of data: 13 becomes 16, and 16 stays.
    void align() { pos = (pos + 7) & ~int64_t{7}; }
    bool overrun() const { return pos > nbits; }
};

// The spectral data's reader: a left-aligned 64-bit buffer topped up with whole bytes before
// every codeword, without a branch on how many bits are left (the load for the next top-up
// does not wait for the codes being read). Bytes past the end read as zeros.
struct bit_buffer {
    const uint8_t *data;
    int64_t nbytes;
    int64_t next;   // the byte that enters the buffer next
    uint64_t bits;  // the next unread bit at the top
    int count;      // valid bits at the top of `bits`

    // Takes over at the reader's bit position: it loads from the byte that contains it and drops
    // the bits already read. From position 13 it starts at byte 1 and consumes 5 bits. The reader
    // itself is not moved, so callers copy pos() back when they finish.
    explicit bit_buffer(const bit_reader &br)
        : data(br.data), nbytes((br.nbits + 7) >> 3), next(br.pos >> 3), bits(0), count(0) {
        refill();
        consume(static_cast<int>(br.pos & 7));
    }
    // At least 56 valid bits afterwards.
    void refill() {
        uint64_t w;
        if (next + 8 <= nbytes) {
            w = be_get64(data + next);
        } else {
            w = 0;
            for (int i = 0; i < 8; ++i) w = w << 8 | (next + i < nbytes ? data[next + i] : 0);
        }
        // Bits below the valid count may already hold the start of the byte at next, left from the
        // previous load. They are the same stream bits that are loaded again here, so the OR does
        // not disturb them.
        bits |= w >> count;
        // Advances by the whole bytes that fit. With 13 valid bits, (63 - 13) >> 3 is 6 bytes, and
        // 13 | 56 is 61, which equals 13 + 48. The two lines must agree, or pos() would drift from
        // the data.
        next += (63 - count) >> 3;
        count |= 56;
    }
    // n must not exceed the valid count, so each refill has to cover everything consumed before
    // the next one.
    void consume(int n) {
        bits <<= n;
        count -= n;
    }
    // Stream position of the next unread bit. After starting at bit 13, next is 8 and count is 51,
    // so 64 - 51 gives 13 again.
    int64_t pos() const { return next * 8 - count; }
};

// The value of the code at the top of b in book d, consumed; -1 when none matches.
int huff_decode(bit_buffer &b, const huff_decoder &d) {
    // Peeks without checking the number of valid bits, so the caller refills first. On failure
    // nothing is consumed.
    const uint32_t e = d.lut[b.bits >> (64 - kLutBits)];
    if (e) {
        b.consume(static_cast<int>(e >> 16));
        return static_cast<int>(e & 0xFFFF);
    }
    // Longer codes are tried length by length. As no code is the prefix of another, the first
    // match is the right one.
    for (int len = kLutBits + 1; len <= d.maxlen; ++len) {
        const int cnt = d.count[len];
        if (!cnt) continue;
        const uint32_t c = static_cast<uint32_t>(b.bits >> (64 - len));
        const uint32_t *first = d.codes + d.start[len];
        const uint32_t *it = std::lower_bound(first, first + cnt, c);
        if (it != first + cnt && *it == c) {
            b.consume(len);
            return d.values[it - d.codes];
        }
    }
    return -1;
}

}  // namespace

// Decoder state that outlives a call. The handle owns ws, allocated in aacdec_create and freed in
// aacdec_destroy; ws carries the tables' sample-rate index, the parsed channels and the ADTS
// channel memory.
struct aacdec_handle {
    aacdec_work_state *ws;
    // Points into ws->fill_bytes, so it must not be freed and its contents change with the next
    // fill element. fill_bit_offset keeps the bit position within a byte at which the payload
    // began in the stream.
    const uint8_t *fill_buf;
    int fill_bytes;
    int fill_bit_offset;
    int prev_ele_id;
    int curr_ele_id;
    int curr_inst_tag;
    // Set to 1 while a channel's stream is being read and cleared on success, so a failed parse
    // leaves the flag of that channel raised.
    int sb_deinterleave_req[2];
    // Raw blocks still to come under the current ADTS header; at 0 the next call looks for a new
    // header.
    int adts_blocks_left;
    int bit_rate;
    int n_channels;
    int sample_rate;
    int profile;
    int format;
    int sbr_enabled;
    int tns_used;
    int pns_used;
    int frame_count;
    int first_channel_only;  // each block gives its first channel's samples alone
};

namespace {

struct pce_info {
    int object_type;
    int sf_index;
    int channels;
    int num_cc;
};

// Reads a program config element, keeping the object type, the rate index and the channel total.
// The element must be parsed in full, even where its result is ignored, because that is the only
// way to reach what follows it.
int read_pce(bit_reader &br, pce_info *p) {
    br.read(4);
    p->object_type = br.read(2);
    p->sf_index = br.read(4);
    int nf = br.read(4), ns = br.read(4), nb = br.read(4), nl = br.read(2);
    int na = br.read(3), nc = br.read(4);
    if (br.read(1)) br.read(4);
    if (br.read(1)) br.read(4);
    if (br.read(1)) br.read(3);
    int ch = nf + ns + nb + nl;
    for (int i = 0; i < nf + ns + nb; ++i) {
        // Each front, side or back entry is one channel, plus one more when its flag marks it as a
        // pair. Two front entries of which one is a pair, with one LFE, give 2 + 1 + 1 = 4.
        ch += br.read(1);
        br.read(4);
    }
    br.skip(4 * (nl + na));
    br.skip(5 * nc);
    // The comment length starts on a byte boundary, so the alignment has to come between the
    // element lists and this read.
    br.align();
    int comment = br.read(8);
    br.skip(8 * comment);
    p->channels = ch;
    p->num_cc = nc;
    return br.overrun() ? AACDEC_ERR_UNDERFLOW : 0;
}

// Reads the window layout of one channel, or of both when they share a window. ws->sf_index must
// already be valid, as it picks the limits for max_sfb.
int read_ics_info(bit_reader &br, aacdec_work_state *ws, aacdec_ics_info *ics) {
    br.read(1);
    ics->window_sequence = br.read(2);
    ics->window_shape = br.read(1);
    if (ics->window_sequence == AACDEC_EIGHT_SHORT) {
        ics->max_sfb = br.read(4);
        ics->sf_grouping = br.read(7);
        ics->num_window_groups = 1;
        ics->window_group_len[0] = 1;
        for (int i = 0; i < 7; ++i) {
            // Seven flags for windows 1 to 7, first flag in the top bit: a one adds the window to
            // the current group, a zero opens a new one. 1100101 gives groups of 3, 1, 2 and 2
            // windows, which sum to 8.
            if (ics->sf_grouping & (1 << (6 - i))) {
                ics->window_group_len[ics->num_window_groups - 1]++;
            } else {
                ics->window_group_len[ics->num_window_groups++] = 1;
            }
        }
        if (ics->max_sfb > aacdec__num_swb_short[ws->sf_index]) return AACDEC_ERR_SYNTAX;
    } else {
        ics->max_sfb = br.read(6);
        ics->pred_present = br.read(1);
        // Prediction side information: an optional 5-bit reset group, then one flag per band up to
        // the limit for the rate. The flags are passed over so that the following fields are read
        // from the right place.
        if (ics->pred_present) {
            if (br.read(1)) br.read(5);
            br.skip(std::min(ics->max_sfb, static_cast<int>(kPredSfbMax[ws->sf_index])));
        }
        // A long window counts as one group of one window, so the parsing loops need no separate
        // case for it.
        ics->num_window_groups = 1;
        ics->window_group_len[0] = 1;
        if (ics->max_sfb > aacdec__num_swb_long[ws->sf_index]) return AACDEC_ERR_SYNTAX;
    }
    return br.overrun() ? AACDEC_ERR_UNDERFLOW : 0;
}

// Reads runs of bands that share a code book and spreads them into sfb_cb, one entry per band and
// group with a stride of max_sfb. The scale factor and spectrum readers use the same slot
// numbering.
int read_section_data(bit_reader &br, const aacdec_ics_info &ics, aacdec_channel *c) {
    int bits = ics.window_sequence == AACDEC_EIGHT_SHORT ? 3 : 5;
    uint32_t esc = (1u << bits) - 1;
    std::memset(c->sfb_cb, 0, sizeof(c->sfb_cb));
    for (int g = 0; g < ics.num_window_groups; ++g) {
        int k = 0;
        while (k < ics.max_sfb) {
            // A section may have length 0 and then does not advance k. The loop still ends on such
            // data, because every pass consumes bits and this check stops it.
            if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
            int cb = br.read(4);
            int len = 0;
            uint32_t inc;
            do {
                inc = br.read(bits);
                len += inc;
                if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
            } while (inc == esc);
            // Book 12 is reserved. The length test must precede the writes, since it keeps the run
            // inside this group's row.
            if (cb == 12 || k + len > ics.max_sfb) return AACDEC_ERR_SYNTAX;
            for (int i = 0; i < len; ++i) c->sfb_cb[g * ics.max_sfb + k + i] = static_cast<uint8_t>(cb);
            k += len;
        }
    }
    return 0;
}

// Turns differences into absolute values. Ordinary gains, intensity positions and noise energies
// each keep their own running value, which carries on across groups; the band's code book decides
// which one moves. A band with the zero book reads no bits.
int read_scale_factors(bit_reader &br, const aacdec_ics_info &ics, aacdec_channel *c, int global_gain) {
    int sf = global_gain, is_pos = 0, nrg = global_gain - 90;
    bool first_noise = true;
    bit_buffer b(br);
    for (int g = 0; g < ics.num_window_groups; ++g) {
        for (int sfb = 0; sfb < ics.max_sfb; ++sfb) {
            int slot = g * ics.max_sfb + sfb;
            int cb = c->sfb_cb[slot];
            int v = 0;
            b.refill();  // a code has at most 19 bits
            if (cb == AACDEC_ZERO_HCB) {
                v = 0;
            } else if (cb == AACDEC_INTENSITY_HCB || cb == AACDEC_INTENSITY_HCB2) {
                int d = huff_decode(b, g_sf_dec);
                if (d < 0) return AACDEC_ERR_SYNTAX;
                // The decoded index is a difference shifted by 60, here and in the other two
                // cases: index 62 means +2 and index 57 means -3.
                is_pos += d - 60;
                v = is_pos;
            } else if (cb == AACDEC_NOISE_HCB) {
                if (first_noise) {
                    // The first noise band sends a plain 9-bit number, centred on 256, instead of
                    // a Huffman code. With a global gain of 120 and a raw value of 270 the energy
                    // is 120 - 90 + 14 = 44; later noise bands add differences to it.
                    nrg += static_cast<int>(b.bits >> 55) - 256;
                    b.consume(9);
                    first_noise = false;
                } else {
                    int d = huff_decode(b, g_sf_dec);
                    if (d < 0) return AACDEC_ERR_SYNTAX;
                    nrg += d - 60;
                }
                v = nrg;
            } else {
                int d = huff_decode(b, g_sf_dec);
                if (d < 0) return AACDEC_ERR_SYNTAX;
                sf += d - 60;
                v = sf;
            }
            c->scale_factor[slot] = static_cast<int16_t>(v);
        }
    }
    // Hands the position back to the shared reader; the overrun test means nothing before this, as
    // br has not moved while b was reading.
    br.pos = b.pos();
    return br.overrun() ? AACDEC_ERR_UNDERFLOW : 0;
}

// Fields that the stream leaves out are not written, so the caller clears the structure
// beforehand. There is no error return: past the end the reads give zeros, the loops are bounded
// by their field widths, and read_channel_stream tests for the overrun.
void read_tns(bit_reader &br, const aacdec_ics_info &ics, aacdec_tns_info *t) {
    bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
    int nwin = is_short ? 8 : 1;
    for (int w = 0; w < nwin; ++w) {
        t->n_filt[w] = br.read(is_short ? 1 : 2);
        if (!t->n_filt[w]) continue;
        t->coef_res[w] = br.read(1);
        for (int f = 0; f < t->n_filt[w]; ++f) {
            aacdec_tns_filter &tf = t->filt[w][f];
            tf.length = br.read(is_short ? 4 : 6);
            tf.order = br.read(is_short ? 3 : 5);
            // A filter of order 0 ends here in the stream, without direction, compression flag or
            // coefficients.
            if (!tf.order) continue;
            tf.direction = br.read(1);
            tf.compress = br.read(1);
            // Coefficients take 2 to 4 bits: the resolution adds one and compression removes one.
            int nb = t->coef_res[w] + 3 - tf.compress;
            for (int i = 0; i < tf.order; ++i) {
                int v = br.read(nb);
                // Sign extension from nb bits. With nb 3, the value 6 has its top bit set and
                // becomes 6 - 8 = -2.
                if (v & (1 << (nb - 1))) v -= 1 << nb;
                tf.coef[i] = static_cast<int8_t>(v);
            }
        }
    }
}

// Steps over the gain control data without keeping any of it, so that the spectrum is read from
// its proper start. Only the width of the location field depends on the window sequence, and in
// some sequences it differs between the first window and the rest.
void read_gain_control(bit_reader &br, const aacdec_ics_info &ics) {
    int max_band = br.read(2);
    int wins, loc0, loc1;
    switch (ics.window_sequence) {
        case AACDEC_ONLY_LONG:
            wins = 1;
            loc0 = 5;
            loc1 = 5;
            break;
        case AACDEC_LONG_START:
            wins = 2;
            loc0 = 4;
            loc1 = 2;
            break;
        case AACDEC_EIGHT_SHORT:
            wins = 8;
            loc0 = 2;
            loc1 = 2;
            break;
        default:
            wins = 2;
            loc0 = 4;
            loc1 = 5;
            break;
    }
    // Band 0 carries no gain data, so a max_band of 0 reads nothing more.
    for (int bd = 1; bd <= max_band; ++bd) {
        for (int wd = 0; wd < wins; ++wd) {
            int adjust = br.read(3);
            // Each adjustment is a 4-bit level and a location. In the second window of a
            // long-start sequence, 3 adjustments take 3 * (4 + 2) = 18 bits.
            br.skip(static_cast<int64_t>(adjust) * (4 + (wd == 0 ? loc0 : loc1)));
        }
    }
}

// The value of an escape code's magnitude 16: a run of ones, a zero and that many plus four
// bits. -1 for a run longer than eight.
int read_escape(bit_buffer &b) {
    b.refill();
    // The count of leading ones is taken as leading zeros of the complement. The builtin is
    // undefined for 0, hence the separate case.
    const uint64_t zeros_first = ~b.bits;  // all ones (a run past the buffer) leaves nothing to count
    const int ones = zeros_first ? __builtin_clzll(zeros_first) : 64;
    if (ones > 8) return -1;
    b.consume(ones + 1);
    // A run of two ones is followed by 6 bits and gives 64 plus their value, so 64 to 127. The
    // limit of eight ones bounds the result at 4096 + 4095 = 8191 and the bits used at 21, well
    // within one refill.
    const int val = (1 << (ones + 4)) + static_cast<int>(b.bits >> (64 - (ones + 4)));
    b.consume(ones + 4);
    return val;
}

// Stands in for a dequantisation row when raw values are wanted: each magnitude maps to itself,
// and the loop below needs no second version.
const int32_t kIdentityRow[AACDEC_DEQUANT_ROW] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Negates without a branch: the mask is 0 or -1, and (v ^ -1) + 1 is -v. Only the lowest bit of
// neg counts, so callers may shift the sign mask down without clearing the rest.
inline int32_t negate_if(int32_t v, uint32_t neg) {
    const int32_t m = -static_cast<int32_t>(neg & 1);
    return (v ^ m) - m;
}

// The quantised spectrum, or (with `dequantize`) its inverse-quantised values straight away:
// each magnitude is looked up in the row of its band's scale factor.
int read_spectral(bit_reader &br, const aacdec_work_state *ws, const aacdec_ics_info &ics, aacdec_channel *c,
                  bool dequantize) {
    bool is_short = ics.window_sequence == AACDEC_EIGHT_SHORT;
    const uint16_t *swb =
        is_short ? aacdec__swb_offset_short[ws->sf_index] : aacdec__swb_offset_long[ws->sf_index];
    // Bands skipped below, and those from max_sfb upwards, are left at the zeros written here.
    std::memset(c->coef, 0, sizeof(c->coef));
    bit_buffer b(br);
    int32_t scratch[AACDEC_DEQUANT_ROW];
    int win = 0;
    for (int g = 0; g < ics.num_window_groups; ++g) {
        for (int sfb = 0; sfb < ics.max_sfb; ++sfb) {
            const int slot = g * ics.max_sfb + sfb;
            const int cb = c->sfb_cb[slot];
            // Books above the escape book mark noise and intensity bands, which have no codewords
            // in the spectrum. As book 12 was refused in read_section_data, cb - 1 stays within
            // the eleven spectral books.
            if (cb == AACDEC_ZERO_HCB || cb > AACDEC_ESC_HCB) continue;
            const int sf = c->scale_factor[slot];
            const int32_t *row = dequantize ? aacdec__dequant_row(sf, scratch) : kIdentityRow;
            const uint32_t *lut = g_spec_lut[cb - 1], *longer = g_spec_long[cb - 1].data();
            for (int wi = 0; wi < ics.window_group_len[g]; ++wi) {
                // Within a group the stream sends a band for all its windows before the next band.
                // Writing each window to its own 128 values puts them in window order at once:
                // after a first group of 3 windows, the second group starts at 384.
                int32_t *dst = c->coef + (is_short ? 128 * (win + wi) : 0);
                for (int k = swb[sfb]; k < swb[sfb + 1];) {
                    b.refill();
                    uint32_t e = lut[b.bits >> (64 - kLutBits)];
                    // A code length of 0 marks a prefix of longer codes. The entry then gives the
                    // number of further bits to look at and the start of their table.
                    if (!(e & 31)) {
                        const int extra = static_cast<int>(e >> 5 & 7);
                        e = longer[(e >> 8) + (b.bits << kLutBits >> (64 - extra))];
                        if (!e) return AACDEC_ERR_SYNTAX;
                    }
                    const int len = static_cast<int>(e & 31), nsign = static_cast<int>(e >> 5 & 7);
                    b.consume(len);
                    // Two shifts, because nsign can be 0 and a single shift by 64 would be
                    // undefined. With two sign bits the top four bits are taken and the lower two
                    // of them dropped.
                    const uint32_t signs = static_cast<uint32_t>(b.bits >> 60 >> (4 - nsign));
                    b.consume(nsign);
                    // Signed books have their signs in the entry and send none; unsigned books
                    // have zeros there and send sign bits. The OR serves both without testing the
                    // book.
                    const uint32_t neg = (e >> 12 & 15) | g_sign_spread[e >> 8 & 15][signs];
                    if (cb <= 4) {
                        dst[k] = negate_if(row[e >> 28], neg >> 3);
                        dst[k + 1] = negate_if(row[e >> 24 & 15], neg >> 2);
                        dst[k + 2] = negate_if(row[e >> 20 & 15], neg >> 1);
                        dst[k + 3] = negate_if(row[e >> 16 & 15], neg);
                        k += 4;
                        continue;
                    }
                    const uint32_t m0 = e >> 24, m1 = e >> 16 & 255;
                    if (cb == AACDEC_ESC_HCB && (m0 == 16 || m1 == 16)) {
                        int32_t v[2] = {row[m0], row[m1]};
                        const uint32_t m[2] = {m0, m1};
                        // When both values are escapes their codes follow in order, after the sign
                        // bits of the pair, so the signs must be consumed before this loop.
                        for (int i = 0; i < 2; ++i) {
                            if (m[i] != 16) continue;
                            const int val = read_escape(b);
                            if (val < 0) return AACDEC_ERR_SYNTAX;
                            v[i] = dequantize ? aacdec__dequant_value(val, sf) : val;
                        }
                        dst[k] = negate_if(v[0], neg >> 1);
                        dst[k + 1] = negate_if(v[1], neg);
                    } else {
                        dst[k] = negate_if(row[m0], neg >> 1);
                        dst[k + 1] = negate_if(row[m1], neg);
                    }
                    k += 2;
                }
            }
        }
        win += ics.window_group_len[g];
    }
    br.pos = b.pos();
    if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    // Pulses are corrections to quantised integers, which is why read_channel_stream asks for
    // undequantised values when they apply.
    if (!is_short && c->pulse.present) {
        // start_sfb is a 6-bit field and can exceed the band count. Such a value is turned into
        // 1024, which the test in the loop rejects, instead of reading past the offset table.
        int pos = c->pulse.start_sfb <= aacdec__num_swb_long[ws->sf_index] ? swb[c->pulse.start_sfb] : 1024;
        for (int i = 0; i < c->pulse.count; ++i) {
            // Offsets accumulate: from a band start of 40, offsets 3 and 5 hit positions 43 and
            // 48.
            pos += c->pulse.offset[i];
            if (pos >= 1024) return AACDEC_ERR_SYNTAX;
            // The amplitude increases the magnitude and keeps the sign: 3 with amplitude 2 becomes
            // 5, and -3 becomes -5. A zero counts as negative and becomes -2.
            if (c->coef[pos] > 0)
                c->coef[pos] += c->pulse.amp[i];
            else
                c->coef[pos] -= c->pulse.amp[i];
        }
    }
    return 0;
}

// Reads one channel into ws->ch[ch] in the order the stream prescribes. With a common window the
// caller must already have filled ws->ics[ch]; otherwise it is read here, after the global gain.
int read_channel_stream(bit_reader &br, aacdec_work_state *ws, int ch, bool common_window) {
    aacdec_channel *c = &ws->ch[ch];
    int gg = br.read(8);
    int r;
    if (!common_window && (r = read_ics_info(br, ws, &ws->ics[ch])) != 0) return r;
    const aacdec_ics_info &ics = ws->ics[ch];
    if ((r = read_section_data(br, ics, c)) != 0) return r;
    if ((r = read_scale_factors(br, ics, c, gg)) != 0) return r;
    // The pulse fields are read for any window sequence to keep the position right, but
    // read_spectral applies them to long windows only.
    c->pulse.present = br.read(1);
    if (c->pulse.present) {
        c->pulse.count = br.read(2) + 1;
        c->pulse.start_sfb = br.read(6);
        for (int i = 0; i < c->pulse.count; ++i) {
            c->pulse.offset[i] = br.read(5);
            c->pulse.amp[i] = br.read(4);
        }
    }
    // Clears the filters of the previous block, since read_tns leaves untouched whatever the
    // stream omits.
    std::memset(&c->tns, 0, sizeof(c->tns));
    c->tns.present = br.read(1);
    if (c->tns.present) read_tns(br, ics, &c->tns);
    c->gain_control_present = br.read(1);
    if (c->gain_control_present) read_gain_control(br, ics);
    if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    // Pulses add to the quantised values, so with pulses the inverse quantisation waits.
    c->dequantized = !(c->pulse.present && ics.window_sequence != AACDEC_EIGHT_SHORT);
    if ((r = read_spectral(br, ws, ics, c, c->dequantized != 0)) != 0) return r;
    // read_spectral has already written short windows in window order.
    c->deinterleave_required = 0;
    return 0;
}

// Decodes one raw data block. With count_only the stages are skipped and *total receives the
// channel count of the block's elements.
int decode_block(aacdec_handle *h, bit_reader &br, int16_t *out, bool count_only, int *total) {
    aacdec_work_state *ws = h->ws;
    int chans = 0;
    // -1 means no element yet, as 0 is a valid id and a valid tag.
    h->prev_ele_id = h->curr_ele_id = h->curr_inst_tag = -1;
    for (;;) {
        if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
        int id = br.read(3);
        h->prev_ele_id = h->curr_ele_id;
        h->curr_ele_id = id;
        if (id == ID_END) break;
        int r;
        switch (id) {
            case ID_SCE:
            case ID_LFE:
            case ID_CPE: {
                // Each element is parsed into slots 0 and 1 of the work state, whatever its output
                // channel. It must therefore be taken through all stages before the next element
                // overwrites them; chans + c is its place in the output.
                int nch = id == ID_CPE ? 2 : 1;
                h->curr_inst_tag = br.read(4);
                ws->common_window = 0;
                ws->ms_mask_present = 0;
                if (id == ID_CPE) {
                    ws->common_window = br.read(1);
                    if (ws->common_window) {
                        if ((r = read_ics_info(br, ws, &ws->ics[0])) != 0) return r;
                        // Both channels get the shared layout now, because read_channel_stream
                        // will not read one for them.
                        ws->ics[1] = ws->ics[0];
                        ws->ms_mask_present = br.read(2);
                        // Only the value 1 is followed by flags, one per band and group in the
                        // same slot order as sfb_cb.
                        if (ws->ms_mask_present == 1) {
                            const aacdec_ics_info &ics = ws->ics[0];
                            for (int i = 0; i < ics.num_window_groups * ics.max_sfb; ++i)
                                ws->ms_used[i] = static_cast<uint8_t>(br.read(1));
                        }
                    }
                }
                for (int c = 0; c < nch; ++c) {
                    h->sb_deinterleave_req[c] = 1;
                    if ((r = read_channel_stream(br, ws, c, ws->common_window != 0)) != 0) return r;
                    h->sb_deinterleave_req[c] = 0;
                }
                if (chans + nch > AACDEC_MAX_CHANNELS) return AACDEC_ERR_CHANNELS;
                // Samples of a channel beyond the configured count would fall outside the output.
                if (!count_only && chans + nch > h->n_channels) return AACDEC_ERR_CHANNELS;
                for (int c = 0; c < nch && !count_only; ++c)
                    if (aacdec__dequantize(ws, c) != 0) return AACDEC_ERR_DEQUANT;
                if (!count_only) {
                    // Both channels are dequantised before this, as the stereo stage works on the
                    // pair. Noise, TNS and the transform then follow per channel.
                    if (nch == 2 && aacdec__stereo(ws) != 0) return AACDEC_ERR_STEREO;
                    for (int c = 0; c < nch; ++c) {
                        // Noise runs for every channel: its generator is shared by all of them.
                        if (aacdec__pns(ws, c) != 0) return AACDEC_ERR_PNS;
                        // With the first channel alone the others end here, after their part in its
                        // stereo and noise; their filters and transforms would feed nothing.
                        if (!h->first_channel_only || chans + c == 0) {
                            if (aacdec__tns(ws, c) != 0) return AACDEC_ERR_TNS;
                            if (aacdec__imdct(ws, c, chans + c, out,
                                              h->first_channel_only ? 1 : h->n_channels) != 0)
                                return AACDEC_ERR_IMDCT;
                        }
                        if (ws->ch[c].pns_used) h->pns_used = 1;
                        if (ws->ch[c].tns.present) h->tns_used = 1;
                    }
                }
                chans += nch;
                break;
            }
            case ID_CCE:
                // Coupling channel elements are not supported and their length is not known without
                // decoding them, so the rest of the block cannot be found.
                return AACDEC_ERR_SYNTAX;
            case ID_DSE: {
                h->curr_inst_tag = br.read(4);
                int align = br.read(1);
                int cnt = br.read(8);
                // The second byte extends a full first one, so the count reaches 255 + 255 = 510.
                if (cnt == 255) cnt += br.read(8);
                if (align) br.align();
                // Tested before copying, so a count larger than the remaining data is refused
                // instead of being filled with zeros.
                if (br.pos + 8 * int64_t{cnt} > br.nbits) return AACDEC_ERR_UNDERFLOW;
                for (int i = 0; i < cnt; ++i) ws->dse_bytes[i] = static_cast<uint8_t>(br.read(8));
                ws->dse_len = cnt;
                break;
            }
            case ID_PCE: {
                pce_info p;
                // Parsed to get past it. The channel count of the handle stays as the header or
                // the raw parameters set it.
                if ((r = read_pce(br, &p)) != 0) return r;
                ws->pce_count = std::max(ws->pce_count, 1);
                break;
            }
            case ID_FIL: {
                int cnt = br.read(4);
                // The value 15 adds another byte less one: 15 followed by 3 gives 17 bytes, and
                // the maximum is 15 + 255 - 1 = 269.
                if (cnt == 15) cnt += static_cast<int>(br.read(8)) - 1;
                if (br.pos + 8 * int64_t{cnt} > br.nbits) return AACDEC_ERR_UNDERFLOW;
                h->fill_bit_offset = static_cast<int>(br.pos & 7);
                // Reading through the bit reader shifts the payload to byte boundaries in
                // ws->fill_bytes, wherever it began in the stream.
                for (int i = 0; i < cnt; ++i) ws->fill_bytes[i] = static_cast<uint8_t>(br.read(8));
                h->fill_buf = ws->fill_bytes;
                h->fill_bytes = cnt;
                h->curr_inst_tag = -1;
                break;
            }
        }
        if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    }
    // A block is padded to a whole byte, which lets aacdec_decode count its length in bytes.
    br.align();
    if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    *total = chans;
    return 0;
}

// Reads the header at the very start of a stream and leaves br at the first block. The handle is
// changed only after every check has passed, so a refused header leaves its settings as they were.
int read_adif_header(aacdec_handle *h, bit_reader &br) {
    if (br.read(8) != 'A' || br.read(8) != 'D' || br.read(8) != 'I' || br.read(8) != 'F')
        return AACDEC_ERR_ADIF_HEADER;
    if (br.read(1)) br.skip(72);
    br.read(1);
    br.read(1);
    int bs_type = br.read(1);
    br.read(23);
    int npce = br.read(4) + 1;
    int ch = 0, sf = -1, profile = 0;
    for (int i = 0; i < npce; ++i) {
        // The buffer fullness precedes every program config element of a constant-rate stream.
        if (bs_type == 0) br.read(20);
        pce_info p;
        if (read_pce(br, &p) != 0) return AACDEC_ERR_ADIF_HEADER;
        // Object type 1 is AAC-LC. The rate index must stay below 12, the size of all tables
        // indexed by it.
        if (p.object_type != 1 || p.num_cc != 0 || p.sf_index >= 12) return AACDEC_ERR_ADIF_HEADER;
        // The work state has a single rate index, so all programs must agree on it. Channel count
        // and profile come from the first program.
        if (sf >= 0 && p.sf_index != sf) return AACDEC_ERR_ADIF_HEADER;
        if (i == 0) {
            ch = p.channels;
            profile = p.object_type;
        }
        sf = p.sf_index;
    }
    br.align();
    if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    h->ws->pce_count = npce;
    h->ws->sf_index = sf;
    h->bit_rate = 0;
    h->n_channels = ch;
    h->sample_rate = aacdec__sample_rates[sf];
    h->profile = profile;
    h->sbr_enabled = 0;
    h->prev_ele_id = h->curr_ele_id = h->curr_inst_tag = -1;
    return 0;
}

// Reads the fixed 56 header bits, plus a 16-bit checksum when protection_absent is 0, and leaves
// br at the first raw block. The fields are judged after the overrun test, so a cut-off header
// counts as missing data and not as a bad one.
int read_adts_header(aacdec_handle *h, bit_reader &br, int16_t *scratch_out) {
    aacdec_work_state *ws = h->ws;
    if (br.read(12) != 0xFFF) return AACDEC_ERR_ADTS_HEADER;
    br.read(1);
    int layer = br.read(2);
    int protection_absent = br.read(1);
    int profile = br.read(2);
    int sf = br.read(4);
    br.read(1);
    int cfg = br.read(3);
    br.read(4);
    br.read(13);
    br.read(11);
    // The field holds the number of blocks less one, so a frame has 1 to 4.
    int blocks = br.read(2) + 1;
    if (!protection_absent) br.read(16);
    br.align();
    if (br.overrun()) return AACDEC_ERR_UNDERFLOW;
    if (layer != 0 || profile != 1 || sf >= 12 || cfg >= 8) return AACDEC_ERR_ADTS_HEADER;
    ws->sf_index = sf;
    h->bit_rate = 0;
    h->sample_rate = aacdec__sample_rates[sf];
    h->profile = 1;
    h->sbr_enabled = 0;
    h->prev_ele_id = h->curr_ele_id = h->curr_inst_tag = -1;
    if (cfg == 0) {
        if (!ws->implicit_map) {
            // Configuration 0 does not state the channels, so a copy of the reader runs through
            // the block just to count them and br stays at the block's start. This needs
            // ws->sf_index, set above. The result is kept in ws and reused for later headers of
            // this handle.
            bit_reader probe = br;
            int total = 0;
            int r = decode_block(h, probe, scratch_out, true, &total);
            if (r != 0 || total <= 0) return AACDEC_ERR_NO_CHANNEL_MAP;
            ws->implicit_map = 1;
            ws->implicit_channels = total;
        }
        h->n_channels = ws->implicit_channels;
    } else {
        h->n_channels = kChannelConfig[cfg];
    }
    // Remembered for aacdec_set_raw_params, which can take over the last known count.
    ws->last_adts_channels = h->n_channels;
    h->adts_blocks_left = blocks;
    return 0;
}

}  // namespace

// Returns null when either allocation fails, with nothing left behind. The zero fill matters: it
// sets the format to unknown and the pending block count to 0, so the first decode call begins
// with detection.
extern "C" aacdec_handle *aacdec_create(void) {
    aacdec_tables_init();
    // The Huffman tables are global and read-only afterwards; call_once lets several threads
    // create handles at the same time.
    std::call_once(g_huff_once, build_huff);
    auto *h = static_cast<aacdec_handle *>(std::calloc(1, sizeof(aacdec_handle)));
    if (!h) return nullptr;
    h->ws = static_cast<aacdec_work_state *>(std::calloc(1, sizeof(aacdec_work_state)));
    if (!h->ws) {
        std::free(h);
        return nullptr;
    }
    h->prev_ele_id = h->curr_ele_id = h->curr_inst_tag = -1;
    return h;
}

extern "C" void aacdec_destroy(aacdec_handle *h) {
    if (!h) return;
    std::free(h->ws);
    std::free(h);
}

// Switches the handle to headerless blocks. With copy_last, the channel count, rate and profile
// already known are kept; on a fresh handle that fails, as its profile is still 0. The format
// changes before the checks, so the handle is in raw mode even when an error is returned.
extern "C" int aacdec_set_raw_params(aacdec_handle *h, int copy_last, const aacdec_frame_info *info) {
    if (!h || !h->ws) return AACDEC_ERR_NULL;
    h->format = FMT_RAW;
    aacdec_work_state *ws = h->ws;
    int rc = 0;
    if (!copy_last) {
        if (!info) return AACDEC_ERR_NULL;
        h->profile = info->profile;
        ws->last_adts_channels = info->channels;
        int idx = -1;
        for (int i = 0; i < 12; ++i)
            if (aacdec__sample_rates[i] == info->core_sample_rate) idx = i;
        if (idx < 0)
            rc = AACDEC_ERR_SAMPLE_RATE;
        else
            ws->sf_index = idx;
    }
    // Runs for an unknown rate too: the old rate index is kept then, and the rate error is
    // reported before any profile error.
    h->n_channels = ws->last_adts_channels;
    h->sample_rate = aacdec__sample_rates[ws->sf_index];
    if (rc) return rc;
    if (h->profile != 1) return AACDEC_ERR_PROFILE;
    return 0;
}

// Decodes one block per call and writes interleaved samples. *buf and *bytes_left move only on
// success; on an error they keep their values, so the caller decides how to go on.
extern "C" int aacdec_decode(aacdec_handle *h, const uint8_t **buf, int32_t *bytes_left, int16_t *out) {
    if (!h || !h->ws) return AACDEC_ERR_NULL;
    if (!buf || !*buf || !bytes_left || !out || *bytes_left < 0) return AACDEC_ERR_UNDERFLOW;
    const uint8_t *p = *buf;
    int32_t left = *bytes_left;
    int32_t skipped = 0;
    bit_reader br{p, int64_t{left} * 8, 0};
    if (h->format == FMT_UNKNOWN) {
        if (left < 4) return AACDEC_ERR_UNDERFLOW;
        if (std::memcmp(p, "ADIF", 4) == 0) {
            int r = read_adif_header(h, br);
            // The format stays unknown after a bad ADIF header, so the next call tests the
            // container again.
            if (r != 0) return r;
            h->format = FMT_ADIF;
        } else {
            h->format = FMT_ADTS;
        }
    }
    // A header may cover several blocks: with three, the first call reads header and block, and
    // the next two go straight to their block.
    if (h->format == FMT_ADTS && h->adts_blocks_left == 0) {
        if (left < 2) return AACDEC_ERR_UNDERFLOW;
        int32_t i = 0;
        while (i < left - 1 && !(p[i] == 0xFF && p[i + 1] >= 0xF0)) ++i;
        // The sync pattern needs two bytes, so the last byte alone cannot match. Bytes before the
        // match are counted in skipped and are included in what the caller is told was used.
        if (i >= left - 1) return AACDEC_ERR_UNDERFLOW;
        skipped = i;
        br = bit_reader{p + i, int64_t{left - i} * 8, 0};
        int r = read_adts_header(h, br, out);
        if (r != 0) {
            h->adts_blocks_left = 0;
            return r;
        }
    }
    if (h->format == FMT_RAW) {
        h->prev_ele_id = h->curr_ele_id = h->curr_inst_tag = -1;
        h->bit_rate = 0;
        h->sbr_enabled = 0;
    }
    // The count comes from a header or from the caller. It has to be in range before decode_block,
    // which uses it as the spacing of the output samples.
    if (h->n_channels < 1 || h->n_channels > AACDEC_MAX_CHANNELS) {
        h->adts_blocks_left = 0;
        return AACDEC_ERR_CHANNELS;
    }
    h->tns_used = 0;
    h->pns_used = 0;
    int total = 0;
    int r = decode_block(h, br, out, false, &total);
    if (r != 0) {
        // Look for a fresh header next time instead of reading the rest of a bad frame as blocks.
        h->adts_blocks_left = 0;
        return r;
    }
    // Channels that the block did not carry are silent rather than stale.
    if (h->first_channel_only) {
        if (total == 0) std::memset(out, 0, AACDEC_BLOCK_SAMPLES * sizeof *out);
    } else {
        // Samples are interleaved, channel c at n * n_channels + c. If a stereo stream delivers a
        // block with one channel, total is 1 and every second sample is cleared.
        for (int c = total; c < h->n_channels; ++c)
            for (int n = 0; n < AACDEC_BLOCK_SAMPLES; ++n) out[n * h->n_channels + c] = 0;
    }
    if (h->format == FMT_ADTS) h->adts_blocks_left--;
    // Exact, because decode_block ends on a byte boundary.
    int32_t used = skipped + static_cast<int32_t>(br.pos >> 3);
    h->frame_count++;
    *buf = p + used;
    *bytes_left = left - used;
    return 0;
}

extern "C" int aacdec_set_first_channel_only(aacdec_handle *h) {
    if (!h || !h->ws) return AACDEC_ERR_NULL;
    // The other channels' overlap would be stale were they ever given again: before any block only.
    if (h->frame_count) return AACDEC_ERR_CHANNELS;
    h->first_channel_only = 1;
    return 0;
}

// Describes the state after the latest header or block. A null handle yields an all-zero
// structure.
extern "C" void aacdec_get_frame_info(aacdec_handle *h, aacdec_frame_info *info) {
    if (!info) return;
    std::memset(info, 0, sizeof(*info));
    if (!h) return;
    info->bit_rate = h->bit_rate;
    info->channels = h->n_channels;
    info->core_sample_rate = h->sample_rate;
    info->out_sample_rate = h->sbr_enabled ? 2 * h->sample_rate : h->sample_rate;
    info->bits_per_sample = 16;
    // Counts the samples of all channels given out together, so stereo reports 2 *
    // AACDEC_BLOCK_SAMPLES, and a handle limited to its first channel reports one block. The
    // channels field still holds the stream's own count.
    info->output_samples =
        (h->first_channel_only ? 1 : h->n_channels) * AACDEC_BLOCK_SAMPLES * (h->sbr_enabled ? 2 : 1);
    info->profile = h->profile;
    info->tns_used = h->tns_used;
    info->pns_used = h->pns_used;
}
