/*
 * Checks the families' shared helpers one at a time, with no module, channel or tunnel. Drawn ids
 * are judged by their number, alphabet and spread. The format check, the rate rule and the IDR
 * search each run through a table of inputs and expected results, which records the limits that
 * callers rely on. Small builders make the raw bytes for those tables: format records with only
 * their length fields set, and length-prefixed H.264 samples. The tests share no state and can run
 * in any order.
 */
#include "peer_family/peer_family.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mmedia/media_format.h"
#include "peer_family/peer_family_factory.h"

namespace {

len_str text(const char *s) {
    return len_str_slice(s, std::strlen(s));
}

// Only the two lengths are set and the rest of the record stays zero, so a row's verdict can
// depend on no parameter set content. The whole struct is copied out because the check takes raw
// bytes.
std::vector<uint8_t> h264_record(uint64_t sps_len, uint64_t pps_len) {
    video_h264_fmt f{};
    f.sps_len = sps_len;
    f.pps_len = pps_len;
    std::vector<uint8_t> out(sizeof f);
    std::memcpy(out.data(), &f, sizeof f);
    return out;
}

std::vector<uint8_t> aac_record(uint64_t config_len) {
    audio_aac_fmt f{};
    f.config_len = config_len;
    std::vector<uint8_t> out(sizeof f);
    std::memcpy(out.data(), &f, sizeof f);
    return out;
}

// The families' id drawer: ids drawn one right after the other (many in the same microsecond)
// each differ, take only the first 62 characters of the family's text, and use every one of them
// about evenly.
TEST(PeerFamily, PeerIdsDrawnInTheSameInstantDiffer) {
    // 63 characters: '0' stands both first and after '9', which makes 'z' the 63rd and puts it
    // outside the 62 that may be drawn.
    static const char kChars[] = "01234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::string allowed(kChars, 62);
    constexpr int kIds = 2000;
    std::set<std::string> ids;
    std::map<char, int> counts;
    for (int i = 0; i < kIds; ++i) {
        char id[32];
        peer_family_draw_id(kChars, id);
        // The id fills all 32 bytes with no terminating zero, so its length has to be given.
        const std::string s(id, sizeof id);
        ids.insert(s);
        for (char c : s) {
            ASSERT_NE(allowed.find(c), std::string::npos) << s;
            ++counts[c];
        }
    }
    EXPECT_EQ(ids.size(), size_t(kIds)) << "two ids drawn alike";
    EXPECT_EQ(counts.count('z'), 0u) << "past the first 62 characters";
    // 64,000 characters, each of the 62 places drawn with 1/62 ('0' stands in two of them): about
    // 1,032 of each character and 2,065 of '0', give or take 33; a modulo bias or a stuck
    // character falls far outside these bounds.
    for (char c : allowed) {
        // The bounds work out to 774 and 1290 for an ordinary character, 1548 and 2581 for '0'. A
        // character that was never drawn counts as 0 and fails the lower one.
        const int want = c == '0' ? 2065 : 1032;
        EXPECT_GT(counts[c], want * 3 / 4) << c;
        EXPECT_LT(counts[c], want * 5 / 4) << c;
    }
}

TEST(PeerFamily, FormatCheck) {
    struct row {
        const char *what, *major, *minor;
        std::vector<uint8_t> format;
        uint64_t len, valid;  // len: as announced (the buffer holds min(len, size) bytes)
        int64_t want;
    };
    const std::vector<uint8_t> h264 = h264_record(20, 4), aac = aac_record(2);
    // A known record is either still empty (0 valid bytes) or filled to its size: 100 of 304 is
    // refused. For other types only the valid count is held against the length.
    const row rows[] = {
        {"h264 record filled", "video", "h264/nal", h264, 304, 304, 0},
        {"h264 SPS and PPS at their limit", "video", "h264/nal", h264_record(128, 128), 304, 304, 0},
        {"h264 SPS of 200", "video", "h264/nal", h264_record(200, 4), 304, 304, -1},
        {"h264 PPS of 129", "video", "h264/nal", h264_record(4, 129), 304, 304, -1},
        {"h264 record short", "video", "h264/nal", h264, 303, 303, -1},
        {"h264 valid bytes short", "video", "h264/nal", h264, 304, 100, -1},
        {"h264 nothing valid yet", "video", "h264/nal", h264, 304, 0, 0},
        {"valid above the length", "video", "h264/nal", h264, 304, 305, -1},
        {"aac record filled", "audio", "aac/adts", aac, 40, 40, 0},
        {"aac config of 17", "audio", "aac/adts", aac_record(17), 40, 40, -1},
        {"aac record short", "audio", "aac", aac, 39, 39, -1},
        {"another type: any record", "video", "flv1", {1, 2, 3}, 3, 3, 0},
        {"another type: valid above the length", "audio", "nellymoser", {1}, 1, 2, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(peer_family_format_check(text(r.major), text(r.minor), r.format.data(), r.len, r.valid),
                  r.want);
    }
    EXPECT_EQ(peer_family_format_check(text("video"), text("h264/nal"), nullptr, 304, 304), -1) << "no bytes";
}

TEST(PeerFamily, RateRuleAndKbpsOrder) {
    struct row {
        int64_t bandwidth, request, want;
    };
    // Zero means no value given. The smaller of the given values is held within 64 to 1024: 30 and
    // 40 give 30, raised to 64; 2000 alone is cut to 1024; with neither, the minimum applies.
    const row rows[] = {{500, 0, 500},   {0, 2000, 1024}, {30, 40, 64},
                        {800, 300, 300}, {300, 800, 300}, {0, 0, 64}};
    for (const row &r : rows)
        EXPECT_EQ(peer_family_rate_rule(r.bandwidth, r.request, 64, 1024), r.want)
            << r.bandwidth << "/" << r.request;
    // A minimum above the maximum is lowered to it; the two are not swapped.
    int64_t lo = 500, hi = 200;
    peer_family_order_kbps(&lo, &hi);
    EXPECT_EQ(lo, 200);
    EXPECT_EQ(hi, 200);
    lo = 64;
    hi = 1024;
    peer_family_order_kbps(&lo, &hi);
    EXPECT_EQ(lo, 64);
    EXPECT_EQ(hi, 1024);
}

// An H.264 sample of units, each a 4-byte big-endian length and its bytes (first: the NAL header).
std::vector<uint8_t> units(std::initializer_list<std::pair<uint8_t, uint32_t>> list) {
    // The size counts the header byte: {5, 100} becomes four length bytes, 0x65 and 99 filler
    // bytes.
    std::vector<uint8_t> out;
    for (auto [type, size] : list) {
        const uint8_t len[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
        out.insert(out.end(), len, len + 4);
        // An empty unit is its length alone; without this test, size - 1 would wrap to a huge
        // count.
        if (size) {
            out.push_back(uint8_t(0x60 | type));
            out.insert(out.end(), size - 1, 0xAB);
        }
    }
    return out;
}

TEST(PeerFamily, KeyFrameWatchLooksForAnIdrUnit) {
    struct row {
        const char *what;
        std::vector<uint8_t> sample;
        bool want;
    };
    // The last unit still announces 50 bytes but 49 remain, so an IDR header alone is not enough.
    std::vector<uint8_t> cut = units({{7, 10}, {5, 50}});
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> overlong = units({{1, 10}});
    overlong[3] = 200;  // a length past the end
    const row rows[] = {
        {"IDR alone", units({{5, 100}}), true},
        {"IDR after SPS and PPS", units({{7, 12}, {8, 4}, {5, 300}}), true},
        {"SPS and PPS only", units({{7, 12}, {8, 4}}), false},
        {"a slice that is no IDR", units({{1, 300}}), false},
        {"SEI then a slice", units({{6, 8}, {1, 30}}), false},
        {"an empty unit, then IDR", units({{0, 0}, {5, 10}}), true},
        {"IDR unit cut short", cut, false},
        {"a length past the end", overlong, false},
        {"no unit", {}, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(peer_family_holds_idr(r.sample.data(), r.sample.size()), r.want) << r.what;
}

}  // namespace
