#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mmec/mec_chl.h"
#include "mmec/mec_pack_test_support.h"
#include "mmedia/testkit/virtual_clock.h"

namespace {

using mec_test::chl_create;
using mec_test::make_pack;
using mec_test::pack_type;

const std::string kEngine = "{canvas:{type:'none'},speaker:{thread:0}}";

// A raw picture pack: planes one after another.
struct picture {
    picture(const char *minor, int64_t w, int64_t h) : type(pack_type("video", minor)) {
        type.width = static_cast<uint64_t>(w);
        type.height = static_cast<uint64_t>(h);
    }
    void plane(int64_t stride, uint64_t lines) {
        type.planes[type.plane_counts++] =
            mec_pack_plane{stride, static_cast<uint64_t>(stride < 0 ? -stride : stride) * lines, lines};
    }
    mec_pack pack(int64_t chl, uint64_t ts = 0) { return make_pack(chl, &type, data, ts, ts); }
    mec_pack_type type;
    std::string data;
};

picture yuv420p(int64_t w, int64_t h, char fill) {
    picture p("yuv/420p", w, h);
    p.plane(w, static_cast<uint64_t>(h));
    p.plane(w / 2, static_cast<uint64_t>(h / 2));
    p.plane(w / 2, static_cast<uint64_t>(h / 2));
    p.data.assign(static_cast<size_t>(w * h * 3 / 2), fill);
    for (size_t i = 0; i < p.data.size(); i += 97) p.data[i] = static_cast<char>(i);
    return p;
}

class MecWrite : public mec_test::fmea_fixture {
  protected:
    // A chl taking the app's camera (video-in 640 × 480 at `fps`) and microphone, sending to a
    // stand-in peer through the stand-in encoders.
    int64_t talk_chl(int fps = 30, const std::string &type = "video;audio") {
        e_ = create_engine(app_, kEngine);
        if (!e_) return -1;
        return chl_create(e_, "{src:[{url:'data:/',type:'" + type + "',cam:{width:640,height:480,fps:" +
                                  std::to_string(fps) + "}}],dst:[{url:'rtdp://peer'}]}");
    }
    static std::vector<standin::delivery> encoded(const std::string &cls, size_t n) {
        test_support::eventually([&] { return standin::deliveries(cls).size() >= n; }, 2000);
        return standin::deliveries(cls);
    }
    // A write; time then moves on past the camera interval, so that pacing takes no picture.
    int64_t put(mec_pack *p) {
        const int64_t r = mec_write(e_, p);
        clock_.advance(200);
        return r;
    }
    testkit::virtual_clock clock_;  // before the module
    mec_test::pack_app app_;
    mec_obj *e_ = nullptr;
};

TEST_F(MecWrite, RefusedPacks) {
    const int64_t id = talk_chl(30, "audio");
    ASSERT_EQ(id, 1024);
    const int64_t net = chl_create(e_, "{src:[{url:'rtdp://cam/a?manual=1'}],dst:[{url:'data:/'}]}");
    ASSERT_GE(net, 1024);
    std::string pcm(320, '\1');
    const struct {
        int64_t chl;
        const char *major;
        const char *minor;
        int64_t want;
    } rows[] = {
        {net, "audio", "pcm", -3}, {4711, "audio", "pcm", -3}, {id, "video", "yuv/420p", -14},
        {id, "audio", "mp3", -15}, {id, "audio", "AAC", -15},  {id, "text", "plain", -10},
        {0, "audio", "pcm", -1},   {id, "", "pcm", -1},        {id, "audio", "", -1},
        {id, "audio", "pcm", 0},
    };
    for (const auto &r : rows) {
        mec_pack_type t = pack_type(r.major, r.minor);
        mec_pack p = make_pack(r.chl, &t, pcm);
        EXPECT_EQ(mec_write(e_, &p), r.want) << r.chl << " " << r.major << "/" << r.minor;
    }
    EXPECT_EQ(mec_write(e_, nullptr), -1);
    EXPECT_EQ(mec_write(nullptr, nullptr), -1);
    EXPECT_TRUE(log->any_contains("unknown publish chl-id."));
    EXPECT_TRUE(log->any_contains("failed when invalid audio format."));
    EXPECT_TRUE(log->any_contains("unknown media-type."));
}

// Talk-back: microphone PCM reaches the stand-in encoder and, encoded, the sender, all on the
// writing thread.
TEST_F(MecWrite, TalkRoadRunsOnTheWritingThread) {
    const int64_t id = talk_chl(30, "audio");
    ASSERT_EQ(id, 1024);
    mec_pack_type t = pack_type("audio", "pcm");
    t.sample_rate = 16000;
    t.sample_bits = 16;
    t.channels = 1;
    for (int i = 0; i < 3; ++i) {
        std::string pcm(640, static_cast<char>('a' + i));
        mec_pack p = make_pack(id, &t, pcm, static_cast<uint64_t>(i * 20), static_cast<uint64_t>(i));
        ASSERT_EQ(mec_write(e_, &p), 0);
    }
    const auto enc = standin::deliveries("aac_encode");
    const auto sent = standin::deliveries("rtdp_send");
    ASSERT_EQ(enc.size(), 3u);
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(enc[i].payload, std::string(640, static_cast<char>('a' + i)));
        EXPECT_EQ(enc[i].major + "/" + enc[i].minor, "audio/pcm");
        EXPECT_EQ(sent[i].minor, "aac/adts");
        EXPECT_EQ(sent[i].payload.substr(7), enc[i].payload);
        EXPECT_EQ(sent[i].time_stamp, i * 20);
        EXPECT_EQ(enc[i].thread, std::this_thread::get_id());
        EXPECT_EQ(sent[i].thread, std::this_thread::get_id());
    }
}

// A picture already of the video-in size and type is written as it is; others go through the
// scaler, which turns only yuv/420sp.
TEST_F(MecWrite, PictureConversionRules) {
    const int64_t id = talk_chl(30, "video");
    ASSERT_EQ(id, 1024);
    picture same = yuv420p(640, 480, 'x');
    mec_pack p = same.pack(id);
    ASSERT_EQ(put(&p), 0);
    auto got = encoded("h264_encode", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].payload == same.data);
    same.type.rotation = 90;
    EXPECT_EQ(put(&p), -11);
    EXPECT_TRUE(log->any_contains("radians convert just support"));
    picture other("rgb/565", 320, 240);
    other.plane(640, 240);
    other.data.assign(640 * 240, '\0');
    mec_pack o = other.pack(id);
    EXPECT_EQ(put(&o), -10);
    picture none("bgr/24", 320, 240);
    none.data.assign(10, '\0');
    mec_pack n = none.pack(id);
    EXPECT_EQ(put(&n), -13) << "no planes";
    EXPECT_EQ(standin::deliveries("h264_encode").size(), 1u);
}

picture nv21(int64_t w, int64_t h, unsigned seed) {
    picture p("yuv/420sp", w, h);
    p.plane(w, static_cast<uint64_t>(h));
    p.plane(w, static_cast<uint64_t>(h / 2));
    p.data.resize(static_cast<size_t>(w * h * 3 / 2));
    for (char &c : p.data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return p;
}

// The planar picture the encoder must get from a semi-planar one of the same size.
std::string planar_of(const picture &sp, int64_t w, int64_t h) {
    const std::string &d = sp.data;
    std::string out = d.substr(0, static_cast<size_t>(w * h));
    std::string u, v;
    for (size_t i = static_cast<size_t>(w * h); i < d.size(); i += 2) v += d[i], u += d[i + 1];
    return out + u + v;
}

// Semi-planar camera pictures (V, U pairs) reach the encoder planar: converted straight into the
// sample when they fill the video-in picture, through the chl's buffer when they fill part of it
// (the rest stays black).
TEST_F(MecWrite, SemiPlanarPicturesReachTheEncoderPlanar) {
    const int64_t id = talk_chl(30, "video");
    ASSERT_EQ(id, 1024);
    for (unsigned seed : {1u, 2u}) {  // the second goes through the scaler made for the first
        picture pic = nv21(640, 480, seed);
        mec_pack p = pic.pack(id, seed * 40);
        ASSERT_EQ(put(&p), 0);
        auto got = encoded("h264_encode", seed);
        ASSERT_EQ(got.size(), seed);
        EXPECT_TRUE(got.back().payload == planar_of(pic, 640, 480)) << "picture " << seed;
    }
    ASSERT_EQ(mec_chl_destroy(e_, id), 0);
    standin::reset();

    // 640 x 360 into 640 x 480 by "fit": rows 60 to 419, black above and below.
    const int64_t fit =
        chl_create(e_,
                   "{src:[{url:'data:/',type:'video',cam:{width:640,height:480,fps:30,position:'fit'}}],"
                   "dst:[{url:'rtdp://peer'}]}");
    ASSERT_GE(fit, 1024);
    picture wide = nv21(640, 360, 3);
    mec_pack p = wide.pack(fit);
    ASSERT_EQ(put(&p), 0);
    auto got = encoded("h264_encode", 1);
    ASSERT_EQ(got.size(), 1u);
    const std::string want = planar_of(wide, 640, 360);
    const std::string &y = got[0].payload;
    ASSERT_EQ(y.size(), 640u * 480 * 3 / 2);
    EXPECT_EQ(y.substr(0, 640 * 60), std::string(640 * 60, '\0'));
    EXPECT_TRUE(y.substr(640 * 60, 640 * 360) == want.substr(0, 640 * 360));
    EXPECT_EQ(y.substr(640 * 420, 640 * 60), std::string(640 * 60, '\0'));
    // U: chroma rows 30 to 209 of 240.
    EXPECT_TRUE(y.substr(640 * 480 + 320 * 30, 320 * 180) == want.substr(640 * 360, 320 * 180));
}

// Planes that the data cannot hold are refused before anything reads them.
TEST_F(MecWrite, PlanesBeyondTheDataAreRefused) {
    const int64_t id = talk_chl(30, "video");
    ASSERT_EQ(id, 1024);
    const struct {
        const char *what;
        int64_t stride;
        uint64_t lines;
        size_t data;
    } rows[] = {
        {"data one byte short", 960, 240, 960 * 240 - 1},
        {"stride below a row", 900, 240, 960 * 240},
        {"too few lines", 960, 200, 960 * 240},
        {"bottom-up, data short", -960, 240, 960 * 100},
    };
    for (const auto &r : rows) {
        picture b("bgr/24", 320, 240);
        b.plane(r.stride, r.lines);
        b.data.assign(r.data, '\x20');
        mec_pack p = b.pack(id);
        EXPECT_EQ(put(&p), -13) << r.what;
    }
    picture y("yuv/420p", 320, 240);
    y.plane(320, 240);
    y.plane(160, 120);
    y.data.assign(320 * 240 + 160 * 120, '\0');  // the third plane is missing
    mec_pack p = y.pack(id);
    EXPECT_EQ(put(&p), -13);
    EXPECT_TRUE(standin::deliveries("h264_encode").empty());
}

// A solid colour in bgr/24 reaches the encoder as the YUV ffmpeg makes of it (the scaler's YUV
// is full range); a bottom-up picture (negative stride) arrives upright.
TEST_F(MecWrite, BgrBecomesTheYuvOfFfmpeg) {
    const int64_t id = talk_chl(30, "video");
    ASSERT_EQ(id, 1024);
    test_support::temp_dir d("mec_write");
    std::string bgr;
    for (int i = 0; i < 640 * 480; ++i) bgr += "\x28\xa0\xc8";  // B 40, G 160, R 200
    test_support::write_file(d.file("in.bgr"), bgr);
    int rc = -1;
    test_support::run("ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s 640x480 -i '" + d.file("in.bgr") +
                          "' -vf scale=out_range=full -pix_fmt yuv420p -f rawvideo '" + d.file("out.yuv") +
                          "' 2>&1",
                      &rc);
    if (rc != 0) GTEST_SKIP() << "ffmpeg cannot convert here";
    const std::string ref = test_support::read_file(d.file("out.yuv"));
    ASSERT_EQ(ref.size(), 640u * 480 * 3 / 2);
    picture pic("bgr/24", 640, 480);
    pic.plane(1920, 480);
    pic.data = bgr;
    mec_pack p = pic.pack(id);
    ASSERT_EQ(put(&p), 0);
    auto got = encoded("h264_encode", 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].payload.size(), ref.size());
    for (const size_t at :
         {size_t{0}, size_t{640 * 240 + 320}, size_t{640 * 480 + 100}, size_t{640 * 480 * 5 / 4 + 100}})
        EXPECT_NEAR(static_cast<uint8_t>(got[0].payload[at]), static_cast<uint8_t>(ref[at]), 2) << at;

    // Bottom-up: the first line in memory is the picture's last row. Top half white, bottom black.
    picture up("bgr/24", 640, 480);
    up.plane(-1920, 480);
    up.data.assign(1920 * 240, '\0');    // rows 479..240: black
    up.data.append(1920 * 240, '\xff');  // rows 239..0: white
    mec_pack u = up.pack(id, 40);
    ASSERT_EQ(put(&u), 0);
    got = encoded("h264_encode", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GT(static_cast<uint8_t>(got[1].payload[640 * 10]), 200) << "top row white";
    EXPECT_LT(static_cast<uint8_t>(got[1].payload[640 * 470]), 40) << "bottom row black";
}

// Pictures offered 30 times a second to a camera of 10 frames a second: about 10 a second pass.
TEST_F(MecWrite, CameraRatePacesPictures) {
    testkit::virtual_clock &clock = clock_;
    const int64_t id = talk_chl(10, "video");
    ASSERT_EQ(id, 1024);
    picture pic = yuv420p(640, 480, 'y');
    clock.advance(1000);
    int64_t zero = 0;
    for (int i = 0; i < 90; ++i) {
        mec_pack p = pic.pack(id, static_cast<uint64_t>(i * 33));
        zero += mec_write(e_, &p) == 0;
        clock.advance(i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(zero, 90) << "dropped pictures are not errors";
    // Each window of a second lets the first two through at once, then one per interval.
    EXPECT_NEAR(static_cast<double>(standin::deliveries("h264_encode").size()), 33, 4);
}

}  // namespace
