/*
 * Checks the H.264 helpers in two ways. Synthetic tests build a sequence parameter set from a
 * parameter record, field by field through a bit writer, and compare the decoded size, timing and
 * reference count with hand-computed values; unit splitting is checked on short hex strings with
 * known offsets, lengths and log lines. The stream test encodes short clips with ffmpeg, takes its
 * expected values from ffprobe, ffmpeg's header trace and a Python split, then rebuilds the same
 * units with length prefixes and expects an identical list. That last test needs those programs on
 * the machine.
 */
#include "mmedia_format/video_h264.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcore/byte_order.h"
#include "mcore/test_support.h"

using test_support::from_hex;
using test_support::to_hex;

namespace {

// Writes an RBSP bit by bit, then escapes it into a NAL unit (00 00 0x -> 00 00 03 0x).
struct bit_writer {
    std::vector<uint8_t> bytes;
    // Starts at 8, meaning "current byte full", so the first bit written opens a byte. Without
    // that, `bytes.back()` would be called on an empty vector.
    int used = 8;
    void bit(uint64_t b) {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Bits fill a byte from the top down, the order in which H.264 reads them. A zero needs no
        // write because the byte was pushed as 0, which also leaves zero padding after the last
        // bit.
        if (b) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
        ++used;
    }
    // Writes the low n bits of v, highest first; anything above bit n-1 is dropped. With n 0
    // nothing is written.
    void bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // Unsigned Exp-Golomb code: v + 1 in binary, preceded by as many zeros as it has bits after
    // its leading 1. For v = 79, x is 80 (1010000) and n is 6, giving 000000 1010000, 13 bits. For
    // v = 0 the code is the single bit 1.
    void ue(uint64_t v) {
        const uint64_t x = v + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        bits(0, n);
        bits(x, n + 1);
    }
    // Signed values are folded onto the unsigned code: positive v becomes 2v - 1, zero and
    // negative v become -2v. So 3 is sent as 5, -2 as 4 and -8 as 16.
    void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    // Call it once, after the last field: it appends the stop bit to the stored bits, so a second
    // call would produce a different unit.
    std::string nal() {
        bit(1);  // rbsp stop bit
        std::string out;
        int zeros = 0;
        for (uint8_t b : bytes) {
            // After two zeros, a byte of 0 to 3 could be mistaken for a start code or an escape,
            // so a 03 goes in front of it.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                // The inserted 03 breaks the run, so counting restarts before the current byte is
                // counted below. 00 00 00 01 therefore becomes 00 00 03 00 01, with one escape and
                // not two.
                zeros = 0;
            }
            out.push_back(static_cast<char>(b));
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// The defaults describe a baseline 1280x720 picture without cropping or VUI, so a test case names
// just the fields it changes.
struct sps_params {
    // The low five bits are the unit type: 0x67 gives 7, a sequence parameter set, while the 0x68
    // used by a rejection case gives 8, a picture parameter set.
    uint64_t header = 0x67;
    uint64_t profile = 66;
    uint64_t chroma = 1;  // chroma_format_idc, written for the high profiles
    uint64_t log2_max_frame_num_minus4 = 0;
    uint64_t poc_type = 2;
    uint64_t refs = 1;
    // Sizes in macroblocks of 16 pixels: 80 * 16 = 1280 and 45 * 16 = 720. When `frame_mbs_only`
    // is false a height unit covers two macroblock rows, 32 pixels.
    uint64_t width_mbs = 80, height_units = 45;
    bool frame_mbs_only = true;
    // Counted in crop units, not pixels. A unit is 2x2 pixels for 4:2:0 frames, 2 wide by 4 high
    // for 4:2:0 with fields, and 1x1 for 4:4:4.
    uint64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool crop_flag = false;
    bool vui = false;
    bool timing = false;
    // A frame lasts two ticks, so the default is 2 * 1 / 50 s = 40000 microseconds, or 25 frames
    // per second.
    uint32_t num_units_in_tick = 1, time_scale = 50;
    bool scaling = false;
};

// Fields carry no tags, so their order and widths are the format: one field added, dropped or
// moved shifts everything after it.
std::string make_sps(const sps_params &s) {
    bit_writer w;
    w.bits(s.header, 8);
    w.bits(s.profile, 8);
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);  // sps id
    // The chroma and scaling fields exist for high profiles, and 100 and 244 are the two handled
    // here. Another high profile would need adding to this condition, or the decoder would read
    // the following fields out of place.
    if (s.profile == 100 || s.profile == 244) {
        w.ue(s.chroma);
        if (s.chroma == 3) w.bit(0);  // separate_colour_plane_flag
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(s.scaling);
        if (s.scaling) {
            // 4:4:4 has twelve lists, the other chroma formats eight. The first six hold 16
            // entries (4x4 blocks), the rest 64 (8x8 blocks).
            for (int i = 0; i < (s.chroma == 3 ? 12 : 8); ++i) {
                w.bit(1);
                const int n = i < 6 ? 16 : 64;
                if (i == 0) {
                    // Scales start at 8, so a delta of -8 makes the next scale 0 and no further
                    // deltas are sent for this list. A reader that still expected 16 codes would
                    // lose its place.
                    w.se(-8);  // next scale 0 at once: the list ends after one code
                } else {
                    // Deltas of -2 and 3 in turn take the scale from 8 to 6, 9, 7, 10 and so on.
                    // It stays above 0, so the full n codes are present and must be consumed.
                    for (int j = 0; j < n; ++j) w.se(j % 2 ? 3 : -2);
                }
            }
        }
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(s.poc_type);
    if (s.poc_type == 0) w.ue(2);
    // Type 1 carries a flag, two signed offsets, a count and that many signed offsets; the 3
    // written as the count must match the three values after it. -100000 is sent as 200000, a
    // 35-bit code word, which exercises long codes. Type 2 adds no fields.
    if (s.poc_type == 1) {
        w.bit(0);
        w.se(-3);
        w.se(5);
        w.ue(3);
        w.se(1);
        w.se(-100000);
        w.se(7);
    }
    w.ue(s.refs);
    w.bit(0);
    w.ue(s.width_mbs - 1);
    w.ue(s.height_units - 1);
    w.bit(s.frame_mbs_only);
    // This flag is present just for streams that allow field coding; writing it for frame-only
    // streams would shift the crop flag.
    if (!s.frame_mbs_only) w.bit(1);
    w.bit(1);
    w.bit(s.crop_flag);
    if (s.crop_flag)
        for (uint64_t c : s.crop) w.ue(c);
    w.bit(s.vui);
    if (s.vui) {
        w.bit(1);  // aspect ratio: extended SAR
        // 255 announces an explicit sample aspect ratio, which is why two 16-bit numbers follow.
        // Together with the optional parts below, it puts variable-length material in front of the
        // timing that the decoder has to step over exactly.
        w.bits(255, 8);
        w.bits(4, 16);
        w.bits(3, 16);
        w.bit(1);  // overscan
        w.bit(0);
        w.bit(1);  // video signal type with colour description
        w.bits(5, 3);
        w.bit(0);
        w.bit(1);
        w.bits(0x010101, 24);
        w.bit(1);  // chroma location
        w.ue(1);
        w.ue(1);
        w.bit(s.timing);
        if (s.timing) {
            w.bits(s.num_units_in_tick, 32);
            w.bits(s.time_scale, 32);
            w.bit(1);  // fixed_frame_rate_flag
        }
        w.bit(0);  // the rest of the VUI, not read
    }
    return w.nal();
}

// Passes the string's own size, since the unit contains zero bytes and cannot be treated as a C
// string.
int64_t decode(const std::string &sps, h264_sps_info *info) {
    return mfmt_video_h264_decode_sps(sps.data(), sps.size(), info);
}

}  // namespace

// The expected numbers follow from the fields. All four crops: 20 * 16 - (1 + 2) * 2 = 314 and 15
// * 16 - (3 + 1) * 2 = 232. Fields: 34 * 32 = 1088, less 2 * 4, is 1080. 29.97 fps: 2 * 1001 /
// 60000 s is 33366.67 microseconds, expected rounded to 33367. A zero time scale must give 0
// instead of a division.
TEST(H264Sps, SyntheticSizesAndTiming) {
    struct {
        const char *name;
        sps_params p;
        int64_t width, height, frame_time;
    } cases[] = {
        {"720p", {}, 1280, 720, 0},
        {"1080p bottom crop 4",
         {.width_mbs = 120, .height_units = 68, .crop = {0, 0, 0, 4}, .crop_flag = true},
         1920,
         1080,
         0},
        {"all four crops",
         {.width_mbs = 20, .height_units = 15, .crop = {1, 2, 3, 1}, .crop_flag = true},
         314,
         232,
         0},
        {"fields",
         {.width_mbs = 120,
          .height_units = 34,
          .frame_mbs_only = false,
          .crop = {0, 0, 0, 2},
          .crop_flag = true},
         1920,
         1080,
         0},
        {"vui without timing", {.vui = true}, 1280, 720, 0},
        {"25 fps", {.vui = true, .timing = true}, 1280, 720, 40000},
        {"29.97 fps",
         {.vui = true, .timing = true, .num_units_in_tick = 1001, .time_scale = 60000},
         1280,
         720,
         33367},
        {"zero time scale",
         {.vui = true, .timing = true, .num_units_in_tick = 1, .time_scale = 0},
         1280,
         720,
         0},
        {"high profile, scaling lists",
         {.profile = 100, .vui = true, .timing = true, .scaling = true},
         1280,
         720,
         40000},
        {"4:4:4, twelve scaling lists",
         {.profile = 244,
          .chroma = 3,
          .crop = {1, 0, 0, 1},
          .crop_flag = true,
          .vui = true,
          .timing = true,
          .scaling = true},
         1279,
         719,
         40000},
        {"poc type 0", {.poc_type = 0, .refs = 4}, 1280, 720, 0},
        {"poc type 1", {.poc_type = 1, .refs = 16, .vui = true, .timing = true}, 1280, 720, 40000},
        {"largest frame num", {.log2_max_frame_num_minus4 = 12}, 1280, 720, 0},
    };
    for (auto &c : cases) {
        const std::string sps = make_sps(c.p);
        h264_sps_info info{};
        ASSERT_EQ(decode(sps, &info), 0) << c.name << " " << to_hex(sps);
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.frame_time, c.frame_time) << c.name;
        EXPECT_EQ(info.max_num_ref_frames, int64_t(c.p.refs)) << c.name;
        // None of them states its reordering: none for the baseline profile, unknown otherwise.
        EXPECT_EQ(info.max_num_reorder_frames, c.p.profile == 66 ? 0 : -1) << c.name;
    }
}

// num_units_in_tick 1 is 31 zero bits in a row: the unit always holds an emulation-prevention
// byte there, which must not be read as part of the timing.
TEST(H264Sps, EmulationPreventionInsideTiming) {
    // The timing bytes 00 00 00 04 00 00 00 CA are stored as 00 00 03 00 04 00 00 03 00 CA.
    // Reading the 03 bytes as data would change both 32-bit numbers.
    const std::string sps = make_sps({.vui = true, .timing = true});
    int64_t len = 0, emulation = 0;
    // The explicit length 3 keeps the zeros; built from the bare literal, the string would be
    // empty.
    const std::string annexb = std::string("\0\0\1", 3) + sps;
    ASSERT_NE(mfmt_video_h264_get_nal(annexb.data(), annexb.size(), &len, &emulation), nullptr);
    EXPECT_GE(emulation, 1);
    h264_sps_info info{};
    ASSERT_EQ(decode(sps, &info), 0);
    EXPECT_EQ(info.frame_time, 40000);
}

// Two cases need arithmetic. The crop case is 2 * 16 = 32 pixels wide and crops (8 + 8) * 2 = 32,
// leaving width 0. The long code word, once its 03 is removed, has 32 zero bits before its first
// 1.
TEST(H264Sps, Rejects) {
    const std::string good = make_sps({.vui = true, .timing = true});
    struct {
        const char *name;
        std::string sps;
    } cases[] = {
        {"PPS header", make_sps({.header = 0x68})},
        {"log2_max_frame_num_minus4 13", make_sps({.log2_max_frame_num_minus4 = 13})},
        {"pic_order_cnt_type 3", make_sps({.poc_type = 3})},
        {"crop larger than the picture",
         make_sps({.width_mbs = 2, .height_units = 2, .crop = {8, 8, 0, 0}, .crop_flag = true})},
        {"header only", good.substr(0, 1)},
        {"cut in the timing", good.substr(0, good.size() - 3)},
        {"code word of 33 bits", std::string("\x67\x42\x00\x28\x00\x00\x03\x00\x00\x80", 10)},
    };
    h264_sps_info info{};
    for (auto &c : cases) EXPECT_EQ(decode(c.sps, &info), -1) << c.name;
    // Stops short of `size() - 1` because the last byte holds nothing but the stop bit: without it
    // the timing is still whole. One byte less cuts the last six bits of the time scale, so that
    // length and the shorter ones must fail.
    for (size_t n = 0; n < good.size() - 1; ++n)
        EXPECT_EQ(mfmt_video_h264_decode_sps(good.data(), n, &info), -1) << "cut at " << n;
    EXPECT_EQ(mfmt_video_h264_decode_sps(nullptr, 10, &info), -1);
    EXPECT_EQ(mfmt_video_h264_decode_sps(good.data(), good.size(), nullptr), -1);
}

// Two cases differ by what follows 00 00 03: before a start code it counts as part of the unit (65
// aa 00 00 03, length 5, count 1), while at the end of the data it is not counted.
TEST(H264Nal, GetNal) {
    struct {
        const char *name;
        const char *hex;
        int64_t offset;  // of the unit's first byte
        int64_t len;
        int64_t emulation;
    } cases[] = {
        {"3-byte start code, next unit", "00000167aa00000168", 3, 2, 0},
        {"4-byte start code: its zero is not part of the unit", "0000000167aabb0000000168", 4, 3, 0},
        {"runs to the end", "0000016742", 3, -1, 0},
        {"no start code", "6742aabb", 0, -1, 0},
        {"leading bytes dropped", "aabb0000016742", 5, -1, 0},
        {"emulation prevention counted", "00000165000003010000030200000168", 3, 9, 2},
        {"00 00 03 at the very end is not counted", "00000165000003", 3, -1, 0},
        {"start code right after 00 00 03", "00000165aa00000300000168bb", 3, 5, 1},
        {"00 00 03 twice in a row", "0000016500000300000301", 3, -1, 2},
        {"empty unit", "0000010000000165", 3, 0, 0},
    };
    for (auto &c : cases) {
        const std::string b = from_hex(c.hex);
        // 99 is not an expected result in the table, so an output the call failed to set shows up
        // as a mismatch.
        int64_t len = 99, emulation = 99;
        const uint8_t *nal = mfmt_video_h264_get_nal(b.data(), b.size(), &len, &emulation);
        ASSERT_NE(nal, nullptr) << c.name;
        // The result points into the caller's buffer, so the difference of the two pointers is the
        // unit's offset.
        EXPECT_EQ(nal - reinterpret_cast<const uint8_t *>(b.data()), c.offset) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
        EXPECT_EQ(emulation, c.emulation) << c.name;
        int64_t len2 = 0;
        EXPECT_EQ(mfmt_video_h264_get_nal(b.data(), b.size(), &len2, nullptr), nal) << c.name;
        EXPECT_EQ(len2, len);
    }
}

// Each refused call must log one line, in call order, and leave its outputs alone.
TEST(H264Nal, InvalidParamsAreLogged) {
    test_support::log_capture log;
    int64_t len = 0;
    // A marker value: it must still be 7 after the list calls fail.
    uint64_t count = 7;
    EXPECT_EQ(mfmt_video_h264_get_nal("\0\0", 2, &len, nullptr), nullptr);
    EXPECT_EQ(mfmt_video_h264_get_nal("\0\0\1", 3, nullptr, nullptr), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create(nullptr, 10, &count), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create("\0\0\1", 3, nullptr), nullptr);
    EXPECT_EQ(mfmt_video_h264_nal_list_create2("\0\0\0", 3, &count), nullptr);
    EXPECT_EQ(count, 7u);
    ASSERT_EQ(log.size(), 5u);
    const std::string prefixes[] = {
        "err: mfmt_video_h264_get_nal() failed with invalid param. video_h264.cpp:",
        "err: mfmt_video_h264_get_nal() failed with invalid param. video_h264.cpp:",
        "err: mfmt_video_h264_nal_list_create() failed with invalid param. video_h264.cpp:",
        "err: mfmt_video_h264_nal_list_create() failed with invalid param. video_h264.cpp:",
        "err: mfmt_video_h264_nal_list_create2() failed with invalid param. video_h264.cpp:",
    };
    for (size_t i = 0; i < 5; ++i) {
        // `rfind` from position 0 is a starts-with test. The prefixes end before the source line
        // number, so edits that move the code do not break them.
        EXPECT_EQ(log.lines[i].rfind(prefixes[i], 0), 0u) << log.lines[i];
        EXPECT_EQ(log.lines[i].substr(log.lines[i].size() - 2), "\r\n");
    }
    EXPECT_EQ(mfmt_video_h264_nal_list_destroy(nullptr), 0);
}

namespace {

// Turns the units into hex text, so lists are compared by content and not by address.
std::vector<std::string> entries(const h264_nal *list, uint64_t count) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(to_hex(list[i].data, list[i].len));
    return out;
}

}  // namespace

// In the trailing zeros case, five zeros precede the 01: two belong to the start code and the
// other three are dropped from the unit, leaving 6501.
TEST(H264Nal, AnnexBList) {
    struct {
        const char *name;
        const char *hex;
        std::vector<std::string> units;
        std::vector<uint64_t> emulation;
    } cases[] = {
        {"SPS, PPS, slice",
         "00000001674d00280000000168ee3c80000001658884",
         {"674d0028", "68ee3c80", "658884"},
         {0, 0, 0}},
        {"no start code", "6742001f", {"6742001f"}, {0}},
        {"empty units skipped", "000001000001000000016501", {"6501"}, {0}},
        {"start code only", "00000001", {}, {}},
        {"trailing zeros before a start code", "00000165010000000000016602", {"6501", "6602"}, {0, 0}},
        {"emulation counts per unit",
         "0000016500000301000001660000030200000302",
         {"6500000301", "660000030200000302"},
         {1, 2}},
        {"more than four units",
         "000001610000016200000163000001640000016500000166",
         {"61", "62", "63", "64", "65", "66"},
         {0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        const std::string b = from_hex(c.hex);
        uint64_t count = 99;
        h264_nal *list = mfmt_video_h264_nal_list_create(b.data(), b.size(), &count);
        // Data without a usable unit gives a valid list with a count of 0; null is kept for
        // failure.
        ASSERT_NE(list, nullptr) << c.name;
        EXPECT_EQ(entries(list, count), c.units) << c.name;
        // Also bounded by the expected vector, because a wrong count above is reported without
        // stopping the test.
        for (uint64_t i = 0; i < count && i < c.emulation.size(); ++i)
            EXPECT_EQ(list[i].emulation_count, c.emulation[i]) << c.name << " unit " << i;
        mfmt_video_h264_nal_list_destroy(list);
    }
}

// In the third case the last prefix claims 5 bytes where 2 remain: the two units before it are
// kept and one line is logged. Leftover bytes too few to form a prefix end the list without a log
// line.
TEST(H264Nal, LengthPrefixedList) {
    struct {
        const char *name;
        const char *hex;
        std::vector<std::string> units;
        bool overflow;
    } cases[] = {
        {"two units", "00000002674d000000016801", {"674d", "68"}, false},
        {"zero length skipped", "0000000000000001650000", {"65"}, false},
        {"last prefix claims too much", "0000000267420000000168000000056501", {"6742", "68"}, true},
        {"first prefix claims too much", "0000000a6742", {}, true},
        {"prefix past 32 bits of size", "ffffffff00", {}, true},
        {"bytes after the last unit too few for a prefix", "00000001650000", {"65"}, false},
    };
    for (auto &c : cases) {
        // Created anew for each case, so the count below covers this call alone.
        test_support::log_capture log;
        const std::string b = from_hex(c.hex);
        uint64_t count = 99;
        h264_nal *list = mfmt_video_h264_nal_list_create2(b.data(), b.size(), &count);
        ASSERT_NE(list, nullptr) << c.name;
        EXPECT_EQ(entries(list, count), c.units) << c.name;
        for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(list[i].emulation_count, 0u);
        EXPECT_EQ(log.count("err: mfmt_video_h264_nal_list_create2() meet a overflow nal. video_h264.cpp:"),
                  c.overflow ? 1u : 0u)
            << c.name;
        mfmt_video_h264_nal_list_destroy(list);
    }
}

namespace {

// The rate is text passed to ffmpeg as it stands, which allows fractions such as 30000/1001.
struct stream_case {
    const char *name;
    int width, height;
    const char *pix_fmt;
    const char *rate;
    const char *x264;  // extra -x264-params
};

}  // namespace

// Real streams from libx264: the units found match a split done by python, the SPS decodes to the
// size, reference count and frame rate that ffprobe reports, and the length-prefixed form of the
// same stream gives the same units.
TEST(H264Stream, FfmpegStreams) {
    test_support::temp_dir dir("mmedia_format_test");
    ASSERT_FALSE(dir.path.empty());
    const stream_case cases[] = {
        {"720p", 1280, 720, "yuv420p", "25", "ref=3"},
        {"1080p", 1920, 1080, "yuv420p", "30000/1001", "ref=1"},
        {"odd 4:4:4 (High 4:4:4 Predictive)", 321, 241, "yuv444p", "25", "ref=2"},
        {"4:4:4, 50 fps", 176, 145, "yuv444p", "50", "ref=5"},
        {"4:2:2 odd height", 322, 241, "yuv422p", "24", "ref=1"},
        {"interlaced, cropped", 640, 360, "yuv420p", "25", "interlaced=1"},
        {"monochrome", 97, 33, "gray", "10", "ref=1"},
        {"no B pictures", 320, 240, "yuv420p", "25", "bframes=0"},
        {"three B pictures, no pyramid", 320, 240, "yuv420p", "25", "bframes=3:b-pyramid=none"},
        {"HRD (nal-hrd=vbr)", 320, 240, "yuv420p", "25", "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=500"},
    };
    for (auto &c : cases) {
        // The same name serves each case; ffmpeg's -y overwrites the previous stream.
        const std::string out = dir.file("v.264");
        int rc = 0;
        test_support::run(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=") +
                              std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=" + c.rate +
                              " -frames:v 3 -pix_fmt " + c.pix_fmt + " -c:v libx264 -x264-params " + c.x264 +
                              " -f h264 '" + out + "'",
                          &rc);
        ASSERT_EQ(rc, 0) << c.name;
        const std::string data = test_support::read_file(out);
        ASSERT_FALSE(data.empty()) << c.name;

        const auto probe = test_support::split(
            test_support::run(
                "ffprobe -v error -show_entries stream=width,height,r_frame_rate -of csv=p=0 '" + out + "'"),
            ',');
        ASSERT_EQ(probe.size(), 3u) << c.name;
        // ffmpeg's header tracer prints every SPS field; take the first SPS's reference count.
        const std::string refs = test_support::run("ffmpeg -nostdin -i '" + out +
                                                   "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 "
                                                   "' max_num_ref_frames ' | sed 's/.*= //'");
        ASSERT_FALSE(refs.empty()) << c.name;
        // The reordering the SPS states (libx264 always states it).
        const std::string reorder = test_support::run("ffmpeg -nostdin -i '" + out +
                                                      "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep "
                                                      "-m1 ' max_num_reorder_frames ' | sed 's/.*= //'");
        ASSERT_FALSE(reorder.empty()) << c.name;

        // Python splits at every start code and drops the zeros a following 4-byte code leaves.
        const auto py = test_support::python(
            "import re\n"
            "d=open('" +
            out +
            "','rb').read()\n"
            "for u in re.split(b'\\x00\\x00\\x01', d)[1:]:\n"
            "  print(u.hex())\n");
        std::vector<std::string> expect;
        for (size_t i = 0; i < py.size(); ++i) {
            std::string u = py[i];
            // Works on hex text, so two characters are one byte. A 4-byte start code leaves its
            // first zero at the end of the piece before it; the last piece has no start code after
            // it and is left untouched.
            if (i + 1 < py.size())
                while (u.size() >= 2 && u.compare(u.size() - 2, 2, "00") == 0) u.resize(u.size() - 2);
            if (!u.empty()) expect.push_back(u);
        }

        uint64_t count = 0;
        h264_nal *list = mfmt_video_h264_nal_list_create(data.data(), data.size(), &count);
        ASSERT_NE(list, nullptr) << c.name;
        EXPECT_EQ(entries(list, count), expect) << c.name;

        const h264_nal *sps = nullptr;
        std::string prefixed;
        for (uint64_t i = 0; i < count; ++i) {
            // Keeps the first parameter set, matching the traced values, which are also taken from
            // the first one. The pointer refers to an entry of `list`, so the list must outlive
            // the decoding below.
            if ((list[i].data[0] & 0x1F) == 7 && !sps) sps = &list[i];
            const uint64_t n = list[i].len;
            char be[4];
            // Rebuilds the stream with length prefixes from the units just found, which makes both
            // splitters answer for the same content.
            be_put32(be, static_cast<uint32_t>(n));
            prefixed.append(be, 4);
            prefixed.append(reinterpret_cast<const char *>(list[i].data), n);
        }
        ASSERT_NE(sps, nullptr) << c.name;
        h264_sps_info info{};
        ASSERT_EQ(mfmt_video_h264_decode_sps(sps->data, sps->len, &info), 0)
            << c.name << " " << to_hex(sps->data, sps->len);
        EXPECT_EQ(info.width, std::stoll(probe[0])) << c.name;
        EXPECT_EQ(info.height, std::stoll(probe[1])) << c.name;
        // Checked against the requested size as well as ffprobe's. 321x241, for instance, is coded
        // as 336x256 macroblock area and relies on a crop of 15 pixels each way.
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.max_num_ref_frames, std::stoll(refs)) << c.name;
        EXPECT_EQ(info.max_num_reorder_frames, std::stoll(reorder)) << c.name;
        const auto fr = test_support::split(test_support::lines_of(probe[2]).at(0), '/');
        ASSERT_EQ(fr.size(), 2u);
        // The rate is frames over seconds, so the duration is the inverse: 25/1 gives 40000
        // microseconds and 30000/1001 about 33366.67. The decoder returns whole microseconds,
        // hence the tolerance of 1.
        const double us = 1e6 * std::stod(fr[1]) / std::stod(fr[0]);
        EXPECT_NEAR(double(info.frame_time), us, 1.0) << c.name;

        uint64_t count2 = 0;
        h264_nal *list2 = mfmt_video_h264_nal_list_create2(prefixed.data(), prefixed.size(), &count2);
        ASSERT_NE(list2, nullptr);
        EXPECT_EQ(entries(list2, count2), expect) << c.name;
        mfmt_video_h264_nal_list_destroy(list2);
        mfmt_video_h264_nal_list_destroy(list);
    }
}
