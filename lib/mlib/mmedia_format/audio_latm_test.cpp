// LATM: StreamMuxConfigs as ffmpeg and GStreamer write them and as the standard allows them, the
// ones refused or cut short, and the payloads of AudioMuxElements.
#include "mmedia_format/audio_latm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string &h) {
    const std::string b = test_support::from_hex(h);
    return bytes(b.begin(), b.end());
}

// Writes fields most significant bit first.
struct bit_writer {
    bytes out;
    // Counts bits, not bytes: at a multiple of 8 the last byte is full, so put() appends a zero
    // byte before the next bit. Bits never written stay 0 and pad the end.
    uint64_t bits = 0;
    // Takes the low n bits of v and silently drops higher ones, so a value must fit its field:
    // put(2, 5) writes 00010.
    bit_writer &put(uint64_t v, uint32_t n) {
        for (uint32_t i = n; i-- > 0; ++bits) {
            if (bits % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
        }
        return *this;
    }
};

// Fields hold raw values, so counts are stored less one: sub_frames 0 is one payload an element,
// programs 0 and layers 0 are one of each. The defaults make a configuration that is taken, and a
// test changes just what it is about.
struct mux {
    uint32_t version = 0, version_a = 0, same_time = 1, sub_frames = 0, programs = 0, layers = 0;
    uint32_t object_type = 2, freq_index = 4, channels = 2, frame_length_type = 0;
    bool other = false;
    uint64_t other_bits = 0;
    bool crc = false;
    bytes make() const {
        bit_writer w;
        w.put(version, 1);
        // Version 0 has no bit for version_a, so setting version_a alone leaves the output
        // unchanged.
        if (version) w.put(version_a, 1);
        if (version) w.put(0, 2).put(0xFF, 8);  // taraBufferFullness, one byte
        w.put(same_time, 1).put(sub_frames, 6).put(programs, 4).put(layers, 3);
        // The 16 is the sum of the fields on the next line, 5 + 4 + 4 + 3, and must change with
        // them. The two zero bits announce a value of one byte.
        if (version) w.put(0, 2).put(16, 8);  // the configuration's length: 16 bits
        // With the defaults this is 00010 0100 0010 000, the bytes 12 10 that the rows built from
        // this struct expect back.
        w.put(object_type, 5).put(freq_index, 4).put(channels, 4).put(0, 3);
        w.put(frame_length_type, 3);
        if (frame_length_type == 0) w.put(0xFF, 8);
        if (frame_length_type == 1) w.put(0, 9);
        w.put(other, 1);
        // Both versions write the length in a single byte, so other_bits must stay below 256.
        // Version 0 puts one 0 bit in front (no further length byte follows), version 1 a two-bit
        // byte count.
        if (other) {
            if (version) {
                w.put(0, 2).put(other_bits, 8);
            } else {
                w.put(0, 1).put(other_bits, 8);
            }
        }
        w.put(crc, 1);
        if (crc) w.put(0x5A, 8);
        return w.out;
    }
};

}  // namespace

// In version 0 the AudioSpecificConfig starts at bit 15, so the reader has to realign it: bytes 28
// 10 in the first row are 14 08 shifted left by one bit.
TEST(AudioLatm, ConfigurationsTaken) {
    mux v1;
    v1.version = 1;
    mux two;
    two.sub_frames = 1;
    two.crc = true;
    mux other;
    other.other = true;
    other.other_bits = 12;
    mux other_v1 = other;
    other_v1.version = 1;
    struct row {
        const char *what;
        bytes config;
        std::string asc;
        uint32_t object_type, sample_rate, channels, core, sub_frames;
        uint64_t other_bits;
    } rows[] = {
        {"ffmpeg, 16 kHz mono", hex("400028103fc0"), "1408", 2, 16000, 1, 2, 1, 0},
        {"ffmpeg, 44.1 kHz stereo", hex("400024203fc0"), "1210", 2, 44100, 2, 2, 1, 0},
        // GStreamer's payloader: the encoder's configuration with its SBR sync extension, and the
        // StreamMuxConfig ending after the frame length type.
        {"GStreamer, 16 kHz mono", hex("40002810adca00"), "140856e500", 2, 16000, 1, 2, 1, 0},
        // The same payloader with a two-byte AudioSpecificConfig (from an MP4 file): the
        // StreamMuxConfig ends one bit into the frame length type.
        {"GStreamer, 16 kHz mono, from an MP4 file", hex("40002810"), "1408", 2, 16000, 1, 2, 1, 0},
        {"GStreamer, 44.1 kHz stereo", hex("40002420adca00"), "121056e500", 2, 44100, 2, 2, 1, 0},
        {"version 1 with the configuration's length", v1.make(), "1210", 2, 44100, 2, 2, 1, 0},
        {"two payloads an element, with a checksum", two.make(), "1210", 2, 44100, 2, 2, 2, 0},
        {"other data", other.make(), "1210", 2, 44100, 2, 2, 1, 12},
        {"other data, version 1", other_v1.make(), "1210", 2, 44100, 2, 2, 1, 12},
        // HE-AAC signalled hierarchically: object type 5, the core's rate, 48 kHz with SBR, core 2.
        {"object type 5 around AAC LC",
         [] {
             bit_writer w;
             w.put(0, 1).put(1, 1).put(0, 6).put(0, 4).put(0, 3);
             // These fields make 5 + 4 + 4 + 4 + 5 + 3 = 25 bits, so the expected configuration
             // takes four bytes, the last seven bits being zero padding.
             w.put(5, 5).put(6, 4).put(2, 4).put(3, 4).put(2, 5).put(0, 3);
             w.put(0, 3).put(0xFF, 8).put(0, 1).put(0, 1);
             return w.out;
         }(),
         "2b118800", 5, 24000, 2, 2, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        aac_latm_config c{};
        // An ASSERT, since the fields checked below mean nothing after a failed read. It ends the
        // whole test, so later rows do not run.
        ASSERT_EQ(mfmt_audio_latm_config_decode(r.config.data(), r.config.size(), &c), 0);
        EXPECT_EQ(test_support::to_hex(c.asc, c.asc_len), r.asc);
        EXPECT_EQ(c.info.object_type, r.object_type);
        EXPECT_EQ(c.info.sample_rate, r.sample_rate);
        EXPECT_EQ(c.info.channels, r.channels);
        EXPECT_EQ(c.core_object_type, r.core);
        EXPECT_EQ(c.sub_frames, r.sub_frames);
        EXPECT_EQ(c.other_data_bits, r.other_bits);
        // The configuration read back is what an mpeg4-generic description would carry.
        aac_config_info again{};
        ASSERT_EQ(mfmt_audio_aac_config_decode(c.asc, c.asc_len, &again), 0);
        EXPECT_EQ(again.sample_rate, r.sample_rate);
        EXPECT_EQ(again.channels, r.channels);
    }
}

TEST(AudioLatm, ConfigurationsRefusedOrCutShort) {
    // Builds a complete configuration that departs from the accepted defaults only as the row
    // says, so that a -2 can be put down to that change. The audioMuxVersionA row needs two
    // changes because its bit exists only in version 1.
    auto with = [](auto change) {
        mux m;
        change(m);
        return m.make();
    };
    struct row {
        const char *what;
        bytes config;
        // -2 is for a layout that is readable but not taken, -1 for bits that run out. 40 00 28
        // leaves 9 of the 16 configuration bits behind the 15-bit header and is cut short, while
        // 40 00 28 10 holds them all and is taken in the test above.
        int64_t want;
    } rows[] = {
        {"audioMuxVersionA 1", with([](mux &m) { m.version = m.version_a = 1; }), -2},
        {"streams on several time frames", with([](mux &m) { m.same_time = 0; }), -2},
        {"two programs", with([](mux &m) { m.programs = 1; }), -2},
        {"two layers", with([](mux &m) { m.layers = 1; }), -2},
        {"fixed frame length", with([](mux &m) { m.frame_length_type = 1; }), -2},
        {"CELP", with([](mux &m) { m.object_type = 8; }), -2},
        {"channel configuration 0", with([](mux &m) { m.channels = 0; }), -2},
        {"one byte", hex("40"), -1},
        {"cut inside the configuration", hex("400028"), -1},
        {"empty", bytes{}, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        aac_latm_config c{};
        EXPECT_EQ(mfmt_audio_latm_config_decode(r.config.data(), r.config.size(), &c), r.want);
    }
    // The length is not zero here, so the -1 comes from the missing pointers and not from empty
    // input.
    EXPECT_EQ(mfmt_audio_latm_config_decode(nullptr, 4, nullptr), -1);
}

TEST(AudioLatm, PayloadsOfElements) {
    auto payload = [](size_t n, uint8_t fill) { return bytes(n, fill); };
    auto element = [](const std::vector<bytes> &payloads, size_t other_bytes = 0) {
        bytes e;
        for (const bytes &p : payloads) {
            size_t n = p.size();
            // The comparison includes 255, because a length byte of 255 says that another follows:
            // 300 becomes 255, 45 and 255 becomes 255, 0. An empty payload is the single byte 0.
            for (; n >= 255; n -= 255) e.push_back(255);
            e.push_back(static_cast<uint8_t>(n));
            e.insert(e.end(), p.begin(), p.end());
        }
        // The filler is not zero, so a walk that failed to skip it would read 0xEE as a length of
        // 238. Rows with 12 bits of other data pass 2 bytes, the bits rounded up.
        e.insert(e.end(), other_bytes, 0xEE);
        return e;
    };
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Different fill bytes make payloads handed out in the wrong order show up in the comparison.
    const bytes a = payload(100, 1), b = payload(300, 2), c = payload(255, 3), d = payload(0, 0);
    struct row {
        const char *what;
        uint32_t sub_frames;
        uint64_t other_bits;
        bytes data;
        int64_t want;
        std::vector<bytes> got;
    } rows[] = {
        {"one payload", 1, 0, element({a}), 1, {a}},
        {"a length of 255 and more", 1, 0, element({b}), 1, {b}},
        {"a length of exactly 255", 1, 0, element({c}), 1, {c}},
        {"elements back to back", 1, 0, cat(element({a}), element({b})), 2, {a, b}},
        {"two payloads an element", 2, 0, cat(element({a, c}), element({b, a})), 4, {a, c, b, a}},
        {"other data between elements", 1, 12, cat(element({a}, 2), element({b}, 2)), 2, {a, b}},
        {"an empty payload", 1, 0, element({d}), 1, {d}},
        {"a length past the end",
         1,
         0,
         [&] {
             // The length still says 300 but only 299 bytes remain, so this payload must not be
             // handed out, not even in part.
             bytes e = element({b});
             e.pop_back();
             return e;
         }(),
         -1,
         {}},
        {"an element missing its second payload", 2, 0, element({a}), -1, {a}},
        {"lengths of 255 to the end", 1, 0, bytes{255, 255}, -1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        aac_latm_config cfg{};
        // The walk is driven by these two fields; the rest of the configuration stays zero.
        cfg.sub_frames = r.sub_frames;
        cfg.other_data_bits = r.other_bits;
        std::vector<bytes> got;
        const int64_t n = mfmt_audio_latm_payloads(
            &cfg, r.data.data(), r.data.size(),
            [](void *ctx, const uint8_t *p, uint64_t len) {
                static_cast<std::vector<bytes> *>(ctx)->emplace_back(p, p + len);
                return 0;
            },
            &got);
        EXPECT_EQ(n, r.want);
        // Compared after a failure too: with the second payload missing, the result is -1 but the
        // first must have arrived.
        EXPECT_EQ(got, r.got);
    }
    // A non-zero result of the callback stops the walk.
    aac_latm_config cfg{};
    cfg.sub_frames = 1;
    const bytes two = cat(element({a}), element({b}));
    int calls = 0;
    EXPECT_EQ(mfmt_audio_latm_payloads(
                  &cfg, two.data(), two.size(),
                  [](void *ctx, const uint8_t *, uint64_t) {
                      ++*static_cast<int *>(ctx);
                      // 7 cannot be mistaken for a payload count here, as the data holds two.
                      return 7;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 1);
}
