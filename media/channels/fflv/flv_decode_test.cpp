// The FLV1 family: the "flv_decode" class on clips of the ffmpeg program's FLV1 encoder, against
// ffmpeg's own decode of the same files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fflv/_fflv.h"
#include "fflv/flv_test_support.h"

namespace {

using flv_test::records;

// A clip: its coded pictures and ffmpeg's decode (planar 4:2:0 pictures one after another).
struct clip {
    int w = 0, h = 0;
    std::vector<flv_test::packet> packets;
    std::string ref;
    uint64_t frame_bytes() const { return uint64_t(w) * h + 2 * uint64_t(w / 2) * (h / 2); }
};

clip make_clip(const std::string &dir, int w, int h, int frames) {
    clip c;
    c.w = w;
    c.h = h;
    const std::string name = dir + "/" + std::to_string(w) + "x" + std::to_string(h);
    int rc = -1;
    test_support::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
                          " -c:v flv -f flv '" + name + ".flv' 2>&1",
                      &rc);
    if (rc != 0) return c;
    test_support::run("ffmpeg -v error -y -threads 1 -i '" + name + ".flv' -f rawvideo -pix_fmt yuv420p '" +
                          name + ".yuv' 2>&1",
                      &rc);
    if (rc != 0) return c;
    c.packets = flv_test::flv_packets(name + ".flv", 9);
    c.ref = test_support::read_file(name + ".yuv");
    return c;
}

// The visible region of picture `i` of the clip's ffmpeg decode against a W8 x H8 sample: "" when
// equal, else where they first differ.
std::string compare_visible(const clip &c, uint64_t i, const std::string &sample) {
    const uint64_t w8 = (c.w + 7) / 8 * 8, h8 = (c.h + 7) / 8 * 8;
    if (sample.size() != w8 * h8 * 3 / 2) return "sample size " + std::to_string(sample.size());
    if (c.ref.size() < (i + 1) * c.frame_bytes()) return "no reference picture";
    const char *ref = c.ref.data() + i * c.frame_bytes();
    const uint64_t pw[3] = {uint64_t(c.w), uint64_t(c.w / 2), uint64_t(c.w / 2)};
    const uint64_t ph[3] = {uint64_t(c.h), uint64_t(c.h / 2), uint64_t(c.h / 2)};
    const uint64_t sw[3] = {w8, w8 / 2, w8 / 2};
    const uint64_t sh[3] = {h8, h8 / 2, h8 / 2};
    uint64_t ref_at = 0, s_at = 0;
    for (int p = 0; p < 3; ++p) {
        for (uint64_t r = 0; r < ph[p]; ++r)
            if (std::memcmp(ref + ref_at + r * pw[p], sample.data() + s_at + r * sw[p], pw[p]) != 0)
                return "plane " + std::to_string(p) + " row " + std::to_string(r);
        ref_at += pw[p] * ph[p];
        s_at += sw[p] * sh[p];
    }
    return "";
}

video_yuv_fmt yuv_of(const std::string &format) {
    video_yuv_fmt f{};
    if (format.size() == sizeof f) std::memcpy(&f, format.data(), sizeof f);
    return f;
}

class FlvDecode : public flv_test::graph {
  protected:
    void SetUp() override {
        start("fflv.a", fflv_factory_entry);
        ASSERT_FALSE(dir.path.empty());
    }
    test_support::temp_dir dir{"fflv_decode"};
};

// Every picture of each size is ffmpeg's, bit for bit in its visible region, as many as ffmpeg
// gives, in W8 x H8 samples with that size in the stream's record and the input's whole time stamp.
TEST_F(FlvDecode, PicturesAreFfmpegsBitForBit) {
    const struct {
        int w, h;
        uint64_t w8, h8, bytes;
    } rows[] = {{320, 240, 320, 240, 115200}, {176, 144, 176, 144, 38016}, {100, 74, 104, 80, 12480}};
    for (const auto &row : rows) {
        flv_test::rec_reset();
        const clip c = make_clip(dir.path, row.w, row.h, 6);
        ASSERT_EQ(c.packets.size(), 6u) << row.w << "x" << row.h << ": ffmpeg cannot make the clip";
        ASSERT_EQ(c.ref.size(), 6 * c.frame_bytes());
        ASSERT_TRUE(chain("video", "flv1", "flv_decode", "t_rec_yuv"));
        for (size_t i = 0; i < c.packets.size(); ++i)
            ASSERT_EQ(write(c.packets[i].data, (int64_t{1} << 40) + int64_t(i) * 40), 0) << log->all();
        const auto got = records("t_rec_yuv");
        ASSERT_EQ(got.size(), c.packets.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].payload.size(), row.bytes);
            EXPECT_EQ(compare_visible(c, i, got[i].payload), "") << row.w << "x" << row.h << " picture " << i;
            EXPECT_EQ(yuv_of(got[i].format).width, row.w8);
            EXPECT_EQ(yuv_of(got[i].format).height, row.h8);
            EXPECT_EQ(got[i].time_stamp, (int64_t{1} << 40) + int64_t(i) * 40);
            EXPECT_EQ(got[i].type, got[0].type) << "a new record without a new size";
        }
    }
    EXPECT_EQ(log->count("err:"), 0u) << log->all();
}

// The record changes when the picture size does, and only then.
TEST_F(FlvDecode, RecordFollowsThePictureSize) {
    const clip a = make_clip(dir.path, 176, 144, 2), b = make_clip(dir.path, 100, 74, 2);
    ASSERT_EQ(a.packets.size(), 2u);
    ASSERT_EQ(b.packets.size(), 2u);
    ASSERT_TRUE(chain("video", "flv1", "flv_decode", "t_rec_yuv"));
    for (const auto *p : {&a.packets[0], &a.packets[1], &b.packets[0], &b.packets[1], &a.packets[0]})
        ASSERT_EQ(write(p->data, 0), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 5u);
    const uint64_t widths[] = {176, 176, 104, 104, 176};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(yuv_of(got[i].format).width, widths[i]) << i;
    EXPECT_EQ(got[1].type, got[0].type);
    EXPECT_NE(got[2].type, got[1].type);
    EXPECT_EQ(got[3].type, got[2].type);
    EXPECT_NE(got[4].type, got[3].type);
    EXPECT_EQ(compare_visible(b, 1, got[3].payload), "");
}

// A sample that completes no picture (a disposable picture with nothing to refer to) writes
// nothing and answers 0; one the decoder refuses answers -1; the next good one decodes.
TEST_F(FlvDecode, SamplesWithoutPictures) {
    const clip c = make_clip(dir.path, 176, 144, 3);
    ASSERT_EQ(c.packets.size(), 3u);
    // The picture type of an inter picture (2 bits behind the start code, version, temporal
    // reference, size code and, for the size codes 0 and 1, an explicit width and height) set to
    // "disposable".
    std::string disposable = c.packets[1].data;
    auto bit = [&](int at) { return (static_cast<uint8_t>(disposable[at / 8]) >> (7 - at % 8)) & 1; };
    int size_code = 0;
    for (int i = 30; i < 33; ++i) size_code = size_code << 1 | bit(i);
    const int type_at = 33 + (size_code == 0 ? 16 : size_code == 1 ? 32 : 0);
    ASSERT_EQ(bit(type_at) << 1 | bit(type_at + 1), 1);
    disposable[type_at / 8] = static_cast<char>(disposable[type_at / 8] | (0x80 >> (type_at % 8)));
    disposable[(type_at + 1) / 8] =
        static_cast<char>(disposable[(type_at + 1) / 8] & ~(0x80 >> ((type_at + 1) % 8)));
    ASSERT_TRUE(chain("video", "flv1", "flv_decode", "t_rec_yuv"));
    EXPECT_EQ(write(disposable, 1), 0);
    EXPECT_TRUE(records("t_rec_yuv").empty());
    EXPECT_EQ(write(std::string(50, '\x11'), 2), -1);
    EXPECT_TRUE(log->any_contains(") failed when avcodec_decode_video2(). flv_decode_channel.cpp:"))
        << log->all();
    EXPECT_EQ(write(c.packets[0].data, 3), 0);
    const auto got = records("t_rec_yuv");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].time_stamp, 3);
    EXPECT_EQ(compare_visible(c, 0, got[0].payload), "");
}

// The family registers its class; with "ostream_create_on_data" the output stream comes with the
// first sample; a write to a channel without its data is dropped without an error.
TEST_F(FlvDecode, FamilyAndItsClass) {
    codec_family_data *fd = codec_family_data_of(family);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->classes[0], nullptr);
    EXPECT_EQ(fd->classes[1], nullptr);
    EXPECT_EQ(std::string(fd->classes[0]->name.data, fd->classes[0]->name.len), "flv_decode");
    EXPECT_EQ(std::string(fd->classes[0]->in_types.data), "pack:video/flv1");
    EXPECT_EQ(std::string(fd->classes[0]->out_types.data), "pack:video/yuv/420p");
    media_event e{};
    e.type = MEDIA_LSTR("ctrl");
    EXPECT_NE(fflv_factory_entry(family, &e), 0);
    EXPECT_TRUE(log->any_contains("err: fflv_factory_entry(factory[")) << log->all();
    const clip c = make_clip(dir.path, 176, 144, 1);
    ASSERT_EQ(c.packets.size(), 1u);
    ASSERT_TRUE(chain("video", "flv1", "flv_decode", "t_rec_yuv", "ostream_create_on_data=1"));
    {
        media__global_guard g(MLOG_AT);
        EXPECT_EQ(xform->ostream_counts, 0u);
    }
    EXPECT_EQ(write(c.packets[0].data, 0), 0);
    EXPECT_EQ(records("t_rec_yuv").size(), 1u);
    media_channel *sink = make("t_sink", "");
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(flv_test::inside(sink,
                               [](media_channel *ch, media_event *ev) {
                                   return flv_decode_channel_on_write(ch, nullptr, nullptr, ev);
                               }),
              0);
    EXPECT_TRUE(log->any_contains("err: flv_decode_channel_on_write(channel[")) << log->all();
    EXPECT_TRUE(log->any_contains(") invalid media-resouce. "));
}

}  // namespace
