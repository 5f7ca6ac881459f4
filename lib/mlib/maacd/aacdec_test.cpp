/*
 * Tests the decoder at three levels: whole blocks and streams through the public calls, single
 * stages on a hand-filled working state, and the constant tables. Bitstreams are written field by
 * field with a bit_writer, then passed to aacdec_decode, and the result code, the bytes consumed
 * and the samples are compared with exact values or a floating-point reference. A handle carries
 * overlap, stream format and block position from one call to the next, so the order of decodes on
 * the same handle is part of several tests. Tests that call stages or tables directly run
 * aacdec_tables_init first.
 */
#include "maacd/aacdec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "maacd/aacdec_internal.h"
#include "maacd/aacdec_test_support.h"

using namespace aacdec_test;

namespace {

// Lets unique_ptr release a handle through aacdec_destroy, so a test that leaves early at a failed
// ASSERT still frees its decoder.
struct handle_deleter {
    void operator()(aacdec_handle *h) const { aacdec_destroy(h); }
};
using handle_ptr = std::unique_ptr<aacdec_handle, handle_deleter>;

// Returns a decoder already in raw-block mode, where channel count and rate come from the caller
// because a raw block carries neither. EXPECT is used because gtest's ASSERT macros need a
// function that returns void.
handle_ptr make_raw(int channels, int rate) {
    handle_ptr h(aacdec_create());
    aacdec_frame_info fi{};
    fi.channels = channels;
    fi.core_sample_rate = rate;
    fi.profile = 1;
    EXPECT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), 0);
    return h;
}

// Runs one aacdec_decode over the whole vector, working on local copies of pointer and length. The
// bytes left over are reported on failure too, which lets callers check that a failed call
// consumed nothing.
int decode(aacdec_handle *h, const std::vector<uint8_t> &data, std::vector<int16_t> *pcm,
           int32_t *left_out = nullptr) {
    const uint8_t *p = data.data();
    int32_t left = static_cast<int32_t>(data.size());
    // Room for six channels of 1024 samples, whatever the stream holds. The non-zero filler makes
    // a sample the decoder did not write show up in the tests that expect silence.
    pcm->assign(6 * 1024, 0x5555);
    int r = aacdec_decode(h, &p, &left, pcm->data());
    if (left_out) *left_out = left;
    return r;
}

const double kPi = 3.14159265358979323846;

}  // namespace

TEST(AacdecRaw, SilentBlockGivesZerosAndConsumesWholeBytes) {
    for (int channels : {1, 2}) {
        handle_ptr h = make_raw(channels, 16000);
        bit_writer w;
        if (channels == 1)
            put_silent_sce(w);
        else
            put_silent_cpe(w);
        put_end(w);
        // The count is taken before done() turns the bits into bytes, so it covers just the
        // written syntax. Rounded up to whole bytes it must equal what the decoder consumed.
        size_t bits = w.bits();
        std::vector<uint8_t> data = w.done();
        data.push_back(0xAB);  // the next block's first byte stays unread
        std::vector<int16_t> pcm;
        int32_t left = 0;
        ASSERT_EQ(decode(h.get(), data, &pcm, &left), 0);
        EXPECT_EQ(left, 1);
        EXPECT_EQ(static_cast<size_t>(data.size() - left), (bits + 7) / 8);
        for (int i = 0; i < channels * 1024; ++i) ASSERT_EQ(pcm[i], 0) << i;
    }
}

TEST(AacdecRaw, SetRawParamsResults) {
    handle_ptr h(aacdec_create());
    aacdec_frame_info fi{};
    fi.channels = 1;
    fi.core_sample_rate = 16000;
    fi.profile = 1;
    EXPECT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), 0);
    // One field at a time is made invalid and then put back, so each error code can be traced to a
    // single cause. 16001 Hz is next to a valid rate, which shows that rates are matched exactly
    // and not rounded.
    fi.core_sample_rate = 16001;
    EXPECT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), AACDEC_ERR_SAMPLE_RATE);
    fi.core_sample_rate = 16000;
    fi.profile = 2;
    EXPECT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), AACDEC_ERR_PROFILE);
    EXPECT_EQ(aacdec_set_raw_params(nullptr, 0, &fi), AACDEC_ERR_NULL);

    // Still in raw-block mode: a silent block that would not pass as ADTS decodes.
    fi.profile = 1;
    ASSERT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), 0);
    bit_writer w;
    put_silent_sce(w);
    put_end(w);
    std::vector<int16_t> pcm;
    EXPECT_EQ(decode(h.get(), w.done(), &pcm), 0);

    // Copy-last keeps the channel count and the rate of the earlier call.
    aacdec_frame_info other{};
    // These values differ from the active ones on purpose: if the call took them over, the queries
    // below would report 5 channels and 8000 Hz instead of 1 and 16000.
    other.channels = 5;
    other.core_sample_rate = 8000;
    EXPECT_EQ(aacdec_set_raw_params(h.get(), 1, &other), 0);
    aacdec_frame_info got{};
    aacdec_get_frame_info(h.get(), &got);
    EXPECT_EQ(got.channels, 1);
    EXPECT_EQ(got.core_sample_rate, 16000);
    EXPECT_EQ(got.out_sample_rate, 16000);
    EXPECT_EQ(got.output_samples, 1024);
    EXPECT_EQ(got.bits_per_sample, 16);
    EXPECT_EQ(got.profile, 1);

    // The struct still holds 1 channel and 16000 Hz from the query above, so the zeros expected
    // here prove that a null handle clears the result and does not just leave it alone.
    aacdec_get_frame_info(nullptr, &got);
    EXPECT_EQ(got.channels, 0);
    EXPECT_EQ(got.core_sample_rate, 0);
}

TEST(AacdecRaw, ChannelLimits) {
    {
        handle_ptr h(aacdec_create());
        aacdec_frame_info fi{};
        // Seven channels pass the parameter call and are refused only when a block is decoded,
        // even though this block carries a single channel.
        fi.channels = 7;
        fi.core_sample_rate = 48000;
        fi.profile = 1;
        EXPECT_EQ(aacdec_set_raw_params(h.get(), 0, &fi), 0);
        bit_writer w;
        put_silent_sce(w);
        put_end(w);
        std::vector<int16_t> pcm;
        EXPECT_EQ(decode(h.get(), w.done(), &pcm), AACDEC_ERR_CHANNELS);
    }
    // Six is the upper limit that works: two single elements and two pairs give 1 + 1 + 2 + 2
    // channels. The next block adds one more single element on the same decoder to step just over
    // it.
    handle_ptr h = make_raw(6, 48000);
    bit_writer w;
    put_silent_sce(w);
    put_silent_sce(w);
    put_silent_cpe(w);
    put_silent_cpe(w);
    put_end(w);
    std::vector<int16_t> pcm;
    EXPECT_EQ(decode(h.get(), w.done(), &pcm), 0);

    bit_writer w7;
    put_silent_sce(w7);
    put_silent_sce(w7);
    put_silent_cpe(w7);
    put_silent_cpe(w7);
    put_silent_sce(w7);
    put_end(w7);
    std::vector<uint8_t> seven = w7.done();
    // aacdec_decode is called directly here, because the decode() helper keeps its read pointer to
    // itself and this test has to look at the pointer after the failure.
    const uint8_t *p = seven.data();
    int32_t left = static_cast<int32_t>(seven.size());
    EXPECT_EQ(aacdec_decode(h.get(), &p, &left, pcm.data()), AACDEC_ERR_CHANNELS);
    EXPECT_EQ(p, seven.data());  // failure leaves the read position alone
    EXPECT_EQ(left, static_cast<int32_t>(seven.size()));

    // More channels in a block than configured would write outside the caller's buffer.
    handle_ptr mono = make_raw(1, 48000);
    bit_writer wc;
    put_silent_cpe(wc);
    put_end(wc);
    EXPECT_EQ(decode(mono.get(), wc.done(), &pcm), AACDEC_ERR_CHANNELS);

    // Channels that the block does not carry come out silent.
    handle_ptr stereo = make_raw(2, 48000);
    bit_writer ws1;
    put_silent_sce(ws1);
    put_end(ws1);
    ASSERT_EQ(decode(stereo.get(), ws1.done(), &pcm), 0);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(pcm[i], 0);
}

namespace {

// One codebook-11 band whose first value escapes with a prefix of `ones` one bits.
std::vector<uint8_t> escape_prefix_block(int ones) {
    // The fields up to the section data are element id 0 (single channel), a 4-bit tag and the
    // global gain. The scale-factor difference of 0 then makes the band use the gain of 100
    // itself.
    bit_writer w;
    w.put(0, 3);
    w.put(0, 4);
    w.put(100, 8);
    put_ics_long(w, 1);
    put_section_long(w, 11, 1);
    w.sf_diff(0);
    put_no_tools(w);
    // Codebook 11 codes pairs as first * 17 + second, so index 272 is the pair (16, 0). The value
    // 16 announces an escape, and only the non-zero first value has a sign bit.
    w.huff(aacdec__spectral_books[10], 16 * 17);
    w.put(0, 1);  // sign
    // An escape with N ones is followed by a zero and N + 4 bits, and stands for 2^(N + 4) plus
    // those bits. Eight ones reach 2^12 + 4095 = 8191, the largest magnitude of the inverse
    // quantisation; nine would start at 8192. The band's other three pairs are not written, as the
    // prefix alone must end the decode.
    for (int i = 0; i < ones; ++i) w.put(1, 1);
    w.put(0, 1);
    w.put(0, 16);
    put_end(w);
    return w.done();
}

}  // namespace

TEST(AacdecRaw, TruncatedAndMalformedBlocks) {
    // The builder is a plain function pointer, which works because the lambdas below capture
    // nothing. Each block is thus built only when its case runs.
    struct Case {
        const char *name;
        std::vector<uint8_t> (*make)();
        int expect;
    };
    const Case cases[] = {
        {"cut after element id",
         [] {
             // Three bits fill one byte at most, so the data ends inside the element's following
             // fields.
             bit_writer w;
             w.put(0, 3);
             return w.done();
         },
         AACDEC_ERR_UNDERFLOW},
        {"no end element",
         [] {
             // The element itself is complete and silent, yet the block must fail: a block counts
             // as finished only at its end element.
             bit_writer w;
             put_silent_sce(w);
             return w.done();
         },
         AACDEC_ERR_UNDERFLOW},
        {"max_sfb above the band count",
         [] {
             bit_writer w;
             w.put(0, 3);
             w.put(0, 4);
             w.put(100, 8);
             put_ics_long(w, 50);  // 16 kHz has 43 long bands
             put_no_tools(w);
             put_end(w);
             return w.done();
         },
         AACDEC_ERR_SYNTAX},
        {"section runs past max_sfb",
         [] {
             // One section claims 40 bands while max_sfb allows 2. The end of a section has to be
             // checked before its codebook is stored for the bands it covers.
             bit_writer w;
             w.put(0, 3);
             w.put(0, 4);
             w.put(100, 8);
             put_ics_long(w, 2);
             put_section_long(w, 1, 40);
             put_no_tools(w);
             put_end(w);
             return w.done();
         },
         AACDEC_ERR_SYNTAX},
        {"empty sections until the data ends",
         [] {
             // A section of length 0 does not bring the reader closer to max_sfb, so a loop that
             // waits only for the band count would not finish. Running out of data is what has to
             // stop it.
             bit_writer w;
             w.put(0, 3);
             w.put(0, 4);
             w.put(100, 8);
             put_ics_long(w, 2);
             for (int i = 0; i < 20; ++i) put_section_long(w, 1, 0);
             return w.done();
         },
         AACDEC_ERR_UNDERFLOW},
        {"reserved codebook",
         [] {
             // Codebook 12 lies in the gap between the escape book 11 and the noise book 13 and
             // has no meaning, so the section data is refused before any spectrum is read.
             bit_writer w;
             w.put(0, 3);
             w.put(0, 4);
             w.put(100, 8);
             put_ics_long(w, 1);
             put_section_long(w, 12, 1);
             put_end(w);
             return w.done();
         },
         AACDEC_ERR_SYNTAX},
        {"coupling channel element",
         [] {
             bit_writer w;
             w.put(2, 3);
             put_end(w);
             return w.done();
         },
         AACDEC_ERR_SYNTAX},
        // An escape's run of ones may hold eight at most, also where 64 and more follow.
        {"escape prefix of nine ones", [] { return escape_prefix_block(9); }, AACDEC_ERR_SYNTAX},
        {"escape prefix of seventy ones", [] { return escape_prefix_block(70); }, AACDEC_ERR_SYNTAX},
        {"fill element longer than the data",
         [] {
             // A 4-bit count of 15 means that a further byte extends it: 15 + 200 - 1 = 214 bytes
             // are announced, but just one follows.
             bit_writer w;
             w.put(6, 3);
             w.put(15, 4);
             w.put(200, 8);
             w.put(0, 8);
             return w.done();
         },
         AACDEC_ERR_UNDERFLOW},
    };
    for (const Case &c : cases) {
        // A fresh decoder for each case keeps state left by one failure from influencing the next
        // one.
        handle_ptr h = make_raw(1, 16000);
        std::vector<uint8_t> data = c.make();
        std::vector<int16_t> pcm;
        int32_t left = 0;
        EXPECT_EQ(decode(h.get(), data, &pcm, &left), c.expect) << c.name;
        // No byte may be consumed on an error, so the caller can choose for itself where to go on
        // reading.
        EXPECT_EQ(left, static_cast<int32_t>(data.size())) << c.name;
    }
}

namespace {

// A block with one coefficient q in band 0 (bin 0), decoded with codebook 11 and escapes.
std::vector<uint8_t> single_coef_block(int global_gain, bool escape21) {
    // Builds a mono block for 16 kHz whose only non-zero coefficient is 15 or 21, scaled by
    // global_gain. With one known bin the expected waveform can be written as a single cosine,
    // which reference_sample() does.
    bit_writer w;
    w.put(0, 3);
    w.put(0, 4);
    w.put(global_gain, 8);
    put_ics_long(w, 1);
    put_section_long(w, 11, 1);
    w.sf_diff(0);
    put_no_tools(w);
    const aacdec_huff_source &b = aacdec__spectral_books[10];
    // Band 0 at 16 kHz holds 8 coefficients: four pairs.
    w.huff(b, escape21 ? 16 * 17 : 15 * 17);
    w.put(0, 1);  // sign: positive
    if (escape21) {
        w.put(0, 1);  // no escape prefix ones
        w.put(5, 4);  // 2^4 + 5
    }
    // Index 0 is the pair (0, 0). These three pairs complete the 8 coefficients; without them the
    // reader would take the end element for spectral data.
    for (int i = 0; i < 3; ++i) w.huff(b, 0);
    put_end(w);
    return w.done();
}

// Float reference of the first and second block output of one coefficient at bin 0.
double reference_sample(double x0, int n) {
    // n in 0..2047 over the two blocks; sine window, only-long.
    double t = x0 / 1024.0 * std::cos(2 * kPi / 2048 * (n + 512.5) * 0.5);
    // The same sine formula gives the rising half for n below 1024 and the falling half above. The
    // first half is output with the block itself, the second waits in the overlap for the next
    // block.
    double win = std::sin((n + 0.5) * kPi / 2048);
    return t * win;
}

}  // namespace

TEST(AacdecRaw, EscapeValueDecodesTo21) {
    handle_ptr h = make_raw(1, 16000);
    std::vector<int16_t> pcm;
    // Gain 156 is 56 steps above the neutral 100, a factor of 2^14. So x0 is 21^(4/3) * 16384,
    // about 949000, and the waveform is about 927 times a windowed cosine: large enough to
    // measure, far from clipping.
    ASSERT_EQ(decode(h.get(), single_coef_block(156, true), &pcm), 0);
    double x0 = std::pow(21.0, 4.0 / 3.0) * std::pow(2.0, (156 - 100) / 4.0);
    double max_err = 0;
    // Comparing the first output with the bare rising half works only on a fresh decoder, whose
    // overlap is still zero. The limit of 1.01 leaves room for one step of rounding in the
    // fixed-point path.
    for (int n = 0; n < 1024; ++n) max_err = std::max(max_err, std::fabs(pcm[n] - reference_sample(x0, n)));
    EXPECT_LE(max_err, 1.01);
    // The overlap carries the falling half into the next block.
    bit_writer w;
    // A silent block adds nothing of its own, so what comes out is exactly the overlap stored by
    // the block before.
    put_silent_sce(w);
    put_end(w);
    ASSERT_EQ(decode(h.get(), w.done(), &pcm), 0);
    max_err = 0;
    for (int n = 0; n < 1024; ++n)
        max_err = std::max(max_err, std::fabs(pcm[n] - reference_sample(x0, 1024 + n)));
    EXPECT_LE(max_err, 1.01);
    // Amplitude check that the comparison above is not trivially met by zeros.
    int peak = 0;
    // pcm now holds the second block, whose expected peak is about 0.85 * 927, or roughly 790; 500
    // is passed comfortably while an all-zero output would fail.
    for (int n = 0; n < 1024; ++n) peak = std::max(peak, std::abs(static_cast<int>(pcm[n])));
    EXPECT_GT(peak, 500);
}

TEST(AacdecRaw, OutputSaturates) {
    handle_ptr h = make_raw(1, 16000);
    std::vector<int16_t> pcm;
    // Magnitude 15 at gain 250 is about 37 * 2^37.5, far more than 32 bits can hold, so both the
    // inverse quantisation and the 16-bit output have to clip here.
    ASSERT_EQ(decode(h.get(), single_coef_block(250, false), &pcm), 0);
    int hi = 0, lo = 0;
    // Inverse quantisation saturates at 2^31 - 1 with two fractional bits.
    double x0 = 2147483647.0 / 4;
    // The clipped coefficient gives a scale of 2^29 / 1024 = 524288. In this half the windowed
    // cosine runs from about -0.71 to +0.15, so the reference passes both 16-bit limits. Samples
    // whose reference lies within them are not compared.
    for (int n = 0; n < 1024; ++n) {
        double ref = reference_sample(x0, n);
        if (ref >= 32768) {
            EXPECT_EQ(pcm[n], 32767) << n;
            ++hi;
        } else if (ref < -32769) {
            EXPECT_EQ(pcm[n], -32768) << n;
            ++lo;
        }
    }
    // Without these counts the test would also pass if the reference hardly ever left the 16-bit
    // range.
    EXPECT_GT(hi, 100);
    EXPECT_GT(lo, 100);
}

TEST(AacdecStream, UnknownFormatNeedsFourBytes) {
    handle_ptr h(aacdec_create());
    // "ADI" could still become an ADIF header, so three bytes are too few to settle the format and
    // the answer is underflow, not a header error.
    std::vector<uint8_t> three = {'A', 'D', 'I'};
    std::vector<int16_t> pcm;
    EXPECT_EQ(decode(h.get(), three, &pcm), AACDEC_ERR_UNDERFLOW);
    handle_ptr none(aacdec_create());
    std::vector<uint8_t> junk(64, 0x12);
    EXPECT_EQ(decode(none.get(), junk, &pcm), AACDEC_ERR_UNDERFLOW);  // ADTS without sync word
    EXPECT_EQ(aacdec_decode(nullptr, nullptr, nullptr, nullptr), AACDEC_ERR_NULL);
}

namespace {

// Writes a program config element with one front element, which is a pair when front_cpe is 1. The
// side, back, LFE and data counts are zero and no mixdown is present. The field order and widths
// are those the decoder reads, so a change to one width shifts everything behind it.
void put_pce(bit_writer &w, int object_type, int sf_index, int front_cpe, int num_cc) {
    w.put(0, 4);
    w.put(object_type, 2);
    w.put(sf_index, 4);
    w.put(1, 4);  // front
    w.put(0, 4);
    w.put(0, 4);
    w.put(0, 2);
    w.put(0, 3);
    w.put(num_cc, 4);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.put(front_cpe, 1);
    w.put(0, 4);
    // Each coupling entry takes 5 bits and must follow the front entry. The alignment comes next,
    // then a zero length for the comment text.
    for (int i = 0; i < num_cc; ++i) w.put(0, 5);
    w.align();
    w.put(0, 8);
}

// Builds a complete ADIF stream: header, one config element and a silent pair. object_type and
// num_cc are the two fields the test varies to get a refused header.
std::vector<uint8_t> adif_stream(int object_type, int num_cc) {
    bit_writer w;
    for (char c : {'A', 'D', 'I', 'F'}) w.put(static_cast<uint8_t>(c), 8);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.put(1, 1);  // variable rate: no buffer fullness
    w.put(128000, 23);
    // The 4-bit field holds the number of config elements minus one, so 0 announces the single one
    // written next.
    w.put(0, 4);
    put_pce(w, object_type, 3, 1, num_cc);
    w.align();
    put_silent_cpe(w);
    put_end(w);
    return w.done();
}

}  // namespace

TEST(AacdecStream, AdifHeader) {
    handle_ptr h(aacdec_create());
    std::vector<int16_t> pcm;
    std::vector<uint8_t> s = adif_stream(1, 0);
    int32_t left = 0;
    ASSERT_EQ(decode(h.get(), s, &pcm, &left), 0);
    EXPECT_EQ(left, 0);
    aacdec_frame_info fi{};
    aacdec_get_frame_info(h.get(), &fi);
    EXPECT_EQ(fi.channels, 2);
    EXPECT_EQ(fi.core_sample_rate, 48000);
    // The header carries 128000, but the stream is marked as variable rate, so that figure is not
    // reported as the bit rate.
    EXPECT_EQ(fi.bit_rate, 0);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(pcm[i], 0);

    // Each variant breaks one thing in an otherwise good header: object type 0 in the first, one
    // coupling element in the second.
    for (auto bad : {adif_stream(0, 0), adif_stream(1, 1)}) {
        handle_ptr b(aacdec_create());
        EXPECT_EQ(decode(b.get(), bad, &pcm), AACDEC_ERR_ADIF_HEADER);
    }
}

namespace {

// Writes the 56 header bits, 7 bytes, and optionally the 16-bit CRC word. The tests depend on the
// 7 when they count consumed bytes.
void put_adts_header(bit_writer &w, int profile, int sf_index, int cfg, int blocks, int layer = 0,
                     bool crc = false) {
    w.put(0xFFF, 12);
    w.put(0, 1);
    w.put(layer, 2);
    // The bit says that protection is absent, so it is 1 without a CRC and 0 with one.
    w.put(crc ? 0 : 1, 1);
    w.put(profile, 2);
    w.put(sf_index, 4);
    w.put(0, 1);
    w.put(cfg, 3);
    w.put(0, 4);
    // The frame length stays 0. The tests that expect success with this header therefore also show
    // that the decoder finds the block ends from the syntax and not from this field.
    w.put(0, 13);
    w.put(0x7FF, 11);
    // The field stores the number of blocks minus one, so two bits cover 1 to 4 blocks per frame.
    w.put(blocks - 1, 2);
    if (crc) w.put(0xBEEF, 16);  // read, not verified
}

}  // namespace

TEST(AacdecStream, AdtsFrameWithThreeBlocks) {
    bit_writer w;
    w.put(0x00, 8);  // junk before the sync word is skipped
    put_adts_header(w, 1, 8, 1, 3);
    for (int i = 0; i < 3; ++i) {
        put_silent_sce(w);
        put_end(w);
        // Each block of the frame starts on a byte boundary, as each decode call consumes whole
        // bytes.
        w.align();
    }
    std::vector<uint8_t> data = w.done();
    handle_ptr h(aacdec_create());
    const uint8_t *p = data.data();
    int32_t left = static_cast<int32_t>(data.size());
    std::vector<int16_t> pcm(1024);
    std::vector<int32_t> consumed;
    for (int i = 0; i < 3; ++i) {
        int32_t before = left;
        ASSERT_EQ(aacdec_decode(h.get(), &p, &left, pcm.data()), 0) << i;
        consumed.push_back(before - left);
    }
    EXPECT_EQ(left, 0);
    // Only the first call pays for the junk byte and the 7-byte header; the later two continue
    // inside the frame and consume just their own block.
    EXPECT_EQ(consumed[0], 1 + 7 + consumed[1]);
    EXPECT_EQ(consumed[1], consumed[2]);
    aacdec_frame_info fi{};
    aacdec_get_frame_info(h.get(), &fi);
    EXPECT_EQ(fi.channels, 1);
    EXPECT_EQ(fi.core_sample_rate, 16000);
}

TEST(AacdecStream, AdtsHeaderChecks) {
    struct Case {
        int profile, sf, cfg, layer, expect;
    };
    // The first row is the valid base and each later one changes a single field: the profile, a
    // rate index just past the 12 known rates (0 to 11), the layer, and a channel configuration
    // above six channels.
    const Case cases[] = {
        {1, 8, 1, 0, 0},
        {0, 8, 1, 0, AACDEC_ERR_ADTS_HEADER},
        {1, 12, 1, 0, AACDEC_ERR_ADTS_HEADER},
        {1, 8, 1, 1, AACDEC_ERR_ADTS_HEADER},
        {1, 8, 7, 0, AACDEC_ERR_CHANNELS},  // 8 channels
    };
    for (const Case &c : cases) {
        bit_writer w;
        put_adts_header(w, c.profile, c.sf, c.cfg, 1, c.layer);
        put_silent_sce(w);
        put_end(w);
        handle_ptr h(aacdec_create());
        std::vector<int16_t> pcm;
        EXPECT_EQ(decode(h.get(), w.done(), &pcm), c.expect) << c.profile << " " << c.sf << " " << c.cfg;
    }
}

TEST(AacdecStream, AdtsImplicitChannelMap) {
    bit_writer w;
    // Channel configuration 0 names no layout, so the decoder has to derive it from the elements
    // in the block: one single and one pair give 3 channels.
    put_adts_header(w, 1, 3, 0, 1);
    put_silent_sce(w);
    put_silent_cpe(w);
    put_end(w);
    handle_ptr h(aacdec_create());
    std::vector<int16_t> pcm;
    ASSERT_EQ(decode(h.get(), w.done(), &pcm), 0);
    aacdec_frame_info fi{};
    aacdec_get_frame_info(h.get(), &fi);
    EXPECT_EQ(fi.channels, 3);

    // With configuration 0 and no channel element either, there is nothing to derive a layout
    // from, which has an error code of its own.
    bit_writer e;
    put_adts_header(e, 1, 3, 0, 1);
    put_end(e);
    handle_ptr h2(aacdec_create());
    EXPECT_EQ(decode(h2.get(), e.done(), &pcm), AACDEC_ERR_NO_CHANNEL_MAP);
}

// ---- signal-processing stages ----

TEST(AacdecTables, WindowsAndTwiddles) {
    aacdec_tables_init();
    const int32_t *sl = aacdec__table_sine_long();
    EXPECT_EQ(sl[0], static_cast<int32_t>(std::lround(std::sin(0.5 * kPi / 2048) * 2147483648.0)));
    // Each table stores pairs: the rising window value at i, then its mirror at 1023 - i. Even the
    // largest sine value fits a signed 32-bit number at scale 2^31: sin(1023.5 * pi / 2048) is
    // about 632 units below 2^31.
    EXPECT_EQ(sl[1], static_cast<int32_t>(std::lround(std::sin(1023.5 * kPi / 2048) * 2147483648.0)));
    // Princen-Bradley: w[n]^2 + w[n + N/2]^2 = 1 for every window, i.e. rise^2 + fall^2 = 1.
    struct W {
        const int32_t *tab;
        int len;
    };
    for (W w : {W{aacdec__table_sine_long(), 1024}, W{aacdec__table_sine_short(), 128},
                W{aacdec__table_kbd_long(), 1024}, W{aacdec__table_kbd_short(), 128}}) {
        // Pair i holds the two window values that meet in the overlap. Their squares must add up
        // to 1, or the overlapped halves would not restore the signal's level. The strict order of
        // the two also catches swapped entries.
        for (int i = 0; i < w.len / 2; ++i) {
            double a = w.tab[2 * i] / 2147483648.0, b = w.tab[2 * i + 1] / 2147483648.0;
            ASSERT_NEAR(a * a + b * b, 1.0, 1e-8) << w.len << " " << i;
            ASSERT_LT(a, b);
        }
    }
    // The KBD window is not the sine window.
    EXPECT_GT(std::abs(aacdec__table_kbd_long()[200] - aacdec__table_sine_long()[200]), 1000000);
    const int32_t *pre = aacdec__table_pretwiddle(128);
    double a = 0.25 * kPi / 128;
    // The scale is 2^30 because cos + sin can reach 1.414, which would overflow 32 bits at 2^31
    // but fits here.
    EXPECT_EQ(pre[0], static_cast<int32_t>(std::lround(-(std::cos(a) + std::sin(a)) * 1073741824.0)));
    EXPECT_EQ(pre[1], static_cast<int32_t>(std::lround(-std::sin(a) * 1073741824.0)));
    const int32_t *post = aacdec__table_posttwiddle();
    EXPECT_EQ(post[0], 1073741824);
    EXPECT_EQ(post[1], 0);
}

TEST(AacdecTables, DctMatchesFloatReference) {
    aacdec_tables_init();
    for (int n : {128, 1024}) {
        std::vector<int32_t> v(n);
        uint32_t seed = 7;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Wrapping unsigned arithmetic gives the same numbers on each run. The shift leaves 28
            // bits, so the values lie between -2^27 and 2^27 - 1.
            v[i] = static_cast<int32_t>(seed >> 4) - (1 << 27);
        }
        // The transform works in place, so the input has to be copied for the reference sum.
        std::vector<int32_t> in = v;
        aacdec__dct4(v.data(), n);
        double err = 0, sig = 0;
        for (int k = 0; k < n; ++k) {
            double s = 0;
            for (int i = 0; i < n; ++i) s += in[i] * std::cos(kPi / n * (k + 0.5) * (i + 0.5));
            // aacdec__dct4 returns the true DCT-IV divided by n / 2, that is by 64 or 512, and the
            // reference has to follow that scaling.
            s /= n / 2;
            err += (v[k] - s) * (v[k] - s);
            sig += s * s;
        }
        // 90 dB means the error energy is below one part in 10^9 of the signal. An exact match
        // would divide by zero and give infinity, which passes as well.
        EXPECT_GT(10 * std::log10(sig / err), 90) << n;
    }
}

namespace {

// Stage fixture: a long-window pair at 48 kHz with max_sfb 4 and a common window.
struct PairState {
    // The parentheses after the type zero the whole state, so tests set just the fields they need:
    // codebooks start as zero bands, and coefficients and overlap as silence.
    std::unique_ptr<aacdec_work_state> ws{new aacdec_work_state()};
    PairState() {
        aacdec_tables_init();
        ws->sf_index = 3;
        for (auto &ics : ws->ics) {
            ics.window_sequence = AACDEC_ONLY_LONG;
            ics.max_sfb = 4;
            ics.num_window_groups = 1;
            ics.window_group_len[0] = 1;
        }
        ws->common_window = 1;
    }
};

}  // namespace

TEST(AacdecStages, IntensityStereoSigns) {
    // One intensity band: codebook, M/S mode and bit, position, and the gain expected from left to
    // right. The size is 0.5^(pos / 4), so position 4 gives 0.5 and 8 gives 0.25.
    struct Case {
        int cb, ms_present, ms_bit, pos;
        double factor;
    };
    // Codebook 15 keeps the sign and 14 inverts it. A set M/S bit inverts once more in mode 1, so
    // book 14 with the bit gives +0.25. In mode 2 there is no such inversion, as the last row
    // shows.
    const Case cases[] = {
        {15, 0, 0, 0, 1.0},  {15, 0, 0, 4, 0.5},  {14, 0, 0, 4, -0.5},
        {14, 1, 1, 8, 0.25}, {15, 1, 1, 0, -1.0}, {15, 2, 0, 2, std::pow(2.0, -0.5)},
    };
    for (const Case &c : cases) {
        PairState s;
        for (int k = 0; k < 16; ++k) s.ws->ch[0].coef[k] = (k + 1) * 100000;
        s.ws->ch[0].sfb_cb[1] = 1;
        s.ws->ch[1].sfb_cb[1] = static_cast<uint8_t>(c.cb);
        s.ws->ch[1].scale_factor[1] = static_cast<int16_t>(c.pos);
        s.ws->ch[1].intensity_used = 1;
        s.ws->ms_mask_present = c.ms_present;
        s.ws->ms_used[1] = static_cast<uint8_t>(c.ms_bit);
        ASSERT_EQ(aacdec__stereo(s.ws.get()), 0);
        // Band 1 at 48 kHz is coefficients 4..7; the other bands stay untouched.
        for (int k = 4; k < 8; ++k)
            EXPECT_NEAR(s.ws->ch[1].coef[k], c.factor * s.ws->ch[0].coef[k], 2) << c.cb << " " << k;
        // Mode 2 treats all bands as M/S, so the right channel may receive values outside the
        // intensity band and the check for zeros does not apply.
        if (c.ms_present != 2) {
            EXPECT_EQ(s.ws->ch[1].coef[0], 0);
            EXPECT_EQ(s.ws->ch[1].coef[8], 0);
        }
    }
}

TEST(AacdecStages, MidSideSaturates) {
    PairState s;
    // Mode 2 needs no ms_used bits, so the fixture's zeroed array can stay as it is.
    s.ws->ms_mask_present = 2;
    for (int b = 0; b < 4; ++b) s.ws->ch[0].sfb_cb[b] = s.ws->ch[1].sfb_cb[b] = 1;
    s.ws->ch[0].coef[0] = 1000;
    s.ws->ch[1].coef[0] = 300;
    s.ws->ch[0].coef[1] = INT32_MAX;
    s.ws->ch[1].coef[1] = INT32_MAX;
    ASSERT_EQ(aacdec__stereo(s.ws.get()), 0);
    // Both results must come from the original pair, 1000 + 300 and 1000 - 300. If the left sum
    // were stored first and then reused, the right would become 1300 - 300 = 1000.
    EXPECT_EQ(s.ws->ch[0].coef[0], 1300);
    EXPECT_EQ(s.ws->ch[1].coef[0], 700);
    // The sum of two INT32_MAX values must stop at the limit instead of wrapping to a negative
    // number, while their difference is still exactly 0.
    EXPECT_EQ(s.ws->ch[0].coef[1], INT32_MAX);
    EXPECT_EQ(s.ws->ch[1].coef[1], 0);
}

TEST(AacdecStages, NoiseSubstitutionCorrelation) {
    for (int ms : {0, 2}) {
        PairState s;
        s.ws->ms_mask_present = ms;
        for (int c = 0; c < 2; ++c) {
            s.ws->ch[c].sfb_cb[2] = AACDEC_NOISE_HCB;
            s.ws->ch[c].scale_factor[2] = 40;
            s.ws->ch[c].pns_used = 1;
        }
        // The left channel has to run first, because it records the generator state of each noise
        // band that the right channel of an M/S band repeats.
        ASSERT_EQ(aacdec__pns(s.ws.get(), 0), 0);
        ASSERT_EQ(aacdec__pns(s.ws.get(), 1), 0);
        // Band 2 at 48 kHz: coefficients 8..11; energy 2^(40/4) x 4 (fractional bits) in total.
        double e0 = 0;
        bool same = true;
        for (int k = 8; k < 12; ++k) {
            e0 += static_cast<double>(s.ws->ch[0].coef[k]) * s.ws->ch[0].coef[k];
            same = same && s.ws->ch[0].coef[k] == s.ws->ch[1].coef[k];
        }
        // The root of the summed squares is 2^(40 / 4) = 1024, times 4 for the two fractional
        // bits: 4096. Since the whole band is normalised together, the check holds whatever random
        // values were drawn.
        EXPECT_NEAR(std::sqrt(e0), 1024.0 * 4, 8);
        // Equal noise is required for the M/S case and ruled out for the other, so a generator
        // that restarted for each channel would fail here.
        EXPECT_EQ(same, ms == 2) << ms;
        EXPECT_EQ(s.ws->ch[0].coef[12], 0);
    }
}

TEST(AacdecStages, ZeroSpectrumHasAllGuardBits) {
    PairState s;
    ASSERT_EQ(aacdec__dequantize(s.ws.get(), 0), 0);
    EXPECT_EQ(s.ws->ch[0].guard_bits, 31);
    // Filled with 7 so that an inverse transform that skips writing for a silent spectrum is
    // noticed.
    std::vector<int16_t> out(1024, 7);
    ASSERT_EQ(aacdec__imdct(s.ws.get(), 0, 0, out.data(), 1), 0);
    for (int v : out) ASSERT_EQ(v, 0);
    EXPECT_LT(aacdec__dequantize(nullptr, 0), 0);
    EXPECT_LT(aacdec__imdct(nullptr, 0, 0, out.data(), 1), 0);
}

TEST(AacdecStream, AdtsCrcWordIsSkipped) {
    bit_writer w;
    put_adts_header(w, 1, 8, 1, 1, 0, true);
    put_silent_sce(w);
    put_end(w);
    std::vector<uint8_t> data = w.done();
    handle_ptr h(aacdec_create());
    std::vector<int16_t> pcm;
    int32_t left = -1;
    ASSERT_EQ(decode(h.get(), data, &pcm, &left), 0);
    EXPECT_EQ(left, 0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(pcm[i], 0);
}

// A bad block in the middle of a multi-block frame must not leave the decoder expecting the
// frame's remaining blocks: the caller skips the frame and hands over the next header.
TEST(AacdecStream, FailedBlockResynchronisesOnTheNextHeader) {
    bit_writer bad;
    // The header announces two blocks, so after the first one the decoder still expects another
    // without a header.
    put_adts_header(bad, 1, 8, 1, 2);
    put_silent_sce(bad);
    put_end(bad);
    bad.align();
    bad.put(2, 3);  // coupling element: not decodable
    put_end(bad);
    std::vector<uint8_t> frame1 = bad.done();
    bit_writer good;
    put_adts_header(good, 1, 8, 1, 1);
    put_silent_sce(good);
    put_end(good);
    std::vector<uint8_t> frame2 = good.done();

    handle_ptr h(aacdec_create());
    std::vector<int16_t> pcm(1024);
    const uint8_t *p = frame1.data();
    int32_t left = static_cast<int32_t>(frame1.size());
    ASSERT_EQ(aacdec_decode(h.get(), &p, &left, pcm.data()), 0);
    ASSERT_EQ(aacdec_decode(h.get(), &p, &left, pcm.data()), AACDEC_ERR_SYNTAX);
    p = frame2.data();
    left = static_cast<int32_t>(frame2.size());
    EXPECT_EQ(aacdec_decode(h.get(), &p, &left, pcm.data()), 0);
    // The result code alone is not enough: a header starts with the bits 111, which is the id of
    // the end element, so a decoder still waiting for a raw block could stop after one byte.
    // Consuming the whole frame shows that the header was read as a header.
    EXPECT_EQ(left, 0);
}

// ---- codebooks ----

TEST(AacdecTables, CodebooksAreCompletePrefixCodes) {
    // Value counts of the spectral books 1..11 and of the scale-factor book.
    const int counts[12] = {81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289, 121};
    for (int b = 0; b < 12; ++b) {
        const aacdec_huff_source &book = b < 11 ? aacdec__spectral_books[b] : aacdec__scale_factor_book;
        ASSERT_EQ(book.count, counts[b]) << "book " << b + 1;
        std::vector<std::pair<uint32_t, int>> codes;  // (code, length)
        // A complete code sums to 2^32 in these units, one more than 32 bits can hold, so the sum
        // needs 64. A 1-bit code adds 2^31 and a 19-bit code 2^13.
        uint64_t kraft = 0;                           // in units of 2^-32
        for (int i = 0; i < book.count; ++i) {
            const uint32_t code = book.codes16 ? book.codes16[i] : book.codes32[i];
            const int len = book.bits[i];
            ASSERT_TRUE(len >= 1 && len <= 19) << "book " << b + 1 << " value " << i;
            // A codeword must not have bits above its length, or the shifted comparison in the
            // prefix check below would miss real collisions.
            ASSERT_LT(code, 1u << len) << "book " << b + 1 << " value " << i;
            codes.emplace_back(code, len);
            kraft += uint64_t{1} << (32 - len);
        }
        // Complete: the lengths fill the code space exactly (Kraft sum 1).
        EXPECT_EQ(kraft, uint64_t{1} << 32) << "book " << b + 1;
        // Prefix-free: no codeword starts another one.
        for (size_t i = 0; i < codes.size(); ++i)
            for (size_t j = 0; j < codes.size(); ++j) {
                // Only a code of equal or smaller length can start another. Equal lengths are kept
                // in: the shift is then 0 and the comparison finds duplicates.
                if (i == j || codes[i].second > codes[j].second) continue;
                const uint32_t head = codes[j].first >> (codes[j].second - codes[i].second);
                EXPECT_NE(head, codes[i].first)
                    << "book " << b + 1 << ": value " << i << " prefixes value " << j;
            }
    }
    // The shortest codes sit where the value is zero: the centre of the signed books and the
    // scale-factor difference 0.
    for (int b : {0, 1, 4, 5}) {
        const aacdec_huff_source &book = aacdec__spectral_books[b];
        // For three values per place the index of (0, 0, 0, 0) is 27 + 9 + 3 + 1 = 40, and for
        // pairs from -4 to 4 it is 4 * 9 + 4 = 40, which is 81 / 2 in both cases.
        const int zero = book.count / 2;
        for (int i = 0; i < book.count; ++i) EXPECT_LE(book.bits[zero], book.bits[i]) << "book " << b + 1;
    }
    EXPECT_EQ(aacdec__scale_factor_book.bits[60], 1);
}

// ---- processor-specific transform ----

namespace {

// A small repeatable generator that makes the test streams depend on the seed alone. next(n) gives
// 0 to n - 1 and needs n above 0. The low 8 bits are dropped because they repeat quickly in a
// generator of this kind.
struct rng32 {
    uint32_t x;
    uint32_t next(uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    }
};

// One SCE with a random codebook-11 spectrum (escapes included) over random bands, in window
// sequence `seq` with window shape `shape`. A `coherent` spectrum is all large positive values,
// whose transform peaks beyond the 32-bit range before the output scaling saturates it. With
// `noise` every other band is a noise band, its energy drifting from quiet to saturating.
void put_random_sce(bit_writer &w, rng32 &r, int sf_index, int seq, int shape, int gain, bool coherent,
                    bool noise = false) {
    const bool is_short = seq == AACDEC_EIGHT_SHORT;
    const int nswb = is_short ? aacdec__num_swb_short[sf_index] : aacdec__num_swb_long[sf_index];
    const uint16_t *swb = is_short ? aacdec__swb_offset_short[sf_index] : aacdec__swb_offset_long[sf_index];
    // At least one band is always coded. The upper limit is the band count for this rate and
    // window length, above which the decoder reports a syntax error.
    const int max_sfb = 1 + static_cast<int>(r.next(nswb));
    w.put(0, 3);
    w.put(0, 4);
    w.put(gain, 8);
    if (is_short) {
        w.put(0, 1);
        w.put(seq, 2);
        w.put(shape, 1);
        w.put(max_sfb, 4);
        w.put(0x7F, 7);  // one group of eight windows
    } else {
        put_ics_long(w, max_sfb, seq, shape);
    }
    // Odd bands become noise bands when noise is on. The section, scale-factor and spectrum loops
    // all ask this one function; if they disagreed, the block would no longer parse.
    auto is_noise = [noise](int b) { return noise && b % 2 == 1; };
    if (noise) {
        // Codebooks alternate from band to band, so each band gets its own section of length 1.
        // The length field has 3 bits for short windows and 5 for long ones.
        for (int b = 0; b < max_sfb; ++b) {
            w.put(is_noise(b) ? AACDEC_NOISE_HCB : 11, 4);
            w.put(1, is_short ? 3 : 5);
        }
    } else if (is_short) {
        w.put(11, 4);
        int n = max_sfb;
        // In the 3-bit length field 7 means seven bands and more to come. Nine bands are written
        // as 7, 2, and exactly seven as 7, 0, so the closing field is needed even when it is zero.
        for (; n >= 7; n -= 7) w.put(7, 3);
        w.put(n, 3);
    } else {
        put_section_long(w, 11, max_sfb);
    }
    bool first_noise = true;
    for (int b = 0; b < max_sfb; ++b) {
        if (!is_noise(b)) {
            // One band in four changes the scale factor by -4 to 4, the others keep it.
            w.sf_diff(r.next(4) == 0 ? static_cast<int>(r.next(9)) - 4 : 0);
        } else if (first_noise) {
            // The first noise energy is a plain 9-bit number around 256, here 236 to 276, while
            // later ones are Huffman-coded differences. They form a chain of their own, apart from
            // the scale factors of the other bands.
            w.put(256 + static_cast<int>(r.next(41)) - 20, 9);
            first_noise = false;
        } else {
            // Differences run from -4 to 8, about +2 on average, so the noise grows louder towards
            // the higher bands.
            w.sf_diff(static_cast<int>(r.next(13)) - 4);
        }
    }
    put_no_tools(w);
    const aacdec_huff_source &book = aacdec__spectral_books[10];
    const int windows = is_short ? 8 : 1;
    // The order is band, then window, then coefficient, since the eight short windows form one
    // group and their copies of a band are sent together. Noise bands have no spectral data and
    // are skipped.
    for (int b = 0; b < max_sfb; ++b)
        for (int win = 0; win < windows && !is_noise(b); ++win)
            for (int k = swb[b]; k < swb[b + 1]; k += 2) {
                int v[2];
                for (int &x : v)
                    x = r.next(3) == 0 ? static_cast<int>(r.next(17)) : static_cast<int>(r.next(3));
                // Escapes in both places with positive signs and two prefix ones give values from
                // 64 to 127 throughout, which makes the contributions add up at the peak.
                if (coherent) v[0] = v[1] = 16;
                w.huff(book, v[0] * 17 + v[1]);
                // Both sign bits come before the first escape, and a zero has none. Mixing this
                // order up would shift all bits that follow.
                for (int x : v)
                    if (x) w.put(coherent ? 0 : r.next(2), 1);
                for (int x : v)
                    if (x == 16) {
                        const int ones = coherent ? 2 : static_cast<int>(r.next(3));
                        for (int i = 0; i < ones; ++i) w.put(1, 1);
                        w.put(0, 1);
                        // The number of extra bits grows with the prefix: no ones gives 4 bits and
                        // 16 to 31, two ones give 6 bits and 64 to 127.
                        w.put(r.next(1u << (ones + 4)), ones + 4);
                    }
            }
}

// A stream of raw blocks with every window sequence and shape in random order, on `channels`
// SCEs per block; some blocks loud enough to saturate, and runs of three coherent ones whose
// overlapping halves add up beyond 32 bits.
std::vector<std::vector<uint8_t>> random_blocks(int sf_index, int channels, uint32_t seed, bool noise) {
    rng32 r{seed};
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < 40; ++i) {
        bit_writer w;
        for (int c = 0; c < channels; ++c) {
            // One element in five is loud with a gain of 200 to 255, the rest lie between 80 and
            // 159, so the stream meets quiet and clipping output alike.
            const int gain =
                r.next(5) == 0 ? 200 + static_cast<int>(r.next(56)) : 80 + static_cast<int>(r.next(80));
            put_random_sce(w, r, sf_index, static_cast<int>(r.next(4)), static_cast<int>(r.next(2)), gain,
                           i % 10 >= 7, noise);
        }
        put_end(w);
        blocks.push_back(w.done());
    }
    return blocks;
}

// Decodes the blocks in order on a new decoder, so overlap and noise generator start out the same
// for both runs being compared.
std::vector<int16_t> decode_all(const std::vector<std::vector<uint8_t>> &blocks, int channels, int rate) {
    handle_ptr h = make_raw(channels, rate);
    std::vector<int16_t> all, pcm;
    for (const auto &b : blocks) {
        EXPECT_EQ(decode(h.get(), b, &pcm), 0);
        // Only the configured channels are kept; the rest of the buffer is the filler from
        // decode().
        all.insert(all.end(), pcm.begin(), pcm.begin() + channels * 1024);
    }
    return all;
}

}  // namespace

TEST(AacdecAccel, ProcessorPathGivesThePortableSamples) {
    // sf_index and rate must name the same frequency: the first picks the band tables used to
    // write the blocks, the second those used to read them.
    struct stream {
        int sf_index, rate, channels;
        bool noise = false;
    };
    // Noise bands too: the generator, its energy and the scaling (saturating or not) have their
    // own vector code.
    for (stream s : {stream{4, 44100, 1}, stream{4, 44100, 2}, stream{11, 8000, 2}, stream{3, 48000, 6},
                     stream{4, 44100, 1, true}, stream{11, 8000, 2, true}}) {
        // The blocks are built once and decoded twice, so a difference in the samples can come
        // only from the decoding path.
        const auto blocks = random_blocks(s.sf_index, s.channels, 17u + s.channels, s.noise);
        // The switch outlives this test, so its earlier setting is kept and put back. On a
        // processor without the special paths both runs use the portable code and agree trivially.
        const bool was = aacdec__accel_set(true);
        const std::vector<int16_t> fast = decode_all(blocks, s.channels, s.rate);
        aacdec__accel_set(false);
        const std::vector<int16_t> slow = decode_all(blocks, s.channels, s.rate);
        aacdec__accel_set(was);
        ASSERT_EQ(fast.size(), slow.size());
        size_t differ = 0, loud = 0;
        for (size_t i = 0; i < fast.size(); ++i) {
            differ += fast[i] != slow[i];
            // Counts samples at the 16-bit limits. Without any, equal results would say nothing
            // about how the two paths clip.
            loud += slow[i] == 32767 || slow[i] == -32768;
        }
        EXPECT_EQ(differ, 0u) << s.rate << " Hz, " << s.channels << " channels" << (s.noise ? ", noise" : "");
        EXPECT_GT(loud, 0u) << "the stream should reach the saturating paths";
    }
    // The transform alone, on inputs with the headroom the decoder leaves (|v| <= 2^28).
    rng32 r{5};
    for (int n : {128, 1024})
        for (int round = 0; round < 20; ++round) {
            std::vector<int32_t> a(n);
            const int bits = 10 + round;  // from quiet to the full headroom
            // The most negative value is -2^(bits - 1). In the last round bits is 29, which gives
            // -2^28, just the allowed headroom.
            for (auto &v : a) v = static_cast<int32_t>(r.next(1u << bits)) - (1 << (bits - 1));
            std::vector<int32_t> b = a;
            const bool was = aacdec__accel_set(true);
            aacdec__dct4(a.data(), n);
            aacdec__accel_set(false);
            aacdec__dct4(b.data(), n);
            aacdec__accel_set(was);
            // Equality is exact, not within a tolerance: a vector path that rounded a single value
            // differently would fail.
            EXPECT_EQ(a, b) << n << " points, " << bits << " bits";
        }
}
