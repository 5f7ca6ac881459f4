// The "h264_decode" class against ffmpeg's own decode of clips made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fh264/fh264_test_support.h"

namespace {

using fh264_test::clip;
using fh264_test::make_clip;
using fh264_test::records;

class H264Decode : public fh264_test::graph {
  protected:
    void SetUp() override {
        graph::SetUp();
        ASSERT_FALSE(dir.path.empty());
    }
    // The chain with the clip's record; every sample of the clip written with its time stamp.
    void play(const clip &c, const std::string &fmt) {
        ASSERT_TRUE(decode_chain(fmt.data(), fmt.size()));
        for (const auto &s : c.track.samples) ASSERT_EQ(write(s.payload, s.time_stamp), 0);
    }
    test_support::temp_dir dir{"fh264_decode"};
};

// Every picture of each size is ffmpeg's, bit for bit in its visible region, as many as ffmpeg
// gives; W8 x H8 samples with the size in the stream's record.
struct picture_size {
    int w, h, frames;
    uint64_t w8, h8, bytes;
};

void PrintTo(const picture_size &s, std::ostream *os) {
    *os << s.w << "x" << s.h;
}

class H264DecodeSizes : public H264Decode, public ::testing::WithParamInterface<picture_size> {};

TEST_P(H264DecodeSizes, PicturesAreFfmpegsBitForBit) {
    const picture_size sz = GetParam();
    const clip c = make_clip(dir.path, "c", sz.w, sz.h, sz.frames);
    ASSERT_TRUE(c.ok) << "ffmpeg cannot make the clip";
    play(c, c.track.format);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), c.ref_frames());
    ASSERT_EQ(got.size(), static_cast<size_t>(sz.frames));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].payload.size(), sz.bytes);
        EXPECT_EQ(fh264_test::compare_visible(c, i, got[i].payload), "") << "picture " << i;
        video_yuv_fmt f{};
        ASSERT_EQ(got[i].format.size(), sizeof f);
        std::memcpy(&f, got[i].format.data(), sizeof f);
        EXPECT_EQ(f.width, sz.w8);
        EXPECT_EQ(f.height, sz.h8);
        EXPECT_EQ(f.reserved, 0u);
        EXPECT_EQ(got[i].time_stamp, c.track.samples[i].time_stamp);
        EXPECT_EQ(got[i].flags & 1, 0u);
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

INSTANTIATE_TEST_SUITE_P(Sizes, H264DecodeSizes,
                         ::testing::Values(picture_size{640, 360, 8, 640, 360, 345600},
                                           picture_size{1280, 720, 4, 1280, 720, 1382400},
                                           picture_size{176, 144, 8, 176, 144, 38016},
                                           picture_size{350, 286, 8, 352, 288, 152064}),
                         [](const auto &i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

// Time stamps keep their low 32 bits; a sample of several access units gives one picture each,
// all with its time stamp; a sample that completes no picture writes nothing and answers 0.
TEST_F(H264Decode, TimeStampsAndAccessUnitsPerSample) {
    const clip c = make_clip(dir.path, "ts", 176, 144, 6);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size()));
    // The first sample: its parameter sets alone, then the rest of it.
    const std::vector<std::string> first = fh264_test::units_of(c.track.samples[0].payload);
    ASSERT_GE(first.size(), 3u);
    std::string sets, rest;
    for (const auto &u : first)
        (((u[0] & 0x1f) == 7 || (u[0] & 0x1f) == 8) ? sets : rest) += fh264_test::unit(u);
    EXPECT_EQ(write(sets, 1), 0);
    EXPECT_TRUE(records("t_rec_yuv").empty());
    EXPECT_EQ(write(rest, (int64_t{1} << 32) + 40), 0);
    // Samples 1 to 3 in one.
    const std::string three =
        c.track.samples[1].payload + c.track.samples[2].payload + c.track.samples[3].payload;
    EXPECT_EQ(write(three, 777), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].time_stamp, 40);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i].time_stamp, 777);
        EXPECT_EQ(fh264_test::compare_visible(c, i, got[i].payload), "") << i;
    }
    EXPECT_EQ(fh264_test::compare_visible(c, 0, got[0].payload), "");
}

// Streams with B pictures (x264 at -bf 2 and -bf 3), each access unit stamped with its pts: every
// picture comes out in display order, ffmpeg's bit for bit, with the stamp of the sample that
// carried it; the pictures the decoder holds back come out when the input ends, whether the
// source's stream or the source itself goes. The decoder then takes a new stream from its start;
// destroyed itself, it writes nothing more and logs nothing.
TEST_F(H264Decode, BPicturesKeepTheirStampsAndAllComeOut) {
    const struct {
        const char *name;
        int bf;
        bool source_goes;  // else its stream goes
    } rows[] = {
        {"bf 2, the stream goes", 2, false},
        {"bf 2, the source goes", 2, true},
        {"bf 3, the stream goes", 3, false},
        {"bf 3, the source goes", 3, true},
    };
    constexpr int kFrames = 25;
    const std::vector<fh264_test::b_clip> clips = fh264_test::make_b_clips(dir.path, kFrames);
    ASSERT_EQ(clips.size(), 2u) << "ffmpeg cannot make the clips";
    int late_groups = 0;
    for (const auto &row : rows) {
        fh264_test::rec_reset();
        const fh264_test::b_clip &b = clips[static_cast<size_t>(row.bf - 2)];
        const clip &c = b.c;
        ASSERT_TRUE(c.ok) << row.name << ": ffmpeg cannot make the clip";
        ASSERT_EQ(c.track.samples.size(), static_cast<size_t>(kFrames)) << row.name;
        ASSERT_EQ(c.ref_frames(), static_cast<uint64_t>(kFrames)) << row.name;
        ASSERT_FALSE(std::is_sorted(b.pts.begin(), b.pts.end())) << row.name << ": no picture is reordered";
        std::vector<int64_t> display = b.pts;
        std::sort(display.begin(), display.end());
        ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size())) << row.name;
        // Twice over when the stream goes: the second time from a new stream, stamps 10 s later.
        const int passes = row.source_goes ? 1 : 2;
        for (int pass = 0; pass < passes; ++pass) {
            if (pass) {
                in = testkit::src_open(src, "video", "h264/nal", c.track.format.data(), c.track.format.size(),
                                       "fmt.capacity=304");
                ASSERT_NE(in, nullptr) << row.name;
            }
            for (size_t i = 0; i < c.track.samples.size(); ++i)
                ASSERT_EQ(write(c.track.samples[i].payload, b.pts[i] + pass * 10000), 0)
                    << row.name << " " << i;
            EXPECT_LT(records("t_rec_yuv").size(), static_cast<size_t>(kFrames * (pass + 1)))
                << row.name << ": nothing was held back";
            if (row.source_goes) {
                ASSERT_EQ(media_channel_destroy(src, nullptr), 0) << row.name;
            } else {
                media_ostream *os = in;
                ASSERT_EQ(fh264_test::graph::inside(src,
                                                    [os](media_channel *, media_event *ev) {
                                                        return media_ostream_destroy(os, ev);
                                                    }),
                          0)
                    << row.name;
            }
            const auto got = records("t_rec_yuv");
            ASSERT_EQ(got.size(), static_cast<size_t>(kFrames * (pass + 1))) << row.name << ", pass " << pass;
            for (size_t k = 0; k < static_cast<size_t>(kFrames); ++k) {
                const auto &pic = got[static_cast<size_t>(pass * kFrames) + k];
                EXPECT_EQ(pic.time_stamp, display[k] + pass * 10000) << row.name << ", picture " << k;
                EXPECT_EQ(fh264_test::compare_visible(c, k, pic.payload), "")
                    << row.name << ", picture " << k;
            }
        }
        // Pictures held back when the decoder itself goes are not written (nothing could take them).
        if (!row.source_goes) {
            fh264_test::rec_reset();
            const std::string g = "name=late" + std::to_string(++late_groups);
            src = make("t_src", g);
            in = testkit::src_open(src, "video", "h264/nal", c.track.format.data(), c.track.format.size());
            media_channel *late = make("h264_decode", g);
            ASSERT_NE(late, nullptr);
            ASSERT_NE(make("t_rec_yuv", g), nullptr);
            for (size_t i = 0; i < c.track.samples.size(); ++i)
                ASSERT_EQ(write(c.track.samples[i].payload, b.pts[i]), 0);
            const size_t before = records("t_rec_yuv").size();
            EXPECT_LT(before, static_cast<size_t>(kFrames)) << row.name;
            EXPECT_EQ(media_channel_destroy(late, nullptr), 0);
            EXPECT_EQ(records("t_rec_yuv").size(), before) << row.name;
            EXPECT_EQ(media_channel_destroy(src, nullptr), 0);
        }
        EXPECT_EQ(log->count("err:"), 0u) << row.name << "\n" << log->all();
    }
}

// A sample the decoder refuses gives a warning and no picture; the next one decodes.
TEST_F(H264Decode, DamagedSampleThenTheNextDecodes) {
    const clip c = make_clip(dir.path, "dmg", 176, 144, 4);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size()));
    ASSERT_EQ(write(c.track.samples[0].payload, 0), 0);
    // A slice whose header names a PPS that does not exist.
    std::string bad = c.track.samples[1].payload;
    ASSERT_GT(bad.size(), 8u);
    bad[5] = static_cast<char>(0xff);
    bad[6] = static_cast<char>(0xff);
    EXPECT_EQ(write(bad, 40), 0);
    const size_t after_bad = records("t_rec_yuv").size();
    EXPECT_TRUE(log->any_contains(") avcodec_decode_video() ret[")) << log->all();
    ASSERT_EQ(write(c.track.samples[0].payload, 80), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), after_bad + 1);
    EXPECT_EQ(got.back().time_stamp, 80);
    EXPECT_EQ(fh264_test::compare_visible(c, 0, got.back().payload), "");
}

// Payloads that are not a whole length-prefixed list are dropped with "missing nals" (the write
// still answers 0), and the sample reaches the next receiver unchanged.
TEST_F(H264Decode, BrokenListsAreMissingNalsAndLeftIntact) {
    const clip c = make_clip(dir.path, "nals", 176, 144, 2);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size()));
    ASSERT_NE(make("t_rec_nal", "name=d1"), nullptr);  // after the decoder in the writing list
    const std::string good = c.track.samples[0].payload;
    std::string overrun = good;
    overrun[3] = static_cast<char>(overrun[3] + 1);  // the first length runs one byte past its unit
    std::string tail = good + fh264_test::unit("\x41\x9a").substr(0, 5);  // whole units, then a cut one
    const std::string cases[] = {std::string("\0\0\x01", 3), overrun, tail, std::string(8, '\0')};
    for (const std::string &p : cases) {
        log->clear();
        fh264_test::rec_reset();
        EXPECT_EQ(write(p, 1), 0);
        EXPECT_EQ(log->count(") missing nals. h264_decode_channel.cpp:"), 1u) << log->all();
        EXPECT_TRUE(records("t_rec_yuv").empty());
        const auto seen = records("t_rec_nal");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, p);
    }
    // A good sample after them decodes and stays as it was written too.
    fh264_test::rec_reset();
    EXPECT_EQ(write(good, 2), 0);
    EXPECT_EQ(records("t_rec_yuv").size(), 1u);
    ASSERT_EQ(records("t_rec_nal").size(), 1u);
    EXPECT_EQ(records("t_rec_nal")[0].payload, good);
}

// Records that cannot hold both parameter sets (too short, an empty set, a set longer than its
// room) open the decoder without them after a warning; the sets in the samples serve.
TEST_F(H264Decode, UnusableRecordsGiveTheWarningAndInBandSets) {
    const clip c = make_clip(dir.path, "rec", 176, 144, 3);
    ASSERT_TRUE(c.ok);
    video_h264_fmt f = fh264_test::format_of(c);
    ASSERT_GT(f.sps_len, 0u);
    ASSERT_GT(f.pps_len, 0u);
    const auto bytes = [](const video_h264_fmt &x) {
        return std::string(reinterpret_cast<const char *>(&x), sizeof x);
    };
    video_h264_fmt no_pps = f;
    no_pps.pps_len = 0;
    video_h264_fmt long_sps = f;
    long_sps.sps_len = 200;
    const std::string records_of[] = {bytes(no_pps), bytes(long_sps), bytes(f).substr(0, 100), ""};
    for (const std::string &r : records_of) {
        SCOPED_TRACE(r.size());
        log->clear();
        fh264_test::rec_reset();
        ASSERT_TRUE(decode_chain(r.empty() ? nullptr : r.data(), r.size()));
        for (const auto &s : c.track.samples) ASSERT_EQ(write(s.payload, s.time_stamp), 0);
        EXPECT_EQ(log->count(") missing sps-pps data. h264_decode_channel.cpp:"), 1u) << log->all();
        EXPECT_EQ(log->count("err:"), 0u) << log->all();
        const auto got = records("t_rec_yuv");
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(fh264_test::compare_visible(c, i, got[i].payload), "");
    }
    // With the record's sets the first sample may come without its own.
    log->clear();
    fh264_test::rec_reset();
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size()));
    std::string slices;
    for (const auto &u : fh264_test::units_of(c.track.samples[0].payload))
        if ((u[0] & 0x1f) == 5) slices += fh264_test::unit(u);
    ASSERT_EQ(write(slices, 0), 0);
    ASSERT_EQ(records("t_rec_yuv").size(), 1u);
    EXPECT_EQ(fh264_test::compare_visible(c, 0, records("t_rec_yuv")[0].payload), "");
    EXPECT_FALSE(log->any_contains("missing sps-pps data"));
}

// A stream linked after another has gone is decoded with the parameter sets of its own record,
// also when its samples carry none (as from a file or an RTMP peer): pictures of its size, the
// decoder's own bit for bit. A later stream without a record keeps the sets the decoder has.
TEST_F(H264Decode, LaterStreamTakesItsOwnRecordsSets) {
    const clip a = make_clip(dir.path, "first", 176, 144, 3);
    const clip b = make_clip(dir.path, "second", 320, 240, 3);
    ASSERT_TRUE(a.ok && b.ok);
    const auto slices_only = [](const clip &c) {
        std::vector<std::string> out;
        for (const auto &s : c.track.samples) {
            std::string kept;
            for (const auto &u : fh264_test::units_of(s.payload))
                if ((u[0] & 0x1f) != 7 && (u[0] & 0x1f) != 8) kept += fh264_test::unit(u);
            out.push_back(kept);
        }
        return out;
    };
    const auto end_stream = [this] {
        media_ostream *os = in;
        ASSERT_EQ(
            inside(src, [os](media_channel *, media_event *ev) { return media_ostream_destroy(os, ev); }), 0);
    };
    ASSERT_TRUE(decode_chain(a.track.format.data(), a.track.format.size()));
    for (const auto &p : slices_only(a)) ASSERT_EQ(write(p, 1), 0);
    end_stream();
    in = testkit::src_open(src, "video", "h264/nal", b.track.format.data(), b.track.format.size(),
                           "fmt.capacity=304");
    ASSERT_NE(in, nullptr);
    for (const auto &p : slices_only(b)) ASSERT_EQ(write(p, 2), 0);
    end_stream();
    // No record: the second stream's sets still serve.
    in = testkit::src_open(src, "video", "h264/nal");
    ASSERT_NE(in, nullptr);
    for (const auto &p : slices_only(b)) ASSERT_EQ(write(p, 3), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 9u);
    for (size_t i = 0; i < got.size(); ++i) {
        const clip &c = i < 3 ? a : b;
        video_yuv_fmt f{};
        ASSERT_EQ(got[i].format.size(), sizeof f) << i;
        std::memcpy(&f, got[i].format.data(), sizeof f);
        EXPECT_EQ(f.width, static_cast<uint64_t>(c.w)) << i;
        EXPECT_EQ(f.height, static_cast<uint64_t>(c.h)) << i;
        EXPECT_EQ(got[i].time_stamp, static_cast<int64_t>(i / 3 + 1)) << i;
        EXPECT_EQ(fh264_test::compare_visible(c, i % 3, got[i].payload), "") << i;
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// A stream changing from 320x240 to 640x360 gets one new record at the change: the samples before
// keep the old type, those after carry the new one.
TEST_F(H264Decode, SizeChangeSetsTheFormatOnce) {
    const clip a = make_clip(dir.path, "small", 320, 240, 3);
    const clip b = make_clip(dir.path, "large", 640, 360, 3);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(decode_chain(a.track.format.data(), a.track.format.size()));
    for (const auto &s : a.track.samples) ASSERT_EQ(write(s.payload, 1), 0);
    for (const auto &s : b.track.samples) ASSERT_EQ(write(s.payload, 2), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 6u);
    std::set<const media_type *> types;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool large = i >= 3;
        video_yuv_fmt f{};
        ASSERT_EQ(got[i].format.size(), sizeof f);
        std::memcpy(&f, got[i].format.data(), sizeof f);
        EXPECT_EQ(f.width, large ? 640u : 320u) << i;
        EXPECT_EQ(f.height, large ? 360u : 240u) << i;
        // The record of the first picture was the first change, the new size the second.
        EXPECT_EQ(got[i].type_user, large ? 2u : 1u) << i;
        EXPECT_EQ(got[i].payload.size(), large ? 345600u : 115200u);
        EXPECT_EQ(fh264_test::compare_visible(large ? b : a, i % 3, got[i].payload), "") << i;
    }
}

// 4:2:2 pictures are not written (one warning for the format); the 4:2:0 stream after them decodes.
TEST_F(H264Decode, OtherPictureFormatsAreDroppedWithOneWarning) {
    const clip p422 = make_clip(dir.path, "p422", 176, 144, 3, "-pix_fmt yuv422p", false);
    const clip p420 = make_clip(dir.path, "p420", 176, 144, 2);
    ASSERT_TRUE(p422.ok && p420.ok);
    ASSERT_TRUE(decode_chain(p422.track.format.data(), p422.track.format.size()));
    for (const auto &s : p422.track.samples) ASSERT_EQ(write(s.payload, 1), 0);
    EXPECT_TRUE(records("t_rec_yuv").empty());
    EXPECT_EQ(log->count("is not 8-bit 4:2:0, pictures dropped."), 1u) << log->all();
    for (const auto &s : p420.track.samples) ASSERT_EQ(write(s.payload, 2), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(fh264_test::compare_visible(p420, i, got[i].payload), "");
    EXPECT_EQ(log->count("is not 8-bit 4:2:0"), 1u);
}

// The output stream at the first sample with "ostream_create_on_data".
TEST_F(H264Decode, DeferredStreamIsMadeByTheFirstSample) {
    const clip c = make_clip(dir.path, "def", 176, 144, 2);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(decode_chain(c.track.format.data(), c.track.format.size(), "ostream_create_on_data=1"));
    auto ostreams = [this] {
        media__global_guard g(MLOG_AT);
        return decoder->ostream_counts;
    };
    EXPECT_EQ(ostreams(), 0u);
    ASSERT_EQ(write(c.track.samples[0].payload, 0), 0);
    EXPECT_EQ(ostreams(), 1u);
    // A recorder made now takes the stream, with the record of the first picture.
    fh264_test::rec_reset();
    ASSERT_NE(make("t_rec_yuv", "name=d1"), nullptr);
    ASSERT_EQ(write(c.track.samples[1].payload, 40), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got.back().time_stamp, 40);
    EXPECT_EQ(fh264_test::compare_visible(c, 1, got.back().payload), "");
}

}  // namespace
